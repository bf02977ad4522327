// Device-access site hooks: the set of known sites, its growth from fault notes, and the hook that
// decodes a site's instruction and performs its access on the device window.
#include "native/kernel/x86mmio.h"

#include <cstring>

#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/cpu/cpu.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel.h"

static const char *const k_tag = "Morvo-native";

#define SITE_RETIRED 0x80000000u   // key bit of a retired site
#define SITE_INSN_MAX 15           // the longest x86 instruction
#define SITE_PREFIX_MAX 3          // prefixes a handled instruction may carry
#define SITE_FORMS 256             // decoded site instructions kept, direct-mapped by eip

// The site set; nc_sites_register resets the block.
static struct {
    uint32_t site[NC_SITE_SLOTS];          // eip (active) or eip | SITE_RETIRED; 0 = empty slot
    uint8_t strikes[NC_SITE_SLOTS];        // retirements per slot
    uint32_t pending[NC_SITE_PENDING];     // eips noted by the fault handler since the last flush
    uint32_t npending;
} g_sites;
static NcLogRate g_site_rate;                   // site lines: 10 per second of guest time

// The slot holding eip (active or retired), else the empty slot where the search ended; -1 when every
// slot was probed.
static int slot_of(uint32_t eip)
{
    uint32_t s = (eip * 2481u) & (NC_SITE_SLOTS - 1);
    for (uint32_t i = 0; i < NC_SITE_SLOTS; i++, s = (s + 1) & (NC_SITE_SLOTS - 1))
        if (g_sites.site[s] == 0 || (g_sites.site[s] & ~SITE_RETIRED) == eip)
            return (int)s;
    return -1;
}

bool nc_x86mmio_is_site(uint32_t eip)
{
    int s = slot_of(eip);
    return s >= 0 && g_sites.site[s] == eip && eip != 0;
}

int nc_x86mmio_site_state(uint32_t eip)
{
    int s = slot_of(eip);
    if (s < 0 || g_sites.site[s] == 0 || eip == 0)
        return 0;
    return g_sites.site[s] == eip ? 1 : -(int)g_sites.strikes[s];
}

void nc_x86mmio_note(uint32_t eip)
{
    if (eip == 0 || eip >= 0x80000000u)
        return;
    for (uint32_t i = 0; i < g_sites.npending; i++)
        if (g_sites.pending[i] == eip)
            return;
    if (g_sites.npending < NC_SITE_PENDING)
        g_sites.pending[g_sites.npending++] = eip;
}

// The site's blocks are translated again, so the next translation asks the hook question anew.
static void retranslate(NcKernel *kernel, uint32_t eip, const char *what)
{
    if (nc_log_rate(&g_site_rate, 10, nc_ke_now_ns()))
        nc_log(k_tag, "x86mmio: site %08x %s: its blocks are translated again", eip, what);
    if (kernel->cpu)
        nc_cpu_invalidate(kernel->cpu, eip, 1);
}

void nc_x86mmio_flush(NcKernel *kernel)
{
    for (uint32_t i = 0; i < g_sites.npending; i++) {
        uint32_t eip = g_sites.pending[i];
        int s = slot_of(eip);
        if (s < 0 || g_sites.site[s] == eip)
            continue;
        if (g_sites.site[s] != 0 && g_sites.strikes[s] >= NC_SITE_STRIKES)
            continue;
        g_sites.site[s] = eip;
        retranslate(kernel, eip, "added");
    }
    g_sites.npending = 0;
}

// ---- the decoder

// The memory operand of an instruction without its register values: base + (index << scale) + disp,
// plus the FS base with 0x64.
struct Operand {
    uint8_t base, index, scale;   // register numbers; NO_REG = none
    uint8_t fs;
    uint32_t disp;
};
#define NO_REG 8

