// The pipeline key of a draw beyond its state part (vertex format, texture stages, combiner words,
// vertex-program parameters, depth bias and w-buffer emulation) and the draw's vertex input.
#include "hw/xbox/hle/shader/coverage.h"
#include "hw/xbox/hle/shader/cylwrap.h"
#include "hw/xbox/hle/shader/ff_gen.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/lines.h"
#include "hw/xbox/hle/shader/psh.h"
#include "hw/xbox/hle/shader/vsh.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/diag/draw_psframe.h"
#include "hw/xbox/hle/vk/render/draw_fb.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

static const char *const k_tag = "Morvo-hle-pipe";

#define ST_SHADOW_FUNC 156u   // method 0x1E6C

static_assert(HLE_KEY_VSH + offsetof(HleVshKey, lines) == HLE_KEY_LINES, "the line byte is the program key's");

static void put32(uint8_t *key, uint32_t off, uint32_t v)
{
    memcpy(key + off, &v, 4);
}

static bool vb_usable(uint32_t fmt)
{
    if (fmt > 255)
        return false;
    uint8_t &c = g_dr.vb_format[fmt];
    if (!c) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(g_hvk.physical, (VkFormat)fmt, &fp);
        c = (fp.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) ? 1 : 0xFF;
    }
    return c == 1;
}

static const uint32_t k_ub[4] = {9, 16, 23, 37};
static const uint32_t k_s1[4] = {71, 78, 85, 92};
static const uint32_t k_si[4] = {75, 82, 89, 96};
static const uint32_t k_ss[4] = {73, 80, 87, 94};
static const uint32_t k_wf[4] = {100, 103, 106, 109};

// One attribute word into a Vulkan format; 0 when the device cannot fetch it.
static uint32_t attr_format(uint32_t w, bool program, uint32_t *imask, uint32_t *pmask, uint32_t i)
{
    uint32_t c = (w >> 4) & 0xF, t = w & 0xF;
    if (c == 7)
        c = 3;
    if (c > 4 || t > 6 || t == 3)
        return 0;
    uint32_t f = 0, fb = 0;
    switch (t) {
    case 0: case 4:
        if (t == 0 && c == 4)
            f = 44;
        else
            f = k_ub[c - 1], fb = 37;
        break;
    case 1: f = k_s1[c - 1], fb = 92; break;
    case 2: f = k_wf[c - 1]; break;
    case 5:
        if (program)
            f = k_si[c - 1], fb = 96, *imask |= 1u << i;
        else
            f = k_ss[c - 1], fb = 94;
        break;
    case 6:
        if (!program && i != 1)
            return 0;
        f = 81;
        *pmask |= 1u << i;
        break;
    }
    if (vb_usable(f))
        return f;
    if (fb && vb_usable(fb))
        return fb;
    *imask &= ~(1u << i);
    *pmask &= ~(1u << i);
    return 0;
}

// Bindings, attributes and the three masks of a record with bindings; false when unusable.
static bool declare(HleDrawCtx *c, uint32_t *fetched, uint32_t *imask, uint32_t *pmask)
{
    const HleDrawCmd *d = c->draw;
    bool program = d->program_hash != 0;
    HleDrawInput &in = c->in;
    uint32_t nb = d->nbind < 16 ? d->nbind : 16;
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t w = d->attr[i];
        if (!((w >> 4) & 0xF))
            continue;
        uint32_t f = attr_format(w, program, imask, pmask, i);
        uint32_t b = (w >> 8) & 0xFF;
        if (!f || b >= nb) {
            if (program)
                continue;
            return false;
        }
        in.attr[in.attributes++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, i, b,
                                    (VkFormat)f, w >> 16};
        *fetched |= 1u << i;
    }
    for (uint32_t i = 0; i < nb; i++) {
        in.bind[i] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, i, d->bind_stride[i],
                      VK_VERTEX_INPUT_RATE_VERTEX, 1};
        bool in_place = (d->inplace_mask >> i) & 1;
        in.buffer[i] = in_place ? g_hram.buffer : g_harena.buffer;
        in.offset[i] = d->bind_off[i];
        if (!in.buffer[i])
            return false;
    }
    in.bindings = nb;
    // One common first vertex lets consecutive draws from one buffer share their bindings.
    uint64_t q = UINT64_MAX;
    bool same = true;
    for (uint32_t i = 0; i < nb; i++) {
        if (!d->bind_stride[i])
            continue;
        uint64_t qi = in.offset[i] / d->bind_stride[i];
        if (q != UINT64_MAX && qi != q)
            same = false;
        q = qi;
    }
    if (same && q != UINT64_MAX && q <= 0x7FFFFFFF) {
        for (uint32_t i = 0; i < nb; i++)
            if (d->bind_stride[i])
                in.offset[i] -= q * d->bind_stride[i];
        in.first_vertex = (uint32_t)q;
    }
    return true;
}

