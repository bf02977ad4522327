// Disk caches of compiled shaders and pipelines: SPIR-V files by text hash and the per-title Vulkan
// pipeline cache.
#include "hw/xbox/hle/vk/render/pcache.h"

#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/util/base_path.h"
#include "hw/xbox/hle/util/fnv.h"
#include "hw/xbox/hle/util/thread.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/pipeasync.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/compat/glib.h"
#include "native/core/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

static const char *const k_tag = "Morvo-hle-pipe";

#define PCACHE_SAVE_US 60000000ull   // a growing cache is written at most once a minute,
#define PCACHE_QUIET_US 500000ull    // or once a burst of compiles has been over for this long
#define PCACHE_PATH 512u

struct HlePcache {
    char spirv_dir[PCACHE_PATH];       // "" when the caches are off
    char blob_path[PCACHE_PATH];       // "" when off
    VkPipelineCache cache;             // null when none
    std::atomic<uint64_t> compiled;
    std::atomic<uint64_t> hits, misses;
    pthread_t thread;
    sem_t sem;
    uint8_t thread_started;
};

static HlePcache g_pc;

static uint64_t now_us()
{
    return nc_mono_ns() / 1000;
}

uint64_t hle_spirv_number(int stage, const char *glsl)
{
    return hle_fnv64(glsl, strlen(glsl)) ^ (uint64_t)stage;
}

void hle_spirv_open(const char *folder)
{
    g_pc.spirv_dir[0] = 0;
    if (folder && folder[0] && ncg::g_mkdir_with_parents(folder, 0700) == 0)
        snprintf(g_pc.spirv_dir, sizeof g_pc.spirv_dir, "%s", folder);
    g_pc.hits = 0;
    g_pc.misses = 0;
}

void hle_spirv_counts(uint64_t *hits, uint64_t *misses)
{
    *hits = g_pc.hits.load();
    *misses = g_pc.misses.load();
}

// The cached words of a text when its file passes every check; null otherwise.
static uint32_t *spirv_read(const char *path, size_t text_len, uint64_t check, uint64_t *word_count)
{
    ncg::gchar *data = nullptr;
    ncg::gsize len = 0;
    if (!ncg::g_file_get_contents(path, &data, &len, nullptr))
        return nullptr;
    uint32_t *words = nullptr;
    HleSpvHeader h;
    if (len >= HLE_SPV_HEADER) {
        memcpy(&h, data, sizeof h);
        if (h.magic == HLE_SPV_MAGIC && h.text_len == text_len && h.check == check && h.words &&
            (uint64_t)len == HLE_SPV_HEADER + 4ull * h.words) {
            words = (uint32_t *)malloc(4ull * h.words);
            if (words) {
                memcpy(words, data + HLE_SPV_HEADER, 4ull * h.words);
                *word_count = h.words;
            }
        }
    }
    ncg::g_free(data);
    return words;
}

static uint32_t *spirv_lookup(int stage, const char *glsl, uint64_t *word_count, bool compile)
{
    *word_count = 0;
    size_t n = strlen(glsl);
    uint64_t number = hle_fnv64(glsl, n) ^ (uint64_t)stage;
    uint64_t check = hle_fnv64(glsl, n, 0x84222325cbf29ce4ull);
    char path[PCACHE_PATH + 32];
    path[0] = 0;
    if (g_pc.spirv_dir[0]) {
        snprintf(path, sizeof path, "%s/%016llx-%d.spv", g_pc.spirv_dir, (unsigned long long)number, stage);
        if (uint32_t *w = spirv_read(path, n, check, word_count)) {
            g_pc.hits.fetch_add(1, std::memory_order_relaxed);
            return w;
        }
    }
    if (!compile)
        return nullptr;
    uint64_t count = 0;
    uint32_t *w = hle_glsl_compile(stage, glsl, &count);
    g_pc.misses.fetch_add(1, std::memory_order_relaxed);
    if (!w)
        return nullptr;
    *word_count = count;
    // A text longer than 4 GiB or a module of more than 4 G words cannot be described by the header.
    if (path[0] && n <= UINT32_MAX && count <= UINT32_MAX) {
        uint8_t *file = (uint8_t *)malloc(HLE_SPV_HEADER + 4 * count);
        if (file) {
            HleSpvHeader h{HLE_SPV_MAGIC, (uint32_t)n, check, (uint32_t)count, 0};
            memcpy(file, &h, sizeof h);
            memcpy(file + HLE_SPV_HEADER, w, 4 * count);
            // Threads compiling the same new text at once each write under a temporary name of their
            // own; the last rename wins with identical bytes.
            nc_write_file_atomic(path, file, HLE_SPV_HEADER + 4 * count);
            free(file);
        }
    }
    return w;
}

uint32_t *hle_spirv_get(int stage, const char *glsl, uint64_t *word_count)
{
    return spirv_lookup(stage, glsl, word_count, true);
}

uint32_t *hle_spirv_peek(int stage, const char *glsl, uint64_t *word_count)
{
    return spirv_lookup(stage, glsl, word_count, false);
}

// --- The Vulkan pipeline cache

