#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hitch.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_clear.h"
#include "hw/xbox/hle/pb/pbd_draw.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_state.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-pb";

#define SCAN_AFTER_NS 100000000ull   // a frame not presented again for this long is re-shown
#define FLIP_RECENT_NS 1000000000ull // a display-start write counts as a flip while flips are this recent
#define FPS_PERIOD_US 5000000ull     // the frame-rate log's period
#define CPU_FB_LOGGED 8u             // frame buffers drawn by the CPU logged when shown

static struct {
    uint32_t swap_no;
    uint64_t swaps, display_shows, display_repeats, flips, scanouts;
    uint32_t flipq[HLE_PBD_FLIPQ];
    uint8_t flipq_hit[HLE_PBD_FLIPQ];
    std::atomic<uint32_t> wr, rd;        // free-running; slot = index % HLE_PBD_FLIPQ
    std::atomic<uint32_t> awaited, flipped_to;
    uint64_t seq_at_swap;
    uint32_t shown_id, shown_aa_x, shown_aa_y;
    uint64_t shown_seq;
    std::atomic<uint64_t> last_present_ns, last_flip_ns;
    uint64_t scan_checked;               // last_present_ns at the last scan-out check logged
    uint64_t swaps_at_display;
    uint64_t fps_start_us, fps_frames;
    // The frame buffer the CPU draws (a surface made for it, 0 none) and the hash of its bytes as last
    // uploaded; cpu_on: it is the frame on screen, so every vertical blank looks for the CPU's writes
    // (by the hash: write tracking would fault the CPU at every page it draws, every frame).
    uint32_t cpu_id;
    uint64_t cpu_hash;
    std::atomic<uint8_t> cpu_on;
    uint64_t cpu_shows;
} g_sw;

void pbd_swap_reset()
{
    g_sw.swap_no = 0;
    g_sw.swaps = g_sw.display_shows = g_sw.display_repeats = g_sw.flips = g_sw.scanouts = 0;
    memset(g_sw.flipq, 0, sizeof g_sw.flipq);
    memset(g_sw.flipq_hit, 0, sizeof g_sw.flipq_hit);
    g_sw.wr = 0;
    g_sw.rd = 0;
    g_sw.awaited = 0;
    g_sw.flipped_to = 0;
    g_sw.seq_at_swap = 0;
    g_sw.shown_id = g_sw.shown_aa_x = g_sw.shown_aa_y = 0;
    g_sw.shown_seq = 0;
    g_sw.last_present_ns = 0;
    g_sw.last_flip_ns = 0;
    g_sw.scan_checked = 0;
    g_sw.swaps_at_display = 0;
    g_sw.fps_start_us = g_sw.fps_frames = 0;
    g_sw.cpu_id = 0;
    g_sw.cpu_hash = 0;
    g_sw.cpu_on = 0;
    g_sw.cpu_shows = 0;
}

void pbd_swaps_set(uint64_t swaps)
{
    g_sw.swaps = swaps;
}

static bool rtlog()
{
    static const bool s_on = nc_settings()->morvo_hle_pb_rtlog;
    return s_on;
}

static void fps_log()
{
    uint64_t now = nc_mono_ns() / 1000;
    g_sw.fps_frames++;
    if (!g_sw.fps_start_us) {
        g_sw.fps_start_us = now;
        g_sw.fps_frames = 0;
        return;
    }
    uint64_t us = now - g_sw.fps_start_us;
    if (us < FPS_PERIOD_US)
        return;
    hle_log("Morvo-hle-fps", "%.1f fps (%u frames in %.2f s)", (double)g_sw.fps_frames * 1e6 / (double)us,
            (unsigned)g_sw.fps_frames, (double)us / 1e6);
    g_sw.fps_start_us = now;
    g_sw.fps_frames = 0;
}

// op_present of a surface with the next swap number; the visible part is the display's size in the
// surface's samples when the video mode gave it, else the whole surface (0 x 0).
static uint32_t send_present(uint32_t id, uint32_t aa_x, uint32_t aa_y)
{
    HlePresentCmd p{};
    p.value = hle_fe_next_value();
    p.swap = ++g_sw.swap_no;
    p.surface = id;
    p.minus_one = -1;
    uint32_t dw, dh;
    bool moded;
    pbd_display(&dw, &dh, &moded);
    if (const HlePbdSurf *s = pbd_surf(id); s && moded) {
        uint64_t w = (uint64_t)dw * (aa_x > 1 ? aa_x : 1), h = (uint64_t)dh * (aa_y > 1 ? aa_y : 1);
        p.width = (uint32_t)(w < s->def.width ? w : s->def.width);
        p.height = (uint32_t)(h < s->def.height ? h : s->def.height);
    }
    if (HlePresentCmd *r = (HlePresentCmd *)pbd_ring(op_present, sizeof p))
        *r = p;
    hle_fe_commit();
    pbd_submitted();
    return p.swap;
}

