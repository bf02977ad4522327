// The presenter and the window's swapchain (see swapchain.h).
#include "hw/xbox/hle/vk/present/swapchain.h"

#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/device/compat.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/present/fullscreen.h"
#include "hw/xbox/hle/vk/present/postfx.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <SDL2/SDL_vulkan.h>
#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-hle-back";

#define PS_MAX_IMAGES 8u               // swapchain images kept; surfaces ask for 3 or 4
#define PS_FORMATS 32u                 // surface formats read
#define PS_LUT_STRIDE 1024u            // a frame slot's share of the uniform buffer
#define PS_SURFACE_RETRY_NS 250000000  // a lost surface is made again no sooner than this
#define PS_SLOT_WAIT_NS 1000000000ull  // waits for a frame slot's or a screenshot's submit
#define PS_DROP_WAIT_NS 2000000000ull  // waits for the presenter's work before a swapchain goes
#define PS_ACQUIRE_NS 100000000ull     // image acquisition never blocks longer
#define PS_STATS_NS 10000000000ll      // statistics line interval

// The order counts: window_pipelines builds the entries before PS_PL_FXAA for the swapchain's
// format, while the FXAA pass, being last, keeps one pipeline for its own fixed format. The values
// also index fs and pl and select the source that hle_post_fragment writes.
enum { PS_PL_BILINEAR, PS_PL_AREA, PS_PL_SGSR, PS_PL_CRT, PS_PL_OSD, PS_PL_FXAA, PS_PL_COUNT };
static_assert((int)PS_PL_COUNT == (int)HLE_POST_PASSES, "one pipeline per post-processing pass");

// One frame in flight. The slots are used in turn, and hle_present_begin waits for the slot's last
// submit before it is used again; only then may its pool be reset, its sets be rewritten and its
// share of the gamma buffer be overwritten.
struct HlePresentSlot {
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkSemaphore acquired;
    VkDescriptorSet sets[2];   // 0: the window pass's source, 1: the FXAA pass's
    // Timeline value of the slot's last successful submit; 0 means that there is nothing to wait
    // for.
    uint64_t value;
    // Set while the slot's share of lut_map may differ from g_ps.lut; hle_present_end copies the
    // table there when the slot's turn comes.
    uint8_t lut_dirty;
};

// The single instance starts zeroed, and the release code relies on that: a null handle means that
// there is nothing to destroy, so a handle must go back to null once its object is gone.
struct HlePresenter {
    VolkDeviceTable table;
    // started is set at the first attempt to set up, whatever comes of it. off is set when that
    // attempt fails and is not cleared again, so a failed set-up isn't repeated at every pass.
    uint8_t started, off;
    VkSemaphore timeline;
    // The highest timeline value a successful submit will signal. It grows by one per submit, and
    // waiting for it waits for all the presenter's work so far.
    uint64_t submitted;
    VkSampler sampler;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkDescriptorPool pool;
    VkBuffer lut_buffer;
    VkDeviceMemory lut_memory;
    uint8_t *lut_map;
    VkShaderModule vs, fs[PS_PL_COUNT];
    VkPipeline pl[PS_PL_COUNT];
    // The format the window pipelines were built for; a swapchain in another format has them built
    // again.
    uint32_t pl_format;
    HlePresentSlot slots[HLE_PRESENT_SLOTS];
    uint32_t slot;
    // The window that the surface belongs to, null without one. It is compared by address; a
    // resize of the same window is noticed through win_width and win_height.
    const HleNativeWindow *window;
    // When the surface was last lost or could not be made; 0 until that first happens, which lets
    // the first surface be made without a delay.
    int64_t lost_ns;
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;
    // width and height are the swapchain's own extent, with the sides swapped on a quarter turn.
    // win_width and win_height are the window's size when the swapchain was made, before any
    // clamping, so that a clamped extent doesn't look like a resize at every pass.
    uint32_t format, width, height, win_width, win_height;
    // The swapchain's extent in the window's orientation: what the picture is scaled for. It differs from
    // the window's size when the surface's extent limits the swapchain.
    uint32_t view_width, view_height;
    float rot[4];
    uint32_t image_count, image_index;
    VkImage images[PS_MAX_IMAGES];
    VkImageView views[PS_MAX_IMAGES];
    // Signalled by the submit and waited for by the present. There is one per image and not per
    // slot: a present gives no sign of having used up its semaphore until the same image is
    // acquired again.
    VkSemaphore finished[PS_MAX_IMAGES];
    // rebuild asks the next hle_present_begin for a new swapchain. turn_ok tells that the
    // swapchain is turned the way the surface asks; only then is a suboptimal result a reason to
    // rebuild.
    uint8_t rebuild, turn_ok;
    HleDispFrame frame;
    // holding: frame is an acquired display slot that must be released or outlived by a new
    // generation. in_frame: hle_disp_use_begin was called and its hle_disp_use_end is still due.
    uint8_t holding, in_frame;
    // Counts the frames taken from the display. fx_taken holds the count at the last FXAA pass, so
    // equal counts mean that the FXAA image already shows the held frame.
    uint64_t taken;
    VkImage fx_image;
    VkDeviceMemory fx_memory;
    VkImageView fx_view;
    uint32_t fx_width, fx_height;
    uint64_t fx_taken;
    // Three ramps of 256 bytes each, one after the other.
    uint8_t lut[768];
    uint32_t gamma_seq;
    // Set when the last present succeeded and nothing has made it stale; hle_present_unchanged may
    // skip a pass only while it is set.
    uint8_t presented;
    uint32_t settings;
    char shot_path[HLE_PRESENT_SHOT_PATH];
    // shot_armed: a screenshot is wanted. shot_ok: the surface lets its images be copied from;
    // without it an armed screenshot is not taken.
    uint8_t shot_armed, shot_ok;
    VkBuffer shot_buffer;
    VkDeviceMemory shot_memory;
    uint64_t shot_size;
    uint64_t count;   // frames presented
    VkImage pix_image;                  // the application's own picture (hle_present_pixels), sampled
    VkDeviceMemory pix_memory;
    VkImageView pix_view;
    uint32_t pix_width, pix_height;
    VkBuffer pix_buffer;                // its upload buffer, mapped
    VkDeviceMemory pix_buffer_memory;
    uint8_t *pix_map;
};

static HlePresenter g_ps;
static float g_osd;                     // fps figure to draw, 0 none
static int32_t g_crt;                   // 0..3
// Times summed since the last statistics line, then zeroed by it. The submit and present times
// start before the queue's lock is asked for, so they include the wait for it.
static int64_t g_wait_ns, g_acquire_ns, g_submit_ns, g_present_ns;
static int64_t g_stats_ns;              // time of the last statistics line; 0 before the first present
static uint32_t g_path_last[6];         // last logged scaling path: mode, fxaa, frame w/h, target w/h
static pthread_mutex_t g_shot_lock = PTHREAD_MUTEX_INITIALIZER;   // shot_path and shot_armed

// k_rot and k_turns share an index, the number of quarter turns: entry 1 is 90 degrees, entry 3 is
// 270. Odd entries swap width and height, which is what the tests of r & 1 in make_swapchain rely
// on.
static const float k_rot[4][4] = {{1, 0, 0, 1}, {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0}};
static const VkSurfaceTransformFlagBitsKHR k_turns[4] = {
    VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR,
    VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR, VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR};

// ---- set-up

static VkShaderModule module(int stage, const char *source)
{
    return hle_fullscreen_module(g_ps.table, stage, source, "present");
}

static VkPipeline pipeline(VkShaderModule fs, VkFormat format)
{
    // A pass without its shader gets a null pipeline, not an error; hle_present_end tests the
    // pipeline of each optional pass and falls back when it is null.
    if (!fs || !g_ps.vs)
        return VK_NULL_HANDLE;
    HleFullscreenPipe p{g_ps.vs, fs, g_ps.layout, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, format, VK_FORMAT_UNDEFINED,
                        VK_FORMAT_UNDEFINED, 0xF};
    return hle_fullscreen_pipeline(g_ps.table, p, "present");
}

