// Draw diagnostics: the pixel-shader dump and the capped logs of unusual draws.
#include "hw/xbox/hle/vk/diag/draw_diag.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/shader/ff_gen.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/pipe_key.h"
#include "hw/xbox/hle/shader/psh.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/diag/draw_psframe.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Writes log lines that describe draws, for tracing a wrong picture back to shader and state.
// hle_draw_diag is the entry for a draw: it details draws of one selected swap, and separately
// keeps capped logs of point, cube and sampled combiner draws. The loggers combine the draw
// record, the pipeline key, the push block and the state block g_dr.state, and read vertices and
// constants from mapped memory after a bounds check. g_diag holds the counters and the lists of
// programs already written, which hle_draw_diag_reset clears.
static const char *const k_tag = "Morvo-hle-pipe";

#define DIAG_PSDRAW_EVERY 97u   // draws between two sampled combiner draws

// Slots of the draw-state block read here; a texture stage's record is 32 slots from ST_STAGE.
#define ST_FOG_ON 92u
#define ST_FOG_KIND 93u
#define ST_POINT_SIZE 116u      // f32 size, then the minimum (117)
#define ST_POINT_SPRITES 118u
#define ST_POINT_SCALE 119u     // scaling on, then f32 a, b, c and the maximum (120-123)
#define ST_COMBINERS 313u
#define ST_STAGE 166u

static struct {
    int8_t pslog;                                   // MORVO_HLE_PSLOG set; -1 not read yet
    uint32_t points;                                // point draws logged
    uint64_t vdumped[HLE_DIAG_PROGRAMS];            // programs the dump wrote
    uint32_t nvdumped;
    uint32_t cubes;                                 // cube draws counted
    uint64_t cube_progs[HLE_DIAG_CUBE_PROGRAMS];    // programs the cube log wrote
    uint32_t ncube_progs;
    uint32_t psdraws;                               // psdraw logs written
} g_diag = {.pslog = -1};

void hle_draw_diag_reset()
{
    g_diag = {};
    // Zero would count as a setting that was read and found off; -1 makes the next hle_draw_diag
    // read it again.
    g_diag.pslog = -1;
}

static float f32(uint32_t w)
{
    float f;
    // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0.
    memcpy(&f, &w, 4);
    return f;
}

// The program with that hash when its tokens are known.
static const HleVshProgram *program(uint64_t hash)
{
    const HleVshProgram *p = hle_draw_program(hash);
    // Programs without tokens count as unknown, so callers need a single null check before they
    // read p->tokens.
    return p && p->tokens ? p : nullptr;
}

static void token_lines(const uint32_t *tokens, uint32_t slots)
{
    for (uint32_t s = 0; s < slots; s++) {
        // A slot is four 32-bit words, so slot 3 starts at word 12.
        const uint32_t *t = tokens + 4 * s;
        hle_log(k_tag, "  vtok %u: %08x %08x %08x %08x", s, t[0], t[1], t[2], t[3]);
    }
}

void hle_draw_diag_tokens(uint64_t hash, const uint32_t *tokens, uint32_t slots)
{
    hle_log(k_tag, "vtok %016llx slots=%u", (unsigned long long)hash, slots);
    token_lines(tokens, slots);
}

// Whether hash is new to the list; a new one is remembered while there is room.
static bool remember(uint64_t *list, uint32_t *n, uint32_t cap, uint64_t hash)
{
    for (uint32_t i = 0; i < *n; i++)
        if (list[i] == hash)
            return false;
    // Once the list is full, a hash that is not in it still returns true, so its program is
    // written again each time it comes up.
    if (*n < cap)
        list[(*n)++] = hash;
    return true;
}

static void hex_bytes(char *out, size_t size, const uint8_t *p, uint32_t n)
{
    size_t len = 0;
    out[0] = 0;
    // A byte takes two digits, and the condition keeps room for them and the terminator. Output
    // that does not fit is cut at a whole byte.
    for (uint32_t i = 0; i < n && len + 3 < size; i++)
        len += (size_t)snprintf(out + len, size - len, "%02x", p[i]);
}

