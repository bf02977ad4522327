// The voice processor's guest-facing half: methods, voice records, voice lists, the per-voice locks and
// the notifications; and the per-frame walk that hands the active voices to the renderer.
#include "native/dev/apu/vp/vp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/dev/apu/apu.h"
#include "native/dev/apu/apu_out.h"

static const char k_tag[] = "Morvo-apu";

#define VP_RECORDS_BYTES (MCPX_HW_MAX_VOICES * 128u)
#define VP_SSL_VIEW_BYTES 0x10000u
#define VP_SSL_VIEW_ENTRIES 8192u
#define VP_LOCK_RETRY_US 199      // a method waits this long for a rendering voice before the guest retries
#define VP_HELD_WAIT_US 8000      // the frame waits at most this long for a voice the guest holds
#define VP_FE_METHOD_IDLE 0x8000  // FE_METHOD of the idle-voice report

std::atomic<uint32_t> g_vp_held_skips, g_vp_held_waits, g_vp_held_wait_max_us, g_vp_held_run_max, g_vp_oob_clamps;

// Written under fe_lock by idle_report, which uses it to go round the idle voices instead of
// reporting the same one each frame.
static uint16_t g_idle_last = VP_VOICE_NONE;           // the voice last reported idle
// Set by mcpx_apu_vp_write around the method. voice_spin_lock asks for a guest retry only when it
// is set, as other threads have no guest access to repeat.
static thread_local bool t_in_method;                  // this thread runs a method

// One-shot flags of the drop messages.
static std::atomic<bool> s_drop_on, s_drop_off, s_drop_hrtf, s_drop_entry, s_drop_ssl, s_drop_lock,
    s_drop_frame_voice, s_drop_frame_twice, s_drop_frame_idle;
static std::atomic<uint32_t> s_trapped_logged;

// ---- spin locks

static void apu_spin_lock(std::atomic<uint32_t> *l)
{
    while (l->exchange(1, std::memory_order_acquire))
        __builtin_ia32_pause();
}

static bool apu_spin_trylock(std::atomic<uint32_t> *l)
{
    return l->exchange(1, std::memory_order_acquire) == 0;
}

static void apu_spin_unlock(std::atomic<uint32_t> *l)
{
    l->store(0, std::memory_order_release);
}

static void apu_spin_init(NcApuVp *vp)
{
    for (auto &l : vp->voice_spin)
        l.store(0);
    vp->fe_lock.store(0);
}

// ---- voice records

static uint64_t voice_pa(NcApuDevice *d, unsigned v, uint32_t off)
{
    return (uint64_t)apu_reg(d, NV_PAPU_VPVADDR) + (uint64_t)v * 128 + off;
}

// Reads through guest RAM rather than the cached view. An address that does not resolve reads as
// 0.
uint32_t vp_voice_word_ram(NcApuDevice *d, unsigned v, uint32_t off)
{
    uint32_t w = 0;
    if (const uint8_t *p = apu_ram_ptr(voice_pa(d, v, off), 4))
        memcpy(&w, p, 4);
    return w;
}

// A renderer write: through the view it marks the record for the frame's dirty report.
void vp_voice_word_set(NcApuDevice *d, uint8_t *view, unsigned v, uint32_t off, uint32_t value)
{
    if (view && v < MCPX_HW_MAX_VOICES) {
        memcpy(view + v * 128 + off, &value, 4);
        if (!d->vp.dirty[v])   // the flags share cache lines between the workers: write each once a frame
            d->vp.dirty[v] = 1;
    } else {
        apu_ram_st32(voice_pa(d, v, off), value);
    }
}

// The value is given relative to the field's lowest bit and cut to the field, so neighbouring
// fields in the word survive. The read and the write are separate steps: two threads changing the
// same word at once could lose a change, which is what the voice locks are for.
void voice_set_mask_nolock(NcApuDevice *d, uint8_t *view, unsigned v, uint32_t off, uint32_t mask, uint32_t value)
{
    uint32_t w = vp_voice_word(d, view, v, off);
    vp_voice_word_set(d, view, v, off, (w & ~mask) | ((value << vp_mask_shift(mask)) & mask));
}

static uint32_t voice_get_mask(NcApuDevice *d, unsigned v, uint32_t off, uint32_t mask)
{
    return voice_get_mask_nolock(d, d->vp.voice_view, v, off, mask);
}

// A method's write: reported dirty at once.
static void voice_set_mask(NcApuDevice *d, unsigned v, uint32_t off, uint32_t mask, uint32_t value)
{
    // A voice number past the table gets no view, since the copy below would land outside it. Its
    // write goes by guest address instead.
    uint8_t *view = v < MCPX_HW_MAX_VOICES ? d->vp.voice_view : nullptr;
    uint32_t w = vp_voice_word(d, view, v, off);
    w = (w & ~mask) | ((value << vp_mask_shift(mask)) & mask);
    if (view) {
        memcpy(view + v * 128 + off, &w, 4);
        apu_ram_dirty((uint32_t)voice_pa(d, v, off), 4);
    } else {
        apu_ram_st32(voice_pa(d, v, off), w);
    }
}

