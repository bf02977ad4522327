// The console processor's model-specific registers: a table of the indexes a Pentium III has, each
// read-only, kept or the time-stamp counter, with its power-on value.
#include "native/kernel/msr.h"

#include "native/core/log.h"
#include "native/cpu/cpu.h"

#include <atomic>
#include <cstring>

static const char *const k_tag = "Morvo-native";

#define MSR_STORE 64   // kept registers in all rows of k_msrs (checked at build time below)
#define MSR_LOG_CAP 32 // WRMSR lines; a title writes its MTRRs a few times at start-up

enum MsrKind : uint8_t {
    MSR_READ_ONLY,   // a constant; a write faults
    MSR_KEPT,        // read and write storage
    MSR_COUNTER,     // the time-stamp counter
};

struct MsrRow {
    uint32_t first;
    uint16_t count;
    MsrKind kind;
    uint8_t slot;    // first storage slot of a kept row
    uint64_t reset;  // every register of the row at power-on
};

// Ordered by index. Power-on values: 5.5 x 133 MHz in EBL_CR_POWERON (ratio code 4 in bits 25:22, bus
// code 01 in bits 19:18), the local APIC enabled at its usual base as the boot processor, microcode
// revision 0x0A, eight variable MTRRs with fixed ranges and write-combining; the firmware's MTRRs make
// the first 64 MiB of RAM write-back and the rest uncached.
static const MsrRow k_msrs[] = {
    {0x000, 2, MSR_KEPT, 0, 0},                          // P5 machine-check address and type
    {0x010, 1, MSR_COUNTER, 0, 0},                       // time-stamp counter
    {0x017, 1, MSR_READ_ONLY, 0, 4ull << 50},            // platform id
    {0x01B, 1, MSR_KEPT, 2, 0xFEE00900},                 // APIC base: enabled, boot processor
    {0x02A, 1, MSR_READ_ONLY, 0, 0x01040000},            // EBL_CR_POWERON
    {0x079, 1, MSR_KEPT, 3, 0},                          // microcode update trigger
    {0x08B, 1, MSR_KEPT, 4, 0x0Aull << 32},              // microcode revision
    {0x0C1, 2, MSR_KEPT, 5, 0},                          // performance counters 0 and 1
    {0x0FE, 1, MSR_READ_ONLY, 0, 0x508},                 // MTRR capabilities
    {0x174, 3, MSR_KEPT, 7, 0},                          // SYSENTER CS, ESP, EIP
    {0x179, 1, MSR_READ_ONLY, 0, 0x105},                 // machine-check capabilities: 5 banks, control
    {0x17A, 2, MSR_KEPT, 10, 0},                         // machine-check status and control
    {0x186, 2, MSR_KEPT, 12, 0},                         // performance event selects
    {0x1D9, 1, MSR_KEPT, 14, 0},                         // debug control
    {0x1DB, 4, MSR_READ_ONLY, 0, 0},                     // last branch and exception records
    {0x200, 16, MSR_KEPT, 15, 0},                        // variable MTRRs, base and mask pairs
    {0x250, 1, MSR_KEPT, 31, 0x0606060606060606ull},     // fixed MTRR 64K: RAM below 512 KiB write-back
    {0x258, 2, MSR_KEPT, 32, 0},                         // fixed MTRRs 16K
    {0x268, 8, MSR_KEPT, 34, 0},                         // fixed MTRRs 4K
    {0x277, 1, MSR_KEPT, 42, 0x0007040600070406ull},     // page attribute table
    {0x2FF, 1, MSR_KEPT, 43, 0xC00},                     // default type uncached; MTRRs and fixed on
    {0x400, 20, MSR_KEPT, 44, 0},                        // machine-check banks 0-4
};
static_assert(44 + 20 <= MSR_STORE, "kept registers fit their storage");

static uint64_t g_kept[MSR_STORE];   // guest-CPU thread

static const MsrRow *row_of(uint32_t index)
{
    for (const MsrRow &r : k_msrs)
        if (index >= r.first && index - r.first < r.count)
            return &r;
    return nullptr;
}

void nc_msr_reset()
{
    for (const MsrRow &r : k_msrs)
        if (r.kind == MSR_KEPT)
            for (uint32_t i = 0; i < r.count; i++)
                g_kept[r.slot + i] = r.reset;
    g_kept[row_of(0x200)->slot + 0] = 0x6;                 // variable MTRR 0: RAM from 0, write-back
    g_kept[row_of(0x200)->slot + 1] = 0xFFC000800ull;      // 64 MiB, valid
}

static uint64_t guest_tsc(const NcFrame *frame)
{
    return (uint64_t)(((unsigned __int128)(nc_cpu_host_cycles() - frame->tsc_base) * frame->tsc_ratio) >> 32);
}

bool nc_msr_read(const NcFrame *frame, uint32_t index, uint64_t *value)
{
    const MsrRow *r = row_of(index);
    if (!r)
        return false;
    switch (r->kind) {
    case MSR_READ_ONLY:
        *value = r->reset;
        break;
    case MSR_KEPT:
        *value = g_kept[r->slot + (index - r->first)];
        break;
    case MSR_COUNTER:
        *value = guest_tsc(frame);
        break;
    }
    return true;
}

bool nc_msr_write(NcFrame *frame, uint32_t index, uint64_t value)
{
    static std::atomic<uint32_t> s_logged;
    const MsrRow *r = row_of(index);
    if (!r || r->kind == MSR_READ_ONLY)
        return false;
    if (s_logged.fetch_add(1, std::memory_order_relaxed) < MSR_LOG_CAP)
        nc_log(k_tag, "wrmsr %x = %llx", index, (unsigned long long)value);
    if (r->kind == MSR_COUNTER) {
        // The guest's counter runs on from value: move the base so RDTSC reads it now.
        uint64_t ratio = frame->tsc_ratio ? frame->tsc_ratio : 1ull << 32;
        frame->tsc_base = nc_cpu_host_cycles() - (uint64_t)(((unsigned __int128)value << 32) / ratio);
        return true;
    }
    g_kept[r->slot + (index - r->first)] = value;
    return true;
}
