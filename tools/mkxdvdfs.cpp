// mkxdvdfs: packs a host folder into an XDVDFS disc image, the format the disc reader opens.
//
//   mkxdvdfs [--volume-offset HEX] [--trim] DIR OUT.iso
//
// Layout of the image: the volume starts at the volume offset (0 unless asked otherwise; the other
// offsets are those of full disc images, where a video partition comes first). Within the volume:
// sectors 0-31 zero, the volume descriptor at sector 32, every directory from sector 33 on (parents
// before children), then every file's bytes, each starting at a sector. Each directory is a binary
// search tree ordered by upper-cased name, balanced, with its root entry at offset 0. The image ends at
// the sector after the last file, or with --trim right after the last file's last byte, as trimmed
// images do. The image is written under a temporary name and renamed over OUT.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native/core/le.h"

#define XD_SECTOR 2048u
#define XD_DESC_SECTOR 32u                  // the volume descriptor's sector within the volume
#define XD_NAME_MAX 255u                    // a name's length is one byte
#define XD_ENTRY_HEAD 14u                   // bytes of an entry before its name
#define XD_LINK_MAX 0xFFFEu                 // a link counts 4-byte units; 0xFFFF means "none"
#define XD_ATTR_DIR 0x10
#define XD_ATTR_FILE 0x20                   // archive, as mastering tools mark files
#define XD_COPY_CHUNK (1u << 20)

static const char k_magic[20] = {'M', 'I', 'C', 'R', 'O', 'S', 'O', 'F', 'T', '*',
                                 'X', 'B', 'O', 'X', '*', 'M', 'E', 'D', 'I', 'A'};

// Volume offsets the reader probes, in the order it tries them.
static const uint64_t k_volume_offsets[] = {0, 0x18300000, 0xFD90000, 0x2080000};

struct Node {
    char *name;        // name on the disc, as the host spells it
    char *host;        // host path
    bool dir;
    uint64_t size;     // file: its bytes; folder: its directory table's bytes (whole sectors)
    uint32_t sector;   // first sector within the volume
    Node *kids;        // folder: its entries, sorted by upper-cased name
    uint32_t nkids;
    uint8_t *table;    // folder: the encoded directory
    uint32_t *offsets; // folder: byte offset of each entry in the table, by index in kids
    int32_t *left;     // folder: tree links by index in kids; -1 = none
    int32_t *right;
};

static const char *g_out_tmp;   // the temporary image, removed on failure

static bool fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
static bool fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("mkxdvdfs: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return false;
}

static uint8_t upper(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? (uint8_t)(c - 32) : c;
}

// The disc compares names by ASCII upper case; other bytes as they are.
static int name_cmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        uint8_t x = upper((uint8_t)*a), y = upper((uint8_t)*b);
        if (x != y || x == 0)
            return (int)x - (int)y;
    }
}

static int node_cmp(const void *a, const void *b)
{
    return name_cmp(((const Node *)a)->name, ((const Node *)b)->name);
}

static char *join(const char *dir, const char *name)
{
    size_t a = strlen(dir), b = strlen(name);
    char *p = (char *)malloc(a + b + 2);
    if (!p)
        return nullptr;
    memcpy(p, dir, a);
    p[a] = '/';
    memcpy(p + a + 1, name, b + 1);
    return p;
}

