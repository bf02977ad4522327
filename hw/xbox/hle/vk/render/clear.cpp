/*
 * Carries out a clear record on the surfaces currently bound as colour and depth target.
 * hle_clear_run drops the flag bits that have no surface to act on, then hands a partial colour
 * mask to masked, which draws a full-screen triangle through a cached pipeline. The bits left over
 * end either in g_back as a pending clear or in vkCmdClearAttachments. The pipelines and their
 * shared layout live in g_mc and are made on first need. Clear colours and write masks both go
 * through blue_first, so a value and its mask bit land in the same component.
 */
#include "hw/xbox/hle/vk/render/clear.h"
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/present/fullscreen.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define CLEAR_LOGGED 16u          // clears logged in full at the start
#define CLEAR_CHANGES_LOGGED 256u // later clears logged when their colour changes

// One cached pipeline with the four values it was built for. All four must match on lookup,
// because the pipeline fixes its attachment formats and its write mask.
struct HleMaskedPipe {
    uint32_t colour_format, depth_format;
    uint8_t stencil, mask;
    VkPipeline pipeline;
};

// A non-null layout marks a successful setup, and failed stops further attempts. The first count
// entries of e are in use; none is replaced or destroyed here.
static struct {
    uint8_t failed;
    VkPipelineLayout layout;
    VkShaderModule vs, fs;
    HleMaskedPipe e[HLE_CLEAR_PIPES];
    uint32_t count;
} g_mc;

static uint32_t s_logged_colour, s_changes;

// Three vertices without a vertex buffer cover the whole viewport: indices 0, 1 and 2 give p =
// (0,0), (2,0), (0,2), so the corners are (-1,-1), (3,-1) and (-1,3).
static const char k_vs[] = "#version 450\n"
                           "void main() {\n"
                           "    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
                           "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                           "}\n";
static const char k_fs[] = "#version 450\n"
                           "layout(push_constant) uniform P { vec4 c; } pc;\n"
                           "layout(location = 0) out vec4 o;\n"
                           "void main() { o = pc.c; }\n";

// Formats that keep the guest's blue channel in their first component.
static bool blue_first(uint32_t vk_format)
{
    return vk_format == VK_FORMAT_R8_UNORM || vk_format == VK_FORMAT_R8G8_UNORM;
}

// Splits 0xAARRGGBB into floats from 0 to 1: 0x80FF0000 gives r = 1, g = b = 0, a = 128/255. On a
// blue-first format that red goes to out[2] and blue to out[0].
static void colour_value(uint32_t argb, uint32_t vk_format, float out[4])
{
    float r = (float)(argb >> 16 & 255) / 255.0f, g = (float)(argb >> 8 & 255) / 255.0f;
    float b = (float)(argb & 255) / 255.0f, a = (float)(argb >> 24) / 255.0f;
    bool swap = blue_first(vk_format);
    out[0] = swap ? b : r;
    out[1] = g;
    out[2] = swap ? r : b;
    out[3] = a;
}

// Turns the flag bits 0x10, 0x20, 0x40 and 0x80 (red, green, blue, alpha) into Vulkan's mask, with
// the same swap as colour_value. Flag 0x40 on an R8 target therefore yields the R bit.
static uint8_t write_mask(uint32_t f, uint32_t vk_format)
{
    bool swap = blue_first(vk_format);
    uint8_t m = 0;
    if (f & 0x10)
        m |= swap ? VK_COLOR_COMPONENT_B_BIT : VK_COLOR_COMPONENT_R_BIT;
    if (f & 0x20)
        m |= VK_COLOR_COMPONENT_G_BIT;
    if (f & 0x40)
        m |= swap ? VK_COLOR_COMPONENT_R_BIT : VK_COLOR_COMPONENT_B_BIT;
    if (f & 0x80)
        m |= VK_COLOR_COMPONENT_A_BIT;
    return m;
}


