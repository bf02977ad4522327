// The APU's signal pieces on their own: the linear resampler, the IMA ADPCM block decoder against sox
// (an independent decoder from Debian), the voice filter's set-up, the HRTF's impulse response and
// inter-aural delay, the output ring's callback, and the AC'97 PCM stream mixed into it at its rate.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "native/core/irq.h"
#include "native/dev/apu/apu_out.h"
#include "native/dev/apu/vp/adpcm.h"
#include "native/dev/apu/vp/src.h"
#include "native/dev/apu/vp/vp.h"
#include "native/dev/apu/vp/vp_filter.h"
#include "tests/support/host_file.h"
#include "tests/support/spawn.h"

namespace {

struct Feed {
    std::vector<float> data;   // interleaved
    size_t pos = 0, chunk = 32;
    int channels = 1;
    std::vector<float> buf;
};

long feed_cb(void *user, float **data)
{
    Feed *f = (Feed *)user;
    size_t frames = (f->data.size() / f->channels - f->pos);
    frames = frames < f->chunk ? frames : f->chunk;
    f->buf.assign(f->data.begin() + (long)(f->pos * f->channels),
                  f->data.begin() + (long)((f->pos + frames) * f->channels));
    f->pos += frames;
    *data = f->buf.data();
    return (long)frames;
}

TEST(ApuResampler, RatioOneIsTheInputUnchangedAndAHigherRatioInterpolates)
{
    struct Case {
        double ratio;
        std::vector<float> want;   // first outputs for the input 0, 1, 2, ...
    };
    const Case cases[] = {
        {1.0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {0.0, {0, 1, 2, 3, 4, 5, 6, 7}},    // 0 and below behave as 1
        {-3.0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {2.0, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f}},
        {0.5, {0, 2, 4, 6, 8, 10, 12, 14}},
        {4.0 / 3.0, {0, 0.75f, 1.5f, 2.25f, 3, 3.75f, 4.5f, 5.25f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ratio);
        Feed f;
        for (int i = 0; i < 400; i++)
            f.data.push_back((float)i);
        int err = 1;
        SRC_STATE *s = src_callback_new(feed_cb, 0, 1, &err, &f);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(err, 0);
        std::vector<float> out(64);
        ASSERT_EQ(src_callback_read(s, c.ratio, 64, out.data()), 64);
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_FLOAT_EQ(out[i], c.want[i]) << i;
        if (c.ratio == 1.0) {
            for (int i = 0; i < 64; i++)
                EXPECT_EQ(out[i], (float)i);   // also across the refill after 32 frames
        }
        src_delete(s);
    }
}

TEST(ApuResampler, StopsWhenTheCallbackRunsDryAndRefusesOtherChannelCounts)
{
    Feed f;
    f.channels = 2;
    for (int i = 0; i < 10; i++) {
        f.data.push_back((float)i);
        f.data.push_back((float)-i);
    }
    SRC_STATE *s = src_callback_new(feed_cb, 0, 2, nullptr, &f);
    std::vector<float> out(200);
    EXPECT_EQ(src_callback_read(s, 1.0, 100, out.data()), 9);   // the last frame has no neighbour yet
    EXPECT_EQ(out[2 * 8 + 1], -8.0f);
    // A ratio that makes no finite step plays at unit rate instead of indexing anywhere.
    src_reset(s);
    f.pos = 0;
    EXPECT_EQ(src_callback_read(s, std::nan(""), 5, out.data()), 5);
    EXPECT_EQ(out[2 * 4], 4.0f);
    src_delete(s);
    int err = 0;
    EXPECT_EQ(src_callback_new(feed_cb, 0, 3, &err, &f), nullptr);
    EXPECT_EQ(err, -1);
    EXPECT_STREQ(src_strerror(0), "libsamplerate stub");
}

TEST(ApuResampler, FloatToShortClampsAndTruncates)
{
    const float in[] = {1.5f, -0.99999f, -2.0f, 0.5f, 0.0f};
    short out[5];
    src_float_to_short_array(in, out, 5);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32766);
    EXPECT_EQ(out[2], -32767);
    EXPECT_EQ(out[3], 16383);
    EXPECT_EQ(out[4], 0);
}

// A WAV file of IMA ADPCM blocks of 36 bytes a channel (65 samples each), as sox reads them.
std::string ima_wav(const std::vector<uint8_t> &blocks, unsigned channels)
{
    auto u16 = [](std::string &s, uint16_t v) { s.append((const char *)&v, 2); };
    auto u32 = [](std::string &s, uint32_t v) { s.append((const char *)&v, 4); };
    std::string fmt;
    u16(fmt, 0x11);
    u16(fmt, (uint16_t)channels);
    u32(fmt, 48000);
    u32(fmt, 48000 * 36 * channels / 65);
    u16(fmt, (uint16_t)(36 * channels));
    u16(fmt, 4);
    u16(fmt, 2);
    u16(fmt, 65);
    std::string w = "RIFF";
    u32(w, (uint32_t)(4 + 8 + fmt.size() + 8 + blocks.size()));
    w += "WAVEfmt ";
    u32(w, (uint32_t)fmt.size());
    w += fmt;
    w += "data";
    u32(w, (uint32_t)blocks.size());
    w.append((const char *)blocks.data(), blocks.size());
    return w;
}

TEST(ApuAdpcm, BlocksDecodeAsSoxDecodesThem)
{
    for (unsigned channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        const unsigned nblocks = 40, len = 36 * channels;
        std::vector<uint8_t> blocks(nblocks * len);
        uint32_t seed = 12345;
        for (unsigned b = 0; b < nblocks; b++) {
            uint8_t *p = &blocks[b * len];
            for (unsigned i = 0; i < len; i++) {
                seed = seed * 1103515245 + 12345;
                p[i] = (uint8_t)(seed >> 16);
            }
            for (unsigned c = 0; c < channels; c++) {
                p[4 * c + 2] = (uint8_t)((seed >> (8 + c)) % 89);   // a valid step index
                p[4 * c + 3] = 0;
            }
        }
        std::string base = testing::TempDir() + "apu-adpcm-" + std::to_string(getpid());
        host_write(base + ".wav", ima_wav(blocks, channels));
        int rc = spawn_capture("/usr/bin/sox", {base + ".wav", "-t", "raw", "-e", "signed", "-b", "16", base + ".raw"});
        ASSERT_EQ(rc, 0) << "sox";
        std::string raw = host_read(base + ".raw");
        unlink((base + ".wav").c_str());
        unlink((base + ".raw").c_str());
        ASSERT_EQ(raw.size(), (size_t)nblocks * 65 * channels * 2);
        const int16_t *want = (const int16_t *)raw.data();
        for (unsigned b = 0; b < nblocks; b++) {
            int16_t got[65 * 2];
            ASSERT_TRUE(adpcm_decode_block(&blocks[b * len], channels, got));
            ASSERT_EQ(memcmp(got, want + b * 65 * channels, 65 * channels * 2), 0) << "block " << b;
        }
    }
}

TEST(ApuAdpcm, ABadHeaderKeepsThePreviousBlocksSamples)
{
    uint8_t raw[72] = {};
    raw[0] = 0x34;
    raw[1] = 0x12;
    raw[4] = 0x78;
    raw[6] = 89;   // step index past the table in channel 1
    int16_t out[130];
    for (int16_t &s : out)
        s = 7;
    EXPECT_FALSE(adpcm_decode_block(raw, 2, out));
    EXPECT_EQ(out[0], 0x1234);   // channel 0's predictor
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(out[2], 7);
}

TEST(ApuFilter, SetUpCases)
{
    struct Case {
        uint32_t word;
        float f, d;
    };
    const Case cases[] = {
        {0x00000000u, 1.0f, 0.079407f},         // cutoff 0: 2^0; resonance 0: the damping floor
        {0x00008000u, 0.00390625f, 0.079407f},  // cutoff -32768: 2^-8, just above the floor
        {0x4000F000u, (float)std::pow(2.0, -4096.0 / 4096), 0.5f},
        {0xFFFF7FFFu, 1.0f, 1.0f},              // cutoff above 1 and resonance above 1 are capped
    };
    for (const Case &c : cases) {
        NcVoiceFilter f = {};
        setup_svf(&f, c.word);
        EXPECT_FLOAT_EQ(f.f, c.f) << std::hex << c.word;
        EXPECT_FLOAT_EQ(f.d, c.d) << std::hex << c.word;
        EXPECT_FLOAT_EQ(f.g, (float)std::sqrt(0.5 * f.d + 0.01)) << std::hex << c.word;
    }
    // Full cutoff, a step: the output settles at the input times the gain and stays within -1..1.
    NcVoiceFilter f = {};
    setup_svf(&f, 0x00000000u);
    float frames[64];
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 32; i++)
            frames[2 * i] = 1.0f;
        run_svf(&f, frames);
    }
    for (int i = 0; i < 32; i++)
        EXPECT_LE(std::fabs(frames[2 * i]), 1.0f);
}

