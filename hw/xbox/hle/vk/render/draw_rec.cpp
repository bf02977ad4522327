// Recording one draw: checks, pipeline key and pipeline, constants, viewport, scissor and Push block,
// the texture set, dynamic state, vertex input and the draw call. Bound state is remembered per command
// buffer so an unchanged state costs no Vulkan call.
#include "hw/xbox/hle/shader/coverage.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/lines.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/diag/draw_diag.h"
#include "hw/xbox/hle/vk/diag/draw_probe.h"
#include "hw/xbox/hle/vk/diag/draw_psframe.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/batch.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "native/core/log.h"

#include <cmath>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define HLE_IN_PLAY_FRAMES 3u   // a target drawn in one of the last three frames is in play


static int drop(const HleDrawCmd *d, uint32_t reason, uint32_t rt, uint32_t ds)
{
    if (!g_dr.stats.drops[reason]++)
        hle_log(k_tag, "draw dropped (%s): n=%u prim=%u fvf=0x%x vsh=%016llx nbind=%u tex=%u,%u,%u,%u rt=%u ds=%u",
                hle_draw_drop_name(reason), d->count, d->topology, d->fvf, (unsigned long long)d->program_hash,
                d->nbind, d->textures[0], d->textures[1], d->textures[2], d->textures[3], rt, ds);
    return 0;
}

// IEEE single to half precision, rounding to nearest with ties away from zero.
static uint32_t half1(float f)
{
    uint32_t x;
    memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000, e = (x >> 23) & 0xFF, m = x & 0x7FFFFF;
    if (e == 255)
        return sign | 0x7C00 | (m ? 0x200 : 0);
    if (e >= 143)
        return sign | 0x7C00;
    if (e >= 113)
        return sign | (((e << 10) + (m >> 13) - 0x1C000) + ((m >> 12) & 1));
    if (e >= 102) {
        uint32_t mm = m | 0x800000;
        return sign | ((mm >> (126 - e)) + ((mm >> (125 - e)) & 1));
    }
    return sign;
}

static uint32_t half2(uint32_t a, uint32_t b)
{
    float fa, fb;
    memcpy(&fa, &a, 4);
    memcpy(&fb, &b, 4);
    return (half1(fa) & 0xFFFF) | (half1(fb) & 0xFFFF) << 16;
}

// The drawing rectangle (x, y, width, height) in the target's guest pixels when the viewport or the
// windows narrow it; false for the whole target (r untouched).
static bool clip_rect(const HleSurf *t, const HleViewportCmd *vp, int64_t r[4])
{
    if (!(vp->width && vp->height) && !vp->scissor)
        return false;
    if (vp->width && vp->height)
        r[0] = vp->x, r[1] = vp->y, r[2] = vp->width, r[3] = vp->height;
    if (vp->scissor) {
        int64_t l = vp->sx0 > 0 ? vp->sx0 : 0, tp = vp->sy0 > 0 ? vp->sy0 : 0;
        int64_t rr = vp->sx1 < (int64_t)t->def.width ? vp->sx1 : t->def.width;
        int64_t bb = vp->sy1 < (int64_t)t->def.height ? vp->sy1 : t->def.height;
        r[0] = l, r[1] = tp;
        r[2] = rr > l ? rr - l : 0;
        r[3] = bb > tp ? bb - tp : 0;
    }
    return true;
}

