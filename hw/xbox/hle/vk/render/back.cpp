// The back end's start, the render thread's loop and the dispatch of ring records.
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/util/hitch_state.h"
#include "hw/xbox/hle/util/prof.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/batch.h"
#include "hw/xbox/hle/vk/diag/capture.h"
#include "hw/xbox/hle/vk/render/clear.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/render/draw_fb.h"
#include "hw/xbox/hle/vk/present/gamma.h"
#include "hw/xbox/hle/vk/present/overlay.h"
#include "hw/xbox/hle/vk/diag/pipe_stats.h"
#include "hw/xbox/hle/vk/diag/pixhist.h"
#include "hw/xbox/hle/vk/render/readback.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/surf_copy.h"
#include "hw/xbox/hle/vk/present/swap.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/render/vis.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/diag/vkprof.h"
#include "hw/xbox/hle/vk/render/zread.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <x86intrin.h>   // not immintrin.h: clang's leaves out MONITORX/MWAITX

// Work arrives as records in a command ring. One render thread takes them in order, hands each to
// the surface, draw, clear, readback or swap code, and gives its ring space back afterwards.
// g_back holds what carries over between records, such as the bound targets, the viewport and the
// open pass, while g_pend tracks batches waiting to be submitted. When the ring runs dry the
// thread reaps finished resources, stays awake briefly, submits what is pending and sleeps until
// hle_back_kick, hle_back_urgent or a completion wakes it. The device must be started before the
// timeline and the draw state, and the thread last, since its loop uses all of them.
static const char *const k_tag = "Morvo-hle-back";

#define SPIN_NS 200000      // the longest the render thread stays awake after the ring ran dry
#define SPIN_MIN_NS 12500   // the shortest, after records stayed away longer than SPIN_NS again and again
#define WAIT_TICKS 60000u   // bound of one processor wait, in time-stamp ticks
#define REAP_EVERY 1024u    // records between reaps while the ring stays full

HleBack g_back;
std::atomic<uint64_t> hle_back_breaks;
HleRenderCaps g_hle_render_caps;
HleRenderHost g_hle_render_host;   // filled by the start, read-only while the renderer runs
static HleBackProf g_prof;   // render thread; read as plain loads
// The render thread's run of records being profiled: its start, and the ticks and CPU ns of the
// CPU-timed spans inside it.
static struct {
    uint64_t t0, c0;
    uint64_t nested_t, nested_c;
} g_run;
// How long the render thread stays awake after the ring ran dry (render thread). Staying awake only pays
// when records come within SPIN_NS: each time they stayed away longer, the time halves; each time they
// came within SPIN_NS but after the time ran out (the thread slept and was woken), it doubles.
static uint64_t g_spin_ns = SPIN_NS;
static int g_wait_kind = -1;   // 0 PAUSE, 1 MWAITX, 2 UMWAIT; chosen at first use
static HleRing *g_ring;        // the command ring, handed over at start

// Indexed by the PE_ reason, so the order must follow that enum; an entry left without a string
// would make hle_back_pass_end_name return null.
static const char *const k_pe_names[HLE_PE_REASONS] = {"other", "submit", "target", "upload",
                                                       "sampled target", "local read", "swap", "copy"};

// --- Queries

bool hle_back_running()
{
    // The acquire pairs with the release store that ends hle_back_start_thread: a caller that sees
    // true also sees the thread handle and the wake event set up.
    return g_back.started.load(std::memory_order_acquire);
}

uint64_t hle_back_swap_count()
{
    return g_back.swaps.load(std::memory_order_relaxed);
}

uint64_t hle_back_submits()
{
    return g_back.submits.load(std::memory_order_relaxed);
}

uint64_t hle_back_records()
{
    return g_back.records.load(std::memory_order_relaxed);
}

