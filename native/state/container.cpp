/*
 * Builds a savestate file in memory and on disk, and takes one apart again. A write collects the
 * sections' bytes in buffers first, because the table in front of them holds their offsets,
 * lengths and CRCs; then head and buffers go to a temporary file that is renamed over the target.
 * A read maps the file, decodes the head, tests the table entries against the caller's section
 * table and, depending on the mode, hands sections to their check or load callbacks. Errors travel
 * as message pointers, null meaning success; they are literals or static buffers, so the caller
 * frees nothing and the next call may overwrite the text.
 */
#include "native/state/container.h"

#include "native/compat/compat.h"
#include "native/core/le.h"
#include "native/core/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static const char *const k_tag = "Morvo-native-state";

#define CONTAINER_HEAD_FIXED 12u       // magic, version, header length
#define CONTAINER_MIN_FILE 16u
#define CONTAINER_PATH_MAX 4096

// The widths add up to NC_STATE_HEADER_LEN: 4+128+4+4+12+8+4+4+8+8+1+32+48 = 265. The constant is
// written into the head and bounds the read, so a changed row needs a changed constant.
static const NcField k_info_fields[] = {
    NC_FIELD(NcStateInfo, title_id, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcStateInfo, xbe_path, NC_FIELD_U8, NC_STATE_XBE_PATH, 1),
    NC_FIELD(NcStateInfo, xbe_crc, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcStateInfo, xbe_size, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcStateInfo, xbe_spare, NC_FIELD_U8, 12, 1),
    NC_FIELD(NcStateInfo, disc_size, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcStateInfo, disc_crc, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcStateInfo, ram_size, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcStateInfo, guest_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcStateInfo, saved_at, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcStateInfo, point, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcStateInfo, core_version, NC_FIELD_U8, 32, 1),
    NC_FIELD(NcStateInfo, origin, NC_FIELD_U8, 48, 1),
};
const NcRec nc_rec_NcStateInfo = NC_REC(NcStateInfo, k_info_fields);

// ---- writing

static const char *write_failed(char *msg, const char *path, const char *tmp, int fd, int err)
{
    // fd is -1 when the caller has already closed it. err arrives by value because close and
    // unlink may overwrite errno before the message is built.
    if (fd >= 0)
        close(fd);
    unlink(tmp);
    snprintf(msg, NC_STATE_MSG, "can't write %s: %s", path, strerror(err));
    return msg;
}

