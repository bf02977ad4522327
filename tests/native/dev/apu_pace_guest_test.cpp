// The APU's frame clock against the host's output device, in real time: run alone (serial), since the
// clock's thread shares the processor with whatever else runs.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/native/kernel/guest_console.h"

// The frame clock follows the output device: under SDL's dummy driver, which waits whole milliseconds
// per callback, 4096-sample callbacks (85 ms) are the size at which that wait is 48 kHz to within 0.3%.
// The figure against 48 kHz itself is ombrix_bench apu's (a loaded host runs the driver's wait late);
// here the clock must make what the device takes, with no underrun after start-up.
TEST(ApuGuest, TheFrameClockKeepsPaceWithItsOutputWithNoUnderrunAfterStartUp)
{
    std::string hdd = guest_console_hdd(false);
    mkdir(hdd.c_str(), 0755);
    struct Second {
        int frames;
        unsigned shorts, callbacks;
    };
    std::string err;
    std::vector<Second> seconds;
    int made = 0, taken = 0;
    unsigned shorts = 1;
    // A host that holds the frame thread back longer than the queue lasts makes an underrun: such a run
    // measures the host and is run again (three runs at most; an underrun every time still fails below).
    for (int attempt = 0; attempt < 3 && shorts; attempt++) {
        spawn_capture(OMBRIX_PATH, {OMBRIX_GUEST_APU_PACE_ISO, "console", "hdd=" + hdd}, &err,
                      {"SDL_AUDIODRIVER=dummy", "MORVO_APU_STATS=1", "NC_APU_SAMPLES=4096"});
        EXPECT_EQ(guest_debug_lines(err),
                  (std::vector<std::string>{"apu: sample clock ran, SECTL 00000010", "guest: main returned 0"}))
            << err;
        seconds.clear();
        for (size_t at = 0; (at = err.find("Morvo-apu: frames=", at)) != std::string::npos; at++) {
            Second s = {};
            if (sscanf(err.c_str() + at, "Morvo-apu: frames=%d util=%*f fifo=%*d-%*d short=%u cb=%u", &s.frames,
                       &s.shorts, &s.callbacks) == 3)
                seconds.push_back(s);
        }
        ASSERT_GE(seconds.size(), 6u) << err;
        // Five whole seconds after the first, which holds the start-up. Each callback takes 128 frames;
        // what the clock makes and what the device takes differ by what the queue holds (at most 384
        // frames) and a callback at either end.
        made = taken = 0;
        shorts = 0;
        for (size_t i = 1; i < 6; i++) {
            made += seconds[i].frames;
            taken += 128 * (int)seconds[i].callbacks;
            shorts += seconds[i].shorts;
        }
    }
    EXPECT_NEAR(made, taken, 384 + 2 * 128) << err;
    EXPECT_NEAR(made, 7500, 1500) << err;   // paced at all: neither free-running nor stalled
    EXPECT_EQ(shorts, 0u) << err;
}
