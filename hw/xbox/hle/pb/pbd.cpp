/*
 * Turns the decoded Kelvin method stream into ring records for the renderer. A run enters at
 * hle_pbd_run, which hands index and inline-array data over whole and passes other words one by
 * one to hle_pbd_method; that mirrors the value in g_pd.r, then routes it to the target, clear,
 * swap, visibility or vertex code. Submit records carry timeline values, which the boundary and
 * the report wait compare with the last value sent. A report not yet covered by a submit is
 * flagged in vis_pending, so that an idle or timed submit takes it along. Methods have no effect
 * until hle_pbd_start succeeded.
 */
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/pbd_clear.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_const.h"
#include "hw/xbox/hle/pb/pbd_draw.h"
#include "hw/xbox/hle/pb/pbd_fogcarry.h"
#include "hw/xbox/hle/pb/pbd_overlay.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_state.h"
#include "hw/xbox/hle/pb/pbd_tex.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/compat/glib.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-pb";

// Indexed by the reason given to pbd_skip, so the order must match the reason numbers its callers
// use.
static const char *const k_skip_name[HLE_PBD_SKIPS] = {"emit_arena",        "draw_imm_arena",    "draw_inline_arena",
                                                       "draw_arrays_span",  "draw_arrays_arena", "draw_arrays_arena2",
                                                       "draw_empty",        "draw_no_target"};

struct HlePbd {
    uint8_t started;
    uint32_t r[HLE_PBD_METHODS];   // mirror of every Kelvin method value, by method / 4
    uint8_t *tex;
    // vis_open: a begin record was sent and its end was not. vis_pending: a report waits for a
    // submit to carry it.
    uint8_t vis_open, vis_pending;
    // Moved by presents and by pbd_kick_due; submit() itself leaves it alone.
    uint64_t last_submit_ns;
    uint64_t draws, uploads, submits, in_place, copied, boundaries, sequential, vis_reports,
        idle_submits;
    uint64_t skips[HLE_PBD_SKIPS];
    uint64_t ff_draws, skipped, const_reuses;
    uint64_t textures;   // texture definitions that produced a texture
    uint64_t report_value;   // the timeline value of the submit that carries the last report sent
};

static HlePbd g_pd;                            // zeroed by each start; the buffers are kept across starts
static uint32_t g_ff_regs[HLE_PBD_METHODS / 32];   // fixed-function methods, by method / 4
// Atomic because other threads read it for diagnostics; relaxed order is enough, as no other data
// depends on it.
static std::atomic<int32_t> g_phase;           // 1 arena, 2 ring, 0 otherwise
static thread_local uint8_t t_decoder;         // this thread ran a boundary: the decoder

// Marks the methods from..to, both ends included, one bit per method word. 0x03A8 to 0x03B4 are
// words 234 to 237, so bits 10 to 13 of g_ff_regs[7].
static void ff_range(uint32_t from, uint32_t to)
{
    for (uint32_t m = from; m <= to; m += 4)
        g_ff_regs[m / 4 / 32] |= 1u << (m / 4 % 32);
}

