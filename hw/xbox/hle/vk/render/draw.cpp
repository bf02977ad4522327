// The draw module's set-up, the draw-state mirror and the vertex-program table.
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/render/pcache.h"
#include "native/core/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";
static const char *const k_pipe_tag = "Morvo-hle-pipe";

HleDrawModule g_dr;

// Indexed by the drop reason's number, so the order must follow those constants. Raising
// HLE_DROP_REASONS without adding a name leaves a null entry that hle_draw_drop_name would return.
static const char *const k_drop_names[HLE_DROP_REASONS] = {
    "no state", "no target", "skipped (debug)", "vertex layout", "no pipeline", "pipeline being built", "no sampler",
    "outside the arena",
};

const char *hle_draw_drop_name(uint32_t reason)
{
    return reason < HLE_DROP_REASONS ? k_drop_names[reason] : "other";
}

// Returns a copy; the pipeline count is kept outside the stats block and filled in here.
HleDrawStats hle_draw_stats()
{
    HleDrawStats s = g_dr.stats;
    s.pipelines = g_dr.pipe_count;
    return s;
}

static bool ok(VkResult r, const char *what)
{
    return hle_vk_check(r, what);
}

// Zero bindings with a null pointer are valid and give the empty layout that hle_draw_init puts
// into unused set places.
static bool make_layout(const VkDescriptorSetLayoutBinding *b, uint32_t n, VkDescriptorSetLayout *out)
{
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = n;
    ci.pBindings = b;
    return ok(g_hvk.table.vkCreateDescriptorSetLayout(g_hvk.device, &ci, nullptr, out), "vkCreateDescriptorSetLayout");
}

// The pool is made without the flag for freeing single sets, so its sets go back only together, by
// a pool reset as in hle_draw_begin.
static bool make_pool(const VkDescriptorPoolSize *sizes, uint32_t n, uint32_t sets, VkDescriptorPool *out)
{
    VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    ci.maxSets = sets;
    ci.poolSizeCount = n;
    ci.pPoolSizes = sizes;
    return ok(g_hvk.table.vkCreateDescriptorPool(g_hvk.device, &ci, nullptr, out), "vkCreateDescriptorPool");
}

static bool alloc_set(VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorSet *out)
{
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    return ok(g_hvk.table.vkAllocateDescriptorSets(g_hvk.device, &ai, out), "vkAllocateDescriptorSets");
}

// Writes binding 0 with offset 0. For the dynamic types used here, the range is the window a
// shader sees and the offset given at bind time moves it through the buffer, so one write serves
// all draws.
static void write_buffer_set(VkDescriptorSet set, VkDescriptorType type, VkBuffer buf, VkDeviceSize range)
{
    VkDescriptorBufferInfo bi{buf, 0, range};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pBufferInfo = &bi;
    g_hvk.table.vkUpdateDescriptorSets(g_hvk.device, 1, &w, 0, nullptr);
}

// A 1 x 1 white-to-be placeholder: 2D, cube (6 layers) or 3D.
static bool make_placeholder(HlePlaceholder *p, int kind)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = kind == 2 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_B8G8R8A8_UNORM;
    ii.extent = {1, 1, 1};
    ii.mipLevels = 1;
    // Kind 1 is the cube, which Vulkan builds from six layers of a 2D image flagged as cube
    // compatible. Kind 2 is 3D and anything else plain 2D.
    ii.arrayLayers = kind == 1 ? 6 : 1;
    ii.flags = kind == 1 ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    // Transfer use is needed because the texel gets its colour from a clear command in
    // hle_draw_begin, not from an upload.
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!ok(t.vkCreateImage(g_hvk.device, &ii, nullptr, &p->image), "vkCreateImage (placeholder)"))
        return false;
    if (!hle_devmem_image(t, p->image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, "placeholder", &p->memory))
        return false;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = p->image;
    vi.viewType = kind == 2 ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (!ok(t.vkCreateImageView(g_hvk.device, &vi, nullptr, &p->view), "vkCreateImageView (texture)"))
        return false;
    // The cube image ends up with two views: the 2D one above on its first layer, in p->view, and
    // this one over all six layers, in g_dr.ph_cube_view.
    if (kind == 1) {
        vi.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
        vi.subresourceRange.layerCount = 6;
        if (!ok(t.vkCreateImageView(g_hvk.device, &vi, nullptr, &g_dr.ph_cube_view), "vkCreateImageView (cube)"))
            return false;
    }
    return true;
}

