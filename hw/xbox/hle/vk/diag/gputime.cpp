// The GPU's own time for the renderer's work: command buffers and passes, from timestamp queries.
#include "hw/xbox/hle/vk/diag/gputime.h"
#include "hw/xbox/hle/util/prof.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

static const char *const k_tag = "Morvo-hle-prof";

// The comparisons use "greater than", so a report needs at least one full second since the last.
#define REPORT_NS 999999999ll        // more than this between two reports
#define FAMILIES 16u                 // queue families looked at for their timestamp bits
#define NO_COLOUR 0xFFFFu
#define REASONS_TEXT 256u

// A pass timed in a recording, with its work as differences of the counters at its begin.
struct HleGputPass {
    // The pass's place in its frame, counted since the last swap. It can differ from the pass's
    // place in the recording's array, and it selects the statistics entry.
    uint16_t index, width, height, format;
    uint8_t depth, clear;
    uint64_t draws, vertices, fb, pipelines;
};

// The passes with one index in their frames, added up between two reports.
struct HleGputStat {
    double ns;
    uint64_t count, draws, vertices, fb, pipelines;
    // Size, format, depth and clear state are those of the pass added last; only the numbers above
    // are summed.
    uint16_t width, height, format;
    uint8_t depth, cleared;
};

static struct {
    int8_t usable;                  // -1 not looked at yet; 0 no timestamps (said once)
    uint8_t quirk_told;
    double period;                  // nanoseconds a tick
    VkQueryPool cb_pool;            // two a frame slot: begin, end
    // A failed pool creation is remembered and not tried again.
    uint8_t cb_failed;
    // The slot's begin timestamp was recorded, so an end is owed and a result can be read later.
    uint8_t cb_written[HLE_BACK_SLOTS];
    uint64_t gpu_ns, cbs, max_ns;   // the command buffers of the current second
    int64_t last;
    VkQueryPool pass_pool;          // two a pass, HLE_GPUT_PASSES a frame slot
    uint8_t pass_failed;
    uint8_t pass_reset[HLE_BACK_SLOTS];   // the slot's queries were reset in its recording
    uint8_t timing;                 // the open pass is timed
    // Passes of the slot's recording with both timestamps written; raised at the pass's end, so a
    // pass still open is not counted.
    uint32_t timed[HLE_BACK_SLOTS];
    HleGputPass passes[HLE_BACK_SLOTS][HLE_GPUT_PASSES];
    uint16_t frame_pass;            // the next pass's index in its frame
    // Counter values at the open pass's begin; its end turns them into differences.
    uint64_t at_draws, at_vertices, at_fb, at_pipelines;
    HleGputStat stats[HLE_GPUT_PASSES];
    int64_t pass_last;
    uint64_t pe_last[HLE_PE_REASONS];
} g_gt = {.usable = -1};

static bool on()
{
    return g_hle_prof_on.load(std::memory_order_relaxed);
}

// Whether timestamps can be written; the first look at a device without them, or the quirk that says
// its timestamps can't be trusted, is logged once.
static bool timestamps()
{
    // The device is looked at on the first call with profiling on, so g_hvk must be set up by
    // then. The answer is kept.
    if (g_gt.usable < 0) {
        VkQueueFamilyProperties fam[FAMILIES];
        uint32_t n = FAMILIES;
        vkGetPhysicalDeviceQueueFamilyProperties(g_hvk.physical, &n, fam);
        // The call sets n to the number of families written; a queue family beyond the array
        // counts as having no timestamp bits.
        uint32_t bits = g_hvk.queue_family < n ? fam[g_hvk.queue_family].timestampValidBits : 0;
        g_gt.period = g_hvk.props.limits.timestampPeriod;
        g_gt.usable = bits && g_gt.period > 0;
        if (!g_gt.usable)
            hle_log(k_tag, "gpu time: the device's queue has no timestamps; GPU times are not reported");
    }
    // Read at every call and kept apart from `usable`, so timestamps stop as soon as the quirk is
    // set and return if it is cleared.
    if (g_gt.usable && (g_hle_quirks.load(std::memory_order_relaxed) & HLE_Q_NO_TIMESTAMPS)) {
        if (!g_gt.quirk_told) {
            g_gt.quirk_told = 1;
            hle_log(k_tag, "gpu time: timestamps are off for this driver (quirk no_timestamps); GPU times are not "
                           "reported");
        }
        return false;
    }
    return g_gt.usable;
}

