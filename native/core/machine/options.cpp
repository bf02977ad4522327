/*
 * Turns the application's option words into core configuration. nc_options_init sets the defaults,
 * nc_option matches one word at a time, and nc_options_apply finishes the job. Words for the
 * console, graphics settings, mods and savestates go straight to their modules as they are read.
 * The uncap, pipeline, video and AV pack choices only collect in NcOptions and reach the kernel,
 * the settings and the renderer when nc_options_apply runs, so it has to come after the last word.
 */
#include "native/core/machine/options.h"

#include "native/core/log.h"
#include "native/core/machine/core.h"
#include "native/core/machine/mods.h"
#include "native/core/settings.h"
#include "native/hle/glue.h"
#include "native/hle/host.h"
#include "native/kernel/eeprom.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/ke_time.h"
#include "native/net/net.h"
#include "native/state/state.h"

#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-app";

void nc_options_init(NcOptions *opts)
{
    opts->uncap = 0;
    opts->asyncpipe = 1;
    opts->prebuild = 1;
    // -1 lies outside every 32-bit value, so "video=0" stays distinct from no video word at all.
    opts->video_flags = -1;
    opts->av_pack = 0;
}

// The rest of the word after prefix, or null when the word does not begin with it.
static const char *value_of(const char *word, const char *prefix)
{
    // "scale=3" with prefix "scale=" gives "3". A bare "scale=" gives an empty string, not null,
    // so its branch is still taken.
    size_t n = strlen(prefix);
    return strncmp(word, prefix, n) == 0 ? word + n : nullptr;
}

// Standard decimal reading: leading blanks and a sign allowed, no number gives 0.
static long long decimal(const char *v)
{
    // Text without a leading number reads as 0, so "prebuild=on" turns prebuilding off.
    return strtoll(v, nullptr, 10);
}

// The first match wins, and networking is asked before the core's own words. True means the word
// was recognised, not that its value was usable.
bool nc_option(NcOptions *opts, const char *word)
{
    const char *v;
    if (nc_net_option(word))
        return true;
    if (strcmp(word, "uncap") == 0) {
        opts->uncap = 1;
    } else if (strcmp(word, "relaunch") == 0) {
        nc_core_set_relaunch(1);
    } else if (strcmp(word, "dash") == 0) {
        nc_core_set_dashboard(1);
    } else if ((v = value_of(word, "loadstate="))) {
        nc_core_set_loadstate(v);
        nc_log(k_tag, "savestate %s", v);
    } else if ((v = value_of(word, "mods="))) {
        nc_mods_set_manifest(v);
    } else if ((v = value_of(word, "version="))) {
        nc_state_set_core_version(v);
    } else if ((v = value_of(word, "aniso="))) {
        nc_hle_set_anisotropy((int)decimal(v));
        nc_log(k_tag, "anisotropic filtering %sx", v);
        // A value between the steps is taken down to one: the line above alone would misreport it.
        if (hle_host_anisotropy() != decimal(v))
            nc_log(k_tag, "anisotropic filtering held to %dx (0, 2, 4, 8 or 16)", hle_host_anisotropy());
    } else if ((v = value_of(word, "scale="))) {
        nc_hle_set_render_scale((int)decimal(v));
        nc_log(k_tag, "render scale %sx", v);
        // Reading the setting back shows whether the request was kept as given.
        if (hle_host_render_scale() != decimal(v))
            nc_log(k_tag, "render scale held to %dx (1 to 4)", hle_host_render_scale());
    } else if ((v = value_of(word, "asyncpipe="))) {
        opts->asyncpipe = decimal(v) != 0;
    } else if ((v = value_of(word, "prebuild="))) {
        opts->prebuild = decimal(v) != 0;
    } else if ((v = value_of(word, "devtime="))) {
        nc_io_set_device_time(decimal(v) != 0);
    } else if ((v = value_of(word, "pads="))) {
        nc_settings_set_text(&nc_settings_edit()->nc_pad_mask, v);
    } else if ((v = value_of(word, "video="))) {
        // Hexadecimal, cut to 32 bits and then widened unsigned: "video=ffffffff" becomes
        // 4294967295 and can't be mistaken for the -1 default.
        opts->video_flags = (int64_t)(uint32_t)strtoull(v, nullptr, 16);
    } else if ((v = value_of(word, "avpack="))) {
        static const char *const k_packs[] = {"standard", "svideo", "scart", "vga"};
        // Cleared first, so an unknown name ends as 0 even after an earlier valid word; "scart"
        // matches index 2 and is stored as 3.
        opts->av_pack = 0;
        for (int i = 0; i < 4; i++)
            if (strcmp(v, k_packs[i]) == 0)
                opts->av_pack = i + 1;
    } else if ((v = value_of(word, "lang="))) {
        nc_kernel_set_language((uint32_t)decimal(v));
        nc_log(k_tag, "console language %s", v);
    } else if ((v = value_of(word, "clock="))) {
        nc_kernel_set_clock((int64_t)decimal(v));
    } else if ((v = value_of(word, "tz="))) {
        nc_kernel_set_time_zone((int32_t)decimal(v));
    } else {
        return false;
    }
    return true;
}

void nc_options_apply(NcOptions *opts)
{
    nc_kernel_set_video(opts->video_flags, opts->av_pack);
    if (opts->video_flags >= 0)
        nc_log(k_tag, "video flags %08llx, AV pack %d", (unsigned long long)opts->video_flags, opts->av_pack);
    // Written in both cases, so a run without the word also clears a value already in the
    // settings.
    nc_settings_edit()->morvo_hle_uncap = opts->uncap == 1;
    nc_hle_set_pipeline_options(opts->asyncpipe != 0, opts->prebuild != 0);
    nc_log(k_tag, "shaders: asynchronous compilation %s, cached ones built before the game %s",
           opts->asyncpipe ? "on" : "off", opts->prebuild ? "on" : "off");
}