// A 32-bit ModRM memory operand at code[at]; advances at past ModRM, SIB and displacement. False for a
// register operand or when the bytes run out.
static bool modrm_operand(const uint8_t *code, size_t avail, size_t *at, Operand *m)
{
    if (*at >= avail)
        return false;
    uint8_t modrm = code[(*at)++];
    uint32_t mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3)
        return false;
    m->base = m->index = NO_REG;
    m->scale = 0;
    m->disp = 0;
    bool disp32 = mod == 2;
    if (rm == 4) {
        if (*at >= avail)
            return false;
        uint8_t sib = code[(*at)++];
        uint32_t index = (sib >> 3) & 7, base = sib & 7;
        if (index != 4) {
            m->index = (uint8_t)index;
            m->scale = (uint8_t)(sib >> 6);
        }
        if (base == 5 && mod == 0)
            disp32 = true;
        else
            m->base = (uint8_t)base;
    } else if (rm == 5 && mod == 0) {
        disp32 = true;
    } else {
        m->base = (uint8_t)rm;
    }
    if (mod == 1) {
        if (*at >= avail)
            return false;
        m->disp = (uint32_t)(int32_t)(int8_t)code[(*at)++];
    } else if (disp32) {
        if (*at + 4 > avail)
            return false;
        m->disp = (uint32_t)code[*at] | (uint32_t)code[*at + 1] << 8 | (uint32_t)code[*at + 2] << 16 |
                  (uint32_t)code[*at + 3] << 24;
        *at += 4;
    }
    return true;
}

// Decoded site instructions, so that a busy-polled register costs a comparison of the instruction's bytes
// rather than a decode; the bytes are compared at every use, so rewritten code is decoded anew.
// nc_sites_register resets the block.
struct SiteForm {
    uint32_t eip;                   // 0 = empty
    NcSiteInsn insn;                // addr unused
    Operand m;
    uint8_t bytes[SITE_INSN_MAX];   // the instruction's insn.len bytes when it was decoded
};
static struct {
    SiteForm form[SITE_FORMS];
} g_forms;

static uint32_t operand_addr(const Operand &m, const uint32_t regs[8], uint32_t fs_base)
{
    uint32_t addr = m.disp + (m.fs ? fs_base : 0);
    if (m.base != NO_REG)
        addr += regs[m.base];
    if (m.index != NO_REG)
        addr += regs[m.index] << m.scale;
    return addr;
}

// An immediate of n bytes (1, 2 or 4), little-endian; sign-extended from 8 bits when sx.
static bool take_imm(const uint8_t *code, size_t avail, size_t *at, uint32_t n, bool sx, uint32_t *imm)
{
    if (*at + n > avail)
        return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= (uint32_t)code[*at + i] << (8 * i);
    *at += n;
    *imm = sx ? (uint32_t)(int32_t)(int8_t)v : v;
    return true;
}

// The instruction's form: everything but the address, which operand_addr computes from the registers.
static bool decode_form(const uint8_t *code, size_t avail, NcSiteInsn *out, Operand *m)
{
    size_t at = 0;
    uint32_t word = 4, nprefix = 0;
    uint8_t fs = 0;
    for (; at < avail; at++) {
        uint8_t b = code[at];
        if (b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0x64 && b != 0x66)
            break;
        if (++nprefix > SITE_PREFIX_MAX)
            return false;
        if (b == 0x64)
            fs = 1;
        if (b == 0x66)
            word = 2;
    }
    if (at >= avail)
        return false;
    uint8_t op = code[at++];
    uint8_t modrm_reg = at < avail ? (code[at] >> 3) & 7 : 0;
    uint32_t imm = 0;
    NcSiteInsn d = {};
    switch (op) {
    case 0x88: case 0x89: case 0x8A: case 0x8B:
        d.kind = op < 0x8A ? NC_SITE_STORE_REG : NC_SITE_LOAD;
        d.size = (op & 1) ? word : 1;
        d.reg = modrm_reg;
        if (!modrm_operand(code, avail, &at, m))
            return false;
        break;
    case 0xA0: case 0xA1: case 0xA2: case 0xA3:
        d.kind = op < 0xA2 ? NC_SITE_LOAD : NC_SITE_STORE_REG;
        d.size = (op & 1) ? word : 1;
        d.reg = 0;
        m->base = m->index = NO_REG;
        m->scale = 0;
        if (!take_imm(code, avail, &at, 4, false, &m->disp))
            return false;
        break;
    case 0xC6: case 0xC7:
        if (modrm_reg != 0)
            return false;
        d.kind = NC_SITE_STORE_IMM;
        d.size = op == 0xC7 ? word : 1;
        if (!modrm_operand(code, avail, &at, m) || !take_imm(code, avail, &at, d.size, false, &imm))
            return false;
        break;
    case 0x80: case 0x81: case 0x83:
        if (modrm_reg != 7)
            return false;
        d.kind = NC_SITE_CMP;
        d.size = op == 0x80 ? 1 : word;
        if (!modrm_operand(code, avail, &at, m) ||
            !take_imm(code, avail, &at, op == 0x81 ? word : 1, op == 0x83, &imm))
            return false;
        break;
    case 0xF6: case 0xF7:
        if (modrm_reg != 0)
            return false;
        d.kind = NC_SITE_TEST;
        d.size = op == 0xF7 ? word : 1;
        if (!modrm_operand(code, avail, &at, m) || !take_imm(code, avail, &at, d.size, false, &imm))
            return false;
        break;
    case 0x0F: {
        if (at >= avail || (code[at] != 0xB6 && code[at] != 0xB7) || word == 2)
            return false;
        d.kind = NC_SITE_LOAD_ZX;
        d.size = code[at++] == 0xB6 ? 1 : 2;
        d.reg = at < avail ? (code[at] >> 3) & 7 : 0;
        if (!modrm_operand(code, avail, &at, m))
            return false;
        break;
    }
    default:
        return false;
    }
    m->fs = fs;
    d.len = (uint32_t)at;
    d.imm = imm;
    *out = d;
    return true;
}