// Creates the pool on first use. The failure flag keeps a failing device from being asked again at
// every command buffer.
static bool make_pool(VkQueryPool *pool, uint8_t *failed, uint32_t count)
{
    if (!*pool && !*failed) {
        VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        ci.queryCount = count;
        if (!hle_vk_check(g_hvk.table.vkCreateQueryPool(g_hvk.device, &ci, nullptr, pool), "vkCreateQueryPool")) {
            *pool = VK_NULL_HANDLE;
            *failed = 1;
        }
    }
    return *pool != VK_NULL_HANDLE;
}

// Timestamps of finished work, without waiting; false when they are not all there.
static bool results(VkQueryPool pool, uint32_t first, uint32_t count, uint64_t *out)
{
    // Without the wait flag Vulkan returns VK_NOT_READY if any of the queries is unavailable, so
    // this never blocks the render thread. Each result is 8 bytes, hence the stride and the size.
    return g_hvk.table.vkGetQueryPoolResults(g_hvk.device, pool, first, count, count * 8ull, out, 8,
                                             VK_QUERY_RESULT_64_BIT) == VK_SUCCESS;
}

// Adds the slot's previous command buffer to the current interval and logs the interval once it is
// long enough.
static void read_cb(uint32_t slot, int64_t now)
{
    uint64_t t[2];
    // A pair whose end lies before its begin is dropped, as the unsigned difference would be huge.
    // With a period of 50 ns, 100000 ticks make 5 ms.
    if (g_gt.cb_written[slot] && results(g_gt.cb_pool, 2 * slot, 2, t) && t[1] >= t[0]) {
        uint64_t ns = (uint64_t)((double)(t[1] - t[0]) * g_gt.period);
        g_gt.gpu_ns += ns;
        g_gt.cbs++;
        g_gt.max_ns = std::max(g_gt.max_ns, ns);
    }
    // Cleared even when the read failed, so a sample that was not ready is lost rather than tried
    // again.
    g_gt.cb_written[slot] = 0;
    // The first call only starts the interval. Later a report also needs at least one measured
    // buffer, which keeps the average from dividing by zero.
    if (!g_gt.last) {
        g_gt.last = now;
    } else if (now - g_gt.last > REPORT_NS && g_gt.cbs) {
        hle_log(k_tag, "gpu=%.1fms/s cbs=%llu avg=%.2fms max=%.2fms", (double)g_gt.gpu_ns / 1e6,
                (unsigned long long)g_gt.cbs, (double)g_gt.gpu_ns / 1e6 / (double)g_gt.cbs, (double)g_gt.max_ns / 1e6);
        g_gt.gpu_ns = g_gt.cbs = g_gt.max_ns = 0;
        g_gt.last = now;
    }
}

static void read_passes(uint32_t slot)
{
    uint32_t n = g_gt.timed[slot];
    uint64_t t[2 * HLE_GPUT_PASSES];
    // Reset before the early return, because the recording now starting fills the same entries
    // from 0. The results are taken all together or not at all.
    g_gt.timed[slot] = 0;
    if (!n || !results(g_gt.pass_pool, slot * 2 * HLE_GPUT_PASSES, 2 * n, t))
        return;
    for (uint32_t i = 0; i < n; i++) {
        const HleGputPass &p = g_gt.passes[slot][i];
        // A frame can have more passes than there are statistics entries; those with index 48 or
        // above are left out of the report.
        if (t[2 * i + 1] < t[2 * i] || p.index >= HLE_GPUT_PASSES)
            continue;
        HleGputStat &s = g_gt.stats[p.index];
        s.ns += (double)(t[2 * i + 1] - t[2 * i]) * g_gt.period;
        s.count++;
        s.draws += p.draws;
        s.vertices += p.vertices;
        s.fb += p.fb;
        s.pipelines += p.pipelines;
        s.width = p.width, s.height = p.height, s.format = p.format, s.depth = p.depth, s.cleared = p.clear != 0;
    }
}