// The five window-pass pipelines for the swapchain's format.
static void window_pipelines(VkFormat format)
{
    for (int i = 0; i < PS_PL_FXAA; i++) {
        if (g_ps.pl[i])
            g_ps.table.vkDestroyPipeline(g_hvk.device, g_ps.pl[i], nullptr);
        g_ps.pl[i] = pipeline(g_ps.fs[i], format);
    }
    g_ps.pl_format = (uint32_t)format;
}

static bool setup_objects()
{
    const VolkDeviceTable &t = g_ps.table;
    VkDevice dev = g_hvk.device;
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    // No initial value is given, so the timeline starts at 0 and the first submit signals 1. That
    // is why 0 can stand for "nothing submitted".
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo tsi{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    tsi.pNext = &ti;
    if (t.vkCreateSemaphore(dev, &tsi, nullptr, &g_ps.timeline) != VK_SUCCESS)
        return false;
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps the linear filter at the picture's border from blending in texels of the
    // opposite side.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (t.vkCreateSampler(dev, &si, nullptr, &g_ps.sampler) != VK_SUCCESS)
        return false;
    VkDescriptorSetLayoutBinding b[2] = {};
    b[0].binding = 0;
    b[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b[0].descriptorCount = 1;
    b[0].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    b[1].binding = 1;
    b[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    b[1].descriptorCount = 1;
    b[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 2;
    li.pBindings = b;
    if (t.vkCreateDescriptorSetLayout(dev, &li, nullptr, &g_ps.set_layout) != VK_SUCCESS)
        return false;
    VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, HLE_POST_PUSH_BYTES};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &g_ps.set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &pr;
    if (t.vkCreatePipelineLayout(dev, &pli, nullptr, &g_ps.layout) != VK_SUCCESS)
        return false;
    // Room for two sets, each with one image and one uniform buffer, for three slots: 2 x 3 = 6.
    // More slots than that need a larger pool, or vkAllocateDescriptorSets may fail here.
    VkDescriptorPoolSize ps[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 6}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 6}};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.maxSets = 6;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = ps;
    if (t.vkCreateDescriptorPool(dev, &dpi, nullptr, &g_ps.pool) != VK_SUCCESS)
        return false;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = HLE_PRESENT_SLOTS * PS_LUT_STRIDE;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (t.vkCreateBuffer(dev, &bi, nullptr, &g_ps.lut_buffer) != VK_SUCCESS)
        return false;
    // Coherent memory lets the tables be written through lut_map without a flush.
    const uint32_t host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (!hle_devmem_buffer(t, g_ps.lut_buffer, host, HLE_DEVMEM_NONE, nullptr, &g_ps.lut_memory,
                           (void **)&g_ps.lut_map, nullptr))
        return false;
    // The cast wraps at 256, which gives three identity ramps in a row: entry 255 is 255, entry
    // 256 is 0 again and entry 300 is 44.
    for (int i = 0; i < 768; i++)
        g_ps.lut[i] = (uint8_t)i;
    for (HlePresentSlot &s : g_ps.slots) {
        VkCommandPoolCreateInfo ci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // The command buffer is recorded anew for each pass by resetting the whole pool, so the
        // pool needs no flag for resetting single buffers.
        ci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        ci.queueFamilyIndex = g_hvk.queue_family;
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkDescriptorSetLayout layouts[2] = {g_ps.set_layout, g_ps.set_layout};
        VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        dai.descriptorPool = g_ps.pool;
        dai.descriptorSetCount = 2;
        dai.pSetLayouts = layouts;
        if (t.vkCreateCommandPool(dev, &ci, nullptr, &s.pool) != VK_SUCCESS ||
            t.vkCreateSemaphore(dev, &sci, nullptr, &s.acquired) != VK_SUCCESS ||
            t.vkAllocateDescriptorSets(dev, &dai, s.sets) != VK_SUCCESS)
            return false;
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = s.pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        if (t.vkAllocateCommandBuffers(dev, &cai, &s.cb) != VK_SUCCESS)
            return false;
        s.lut_dirty = 1;
    }
    return true;
}

static bool setup()
{
    // Set before anything can fail, so that set-up runs once only; the failures below also set
    // off.
    g_ps.started = 1;
    if (!g_hvk.caps.swapchain) {
        g_ps.off = 1;
        hle_log(k_tag, "present: %s: nothing shown", "no Vulkan swapchain on this device");
        return false;
    }
    volkLoadDeviceTable(&g_ps.table, g_hvk.device);
    // Has to follow the load, which fills the table and would overwrite an entry changed earlier.
    hle_compat_install(&g_ps.table);
    if (!setup_objects()) {
        g_ps.off = 1;
        hle_log(k_tag, "present: %s: nothing shown", "setup failed");
        return false;
    }
    char text[16384];
    hle_glsl_init();
    g_ps.vs = module(HLE_GLSL_VERTEX, k_vs);
    // A pass whose source or module can't be made is left null and is merely not offered; the test
    // further down makes the bilinear pass and the vertex shader the only ones required.
    for (uint32_t i = 0; i < PS_PL_COUNT; i++)
        g_ps.fs[i] = hle_post_fragment(i, text, sizeof text) ? module(HLE_GLSL_FRAGMENT, text) : VK_NULL_HANDLE;
    // The FXAA pass draws into an image of fixed format (see fx_image), so its pipeline can be
    // made now. The window passes have to wait for make_swapchain to pick a format.
    g_ps.pl[PS_PL_FXAA] = pipeline(g_ps.fs[PS_PL_FXAA], VK_FORMAT_R8G8B8A8_UNORM);
    hle_log(k_tag, "present: ready (shaders: bilinear %d, averaging %d, SGSR %d, FXAA %d)", g_ps.fs[PS_PL_BILINEAR] != 0,
            g_ps.fs[PS_PL_AREA] != 0, g_ps.fs[PS_PL_SGSR] != 0, g_ps.pl[PS_PL_FXAA] != 0);
    if (!g_ps.fs[PS_PL_BILINEAR] || !g_ps.vs) {
        g_ps.off = 1;
        hle_log(k_tag, "present: %s: nothing shown", "setup failed");
        return false;
    }
    return true;
}

// ---- window and swapchain

static void wait_submitted(uint64_t timeout_ns)
{
    // Nothing submitted or a lost device means nothing to wait for. The result is dropped: after a
    // timeout the caller goes on all the same.
    if (g_ps.submitted && !hle_vk_lost())
        hle_tl_sem_wait(g_ps.timeline, g_ps.submitted, timeout_ns);
}

// The timeline covers submits only. A present waits on a finished semaphore and signals nothing
// there, so the queue is drained before such semaphores and their swapchain are destroyed. The
// lock is held for the whole wait, as the queue is shared and Vulkan wants its use serialised.
static void queue_idle()
{
    if (hle_vk_lost())
        return;
    hle_vk_queue_lock();
    g_ps.table.vkQueueWaitIdle(g_hvk.queue);
    hle_vk_queue_unlock();
}

// Takes partly filled arrays as well: make_swapchain calls it after a failure halfway, when the
// later entries are still null. The images themselves belong to the swapchain and are not
// destroyed here.
static void destroy_images(uint32_t count, VkImageView *views, VkSemaphore *sems)
{
    for (uint32_t i = 0; i < count; i++) {
        if (views[i])
            g_ps.table.vkDestroyImageView(g_hvk.device, views[i], nullptr);
        if (sems[i])
            g_ps.table.vkDestroySemaphore(g_hvk.device, sems[i], nullptr);
        views[i] = VK_NULL_HANDLE;
        sems[i] = VK_NULL_HANDLE;
    }
}

// Takes down the swapchain and its surface, in that order, since a surface must outlive its
// swapchains. The display frame, the pipelines and the slots are kept for the next window. It may
// be called with nothing there.
static void drop_window()
{
    g_ps.presented = 0;
    if ((g_ps.surface || g_ps.swapchain) && !hle_vk_lost()) {
        wait_submitted(PS_DROP_WAIT_NS);
        queue_idle();
    }
    destroy_images(g_ps.image_count, g_ps.views, g_ps.finished);
    g_ps.image_count = 0;
    if (g_ps.swapchain)
        g_ps.table.vkDestroySwapchainKHR(g_hvk.device, g_ps.swapchain, nullptr);
    // A surface belongs to the instance, so this is the global function and not one of the device
    // table.
    if (g_ps.surface)
        vkDestroySurfaceKHR(g_hvk.instance, g_ps.surface, nullptr);
    g_ps.swapchain = VK_NULL_HANDLE;
    g_ps.surface = VK_NULL_HANDLE;
    g_ps.window = nullptr;
}

// Noting the time first makes hle_present_begin hold off the next surface for PS_SURFACE_RETRY_NS;
// since drop_window clears the window, the same window then counts as a new one.
static void lose_window()
{
    g_ps.lost_ns = (int64_t)nc_mono_ns();
    drop_window();
}

static bool make_surface(const HleNativeWindow *nw)
{
    // A window of the windowing library gets its surface from the library, which knows the window's
    // connection; a bare X11 window (tests) from its display and id.
    if (nw->sdl)
        return SDL_Vulkan_CreateSurface(nw->sdl, g_hvk.instance, &g_ps.surface) == SDL_TRUE;
    if (!nw->display || !nw->window)
        return false;
    // Looked up at run time; a null result, as when the instance lacks the Xlib surface extension,
    // only fails this surface.
    auto create = (PFN_vkCreateXlibSurfaceKHR)vkGetInstanceProcAddr(g_hvk.instance, "vkCreateXlibSurfaceKHR");
    if (!create)
        return false;
    VkXlibSurfaceCreateInfoKHR ci{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    ci.dpy = (Display *)nw->display;
    ci.window = (Window)nw->window;
    return create(g_hvk.instance, &ci, nullptr, &g_ps.surface) == VK_SUCCESS;
}

// Rounds a width down to a multiple of 32, unless that falls below 32 or below the surface's
// minimum. 1366 becomes 1344; with a minimum of 1350 it stays 1366, and a width of 20 stays 20
// because the cut would give 0.
uint32_t hle_present_swap_width(uint32_t width, uint32_t min_width)
{
    uint32_t cut = width & ~31u;
    uint32_t floor = min_width > 32 ? min_width : 32;
    return cut >= floor ? cut : width;
}

// Makes the swapchain for the window's present size and turn, replacing the one there. On failure
// no swapchain is left, so the next hle_present_begin tries again. The surface must exist.
static bool make_swapchain(const HleNativeWindow *nw)
{
    VkPhysicalDevice pd = g_hvk.physical;
    VkBool32 can = VK_FALSE;
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(pd, g_hvk.queue_family, g_ps.surface, &can) != VK_SUCCESS || !can ||
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, g_ps.surface, &caps) != VK_SUCCESS) {
        static std::atomic<uint32_t> s_logged;   // tried again at every pass
        if (nc_log_cap(&s_logged, 16))
            hle_log(k_tag, "present: the window's surface can't be presented to");
        return false;
    }
    VkSurfaceFormatKHR formats[PS_FORMATS];
    uint32_t nf = PS_FORMATS;
    // Only negative results are errors. VK_INCOMPLETE is positive: a surface with more than
    // PS_FORMATS formats still gives the first 32 to choose from.
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(pd, g_ps.surface, &nf, formats) < 0)
        nf = 0;
    VkSurfaceFormatKHR pick = {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    if (nf) {
        pick = formats[0];
        bool found = false;
        // RGBA is looked for in the whole list before BGRA; found then stops the second search. If
        // neither is there, the surface's first format stays picked. Both are UNORM, so the
        // shaders' output is stored without an sRGB conversion.
        for (VkFormat want : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM}) {
            for (uint32_t i = 0; i < nf && !found; i++)
                if (formats[i].format == want && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                    pick = formats[i];
                    found = true;
                }
        }
    }
    uint32_t r = 0;
    // Finds a rotation that the surface has now and lets the application do itself. Otherwise r
    // stays 0, the identity, and the loop ends at 1 so that the unsigned counter doesn't wrap.
    for (uint32_t k = 3; k >= 1; k--)
        if (caps.currentTransform == k_turns[k] && (caps.supportedTransforms & k_turns[k])) {
            r = k;
            break;
        }
    // False when the surface's turn is none that is handled, such as a mirrored one. The swapchain
    // may then be reported as suboptimal for good, and rebuilding on that would do so at every
    // pass.
    g_ps.turn_ok = k_turns[r] == caps.currentTransform;
    memcpy(g_ps.rot, k_rot[r], sizeof g_ps.rot);
    // On a quarter turn the images are made with the sides swapped: a 1920x1080 window turned by
    // 90 degrees gets a 1080x1920 swapchain, and view_width and view_height turn it back to
    // 1920x1080.
    uint32_t w = (uint32_t)((r & 1) ? nw->height : nw->width), h = (uint32_t)((r & 1) ? nw->width : nw->height);
    w = w < caps.minImageExtent.width ? caps.minImageExtent.width : w > caps.maxImageExtent.width ? caps.maxImageExtent.width : w;
    h = h < caps.minImageExtent.height ? caps.minImageExtent.height
        : h > caps.maxImageExtent.height ? caps.maxImageExtent.height : h;
    if (g_hle_quirks.load(std::memory_order_relaxed) & HLE_Q_SWAP_W32)
        w = hle_present_swap_width(w, caps.minImageExtent.width);
    g_ps.win_width = (uint32_t)nw->width;
    g_ps.win_height = (uint32_t)nw->height;
    // At least three images, or the surface's own minimum from four up. A minimum of 2 gives 3,
    // one of 5 gives 5, and a maximum of 2 cuts it to 2; a maximum of 0 means no limit in Vulkan.
    uint32_t count = caps.minImageCount >= 4 ? caps.minImageCount : 3;
    if (caps.maxImageCount && count > caps.maxImageCount)
        count = caps.maxImageCount;
    if (count > PS_MAX_IMAGES)
        count = PS_MAX_IMAGES;
    // The old image views and semaphores are destroyed further down, so no submit or present may
    // still be using them.
    if (g_ps.swapchain) {
        wait_submitted(PS_DROP_WAIT_NS);
        queue_idle();
    }
    g_ps.shot_ok = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = g_ps.surface;
    ci.minImageCount = count;
    ci.imageFormat = pick.format;
    ci.imageColorSpace = pick.colorSpace;
    ci.imageExtent = {w, h};
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (g_ps.shot_ok ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = k_turns[r];
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    // FIFO is the one present mode that Vulkan requires of every surface, so it needs no query.
    ci.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    ci.clipped = VK_TRUE;
    // Passing the old swapchain on retires it even if the new one can't be made, which is why it
    // is destroyed below before the result is looked at.
    ci.oldSwapchain = g_ps.swapchain;
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    VkResult res = g_ps.table.vkCreateSwapchainKHR(g_hvk.device, &ci, nullptr, &sc);
    destroy_images(g_ps.image_count, g_ps.views, g_ps.finished);
    g_ps.image_count = 0;
    if (g_ps.swapchain)
        g_ps.table.vkDestroySwapchainKHR(g_hvk.device, g_ps.swapchain, nullptr);
    g_ps.swapchain = VK_NULL_HANDLE;
    if (res != VK_SUCCESS) {
        hle_log(k_tag, "present: vkCreateSwapchainKHR %ux%u: %d", w, h, (int)res);
        return false;
    }
    uint32_t n = 0;
    res = g_ps.table.vkGetSwapchainImagesKHR(g_hvk.device, sc, &n, nullptr);
    // The driver may make more images than asked for. More than the arrays hold is refused here,
    // before the second call writes into g_ps.images.
    if (res == VK_SUCCESS && n > PS_MAX_IMAGES)
        res = VK_ERROR_TOO_MANY_OBJECTS;
    if (res == VK_SUCCESS)
        res = g_ps.table.vkGetSwapchainImagesKHR(g_hvk.device, sc, &n, g_ps.images);
    if (res != VK_SUCCESS) {
        hle_log(k_tag, "present: the swapchain's %u images: %d", n, (int)res);
        g_ps.table.vkDestroySwapchainKHR(g_hvk.device, sc, nullptr);
        return false;
    }
    g_ps.swapchain = sc;
    g_ps.image_count = n;
    for (uint32_t i = 0; i < n; i++) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = g_ps.images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = pick.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        if (g_ps.table.vkCreateImageView(g_hvk.device, &vi, nullptr, &g_ps.views[i]) != VK_SUCCESS ||
            g_ps.table.vkCreateSemaphore(g_hvk.device, &si, nullptr, &g_ps.finished[i]) != VK_SUCCESS) {
            hle_log(k_tag, "present: the swapchain's %u images: %d", n, (int)VK_ERROR_OUT_OF_HOST_MEMORY);
            // image_count is n already, but the entries after i are null, which destroy_images
            // skips.
            destroy_images(n, g_ps.views, g_ps.finished);
            g_ps.image_count = 0;
            g_ps.table.vkDestroySwapchainKHR(g_hvk.device, sc, nullptr);
            g_ps.swapchain = VK_NULL_HANDLE;
            return false;
        }
    }
    g_ps.format = (uint32_t)pick.format;
    g_ps.width = w;
    g_ps.height = h;
    g_ps.view_width = (r & 1) ? h : w;
    g_ps.view_height = (r & 1) ? w : h;
    // Cleared only now that everything was made; a failure above leaves no swapchain, and that
    // alone brings the next pass back here.
    g_ps.rebuild = 0;
    if (g_ps.format != g_ps.pl_format || !g_ps.pl[PS_PL_BILINEAR])
        window_pipelines(pick.format);
    hle_log(k_tag, "present: swapchain %ux%u (the window %ux%u, turned %u degrees), %u images, format %d", w, h,
            g_ps.win_width, g_ps.win_height, r * 90, n, (int)pick.format);
    // The bilinear pass is the fallback for every picture, so without its pipeline the window
    // can't be drawn.
    return g_ps.pl[PS_PL_BILINEAR] != VK_NULL_HANDLE;
}

