// Depth and colour reinterpretation: the depth-to-colour and colour-to-depth passes, their pipelines by
// format, descriptor sets per recording, and the dispatch's actions of op_zread and op_zwrite.
#include "hw/xbox/hle/vk/render/zread.h"
#include "hw/xbox/hle/vk/diag/capture.h"
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/present/fullscreen.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <atomic>
#include <cstring>

// Copies a surface's 24-bit depth and 8-bit stencil into another surface's colour channels, and
// colour words back into depth and stencil, by drawing full-screen triangles. An op looks up both
// surfaces, has a pending clear recorded and compares write generations, so an up-to-date target
// costs no copy. Otherwise it closes the open pass, ensures that both images exist and records the
// copy into the current command buffer. Pipelines, descriptor sets and shaders live in g_zr, which
// the first pass sets up and both directions share. A pass returns null or a reason text; on a
// reason the op counts a skip and leaves its bookkeeping unchanged.
static const char *const k_tag = "Morvo-hle-back";

// The sets form one array cut into equal runs, one run per frame slot: set n of slot s sits at s *
// HLE_ZR_SETS_PER_SLOT + n.
#define ZR_SETS (HLE_BACK_SLOTS * HLE_ZR_SETS_PER_SLOT)

// Cache entry keyed by format and variant. A format with stencil uses two of the HLE_ZR_PIPES
// entries, since one variant 1 pipeline serves all eight stencil bits.
struct HleZwritePipe {
    uint32_t format;
    uint8_t variant;   // 0 depth, 1 stencil bit
    VkPipeline pipeline;
};

struct HleZreadPipe {
    uint32_t format;
    VkPipeline pipeline;
};

static struct {
    uint8_t ready;
    uint8_t tried;                 // set-up was attempted (never retried)
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkSampler sampler;
    VkDescriptorPool pool;
    VkDescriptorSet sets[ZR_SETS];   // HLE_ZR_SETS_PER_SLOT per frame slot
    VkShaderModule vs, fs_zread, fs_zdepth, fs_zstencil;
    HleZwritePipe zwrite[HLE_ZR_PIPES];
    HleZreadPipe zread[HLE_ZR_PIPES];
    uint32_t zread_count, zwrite_count;
    uint32_t last_slot;            // frame slot of the last set use
    // Keeps counting past the limit once a recording has used up its sets, so later passes of that
    // recording are refused too.
    uint32_t next_set;             // index of the next set within that slot
    uint64_t last_submits;         // submit count at the last set use
} g_zr;

// Needs no vertex buffer: indices 0, 1 and 2 give the corners (-1,-1), (3,-1) and (-1,3), one
// triangle that covers the whole viewport with no diagonal seam.
static const char k_vs[] = R"(#version 450
void main()
{
    vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Rebuilds the word as depth << 8 | stencil, then map picks a byte for each output channel; an
// index above 3 gives 1.0. Depth 0x123456 with stencil 0x78 makes 0x12345678, and map {2,1,0,3}
// yields r=0x34, g=0x56, b=0x78, a=0x12. A 5 in map.x selects halves instead: each depth texel
// feeds two neighbouring pixels, and map.y holds the target's scale. At scale 1 even x takes the
// low 16 bits and odd x the high 16; above 1 every pixel takes the high ones.
static const char k_fs_zread[] = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D zt;
layout(set = 0, binding = 1) uniform usampler2D st;
layout(push_constant) uniform P { uvec4 map; } pc;
layout(location = 0) out vec4 o;
float ch(uint w, uint m)
{
    return m > 3u ? 1.0 : float((w >> (8u * m)) & 0xFFu) / 255.0;
}
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    bool halves = pc.map.x == 5u;
    ivec2 q = halves ? ivec2(p.x >> 1, p.y) : p;
    // roundEven, not floor(x + 0.5): above 2^23 the addition itself rounds and can carry into the next value.
    uint d = min(uint(roundEven(clamp(texelFetch(zt, q, 0).r, 0.0, 1.0) * 16777215.0)), 16777215u);
    uint w = (d << 8) | (texelFetch(st, q, 0).r & 0xFFu);
    if (halves) {
        bool high = pc.map.y > 1u || ((uint(p.x) / max(pc.map.y, 1u)) & 1u) == 1u;
        o = vec4(float(high ? w >> 16 : w & 0xFFFFu) / 65535.0);
    } else {
        o = vec4(ch(w, pc.map.x), ch(w, pc.map.y), ch(w, pc.map.z), ch(w, pc.map.w));
    }
}
)";

