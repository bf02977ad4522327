// The gamma ramp and the gamma pass: a full-screen triangle that samples the shown surface and looks
// each channel up in the game's ramp, drawn into a display slot's image.
#include "hw/xbox/hle/vk/present/gamma.h"
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/present/fullscreen.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <cstdlib>
#include <cstring>

// Keeps the last gamma ramp it was given, forwards it to the display hand-over, and records a draw
// that sends a surface through a ramp into a display image. hle_gamma_set stores and classifies
// the ramp, and hle_gamma_ramp returns it, or null when there is nothing to apply. hle_gamma_pass
// builds its Vulkan objects on first use and reports false before recording anything if it cannot
// draw, which leaves the caller free to copy the frame another way. Each frame slot has its own
// descriptor set and buffer region. No lock guards this state, so calls must not overlap.
static const char *const k_tag = "Morvo-hle-back";

#define RAMP_BYTES 768u
#define REGION_BYTES 1024u   // one frame slot's part of the uniform buffer: the ramp, aligned for any device

struct HleGammaRamp {
    uint8_t ramp[RAMP_BYTES];   // the last ramp received
    uint8_t identity;           // 1: every level maps to itself
    int32_t disabled;           // -1 until read; 1 when MORVO_HLE_NOGAMMA is set
};

// tried without ready means that set-up failed for good; some handles may then be filled, so ready
// is the only field that tells whether the pass can be used.
struct HleGammaPass {
    uint8_t ready, tried;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    VkSampler sampler;
    VkDescriptorPool pool;
    VkDescriptorSet sets[HLE_BACK_SLOTS];   // one per frame slot
    VkBuffer buffer;                        // HLE_BACK_SLOTS regions of REGION_BYTES
    VkDeviceMemory memory;
    // Stays mapped for the life of the buffer; hle_gamma_pass writes ramps straight through it.
    uint8_t *mapped;
};

// Starting as identity makes hle_gamma_ramp return null until a ramp arrives, so the zeroed table
// is not handed out as an all-black ramp.
static HleGammaRamp g_gamma = {{}, 1, -1};
static HleGammaPass g_gm;

// Indices 0, 1 and 2 give p = (0,0), (2,0) and (0,2), hence corners (-1,-1), (3,-1) and (-1,3).
// That one triangle covers the whole viewport, and uv runs from 0 to 1 across the visible part.
static const char k_vs[] = R"(#version 450
layout(location = 0) out vec2 uv;
void main()
{
    vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    uv = p;
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The 768 ramp bytes are read as 48 uvec4 because std140 would pad an array of single uints to 16
// bytes each. Byte 300 (green level 44) is in w[18], component 3, shift 0: 18 * 16 + 3 * 4 = 300.
// Alpha bypasses the ramp.
static const char k_fs[] = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D src;
layout(std140, set = 0, binding = 1) uniform G { uvec4 w[48]; };
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
uint ramp(uint i)
{
    return (w[i >> 4][(i >> 2) & 3u] >> ((i & 3u) * 8u)) & 0xFFu;
}
void main()
{
    vec4 c = texture(src, uv);
    uvec3 v = uvec3(round(clamp(c.rgb, 0.0, 1.0) * 255.0));
    o = vec4(float(ramp(v.r)), float(ramp(256u + v.g)), float(ramp(512u + v.b)), 255.0) / 255.0;
    o.a = c.a;
}
)";

// --- The ramp

void hle_gamma_set(const uint8_t ramp[768])
{
    // The setting is read at the first ramp only; later changes to it have no effect.
    if (g_gamma.disabled < 0)
        g_gamma.disabled = nc_settings()->morvo_hle_nogamma ? 1 : 0;
    memcpy(g_gamma.ramp, ramp, RAMP_BYTES);
    bool identity = true;
    // The index wraps at each channel, so byte 261 (green level 5) must hold 5. The first mismatch
    // ends the loop.
    for (uint32_t i = 0; i < RAMP_BYTES && identity; i++)
        identity = ramp[i] == (uint8_t)(i & 255);
    g_gamma.identity = identity;
    // With gamma disabled the display is told identity whatever the ramp holds, while
    // g_gamma.identity still describes the real ramp.
    hle_disp_set_gamma(ramp, identity || g_gamma.disabled == 1);
}

