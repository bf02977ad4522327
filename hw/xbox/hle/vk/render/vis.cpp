// Visibility tests: occlusion queries per pass, pending records carried by submits, reports written
// once the timeline passes them.
#include "hw/xbox/hle/vk/render/vis.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define VIS_UNSTAMPED 0xFFFFFFFFFFFFFFFFull   // not yet carried by a submit

struct VisRecord {
    uint32_t index;
    uint32_t divisor;
    uint32_t nparts;
    uint32_t slots[HLE_VIS_PARTS];
    uint32_t addr;     // guest physical; 0 = none
    uint32_t chained;  // the count runs on from the record before (no clear between them)
    uint64_t after;    // value of the submit carrying the queries; VIS_UNSTAMPED until then
    uint64_t expect;   // the value the front end expected (for the log)
};
static_assert(sizeof(VisRecord) == 104, "pending record");

struct VisState {
    VkQueryPool pool;
    uint8_t pool_failed;
    uint32_t next;       // query counter; slot = next mod HLE_VIS_QUERIES
    uint8_t open;        // counting: between op_vis_begin and op_vis_end
    uint8_t chain;       // the next report's count runs on from the last one's (no clear since)
    uint32_t carry;      // the last reaped record's count
    int32_t current;     // the running query's slot, -1 none
    uint32_t parts[HLE_VIS_PARTS];
    uint32_t nparts;
    VisRecord pending[HLE_VIS_PENDING];
    uint32_t npending;   // plain stores; read by the completion callback
    uint64_t overflow_logs;
    // A slot is reset from the host only once nothing can still read it: the GPU finished the submit
    // that carried its last use (slot_val) and no pending record holds it (slot_rec).
    uint64_t slot_val[HLE_VIS_QUERIES];   // 0 free; VIS_UNSTAMPED while no submit carries it
    uint8_t slot_rec[HLE_VIS_QUERIES];
    uint32_t stamp_from;                  // counter of the first query not yet carried by a submit
    int32_t visall;                       // -1 until read from the environment
    int32_t vislog;                       // records still to log
    uint8_t visoff;                       // no GPU queries (debug)
    HleVisStats stats;
};

static VisState g_vis = {.current = -1, .visall = -1};
static void (*g_written)(uint32_t pa);   // the report gate's mark, wired at the GPU's start
static std::atomic<uint64_t> g_reaped;   // the completed value of the last reap (render thread's store)

uint64_t hle_vis_reaped()
{
    return g_reaped.load(std::memory_order_acquire);
}

uint32_t hle_vis_pending()
{
    return __atomic_load_n(&g_vis.npending, __ATOMIC_RELAXED);
}

void hle_vis_set_off(bool off)
{
    g_vis.visoff = off;
}

bool hle_vis_off()
{
    return g_vis.visoff;
}

// The environment's switches, read once: at the first reap, or before a property replaces them.
static void read_switches()
{
    if (g_vis.visall >= 0)
        return;
    bool all = nc_settings()->morvo_hle_visall;
    const char *log = nc_settings()->morvo_hle_vislog;
    g_vis.visall = all ? 1 : 0;
    g_vis.vislog = log ? atoi(log) : 0;
}

bool hle_vis_set_all(bool all)
{
    read_switches();
    bool changed = g_vis.visall != (int32_t)all;
    g_vis.visall = all;
    return changed;
}

void hle_vis_set_log(int32_t records)
{
    read_switches();
    g_vis.vislog = records;
}

bool hle_back_vis_query_open()
{
    return g_vis.current >= 0;
}

void hle_vis_set_written(void (*written)(uint32_t pa))
{
    g_written = written;
}

HleVisStats hle_vis_stats()
{
    return g_vis.stats;
}

static void set_npending(uint32_t n)
{
    __atomic_store_n(&g_vis.npending, n, __ATOMIC_RELAXED);
}

