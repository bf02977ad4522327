// Share access records as drivers keep them: the I/O manager's SHARE_ACCESS of an open file and the
// access flags of each file object, checked, set and given back by IoCheckShareAccess, IoSetShareAccess and
// IoRemoveShareAccess. Pure work on the guest records; the kernel's own files keep their sharing in the
// open-file table (nc_io_share_check in io_file.h).
//
// SHARE_ACCESS (7 bytes): u8 OpenCount, Readers, Writers, Deleters, SharedRead, SharedWrite, SharedDelete.
// A file object's flags are byte 2 of its body: bit 0 DeletePending, then ReadAccess, WriteAccess,
// DeleteAccess, SharedRead, SharedWrite and SharedDelete in bits 1 to 6.
//
// Threads: the guest-CPU thread only.
#pragma once

struct NcKernel;

// Binds IoCheckShareAccess, IoSetShareAccess and IoRemoveShareAccess.
void nc_io_share_register(NcKernel *k);
