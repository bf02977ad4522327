// The APU's DSP blocks on a small RAM of their own, frames run by the test: block windows and reset
// registers, the mix-buffer feed, FIFOs and scratch through page tables, a GP program that handshakes
// with the guest and streams samples out through DMA and a FIFO, and a GP that never idles.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "native/core/rec.h"
#include "native/core/vm.h"
#include "native/dev/apu/apu.h"

namespace {

constexpr uint32_t kRam = 4u << 20;
constexpr uint32_t kScratchTable = 0x10000, kFifoTable = 0x11000, kScratch = 0x100000, kFifo = 0x200000;
constexpr uint32_t kGp = 0x30000, kEp = 0x50000;

struct ApuDsp : testing::Test {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRam);
    NcVm vm = {};
    NcApuDevice *d = nullptr;
    float mix[APU_MIX_FLOATS] = {};

    void SetUp() override
    {
        vm.ram_view = ram.data();
        vm.ram_size = kRam;
        nc_dev_apu_setup(&vm);
        d = g_apu;
        for (uint32_t k = 0; k < 16; k++) {
            put32(kScratchTable + 8 * k, kScratch + 4096 * k);
            put32(kFifoTable + 8 * k, kFifo + 4096 * k);
        }
        reg(NV_PAPU_GPSADDR, kScratchTable);
        reg(NV_PAPU_GPFADDR, kFifoTable);
        reg(NV_PAPU_EPSADDR, kScratchTable);
        reg(NV_PAPU_EPFADDR, kFifoTable);
        reg(kGp + APU_DSP_RESET_REG, 0);
        reg(kEp + APU_DSP_RESET_REG, 0);
    }
    void TearDown() override { g_apu_config.dsp = 0; }

    void reg(uint32_t o, uint32_t v) { apu_mmio_write(d, o, v, 4); }
    uint32_t rd(uint32_t o) { return (uint32_t)apu_mmio_read(d, o, 4); }
    void put32(uint32_t pa, uint32_t v) { memcpy(&ram[pa], &v, 4); }
    uint32_t get32(uint32_t pa)
    {
        uint32_t v;
        memcpy(&v, &ram[pa], 4);
        return v;
    }
    void frame()
    {
        mcpx_apu_update_dsp_preference(d);
        mcpx_apu_dsp_frame(d, mix);
        d->frame_count++;
    }
    // A GP program placed in scratch, loaded by a release of the reset register.
    void boot_gp(std::vector<uint32_t> prog)
    {
        for (uint32_t i = 0; i < prog.size(); i++) put32(kScratch + 4 * i, prog[i]);
        reg(kGp + APU_DSP_RESET_REG, 1);
        reg(kGp + APU_DSP_RESET_REG, 3);
    }
};

}  // namespace

TEST_F(ApuDsp, WindowsAndResetRegisters)
{
    reg(kGp + 0x5000, 0xAB123456);   // X:0x1400, masked, read back at X:0xC00
    EXPECT_EQ(rd(kGp + 0x3000), 0x123456u);
    reg(kGp + 0x4000, 0xDEADBEEF);   // a plain block register
    EXPECT_EQ(rd(kGp + 0x4000), 0xDEADBEEFu);
    reg(kGp + 0x6004, 0x55);         // Y:1
    EXPECT_EQ(dsp_read_memory(d->gp.dsp, 'Y', 1), 0x55u);

    boot_gp({0x000008});             // inc a
    EXPECT_EQ(rd(kGp + 0xA000), 0x000008u);
    d->gp.dsp->core.pc = 7;
    reg(kGp + APU_DSP_RESET_REG, 3);  // 3 again: neither a reset nor a bootstrap
    EXPECT_EQ(d->gp.dsp->core.pc, 7u);
    put32(kScratch, 0x000009);
    reg(kGp + APU_DSP_RESET_REG, 1);
    EXPECT_EQ(d->gp.dsp->core.pc, 0u);
    reg(kGp + APU_DSP_RESET_REG, 3);
    EXPECT_EQ(rd(kGp + 0xA000), 0x000009u);

    d->frame_count = 5;
    reg(kEp + APU_DSP_RESET_REG, 3);
    EXPECT_EQ(d->frame_count, 0u);
    d->frame_count = 5;
    reg(kEp + APU_DSP_RESET_REG, 3);
    EXPECT_EQ(d->frame_count, 0u);
    reg(kEp + 0xA000, 0x0C0000);     // EP P:0
    EXPECT_EQ(dsp_read_memory(d->ep.dsp, 'P', 0), 0x0C0000u);
}

