// Pipeline building: a pipeline key (and the tokens of its vertex program) into a graphics pipeline, and
// the pipeline table that keeps built pipelines by the key's hash.
#include "hw/xbox/hle/shader/ff_gen.h"
#include "hw/xbox/hle/shader/ffhw.h"
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/coverage.h"
#include "hw/xbox/hle/shader/lines.h"
#include "hw/xbox/hle/shader/psh.h"
#include "hw/xbox/hle/shader/quad_flat.h"
#include "hw/xbox/hle/shader/vsh.h"
#include "hw/xbox/hle/shader/cylwrap.h"
#include "hw/xbox/hle/shader/tie_planes.h"
#include "hw/xbox/hle/shader/wslope.h"
#include "hw/xbox/hle/util/hitch_state.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/diag/draw_diag.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/render/pcache.h"
#include "hw/xbox/hle/vk/render/pipeasync.h"
#include "hw/xbox/hle/vk/diag/pixhist.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

static const char *const k_tag = "Morvo-hle-pipe";

#define TEXT_BYTES 65536u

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

// A shader module from the SPIR-V cache, or (outside cache-only mode) the compiler; *missing is set when
// cache-only mode found no cached words.
static VkShaderModule make_module(int stage, const char *text, bool cache_only, bool *missing)
{
    uint64_t n = 0;
    uint32_t *w = cache_only ? hle_spirv_peek(stage, text, &n) : hle_spirv_get(stage, text, &n);
    if (!w) {
        if (cache_only)
            *missing = true;
        else
            hle_log(k_tag, "compile failed:\n%s", text);
        return VK_NULL_HANDLE;
    }
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = n * 4;
    ci.pCode = w;
    VkShaderModule m = VK_NULL_HANDLE;
    if (g_hvk.table.vkCreateShaderModule(g_hvk.device, &ci, nullptr, &m) != VK_SUCCESS)
        m = VK_NULL_HANDLE;
    free(w);
    return m;
}

// The texture stages the draw's pixel shader reads (bit s: stage s).
static unsigned texture_stages(const uint8_t *key)
{
    unsigned stages = 0;
    if (rd32(key, HLE_KEY_PIXEL_PATH) != 0) {
        HlePshKey pk;
        memcpy(&pk, key + HLE_KEY_PSH, sizeof pk);
        for (unsigned s = 0; s < 4; s++)
            stages |= (((pk.tex_modes >> (5 * s)) & 31) != 0 ? 1u : 0u) << s;
        return stages;
    }
    HleFfPsKey fk;
    memcpy(&fk, key + HLE_KEY_FF_PS, sizeof fk);
    for (unsigned i = 0; i < 4 && i < fk.stage_count; i++)
        stages |= (fk.stage[i].has_texture ? 1u : 0u) << i;
    return stages;
}