// The inverse of the {2,1,0,3} byte map: alpha, red and green become the top, middle and low byte
// of the depth. With a=0x12, r=0x34, g=0x56 the result is 0x123456 / 0xFFFFFF. Blue holds the
// stencil byte and is left to the stencil shader.
static const char k_fs_zdepth[] = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D ct;
void main()
{
    uvec4 b = uvec4(floor(clamp(texelFetch(ct, ivec2(gl_FragCoord.xy), 0), 0.0, 1.0) * 255.0 + 0.5));
    gl_FragDepth = float((b.a << 16) | (b.r << 8) | b.g) / 16777215.0;
}
)";

// Fragment shaders here cannot write a stencil value directly, so this one only decides, for the
// bit number in map.x, which pixels survive. The pipeline's stencil replace then sets that bit for
// the survivors.
static const char k_fs_zstencil[] = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D ct;
layout(push_constant) uniform P { uvec4 map; } pc;
void main()
{
    uint s = uint(floor(clamp(texelFetch(ct, ivec2(gl_FragCoord.xy), 0).b, 0.0, 1.0) * 255.0 + 0.5));
    if (((s >> pc.map.x) & 1u) == 0u)
        discard;
}
)";

// --- Set-up

static bool init()
{
    // After the first attempt only its outcome is returned, so a failure turns both passes off for
    // good rather than compiling shaders again at each op.
    if (g_zr.tried)
        return g_zr.ready;
    g_zr.tried = 1;
    g_zr.last_submits = ~0ull;   // the first pass starts a recording's sets
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    VkDescriptorSetLayoutBinding b[2] = {};
    // Both directions share this layout. The depth-to-colour shader reads depth at binding 0 and
    // stencil at binding 1; the two colour-to-depth shaders read binding 0 only.
    for (uint32_t i = 0; i < 2; i++) {
        b[i].binding = i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sl.bindingCount = 2;
    sl.pBindings = b;
    // 16 bytes are the one uvec4 map that the shaders declare; this range must grow with that
    // block.
    VkPushConstantRange pr{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    // Only the address is taken here, while the handle is still null. The chained checks below run
    // left to right, so the set layout exists by the time the pipeline layout is created from it.
    pl.pSetLayouts = &g_zr.set_layout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &pr;
    VkSamplerCreateInfo sc{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // The shaders use texelFetch, which ignores filtering and addressing; a sampler is needed only
    // because the descriptors are combined image samplers. Nearest also suits the integer stencil
    // view, which cannot be filtered linearly.
    sc.magFilter = sc.minFilter = VK_FILTER_NEAREST;
    sc.addressModeU = sc.addressModeV = sc.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sc.maxLod = 0.25f;
    // Two descriptors per set, one for each binding.
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * ZR_SETS};
    VkDescriptorPoolCreateInfo pc{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pc.maxSets = ZR_SETS;
    pc.poolSizeCount = 1;
    pc.pPoolSizes = &ps;
    if (!hle_vk_check(t.vkCreateDescriptorSetLayout(d, &sl, nullptr, &g_zr.set_layout), "vkCreateDescriptorSetLayout (zread)") ||
        !hle_vk_check(t.vkCreatePipelineLayout(d, &pl, nullptr, &g_zr.layout), "vkCreatePipelineLayout (zread)") ||
        !hle_vk_check(t.vkCreateSampler(d, &sc, nullptr, &g_zr.sampler), "vkCreateSampler (zread)") ||
        !hle_vk_check(t.vkCreateDescriptorPool(d, &pc, nullptr, &g_zr.pool), "vkCreateDescriptorPool (zread)")) {
        hle_log(k_tag, "zread: setup failed (depth buffers not read as colour)");
        return false;
    }
    // The allocation call wants one layout entry per set, even though they are all the same.
    VkDescriptorSetLayout layouts[ZR_SETS];
    for (VkDescriptorSetLayout &l : layouts)
        l = g_zr.set_layout;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = g_zr.pool;
    ai.descriptorSetCount = ZR_SETS;
    ai.pSetLayouts = layouts;
    bool sets = hle_vk_check(t.vkAllocateDescriptorSets(d, &ai, g_zr.sets), "vkAllocateDescriptorSets (zread)");
    g_zr.vs = hle_fullscreen_module(t, HLE_GLSL_VERTEX, k_vs, "zread");
    g_zr.fs_zread = hle_fullscreen_module(t, HLE_GLSL_FRAGMENT, k_fs_zread, "zread");
    g_zr.fs_zdepth = hle_fullscreen_module(t, HLE_GLSL_FRAGMENT, k_fs_zdepth, "zwrite depth");
    g_zr.fs_zstencil = hle_fullscreen_module(t, HLE_GLSL_FRAGMENT, k_fs_zstencil, "zwrite stencil");
    if (!sets || !g_zr.vs || !g_zr.fs_zread || !g_zr.fs_zdepth || !g_zr.fs_zstencil) {
        hle_log(k_tag, "zread: shaders failed (depth buffers not read as colour)");
        return false;
    }
    g_zr.ready = 1;
    hle_log(k_tag, "zread: depth-as-colour pass ready");
    return true;
}

// The recording's next set: sets are written only between recordings that use them, so one recording
// may hold at most HLE_ZR_SETS_PER_SLOT passes.
static VkDescriptorSet take_set(uint32_t slot)
{
    uint32_t s = slot % HLE_BACK_SLOTS;
    uint64_t submits = hle_back_submits();
    // Same slot and same submit count mean the same recording is still open, so the next unused
    // set is taken. The first pass of a recording goes through the other branch and gets index 0,
    // the second gets 1, and so on.
    if (s == g_zr.last_slot && submits == g_zr.last_submits) {
        if (++g_zr.next_set >= HLE_ZR_SETS_PER_SLOT)
            return VK_NULL_HANDLE;
    } else {
        // Starting over at index 0 rewrites sets from the slot's previous recording. That is valid
        // only once the GPU has finished with it, and nothing here waits for that.
        g_zr.next_set = 0;
        g_zr.last_slot = s;
        g_zr.last_submits = submits;
    }
    return g_zr.sets[s * HLE_ZR_SETS_PER_SLOT + g_zr.next_set];
}

// Must run before the set is bound, because the layout has no update-after-bind flag and a later
// write would invalidate the command buffer. The layout argument has to be the one the image is in
// when sampled, so callers transition first and then pass the surface's layout field.
static void write_set(VkDescriptorSet set, VkImageView v0, VkImageView v1, uint32_t layout)
{
    VkDescriptorImageInfo ii[2] = {{g_zr.sampler, v0, (VkImageLayout)layout}, {g_zr.sampler, v1, (VkImageLayout)layout}};
    VkWriteDescriptorSet w[2];
    for (uint32_t i = 0; i < 2; i++) {
        w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &ii[i];
    }
    g_hvk.table.vkUpdateDescriptorSets(g_hvk.device, 2, w, 0, nullptr);
}

// Finds or builds the pipeline for a colour format, since dynamic rendering requires the
// pipeline's format to match the attachment. Null means the table is full or creation failed; a
// failure is not cached, so the next call tries again.
static VkPipeline zread_pipe(uint32_t format)
{
    for (uint32_t i = 0; i < g_zr.zread_count; i++)
        if (g_zr.zread[i].format == format)
            return g_zr.zread[i].pipeline;
    if (g_zr.zread_count >= HLE_ZR_PIPES)
        return VK_NULL_HANDLE;
    HleFullscreenPipe fp{};
    fp.vs = g_zr.vs;
    fp.fs = g_zr.fs_zread;
    fp.layout = g_zr.layout;
    fp.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    fp.colour = (VkFormat)format;
    fp.write_mask = 0xF;
    VkPipeline p = hle_fullscreen_pipeline(g_hvk.table, fp, "zread");
    if (p)
        g_zr.zread[g_zr.zread_count++] = {format, p};
    return p;
}

// The stencil flag is not part of the key: the caller derives it from the surface's aspect, so a
// given format must always arrive with the same flag. Variant 0 writes depth, variant 1 writes
// stencil through a mask set per draw.
static VkPipeline zwrite_pipe(uint32_t format, bool stencil, uint8_t variant)
{
    for (uint32_t i = 0; i < g_zr.zwrite_count; i++)
        if (g_zr.zwrite[i].format == format && g_zr.zwrite[i].variant == variant)
            return g_zr.zwrite[i].pipeline;
    if (g_zr.zwrite_count >= HLE_ZR_PIPES)
        return VK_NULL_HANDLE;
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Vulkan writes depth only while the depth test is enabled, so the test is on with an ALWAYS
    // compare. The stencil variant turns both off and leaves the depth just written alone.
    ds.depthTestEnable = ds.depthWriteEnable = variant ? VK_FALSE : VK_TRUE;
    ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    if (variant) {
        ds.stencilTestEnable = VK_TRUE;
        // Each surviving pixel replaces its stencil with the reference 0xFF. The pass narrows the
        // write mask to one bit per draw, so only that bit is set.
        ds.front = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 0xFF};
        ds.back = ds.front;
    }
    HleFullscreenPipe fp{};
    fp.vs = g_zr.vs;
    fp.fs = variant ? g_zr.fs_zstencil : g_zr.fs_zdepth;
    fp.layout = g_zr.layout;
    fp.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    fp.depth = (VkFormat)format;
    // The depth variant names the stencil format too, because both pipelines draw inside one
    // rendering that has the stencil attached.
    fp.stencil = stencil ? (VkFormat)format : VK_FORMAT_UNDEFINED;
    fp.depth_stencil = &ds;
    fp.no_colour = true;
    fp.stencil_write_mask = variant != 0;
    VkPipeline out = hle_fullscreen_pipeline(g_hvk.table, fp, "zwrite");
    if (!out)
        return VK_NULL_HANDLE;
    g_zr.zwrite[g_zr.zwrite_count++] = {format, variant, out};
    return out;
}

// --- Views

static bool make_view(HleSurf *s, VkImageAspectFlags aspect, VkImageView *out)
{
    // out points at a cache field of the surface, so a view is created once. The field must be
    // null again whenever the image is replaced, or the old image's view would be handed out.
    if (*out)
        return true;
    if (!s->image)
        return false;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = s->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = (VkFormat)s->vk_format;
    // A view surface reads its own level and face of the parent image.
    vi.subresourceRange = {aspect, s->def.parent ? s->def.level : 0u, 1, s->def.parent ? s->def.face : 0u, 1};
    if (!hle_vk_check(g_hvk.table.vkCreateImageView(g_hvk.device, &vi, nullptr, out), "vkCreateImageView (zread)")) {
        *out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Null for a missing surface, a colour surface (aspect 1 is the colour bit) or one without an
// image. The view is shared with the depth-to-colour pass, so whichever runs first creates it.
VkImageView hle_zread_depth_view(HleSurf *s)
{
    if (!s || s->aspect == 1)
        return VK_NULL_HANDLE;
    return make_view(s, VK_IMAGE_ASPECT_DEPTH_BIT, &s->depth_view) ? s->depth_view : VK_NULL_HANDLE;
}

static uint32_t min_u32(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// The viewport starts at the origin and matches the area in pixels, so gl_FragCoord can serve
// directly as the texel coordinate in the shaders.
static void set_area(VkCommandBuffer cb, uint32_t w, uint32_t h)
{
    VkViewport vp{0, 0, (float)w, (float)h, 0.0f, 1.0f};
    VkRect2D sc{{0, 0}, {w, h}};
    g_hvk.table.vkCmdSetViewport(cb, 0, 1, &vp);
    g_hvk.table.vkCmdSetScissor(cb, 0, 1, &sc);
}

// --- Passes

const char *hle_zread_pass(VkCommandBuffer cb, uint32_t slot, HleSurf *z, HleSurf *t, const uint8_t *map)
{
    // The caller must have ended any open rendering and checked that the source has both depth and
    // stencil. Everything that can fail comes before the first recorded command, so a returned
    // reason leaves the command buffer untouched; the set is taken last so that the other failures
    // do not use one up.
    if (!init())
        return "setup failed";
    VkPipeline pipe = zread_pipe(t->vk_format);
    if (!pipe)
        return "no pipeline";
    if (!make_view(z, VK_IMAGE_ASPECT_DEPTH_BIT, &z->depth_view) ||
        !make_view(z, VK_IMAGE_ASPECT_STENCIL_BIT, &z->depth_view2))
        return "no depth views";
    VkDescriptorSet set = take_set(slot);
    if (!set)
        return "too many this recording";
    const VolkDeviceTable &tb = g_hvk.table;
    // This comes before write_set, which stores the surface's layout in the descriptor. Barriers
    // like this one also have to stay outside the rendering begun below.
    hle_surf_transition(cb, z, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
    write_set(set, z->depth_view, z->depth_view2, z->layout);
    hle_surf_transition(cb, t, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    bool halves = map[0] == 5;
    // In halves mode a depth texel covers two target pixels, so the source counts double, in 64
    // bits so that doubling cannot wrap. A 640 wide depth surface and a 1024 wide texture give
    // min(1280, 1024) = 1024.
    uint64_t zw = (uint64_t)z->width * (halves ? 2 : 1);
    uint32_t w = (uint32_t)(zw < t->width ? zw : t->width), h = min_u32(z->height, t->height);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = t->view;
    ca.imageLayout = (VkImageLayout)t->layout;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    tb.vkCmdBeginRendering(cb, &ri);
    set_area(cb, w, h);
    tb.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    // The pipeline, viewport and scissor set here replace those of earlier draws, so state
    // remembered for them no longer holds.
    hle_draw_state_lost();
    tb.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_zr.layout, 0, 1, &set, 0, nullptr);
    uint32_t m[4] = {map[0], map[1], map[2], map[3]};
    // In halves mode the second entry is not a byte index; the shader reads the target's scale
    // there.
    if (halves)
        m[1] = t->scale;
    tb.vkCmdPushConstants(cb, g_zr.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, m);
    tb.vkCmdDraw(cb, 3, 1, 0, 0);
    tb.vkCmdEndRendering(cb);
    // Leaves the texture ready for sampling, and in the layout that hle_zread_op demands before it
    // treats a repeated read as already done.
    hle_surf_transition(cb, t, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return nullptr;
}

// Writes depth with one draw, then stencil with eight, over the area both surfaces share. It has
// the same contract as hle_zread_pass: no rendering open on entry, null on success, and a reason
// before anything is recorded.
const char *hle_zwrite_pass(VkCommandBuffer cb, uint32_t slot, HleSurf *k, HleSurf *z)
{
    if (!init())
        return "setup failed";
    // 6 is the depth and stencil aspect bits together (2 | 4). A depth-only target skips the
    // stencil draws, and the blue channel is dropped.
    bool stencil = z->aspect == 6;
    VkPipeline pd = zwrite_pipe(z->vk_format, stencil, 0);
    VkPipeline psb = stencil ? zwrite_pipe(z->vk_format, stencil, 1) : VK_NULL_HANDLE;
    if (!pd || (stencil && !psb))
        return "no pipeline";
    VkDescriptorSet set = take_set(slot);
    if (!set)
        return "too many this recording";
    const VolkDeviceTable &tb = g_hvk.table;
    VkImageView src = k->view;
    // A multi surface without a parent is read through the view that hle_surf_sample_views
    // supplies, with its own view as the fallback; the cube view is not used. A surface with a
    // parent keeps its own view.
    if (k->multi) {
        VkImageView cube;
        hle_surf_transition(cb, k, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        if (!k->def.parent)
            hle_surf_sample_views(k, &src, &cube);
        if (!src)
            src = k->view;
    } else {
        hle_surf_transition(cb, k, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    // The same view fills both bindings: these shaders read only the first, but the shared set
    // layout has two.
    write_set(set, src, src, k->layout);
    hle_surf_transition(cb, z, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    uint32_t w = min_u32(k->width, z->width), h = min_u32(k->height, z->height);
    VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    da.imageView = z->view;
    da.imageLayout = (VkImageLayout)z->layout;
    da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingAttachmentInfo sa = da;
    // The stencil draws can only set bits, since a pixel whose bit is 0 is discarded. The area
    // therefore has to start at zero, or old bits would remain.
    sa.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    sa.clearValue.depthStencil = {0.0f, 0};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.pDepthAttachment = &da;
    ri.pStencilAttachment = stencil ? &sa : nullptr;
    tb.vkCmdBeginRendering(cb, &ri);
    set_area(cb, w, h);
    tb.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pd);
    hle_draw_state_lost();
    tb.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_zr.layout, 0, 1, &set, 0, nullptr);
    tb.vkCmdDraw(cb, 3, 1, 0, 0);
    if (stencil) {
        // The descriptor set, viewport and scissor carry over, since this pipeline uses the same
        // layout and the pass sets the area dynamically.
        tb.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, psb);
        // One draw per bit, with mask and shader agreeing on which. Blue 0x78 survives the draws
        // for bits 3 to 6, which add 8 + 16 + 32 + 64 = 0x78; the other four discard the pixel.
        for (uint32_t bit = 0; bit < 8; bit++) {
            uint32_t m[4] = {bit, 0, 0, 0};
            tb.vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 1u << bit);
            tb.vkCmdPushConstants(cb, g_zr.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, m);
            tb.vkCmdDraw(cb, 3, 1, 0, 0);
        }
    }
    tb.vkCmdEndRendering(cb);
    return nullptr;
}

// --- Dispatch actions

// A clear still pending on a bound target is that surface's newest write: it is recorded before the
// write stamps decide whether a pass is needed.
static void take_pending_clear(uint32_t id)
{
    // Id 0 is ruled out first, so that it cannot match a target field that is itself 0.
    if (g_back.clear_pending && id && (g_back.rt == id || g_back.ds == id))
        back_close_pass(PE_OTHER);
}

static void skipped(const char *op, uint32_t from, uint32_t to, const char *why)
{
    static std::atomic<uint32_t> s_logged;   // zread and zwrite together
    // Counts skips of both directions, including those that are no longer logged.
    g_back.zread_skips++;
    if (nc_log_cap(&s_logged, 8))
        hle_log(k_tag, "%s %u -> %u skipped: %s", op, from, to, why);
}

void hle_zread_op(const HleZreadCmd *c)
{
    HleSurf *t = hle_surf_get(c->texture), *z = hle_surf_get(c->depth);
    if (!t || !z) {
        back_close_pass(PE_OTHER);
        skipped("zread", c->depth, c->texture, "no surface");
        return;
    }
    take_pending_clear(z->id);
    // The four map bytes are compared as one word. Only equality matters, so byte order does not.
    uint32_t map;
    memcpy(&map, c->map, 4);
    // Repeated reads of an unchanged depth buffer with the same map cost nothing; nor does a read of a
    // depth buffer that has not changed since the texture was last written another way.
    if (t->image && t->zread_src == z->id && t->zread_gen == z->written_gen && t->zread_map == map &&
        t->layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
        return;
    if (z->written_gen < t->written_gen)
        return;
    // Done only after the early returns, so a repeated read does not break up the running pass.
    // The copy begins its own rendering, which cannot nest in an open one.
    back_close_pass(PE_OTHER);
    const char *why = nullptr;
    // The first failing check gives the reason. A layout of 0 is VK_IMAGE_LAYOUT_UNDEFINED, an
    // image with no contents to read, and the shader needs a stencil view as well as a depth view.
    if (!hle_surf_ensure(z) || !hle_surf_ensure(t))
        why = "no image";
    else if (!z->layout)
        why = "depth never rendered";
    else if (z->aspect != 6)
        why = "no stencil";
    else if (t->aspect != 1)
        why = "not colour";
    else
        why = hle_zread_pass(back_cb_get(), g_back.slot, z, t, c->map);
    if (why) {
        skipped("zread", c->depth, c->texture, why);
        return;
    }
    // Logged only when the source changes, so reading the same depth surface every frame stays
    // quiet.
    if (t->zread_src != z->id)
        hle_log(k_tag, "zread: texture %u reads depth surface %u (%ux%u fmt %d)", t->id, z->id, z->width, z->height,
                (int)z->vk_format);
    // These three fields record the copy; the texture is not marked with hle_surf_written. Its own
    // generation thus keeps standing for its other writes, and the check above can still tell
    // whether one of them is newer than the depth.
    t->zread_src = z->id;
    t->zread_gen = z->written_gen;
    t->zread_map = map;
    hle_capture_snap(t->id);
}

void hle_zwrite_op(const HleZwriteCmd *c)
{
    HleSurf *z = hle_surf_get(c->depth), *k = hle_surf_get(c->colour);
    if (z && k) {
        take_pending_clear(k->id);
        take_pending_clear(z->id);
    }
    // Equal generations count as up to date here, whereas hle_zread_op goes on when they are
    // equal. With colour at 12 and depth at 9 the copy runs; with both at 9 it does not.
    if (!z || !k || z->written_gen >= k->written_gen)
        return;
    back_close_pass(PE_OTHER);
    const char *why = nullptr;
    // The source must be four bytes per texel because the shaders rebuild the word from four 8-bit
    // channels. The target may have depth alone, unlike in hle_zread_op, which insists on stencil.
    if (!hle_surf_ensure(z) || !hle_surf_ensure(k))
        why = "no image";
    else if (!k->layout)
        why = "colour never rendered";
    else if (k->aspect != 1 || k->texel_bytes != 4)
        why = "not 32-bit colour";
    else if (z->aspect == 1)
        why = "not depth";
    else
        why = hle_zwrite_pass(back_cb_get(), g_back.slot, k, z);
    if (why) {
        skipped("zwrite", c->colour, c->depth, why);
        return;
    }
    // Without this mark the depth would still look older than the colour and the next op would
    // copy again. A skipped copy returns before it, so it is tried again next time.
    hle_surf_written(z);
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 1))
        hle_log(k_tag, "zwrite: colour surface %u's words as depth surface %u (first logged)", k->id, z->id);
}
