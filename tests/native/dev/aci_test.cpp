// The AC'97 controller at its registers, through the device window as the guest reaches it: the codec
// mixer's rules, the semaphore, the bus-master registers, descriptor processing of PCM out and S/PDIF
// out tick by tick (the "ac97" thread's work, driven here without it), the codec's rate, write-one-to-
// clear status and interrupt line 6.
// Guest RAM is a host buffer behind a bare NcVm.
#include "native/dev/aci.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/vm.h"

#define RAM_SIZE 0x40000u
#define BDL 0x1000u      // descriptor list
#define PCM 0x8000u      // sample buffers
#define PO 0x110u        // PCM-out channel registers
#define SO 0x170u        // S/PDIF-out channel registers
#define PO_CIV (PO + 4)
#define PO_LVI (PO + 5)
#define PO_SR (PO + 6)
#define PO_PICB (PO + 8)
#define PO_CR (PO + 0xB)
#define GLOB_CNT 0x12Cu
#define GLOB_STA 0x130u
#define CAS 0x134u

struct Sunk {
    const uint8_t *pcm;
    uint32_t bytes, rate;
};

static void sink(void *user, const uint8_t *pcm, uint32_t bytes, uint32_t rate)
{
    ((std::vector<Sunk> *)user)->push_back({pcm, bytes, rate});
}

struct Aci : testing::Test {
    std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_SIZE);
    NcVm vm = {};
    std::vector<Sunk> sunk;

    void SetUp() override
    {
        vm.ram_size = RAM_SIZE;
        vm.ram_view = ram.data();
        nc_irq_init();
        nc_mmio_reset();
        nc_dev_aci_setup(&vm);
        nc_dev_aci_set_pcm_sink(sink, &sunk);
    }
    void TearDown() override
    {
        nc_dev_aci_setup(nullptr);
        nc_mmio_reset();
    }

    uint64_t rd(uint32_t offset, uint32_t size)
    {
        uint64_t v = 0;
        EXPECT_TRUE(nc_mmio_access(NC_ACI_BASE + offset, size, false, &v));
        return v;
    }
    void wr(uint32_t offset, uint32_t size, uint64_t v) { EXPECT_TRUE(nc_mmio_access(NC_ACI_BASE + offset, size, true, &v)); }
    void bd(uint32_t i, uint32_t addr, uint32_t ctl)
    {
        uint32_t d[2] = {addr, ctl};
        memcpy(&ram[BDL + 8 * i], d, sizeof d);
    }
    static bool line()
    {
        uint32_t enabled, pending;
        nc_irq_state(&enabled, &pending);
        return pending >> NC_IRQ_ACI & 1;
    }
    static std::vector<uint8_t> saved()
    {
        NcBuf buf = {};
        EXPECT_TRUE(nc_aci_state_save(&buf));
        std::vector<uint8_t> out(buf.data, buf.data + buf.length);
        nc_buf_free(&buf);
        return out;
    }
    static bool loaded(const std::vector<uint8_t> &section)
    {
        NcRd rd = nc_rd_make(section.data(), section.size());
        return nc_aci_state_load(&rd, 1);
    }
    static NcAciState state()
    {
        NcAciState s;
        nc_dev_aci_state(&s);
        return s;
    }
};