// The fixed-function layouts of a record without bindings.
static uint32_t fvf_attrs(uint32_t fvf, VkVertexInputAttributeDescription2EXT *a)
{
    uint32_t n = 0, off = 0;
    auto add = [&](uint32_t loc, uint32_t fmt, uint32_t bytes) {
        a[n++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, loc, 0, (VkFormat)fmt, off};
        off += bytes;
    };
    uint32_t p = fvf & 0x0E;
    if (p == 4)
        add(0, 109, 16);
    else if (p == 2)
        add(0, 106, 12);
    else if (p >= 6) {
        add(0, 106, 12);
        uint32_t k = (p - 4) / 2 < 4 ? (p - 4) / 2 : 4;
        add(8, k_wf[k - 1], 4 * k);
        off = 2 * p + 4;
    }
    if (fvf & 0x10)
        add(1, 106, 12);
    if (fvf & 0x20)
        add(9, 100, 4);
    if (fvf & 0x40)
        add(2, 44, 4);
    if (fvf & 0x80)
        add(3, 44, 4);
    static const uint32_t k_size[4] = {2, 3, 4, 1};
    uint32_t tc = (fvf >> 8) & 0xF;
    for (uint32_t k = 0; k < tc && k < 4; k++) {
        uint32_t s = k_size[(fvf >> (16 + 2 * k)) & 3];
        add(4 + k, k_wf[s - 1], 4 * s);
    }
    return n;
}

static uint32_t imm_attrs(uint32_t fvf, VkVertexInputAttributeDescription2EXT *a)
{
    uint32_t n = 0;
    auto add = [&](uint32_t loc) {
        a[n++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, loc, 0,
                  VK_FORMAT_R32G32B32A32_SFLOAT, 16 * loc};
    };
    add(0);
    if (fvf & 0x10)
        add(1);
    if (fvf & 0x40)
        add(2);
    if (fvf & 0x80)
        add(3);
    uint32_t tc = (fvf >> 8) & 0xF;
    for (uint32_t k = 0; k < tc && k < 4; k++)
        add(4 + k);
    return n;
}

// MORVO_HLE_DBGFLAGS: state taken out of the key, to find the one a wrong picture depends on.
static void debug_flags(uint8_t *key, const uint32_t *s, uint32_t f)
{
    if (f & HLE_DBG_NO_STENCIL)
        key[HLE_KEY_STENCIL_TEST] = 0;
    // A stencil test that can fail is on (slot 144; function slot 70 other than always).
    if ((f & HLE_DBG_NO_DEPTH_UNDER_STENCIL) && s[144] && s[70] != 0x207)
        key[HLE_KEY_DEPTH_TEST] = key[HLE_KEY_DEPTH_WRITE] = 0;
    if (f & HLE_DBG_NO_FOG)
        key[HLE_KEY_FF_FOG] = key[HLE_KEY_PSH_FOG] = 0;
    if (f & HLE_DBG_NO_CULL)
        key[HLE_KEY_CULL] = 0;
}

// The comparison of a draw's shadow stages: the draw state's (method 0x1E6C, NV2A order never, greater,
// equal, greater-or-equal, less, not-equal, less-or-equal, always), or always with MORVO_HLE_SHADOWLIT.
static void shadow_func(uint8_t *key, const HleDrawCmd *d, uint32_t modes)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t f = g_dr.state.s[ST_SHADOW_FUNC];
    key[HLE_KEY_PSH_SHADOW] |= (uint8_t)((nc_settings()->morvo_hle_shadowlit ? 7 : f & 7) << 4);
    if (nc_log_cap(&s_logged, 4))
        hle_log(k_tag, "shadow draw: stages=%x fmt=%x func=%x modes=%05x tex=%u,%u,%u,%u",
                key[HLE_KEY_PSH_SHADOW] & 15, key[HLE_KEY_PSH_SHADOW_FMT], f, modes, d->textures[0], d->textures[1],
                d->textures[2], d->textures[3]);
}

static const uint32_t *stage_rec(uint32_t s)
{
    return &g_dr.state.s[166 + 32 * s];
}