bool hle_pbd_start()
{
    // The texture buffer's pointer is taken out before the memset and put back below; otherwise
    // each restart would lose the buffer and allocate another.
    uint8_t *tex = g_pd.tex;
    memset(&g_pd, 0, sizeof g_pd);
    memset(g_ff_regs, 0, sizeof g_ff_regs);
    ff_range(0x03A8, 0x03B4);
    ff_range(0x043C, 0x043C);
    ff_range(0x0480, 0x07BC);
    ff_range(0x0840, 0x093C);
    ff_range(0x09D0, 0x0A5C);
    ff_range(0x0C00, 0x0DFC);
    ff_range(0x1000, 0x13FC);
    ff_range(0x17A0, 0x17B8);
    ff_range(0x1E28, 0x1E3C);
    pbd_rt_reset();
    pbd_clear_reset();
    pbd_swap_reset();
    pbd_overlay_reset();
    // Allocated once, never freed: a restart of push-buffer mode takes the same buffers.
    g_pd.tex = tex ? tex : (uint8_t *)ncg::g_malloc0(HLE_PBD_TEXTURES * HLE_PBD_TEX_ENTRY);
    // After a restart the buffer still holds its earlier contents, since g_malloc0 zeroes it only
    // when it is first allocated.
    pbd_tex_reset(g_pd.tex);
    pbd_vtx_reset();
    pbd_draw_reset();
    pbd_const_reset();
    pbd_fogcarry_reset();
    pbd_coh_reset();
    pbd_wb_reset();
    pbd_state_reset();
    // Checked after the resets: on failure started is still 0 from the memset, so the method, run
    // and report entries return at once, and the hooks below are not installed.
    if (!hle_back_running()) {
        hle_log(k_tag, "no back end: push-buffer mode draws nothing");
        return false;
    }
    hle_disp_present_late(true);
    g_pd.started = 1;
    hle_barrier_set_guard_fill(coh_fill);
    return true;
}

// Takes back the hooks the start installed, then closes the entries. The mirror and the counters
// keep their values until the next start, so diagnostics can still read them.
void hle_pbd_stop()
{
    hle_disp_present_late(false);
    hle_barrier_set_guard_fill(nullptr);
    hle_barrier_set_stale(0, 0, nullptr);
    g_pd.started = 0;
}

bool hle_pbd_started()
{
    return g_pd.started;
}

#define NV097_CLEAR_SURFACE 0x1D94u
#define NV097_FLIP_INCREMENT 0x012Cu

// Methods that change the surfaces, their clip or the window clips: the targets are derived again.
static bool rt_method(uint32_t m)
{
    return m == 0x0194 || m == 0x0198 || (m >= 0x0200 && m <= 0x0214) || m == 0x0290 || m == 0x02B4 || (m >= 0x02C0 && m <= 0x02FC);
}

bool hle_pbd_novis()
{
    // Evaluated at the first call and kept for the life of the process; a later change of the
    // setting has no effect. An unset (null) setting counts as off.
    static const bool off = [] {
        const char *e = nc_settings()->morvo_hle_pb_novis;
        return e && strcmp(e, "1") == 0;
    }();
    return off;
}

// The chip's pass count runs from its clear (0x17C8) while counting is on (0x17CC bit 0); a report
// writes it and leaves it running. Begin and end switch counting on the derived targets.
static void vis_begin()
{
    // A second begin while a test is open is ignored, so begin and end records stay paired.
    if (!pbd_dev_ready() || g_pd.vis_open || hle_pbd_novis())
        return;
    pbd_sync_rt();
    g_pd.vis_open = 1;
    pbd_ring(op_vis_begin, 0);
    hle_fe_commit();
}

static void vis_end()
{
    // Switching counting off when it was not on sends nothing.
    if (!g_pd.vis_open)
        return;
    g_pd.vis_open = 0;
    pbd_ring(op_vis_end, 0);
}

static void vis_clear()
{
    if (!pbd_dev_ready() || hle_pbd_novis())
        return;
    pbd_ring(op_vis_clear, 0);
}

bool hle_pbd_vis_report(uint32_t addr)
{
    if (!g_pd.started || !pbd_dev_ready() || hle_pbd_novis())
        return false;
    // The sample scale below comes from these targets: 2 by 2 antialiasing gives 4, and a factor
    // of 0 counts as 1.
    const HlePbdTargets *t = pbd_targets();
    HleVisReportCmd *c = (HleVisReportCmd *)pbd_ring(op_vis_report, sizeof(HleVisReportCmd));
    if (c) {
        c->test = 0xFFFFFFFFu;   // not a test of an index: always reported
        c->zero = 0;
        c->sample_scale = std::max(1u, t->aa_x) * std::max(1u, t->aa_y);
        c->addr = addr;
        // The report belongs to the next submit, which takes the value after the last one: with 41
        // sent last, this is 42. hle_pbd_reports_settle waits for that number.
        c->value = hle_fe_last_value() + 1;
        g_pd.report_value = c->value;
        hle_fe_commit();
    }
    g_pd.vis_pending = 1;
    g_pd.vis_reports++;
    return true;
}

