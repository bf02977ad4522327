/*
 * Keeps guest memory and the GPU's images of render targets in step, in both directions. A surface
 * whose content_seq is above its landed_seq holds a picture that memory lacks; coh_drawn guards
 * that memory, and an access that hits the guard goes through coh_fill to the decoder, where
 * coh_serve queues a landing or a write-back. A landing travels in a record: coh_land fills it,
 * coh_landed snapshots the memory, and coh_finish applies the result to the surface. The other
 * way, coh_mem_newer compares memory with the last snapshot, and the first GPU write after an idle
 * period uploads what the CPU changed.
 */
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/pb/scout.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/tex/xg.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/hle/dirty.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <xxhash.h>

static const char *const k_tag = "Morvo-hle-pb";

#define PAGE 4096u
#define FILL_SLEEP_US 100u

// A record goes from idle to queued in coh_land, to landed in coh_landed, and back to idle in
// coh_finish. Each side changes only the state it owns, so the record's plain fields need no lock.
enum : uint32_t { REC_IDLE = 0, REC_QUEUED = 1, REC_LANDED = 2 };
// Both the taking and the timeout start from FILL_ASKED with a compare-exchange, so exactly one of
// them wins. Once taken, a request is always answered with FILL_DONE.
enum : uint32_t { FILL_IDLE = 0, FILL_ASKED = 1, FILL_TAKEN = 2, FILL_DONE = 3, FILL_TIMED_OUT = 4 };

// One landing on its way. It keeps the id, address and content number from the moment of queuing,
// because the surface may be drawn again, moved or dropped before the result is applied.
struct HleCohRec {
    std::atomic<uint32_t> state;
    uint32_t gen;
    uint32_t id, addr, size;
    uint64_t value, seq;
    uint8_t pitched, ok;
    HleCohSnap snap;   // taken after the landing
};

static struct {
    HleCohRec rec[HLE_COH_RECORDS];
    uint32_t gen;
    std::atomic<uint32_t> landed;   // records in REC_LANDED not yet finished
    uint32_t land_requests;
    uint8_t idle;   // the first-write check is due
    uint8_t zidle;  // the same for the depth buffer's first use
    std::atomic<uint64_t> landings, uploads, waits, fills, fill_timeouts;
} g_coh;

// The fill request of the thread whose access hit a guard.
static struct {
    // There is one request slot; lock serialises the threads that ask, and state hands the plain
    // fields over to the decoder and back.
    uint32_t addr, len;
    uint8_t read;
    uint64_t result;
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> lock;
} g_fill;

static thread_local uint8_t t_decoder;   // this thread serves fills: it must never wait for itself

// The new generation makes callbacks of landings queued before the reset fail the check in
// coh_landed, so they cannot touch a reused record. Both idle flags start set, so the first write
// to each buffer is checked.
void pbd_coh_reset()
{
    g_coh.idle = g_coh.zidle = 1;
    for (HleCohRec &r : g_coh.rec)
        r.state.store(REC_IDLE);
    g_coh.gen++;
    g_coh.landed.store(0);
    g_coh.land_requests = 0;
    g_fill.state.store(FILL_IDLE);
}

HleCohCounts coh_counts()
{
    return {g_coh.landings.load(), g_coh.uploads.load(), g_coh.waits.load(), g_coh.fills.load(),
            g_coh.fill_timeouts.load(), g_coh.land_requests};
}

static uint32_t texel_bytes(const HlePbdSurf *s)
{
    const HleFmtInfo *f = hle_fmt_info(s->def.format);
    return f && f->bits >= 8 ? f->bits / 8u : 0;
}

// Size of the surface in guest memory: pitch times height, or tightly packed texels without a
// pitch. The product is formed in 64 bits, and one that does not fit 32 bits gives 0, which the
// predicates below take as a surface not to handle. A pitch of 2560 with 480 rows gives 1228800.
uint32_t coh_bytes(const HlePbdSurf *s)
{
    uint64_t n = s->def.pitch ? (uint64_t)s->def.pitch * s->def.height
                              : (uint64_t)s->def.width * texel_bytes(s) * s->def.height;
    return n > 0xFFFFFFFFu ? 0 : (uint32_t)n;
}

// A colour surface of a known, plain format with a size: what guards, landings and write-backs handle.
bool pbd_coh_plain(const HlePbdSurf *s)
{
    const HleFmtInfo *f = s ? hle_fmt_info(s->def.format) : nullptr;
    return f && !s->texture && !s->def.parent && !(f->flags & (HLE_FMT_COMPRESSED | HLE_FMT_DEPTH)) && f->bits >= 8 &&
           coh_bytes(s);
}

