#include "native/kernel/io_write.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native/compat/compat.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/io_dir.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/io_share.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/object.h"

static const char *const k_tag = "Morvo-native-io";

#define STATUS_INVALID_INFO_CLASS 0xC0000003u
#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define STATUS_OBJECT_NAME_INVALID 0xC0000033u
#define STATUS_DISK_FULL 0xC000007Fu
#define STATUS_DIRECTORY_NOT_EMPTY 0xC0000101u

#define CHUNK 0x10000u                          // guest bytes copied to the host at a time
#define SECTOR 512u                             // the hard disk's sector: a gathered write's unit
#define HOST_EPOCH 116444736000000000ll         // 1970-01-01 in 100 ns units since 1601
#define OFFSET_AT_POSITION 0xFFFFFFFFFFFFFFFEull   // ByteOffset -2: the current position
#define OFFSET_AT_END 0xFFFFFFFFFFFFFFFFull        // ByteOffset -1: the end of the file
#define RENAME_NAME_MAX 1023u
#define NAME_MAX_CHARS 511u
#define REFUSALS_LOGGED 16
#define DELETES_LOGGED 64

static uint8_t g_chunk[CHUNK];   // guest bytes on their way to a host file

static void put64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

static const char *error_text(int error, char *buf, size_t size)
{
    return strerror_r(error, buf, size);
}

// Writes, allocation-size and end-of-file changes through a handle without write access share one cap.
static void refuse_write(const char *what, const char *path)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, REFUSALS_LOGGED))
        nc_log(k_tag, "%s %s through a handle opened without write access: refused (first 16 logged)", what, path);
}

// A file of the console's disk holds at most 4 GiB - 1 bytes (its size is a 32-bit field): an end of
// file or a write past that fails as a full disk does there, instead of leaving a host file no console
// could hold (sparse, but counted whole against its partition's space ever after).
#define FILE_SIZE_MAX 0xFFFFFFFFull

static void refuse_size(const char *what, const char *path, uint64_t end)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, REFUSALS_LOGGED))
        nc_log(k_tag, "%s %s to %llx bytes: past the 4 GiB a file of the console's disk holds; refused as a full "
                      "disk (first 16 logged)", what, path, (unsigned long long)end);
}

static uint32_t return_address(NcKernel *k, NcFrame *frame)
{
    return frame ? nc_guest_u32(k->vm, nc_frame_gpr(frame, 4)) : 0;
}

// ---- writing

// One run of guest bytes a write takes, in file order: the whole buffer of NtWriteFile, the pages of
// NtWriteFileGather.
struct Piece {
    uint32_t va;
    uint32_t len;
};

// Copies the pieces' guest bytes to the host file from offset on; the bytes that went out. *error: the
// host error of a short write.
static uint64_t write_host(NcKernel *k, int fd, const Piece *pieces, uint32_t count, uint64_t offset, int *error)
{
    uint64_t done = 0;
    for (uint32_t i = 0; i < count; i++) {
        const Piece &p = pieces[i];
        for (uint32_t at = 0; at < p.len;) {
            uint32_t n = p.len - at < CHUNK ? p.len - at : CHUNK;
            if (!nc_guest_read(k->vm, p.va + at, g_chunk, n)) {
                *error = EFAULT;
                return done;
            }
            for (uint32_t put = 0; put < n;) {
                ssize_t w = nc_pwrite(fd, g_chunk + put, n - put, offset + done + put);
                if (w <= 0) {
                    *error = w < 0 ? errno : EIO;
                    return done + put;
                }
                put += (uint32_t)w;
            }
            at += n;
            done += n;
        }
    }
    return done;
}

// Raw partition bytes from guest memory; only the stored first 512 KiB reach the host.
static bool write_raw(NcKernel *k, int partition, const Piece *pieces, uint32_t count, uint64_t offset)
{
    for (uint32_t i = 0; i < count; i++) {
        const Piece &p = pieces[i];
        for (uint32_t at = 0; at < p.len && offset < NC_IO_RAW_BYTES;) {
            uint32_t n = p.len - at < CHUNK ? p.len - at : CHUNK;
            if (!nc_guest_read(k->vm, p.va + at, g_chunk, n) || !nc_io_raw_io(partition, offset, g_chunk, n, true))
                return false;
            at += n;
            offset += n;
        }
        if (offset >= NC_IO_RAW_BYTES)
            break;
    }
    return true;
}

