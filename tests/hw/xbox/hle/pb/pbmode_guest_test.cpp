// Guest programs that drive the GPU through a channel in push-buffer mode, as a game's graphics library
// does; each prints what it saw and the test compares the lines.
#include <string>
#include <vector>

#include "tests/native/kernel/guest_console.h"

// Boots one guest image with the mode setting at replace and returns the finished run: lines holds
// what the guest printed, err the host's log. Tests compare lines exactly and search err for what
// the guest can't see. Each test makes its own run, so they share no state.
static GuestConsole run_pb(const char *iso)
{
    return guest_console(iso, false, {}, {"MORVO_HLE_MODE=replace"});
}

// A plain substring search: it ignores order and repetition, and a text cut short before a
// variable part still matches.
static bool has(const std::string &err, const std::string &text)
{
    return err.find(text) != std::string::npos;
}

TEST(PbModeGuest, WalksNopsJumpsCallsAndObjectsUntilGetReachesPut)
{
    GuestConsole run = run_pb(OMBRIX_GUEST_PBWALK_ISO);
    // Compared as a whole, so a missing, extra or reordered line fails. The last two pb lines
    // matter together: GET gets past the faulting return, and the channel still takes the NOPs
    // after it.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "pb: library code runs 6",
                             "pb: 64 NOPs and a non-incrementing run of 16: GET reaches PUT 1",
                             "pb: a jump and an old jump over words that are no commands: GET reaches PUT 1",
                             "pb: three calls of a subroutine: GET reaches PUT 1",
                             "pb: subroutine register after the returns 00000000",
                             "pb: objects bound to subchannels 0 to 4: GET reaches PUT 1",
                             "pb: a return outside a call: GET reaches PUT 1",
                             "pb: NOPs after the fault: GET reaches PUT 1",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_TRUE(has(run.err, "Morvo-hle-mode: title 4f4d0180: push-buffer mode")) << run.err;
    // Graphics-library sections become code ranges; the helper library's does not.
    size_t code = run.err.find("Morvo-hle-mode: graphics code: D3D8 ");
    // Must stop the test here: substr below throws when its start is npos.
    ASSERT_NE(code, std::string::npos) << run.err;
    // Only this log line, so that a D3DX elsewhere in the log can't fail the check below. If no
    // newline follows, the huge count just runs to the end of the log.
    std::string line = run.err.substr(code, run.err.find('\n', code) - code);
    EXPECT_NE(line.find(" XGRPHICS "), std::string::npos) << line;
    EXPECT_EQ(line.find("D3DX"), std::string::npos) << line;
    // The last text is a handle without a RAMHT entry: the failed lookup has to be logged, yet GET
    // still reached PUT above.
    for (const char *bind : {"subchannel 1: object 60000039, class 39", "subchannel 2: object 60000062, class 62",
                             "subchannel 3: object 6000009f, class 9f", "subchannel 0: object 60000097, class 97",
                             "object 12345678 not in RAMHT"})
        EXPECT_TRUE(has(run.err, bind)) << bind << "\n" << run.err;
    EXPECT_TRUE(has(run.err, "push buffer fault: return outside a call at GET ")) << run.err;
}

TEST(PbModeGuest, CopiesBlitsTrapsSemaphoresReportsAndFlips)
{
    GuestConsole run = run_pb(OMBRIX_GUEST_PBOPS_ISO);
    // The flip lines follow one counter with modulo 3. Two increments take write from 0 to 2 and
    // the third wraps it to 0, where it meets read 0, so the stall holds GET. Moving read to 1
    // releases it, and the next stall passes because read 1 and write 0 differ.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "gpu: objects bound, GET reaches PUT 1",
                             "m2mf: GET reaches PUT 1, 4 lines of 48 bytes copied 1, the rest untouched 1",
                             "blit: GET reaches PUT 1, 5x3 pixels copied 1, the rest untouched 1",
                             "trap: raised 1, data 00001234, address 00000100, GET after the trap word 1",
                             "trap: cleared, GET reaches PUT 1",
                             "trap: through the interrupt routine: GET reaches PUT 1, traps 2, last 00000066",
                             "semaphore: GET reaches PUT 1, value cafe0001",
                             "report: time set 1, result 00000000, last word 00000000",
                             "flip: two increments: read 0 write 2 modulo 3",
                             "flip: a third wraps: read 0 write 0 modulo 3",
                             "flip: stall holds GET after the stall word 1",
                             "flip: read advanced, GET reaches PUT 1",
                             "flip: after the stall: read 1 write 0 modulo 3",
                             "flip: a stall with read and write apart passes, GET reaches PUT 1",
                             "guest: main returned 0",
                         }))
        << run.err;
    // The host logs the same argument, 1234, that the guest read back as the trap's data.
    EXPECT_TRUE(has(run.err, "Morvo-hle-pb: trap 1234 (packet of 1, word 0)")) << run.err;
}

TEST(PbModeGuest, ClearsSwapsAndFlipsReachTheRenderer)
{
    GuestConsole run = run_pb(OMBRIX_GUEST_PBCLEAR_ISO);
    // Read equals write after every frame, so no flip is left pending; the indices go 1, 0, 1 as
    // the two buffers alternate.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "clear: frame 0 cleared and swapped, GET reaches PUT 1, flip read 1 write 1",
                             "clear: frame 1 cleared and swapped, GET reaches PUT 1, flip read 0 write 0",
                             "clear: frame 2 cleared and swapped, GET reaches PUT 1, flip read 1 write 1",
                             "guest: main returned 0",
                         }))
        << run.err;
    // A different colour for each frame (red, green, blue) ties each numbered clear to its own
    // frame, so a repeated or lost one shows.
    for (const char *line : {"Morvo-hle-pb: device 64x32", "Morvo-hle-pb: surface 1: ", "Morvo-hle-pb: surface 2: ",
                             "clear #1 flags=0xf3 color=ffff0000 z=1.000", "clear #2 flags=0xf3 color=ff00ff00",
                             "clear #3 flags=0xf3 color=ff0000ff"})
        EXPECT_TRUE(has(run.err, line)) << line << "\n" << run.err;
    // The guest's lines would match even if a frame never appeared, so the log is checked for that
    // too.
    EXPECT_FALSE(has(run.err, "not shown")) << run.err;
}
