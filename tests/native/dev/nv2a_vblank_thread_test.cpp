// The vertical-blank thread itself, in push-buffer mode with the uncap switch on: while the decoder waits
// on a flip, a vertical blank comes as soon as the previous one is acknowledged (at least 1 ms apart);
// without the stall they keep the video mode's rate. Real time, with wide margins: the thread runs once
// per process, so this binary holds only this test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "hw/xbox/hle/pb/pbmode.h"
#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "native/dev/nv2a_vblank.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

// Vertical blanks over ms of real time while the host acknowledges each one as a guest routine would.
static uint64_t acknowledged_vblanks(uint64_t ms)
{
    uint64_t start = nc_dev_nv2a_vblanks(), until = nc_mono_ns() + ms * 1000000;
    while (nc_mono_ns() < until) {
        if (hle_host_gpu_reg(NV_PCRTC_INTR) & 1)
            hle_host_gpu_reg_mask(NV_PCRTC_INTR, 1, 0);
        usleep(100);
    }
    return nc_dev_nv2a_vblanks() - start;
}

TEST(Nv2aVblankThread, UncappedBlanksComeEarlyOnlyWhileTheDecoderWaitsOnAFlip)
{
    test_env("MORVO_HLE_UNCAP", "1");
    nc_irq_init();
    nc_mmio_reset();
    nc_gpu_trace_reset();
    nc_dev_nv2a_init();
    hle_pb_reset(true);
    hle_host_pb_mode(true);
    uint32_t mark = hle_host_gpu_trace_mark();

    uint64_t stalled = acknowledged_vblanks(300);
    EXPECT_GT(stalled, 40u);   // 60 Hz gives 18 in 300 ms
    EXPECT_GT(hle_pb_stats().vblanks, 40u);

    hle_pb_reset();
    uint64_t free_running = acknowledged_vblanks(300);
    EXPECT_GE(free_running, 10u);
    EXPECT_LE(free_running, 24u);

    hle_host_pb_mode(false);
    uint64_t outside = acknowledged_vblanks(300);
    EXPECT_LE(outside, 24u);
    test_env("MORVO_HLE_UNCAP", nullptr);

    std::string log = capture_stderr([&] { hle_host_gpu_trace_dump("vblanks", mark); });
    EXPECT_NE(log.find(" vblank 8"), std::string::npos) << log;   // bit 31: before its deadline
}
