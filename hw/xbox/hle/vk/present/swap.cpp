// The swap: the shown surface into a display slot and the submit of the swap's timeline value; and the
// per-swap poll of the render thread's live debug properties.
#include "hw/xbox/hle/vk/present/swap.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/diag/capture.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/diag/draw_psframe.h"
#include "hw/xbox/hle/vk/present/gamma.h"
#include "hw/xbox/hle/vk/diag/gputime.h"
#include "hw/xbox/hle/vk/present/overlay.h"
#include "hw/xbox/hle/vk/render/pcache.h"
#include "hw/xbox/hle/vk/render/pipeasync.h"
#include "hw/xbox/hle/vk/diag/pixhist.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/vk/render/vis.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"
#include "native/core/props.h"

#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define POLL_EVERY 3u   // swaps between two reads of the properties

// Properties acted on only when their text changes: the text of the previous poll.
struct HleSwapPrevText {
    char text[NC_PROP_VALUE_MAX];
    uint8_t seen;   // a previous poll recorded a text
};

struct HleSwapPoll {
    uint64_t next_poll;   // swap count at which the properties are read next
    HleSwapPrevText lose, vislog;
};

static HleSwapPoll g_poll;

// --- Settings poll

// True when the text differs from the one recorded at the previous poll; the first poll only records.
static bool text_changed(HleSwapPrevText *prev, const char *text)
{
    bool changed = prev->seen && strcmp(prev->text, text) != 0;
    snprintf(prev->text, sizeof prev->text, "%s", text);
    prev->seen = 1;
    return changed;
}

static void poll_visall()
{
    char v[NC_PROP_VALUE_MAX];
    if (hle_prop_get("debug.morvo.visall", v) <= 0)
        return;
    bool all = atoi(v) != 0;
    if (hle_vis_set_all(all))
        hle_log(k_tag, "vis: visall=%d", all ? 1 : 0);
}

static void poll_vislog()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.vislog", v);
    if (text_changed(&g_poll.vislog, v) && v[0])
        hle_vis_set_log(atoi(v));
}

static void poll_gpulose()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.gpulose", v);
    if (text_changed(&g_poll.lose, v) && v[0])
        hle_vk_lose(VK_ERROR_DEVICE_LOST, "debug.morvo.gpulose");
}

static void poll_dryhold()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.dryhold", v);
    uint8_t on = atoi(v) != 0;
    if (on != g_dry_hold) {
        g_dry_hold = on;
        hle_log(k_tag, "a dry ring %s its boundaries", on ? "holds" : "submits");
    }
}

static void poll_pendus()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.pendus", v);
    long long us = atoll(v);
    int64_t ns = us < 1 ? 1000000 : us * 1000;
    if (ns != g_pend_ns) {
        g_pend_ns = ns;
        hle_log(k_tag, "boundaries wait at most %lld us", (long long)(ns / 1000));
    }
}

static void poll_visoff()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.visoff", v);
    bool on = atoi(v) != 0;
    if (on != hle_vis_off()) {
        hle_vis_set_off(on);
        hle_log(k_tag, "vis: GPU queries %s", on ? "off" : "on");
    }
}

static void poll_fbbar()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.fbbar", v);
    uint8_t off = strcmp(v, "0") == 0;
    if (off != g_hle_fbbar_off) {
        g_hle_fbbar_off = off;
        hle_log(k_tag, "fb fetch barriers %s", off ? "off" : "on");
    }
}

// Which part of the GPU's work the draws leave out, to tell where a frame's GPU time goes.
static void poll_gpucut()
{
    static const char *const k_words[] = {"", "frag", "draw", "pass", "tri"};
    static const char *const k_says[] = {"none", "draws scissored to a pixel", "no draws, the state alone",
                                         "the passes alone", "3-vertex draws scissored to a pixel"};
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.gpucut", v);
    uint32_t cut = HLE_CUT_NONE;
    for (uint32_t i = HLE_CUT_FRAG; i <= HLE_CUT_TRI; i++)
        if (strcmp(v, k_words[i]) == 0)
            cut = i;
    if (cut == g_hle_gpucut)
        return;
    g_hle_gpucut = cut;
    hle_draw_state_lost();   // the scissor is sent again
    hle_log(k_tag, "gpu cut: %s", k_says[cut]);
}