static void fill_push(const HleDrawCtx *c, const HleViewportCmd *vp, Push *p)
{
    const uint32_t *s = g_dr.state.s;
    const HleDrawCmd *d = c->draw;
    const HleSurf *t = c->target;
    memset(p, 0, sizeof *p);
    memcpy(p->mvp, &s[294], 64);
    // Only generated fixed-function draws read the matrix; a program's draw takes the fog the chip's
    // output register carries over in its place.
    if (d->program_hash)
        memcpy(&p->mvp[0], &s[HLE_STATE_FOG_CARRY], 4);
    float sx = 1.0f, sy = 1.0f;
    if (s[315]) {
        sx = (float)(s[311] > 1 ? s[311] : 1);
        sy = (float)(s[312] > 1 ? s[312] : 1);
    }
    float gw = (float)(t->def.width ? t->def.width : 1), gh = (float)(t->def.height ? t->def.height : 1);
    p->vp[0] = 2.0f * sx / gw;
    p->vp[1] = -2.0f * sy / gh;
    uint32_t modes = 0;
    memcpy(&modes, c->key + 416, 4);
    auto bumped = [&](uint32_t st) {
        uint32_t m = (modes >> (5 * st)) & 31;
        return m == 6 || m == 7;
    };
    auto rec = [&](uint32_t st) { return &s[166 + 32 * st]; };
    if (bumped(3)) {
        p->bump3[0] = half2(rec(3)[22], rec(3)[23]);
        p->bump3[1] = half2(rec(3)[24], rec(3)[25]);
    }
    if (c->zrange) {
        memcpy(&p->bump3[0], &c->zr_lo, 4);
        memcpy(&p->bump3[1], &c->zr_hi, 4);
    }
    memcpy(p->tex, c->tex_words, 16);
    p->tfactor = s[148];
    for (uint32_t st = 1; st < 4; st++)
        if (bumped(st))
            p->bumpl[st - 1] = half2(rec(st)[26], rec(st)[27]);
    // A last stage reflecting about the constant eye takes its normal from stages 1 and 2's dot
    // products, so no stage is bumped and the luminance words are free for the eye vector.
    if (s[313] && ((modes >> 15) & 31) == 18)
        memcpy(p->bumpl, &s[HLE_STATE_EYE], 12);
    p->alpha_ref = (float)(s[61] & 0xFF) / 255.0f;
    uint32_t scale = t->scale;
    p->flags = c->push_flags | ((sx > 1 || sy > 1) ? HLE_PUSH_NO_NUDGE : 0) | (sx > 1 ? HLE_PUSH_AA_X : 0) |
               (sy > 1 ? HLE_PUSH_AA_Y : 0) | (scale < 255 ? scale : 255) << 16 |
               (g_hle_rscale < 255 ? g_hle_rscale : 255) << 24;
    bool pretransformed = !d->program_hash && (d->fvf & 0x0E) == 4;
    p->zscale = c->wdepth && !d->program_hash && !pretransformed && d->w_scale > 0 ? d->w_scale : d->depth_scale;
    p->fog_color = s[138];
    memcpy(&p->fog[0], &s[94], 12);
    memcpy(&p->fog[3], &c->rect_word, 4);
    bool combiners = s[313] != 0;
    if (combiners) {
        memcpy(p->psc, &s[10], 64);
        p->psc[16] = s[43];
        p->psc[17] = s[44];
    }
    // The stages' colour-key words: the fixed-function stages' where the combiners' constants go, the
    // combiners' in scr (only keyed draws with a program, which leave it unused).
    if (c->key[HLE_KEY_CKEY] | c->key[HLE_KEY_CKEY + 1])
        memcpy(combiners ? (void *)p->scr : (void *)p->psc, c->ckey, 16);
    if ((c->wdepth || c->zfloat || c->zint24) && c->bias_on) {
        memcpy(&p->psc[18], &c->bias_units, 4);
        memcpy(&p->psc[19], &c->bias_slope, 4);
    } else if (c->zbias != 0.0f) {
        memcpy(&p->psc[18], &c->zbias, 4);
    }
    if (!d->program_hash) {
        float xo, yo;
        memcpy(&xo, &vp->zero[0], 4);
        memcpy(&yo, &vp->zero[1], 4);
        if (pretransformed) {
            p->scr[0] = (float)(s[311] > 1 ? s[311] : 1) / sx;
            p->scr[1] = (float)(s[312] > 1 ? s[312] : 1) / sy;
            p->scr[2] = xo;
            p->scr[3] = yo;
        } else {
            float x = 0, y = 0, w = gw, h = gh;
            if (vp->width && vp->height)
                x = (float)vp->x, y = (float)vp->y, w = (float)vp->width, h = (float)vp->height;
            p->scr[0] = 0.5f * w / sx;
            p->scr[1] = -0.5f * h / sy;
            p->scr[2] = (0.5f * w + x) / sx + xo;
            p->scr[3] = (0.5f * h + y) / sy + yo;
        }
    }
    if (combiners && bumped(1)) {
        p->bump[0] = half2(rec(1)[22], rec(1)[23]);
        p->bump[1] = half2(rec(1)[24], rec(1)[25]);
    }
    if (combiners && bumped(2)) {
        p->bump[2] = half2(rec(2)[22], rec(2)[23]);
        p->bump[3] = half2(rec(2)[24], rec(2)[25]);
    } else if (c->key[combiners ? 444 : 212] & HLE_W_SLOPE) {
        // The slope stage's drawing columns, in the pixels of its positions (the guest's, one across
        // for each of an anti-aliased target's samples): the first and the past-last; then its first row.
        int64_t r[4] = {0, 0, t->def.width, t->def.height};
        clip_rect(t, vp, r);
        int64_t ax = sx > 1 ? (int64_t)sx : 1, lo = r[0] / ax, hi = (r[0] + r[2] + ax - 1) / ax;
        lo = lo < 0 ? 0 : lo > 0x7FFF ? 0x7FFF : lo;
        hi = hi < lo ? lo : hi > 0x7FFF ? 0x7FFF : hi;
        p->bump[2] = (uint32_t)lo | (uint32_t)hi << 16;
        int64_t ay = sy > 1 ? (int64_t)sy : 1, top = r[1] / ay;
        p->bump[3] = (uint32_t)(top < 0 ? 0 : top > 0x7FFF ? 0x7FFF : top);
    }
}

