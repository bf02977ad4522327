// A guest program plays voices through the voice processor as a game does; the host's audio output is
// captured with SDL's disk driver and compared with references computed here: the 16-bit PCM voice at
// unit pitch sample for sample, the looping and the ADPCM voices by frequency, level and length.
#include <cmath>
#include <cstring>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"

namespace {

struct Segment {
    size_t first, frames;   // in stereo frames
};

// Runs of sound separated by at least 10 ms of silence.
std::vector<Segment> segments(const std::vector<int16_t> &s)
{
    std::vector<Segment> out;
    size_t frames = s.size() / 2, i = 0;
    while (i < frames) {
        while (i < frames && s[2 * i] == 0 && s[2 * i + 1] == 0)
            i++;
        if (i == frames)
            break;
        size_t first = i, last = i, quiet = 0;
        for (; i < frames && quiet < 480; i++) {
            if (s[2 * i] || s[2 * i + 1]) {
                last = i;
                quiet = 0;
            } else {
                quiet++;
            }
        }
        out.push_back({first, last + 1 - first});
    }
    return out;
}

double rms(const std::vector<int16_t> &s, size_t first, size_t frames, int channel)
{
    double sum = 0;
    for (size_t i = first; i < first + frames; i++)
        sum += (double)s[2 * i + channel] * s[2 * i + channel];
    return std::sqrt(sum / (double)frames);
}

// Periods per second of one channel over a window: swings past +-1000, so codec noise around zero counts
// no extra crossings.
double crossings_hz(const std::vector<int16_t> &s, size_t first, size_t frames, int channel)
{
    int n = 0, side = 0;
    for (size_t i = first; i < first + frames; i++) {
        int v = s[2 * i + channel], now = v > 1000 ? 1 : (v < -1000 ? -1 : side);
        n += side && now != side;
        side = now;
    }
    return n / 2.0 / ((double)frames / 48000.0);
}

int16_t ramp_reference(uint32_t i)
{
    int16_t in = (int16_t)(1000 + (i * 37) % 19000 - ((i & 1) ? 21000 : 0));
    return (int16_t)((float)in / 32768.0f * 32767.0f);
}

}  // namespace

TEST(ApuGuest, VoicesPlayOnTheHostOutputAndNotifyTheirEnds)
{
    std::string raw = testing::TempDir() + "apu-play-" + std::to_string(getpid()) + ".raw";
    std::string hdd = guest_console_hdd(false);
    mkdir(hdd.c_str(), 0755);
    std::string err;
    std::vector<int16_t> all;
    std::vector<Segment> seg;
    // A host that holds the frame thread back longer than the queue lasts leaves 10 ms or more of
    // silence inside a voice and splits it in two: such a run measures the host, not the voices, and is
    // run again (three runs at most; a voice split every time still fails below).
    for (int attempt = 0; attempt < 3 && seg.size() != 3; attempt++) {
        // 48 ms a 2048-sample callback: a little slower than real time, so the frame clock is held back by
        // a full queue (128 ms of sound) and a late host thread rarely starves it.
        spawn_capture(OMBRIX_PATH, {OMBRIX_GUEST_APU_PLAY_ISO, "console", "hdd=" + hdd}, &err,
                      {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=48",
                       "NC_APU_SAMPLES=2048"});
        EXPECT_EQ(guest_debug_lines(err), (std::vector<std::string>{
                                              "apu: connect 1, window reads 80",
                                              "apu: pcm ended 1, notifier 0101, interrupts yes, ISTS bits 5-6 seen 3",
                                              "apu: loop ended 1, notifier 0101, interrupts yes, ISTS bits 5-6 seen 3",
                                              "apu: adpcm ended 1, notifier 0101, interrupts yes, ISTS bits 5-6 seen 3",
                                              "guest: main returned 0",
                                          }))
            << err;
        std::string bytes = host_read(raw);
        unlink(raw.c_str());
        all.assign(bytes.size() / 2, 0);
        memcpy(all.data(), bytes.data(), all.size() * 2);
        seg = segments(all);
    }
    // Within a voice, frames of exact silence can only be a late host thread's underrun (the voices
    // here never hold two zero samples at once): they are left out of the comparisons.
    std::vector<int16_t> s;
    for (Segment &g : seg) {
        size_t first = s.size() / 2;
        for (size_t i = g.first; i < g.first + g.frames; i++)
            if (all[2 * i] || all[2 * i + 1]) {
                s.push_back(all[2 * i]);
                s.push_back(all[2 * i + 1]);
            }
        g = {first, s.size() / 2 - first};
    }
    ASSERT_EQ(seg.size(), 3u) << err;

    // PCM at unit pitch: every sample as the voice holds it, scaled to the output; the voice's last two
    // frames fall inside the frame in which its fetch reached the end.
    {
        SCOPED_TRACE("pcm");
        const Segment &g = seg[0];
        EXPECT_GE(g.frames, 9600u - 64);
        EXPECT_LE(g.frames, 9600u);
        size_t bad = 0;
        for (size_t i = 0; i < g.frames; i++) {
            int16_t want = ramp_reference((uint32_t)i);
            bad += s[2 * (g.first + i)] != want || s[2 * (g.first + i) + 1] != want;
        }
        EXPECT_EQ(bad, 0u);
    }
    // The looping sine an octave up: 2 kHz left, 1 kHz right; 6 dB down later; released to silence.
    {
        SCOPED_TRACE("loop");
        const Segment &g = seg[1];
        ASSERT_GT(g.frames, 9600u);
        EXPECT_NEAR(crossings_hz(s, g.first, 4800, 0), 2000, 20);
        EXPECT_NEAR(crossings_hz(s, g.first, 4800, 1), 1000, 10);
        double loud = rms(s, g.first, 2400, 0);
        EXPECT_NEAR(loud, 16384 / std::sqrt(2.0), 300);
        size_t quiet = 0;
        for (size_t w = g.first; w + 480 <= g.first + g.frames; w += 480) {
            double r = rms(s, w, 480, 0) / loud;
            quiet += r > 0.48 && r < 0.52;
        }
        EXPECT_GE(quiet, 8u);   // the second 200 ms at half the amplitude
        EXPECT_LT(rms(s, g.first + g.frames - 480, 480, 0), 0.2 * loud);   // the release's tail
    }
    // ADPCM an octave down: 250 Hz, twice as long, the sine's level within the codec's error.
    {
        SCOPED_TRACE("adpcm");
        const Segment &g = seg[2];
        EXPECT_GE(g.frames, 19200u - 200);
        EXPECT_LE(g.frames, 19200u);
        EXPECT_NEAR(crossings_hz(s, g.first + 480, 9600, 0), 250, 5);
        EXPECT_NEAR(rms(s, g.first + 480, 9600, 0), 8192 / std::sqrt(2.0), 300);
    }
}

