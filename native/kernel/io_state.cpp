// The I/O side of savestates: the drain that quiets file reads before a save, the "FILE" section (the
// open-file table, the link table and the listings) and the cache partitions the cache store keeps.
#include "native/kernel/kstate.h"

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/rec.h"
#include "native/kernel/io_dir.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-native-state";

#define IO_STATE_POLL_US 1000
#define IO_STATE_PARTITIONS 10        // partitions 0-9
#define IO_STATE_FIRST_CACHE 3        // partitions 3-5 are the cache drives X, Y and Z
#define IO_STATE_LAST_CACHE 5
static const char k_partition_prefix[] = "\\Device\\Harddisk0\\Partition";

struct NcFileState {
    uint32_t nfiles;
};
static const NcField k_file_state_fields[] = {
    NC_FIELD(NcFileState, nfiles, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcFileState = NC_REC(NcFileState, k_file_state_fields);
static const NcField k_link_fields[] = {
    NC_FIELD(NcLink, name, NC_FIELD_U8, NC_IO_LINK_NAME, 1),
    NC_FIELD(NcLink, target, NC_FIELD_U8, NC_IO_LINK_TARGET, 1),
};
static const NcRec nc_rec_NcLink = NC_REC(NcLink, k_link_fields);
static const NcField k_disc_file_fields[] = {
    NC_FIELD(NcDiscFile, sector, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcDiscFile, size, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcDiscFile, attr, NC_FIELD_U8, 1, 1),
};
static const NcRec nc_rec_NcDiscFile = NC_REC(NcDiscFile, k_disc_file_fields);
static const NcField k_file_fields[] = {
    NC_FIELD(NcFile, used, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcFile, kind, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcFile, path, NC_FIELD_U8, NC_FILE_PATH, 1),
    NC_FIELD_SUB(NcFile, disc, nc_rec_NcDiscFile, 1, 1),
    NC_FIELD(NcFile, host, NC_FIELD_U8, NC_FILE_PATH, 1),
    NC_FIELD(NcFile, is_dir, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcFile, pos, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcFile, dir_next, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcFile, mask, NC_FIELD_U8, NC_FILE_MASK, 1),
    NC_FIELD(NcFile, partition, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcFile, old_path, NC_FIELD_U8, NC_FILE_OLD_PATH, 1),
    NC_FIELD(NcFile, old_size, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcFile, wrote, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcFile, nlisting, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcFile, async, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcFile, can_write, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcFile, del, NC_FIELD_BOOL, 1, 2),
    NC_FIELD(NcFile, no_buffering, NC_FIELD_BOOL, 1, 3),
    NC_FIELD(NcFile, access, NC_FIELD_U8, 1, 4),
    NC_FIELD(NcFile, share, NC_FIELD_U8, 1, 4),
    NC_FIELD(NcFile, saved_size, NC_FIELD_U64, 1, 4),
};
static const NcRec nc_rec_NcFile = NC_REC(NcFile, k_file_fields);
static const NcField k_dir_entry_fields[] = {
    NC_FIELD(DirEntry, name, NC_FIELD_U8, NC_DIR_NAME, 1),
    NC_FIELD(DirEntry, size, NC_FIELD_U64, 1, 1),
    NC_FIELD(DirEntry, dir, NC_FIELD_BOOL, 1, 1),
};
static const NcRec nc_rec_DirEntry = NC_REC(DirEntry, k_dir_entry_fields);

// ---- drain

// A game save being written: a written file on partition 1 outside its CACHE folder.
static bool writing_save(const NcFile *f)
{
    return f->used && f->kind == NC_FILE_HOST && f->partition == 1 && f->wrote &&
           !strstr(f->path, "\\partition1\\CACHE\\") && !strstr(f->path, "\\Partition1\\CACHE\\");
}

const char *nc_io_state_drain(NcKernel *kernel, uint64_t timeout_ns)
{
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        const NcFile *f = nc_io_file(i);
        if (writing_save(f)) {
            nc_log(k_tag, "%s is being written", f->path);
            return "the game is writing its save; try again in a moment";
        }
    }
    nc_io_set_drain(true);
    uint64_t end = nc_mono_ns() + timeout_ns;
    for (;;) {
        uint32_t in_flight, done;
        nc_io_reader_counts(&in_flight, &done);
        if (in_flight == done) {
            nc_io_set_drain(false);
            nc_irq_post_work();
            nc_io_poll(kernel);
            return nullptr;
        }
        if (nc_mono_ns() >= end)
            break;
        nc_usleep(IO_STATE_POLL_US);
    }
    nc_io_set_drain(false);
    return "a disc read did not finish";
}

// ---- cache partitions

uint32_t nc_io_cache_partitions()
{
    uint32_t mask = 0;
    const size_t n = sizeof k_partition_prefix - 1;
    NcLink *links = nc_io_links();
    for (uint32_t i = 0; i < NC_IO_MAX_LINKS; i++) {
        char c = links[i].target[n];
        if (links[i].name[0] && strncasecmp(links[i].target, k_partition_prefix, n) == 0 && c >= '3' && c <= '5')
            mask |= 1u << (c - '0');
    }
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        const NcFile *f = nc_io_file(i);
        if (f->used && f->kind == NC_FILE_HOST && f->partition >= IO_STATE_FIRST_CACHE &&
            f->partition <= IO_STATE_LAST_CACHE)
            mask |= 1u << f->partition;
    }
    return mask;
}

