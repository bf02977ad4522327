// The Xbox gamepad: a full-speed USB device of the XID class on port 1 of each player's hub, answering
// the guest through the device record of native/dev/usb.h. Its input is the host pad state that the
// application hands over per player (nc_pad_set); the guest's motor values go back to it
// (nc_pad_rumble). For automated runs the environment variable NC_PAD_SCRIPT holds timed presses and
// stick positions laid over player 1's state.
//
// Threads: nc_pad_set and nc_pad_rumble run on the application's thread, the device's handlers on the
// USB frame thread under the controller's lock. Pad states and motor pairs are exchanged under this
// module's own lock (taken inside the controller's); the script is loaded once, before the frame thread
// starts, and read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct NcUsbDev;

#define NC_PAD_PLAYERS 4
#define NC_PAD_SCRIPT_MAX 64          // steps of a script
#define NC_PAD_SCRIPT_FILE_MAX 2047   // bytes read of a script file
#define NC_XID_REPORT 20              // input report: 00 14 and the 18 bytes of NcPadReport

// One player's host pad state: the XID input report without its two header bytes.
struct NcPadReport {
    uint16_t buttons;    // 0 up, 1 down, 2 left, 3 right, 4 start, 5 back, 6 left stick, 7 right stick
    uint8_t analog[8];   // pressure of A, B, X, Y, black, white, left trigger, right trigger
    int16_t lx, ly;      // left stick, positive right and up
    int16_t rx, ry;
} __attribute__((packed));
static_assert(sizeof(NcPadReport) == 18, "the report's layout");
static_assert(offsetof(NcPadReport, lx) == 10, "the report's layout");

// One script step.
struct NcPadStep {
    uint32_t start;       // ms since the first report of player 1, or presented frames
    uint32_t duration;    // same unit
    uint8_t frames;       // 1: the step counts presented frames
    uint16_t buttons;     // ORed in
    uint8_t analog;       // bit i: analog byte i at 255
    uint8_t axes;         // bit 0 lx, 1 ly, 2 rx, 3 ry: replaced by the values below
    int16_t lx, ly, rx, ry;
};

// A gamepad for player & 3; the first one made while NC_PAD_SCRIPT is set and no step is loaded loads
// the script. Allocated once and never freed (null when memory runs out).
NcUsbDev *nc_xid_gamepad_new(uint32_t player);

// The application's input for player 0..3 (others are ignored). A change first lets the USB frames due
// so far run with the state they saw.
void nc_pad_set(uint32_t player, const NcPadReport *state);
// The host time (monotonic ns) the USB frame being run stands for: the script's clock in its reports.
void nc_pad_frame_time(uint64_t ns);
// The motor pair of player 0..3's latest output report; both 0 while the emulation is paused.
void nc_pad_rumble(uint32_t player, uint16_t *left, uint16_t *right);

// Parses a script's text into at most max steps; returns their number. Logs unknown inputs.
uint32_t nc_pad_script_parse(const char *text, size_t length, NcPadStep *steps, uint32_t max);
// Lays the active steps over *pad at ms since the script's start and the presented-frame count.
void nc_pad_script_apply(const NcPadStep *steps, uint32_t n, NcPadReport *pad, uint64_t ms, uint64_t frames);
// Replaces the loaded script (tests); the script's clock starts again at the next report.
void nc_pad_script_set(const NcPadStep *steps, uint32_t n);
// Back to no input, no motors, no script, nothing logged (tests and a fresh set-up).
void nc_pad_reset();
