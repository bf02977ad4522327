/*
 * Implements allocation, strings, clocks, file access and a hash table on top of libc and the nc_
 * wrappers. The aborting allocators sit underneath, so the string, file and table code uses their
 * results unchecked. The whole-file functions turn errno into a GError through set_error. The
 * table is open-addressed with linear probing: a keyed operation hashes the key, asks find for its
 * slot and works on that slot. Inserts of new keys go on to put_new, which calls rebuild before
 * the array gets too full.
 */
#include "native/compat/glib.h"

#include "native/compat/compat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#define NC_G_READ_FIRST 4096u       // first buffer of a whole-file read
#define NC_G_PATH_FIRST 256u        // first buffer of g_build_filename
// Must be a power of two: probing masks with capacity - 1, and growth only doubles.
#define NC_G_TABLE_FIRST 16u        // slots of a new hash table
#define NC_G_GOLDEN 0x9E3779B1u     // multiplier that spreads integer keys over the slots

namespace ncg {

// GLib aborts when memory runs out; callers never check.
[[noreturn]] static void out_of_memory(gsize n)
{
    fprintf(stderr, "GLib subset: failed to allocate %zu bytes\n", n);
    abort();
}

// Doubles a buffer size, aborting where the doubling would wrap.
static gsize doubled(gsize n)
{
    // A wrapped size would make the caller's buffer smaller than the data it is about to hold.
    if (n > SIZE_MAX / 2)
        out_of_memory(SIZE_MAX);
    return n * 2;
}

gpointer g_malloc(gsize n)
{
    // malloc(0) may give null or a unique pointer; settling it here keeps null from reading as
    // exhaustion below.
    if (n == 0)
        return nullptr;
    void *p = malloc(n);
    if (!p)
        out_of_memory(n);
    return p;
}

gpointer g_malloc0(gsize n)
{
    if (n == 0)
        return nullptr;
    void *p = calloc(1, n);
    if (!p)
        out_of_memory(n);
    return p;
}

gpointer g_realloc(gpointer p, gsize n)
{
    // What realloc does with size 0 differs between libraries, so the free is explicit.
    if (n == 0) {
        free(p);
        return nullptr;
    }
    void *q = realloc(p, n);
    if (!q)
        out_of_memory(n);
    return q;
}

// Null means either n = 0 or a failed allocation; a caller that can pass 0 must tell them apart
// itself.
gpointer g_try_malloc(gsize n)
{
    return n == 0 ? nullptr : malloc(n);
}

gpointer g_try_malloc0(gsize n)
{
    return n == 0 ? nullptr : calloc(1, n);
}

void g_free(gpointer p)
{
    free(p);
}

gpointer g_memdup2(gconstpointer p, gsize n)
{
    if (!p || n == 0)
        return nullptr;
    void *q = g_malloc(n);
    memcpy(q, p, n);
    return q;
}

gchar *g_strdup(const gchar *s)
{
    if (!s)
        return nullptr;
    // The size counts the terminator and so is at least 1: a non-null s, even "", gives a non-null
    // copy.
    return (gchar *)g_memdup2(s, strlen(s) + 1);
}

gchar *g_strndup(const gchar *s, gsize n)
{
    if (!s)
        return nullptr;
    // n + 1 would wrap to 0 here, and g_malloc0 would return null for the copy to write into.
    if (n == SIZE_MAX)
        out_of_memory(SIZE_MAX);
    gchar *q = (gchar *)g_malloc0(n + 1);
    // strnlen stops at n, so s needs no terminator within its first n bytes. With n = 5 and "ab",
    // two bytes are copied and the other four stay zero.
    memcpy(q, s, strnlen(s, n));
    return q;
}

// Formats twice: once without a buffer to learn the length, then into a block of that size.
gchar *g_strdup_vprintf(const gchar *format, va_list ap)
{
    // vsnprintf consumes its va_list, so the measuring pass works on a copy and leaves ap for the
    // second pass.
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        fprintf(stderr, "GLib subset: bad format \"%s\"\n", format);
        abort();
    }
    gchar *q = (gchar *)g_malloc((gsize)n + 1);
    vsnprintf(q, (gsize)n + 1, format, ap);
    return q;
}

gchar *g_strdup_printf(const gchar *format, ...)
{
    va_list ap;
    va_start(ap, format);
    gchar *q = g_strdup_vprintf(format, ap);
    va_end(ap);
    return q;
}

