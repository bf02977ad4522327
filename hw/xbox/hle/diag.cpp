// Diagnostics of the GPU front end: the once-a-second tick and the program-counter sampler.
#include "hw/xbox/hle/diag.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/xbox/hle/pb/pbdiag.h"
#include "hw/xbox/hle/util/prof.h"
#include "hw/xbox/hle/util/timer.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/hle/host.h"

// Samples the guest's program counter and writes periodic diagnostic lines, driven by two timers
// that re-arm themselves. The sampler hashes each pc into a table in g_diag; the tick reports and
// empties that table, dumps the requested guest memory and calls the other modules' diagnostics.
// Both callbacks share g_diag without a lock, which holds only while they run on the same thread.
// The peek and register dumps take their memory reader as a parameter.
static const char *const k_tag = "Morvo-hle-hooks";

#define DIAG_TICK_MS 1000
#define DIAG_PCH_MS 1
#define DIAG_PCH_PROBES 16u
#define DIAG_PCH_LISTED 12u
#define DIAG_PCH_TEXT 576u          // the histogram line stops growing at this length
#define DIAG_PCH_CODE_MIN 0x11000u  // lower pcs are the kernel's or no title code at all
#define DIAG_PCREG_LOGGED 8u
#define DIAG_PEEK_DEFAULT 64u
#define DIAG_PEEK_MAX 1024u
#define DIAG_PEEKCOUNT_MAX 4096u

struct PchEntry {
    uint32_t pc, count;
};

// Timer-thread state, set up once: the timers outlive a new start-up.
static struct {
    HleTimer *tick, *pch;
    PchEntry pch_table[HLE_DIAG_PCH_ENTRIES];
    uint64_t samples, other;
    uint32_t pcreg_logged;
} g_diag;

static int va_read(uint32_t va, void *buf, size_t len)
{
    return hle_va_rw(va, buf, len, false);
}

// ---- program-counter histogram

void hle_diag_pch_reset()
{
    memset(g_diag.pch_table, 0, sizeof g_diag.pch_table);
    g_diag.samples = g_diag.other = 0;
}

void hle_diag_pch_sample(uint32_t pc)
{
    g_diag.samples++;
    // The signed comparison catches addresses from 0x80000000 up.
    if (pc < DIAG_PCH_CODE_MIN || (int32_t)pc < 0) {
        g_diag.other++;
        return;
    }
    // The shift leaves the top 12 bits of the product, 0 to 4095, so it has to change together
    // with HLE_DIAG_PCH_ENTRIES.
    uint32_t index = (pc * 0x9E3779B1u) >> 20;
    for (uint32_t i = 0; i < DIAG_PCH_PROBES; i++) {
        PchEntry &e = g_diag.pch_table[(index + i) % HLE_DIAG_PCH_ENTRIES];
        if (e.count && e.pc == pc) {
            e.count++;
            return;
        }
        // A count of 0 marks a free entry. Entries are freed only by the report and the reset,
        // which empty the whole table, so the first free one proves that pc isn't further along.
        if (!e.count) {
            e = {pc, 1};
            return;
        }
    }
}

void hle_diag_pch_report(char *out, size_t cap)
{
    int n = snprintf(out, cap, "pchist samples=%llu kernel/other=%llu:", (unsigned long long)g_diag.samples,
                     (unsigned long long)g_diag.other);
    // snprintf returns the length it wanted, so a cut line is taken as cap - 1 characters.
    size_t len = n < 0 ? 0 : ((size_t)n < cap ? (size_t)n : cap - 1);
    // An entry takes at most 20 characters (space, 8 digits, colon, 10 digits), so a line that
    // last grew from 575 ends at 595 and fits the tick's 608-byte buffer.
    for (uint32_t k = 0; k < DIAG_PCH_LISTED && len < DIAG_PCH_TEXT && len + 1 < cap; k++) {
        PchEntry *best = nullptr;
        for (PchEntry &e : g_diag.pch_table)
            if (e.count && (!best || e.count > best->count))
                best = &e;
        if (!best)
            break;
        n = snprintf(out + len, cap - len, " %08x:%u", best->pc, best->count);
        len = n < 0 ? len : (len + n < cap ? len + n : cap - 1);
        // Zeroing the winner lets the next round find the runner-up; the table is used up by this,
        // hence the reset at the end.
        best->count = 0;
    }
    hle_diag_pch_reset();
}

// ---- memory peeks

static void peek_count(const char *item, HleDiagRead read)
{
    uint32_t addr = 0, stride = 4, count = 1, s, c;
    // Stride and count apply only when all three numbers parse; otherwise one word is looked at.
    // "#80000:10:4" reads 80000, 80010, 80020 and 80030.
    if (sscanf(item, "#%x:%x:%x", &addr, &s, &c) == 3) {
        stride = s;
        count = c > DIAG_PEEKCOUNT_MAX - 1 ? DIAG_PEEKCOUNT_MAX : c;
    }
    uint32_t nonzero = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t w = 0;
        // A word that can't be read counts as zero but stays in the total.
        if (read(addr + i * stride, &w, 4) == 0 && w)
            nonzero++;
    }
    hle_log(k_tag, "peekcount %08x: %u/%u", addr, nonzero, count);
}

