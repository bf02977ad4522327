// GPU front-end start-up.
#include "hw/xbox/hle/hle.h"

#include <cstdlib>
#include <cstring>

#include "hw/xbox/hle/core/title.h"
#include "hw/xbox/hle/diag.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/prof.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/log.h"
#include "native/core/settings.h"

void hle_init()
{
    const char *mode = nc_settings()->morvo_hle_mode;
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