// The GLSL of the stages (gs left empty without a geometry stage); false after the failure's log line.
static bool shader_texts(const uint8_t *key, const uint32_t *tokens, uint32_t slots, bool cache_only, char *vs,
                         char *gs, char *fs)
{
    uint64_t prog = rd64(key, HLE_KEY_PROGRAM_HASH);
    HleVshKey vk;
    memcpy(&vk, key + HLE_KEY_VSH, sizeof vk);
    size_t n;
    uint32_t lines = key[HLE_KEY_LINES], smooth = key[HLE_KEY_SMOOTH], varyings = HLE_LINES_PROGRAM_VARYINGS;
    unsigned planes = 0;
    bool quads = (smooth & HLE_SMOOTH_QUADS) != 0, w_apart = (smooth & HLE_SMOOTH_W_APART) != 0;
    smooth &= ~(HLE_SMOOTH_QUADS | HLE_SMOOTH_W_APART);
    if (!prog) {
        HleFfVsKey fk;
        memcpy(&fk, key + HLE_KEY_FF_VS, sizeof fk);
        n = hle_ff_vs_glsl(&fk, vs, TEXT_BYTES, lines != 0 || (fk.w_depth & HLE_W_SLOPE));
        // The fixed-function stage writes the colours, its stages' coordinates and the fog.
        vk.flat = fk.flat;
        vk.w_depth = fk.w_depth;
        varyings = 0x43u | ((1u << (fk.stages > 4 ? 4 : fk.stages)) - 1) << 2;
    } else if (!tokens) {
        hle_log(k_tag, "vertex shader %016llx: %s", (unsigned long long)prog, "program unknown");
        return false;
    } else if (slots >= 3 && tokens[0] == HLE_FHW_MAGIC) {
        // The fixed-function record writes the register's size and its own fog coordinate itself.
        vk.out_flags &= ~(HLE_VSH_POINT_REG | HLE_VSH_FOG_FAR);
        // Filled, textured fixed-function triangles with no other geometry stage take their coordinates
        // from per-triangle planes, unless none of them has equal w; the vertex stage hands that stage
        // the pixel scale.
        if (g_hvk.caps.gs && !lines && !(vk.w_depth & HLE_W_SLOPE) && key[HLE_KEY_PRIM_CLASS] == 2 && !w_apart)
            planes = texture_stages(key);
        HleVshKey vsk = vk;
        if (planes)
            vsk.lines = HLE_LINES_TRIANGLES;
        n = hle_ffhw_glsl(tokens, slots, &vsk, vs, TEXT_BYTES);
    } else {
        n = hle_vsh_glsl(tokens, slots, &vk, vs, TEXT_BYTES, rd32(key, HLE_KEY_VSH_POINT) & 0xFFFF);
    }
    if (!n) {
        hle_log(k_tag, "vertex shader %016llx: %s", (unsigned long long)prog, "translation failed");
        return false;
    }
    gs[0] = 0;
    // The per-triangle slope offset of w-buffered depth: a vertex program's wraps around a 24-bit
    // buffer, the fixed-function stages' saturates.
    bool wrap = prog && !(slots >= 3 && tokens[0] == HLE_FHW_MAGIC);
    // Its drawing rectangle shares the Push words of stage 2's bump matrix (fill_push).
    uint32_t modes = rd32(key, 416), bump2 = (modes >> 10) & 31;
    bool clip = !(rd32(key, HLE_KEY_PIXEL_PATH) != 0 && (bump2 == 6 || bump2 == 7));
    if (!lines && (vk.w_depth & HLE_W_SLOPE) && !hle_wslope_glsl(&vk, varyings, wrap, clip, g_hvk.caps.f64, gs, TEXT_BYTES)) {
        hle_log(k_tag, "slope stage: translation failed");
        return false;
    }
    uint32_t cyl = key[HLE_KEY_CYLWRAP];
    // Filled triangles into a float buffer, z-buffered, take their depth from the chip's plane where its
    // set-up flushes a tiny depth's differences; the texture plane stage hands it on.
    uint8_t zout = key[rd32(key, HLE_KEY_PIXEL_PATH) != 0 ? HLE_KEY_PSH + offsetof(HlePshKey, w_depth)
                                                     : HLE_KEY_FF_PS + offsetof(HleFfPsKey, w_depth)];
    bool zplane = g_hvk.caps.gs && !lines && key[HLE_KEY_PRIM_CLASS] == 2 && (vk.w_depth & 3) == 2 &&
                  (zout & HLE_ZOUT_FLOAT) && !(zout & HLE_ZOUT_W);
    if ((planes || zplane) && !hle_tie_planes_glsl(&vk, varyings, planes, quads, cyl, zplane, gs, TEXT_BYTES)) {
        hle_log(k_tag, "texture plane stage: translation failed");
        return false;
    }
    if (planes)
        smooth |= HLE_TIE_PLANES | planes << HLE_TIE_STAGE_SHIFT | (g_hvk.caps.f64 ? HLE_TIE_EXACT : 0);
    if (zplane)
        smooth |= HLE_Z_PLANE;
    if (rd32(key, HLE_KEY_PRIM_CLASS) == 3 && !hle_quad_flat_glsl(&vk, varyings, gs, TEXT_BYTES)) {
        hle_log(k_tag, "flat quad stage: translation failed");
        return false;
    }
    if (lines && (smooth & HLE_SMOOTH_POLYS) && !hle_smooth_tris_glsl(&vk, varyings, gs, TEXT_BYTES)) {
        hle_log(k_tag, "smooth triangle stage: translation failed");
        return false;
    }
    if (lines && !(smooth & HLE_SMOOTH_POLYS) &&
        !hle_lines_glsl(&vk, key[HLE_KEY_LINE_WIDTH] | (lines & HLE_LINES_WIDTH_HIGH ? 0x100u : 0u), varyings,
                        smooth & HLE_SMOOTH_LINES, gs, TEXT_BYTES)) {
        hle_log(k_tag, "line stage %02x: translation failed", lines);
        return false;
    }
    // Cylinder wrapping needs a stage of its own where no other one wraps (wslope, flat quads and lines
    // pass the coordinates on as they are).
    if (cyl && !gs[0] && !hle_cylwrap_glsl(&vk, varyings, cyl, gs, TEXT_BYTES)) {
        hle_log(k_tag, "cylinder wrapping stage: translation failed");
        return false;
    }
    // The stipple set exists where the device binds enough sets (a key made elsewhere may ask for it).
    if (key[HLE_KEY_STIPPLE] && g_dr.stipple)
        smooth |= HLE_GLSL_STIPPLE;
    bool combiners = rd32(key, HLE_KEY_PIXEL_PATH) != 0;
    uint32_t approx = 0,
             ckey = HLE_CKEY_WORD(key[HLE_KEY_CKEY] | (uint32_t)key[HLE_KEY_CKEY + 1] << 8, key[HLE_KEY_CKEY_STEPS]);
    // An X1A7R8G8B8 target's blend is the pixel shader's: its factors and equation.
    const uint32_t blend[3] = {rd32(key, HLE_KEY_SRC_FACTOR), rd32(key, HLE_KEY_DST_FACTOR),
                               rd32(key, HLE_KEY_BLEND_EQ)};
    if (combiners) {
        HlePshKey pk;
        memcpy(&pk, key + HLE_KEY_PSH, sizeof pk);
        n = hle_psh_glsl(&pk, fs, TEXT_BYTES, &approx, smooth, ckey, blend);
    } else {
        HleFfPsKey fk;
        memcpy(&fk, key + HLE_KEY_FF_PS, sizeof fk);
        n = hle_ff_ps_glsl(&fk, fs, TEXT_BYTES, smooth, ckey, blend);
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
    if (approx && !cache_only)
        hle_log(k_tag, "pixel shader: texture modes %x sampled as PROJECT2D (modes 0x%05x)", approx,
                rd32(key, HLE_KEY_PSH + 0x8C));
    return true;
}

int hle_pipeline_build(const uint8_t *key, const uint32_t *tokens, uint32_t slots, bool cache_only, VkPipeline *out)
{
    *out = VK_NULL_HANDLE;
    const HleVkCaps &c = g_hvk.caps;
    const VolkDeviceTable &t = g_hvk.table;
    // Without cache control the driver cannot be asked to refuse a compile.
    if (cache_only && !c.cache_control)
        return 2;
    char *vs = (char *)malloc(TEXT_BYTES), *fs = (char *)malloc(TEXT_BYTES), *gs = (char *)malloc(TEXT_BYTES);
    if (!vs || !fs || !gs || !shader_texts(key, tokens, slots, cache_only, vs, gs, fs)) {
        free(vs);
        free(fs);
        free(gs);
        return 1;
    }
    uint64_t t0 = nc_mono_ns();
    bool missing = false;
    VkShaderModule vm = make_module(HLE_GLSL_VERTEX, vs, cache_only, &missing);
    VkShaderModule fm = vm ? make_module(HLE_GLSL_FRAGMENT, fs, cache_only, &missing) : VK_NULL_HANDLE;
    VkShaderModule gm = fm && gs[0] ? make_module(HLE_GLSL_GEOMETRY, gs, cache_only, &missing) : VK_NULL_HANDLE;
    uint64_t t_spirv = nc_mono_ns();
    free(vs);
    free(fs);
    bool want_gs = gs[0] != 0;
    free(gs);
    VkResult made = VK_ERROR_UNKNOWN;
    uint64_t prog = rd64(key, HLE_KEY_PROGRAM_HASH);
    if (vm && fm && (gm || !want_gs)) {
        VkPipelineShaderStageCreateInfo st[3] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        st[0].module = vm;
        st[0].pName = "main";
        st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        st[1].module = fm;
        st[1].pName = "main";
        st[2].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
        st[2].module = gm;
        st[2].pName = "main";

        // Vertex input from the key unless the device sets it per draw.
        VkVertexInputBindingDescription binds[16];
        VkVertexInputAttributeDescription attrs[16];
        VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        if (!c.vids) {
            uint32_t nb = key[448] < 16 ? key[448] : 16, na = key[456] < 16 ? key[456] : 16;
            for (uint32_t i = 0; i < nb; i++) {
                uint16_t s;
                memcpy(&s, key + 646 + 2 * i, 2);
                binds[i] = {i, c.eds1 ? 0u : (uint32_t)s, VK_VERTEX_INPUT_RATE_VERTEX};
            }
            for (uint32_t i = 0; i < na; i++) {
                uint16_t off;
                memcpy(&off, key + 490 + 2 * i, 2);
                attrs[i] = {key[457 + i], key[473 + i], (VkFormat)rd32(key, 524 + 4 * i), off};
            }
            vin.vertexBindingDescriptionCount = nb;
            vin.pVertexBindingDescriptions = binds;
            vin.vertexAttributeDescriptionCount = na;
            vin.pVertexAttributeDescriptions = attrs;
        }
        uint32_t cls = rd32(key, HLE_KEY_PRIM_CLASS);
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = c.eds1 ? (cls == 0 ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                : cls == 1 ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                : cls == 3 ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY
                                           : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST)
                             : (VkPrimitiveTopology)key[HLE_KEY_TOPOLOGY];
        VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vps.viewportCount = vps.scissorCount = 1;
        bool clamp_wish = prog ? key[HLE_KEY_VSH + 13] != 0 : key[42] != 0;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.depthClampEnable = clamp_wish && c.dclamp;
        static const VkPolygonMode k_fill[3] = {VK_POLYGON_MODE_FILL, VK_POLYGON_MODE_LINE, VK_POLYGON_MODE_POINT};
        rs.polygonMode = key[HLE_KEY_FILL] < 3 && c.fill_nonsolid ? k_fill[key[HLE_KEY_FILL]] : VK_POLYGON_MODE_FILL;
        rs.cullMode = c.eds1 ? (VkCullModeFlags)VK_CULL_MODE_NONE : (VkCullModeFlags)key[HLE_KEY_CULL];
        rs.frontFace = c.eds1 ? VK_FRONT_FACE_COUNTER_CLOCKWISE : (VkFrontFace)key[HLE_KEY_FRONT_FACE];
        rs.depthBiasEnable = c.eds2 ? VK_FALSE : (VkBool32)key[678];
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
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
        uint32_t cfmt = rd32(key, HLE_KEY_COLOR_FORMAT), zfmt = rd32(key, HLE_KEY_DEPTH_FORMAT);
        VkPipelineColorBlendAttachmentState cba{};
        cba.blendEnable = rd32(key, HLE_KEY_BLEND_ENABLE) != 0;
        cba.srcColorBlendFactor = cba.srcAlphaBlendFactor = blend_factor(rd32(key, HLE_KEY_SRC_FACTOR));
        cba.dstColorBlendFactor = cba.dstAlphaBlendFactor = blend_factor(rd32(key, HLE_KEY_DST_FACTOR));
        cba.colorBlendOp = cba.alphaBlendOp = blend_op(rd32(key, HLE_KEY_BLEND_EQ));
        cba.colorWriteMask = rd32(key, HLE_KEY_WRITE_MASK) & 0xF;
        uint32_t xbits = (rd32(key, HLE_KEY_WRITE_MASK) >> 4) & 7;
        if (cba.blendEnable && xbits) {
            // The shader's alpha is what the target stores, the colour's own alpha goes to its second
            // output, which the factors read. A target without alpha blends as if its alpha were one and
            // stores the shader's alpha as it is. X1A7R8G8B8 (where the shader cannot blend it itself:
            // no copy of the target, or a constant factor) blends its 7 alpha bits too: the shader's
            // alpha is half the source's under the X bit and the stored alpha is half the target's, so the
            // blend of the two is half the true one (under an X bit of one, exact where the alpha factors
            // sum to one and the target's memory already held its X bit). A factor of the target's alpha
            // reads the byte stored.
            bool top = xbits == HLE_XBITS_TOP_ZERO || xbits == HLE_XBITS_TOP_ONE;
            auto source1 = [top](VkBlendFactor f) {
                switch (f) {
                case VK_BLEND_FACTOR_DST_ALPHA: return top ? f : VK_BLEND_FACTOR_ONE;
                case VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA: return top ? f : VK_BLEND_FACTOR_ZERO;
                case VK_BLEND_FACTOR_SRC_ALPHA: return VK_BLEND_FACTOR_SRC1_ALPHA;
                case VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
                case VK_BLEND_FACTOR_SRC_COLOR: return VK_BLEND_FACTOR_SRC1_COLOR;
                case VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
                default: return f;
                }
            };
            cba.srcColorBlendFactor = source1(cba.srcColorBlendFactor);
            cba.dstColorBlendFactor = source1(cba.dstColorBlendFactor);
            if (top) {
                cba.srcAlphaBlendFactor = source1(cba.srcAlphaBlendFactor);
                cba.dstAlphaBlendFactor = source1(cba.dstAlphaBlendFactor);
            } else {
                cba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
                cba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
                cba.alphaBlendOp = VK_BLEND_OP_ADD;
            }
        }
        VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = cfmt ? 1 : 0;
        cb.pAttachments = &cba;

        VkDynamicState dyn[20];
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
        if (c.vids)
            dyn[nd++] = VK_DYNAMIC_STATE_VERTEX_INPUT_EXT;
        else if (c.eds1)
            dyn[nd++] = VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
        dyn[nd++] = VK_DYNAMIC_STATE_DEPTH_BIAS;
        if (c.wide_lines)
            dyn[nd++] = VK_DYNAMIC_STATE_LINE_WIDTH;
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
        prc.stencilAttachmentFormat =
            zf == VK_FORMAT_D24_UNORM_S8_UINT || zf == VK_FORMAT_D32_SFLOAT_S8_UINT ? zf : VK_FORMAT_UNDEFINED;

        VkGraphicsPipelineCreateInfo gp{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        gp.pNext = &prc;
        gp.stageCount = want_gs ? 3 : 2;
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
        if (cache_only)
            gp.flags = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
        made = t.vkCreateGraphicsPipelines(g_hvk.device, hle_pcache_get(), 1, &gp, nullptr, out);
        if (made != VK_SUCCESS)
            *out = VK_NULL_HANDLE;
        else if (!cache_only)
            hle_pcache_compiled();
    }
    if (vm)
        t.vkDestroyShaderModule(g_hvk.device, vm, nullptr);
    if (fm)
        t.vkDestroyShaderModule(g_hvk.device, fm, nullptr);
    if (gm)
        t.vkDestroyShaderModule(g_hvk.device, gm, nullptr);
    if (cache_only && (missing || made == VK_PIPELINE_COMPILE_REQUIRED))
        return 2;
    bool combiners = rd32(key, HLE_KEY_PIXEL_PATH) != 0;
    hle_log(k_tag, "pipeline %016llx fvf=0x%x vsh=%016llx in=%x %s=%u %s in %.1f ms (spirv %.1f)%s",
            (unsigned long long)hle_pipe_key_hash(key, g_key_bytes), rd32(key, HLE_KEY_FVF), (unsigned long long)prog,
            rd32(key, HLE_KEY_VSH), combiners ? "combiners" : "stages",
            combiners ? rd32(key, HLE_KEY_PSH + 0x88) & 0xFF : key[16], *out ? "ok" : "FAILED",
            (double)(nc_mono_ns() - t0) / 1e6, (double)(t_spirv - t0) / 1e6, cache_only ? " from the cache" : "");
    if (!*out && !vm && tokens)
        hle_draw_diag_tokens(prog, tokens, slots);
    return *out ? 0 : 1;
}

// --- The pipeline table

static uint8_t s_last_key[HLE_KEY_MAX_BYTES];
static VkPipeline s_last_pipe;
static uint32_t s_last_entry;   // its table entry
static uint8_t s_last_ok;

// The index cell holding hash, or the empty cell where it would go; HLE_PIPE_INDEX when the index is full.
static uint32_t index_cell(uint64_t h, bool *found)
{
    uint32_t cell = (uint32_t)(h & (HLE_PIPE_INDEX - 1));
    *found = false;
    for (uint32_t probes = 0; probes < HLE_PIPE_INDEX; probes++, cell = (cell + 1) & (HLE_PIPE_INDEX - 1)) {
        if (!g_dr.pipe_index[cell])
            return cell;
        if (g_dr.pipes[g_dr.pipe_index[cell] - 1].hash == h) {
            *found = true;
            return cell;
        }
    }
    return HLE_PIPE_INDEX;
}

static HlePipeEntry *pipe_find(uint64_t h)
{
    bool found;
    uint32_t cell = index_cell(h, &found);
    return found ? &g_dr.pipes[g_dr.pipe_index[cell] - 1] : nullptr;
}

// A software device keeps each pipeline's machine code in host memory, about a megabyte apiece: its
// table holds a quarter as many, so a long session stays within a couple of gigabytes.
static uint32_t pipe_limit()
{
    if (g_dr.pipe_limit && g_dr.pipe_limit < HLE_PIPES)
        return g_dr.pipe_limit;
    return g_hvk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ? HLE_PIPES / 4 : HLE_PIPES;
}

static bool pipe_insert(uint64_t h, VkPipeline p, uint8_t state)
{
    bool found;
    uint32_t cell = index_cell(h, &found);
    if (found || cell == HLE_PIPE_INDEX || g_dr.pipe_count >= pipe_limit())
        return false;
    g_dr.pipes[g_dr.pipe_count] = {h, p, state, ++g_dr.pipe_clock};
    g_dr.pipe_index[cell] = (uint16_t)(++g_dr.pipe_count);
    return true;
}

// Pipelines dropped from the table, destroyed once the GPU is past the submit that last could use them.
struct PipeRetired {
    VkPipeline pipeline;
    uint64_t value;   // ~0: no submit has covered it yet
};
static std::vector<PipeRetired> s_retired;

void hle_pipeline_stamp(uint64_t value)
{
    for (PipeRetired &r : s_retired)
        if (r.value == ~0ull)
            r.value = value;
}

void hle_pipeline_reap(uint64_t completed)
{
    size_t keep = 0;
    for (const PipeRetired &r : s_retired)
        if (r.value != ~0ull && r.value <= completed)
            g_hvk.table.vkDestroyPipeline(g_hvk.device, r.pipeline, nullptr);
        else
            s_retired[keep++] = r;
    s_retired.resize(keep);
}

void hle_pipeline_table_limit(uint32_t n)
{
    g_dr.pipe_limit = n;
}

// A full table drops the quarter of its entries looked up longest ago (entries still with the workers
// stay), so a long game keeps drawing with new states instead of dropping their draws. A dropped key is
// built again, from the caches, when a draw needs it.
static void pipe_evict()
{
    uint32_t n = g_dr.pipe_count, drop = std::max(pipe_limit() / 4, 1u);
    std::vector<uint64_t> when;
    when.reserve(n);
    for (uint32_t i = 0; i < n; i++)
        if (g_dr.pipes[i].state != HLE_PIPE_QUEUED)
            when.push_back(g_dr.pipes[i].used);
    if (when.empty())
        return;
    drop = std::min<uint32_t>(drop, (uint32_t)when.size());
    std::nth_element(when.begin(), when.begin() + (drop - 1), when.end());
    uint64_t cut = when[drop - 1];   // use clocks are distinct: exactly drop entries are at or below it
    uint32_t keep = 0;
    for (uint32_t i = 0; i < n; i++) {
        const HlePipeEntry &e = g_dr.pipes[i];
        if (e.state != HLE_PIPE_QUEUED && e.used <= cut) {
            if (e.pipeline)
                s_retired.push_back({e.pipeline, ~0ull});
        } else {
            g_dr.pipes[keep++] = e;
        }
    }
    g_dr.pipe_count = keep;
    memset(g_dr.pipe_index, 0, sizeof g_dr.pipe_index);
    for (uint32_t i = 0; i < keep; i++) {
        bool found;
        g_dr.pipe_index[index_cell(g_dr.pipes[i].hash, &found)] = (uint16_t)(i + 1);
    }
    s_last_ok = 0;
    hle_draw_memo_forget();
    g_dr.stats.pipes_evicted += n - keep;
    static uint32_t s_told;
    if (s_told < 8) {
        s_told++;
        hle_log(k_tag, "pipeline table full (%u): the %u looked up longest ago dropped (%u kept; first 8 logged)",
                pipe_limit(), n - keep, keep);
    }
}

void hle_pipeline_take_async()
{
    if (!hle_pipe_async())
        return;
    uint64_t h;
    VkPipeline p;
    uint32_t status;
    while (hle_pipe_take(&h, &p, &status)) {
        HlePipeEntry *e = pipe_find(h);
        if (e && e->state == HLE_PIPE_QUEUED) {
            e->pipeline = status == 0 ? p : VK_NULL_HANDLE;
            e->state = HLE_PIPE_IN_USE;
            g_dr.stats.pipes_built++;
            if (status != 0)
                g_dr.stats.build_failures++;
        } else if (p) {
            g_hvk.table.vkDestroyPipeline(g_hvk.device, p, nullptr);
        }
    }
}

// A new key: from the caches, queued to the workers when its draws may wait for it, or built here. Null
// when it failed or was queued (*queued set).
static VkPipeline pipeline_new(const uint8_t *key, uint64_t h, bool may_queue, bool *queued)
{
    uint64_t prog;
    memcpy(&prog, key + HLE_KEY_PROGRAM_HASH, 8);
    const HleVshProgram *vp = prog ? hle_draw_program(prog) : nullptr;
    const uint32_t *tokens = vp ? vp->tokens : nullptr;
    uint32_t slots = vp ? vp->slots : 0;
    VkPipeline p = VK_NULL_HANDLE;
    // A swap whose pixel history is taken draws everything: no draw is skipped while its pipeline builds.
    if (hle_pipe_async() && !hle_pixhist_armed()) {
        int r = hle_pipeline_build(key, tokens, slots, true, &p);
        if (r == 0) {
            g_dr.stats.pipes_cache++;
            g_dr.stats.builds++;
            hle_pipe_record(h, key, prog, tokens, slots);
            return p;
        }
        if (r != 2) {
            g_dr.stats.builds++;
            g_dr.stats.build_failures++;
            return VK_NULL_HANDLE;
        }
        if (may_queue && hle_pipe_queue(h, key, prog, tokens, slots)) {
            g_dr.stats.pipes_queued++;
            *queued = true;
            return VK_NULL_HANDLE;
        }
    }
    g_dr.stats.pipes_inplace++;
    g_dr.stats.builds++;
    uint32_t hitch = hle_render_mark(HLE_HITCH_COMPILE);
    int built = hle_pipeline_build(key, tokens, slots, false, &p);
    hle_render_restore(hitch);
    if (built) {
        g_dr.stats.build_failures++;
        return VK_NULL_HANDLE;
    }
    hle_pipe_record(h, key, prog, tokens, slots);
    return p;
}

VkPipeline hle_pipeline_get(const uint8_t *key, bool may_queue, bool *building)
{
    *building = false;
    if (s_last_ok && !memcmp(key, s_last_key, g_key_bytes)) {
        g_dr.pipes[s_last_entry].used = ++g_dr.pipe_clock;
        return s_last_pipe;
    }
    uint64_t h = hle_pipe_key_hash(key, g_key_bytes);
    HlePipeEntry *e = pipe_find(h);
    VkPipeline p = VK_NULL_HANDLE;
    if (e)
        e->used = ++g_dr.pipe_clock;
    if (e && e->state == HLE_PIPE_QUEUED) {
        s_last_ok = 0;
        *building = true;
        return VK_NULL_HANDLE;
    }
    if (e) {
        if (e->state == HLE_PIPE_PREBUILT) {
            e->state = HLE_PIPE_IN_USE;
            hle_pipe_touch(h);
            g_dr.stats.prebuilt_used++;
        }
        p = e->pipeline;
    } else {
        if (g_dr.pipe_count >= pipe_limit())
            pipe_evict();
        bool queued = false;
        p = pipeline_new(key, h, may_queue, &queued);
        if (queued) {
            pipe_insert(h, VK_NULL_HANDLE, HLE_PIPE_QUEUED);
            s_last_ok = 0;
            *building = true;
            return VK_NULL_HANDLE;
        }
        // A failed key is kept with no pipeline, so it is not built again.
        if (!pipe_insert(h, p, HLE_PIPE_IN_USE)) {
            if (p)   // no entry (the workers hold every one): not kept, so not drawn with
                s_retired.push_back({p, ~0ull});
            return VK_NULL_HANDLE;
        }
        e = &g_dr.pipes[g_dr.pipe_count - 1];
    }
    s_last_entry = (uint32_t)(e - g_dr.pipes);
    memcpy(s_last_key, key, HLE_KEY_MAX_BYTES);
    s_last_pipe = p;
    s_last_ok = 1;
    return p;
}

static void prebuild_add(uint64_t h, VkPipeline p)
{
    if (pipe_find(h) || !pipe_insert(h, p, HLE_PIPE_PREBUILT)) {
        g_hvk.table.vkDestroyPipeline(g_hvk.device, p, nullptr);
        return;
    }
    g_dr.stats.prebuilt++;
}

void hle_pipeline_async_init(const char *variant)
{
    hle_pipe_init(g_key_bytes, hle_pipeline_build, variant);
}

void hle_draw_prebuild()
{
    uint32_t stamp = 0, id = g_hle_render_host.title_id ? g_hle_render_host.title_id(&stamp) : 0;
    if (!id)
        return;
    hle_pipe_title(id, stamp);
    uint64_t hits0, misses0, hits, misses;
    hle_spirv_counts(&hits0, &misses0);
    // No more than the table keeps: a pipeline built beyond it would be destroyed at once.
    uint32_t room = pipe_limit() > g_dr.pipe_count ? pipe_limit() - g_dr.pipe_count : 0;
    hle_pipe_prebuild(std::min(HLE_PIPE_PREBUILD_MAX, room), prebuild_add);
    hle_spirv_counts(&hits, &misses);
    if (g_dr.stats.prebuilt)
        hle_log(k_tag, "prebuild: shaders from the cache %llu, compiled %llu", (unsigned long long)(hits - hits0),
                (unsigned long long)(misses - misses0));
}
