#include "hw/xbox/hle/pb/pbd_texrt.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_tex.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/tex/format.h"
#include "native/core/log.h"

static const char *const k_tag = "Morvo-hle-pb";

// A plain colour format (listed, neither block-compressed nor depth) of b bytes per texel.
static bool plain_colour(uint32_t code, uint32_t b)
{
    const HleFmtInfo *f = hle_fmt_info(code);
    return f && !(f->flags & (HLE_FMT_COMPRESSED | HLE_FMT_DEPTH)) && f->bits == 8 * b;
}

// A target that can be face `addr` of a cube of side `size` and b bytes per texel.
static bool face_target(const HlePbdSurf *s, uint32_t addr, uint32_t size, uint32_t b)
{
    const HleSurfaceDef &d = s->def;
    return d.id && !s->texture && !d.parent && d.addr == addr && d.width == size && d.height == size &&
           plain_colour(d.format, b) && (d.pitch == 0 || d.pitch == b * size);
}

uint32_t pbd_texrt_cube(uint32_t offset, uint32_t format)
{
    const HleFmtInfo *f = hle_fmt_info((format >> 8) & 0xFF);
    if (!(format & 4) || !f || !(f->flags & HLE_FMT_SWIZZLED) || f->bits < 8)
        return 0;
    uint32_t size = 1u << ((format >> 20) & 0xF), b = f->bits / 8u, levels = (format >> 16) & 0xF;
    uint64_t stride = 0;
    for (uint32_t l = 0; l < (levels ? levels : 1); l++) {
        uint64_t side = size >> l ? size >> l : 1;
        stride += side * side * b;
    }
    stride = (stride + 127) & ~127ull;
    uint32_t addr = offset & 0x0FFFFFFFu;
    if (addr + 6 * stride > 0x10000000ull)
        return 0;
    uint32_t n = pbd_surface_count();
    for (uint32_t i = 0; i < n; i++) {
        const HlePbdSurf *s = pbd_surf_nth(i);
        if (s->texture && s->def.addr == addr && s->def.width == size)
            return s->def.id;
    }
    uint32_t face_format = 0;
    for (uint32_t face = 0; face < 6; face++) {
        const HlePbdSurf *found = nullptr;
        for (uint32_t i = 0; i < n && !found; i++)
            if (face_target(pbd_surf_nth(i), addr + face * (uint32_t)stride, size, b))
                found = pbd_surf_nth(i);
        if (!found)
            return 0;
        if (face == 0)
            face_format = found->def.format;
    }
    HlePbdSurf *cube = pbd_surf_add();
    if (!cube)
        return 0;
    cube->def = {pbd_new_id(), face_format, size, size, addr, 0, 0, 0, 1, 6, 0, 0};
    cube->texture = 1;
    if (HleSurfaceDef *d = (HleSurfaceDef *)pbd_ring(op_surface_define, sizeof(HleSurfaceDef))) {
        *d = cube->def;
        hle_fe_commit();
    }
    uint32_t cube_id = cube->def.id;
    for (uint32_t face = 0; face < 6; face++) {
        uint32_t at = addr + face * (uint32_t)stride;
        // The face's pixels come from the target drawn last at its address; every target there becomes
        // the face, so later draws into it land in the cube.
        HlePbdSurf *latest = nullptr;
        for (uint32_t i = 0; i < n; i++) {
            HlePbdSurf *s = pbd_surf_nth(i);
            if (face_target(s, at, size, b) && s->content_seq && (!latest || s->content_seq > latest->content_seq))
                latest = s;
        }
        for (uint32_t i = 0; i < n; i++) {
            HlePbdSurf *s = pbd_surf_nth(i);
            if (!face_target(s, at, size, b))
                continue;
            uint32_t old = pbd_surf_to_face(s, cube_id, face);
            if (s == latest)
                pbd_copy_surface(old, s->def.id, true, 0, 0, 0, 0, 0, 0);
            pbd_tex_destroy(old);
        }
    }
    hle_log(k_tag, "cube %u: %ux%u at %08x (face stride %x) from its face targets", cube_id, size, size, addr,
            (uint32_t)stride);
    return cube_id;
}