static void send_push(VkCommandBuffer cmd, const Push *p)
{
    HleRecState &r = g_dr.rec;
    if (r.valid && !memcmp(r.push, p, sizeof *p))
        return;
    memcpy(r.push, p, sizeof *p);
    const VolkDeviceTable &t = g_hvk.table;
    if (g_hvk.caps.push) {
        t.vkCmdPushConstants(cmd, g_dr.layout, hle_push_stages(), 0, sizeof *p, p);
    } else {
        if (g_dr.push_used > HLE_PUSH_REGION - sizeof *p) {
            static uint8_t s_told;
            if (!s_told) {
                s_told = 1;
                hle_log(k_tag, "push blocks: a command buffer's %u KiB are used up: its later draws keep the last "
                               "block (logged once)", HLE_PUSH_REGION / 1024);
            }
            return;
        }
        uint32_t off = g_dr.push_base + g_dr.push_used;
        memcpy(g_dr.push_map + off, p, sizeof *p);
        g_dr.push_used += sizeof *p;
        t.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 3, 1, &g_dr.set3, 1, &off);
    }
    g_dr.stats.push_sends++;
}

static void viewport_scissor(VkCommandBuffer cmd, const HleDrawCtx *c, const HleViewportCmd *vp)
{
    const HleSurf *t = c->target;
    const HleDrawCmd *d = c->draw;
    HleRecState &r = g_dr.rec;
    float v[6] = {0.0f, (float)t->height, (float)t->width, -(float)t->height, 0.0f, 1.0f};
    if (vp->width && vp->height && !d->program_hash && (d->fvf & 0x0E) != 4) {
        v[4] = vp->min_depth;
        v[5] = vp->max_depth;
    }
    const VolkDeviceTable &tb = g_hvk.table;
    if (!r.valid || memcmp(r.viewport, v, sizeof v)) {
        memcpy(r.viewport, v, sizeof v);
        VkViewport vk{v[0], v[1], v[2], v[3], v[4], v[5]};
        tb.vkCmdSetViewport(cmd, 0, 1, &vk);
        g_dr.stats.vp_sets++;
    }
    int64_t sc[4] = {0, 0, t->width, t->height};
    if (clip_rect(t, vp, sc))
        for (int i = 0; i < 4; i++)
            sc[i] *= t->scale;
    // Guest values: kept inside what Vulkan accepts.
    for (int i = 0; i < 4; i++)
        sc[i] = sc[i] < 0 ? 0 : sc[i] > 0x7FFF ? 0x7FFF : sc[i];
    if (g_hle_gpucut == HLE_CUT_FRAG || g_hle_gpucut == HLE_CUT_TRI)
        sc[0] = sc[1] = 0, sc[2] = sc[3] = 1;
    int32_t s32[4] = {(int32_t)sc[0], (int32_t)sc[1], (int32_t)sc[2], (int32_t)sc[3]};
    if (!r.valid || memcmp(r.scissor, s32, sizeof s32)) {
        memcpy(r.scissor, s32, sizeof s32);
        VkRect2D rect{{s32[0], s32[1]}, {(uint32_t)s32[2], (uint32_t)s32[3]}};
        tb.vkCmdSetScissor(cmd, 0, 1, &rect);
        g_dr.stats.sc_sets++;
    }
}

