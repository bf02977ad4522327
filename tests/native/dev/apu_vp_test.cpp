// The voice processor on a small RAM of its own, frames run by the test: voice lists and linking,
// notifications, envelopes, loops, segment lists, bounds of guest addresses, and the faults a guest's
// values must not turn into (spins, wild indexes, writes outside RAM).
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "native/core/vm.h"
#include "native/dev/apu/apu.h"
#include "tests/support/stderr_capture.h"

namespace {

// A second voice worker whatever the host's processor count, so the parallel path is what runs here.
[[maybe_unused]] const int k_two_workers = setenv("NC_APU_WORKERS", "2", 0);

constexpr uint32_t kRam = 4u << 20;
constexpr uint32_t kVoices = 0x10000, kSge = 0x20000, kSsl = 0x30000, kNotify = 0x50000, kData = 0x100000;

struct Vp : testing::Test {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRam);
    NcVm vm = {};
    NcApuDevice *d = nullptr;

    void SetUp() override
    {
        vm.ram_view = ram.data();
        vm.ram_size = kRam;
        nc_dev_apu_setup(&vm);
        d = g_apu;
        d->frame_count = 0;
        memset(d->monitor, 0, sizeof d->monitor);
        reg(NV_PAPU_VPVADDR, kVoices);
        reg(NV_PAPU_VPSGEADDR, kSge);
        reg(NV_PAPU_VPSSLADDR, kSsl);
        reg(NV_PAPU_FENADDR, kNotify);
        for (uint32_t l = 0; l < 3; l++)
            reg(NV_PAPU_TVL2D + 12 * l, 0xFFFF);
        for (uint32_t n = 0; n < 512; n++)
            put32(kSge + 8 * n, kData + 4096 * n);
        method(0x2C0, 0x1F1F1F1F);
    }

    void reg(uint32_t o, uint32_t v) { apu_mmio_write(d, o, v, 4); }
    uint32_t reg_read(uint32_t o) { return (uint32_t)apu_mmio_read(d, o, 4); }
    void method(uint32_t m, uint32_t a) { apu_mmio_write(d, APU_VP_BASE + m, a, 4); }
    void put32(uint32_t pa, uint32_t v) { memcpy(&ram[pa], &v, 4); }
    void put16(uint32_t pa, int16_t v) { memcpy(&ram[pa], &v, 2); }
    uint32_t word(unsigned v, uint32_t off)
    {
        uint32_t w;
        memcpy(&w, &ram[kVoices + v * 128 + off], 4);
        return w;
    }
    bool active(unsigned v) { return word(v, NV_STATE) & NV_ACTIVE; }
    uint16_t notifier(unsigned v, unsigned k)
    {
        uint32_t at = kNotify + (v * 4 + k) * 16;
        return (uint16_t)(ram[at + 14] | ram[at + 15] << 8);
    }

    // A 16-bit mono PCM voice at full volume on its bins 2-9, unit pitch unless told.
    void pcm_voice(unsigned v, uint32_t end, uint32_t extra_fmt = 0, int16_t pitch = 0)
    {
        method(0x2F8, v);
        method(0x300, 2u | 3u << 5 | 4u << 10 | 5u << 16 | 6u << 21 | 7u << 26);
        method(0x304, (1u << 28) | (1u << 30) | 8u | 9u << 5 | extra_fmt);
        for (uint32_t m : {0x308u, 0x30Cu, 0x310u, 0x314u, 0x318u, 0x360u, 0x364u, 0x368u, 0x36Cu})
            method(m, 0);
        method(0x31C, 0xFFFF);
        method(0x37C, (uint32_t)(uint16_t)pitch << 16);
        method(0x3A0, 0);
        method(0x3A4, 0);
        method(0x3DC, end);
    }
    void voice_on(unsigned v, unsigned list = 1, uint32_t env = 0)
    {
        method(0x120, list << 16);
        method(0x124, v | env << 28);
    }
    // One frame; the 32 left samples of the monitor slot it wrote.
    std::vector<int16_t> frame()
    {
        uint8_t *slot = d->monitor + (d->frame_count % 8) * 128;
        memset(slot, 0, 128);
        mcpx_apu_vp_frame(d, d->mix);
        std::vector<int16_t> left(32);
        for (int i = 0; i < 32; i++)
            memcpy(&left[i], slot + 4 * i, 2);
        d->frame_count++;
        return left;
    }
    static int16_t out_of(int16_t in) { return (int16_t)((float)in / 32768.0f * 32767.0f); }
};

