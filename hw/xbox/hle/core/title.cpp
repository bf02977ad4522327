// The running title and the start of push-buffer mode.
#include "hw/xbox/hle/core/title.h"

#include <cstdio>
#include <cstring>

#include "hw/xbox/hle/core/probe.h"
#include "hw/xbox/hle/core/xbe_guest.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "native/core/log.h"

// Holds the record of the running title and fills it when a new one is loaded. hle_title_start
// compares the fingerprint in guest memory with the recorded one, stops push-buffer mode, parses
// the headers into the record, keeps the graphics sections clipped to the image and registers the
// probes. The posture is set only by hle_title_reset and survives a change of title.
// hle_title_in_lib then answers from the recorded ranges.
static HleTitle g_hle;
static uint8_t g_hdr[HLE_XBE_GUEST_HDR_MAX];   // the header bytes being parsed

void hle_title_reset(uint32_t posture)
{
    memset(&g_hle, 0, sizeof g_hle);
    g_hle.posture = posture;
}

const HleTitle *hle_title()
{
    return &g_hle;
}

static bool graphics_section(const char *name)
{
    // "D3D" matches as a prefix, but names that go on as "D3DX" are left out.
    return strncmp(name, "XGRPH", 5) == 0 || (strncmp(name, "D3D", 3) == 0 && strncmp(name, "D3DX", 4) != 0);
}

bool hle_title_start()
{
    uint64_t fp = hle_xbe_guest_fingerprint();
    if (fp == 0 || fp == g_hle.fingerprint)
        return false;
    hle_pb_stop();
    memset(&g_hle.xbe, 0, sizeof g_hle.xbe);
    memset(g_hle.code_start, 0, sizeof g_hle.code_start);
    memset(g_hle.code_end, 0, sizeof g_hle.code_end);
    g_hle.code_count = 0;
    // Stored before the parse, so a title with unusable headers is refused once and not parsed
    // again at the next call.
    g_hle.fingerprint = fp;

    uint32_t n = hle_xbe_read_guest_headers(g_hdr, sizeof g_hdr);
    if (n == 0 || hle_xbe_parse(g_hdr, n, &g_hle.xbe) != HLE_XBE_OK || g_hle.xbe.size_of_image > HLE_TITLE_IMAGE_MAX) {
        hle_log("Morvo-hle", "fingerprint %016llx: unusable XBE headers; HLE idle", (unsigned long long)fp);
        return false;
    }
    const HleXbeInfo *x = &g_hle.xbe;
    // Summed in 64 bits, so base plus size can't wrap.
    uint64_t image_end = (uint64_t)x->base + x->size_of_image;
    char ranges[HLE_TITLE_CODE_RANGES * 28 + 1] = "";
    size_t len = 0;
    for (uint32_t i = 0; i < x->section_count && g_hle.code_count < HLE_TITLE_CODE_RANGES; i++) {
        const HleXbeSection *s = &x->sections[i];
        uint64_t end = (uint64_t)s->virtual_address + s->virtual_size;
        if (!graphics_section(s->name) || s->virtual_address < x->base || s->virtual_address >= image_end ||
            end > 0xFFFFFFFFull)
            continue;
        g_hle.code_start[g_hle.code_count] = s->virtual_address;
        // A section that runs past the image is cut at its end: 0x200000-0x220000 in an image
        // ending at 0x210000 is kept as 0x200000-0x210000.
        g_hle.code_end[g_hle.code_count] = (uint32_t)(end < image_end ? end : image_end);
        len += snprintf(ranges + len, sizeof ranges - len, " %s %08x-%08x", s->name, s->virtual_address,
                        g_hle.code_end[g_hle.code_count]);
        g_hle.code_count++;
    }
    hle_log("Morvo-hle-mode", "title %08x: push-buffer mode", x->title_id);
    if (g_hle.code_count)
        hle_log("Morvo-hle-mode", "graphics code:%s", ranges);
    hle_probe_register();
    return true;
}

bool hle_title_in_lib(uint32_t va)
{
    for (uint32_t i = 0; i < g_hle.code_count; i++)
        if (va >= g_hle.code_start[i] && va < g_hle.code_end[i])
            return true;
    return false;
}