// Saved while a looping voice plays: the loaded process goes on playing it from the state (the voice is
// not started again), then releases it and hears its end.
TEST(ApuGuest, AStateSavedMidSoundPlaysOnAfterTheLoad)
{
    std::string dir = testing::TempDir() + "apu-state-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    std::string hdd = dir + "/hdd", state = dir + "/s.qvs", raw = dir + "/out.raw";
    mkdir(hdd.c_str(), 0755);
    std::string err;
    // 30 kernel calls: inside the half-second wait after the voice started.
    spawn_capture(OMBRIX_PATH, {OMBRIX_GUEST_APU_STATE_ISO, "console", "hdd=" + hdd}, &err,
                  {"SDL_AUDIODRIVER=dummy", "DEBUG_MORVO_SAVESTATE=" + state + "#30"});
    ASSERT_NE(err.find("save " + state + ": done"), std::string::npos) << err;
    spawn_capture(OMBRIX_PATH, {OMBRIX_GUEST_APU_STATE_ISO, "console", "hdd=" + hdd, "loadstate=" + state}, &err,
                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=48",
                   "NC_APU_SAMPLES=2048"});
    EXPECT_NE(err.find("load " + state + ": done"), std::string::npos) << err;
    EXPECT_EQ(guest_debug_lines(err), (std::vector<std::string>{"apu: still active 1",
                                                                "apu: released, active 0, notifier 0101",
                                                                "guest: main returned 0"}))
        << err;
    std::string bytes = host_read(raw);
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    std::vector<Segment> seg = segments(s);
    ASSERT_GE(seg.size(), 1u) << err;
    ASSERT_GT(seg[0].frames, 4800u);
    EXPECT_NEAR(crossings_hz(s, seg[0].first, 4800, 0), 1000, 10);
    EXPECT_NEAR(rms(s, seg[0].first, 4800, 0), 16384 / std::sqrt(2.0), 300);
    unlink(raw.c_str());
    unlink(state.c_str());
}

// A GP program loaded by the guest: a mailbox handshake, sample blocks through scratch, DMA and an output
// FIFO that wraps, then a program that never ends its frame, which must leave the guest's accesses to
// the block going and is stopped every frame (with the DSPs on, by the frame cap, logged once).
TEST(ApuGuest, AGpProgramHandshakesStreamsAndANonIdlingOneLeavesTheGuestGoing)
{
    for (bool dsp_on : {true, false}) {
        SCOPED_TRACE(dsp_on ? "DSPs on" : "DSPs off");
        GuestConsole run = guest_console(OMBRIX_GUEST_APU_DSP_ISO, false, {},
                                         {"SDL_AUDIODRIVER=dummy", dsp_on ? "NC_APU_DSP=1" : "NC_APU_DSP=0"});
        EXPECT_EQ(run.lines, (std::vector<std::string>{
                                 "dsp: handshake ff5432",
                                 "dsp: 4 blocks answered, 0 samples wrong, FIFO at 96",
                                 "dsp: spinning program counts on, 64 of 64 writes read back",
                                 "dsp: after a reset, handshake ff0ff2",
                                 "guest: main returned 0",
                             }))
            << run.err;
        EXPECT_EQ(run.err.find("did not end its frame") != std::string::npos, dsp_on) << run.err;
    }
}

// Frames started with voice processing never set up walk voice 0's zeroed record, which links to itself,
// on every list: the walk is bounded and logged once, and the guest goes on.
TEST(ApuGuest, FramesWithoutVoiceProcessingSetUpLeaveTheGuestGoing)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_APU_NOVP_ISO, false, {}, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "novp: 2d list at voice 0, the guest goes on",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_NE(run.err.find("mcpx_apu_vp_frame: a guest value fails nidle < MCPX_HW_MAX_VOICES"),
              std::string::npos)
        << run.err;
}