TEST_F(Vp, VoiceOnLinksAtTheTopOrAfterAVoiceAndTheWindowReadsItsStatus)
{
    voice_on(5, 1);
    EXPECT_EQ(reg_read(NV_PAPU_TVL2D), 5u);
    EXPECT_EQ(word(5, NV_LINK) & 0xFFFF, 0xFFFFu);
    voice_on(7, 1);
    EXPECT_EQ(reg_read(NV_PAPU_TVL2D), 7u);
    EXPECT_EQ(word(7, NV_LINK) & 0xFFFF, 5u);
    method(0x120, 7);   // list 0: after voice 7
    method(0x124, 11);
    EXPECT_EQ(word(7, NV_LINK) & 0xFFFF, 11u);
    EXPECT_EQ(word(11, NV_LINK) & 0xFFFF, 5u);
    EXPECT_TRUE(active(11));
    EXPECT_EQ(apu_mmio_read(d, APU_VP_BASE + 0x10, 4), 0x80u);
    EXPECT_EQ(apu_mmio_read(d, APU_VP_BASE + 0x14, 4), 0u);
}

TEST_F(Vp, AVoiceLinkedIntoItsListTwiceRendersOnceAndTheWalkStops)
{
    for (uint32_t i = 0; i < 1024; i++)
        put16(kData + 2 * i, 16384);
    pcm_voice(3, 1023);
    voice_on(3, 1);
    put32(kVoices + 3 * 128 + NV_LINK, (word(3, NV_LINK) & 0xFFFF0000u) | 3);   // 3 -> 3
    std::vector<int16_t> out;
    std::string err = capture_stderr([&] { out = frame(); });
    EXPECT_EQ(out[0], out_of(16384));   // once, not twice
    EXPECT_NE(err.find("mcpx_apu_vp_frame: a guest value fails !(queued[v / 64] & bit); dropped"),
              std::string::npos);
}

// Zeroed records and list tops (voice processing never set up) put idle voice 0, linked to itself, on
// every list: it is met 256 times a list, which the idle list must hold without running over.
TEST_F(Vp, AnIdleVoiceLinkedToItselfOnEveryListIsWalkedWithinBoundsAndReported)
{
    for (uint32_t l = 0; l < 3; l++)
        reg(NV_PAPU_TVL2D + 12 * l, 0);
    std::string err = capture_stderr([&] { frame(); });
    EXPECT_EQ(reg_read(NV_PAPU_FEDECMETH), 0x8000u);   // the idle report names it
    EXPECT_EQ(reg_read(NV_PAPU_FEDECPARAM), 0u);
    EXPECT_NE(err.find("mcpx_apu_vp_frame: a guest value fails nidle < MCPX_HW_MAX_VOICES; dropped"),
              std::string::npos)
        << err;
}

TEST_F(Vp, PcmAtUnitPitchPlaysEverySampleAndALoopRepeatsItsRange)
{
    for (uint32_t i = 0; i < 400; i++)
        put16(kData + 2 * i, (int16_t)(i * 50 + 7));
    pcm_voice(1, 199, 1u << 25);   // loop
    method(0x3A4, 100);            // loop start
    voice_on(1);
    std::vector<int16_t> got;
    for (int f = 0; f < 12; f++)
        for (int16_t s : frame())
            got.push_back(s);
    for (size_t i = 0; i < got.size(); i++) {
        uint32_t pos = i < 200 ? (uint32_t)i : 100 + (uint32_t)(i - 200) % 100;
        ASSERT_EQ(got[i], out_of((int16_t)(pos * 50 + 7))) << i;
    }
    EXPECT_TRUE(active(1));
}

