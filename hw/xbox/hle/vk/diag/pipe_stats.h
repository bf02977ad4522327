// The once-a-second statistics line of pipeline building: pipelines taken from the caches, queued to
// the workers, finished by them, built on the render thread, prebuilt and used, and draws skipped while
// their pipeline was queued, each per second; the jobs in flight, the pipeline table's size and the
// prebuilt count. Logged only while builds are in flight or a counter moved.
//
// Threads: hle_pipe_stats_diag on the diagnostics tick's thread only (the counters are the render
// thread's, read as plain loads); hle_pipe_stats_line on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct HlePipeStats {
    uint64_t cache, queued, built, inplace, prebuilt_used, skipped;   // running totals
    uint32_t inflight;    // jobs queued, being built, or finished and not yet taken
    uint32_t pipelines;   // entries of the pipeline table
    uint64_t prebuilt;    // pipelines the prebuild added to the table
};

// The line for the interval from prev to now into out (cut to cap); false when there is nothing to say:
// no job in flight and none of the six totals moved.
bool hle_pipe_stats_line(const HlePipeStats *prev, const HlePipeStats *now, char *out, size_t cap);
// Takes the counters, logs the line when there is one, and keeps them for the next interval.
void hle_pipe_stats_diag();