static void dump_program(const HleVshProgram *p, const HleDrawCmd *d)
{
    const uint32_t *a = d->attr;
    hle_log(k_tag, "  vsh %016llx slots=%u attr: %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x",
            (unsigned long long)p->hash, p->slots, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
            a[11], a[12], a[13], a[14], a[15]);
    token_lines(p->tokens, p->slots);
    // The constants are 16 bytes each and start at consts_off in the arena. The sum is made in 64
    // bits so that a large offset cannot wrap past the capacity check; without a valid range only
    // the tokens are logged.
    if ((uint64_t)d->consts_off + HLE_CONSTS_COUNT * 16u > g_harena.arena.capacity || !g_harena.mapped)
        return;
    const uint32_t *c = (const uint32_t *)((const uint8_t *)g_harena.mapped + d->consts_off);
    for (uint32_t i = 0; i < HLE_CONSTS_COUNT; i += 4) {
        // i counts four-word registers, and a line shows four of them: i = 4 starts at word 16 and
        // prints c4 to c7.
        const uint32_t *w = c + 4 * i;
        hle_log(k_tag, "  c%u: %g %g %g %g | %g %g %g %g | %g %g %g %g | %g %g %g %g", i, f32(w[0]), f32(w[1]),
                f32(w[2]), f32(w[3]), f32(w[4]), f32(w[5]), f32(w[6]), f32(w[7]), f32(w[8]), f32(w[9]), f32(w[10]),
                f32(w[11]), f32(w[12]), f32(w[13]), f32(w[14]), f32(w[15]));
    }
}

// Binding b's first bytes of vertex v, or null when they are not addressable.
static const uint8_t *vertex_bytes(const HleDrawCmd *d, uint32_t b, uint32_t v, uint32_t len)
{
    // Computed in 64 bits so that offset plus stride times index cannot wrap. Offset 0x1000 with
    // stride 32 puts vertex 1 at 0x1020.
    uint64_t at = (uint64_t)d->bind_off[b] + (uint64_t)d->bind_stride[b] * v;
    // A set bit in inplace_mask makes the offset an address for hle_pa_ptr, which has to fit 32
    // bits; otherwise it is a position in the arena and is checked against its capacity.
    if ((d->inplace_mask >> b) & 1)
        return at + len <= 0xFFFFFFFFull ? hle_pa_ptr((uint32_t)at, len) : nullptr;
    if (!g_harena.mapped || at + len > g_harena.arena.capacity)
        return nullptr;
    return (const uint8_t *)g_harena.mapped + at;
}

// Each stage with a texture: the texture record or surface it samples and the stage's sampling state.
static void stage_lines(const HleDrawCmd *d)
{
    for (uint32_t st = 0; st < HLE_DRAW_STAGES; st++) {
        uint32_t id = d->textures[st];
        // An id may name a texture record or a surface. The texture is looked up first, and the
        // surface lookup runs only when that finds nothing.
        const HleTexImage *t = id ? hle_draw_tex_find(id) : nullptr;
        const HleSurf *sf = id && !t ? hle_surf_get(id) : nullptr;
        if (!t && !sf)
            continue;
        // Stage 2 starts at slot 166 + 64 = 230, and the r[] indices below are relative to that.
        const uint32_t *r = &g_dr.state.s[ST_STAGE + 32 * st];
        bool general = sf && (sf->multi || sf->layout == VK_IMAGE_LAYOUT_GENERAL);
        hle_log(k_tag,
                "  t%u %s xfmt=0x%x %ux%ux%u%s lv=%u f=%u%s addr=%u,%u,%u filt=%u,%u,%u maxmip=%u bias=%08x tci=%x "
                "ttf=%x",
                st, t ? "tex" : "surf", t ? t->format : sf->def.format, t ? t->width : sf->def.width,
                t ? t->height : sf->def.height, t ? t->depth : 1u, t && t->is_3d ? " vol" : "",
                t ? t->levels : sf->levels, t ? t->vk_format : sf->vk_format, general ? " general" : "", r[0], r[1],
                r[2], r[3], r[4], r[5], r[7], r[6], r[28], r[21]);
    }
}

