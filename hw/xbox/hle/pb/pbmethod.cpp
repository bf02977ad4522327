// Method dispatch: every method word the decoder's walker hands on. Binds objects to subchannels through
// the hash table in instance memory, raises the software-trap interrupt, keeps the flip counters,
// releases semaphores, writes reports, performs memory-to-memory copies and image blits on the CPU, and
// hands the 2D line object's methods on.
#include <algorithm>
#include <cstring>

#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/pb/pbline.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/pb/scout.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "native/hle/host.h"

static const char *const k_tag = "Morvo-hle-pb";

#define CLASS_BETA1 0x12u
#define CLASS_CLIP 0x19u
#define CLASS_M2MF 0x39u
#define CLASS_SURF2D_OLD 0x42u   // the older 2D surface class: the same registers
#define CLASS_44 0x44u
#define CLASS_LINE 0x5Cu
#define CLASS_SURF2D 0x62u
#define CLASS_KELVIN 0x97u
#define CLASS_BLIT 0x9Fu

#define M_SET_OBJECT 0x000u
#define M_NOP 0x100u
#define PB_COPY_MAX 0x1000000u      // bytes of one copy or blit: larger ones are refused (16 MiB)
#define PB_PHYS_MASK 0x7FFFFFFu     // copies address the console's 128 MiB
#define BLIT_BLEND_AND 2u           // image-blit operation: source x beta + destination x (1 - beta)
#define PB_PUBLISH_BYTES 256u       // GET is published at least this often while walking

// Kelvin methods acted on here.
enum : uint32_t {
    K_FLIP_READ = 0x120,
    K_FLIP_WRITE = 0x124,
    K_FLIP_MODULO = 0x128,
    K_FLIP_INCREMENT = 0x12C,
    K_FLIP_STALL = 0x130,
    K_SEM_OBJECT = 0x1A4,
    K_REPORT_OBJECT = 0x1A8,
    K_GET_REPORT = 0x17D0,
    K_SEM_OFFSET = 0x1D6C,
    K_SEM_RELEASE = 0x1D70,
    K_ZS_CLEAR = 0x1D8C,
    K_COLOR_CLEAR = 0x1D90,
};

static const uint8_t k_blit_bpp[16] = {0, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 0, 0, 0, 0};

// Kelvin methods taken in bulk: vertex data, transform programs and constants (both header kinds), and
// the inline arrays (non-incrementing only).
static constexpr struct RunsTable {
    uint8_t t[HLE_PB_METHODS] = {};
    constexpr RunsTable()
    {
        for (uint32_t m = 0xB00; m <= 0xFFC; m += 4)
            t[m / 4] = HLE_PB_RUN_INC | HLE_PB_RUN_NONINC;
        for (uint32_t m : {0x1800u, 0x1808u, 0x1818u})
            t[m / 4] = HLE_PB_RUN_NONINC;
    }
} k_count_runs;

static uint32_t reg(uint32_t offset)
{
    return hle_host_gpu_reg(offset);
}

// ---- objects

// Offset of the one RAMHT entry that may hold handle h, from RAMIN.
static uint32_t ramht_entry(uint32_t h)
{
    uint32_t ramht = reg(PB_REG_RAMHT);
    uint32_t base = (ramht << 8) & 0x1F000, s = (ramht >> 16) & 3;
    uint32_t bits = 11 + s, hash = 0;
    for (uint32_t v = h; v; v >>= bits)
        hash ^= v & ((1u << bits) - 1);
    hash ^= (reg(PB_REG_PUSH1) & 0x1F) << (s + 7);
    return base + 8 * (hash & ((512u << s) - 1));
}

// RAMIN offset of the object whose handle is h, or 0 (at = its entry's offset).
static uint32_t ramht_peek(uint32_t h, uint32_t at)
{
    uint32_t context = reg(PB_REG_RAMIN + at + 4);
    return reg(PB_REG_RAMIN + at) == h && (context & 0x80000000u) ? (context & 0xFFFF) << 4 : 0;
}

