// Draw recording on this machine's Vulkan driver: the render thread's CPU time per op_draw record, with
// the same state for every draw and with the state changed before every draw (a new draw-state block,
// alternating between two pipelines), against a minimal recorder on this thread that records the same
// Vulkan draws with the same fixed pipelines and nothing else.
#include "bench/bench.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "tests/support/vsh_asm.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Measures what one three-vertex draw costs in CPU time on two paths over the same vertices and
// constants in g_harena. bench_vkdraw queues a surface, a target binding, a vertex program and a
// state block, and ring_draws then sends batches that the render thread turns into Vulkan
// commands. minrec_draws records equivalent draws on the calling thread, borrowing layouts,
// placeholder views, a sampler and both pipelines from g_dr. The ring warm-up therefore has to run
// and be waited for before minrec_init. Each ring batch is also waited for before the direct
// recorder takes its turn.
#define VKD_DRAWS 8000u     // draws per measured run: all of them fit in the ring at once
#define VKD_W 640u
#define VKD_H 480u

static uint8_t g_ram[1 << 16];
// Byte offsets into g_harena, used by both paths. The constants take 3328 bytes, 0x100000 to
// 0x100D00, so they end well below the vertices at 0x110000.
static const uint32_t k_const_off = 0x100000, k_vb_off = 0x110000;

// Counts only the time this thread runs, so time spent blocked on the GPU does not enter the
// figure.
static uint64_t thread_cpu_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

template <class T> static T *rec(uint16_t op, uint32_t extra = 0)
{
    return (T *)hle_fe_begin(op, sizeof(T) + extra);
}

// Only word 59 depends on the argument. That one difference is what gives the alternating draws
// two pipelines instead of one.
static HleDrawState state(bool blend)
{
    HleDrawState s{};
    s.s[67] = 0x01010101;
    s.s[146] = 0x900;
    s.s[59] = blend;
    s.s[62] = 0x302;
    s.s[63] = 0x303;
    s.s[74] = 0x8006;
    return s;
}

// An unindexed draw of three vertices, 32 bytes apart. The upper half of attr[3] is 16, the byte
// offset of the colour within a vertex; stride and offset must stay equal to those in minrec_draws
// and to the layout written by bench_vkdraw.
static HleDrawCmd draw_cmd(uint64_t prog)
{
    HleDrawCmd d{};
    d.topology = 3;
    d.count = 3;
    d.index_off = HLE_DRAW_NO_INDEX;
    d.program_hash = prog;
    d.consts_off = k_const_off;
    d.depth_scale = 1.0f;
    d.ff_consts = -1;
    d.nbind = 1;
    d.bind_off[0] = k_vb_off;
    d.bind_stride[0] = 32;
    d.attr[0] = 0x42;
    d.attr[3] = 16u << 16 | 0x40;
    return d;
}

// n draws through the ring, published at once so the render thread never idles (and spins) between
// them; with `changing`, a new state block before each, alternating blend.
static uint64_t ring_draws(uint32_t n, bool changing, uint64_t prog)
{
    HleDrawCmd d = draw_cmd(prog);
    // With state changes, 8000 draws become 16000 records, plus the submit, before the single
    // commit. Raising VKD_DRAWS needs ring room for both kinds.
    for (uint32_t i = 0; i < n; i++) {
        // Even draws get blend off and odd draws blend on. Without changes no state record is
        // written here, so the draws use the block sent last.
        if (changing) {
            HleDrawState s = state(i & 1);
            memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
        }
        memcpy(rec<HleDrawCmd>(op_draw), &d, sizeof d);
    }
    // The submit follows the draws in the ring, so a caller that waits for this value waits for
    // the whole batch.
    uint64_t v = hle_fe_next_value();
    rec<HleSubmitCmd>(op_submit)->value = v;
    hle_fe_commit();
    return v;
}

