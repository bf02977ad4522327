#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_draw.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_texdef.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/vk/renderer.h"

#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/hle/dirty.h"

#include <atomic>
#include <cstdlib>

static const char *const k_tag = "Morvo-hle-pb";

struct HleCopyPend {
    uint64_t d_lo, d_hi, s_lo, s_hi;   // destination and source spans
    uint64_t value;
};

struct HleCopyRange {
    uint32_t addr, len;
};

static struct {
    HleCopyPend pend[HLE_COPY_PENDING];
    uint32_t npend;
    HleCopyRange ranges[HLE_COPY_RANGES];   // read by the landing callbacks by index
    uint32_t next_range;
    // The destination target of the copy the caller does now (image blits), for hle_pbd_blit: its id
    // (0 = none), whether its memory was newer than its image, whether its image held GPU content not
    // yet landed.
    uint32_t blit_id;
    uint8_t blit_newer, blit_unlanded;
    std::atomic<uint64_t> queued, waits, landed;
} g_cp;

void pbd_copy_reset()
{
    g_cp.npend = 0;
    g_cp.blit_id = 0;
}

HleCopyCounts pbd_copy_counts()
{
    return {g_cp.queued.load(), g_cp.waits.load(), g_cp.landed.load()};
}

static bool rtlog()
{
    static const bool s_on = nc_settings()->morvo_hle_pb_rtlog;
    return s_on;
}

static bool overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1)
{
    return a0 < b1 && b0 < a1;
}

static uint64_t max64(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

// The bytes rows rows of row bytes at a pitch touch: from the lower of the first and last row to the
// higher plus a row (a negative pitch in 32 bits walks down).
static void span_of(uint32_t at, uint32_t pitch, uint32_t row, uint32_t rows, uint64_t *lo, uint64_t *hi)
{
    uint64_t last = (uint64_t)at + (uint64_t)pitch * (rows - 1);
    *lo = at < last ? at : last;
    *hi = (at > last ? at : last) + row;
}

static void drop_reached()
{
    uint64_t done = hle_tl_completed();
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_cp.npend; i++)
        if (g_cp.pend[i].value > done)
            g_cp.pend[n++] = g_cp.pend[i];
    g_cp.npend = n;
}

static void submit_wait(uint64_t value)
{
    if (!value || hle_tl_completed() >= value)
        return;
    if (hle_fe_last_value() < value)
        pbd_submit();
    g_cp.waits.fetch_add(1, std::memory_order_relaxed);
    hle_tl_wait(value);
}

// The rows moved: the destination's sequences and dirty state change as for a landed image (this may run
// on a guest-CPU thread waiting in a fault, so nothing here reaches the translator or the guards).
static void copy_landed(uint32_t index, bool ok)
{
    const HleCopyRange &r = g_cp.ranges[index % HLE_COPY_RANGES];
    if (ok)
        hle_mem_mark_landed(r.addr, r.len);
    g_cp.landed.fetch_add(1, std::memory_order_relaxed);
}

static void pend_wait(uint64_t lo, uint64_t hi, bool inplace)
{
    drop_reached();
    uint64_t value = 0;
    for (uint32_t i = 0; i < g_cp.npend; i++) {
        const HleCopyPend &p = g_cp.pend[i];
        if (overlaps(p.d_lo, p.d_hi, lo, hi) || (inplace && overlaps(p.s_lo, p.s_hi, lo, hi)))
            value = max64(value, p.value);
    }
    submit_wait(value);
}

void coh_pend_wait(uint32_t addr, uint32_t size)
{
    if (g_cp.npend && size)
        pend_wait(addr, (uint64_t)addr + size, false);
}

void coh_pend_wait_inplace(uint32_t addr, uint32_t size)
{
    if (g_cp.npend && size)
        pend_wait(addr, (uint64_t)addr + size, true);
}

// Whether the copy replaces every byte of the surface: contiguous rows over it, or rows of the surface's
// own pitch that hold all of its rows and columns.
static bool covers(const HlePbdSurf *s, uint64_t d_lo, uint64_t d_hi, uint32_t dst, uint32_t dst_pitch,
                   uint32_t row, uint32_t rows)
{
    uint64_t lo = s->def.addr, hi = lo + coh_bytes(s);
    if (lo < d_lo || hi > d_hi)
        return false;
    if (dst_pitch == row || rows == 1)
        return true;
    const HleFmtInfo *f = hle_fmt_info(s->def.format);
    if (!f || !s->def.pitch || dst_pitch != s->def.pitch || lo < dst)
        return false;
    uint64_t off = lo - dst, bytes = (uint64_t)s->def.width * f->bits / 8;
    return off % dst_pitch + bytes <= row && off / dst_pitch + s->def.height <= rows;
}

