#include "hw/xbox/hle/pb/texdump.h"
#include "hw/xbox/hle/util/shadow.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-front";

struct HleTexDump {
    uint8_t read;                      // the environment variable was read
    uint32_t wanted;                   // texture id to write at its next definition; 0 = none
    uint8_t prop_seen;                 // the property was read once
    char prop[NC_PROP_VALUE_MAX];      // its text at the last reading
};

static HleTexDump g_tdump;

void hle_texdump_init()
{
    g_tdump = HleTexDump{};
}

// A decimal id; 0 for anything else or a value beyond 32 bits.
static uint32_t parse_id(const char *s)
{
    if (!s || *s < '0' || *s > '9')
        return 0;
    char *end;
    unsigned long long v = strtoull(s, &end, 10);
    return v > 0xFFFFFFFFull ? 0 : (uint32_t)v;
}

bool hle_texdump_defined(uint32_t id, uint32_t format, uint32_t width, uint32_t height, uint32_t levels,
                         const uint8_t *texels, uint64_t bytes)
{
    if (!g_tdump.read) {
        g_tdump.read = 1;
        g_tdump.wanted = parse_id(nc_settings()->morvo_hle_texdump);
    }
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.texdump", v);
    if (!g_tdump.prop_seen || strcmp(v, g_tdump.prop) != 0) {
        bool later = g_tdump.prop_seen;
        memcpy(g_tdump.prop, v, sizeof v);
        g_tdump.prop_seen = 1;
        uint32_t n = parse_id(v);
        if (later && n)
            g_tdump.wanted = n;
    }
    if (!id || id != g_tdump.wanted)
        return false;
    g_tdump.wanted = 0;
    char name[96], path[HLE_SHADOW_PATH];
    snprintf(name, sizeof name, "tex_%u_f%x_%ux%u_l%u.bin", id, format, width, height, levels);
    if (!hle_shadow_write(name, texels, bytes, path))
        return false;
    hle_log(k_tag, "texdump %s (%u bytes)", path, (uint32_t)bytes);
    return true;
}
