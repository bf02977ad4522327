// XBE loader: places the title's executable into guest memory at boot and binds its kernel imports, and
// brings the sections it does not preload in and out for the title (XeLoadSection, XeUnloadSection).
// The XBE comes from the disc, or from a host file when its guest path names one on the emulated hard
// disk.
//
// Threads: everything runs on the guest-CPU thread: the load during boot, the section exports in kernel
// calls.
#pragma once

#include "native/core/disc.h"
#include "native/core/xbe.h"

#include <cstdint>

struct NcVm;
struct NcKernel;

#define NC_XBE_READ_MIN 384u           // header bytes read before anything is trusted
#define NC_XBE_LOW 0x10000u            // the lowest guest address that can hold a page
#define NC_XBE_HIGH 0x80000000u        // the kernel's half of the address space starts here
#define NC_XBE_CERT_READ 0xB0u         // certificate bytes the kernel reads: up to the version word

// The loaded XBE.
struct NcXbeInfo {
    HleXbeInfo hdr;         // the parsed header
    NcDiscFile file;        // its entry on the disc; for a hard-disk XBE only the size is set
    int32_t fd;             // host descriptor of a hard-disk XBE, -1 on the disc; open for the whole run
    uint32_t tls;           // the header's TLS directory address
    uint32_t stack_commit;  // the header's PE stack commit
    uint32_t imports;       // kernel thunk entries bound
};

// Loads the XBE at a guest path; true when the image is in memory and every import is bound. On false
// one line says why (or none for a file too short to be an XBE); memory already backed stays backed.
bool nc_xbe_load(NcVm *vm, NcDisc *disc, const char *path, NcKernel *kernel, NcXbeInfo *info);

// Makes every page of [va & ~4095, va + len rounded up) present: mapped pages are kept, each run of
// unmapped pages gets fresh zeroed RAM. False when a run can't be backed (runs before it stay).
bool nc_xbe_back(NcVm *vm, uint32_t va, uint32_t len);

// Positioned read of exactly len bytes from a hard-disk XBE.
bool nc_xbe_host_read(int fd, uint64_t offset, void *buf, uint64_t len);

// Binds XeLoadSection and XeUnloadSection; the boot calls it after nc_kernel_init. A section's header
// reference count says whether it is in memory: the first load backs, zeroes and reads it, the last
// unload frees its pages except those holding headers or reached by another loaded section. Both refuse
// a section outside the running title's image.
void nc_xbe_register(NcKernel *kernel);
