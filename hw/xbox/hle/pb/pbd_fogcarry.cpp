#include "hw/xbox/hle/pb/pbd_fogcarry.h"

#include <cmath>
#include <cstring>
#include <vector>
#include <xxhash.h>

#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "nv2a_vsh_cpu/nv2a_vsh_emu.h"

#define FOG_OUT 5u         // the output register index of oFog
#define SLICES 64u         // programs remembered, by hash

namespace {
// What of a program decides its oFog: the steps that write it and every step they depend on, in order.
struct Slice {
    uint64_t hash;
    uint8_t valid;
    uint8_t writes_fog;
    std::vector<Nv2aVshStep> steps;
};

struct FogCarry {
    float value;
    Slice slices[SLICES];
    const Slice *cur;              // the program at cur_start as of cur_gen
    uint32_t cur_gen, cur_start;
    bool cur_valid;
    alignas(16) float consts[HLE_VTX_CONSTS][4];   // the transform constants as of consts_gen
    uint64_t consts_gen;
    bool consts_valid;
};
}

static FogCarry g_fc;    // reset by pbd_fogcarry_reset

void pbd_fogcarry_reset()
{
    g_fc.value = 0.0f;
    for (Slice &s : g_fc.slices) {
        s.valid = 0;
        s.steps.clear();
    }
    g_fc.cur = nullptr;
    g_fc.cur_valid = false;
    g_fc.consts_valid = false;
}

static bool program_mode(const uint32_t *r)
{
    return (r[0x1E94 / 4] & 3) == 2;
}

static bool live(const Nv2aVshOperation &op)
{
    return op.opcode != NV2A_VSH_OP_NONE && op.opcode < NV2A_VSH_OP_COUNT;
}

