// Timing of the time spent inside the Vulkan driver.
#include "hw/xbox/hle/vk/diag/vkprof.h"

#include "hw/xbox/hle/util/prof.h"
#include "hw/xbox/hle/vk/render/batch.h"

#include <atomic>
#include <unistd.h>

// Replaces driver entries in a Vulkan device table with wrappers that time the call and add the
// span to a record owned by the calling thread. hle_vkprof_request has to come before
// hle_vkprof_install, which saves the table in raw and then overwrites its pointers. From then on
// a call runs through Wrap, whose Span reads a clock on both sides of the saved entry and adds the
// difference. Readers copy the records with atomic loads while their owners go on writing.
static struct {
    std::atomic<bool> requested, on;
    VolkDeviceTable raw;                       // the entries as they were before the wrappers
    HleVkProfThread rec[HLE_VKPROF_THREADS];   // each written by its thread only (relaxed stores)
    std::atomic<uint32_t> used;
} g_vp;

static thread_local HleVkProfThread *t_rec;
static thread_local bool t_full;   // no record was left for this thread: its calls go untimed

// Entries that may block or run long: timed by the thread's CPU clock.
#define VKPROF_CPU(X)                                                                                           \
    X(vkQueueSubmit) X(vkQueueSubmit2) X(vkQueueWaitIdle) X(vkDeviceWaitIdle) X(vkWaitSemaphores)               \
    X(vkWaitForFences) X(vkQueuePresentKHR) X(vkAcquireNextImageKHR) X(vkGetQueryPoolResults)                   \
    X(vkCreateGraphicsPipelines) X(vkCreateComputePipelines) X(vkMergePipelineCaches) X(vkGetPipelineCacheData)
// The other entries the renderer calls outside command buffers: timed by the time-stamp counter.
#define VKPROF_TICKS(X)                                                                                         \
    X(vkAllocateCommandBuffers) X(vkAllocateDescriptorSets) X(vkAllocateMemory) X(vkBeginCommandBuffer)         \
    X(vkBindBufferMemory) X(vkBindImageMemory) X(vkCreateBuffer) X(vkCreateCommandPool)                         \
    X(vkCreateDescriptorPool) X(vkCreateDescriptorSetLayout) X(vkCreateFence) X(vkCreateImage)                  \
    X(vkCreateImageView) X(vkCreatePipelineCache) X(vkCreatePipelineLayout) X(vkCreateQueryPool)                \
    X(vkCreateSampler) X(vkCreateSemaphore) X(vkCreateShaderModule) X(vkDestroyBuffer) X(vkDestroyCommandPool)  \
    X(vkDestroyDescriptorPool) X(vkDestroyDescriptorSetLayout) X(vkDestroyFence) X(vkDestroyImage)              \
    X(vkDestroyImageView) X(vkDestroyPipeline) X(vkDestroyPipelineCache) X(vkDestroyPipelineLayout)             \
    X(vkDestroyQueryPool) X(vkDestroySampler) X(vkDestroySemaphore) X(vkDestroyShaderModule)                    \
    X(vkFlushMappedMemoryRanges) X(vkFreeCommandBuffers) X(vkFreeDescriptorSets) X(vkFreeMemory)                \
    X(vkGetBufferMemoryRequirements) X(vkGetFenceStatus) X(vkGetImageMemoryRequirements)                        \
    X(vkGetImageSubresourceLayout) X(vkGetSemaphoreCounterValue) X(vkInvalidateMappedMemoryRanges)              \
    X(vkMapMemory) X(vkResetCommandBuffer) X(vkResetCommandPool) X(vkResetDescriptorPool) X(vkResetFences)      \
    X(vkResetQueryPool) X(vkSignalSemaphore) X(vkUnmapMemory) X(vkUpdateDescriptorSets)

static HleVkProfThread *self_rec()
{
    // Both thread-locals are tested so that a thread turned away once does not take another number
    // from the counter at its next call.
    if (t_rec || t_full)
        return t_rec;
    uint32_t i = g_vp.used.fetch_add(1, std::memory_order_relaxed);
    // The counter is not taken back when the table is full, so used can exceed HLE_VKPROF_THREADS;
    // with 64 records a 65th thread gets i = 64 and no record. Readers must therefore bound their
    // loops by both values.
    if (i >= HLE_VKPROF_THREADS) {
        t_full = true;
        return nullptr;
    }
    t_rec = &g_vp.rec[i];
    __atomic_store_n(&t_rec->tid, (int32_t)gettid(), __ATOMIC_RELEASE);
    return t_rec;
}

static void add(uint64_t *field, uint64_t n)
{
    __atomic_store_n(field, *field + n, __ATOMIC_RELAXED);   // one writer; other threads read
}