// ---- entry points

bool hle_present_unchanged(const HleNativeWindow *nw, HlePresentSettings settings)
{
    // Any of these calls for a new pass: an armed screenshot, no valid last present, another
    // window or size, a pending rebuild, other settings or a changed gamma table. Only then are
    // the frame's generation and swap compared with the held ones.
    if (!nw || hle_present_shot_armed() || !g_ps.presented || nw != g_ps.window || g_ps.rebuild || !g_ps.swapchain ||
        settings != g_ps.settings || (uint32_t)nw->width != g_ps.win_width || (uint32_t)nw->height != g_ps.win_height ||
        hle_disp_gamma_seq() != g_ps.gamma_seq)
        return false;
    uint32_t gen, swap;
    // Before the game's first frame the same empty picture stays up: presenting it again only costs.
    if (!hle_disp_front(&gen, &swap))
        return !g_ps.holding;
    return g_ps.holding && gen == g_ps.frame.generation && swap == g_ps.frame.swap;
}

// First step of a pass: sets up on first use, follows the window, waits for the slot and acquires
// an image. True means that an image is acquired and the slot is free to record, so the pass must
// go on to hle_present_end. False leaves the caller to try again later.
bool hle_present_begin(const HleNativeWindow *nw, uint32_t *width, uint32_t *height)
{
    if (g_ps.off || !hle_vk_ready() || hle_vk_lost())
        return false;
    if (!g_ps.started && !setup())
        return false;
    if (nw != g_ps.window) {
        if (!nw) {
            drop_window();
            return false;
        }
        int64_t now = (int64_t)nc_mono_ns();
        // After a loss a surface is tried at most every 250 ms. Until then there is no surface, so
        // the test below ends the pass.
        if (!g_ps.lost_ns || now - g_ps.lost_ns > PS_SURFACE_RETRY_NS) {
            drop_window();
            if (make_surface(nw)) {
                g_ps.window = nw;
            } else {
                g_ps.surface = VK_NULL_HANDLE;
                g_ps.lost_ns = now;
                hle_log(k_tag, "present: no surface for the window");
            }
        }
    }
    if (!g_ps.surface)
        return false;
    if ((!g_ps.swapchain || g_ps.rebuild || (uint32_t)nw->width != g_ps.win_width ||
         (uint32_t)nw->height != g_ps.win_height) &&
        !make_swapchain(nw))
        return false;

    HlePresentSlot &s = g_ps.slots[g_ps.slot];
    int64_t t0 = (int64_t)nc_mono_ns();
    // Everything the slot owns may still be in use by its last submit, and its acquired semaphore
    // too, so this wait has to come before the acquire and before any recording. A timeout gives
    // up this pass only.
    VkResult r = s.value ? hle_tl_sem_wait(g_ps.timeline, s.value, PS_SLOT_WAIT_NS) : VK_SUCCESS;
    g_wait_ns += (int64_t)nc_mono_ns() - t0;
    if (r == VK_ERROR_DEVICE_LOST)
        hle_vk_lose(r, "vkWaitSemaphores (present)");
    if (r != VK_SUCCESS)
        return false;
    t0 = (int64_t)nc_mono_ns();
    r = g_ps.table.vkAcquireNextImageKHR(g_hvk.device, g_ps.swapchain, PS_ACQUIRE_NS, s.acquired, VK_NULL_HANDLE,
                                         &g_ps.image_index);
    g_acquire_ns += (int64_t)nc_mono_ns() - t0;
    // The size or the turn no longer fits and no image was acquired; the next pass makes a new
    // swapchain.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        g_ps.rebuild = 1;
        return false;
    }
    if (r == VK_ERROR_SURFACE_LOST_KHR) {
        lose_window();
        return false;
    }
    // No image came free within PS_ACQUIRE_NS. That is no error: nothing is changed and the slot
    // is used again at the next pass.
    if (r == VK_TIMEOUT || r == VK_NOT_READY)
        return false;
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        hle_vk_check(r, "vkAcquireNextImageKHR");
        return false;
    }
    if (g_ps.image_index >= g_ps.image_count) {
        hle_log(k_tag, "present: acquired image %u of %u", g_ps.image_index, g_ps.image_count);
        g_ps.rebuild = 1;
        return false;
    }
    // A suboptimal image was acquired all the same, so it is still drawn and presented; the new
    // swapchain waits for the next pass.
    if (r == VK_SUBOPTIMAL_KHR && g_ps.turn_ok)
        g_ps.rebuild = 1;
    *width = g_ps.view_width;
    *height = g_ps.view_height;
    return true;
}