// monitored: the stutter monitor counts it as a frame (not for a frame buffer the CPU draws, which shows
// something new only when the CPU wrote it).
static void present_now(uint32_t id, bool monitored)
{
    const HlePbdTargets *t = pbd_targets();
    if (id != g_sw.shown_id) {
        bool target = id == t->colour;
        g_sw.shown_aa_x = target ? t->aa_x : 1;
        g_sw.shown_aa_y = target ? t->aa_y : 1;
    }
    g_sw.shown_id = id;
    g_sw.cpu_on.store(id == g_sw.cpu_id, std::memory_order_relaxed);
    g_sw.last_present_ns.store(nc_mono_ns(), std::memory_order_relaxed);
    const HlePbdSurf *s = pbd_surf(id);
    g_sw.shown_seq = s ? s->content_seq : 0;
    uint32_t swap = send_present(id, g_sw.shown_aa_x, g_sw.shown_aa_y);
    if (monitored) {
        hle_hitch_pb_swap(swap);
        hle_hitch_frame(swap, 5);
    }
    hle_disp_present(swap);
    fps_log();
}

void pbd_swap()
{
    if (!hle_pbd_started())
        return;
    pbd_sync_rt();
    const HlePbdTargets *t = pbd_targets();
    if (!t->colour)
        return;
    pbd_restored_swap();
    uint32_t id = t->colour, ax = t->aa_x, ay = t->aa_y, dw, dh;
    bool moded;
    pbd_display(&dw, &dh, &moded);
    const HlePbdSurf *cs = pbd_surf(t->colour), *cand = pbd_surf(t->cand);
    // A small target swapped while a frame-sized one was drawn since the last swap: the frame is that one.
    if (moded && cs && cand && cs->def.width < dw && cs->def.height < dh && cand->content_seq > g_sw.seq_at_swap) {
        id = t->cand;
        ax = t->cand_aa_x;
        ay = t->cand_aa_y;
    }
    HlePbdSurf *shown = pbd_surf(id);
    coh_shown(shown);
    bool uploaded = rt_cpu_upload(id, true);
    // The CPU may write into the frame it just swapped: its first write lands the GPU's picture first.
    if (!uploaded && shown && shown->def.pitch && pbd_coh_plain(shown))
        hle_barrier_set_stale(shown->def.addr, shown->def.height * shown->def.pitch, front_fill);
    else
        hle_barrier_set_stale(0, 0, nullptr);
    pbd_coh_note_idle();
    const HlePbdSurf *s = shown;
    if (rtlog())
        hle_log(k_tag, "swap %llu: shows %u, %u bound (clears %llu)", (unsigned long long)g_sw.swaps + 1, id,
                t->colour, (unsigned long long)pbd_clears());
    g_sw.shown_id = id;
    g_sw.cpu_on.store(0, std::memory_order_relaxed);
    g_sw.shown_aa_x = ax;
    g_sw.shown_aa_y = ay;
    g_sw.last_present_ns.store(nc_mono_ns(), std::memory_order_relaxed);
    g_sw.shown_seq = s ? s->content_seq : 0;
    uint32_t swap = send_present(id, ax, ay);
    g_sw.swaps++;
    uint32_t to = g_sw.flipped_to.exchange(0);
    uint32_t wr = g_sw.wr.load(std::memory_order_relaxed);
    if (wr - g_sw.rd.load(std::memory_order_acquire) < HLE_PBD_FLIPQ) {
        g_sw.flipq[wr % HLE_PBD_FLIPQ] = swap;
        g_sw.flipq_hit[wr % HLE_PBD_FLIPQ] = s && s->def.addr && s->def.addr == to;
        g_sw.wr.store(wr + 1, std::memory_order_release);
    }
    // After the queue: a flip that comes meanwhile must find the swap there.
    hle_hitch_pb_swap(swap);
    g_sw.seq_at_swap = pbd_write_seq();
    g_sw.awaited.store(0, std::memory_order_relaxed);
}