TEST_F(Vp, AVoiceEndsAtItsEndWithANotificationAndTheInterrupt)
{
    for (uint32_t i = 0; i < 128; i++)
        put16(kData + 2 * i, 1000);
    pcm_voice(2, 127);
    voice_on(2);
    reg(NV_PAPU_IEN, 0x61);
    int frames = 0;
    while (active(2) && frames < 10) {
        frame();
        frames++;
    }
    EXPECT_FALSE(active(2));
    EXPECT_EQ(frames, 3);   // the fetch runs a frame ahead: 128 samples end in the third frame
    EXPECT_EQ(notifier(2, 2), 0x0101);
    EXPECT_EQ(reg_read(NV_PAPU_ISTS) & 0x60, 0x60u);
    update_irq(d);
    EXPECT_EQ(reg_read(NV_PAPU_ISTS) & 1, 1u);
    reg(NV_PAPU_ISTS, 0x61);   // write one to clear
    EXPECT_EQ(reg_read(NV_PAPU_ISTS) & 0x61, 0u);
}

TEST_F(Vp, VoiceOffNotifiesAtOnceOrWhenDeferredAfter64ListedFramesOrOnceUnlisted)
{
    pcm_voice(4, 0xFFFFFF);
    voice_on(4);
    method(0x128, 4);
    EXPECT_EQ(notifier(4, 2), 0x0101);
    EXPECT_FALSE(active(4));

    // Deferred: the next frame's idle-voice report delivers it, and traps the front end.
    memset(&ram[kNotify], 0, 0x4000);
    reg(NV_PAPU_FETFORCE1, 0x8000);
    voice_on(4);
    method(0x128, 4);
    EXPECT_EQ(notifier(4, 2), 0);
    EXPECT_TRUE(mcpx_apu_vp_off_pending(d));
    frame();
    EXPECT_EQ(notifier(4, 2), 0x0101);
    EXPECT_EQ(reg_read(NV_PAPU_FECTL) & APU_FECTL_MODE, APU_FECTL_MODE);
    EXPECT_EQ(reg_read(NV_PAPU_FEDECMETH), 0x8000u);
    EXPECT_EQ(reg_read(NV_PAPU_FEDECPARAM), 4u);

    // With the front end trapped there is no report: 64 walks while the voice stays listed.
    memset(&ram[kNotify], 0, 0x4000);
    capture_stderr([&] {   // methods while trapped are logged
        voice_on(4);
        method(0x128, 4);
    });
    for (int f = 0; f < 63; f++)
        frame();
    EXPECT_EQ(notifier(4, 2), 0);
    frame();
    EXPECT_EQ(notifier(4, 2), 0x0101);

    // Off every list: the next frame.
    reg(NV_PAPU_FECTL, 0);
    memset(&ram[kNotify], 0, 0x4000);
    voice_on(4);
    method(0x128, 4);
    reg(NV_PAPU_TVL2D, 0xFFFF);   // off every list
    frame();
    EXPECT_EQ(notifier(4, 2), 0x0101);
    EXPECT_FALSE(mcpx_apu_vp_off_pending(d));
}

// Attack rate 1 ramps over 16 frames in steps of 255/16 of the level byte, then holds at full level.
TEST_F(Vp, TheVolumeEnvelopeAttacksHoldsAndReleasesToTheVoicesEnd)
{
    for (uint32_t i = 0; i < 8192; i++)
        put16(kData + 2 * i, 16384);
    pcm_voice(6, 8191);
    method(0x308, 1);            // attack rate 1, no delay
    method(0x30C, 2u << 12);     // hold 2 (32 frames), decay rate 0
    method(0x36C, 1);            // release rate 1: 16 frames
    voice_on(6, 1, 2);           // volume envelope starts in attack
    for (uint32_t k = 0; k < 20; k++) {
        std::vector<int16_t> out = frame();
        uint32_t l = k >= 16 ? 255 : k * 255 / 16;
        float want = 0.5f * ((float)l / 255.0f);
        EXPECT_EQ(out[0], (int16_t)(want * 32767.0f)) << k;
    }
    method(0x12C, 6);            // release
    std::vector<int16_t> first = frame();
    EXPECT_EQ(first[0], out_of(16384));
    int frames = 1;
    int16_t last = first[0];
    while (active(6) && frames < 40) {
        std::vector<int16_t> out = frame();
        EXPECT_LE(out[0], last);
        last = out[0];
        frames++;
    }
    EXPECT_FALSE(active(6));
    EXPECT_EQ(frames, 18);       // 16 frames of release, a silent one into state 7, which ends it
    EXPECT_EQ(notifier(6, 2), 0x0101);
}

