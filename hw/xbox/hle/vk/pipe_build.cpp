// Pipeline building: a pipeline key (and the tokens of its vertex program) into a graphics pipeline, and
// the pipeline table that keeps built pipelines by the key's hash.
#include "hw/xbox/hle/shader/ff_gen.h"
#include "hw/xbox/hle/shader/ffhw.h"
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/psh.h"
#include "hw/xbox/hle/shader/vsh.h"
#include "hw/xbox/hle/vk/draw_int.h"
#include "hw/xbox/hle/vk/vk.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <cstdlib>
#include <cstring>

// Turns a byte-packed pipeline key into a Vulkan graphics pipeline and remembers the result.
// hle_pipeline_get looks first at the last key used, then in a hash index over the pipeline table,
// and builds on a miss. A build generates GLSL for both stages, compiles it to shader modules, and
// fills the fixed state from the key, leaving to dynamic state what the device's capabilities
// allow. Failures are stored as null pipelines beside the good ones. The memo and the table are
// used without a lock, so callers must not overlap.
static const char *const k_tag = "Morvo-hle-pipe";

#define TEXT_BYTES 65536u

// Copying the bytes lets a field sit at any offset without an alignment or aliasing problem; the
// value is in the host's byte order.
static uint32_t rd32(const uint8_t *key, uint32_t off)
{
    uint32_t v;
    memcpy(&v, key + off, 4);
    return v;
}

static uint64_t rd64(const uint8_t *key, uint32_t off)
{
    uint64_t v;
    memcpy(&v, key + off, 8);
    return v;
}

// The key holds OpenGL factor numbers. 1 (GL_ONE) has no case of its own and shares the default
// with unknown values, so 0x303 gives ONE_MINUS_SRC_ALPHA while 1 gives ONE.
static VkBlendFactor blend_factor(uint32_t gl)
{
    switch (gl) {
    case 0: return VK_BLEND_FACTOR_ZERO;
    case 0x300: return VK_BLEND_FACTOR_SRC_COLOR;
    case 0x301: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 0x302: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 0x303: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 0x304: return VK_BLEND_FACTOR_DST_ALPHA;
    case 0x305: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 0x306: return VK_BLEND_FACTOR_DST_COLOR;
    case 0x307: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 0x308: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case 0x8001: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 0x8002: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 0x8003: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case 0x8004: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    default: return VK_BLEND_FACTOR_ONE;
    }
}

// OpenGL's add equation, 0x8006, reaches ADD through the default, as does an unknown number.
static VkBlendOp blend_op(uint32_t gl)
{
    switch (gl) {
    case 0x8007: return VK_BLEND_OP_MIN;
    case 0x8008: return VK_BLEND_OP_MAX;
    case 0x800A: return VK_BLEND_OP_SUBTRACT;
    case 0x800B: return VK_BLEND_OP_REVERSE_SUBTRACT;
    default: return VK_BLEND_OP_ADD;
    }
}

// A null module stands for both a failed compile and a failed creation; the compile failure logs
// the whole GLSL text. The caller owns the module.
static VkShaderModule make_module(int stage, const char *text)
{
    uint64_t n = 0;
    uint32_t *w = hle_glsl_compile(stage, text, &n);
    if (!w) {
        hle_log(k_tag, "compile failed:\n%s", text);
        return VK_NULL_HANDLE;
    }
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // The compiler returns a count of 32-bit words and Vulkan wants bytes: 300 words become 1200.
    ci.codeSize = n * 4;
    ci.pCode = w;
    VkShaderModule m = VK_NULL_HANDLE;
    if (g_hvk.table.vkCreateShaderModule(g_hvk.device, &ci, nullptr, &m) != VK_SUCCESS)
        m = VK_NULL_HANDLE;
    // Vulkan needs the words only during the create call, so they are freed on success and failure
    // alike.
    free(w);
    return m;
}