static bool setup()
{
    // The compiler's initialisation is kept apart from g_mc, so it runs once from here whatever
    // becomes of the modules and the layout.
    static bool s_glsl;
    if (!s_glsl) {
        hle_glsl_init();
        s_glsl = true;
    }
    g_mc.vs = hle_fullscreen_module(g_hvk.table, HLE_GLSL_VERTEX, k_vs, "clear");
    g_mc.fs = hle_fullscreen_module(g_hvk.table, HLE_GLSL_FRAGMENT, k_fs, "clear");
    // 16 bytes are the shader's single vec4 and must match the size masked pushes.
    VkPushConstantRange pr{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &pr;
    if (g_mc.vs && g_mc.fs &&
        hle_vk_check(g_hvk.table.vkCreatePipelineLayout(g_hvk.device, &li, nullptr, &g_mc.layout),
                     "vkCreatePipelineLayout (clear)"))
        return true;
    g_mc.failed = 1;
    hle_log(k_tag, "masked clear: setup failed (cleared in full)");
    return false;
}

static VkPipeline masked_pipe(uint32_t colour_format, uint32_t depth_format, bool stencil, uint8_t mask)
{
    for (uint32_t i = 0; i < g_mc.count; i++) {
        const HleMaskedPipe &e = g_mc.e[i];
        if (e.colour_format == colour_format && e.depth_format == depth_format && e.stencil == stencil &&
            e.mask == mask)
            return e.pipeline;
    }
    // A full cache or an earlier failed setup gives a null handle, and the caller falls back to a
    // full clear. The failed test comes before setup(), so a failure is not retried at each clear.
    if (g_mc.count == HLE_CLEAR_PIPES || g_mc.failed || (!g_mc.layout && !setup()))
        return VK_NULL_HANDLE;
    HleFullscreenPipe fp{g_mc.vs, g_mc.fs, g_mc.layout, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, (VkFormat)colour_format,
                         (VkFormat)depth_format, stencil ? (VkFormat)depth_format : VK_FORMAT_UNDEFINED, mask};
    VkPipeline p = hle_fullscreen_pipeline(g_hvk.table, fp, "clear");
    if (!p)
        return VK_NULL_HANDLE;
    // Stored only after success: a combination whose pipeline could not be built takes no entry
    // and is tried again next time.
    g_mc.e[g_mc.count++] = {colour_format, depth_format, stencil, mask, p};
    return p;
}

// The clear's rectangles in stored pixels, inside the open pass's area; the count kept.
static uint32_t rects(const HleClearCmd *c, const HleSurf *bound, uint32_t w, uint32_t h, VkRect2D out[HLE_CLEAR_RECTS])
{
    if (!c->rects) {
        out[0] = {{0, 0}, {w, h}};
        return 1;
    }
    // The 64-bit scale makes the products below 64-bit too, so large guest coordinates cannot
    // overflow before they are clamped.
    int64_t s = bound->scale;
    uint32_t n = 0, count = c->rects < HLE_CLEAR_RECTS ? c->rects : HLE_CLEAR_RECTS;
    for (uint32_t i = 0; i < count; i++) {
        const int32_t *r = c->rect[i];
        int64_t x0 = r[0] * s, y0 = r[1] * s, x1 = r[2] * s, y1 = r[3] * s;
        // With scale 2 in a 1280 x 960 pass, {-10, 20, 100, 5000} becomes (-20, 40)-(200, 10000)
        // and is clamped to (0, 40)-(200, 960). A rectangle left empty is dropped, so the result
        // may be zero.
        x0 = x0 > 0 ? x0 : 0;
        y0 = y0 > 0 ? y0 : 0;
        x1 = x1 < w ? x1 : w;
        y1 = y1 < h ? y1 : h;
        if (x0 < x1 && y0 < y1)
            out[n++] = {{(int32_t)x0, (int32_t)y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}};
    }
    return n;
}

// Stored size of the open pass: the colour target's, within the depth target's.
static void pass_size(const HleSurf *t, const HleSurf *z, uint32_t *w, uint32_t *h)
{
    *w = t ? t->width : z->width;
    *h = t ? t->height : z->height;
    // A colour target of 1280 x 960 with a depth target of 1280 x 720 gives 1280 x 720.
    if (t && z) {
        *w = z->width < *w ? z->width : *w;
        *h = z->height < *h ? z->height : *h;
    }
}

// Needs a colour target and an open pass. Returns false with nothing recorded when there is no
// pipeline, so the caller can still clear another way. Depth and stencil bits are left to the
// caller.
static bool masked(const HleClearCmd *c, uint32_t f, HleSurf *t, HleSurf *z)
{
    static std::atomic<uint32_t> s_once;
    uint8_t mask = write_mask(f, t->vk_format);
    // The formats must be those of the open pass; 0 is VK_FORMAT_UNDEFINED, for a pass without
    // depth.
    VkPipeline p = masked_pipe(t->vk_format, z ? z->vk_format : 0, z && z->aspect == 6, mask);
    if (!p) {
        if (!s_once.exchange(1))
            hle_log(k_tag, "partial channel clear 0x%x treated as full", f);
        return false;
    }
    const VolkDeviceTable &tb = g_hvk.table;
    VkCommandBuffer cb = back_cb_get();
    uint32_t w, h;
    pass_size(t, z, &w, &h);
    tb.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    float col[4];
    colour_value(c->colour, t->vk_format, col);
    tb.vkCmdPushConstants(cb, g_mc.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, col);
    VkViewport vp{0, 0, (float)w, (float)h, 0.0f, 1.0f};
    tb.vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D r[HLE_CLEAR_RECTS];
    uint32_t n = rects(c, t, w, h, r);
    // The triangle covers the viewport and the scissor cuts it down to one rectangle per draw.
    for (uint32_t i = 0; i < n; i++) {
        tb.vkCmdSetScissor(cb, 0, 1, &r[i]);
        tb.vkCmdDraw(cb, 3, 1, 0, 0);
    }
    hle_draw_state_lost();   // the next draw binds its own pipeline, sets and state again
    if (!s_once.exchange(1))
        hle_log(k_tag, "partial channel clear 0x%x: masked", f);
    return true;
}

static void log_clear(const HleClearCmd *c, uint32_t f)
{
    uint64_t n = g_back.clears;
    // Past the first 16 clears, one is logged only if it writes colour and its colour differs from
    // the last one logged, up to the limit on changes.
    bool changed = (f & 0xF0) && c->colour != s_logged_colour && s_changes < CLEAR_CHANGES_LOGGED;
    if (n > CLEAR_LOGGED && !changed)
        return;
    hle_log(k_tag, "clear #%llu flags=0x%x color=%08x z=%.3f rects=%u rt=%u%s", (unsigned long long)n, f, c->colour,
            c->depth, c->rects, g_back.rt, n > CLEAR_LOGGED ? " (changed)" : "");
    if (n > CLEAR_LOGGED)
        s_changes++;
    s_logged_colour = c->colour;
}

void hle_clear_run(const HleClearCmd *c)
{
    HleSurf *t = hle_surf_get(g_back.rt), *z = hle_surf_get(g_back.ds);
    // A surface that cannot be made ready counts as not bound, and its flag bits fall away below.
    if (t && !hle_surf_ensure(t))
        t = nullptr;
    if (z && !hle_surf_ensure(z))
        z = nullptr;
    // Keeps depth (1), stencil (2) and the four colour bits. Aspect 6 is depth plus stencil, so
    // the stencil bit goes for any other depth surface.
    uint32_t f = c->flags & 0xF3;
    if (!t)
        f &= ~0xF0u;
    if (!z)
        f &= ~3u;
    else if (z->aspect != 6)
        f &= ~2u;
    if (!f)
        return;
    bool counted = false;
    // A pass's load operation cannot spare single channels, so a partial mask needs the pass open
    // now.
    if ((f & 0xF0) && (f & 0xF0) != 0xF0) {
        if (!g_back.pass_open && !back_open_pass(true))
            return;
        if (masked(c, f, t, z)) {
            g_back.clears++;
            counted = true;
            // Colour is done. Flags 0x73 leave 0x03, which go on to the attachment clear without
            // being counted twice. If masked failed, the colour bits stay and all channels are
            // cleared.
            f &= ~0xF0u;
            if (!f)
                return;
        }
    }
    if (!counted) {
        g_back.clears++;
        log_clear(c, f);
    }
    if (!c->rects && !g_back.pass_open) {
        // Clears that come before the pass opens are merged: pending 0xF0 followed by a depth
        // clear makes 0xF1. Only the values named by f are overwritten, so the earlier colour
        // survives.
        g_back.clear_flags = g_back.clear_pending ? (uint8_t)(g_back.clear_flags | f) : (uint8_t)f;
        if (f & 0xF0)
            colour_value(c->colour, t->vk_format, g_back.clear_colour);
        if (f & 1)
            g_back.clear_depth = c->depth;
        if (f & 2)
            g_back.clear_stencil = c->stencil;
        g_back.clear_pending = 1;
        return;
    }
    if (!g_back.pass_open && !back_open_pass(true))
        return;
    VkClearAttachment a[2];
    uint32_t n = 0;
    if (f & 0xF0) {
        a[n] = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
        colour_value(c->colour, t->vk_format, a[n++].clearValue.color.float32);
    }
    if (f & 3) {
        a[n] = {(VkImageAspectFlags)(((f & 1) ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) | ((f & 2) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0)),
                0, {}};
        a[n++].clearValue.depthStencil = {c->depth, c->stencil};
    }
    uint32_t w, h;
    pass_size(t, z, &w, &h);
    VkRect2D r[HLE_CLEAR_RECTS];
    // At least one surface exists here, since f would be zero otherwise. Its scale turns guest
    // rectangles into stored pixels.
    uint32_t nr = rects(c, t ? t : z, w, h, r);
    if (!nr)
        return;
    VkClearRect cr[HLE_CLEAR_RECTS];
    for (uint32_t i = 0; i < nr; i++)
        cr[i] = {r[i], 0, 1};
    g_hvk.table.vkCmdClearAttachments(back_cb_get(), n, a, nr, cr);
    if (z && (f & 3))
        hle_surf_written(z);
}