// RAMIN offset of the object whose handle is h, or 0.
static uint32_t ramht_find(uint32_t h)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t at = ramht_entry(h);
    if (uint32_t inst = ramht_peek(h, at))
        return inst;
    pb_bump(g_pb.ramht_misses);
    if (nc_log_cap(&s_logged, 16))
        hle_log(k_tag, "object %08x not in RAMHT (entry %05x: %08x %08x)", h, at, reg(PB_REG_RAMIN + at),
                reg(PB_REG_RAMIN + at + 4));
    return 0;
}

// Word i of the instance at inst; 0 outside the first MiB of instance memory.
static uint32_t inst_word(uint32_t inst, uint32_t i)
{
    return (uint64_t)inst + 4 * i + 4 <= PB_RAMIN_SIZE ? reg(PB_REG_RAMIN + inst + 4 * i) : 0;
}

static uint32_t dma_base(uint32_t inst)
{
    return (inst_word(inst, 2) & 0x07FFF000u) | (inst_word(inst, 0) >> 20);
}

static uint32_t handle_base(uint32_t h)
{
    uint32_t inst = h ? ramht_find(h) : 0;
    return inst ? dma_base(inst) : 0;
}

uint32_t pb_inst_base(uint32_t inst)
{
    return dma_base(inst);
}

uint32_t pb_handle_base_peek(uint32_t h)
{
    uint32_t inst = h ? ramht_peek(h, ramht_entry(h)) : 0;
    return inst ? dma_base(inst) : 0;
}

uint32_t hle_pb_dma_base(uint32_t handle)
{
    return handle_base(handle);
}

// ---- copies

// Copies rows bytes long, count rows, from src to dst with the given pitches (64-bit addresses: a row
// that leaves 32 bits or guest RAM ends the copy); false when it ended early.
// Rows of row bytes copied, or with beta below 255 blended byte by byte into the destination:
// (source x beta + destination x (255 - beta)) / 255, rounded.
static bool copy_rows(uint64_t src, uint64_t src_pitch, uint64_t dst, uint64_t dst_pitch, uint32_t row,
                      uint32_t count, uint32_t beta = 255)
{
    for (uint32_t i = 0; i < count; i++) {
        uint64_t s = src + i * src_pitch, d = dst + i * dst_pitch;
        uint8_t *from = s + row <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)s, row) : nullptr;
        uint8_t *to = d + row <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)d, row) : nullptr;
        if (!from || !to)
            return false;
        if (beta >= 255)
            memmove(to, from, row);
        else
            for (uint32_t k = 0; k < row; k++)
                to[k] = (uint8_t)((from[k] * beta + to[k] * (255 - beta) + 127) / 255);
        hle_host_mem_set_dirty((uint32_t)d, row);
    }
    return true;
}

static void m2mf_copy(uint32_t s)
{
    const uint32_t *r = g_pb.sub_r[s];
    uint32_t src = (handle_base(r[0x184 / 4]) + r[0x30C / 4]) & PB_PHYS_MASK;
    uint32_t dst = (handle_base(r[0x188 / 4]) + r[0x310 / 4]) & PB_PHYS_MASK;
    uint32_t src_pitch = r[0x314 / 4], dst_pitch = r[0x318 / 4], len = r[0x31C / 4], count = r[0x320 / 4];
    if (len == 0 || count == 0 || (uint64_t)len * count > PB_COPY_MAX) {
        pb_bump(g_pb.copies_skipped);
        return;
    }
    uint64_t token = hle_pbd_copy_begin(src, src_pitch, dst, dst_pitch, len, count, 0);
    if (!token && !copy_rows(src, src_pitch, dst, dst_pitch, len, count)) {
        pb_bump(g_pb.copies_skipped);
        return;
    }
    hle_pbd_copy_done(dst, dst_pitch, len, count, token);
    pb_bump(g_pb.m2mf_count);
    pb_bump(g_pb.m2mf_bytes, (uint64_t)len * count);
}