void hle_pbd_method(uint32_t method, uint32_t value)
{
    // The mirror holds 2048 words, so 0x1FFC is the last method accepted; 0x2000 / 4 is 2048 and
    // is dropped.
    if (!g_pd.started || method / 4 >= HLE_PBD_METHODS)
        return;
    pbd_vtx_log(method, value);
    // Compared before the mirror is written, or no change would ever show. Rewriting the same
    // value leaves ff_gen alone.
    if (value != g_pd.r[method / 4] && hle_pbd_ff_reg(method))
        pbd_vtx()->ff_gen++;
    g_pd.r[method / 4] = value;
    // Methods that merely set state end here; the mirror already holds the new value for whatever
    // reads it later, and for the handlers below.
    if (!pbd_vtx_acts(method))
        return;
    if (rt_method(method))
        pbd_rt_dirty();
    else if (method == NV097_CLEAR_SURFACE)
        pbd_clear(value);
    else if (method == NV097_FLIP_INCREMENT)
        pbd_swap();
    else if (method == 0x17CC && (value & 1))
        vis_begin();
    else if (method == 0x17CC)
        vis_end();
    else if (method == 0x17C8 && value == 1)   // 1: the pass count
        vis_clear();
    else if (method != 0x17C8)
        pbd_vtx_method(method, value);
}

void hle_pbd_run(uint32_t method, bool noninc, const uint32_t *words, uint32_t count)
{
    if (!g_pd.started || !count)
        return;
    // Index pairs arrive as many words to one method, so they are taken in bulk. The mirror gets
    // the last word, just as word-by-word writes would leave it.
    if (method == 0x1800 && noninc) {
        pbd_vtx_index_pairs(words, count);
        g_pd.r[0x1800 / 4] = words[count - 1];
        return;
    }
    // Inline vertex data also goes over in bulk; this path does not touch the mirror's word for
    // 0x1818.
    if (method == 0x1818 && noninc) {
        pbd_vtx_inline(words, count);
        return;
    }
    // An incrementing run of three words at 0x0200 writes 0x0200, 0x0204 and 0x0208; a
    // non-incrementing one writes the same method three times.
    for (uint32_t i = 0; i < count; i++)
        hle_pbd_method(noninc ? method : method + 4 * i, words[i]);
}

uint8_t *pbd_ring(uint16_t op, uint32_t length)
{
    g_phase.store(2, std::memory_order_relaxed);
    uint8_t *p = hle_fe_begin(op, length);
    g_phase.store(0, std::memory_order_relaxed);
    return p;
}

void pbd_submitted()
{
    // The renderer submits at a present, so waiting reports go with it and need no submit of their
    // own.
    g_pd.submits++;
    g_pd.last_submit_ns = nc_mono_ns();
    g_pd.vis_pending = 0;
}

void pbd_set_phase(int32_t phase)
{
    g_phase.store(phase, std::memory_order_relaxed);
}

static void submit()
{
    g_pd.submits++;
    g_pd.vis_pending = 0;
    HleSubmitCmd *c = (HleSubmitCmd *)pbd_ring(op_submit, sizeof(HleSubmitCmd));
    if (!c)
        return;
    // Taken once the record exists, so a failed ring request does not use up a timeline value that
    // no submit carries.
    c->value = hle_fe_next_value();
    hle_fe_commit();
}