// The target at the texture's address (not a face of another), of the texture's kind: depth for a depth
// format, else colour whose memory the CPU did not change since the GPU's image. The latest bound wins,
// and only when its texels have the texture's size: a texture of another texel size reads the target's
// bytes as its own texels, so it is made from guest memory, where the target lands first. A swizzled
// colour texture never reads a pitched target: the same bytes lie in rows there, and the target's image
// holds them in rows (the CPU's swizzled texels taken into a target it also drew). Nor does a linear one
// read a swizzled target: it reads the target's memory row by row, where the texels lie interleaved.
static HlePbdSurf *surface_at(uint32_t addr, bool depth, uint32_t bits, bool swizzled, bool linear)
{
    HlePbdSurf *best = nullptr;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_nth(i);
        const HleFmtInfo *f = hle_fmt_info(s->def.format);
        if (s->texture || s->def.parent || s->def.addr != addr || !f || ((f->flags & HLE_FMT_DEPTH) != 0) != depth)
            continue;
        if (!depth && (coh_mem_newer(s) || (swizzled && s->def.pitch) || (linear && !s->def.pitch)))
            continue;
        if (!best || s->bind_stamp > best->bind_stamp)
            best = s;
    }
    if (best && !depth && hle_fmt_info(best->def.format)->bits != bits)
        return nullptr;
    if (best)
        rt_cpu_upload(best->def.id, true);
    return best;
}

// The pitched target that holds a linear texture of this pitch, bits, size and address, with its texel
// position; null when none does.
static HlePbdSurf *containing(uint32_t addr, uint32_t pitch, uint32_t bits, uint32_t w, uint32_t h, int32_t *x,
                              int32_t *y)
{
    HlePbdSurf *c = nullptr;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_nth(i);
        const HleFmtInfo *f = hle_fmt_info(s->def.format);
        if (s->texture || s->def.parent || !s->def.pitch || s->def.pitch != pitch || !f ||
            (f->flags & HLE_FMT_DEPTH) || f->bits != bits || s->def.addr >= addr ||
            addr - s->def.addr >= (uint64_t)pitch * s->def.height)
            continue;
        if (!c || s->content_seq > c->content_seq)
            c = s;
    }
    uint32_t b = bits / 8;
    if (!c || !b || !c->content_seq)
        return nullptr;
    uint32_t d = addr - c->def.addr;
    if ((d % pitch) % b)
        return nullptr;
    uint64_t cx = (d % pitch) / b, cy = d / pitch;
    if (cx + w > c->def.width || cy + h > c->def.height)
        return nullptr;
    *x = (int32_t)cx;
    *y = (int32_t)cy;
    return c;
}

// Whether a colour target over [addr, addr + bytes) other than c and own (the texture's own surface) drew
// after c (a swizzled target over a pitched one's memory): the texture then reads the memory, where both
// land in the order they drew. With a pitch, the surfaces at addr of that pitch count as the texture's
// own too (cut out of c for it at other sizes).
static bool drawn_over(const HlePbdSurf *c, const HlePbdSurf *own, uint32_t addr, uint64_t bytes, uint32_t pitch)
{
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        const HlePbdSurf *s = pbd_surf_nth(i);
        const HleFmtInfo *f = hle_fmt_info(s->def.format);
        if (s == c || s == own || s->texture || !f || (f->flags & HLE_FMT_DEPTH) || s->content_seq <= c->content_seq)
            continue;
        if (pitch && s->def.addr == addr && s->def.pitch == pitch)
            continue;
        if (s->def.addr < addr + bytes && addr < (uint64_t)s->def.addr + coh_bytes(s))
            return true;
    }
    return false;
}

// A linear depth texture reads its words in rows of its own pitch. Over a depth target with those rows and
// texel size it is the target; otherwise (another pitch, another word size, or no target there) it is a
// depth surface of the texture's own shape made from guest memory, where whatever the GPU drew there lands
// first, and made again whenever that memory changes.
static uint32_t depth_texture(HlePbdSurf *found, uint32_t addr, uint32_t code, uint32_t pitch, uint32_t w,
                              uint32_t h)
{
    const HleFmtInfo *f = hle_fmt_info(code);
    if (found && (h < 2 || !pitch || found->def.pitch == pitch) && hle_fmt_info(found->def.format)->bits == f->bits)
        return found->def.id;
    uint64_t bytes = (uint64_t)pitch * h;
    if (!pitch || !w || !h || (uint64_t)w * (f->bits / 8) > pitch || bytes > 0xFFFFFFFFu)
        return found ? found->def.id : 0;
    coh_pend_wait(addr, (uint32_t)bytes);
    coh_land_range(addr, (uint32_t)bytes);
    uint32_t id = pbd_object(addr, code, pitch, w, h);
    HlePbdSurf *v = pbd_surf(id);
    if (!v)
        return 0;
    if (!v->content_seq)
        rt_upload(v, false);   // just made: its memory is all it holds
    else
        rt_cpu_upload(id, false);
    return id;
}

