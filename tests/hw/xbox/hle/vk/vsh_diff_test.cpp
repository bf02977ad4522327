// Random valid vertex programs run through the CPU interpreter and through their generated GLSL on the
// Vulkan device give the same outputs. Each vertex's 11 output registers are drawn as points into a
// float image (x = vertex, y = register, one instance per register), so the comparison needs nothing
// but a plain graphics pipeline. Runs with the validation layer on.
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/shader/vsh.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "nv2a_vsh_cpu/nv2a_vsh_emu.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vsh_asm.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Also the width of the float image and of its viewport; column v holds vertex v.
const uint32_t VERTS = 8;      // vertices per program
// Also the image height and the instance count of the draw; row o holds output o. The order of
// this list is shared by k_out_reg, k_out_name and the array that dump_shader writes into the
// GLSL, so a change to one needs the same change in the others.
const uint32_t OUTS = 11;      // oPos oD0 oD1 oFog oPts oB0 oB1 oT0..oT3
// The interpreter's register number for each image row. Registers 1 and 2 are skipped, so row 1
// (oD0) is read from register 3.
const uint32_t k_out_reg[OUTS] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const char *const k_out_name[OUTS] = {"oPos", "oD0", "oD1", "oFog", "oPts", "oB0", "oB1", "oT0", "oT1", "oT2", "oT3"};

