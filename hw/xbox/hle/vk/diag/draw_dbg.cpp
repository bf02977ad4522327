// Draw-debugging switches of the renderer.
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/diag/draw_diag.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <cstdlib>
#include <cstring>

// Decides for a draw whether it matches a skip list, and logs one vertex program's tokens on
// request. Settings fill the list at init, and a poll replaces it when the property text changes.
// Both paths end in armed(), which sums up the state in g_hle_draw_dbg so that draws need no check
// while nothing is set.
static const char *const k_tag = "Morvo-hle-pipe";

#define ST_ALPHA_TEST 60u

uint32_t g_hle_gpucut;
uint8_t g_hle_fbbar_off;

struct HleSkipEntry {
    uint64_t hash;
    uint32_t count;   // 0 any
    int32_t alpha;    // -1 any, else whether alpha testing is on
};

static struct {
    uint32_t flags;
    HleSkipEntry skip[HLE_SKIP_ENTRIES];
    uint32_t nskip;
    char skip_text[NC_PROP_VALUE_MAX];       // the property's text last applied
    char vtok_text[NC_PROP_VALUE_MAX];
    uint64_t vtok;                           // the program whose tokens the next draw logs; 0 none
} g_dbg;

uint8_t g_hle_draw_dbg;

static void armed()
{
    // Must run after each change of nskip or vtok, or the flag goes stale.
    g_hle_draw_dbg = g_dbg.nskip || g_dbg.vtok;
}

// "hash[/count[/alpha]]" entries separated by ","; parsing stops at anything else. A hash of 0 is no
// entry.
static uint32_t parse_skip(const char *text, HleSkipEntry *out)
{
    uint32_t n = 0;
    for (const char *p = text; *p && n < HLE_SKIP_ENTRIES;) {
        char *end;
        // "1a2b/6/1" matches program 0x1a2b with 6 vertices and alpha testing on; "1a2b" alone
        // matches its draws of any count and alpha state.
        HleSkipEntry e = {strtoull(p, &end, 16), 0, -1};
        if (end == p)
            break;
        if (*end == '/') {
            e.count = (uint32_t)strtoul(end + 1, &end, 10);
            if (*end == '/')
                e.alpha = strtol(end + 1, &end, 10) != 0;
        }
        if (e.hash)
            out[n++] = e;
        if (*end != ',')
            break;
        p = end + 1;
    }
    return n;
}

void hle_draw_dbg_init()
{
    g_dbg = {};
    const char *f = nc_settings()->morvo_hle_dbgflags;
    g_dbg.flags = f ? (uint32_t)strtoul(f, nullptr, 0) : 0;
    const char *s = nc_settings()->morvo_hle_skipvsh;
    g_dbg.nskip = s ? parse_skip(s, g_dbg.skip) : 0;
    armed();
}

void hle_draw_dbg_poll()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.skipvsh", v);
    // Comparing with the text last applied keeps the list from the settings in place until the
    // property holds something new.
    if (strcmp(v, g_dbg.skip_text) != 0) {
        memcpy(g_dbg.skip_text, v, sizeof v);
        g_dbg.nskip = parse_skip(v, g_dbg.skip);
        hle_log(k_tag, "skipvsh: %s", v);
    }
    hle_prop_get("debug.morvo.vtok", v);
    if (strcmp(v, g_dbg.vtok_text) != 0) {
        memcpy(g_dbg.vtok_text, v, sizeof v);
        g_dbg.vtok = strtoull(v, nullptr, 16);
    }
    armed();
}

uint32_t hle_draw_dbgflags()
{
    return g_dbg.flags;
}

bool hle_draw_dbg(const HleDrawCmd *d)
{
    for (uint32_t i = 0; i < g_dbg.nskip; i++) {
        const HleSkipEntry &e = g_dbg.skip[i];
        if (e.hash == d->program_hash && (!e.count || e.count == d->count) &&
            (e.alpha < 0 || e.alpha == (g_dr.state.s[ST_ALPHA_TEST] != 0)))
            return true;
    }
    if (!g_dbg.vtok || d->program_hash != g_dbg.vtok)
        return false;
    const HleVshProgram *p = hle_draw_program(d->program_hash);
    // While the tokens are not known the request stays armed for a later draw; once logged it is
    // cleared.
    if (p && p->tokens) {
        hle_draw_diag_tokens(p->hash, p->tokens, p->slots);
        g_dbg.vtok = 0;
        armed();
    }
    return false;
}