TEST_F(ApuDsp, MixBinsFeedTheGpOnlyWithTheDspsOn)
{
    mix[0] = 1.0f;
    mix[1] = -1.0f;
    mix[2] = 0.5f;
    mix[33] = 0.25f;
    frame();
    EXPECT_EQ(dsp_read_memory(d->gp.dsp, 'X', 0x1400), 0u);   // DSPs off: zeros
    g_apu_config.dsp = 1;
    frame();
    EXPECT_EQ(d->dsp_mode, 4);
    EXPECT_EQ(dsp_read_memory(d->gp.dsp, 'X', 0x1400), 0x7FFFFFu);
    EXPECT_EQ(dsp_read_memory(d->gp.dsp, 'X', 0x1401), 0x800000u);
    EXPECT_EQ(dsp_read_memory(d->gp.dsp, 'X', 0x1402), 0x400000u);
    EXPECT_EQ(dsp_read_memory(d->gp.dsp, 'X', 0x1421), 0x200000u);
}

TEST_F(ApuDsp, FifosWrapAndScratchCrossesPages)
{
    uint8_t buf[4096];
    for (int i = 0; i < 4096; i++) buf[i] = (uint8_t)i;
    reg(NV_PAPU_GPOFBASE0, 0x1000);
    reg(NV_PAPU_GPOFBASE0 + 4, 0x2000);
    reg(NV_PAPU_GPOFBASE0 + 8, 0x7F001F00);
    d->gp.dsp->dma.fifo_rw(d, buf, 0, 512, true);
    EXPECT_EQ(ram[kFifo + 0x1F00], 0);
    EXPECT_EQ(ram[kFifo + 0x1FFF], 255);
    EXPECT_EQ(ram[kFifo + 0x1000], 0);   // the second half wrapped to the base
    EXPECT_EQ(ram[kFifo + 0x10FF], 255);
    EXPECT_EQ(rd(NV_PAPU_GPOFBASE0 + 8), 0x7F001100u);

    reg(NV_PAPU_EPOFBASE0 + 16, 0);      // EP output FIFO 1: position past the end wraps first
    reg(NV_PAPU_EPOFBASE0 + 20, 0x1000);
    reg(NV_PAPU_EPOFBASE0 + 24, 0x2100);
    d->ep.dsp->dma.fifo_rw(d, buf + 1, 1, 4, true);
    EXPECT_EQ(ram[kFifo + 0x100], 1);
    EXPECT_EQ(rd(NV_PAPU_EPOFBASE0 + 24), 0x104u);
    reg(NV_PAPU_EPOFBASE0 + 20, 0);      // base = end: nothing moves
    reg(NV_PAPU_EPOFBASE0 + 24, 0x300);
    d->ep.dsp->dma.fifo_rw(d, buf, 1, 4, true);
    EXPECT_EQ(ram[kFifo + 0x300], 0);

    d->gp.dsp->dma.scratch_rw(d, buf, 0x800, 4096, true);
    EXPECT_EQ(ram[kScratch + 0x800], 0);
    EXPECT_EQ(ram[kScratch + 0xFFF], (uint8_t)0x7FF);
    EXPECT_EQ(ram[kScratch + 0x1000], (uint8_t)0x800);
    EXPECT_EQ(ram[kScratch + 0x17FF], 255);
    put32(kScratchTable + 8, kRam - 16);   // a page that runs past RAM is skipped
    memset(&ram[kScratch + 0x800], 0, 0x800);
    d->gp.dsp->dma.scratch_rw(d, buf, 0x800, 4096, true);
    EXPECT_EQ(ram[kScratch + 0xFFF], (uint8_t)0x7FF);
}

TEST_F(ApuDsp, AGpProgramHandshakesAndStreamsSamplesThroughDma)
{
    g_apu_config.dsp = 1;
    // move x:$10,a; asl a; move a,x:$11; move #$20,r0; movep r0,x:$ffffd4; move #$1,r1;
    // movep r1,x:$ffffd6; (7) bset #0,x:$ffffc4; jmp 7
    boot_gp({0x569000, 0x200032, 0x561100, 0x302000, 0x08D014, 0x310100, 0x08D116, 0x0A7020, 0xFFFFC4,
             0x0C0007});
    // descriptor at X:$20: four 32-bit words from X:$40 to output FIFO 0
    const uint32_t desc[7] = {0x4000, 0x802, 4, 0x40, 0, 0, 0};
    for (uint32_t i = 0; i < 7; i++) reg(kGp + 4 * (0x20 + i), desc[i]);
    for (uint32_t i = 0; i < 4; i++) reg(kGp + 4 * (0x40 + i), 0x100000 * (i + 1));
    reg(NV_PAPU_GPOFBASE0, 0);
    reg(NV_PAPU_GPOFBASE0 + 4, 0x1000);
    reg(NV_PAPU_GPOFBASE0 + 8, 0);
    reg(kGp + 4 * 0x10, 0x000123);       // the mailbox
    frame();
    EXPECT_EQ(rd(kGp + 4 * 0x11), 0x000246u);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(get32(kFifo + 4 * i), 0x100000u * (i + 1)) << i;
    EXPECT_EQ(rd(NV_PAPU_GPOFBASE0 + 8), 16u);
    EXPECT_TRUE(d->gp.dsp->core.is_idle);
    uint32_t pc = d->gp.dsp->core.pc;
    frame();                             // later frames go round the idle loop
    EXPECT_EQ(d->gp.dsp->core.pc, pc);
    EXPECT_LT(d->gp.dsp->core.executed, 10u);
}