uint64_t hle_back_thread_cpu_ns()
{
    clockid_t clock;
    struct timespec ts;
    // The started test comes first because the thread handle means nothing before it; a clock that
    // can't be read gives 0 as well.
    if (!g_back.started.load() || pthread_getcpuclockid(g_back.thread, &clock) || clock_gettime(clock, &ts))
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

HleBackStats hle_back_stats()
{
    // The counters are copied one after another without a lock, so a snapshot taken while the
    // render thread works can mix values of slightly different moments.
    HleBackStats s{};
    memcpy(s.pass_ends, g_pe, sizeof s.pass_ends);
    s.passes_opened = g_back.passes_opened;
    s.merged = g_pend.merged;
    s.draws = g_back.draws;
    s.nopass_draws = g_back.nopass_draws;
    s.unsignalled = g_back.unsignalled;
    s.readback_skips = g_back.readback_skips;
    return s;
}

void hle_back_kick()
{
    if (!g_back.started.load(std::memory_order_acquire))
        return;
    // The caller must have published its record before this fence. The render thread does the
    // mirror image: it sets sleeping, fences, then looks at the ring. So either it sees the record
    // or this load sees it sleeping, and no wake-up is lost.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_back.sleeping.load(std::memory_order_relaxed))
        hle_event_set(&g_back.wake);
}

void hle_back_urgent()
{
    if (!g_back.started.load(std::memory_order_acquire))
        return;
    // The flag is set before the event, so the woken thread finds it: it leaves its spin at once,
    // skips the dry hold and submits the pending batches.
    g_pend.urgent.store(1, std::memory_order_relaxed);
    hle_event_set(&g_back.wake);
}

static void on_complete(uint64_t completed)
{
    if (g_hle_render_host.hitch_gpu_done)
        g_hle_render_host.hitch_gpu_done();
    hle_disp_on_complete(completed);
    if (hle_vis_pending())
        hle_event_set(&g_back.wake);   // the render thread reaps the tests this value finished
}

// --- Dispatch

static void cmd_device(const HleDeviceCmd *p, bool reset)
{
    // Without a host hook the scale is 1; other answers are held to 1 to 4, so 0 becomes 1 and 7
    // becomes 4.
    int scale = g_hle_render_host.render_scale ? g_hle_render_host.render_scale() : 1;
    uint32_t s = scale < 1 ? 1 : scale > 4 ? 4 : (uint32_t)scale;
    // The GPU may still be using the surfaces, so everything is flushed and idle before they are
    // destroyed. Only a changed scale destroys them all, as their images were made for the old
    // one.
    if (reset || s != g_hle_rscale) {
        hle_back_flush_idle();
        if (s != g_hle_rscale)
            hle_surf_destroy_all();
    }
    g_hle_rscale = s;
    // The record's count is cut to the size of its defs array, so a larger count can't read past
    // it.
    uint32_t n = p->count < HLE_DEVICE_DEFS ? p->count : HLE_DEVICE_DEFS;
    for (uint32_t i = 0; i < n; i++)
        hle_surf_define(&p->defs[i]);
    g_back.display_width = p->width;
    g_back.display_height = p->height;
    g_back.present_id = p->present_id;
    // The guest's size times the scale in 64 bits: a wrapped product would make slots of a wrong size.
    uint64_t dw = (uint64_t)s * p->width, dh = (uint64_t)s * p->height;
    // A side that doesn't fit 32 bits is passed as 0. For example, scale 4 times 0x50000000 is
    // 0x140000000, which would wrap to 0x40000000 but goes in as 0.
    hle_disp_init(dw > 0xFFFFFFFFu ? 0 : (uint32_t)dw, dh > 0xFFFFFFFFu ? 0 : (uint32_t)dh);
    hle_log(k_tag, "DEVICE_%s %ux%u surfaces=%u present=%u scale=%u", reset ? "RESET" : "CREATE", p->width, p->height,
            p->count, p->present_id, s);
}

// The surface a draw fetches as an attachment: kept in the local-read layout from now on, which its
// pass is opened with (the open pass ends when it was not).
static HleSurf *fetched(uint32_t id)
{
    HleSurf *s = hle_surf_get(id);
    // local_read is set once and kept, so a surface costs at most one ended pass here, not one for
    // each draw. A surface with multi set is returned as it is, without the flag.
    if (s && !s->multi && !s->local_read) {
        s->local_read = 1;
        back_close_pass(PE_LOCAL_READ);
    }
    return s;
}

static void cmd_draw_pass(const HleRingRecord *rec, HleSurf *colour, HleSurf *depth, uint32_t zeq)
{
    // In this diagnostic mode the pass is still opened, but the draw itself is dropped.
    if (g_hle_gpucut == HLE_CUT_PASS) {
        if (!g_back.pass_open)
            back_open_pass(true);
        return;
    }
    if (!g_back.pass_open)
        back_open_pass(false);
    // Opening can fail to give a pass, and a draw can't be recorded without one, so it is counted
    // and dropped.
    if (!g_back.pass_open) {
        uint64_t n = ++g_back.nopass_draws;
        // Logs the first 8 and after that only powers of two (16, 32, 64 and so on), so a game
        // that fails on every draw doesn't flood the log.
        if (n <= 8 || (n & (n - 1)) == 0) {
            char rt[96], ds[96];
            for (int k = 0; k < 2; k++) {
                uint32_t id = k ? g_back.ds : g_back.rt;
                HleSurf *s = hle_surf_get(id);
                char *out = k ? ds : rt;
                if (s)
                    snprintf(out, 96, "%u: %ux%u fmt %u aspect %x parent %u img %d", id, s->def.width, s->def.height,
                             s->vk_format, s->aspect, s->def.parent, s->image != VK_NULL_HANDLE);
                else
                    snprintf(out, 96, "%u: none", id);
            }
            hle_log(k_tag, "draw #%llu without a pass: rt %s, ds %s", (unsigned long long)n, rt, ds);
        }
        return;
    }
    g_back.draws++;
    VkCommandBuffer cb = back_cb_get();
    hle_vis_draw(cb);
    VkImageView zview = depth ? hle_zread_depth_view(depth) : VK_NULL_HANDLE;
    if (zview || colour) {
        bool changed = false;
        if (zview) {
            // Tells the bind whether the depth was written since the generation last noted for the
            // pass. With 5 noted and 7 now, changed is true and 7 is noted; the next draw without
            // a write between gets false.
            changed = depth->written_gen != g_back.pass_depth_gen;
            g_back.pass_depth_gen = depth->written_gen;
        }
        hle_draw_fb_bind(cb, colour, zview ? depth : nullptr, zview, changed);
    }
    // The equal-depth mode only holds when there is a depth view to fetch from. It is set for each
    // draw, so one draw's mode never leaks into the next.
    g_hle_zeq = zview ? zeq : 0;
    if (rec->length >= sizeof(HleDrawCmd))
        hle_draw_cmd_draw((const HleDrawCmd *)(rec + 1), cb, g_back.rt, g_back.ds,
                          (const HleViewportCmd *)g_back.viewport);
    if (rec->length >= sizeof(HleDrawCmd))
        hle_pixhist_after((const HleDrawCmd *)(rec + 1));
}

static void cmd_draw(const HleRingRecord *rec)
{
    const HleDrawCmd *d = rec->length >= sizeof(HleDrawCmd) ? (const HleDrawCmd *)(rec + 1) : nullptr;
    // Targets the draw reads through frame-buffer fetch: its colour target for the stages that sample it
    // (or a signed blend), its depth target for an equal-depth test against the stored depth.
    HleSurf *colour = nullptr, *depth = nullptr;
    uint32_t zeq = 0;
    // Without frame-buffer fetch colour and depth stay null and zeq stays 0, so cmd_draw_pass
    // binds nothing to fetch. The calls to fetched may end the open pass, which is why they come
    // before the pass is opened for this draw.
    if (d && g_hvk.caps.fbfetch) {
        colour = hle_draw_fb_stages(d, g_back.rt) ? fetched(g_back.rt) : nullptr;
        zeq = hle_draw_zeq(d, g_back.ds);
        depth = zeq ? fetched(g_back.ds) : nullptr;
    }
    bool snap = false;
    // Surfaces the draw samples become readable, and a target it samples is copied, before its pass.
    if (d && hle_draw_tex_needs_prep(d, g_back.rt, g_back.ds)) {
        back_close_pass(PE_SAMPLED);
        hle_draw_tex_prep(d->textures, g_back.rt, g_back.ds, back_cb_get());
    }
    // Vulkan doesn't allow image copies inside a render pass, so the pass is closed before the
    // target is copied and cmd_draw_pass opens a new one. The depth copy below follows the same
    // rule.
    if (d && hle_draw_snap_needed(d, g_back.rt)) {
        back_close_pass(PE_COPY);
        hle_draw_snap(back_cb_get(), hle_surf_get(g_back.rt));
        snap = true;
    }
    if (d && hle_draw_zsnap_needed(d, g_back.ds)) {
        back_close_pass(PE_COPY);
        hle_draw_zsnap(back_cb_get(), hle_surf_get(g_back.ds));
        snap = true;
    }
    cmd_draw_pass(rec, colour, depth, zeq);
    // Only after the draw is recorded, since the draw is what reads the copies.
    if (snap)
        hle_draw_snap_end();
}

// A record that reads a surface's image: stamped, so draws into it wait for their pipelines (draw_rec).
static void surface_read(uint32_t id)
{
    // An unknown id is ignored. A surface with a parent stamps the parent too, one level up and no
    // further.
    if (HleSurf *s = hle_surf_get(id)) {
        hle_surf_read(s);
        if (HleSurf *p = s->def.parent ? hle_surf_get(s->def.parent) : nullptr)
            hle_surf_read(p);
    }
}

static void dispatch(const HleRingRecord *rec)
{
    const uint8_t *p = (const uint8_t *)(rec + 1);
    uint16_t op = rec->op;
    // Counted before the length check, so a record skipped as too short still adds one.
    if (op != op_surface_define && op != op_viewport && op != op_submit && op != op_state && op != op_draw &&
        op != op_vertex_program && op != op_state_part)
        hle_back_breaks.fetch_add(1, std::memory_order_relaxed);
    // Payloads shorter than their layout are records of another build: skipped, not read past.
    static const uint32_t k_min[27] = {0, 256, 256, 0, 40, 16, 8, 52, 148, 32, 0, 8, 48, 0, 40, 0, 16, 0, 24, 0, 772,
                                       56, 208, 12, 0, 216, 8};
    // The table is indexed by op number, so a new op needs its minimum here and both bounds
    // raised. An op 20 record with 500 bytes, for example, is below its 772 and is skipped. Ops
    // above 26 have no entry and go straight to the switch. The log stops after 16 lines.
    if (op <= 26 && rec->length < k_min[op]) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 16))
            hle_log(k_tag, "op %u: payload of %u bytes is short; skipped", op, rec->length);
        return;
    }
    switch (op) {
    case op_device: cmd_device((const HleDeviceCmd *)p, false); break;
    case op_display_size: cmd_device((const HleDeviceCmd *)p, true); break;
    case op_surface_define:
        hle_draw_forget_tex(((const HleSurfaceDef *)p)->id);
        hle_surf_define((const HleSurfaceDef *)p);
        break;
    case op_surface_destroy: {
        const HleSurfaceDestroyCmd *c = (const HleSurfaceDestroyCmd *)p;
        // A pass that draws into this surface must end before the surface goes away.
        if (c->id == g_back.rt || c->id == g_back.ds)
            back_close_pass(PE_OTHER);
        // Commands still being recorded may use this surface and haven't been submitted yet, so
        // the record's own value may not cover them; the parked marker is passed instead while
        // recording.
        hle_surf_destroy_after(c->id, g_back.recording ? HLE_SURF_PARKED : c->value);
        hle_draw_forget_tex(c->id);
        hle_draw_surface_forget(c->id);
        break;
    }
    case op_bind_targets: {
        const HleBindTargetsCmd *c = (const HleBindTargetsCmd *)p;
        // Binding the same pair again keeps the pass open; games may repeat binds, and each
        // needless end would cost a store and a load of the targets.
        if (c->colour == g_back.rt && c->depth == g_back.ds)
            break;
        back_close_pass(PE_TARGET);
        // Runs before g_back.rt is overwritten, because it needs both the old and the new colour
        // target.
        hle_capture_bind(g_back.rt, c->colour);
        g_back.rt = c->colour;
        g_back.ds = c->depth;
        break;
    }
    // Only stored here; cmd_draw_pass hands it to each later draw, so it stays in force until the
    // next viewport record.
    case op_viewport: memcpy(g_back.viewport, p, sizeof g_back.viewport); break;
    case op_clear: {
        // hle_clear_run can return without having counted a clear, so the counter is compared and
        // the pixel history only looks after one that was counted.
        uint64_t clears = g_back.clears;
        hle_clear_run((const HleClearCmd *)p);
        if (g_back.clears != clears)
            hle_pixhist_after(nullptr);
        break;
    }
    case op_present: hle_swap_present((const HlePresentCmd *)p); break;
    case op_submit: back_op_submit(((const HleSubmitCmd *)p)->value); break;
    case op_readback:
        surface_read(((const HleReadbackCmd *)p)->surface);
        hle_readback_run((const HleReadbackCmd *)p);
        break;
    case op_texture:
        // Ends the pass first, because buffer-to-image copies aren't allowed inside one.
        back_close_pass(PE_UPLOAD);
        hle_draw_cmd_tex((const HleTextureCmd *)p);
        break;
    case op_draw: cmd_draw(rec); break;
    case op_surface_copy:
        surface_read(((const HleSurfaceCopyCmd *)p)->src);
        hle_surf_copy_op((const HleSurfaceCopyCmd *)p);
        break;
    case op_overlay: hle_overlay_op((const HleOverlayCmd *)p); break;
    case op_zread:
        surface_read(((const HleZreadCmd *)p)->depth);
        hle_zread_op((const HleZreadCmd *)p);
        break;
    case op_upload: hle_surf_upload_op((const HleUploadCmd *)p); break;
    case op_zwrite:
        surface_read(((const HleZwriteCmd *)p)->colour);
        hle_zwrite_op((const HleZwriteCmd *)p);
        break;
    case op_state: hle_draw_cmd_state(p, rec->length); break;
    case op_state_part: hle_draw_cmd_state_part(p, rec->length); break;
    case op_vertex_program: hle_draw_cmd_vsh(p, rec->length); break;
    case op_vis_begin: hle_vis_begin(); break;
    case op_vis_end:
    case op_vis_clear:
        // The part of the test that belongs to the open pass is ended in that pass's command
        // buffer before the end or clear changes the test's state.
        if (g_back.pass_open)
            hle_vis_pass_end(back_cb_get());
        if (op == op_vis_end)
            hle_vis_end();
        else
            hle_vis_clear();
        break;
    case op_vis_report:
        if (g_back.pass_open)
            hle_vis_pass_end(back_cb_get());
        hle_vis_report((const HleVisReportCmd *)p);
        break;
    case op_gamma: hle_gamma_set(((const HleGammaCmd *)p)->ramp); break;
    default: {
        hle_log(k_tag, "unknown op %u (len %u)", op, rec->length);
        break;
    }
    }
}