TEST_F(Vp, AttackRateZeroGoesStraightToHoldAtFullLevel)
{
    for (uint32_t i = 0; i < 1024; i++)
        put16(kData + 2 * i, 16384);
    pcm_voice(8, 1023);
    voice_on(8, 1, 2);
    EXPECT_EQ(frame()[0], out_of(16384));
    EXPECT_EQ(word(8, NV_STATE) >> 28, 3u);
}

TEST_F(Vp, LoopStartPastLoopEndAndEmptySegmentsGiveSilenceInsteadOfASpin)
{
    for (uint32_t i = 0; i < 256; i++)
        put16(kData + 2 * i, 8000);
    pcm_voice(10, 63, 1u << 25);
    method(0x3A4, 500);   // loop start above the end
    voice_on(10);
    std::vector<int16_t> a = frame(), b = frame(), c = frame();
    EXPECT_EQ(a[0], out_of(8000));
    EXPECT_EQ(c[0], 0);
    EXPECT_TRUE(active(10));

    // A persistent segment-list voice whose lists hold only zero-length segments.
    method(0x2F8, 12);
    method(0x300, 2u | 3u << 5 | 4u << 10 | 5u << 16 | 6u << 21 | 7u << 26);
    method(0x304, (1u << 28) | (1u << 30) | (1u << 24) | (1u << 23) | 8u | 9u << 5);
    method(0x31C, 0xFFFF);
    put32(kSsl, kData);
    put32(kSsl + 4, 0);   // length 0
    method(0x320, (0u << 8) | 1);
    method(0x35C, (0u << 8) | 1);
    voice_on(12);
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(frame()[0], out_of(8000) * 0) << f;   // voice 10 is silent by now too
    EXPECT_TRUE(active(12));
}

TEST_F(Vp, SegmentListsPlayInTurnAndAnEmptyNextListNotifiesAndWaits)
{
    for (uint32_t i = 0; i < 64; i++) {
        put16(kData + 2 * i, 1000);
        put16(kData + 0x1000 + 2 * i, 2000);
    }
    method(0x2F8, 13);
    method(0x300, 2u | 3u << 5 | 4u << 10 | 5u << 16 | 6u << 21 | 7u << 26);
    method(0x304, (1u << 28) | (1u << 30) | (1u << 24) | (1u << 23) | 8u | 9u << 5);
    method(0x31C, 0xFFFF);
    put32(kSsl + 0, kData);
    put32(kSsl + 4, 32);
    put32(kSsl + 8, kData + 0x1000);
    put32(kSsl + 12, 32);
    method(0x320, (0u << 8) | 2);   // list A: entries 0 and 1
    voice_on(13);
    std::vector<int16_t> a = frame();
    EXPECT_EQ(a[0], out_of(1000));
    std::vector<int16_t> b = frame();
    EXPECT_EQ(b[0], out_of(2000));
    EXPECT_EQ(notifier(13, 2), 0x0101);   // list A ran out; list B is empty
    frame();
    frame();
    EXPECT_EQ(notifier(13, 3), 0x0101);
    EXPECT_TRUE(active(13));
}

