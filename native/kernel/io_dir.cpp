/*
 * Serves the guest's directory listings, volume queries, disk and device controls, named device
 * objects, symbolic links and refurbishment record. A listing is gathered from a host folder, or
 * from the disc with its overlay on top, into one shared scratch array and then copied to the open
 * file, which hands out one matching entry per call. Volume figures combine the fixed partition
 * table with a cached walk of the host folder. Device names, cached usage and cluster sizes live
 * in one unlocked global state, which registration clears before it binds the handlers.
 */
#include "native/kernel/io_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native/compat/compat.h"
#include "native/core/disc.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/ob_create.h"
#include "native/kernel/object.h"

static const char *const k_tag = "Morvo-native-io";

#define STATUS_BUFFER_OVERFLOW_NO_MORE 0x80000006u   // no more files
#define STATUS_INVALID_INFO_CLASS 0xC0000003u
#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_NO_SUCH_FILE 0xC000000Fu
#define STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define STATUS_DISK_FULL 0xC000007Fu
#define STATUS_INVALID_PARAMETER 0xC000000Du

#define DIR_RECORD 64u                     // directory record before its name
#define MASK_MAX 127u                      // characters of a listing mask
#define NAME_MAX_CHARS 511u                // characters of an object name
#define DEVICE_NAME 128u                   // a device's canonical name with its terminator
#define MAX_DEVICES 32                     // named devices: titles make one or two
#define DEVICE_BODY 72u
#define USAGE_TTL_NS 2000000000ull         // used space is walked at most once per 2 s of guest time
// The most directories nftw keeps open at once; deeper trees are still walked, at the cost of
// reopening folders.
#define WALK_FDS 16
#define DISK_BYTES 8004132864ull           // the emulated disk: 15,633,072 sectors of 512 bytes
#define DISK_SECTORS 15633072ull
#define REFURB_OFFSET 1536u                // sector 3 of raw partition 0
#define REFURB_SIGNATURE 0x52465242u       // "BRFR"
#define EMPTY_SCANS_LOGGED 50
// Both the size of the table of reported codes and the limit on how many are ever logged.
#define UNKNOWN_CODES_LOGGED 16

// The partitions with a row in the disk's table: {byte offset, byte size}.
struct PartitionRow {
    uint64_t offset;
    uint64_t size;
};
// Indexed by partition number, not disk order. On the disk they lie 0, 3, 4, 5, 2, 1, each
// starting where the one before ends: 524288 + 786432000 = 786956288, the start of partition 4.
// Partition 1 ends at 2884108288 + 5120024576 = 8004132864, which is DISK_BYTES, so changing one
// size means moving the rows after it.
static const PartitionRow k_partitions[NC_DIR_PARTITIONS] = {
    {0, 524288},                     // raw bytes only
    {2884108288ull, 5120024576ull},  // saves
    {2359820288ull, 524288000ull},   // system
    {524288ull, 786432000ull},       // caches
    {786956288ull, 786432000ull},
    {1573388288ull, 786432000ull},
};

// A named guest device. The searches below tell a used slot from a free one by object being
// nonzero, so clearing a slot must zero object too.
struct Device {
    char name[DEVICE_NAME];   // canonical object name; empty = free
    uint32_t object;          // guest device object body
};

static DirEntry g_scratch[NC_DIR_LISTING_MAX];   // listings are gathered here, then copied to the slot;
                                                 // only g_dir.nscratch of it is meaningful
static struct DirState {
    uint32_t nscratch;
    uint64_t used[NC_DIR_PARTITIONS];              // used bytes of partitions 1-5 as last walked
    uint64_t used_at[NC_DIR_PARTITIONS];           // guest ns of that walk
    // False forces the next query to walk the folder again, whatever the age of the last walk.
    bool used_known[NC_DIR_PARTITIONS];
    uint32_t cluster_sectors[NC_DIR_PARTITIONS];   // 0 until a format or the raw header tells
    Device devices[MAX_DEVICES];
    uint32_t unknown_codes[UNKNOWN_CODES_LOGGED];  // control codes already reported
    uint32_t nunknown;
} g_dir;
static uint64_t g_walk_sum;        // the running used-space walk (nftw has no user pointer)
// Bytes to which each file is rounded up in that walk. It is a divisor, so it must be set to a
// nonzero value before nftw starts.
static uint64_t g_walk_cluster;

// memcpy allows any alignment and keeps the host's byte order, so the guest gets little-endian
// fields from a little-endian host.
static void put64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

// A guest counted string {u16 length, u16 maximum, u32 characters} of at most max characters; longer
// ones are refused, never cut.
static bool counted(NcKernel *k, uint32_t va, char *out, uint32_t max)
{
    // out must have room for max + 1 bytes because a terminator is added. Its contents mean
    // nothing when the result is false.
    uint8_t head[8];
    if (!va || !nc_guest_read(k->vm, va, head, sizeof head))
        return false;
    uint32_t len = nc_rd16(head);
    if (len > max || !nc_guest_read(k->vm, nc_rd32(head + 4), out, len))
        return false;
    out[len] = 0;
    // A zero byte inside the counted length is refused, as the rest of the code treats the name as
    // a C string: length 5 holding "ab", a zero and "cd" gives strlen 2 and fails.
    return strlen(out) == len;
}

// Bytes outside a-z pass through unchanged, whatever the host's locale, so names compare the same
// way on every host.
static char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
}

static bool ascii_streq(const char *a, const char *b)
{
    for (; *a && ascii_upper(*a) == ascii_upper(*b); a++, b++) {
    }
    // The loop stops at the first difference or at the end of a, so this last comparison is equal
    // only when both strings ended together.
    return ascii_upper(*a) == ascii_upper(*b);
}

