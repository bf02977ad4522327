/*
 * Finds the XDVDFS volume in a disc image, walks its directory trees and reads files by sector and
 * offset, with host files and byte patches laid over them. nc_disc_open comes first; overlay files
 * are then added and sealed, and only a sealed overlay answers lookups. A lookup yields an
 * NcDiscFile whose sector decides the route of later reads: below NC_DISC_OVERLAY_SECTOR they go
 * to the image, from there up the sector names an overlay entry. nc_disc_read puts the patches on
 * top of either source, while nc_disc_read_file and nc_disc_read_orig leave them out.
 */
#include "native/core/disc.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/le.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_mods = "Morvo-native-mods";

static const char k_magic[] = "MICROSOFT*XBOX*MEDIA";
#define MAGIC_LEN 20
#define DESC_POS 0x10000u        // the volume descriptor: sector 32 of the volume
#define DESC_MAGIC2 0x7EC        // where the descriptor repeats the magic
// An entry's fixed part: two links at bytes 0 and 2, the sector at 4 and the name's length at 13,
// with the name right after it.
#define ENTRY_HEAD 14u
#define READ_TRIES 5             // failed reads in a row before an image read gives up
#define READ_RETRY_US 20000      // pause between them: lets a busy or waking host disk recover
#define OVERLAY_FIRST 64
#define PATCHES_FIRST 16
#define DAMAGE_LOG_MAX 16        // lines per kind of damaged image; a guest can repeat the lookups

// Where full disc images keep the game's volume (a video partition comes first); trimmed ones start with it.
static const uint64_t k_volume_offsets[] = {0, 0x18300000, 0xFD90000, 0x2080000};

static std::atomic<bool> g_trim_logged;   // the "read past the image's end" line went out

static uint8_t ascii_upper(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? (uint8_t)(c - 32) : c;
}

static char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
}

static bool damage_log_open(std::atomic<uint32_t> *count)
{
    // fetch_add returns the count before the call, so the values 0 to 15 pass even when threads
    // race. Relaxed order suffices because the count guards no other data.
    return count->fetch_add(1, std::memory_order_relaxed) < DAMAGE_LOG_MAX;
}

// Positioned reads until size bytes arrived. The end of the image reads as zeros (trimmed images stop
// after their last file's last byte, mid-sector).
static bool image_read(int fd, void *buf, size_t size, uint64_t pos)
{
    uint8_t *p = (uint8_t *)buf;
    int failures = 0;
    while (size > 0) {
        size_t want = size < NC_IO_MAX ? size : NC_IO_MAX;
        ssize_t r = nc_pread(fd, p, want, pos);
        if (r < 0) {
            // With READ_TRIES at 5, four failures in a row are each followed by a pause and the
            // fifth gives up; a read that delivers bytes clears the count.
            if (++failures < READ_TRIES) {
                nc_usleep(READ_RETRY_US);
                continue;
            }
            char text[128];
            nc_log(k_tag, "disc: reading %zu bytes at +0x%llx failed: %s", size, (unsigned long long)pos,
                   strerror_r(errno, text, sizeof text));
            return false;
        }
        if (r == 0) {
            if (!g_trim_logged.exchange(true))
                nc_log(k_tag, "disc: a read past the image's end at +0x%llx (a trimmed image): zeros",
                       (unsigned long long)pos);
            memset(p, 0, size);
            return true;
        }
        failures = 0;
        p += r;
        size -= (size_t)r;
        pos += (uint64_t)r;
    }
    return true;
}