TEST_F(Vp, GuestAddressesOutsideRamAreNeverTouched)
{
    // Notifier area, scatter-gather table, segment entries and FE_MEM_DATA all near or past the end.
    reg(NV_PAPU_FENADDR, kRam - 8);
    reg(NV_PAPU_FEMEMADDR, kRam - 2);
    reg(NV_PAPU_FEMEMDATA, 0x12345678);
    EXPECT_EQ(reg_read(NV_PAPU_FEMEMDATA), 0x12345678u);
    method(0x804, 0x7FFFFFFF);
    method(0x808, 0x1000);
    method(0x190, 0xFFFFFFFF);
    method(0x600, 0xAB);
    reg(NV_PAPU_VPSGEADDR, kRam - 4);
    for (uint32_t i = 0; i < 64; i++)
        put16(kData + 2 * i, 1000);
    pcm_voice(14, 0xFFFFFF);
    method(0x3A0, 0xFFF000);   // data far beyond the table's end
    uint32_t clamps = g_vp_oob_clamps.load();
    voice_on(14);
    frame();
    EXPECT_GT(g_vp_oob_clamps.load(), clamps);
    method(0x128, 14);   // the notifier lies past the end: nothing written
    EXPECT_EQ(reg_read(NV_PAPU_ISTS) & 0x60, 0x60u);

    // A voice table that doesn't fit in RAM: no view, every word bounds-checked.
    reg(NV_PAPU_VPVADDR, kRam - 64);
    EXPECT_EQ(d->vp.voice_view, nullptr);
    pcm_voice(200, 10);
    voice_on(200);
    frame();
}

TEST_F(Vp, ResetKeepsEachVoicesNumberAndResamplerAndClearsOnlyItsHrtfState)
{
    for (uint32_t i = 0; i < 64; i++)
        put16(kData + 2 * i, 1000);
    pcm_voice(15, 63);
    voice_on(15);
    frame();
    SRC_STATE *src = d->vp.blocks[15].src;
    ASSERT_NE(src, nullptr);
    d->vp.blocks[15].hrtf.itd = 3;
    mcpx_apu_vp_reset(d);
    EXPECT_EQ(d->vp.blocks[15].voice, 15);
    EXPECT_EQ(d->vp.blocks[15].src, src);
    EXPECT_EQ(d->vp.blocks[15].hrtf.itd, 0.0f);
}

TEST_F(Vp, MethodsOnBadHandlesAreDroppedOnceWithTheirMessage)
{
    std::string t = capture_stderr([&] {
        method(0x124, 300);
        method(0x160, 200);
        method(0x400, 0x01020304);
        method(0x2F8, 1);
        method(0x31C, 130);
        method(0x2F8, 0x10000);
        method(0x320, 0x100);
    });
    for (const char *want : {"fe_method: a guest value fails selected_handle < MCPX_HW_MAX_VOICES; dropped",
                             "a guest value fails (unsigned)d->vp.hrtf.current_entry < HRTF_ENTRY_COUNT",
                             "a guest value fails handle < HRTF_ENTRY_COUNT",
                             "a guest value fails current_voice < MCPX_HW_MAX_VOICES"})
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
}

