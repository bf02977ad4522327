// The scout: its walker, what it looks at in the three classes that matter (reports, flips, the targets
// draws write and the textures they read), the wait at a trap before a branch, and the blit-patched
// words it predicts.
#include "hw/xbox/hle/pb/scout.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/pb/pusher.h"
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/log.h"
#include "native/dev/nv2a.h"

#include <atomic>
#include <cstring>

static const char *const k_tag = "Morvo-hle-pb";

#define CLASS_SURF2D_OLD 0x42u
#define CLASS_SURF2D 0x62u
#define CLASS_KELVIN 0x97u
#define CLASS_BLIT 0x9Fu
#define M_NOP 0x100u
#define M_FLIP_INCREMENT 0x12Cu
#define M_GET_REPORT 0x17D0u
#define M_BEGIN_END 0x17FCu
#define M_CLEAR 0x1D94u
#define PHYS_MASK 0x7FFFFFFu
#define M_TEXTURES 0x1B00u            // four stages of 0x40 bytes of texture registers
#define TEX_STAGES 4u
#define TEX_WORDS 16u                 // registers of one stage
#define TREL_LOOK 16u                 // released traps looked through for the one the scan waits at

// The Kelvin registers that place the targets: their DMA objects, the surface format and the offsets.
enum { T_COLOUR_DMA, T_ZETA_DMA, T_FORMAT, T_COLOUR, T_ZETA, T_REGS };
static const uint32_t k_target_method[T_REGS] = {0x0194, 0x0198, 0x0208, 0x0210, 0x0214};

struct ScoutPatch {
    uint32_t addr, value;
};

struct Scout {
    HlePusher pusher;                 // budget HLE_SCOUT_BUDGET per scan
    uint8_t valid;                    // the walker is set up for the current DMA object
    uint32_t dma_base, dma_limit, inst;
    uint32_t flips;                   // FLIP_INCREMENT_WRITE methods scanned
    uint8_t trap_wait;                // the scan stopped at a trap followed by a branch
    uint32_t trap_addr;               // guest physical address of that trap word
    uint64_t trel_pos;                // how far the trap-release log has been read
    uint32_t s2d[HLE_PB_SUB_METHODS]; // the scout's copy of the surfaces-2D registers
    uint32_t point_in[HLE_PB_SUBCH], point_out[HLE_PB_SUBCH];
    ScoutPatch patches[HLE_SCOUT_PATCHES];
    uint32_t patch_count;             // free-running; slot = count mod HLE_SCOUT_PATCHES
    uint32_t patched;                 // the value a patched fetch hands out
    uint32_t target[T_REGS];          // the scout's copy of the target registers
    uint8_t target_checked;           // the targets they place were looked at since they last changed
    uint8_t target_open;              // and found open to the CPU
    uint8_t draw_open;                // the draw begun writes an open target
    uint8_t scanned;                  // a scan ran since the reset
    uint32_t tex[TEX_STAGES * TEX_WORDS];   // the scout's copy of the texture registers
    uint8_t tex_changed;              // stages whose registers changed since a draw armed their texels
};

static Scout g_sc;                      // the guest-CPU thread's
static std::atomic<uint8_t> g_sc_on;    // the title reports: the scout registers them
static std::atomic<uint8_t> g_sc_gate;  // the report gate may use it
static std::atomic<uint8_t> g_sc_restart;   // the game moved GET: the next scan starts afresh
static std::atomic<uint8_t> g_sc_catch_up;  // a scan met a draw the CPU could overtake
static std::atomic<uint8_t> g_sc_targets;   // the title reads targets back: the scout watches draws

static uint32_t reg(uint32_t offset)
{
    return hle_host_gpu_reg(offset);
}

void hle_scout_reset(bool gate)
{
    memset(&g_sc, 0, sizeof g_sc);
    g_sc_on.store(0);
    g_sc_restart.store(0);
    g_sc_catch_up.store(0);
    g_sc_targets.store(0);
    g_sc_gate.store(gate);
}