bool coh_recently_shown(const HlePbdSurf *s)
{
    return s->coh.shown && coh_show_count() - s->coh.shown_stamp <= HLE_COH_SHOWN_FOR;
}

bool coh_depth(const HlePbdSurf *s)
{
    const HleFmtInfo *f = s ? hle_fmt_info(s->def.format) : nullptr;
    return f && s->def.id && !s->texture && !s->def.parent && (f->flags & HLE_FMT_DEPTH) && coh_bytes(s);
}

// Never true together with coh_tracked, so a surface is either landed or written back. Colour
// needs a pitch here; a depth buffer does not.
bool coh_wb_target(const HlePbdSurf *s)
{
    return s && s->def.id && !coh_tracked(s) && ((s->def.pitch && pbd_coh_plain(s)) || coh_depth(s));
}

// Surfaces that are kept current by landings and snapshots. Without a pitch any size qualifies;
// with one, only a surface above HLE_COH_SMALL that the CPU has not written into. The answer can
// change over time, as a surface stops being tracked while it counts as recently shown.
bool coh_tracked(const HlePbdSurf *s)
{
    if (!s || !s->def.id || !pbd_coh_plain(s) || coh_recently_shown(s))
        return false;
    return !s->def.pitch || (coh_bytes(s) > HLE_COH_SMALL && !s->coh.cpu_written);
}

// ---- snapshots and span hashes

uint64_t span_hash(uint32_t address, uint32_t size)
{
    const uint8_t *p = size ? hle_pa_ptr(address, size) : nullptr;
    return p ? XXH3_64bits(p, size) : 0;
}

// The parts of [address, address + size) in its partial first and last pages (length 0 = none).
static void partial_pages(uint32_t address, uint32_t size, uint32_t *first_len, uint32_t *last_at,
                          uint32_t *last_len)
{
    // Kept in 64 bits so that a range reaching the top of the address space does not wrap. For
    // address 0x1F00 and size 0x2200 the end is 0x4100: the first part is 0x100 bytes, and the
    // last part is 0x100 bytes at 0x4000.
    uint64_t end = (uint64_t)address + size;
    uint64_t first_end = ((uint64_t)address / PAGE + 1) * PAGE;
    *first_len = *last_len = 0;
    *last_at = 0;
    if (end <= first_end) {   // inside one page
        *first_len = address % PAGE || end % PAGE ? size : 0;
        return;
    }
    if (address % PAGE)
        *first_len = (uint32_t)(first_end - address);
    if (end % PAGE) {
        *last_at = (uint32_t)(end / PAGE * PAGE);
        *last_len = (uint32_t)(end - *last_at);
    }
}

// Records the state that coh_mem_newer later compares with. Whole pages are covered by their write
// sequence numbers alone; the partial edge pages also get a hash of the surface's own bytes, since
// a neighbour's write moves the page's number too.
void coh_snap_take(uint32_t address, uint32_t size, HleCohSnap *snap)
{
    uint32_t fl, la, ll;
    partial_pages(address, size, &fl, &la, &ll);
    snap->page_sum = hle_mem_wseq_sum(address, size, &snap->first_seq, &snap->last_seq);
    snap->first_hash = fl ? span_hash(address, fl) : 0;
    snap->last_hash = ll ? span_hash(la, ll) : 0;
    snap->block_sum = hle_mem_wseq_blocks(address, size);
    snap->valid = 1;
}

// Hashes the surface's bytes in its first and last page, even when such a page is wholly its own.
// A surface inside one page has only the first hash, and the second stays 0.
void span_store(uint32_t address, uint32_t size, uint64_t span[2])
{
    uint32_t first = PAGE - address % PAGE;
    if (first > size)
        first = size;
    span[0] = span_hash(address, first);
    uint64_t end = (uint64_t)address + size;
    uint32_t last_page = (uint32_t)((end - 1) / PAGE * PAGE);
    span[1] = size && last_page != address / PAGE * PAGE ? span_hash(last_page, (uint32_t)(end - last_page)) : 0;
}

// The setting is read once, at the first call. Only the exact text 0 turns the edge hashing off;
// an unset value leaves it on.
static bool rtedge_off()
{
    static const bool s_off = [] {
        const char *e = nc_settings()->morvo_hle_pb_rtedge;
        return e && strcmp(e, "0") == 0;
    }();
    return s_off;
}