// A settled filter (current = target) shows its response at once.
void settle(NcHrtfFilter *h)
{
    for (NcHrtfEar &ear : h->ear)
        memcpy(ear.cur, ear.tar, sizeof ear.cur);
    h->itd = h->itd_target;
}

std::vector<float> impulse(NcHrtfFilter *h, int ear)
{
    std::vector<float> out;
    for (int f = 0; f < 3; f++) {
        float frames[64] = {};
        if (f == 0)
            frames[0] = frames[1] = 1.0f;
        hrtf_filter_process(h, frames);
        for (int i = 0; i < 32; i++)
            out.push_back(frames[2 * i + ear]);
    }
    return out;
}

TEST(ApuHrtf, ImpulseResponseIsTheEntrysTapsAndTheDelayGoesToOneEar)
{
    NcHrtfEntry e = {};
    e.left[0] = 0.5f;
    e.left[3] = 0.25f;   // sums to 0.75: scaled to a unit sum
    e.right[0] = 1.0f;   // sums to exactly 1: used as it is
    NcHrtfFilter h;
    hrtf_filter_init(&h);
    hrtf_filter_set_target_params(&h, &e, 0.0f);
    settle(&h);
    std::vector<float> l = impulse(&h, 0);
    EXPECT_NEAR(l[0], 0.5f / 0.75f, 1e-6);
    EXPECT_NEAR(l[3], 0.25f / 0.75f, 1e-6);
    EXPECT_NEAR(l[1], 0, 1e-6);

    // -3.5 samples: the right ear three samples late, half-way to the fourth; the left on time.
    hrtf_filter_init(&h);
    hrtf_filter_set_target_params(&h, &e, -3.5f);
    settle(&h);
    std::vector<float> r = impulse(&h, 1);
    EXPECT_NEAR(r[3], 0.5f, 1e-6);
    EXPECT_NEAR(r[4], 0.5f, 1e-6);
    EXPECT_NEAR(r[2], 0, 1e-6);
    hrtf_filter_init(&h);
    hrtf_filter_set_target_params(&h, &e, -3.5f);
    settle(&h);
    EXPECT_NEAR(impulse(&h, 0)[0], 0.5f / 0.75f, 1e-6);

    // An ITD of 100 is taken as 42.
    hrtf_filter_set_target_params(&h, &e, 100.0f);
    EXPECT_EQ(h.itd_target, 42.0f);
}