// A FATX header at the start of a cache partition: the game formats it, so its folder is emptied.
static void format_check(NcKernel *k, NcFile *f, int partition, const Piece &first, uint64_t offset)
{
    static std::atomic<uint32_t> s_logged;
    uint8_t head[12];
    if (offset != 0 || first.len < sizeof head || !nc_guest_read(k->vm, first.va, head, sizeof head) ||
        nc_rd32(head) != 0x58544146u)   // "FATX"
        return;
    uint32_t sectors = nc_rd32(head + 8);
    if (!nc_io_set_cluster_sectors(partition, sectors) && nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "%s: a partition outside the disk's table; its cluster size is not kept", f->path);
    nc_io_remove_tree(f->host, false);
    nc_log(k_tag, "%s formatted (%u-sector clusters): emptied %s", f->path, sectors, f->host);
}

// The write of NtWriteFile's arguments (FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, -,
// Length, ByteOffset*) from the pieces, whose lengths add up to Length.
static uint64_t write_file(NcKernel *k, const uint32_t *args, const Piece *pieces, uint32_t count)
{
    uint32_t handle = args[0], event = args[1], apc = args[2], iosb = args[4], len = args[6];
    for (uint32_t i = 0; i < count; i++)
        if (!nc_kernel_resident(k, pieces[i].va, pieces[i].len, false))
            return 0;
    NcFile *f = nc_io_file_of(k, handle, nullptr, nullptr);
    if (!f)
        return NC_STATUS_INVALID_HANDLE;
    // A buffer byte that is not there refuses the whole write, before any byte reaches the file.
    for (uint32_t i = 0; i < count; i++)
        if (pieces[i].len && !nc_guest_mapped(k->vm, pieces[i].va, pieces[i].len))
            return STATUS_ACCESS_VIOLATION;
    uint64_t given = OFFSET_AT_POSITION;
    if (args[7] && !nc_guest_read(k->vm, args[7], &given, 8))
        return STATUS_ACCESS_VIOLATION;
    bool explicit_offset = given != OFFSET_AT_POSITION;
    bool keep_pos = f->async && explicit_offset;
    const char *rest;
    int dev = nc_io_device_of(f->path, &rest);
    bool raw_folder = f->kind == NC_FILE_HOST && f->is_dir && dev >= 3 && !rest[0];
    bool raw_volume = f->kind == NC_FILE_VOLUME && f->partition == 0;
    uint32_t buffer = count ? pieces[0].va : 0;

    if (raw_folder || raw_volume || f->kind == NC_FILE_VOLUME) {
        uint64_t offset = explicit_offset ? given : f->pos;
        uint32_t status = 0, info = len;
        if (raw_folder || raw_volume) {
            if (nc_io_tracing() && raw_volume)
                nc_log(k_tag, "write %s raw +%llx %u", f->path, (unsigned long long)offset, len);
            if (write_raw(k, raw_folder ? dev : 0, pieces, count, offset)) {
                if (raw_folder && count)
                    format_check(k, f, dev, pieces[0], offset);
            } else {
                status = STATUS_DISK_FULL;
                info = 0;
            }
            if (!keep_pos)
                f->pos = offset + len;
        }
        nc_io_status_block(k, iosb, status, info);
        nc_io_complete(k, handle, event, apc, args[3], iosb);
        return status == 0 && f->async && (event || apc) ? NC_STATUS_PENDING : status;
    }
    if (f->kind != NC_FILE_HOST || f->is_dir || f->fd < 0) {
        nc_io_status_block(k, iosb, NC_STATUS_ACCESS_DENIED, 0);
        return NC_STATUS_ACCESS_DENIED;
    }
    if (!f->can_write) {
        refuse_write("write to", f->path);
        nc_io_status_block(k, iosb, NC_STATUS_ACCESS_DENIED, 0);
        return NC_STATUS_ACCESS_DENIED;
    }
    uint64_t size = nc_io_file_size(f);
    uint64_t offset = given == OFFSET_AT_POSITION ? f->pos : given == OFFSET_AT_END ? size : given;
    if (offset > FILE_SIZE_MAX || len > FILE_SIZE_MAX - offset) {
        refuse_size("write to", f->path, offset + len);
        if (f->async)
            return STATUS_DISK_FULL;
        nc_io_status_block(k, iosb, STATUS_DISK_FULL, 0);
        nc_io_complete(k, handle, event, apc, args[3], iosb);
        return STATUS_DISK_FULL;
    }
    if (f->old_path[0] && size < offset)
        nc_io_regrow(f, size, offset);
    int error = 0;
    uint64_t wrote = write_host(k, f->fd, pieces, count, offset, &error);
    if (wrote > 0)
        f->wrote = true;
    uint32_t status = wrote == len ? 0 : STATUS_DISK_FULL;
    if (status) {
        static std::atomic<uint32_t> s_logged;
        char text[128];
        if (nc_log_cap(&s_logged, 32))
            nc_log(k_tag, "write %s +%llx %u: %s", f->path, (unsigned long long)offset, len,
                   error_text(error, text, sizeof text));
    }
    if (nc_io_tracing()) {
        uint8_t first[8] = {};
        nc_guest_read(k->vm, buffer, first, wrote < 8 ? (uint32_t)wrote : 8);
        nc_log(k_tag, "write %s +%llx %u from %08x -> %08x [%02x%02x%02x%02x %02x%02x%02x%02x]", f->path,
               (unsigned long long)offset, len, buffer, status, first[0], first[1], first[2], first[3], first[4],
               first[5], first[6], first[7]);
    }
    if (!keep_pos)
        f->pos = offset + wrote;
    if (status && f->async)
        return status;
    nc_io_status_block(k, iosb, status, (uint32_t)wrote);
    nc_io_complete(k, handle, event, apc, args[3], iosb);
    return status == 0 && f->no_buffering && f->async && (event || apc) ? NC_STATUS_PENDING : status;
}

// FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset*
static uint64_t NtWriteFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    Piece whole = {args[5], args[6]};
    return write_file(k, args, &whole, 1);
}

// FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, SegmentArray, Length, ByteOffset*: the bytes
// come from one page a segment (its address within the page does not count, as the console takes the
// page), Length a whole number of sectors. As on the console, only a file opened without intermediate
// buffering takes it, and at a sector-aligned offset.
static uint64_t NtWriteFileGather(NcKernel *k, NcFrame *, const uint32_t *args)
{
    uint32_t len = args[6];
    NcFile *f = nc_io_file_of(k, args[0], nullptr, nullptr);
    if (!f)
        return NC_STATUS_INVALID_HANDLE;
    uint64_t given = OFFSET_AT_POSITION;
    if (args[7] && !nc_guest_read(k->vm, args[7], &given, 8))
        return STATUS_ACCESS_VIOLATION;
    bool aligned = given == OFFSET_AT_POSITION || given == OFFSET_AT_END || given % SECTOR == 0;
    if (!f->no_buffering || len % SECTOR || !aligned)
        return NC_STATUS_INVALID_PARAMETER;
    uint64_t pages = ((uint64_t)len + NC_VM_PAGE - 1) / NC_VM_PAGE;
    if (!nc_kernel_resident(k, args[5], (uint32_t)(pages * 4), false))
        return 0;
    uint32_t *addr = (uint32_t *)malloc(pages ? pages * 4 : 4);
    Piece *pieces = (Piece *)malloc(pages ? pages * sizeof(Piece) : sizeof(Piece));
    uint64_t status = 0;
    if (!addr || !pieces) {
        status = NC_STATUS_INSUFFICIENT_RESOURCES;
    } else if (!nc_guest_read(k->vm, args[5], addr, pages * 4)) {
        status = STATUS_ACCESS_VIOLATION;
    } else {
        // Pages that follow each other in guest memory make one piece.
        uint32_t count = 0, left = len;
        for (uint64_t i = 0; i < pages; i++) {
            uint32_t va = addr[i] & ~(NC_VM_PAGE - 1), n = left < NC_VM_PAGE ? left : NC_VM_PAGE;
            if (count && pieces[count - 1].va + pieces[count - 1].len == va)
                pieces[count - 1].len += n;
            else
                pieces[count++] = {va, n};
            left -= n;
        }
        status = write_file(k, args, pieces, count);
    }
    free(addr);
    free(pieces);
    return status;
}

