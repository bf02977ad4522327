// The per-swap debug poll: the probe report, the quirks poll and the draw-debugging properties.
#include "hw/xbox/hle/vk/diag/draw_psframe.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/diag/draw_probe.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Polls the debug properties of the draw path once per swap and keeps the parsed result in one
// static state, which other code reads through hle_draw_debug. The probe report and the quirks
// poll run on each call, the property reads only on every third swap. Most readers compare the new
// value with the stored one, so a setting is logged when it changes rather than at each read. A
// changed psframe text arms a dump for the following swap, during which hle_draw_psframe_take lets
// each configuration through once.
static const char *const k_pipe_tag = "Morvo-hle-pipe";
static const char *const k_probe_tag = "Morvo-hle-probe";

#define POLL_EVERY 3u   // swaps between two reads of the properties

static const HleDrawDebug k_debug_start = {0, 0, 0, 0, -1, 0, 0, 0};

static struct {
    HleDrawDebug dbg;
    uint8_t env_read;                   // MORVO_HLE_PSFRAME was read
    uint64_t next_poll;                 // swap at which the properties are read next
    uint8_t psframe_seen;               // a previous poll recorded the psframe text
    char psframe[NC_PROP_VALUE_MAX];    // its text at that poll
    char probe[NC_PROP_VALUE_MAX];      // the probe list's text last applied
    uint32_t eqtol_mode;                // 0 exact, 1 a step behind without the depth read, 2 with it
    uint32_t probez;
    uint64_t seen[HLE_PSF_SEEN];        // configurations dumped in the armed swap
} g_poll = {.dbg = k_debug_start, .eqtol_mode = 2};

const HleDrawDebug *hle_draw_debug()
{
    return &g_poll.dbg;
}

void hle_draw_psframe_reset()
{
    // Clearing env_read, next_poll and psframe_seen makes the next poll read the setting and the
    // properties again and take the psframe text it finds as the baseline. Mode 2 has to be put
    // back because it is the one that matches both EQUAL flags being zero.
    memset(&g_poll, 0, sizeof g_poll);
    g_poll.dbg = k_debug_start;
    g_poll.eqtol_mode = 2;
}

bool hle_draw_psframe_take(uint64_t hash)
{
    HleDrawDebug &d = g_poll.dbg;
    for (uint32_t i = 0; i < d.psf_nseen; i++)
        if (g_poll.seen[i] == hash)
            return false;
    // A full table refuses new hashes: they could not be remembered and would be dumped again at
    // each draw.
    if (d.psf_nseen >= HLE_PSF_SEEN)
        return false;
    g_poll.seen[d.psf_nseen++] = hash;
    return true;
}

static void poll_norec()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.norec", v);
    uint32_t n = (uint32_t)strtoul(v, nullptr, 10);
    if (n != g_poll.dbg.norec) {
        g_poll.dbg.norec = n;
        hle_log(k_pipe_tag, "norec=%u (1: no state cache, 2: no firstVertex)", n);
    }
}

static void poll_probe()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.probe", v);
    if (strcmp(v, g_poll.probe) == 0)
        return;
    memcpy(g_poll.probe, v, sizeof v);
    uint64_t hashes[HLE_PROBE_PROGRAMS];
    uint32_t n = 0;
    // Comma-separated hex hashes. "1A,0,2B" yields 0x1A and 0x2B, as a zero takes no place;
    // "1A,zz" keeps 0x1A and stops. An emptied property gives n = 0, which ends probing.
    for (const char *p = v; *p && n < HLE_PROBE_PROGRAMS;) {
        char *end;
        unsigned long long h = strtoull(p, &end, 16);
        if (end == p)
            break;
        if (h)
            hashes[n++] = h;
        if (*end != ',')
            break;
        p = end + 1;
    }
    hle_draw_probe_set_programs(hashes, n);
    hle_log(k_probe_tag, "probe programs: %u (%s)", n, v);
}

static void poll_eqtol()
{
    static const char *const k_mode[3] = {"exact", "a step behind, any in front",
                                          "a step behind, a few in front (the depth read)"};
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.eqtol", v);
    // Only the exact texts "0" and "1" select those modes; anything else, an unset property
    // included, means 2, which clears both flags.
    uint32_t mode = strcmp(v, "0") == 0 ? 0 : strcmp(v, "1") == 0 ? 1 : 2;
    if (mode == g_poll.eqtol_mode)
        return;
    g_poll.eqtol_mode = mode;
    g_poll.dbg.eqtol_off = mode == 0;
    g_poll.dbg.zeq_off = mode == 1;
    hle_log(k_pipe_tag, "EQUAL depth tests: %s", k_mode[mode]);
}

static void poll_snap()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.snap", v);
    uint8_t on = strcmp(v, "bias") == 0;
    if (on == g_poll.dbg.snap_bias)
        return;
    g_poll.dbg.snap_bias = on;
    hle_log(k_pipe_tag, "vertex positions: %s",
            on ? "all moved by the rounding bias (1/32 pixel)" : "each truncated to 1/16 pixel");
}

static void poll_focus()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.probefocus", v);
    // The count starts at zero: "2" picks the third probed draw of each program.
    hle_draw_probe_set_focus(v[0] ? atoi(v) : -1);
}

static void poll_probez()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.probez", v);
    uint32_t z = (uint32_t)strtoul(v, nullptr, 10);
    // The value is the compare op plus one, so "3" forces op 2 and "0" leaves the draws' own.
    hle_draw_probe_set_depth(z);
    if (z == g_poll.probez)
        return;
    g_poll.probez = z;
    hle_log(k_probe_tag, "probed draws' depth test: %s", z ? "overridden" : "theirs");
}

static void poll_psframe(uint64_t swap)
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.psframe", v);
    // The first poll only records the text, so a value already set at start arms nothing. Later,
    // any change to a non-empty text arms; its content is not parsed.
    bool changed = g_poll.psframe_seen && strcmp(v, g_poll.psframe) != 0;
    memcpy(g_poll.psframe, v, sizeof v);
    g_poll.psframe_seen = 1;
    if (!changed || !v[0])
        return;
    char m[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.psmaxn", m);
    HleDrawDebug &d = g_poll.dbg;
    d.psf_maxn = (uint32_t)strtoul(m, nullptr, 10);
    // The next swap is armed so that it is dumped from its first draw: a poll at swap 100 arms
    // 101.
    d.psf_frame = (int64_t)(swap + 1);
    d.psf_nseen = 0;
    hle_log(k_pipe_tag, "psframe armed for swap %llu (maxn %u)", (unsigned long long)d.psf_frame, d.psf_maxn);
}

void hle_draw_psframe_poll(uint64_t swap)
{
    if (!g_poll.env_read) {
        g_poll.env_read = 1;
        const char *e = nc_settings()->morvo_hle_psframe;
        g_poll.dbg.psf_frame = e ? atoll(e) : -1;
    }
    // Has to stay ahead of the early return: probe records form a ring of four swaps, and one
    // whose queries are not released in time makes the swap that reuses its slot go unprobed.
    hle_draw_probe_report(swap);
    hle_quirks_poll();
    if (swap < g_poll.next_poll)
        return;
    g_poll.next_poll = swap + POLL_EVERY;
    g_poll.dbg.prop_gen++;
    hle_draw_dbg_poll();
    poll_norec();
    poll_probe();
    poll_eqtol();
    poll_snap();
    poll_focus();
    poll_probez();
    poll_psframe(swap);
}