// --- The render loop

// A span of the render loop's work, counted into a profile slot when the driver-call timing runs. The
// frequent records that never wait are timed by the time-stamp counter; the rest by the thread's CPU
// clock, so that waits inside them (a frame slot, the queue) are not counted as work. A run of records
// (the ring drained once) is timed by both, less the CPU-timed spans inside it: its CPU time per tick
// turns the ticks of its records into CPU time, however often the thread was descheduled.
struct ProfSpan {
    uint64_t t0, c0;
    HleVkProfThread vk0;
    bool cpu;
};

static ProfSpan prof_begin(uint32_t slot)
{
    // These five slots are the frequent records that don't wait. They skip the thread's CPU clock,
    // whose reading would weigh heavily on such short spans; c0 stays 0 for them and prof_end
    // doesn't use it.
    bool cpu = slot != op_draw && slot != op_state && slot != op_state_part && slot != op_vertex_program &&
               slot != op_viewport;
    return {hle_prof_ticks(), cpu ? hle_prof_thread_ns() : 0, hle_vkprof_self(), cpu};
}

static void prof_add(uint64_t *field, uint64_t n)
{
    __atomic_store_n(field, *field + n, __ATOMIC_RELAXED);   // one writer; other threads read
}

static void prof_end(uint32_t slot, const ProfSpan &s)
{
    uint64_t dt = hle_prof_ticks() - s.t0;
    HleVkProfThread vk1 = hle_vkprof_self();
    // A slot out of range, such as that of an unknown op, is counted in slot 0 instead of writing
    // past the arrays.
    slot = slot < HLE_BACK_PROF_SLOTS ? slot : 0;
    prof_add(&g_prof.count[slot], 1);
    if (s.cpu) {
        uint64_t dc = hle_prof_thread_ns() - s.c0;
        prof_add(&g_prof.cpu_ns[slot], dc);
        // Remembered so that prof_run_end can take this span out of the run. Spans that end after
        // the run, such as the reap and the spin, are also added but are zeroed by the next
        // prof_run_begin.
        g_run.nested_t += dt;
        g_run.nested_c += dc;
    } else {
        prof_add(&g_prof.ticks[slot], dt);
    }
    prof_add(&g_prof.vk_ticks[slot], vk1.ticks - s.vk0.ticks);
    prof_add(&g_prof.vk_cpu_ns[slot], vk1.cpu_ns - s.vk0.cpu_ns);
}

