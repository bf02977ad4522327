// The console's EEPROM settings and the overrides the options put on them.
#pragma once

#include <cstdint>

void nc_kernel_set_video(int64_t video_flags, int32_t av_pack);   // negative flags = no override
void nc_kernel_set_language(uint32_t lang);                        // 1..9 kept, else 0
void nc_kernel_set_time_zone(int32_t minutes);                     // minutes east of UTC

struct NcEepromOverrides {
    int64_t video_flags;   // -1 = none
    int32_t av_pack;       // 0 = none, 1 standard, 2 svideo, 3 scart, 4 vga
    uint32_t language;     // 0 = none
    int32_t time_zone;     // minutes east of UTC
};
NcEepromOverrides nc_kernel_eeprom_overrides();