void hle_scout_stop()
{
    g_sc_on.store(0);
    g_sc_gate.store(0);
}

bool hle_scout_on()
{
    return g_sc_on.load();
}

void hle_scout_report_seen()
{
    if (!g_sc_gate.load() || g_sc_on.load())
        return;
    g_sc_on.store(1);
    hle_log(k_tag, "the title reports: the report scout starts");
}

void hle_scout_restart()
{
    g_sc_restart.store(1);
}

void hle_scout_targets_read()
{
    if (g_sc_targets.load(std::memory_order_relaxed) || g_sc_targets.exchange(1))
        return;
    if (!g_sc_on.load())
        g_sc_restart.store(0);   // a scout that never ran has no stream to leave: its first scan starts here
    hle_log(k_tag, "the title reads its targets back: the scout watches the targets draws write");
}

bool hle_scout_take_catch_up()
{
    return g_sc_catch_up.load(std::memory_order_relaxed) && g_sc_catch_up.exchange(0);
}

// A target at the DMA object's offset whose memory the CPU may read before the decoder draws into it: no
// closed guard makes such a read wait, and it is not a frame shown lately (those the CPU reads at a
// swap or after waiting for the GPU).
static bool target_open(uint32_t dma, uint32_t offset)
{
    uint32_t pa = (pb_handle_base_peek(dma) + offset) & 0x0FFFFFFFu;
    return pa && !hle_barrier_guard_covers(pa) && !pbd_shown_lately(pa);
}

// Whether the targets a draw or clear writes are open to the CPU; looked at once after their registers
// changed.
static bool targets_open()
{
    if (!g_sc.target_checked) {
        g_sc.target_checked = 1;
        const uint32_t *t = g_sc.target;
        bool colour = (t[T_FORMAT] & 0xF) != 0, zeta = ((t[T_FORMAT] >> 4) & 0xF) != 0;
        g_sc.target_open = (colour && target_open(t[T_COLOUR_DMA], t[T_COLOUR])) ||
                           (zeta && target_open(t[T_ZETA_DMA], t[T_ZETA]));
    }
    return g_sc.target_open;
}

// Kelvin words of method m on: the target registers, and the draws and clears that write the targets.
static void scout_targets(uint32_t m, bool noninc, const uint32_t *w, uint32_t n)
{
    uint64_t last = noninc ? m : m + 4ull * (n - 1);
    bool regs = m <= k_target_method[T_ZETA] && last >= k_target_method[T_COLOUR_DMA];
    bool writes = (m <= M_BEGIN_END && last >= M_BEGIN_END) || (m <= M_CLEAR && last >= M_CLEAR);
    if (!regs && !writes)
        return;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t e = noninc ? m : m + 4 * k;
        for (uint32_t i = 0; i < T_REGS; i++)
            if (e == k_target_method[i]) {
                g_sc.target[i] = w[k];
                g_sc.target_checked = 0;
            }
        // A draw writes at its end: the catch-up waits for that, not for its begin.
        if (e == M_BEGIN_END && w[k])
            g_sc.draw_open = targets_open();
        if ((e == M_BEGIN_END && !w[k] && g_sc.draw_open) || (e == M_CLEAR && targets_open()))
            g_sc_catch_up.store(1, std::memory_order_relaxed);
    }
}

// The texels a draw begun now reads from stage s: an enabled stage's image, all faces and levels (a linear
// one: its rows at the stage's pitch). 0 bytes when the registers do not describe one.
static uint32_t stage_texels(uint32_t s, uint32_t *addr)
{
    const uint32_t *t = g_sc.tex + s * TEX_WORDS;
    uint32_t offset = t[0], format = t[1], control0 = t[3], control1 = t[4], image = t[7];
    const HleFmtInfo *f = hle_fmt_info((format >> 8) & 0xFF);
    if (!(control0 >> 30 & 1) || !f)
        return 0;
    *addr = offset & 0x0FFFFFFFu;
    if (f->flags & HLE_FMT_LINEAR) {
        uint64_t bytes = (uint64_t)(control1 >> 16) * (image & 0xFFFF);
        return bytes <= 0x10000000u ? (uint32_t)bytes : 0;
    }
    HleTexHeader h{0x00040001u, offset, 0, format, 0};
    return hle_draw_tex_bytes(&h);
}