// Symbolic links to files are packed as the files; links to folders are refused rather than followed,
// since a link back up the tree would never end.
static bool classify(Node *k)
{
    struct stat st;
    if (lstat(k->host, &st) != 0)
        return fail("%s: %s", k->host, strerror(errno));
    bool link = S_ISLNK(st.st_mode);
    if (link && stat(k->host, &st) != 0)
        return fail("%s: a broken symbolic link", k->host);
    if (S_ISDIR(st.st_mode)) {
        if (link)
            return fail("%s: a symbolic link to a folder (not followed)", k->host);
        k->dir = true;
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return fail("%s: not a regular file or a folder", k->host);
    if ((uint64_t)st.st_size > 0xFFFFFFFFu)
        return fail("%s: %llu bytes; a disc file holds at most 4 GiB - 1", k->host,
                    (unsigned long long)st.st_size);
    k->size = (uint64_t)st.st_size;
    return true;
}

// Reads a host folder into n->kids, recursively.
static bool scan(Node *n)
{
    DIR *d = opendir(n->host);
    if (!d)
        return fail("%s: can't open the folder: %s", n->host, strerror(errno));
    uint32_t cap = 0;
    bool ok = true;
    for (struct dirent *e; ok && (errno = 0, e = readdir(d));) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        size_t len = strlen(e->d_name);
        if (len > XD_NAME_MAX) {
            ok = fail("%s/%s: the name is longer than %u bytes", n->host, e->d_name, XD_NAME_MAX);
            break;
        }
        if (strchr(e->d_name, '\\')) {
            ok = fail("%s/%s: a name with a backslash can't be looked up on the disc", n->host, e->d_name);
            break;
        }
        if (n->nkids == cap) {
            cap = cap ? cap * 2 : 16;
            Node *k = (Node *)realloc(n->kids, cap * sizeof(Node));
            if (!k) {
                ok = fail("out of memory");
                break;
            }
            n->kids = k;
        }
        Node *k = &n->kids[n->nkids];
        memset(k, 0, sizeof *k);
        k->name = strdup(e->d_name);
        k->host = join(n->host, e->d_name);
        if (!k->name || !k->host) {
            free(k->name);
            free(k->host);
            ok = fail("out of memory");
            break;
        }
        n->nkids++;
        ok = classify(k);
    }
    if (ok && errno != 0)
        ok = fail("%s: can't list the folder: %s", n->host, strerror(errno));
    closedir(d);
    if (!ok)
        return false;
    if (n->nkids)
        qsort(n->kids, n->nkids, sizeof(Node), node_cmp);
    for (uint32_t i = 1; i < n->nkids; i++)
        if (name_cmp(n->kids[i - 1].name, n->kids[i].name) == 0)
            return fail("%s: \"%s\" and \"%s\" differ only in letter case; the disc can't tell them apart",
                        n->host, n->kids[i - 1].name, n->kids[i].name);
    for (uint32_t i = 0; i < n->nkids; i++)
        if (n->kids[i].dir && !scan(&n->kids[i]))
            return false;
    return true;
}

static uint32_t entry_bytes(const Node *k)
{
    return (XD_ENTRY_HEAD + (uint32_t)strlen(k->name) + 3u) & ~3u;
}

// A balanced tree over kids[lo, hi): its root is the middle; children go to left/right, and order
// receives the entries root first (pre-order), which is how they are placed in the table.
static int32_t build_tree(uint32_t lo, uint32_t hi, int32_t *left, int32_t *right, uint32_t *order,
                          uint32_t *norder)
{
    if (lo >= hi)
        return -1;
    uint32_t mid = lo + (hi - lo) / 2;
    order[(*norder)++] = mid;
    left[mid] = build_tree(lo, mid, left, right, order, norder);
    right[mid] = build_tree(mid + 1, hi, left, right, order, norder);
    return (int32_t)mid;
}

// Lays out the folder's entries and sizes its table. The entries' sectors are not known yet;
// encode_dir writes them once every sector is handed out.
static bool layout_dir(Node *n)
{
    uint32_t count = n->nkids;
    n->offsets = (uint32_t *)calloc(count + 1, sizeof(uint32_t));
    n->left = (int32_t *)calloc(count + 1, sizeof(int32_t));
    n->right = (int32_t *)calloc(count + 1, sizeof(int32_t));
    uint32_t *order = (uint32_t *)calloc(count + 1, sizeof(uint32_t));
    if (!n->offsets || !n->left || !n->right || !order) {
        free(order);
        return fail("out of memory");
    }
    uint32_t norder = 0;
    build_tree(0, count, n->left, n->right, order, &norder);
    uint64_t pos = 0;
    for (uint32_t i = 0; i < norder; i++) {
        const Node *k = &n->kids[order[i]];
        uint32_t len = entry_bytes(k);
        if (pos / XD_SECTOR != (pos + len - 1) / XD_SECTOR)   // entries never cross a sector
            pos = (pos / XD_SECTOR + 1) * XD_SECTOR;
        if (pos / 4 > XD_LINK_MAX) {
            free(order);
            return fail("%s: too many entries for one folder (its table passes %u bytes)", n->host,
                        XD_LINK_MAX * 4);
        }
        n->offsets[order[i]] = (uint32_t)pos;
        pos += len;
    }
    free(order);
    // An empty folder still gets one sector, all of it the "rest of the sector is empty" marker.
    n->size = pos == 0 ? XD_SECTOR : (pos + XD_SECTOR - 1) / XD_SECTOR * XD_SECTOR;
    return true;
}