// Retries interrupted and partial writes; through the host-call seam so tests can fail it.
static bool write_all(int fd, const uint8_t *p, uint64_t n)
{
    while (n > 0) {
        // One call takes at most 1 GiB, so the count fits size_t: 2.5 GiB need at least three
        // calls.
        ssize_t w = g_nc_host.write(fd, p, n > (1u << 30) ? (1u << 30) : (size_t)n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A write of zero bytes sets no errno; without this the caller's message would print a
            // stale error, and treating it as progress would loop forever.
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= (uint64_t)w;
    }
    return true;
}

// Runs in three stages, each skipped once result is set: save the rows into bufs, build the head,
// write the file. A section that fails to save therefore ends the call before the disk is touched.
const char *nc_state_write(const char *path, const NcStateInfo *info, const NcStateSection *table, uint32_t count)
{
    static char msg[NC_STATE_MSG];
    // calloc(0) may return null, which would look like a lack of memory. The zeroed buffers also
    // let rows without a save callback count as empty in the write loop and pass through the
    // cleanup.
    NcBuf *bufs = (NcBuf *)calloc(count ? count : 1, sizeof(NcBuf));
    if (!bufs)
        return "out of memory";
    const char *result = nullptr;
    NcBuf head = {};
    uint32_t written = 0;   // rows this build writes
    for (uint32_t i = 0; i < count && !result; i++) {
        if (!table[i].save)
            continue;
        written++;
        uint64_t t0 = nc_mono_ns();
        bool saved = table[i].save(&bufs[i]);
        if (nc_state_trace())
            nc_log(k_tag, "%s: %llu bytes in %.1f ms", table[i].name, (unsigned long long)bufs[i].length,
                   (nc_mono_ns() - t0) / 1e6);
        // Two separate failures: the callback refused, or it returned true although its buffer has
        // the failed flag set.
        if (!saved) {
            snprintf(msg, sizeof msg, "the %s state could not be saved", table[i].name);
            result = msg;
        } else if (bufs[i].failed) {
            snprintf(msg, sizeof msg, "out of memory saving the %s state", table[i].name);
            result = msg;
        }
    }
    if (!result) {
        uint8_t fixed[CONTAINER_HEAD_FIXED];
        memcpy(fixed, NC_STATE_MAGIC, 4);
        nc_wr32(fixed + 4, NC_STATE_CONTAINER);
        nc_wr32(fixed + 8, NC_STATE_HEADER_LEN);
        nc_buf_put(&head, fixed, sizeof fixed);
        nc_rec_put(&head, &nc_rec_NcStateInfo, info);
        uint8_t n[4];
        nc_wr32(n, written);
        nc_buf_put(&head, n, 4);
        // Offsets count from the start of the file. With 17 rows written, the first section starts
        // at 12 + 265 + 4 + 17 * 32 = 825 and the second at 825 plus the first one's length.
        uint64_t offset = CONTAINER_HEAD_FIXED + NC_STATE_HEADER_LEN + 4 + (uint64_t)written * NC_STATE_ENTRY_LEN;
        for (uint32_t i = 0; i < count; i++) {
            if (!table[i].save)
                continue;
            // Layout of the 32 bytes: tag at 0, version at 4, offset at 8, length at 16, CRC at
            // 24; the last four stay zero. entry_at reads the same positions, so both change
            // together.
            uint8_t e[NC_STATE_ENTRY_LEN] = {};
            memcpy(e, table[i].tag, 4);
            nc_wr32(e + 4, table[i].version);
            uint64_t len = bufs[i].length;
            memcpy(e + 8, &offset, 8);
            memcpy(e + 16, &len, 8);
            // An empty section keeps the start value 0, which is also what read_state computes
            // over zero bytes.
            uLong crc = crc32_z(0, Z_NULL, 0);
            if (len)
                crc = crc32_z(crc, bufs[i].data, len);
            nc_wr32(e + 24, (uint32_t)crc);
            nc_buf_put(&head, e, sizeof e);
            offset += len;
        }
        // One test after all the appends is enough, since the buffer keeps its failed flag.
        if (head.failed)
            result = "out of memory";
    }
    if (!result) {
        char tmp[CONTAINER_PATH_MAX];
        // snprintf returns the length the full name needs, so a result of sizeof tmp or more means
        // it was cut; a cut name could hit some other file. A negative result turns huge in the
        // cast and is refused too.
        if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp) {
            snprintf(msg, sizeof msg, "can't write %s: %s", path, strerror(ENAMETOOLONG));
            result = msg;
        } else {
            // O_TRUNC drops what an interrupted save may have left under the temporary name.
            int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                snprintf(msg, sizeof msg, "can't write %s: %s", path, strerror(errno));
                result = msg;
            }
            // The sections follow in table order, the order in which the offsets were added up
            // above; changing one loop without the other would make the entries point at the wrong
            // bytes.
            bool ok = fd >= 0 && write_all(fd, head.data, head.length);
            for (uint32_t i = 0; ok && i < count; i++)
                ok = bufs[i].length == 0 || write_all(fd, bufs[i].data, bufs[i].length);
            // The bytes reach the disk before the name points at them, so a crash leaves the old file.
            if (fd >= 0 && !result) {
                // When a write failed, the || skips fsync, so errno still holds the write's error.
                if (!ok || fsync(fd) != 0)
                    result = write_failed(msg, path, tmp, fd, errno);
                else if (close(fd) != 0)
                    result = write_failed(msg, path, tmp, -1, errno);
                else if (nc_rename(tmp, path) != 0)
                    result = write_failed(msg, path, tmp, -1, errno);
            }
        }
    }
    for (uint32_t i = 0; i < count; i++)
        nc_buf_free(&bufs[i]);
    free(bufs);
    nc_buf_free(&head);
    return result;
}

