/*
 * Follows the GPU through one timeline semaphore and runs queued work, mostly writes into guest
 * memory, once a given value is reached. A landing is queued with its value, and the kinds that
 * read back GPU data also need a copy report before that value lands. The watcher thread, or a
 * thread in hle_tl_wait, reads the counter, runs the due landings under one lock and only then
 * raises the completed value. Whoever sees a value completed can therefore rely on its landings
 * having run. After a device loss everything pending is run and both progress values go to their
 * maximum.
 */
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/util/hitch_state.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/tex/xg.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/util/thread.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <atomic>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

static struct {
    VkSemaphore sem;
    std::atomic<uint64_t> submitted;   // written by the render thread only
    std::atomic<uint64_t> completed;   // raised by compare-and-swap; all ones after loss
    // Wait slices of the watcher that ran out; hle_tl_wait does not add to it.
    std::atomic<uint64_t> timeouts;
    pthread_t thread;
    HleEvent wake;
    // Called from the watcher thread only, after the landings of that value; may be null.
    void (*on_complete)(uint64_t);
} g_tl;

static struct {
    // Also held while land_one runs, done callbacks included.
    pthread_mutex_t lock;                  // guards the table, count and landed
    HleLanding entries[HLE_TL_LANDINGS];   // pending, in queuing order
    std::atomic<uint32_t> count;
    std::atomic<uint64_t> landed;          // landings have run through this value
} g_land = {PTHREAD_MUTEX_INITIALIZER, {}, {}, {}};

VkSemaphore hle_tl_sem()
{
    return g_tl.sem;
}

void hle_tl_signaled(uint64_t value)
{
    // The value is stored before the event is set, so a watcher woken by the event finds it.
    g_tl.submitted.store(value, std::memory_order_release);
    hle_event_set(&g_tl.wake);
}

uint64_t hle_tl_submitted()
{
    return g_tl.submitted.load(std::memory_order_acquire);
}

uint64_t hle_tl_completed()
{
    return g_tl.completed.load(std::memory_order_acquire);
}

uint64_t hle_tl_timeouts()
{
    return g_tl.timeouts.load();
}

// The watcher and waiting threads may arrive with different counter readings. The loop only ever
// raises the value, so a late smaller reading changes nothing and the all-ones value after a loss
// stays. A failed exchange reloads cur.
static void raise_completed(uint64_t v)
{
    uint64_t cur = g_tl.completed.load();
    while (cur < v && !g_tl.completed.compare_exchange_weak(cur, v)) {
    }
}

VkResult hle_tl_sem_wait(VkSemaphore sem, uint64_t value, uint64_t timeout_ns)
{
    const VolkDeviceTable &t = g_hvk.table;
    // With the quirk set, vkWaitSemaphores is avoided and the counter is polled every half
    // millisecond instead. The value is tested before the deadline, so even a timeout of 0 gets
    // one look at the counter.
    if (!(g_hle_quirks.load(std::memory_order_relaxed) & HLE_Q_NO_SEM_WAIT)) {
        VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
        wi.semaphoreCount = 1;
        wi.pSemaphores = &sem;
        wi.pValues = &value;
        return t.vkWaitSemaphores(g_hvk.device, &wi, timeout_ns);
    }
    uint64_t deadline = nc_mono_ns() + timeout_ns;
    for (;;) {
        uint64_t v = 0;
        VkResult r = t.vkGetSemaphoreCounterValue(g_hvk.device, sem, &v);
        if (r != VK_SUCCESS)
            return r;
        if (v >= value)
            return VK_SUCCESS;
        if (nc_mono_ns() >= deadline)
            return VK_TIMEOUT;
        struct timespec ts = {0, 500000};
        nc_nanosleep(&ts, nullptr);
    }
}

// The host address landed data is read from.
static uint8_t *land_base()
{
    // The capacity checks in land_one and land_depth choose between the two buffers by the same
    // test and must stay in step with this line.
    return g_hland.buffer ? (uint8_t *)g_hland.mapped : (uint8_t *)g_harena.mapped;
}

// Smallest power of two not below v: 640 gives 1024, and 0 or 1 gives 1. The second test stops at
// the top bit, since one more shift would make p 0 and the loop endless.
static uint32_t pow2(uint32_t v)
{
    uint32_t p = 1;
    while (p < v && p < 0x80000000u)
        p <<= 1;
    return p;
}