static void image_blit(uint32_t s, uint32_t size)
{
    const uint32_t *s2d = g_pb.s2d, *r = g_pb.sub_r[s];
    uint32_t format = s2d[0x300 / 4] & 0xF, bpp = k_blit_bpp[format];
    uint32_t in = r[0x300 / 4], out = r[0x304 / 4];
    uint32_t width = size & 0xFFFF, height = size >> 16;
    uint32_t src_pitch = s2d[0x304 / 4] & 0xFFFF, dst_pitch = s2d[0x304 / 4] >> 16;
    if (format < 1 || format > 11 || width == 0 || height == 0 || (height > 1 && (src_pitch == 0 || dst_pitch == 0)) ||
        (uint64_t)height * width * bpp > PB_COPY_MAX) {
        pb_bump(g_pb.copies_skipped);
        return;
    }
    uint32_t src_base = (handle_base(s2d[0x184 / 4]) + s2d[0x308 / 4]) & PB_PHYS_MASK;
    uint32_t dst_base = (handle_base(s2d[0x188 / 4]) + s2d[0x30C / 4]) & PB_PHYS_MASK;
    uint32_t sx = in & 0xFFFF, sy = in >> 16, dx = out & 0xFFFF, dy = out >> 16;
    pb_bump(g_pb.blit_count);
    // With a clip-rectangle object in its context the blit writes only the pixels inside the rectangle.
    if (r[0x188 / 4]) {
        uint32_t cx0 = g_pb.clip_point & 0xFFFF, cy0 = g_pb.clip_point >> 16;
        uint32_t cx1 = cx0 + (g_pb.clip_size & 0xFFFF), cy1 = cy0 + (g_pb.clip_size >> 16);
        uint32_t x0 = std::max(dx, cx0), y0 = std::max(dy, cy0);
        uint32_t x1 = std::min(dx + width, cx1), y1 = std::min(dy + height, cy1);
        if (x0 >= x1 || y0 >= y1)
            return;
        sx += x0 - dx, sy += y0 - dy, dx = x0, dy = y0, width = x1 - x0, height = y1 - y0;
    }
    pb_bump(g_pb.blit_bytes, (uint64_t)height * width * bpp);
    // Blending with a beta below 1 (its sign bit gives 0; bits 23-30 the weight) reads the destination:
    // the decoder blends guest memory. Other 32-bit operations copy.
    uint32_t beta = 255;
    if (r[0x2FC / 4] == BLIT_BLEND_AND && bpp == 4)
        beta = g_pb.beta1 >> 31 ? 0 : (g_pb.beta1 >> 23) & 0xFF;
    // Between render targets the GPU copies their images; the decoder copies guest memory otherwise.
    if (beta == 255 && hle_pbd_blit_images(src_base, src_pitch, dst_base, dst_pitch, bpp, sx, sy, dx, dy, width, height))
        return;
    uint64_t src = src_base + (uint64_t)sy * src_pitch + (uint64_t)bpp * sx;
    uint64_t dst = dst_base + (uint64_t)dy * dst_pitch + (uint64_t)bpp * dx;
    uint32_t row = width * bpp;
    uint64_t token = 0;
    if (src <= 0xFFFFFFFFu && dst <= 0xFFFFFFFFu)
        token = hle_pbd_copy_begin((uint32_t)src, src_pitch, (uint32_t)dst, dst_pitch, row, height, dst_base,
                                   beta != 255);
    if (!token && !copy_rows(src, src_pitch, dst, dst_pitch, row, height, beta)) {
        pb_bump(g_pb.copies_skipped);
    } else if (dst <= 0xFFFFFFFFu) {
        hle_pbd_copy_done((uint32_t)dst, dst_pitch, row, height, token);
        hle_pbd_blit(dst_base, dst_pitch, bpp, dx, dy, width, height, token);
    }
}

// ---- Kelvin

static uint32_t flip_field(uint32_t flip, uint32_t shift)
{
    return (flip >> shift) & 7;
}