TEST_F(Aci, CodecDefaultsAndWhichWritesAct)
{
    EXPECT_EQ(rd(GLOB_STA, 4), 0x100u);   // codec ready, nothing pending
    struct Read {
        uint32_t reg, size;
        uint64_t want;
    } defaults[] = {
        {0x00, 2, 0},      {0x02, 2, 0x8000}, {0x18, 2, 0x8808},     {0x1C, 2, 0x8808}, {0x26, 2, 0x000F},
        {0x28, 2, 0x0809}, {0x2A, 2, 0x0009}, {0x2C, 2, 0xBB80},     {0x34, 2, 0xBB80}, {0x7C, 2, 0x8384},
        {0x7E, 2, 0x7600}, {0xFF, 2, 0xFFFF}, {0x7C, 4, 0xFFFFFFFF}, {0x7C, 1, 0xFF},   {0x7D, 2, 0x0083},
    };
    for (const Read &r : defaults)
        EXPECT_EQ(rd(r.reg, r.size), r.want) << std::hex << r.reg << " size " << r.size;

    // Each step writes one register with 2 bytes (or as size says), then reads one back.
    struct Step {
        uint32_t reg;
        uint16_t value;
        uint32_t size;
        uint32_t read_reg;
        uint16_t want;
    } steps[] = {
        {0x02, 0x1F1F, 2, 0x02, 0x1F1F},
        {0x1A, 0x0404, 2, 0x1A, 0x0404},
        {0x26, 0xFFFF, 2, 0x26, 0x7FFF},   // bits 4-14 written, ready bits kept
        {0x26, 0x0000, 2, 0x26, 0x000F},
        {0x2C, 0xAC44, 2, 0x2C, 0xAC44},   // variable rate on (0x2A bit 0): stored
        {0x2A, 0x0008, 2, 0x2C, 0xBB80},   // variable rate off: the rates go back to 48 kHz
        {0x2A, 0x0008, 2, 0x32, 0xBB80},
        {0x2A, 0x0008, 2, 0x2A, 0x0008},
        {0x2C, 0xAC44, 2, 0x2C, 0xBB80},   // and stay there
        {0x34, 0x1F40, 2, 0x34, 0x1F40},   // variable rate mic still on
        {0x2A, 0x0000, 2, 0x34, 0xBB80},
        {0x34, 0x1F40, 2, 0x34, 0xBB80},
        {0x36, 0x1234, 2, 0x36, 0x0000},   // past the writable registers
        {0x04, 0x1234, 2, 0x04, 0x0000},   // not one that acts
        {0x02, 0x0101, 4, 0x02, 0x1F1F},   // only 2-byte writes act
        {0x02, 0x0101, 1, 0x02, 0x1F1F},
        {0x00, 0x0000, 2, 0x02, 0x8000},   // reset: every register back to its default
        {0x00, 0x0000, 2, 0x2A, 0x0009},
        {0x00, 0x0000, 2, 0x2C, 0xBB80},
    };
    for (const Step &s : steps) {
        wr(s.reg, s.size, s.value);
        EXPECT_EQ(rd(s.read_reg, 2), s.want) << std::hex << "write " << s.value << " to " << s.reg;
    }
}

TEST_F(Aci, SemaphoreIsTakenByReadingItAndFreedByAnyCodecAccess)
{
    EXPECT_EQ(rd(CAS, 1), 0u);
    EXPECT_EQ(rd(CAS, 1), 1u);
    EXPECT_EQ(rd(CAS, 1), 1u);
    rd(0x7C, 2);
    EXPECT_EQ(rd(CAS, 1), 0u);
    wr(0x3A, 2, 0);   // a write that doesn't act frees it too
    EXPECT_EQ(rd(CAS, 1), 0u);
    EXPECT_EQ(state().cas, 1u);
}

