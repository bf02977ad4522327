// Passes, command buffers and submits of the render thread: three frame slots recorded in turn,
// dynamic-rendering passes on the current targets, and submits that signal the GPU timeline at the
// front end's boundaries, merged by age, count and urgency.
#include "hw/xbox/hle/util/hitch_state.h"
#include "hw/xbox/hle/util/prof.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/diag/gputime.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/batch.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/render/vis.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

// Recording is lazy: back_cb_get begins the current slot's command buffer when something first
// needs it, and back_open_pass and back_close_pass bracket rendering inside it. back_submit closes
// the pass, ends and submits the buffer, and moves on to the next slot. Boundaries arrive through
// back_op_submit, which holds them in g_pend until age, count or urgency sends the latest value to
// back_submit. The state is shared through g_back and g_pend, and a slot remembers the timeline
// value that must complete before it is recorded again.
static const char *const k_tag = "Morvo-hle-back";

HlePend g_pend;
// In nanoseconds, so 1 ms. back_op_submit tests it only as a boundary arrives, so a boundary with
// no successor stays pending until some other submit covers it.
int64_t g_pend_ns = 1000000;   // the longest a boundary waits for company
uint8_t g_dry_hold;
// Passes closed, by reason; back_close_pass counts a reason outside the table at index 0.
uint64_t g_pe[HLE_PE_REASONS];

