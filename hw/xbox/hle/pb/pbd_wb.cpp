/*
 * Moves surface contents between guest RAM and GPU images by queueing ring commands. Uploads copy
 * guest rows into the upload arena and queue op_upload; write-backs queue op_readback under the
 * timeline value of the next submit and remember the range, so that later work can ask what is
 * still on its way. Comparing content_seq with coh.landed_seq and coh.texture_seq decides whether
 * image or memory is newer. Requests for the front buffer and for kept memory come from other
 * threads, which poll while the decoder writes back, submits and then reports them done.
 */
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_keep.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/tex/xg.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/hle/dirty.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-pb";

#define FRONT_SLEEP_US 200u
#define KEEP_SLEEP_US 1000u

// A guest range and the timeline value at which its write-back lands. A zeroed entry is an empty
// one, because pbd_wb_pending takes only values above the completed one.
struct HleWbn {
    uint32_t addr, size;
    uint64_t value;
};

static struct {
    HleWbn wbn[HLE_WBN];
    // Counts up without being reduced; the remainder by HLE_WBN picks the slot, so entry 256
    // replaces entry 0. The full count is also the index handed to wb_landed.
    uint32_t wbn_next;
    uint64_t wbn_top;   // the highest value noted: once reached, no range is pending
    // Number of shows so far. It serves as the clock for coh.shown_stamp, so a surface's age is
    // counted in shows and not in time.
    uint64_t shows;
    std::atomic<uint64_t> writebacks, kept, front_serves, front_timeouts, uploads;
} g_wb;

// Addresses of the frames shown lately: the decoder writes them, any thread reads them.
static std::atomic<uint32_t> g_shown_addr[HLE_SHOWN_ADDRS];

// The front-buffer request of the thread that first writes the stale range.
static struct {
    // Written before requests is raised, so a decoder that sees the new count also sees this
    // range.
    std::atomic<uint32_t> addr, len;
    // Tickets: a caller's number is the raised requests, and it is done when served reaches it.
    // Equal counts mean that nothing is outstanding.
    std::atomic<uint32_t> requests, served;
} g_front;

static HleKeepRing g_keep;
// The ring is set up by whichever comes first, a reset or a kept-memory call on another thread, so
// each entry point that relies on it goes through this.
static pthread_once_t g_keep_once = PTHREAD_ONCE_INIT;

static void keep_once()
{
    keep_init(&g_keep);
}

void pbd_wb_reset()
{
    // A reset does not empty the kept-memory ring, it only makes sure that the ring exists. The
    // statistics counters keep their values too.
    pthread_once(&g_keep_once, keep_once);
    memset(g_wb.wbn, 0, sizeof g_wb.wbn);
    g_wb.wbn_next = 0;
    g_wb.wbn_top = 0;
    g_wb.shows = 0;
    for (std::atomic<uint32_t> &a : g_shown_addr)
        a.store(0, std::memory_order_relaxed);
    // Counts the outstanding requests as served, which lets a thread still polling in front_fill
    // return.
    g_front.served.store(g_front.requests.load());
    pbd_copy_reset();
}

HleWbCounts pbd_wb_counts()
{
    return {g_wb.writebacks.load(), g_wb.kept.load(), g_wb.front_serves.load(), g_wb.front_timeouts.load(),
            g_wb.uploads.load()};
}

uint64_t coh_show_count()
{
    return g_wb.shows;
}

bool pbd_shown_lately(uint32_t pa)
{
    for (const std::atomic<uint32_t> &a : g_shown_addr)
        if (a.load(std::memory_order_relaxed) == pa)
            return true;
    return false;
}

// The frame at pa was shown: it joins the addresses, in place of the one shown longest ago.
static void note_shown(uint32_t pa)
{
    // Zero marks a free slot, so it is never stored as an address. An address already present
    // keeps its slot, which avoids holding it twice.
    if (!pa || pbd_shown_lately(pa))
        return;
    // The show count picks the slot: with 8 slots, show 10 writes slot 2.
    g_shown_addr[g_wb.shows % HLE_SHOWN_ADDRS].store(pa, std::memory_order_relaxed);
}