// Takes the oldest queued swap, or 0 when the queue is empty.
static uint32_t take_oldest()
{
    uint32_t rd = g_sw.rd.load(std::memory_order_acquire);
    for (;;) {
        if (rd == g_sw.wr.load(std::memory_order_acquire))
            return 0;
        uint32_t swap = g_sw.flipq[rd % HLE_PBD_FLIPQ];
        if (g_sw.rd.compare_exchange_weak(rd, rd + 1, std::memory_order_acq_rel))
            return swap;
    }
}

void hle_pbd_flipped(uint32_t display_start)
{
    if (!hle_pbd_started())
        return;
    uint32_t start = display_start & 0x0FFFFFFF;
    if (start && start == g_sw.awaited.load(std::memory_order_relaxed))
        g_sw.flipped_to.store(start);
    uint32_t swap = take_oldest();
    if (!swap)
        return;
    g_sw.last_flip_ns.store(nc_mono_ns(), std::memory_order_relaxed);
    hle_hitch_frame(swap, 5);
    hle_disp_present(swap);
    fps_log();
    g_sw.flips++;
}

bool hle_pbd_flip_due()
{
    uint64_t last = g_sw.last_flip_ns.load(std::memory_order_relaxed);
    return hle_pbd_started() && g_sw.wr.load(std::memory_order_relaxed) != g_sw.rd.load(std::memory_order_relaxed) &&
           last && nc_mono_ns() - last < FLIP_RECENT_NS;
}

bool hle_pbd_scan_due()
{
    if (!hle_pbd_started())
        return false;
    if (g_sw.cpu_on.load(std::memory_order_relaxed))
        return true;
    uint64_t last = g_sw.last_present_ns.load(std::memory_order_relaxed);
    return last && nc_mono_ns() - last > SCAN_AFTER_NS;
}

// ---- frame buffers drawn by the CPU

// A surface that the CPU draws and nothing renders into: made for a frame buffer and never bound.
static bool cpu_drawn(const HlePbdSurf *s)
{
    return s && s->cpu_fb && !s->bind_stamp;
}

// The GPU's picture lives at the address (28 bits): a render target, or another surface the GPU wrote.
static bool gpu_at(uint32_t address)
{
    const HlePbdSurf *t = pbd_surf_at(address);
    return t && !cpu_drawn(t);
}

// Shows the frame buffer at address as the CPU wrote it, in the video mode's format, pitch and size
// (uploaded and presented when it was not on screen so, else only when its bytes changed); false
// (logged) when the mode gives no display size or the buffer reaches past RAM. Only where no render
// target is: callers check.
static bool cpu_show(uint32_t address)
{
    static std::atomic<uint32_t> s_unfit_logged, s_outside_logged, s_logged;
    uint32_t w, h, modes, pitch, format, hz;
    hle_pb_display_mode_get(&pitch, &format, &hz);
    if (!pbd_mode_size(0, &w, &h, &modes)) {
        if (nc_log_cap(&s_unfit_logged, CPU_FB_LOGGED))
            hle_log(k_tag, "frame buffer %08x: no video mode it fits (pitch %u format %02x): not shown", address, pitch,
                    format);
        return false;
    }
    uint64_t bytes = (uint64_t)pitch * h;
    if (bytes > UINT32_MAX || !hle_pa_ptr(address, (uint32_t)bytes)) {
        if (nc_log_cap(&s_outside_logged, CPU_FB_LOGGED))
            hle_log(k_tag, "frame buffer %08x: %llu bytes reach past guest RAM: not shown", address,
                    (unsigned long long)bytes);
        return false;
    }
    bool first = !pbd_dev_ready();
    pbd_device(w, h);
    pbd_mode_sync();
    HlePbdSurf *s = pbd_surf(pbd_object(address, format, pitch, w, h));
    if (!s || s->bind_stamp)
        return false;
    // Hashed before the copy: a write between the two is seen at the next look.
    uint64_t hash = span_hash(s->def.addr, coh_bytes(s));
    if (s->def.id == g_sw.shown_id && s->def.id == g_sw.cpu_id) {
        if (hash != g_sw.cpu_hash) {
            g_sw.cpu_hash = hash;
            rt_upload(s, false);
            present_now(s->def.id, false);
            g_sw.cpu_shows++;
        }
        return true;
    }
    s->cpu_fb = 1;
    coh_shown(s);
    rt_upload(s, false);
    g_sw.cpu_id = s->def.id;
    g_sw.cpu_hash = hash;
    present_now(s->def.id, false);
    g_sw.cpu_shows++;
    if (nc_log_cap(&s_logged, CPU_FB_LOGGED))
        hle_log(k_tag,
                first ? "frame buffer %08x %ux%u format %02x: the title draws it with the CPU (no GPU device), shown as "
                        "written"
                      : "frame buffer %08x %ux%u format %02x: drawn by the CPU, shown as written",
                address, w, h, format);
    return true;
}

