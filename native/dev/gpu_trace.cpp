// GPU event trace: the ring, its appends and its dump.
#include "native/dev/gpu_trace.h"

#include <atomic>
#include <cstdio>

#include "native/core/log.h"
#include "native/dev/nv2a.h"
#include "native/kernel/ke_time.h"

// Records GPU events in a fixed ring that overwrites its oldest entries, and logs a stretch of
// them on request. A caller takes a mark, which is just the running event count, and later passes
// it to the dump, which prints the events around that point that the ring still holds.
static const char *const k_tag = "Morvo-native-trace";

#define GTR_LINE 400u       // bytes of one dump line
#define GTR_LINE_FULL 301   // a line this long is logged before the next event

static const char *const k_kind_names[NC_GTR_KINDS] = {
    "?",         "vblank",     "pcrtc-clr", "pmc-en",   "intr-clr",  "fifo",    "increment",   "start",   "trap",
    "flip-inc",  "flip-stall", "resume",    "dpc-queue", "dpc-run", "dpc-refused", "isr-ret", "irql",
};
static_assert(sizeof k_kind_names / sizeof k_kind_names[0] == NC_GTR_KINDS, "a trace kind without a name");

static NcGpuTraceEvent g_gtr[NC_GTR_EVENTS];   // the ring; slot = count & (NC_GTR_EVENTS - 1)
static std::atomic<uint32_t> g_gtr_pos;        // events ever appended

void hle_host_gpu_trace(int kind, uint32_t value)
{
    if (!nc_dev_nv2a_pb_mode())
        return;
    // The atomic add gives concurrent callers different counts; the mask needs NC_GTR_EVENTS to be
    // a power of two.
    uint32_t slot = g_gtr_pos.fetch_add(1, std::memory_order_relaxed) & (NC_GTR_EVENTS - 1);
    g_gtr[slot].ns = nc_ke_now_ns();
    g_gtr[slot].kind = kind;
    g_gtr[slot].value = value;
}

uint32_t hle_host_gpu_trace_mark()
{
    return g_gtr_pos.load(std::memory_order_relaxed);
}

bool nc_gpu_trace_window(uint32_t mark, uint32_t end, uint32_t *start, uint32_t *stop)
{
    // Clamped at 0 because the unsigned subtraction would wrap for an early mark.
    uint64_t first = mark < NC_GTR_BEFORE ? 0 : mark - NC_GTR_BEFORE;
    // Widened to 64 bits so that a mark near the 32-bit limit cannot overflow.
    uint64_t last = (uint64_t)mark + NC_GTR_AFTER < end ? (uint64_t)mark + NC_GTR_AFTER : end;
    // Older events are already overwritten, so the window starts at the oldest survivor.
    if (end - first > NC_GTR_EVENTS)
        first = end - NC_GTR_EVENTS;
    *start = (uint32_t)first;
    *stop = (uint32_t)last;
    return last > first;
}

void hle_host_gpu_trace_dump(const char *why, uint32_t mark)
{
    uint32_t start, stop;
    if (!nc_gpu_trace_window(mark, g_gtr_pos.load(std::memory_order_relaxed), &start, &stop))
        return;
    nc_log(k_tag, "%s: %u GPU events, from 150 before the mark", why, stop - start);
    char line[GTR_LINE];
    int len = 0;
    uint64_t t0 = g_gtr[start & (NC_GTR_EVENTS - 1)].ns;
    for (uint32_t i = start; i != stop; i++) {
        const NcGpuTraceEvent &e = g_gtr[i & (NC_GTR_EVENTS - 1)];
        const char *name = e.kind >= 0 && e.kind < NC_GTR_KINDS ? k_kind_names[e.kind] : "?";
        // Times are milliseconds since the window's first event; converting before subtracting
        // lets an earlier stamp print as negative.
        int n = snprintf(line + len, sizeof line - len, " +%.2f %s %x", ((double)e.ns - (double)t0) / 1e6, name,
                         e.value);
        // snprintf returns the untruncated length, so len is capped at 399, the terminator's
        // index.
        len = n < 0 ? len : len + n < (int)sizeof line ? len + n : (int)sizeof line - 1;
        if (len >= GTR_LINE_FULL) {
            nc_log(k_tag, "%s", line);
            len = 0;
        }
    }
    // Flushes the last, partly filled line.
    if (len > 0)
        nc_log(k_tag, "%s", line);
}

void nc_gpu_trace_reset()
{
    g_gtr_pos.store(0);
}
