/*
 * Emulates USB gamepads: it answers the guest's control requests and endpoint transfers with input
 * reports and takes motor values from its output reports. nc_xid_gamepad_new fills a device record
 * whose handlers are xid_control and xid_data; both build input through make_report and deliver
 * motors through set_motors. The application's side, nc_pad_set and nc_pad_rumble, meets them in
 * g, where g_lock covers the pad states and motor pairs. Script steps are laid over a copy of
 * player 0's state while a report is built, so the stored state never contains scripted presses.
 */
#include "native/dev/xid.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/settings.h"
#include "native/dev/ohci.h"
#include "native/core/log.h"
#include "native/dev/nv2a_vblank.h"
#include "native/dev/usb.h"

static const char k_tag[] = "Morvo-native-usb";

#define BUTTON_LOG_MAX 200   // button-change lines of all pads together
#define XID_OUT_REPORT 6     // output report: 00 06, left motor, right motor

static const uint8_t k_dev_desc[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x5E,
                                       0x04, 0x02, 0x02, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
static const uint8_t k_cfg_desc[32] = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                                       0x00, 0x00, 0x02, 0x58, 0x42, 0x00, 0x00, 0x07, 0x05, 0x82, 0x03,
                                       0x20, 0x00, 0x04, 0x07, 0x05, 0x02, 0x03, 0x20, 0x00, 0x04};