// Stands in for push constants on devices whose limit is too small: one mapped buffer split into a
// region per frame slot, reached through set 3 with a dynamic offset. g_hle_push_ssbo must be
// decided before the call, as it picks the descriptor type and the buffer usage.
static bool push_ring_init()
{
    const VolkDeviceTable &t = g_hvk.table;
    bool uniform = g_hle_push_ssbo == HLE_PUSH_UNIFORM;
    VkDescriptorType type = uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    VkDescriptorSetLayoutBinding b{0, type, 1, hle_push_stages(), nullptr};
    VkDescriptorPoolSize ps{type, 1};
    if (!make_layout(&b, 1, &g_dr.set3_layout) || !make_pool(&ps, 1, 1, &g_dr.set3_pool) ||
        !alloc_set(g_dr.set3_pool, g_dr.set3_layout, &g_dr.set3))
        return false;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = HLE_DRAW_FRAME_SLOTS * HLE_PUSH_REGION;
    bi.usage = uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (!ok(t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &g_dr.push_buf), "vkCreateBuffer (push ring)"))
        return false;
    // Both masks handed over include host-coherent memory, so writes through push_map need no
    // explicit flush.
    const uint32_t host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (!hle_devmem_buffer(t, g_dr.push_buf, host | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, host, "push ring",
                           &g_dr.push_mem, (void **)&g_dr.push_map, nullptr))
        return false;
    // The window is one Push block; the bind offset selects which block in the ring a draw sees.
    write_buffer_set(g_dr.set3, type, g_dr.push_buf, sizeof(Push));
    hle_log(k_tag, "push constants %u bytes < %u: the draws' block in a %s buffer (%u KiB a command buffer)",
            g_hvk.props.limits.maxPushConstantsSize, 256u, uniform ? "uniform" : "storage", HLE_PUSH_REGION / 1024);
    return true;
}

// Set 2, the attachments frame-buffer fetch reads: a push-descriptor layout, or sets from a pool per frame
// slot where push descriptors are missing or avoided. A failure switches frame-buffer fetch off: the
// stages it would serve take target snapshots.
static void fb_fetch_init()
{
    // A reference, not a copy: clearing fbfetch on failure changes the device's caps, which
    // hle_draw_init reads again after this call to choose the pipeline layout.
    HleVkCaps &c = g_hvk.caps;
    bool avoided = (g_hle_quirks.load() & HLE_Q_NO_PUSH_DESC) != 0;
    // Set even where frame-buffer fetch is missing. hle_draw_begin therefore also checks that a
    // pool exists before it resets one.
    g_dr.fb_pooled = !c.pushdesc || avoided || !g_hvk.table.vkCmdPushDescriptorSetKHR;
    if (!c.fbfetch)
        return;
    VkDescriptorSetLayoutBinding b[2] = {
        {0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.flags = g_dr.fb_pooled ? 0 : VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    ci.bindingCount = 2;
    ci.pBindings = b;
    if (!ok(g_hvk.table.vkCreateDescriptorSetLayout(g_hvk.device, &ci, nullptr, &g_dr.set2_layout),
            "vkCreateDescriptorSetLayout (fb fetch)")) {
        c.fbfetch = 0;
        return;
    }
    if (!g_dr.fb_pooled)
        return;
    // Each set holds two input attachments, hence twice as many descriptors as sets.
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 2 * HLE_FB_SETS};
    for (VkDescriptorPool &pool : g_dr.fb_pools)
        if (!make_pool(&ps, 1, HLE_FB_SETS, &pool)) {
            c.fbfetch = 0;
            return;
        }
    hle_log(k_tag, "fbfetch: input attachments from pooled sets (%s)",
            c.pushdesc ? "the driver's push descriptors are avoided" : "no push descriptors");
}

// The stipple set: the pattern rows at the end of a stippled draw's constants block, for its pixel stage.
// Only stippled draws bind it: a pixel stage that saw the constants set would make some drivers copy the
// whole block for it at every change. Missing where the device binds fewer sets: polygons are then drawn
// unstippled.
static void stipple_init()
{
    static_assert(HLE_STIPPLE_SET == 4, "the stipple set follows the four draw sets");
    // Set number 4 needs five bindable sets, so a device that reports a limit of 4 stops here.
    if (g_hvk.props.limits.maxBoundDescriptorSets <= HLE_STIPPLE_SET) {
        hle_log(k_tag, "polygon stipple: the device binds %u descriptor sets: polygons are drawn unstippled",
                g_hvk.props.limits.maxBoundDescriptorSets);
        return;
    }
    VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                   nullptr};
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
    if (!make_layout(&b, 1, &g_dr.stipple_layout) || !make_pool(&ps, 1, 1, &g_dr.stipple_pool) ||
        !alloc_set(g_dr.stipple_pool, g_dr.stipple_layout, &g_dr.stipple_set))
        return;
    write_buffer_set(g_dr.stipple_set, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, g_harena.buffer, HLE_STIPPLE_BYTES);
    // Raised last: if a step above fails, it stays 0 and the pipeline layout leaves the stipple
    // set out. That failure does not fail hle_draw_init.
    g_dr.stipple = 1;
}