// Tells whether the CPU wrote into the surface since its span was stored. The flags of the inner
// pages are consumed by the test, and the span is not updated here, so a caller that acts on the
// answer has to call span_store afterwards.
bool span_written(uint32_t address, uint32_t size, const uint64_t span[2])
{
    // An empty range has no last byte, and the end - 1 below would fall outside it.
    if (!size)
        return false;
    if (rtedge_off())
        return hle_mem_written(address, size);
    uint64_t end = (uint64_t)address + size;
    uint32_t first_page = address / PAGE * PAGE, last_page = (uint32_t)((end - 1) / PAGE * PAGE);
    bool changed = false;
    // Whole pages strictly inside the range: the write-tracking flags (test and clear).
    uint64_t in_lo = (uint64_t)first_page + PAGE, in_hi = last_page;
    // Needs at least three pages. From 0x1F00 to 0x4100 the inner part is 0x2000 to 0x4000.
    if (in_hi > in_lo && hle_mem_written((uint32_t)in_lo, (uint32_t)(in_hi - in_lo)))
        changed = true;
    // The partial first and last pages: neighbours may write there, so the surface's own bytes decide.
    uint32_t first_len = first_page + PAGE - address < size ? first_page + PAGE - address : size;
    // The dirty test comes first so that the hash is computed only for a page somebody wrote to.
    if (hle_host_mem_dirty(first_page)) {
        bool outside = !hle_pa_ptr(address, first_len);
        // Without mapped memory there is nothing to hash: it counts as changed only if there was
        // something to hash when the span was stored.
        if (outside ? span[0] != 0 : span_hash(address, first_len) != span[0])
            changed = true;
    }
    if (last_page != first_page && hle_host_mem_dirty(last_page)) {
        uint32_t len = (uint32_t)(end - last_page);
        bool outside = !hle_pa_ptr(last_page, len);
        if (outside ? span[1] != 0 : span_hash(last_page, len) != span[1])
            changed = true;
    }
    return changed;
}

// ---- landed records

void coh_finish()
{
    // The counter makes the usual case, with nothing landed, one load instead of a walk over the
    // records.
    if (!g_coh.landed.load(std::memory_order_acquire))
        return;
    for (uint32_t i = 0; i < HLE_COH_RECORDS; i++) {
        HleCohRec &r = g_coh.rec[i];
        if (r.state.load(std::memory_order_acquire) != REC_LANDED)
            continue;
        HlePbdSurf *s = pbd_surf(r.id);
        // The surface may be gone or at another address by now, and a newer landing may already
        // have been applied; such a result is dropped. A failed landing leaves landed_seq alone,
        // so the picture still counts as missing from memory.
        if (s && s->def.addr == r.addr && r.ok && r.seq > s->coh.landed_seq) {
            s->coh.landed_seq = r.seq;
            s->coh.snap = r.snap;
            // Zero means no cached answer, so the next coh_mem_newer compares against the new
            // snapshot.
            s->coh.check_epoch = 0;
        }
        r.state.store(REC_IDLE, std::memory_order_release);
        g_coh.landed.fetch_sub(1);
    }
}

// Completion callback of a landing. The argument is the generation times HLE_COH_RECORDS plus the
// index, so the remainder finds the record and the quotient tells whether it is still the same
// one.
void coh_landed(uint32_t arg, bool ok)
{
    HleCohRec &r = g_coh.rec[arg % HLE_COH_RECORDS];
    if (r.gen != arg / HLE_COH_RECORDS || r.state.load(std::memory_order_acquire) != REC_QUEUED)
        return;
    if (ok) {
        if (r.pitched) {
            hle_mem_cache_inval(r.addr, r.size);
            hle_mem_mark_landed(r.addr, r.size);
        }
        // Taken once the landed bytes are in memory and marked, so the landing itself does not
        // later look like a CPU write.
        coh_snap_take(r.addr, r.size, &r.snap);
        hle_host_mem_rearm(r.addr, r.size);
    }
    r.ok = ok;
    // Counted before the state is published. In the other order coh_finish could take the record
    // and decrement the counter before this increment.
    g_coh.landed.fetch_add(1);
    r.state.store(REC_LANDED, std::memory_order_release);
}

// ---- memory newer than the GPU's image