bool nc_x86mmio_decode(const uint8_t *code, size_t avail, const uint32_t regs[8], uint32_t fs_base,
                       NcSiteInsn *out)
{
    Operand m;
    if (!decode_form(code, avail, out, &m))
        return false;
    out->addr = operand_addr(m, regs, fs_base);
    return true;
}

// ---- the hook

static uint32_t size_mask(uint32_t size)
{
    return size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
}

// A register operand's value by access size; byte registers 4..7 are AH, CH, DH, BH.
static uint32_t get_reg(NcFrame *frame, uint32_t reg, uint32_t size)
{
    if (size == 1 && reg >= 4)
        return (nc_frame_gpr(frame, (int)reg - 4) >> 8) & 0xFF;
    return nc_frame_gpr(frame, (int)reg) & size_mask(size);
}

// Writes value into a register by size, keeping the bits the size does not cover.
static void set_reg(NcFrame *frame, uint32_t reg, uint32_t size, uint32_t value)
{
    if (size == 1 && reg >= 4) {
        uint32_t old = nc_frame_gpr(frame, (int)reg - 4);
        nc_frame_set_gpr(frame, (int)reg - 4, (old & ~0xFF00u) | (value & 0xFF) << 8);
        return;
    }
    uint32_t mask = size_mask(size);
    nc_frame_set_gpr(frame, (int)reg, (nc_frame_gpr(frame, (int)reg) & ~mask) | (value & mask));
}

#define FL_CF 0x001u
#define FL_PF 0x004u
#define FL_AF 0x010u
#define FL_ZF 0x040u
#define FL_SF 0x080u
#define FL_OF 0x800u

// CF PF AF ZF SF OF of CMP a, b (sub = true) or TEST a, b at the given size.
static uint32_t arith_flags(uint32_t a, uint32_t b, uint32_t size, bool sub)
{
    uint32_t mask = size_mask(size), sign = 1u << (8 * size - 1);
    a &= mask;
    b &= mask;
    uint32_t r = (sub ? a - b : a & b) & mask;
    uint32_t f = 0;
    if (sub) {
        f |= a < b ? FL_CF : 0;
        f |= ((a ^ b ^ r) & 0x10) ? FL_AF : 0;
        f |= ((a ^ b) & (a ^ r) & sign) ? FL_OF : 0;
    }
    f |= r == 0 ? FL_ZF : 0;
    f |= (r & sign) ? FL_SF : 0;
    f |= (__builtin_popcount(r & 0xFF) & 1) ? 0 : FL_PF;
    return f;
}