static void prof_run_begin()
{
    g_run = {hle_prof_ticks(), hle_prof_thread_ns(), 0, 0};
}

static void prof_run_end()
{
    // Example: a run of 10000 ticks and 4000 ns with one CPU-timed span of 6000 ticks and 1000 ns
    // leaves 4000 ticks and 3000 ns, so 0.75 ns of CPU time per tick for its frequent records.
    uint64_t t = hle_prof_ticks() - g_run.t0 - g_run.nested_t, c = hle_prof_thread_ns() - g_run.c0 - g_run.nested_c;
    // The subtractions are unsigned, so an overshoot shows as a negative signed value. Both must
    // be positive or the run is left out, which keeps the ratio of the two sums meaningful.
    if ((int64_t)t > 0 && (int64_t)c > 0) {
        prof_add(&g_prof.run_ticks, t);
        prof_add(&g_prof.run_cpu_ns, c);
    }
}

void hle_back_prof(HleBackProf *out)
{
    for (uint32_t i = 0; i < HLE_BACK_PROF_SLOTS; i++) {
        out->count[i] = __atomic_load_n(&g_prof.count[i], __ATOMIC_RELAXED);
        out->ticks[i] = __atomic_load_n(&g_prof.ticks[i], __ATOMIC_RELAXED);
        out->cpu_ns[i] = __atomic_load_n(&g_prof.cpu_ns[i], __ATOMIC_RELAXED);
        out->vk_ticks[i] = __atomic_load_n(&g_prof.vk_ticks[i], __ATOMIC_RELAXED);
        out->vk_cpu_ns[i] = __atomic_load_n(&g_prof.vk_cpu_ns[i], __ATOMIC_RELAXED);
    }
    out->run_ticks = __atomic_load_n(&g_prof.run_ticks, __ATOMIC_RELAXED);
    out->run_cpu_ns = __atomic_load_n(&g_prof.run_cpu_ns, __ATOMIC_RELAXED);
}

