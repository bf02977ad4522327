// Draw probes: the draws of up to 4 chosen vertex programs are wrapped in occlusion queries and their
// inputs recorded (arena offsets, hashes of constants, indices, vertices and bound state, a few
// constants); a few swaps later the per-swap poll reads the queries and logs one probe report line per
// swap. A depth override can force the probed draws' depth compare op.
//
// Threads: the render thread only.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

#include <cstddef>
#include <cstdint>
#include <volk.h>

#define HLE_PROBE_PROGRAMS 4u    // vertex programs probed at once
#define HLE_PROBE_DRAWS 128u     // probed draws one swap records; later ones go unprobed
#define HLE_PROBE_RECORDS 4u     // swaps kept: a swap is reported three swaps later
#define HLE_PROBE_QUERIES (HLE_PROBE_RECORDS * HLE_PROBE_DRAWS)

// One probed draw, as recorded.
struct HleProbeEntry {
    uint32_t index_off;      // 0xFFFFFFFF: not indexed
    uint32_t count;
    uint32_t first_vertex;   // the common first vertex of its bindings
    uint32_t consts_off;     // arena offset of its constant block
    uint32_t texture;        // stage 0's texture id
    uint32_t binding;        // binding 0's offset (the vertex offset without bindings)
    uint32_t consts_hash;    // FNV-1a over the first 192 constants
    uint32_t index_hash;     // FNV-1a over the indices (indexed draws with a binding-0 stride), else 0
    uint32_t vertex_hash;    // the indexed vertices' hashes folded (same condition), else 0
    uint32_t pipe_word;      // the pipeline handle's halves XORed
    uint32_t state_hash;     // over the bound viewport, scissor, Push block, dynamic state, vertex input
    uint8_t consts[6][16];   // constants 0, 1, 2, 3, 58 and 59
    uint8_t prog;            // its program's place in the probe list
    uint8_t pad[3];
    float viewport[8];       // constants 58 and 59 (the viewport scale and offset of a title's shaders)
    uint64_t sub;            // the render thread's submit count when it was recorded
};
static_assert(sizeof(HleProbeEntry) == 184 && offsetof(HleProbeEntry, viewport) == 144, "probe entry");

// Sets the probed programs (zeros are skipped; at most HLE_PROBE_PROGRAMS kept).
void hle_draw_probe_set_programs(const uint64_t *hashes, uint32_t n);
uint32_t hle_draw_probe_programs(uint64_t *out);
// Depth compare override of probed draws: 0 none, else the op + 1.
void hle_draw_probe_set_depth(uint32_t v);
// The f-th probed draw of each program (-1 none) logs its transformed values in the report.
void hle_draw_probe_set_focus(int32_t f);
// The depth compare op a draw of program hash uses instead of op.
uint32_t hle_draw_probe_depth_op(uint64_t hash, uint32_t op);
// Probed draws exist: strip batching must leave draws of probed programs alone.
bool hle_draw_probe_program(uint64_t hash);
// Called after the draw's state is bound, before its draw call: begins the draw's query; the query
// index, or -1 when the draw is not probed. hle_draw_probe_end ends it after the draw call.
int32_t hle_draw_probe_begin(VkCommandBuffer cmd, const HleDrawCmd *draw, uint32_t first_vertex, VkPipeline pipe);
void hle_draw_probe_end(VkCommandBuffer cmd, int32_t query);
// The per-swap report (swap: the new swap count): logs the probes of swap - 3 and frees its queries.
void hle_draw_probe_report(uint64_t swap);
// The recorded entries of a swap still held (tests); null when its record holds another swap.
const HleProbeEntry *hle_draw_probe_entries(uint64_t swap, uint32_t *n);