bool coh_mem_newer(HlePbdSurf *s)
{
    if (!coh_tracked(s))
        return false;
    coh_finish();
    HlePbdCoh &c = s->coh;
    if (c.pend_copy) {
        if (hle_tl_completed() < c.pend_copy)
            return true;
        c.pend_copy = 0;
    }
    // The GPU has never drawn this surface, so memory is the only source of its content.
    if (!s->content_seq)
        return true;
    // Without a snapshot, or with a landing still on its way, there is nothing valid to compare
    // with.
    if (!c.snap.valid || (c.last_land && hle_tl_completed() < c.last_land))
        return false;
    // Stored plus one, so that 0 can stand for no check. While the write epoch stands still the
    // cached answer is reused.
    uint32_t epoch = hle_mem_write_epoch() + 1;
    if (c.check_epoch == epoch)
        return c.check_result;
    c.check_epoch = epoch;
    uint32_t addr = s->def.addr, size = coh_bytes(s);
    if (hle_mem_wseq_blocks(addr, size) == c.snap.block_sum) {
        c.check_result = 0;
        return false;
    }
    uint32_t fl, la, ll, first, last;
    partial_pages(addr, size, &fl, &la, &ll);
    uint64_t sum = hle_mem_wseq_sum(addr, size, &first, &last);
    // Leave the partial pages out of the sums: neighbours of the surface may write there.
    uint64_t inner = sum - (fl ? first : 0) - (ll ? last : 0);
    uint64_t inner_snap = c.snap.page_sum - (fl ? c.snap.first_seq : 0) - (ll ? c.snap.last_seq : 0);
    bool newer = inner != inner_snap;
    uint64_t swaps = hle_back_swap_count();
    // An edge page is hashed only when its number moved, a swap happened since the last check, or
    // the page is open; otherwise it is taken as unchanged.
    if (!newer && fl && (first != c.snap.first_seq || swaps != c.swaps_at_check || hle_host_mem_open(addr)))
        newer = span_hash(addr, fl) != c.snap.first_hash;
    if (!newer && ll && (last != c.snap.last_seq || swaps != c.swaps_at_check || hle_host_mem_open(la)))
        newer = span_hash(la, ll) != c.snap.last_hash;
    c.swaps_at_check = swaps;
    c.check_result = newer;
    // Only neighbours wrote, if anyone did. Adopting the current numbers keeps the same writes
    // from causing the hashing again at the next check.
    if (!newer) {
        c.snap.page_sum = sum;
        c.snap.block_sum = hle_mem_wseq_blocks(addr, size);
        c.snap.first_seq = first;
        c.snap.last_seq = last;
        if (fl)
            hle_host_mem_rearm(addr, fl);
        if (ll)
            hle_host_mem_rearm(la, ll);
    }
    return newer;
}

// ---- landing

// Submits up to value when it was never given a boundary, then waits for it.
static void submit_wait(uint64_t value)
{
    if (!value)
        return;
    // A value above the last one handed out belongs to work not yet submitted, and waiting for it
    // without a submit would never end.
    if (hle_fe_last_value() < value)
        pbd_submit();
    g_coh.waits.fetch_add(1, std::memory_order_relaxed);
    hle_tl_wait(value);
}

static void no_room(const HlePbdSurf *s, const char *what)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 8))
        hle_log(k_tag, "target %u (%08x): no room to land its image (%s)", s->def.id, s->def.addr, what);
}

// Only coh_land takes a record out of the idle state, so the one returned stays free until its
// caller queues it. The index becomes part of the callback argument.
static HleCohRec *idle_record(uint32_t *index)
{
    for (uint32_t i = 0; i < HLE_COH_RECORDS; i++)
        if (g_coh.rec[i].state.load(std::memory_order_acquire) == REC_IDLE) {
            *index = i;
            return &g_coh.rec[i];
        }
    return nullptr;
}

// Lands overlapping targets whose content is older than that of s, oldest first, so that the
// newest picture is the last to reach the shared memory. If s has content 12 and its neighbours 9
// and 5, then 5 goes first and 9 next.
void coh_land_older(const HlePbdSurf *s)
{
    uint64_t lo = s->def.addr, hi = lo + coh_bytes(s), after = 0;
    for (;;) {
        HlePbdSurf *pick = nullptr;
        for (uint32_t i = 0; i < pbd_surface_count(); i++) {
            HlePbdSurf *o = pbd_surf_index(i);
            if (!o || o == s || o->content_seq >= s->content_seq || o->content_seq <= after ||
                o->content_seq <= o->coh.landed_seq || !(coh_tracked(o) || coh_wb_target(o)))
                continue;
            uint64_t a = o->def.addr, e = a + coh_bytes(o);
            if (a < hi && lo < e && (!pick || o->content_seq < pick->content_seq))
                pick = o;
        }
        if (!pick)
            return;
        // Moves on whether or not the landing worked. landed_seq changes only when a landing
        // finishes, so without this the same target would be picked for ever.
        after = pick->content_seq;
        coh_land_any(pick);
    }
}