static int wait_kind()
{
    if (g_wait_kind >= 0)
        return g_wait_kind;
    unsigned a, b, c, d;
    g_wait_kind = 0;
    // The highest extended leaf is checked before the feature leaf is read. MWAITX is asked for
    // first, so it wins if a processor offers both; PAUSE remains when neither is there.
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d) &&
        (c >> 29 & 1))
        g_wait_kind = 1;
    else if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c >> 5 & 1))
        g_wait_kind = 2;
    hle_log(k_tag, "render thread's brief wait: %s", g_wait_kind == 1 ? "MWAITX" : g_wait_kind == 2 ? "UMWAIT" : "PAUSE");
    return g_wait_kind;
}

__attribute__((target("mwaitx"))) static void wait_mwaitx(const std::atomic<uint32_t> *addr, uint32_t expected)
{
    _mm_monitorx((void *)addr, 0, 0);
    // Looked at again after the monitor is armed: a store that came before the arming would not
    // end the wait, and the thread would sit out the whole time limit. wait_umwait does the same.
    if (addr->load(std::memory_order_acquire) != expected)
        return;
    // The 2 turns on the timer, whose limit is a number of ticks from now.
    _mm_mwaitx(2, 0xF0, WAIT_TICKS);
}

__attribute__((target("waitpkg"))) static void wait_umwait(const std::atomic<uint32_t> *addr, uint32_t expected)
{
    _umonitor((void *)addr);
    if (addr->load(std::memory_order_acquire) != expected)
        return;
    // Unlike MWAITX, this takes an absolute time-stamp value as its deadline, hence the added
    // __rdtsc.
    _umwait(0, __rdtsc() + WAIT_TICKS);
}

