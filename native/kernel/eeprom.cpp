#include "native/kernel/eeprom.h"

static NcEepromOverrides g_overrides = {-1, 0, 0, 0};   // set before boot, read by the EEPROM image

void nc_kernel_set_video(int64_t video_flags, int32_t av_pack)
{
    g_overrides.video_flags = video_flags < 0 ? -1 : video_flags;
    g_overrides.av_pack = av_pack;
}

void nc_kernel_set_language(uint32_t lang)
{
    g_overrides.language = lang >= 1 && lang <= 9 ? lang : 0;
}

void nc_kernel_set_time_zone(int32_t minutes)
{
    g_overrides.time_zone = minutes;
}

NcEepromOverrides nc_kernel_eeprom_overrides()
{
    return g_overrides;
}