// ---- FILE

bool nc_file_state_save(NcBuf *buf)
{
    NcFileState st = {};
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++)
        st.nfiles += nc_io_file(i)->used;
    nc_rec_put(buf, &nc_rec_NcFileState, &st);
    nc_recs_put(buf, &nc_rec_NcLink, nc_io_links(), sizeof(NcLink), NC_IO_MAX_LINKS);
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        const NcFile *f = nc_io_file(i);
        if (!f->used)
            continue;
        nc_buf_put(buf, &i, 4);
        // The host file's size goes with it: a load tells the user when the file changed since.
        NcFile copy = *f;
        struct stat st;
        copy.saved_size = f->kind == NC_FILE_HOST && f->fd >= 0 && fstat(f->fd, &st) == 0 ? (uint64_t)st.st_size : 0;
        nc_rec_put(buf, &nc_rec_NcFile, &copy);
        if (f->listing)
            nc_recs_put(buf, &nc_rec_DirEntry, f->listing, sizeof(DirEntry), f->nlisting);
    }
    return true;
}

static void empty_table()
{
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        NcFile *f = nc_io_file(i);
        if (f->used && f->fd >= 0)
            nc_close(f->fd);
        free(f->listing);
        memset(f, 0, sizeof *f);
        f->fd = -1;
        *nc_io_window(i) = NcReadWindow{};
    }
    memset(nc_io_links(), 0, sizeof(NcLink) * NC_IO_MAX_LINKS);
}

// Where a kind-1 slot's host file is, from its guest path through the guarded builder, never from the
// host path the state stored: a state is outside input, and its path must stay inside its partition.
enum NcHostOf {
    HOST_FOUND,     // f->host names the place (the file itself may be missing)
    HOST_GONE,      // a folder on the way is missing, or is a file now
    HOST_OUTSIDE,   // the path can't lie inside its partition: damage
};

static NcHostOf host_of(NcFile *f)
{
    char canon[NC_FILE_PATH];
    const char *rest = nullptr;
    if (!nc_io_canon(f->path, canon, sizeof canon) || nc_io_device_of(canon, &rest) != f->partition ||
        f->partition < 1 || f->partition >= IO_STATE_PARTITIONS)
        return HOST_OUTSIDE;
    errno = 0;
    if (nc_io_host_path(f->partition, rest, f->host, sizeof f->host) >= 0)
        return HOST_FOUND;
    return errno == ENOENT || errno == ENOTDIR ? HOST_GONE : HOST_OUTSIDE;
}

// A set-aside copy lies directly in the root's ".overwrite" folder, with a name of digits and '-'.
static bool aside_ok(const char *path)
{
    char dir[NC_FILE_OLD_PATH];
    int n = snprintf(dir, sizeof dir, "%s/.overwrite/", nc_io_hdd_root());
    if (n < 0 || (size_t)n >= sizeof dir || strncmp(path, dir, (size_t)n) != 0 || !path[n])
        return false;
    return strspn(path + n, "0123456789-") == strlen(path + n);
}