// A frame shown long ago leaves the addresses.
static void forget_shown(uint32_t pa)
{
    for (std::atomic<uint32_t> &a : g_shown_addr)
        if (a.load(std::memory_order_relaxed) == pa)
            a.store(0, std::memory_order_relaxed);
}

static bool rtlog()
{
    // Read once, at the first call; a later change of the setting has no effect.
    static const bool s_on = nc_settings()->morvo_hle_pb_rtlog;
    return s_on;
}

static bool cpu_writeback_on()
{
    // On when the setting is absent or holds anything but exactly "0".
    static const bool s_on = [] {
        const char *e = nc_settings()->morvo_hle_pb_cpuwb;
        return !(e && strcmp(e, "0") == 0);
    }();
    return s_on;
}

static uint32_t texel_bytes(const HlePbdSurf *s)
{
    // Whole bytes a texel: 16 bits give 2. An unknown format or one below 8 bits gives 0, which
    // callers take as a surface they can't handle.
    const HleFmtInfo *f = hle_fmt_info(s->def.format);
    return f && f->bits >= 8 ? f->bits / 8u : 0;
}

static bool overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1)
{
    // Ends are exclusive, so [0, 16) and [16, 32) do not overlap. The 64-bit arguments let a range
    // reach the top of the 32-bit address space without its end wrapping to 0.
    return a0 < b1 && b0 < a1;
}

static void submit_wait(uint64_t value)
{
    if (!value)
        return;
    // A value above the last submitted one belongs to work that is only recorded so far. Without
    // the submit nothing would ever signal it and the wait could not end.
    if (hle_fe_last_value() < value)
        pbd_submit();
    hle_tl_wait(value);
}

// ---- uploads

// One op_upload of the whole surface from rows already in the upload arena.
static void send_upload(HlePbdSurf *s, uint32_t off, uint32_t base, uint32_t pitch, uint32_t zoff1 = 0,
                        uint32_t zbytes = 0)
{
    HleUploadCmd u{};
    u.zplane_off1 = zoff1;
    u.zplane_bytes = zbytes;
    u.surface = s->def.id;
    u.base = base;
    u.pitch = pitch;
    u.first = base;
    // Offsets in an off1 field are stored plus one, which leaves 0 free to mean none, as the
    // default of zoff1 does for colour surfaces.
    u.arena_off1 = off + 1;
    u.count = 1;
    u.rect[0][2] = (int32_t)s->def.width;
    u.rect[0][3] = (int32_t)s->def.height;
    if (HleUploadCmd *p = (HleUploadCmd *)pbd_ring(op_upload, sizeof u))
        *p = u;
    hle_fe_commit();
    // The upload counts as new image content. Callers that set landed_seq from content_seq do it
    // after this call, so that the two end up equal.
    pbd_content_changed(s);
    g_wb.uploads.fetch_add(1, std::memory_order_relaxed);
}