// The GLSL of both stages; false after the failure's log line.
static bool shader_texts(const uint8_t *key, const uint32_t *tokens, uint32_t slots, char *vs, char *fs)
{
    // Hash 0 means no vertex program, and the shader is then generated from the fixed-function
    // part of the key. A nonzero hash needs the tokens, because the key carries only the hash.
    uint64_t prog = rd64(key, HLE_KEY_PROGRAM_HASH);
    HleVshKey vk;
    memcpy(&vk, key + HLE_KEY_VSH, sizeof vk);
    size_t n;
    if (!prog) {
        HleFfVsKey fk;
        memcpy(&fk, key + HLE_KEY_FF_VS, sizeof fk);
        n = hle_ff_vs_glsl(&fk, vs, TEXT_BYTES);
    } else if (!tokens) {
        hle_log(k_tag, "vertex shader %016llx: %s", (unsigned long long)prog, "program unknown");
        // The slot count is tested before tokens[0] is read, so a program with no slots does not
        // touch the array here.
        return false;
    } else if (slots >= 3 && tokens[0] == HLE_FHW_MAGIC) {
        n = hle_ffhw_glsl(tokens, slots, &vk, vs, TEXT_BYTES);
    } else {
        n = hle_vsh_glsl(tokens, slots, &vk, vs, TEXT_BYTES);
    }
    // A length of 0 is the failure result of the generators, whichever branch ran.
    if (!n) {
        hle_log(k_tag, "vertex shader %016llx: %s", (unsigned long long)prog, "translation failed");
        return false;
    }
    bool combiners = rd32(key, HLE_KEY_PIXEL_PATH) != 0;
    uint32_t approx = 0;
    if (combiners) {
        HlePshKey pk;
        memcpy(&pk, key + HLE_KEY_PSH, sizeof pk);
        n = hle_psh_glsl(&pk, fs, TEXT_BYTES, &approx);
    } else {
        HleFfPsKey fk;
        memcpy(&fk, key + HLE_KEY_FF_PS, sizeof fk);
        n = hle_ff_ps_glsl(&fk, fs, TEXT_BYTES);
    }
    if (!n) {
        hle_log(k_tag, "pixel shader (%s, fvf=0x%x vsh=%016llx): translation failed", combiners ? "combiners" : "stages",
                rd32(key, HLE_KEY_FVF), (unsigned long long)prog);
        return false;
    }
    if (g_hle_glsl_fixed && !hle_glsl_fixed_slots(fs, TEXT_BYTES)) {
        hle_log(k_tag, "pixel shader: too long for the draw set's places");
        return false;
    }
    // Approximated texture modes are reported but do not fail the build. Only the combiner path
    // hands approx to its generator; on the other path it stays 0.
    if (approx)
        hle_log(k_tag, "pixel shader: texture modes %x sampled as PROJECT2D (modes 0x%05x)", approx,
                rd32(key, HLE_KEY_PSH + 0x8C));
    return true;
}