// Second step of a pass: takes the newest display frame if its copy is submitted, or keeps the
// held one. False means that there is nothing to show yet. In both cases hle_present_end must
// follow, as submit_and_present ends the use begun here.
bool hle_present_frame(uint32_t *width, uint32_t *height)
{
    hle_disp_use_begin();
    g_ps.in_frame = 1;
    if (g_ps.holding && g_ps.frame.generation != hle_disp_gen())
        g_ps.holding = 0;   // the slots were made again: nothing to release
    HleDispFrame f;
    if (hle_disp_acquire(&f)) {
        if (g_ps.holding && f.slot == g_ps.frame.slot) {
            // the frame already held
        } else if (!f.submitted) {
            // Its copy is not on the queue yet: the image holds nothing to sample; keep what is shown.
            hle_disp_release(f.slot);
        } else {
            // The old frame is given back only when a new one takes its place, so the window can
            // be drawn again from it for as long as the game shows nothing new.
            if (g_ps.holding)
                hle_disp_release(g_ps.frame.slot);
            g_ps.frame = f;
            g_ps.holding = 1;
            g_ps.taken++;
        }
    }
    if (!g_ps.holding)
        return false;
    *width = g_ps.frame.width;
    *height = g_ps.frame.height;
    return true;
}

void hle_present_set_osd(float fps)
{
    g_osd = fps;
}

