// Code probes: registration from the environment, the hook question and the logging of hits.
#include "hw/xbox/hle/core/probe.h"
#include "hw/xbox/hle/core/title.h"
#include "hw/xbox/hle/hle.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"
#include "native/hle/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-probe";

#define PROBE_STACK_BYTES 2048u   // the deepest stack read of a stack scan
#define PROBE_STACK_ENTRIES 24u   // return addresses listed
#define PROBE_STACK_TEXT 400u     // characters of the listed entries

struct ProbeEntry {
    uint32_t va;      // 0 = free
    uint32_t first;   // first hits logged
    uint64_t hits;
};

static struct {
    ProbeEntry probe[HLE_PROBES];
    uint8_t settings_read;            // the stack and word settings, read at the first hit
    uint8_t stack_scan;               // MORVO_HLE_PROBE_STACK above 0
    uint8_t word_set;                 // MORVO_HLE_PROBE_WORD names a word
    uint32_t word;                    // its guest virtual address
    uint64_t calls;                   // hits at every probe, for the property's look-up rhythm
    uint8_t prop_seen;                // the property was looked up before
    char prop[NC_PROP_VALUE_MAX];     // its value at the last look-up
} g_pr;

uint32_t hle_probe_register()
{
    g_pr = {};
    const char *list = nc_settings()->morvo_hle_probe;
    uint32_t n = 0;
    for (const char *p = list; p && *p;) {
        char *end;
        unsigned long long va = strtoull(p, &end, 16);
        if (end == p)
            break;
        unsigned long long first = HLE_PROBE_FIRST;
        if (*end == ':') {
            first = strtoull(end + 1, &end, 10);
            if (first > 0xFFFFFFFFull)
                first = 0xFFFFFFFFull;
        }
        bool taken = va == 0 || va > 0xFFFFFFFFull;
        for (uint32_t i = 0; i < n && !taken; i++)
            taken = g_pr.probe[i].va == (uint32_t)va;
        if (!taken && n < HLE_PROBES) {
            g_pr.probe[n++] = {(uint32_t)va, (uint32_t)first, 0};
            hle_log(k_tag, "probe at %08x (first %u logged)", (uint32_t)va, (uint32_t)first);
        }
        if (*end != ',')
            break;
        p = end + 1;
    }
    return n;
}

static ProbeEntry *find(uint32_t va)
{
    for (ProbeEntry &e : g_pr.probe) {
        if (!e.va)
            break;
        if (e.va == va)
            return &e;
    }
    return nullptr;
}

bool hle_probe_at(uint32_t va)
{
    return va && hle_posture() == HLE_POSTURE_REPLACE && find(va) != nullptr;
}

uint64_t hle_probe_hits(uint32_t va)
{
    const ProbeEntry *e = va ? find(va) : nullptr;
    return e ? e->hits : 0;
}

static void read_settings()
{
    g_pr.settings_read = 1;
    const char *s = nc_settings()->morvo_hle_probe_stack;
    g_pr.stack_scan = s && atoi(s) > 0;
    const char *w = nc_settings()->morvo_hle_probe_word;
    if (w && *w) {
        char *end;
        unsigned long long v = strtoull(w, &end, 16);
        g_pr.word_set = end != w && v <= 0xFFFFFFFFull;
        g_pr.word = (uint32_t)v;
    }
}

// A changed, non-empty "debug.morvo.probe" restarts the "first n" logging of every probe.
static void look_at_property()
{
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.probe", v);
    bool changed = g_pr.prop_seen && v[0] && strcmp(v, g_pr.prop) != 0;
    memcpy(g_pr.prop, v, sizeof v);
    g_pr.prop_seen = 1;
    if (!changed)
        return;
    for (ProbeEntry &e : g_pr.probe)
        e.hits = 0;
    hle_log(k_tag, "re-armed (%s)", v);
}

