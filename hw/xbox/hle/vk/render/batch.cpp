// Strip batching and the command wrappers.
#include "hw/xbox/hle/vk/render/batch.h"

#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

static const char *const k_tag = "Morvo-hle-back";

#define BATCH_BYTES ((VkDeviceSize)HLE_BATCH_REGIONS * HLE_BATCH_REGION * 4)   // 12 MiB
#define BATCH_VECTOR_MIN 16u   // runs this long are written eight indices at a time

static struct {
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint32_t *map;            // the whole buffer, mapped for the run
    uint8_t on;               // batching runs
    uint32_t region_base;     // in indices: the current frame slot's region
    uint32_t region_use;      // indices written there since its command buffer began
    VkCommandBuffer cmd;      // the held batch's command buffer; null = nothing held
    uint32_t topology;
    uint32_t first, count;    // the first draw's first vertex and vertex count
    uint32_t base;            // vertex offset of the indexed draw: the first draw's first vertex
    uint32_t start;           // where the batch's indices begin
    uint32_t total;           // indices written for the batch, restart indices included
    uint32_t draws;           // draws held
    uint64_t batches, batched;   // totals: indexed draws recorded, and the draws they held
} g_b;

static VolkDeviceTable g_raw;   // the table before the wrappers: what they and the batch record through

#define BATCH_NAME(f) #f,
static const char *const k_wrapped[] = {HLE_BATCH_WRAPPED(BATCH_NAME)};

const char *const *hle_batch_wrapped(uint32_t *count)
{
    *count = sizeof k_wrapped / sizeof k_wrapped[0];
    return k_wrapped;
}

static void add_total(uint64_t *counter, uint64_t n)
{
    __atomic_store_n(counter, *counter + n, __ATOMIC_RELAXED);   // one writer; other threads read
}

// Records the held batch into cmd, when it is held for cmd.
static void record(VkCommandBuffer cmd)
{
    if (!g_b.cmd || g_b.cmd != cmd)
        return;
    g_b.cmd = VK_NULL_HANDLE;
    if (g_b.draws == 1) {
        // A batch of one costs nothing extra: indices written for it stay unread.
        g_raw.vkCmdDraw(cmd, g_b.count, 1, g_b.first, 0);
        return;
    }
    g_raw.vkCmdBindIndexBuffer(cmd, g_b.buffer, (VkDeviceSize)g_b.start * 4, VK_INDEX_TYPE_UINT32);
    g_raw.vkCmdSetPrimitiveRestartEnable(cmd, VK_TRUE);
    g_raw.vkCmdDrawIndexed(cmd, g_b.total, 1, 0, (int32_t)g_b.base, 0);
    g_raw.vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    hle_draw_ibuf_lost();
    add_total(&g_b.batches, 1);
    add_total(&g_b.batched, g_b.draws);
}

// The wrapper of one entry: records the batch held for its command buffer, then the command itself.
template <auto Entry, class Fn> struct BatchWrap;
template <auto Entry, class R, class... A> struct BatchWrap<Entry, R (*)(VkCommandBuffer, A...)> {
    static R call(VkCommandBuffer cmd, A... a)
    {
        record(cmd);
        return (g_raw.*Entry)(cmd, a...);
    }
};

void hle_batch_install(VolkDeviceTable *t)
{
    if (g_raw.vkCmdDraw)
        return;   // one table is wrapped, once: wrapping the wrappers would call them forever
    g_raw = *t;
#define BATCH_PUT(f)                                                                                          \
    if (t->f)                                                                                                 \
        t->f = BatchWrap<&VolkDeviceTable::f, PFN_##f>::call;
    HLE_BATCH_WRAPPED(BATCH_PUT)
#undef BATCH_PUT
}

// MORVO_HLE_BATCH at 0 (or not a number), else a non-empty property at 0, turns batching off.
static bool switched_off()
{
    if (const char *e = nc_settings()->morvo_hle_batch) {
        char *end;
        long v = strtol(e, &end, 0);
        return end == e || v == 0;
    }
    char v[NC_PROP_VALUE_MAX];
    return hle_prop_get("debug.morvo.batch", v) > 0 && v[0] && strtol(v, nullptr, 0) == 0;
}