// Queues a copy of the surface's image into guest memory and returns the timeline value that
// covers it, or 0 when there is nothing to land or no room. It may submit and wait for the GPU to
// gain room, but does not wait for the landing itself.
uint64_t coh_land(HlePbdSurf *s)
{
    if (!coh_tracked(s) || !pbd_dev_ready() || s->content_seq <= s->coh.landed_seq)
        return 0;
    HlePbdCoh &c = s->coh;
    // The same content is already on its way, so its value serves this caller as well.
    if (c.inflight_value && c.inflight_seq == s->content_seq)
        return c.inflight_value;
    // A landing now would overwrite what the CPU wrote.
    if (coh_mem_newer(s))
        return 0;
    coh_land_older(s);
    for (int i = 0; i < 3 && !hle_tl_land_room(2); i++) {
        uint64_t oldest = hle_tl_land_oldest();
        // With no landing to wait for, the work recorded so far is submitted and waited for.
        submit_wait(oldest ? oldest : hle_fe_last_value() + 1);
    }
    uint32_t index = 0;
    HleCohRec *r = idle_record(&index);
    if (!r) {
        uint64_t lowest = 0;
        for (HleCohRec &q : g_coh.rec)
            if (q.state.load() == REC_QUEUED && (!lowest || q.value < lowest))
                lowest = q.value;
        // The lowest queued value finishes first. Its record becomes idle only through coh_finish,
        // so the search is repeated after that call.
        submit_wait(lowest);
        coh_finish();
        r = idle_record(&index);
        if (!r) {
            no_room(s, "landings");
            return 0;
        }
    }
    uint32_t size = coh_bytes(s), b = texel_bytes(s);
    bool pitched = s->def.pitch != 0;
    uint32_t off1 = 0;
    for (int attempt = 0; attempt < 3 && !off1; attempt++) {
        off1 = pitched ? hle_res_rb_fb(size) : hle_res_land_alloc(size);
        if (off1)
            break;
        uint64_t oldest = hle_tl_land_oldest();
        // The first retry waits only for the oldest landing; later ones wait for everything
        // recorded up to now.
        submit_wait(attempt == 0 && oldest ? oldest : hle_fe_last_value() + 1);
    }
    if (!off1) {
        no_room(s, "landing buffer");
        return 0;
    }
    // Read after all the waits above, since they can submit and so hand out values; one read
    // earlier might no longer cover this copy.
    uint64_t value = hle_fe_next_value();
    r->gen = g_coh.gen;
    r->id = s->def.id;
    r->addr = s->def.addr;
    r->size = size;
    r->value = value;
    r->seq = s->content_seq;
    r->pitched = pitched;
    r->ok = 0;
    // Publishes the fields filled in above; coh_landed loads the state with acquire before it uses
    // them.
    r->state.store(REC_QUEUED, std::memory_order_release);
    uint32_t arg = g_coh.gen * HLE_COH_RECORDS + index;
    HleReadbackCmd rb{};
    rb.value = value;
    rb.surface = s->def.id;
    rb.addr = s->def.addr;
    rb.pitch = s->def.pitch;
    bool queued;
    if (pitched) {
        rb.mode = HLE_RB_ROWS;
        hle_res_rb_land(&rb, off1, size, value);
        // The landing offset stays 0 when the row landing could not be queued, and then no
        // callback is registered.
        queued = rb.land_off1 && hle_tl_land_note(value, coh_landed, arg);
    } else {
        rb.mode = HLE_RB_PACKED;
        rb.width = s->def.width;
        rb.height = s->def.height;
        rb.land_off1 = off1;
        rb.land_bytes = size;
        // The allocator returned the offset plus one, with 0 for failure, so one is taken off
        // here.
        queued = hle_tl_land_swz(value, off1 - 1, s->def.addr, s->def.width, s->def.height, b, coh_landed, arg);
    }
    if (HleReadbackCmd *p = (HleReadbackCmd *)pbd_ring(op_readback, sizeof rb))
        *p = rb;
    hle_fe_commit();
    pbd_submitted();
    hle_barrier_arm_keep(s->def.addr, size, value);
    c.last_land = value;
    if (!queued) {
        // No callback is going to release this record, so it goes back by hand.
        r->state.store(REC_IDLE, std::memory_order_release);
        return 0;
    }
    c.inflight_value = value;
    c.inflight_seq = s->content_seq;
    c.land_requested = 0;
    hle_barrier_guard_landing(s->def.addr, size, value);
    g_coh.landings.fetch_add(1, std::memory_order_relaxed);
    return value;
}