void hle_pbd_boundary(uint64_t value)
{
    t_decoder = 1;
    // Submits only when the work up to value has no boundary yet: with 7 sent last, a request for
    // 7 adds nothing and one for 8 submits. The coherence work and the back end's urgent call
    // follow in either case.
    if (g_pd.started && hle_fe_last_value() < value) {
        g_pd.boundaries++;
        submit();
    }
    coh_serve();
    hle_back_urgent();
}

// On the chip a semaphore released behind reports in the stream leaves the pipeline after their counts:
// a game that waits for the semaphore reads the reports at once. The renderer writes a report only when
// the GPU finished its draws, so the release waits until the reports sent so far are written (a lost or
// stuck GPU ends the wait after REPORT_SETTLE_NS).
#define REPORT_SETTLE_NS 2000000000ull
#define REPORT_SETTLE_SLICE_US 50u
void hle_pbd_reports_settle()
{
    // 0 means that no report was sent since the start, so there is nothing to wait for.
    uint64_t want = g_pd.report_value;
    if (!g_pd.started || !want || hle_vis_reaped() >= want)
        return;
    // The last report may still lack its submit (want 42, last value 41); without one here the
    // wait could only run into its time limit.
    if (hle_fe_last_value() < want)
        submit();
    hle_back_urgent();
    uint64_t t0 = nc_mono_ns(), waited = 0;
    // The clock is read only while reports are missing. When they arrive, waited keeps its earlier
    // reading below the limit, so the message below is logged only for a real timeout.
    while (hle_vis_reaped() < want && (waited = nc_mono_ns() - t0) < REPORT_SETTLE_NS)
        nc_usleep(REPORT_SETTLE_SLICE_US);
    if (waited >= REPORT_SETTLE_NS) {
        static std::atomic<uint32_t> s_told;
        if (nc_log_cap(&s_told, 4))
            hle_log(k_tag, "semaphore release: reports up to %llu not written after %llu ms, released anyway",
                    (unsigned long long)want, (unsigned long long)(REPORT_SETTLE_NS / 1000000));
    }
}

void hle_pbd_vis_pending()
{
    g_pd.vis_pending = 1;
}

void hle_pbd_idle()
{
    // With no further methods coming, nothing else might submit, and a report the game is polling
    // for would stay unwritten.
    if (g_pd.started && g_pd.vis_pending) {
        g_pd.idle_submits++;
        submit();
    }
    if (g_pd.started) {
        coh_idle();
        pbd_keep_serve();
        pbd_coh_note_idle();
    }
}

const char *hle_pbd_phase()
{
    int32_t p = g_phase.load(std::memory_order_relaxed);
    return p == 1 ? "arena" : p == 2 ? "ring" : nullptr;
}

void hle_pbd_counts(uint64_t *clears, uint64_t *shows, uint32_t *surfaces, uint64_t *uploads)
{
    *clears = pbd_clears();
    HlePbdSwapCounts sw = hle_pbd_swap_counts();
    *shows = sw.swaps + sw.display_shows;
    *surfaces = pbd_surface_count();
    *uploads = g_pd.uploads;
}

void hle_pbd_vb_counts(uint64_t *in_place, uint64_t *copied, uint64_t *boundaries, uint64_t *sequential)
{
    *in_place = g_pd.in_place;
    *copied = g_pd.copied;
    *boundaries = g_pd.boundaries;
    *sequential = g_pd.sequential;
}

void hle_pbd_vis_counts(uint64_t *reports, uint64_t *idle_submits)
{
    *reports = g_pd.vis_reports;
    *idle_submits = g_pd.idle_submits;
}

void hle_pbd_skip_reasons(char *buf, size_t size)
{
    if (!size)
        return;
    size_t n = 0;
    buf[0] = 0;
    for (uint32_t i = 0; i < HLE_PBD_SKIPS && n + 1 < size; i++)
        if (g_pd.skips[i]) {
            // snprintf returns the length it wanted, so n can pass size after a cut; the loop
            // condition then ends the list, and the text stays terminated. With size 10, "
            // draw_empty=3" needs 13 characters, is cut to 9, and n becomes 13.
            int k = snprintf(buf + n, size - n, " %s=%llu", k_skip_name[i], (unsigned long long)g_pd.skips[i]);
            if (k < 0)
                break;
            n += (size_t)k;
        }
}