static void peek_dump(const char *item, HleDiagRead read)
{
    bool deref = *item == '*';
    uint32_t addr = 0, len = DIAG_PEEK_DEFAULT;
    int got = sscanf(item + deref, "%x:%x", &addr, &len);
    if (got < 1 || len == 0)
        return;
    if (len > DIAG_PEEK_MAX - 1)
        len = DIAG_PEEK_MAX;
    if (deref && read(addr, &addr, 4) != 0)
        return;   // no pointer to follow
    // Whole rows of 32 bytes are written, so a length of 24 hexadecimal (36 bytes) gives two rows.
    for (uint32_t off = 0; off < len; off += 32) {
        uint32_t w[8];
        for (uint32_t i = 0; i < 8; i++)
            if (read(addr + off + 4 * i, &w[i], 4) != 0)
                w[i] = 0;
        hle_log(k_tag, "peek %08x: %08x %08x %08x %08x %08x %08x %08x %08x", addr + off, w[0], w[1], w[2], w[3],
                w[4], w[5], w[6], w[7]);
    }
}

void hle_diag_peek(const char *list, HleDiagRead read)
{
    char item[64];
    for (const char *p = list; *p;) {
        size_t n = strcspn(p, ",");
        // Empty items and those of 64 characters or more are skipped without ending the list.
        if (n && n < sizeof item) {
            memcpy(item, p, n);
            item[n] = 0;
            if (item[0] == '#')
                peek_count(item, read);
            else
                peek_dump(item, read);
        }
        p += n + (p[n] == ',');
    }
}

// ---- guest registers

void hle_diag_pclog(const HleHostCpu *cpu, HleDiagRead read)
{
    hle_log(k_tag, "pc=%08x esp=%08x if=%d halted=%d", cpu->pc, cpu->esp, (int)(cpu->eflags >> 9 & 1),
            (int)cpu->halted);
    uint8_t code[48];
    uint32_t stack[32];
    // Both reads come before any further line, so if either fails the registers aren't logged
    // either.
    if (read(cpu->pc - 16, code, sizeof code) != 0 || read(cpu->esp, stack, sizeof stack) != 0)
        return;
    // Sized for the stack, 32 words of 9 characters; the 96 code digits fit too.
    char text[32 * 9 + 1];
    for (uint32_t i = 0; i < sizeof code; i++)
        snprintf(text + 2 * i, 3, "%02x", code[i]);
    hle_log(k_tag, "code@pc-16 %s", text);
    for (uint32_t i = 0; i < 32; i++)
        snprintf(text + 9 * i, 10, "%08x ", stack[i]);
    hle_log(k_tag, "stack %s", text);
    hle_log(k_tag, "eax=%08x ecx=%08x edx=%08x ebx=%08x esi=%08x edi=%08x ebp=%08x", cpu->eax, cpu->ecx, cpu->edx,
            cpu->ebx, cpu->esi, cpu->edi, cpu->ebp);
}

// ---- timers

static void diag_tick(void *)
{
    // Function statics: the settings are taken at the first tick and later changes aren't seen.
    static const char *const s_peek = nc_settings()->morvo_hle_peek;
    static const bool s_pclog = nc_settings()->morvo_hle_pclog;
    if (g_diag.pch) {
        char line[DIAG_PCH_TEXT + 32];
        hle_diag_pch_report(line, sizeof line);
        hle_log(k_tag, "%s", line);
    }
    const HleHostCpu *cpu = hle_host_cpu();
    if (s_peek && cpu)
        hle_diag_peek(s_peek, va_read);
    hle_pb_diag();
    hle_prof_diag();
    hle_back_draw_diag();
    if (s_pclog && cpu)
        hle_diag_pclog(cpu, va_read);
    // Re-armed after the work from a fresh clock reading, so the period is a second plus the time
    // the tick took.
    hle_timer_mod(g_diag.tick, hle_timer_now_ms() + DIAG_TICK_MS);
}

static void pch_tick(void *)
{
    static const char *const s_pcreg_env = nc_settings()->morvo_hle_pcreg;
    static const uint32_t s_pcreg = s_pcreg_env ? (uint32_t)strtoul(s_pcreg_env, nullptr, 16) : 0;
    if (const HleHostCpu *cpu = hle_host_cpu()) {
        uint32_t pc = cpu->pc;
        if (s_pcreg_env && pc == s_pcreg && g_diag.pcreg_logged < DIAG_PCREG_LOGGED) {
            g_diag.pcreg_logged++;
            hle_log(k_tag, "pcreg %08x eax=%08x ecx=%08x esi=%08x", pc, cpu->eax, cpu->ecx, cpu->esi);
        }
        hle_diag_pch_sample(pc);
    }
    hle_timer_mod(g_diag.pch, hle_timer_now_ms() + DIAG_PCH_MS);
}

void hle_diag_start(bool pchist)
{
    // The timer is created once; a later call only moves its deadline.
    if (!g_diag.tick)
        g_diag.tick = hle_timer_new(diag_tick, nullptr);
    hle_timer_mod(g_diag.tick, hle_timer_now_ms() + DIAG_TICK_MS);
    if (!pchist)
        return;
    if (!g_diag.pch)
        g_diag.pch = hle_timer_new(pch_tick, nullptr);
    hle_timer_mod(g_diag.pch, hle_timer_now_ms() + DIAG_PCH_MS);
}