// Chooses the way back to memory by the kind of surface: a landing for tracked ones, a write-back
// for the others.
uint64_t coh_land_any(HlePbdSurf *s)
{
    if (coh_tracked(s))
        return coh_land(s);
    if (!coh_wb_target(s) || s->content_seq <= s->coh.landed_seq)
        return 0;
    // Its guard still closed: nothing wrote its memory since the GPU did (a host write drops it).
    uint64_t v = 0;
    int state = hle_barrier_guard_state(s->def.addr, coh_bytes(s), &v);
    return state == 1 || state == 2 ? pbd_wb_target(s) : 0;
}

bool coh_land_range(uint32_t address, uint32_t size)
{
    uint64_t lo = address, hi = lo + size, value = 0;
    bool landed = false;
    coh_finish();
    // Oldest content first: where targets share memory (a pitched and a swizzled target at one address),
    // the one drawn last is what the memory holds.
    uint64_t after_seq = 0;
    uint32_t after_i = 0;
    bool first = true;
    for (;;) {
        HlePbdSurf *pick = nullptr;
        uint32_t pick_i = 0;
        for (uint32_t i = 0; i < pbd_surface_count(); i++) {
            HlePbdSurf *s = pbd_surf_index(i);
            if (!s || s->content_seq <= s->coh.landed_seq || !(coh_tracked(s) || coh_wb_target(s)))
                continue;
            uint64_t a = s->def.addr, e = a + coh_bytes(s);
            // Candidates are ordered by content number and then by index, and each pick must lie
            // after the previous one. Surfaces with equal numbers are thus all visited, and none
            // twice, even when a landing fails.
            bool later = first || s->content_seq > after_seq || (s->content_seq == after_seq && i > after_i);
            if (a < hi && lo < e && later && (!pick || s->content_seq < pick->content_seq)) {
                pick = s;
                pick_i = i;
            }
        }
        if (!pick)
            break;
        first = false;
        after_seq = pick->content_seq;
        after_i = pick_i;
        uint64_t v = coh_land_any(pick);
        value = v > value ? v : value;
        landed = true;
    }
    uint64_t wb = pbd_wb_pending(lo, hi);
    // Timeline values complete in order, so waiting for the highest covers every landing and
    // write-back found.
    value = wb > value ? wb : value;
    if (value > hle_tl_completed()) {
        submit_wait(value);
        coh_finish();
    }
    return landed || wb;
}

// ---- guards after GPU writes

// Guards the surface again when guards were dropped since it was last guarded (the CPU touched one,
// or one was pushed out): its memory lacks what the GPU drew from now on.
static void guard_again(HlePbdSurf *s)
{
    // The plus one keeps 0 free to mean that the surface must be guarded again whatever the drop
    // count is.
    uint32_t drops = hle_barrier_guard_drops() + 1;
    if (s->coh.drops_seen != drops) {
        hle_barrier_guard(s->def.addr, coh_bytes(s));
        s->coh.drops_seen = drops;
    }
}

// Called after each GPU write to a surface, once its content number has moved. It also marks this
// thread as the one that serves fills, so that coh_fill refuses it.
void coh_drawn(HlePbdSurf *s)
{
    t_decoder = 1;
    if (!coh_tracked(s)) {
        // Written back rather than landed, but guarded all the same: the CPU's first access after the GPU
        // wrote them writes them back (coh_serve).
        if (coh_wb_target(s))
            guard_again(s);
        return;
    }
    HlePbdCoh &c = s->coh;
    uint32_t size = coh_bytes(s);
    if (c.inflight_value) {
        uint64_t v = 0;
        // The landing's guard is still whole: the CPU did not touch the memory since it landed.
        if (hle_barrier_guard_state(s->def.addr, size, &v) == 2 && v == c.inflight_value) {
            // Four landings in a row that the CPU never touched end the landing ahead of need; one
            // that was touched starts the count again.
            if (++c.same_guard >= 4) {
                c.land_wanted = 0;
                c.same_guard = 0;
            }
        } else {
            c.same_guard = 0;
        }
        c.inflight_value = 0;
        // The landing took over the guard for the old picture, so the new one needs its own, even
        // if no guard was dropped.
        c.drops_seen = 0;
    }
    guard_again(s);
    if (c.land_wanted && !c.land_requested) {
        c.land_requested = 1;
        g_coh.land_requests++;
    }
}