// FileHandle, IoStatusBlock
static uint64_t NtFlushBuffersFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    NcFile *f = nc_io_file_of(k, args[0], nullptr, nullptr);
    if (f && f->kind == NC_FILE_HOST && f->fd >= 0) {
        int dup = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0)
            nc_io_close_later(dup, f->path, "");
        else
            fsync(f->fd);
    }
    nc_io_status_block(k, args[1], 0, 0);
    return 0;
}

// ---- deleting by name

// ObjectAttributes
static uint64_t NtDeleteFile(NcKernel *k, NcFrame *frame, const uint32_t *args)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t attributes[3];
    uint8_t head[8];
    char name[NAME_MAX_CHARS + 1], path[NC_FILE_PATH], canon[NC_FILE_PATH], host[NC_FILE_PATH];
    if (!nc_guest_read(k->vm, args[0], attributes, sizeof attributes) ||
        !nc_guest_read(k->vm, attributes[1], head, sizeof head))
        return STATUS_ACCESS_VIOLATION;
    if (nc_rd16(head) > NAME_MAX_CHARS)
        return STATUS_OBJECT_NAME_INVALID;   // refused, never cut
    if (!nc_guest_read(k->vm, nc_rd32(head + 4), name, nc_rd16(head)))
        return STATUS_ACCESS_VIOLATION;
    name[nc_rd16(head)] = 0;
    uint32_t status = nc_io_resolve_name(k, attributes[0], name, path);
    if (status)
        return status;
    const char *rest = "";
    int dev = nc_io_canon(path, canon, sizeof canon) ? nc_io_device_of(canon, &rest) : NC_IO_DEVICE_NONE;
    if (dev < 1) {
        if (nc_log_cap(&s_logged, DELETES_LOGGED))
            nc_log(k_tag, "delete %s: no such drive", path);
        return NC_STATUS_ACCESS_DENIED;
    }
    if (nc_io_host_path(dev, rest, host, sizeof host) != 1)
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    uint32_t from = return_address(k, frame);
    // Deleting by name is an open for delete that shares everything: every open handle must share delete.
    if (nc_io_share_check(host, NC_SHARE_DELETE, NC_SHARE_ALL) != NC_STATUS_SUCCESS) {
        if (nc_log_cap(&s_logged, DELETES_LOGGED))
            nc_log(k_tag, "delete %s: open elsewhere without delete sharing (from %08x)", canon, from);
        return NC_STATUS_SHARING_VIOLATION;
    }
    NcFile *open_one = nc_io_file_other(nullptr, host, false);
    if (open_one) {
        open_one->del = true;
        if (nc_log_cap(&s_logged, DELETES_LOGGED))
            nc_log(k_tag, "delete %s: at its last close (from %08x)", canon, from);
        return 0;
    }
    // The partition's own folder is no entry a title can remove.
    bool ok = rest[0] != 0 && nc_unlink(host) == 0;
    char text[128];
    if (nc_log_cap(&s_logged, DELETES_LOGGED))
        nc_log(k_tag, "delete %s: %s (from %08x)", canon, ok ? "done" : rest[0] ? error_text(errno, text, sizeof text)
                                                                         : "a partition's root", from);
    return ok ? 0 : NC_STATUS_ACCESS_DENIED;
}

// ---- file information

struct Info {
    uint64_t times[4];   // creation, last access, last write, change
    uint64_t size;
    uint32_t attributes;
    uint64_t inode;
};

static uint64_t host_time(time_t seconds)
{
    return (uint64_t)((int64_t)seconds * 10000000 + HOST_EPOCH);
}