static bool encode_dir(Node *n)
{
    const uint32_t *offsets = n->offsets;
    const int32_t *left = n->left, *right = n->right;
    n->table = (uint8_t *)malloc(n->size);
    if (!n->table)
        return fail("out of memory");
    memset(n->table, 0xFF, n->size);
    for (uint32_t i = 0; i < n->nkids; i++) {
        const Node *k = &n->kids[i];
        uint8_t *e = n->table + offsets[i];
        size_t len = strlen(k->name);
        nc_wr16(e + 0, left[i] < 0 ? 0 : (uint16_t)(offsets[left[i]] / 4));
        nc_wr16(e + 2, right[i] < 0 ? 0 : (uint16_t)(offsets[right[i]] / 4));
        nc_wr32(e + 4, k->sector);
        nc_wr32(e + 8, (uint32_t)k->size);
        e[12] = k->dir ? XD_ATTR_DIR : XD_ATTR_FILE;
        e[13] = (uint8_t)len;
        memcpy(e + XD_ENTRY_HEAD, k->name, len);
    }
    return true;
}

// Sizes every folder's table (parents before children) and hands out their sectors from *next on.
static bool place_dirs(Node *n, uint64_t *next)
{
    if (!layout_dir(n))
        return false;
    n->sector = (uint32_t)*next;
    *next += n->size / XD_SECTOR;
    for (uint32_t i = 0; i < n->nkids; i++)
        if (n->kids[i].dir && !place_dirs(&n->kids[i], next))
            return false;
    return true;
}

// Hands out file sectors in folder order; *end receives the volume byte just after the last file.
// An empty file takes no sector and records sector 0.
static void place_files(Node *n, uint64_t *next, uint64_t *end)
{
    for (uint32_t i = 0; i < n->nkids; i++) {
        Node *k = &n->kids[i];
        if (k->dir) {
            place_files(k, next, end);
        } else if (k->size) {
            k->sector = (uint32_t)*next;
            *end = *next * XD_SECTOR + k->size;
            *next += (k->size + XD_SECTOR - 1) / XD_SECTOR;
        }
    }
}

static bool encode_all(Node *n)
{
    bool ok = encode_dir(n);
    for (uint32_t i = 0; ok && i < n->nkids; i++)
        if (n->kids[i].dir)
            ok = encode_all(&n->kids[i]);
    return ok;
}

static bool write_at(int fd, const void *buf, size_t len, uint64_t pos)
{
    const uint8_t *p = (const uint8_t *)buf;
    while (len) {
        ssize_t w = pwrite(fd, p, len, (off_t)pos);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return fail("%s: writing failed: %s", g_out_tmp, w < 0 ? strerror(errno) : "no progress");
        p += w;
        len -= (size_t)w;
        pos += (uint64_t)w;
    }
    return true;
}

static bool copy_file(int out, const Node *k, uint64_t pos, uint8_t *buf)
{
    int in = open(k->host, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("%s: can't open: %s", k->host, strerror(errno));
    uint64_t done = 0;
    bool ok = true;
    while (ok) {
        ssize_t r = read(in, buf, XD_COPY_CHUNK);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            ok = fail("%s: reading failed: %s", k->host, strerror(errno));
        } else if (r == 0) {
            break;
        } else if (done + (uint64_t)r > k->size) {
            ok = fail("%s: the file grew while it was packed", k->host);
        } else {
            ok = write_at(out, buf, (size_t)r, pos + done);
            done += (uint64_t)r;
        }
    }
    close(in);
    if (ok && done != k->size)
        ok = fail("%s: the file shrank while it was packed", k->host);
    return ok;
}

static bool write_tree(int out, const Node *n, uint64_t volume, uint8_t *buf)
{
    if (!write_at(out, n->table, n->size, volume + (uint64_t)n->sector * XD_SECTOR))
        return false;
    for (uint32_t i = 0; i < n->nkids; i++) {
        const Node *k = &n->kids[i];
        bool ok = k->dir ? write_tree(out, k, volume, buf)
                         : k->size == 0 || copy_file(out, k, volume + (uint64_t)k->sector * XD_SECTOR, buf);
        if (!ok)
            return false;
    }
    return true;
}