// The caller copies now: a pitched destination target is remembered for hle_pbd_blit.
static uint64_t copy_now(HlePbdSurf *target)
{
    if (target && target->def.pitch) {
        g_cp.blit_id = target->def.id;
        g_cp.blit_newer = coh_mem_newer(target);
        g_cp.blit_unlanded = target->content_seq > target->coh.landed_seq;
    }
    return 0;
}

uint64_t hle_pbd_copy_begin(uint32_t src, uint32_t src_pitch, uint32_t dst, uint32_t dst_pitch, uint32_t row,
                            uint32_t rows, uint32_t key, bool blend)
{
    g_cp.blit_id = 0;
    if (!rows || !row || !hle_pbd_started() || !pbd_dev_ready())
        return 0;
    uint64_t s_lo, s_hi, d_lo, d_hi;
    span_of(src, src_pitch, row, rows, &s_lo, &s_hi);
    span_of(dst, dst_pitch, row, rows, &d_lo, &d_hi);
    coh_finish();
    HlePbdSurf *target = key ? pbd_surf_at(key) : nullptr;
    // A shown, small or CPU-written target takes the CPU's writes so far into its image, so that
    // hle_pbd_blit's upload of the blitted rows leaves nothing of its memory still to upload.
    if (target && target->def.pitch && pbd_coh_plain(target) && !coh_tracked(target))
        rt_cpu_upload(target->def.id, true);
    // A shown or untracked target takes the copied rows into its image from memory at its next use
    // (hle_pbd_blit, or the upload before the next GPU write): they must be there before the decoder goes
    // on, so a copy that has to wait for the GPU is not queued for it.
    bool wait_here = blend;
    if (target && !((coh_tracked(target) || !target->def.pitch) && !coh_recently_shown(target))) {
        wait_here = true;
        target = nullptr;
    }

    // What the copy must follow: earlier queued copies, landings and write-backs of either span.
    drop_reached();
    uint64_t done = hle_tl_completed(), value = 0;
    for (uint32_t i = 0; i < g_cp.npend; i++) {
        const HleCopyPend &p = g_cp.pend[i];
        if (overlaps(p.d_lo, p.d_hi, s_lo, s_hi) || overlaps(p.s_lo, p.s_hi, d_lo, d_hi) ||
            overlaps(p.d_lo, p.d_hi, d_lo, d_hi))
            value = max64(value, p.value);
    }
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_index(i);
        if (!s || !pbd_coh_plain(s) || s->coh.last_land <= done)
            continue;
        uint64_t lo = s->def.addr, hi = lo + coh_bytes(s);
        if (overlaps(lo, hi, s_lo, s_hi) || overlaps(lo, hi, d_lo, d_hi))
            value = max64(value, s->coh.last_land);
    }
    value = max64(value, pbd_wb_pending(s_lo, s_hi));
    value = max64(value, pbd_wb_pending(d_lo, d_hi));

    // Targets whose GPU image the copy reads, or overwrites only in part, land first.
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_index(i);
        if (!s || s == target || s->content_seq <= s->coh.landed_seq || !(coh_tracked(s) || coh_wb_target(s)))
            continue;
        uint64_t lo = s->def.addr, hi = lo + coh_bytes(s);
        if (overlaps(lo, hi, s_lo, s_hi) ||
            (overlaps(lo, hi, d_lo, d_hi) && (blend || !covers(s, d_lo, d_hi, dst, dst_pitch, row, rows))))
            value = max64(value, coh_land_any(s));
    }
    // The destination target lands too when the copy waits anyway, and always before a blend, which
    // reads what the GPU drew there.
    if ((value || blend) && target && coh_tracked(target) && target->content_seq > target->coh.landed_seq &&
        (blend || !covers(target, d_lo, d_hi, dst, dst_pitch, row, rows)))
        value = max64(value, coh_land(target));
    if (!value)
        return copy_now(target);
    if (wait_here || s_hi > hle_ram_size() || d_hi > hle_ram_size()) {
        // Rows past guest RAM (the caller's copy stops there), or a target that reads them from memory
        // next: the caller waits for the GPU and copies itself.
        submit_wait(value);
        coh_finish();
        return copy_now(target);
    }
    if (g_cp.npend == HLE_COPY_PENDING) {
        drop_reached();
        if (g_cp.npend == HLE_COPY_PENDING) {
            submit_wait(g_cp.pend[0].value);
            drop_reached();
        }
    }
    if (hle_fe_last_value() < value)
        pbd_submit();
    uint32_t index = g_cp.next_range++;
    g_cp.ranges[index % HLE_COPY_RANGES] = {(uint32_t)d_lo, (uint32_t)(d_hi - d_lo)};
    if (!hle_tl_land_copy(value, src, src_pitch, dst, dst_pitch, row, rows, copy_landed, index)) {
        // The landing table is full: the decoder waits and copies itself.
        submit_wait(value);
        coh_finish();
        return copy_now(target);
    }
    if (hle_tl_completed() < value && g_cp.npend < HLE_COPY_PENDING)
        g_cp.pend[g_cp.npend++] = {d_lo, d_hi, s_lo, s_hi, value};
    hle_barrier_arm_src((uint32_t)s_lo, (uint32_t)(s_hi - s_lo), value);
    g_cp.queued.fetch_add(1, std::memory_order_relaxed);
    if (rtlog())
        hle_log(k_tag, "guest copy %08x -> %08x (%u rows of %u bytes) queued at value %llu", src, dst, rows, row,
                (unsigned long long)value);
    return value;
}

