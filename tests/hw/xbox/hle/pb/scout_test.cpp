// The report scout ahead of the decoder, on the test thread over a host buffer standing for guest RAM:
// which reports it registers with the report gate and with which flip count, the wait at a trap before
// a branch, the path through a blit-patched jump, and the streams it loses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/pb/scout.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "tests/guest/sdk/pb_asm.h"
#include "tests/support/stderr_capture.h"

namespace {

#define RAM_BYTES 0x400000u
#define PB_PA 0x10000u     // the push buffer's DMA object: 64 KiB
#define PB_INST 0x11000u   // its instance
#define RPT_PA 0x30000u    // the report object's base
#define RAMHT 0x10000u

bool g_held;

bool held()
{
    return g_held;
}

class Scout : public testing::Test {
protected:
    std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_BYTES);
    PbAsm a;
    uint32_t next_inst = PB_INST + 16;

    void SetUp() override
    {
        nc_irq_init();
        nc_mmio_reset();
        ASSERT_TRUE(nc_dev_nv2a_block_init());
        hle_guestmem_init(ram.data(), ram.size(), 0);
        hle_pb_reset();
        hle_host_gpu_reg_set(0x400720, 1);
        hle_host_gpu_reg_set(0x2210, 0x100);
        hle_host_gpu_reg_set(0x700000 + PB_INST, (PB_PA & 0xFFF) << 20 | 0x3D);
        hle_host_gpu_reg_set(0x700000 + PB_INST + 4, 0xFFFF);
        hle_host_gpu_reg_set(0x700000 + PB_INST + 8, PB_PA);
        hle_host_gpu_reg_set(0x322C, PB_INST >> 4);
        dma(0xE1, RPT_PA, 0xFFF);
        dma(0xD0, 0, RAM_BYTES - 1);
        object(0x97, 0x97);
        object(0x62, 0x62);
        object(0x9F, 0x9F);
        pb_asm_init(&a, (unsigned int *)(ram.data() + PB_PA), 0);
        g_held = false;
        hle_scout_reset(true);
        hle_barrier_set_report_scout(hle_scout, held);
    }
    void TearDown() override
    {
        pb_st(g_pb.active, (uint8_t)0);
        hle_barrier_set_report_scout(nullptr, nullptr);
    }

    void ramht_add(uint32_t handle, uint32_t inst)
    {
        uint32_t hash = 0;
        for (uint32_t v = handle; v; v >>= 11)
            hash ^= v & 0x7FF;
        hle_host_gpu_reg_set(0x700000 + RAMHT + 8 * (hash & 511), handle);
        hle_host_gpu_reg_set(0x700000 + RAMHT + 8 * (hash & 511) + 4, 0x80000000u | inst >> 4);
    }
    void object(uint32_t handle, uint32_t cls)
    {
        hle_host_gpu_reg_set(0x700000 + next_inst, cls);
        ramht_add(handle, next_inst);
        next_inst += 16;
    }
    void dma(uint32_t handle, uint32_t pa, uint32_t limit)
    {
        hle_host_gpu_reg_set(0x700000 + next_inst, (pa & 0xFFF) << 20 | 0x3D);
        hle_host_gpu_reg_set(0x700000 + next_inst + 4, limit);
        hle_host_gpu_reg_set(0x700000 + next_inst + 8, pa & 0x07FFF000u);
        ramht_add(handle, next_inst);
        next_inst += 16;
    }

    // The decoder binds the objects and meets the title's first GET_REPORT, which turns the scout on;
    // then push-buffer mode counts as running and the game's next PUT write sets the scout up.
    std::string turn_on()
    {
        pb_m(&a, 0, 0, 0x97);
        pb_m(&a, 2, 0, 0x62);
        pb_m(&a, 3, 0, 0x9F);
        pb_m(&a, 0, 0x1A8, 0xE1);
        pb_m(&a, 0, 0x17D0, 0x01000000);
        std::string log = capture_stderr([&] { EXPECT_EQ(hle_pb_walk_here(PB_PA, 0xFFFF, 0, pb_here(&a)), 0u); });
        pb_st(g_pb.active, (uint8_t)1);
        hle_pb_pushed(pb_here(&a));
        return log;
    }
    // The game's PUT write at the end of what was assembled; the flips scanned so far.
    uint32_t push()
    {
        hle_pb_pushed(pb_here(&a));
        return hle_scout_to(pb_here(&a));
    }
};