static void wait_once(const std::atomic<uint32_t> *addr, uint32_t expected)
{
    switch (wait_kind()) {
    case 1: wait_mwaitx(addr, expected); break;
    case 2: wait_umwait(addr, expected); break;
    default:
        // At most 64 pauses, then back to the caller. All three kinds can return without a change
        // of the value, so the caller must test it again.
        for (int i = 0; i < 64 && addr->load(std::memory_order_acquire) == expected; i++)
            _mm_pause();
    }
}

static void reap()
{
    static uint64_t s_reaped;
    uint64_t c = hle_tl_completed();
    // Nothing new has finished when the completed value stands still, so the four reapers are
    // skipped. s_reaped needs no lock because only the render thread gets here.
    if (c == s_reaped)
        return;
    s_reaped = c;
    hle_surf_reap(c);
    hle_draw_tex_reap(c);
    hle_pipeline_reap(c);
    hle_vis_reap(c);
}

static bool pend_due()
{
    // A batch is due once it has waited g_pend_ns since first_ns, or at once when urgent. The loop
    // asks after each record, so a ring that never runs dry can't hold a batch back.
    return g_pend.count &&
           ((int64_t)nc_mono_ns() - g_pend.first_ns >= g_pend_ns || g_pend.urgent.load(std::memory_order_relaxed));
}