// Returns 0 with a pipeline in out, or 1 with a null handle. The key is read at fixed byte
// offsets, so a change of its layout must be matched here. The caller owns the pipeline; the texts
// and modules are released before the return.
int hle_pipeline_build(const uint8_t *key, const uint32_t *tokens, uint32_t slots, VkPipeline *out)
{
    *out = VK_NULL_HANDLE;
    const HleVkCaps &c = g_hvk.caps;
    const VolkDeviceTable &t = g_hvk.table;
    char *vs = (char *)malloc(TEXT_BYTES), *fs = (char *)malloc(TEXT_BYTES);
    // Short-circuit order keeps the generators from running with a missing buffer, and free
    // accepts the null one.
    if (!vs || !fs || !shader_texts(key, tokens, slots, vs, fs)) {
        free(vs);
        free(fs);
        return 1;
    }
    // The clock starts after the GLSL is generated, so the logged time covers compiling and
    // pipeline creation but not translation.
    uint64_t t0 = nc_mono_ns();
    VkShaderModule vm = make_module(HLE_GLSL_VERTEX, vs);
    // The fragment stage is skipped when the vertex stage failed, since no pipeline could be made
    // from it alone.
    VkShaderModule fm = vm ? make_module(HLE_GLSL_FRAGMENT, fs) : VK_NULL_HANDLE;
    free(vs);
    free(fs);
    uint64_t prog = rd64(key, HLE_KEY_PROGRAM_HASH);
    if (vm && fm) {
        VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        st[0].module = vm;
        st[0].pName = "main";
        st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        st[1].module = fm;
        st[1].pName = "main";

        // Vertex input from the key unless the device sets it per draw.
        VkVertexInputBindingDescription binds[16];
        VkVertexInputAttributeDescription attrs[16];
        VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        if (!c.vids) {
            // Both counts are capped at 16, the size of the arrays and of the key's per-attribute
            // lists.
            uint32_t nb = key[448] < 16 ? key[448] : 16, na = key[456] < 16 ? key[456] : 16;
            for (uint32_t i = 0; i < nb; i++) {
                uint16_t s;
                memcpy(&s, key + 646 + 2 * i, 2);
                // With c.eds1 the stride is dynamic state, so the 0 stored here is ignored and the
                // real one must be set before a draw.
                binds[i] = {i, c.eds1 ? 0u : (uint32_t)s, VK_VERTEX_INPUT_RATE_VERTEX};
            }
            for (uint32_t i = 0; i < na; i++) {
                uint16_t off;
                memcpy(&off, key + 490 + 2 * i, 2);
                // The key keeps one list per attribute field. Attribute 2 takes its location from
                // byte 459, its binding from 475, its offset from bytes 494 and 495, and its
                // format from the four bytes at 532.
                attrs[i] = {key[457 + i], key[473 + i], (VkFormat)rd32(key, 524 + 4 * i), off};
            }
            vin.vertexBindingDescriptionCount = nb;
            vin.pVertexBindingDescriptions = binds;
            vin.vertexAttributeDescriptionCount = na;
            vin.pVertexAttributeDescriptions = attrs;
        }
        uint32_t cls = rd32(key, HLE_KEY_PRIM_CLASS);
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        // With dynamic topology the pipeline still fixes the class of primitive, so a list stands
        // for its class: a triangle strip is built as TRIANGLE_LIST and the strip is set at draw
        // time. Without it the exact topology comes from the key.
        ia.topology = c.eds1 ? (cls == 0 ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                : cls == 1 ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                           : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST)
                             : (VkPrimitiveTopology)key[HLE_KEY_TOPOLOGY];
        VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vps.viewportCount = vps.scissorCount = 1;
        // The depth clamp request lies at a different key byte for vertex programs and for fixed
        // function. It is honoured only where c.dclamp is set, as Vulkan forbids enabling a
        // feature the device lacks.
        bool clamp_wish = prog ? key[HLE_KEY_VSH + 13] != 0 : key[42] != 0;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.depthClampEnable = clamp_wish && c.dclamp;
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        // Under c.eds1, culling, winding and the depth and stencil tests below get placeholder
        // values, which the dynamic states listed in dyn override.
        rs.cullMode = c.eds1 ? (VkCullModeFlags)VK_CULL_MODE_NONE : (VkCullModeFlags)key[HLE_KEY_CULL];
        rs.frontFace = c.eds1 ? VK_FRONT_FACE_COUNTER_CLOCKWISE : (VkFrontFace)key[HLE_KEY_FRONT_FACE];
        rs.depthBiasEnable = c.eds2 ? VK_FALSE : (VkBool32)key[678];
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        // The two 0xFF masks and the reference 0 are placeholders on every device: all three are
        // always dynamic. The operations are replaced from the key when c.eds1 is off.
        VkStencilOpState so{VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0xFF,
                            0xFF, 0};
        ds.depthCompareOp = VK_COMPARE_OP_NEVER;
        if (!c.eds1) {
            ds.depthTestEnable = key[HLE_KEY_DEPTH_TEST];
            ds.depthWriteEnable = key[HLE_KEY_DEPTH_WRITE];
            ds.depthCompareOp = (VkCompareOp)key[HLE_KEY_DEPTH_OP];
            ds.stencilTestEnable = key[HLE_KEY_STENCIL_TEST];
            so.failOp = (VkStencilOp)key[HLE_KEY_STENCIL_FAIL];
            so.passOp = (VkStencilOp)key[HLE_KEY_STENCIL_PASS];
            so.depthFailOp = (VkStencilOp)key[HLE_KEY_STENCIL_DEPTH_FAIL];
            so.compareOp = (VkCompareOp)key[HLE_KEY_STENCIL_OP];
        }
        ds.front = ds.back = so;
        // Format 0 is VK_FORMAT_UNDEFINED and means no attachment. A depth-only key thus gives a
        // colour attachment count of 0 both in the blend state and in the rendering info, which
        // have to agree.
        uint32_t cfmt = rd32(key, HLE_KEY_COLOR_FORMAT), zfmt = rd32(key, HLE_KEY_DEPTH_FORMAT);
        VkPipelineColorBlendAttachmentState cba{};
        cba.blendEnable = rd32(key, HLE_KEY_BLEND_ENABLE) != 0;
        // Colour and alpha share one pair of factors and one equation, since the key holds a
        // single set.
        cba.srcColorBlendFactor = cba.srcAlphaBlendFactor = blend_factor(rd32(key, HLE_KEY_SRC_FACTOR));
        cba.dstColorBlendFactor = cba.dstAlphaBlendFactor = blend_factor(rd32(key, HLE_KEY_DST_FACTOR));
        cba.colorBlendOp = cba.alphaBlendOp = blend_op(rd32(key, HLE_KEY_BLEND_EQ));
        cba.colorWriteMask = rd32(key, HLE_KEY_WRITE_MASK) & 0xF;
        VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = cfmt ? 1 : 0;
        cb.pAttachments = &cba;

        // The array holds exactly the largest list: 2 + 8 with c.eds1, 4 masks and constants, 1
        // for vertex input or stride, 1 for depth bias, and 2 with c.eds2 make 18. A new state
        // needs a larger array. Whatever is listed must be set in the command buffer before a
        // draw.
        VkDynamicState dyn[18];
        uint32_t nd = 0;
        dyn[nd++] = VK_DYNAMIC_STATE_VIEWPORT;
        dyn[nd++] = VK_DYNAMIC_STATE_SCISSOR;
        if (c.eds1) {
            dyn[nd++] = VK_DYNAMIC_STATE_CULL_MODE;
            dyn[nd++] = VK_DYNAMIC_STATE_FRONT_FACE;
            dyn[nd++] = VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY;
            dyn[nd++] = VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE;
            dyn[nd++] = VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE;
            dyn[nd++] = VK_DYNAMIC_STATE_DEPTH_COMPARE_OP;
            dyn[nd++] = VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE;
            dyn[nd++] = VK_DYNAMIC_STATE_STENCIL_OP;
        }
        dyn[nd++] = VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK;
        dyn[nd++] = VK_DYNAMIC_STATE_STENCIL_WRITE_MASK;
        dyn[nd++] = VK_DYNAMIC_STATE_STENCIL_REFERENCE;
        dyn[nd++] = VK_DYNAMIC_STATE_BLEND_CONSTANTS;
        // Dynamic vertex input already carries the strides, so the separate stride state is listed
        // only without it.
        if (c.vids)
            dyn[nd++] = VK_DYNAMIC_STATE_VERTEX_INPUT_EXT;
        else if (c.eds1)
            dyn[nd++] = VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
        dyn[nd++] = VK_DYNAMIC_STATE_DEPTH_BIAS;
        if (c.eds2) {
            dyn[nd++] = VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE;
            dyn[nd++] = VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE;
        }
        VkPipelineDynamicStateCreateInfo dsi{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dsi.dynamicStateCount = nd;
        dsi.pDynamicStates = dyn;

        VkFormat cf = (VkFormat)cfmt, zf = (VkFormat)zfmt;
        VkPipelineRenderingCreateInfo prc{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        prc.colorAttachmentCount = cfmt ? 1 : 0;
        prc.pColorAttachmentFormats = &cf;
        prc.depthAttachmentFormat = zf;
        // Only a format with stencil bits may be named here. VK_FORMAT_D16_UNORM, for one, leaves
        // the stencil format undefined.
        prc.stencilAttachmentFormat =
            zf == VK_FORMAT_D24_UNORM_S8_UINT || zf == VK_FORMAT_D32_SFLOAT_S8_UINT ? zf : VK_FORMAT_UNDEFINED;

        VkGraphicsPipelineCreateInfo gp{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        // The rendering info takes the place of a render pass, which stays null, so the pipeline
        // is for dynamic rendering with these formats.
        gp.pNext = &prc;
        gp.stageCount = 2;
        gp.pStages = st;
        gp.pVertexInputState = &vin;
        gp.pInputAssemblyState = &ia;
        gp.pViewportState = &vps;
        gp.pRasterizationState = &rs;
        gp.pMultisampleState = &ms;
        gp.pDepthStencilState = &ds;
        gp.pColorBlendState = &cb;
        gp.pDynamicState = &dsi;
        gp.layout = g_dr.layout;
        if (t.vkCreateGraphicsPipelines(g_hvk.device, VK_NULL_HANDLE, 1, &gp, nullptr, out) != VK_SUCCESS)
            *out = VK_NULL_HANDLE;
    }
    // A finished pipeline no longer needs its modules. Testing each one also covers the case where
    // the vertex module exists and the fragment module failed.
    if (vm)
        t.vkDestroyShaderModule(g_hvk.device, vm, nullptr);
    if (fm)
        t.vkDestroyShaderModule(g_hvk.device, fm, nullptr);
    bool combiners = rd32(key, HLE_KEY_PIXEL_PATH) != 0;
    hle_log(k_tag, "pipeline %016llx fvf=0x%x vsh=%016llx in=%x %s=%u %s in %.1f ms",
            (unsigned long long)hle_pipe_key_hash(key, g_key_bytes), rd32(key, HLE_KEY_FVF), (unsigned long long)prog,
            rd32(key, HLE_KEY_VSH), combiners ? "combiners" : "stages",
            combiners ? rd32(key, HLE_KEY_PSH + 0x88) & 0xFF : key[16], *out ? "ok" : "FAILED",
            (double)(nc_mono_ns() - t0) / 1e6);
    // The tokens are dumped only when the vertex module could not be made, as a failure after that
    // does not point at the program. Each slot is four words, so slot 2 prints tokens 8 to 11.
    if (!*out && !vm && tokens) {
        hle_log(k_tag, "vtok %016llx slots=%u", (unsigned long long)prog, slots);
        for (uint32_t i = 0; i < slots; i++)
            hle_log(k_tag, "  vtok %u: %08x %08x %08x %08x", i, tokens[4 * i], tokens[4 * i + 1], tokens[4 * i + 2],
                    tokens[4 * i + 3]);
    }
    return *out ? 0 : 1;
}

// --- The pipeline table

static uint8_t s_last_key[HLE_KEY_MAX_BYTES];
// Result for s_last_key, which spares hashing and probing when successive draws share a key. It
// may be null, so s_last_ok, not the handle, tells whether the memo is filled.
static VkPipeline s_last_pipe;
static uint8_t s_last_ok;

// A linear search, reached only when a pipeline is missing from the table. A null result makes the
// build fail with the "program unknown" line.
static const HleVshProgram *find_program(uint64_t hash)
{
    for (uint32_t i = 0; i < g_dr.program_count; i++)
        if (g_dr.programs[i].hash == hash)
            return &g_dr.programs[i];
    return nullptr;
}

// Returns the key's pipeline, or null when its build failed or the table is full; the caller must
// then do without the draw. A missing pipeline is built before the return, so the call can take as
// long as a shader compile, and queued is always false.
VkPipeline hle_pipeline_get(const uint8_t *key, bool *queued)
{
    *queued = false;
    if (s_last_ok && !memcmp(key, s_last_key, g_key_bytes))
        return s_last_pipe;
    uint64_t h = hle_pipe_key_hash(key, g_key_bytes);
    // Masking works as a modulo only if HLE_PIPE_INDEX is a power of two. Probing is linear and
    // wraps: in an index of 8 cells, a hash ending in 7 tries cell 7, then 0, then 1.
    uint32_t cell = (uint32_t)(h & (HLE_PIPE_INDEX - 1)), probes = 0;
    VkPipeline p = VK_NULL_HANDLE;
    bool found = false;
    for (; probes < HLE_PIPE_INDEX && g_dr.pipe_index[cell]; probes++, cell = (cell + 1) & (HLE_PIPE_INDEX - 1)) {
        // Cells hold the entry's number plus one, so that 0 can mean empty.
        HlePipeEntry &e = g_dr.pipes[g_dr.pipe_index[cell] - 1];
        if (e.hash == h) {
            found = true;
            p = e.pipeline;
            break;
        }
    }
    if (!found) {
        // When the loop ended on an empty cell, cell names the place for the new entry; probes
        // reaches HLE_PIPE_INDEX only if no cell was empty.
        if (g_dr.pipe_count >= HLE_PIPES || probes >= HLE_PIPE_INDEX) {
            static uint8_t s_told;
            if (!s_told) {
                s_told = 1;
                hle_log(k_tag, "pipeline table full (%u): new pipelines' draws are dropped", HLE_PIPES);
            }
        } else {
            uint64_t prog;
            memcpy(&prog, key + HLE_KEY_PROGRAM_HASH, 8);
            const HleVshProgram *vp = prog ? find_program(prog) : nullptr;
            g_dr.stats.builds++;
            if (hle_pipeline_build(key, vp ? vp->tokens : nullptr, vp ? vp->slots : 0, &p))
                g_dr.stats.build_failures++;
            // A failed key is kept with no pipeline, so it is not built again.
            g_dr.pipes[g_dr.pipe_count] = {h, p, 0};
            // The count is raised first, so the first pipeline sits in entry 0 and its cell holds
            // 1. The cell is 16 bits wide, which limits HLE_PIPES to 65535.
            g_dr.pipe_index[cell] = (uint16_t)(++g_dr.pipe_count);
        }
    }
    // The full HLE_KEY_MAX_BYTES are copied although only g_key_bytes are compared, so the
    // caller's key buffer must be that long. Null results are remembered too, which keeps repeated
    // draws of a failed key cheap.
    memcpy(s_last_key, key, HLE_KEY_MAX_BYTES);
    s_last_pipe = p;
    s_last_ok = 1;
    return p;
}