// Makes [off, off + size) of a landing buffer that is not host-coherent visible to the host.
static void land_invalidate(uint64_t off, uint64_t size)
{
    if (!g_hland.buffer || g_hland_coherent)
        return;
    uint64_t atom = g_hvk.props.limits.nonCoherentAtomSize ? g_hvk.props.limits.nonCoherentAtomSize : 1;
    uint64_t lo = off / atom * atom;
    // Vulkan wants the range on atom boundaries, so it grows outwards. With an atom of 64, offset
    // 100 and size 50 become 64 to 192. The clamp keeps the rounded end inside the buffer.
    uint64_t hi = (off + size + atom - 1) / atom * atom;
    if (hi > g_hland.arena.capacity)
        hi = g_hland.arena.capacity;
    VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, g_hland.memory, lo, hi - lo};
    g_hvk.table.vkInvalidateMappedMemoryRanges(g_hvk.device, 1, &r);
}

// The guest bytes a depth landing writes: rows of its pitch, or the power-of-two swizzled image.
static uint64_t depth_guest_bytes(const HleLanding *e)
{
    // The four listed codes take 4 bytes per guest word, all others 2.
    uint32_t b = e->zcode == 0x2A || e->zcode == 0x2B || e->zcode == 0x2E || e->zcode == 0x2F ? 4 : 2;
    // Pitch 0 marks a swizzled target. A 640 x 480 image with 4-byte words then covers 1024 x 512
    // x 4 = 2,097,152 bytes, against 1,228,800 as rows with a pitch of 2560. Height 0 gives 0 for
    // rows, which land_depth refuses.
    if (!e->dst_pitch)
        return (uint64_t)pow2(e->width) * pow2(e->height) * b;
    return e->height ? (uint64_t)e->dst_pitch * (e->height - 1) + (uint64_t)e->width * b : 0;
}

// Converts the depth and stencil planes read back at render scale into guest words. Returns false,
// with guest memory untouched, when no copy was reported, the guest range does not exist or the
// planes would pass the end of the buffer.
static bool land_depth(const HleLanding *e)
{
    uint64_t need = depth_guest_bytes(e), sw = (uint64_t)e->width * e->zscale, sh = (uint64_t)e->height * e->zscale;
    uint64_t plane = sw * sh * hle_zstore_bytes(e->zstore), planes = plane + (hle_zstore_stencil(e->zstore) ? sw * sh : 0);
    // The size test comes before the cast, so a size above 32 bits cannot be cut down to a small
    // range that would pass.
    uint8_t *dst = e->copied == 1 && need && need <= 0xFFFFFFFFu ? hle_pa_ptr(e->dst, (uint32_t)need) : nullptr;
    uint8_t *base = land_base();
    uint64_t cap = g_hland.buffer ? g_hland.arena.capacity : g_harena.arena.capacity;
    if (!dst || !base || !planes || e->src + planes > cap)
        return false;
    land_invalidate(e->src, planes);
    const uint8_t *depth = base + e->src;
    const uint8_t *stencil = hle_zstore_stencil(e->zstore) ? depth + plane : nullptr;
    return hle_zconv_to_guest(e->zstore, depth, stencil, (uint32_t)sw, e->zscale, e->zcode, e->width, e->height,
                              e->dst_pitch, dst);
}

