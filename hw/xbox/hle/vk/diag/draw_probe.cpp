// Draw probes: the queries around probed draws, their recorded inputs and the per-swap report.
#include "hw/xbox/hle/vk/diag/draw_probe.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/render/vis.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

static const char *const k_tag = "Morvo-hle-probe";

#define PROBE_LINE 4000u         // the report line's buffer
#define PROBE_LINE_DRAWS 3699u   // no draw is added once the line is longer
#define PROBE_LINE_VPS 3840u     // no viewport is added once the line is this long
#define PROBE_LINE_INPUTS 3936u  // the inputs line's limit
#define PROBE_VIEWPORTS 8u       // viewports with a letter of their own
#define PROBE_LOG_PIECE 1000u    // a log line holds less than NC_LOG_TEXT_MAX: longer lines go in pieces

struct ProbeRecord {
    uint64_t swap;
    uint32_t n;                  // probed draws so far
    uint8_t used;                // queries begun and not yet reset
    uint8_t carried;             // a submit carried its queries
    uint64_t value;              // the timeline value that covers that submit (0: nothing to wait for)
    HleProbeEntry e[HLE_PROBE_DRAWS];
};

static struct {
    uint64_t programs[HLE_PROBE_PROGRAMS];
    uint32_t count;
    uint32_t depth;              // depth compare override + 1; 0 none
    int32_t focus;               // -1 none
    VkQueryPool pool;
    uint8_t failed;
    ProbeRecord rec[HLE_PROBE_RECORDS];
} g_probe = {.focus = -1};

static uint32_t fnv(const void *p, size_t n, uint32_t h = 0x811C9DC5u)
{
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 16777619u;
    return h;
}

void hle_draw_probe_set_programs(const uint64_t *hashes, uint32_t n)
{
    g_probe.count = 0;
    for (uint32_t i = 0; i < n && g_probe.count < HLE_PROBE_PROGRAMS; i++)
        if (hashes[i])
            g_probe.programs[g_probe.count++] = hashes[i];
}

uint32_t hle_draw_probe_programs(uint64_t *out)
{
    memcpy(out, g_probe.programs, g_probe.count * sizeof *out);
    return g_probe.count;
}

void hle_draw_probe_set_depth(uint32_t v)
{
    g_probe.depth = v;
}

void hle_draw_probe_set_focus(int32_t f)
{
    g_probe.focus = f;
}

static int prog_index(uint64_t hash)
{
    for (uint32_t i = 0; hash && i < g_probe.count; i++)
        if (g_probe.programs[i] == hash)
            return (int)i;
    return -1;
}

bool hle_draw_probe_program(uint64_t hash)
{
    return prog_index(hash) >= 0;
}

uint32_t hle_draw_probe_depth_op(uint64_t hash, uint32_t op)
{
    return g_probe.depth && prog_index(hash) >= 0 ? (g_probe.depth - 1) & 7 : op;
}

// Bytes of the upload arena [off, off + len), or null outside it (64-bit sums: offsets come from the ring).
static const uint8_t *arena_at(uint64_t off, uint64_t len)
{
    if (!g_harena.mapped || off + len > g_harena.arena.capacity)
        return nullptr;
    return (const uint8_t *)g_harena.mapped + off;
}

// Binding 0's bytes of vertex i: guest RAM or the arena, as the record's in-place mask says.
static const uint8_t *vertex_at(const HleDrawCmd *d, uint32_t i)
{
    uint64_t at = (uint64_t)d->bind_off[0] + (uint64_t)d->bind_stride[0] * i;
    if (d->inplace_mask & 1)
        return at + d->bind_stride[0] <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)at, d->bind_stride[0]) : nullptr;
    return arena_at(at, d->bind_stride[0]);
}

static void fill(HleProbeEntry *e, const HleDrawCmd *d, uint32_t first_vertex, VkPipeline pipe, int prog)
{
    memset(e, 0, sizeof *e);
    e->index_off = d->index_off;
    e->count = d->count;
    e->first_vertex = first_vertex;
    e->consts_off = d->consts_off;
    e->texture = d->textures[0];
    e->binding = d->nbind ? d->bind_off[0] : d->vertex_off;
    if (const uint8_t *c = arena_at(d->consts_off, HLE_CONSTS_COUNT * 16u)) {
        e->consts_hash = fnv(c, HLE_CONSTS_COUNT * 16u);
        static const uint32_t k_pick[6] = {0, 1, 2, 3, 58, 59};
        for (uint32_t k = 0; k < 6; k++)
            memcpy(e->consts[k], c + 16 * k_pick[k], 16);
        memcpy(e->viewport, c + 16 * 58, 32);
    }
    const uint8_t *idx = d->index_off != HLE_DRAW_NO_INDEX ? arena_at(d->index_off, 2ull * d->count) : nullptr;
    if (idx && d->nbind && d->bind_stride[0]) {
        e->index_hash = fnv(idx, 2ull * d->count);
        uint32_t h = 0x811C9DC5u;
        for (uint32_t k = 0; k < d->count; k++) {
            uint16_t i;
            memcpy(&i, idx + 2 * k, 2);
            const uint8_t *v = vertex_at(d, i);
            h = (h ^ (v ? fnv(v, d->bind_stride[0]) : 0xDEADu)) * 16777619u;
        }
        e->vertex_hash = h;
    }
    uint64_t p = (uint64_t)pipe;
    e->pipe_word = (uint32_t)p ^ (uint32_t)(p >> 32);
    const HleRecState &r = g_dr.rec;
    e->state_hash = fnv((const uint8_t *)&r + offsetof(HleRecState, viewport),
                        offsetof(HleRecState, vb) - offsetof(HleRecState, viewport));
    e->prog = (uint8_t)prog;
    e->sub = hle_back_submits();
}