static void flip_set(uint32_t shift, uint32_t v)
{
    hle_host_gpu_reg_mask(PB_REG_GR_FLIP, 7u << shift, (v & 7) << shift);
}

static uint32_t kelvin_act(uint32_t m, uint32_t v)
{
    static std::atomic<uint32_t> s_flip_logged, s_sem_logged, s_report_logged;
    if (m >= K_FLIP_READ && m <= K_FLIP_STALL && nc_log_cap(&s_flip_logged, 24)) {
        uint32_t f = reg(PB_REG_GR_FLIP);
        hle_log(k_tag, "flip method %04x = %u (read %u write %u modulo %u)", m, v, flip_field(f, 24),
                flip_field(f, 20), flip_field(f, 28));
    }
    switch (m) {
    case K_FLIP_READ:
        flip_set(24, v);
        break;
    case K_FLIP_WRITE:
        flip_set(20, v);
        break;
    case K_FLIP_MODULO:
        flip_set(28, v);
        break;
    case K_FLIP_INCREMENT: {
        // Only the write bits change (masked compare-exchange): the register block's read increment may
        // race with it.
        uint32_t f = reg(PB_REG_GR_FLIP), mod = flip_field(f, 28);
        uint32_t w = mod ? (flip_field(f, 20) + 1) % mod : 0;
        flip_set(20, w);
        hle_host_gpu_trace(NC_GTR_FLIP_INC, w);
        pb_bump(g_pb.flips);
        break;
    }
    case K_FLIP_STALL: {
        uint32_t f = reg(PB_REG_GR_FLIP), read = flip_field(f, 24), write = flip_field(f, 20);
        if (read != write)
            break;
        hle_host_gpu_trace(NC_GTR_FLIP_STALL, read << 4 | write);
        uint64_t now = nc_mono_ns();
        g_pb.flip_wait_since = now;
        pb_st(g_pb.flip_wait, (uint8_t)1);
        pb_st(g_pb.flip_wait_mark, hle_host_gpu_trace_mark());
        if (void (*cb)(uint64_t) = g_flip_wait_cb.load())
            cb(now);
        return HLE_PB_STOP_AFTER;
    }
    case K_SEM_OBJECT:
        g_pb.sem_inst = ramht_find(v);
        break;
    case K_REPORT_OBJECT:
        g_pb.report_inst = ramht_find(v);
        break;
    case K_GET_REPORT: {
        hle_scout_report_seen();
        if (!g_pb.report_inst)
            break;
        uint32_t base = dma_base(g_pb.report_inst), pa = base + (v & 0xFFFFFF);
        uint8_t *p = hle_pa_ptr(pa, 16);
        if (nc_log_cap(&s_report_logged, 8)) {
            uint32_t w[4] = {};
            if (p)
                memcpy(w, p, sizeof w);
            hle_log(k_tag, "GET_REPORT %08x: object %05x base %08x -> pa %08x [%08x %08x %08x %08x]", v,
                    g_pb.report_inst, base, pa, w[0], w[1], w[2], w[3]);
        }
        hle_barrier_report_decoded(pa);
        if (p && !hle_pbd_vis_report(pa)) {
            // No visibility test counts the samples: with tests switched off every test passes, else
            // none was drawn.
            uint64_t now = nc_mono_ns();
            uint32_t value = hle_pbd_novis() ? 0x100000 : 0, zero = 0;
            memcpy(p, &now, 8);
            memcpy(p + 8, &value, 4);
            memcpy(p + 12, &zero, 4);
            hle_host_mem_set_dirty(pa, 16);
            hle_barrier_report_written(pa);
        }
        pb_bump(g_pb.reports);
        break;
    }
    case K_SEM_OFFSET:
        g_pb.sem_offset = v;
        break;
    case K_SEM_RELEASE: {
        if (!g_pb.sem_inst)
            break;
        uint32_t pa = dma_base(g_pb.sem_inst) + g_pb.sem_offset;
        if (nc_log_cap(&s_sem_logged, 8))
            hle_log(k_tag, "semaphore release %08x at pa %08x (object %05x: %08x %08x %08x, offset %08x)", v, pa,
                    g_pb.sem_inst, inst_word(g_pb.sem_inst, 0), inst_word(g_pb.sem_inst, 1),
                    inst_word(g_pb.sem_inst, 2), g_pb.sem_offset);
        if (uint8_t *p = hle_pa_ptr(pa, 4)) {
            // The guest may poll the word: everything before the release is in memory first, the
            // renderer's reports too. The offset is the guest's, so the word may be unaligned.
            hle_pbd_reports_settle();
            std::atomic_thread_fence(std::memory_order_release);
            memcpy(p, &v, 4);
            hle_host_mem_set_dirty(pa, 4);
            pb_bump(g_pb.semaphores);
        }
        break;
    }
    case K_ZS_CLEAR:
        hle_host_gpu_reg_set(PB_REG_GR_ZS_CLEAR, v);
        break;
    case K_COLOR_CLEAR:
        hle_host_gpu_reg_set(PB_REG_GR_COLOR_CLEAR, v);
        break;
    }
    return HLE_PB_GO;
}