// '*' any run of characters, '?' any one; the rest in ASCII upper case; both must end together.
static bool wildcard(const char *mask, const char *name)
{
    // Matches without recursion by remembering the latest '*' and where its run may next be
    // extended. With mask "*ab" and name "aab", 'b' fails against the second 'a', so the run grows
    // to one character and "ab" then matches the rest.
    const char *star = nullptr, *resume = nullptr;
    while (*name) {
        // Tested before the literal comparison, so a '*' in the mask stays a wildcard even when
        // the name has a '*' at that place.
        if (*mask == '*') {
            star = mask++;
            resume = name;
        } else if (*mask && (*mask == '?' || ascii_upper(*mask) == ascii_upper(*name))) {
            mask++;
            name++;
        } else if (star) {
            // Only the latest '*' has to be retried: a longer run for an earlier one could not
            // match anything that this one cannot.
            mask = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "abc*" accepts "abc".
    while (*mask == '*')
        mask++;
    return *mask == 0;
}

// ---- listings

static void scratch_add(const char *name, size_t len, uint64_t size, bool dir)
{
    // Entries beyond the limit and names that do not fit with a terminator are dropped without an
    // error. A shortened name would lead to no real file.
    if (g_dir.nscratch >= NC_DIR_LISTING_MAX || len >= NC_DIR_NAME)
        return;
    DirEntry *e = &g_scratch[g_dir.nscratch++];
    memset(e, 0, sizeof *e);
    memcpy(e->name, name, len);
    e->size = dir ? 0 : size;
    e->dir = dir;
}

// Adds the folder's entries in the order the host returns them. A folder that cannot be opened
// adds nothing, so the title sees it as empty.
static void gather_host(const char *host)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = open(host, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        // fdopendir takes over the descriptor when it succeeds and closedir then closes it; only
        // after a failure must it be closed here.
        if (fd >= 0)
            close(fd);
        return;
    }
    for (struct dirent *e; g_dir.nscratch < NC_DIR_LISTING_MAX && (e = readdir(d));) {
        struct stat st;
        // The entry is examined relative to the open directory and without following links, so a
        // link never appears as a folder. One that vanished since readdir is skipped.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        scratch_add(e->d_name, strlen(e->d_name), (uint64_t)st.st_size, S_ISDIR(st.st_mode));
    }
    closedir(d);
}

static bool disc_list_entry(void *, const NcXdvdfsEntry *e)
{
    // The name is passed with its length, so scratch_add does not depend on a terminator after it.
    scratch_add(nc_xdvdfs_name(e), e->name_len, e->size, (e->attr & NC_DISC_ATTR_DIR) != 0);
    return g_dir.nscratch >= NC_DIR_LISTING_MAX;
}

// Merges an overlay entry into the entries gathered so far: one with the same name, ignoring ASCII
// case, takes over size and kind but keeps its spelling and place, so no name is listed twice.
// This works only if the disc's own entries were added first.
static void ov_entry(void *, const char *name, uint64_t size, bool folder)
{
    for (uint32_t i = 0; i < g_dir.nscratch; i++) {
        if (ascii_streq(g_scratch[i].name, name)) {
            g_scratch[i].size = folder ? 0 : size;
            g_scratch[i].dir = folder;
            return;
        }
    }
    scratch_add(name, strlen(name), size, folder);
}

static void gather_disc(NcKernel *k, const NcFile *f)
{
    if (!k->disc)
        return;
    // A directory of size 0 has no table to load, and one numbered in the overlay's sector range
    // is not read from the disc; for these only the overlay listing below can supply entries.
    if (f->disc.size != 0 && f->disc.sector < NC_DISC_OVERLAY_SECTOR) {
        uint8_t *dir;
        uint32_t size;
        if (nc_disc_load_dir(k->disc, &f->disc, &dir, &size)) {
            nc_disc_dir_each(dir, size, disc_list_entry, nullptr);
            // nc_disc_load_dir hands over a heap buffer. The entries were copied into the scratch
            // array, so it can go at once.
            free(dir);
        }
    }
    const char *rest;
    if (k->disc->overlay && nc_io_device_of(f->path, &rest) == NC_IO_DEVICE_DISC)
        nc_disc_overlay_list(k->disc, rest, ov_entry, nullptr);
}

// Starts a new scan by taking a snapshot of the whole directory. The mask is only remembered here,
// and entries are filtered as they are handed out, so later changes to the folder do not shift the
// scan's position.
static void rebuild(NcKernel *k, NcFile *f, const char *mask)
{
    f->dir_next = 0;
    nc_strlcpy(f->mask, mask, sizeof f->mask);
    g_dir.nscratch = 0;
    if (f->kind == NC_FILE_HOST)
        gather_host(f->host);
    else
        gather_disc(k, f);
    // The old snapshot belongs to the file and is released first. With the pointer and count
    // cleared, an empty directory or a failed allocation leaves a valid empty listing.
    free(f->listing);
    f->listing = nullptr;
    f->nlisting = 0;
    // An empty directory keeps a null listing, so the next query reads the directory again instead
    // of reusing a snapshot.
    if (g_dir.nscratch == 0)
        return;
    f->listing = (DirEntry *)malloc(g_dir.nscratch * sizeof(DirEntry));
    if (!f->listing)
        return;
    memcpy(f->listing, g_scratch, g_dir.nscratch * sizeof(DirEntry));
    f->nlisting = g_dir.nscratch;
}

// FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, FileInformation, Length, FileInformationClass,
// FileMask, RestartScan
static uint64_t NtQueryDirectoryFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    static std::atomic<uint32_t> s_class_logged, s_empty_logged;
    NcFile *f = nc_io_file_of(k, args[0], nullptr, nullptr);
    if (!f)
        return NC_STATUS_INVALID_HANDLE;
    // Only directories on the host or the disc can be listed. An opened volume qualifies when its
    // partition is negative, which marks the disc; a hard disk volume is refused.
    if (!f->is_dir || (f->kind != NC_FILE_HOST && f->kind != NC_FILE_DISC && f->kind != NC_FILE_VOLUME) ||
        (f->kind == NC_FILE_VOLUME && f->partition >= 0))
        return NC_STATUS_INVALID_DEVICE_REQUEST;
    if (args[7] != 1) {
        if (nc_log_cap(&s_class_logged, 16))
            nc_log(k_tag, "directory information class %u not implemented", args[7]);
        return STATUS_INVALID_INFO_CLASS;
    }
    char mask[MASK_MAX + 1];
    if (args[8]) {
        if (!counted(k, args[8], mask, MASK_MAX))
            return STATUS_INVALID_PARAMETER;
        // An empty mask is taken as a request for everything.
        if (!mask[0])
            strcpy(mask, "*");
    } else {
        // Without a mask the call continues with the one the current scan began with, or lists
        // everything when there is no scan yet.
        nc_strlcpy(mask, f->listing ? f->mask : "*", sizeof mask);
    }
    // A scan restarts on the low byte of RestartScan, on a different mask, or when no snapshot
    // exists. The comparison is case-sensitive although matching is not, so "*.sav" followed by
    // "*.SAV" starts over.
    if ((args[9] & 0xFF) || strcmp(mask, f->mask) != 0 || !f->listing)
        rebuild(k, f, mask);

    // dir_next indexes the unfiltered snapshot. Entries that do not match are passed over but
    // still use up an index.
    uint32_t i = f->dir_next;
    while (i < f->nlisting && !wildcard(mask, f->listing[i].name))
        i++;
    bool found = i < f->nlisting;
    if (nc_io_tracing())
        nc_log(k_tag, "list %s mask '%s' (%u entries): %s", f->path, mask, f->nlisting,
               found ? f->listing[i].name : "no more");
    if (!found) {
        // A position of 0 means this scan has returned nothing, which is a different answer from
        // running out. With a single match at index 1, the first call leaves dir_next at 2 and the
        // second reports no more files.
        uint32_t status = f->dir_next == 0 ? STATUS_NO_SUCH_FILE : STATUS_BUFFER_OVERFLOW_NO_MORE;
        if (status == STATUS_NO_SUCH_FILE && nc_log_cap(&s_empty_logged, EMPTY_SCANS_LOGGED))
            nc_log(k_tag, "list %s mask '%s': nothing matches (%u entries)", f->path, mask, f->nlisting);
        // The end of a listing is also posted to the status block and completed, so a title
        // waiting on the event or the APC sees it.
        nc_io_status_block(k, args[4], status, 0);
        nc_io_complete(k, args[0], args[1], args[2], args[3], args[4]);
        return status;
    }
    f->dir_next = i + 1;
    const DirEntry *e = &f->listing[i];
    uint32_t name_len = (uint32_t)strlen(e->name);
    // The name follows the fixed 64 bytes without a terminator; its length is in the record at
    // offset 60.
    if (args[6] < DIR_RECORD + name_len)
        return STATUS_BUFFER_TOO_SMALL;
    uint8_t rec[DIR_RECORD + NC_DIR_NAME] = {};
    // The word at offset 0, the distance to a next record, stays 0 because each call returns
    // exactly one. This word is the entry's index in the snapshot.
    nc_wr32(rec + 4, i);
    // The four times, creation, last access, last write and change, are all the same constant
    // rather than the host file's times.
    for (int t = 0; t < 4; t++)
        put64(rec + 8 + 8 * t, NC_IO_FIXED_TIME);
    put64(rec + 40, e->size);
    // The allocated size is rounded up to 4096 bytes: a file of 5000 bytes reports 8192, an empty
    // one 0.
    put64(rec + 48, (uint32_t)((uint32_t)e->size + 4095u) & ~4095u);
    // File attributes: 0x10 is a directory, 0x80 a normal file and 0x01 read-only, which is used
    // for files that do not come from a host folder.
    nc_wr32(rec + 56, e->dir ? 0x10 : f->kind == NC_FILE_HOST ? 0x80 : 0x01);
    nc_wr32(rec + 60, name_len);
    memcpy(rec + DIR_RECORD, e->name, name_len);
    if (!nc_guest_write(k->vm, args[5], rec, DIR_RECORD + name_len))
        return STATUS_ACCESS_VIOLATION;
    nc_io_status_block(k, args[4], 0, DIR_RECORD + name_len);
    nc_io_complete(k, args[0], args[1], args[2], args[3], args[4]);
    return 0;
}