void hle_batch_init()
{
    g_b.on = 0;
    g_b.cmd = VK_NULL_HANDLE;
    if (switched_off()) {
        hle_log(k_tag, "strip batching %s", "off");
        return;
    }
    if (!g_hvk.caps.eds2) {
        hle_log(k_tag, "strip batching off: no dynamic primitive restart");
        return;
    }
    if (!g_b.map) {
        const VolkDeviceTable &t = g_raw;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = BATCH_BYTES;
        bi.usage = VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
        if (t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &g_b.buffer) != VK_SUCCESS) {
            g_b.buffer = VK_NULL_HANDLE;
            return;
        }
        const uint32_t host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        void *map;
        if (!hle_devmem_buffer(t, g_b.buffer, host | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, host, nullptr, &g_b.memory,
                               &map, nullptr)) {
            t.vkDestroyBuffer(g_hvk.device, g_b.buffer, nullptr);
            g_b.buffer = VK_NULL_HANDLE;
            hle_log(k_tag, "strip batching off: no index memory");
            return;
        }
        g_b.map = (uint32_t *)map;
    }
    g_b.on = g_b.map != nullptr;
    hle_log(k_tag, "strip batching %s (%u KiB of indices per frame slot)", g_b.on ? "on" : "off",
            HLE_BATCH_REGION * 4 / 1024);
}

bool hle_batch_on()
{
    return g_b.on;
}

void hle_batch_set(bool on)
{
    g_b.on = on && g_b.map;
}

void hle_batch_slot(uint32_t slot)
{
    g_b.region_base = slot % HLE_BATCH_REGIONS * HLE_BATCH_REGION;
    g_b.region_use = 0;
}

void hle_batch_flush(VkCommandBuffer cmd)
{
    record(cmd);
}

void hle_batch_stats(uint64_t *batches, uint64_t *draws)
{
    *batches = __atomic_load_n(&g_b.batches, __ATOMIC_RELAXED);
    *draws = __atomic_load_n(&g_b.batched, __ATOMIC_RELAXED);
}

// Writes `count` indices from `first` up at the region's end.
static void put_run(uint32_t first, uint32_t count)
{
    uint32_t *out = g_b.map + g_b.region_base + g_b.region_use;
    uint32_t i = 0;
    if (count >= BATCH_VECTOR_MIN) {
        __m128i v = _mm_add_epi32(_mm_set1_epi32((int)first), _mm_setr_epi32(0, 1, 2, 3));
        const __m128i four = _mm_set1_epi32(4), eight = _mm_set1_epi32(8);
        for (; i + 8 <= count; i += 8) {
            _mm_storeu_si128((__m128i *)(out + i), v);
            _mm_storeu_si128((__m128i *)(out + i + 4), _mm_add_epi32(v, four));
            v = _mm_add_epi32(v, eight);
        }
    }
    for (; i < count; i++)
        out[i] = first + i;
    g_b.region_use += count;
}

bool hle_batch_draw(VkCommandBuffer cmd, uint32_t topology, uint32_t first_vertex, uint32_t vertex_count)
{
    if (!g_b.on || !vertex_count)
        return false;
    if (g_b.cmd == cmd && g_b.topology == topology) {
        if (g_b.draws == 1) {
            // The held draw becomes indices first, when its region has room.
            if ((uint64_t)g_b.region_use + g_b.count > HLE_BATCH_REGION) {
                record(cmd);
            } else {
                g_b.start = g_b.region_base + g_b.region_use;
                put_run(0, g_b.count);
                g_b.total = g_b.count;
            }
        }
        // Indices are relative to the base vertex; the largest must stay within what the device reads.
        if (g_b.cmd && (uint64_t)g_b.region_use + vertex_count + 1 <= HLE_BATCH_REGION &&
            first_vertex >= g_b.base &&
            (uint64_t)first_vertex - g_b.base + vertex_count - 1 <= g_hvk.props.limits.maxDrawIndexedIndexValue) {
            g_b.map[g_b.region_base + g_b.region_use++] = HLE_BATCH_RESTART;
            put_run(first_vertex - g_b.base, vertex_count);
            g_b.total += vertex_count + 1;
            g_b.draws++;
            return true;
        }
    }
    record(g_b.cmd);
    g_b.cmd = cmd;
    g_b.topology = topology;
    g_b.first = g_b.base = first_vertex;
    g_b.count = vertex_count;
    g_b.total = 0;
    g_b.draws = 1;
    return true;
}