uint64_t hle_pbd_submits()
{
    return g_pd.submits;
}

uint32_t hle_pbd_index_count(const uint32_t **indices)
{
    if (indices)
        *indices = pbd_vtx()->idx;
    return pbd_vtx()->nidx;
}

uint32_t hle_pbd_inline_count()
{
    return pbd_vtx()->ninl;
}

uint32_t hle_pbd_reg(uint32_t method)
{
    // Out of range reads as 0, the same as a method not written since the start.
    return method / 4 < HLE_PBD_METHODS ? g_pd.r[method / 4] : 0;
}

bool hle_pbd_ff_reg(uint32_t method)
{
    uint32_t w = method / 4;
    // Word number / 32 picks the entry and the remainder the bit: 0x0480 is word 288, bit 0 of
    // g_ff_regs[9].
    return w < HLE_PBD_METHODS && (g_ff_regs[w / 32] >> (w % 32) & 1);
}

void hle_pbd_draw_counts(uint64_t *draws, uint64_t *ff_draws, uint64_t *skipped, uint64_t *textures)
{
    *draws = g_pd.draws;
    *ff_draws = g_pd.ff_draws;
    *skipped = g_pd.skipped;
    *textures = g_pd.textures;
}

uint64_t hle_pbd_const_reuses()
{
    return g_pd.const_reuses;
}

const uint32_t *pbd_regs()
{
    return g_pd.r;
}

void pbd_skip(uint32_t reason)
{
    // The reason is not range-checked; it must be below HLE_PBD_SKIPS.
    g_pd.skips[reason]++;
    g_pd.skipped++;
}

void pbd_count(HlePbdCount what)
{
    switch (what) {
    case PBD_DRAW: g_pd.draws++; break;
    case PBD_FF_DRAW: g_pd.ff_draws++; break;
    case PBD_COPIED: g_pd.copied++; break;
    case PBD_SEQUENTIAL: g_pd.sequential++; break;
    case PBD_CONST_REUSE: g_pd.const_reuses++; break;
    case PBD_TEXTURE: g_pd.textures++; break;
    }
}

bool pbd_kick_due(uint64_t interval_ns)
{
    uint64_t now = nc_mono_ns();
    // A waiting report makes a submit due before the interval is over, but an interval of 0
    // switches both off. With 2 ms, a call 1 ms after the last submit is due only if a report
    // waits. The time moves here, so the caller should submit whenever this returns true.
    if (interval_ns && (now - g_pd.last_submit_ns >= interval_ns || g_pd.vis_pending)) {
        g_pd.last_submit_ns = now;
        return true;
    }
    return false;
}

void pbd_submit()
{
    submit();
}

void pbd_layer_get(uint32_t r[HLE_PBD_METHODS], uint8_t *vis_open, uint64_t *draws)
{
    // Sized by the member: the parameter r is really a pointer, and sizeof r would copy 8 bytes or
    // fewer instead of 8192.
    memcpy(r, g_pd.r, sizeof g_pd.r);
    *vis_open = g_pd.vis_open;
    *draws = g_pd.draws;
}

void pbd_layer_set(const uint32_t r[HLE_PBD_METHODS], bool vis_open, uint64_t draws)
{
    // Copied straight into the mirror, not through hle_pbd_method, so that restoring registers
    // does not replay clears, flips or draws. It comes before vis_begin, which syncs the targets.
    memcpy(g_pd.r, r, sizeof g_pd.r);
    g_pd.draws = draws;
    if (vis_open)
        vis_begin();
}