// The passes of the last second by their index in the frame, busiest first, and the passes ended by
// reason.
static void report_passes(int64_t now)
{
    // The first call only sets the base for the time and for the pass-end counters, so the first
    // report does not include everything since the start.
    if (!g_gt.pass_last) {
        g_gt.pass_last = now;
        memcpy(g_gt.pe_last, g_pe, sizeof g_pe);
        return;
    }
    if (now - g_gt.pass_last <= REPORT_NS)
        return;
    double secs = (double)(now - g_gt.pass_last) / 1e9;
    uint32_t order[HLE_GPUT_PASSES];
    for (uint32_t i = 0; i < HLE_GPUT_PASSES; i++)
        order[i] = i;
    // Indices are sorted instead of the entries, so the log can name each pass by its place in the
    // frame; equal times keep frame order. Unused entries have zero time and fall behind every
    // pass with measured time.
    std::stable_sort(order, order + HLE_GPUT_PASSES,
                     [](uint32_t a, uint32_t b) { return g_gt.stats[a].ns > g_gt.stats[b].ns; });
    for (uint32_t k = 0; k < HLE_GPUT_SHOWN; k++) {
        const HleGputStat &s = g_gt.stats[order[k]];
        if (!s.count)
            break;
        double c = (double)s.count;
        // With 120 ms summed over 60 passes in one second, this prints 120.0 ms/s, 2.00 ms each
        // and 60/s. The work figures are averages per pass.
        hle_log(k_tag,
                "pass #%u: %.1f ms/s (%.2f ms each, %.0f/s) %ux%u fmt %d%s%s | draws %.0f verts %.0f fb-fetch %.0f "
                "pipelines %.0f each",
                order[k], s.ns / 1e6 / secs, s.ns / 1e6 / c, c / secs, s.width, s.height, s.format,
                s.depth ? " +depth" : "", s.cleared ? " cleared" : "", (double)s.draws / c, (double)s.vertices / c,
                (double)s.fb / c, (double)s.pipelines / c);
    }
    char line[REASONS_TEXT];
    size_t n = (size_t)snprintf(line, sizeof line, "passes ended per s, by why:");
    // snprintf returns the untruncated length, so n can pass the buffer's size; the test ends the
    // loop before the remaining size would wrap around.
    for (uint32_t r = 0; r < HLE_PE_REASONS && n < sizeof line; r++)
        if (g_pe[r] != g_gt.pe_last[r])
            n += (size_t)snprintf(line + n, sizeof line - n, " %s %.0f", hle_back_pass_end_name(r),
                                  (double)(g_pe[r] - g_gt.pe_last[r]) / secs);
    hle_log(k_tag, "%s", line);
    memcpy(g_gt.pe_last, g_pe, sizeof g_pe);
    memset(g_gt.stats, 0, sizeof g_gt.stats);
    g_gt.pass_last = now;
}