bool hle_pbd_cpu_on_screen(uint32_t *address)
{
    const HlePbdSurf *s = pbd_surf(g_sw.cpu_id);
    if (!g_sw.cpu_on.load(std::memory_order_relaxed) || !cpu_drawn(s))
        return false;
    *address = s->def.addr;
    return true;
}

void hle_pbd_cpu_display(uint32_t address)
{
    if (!hle_pbd_started())
        return;
    address &= 0x0FFFFFFF;
    // A render target there: the GPU's frames show it.
    if (!gpu_at(address))
        cpu_show(address);
}

// Every vertical blank while the CPU's frame buffer is on screen: shown again when the CPU wrote it (in
// the format of a video mode set since), left to the GPU's frames once a render target is bound there.
static void cpu_rescan()
{
    HlePbdSurf *s = pbd_surf(g_sw.cpu_id);
    if (!cpu_drawn(s) || g_sw.shown_id != s->def.id || gpu_at(s->def.addr) || !cpu_show(s->def.addr))
        g_sw.cpu_on.store(0, std::memory_order_relaxed);
}

void hle_pbd_display(uint32_t address, bool flip)
{
    static std::atomic<uint32_t> s_logged;
    if (!hle_pbd_started())
        return;
    if (flip || g_sw.swaps != g_sw.swaps_at_display) {
        g_sw.swaps_at_display = g_sw.swaps;
        return;
    }
    if (!gpu_at(address)) {
        // No render target there: the CPU draws the frame buffer.
        if (cpu_show(address & 0x0FFFFFFF)) {
            g_sw.display_shows++;
        } else if (nc_log_cap(&s_logged, 4)) {
            hle_log(k_tag, "display start %08x: no render target there (not shown)", address);
        }
        return;
    }
    HlePbdSurf *s = pbd_surf_at(address);
    coh_shown(s);
    bool uploaded = rt_cpu_upload(s->def.id, true);
    if (!uploaded && s->def.id == g_sw.shown_id && s->content_seq == g_sw.shown_seq) {
        g_sw.display_repeats++;
        return;
    }
    if (rtlog())
        hle_log(k_tag, "display %08x: shows %u after swap %llu (was %u)", address, s->def.id,
                (unsigned long long)g_sw.swaps, g_sw.shown_id);
    present_now(s->def.id, true);
    g_sw.display_shows++;
}

// While targets are logged: the shown surface at each scan-out after a present, and how long it stood.
static void scanout_check(uint64_t last)
{
    if (last == g_sw.scan_checked || !(rtlog() || pbd_draw_log_armed()))
        return;
    g_sw.scan_checked = last;
    const HlePbdSurf *s = pbd_surf(g_sw.shown_id);
    uint32_t pending = g_sw.wr.load(std::memory_order_acquire) - g_sw.rd.load(std::memory_order_acquire);
    hle_log(k_tag, "scanout check: shown %u (%08x %ux%u) idle %lld ms, flips pending %u", g_sw.shown_id,
            s ? s->def.addr : 0, s ? s->def.width : 0, s ? s->def.height : 0,
            last ? (long long)((nc_mono_ns() - last) / 1000000) : -1LL, pending);
}