// Builds the descriptor layouts, the pipeline layout, the placeholders and the shader settings;
// returns 0 when ready and -1 on failure. The device, its caps and the arena's buffer must exist
// before the call, since the sets written here point at that buffer. The order matters: several
// steps read globals or handles set by earlier ones.
int hle_draw_init()
{
    if (g_dr.ready)
        return 0;
    hle_draw_dbg_init();
    const VolkDeviceTable &t = g_hvk.table;
    const HleVkCaps &c = g_hvk.caps;
    // Set 0: the fixed-place variant, four stages with their own places. Devices with bindless arrays
    // run it too: one set layout for every device keeps the shaders and the cache keys alike.
    VkDescriptorSetLayoutBinding b0[4] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLER, 5, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    if (!make_layout(b0, 4, &g_dr.set0_layout))
        return -1;
    // Only zeroed at this point; the slots get their views once the placeholders exist, further
    // down.
    g_dr.slots = (HleTexSlot *)calloc(4096, sizeof(HleTexSlot));
    if (!g_dr.slots)
        return -1;
    for (HleSetCache &sc : g_dr.sets)
        if (!(sc.cells = (HleSetCell *)calloc(HLE_SET_CACHE, sizeof(HleSetCell))))
            return -1;
    hle_log(k_tag, "no descriptor indexing: each draw's textures in a set of its own (%u a pool, up to %u pools a "
                   "command buffer)", HLE_SETS_PER_POOL, HLE_SET_POOLS);

    // Set 1 holds the vertex stage's constants. Three sets share one layout and the arena's buffer
    // and differ only in window size, so a draw picks the set that fits its block and adds the
    // dynamic offset.
    VkDescriptorSetLayoutBinding b1{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT,
                                    nullptr};
    VkDescriptorPoolSize ps1{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3};
    if (!make_layout(&b1, 1, &g_dr.set1_layout) || !make_pool(&ps1, 1, 3, &g_dr.set1_pool) ||
        !alloc_set(g_dr.set1_pool, g_dr.set1_layout, &g_dr.set1_program) ||
        !alloc_set(g_dr.set1_pool, g_dr.set1_layout, &g_dr.set1_lit) ||
        !alloc_set(g_dr.set1_pool, g_dr.set1_layout, &g_dr.set1_ff))
        return -1;
    write_buffer_set(g_dr.set1_program, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, g_harena.buffer,
                     HLE_VSH_CONST_BYTES);
    write_buffer_set(g_dr.set1_lit, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, g_harena.buffer,
                     HLE_VSH_LIT_CONST_BYTES);
    write_buffer_set(g_dr.set1_ff, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, g_harena.buffer, HLE_FF_CONST_BYTES);

    // 0 means real push constants, otherwise a uniform buffer where scalar block layout is
    // available, or 1 for a storage buffer. push_ring_init reads this value, so it has to be set
    // first.
    g_hle_push_ssbo = c.push ? 0 : c.scalar_blocks ? HLE_PUSH_UNIFORM : 1;
    g_hle_glsl_zw = (g_hle_quirks.load() & HLE_Q_Z_EQ_W) != 0;
    g_hle_glsl_zclamp = !c.dclamp;
    g_hle_glsl_fixed = 1;
    if (!c.push && !push_ring_init()) {
        hle_log(k_tag, "push blocks: no storage buffer ring");
        return -1;
    }

    fb_fetch_init();
    // Read after fb_fetch_init, which may have switched the feature off; set2_layout is only put
    // into the pipeline layout when it was made.
    bool fb = g_hvk.caps.fbfetch;
    // A pipeline layout cannot skip a set number, so places that this device does not use get a
    // layout with no bindings.
    if (!make_layout(nullptr, 0, &g_dr.empty_layout))
        return -1;
    stipple_init();
    VkDescriptorSetLayout sets[5] = {g_dr.set0_layout, g_dr.set1_layout, fb ? g_dr.set2_layout : g_dr.empty_layout,
                                     c.push ? g_dr.empty_layout : g_dr.set3_layout, g_dr.stipple_layout};
    VkPushConstantRange pr{hle_push_stages(), 0, sizeof(Push)};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // Counts sets up to the highest one in use: 5 with stipple, otherwise 4 when the push block
    // sits in set 3, 3 with push constants and frame-buffer fetch, and 2 with push constants
    // alone. Without stipple the fifth array entry is not read.
    pl.setLayoutCount = g_dr.stipple ? HLE_STIPPLE_SET + 1 : c.push ? (fb ? 3 : 2) : 4;
    pl.pSetLayouts = sets;
    pl.pushConstantRangeCount = c.push ? 1 : 0;
    pl.pPushConstantRanges = &pr;
    if (!ok(t.vkCreatePipelineLayout(g_hvk.device, &pl, nullptr, &g_dr.layout), "vkCreatePipelineLayout"))
        return -1;

    if (!make_placeholder(&g_dr.ph_2d, 0) || !make_placeholder(&g_dr.ph_cube, 1) || !make_placeholder(&g_dr.ph_3d, 2))
        return -1;
    // Gives all 4096 slots the placeholder views, so a slot without a texture still names valid
    // ones. The layout noted here becomes true once the first hle_draw_begin has recorded the
    // clears.
    for (uint32_t i = 0; i < 4096; i++)
        g_dr.slots[i] = {g_dr.ph_2d.view, g_dr.ph_cube_view, g_dr.ph_3d.view,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0};

    hle_glsl_init();
    g_hle_glsl_vk11 = !c.vk13;
    g_key_bytes = hle_pipe_key_size(c.eds1, c.eds2, c.vids);
    // Names the missing features: without vids and eds2 it is "-vi-e2", with all three it is
    // empty. The longest, "-vi-e1-e2", takes 10 bytes with its terminator.
    char variant[16];
    snprintf(variant, sizeof variant, "%s%s%s", c.vids ? "" : "-vi", c.eds1 ? "" : "-e1", c.eds2 ? "" : "-e2");
    hle_pipeline_async_init(variant);
    hle_pcache_init();
    // The compiler's first use is not paid by a draw.
    static const char *const k_warm[2] = {"#version 450\nvoid main() { gl_Position = vec4(0.0); }\n",
                                          "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n"};
    for (int s = 0; s < 2; s++) {
        uint64_t n = 0;
        // The result is thrown away, and a failed compile is not treated as an error.
        free(hle_glsl_compile(s, k_warm[s], &n));
    }
    // All ones, not zero, is the value for nothing recorded yet, the same as hle_draw_state_lost
    // leaves.
    g_dr.rec.vi_bindings = 0xFFFFFFFFu;
    // Set last: after a failed start hle_draw_begin does nothing, and after a successful one a
    // second hle_draw_init returns at once.
    g_dr.ready = 1;
    return 0;
}

