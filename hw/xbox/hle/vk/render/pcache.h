// Disk caches of compiled shaders and pipelines: the SPIR-V cache keeps the words of every generated GLSL
// text in a file named by the text's hash ("HSPV" files), and the Vulkan pipeline cache keeps the driver's
// pipelines in one file per title, saved from the swap path on a thread of its own.
//
// Threads: hle_pcache_init once during draw set-up (hle_spirv_open before any look-up in tests); then the
// look-ups, hle_pcache_get and hle_pcache_compiled run on the render thread, the pipeline workers and
// the prebuild threads at the same time; hle_pcache_save on the render thread.
#pragma once

#include <cstdint>
#include <volk.h>

#define HLE_SPV_MAGIC 0x56505348u   // "HSPV"
#define HLE_SPV_HEADER 24u

struct HleSpvHeader {
    uint32_t magic;
    uint32_t text_len;     // bytes of the GLSL text
    uint64_t check;        // second hash of the text, guards against another text under the same number
    uint32_t words;        // > 0
    uint32_t zero;
};
static_assert(sizeof(HleSpvHeader) == HLE_SPV_HEADER);

// Opens the caches under the GPU cache folder (none when the disk caches are off) and creates the run's
// Vulkan pipeline cache from the title's file.
void hle_pcache_init();
VkPipelineCache hle_pcache_get();   // null when there is none
void hle_pcache_compiled();         // one pipeline was compiled with the cache
// Forced: writes the pipeline cache at once on this thread. Otherwise wakes the save thread, which
// writes when pipelines were compiled since its last save: a minute later while they keep coming, or
// once a burst of compiles has been over for half a second.
void hle_pcache_save(bool force);

// The SPIR-V folder (null: no files); hle_pcache_init sets it, tests set their own.
void hle_spirv_open(const char *folder);
// The text's words from its cache file, else compiled and written to the cache; null when the compile
// fails. The caller frees the words.
uint32_t *hle_spirv_get(int stage, const char *glsl, uint64_t *word_count);
// Only from the cache file; null on a miss.
uint32_t *hle_spirv_peek(int stage, const char *glsl, uint64_t *word_count);
// The file number of a text: FNV-1a 64 of its bytes xor the stage.
uint64_t hle_spirv_number(int stage, const char *glsl);
void hle_spirv_counts(uint64_t *hits, uint64_t *misses);