// A random program in the assembler's text form: every opcode family, relative constants after an ARL,
// paired MAC and ILU slots, writes to temporaries and outputs. The two paths part ways on purpose where
// values stop being finite or a zero's sign matters (saturating products against 0 x inf = 0, SLT's -0.0
// rule), so the program keeps to finite values: the temporaries start from inputs, and results that may
// be zero or non-finite (ILU results, SLT, SGE) go to outputs or to temporaries never read again.
std::string random_program(std::mt19937 &rng, uint32_t slots)
{
    // A number from 0 to n - 1; n must not be 0.
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    static const char *const k_mac[] = {"MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4", "DST", "MIN", "MAX", "SLT",
                                        "SGE"};
    static const char *const k_ilu[] = {"RCP", "RCC", "RSQ", "EXP", "LOG", "LIT"};
    static const char *const k_outs[] = {"oPos", "oD0", "oD1", "oFog", "oPts", "oB0", "oB1", "oT0", "oT1", "oT2",
                                         "oT3"};
    auto mask = [&]() {
        std::string m;
        // Drawn from 1 to 15, so the mask is never empty. The top bit stands for x: 10 (binary
        // 1010) gives "xz".
        uint32_t bits = 1 + pick(15);
        for (int k = 0; k < 4; k++)
            if (bits & (8u >> k))
                m += "xyzw"[k];
        return m;
    };
    // Always four letters, repeats allowed, so a source can spread one component over several.
    auto swz = [&]() {
        std::string s;
        for (int k = 0; k < 4; k++)
            s += "xyzw"[pick(4)];
        return s;
    };
    std::string text;
    // Marks the temporaries whose value may be zero or non-finite. src() replaces a marked
    // register with the slot's input, which keeps such values from spreading through later
    // arithmetic.
    bool tainted[12] = {};
    // Gives every temporary a finite value before the random part can read it. These twelve moves
    // come on top of the requested slots.
    for (uint32_t r = 0; r < 12; r++)
        text += "MOV R" + std::to_string(r) + ", v" + std::to_string(pick(16)) + "." + swz() + "\n";
    // Relative constants are allowed once A0 has been loaded. Slot 0 is always an ARL, so each
    // later slot may use them.
    bool have_a0 = false;
    for (uint32_t i = 0; i < slots; i++) {
        // One input register and one constant per slot, as the encoding allows.
        std::string v = "v" + std::to_string(pick(16));
        // The inputs lie between -2 and 2, so A0 shifts the index by two at most. Near 0 or 191
        // that can step outside the 192 constants, and both paths have to agree there as well.
        bool rel = have_a0 && pick(3) == 0;
        std::string c = rel ? "c[A0+" + std::to_string(pick(192)) + "]" : "c[" + std::to_string(pick(192)) + "]";
        // Picks a temporary, the slot's input v or the slot's constant c, negated one time in
        // four. Because v and c are drawn once per slot, all operands of a paired MAC and ILU
        // share them.
        auto src = [&]() {
            std::string neg = pick(4) == 0 ? "-" : "";
            uint32_t k = pick(3), r = pick(12);
            if (k == 0 && tainted[r])
                k = 1;
            std::string reg = k == 0 ? "R" + std::to_string(r) : k == 1 ? v : c;
            return neg + reg + "." + swz();
        };
        // A destination; records the temporary it writes (-1 none) and whether it writes all of it.
        int wrote = -1;
        bool whole = false;
        // k chooses a temporary (0), an output (1) or both with the same mask (2). wrote stays as
        // it was when only an output is written, so the caller resets it before a second use in
        // the slot.
        auto dest = [&](uint32_t temp) {
            uint32_t k = pick(3), o = pick(11);
            // Output 3 is oFog, of which the test compares x alone, so its writes are held to x.
            // When a temporary is written along with it, it gets the same short mask.
            std::string m = o == 3 && k != 0 ? "x" : mask();
            std::string t = "R" + std::to_string(temp) + "." + m, out = std::string(k_outs[o]) + "." + m;
            if (k != 1)
                wrote = (int)temp, whole = m == "xyzw";
            return k == 0 ? t : k == 1 ? out : t + " & " + out;
        };
        // Splits the slots ten ways: 0 is an ARL, 1 to 4 a MAC alone, 5 and 6 a MAC paired with an
        // ILU, and 7 to 9 an ILU alone.
        uint32_t kind = pick(10);
        if (i == 0 || (kind == 0 && i > 0)) {
            text += "ARL A0, " + v + "." + "xyzw"[pick(4)] + "\n";
            have_a0 = true;
            continue;
        }
        uint32_t temp = pick(12);
        // R1 is kept for the ILU half of a pair, which writes its temporary there. With no other
        // instruction aimed at R1, the two halves of a slot cannot write the same register.
        if (temp == 1)
            temp = 0;
        std::string line;
        bool leaf = false;
        if (kind <= 6) {
            // A paired ILU reads the C operand, which ADD and MAD use themselves.
            const char *op = k_mac[pick(12)];
            while (kind >= 5 && (!strcmp(op, "ADD") || !strcmp(op, "MAD")))
                op = k_mac[pick(12)];
            int n = !strcmp(op, "MOV") ? 1 : !strcmp(op, "MAD") ? 3 : 2;
            // SLT and SGE give 0 or 1, so their result may be a zero and the temporary that takes
            // it is marked.
            leaf = !strcmp(op, "SLT") || !strcmp(op, "SGE");
            line = std::string(op) + " " + dest(temp);
            for (int k = 0; k < n; k++)
                line += ", " + src();
        }
        // A clean result lifts the mark only if it covers the whole register. After an RCP into
        // R5, a MUL to R5.xy leaves it marked, since z and w may still hold the old result, while
        // a MUL to R5.xyzw clears it.
        if (wrote >= 0)
            tainted[wrote] = leaf || (tainted[wrote] && !whole);
        if (kind >= 5) {
            const char *op = k_ilu[pick(6)];
            // Cleared because the MAC half may have set it; an ILU that writes just an output must
            // not mark the MAC's register.
            wrote = -1;
            std::string il = std::string(op) + " " + (line.empty() ? dest(temp) : "R1." + mask()) + ", " + src();
            if (!line.empty())
                wrote = 1;
            // An ILU result marks its register whatever the mask, as one bad component is enough
            // to make it unfit as a source.
            if (wrote >= 0)
                tainted[wrote] = true;
            // The assembler takes the ILU half after a colon, so an ILU alone starts its line with
            // one.
            line = line.empty() ? ": " + il : line + " : " + il;
        }
        text += line + "\n";
    }
    return text;
}