// Kelvin words of method m on: the texture registers, and the draws that read the textures. The game may
// refill a texture as soon as it pushed the draw that reads it, long after the console's GPU took that
// draw: the texels of each stage whose registers changed are armed at the draw's begin, so the game's next
// write there waits until the decoder took the draw. (Once the decoder read them, it arms them itself.)
static void scout_textures(uint32_t m, bool noninc, const uint32_t *w, uint32_t n)
{
    uint64_t last = noninc ? m : m + 4ull * (n - 1);
    bool regs = m < M_TEXTURES + 4 * TEX_STAGES * TEX_WORDS && last >= M_TEXTURES;
    if (!regs && !(m <= M_BEGIN_END && last >= M_BEGIN_END))
        return;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t e = noninc ? m : m + 4 * k;
        if (e >= M_TEXTURES && e < M_TEXTURES + 4 * TEX_STAGES * TEX_WORDS) {
            uint32_t i = (e - M_TEXTURES) / 4;
            if (g_sc.tex[i] != w[k]) {
                g_sc.tex[i] = w[k];
                g_sc.tex_changed |= (uint8_t)(1u << (i / TEX_WORDS));
            }
        }
        if (e != M_BEGIN_END || !w[k] || !g_sc.tex_changed)
            continue;
        for (uint32_t s = 0; s < TEX_STAGES; s++) {
            uint32_t addr = 0, bytes = (g_sc.tex_changed >> s & 1) ? stage_texels(s, &addr) : 0;
            if (bytes)
                hle_barrier_arm_pushed(addr, bytes);
        }
        g_sc.tex_changed = 0;
    }
}

// Registers one GET_REPORT value: only zpass reports (0x01xxxxxx) of a bound report object.
static void scout_report(uint32_t value)
{
    uint32_t inst = pb_ld(g_pb.report_inst);
    if (value < 0x1000000u || value > 0x1FFFFFFu || !inst)
        return;
    hle_barrier_report_pushed(pb_inst_base(inst) + (value & 0xFFFFFF), g_sc.flips);
}

// Whether the decoder released the trap the scan waits at.
static bool trap_past()
{
    uint64_t n = pb_ld(g_pb.trel_count), s = g_sc.trel_pos;
    if (n - s > TREL_LOOK) {
        g_sc.trel_pos = n;
        return true;
    }
    for (uint64_t k = s; k < n; k++)
        if (pb_ld(g_pb.trel[k % HLE_PB_TREL_RING]) == g_sc.trap_addr) {
            g_sc.trel_pos = k + 1;
            return true;
        }
    return false;
}

static bool branch_word(uint32_t w)
{
    return (w & 3) != 0 || w == HLE_PB_CMD_RETURN || (w & 0xE0000000u) == 0x20000000u;
}

// A 1 to 4 pixel blit of 32-bit words: the words it will copy, as predicted push-buffer contents.
static void blit_predict(uint32_t s, uint32_t size)
{
    uint32_t w = size & 0xFFFF, h = size >> 16, fmt = g_sc.s2d[0x300 / 4] & 0xF;
    if (w < 1 || w > 4 || h != 1 || fmt < 6 || fmt > 11)
        return;
    uint32_t pitch = g_sc.s2d[0x304 / 4], in = g_sc.point_in[s], out = g_sc.point_out[s];
    uint64_t src = ((pb_handle_base_peek(g_sc.s2d[0x184 / 4]) + g_sc.s2d[0x308 / 4]) & PHYS_MASK) +
                   4ull * (in & 0xFFFF) + (uint64_t)(pitch & 0xFFFF) * (in >> 16);
    uint64_t dst = ((pb_handle_base_peek(g_sc.s2d[0x188 / 4]) + g_sc.s2d[0x30C / 4]) & PHYS_MASK) +
                   4ull * (out & 0xFFFF) + (uint64_t)(pitch >> 16) * (out >> 16);
    const uint8_t *from = src + 4 * w <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)src, 4 * w) : nullptr;
    if (!from || dst + 4 * w > 0xFFFFFFFFull)
        return;
    for (uint32_t i = 0; i < w; i++) {
        ScoutPatch &p = g_sc.patches[g_sc.patch_count++ % HLE_SCOUT_PATCHES];
        p.addr = (uint32_t)dst + 4 * i;
        memcpy(&p.value, from + 4 * i, 4);
    }
}

