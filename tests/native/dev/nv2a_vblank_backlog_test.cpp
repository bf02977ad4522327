// The vertical-blank thread against a guest that takes its interrupt late: blanks that fall due while the
// last one is still untaken reach the guest's routine one by one instead of merging into one interrupt,
// and a guest that never takes them still gets them at the video rate. Real time, with margins that hold
// on a busy host: the thread runs once per process, so this binary holds only this test.
#include <gtest/gtest.h>

#include <unistd.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "native/dev/nv2a_vblank.h"
#include "tests/support/wait.h"

#define MS 1000000ull

// Runs a guest routine for ms of real time, and on until the thread raised at least min_raised blanks (up
// to the hang bound): after stall_ms it takes every raised vertical blank (clears the status bit, which
// lowers the line). Returns the blanks taken; *raised gets the blanks the thread raised meanwhile, *frames
// the frames of 60 Hz the routine ran for.
static uint64_t take_blanks(uint64_t ms, uint64_t stall_ms, uint64_t *raised, double *frames = nullptr,
                            uint64_t min_raised = 0)
{
    uint64_t start = nc_dev_nv2a_vblanks(), t0 = nc_mono_ns(), taken = 0;
    uint64_t hang = t0 + (uint64_t)TEST_HANG_MS * MS;
    for (uint64_t now = t0; now < hang && (now < t0 + ms * MS || nc_dev_nv2a_vblanks() - start < min_raised);
         now = nc_mono_ns()) {
        if (now >= t0 + stall_ms * MS && (hle_host_gpu_reg(NV_PCRTC_INTR) & 1)) {
            hle_host_gpu_reg_mask(NV_PCRTC_INTR, 1, 0);
            nc_dev_nv2a_update_irq();
            taken++;
        }
        usleep(100);
    }
    *raised = nc_dev_nv2a_vblanks() - start;
    if (frames)
        *frames = (double)(nc_mono_ns() - t0) / NC_VB_NS_60;
    return taken;
}

// The line stays up while the routine is late; a busy host may run the thread late too, after which it
// raises the blanks it owes: counts over a stretch of real time are bounded by the frames of the stretch
// and the backlog, and not stuck is at least past the backlog.
TEST(Nv2aVblankBacklog, BlanksDueWhileTheGuestIsLateReachItOneByOne)
{
    nc_irq_init();
    nc_mmio_reset();
    nc_dev_nv2a_init();
    hle_host_gpu_reg_set(NV_PCRTC_INTR_EN, 1);
    hle_host_gpu_reg_set(NV_PMC_INTR_EN, 1);
    nc_irq_enable(NC_IRQ_NV2A, true);
    uint64_t raised = 0;
    take_blanks(50, 0, &raised);   // settle: the last blank is taken

    // 100 ms (six frames) without taking one, then prompt again: every blank of the stretch is taken.
    uint64_t taken = take_blanks(400, 100, &raised, nullptr, 18);
    EXPECT_GE(raised, 18u);
    EXPECT_GE(taken + 1, raised) << "blanks merged while the guest was late";

    // A guest that never takes them: after the backlog (eight frames) they come at the video rate, 30 in
    // the next 500 ms.
    uint64_t late = 0;
    double frames = 0;
    take_blanks(640, 640, &late, &frames);
    EXPECT_GT(late, (uint64_t)NC_VB_BACKLOG + 1) << "stuck behind the untaken blank";
    EXPECT_LE(late, frames + NC_VB_BACKLOG + 1);

    // The line masked at the interrupt controller: nothing waits (once the lagging blanks have caught up).
    nc_irq_enable(NC_IRQ_NV2A, false);
    uint64_t masked = 0;
    take_blanks(100, 100, &masked);
    take_blanks(300, 300, &masked, &frames);
    EXPECT_GE(masked, frames / 3) << "waiting for the masked line";
    EXPECT_LE(masked, frames + NC_VB_BACKLOG + 1);
}
