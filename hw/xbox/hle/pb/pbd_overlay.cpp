#include "hw/xbox/hle/pb/pbd_overlay.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_texdef.h"
#include "hw/xbox/hle/util/arena.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "native/core/log.h"
#include "native/dev/nv2a.h"

#include <atomic>

static const char *const k_tag = "Morvo-hle-pb";

#define OVL_FMT_YUY2 0x24u
#define OVL_FMT_UYVY 0x25u

static struct {
    uint8_t on;                      // an overlay is shown
    std::atomic<uint64_t> shows;     // op_overlay records sent
} g_ov;

void pbd_overlay_reset()
{
    g_ov.on = 0;
    g_ov.shows.store(0, std::memory_order_relaxed);
}

uint64_t hle_pbd_overlays()
{
    return g_ov.shows.load(std::memory_order_relaxed);
}

// The frame the registers describe, converted into the upload arena: the payload's show, offset, size
// and rectangles filled; false when there is nothing to show.
static bool convert(HleOverlayCmd *c)
{
    uint32_t in = hle_host_gpu_reg(HLE_PVIDEO_SIZE_IN), out = hle_host_gpu_reg(HLE_PVIDEO_SIZE_OUT);
    uint32_t point = hle_host_gpu_reg(HLE_PVIDEO_POINT_OUT), fmt = hle_host_gpu_reg(HLE_PVIDEO_FORMAT);
    uint32_t w = in & 0x7FF, h = in >> 16 & 0x7FF, ow = out & 0xFFF, oh = out >> 16 & 0xFFF;
    if (ow && ow < w)
        w = ow;
    if (oh && oh < h)
        h = oh;
    if (w < 2 || !h)
        return false;
    // The resource header's rectangle word holds the pitch in 64-byte steps.
    uint32_t pitch = fmt & 0x1FC0;
    if (pitch < 64)
        pitch = 64;
    uint32_t code = (fmt >> 16 & 3) == 1 ? OVL_FMT_YUY2 : OVL_FMT_UYVY;
    uint32_t addr = (hle_host_gpu_reg(HLE_PVIDEO_BASE) + hle_host_gpu_reg(HLE_PVIDEO_OFFSET)) & 0x0FFFFFFF;
    HleTexHeader header{0x00040001u, addr, 0, code << 8, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
    coh_pend_wait(addr, pitch * h);   // a queued guest copy may still write the frame's rows
    uint32_t iw = 0, ih = 0, off = hle_draw_overlay_upload(&header, &iw, &ih);
    if (off == HLE_ARENA_NONE)
        return false;
    c->show = 1;
    c->offset = off;
    c->width = iw;
    c->height = ih;
    c->src[2] = (int32_t)iw;
    c->src[3] = (int32_t)ih;
    c->dst[0] = (int32_t)(point & 0xFFF);
    c->dst[1] = (int32_t)(point >> 16 & 0xFFF);
    c->dst[2] = c->dst[0] + (int32_t)(ow ? ow : iw);
    c->dst[3] = c->dst[1] + (int32_t)(oh ? oh : ih);
    return true;
}

void hle_pbd_overlay(bool show)
{
    static std::atomic<uint32_t> s_logged;
    if (!hle_pbd_started() || !pbd_dev_ready())
        return;
    if (show && hle_host_gpu_reg(HLE_PVIDEO_SIZE_IN) == 0xFFFFFFFFu)
        show = false;
    HleOverlayCmd c{};
    if (show && !convert(&c))
        return;
    if (!show && !g_ov.on)
        return;
    pbd_shown_size(&c.shown_width, &c.shown_height);
    if (HleOverlayCmd *r = (HleOverlayCmd *)pbd_ring(op_overlay, sizeof c))
        *r = c;
    hle_fe_commit();
    bool was_on = g_ov.on;
    g_ov.on = show;
    g_ov.shows.fetch_add(1, std::memory_order_relaxed);
    // The renderer draws the overlay at presents: the shown frame is presented again so that a title
    // that does not swap shows the new overlay, and one that hid it no longer shows the old one.
    if (show || was_on)
        pbd_present_again(show ? 50000000ull : 0);
    if (nc_log_cap(&s_logged, 4))
        hle_log(k_tag, "overlay %s: %ux%u -> %d,%d-%d,%d", show ? "on" : "off", c.width, c.height, c.dst[0], c.dst[1],
                c.dst[2], c.dst[3]);
}