TEST(ApuHrtf, CoefficientMethodsAndTheGlideTowardsANewEntry)
{
    NcHrtfEntry e = {};
    set_hrir_coeff_tar(&e, 0x404, 0x80407FC0u);   // taps 2 and 3
    EXPECT_FLOAT_EQ(e.left[2], -64.0f / 128);
    EXPECT_FLOAT_EQ(e.right[2], 127.0f / 128);
    EXPECT_FLOAT_EQ(e.left[3], 64.0f / 128);
    EXPECT_FLOAT_EQ(e.right[3], -1.0f);
    set_hrir_coeff_tar(&e, 0x43C, 0xFC000102u);   // tap 30 and the ITD: -1024 / 512
    EXPECT_FLOAT_EQ(e.left[30], 2.0f / 128);
    EXPECT_FLOAT_EQ(e.right[30], 1.0f / 128);
    EXPECT_FLOAT_EQ(e.itd, -2.0f);

    NcHrtfEntry one = {};
    one.left[0] = one.right[0] = 1.0f;
    NcHrtfFilter h;
    hrtf_filter_init(&h);
    hrtf_filter_set_target_params(&h, &one, 0);
    EXPECT_FALSE(hrtf_filter_settled(&h));
    float frames[64];
    float first = 0, last = 0;
    for (int f = 0; f < 20; f++) {
        for (float &x : frames)
            x = 1.0f;
        hrtf_filter_process(&h, frames);
        if (f == 0)
            first = frames[0];
        last = frames[62];
    }
    EXPECT_LT(first, 0.05f);   // 1% a sample: a few hundred samples to arrive
    EXPECT_GT(last, 0.99f);
}