void hle_present_set_crt(int mode)
{
    // Out of range values are clamped: -1 gives 0, which is off, and 7 gives 3.
    g_crt = mode < 0 ? 0 : mode > 3 ? 3 : mode;
}

int hle_present_get_crt()
{
    return g_crt;
}

// Asks for a screenshot of the next pass that can take one; a second call before then replaces the
// path. Path and flag change under one lock, so shot_write never sees half of a new request.
int hle_present_shot(const char *path)
{
    pthread_mutex_lock(&g_shot_lock);
    snprintf(g_ps.shot_path, sizeof g_ps.shot_path, "%s", path);
    g_ps.shot_armed = 1;
    pthread_mutex_unlock(&g_shot_lock);
    return (int)strlen(path);
}

bool hle_present_shot_armed()
{
    pthread_mutex_lock(&g_shot_lock);
    bool armed = g_ps.shot_armed;
    pthread_mutex_unlock(&g_shot_lock);
    return armed;
}

void hle_present_shot_cancel()
{
    pthread_mutex_lock(&g_shot_lock);
    g_ps.shot_armed = 0;
    pthread_mutex_unlock(&g_shot_lock);
}

uint64_t hle_present_count()
{
    return g_ps.count;
}

// Writes a 32-bit BMP under a temporary name and renames it at the end, so that a reader finds
// either the complete picture or none under path. The pixels must be tightly packed, width * 4
// bytes a row; swap_rb is for pictures with red first.
bool hle_present_write_bmp(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height, bool swap_rb)
{
    char tmp[HLE_PRESENT_SHOT_PATH + 16];
    // snprintf returns the length it needed, so a path that would be cut is refused instead of
    // written under another name.
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp)
        return false;
    FILE *f = fopen(tmp, "wb");
    if (!f)
        return false;
    uint64_t bytes = (uint64_t)width * height * 4;
    uint8_t head[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) { memcpy(head + at, &v, 4); };
    // File size, then the offset of the pixels (14 bytes of file header + 40 of info header = 54),
    // then the info header's size. A 1280x720 picture gives 3686400 + 54 = 3686454 bytes.
    put32(2, (uint32_t)(bytes + 54));
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    // A negative height marks the rows as stored from the top down, the order in which they were
    // read back; otherwise the picture would stand on its head.
    put32(22, (uint32_t)-(int32_t)height);
    head[26] = 1;
    head[28] = 32;
    bool ok = fwrite(head, 1, sizeof head, f) == sizeof head;
    // The extra byte keeps the request above zero. The loop and the final test both check row, so
    // a failed allocation ends as a failed write.
    uint8_t *row = (uint8_t *)malloc((size_t)width * 4 + 1);
    for (uint32_t y = 0; ok && row && y < height; y++) {
        memcpy(row, pixels + (uint64_t)y * width * 4, (size_t)width * 4);
        // BMP stores blue first. The swap is done on a copy of the row, as the source pixels are
        // const.
        if (swap_rb)
            for (uint32_t x = 0; x < width; x++) {
                uint8_t r = row[x * 4];
                row[x * 4] = row[x * 4 + 2];
                row[x * 4 + 2] = r;
            }
        ok = fwrite(row, 4, width, f) == width;
    }
    free(row);
    ok = row && ok && fflush(f) == 0;
    // fclose is called whatever happened before, and its own result counts, since buffered data
    // can still fail to be written there.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return false;
    }
    return true;
}

// ---- hle_present_end

static void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                    VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                    VkAccessFlags2 dst_access)
{
    // Covers one colour image with a single mip level and layer, which is all the presenter uses.
    // The queue family is ignored, so ownership never changes here.
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_ps.table.vkCmdPipelineBarrier2(cb, &di);
}

// Records one pass: a four-vertex strip placed by the push constants. push holds the rectangle's
// corners in clip space, then four values for the shader, then the 2x2 rotation. It must be called
// inside a rendering scope, with a slot whose last submit is done.
static void quad(VkCommandBuffer cb, HlePresentSlot &s, int set, VkPipeline pl, VkImageView view, const float push[12],
                 uint32_t width, uint32_t height, bool write)
{
    const VolkDeviceTable &t = g_ps.table;
    // A set may not be updated again once it is bound in the command buffer being recorded. So a
    // second draw with the same set passes write as false, and the FXAA pass has set 1 to itself.
    if (write) {
        VkDescriptorImageInfo ii{g_ps.sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        // Each slot reads its own share of the buffer: slot 2 starts at 2048. The current slot's
        // index is used, so s must be that slot.
        VkDescriptorBufferInfo bi{g_ps.lut_buffer, (VkDeviceSize)g_ps.slot * PS_LUT_STRIDE, HLE_POST_LUT_BYTES};
        VkWriteDescriptorSet w[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
        w[0].dstSet = w[1].dstSet = s.sets[set];
        w[0].dstBinding = 0;
        w[0].descriptorCount = 1;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[0].pImageInfo = &ii;
        w[1].dstBinding = 1;
        w[1].descriptorCount = 1;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[1].pBufferInfo = &bi;
        t.vkUpdateDescriptorSets(g_hvk.device, 2, w, 0, nullptr);
    }
    t.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pl);
    VkViewport vp{0, 0, (float)width, (float)height, 0, 1};
    VkRect2D sc{{0, 0}, {width, height}};
    t.vkCmdSetViewport(cb, 0, 1, &vp);
    t.vkCmdSetScissor(cb, 0, 1, &sc);
    t.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ps.layout, 0, 1, &s.sets[set], 0, nullptr);
    t.vkCmdPushConstants(cb, g_ps.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         HLE_POST_PUSH_BYTES, push);
    t.vkCmdDraw(cb, 4, 1, 0, 0);
}

static void fx_release()
{
    const VolkDeviceTable &t = g_ps.table;
    if (g_ps.fx_view)
        t.vkDestroyImageView(g_hvk.device, g_ps.fx_view, nullptr);
    if (g_ps.fx_image)
        t.vkDestroyImage(g_hvk.device, g_ps.fx_image, nullptr);
    if (g_ps.fx_memory)
        t.vkFreeMemory(g_hvk.device, g_ps.fx_memory, nullptr);
    g_ps.fx_view = VK_NULL_HANDLE;
    g_ps.fx_image = VK_NULL_HANDLE;
    g_ps.fx_memory = VK_NULL_HANDLE;
    g_ps.fx_width = g_ps.fx_height = 0;
}

// The FXAA image at the frame's size; false when FXAA is skipped this time (or for good).
static bool fx_image(uint32_t w, uint32_t h)
{
    // The image is shared by all slots and kept until the frame's size changes.
    if (g_ps.fx_image && g_ps.fx_width == w && g_ps.fx_height == h)
        return true;
    const VolkDeviceTable &t = g_ps.table;
    if (g_ps.fx_image) {
        // Earlier passes may still be sampling the old image, whichever slot recorded them, so the
        // wait is for the last submit and not for this slot's.
        wait_submitted(PS_SLOT_WAIT_NS);
        fx_release();
    }
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Failing here skips FXAA for this pass, and the next one tries again. Failing at the memory
    // or the view destroys the FXAA pipeline, which hle_present_end takes as FXAA being off for
    // good.
    if (t.vkCreateImage(g_hvk.device, &ci, nullptr, &g_ps.fx_image) != VK_SUCCESS) {
        g_ps.fx_image = VK_NULL_HANDLE;
        return false;
    }
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = g_ps.fx_image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (!hle_devmem_image(t, g_ps.fx_image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HLE_DEVMEM_NONE, nullptr,
                          &g_ps.fx_memory) ||
        t.vkCreateImageView(g_hvk.device, &vi, nullptr, &g_ps.fx_view) != VK_SUCCESS) {
        hle_log(k_tag, "present: no %ux%u FXAA image: FXAA off", w, h);
        g_ps.fx_view = VK_NULL_HANDLE;
        fx_release();
        t.vkDestroyPipeline(g_hvk.device, g_ps.pl[PS_PL_FXAA], nullptr);
        g_ps.pl[PS_PL_FXAA] = VK_NULL_HANDLE;
        return false;
    }
    g_ps.fx_width = w;
    g_ps.fx_height = h;
    // taken is at least 1 whenever a frame is held, so 0 never matches it and the new image is
    // drawn before it is first sampled.
    g_ps.fx_taken = 0;
    return true;
}

