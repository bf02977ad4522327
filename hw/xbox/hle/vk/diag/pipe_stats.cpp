/*
 * Turns the draw statistics' running totals into a log line about pipeline building. The
 * diagnostics call gathers a snapshot and hands it with the previous one to the formatter, which
 * decides whether there is anything to say. The new snapshot then replaces the old one, printed or
 * not, so each line covers the time since the last call. The formatter itself touches no shared
 * state.
 */
#include "hw/xbox/hle/vk/diag/pipe_stats.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/pipeasync.h"
#include "native/core/log.h"

#include <cstdio>

static const char *const k_tag = "Morvo-hle-pipe";

#define DROP_BUILDING 5u   // the draw drop reason "pipeline being built"

static HlePipeStats g_prev;   // the diagnostics tick's: the totals of the previous line

bool hle_pipe_stats_line(const HlePipeStats *prev, const HlePipeStats *now, char *out, size_t cap)
{
    uint64_t d[6] = {now->cache - prev->cache, now->queued - prev->queued, now->built - prev->built,
                     now->inplace - prev->inplace, now->prebuilt_used - prev->prebuilt_used,
                     now->skipped - prev->skipped};
    // OR-ing the differences gives zero only when all six are zero.
    if (!now->inflight && !(d[0] | d[1] | d[2] | d[3] | d[4] | d[5]))
        return false;
    snprintf(out, cap,
             "per s: cache=%llu queued=%llu built=%llu inplace=%llu inflight=%u prebuilt_used=%llu "
             "skipped_draws=%llu | pipelines %u (prebuilt %llu)",
             (unsigned long long)d[0], (unsigned long long)d[1], (unsigned long long)d[2], (unsigned long long)d[3],
             now->inflight, (unsigned long long)d[4], (unsigned long long)d[5], now->pipelines,
             (unsigned long long)now->prebuilt);
    return true;
}

void hle_pipe_stats_diag()
{
    HleDrawStats s = hle_draw_stats();
    // Filled by position, so the order must follow the declaration of HlePipeStats.
    HlePipeStats now{s.pipes_cache,   s.pipes_queued,         s.pipes_built,       s.pipes_inplace,
                     s.prebuilt_used, s.drops[DROP_BUILDING], hle_pipe_inflight(), s.pipelines,
                     s.prebuilt};
    char line[256];
    if (hle_pipe_stats_line(&g_prev, &now, line, sizeof line))
        hle_log(k_tag, "%s", line);
    g_prev = now;
}