// Every PCM layout read from guest pages that lie out of order, runs crossing page ends and samples
// straddling them: each sample is read at its first byte's address, as a little-endian word of its
// size, and converted by its container (a narrower word reads zero-extended).
TEST_F(Vp, PcmLayoutsReadEverySampleFromScatteredPagesAndSegments)
{
    struct Case {
        uint32_t container, size, chans;   // size index: 0 one byte, 1 two, 3 four
        bool stereo, segment;
        uint32_t base;                     // data offset, or the segment's guest address
    };
    const Case cases[] = {
        {0, 0, 1, false, false, 4096 - 40},
        {1, 1, 2, true, false, 2 * 4096 - 61},
        {2, 3, 3, false, false, 3 * 4096 - 6},
        {3, 3, 2, true, false, 4096 + 2},
        {1, 0, 2, true, false, 100},
        {0, 0, 2, true, true, kData + 4096 - 33},
        {1, 1, 1, false, true, kData + 2 * 4096 - 31},
    };
    auto sge = [](uint32_t n) { return kData + 4096 * ((n * 5) % 16); };
    for (uint32_t n = 0; n < 16; n++)
        put32(kSge + 8 * n, sge(n));
    uint32_t seed = 7;
    for (uint32_t i = 0; i < 16 * 4096; i++) {
        seed = seed * 1664525u + 1013904223u;
        ram[kData + i] = (uint8_t)(seed >> 24);
    }
    unsigned v = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "container " << c.container << " size " << c.size << " base " << c.base);
        v++;
        const uint32_t bps = c.size == 3 ? 4 : c.size + 1, stride = bps * c.chans;
        auto sample = [&](uint32_t pos, uint32_t ch) {
            uint32_t o = pos * stride + ch * bps, pa = c.base + o, w = 0;
            if (!c.segment)
                pa = sge((c.base + o) >> 12) + ((c.base + o) & 0xFFF);
            memcpy(&w, &ram[pa], bps);
            float v = c.container == 0 ? ((float)(w & 0xFF) - 128.0f) / 128.0f
                    : c.container == 1 ? (float)(int16_t)w / 32768.0f
                    : c.container == 2 ? (float)(int32_t)(w << 8) / 2147483648.0f
                                       : (float)(int32_t)w / 2147483648.0f;
            return (int16_t)(v * 32767.0f);
        };
        pcm_voice(v, 0xFFFFFF);
        uint32_t fmt = c.container << 28 | c.size << 30 | (c.chans - 1) << 16 | (c.stereo ? 1u << 27 : 0) | 8u | 9u << 5;
        if (c.segment) {
            fmt |= (1u << 24) | (1u << 23);
            put32(kSsl, c.base);
            put32(kSsl + 4, 96);
            method(0x320, 1);
        } else {
            method(0x3A0, c.base);
        }
        method(0x304, fmt);
        voice_on(v);
        for (uint32_t f = 0; f < 3; f++) {
            uint8_t *slot = d->monitor + (d->frame_count % 8) * 128;
            frame();
            for (uint32_t i = 0; i < 32; i++) {
                int16_t l, r;
                memcpy(&l, slot + 4 * i, 2);
                memcpy(&r, slot + 4 * i + 2, 2);
                uint32_t pos = 32 * f + i;
                ASSERT_EQ(l, sample(pos, 0)) << pos;
                ASSERT_EQ(r, sample(pos, c.stereo ? 1 : 0)) << pos;
            }
        }
        method(0x128, v);
    }
}

TEST_F(Vp, PitchAnOctaveUpPlaysEveryOtherSample)
{
    for (uint32_t i = 0; i < 512; i++)
        put16(kData + 2 * i, (int16_t)(i * 40));
    pcm_voice(16, 511, 0, 4096);
    voice_on(16);
    std::vector<int16_t> out = frame();
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[i], out_of((int16_t)(2 * i * 40))) << i;
}

}  // namespace

namespace {

using ApuRegs = Vp;

TEST_F(ApuRegs, GlobalRegistersTheSampleCounterAndWideAccesses)
{
    // The sample counter reads the value written plus the samples since; GPU-held time advances it.
    reg(NV_PAPU_XGSCNT, 1000);
    uint32_t a = reg_read(NV_PAPU_XGSCNT);
    EXPECT_GE(a, 1000u);
    EXPECT_LT(a, 1000u + 48000);
    nc_dev_apu_time_held(500000000);   // half a second
    uint32_t b = reg_read(NV_PAPU_XGSCNT);
    EXPECT_GE(b - a, 24000u);
    EXPECT_LT(b - a, 24000u + 48000);

    // An ISTS write of 0 still acknowledges and re-evaluates the line.
    apu_reg_or(d, NV_PAPU_ISTS, 0x40);
    reg(NV_PAPU_IEN, 0x41);
    uint32_t acks = d->ists_acks;
    reg(NV_PAPU_ISTS, 0);
    EXPECT_EQ(d->ists_acks, acks + 1);
    EXPECT_EQ(reg_read(NV_PAPU_ISTS), 0x41u);

    reg(NV_PAPU_FEMEMADDR, 0x2000);
    reg(NV_PAPU_FEMEMDATA, 0xCAFEF00D);
    uint32_t w;
    memcpy(&w, &ram[0x2000], 4);
    EXPECT_EQ(w, 0xCAFEF00Du);

    // 8 bytes are two 4-byte pieces; a narrow write stores the masked value in the whole slot.
    apu_mmio_write(d, 0x1200, 0x1122334455667788ull, 8);
    EXPECT_EQ(reg_read(0x1200), 0x55667788u);
    EXPECT_EQ(reg_read(0x1204), 0x11223344u);
    EXPECT_EQ(apu_mmio_read(d, 0x1200, 8), 0x1122334455667788ull);
    apu_mmio_write(d, 0x1200, 0xABCD, 1);
    EXPECT_EQ(reg_read(0x1200), 0xCDu);
    EXPECT_EQ(apu_mmio_read(d, 0x1204, 2), 0x3344u);

    // No block past the global registers: reads 0, writes go nowhere.
    apu_mmio_write(d, 0x40000, 5, 4);
    EXPECT_EQ(apu_mmio_read(d, 0x40000, 4), 0u);
    EXPECT_EQ(apu_mmio_read(d, 0x7FFFC, 4), 0u);
}

}  // namespace

