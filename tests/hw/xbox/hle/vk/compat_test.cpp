// The compatibility layer: the same recorded work (a rendering pass that clears, synchronization2
// barriers, an image copy2 and a submit2 signalling a timeline semaphore) run on the device's own 1.3
// road and with dynamic rendering, synchronization2 and Vulkan 1.3 turned off, giving the same bytes.
#include "hw/xbox/hle/vk/device/compat.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Records a small GPU job through the function table in g_hvk and checks the bytes it leaves, once
// with the default capabilities and once with several switched off by MORVO_HLE_CAPS. run_work
// builds its images with make_image, moves them between layouts with barrier and returns the
// pixels for expect_cleared. The counters from hle_compat_stats then show whether the emulation
// did the work. Two more tests cover the limits of emulated submits and the lifetime of emulated
// framebuffers. The setting has to be in place before hle_vk_init, and each test ends by requiring
// that the validation layer reported nothing.
const uint32_t W = 8, H = 4;

// Three handles without a destructor: whoever calls make_image destroys the view, then the image,
// and frees the memory last.
struct Img {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
};

// Creates a single-level W x H colour image, binds memory to it and only then makes the view,
// since Vulkan wants a non-sparse image bound before a view is created on it. The checks are
// EXPECT because ASSERT needs a function returning void; after a failure the function carries on
// and returns whatever handles it has.
Img make_image(VkImageUsageFlags usage)
{
    const VolkDeviceTable &t = g_hvk.table;
    Img m{};
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {W, H, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    EXPECT_EQ(t.vkCreateImage(g_hvk.device, &ci, nullptr, &m.image), VK_SUCCESS);
    EXPECT_TRUE(hle_devmem_image(t, m.image, 0, HLE_DEVMEM_NONE, nullptr, &m.memory));
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = m.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ci.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    EXPECT_EQ(t.vkCreateImageView(g_hvk.device, &vi, nullptr, &m.view), VK_SUCCESS);
    return m;
}

// Records one layout transition of the whole image. The access masks are broad, any write before
// and any read or write after, so the same helper serves attachment and copy steps, and the
// callers narrow the scope with the two stage masks. Passing 0 as the source stage waits for
// nothing, which fits an image with no earlier use.
void barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src,
             VkPipelineStageFlags2 dst)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = dst;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    // Both indices ignored means no queue family ownership transfer, just the layout change and
    // the dependency.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_hvk.table.vkCmdPipelineBarrier2(g_hvk.device ? cb : cb, &di);
}