// A settled filter takes a shorter path; one whose ITD is a rounding step off its target takes the
// gliding path, lands on the target at its first sample and glides nothing else. Both must give the
// same floats, from write positions all round the history and for delays in either ear.
TEST(ApuHrtf, TheSettledPathGivesTheGlidingPathsOutputBitForBit)
{
    NcHrtfEntry e = {};
    for (int i = 0; i < 31; i++) {
        e.left[i] = (float)((i * 37) % 11 - 5) / 128;
        e.right[i] = (float)((i * 53) % 13 - 6) / 128;
    }
    uint32_t seed = 1;
    auto noise = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (float)(int32_t)seed / 2147483648.0f;
    };
    for (float itd : {0.0f, 2.25f, -3.5f, 17.0f, 41.75f, -42.0f}) {
        for (int warm = 0; warm < 10; warm++) {   // write positions 32 x warm mod 73
            SCOPED_TRACE(testing::Message() << "itd " << itd << " frames before " << warm);
            NcHrtfFilter a;
            hrtf_filter_init(&a);
            hrtf_filter_set_target_params(&a, &e, itd);
            settle(&a);
            float frames[64];
            for (int f = 0; f < warm; f++) {
                for (float &x : frames)
                    x = noise();
                hrtf_filter_process(&a, frames);
            }
            NcHrtfFilter b = a;
            b.itd = nextafterf(b.itd, 100.0f);
            ASSERT_TRUE(hrtf_filter_settled(&a));
            ASSERT_FALSE(hrtf_filter_settled(&b));
            float in[64], out_a[64], out_b[64];
            for (float &x : in)
                x = noise();
            memcpy(out_a, in, sizeof in);
            memcpy(out_b, in, sizeof in);
            hrtf_filter_process(&a, out_a);
            hrtf_filter_process(&b, out_b);
            EXPECT_EQ(memcmp(out_a, out_b, sizeof out_a), 0);
            EXPECT_TRUE(hrtf_filter_settled(&b));
            EXPECT_EQ(a.pos, b.pos);
        }
    }
}

TEST(ApuOutput, TheCallbackDrainsTheRingPadsWithZerosAndPlaysSilenceWhilePaused)
{
    static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    setenv("SDL_AUDIODRIVER", "none-such", 1);   // no device: the drain thread would run; keep it idle
    nc_audio_set_paused(true);
    ASSERT_EQ(apu_out_open(64 * 1024, 512, &cond), 2048);
    std::vector<uint8_t> in(1024);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (uint8_t)(i * 7 + 1);
    uint32_t cb, shorts;
    apu_out_stats(&cb, &shorts);
    apu_out_push(in.data(), 1024);
    EXPECT_EQ(apu_out_queued(), 1024);

    std::vector<uint8_t> out(40000, 0xEE);
    nc_pause_set(true);
    apu_out_callback(nullptr, out.data(), (int)out.size());
    nc_pause_set(false);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(apu_out_queued(), 1024);   // nothing consumed while paused
    apu_out_stats(&cb, &shorts);
    EXPECT_EQ(cb, 0u);

    apu_out_callback(nullptr, out.data(), (int)out.size());   // steps of 16384, 16384 and 7232
    EXPECT_EQ(memcmp(out.data(), in.data(), 1024), 0);
    EXPECT_EQ(out[1024], 0);
    EXPECT_EQ(out[39999], 0);
    EXPECT_EQ(apu_out_queued(), 0);
    apu_out_stats(&cb, &shorts);
    EXPECT_EQ(cb, 3u);
    EXPECT_EQ(shorts, 3u);

    nc_audio_set_volume(1.5f);   // taken as 1.0: the bytes stay exact
    apu_out_push(in.data(), 1024);
    apu_out_callback(nullptr, out.data(), 1024);
    EXPECT_EQ(memcmp(out.data(), in.data(), 1024), 0);
    nc_audio_set_volume(0.5f);
    int16_t s = 20000;
    apu_out_push(&s, 2);
    apu_out_push(&s, 2);
    apu_out_callback(nullptr, out.data(), 4);
    int16_t got;
    memcpy(&got, out.data(), 2);
    EXPECT_EQ(got, 10000);
    nc_audio_set_volume(-0.2f);
    apu_out_push(&s, 2);
    apu_out_push(&s, 2);
    apu_out_callback(nullptr, out.data(), 4);
    memcpy(&got, out.data(), 2);
    EXPECT_EQ(got, 0);
    nc_audio_set_volume(1.0f);
}