gchar *g_build_filename(const gchar *first, ...)
{
    gsize cap = NC_G_PATH_FIRST;
    gsize len = 0;
    gchar *out = (gchar *)g_malloc(cap);
    out[0] = 0;
    va_list ap;
    va_start(ap, first);
    for (const gchar *e = first; e; e = va_arg(ap, const gchar *)) {
        gsize el = strlen(e);
        // An empty element has no "/" of its own, so "a" followed by "" gives "a/", while a
        // leading "" adds nothing.
        bool sep = len > 0 && out[len - 1] != '/' && e[0] != '/';
        // Keeps the sum below from wrapping; the 2 covers the separator and the terminator.
        if (el > SIZE_MAX - len - 2)
            out_of_memory(SIZE_MAX);
        // For "a" then "b": 1 + 1 + 1 + 1 = 4 bytes, exactly "a/b" and its NUL.
        gsize need = len + (sep ? 1 : 0) + el + 1;
        if (need > cap) {
            while (cap < need)
                cap = doubled(cap);
            out = (gchar *)g_realloc(out, cap);
        }
        if (sep)
            out[len++] = '/';
        // Copies the terminator too, so out is a complete string after each element; the next one
        // overwrites it.
        memcpy(out + len, e, el + 1);
        len += el;
    }
    va_end(ap);
    return out;
}

gint64 g_get_monotonic_time()
{
    return (gint64)(nc_mono_ns() / 1000);
}

