// Sharing: the open-file table's check, and the share access records with their three exports.
#include "native/kernel/io_share.h"

#include <cstring>

#include "native/kernel/io_file.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"

#define SHARE_BYTES 7u
#define FO_FLAGS 2u                         // the file object's flag byte
#define FO_ACCESS 0x0Eu                     // ReadAccess, WriteAccess, DeleteAccess
#define FO_SHARED 0x70u                     // SharedRead, SharedWrite, SharedDelete
#define ACCESS_READ 0x00000021u             // FILE_READ_DATA (FILE_LIST_DIRECTORY), FILE_EXECUTE (FILE_TRAVERSE)
#define ACCESS_WRITE 0x00000006u            // FILE_WRITE_DATA, FILE_APPEND_DATA
#define ACCESS_DELETE 0x00010000u
#define ACCESS_MAXIMUM 0x02000000u          // maximum allowed: everything, as nothing is protected
#define ACCESS_GENERIC_ALL 0x10000000u
#define ACCESS_GENERIC_EXECUTE 0x20000000u
#define ACCESS_GENERIC_WRITE 0x40000000u
#define ACCESS_GENERIC_READ 0x80000000u
#define STATUS_TOO_MANY_OPENED_FILES 0xC000011Fu

enum ShareField { OPEN_COUNT, READERS, WRITERS, DELETERS, SHARED_READ, SHARED_WRITE, SHARED_DELETE };

// ---- the kernel's own files

uint32_t nc_io_access_classes(uint32_t desired)
{
    if (desired & (ACCESS_MAXIMUM | ACCESS_GENERIC_ALL))
        return NC_SHARE_ALL;
    uint32_t classes = 0;
    if (desired & (ACCESS_READ | ACCESS_GENERIC_READ | ACCESS_GENERIC_EXECUTE))
        classes |= NC_SHARE_READ;
    if (desired & (ACCESS_WRITE | ACCESS_GENERIC_WRITE))
        classes |= NC_SHARE_WRITE;
    if (desired & ACCESS_DELETE)
        classes |= NC_SHARE_DELETE;
    return classes;
}

uint32_t nc_io_share_check(const char *host, uint32_t access, uint32_t share)
{
    if (!access)
        return NC_STATUS_SUCCESS;
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        const NcFile *o = nc_io_file(i);
        if (!o->used || o->kind != NC_FILE_HOST || !o->access || strcmp(o->host, host) != 0)
            continue;
        // What the new open wants must be shared by the open one, and what the open one holds by the new.
        if ((access & ~o->share & NC_SHARE_ALL) || (o->access & ~share & NC_SHARE_ALL))
            return NC_STATUS_SHARING_VIOLATION;
    }
    return NC_STATUS_SUCCESS;
}

// ---- share access records

// The guest records of one call, read whole before anything is written.
struct ShareOp {
    NcKernel *k;
    NcFrame *f;
    const char *name;
    uint32_t object;
    uint32_t share_va;
    uint8_t flags;               // the file object's flag byte
    uint8_t share[SHARE_BYTES];
};

static bool load(ShareOp *op)
{
    if (!nc_guest_read(op->k->vm, op->object + FO_FLAGS, &op->flags, 1)) {
        nc_kernel_guest_fault(op->k, op->f, op->name, "file object", op->object + FO_FLAGS, 0, false);
        return false;
    }
    if (!nc_guest_read(op->k->vm, op->share_va, op->share, SHARE_BYTES)) {
        nc_kernel_guest_fault(op->k, op->f, op->name, "share access record", op->share_va, SHARE_BYTES, false);
        return false;
    }
    return true;
}

// The file object's access bits for a desired access, and its shared bits for the share mode when it asks
// for any access (else those stay as they were), as the console sets them.
static uint8_t flags_for(uint8_t flags, uint32_t access, uint32_t share)
{
    uint8_t bits = (access & ACCESS_READ ? 0x02 : 0) | (access & ACCESS_WRITE ? 0x04 : 0) |
                   (access & ACCESS_DELETE ? 0x08 : 0);
    flags = (uint8_t)((flags & ~FO_ACCESS) | bits);
    if (bits)
        flags = (uint8_t)((flags & ~FO_SHARED) | (share & NC_SHARE_ALL) << 4);
    return flags;
}

