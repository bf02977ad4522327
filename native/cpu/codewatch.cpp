// The watch on pages of translated code: which RAM pages are watched or checked, which guest pages hold
// translations of each, and the discard on a write.
#include "native/cpu/codewatch.h"

#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/core/vm.h"
#include "native/cpu/translator.h"

#include <algorithm>
#include <unistd.h>

static const char k_tag[] = "Morvo-native";

#define CHECKED_LOG_MAX 16   // "checks its bytes" lines per process

static NcVm *g_vm;   // the guest served; null = no watch
// Per RAM page number: the guest pages that hold translations made from it since its last discard.
static std::unordered_map<uint32_t, std::vector<uint32_t>> g_aliases;
static std::vector<uint8_t> g_discards;        // per RAM page: discards by writes, up to 255
static std::mutex g_pending_lock;              // guards g_pending
static std::vector<uint32_t> g_pending;        // RAM pages opened by other threads, not yet discarded
std::atomic<bool> g_codewatch_pending;         // g_pending is not empty
static std::atomic<uint64_t> g_faults, g_discarded, g_checked;

// The RAM page number of guest page va, or NC_VM_NONE when it shows no RAM.
static uint32_t ram_page(uint32_t va)
{
    uint32_t e = g_vm->page_map[va / NC_VM_PAGE];
    uint32_t pa = e & ~(NC_VM_PAGE - 1);
    return (e & 1) && pa < g_vm->ram_size ? pa / NC_VM_PAGE : NC_VM_NONE;
}

// Discards every translation made from RAM page p and ends its watch. A checked page keeps its state:
// its code checks itself.
static void discard(uint32_t p, bool by_write)
{
    auto it = g_aliases.find(p);
    if (it != g_aliases.end()) {
        std::vector<uint32_t> pages = std::move(it->second);
        g_aliases.erase(it);
        for (uint32_t page : pages)
            nc_cpu_invalidate(g_cpu, page * NC_VM_PAGE, NC_VM_PAGE);
    }
    if (g_vm->code[p] == NC_CODE_WATCHED) {
        nc_vm_code_watch(g_vm, p * NC_VM_PAGE, false);
        g_discarded.fetch_add(1, std::memory_order_relaxed);
        if (by_write && g_discards[p] < 255)
            g_discards[p]++;
    }
}

void codewatch_drain(NcCpu *)
{
    std::vector<uint32_t> pages;
    {
        std::lock_guard<std::mutex> lock(g_pending_lock);
        pages.swap(g_pending);
        g_codewatch_pending.store(false, std::memory_order_relaxed);
    }
    for (uint32_t p : pages)
        discard(p, true);
}

bool codewatch_page(NcCpu *, uint32_t va)
{
    if (!g_vm)
        return false;
    uint32_t p = ram_page(va);
    if (p == NC_VM_NONE)
        return false;
    std::vector<uint32_t> &pages = g_aliases[p];
    if (std::find(pages.begin(), pages.end(), va / NC_VM_PAGE) == pages.end())
        pages.push_back(va / NC_VM_PAGE);
    if (g_vm->code[p] == NC_CODE_NONE) {
        if (g_discards[p] < NC_CODEWATCH_DISCARDS && nc_vm_code_watch(g_vm, p * NC_VM_PAGE, true))
            return false;
        g_vm->code[p] = NC_CODE_CHECKED;
        g_checked.fetch_add(1, std::memory_order_relaxed);
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, CHECKED_LOG_MAX))
            nc_log(k_tag, "cpu: code at %08x is written too often to watch; it checks its bytes instead",
                   va & ~(NC_VM_PAGE - 1));
    }
    return g_vm->code[p] == NC_CODE_CHECKED;
}

// Ends the watch of RAM page p for a write. The maps belong to the vcpu thread (any thread before it
// runs): another thread opens the page now and leaves the discard to the vcpu thread's next lookup.
static void release(uint32_t p, bool by_write)
{
    if (g_cpu->thread_id == 0 || gettid() == g_cpu->thread_id) {
        discard(p, by_write);
        return;
    }
    nc_vm_code_watch(g_vm, p * NC_VM_PAGE, false);
    {
        std::lock_guard<std::mutex> lock(g_pending_lock);
        g_pending.push_back(p);
        g_codewatch_pending.store(true, std::memory_order_relaxed);
    }
    nc_cpu_request_interrupt(g_cpu);
}

// The fault step: a write to guest page va.
static int code_write(uint32_t va)
{
    if (!g_vm || !g_cpu)
        return NC_CODE_WRITE_NONE;
    uint32_t p = ram_page(va);
    if (p == NC_VM_NONE || g_vm->code[p] != NC_CODE_WATCHED)
        return NC_CODE_WRITE_NONE;
    g_faults.fetch_add(1, std::memory_order_relaxed);
    release(p, true);
    bool held = g_vm->track[p] != NC_TRACK_OPEN || nc_vm_noaccess_has(g_vm, p * NC_VM_PAGE);
    return held ? NC_CODE_WRITE_HELD : NC_CODE_WRITE_OPEN;
}

// The host is about to write, or wrote, RAM [pa, pa + len): translations of watched pages go.
static void host_wrote(uint32_t pa, uint32_t len)
{
    if (!g_vm || !g_cpu || len == 0)
        return;
    uint32_t last = (uint32_t)(((uint64_t)pa + len - 1) / NC_VM_PAGE);
    for (uint32_t p = pa / NC_VM_PAGE; p <= last && p < g_vm->ram_size / NC_VM_PAGE; p++)
        if (g_vm->code[p] == NC_CODE_WATCHED)
            release(p, false);
}

void nc_codewatch_init(NcVm *vm)
{
    // The guest served so far is watched no more, and nothing translated from its pages stays.
    if (g_vm && g_vm->code) {
        std::vector<uint32_t> pages;
        for (auto &[p, aliases] : g_aliases)
            pages.push_back(p);
        for (uint32_t p : pages)
            discard(p, false);
        for (uint32_t p = 0; p < g_vm->ram_size / NC_VM_PAGE; p++)
            if (g_vm->code[p] == NC_CODE_WATCHED)
                nc_vm_code_watch(g_vm, p * NC_VM_PAGE, false);
            else
                g_vm->code[p] = NC_CODE_NONE;
    }
    g_vm = vm;
    g_aliases.clear();
    g_discards.assign(vm ? vm->ram_size / NC_VM_PAGE : 0, 0);
    {
        std::lock_guard<std::mutex> lock(g_pending_lock);
        g_pending.clear();
        g_codewatch_pending.store(false);
    }
    g_faults = 0;
    g_discarded = 0;
    g_checked = 0;
    nc_fault_hooks.code_write = vm ? code_write : nullptr;
    if (vm)
        nc_vm_code_hook = host_wrote;
}

NcCodewatchStats nc_codewatch_stats()
{
    return {g_faults.load(), g_discarded.load(), g_checked.load()};
}