// ---- reading

struct Mapped {
    // Null when nothing is mapped; unmap_file accepts that.
    const uint8_t *data;
    uint64_t size;
};

// On false, m is empty and nothing needs unmapping, so callers return at once.
static bool map_file(const char *path, Mapped *m)
{
    *m = Mapped{};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The size test also keeps an empty file away from mmap, which refuses a length of zero.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= (off_t)CONTAINER_MIN_FILE;
    if (ok) {
        void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok)
            *m = Mapped{(const uint8_t *)p, (uint64_t)st.st_size};
    }
    // The mapping outlives the descriptor.
    close(fd);
    return ok;
}

static void unmap_file(Mapped *m)
{
    if (m->data)
        munmap((void *)m->data, m->size);
    *m = Mapped{};
}

// Expects rd at the start of the file and leaves it at the first table entry. info is cleared
// first, so a refused file may leave it empty or partly filled.
static bool read_head(NcRd *rd, NcStateInfo *info, uint32_t *count)
{
    uint8_t fixed[CONTAINER_HEAD_FIXED];
    *info = NcStateInfo{};
    if (!nc_rd_get(rd, fixed, sizeof fixed) || memcmp(fixed, NC_STATE_MAGIC, 4) != 0 ||
        nc_rd32(fixed + 4) != NC_STATE_CONTAINER)
        return false;
    uint32_t len = nc_rd32(fixed + 8);
    // A length of 300 reads the 265 known bytes and skips 35; 264 is refused, and so is a length
    // beyond the bytes left. That makes the unchecked record read below stay inside the file.
    if (len < NC_STATE_HEADER_LEN || len > rd->length - rd->pos)
        return false;
    nc_rec_get(rd, &nc_rec_NcStateInfo, info, 1);
    nc_rd_ptr(rd, len - NC_STATE_HEADER_LEN);   // a longer header of a later core: the rest is ignored
    // The file's text may fill its field without a terminator, and messages print core_version
    // with %s.
    info->xbe_path[sizeof info->xbe_path - 1] = 0;
    info->core_version[sizeof info->core_version - 1] = 0;
    info->origin[sizeof info->origin - 1] = 0;
    uint8_t n[4];
    if (!nc_rd_get(rd, n, 4))
        return false;
    *count = nc_rd32(n);
    return *count < NC_STATE_MAX_SECTIONS;
}

// info holds copies, so it stays valid after the unmapping. It is left untouched when the file
// can't be mapped.
bool nc_state_read_info(const char *path, NcStateInfo *info)
{
    Mapped m;
    if (!map_file(path, &m))
        return false;
    NcRd rd = nc_rd_make(m.data, m.size);
    uint32_t count;
    bool ok = read_head(&rd, info, &count);
    unmap_file(&m);
    return ok;
}

// A table entry decoded from the file. The tag has no terminator: compare four bytes and print it
// with %.4s.
struct Entry {
    char tag[4];
    uint32_t version;
    uint64_t offset;
    uint64_t length;
    uint32_t crc;
};

// The caller guarantees 32 readable bytes at p. They are copied out because the table is not
// aligned: behind a 265-byte header it starts at byte 281.
static Entry entry_at(const uint8_t *p)
{
    Entry e;
    memcpy(e.tag, p, 4);
    e.version = nc_rd32(p + 4);
    memcpy(&e.offset, p + 8, 8);
    memcpy(&e.length, p + 16, 8);
    e.crc = nc_rd32(p + 24);
    return e;
}

