// Visibility tests of the renderer: the samples that pass the depth test while counting is on
// (op_vis_begin to op_vis_end), counted by occlusion queries (one per pass, summed), from the last
// op_vis_clear on: a report does not restart the count. Each report is a pending record until the GPU
// timeline passes the submit that carries it; then the NV2A report is written into guest RAM and the
// report gate is told.
//
// Threads: the render thread only; hle_vis_pending may be read from any thread (a stale value only
// costs or saves one wake-up).
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstdint>
#include <volk.h>

#define HLE_VIS_QUERIES 4096u   // query slots, recycled as a ring with host resets
#define HLE_VIS_PARTS 16u       // queries one test may add up (one per pass)
#define HLE_VIS_PENDING 1024u   // tests waiting for the GPU: several frames of a title's tests
#define HLE_VIS_MARKER 0x11223344556677ull   // the report's time field: a fixed marker, not a clock

// Who is told of each report written (the memory barrier's report gate), set at the GPU's start.
void hle_vis_set_written(void (*written)(uint32_t pa));
void hle_vis_begin();
// The caller ended the running query first (hle_vis_pass_end).
void hle_vis_end();
void hle_vis_clear();
void hle_vis_report(const HleVisReportCmd *c);
// Before every draw inside a pass: starts a query when a test is open and none runs.
void hle_vis_draw(VkCommandBuffer cb);
// At a pass end (and before a report inside an open pass): ends the running query in cb.
void hle_vis_pass_end(VkCommandBuffer cb);
// A submit signalled value: every record and query not yet carried by a submit is carried by this one.
void hle_vis_stamp(uint64_t value);
// Writes the reports of every record whose submit completed.
void hle_vis_reap(uint64_t completed);
uint32_t hle_vis_pending();
// debug.morvo.visoff: no GPU queries; tests report no samples (the per-swap poll sets it).
void hle_vis_set_off(bool off);
bool hle_vis_off();
// debug.morvo.visall: every report as 640 x 480 samples; true when that changed. debug.morvo.vislog: the
// next records reaped are logged. Both replace what MORVO_HLE_VISALL and MORVO_HLE_VISLOG set.
bool hle_vis_set_all(bool all);
void hle_vis_set_log(int32_t records);
// A visibility query runs in the recording (another occlusion query may not begin).
bool hle_back_vis_query_open();

struct HleVisStats {
    uint64_t reported;    // reports written after the GPU's count
    uint64_t occluded;    // reports written at once as occluded: pending table full
    uint64_t uncounted;   // query starts refused: no free slot or no pool
};
HleVisStats hle_vis_stats();