// The refusal for a file the game had open that is gone or can't be opened; err is the host error.
static void file_fail(const NcFile *f, int err)
{
    nc_log(k_tag, "%s (%s) can't be opened again: %s", f->path, f->host, strerror(err));
    if (f->partition >= IO_STATE_FIRST_CACHE)
        nc_state_fail("the game's cache file %s is gone: another game has used its cache drive since this state was "
                      "saved", f->path);
    else if (err == ENOENT || err == ENOTDIR)
        nc_state_fail("the game's file %s is gone since the save", f->path);
    else
        nc_state_fail("a file the game had open, %s, can't be opened (%s)", f->path, strerror(err));
}

// The file's size against the one the state holds (states from version 4 hold it). A file the game had
// open only to read would show it other bytes than it read before: refused. One it could write is its
// own to write again (a save file it opened and fills later): the game goes on with it.
static bool same_size(const NcFile *f, uint64_t size, uint32_t version)
{
    if (version < 4 || size == f->saved_size)
        return true;
    nc_log(k_tag, "%s: %llu bytes at the save, %llu now%s", f->path, (unsigned long long)f->saved_size,
           (unsigned long long)size, f->can_write ? "; the game may write it, so it goes on with it" : "");
    if (f->can_write)
        return true;
    nc_state_fail("the game's file %s changed size since the save (%llu bytes, now %llu)", f->path,
                  (unsigned long long)f->saved_size, (unsigned long long)size);
    return false;
}

static bool reopen(NcFile *f, uint32_t version)
{
    f->fd = nc_open(f->host, O_RDWR | O_NOFOLLOW);
    if (f->fd < 0 && errno == ENOENT && version == 1 && f->partition >= IO_STATE_FIRST_CACHE) {
        f->fd = nc_open(f->host, O_RDWR | O_CREAT | O_NOFOLLOW);
        if (f->fd >= 0) {
            f->del = true;
            nc_log(k_tag, "%s: deleted while open when the state was saved; empty", f->path);
            return true;
        }
    }
    if (f->fd < 0) {
        file_fail(f, errno);
        return false;
    }
    struct stat st;
    return same_size(f, fstat(f->fd, &st) == 0 ? (uint64_t)st.st_size : 0, version);
}

