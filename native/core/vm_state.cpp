/*
 * Writes the guest's memory map to a savestate and puts it back. Saving folds pages that are
 * contiguous in both guest and physical space into runs, then writes a header, the runs and three
 * per-page arrays; loading reads them in that same order. A load first checks every run on a copy
 * of the reader, and only then unmaps the current runs and maps the saved ones. The fixed views of
 * RAM stay out of the runs on both sides.
 */
#include "native/core/vm.h"

#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/vmos.h"

static const char *const k_tag = "Morvo-native-state";

#define VM_LOWEST 0x10000u   // below this the host maps nothing

static const NcField k_state_fields[] = {
    NC_FIELD(NcVmState, ram_size, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcVmState, nruns, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcVmState = NC_REC(NcVmState, k_state_fields);
static const NcField k_run_fields[] = {
    NC_FIELD(NcVmRun, va, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcVmRun, pa, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcVmRun, pages, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcVmRun = NC_REC(NcVmRun, k_run_fields);

static bool in_fixed(const NcVm *vm, uint64_t va, uint64_t len)
{
    for (uint64_t base : {(uint64_t)NC_VM_FIXED_LOW, (uint64_t)NC_VM_FIXED_HIGH})
        if (va < base + vm->ram_size && va + len > base)
            return true;
    return false;
}

// Calls fn for every run outside the fixed views, in ascending guest order; the count of runs.
template <typename Fn>
static uint32_t each_run(const NcVm *vm, Fn fn)
{
    uint32_t runs = 0;
    uint32_t page = 0;
    while (page < NC_VM_PAGES_4G) {
        if (in_fixed(vm, (uint64_t)page * NC_VM_PAGE, NC_VM_PAGE)) {
            page += vm->ram_size / NC_VM_PAGE;   // the views start at page boundaries of their own size
            continue;
        }
        uint32_t e = vm->page_map[page];
        if (!e) {
            page++;
            continue;
        }
        // An entry is the physical page address with bit 0 set when mapped. With 4 KiB pages,
        // neighbouring entries 0x5001, 0x6001, 0x9001 give a run of two pages at 0x5000, then one
        // of a single page at 0x9000.
        NcVmRun run = {page * NC_VM_PAGE, e & ~(NC_VM_PAGE - 1), 1};
        while (page + run.pages < NC_VM_PAGES_4G &&
               vm->page_map[page + run.pages] == ((run.pa + run.pages * NC_VM_PAGE) | 1) &&
               !in_fixed(vm, (uint64_t)(page + run.pages) * NC_VM_PAGE, NC_VM_PAGE))
            run.pages++;
        fn(run);
        runs++;
        page += run.pages;
    }
    return runs;
}

bool nc_vm_save(const NcVm *vm, NcBuf *buf)
{
    // The header precedes the runs, so a first walk with an empty callback counts them.
    NcVmState head = {vm->ram_size, each_run(vm, [](const NcVmRun &) {})};
    nc_rec_put(buf, &nc_rec_NcVmState, &head);
    each_run(vm, [&](const NcVmRun &run) { nc_rec_put(buf, &nc_rec_NcVmRun, &run); });
    uint32_t pages = vm->ram_size / NC_VM_PAGE;
    nc_buf_put(buf, vm->allocated, pages);
    nc_buf_put(buf, vm->last_va, (uint64_t)pages * 4);
    nc_buf_put(buf, vm->pin, pages);
    nc_log(k_tag, "VM: %u runs mapped", head.nruns);
    return !buf->failed;
}

// A run read from a state file: inside the window, page-aligned, inside RAM, after the previous one, and
// clear of the fixed views and the device windows.
static bool run_ok(const NcVm *vm, const NcVmRun &run, uint64_t prev_end)
{
    // 64-bit, since 0x100000 pages of 4 KiB would wrap to 0 in 32 bits and pass the range checks.
    // Those checks come before the cast to uint32_t below, which therefore loses nothing.
    uint64_t len = (uint64_t)run.pages * NC_VM_PAGE;
    return run.pages != 0 && run.va % NC_VM_PAGE == 0 && run.pa % NC_VM_PAGE == 0 && run.va >= VM_LOWEST &&
           run.va >= prev_end && run.va + len <= 0x100000000ull && run.pa + len <= vm->ram_size &&
           !in_fixed(vm, run.va, len) && !nc_mmio_overlaps(run.va, (uint32_t)len);
}

bool nc_vm_load(NcVm *vm, NcRd *rd)
{
    NcVmState head = {};
    nc_rec_get(rd, &nc_rec_NcVmState, &head, 1);
    if (rd->overrun || head.ram_size != vm->ram_size)
        return false;
    // Six bytes per page: one in allocated, four in last_va, one in pin. A run record takes 12,
    // three 32-bit fields.
    uint64_t arrays = (uint64_t)vm->ram_size / NC_VM_PAGE * 6;
    // Every run and the arrays must be in the section before anything is unmapped.
    if ((uint64_t)head.nruns * 12 > rd->length - rd->pos || rd->length - rd->pos - (uint64_t)head.nruns * 12 != arrays) {
        nc_state_fail("the state's memory map is damaged");
        return false;
    }
    uint64_t prev_end = 0;
    // Only the copy advances here, so rd still stands at the first run for the mapping pass.
    NcRd scan = *rd;
    for (uint32_t i = 0; i < head.nruns; i++) {
        NcVmRun run = {};
        nc_rec_get(&scan, &nc_rec_NcVmRun, &run, 1);
        if (!run_ok(vm, run, prev_end)) {
            nc_log(k_tag, "VM: run %u (%08x -> %08x, %u pages) refused", i, run.va, run.pa, run.pages);
            nc_state_fail("the state's memory map is damaged");
            return false;
        }
        prev_end = run.va + (uint64_t)run.pages * NC_VM_PAGE;
    }
    bool unmapped = true;
    // The call stands left of && so that a failure doesn't stop later runs from being unmapped.
    // Each run is measured before its callback, so clearing its entries doesn't disturb the walk.
    each_run(vm, [&](const NcVmRun &run) { unmapped = nc_vm_unmap(vm, run.va, run.pages * NC_VM_PAGE) && unmapped; });
    if (!unmapped)
        return false;
    for (uint32_t i = 0; i < head.nruns; i++) {
        NcVmRun run = {};
        nc_rec_get(rd, &nc_rec_NcVmRun, &run, 1);
        if (!nc_vm_map(vm, run.va, run.pa, run.pages * NC_VM_PAGE))
            return false;
    }
    uint32_t pages = vm->ram_size / NC_VM_PAGE;
    // Read after the mapping calls, so the saved bytes are what remains in the arrays.
    nc_rd_get(rd, vm->allocated, pages);
    nc_rd_get(rd, vm->last_va, (uint64_t)pages * 4);
    nc_rd_get(rd, vm->pin, pages);
    nc_log(k_tag, "VM: %u runs mapped", head.nruns);
    return !rd->overrun;
}

// False means the range is one hole in the RAM object and reads as zeros; if the host can't tell,
// the answer is true.
bool nc_vm_ram_data(uint32_t pa, uint32_t len)
{
    return nc_vmos_ram_data(pa, len);
}

bool nc_vm_ram_zero(uint32_t pa, uint32_t len)
{
    return nc_vmos_ram_zero(pa, len);
}