void hle_pbd_copy_done(uint32_t dst, uint32_t dst_pitch, uint32_t row, uint32_t rows, uint64_t value)
{
    if (!rows || !row)
        return;
    uint64_t d_lo, d_hi;
    span_of(dst, dst_pitch, row, rows, &d_lo, &d_hi);
    if (d_hi > 0xFFFFFFFFull)
        return;
    if (value && hle_tl_completed() < value) {
        hle_barrier_guard((uint32_t)d_lo, (uint32_t)(d_hi - d_lo));
        hle_barrier_guard_landing((uint32_t)d_lo, (uint32_t)(d_hi - d_lo), value);
    }
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_index(i);
        if (!s || !coh_tracked(s) || !overlaps(s->def.addr, (uint64_t)s->def.addr + coh_bytes(s), d_lo, d_hi))
            continue;
        // The next GPU write into it, even before the decoder goes idle, first takes what the copy wrote
        // (a blit that hle_pbd_blit refreshes is found unchanged then).
        pbd_coh_note_idle();
        if (!value && s->def.id == g_cp.blit_id)
            continue;
        s->coh.pend_copy = max64(s->coh.pend_copy, value);
        s->coh.check_epoch = 0;
    }
}

void hle_pbd_blit(uint32_t base, uint32_t pitch, uint32_t bpp, uint32_t x, uint32_t y, uint32_t width,
                  uint32_t height, uint64_t value)
{
    uint32_t pending = g_cp.blit_id;
    bool newer = g_cp.blit_newer, unlanded = g_cp.blit_unlanded;
    g_cp.blit_id = 0;
    if (!hle_pbd_started() || !pbd_dev_ready() || !width || !height || !bpp)
        return;
    HlePbdSurf *s = pbd_surf_at(base);
    const HleFmtInfo *f = s ? hle_fmt_info(s->def.format) : nullptr;
    if (!s || !s->def.pitch || !pbd_coh_plain(s) || !f)
        return;
    bool tracked = coh_tracked(s);
    // A queued copy, or memory the CPU changed before: the next use finds the memory newer and uploads it.
    if (tracked && (value || s->def.id != pending || newer))
        return;
    submit_wait(value);
    // The blitted bytes as a rectangle of the target's texels: the blit's own when it has the target's
    // pitch, else the whole rows its bytes touch.
    uint64_t b = f->bits / 8, sp = s->def.pitch, x0, x1, y0, y1;
    if (pitch == sp) {
        x0 = (uint64_t)x * bpp / b;
        x1 = ((uint64_t)x + width) * bpp / b + (((uint64_t)x + width) * bpp % b != 0);
        y0 = y;
        y1 = (uint64_t)y + height;
    } else {
        uint64_t lo = (uint64_t)y * pitch + (uint64_t)x * bpp;
        uint64_t hi = ((uint64_t)y + height - 1) * pitch + ((uint64_t)x + width) * bpp;
        x0 = 0;
        x1 = s->def.width;
        y0 = lo / sp;
        y1 = hi / sp + (hi % sp != 0);
    }
    x1 = x1 < s->def.width ? x1 : s->def.width;
    y1 = y1 < s->def.height ? y1 : s->def.height;
    if (x0 >= x1 || y0 >= y1)
        return;
    const int32_t rect[1][4] = {{(int32_t)x0, (int32_t)y0, (int32_t)x1, (int32_t)y1}};
    const int32_t at[1][2] = {{(int32_t)x0, (int32_t)y0}};
    pbd_alias_sync(s);
    hle_res_upload(s->def.id, s->def.addr, s->def.pitch, 1, rect, at);
    uint64_t landed = s->coh.landed_seq;
    pbd_content_changed(s);
    if (!tracked) {
        // Its memory may be older than its image elsewhere (a shown frame is not landed): the blit's
        // bytes must not make the next use upload all of it.
        hle_mem_written(s->def.addr, coh_bytes(s));
        span_store(s->def.addr, coh_bytes(s), s->coh.span);
        return;
    }
    // Memory and image agree again; when the image held GPU content memory lacks, it is still to land.
    HlePbdCoh &c = s->coh;
    c.landed_seq = s->content_seq;
    if (unlanded) {
        c.landed_seq = landed;
        coh_drawn(s);
    }
    if (c.pend_copy && hle_tl_completed() >= c.pend_copy)
        c.pend_copy = 0;
    coh_snap_take(s->def.addr, coh_bytes(s), &c.snap);
    c.check_epoch = 0;
    hle_host_mem_rearm(s->def.addr, coh_bytes(s));
}