TEST_F(Scout, ReportsPushedAfterTheFirstAreRegisteredWithTheFlipsBeforeThem)
{
    EXPECT_NE(turn_on().find("Morvo-hle-pb: the title reports: the report scout starts"), std::string::npos);
    EXPECT_TRUE(hle_scout_on());
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA), 0u) << "the first report only turned the scout on";
    pb_m(&a, 0, 0x17D0, 0x01000010);
    pb_m(&a, 0, 0x12C, 0);
    pb_m(&a, 0, 0x17D0, 0x02000030);   // not a pixel count
    pb_m(&a, 0, 0x17D0, 0x01000020);
    EXPECT_EQ(push(), 1u);
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x10), 1u);
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x30), 0u);
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x20), 1u);
    EXPECT_TRUE(hle_barrier_report_armed(RPT_PA + 0x20));

    // The game reads the page while the decoder is held short of the reports: the read waits for
    // nothing, and only the report pushed before the flip was due.
    g_held = true;
    EXPECT_FALSE(hle_barrier_report_serve(RPT_PA + 0x1000, false)) << "not a report page";
    EXPECT_TRUE(hle_barrier_report_serve(RPT_PA + 0x18, false));
    HleRptStats st = hle_barrier_report_all_stats();
    EXPECT_EQ(st.held, 1u);
    EXPECT_EQ(st.waits, 1u);
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x10), 0u) << "a given-up report is dropped";
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x20), 1u) << "pushed after the flip: kept";
    EXPECT_FALSE(hle_barrier_report_armed(RPT_PA)) << "opened by the access";
}

TEST_F(Scout, ATrapBeforeAJumpStopsTheScanUntilTheDecoderReleasedIt)
{
    turn_on();
    uint32_t trap = pb_here(&a) + 4;   // the trap's data word
    pb_m(&a, 0, 0x100, 0x1234);
    uint32_t target = pb_here(&a) + 8;
    pb_jump(&a, target);
    pb_word(&a, 0);   // skipped by the jump
    pb_m(&a, 0, 0x17D0, 0x01000040);
    push();
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x40), 0u);
    push();
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x40), 0u) << "the trap is not released yet";
    g_pb.trel[g_pb.trel_count % HLE_PB_TREL_RING] = PB_PA + trap;
    g_pb.trel_count++;
    push();
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x40), 1u);
}

TEST_F(Scout, AJumpPatchedByA32BitBlitIsFollowedToItsNewTarget)
{
    turn_on();
    // Two paths: the one the push buffer holds now, and the one the blit writes over its jump.
    PbAsm side;
    pb_asm_init(&side, (unsigned int *)(ram.data() + PB_PA + 0x8000), 0x8000);
    uint32_t end = 0x4000;
    uint32_t old_path = pb_here(&side);
    pb_m(&side, 0, 0x17D0, 0x01000050);
    pb_jump(&side, end);
    uint32_t new_path = pb_here(&side);
    pb_m(&side, 0, 0x17D0, 0x01000060);
    pb_jump(&side, end);
    const uint32_t src = 0x200000, new_jump = new_path | 1;
    memcpy(ram.data() + src, &new_jump, 4);

    pb_begin(&a, 2, 0x184, 2);   // both surfaces in the whole-RAM object
    pb_word(&a, 0xD0);
    pb_word(&a, 0xD0);
    uint32_t patched = pb_here(&a) + 4 * 9;   // the jump word after the blit below
    pb_begin(&a, 2, 0x300, 4);
    pb_word(&a, 0xA);   // 32-bit pixels
    pb_word(&a, 4u << 16 | 4);
    pb_word(&a, src);
    pb_word(&a, PB_PA + patched);
    pb_begin(&a, 3, 0x300, 3);
    pb_word(&a, 0);
    pb_word(&a, 0);
    pb_word(&a, 1u << 16 | 1);   // one pixel
    ASSERT_EQ(pb_here(&a), patched);
    pb_jump(&a, old_path);
    a.n = end / 4;
    EXPECT_EQ(push(), 0u);
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x60), 1u) << "the blit's target";
    EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x50), 0u) << "the jump the blit overwrites";
}

TEST_F(Scout, StreamsItCannotFollowAreLoggedAndTheNextScanStartsAfresh)
{
    turn_on();
    struct Case {
        const char *what;
        bool methods;   // a loop through method headers, else through bare jumps
    };
    for (const Case &c : {Case{"branches only", false}, Case{"over its budget", true}}) {
        uint32_t loop = pb_here(&a);
        if (c.methods) {
            pb_begin_noninc(&a, 0, 0x1D00, 2047);
            for (int i = 0; i < 2047; i++)
                pb_word(&a, 0);
        }
        pb_jump(&a, loop);
        pb_word(&a, 0);   // PUT lies past the loop
        std::string log = capture_stderr([&] { push(); });
        EXPECT_NE(log.find("report scout: lost the stream at GET "), std::string::npos) << c.what;
        EXPECT_NE(log.find(c.what), std::string::npos) << log;
        // The next PUT write restarts the scan there: a report pushed after it is registered.
        push();
        pb_m(&a, 0, 0x17D0, 0x01000070);
        push();
        EXPECT_EQ(hle_barrier_report_pending(RPT_PA + 0x70), 1u) << c.what;
        hle_barrier_report_written(RPT_PA + 0x70);
    }
}

}   // namespace