static uint8_t *refresh_table(uint32_t addr, uint32_t size)
{
    // Address 0 means no table. With a null view the accessors fall back to guest addresses.
    return addr ? apu_ram_ptr(addr, size) : nullptr;
}

void mcpx_apu_vp_refresh_voice_cache(NcApuDevice *d, uint32_t addr)
{
    d->vp.voice_view = refresh_table(addr, VP_RECORDS_BYTES);
}

void mcpx_apu_vp_refresh_ssl_cache(NcApuDevice *d, uint32_t addr)
{
    d->vp.ssl_view = refresh_table(addr, VP_SSL_VIEW_BYTES);
}

// ---- notifications

void set_notify_status(NcApuDevice *d, unsigned v, unsigned k)
{
    // Each voice has four 16-byte slots, and the voice-off paths here use slots 2 and 3. Voice 3
    // with k = 2 is slot 14, at base + 224, so bytes 239 and then 238 are set.
    uint64_t at = (uint64_t)apu_reg(d, NV_PAPU_FENADDR) + ((uint64_t)v * 4 + k) * 16;
    for (uint64_t b : {at + 15, at + 14}) {
        if (uint8_t *p = apu_ram_ptr(b, 1)) {
            __atomic_store_n(p, (uint8_t)1, __ATOMIC_RELEASE);
            apu_ram_dirty((uint32_t)b, 1);
        }
    }
    // Raised after the slot's bytes are stored, so that whoever answers the interrupt finds them
    // already set.
    apu_reg_or(d, NV_PAPU_ISTS, 0x60);
    __atomic_store_n(&d->irq_pending, (uint8_t)1, __ATOMIC_RELEASE);
}

static bool off_take(NcApuDevice *d, unsigned v)
{
    uint64_t bit = 1ull << (v % 64);
    // The fetch returns the word as it was before the bit went, so when two callers race for one
    // voice only one of them sees the bit and the notification goes out once.
    return __atomic_fetch_and(&d->vp.off_pending[v / 64], ~bit, __ATOMIC_ACQ_REL) & bit;
}

static void off_notify_now(NcApuDevice *d, unsigned v)
{
    if (v < MCPX_HW_MAX_VOICES && off_take(d, v))
        set_notify_status(d, v, 2 + (d->vp.off_notifier[v] & 1));
}