// ---- volume information

bool nc_io_set_cluster_sectors(int partition, uint32_t sectors)
{
    if (partition < 0 || partition >= (int)NC_DIR_PARTITIONS)
        return false;
    g_dir.cluster_sectors[partition] = sectors;
    // The cached usage was rounded to the old cluster size, so it has to be walked again.
    g_dir.used_known[partition] = false;
    return true;
}

// Sectors per cluster of partition h, or 0 while unknown; callers must supply their own default.
static uint32_t cluster_sectors(int h)
{
    // Only partitions 3-5 are looked up in their raw header, where the signature is at offset 0
    // and the cluster size at offset 8. A nonzero result is kept, and the others wait for
    // nc_io_set_cluster_sectors.
    if (g_dir.cluster_sectors[h] == 0 && h >= 3) {
        uint8_t head[12];
        if (nc_io_raw_io(h, 0, head, sizeof head, false) && nc_rd32(head) == 0x58544146u)   // "FATX"
            g_dir.cluster_sectors[h] = nc_rd32(head + 8);
    }
    return g_dir.cluster_sectors[h];
}

static int usage_add(const char *, const struct stat *st, int type, struct FTW *)
{
    // nftw also reports devices, pipes and sockets as FTW_F, so the mode is checked to count
    // regular files only. Directories add nothing.
    if (type == FTW_F && S_ISREG(st->st_mode))
        g_walk_sum += ((uint64_t)st->st_size + g_walk_cluster - 1) / g_walk_cluster * g_walk_cluster;
    // Any other value would end the walk early.
    return 0;
}

