// DSP DMA engine: control actions, descriptor chains, formats, interleave, circular buffers and the
// guards against chains and descriptors a program got wrong.
#include "dsp_test_util.h"

#include "native/dev/apu/dsp/dsp_dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Guest {
    uint8_t scratch[0x10000] = {};
    std::vector<uint8_t> fifo[4];
    std::vector<std::pair<uint32_t, uint32_t>> scratch_calls;   // (offset, length)
};

void scratch_rw(void *opaque, uint8_t *buf, uint32_t offset, uint32_t len, bool to_guest)
{
    Guest *g = (Guest *)opaque;
    g->scratch_calls.push_back({offset, len});
    ASSERT_LE((uint64_t)offset + len, sizeof g->scratch);
    if (to_guest) memcpy(g->scratch + offset, buf, len);
    else memcpy(buf, g->scratch + offset, len);
}

void fifo_rw(void *opaque, uint8_t *buf, int fifo, uint32_t len, bool to_guest)
{
    Guest *g = (Guest *)opaque;
    if (to_guest) g->fifo[fifo].insert(g->fifo[fifo].end(), buf, buf + len);
}

struct DmaFixture {
    Guest g;
    NcDsp *d = dsp_init(&g, scratch_rw, fifo_rw);
    ~DmaFixture() { dsp_destroy(d); }
    // Writes a descriptor at X:at.
    void desc(uint32_t at, std::vector<uint32_t> w)
    {
        for (uint32_t i = 0; i < w.size(); i++) dsp_write_memory(d, 'X', at + i, w[i]);
    }
    void start(uint32_t next)
    {
        dsp_dma_write(&d->dma, 3, next);
        dsp_dma_write(&d->dma, 1, 1);
    }
};

const uint32_t OUT = 2, FMT16 = 1 << 10, FMT32 = 2 << 10, WB = 0x10;
uint32_t buf(uint32_t id) { return id << 5; }

}  // namespace

TEST(DspDma, ControlActionsAndTheRunningWindow)
{
    DmaFixture f;
    // descriptor at X:$10: one 16-bit word X:$40 to FIFO 1
    f.desc(0x10, {0x4000, OUT | FMT16 | buf(1), 1, 0x40, 0, 0, 0});
    dsp_write_memory(f.d, 'X', 0x40, 0x123456);
    dsp_dma_write(&f.d->dma, 3, 0x4000);
    dsp_dma_write(&f.d->dma, 2, 0x10);   // the chain starts at next_block, not start_block
    dsp_dma_write(&f.d->dma, 1, 1);
    EXPECT_TRUE(f.g.fifo[1].empty());
    EXPECT_FALSE(f.d->dma.eol);

    dsp_dma_write(&f.d->dma, 1, 3);      // freeze: a start does not run
    f.start(0x10);
    EXPECT_TRUE(f.g.fifo[1].empty());
    dsp_dma_write(&f.d->dma, 1, 4);      // unfreeze runs it
    ASSERT_EQ(f.g.fifo[1].size(), 2u);
    EXPECT_EQ(f.g.fifo[1][0], 0x34);
    EXPECT_EQ(f.g.fifo[1][1], 0x12);
    EXPECT_TRUE(f.d->dma.eol);
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0xFFFFC5) & 0x80, 0x80u);
    dsp_write_memory(f.d, 'X', 0xFFFFC5, 0x80);
    EXPECT_FALSE(f.d->dma.eol);

    dsp_dma_write(&f.d->dma, 3, 0x10);   // a write of 0 while running runs the chain again
    dsp_dma_write(&f.d->dma, 1, 0);
    EXPECT_EQ(f.g.fifo[1].size(), 4u);

    // A program sees "running" until three instructions have counted, then "stopped".
    DmaFixture p;
    p.desc(0x10, {0x4000, OUT | FMT16 | buf(1), 1, 0x40, 0, 0, 0});
    dsp_dma_write(&p.d->dma, 3, 0x10);
    const uint32_t prog[] = {0x08C416, 0x084516, 0x084616, 0x084716, 0x0A7020, 0xFFFFC4};
    for (uint32_t i = 0; i < 6; i++) dsp_write_memory(p.d, 'P', i, prog[i]);
    p.d->core.registers[DSP_REG_X0] = 1;
    dsp_run(p.d, 1000);
    EXPECT_EQ(p.d->core.registers[DSP_REG_X1] & 0x30, 0x10u);
    EXPECT_EQ(p.d->core.registers[DSP_REG_Y0] & 0x30, 0x10u);
    EXPECT_EQ(p.d->core.registers[DSP_REG_Y1] & 0x30, 0x20u);
    EXPECT_EQ(p.g.fifo[1].size(), 2u);
}

