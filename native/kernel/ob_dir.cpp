#include "native/kernel/ob_dir.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "native/core/le.h"
#include "native/core/log.h"
#include "native/kernel/io_dir.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/ob_create.h"
#include "native/kernel/object.h"

static const char *const k_tag = "Morvo-native";

#define STATUS_OBJECT_NAME_EXISTS 0x40000000u
#define STATUS_NO_MORE_ENTRIES 0x8000001Au
#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define NAME_CHARS 127u   // an object directory's name, root handle's path included
#define OBJ_OPENIF 0x80u
static_assert(2 * NAME_CHARS + 2 == NC_OB_PATH_MAX, "an object path with its root fits the callers' buffers");

// Pool tags of the object types, as the kernel's type objects hold them ("Symb", "Dire", "Devi").
#define TAG_LINK 0x626D7953u
#define TAG_DIRECTORY 0x65726944u
#define TAG_DEVICE 0x69766544u

static const char *const k_dirs[] = {"\\", "\\??", "\\Device", "\\Device\\Harddisk0"};

struct FixedEntry {
    const char *name;
    uint32_t tag;
};
static const FixedEntry k_root[] = {{"??", TAG_DIRECTORY}, {"Device", TAG_DIRECTORY}};
static const FixedEntry k_device[] = {{"CdRom0", TAG_DEVICE}, {"Harddisk0", TAG_DIRECTORY}};

static char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
}

static bool same(const char *a, const char *b, size_t len)
{
    size_t i = 0;
    while (i < len && ascii_upper(a[i]) == ascii_upper(b[i]))
        i++;
    return i == len;
}

int nc_ob_dir_find(const char *name, size_t len)
{
    if (len > 1 && name[len - 1] == '\\')
        len--;
    for (int d = 0; d < (int)(sizeof k_dirs / sizeof k_dirs[0]); d++)
        if (strlen(k_dirs[d]) == len && same(k_dirs[d], name, len))
            return d;
    return -1;
}

static bool fixed(const FixedEntry *rows, uint32_t n, uint32_t index, char *name, size_t size, uint32_t *tag)
{
    if (index >= n)
        return false;
    snprintf(name, size, "%s", rows[index].name);
    *tag = rows[index].tag;
    return true;
}

bool nc_ob_dir_entry(int dir, uint32_t index, char *name, size_t size, uint32_t *type_tag)
{
    switch (dir) {
    case 0:
        return fixed(k_root, 2, index, name, size, type_tag);
    case 2:
        return fixed(k_device, 2, index, name, size, type_tag);
    case 3:
        if (index >= NC_DIR_PARTITIONS)
            return false;
        snprintf(name, size, "Partition%u", index);
        *type_tag = TAG_DEVICE;
        return true;
    case 1: {
        // The links in "\??" in table order, free slots and links elsewhere skipped.
        const NcLink *links = nc_io_links();
        uint32_t seen = 0;
        for (uint32_t i = 0; i < NC_IO_MAX_LINKS; i++) {
            const char *n = links[i].name;
            if (!n[0] || n[0] != '\\' || n[1] != '?' || n[2] != '?' || n[3] != '\\' || !n[4] || strchr(n + 4, '\\'))
                continue;
            if (seen++ == index) {
                snprintf(name, size, "%s", n + 4);
                *type_tag = TAG_LINK;
                return true;
            }
        }
        return false;
    }
    default:
        return false;
    }
}

// True when path names an entry of a directory that is no directory itself (a link or a device).
static bool names_entry(const char *path, size_t len)
{
    const char *slash = (const char *)memrchr(path, '\\', len);
    if (!slash || slash == path + len - 1)
        return false;
    size_t parent = (size_t)(slash - path);
    int dir = nc_ob_dir_find(path, parent ? parent : 1);
    char name[64];
    uint32_t tag;
    for (uint32_t i = 0; dir >= 0 && nc_ob_dir_entry(dir, i, name, sizeof name, &tag); i++)
        if (strlen(name) == len - parent - 1 && same(name, slash + 1, len - parent - 1))
            return true;
    return false;
}

// The directory index a directory handle's object holds; -1 (with why) for any other handle.
static int dir_of(NcKernel *k, uint32_t handle, uint32_t *why)
{
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    if (!body) {
        *why = NC_STATUS_INVALID_HANDLE;
        return -1;
    }
    if (type != NC_OB_DIRECTORY) {
        *why = NC_STATUS_OBJECT_TYPE_MISMATCH;
        return -1;
    }
    uint32_t dir = nc_guest_u32(k->vm, body);
    return dir < sizeof k_dirs / sizeof k_dirs[0] ? (int)dir : -1;
}