// Sets a dynamic state value when it differs from the one recorded.
template <class F> static void dyn(uint32_t &held, uint32_t v, F set)
{
    if (g_dr.rec.valid && held == v)
        return;
    held = v;
    set();
    g_dr.stats.dyn_sets++;
}

// Whether the draw rasterises lines: a line primitive, or triangles drawn as their edges.
static bool draws_lines(const HleDrawCtx *c)
{
    uint32_t topo = c->draw->topology;
    return topo == VK_PRIMITIVE_TOPOLOGY_LINE_LIST || topo == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP ||
           (topo >= VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST &&
            (c->key[HLE_KEY_FILL] == 1 || (c->key[HLE_KEY_LINES] && !(c->key[HLE_KEY_SMOOTH] & HLE_SMOOTH_POLYS))));
}

uint32_t hle_draw_line_width8()
{
    uint32_t v = g_dr.state.s[HLE_STATE_LINE_WIDTH];
    return v & 0x80000000u ? v & 0x1FF : 8;
}

// The device's line width for a draw its lines do not go through the geometry stage: the chip's at the
// target's render scale; the device draws nothing thinner than a pixel.
static float line_width(const HleDrawCtx *c)
{
    if (!draws_lines(c) || c->key[HLE_KEY_LINES])
        return 1.0f;
    float w = (float)hle_draw_line_width8() / 8.0f * (float)(c->target->scale ? c->target->scale : 1);
    float top = g_hvk.props.limits.lineWidthRange[1];
    return w < 1.0f ? 1.0f : w > top ? top : w;
}

static void dynamic_state(VkCommandBuffer cmd, const HleDrawCtx *c)
{
    const VolkDeviceTable &t = g_hvk.table;
    const uint8_t *k = c->key;
    const uint32_t *s = g_dr.state.s;
    HleRecState &r = g_dr.rec;
    if (g_hvk.caps.eds1) {
        dyn(r.cull, k[HLE_KEY_CULL], [&] { t.vkCmdSetCullMode(cmd, k[HLE_KEY_CULL]); });
        dyn(r.front, k[HLE_KEY_FRONT_FACE], [&] { t.vkCmdSetFrontFace(cmd, (VkFrontFace)k[HLE_KEY_FRONT_FACE]); });
        dyn(r.topology, c->draw->topology,
            [&] { t.vkCmdSetPrimitiveTopology(cmd, (VkPrimitiveTopology)c->draw->topology); });
        dyn(r.depth_test, k[HLE_KEY_DEPTH_TEST], [&] { t.vkCmdSetDepthTestEnable(cmd, k[HLE_KEY_DEPTH_TEST]); });
        dyn(r.depth_write, k[HLE_KEY_DEPTH_WRITE], [&] { t.vkCmdSetDepthWriteEnable(cmd, k[HLE_KEY_DEPTH_WRITE]); });
        dyn(r.depth_op, k[HLE_KEY_DEPTH_OP], [&] { t.vkCmdSetDepthCompareOp(cmd, (VkCompareOp)k[HLE_KEY_DEPTH_OP]); });
        dyn(r.stencil_test, k[HLE_KEY_STENCIL_TEST],
            [&] { t.vkCmdSetStencilTestEnable(cmd, k[HLE_KEY_STENCIL_TEST]); });
        uint32_t ops[4] = {k[HLE_KEY_STENCIL_FAIL], k[HLE_KEY_STENCIL_PASS], k[HLE_KEY_STENCIL_DEPTH_FAIL],
                           k[HLE_KEY_STENCIL_OP]};
        if (!r.valid || memcmp(r.stencil_ops, ops, sizeof ops)) {
            memcpy(r.stencil_ops, ops, sizeof ops);
            t.vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, (VkStencilOp)ops[0], (VkStencilOp)ops[1],
                                (VkStencilOp)ops[2], (VkCompareOp)ops[3]);
            g_dr.stats.dyn_sets++;
        }
    }
    bool bias = c->bias_on && !c->wdepth && !c->zfloat && !c->zint24;
    if (g_hvk.caps.eds2)
        dyn(r.depth_bias_on, bias, [&] { t.vkCmdSetDepthBiasEnable(cmd, bias); });
    float b[2] = {bias ? c->bias_units : 0.0f, bias ? c->bias_slope : 0.0f};
    if (!r.valid || memcmp(r.depth_bias, b, sizeof b)) {
        memcpy(r.depth_bias, b, sizeof b);
        t.vkCmdSetDepthBias(cmd, b[0], 0.0f, b[1]);
        g_dr.stats.dyn_sets++;
    }
    if (g_hvk.caps.wide_lines) {
        float w = line_width(c);
        uint32_t bits;
        memcpy(&bits, &w, 4);
        dyn(r.line_width, bits, [&] { t.vkCmdSetLineWidth(cmd, w); });
    }
    dyn(r.stencil_compare_mask, s[72] & 0xFF,
        [&] { t.vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, s[72] & 0xFF); });
    dyn(r.stencil_write_mask, s[73] & 0xFF,
        [&] { t.vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, s[73] & 0xFF); });
    dyn(r.stencil_reference, s[71] & 0xFF,
        [&] { t.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, s[71] & 0xFF); });
    if (c->rt) {
        uint32_t bc = s[75];
        float f[4] = {(float)(bc >> 16 & 255) / 255.0f, (float)(bc >> 8 & 255) / 255.0f, (float)(bc & 255) / 255.0f,
                      (float)(bc >> 24) / 255.0f};
        if (c->rt->vk_format == VK_FORMAT_R8_UNORM || c->rt->vk_format == VK_FORMAT_R8G8_UNORM) {
            float x = f[0];
            f[0] = f[2], f[2] = x;
        }
        if (!r.valid || memcmp(r.blend, f, sizeof f)) {
            memcpy(r.blend, f, sizeof f);
            t.vkCmdSetBlendConstants(cmd, f);
            g_dr.stats.dyn_sets++;
        }
    }
}