TEST_F(Aci, BusMasterRegistersAndGlobalControl)
{
    wr(PO, 4, 0x00012347);
    EXPECT_EQ(rd(PO, 4), 0x00012344u);   // the list base is 8-byte aligned
    wr(PO_LVI, 1, 0x25);
    EXPECT_EQ(rd(PO_LVI, 1), 0x05u);     // 5 bits
    wr(PO_CR, 1, 0xFE & ~NC_ACI_CR_RESET);
    EXPECT_EQ(rd(PO_CR, 1), 0x1Cu);      // the interrupt enables; run stays off
    EXPECT_EQ(rd(PO_SR, 2), NC_ACI_SR_HALTED);
    EXPECT_EQ(rd(PO_CIV, 4), 0x00010500u);      // civ | lvi << 8 | sr << 16
    EXPECT_EQ(rd(PO_PICB, 4), 0x1C000000u);     // picb | piv << 16 | cr << 24
    EXPECT_EQ(rd(PO_PICB + 1, 1), 0xFFu);       // no register there
    EXPECT_EQ(rd(PO_CIV, 2), 0x0500u);          // two byte reads

    wr(GLOB_CNT, 4, 0xFFFFFFF9);
    EXPECT_EQ(rd(GLOB_CNT, 4), 0x39u);
    wr(GLOB_CNT, 4, 0x3);                       // a cold reset is ignored
    EXPECT_EQ(rd(GLOB_CNT, 4), 0x39u);
    wr(GLOB_STA, 4, 0x00030008);
    EXPECT_EQ(rd(GLOB_STA, 4), 0x00030108u);
    wr(GLOB_STA, 4, 0x00010000);
    EXPECT_EQ(rd(GLOB_STA, 4), 0x00010100u);

    wr(PO_CR, 1, NC_ACI_CR_RESET);              // reset registers: the list forgotten, halted
    NcAciChannel c = state().ch[NC_ACI_PCM_OUT];
    EXPECT_EQ(c.bdbar, 0u);
    EXPECT_EQ(c.lvi, 0u);
    EXPECT_EQ(c.civ, 0u);
    EXPECT_EQ(c.sr, NC_ACI_SR_HALTED);
    EXPECT_EQ(c.cr, 0x1Cu);
}

// Two buffers of 480 samples (960 bytes, one tick each) with completion interrupts: the first completes
// at the first tick and raises the line, the second halts the channel at the last valid index. PCM out
// and S/PDIF out alike, each with its own status and global status bit; only PCM out is heard.
TEST_F(Aci, TwoBuffersCompleteTickByTickAndTheLineFollowsTheStatus)
{
    const struct {
        const char *what;
        uint32_t regs, glob;
        bool heard;
    } channels[] = {
        {"PCM out", PO, 0x40, true},
        {"S/PDIF out", SO, NC_ACI_GS_SPDIF, false},
    };
    for (const auto &ch : channels) {
        SCOPED_TRACE(ch.what);
        sunk.clear();
        const uint64_t po_bytes = state().po_bytes;
        const uint32_t civ = ch.regs + 4, lvi = ch.regs + 5, sr = ch.regs + 6, picb = ch.regs + 8,
                       cr = ch.regs + 0xB;
        bd(0, PCM, NC_ACI_TICK_BYTES / 2 | 0x80000000u);
        bd(1, PCM + 0x1000, NC_ACI_TICK_BYTES / 2 | 0x80000000u);
        wr(ch.regs, 4, BDL);
        wr(lvi, 1, 1);
        wr(cr, 1, NC_ACI_CR_RUN | NC_ACI_CR_IOCE);
        EXPECT_EQ(rd(sr, 2), 0u);   // running
        EXPECT_EQ(rd(picb, 2), 480u);
        EXPECT_FALSE(line());

        nc_dev_aci_tick();
        EXPECT_EQ(rd(sr, 2), NC_ACI_SR_BCIS);
        EXPECT_EQ(rd(GLOB_STA, 4), 0x100u | ch.glob);
        EXPECT_TRUE(line());
        EXPECT_EQ(rd(civ, 1), 1u);
        EXPECT_EQ(rd(picb, 2), 480u);
        if (ch.heard) {
            ASSERT_EQ(sunk.size(), 1u);
            EXPECT_EQ(sunk[0].pcm, &ram[PCM]);
            EXPECT_EQ(sunk[0].bytes, NC_ACI_TICK_BYTES);
            EXPECT_EQ(sunk[0].rate, 48000u);
        }

        wr(sr, 2, NC_ACI_SR_BCIS);  // the routine acknowledges: write one to clear
        EXPECT_EQ(rd(sr, 2), 0u);
        EXPECT_EQ(rd(GLOB_STA, 4), 0x100u);
        EXPECT_FALSE(line());

        nc_dev_aci_tick();
        EXPECT_EQ(rd(sr, 2), 0x0Fu);   // halted, current = last valid, last-valid and completion interrupts
        EXPECT_EQ(rd(GLOB_STA, 4), 0x100u | ch.glob);
        EXPECT_TRUE(line());
        if (ch.heard) {
            ASSERT_EQ(sunk.size(), 2u);
            EXPECT_EQ(sunk[1].pcm, &ram[PCM + 0x1000]);
        }

        nc_dev_aci_tick();   // halted: nothing more
        EXPECT_EQ(state().po_bytes - po_bytes, ch.heard ? 2 * NC_ACI_TICK_BYTES : 0);
        EXPECT_EQ(sunk.size(), ch.heard ? 2u : 0u);

        wr(sr, 1, 0x1F);   // a byte write clears the interrupt bits but never sets halted or CELV
        EXPECT_EQ(rd(sr, 2), 0x03u);
        EXPECT_FALSE(line());

        // A new last valid index restarts the channel at the next descriptor.
        bd(2, PCM + 0x2000, 240);
        wr(lvi, 1, 2);
        EXPECT_EQ(rd(sr, 2), 0u);
        EXPECT_EQ(rd(civ, 1), 2u);
        nc_dev_aci_tick();
        EXPECT_EQ(rd(sr, 2), 0x07u);          // no completion bit: the descriptor didn't ask for one
        EXPECT_EQ(rd(GLOB_STA, 4), 0x100u);   // and the last-valid interrupt isn't enabled
        EXPECT_FALSE(line());
        EXPECT_EQ(state().po_bytes - po_bytes, ch.heard ? 2 * NC_ACI_TICK_BYTES + 480 : 0);

        bd(3, PCM, 480 | 0x80000000u);        // a reset with the interrupt pending lowers the line
        wr(lvi, 1, 3);
        nc_dev_aci_tick();
        ASSERT_TRUE(line());
        wr(cr, 1, NC_ACI_CR_RESET);
        EXPECT_EQ(rd(GLOB_STA, 4), 0x100u);
        EXPECT_FALSE(line());
    }
}