uint32_t pbd_texrt_surface(uint32_t offset, uint32_t format, uint32_t control1, uint32_t image_rect)
{
    uint32_t code = (format >> 8) & 0xFF, addr = offset & 0x0FFFFFFFu;
    const HleFmtInfo *f = hle_fmt_info(code);
    if (f && (f->flags & HLE_FMT_COMPRESSED))
        return 0;
    bool depth = f && (f->flags & HLE_FMT_DEPTH);
    HlePbdSurf *found = surface_at(addr, depth, f ? f->bits : 0, f && !(f->flags & HLE_FMT_LINEAR),
                                   f && (f->flags & HLE_FMT_LINEAR));
    uint32_t pitch = control1 >> 16, w = image_rect >> 16, h = image_rect & 0xFFFF;
    if (f && depth && (f->flags & HLE_FMT_LINEAR))
        return depth_texture(found, addr, code, pitch, w, h);
    if (!f || !(f->flags & HLE_FMT_LINEAR) || depth)
        return found ? found->def.id : 0;
    int32_t x = 0, y = 0;
    HlePbdSurf *c = w && h ? containing(addr, pitch, f->bits, w, h, &x, &y) : nullptr;
    // The target at the texture's address holds its texels only when its rows lie where the texture's
    // do; with another pitch the texture reads the memory, where the target lands first.
    if (!c)
        return found && (h < 2 || !pitch || found->def.pitch == pitch) &&
                       !drawn_over(found, nullptr, addr, coh_bytes(found), 0)
                   ? found->def.id
                   : 0;
    if (drawn_over(c, found, addr, (uint64_t)pitch * h, pitch))
        return 0;
    // The surface at the texture's address stands for it only when it holds the whole rectangle: one cut
    // out earlier for a smaller one would clamp the texture at its own edge.
    HlePbdSurf *dst = found && found->def.width >= w && found->def.height >= h ? found : nullptr;
    if (!dst) {
        // The copy holds the target's texels as they are: in the target's format, which the renderer can
        // make (a reordered texture format could not be), read through the stage's channel order.
        dst = pbd_surf(pbd_object(addr, c->def.format, pitch, w, h));
        if (!dst || dst == c)
            return 0;
    } else if (dst->content_seq >= c->content_seq) {
        return dst->def.id;
    }
    // The texture's own surface is cut out of the target: the CPU's changes reach the target first, and
    // the copy replaces the surface whole when it covers it.
    coh_first_write(c, false);
    coh_first_write(dst, w >= dst->def.width && h >= dst->def.height);
    pbd_copy_surface(c->def.id, dst->def.id, false, x, y, x + (int32_t)w, y + (int32_t)h, 0, 0);
    hle_mem_written(addr, (uint32_t)((uint64_t)pitch * h < 0xFFFFFFFFu ? (uint64_t)pitch * h : 0xFFFFFFFFu));
    pbd_content_changed(dst);
    coh_drawn(dst);
    return dst->def.id;
}

uint32_t pbd_texrt_order(uint32_t format, uint32_t id)
{
    uint32_t code = (format >> 8) & 0xFF, order;
    switch (code) {
    case 0x3A: case 0x3F: order = 1; break;
    case 0x3B: case 0x40: order = 2; break;
    case 0x3C: case 0x41: order = 3; break;
    default: return 0;
    }
    const HlePbdSurf *s = pbd_surf(id);
    if (!s || s->texture)
        return 0;
    uint32_t f = s->def.format;
    return f == 0x06 || f == 0x07 || f == 0x12 || f == 0x1E ? order : 0;
}

bool pbd_texrt_xalpha(uint32_t format, uint32_t id)
{
    uint32_t code = (format >> 8) & 0xFF;
    const HlePbdSurf *s = pbd_surf(id);
    if (!s || s->texture)
        return false;
    uint32_t f = s->def.format;
    bool x16 = f == 0x03 || f == 0x1C, x32 = f == 0x07 || f == 0x1E;
    return (x16 && (code == 0x02 || code == 0x10)) || (x32 && (code == 0x06 || code == 0x12));
}

void pbd_texrt_read(uint32_t address, uint32_t bytes)
{
    uint64_t lo = address, hi = lo + bytes;
    for (uint32_t i = 0; i < pbd_surface_count(); i++) {
        HlePbdSurf *s = pbd_surf_nth(i);
        const HleFmtInfo *f = hle_fmt_info(s->def.format);
        if (!s->def.id || s->texture || !f || (f->flags & HLE_FMT_DEPTH) || s->coh.texture_seq >= s->content_seq)
            continue;
        uint64_t a = s->def.addr, e = a + coh_bytes(s);
        if (a < hi && lo < e)
            s->coh.texture_seq = pbd_write_seq();
    }
}
