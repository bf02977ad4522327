// GPU front-end start-up.
#include "hw/xbox/hle/hle.h"

#include <cstdlib>
#include <cstring>

#include "hw/xbox/hle/core/title.h"
#include "hw/xbox/hle/diag.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hitch.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/prof.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/vis.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/hle/host.h"

// Chooses the posture from the settings, then on request brings the GPU up in a fixed order.
// hle_init resets the title record with that posture, and hle_posture and title_id read the same
// record later. hle_gpu_start installs the render callbacks, then starts device, front end,
// timeline, drawing and ring thread, returning at the first step that reports failure.
void hle_init()
{
    const char *mode = nc_settings()->morvo_hle_mode;
    // A null setting gives off, and so does "Replace", because strcmp is case-sensitive.
    uint32_t posture = mode && strcmp(mode, "replace") == 0 ? HLE_POSTURE_REPLACE : HLE_POSTURE_OFF;
    hle_title_reset(posture);
    hle_prof_init();
    hle_barrier_init(hle_ram_size());
    hle_barrier_guard_init(hle_ram_size());
    hle_log("Morvo-hle", "init posture=%s", posture == HLE_POSTURE_REPLACE ? "replace" : "off");
    if (posture == HLE_POSTURE_REPLACE)
        hle_diag_start(nc_settings()->morvo_hle_pchist);
}

uint32_t hle_posture()
{
    return hle_title()->posture;
}

static uint32_t title_id(uint32_t *time_date)
{
    const HleXbeInfo *x = &hle_title()->xbe;
    *time_date = x->time_date;
    return x->title_id;
}

static const HleRenderHost k_render_host = {
    .gpu_lost = hle_host_gpu_lost,
    .render_scale = hle_host_render_scale,
    .anisotropy = hle_host_anisotropy,
    .title_id = title_id,
    .hitch_mark = hle_hitch_mark,
    .hitch_restore = hle_hitch_restore,
    .hitch_thread = hle_hitch_thread,
    .hitch_frame = hle_hitch_frame,
    .hitch_gpu_done = hle_hitch_gpu_done,
};

void hle_gpu_attach()
{
    g_hle_render_host = k_render_host;
}

int hle_gpu_start()
{
    // A repeated call while running counts as success and redoes no step.
    if (hle_back_running())
        return 0;
    hle_gpu_attach();
    // A nonzero device result goes to the caller unchanged, while later start steps return -3.
    if (int r = hle_back_start_device())
        return r;
    if (hle_fe_init())
        return hle_back_failed("the front end");
    if (hle_back_start_timeline())
        return -3;
    // Both hooks work on the timeline, so they are installed only once it has started.
    hle_barrier_set_waiter(hle_tl_completed, hle_tl_wait);
    hle_vis_set_written(hle_barrier_report_written);
    if (hle_back_start_draw())
        return -3;
    if (hle_back_start_thread(hle_fe_ring()))
        return -3;
    hle_disp_setup();
    // Connected after the thread start, so an earlier failure returns without setting the kick.
    hle_fe_set_kick(hle_back_kick);
    hle_back_start_done();
    return 0;
}