// The counts a file object with these flags adds to (or takes from) a record, in ShareField order.
static void counts_of(uint8_t flags, uint8_t *add)
{
    add[OPEN_COUNT] = 1;
    for (int i = 0; i < 3; i++) {
        add[READERS + i] = (flags >> (1 + i)) & 1;
        add[SHARED_READ + i] = (flags >> (4 + i)) & 1;
    }
}

// IoCheckShareAccess(DesiredAccess, DesiredShareAccess, FileObject, ShareAccess, Update): the file object
// takes its flags; an access the open ones do not all share, or a share mode that refuses what one of
// them holds, is a sharing violation. Update counts the new open in. A count that would pass 255 is
// refused rather than wrapped.
static uint64_t IoCheckShareAccess(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    ShareOp op = {k, f, "IoCheckShareAccess", a[2], a[3], 0, {}};
    bool update = (a[4] & 0xFF) != 0;
    if (!load(&op))
        return NC_STATUS_ACCESS_VIOLATION;
    uint8_t flags = flags_for(op.flags, a[0], a[1]);
    nc_guest_put8(k->vm, op.object + FO_FLAGS, flags);
    if (!(flags & FO_ACCESS))
        return NC_STATUS_SUCCESS;
    const uint8_t *s = op.share;
    uint8_t count = s[OPEN_COUNT];
    bool r = flags & 0x02, w = flags & 0x04, d = flags & 0x08;
    bool sr = flags & 0x10, sw = flags & 0x20, sd = flags & 0x40;
    if ((r && s[SHARED_READ] < count) || (w && s[SHARED_WRITE] < count) || (d && s[SHARED_DELETE] < count) ||
        (s[READERS] && !sr) || (s[WRITERS] && !sw) || (s[DELETERS] && !sd))
        return NC_STATUS_SHARING_VIOLATION;
    if (!update)
        return NC_STATUS_SUCCESS;
    uint8_t add[SHARE_BYTES], now[SHARE_BYTES];
    counts_of(flags, add);
    for (uint32_t i = 0; i < SHARE_BYTES; i++) {
        if (s[i] + add[i] > 0xFF)
            return STATUS_TOO_MANY_OPENED_FILES;
        now[i] = (uint8_t)(s[i] + add[i]);
    }
    nc_guest_write(k->vm, op.share_va, now, SHARE_BYTES);
    return NC_STATUS_SUCCESS;
}

// IoSetShareAccess(DesiredAccess, DesiredShareAccess, FileObject, ShareAccess): the first open of a file
// sets the file object's flags and starts the record with it (an open without access leaves it empty).
static uint64_t IoSetShareAccess(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    ShareOp op = {k, f, "IoSetShareAccess", a[2], a[3], 0, {}};
    if (!load(&op))
        return 0;
    uint8_t flags = flags_for(op.flags, a[0], a[1]);
    uint8_t now[SHARE_BYTES] = {};
    if (flags & FO_ACCESS)
        counts_of(flags, now);
    nc_guest_put8(k->vm, op.object + FO_FLAGS, flags);
    nc_guest_write(k->vm, op.share_va, now, SHARE_BYTES);
    return 0;
}

// IoRemoveShareAccess(FileObject, ShareAccess): a file object that took part gives its counts back; a
// count already at 0 stays there.
static uint64_t IoRemoveShareAccess(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    ShareOp op = {k, f, "IoRemoveShareAccess", a[0], a[1], 0, {}};
    if (!load(&op) || !(op.flags & FO_ACCESS))
        return 0;
    uint8_t take[SHARE_BYTES];
    counts_of(op.flags, take);
    for (uint32_t i = 0; i < SHARE_BYTES; i++)
        op.share[i] = op.share[i] > take[i] ? (uint8_t)(op.share[i] - take[i]) : 0;
    nc_guest_write(k->vm, op.share_va, op.share, SHARE_BYTES);
    return 0;
}

void nc_io_share_register(NcKernel *k)
{
    nc_kernel_impl(k, "IoCheckShareAccess", IoCheckShareAccess);
    nc_kernel_impl(k, "IoSetShareAccess", IoSetShareAccess);
    nc_kernel_impl(k, "IoRemoveShareAccess", IoRemoveShareAccess);
}
