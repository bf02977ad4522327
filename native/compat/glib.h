// The small GLib subset that the GPU code and the NAT glue are written against: allocation, strings,
// time, whole-file reads and atomic writes, and a hash table. It is our own code under GLib's names and
// calling conventions, not GLib.
//
// Every name lives in namespace ncg: libslirp loads the real GLib into the process, and a global g_*
// symbol of ours would interpose on it. Callers write ncg::g_malloc(...) or `using namespace ncg;` in
// their own .cpp file.
//
// Allocation failure aborts the process wherever GLib would abort; the "try" functions return null
// instead. Sizes of 0 give null pointers. No function keeps shared state; a hash table belongs to one
// thread at a time (or to the caller's lock).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace ncg {

typedef int gboolean;
typedef char gchar;
typedef int gint;
typedef unsigned int guint;
typedef uint32_t guint32;
typedef int64_t gint64;
typedef uint64_t guint64;
typedef size_t gsize;
typedef ssize_t gssize;
typedef void *gpointer;
typedef const void *gconstpointer;

constexpr gboolean FALSE = 0;
constexpr gboolean TRUE = 1;

// ---- memory and strings
gpointer g_malloc(gsize n);                     // null for 0; aborts when memory runs out
gpointer g_malloc0(gsize n);                    // as g_malloc, zeroed
gpointer g_realloc(gpointer p, gsize n);        // n = 0 frees p and gives null
gpointer g_try_malloc(gsize n);                 // null for 0 or on failure
gpointer g_try_malloc0(gsize n);
void g_free(gpointer p);                        // null allowed
gpointer g_memdup2(gconstpointer p, gsize n);   // null for a null p or n = 0
gchar *g_strdup(const gchar *s);                // null for null
// n + 1 bytes: at most n bytes of s, zero-filled after its end, and a terminator. Null for a null s.
gchar *g_strndup(const gchar *s, gsize n);
// The formatted text in a block of exactly its length + 1; a format error aborts.
gchar *g_strdup_vprintf(const gchar *format, va_list ap) __attribute__((format(printf, 1, 0)));
gchar *g_strdup_printf(const gchar *format, ...) __attribute__((format(printf, 1, 2)));
// Joins the elements (up to a null one) with "/", inserting one only where neither side has it; no
// other normalisation, so "a/" and "/b" give "a//b". A null first element gives "".
gchar *g_build_filename(const gchar *first, ...) __attribute__((sentinel));

// ---- time
gint64 g_get_monotonic_time();                  // monotonic clock in microseconds
gint64 g_get_real_time();                       // wall clock in microseconds since 1970
void g_usleep(guint64 us);                      // sleeps at least that long, through interruptions

// ---- errors and files
struct GError {
    guint32 domain;   // always 0
    gint code;        // an errno value
    gchar *message;   // owned
};

// File tests of g_file_test; the symbolic-link and executable tests are never true here.
enum GFileTest {
    G_FILE_TEST_IS_REGULAR = 1,
    G_FILE_TEST_IS_SYMLINK = 2,
    G_FILE_TEST_IS_DIR = 4,
    G_FILE_TEST_IS_EXECUTABLE = 8,
    G_FILE_TEST_EXISTS = 16,
};

void g_error_free(GError *e);                   // null allowed
void g_clear_error(GError **e);                 // frees *e and sets it to null; null allowed at both levels

// The whole file in a new block with a NUL after it (not counted in *length, which may be null).
// FALSE on failure, with *error (when error is given and *error is still null) set to
// "open <path>: <reason>" or "read <path>: <reason>" and its code to the errno value.
gboolean g_file_get_contents(const gchar *path, gchar **contents, gsize *length, GError **error);
// Replaces the file atomically: a reader sees the old file or the complete new one. A negative length
// means a NUL-terminated text. On failure no temporary is left and *error says "write <path>: <reason>".
gboolean g_file_set_contents(const gchar *path, const gchar *contents, gssize length, GError **error);
// TRUE when any of the requested tests holds; FALSE when the path cannot be examined.
gboolean g_file_test(const gchar *path, int test);
// Makes every directory along the path; 0 when the last one was made or is already a directory.
int g_mkdir_with_parents(const gchar *path, int mode);
[[noreturn]] void g_assertion_failed(const char *file, int line, const char *expression);

// ---- hash tables
typedef guint (*GHashFunc)(gconstpointer key);
typedef gboolean (*GEqualFunc)(gconstpointer a, gconstpointer b);
typedef void (*GDestroyNotify)(gpointer data);
typedef void (*GHFunc)(gpointer key, gpointer value, gpointer user_data);

struct GHashTable;

// A null hash function means g_direct_hash; a null equal function means pointer identity.
GHashTable *g_hash_table_new(GHashFunc hash, GEqualFunc equal);
GHashTable *g_hash_table_new_full(GHashFunc hash, GEqualFunc equal, GDestroyNotify key_destroy,
                                  GDestroyNotify value_destroy);
// TRUE when the key was new. An existing entry keeps its key (the passed key goes to key destroy when
// it is another object) and takes the value (the old value goes to value destroy when it differs).
gboolean g_hash_table_insert(GHashTable *t, gpointer key, gpointer value);
// As insert, but an existing entry takes the new key (the old one goes to key destroy when it differs).
gboolean g_hash_table_replace(GHashTable *t, gpointer key, gpointer value);
gboolean g_hash_table_add(GHashTable *t, gpointer key);   // set use: the key is its own value
gpointer g_hash_table_lookup(GHashTable *t, gconstpointer key);
gboolean g_hash_table_contains(GHashTable *t, gconstpointer key);
gboolean g_hash_table_remove(GHashTable *t, gconstpointer key);   // destroys key and value
void g_hash_table_remove_all(GHashTable *t);              // destroys every entry, keeps the capacity
void g_hash_table_destroy(GHashTable *t);                 // remove_all, then frees; null allowed
guint g_hash_table_size(GHashTable *t);
// fn(key, value, user data) for every entry in slot order; fn must not change the table.
void g_hash_table_foreach(GHashTable *t, GHFunc fn, gpointer user_data);

guint g_direct_hash(gconstpointer p);
gboolean g_direct_equal(gconstpointer a, gconstpointer b);
guint g_int_hash(gconstpointer p);                        // on the pointed-to 32-bit integer
gboolean g_int_equal(gconstpointer a, gconstpointer b);
guint g_int64_hash(gconstpointer p);                      // on the pointed-to 64-bit integer
gboolean g_int64_equal(gconstpointer a, gconstpointer b);
guint g_str_hash(gconstpointer s);                        // djb2 over the NUL-terminated text
gboolean g_str_equal(gconstpointer a, gconstpointer b);

// For tests of the growth points: the slot count and the tombstones left by removals.
guint nc_g_hash_table_capacity(GHashTable *t);
guint nc_g_hash_table_tombstones(GHashTable *t);

}  // namespace ncg