// Used bytes of partition h, from the cache while it is fresh. The walk visits every file under
// the partition's folder, so its cost grows with the number of saves and cached files.
static uint64_t used_bytes(int h, uint32_t s)
{
    uint64_t now = nc_ke_now_ns();
    // The subtraction is unsigned: if guest time has moved backwards, the difference becomes huge
    // and the walk is simply repeated.
    if (g_dir.used_known[h] && now - g_dir.used_at[h] <= USAGE_TTL_NS)
        return g_dir.used[h];
    char folder[NC_IO_PATH_MAX];
    int n = snprintf(folder, sizeof folder, "%s/Partition%d", nc_io_hdd_root(), h);
    g_walk_sum = 0;
    // The fallback of 16384 bytes equals the 32 sectors that hdd_figures assumes, so the two
    // defaults must change together.
    g_walk_cluster = s ? (uint64_t)s * 512 : 16384;
    // If the folder is missing the sum stays 0, and that result is cached like any other.
    if (n > 0 && (size_t)n < sizeof folder)
        nftw(folder, usage_add, WALK_FDS, FTW_PHYS);
    g_dir.used[h] = g_walk_sum;
    g_dir.used_at[h] = now;
    g_dir.used_known[h] = true;
    return g_dir.used[h];
}

// The partition's size, used and free figures in units of s sectors.
static void hdd_figures(const NcFile *f, uint64_t *total, uint64_t *avail, uint32_t *spu)
{
    // Files with no partition of 1-5, raw partition 0 among them, are given the figures of
    // partition 1.
    int h = f->partition >= 1 && f->partition <= 5 ? f->partition : 1;
    uint32_t s = cluster_sectors(h);
    // Called with s still possibly 0, as used_bytes applies its own default.
    uint64_t used = used_bytes(h, s);
    if (!s)
        s = 32;
    uint64_t size = k_partitions[h].size;
    // Host files can add up to more than the emulated partition holds; free space then stops at 0
    // instead of wrapping.
    uint64_t free_bytes = size > used ? size - used : 0;
    char folder[NC_IO_PATH_MAX];
    struct statvfs sv;
    int n = snprintf(folder, sizeof folder, "%s/Partition%d", nc_io_hdd_root(), h);
    // If the host's free space cannot be read, the partition is reported as full.
    if (n < 0 || (size_t)n >= sizeof folder || nc_statvfs(folder, &sv) != 0)
        free_bytes = 0;
    else if ((uint64_t)sv.f_bavail * 4096 < free_bytes)
        free_bytes = (uint64_t)sv.f_bavail * 4096;
    // Figures are cut to whole units. With 32 sectors a unit is 16384 bytes, and partition 1 with
    // 5120024576 bytes has 312501 units, the last half unit being lost.
    uint64_t unit = (uint64_t)s * 512;
    *total = size / unit;
    *avail = free_bytes / unit;
    *spu = s;
}

// The record of an information class into rec (32 bytes at most): status, its size in *size.
static uint32_t volume_info(NcKernel *, const NcFile *f, uint32_t cls, uint8_t *rec, uint32_t *size)
{
    static std::atomic<uint32_t> s_logged;
    // Whatever is neither a host file nor tied to a partition is described as the disc.
    bool disc = f->partition < 0 && f->kind != NC_FILE_HOST;
    // Fields not set below read as 0, and rec must really have 32 bytes even for the shorter
    // classes.
    memset(rec, 0, 32);
    *size = 0;
    // The disc's figures: 3670016 sectors of 2048 bytes are 7 GiB, with nothing free. Hard disk
    // files replace them below.
    uint64_t total = 3670016, avail = 0;
    uint32_t spu = 1, bps = 2048;
    // Only the two size classes need these figures, so the others avoid a possible walk of the
    // folder.
    if (!disc && (cls == 3 || cls == 7)) {
        hdd_figures(f, &total, &avail, &spu);
        bps = 512;
        if (nc_io_tracing())
            nc_log(k_tag, "volume size of %s: %llu units, %llu free, %u sectors a unit", f->path,
                   (unsigned long long)total, (unsigned long long)avail, spu);
    }
    switch (cls) {
    // Volume information: creation time, serial number and a label length left at 0. The 18 bytes
    // are the fixed part, for a volume without a label.
    case 1:
        put64(rec, NC_IO_FIXED_TIME);
        nc_wr32(rec + 8, disc ? 0x12345678u : 0x5678ABCDu);
        *size = 18;
        return 0;
    case 3:
        put64(rec, total);
        put64(rec + 8, avail);
        nc_wr32(rec + 16, spu);
        nc_wr32(rec + 20, bps);
        *size = 24;
        return 0;
    case 4:
        // Device type 2 is a CD-ROM and 7 a disk; the second word marks the disc as removable
        // media.
        nc_wr32(rec, disc ? 2 : 7);
        nc_wr32(rec + 4, disc ? 1 : 0);
        *size = 8;
        return 0;
    case 5:
        // The longest file name is 42 characters. Next come the length of the file system's name
        // and its four characters, without a terminator.
        nc_wr32(rec + 4, 42);
        nc_wr32(rec + 8, 4);
        memcpy(rec + 12, disc ? "GDFX" : "FATX", 4);
        *size = 16;
        return 0;
    case 7:
        put64(rec, total);
        put64(rec + 8, avail);
        // This class has separate fields for the space free to the caller and free in all; with no
        // quotas here they are equal.
        put64(rec + 16, avail);
        nc_wr32(rec + 24, spu);
        nc_wr32(rec + 28, bps);
        *size = 32;
        return 0;
    }
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "volume information class %u not implemented", cls);
    return STATUS_INVALID_INFO_CLASS;
}

