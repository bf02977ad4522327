// Draw batching and the command wrappers.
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
    uint8_t list;             // a list batch: pieces follow each other without restart indices
    uint8_t arena;            // nothing written yet, and the held draw is indexed from the arena
    uint8_t written;          // the batch is written as indices from `start`
    const uint16_t *indices;  // arena: the held draw's indices
    uint32_t first, count;    // before indices: the first vertex (arena: first index) and the count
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
    if (g_b.arena) {
        hle_draw_ibuf_use(cmd);
        g_raw.vkCmdDrawIndexed(cmd, g_b.count, 1, g_b.first, (int32_t)g_b.base, 0);
        return;
    }
    if (!g_b.written) {
        // Strips held alone, and lists whose vertices follow each other: one plain draw.
        g_raw.vkCmdDraw(cmd, g_b.count, 1, g_b.first, 0);
        if (g_b.draws > 1) {
            add_total(&g_b.batches, 1);
            add_total(&g_b.batched, g_b.draws);
        }
        return;
    }
    g_raw.vkCmdBindIndexBuffer(cmd, g_b.buffer, (VkDeviceSize)g_b.start * 4, VK_INDEX_TYPE_UINT32);
    if (!g_b.list)
        g_raw.vkCmdSetPrimitiveRestartEnable(cmd, VK_TRUE);
    g_raw.vkCmdDrawIndexed(cmd, g_b.total, 1, 0, (int32_t)g_b.base, 0);
    if (!g_b.list)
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

// Vertices of one primitive of a list topology: a joined list must not carry a piece's spare vertices
// into the next piece's first primitive.
static uint32_t whole(uint32_t topology, uint32_t count)
{
    return topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST ? count - count % 3 : count;
}

// Whether `count` more indices, the largest `top` above the base, fit the region and the device.
static bool room(uint32_t count, uint64_t top)
{
    return (uint64_t)g_b.region_use + count <= HLE_BATCH_REGION &&
           top <= g_hvk.props.limits.maxDrawIndexedIndexValue;
}

// Writes `count` arena indices moved up by `shift`.
static void put_moved(const uint16_t *in, uint32_t count, uint32_t shift)
{
    uint32_t *out = g_b.map + g_b.region_base + g_b.region_use;
    for (uint32_t i = 0; i < count; i++)
        out[i] = in[i] + shift;
    g_b.region_use += count;
}

// The held draw becomes indices, when its region has room; false when it does not (the batch was
// recorded).
static bool to_indices()
{
    if (g_b.written)
        return true;
    if (!room(g_b.count, g_b.arena ? 0xFFFFu : g_b.count ? g_b.count - 1 : 0)) {
        record(g_b.cmd);
        return false;
    }
    g_b.start = g_b.region_base + g_b.region_use;
    if (g_b.arena)
        put_moved(g_b.indices, g_b.count, 0);
    else
        put_run(0, g_b.count);
    g_b.total = g_b.count;
    g_b.written = 1;
    g_b.arena = 0;
    return true;
}

// Holds a new batch of one draw, recording the one held before.
static void hold(VkCommandBuffer cmd, uint32_t topology, bool list, const uint16_t *indices, uint32_t first,
                 uint32_t count, uint32_t base)
{
    record(g_b.cmd);
    g_b.cmd = cmd;
    g_b.topology = topology;
    g_b.list = list;
    g_b.arena = indices != nullptr;
    g_b.written = 0;
    g_b.indices = indices;
    g_b.first = first;
    g_b.count = count;
    g_b.base = base;
    g_b.total = 0;
    g_b.draws = 1;
}

bool hle_batch_draw(VkCommandBuffer cmd, uint32_t topology, uint32_t first_vertex, uint32_t vertex_count)
{
    bool list = topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    if (!g_b.on || !vertex_count ||
        !(list || topology == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP || topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP ||
          topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN))
        return false;
    uint32_t n = whole(topology, vertex_count);
    if (g_b.cmd == cmd && g_b.topology == topology) {
        if (list && !g_b.written && !g_b.arena && first_vertex == g_b.first + g_b.count) {
            g_b.count += n;   // the vertices follow on: still one plain draw
            g_b.draws++;
            return true;
        }
        // Indices are relative to the base vertex; the largest must stay within what the device reads.
        uint32_t extra = list ? 0 : 1;
        if (to_indices() && first_vertex >= g_b.base &&
            room(n + extra, (uint64_t)first_vertex - g_b.base + (n ? n - 1 : 0))) {
            if (!list)
                g_b.map[g_b.region_base + g_b.region_use++] = HLE_BATCH_RESTART;
            put_run(first_vertex - g_b.base, n);
            g_b.total += n + extra;
            g_b.draws++;
            return true;
        }
    }
    hold(cmd, topology, list, nullptr, first_vertex, n, first_vertex);
    return true;
}

bool hle_batch_indexed(VkCommandBuffer cmd, uint32_t topology, const uint16_t *indices, uint32_t first_index,
                       uint32_t count, uint32_t vertex_offset)
{
    if (!g_b.on || !count || topology != VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST)
        return false;
    uint32_t n = whole(topology, count);
    if (g_b.cmd == cmd && g_b.topology == topology && to_indices() && vertex_offset >= g_b.base &&
        room(n, (uint64_t)vertex_offset - g_b.base + 0xFFFFu)) {
        put_moved(indices, n, vertex_offset - g_b.base);
        g_b.total += n;
        g_b.draws++;
        return true;
    }
    hold(cmd, topology, true, indices, first_index, n, vertex_offset);
    return true;
}