// Both outputs run side by side in one tick, each at its own pace: PCM out at the codec's front rate
// (variable rate on), S/PDIF out at 48 kHz. A rate that isn't a whole number of frames per tick carries
// its fraction, so four ticks of 22,050 Hz take 441 frames.
TEST_F(Aci, PcmOutRunsAtTheCodecRateBesideSpdifOut)
{
    bd(0, PCM, 0xFFFF);
    wr(PO, 4, BDL);
    wr(SO, 4, BDL);
    wr(PO_CR, 1, NC_ACI_CR_RUN);
    wr(SO + 0xB, 1, NC_ACI_CR_RUN);
    const struct {
        uint16_t rate;          // written to 0x2C with variable rate on
        uint32_t ticks, bytes;  // PCM-out bytes those ticks take
        uint32_t sink_rate;
    } rates[] = {
        {48000, 1, 960, 48000},
        {44100, 2, 1764, 44100},
        {22050, 4, 1764, 22050},
        {8000, 1, 160, 8000},
        {4000, 1, 160, 8000},   // below the codec's range: its lowest rate
    };
    uint32_t so_picb = 0xFFFF;
    for (const auto &r : rates) {
        SCOPED_TRACE(r.rate);
        wr(0x2C, 2, r.rate);
        sunk.clear();
        uint64_t before = state().po_bytes;
        for (uint32_t i = 0; i < r.ticks; i++)
            nc_dev_aci_tick();
        EXPECT_EQ(state().po_bytes - before, r.bytes);
        uint32_t bytes = 0;
        for (const Sunk &k : sunk) {
            bytes += k.bytes;
            EXPECT_EQ(k.rate, r.sink_rate);
        }
        EXPECT_EQ(bytes, r.bytes);
        so_picb -= r.ticks * NC_ACI_TICK_BYTES / 2;
        EXPECT_EQ(rd(SO + 8, 2), so_picb);   // S/PDIF out: 240 frames every tick
    }
}

