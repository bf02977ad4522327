/*
 * Turns one guest clear into an op_clear record in the ring. Format, clear values and rectangle
 * come from the register state at the time of the clear. Coherence work surrounds the record:
 * before it, memory the CPU wrote is taken in or forgotten; after it, the targets are marked
 * changed and handed to coh_drawn. How much the first half has to do depends on whether the clear
 * replaces the whole target.
 */
#include "hw/xbox/hle/pb/pbd_clear.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_draw.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "native/core/log.h"

enum : uint32_t {
    K_SURF_FORMAT = 0x0208,
    K_CONTROL = 0x0290,
    K_ZS_CLEAR = 0x1D8C,
    K_COLOR_CLEAR = 0x1D90,
    K_CLEAR_H = 0x1D98,
    K_CLEAR_V = 0x1D9C,
};

static uint64_t g_clears;

void pbd_clear_reset()
{
    g_clears = 0;
}

uint64_t pbd_clears()
{
    return g_clears;
}

void pbd_clears_set(uint64_t clears)
{
    g_clears = clears;
}

// Scales each field to 0-255 with a multiply and a shift, rounding down: 31 * 2156535 >> 18 is
// 255, and 16 gives 131. The products fit in 32 bits.
static uint32_t expand_565(uint32_t v)
{
    uint32_t b = (v & 0x1F) * 2156535u >> 18, g = ((v >> 5) & 0x3F) * 4244475u >> 20;
    uint32_t r = ((v >> 11) & 0x1F) * 2156535u >> 18;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// X1R5G5B5: the value's low 15 bits, the top bit as the format has it (alpha 0 or 1).
static uint32_t expand_x555(uint32_t v, bool one)
{
    uint32_t b = (v & 0x1F) * 2156535u >> 18, g = ((v >> 5) & 0x1F) * 2156535u >> 18;
    uint32_t r = ((v >> 10) & 0x1F) * 2156535u >> 18;
    return (one ? 0xFF000000u : 0) | r << 16 | g << 8 | b;
}

// A 16-bit surface takes the value's low 16 bits as its pixel.
static uint32_t clear_colour(uint32_t surf_format, uint32_t colour)
{
    switch (surf_format & 0xF) {
    case 1: return expand_x555(colour, false);
    case 2: return expand_x555(colour, true);
    case 3: return expand_565(colour);
    default: return colour;
    }
}

// With a 24-bit depth format the stencil is the low byte and the depth lies above it: integer
// 0xFFFFFF00 gives depth 1.0 and stencil 0. Other formats have no stencil, and an integer depth
// uses the low 16 bits, so 0xFFFF is 1.0.
void pbd_clear_values(uint32_t surf_format, uint32_t control, uint32_t zs, uint32_t colour, HleClearCmd *out)
{
    out->colour = clear_colour(surf_format, colour);
    bool is_float = (control >> 12) & 1;
    if (((surf_format >> 4) & 0xF) == 2) {
        out->stencil = zs & 0xFF;
        out->depth = is_float ? hle_zfloat_stored(zs >> 8, true) : (float)((double)(zs >> 8) / 16777215.0);
    } else {
        out->stencil = 0;
        out->depth = is_float ? hle_zfloat_stored(zs, false) : (float)((double)(zs & 0xFFFF) / 65535.0);
    }
}

void pbd_clear(uint32_t value)
{
    pbd_sync_rt();
    const HlePbdTargets *t = pbd_targets();
    if (!t->colour && !t->depth)
        return;
    int64_t sx = t->aa_x > 1 ? t->aa_x : 1, sy = t->aa_y > 1 ? t->aa_y : 1;
    uint32_t ch = hle_pbd_reg(K_CLEAR_H), cv = hle_pbd_reg(K_CLEAR_V);
    // The register's right and bottom edges are inclusive, hence the plus one: 0x027F0000 with a
    // horizontal scale of 2 gives x0 = 0 and x1 = 1280.
    int64_t x0 = sx * (ch & 0xFFFF), x1 = sx * ((ch >> 16) + 1), y0 = sy * (cv & 0xFFFF), y1 = sy * ((cv >> 16) + 1);
    HleClearCmd c{};
    c.flags = value & 0xF3;
    pbd_clear_values(hle_pbd_reg(K_SURF_FORMAT), hle_pbd_reg(K_CONTROL), hle_pbd_reg(K_ZS_CLEAR),
                     hle_pbd_reg(K_COLOR_CLEAR), &c);
    // A rectangle covering the target leaves rects at 0, which the tests below take as a whole
    // clear.
    if (x0 > 0 || y0 > 0 || x1 < t->width || y1 < t->height) {
        c.rects = 1;
        c.rect[0][0] = (int32_t)x0;
        c.rect[0][1] = (int32_t)y0;
        c.rect[0][2] = (int32_t)x1;
        c.rect[0][3] = (int32_t)y1;
    }
    if (pbd_draw_log_armed())
        hle_log("Morvo-hle-pb", "clear %02x rt %u ds %u colour %08x z %g s %u rect %d,%d-%d,%d of %ux%u", c.flags,
                t->colour, t->depth, c.colour, c.depth, c.stencil, (int)x0, (int)y0, (int)x1, (int)y1, t->width,
                t->height);
    // A clear of every channel of the whole target needs nothing of the guest's memory.
    if (c.flags & 0xF0) {
        bool whole = !c.rects && (c.flags & 0xF0) == 0xF0;
        // Must come before pbd_coh_before_write, which drops the idle flag this call tests.
        rt_first_land(whole);
        pbd_alias_sync_due(pbd_surf(t->colour), whole);
        pbd_coh_before_write(pbd_surf(t->colour), whole);
    }
    // A whole clear of the buffer's every bit (a 16-bit one has no stencil) replaces every word.
    bool z24 = ((hle_pbd_reg(K_SURF_FORMAT) >> 4) & 0xF) == 2;
    bool zwhole = !c.rects && (c.flags & 1) && (!z24 || (c.flags & 2));
    if (c.flags & 3)
        pbd_coh_before_depth(pbd_surf(t->depth), zwhole);
    if (HleClearCmd *r = (HleClearCmd *)pbd_ring(op_clear, sizeof c))
        *r = c;
    if (c.flags & 0xF0) {
        pbd_content_changed(pbd_surf(t->colour));
        coh_drawn(pbd_surf(t->colour));
    }
    if (c.flags & 3) {
        HlePbdSurf *z = pbd_surf(t->depth);
        pbd_content_changed(z);
        coh_drawn(z);
        // What a whole clear leaves in its memory whichever way it is read.
        if (z && zwhole) {
            // Read after pbd_content_changed, so the word is tied to the content this clear made.
            z->zclear_seq = z->content_seq;
            z->zclear_word = hle_pbd_reg(K_ZS_CLEAR);
        }
    }
    g_clears++;
}