static const NcStateSection *row_of(const NcStateSection *table, uint32_t count, const char *tag)
{
    for (uint32_t i = 0; i < count; i++)
        if (memcmp(table[i].tag, tag, 4) == 0)
            return &table[i];
    return nullptr;
}

// A section's refusal: the detail its loader left, else the common message.
static const char *section_failed(char *msg, const NcStateSection *row)
{
    // read_state clears the detail before it begins, so text found here was left during the
    // current read.
    if (nc_state_fail_text()[0])
        nc_strlcpy(msg, nc_state_fail_text(), NC_STATE_MSG);
    else
        snprintf(msg, NC_STATE_MSG, "the %s state could not be restored", row->name);
    return msg;
}

// The last two are alternatives: READ_APPLY does not run the check callbacks, since each loop in
// read_state tests for its own mode.
enum NcReadMode {
    READ_VERIFY,   // the container's checks
    READ_CHECK,    // and each section's own check
    READ_APPLY,    // and every section restored
};

// Every entry is verified before the first load callback runs, so a damaged or cut file changes
// nothing in the console. A load that fails later stops the loop, and the rows before it stay
// restored.
static const char *read_state(const char *path, NcStateInfo *info, const NcStateSection *table, uint32_t count,
                              NcReadMode mode)
{
    static char msg[NC_STATE_MSG];
    Mapped m;
    if (!map_file(path, &m)) {
        snprintf(msg, sizeof msg, "can't read %s", path);
        return msg;
    }
    nc_state_fail_clear();
    const char *result = nullptr;
    NcRd rd = nc_rd_make(m.data, m.size);
    uint32_t n = 0;
    const uint8_t *tab = nullptr;
    if (!read_head(&rd, info, &n))
        result = "not a state this core can read (its container changed)";
    else if (!(tab = nc_rd_ptr(&rd, (uint64_t)n * NC_STATE_ENTRY_LEN)))
        result = "the state is cut short";
    for (uint32_t i = 0; i < n && !result; i++) {
        Entry e = entry_at(tab + (uint64_t)i * NC_STATE_ENTRY_LEN);
        const NcStateSection *row = row_of(table, count, e.tag);
        if (!row) {
            snprintf(msg, sizeof msg, "the state has a section this core doesn't know (%.4s)", e.tag);
            result = msg;
        } else if (e.version > row->version) {
            // For a row with version 5 and oldest 1, a file's version 6 ends here, 0 in the next
            // branch, and 1 to 5 go on.
            snprintf(msg, sizeof msg, "made by a newer core (%s): its %s state is version %u, this core reads up to %u",
                     info->core_version, row->name, e.version, row->version);
            result = msg;
        } else if (e.version < row->oldest) {
            snprintf(msg, sizeof msg, "made by an older core (%s): its %s state is version %u, this core reads %u and up",
                     info->core_version, row->name, e.version, row->oldest);
            result = msg;
        } else if (e.offset > m.size || e.length > m.size - e.offset) {
            // The length is compared with what remains because offset + length could wrap. In a
            // file of 1000 bytes, offset 900 with length 200 is refused as 200 > 100. The CRC test
            // reads these bytes, so it must come after.
            result = "the state is cut short";
        } else if ((uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), m.data + e.offset, e.length) != e.crc) {
            snprintf(msg, sizeof msg, "the state's %s section is damaged", row->name);
            result = msg;
        }
    }
    // Indexed by table row, so the caller's table may have at most 256 rows.
    const uint8_t *found[NC_STATE_MAX_SECTIONS] = {};   // per table row: its first entry
    for (uint32_t r = 0; r < count && !result; r++) {
        for (uint32_t i = 0; i < n && !found[r]; i++)
            if (memcmp(tab + (uint64_t)i * NC_STATE_ENTRY_LEN, table[r].tag, 4) == 0)
                found[r] = tab + (uint64_t)i * NC_STATE_ENTRY_LEN;
        // A row without a load callback is not required in the file.
        if (found[r] || !table[r].load)
            continue;
        if (table[r].optional) {
            nc_log(k_tag, "the state has no %s section (older than it): loaded without", table[r].name);
        } else {
            snprintf(msg, sizeof msg, "the state has no %s section", table[r].name);
            result = msg;
        }
    }
    // Checks get the same bounded view of the section that a load would.
    for (uint32_t r = 0; r < count && !result && mode == READ_CHECK; r++) {
        if (!table[r].check || !found[r])
            continue;
        Entry e = entry_at(found[r]);
        NcRd sec = nc_rd_make(m.data + e.offset, e.length);
        // A callback can return true after reading past its section's end; the overrun flag turns
        // that into a refusal.
        if (!table[r].check(&sec, e.version, path) || sec.overrun)
            result = section_failed(msg, &table[r]);
    }
    // Goes by table order, not the file's, so a row can rely on those above it being restored.
    for (uint32_t r = 0; r < count && !result && mode == READ_APPLY; r++) {
        if (!table[r].load) {
            if (found[r])
                nc_log(k_tag, "%s: not part of this build; passed over", table[r].name);
            continue;
        }
        if (!found[r]) {
            // Only optional rows get here, as a missing required one has already set result.
            if (table[r].absent)
                table[r].absent();
            continue;
        }
        Entry e = entry_at(found[r]);
        NcRd sec = nc_rd_make(m.data + e.offset, e.length);
        if (e.version != table[r].version)
            nc_log(k_tag, "%s: version %u read by a version %u core", table[r].name, e.version, table[r].version);
        if (!table[r].load(&sec, e.version) || sec.overrun)
            result = section_failed(msg, &table[r]);
    }
    // The sections were views into this mapping, so a callback must not keep pointers into them.
    unmap_file(&m);
    return result;
}