// Performs the landings coh_drawn asked for, so they can be on their way before the CPU's next
// access. The marks are cleared even when a landing is refused, and the next draw may then ask
// again.
void coh_idle()
{
    if (!g_coh.land_requests)
        return;
    g_coh.land_requests = 0;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_index(i);
        if (s && s->coh.land_requested)
            coh_land(s);
        if (s)
            s->coh.land_requested = 0;
    }
}

// ---- the fill handshake

uint64_t coh_fill(uint32_t address, uint32_t length, bool read)
{
    if (t_decoder)
        return 0;
    // Draws the game pushed before this access write the target too: the decoder takes them first. From
    // now on the scout makes the game wait for draws into targets the CPU could read unguarded.
    hle_pb_catch_up_read();
    hle_scout_targets_read();
    uint32_t free_ = 0;
    while (!g_fill.lock.compare_exchange_weak(free_, 1, std::memory_order_acquire)) {
        // A failed compare-exchange stores the value it found in free_, so the expected 0 has to
        // be restored.
        free_ = 0;
        nc_usleep(FILL_SLEEP_US);
    }
    g_fill.addr = address;
    g_fill.len = length;
    g_fill.read = read;
    g_fill.result = 0;
    g_fill.state.store(FILL_ASKED, std::memory_order_release);
    g_coh.fills.fetch_add(1, std::memory_order_relaxed);
    uint64_t t0 = nc_mono_ns(), result = 0;
    hle_pb_kick();
    for (;;) {
        uint32_t st = g_fill.state.load(std::memory_order_acquire);
        if (st == FILL_DONE) {
            result = g_fill.result;
            break;
        }
        // Only a request nobody has taken can time out. Once taken, the decoder is about to write
        // the result, and the loop stays until it is done.
        if (st == FILL_ASKED && nc_mono_ns() - t0 > HLE_COH_FILL_MS * 1000000ull) {
            uint32_t asked = FILL_ASKED;
            if (g_fill.state.compare_exchange_strong(asked, FILL_TIMED_OUT)) {
                g_coh.fill_timeouts.fetch_add(1, std::memory_order_relaxed);
                hle_log(k_tag, "target %08x: the decoder did not take its landing in 250 ms (the guest reads older memory)",
                        address);
                break;
            }
            // The decoder took the request just before the timeout, so its answer is still
            // awaited.
            continue;
        }
        hle_pb_kick();
        nc_usleep(FILL_SLEEP_US);
    }
    // The state is reset before the lock is released; the other way round, this store could wipe
    // out the next thread's request.
    g_fill.state.store(FILL_IDLE, std::memory_order_release);
    g_fill.lock.store(0, std::memory_order_release);
    return result;
}

// The decoder's side of coh_fill. It picks the newest unlanded picture that overlaps the range,
// since coh_land brings in older ones first, and answers with a value instead of waiting for the
// copy.
void coh_serve()
{
    t_decoder = 1;
    uint32_t asked = FILL_ASKED;
    if (g_fill.state.load(std::memory_order_acquire) != FILL_ASKED ||
        !g_fill.state.compare_exchange_strong(asked, FILL_TAKEN))
        return;
    coh_finish();
    uint64_t lo = g_fill.addr, hi = lo + g_fill.len;
    HlePbdSurf *best = nullptr;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_index(i);
        if (!s || s->content_seq <= s->coh.landed_seq || !(coh_tracked(s) || coh_wb_target(s)))
            continue;
        uint64_t a = s->def.addr, e = a + coh_bytes(s);
        if (a < hi && lo < e && (!best || s->content_seq > best->content_seq))
            best = s;
    }
    uint64_t result = 0;
    if (best && coh_tracked(best)) {
        // An access to exactly this target's range marks it as one the CPU reads back, and later
        // draws then ask for a landing in advance.
        if (best->def.addr == g_fill.addr && coh_bytes(best) == g_fill.len)
            best->coh.land_wanted = 1;
        result = coh_land(best);
    } else if (best) {
        // The accessing thread waits for it: submitted now, not at the next boundary.
        result = pbd_wb_target(best);
        if (result && hle_fe_last_value() < result)
            pbd_submit();
    }
    // A write-back queued before (an unbind, an earlier access) may still be on its way.
    uint64_t pending = pbd_wb_pending(lo, hi);
    g_fill.result = pending > result ? pending : result;
    g_fill.state.store(FILL_DONE, std::memory_order_release);
}