void hle_pbd_scanout()
{
    static std::atomic<uint32_t> s_hit_logged, s_again_logged;
    uint64_t last = g_sw.last_present_ns.load(std::memory_order_relaxed);
    scanout_check(last);
    if (hle_pbd_started() && g_sw.cpu_on.load(std::memory_order_relaxed)) {
        cpu_rescan();
        return;
    }
    if (!hle_pbd_started() || !g_sw.shown_id || !last || nc_mono_ns() - last <= SCAN_AFTER_NS)
        return;
    // The game flipped to a swap's surface before the swap was queued: the newest such swap is shown.
    uint32_t rd = g_sw.rd.load(std::memory_order_acquire), wr = g_sw.wr.load(std::memory_order_acquire);
    for (uint32_t i = wr; i != rd; i--) {
        uint32_t at = i - 1;
        if (!g_sw.flipq_hit[at % HLE_PBD_FLIPQ])
            continue;
        uint32_t swap = g_sw.flipq[at % HLE_PBD_FLIPQ];
        if (!g_sw.rd.compare_exchange_strong(rd, at + 1, std::memory_order_acq_rel))
            return;   // a flip took entries meanwhile: the next scan-out looks again
        g_sw.last_present_ns.store(nc_mono_ns(), std::memory_order_relaxed);
        hle_hitch_frame(swap, 5);
        hle_disp_present(swap);
        fps_log();
        g_sw.scanouts++;
        if (nc_log_cap(&s_hit_logged, 4))
            hle_log(k_tag, "scanout: swap %u, flipped before it came, had no flip since: shown (first 4 logged)", swap);
        return;
    }
    const HlePbdSurf *s = pbd_surf(g_sw.shown_id);
    bool cpu = s && rt_cpu_upload(g_sw.shown_id, false);
    if (!s || (!cpu && s->content_seq == g_sw.shown_seq))
        return;
    while (!g_sw.rd.compare_exchange_weak(rd, g_sw.wr.load(std::memory_order_acquire), std::memory_order_acq_rel)) {
    }
    if (nc_log_cap(&s_again_logged, 4))
        hle_log(k_tag, "scanout: the %s wrote the frame on screen (%u) and the title doesn't flip: shown again (first 4 "
                       "logged)",
                cpu ? "CPU" : "GPU", g_sw.shown_id);
    present_now(g_sw.shown_id, true);
    g_sw.scanouts++;
}

void hle_pbd_gamma(const uint8_t ramp[768])
{
    static std::atomic<uint32_t> s_logged;
    if (!hle_pbd_started())
        return;
    if (HleGammaCmd *c = (HleGammaCmd *)pbd_ring(op_gamma, sizeof(HleGammaCmd))) {
        c->one = 1;
        memcpy(c->ramp, ramp, sizeof c->ramp);
    }
    hle_fe_commit();
    if (nc_log_cap(&s_logged, 4))
        hle_log(k_tag, "gamma ramp r=%u,%u,%u,%u g=%u,%u b=%u,%u", ramp[0], ramp[64], ramp[128], ramp[255], ramp[384],
                ramp[511], ramp[640], ramp[767]);
}

uint32_t hle_pbd_trap()
{
    const HlePbdTargets *t = pbd_targets();
    const HlePbdSurf *s = hle_pbd_started() ? pbd_surf(t->colour) : nullptr;
    uint32_t a = s && s->content_seq > g_sw.seq_at_swap ? s->def.addr : 0;
    g_sw.awaited.store(a, std::memory_order_relaxed);
    return a;
}

void pbd_shown_size(uint32_t *width, uint32_t *height)
{
    *width = 640;
    *height = 480;
    const HlePbdSurf *s = pbd_surf(g_sw.shown_id);
    if (!s)
        return;
    uint32_t dw, dh;
    uint32_t ax = g_sw.shown_aa_x > 1 ? g_sw.shown_aa_x : 1, ay = g_sw.shown_aa_y > 1 ? g_sw.shown_aa_y : 1;
    bool moded;
    pbd_display(&dw, &dh, &moded);
    uint32_t w = s->def.width / ax, h = s->def.height / ay;
    // A present shows no more than the video mode's size of its surface (send_present).
    *width = moded && dw < w ? dw : w;
    *height = moded && dh < h ? dh : h;
}

void pbd_present_again(uint64_t min_age_ns)
{
    uint64_t last = g_sw.last_present_ns.load(std::memory_order_relaxed);
    if (!g_sw.shown_id || !last || nc_mono_ns() - last < min_age_ns)
        return;
    hle_disp_present(send_present(g_sw.shown_id, g_sw.shown_aa_x, g_sw.shown_aa_y));
    fps_log();
}

uint32_t pbd_shown_surface()
{
    return g_sw.shown_id;
}

HlePbdSwapCounts hle_pbd_swap_counts()
{
    HlePbdSwapCounts c{};
    c.swaps = g_sw.swaps;
    c.display_shows = g_sw.display_shows;
    c.display_repeats = g_sw.display_repeats;
    c.flips = g_sw.flips;
    c.scanouts = g_sw.scanouts;
    c.swap_no = g_sw.swap_no;
    c.shown = g_sw.shown_id;
    c.pending = g_sw.wr.load(std::memory_order_relaxed) - g_sw.rd.load(std::memory_order_relaxed);
    return c;
}
