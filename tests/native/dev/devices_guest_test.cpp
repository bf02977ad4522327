// Guest programs that drive the devices as titles do, booted as the user starts them: the ACPI timer
// and vertical-blank ports, and the AC'97 controller's outputs with their interrupt routine, heard
// through SDL's disk driver.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"

TEST(DevicesGuest, AcpiTimerCounts3375000TicksASecondOfGuestTime)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_ACPI_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "acpi: performance frequency 3375000",
                             "acpi: 20 ms delay: at least 67500 ticks 1, within the performance counter's 1",
                             "acpi: 1000 reads never go back 1",
                             "acpi: port 80c0 byte without bit 5 df, port 0061 ff",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_NE(run.err.find("Morvo-native-io: port in 0061 -> ff (1)\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("port in 8008"), std::string::npos) << run.err;
}

TEST(DevicesGuest, Ac97PlaysTwoBuffersWithTheirCompletionInterrupts)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_ACI_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "aci: global status 00000100, vendor 8384 7600, semaphore 0 1, after a codec read 0",
                             "aci: connect 1 at irql 20",
                             "aci: 2 interrupts: status 08 then 0f, current 1 then 1, global status 00000140 then "
                             "00000140",
                             "aci: after: status 0003, samples left 0, global status 00000100, interrupts 2",
                             "guest: main returned 0",
                         }))
        << run.err;
}

// The guest streams a signal through PCM out and S/PDIF out for 10 s of guest time and refills a buffer
// only when both outputs have played one, as the homebrew SDK's driver does. Both outputs complete
// buffers all along, alike; the captured output holds the stream from its first frame, every frame in
// order (a gap, a dropped or a repeated frame breaks the sawtooth), up to where the guest stopped it.
// The device here takes 4096 frames every 80 ms, 6% faster than 48 kHz: the controller follows it. Large
// callbacks keep a deep queue (a quarter of a second), so a loaded host rarely starves it.
TEST(DevicesGuest, Ac97StreamsThroughBothOutputsAndIsHeardWithoutGaps)
{
    const int frames_per_buffer = 4800;
    static const short sine[48] = {
        0,     1044,  2071,  3061,  4000,  4870,  5657,  6347,  6928,  7391,  7727,  7932,  8000,  7932,  7727,  7391,
        6928,  6347,  5657,  4870,  4000,  3061,  2071,  1044,  0,     -1044, -2071, -3061, -4000, -4870, -5657, -6347,
        -6928, -7391, -7727, -7932, -8000, -7932, -7727, -7391, -6928, -6347, -5657, -4870, -4000, -3061, -2071, -1044,
    };
    std::string raw = testing::TempDir() + "aci-stream-" + std::to_string(getpid()) + ".raw";
    GuestConsole run;
    long pcm = 0, spdif = 0;
    unsigned long wait_pcm = 0, wait_spdif = 0;
    size_t first = 0, heard = 0, after = 0;
    // A host that holds the "ac97" thread back longer than the output's queue lasts leaves a gap: such
    // a run measures the host, not the controller, and is run again (three runs at most).
    for (int attempt = 0; attempt < 3 && (attempt == 0 || after); attempt++) {
        run = guest_console(OMBRIX_GUEST_ACI_STREAM_ISO, false, {},
                            {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=80",
                             "NC_APU_SAMPLES=4096", "NC_APU_FIFO_FRAMES=128"});
        ASSERT_EQ(run.lines.size(), 2u) << run.err;
        ASSERT_EQ(sscanf(run.lines[0].c_str(),
                         "aci: 10 s played: pcm out %ld buffers, s/pdif out %ld buffers, longest waits %lu ms and %lu ms",
                         &pcm, &spdif, &wait_pcm, &wait_spdif),
                  4)
            << run.err;
        EXPECT_EQ(run.lines[1], "guest: main returned 0");
        std::string bytes = host_read(raw);
        unlink(raw.c_str());
        std::vector<int16_t> s(bytes.size() / 2);
        memcpy(s.data(), bytes.data(), s.size() * 2);
        size_t frames = s.size() / 2;
        for (first = 0; first < frames && !s[2 * first] && !s[2 * first + 1];)
            first++;
        for (heard = 0; first + heard < frames; heard++) {
            size_t i = first + heard;
            if (s[2 * i] != sine[heard % 48] || s[2 * i + 1] != (int16_t)((long)(heard % 7919) * 4 - 15838))
                break;
        }
        after = 0;   // sound after the stream's end
        for (size_t i = first + heard; i < frames; i++)
            after += s[2 * i] || s[2 * i + 1];
    }
    EXPECT_GE(pcm, 50) << run.err;   // 106 at the device's pace; a slow host may lose a few
    EXPECT_NEAR(pcm, spdif, 1) << run.err;
    EXPECT_LT(wait_pcm, 1000u) << run.err;
    EXPECT_LT(wait_spdif, 1000u) << run.err;
    // What PCM out completed, less what may still have been on its way to the device when the program
    // ended (it lets its buffers play out and waits half a second first).
    EXPECT_GE(heard, (size_t)(pcm - 2) * frames_per_buffer) << "from frame " << first << "\n" << run.err;
    EXPECT_LE(heard, (size_t)(pcm + 1) * frames_per_buffer);
    EXPECT_EQ(after, 0u) << "the stream broke at frame " << heard;
}