// The object path ObjectAttributes {RootDirectory, ObjectName, Attributes} name, joined with the root
// directory's path (out: 2 * NAME_CHARS + 2 bytes); *attr gets Attributes. 0, or the status of a refusal.
static uint32_t object_path(NcKernel *k, uint32_t attributes_va, char *path, size_t *len, uint32_t *attr)
{
    uint32_t attributes[3];
    char name[NAME_CHARS + 1];
    if (!nc_guest_read(k->vm, attributes_va, attributes, sizeof attributes) || !attributes[1] ||
        !nc_io_counted_chars(k, attributes[1], name, NAME_CHARS + 1, len))
        return STATUS_ACCESS_VIOLATION;
    if (*len > NAME_CHARS)
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    name[*len] = 0;
    *attr = attributes[2];
    if (attributes[0]) {
        uint32_t why = 0;
        int root = dir_of(k, attributes[0], &why);
        if (root < 0)
            return why ? why : NC_STATUS_INVALID_HANDLE;
        const char *sep = root == 0 || !*len ? "" : "\\";
        *len = (size_t)snprintf(path, 2 * NAME_CHARS + 2, "%s%s%s", k_dirs[root], sep, name);
    } else {
        memcpy(path, name, *len + 1);
    }
    return 0;
}

uint32_t nc_ob_dir_object_path(NcKernel *k, uint32_t attributes_va, char *path, size_t *len, uint32_t *attr)
{
    return object_path(k, attributes_va, path, len, attr);
}