// A depth buffer's words into its image: the rows (swizzled ones put in rows first), and after them the
// space in which the renderer converts them into its depth and stencil planes at its render scale, a
// float or 4 bytes of depth and a byte of stencil a texel at most.
static void zupload(HlePbdSurf *s)
{
    uint32_t size = coh_bytes(s), gb = hle_zconv_word_bytes(s->def.format);
    const uint8_t *src = size ? hle_pa_ptr(s->def.addr, size) : nullptr;
    // Rows are rounded up to 256 bytes, so 1000 becomes 1024 and the plane space starts on that
    // boundary within the allocation. A size close to 4 GB would wrap to a small number, which the
    // rows < size test below catches.
    uint32_t scale = g_hle_rscale ? g_hle_rscale : 1, rows = (size + 255u) & ~255u;
    // Computed in 64 bits because the scale counts twice: 640x480 at scale 2 is 1280 * 960 * 5 =
    // 6144000 bytes.
    uint64_t planes = (uint64_t)s->def.width * scale * s->def.height * scale * 5;
    if (!src || rows < size || planes + rows > 0xFFFFFFFFu)
        return;
    // Recorded before the copy reads the memory, so that a CPU write arriving during the copy can
    // still be told apart from what was recorded.
    span_store(s->def.addr, size, s->coh.span);
    uint8_t *dst;
    uint32_t off = hle_draw_arena_alloc((uint32_t)(rows + planes), &dst);
    if (off == HLE_ARENA_NONE) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 4))
            hle_log(k_tag, "depth upload %u (%ux%u at scale %u): no room in the upload arena for %llu bytes", s->def.id,
                    s->def.width, s->def.height, scale, (unsigned long long)(rows + planes));
        return;
    }
    // A pitch of 0 means a swizzled surface. Its rows come out tightly packed at width * gb, and
    // that is the pitch passed on below.
    if (s->def.pitch)
        memcpy(dst, src, size);
    else
        hle_xg_unswizzle_rect(src, s->def.width, s->def.height, nullptr, dst, s->def.width * gb, 0, 0, gb);
    // Unswizzled rows no longer match guest addresses, so their base is 0. The plane space begins
    // right after the padded rows, at off + rows, and is passed plus one.
    send_upload(s, off, s->def.pitch ? s->def.addr : 0, s->def.pitch ? s->def.pitch : s->def.width * gb,
                off + rows + 1, (uint32_t)planes);
    // Memory and image now hold the same depth, so pbd_wb_target has nothing to write back until
    // the content changes again.
    s->coh.landed_seq = s->content_seq;
    if (rtlog())
        hle_log(k_tag, "depth upload %u: %08x %ux%u pitch %u fmt %02x", s->def.id, s->def.addr, s->def.width,
                s->def.height, s->def.pitch, s->def.format);
}

void rt_upload(HlePbdSurf *s, bool cpu)
{
    // Depth takes its own path, where swizzled surfaces are accepted as well and the cpu flag
    // plays no part.
    if (coh_depth(s))
        return zupload(s);
    uint32_t size = coh_bytes(s);
    const uint8_t *src = size ? hle_pa_ptr(s->def.addr, size) : nullptr;
    // Swizzled colour is turned away here; rt_upload_swizzled handles it.
    if (!src || !s->def.pitch)
        return;
    span_store(s->def.addr, size, s->coh.span);
    uint8_t *dst;
    uint32_t off = hle_draw_arena_alloc(size, &dst);
    if (off == HLE_ARENA_NONE)
        return;
    memcpy(dst, src, size);
    send_upload(s, off, s->def.addr, s->def.pitch);
    s->coh.landed_seq = s->content_seq;   // memory and image agree
    // The mark makes rt_cpu_upload keep checking this surface even when it is large, and lets
    // pbd_wb_unbound write it back early. Nothing here clears it again.
    if (cpu)
        s->coh.cpu_written = 1;
    if (rtlog())
        hle_log(k_tag, "rt upload %u: %08x %ux%u pitch %u fmt %02x swap %llu", s->def.id, s->def.addr, s->def.width,
                s->def.height, s->def.pitch, s->def.format, (unsigned long long)coh_show_count());
}

void rt_upload_swizzled(HlePbdSurf *s)
{
    uint32_t b = texel_bytes(s), size = coh_bytes(s);
    const uint8_t *src = size ? hle_pa_ptr(s->def.addr, size) : nullptr;
    if (!src || s->def.pitch || !b)
        return;
    uint8_t *dst;
    uint32_t off = hle_draw_arena_alloc(size, &dst);
    if (off == HLE_ARENA_NONE)
        return;
    // The rows are packed at width * b with no padding, so the arena allocation relies on
    // coh_bytes covering width * height texels. Neither coh.span nor landed_seq is touched on this
    // path.
    hle_xg_unswizzle_rect(src, s->def.width, s->def.height, nullptr, dst, s->def.width * b, 0, 0, b);
    send_upload(s, off, 0, s->def.width * b);
}