const uint8_t *hle_gamma_ramp()
{
    // The pointer is to live storage, whose contents change at the next hle_gamma_set.
    return g_gamma.identity || g_gamma.disabled == 1 ? nullptr : g_gamma.ramp;
}

// --- Set-up


static bool make_layouts()
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    // Binding numbers and types must match the declarations in k_fs.
    VkDescriptorSetLayoutBinding b[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo sl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sl.bindingCount = 2;
    sl.pBindings = b;
    if (!hle_vk_check(t.vkCreateDescriptorSetLayout(d, &sl, nullptr, &g_gm.set_layout), "vkCreateDescriptorSetLayout"))
        return false;
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &g_gm.set_layout;
    if (!hle_vk_check(t.vkCreatePipelineLayout(d, &pl, nullptr, &g_gm.layout), "vkCreatePipelineLayout"))
        return false;
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With the default nearest mipmap mode, a level of detail of at most 0.25 selects the base
    // level, yet still lets the minifying filter apply.
    si.maxLod = 0.25f;
    if (!hle_vk_check(t.vkCreateSampler(d, &si, nullptr, &g_gm.sampler), "vkCreateSampler"))
        return false;
    // Exactly one descriptor of each type per frame slot; the pool has no room for further sets.
    VkDescriptorPoolSize ps[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, HLE_BACK_SLOTS},
                                  {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, HLE_BACK_SLOTS}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = HLE_BACK_SLOTS;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = ps;
    return hle_vk_check(t.vkCreateDescriptorPool(d, &pi, nullptr, &g_gm.pool), "vkCreateDescriptorPool");
}

static bool make_buffer()
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = REGION_BYTES * HLE_BACK_SLOTS;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!hle_vk_check(t.vkCreateBuffer(d, &bi, nullptr, &g_gm.buffer), "vkCreateBuffer (gamma)"))
        return false;
    void *p;
    // Coherent memory lets the ramp be written with a plain memcpy and no flush.
    if (!hle_devmem_buffer(t, g_gm.buffer, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                           HLE_DEVMEM_NONE, "gamma", &g_gm.memory, &p, nullptr))
        return false;
    g_gm.mapped = (uint8_t *)p;
    return true;
}

static VkPipeline make_pipeline(VkShaderModule vs, VkShaderModule fs)
{
    // Into the display slots' format.
    HleFullscreenPipe p{vs, fs, g_gm.layout, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FORMAT_R8G8B8A8_UNORM,
                        VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, 0xF};
    return hle_fullscreen_pipeline(g_hvk.table, p, "gamma");
}

// Runs once per process; any failure leaves the pass unavailable and swaps blit.
static void setup()
{
    // Set before the first step that can fail, so a failure is not retried at each pass.
    g_gm.tried = 1;
    if (!make_layouts()) {
        hle_log(k_tag, "gamma: setup failed (ramps not applied)");
        return;
    }
    if (!make_buffer()) {
        hle_log(k_tag, "gamma: buffer failed (ramps not applied)");
        return;
    }
    // The allocation takes one layout per set, hence the same handle repeated.
    VkDescriptorSetLayout layouts[HLE_BACK_SLOTS];
    for (VkDescriptorSetLayout &l : layouts)
        l = g_gm.set_layout;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = g_gm.pool;
    ai.descriptorSetCount = HLE_BACK_SLOTS;
    ai.pSetLayouts = layouts;
    if (g_hvk.table.vkAllocateDescriptorSets(g_hvk.device, &ai, g_gm.sets) != VK_SUCCESS)
        return;
    hle_glsl_init();
    VkShaderModule vs = hle_fullscreen_module(g_hvk.table, HLE_GLSL_VERTEX, k_vs, "gamma"),
                   fs = hle_fullscreen_module(g_hvk.table, HLE_GLSL_FRAGMENT, k_fs, "gamma");
    if (vs && fs)
        g_gm.pipeline = make_pipeline(vs, fs);
    // The pipeline no longer needs its modules once created; each is tested because one may exist
    // without the other.
    if (vs)
        g_hvk.table.vkDestroyShaderModule(g_hvk.device, vs, nullptr);
    if (fs)
        g_hvk.table.vkDestroyShaderModule(g_hvk.device, fs, nullptr);
    if (!g_gm.pipeline) {
        hle_log(k_tag, "gamma: pipeline failed (ramps not applied)");
        return;
    }
    g_gm.ready = 1;
    hle_log(k_tag, "gamma: display pass ready");
}

