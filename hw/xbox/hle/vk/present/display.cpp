// The display slots: creation at the display size, the slot state machine between the render thread,
// the front end and the presenter, the gamma hand-over and the display counters.
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/util/hitch_state.h"
#include "hw/xbox/hle/util/thread.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <atomic>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define WAIT_STEP_MS 50u       // one wait of the render thread for a slot
#define TAKE_OVER_US 100000u   // after this long the oldest unshown frame is taken over
#define GIVE_UP_US 300000u     // after this long the frame is skipped
#define NO_SLOT_LOGS 8u        // "no free slot" messages per process
#define SWAP_NEVER 0xFFFFFFFFu // a slot holding this swap is never taken over

struct HleDispSlot {
    VkImage image;            // null while the slot does not exist
    VkImageView view;
    VkDeviceMemory memory;
    uint32_t state;           // an HleDispState
    uint8_t held;             // 1 while the presenter holds the slot
    uint8_t submitted;        // 1 once the copy into the slot has been submitted
    uint32_t swap;            // the swap number of the frame in it
    uint64_t value;           // the timeline value after which the frame in it is complete
};

struct HleDisp {
    pthread_mutex_t mutex;    // the display mutex: slot states, held, counters, late, late_swap
    pthread_cond_t cond;      // monotonic; broadcast at every present and release
    pthread_mutex_t use;      // the use mutex: presenter around a present, init around re-creation
    std::atomic<uint8_t> setup;
    uint32_t width, height;   // changed only in hle_disp_init under both mutexes
    std::atomic<uint32_t> generation;
    HleDispSlot slots[HLE_DISP_SLOTS];
    std::atomic<uint64_t> written, presented, dropped, waits;
    uint8_t late;             // late-present mode
    uint32_t late_swap;       // highest swap asked for in late mode before it was written
};

struct HleDispGamma {
    uint8_t ramp[768];        // red[256], green[256], blue[256] as the game loaded them
    uint8_t identity;         // the ramp is the identity, or gamma is switched off
    std::atomic<uint32_t> seq;   // odd while the ramp is being written
    std::atomic<uint8_t> consumer;   // the presenter applies the ramp itself
};

static HleDisp g_disp;
static HleDispGamma g_disp_gamma = {{}, 1, {0}, {0}};
static std::atomic<uint32_t> g_disp_no_slot;   // "no free slot" messages so far

// --- Set-up and creation

void hle_disp_setup()
{
    static pthread_mutex_t s_once = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&s_once);
    if (!g_disp.setup.load(std::memory_order_relaxed)) {
        pthread_mutex_init(&g_disp.mutex, nullptr);
        hle_cond_init(&g_disp.cond);
        pthread_mutex_init(&g_disp.use, nullptr);
        g_disp.setup.store(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&s_once);
}

static bool disp_ready()
{
    return g_disp.setup.load(std::memory_order_acquire);
}

static void destroy_slots()
{
    const VolkDeviceTable &t = g_hvk.table;
    for (HleDispSlot &s : g_disp.slots) {
        if (s.view)
            t.vkDestroyImageView(g_hvk.device, s.view, nullptr);
        if (s.image)
            t.vkDestroyImage(g_hvk.device, s.image, nullptr);
        if (s.memory)
            t.vkFreeMemory(g_hvk.device, s.memory, nullptr);
        s = HleDispSlot{};
    }
}