// Forgets what is believed to be bound on the command buffer, so that it gets bound again. It must
// be called when a new command buffer starts, as that inherits no state, and after code that binds
// a pipeline or sets state of its own, as the masked clear does.
void hle_draw_state_lost()
{
    memset(&g_dr.rec, 0, sizeof g_dr.rec);
    g_dr.rec.vi_bindings = 0xFFFFFFFFu;
}

// For code that has bound another index buffer: only that binding is forgotten, and the rest of
// the record still holds.
void hle_draw_ibuf_lost()
{
    g_dr.rec.index_buffer = VK_NULL_HANDLE;
}

// Binds the arena as 16-bit indices from offset 0, so a draw's first index counts from the start
// of the arena. The bind is skipped only when the record is valid and already names this buffer.
// valid is not set here, so after a loss of state the calls bind again until it is set elsewhere.
void hle_draw_ibuf_use(VkCommandBuffer cmd)
{
    HleRecState &rs = g_dr.rec;
    if (rs.valid && rs.index_buffer == g_harena.buffer)
        return;
    g_hvk.table.vkCmdBindIndexBuffer(cmd, g_harena.buffer, 0, VK_INDEX_TYPE_UINT16);
    rs.index_buffer = g_harena.buffer;
}

// Must run first on each new command buffer, before any draw and outside a render pass, because
// the image clears below are not allowed inside one. The slot's previous command buffer must have
// finished on the device, since its descriptor sets are recycled here.
void hle_draw_begin(uint32_t slot, VkCommandBuffer cmd)
{
    if (!g_dr.ready)
        return;
    slot %= HLE_DRAW_FRAME_SLOTS;
    g_dr.frame = slot;
    // Slot 1 writes its push blocks from HLE_PUSH_REGION onward and slot 2 from twice that, so
    // slots in flight do not overwrite each other. Use restarts from the region's beginning.
    g_dr.push_base = slot * HLE_PUSH_REGION;
    g_dr.push_used = 0;
    // Resetting the pool below frees the sets it handed out, so a remembered set must not outlive
    // it.
    g_dr.fb_cache = {};
    if (g_dr.fb_pooled && g_dr.fb_pools[slot])
        g_hvk.table.vkResetDescriptorPool(g_hvk.device, g_dr.fb_pools[slot], 0);
    hle_draw_sets_reset(slot);
    hle_draw_state_lost();
    if (g_dr.ph_cleared)
        return;
    // The placeholders are cleared once, in the first command buffer to get here; later ones
    // return above.
    g_dr.ph_cleared = 1;
    const VolkDeviceTable &t = g_hvk.table;
    HlePlaceholder *ph[3] = {&g_dr.ph_2d, &g_dr.ph_cube, &g_dr.ph_3d};
    for (int i = 0; i < 3; i++) {
        // The cube needs all six layers in both barriers and in the clear, or some faces would
        // stay undefined.
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, i == 1 ? 6u : 1u};
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        // Nothing has used the image yet, so there is no earlier work to wait for, and the
        // undefined old layout lets the device discard its contents.
        b.srcStageMask = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
        b.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.image = ph[i]->image;
        b.subresourceRange = range;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &b;
        t.vkCmdPipelineBarrier2(cmd, &di);
        VkClearColorValue white{{1.0f, 1.0f, 1.0f, 1.0f}};
        t.vkCmdClearColorImage(cmd, ph[i]->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &white, 1, &range);
        // The same barrier is reused for the way back: it makes the clear's write visible to
        // sampling in the pixel stage, the one stage that set 0 serves.
        b.srcStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
        b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        b.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        t.vkCmdPipelineBarrier2(cmd, &di);
    }
}

