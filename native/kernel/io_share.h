// Sharing: the kernel's own files, whose access classes and share modes the open-file table keeps
// (io_file.h), and the share access records drivers keep, the I/O manager's SHARE_ACCESS of an open file and
// the access flags of each file object, checked, set and given back by IoCheckShareAccess, IoSetShareAccess
// and IoRemoveShareAccess as pure work on the guest records.
//
// SHARE_ACCESS (7 bytes): u8 OpenCount, Readers, Writers, Deleters, SharedRead, SharedWrite, SharedDelete.
// A file object's flags are byte 2 of its body: bit 0 DeletePending, then ReadAccess, WriteAccess,
// DeleteAccess, SharedRead, SharedWrite and SharedDelete in bits 1 to 6.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;

// The NC_SHARE_ classes of a desired access mask: reading or executing the data, writing or appending it,
// deleting; the generic rights and the maximum allowed count as the classes they stand for.
uint32_t nc_io_access_classes(uint32_t desired);
// An open of a hard-disk entry (its host path) with the given access classes and share mode, checked against
// every file object open on the same entry: NC_STATUS_SHARING_VIOLATION when the new access is one an open
// object does not share, or an open object holds an access the new share mode does not allow; else 0. An
// access without any class is never refused and never refuses another.
uint32_t nc_io_share_check(const char *host, uint32_t access, uint32_t share);

// Binds IoCheckShareAccess, IoSetShareAccess and IoRemoveShareAccess.
void nc_io_share_register(NcKernel *k);