// ---- traps

static uint32_t software_trap(uint32_t s, uint32_t v)
{
    static std::atomic<uint32_t> s_logged;
    const HlePusher *p = &g_pb.pusher;
    if (nc_log_cap(&s_logged, 64) || (g_pb.traps & 0xFFFF) == 0) {
        uint32_t f = reg(PB_REG_GR_FLIP);
        hle_log(k_tag, "trap %03x (packet of %u%s, word %u): arg %08x color %08x (flip read %u write %u)", v, p->count,
                p->noninc ? " non-incrementing" : "", p->count - p->left, reg(PB_REG_GR_ZS_CLEAR),
                reg(PB_REG_GR_COLOR_CLEAR), flip_field(f, 24), flip_field(f, 20));
    }
    hle_host_gpu_trace(NC_GTR_TRAP, v);
    hle_pbd_trap();
    hle_host_gpu_reg_set(PB_REG_GR_TRAPPED_ADDR, s << 16 | M_NOP);
    hle_host_gpu_reg_set(PB_REG_GR_TRAPPED_DATA, v);
    hle_host_gpu_reg_set(PB_REG_GR_NSOURCE, 1);
    hle_host_gpu_reg_mask(PB_REG_GR_INTR, PB_INTR_TRAP, PB_INTR_TRAP);
    pb_st(g_pb.trap_wait, (uint8_t)1);
    g_pb.trel_pending_pa = p->dma_base + p->get;   // the walker still stands on the trap word
    g_pb.trel_pending = 1;
    pb_bump(g_pb.traps);
    uint32_t arg = v & 0xFF;
    HlePbTrapRow *row = nullptr;
    for (HlePbTrapRow &t : g_pb.trap_table)
        if (t.count && t.value == arg) {
            row = &t;
            break;
        }
    if (!row)
        for (HlePbTrapRow &t : g_pb.trap_table)
            if (!t.count) {
                row = &t;
                row->value = arg;
                break;
            }
    if (row)
        row->count++;
    else
        pb_bump(g_pb.trap_other);
    hle_host_gpu_irq_update();
    return HLE_PB_STOP_AFTER;
}

// ---- runs mode

#define RUNS_ENTRIES_MAX 4096u
#define RUNS_LIST_END 0xFFFFFFFFu