static uint32_t scout_take(void *, uint32_t s, uint32_t m, bool noninc, const uint32_t *w, uint32_t n,
                           uint32_t *status)
{
    const HlePusher *p = &g_sc.pusher;
    // A software trap that ends its header and is followed by a branch: the game's trap handler may
    // rewrite that branch, so the scan waits here for the decoder to release the trap.
    bool nop = noninc ? m == M_NOP : m <= M_NOP && M_NOP < m + 4ull * n;
    for (uint32_t k = nop ? 0 : n; k < n; k++) {
        uint32_t method = noninc ? m : m + 4 * k;
        if (method != M_NOP || !w[k] || k + 1 != p->left)
            continue;
        uint64_t next = (uint64_t)p->dma_base + p->get + 4ull * (k + 1);
        const uint8_t *nw = next + 4 <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)next, 4) : nullptr;
        uint32_t word = 0;
        if (nw)
            memcpy(&word, nw, 4);
        if (nw && branch_word(word)) {
            g_sc.trap_wait = 1;
            g_sc.trap_addr = p->dma_base + p->get + 4 * k;
            *status = HLE_PB_STOP_AFTER;
            n = k + 1;
            break;
        }
    }
    switch (pb_ld(g_pb.obj_class[s & 7])) {
    case CLASS_SURF2D:
    case CLASS_SURF2D_OLD:
        if (noninc) {
            if (m < 0x400)
                g_sc.s2d[m / 4] = w[n - 1];
        } else {
            for (uint32_t k = 0; k < n && m + 4 * k < 0x400; k++)
                g_sc.s2d[m / 4 + k] = w[k];
        }
        break;
    case CLASS_BLIT:
        for (uint32_t k = 0; k < n; k++) {
            uint32_t e = noninc ? m : m + 4 * k;
            if (e == 0x300)
                g_sc.point_in[s & 7] = w[k];
            else if (e == 0x304)
                g_sc.point_out[s & 7] = w[k];
            else if (e == 0x308)
                blit_predict(s & 7, w[k]);
        }
        break;
    case CLASS_KELVIN: {
        bool reports = g_sc_on.load(std::memory_order_relaxed);
        if (noninc) {
            if (m == M_FLIP_INCREMENT)
                g_sc.flips += n;
            else if (m == M_GET_REPORT && reports)
                for (uint32_t k = 0; k < n; k++)
                    scout_report(w[k]);
        } else {
            if (m <= M_FLIP_INCREMENT && M_FLIP_INCREMENT < m + 4 * n)
                g_sc.flips++;
            if (m <= M_GET_REPORT && M_GET_REPORT < m + 4 * n && reports)
                scout_report(w[(M_GET_REPORT - m) / 4]);
        }
        if (n && g_sc_targets.load(std::memory_order_relaxed))
            scout_targets(m, noninc, w, n);
        if (n)
            scout_textures(m, noninc, w, n);
        break;
    }
    }
    return n;
}

static uint32_t scout_method(void *user, uint32_t s, uint32_t m, uint32_t v)
{
    uint32_t status = HLE_PB_GO;
    scout_take(user, s, m, false, &v, 1, &status);
    return status;
}

