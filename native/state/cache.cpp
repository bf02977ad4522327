/*
 * Saves the host folders behind the cache partitions into a state section and puts them back. File
 * contents stay out of the section: each is kept once, gzipped and named by its hash, in a "blobs"
 * folder beside the state, while the section carries raw partition bytes and lists of folders and
 * files. An index in the blob folder remembers the hash a file had at a given size and time, so
 * save and load can pass over unchanged files. The check parses a section as load does but leaves
 * the drives alone, and garbage collection deletes blobs that no state in the folder names.
 */
#include "native/state/cache.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/thread.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kstate.h"
#include "native/state/container.h"
#include "native/state/state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

static const char *const k_tag = "Morvo-native-state";

#define CACHE_FIRST 3                  // partitions 3-5 hold folders and files
#define CACHE_CHUNK (16u << 20)        // a stored file is read and hashed this much at a time
#define CACHE_PIECE (4u << 20)         // and compressed in pieces this long, one thread each
#define CACHE_PIECES (CACHE_CHUNK / CACHE_PIECE)
// 32 KiB is the largest distance deflate can refer back, so a longer dictionary would gain
// nothing.
#define CACHE_DICT 32768u              // each piece starts with the 32 KiB before it as dictionary
#define CACHE_COPY (1u << 20)          // copy-back reads
#define CACHE_INDEX_MAGIC "QVI2"
#define CACHE_INDEX_REC 304u
#define CACHE_KEY 264
#define CACHE_HOST 4096               // host paths built here: a folder below and a relative path
#define CACHE_FOLDER 600              // the hard-disk root (255) or a state path (511) with what follows
#define CACHE_GC_YOUNG_S 600          // blobs this recent stay: another process's save may be about to name them

struct NcCacheState {
    uint32_t nparts;
};
// Heads one partition in the section. After it come raw_len raw bytes, then ndirs folder records,
// then nfiles file records; save, load and garbage collection all depend on this order.
struct NcCachePart {
    uint32_t part;
    uint32_t raw_len;
    uint32_t ndirs;
    uint32_t nfiles;
};
struct NcCacheDir {
    char path[NC_CACHE_PATH];
};
// One remembered file, under a key of partition and path such as "3/dir/name". mtime_ns is the
// time the state holds and seen_ns the time the host file system reported afterwards. Both save
// and load ask for the two to equal the file's present time, so a record in which they differ
// matches nothing and the file is handled anew.
struct NcCacheIndexRec {
    char key[CACHE_KEY];
    uint64_t size;
    uint64_t mtime_ns;
    uint64_t seen_ns;
    uint8_t hash[16];
};
// 264 + 3 * 8 + 16 = 304, with no padding. Records are written to disk as they lie in memory, so a
// change of layout changes the size in the index header, and index_load then ignores older files.
static_assert(sizeof(NcCacheIndexRec) == CACHE_INDEX_REC, "index record");