// Makes sure of a host-readable buffer of at least size bytes. A larger one from an earlier,
// bigger window is kept; size comes from the swapchain's extent at 4 bytes a pixel.
static bool shot_buffer(uint64_t size)
{
    if (g_ps.shot_buffer && g_ps.shot_size >= size)
        return true;
    const VolkDeviceTable &t = g_ps.table;
    if (g_ps.shot_buffer)
        t.vkDestroyBuffer(g_hvk.device, g_ps.shot_buffer, nullptr);
    if (g_ps.shot_memory)
        t.vkFreeMemory(g_hvk.device, g_ps.shot_memory, nullptr);
    g_ps.shot_buffer = VK_NULL_HANDLE;
    g_ps.shot_memory = VK_NULL_HANDLE;
    g_ps.shot_size = 0;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &g_ps.shot_buffer) != VK_SUCCESS) {
        g_ps.shot_buffer = VK_NULL_HANDLE;
        return false;
    }
    const uint32_t host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (!hle_devmem_buffer(t, g_ps.shot_buffer, host, HLE_DEVMEM_NONE, nullptr, &g_ps.shot_memory, nullptr,
                           nullptr)) {
        t.vkDestroyBuffer(g_hvk.device, g_ps.shot_buffer, nullptr);
        g_ps.shot_buffer = VK_NULL_HANDLE;
        return false;
    }
    g_ps.shot_size = size;
    return true;
}

// Writes the read-back picture; false leaves the screenshot armed (the copy is not finished yet).
static bool shot_write()
{
    // The copy was part of the last submit, so the buffer holds the picture only once that value
    // is reached.
    VkResult r = hle_tl_sem_wait(g_ps.timeline, g_ps.submitted, PS_SLOT_WAIT_NS);
    if (r == VK_ERROR_DEVICE_LOST) {
        hle_vk_lose(r, "vkWaitSemaphores (present)");
        return false;
    }
    if (r != VK_SUCCESS)
        return false;
    char path[HLE_PRESENT_SHOT_PATH];
    // The path is copied out under the lock and the request is cleared with it; the slow file
    // writing is then done without the lock, and a new request can come in meanwhile.
    pthread_mutex_lock(&g_shot_lock);
    memcpy(path, g_ps.shot_path, sizeof path);
    g_ps.shot_armed = 0;
    pthread_mutex_unlock(&g_shot_lock);
    void *map = nullptr;
    if (g_ps.table.vkMapMemory(g_hvk.device, g_ps.shot_memory, 0, VK_WHOLE_SIZE, 0, &map) != VK_SUCCESS)
        return true;
    // Only the two RGBA formats have red first and need the swap; BGRA already has the order of a
    // BMP.
    bool rgba = g_ps.format == VK_FORMAT_R8G8B8A8_UNORM || g_ps.format == VK_FORMAT_R8G8B8A8_SRGB;
    if (hle_present_write_bmp(path, (const uint8_t *)map, g_ps.width, g_ps.height, rgba))
        hle_log(k_tag, "present: picture %ux%u in %s", g_ps.width, g_ps.height, path);
    g_ps.table.vkUnmapMemory(g_hvk.device, g_ps.shot_memory);
    return true;
}

static void stats_line()
{
    int64_t now = (int64_t)nc_mono_ns();
    // The first call only starts the interval; there is nothing to average yet.
    if (!g_stats_ns) {
        g_stats_ns = now;
        return;
    }
    int64_t span = now - g_stats_ns;
    if (span < PS_STATS_NS)
        return;
    // Dividing nanoseconds by this gives milliseconds per second. Over a span of 10 s it is 1e7,
    // so 50000000 ns of waiting is logged as 5.0 ms/s.
    double per_s = 1e6 * ((double)span / 1e9);   // ns per ms/s
    bool cpu_wait = (g_hle_quirks.load(std::memory_order_relaxed) & HLE_Q_PRESENT_CPU_WAIT) != 0;
    static int64_t s_queue_base;
    int64_t queue = hle_vk_queue_wait_ns();
    hle_log(k_tag,
            "present: the queue's lock waited for %.1f ms/s; the presenter's submits held it %.1f ms/s, its presents "
            "%.1f; it waited %.1f ms/s for its passes (%s), %.1f for images",
            (double)(queue - s_queue_base) / per_s, (double)g_submit_ns / per_s, (double)g_present_ns / per_s,
            (double)g_wait_ns / per_s, cpu_wait ? "each before its present" : "the present waits on the GPU",
            (double)g_acquire_ns / per_s);
    s_queue_base = queue;
    g_wait_ns = g_acquire_ns = g_submit_ns = g_present_ns = 0;
    g_stats_ns = now;
}