TEST_F(Aci, ABufferLongerThanATickTakesSeveralAndEnablesGateTheGlobalBit)
{
    bd(0, PCM, 1200 | 0x80000000u);   // 2400 bytes: two and a half ticks
    bd(1, PCM, 0);
    wr(PO, 4, BDL);
    wr(PO_LVI, 1, 0);
    wr(PO_CR, 1, NC_ACI_CR_RUN | NC_ACI_CR_LVBIE);
    nc_dev_aci_tick();
    EXPECT_EQ(rd(PO_PICB, 2), 720u);
    nc_dev_aci_tick();
    EXPECT_EQ(rd(PO_PICB, 2), 240u);
    EXPECT_EQ(rd(PO_SR, 2), 0u);
    nc_dev_aci_tick();
    EXPECT_EQ(rd(PO_SR, 2), 0x0Fu);
    EXPECT_EQ(rd(GLOB_STA, 4), 0x140u);   // through the last-valid enable; completion's is off
    EXPECT_TRUE(line());
    ASSERT_EQ(sunk.size(), 3u);
    EXPECT_EQ(sunk[2].pcm, &ram[PCM + 1920]);
    EXPECT_EQ(sunk[2].bytes, 480u);

    wr(PO_CR, 1, NC_ACI_CR_RESET);   // resetting a channel with a pending interrupt lowers the line
    EXPECT_EQ(rd(GLOB_STA, 4), 0x100u);
    EXPECT_FALSE(line());
}

// Descriptor and sample ranges are checked whole in 64-bit arithmetic: a list whose next entry wraps
// past 4 GiB must not read RAM at 0, and a buffer running off the end of RAM is not handed out.
TEST_F(Aci, RangesOutsideRamAreNeverRead)
{
    uint32_t at_zero[2] = {PCM, 480 | 0x80000000u};   // what a 32-bit wrap of 0xFFFFFFF8 + 8 would find
    memcpy(&ram[0], at_zero, sizeof at_zero);
    wr(PO, 4, 0xFFFFFFF8u);
    wr(PO_LVI, 1, 1);
    wr(PO_CR, 1, NC_ACI_CR_RUN | NC_ACI_CR_IOCE);   // descriptor 0, outside RAM: empty
    EXPECT_EQ(rd(PO_PICB, 2), 0u);
    nc_dev_aci_tick();                              // on to descriptor 1 at 0x1'0000'0000: empty too
    NcAciChannel c = state().ch[NC_ACI_PCM_OUT];
    EXPECT_EQ(c.civ, 1);
    EXPECT_EQ(c.bd_ctl, 0u);
    EXPECT_EQ(c.sr, 0x07u);
    EXPECT_EQ(state().po_bytes, 0u);
    EXPECT_TRUE(sunk.empty());

    wr(PO_CR, 1, NC_ACI_CR_RESET);
    bd(0, RAM_SIZE - 4, 480);        // starts in RAM, runs past its end
    bd(1, 0xFFFFFF00u, 480);         // its end wraps past 4 GiB
    wr(PO, 4, BDL);
    wr(PO_LVI, 1, 1);
    wr(PO_CR, 1, NC_ACI_CR_RUN);
    nc_dev_aci_tick();
    nc_dev_aci_tick();
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0].pcm, nullptr);
    EXPECT_EQ(sunk[0].bytes, 960u);
    EXPECT_EQ(sunk[1].pcm, nullptr);
    EXPECT_EQ(state().po_bytes, 1920u);   // played as silence, in time
}