// --- The pass

bool hle_gamma_pass(VkCommandBuffer cb, uint32_t frame, const uint8_t ramp[768], HleSurf *s, uint32_t w, uint32_t h,
                    VkImage image, VkImageView view, uint32_t dw, uint32_t dh)
{
    if (!g_gm.tried)
        setup();
    if (!g_gm.ready || !view || frame >= HLE_BACK_SLOTS)
        return false;
    // The viewport is as much larger than the display as the surface is than the region, so the region
    // alone covers the display image; a region so small that this passes the device's limit blits.
    VkViewport vp{0, 0, (float)s->width * (float)dw / (float)(w ? w : 1), (float)s->height * (float)dh / (float)(h ? h : 1),
                  0, 1};
    // For a 1280x960 surface, a 640x480 region and a 640x480 display, the viewport is 1280x960.
    // The display then shows uv 0 to 0.5, the region at the surface's origin.
    if (vp.width > (float)g_hvk.props.limits.maxViewportDimensions[0] ||
        vp.height > (float)g_hvk.props.limits.maxViewportDimensions[1])
        return false;
    const VolkDeviceTable &t = g_hvk.table;
    uint32_t off = frame * REGION_BYTES;
    // The GPU must have finished the previous use of this frame slot, since its region and
    // descriptor set are overwritten in place.
    memcpy(g_gm.mapped + off, ramp, RAMP_BYTES);
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The layout is read after the transition, so the descriptor names the one the surface is now
    // recorded in.
    VkDescriptorImageInfo ii{g_gm.sampler, s->view,
                             s->multi ? VK_IMAGE_LAYOUT_GENERAL : (VkImageLayout)s->layout};
    VkDescriptorBufferInfo bi{g_gm.buffer, off, RAMP_BYTES};
    VkWriteDescriptorSet wr[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    wr[0].dstSet = wr[1].dstSet = g_gm.sets[frame];
    wr[0].dstBinding = 0;
    wr[0].descriptorCount = 1;
    wr[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr[0].pImageInfo = &ii;
    wr[1].dstBinding = 1;
    wr[1].descriptorCount = 1;
    wr[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    wr[1].pBufferInfo = &bi;
    t.vkUpdateDescriptorSets(g_hvk.device, 2, wr, 0, nullptr);
    // Starting from undefined discards the old contents, which is fine because the draw covers
    // every pixel; the load operation relies on the same fact.
    hle_img_barrier(cb, image, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {dw, dh}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    t.vkCmdBeginRendering(cb, &ri);
    // The viewport can be larger than the display image, so the scissor confines the draw to it.
    VkRect2D sc{{0, 0}, {dw, dh}};
    t.vkCmdSetViewport(cb, 0, 1, &vp);
    t.vkCmdSetScissor(cb, 0, 1, &sc);
    t.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_gm.pipeline);
    hle_draw_state_lost();   // the next draw binds its own pipeline, sets and state again
    t.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_gm.layout, 0, 1, &g_gm.sets[frame], 0, nullptr);
    t.vkCmdDraw(cb, 3, 1, 0, 0);
    t.vkCmdEndRendering(cb);
    // Leaves the image ready for sampling. A barrier cannot be recorded like this inside the
    // rendering scope, so it follows the end of it.
    hle_img_barrier(cb, image, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return true;
}