// The span of one call: opened before the entry, closed after it returns.
template <bool Cpu> struct Span {
    uint64_t t0;
    Span() : t0(Cpu ? hle_prof_thread_ns() : hle_prof_ticks()) {}
    ~Span()
    {
        // The end time is read before self_rec, so claiming a record at a thread's first call is
        // not counted as driver time.
        uint64_t t1 = Cpu ? hle_prof_thread_ns() : hle_prof_ticks();
        if (HleVkProfThread *r = self_rec()) {
            add(Cpu ? &r->cpu_ns : &r->ticks, t1 - t0);
            add(&r->calls, 1);
        }
    }
};

// The table member is a template argument, so each entry gets its own static function with the
// exact signature of the pointer it replaces. The specialization takes the return and argument
// types from the PFN type.
template <auto Entry, bool Cpu, class Fn> struct Wrap;
template <auto Entry, bool Cpu, class R, class... A> struct Wrap<Entry, Cpu, R (*)(A...)> {
    static R call(A... a)
    {
        // The span closes after the return value has been made, which also lets the same body
        // serve entries that return void.
        Span<Cpu> s;
        return (g_vp.raw.*Entry)(a...);
    }
};

void hle_vkprof_request()
{
    hle_prof_calibrate();
    g_vp.requested.store(true);
}

bool hle_vkprof_on()
{
    return g_vp.on.load(std::memory_order_relaxed);
}

void hle_vkprof_install(VolkDeviceTable *t)
{
    if (!g_vp.requested.load() || g_vp.on.load())
        return;   // one table, once: wrapping the wrappers would call them forever
    // The copy must come before the pointers are replaced, since the wrappers call through raw.
    // Entries the driver left null stay null below, so callers can still test for them.
    g_vp.raw = *t;
#define VKPROF_PUT(f, cpu)                                                                                      \
    if (t->f)                                                                                                   \
        t->f = Wrap<&VolkDeviceTable::f, cpu, PFN_##f>::call;
#define VKPROF_PUT_CPU(f) VKPROF_PUT(f, true)
#define VKPROF_PUT_TICKS(f) VKPROF_PUT(f, false)
    VKPROF_CPU(VKPROF_PUT_CPU)
    VKPROF_TICKS(VKPROF_PUT_TICKS)
    HLE_BATCH_WRAPPED(VKPROF_PUT_TICKS)
#undef VKPROF_PUT_TICKS
#undef VKPROF_PUT_CPU
#undef VKPROF_PUT
    g_vp.on.store(true);
}

static HleVkProfThread load(const HleVkProfThread &r)
{
    return {__atomic_load_n(&r.tid, __ATOMIC_ACQUIRE), __atomic_load_n(&r.ticks, __ATOMIC_RELAXED),
            __atomic_load_n(&r.cpu_ns, __ATOMIC_RELAXED), __atomic_load_n(&r.calls, __ATOMIC_RELAXED)};
}

HleVkProfThread hle_vkprof_self()
{
    return t_rec ? load(*t_rec) : HleVkProfThread{};
}

uint32_t hle_vkprof_threads(HleVkProfThread *out, uint32_t cap)
{
    uint32_t used = g_vp.used.load(std::memory_order_relaxed), n = 0;
    for (uint32_t i = 0; i < used && i < HLE_VKPROF_THREADS && n < cap; i++) {
        HleVkProfThread r = load(g_vp.rec[i]);
        // A thread takes its number before it stores its tid; a record caught between the two
        // still has tid 0 and is skipped.
        if (r.tid)
            out[n++] = r;
    }
    return n;
}

double hle_vkprof_ns_per_tick()
{
    return g_hle_prof_ns_per_tick.load();
}

static void empty_entry(VkCommandBuffer, float) {}

// Runs 200000 timed empty calls. The thread clock around the loop gives the whole cost per call,
// the record's tick growth gives the part inside the span, and the difference is the part outside.
// With 60 ns in all and 25 ns inside, 35 ns is outside.
void hle_vkprof_overhead(double *outside_ns, double *inside_ns)
{
    // The volatile pointer forces a real indirect call, as a driver entry would be; a direct call
    // to an empty function could be removed.
    static void (*volatile s_entry)(VkCommandBuffer, float) = empty_entry;
    const uint32_t n = 200000;
    HleVkProfThread r0 = hle_vkprof_self();
    uint64_t c0 = hle_prof_thread_ns();
    for (uint32_t i = 0; i < n; i++) {
        Span<false> s;
        s_entry(VK_NULL_HANDLE, 1.0f);
    }
    double total = (double)(hle_prof_thread_ns() - c0) / n;
    HleVkProfThread r1 = hle_vkprof_self();
    *inside_ns = (double)(r1.ticks - r0.ticks) * hle_vkprof_ns_per_tick() / n;
    *outside_ns = total - *inside_ns;
    // The loop's calls count as none of the driver's.
    if (t_rec) {
        // Adding the negated difference subtracts by unsigned wrap-around: 1000 ticks before and
        // 1400 after the loop go back to 1000.
        add(&t_rec->ticks, 0 - (r1.ticks - r0.ticks));
        add(&t_rec->calls, 0 - (r1.calls - r0.calls));
    }
}