// Made once by gpu_init and used again for each program. What changes between runs is the content
// of buf; gpu_run makes and destroys just the vertex module and the pipeline.
struct Gpu {
    VkDescriptorSetLayout layouts[4]{};
    VkPipelineLayout layout{};
    VkDescriptorPool pool{};
    VkDescriptorSet sets[2]{};   // set 1 (VshConst), set 3 (Push)
    VkBuffer buf{};              // vertices at 0, constants at 64 KiB, Push at 128 KiB, read-back at 192 KiB
    VkDeviceMemory mem{};
    uint8_t *map{};
    VkImage image{};
    VkImageView view{};
    VkDeviceMemory image_mem{};
    VkCommandPool cmd_pool{};
    VkCommandBuffer cb{};
    VkShaderModule frag{};
};

// Each range has 64 KiB, far more than it needs: the vertices take 8 x 256 = 2048 bytes, the
// constants 192 x 16 = 3072 and the read-back 8 x 11 x 16 = 1408. The round offsets also meet the
// alignment that Vulkan asks of uniform and storage buffer ranges.
const VkDeviceSize VB_OFF = 0, CONST_OFF = 65536, PUSH_OFF = 131072, RB_OFF = 196608, BUF_BYTES = 262144;

// Compiles GLSL text to a module, or returns VK_NULL_HANDLE when the compiler or the driver
// refuses it. The compiler counts 32-bit words while codeSize wants bytes, hence n * 4. The words
// belong to the caller and can be freed once the module is made.
VkShaderModule module(int stage, const std::string &text)
{
    uint64_t n = 0;
    uint32_t *w = hle_glsl_compile(stage, text.c_str(), &n);
    if (!w)
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = n * 4;
    ci.pCode = w;
    VkShaderModule m = VK_NULL_HANDLE;
    g_hvk.table.vkCreateShaderModule(g_hvk.device, &ci, nullptr, &m);
    free(w);
    return m;
}