// Unsupported, or no device at the address: retired, and the guest's own instruction runs once.
static bool retire(NcKernel *kernel, NcFrame *frame, uint32_t eip)
{
    int s = slot_of(eip);
    if (s >= 0 && g_sites.site[s] == eip) {
        g_sites.site[s] = eip | SITE_RETIRED;
        g_sites.strikes[s]++;
    }
    retranslate(kernel, eip, "dropped");
    nc_frame_bypass_hook(frame);
    return true;
}

// The site instruction's decoded form, from the cache while its bytes are unchanged; null when it is not
// a handled form (or its bytes cannot be read).
static const SiteForm *site_form(NcKernel *kernel, uint32_t eip)
{
    SiteForm *f = &g_forms.form[((eip * 2481u) >> 2) & (SITE_FORMS - 1)];
    uint8_t code[SITE_INSN_MAX];
    if (f->eip == eip && nc_guest_read(kernel->vm, eip, code, f->insn.len) &&
        memcmp(code, f->bytes, f->insn.len) == 0)
        return f;
    // The instruction's bytes up to its page's end, and the rest from the next page when that is mapped.
    uint32_t first = NC_VM_PAGE - (eip & (NC_VM_PAGE - 1));
    first = first < sizeof code ? first : (uint32_t)sizeof code;
    size_t avail = nc_guest_read(kernel->vm, eip, code, first) ? first : 0;
    if (avail == first && first < sizeof code &&
        nc_guest_read(kernel->vm, eip + first, code + first, sizeof code - first))
        avail = sizeof code;
    SiteForm d;
    if (!decode_form(code, avail, &d.insn, &d.m))
        return nullptr;
    d.eip = eip;
    memcpy(d.bytes, code, d.insn.len);
    *f = d;
    return f;
}

bool nc_x86mmio_hook(NcKernel *kernel, NcFrame *frame, uint32_t eip)
{
    if (!nc_x86mmio_is_site(eip))
        return false;
    const SiteForm *form = site_form(kernel, eip);
    if (!form)
        return retire(kernel, frame, eip);
    const uint64_t *gpr = nc_frame_regs(frame);
    uint32_t regs[8];
    for (int i = 0; i < 8; i++)
        regs[i] = (uint32_t)gpr[i];
    NcSiteInsn d = form->insn;
    d.addr = operand_addr(form->m, regs, kernel->kpcr);

    bool write = d.kind == NC_SITE_STORE_REG || d.kind == NC_SITE_STORE_IMM;
    uint64_t value = d.kind == NC_SITE_STORE_REG ? get_reg(frame, d.reg, d.size) : d.imm & size_mask(d.size);
    if (!nc_mmio_access(d.addr, d.size, write, &value))
        return retire(kernel, frame, eip);
    if (write) {
        if (!nc_mmio_take_retry())
            nc_frame_set_eip(frame, eip + d.len);
        return true;
    }
    uint32_t v = (uint32_t)value & size_mask(d.size);
    switch (d.kind) {
    case NC_SITE_LOAD:
        set_reg(frame, d.reg, d.size, v);
        break;
    case NC_SITE_LOAD_ZX:
        nc_frame_set_gpr(frame, d.reg, v);
        break;
    default: {
        uint32_t keep = FL_CF | FL_PF | FL_AF | FL_ZF | FL_SF | FL_OF;
        uint32_t f = arith_flags(v, d.imm, d.size, d.kind == NC_SITE_CMP);
        nc_frame_set_eflags(frame, (nc_frame_eflags(frame) & ~keep) | f);
        break;
    }
    }
    nc_frame_set_eip(frame, eip + d.len);
    return true;
}

bool nc_x86mmio_read(uint32_t addr, uint32_t size, uint64_t *value)
{
    nc_ke_time_enter();
    bool ok = nc_mmio_access(addr, size, false, value);
    nc_ke_time_leave();
    return ok;
}

void nc_sites_register(NcKernel *)
{
    g_sites = {};
    g_forms = {};
    g_site_rate.window_ns.store(0);
    g_site_rate.count.store(0);
    nc_fault_hooks.mmio_site = nc_x86mmio_note;
}
