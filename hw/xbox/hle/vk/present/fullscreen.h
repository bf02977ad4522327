// Full-screen passes (the gamma pass, the masked clear, the presenter's window passes): a shader module
// from GLSL text, and the pipeline that draws one full-screen primitive with dynamic viewport and scissor
// into one colour attachment (or none) and an optional depth/stencil one, by dynamic rendering.
//
// Threads: any thread that may use the device function table it passes.
#pragma once

#include <volk.h>

struct HleFullscreenPipe {
    VkShaderModule vs, fs;
    VkPipelineLayout layout;
    VkPrimitiveTopology topology;
    VkFormat colour, depth, stencil;   // VK_FORMAT_UNDEFINED: no such attachment
    VkColorComponentFlags write_mask;
    // Null: no depth or stencil test.
    const VkPipelineDepthStencilStateCreateInfo *depth_stencil = nullptr;
    bool no_colour = false;            // no colour attachment at all (a depth-only pass)
    bool stencil_write_mask = false;   // the stencil write mask is dynamic state too
};

// A null handle when the text does not compile or the device refuses; `what` names the caller in the log.
VkShaderModule hle_fullscreen_module(const VolkDeviceTable &t, int stage, const char *glsl, const char *what);
VkPipeline hle_fullscreen_pipeline(const VolkDeviceTable &t, const HleFullscreenPipe &p, const char *what);
