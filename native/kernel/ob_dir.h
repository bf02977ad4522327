// Object directories: "\", "\??" (the drive letters and other links), "\Device" and
// "\Device\Harddisk0", opened with NtOpenDirectoryObject and listed one entry at a time with
// NtQueryDirectoryObject. Titles walk "\??" to learn their drive letters. The listings are made from
// the link table and the fixed devices when asked, so a link made or deleted shows at the next query.
//
// Threads: guest-CPU thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct NcKernel;

#define NC_OB_DIR_ENTRY_HEAD 12u   // OBJECT_DIRECTORY_INFORMATION: {u16 length, u16 maximum, u32 name} + u32 type

// The directory a canonical object name stands for: 0 "\", 1 "\??", 2 "\Device", 3 "\Device\Harddisk0"
// (names compared without regard to ASCII case, a trailing '\' allowed); -1 for anything else.
int nc_ob_dir_find(const char *name, size_t len);

// Entry index of directory dir: its name (terminated, at most 63 characters) and the pool tag of its
// object type. False past the last entry.
bool nc_ob_dir_entry(int dir, uint32_t index, char *name, size_t size, uint32_t *type_tag);

#define NC_OB_PATH_MAX 256u   // a name with its root directory's path and terminator (nc_ob_dir_object_path)

// The name an OBJECT_ATTRIBUTES record gives (joined to its root directory's path; NC_OB_PATH_MAX bytes):
// 0 with *len and *attr (its Attributes), or the status of a refusal.
uint32_t nc_ob_dir_object_path(NcKernel *k, uint32_t attributes_va, char *path, size_t *len, uint32_t *attr);

// Binds NtOpenDirectoryObject, NtQueryDirectoryObject, NtCreateDirectoryObject (which makes no new
// directory) and ObOpenObjectByName (directories and links).
void nc_ob_dir_register(NcKernel *k);