TEST_F(ApuDsp, AGpThatNeverIdlesIsStoppedWithinTheFrame)
{
    g_apu_config.dsp = 1;
    boot_gp({0x000000, 0x0C0000});      // nop; jmp 0
    frame();
    EXPECT_FALSE(d->gp.dsp->core.is_idle);
    EXPECT_GE(d->gp.dsp->core.executed, APU_DSP_FRAME_CAP);
    EXPECT_LT(d->gp.dsp->core.executed, APU_DSP_FRAME_CAP + 1000);
    boot_gp({0x000006});                // an undefined instruction: the same cap
    frame();
    EXPECT_LE(d->gp.dsp->core.executed, APU_DSP_FRAME_CAP + 10);
    EXPECT_EQ(d->gp.dsp->core.pc, 0u);
}

// A saved state of both cores and their blocks comes back; a state carrying bits no register holds is
// masked to the registers' widths on the way in.
TEST_F(ApuDsp, CoresComeBackFromASavestateMaskedToTheirWidths)
{
    g_apu_config.dsp = 1;
    boot_gp({0x000008, 0x0C0000});      // inc a; jmp 0
    reg(kGp + 0x8000, 0x1234);          // a block register
    d->gp.dsp->core.registers[DSP_REG_X0] = 0xABCDEF;
    d->ep.dsp->dma.next_block = 0x4321;
    frame();
    uint32_t a = d->gp.dsp->core.registers[DSP_REG_A0];
    uint32_t pc = d->gp.dsp->core.pc;
    NcBuf buf = {};
    ASSERT_TRUE(nc_apu_state_save(&buf));
    std::vector<uint8_t> state(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);

    dsp_reset(d->gp.dsp);
    d->gp.dsp->core.registers[DSP_REG_X0] = 0;
    NcRd r = nc_rd_make(state.data(), state.size());
    ASSERT_TRUE(nc_apu_state_load(&r, 1));
    EXPECT_EQ(d->gp.dsp->core.registers[DSP_REG_X0], 0xABCDEFu);
    EXPECT_EQ(d->gp.dsp->core.registers[DSP_REG_A0], a);
    EXPECT_EQ(d->gp.dsp->core.pc, pc);
    EXPECT_EQ(rd(kGp + 0x8000), 0x1234u);
    EXPECT_EQ(d->ep.dsp->dma.next_block, 0x4321u);
    EXPECT_EQ(d->gp.dsp->core.read_peripheral != nullptr, true);
    frame();                            // runs on from where it was
    EXPECT_GT(d->gp.dsp->core.registers[DSP_REG_A0], a);

    // the same state with junk above each register's width
    d->gp.dsp->core.registers[DSP_REG_X0] = 0xFF123456;
    d->gp.dsp->core.registers[DSP_REG_R0] = 0xFFFF0010;
    d->gp.dsp->core.registers[DSP_REG_SP] = 0xFFFFFF03;
    d->gp.dsp->core.registers[DSP_REG_SR] = 0xFFFFFFFF;
    d->gp.dsp->core.stack[0][3] = 0xFFFF0042;
    d->gp.dsp->core.xram[5] = 0xFFFFFFFF;
    d->gp.dsp->core.pc = 0xFF000001;
    d->gp.dsp->core.interrupt_ipl[7] = 0x7FFF;
    ASSERT_TRUE(nc_apu_state_save(&buf));
    state.assign(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    r = nc_rd_make(state.data(), state.size());
    ASSERT_TRUE(nc_apu_state_load(&r, 1));
    NcDspCore *c = &d->gp.dsp->core;
    EXPECT_EQ(c->registers[DSP_REG_X0], 0x123456u);
    EXPECT_EQ(c->registers[DSP_REG_R0], 0x0010u);
    EXPECT_EQ(c->registers[DSP_REG_SP], 0x03u);
    EXPECT_EQ(c->registers[DSP_REG_SR], 0xFFFFu);
    EXPECT_EQ(c->stack[0][3], 0x42u);
    EXPECT_EQ(c->xram[5], 0xFFFFFFFFu);   // memory words come back whole, as the core may hold them
    EXPECT_EQ(c->pc, 1u);   // the PC is 24 bits
    EXPECT_EQ(c->interrupt_ipl[7], -1);
    frame();                            // and runs
}