bool rt_cpu_upload(uint32_t id, bool cpu)
{
    HlePbdSurf *s = pbd_surf(id);
    if (!s || (!s->def.pitch && !coh_depth(s)))
        return false;
    // Large plain targets that were neither shown lately nor written by the CPU before are left to
    // guards and landings, which saves the span test for them.
    if (pbd_coh_plain(s) && !coh_recently_shown(s) && coh_bytes(s) > HLE_COH_SMALL && !s->coh.cpu_written)
        return false;
    uint32_t size = coh_bytes(s);
    // Comes before the span test and the upload, since both depend on what the guest memory holds
    // at that moment.
    coh_pend_wait(s->def.addr, size);
    if (!span_written(s->def.addr, size, s->coh.span))
        return false;
    rt_upload(s, cpu);
    return true;
}

// ---- write-backs

static void note_wbn(uint32_t addr, uint32_t size, uint64_t value)
{
    // Once the ring is full, each new entry takes the place of the oldest one.
    g_wb.wbn[g_wb.wbn_next % HLE_WBN] = {addr, size, value};
    g_wb.wbn_next++;
    g_wb.wbn_top = value > g_wb.wbn_top ? value : g_wb.wbn_top;
}

void wb_landed(uint32_t index, bool ok)
{
    // The index is the value wbn_next had when the write-back was queued, so it leads to the entry
    // noted for that same write-back. A failed landing leaves the range unreported.
    const HleWbn &w = g_wb.wbn[index % HLE_WBN];
    if (ok)
        hle_mem_host_wrote(w.addr, w.size);
}

uint64_t pbd_wb_pending(uint64_t start, uint64_t end)
{
    uint64_t value = 0, done = hle_tl_completed();
    // No noted value exceeds wbn_top, so one comparison settles the common case without scanning
    // 256 entries.
    if (g_wb.wbn_top <= done)
        return 0;   // every copy and first draw asks: most often nothing is pending
    // Keeps the highest unreached value. With 10 completed and overlapping entries at 9, 12 and 14
    // the result is 14, and waiting for it covers 12 as well because the timeline only rises.
    for (const HleWbn &w : g_wb.wbn)
        if (w.value > done && w.value > value && overlaps(w.addr, (uint64_t)w.addr + w.size, start, end))
            value = w.value;
    return value;
}

// A write-back was queued: the image is what guest memory will hold at value, and a guard over the
// surface lands at that value. note: wb_landed is still to be queued (a depth landing calls it itself).
static uint64_t written_back(HlePbdSurf *s, uint32_t size, uint64_t value, bool note)
{
    hle_barrier_arm_landing(s->def.addr, size, value);
    // Taken before note_wbn raises the counter, otherwise wb_landed would look at the following
    // entry.
    uint32_t index = g_wb.wbn_next;
    note_wbn(s->def.addr, size, value);
    if (note)
        hle_tl_land_note(value, wb_landed, index);
    // Set while the copy is still only queued: from here on landed_seq says that memory will
    // match, and last_land says when. Readers need both, as pbd_wb_target shows.
    s->coh.landed_seq = s->content_seq;
    s->coh.last_land = value;
    hle_barrier_guard_landing(s->def.addr, size, value);
    // Its guard now opens on this landing: the next GPU write renews it, or the CPU would find this
    // image in memory and not what is drawn after it.
    s->coh.drops_seen = 0;
    g_wb.writebacks.fetch_add(1, std::memory_order_relaxed);
    return value;
}

// The pitched surface's image into guest RAM at the next submit; its timeline value, or 0.
static uint64_t write_back(HlePbdSurf *s)
{
    // Older images over the same memory go first, so that this newer one is what remains in guest
    // RAM.
    coh_land_older(s);
    uint32_t size = coh_bytes(s);
    uint32_t off1 = hle_res_rb_fb(size);
    if (!off1)
        return 0;
    // The value the next submit will signal: after a last value of 41 this is 42. The command has
    // to be in the ring before that submit, so nothing in between may submit.
    uint64_t value = hle_fe_last_value() + 1;
    HleReadbackCmd rb{};
    rb.surface = s->def.id;
    rb.addr = s->def.addr;
    rb.pitch = s->def.pitch;
    rb.mode = HLE_RB_ROWS;
    hle_res_rb_land(&rb, off1, size, value);
    // Giving up here is still clean for the ring: no command has been queued and landed_seq is
    // unchanged, so a later call can try again.
    if (!rb.land_off1)
        return 0;
    if (HleReadbackCmd *p = (HleReadbackCmd *)pbd_ring(op_readback, sizeof rb))
        *p = rb;
    hle_fe_commit();
    return written_back(s, size, value, true);
}