static void file_info(const NcFile *f, Info *out)
{
    memset(out, 0, sizeof *out);
    struct stat st;
    if (f->kind == NC_FILE_HOST && (f->fd >= 0 ? fstat(f->fd, &st) : lstat(f->host, &st)) == 0) {
        bool dir = f->is_dir || S_ISDIR(st.st_mode);
        out->times[0] = host_time(st.st_ctime);
        out->times[1] = host_time(st.st_atime);
        out->times[2] = out->times[3] = host_time(st.st_mtime);
        out->attributes = dir ? 0x10 : 0x80;
        out->size = dir ? 0 : (uint64_t)st.st_size;
        out->inode = (uint64_t)st.st_ino;
        return;
    }
    for (uint64_t &t : out->times)
        t = NC_IO_FIXED_TIME;
    out->size = f->is_dir ? 0 : nc_io_file_size(f);
    out->attributes = (f->is_dir ? 0x10 : 0) | (f->kind != NC_FILE_HOST ? 0x01 : 0) |
                      (f->kind == NC_FILE_HOST && !f->is_dir ? 0x80 : 0);
}

static uint64_t allocation(uint64_t size)
{
    return (uint32_t)((uint32_t)size + 4095u) & ~4095u;
}

// The class-34 record (56 bytes).
static void network_open_info(const NcFile *f, uint8_t *rec)
{
    Info in;
    file_info(f, &in);
    memset(rec, 0, 56);
    for (int t = 0; t < 4; t++)
        put64(rec + 8 * t, in.times[t]);
    put64(rec + 32, allocation(in.size));
    put64(rec + 40, in.size);
    nc_wr32(rec + 48, in.attributes);
    if (nc_io_tracing())
        nc_log(k_tag, "network open info %s: times %llx %llx %llx %llx alloc %llx size %llx attrs %x", f->path,
               (unsigned long long)in.times[0], (unsigned long long)in.times[1], (unsigned long long)in.times[2],
               (unsigned long long)in.times[3], (unsigned long long)allocation(in.size),
               (unsigned long long)in.size, in.attributes);
}

// The record of an information class (at most 56 bytes) and its size: 0, or STATUS_INVALID_INFO_CLASS for a
// class this kernel does not answer.
static uint32_t info_record(const NcFile *f, uint32_t cls, uint8_t *rec, uint32_t *size)
{
    static std::atomic<uint32_t> s_logged;
    Info in;
    file_info(f, &in);
    memset(rec, 0, 56);
    switch (cls) {
    case 4:
        for (int t = 0; t < 4; t++)
            put64(rec + 8 * t, in.times[t]);
        nc_wr32(rec + 32, in.attributes);
        *size = 40;
        return 0;
    case 5:
        put64(rec, allocation(in.size));
        put64(rec + 8, in.size);
        nc_wr32(rec + 16, 1);
        rec[21] = (in.attributes & 0x10) != 0;
        *size = 24;
        return 0;
    case 6:
        put64(rec, f->kind == NC_FILE_HOST ? in.inode : f->kind == NC_FILE_DISC ? f->disc.sector : 0);
        *size = 8;
        return 0;
    case 14:
        put64(rec, f->pos);
        *size = 8;
        return 0;
    case 17:
        *size = 4;
        return 0;
    case 34:
        network_open_info(f, rec);
        *size = 56;
        return 0;
    default:
        if (nc_log_cap(&s_logged, 32))
            nc_log(k_tag, "query information class %u on %s not implemented", cls, f->path);
        *size = 0;
        return STATUS_INVALID_INFO_CLASS;
    }
}

// FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass
static uint64_t NtQueryInformationFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    NcFile *f = nc_io_file_of(k, args[0], nullptr, nullptr);
    if (!f)
        return NC_STATUS_INVALID_HANDLE;
    uint8_t rec[56];
    uint32_t size;
    if (info_record(f, args[4], rec, &size) != 0) {
        nc_io_status_block(k, args[1], STATUS_INVALID_INFO_CLASS, 0);
        return STATUS_INVALID_INFO_CLASS;
    }
    if (args[3] < size)
        return STATUS_BUFFER_TOO_SMALL;
    if (!nc_guest_write(k->vm, args[2], rec, size))
        return STATUS_ACCESS_VIOLATION;
    nc_io_status_block(k, args[1], 0, size);
    return 0;
}