static uint32_t ram_word(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A guest address word of a runs record: bit 31 set, the rest inside guest RAM.
static bool runs_addr_ok(uint32_t w)
{
    return (w & 0x80000000u) && (w & 0x7FFFFFFFu) < hle_ram_size();
}

// Walks the fix-up list at list (0: empty); with apply, copies each entry's bytes to base + its offset.
// False when an entry lies outside guest RAM or the list is too long: nothing was applied then, as the
// caller checks first without apply.
static bool runs_list(uint32_t list, uint32_t base, bool apply)
{
    uint64_t a = list;
    for (uint32_t n = 0; a; n++) {
        const uint8_t *head = a + 8 <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)a, 8) : nullptr;
        if (!head)
            return false;
        uint32_t len = ram_word(head), off = ram_word(head + 4);
        if (len == RUNS_LIST_END)
            break;
        if (n == RUNS_ENTRIES_MAX)
            return false;
        uint64_t src = a + 8, dst = (uint64_t)base + off;
        const uint8_t *from = src + len <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)src, len) : nullptr;
        uint8_t *to = dst + len <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)dst, len) : nullptr;
        if (!from || !to)
            return false;
        if (apply) {
            memmove(to, from, len);
            hle_host_mem_set_dirty((uint32_t)dst, len);
        }
        a = (uint32_t)(src + len);   // an entry ending at 4 GiB ends the list
    }
    return true;
}

// The D3D build with runs mode leaves, at a trap of argument kind 3 or 4, a record of memory fix-ups
// its interrupt handler would apply: a list of byte runs to copy into place, and a completion word to
// store. Applying them here spares the game the interrupt. False when the record fails a check: the
// trap is then raised for the game's own handler.
static bool runs_fixup(uint32_t v)
{
    const uint8_t *r = hle_pa_ptr(v >> 5, 16);
    if (!r)
        return false;
    uint32_t w0 = ram_word(r), w1 = ram_word(r + 4), w2 = ram_word(r + 8), w3 = ram_word(r + 12);
    if ((w0 && !runs_addr_ok(w0)) || !runs_addr_ok(w1) || !runs_addr_ok(w3) || (w2 & 3))
        return false;
    uint32_t base = w1 & 0x7FFFFFFFu, list = w0 & 0x7FFFFFFFu;
    uint64_t done_pa = (uint64_t)base + w2;
    uint8_t *done = done_pa + 4 <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)done_pa, 4) : nullptr;
    if (!done || !runs_list(list, base, false))
        return false;
    runs_list(list, base, true);
    uint32_t value = (w3 & 0x0FFFFFFFu) + 1;
    memcpy(done, &value, 4);
    hle_host_mem_set_dirty((uint32_t)done_pa, 4);
    if ((v & 0x1F) == 3) {
        // The handler would have moved the subroutine return: the game's write, applied at once.
        hle_host_gpu_reg_set(PB_REG_DMA_SUB, w3 & 0x0FFFFFFFu);
        pb_st(g_pb.sub_mail, w3 & 0x0FFFFFFFu);
        pb_st(g_pb.sub_req, (uint8_t)1);
        pb_sub_take();
    }
    pb_bump(g_pb.runs);
    const HlePusher *p = &g_pb.pusher;
    g_pb.trel[g_pb.trel_count++ % HLE_PB_TREL_RING] = p->dma_base + p->get;   // released at once
    return true;
}

// ---- handlers

static bool fifo_on()
{
    return reg(PB_REG_GR_FIFO) & 1;
}

static void log_method(uint32_t s, uint32_t m, uint32_t v)
{
    hle_log(k_tag, "method %u:%04x = %08x (class %02x)", s, m, v, g_pb.obj_class[s]);
    if (m == M_SET_OBJECT || (m >= 0x180 && m <= 0x1FF)) {
        uint32_t inst = ramht_find(v), w[4] = {};
        for (uint32_t i = 0; inst && i < 4; i++)
            w[i] = inst_word(inst, i);
        hle_log(k_tag, "  %s %08x -> instance %05x: %08x %08x %08x %08x", m ? "context" : "object", v, inst, w[0], w[1],
                w[2], w[3]);
    }
}

