// Asynchronous pipeline builds, pipeline records and prebuild: two workers build new keys while the
// draws that need them are skipped; every pipeline built is appended to a per-title record file
// ("HPRC"), and the next start builds the newest recorded pipelines before the game runs.
//
// Threads: hle_pipe_set_options and hle_pipe_init before the back end starts; hle_pipe_title and
// hle_pipe_prebuild during the back-end start, before the render thread exists; queue, take, record,
// touch and flush on the render thread; the workers and prebuild threads only call the builder;
// hle_pipe_progress from any thread.
#pragma once

#include <cstdint>
#include <volk.h>

#define HLE_PIPE_RING 1024u          // jobs that may wait for the workers
#define HLE_PIPE_WORKERS 2u
#define HLE_PIPE_REC_MAGIC 0x43525048u   // "HPRC"
#define HLE_PIPE_REC_VERSION 2u
#define HLE_PIPE_REC_KEEP 8192u      // pipelines kept when the record file is compacted (the table's size)
#define HLE_PIPE_REC_TOKENS 4096u    // tokens of one recorded program at most
#define HLE_PIPE_PREBUILD_MAX 4096u
#define HLE_PIPE_PREBUILD_THREADS 6u

// 0 built, 1 failed, 2 not built (cache-only and a compile would be needed).
typedef int (*HlePipeBuilder)(const uint8_t *key, const uint32_t *tokens, uint32_t token_count, bool cache_only,
                              VkPipeline *out);
typedef void (*HlePipeAdd)(uint64_t key_hash, VkPipeline pipeline);

void hle_pipe_set_options(bool async, bool prebuild);
// Fixes the options (defaults, then environment, then properties) and logs them.
void hle_pipe_init(uint32_t key_bytes, HlePipeBuilder builder, const char *variant);
bool hle_pipe_async();
bool hle_pipe_nocache();

// False when the ring is full.
bool hle_pipe_queue(uint64_t key_hash, const uint8_t *key, uint64_t program_hash, const uint32_t *tokens,
                    uint32_t token_count);
// A finished job; false when none has finished. A status-0 pipeline is recorded here.
bool hle_pipe_take(uint64_t *key_hash, VkPipeline *pipeline, uint32_t *status);
uint32_t hle_pipe_inflight();

void hle_pipe_record(uint64_t key_hash, const uint8_t *key, uint64_t program_hash, const uint32_t *tokens,
                     uint32_t token_count);
void hle_pipe_touch(uint64_t key_hash);
// Appends the pending records to the file. Every swap flushes what its frame recorded, so a run that
// ends (or stops swapping) right after new pipelines still has them at the next start.
void hle_pipe_flush();

// Opens (and compacts) the title's record file once per run.
void hle_pipe_title(uint32_t title_id, uint32_t stamp);
// Builds the newest `limit` recorded pipelines on up to six threads and hands each success to add.
void hle_pipe_prebuild(uint32_t limit, HlePipeAdd add);
uint32_t hle_pipe_progress(uint32_t *done, uint32_t *total);
uint64_t hle_pipe_prebuilt();   // pipelines handed to add by the prebuild

// Every piece of state back to its start (tests; jobs in flight are not waited for).
void hle_pipe_reset();