static bool make_pool()
{
    if (g_probe.pool)
        return true;
    VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    ci.queryType = VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = HLE_PROBE_QUERIES;
    if (!hle_vk_check(g_hvk.table.vkCreateQueryPool(g_hvk.device, &ci, nullptr, &g_probe.pool), "vkCreateQueryPool")) {
        g_probe.pool = VK_NULL_HANDLE;
        g_probe.failed = 1;
        hle_log(k_tag, "draw probes: no query pool; probing is off");
        return false;
    }
    g_hvk.table.vkResetQueryPool(g_hvk.device, g_probe.pool, 0, HLE_PROBE_QUERIES);
    return true;
}

int32_t hle_draw_probe_begin(VkCommandBuffer cmd, const HleDrawCmd *d, uint32_t first_vertex, VkPipeline pipe)
{
    int prog = prog_index(d->program_hash);
    if (prog < 0 || g_probe.failed || hle_back_vis_query_open() || !g_hvk.caps.host_query_reset || !make_pool())
        return -1;
    uint64_t swap = hle_back_swap_count();
    uint32_t slot = (uint32_t)(swap & (HLE_PROBE_RECORDS - 1));
    ProbeRecord &r = g_probe.rec[slot];
    if (r.swap != swap) {
        // Queries the GPU may still read are not begun again before the report has reset them.
        if (r.used)
            return -1;
        r.swap = swap;
        r.n = 0;
        r.carried = 0;
        r.value = 0;
    }
    if (r.n >= HLE_PROBE_DRAWS)
        return -1;
    fill(&r.e[r.n], d, first_vertex, pipe, prog);
    int32_t q = (int32_t)(slot * HLE_PROBE_DRAWS + r.n);
    r.n++;
    r.used = 1;
    g_hvk.table.vkCmdBeginQuery(cmd, g_probe.pool, (uint32_t)q,
                                g_hvk.caps.precise_occlusion ? VK_QUERY_CONTROL_PRECISE_BIT : 0);
    return q;
}

void hle_draw_probe_end(VkCommandBuffer cmd, int32_t q)
{
    if (q >= 0)
        g_hvk.table.vkCmdEndQuery(cmd, g_probe.pool, (uint32_t)q);
}

const HleProbeEntry *hle_draw_probe_entries(uint64_t swap, uint32_t *n)
{
    const ProbeRecord &r = g_probe.rec[swap & (HLE_PROBE_RECORDS - 1)];
    *n = r.swap == swap ? r.n : 0;
    return r.swap == swap ? r.e : nullptr;
}

// Appends to a line buffer, never past its end.
struct Line {
    char t[PROBE_LINE];
    size_t len;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len >= sizeof t - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(t + len, sizeof t - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = len + (size_t)n < sizeof t ? len + (size_t)n : sizeof t - 1;
    }
};

// Logs a line longer than one log line can hold in pieces cut at blanks; each further piece begins "+".
static void log_pieces(const char *text)
{
    char piece[PROBE_LOG_PIECE + 2];
    bool first = true;
    size_t len = strlen(text);
    while (len) {
        size_t room = first ? PROBE_LOG_PIECE : PROBE_LOG_PIECE - 1, n = len;
        if (n > room) {
            n = room;
            while (n > room / 2 && text[n] != ' ')
                n--;
        }
        snprintf(piece, sizeof piece, "%s%.*s", first ? "" : "+", (int)n, text);
        hle_log(k_tag, "%s", piece);
        text += n;
        len -= n;
        first = false;
    }
}

