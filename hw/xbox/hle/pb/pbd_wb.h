// The other ways GPU images reach guest memory and guest memory reaches GPU images: the frame being
// shown (the front buffer, which the CPU may write into directly), writing back every GPU image in a
// guest range when something else needs that memory (kept memory across a relaunch, the front buffer,
// a savestate), write-backs of small or CPU-written targets when they are unbound, and uploads of
// guest memory the CPU wrote into a target before the GPU uses it again.
//
// Threads: front_fill on the thread that first writes the stale front buffer, hle_pbd_keep and
// hle_pbd_keep_wait on the guest-CPU thread (kernel calls), wb_landed on the thread that lands the
// value, pbd_shown_lately on any thread (atomic addresses); everything else on the decoder thread.
#pragma once

#include <cstdint>

#define HLE_WBN 256u                  // written-back ranges remembered with their landing value
#define HLE_FRONT_FILL_MS 100u        // the writing thread waits this long for the front buffer
#define HLE_SHOWN_ADDRS 8u            // addresses of frames shown lately, for other threads

struct HlePbdSurf;

void pbd_wb_reset();
// Shows: a swap or display start showed the surface.
void coh_shown(HlePbdSurf *s);
void coh_to_display(HlePbdSurf *s, bool fresh);
uint64_t coh_show_count();
// Whether a frame at pa was shown lately (any thread: the scout asks).
bool pbd_shown_lately(uint32_t pa);
// The barrier's stale-range fill of the front buffer, and the decoder's service of it (each pass; it
// also serves guard fills).
void front_fill(uint32_t address, uint32_t length);
void hle_pbd_front_serve();
// Writes back every GPU image in [start, end); the count written back, *value raised to the last
// timeline value used.
uint32_t writeback_range(uint32_t start, uint32_t end, bool force, const char *tag, uint64_t *value);
void wb_landed(uint32_t index, bool ok);
// The highest timeline value of a write-back over [start, end) that the GPU has not reached; 0 = none.
uint64_t pbd_wb_pending(uint64_t start, uint64_t end);
// A target that landings do not keep coherent (a small, CPU-written or recently shown pitched colour
// target, a depth buffer) with GPU content its memory lacks: written back now. Its timeline value (also
// of a write-back still on its way), or 0.
uint64_t pbd_wb_target(HlePbdSurf *s);
// The colour target changed away from old: a small or CPU-written pitched target is written back now.
void pbd_wb_unbound(HlePbdSurf *old);
// Kept memory: queue a range; wait (bounded) until the decoder wrote back what was queued.
void hle_pbd_keep(uint32_t address, uint32_t length);
bool hle_pbd_keep_wait(uint64_t timeout_ns);
uint64_t hle_pbd_keep_merged();
// Kept ranges taken by the decoder's idle hook.
void pbd_keep_serve();
// Uploads of guest memory into a target: the whole pitched surface (cpu: because the CPU wrote it),
// the whole swizzled surface unswizzled, and the pitched upload only when the CPU wrote its memory.
void rt_upload(HlePbdSurf *s, bool cpu);
void rt_upload_swizzled(HlePbdSurf *s);
bool rt_cpu_upload(uint32_t id, bool cpu);

struct HleWbCounts {
    uint64_t writebacks, kept, front_serves, front_timeouts, uploads;
};
HleWbCounts pbd_wb_counts();
