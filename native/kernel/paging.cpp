// The page-table mirror: the directory the title was given at its first CR3 read, the entries last
// applied per region and per page, and the sync that maps and unmaps host views to follow them.
#include "native/kernel/paging.h"

#include <cstdlib>
#include <pthread.h>

#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/core/rec.h"
#include "native/core/sigfmt.h"
#include "native/cpu/cpu.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kstate.h"

#include <cstring>

static const char *const k_tag = "Morvo-native";

#define PG_PRESENT 0x001u
#define PG_LARGE 0x080u               // directory entry: a 4 MiB page
#define PG_FLAGS 0xFFFu               // bits an entry may change without moving its page
#define PG_REGION (4u << 20)
#define PG_ENTRIES 1024u
#define PG_LOW 0x10000u               // nothing can be mapped below this on the host
#define PG_OUTSIDE_LOG_MAX 8

static NcKernel *g_kernel;                        // for the fault hook, which carries no kernel
static pthread_t g_cpu_thread;                    // the guest-CPU thread: the only one the fault hook serves
static uint32_t g_pd_pa;                          // physical address of the directory; NC_PAGING_NONE = no mirror
static uint32_t g_pd_applied[NC_PAGING_REGIONS];  // directory entry last applied per region
static uint32_t *g_pt_applied[NC_PAGING_REGIONS]; // table entries last applied per region; null = none yet
static uint32_t g_outside_logged;                 // "outside RAM" lines so far

static bool in_ram(const NcKernel *kernel, uint32_t pa, uint32_t len)
{
    return (uint64_t)pa + len <= kernel->vm->ram_size;
}

// Reads guest RAM at a physical address through the kernel's fixed view.
static bool read_phys(NcKernel *kernel, uint32_t pa, void *out, uint32_t len)
{
    return in_ram(kernel, pa, len) && nc_guest_read(kernel->vm, NC_VM_FIXED_LOW + pa, out, len);
}

// [va, va + len) clipped to what the host can map.
static void clip_low(uint32_t *va, uint32_t *pa, uint32_t *len)
{
    if (*va >= PG_LOW)
        return;
    uint32_t cut = PG_LOW - *va < *len ? PG_LOW - *va : *len;
    *va += cut;
    *pa += cut;
    *len -= cut;
}

static void unmap(NcKernel *kernel, uint32_t va, uint32_t len)
{
    uint32_t pa = 0;
    clip_low(&va, &pa, &len);
    if (!len)
        return;
    nc_vm_unmap(kernel->vm, va, len);
    if (kernel->cpu)
        nc_cpu_invalidate(kernel->cpu, va, len);
}

static void map(NcKernel *kernel, uint32_t va, uint32_t pa, uint32_t len)
{
    clip_low(&va, &pa, &len);
    if (!len || !nc_vm_map(kernel->vm, va, pa, len))
        return;
    for (uint32_t off = 0; off < len; off += NC_VM_PAGE)
        nc_vm_pin(kernel->vm, pa + off, true, 0);
}

// Formatted without stdio: a sync may run inside the host fault handler.
static void log_outside(uint32_t va, uint32_t frame)
{
    if (g_outside_logged >= PG_OUTSIDE_LOG_MAX)
        return;
    g_outside_logged++;
    char text[96];
    nc_sig_format(text, sizeof text, "paging: %08x -> pa %08x is outside RAM: left unmapped", va, frame);
    nc_log_raw(k_tag, text);
}