static bool make_slot(HleDispSlot *s, uint32_t width, uint32_t height)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {width, height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!hle_vk_check(t.vkCreateImage(d, &ci, nullptr, &s->image), "vkCreateImage (display)")) {
        s->image = VK_NULL_HANDLE;
        return false;
    }
    if (!hle_devmem_image(t, s->image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, "display", &s->memory))
        return false;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = s->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ci.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (!hle_vk_check(t.vkCreateImageView(d, &vi, nullptr, &s->view), "vkCreateImageView (display)")) {
        s->view = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

int hle_disp_init(uint32_t width, uint32_t height)
{
    hle_disp_setup();
    if (width == g_disp.width && height == g_disp.height && g_disp.slots[0].image)
        return 0;
    pthread_mutex_lock(&g_disp.use);
    hle_vk_queue_lock();
    hle_vk_check(g_hvk.table.vkDeviceWaitIdle(g_hvk.device), "vkDeviceWaitIdle (display)");
    hle_vk_queue_unlock();
    pthread_mutex_lock(&g_disp.mutex);
    destroy_slots();
    g_disp.width = width;
    g_disp.height = height;
    uint32_t gen = g_disp.generation.fetch_add(1, std::memory_order_relaxed) + 1;
    // The size comes from the guest's video mode or render target: one the device cannot make is
    // refused here rather than handed to Vulkan.
    uint32_t max = g_hvk.props.limits.maxImageDimension2D;
    bool fits = width && height && width <= max && height <= max;
    bool failed = false;
    for (uint32_t i = 0; i < HLE_DISP_SLOTS; i++) {
        if (!fits || !make_slot(&g_disp.slots[i], width, height)) {
            hle_log(k_tag, "display slot %d %ux%u failed", (int)i, width, height);
            failed = true;
        }
    }
    if (failed) {
        destroy_slots();
        hle_log(k_tag, "display disabled: slot creation failed");
    }
    pthread_mutex_unlock(&g_disp.mutex);
    pthread_mutex_unlock(&g_disp.use);
    hle_log(k_tag, "display %ux%u gen %u (%d slots)", width, height, gen, (int)HLE_DISP_SLOTS);
    return failed ? -1 : 0;
}

void hle_disp_size(uint32_t *width, uint32_t *height)
{
    *width = g_disp.width;
    *height = g_disp.height;
}

VkImage hle_disp_image(int slot)
{
    return slot >= 0 && slot < (int)HLE_DISP_SLOTS ? g_disp.slots[slot].image : VK_NULL_HANDLE;
}

VkImageView hle_disp_view(int slot)
{
    return slot >= 0 && slot < (int)HLE_DISP_SLOTS ? g_disp.slots[slot].view : VK_NULL_HANDLE;
}

uint32_t hle_disp_gen()
{
    return g_disp.generation.load(std::memory_order_relaxed);
}

// --- The slot state machine (display mutex held)

// Stamps a stage of swap's record in the stutter monitor (through the renderer's host record).
static void frame_stage(uint32_t swap, uint32_t stage)
{
    if (g_hle_render_host.hitch_frame)
        g_hle_render_host.hitch_frame(swap, stage);
}

static void make_front(uint32_t s, uint32_t swap)
{
    for (uint32_t i = 0; i < HLE_DISP_SLOTS; i++) {
        HleDispSlot &o = g_disp.slots[i];
        if (i == s)
            continue;
        if (o.state == HLE_DISP_FRONT) {
            o.state = HLE_DISP_FREE;
        } else if ((o.state == HLE_DISP_WRITTEN || o.state == HLE_DISP_DONE) && o.swap < swap) {
            o.state = HLE_DISP_FREE;
            g_disp.dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    g_disp.slots[s].state = HLE_DISP_FRONT;
    g_disp.presented.fetch_add(1, std::memory_order_relaxed);
    frame_stage(swap, 3);
}

static int free_slot()
{
    for (uint32_t i = 0; i < HLE_DISP_SLOTS; i++) {
        const HleDispSlot &s = g_disp.slots[i];
        if (s.image && s.state == HLE_DISP_FREE && !s.held)
            return (int)i;
    }
    return -1;
}

// The unshown frame with the lowest swap that the presenter does not hold; -1 when none.
static int oldest_unshown()
{
    int best = -1;
    for (uint32_t i = 0; i < HLE_DISP_SLOTS; i++) {
        const HleDispSlot &s = g_disp.slots[i];
        if (!s.image || s.held || s.swap == SWAP_NEVER || (s.state != HLE_DISP_WRITTEN && s.state != HLE_DISP_DONE))
            continue;
        if (best < 0 || s.swap < g_disp.slots[best].swap)
            best = (int)i;
    }
    return best;
}

int hle_disp_begin_write(uint32_t swap, uint64_t value)
{
    if (!disp_ready())
        return -1;
    pthread_mutex_lock(&g_disp.mutex);
    bool any = false;
    for (const HleDispSlot &s : g_disp.slots)
        any |= s.image != VK_NULL_HANDLE;
    if (!any) {
        pthread_mutex_unlock(&g_disp.mutex);
        return -1;
    }
    uint64_t t0 = nc_mono_ns() / 1000;
    int slot;
    for (;;) {
        slot = free_slot();
        if (slot >= 0)
            break;
        uint64_t waited = nc_mono_ns() / 1000 - t0;
        if (waited > GIVE_UP_US) {
            if (g_disp_no_slot.fetch_add(1, std::memory_order_relaxed) < NO_SLOT_LOGS)
                hle_log(k_tag, "display: no free slot for swap %u (frame skipped)", swap);
            pthread_mutex_unlock(&g_disp.mutex);
            return -1;
        }
        if (waited >= TAKE_OVER_US) {
            slot = oldest_unshown();
            if (slot >= 0) {
                g_disp.dropped.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
        g_disp.waits.fetch_add(1, std::memory_order_relaxed);
        uint32_t hitch = hle_render_mark(HLE_HITCH_DISPLAY);
        hle_cond_timedwait(&g_disp.cond, &g_disp.mutex, WAIT_STEP_MS);
        hle_render_restore(hitch);
    }
    HleDispSlot &s = g_disp.slots[slot];
    s.state = HLE_DISP_WRITTEN;
    s.swap = swap;
    s.value = value;
    s.submitted = 0;
    g_disp.written.fetch_add(1, std::memory_order_relaxed);
    frame_stage(swap, 1);
    if (g_disp.late && swap <= g_disp.late_swap)
        make_front((uint32_t)slot, swap);
    pthread_mutex_unlock(&g_disp.mutex);
    return slot;
}

void hle_disp_end_write(int slot)
{
    if (!disp_ready() || slot < 0 || slot >= (int)HLE_DISP_SLOTS)
        return;
    pthread_mutex_lock(&g_disp.mutex);
    g_disp.slots[slot].submitted = 1;
    pthread_mutex_unlock(&g_disp.mutex);
}

void hle_disp_cancel_write(int slot)
{
    if (!disp_ready() || slot < 0 || slot >= (int)HLE_DISP_SLOTS)
        return;
    pthread_mutex_lock(&g_disp.mutex);
    HleDispSlot &s = g_disp.slots[slot];
    if (s.state == HLE_DISP_WRITTEN || s.state == HLE_DISP_DONE || s.state == HLE_DISP_FRONT) {
        s.state = HLE_DISP_FREE;
        g_disp.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_cond_broadcast(&g_disp.cond);
    pthread_mutex_unlock(&g_disp.mutex);
}

void hle_disp_on_complete(uint64_t completed)
{
    if (!disp_ready())
        return;
    pthread_mutex_lock(&g_disp.mutex);
    for (HleDispSlot &s : g_disp.slots)
        if (s.state == HLE_DISP_WRITTEN && s.value <= completed) {
            s.state = HLE_DISP_DONE;
            frame_stage(s.swap, 2);
        }
    pthread_mutex_unlock(&g_disp.mutex);
}

bool hle_disp_present(uint32_t swap)
{
    if (!disp_ready())
        return false;
    pthread_mutex_lock(&g_disp.mutex);
    bool found = false;
    for (uint32_t i = 0; i < HLE_DISP_SLOTS && !found; i++) {
        HleDispSlot &s = g_disp.slots[i];
        if (s.state != HLE_DISP_FREE && s.swap == swap) {
            make_front(i, swap);
            found = true;
        }
    }
    if (!found && g_disp.late && swap > g_disp.late_swap)
        g_disp.late_swap = swap;
    pthread_cond_broadcast(&g_disp.cond);
    pthread_mutex_unlock(&g_disp.mutex);
    return found;
}

void hle_disp_present_late(bool on)
{
    hle_disp_setup();
    pthread_mutex_lock(&g_disp.mutex);
    g_disp.late = on;
    g_disp.late_swap = 0;
    pthread_mutex_unlock(&g_disp.mutex);
}

// --- The presenter's side

bool hle_disp_acquire(HleDispFrame *out)
{
    if (!disp_ready())
        return false;
    pthread_mutex_lock(&g_disp.mutex);
    int slot = -1;
    for (uint32_t i = 0; i < HLE_DISP_SLOTS && slot < 0; i++)
        if (g_disp.slots[i].state == HLE_DISP_FRONT && g_disp.slots[i].image)
            slot = (int)i;
    if (slot < 0) {
        pthread_mutex_unlock(&g_disp.mutex);
        return false;
    }
    HleDispSlot &s = g_disp.slots[slot];
    s.held = 1;
    *out = {(uint32_t)slot, hle_disp_gen(), s.swap, g_disp.width, g_disp.height, s.submitted, s.value, s.image, s.view};
    pthread_mutex_unlock(&g_disp.mutex);
    static uint32_t s_handed;   // the swap last handed to the presenter (main thread only)
    if (out->swap != s_handed && out->swap) {
        s_handed = out->swap;
        frame_stage(out->swap, 4);
    }
    return true;
}

void hle_disp_release(uint32_t slot)
{
    if (!disp_ready() || slot >= HLE_DISP_SLOTS)
        return;
    pthread_mutex_lock(&g_disp.mutex);
    g_disp.slots[slot].held = 0;
    pthread_cond_broadcast(&g_disp.cond);
    pthread_mutex_unlock(&g_disp.mutex);
}

bool hle_disp_front(uint32_t *generation, uint32_t *swap)
{
    if (!disp_ready())
        return false;
    pthread_mutex_lock(&g_disp.mutex);
    bool found = false;
    for (const HleDispSlot &s : g_disp.slots) {
        if (s.state == HLE_DISP_FRONT && s.image) {
            *generation = hle_disp_gen();
            *swap = s.swap;
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_disp.mutex);
    return found;
}

void hle_disp_use_begin()
{
    hle_disp_setup();
    pthread_mutex_lock(&g_disp.use);
}

void hle_disp_use_end()
{
    pthread_mutex_unlock(&g_disp.use);
}

HleDispStats *hle_disp_stats(HleDispStats *out)
{
    *out = {g_disp.written.load(std::memory_order_relaxed), g_disp.presented.load(std::memory_order_relaxed),
            g_disp.dropped.load(std::memory_order_relaxed), g_disp.waits.load(std::memory_order_relaxed)};
    return out;
}

int hle_disp_slot_state(int slot, bool *held, uint32_t *swap)
{
    if (!disp_ready() || slot < 0 || slot >= (int)HLE_DISP_SLOTS)
        return -1;
    pthread_mutex_lock(&g_disp.mutex);
    const HleDispSlot &s = g_disp.slots[slot];
    int state = (int)s.state;
    *held = s.held;
    *swap = s.swap;
    pthread_mutex_unlock(&g_disp.mutex);
    return state;
}

// --- Gamma hand-over

void hle_disp_set_gamma(const uint8_t ramp[768], bool identity)
{
    HleDispGamma &g = g_disp_gamma;
    if (identity && g.identity)
        return;   // unchanged: the presenter sees no new sequence
    uint32_t seq = g.seq.load(std::memory_order_relaxed);
    g.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    memcpy(g.ramp, ramp, sizeof g.ramp);
    g.identity = identity;
    g.seq.store(seq + 2, std::memory_order_release);
}

bool hle_disp_gamma(uint8_t ramp[768], bool *identity, uint32_t *seen)
{
    HleDispGamma &g = g_disp_gamma;
    uint32_t seq = g.seq.load(std::memory_order_acquire);
    if ((seq & 1) || seq == *seen)
        return false;
    uint8_t copy[768];
    memcpy(copy, g.ramp, sizeof copy);
    bool id = g.identity;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g.seq.load(std::memory_order_relaxed) != seq)
        return false;   // torn: the ramp in use stays until a later present
    memcpy(ramp, copy, sizeof copy);
    *identity = id;
    *seen = seq;
    return true;
}

uint32_t hle_disp_gamma_seq()
{
    return g_disp_gamma.seq.load(std::memory_order_acquire);
}

void hle_disp_gamma_by_consumer(bool on)
{
    g_disp_gamma.consumer.store(on, std::memory_order_relaxed);
}

bool hle_disp_gamma_consumer()
{
    return g_disp_gamma.consumer.load(std::memory_order_relaxed);
}