// FileHandle, IoStatusBlock, FsInformation, Length, FsInformationClass. The record is not cut to Length:
// a shorter buffer is refused.
static uint64_t NtQueryVolumeInformationFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    NcFile *f = nc_io_file_of(k, args[0], nullptr, nullptr);
    if (!f)
        return NC_STATUS_INVALID_HANDLE;
    uint8_t rec[32];
    uint32_t size, status = volume_info(k, f, args[4], rec, &size);
    if (status == 0 && args[3] < size)
        status = STATUS_BUFFER_TOO_SMALL;
    else if (status == 0 && !nc_guest_write(k->vm, args[2], rec, size))
        status = STATUS_ACCESS_VIOLATION;
    // The status block is written for failures too, with a size only when the record was
    // delivered.
    nc_io_status_block(k, args[1], status, status == 0 ? size : 0);
    return status;
}

// FileObject, FsInformationClass, Length, FsInformation, ReturnedLength*
static uint64_t IoQueryVolumeInformation(NcKernel *k, NcFrame *frame, const uint32_t *args)
{
    uint32_t status;
    NcFile *f = nc_io_file_at(k, frame, "IoQueryVolumeInformation", args[0], &status);
    if (!f)
        return status;
    uint8_t rec[32];
    uint32_t size;
    status = volume_info(k, f, args[1], rec, &size);
    if (status == 0 && args[2] < size)
        return STATUS_BUFFER_TOO_SMALL;
    if (status == 0 && !nc_guest_write(k->vm, args[3], rec, size))
        return STATUS_ACCESS_VIOLATION;
    // The length is stored only after the record itself has reached the guest.
    if (status == 0 && args[4])
        nc_guest_write(k->vm, args[4], &size, 4);
    return status;
}

// ---- controls

uint32_t nc_io_disk_control(NcKernel *k, int partition, uint32_t code, uint32_t out, uint32_t out_len,
                            uint32_t *info)
{
    uint8_t rec[32] = {};
    if (partition < 0 || partition >= (int)NC_DIR_PARTITIONS)
        return NC_STATUS_INVALID_DEVICE_REQUEST;
    // On the early refusals *info is left untouched, so the caller must have set it to 0.
    if (code == 0x70000) {   // geometry
        if (out_len < 24)
            return STATUS_BUFFER_TOO_SMALL;
        put64(rec, DISK_SECTORS);
        nc_wr32(rec + 8, 12);   // fixed media
        // One track per cylinder and one sector per track make the cylinder count equal the sector
        // count: 15633072 * 1 * 1 * 512 bytes gives the whole disk.
        nc_wr32(rec + 12, 1);
        nc_wr32(rec + 16, 1);
        nc_wr32(rec + 20, 512);
        *info = 24;
    } else if (code == 0x74004) {   // partition information
        if (out_len < 32)
            return STATUS_BUFFER_TOO_SMALL;
        const PartitionRow &row = k_partitions[partition];
        put64(rec, row.offset);
        // Partition 0 stands for the entire disk here, although its table row covers only the
        // first 524288 bytes.
        put64(rec + 8, partition == 0 ? DISK_BYTES : row.size);
        // Sectors in front of the partition: partition 3 starts at 524288, so 1024.
        nc_wr32(rec + 16, (uint32_t)(row.offset / 512));
        nc_wr32(rec + 20, (uint32_t)partition);
        rec[26] = 1;   // recognized
        *info = 32;
    } else {
        return NC_STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!nc_guest_write(k->vm, out, rec, *info)) {
        *info = 0;
        return STATUS_ACCESS_VIOLATION;
    }
    return 0;
}

// Zeros over a guest range, page by page, up to the first page that is not mapped.
static void guest_zero(NcKernel *k, uint32_t va, uint32_t len)
{
    static const uint8_t k_zeros[4096] = {};
    while (len > 0) {
        // The first step runs only to the end of its page, so no write crosses into a page that
        // may be unmapped. From 0x1F00 with length 0x300 the steps are 0x100 and then 0x200 bytes.
        uint32_t n = 4096 - (va & 4095);
        if (n > len)
            n = len;
        if (!nc_guest_write(k->vm, va, k_zeros, n))
            return;
        va += n;
        len -= n;
    }
}

// Answers a SCSI pass-through request without a drive behind it: the command is only logged, and
// the data buffer reads as zeros.
static uint32_t scsi_pass_through(NcKernel *k, uint32_t in, uint32_t in_len)
{
    static NcLogRate s_rate;
    uint8_t req[44];
    // The request is 44 bytes long; a shorter or unreadable one is left alone and still reported
    // as success.
    if (in_len <= 43 || !nc_guest_read(k->vm, in, req, sizeof req))
        return 0;
    uint8_t zero = 0;
    // Offset 2 is the SCSI status byte, and 0 means the command completed well.
    nc_guest_write(k->vm, in + 2, &zero, 1);
    // Transfer length at offset 12 and data buffer address at offset 20; the command block starts
    // at offset 28, so req[28] is its operation code.
    uint32_t len = nc_rd32(req + 12), buffer = nc_rd32(req + 20);
    if (buffer && len) {
        guest_zero(k, buffer, len);
        if (nc_log_rate(&s_rate, 20, nc_mono_ns()))
            nc_log(k_tag, "scsi %02x (%u bytes): zeros", req[28], len);
    }
    return 0;
}

// FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, IoControlCode, InputBuffer,
// InputBufferLength, OutputBuffer, OutputBufferLength (NtFsControlFile and NtDeviceIoControlFile)
static uint64_t NtControlFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    static NcLogRate s_rate;
    uint32_t code = args[5], info = 0, status;
    // f may be null from here on, so each use has to test it.
    NcFile *f = nc_io_file_of(k, args[0], nullptr, nullptr);
    if (nc_log_rate(&s_rate, 20, nc_mono_ns()))
        nc_log(k_tag, "control %08x on %s (in %u, out %u)", code, f ? f->path : "?", args[7], args[9]);
    bool hdd = f && (f->kind == NC_FILE_HOST || f->kind == NC_FILE_VOLUME) && f->partition >= 0;
    // Disk codes are answered only for files on a hard disk partition; elsewhere they fall through
    // to the unknown codes.
    if (hdd && code >= 0x70000 && code <= 0x7FFFF) {
        status = nc_io_disk_control(k, f->partition, code, args[8], args[9], &info);
    } else if (code == 0x90018 || code == 0x9001C || code == 0x90020) {   // volume lock, unlock, dismount
        // Locking, unlocking and dismounting succeed without any change of state.
        status = 0;
    } else if (code == 0x4D014) {
        status = scsi_pass_through(k, args[6], args[7]);
    } else {
        status = NC_STATUS_INVALID_DEVICE_REQUEST;
        bool seen = false;
        // Each unknown code is logged once, and none after the table is full; the title gets the
        // refusal either way.
        for (uint32_t i = 0; i < g_dir.nunknown; i++)
            seen = seen || g_dir.unknown_codes[i] == code;
        if (!seen && g_dir.nunknown < UNKNOWN_CODES_LOGGED) {
            g_dir.unknown_codes[g_dir.nunknown++] = code;
            nc_log(k_tag, "control %08x on %s: not known here (invalid device request)", code, f ? f->path : "?");
        }
    }
    // Every branch ends here, so a refused request also fills the status block and signals its
    // completion.
    nc_io_status_block(k, args[4], status, info);
    nc_io_complete(k, args[0], args[1], args[2], args[3], args[4]);
    return status;
}

// IoControlCode, DeviceObject, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength,
// ReturnedOutputBufferLength*, Internal
static uint64_t IoSynchronousDeviceIoControlRequest(NcKernel *k, NcFrame *, const uint32_t *args)
{
    static NcLogRate s_rate;
    if (nc_log_rate(&s_rate, 20, nc_mono_ns()))
        nc_log(k_tag, "device control %08x on device %08x (out %u)", args[0], args[1], args[5]);
    // The request itself is not carried out: the output is cleared, the returned length set to 0
    // and success reported.
    if (args[4] && args[5])
        guest_zero(k, args[4], args[5]);
    uint32_t zero = 0;
    if (args[6])
        nc_guest_write(k->vm, args[6], &zero, 4);
    return 0;
}

// ---- device objects

static Device *device_find(const char *name)
{
    // Names are compared in the canonical form, ignoring ASCII case, so callers must pass the name
    // through nc_io_canon first.
    for (Device &d : g_dir.devices)
        if (d.object && ascii_streq(d.name, name))
            return &d;
    return nullptr;
}

// A device object with its extension after the 72-byte body; 0 without memory.
static uint32_t device_new(NcKernel *k, uint32_t driver, uint32_t extension, uint8_t type)
{
    // The extension is rounded up to 16 bytes: 20 becomes 32, for an object of 104 bytes. The sum
    // is made in 64 bits so that a huge guest value cannot wrap to a small size.
    uint64_t size = DEVICE_BODY + (((uint64_t)extension + 15) & ~15ull);
    // The object stores its size in the 16-bit field at offset 2, so anything larger is refused.
    if (size > 0xFFFF)
        return 0;
    uint32_t body = nc_ob_create(k, NC_OB_DEVICE, size);
    if (!body)
        return 0;
    uint8_t b[DEVICE_BODY] = {};
    nc_wr16(b, 3);
    nc_wr16(b + 2, (uint16_t)size);
    nc_wr32(b + 8, driver);
    nc_wr32(b + 20, 128);
    // Points just past the body, or is 0 when the driver asked for no extension.
    nc_wr32(b + 24, extension ? body + DEVICE_BODY : 0);
    b[28] = type;
    b[30] = 1;
    nc_wr16(b + 40, 20);
    b[42] = 3;
    // Guest addresses must be used here, not addresses within b, because the record is copied to
    // body afterwards.
    nc_wr32(b + 44, body + 44);   // empty list heads point at themselves
    nc_wr32(b + 48, body + 44);
    b[52] = 1;
    b[54] = 4;
    nc_wr32(b + 56, 1);
    nc_wr32(b + 60, body + 60);
    nc_wr32(b + 64, body + 60);
    nc_guest_write(k->vm, body, b, sizeof b);
    return body;
}

// Puts the name in the first free slot. With a full table the device still exists but cannot be
// found by name, and the caller is not told.
static void device_add(const char *name, uint32_t object)
{
    static std::atomic<uint32_t> s_logged;
    for (Device &d : g_dir.devices) {
        if (!d.object) {
            nc_strlcpy(d.name, name, sizeof d.name);
            d.object = object;
            return;
        }
    }
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "device table full: %s not named", name);
}

// Reverse lookup, null for an unnamed object. The pointer leads into the table, so it holds its
// text only until the slot is cleared.
const char *nc_io_device_name(uint32_t object)
{
    for (const Device &d : g_dir.devices)
        if (object && d.object == object)
            return d.name;
    return nullptr;
}

uint32_t nc_io_device_insert(const char *name, uint32_t object)
{
    if (device_find(name))
        return NC_STATUS_OBJECT_NAME_COLLISION;
    // A free slot is looked for before device_add is called, since device_add itself does not
    // report a full table.
    for (const Device &d : g_dir.devices)
        if (!d.object) {
            device_add(name, object);
            return 0;
        }
    return NC_STATUS_INSUFFICIENT_RESOURCES;
}

