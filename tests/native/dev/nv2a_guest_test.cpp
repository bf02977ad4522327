// Guest programs on the console's GPU registers: vertical-blank interrupts at the video mode's rate, the
// PTIMER alarm, a homebrew title's video start-up, and the registers as the boot firmware leaves them.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "tests/native/kernel/guest_console.h"

// Of the three counts a line "<prefix>A B C in one second each" gives, the one closest to want; -1 when
// the line is missing. A loaded host can make a routine miss a vertical blank in one second, rarely in
// all three.
static long best_count(const std::vector<std::string> &lines, const std::string &prefix, long want)
{
    for (const std::string &l : lines) {
        if (l.rfind(prefix, 0) != 0)
            continue;
        long best = -1, n[3] = {-1, -1, -1};
        sscanf(l.c_str() + prefix.size(), "%ld %ld %ld", &n[0], &n[1], &n[2]);
        for (long c : n)
            if (c >= 0 && (best < 0 || labs(c - want) < labs(best - want)))
                best = c;
        return best;
    }
    return -1;
}

// A second of guest time holds 60 +/- 2 vertical blanks, 50 +/- 2 after a 50 Hz mode; "uncap" alone
// changes nothing (it acts only while the GPU front end decodes and waits on a flip).
TEST(Nv2aGuest, VerticalBlanksComeAtTheVideoModesRate)
{
    for (bool uncap : {false, true}) {
        SCOPED_TRACE(uncap ? "uncap" : "capped");
        GuestConsole run = guest_console(OMBRIX_GUEST_VBLANK_ISO, false, uncap ? std::vector<std::string>{"uncap"}
                                                                               : std::vector<std::string>{});
        long at60 = best_count(run.lines, "vblank: 60 Hz mode: ", 60);
        long at50 = best_count(run.lines, "vblank: 50 Hz mode: ", 50);
        EXPECT_GE(at60, 58) << run.err;
        EXPECT_LE(at60, 62) << run.err;
        EXPECT_GE(at50, 48) << run.err;
        EXPECT_LE(at50, 52) << run.err;
        EXPECT_NE(run.err.find("nv2a: vblank at 50 Hz (the video mode)"), std::string::npos) << run.err;
        EXPECT_EQ(run.lines.front(), "vblank: connect 1") << run.err;
        EXPECT_EQ(run.lines.back(), "guest: main returned 0") << run.err;
    }
}

TEST(Nv2aGuest, PtimerAlarmFiresOnceWhenTheTimerReachesIt)
{
    expect_guest_lines(OMBRIX_GUEST_PTIMER_ISO, {
                                                    "ptimer: the timer runs 1, low bits 0, high word 1",
                                                    "ptimer: 0 at once, 1 after 300 ms, not early 1",
                                                    "guest: main returned 0",
                                                },
                       false);
}

// What a homebrew SDK's video start-up does, up to its wait for the vertical blank. Outside push-buffer
// mode the palette port is plain storage; in it (the program's default) the upload goes to the front end
// and nothing is stored.
TEST(Nv2aGuest, HomebrewVideoStartUpRunsThroughAndReadsBack)
{
    struct Case {
        const char *env;
        unsigned palette;
    } cases[] = {{"MORVO_HLE_MODE=off", (767 * 7) & 0xFF}, {"MORVO_HLE_MODE", 0}};
    for (const Case &c : cases) {
        char palette[64];
        snprintf(palette, sizeof palette, "video: palette data %02x", c.palette);
        GuestConsole run = guest_console(OMBRIX_GUEST_VIDEO_START_ISO, false, {}, {c.env});
        EXPECT_EQ(run.lines, (std::vector<std::string>{
                                 "video: boot 02a000a1, memory 04000000",
                                 "video: frame buffer 1, display start 1",
                                 palette,
                                 "video: vertical blank wait ended, interrupts 1",
                                 "video: masked: pcrtc 1, pmc 00000000, more interrupts 0",
                                 "video: unmasked: pmc 01000000",
                                 "video: raster below 525 1, FIFO status 10",
                                 "guest: main returned 0",
                             }))
            << c.env << "\n" << run.err;
        EXPECT_NE(run.err.find("av: display mode 04010101 format 00000012 pitch 2560 fb "), std::string::npos)
            << run.err;
    }
}

// What a driver's start-up derives from the registers the boot firmware left programmed: a 233.33 MHz
// core, four memory partitions. A savestate taken while the program waits keeps them and the core PLL
// the program wrote (a load replaces the whole register block).
TEST(Nv2aGuest, RegistersReadAsTheBootFirmwareLeavesThemAndASavestateKeepsThem)
{
    const std::vector<std::string> start = {
        "presets at start: core 233.33 MHz, memory 200.00 MHz, video 25.17 MHz",
        "presets at start: 4 partitions, DDR 1, 64 MiB, chip 02a000a1, pci 02a010de",
        "presets at start: engines 11111110, pll select 000a0400, crtc config 2, ramdac control 00100130, "
        "pfb cfg1 11448000",
    };
    const std::vector<std::string> later = {
        "presets later: core 250.00 MHz, memory 200.00 MHz, video 25.17 MHz",
        "presets later: 4 partitions, DDR 1, 64 MiB, chip 02a000a1, pci 02a010de",
        "presets later: engines 11111110, pll select 000a0400, crtc config 2, ramdac control 00100130, "
        "pfb cfg1 11448000",
        "guest: main returned 0",
    };
    std::vector<std::string> whole = start;
    whole.insert(whole.end(), later.begin(), later.end());
    std::string state = testing::TempDir() + "nv2a-presets-" + std::to_string(getpid()) + ".qvs";
    // Saved a few kernel calls into the program's 40 waits, after its first lines.
    GuestConsole saved = guest_console(OMBRIX_GUEST_PRESETS_ISO, false, {}, {"DEBUG_MORVO_SAVESTATE=" + state + "#8"});
    EXPECT_EQ(saved.lines, whole) << saved.err;
    ASSERT_NE(saved.err.find("save " + state + ": done"), std::string::npos) << saved.err;
    GuestConsole loaded = guest_console(OMBRIX_GUEST_PRESETS_ISO, false, {"loadstate=" + state});
    EXPECT_EQ(loaded.lines, later) << loaded.err;
    unlink(state.c_str());
}