static uint32_t count_method(void *, uint32_t s, uint32_t m, uint32_t v)
{
    static std::atomic<uint32_t> s_bind_logged;
    const HlePusher *p = &g_pb.pusher;
    pb_boundary_take();
    if (p->left == p->count || p->get - g_pb.last_get >= PB_PUBLISH_BYTES) {
        if (!fifo_on())
            return HLE_PB_STOP_BEFORE;
        pb_publish();
    }
    if (g_pb.log_budget) {
        g_pb.log_budget--;
        log_method(s, m, v);
    }
    if ((++g_pb.methods & 15) == 0)
        g_pb.histogram[s][m / 4] += 16;
    if (m == M_NOP) {
        if (!v)
            return HLE_PB_GO;
        uint32_t kind = v & 0x1F;
        if (g_pb.runs_on && (kind == 3 || kind == 4) && runs_fixup(v))
            return HLE_PB_GO;
        return software_trap(s, v);
    }
    if (m == M_SET_OBJECT) {
        uint32_t inst = ramht_find(v);
        uint8_t cls = inst ? (uint8_t)inst_word(inst, 0) : 0;
        g_pb.obj_inst[s] = inst;
        g_pb.obj_class[s] = cls;
        pb_bump(g_pb.binds);
        static uint8_t s_class_seen[256];
        if (!s_class_seen[cls] && nc_log_cap(&s_bind_logged, 256)) {
            s_class_seen[cls] = 1;
            hle_log(k_tag, "subchannel %u: object %08x, class %02x", s, v, cls);
        }
        return HLE_PB_GO;
    }
    uint8_t cls = g_pb.obj_class[s];
    if (cls != CLASS_KELVIN) {
        if (cls == CLASS_LINE) {
            // Its points lie above the recorded registers.
            if (m < HLE_PB_SUB_METHODS * 4)
                g_pb.sub_r[s][m / 4] = v;
            pb_line_method(s, m, v);
            return HLE_PB_GO;
        }
        if (m >= HLE_PB_SUB_METHODS * 4)
            return HLE_PB_GO;
        g_pb.sub_r[s][m / 4] = v;
        switch (cls) {
        case CLASS_M2MF:
            if (m == 0x328)
                m2mf_copy(s);
            break;
        case CLASS_44:
            if (m == 0x310)
                hle_host_gpu_reg_set(PB_REG_GR_B10, v);
            break;
        case CLASS_SURF2D:
        case CLASS_SURF2D_OLD:
            g_pb.s2d[m / 4] = v;
            break;
        case CLASS_BETA1:
            if (m == 0x300)
                g_pb.beta1 = v;
            break;
        case CLASS_CLIP:
            if (m == 0x300)
                g_pb.clip_point = v;
            else if (m == 0x304)
                g_pb.clip_size = v;
            break;
        case CLASS_BLIT:
            if (m == 0x308)
                image_blit(s, v);
            break;
        }
        return HLE_PB_GO;
    }
    if (m == K_FLIP_INCREMENT) {
        // The swap is queued before the write index moves: a vertical blank that flips in between must
        // find it, or the frame is never shown while the title waits.
        hle_kelvin_method(m, v);
        hle_pbd_method(m, v);
        return kelvin_act(m, v);
    }
    uint32_t status = kelvin_act(m, v);
    hle_kelvin_method(m, v);
    hle_pbd_method(m, v);
    return status;
}

static uint32_t count_run(void *, uint32_t s, uint32_t m, bool noninc, const uint32_t *words, uint32_t n,
                          uint32_t *status)
{
    *status = HLE_PB_GO;
    if (!fifo_on())
        return 0;
    pb_publish();
    if (g_pb.obj_class[s] == CLASS_KELVIN && n) {
        // The register file keeps every method's last value, words taken in bulk included.
        if (noninc)
            hle_kelvin_method(m, words[n - 1]);
        else
            for (uint32_t i = 0; i < n; i++)
                hle_kelvin_method(m + 4 * i, words[i]);
        hle_pbd_run(m, noninc, words, n);
    }
    g_pb.histogram[s][m / 4] += n;
    return n;
}

static void count_branch(void *, HlePusher *)
{
    pb_sub_take();
}

const HlePusherOps k_count = {nullptr, count_method, count_run, count_branch, k_count_runs.t};
