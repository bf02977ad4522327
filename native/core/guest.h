// Guest memory from host code: checked copies between guest addresses and the host, and single guest
// fields, over the guest address space (native/core/vm.h).
//
// A host reader or writer of a guest range whose address or length the guest gave goes through
// nc_guest_read / nc_guest_write (or checks nc_guest_range_ok first): a range that would cross 2^32 is
// refused, never wrapped or run into host memory above the window.
//
// Threads: any thread that may touch guest memory; the page map is read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native/core/vm.h"

inline bool nc_guest_range_ok(uint32_t va, size_t len)
{
    return (uint64_t)va + len <= 0x100000000ull;
}
// Every page of [va, va + len) is mapped (false also for a range crossing 2^32).
bool nc_guest_mapped(const NcVm *vm, uint32_t va, size_t len);
// Copies between guest memory and the host; false, touching nothing, when the range crosses 2^32 or a
// page is not mapped. Writes report the range to the translator (code on the page) and to write
// tracking first. A range inside one page (every
// guest field) takes the inline path; the rest goes page by page.
bool nc_guest_read_pages(const NcVm *vm, uint32_t va, void *dst, size_t len);
bool nc_guest_write_pages(const NcVm *vm, uint32_t va, const void *src, size_t len);

inline bool nc_guest_in_page(const NcVm *vm, uint32_t va, size_t len)
{
    return len - 1 < NC_VM_PAGE && (va & (NC_VM_PAGE - 1)) + len <= NC_VM_PAGE && (vm->page_map[va / NC_VM_PAGE] & 1);
}

inline bool nc_guest_read(const NcVm *vm, uint32_t va, void *dst, size_t len)
{
    if (!nc_guest_in_page(vm, va, len))
        return nc_guest_read_pages(vm, va, dst, len);
    if (nc_vm_read_hook)
        nc_vm_read_hook(va, (uint32_t)len);
    memcpy(dst, (const void *)((uintptr_t)vm->base + va), len);
    return true;
}

inline bool nc_guest_write(const NcVm *vm, uint32_t va, const void *src, size_t len)
{
    if (!nc_guest_in_page(vm, va, len))
        return nc_guest_write_pages(vm, va, src, len);
    uint32_t page = vm->page_map[va / NC_VM_PAGE] / NC_VM_PAGE;   // its RAM page, when it is RAM
    if (nc_vm_write_hook || (page < vm->ram_size / NC_VM_PAGE && vm->code[page]))
        nc_vm_host_store(vm, va, (uint32_t)len);   // translated code and write tracking hear of it first
    memcpy((void *)((uintptr_t)vm->base + va), src, len);
    return true;
}

// 0 when not mapped.
inline uint32_t nc_guest_u32(const NcVm *vm, uint32_t va)
{
    uint32_t v = 0;
    return nc_guest_read(vm, va, &v, 4) ? v : 0;
}
// Single guest fields, best effort: unmapped bytes read as 0, and writes to them are dropped.
inline uint8_t nc_guest_u8(const NcVm *vm, uint32_t va)
{
    uint8_t v = 0;
    nc_guest_read(vm, va, &v, 1);
    return v;
}
inline void nc_guest_put8(const NcVm *vm, uint32_t va, uint8_t v)
{
    nc_guest_write(vm, va, &v, 1);
}
inline void nc_guest_put16(const NcVm *vm, uint32_t va, uint16_t v)
{
    nc_guest_write(vm, va, &v, 2);
}
inline void nc_guest_put32(const NcVm *vm, uint32_t va, uint32_t v)
{
    nc_guest_write(vm, va, &v, 4);
}
// A NUL-terminated guest string of at most max - 1 bytes, stopping at an unmapped page; returns its length.
size_t nc_guest_str(const NcVm *vm, uint32_t va, char *out, size_t max);