// Clears a target in a rendering pass, copies it into a second image with copy2, reads that back.
std::vector<uint8_t> run_work()
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    Img a = make_image(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    Img b = make_image(VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Four bytes a texel: 8 * 4 * 4 = 128 bytes, the same size as the vector returned at the end.
    bi.size = W * H * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buf;
    t.vkCreateBuffer(d, &bi, nullptr, &buf);
    VkDeviceMemory bmem;
    // Host-coherent memory lets the mapped bytes be read below without invalidating the range
    // first.
    EXPECT_TRUE(hle_devmem_buffer(t, buf, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                  HLE_DEVMEM_NONE, nullptr, &bmem, nullptr, nullptr));

    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.queueFamilyIndex = g_hvk.queue_family;
    VkCommandPool pool;
    t.vkCreateCommandPool(d, &pci, nullptr, &pool);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb;
    t.vkAllocateCommandBuffers(d, &cai, &cb);
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    t.vkBeginCommandBuffer(cb, &cbi);

    // Starting from UNDEFINED discards the old contents, which costs nothing here because the pass
    // clears the whole image.
    barrier(cb, a.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = a.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // These become 51, 102, 153 and 204 in an 8-bit UNORM format, for example 0.2 * 255 = 51, so
    // the expected bytes need no rounding.
    ca.clearValue.color = {{0.2f, 0.4f, 0.6f, 0.8f}};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {W, H}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    // There is no draw inside the pass: the load operation alone writes the colour and the store
    // operation keeps it for the copy.
    t.vkCmdBeginRendering(cb, &ri);
    t.vkCmdEndRendering(cb);
    barrier(cb, a.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_2_COPY_BIT);
    barrier(cb, b.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_PIPELINE_STAGE_2_COPY_BIT);
    VkImageCopy2 region{VK_STRUCTURE_TYPE_IMAGE_COPY_2};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {W, H, 1};
    VkCopyImageInfo2 cii{VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2};
    cii.srcImage = a.image;
    cii.srcImageLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    cii.dstImage = b.image;
    cii.dstImageLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    cii.regionCount = 1;
    cii.pRegions = &region;
    t.vkCmdCopyImage2(cb, &cii);
    // The second image is written by one copy and read by the next, so both sides of this
    // dependency are the copy stage.
    barrier(cb, b.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_2_COPY_BIT, VK_PIPELINE_STAGE_2_COPY_BIT);
    // Row length and image height stay zero, which Vulkan takes as tightly packed: each row is 8 *
    // 4 = 32 bytes, with no padding to skip.
    VkBufferImageCopy bic{};
    bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bic.imageExtent = {W, H, 1};
    t.vkCmdCopyImageToBuffer(cb, b.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &bic);
    t.vkEndCommandBuffer(cb);

    // A timeline semaphore starts at 0 here, as no initial value is set, so signalling 5 moves it
    // forward as Vulkan requires.
    VkSemaphoreTypeCreateInfo sti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    sti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    sci.pNext = &sti;
    VkSemaphore sem;
    t.vkCreateSemaphore(d, &sci, nullptr, &sem);
    VkCommandBufferSubmitInfo cbs{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbs.commandBuffer = cb;
    VkSemaphoreSubmitInfo ss{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    ss.semaphore = sem;
    ss.value = 5;
    ss.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbs;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &ss;
    // Vulkan requires access to a queue to be externally synchronised. The lock covers just the
    // submit, not the wait that follows.
    hle_vk_queue_lock();
    EXPECT_EQ(t.vkQueueSubmit2(g_hvk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    hle_vk_queue_unlock();
    uint64_t v = 5;
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &sem;
    wi.pValues = &v;
    // The timeout is in nanoseconds, so a lost signal fails the check after five seconds instead
    // of hanging the run. Reaching the value also means the command buffer has finished, which the
    // mapping and the destruction below depend on.
    EXPECT_EQ(t.vkWaitSemaphores(d, &wi, 5000000000ull), VK_SUCCESS);

    std::vector<uint8_t> out(W * H * 4);
    void *p = nullptr;
    t.vkMapMemory(d, bmem, 0, VK_WHOLE_SIZE, 0, &p);
    memcpy(out.data(), p, out.size());
    t.vkUnmapMemory(d, bmem);

    t.vkDestroySemaphore(d, sem, nullptr);
    // Destroying the pool frees the command buffer allocated from it, so that needs no call of its
    // own.
    t.vkDestroyCommandPool(d, pool, nullptr);
    t.vkDestroyBuffer(d, buf, nullptr);
    t.vkFreeMemory(d, bmem, nullptr);
    // Views go before their images, and memory after the image bound to it. The emulation test
    // also relies on the views being destroyed here, as it expects no view or cached framebuffer
    // to remain.
    for (Img *m : {&a, &b}) {
        t.vkDestroyImageView(d, m->view, nullptr);
        t.vkDestroyImage(d, m->image, nullptr);
        t.vkFreeMemory(d, m->memory, nullptr);
    }
    return out;
}

// Checks every texel against the clear colour in R, G, B, A byte order. A failed ASSERT leaves
// just this helper, so one wrong texel is reported instead of 32 and the calling test continues.
void expect_cleared(const std::vector<uint8_t> &px)
{
    for (uint32_t i = 0; i < W * H; i++) {
        ASSERT_EQ(px[4 * i + 0], 51) << i;
        ASSERT_EQ(px[4 * i + 1], 102) << i;
        ASSERT_EQ(px[4 * i + 2], 153) << i;
        ASSERT_EQ(px[4 * i + 3], 204) << i;
    }
}

}   // namespace

TEST(VkCompat, TheDevicesOwnRoadRunsTheWork)
{
    vk_layer_on();
    ASSERT_EQ(hle_vk_init(), 0);
    expect_cleared(run_work());
    // A zero count shows that the rendering pass did not go through the emulation, so the matching
    // pixels came from the device's own path.
    EXPECT_EQ(hle_compat_stats().passes, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkCompat, EmulatedRenderPassesBarriersSubmitsAndCopiesGiveTheSameBytes)
{
    vk_layer_on();
    test_env("MORVO_HLE_CAPS", "-vk13,-dynrender,-sync2");
    // The chosen path is logged during initialisation, so the capture has to wrap this call. A
    // failing ASSERT inside the lambda returns from the lambda alone, and the test goes on to the
    // capability checks.
    std::string log = capture_stderr([] { ASSERT_EQ(hle_vk_init(), 0); });
    ASSERT_EQ(g_hvk.caps.dynrender, 0);
    ASSERT_EQ(g_hvk.caps.sync2, 0);
    EXPECT_NE(log.find("compat: Vulkan 1.1, render passes, 1.0 barriers and submits"), std::string::npos) << log;
    expect_cleared(run_work());
    HleCompatStats s = hle_compat_stats();
    // run_work begins rendering once, with one attachment and one size, hence one render pass and
    // one framebuffer.
    EXPECT_EQ(s.passes, 1u);
    EXPECT_EQ(s.framebuffers, 1u);
    EXPECT_EQ(s.cached_fbs, 0u);   // the views went, and their framebuffer with them
    EXPECT_EQ(s.views, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(VkCompat, OversizedSubmitsFailWithoutSubmitting)
{
    vk_layer_on();
    test_env("MORVO_HLE_CAPS", "-sync2");
    ASSERT_EQ(hle_vk_init(), 0);
    VkSubmitInfo2 si[5];
    // The array is uninitialised until this loop, which sets each structure type and zeroes the
    // remaining members, giving five valid but empty submits.
    for (VkSubmitInfo2 &s : si)
        s = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    std::string log = capture_stderr([&] {
        // Five submits exceed the four the emulation takes in a call, and the whole call is
        // refused rather than cut to the first four.
        EXPECT_EQ(g_hvk.table.vkQueueSubmit2(g_hvk.queue, 5, si, VK_NULL_HANDLE), VK_ERROR_INITIALIZATION_FAILED);
        // Nine waits are one over the limit of eight. The entries are all zero and name no real
        // semaphore, so the refusal has to come from the count, before any entry is used.
        VkSemaphoreSubmitInfo w[9] = {};
        si[0].waitSemaphoreInfoCount = 9;
        si[0].pWaitSemaphoreInfos = w;
        EXPECT_EQ(g_hvk.table.vkQueueSubmit2(g_hvk.queue, 1, si, VK_NULL_HANDLE), VK_ERROR_INITIALIZATION_FAILED);
    });
    EXPECT_NE(log.find("compat: 5 submits in one call (4 emulated)"), std::string::npos) << log;
    EXPECT_NE(log.find("compat: a submit of 9 waits, 0 command buffers, 0 signals (8 each emulated)"),
              std::string::npos)
        << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

// Records three passes with changing widths and follows the counters. The command buffer is never
// submitted, so the counts must come from recording alone, and the image's contents don't matter.
TEST(VkCompat, EmulatedFramebuffersFollowTheirViewsAndSkipEmptySlots)
{
    vk_layer_on();
    test_env("MORVO_HLE_CAPS", "-dynrender");
    ASSERT_EQ(hle_vk_init(), 0);
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    Img a = make_image(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.queueFamilyIndex = g_hvk.queue_family;
    VkCommandPool pool;
    t.vkCreateCommandPool(d, &pci, nullptr, &pool);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool;
    cai.commandBufferCount = 1;
    VkCommandBuffer cb;
    t.vkAllocateCommandBuffers(d, &cai, &cb);
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    t.vkBeginCommandBuffer(cb, &cbi);
    barrier(cb, a.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
    // Slot 0 empty, slot 1 the image: the pass has one attachment and an unused reference.
    VkRenderingAttachmentInfo ca[2] = {{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO},
                                       {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO}};
    ca[1].imageView = a.view;
    ca[1].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca[1].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    ca[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 2;
    ri.pColorAttachments = ca;
    for (uint32_t w : {W, W / 2, W}) {   // two sizes: two framebuffers, the third begin reuses the first
        ri.renderArea = {{0, 0}, {w, H}};
        t.vkCmdBeginRendering(cb, &ri);
        t.vkCmdEndRendering(cb);
    }
    t.vkEndCommandBuffer(cb);
    HleCompatStats s = hle_compat_stats();
    // The three begins differ only in render area, so they share one render pass, while widths 8,
    // 4 and 8 need two framebuffers.
    EXPECT_EQ(s.passes, 1u);
    EXPECT_EQ(s.framebuffers, 2u);
    EXPECT_EQ(s.cached_fbs, 2u);
    // The pool goes first, and the recorded command buffer with it, so nothing recorded still
    // refers to the framebuffers when the view is destroyed.
    t.vkDestroyCommandPool(d, pool, nullptr);
    t.vkDestroyImageView(d, a.view, nullptr);   // both framebuffers go with it
    s = hle_compat_stats();
    EXPECT_EQ(s.cached_fbs, 0u);
    EXPECT_EQ(s.views, 0u);
    t.vkDestroyImage(d, a.image, nullptr);
    t.vkFreeMemory(d, a.memory, nullptr);
    EXPECT_EQ(vk_layer_errors(), "");
}
