/*
 * Backs the inline guest copies when a range is empty, leaves one page or hits an unmapped page.
 * The whole range is checked against the page map before a hook runs or a byte moves, so a refused
 * copy has no partial effect.
 */
#include "native/core/guest.h"

static uint8_t *guest_ptr(const NcVm *vm, uint32_t va)
{
    return (uint8_t *)((uintptr_t)vm->base + va);
}

bool nc_guest_mapped(const NcVm *vm, uint32_t va, size_t len)
{
    if (!nc_guest_range_ok(va, len))
        return false;
    // Must precede the subtraction below: at va 0, length 0 would wrap last to a huge page number.
    if (len == 0)
        return true;
    uint64_t last = ((uint64_t)va + len - 1) / NC_VM_PAGE;
    for (uint64_t p = va / NC_VM_PAGE; p <= last; p++)
        if (!(vm->page_map[p] & 1))
            return false;
    return true;
}

bool nc_guest_read_pages(const NcVm *vm, uint32_t va, void *dst, size_t len)
{
    if (!nc_guest_mapped(vm, va, len))
        return false;
    if (len == 0)
        return true;
    if (nc_vm_read_hook)
        nc_vm_read_hook(va, (uint32_t)len);
    memcpy(dst, guest_ptr(vm, va), len);
    return true;
}

bool nc_guest_write_pages(const NcVm *vm, uint32_t va, const void *src, size_t len)
{
    if (!nc_guest_mapped(vm, va, len))
        return false;
    if (len == 0)
        return true;
    nc_vm_host_store(vm, va, (uint32_t)len);
    memcpy(guest_ptr(vm, va), src, len);
    return true;
}

size_t nc_guest_str(const NcVm *vm, uint32_t va, char *out, size_t max)
{
    size_t n = 0;
    if (max == 0)
        return 0;
    // Keeps one byte for the terminator: max 4 copies at most 3.
    while (n + 1 < max && (vm->page_map[va / NC_VM_PAGE] & 1)) {
        char c = *(const char *)guest_ptr(vm, va);
        if (!c)
            break;
        out[n++] = c;
        // Stops here because va++ would wrap to guest address 0.
        if (va == 0xFFFFFFFFu)
            break;
        va++;
    }
    out[n] = 0;
    return n;
}