// FileObject, FileInformationClass, Length, FileInformation, ReturnedLength*: the same records on a file
// object, the size written to ReturnedLength when given.
static uint64_t IoQueryFileInformation(NcKernel *k, NcFrame *frame, const uint32_t *args)
{
    uint32_t status;
    NcFile *f = nc_io_file_at(k, frame, "IoQueryFileInformation", args[0], &status);
    if (!f)
        return status;
    uint8_t rec[56];
    uint32_t size;
    if ((status = info_record(f, args[1], rec, &size)) != 0)
        return status;
    if (args[2] < size)
        return STATUS_BUFFER_TOO_SMALL;
    if (!nc_guest_write(k->vm, args[3], rec, size) || (args[4] && !nc_guest_write(k->vm, args[4], &size, 4))) {
        nc_kernel_guest_fault(k, frame, "IoQueryFileInformation", "information record", args[3], size, true);
        return STATUS_ACCESS_VIOLATION;
    }
    return 0;
}

// A guest time (100 ns units since 1601) as a host time; 0 and -1 leave the time as it is.
static struct timespec to_host_time(uint64_t t)
{
    struct timespec ts = {0, UTIME_OMIT};
    if (t == 0 || t == ~0ull)
        return ts;
    int64_t v = (int64_t)t - HOST_EPOCH, s = v / 10000000, r = v % 10000000;
    if (r < 0) {
        s--;
        r += 10000000;
    }
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)(r * 100);
    return ts;
}

static uint32_t set_times(NcFile *f, const uint8_t *rec)
{
    static std::atomic<uint32_t> s_logged;
    if (f->kind != NC_FILE_HOST)
        return 0;
    struct timespec ts[2] = {to_host_time(nc_rd32(rec + 8) | (uint64_t)nc_rd32(rec + 12) << 32),
                             to_host_time(nc_rd32(rec + 16) | (uint64_t)nc_rd32(rec + 20) << 32)};
    int r = f->fd >= 0 ? nc_futimens(f->fd, ts) : nc_utimensat(AT_FDCWD, f->host, ts, AT_SYMLINK_NOFOLLOW);
    char text[128];
    if (r != 0 && nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "set times on %s: %s", f->path, error_text(errno, text, sizeof text));
    return 0;
}

// The new name of a rename, resolved and mapped to the host: 0 or the status of its refusal.
static uint32_t rename_target(NcKernel *k, const uint8_t *rec, const char *name, char *canon, char *host,
                              const NcFile *f)
{
    char path[NC_FILE_PATH];
    const char *rest;
    if (nc_io_resolve_name(k, nc_rd32(rec + 4), name, path) != 0 || !nc_io_canon(path, canon, NC_FILE_PATH))
        return NC_STATUS_OBJECT_PATH_NOT_FOUND;
    int dev = nc_io_device_of(canon, &rest);
    int found = dev >= 1 && rest[0] ? nc_io_host_path(dev, rest, host, NC_FILE_PATH) : -1;
    if (found < 0)
        return NC_STATUS_OBJECT_PATH_NOT_FOUND;
    if (found == 1 && strcmp(host, f->host) == 0) {
        // The file itself under another letter case: it takes the new spelling.
        char *slash = strrchr(host, '/');
        const char *last = strrchr(canon, '\\') + 1;
        if ((size_t)(slash + 1 - host) + strlen(last) >= NC_FILE_PATH)
            return NC_STATUS_OBJECT_PATH_NOT_FOUND;
        strcpy(slash + 1, last);
        return 0;
    }
    if (found == 1 && !(rec[0] & 1))
        return NC_STATUS_OBJECT_NAME_COLLISION;
    if (found == 1 && nc_io_file_other(f, host, false))
        return NC_STATUS_ACCESS_DENIED;   // an open file is never replaced under its handles
    return 0;
}

// A folder with something open below it keeps its name: those handles name their files by it.
static bool open_below(const NcFile *f)
{
    size_t n = strlen(f->host);
    for (uint32_t i = 0; f->is_dir && i < NC_FILE_SLOTS; i++) {
        const NcFile *o = nc_io_file(i);
        if (o->used && o->kind == NC_FILE_HOST && strncmp(o->host, f->host, n) == 0 && o->host[n] == '/')
            return true;
    }
    return false;
}