static void *render_loop(void *)
{
    HleRing *ring = g_ring;
    if (g_hle_render_host.hitch_thread)
        g_hle_render_host.hitch_thread(HLE_HITCH_RENDER);
    const bool prof = hle_vkprof_on();   // decided before the device was made
    for (;;) {
        // Reset before the ring is read: a wake-up that comes later stays set and ends the wait
        // below. A reset just before the wait could wipe out the signal for a new record.
        hle_event_reset(&g_back.wake);
        if (prof)
            prof_run_begin();
        bool busy_prof = g_hle_prof_on.load(std::memory_order_relaxed);
        uint64_t busy_from = busy_prof ? hle_prof_ticks() : 0;
        while (HleRingRecord *rec = hle_ring_peek(ring)) {
            // With the device lost the records are thrown away, but still consumed, so the ring
            // keeps emptying for its writer.
            if (hle_vk_lost()) {
                hle_ring_consume(ring);
                continue;
            }
            if (prof) {
                uint16_t op = rec->op;
                ProfSpan s = prof_begin(op);
                dispatch(rec);
                prof_end(op, s);
            } else {
                dispatch(rec);
            }
            // Only after dispatch, which reads the payload in place: once consumed, the space may
            // be written again.
            hle_ring_consume(ring);
            uint64_t n = g_back.records.fetch_add(1, std::memory_order_relaxed) + 1;
            if (pend_due()) {
                ProfSpan s = prof ? prof_begin(HLE_BACK_PROF_PENDING) : ProfSpan{};
                back_pending_submit();
                if (prof)
                    prof_end(HLE_BACK_PROF_PENDING, s);
            }
            // The reap after this loop is only reached when the ring runs dry; this one keeps
            // finished resources from piling up while it stays full.
            if (n % REAP_EVERY == 0)
                reap();
        }
        if (prof)
            prof_run_end();
        if (busy_prof)
            hle_prof_add(HLE_PROF_BACK, busy_from);
        ProfSpan rs = prof ? prof_begin(HLE_BACK_PROF_REAP) : ProfSpan{};
        reap();
        if (prof)
            prof_end(HLE_BACK_PROF_REAP, rs);
        // Read before the peek. A record published before the peek is found by it, and one
        // published later makes publish differ from pos in the spin below.
        uint32_t pos = ring->publish.load(std::memory_order_acquire);
        if (hle_ring_peek(ring))
            continue;
        uint64_t t0 = nc_mono_ns();
        ProfSpan ss = prof ? prof_begin(HLE_BACK_PROF_SPIN) : ProfSpan{};
        bool moved = false;
        for (;;) {
            if (ring->publish.load(std::memory_order_acquire) != pos) {
                moved = true;
                break;
            }
            if (g_pend.urgent.load(std::memory_order_relaxed))
                break;
            wait_once(&ring->publish, pos);
            if (nc_mono_ns() - t0 > g_spin_ns)
                break;
        }
        if (prof)
            prof_end(moved ? HLE_BACK_PROF_SPIN : HLE_BACK_PROF_SPIN_DRY, ss);
        if (moved)
            continue;
        // With dry hold on, a batch that isn't due yet keeps the thread going round instead of
        // sleeping, since nothing would wake it when the batch's time is up.
        if (g_dry_hold && g_pend.count && !g_pend.urgent.load(std::memory_order_relaxed) &&
            (int64_t)nc_mono_ns() - g_pend.first_ns < g_pend_ns)
            continue;
        if (!hle_vk_lost()) {
            ProfSpan ps = prof ? prof_begin(HLE_BACK_PROF_PENDING) : ProfSpan{};
            back_pending_submit();
            if (prof)
                prof_end(HLE_BACK_PROF_PENDING, ps);
        }
        // Records may have come in while the submit ran; taking them now saves a sleep and a
        // wake-up.
        if (hle_ring_peek(ring))
            continue;
        g_back.sleeping.exchange(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // The last look, after sleeping is visible to hle_back_kick. Without it, a record
        // published just before the flag was set would lie in the ring with no one to wake the
        // thread.
        if (hle_ring_peek(ring)) {
            g_back.sleeping.store(0);
            continue;
        }
        uint32_t hitch = hle_render_mark(HLE_HITCH_IDLE);
        hle_event_wait(&g_back.wake);
        g_back.sleeping.store(0);
        hle_render_restore(hitch);
        // An unmoved position means the wake-up came from an urgent submit or a completion, which
        // says nothing about how soon records come, so the spin time is left alone.
        if (ring->publish.load(std::memory_order_acquire) != pos) {
            uint64_t gap = nc_mono_ns() - t0;
            // Example: gaps of 1 ms take 200000 ns down to 100000, 50000, 25000 and 12500, where
            // it stays. At 25000, a gap of 60000 ns doubles it to 50000.
            if (gap > SPIN_NS)
                g_spin_ns = g_spin_ns / 2 > SPIN_MIN_NS ? g_spin_ns / 2 : SPIN_MIN_NS;
            else if (gap > g_spin_ns)
                g_spin_ns = g_spin_ns * 2 < SPIN_NS ? g_spin_ns * 2 : SPIN_NS;
        }
    }
    return nullptr;
}

// --- Start

int hle_back_failed(const char *part)
{
    hle_log(k_tag, "back end init failed: %s", part);
    snprintf(g_hle_unavailable, sizeof g_hle_unavailable, "%s can't set up %s", g_hvk.props.deviceName, part);
    // Returned so that a start step can pass the failure straight on; the text stays behind for
    // hle_back_unavailable.
    return -3;
}

const char *hle_back_unavailable()
{
    // Null once the back end has started, even if a text was left behind by then.
    return g_hle_unavailable[0] && !g_back.started.load() ? g_hle_unavailable : nullptr;
}

int hle_back_start_device()
{
    int r = hle_vk_init();
    if (r == -1) {
        // A more exact reason already written by hle_vk_init is kept. The device name can be empty
        // here, as no GPU may have been picked.
        if (!g_hle_unavailable[0])
            snprintf(g_hle_unavailable, sizeof g_hle_unavailable, "%s can't create a Vulkan device",
                     g_hvk.props.deviceName[0] ? g_hvk.props.deviceName : "this GPU");
        return -1;
    }
    if (r)
        return r;
    g_hle_render_caps = {g_hvk.caps.bc, g_hvk.caps.x4444, g_hvk.caps.gs};
    if (hle_vk_guest_ram_init())
        return hle_back_failed("guest RAM");
    if (hle_vk_arena_init(g_hvk.caps.bc ? HLE_ARENA_BC_BYTES : HLE_ARENA_PLAIN_BYTES))
        return hle_back_failed("the upload arena");
    if (hle_vk_land_init(HLE_LAND_BYTES))
        return hle_back_failed("the readback buffer");
    return 0;
}

int hle_back_start_timeline()
{
    return hle_tl_init(on_complete) ? hle_back_failed("the timeline") : 0;
}

int hle_back_start_draw()
{
    hle_surf_init();
    hle_capture_init();
    hle_pixhist_init();
    if (hle_draw_init())
        return hle_back_failed("the draw state");
    hle_draw_prebuild();
    return 0;
}

int hle_back_start_thread(HleRing *ring)
{
    // Set before the thread is created, because render_loop reads it first thing.
    g_ring = ring;
    // Every frame slot needs its pool and command buffer: a null handle would only fail later, in the
    // middle of a frame.
    const VolkDeviceTable &t = g_hvk.table;
    for (HleFrameSlot &s : g_back.slots) {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // The pool lacks the flag for resetting single command buffers, so a slot's buffer can
        // only be recorded again after its whole pool is reset.
        pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pci.queueFamilyIndex = g_hvk.queue_family;
        if (!hle_vk_check(t.vkCreateCommandPool(g_hvk.device, &pci, nullptr, &s.pool), "vkCreateCommandPool")) {
            s.pool = VK_NULL_HANDLE;
            return hle_back_failed("the command buffers");
        }
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = s.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (!hle_vk_check(t.vkAllocateCommandBuffers(g_hvk.device, &ai, &s.cmd), "vkAllocateCommandBuffers")) {
            s.cmd = VK_NULL_HANDLE;
            return hle_back_failed("the command buffers");
        }
    }
    hle_batch_init();   // before the render thread, which reads its answer
    hle_event_init(&g_back.wake, false);
    if (hle_thread_create(&g_back.thread, "hle.render", render_loop, nullptr, 1))
        return hle_back_failed("the render thread");
    // Last of all: until this store, kicks and urgent calls return without touching the event.
    g_back.started.store(1, std::memory_order_release);
    return 0;
}

void hle_back_start_done()
{
    hle_vk_set_ready();
    hle_log(k_tag, "back end started (zero_copy=%d)", hle_res_ram_direct() ? 1 : 0);
}

void hle_back_draw_diag()
{
    if (!hle_back_running())
        return;
    hle_draw_ff_diag();
    hle_pipe_stats_diag();
}

const char *hle_back_pass_end_name(uint32_t reason)
{
    return reason < HLE_PE_REASONS ? k_pe_names[reason] : "other";
}
