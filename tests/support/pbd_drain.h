// For tests that play the decoder on their own thread: everything sent so far goes to the render thread,
// which takes it all, and its GPU work completes.
//
// Threads: the test's thread, standing in for the decoder.
#pragma once

#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"

#include <cstdint>
#include "tests/support/wait.h"

inline void pbd_drain()
{
    uint64_t v = hle_fe_last_value() + 1;
    hle_pbd_boundary(v);
    hle_fe_commit();
    hle_tl_wait(v);
    wait_until([&] { return hle_ring_used(hle_fe_ring()) == 0; });
}