// The depth buffer's depth and stencil into guest RAM, in the console's layout, at the next submit; its
// timeline value, or 0. The renderer copies its planes at its render scale, a float or 4 bytes of depth
// and a byte of stencil a texel at most.
static uint64_t zwrite_back(HlePbdSurf *s)
{
    coh_land_older(s);
    uint32_t scale = g_hle_rscale ? g_hle_rscale : 1, size = coh_bytes(s);
    // The landing buffer is sized for the scaled planes, while size stays the guest's own byte
    // count, which the guard and the noted range use.
    uint64_t need = (uint64_t)s->def.width * scale * s->def.height * scale * 5;
    uint32_t off1 = need <= 0xFFFFFFFFu ? hle_res_land_alloc((uint32_t)need) : 0;
    if (!off1)
        return 0;
    uint64_t value = hle_fe_last_value() + 1;
    // wbn_next is passed as the index that note_wbn will fill inside written_back, so no other
    // range may be noted between the two.
    if (!hle_tl_land_depth(value, off1 - 1, s->def.addr, s->def.width, s->def.height, s->def.pitch, s->def.format,
                           wb_landed, g_wb.wbn_next))
        return 0;
    HleReadbackCmd rb{};
    rb.surface = s->def.id;
    rb.addr = s->def.addr;
    rb.pitch = s->def.pitch;
    rb.mode = HLE_RB_DEPTH;
    rb.width = s->def.width;
    rb.height = s->def.height;
    rb.land_off1 = off1;
    rb.land_bytes = (uint32_t)need;
    if (HleReadbackCmd *p = (HleReadbackCmd *)pbd_ring(op_readback, sizeof rb))
        *p = rb;
    hle_fe_commit();
    // The depth landing was already given wb_landed, so note is false; true would have it called
    // twice.
    return written_back(s, size, value, false);
}

static bool pitched_plain(const HlePbdSurf *s)
{
    const HleFmtInfo *f = hle_fmt_info(s->def.format);
    // Colour only, in rows, uncompressed, of a known format, not flagged as a texture and not
    // empty. The other write-back paths take depth and tracked surfaces.
    return !s->texture && s->def.pitch && f && !(f->flags & (HLE_FMT_COMPRESSED | HLE_FMT_DEPTH)) && coh_bytes(s);
}

uint64_t pbd_wb_target(HlePbdSurf *s)
{
    // The image holds nothing newer than what was written back. The value is returned only while
    // that copy is still to come, so 0 tells the caller there is nothing to wait for.
    if (s->content_seq <= s->coh.landed_seq)
        return s->coh.last_land > hle_tl_completed() ? s->coh.last_land : 0;
    if (s->coh.texture_seq && s->coh.texture_seq >= s->content_seq)
        return 0;   // textures took its memory since its last draw: the memory is newer
    // Depth is tested first because pitched_plain refuses it. A surface that fits neither, such as
    // swizzled colour, gives 0 and is left alone.
    return coh_depth(s) ? zwrite_back(s) : pitched_plain(s) ? write_back(s) : 0;
}