// The swap whose pixel shaders are dumped is being drawn, and the draw is not above the count limit.
static bool dumped(const HleDrawCmd *d)
{
    const HleDrawDebug *dbg = hle_draw_debug();
    // A negative psf_frame turns the dump off, and a psf_maxn of 0 means no limit on the count.
    return dbg->psf_frame >= 0 && hle_back_swap_count() == (uint64_t)dbg->psf_frame &&
           (!dbg->psf_maxn || d->count <= dbg->psf_maxn);
}

static void psframe_log(const HleDrawCtx *c, const Push *push, uint32_t rt)
{
    const HleDrawDebug *dbg = hle_draw_debug();
    const HleDrawCmd *d = c->draw;
    HlePshKey k;
    // The key is a byte array with no promised alignment for HlePshKey, so the part is copied out
    // instead of being read through a cast pointer.
    memcpy(&k, c->key + HLE_KEY_PSH, sizeof k);
    uint64_t h = 0x14650FB0739D0383ull;
    // Mixes as FNV-1a does, xor then multiply, over the shader key, textures, target and
    // constants, so draws that differ in any of these normally get different hashes.
    auto fold = [&](uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
    for (uint32_t i = 0; i < sizeof k; i++)
        fold(c->key[HLE_KEY_PSH + i]);
    for (uint32_t t : d->textures)
        fold(t);
    // Small draws are told apart by their count, while counts of 7 and more all fold as 0: draws
    // of 4 and 6 vertices hash differently, draws of 100 and 2000 do not.
    fold(d->count < 7 ? d->count : 0);
    fold(rt);
    for (uint32_t i = 0; i < 16; i++)
        fold(push->psc[i]);
    // hle_draw_psframe_take decides by the hash whether this draw is logged; when it returns false
    // nothing is written.
    if (!hle_draw_psframe_take(h))
        return;
    const uint32_t *s = g_dr.state.s;
    const uint8_t *key = c->key;
    // The low byte of control is the number of combiner stages. The loops below also stop at 8,
    // since psc holds the second set of constants from index 8 on.
    uint32_t stages = k.control & 0xFF;
    hle_log(k_tag,
            "psf #%u n=%u rt=%u/%d tex=%u,%u,%u,%u modes=%05x count=%x final=%08x/%08x shadow=%x/%x dot=%x in=%x "
            "cmp=%x blend=%u %x/%x bc=%08x op=%x atest=%u/%x/%x z=%u/%u/%x cw=%x vsh=%016llx",
            dbg->psf_nseen, d->count, rt, c->rt ? (int)c->rt->vk_format : -1, d->textures[0], d->textures[1],
            d->textures[2], d->textures[3], k.tex_modes, k.control, k.final0, k.final1, k.shadow, k.shadow_fmt,
            k.dot_map, k.stage_input, k.clip_cmp, key[HLE_KEY_BLEND_ENABLE], key[HLE_KEY_SRC_FACTOR],
            key[HLE_KEY_DST_FACTOR], s[75], key[HLE_KEY_BLEND_EQ], k.alpha_test, k.alpha_func, s[61] & 0xFF,
            key[HLE_KEY_DEPTH_TEST], key[HLE_KEY_DEPTH_WRITE], key[HLE_KEY_DEPTH_OP], key[HLE_KEY_WRITE_MASK],
            (unsigned long long)d->program_hash);
    for (uint32_t st = 1; st < 4; st++) {
        // Each stage's mode takes 5 bits, so stage 2 sits in bits 10 to 14. Only modes 6 and 7 get
        // the extra line.
        uint32_t m = (k.tex_modes >> (5 * st)) & 31;
        if (m != 6 && m != 7)
            continue;
        // 166 is ST_STAGE. For stage 1 the record starts at slot 198, and r[22] to r[27] are slots
        // 220 to 225.
        const uint32_t *r = &s[166 + 32 * st];
        hle_log(k_tag, "  bump st%u: %g %g %g %g l %g %g", st, f32(r[22]), f32(r[23]), f32(r[24]), f32(r[25]),
                f32(r[26]), f32(r[27]));
    }
    if (s[ST_FOG_ON])
        hle_log(k_tag, "  fog: table mode %u start %g end %g density %g colour %08x (key %u)", s[ST_FOG_KIND],
                push->fog[0], push->fog[1], push->fog[2], push->fog_color, key[HLE_KEY_PSH_FOG]);
    if (d->program_hash) {
        const uint32_t *a = d->attr;
        hle_log(k_tag, "  a: %x %x %x %x %x %x stride=%u", a[0], a[1], a[2], a[3], a[4], a[5], d->bind_stride[0]);
        uint32_t nb = d->nbind < 6 ? d->nbind : 6;
        for (uint32_t b = 0; b < nb; b++) {
            // At most 24 bytes are shown, which is 48 hex digits and fits the 52-character
            // buffers.
            uint32_t stride = d->bind_stride[b], len = stride < 24 ? stride : 24;
            // A stride of 0 gives null pointers here, so the binding is skipped below along with
            // unreachable ones.
            const uint8_t *v0 = stride ? vertex_bytes(d, b, 0, len) : nullptr;
            const uint8_t *v1 = stride ? vertex_bytes(d, b, 1, len) : nullptr;
            if (!v0 || !v1 || stride > 4096)
                continue;
            char x0[52], x1[52];
            hex_bytes(x0, sizeof x0, v0, len);
            hex_bytes(x1, sizeof x1, v1, len);
            hle_log(k_tag, "  bind%u %s %08x stride %u: %s | %s", b, ((d->inplace_mask >> b) & 1) ? "pa" : "arena",
                    d->bind_off[b], stride, x0, x1);
        }
    }
    // The combiner and vertex details are kept for draws with a low shadow bit set or at most six
    // vertices, such as a quad.
    if ((k.shadow & 15) || d->count <= 6) {
        for (uint32_t st = 0; st < stages && st < 8; st++)
            hle_log(k_tag, "  comb%u rgb in=%08x out=%08x a in=%08x out=%08x fog=%u", st, k.rgb_in[st], k.rgb_out[st],
                    k.alpha_in[st], k.alpha_out[st], k.fog_mode);
        if (d->count <= 6 && d->nbind) {
            const uint32_t *a = d->attr;
            hle_log(k_tag, "  attr: %x %x %x %x %x %x | bind0 off=%u stride=%u", a[0], a[1], a[2], a[3], a[4], a[5],
                    d->bind_off[0], d->bind_stride[0]);
            uint32_t stride = d->bind_stride[0], len = stride < 176 ? stride : 176;
            // 1024 bytes hold four vertices of the largest accepted stride, 256, so this one check
            // covers each read in the loop. A draw whose binding has fewer bytes left logs no
            // vertices.
            if (stride >= 1 && stride <= 256 && vertex_bytes(d, 0, 0, 1024)) {
                for (uint32_t v = 0; v < 4; v++) {
                    // The 176-byte limit gives 352 hex digits, which leaves room for the
                    // terminator.
                    char x[360];
                    hex_bytes(x, sizeof x, vertex_bytes(d, 0, 0, 1024) + stride * v, len);
                    hle_log(k_tag, "  v%u: %s", v, x);
                }
            }
        }
    }
    if (d->program_hash) {
        const HleVshProgram *p = program(d->program_hash);
        // Tokens and constants are long, so a program is dumped at its first logged draw and
        // skipped later while the list remembers it. The constants shown are those of that first
        // draw.
        if (p && remember(g_diag.vdumped, &g_diag.nvdumped, HLE_DIAG_PROGRAMS, d->program_hash))
            dump_program(p, d);
    }
    for (uint32_t st = 0; st < stages && st < 8; st++)
        hle_log(k_tag, "  st%u rgb %08x>%05x a %08x>%05x c0=%08x c1=%08x", st, k.rgb_in[st], k.rgb_out[st],
                k.alpha_in[st], k.alpha_out[st], push->psc[st], push->psc[8 + st]);
    stage_lines(d);
}

static void texture_lines(const HleDrawCmd *d)
{
    for (uint32_t st = 0; st < HLE_DRAW_STAGES; st++) {
        const HleTexImage *t = d->textures[st] ? hle_draw_tex_find(d->textures[st]) : nullptr;
        // Surfaces used as textures are not found by hle_draw_tex_find and get no line here,
        // unlike in stage_lines.
        if (t)
            hle_log(k_tag, "  t%u id=%u xfmt=0x%x %ux%u levels=%u faces=%u vkfmt=%d", st, t->id, t->format, t->width,
                    t->height, t->levels, t->layers, (int)t->vk_format);
    }
}

static void psdraw_log(const HleDrawCtx *c, const Push *push)
{
    const HleDrawCmd *d = c->draw;
    const uint32_t *s = g_dr.state.s;
    uint32_t modes;
    // Only the tex_modes field is needed, so it is copied from its offset inside the key instead
    // of the whole structure.
    memcpy(&modes, c->key + HLE_KEY_PSH + offsetof(HlePshKey, tex_modes), 4);
    const uint32_t *p = push->psc;
    hle_log(k_tag,
            "psdraw tex=%05x c0=%08x %08x %08x c1=%08x %08x %08x fc=%08x %08x fog=%08x %.3g %.3g %.3g en=%u mode=%u "
            "tex=%u,%u,%u,%u",
            modes, p[0], p[1], p[2], p[8], p[9], p[10], p[16], p[17], push->fog_color, push->fog[0], push->fog[1],
            push->fog[2], s[92], s[93], d->textures[0], d->textures[1], d->textures[2], d->textures[3]);
    texture_lines(d);
    // cube_log also ends in this function, so cube draws use up the same HLE_DIAG_PSDRAWS
    // allowance as the sampled draws.
    g_diag.psdraws++;
}

static void cube_log(const HleDrawCtx *c, const Push *push)
{
    const HleDrawCmd *d = c->draw;
    HlePshKey k;
    memcpy(&k, c->key + HLE_KEY_PSH, sizeof k);
    const uint32_t *p = push->psc;
    hle_log(k_tag, "cube draw: count=%x final=%08x/%08x c0=%08x %08x %08x %08x c1=%08x %08x %08x %08x", k.control,
            k.final0, k.final1, p[0], p[1], p[2], p[3], p[8], p[9], p[10], p[11]);
    for (uint32_t st = 0; st < (k.control & 0xFF) && st < 8; st++)
        hle_log(k_tag, "  stage %u rgb %08x -> %05x  alpha %08x -> %05x", st, k.rgb_in[st], k.rgb_out[st],
                k.alpha_in[st], k.alpha_out[st]);
    const HleVshProgram *prog = d->program_hash ? program(d->program_hash) : nullptr;
    // This list is separate from the one of psframe_log, so a program can be written once by each
    // log.
    if (prog && remember(g_diag.cube_progs, &g_diag.ncube_progs, HLE_DIAG_CUBE_PROGRAMS, d->program_hash)) {
        const uint32_t *a = d->attr;
        hle_log(k_tag, "  vsh %016llx slots=%u in=%x attrs=%x %x %x %x %x", (unsigned long long)prog->hash,
                prog->slots, d->nbind, a[0], a[1], a[2], a[3], a[4]);
        // Same bounds rule as in dump_program: the whole constant block must lie in the mapped
        // arena, or its values are left out.
        if ((uint64_t)d->consts_off + HLE_CONSTS_COUNT * 16u <= g_harena.arena.capacity && g_harena.mapped) {
            const uint32_t *cs = (const uint32_t *)((const uint8_t *)g_harena.mapped + d->consts_off);
            // Register numbers, not word offsets: 58 reads words 232 to 235. A number added here
            // must stay below HLE_CONSTS_COUNT, which is all the check above covers.
            static const uint32_t k_shown[] = {58, 59, 97, 126, 128, 147, 148, 149, 150, 152, 163};
            for (uint32_t i : k_shown)
                hle_log(k_tag, "  c[%u] = %g %g %g %g", i, f32(cs[4 * i]), f32(cs[4 * i + 1]), f32(cs[4 * i + 2]),
                        f32(cs[4 * i + 3]));
        }
        for (uint32_t sl = 0; sl < prog->slots; sl += 2) {
            const uint32_t *t = prog->tokens + 4 * sl;
            // Two slots share a line. With an odd count, such as 5, the last line pairs slot 4
            // with zeros instead of reading past the tokens.
            uint32_t u[4] = {};
            if (sl + 1 < prog->slots)
                memcpy(u, t + 4, 16);
            hle_log(k_tag, "  vtok %u: %08x %08x %08x %08x %08x %08x %08x %08x", sl, t[0], t[1], t[2], t[3], u[0], u[1],
                    u[2], u[3]);
        }
    }
    psdraw_log(c, push);
}

// A draw of the dumped swap on the fixed-function pixel path (a program's) or vertex path (no program).
static void ff_log(const HleDrawCtx *c, const Push *push, uint32_t rt)
{
    const HleDrawCmd *d = c->draw;
    const uint8_t *key = c->key;
    HleFfPsKey k;
    memcpy(&k, key + HLE_KEY_FF_PS, sizeof k);
    if (d->program_hash) {
        char stages[208];
        size_t n = 0;
        stages[0] = 0;
        // snprintf returns the length it wanted, so n can pass the buffer size after a cut.
        // Testing n before each stage stops the loop then; otherwise the remaining size would wrap
        // to a huge value.
        for (uint32_t st = 0; st < k.stage_count && st < 4 && n < sizeof stages; st++) {
            const HleFfPsStage &b = k.stage[st];
            const uint32_t *w = b.words;
            n += (size_t)snprintf(stages + n, sizeof stages - n, " s%u %u/%u,%u a%u/%u,%u r%u t%u u%u k%u", st, w[0],
                                  w[2], w[3], w[4], w[6], w[7], w[8], b.has_texture, b.missing, b.alpha_kill);
        }
        hle_log(k_tag, "prog ff draw n=%u vsh=%016llx tex=%u,%u,%u,%u unset=%x stages=%u psprite=%u%s", d->count,
                (unsigned long long)d->program_hash, d->textures[0], d->textures[1], d->textures[2], d->textures[3],
                (uint32_t)(d->stage_flags & 15), k.stage_count, k.point_sprite, stages);
        // Draws with a vertex program stop here; the longer line below is for draws without one.
        return;
    }
    const HleSurf *t = c->target;
    const int32_t *sc = g_dr.rec.scissor;
    // c->target is read without a test and must be set, while a draw without a depth surface
    // prints ds=0.
    hle_log(k_tag,
            "ff draw n=%u prim=%u fvf=%x rt=%u %ux%u ds=%u sc=%d,%d %ux%u vp=%g,%g scr=%g,%g,%g,%g cull=%x ff=%x "
            "zt=%d zw=%u zf=%x stn=%d wmask=%x blend=%u atest=%u st0 tex=%u op=%u akill=%u",
            d->count, d->topology, d->fvf, rt, t->width, t->height, c->ds ? c->ds->id : 0, sc[0], sc[1],
            (uint32_t)sc[2], (uint32_t)sc[3], push->vp[0], push->vp[1], push->scr[0], push->scr[1], push->scr[2],
            push->scr[3], key[HLE_KEY_CULL], (uint32_t)d->ff_consts, key[HLE_KEY_DEPTH_TEST], key[HLE_KEY_DEPTH_WRITE],
            key[HLE_KEY_DEPTH_OP], key[HLE_KEY_STENCIL_TEST], key[HLE_KEY_WRITE_MASK], key[HLE_KEY_BLEND_ENABLE],
            k.alpha_test, d->textures[0], k.stage[0].words[0], k.stage[0].alpha_kill);
}

static void points_log(const HleDrawCtx *c)
{
    const HleDrawCmd *d = c->draw;
    const uint32_t *s = g_dr.state.s;
    const uint8_t *key = c->key;
    // Reads one slot of a stage's record: stage 3, slot 12 is 166 + 96 + 12 = 274.
    auto stage = [&](uint32_t st, uint32_t slot) { return s[ST_STAGE + 32 * st + slot]; };
    hle_log(k_tag,
            "points: n=%u fvf=0x%x prog=%d psh=%u sprite=%u size=%g min=%g scale=%u a=%g b=%g c=%g max=%g "
            "tex=%u,%u,%u,%u op=%u,%u,%u,%u aop=%u,%u,%u,%u tci=%x,%x,%x,%x blend=%u %x/%x z=%u/%u",
            d->count, d->fvf, d->program_hash != 0, s[ST_COMBINERS], s[ST_POINT_SPRITES], f32(s[ST_POINT_SIZE]),
            f32(s[ST_POINT_SIZE + 1]), s[ST_POINT_SCALE], f32(s[ST_POINT_SCALE + 1]), f32(s[ST_POINT_SCALE + 2]),
            f32(s[ST_POINT_SCALE + 3]), f32(s[ST_POINT_SCALE + 4]), d->textures[0], d->textures[1], d->textures[2],
            d->textures[3], stage(0, 12), stage(1, 12), stage(2, 12), stage(3, 12), stage(0, 16), stage(1, 16),
            stage(2, 16), stage(3, 16), stage(0, 28), stage(1, 28), stage(2, 28), stage(3, 28),
            key[HLE_KEY_BLEND_ENABLE], key[HLE_KEY_SRC_FACTOR], key[HLE_KEY_DST_FACTOR], key[HLE_KEY_DEPTH_TEST],
            key[HLE_KEY_DEPTH_WRITE]);
}

void hle_draw_diag(const HleDrawCtx *c, const Push *push, uint32_t rt)
{
    bool combiners = g_dr.state.s[ST_COMBINERS] != 0;
    // The swap dump works on its own settings and runs even when the capped logs below are off.
    if (dumped(c->draw)) {
        if (combiners)
            psframe_log(c, push, rt);
        else
            ff_log(c, push, rt);
    }
    // Read at the first draw after start or reset and then kept.
    if (g_diag.pslog < 0)
        g_diag.pslog = nc_settings()->morvo_hle_pslog;
    if (!g_diag.pslog)
        return;
    // Comes before the combiner test so that fixed-function point draws are logged as well.
    if (c->draw->topology == VK_PRIMITIVE_TOPOLOGY_POINT_LIST && g_diag.points < HLE_DIAG_POINTS) {
        g_diag.points++;
        points_log(c);
    }
    if (!combiners)
        return;
    const HleDrawCmd *d = c->draw;
    const HleTexImage *t3 = d->textures[3] ? hle_draw_tex_find(d->textures[3]) : nullptr;
    // Six layers mark a cube texture, and only stage 3 is examined. Once HLE_DIAG_CUBES is
    // reached, cube draws fall through to the sampled branch like any other combiner draw.
    if (t3 && t3->layers == 6 && g_diag.cubes < HLE_DIAG_CUBES) {
        g_diag.cubes++;
        cube_log(c, push);
    } else if (g_diag.psdraws < HLE_DIAG_PSDRAWS && g_dr.stats.draws % DIAG_PSDRAW_EVERY == 0) {
        // Reached when the draw counter is a multiple of 97, for example 97 or 194, which spreads
        // the limited number of lines over many draws.
        psdraw_log(c, push);
    }
}