static const NcField k_state_fields[] = {NC_FIELD(NcCacheState, nparts, NC_FIELD_U32, 1, 1)};
static const NcRec nc_rec_NcCacheState = NC_REC(NcCacheState, k_state_fields);
static const NcField k_part_fields[] = {
    NC_FIELD(NcCachePart, part, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCachePart, raw_len, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCachePart, ndirs, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCachePart, nfiles, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcCachePart = NC_REC(NcCachePart, k_part_fields);
static const NcField k_dir_fields[] = {NC_FIELD(NcCacheDir, path, NC_FIELD_U8, NC_CACHE_PATH, 1)};
static const NcRec nc_rec_NcCacheDir = NC_REC(NcCacheDir, k_dir_fields);
static const NcField k_file_fields[] = {
    NC_FIELD(NcCacheFile, path, NC_FIELD_U8, NC_CACHE_PATH, 1),
    NC_FIELD(NcCacheFile, size, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcCacheFile, mtime_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcCacheFile, hash, NC_FIELD_U8, 16, 1),
};
static const NcRec nc_rec_NcCacheFile = NC_REC(NcCacheFile, k_file_fields);

// A blob folder's index: room for cap records, n used.
struct NcCacheIndex {
    NcCacheIndexRec *recs;
    uint32_t n, cap;
};

// Save and load share this without a lock, so they must not run at the same time. The array is
// kept between calls; index_load only sets the count back to 0.
static NcCacheIndex g_index;   // the index of the folder a save or load works on

// ---- listing

// One partition folder: folders and files in depth-first order (a folder before its contents), and the
// symbolic links met, which are never followed and never stored.
struct NcCacheList {
    NcCacheDir *dirs;
    uint32_t ndirs, capdirs;
    NcCacheFile *files;
    // Kept apart from NcCacheFile because that record goes into the section as a whole, and this
    // time belongs only in the index.
    uint64_t *seen_ns;   // parallel to files
    // seen_ns has a capacity of its own, since grow enlarges one array at a time and the second
    // enlargement can fail after the first succeeded.
    uint32_t nfiles, capfiles, capseen;
    NcCacheDir *links;
    uint32_t nlinks, caplinks;
    bool oom;
};

static void list_free(NcCacheList *l)
{
    free(l->dirs);
    free(l->files);
    free(l->seen_ns);
    free(l->links);
    *l = NcCacheList{};
}

// Makes sure that there is room for one more element after n. Capacity goes first, 2 * first, 4 *
// first and so on. On failure the array and its capacity stay as they were, so the caller can
// still use and free it. New elements are uninitialised, and elements are moved by realloc, so T
// must be plain data.
template <typename T>
static bool grow(T **arr, uint32_t n, uint32_t *cap, uint32_t first)
{
    if (n < *cap)
        return true;
    uint32_t c = *cap ? *cap * 2 : first;
    T *p = (T *)realloc(*arr, (size_t)c * sizeof(T));
    if (!p)
        return false;
    *arr = p;
    *cap = c;
    return true;
}

// Nanoseconds since 1970: 5 s and 7 ns give 5000000007. Times before 1970 become 0, as the stored
// field is unsigned.
static uint64_t mtime_of(const struct stat &st)
{
    return st.st_mtim.tv_sec < 0 ? 0 : (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
}

// Appends everything below folder/rel to the list, calling itself for each subfolder. rel is "" at
// the top and otherwise relative to folder, which is also the form in which names are stored. A
// folder that can't be opened adds nothing and is no error, so a partition without a host folder
// is listed as empty.
static void walk(const char *folder, const char *rel, NcCacheList *l)
{
    char path[CACHE_HOST];
    snprintf(path, sizeof path, rel[0] ? "%s/%s" : "%s", folder, rel);
    DIR *d = opendir(path);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (l->oom)
            break;
        // Covers "." and "..", without which the recursion would not end, and other names with a
        // leading dot. Those are therefore not saved, and a load neither sees nor deletes them.
        if (e->d_name[0] == '.')
            continue;
        char sub[NC_CACHE_PATH + 1];
        int n = snprintf(sub, sizeof sub, rel[0] ? "%s/%s" : "%s%s", rel, e->d_name);
        // A name that doesn't fit the record with its terminator is left out, since a cut name
        // would point to another file.
        if (n < 0 || n >= NC_CACHE_PATH)
            continue;
        char host[CACHE_HOST];
        snprintf(host, sizeof host, "%s/%s", folder, sub);
        struct stat st;
        // lstat reports a link as itself, so the walk can't leave the folder through one or go
        // round in a circle.
        if (lstat(host, &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            if (!grow(&l->links, l->nlinks, &l->caplinks, 16)) {
                // The flag stops the callers further up the recursion too, while each level still
                // closes its own directory handle.
                l->oom = true;
                break;
            }
            l->links[l->nlinks] = NcCacheDir{};
            nc_strlcpy(l->links[l->nlinks++].path, sub, NC_CACHE_PATH);
        } else if (S_ISDIR(st.st_mode)) {
            if (!grow(&l->dirs, l->ndirs, &l->capdirs, 16)) {
                l->oom = true;
                break;
            }
            l->dirs[l->ndirs] = NcCacheDir{};   // the whole record is stored: no heap bytes after the name
            nc_strlcpy(l->dirs[l->ndirs++].path, sub, NC_CACHE_PATH);
            // The folder's own record is already in the list, so parents stand before their
            // children. load_part relies on that: it creates folders going forward and removes
            // them going backward.
            walk(folder, sub, l);
        } else if (S_ISREG(st.st_mode)) {
            // Both arrays need room before either gets an element, as nfiles counts for the two
            // together.
            if (!grow(&l->files, l->nfiles, &l->capfiles, 32) || !grow(&l->seen_ns, l->nfiles, &l->capseen, 32)) {
                l->oom = true;
                break;
            }
            NcCacheFile *f = &l->files[l->nfiles];
            *f = NcCacheFile{};
            nc_strlcpy(f->path, sub, NC_CACHE_PATH);
            f->size = (uint64_t)st.st_size;
            f->mtime_ns = mtime_of(st);
            // The count moves only here, once both entries are filled in.
            l->seen_ns[l->nfiles++] = f->mtime_ns;
        }
    }
    closedir(d);
}

// ---- index

static void index_load(NcCacheIndex *x, const char *blobs)
{
    // A missing index, or one with another magic or record size, leaves the list empty. That costs
    // only time: save hashes the files again and load copies them again.
    x->n = 0;
    char path[CACHE_HOST];
    snprintf(path, sizeof path, "%s/index", blobs);
    int fd = nc_open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return;
    uint8_t head[8];
    uint32_t size = 0;
    if (read(fd, head, 8) == 8 && memcmp(head, CACHE_INDEX_MAGIC, 4) == 0 && (memcpy(&size, head + 4, 4), size) == CACHE_INDEX_REC) {
        NcCacheIndexRec r;
        // Stops at the first incomplete record and keeps those before it.
        while (read(fd, &r, sizeof r) == (ssize_t)sizeof r) {
            if (!grow(&x->recs, x->n, &x->cap, 64))
                break;
            // The key comes from disk, and index_find runs strcmp on it, so a terminator is
            // forced.
            r.key[CACHE_KEY - 1] = 0;
            x->recs[x->n++] = r;
        }
    }
    nc_close(fd);
}

// Writes a temporary file, syncs it and renames it over the index, so that an interrupted write
// leaves the old index in place. Errors aren't reported, because the index only saves work.
static void index_save(const NcCacheIndex *x, const char *blobs)
{
    char path[CACHE_HOST], tmp[CACHE_HOST + 8];
    snprintf(path, sizeof path, "%s/index", blobs);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    uint8_t head[8];
    memcpy(head, CACHE_INDEX_MAGIC, 4);
    uint32_t size = CACHE_INDEX_REC;
    memcpy(head + 4, &size, 4);
    bool ok = write(fd, head, 8) == 8 &&
              write(fd, x->recs, (size_t)x->n * sizeof *x->recs) == (ssize_t)((size_t)x->n * sizeof *x->recs);
    // The call stands before "&& ok" so that the sync and the close run even after a failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || nc_rename(tmp, path) != 0)
        unlink(tmp);
}

// Linear search. The pointer goes into the array, so an index_put that enlarges the array makes it
// invalid.
static NcCacheIndexRec *index_find(NcCacheIndex *x, const char *key)
{
    for (uint32_t i = 0; i < x->n; i++)
        if (strcmp(x->recs[i].key, key) == 0)
            return &x->recs[i];
    return nullptr;
}

static void index_put(const char *key, uint64_t size, uint64_t mtime, uint64_t seen, const uint8_t *hash)
{
    NcCacheIndexRec *r = index_find(&g_index, key);
    if (!r) {
        // Without memory the record is simply not kept, and the file is hashed or copied again
        // next time.
        if (!grow(&g_index.recs, g_index.n, &g_index.cap, 64))
            return;
        r = &g_index.recs[g_index.n++];
        *r = NcCacheIndexRec{};
        nc_strlcpy(r->key, key, sizeof r->key);
    }
    r->size = size;
    r->mtime_ns = mtime;
    r->seen_ns = seen;
    memcpy(r->hash, hash, 16);
}

// ---- blobs

static void hex(const uint8_t *hash, char *out)
{
    // Each byte adds two digits and a terminator that the next one overwrites, so out needs 33
    // bytes.
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", hash[i]);
}

// 0 none, 1 an uncompressed blob, 2 a gzip blob; out gets the path.
static int blob_find(const char *blobs, const uint8_t *hash, uint64_t size, char *out, size_t room)
{
    // Looks for the gzip form first, then for the plain one. save writes only the gzip form; the
    // plain one is still accepted for reading. The length is tested but not the content, which
    // keeps this cheap enough to call for every listed file.
    char h[33];
    hex(hash, h);
    snprintf(out, room, "%s/%s.gz", blobs, h);
    int fd = nc_open(out, O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) {
        struct stat st;
        uint32_t tail = 0;
        // 18 bytes are the gzip header of 10 and the trailer of 8. The last four hold the
        // uncompressed length modulo 2^32, hence the cast: a 5 GiB file has 1073741824 there.
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 18 &&
                  nc_pread(fd, &tail, 4, (uint64_t)st.st_size - 4) == 4 && tail == (uint32_t)size;
        nc_close(fd);
        if (ok)
            return 2;
    }
    // When nothing is found, out keeps this path without ".gz", which is why the callers' messages
    // add "[.gz]" to it.
    snprintf(out, room, "%s/%s", blobs, h);
    struct stat st;
    if (lstat(out, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == size)
        return 1;
    return 0;
}

// One piece of a blob, compressed on its own thread into its own block.
struct NcPzPiece {
    // in and dict point into pz_file's buffer, which must stay unchanged until the piece is done.
    // out belongs to the piece, is used again for the next chunk and is freed at the end of
    // pz_file.
    const uint8_t *in;
    uint32_t len;
    const uint8_t *dict;
    uint32_t dict_len;
    bool final;
    uint8_t *out;
    uint32_t out_len, out_room;
    uint32_t crc;
    bool ok;
    pthread_t thread;
    bool started;
};

// Runs as a thread or as a direct call. A piece that isn't final ends with a sync flush, which
// closes on a byte boundary without ending the stream, so the outputs written one after another
// form a single deflate stream. The result goes into p->ok; the return value carries nothing.
static void *pz_piece(void *arg)
{
    NcPzPiece *p = (NcPzPiece *)arg;
    p->ok = false;
    z_stream zs = {};
    // Level 1 favours speed. The negative window size asks for raw deflate, because pz_file writes
    // one gzip header and one trailer around all the pieces.
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    // The extra 16 bytes leave room for the empty block that a sync flush adds.
    uint32_t need = (uint32_t)deflateBound(&zs, p->len) + 16;
    if (p->out_room < need) {
        free(p->out);
        p->out = (uint8_t *)malloc(need);
        // After a failed allocation the room is 0, so that a later call doesn't take the block for
        // usable.
        p->out_room = p->out ? need : 0;
    }
    // Must come before the first deflate call. A reader needs no dictionary: these bytes stand
    // right before the piece in the file, so they are already in its window when it gets there.
    if (p->out && (!p->dict_len || deflateSetDictionary(&zs, p->dict, p->dict_len) == Z_OK)) {
        zs.next_in = (Bytef *)p->in;
        zs.avail_in = p->len;
        zs.next_out = p->out;
        zs.avail_out = p->out_room;
        int r = deflate(&zs, p->final ? Z_FINISH : Z_SYNC_FLUSH);
        p->ok = (p->final ? r == Z_STREAM_END : r == Z_OK) && zs.avail_in == 0;
        p->out_len = p->out_room - zs.avail_out;
    }
    deflateEnd(&zs);
    p->crc = (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), p->in, p->len);
    return nullptr;
}

// Continues after short writes and interrupts. A write of 0 bytes counts as a failure, since
// trying again could loop forever.
static bool write_all(int fd, const uint8_t *p, uint64_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (uint64_t)w;
    }
    return true;
}

// Hashes and compresses a host file in one pass into the blob folder's ".tmp"; hash gets its content hash.
static bool pz_file(const char *host, const char *tmp, uint8_t *hash)
{
    // Works through the file in chunks of 16 MiB, each split into up to four pieces compressed at
    // the same time. On failure the temporary file may be left half written, and removing it is up
    // to the caller.
    int in = nc_open(host, O_RDONLY | O_NOFOLLOW);
    int out = in >= 0 ? open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    XXH3_state_t *xs = XXH3_createState();
    uint8_t *buf = (uint8_t *)malloc(CACHE_CHUNK + CACHE_DICT);
    struct stat st;
    bool ok = in >= 0 && out >= 0 && xs && buf && fstat(in, &st) == 0 && XXH3_128bits_reset(xs) == XXH_OK;
    static const uint8_t k_gzip_head[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 4, 3};
    ok = ok && write_all(out, k_gzip_head, sizeof k_gzip_head);
    NcPzPiece pieces[CACHE_PIECES] = {};
    uint64_t size = ok ? (uint64_t)st.st_size : 0, done = 0;
    uint32_t crc = (uint32_t)crc32_z(0, Z_NULL, 0), dict_len = 0;
    while (ok) {
        // A file of 40 MiB gives chunks of 16, 16 and 8 MiB.
        uint32_t chunk = (uint32_t)(size - done < CACHE_CHUNK ? size - done : CACHE_CHUNK);
        uint8_t *data = buf + CACHE_DICT;
        for (uint32_t got = 0; ok && got < chunk;) {
            ssize_t r = read(in, data + got, chunk - got);
            if (r < 0 && errno == EINTR)
                continue;
            ok = r > 0;   // the file shrank: a failure
            got += r > 0 ? (uint32_t)r : 0;
        }
        if (!ok)
            break;
        // The hash covers the uncompressed bytes, so a blob's name doesn't depend on how it was
        // compressed.
        XXH3_128bits_update(xs, data, chunk);
        bool last = done + chunk == size;
        // A chunk of 10 MiB gives 3 pieces of 4, 4 and 2 MiB. An empty file still gets one piece
        // of length 0, which is final and so ends the stream properly.
        uint32_t n = chunk ? (chunk + CACHE_PIECE - 1) / CACHE_PIECE : 1;
        for (uint32_t i = 0; i < n; i++) {
            NcPzPiece *p = &pieces[i];
            p->in = data + (uint64_t)i * CACHE_PIECE;
            p->len = i + 1 < n ? CACHE_PIECE : chunk - i * CACHE_PIECE;
            // Later pieces use the 32 KiB before them in the same chunk. Piece 0 uses the end of
            // the previous chunk, which was moved to just below data; in the first chunk dict_len
            // is 0.
            p->dict = i ? p->in - CACHE_DICT : data - dict_len;
            p->dict_len = i ? CACHE_DICT : dict_len;
            p->final = last && i + 1 == n;
            // Piece 0 is left for this thread. A thread that can't be started is no error: its
            // piece is compressed here as well, only later.
            p->started = i > 0 && nc_thread_start(&p->thread, "state-pack", pz_piece, p, 0, 0) == 0;
        }
        pz_piece(&pieces[0]);
        for (uint32_t i = 1; i < n; i++)
            if (!pieces[i].started)
                pz_piece(&pieces[i]);
        // Goes through all the pieces even after a failure, because running threads still use the
        // buffer and the piece array. The order matters both for the stream and for crc32_combine,
        // which joins the checksums of neighbouring pieces.
        for (uint32_t i = 0; i < n; i++) {
            if (pieces[i].started)
                pthread_join(pieces[i].thread, nullptr);
            ok = ok && pieces[i].ok && write_all(out, pieces[i].out, pieces[i].out_len);
            crc = (uint32_t)crc32_combine(crc, pieces[i].crc, pieces[i].len);
        }
        done += chunk;
        if (last)
            break;
        // Only a full chunk gets here, as a shorter one is the last. The move has to wait until
        // the threads are joined, since they read from this buffer.
        dict_len = chunk < CACHE_DICT ? chunk : CACHE_DICT;
        memmove(buf + CACHE_DICT - dict_len, data + chunk - dict_len, dict_len);
    }
    // The length is cut to its low 32 bits, the same value that blob_find compares.
    uint32_t trailer[2] = {crc, (uint32_t)size};
    ok = ok && write_all(out, (const uint8_t *)trailer, 8);
    if (out >= 0)
        ok = fsync(out) == 0 && close(out) == 0 && ok;
    if (in >= 0)
        nc_close(in);
    if (ok) {
        // The canonical form has a fixed byte order, so equal content gets the same blob name on
        // any machine.
        XXH128_canonical_t c;
        XXH128_canonicalFromHash(&c, XXH3_128bits_digest(xs));
        memcpy(hash, c.digest, 16);
    }
    for (NcPzPiece &p : pieces)
        free(p.out);
    free(buf);
    XXH3_freeState(xs);
    return ok;
}

// Puts "blobs" in place of the state's file name: "saves/a.qvs" gives "saves/blobs", and "a.qvs"
// gives "blobs". Either kind of separator counts, and the later one wins.
static void blob_folder(const char *state_path, char *out, size_t room)
{
    const char *slash = strrchr(state_path, '/');
    const char *back = strrchr(state_path, '\\');
    if (back && (!slash || back > slash))
        slash = back;
    if (!slash)
        snprintf(out, room, "blobs");
    else
        snprintf(out, room, "%.*sblobs", (int)(slash - state_path + 1), state_path);
}

// ---- save

bool nc_cache_save(NcBuf *buf, const char *state_path, const char *hdd_root, uint32_t mask)
{
    // Writes the partition count, then for each partition its record, raw bytes, folders and
    // files. After a failure the buffer may already hold part of the section, so the caller must
    // not use it when this returns false.
    uint64_t t0 = nc_mono_ns();
    // Partition 0 is included whatever the caller asks for: mask 0x38 becomes 0x39, which is
    // partitions 0, 3, 4 and 5 and a count of 4.
    mask |= 1;
    char blobs[CACHE_FOLDER];
    blob_folder(state_path, blobs, sizeof blobs);
    mkdir(blobs, 0755);
    index_load(&g_index, blobs);
    NcCacheState st = {0};
    for (int p = 0; p < NC_CACHE_PARTS; p++)
        st.nparts += (mask >> p) & 1;
    nc_rec_put(buf, &nc_rec_NcCacheState, &st);
    uint8_t *raw = (uint8_t *)malloc(NC_CACHE_RAW_MAX);
    bool ok = raw != nullptr;
    uint32_t listed = 0;
    uint64_t total = 0, fresh = 0, gz = 0;
    char tmp[CACHE_HOST + 8];
    // One temporary name serves for every file, so files have to be stored one after another.
    snprintf(tmp, sizeof tmp, "%s/.tmp", blobs);
    for (int p = 0; p < NC_CACHE_PARTS && ok; p++) {
        if (!((mask >> p) & 1))
            continue;
        char folder[CACHE_FOLDER];
        snprintf(folder, sizeof folder, "%s/Partition%d", hdd_root, p);
        NcCacheList l = {};
        // Lower partitions keep an empty list and contribute only their raw bytes.
        if (p >= CACHE_FIRST) {
            walk(folder, "", &l);
            if (l.oom) {
                nc_log(k_tag, "cache: out of memory listing %s", folder);
                ok = false;
            }
        }
        for (uint32_t i = 0; i < l.nfiles && ok; i++) {
            NcCacheFile *f = &l.files[i];
            char key[CACHE_KEY], host[CACHE_HOST], blob[CACHE_HOST];
            snprintf(key, sizeof key, "%d/%s", p, f->path);
            snprintf(host, sizeof host, "%s/%s", folder, f->path);
            listed++;
            total += f->size;
            NcCacheIndexRec *r = index_find(&g_index, key);
            // The old hash is taken without reading the file only if size and both times agree and
            // the blob still exists. The last test is needed because garbage collection deletes
            // blobs without touching the index.
            if (r && r->size == f->size && r->mtime_ns == f->mtime_ns && r->seen_ns == l.seen_ns[i] &&
                blob_find(blobs, r->hash, r->size, blob, sizeof blob)) {
                memcpy(f->hash, r->hash, 16);
                continue;
            }
            if (!pz_file(host, tmp, f->hash)) {
                nc_log(k_tag, "cache: %s can't be stored: %s", host, strerror(errno));
                unlink(tmp);
                ok = false;
                break;
            }
            // The same content is already stored, perhaps from another file or state, so the new
            // copy is dropped.
            if (blob_find(blobs, f->hash, f->size, blob, sizeof blob)) {
                unlink(tmp);
            } else {
                struct stat bs;
                uint64_t blob_size = lstat(tmp, &bs) == 0 ? (uint64_t)bs.st_size : 0;
                char h[33];
                hex(f->hash, h);
                snprintf(blob, sizeof blob, "%s/%s.gz", blobs, h);
                // The blob appears under its final name only when complete, so other readers of
                // the folder don't meet half a file there.
                if (nc_rename(tmp, blob) != 0) {
                    nc_log(k_tag, "cache: %s can't be stored: %s", host, strerror(errno));
                    unlink(tmp);
                    ok = false;
                    break;
                }
                fresh += f->size;
                gz += blob_size;
            }
            // Recorded only once the blob is in place.
            index_put(key, f->size, f->mtime_ns, l.seen_ns[i], f->hash);
        }
        uint32_t raw_len = 0;
        char rawpath[CACHE_HOST];
        snprintf(rawpath, sizeof rawpath, "%s/raw-partition%d.bin", hdd_root, p);
        // A partition without a raw file is stored with length 0, and a load then deletes the raw
        // file again.
        int fd = raw ? nc_open(rawpath, O_RDONLY | O_NOFOLLOW) : -1;
        if (fd >= 0) {
            ssize_t n = nc_pread(fd, raw, NC_CACHE_RAW_MAX, 0);
            raw_len = n > 0 ? (uint32_t)n : 0;
            nc_close(fd);
        }
        NcCachePart part = {(uint32_t)p, raw_len, l.ndirs, l.nfiles};
        nc_rec_put(buf, &nc_rec_NcCachePart, &part);
        nc_buf_put(buf, raw, raw_len);
        nc_recs_put(buf, &nc_rec_NcCacheDir, l.dirs, sizeof *l.dirs, l.ndirs);
        nc_recs_put(buf, &nc_rec_NcCacheFile, l.files, sizeof *l.files, l.nfiles);
        list_free(&l);
    }
    free(raw);
    // Also done after a failure: blobs stored so far needn't be made again by the next save.
    index_save(&g_index, blobs);
    nc_log(k_tag, "cache: drives %s%s%s, %u files, %.1f MiB (%.1f MiB new to the store, %.1f MiB gzipped) in %.0f ms",
           (mask & 8) ? "X" : "", (mask & 16) ? "Y" : "", (mask & 32) ? "Z" : "", listed, total / 1048576.0,
           fresh / 1048576.0, gz / 1048576.0, (nc_mono_ns() - t0) / 1e6);
    return ok;
}

// ---- load

// A stored relative path: components separated by '/', none empty, "." or "..", no backslash, no drive
// form, no control character, no leading separator.
static bool path_ok(const char *path)
{
    // These names come from the state and end up in host paths that load writes and deletes, so
    // each must stay below its partition folder. "a/../b" fails at its second component, while
    // "a//b" and "a/" fail for an empty one.
    size_t n = strlen(path);
    if (n == 0 || n >= NC_CACHE_PATH || path[0] == '/' || strchr(path, '\\') || strchr(path, ':'))
        return false;
    for (const char *c = path; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7F)
            return false;
    for (const char *c = path;;) {
        const char *end = strchr(c, '/');
        size_t len = end ? (size_t)(end - c) : strlen(c);
        if (len == 0 || (len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        if (!end)
            return true;
        c = end + 1;
    }
}

// Reads a blob whole (a gzip blob through its checks of length and CRC) into out, or only reads it with
// out -1; the bytes it held, or -1 when it can't be read to its end.
static int64_t blob_read(const char *blob, int kind, int out)
{
    uint8_t *buf = (uint8_t *)malloc(CACHE_COPY);
    int fd = buf ? nc_open(blob, O_RDONLY | O_NOFOLLOW) : -1;
    // Once this succeeds, the descriptor belongs to gz.
    gzFile gz = fd >= 0 && kind == 2 ? gzdopen(fd, "rb") : nullptr;
    bool ok = fd >= 0 && (kind != 2 || gz);
    if (gz)
        gzbuffer(gz, 256 * 1024);
    int64_t total = 0;
    while (ok) {
        int64_t n = gz ? gzread(gz, buf, CACHE_COPY) : read(fd, buf, CACHE_COPY);
        if (n <= 0) {
            // 0 is the regular end and a negative value an error. gzread checks the checksum and
            // length of the gzip trailer on its way to the end.
            ok = n == 0;
            break;
        }
        ok = out < 0 || write_all(out, buf, (uint64_t)n);
        total += n;
    }
    // gzclose also closes the descriptor, so only one of the two branches may run. It reports a
    // stream that broke off early, which the reads alone need not show.
    if (gz)
        ok = gzclose(gz) == Z_OK && ok;
    else if (fd >= 0)
        nc_close(fd);
    free(buf);
    return ok ? total : -1;
}

static bool copy_back(const char *blob, int kind, const char *host, uint64_t size, const char *rel)
{
    // Writes the content beside the target and renames it over, so the old file stays until the
    // new one is complete and has the right length.
    char tmp[CACHE_HOST + 16];
    snprintf(tmp, sizeof tmp, "%s.state-tmp", host);
    // O_EXCL would fail on a file left by an interrupted load.
    unlink(tmp);
    int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = out >= 0 && blob_read(blob, kind, out) == (int64_t)size;
    if (out >= 0)
        ok = close(out) == 0 && ok;
    ok = ok && nc_rename(tmp, host) == 0;
    if (!ok) {
        // A wrong length sets no errno, so EIO stands in when there is none.
        nc_state_fail("the game's cache file %s can't be written back (%s)", rel, strerror(errno ? errno : EIO));
        unlink(tmp);
    }
    return ok;
}

static bool listed_file(const NcCacheFile *files, uint32_t n, const char *path)
{
    for (uint32_t i = 0; i < n; i++)
        if (strcmp(files[i].path, path) == 0)
            return true;
    return false;
}

static bool listed_dir(const NcCacheDir *dirs, uint32_t n, const char *path)
{
    for (uint32_t i = 0; i < n; i++)
        if (strcmp(dirs[i].path, path) == 0)
            return true;
    return false;
}

// One partition of the section: its record, raw bytes, folders and files, every count and name checked
// before anything is taken or touched. The lists are the caller's to free (also after a failure).
struct NcCacheRead {
    // raw points into the section's own data: it isn't freed with the lists and must not be used
    // after the reader's buffer is gone.
    NcCachePart part;
    const uint8_t *raw;
    NcCacheDir *dirs;
    NcCacheFile *files;
};

static bool read_part(NcRd *rd, uint32_t version, NcCacheRead *p)
{
    *p = NcCacheRead{};
    NcCachePart &part = p->part;
    nc_rec_get(rd, &nc_rec_NcCachePart, &part, version);
    // Tested before any use: the partition number becomes part of a host path, and the first three
    // partitions may carry no folders or files.
    if (rd->overrun || part.part >= NC_CACHE_PARTS || part.raw_len > NC_CACHE_RAW_MAX ||
        (part.part < CACHE_FIRST && (part.ndirs || part.nfiles)))
        return false;
    p->raw = nc_rd_ptr(rd, part.raw_len);
    // The size of a record as this version stored it, which needn't be the size of the struct in
    // memory.
    uint64_t dsize = nc_rec_stored_size(&nc_rec_NcCacheDir, version);
    uint64_t fsize = nc_rec_stored_size(&nc_rec_NcCacheFile, version);
    // The records must be in the section before memory is taken for them.
    if (rd->overrun || (uint64_t)part.ndirs * dsize + (uint64_t)part.nfiles * fsize > rd->length - rd->pos)
        return false;
    // At least one element, because calloc may return null for zero, and that would look like a
    // lack of memory.
    p->dirs = (NcCacheDir *)calloc(part.ndirs ? part.ndirs : 1, sizeof *p->dirs);
    p->files = (NcCacheFile *)calloc(part.nfiles ? part.nfiles : 1, sizeof *p->files);
    if (!p->dirs || !p->files)
        return false;
    nc_recs_get(rd, &nc_rec_NcCacheDir, p->dirs, sizeof *p->dirs, part.ndirs, version);
    nc_recs_get(rd, &nc_rec_NcCacheFile, p->files, sizeof *p->files, part.nfiles, version);
    bool ok = true;
    for (uint32_t i = 0; i < part.ndirs; i++) {
        // Terminated before path_ok, which runs strlen on it. The loop goes on after a bad name,
        // so every path ends up terminated.
        p->dirs[i].path[NC_CACHE_PATH - 1] = 0;
        ok = ok && path_ok(p->dirs[i].path);
    }
    for (uint32_t i = 0; i < part.nfiles; i++) {
        p->files[i].path[NC_CACHE_PATH - 1] = 0;
        ok = ok && path_ok(p->files[i].path);
    }
    if (!ok) {
        nc_log(k_tag, "cache: the state names a file or folder outside its drive; refused");
        nc_state_fail("the state's list of the game's cache is damaged");
    }
    return ok && !rd->overrun;
}

// Clears the pointers as well, so it can be called after a failed read_part and more than once.
static void read_free(NcCacheRead *p)
{
    free(p->dirs);
    free(p->files);
    *p = NcCacheRead{};
}

// The host file already holds the stored content, as the index recorded it: a load leaves it alone.
static bool unchanged(NcCacheIndex *x, const char *key, const NcCacheFile *f, const char *host)
{
    // Judges by index, size and time without reading the content. A link in the file's place fails
    // the regular-file test and is replaced.
    NcCacheIndexRec *r = index_find(x, key);
    struct stat st;
    return r && memcmp(r->hash, f->hash, 16) == 0 && lstat(host, &st) == 0 && S_ISREG(st.st_mode) &&
           (uint64_t)st.st_size == r->size && mtime_of(st) == r->mtime_ns && mtime_of(st) == r->seen_ns;
}

static bool load_part(NcRd *rd, uint32_t version, const char *blobs, const char *hdd_root, uint32_t *files,
                      uint64_t *copied)
{
    // After a failed read_part the steps that touch the drive are skipped, as each depends on ok;
    // only the freeing at the end still runs.
    NcCacheRead in;
    bool ok = read_part(rd, version, &in);
    const NcCachePart &part = in.part;
    NcCacheDir *dirs = in.dirs;
    NcCacheFile *fs = in.files;
    const uint8_t *raw = in.raw;
    char rawpath[CACHE_HOST];
    snprintf(rawpath, sizeof rawpath, "%s/raw-partition%u.bin", hdd_root, part.part);
    if (ok && part.raw_len) {
        int fd = open(rawpath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        ok = fd >= 0 && write_all(fd, raw, part.raw_len);
        if (fd >= 0)
            ok = close(fd) == 0 && ok;
    } else if (ok) {
        // The partition had no raw bytes when saved, so an existing file is removed to give the
        // same state.
        unlink(rawpath);
    }
    char folder[CACHE_FOLDER];
    snprintf(folder, sizeof folder, "%s/Partition%u", hdd_root, part.part);
    if (ok && part.part >= CACHE_FIRST) {
        mkdir(folder, 0755);
        NcCacheList l = {};
        walk(folder, "", &l);
        // A partial listing would leave things behind that the state doesn't have, so the load
        // stops here.
        ok = !l.oom;
        char host[CACHE_HOST];
        // Links are never part of a drive as saved: each goes, as a link.
        for (uint32_t i = 0; ok && i < l.nlinks; i++) {
            snprintf(host, sizeof host, "%s/%s", folder, l.links[i].path);
            unlink(host);
        }
        // Files go before folders, since rmdir removes only empty ones.
        for (uint32_t i = 0; ok && i < l.nfiles; i++) {
            if (listed_file(fs, part.nfiles, l.files[i].path))
                continue;
            snprintf(host, sizeof host, "%s/%s", folder, l.files[i].path);
            unlink(host);
        }
        // Backward, so that children go before their parents: with three folders i takes 2, 1, 0.
        // The test and the decrement are one expression because i is unsigned and can't go below
        // 0. A folder that still holds dot names stays, and that is no error.
        for (uint32_t i = l.ndirs; ok && i-- > 0;) {
            if (listed_dir(dirs, part.ndirs, l.dirs[i].path))
                continue;
            snprintf(host, sizeof host, "%s/%s", folder, l.dirs[i].path);
            rmdir(host);
        }
        for (uint32_t i = 0; ok && i < part.ndirs; i++) {
            snprintf(host, sizeof host, "%s/%s", folder, dirs[i].path);
            struct stat st;
            // Something other than a folder is in the way, and mkdir would fail on it. On a folder
            // that already exists mkdir fails without harm.
            if (lstat(host, &st) == 0 && !S_ISDIR(st.st_mode))
                unlink(host);
            mkdir(host, 0755);
        }
        for (uint32_t i = 0; ok && i < part.nfiles; i++) {
            const NcCacheFile *f = &fs[i];
            char key[CACHE_KEY], blob[CACHE_HOST];
            snprintf(key, sizeof key, "%u/%s", part.part, f->path);
            snprintf(host, sizeof host, "%s/%s", folder, f->path);
            (*files)++;
            if (unchanged(&g_index, key, f, host))
                continue;
            struct stat st;
            int kind = blob_find(blobs, f->hash, f->size, blob, sizeof blob);
            if (!kind) {
                nc_log(k_tag, "cache: %s's copy (%s[.gz]) is missing", host, blob);
                nc_state_fail("the state's copy of the game's cache is missing (%s)", f->path);
                ok = false;
                break;
            }
            // A file can't be renamed over a folder. One can still be here if it held names that
            // walk leaves out.
            if (lstat(host, &st) == 0 && S_ISDIR(st.st_mode)) {
                nc_state_fail("the game's cache file %s can't be written back (%s)", f->path, strerror(EISDIR));
                ok = false;
                break;
            }
            if (!copy_back(blob, kind, host, f->size, f->path)) {
                ok = false;
                break;
            }
            // Puts the saved modification time back and leaves the access time alone: 1500000000
            // ns becomes 1 s and 500000000 ns.
            struct timespec times[2] = {{0, UTIME_OMIT},
                                        {(time_t)(f->mtime_ns / 1000000000ull), (long)(f->mtime_ns % 1000000000ull)}};
            utimensat(AT_FDCWD, host, times, AT_SYMLINK_NOFOLLOW);
            // Reads the time back because the file system may keep it less exactly. If 1.5 s comes
            // back as 1 s, the two times in the index differ, and the next load copies the file
            // again.
            uint64_t seen = lstat(host, &st) == 0 ? mtime_of(st) : 0;
            index_put(key, f->size, f->mtime_ns, seen, f->hash);
            *copied += f->size;
        }
        list_free(&l);
    }
    read_free(&in);
    return ok;
}

bool nc_cache_load(NcRd *rd, uint32_t version, const char *state_path, const char *hdd_root)
{
    // Changes the drives partition by partition and stops at the first failure. Nothing is undone,
    // so partitions already loaded stay loaded; nc_cache_check can find bad sections and blobs
    // beforehand.
    uint64_t t0 = nc_mono_ns();
    char blobs[CACHE_FOLDER];
    blob_folder(state_path, blobs, sizeof blobs);
    index_load(&g_index, blobs);
    NcCacheState st = {};
    nc_rec_get(rd, &nc_rec_NcCacheState, &st, version);
    if (rd->overrun || st.nparts > NC_CACHE_PARTS)
        return false;
    uint32_t files = 0;
    uint64_t copied = 0;
    bool ok = true;
    for (uint32_t i = 0; i < st.nparts && ok; i++)
        ok = load_part(rd, version, blobs, hdd_root, &files, &copied);
    // Files copied before a failure are recorded too, so another try can pass over them.
    index_save(&g_index, blobs);
    nc_log(k_tag, "cache: %u files on the drives as saved, %.1f MiB copied back in %.0f ms", files,
           copied / 1048576.0, (nc_mono_ns() - t0) / 1e6);
    return ok && !rd->overrun;
}

// What a load of the section would refuse, found without touching the drives: damage, and a copy of a
// file the load would have to write back that is missing from the blob store or can't be read whole.
bool nc_cache_check(NcRd *rd, uint32_t version, const char *state_path, const char *hdd_root)
{
    char blobs[CACHE_FOLDER];
    blob_folder(state_path, blobs, sizeof blobs);
    // A local index also means that nothing is written back; it is freed at the end.
    NcCacheIndex x = {};   // the check runs beside a save, which has the module's own
    index_load(&x, blobs);
    NcCacheState st = {};
    nc_rec_get(rd, &nc_rec_NcCacheState, &st, version);
    bool ok = !rd->overrun && st.nparts <= NC_CACHE_PARTS;
    for (uint32_t p = 0; p < st.nparts && ok; p++) {
        NcCacheRead in;
        ok = read_part(rd, version, &in);
        for (uint32_t i = 0; ok && in.part.part >= CACHE_FIRST && i < in.part.nfiles; i++) {
            const NcCacheFile *f = &in.files[i];
            char key[CACHE_KEY], host[CACHE_HOST], blob[CACHE_HOST];
            snprintf(key, sizeof key, "%c/%s", (char)('0' + in.part.part), f->path);   // part < 6
            snprintf(host, sizeof host, "%s/Partition%u/%s", hdd_root, in.part.part, f->path);
            // A load wouldn't need the blob for this file, so a missing one is no reason to
            // refuse.
            if (unchanged(&x, key, f, host))
                continue;
            int kind = blob_find(blobs, f->hash, f->size, blob, sizeof blob);
            if (!kind) {
                nc_log(k_tag, "cache: %s's copy (%s[.gz]) is missing", host, blob);
                nc_state_fail("the state's copy of the game's cache is missing (%s)", f->path);
                ok = false;
            } else if (blob_read(blob, kind, -1) != (int64_t)f->size) {
                nc_log(k_tag, "cache: %s's copy (%s) can't be read whole", host, blob);
                nc_state_fail("the state's copy of the game's cache is damaged (%s)", f->path);
                ok = false;
            }
        }
        read_free(&in);
    }
    free(x.recs);
    return ok && !rd->overrun;
}

// ---- garbage collection

struct Used {
    // Content hashes named by the states read so far. Duplicates are kept, as they change nothing
    // in the search.
    uint8_t (*hashes)[16];
    uint32_t n, cap;
    bool oom;
};

// Adds one state's file hashes to the caller's list. Only the hashes matter here, so raw bytes and
// folder records are stepped over and names aren't checked. False means that the section could not
// be taken in full.
static bool collect(NcRd *rd, uint32_t version, void *user)
{
    Used *u = (Used *)user;
    NcCacheState st = {};
    nc_rec_get(rd, &nc_rec_NcCacheState, &st, version);
    for (uint32_t p = 0; p < st.nparts && !rd->overrun; p++) {
        NcCachePart part = {};
        nc_rec_get(rd, &nc_rec_NcCachePart, &part, version);
        nc_rd_ptr(rd, part.raw_len);
        nc_rd_ptr(rd, (uint64_t)part.ndirs * nc_rec_stored_size(&nc_rec_NcCacheDir, version));
        for (uint32_t i = 0; i < part.nfiles && !rd->overrun; i++) {
            NcCacheFile f = {};
            nc_rec_get(rd, &nc_rec_NcCacheFile, &f, version);
            if (!grow(&u->hashes, u->n, &u->cap, 64)) {
                u->oom = true;
                return false;
            }
            memcpy(u->hashes[u->n++], f.hash, 16);
        }
    }
    return !rd->overrun;
}

// First gathers the hashes used by the states in the folder, then deletes the blobs that none of
// them names. The first pass must be complete before anything is deleted.
void nc_cache_gc(const char *state_path)
{
    const char *slash = strrchr(state_path, '/');
    if (!slash)
        return;
    char folder[CACHE_FOLDER], blobs[CACHE_FOLDER];
    snprintf(folder, sizeof folder, "%.*s", (int)(slash - state_path), state_path);
    blob_folder(state_path, blobs, sizeof blobs);
    Used used = {};
    DIR *d = opendir(folder);
    if (!d)
        return;
    bool readable = true;
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // At least five characters, so a file called just ".qvs" doesn't count as a state.
        if (n < 5 || strcmp(e->d_name + n - 4, ".qvs") != 0)
            continue;
        char path[CACHE_HOST];
        snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
        // If one state can't be read, the blobs it needs are unknown, so the whole run ends
        // without deleting anything.
        if (nc_state_read_section(path, "CACH", collect, &used) || used.oom) {
            readable = false;
            break;
        }
    }
    closedir(d);
    uint32_t removed = 0;
    uint64_t bytes = 0;
    time_t now = time(nullptr);
    d = readable ? opendir(blobs) : nullptr;
    while (d) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        size_t n = strlen(e->d_name);
        // Only names of 32 characters, or 32 and ".gz", are considered, which leaves the index and
        // the temporary files alone.
        if (n != 32 && !(n == 35 && strcmp(e->d_name + 32, ".gz") == 0))
            continue;
        bool keep = false;
        for (uint32_t i = 0; i < used.n && !keep; i++) {
            char h[33];
            hex(used.hashes[i], h);
            // Compares just the 32 digits, so both forms of a used blob are kept.
            keep = strncmp(h, e->d_name, 32) == 0;
        }
        if (keep)
            continue;
        char path[CACHE_HOST];
        snprintf(path, sizeof path, "%s/%s", blobs, e->d_name);
        struct stat st;
        // A blob last changed 599 s ago stays, while one of 601 s may go.
        if (lstat(path, &st) != 0 || st.st_mtime > now - CACHE_GC_YOUNG_S)
            continue;
        uint64_t size = (uint64_t)st.st_size;
        if (unlink(path) == 0) {
            removed++;
            bytes += size;
        }
    }
    if (d)
        closedir(d);
    free(used.hashes);
    if (removed)
        nc_log(k_tag, "cache: %u copies no state uses removed (%.1f MiB)", removed, bytes / 1048576.0);
}

// ---- the row's callbacks

bool nc_cache_state_save(NcBuf *buf)
{
    return nc_cache_save(buf, nc_state_path(), nc_io_hdd_root(), nc_io_cache_partitions());
}

bool nc_cache_state_load(NcRd *rd, uint32_t version)
{
    return nc_cache_load(rd, version, nc_state_path(), nc_io_hdd_root());
}

bool nc_cache_state_check(NcRd *rd, uint32_t version, const char *path)
{
    // Takes the path as an argument, so the blobs are looked up beside the state being checked
    // rather than beside nc_state_path().
    return nc_cache_check(rd, version, path, nc_io_hdd_root());
}