// ---- the first GPU write after the CPU

void coh_first_write(HlePbdSurf *s, bool whole)
{
    if (!coh_tracked(s)) {
        if (!s || !s->def.pitch)
            return;
        if (!whole) {
            rt_cpu_upload(s->def.id, true);
        } else {
            // The write replaces every byte: the CPU's data needs no upload, only forgetting.
            hle_mem_written(s->def.addr, coh_bytes(s));
            span_store(s->def.addr, coh_bytes(s), s->coh.span);
        }
        // The GPU draws into the frame on screen, or a recent one the CPU wrote into before, which no guard
        // covers: the CPU's next access there (text written over the picture before it is swapped) must
        // find this picture in memory first.
        if ((s->def.id == pbd_shown_surface() || s->coh.cpu_written) && pbd_coh_plain(s))
            hle_barrier_set_stale(s->def.addr, coh_bytes(s), front_fill);
        return;
    }
    if (!coh_mem_newer(s))
        return;
    coh_pend_wait(s->def.addr, coh_bytes(s));
    if (!whole) {
        if (s->def.pitch)
            rt_upload(s, false);
        else
            rt_upload_swizzled(s);
        g_coh.uploads.fetch_add(1, std::memory_order_relaxed);
    }
    HlePbdCoh &c = s->coh;
    // The old picture must not land any more, as it would overwrite the CPU's newer data.
    c.landed_seq = s->content_seq;
    if (c.pend_copy && hle_tl_completed() >= c.pend_copy)
        c.pend_copy = 0;
    coh_snap_take(s->def.addr, coh_bytes(s), &c.snap);
    c.check_epoch = 0;
    hle_host_mem_rearm(s->def.addr, coh_bytes(s));
}

// Makes the image follow memory without asking which is newer. Pictures of overlapping targets are
// landed first, so the upload reads their final bytes.
void coh_take_memory(HlePbdSurf *s)
{
    uint32_t size = coh_bytes(s);
    if (!size || !s->def.pitch)
        return;
    coh_land_range(s->def.addr, size);
    coh_pend_wait(s->def.addr, size);
    rt_upload(s, false);
    g_coh.uploads.fetch_add(1, std::memory_order_relaxed);
    HlePbdCoh &c = s->coh;
    coh_snap_take(s->def.addr, size, &c.snap);
    c.check_epoch = 0;
    hle_host_mem_rearm(s->def.addr, size);
}

// Handles a colour target that has never been drawn but shares memory with another target. The
// newest unlanded picture there is landed and waited for, so that the upload before the first
// write finds it in memory.
void rt_first_land(bool skip)
{
    HlePbdSurf *t = pbd_surf(pbd_targets()->colour);
    if (skip || !g_coh.idle || !coh_tracked(t) || t->content_seq)
        return;
    coh_finish();
    uint64_t lo = t->def.addr, hi = lo + coh_bytes(t);
    HlePbdSurf *best = nullptr;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_index(i);
        if (s == t || !coh_tracked(s) || s->content_seq <= s->coh.landed_seq)
            continue;
        uint64_t a = s->def.addr, e = a + coh_bytes(s);
        if (a < hi && lo < e && (!best || s->content_seq > best->content_seq))
            best = s;
    }
    uint64_t value = best ? coh_land(best) : 0, wb = pbd_wb_pending(lo, hi);
    value = wb > value ? wb : value;
    if (!value)
        return;
    submit_wait(value);
    coh_finish();
}

void pbd_coh_note_idle()
{
    g_coh.idle = g_coh.zidle = 1;
}

// The depth counterpart of pbd_coh_before_write. The flag stays set when the surface is no usable
// depth buffer, so the check remains due for the next one.
void pbd_coh_before_depth(HlePbdSurf *z, bool whole)
{
    if (!g_coh.zidle || !coh_depth(z))
        return;
    g_coh.zidle = 0;
    if (!whole) {
        rt_cpu_upload(z->def.id, true);
        return;
    }
    // Every word is replaced: what the CPU wrote is only forgotten.
    hle_mem_written(z->def.addr, coh_bytes(z));
    span_store(z->def.addr, coh_bytes(z), z->coh.span);
}

void pbd_coh_before_write(HlePbdSurf *s, bool whole)
{
    if (!g_coh.idle || !s)
        return;
    // Cleared before the work, so later writes skip the check until pbd_coh_note_idle or a reset
    // sets it again.
    g_coh.idle = 0;
    coh_first_write(s, whole);
}