static void write_blob()
{
    const VolkDeviceTable &t = g_hvk.table;
    uint64_t t0 = nc_mono_ns();
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkPipelineCache merged = VK_NULL_HANDLE;
    if (t.vkCreatePipelineCache(g_hvk.device, &ci, nullptr, &merged) != VK_SUCCESS)
        return;
    size_t size = 0;
    void *data = nullptr;
    bool ok = t.vkMergePipelineCaches(g_hvk.device, merged, 1, &g_pc.cache) == VK_SUCCESS;
    uint64_t t1 = nc_mono_ns();
    if (ok && t.vkGetPipelineCacheData(g_hvk.device, merged, &size, nullptr) == VK_SUCCESS && size) {
        data = malloc(size);
        if (data && t.vkGetPipelineCacheData(g_hvk.device, merged, &size, data) != VK_SUCCESS)
            size = 0;
    }
    t.vkDestroyPipelineCache(g_hvk.device, merged, nullptr);
    uint64_t t2 = nc_mono_ns();
    if (data && size && nc_write_file_atomic(g_pc.blob_path, data, size) == 0)
        hle_log(k_tag,
                "pipeline cache saved: %zu bytes (merged in %.1f ms, serialized in %.1f ms, written in %.1f ms), "
                "spirv hits=%llu misses=%llu",
                size, (double)(t1 - t0) / 1e6, (double)(t2 - t1) / 1e6, (double)(nc_mono_ns() - t2) / 1e6,
                (unsigned long long)g_pc.hits.load(), (unsigned long long)g_pc.misses.load());
    free(data);
}

// The save thread decides when to write: a minute after the last save while pipelines keep being
// compiled, or once a burst of compiles has been over for half a second, so a short run (or the last
// minute of a long one) reaches the file too. It wakes on its own, as a guest may stop swapping.
static void *save_loop(void *)
{
    uint64_t saved = 0, seen = 0, seen_us = now_us(), last_us = now_us();
    for (;;) {
        hle_sem_timedwait(&g_pc.sem, 250);
        uint64_t compiled = g_pc.compiled.load(std::memory_order_relaxed), now = now_us();
        if (compiled != seen) {
            seen = compiled;
            seen_us = now;
        }
        if (compiled == saved || (now - seen_us < PCACHE_QUIET_US && now - last_us < PCACHE_SAVE_US))
            continue;
        write_blob();
        saved = compiled;
        last_us = now;
    }
    return nullptr;
}

void hle_pcache_init()
{
    ncg::gchar *data = nullptr;
    ncg::gsize len = 0;
    g_pc.blob_path[0] = 0;
    if (!hle_pipe_nocache()) {
        const char *base = hle_host_base_path();
        char dir[PCACHE_PATH];
        snprintf(dir, sizeof dir, "%shle_spirv%s", base, g_hle_glsl_vk11 ? "-vk11" : "");
        hle_spirv_open(dir);
        snprintf(dir, sizeof dir, "%shle_pipeline_cache", base);
        if (ncg::g_mkdir_with_parents(dir, 0700) == 0) {
            uint32_t stamp, id = g_hle_render_host.title_id ? g_hle_render_host.title_id(&stamp) : 0;
            snprintf(g_pc.blob_path, sizeof g_pc.blob_path, "%s/%08x.bin", dir, id);
            if (!ncg::g_file_get_contents(g_pc.blob_path, &data, &len, nullptr))
                data = nullptr, len = 0;
        }
        char old[PCACHE_PATH];
        snprintf(old, sizeof old, "%shle_pipeline_cache.bin", base);
        struct stat st;
        if (stat(old, &st) == 0 && nc_unlink(old) == 0)
            hle_log(k_tag, "the shared pipeline cache removed (%lld bytes): one per title now", (long long)st.st_size);
    } else {
        hle_spirv_open(nullptr);
    }
    const VolkDeviceTable &t = g_hvk.table;
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = len;
    ci.pInitialData = data;
    g_pc.cache = VK_NULL_HANDLE;
    if (t.vkCreatePipelineCache(g_hvk.device, &ci, nullptr, &g_pc.cache) != VK_SUCCESS) {
        g_pc.cache = VK_NULL_HANDLE;
        // Data of another driver version is refused: start empty and overwrite it at the next save.
        ci.initialDataSize = 0;
        ci.pInitialData = nullptr;
        if (len && t.vkCreatePipelineCache(g_hvk.device, &ci, nullptr, &g_pc.cache) != VK_SUCCESS)
            g_pc.cache = VK_NULL_HANDLE;
    }
    ncg::g_free(data);
    hle_log(k_tag, "pipeline cache %s: %zu bytes", g_pc.blob_path[0] ? g_pc.blob_path : "(none)", (size_t)len);
    g_pc.compiled = 0;
    if (g_pc.cache && g_pc.blob_path[0] && !g_pc.thread_started) {
        hle_sem_init(&g_pc.sem, 0);
        g_pc.thread_started = hle_thread_create(&g_pc.thread, "hle.pcache", save_loop, nullptr, 1) == 0;
    }
}

VkPipelineCache hle_pcache_get()
{
    return g_pc.cache;
}

void hle_pcache_compiled()
{
    g_pc.compiled.fetch_add(1, std::memory_order_relaxed);
}

void hle_pcache_save(bool force)
{
    if (!g_pc.cache || !g_pc.blob_path[0])
        return;
    if (force)
        write_blob();
    else if (g_pc.thread_started)
        hle_sem_post(&g_pc.sem);
}