// Runs one landing and reports to its callback, on whichever thread got here. All callers hold
// g_land.lock, so a done callback must not queue a landing, report a copy or wait on the timeline.
static void land_one(HleLanding *e)
{
    bool ok = false;
    if (e->kind == HLE_LAND_DEPTH) {
        ok = land_depth(e);
    } else if (e->kind == HLE_LAND_ROWS || e->kind == HLE_LAND_SWZ) {
        // The swizzled image covers the power-of-two extent of its size: that much guest RAM must exist.
        uint64_t need = e->size;
        if (e->kind == HLE_LAND_SWZ)
            need = (uint64_t)pow2(e->width) * pow2(e->height) * e->bpp;
        // Without a copy report the GPU never filled the landing space, so dst stays null and ok
        // stays false.
        uint8_t *dst = e->copied == 1 && need <= 0xFFFFFFFFu ? hle_pa_ptr(e->dst, (uint32_t)need) : nullptr;
        uint8_t *base = land_base();
        uint64_t cap = g_hland.buffer ? g_hland.arena.capacity : g_harena.arena.capacity;
        if (dst && base && (uint64_t)e->src + e->size <= cap) {
            land_invalidate(e->src, e->size);
            if (e->kind == HLE_LAND_SWZ) {
                // The read-back rows are tightly packed, hence a source pitch of width times bytes
                // per pixel.
                hle_xg_swizzle_rect(base + e->src, e->width * e->bpp, nullptr, dst, e->width, e->height, 0, 0, e->bpp);
            } else {
                // Every row lies inside [dst, dst + size): the copy report checked the extent.
                for (uint32_t r = 0; r < e->rows; r++)
                    memcpy(dst + (uint64_t)r * e->src_pitch, base + e->src + (uint64_t)r * e->src_pitch, e->row_bytes);
            }
            ok = true;
        }
    } else if (e->kind == HLE_LAND_COPY) {
        // This kind copies guest memory to guest memory and needs no copy report. Each row is
        // checked by itself: a row outside guest RAM is skipped, the others are still copied and
        // ok is true regardless. The two ranges may overlap, hence memmove.
        for (uint32_t r = 0; r < e->rows; r++) {
            uint64_t s = (uint64_t)e->src + (uint64_t)r * e->src_pitch, d = (uint64_t)e->dst + (uint64_t)r * e->dst_pitch;
            uint8_t *sp = s <= 0xFFFFFFFFu ? hle_pa_ptr((uint32_t)s, e->row_bytes) : nullptr;
            uint8_t *dp = d <= 0xFFFFFFFFu ? hle_pa_ptr((uint32_t)d, e->row_bytes) : nullptr;
            if (sp && dp)
                memmove(dp, sp, e->row_bytes);
        }
        ok = true;
    } else if (e->kind == HLE_LAND_NOTE) {
        ok = true;
    }
    // Called on failure too, so the queuing side always learns that the landing is finished.
    if (e->done)
        e->done(e->arg, ok);
}

// Runs all landings due at v, then publishes v as completed. The order matters: raising completed
// first would let a reader use guest memory before the data is there.
static void land_pass(uint64_t v)
{
    if (v > g_land.landed.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&g_land.lock);
        // Tested again under the lock, because another thread may have landed v while this one
        // waited for it.
        if (v > g_land.landed.load()) {
            uint32_t n = g_land.count.load(), kept = 0;
            for (uint32_t i = 0; i < n; i++) {
                if (g_land.entries[i].value <= v)
                    land_one(&g_land.entries[i]);
                else
                    g_land.entries[kept++] = g_land.entries[i];
            }
            g_land.count.store(kept);
            g_land.landed.store(v);
        }
        pthread_mutex_unlock(&g_land.lock);
    }
    raise_completed(v);
}

static uint64_t counter()
{
    // A failed query leaves 0, which lands nothing and raises nothing.
    uint64_t v = 0;
    g_hvk.table.vkGetSemaphoreCounterValue(g_hvk.device, g_tl.sem, &v);
    return v;
}

static void *watch(void *)
{
    uint64_t seen = 0;
    for (;;) {
        // The reset must come before the tests below. A submit or loss arriving after them sets
        // the event again, so the wait returns at once instead of missing it.
        hle_event_reset(&g_tl.wake);
        if (hle_vk_lost())
            return nullptr;
        // Nothing is in flight, so the thread sleeps until the next submit or a loss.
        if (seen >= g_tl.submitted.load(std::memory_order_acquire)) {
            hle_event_wait(&g_tl.wake);
            continue;
        }
        // Waits for the next value only, and in slices, so that a loss is noticed between them. A
        // slice that runs out is no error; every tenth is logged and the loop goes round.
        VkResult r = hle_tl_sem_wait(g_tl.sem, seen + 1, HLE_TL_SLICE_NS);
        if (r == VK_TIMEOUT) {
            uint64_t n = g_tl.timeouts.fetch_add(1) + 1;
            if (n % 10 == 0)
                hle_log(k_tag, "GPU has not reached %llu for %llu s", (unsigned long long)(seen + 1),
                        (unsigned long long)(n / 10));
            continue;
        }
        if (r != VK_SUCCESS) {
            hle_log(k_tag, "%s failed for %llu: submitted %llu, completed %llu", "vkWaitSemaphores (timeline)",
                    (unsigned long long)(seen + 1), (unsigned long long)hle_tl_submitted(),
                    (unsigned long long)hle_tl_completed());
            hle_vk_lose(r, "vkWaitSemaphores (timeline)");
            return nullptr;
        }
        // The GPU may be further along than the value waited for. After waiting for 5 with the
        // counter at 8, one pass lands 5 to 8 and on_complete is called once, with 8.
        uint64_t v = counter();
        land_pass(v);
        if (g_tl.on_complete)
            g_tl.on_complete(v);
        seen = v;
    }
}

