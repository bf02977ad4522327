// Full-screen passes: shader modules from GLSL and their pipelines.
#include "hw/xbox/hle/vk/present/fullscreen.h"

#include <cstdio>
#include <cstdlib>

#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/device/vk.h"

// Compiles GLSL text into shader modules and builds pipelines that draw one screen-covering
// primitive by dynamic rendering. A caller makes its two modules first, passes them in an
// HleFullscreenPipe, and may destroy them once the pipeline exists. Both functions keep no state,
// create on g_hvk.device through the table passed in, and hand ownership of the result to the
// caller. A failed step yields a null handle, so callers test the handle and nothing else.
VkShaderModule hle_fullscreen_module(const VolkDeviceTable &t, int stage, const char *glsl, const char *what)
{
    uint64_t n = 0;
    uint32_t *words = hle_glsl_compile(stage, glsl, &n);
    if (!words)
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes while n counts 32-bit words: 300 words give 1200.
    ci.codeSize = n * 4;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    char call[96];
    snprintf(call, sizeof call, "vkCreateShaderModule (%s)", what);
    // Vulkan leaves the output undefined on failure, so the handle is set back to null by hand.
    if (!hle_vk_check(t.vkCreateShaderModule(g_hvk.device, &ci, nullptr, &m), call))
        m = VK_NULL_HANDLE;
    // Vulkan has consumed the words when the create call returns, so they are freed on success and
    // failure alike.
    free(words);
    return m;
}

VkPipeline hle_fullscreen_pipeline(const VolkDeviceTable &t, const HleFullscreenPipe &p, const char *what)
{
    VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                             {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = p.vs;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = p.fs;
    st[1].pName = "main";
    // No vertex buffers: the vertex shader has to derive positions from gl_VertexIndex.
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = p.topology;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed here; the rectangles are dynamic, so the caller must set both
    // before drawing.
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Zeroed, so depth, stencil and bounds tests are all off; used when the caller gives no state.
    VkPipelineDepthStencilStateCreateInfo none{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState ba{};
    ba.colorWriteMask = p.write_mask;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = p.no_colour ? 0 : 1;
    cb.pAttachments = &ba;
    VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // The stencil mask must stay last in dyn, because a count of 2 cuts it off.
    dy.dynamicStateCount = p.stencil_write_mask ? 3 : 2;
    dy.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    // Must agree with the blend attachment count above, and the formats with the attachments of
    // the vkCmdBeginRendering in which the pipeline is used.
    ri.colorAttachmentCount = p.no_colour ? 0 : 1;
    ri.pColorAttachmentFormats = &p.colour;
    ri.depthAttachmentFormat = p.depth;
    ri.stencilAttachmentFormat = p.stencil;
    VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pi.pNext = &ri;
    pi.stageCount = 2;
    pi.pStages = st;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pDepthStencilState = p.depth_stencil ? p.depth_stencil : &none;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &dy;
    pi.layout = p.layout;
    VkPipeline out = VK_NULL_HANDLE;
    char call[96];
    snprintf(call, sizeof call, "vkCreateGraphicsPipelines (%s)", what);
    if (!hle_vk_check(t.vkCreateGraphicsPipelines(g_hvk.device, VK_NULL_HANDLE, 1, &pi, nullptr, &out), call))
        out = VK_NULL_HANDLE;
    return out;
}