static const uint8_t k_xid_desc[16] = {0x10, 0x42, 0x00, 0x01, 0x01, 0x01, 0x14, 0x06,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static const char *const k_strings[] = {"Morvo", "Microsoft Xbox Controller", "1"};

// dev has to stay the first member: the handlers receive an NcUsbDev pointer and cast it back to
// XidPad to find the player.
struct XidPad {
    NcUsbDev dev;
    uint32_t player;   // 0..3
};

struct Motors {
    uint16_t left, right;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;   // guards g_pad and g_rumble
static struct {
    NcPadReport pad[NC_PAD_PLAYERS];           // host state per player
    Motors rumble[NC_PAD_PLAYERS];             // latest output report per pad
    NcPadStep script[NC_PAD_SCRIPT_MAX];       // written before the frame thread starts
    uint32_t nscript;
    uint64_t script_t0;                        // host ms of player 1's first report; 0 = not yet
    bool polled[NC_PAD_PLAYERS];               // the first poll was logged
    uint16_t last_buttons[NC_PAD_PLAYERS];     // as last reported
    uint32_t button_lines;                     // button-change lines so far
    uint64_t frame_ns;                         // the USB frame being run stands for this host time; 0 = now
} g;

// ---- the script

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number at *p, saturated at UINT32_MAX; false when no digit is there.
static bool take_number(const char **p, const char *end, uint32_t *out)
{
    uint64_t v = 0;
    bool any = false;
    while (*p < end && is_digit(**p)) {
        // v is at most UINT32_MAX before the multiplication, so the result fits in 64 bits; digits
        // after saturation are still consumed.
        v = v * 10 + (uint64_t)(**p - '0');
        if (v > UINT32_MAX)
            v = UINT32_MAX;
        (*p)++;
        any = true;
    }
    *out = (uint32_t)v;
    return any;
}

// "l"/"r", "x"/"y", "=", an optionally signed decimal clamped to the axis range.
static bool take_axis(const char *s, size_t n, NcPadStep *step)
{
    if (n < 4 || (s[0] != 'l' && s[0] != 'r') || (s[1] != 'x' && s[1] != 'y') || s[2] != '=')
        return false;
    const char *p = s + 3, *end = s + n;
    bool neg = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+'))
        p++;
    uint32_t mag;
    if (!take_number(&p, end, &mag) || p != end)
        return false;
    int64_t v = neg ? -(int64_t)mag : (int64_t)mag;
    v = v < -32767 ? -32767 : v > 32767 ? 32767 : v;
    // lx, ly, rx and ry become 0 to 3, the order of slot and of the bits nc_pad_script_apply
    // tests: "ry=-40000" gives axis 3, sets axes bit 0x08 and stores -32767 in ry.
    uint32_t axis = (s[0] == 'r' ? 2u : 0u) + (s[1] == 'y' ? 1u : 0u);
    step->axes |= (uint8_t)(1u << axis);
    int16_t *slot[4] = {&step->lx, &step->ly, &step->rx, &step->ry};
    *slot[axis] = (int16_t)v;
    return true;
}

// Positions in the two tables are bit numbers: k_analog follows the analog bytes of NcPadReport,
// k_buttons the bits of its buttons field, so reordering a table would press other inputs. A name
// in neither table is tried as an axis.
static void take_input(const char *s, size_t n, NcPadStep *step)
{
    static const char *const k_analog[8] = {"a", "b", "x", "y", "black", "white", "lt", "rt"};
    static const char *const k_buttons[8] = {"up", "down", "left", "right", "start", "back", "ls", "rs"};
    for (unsigned i = 0; i < 8; i++) {
        if (strlen(k_analog[i]) == n && memcmp(k_analog[i], s, n) == 0) {
            step->analog |= (uint8_t)(1u << i);
            return;
        }
        if (strlen(k_buttons[i]) == n && memcmp(k_buttons[i], s, n) == 0) {
            step->buttons |= (uint16_t)(1u << i);
            return;
        }
    }
    if (!take_axis(s, n, step))
        nc_log(k_tag, "pad script: unknown input '%.*s'", (int)(n < 64 ? n : 64), s);
}

// "120:a+lx=-40000:500" becomes start 120, analog bit 0, lx -32767 with axes bit 0, and duration
// 500, so it holds while 120 <= ms < 620. "60f:start" covers presented frames 60 to 68. Parsing
// ends at the first step without its colon; the steps before it are kept.
uint32_t nc_pad_script_parse(const char *text, size_t length, NcPadStep *steps, uint32_t max)
{
    const char *p = text, *end = text + length;
    uint32_t n = 0;
    while (n < max && p < end) {
        NcPadStep step = {};
        take_number(&p, end, &step.start);
        if (p < end && *p == 'f') {
            step.frames = 1;
            p++;
        }
        if (p >= end || *p != ':')
            break;
        p++;
        // Inputs joined by "+", up to ":" (the duration), "," (the next step) or the end.
        while (p < end && *p != ':' && *p != ',') {
            const char *s = p;
            while (p < end && *p != '+' && *p != ':' && *p != ',')
                p++;
            if (p > s)
                take_input(s, (size_t)(p - s), &step);
            if (p < end && *p == '+')
                p++;
        }
        // The default hold is in the unit the start selected; an "f" after the duration is skipped
        // and does not change that unit.
        step.duration = step.frames ? 9 : 150;
        if (p < end && *p == ':') {
            p++;
            // With no digits here take_number writes 0, and a step of duration 0 is never active.
            take_number(&p, end, &step.duration);
            if (p < end && *p == 'f')
                p++;
        }
        while (p < end && *p != ',')   // anything else up to the next step is not a step's part
            p++;
        if (p < end)
            p++;
        steps[n++] = step;
    }
    return n;
}

// Overlapping steps combine: buttons and analog presses accumulate, while for an axis the later
// step in the array wins. The window is half open, and its end is summed in 64 bits so that a
// saturated start or duration cannot wrap.
void nc_pad_script_apply(const NcPadStep *steps, uint32_t n, NcPadReport *pad, uint64_t ms, uint64_t frames)
{
    for (uint32_t i = 0; i < n; i++) {
        const NcPadStep &s = steps[i];
        uint64_t clock = s.frames ? frames : ms;
        if (clock < s.start || clock >= (uint64_t)s.start + s.duration)
            continue;
        pad->buttons |= s.buttons;
        for (unsigned b = 0; b < 8; b++)
            if (s.analog & (1u << b))
                pad->analog[b] = 255;
        if (s.axes & 1)
            pad->lx = s.lx;
        if (s.axes & 2)
            pad->ly = s.ly;
        if (s.axes & 4)
            pad->rx = s.rx;
        if (s.axes & 8)
            pad->ry = s.ry;
    }
}

// A value that begins with '@' names a file; otherwise it is the script text itself. A file that
// cannot be opened leaves length at 0 and so yields no steps.
static void load_script(const char *value)
{
    static char text[NC_PAD_SCRIPT_FILE_MAX + 1];
    size_t length = 0;
    if (value[0] == '@') {
        int fd = nc_open(value + 1, O_RDONLY, 0);
        if (fd >= 0) {
            while (length < NC_PAD_SCRIPT_FILE_MAX) {
                ssize_t r = nc_pread(fd, text + length, NC_PAD_SCRIPT_FILE_MAX - length, length);
                if (r <= 0)
                    break;
                length += (size_t)r;
            }
            nc_close(fd);
        }
        value = text;
    } else {
        length = strlen(value);
    }
    g.nscript = nc_pad_script_parse(value, length, g.script, NC_PAD_SCRIPT_MAX);
    nc_log(k_tag, "pad script: %u steps", g.nscript);
}

void nc_pad_script_set(const NcPadStep *steps, uint32_t n)
{
    g.nscript = n < NC_PAD_SCRIPT_MAX ? n : NC_PAD_SCRIPT_MAX;
    memcpy(g.script, steps, g.nscript * sizeof *steps);
    g.script_t0 = 0;
}

// ---- reports

static void make_report(uint32_t player, uint8_t report[NC_XID_REPORT])
{
    NcPadReport pad;
    pthread_mutex_lock(&g_lock);
    pad = g.pad[player];
    pthread_mutex_unlock(&g_lock);
    if (player == 0 && g.nscript) {
        uint64_t now_ms = (g.frame_ns ? g.frame_ns : nc_mono_ns()) / 1000000;
        if (!g.script_t0)
            g.script_t0 = now_ms ? now_ms : 1;
        // Vertical blanks count the presented frames until the renderer counts its own.
        nc_pad_script_apply(g.script, g.nscript, &pad, now_ms - g.script_t0, nc_dev_nv2a_vblanks());
    }
    report[0] = 0x00;
    report[1] = NC_XID_REPORT;
    memcpy(report + 2, &pad, sizeof pad);
}

// The control request and the OUT endpoint both end here, after checking for at least six bytes.
// Motor values are little endian: bytes 2 and 3 holding 34 12 give left 0x1234. Logging waits
// until the lock is released.
static void set_motors(uint32_t player, const uint8_t *out_report)
{
    static std::atomic<uint32_t> s_logged;
    Motors m = {(uint16_t)(out_report[2] | out_report[3] << 8), (uint16_t)(out_report[4] | out_report[5] << 8)};
    pthread_mutex_lock(&g_lock);
    bool changed = g.rumble[player].left != m.left || g.rumble[player].right != m.right;
    g.rumble[player] = m;
    pthread_mutex_unlock(&g_lock);
    if (changed && nc_log_cap(&s_logged, BUTTON_LOG_MAX))
        nc_log(k_tag, "gamepad %u: rumble %04x %04x", player, m.left, m.right);
}

static int min_int(int a, int b)
{
    return a < b ? a : b;
}

// The first two setup bytes form one key, so 0xA1 and 0x01 select case 0xA101. Replies are cut to
// len; an unknown key or an unaccepted value stalls.
static int xid_control(NcUsbDev *dev, const uint8_t setup[8], uint8_t *buf, int len)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t player = ((XidPad *)dev)->player;
    uint32_t key = (uint32_t)setup[0] << 8 | setup[1];
    uint16_t value = (uint16_t)(setup[2] | setup[3] << 8);
    switch (key) {
    case 0x2109:
        if (value != 0x0200)
            return NC_USB_STALL;
        // A shorter output report is acknowledged all the same but leaves the motors as they were.
        if (len >= XID_OUT_REPORT)
            set_motors(player, buf);
        return 0;
    case 0xA101: {
        if (value != 0x0100)
            return NC_USB_STALL;
        uint8_t report[NC_XID_REPORT];
        make_report(player, report);
        int n = min_int(len, NC_XID_REPORT);
        memcpy(buf, report, (size_t)(n > 0 ? n : 0));
        return n;
    }
    case 0xC101: {
        // The answer has the size of the report asked about, 20 or 6 bytes, all 0xFF except the
        // header of 00 and that size. The separate length checks keep a one-byte request from
        // writing a second byte.
        int size = value == 0x0100 ? NC_XID_REPORT : value == 0x0200 ? XID_OUT_REPORT : 0;
        if (!size)
            return NC_USB_STALL;
        int n = min_int(len, size);
        if (n > 0)
            memset(buf, 0xFF, (size_t)n);
        if (n > 0)
            buf[0] = 0x00;
        if (n > 1)
            buf[1] = (uint8_t)size;
        return n;
    }
    case 0xC106: {
        if (value != 0x4200)
            return NC_USB_STALL;
        int n = min_int(len, (int)sizeof k_xid_desc);
        memcpy(buf, k_xid_desc, (size_t)(n > 0 ? n : 0));
        return n;
    }
    }
    if (nc_log_cap(&s_logged, 64))
        nc_log(k_tag, "xid: unhandled request %02x %02x value %04x", setup[0], setup[1], value);
    return NC_USB_STALL;
}

static int xid_data(NcUsbDev *dev, bool in, uint32_t endpoint, uint8_t *buf, int len)
{
    uint32_t player = ((XidPad *)dev)->player;
    // Endpoint number 2 serves both directions, so only the in flag tells an input poll from a
    // motor report.
    if (endpoint != 2)
        return NC_USB_STALL;
    if (!in) {
        if (len >= XID_OUT_REPORT)
            set_motors(player, buf);
        return len;
    }
    if (!g.polled[player]) {
        g.polled[player] = true;
        nc_log(k_tag, "gamepad %u: polled", player);
    }
    uint8_t report[NC_XID_REPORT];
    make_report(player, report);
    uint16_t buttons = (uint16_t)(report[2] | report[3] << 8);
    if (buttons != g.last_buttons[player] && g.button_lines < BUTTON_LOG_MAX) {
        g.button_lines++;
        nc_log(k_tag, "gamepad %u: buttons %04x -> %04x (A %02x)", player, g.last_buttons[player], buttons,
               report[4]);
    }
    g.last_buttons[player] = buttons;
    int n = min_int(len, NC_XID_REPORT);
    if (n <= 0)
        return 0;
    memcpy(buf, report, (size_t)n);
    return n;
}

// ---- devices and the host side

NcUsbDev *nc_xid_gamepad_new(uint32_t player)
{
    XidPad *p = (XidPad *)calloc(1, sizeof(XidPad));
    if (!p)
        return nullptr;
    // Wraps the number into 0..3, so player 5 becomes 1 and the handlers can index the per-player
    // arrays without a check.
    p->player = player & 3;
    NcUsbDev *d = &p->dev;
    d->name = "gamepad";
    d->dev_desc = k_dev_desc;
    d->dev_desc_len = sizeof k_dev_desc;
    d->cfg_desc = k_cfg_desc;
    d->cfg_desc_len = sizeof k_cfg_desc;
    d->strings = k_strings;
    d->nstrings = 3;
    d->control = xid_control;
    d->data = xid_data;
    d->pending_addr = -1;
    // The test is on the step count, so a setting that gave no steps is read again for the next
    // gamepad, while steps already present are kept.
    if (!g.nscript && nc_settings()->nc_pad_script)
        load_script(nc_settings()->nc_pad_script);
    return d;
}

// Compares first, so an unchanged state costs no controller sync. g_lock must be free during
// nc_dev_ohci_sync: the frames run there build reports, and make_report takes the same
// non-recursive mutex.
void nc_pad_set(uint32_t player, const NcPadReport *state)
{
    if (player >= NC_PAD_PLAYERS)
        return;
    pthread_mutex_lock(&g_lock);
    bool same = memcmp(&g.pad[player], state, sizeof *state) == 0;
    pthread_mutex_unlock(&g_lock);
    if (same)
        return;
    // The frames due before the change report the state they saw; a frame after it, the new one.
    nc_dev_ohci_sync();
    pthread_mutex_lock(&g_lock);
    g.pad[player] = *state;
    pthread_mutex_unlock(&g_lock);
}

void nc_pad_frame_time(uint64_t ns)
{
    g.frame_ns = ns;
}

void nc_pad_rumble(uint32_t player, uint16_t *left, uint16_t *right)
{
    if (player < NC_PAD_PLAYERS) {
        pthread_mutex_lock(&g_lock);
        *left = g.rumble[player].left;
        *right = g.rumble[player].right;
        pthread_mutex_unlock(&g_lock);
    }
    // Only the returned values are zeroed; the stored pair survives the pause and is reported
    // again afterwards.
    if (nc_paused())
        *left = *right = 0;
}

void nc_pad_reset()
{
    pthread_mutex_lock(&g_lock);
    // Clearing the step count also lets the next nc_xid_gamepad_new load the script setting again.
    g = {};
    pthread_mutex_unlock(&g_lock);
}