int hle_tl_init(void (*on_complete)(uint64_t))
{
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    // Value 0 counts as reached from the start, so submits must signal from 1 upwards.
    ti.initialValue = 0;
    VkSemaphoreCreateInfo ci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    ci.pNext = &ti;
    if (g_hvk.table.vkCreateSemaphore(g_hvk.device, &ci, nullptr, &g_tl.sem) != VK_SUCCESS) {
        g_tl.sem = VK_NULL_HANDLE;
        return -1;
    }
    // The callback and the event must be in place before the thread starts, because watch uses
    // both.
    g_tl.on_complete = on_complete;
    hle_event_init(&g_tl.wake, false);
    hle_thread_create(&g_tl.thread, "hle.timeline", watch, nullptr, 1);
    return 0;
}

// Blocks until value is completed, which includes its landings. The value must be one that gets
// signalled, since timeouts only lead to another slice.
void hle_tl_wait(uint64_t value)
{
    if (hle_tl_completed() >= value)
        return;
    uint32_t hitch = hle_render_mark(HLE_HITCH_GPU);
    while (hle_tl_completed() < value) {
        VkResult r = hle_tl_sem_wait(g_tl.sem, value, HLE_TL_SLICE_NS);
        // A failed wait does not leave the loop by itself: it ends when completed reaches value,
        // which hle_tl_lose brings about by storing the maximum.
        if (r != VK_SUCCESS && r != VK_TIMEOUT) {
            hle_log(k_tag, "%s failed for %llu: submitted %llu, completed %llu", "vkWaitSemaphores",
                    (unsigned long long)value, (unsigned long long)hle_tl_submitted(),
                    (unsigned long long)hle_tl_completed());
            hle_vk_lose(r, "vkWaitSemaphores");
            continue;
        }
        if (hle_tl_completed() >= value)
            break;
        // The waiting thread lands what is due itself instead of depending on the watcher to be
        // scheduled. After a timeout this still picks up earlier values.
        land_pass(counter());
    }
    hle_render_restore(hitch);
}

// Runs every pending landing whatever its value, as the GPU will reach no more, so that each
// callback is still made. A second call finds landed at the maximum and runs nothing again.
void hle_tl_lose()
{
    pthread_mutex_lock(&g_land.lock);
    if (g_land.landed.load() != HLE_TL_LOST) {
        uint32_t n = g_land.count.load();
        for (uint32_t i = 0; i < n; i++)
            land_one(&g_land.entries[i]);
        g_land.count.store(0);
        // From here on queue runs new landings at once instead of storing them.
        g_land.landed.store(HLE_TL_LOST);
    }
    pthread_mutex_unlock(&g_land.lock);
    g_tl.completed.store(HLE_TL_LOST);
    hle_event_set(&g_tl.wake);
}

static bool queue(const HleLanding &e)
{
    pthread_mutex_lock(&g_land.lock);
    bool ok = true;
    // Compared with landed and not completed, because landed changes under this same lock; no
    // landing can slip in behind the pass that should have run it. With landed at 12, value 12
    // runs at once and 13 is stored. Kinds that need a copy report have none yet when run here, so
    // they report failure.
    if (e.value <= g_land.landed.load()) {
        HleLanding now = e;
        land_one(&now);
    } else if (g_land.count.load() < HLE_TL_LANDINGS) {
        g_land.entries[g_land.count.load()] = e;
        g_land.count.fetch_add(1);
    } else {
        // The table is full: nothing is stored and done is not called, so the caller must handle
        // the false result.
        ok = false;
    }
    pthread_mutex_unlock(&g_land.lock);
    return ok;
}

// Only the extent is known at this point; pitch, row width and row count come later from
// hle_tl_land_copied.
bool hle_tl_land(uint64_t value, uint32_t land_off, uint32_t pa, uint32_t size)
{
    HleLanding e{};
    e.value = value;
    e.kind = HLE_LAND_ROWS;
    e.src = land_off;
    e.dst = pa;
    e.size = size;
    return queue(e);
}

bool hle_tl_land_swz(uint64_t value, uint32_t land_off, uint32_t pa, uint32_t width, uint32_t height, uint32_t bpp,
                     HleLandFn done, uint32_t arg)
{
    HleLanding e{};
    e.value = value;
    e.kind = HLE_LAND_SWZ;
    e.src = land_off;
    e.dst = pa;
    uint64_t size = (uint64_t)width * height * bpp;
    e.size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)size;   // lands nothing: no RAM is that large
    e.width = width;
    e.height = height;
    e.bpp = bpp;
    e.done = done;
    e.arg = arg;
    return queue(e);
}