gint64 g_get_real_time()
{
    struct timespec ts;
    nc_clock_gettime(NC_CLOCK_REALTIME, &ts);
    return (gint64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Splits the time so the nanosecond part stays below one second: 1500000 becomes 1 s and 500000000
// ns.
void g_usleep(guint64 us)
{
    // nc_nanosleep itself sleeps on through interruptions.
    struct timespec req = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    nc_nanosleep(&req, nullptr);
}

void g_error_free(GError *e)
{
    if (!e)
        return;
    g_free(e->message);
    g_free(e);
}

void g_clear_error(GError **e)
{
    if (!e || !*e)
        return;
    g_error_free(*e);
    *e = nullptr;
}

// "<word> <path>: <reason>" with the errno value as code. As in GLib, an error already set is kept.
static void set_error(GError **error, const char *word, const char *path, int err)
{
    if (!error || *error)
        return;
    // Zeroed, which leaves domain at 0. The caller owns the result and releases it with
    // g_error_free.
    GError *e = (GError *)g_malloc0(sizeof(GError));
    e->code = err;
    e->message = g_strdup_printf("%s %s: %s", word, path ? path : "(null)", strerror(err));
    *error = e;
}

gboolean g_file_get_contents(const gchar *path, gchar **contents, gsize *length, GError **error)
{
    // The outputs are cleared before anything can fail, so a caller that sees FALSE holds null and
    // 0, not stale values.
    if (contents)
        *contents = nullptr;
    if (length)
        *length = 0;
    if (!path || !contents) {
        set_error(error, "open", path, EINVAL);
        return FALSE;
    }
    int fd = nc_open(path, O_RDONLY);
    if (fd < 0) {
        set_error(error, "open", path, errno);
        return FALSE;
    }
    gsize size = NC_G_READ_FIRST;
    gsize got = 0;
    gchar *buf = (gchar *)g_malloc(size);
    for (;;) {
        // Growing before the read keeps the request above zero bytes; a zero-byte read would
        // return 0 and pass for the end of the file. The spare byte is for the NUL: the first read
        // asks for 4095 of 4096 bytes.
        if (got == size - 1) {
            size = doubled(size);
            buf = (gchar *)g_realloc(buf, size);
        }
        // Reads at an explicit offset, so a short read just continues from got. Something that
        // cannot seek, such as a pipe, fails here rather than at open.
        ssize_t n = nc_pread(fd, buf + got, size - 1 - got, got);
        if (n == 0)
            break;
        // A failed read is not the end of the file: a short copy must not pass for the whole of it.
        if (n < 0) {
            // Saved first, because freeing and closing may change errno.
            int err = errno;
            g_free(buf);
            nc_close(fd);
            set_error(error, "read", path, err);
            return FALSE;
        }
        got += (gsize)n;
    }
    nc_close(fd);
    buf[got] = 0;
    *contents = buf;
    if (length)
        *length = got;
    return TRUE;
}

gboolean g_file_set_contents(const gchar *path, const gchar *contents, gssize length, GError **error)
{
    // Null contents are accepted only with length 0, which writes an empty file; a negative length
    // would need strlen on them.
    if (!path || (!contents && length != 0)) {
        set_error(error, "write", path, EINVAL);
        return FALSE;
    }
    gsize n = length < 0 ? strlen(contents) : (gsize)length;
    // The temporary must be unique per writer: two threads saving one file would otherwise share it.
    if (nc_write_file_atomic(path, contents, n) != 0) {
        set_error(error, "write", path, errno);
        return FALSE;
    }
    return TRUE;
}

gboolean g_file_test(const gchar *path, int test)
{
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as missing.
    if (!path || stat(path, &st) != 0)
        return FALSE;
    if (test & G_FILE_TEST_EXISTS)
        return TRUE;
    if ((test & G_FILE_TEST_IS_DIR) && S_ISDIR(st.st_mode))
        return TRUE;
    if ((test & G_FILE_TEST_IS_REGULAR) && S_ISREG(st.st_mode))
        return TRUE;
    return FALSE;
}

// The mode argument is not read: directories are made with 0777 less the umask. For "/a/b" the
// loop makes "/a", then the final call makes "/a/b".
int g_mkdir_with_parents(const gchar *path, int)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    gsize len = strlen(path);
    gchar *copy = g_strdup(path);
    // Every prefix that ends before a "/" (the first character excluded, so "/" alone is skipped);
    // failures there show up at the whole path.
    for (gsize i = 1; i < len; i++) {
        if (copy[i] != '/')
            continue;
        copy[i] = 0;
        mkdir(copy, 0777);
        copy[i] = '/';
    }
    g_free(copy);
    if (mkdir(path, 0777) == 0)
        return 0;
    // Something already has this name, perhaps made by another process meanwhile; it counts as
    // success only if it is a directory.
    if (errno != EEXIST)
        return -1;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    // stat may have changed errno; the caller gets the mkdir reason back.
    errno = EEXIST;
    return -1;
}

void g_assertion_failed(const char *file, int line, const char *expression)
{
    fprintf(stderr, "assertion failed: %s (%s:%d)\n", expression, file, line);
    abort();
}

// ---- hash tables

enum : uint8_t { SLOT_EMPTY = 0, SLOT_USED = 1, SLOT_TOMB = 2 };

// One slot of the array. The key and value mean something only in state SLOT_USED.
struct HashEntry {
    gpointer key;
    gpointer value;
    guint32 hash;     // of the key, so that growth and probing need not call the hash function again
    uint8_t state;    // SLOT_*
};
static_assert(sizeof(HashEntry) == 24, "hash entry is three words");

// count + tombstones stays at or below three quarters of capacity, so a probe can always reach an
// empty slot.
struct GHashTable {
    GHashFunc hash;
    GEqualFunc equal;              // null: keys compare as pointers
    GDestroyNotify key_destroy;    // null: not used
    GDestroyNotify value_destroy;  // null: not used
    HashEntry *entries;
    guint32 capacity;              // a power of two
    guint32 count;                 // entries in use
    guint32 tombstones;            // slots left by removals
};

static HashEntry *new_entries(guint32 capacity)
{
    // SLOT_EMPTY is 0, so zeroed memory is already an array of empty slots. The cast makes the
    // product 64 bits wide.
    return (HashEntry *)g_malloc0((gsize)capacity * sizeof(HashEntry));
}

// Slot of the entry with this key, or -1.
static int64_t find(GHashTable *t, gconstpointer key, guint32 hash)
{
    guint32 mask = t->capacity - 1;
    for (guint32 i = 0, s = hash & mask; i < t->capacity; i++, s = (s + 1) & mask) {
        HashEntry *e = &t->entries[s];
        // An insert would have taken this slot, so the key cannot lie further along. A tombstone
        // proves nothing and is stepped over.
        if (e->state == SLOT_EMPTY)
            return -1;
        if (e->state != SLOT_USED || e->hash != hash)
            continue;
        // Reached only when the full hashes agree, so the equal function seldom runs on differing
        // keys.
        if (t->equal ? t->equal(e->key, key) : e->key == key)
            return s;
    }
    return -1;
}

// Moves every entry into a fresh array, doubling it when more than a quarter of the slots are in use;
// otherwise the rebuild only clears the tombstones.
static void rebuild(GHashTable *t)
{
    guint32 old_capacity = t->capacity;
    HashEntry *old = t->entries;
    guint32 capacity = old_capacity;
    // With 16 slots, 12 entries double the array to 32; 4 entries and 8 tombstones keep it at 16
    // and only drop the tombstones.
    if (4ull * t->count > capacity) {
        if (capacity > UINT32_MAX / 2)
            out_of_memory(SIZE_MAX);
        capacity *= 2;
    }
    t->entries = new_entries(capacity);
    t->capacity = capacity;
    t->tombstones = 0;
    guint32 mask = capacity - 1;
    for (guint32 i = 0; i < old_capacity; i++) {
        if (old[i].state != SLOT_USED)
            continue;
        // The stored keys are known to differ, so the first empty slot will do, without comparing
        // keys.
        guint32 s = old[i].hash & mask;
        while (t->entries[s].state != SLOT_EMPTY)
            s = (s + 1) & mask;
        t->entries[s] = old[i];
    }
    g_free(old);
}

// The caller must have made sure with find that the key is absent; nothing here would notice a
// duplicate.
static void put_new(GHashTable *t, gpointer key, gpointer value, guint32 hash)
{
    // Tombstones count as load because they lengthen probes just as entries do. In 16 slots the
    // 12th entry fits (48 > 48 is false) and the 13th triggers a rebuild (52 > 48).
    if (4ull * (t->count + t->tombstones + 1) > 3ull * t->capacity)
        rebuild(t);
    guint32 mask = t->capacity - 1;
    guint32 s = hash & mask;
    while (t->entries[s].state == SLOT_USED)
        s = (s + 1) & mask;
    // Reusing a tombstone turns it into an entry, so the sum of count and tombstones stays the
    // same.
    if (t->entries[s].state == SLOT_TOMB)
        t->tombstones--;
    t->entries[s] = HashEntry{key, value, hash, SLOT_USED};
    t->count++;
}

// Insert and replace: they differ only in which key an existing entry keeps. The entry is updated
// before any destroy function runs, so a destroy function sees a consistent table.
static gboolean put(GHashTable *t, gpointer key, gpointer value, bool take_new_key)
{
    guint32 hash = t->hash(key);
    int64_t s = find(t, key, hash);
    if (s < 0) {
        put_new(t, key, value, hash);
        return TRUE;
    }
    HashEntry *e = &t->entries[s];
    gpointer old_value = e->value;
    // Of the passed and the stored key just one can stay; drop_key is the other.
    gpointer drop_key = key;
    if (take_new_key) {
        drop_key = e->key;
        e->key = key;
    }
    e->value = value;
    // When both are the same object, destroying it would leave the table holding a dead key.
    if (t->key_destroy && drop_key != e->key)
        t->key_destroy(drop_key);
    if (t->value_destroy && old_value != value)
        t->value_destroy(old_value);
    return FALSE;
}

GHashTable *g_hash_table_new(GHashFunc hash, GEqualFunc equal)
{
    return g_hash_table_new_full(hash, equal, nullptr, nullptr);
}

GHashTable *g_hash_table_new_full(GHashFunc hash, GEqualFunc equal, GDestroyNotify key_destroy,
                                  GDestroyNotify value_destroy)
{
    GHashTable *t = (GHashTable *)g_malloc0(sizeof(GHashTable));
    t->hash = hash ? hash : g_direct_hash;
    t->equal = equal;
    t->key_destroy = key_destroy;
    t->value_destroy = value_destroy;
    t->capacity = NC_G_TABLE_FIRST;
    t->entries = new_entries(t->capacity);
    return t;
}

gboolean g_hash_table_insert(GHashTable *t, gpointer key, gpointer value)
{
    return put(t, key, value, false);
}

gboolean g_hash_table_replace(GHashTable *t, gpointer key, gpointer value)
{
    return put(t, key, value, true);
}

gboolean g_hash_table_add(GHashTable *t, gpointer key)
{
    // Taking the new key as well as the new value keeps both the same object; insert would keep
    // the old key beside the new value.
    return put(t, key, key, true);
}

gpointer g_hash_table_lookup(GHashTable *t, gconstpointer key)
{
    int64_t s = find(t, key, t->hash(key));
    // Null also comes back for a stored null value; g_hash_table_contains tells the two apart.
    return s < 0 ? nullptr : t->entries[s].value;
}

gboolean g_hash_table_contains(GHashTable *t, gconstpointer key)
{
    return find(t, key, t->hash(key)) >= 0;
}

// Leaves a tombstone instead of an empty slot. If A and B both hash to slot 5, B sits in slot 6;
// an empty slot 5 after removing A would end the search before B.
gboolean g_hash_table_remove(GHashTable *t, gconstpointer key)
{
    int64_t s = find(t, key, t->hash(key));
    if (s < 0)
        return FALSE;
    HashEntry *e = &t->entries[s];
    // Copied out because the slot is cleared before the destroy functions run.
    gpointer k = e->key;
    gpointer v = e->value;
    *e = HashEntry{nullptr, nullptr, 0, SLOT_TOMB};
    t->count--;
    t->tombstones++;
    if (t->key_destroy)
        t->key_destroy(k);
    if (t->value_destroy)
        t->value_destroy(v);
    return TRUE;
}

void g_hash_table_remove_all(GHashTable *t)
{
    for (guint32 i = 0; i < t->capacity; i++) {
        // Emptied before its destroy functions run, so the slot does not point at freed data. No
        // tombstones are needed, since every slot ends up empty.
        HashEntry e = t->entries[i];
        t->entries[i] = HashEntry{nullptr, nullptr, 0, SLOT_EMPTY};
        if (e.state != SLOT_USED)
            continue;
        if (t->key_destroy)
            t->key_destroy(e.key);
        if (t->value_destroy)
            t->value_destroy(e.value);
    }
    t->count = 0;
    t->tombstones = 0;
}

void g_hash_table_destroy(GHashTable *t)
{
    if (!t)
        return;
    g_hash_table_remove_all(t);
    g_free(t->entries);
    g_free(t);
}

guint g_hash_table_size(GHashTable *t)
{
    return t->count;
}

// A change made by fn could trigger a rebuild, which moves entries to other slots, so some might
// be visited twice or not at all.
void g_hash_table_foreach(GHashTable *t, GHFunc fn, gpointer user_data)
{
    for (guint32 i = 0; i < t->capacity; i++)
        if (t->entries[i].state == SLOT_USED)
            fn(t->entries[i].key, t->entries[i].value, user_data);
}

guint g_direct_hash(gconstpointer p)
{
    uint64_t v = (uint64_t)(uintptr_t)p;
    // Folds the upper half into the lower so that both affect the 32-bit result.
    return (guint32)((v >> 32) ^ v) * NC_G_GOLDEN;
}

gboolean g_direct_equal(gconstpointer a, gconstpointer b)
{
    return a == b;
}

// The hash is stored with the entry, so the integer must not change while its address is a key.
guint g_int_hash(gconstpointer p)
{
    return (guint32)*(const int32_t *)p * NC_G_GOLDEN;
}

gboolean g_int_equal(gconstpointer a, gconstpointer b)
{
    return *(const int32_t *)a == *(const int32_t *)b;
}

guint g_int64_hash(gconstpointer p)
{
    uint64_t v = *(const uint64_t *)p;
    // 0 and -1 both fold to 0 and share a hash; g_int64_equal is what separates them.
    return (guint32)((v >> 32) ^ v) * NC_G_GOLDEN;
}

gboolean g_int64_equal(gconstpointer a, gconstpointer b)
{
    return *(const int64_t *)a == *(const int64_t *)b;
}

guint g_str_hash(gconstpointer s)
{
    guint32 h = 5381;
    // Bytes are read as unsigned, so text beyond ASCII hashes alike whether char is signed or not.
    // "a" gives 5381 * 33 + 97 = 177670.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        h = h * 33 + *p;
    return h;
}

gboolean g_str_equal(gconstpointer a, gconstpointer b)
{
    return strcmp((const char *)a, (const char *)b) == 0;
}

// Starts at 16 and only grows; removals do not shrink it.
guint nc_g_hash_table_capacity(GHashTable *t)
{
    return t->capacity;
}

guint nc_g_hash_table_tombstones(GHashTable *t)
{
    return t->tombstones;
}

}  // namespace ncg