namespace {

// A voice sending to bin 31 and a multipass voice reading (and clearing) bin 31 land on one worker
// among eight or more voices, so the multipass voice hears the sends of the same frame.
TEST_F(Vp, AMultipassVoiceReadsBin31FromTheVoicesBeforeItOnItsWorker)
{
    for (uint32_t i = 0; i < 1024; i++)
        put16(kData + 2 * i, 8192);                 // 0.25
    for (unsigned v = 100; v < 107; v++) {
        pcm_voice(v, 1023);
        if (v != 100)
            method(0x3A0, 0x10000);                 // the fillers play zeros from further on
    }
    const uint32_t vol = 1156;
    method(0x2F8, 100);                              // the writer: all eight sends to bin 31
    method(0x300, 31u | 31u << 5 | 31u << 10 | 31u << 16 | 31u << 21 | 31u << 26);
    method(0x304, (1u << 28) | (1u << 30) | 31u | 31u << 5);
    method(0x360, vol << 4 | vol << 20 | (vol & 0xF) | (vol & 0xF) << 16);
    method(0x364, vol << 4 | vol << 20 | (vol >> 4 & 0xF) | (vol >> 4 & 0xF) << 16);
    method(0x368, vol << 4 | vol << 20 | (vol >> 8 & 0xF) | (vol >> 8 & 0xF) << 16);
    for (unsigned v = 106; v >= 100; v--)
        voice_on(v, 1);
    pcm_voice(110, 1023);                            // the multipass voice: source bin 31, cleared
    method(0x304, (1u << 21) | (1u << 26) | (31u << 16) | 8u | 9u << 5);
    voice_on(110, 3);
    float att = powf(10.0f, -(float)vol / 1280.0f);
    float want = 0.25f * att * 8 + 0.25f * att;
    std::vector<int16_t> out = frame();
    EXPECT_NEAR(out[5], (int)(want * 32767.0f), 2);
    EXPECT_GE(d->vp.worker_count, 1);
}

}  // namespace

namespace {

// Two voice workers and one give the same sound bit for bit, in the stereo mix and in the mix bins, and
// leave the voice records the same: 3D voices through the HRTF, 2D voices in PCM and ADPCM at pitches
// other than 1 with filters, and multipass voices that read and clear bin 31 at several places of the
// render list, hearing every voice that sent to it before them.
struct VpWorkers : Vp {
    struct Out {
        std::vector<uint8_t> monitor, records;
        std::vector<float> bins;
    };