// The rectangle a linear stage reads from a larger target's memory, in the target's own texels: the
// chip addresses the rectangle, not the target, so clamping stops at the rectangle's edge and wrapping
// repeats it. The first stage of the combiners that samples such a rectangle gives the word (its size
// less one, 12 bits each; the class of each address mode: 0 clamp, 1 border, 2 wrap, 3 mirror; the
// stage); 0 when none does. fb: the stages that read the colour target itself.
static uint32_t rect_word(const HleDrawCtx *c, uint32_t modes, uint32_t fb)
{
    static const uint8_t k_class[8] = {2, 2, 3, 0, 1, 0, 2, 2};
    const HleDrawCmd *d = c->draw;
    for (uint32_t st = 0; st < 4; st++) {
        uint32_t m = (modes >> (5 * st)) & 31, id = d->textures[st];
        bool samples = m == 1 || m == 6 || m == 7 || m == 8 || m == 9 || m == 10 || m >= 19 ||
                       (st == 0 && (m == 15 || m == 16));
        if (!samples || (fb >> st) & 1 || !(c->tex_words[st] & 0xFFFF) || !((d->stage_flags >> (32 + st)) & 1) ||
            !id || hle_draw_tex_find(id))
            continue;
        const HleSurf *sf = hle_surf_get(id);
        if (!sf || (sf->image && sf->aspect != 1) || !sf->def.width || !sf->def.height)
            continue;
        uint32_t W = sf->def.width, H = sf->def.height, w = (d->image_rects[st] >> 16) & 0x1FFF,
                 h = d->image_rects[st] & 0x1FFF;
        if (!w || !h || (w >= W && h >= H))
            continue;
        w = w < W ? w : W;
        h = h < H ? h : H;
        if (w > 4096 || h > 4096)
            continue;
        const uint32_t *r = stage_rec(st);
        return (w - 1) | (h - 1) << 12 | (uint32_t)k_class[r[0] & 7] << 24 | (uint32_t)k_class[r[1] & 7] << 26 |
               (st & 1) << 28 | 1u << 29 | (st >> 1) << 31;
    }
    return 0;
}