bool nc_disc_open(NcDisc *disc, int fd)
{
    // Clearing the record also drops its overlay pointer, so overlay files and patches have to be
    // added after this call.
    memset(disc, 0, sizeof *disc);
    disc->fd = fd;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        char text[128];
        nc_log(k_tag, "disc: the image's size can't be read: %s", strerror_r(errno, text, sizeof text));
        return false;
    }
    disc->image_size = (uint64_t)end;
    for (uint64_t base : k_volume_offsets) {
        uint8_t desc[NC_DISC_SECTOR];
        size_t got = 0;
        while (got < sizeof desc) {
            // An offset past the image's end gives a short count here, and the next candidate is
            // tried; opening fails only when none fits.
            ssize_t r = nc_pread(fd, desc + got, sizeof desc - got, base + DESC_POS + got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        if (got < sizeof desc || memcmp(desc, k_magic, MAGIC_LEN) != 0 ||
            memcmp(desc + DESC_MAGIC2, k_magic, MAGIC_LEN) != 0)
            continue;
        if (nc_rd32(desc + 0x14) >= NC_DISC_OVERLAY_SECTOR) {   // where the overlay numbers its files
            nc_log(k_tag, "disc: the root directory at +0x%llx claims sector %u; a damaged image, skipped",
                   (unsigned long long)base, nc_rd32(desc + 0x14));
            continue;
        }
        disc->volume_offset = base;
        disc->root_sector = nc_rd32(desc + 0x14);
        disc->root_size = nc_rd32(desc + 0x18);
        nc_log(k_tag, "disc: XDVDFS at +0x%llx, root sector %u (%u bytes)", (unsigned long long)base,
               disc->root_sector, disc->root_size);
        return true;
    }
    nc_log(k_tag, "disc: no XDVDFS volume found");
    return false;
}

void nc_disc_close(NcDisc *disc)
{
    if (disc->fd >= 0)
        nc_close(disc->fd);
    disc->fd = -1;
}

// ---- directory walk

struct DirWalk {
    const uint8_t *dir;
    uint32_t size;
    uint8_t *visited;    // one bit per 4-byte unit
    uint32_t *stack;     // offsets; each is pushed at most once, so one slot per 4-byte unit suffices
    uint32_t depth;
};

// An entry claiming a sector where the overlay numbers its own files is damage: followed, it would read
// a mod file's bytes (or a host file's) in place of the disc's.
static bool usable(const DirWalk *w, uint32_t p)
{
    static std::atomic<uint32_t> s_overlay;
    if ((uint64_t)p + ENTRY_HEAD > w->size)
        return false;
    const uint8_t *e = w->dir + p;
    // Two links of 0xFFFF mark filler, not an entry.
    if (nc_rd16(e) == 0xFFFF && nc_rd16(e + 2) == 0xFFFF)
        return false;
    uint8_t len = e[13];
    if (len == 0 || (uint64_t)p + ENTRY_HEAD + len > w->size)
        return false;
    if (nc_rd32(e + 4) >= NC_DISC_OVERLAY_SECTOR) {
        if (damage_log_open(&s_overlay))
            nc_log(k_tag, "disc: an entry claims sector %u, past the disc's own; a damaged image, skipped",
                   nc_rd32(e + 4));
        return false;
    }
    return true;
}

static bool seen(const DirWalk *w, uint32_t p)
{
    // One bit stands for one 4-byte unit: offset 44 is unit 11, found in byte 1 as bit 3.
    return w->visited[p / 32] & (1u << ((p / 4) % 8));
}

static void mark(DirWalk *w, uint32_t p)
{
    w->visited[p / 32] |= (uint8_t)(1u << ((p / 4) % 8));
}

// A link is followed only to a usable entry not yet visited; offset receives its byte offset.
static bool follow(const DirWalk *w, uint16_t link, uint32_t *offset)
{
    // Links count 4-byte units from the start of the directory, so link 5 means byte 20; 0 and
    // 0xFFFF mean no child.
    if (link == 0 || link == 0xFFFF)
        return false;
    uint32_t p = (uint32_t)link * 4;
    // Refusing visited entries is what ends the walk on a damaged image whose links form a loop.
    if (!usable(w, p) || seen(w, p))
        return false;
    *offset = p;
    return true;
}

// Pushes p and then its chain of left children, so the entry that sorts first ends on top of the
// stack. Marking p before following its link stops an entry that points at itself.
static void push_chain(DirWalk *w, uint32_t p)
{
    for (;;) {
        mark(w, p);
        w->stack[w->depth++] = p;
        if (!follow(w, nc_rd16(w->dir + p), &p))
            return;
    }
}

// Returns true when fn stopped the walk; false covers a finished walk, a directory too small for
// an entry and a failed allocation. The entries passed to fn point into dir and last only as long
// as that buffer.
bool nc_disc_dir_each(const void *dir, uint32_t size, bool (*fn)(void *user, const NcXdvdfsEntry *entry),
                      void *user)
{
    if (size < ENTRY_HEAD)
        return false;
    DirWalk w = {};
    w.dir = (const uint8_t *)dir;
    w.size = size;
    w.visited = (uint8_t *)calloc(size / 32 + 1, 1);
    w.stack = (uint32_t *)malloc(((size_t)size / 4 + 1) * sizeof(uint32_t));
    bool stopped = false;
    if (!w.visited || !w.stack) {
        free(w.visited);
        free(w.stack);
        return false;
    }
    // Tree phase: in order, so names come out sorted.
    if (usable(&w, 0)) {
        push_chain(&w, 0);
        while (w.depth > 0 && !stopped) {
            // With root M, left child C and right child T, the stack starts as M, C: C is
            // reported, then M, and then T is pushed from M's right link.
            uint32_t p = w.stack[--w.depth];
            stopped = fn(user, (const NcXdvdfsEntry *)(w.dir + p));
            uint32_t next;
            if (!stopped && follow(&w, nc_rd16(w.dir + p + 2), &next))
                push_chain(&w, next);
        }
    }
    // Sweep phase: entries no link reaches, in position order.
    uint64_t p = 0;
    while (!stopped && p + ENTRY_HEAD <= size) {
        // An entry's head does not cross a sector boundary. Where fewer than 14 bytes remain, or
        // no usable entry lies, the sweep jumps to the next sector: from 2036 to 2048.
        if (p % NC_DISC_SECTOR > NC_DISC_SECTOR - ENTRY_HEAD || !usable(&w, (uint32_t)p)) {
            p = (p / NC_DISC_SECTOR + 1) * NC_DISC_SECTOR;
            continue;
        }
        if (!seen(&w, (uint32_t)p)) {
            mark(&w, (uint32_t)p);
            stopped = fn(user, (const NcXdvdfsEntry *)(w.dir + p));
        }
        // Steps over head and name, rounded up to 4: a 5-character name takes 19 bytes, so the
        // next entry is 20 further on.
        p += (ENTRY_HEAD + w.dir[p + 13] + 3u) & ~3u;
    }
    free(w.visited);
    free(w.stack);
    return stopped;
}

bool nc_disc_load_dir(NcDisc *disc, const NcDiscFile *dir, uint8_t **out, uint32_t *size)
{
    static std::atomic<uint32_t> s_big, s_past;
    // Overlay folders stop here because they have no table in the image. On success the caller
    // owns *out and frees it.
    if (dir->sector >= NC_DISC_OVERLAY_SECTOR || !(dir->attr & NC_DISC_ATTR_DIR) || dir->size == 0 ||
        disc->fd < 0)
        return false;
    if (dir->size > NC_DISC_DIR_MAX) {
        if (damage_log_open(&s_big))
            nc_log(k_tag, "disc: the directory at sector %u claims %u bytes; a damaged image, skipped",
                   dir->sector, dir->size);
        return false;
    }
    uint64_t pos = disc->volume_offset + (uint64_t)dir->sector * NC_DISC_SECTOR;
    // image_read would give only zeros here. A directory that merely ends past the image is
    // loaded, and its zeroed tail has name lengths of 0, which usable refuses.
    if (pos >= disc->image_size) {
        if (damage_log_open(&s_past))
            nc_log(k_tag, "disc: the directory at sector %u lies past the image's end; a damaged image, skipped",
                   dir->sector);
        return false;
    }
    uint8_t *buf = (uint8_t *)malloc(dir->size);
    if (!buf)
        return false;
    if (!image_read(disc->fd, buf, dir->size, pos)) {
        free(buf);
        return false;
    }
    *out = buf;
    *size = dir->size;
    return true;
}

// ---- image lookup

struct FindCtx {
    const char *name;
    size_t len;
    NcDiscFile *cur;
};

static bool find_entry(void *user, const NcXdvdfsEntry *e)
{
    FindCtx *c = (FindCtx *)user;
    // The wanted name points into the full path and is not terminated at len, so the lengths are
    // compared first and then len bytes, ignoring ASCII case.
    if (e->name_len != c->len)
        return false;
    const uint8_t *n = (const uint8_t *)nc_xdvdfs_name(e);
    for (size_t i = 0; i < c->len; i++)
        if (ascii_upper(n[i]) != ascii_upper((uint8_t)c->name[i]))
            return false;
    c->cur->sector = e->sector;
    c->cur->size = e->size;
    c->cur->attr = e->attr;
    return true;
}

static bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// Starts from the root, so an empty path finds the root itself. A component is searched in the
// directory cur describes, and the match replaces cur; a file with more path behind it fails in
// nc_disc_load_dir for want of the directory bit.
static bool disc_find(NcDisc *disc, const char *path, NcDiscFile *out)
{
    NcDiscFile cur = {disc->root_sector, disc->root_size, NC_DISC_ATTR_DIR};
    const char *p = path;
    for (;;) {
        while (is_sep(*p))
            p++;
        if (!*p)
            break;
        const char *q = p;
        while (*q && !is_sep(*q))
            q++;
        uint8_t *dir;
        uint32_t size;
        if (!nc_disc_load_dir(disc, &cur, &dir, &size))
            return false;
        FindCtx ctx = {p, (size_t)(q - p), &cur};
        bool found = nc_disc_dir_each(dir, size, find_entry, &ctx);
        free(dir);
        if (!found)
            return false;
        p = q;
    }
    *out = cur;
    return true;
}

bool nc_disc_find_orig(NcDisc *disc, const char *path, NcDiscFile *out)
{
    return disc_find(disc, path, out);
}

// ---- overlay

// Leading separators skipped, '/' as '\', runs of '\' as one, trailing '\' removed; key lower-case
// (ASCII letters only), path as given. False for a path longer than NC_DISC_PATH_MAX: a cut path would
// name another file.
static bool normalise(const char *in, char *key, char *path)
{
    while (is_sep(*in))
        in++;
    // "/Media//Maps/" becomes path "Media\Maps" and key "media\maps". Both are written in step and
    // have equal length, so an index into one fits the other.
    size_t n = 0;
    for (; *in; in++) {
        char c = *in == '/' ? '\\' : *in;
        if (c == '\\' && (n == 0 || path[n - 1] == '\\' || n == NC_DISC_PATH_MAX))
            continue;   // a separator at the limit is either trailing or followed by a refused character
        if (n == NC_DISC_PATH_MAX)
            return false;
        path[n] = c;
        key[n] = ascii_lower(c);
        n++;
    }
    while (n > 0 && path[n - 1] == '\\')
        n--;
    path[n] = 0;
    key[n] = 0;
    return true;
}

static NcDiscOverlay *overlay_of(NcDisc *disc)
{
    if (!disc->overlay)
        disc->overlay = (NcDiscOverlay *)calloc(1, sizeof(NcDiscOverlay));
    return disc->overlay;
}

static bool grow_entries(NcDiscOverlay *ov)
{
    if (ov->count < ov->capacity)
        return true;
    uint32_t cap = ov->capacity ? ov->capacity * 2 : OVERLAY_FIRST;
    if (cap < ov->capacity)
        return false;
    // realloc may move the array, so entry pointers taken before an append can go stale. When it
    // fails, the old array stays in use.
    void *p = realloc(ov->entries, (size_t)cap * sizeof(NcDiscOverlayFile));
    if (!p)
        return false;
    ov->entries = (NcDiscOverlayFile *)p;
    ov->capacity = cap;
    return true;
}

// Appends an entry whose key and path are the first len characters of key and path.
static NcDiscOverlayFile *append(NcDiscOverlay *ov, const char *key, const char *path, size_t len)
{
    if (!grow_entries(ov))
        return nullptr;
    NcDiscOverlayFile *e = &ov->entries[ov->count];
    memset(e, 0, sizeof *e);
    memcpy(e->key, key, len);
    memcpy(e->path, path, len);
    e->order = (int32_t)ov->count;
    e->host_fd = -1;
    ov->count++;
    return e;
}

bool nc_disc_overlay_file(NcDisc *disc, const char *disc_path, const char *host_path)
{
    NcDiscOverlay *ov = overlay_of(disc);
    char key[NC_DISC_PATH_MAX + 1], path[NC_DISC_PATH_MAX + 1];
    struct stat st;
    // A sealed overlay takes no more files, since its entry numbers are handed out as sectors.
    // Entry sizes are 32-bit, so a larger host file is refused.
    if (!ov || ov->sealed || !normalise(disc_path, key, path) || !key[0] || stat(host_path, &st) != 0 ||
        !S_ISREG(st.st_mode) || (uint64_t)st.st_size > 0xFFFFFFFFu)
        return false;
    char *copy = strdup(host_path);
    NcDiscOverlayFile *e = copy ? append(ov, key, path, strlen(key)) : nullptr;
    if (!e) {
        free(copy);
        return false;
    }
    // Both fields are set before the folder loop, because append there can move the entries and
    // leave e dangling.
    e->host_path = copy;
    e->size = (uint32_t)st.st_size;
    // The parent folders the image lacks become folder entries, so lookups and listings reach the file.
    for (size_t i = 0; key[i]; i++) {
        if (key[i] != '\\')
            continue;
        // For key "a\b\c.bin" the prefixes are "a" and "a\b". Repeats that come from several files
        // are merged by the seal.
        char prefix[NC_DISC_PATH_MAX + 1];
        memcpy(prefix, key, i);
        prefix[i] = 0;
        NcDiscFile f;
        if (!disc_find(disc, prefix, &f))
            append(ov, key, path, i);   // when the entries cannot grow the folder is skipped
        else if (!(f.attr & NC_DISC_ATTR_DIR))
            nc_log(k_tag_mods, "%s: %s is a file on the disc", disc_path, prefix);
    }
    return true;
}

// Insertion order breaks ties because qsort does not keep equal elements in sequence; the seal
// relies on later additions coming last.
static int ov_cmp(const void *a, const void *b)
{
    const NcDiscOverlayFile *x = (const NcDiscOverlayFile *)a, *y = (const NcDiscOverlayFile *)b;
    int c = strcmp(x->key, y->key);
    return c ? c : (x->order > y->order) - (x->order < y->order);
}

void nc_disc_overlay_seal(NcDisc *disc)
{
    NcDiscOverlay *ov = disc->overlay;
    if (!ov || ov->sealed)
        return;
    if (ov->count)
        qsort(ov->entries, ov->count, sizeof(NcDiscOverlayFile), ov_cmp);
    uint32_t kept = 0;
    // Equal keys are adjacent after the sort, and the survivors are compacted in place: kept does
    // not run ahead of i, so no unread entry is overwritten.
    for (uint32_t i = 0; i < ov->count; i++) {
        NcDiscOverlayFile *e = &ov->entries[i];
        NcDiscOverlayFile *last = kept ? &ov->entries[kept - 1] : nullptr;
        if (!last || strcmp(last->key, e->key) != 0) {
            ov->entries[kept++] = *e;
        } else if (e->host_path) {   // a file beats a folder, and a later file an earlier one
            // The entry being replaced is the owner of its host path, so the string is freed
            // before the overwrite.
            free(last->host_path);
            *last = *e;
        } else if (!last->host_path) {
            *last = *e;
        }
    }
    ov->count = kept;
    // From here on the entries keep their positions, which makes an index usable as a sector
    // number.
    ov->sealed = 1;
}

// Index of the sealed overlay's entry for key, or -1.
static int64_t overlay_index(const NcDiscOverlay *ov, const char *key)
{
    uint32_t lo = 0, hi = ov->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = strcmp(ov->entries[mid].key, key);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

bool nc_disc_find(NcDisc *disc, const char *path, NcDiscFile *out)
{
    NcDiscOverlay *ov = disc->overlay;
    char key[NC_DISC_PATH_MAX + 1], norm[NC_DISC_PATH_MAX + 1];
    // An unsealed overlay is passed over because the binary search needs sorted, unique keys. An
    // empty or too long path goes to the image as well.
    if (ov && ov->sealed && normalise(path, key, norm) && key[0]) {
        int64_t i = overlay_index(ov, key);
        if (i >= 0) {
            const NcDiscOverlayFile *e = &ov->entries[i];
            // Entry 3 becomes NC_DISC_OVERLAY_SECTOR + 3, and overlay_read subtracts the base
            // again to get back to the entry.
            out->sector = NC_DISC_OVERLAY_SECTOR + (uint32_t)i;
            out->size = e->size;
            out->attr = e->host_path ? NC_DISC_ATTR_FILE : NC_DISC_ATTR_DIR;
            return true;
        }
    }
    return disc_find(disc, path, out);
}

void nc_disc_overlay_list(NcDisc *disc, const char *folder,
                          void (*fn)(void *user, const char *name, uint64_t size, bool folder), void *user)
{
    NcDiscOverlay *ov = disc->overlay;
    char key[NC_DISC_PATH_MAX + 1], norm[NC_DISC_PATH_MAX + 1];
    if (!ov || !ov->sealed || !normalise(folder, key, norm))
        return;
    size_t k = strlen(key);
    for (uint32_t i = 0; i < ov->count; i++) {
        const NcDiscOverlayFile *e = &ov->entries[i];
        size_t skip = 0;
        if (k) {
            // For folder "maps", "maps\a.bin" passes while "maps2\a.bin" fails on the character
            // after the prefix.
            if (strncmp(e->key, key, k) != 0 || e->key[k] != '\\' || !e->key[k + 1])
                continue;
            skip = k + 1;
        }
        // A further separator means the entry lies deeper: "maps\sub\b.bin" is left out of the
        // listing for "maps".
        if (strchr(e->key + skip, '\\'))
            continue;
        fn(user, e->path + skip, e->size, e->host_path == nullptr);
    }
}

// ---- reading

static bool in_file(const NcDiscFile *file, uint64_t offset, uint64_t len)
{
    // Subtracting after the length check avoids the overflow that offset + len could have. With
    // size 100 and len 20, the last valid offset is 80.
    return len <= file->size && offset <= file->size - len;
}

static bool overlay_read(NcDisc *disc, const NcDiscFile *file, uint64_t offset, void *buf, uint64_t len)
{
    static std::atomic<uint32_t> s_open_failed;
    NcDiscOverlay *ov = disc->overlay;
    uint32_t index = file->sector - NC_DISC_OVERLAY_SECTOR;
    if (!ov || index >= ov->count || !ov->entries[index].host_path)
        return false;
    NcDiscOverlayFile *e = &ov->entries[index];
    // The host file is opened on its first read and the descriptor stays in the entry for later
    // ones. Threads may race to open it, so the slot is accessed atomically.
    std::atomic_ref<int32_t> slot(e->host_fd);
    int32_t fd = slot.load();
    if (fd < 0) {
        int32_t opened = nc_open(e->host_path, O_RDONLY);
        if (opened < 0) {
            if (damage_log_open(&s_open_failed))
                nc_log(k_tag_mods, "%s: can't open %s", e->key, e->host_path);
            return false;
        }
        int32_t expected = -1;
        // When the exchange fails, it stores the winner's descriptor in expected, which is used
        // below.
        if (slot.compare_exchange_strong(expected, opened)) {
            fd = opened;
        } else {   // another thread's first read won: keep one descriptor
            nc_close(opened);
            fd = expected;
        }
    }
    uint8_t *p = (uint8_t *)buf;
    while (len > 0) {
        size_t want = len < NC_IO_MAX ? (size_t)len : NC_IO_MAX;
        ssize_t r = nc_pread(fd, p, want, offset);
        // Unlike the image, a host file that ends early is a failure rather than zeros: it no
        // longer has the size recorded for it.
        if (r <= 0)
            return false;
        p += r;
        len -= (uint64_t)r;
        offset += (uint64_t)r;
    }
    return true;
}

bool nc_disc_read_file(NcDisc *disc, const NcDiscFile *file, uint64_t offset, void *buf, uint64_t len)
{
    if (!in_file(file, offset, len))
        return false;
    if (file->sector >= NC_DISC_OVERLAY_SECTOR)
        return overlay_read(disc, file, offset, buf, len);
    if (disc->fd < 0)
        return false;
    return image_read(disc->fd, buf, len, disc->volume_offset + (uint64_t)file->sector * NC_DISC_SECTOR + offset);
}

bool nc_disc_read_orig(NcDisc *disc, const NcDiscFile *file, uint64_t offset, void *buf, uint64_t len)
{
    if (file->sector >= NC_DISC_OVERLAY_SECTOR || !in_file(file, offset, len) || disc->fd < 0)
        return false;
    return image_read(disc->fd, buf, len, disc->volume_offset + (uint64_t)file->sector * NC_DISC_SECTOR + offset);
}

bool nc_disc_read(NcDisc *disc, const NcDiscFile *file, uint64_t offset, void *buf, uint64_t len)
{
    if (!nc_disc_read_file(disc, file, offset, buf, len))
        return false;
    const NcDiscOverlay *ov = disc->overlay;
    // Patches are laid on in the order they were added, so the later one wins where two overlap.
    for (uint32_t i = 0; ov && i < ov->patch_count; i++) {
        const NcDiscPatch *pt = &ov->patches[i];
        if (pt->sector != file->sector)
            continue;
        // Only the overlap is copied: for a read of bytes 100 to 149 and a patch of 20 bytes at
        // 140, from is 140 and to is 150, so 10 bytes go to buf + 40.
        uint64_t from = pt->offset > offset ? pt->offset : offset;
        uint64_t to = pt->offset + pt->len < offset + len ? pt->offset + pt->len : offset + len;
        if (from < to)
            memcpy((uint8_t *)buf + (from - offset), pt->bytes + (from - pt->offset), to - from);
    }
    return true;
}

bool nc_disc_overlay_patch(NcDisc *disc, const char *path, uint64_t offset, const void *bytes, uint32_t len)
{
    NcDiscOverlay *ov = overlay_of(disc);
    NcDiscFile f;
    // The patch is tied to the sector this lookup gives now. To patch a replacement file the
    // overlay must be sealed first, or the patch goes to the disc's own file of that name.
    if (!ov || len == 0 || !nc_disc_find(disc, path, &f) || (f.attr & NC_DISC_ATTR_DIR) || !in_file(&f, offset, len))
        return false;
    if (ov->patch_count == ov->patch_capacity) {
        uint32_t cap = ov->patch_capacity ? ov->patch_capacity * 2 : PATCHES_FIRST;
        void *p = cap > ov->patch_capacity ? realloc(ov->patches, (size_t)cap * sizeof(NcDiscPatch)) : nullptr;
        if (!p)
            return false;
        ov->patches = (NcDiscPatch *)p;
        ov->patch_capacity = cap;
    }
    // The patch keeps its own copy, so the caller's bytes are not needed after the call.
    uint8_t *copy = (uint8_t *)malloc(len);
    if (!copy)
        return false;
    memcpy(copy, bytes, len);
    ov->patches[ov->patch_count++] = {f.sector, offset, len, copy};
    return true;
}