// --- The draw-state mirror

void hle_draw_cmd_state(const void *payload, uint32_t length)
{
    // A short record is ignored and the previous state stays in force. Bytes beyond the block are
    // not read.
    if (length < sizeof(HleDrawState))
        return;
    memcpy(&g_dr.state, payload, sizeof(HleDrawState));
    g_dr.state_valid = 1;
    // Goes up with each accepted record, even one with identical bytes, so a reader can compare
    // serials instead of the whole block.
    g_dr.state_serial++;
}

void hle_draw_rs_brief(uint32_t out[HLE_RS_BRIEF])
{
    // Slots of the block as the register file fills them: 60 alpha test on, 58 its function, 61 its
    // reference; 59 blending on, 74 its equation, 62 and 63 its factors; 143 the depth test, 57 its
    // function; 67 the colour write mask.
    const uint32_t *s = g_dr.state.s;
    // The two blend factors share one word, the first in the upper half: 0x302 and 0x303 give
    // 0x03020303. Readers depend on this order.
    const uint32_t v[HLE_RS_BRIEF] = {s[60], s[58], s[61] & 0xFFu, s[59], s[74], s[62] << 16 | (s[63] & 0xFFFFu),
                                      s[143], s[57], s[67]};
    memcpy(out, v, sizeof v);
}

