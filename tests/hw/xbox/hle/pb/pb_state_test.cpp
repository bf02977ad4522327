// Parking the decoder thread for a savestate, against the NV2A registers without a guest: a park at a
// flip stall takes one that is there, waits for the next one while the title flips and gives up at
// its time-out, and parks where the decoder is when the title never stalled on a flip; a park where the
// decoder is takes effect at its next pass, and the decoder walks nothing until it is unparked.
#include <gtest/gtest.h>

#include <vector>

#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/pb/pb_state.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "tests/guest/sdk/pb_asm.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/wait.h"

namespace {

#define PB_PA 0x10000u
#define INST 0x11000u
#define KELVIN 0x12000u
#define WAIT_NS ((uint64_t)TEST_HANG_MS * 1000000)   // only against a hang

// GET reaches want within the wait.
bool get_reaches(uint32_t want)
{
    uint64_t until = nc_mono_ns() + WAIT_NS;
    while (hle_host_gpu_reg(NV_PFIFO_C1_GET) != want)
        if (nc_mono_ns() > until)
            return false;
        else
            nc_usleep(100);
    return true;
}

// The game's PUT after the words assembled so far, and the wake.
void push(const PbAsm &a)
{
    hle_host_gpu_reg_set(NV_PFIFO_C1_PUT, pb_here(&a));
    hle_pb_put();
}

}   // namespace

TEST(PbPark, AtAFlipStallWhileTheTitleFlipsElseWhereTheDecoderIsUntilUnparked)
{
    EXPECT_TRUE(hle_pb_park(true, 1));   // no push-buffer mode: nothing to park
    std::vector<uint8_t> ram(0x100000);
    nc_irq_init();
    nc_mmio_reset();
    ASSERT_TRUE(nc_dev_nv2a_block_init());
    hle_guestmem_init(ram.data(), ram.size(), 0);
    hle_pb_reset();
    PbAsm a;
    pb_asm_init(&a, (unsigned int *)(ram.data() + PB_PA), 0);
    hle_host_gpu_reg_set(0x700000 + INST, 0x3D);
    hle_host_gpu_reg_set(0x700000 + INST + 4, 0xFFFF);
    hle_host_gpu_reg_set(0x700000 + INST + 8, PB_PA);
    hle_host_gpu_reg_set(0x322C, INST >> 4);
    // A Kelvin object (handle 0x97) in the hash table at 0x10000 of instance memory.
    hle_host_gpu_reg_set(0x2210, 0x100);
    hle_host_gpu_reg_set(0x700000 + KELVIN, 0x97);
    hle_host_gpu_reg_set(0x700000 + 0x10000 + 8 * 0x97, 0x97);
    hle_host_gpu_reg_set(0x700000 + 0x10000 + 8 * 0x97 + 4, 0x80000000u | KELVIN >> 4);
    hle_gpu_start();
    hle_pb_start();
    ASSERT_TRUE(hle_pb_active());

    // Held on a software trap by a title that never stalled on a flip: parked where it is at once.
    pb_m(&a, 0, 0x100, 0x42);
    push(a);
    ASSERT_TRUE(get_reaches(pb_here(&a)));
    std::string err = capture_stderr([] { EXPECT_TRUE(hle_pb_park(true, WAIT_NS)); });
    EXPECT_NE(err.find("parked for a savestate at GET 00000008 (trap)"), std::string::npos) << err;
    hle_pb_unpark();

    // A flip stall (read index = write index): parked in it.
    hle_host_gpu_reg_mask(0x400100, 0x100000, 0);
    pb_m(&a, 0, 0, 0x97);
    pb_m(&a, 0, 0x130, 0);
    push(a);
    ASSERT_TRUE(get_reaches(pb_here(&a)));
    err = capture_stderr([] { EXPECT_TRUE(hle_pb_park(true, WAIT_NS)); });
    EXPECT_NE(err.find("parked for a savestate at GET 00000018 (flip stall)"), std::string::npos) << err;
    hle_pb_unpark();

    // The game flips and traps: a park at the next flip gives up after its time-out, one where the
    // decoder is parks it; the acknowledgement and new words wait for the unpark.
    hle_host_gpu_reg_mask(0x400710, 7u << 24, 1u << 24);
    pb_m(&a, 0, 0x100, 0x42);
    push(a);
    ASSERT_TRUE(get_reaches(pb_here(&a)));
    uint64_t t0 = nc_mono_ns();
    EXPECT_FALSE(hle_pb_park(true, 50000000));
    EXPECT_GE(nc_mono_ns() - t0, 50000000u);
    err = capture_stderr([] { EXPECT_TRUE(hle_pb_park(false, WAIT_NS)); });
    EXPECT_NE(err.find("parked for a savestate at GET 00000020 (trap)"), std::string::npos) << err;
    hle_host_gpu_reg_mask(0x400100, 0x100000, 0);
    pb_m(&a, 0, 0x100, 0);
    push(a);
    nc_usleep(20000);
    EXPECT_EQ(hle_host_gpu_reg(NV_PFIFO_C1_GET), 0x20u);
    hle_pb_unpark();
    EXPECT_TRUE(get_reaches(pb_here(&a)));
    hle_pb_stop();
}