// Walks the program backwards from its end keeping each step that writes oFog or a register a kept step
// reads. Registers are never dropped from the wanted set, so every earlier write to one is kept too and
// the kept steps compute what the whole program does for oFog.
static void build(Slice *s, const uint32_t *tokens, uint32_t count)
{
    s->steps.clear();
    s->writes_fog = 0;
    Nv2aVshProgram p{};
    if (nv2a_vsh_parse_program(&p, tokens, count) != 0)
        return;
    uint32_t n = 0;
    while (n < p.count)
        if (p.steps[n++].final)
            break;
    std::vector<uint8_t> keep(n);
    uint32_t temps = 0;    // bit i: R<i>, bit 12: oPos
    bool a0 = false;
    for (uint32_t i = n; i-- > 0;) {
        const Nv2aVshStep &st = p.steps[i];
        bool k = false;
        for (const Nv2aVshOperation *op : {&st.mac, &st.ilu}) {
            if (!live(*op))
                continue;
            for (const Nv2aVshOutput &o : op->out) {
                if (o.type == NV2A_VSH_REG_ADDRESS)
                    k |= a0;
                else if (o.mask && o.type == NV2A_VSH_REG_OUTPUT && o.index == FOG_OUT)
                    k = true, s->writes_fog = 1;
                else if (o.mask && o.type == NV2A_VSH_REG_TEMP && o.index <= 12)
                    k |= ((temps >> o.index) & 1) != 0;
            }
        }
        if (!k)
            continue;
        keep[i] = 1;
        for (const Nv2aVshOperation *op : {&st.mac, &st.ilu}) {
            if (!live(*op))
                continue;
            for (const Nv2aVshInput &in : op->in) {
                if (in.type == NV2A_VSH_REG_TEMP && in.index <= 12)
                    temps |= 1u << in.index;
                a0 |= in.type == NV2A_VSH_REG_CONTEXT && in.relative;
            }
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        if (!keep[i])
            continue;
        Nv2aVshStep st = p.steps[i];
        for (Nv2aVshOperation *op : {&st.mac, &st.ilu})
            for (Nv2aVshOutput &o : op->out) {
                if (o.type == NV2A_VSH_REG_CONTEXT)
                    o.type = NV2A_VSH_REG_NONE;    // a program's constant writes stay the GPU's
                else if (o.type == NV2A_VSH_REG_OUTPUT && o.index == FOG_OUT && o.mask)
                    o.mask = NV2A_VSH_MASK_X;      // the register takes the result's first lane whatever the mask
            }
        st.final = 0;
        s->steps.push_back(st);
    }
    nv2a_vsh_program_destroy(&p);
}

static const Slice *current(const uint32_t *r, const HlePbdVtx *v)
{
    uint32_t start = r[0x1EA0 / 4];
    if (start >= HLE_VTX_PROG_SLOTS)
        return nullptr;
    if (g_fc.cur_valid && g_fc.cur_gen == v->prog_gen && g_fc.cur_start == start)
        return g_fc.cur;
    uint32_t count = pbd_vtx_program_slots(start);
    uint64_t h = XXH3_64bits(&v->pmem[start][0], (size_t)count * 16);
    Slice *s = &g_fc.slices[h & (SLICES - 1)];
    if (!s->valid || s->hash != h) {
        build(s, &v->pmem[start][0], count);
        s->valid = 1;
        s->hash = h;
    }
    g_fc.cur = s;
    g_fc.cur_gen = v->prog_gen;
    g_fc.cur_start = start;
    g_fc.cur_valid = true;
    return s;
}

static float reg_f(const uint32_t *r, uint32_t method)
{
    float f;
    memcpy(&f, &r[method / 4], 4);
    return f;
}

// The vertex's value of attribute k: a draw from memory leaves its last vertex's in the carry.
static const float *attr(const HlePbdVtx *v, uint32_t fetched, uint32_t k)
{
    return ((fetched & v->carry_mask) >> k) & 1 ? v->carry[k] : v->cur[k];
}

// The fixed-function fog coordinate of one vertex, as the transform computes it for each fog source.
static float ff_fog(const uint32_t *r, const HlePbdVtx *v, uint32_t fetched)
{
    uint32_t gen = r[0x02A0 / 4] & 7;
    if (gen >= 4)
        return attr(v, fetched, 5)[0];
    if (gen == 0)
        return std::fmin(std::fmax(attr(v, fetched, 4)[3], 0.0f), 1.0f);
    const float *pos = attr(v, fetched, 0), *weight = attr(v, fetched, 1);
    // The eye-space position: the model-view matrix, or the blend of the skinning matrices by the weights
    // (in the odd modes the last weight is one less the others).
    uint32_t skin = r[0x0328 / 4] & 7;
    skin = skin <= 6 ? skin : 0;
    uint32_t mats = skin ? (skin + 3) / 2 : 1;
    bool odd = skin & 1;
    float t[3] = {}, left = 1.0f;
    for (uint32_t j = 0; j < mats; j++) {
        float w = 1.0f;
        if (skin) {
            w = odd && j == mats - 1 ? left : weight[j];
            left -= w;
        }
        for (uint32_t i = 0; i < 3; i++) {
            float d = 0.0f;
            for (uint32_t c = 0; c < 4; c++)
                d += reg_f(r, 0x0480 + 64 * j + 16 * i + 4 * c) * pos[c];
            t[i] += d * w;
        }
    }
    if (gen == 1)
        return std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    float d = reg_f(r, 0x09D0) * t[0] + reg_f(r, 0x09D4) * t[1] + reg_f(r, 0x09D8) * t[2] + reg_f(r, 0x09DC);
    return gen == 3 ? std::fabs(d) : d;
}

void pbd_fogcarry_drawn(const uint32_t *r, const HlePbdVtx *v, uint32_t fetched)
{
    if (!program_mode(r)) {
        g_fc.value = ff_fog(r, v, fetched);
        return;
    }
    const Slice *s = current(r, v);
    if (!s || !s->writes_fog)
        return;
    if (!g_fc.consts_valid || g_fc.consts_gen != v->const_gen) {
        memcpy(g_fc.consts, v->consts, sizeof g_fc.consts);
        g_fc.consts_gen = v->const_gen;
        g_fc.consts_valid = true;
    }
    alignas(16) uint8_t regs[NV2A_VSH_XSS_STATE_BYTES];
    Nv2aVshExecutionState st;
    nv2a_vsh_emu_initialize_xss_execution_state(&st, regs, &g_fc.consts[0][0]);
    for (uint32_t k = 0; k < HLE_VTX_ATTRS; k++)
        memcpy(st.input_regs + 4 * k, attr(v, fetched, k), 16);
    for (const Nv2aVshStep &step : s->steps)
        nv2a_vsh_emu_apply(&st, &step);
    g_fc.value = st.output_regs[4 * FOG_OUT];
}

bool pbd_fogcarry_wanted(const uint32_t *r, const HlePbdVtx *v)
{
    if (!program_mode(r) || !r[0x02A4 / 4])
        return false;
    const Slice *s = current(r, v);
    return s && !s->writes_fog;
}

uint32_t pbd_fogcarry_bits()
{
    uint32_t u;
    memcpy(&u, &g_fc.value, 4);
    return u;
}

float pbd_fogcarry_value()
{
    return g_fc.value;
}

void pbd_fogcarry_set(float value)
{
    g_fc.value = value;
}