// The minimal recorder: its own target and command buffer, the draw module's two pipelines, layout and
// sets, and per draw only the pipeline bind (when it changes) and the draw call; then the submit.
struct MinRec {
    VkImage image;
    VkDeviceMemory mem;
    VkImageView view;
    VkCommandPool pool;
    // One buffer is enough for all runs, because minrec_draws waits for the queue to go idle
    // before it returns.
    VkCommandBuffer cb;
    VkDescriptorPool dpool;
    VkDescriptorSet tex;
};

// Returns false at the first call that fails. It reads the set layout, views and sampler from
// g_dr, so the draw module must be set up already.
static bool minrec_init(MinRec *m)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice dev = g_hvk.device;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    // Must agree with the colour format the borrowed pipelines were built for, as dynamic
    // rendering requires.
    ii.format = VK_FORMAT_B8G8R8A8_UNORM;
    ii.extent = {VKD_W, VKD_H, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (t.vkCreateImage(dev, &ii, nullptr, &m->image) != VK_SUCCESS)
        return false;
    // Vulkan wants memory behind the image before a view of it is made, hence this place between
    // the two.
    if (!hle_devmem_image(t, m->image, 0, HLE_DEVMEM_NONE, nullptr, &m->mem))
        return false;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = m->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (t.vkCreateImageView(dev, &vi, nullptr, &m->view) != VK_SUCCESS)
        return false;
    VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Without this flag the buffer could not be reset on its own at the start of each run.
    cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cp.queueFamilyIndex = g_hvk.queue_family;
    VkCommandBufferAllocateInfo ca{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ca.commandBufferCount = 1;
    if (t.vkCreateCommandPool(dev, &cp, nullptr, &m->pool) != VK_SUCCESS)
        return false;
    ca.commandPool = m->pool;
    if (t.vkAllocateCommandBuffers(dev, &ca, &m->cb) != VK_SUCCESS)
        return false;
    // Exactly one set's worth: three image bindings of 4 make 12, plus 5 samplers.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 12}, {VK_DESCRIPTOR_TYPE_SAMPLER, 5}};
    VkDescriptorPoolCreateInfo dp{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dp.maxSets = 1;
    dp.poolSizeCount = 2;
    dp.pPoolSizes = sizes;
    VkDescriptorSetAllocateInfo da{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    da.descriptorSetCount = 1;
    da.pSetLayouts = &g_dr.set0_layout;
    if (t.vkCreateDescriptorPool(dev, &dp, nullptr, &m->dpool) != VK_SUCCESS)
        return false;
    da.descriptorPool = m->dpool;
    if (t.vkAllocateDescriptorSets(dev, &da, &m->tex) != VK_SUCCESS)
        return false;
    VkDescriptorImageInfo img[3][4], smp[5];
    for (int i = 0; i < 4; i++) {
        img[0][i] = {VK_NULL_HANDLE, g_dr.ph_2d.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        img[1][i] = {VK_NULL_HANDLE, g_dr.ph_cube_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        img[2][i] = {VK_NULL_HANDLE, g_dr.ph_3d.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    }
    for (int i = 0; i < 5; i++)
        smp[i] = {g_dr.samplers[0].sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    VkWriteDescriptorSet w[4];
    // Maps the write index to its binding: rows 0, 1 and 2 of img (2D, cube, 3D) go to bindings 0,
    // 2 and 3, and the samplers, k = 3, go to binding 1.
    static const uint32_t k_bind[4] = {0, 2, 3, 1};
    for (int k = 0; k < 4; k++) {
        w[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[k].dstSet = m->tex;
        w[k].dstBinding = k_bind[k];
        w[k].descriptorCount = k < 3 ? 4 : 5;
        w[k].descriptorType = k < 3 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
        w[k].pImageInfo = k < 3 ? img[k] : smp;
    }
    t.vkUpdateDescriptorSets(dev, 4, w, 0, nullptr);
    return true;
}

// Records and submits n draws; the CPU time of this thread, in ns.
static uint64_t minrec_draws(MinRec *m, uint32_t n, bool changing, VkPipeline p0, VkPipeline p1)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    uint64_t t0 = thread_cpu_ns();
    t.vkResetCommandBuffer(m->cb, 0);   // the render thread pays its pool resets too
    t.vkBeginCommandBuffer(m->cb, &bi);
    // The old layout stays UNDEFINED, which discards the last run's pixels; the clear below makes
    // that harmless. No source stage is needed since the queue was idle.
    VkImageMemoryBarrier2 ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    ib.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    ib.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ib.image = m->image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    t.vkCmdPipelineBarrier2(m->cb, &di);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = m->view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {VKD_W, VKD_H}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    t.vkCmdBeginRendering(m->cb, &ri);
    // The negative height flips y: clip y of +1 lands on row 0 and -1 on row 480.
    VkViewport vp{0, (float)VKD_H, (float)VKD_W, -(float)VKD_H, 0, 1};
    VkRect2D sc{{0, 0}, {VKD_W, VKD_H}};
    t.vkCmdSetViewport(m->cb, 0, 1, &vp);
    t.vkCmdSetScissor(m->cb, 0, 1, &sc);
    uint32_t off = k_const_off, push = 0;
    VkPipeline bound = VK_NULL_HANDLE;
    for (uint32_t i = 0; i < n; i++) {
        VkPipeline p = changing && (i & 1) ? p1 : p0;
        // Same state means one bind for the whole run; changing state means a bind before each
        // draw, p0 for i = 0, p1 for i = 1 and so on.
        if (p != bound) {
            t.vkCmdBindPipeline(m->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            // Done once, at the first draw. Sets and vertex buffers stay bound across later
            // pipeline binds, which relies on both pipelines being compatible with g_dr.layout.
            if (bound == VK_NULL_HANDLE) {
                t.vkCmdBindDescriptorSets(m->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 0, 1, &m->tex, 0,
                                          nullptr);
                t.vkCmdBindDescriptorSets(m->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 1, 1,
                                          &g_dr.set1_program, 1, &off);
                if (!g_hvk.caps.push)
                    t.vkCmdBindDescriptorSets(m->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 3, 1, &g_dr.set3,
                                              1, &push);
                VkVertexInputBindingDescription2EXT b{VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT,
                                                      nullptr, 0, 32, VK_VERTEX_INPUT_RATE_VERTEX, 1};
                VkVertexInputAttributeDescription2EXT a[2] = {
                    {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, 0, 0,
                     VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                    {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, 3, 0,
                     VK_FORMAT_B8G8R8A8_UNORM, 16}};
                // Without this capability the vertex layout has to come from the pipelines
                // themselves.
                if (g_hvk.caps.vids)
                    t.vkCmdSetVertexInputEXT(m->cb, 1, &b, 2, a);
                VkDeviceSize vo = k_vb_off;
                t.vkCmdBindVertexBuffers(m->cb, 0, 1, &g_harena.buffer, &vo);
            }
            bound = p;
        }
        t.vkCmdDraw(m->cb, 3, 1, 0, 0);
    }
    t.vkCmdEndRendering(m->cb);
    t.vkEndCommandBuffer(m->cb);
    // Submitted too: a driver may do part of its work at the submit, on the submitting thread, as the
    // render thread's figure includes it.
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &m->cb;
    // Vulkan requires outside synchronisation for a queue, for the submit and the idle wait alike,
    // and the render thread submits too. Going idle also makes the next reset of the command
    // buffer legal.
    hle_vk_queue_lock();
    t.vkQueueSubmit(g_hvk.queue, 1, &si, VK_NULL_HANDLE);
    t.vkQueueWaitIdle(g_hvk.queue);
    hle_vk_queue_unlock();
    return thread_cpu_ns() - t0;
}

void bench_vkdraw()
{
    hle_guestmem_init(g_ram, sizeof g_ram, 0);
    if (hle_gpu_start() != 0) {
        printf("vkdraw: no back end (%s)\n", g_hle_unavailable);
        return;
    }
    *rec<HleSurfaceDef>(op_surface_define) = {1, 6, VKD_W, VKD_H, 0, VKD_W * 4, 0, 0, 1, 1, 0, 0};
    *rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    std::vector<uint32_t> words;
    std::string err;
    // The program reads only v0 and v3, which is why the draws supply attributes 0 and 3 alone.
    if (!vsh_asm("MOV oPos, v0\nMOV oD0, v3\n", &words, &err)) {
        printf("vkdraw: %s\n", err.c_str());
        return;
    }
    // A 16-byte header, then the words. Eight words, for example, give 48 bytes and a count of 2,
    // as an instruction is four words.
    HleVertexProgramCmd *vp = (HleVertexProgramCmd *)hle_fe_begin(op_vertex_program, 16 + 4 * (uint32_t)words.size());
    // The key by which draws name this program; it must equal the value passed to ring_draws.
    vp->hash = 0x5EEDu;
    vp->count = (uint32_t)words.size() / 4;
    memcpy(vp->tokens, words.data(), 4 * words.size());
    memset((uint8_t *)g_harena.mapped + k_const_off, 0, 3328);
    float *v = (float *)((uint8_t *)g_harena.mapped + k_vb_off);
    const float xy[3][2] = {{0, 0}, {4, 0}, {0, 4}};
    for (int i = 0; i < 3; i++) {
        // Eight floats per vertex: vertex 1 starts at v[8] with its position 4, 0, 0, 1, and its
        // colour is at v[12], byte 48. The colour is copied as raw bits because a float conversion
        // would change them.
        v[8 * i] = xy[i][0], v[8 * i + 1] = xy[i][1], v[8 * i + 2] = 0, v[8 * i + 3] = 1;
        uint32_t c = 0xFFFFFFFF;
        memcpy(&v[8 * i + 4], &c, 4);
    }
    HleDrawState s = state(false);
    memcpy(rec<HleDrawState>(op_state), &s, sizeof s);
    hle_tl_wait(ring_draws(64, true, 0x5EEDu));   // warm: both pipelines, sets, the driver's caches
    HleDrawStats st = hle_draw_stats();
    // Two pipelines must exist here, since pipes[0] and pipes[1] are handed to the minimal
    // recorder below.
    if (st.draws < 64 || g_dr.pipe_count < 2) {
        printf("vkdraw: the warm-up draws were not recorded (%llu draws, %u pipelines)\n",
               (unsigned long long)st.draws, g_dr.pipe_count);
        return;
    }
    MinRec m{};
    if (!minrec_init(&m)) {
        printf("vkdraw: the minimal recorder cannot be set up\n");
        return;
    }
    // Warm at full size: every frame slot's command pool and the driver's allocations grown once.
    for (int w = 0; w < 6; w++) {
        hle_tl_wait(ring_draws(VKD_DRAWS, w & 1, 0x5EEDu));
        minrec_draws(&m, VKD_DRAWS, w & 1, g_dr.pipes[0].pipeline, g_dr.pipes[1].pipeline);
    }
    for (int changing = 0; changing < 2; changing++) {
        double best = 1e30, best_ref = 1e30;
        for (int run = 0; run < 5; run++) {
            // The wait ends before the second reading, so the difference covers the whole batch:
            // 4,000,000 ns would be 500 ns per draw. With state changes that includes the state
            // record.
            uint64_t r0 = hle_back_thread_cpu_ns();
            hle_tl_wait(ring_draws(VKD_DRAWS, changing, 0x5EEDu));
            double render = (double)(hle_back_thread_cpu_ns() - r0) / VKD_DRAWS;
            double ref = (double)minrec_draws(&m, VKD_DRAWS, changing, g_dr.pipes[0].pipeline,
                                              g_dr.pipes[1].pipeline) / VKD_DRAWS;
            // The two minimums are kept separately and may come from different runs.
            best = render < best ? render : best;
            best_ref = ref < best_ref ? ref : best_ref;
        }
        bench_report(changing ? "render thread CPU per draw, state changed every draw"
                              : "render thread CPU per draw, same state",
                     best, best_ref, "minimal recorder, fixed pipelines");
    }
}