// Pages of a region's table whose entries changed since they were applied.
static void sync_table(NcKernel *kernel, uint32_t r, uint32_t pde)
{
    uint32_t table = pde & ~PG_FLAGS;
    uint32_t entries[PG_ENTRIES];
    if (!read_phys(kernel, table, entries, sizeof entries))
        return;
    if (!g_pt_applied[r] && !(g_pt_applied[r] = (uint32_t *)calloc(PG_ENTRIES, sizeof(uint32_t))))
        return;
    uint32_t *shadow = g_pt_applied[r];
    for (uint32_t i = 0; i < PG_ENTRIES; i++) {
        uint32_t e = entries[i], s = shadow[i], va = r * PG_REGION + i * NC_VM_PAGE;
        if (e == s)
            continue;
        shadow[i] = e;
        if ((e & PG_PRESENT) && (s & PG_PRESENT) && ((e ^ s) & ~PG_FLAGS) == 0)
            continue;
        if (s & PG_PRESENT)
            unmap(kernel, va, NC_VM_PAGE);
        if (!(e & PG_PRESENT))
            continue;
        uint32_t frame = e & ~PG_FLAGS;
        if (!in_ram(kernel, frame, NC_VM_PAGE))
            log_outside(va, frame);
        else
            map(kernel, va, frame, NC_VM_PAGE);
    }
}

static void sync_pde(NcKernel *kernel, uint32_t r)
{
    uint32_t now = 0, old = g_pd_applied[r], va = r * PG_REGION;
    if (!read_phys(kernel, g_pd_pa + 4 * r, &now, 4))
        return;
    if (!(now & PG_PRESENT) && !(old & PG_PRESENT))
        return;
    if (now != old && (old & PG_PRESENT)) {
        bool same_table = (now & PG_PRESENT) && !((now | old) & PG_LARGE) && ((now ^ old) & ~PG_FLAGS) == 0;
        if (old & PG_LARGE) {
            unmap(kernel, va, PG_REGION);
        } else if (uint32_t *shadow = g_pt_applied[r]; shadow && !same_table) {
            for (uint32_t i = 0; i < PG_ENTRIES; i++)
                if (shadow[i] & PG_PRESENT)
                    unmap(kernel, va + i * NC_VM_PAGE, NC_VM_PAGE);
            memset(shadow, 0, PG_ENTRIES * sizeof *shadow);
        }
    }
    g_pd_applied[r] = now;
    if (!(now & PG_PRESENT))
        return;
    if (now & PG_LARGE) {
        uint32_t frame = now & 0xFFC00000u;
        if (now == old)
            return;
        if (!in_ram(kernel, frame, PG_REGION)) {
            log_outside(va, frame);
            return;
        }
        map(kernel, va, frame, PG_REGION);
        return;
    }
    sync_table(kernel, r, now);
}

uint32_t nc_paging_cr3(NcKernel *kernel)
{
    if (g_pd_pa != NC_PAGING_NONE)
        return g_pd_pa;
    uint32_t pa = nc_vm_alloc_phys_ex(kernel->vm, NC_VM_PAGE, 0, 0, NC_VM_PAGE, false);
    static const uint8_t k_zero[NC_VM_PAGE] = {};
    if (pa == NC_VM_NONE || !nc_guest_write(kernel->vm, NC_VM_FIXED_LOW + pa, k_zero, sizeof k_zero)) {
        if (pa != NC_VM_NONE)
            nc_vm_free_phys(kernel->vm, pa, NC_VM_PAGE);
        nc_log(k_tag, "paging: no page for the page directory");
        return 0;
    }
    g_pd_pa = pa;
    nc_log(k_tag, "paging: the title reads CR3; page directory at pa %08x", pa);
    return pa;
}

void nc_paging_flush(NcKernel *kernel)
{
    if (g_pd_pa == NC_PAGING_NONE)
        return;
    for (uint32_t r = 0; r < NC_PAGING_USER_REGIONS; r++)
        sync_pde(kernel, r);
}

uint32_t nc_paging_fault(NcKernel *kernel, uint32_t va)
{
    uint32_t r = va / PG_REGION;
    if (g_pd_pa == NC_PAGING_NONE || r >= NC_PAGING_USER_REGIONS)
        return 0;
    sync_pde(kernel, r);
    uint32_t e = kernel->vm->page_map[va / NC_VM_PAGE];
    return (e & PG_PRESENT) ? e : 0;
}