// In the order they are read.
static void (*const k_polls[])() = {poll_visall, poll_vislog, poll_gpulose, poll_dryhold,
                                    poll_pendus, poll_visoff, poll_fbbar,   poll_gpucut};

static void props_poll()
{
    uint64_t swaps = g_back.swaps.load(std::memory_order_relaxed);
    if (swaps < g_poll.next_poll)
        return;
    g_poll.next_poll = swaps + POLL_EVERY;
    for (void (*poll)() : k_polls)
        poll();
}

// --- The copy into the display slot

static void blit(VkCommandBuffer cb, HleSurf *s, uint32_t w, uint32_t h, VkImage image, uint32_t dw, uint32_t dh)
{
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    hle_img_barrier(cb, image, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, s->def.parent ? s->def.level : 0u, s->def.parent ? s->def.face : 0u,
                        1};
    b.srcOffsets[1] = {(int32_t)w, (int32_t)h, 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[1] = {(int32_t)dw, (int32_t)dh, 1};
    VkImageLayout src = s->multi ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    g_hvk.table.vkCmdBlitImage(cb, s->image, src, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
    hle_img_barrier(cb, image, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// The shown region in stored pixels: the whole surface, or the payload's guest size at the surface's
// scale when that is smaller.
static uint32_t region(uint32_t stored, uint32_t guest, uint32_t scale)
{
    uint64_t r = guest ? (uint64_t)guest * scale : stored;
    return (uint32_t)(r < stored ? r : stored);
}

void hle_swap_present(const HlePresentCmd *p)
{
    back_close_pass(PE_SWAP);
    hle_gput_swap();
    props_poll();
    if (!p->value) {
        // Without a value the copy could neither be submitted nor waited for: the frame is not shown.
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 4))
            hle_log(k_tag, "swap %u without a timeline value: not shown", p->swap);
        g_back.swaps.fetch_add(1, std::memory_order_relaxed);
        hle_draw_psframe_poll(g_back.swaps.load(std::memory_order_relaxed));
        return;
    }
    uint64_t swap = g_back.swaps.load(std::memory_order_relaxed) + 1;
    hle_capture_swap_before(swap, p->surface);
    hle_pixhist_swap_before(swap);
    HleSurf *s = hle_surf_get(p->surface);
    int slot = hle_disp_begin_write(p->swap, p->value);
    bool copied = false;
    if (s && slot >= 0 && hle_surf_ensure(s) && s->aspect == 1) {
        VkCommandBuffer cb = back_cb_get();
        VkImage image = hle_disp_image(slot);
        uint32_t dw, dh;
        hle_disp_size(&dw, &dh);
        uint32_t w = region(s->width, p->width, s->scale), h = region(s->height, p->height, s->scale);
        const uint8_t *ramp = hle_gamma_ramp();
        // The pass's uniform region and descriptor set go by the frame slot being recorded, which is
        // reused only after its previous submit completed; by display slot, slots 0 and 3 would share
        // one while the first frame is still on the GPU.
        if (!ramp || hle_disp_gamma_consumer() ||
            !hle_gamma_pass(cb, g_back.slot, ramp, s, w, h, image, hle_disp_view(slot), dw, dh))
            blit(cb, s, w, h, image, dw, dh);
        hle_overlay_blit(cb, image, dw, dh);
        copied = true;
    }
    back_submit(p->value);
    if (copied)
        hle_disp_end_write(slot);
    else
        hle_disp_cancel_write(slot);
    g_back.swaps.fetch_add(1, std::memory_order_relaxed);
    hle_draw_psframe_poll(g_back.swaps.load(std::memory_order_relaxed));
    hle_capture_swap_after(swap, p->value);
    hle_pixhist_swap_after(swap, p->value);
    hle_pcache_save(false);
    hle_pipe_flush();
}