static void vertex_input(VkCommandBuffer cmd, const HleDrawCtx *c)
{
    const VolkDeviceTable &t = g_hvk.table;
    const HleDrawInput &in = c->in;
    HleRecState &r = g_dr.rec;
    bool changed = !r.valid || r.vi_bindings != in.bindings || r.vi_attributes != in.attributes;
    for (uint32_t i = 0; !changed && i < in.bindings; i++)
        changed = r.vi_bind[i].stride != in.bind[i].stride;
    for (uint32_t i = 0; !changed && i < in.attributes; i++)
        changed = r.vi_attr[i].location != in.attr[i].location || r.vi_attr[i].binding != in.attr[i].binding ||
                  r.vi_attr[i].format != in.attr[i].format || r.vi_attr[i].offset != in.attr[i].offset;
    if (changed) {
        r.vi_bindings = in.bindings;
        r.vi_attributes = in.attributes;
        memcpy(r.vi_bind, in.bind, sizeof r.vi_bind);
        memcpy(r.vi_attr, in.attr, sizeof r.vi_attr);
        if (g_hvk.caps.vids) {
            t.vkCmdSetVertexInputEXT(cmd, in.bindings, in.bind, in.attributes, in.attr);
            g_dr.stats.vi_sets++;
        }
    }
    bool bufs_same = r.valid;
    for (uint32_t i = 0; bufs_same && i < in.bindings; i++)
        bufs_same = r.vb[i] == in.buffer[i] && r.vb_off[i] == in.offset[i];
    // Without per-draw vertex input a new layout means a new pipeline, which wants its buffers again.
    if (bufs_same && (g_hvk.caps.vids || !changed))
        return;
    memcpy(r.vb, in.buffer, sizeof r.vb);
    memcpy(r.vb_off, in.offset, sizeof r.vb_off);
    if (!in.bindings)
        return;
    if (!g_hvk.caps.vids && g_hvk.caps.eds1) {
        VkDeviceSize strides[16];
        for (uint32_t i = 0; i < in.bindings; i++)
            strides[i] = in.bind[i].stride;
        t.vkCmdBindVertexBuffers2(cmd, 0, in.bindings, in.buffer, in.offset, nullptr, strides);
    } else {
        t.vkCmdBindVertexBuffers(cmd, 0, in.bindings, in.buffer, in.offset);
    }
    g_dr.stats.vb_binds++;
}

// What a draw takes from a target surface.
struct HleSurfSig {
    HleSurf *s;
    VkImage image;
    uint32_t vk_format, aspect, width, height, scale, guest_width, guest_height;
};