// Patches a byte range of the mirrored block; the record is a header with offset and length,
// followed by the bytes. Until a full state has arrived there is nothing to patch, so the record
// is dropped.
void hle_draw_cmd_state_part(const void *payload, uint32_t length)
{
    HleStatePart p;
    if (!g_dr.state_valid || length < sizeof p)
        return;
    // Below, the offset is tested first, so that the subtraction bounding the length cannot wrap.
    memcpy(&p, payload, sizeof p);
    // Offsets and lengths come from the ring: checked against the block and the record in 64 bits.
    if (p.offset > sizeof(HleDrawState) - 1 || p.length > sizeof(HleDrawState) - p.offset ||
        (uint64_t)sizeof p + p.length > length)
        return;
    // With offset 8 and length 4, the four bytes after the header replace bytes 8 to 11 of the
    // block.
    memcpy((uint8_t *)&g_dr.state + p.offset, (const uint8_t *)payload + sizeof p, p.length);
    g_dr.state_serial++;
}

// --- Vertex programs

const HleVshProgram *hle_draw_program(uint64_t hash)
{
    // Only the first program_count entries are live. The pointer returned leads into the table and
    // must not be kept across hle_draw_cmd_vsh, which may empty the table and reuse the entry.
    for (uint32_t i = 0; i < g_dr.program_count; i++)
        if (g_dr.programs[i].hash == hash)
            return &g_dr.programs[i];
    return nullptr;
}

// The record holds the hash in bytes 0 to 7, the slot count in 8 to 11, four bytes that are not
// read, and from byte 16 on 16 bytes of tokens per slot.
void hle_draw_cmd_vsh(const void *payload, uint32_t length)
{
    if (length < 16)
        return;
    uint64_t hash;
    uint32_t n;
    memcpy(&hash, payload, 8);
    memcpy(&n, (const uint8_t *)payload + 8, 4);
    // A known hash ends the work here; the tokens are not compared with the stored ones.
    if (hle_draw_program(hash))
        return;
    // Two slots need 16 + 2 * 16 = 48 bytes. The sum is taken in 64 bits, so a huge count cannot
    // wrap round and pass.
    if (n > HLE_VSH_TOKENS || 16 + (uint64_t)n * 16 > length) {
        hle_log(k_pipe_tag, "vertex program %016llx dropped (%u programs, %u slots)", (unsigned long long)hash,
                g_dr.program_count, n);
        return;
    }
    if (g_dr.program_count >= HLE_VSH_PROGRAMS) {
        // The front end forgets the programs it sent at the same count and sends again what it needs:
        // the table starts over with it. Built pipelines keep drawing; only new keys need tokens.
        for (uint32_t i = 0; i < g_dr.program_count; i++)
            free(g_dr.programs[i].tokens);
        hle_log(k_pipe_tag, "vertex programs: the table of %u is full: emptied", g_dr.program_count);
        // Entries past the count keep their old pointers, but no loop here looks beyond it, so
        // they are not freed twice.
        g_dr.program_count = 0;
    }
    HleVshProgram &p = g_dr.programs[g_dr.program_count];
    // The extra 16 bytes keep the size above zero for a program without slots, where malloc(0)
    // could return null and look like a failure.
    p.tokens = (uint32_t *)malloc((size_t)n * 16 + 16);
    if (!p.tokens)
        return;
    memcpy(p.tokens, (const uint8_t *)payload + 16, (size_t)n * 16);
    p.hash = hash;
    p.slots = n;
    // The entry counts only once it is complete; if the allocation fails, the table is as it was
    // before this entry.
    g_dr.program_count++;
}