// Empty buffers complete as they are met, each with its interrupt, and the walk stops at the last valid
// index within the tick.
TEST_F(Aci, EmptyBuffersCompleteAndHaltWithinOneTick)
{
    for (uint32_t i = 0; i < NC_ACI_BD_ENTRIES; i++)
        bd(i, PCM, 0x80000000u);
    wr(PO, 4, BDL);
    wr(PO_LVI, 1, 31);
    wr(PO_CR, 1, NC_ACI_CR_RUN | NC_ACI_CR_IOCE);
    nc_dev_aci_tick();
    EXPECT_TRUE(line());
    NcAciChannel c = state().ch[NC_ACI_PCM_OUT];
    EXPECT_EQ(c.civ, 31);
    EXPECT_EQ(c.sr, 0x0Fu);
    EXPECT_TRUE(sunk.empty());
}

// Stored layout of the section: three words, eight channels of 21 bytes, the mixer, irq, po_bytes.
#define ST_CH(n) (12u + 21u * (n))
#define ST_SIZE 445u

TEST_F(Aci, StateComesBackWholeWithItsLine)
{
    bd(0, PCM, NC_ACI_TICK_BYTES / 2 | 0x80000000u);
    bd(1, PCM + 0x1000, 4000);
    wr(PO, 4, BDL);
    wr(PO_LVI, 1, 1);
    wr(PO_CR, 1, NC_ACI_CR_RUN | NC_ACI_CR_IOCE);
    wr(0x02, 2, 0x0404);     // master volume
    wr(GLOB_CNT, 4, 2);
    nc_dev_aci_tick();       // descriptor 0 done and its interrupt raised, descriptor 1 fetched
    nc_dev_aci_tick();       // part way through descriptor 1
    ASSERT_TRUE(line());
    std::vector<uint8_t> section = saved();
    ASSERT_EQ(section.size(), ST_SIZE);

    nc_dev_aci_setup(&vm);   // another machine: defaults, line low
    ASSERT_FALSE(line());
    ASSERT_NE(saved(), section);
    ASSERT_TRUE(loaded(section));
    EXPECT_EQ(saved(), section);
    EXPECT_TRUE(line());
    EXPECT_EQ(rd(PO_CIV, 1), 1u);
    EXPECT_EQ(rd(PO_PICB, 2), 4000u - NC_ACI_TICK_BYTES / 2);
    EXPECT_EQ(state().po_bytes, 2 * NC_ACI_TICK_BYTES);

    // The line follows glob_sta, not the stored level.
    std::vector<uint8_t> quiet = section;
    memset(&quiet[4], 0, 4);
    ASSERT_TRUE(loaded(quiet));
    EXPECT_FALSE(line());
    EXPECT_FALSE(state().irq);
    std::vector<uint8_t> spdif = quiet;   // S/PDIF out's interrupt raises it as well
    spdif[6] = NC_ACI_GS_SPDIF >> 16;
    ASSERT_TRUE(loaded(spdif));
    EXPECT_TRUE(line());
}

TEST_F(Aci, DamagedStatesAreRefusedAndChangeNothing)
{
    std::vector<uint8_t> good = saved();
    ASSERT_EQ(good.size(), ST_SIZE);
    const struct {
        const char *what;
        uint32_t offset;   // ST_SIZE: the section is cut by one byte instead
        uint8_t value;
    } cases[] = {
        {"current index 32", ST_CH(1) + 4, 32},
        {"last valid index 40", ST_CH(7) + 5, 40},
        {"prefetched index 255", ST_CH(0) + 6, 255},
        {"unaligned list base", ST_CH(2), 0x02},
        {"semaphore 2", 8, 2},
        {"descriptor flag 2", ST_CH(1) + 12, 2},
        {"line flag 2", ST_SIZE - 9, 2},
        {"cut section", ST_SIZE, 0},
    };
    wr(GLOB_CNT, 4, 2);
    std::vector<uint8_t> before = saved();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        if (c.offset == ST_SIZE)
            bad.pop_back();
        else
            bad[c.offset] = c.value;
        EXPECT_FALSE(loaded(bad));
        EXPECT_EQ(saved(), before);
    }
}