static HleSurfSig surf_sig(HleSurf *s)
{
    HleSurfSig g;
    memset(&g, 0, sizeof g);
    if (s)
        g = {s, s->image, s->vk_format, s->aspect, s->width, s->height, s->scale, s->def.width, s->def.height};
    return g;
}

// Recent draws: a draw whose record, state, viewport and targets equal one of them reuses its key,
// pipeline, Push block and vertex input instead of building them again. The Push block holds the
// texture slots, so a memo is stale once any texture id changed its slot; a draw that samples a
// surface is never reused, as its slot follows the surface's views, layout and snapshots.
struct HleDrawMemo {
    uint8_t valid;
    uint8_t surfaces;   // a stage names an id that is not a texture image
    uint64_t tex_gen;
    HleDrawCmd draw;
    HleSurfSig rt, ds;
    uint32_t rscale;
    HleViewportCmd vp;
    HleDrawState state;
    uint64_t state_serial;
    VkPipeline pipe;
    Push push;
    HleDrawCtx ctx;
};

#define DRAW_MEMOS 4u
static HleDrawMemo s_memo[DRAW_MEMOS];
static uint32_t s_memo_count, s_memo_next, s_memo_last;
static const HleDrawMemo *s_drawn;   // the memo of the draw recorded last

void hle_draw_memo_forget()
{
    for (HleDrawMemo &m : s_memo)
        m.valid = 0;
    s_memo_count = 0;
    s_drawn = nullptr;
}

static HleDrawMemo *memo_find(const HleDrawCmd *d, const HleSurfSig &rt, const HleSurfSig &ds, const HleViewportCmd *vp)
{
    for (uint32_t k = 0; k < s_memo_count; k++) {
        HleDrawMemo *m = &s_memo[(s_memo_last + DRAW_MEMOS - k) % DRAW_MEMOS];
        if (m->valid && !m->surfaces && m->tex_gen == g_dr.tex_gen && !memcmp(&m->draw, d, sizeof *d) && !memcmp(&m->rt, &rt, sizeof rt) && !memcmp(&m->ds, &ds, sizeof ds) &&
            m->rscale == g_hle_rscale && !memcmp(&m->vp, vp, sizeof *vp) &&
            (m->state_serial == g_dr.state_serial || !memcmp(&m->state, &g_dr.state, sizeof m->state))) {
            m->state_serial = g_dr.state_serial;
            return m;
        }
    }
    return nullptr;
}

// Whether everything the record places in the upload arena lies inside it (64-bit sums): the GPU
// reads these ranges without bounds checks.
static_assert(HLE_VSH_CONST_BYTES <= HLE_CONSTS_STIPPLE, "a program's constants end before the stipple rows");
static_assert(HLE_VSH_LIT_CONST_BYTES == HLE_CONSTS_LIT_BYTES, "a lit program's block is the shader's");
static bool in_arena(const HleDrawCmd *d)
{
    uint64_t cap = g_harena.arena.capacity;
    uint32_t block = d->light & HLE_DRAW_LIT_PROGRAM ? HLE_CONSTS_LIT_BYTES : HLE_CONSTS_BYTES;
    if (d->program_hash && (uint64_t)d->consts_off + block > cap)
        return false;
    if (!d->program_hash && d->ff_consts != -1 && (d->ff_consts < 0 || (uint64_t)d->ff_consts + HLE_FF_CONST_BYTES > cap))
        return false;
    if (d->index_off != HLE_DRAW_NO_INDEX && (uint64_t)d->index_off + 2ull * d->count > cap)
        return false;
    uint32_t nb = d->nbind < 16 ? d->nbind : 16;
    bool plain = d->index_off == HLE_DRAW_NO_INDEX;
    for (uint32_t i = 0; i < nb; i++) {
        if ((d->inplace_mask >> i) & 1)
            continue;
        if (d->bind_off[i] >= cap || (plain && d->bind_off[i] + (uint64_t)d->count * d->bind_stride[i] > cap))
            return false;
    }
    if (!nb && !((d->inplace_mask >> 31) & 1) && d->vertex_off >= cap)
        return false;
    if (d->const_colour && (uint64_t)d->const_colour - 1 + 16 > cap)
        return false;
    return true;
}