    void voices(bool dsp)
    {
        for (uint32_t i = 0; i < 0x40000; i += 2)
            put16(kData + i, (int16_t)((i * 97) & 0x7FFF) - 0x3000);
        for (uint32_t b = 0; b + 36 <= 0x40000; b += 36) {
            ram[kData + b + 2] = 20;
            ram[kData + b + 3] = 0;
        }
        d->dsp_mode = dsp ? 4 : 1;
        method(0x160, 0);
        for (uint32_t m = 0x400; m <= 0x43C; m += 4)
            method(m, 0x10203040u + m);
        // Render order: list 2D (0), 3D (1), multipass (2), each from its top, where a voice is linked.
        // Every fifth voice also sends to bin 31; a multipass reader of bin 31 (which clears it) lies in
        // the middle of the 2D list, two more (not clearing it) end the render list.
        auto reader = [&](unsigned v, unsigned list, bool clear) {
            pcm_voice(v, 1023);
            method(0x304, (1u << 21) | (clear ? 1u << 26 : 0) | (31u << 16) | 8u | 9u << 5);
            method(0x360, 0x100u << 4 | 0x80u << 20);
            voice_on(v, list);
        };
        for (unsigned i = 0; i < 24; i++) {
            unsigned v = i < 12 ? i : 100 + i;   // 3D voices 0-11 (through the HRTF), 2D voices 112-123
            bool adpcm = i % 3 == 0;
            method(0x2F8, v);
            method(0x300, (i % 5 == 0 ? 31u : 2u) | 3u << 5 | 4u << 10 | 5u << 16 | 6u << 21 | 7u << 26);
            method(0x304, (adpcm ? 2u << 30 : (1u << 28) | (1u << 30)) | (1u << 25) | 8u | 9u << 5);
            method(0x318, (i % 4 == 1 ? 1u : 0u) << 16 | 0x1234);
            method(0x31C, 0);
            method(0x360, (200u + 7 * i) << 4 | (300u + i) << 20);
            method(0x364, (100u + i) << 4 | (250u + i) << 20);
            method(0x368, (400u + i) << 4 | (150u + i) << 20);
            method(0x37C, (uint32_t)(uint16_t)(int16_t)(800 - 70 * (int)i) << 16);
            method(0x3A0, 0);
            method(0x3A4, 0);
            method(0x3DC, adpcm ? 0x40000 / 36 * 64 - 1 : 0x40000 / 2 - 1);
            voice_on(v, i < 12 ? 1 : 0);
            if (i == 17)
                reader(140, 0, true);
        }
        reader(141, 2, false);
        reader(142, 2, false);
    }

    Out run(int workers, bool dsp)
    {
        std::fill(ram.begin() + kVoices, ram.begin() + kVoices + 256 * 128, 0);
        SetUp();
        voices(dsp);
        int had = d->vp.worker_count;
        d->vp.worker_count = workers;
        Out out;
        for (int f = 0; f < 24; f++) {
            memset(d->mix, 0, APU_MIX_FLOATS * sizeof(float));
            std::vector<int16_t> left = frame();
            out.monitor.insert(out.monitor.end(), (uint8_t *)left.data(), (uint8_t *)(left.data() + left.size()));
            out.bins.insert(out.bins.end(), d->mix, d->mix + APU_MIX_FLOATS);
        }
        d->vp.worker_count = had;
        out.records.assign(ram.begin() + kVoices, ram.begin() + kVoices + 256 * 128);
        return out;
    }
};

TEST_F(VpWorkers, TwoWorkersSoundTheSameAsOne)
{
    ASSERT_GE(d->vp.worker_threads, 1) << "NC_APU_WORKERS=2 gives the voice processor a second worker";
    for (bool dsp : {false, true}) {
        SCOPED_TRACE(dsp ? "DSPs on" : "DSPs off");
        Out one = run(1, dsp), two = run(2, dsp);
        EXPECT_EQ(one.monitor, two.monitor);
        EXPECT_EQ(memcmp(one.bins.data(), two.bins.data(), one.bins.size() * sizeof(float)), 0);
        EXPECT_EQ(one.records, two.records);
        bool sound = false;
        for (float f : one.bins)
            sound |= f != 0;
        for (uint8_t b : one.monitor)
            sound |= b != 0;
        EXPECT_TRUE(sound);
    }
    d->dsp_mode = 1;
}

}  // namespace