void pbd_copy_surface(uint32_t src, uint32_t dst, bool whole, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      int32_t dx, int32_t dy)
{
    HleSurfaceCopyCmd *c = (HleSurfaceCopyCmd *)pbd_ring(op_surface_copy, sizeof(HleSurfaceCopyCmd));
    if (!c)
        return;
    c->src = src;
    c->dst = dst;
    c->whole = whole;
    if (!whole) {
        c->rects = 1;
        c->rect[0][0] = x0;
        c->rect[0][1] = y0;
        c->rect[0][2] = x1;
        c->rect[0][3] = y1;
        c->dx[0] = dx;
        c->dy[0] = dy;
    }
    hle_fe_commit();
}

// A target an image blit copies on the GPU: a pitched colour target of a plain format, of the blit's
// pitch and bytes per pixel, that holds the blit's rectangle.
static bool blit_target(const HlePbdSurf *s, uint32_t pitch, uint32_t bpp, uint32_t x, uint32_t y, uint32_t w,
                        uint32_t h)
{
    const HleFmtInfo *f = s ? hle_fmt_info(s->def.format) : nullptr;
    return f && !s->texture && !s->def.parent && s->def.pitch == pitch && f->bits == 8 * bpp && pbd_coh_plain(s) &&
           (uint64_t)x + w <= s->def.width && (uint64_t)y + h <= s->def.height;
}

bool hle_pbd_blit_images(uint32_t src, uint32_t src_pitch, uint32_t dst, uint32_t dst_pitch, uint32_t bpp,
                         uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t width, uint32_t height)
{
    if (!hle_pbd_started() || !pbd_dev_ready() || !bpp || !width || !height)
        return false;
    HlePbdSurf *s = pbd_surf_at(src), *d = pbd_surf_at(dst);
    if (pbd_draw_log_armed())
        hle_log(k_tag, "blit %08x/%u -> %08x/%u bpp %u %ux%u from %u,%u to %u,%u objects %u -> %u", src, src_pitch,
                dst, dst_pitch, bpp, width, height, sx, sy, dx, dy, s ? s->def.id : 0, d ? d->def.id : 0);
    // A source the GPU drew: its image is what the copy reads (one it never drew is its memory).
    bool gpu_source = s && s->content_seq && blit_target(s, src_pitch, bpp, sx, sy, width, height);
    bool made = false;
    if (gpu_source && !d && dst_pitch) {
        // Plain memory under the blit becomes a target of the source's format, so the copy stays on the GPU.
        uint64_t w = (uint64_t)dx + width > dst_pitch / bpp ? (uint64_t)dx + width : dst_pitch / bpp;
        uint64_t h = (uint64_t)dy + height;
        if (w <= HLE_PBD_SURF_MAX && h <= HLE_PBD_SURF_MAX)
            d = pbd_surf(pbd_object(dst, s->def.format, dst_pitch, (uint32_t)w, (uint32_t)h));
        made = d != nullptr;
    }
    if (gpu_source && d && d != s && d->def.format == s->def.format &&
        blit_target(d, dst_pitch, bpp, dx, dy, width, height)) {
        // Copies still queued over either image's memory land first; then each image takes what the CPU
        // wrote into its memory since the GPU last had it.
        coh_pend_wait_inplace(s->def.addr, coh_bytes(s));
        coh_pend_wait_inplace(d->def.addr, coh_bytes(d));
        coh_finish();
        if (coh_tracked(s))
            coh_first_write(s, false);
        else
            rt_cpu_upload(s->def.id, true);
        bool whole = !dx && !dy && width >= d->def.width && height >= d->def.height;
        pbd_alias_sync(d);
        if (made && !whole)
            rt_upload(d, false);
        else
            coh_first_write(d, whole);
        pbd_copy_surface(s->def.id, d->def.id, false, (int32_t)sx, (int32_t)sy, (int32_t)(sx + width),
                         (int32_t)(sy + height), (int32_t)dx, (int32_t)dy);
        pbd_content_changed(d);
        coh_drawn(d);
        return true;
    }
    if (s)
        rt_cpu_upload(s->def.id, true);
    if (d)
        rt_cpu_upload(d->def.id, true);
    return false;
}