// Faults of other threads (devices, I/O, GPU) never touch the mirror: it belongs to the guest CPU.
static bool paging_fault_hook(uint32_t va)
{
    return g_kernel && pthread_equal(pthread_self(), g_cpu_thread) && (nc_paging_fault(g_kernel, va) & PG_PRESENT);
}

void nc_paging_register(NcKernel *kernel)
{
    for (uint32_t *&shadow : g_pt_applied) {
        free(shadow);
        shadow = nullptr;
    }
    memset(g_pd_applied, 0, sizeof g_pd_applied);
    g_pd_pa = NC_PAGING_NONE;
    g_outside_logged = 0;
    g_kernel = kernel;
    g_cpu_thread = pthread_self();
    nc_fault_hooks.paging = paging_fault_hook;
}

// ---- savestate section "PAGE": the mirror; the mappings themselves come back with the VM section

struct NcPagingState {
    uint32_t pd_pa;
    uint32_t pd_applied[NC_PAGING_REGIONS];
    uint32_t ntables;
};
struct NcPagingTable {
    uint32_t pde;   // region index
    uint32_t pte[PG_ENTRIES];
};
static const NcField k_paging_state_fields[] = {
    NC_FIELD(NcPagingState, pd_pa, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcPagingState, pd_applied, NC_FIELD_U32, NC_PAGING_REGIONS, 1),
    NC_FIELD(NcPagingState, ntables, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcPagingState = NC_REC(NcPagingState, k_paging_state_fields);
static const NcField k_paging_table_fields[] = {
    NC_FIELD(NcPagingTable, pde, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcPagingTable, pte, NC_FIELD_U32, PG_ENTRIES, 1),
};
static const NcRec nc_rec_NcPagingTable = NC_REC(NcPagingTable, k_paging_table_fields);

bool nc_page_state_save(NcBuf *buf)
{
    static NcPagingState st;
    st.pd_pa = g_pd_pa;
    memcpy(st.pd_applied, g_pd_applied, sizeof st.pd_applied);
    st.ntables = 0;
    for (uint32_t r = 0; r < NC_PAGING_REGIONS; r++)
        st.ntables += g_pt_applied[r] != nullptr;
    nc_rec_put(buf, &nc_rec_NcPagingState, &st);
    static NcPagingTable t;
    for (uint32_t r = 0; r < NC_PAGING_REGIONS; r++) {
        if (!g_pt_applied[r])
            continue;
        t.pde = r;
        memcpy(t.pte, g_pt_applied[r], sizeof t.pte);
        nc_rec_put(buf, &nc_rec_NcPagingTable, &t);
    }
    return true;
}

bool nc_page_state_load(NcRd *rd, uint32_t version)
{
    static NcPagingState st;
    st = NcPagingState{};
    st.pd_pa = NC_PAGING_NONE;
    nc_rec_get(rd, &nc_rec_NcPagingState, &st, version);
    if (rd->overrun || st.ntables > NC_PAGING_REGIONS)
        return false;
    for (uint32_t r = 0; r < NC_PAGING_REGIONS; r++) {
        free(g_pt_applied[r]);
        g_pt_applied[r] = nullptr;
    }
    g_pd_pa = st.pd_pa;
    memcpy(g_pd_applied, st.pd_applied, sizeof g_pd_applied);
    static NcPagingTable t;
    for (uint32_t i = 0; i < st.ntables; i++) {
        nc_rec_get(rd, &nc_rec_NcPagingTable, &t, version);
        if (rd->overrun || t.pde >= NC_PAGING_REGIONS || g_pt_applied[t.pde])
            return false;
        g_pt_applied[t.pde] = (uint32_t *)malloc(sizeof t.pte);
        if (!g_pt_applied[t.pde])
            return false;
        memcpy(g_pt_applied[t.pde], t.pte, sizeof t.pte);
    }
    return !rd->overrun;
}