// Returns nothing because the ASSERT macros leave by a plain return. The steps follow what each
// object needs: layouts before the sets, memory bound to the buffer before the sets point at it,
// and memory bound to the image before its view.
void gpu_init(Gpu *g)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice dev = g_hvk.device;
    VkDescriptorSetLayoutBinding b1{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    VkDescriptorSetLayoutBinding b3{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    // The shaders use set numbers 1 and 3, and a pipeline layout numbers its sets by position, so
    // 0 and 2 are filled with empty layouts. For those the binding count is 0 and pBindings is
    // ignored.
    for (int i = 0; i < 4; i++) {
        VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        ci.bindingCount = i == 1 || i == 3 ? 1 : 0;
        ci.pBindings = i == 1 ? &b1 : &b3;
        ASSERT_EQ(t.vkCreateDescriptorSetLayout(dev, &ci, nullptr, &g->layouts[i]), VK_SUCCESS);
    }
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 4;
    pl.pSetLayouts = g->layouts;
    ASSERT_EQ(t.vkCreatePipelineLayout(dev, &pl, nullptr, &g->layout), VK_SUCCESS);
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dp.maxSets = 2;
    dp.poolSizeCount = 2;
    dp.pPoolSizes = sizes;
    ASSERT_EQ(t.vkCreateDescriptorPool(dev, &dp, nullptr, &g->pool), VK_SUCCESS);
    // Only the two sets with a binding are allocated, which is all the pool has room for. So
    // sets[0] is bound as set 1 and sets[1] as set 3.
    VkDescriptorSetLayout two[2] = {g->layouts[1], g->layouts[3]};
    VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    da.descriptorPool = g->pool;
    da.descriptorSetCount = 2;
    da.pSetLayouts = two;
    ASSERT_EQ(t.vkAllocateDescriptorSets(dev, &da, g->sets), VK_SUCCESS);

    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = BUF_BYTES;
    // One buffer plays every part: vertex source, constants, Push and the target of the image
    // copy.
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(t.vkCreateBuffer(dev, &bi, nullptr, &g->buf), VK_SUCCESS);
    // Coherent memory lets the test write inputs and read results through map without flushing or
    // invalidating; map stays valid for the whole test.
    ASSERT_TRUE(hle_devmem_buffer(t, g->buf, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                  HLE_DEVMEM_NONE, nullptr, &g->mem, (void **)&g->map, nullptr));
    memset(g->map, 0, BUF_BYTES);

    VkDescriptorBufferInfo ub{g->buf, CONST_OFF, HLE_VSH_CONST_BYTES}, sb{g->buf, PUSH_OFF, sizeof(Push)};
    VkWriteDescriptorSet w[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    w[0].dstSet = g->sets[0];
    w[0].descriptorCount = 1;
    w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[0].pBufferInfo = &ub;
    w[1].dstSet = g->sets[1];
    w[1].descriptorCount = 1;
    w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w[1].pBufferInfo = &sb;
    // Written once. The descriptors name fixed ranges of the buffer, so a new program needs new
    // bytes there but no descriptor update.
    t.vkUpdateDescriptorSets(dev, 2, w, 0, nullptr);

    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    // A 32-bit float format keeps negative values, values above 1 and infinities, which a
    // normalised format would clamp.
    ii.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    ii.extent = {VERTS, OUTS, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ASSERT_EQ(t.vkCreateImage(dev, &ii, nullptr, &g->image), VK_SUCCESS);
    ASSERT_TRUE(hle_devmem_image(t, g->image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HLE_DEVMEM_NONE, nullptr,
                                 &g->image_mem));
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = g->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(t.vkCreateImageView(dev, &vi, nullptr, &g->view), VK_SUCCESS);

    VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets gpu_run reset and record the one command buffer again for each program.
    cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cp.queueFamilyIndex = g_hvk.queue_family;
    ASSERT_EQ(t.vkCreateCommandPool(dev, &cp, nullptr, &g->cmd_pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ca{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ca.commandPool = g->cmd_pool;
    ca.commandBufferCount = 1;
    ASSERT_EQ(t.vkAllocateCommandBuffers(dev, &ca, &g->cb), VK_SUCCESS);
    // Passes the value through unchanged. Location 10 and the flat qualifier must match the
    // declaration that dump_shader adds to the vertex stage.
    g->frag = module(HLE_GLSL_FRAGMENT, "#version 450\nlayout(location = 10) flat in vec4 dumpv;\n"
                                        "layout(location = 0) out vec4 o;\nvoid main() { o = dumpv; }\n");
    ASSERT_NE(g->frag, VK_NULL_HANDLE);
}

// The generated vertex shader, with the output registers sent to the fragment shader by instance.
std::string dump_shader(const std::vector<uint32_t> &words)
{
    // Sets all sixteen attribute bits, to go with the sixteen attributes that gpu_run feeds from
    // the vertex buffer.
    HleVshKey k{};
    k.attributes = 0xFFFF;
    std::vector<char> text(1 << 18);
    size_t n = hle_vsh_glsl(words.data(), (uint32_t)(words.size() / 4), &k, text.data(), text.size());
    // A length of 0 means that no GLSL was made; the empty string passes that on to the test,
    // which stops there.
    if (!n)
        return "";
    std::string s(text.data(), n);
    // Goes in after the first line, because GLSL wants its #version line ahead of any declaration.
    s.insert(s.find('\n') + 1, "layout(location = 10) flat out vec4 dumpv;\n");
    // The last closing brace is taken as the end of main, so main has to be the last block of the
    // generated text. Placed there, the added lines see the final outputs, and their gl_Position
    // replaces the one the program computed.
    size_t end = s.rfind('}');
    char place[512];
    snprintf(place, sizeof place,
             "  vec4 outs[%u] = vec4[](oPos, oD0, oD1, oFog, oPts, oB0, oB1, oT0, oT1, oT2, oT3);\n"
             "  dumpv = outs[gl_InstanceIndex];\n"
             "  gl_Position = vec4((2.0 * float(gl_VertexIndex) + 1.0) / %u.0 - 1.0, "
             "(2.0 * float(gl_InstanceIndex) + 1.0) / %u.0 - 1.0, 0.5, 1.0);\n  gl_PointSize = 1.0;\n",
             OUTS, VERTS, OUTS);
    // The position is the centre of pixel (vertex, instance). Vertex 0 gets x = 1/8 - 1 = -0.875,
    // which the 8-pixel viewport maps to 0.5; instance 3 gets y = 7/11 - 1, which maps to 3.5 of
    // 11 rows.
    s.insert(end, place);
    return s;
}

// Runs the program on the device over VERTS vertices; out[v][o][4].
bool gpu_run(Gpu *g, const std::string &vs_text, float out[VERTS][OUTS][4])
{
    // Returns false if the shader does not compile, the pipeline cannot be made or the submit or
    // the wait fails; out is filled only on success. The inputs must already be in the mapped
    // buffer, and since the call waits for the queue, the caller may change them as soon as it
    // returns.
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice dev = g_hvk.device;
    VkShaderModule vs = module(HLE_GLSL_VERTEX, vs_text);
    if (!vs)
        return false;
    VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                             {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vs;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = g->frag;
    st[1].pName = "main";
    // The stride is sixteen attributes of 16 bytes each; attribute i starts at 16 * i, the same
    // layout that the test copies into the interpreter's input registers.
    VkVertexInputBindingDescription bind{0, 256, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attrs[16];
    for (uint32_t i = 0; i < 16; i++)
        attrs[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i};
    VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &bind;
    vin.vertexAttributeDescriptionCount = 16;
    vin.pVertexAttributeDescriptions = attrs;
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Each vertex of each instance becomes one point of size 1, so it covers the one pixel it is
    // centred on.
    ia.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    VkViewport vp{0, 0, (float)VERTS, (float)OUTS, 0, 1};
    VkRect2D sc{{0, 0}, {VERTS, OUTS}};
    VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vps.viewportCount = vps.scissorCount = 1;
    vps.pViewports = &vp;
    vps.pScissors = &sc;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState cba{};
    // All four channels are written and blending stays off, so the image gets the shader's floats
    // as they are.
    cba.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &cba;
    VkFormat fmt = VK_FORMAT_R32G32B32A32_SFLOAT;
    // The pipeline is made for dynamic rendering, without a render pass object, so the attachment
    // format is named here and has to equal the image's.
    VkPipelineRenderingCreateInfo prc{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    prc.colorAttachmentCount = 1;
    prc.pColorAttachmentFormats = &fmt;
    VkGraphicsPipelineCreateInfo gp{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gp.pNext = &prc;
    gp.stageCount = 2;
    gp.pStages = st;
    gp.pVertexInputState = &vin;
    gp.pInputAssemblyState = &ia;
    gp.pViewportState = &vps;
    gp.pRasterizationState = &rs;
    gp.pMultisampleState = &ms;
    gp.pColorBlendState = &cb;
    gp.layout = g->layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkResult r = t.vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gp, nullptr, &pipe);
    // A pipeline does not need its modules once it has been created, so this one goes before the
    // result is checked and is released on both paths.
    t.vkDestroyShaderModule(dev, vs, nullptr);
    if (r != VK_SUCCESS)
        return false;

    VkCommandBuffer c = g->cb;
    // Allowed because the previous run waited for the queue to go idle, so the buffer is no longer
    // in use.
    t.vkResetCommandBuffer(c, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    t.vkBeginCommandBuffer(c, &bi);
    VkImageMemoryBarrier2 ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    ib.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    ib.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    // UNDEFINED fits both the first run and later ones, where the image was left in the transfer
    // layout. The old pixels may be lost, which does no harm as the pass clears them.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ib.image = g->image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Points at ib, whose fields are changed for the second barrier below. That works because the
    // struct is read while the command is recorded.
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    t.vkCmdPipelineBarrier2(c, &di);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = g->view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // A pixel that no point reached keeps this value and shows up as a mismatch, instead of
    // passing as a plausible 0 or as the last program's result.
    for (int k = 0; k < 4; k++)
        ca.clearValue.color.float32[k] = 12345.0f;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = sc;
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    t.vkCmdBeginRendering(c, &ri);
    t.vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    // Sets 1 and 3 are not neighbours, so they take two calls; the empty set 2 between them has
    // nothing to bind.
    t.vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_GRAPHICS, g->layout, 1, 1, &g->sets[0], 0, nullptr);
    t.vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_GRAPHICS, g->layout, 3, 1, &g->sets[1], 0, nullptr);
    VkDeviceSize off = VB_OFF;
    t.vkCmdBindVertexBuffers(c, 0, 1, &g->buf, &off);
    // Eight vertices by eleven instances: 88 points, one for each pixel. The program runs again
    // for every instance, which then picks a different output to show.
    t.vkCmdDraw(c, VERTS, OUTS, 0, 0);
    t.vkCmdEndRendering(c);
    // The copy must wait for the colour writes and needs the image in the transfer source layout;
    // without this barrier it could read unfinished pixels.
    ib.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    ib.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    t.vkCmdPipelineBarrier2(c, &di);
    // A row length left at 0 means tightly packed rows, here 8 x 16 = 128 bytes; the read loop
    // below counts on that.
    VkBufferImageCopy bic{};
    bic.bufferOffset = RB_OFF;
    bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bic.imageExtent = {VERTS, OUTS, 1};
    t.vkCmdCopyImageToBuffer(c, g->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g->buf, 1, &bic);
    // Waiting for the queue does not by itself make the copy's writes visible to the host; this
    // barrier does, so the memcpy below reads the new data.
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dm{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dm.memoryBarrierCount = 1;
    dm.pMemoryBarriers = &mb;
    t.vkCmdPipelineBarrier2(c, &dm);
    t.vkEndCommandBuffer(c);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &c;
    // Vulkan requires that one thread at a time uses a queue, and that covers the idle wait too,
    // so the lock is held over both calls and released whether or not they succeed.
    hle_vk_queue_lock();
    r = t.vkQueueSubmit(g_hvk.queue, 1, &si, VK_NULL_HANDLE);
    if (r == VK_SUCCESS)
        r = t.vkQueueWaitIdle(g_hvk.queue);
    hle_vk_queue_unlock();
    // Comes after the wait, as a pipeline must not be destroyed while submitted work still uses
    // it.
    t.vkDestroyPipeline(dev, pipe, nullptr);
    if (r != VK_SUCCESS)
        return false;
    // The image is stored by output and then vertex, and out is indexed the other way round.
    // Output 3 of vertex 2 lies at 16 * (3 * 8 + 2) = 416 bytes into the read-back range.
    for (uint32_t o = 0; o < OUTS; o++)
        for (uint32_t v = 0; v < VERTS; v++)
            memcpy(out[v][o], g->map + RB_OFF + 16 * (o * VERTS + v), 16);
    return true;
}

bool close(float a, float b)
{
    // NaN is unequal to itself, so it is handled first: two NaNs match, and a NaN against a number
    // does not.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // An infinity matches the same infinity, or a value beyond 1e30 with the same sign, since one
    // path may overflow where the other just stays finite.
    if (std::isinf(a) || std::isinf(b))
        return a == b || (std::fabs(a) > 1e30f && std::fabs(b) > 1e30f && (a > 0) == (b > 0));
    // The margin is absolute up to 1 and relative above it: 1000 and 1000.1 pass, as 0.1 is within
    // 0.2, and 1000 and 1000.3 do not. A zero and a negative zero count as equal here.
    double m = std::max({1.0, (double)std::fabs(a), (double)std::fabs(b)});
    return std::fabs((double)a - (double)b) <= 2e-4 * m;
}

}   // namespace

// Each round assembles one program, writes constants and vertices into the mapped buffer, draws
// with the generated shader, then runs the same words over the same bytes in the interpreter. Both
// sides reading one copy of the inputs means that a difference can come only from how the program
// was carried out.
TEST(VshDiff, RandomProgramsGiveTheSameOutputsOnTheCpuAndTheGpu)
{
    vk_layer_on();
    ASSERT_EQ(hle_vk_init(), 0) << g_hle_unavailable;
    hle_glsl_init();
    g_hle_push_ssbo = 1;   // the device may have 128 bytes of push constants only
    Gpu g;
    gpu_init(&g);
    // A fixed seed repeats the same sequence of programs in each run, so a failure can be
    // reproduced.
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<float> val(-2.0f, 2.0f);
    Push *push = (Push *)(g.map + PUSH_OFF);
    push->vp[0] = push->vp[1] = 1.0f;
    const int PROGRAMS = 48;
    int compared = 0;
    // After the random ones, a zero's sign through the reciprocal, where both paths keep it.
    const char *const k_zero_program = ": RCP oD0, -c[0].x\n: RCP oD1, c[0].x\n: RSQ oT0, -c[0].x\n: LOG oT1, c[0].x\n";
    // Runs once more than PROGRAMS; the last round takes the fixed program. Its reciprocals turn
    // the sign of a zero into the sign of an infinity, which close() can tell apart, while it
    // cannot see the sign of the zero itself.
    for (int p = 0; p <= PROGRAMS; p++) {
        // Between 6 and 25 random slots, with the twelve opening moves added by random_program.
        std::string text = p < PROGRAMS ? random_program(rng, 6 + rng() % 20) : k_zero_program, err;
        std::vector<uint32_t> words;
        ASSERT_TRUE(vsh_asm(text, &words, &err)) << err << "\n" << text;
        float *consts = (float *)(g.map + CONST_OFF);
        for (uint32_t i = 0; i < 192 * 4; i++)
            consts[i] = val(rng);
        // The fixed program reads c[0].x and needs it to be exactly zero; the other constants stay
        // random.
        consts[0] = p < PROGRAMS ? consts[0] : 0.0f;
        float *verts = (float *)(g.map + VB_OFF);
        // 64 floats for each vertex: sixteen attributes of four.
        for (uint32_t i = 0; i < VERTS * 64; i++)
            verts[i] = val(rng);
        std::string vs = dump_shader(words);
        ASSERT_FALSE(vs.empty()) << text;
        static float gpu[VERTS][OUTS][4];
        ASSERT_TRUE(gpu_run(&g, vs, gpu)) << text;

        Nv2aVshProgram prog{};
        // Takes the same assembled words as the GLSL generator, so both paths start from one
        // encoding. What the parse sets up is given back by nv2a_vsh_program_destroy at the end of
        // the round.
        ASSERT_EQ(nv2a_vsh_parse_program(&prog, words.data(), (uint32_t)(words.size() / 4)), 0) << text;
        for (uint32_t v = 0; v < VERTS; v++) {
            alignas(16) static uint8_t regs[NV2A_VSH_FULL_STATE_BYTES];
            Nv2aVshExecutionState s;
            // Has to come before the copies below, which fill the state it prepares. It runs for
            // each vertex because regs is shared by all of them.
            nv2a_vsh_emu_initialize_full_execution_state(&s, regs);
            memcpy(s.input_regs, verts + 64 * v, 256);
            memcpy(s.context_regs, consts, 192 * 16);
            // A random program leaves some outputs, or parts of them, unwritten, and those are
            // compared as well, so the starting values on both sides must agree.
            for (uint32_t o = 0; o < NV2A_VSH_OUTPUTS; o++)
                s.output_regs[4 * o + 3] = 1.0f;   // as the generated shader starts its outputs
            nv2a_vsh_emu_execute(&s, &prog);
            for (uint32_t o = 0; o < OUTS; o++) {
                const float *cpu = s.output_regs + 4 * k_out_reg[o];
                // Row 3 is oFog, where x alone is compared; the other ten outputs are compared in
                // all four components.
                for (int k = 0; k < (o == 3 ? 1 : 4); k++) {
                    EXPECT_TRUE(close(cpu[k], gpu[v][o][k]))
                        << "program " << p << " vertex " << v << " " << k_out_name[o] << "." << "xyzw"[k] << ": cpu "
                        << cpu[k] << " gpu " << gpu[v][o][k] << "\n"
                        << text;
                    compared++;
                }
            }
        }
        nv2a_vsh_program_destroy(&prog);
        // Stops after the first program that differs, once all its vertices have been compared, so
        // the log is not flooded with further programs.
        if (HasFailure())
            break;
    }
    // Guards against a loop that compares too little: 49 programs x 8 vertices x 41 components =
    // 16072. After an early stop this fails too.
    EXPECT_EQ(compared, (PROGRAMS + 1) * (int)VERTS * (10 * 4 + 1));
    EXPECT_EQ(vk_layer_errors(), "");
}