// Reads the slot's old results before its queries are recorded again. The caller must have made
// sure that the slot's previous work is finished, otherwise those samples are lost.
void hle_gput_cb_begin(uint32_t slot, VkCommandBuffer cmd)
{
    // Cleared before the check for profiling, so passes of a recording begun without it write no
    // timestamps into queries that were not reset.
    g_gt.pass_reset[slot] = 0;
    if (!on() || !timestamps())
        return;
    int64_t now = (int64_t)nc_mono_ns();
    read_cb(slot, now);
    read_passes(slot);
    report_passes(now);
    const VolkDeviceTable &t = g_hvk.table;
    if (make_pool(&g_gt.cb_pool, &g_gt.cb_failed, 2 * HLE_BACK_SLOTS)) {
        // Vulkan requires a query to be reset before it is written again; only this slot's pair
        // is, as other slots may still be in flight.
        t.vkCmdResetQueryPool(cmd, g_gt.cb_pool, 2 * slot, 2);
        t.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, g_gt.cb_pool, 2 * slot);
        g_gt.cb_written[slot] = 1;
    }
    if (make_pool(&g_gt.pass_pool, &g_gt.pass_failed, 2 * HLE_GPUT_PASSES * HLE_BACK_SLOTS)) {
        // Resets all 96 queries of the slot at once, because vkCmdResetQueryPool is not allowed
        // inside a render pass, where it would otherwise be needed.
        t.vkCmdResetQueryPool(cmd, g_gt.pass_pool, slot * 2 * HLE_GPUT_PASSES, 2 * HLE_GPUT_PASSES);
        g_gt.pass_reset[slot] = 1;
    }
}

void hle_gput_cb_end(uint32_t slot, VkCommandBuffer cmd)
{
    // Depends on the begin having been written, not on profiling still being on, so a pair once
    // begun is completed.
    if (g_gt.cb_written[slot])
        g_hvk.table.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, g_gt.cb_pool, 2 * slot + 1);
}

void hle_gput_pass_begin(uint32_t slot, VkCommandBuffer cmd, const HleSurf *r, const HleSurf *d, uint32_t w,
                         uint32_t h, uint32_t clear_flags)
{
    uint32_t n = g_gt.timed[slot];
    if (!g_gt.pass_reset[slot] || n >= HLE_GPUT_PASSES)
        return;
    // At the bottom of the pipe the timestamp waits for the commands before it, which keeps the
    // previous pass's work out of this one. Slot 1, pass 3 uses query 96 + 6 = 102 for its begin
    // and 103 for its end.
    g_hvk.table.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, g_gt.pass_pool,
                                     slot * 2 * HLE_GPUT_PASSES + 2 * n);
    HleGputPass &p = g_gt.passes[slot][n];
    p = {g_gt.frame_pass, (uint16_t)w, (uint16_t)h, (uint16_t)(r ? r->vk_format : NO_COLOUR), d != nullptr,
         (uint8_t)clear_flags, 0, 0, 0, 0};
    HleDrawStats st = hle_draw_stats();
    // The draw count comes from the back end, the other three from the draw statistics; the pass's
    // end must read the same sources.
    g_gt.at_draws = g_back.draws;
    g_gt.at_vertices = st.vertices;
    g_gt.at_fb = st.fb_binds;
    g_gt.at_pipelines = st.pipe_binds;
    g_gt.timing = 1;
}

void hle_gput_pass_end(uint32_t slot, VkCommandBuffer cmd)
{
    if (!on())
        return;
    // Passes that are not timed advance the index too, so a timed pass keeps its true place in the
    // frame.
    g_gt.frame_pass++;
    if (!g_gt.timing)
        return;
    g_gt.timing = 0;
    uint32_t n = g_gt.timed[slot]++;
    g_hvk.table.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, g_gt.pass_pool,
                                     slot * 2 * HLE_GPUT_PASSES + 2 * n + 1);
    HleGputPass &p = g_gt.passes[slot][n];
    HleDrawStats st = hle_draw_stats();
    p.draws = g_back.draws - g_gt.at_draws;
    p.vertices = st.vertices - g_gt.at_vertices;
    p.fb = st.fb_binds - g_gt.at_fb;
    p.pipelines = st.pipe_binds - g_gt.at_pipelines;
}

void hle_gput_swap()
{
    g_gt.frame_pass = 0;
}