// Rename and delete take the entry from every other handle: only a handle opened for delete may, as
// every other open of the entry then shares delete.
static bool may_delete(const NcFile *f, const char *what)
{
    if (f->kind != NC_FILE_HOST || (f->access & NC_SHARE_DELETE))
        return true;
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, REFUSALS_LOGGED))
        nc_log(k_tag, "%s %s through a handle opened without delete access: refused (first 16 logged)", what, f->path);
    return false;
}

static uint32_t set_rename(NcKernel *k, NcFile *f, const uint8_t *rec)
{
    static std::atomic<uint32_t> s_logged;
    char name[RENAME_NAME_MAX + 1], canon[NC_FILE_PATH], host[NC_FILE_PATH];
    uint32_t len = nc_rd16(rec + 8);
    name[0] = 0;
    uint32_t status = 0;
    if (len > RENAME_NAME_MAX || !nc_guest_read(k->vm, nc_rd32(rec + 12), name, len))
        status = f->kind == NC_FILE_HOST ? NC_STATUS_OBJECT_PATH_NOT_FOUND : NC_STATUS_ACCESS_DENIED;
    else
        name[len] = 0;
    if (!status && (f->kind != NC_FILE_HOST || !may_delete(f, "rename") || open_below(f)))
        status = NC_STATUS_ACCESS_DENIED;
    if (!status)
        status = rename_target(k, rec, name, canon, host, f);
    if (!status && nc_rename(f->host, host) != 0)
        status = NC_STATUS_ACCESS_DENIED;
    if (status) {
        if (nc_log_cap(&s_logged, 32))
            nc_log(k_tag, "rename %s to %s (replace %u) -> %x", f->path, name, rec[0], status);
        return status;
    }
    // Every handle of the entry follows it to its new name.
    char old_host[NC_FILE_PATH];
    nc_strlcpy(old_host, f->host, sizeof old_host);
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        NcFile *o = nc_io_file(i);
        if (o->used && o->kind == NC_FILE_HOST && strcmp(o->host, old_host) == 0) {
            nc_strlcpy(o->host, host, sizeof o->host);
            nc_strlcpy(o->path, canon, sizeof o->path);
        }
    }
    return 0;
}

static uint32_t set_delete(NcKernel *k, NcFrame *frame, NcFile *f, bool flag)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t status = 0;
    const char *rest = "";
    if (!may_delete(f, "delete")) {
        status = NC_STATUS_ACCESS_DENIED;
    } else if (f->kind == NC_FILE_HOST && !f->is_dir) {
        f->del = flag;
    } else if (flag && f->kind == NC_FILE_HOST) {
        // The partition's own folder is no entry a title can remove.
        if (nc_io_device_of(f->path, &rest) < 1 || !rest[0])
            status = NC_STATUS_ACCESS_DENIED;
        else if (rmdir(f->host) != 0)
            status = errno == ENOTEMPTY || errno == EEXIST ? STATUS_DIRECTORY_NOT_EMPTY : NC_STATUS_ACCESS_DENIED;
    } else if (flag) {
        status = NC_STATUS_ACCESS_DENIED;
    }
    if (flag && nc_log_cap(&s_logged, DELETES_LOGGED)) {
        char chain[128] = "";
        if (frame)
            nc_kernel_frame_chain(k, frame, chain, sizeof chain);
        nc_log(k_tag, "delete %s -> %x (from %08x |%s)", f->path, status, return_address(k, frame), chain);
    }
    return status;
}

static uint32_t set_end_of_file(NcFile *f, uint64_t end)
{
    if (f->kind != NC_FILE_HOST || f->fd < 0)
        return NC_STATUS_ACCESS_DENIED;
    if (!f->can_write) {
        refuse_write("end of file of", f->path);
        return NC_STATUS_ACCESS_DENIED;
    }
    if (end > FILE_SIZE_MAX) {
        refuse_size("end of file of", f->path, end);
        return STATUS_DISK_FULL;
    }
    uint64_t size = nc_io_file_size(f);
    if (ftruncate(f->fd, (off_t)end) != 0)
        return NC_STATUS_ACCESS_DENIED;
    f->wrote = true;
    if (end > size)
        nc_io_regrow(f, size, end);
    return 0;
}

