// Core options: the one way the application configures the emulated console. It fills the record
// with the defaults, offers every word it was given to nc_option (which takes the core's words and
// declines the rest), then calls nc_options_apply. All on the application's thread, before boot.
#pragma once

#include <cstdint>

struct NcOptions {
    uint8_t uncap;         // 1: the frame rate is not held to the emulated refresh
    uint8_t asyncpipe;     // compile GPU pipelines asynchronously
    uint8_t prebuild;      // build the cached pipelines before the game starts
    int64_t video_flags;   // -1 = not given; else the 32-bit value of "video="
    int32_t av_pack;       // 0 not given, 1 standard, 2 svideo, 3 scart, 4 vga
};

void nc_options_init(NcOptions *opts);
bool nc_option(NcOptions *opts, const char *word);   // false for a word that is not the core's
void nc_options_apply(NcOptions *opts);