// Binds the pipeline, constants, viewport, scissor, textures, Push block, dynamic state and vertex
// input of a draw, each only when it differs from what the command buffer holds.
static void bind_all(VkCommandBuffer cmd, const HleDrawCtx &c, const HleDrawCmd *d, const HleViewportCmd *vp,
                     VkPipeline pipe, VkDescriptorSet tex, const Push *push)
{
    const VolkDeviceTable &t = g_hvk.table;
    HleRecState &rs = g_dr.rec;
    if (!rs.valid || rs.pipeline != pipe) {
        t.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        rs.pipeline = pipe;
        g_dr.stats.pipe_binds++;
    }
    if (!rs.valid && g_hvk.caps.eds2)
        t.vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    VkDescriptorSet cs = VK_NULL_HANDLE;
    uint32_t coff = 0;
    if (d->program_hash)
        cs = d->light & HLE_DRAW_LIT_PROGRAM ? g_dr.set1_lit : g_dr.set1_program, coff = d->consts_off;
    else if (c.uses_ff_consts)
        cs = g_dr.set1_ff, coff = (uint32_t)d->ff_consts;
    if (cs && (!rs.valid || rs.const_set != cs || rs.const_offset != coff)) {
        t.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 1, 1, &cs, 1, &coff);
        rs.const_set = cs;
        rs.const_offset = coff;
        g_dr.stats.set1_binds++;
    }
    // A stippled polygon's pattern rows follow its constants.
    if (c.key[HLE_KEY_STIPPLE]) {
        uint32_t soff = d->consts_off + HLE_CONSTS_STIPPLE;
        if (!rs.valid || rs.stipple_offset != soff) {
            t.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, HLE_STIPPLE_SET, 1,
                                      &g_dr.stipple_set, 1, &soff);
            rs.stipple_offset = soff;
        }
    }
    viewport_scissor(cmd, &c, vp);
    if (!rs.valid || rs.texture_set != tex) {
        t.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 0, 1, &tex, 0, nullptr);
        rs.texture_set = tex;
    }
    send_push(cmd, push);
    dynamic_state(cmd, &c);
    vertex_input(cmd, &c);
}