static void report(const ProbeRecord &r)
{
    static uint64_t samples[HLE_PROBE_DRAWS];
    uint32_t slot = (uint32_t)(r.swap & (HLE_PROBE_RECORDS - 1));
    VkResult res = g_hvk.table.vkGetQueryPoolResults(g_hvk.device, g_probe.pool, slot * HLE_PROBE_DRAWS, r.n,
                                                     sizeof samples, samples, sizeof samples[0], VK_QUERY_RESULT_64_BIT);
    if (res != VK_SUCCESS)
        memset(samples, 0, sizeof samples);
    // Viewports by first appearance: a letter each.
    uint32_t nvp = 0, vp_of[HLE_PROBE_DRAWS];
    const float *vps[PROBE_VIEWPORTS];
    for (uint32_t i = 0; i < r.n; i++) {
        uint32_t k = 0;
        while (k < nvp && memcmp(vps[k], r.e[i].viewport, 32) != 0)
            k++;
        if (k == nvp && nvp < PROBE_VIEWPORTS)
            vps[nvp++] = r.e[i].viewport;
        vp_of[i] = k;
    }
    static Line line;
    line.len = 0;
    line.t[0] = 0;
    line.add("swap %llu n=%u%s sub0=%llu:", (unsigned long long)r.swap, r.n, res != VK_SUCCESS ? " NOT READY" : "",
             (unsigned long long)r.e[0].sub);
    uint64_t total = 0;
    for (uint32_t i = 0; i < r.n; i++) {
        const HleProbeEntry &e = r.e[i];
        total += samples[i];
        if (line.len > PROBE_LINE_DRAWS)
            continue;
        line.add(" %llu%c%u%s:%04x%04x%04x%04x%04x", (unsigned long long)samples[i],
                 vp_of[i] < PROBE_VIEWPORTS ? (char)('a' + vp_of[i]) : '?', e.prog, e.sub != r.e[0].sub ? "*" : "",
                 e.consts_hash & 0xFFFF, e.index_hash & 0xFFFF, e.vertex_hash & 0xFFFF, e.pipe_word & 0xFFFF,
                 e.state_hash & 0xFFFF);
    }
    line.add(" total=%llu vp:", (unsigned long long)total);
    for (uint32_t k = 0; k < nvp && line.len < PROBE_LINE_VPS; k++) {
        const float *v = vps[k];
        line.add(" %c=%.9g,%.9g,%.9g,%.9g/%.9g,%.9g,%.9g,%.9g", (char)('a' + k), v[0], v[1], v[2], v[3], v[4], v[5],
                 v[6], v[7]);
    }
    log_pieces(line.t);

    if (g_probe.focus >= 0) {
        uint32_t seen[HLE_PROBE_PROGRAMS] = {};
        for (uint32_t i = 0; i < r.n; i++) {
            const HleProbeEntry &e = r.e[i];
            uint32_t p = e.prog < HLE_PROBE_PROGRAMS ? e.prog : 0;
            if (seen[p]++ != (uint32_t)g_probe.focus)
                continue;
            line.len = 0;
            line.t[0] = 0;
            line.add("focus swap %llu prog %u draw %d samples %llu sub %llu xf", (unsigned long long)r.swap, e.prog,
                     g_probe.focus, (unsigned long long)samples[i], (unsigned long long)e.sub);
            for (uint32_t k = 0; k < 6; k++) {
                uint32_t w[4];
                memcpy(w, e.consts[k], 16);
                line.add(" %08x%08x%08x%08x", w[0], w[1], w[2], w[3]);
            }
            log_pieces(line.t);
        }
    }
    if (r.swap % 64 == 0) {
        line.len = 0;
        line.t[0] = 0;
        line.add("swap %llu inputs (ib/count/vfirst/consts/tex/bind):", (unsigned long long)r.swap);
        for (uint32_t i = 0; i < r.n && line.len < PROBE_LINE_INPUTS; i++) {
            const HleProbeEntry &e = r.e[i];
            line.add(" %x/%u/%u/%x/%u/%x", e.index_off, e.count, e.first_vertex, e.consts_off, e.texture, e.binding);
        }
        log_pieces(line.t);
    }
}

// Resets a record's queries from the host once no submitted work can still use them: after its submit
// completed (waited for), never while the open recording holds them.
static void release(ProbeRecord &r)
{
    if (!r.used || !r.carried)
        return;
    if (r.value && hle_tl_completed() < r.value)
        hle_tl_wait(r.value);
    uint32_t slot = (uint32_t)(r.swap & (HLE_PROBE_RECORDS - 1));
    g_hvk.table.vkResetQueryPool(g_hvk.device, g_probe.pool, slot * HLE_PROBE_DRAWS, HLE_PROBE_DRAWS);
    r.used = 0;
    r.n = 0;
}

void hle_draw_probe_report(uint64_t swap)
{
    if (!g_probe.pool)
        return;
    // The swaps before this one are closed; once no recording is open their queries are submitted and
    // the last signalled value covers them.
    for (ProbeRecord &r : g_probe.rec)
        if (r.used && !r.carried && r.swap < swap && !g_back.recording) {
            r.carried = 1;
            r.value = g_back.last_signal;
        }
    if (swap > 2) {
        ProbeRecord &r = g_probe.rec[(swap - 3) & (HLE_PROBE_RECORDS - 1)];
        if (r.swap == swap - 3 && r.n > 0 && r.used)
            report(r);
    }
    for (ProbeRecord &r : g_probe.rec)
        if (r.swap + 3 <= swap)
            release(r);
}