bool mcpx_apu_vp_off_pending(NcApuDevice *d)
{
    for (uint64_t &w : d->vp.off_pending)
        if (__atomic_load_n(&w, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

void mcpx_apu_vp_off_notify_all(NcApuDevice *d)
{
    for (unsigned v = 0; v < MCPX_HW_MAX_VOICES; v++)
        off_notify_now(d, v);
}

static unsigned playing_list(NcApuDevice *d, uint8_t *view, unsigned v)
{
    // Without bit 24 in the format word the voice always counts as list 0. With it, the low bit of
    // ssl_index tells which of the two lists is playing, and so which off slot is used.
    if (v >= MCPX_HW_MAX_VOICES || !(vp_voice_word(d, view, v, NV_FMT) & (1u << 24)))
        return 0;
    return d->vp.ssl[v].ssl_index & 1;
}

void voice_off_nolock(NcApuDevice *d, uint8_t *view, unsigned v)
{
    // The voice goes inactive before the notification, so a guest that reacts to it at once finds
    // the voice already stopped.
    voice_set_mask_nolock(d, view, v, NV_STATE, NV_ACTIVE, 0);
    set_notify_status(d, v, 2 + playing_list(d, view, v));
}

static void voice_off(NcApuDevice *d, uint32_t argument)
{
    unsigned v = argument & 0xFFFF;
    voice_set_mask(d, v, NV_STATE, NV_ACTIVE, 0);
    unsigned n = playing_list(d, d->vp.voice_view, v);
    // With this bit clear the guest is told at once. With it set the notification is only noted in
    // off_pending, and goes out with the voice's idle report, after enough frames, when the voice
    // is turned on or off again, or through mcpx_apu_vp_off_notify_all.
    if (!(apu_reg(d, NV_PAPU_FETFORCE1) & 0x8000)) {
        set_notify_status(d, v, 2 + n);
        return;
    }
    if (v >= MCPX_HW_MAX_VOICES)
        return;
    // An older notification still pending must go out before its slot number is overwritten below.
    off_notify_now(d, v);
    d->vp.off_notifier[v] = (uint8_t)n;
    d->vp.off_frames[v] = 0;
    // The bit is published last: off_take acquires it, so whoever takes it also sees the slot
    // number stored above.
    __atomic_fetch_or(&d->vp.off_pending[v / 64], 1ull << (v % 64), __ATOMIC_ACQ_REL);
}

// ---- voice locks

static bool is_voice_locked(NcApuDevice *d, unsigned v)
{
    // Two locks guard a voice. This bit says the guest, or a method on its behalf, holds the
    // voice, possibly over many frames. The voice_spin entry is held by the frame while the voice
    // is rendered, and briefly by whoever changes the bit.
    return __atomic_load_n(&d->vp.voice_locked[v / 64], __ATOMIC_ACQUIRE) & (1ull << (v % 64));
}

static void voice_spin_lock(NcApuDevice *d, unsigned v, bool may_retry, bool *dropped)
{
    std::atomic<uint32_t> *l = &d->vp.voice_spin[v];
    // Outside a method, or where a retry is not allowed, the wait has no limit.
    if (!may_retry || !t_in_method) {
        apu_spin_lock(l);
        return;
    }
    int64_t t0 = apu_host_us();
    bool limited = true;
    for (uint32_t tries = 1; !apu_spin_trylock(l); tries++) {
        __builtin_ia32_pause();
        // The clock is read only every 64th try, to keep the spin cheap. Past the limit the guest
        // is asked to repeat its access: if that is granted, the caller must leave without the
        // lock and without side effects. If it is refused, the wait goes on without a limit and
        // does not ask again.
        if (limited && tries % 64 == 0 && apu_host_us() - t0 > VP_LOCK_RETRY_US) {
            if (nc_mmio_retry()) {
                *dropped = true;
                return;
            }
            limited = false;
        }
    }
}

// False means that the guest will repeat the access and nothing was changed. A voice number out of
// range gives true, so the method counts as done and is not repeated.
static bool voice_lock(NcApuDevice *d, unsigned v, bool lock, bool may_retry)
{
    if (v >= MCPX_HW_MAX_VOICES) {
        apu_drop_once(&s_drop_lock, "voice_lock", "v < MCPX_HW_MAX_VOICES");
        return true;
    }
    bool dropped = false;
    voice_spin_lock(d, v, may_retry, &dropped);
    if (dropped)
        return false;
    // The bit changes while the spin lock is held, so a rendering that has the voice ends first,
    // and voice_take, which tests the bit under the same lock, can't start on a voice the guest
    // has just locked.
    uint64_t bit = 1ull << (v % 64);
    if (lock)
        __atomic_fetch_or(&d->vp.voice_locked[v / 64], bit, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&d->vp.voice_locked[v / 64], ~bit, __ATOMIC_ACQ_REL);
    apu_spin_unlock(&d->vp.voice_spin[v]);
    return true;
}

// ---- methods

static void voice_on(NcApuDevice *d, uint32_t argument)
{
    unsigned v = argument & 0xFFFF;
    if (v >= MCPX_HW_MAX_VOICES) {
        apu_drop_once(&s_drop_on, "fe_method", "selected_handle < MCPX_HW_MAX_VOICES");
        return;
    }
    // A pending off notification belongs to the previous playback and must reach the guest before
    // the voice starts again.
    off_notify_now(d, v);
    uint32_t link = apu_reg(d, NV_PAPU_FEAV);
    unsigned list = (link >> 16) & 3;
    if (list) {
        // Lists 1 to 3 name a head register, 12 bytes apart: list 2 uses NV_PAPU_TVL2D + 12. The
        // new voice is linked to the old head before it becomes the head, so a frame walking the
        // list meanwhile never meets a voice whose link is not yet set.
        uint32_t top = NV_PAPU_TVL2D + (list - 1) * 12;
        voice_set_mask(d, v, NV_LINK, 0xFFFF, apu_reg(d, top) & 0xFFFF);
        apu_reg_set(d, top, v);
    } else {
        unsigned after = link & 0xFFFF;
        // List 0 inserts behind the voice named in the low half. The order matters here too: the
        // new voice takes over that voice's link first, otherwise the rest of the list would be
        // lost.
        voice_set_mask(d, v, NV_LINK, 0xFFFF, voice_get_mask(d, after, NV_LINK, 0xFFFF));
        voice_set_mask(d, after, NV_LINK, 0xFFFF, v);
    }
    voice_set_mask(d, v, NV_CPO, 0xFFFFFF, 0);
    d->vp.ssl[v].ssl_index = 0;
    d->vp.ssl[v].ssl_seg = 0;

    struct Env {
        unsigned state_shift, counter_mask;
        uint32_t delay_word, hold_word;
    };
    // The two envelopes share the NV_STATE and NV_ECNT words: the first has the state in bits 28
    // to 31 and the counter in the low half, the second has bits 24 to 27 and the high half.
    static const Env k_envs[2] = {{28, 0xFFFF, NV_ENV0, NV_ENVA}, {24, 0xFFFF0000u, NV_ENV1, NV_ENVF}};
    for (const Env &e : k_envs) {
        uint32_t state = (argument >> e.state_shift) & 0xF;
        voice_set_mask(d, v, NV_STATE, 0xFu << e.state_shift, state);
        // The starting state decides the counter: state 1 loads the delay word's field, state 2
        // starts from 0, state 3 loads the hold word's field, and other states leave it as it was.
        // The fields have 12 bits and count in sixteenths, so 5 becomes 80 and the largest, 4095,
        // becomes 65520, which still fits the 16-bit counter.
        if (state == 1)
            voice_set_mask(d, v, NV_ECNT, e.counter_mask, voice_get_mask(d, v, e.delay_word, 0xFFF000) * 16);
        else if (state == 2)
            voice_set_mask(d, v, NV_ECNT, e.counter_mask, 0);
        else if (state == 3)
            voice_set_mask(d, v, NV_ECNT, e.counter_mask, voice_get_mask(d, v, e.hold_word, 0xFFF000) * 16);
    }
    voice_reset_filters(d, v);
    // Last on purpose: the frame queues a voice as soon as it is active, so link, position,
    // envelopes and filters must be ready by then.
    voice_set_mask(d, v, NV_STATE, NV_ACTIVE, 1);
}

static void voice_release(NcApuDevice *d, unsigned v)
{
    // Both envelopes go to state 6 with counters loaded from their own 12-bit release fields,
    // times 16. The voice stays active, so it goes on being rendered through its release.
    voice_set_mask(d, v, NV_ECNT, 0xFFFF, voice_get_mask(d, v, NV_REL, 0xFFF) * 16);
    voice_set_mask(d, v, NV_STATE, 0xF0000000u, 6);
    voice_set_mask(d, v, NV_ECNT, 0xFFFF0000u, voice_get_mask(d, v, NV_MISC, 0xFFF) * 16);
    voice_set_mask(d, v, NV_STATE, 0x0F000000u, 6);
}

void fe_method(NcApuDevice *d, uint32_t method, uint32_t argument)
{
    NcApuVp *vp = &d->vp;
    // While trapped, the two registers still hold the method that caused the trap, or the idle
    // report, for the guest to read, so a method running now must not overwrite them. The method
    // itself is still carried out.
    bool trapped = (apu_reg(d, NV_PAPU_FECTL) & APU_FECTL_MODE) == APU_FECTL_MODE;
    if (!trapped) {
        apu_reg_set(d, NV_PAPU_FEDECMETH, method);
        apu_reg_set(d, NV_PAPU_FEDECPARAM, argument);
    }
    // Record writes use only the low half as the voice number. The cases that index host arrays
    // compare the full register, so stray high bits make them skip the array instead of hitting a
    // wrong voice.
    uint32_t cur = apu_reg(d, NV_PAPU_FECV);
    unsigned cv = cur & 0xFFFF;
    if (method >= 0x200 && method < 0x280) {
        vp->submix_headroom[(method - 0x200) / 4] = argument & 7;
        return;
    }
    if (method >= 0x400 && method <= 0x43C) {
        if (vp->hrtf.current_entry >= HRTF_ENTRY_COUNT) {
            apu_drop_once(&s_drop_entry, "fe_method", "(unsigned)d->vp.hrtf.current_entry < HRTF_ENTRY_COUNT");
            return;
        }
        set_hrir_coeff_tar(&vp->hrtf.entries[vp->hrtf.current_entry], method & ~3u, argument);
        return;
    }
    if (method >= 0x600 && method < 0x804) {
        // The page number counts in steps of 8 bytes and the method offset is added as it is:
        // method 0x60C with base page 2 writes at 12 + 16 = 28 bytes into the table.
        uint64_t pa = (uint64_t)apu_reg(d, NV_PAPU_VPSSLADDR) + (method - 0x600) + (uint64_t)vp->ssl_base_page * 8;
        apu_ram_st32(pa, argument);
        return;
    }
    if (method >= 0x300 && method <= 0x318) {
        // Methods in this range mirror the record's layout: the method number less 0x300 is the
        // byte offset, so 0x304 replaces the word at offset 4.
        voice_set_mask(d, cv, method - 0x300, 0xFFFFFFFFu, argument);
        return;
    }
    switch (method) {
    case 0x120:
        apu_reg_set(d, NV_PAPU_FEAV, argument);
        return;
    case 0x124:
        voice_on(d, argument);
        return;
    case 0x128:
        // A set bit here means a handle above 255. Bits 16 and up are not looked at, and voice_off
        // masks them away.
        if (argument & 0xFF00) {
            apu_drop_once(&s_drop_off, "fe_method", "(argument & NV1BA0_PIO_VOICE_OFF_HANDLE) < MCPX_HW_MAX_VOICES");
            return;
        }
        voice_off(d, argument);
        return;
    case 0x12C:
        if (argument & 0xFF00) {
            apu_drop_once(&s_drop_on, "fe_method", "selected_handle < MCPX_HW_MAX_VOICES");
            return;
        }
        voice_release(d, argument & 0xFFFF);
        return;
    case 0x140:
        voice_set_mask(d, argument & 0xFFFF, NV_STATE, NV_PAUSED, (argument >> 18) & 1);
        return;
    case 0x160:
        vp->hrtf.current_entry = argument & 0xFFFF;
        return;
    case 0x190:
        vp->ssl_base_page = argument;
        return;
    case 0x280:
        vp->hrtf_headroom = argument & 7;
        return;
    case 0x2C0: {
        // Four submix numbers of five bits, one per byte, stored in guest byte order.
        uint32_t a = argument & 0x1F1F1F1F;
        memcpy(vp->hrtf_submix, &a, 4);
        return;
    }
    case 0x2F8:
        apu_reg_set(d, NV_PAPU_FECV, argument);
        return;
    case 0x2FC:
        // If the lock is put off for a retry, nothing has changed yet, so the result needs no
        // handling here.
        voice_lock(d, cv, argument & 1, true);
        return;
    case 0x31C: {
        unsigned handle = argument & 0xFFFF;
        voice_set_mask(d, cv, NV_HRTF, 0xFFFF, handle);
        // Only the first VP_HRTF_VOICES voices have a filter. For the others, and for the empty
        // handle, storing the handle in the record is all that happens.
        if (cur < VP_HRTF_VOICES && handle != VP_VOICE_NONE) {
            if (handle >= HRTF_ENTRY_COUNT) {
                apu_drop_once(&s_drop_hrtf, "fe_method", "handle < HRTF_ENTRY_COUNT");
                return;
            }
            hrtf_filter_set_target_params(&vp->blocks[cur].hrtf, &vp->hrtf.entries[handle],
                                          vp->hrtf.entries[handle].itd);
        }
        return;
    }
    case 0x320:
    case 0x35C: {
        if (cur >= MCPX_HW_MAX_VOICES) {
            apu_drop_once(&s_drop_ssl, "fe_method", "current_voice < MCPX_HW_MAX_VOICES");
            return;
        }
        // Method 0x320 fills the voice's first list and 0x35C its second. The argument packs the
        // base entry above an 8-bit count: 0x1203 gives base 0x12 and count 3.
        unsigned i = method == 0x35C;
        vp->ssl[cur].base[i] = argument >> 8;
        vp->ssl[cur].count[i] = argument & 0xFF;
        return;
    }
    case 0x360: case 0x364: case 0x368: case 0x36C: case 0x374: case 0x378:
        voice_set_mask(d, cv, method - 0x300, 0xFFFFFFFFu, argument);
        return;
    case 0x37C:
        voice_set_mask(d, cv, NV_LINK, 0xFFFF0000u, argument >> 16);
        return;
    case 0x3A0:
        voice_set_mask(d, cv, NV_CBO, 0xFFFFFFFFu, argument);
        return;
    case 0x3A4:
        voice_set_mask(d, cv, NV_LBO, 0xFFFFFF, argument);
        return;
    case 0x3D8:
        voice_set_mask(d, cv, NV_CPO, 0xFFFFFF, argument);
        return;
    case 0x3DC:
        voice_set_mask(d, cv, NV_EBO, 0xFFFFFF, argument);
        return;
    case 0x804:
        vp->inbuf_sge_handle = argument;
        return;
    case 0x808:
        // Each table entry takes 8 bytes and only its first word is written. Clearing the low 12
        // bits leaves a page address: 0x12345678 is stored as 0x12345000.
        apu_ram_st32((uint64_t)apu_reg(d, NV_PAPU_VPSGEADDR) + (uint64_t)vp->inbuf_sge_handle * 8,
                     argument & 0xFFFFF000u);
        return;
    case 0x1800:
        vp->outbuf_sge_handle = argument;
        return;
    case 0x1808:
        apu_ram_st32((uint64_t)apu_reg(d, NV_PAPU_VPSGEADDR) + (uint64_t)vp->outbuf_sge_handle * 8,
                     argument & 0xFFFFF000u);
        return;
    }
}

// The gate in front of fe_method: a write whose offset fails here is dropped before any lock is
// taken or register changed. A new case in fe_method stays unreachable from guest writes until it
// is listed here too.
static bool method_accepted(uint32_t m)
{
    switch (m) {
    case 0x120: case 0x124: case 0x128: case 0x12C: case 0x140: case 0x160: case 0x190: case 0x280:
    case 0x2C0: case 0x2F8: case 0x2FC: case 0x35C: case 0x360: case 0x364: case 0x368: case 0x36C:
    case 0x374: case 0x378: case 0x37C: case 0x3A0: case 0x3A4: case 0x3D8: case 0x3DC: case 0x804:
    case 0x808: case 0x1800: case 0x1808:
        return true;
    }
    return (m >= 0x200 && m <= 0x27C) || (m >= 0x300 && m <= 0x320 && m % 4 == 0) || (m >= 0x400 && m <= 0x43C) ||
           (m >= 0x600 && m <= 0x803) || (m >= 0x1000 && m <= 0x101C && m % 4 == 0);
}

// Names the voice whose playing state the method changes, so that the caller can lock it for the
// duration. For other methods VP_VOICE_NONE is returned and no lock is taken around them.
static unsigned method_voice(NcApuDevice *d, uint32_t method, uint32_t argument)
{
    switch (method) {
    case 0x124: case 0x128: case 0x12C: case 0x140:
        return argument & 0xFFFF;
    case 0x3D8:
        return apu_reg(d, NV_PAPU_FECV) & 0xFFFF;
    }
    return VP_VOICE_NONE;
}

uint64_t mcpx_apu_vp_read(NcApuDevice *, uint32_t offset, uint32_t)
{
    return offset == 0x10 ? 0x80 : 0;
}

void mcpx_apu_vp_write(NcApuDevice *d, uint32_t offset, uint64_t value, uint32_t)
{
    if (!method_accepted(offset))
        return;
    uint32_t argument = (uint32_t)value;
    // Methods run one at a time. idle_report takes the same lock, so the trap registers can't
    // change halfway through a method.
    apu_spin_lock(&d->vp.fe_lock);
    if ((apu_reg(d, NV_PAPU_FECTL) & APU_FECTL_MODE) == APU_FECTL_MODE && nc_log_cap(&s_trapped_logged, 16))
        nc_log(k_tag, "method %04x (%08x) while trapped: the trap's %04x (%08x) kept", offset, argument,
               apu_reg(d, NV_PAPU_FEDECMETH), apu_reg(d, NV_PAPU_FEDECPARAM));
    t_in_method = true;
    unsigned v = method_voice(d, offset, argument);
    // A voice the guest has already locked is left out of rendering anyway, and must stay locked
    // afterwards, so the method then runs without a lock of its own.
    if (v < MCPX_HW_MAX_VOICES && !is_voice_locked(d, v)) {
        // On false the method has not run at all. The repeated guest write comes back through here
        // and runs it from the start.
        if (voice_lock(d, v, true, true)) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            fe_method(d, offset, argument);
            apu_spin_lock(&d->vp.voice_spin[v]);
            __atomic_fetch_and(&d->vp.voice_locked[v / 64], ~(1ull << (v % 64)), __ATOMIC_ACQ_REL);
            apu_spin_unlock(&d->vp.voice_spin[v]);
        }
    } else {
        fe_method(d, offset, argument);
    }
    t_in_method = false;
    apu_spin_unlock(&d->vp.fe_lock);
}

// ---- the frame

// Takes v for rendering (its spin lock stays held) or leaves it out while the guest holds it.
static bool voice_take(NcApuDevice *d, unsigned v)
{
    NcApuVp *vp = &d->vp;
    apu_spin_lock(&vp->voice_spin[v]);
    if (is_voice_locked(d, v)) {
        apu_spin_unlock(&vp->voice_spin[v]);
        bool freed = false;
        // The frame waits only in the first frame of a hold. A voice the guest keeps longer then
        // costs one wait rather than one in every frame.
        if (vp->held_frames[v] == 0 && d->fifo_bytes > 0) {
            int64_t t0 = apu_host_us(), waited = 0;
            // The wait lasts only while at least cb_bytes of output are queued, so that a held
            // voice does not starve the sound output.
            while (apu_out_queued() >= d->cb_bytes && waited < VP_HELD_WAIT_US) {
                if (!is_voice_locked(d, v)) {
                    apu_spin_lock(&vp->voice_spin[v]);
                    // The guest may lock the voice again between the test above and taking the
                    // spin lock, so the bit is tested once more under the lock.
                    freed = !is_voice_locked(d, v);
                    if (!freed)
                        apu_spin_unlock(&vp->voice_spin[v]);
                    break;
                }
                // Spins for the first 50 microseconds, as most of a short hold is over by then
                // without the cost of a sleep.
                if (waited >= 50)
                    nc_usleep(100);
                waited = apu_host_us() - t0;
            }
            if (freed) {
                g_vp_held_waits.fetch_add(1, std::memory_order_relaxed);
                uint32_t us = (uint32_t)waited, max = g_vp_held_wait_max_us.load();
                // A failed exchange reloads max, so the loop ends once the value is stored or
                // another thread has stored a larger one.
                while (us > max && !g_vp_held_wait_max_us.compare_exchange_weak(max, us)) {
                }
            }
        }
        if (!freed) {
            g_vp_held_skips.fetch_add(1, std::memory_order_relaxed);
            // The count stops at 0xFFFF. If it wrapped to 0, the frame would wait for the voice
            // again and the message would be logged a second time in the same hold.
            if (vp->held_frames[v] != 0xFFFF && ++vp->held_frames[v] == VP_HELD_REPORT)
                nc_log(k_tag,
                       "stuck: voice %u held by the guest (its VOICE_LOCK) for a second, left out of the frames "
                       "since; FECTL %08x ISTS %08x",
                       v, apu_reg(d, NV_PAPU_FECTL), apu_reg(d, NV_PAPU_ISTS));
            return false;
        }
    }
    // The hold has ended: its length goes into the longest run seen, and the zero allows a wait
    // again at the next hold.
    if (vp->held_frames[v]) {
        uint32_t h = vp->held_frames[v], max = g_vp_held_run_max.load();
        while (h > max && !g_vp_held_run_max.compare_exchange_weak(max, h)) {
        }
        vp->held_frames[v] = 0;
    }
    return true;
}

static void idle_report(NcApuDevice *d, const uint16_t *idle, unsigned n)
{
    if (!n)
        return;
    unsigned pick = 0;
    // Picks the voice after the one reported last: with idle voices 5, 9 and 12, a last report of
    // 9 gives 12, and 12 wraps round to 5. If the last one is no longer idle, the first is taken.
    for (unsigned i = 0; i < n; i++)
        if (idle[i] == g_idle_last) {
            pick = (i + 1) % n;
            break;
        }
    // Must not block. The frame still holds the spin locks of the voices it queued, and a method
    // holding fe_lock may be waiting for one of them, so waiting here could leave both stuck. A
    // missed report is simply made in a later frame.
    if (!apu_spin_trylock(&d->vp.fe_lock))
        return;
    // A trap the guest has not yet cleared keeps its registers, and the idle report waits for a
    // later frame.
    if ((apu_reg(d, NV_PAPU_FECTL) & APU_FECTL_MODE) != APU_FECTL_MODE) {
        unsigned v = idle[pick];
        apu_reg_set(d, NV_PAPU_FEDECMETH, VP_FE_METHOD_IDLE);
        apu_reg_set(d, NV_PAPU_FEDECPARAM, v);
        if (apu_reg(d, NV_PAPU_FETFORCE1) & 0x8000) {
            apu_reg_or(d, NV_PAPU_FECTL, 0xFE0);
            __atomic_store_n(&d->irq_pending, (uint8_t)1, __ATOMIC_RELEASE);
        }
        off_notify_now(d, v);
        g_idle_last = (uint16_t)v;
    }
    apu_spin_unlock(&d->vp.fe_lock);
}

static void report_written_voices(NcApuDevice *d)
{
    NcApuVp *vp = &d->vp;
    uint32_t base = apu_reg(d, NV_PAPU_VPVADDR);
    for (unsigned v = 0; v < MCPX_HW_MAX_VOICES;) {
        if (!vp->dirty[v]) {
            v++;
            continue;
        }
        unsigned first = v;
        // Neighbouring dirty records are joined into one report: voices 4, 5 and 6 give 384 bytes
        // from base + 512.
        while (v < MCPX_HW_MAX_VOICES && vp->dirty[v])
            vp->dirty[v++] = 0;
        apu_ram_dirty(base + first * 128, (v - first) * 128);
    }
}

void mcpx_apu_vp_frame(NcApuDevice *d, float *mix)
{
    NcApuVp *vp = &d->vp;
    memset(vp->direct_mix, 0, sizeof vp->direct_mix);
    uint64_t seen[4] = {}, queued[4] = {};
    uint16_t idle[MCPX_HW_MAX_VOICES];
    unsigned nidle = 0;
    for (unsigned list = 0; list < VP_LISTS; list++) {
        uint32_t top = NV_PAPU_TVL2D + list * 12;
        unsigned v = apu_reg(d, top) & 0xFFFF;
        apu_reg_set(d, top + 4, v);
        // The step limit ends a walk through records linked in a circle.
        for (unsigned walked = 0; v != VP_VOICE_NONE && walked < MCPX_HW_MAX_VOICES; walked++) {
            if (v >= MCPX_HW_MAX_VOICES) {
                apu_drop_once(&s_drop_frame_voice, "mcpx_apu_vp_frame", "v < MCPX_HW_MAX_VOICES");
                break;
            }
            // The walk continues from this register, so the link is saved before the voice is
            // taken.
            apu_reg_set(d, top + 8, voice_get_mask(d, v, NV_LINK, 0xFFFF));
            uint64_t bit = 1ull << (v % 64);
            seen[v / 64] |= bit;
            // Must come before voice_take: a queued voice's spin lock is already held by this
            // frame, and taking it a second time would never return.
            if (queued[v / 64] & bit) {
                apu_drop_once(&s_drop_frame_twice, "mcpx_apu_vp_frame", "!(queued[v / 64] & bit)");
                break;
            }
            if (voice_take(d, v)) {
                if (voice_get_mask(d, v, NV_STATE, NV_ACTIVE)) {
                    queued[v / 64] |= bit;
                    // The spin lock stays held along with this entry, which keeps the guest from
                    // locking the voice until it has been rendered.
                    vp->render[vp->render_count++] = {(uint16_t)v, (uint8_t)list};
                } else {
                    apu_spin_unlock(&vp->voice_spin[v]);
                    // An idle voice linked to itself (zeroed records) is met 256 times on each list.
                    if (nidle < MCPX_HW_MAX_VOICES)
                        idle[nidle++] = (uint16_t)v;
                    else
                        apu_drop_once(&s_drop_frame_idle, "mcpx_apu_vp_frame", "nidle < MCPX_HW_MAX_VOICES");
                }
            }
            v = apu_reg(d, top + 8) & 0xFFFF;
            apu_reg_set(d, top + 4, v);
        }
    }
    idle_report(d, idle, nidle);
    for (unsigned v = 0; v < MCPX_HW_MAX_VOICES; v++) {
        if (!(__atomic_load_n(&vp->off_pending[v / 64], __ATOMIC_RELAXED) & (1ull << (v % 64))))
            continue;
        // A voice still on a list gets VP_OFF_FRAMES frames for its idle report to deliver the
        // notification. One that is on no list will get no idle report, so it is notified now.
        if ((seen[v / 64] & (1ull << (v % 64))) && ++vp->off_frames[v] < VP_OFF_FRAMES)
            continue;
        off_notify_now(d, v);
    }
    if (vp->render_count)
        voice_work_dispatch(d, mix);
    if (vp->voice_view)
        report_written_voices(d);
    if (d->dsp_mode == 1) {
        short s[VP_FRAME * 2];
        src_float_to_short_array(vp->direct_mix, s, VP_FRAME * 2);
        // Each frame of a group has its own slot in the monitor buffer, chosen by the frame count.
        uint8_t *slot = d->monitor + (d->frame_count % APU_GROUP_FRAMES) * (APU_MONITOR_BYTES / APU_GROUP_FRAMES);
        for (unsigned i = 0; i < VP_FRAME * 2; i++) {
            int16_t o;
            memcpy(&o, slot + 2 * i, 2);
            // The sum wraps at 16 bits instead of clamping: 32767 + 1 gives -32768. Adding as
            // unsigned keeps the wrap well defined.
            o = (int16_t)(uint16_t)((uint16_t)o + (uint16_t)s[i]);
            memcpy(slot + 2 * i, &o, 2);
        }
        // The voices have already gone into the monitor, so both mixes are silenced to keep them
        // from being heard again further on.
        memset(vp->direct_mix, 0, sizeof vp->direct_mix);
        memset(mix, 0, APU_MIX_FLOATS * sizeof(float));
    }
}

// ---- HRTF targets after a load

void mcpx_apu_vp_restore_hrtf(NcApuDevice *d)
{
    if (!apu_reg(d, NV_PAPU_VPVADDR))
        return;
    unsigned set = 0, filled = 0;
    for (unsigned v = 0; v < VP_HRTF_VOICES; v++) {
        unsigned handle = vp_voice_word(d, d->vp.voice_view, v, NV_HRTF) & 0xFFFF;
        if (handle < HRTF_ENTRY_COUNT) {
            const NcHrtfEntry *e = &d->vp.hrtf.entries[handle];
            // The filters' targets are host state, while the handle lives in the voice record, so
            // the targets can be worked out again from the handle and the entry table.
            hrtf_filter_set_target_params(&d->vp.blocks[v].hrtf, e, e->itd);
            set++;
        }
    }
    for (const NcHrtfEntry &e : d->vp.hrtf.entries) {
        static const NcHrtfEntry k_zero = {};
        if (memcmp(&e, &k_zero, sizeof e) != 0)
            filled++;
    }
    nc_log("Morvo-native-state", "apu: %u 3D voices' HRTF filters set again (%u entries hold coefficients)", set,
           filled);
}

// ---- lifecycle

void mcpx_apu_vp_reset(NcApuDevice *d)
{
    NcApuVp *vp = &d->vp;
    memset(vp->dirty, 0, sizeof vp->dirty);
    vp->ssl_base_page = 0;
    memset(vp->ssl, 0, sizeof vp->ssl);
    vp->hrtf_headroom = 0;
    memset(vp->hrtf_submix, 0, sizeof vp->hrtf_submix);
    memset(vp->submix_headroom, 0, sizeof vp->submix_headroom);
    memset(vp->voice_locked, 0, sizeof vp->voice_locked);
    memset(vp->held_frames, 0, sizeof vp->held_frames);
    // Pending off notifications are discarded here, not delivered. The voice spin locks are not
    // touched by a reset; only mcpx_apu_vp_init clears them.
    for (uint64_t &w : vp->off_pending)
        __atomic_store_n(&w, 0, __ATOMIC_RELEASE);
    g_idle_last = VP_VOICE_NONE;
    // Only the HRTF filters start afresh: each block's voice number and resampler stay.
    for (NcVoiceBlock &b : vp->blocks)
        hrtf_filter_init(&b.hrtf);
    // Until the refresh functions supply new views, voice records are reached by guest address.
    vp->voice_view = nullptr;
    vp->ssl_view = nullptr;
}

void mcpx_apu_vp_init(NcApuDevice *d)
{
    attenuation_init();
    apu_spin_init(&d->vp);
    d->vp.voice_view = nullptr;
    d->vp.ssl_view = nullptr;
    // The numbers are set only here, since a reset keeps them.
    for (unsigned v = 0; v < MCPX_HW_MAX_VOICES; v++)
        d->vp.blocks[v].voice = (uint16_t)v;
    voice_work_init(d);
}