int hle_draw_cmd_draw(const HleDrawCmd *d, VkCommandBuffer cmd, uint32_t rt, uint32_t ds, const HleViewportCmd *vp)
{
    if (!g_dr.ready || !g_dr.state_valid)
        return drop(d, 0, rt, ds);
    if (!in_arena(d))
        return drop(d, 7, rt, ds);
    HleSurf *r = rt ? hle_surf_get(rt) : nullptr, *z = ds ? hle_surf_get(ds) : nullptr;
    r = r && r->image ? r : nullptr;
    z = z && z->image ? z : nullptr;
    if (!r && !z)
        return drop(d, 1, rt, ds);
    if (g_hle_draw_dbg && hle_draw_dbg(d))
        return drop(d, 2, rt, ds);
    HleSurfSig rsig = surf_sig(r), zsig = surf_sig(z);
    HleDrawMemo *m = memo_find(d, rsig, zsig, vp);
    bool hit = m != nullptr;
    if (!m) {
        m = &s_memo[s_memo_next];
        m->valid = 0;   // until this draw's context is complete
        HleDrawCtx &c = m->ctx;
        c.rt = r;
        c.ds = z;
        c.target = r ? r : z;
        c.draw = d;
        if (!hle_draw_key(&c))
            return drop(d, 3, rt, ds);
        c.key[HLE_KEY_DEPTH_OP] = (uint8_t)hle_draw_probe_depth_op(d->program_hash, c.key[HLE_KEY_DEPTH_OP]);
        hle_pipeline_take_async();
        // The target's last two frames tell whether it is in play: a draw left out while its pipeline
        // builds then costs one frame of a picture that is only shown. A new target's first picture, and
        // a target something read in its previous frame (the CPU, a copy, a later draw), wait for the
        // pipeline instead: the reader would keep a picture without the draw.
        uint64_t frame = hle_back_swap_count() + 1;
        if (c.target->last_swap != frame) {
            c.target->prev_swap = c.target->last_swap;
            c.target->last_swap = frame;
        }
        uint64_t prev = c.target->prev_swap;
        bool may_queue = prev && frame - prev <= HLE_IN_PLAY_FRAMES && !hle_surf_read_since(r, prev) &&
                         !hle_surf_read_since(z, prev);
        bool building;
        m->pipe = hle_pipeline_get(c.key, may_queue, &building);
        if (!m->pipe) {
            if (building)
                c.target->skip_swap = frame;
            return drop(d, building ? 5 : 4, rt, ds);
        }
        fill_push(&c, vp, &m->push);
        memcpy(&m->draw, d, sizeof *d);
        m->rt = rsig;
        m->ds = zsig;
        m->rscale = g_hle_rscale;
        memcpy(&m->vp, vp, sizeof *vp);
        memcpy(&m->state, &g_dr.state, sizeof m->state);
        m->state_serial = g_dr.state_serial;
        m->tex_gen = g_dr.tex_gen;
        m->surfaces = 0;
        for (uint32_t st = 0; st < HLE_DRAW_STAGES; st++)
            m->surfaces |= d->textures[st] && !hle_draw_tex_find(d->textures[st]);
        m->valid = 1;
        s_memo_last = s_memo_next;
        s_memo_next = (s_memo_next + 1) % DRAW_MEMOS;
        s_memo_count += s_memo_count < DRAW_MEMOS;
    }
    HleDrawCtx &c = m->ctx;
    c.draw = d;
    if (draws_lines(&c) && hle_draw_line_width8() == 0)
        return 1;   // lines of no width cover no pixel
    if (((c.key[HLE_KEY_LINES] >> HLE_LINES_CULL_SHIFT) & 3) == 3)
        return 1;   // every triangle culled
    VkPipeline pipe = m->pipe;
    Push push = m->push;
    if (hle_draw_debug()->snap_bias)
        push.flags |= HLE_PUSH_SNAP_BIAS;
    VkDescriptorSet tex = hle_draw_texture_set(push.tex);
    if (!tex)
        return drop(d, 6, rt, ds);

    const VolkDeviceTable &t = g_hvk.table;
    HleRecState &rs = g_dr.rec;
    if (hle_draw_debug()->norec & 1)
        hle_draw_state_lost();
    // The same draw as the one recorded last and nothing bound since: only the draw call again.
    if (!(hit && rs.valid && m == s_drawn && tex == rs.texture_set))
        bind_all(cmd, c, d, vp, pipe, tex, &push);
    s_drawn = m;
    if (c.ds && (c.key[HLE_KEY_DEPTH_WRITE] || (c.key[HLE_KEY_STENCIL_TEST] && (g_dr.state.s[73] & 0xFF))))
        hle_surf_written(c.ds);
    hle_draw_count(d, c.in.first_vertex);
    hle_draw_diag(&c, &push, rt);
    int32_t probe = hle_draw_probe_begin(cmd, d, c.in.first_vertex, pipe);
    // The GPU cut keeps the state and leaves out the draw call, or all but its first three vertices.
    uint32_t count = g_hle_gpucut == HLE_CUT_TRI && d->count > 3 ? 3 : d->count;
    bool call = g_hle_gpucut != HLE_CUT_DRAW;
    // A probed draw keeps its own draw call so that its query counts it alone; outlines whose flat colour
    // follows the primitive's number within the draw are never joined.
    bool join = call && probe < 0 && g_hle_gpucut != HLE_CUT_TRI &&
                !(c.key[HLE_KEY_LINES] & HLE_LINES_FIRST_EDGE);
    if (call && d->index_off != HLE_DRAW_NO_INDEX) {
        const uint16_t *ix = (const uint16_t *)((const uint8_t *)g_harena.mapped + d->index_off);
        if (!(join && hle_batch_indexed(cmd, d->topology, ix, d->index_off / 2, count, c.in.first_vertex))) {
            hle_batch_flush(cmd);   // the batch binds its own index buffer when recorded
            hle_draw_ibuf_use(cmd);
            t.vkCmdDrawIndexed(cmd, count, 1, d->index_off / 2, (int32_t)c.in.first_vertex, 0);
        }
    } else if (call && !(join && hle_batch_draw(cmd, d->topology, c.in.first_vertex, count))) {
        t.vkCmdDraw(cmd, count, 1, c.in.first_vertex, 0);
    }
    hle_draw_probe_end(cmd, probe);
    rs.valid = 1;
    g_dr.stats.draws++;
    g_dr.stats.vertices += d->count;
    if (d->program_hash)
        g_dr.stats.program_draws++;
    return 1;
}