// Command words the game will have patched by a blit before the decoder reads them come from the
// predictions (each used once); everything else from guest RAM.
static const uint32_t *scout_fetch(void *, uint32_t pa, uint32_t words)
{
    if (words == 1) {
        uint32_t n = g_sc.patch_count < HLE_SCOUT_PATCHES ? g_sc.patch_count : HLE_SCOUT_PATCHES;
        for (uint32_t i = 0; i < n; i++) {
            ScoutPatch &p = g_sc.patches[(g_sc.patch_count - 1 - i) % HLE_SCOUT_PATCHES];
            if (p.addr && p.addr == pa) {
                p.addr = 0;
                g_sc.patched = p.value;
                return &g_sc.patched;
            }
        }
    }
    return (const uint32_t *)hle_pa_ptr(pa, words * 4);
}

static const HlePusherOps k_scout = {nullptr, scout_method, scout_take, nullptr, nullptr};

uint32_t hle_scout_to(uint32_t put)
{
    static std::atomic<uint32_t> s_logged;
    if (!g_sc_on.load() && !g_sc_targets.load())
        return g_sc.flips;
    uint32_t inst = (reg(PB_REG_DMA_INSTANCE) & 0xFFFF) * 16;
    if (!pb_ld(g_pb.active) || inst == 0) {
        g_sc.valid = 0;
        return g_sc.flips;
    }
    uint32_t w0 = reg(PB_REG_RAMIN + inst), limit = reg(PB_REG_RAMIN + inst + 4), w2 = reg(PB_REG_RAMIN + inst + 8);
    uint32_t base = (w2 & 0x07FFF000u) | (w0 >> 20);
    HlePusher *p = &g_sc.pusher;
    bool restart = g_sc_restart.exchange(0);
    if (restart || !g_sc.valid || p->error || base != g_sc.dma_base || limit != g_sc.dma_limit || inst != g_sc.inst) {
        hle_pb_pusher_init(p, base, limit);
        p->budget = HLE_SCOUT_BUDGET;
        p->get = put;
        g_sc.dma_base = base;
        g_sc.dma_limit = limit;
        g_sc.inst = inst;
        g_sc.valid = 1;
        g_sc.trap_wait = 0;
        g_sc.patch_count = 0;
        for (uint32_t i = 0; i < HLE_PB_SUB_METHODS; i++)
            g_sc.s2d[i] = pb_ld(g_pb.s2d[i]);
        const uint32_t *r = pbd_regs();
        for (uint32_t i = 0; i < T_REGS; i++)
            g_sc.target[i] = pb_ld(const_cast<uint32_t &>(r[k_target_method[i] / 4]));
        g_sc.target_checked = 0;
        g_sc.draw_open = 0;
        for (uint32_t i = 0; i < TEX_STAGES * TEX_WORDS; i++)
            g_sc.tex[i] = pb_ld(const_cast<uint32_t &>(r[M_TEXTURES / 4 + i]));
        g_sc.tex_changed = (1u << TEX_STAGES) - 1;
        g_sc.trel_pos = pb_ld(g_pb.trel_count);
        // Watching targets alone, a first scan takes this push's words too (from the PUT the register
        // still holds): a draw in the push that follows the first read back is one the CPU may overtake.
        if (g_sc_on.load() || restart || g_sc.scanned)
            return g_sc.flips;
        p->get = reg(PB_REG_DMA_PUT);
    }
    if (g_sc.trap_wait && !trap_past())
        return g_sc.flips;
    g_sc.trap_wait = 0;
    g_sc.scanned = 1;
    uint32_t e = hle_pb_pusher_run(p, put, scout_fetch, nullptr, &k_scout);
    if (e == HLE_PB_ERR_LOOP && nc_log_cap(&s_logged, 8))
        hle_log(k_tag, "report scout: lost the stream at GET %08x (PUT %08x, %s)", p->error_get, put,
                p->error_word ? "branches only" : "over its budget");
    return g_sc.flips;
}

uint32_t hle_scout()
{
    return hle_scout_to(reg(PB_REG_DMA_PUT));
}