// The 16-byte NV2A report: marker, value, 0.
static void write_report(uint32_t addr, uint32_t value)
{
    uint8_t *p = hle_pa_ptr(addr, 16);
    if (!p)
        return;
    uint64_t marker = HLE_VIS_MARKER;
    uint32_t zero = 0;
    memcpy(p, &marker, 8);
    memcpy(p + 8, &value, 4);
    memcpy(p + 12, &zero, 4);
    if (g_written)
        g_written(addr);
}

static bool make_pool()
{
    if (g_vis.pool)
        return true;
    if (g_vis.pool_failed || !g_hvk.caps.host_query_reset)
        return false;
    VkQueryPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    ci.queryType = VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = HLE_VIS_QUERIES;
    if (!hle_vk_check(g_hvk.table.vkCreateQueryPool(g_hvk.device, &ci, nullptr, &g_vis.pool), "vkCreateQueryPool")) {
        g_vis.pool = VK_NULL_HANDLE;
        g_vis.pool_failed = 1;
        return false;
    }
    g_hvk.table.vkResetQueryPool(g_hvk.device, g_vis.pool, 0, HLE_VIS_QUERIES);
    return true;
}

// The pending record holding slot s, or null.
static const VisRecord *slot_owner(uint32_t s)
{
    for (uint32_t i = 0; i < g_vis.npending; i++)
        for (uint32_t k = 0; k < g_vis.pending[i].nparts; k++)
            if (g_vis.pending[i].slots[k] == s)
                return &g_vis.pending[i];
    return nullptr;
}

static bool slot_free(uint32_t s, uint64_t completed)
{
    return !g_vis.slot_rec[s] && g_vis.slot_val[s] <= completed;
}

// Frees slot s for a new query: reaps what the GPU finished and, when the slot's last use was
// submitted, waits for it. False when its use is not submitted yet (the recording still holds it).
static bool slot_claim(uint32_t s)
{
    for (int round = 0; round < 3; round++) {
        uint64_t completed = hle_tl_completed();
        hle_vis_reap(completed);
        if (slot_free(s, completed))
            return true;
        uint64_t need = g_vis.slot_val[s];
        if (need <= completed)
            if (const VisRecord *r = slot_owner(s))
                need = r->after;
        if (need == VIS_UNSTAMPED)
            return false;
        hle_tl_wait(need);
    }
    return slot_free(s, hle_tl_completed());
}

void hle_vis_begin()
{
    g_vis.open = 1;
}

void hle_vis_end()
{
    g_vis.open = 0;
}

void hle_vis_clear()
{
    g_vis.nparts = 0;
    g_vis.chain = 0;
}

void hle_vis_draw(VkCommandBuffer cb)
{
    if (!g_vis.open || g_vis.current >= 0 || g_vis.nparts >= HLE_VIS_PARTS || g_vis.visoff)
        return;
    uint32_t s = g_vis.next % HLE_VIS_QUERIES;
    if (!make_pool() || !slot_claim(s)) {
        static std::atomic<uint32_t> s_logged;
        if (g_vis.pool && nc_log_cap(&s_logged, 1))
            hle_log(k_tag, "vis: every query slot is still in use; draws go uncounted");
        g_vis.stats.uncounted++;
        return;
    }
    g_vis.next++;
    g_vis.slot_val[s] = VIS_UNSTAMPED;
    g_hvk.table.vkResetQueryPool(g_hvk.device, g_vis.pool, s, 1);
    g_hvk.table.vkCmdBeginQuery(cb, g_vis.pool, s, g_hvk.caps.precise_occlusion ? VK_QUERY_CONTROL_PRECISE_BIT : 0);
    g_vis.current = (int32_t)s;
}

void hle_vis_pass_end(VkCommandBuffer cb)
{
    if (g_vis.current < 0)
        return;
    g_hvk.table.vkCmdEndQuery(cb, g_vis.pool, (uint32_t)g_vis.current);
    g_vis.parts[g_vis.nparts++] = (uint32_t)g_vis.current;
    g_vis.current = -1;
}