// The AC'97 PCM stream beside the APU's frames: a cushion of silence when it starts, then added with
// saturation, converted to 48 kHz from the codec's rate (linear, starting from the frame before), frames
// split between puts, stretches outside RAM as silence, the queue marks the "ac97" thread paces by, and
// nothing taken while paused.
TEST(ApuOutput, ThePcmStreamIsMixedAtItsRateAndPacedByItsMarks)
{
    static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    setenv("SDL_AUDIODRIVER", "none-such", 1);   // no device: the drain thread would run; keep it idle
    nc_audio_set_paused(true);
    EXPECT_EQ(apu_out_pcm_pace(), 0);            // no output yet: no pacing
    ASSERT_EQ(apu_out_open(64 * 1024, 512, &cond), 2048);
    int32_t low, high;
    apu_out_marks(&low, &high);                  // the APU's: one and three callbacks
    EXPECT_EQ(low, 2048);
    EXPECT_EQ(high, 6144);
    const int cushion = 6144 / 4;                // the stream's middle mark: three callbacks, in frames
    auto put = [](const std::vector<int16_t> &s, uint32_t rate) {
        apu_out_pcm_put((const uint8_t *)s.data(), (uint32_t)(s.size() * 2), rate);
    };
    auto take = [](size_t frames) {
        std::vector<int16_t> out(2 * frames, 0x5555);
        apu_out_callback(nullptr, (uint8_t *)out.data(), (int)(out.size() * 2));
        return out;
    };
    auto silence = [](size_t frames) { return std::vector<int16_t>(2 * frames, 0); };

    // A stream that starts: the device draws on silence while the producer keeps its pace.
    put({5, 7}, 48000);
    EXPECT_EQ(apu_out_pcm_queued(), 4 * cushion + 4);
    EXPECT_EQ(apu_out_pcm_pace(), 1);
    EXPECT_EQ(take(cushion), silence(cushion));

    // Mixed with the APU's frames; the APU's ring may hold less.
    std::vector<int16_t> apu = {1000, -1000, 30000, -30000};
    apu_out_push(apu.data(), (int)(apu.size() * 2));
    put({10000, -10000, 300, 400, 1, 2}, 48000);
    EXPECT_EQ(take(3), (std::vector<int16_t>{1005, -993, 32767, -32768, 300, 400}));

    // A frame split in the middle of a sample, then a stretch outside RAM.
    uint8_t frame[4] = {0x34, 0x12, 0x78, 0x56};
    apu_out_pcm_put(frame, 3, 48000);
    EXPECT_EQ(apu_out_pcm_queued(), 4);
    apu_out_pcm_put(frame + 3, 1, 48000);
    apu_out_pcm_put(nullptr, 4, 48000);
    EXPECT_EQ(take(3), (std::vector<int16_t>{1, 2, 0x1234, 0x5678, 0, 0}));

    // 24 kHz: each frame doubled, halfway from the frame before; 44.1 kHz: 441 frames make 480.
    put({100, -100, 300, -300}, 24000);
    EXPECT_EQ(take(cushion), silence(cushion));   // the queue had run dry
    EXPECT_EQ(take(4), (std::vector<int16_t>{0, 0, 50, -50, 100, -100, 200, -200}));
    std::vector<int16_t> ramp(2 * 441);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = (int16_t)(i / 2 * 10);
    put(ramp, 44100);
    EXPECT_EQ(apu_out_pcm_queued(), 4 * cushion + 480 * 4);
    EXPECT_EQ(take(cushion), silence(cushion));
    std::vector<int16_t> out = take(480);
    // Output frame k lies k x 0.91875 input frames on, one frame late: between the frame before and
    // the one it reached.
    EXPECT_EQ(out[0], 300);      // the 24 kHz stretch's last frame
    EXPECT_EQ(out[2], 25);       // 0.91875 of the way from it to 0, truncated
    EXPECT_EQ(out[959], 4390);   // 479 x 0.91875 = 440.08: input frame 439.08

    // Marks two and four callbacks deep (4096 and 8192 bytes), the middle between them.
    put({1, 1}, 48000);
    const struct {
        int take, put;   // frames
        int pace;
    } steps[] = {{0, 0, 1}, {2, 0, -1}, {511, 0, -2}, {0, 1024, 2}};
    for (const auto &st : steps) {
        take((size_t)st.take);
        put(std::vector<int16_t>(2 * (size_t)st.put, 1), 48000);
        EXPECT_EQ(apu_out_pcm_pace(), st.pace) << apu_out_pcm_queued();
    }

    // Paused: silence, the stream left as it was.
    int queued = apu_out_pcm_queued();
    nc_pause_set(true);
    EXPECT_EQ(take(16), silence(16));
    nc_pause_set(false);
    EXPECT_EQ(apu_out_pcm_queued(), queued);
}

}  // namespace