// Ends the slot's command buffer, submits it and presents the acquired image; the read-back picture is
// written when shot.
static void submit_and_present(HlePresentSlot &s, bool shot, HlePresentSettings settings)
{
    const VolkDeviceTable &t = g_ps.table;
    t.vkEndCommandBuffer(s.cb);

    bool cpu_wait = (g_hle_quirks.load(std::memory_order_relaxed) & HLE_Q_PRESENT_CPU_WAIT) != 0;
    // Stored in submitted and in the slot only after the submit succeeds; otherwise later waits
    // would be for a value that nothing signals.
    uint64_t value = g_ps.submitted + 1;
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = s.acquired;
    // Only colour output waits for the image to be acquired, so the FXAA pass's earlier stages
    // need not. The window image's first barrier names this same stage as its source, which keeps
    // its layout change behind the acquire.
    wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSemaphoreSubmitInfo sig[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                    {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    sig[0].semaphore = g_ps.timeline;
    sig[0].value = value;
    sig[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    sig[1].semaphore = g_ps.finished[g_ps.image_index];
    sig[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = s.cb;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    // When the processor does the waiting, the present waits on no semaphore, so finished is left
    // out: a binary semaphore that is signalled and never waited for must not be signalled again.
    si.signalSemaphoreInfoCount = cpu_wait ? 1 : 2;
    si.pSignalSemaphoreInfos = sig;
    int64_t t0 = (int64_t)nc_mono_ns();
    hle_vk_queue_lock();
    VkResult r = t.vkQueueSubmit2(g_hvk.queue, 1, &si, VK_NULL_HANDLE);
    hle_vk_queue_unlock();
    g_submit_ns += (int64_t)nc_mono_ns() - t0;
    bool ok = r == VK_SUCCESS;
    if (!ok)
        hle_vk_check(r, "vkQueueSubmit2 (present)");
    if (ok) {
        g_ps.submitted = value;
        s.value = value;
        // Done before the present, and it blocks this pass until the copy is finished.
        if (shot)
            shot_write();
    }
    // The commands that sample the display frame are on the queue by now, or the submit failed;
    // either way the use that hle_present_frame began ends exactly once.
    if (g_ps.in_frame) {
        g_ps.in_frame = 0;
        hle_disp_use_end();
    }
    if (ok) {
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        if (cpu_wait) {
            t0 = (int64_t)nc_mono_ns();
            hle_tl_sem_wait(g_ps.timeline, value, PS_SLOT_WAIT_NS);
            g_wait_ns += (int64_t)nc_mono_ns() - t0;
        } else {
            pi.waitSemaphoreCount = 1;
            pi.pWaitSemaphores = &g_ps.finished[g_ps.image_index];
        }
        pi.swapchainCount = 1;
        pi.pSwapchains = &g_ps.swapchain;
        pi.pImageIndices = &g_ps.image_index;
        t0 = (int64_t)nc_mono_ns();
        hle_vk_queue_lock();
        r = t.vkQueuePresentKHR(g_hvk.queue, &pi);
        hle_vk_queue_unlock();
        g_present_ns += (int64_t)nc_mono_ns() - t0;
        // A suboptimal present did reach the window, so it counts as shown. The settings are kept
        // for hle_present_unchanged to compare with the next request.
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            g_ps.presented = 1;
            g_ps.settings = settings;
            g_ps.count++;
        }
        if (r == VK_ERROR_OUT_OF_DATE_KHR || (r == VK_SUBOPTIMAL_KHR && g_ps.turn_ok))
            g_ps.rebuild = 1;
        else if (r == VK_ERROR_DEVICE_LOST)
            hle_vk_lose(r, "vkQueuePresentKHR");
        else if (r == VK_ERROR_SURFACE_LOST_KHR)
            lose_window();
    }
    // The next slot is taken even after a failure; this slot's value then still names its last
    // good submit.
    g_ps.slot = (g_ps.slot + 1) % HLE_PRESENT_SLOTS;
    stats_line();
}

// ---- the application's own pictures

static void pix_release()
{
    const VolkDeviceTable &t = g_ps.table;
    if (!g_ps.pix_image && !g_ps.pix_buffer)
        return;
    // One image and one buffer serve all slots, so the last submit has to be done before they go.
    wait_submitted(PS_DROP_WAIT_NS);
    if (g_ps.pix_view)
        t.vkDestroyImageView(g_hvk.device, g_ps.pix_view, nullptr);
    if (g_ps.pix_image)
        t.vkDestroyImage(g_hvk.device, g_ps.pix_image, nullptr);
    if (g_ps.pix_memory)
        t.vkFreeMemory(g_hvk.device, g_ps.pix_memory, nullptr);
    if (g_ps.pix_buffer)
        t.vkDestroyBuffer(g_hvk.device, g_ps.pix_buffer, nullptr);
    if (g_ps.pix_buffer_memory)
        t.vkFreeMemory(g_hvk.device, g_ps.pix_buffer_memory, nullptr);
    g_ps.pix_image = VK_NULL_HANDLE;
    g_ps.pix_memory = VK_NULL_HANDLE;
    g_ps.pix_view = VK_NULL_HANDLE;
    g_ps.pix_buffer = VK_NULL_HANDLE;
    g_ps.pix_buffer_memory = VK_NULL_HANDLE;
    g_ps.pix_map = nullptr;
    g_ps.pix_width = g_ps.pix_height = 0;
}

// The picture's image and upload buffer at w x h; false (logged) when they can't be made.
static bool pix_objects(uint32_t w, uint32_t h)
{
    if (g_ps.pix_image && g_ps.pix_width == w && g_ps.pix_height == h)
        return true;
    pix_release();
    const VolkDeviceTable &t = g_ps.table;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_B8G8R8A8_UNORM;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Each step runs only if those before it worked. On a failure pix_release frees what was made,
    // as the remaining handles are null.
    bool ok = t.vkCreateImage(g_hvk.device, &ci, nullptr, &g_ps.pix_image) == VK_SUCCESS &&
              hle_devmem_image(t, g_ps.pix_image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HLE_DEVMEM_NONE, nullptr,
                               &g_ps.pix_memory);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = g_ps.pix_image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_B8G8R8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ok = ok && t.vkCreateImageView(g_hvk.device, &vi, nullptr, &g_ps.pix_view) == VK_SUCCESS;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = (VkDeviceSize)w * h * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    const uint32_t host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    ok = ok && t.vkCreateBuffer(g_hvk.device, &bi, nullptr, &g_ps.pix_buffer) == VK_SUCCESS &&
         hle_devmem_buffer(t, g_ps.pix_buffer, host, HLE_DEVMEM_NONE, nullptr, &g_ps.pix_buffer_memory,
                           (void **)&g_ps.pix_map, nullptr);
    if (!ok) {
        hle_log(k_tag, "present: no %ux%u image for the application's picture", w, h);
        pix_release();
        return false;
    }
    // The size is recorded only when all the objects exist, so a failed attempt is not taken for a
    // usable image by the next call.
    g_ps.pix_width = w;
    g_ps.pix_height = h;
    return true;
}

// Runs a whole pass by itself, without hle_present_frame and hle_present_end: it uploads the
// picture and draws it over the whole window. pitch is the distance in bytes between source rows
// and may exceed width * 4; the pixels are blue first, as the image's format says.
bool hle_present_pixels(const HleNativeWindow *nw, const uint8_t *pixels, uint32_t width, uint32_t height,
                        uint32_t pitch)
{
    // The product is taken in 64 bits so that a large width can't wrap it. For a width of 640 a
    // pitch below 2560 is refused, as rows would overlap.
    if (!pixels || !width || !height || width > HLE_PRESENT_PIXELS_MAX || height > HLE_PRESENT_PIXELS_MAX ||
        (uint64_t)pitch < (uint64_t)width * 4)
        return false;
    // Set-up comes before pix_objects, which needs the device table. Both come before
    // hle_present_begin, so a failure here doesn't leave an acquired image unused.
    if (g_ps.off || !hle_vk_ready() || hle_vk_lost() || (!g_ps.started && !setup()) || !pix_objects(width, height))
        return false;
    uint32_t ww, wh;
    if (!hle_present_begin(nw, &ww, &wh))
        return false;
    // The upload buffer is written only once nothing submitted reads it any more.
    wait_submitted(PS_SLOT_WAIT_NS);
    for (uint32_t y = 0; y < height; y++)
        memcpy(g_ps.pix_map + (uint64_t)y * width * 4, pixels + (uint64_t)y * pitch, (size_t)width * 4);
    // The picture is not the game's: the slot's gamma table is the identity for it, and the game's
    // table goes back into the slot at its next pass.
    HlePresentSlot &s = g_ps.slots[g_ps.slot];
    uint8_t *lut = g_ps.lut_map + (size_t)g_ps.slot * PS_LUT_STRIDE;
    for (int i = 0; i < 768; i++)
        lut[i] = (uint8_t)i;
    s.lut_dirty = 1;

    const VolkDeviceTable &t = g_ps.table;
    t.vkResetCommandPool(g_hvk.device, s.pool, 0);
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    cbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    t.vkBeginCommandBuffer(s.cb, &cbi);
    // The old layout is given as undefined because the copy replaces the whole picture. The source
    // stage makes the copy wait until earlier passes have finished sampling the image.
    barrier(s.cb, g_ps.pix_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    t.vkCmdCopyBufferToImage(s.cb, g_ps.pix_buffer, g_ps.pix_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    barrier(s.cb, g_ps.pix_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
            VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    VkImage image = g_ps.images[g_ps.image_index];
    barrier(s.cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = g_ps.views[g_ps.image_index];
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ca.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {g_ps.width, g_ps.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    t.vkCmdBeginRendering(s.cb, &ri);
    // Corner to corner: the picture is stretched over the window, without the centring that
    // hle_present_end does. Only the surface's turn is applied.
    float push[12] = {-1, -1, 1, 1, 0, 0, 0, 0, g_ps.rot[0], g_ps.rot[1], g_ps.rot[2], g_ps.rot[3]};
    quad(s.cb, s, 0, g_ps.pl[PS_PL_BILINEAR], g_ps.pix_view, push, g_ps.width, g_ps.height, true);
    t.vkCmdEndRendering(s.cb);
    barrier(s.cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_2_NONE, 0);
    // The stored settings are passed back unchanged, and an armed screenshot is left for a pass
    // that shows the game.
    submit_and_present(s, false, g_ps.settings);
    g_ps.presented = 0;   // the game's next pass shows its own frame again
    return true;
}

void hle_present_pixels_done()
{
    if (g_ps.started && !g_ps.off)
        pix_release();
    // The window may still show the application's picture, so the game's next pass must not be
    // skipped as unchanged.
    g_ps.presented = 0;
}

// Last step of a pass: records the gamma upload, the optional FXAA pass, the window pass and the
// optional screenshot copy, then submits and presents. It needs a successful hle_present_begin
// before it. scale_x and scale_y are the shares of the window that the picture fills, 1 being the
// full side.
void hle_present_end(float scale_x, float scale_y, bool fxaa, int upscale, bool average, HlePresentSettings settings)
{
    const VolkDeviceTable &t = g_ps.table;
    HlePresentSlot &s = g_ps.slots[g_ps.slot];
    g_ps.presented = 0;
    uint8_t ramp[768];
    bool identity = false;
    // A new table is kept once in g_ps.lut and every slot is marked, because the other slots'
    // shares may still be read by passes in flight. Each is rewritten at its own turn, after
    // hle_present_begin has waited for it.
    if (hle_disp_gamma(ramp, &identity, &g_ps.gamma_seq)) {
        for (int i = 0; i < 768; i++)
            g_ps.lut[i] = identity ? (uint8_t)i : ramp[i];
        for (HlePresentSlot &o : g_ps.slots)
            o.lut_dirty = 1;
    }
    if (s.lut_dirty) {
        memcpy(g_ps.lut_map + (size_t)g_ps.slot * PS_LUT_STRIDE, g_ps.lut, sizeof g_ps.lut);
        s.lut_dirty = 0;
    }
    t.vkResetCommandPool(g_hvk.device, s.pool, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    t.vkBeginCommandBuffer(s.cb, &bi);
    const HleDispFrame &f = g_ps.frame;
    // The whole target with no turn: the FXAA image keeps the frame's own orientation, and only
    // the window pass rotates.
    static const float k_whole[12] = {-1, -1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 1};

    // FXAA once per new frame, into an image the window pass then samples.
    VkImageView source = g_ps.holding ? f.view : VK_NULL_HANDLE;
    bool after_fxaa = false;
    if (g_ps.holding && fxaa && g_ps.pl[PS_PL_FXAA] && fx_image(f.width, f.height)) {
        // When the same frame is drawn again, for a resize or a changed setting, the finished FXAA
        // image is used as it is.
        if (g_ps.fx_taken != g_ps.taken) {
            // The image is shared between slots, so the barrier first lets earlier window passes
            // finish sampling it. Its old content may be lost, as the pass covers every pixel;
            // that is also why the load operation below is "don't care".
            barrier(s.cb, g_ps.fx_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
            VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            ca.imageView = g_ps.fx_view;
            ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
            ri.renderArea = {{0, 0}, {f.width, f.height}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &ca;
            t.vkCmdBeginRendering(s.cb, &ri);
            quad(s.cb, s, 1, g_ps.pl[PS_PL_FXAA], f.view, k_whole, f.width, f.height, true);
            t.vkCmdEndRendering(s.cb);
            barrier(s.cb, g_ps.fx_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
            g_ps.fx_taken = g_ps.taken;
        }
        source = g_ps.fx_view;
        after_fxaa = true;
    }

    // The window pass: black around the picture, the picture in the centred rectangle.
    VkImage image = g_ps.images[g_ps.image_index];
    barrier(s.cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = g_ps.views[g_ps.image_index];
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear gives the black bars, and it is the whole picture when no frame is held.
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ca.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {g_ps.width, g_ps.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    t.vkCmdBeginRendering(s.cb, &ri);
    if (g_ps.holding) {
        // The picture's size in pixels, in the window's orientation: a scale of 0.75 on a 1920
        // wide view gives 1440. rx and ry are frame pixels per shown pixel, above 1 when shrinking
        // and below 1 when enlarging.
        float tw = scale_x * (float)g_ps.view_width, th = scale_y * (float)g_ps.view_height;
        float rx = (float)f.width / tw, ry = (float)f.height / th;
        float push[12] = {-scale_x, -scale_y, scale_x, scale_y, 0, 0, 0, 0,
                          g_ps.rot[0], g_ps.rot[1], g_ps.rot[2], g_ps.rot[3]};
        uint32_t mode = PS_PL_BILINEAR;
        // The margins of 1% keep a picture that is practically unscaled on the bilinear pass. A
        // 1920x1080 frame shown at 1280x720 gives 1.5 and is averaged; a 1280x720 frame shown at
        // 1920x1080 gives 0.667 and goes to SGSR when upscale is 1. Averaging is tested first, so
        // it wins if one side shrinks and the other grows.
        if (average && (rx > 1.01f || ry > 1.01f) && g_ps.pl[PS_PL_AREA]) {
            mode = PS_PL_AREA;
            push[4] = rx;
            push[5] = ry;
        } else if (upscale == 1 && (rx < 0.99f || ry < 0.99f) && g_ps.pl[PS_PL_SGSR]) {
            mode = PS_PL_SGSR;
            push[4] = 1.0f / (float)f.width;
            push[5] = 1.0f / (float)f.height;
            push[6] = (float)f.width;
            push[7] = (float)f.height;
        }
        // The CRT pass replaces whichever scaling was chosen and reuses the same four values, so
        // all of them are set again. Without a render_scale callback the scale counts as 1.
        if (g_crt && g_ps.pl[PS_PL_CRT]) {
            mode = PS_PL_CRT;
            push[4] = (float)g_crt;
            push[5] = (float)(g_hle_render_host.render_scale ? g_hle_render_host.render_scale() : 1);
            push[6] = push[7] = 0;
        }
        quad(s.cb, s, 0, g_ps.pl[mode], source, push, g_ps.width, g_ps.height, true);
        if (g_osd > 0 && g_ps.pl[PS_PL_OSD]) {
            float wh = (float)g_ps.view_height, ww = (float)g_ps.view_width;
            // Multiplying by wh / ww ties the width to the window's height, so the figure keeps
            // its shape in any window. At 1280x720 the box is 0.1256 wide in clip space, about 80
            // pixels. The fps value itself goes to the shader.
            float osd[12] = {-0.98f, -0.97f, -0.98f + 2.0f * (4.0f * 0.0279f * wh / ww), -0.88f, g_osd, 0, 0, 0,
                             g_ps.rot[0], g_ps.rot[1], g_ps.rot[2], g_ps.rot[3]};
            quad(s.cb, s, 0, g_ps.pl[PS_PL_OSD], source, osd, g_ps.width, g_ps.height, false);
        }
        // Logged only when the path or a size differs from the last one, not at every frame.
        uint32_t path[6] = {mode, after_fxaa, f.width, f.height, (uint32_t)lroundf(tw), (uint32_t)lroundf(th)};
        if (memcmp(path, g_path_last, sizeof path) != 0) {
            memcpy(g_path_last, path, sizeof path);
            hle_log(k_tag, "present: %ux%u%s into %ux%u: %s", f.width, f.height, after_fxaa ? " after FXAA" : "",
                    path[4], path[5],
                    mode == PS_PL_AREA ? "averaged down" : mode == PS_PL_SGSR ? "scaled up by SGSR" : "bilinear");
        }
    }
    t.vkCmdEndRendering(s.cb);

    // The buffer is made only for an armed screenshot. If the surface doesn't allow copies or
    // there is no buffer, the pass goes on without one and the request stays armed.
    bool shot = hle_present_shot_armed() && g_ps.shot_ok && shot_buffer((uint64_t)g_ps.width * g_ps.height * 4);
    if (shot) {
        // The copy is taken from the finished window image, bars and figure included, in the
        // swapchain's own orientation. It has to happen before the present, after which the image
        // no longer belongs to the application. A row length of 0 in the region packs the rows
        // tightly, as hle_present_write_bmp expects.
        barrier(s.cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {g_ps.width, g_ps.height, 1};
        t.vkCmdCopyImageToBuffer(s.cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_ps.shot_buffer, 1, &region);
        barrier(s.cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_PIPELINE_STAGE_2_COPY_BIT, 0, VK_PIPELINE_STAGE_2_NONE, 0);
    } else {
        barrier(s.cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_2_NONE, 0);
    }
    submit_and_present(s, shot, settings);
}