static uint32_t divisor(uint32_t sample_scale)
{
    const HleSurf *rt = hle_surf_get(g_back.rt);
    uint32_t s = rt && rt->scale ? rt->scale : g_hle_rscale ? g_hle_rscale : 1;
    return s * s * (sample_scale ? sample_scale : 1);
}

void hle_vis_report(const HleVisReportCmd *c)
{
    if (c->test >= 0x4000 && !c->addr) {
        g_vis.nparts = 0;
        return;
    }
    if (g_vis.npending >= HLE_VIS_PENDING)
        hle_vis_reap(hle_tl_completed());
    if (g_vis.npending >= HLE_VIS_PENDING) {
        if (g_vis.overflow_logs++ == 0)
            hle_log(k_tag, "vis: %u tests pending, index %u reported occluded", g_vis.npending, c->test);
        g_vis.nparts = 0;
        g_vis.chain = 0;
        g_vis.stats.occluded++;
        if (c->addr)
            write_report(c->addr, 0);
        return;
    }
    VisRecord &r = g_vis.pending[g_vis.npending];
    r.index = c->test;
    r.divisor = divisor(c->sample_scale);
    r.nparts = g_vis.nparts;
    memcpy(r.slots, g_vis.parts, sizeof r.slots);
    for (uint32_t k = 0; k < r.nparts; k++)
        g_vis.slot_rec[r.slots[k]] = 1;
    r.addr = c->addr;
    r.chained = g_vis.chain;
    r.after = VIS_UNSTAMPED;
    r.expect = c->value;
    set_npending(g_vis.npending + 1);
    g_vis.nparts = 0;
    g_vis.chain = 1;
}

void hle_vis_stamp(uint64_t value)
{
    for (uint32_t i = 0; i < g_vis.npending; i++)
        if (g_vis.pending[i].after == VIS_UNSTAMPED)
            g_vis.pending[i].after = value;
    // The running query (if any) ended with the pass this submit closed.
    for (; g_vis.stamp_from != g_vis.next; g_vis.stamp_from++)
        g_vis.slot_val[g_vis.stamp_from % HLE_VIS_QUERIES] = value;
}


void hle_vis_reap(uint64_t completed)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_vis.npending; i++) {
        VisRecord r = g_vis.pending[i];
        if (r.after == VIS_UNSTAMPED || completed < r.after) {
            g_vis.pending[kept++] = r;
            continue;
        }
        uint64_t sum = 0;
        for (uint32_t k = 0; k < r.nparts; k++) {
            uint64_t v = 0;
            VkResult res = g_hvk.table.vkGetQueryPoolResults(g_hvk.device, g_vis.pool, r.slots[k], 1, sizeof v, &v,
                                                             sizeof v, VK_QUERY_RESULT_64_BIT);
            sum += res == VK_SUCCESS ? v : 0;
            g_vis.slot_rec[r.slots[k]] = 0;
        }
        // Records complete in their order, so the one before a chained record was reaped already.
        uint32_t value = (uint32_t)(sum / (r.divisor ? r.divisor : 1)) + (r.chained ? g_vis.carry : 0);
        g_vis.carry = value;
        read_switches();
        if (g_vis.vislog > 0) {
            g_vis.vislog--;
            hle_log(k_tag,
                    "vis index %u: %u (parts %u, div %u, report %08x, after %llu, expect %llu, completed %llu, swap "
                    "%llu)",
                    r.index, value, r.nparts, r.divisor, r.addr, (unsigned long long)r.after,
                    (unsigned long long)r.expect, (unsigned long long)completed,
                    (unsigned long long)hle_back_swap_count());
        }
        if (r.addr && hle_pa_ptr(r.addr, 16)) {
            write_report(r.addr, g_vis.visall ? 307200u : value);
            g_vis.stats.reported++;
        }
    }
    set_npending(kept);
    if (completed > g_reaped.load(std::memory_order_relaxed))
        g_reaped.store(completed, std::memory_order_release);
}