static bool in_code(uint32_t va)
{
    const HleXbeInfo *x = &hle_title()->xbe;
    for (uint32_t i = 0; i < x->section_count && i < HLE_XBE_MAX_SECTIONS; i++) {
        const HleXbeSection *s = &x->sections[i];
        if ((s->flags & HLE_XBE_SECTION_EXECUTABLE) && va >= s->virtual_address && (uint64_t)va < (uint64_t)s->virtual_address + s->virtual_size)
            return true;
    }
    return false;
}

// The 7 bytes before w end in a call instruction, so w is a return address.
static bool after_call(uint32_t w)
{
    uint8_t b[7];
    if (w < 7 || hle_va_rw(w - 7, b, sizeof b, false) != 0)
        return false;
    if (b[2] == 0xE8)
        return true;   // call rel32
    if (b[5] == 0xFF && b[6] >= 0xD0 && b[6] <= 0xD7)
        return true;   // call reg
    if (b[4] == 0xFF && b[5] >= 0x50 && b[5] <= 0x57)
        return true;   // call [reg + disp8]
    uint8_t m = b[2], mod = m >> 6, reg = (m >> 3) & 7, rm = m & 7;
    // call [reg + disp32] or call [disp32]; r/m 100 would add a SIB byte, so it is not this form.
    return b[1] == 0xFF && reg == 2 && ((mod == 2 && rm != 4) || (mod == 0 && rm == 5));
}

static void stack_scan(uint32_t pc, uint32_t esp)
{
    static uint32_t words[PROBE_STACK_BYTES / 4];
    uint32_t bytes = PROBE_STACK_BYTES;
    while (bytes >= 64 && hle_va_rw(esp, words, bytes, false) != 0)
        bytes = bytes == PROBE_STACK_BYTES ? 1024 : bytes / 2;
    if (bytes < 64) {
        // Every read failed: the first 8 words as far as they could be copied.
        memset(words, 0, 32);
        hle_va_rw(esp, words, 32, false);
        bytes = 32;
    }
    char text[PROBE_STACK_TEXT + 1] = "";
    size_t len = 0;
    uint32_t entries = 0;
    for (uint32_t i = 0; i < bytes / 4 && entries < PROBE_STACK_ENTRIES; i++) {
        uint32_t w = words[i];
        if (!in_code(w) || !after_call(w))
            continue;
        char item[24];
        int n = snprintf(item, sizeof item, " +%x:%x", i * 4, w);
        if (len + (size_t)n > PROBE_STACK_TEXT)
            break;
        memcpy(text + len, item, (size_t)n + 1);
        len += (size_t)n;
        entries++;
    }
    hle_log(k_tag, "%08x stack:%s", pc, text);
}

void hle_probe_hit(const HleHostCpu *cpu)
{
    if (g_pr.calls++ % HLE_PROBE_PROP_EVERY == 0)
        look_at_property();
    ProbeEntry *e = find(cpu->pc);
    if (!e)
        return;
    e->hits++;
    if (e->hits > e->first && e->hits % 1000 != 0)
        return;
    if (!g_pr.settings_read)
        read_settings();
    uint32_t s[8] = {};
    hle_va_rw(cpu->esp, s, sizeof s, false);
    hle_log(k_tag,
            "%08x #%llu eax %08x ecx %08x edx %08x ebx %08x esi %08x edi %08x ebp %08x | esp %08x: %08x %08x %08x "
            "%08x %08x %08x %08x %08x",
            cpu->pc, (unsigned long long)e->hits, cpu->eax, cpu->ecx, cpu->edx, cpu->ebx, cpu->esi, cpu->edi,
            cpu->ebp, cpu->esp, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    if (g_pr.stack_scan)
        stack_scan(cpu->pc, cpu->esp);
    uint32_t v;
    if (g_pr.word_set && hle_va_rw(g_pr.word, &v, 4, false) == 0)
        hle_log(k_tag, "%08x #%llu word %08x = %08x", cpu->pc, (unsigned long long)e->hits, g_pr.word, v);
}