uint32_t writeback_range(uint32_t start, uint32_t end, bool force, const char *tag, uint64_t *value)
{
    // The caller sets *value beforehand, as it is only ever raised, and submits afterwards: the
    // copies queued here complete with the next submit. Only write-backs queued by this call are
    // counted, not those already on their way.
    uint32_t count = 0, kept = 0;
    uint64_t after = 0;
    coh_finish();
    // Each round takes the overlapping surface with the lowest content_seq above the last one
    // handled. Images over the same memory therefore land oldest first: with A at 5 and B at 9, B
    // is written after A and its pixels stay.
    for (;;) {
        HlePbdSurf *pick = nullptr;
        for (uint32_t i = 0; i < pbd_surface_count(); i++) {
            HlePbdSurf *s = pbd_surf_index(i);
            // Since after starts at 0, a surface whose content_seq is 0 is never picked.
            if (!s || !(coh_tracked(s) || pitched_plain(s) || coh_depth(s)) || s->content_seq <= after)
                continue;
            if (!overlaps(s->def.addr, (uint64_t)s->def.addr + coh_bytes(s), start, end))
                continue;
            if (!pick || s->content_seq < pick->content_seq)
                pick = s;
        }
        if (!pick)
            break;
        // Raised before any of the skips below, so a surface that is kept or fails is not picked
        // again and the loop ends.
        after = pick->content_seq;
        if (pick->coh.texture_seq && pick->coh.texture_seq >= pick->content_seq) {
            kept++;
            if (force)
                hle_log(k_tag, "%s: surface %u (%08x %ux%u) kept: textures took its memory since its last draw", tag,
                        pick->def.id, pick->def.addr, pick->def.width, pick->def.height);
            continue;
        }
        // Tracked surfaces land through coh_land, which returns the value to wait for, or 0 when
        // there is none to add.
        if (coh_tracked(pick)) {
            uint64_t v = coh_land(pick);
            if (v) {
                *value = v > *value ? v : *value;
                count++;
            }
            continue;
        }
        uint32_t size = coh_bytes(pick);
        if (pick->content_seq <= pick->coh.landed_seq) {
            // Written back already (a CPU access, an unbind): at most still on its way.
            if (pick->coh.last_land > hle_tl_completed() && pick->coh.last_land > *value)
                *value = pick->coh.last_land;
            continue;
        }
        // Only a forced pass, used for the front buffer, checks for CPU writes here. The image is
        // then dropped in favour of memory, and raising landed_seq keeps later passes from writing
        // it back until it is drawn to again.
        if (force && pick->def.pitch && !coh_depth(pick) && span_written(pick->def.addr, size, pick->coh.span)) {
            hle_mem_mark_written(pick->def.addr, size);   // the CPU's data wins
            pick->coh.landed_seq = pick->content_seq;
            kept++;
            continue;
        }
        uint64_t v = coh_depth(pick) ? zwrite_back(pick) : write_back(pick);
        if (!v)
            continue;
        *value = v > *value ? v : *value;
        count++;
        if (!force)
            hle_log(k_tag, "%s %08x+%u: surface %u (%08x %ux%u) written back", tag, start, end - start, pick->def.id,
                    pick->def.addr, pick->def.width, pick->def.height);
    }
    if (force)
        hle_log(k_tag, "%s: %u surfaces written back, %u whose memory is newer kept", tag, count, kept);
    g_wb.kept.fetch_add(kept, std::memory_order_relaxed);
    return count;
}

void pbd_wb_unbound(HlePbdSurf *old)
{
    if (!old || !pitched_plain(old) || !texel_bytes(old))
        return;
    // Small targets are written back whatever the setting says; larger ones need both the setting
    // and an earlier CPU write. The timeline value is not used here, since coh.last_land keeps it
    // for whoever needs the memory.
    if (coh_bytes(old) <= HLE_COH_SMALL || (cpu_writeback_on() && old->coh.cpu_written))
        pbd_wb_target(old);
}

// ---- shows

void coh_to_display(HlePbdSurf *s, bool fresh)
{
    HlePbdCoh &c = s->coh;
    c.shown = 1;
    c.shown_stamp = g_wb.shows;
    note_shown(s->def.addr);
    // A displayed surface is no longer covered by guards, so landing requests and guard drops
    // counted before this say nothing about it any more.
    c.land_wanted = c.land_requested = 0;
    c.drops_seen = 0;
    if (pbd_coh_plain(s))
        hle_barrier_unguard(s->def.addr, coh_bytes(s));
    // With fresh set, memory counts as holding the current frame. The span stored now is the
    // baseline, so rt_cpu_upload reacts only to CPU writes made after this point.
    if (fresh && s->def.pitch) {
        hle_mem_written(s->def.addr, coh_bytes(s));
        span_store(s->def.addr, coh_bytes(s), c.span);
    }
}