// The output must not land inside the folder being packed: a second run would pack the first image.
static bool out_outside(const char *dir, const char *out)
{
    char *d = realpath(dir, nullptr);
    char *copy = strdup(out);
    if (!d || !copy) {
        free(d);
        free(copy);
        return fail("%s: %s", dir, strerror(errno));
    }
    char *slash = strrchr(copy, '/');
    const char *parent = slash ? (slash == copy ? "/" : (*slash = 0, copy)) : ".";
    char *p = realpath(parent, nullptr);
    bool ok = true;
    if (!p) {
        ok = fail("%s: the output's folder: %s", out, strerror(errno));
    } else {
        size_t n = strlen(d);
        if (strncmp(p, d, n) == 0 && (p[n] == 0 || p[n] == '/' || strcmp(d, "/") == 0))
            ok = fail("%s: the output lies inside the folder being packed", out);
    }
    free(d);
    free(copy);
    free(p);
    return ok;
}

static bool parse_offset(const char *s, uint64_t *out)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 16);
    bool ok = *s && *end == 0 && errno == 0 && s[0] != '-';
    for (size_t i = 0; ok && i < sizeof k_volume_offsets / sizeof k_volume_offsets[0]; i++)
        if (v == k_volume_offsets[i]) {
            *out = v;
            return true;
        }
    return fail("--volume-offset %s: must be one of the offsets a reader probes: 0, 18300000, FD90000, 2080000",
                s);
}

static int usage()
{
    fputs("usage: mkxdvdfs [--volume-offset HEX] [--trim] DIR OUT.iso\n", stderr);
    return 2;
}

static bool run(const char *dir, const char *out, uint64_t volume, bool trim)
{
    struct stat st;
    if (stat(dir, &st) != 0)
        return fail("%s: %s", dir, strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return fail("%s: not a folder", dir);
    if (!out_outside(dir, out))
        return false;

    Node root = {};
    root.name = (char *)"";
    root.host = (char *)dir;
    root.dir = true;
    if (!scan(&root))
        return false;

    uint64_t next = XD_DESC_SECTOR + 1;
    if (!place_dirs(&root, &next))
        return false;
    uint64_t end = next * XD_SECTOR;   // with no file bytes, the image ends after the last table
    place_files(&root, &next, &end);
    if (next > 0xFFFFFFFFu)
        return fail("%s: the files need %llu sectors; a disc numbers at most 2^32", dir,
                    (unsigned long long)next);
    if (!encode_all(&root))
        return false;

    uint64_t image = volume + (trim ? end : (end + XD_SECTOR - 1) / XD_SECTOR * XD_SECTOR);
    static char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp%d", out, (int)getpid()) >= (int)sizeof tmp)
        return fail("%s: the output path is too long", out);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail("%s: can't create: %s", tmp, strerror(errno));
    g_out_tmp = tmp;

    uint8_t desc[XD_SECTOR] = {};
    memcpy(desc, k_magic, sizeof k_magic);
    nc_wr32(desc + 0x14, root.sector);
    nc_wr32(desc + 0x18, (uint32_t)root.size);
    memcpy(desc + 0x7EC, k_magic, sizeof k_magic);   // the time stamp at 0x1C stays 0: images are reproducible

    uint8_t *buf = (uint8_t *)malloc(XD_COPY_CHUNK);
    bool ok = buf && write_at(fd, desc, sizeof desc, volume + XD_DESC_SECTOR * XD_SECTOR) &&
              write_tree(fd, &root, volume, buf);
    if (!buf)
        fail("out of memory");
    free(buf);
    // Sizing the file last leaves what was never written (the space before the volume, the reserved
    // sectors, the tails of sectors) as zeros, and drops the last sector's tail of a trimmed image.
    if (ok && ftruncate(fd, (off_t)image) != 0)
        ok = fail("%s: can't size the image: %s", tmp, strerror(errno));
    if (close(fd) != 0 && ok)
        ok = fail("%s: closing failed: %s", tmp, strerror(errno));
    if (ok && rename(tmp, out) != 0)
        ok = fail("%s: can't rename to %s: %s", tmp, out, strerror(errno));
    if (!ok)
        unlink(tmp);
    return ok;
}

int main(int argc, char **argv)
{
    uint64_t volume = 0;
    bool trim = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--trim") == 0) {
            trim = true;
        } else if (strcmp(argv[i], "--volume-offset") == 0 && i + 1 < argc) {
            if (!parse_offset(argv[++i], &volume))
                return 1;
        } else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            fail("unknown option %s", argv[i]);
            return usage();
        }
    }
    if (argc - i != 2)
        return usage();
    return run(argv[i], argv[i + 1], volume, trim) ? 0 : 1;
}