// What a load of the same file will find, without opening anything: the cache drives come back with the
// state (the cache section, loaded before this one), every other file must be there as it was.
static bool reopenable(NcFile *f, uint32_t version)
{
    if (f->partition >= IO_STATE_FIRST_CACHE)
        return true;
    struct stat st;
    int err = 0;
    if (stat(f->host, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EISDIR;
    else if (access(f->host, R_OK | W_OK) != 0)
        err = errno;
    if (err) {
        file_fail(f, err);
        return false;
    }
    return same_size(f, (uint64_t)st.st_size, version);
}

// One entry of the table: its slot index, then its record and its listing (into a new listing when
// keep, else passed over). False, with the failure detail where there is one, for what no save writes.
static bool read_entry(NcRd *rd, uint32_t version, uint32_t *index, NcFile *f, bool keep)
{
    *index = NC_FILE_SLOTS;
    nc_rd_get(rd, index, 4);
    if (rd->overrun || *index >= NC_FILE_SLOTS)
        return false;
    memset(f, 0, sizeof *f);
    nc_rec_get(rd, &nc_rec_NcFile, f, version);
    if (version < 4) {
        // Saved before sharing was kept: the handle keeps every right it may have had and shares all.
        f->access = NC_SHARE_ALL;
        f->share = NC_SHARE_ALL;
    }
    f->fd = -1;
    f->path[NC_FILE_PATH - 1] = 0;
    f->host[NC_FILE_PATH - 1] = 0;
    f->mask[NC_FILE_MASK - 1] = 0;
    f->old_path[NC_FILE_OLD_PATH - 1] = 0;
    if (rd->overrun || !f->used || f->kind > NC_FILE_LINK || f->partition < -1 ||
        f->partition >= IO_STATE_PARTITIONS) {
        nc_state_fail("the state's open-file table is damaged");
        return false;
    }
    if (f->nlisting > 0) {
        uint64_t bytes = (uint64_t)f->nlisting * nc_rec_stored_size(&nc_rec_DirEntry, version);
        if (bytes > rd->length - rd->pos)
            return false;
        if (!keep)
            return nc_rd_ptr(rd, bytes) != nullptr;
        f->listing = (DirEntry *)calloc(f->nlisting, sizeof(DirEntry));
        if (!f->listing)
            return false;
        nc_recs_get(rd, &nc_rec_DirEntry, f->listing, sizeof(DirEntry), f->nlisting, version);
        for (uint32_t e = 0; e < f->nlisting; e++)
            f->listing[e].name[NC_DIR_NAME - 1] = 0;
    }
    return true;
}

// The host file of a kind-1 entry, or the refusal. Before a load (checking), a cache drive's folders
// may be missing yet: the load brings them back first.
static bool find_host(NcFile *f, uint32_t index, bool checking)
{
    NcHostOf where = f->kind == NC_FILE_HOST ? host_of(f) : HOST_FOUND;
    if (where == HOST_GONE && checking && f->partition >= IO_STATE_FIRST_CACHE)
        return true;
    if (where == HOST_OUTSIDE) {
        nc_log(k_tag, "file %u: its path %s leaves its partition; refused", index, f->path);
        nc_state_fail("the state's open-file table is damaged");
    } else if (where == HOST_GONE) {
        file_fail(f, ENOENT);
    }
    return where == HOST_FOUND;
}

bool nc_file_state_load(NcRd *rd, uint32_t version)
{
    NcFileState st = {};
    nc_rec_get(rd, &nc_rec_NcFileState, &st, version);
    empty_table();
    NcLink *links = nc_io_links();
    nc_recs_get(rd, &nc_rec_NcLink, links, sizeof(NcLink), NC_IO_MAX_LINKS, version);
    for (uint32_t i = 0; i < NC_IO_MAX_LINKS; i++) {
        links[i].name[NC_IO_LINK_NAME - 1] = 0;
        links[i].target[NC_IO_LINK_TARGET - 1] = 0;
    }
    if (rd->overrun || st.nfiles > NC_FILE_SLOTS)
        return false;
    for (uint32_t n = 0; n < st.nfiles; n++) {
        NcFile entry;
        uint32_t index;
        if (!read_entry(rd, version, &index, &entry, true))
            return false;
        NcFile *f = nc_io_file(index);
        if (f->used) {
            free(entry.listing);
            return false;
        }
        *f = entry;
        if (!find_host(f, index, false))
            return false;
        if (f->kind == NC_FILE_HOST && !f->is_dir && !reopen(f, version))
            return false;
        if (f->old_path[0]) {
            if (aside_ok(f->old_path) && access(f->old_path, F_OK) == 0) {
                nc_io_claim_overwrite_dir();
            } else {
                nc_log(k_tag, "%s: its overwritten bytes (%s) are gone", f->path, f->old_path);
                f->old_path[0] = 0;
                f->old_size = 0;
            }
        }
        if (nc_state_trace())
            nc_log(k_tag, "file %u: %s at %llu", index, f->path, (unsigned long long)f->pos);
    }
    return !rd->overrun;
}

bool nc_file_state_check(NcRd *rd, uint32_t version, const char *)
{
    NcFileState st = {};
    nc_rec_get(rd, &nc_rec_NcFileState, &st, version);
    nc_rd_ptr(rd, (uint64_t)NC_IO_MAX_LINKS * nc_rec_stored_size(&nc_rec_NcLink, version));
    if (rd->overrun || st.nfiles > NC_FILE_SLOTS)
        return false;
    static uint64_t taken[NC_FILE_SLOTS / 64];
    memset(taken, 0, sizeof taken);
    for (uint32_t n = 0; n < st.nfiles; n++) {
        NcFile entry;
        uint32_t index;
        if (!read_entry(rd, version, &index, &entry, false) || (taken[index / 64] >> (index % 64)) & 1)
            return false;
        taken[index / 64] |= 1ull << (index % 64);
        if (!find_host(&entry, index, true))
            return false;
        if (entry.kind == NC_FILE_HOST && !entry.is_dir && !reopenable(&entry, version))
            return false;
    }
    return !rd->overrun;
}