void coh_shown(HlePbdSurf *s)
{
    if (!s)
        return;
    // Surfaces shown long ago go back to guards and landings.
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        // Runs before the show count is raised, so ages are measured up to the previous show.
        HlePbdSurf *o = pbd_surf_index(i);
        if (!o || !o->coh.shown || g_wb.shows - o->coh.shown_stamp <= HLE_COH_SHOWN_FOR)
            continue;
        // CPU data is fetched while the surface still counts as shown, because rt_cpu_upload turns
        // away large plain surfaces that coh_recently_shown does not report.
        bool uploaded = rt_cpu_upload(o->def.id, false);
        o->coh.shown = 0;
        forget_shown(o->def.addr);
        o->coh.drops_seen = 0;
        if (pbd_coh_plain(o)) {
            // Memory is current if it was just uploaded or if textures took it after the last
            // draw. Otherwise landed_seq stays behind and the image still counts as not landed.
            if (uploaded || o->coh.texture_seq >= o->content_seq)
                o->coh.landed_seq = o->content_seq;
            // Writes to a displayed surface went unguarded, so tracking starts over from a new
            // snapshot of the memory before the range is armed again.
            coh_snap_take(o->def.addr, coh_bytes(o), &o->coh.snap);
            o->coh.check_epoch = 0;
            hle_host_mem_rearm(o->def.addr, coh_bytes(o));
        }
    }
    g_wb.shows++;
    if (!pbd_coh_plain(s)) {
        coh_to_display(s, false);
        return;
    }
    if (!coh_recently_shown(s)) {
        // Asked before the wait and coh_finish below, which may change the guest memory that the
        // answer is about.
        bool newer = coh_mem_newer(s);
        // Looks for the latest landing of the plain surfaces over this memory, this one included.
        // It has to be finished before the guard goes away, or an old image could still arrive
        // over what the CPU writes into the shown frame.
        uint64_t lo = s->def.addr, hi = lo + coh_bytes(s), wait = 0;
        for (uint32_t i = 0; i < pbd_surface_count(); i++) {
            HlePbdSurf *o = pbd_surf_index(i);
            if (o && pbd_coh_plain(o) && overlaps(lo, hi, o->def.addr, (uint64_t)o->def.addr + coh_bytes(o)) &&
                o->coh.last_land > wait)
                wait = o->coh.last_land;
        }
        if (wait && hle_tl_completed() < wait)
            submit_wait(wait);
        coh_finish();
        coh_to_display(s, !newer);
    }
    // Renewed at each show, so a surface that keeps being shown does not age out in the loop
    // above.
    s->coh.shown_stamp = g_wb.shows;
    uint64_t lo = s->def.addr, hi = lo + coh_bytes(s);
    // Plain surfaces sharing the shown memory lose their guards too, since one of them left
    // guarded would still catch CPU writes to the frame. They get no address entry and no new
    // span, as they are not the frame itself.
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *o = pbd_surf_index(i);
        if (!o || o == s || !pbd_coh_plain(o) || !overlaps(lo, hi, o->def.addr, (uint64_t)o->def.addr + coh_bytes(o)))
            continue;
        if (coh_recently_shown(o)) {
            o->coh.shown_stamp = g_wb.shows;
            continue;
        }
        o->coh.shown = 1;
        o->coh.shown_stamp = g_wb.shows;
        o->coh.land_wanted = o->coh.land_requested = 0;
        o->coh.drops_seen = 0;
        hle_barrier_unguard(o->def.addr, coh_bytes(o));
    }
}

// ---- the front buffer

void front_fill(uint32_t address, uint32_t length)
{
    g_front.addr.store(address, std::memory_order_relaxed);
    g_front.len.store(length, std::memory_order_relaxed);
    // The increment publishes the address and length stored above, and its result is this caller's
    // ticket.
    uint32_t n = g_front.requests.fetch_add(1) + 1;
    uint64_t t0 = nc_mono_ns();
    // The signed difference survives the counter's wrap: with served at 0xFFFFFFFF and ticket 0 it
    // is -1 and the wait goes on, and with served at 0 it ends.
    while ((int32_t)(g_front.served.load(std::memory_order_acquire) - n) < 0) {
        if (nc_mono_ns() - t0 > HLE_FRONT_FILL_MS * 1000000ull) {
            g_wb.front_timeouts.fetch_add(1, std::memory_order_relaxed);
            hle_log(k_tag, "front buffer %08x: the decoder did not copy the frame in 100 ms (the CPU writes over older "
                           "memory)",
                    address);
            return;
        }
        // Repeated in every round, so a decoder that has gone idle again still gets to the
        // request.
        hle_pb_kick();
        nc_usleep(FRONT_SLEEP_US);
    }
}