TEST(DspDma, FormatsInterleaveAndCircularBuffers)
{
    DmaFixture f;
    // interleaved 32-bit: 2 channels of 2 samples from X:$100 to scratch $200
    f.desc(0x10, {0x20, OUT | FMT32 | buf(15) | 1, 0x21, 0x100, 0x0, 0x200, 0});
    // circular: 128 32-bit words from Y:$0 to base $1000, size $1000, position $F00, written back
    f.desc(0x20, {0x30, OUT | FMT32 | buf(14) | WB, 128, 0x1800, 0xF00, 0x1000, 0xFFF});
    // 16-bit from scratch $300 into X:$300, with descriptor words carrying junk above bit 23
    f.desc(0x30, {0xFF004000, 0xAB000000 | FMT16 | buf(15), 0x12000002, 0x300, 0x300, 0, 0});
    for (uint32_t i = 0; i < 4; i++) dsp_write_memory(f.d, 'X', 0x100 + i, 0xA00000 + i);
    for (uint32_t i = 0; i < 128; i++) dsp_write_memory(f.d, 'Y', i, i);
    f.g.scratch[0x300] = 0x00;
    f.g.scratch[0x301] = 0x80;
    f.g.scratch[0x302] = 0x34;
    f.g.scratch[0x303] = 0x12;
    f.start(0x10);

    const uint32_t order[] = {0xA00000, 0xA00002, 0xA00001, 0xA00003};
    for (int i = 0; i < 4; i++) {
        uint32_t v;
        memcpy(&v, f.g.scratch + 0x200 + 4 * i, 4);
        EXPECT_EQ(v, order[i]) << i;
    }
    ASSERT_GE(f.g.scratch_calls.size(), 3u);
    EXPECT_EQ(f.g.scratch_calls[1], std::make_pair(0x1F00u, 256u));
    EXPECT_EQ(f.g.scratch_calls[2], std::make_pair(0x1000u, 256u));
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0x24), 0x100u);
    uint32_t last;
    memcpy(&last, f.g.scratch + 0x10FC, 4);
    EXPECT_EQ(last, 127u);
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0x300), 0x800000u);
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0x301), 0x123400u);
    EXPECT_EQ(dsp_read_memory(f.d, 'X', 0x302), 0u);
    EXPECT_TRUE(f.d->dma.eol);
}

TEST(DspDma, BadChainsEndWithoutHanging)
{
    DmaFixture f;
    f.desc(0x17FA, {0x4000, OUT | FMT16 | buf(1), 1, 0x40, 0, 0, 0});
    f.start(0x17FA);
    EXPECT_TRUE(f.d->dma.eol);
    EXPECT_TRUE(f.d->dma.next_block & 0x4000);
    EXPECT_TRUE(f.g.fifo[1].empty());

    // a descriptor linked to itself: the walk is capped and the chain ends
    DmaFixture g;
    g.desc(0x10, {0x10, OUT | FMT16 | buf(2), 1, 0x40, 0, 0, 0});
    g.start(0x10);
    EXPECT_TRUE(g.d->dma.eol);
    EXPECT_EQ(g.g.fifo[2].size(), 2u * DSP_DMA_MAX_DESCRIPTORS);
    // a data range past its space skips the descriptor and goes on
    DmaFixture h;
    h.desc(0x10, {0x20, OUT | FMT16 | buf(3), 0x10, 0x17F8, 0, 0, 0});
    h.desc(0x20, {0x4000, OUT | FMT16 | buf(3), 1, 0x40, 0, 0, 0});
    h.start(0x10);
    EXPECT_EQ(h.g.fifo[3].size(), 2u);
}

// Chain after chain in one frame: the engine's work has a frame budget (words moved plus a few a
// descriptor), past which the frame's transfers end their chains undone; the next frame starts afresh.
TEST(DspDma, AFramesWorkIsBudgeted)
{
    DmaFixture f;
    const uint32_t words = 0x1000;   // 16 KiB to scratch a transfer
    f.desc(0x10, {0x4000, OUT | FMT32 | buf(15), words, 0x40, 0, 0, 0});
    const uint32_t fit = DSP_DMA_FRAME_WORDS / (words + DSP_DMA_DESCRIPTOR_WORDS);
    for (uint32_t i = 0; i < fit + 20; i++)
        f.start(0x10);
    EXPECT_EQ(f.g.scratch_calls.size(), fit);
    EXPECT_TRUE(f.d->dma.eol);
    dsp_start_frame(f.d);
    f.start(0x10);
    EXPECT_EQ(f.g.scratch_calls.size(), fit + 1);
}