bool hle_draw_key(HleDrawCtx *c)
{
    const HleDrawCmd *d = c->draw;
    const uint32_t *s = g_dr.state.s;
    uint8_t *key = c->key;
    memset(key, 0, HLE_KEY_MAX_BYTES);
    memset(&c->in, 0, sizeof c->in);
    bool program = d->program_hash != 0;
    bool combiners = s[313] != 0;
    uint32_t rt = c->rt ? c->rt->id : 0;

    // 1-2. Vertex format and declaration.
    uint32_t fvf = d->imm_layout ? (d->fvf & 0x1E) | 0xAA04C0 : d->fvf;
    uint32_t fetched = 0, imask = 0, pmask = 0;
    if (d->nbind) {
        if (!declare(c, &fetched, &imask, &pmask))
            return false;
    } else {
        HleDrawInput &in = c->in;
        in.attributes = d->imm_layout ? imm_attrs(fvf, in.attr) : fvf_attrs(d->fvf, in.attr);
        in.bindings = 1;
        in.bind[0] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, 0, d->vertex_stride,
                      VK_VERTEX_INPUT_RATE_VERTEX, 1};
        in.buffer[0] = (d->inplace_mask >> 31) & 1 ? g_hram.buffer : g_harena.buffer;
        in.offset[0] = d->vertex_off;
        if (!in.buffer[0])
            return false;
        bool lit = s[102] && (d->light >> 31);
        if (!d->imm_layout && d->const_colour && !(fvf & 0x40) && !lit) {
            fvf |= 0x40;
            in.bind[1] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, 1, 0,
                          VK_VERTEX_INPUT_RATE_VERTEX, 1};
            in.buffer[1] = g_harena.buffer;
            in.offset[1] = d->const_colour - 1;
            in.bindings = 2;
            for (uint32_t i = 0; i < in.attributes; i++)
                if (in.attr[i].location == 2)
                    in.attr[i] = in.attr[--in.attributes];
            in.attr[in.attributes++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, 2, 1,
                                        VK_FORMAT_R32G32B32A32_SFLOAT, 0};
        }
    }
    put32(key, HLE_KEY_FVF, fvf);

    // 3. Fixed-function texture stages (every draw).
    c->push_flags = 0;
    memset(c->tex_words, 0, sizeof c->tex_words);
    memset(c->ckey, 0, sizeof c->ckey);
    uint32_t ckey = 0, ckey_steps = 0, steps = 0;
    uint32_t first = s[118] ? 3 : 0, count = 0;
    for (uint32_t st = first; st < 4; st++) {
        const uint32_t *r = stage_rec(st);
        if (r[12] < 2)
            break;
        uint32_t slot = st - first;
        uint8_t *blk = key + HLE_KEY_FF_PS + 40 * slot;
        memcpy(blk, &r[12], 4);
        memcpy(blk + 4, &r[13], 32);
        const HleTexImage *ti = d->textures[st] ? hle_draw_tex_find(d->textures[st]) : nullptr;
        blk[36] = d->textures[st] ? (ti && ti->ring ? 3 : 1) : 0;   // bit 1: the image holds its border ring
        blk[37] = blk[36] ? (uint8_t)(r[10] >> 28) : 0;
        blk[38] = blk[36] && r[11];
        blk[39] = (d->stage_flags >> st) & 1;
        key[4 + slot] = r[28] & 7;
        count = slot + 1;
        uint32_t flags = 0;
        c->tex_words[slot] = hle_draw_stage_slot(d, st, rt, &flags) |
                             hle_draw_sampler_index(r, hle_draw_stage_lod_down(d, st, rt)) << 16;
        if (flags & (1u << st))
            c->push_flags |= 1u << slot;
        if (flags & (256u << st))
            c->push_flags |= 256u << slot;
        if (r[9] & HLE_CKEY_OP) {
            ckey |= hle_draw_ckey(d, st, r, &c->ckey[slot], &steps) << 4 * slot;
            ckey_steps |= steps << 2 * slot;
        }
    }
    key[16] = key[204] = (uint8_t)count;

    // 5. Register combiners.
    if (combiners) {
        memset(key + 44, 0, 172);
        c->push_flags = 0;
        // The key words take Push scr, which a draw without a program needs for its positions.
        ckey = ckey_steps = 0;
        memset(c->ckey, 0, sizeof c->ckey);
        for (uint32_t st = 0; st < 4 && program; st++)
            if (stage_rec(st)[9] & HLE_CKEY_OP) {
                ckey |= hle_draw_ckey(d, st, stage_rec(st), &c->ckey[st], &steps) << 4 * st;
                ckey_steps |= steps << 2 * st;
            }
        for (uint32_t st = 0; st < 4; st++) {
            key[4 + st] = stage_rec(st)[28] & 7;
            c->tex_words[st] = hle_draw_stage_slot(d, st, rt, &c->push_flags) |
                               hle_draw_sampler_index(stage_rec(st), hle_draw_stage_lod_down(d, st, rt)) << 16;
            if (d->textures[st] && stage_rec(st)[11])
                key[442] |= 1u << st;
        }
        key[16] = 4;
        HlePshKey pk;
        hle_psh_key(&g_dr.state, &pk);
        // 3D textures are marked; a projective 3D lookup of anything but a volume or a cube (a render
        // target sampled as a texture, a plain 2D texture) reads it as the 2D lookup it is.
        for (uint32_t st = 0; st < 4; st++) {
            uint32_t id = d->textures[st];
            const HleTexImage *ti = id ? hle_draw_tex_find(id) : nullptr;
            const HleSurf *sf = id && !ti ? hle_surf_get(id) : nullptr;
            // A depth surface is sampled with the comparison against the coordinate's r.
            bool shadow = sf && sf->image && sf->aspect != 1;
            if (shadow) {
                hle_pipe_key_shadow_stage(key, st, sf->def.format);
                if (hle_surf_zfloat_bits(sf) == 24)
                    c->push_flags |= HLE_PUSH_DEPTH_F24(st);
                else if (!hle_surf_zfloat_bits(sf) && sf->vk_format == VK_FORMAT_D24_UNORM_S8_UINT)
                    c->push_flags |= HLE_PUSH_DEPTH_UNORM24(st);
            }
            if (ti && ti->ring)
                pk.tex_modes |= HLE_PSH_TEXEL_BORDER << st;
            if (ti && ti->is_3d)
                pk.tex_flags |= (uint8_t)(1u << st);
            else if (id && ((pk.tex_modes >> (5 * st)) & 31) == 2 && !shadow && (!ti || ti->layers != 6))
                pk.tex_modes = (pk.tex_modes & ~(31u << (5 * st))) | 1u << (5 * st);
            // A cube under a 2D or 3D lookup (the projective 3D mode, the dot-product 3D one) reads its
            // first face.
            uint32_t mode = (pk.tex_modes >> (5 * st)) & 31;
            if (ti && ti->layers == 6 && (mode == 1 || mode == 2 || mode == 13))
                pk.tex_modes |= HLE_PSH_CUBE_AS_2D << st;
            // A 2D texture or a colour surface under a cube lookup (the cube mode, the reflections, the
            // dot-product cube mode) reads its image at the direction's face coordinates; under the
            // dot-product 3D lookup at (s, t), as the projected-3D mode reads it.
            bool cube_mode = mode == 3 || (mode >= 11 && mode <= 14) || mode == 18;
            bool cube = (ti && ti->layers == 6) || (sf && sf->layers == 6);
            if (cube_mode && id && !shadow && !cube && !(ti && ti->is_3d))
                pk.tex_modes |= HLE_PSH_2D_TEX << st;
        }
        if (key[HLE_KEY_PSH_SHADOW] & 15)
            shadow_func(key, d, pk.tex_modes);
        memcpy(key + HLE_KEY_PSH, &pk, 156);
        key[443] = pk.tex_flags;
        key[438] = s[118] && d->topology == 0;
    } else {
        key[210] = s[118] && d->topology == 0;
    }

    // 6. Vertex part.
    uint32_t dbg = hle_draw_dbgflags();
    bool depth_target = c->ds != nullptr;
    bool wdepth =
        depth_target && s[143] == 2 && !(g_hle_quirks.load() & HLE_Q_NO_WBUF) && !(dbg & HLE_DBG_NO_WBUF);
    bool pretransformed = (d->fvf & 0x0E) == 4;
    if (!program && !pretransformed && !(d->w_scale > 0))
        wdepth = false;
    c->wdepth = wdepth;
    if (program) {
        memset(key, 0, 44);
        memcpy(key + HLE_KEY_PROGRAM_HASH, &d->program_hash, 8);
        HleVshKey vk{};
        vk.attributes = fetched;
        vk.int_attrs = (uint16_t)imask;
        vk.packed_attrs = (uint16_t)pmask;
        vk.flat = s[66] == 0x1D00;
        // Unless the light control keeps it, the specular colours' alpha is 1, whatever the program wrote.
        vk.no_specular = s[314] == 0 ? 1 : s[HLE_STATE_SPEC_ALPHA] ? 0 : 2;
        vk.w_depth = wdepth;
        // The chip clips a program's z to the buffer's depths whether or not the depth test is on, as the
        // fixed-function path does: only a draw without a depth buffer has no z.
        vk.z_zero = !depth_target;
        // Without point parameters the chip sizes a program's points by the point size register, whatever
        // oPts says (marked on point draws only: other keys stay as they were).
        bool point_fill = s[HLE_STATE_FILL_FRONT] == HLE_FILL_POINTS || s[HLE_STATE_FILL_BACK] == HLE_FILL_POINTS;
        if (!s[HLE_STATE_POINT_PARAMS] && (d->topology == VK_PRIMITIVE_TOPOLOGY_POINT_LIST || point_fill)) {
            vk.out_flags |= HLE_VSH_POINT_REG;
            uint16_t size = (uint16_t)(s[HLE_STATE_POINT_SIZE] & 0x1FF);
            memcpy(key + HLE_KEY_VSH_POINT, &size, 2);
        }
        // A program has no eye-space position for the chip to measure: fog from the eye distance takes a
        // coordinate beyond any fog's end, whatever the program writes to oFog.
        if (s[92] && s[HLE_STATE_FOG_GEN] == 1)
            vk.out_flags |= HLE_VSH_FOG_FAR;
        vk.depth_clamp = depth_target && s[143] && s[316];
        memcpy(key + HLE_KEY_VSH, &vk, sizeof vk);
        c->uses_ff_consts = false;
    } else {
        key[17] = s[66] == 0x1D00;
        key[40] = wdepth;
        key[41] = (pmask >> 1) & 1;
        key[42] = depth_target && s[143] && s[316];
        uint8_t fog_src = s[92] ? ((s[93] & 3) == 0 ? 3 : s[HLE_STATE_FOG_GEN] == 1 ? 2 : 1) : 0;
        if (d->ff_consts == -1) {
            if (!pretransformed && fog_src != 3)
                fog_src = 0;
            c->uses_ff_consts = false;
        } else {
            if (d->topology == 0)
                key[39] = pretransformed || !s[HLE_STATE_POINT_PARAMS] ? 1 : 2;
            if (!pretransformed && s[102] && (d->light >> 31)) {
                key[18] = 1;
                uint32_t n = d->light & 0xF;
                key[19] = (uint8_t)(n < 8 ? n : 8);
                for (uint32_t i = 0; i < key[19]; i++)
                    key[20 + i] = (d->light >> (4 + 2 * i)) & 3;
                key[28] = s[103] != 0;
                key[29] = s[104] != 0;
                key[31] = s[105] != 0;
                key[32] = s[111] & 3, key[33] = s[112] & 3, key[34] = s[110] & 3, key[35] = s[113] & 3;
            }
            c->uses_ff_consts = true;
        }
        key[38] = fog_src;
    }

    // 7. Pixel common part: blending, targets, primitive class, static depth and stencil.
    HleKeyDraw kd{};
    kd.primitive = d->topology;
    kd.color_format = c->rt ? c->rt->vk_format : 0;
    kd.depth_format = c->ds ? c->ds->vk_format : 0;
    kd.color_aspect = c->rt && c->rt->aspect == 1;
    kd.stencil_aspect = c->ds && c->ds->aspect == 6;
    kd.fbfetch = g_hvk.caps.fbfetch;
    kd.dual_src = g_hvk.caps.dual_src;
    kd.once = hle_draw_covers_once(d);
    // Without frame-buffer fetch a signed blend reads the copy of the target through a texture word no
    // stage uses.
    if (uint32_t copy = kd.fbfetch ? 0 : hle_draw_snap_blend_slot(d, rt)) {
        uint32_t free = combiners ? 0 : count;
        while (combiners && free < 4 && ((s[54] >> (5 * free)) & 31) != 0)
            free++;
        if (free < 4) {
            c->tex_words[free] = copy;
            kd.blend_copy = (uint8_t)(free + 1);
        }
    }
    hle_pipe_key_state(&g_dr.state, &kd, key);
    key[HLE_KEY_CKEY] = (uint8_t)ckey;
    key[HLE_KEY_CKEY + 1] = (uint8_t)(ckey >> 8);
    key[HLE_KEY_CKEY_STEPS] = (uint8_t)ckey_steps;
    // Two-sided lighting picks the back colours a vertex program or the fixed-function record writes.
    if (d->program_hash && s[HLE_STATE_TWO_SIDE])
        key[combiners ? HLE_KEY_PSH_FLAT : HLE_KEY_FF_FLAT] |= 2;
    if (dbg)
        debug_flags(key, s, dbg);
    // How the pixel shader makes its depth (HLE_ZOUT_*): w-buffered, a 16-bit integer buffer's steps, or
    // a float buffer's word, which every draw that tests against such a buffer writes (z reaches the
    // pixel shader in vW, w-buffered or not).
    uint32_t zbits = c->ds ? hle_surf_zfloat_bits(c->ds) : 0;
    c->zfloat = zbits && key[HLE_KEY_DEPTH_TEST];
    // A stage whose dot products replace the depth (z / w, stages 2 and 3) needs the shader's depth too.
    bool dotzw = combiners && (((s[54] >> 10) & 31) == 10 || ((s[54] >> 15) & 31) == 10);
    bool z16 = !wdepth && !zbits && (key[HLE_KEY_DEPTH_WRITE] || dotzw) && kd.depth_format == VK_FORMAT_D16_UNORM;
    // A 24-bit integer buffer tested against takes the pixel shader's whole steps, which every draw
    // testing against it must make alike, once anything has read it (the CPU, a copy, a texture): the
    // device's own depth is a step or so off them, which only a reader sees, and the shader's depth
    // costs the device its early depth test.
    c->zint24 = !wdepth && !zbits && key[HLE_KEY_DEPTH_TEST] && kd.depth_format == VK_FORMAT_D24_UNORM_S8_UINT &&
                (c->ds->read_swap != 0 || dotzw);
    uint8_t zout = (uint8_t)((wdepth ? HLE_ZOUT_W : 0) | (z16 || c->zint24 || (c->zfloat && !wdepth) ? HLE_ZOUT_Z : 0) |
                             (c->zfloat ? HLE_ZOUT_FLOAT : 0) |
                             ((c->zfloat && zbits == 24) || c->zint24 ? HLE_ZOUT_F24 : 0));
    key[combiners ? 444 : 212] = zout;
    if (c->zfloat && !wdepth) {
        if (program)
            key[HLE_KEY_VSH + offsetof(HleVshKey, w_depth)] = 2;
        else
            key[40] = 2;
    }
    if (c->zint24)
        key[program ? HLE_KEY_VSH + offsetof(HleVshKey, w_depth) : 40] |= 2 | HLE_Z_FROM_FAR;
    // The depth clip range drops what lies outside it, whether or not the depth test is on: fragments
    // unless the depth is clamped into it, whole primitives under near/far culling. A fixed-point buffer
    // holds it as whole steps; the range reaches Push bump3, which only a bump-mapped combiner stage 3
    // needs otherwise.
    c->zrange = 0;
    uint32_t zmm = s[HLE_STATE_ZMINMAX];
    uint32_t zs;
    memcpy(&zs, &d->depth_scale, 4);
    uint32_t modes;
    memcpy(&modes, key + HLE_KEY_PSH + offsetof(HlePshKey, tex_modes), 4);
    uint32_t stage3 = (modes >> 15) & 31;
    if ((zmm & HLE_ZMM_RANGE_SET) && depth_target && (zs == 0x37800000u || zs == 0x33800000u) &&
        !(combiners && (stage3 == 6 || stage3 == 7))) {
        float lo, hi, steps = zs == 0x37800000u ? 65535.0f : 16777215.0f;
        memcpy(&lo, &s[HLE_STATE_ZCLIP_MIN], 4);
        memcpy(&hi, &s[HLE_STATE_ZCLIP_MAX], 4);
        uint32_t bits = (zmm & HLE_ZMM_CLAMP ? 0 : HLE_ZR_FRAG) | (zmm & HLE_ZMM_CULL_NEAR_FAR ? HLE_ZR_PRIM : 0);
        // A range holding every depth the buffer can keep drops nothing.
        if (!(lo > 0.0f) && !(hi < steps))
            bits = 0;
        if (bits && std::isfinite(lo) && std::isfinite(hi)) {
            c->zrange = (uint8_t)(bits | (zmm & HLE_ZMM_W && (bits & HLE_ZR_FRAG) ? HLE_ZR_W : 0));
            // Widened by a 64th of a step, and by at least a few of the float's steps near 1.0 where a
            // 24-bit buffer's own steps are finer than them (a range of the far plane alone keeps it).
            float tol = std::max(1.0f / 64.0f / steps, 1.0f / 2097152.0f);
            c->zr_lo = lo / steps - tol;
            c->zr_hi = hi / steps + tol;
            key[combiners ? 444 : 212] |= c->zrange;
            key[program ? HLE_KEY_VSH + offsetof(HleVshKey, w_depth) : 40] |= c->zrange;
        }
    }
    // Stages that read the colour target through frame-buffer fetch (fixed-function stages by their
    // place in the key: point sprites put stage 3 first), the signed blend's read of it, and the
    // equal-depth test's read of the stored depth.
    uint32_t fb = hle_draw_fb_stages(d, rt);
    if (!combiners)
        fb = ((fb & 15) >> first) | (fb & 16);
    key[combiners ? 445 : 214] = (uint8_t)(fb | g_hle_zeq);
    c->rect_word = combiners ? rect_word(c, modes, fb) : 0;
    if (c->rect_word)
        key[443] |= 0x10;
    // Triangles drawn as their edges or corners (the front faces' mode stands for both): the front end
    // turned other polygons into lines or points unless culling keeps them polygons.
    if (d->topology >= VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST && g_hvk.caps.fill_nonsolid) {
        uint32_t mode = s[HLE_STATE_FILL_FRONT];
        key[HLE_KEY_FILL] = mode == HLE_FILL_LINES || d->edges ? 1 : mode == HLE_FILL_POINTS ? 2 : 0;
    }
    // Lines through the geometry stage: it culls triangles drawn as edges itself, so the device does not.
    bool tris = d->topology >= VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, points = d->topology == VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    // Flat quads' triangles come with their colouring vertex through a geometry stage of their own: the
    // smooth-polygon and w-slope stages do not take them.
    bool flat_quads = d->topology == VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
    // Smooth lines take it whatever their vertex stage, for the coverage it hands the pixel shader.
    bool smooth_lines = !tris && !points && s[HLE_STATE_LINE_SMOOTH];
    if (g_hvk.caps.gs && (program || smooth_lines) && !points && (!tris || key[HLE_KEY_FILL] == 1)) {
        uint32_t w = hle_draw_line_width8(), cull = tris ? key[HLE_KEY_CULL] : 0;
        // Only a fan's triangles come in another order: other topologies share their class's stage.
        bool fan = d->topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
        key[HLE_KEY_LINES] = (uint8_t)(HLE_LINES_ON | (d->edges ? HLE_LINES_FIRST_EDGE : 0) |
                                       cull << HLE_LINES_CULL_SHIFT |
                                       (key[HLE_KEY_FRONT_FACE] ? HLE_LINES_FRONT_CW : 0) |
                                       (w & 0x100 ? HLE_LINES_WIDTH_HIGH : 0) | (tris ? HLE_LINES_TRIANGLES : 0) |
                                       (fan ? HLE_LINES_FAN : 0));
        key[HLE_KEY_LINE_WIDTH] = (uint8_t)w;
        key[HLE_KEY_SMOOTH] = smooth_lines ? HLE_SMOOTH_LINES : 0;
        key[HLE_KEY_FILL] = 0;
        key[HLE_KEY_CULL] = 0;
    } else if (g_hvk.caps.gs && tris && !flat_quads && key[HLE_KEY_FILL] == 0 && s[HLE_STATE_POLY_SMOOTH]) {
        // Smooth filled triangles: a geometry stage grows them for the pixels they partly cover and
        // hands the pixel shader their edges; the device still culls them.
        key[HLE_KEY_LINES] = (uint8_t)(HLE_LINES_ON | HLE_LINES_TRIANGLES);
        key[HLE_KEY_SMOOTH] = HLE_SMOOTH_POLYS;
    }
    if (tris && !key[HLE_KEY_LINES] && d->quads)
        key[HLE_KEY_SMOOTH] |= HLE_SMOOTH_QUADS;
    // Cylinder wrapping of filled triangles' coordinates, by a geometry stage (stage s's coordinates
    // are varyings s: no point-sprite remap).
    if (g_hvk.caps.gs && tris && !flat_quads && !key[HLE_KEY_LINES] && key[HLE_KEY_FILL] == 0 && !s[118])
        for (uint32_t st = 0; st < 4; st++) {
            const uint32_t *r = stage_rec(st);
            if (d->textures[st])
                key[HLE_KEY_CYLWRAP] |= (uint8_t)hle_cylwrap_bits(st, r[0], r[1], r[30]);
        }
    if (tris && !key[HLE_KEY_LINES] && d->w_apart)
        key[HLE_KEY_SMOOTH] |= HLE_SMOOTH_W_APART;
    // Polygon stipple keeps points, lines and polygons drawn as their edges or corners whole. Its rows come
    // with a program's constants block, which every draw of the draw layer has.
    if (s[HLE_STATE_STIPPLE] && g_dr.stipple && program && tris && !d->edges) {
        uint32_t fill = s[HLE_STATE_FILL_FRONT];
        key[HLE_KEY_STIPPLE] = fill != HLE_FILL_LINES && fill != HLE_FILL_POINTS;
    }

    // 9. Depth bias.
    c->bias_on = false;
    c->bias_units = c->bias_slope = c->zbias = 0.0f;
    if (d->topology >= 3 && key[HLE_KEY_DEPTH_TEST] && !(dbg & HLE_DBG_NO_BIAS)) {
        float factor, units;
        memcpy(&factor, &s[77], 4);
        memcpy(&units, &s[78], 4);
        bool on = s[81] && std::isfinite(factor) && std::isfinite(units) && (factor != 0 || units != 0);
        if (!s[64] && s[57] == 0x202 && (g_hle_quirks.load() & HLE_Q_EQ_DEPTH_STEP) && !hle_draw_debug()->eqtol_off &&
            !c->zfloat && !c->zint24) {
            // Equal-depth redraws where the driver's depth is a step off: less-or-equal one step in front,
            // the shader's stored-depth test (when fetched) keeping out what lies further in front.
            key[HLE_KEY_DEPTH_OP] = VK_COMPARE_OP_LESS_OR_EQUAL;
            if (!on)
                factor = units = 0;
            units -= 1.0f;
            on = true;
        } else if (!s[64] && (s[57] == 0x203 || s[57] == 0x206) && !c->zfloat && !c->zint24) {
            // Depth-equal redraws without writes: a step of bias keeps them in front of their own depth.
            if (!on)
                factor = units = 0;
            units += s[57] == 0x203 ? -1.0f : 1.0f;
            on = true;
        }
        if (on) {
            const HleSurf *t = c->rt ? c->rt : c->ds;
            c->bias_on = true;
            c->bias_units = units;
            c->bias_slope = factor * (float)(t ? t->scale : 1);
            // An integer buffer's step is exact: the vertex shader moves a program's depth by whole steps
            // (a device's bias unit for a float image is its own choice, often twice the step).
            uint32_t zs;
            memcpy(&zs, &d->depth_scale, 4);
            if (!wdepth && !c->zint24 && d->program_hash && (zs == 0x33800000u || zs == 0x37800000u)) {
                c->zbias = units * (d->depth_scale + d->depth_scale * d->depth_scale);
                c->bias_units = 0.0f;
            }
            // The chip's slope offset of a w-buffered triangle is one value for the whole triangle: a
            // geometry stage works it out, in the target's own pixels.
            if (wdepth && factor != 0 && g_hvk.caps.gs && !key[HLE_KEY_LINES] && !key[HLE_KEY_FILL] && !flat_quads) {
                c->bias_slope = factor;
                key[combiners ? 444 : 212] |= HLE_W_SLOPE;
                key[program ? HLE_KEY_VSH + offsetof(HleVshKey, w_depth) : 40] |= HLE_W_SLOPE;
            }
        }
    }
    if (!g_hvk.caps.eds2)
        key[678] = c->bias_on && !wdepth && !c->zfloat && !c->zint24;

    // 10. Vertex input in the key when the device cannot set it per draw.
    if (!g_hvk.caps.vids) {
        key[448] = (uint8_t)c->in.bindings;
        key[456] = (uint8_t)c->in.attributes;
        for (uint32_t i = 0; i < c->in.attributes; i++) {
            key[457 + i] = (uint8_t)c->in.attr[i].location;
            key[473 + i] = (uint8_t)c->in.attr[i].binding;
            uint16_t off = (uint16_t)c->in.attr[i].offset;
            memcpy(key + 490 + 2 * i, &off, 2);
            put32(key, 524 + 4 * i, c->in.attr[i].format);
        }
        for (uint32_t i = 0; i < c->in.bindings; i++) {
            uint16_t st = c->in.bind[i].stride > 0xFFFE ? 0xFFFF : (uint16_t)c->in.bind[i].stride;
            memcpy(key + 646 + 2 * i, &st, 2);
        }
    }
    return true;
}