// Returns the current slot's command buffer, beginning it if it is not recording yet. This may
// block on the GPU when the slot's last submit has not completed.
VkCommandBuffer back_cb_get()
{
    HleFrameSlot &s = g_back.slots[g_back.slot];
    if (g_back.recording)
        return s.cmd;
    // The slot's previous command buffer must be finished before its pool is reset.
    if (hle_tl_completed() < s.value)
        hle_tl_wait(s.value);
    const VolkDeviceTable &t = g_hvk.table;
    t.vkResetCommandPool(g_hvk.device, s.pool, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    t.vkBeginCommandBuffer(s.cmd, &bi);
    // Makes the writes of earlier submits on this queue visible to everything recorded here. The
    // barrier's first scope reaches back in submission order beyond the start of this buffer;
    // image layouts are left as they are.
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    t.vkCmdPipelineBarrier2(s.cmd, &di);
    // Set before the hooks below run, so that one of them asking for the command buffer gets this
    // one instead of resetting the pool again.
    g_back.recording = 1;
    hle_surf_rec_begin();
    hle_draw_begin(g_back.slot, s.cmd);
    hle_batch_slot(g_back.slot);
    hle_gput_cb_begin(g_back.slot, s.cmd);
    return s.cmd;
}

static bool has_stencil(const HleSurf *s)
{
    // 6 is the depth aspect bit (2) together with the stencil aspect bit (4).
    return s->aspect == 6;
}

// Begins rendering on the current colour and depth targets, turning a pending clear into load
// operations. No pass may be open already, as rendering cannot nest and this is not checked here.
// Returns false when neither target is usable.
bool back_open_pass(bool for_clear)
{
    hle_back_breaks.fetch_add(1, std::memory_order_relaxed);
    HleSurf *r = hle_surf_get(g_back.rt), *d = hle_surf_get(g_back.ds);
    // A target that cannot be ensured is treated as absent, and the pass still opens on the other
    // one.
    if (r && !hle_surf_ensure(r))
        r = nullptr;
    if (d && !hle_surf_ensure(d))
        d = nullptr;
    if (!r && !d) {
        // With nothing to clear the request is dropped, or back_close_pass would keep trying to
        // open a pass for it.
        g_back.clear_pending = 0;
        return false;
    }
    VkCommandBuffer cb = back_cb_get();
    const VolkDeviceTable &t = g_hvk.table;
    uint32_t quirks = g_hle_quirks.load(std::memory_order_relaxed);
    // Bit 1 clears depth, bit 2 stencil and the bits of 0xF0 colour. With no clear pending f is 0
    // and existing contents are loaded.
    uint32_t f = g_back.clear_pending ? g_back.clear_flags : 0;
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingAttachmentInfo sa{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (r) {
        // Must be read before the transition below, which leaves a defined layout behind. A fresh
        // target is cleared to zero, since clear_colour is not copied for it.
        bool fresh = !(f & 0xF0) && r->layout == 0 && (quirks & HLE_Q_FRESH_CLEAR);
        // A target draws fetch stays in the local-read layout: its draws may read it inside the pass.
        hle_surf_transition(cb, r, r->local_read ? HLE_LAYOUT_LOCAL_READ : (uint32_t)VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        hle_surf_written(r);
        ca.imageView = r->view;
        ca.imageLayout = r->multi ? VK_IMAGE_LAYOUT_GENERAL : (VkImageLayout)r->layout;
        ca.loadOp = (f & 0xF0) || fresh ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        if (!fresh)
            for (int i = 0; i < 4; i++)
                ca.clearValue.color.float32[i] = g_back.clear_colour[i];
    }
    if (d) {
        if (d->layout == 0) {
            // Never rendered: the first pass clears it, with or without a clear command.
            if (!(f & 1))
                g_back.clear_depth = 1.0f;
            if (!(f & 2))
                g_back.clear_stencil = 0;
            // A pending stencil-only clear, f = 2, keeps its stencil value, takes depth 1.0 and
            // becomes 3. With f = 0 and no stencil aspect the result is 1.
            f |= 1 | (has_stencil(d) ? 2 : 0);
        }
        hle_surf_transition(cb, d,
                            d->local_read ? HLE_LAYOUT_LOCAL_READ : (uint32_t)VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        VkImageLayout dl = d->multi ? VK_IMAGE_LAYOUT_GENERAL : (VkImageLayout)d->layout;
        // Under this quirk a 1 x 1 depth clear is recorded ahead of the real pass, which still
        // clears depth over its whole area.
        if (for_clear && (f & 1) && (quirks & HLE_Q_LRZ_CLEAR)) {
            VkRenderingAttachmentInfo z{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            z.imageView = d->view;
            z.imageLayout = dl;
            z.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            z.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            z.clearValue.depthStencil = {g_back.clear_depth, 0};
            VkRenderingInfo zi{VK_STRUCTURE_TYPE_RENDERING_INFO};
            zi.renderArea = {{0, 0}, {1, 1}};
            zi.layerCount = 1;
            zi.pDepthAttachment = &z;
            if (has_stencil(d))
                zi.pStencilAttachment = &z;
            t.vkCmdBeginRendering(cb, &zi);
            t.vkCmdEndRendering(cb);
            // The layout is the same on both sides: the barrier only orders the small rendering
            // before the real one.
            hle_img_barrier(cb, d->image, d->aspect, dl, dl);
        }
        // Colour is marked written whenever a pass opens on it, but depth only when this pass
        // clears it, since loading alone changes nothing.
        if (f & 3)
            hle_surf_written(d);
        da.imageView = d->view;
        da.imageLayout = dl;
        da.loadOp = (f & 1) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        da.clearValue.depthStencil = {g_back.clear_depth, g_back.clear_stencil};
        sa = da;
        sa.loadOp = (f & 2) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    }
    uint32_t one_aspect = 0;
    // For drivers that need equal load operations on depth and stencil, both are loaded and the
    // one to be cleared is cleared inside the pass. With f = 1, depth is cleared that way and
    // stencil survives. A never-rendered surface with stencil has both bits set by now, so
    // undefined contents are not loaded here.
    if (d && has_stencil(d) && ((f & 1) != 0) != ((f & 2) != 0) && (quirks & HLE_Q_DS_SAME_LOAD)) {
        one_aspect = (f & 1) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_STENCIL_BIT;
        da.loadOp = sa.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    }
    uint32_t w = r ? r->width : d->width, h = r ? r->height : d->height;
    // The render area must fit inside both attachments: colour 640 x 480 with depth 512 x 512
    // gives 512 x 480.
    if (r && d) {
        w = r->width < d->width ? r->width : d->width;
        h = r->height < d->height ? r->height : d->height;
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = r ? 1 : 0;
    ri.pColorAttachments = r ? &ca : nullptr;
    ri.pDepthAttachment = d ? &da : nullptr;
    ri.pStencilAttachment = d && has_stencil(d) ? &sa : nullptr;
    hle_gput_pass_begin(g_back.slot, cb, r, d, w, h, f);
    t.vkCmdBeginRendering(cb, &ri);
    if (one_aspect) {
        VkClearAttachment a{one_aspect, 0, {}};
        a.clearValue.depthStencil = {g_back.clear_depth, g_back.clear_stencil};
        VkClearRect rect{{{0, 0}, {w, h}}, 0, 1};
        t.vkCmdClearAttachments(cb, 1, &a, 1, &rect);
    }
    g_back.pass_open = 1;
    g_back.pass_depth_gen = 0;
    // The clear is consumed, so a pass reopened on the same targets loads what was drawn.
    g_back.clear_pending = 0;
    g_back.passes_opened++;
    return true;
}

// Ends the open pass and returns reason unchanged. A clear that no draw followed still reaches its
// target, because a pass is opened just to carry it.
uint32_t back_close_pass(uint32_t reason)
{
    hle_back_breaks.fetch_add(1, std::memory_order_relaxed);
    if (!g_back.pass_open && g_back.clear_pending)
        back_open_pass(false);   // the pending clear becomes this pass's load operation
    if (!g_back.pass_open)
        return reason;
    // This runs while rendering is still active; the gputime hook comes after its end, mirroring
    // its begin hook, which runs before rendering starts.
    hle_vis_pass_end(g_back.slots[g_back.slot].cmd);
    g_hvk.table.vkCmdEndRendering(g_back.slots[g_back.slot].cmd);
    hle_gput_pass_end(g_back.slot, g_back.slots[g_back.slot].cmd);
    g_back.pass_open = 0;
    g_pe[reason < HLE_PE_REASONS ? reason : 0]++;
    return reason;
}

// Submits the current recording and signals value when it is above the last one. With nothing
// recorded, an empty submit still moves the timeline; with nothing to signal either, the queue is
// not touched.
void back_submit(uint64_t value)
{
    // Signalling this value also covers waiting boundaries at or below it. With 7 and 8 waiting, a
    // direct submit of 9 counts both as merged.
    if (g_pend.count && value >= g_pend.value) {
        g_pend.merged += g_pend.count;
        g_pend.count = 0;
    }
    // Must precede the read of g_back.recording: closing can open a pass for a pending clear and
    // so begin a command buffer.
    back_close_pass(PE_SUBMIT);
    HleFrameSlot &s = g_back.slots[g_back.slot];
    bool was_recording = g_back.recording;
    const VolkDeviceTable &t = g_hvk.table;
    if (was_recording) {
        hle_gput_cb_end(g_back.slot, s.cmd);
        t.vkEndCommandBuffer(s.cmd);
    }
    // A timeline only moves forward: a value at or below the last one signalled is submitted without a
    // signal (signalling it would be an error the driver may answer with a lost device).
    bool signal = value > g_back.last_signal;
    if (!signal) {
        g_back.unsignalled++;
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 8))
            hle_log(k_tag, "submit of %llu after %llu: submitted without a signal", (unsigned long long)value,
                    (unsigned long long)g_back.last_signal);
    }
    VkCommandBufferSubmitInfo cbs{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbs.commandBuffer = s.cmd;
    VkSemaphoreSubmitInfo ss{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    ss.semaphore = hle_tl_sem();
    ss.value = value;
    ss.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.commandBufferInfoCount = was_recording ? 1 : 0;
    si.pCommandBufferInfos = &cbs;
    si.signalSemaphoreInfoCount = signal ? 1 : 0;
    si.pSignalSemaphoreInfos = &ss;
    VkResult r = VK_SUCCESS;
    if (was_recording || signal) {
        uint32_t hitch = hle_render_mark(HLE_HITCH_SUBMIT);
        uint64_t t0 = hle_prof_ticks();
        // Counted before the submit: a waiter can see the value signalled before this thread runs on.
        if (signal)
            g_back.submits.fetch_add(1, std::memory_order_relaxed);
        // Vulkan requires access to a queue to be externally synchronised, so submits and idle
        // waits hold this lock.
        hle_vk_queue_lock();
        r = t.vkQueueSubmit2(g_hvk.queue, 1, &si, VK_NULL_HANDLE);
        hle_vk_queue_unlock();
        if (signal && r != VK_SUCCESS)
            g_back.submits.fetch_sub(1, std::memory_order_relaxed);
        if (g_hle_prof_on.load(std::memory_order_relaxed))
            hle_prof_add(HLE_PROF_SUBMIT, t0);
        hle_render_restore(hitch);
    }
    if (r != VK_SUCCESS)
        hle_vk_lose(r, "vkQueueSubmit2");
    if (was_recording && !signal && r == VK_SUCCESS) {
        // Without a signal the slot has no value to wait for before its pool is reset: this rare path
        // waits for the queue instead.
        uint32_t hitch = hle_render_mark(HLE_HITCH_GPU);
        hle_vk_queue_lock();
        hle_vk_check(t.vkQueueWaitIdle(g_hvk.queue), "vkQueueWaitIdle");
        hle_vk_queue_unlock();
        hle_render_restore(hitch);
    }
    if (was_recording) {
        // A value of 0 makes back_cb_get skip its wait, which holds because the unsignalled path
        // has already waited for the queue.
        s.value = signal ? value : 0;
        g_back.slot = (g_back.slot + 1) % HLE_BACK_SLOTS;
        g_back.recording = 0;
        hle_surf_rec_end();
    }
    // Textures retired since the last signalled submit take this value. After an unsignalled
    // submit they stay unstamped until a later value, which covers their last use as well.
    if (signal) {
        g_back.last_signal = value;
        hle_surf_stamp_parked(value);
        hle_draw_tex_stamp(value);
        hle_pipeline_stamp(value);
        hle_vis_stamp(value);
        hle_tl_signaled(value);
    }
}

void back_pending_submit()
{
    // Cleared even when nothing waits, so an old request does not force out the next boundary.
    g_pend.urgent.store(0, std::memory_order_relaxed);
    if (!g_pend.count)
        return;
    // Three waiting boundaries become one submit, so two count as merged. The count is zeroed
    // first, or back_submit would add them again.
    g_pend.merged += g_pend.count - 1;
    g_pend.count = 0;
    back_submit(g_pend.value);
}

// Takes one boundary with its timeline value; 0 only closes the pass and submits nothing.
void back_op_submit(uint64_t v)
{
    if (!v) {
        back_close_pass(PE_OTHER);
        return;
    }
    int64_t now = (int64_t)nc_mono_ns();
    if (!g_pend.count) {
        g_pend.value = v;
        g_pend.count = 1;
        g_pend.first_ns = now;
    } else {
        // The latest value replaces the earlier one, but first_ns stays, so age is measured from
        // the oldest boundary waiting.
        g_pend.value = v;
        if (++g_pend.count == HLE_PEND_MAX) {
            g_pend.urgent.store(0, std::memory_order_relaxed);
            g_pend.merged += g_pend.count - 1;
            g_pend.count = 0;
            back_submit(v);
            return;
        }
    }
    // With the default limit, boundaries at 0, 0.4 and 1.2 ms go out together at the third, unless
    // urgency or the count limit acts sooner. A first boundary has age 0, so only urgency sends it
    // at once.
    if (now - g_pend.first_ns >= g_pend_ns || g_pend.urgent.load(std::memory_order_relaxed)) {
        g_pend.urgent.store(0, std::memory_order_relaxed);
        g_pend.merged += g_pend.count - 1;
        g_pend.count = 0;
        back_submit(v);
    }
}

// Submits any open recording without a signal and waits for the whole queue, so that resources
// used so far can be destroyed. Waiting boundaries stay in g_pend and are signalled by a later
// submit. Returns whether the wait succeeded.
bool hle_back_flush_idle()
{
    back_close_pass(PE_OTHER);
    const VolkDeviceTable &t = g_hvk.table;
    if (g_back.recording) {
        HleFrameSlot &s = g_back.slots[g_back.slot];
        hle_gput_cb_end(g_back.slot, s.cmd);
        t.vkEndCommandBuffer(s.cmd);
        VkCommandBufferSubmitInfo cbs{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
        cbs.commandBuffer = s.cmd;
        VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbs;
        uint32_t hitch = hle_render_mark(HLE_HITCH_SUBMIT);
        uint64_t t0 = hle_prof_ticks();
        hle_vk_queue_lock();
        VkResult r = t.vkQueueSubmit2(g_hvk.queue, 1, &si, VK_NULL_HANDLE);
        hle_vk_queue_unlock();
        if (g_hle_prof_on.load(std::memory_order_relaxed))
            hle_prof_add(HLE_PROF_SUBMIT, t0);
        hle_render_restore(hitch);
        if (r != VK_SUCCESS)
            hle_vk_lose(r, "vkQueueSubmit2 (flush)");
        // No timeline value covers this submit; the queue wait below finishes it before the slot
        // can be reused.
        s.value = 0;
        g_back.slot = (g_back.slot + 1) % HLE_BACK_SLOTS;
        g_back.recording = 0;
        hle_surf_rec_end();
    }
    uint32_t hitch = hle_render_mark(HLE_HITCH_GPU);
    hle_vk_queue_lock();
    VkResult r = t.vkQueueWaitIdle(g_hvk.queue);
    hle_vk_queue_unlock();
    hle_render_restore(hitch);
    return hle_vk_check(r, "vkQueueWaitIdle");
}