void hle_pbd_front_serve()
{
    // Guard fills are served on each pass, even when no front-buffer request is waiting.
    coh_serve();
    uint32_t req = g_front.requests.load(std::memory_order_acquire);
    if (req == g_front.served.load(std::memory_order_relaxed))
        return;
    uint32_t addr = g_front.addr.load(std::memory_order_relaxed), len = g_front.len.load(std::memory_order_relaxed);
    if (rtlog())
        hle_log(k_tag, "front buffer %08x+%u: the CPU's first write, shown %u", addr, len,
                hle_pbd_swap_counts().shown);
    // If the draw layer is not running there is no image to write back, but the request is still
    // marked served below so that the writing thread does not sit out its timeout.
    if (hle_pbd_started() && pbd_dev_ready()) {
        uint64_t value = 0;
        // An end past 4 GB is clamped: 0xFFFFF000 + 0x2000 becomes 0xFFFFFFFF and does not wrap to
        // a low address.
        if (writeback_range(addr, (uint32_t)((uint64_t)addr + len > 0xFFFFFFFFu ? 0xFFFFFFFFu : addr + len), true,
                            "front buffer", &value))
            pbd_submit();
    }
    g_wb.front_serves.fetch_add(1, std::memory_order_relaxed);
    // Stores the count read at the start and not the current one, so a request that arrives during
    // the write-back is picked up by the next pass. The waiter is released after the submit,
    // without a wait for the GPU here.
    g_front.served.store(req, std::memory_order_release);
}

// ---- kept memory

void hle_pbd_keep(uint32_t address, uint32_t length)
{
    pthread_once(&g_keep_once, keep_once);
    keep_push(&g_keep, address, length);
    hle_pb_kick();
}

bool hle_pbd_keep_wait(uint64_t timeout_ns)
{
    pthread_once(&g_keep_once, keep_once);
    // With no decoder running nobody would take the ranges, so there is nothing to wait for.
    if (!hle_pbd_started())
        return true;
    // Fixed once before the loop, so ranges queued later do not lengthen this wait.
    uint32_t index = keep_wait_index(&g_keep);
    uint64_t t0 = nc_mono_ns();
    while (!keep_handled(&g_keep, index)) {
        if (nc_mono_ns() - t0 > timeout_ns) {
            hle_log(k_tag, "kept memory: the decoder did not get to it in %llu ms",
                    (unsigned long long)(timeout_ns / 1000000));
            return false;
        }
        hle_pb_kick();
        nc_usleep(KEEP_SLEEP_US);
    }
    // Handled only means that the copies were submitted. The memory holds the images once the GPU
    // reaches this value; 0 means that no copy was needed.
    if (uint64_t v = g_keep.value.load(std::memory_order_relaxed))
        hle_tl_wait(v);
    return true;
}

uint64_t hle_pbd_keep_merged()
{
    return g_keep.merged;
}

void pbd_keep_serve()
{
    pthread_once(&g_keep_once, keep_once);
    uint32_t addr[HLE_KEEP_SLOTS], len[HLE_KEEP_SLOTS], upto;
    uint32_t n = keep_take(&g_keep, addr, len, &upto);
    if (!n)
        return;
    // Shared by the whole batch and raised by each range, so one wait for it covers them together.
    uint64_t value = 0;
    uint32_t written = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t end = (uint64_t)addr[i] + len[i];
        // Passes force as false, so CPU writes to untracked targets are not checked and a newer
        // image replaces them.
        written += writeback_range(addr[i], end > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)end, false, "kept memory",
                                   &value);
    }
    // One submit for the batch, and before keep_done: a waiter released earlier could wait for a
    // value that no submit had been made for.
    if (written)
        pbd_submit();
    keep_done(&g_keep, upto, value);
}