bool hle_tl_land_copy(uint64_t value, uint32_t src_pa, uint32_t src_pitch, uint32_t dst_pa, uint32_t dst_pitch,
                      uint32_t row_bytes, uint32_t rows, HleLandFn done, uint32_t arg)
{
    HleLanding e{};
    e.value = value;
    e.kind = HLE_LAND_COPY;
    e.src = src_pa;
    e.src_pitch = src_pitch;
    e.dst = dst_pa;
    e.dst_pitch = dst_pitch;
    e.row_bytes = row_bytes;
    e.rows = rows;
    e.done = done;
    e.arg = arg;
    return queue(e);
}

// Does no copying, only the callback. It runs after the landings queued before it with the same or
// a lower value.
bool hle_tl_land_note(uint64_t value, HleLandFn done, uint32_t arg)
{
    HleLanding e{};
    e.value = value;
    e.kind = HLE_LAND_NOTE;
    e.done = done;
    e.arg = arg;
    return queue(e);
}

// Reports that the GPU copy into land_off was recorded, and how its rows lie. It must come before
// the value lands, or the entry is gone and has failed. An entry already reported keeps its
// geometry.
void hle_tl_land_copied(uint32_t land_off, uint32_t pitch, uint32_t row_bytes, uint32_t rows)
{
    pthread_mutex_lock(&g_land.lock);
    uint32_t n = g_land.count.load();
    // Bytes from the first row's start to the last row's end: pitch 2560, 2560 bytes per row and
    // 480 rows give 1,228,800. A report that exceeds the queued size is ignored, which land_one
    // relies on when it writes rows.
    uint64_t limit = rows ? (uint64_t)pitch * (rows - 1) + row_bytes : 0;
    for (uint32_t i = 0; i < n; i++) {
        HleLanding &e = g_land.entries[i];
        if (e.src != land_off || e.copied || (e.kind != HLE_LAND_ROWS && e.kind != HLE_LAND_SWZ))
            continue;
        // A report without rows suits only swizzled landings, which take their geometry from
        // width, height and bpp.
        if (rows == 0 && e.kind != HLE_LAND_SWZ)
            continue;
        if (rows > 0 && e.kind == HLE_LAND_ROWS && limit > e.size)
            continue;
        e.src_pitch = pitch;
        e.row_bytes = row_bytes;
        e.rows = rows;
        e.copied = 1;
    }
    pthread_mutex_unlock(&g_land.lock);
}

bool hle_tl_land_depth(uint64_t value, uint32_t land_off, uint32_t pa, uint32_t width, uint32_t height,
                       uint32_t pitch, uint32_t code, HleLandFn done, uint32_t arg)
{
    // An unsupported code is refused before queuing. As with a full table, the result is false and
    // done is not called.
    if (!hle_zconv_format(code))
        return false;
    HleLanding e{};
    e.value = value;
    e.kind = HLE_LAND_DEPTH;
    e.src = land_off;
    e.dst = pa;
    e.width = width;
    e.height = height;
    e.dst_pitch = pitch;
    e.zcode = (uint8_t)code;
    e.done = done;
    e.arg = arg;
    return queue(e);
}

// Supplies the storage kind and render scale that land_depth needs to size the planes, known only
// once the copy is recorded.
void hle_tl_land_copied_depth(uint32_t land_off, uint8_t store, uint32_t scale)
{
    pthread_mutex_lock(&g_land.lock);
    uint32_t n = g_land.count.load();
    for (uint32_t i = 0; i < n; i++) {
        HleLanding &e = g_land.entries[i];
        if (e.src != land_off || e.copied || e.kind != HLE_LAND_DEPTH)
            continue;
        e.zstore = store;
        e.zscale = (uint8_t)scale;
        e.copied = 1;
    }
    pthread_mutex_unlock(&g_land.lock);
}

bool hle_tl_land_room(uint32_t n)
{
    // Read without the lock, so the answer holds only while no other thread queues. The 64-bit sum
    // keeps a large n from wrapping.
    return (uint64_t)g_land.count.load(std::memory_order_relaxed) + n <= HLE_TL_LANDINGS;
}

// The lowest pending value, or 0 when none is pending. 0 is free for that because queue runs value
// 0 at once. All entries are scanned, as they stand in queuing order and not by value.
uint64_t hle_tl_land_oldest()
{
    pthread_mutex_lock(&g_land.lock);
    uint64_t oldest = 0;
    for (uint32_t i = 0; i < g_land.count.load(); i++)
        if (!oldest || g_land.entries[i].value < oldest)
            oldest = g_land.entries[i].value;
    pthread_mutex_unlock(&g_land.lock);
    return oldest;
}