// Binds the file to a completion port (the record {Port handle, Key}); once only, as on the console.
static uint32_t set_completion(NcKernel *k, uint32_t body, const uint8_t *rec)
{
    uint32_t type = 0;
    uint32_t port = nc_ob_lookup(k, nc_rd32(rec), &type);
    if (!port)
        return NC_STATUS_INVALID_HANDLE;
    if (type != NC_OB_COMPLETION)
        return NC_STATUS_OBJECT_TYPE_MISMATCH;
    if (nc_guest_u32(k->vm, body + NC_FILE_OFF_COMPLETION))
        return NC_STATUS_INVALID_PARAMETER;
    uint32_t words[2] = {port, nc_rd32(rec + 4)};
    nc_guest_write(k->vm, body + NC_FILE_OFF_PORT, words, sizeof words);
    nc_guest_put32(k->vm, body + NC_FILE_OFF_COMPLETION, body + NC_FILE_OFF_PORT);
    return 0;
}

// FileHandle, IoStatusBlock, FileInformation, Length, FileInformationClass
static uint64_t NtSetInformationFile(NcKernel *k, NcFrame *frame, const uint32_t *args)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t body;
    NcFile *f = nc_io_file_of(k, args[0], nullptr, &body);
    if (!f)
        return NC_STATUS_INVALID_HANDLE;
    static const uint8_t k_record_size[31] = {0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 1, 8, 0,
                                              0, 0, 0, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
    uint32_t cls = args[4];
    uint8_t rec[24];
    uint32_t status;
    if (cls > 30 || !k_record_size[cls]) {
        if (nc_log_cap(&s_logged, 32))
            nc_log(k_tag, "set information class %u on %s not implemented", cls, f->path);
        status = STATUS_INVALID_INFO_CLASS;
    } else if (!nc_guest_read(k->vm, args[2], rec, k_record_size[cls])) {
        status = STATUS_ACCESS_VIOLATION;
    } else if (cls == 4) {
        status = set_times(f, rec);
    } else if (cls == 10) {
        status = set_rename(k, f, rec);
    } else if (cls == 13) {
        status = set_delete(k, frame, f, rec[0] != 0);
    } else if (cls == 14) {
        f->pos = nc_rd32(rec) | (uint64_t)nc_rd32(rec + 4) << 32;
        status = 0;
    } else if (cls == 30) {
        status = set_completion(k, body, rec);
    } else if (cls == 19) {
        status = 0;
        if (f->kind == NC_FILE_HOST && !f->is_dir && !f->can_write) {
            refuse_write("allocation size of", f->path);
            status = NC_STATUS_ACCESS_DENIED;
        }
    } else {
        status = set_end_of_file(f, nc_rd32(rec) | (uint64_t)nc_rd32(rec + 4) << 32);
    }
    nc_io_status_block(k, args[1], status, 0);
    return status;
}

// ObjectAttributes, FileInformation
static uint64_t NtQueryFullAttributesFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    uint32_t handle, action;
    uint32_t status = nc_io_open(k, 0, NC_SHARE_ALL, args[0], 1, 0, &handle, &action);
    if (status)
        return status;
    uint8_t rec[56];
    NcFile *f = nc_io_file_of(k, handle, nullptr, nullptr);
    if (f)
        network_open_info(f, rec);
    bool ok = f && nc_guest_write(k->vm, args[1], rec, sizeof rec);
    nc_ob_close(k, handle);
    return ok ? 0 : STATUS_ACCESS_VIOLATION;
}

void nc_io_write_register(NcKernel *k)
{
    nc_kernel_impl(k, "NtWriteFile", NtWriteFile);
    nc_kernel_impl(k, "NtWriteFileGather", NtWriteFileGather);
    nc_kernel_impl(k, "NtFlushBuffersFile", NtFlushBuffersFile);
    nc_kernel_impl(k, "NtDeleteFile", NtDeleteFile);
    nc_kernel_impl(k, "NtQueryInformationFile", NtQueryInformationFile);
    nc_kernel_impl(k, "IoQueryFileInformation", IoQueryFileInformation);
    nc_kernel_impl(k, "NtSetInformationFile", NtSetInformationFile);
    nc_kernel_impl(k, "NtQueryFullAttributesFile", NtQueryFullAttributesFile);
}
