// Memory-manager exports called through the gate on a booted kernel, with the pointer arguments in
// guest memory at fixed slots.
#pragma once

#include <cstring>

#include "native/kernel/mm.h"
#include "tests/native/kernel/kernel_fixture.h"

// Calls memory-manager exports by name and hands their results to the tests. allocate and free_vm
// write the same two guest words that base_out and size_out read, so results must be read before
// the next request overwrites them. query brings back a record through MM_INFO, while committed
// and pa_of look straight into the page map and make no guest call.
#define MM_BASE_PTR (KF_CODE_VA + 0x100)   // in/out base address
#define MM_SIZE_PTR (KF_CODE_VA + 0x104)   // in/out size
#define MM_OLD_PTR (KF_CODE_VA + 0x108)    // old protection
#define MM_INFO (KF_CODE_VA + 0x200)       // memory information / statistics records

#define ST_INVALID_PARAMETER 0xC000000Du
#define ST_NO_MEMORY 0xC0000017u
#define ST_CONFLICTING 0xC0000018u
#define ST_UNABLE_TO_FREE 0xC000001Au
#define ST_NOT_COMMITTED 0xC000002Du
#define ST_FREE_NOT_AT_BASE 0xC000009Fu
#define ST_NOT_ALLOCATED 0xC00000A0u

#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_DECOMMIT 0x4000u
#define MEM_RELEASE 0x8000u
#define MEM_TOP_DOWN 0x100000u

// query copies raw guest bytes over this struct, so the field order and the seven 32-bit widths
// must match the guest record.
struct MmInfo {
    uint32_t base, allocation_base, allocation_protect, size, state, protect, type;
};

struct MmFixture : KernelFixture {
    // ESP (register 4) goes back to the stack top first, so calls do not pile up; ra then replaces
    // the return address and EAX is the result. A name not in k_exports leaves ordinal 0.
    uint32_t call(const char *name, std::initializer_list<uint32_t> args, uint32_t ra = KF_CALLER)
    {
        uint32_t ordinal = 0;
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0)
                ordinal = row.ordinal;
        EXPECT_TRUE(nc_kernel_implemented(k, ordinal)) << name;
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call(args);
        put32(esp(), ra);
        kcall(k, f, ordinal);
        return nc_frame_gpr(f, 0);
    }

    // NtAllocateVirtualMemory with *base = base, *size = size; the results are left in base_out/size_out.
    uint32_t allocate(uint32_t base, uint32_t size, uint32_t type, uint32_t protect = 4)
    {
        put32(MM_BASE_PTR, base);
        put32(MM_SIZE_PTR, size);
        return call("NtAllocateVirtualMemory", {MM_BASE_PTR, 0, MM_SIZE_PTR, type, protect});
    }
    uint32_t free_vm(uint32_t base, uint32_t size, uint32_t type)
    {
        put32(MM_BASE_PTR, base);
        put32(MM_SIZE_PTR, size);
        return call("NtFreeVirtualMemory", {MM_BASE_PTR, MM_SIZE_PTR, type});
    }
    uint32_t base_out() { return get32(MM_BASE_PTR); }
    uint32_t size_out() { return get32(MM_SIZE_PTR); }

    MmInfo query(uint32_t va)
    {
        EXPECT_EQ(call("NtQueryVirtualMemory", {va, MM_INFO}), 0u);
        MmInfo info;
        nc_guest_read(k->vm, MM_INFO, &info, sizeof info);
        return info;
    }
    // Bit 0 of a page-map entry marks the page as present.
    bool committed(uint32_t va) { return k->vm->page_map[va / NC_VM_PAGE] & 1; }
    // Drops the low flag bits; meaningful only when committed(va) holds.
    uint32_t pa_of(uint32_t va) { return k->vm->page_map[va / NC_VM_PAGE] & ~(NC_VM_PAGE - 1); }
};