// A directory object for directory index dir and its handle: 0, or NC_STATUS_INSUFFICIENT_RESOURCES.
static uint32_t open_dir(NcKernel *k, int dir, uint32_t *handle)
{
    uint32_t body = nc_ob_create(k, NC_OB_DIRECTORY, 4);
    if (!body)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    uint32_t index = (uint32_t)dir;
    nc_guest_write(k->vm, body, &index, 4);
    *handle = nc_ob_handle(k, body, NC_OB_DIRECTORY);
    if (!*handle) {
        nc_ob_dereference(k, body);
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

// Stores a new handle for the caller; a record that cannot hold it closes the handle again.
static uint32_t hand_out(NcKernel *k, uint32_t handle, uint32_t out, uint32_t status)
{
    if (nc_guest_write(k->vm, out, &handle, 4))
        return status;
    nc_ob_close(k, handle);
    return STATUS_ACCESS_VIOLATION;
}

// DirectoryHandle*, ObjectAttributes {RootDirectory, ObjectName, Attributes}
static uint64_t NtOpenDirectoryObject(NcKernel *k, NcFrame *, const uint32_t *args)
{
    char path[2 * NAME_CHARS + 2];
    size_t len;
    uint32_t attr, handle;
    uint32_t status = object_path(k, args[1], path, &len, &attr);
    if (status)
        return status;
    int dir = nc_ob_dir_find(path, len);
    if (dir < 0)
        return names_entry(path, len) ? NC_STATUS_OBJECT_TYPE_MISMATCH : NC_STATUS_OBJECT_NAME_NOT_FOUND;
    if ((status = open_dir(k, dir, &handle)) != 0)
        return status;
    return hand_out(k, handle, args[0], 0);
}

// DirectoryHandle*, ObjectAttributes: the directories here are the fixed ones, made from the link table
// and the devices, so no new one can be entered. An existing directory is opened when OBJ_OPENIF asks
// (STATUS_OBJECT_NAME_EXISTS), else its name collides, as does a link's or a device's; any other name is
// refused with STATUS_ACCESS_DENIED.
static uint64_t NtCreateDirectoryObject(NcKernel *k, NcFrame *, const uint32_t *args)
{
    char path[2 * NAME_CHARS + 2];
    size_t len;
    uint32_t attr, handle;
    uint32_t status = object_path(k, args[1], path, &len, &attr);
    if (status)
        return status;
    int dir = nc_ob_dir_find(path, len);
    if (dir >= 0 && (attr & OBJ_OPENIF)) {
        if ((status = open_dir(k, dir, &handle)) != 0)
            return status;
        return hand_out(k, handle, args[0], STATUS_OBJECT_NAME_EXISTS);
    }
    if (dir >= 0 || names_entry(path, len))
        return NC_STATUS_OBJECT_NAME_COLLISION;
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "ob: directory %.64s not made: the object directories here are fixed", path);
    return NC_STATUS_ACCESS_DENIED;
}

// ObOpenObjectByName(ObjectAttributes, ObjectType, ParseContext, Handle*): an object directory or a
// symbolic link by its name, of ObjectType when one is given. Files and devices open through their device's
// parse routine, which needs the I/O manager's own open packet as ParseContext; without that (this kernel
// makes none) such a name is a type mismatch, as on the console.
static uint64_t ObOpenObjectByName(NcKernel *k, NcFrame *, const uint32_t *args)
{
    char path[2 * NAME_CHARS + 2], canon[NC_IO_PATH_MAX];
    size_t len;
    uint32_t attr, handle, type;
    uint32_t status = object_path(k, args[0], path, &len, &attr);
    if (status)
        return status;
    const char *rest;
    int dir = nc_ob_dir_find(path, len);
    if (dir >= 0) {
        if (args[1] && args[1] != k->object_types[NC_OB_DIRECTORY])
            return NC_STATUS_OBJECT_TYPE_MISMATCH;
        status = open_dir(k, dir, &handle);
    } else if (nc_io_link_target(path)) {
        if (args[1] && args[1] != k->object_types[NC_OB_LINK])
            return NC_STATUS_OBJECT_TYPE_MISMATCH;
        status = nc_io_open_link(k, path, &handle);
    } else if (nc_io_canon(path, canon, sizeof canon) && nc_io_device_of(canon, &rest) != NC_IO_DEVICE_NONE) {
        return NC_STATUS_OBJECT_TYPE_MISMATCH;
    } else if (uint32_t named = nc_ob_named_find(k, path, &type)) {
        if (args[1] && args[1] != nc_guest_u32(k->vm, named - NC_OB_HEADER + 8))
            return NC_STATUS_OBJECT_TYPE_MISMATCH;
        handle = nc_ob_handle(k, named, type);
        status = handle ? 0 : NC_STATUS_INSUFFICIENT_RESOURCES;
    } else {
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return status ? status : hand_out(k, handle, args[3], 0);
}

// DirectoryHandle, Buffer, Length, RestartScan, Context*, ReturnLength*: one entry a call, as
// {OBJECT_STRING Name, u32 type tag} with the name's characters (terminated) after it. The context is
// the next entry's index; a buffer too small for the entry leaves it where it was.
static uint64_t NtQueryDirectoryObject(NcKernel *k, NcFrame *, const uint32_t *args)
{
    uint32_t why = 0;
    int dir = dir_of(k, args[0], &why);
    if (dir < 0)
        return why ? why : NC_STATUS_INVALID_HANDLE;
    uint32_t index = 0;
    if (!(args[3] & 0xFF) && !nc_guest_read(k->vm, args[4], &index, 4))
        return STATUS_ACCESS_VIOLATION;
    char name[64];
    uint32_t tag = 0;
    if (!nc_ob_dir_entry(dir, index, name, sizeof name, &tag))
        return STATUS_NO_MORE_ENTRIES;
    uint32_t n = (uint32_t)strlen(name);
    uint32_t need = NC_OB_DIR_ENTRY_HEAD + n + 1;
    if (args[5] && !nc_guest_write(k->vm, args[5], &need, 4))
        return STATUS_ACCESS_VIOLATION;
    if (args[2] < need)
        return STATUS_BUFFER_TOO_SMALL;
    uint8_t out[NC_OB_DIR_ENTRY_HEAD + sizeof name];
    nc_wr16(out, (uint16_t)n);
    nc_wr16(out + 2, (uint16_t)(n + 1));
    nc_wr32(out + 4, args[1] + NC_OB_DIR_ENTRY_HEAD);
    nc_wr32(out + 8, tag);
    memcpy(out + NC_OB_DIR_ENTRY_HEAD, name, n + 1);
    uint32_t next = index + 1;
    if (!nc_guest_write(k->vm, args[1], out, need) || !nc_guest_write(k->vm, args[4], &next, 4))
        return STATUS_ACCESS_VIOLATION;
    return 0;
}

void nc_ob_dir_register(NcKernel *k)
{
    nc_kernel_impl(k, "NtOpenDirectoryObject", NtOpenDirectoryObject);
    nc_kernel_impl(k, "NtQueryDirectoryObject", NtQueryDirectoryObject);
    nc_kernel_impl(k, "NtCreateDirectoryObject", NtCreateDirectoryObject);
    nc_kernel_impl(k, "ObOpenObjectByName", ObOpenObjectByName);
}
