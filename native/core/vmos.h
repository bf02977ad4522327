// The host layer beneath the guest address space: the host's low 4 GiB reserved for the guest, RAM as one
// memory object, and a mapped guest range as a view of that object placed exactly at the guest address.
// Only vm.cpp calls these.
//
// Threads: any. Map and unmap exclude each other and protect; several protects run together.
#pragma once

#include <cstdint>

struct NcVm;

// Protection bits of nc_vmos_protect: with write read-write, with only read read-only, else inaccessible.
#define NC_VMOS_READ 1
#define NC_VMOS_WRITE 2

// Reserves [0x10000, 4 GiB) and a guard over [4 GiB, 8 GiB) (first call only; later calls lay every
// view back to reservation), creates RAM of ram_size bytes and fills base, wrap_base, wrap_size and
// ram_view of vm.
bool nc_vmos_init(NcVm *vm, uint32_t ram_size);
// Makes [va, va + len) one read-write view of RAM at offset pa, replacing what was there.
bool nc_vmos_map(NcVm *vm, uint32_t va, uint32_t pa, uint32_t len);
// Lays the reservation back over every view inside [va, va + len).
bool nc_vmos_unmap(NcVm *vm, uint32_t va, uint32_t len);
// One RAM page to copy to another: page numbers.
struct NcPageMove {
    uint32_t src, dst;
};
// Copies the pages inside the memory object, through no view: no page of the window faults, protection is
// not consulted. Sources that follow each other are read in one call, and destinations that run up or
// down by one page are written in one call. No destination may be a source.
void nc_vmos_copy(NcVm *vm, const NcPageMove *m, uint32_t n);
// Drops the host's page-table entries of the views inside [va, va + len); the data stays. Mapping over a
// page whose entries are gone costs no TLB flush, which is most of a one-page map's cost in a VM.
void nc_vmos_drop(NcVm *vm, uint32_t va, uint32_t len);
// Zeroes RAM [pa, pa + len), whole pages. Pages that the fixed view at 0x80000000 has in the host page
// table are cleared through it; the others inside the memory object, through no view, because the first
// touch of a page costs far more than clearing it (a fault, and in a VM an exit as well) and the guest
// may never touch it. Protection is not consulted for the latter.
void nc_vmos_zero(NcVm *vm, uint32_t pa, uint32_t len);
// Sets the protection of the mapped pages inside the range; unmapped pages are never touched (they
// would turn into readable zero memory). 0, or -1 with errno of the first host failure.
int nc_vmos_protect(NcVm *vm, uint32_t va, uint32_t len, int prot);
// Whether RAM's [pa, pa + len) may hold data: false only when the whole range was never written or was
// zeroed by nc_vmos_ram_zero (it reads as zeros without being touched).
bool nc_vmos_ram_data(uint32_t pa, uint32_t len);
// Zeroes RAM's [pa, pa + len) by giving its pages back; false when the host can't (the caller writes zeros).
bool nc_vmos_ram_zero(uint32_t pa, uint32_t len);