const char *nc_state_read(const char *path, NcStateInfo *info, const NcStateSection *table, uint32_t count)
{
    return read_state(path, info, table, count, READ_APPLY);
}

const char *nc_state_verify(const char *path, NcStateInfo *info, const NcStateSection *table, uint32_t count)
{
    return read_state(path, info, table, count, READ_VERIFY);
}

const char *nc_state_check(const char *path, NcStateInfo *info, const NcStateSection *table, uint32_t count)
{
    return read_state(path, info, table, count, READ_CHECK);
}

// Null also comes back when no section has the tag, in which case fn is never called. The first
// failure ends the search.
const char *nc_state_read_section(const char *path, const char *tag,
                                  bool (*fn)(NcRd *rd, uint32_t version, void *user), void *user)
{
    Mapped m;
    if (!map_file(path, &m))
        return "can't read the state";
    NcRd rd = nc_rd_make(m.data, m.size);
    NcStateInfo info;
    uint32_t n = 0;
    const char *result = nullptr;
    const uint8_t *tab = nullptr;
    if (!read_head(&rd, &info, &n))
        result = "not a state";
    else
        tab = nc_rd_ptr(&rd, (uint64_t)n * NC_STATE_ENTRY_LEN);
    for (uint32_t i = 0; tab && i < n && !result; i++) {
        Entry e = entry_at(tab + (uint64_t)i * NC_STATE_ENTRY_LEN);
        if (memcmp(e.tag, tag, 4) != 0)
            continue;
        // read_state's checks don't run on this path, so the bounds are tested here before fn sees
        // the bytes.
        if (e.offset > m.size || e.length > m.size - e.offset) {
            result = "cut short";
            continue;
        }
        NcRd sec = nc_rd_make(m.data + e.offset, e.length);
        if (!fn(&sec, e.version, user))
            result = "the section can't be read";
    }
    unmap_file(&m);
    return result;
}