// ObjectName, Attributes, ObjectType, ParseContext, Object*
static uint64_t ObReferenceObjectByName(NcKernel *k, NcFrame *, const uint32_t *args)
{
    static std::atomic<uint32_t> s_logged;
    char name[NAME_MAX_CHARS + 1], canon[NC_IO_PATH_MAX];
    if (!counted(k, args[0], name, NAME_MAX_CHARS) || !nc_io_canon(name, canon, sizeof canon))
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    // Three sources are tried in order: the device table, the known device roots, for which an
    // object is made on first use, and then the kernel's other named objects.
    const Device *d = device_find(canon);
    uint32_t object = d ? d->object : 0;
    const char *rest;
    int dev = nc_io_device_of(canon, &rest);
    // Only the bare device name qualifies; with a path left over in rest the name means something
    // on the device, not the device.
    if (!object && dev != NC_IO_DEVICE_NONE && !rest[0] && strlen(canon) < DEVICE_NAME) {
        object = device_new(k, 0, 0, dev == NC_IO_DEVICE_DISC ? 2 : 7);
        if (!object)
            return NC_STATUS_INSUFFICIENT_RESOURCES;
        // Remembered so that the next lookup returns this same object.
        device_add(canon, object);
    }
    uint32_t type;
    // This search takes the name as the title wrote it, not the canonical device form.
    if (!object && (object = nc_ob_named_find(k, name, &type)) != 0) {
        // The object's header lies in front of its body and holds the type at offset 8. An
        // expected type of 0 accepts any object.
        if (args[2] && args[2] != nc_guest_u32(k->vm, object - NC_OB_HEADER + 8))
            return NC_STATUS_OBJECT_TYPE_MISMATCH;
        if (!nc_guest_write(k->vm, args[4], &object, 4))
            return STATUS_ACCESS_VIOLATION;
        // The first word of the header is the reference count. It is raised only after the pointer
        // was stored, so a failed write leaves no reference behind.
        nc_guest_put32(k->vm, object - NC_OB_HEADER, nc_guest_u32(k->vm, object - NC_OB_HEADER) + 1);
        return 0;
    }
    if (!object) {
        if (nc_log_cap(&s_logged, 32))
            nc_log(k_tag, "reference by name %s: not found", canon);
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return nc_guest_write(k->vm, args[4], &object, 4) ? 0 : STATUS_ACCESS_VIOLATION;
}

// DriverObject, DeviceExtensionSize, DeviceName, DeviceType, Exclusive, DeviceObject*
static uint64_t IoCreateDevice(NcKernel *k, NcFrame *, const uint32_t *args)
{
    char name[DEVICE_NAME], canon[DEVICE_NAME];
    // An empty canonical name stands for an unnamed device all through this function.
    canon[0] = 0;
    if (args[2] && (!counted(k, args[2], name, DEVICE_NAME - 1) || !nc_io_canon(name, canon, sizeof canon)))
        return NC_STATUS_OBJECT_PATH_NOT_FOUND;
    // Checked before the object is created, so a collision leaves nothing to undo.
    if (canon[0] && device_find(canon))
        return NC_STATUS_OBJECT_NAME_COLLISION;
    uint32_t object = device_new(k, args[0], args[1], (uint8_t)args[3]);
    if (!object)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    if (canon[0])
        device_add(canon, object);
    if (!nc_guest_write(k->vm, args[5], &object, 4))
        return STATUS_ACCESS_VIOLATION;
    nc_log(k_tag, "device %s created: type %02x, driver %08x, extension %u", canon[0] ? canon : "(unnamed)",
           args[3] & 0xFF, args[0], args[1]);
    return 0;
}

// DeviceObject
static uint64_t IoDeleteDevice(NcKernel *, NcFrame *, const uint32_t *args)
{
    // Clearing the whole slot frees it and lets the same name be created again. For an argument of
    // 0 it only clears slots that are free already.
    for (Device &d : g_dir.devices)
        if (d.object == args[0])
            memset(&d, 0, sizeof d);
    return 0;
}

// ---- link objects

uint32_t nc_io_open_link(NcKernel *k, const char *name, uint32_t *handle)
{
    static std::atomic<uint32_t> s_logged;
    const char *target = nc_io_link_target(name);
    if (!target) {
        if (nc_log_cap(&s_logged, 32))
            nc_log(k_tag, "symbolic link %s: none", name);
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    }
    uint32_t index;
    // The link becomes an ordinary file slot whose path holds the target. From here the slot must
    // either get a handle or be released.
    NcFile *f = nc_io_slot_take(&index);
    if (!f)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    f->kind = NC_FILE_LINK;
    nc_strlcpy(f->path, target, sizeof f->path);
    *handle = nc_io_file_handle(k, index, NC_OB_LINK);
    if (!*handle) {
        nc_io_slot_release(index);
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

// LinkHandle*, ObjectAttributes
static uint64_t NtOpenSymbolicLinkObject(NcKernel *k, NcFrame *, const uint32_t *args)
{
    char name[NC_IO_LINK_NAME];
    uint32_t attributes[3], handle;
    // The second word of the object attributes is the address of the name string.
    if (!nc_guest_read(k->vm, args[1], attributes, sizeof attributes) ||
        !counted(k, attributes[1], name, NC_IO_LINK_NAME - 1))
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    uint32_t status = nc_io_open_link(k, name, &handle);
    if (status)
        return status;
    if (!nc_guest_write(k->vm, args[0], &handle, 4)) {
        // The title never learned this handle and could not close it, so it is closed here to free
        // the link's slot.
        nc_ob_close(k, handle);
        return STATUS_ACCESS_VIOLATION;
    }
    return 0;
}

// LinkHandle, LinkTarget, ReturnedLength*
static uint64_t NtQuerySymbolicLinkObject(NcKernel *k, NcFrame *, const uint32_t *args)
{
    NcFile *f = nc_io_file_of(k, args[0], nullptr, nullptr);
    if (!f || f->kind != NC_FILE_LINK)
        return NC_STATUS_INVALID_HANDLE;
    uint32_t n = (uint32_t)strlen(f->path);
    uint8_t head[8];
    // The length needed is stored before the checks, so a caller whose buffer is too small learns
    // how much to provide.
    if (args[2])
        nc_guest_write(k->vm, args[2], &n, 4);
    if (!nc_guest_read(k->vm, args[1], head, sizeof head))
        return STATUS_ACCESS_VIOLATION;
    // The second half-word of the string is its capacity. The target is written without a
    // terminator, so a capacity of exactly n is enough.
    if (nc_rd16(head + 2) < n)
        return STATUS_BUFFER_TOO_SMALL;
    if (!nc_guest_write(k->vm, nc_rd32(head + 4), f->path, n))
        return STATUS_ACCESS_VIOLATION;
    uint16_t len = (uint16_t)n;
    // Only the string's current length is updated; its capacity and buffer address remain the
    // caller's.
    nc_guest_write(k->vm, args[1], &len, 2);
    return 0;
}

// ---- refurbishment record

// Raw partition 0 is at most 512 KiB: a change is written as a whole new file that then replaces the old
// one, so a full host disk leaves the old record rather than a torn one.
static bool refurb_store(const uint8_t *record)
{
    static std::atomic<uint32_t> s_logged;
    // One static buffer serves every call, so two stores must not run at the same time.
    static uint8_t s_raw[NC_IO_RAW_BYTES];
    char path[NC_IO_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/raw-partition0.bin", nc_io_hdd_root());
    if (n < 0 || (size_t)n >= sizeof path)
        return false;
    struct stat st;
    uint64_t size = stat(path, &st) == 0 ? (uint64_t)st.st_size : 0;
    if (size > NC_IO_RAW_BYTES)
        size = NC_IO_RAW_BYTES;
    // The image has to reach the end of the record's sector: a missing file has size 0 and is
    // written with 1536 + 512 = 2048 bytes.
    if (size < REFURB_OFFSET + 512)
        size = REFURB_OFFSET + 512;
    // The present contents are read first so that the sectors around the record survive the
    // replacement.
    if (!nc_io_raw_io(0, 0, s_raw, (uint32_t)size, false))
        return false;
    memcpy(s_raw + REFURB_OFFSET, record, 512);
    if (nc_write_file_atomic(path, s_raw, size) == 0)
        return true;
    char text[128];
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "raw partition0 write +%x: %s", REFURB_OFFSET, strerror_r(errno, text, sizeof text));
    return false;
}

// RefurbInfo, ValueLength, SetValue
static uint64_t ExReadWriteRefurbInfo(NcKernel *k, NcFrame *, const uint32_t *args)
{
    if (args[1] != 16)
        return STATUS_INVALID_PARAMETER;
    uint8_t record[512];
    // The full sector is read even for a write, because only its first 16 bytes come from the
    // title and the other 496 must be kept.
    nc_io_raw_io(0, REFURB_OFFSET, record, sizeof record, false);
    if (args[2] & 0xFF) {
        if (!nc_guest_read(k->vm, args[0], record, 16))
            return STATUS_ACCESS_VIOLATION;
        // The signature is set whatever the title passed in its first word, so that a later read
        // recognises the record.
        nc_wr32(record, REFURB_SIGNATURE);
        return refurb_store(record) ? 0 : STATUS_DISK_FULL;
    }
    // A disk that never had a record gives 16 zero bytes and success, not an error.
    if (nc_rd32(record) != REFURB_SIGNATURE)
        memset(record, 0, 16);
    return nc_guest_write(k->vm, args[0], record, 16) ? 0 : STATUS_ACCESS_VIOLATION;
}

// VolumeName
static uint64_t IoDismountVolumeByName(NcKernel *, NcFrame *, const uint32_t *)
{
    return 0;
}

// DeviceObject: as IoDismountVolumeByName, for a device object; any other object is refused.
static uint64_t IoDismountVolume(NcKernel *k, NcFrame *frame, const uint32_t *args)
{
    uint32_t type;
    if (!nc_ob_type_at(k, frame, "IoDismountVolume", args[0], &type))
        return STATUS_ACCESS_VIOLATION;
    return type == NC_OB_DEVICE ? 0 : NC_STATUS_OBJECT_TYPE_MISMATCH;
}

// Resets the device table, usage cache, cluster sizes and reported codes before binding. Calling
// it again while titles hold devices would therefore drop their names.
void nc_io_dir_register(NcKernel *k)
{
    g_dir = DirState{};
    nc_kernel_impl(k, "ExReadWriteRefurbInfo", ExReadWriteRefurbInfo);
    nc_kernel_impl(k, "IoDismountVolumeByName", IoDismountVolumeByName);
    nc_kernel_impl(k, "IoDismountVolume", IoDismountVolume);
    nc_kernel_impl(k, "NtQueryVolumeInformationFile", NtQueryVolumeInformationFile);
    nc_kernel_impl(k, "NtQueryDirectoryFile", NtQueryDirectoryFile);
    nc_kernel_impl(k, "IoQueryVolumeInformation", IoQueryVolumeInformation);
    nc_kernel_impl(k, "NtFsControlFile", NtControlFile);
    nc_kernel_impl(k, "NtDeviceIoControlFile", NtControlFile);
    nc_kernel_impl(k, "IoSynchronousDeviceIoControlRequest", IoSynchronousDeviceIoControlRequest);
    nc_kernel_impl(k, "NtOpenSymbolicLinkObject", NtOpenSymbolicLinkObject);
    nc_kernel_impl(k, "NtQuerySymbolicLinkObject", NtQuerySymbolicLinkObject);
    nc_kernel_impl(k, "ObReferenceObjectByName", ObReferenceObjectByName);
    nc_kernel_impl(k, "IoCreateDevice", IoCreateDevice);
    nc_kernel_impl(k, "IoDeleteDevice", IoDeleteDevice);
}
