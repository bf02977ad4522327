/*
 * Exercises a GLib-style compatibility layer through its public calls: whole-file reads and
 * writes, path and string helpers, clocks, aborting failures, and a hash table. File tests work
 * inside a temporary folder that the fixture creates and deletes around them. Hash tests also read
 * the table's slot capacity and tombstone count, so they can check when it rebuilds as well as
 * what it returns. Ownership tests register destroy functions that append to two shared static
 * logs, which have to be cleared before the operation whose drops are being compared.
 */
#include "native/compat/glib.h"

#include "native/compat/compat.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace ncg;
namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class GlibFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array is needed here because mkdtemp replaces the six X characters in place.
        char templ[] = "/tmp/ombrix-glib-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char *name) const { return dir + "/" + name; }
    // Directory iteration has no specified order. Callers compare the result directly with a
    // one-name list, so a test expecting several names would have to sort first.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        return out;
    }
    static void write(const std::string &p, const std::string &bytes)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the helper returns. Existing content is truncated.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        // The empty braces make the end-of-stream iterator; the string takes raw bytes up to
        // there, embedded NULs included.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
};

// Sizes around the first buffer (4096 with one byte kept spare) and its doublings.
TEST_F(GlibFiles, ReadsFilesOfEverySizeWhole)
{
    for (size_t size : {0, 1, 4094, 4095, 4096, 4097, 8191, 8192, 8193, 100000}) {
        std::string bytes(size, 0);
        // The pattern steps by 7 modulo 256: i = 1 gives 10, a line feed, and i = 219 gives 1536,
        // which truncates to NUL.
        for (size_t i = 0; i < size; i++)
            bytes[i] = (char)(i * 7 + 3);   // includes NUL and CR/LF bytes, which pass untranslated
        write(path("f"), bytes);
        gchar *contents = nullptr;
        // Starts at a wrong value so that the empty file proves length is really written as 0.
        gsize length = 1;
        GError *error = nullptr;
        ASSERT_TRUE(g_file_get_contents(path("f").c_str(), &contents, &length, &error)) << size;
        EXPECT_EQ(error, nullptr);
        ASSERT_EQ(length, size);
        EXPECT_EQ(std::string(contents, length), bytes) << size;
        // The terminator sits one past the reported length, so text files can be used as C strings
        // while length still counts file bytes alone.
        EXPECT_EQ(contents[length], 0) << size;
        g_free(contents);
    }
}

TEST_F(GlibFiles, OpenAndReadFailuresAreReported)
{
    struct Case {
        std::string path;
        const char *word;
        int code;
    } cases[] = {
        {path("missing"), "open", ENOENT},
        {dir, "read", EISDIR},   // opens, but every read fails: not an empty success
    };
    for (const Case &c : cases) {
        // Both outputs start out non-empty, so the checks below show that a failure resets them
        // instead of leaving the caller with stale values.
        gchar *contents = (gchar *)"untouched";
        gsize length = 5;
        GError *error = nullptr;
        EXPECT_FALSE(g_file_get_contents(c.path.c_str(), &contents, &length, &error)) << c.path;
        EXPECT_EQ(contents, nullptr);
        EXPECT_EQ(length, 0u);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, 0u);
        // The code is the plain errno value, with domain 0.
        EXPECT_EQ(error->code, c.code);
        // For the first case the text reads "open <dir>/missing: " followed by the system's
        // wording for ENOENT. The leading word tells which step failed.
        EXPECT_EQ(std::string(error->message), std::string(c.word) + " " + c.path + ": " + strerror(c.code));
        // Takes the address of the pointer, because it frees the error and also sets the caller's
        // pointer to null.
        g_clear_error(&error);
        EXPECT_EQ(error, nullptr);
        // Without an error pointer the failure is still a failure.
        EXPECT_FALSE(g_file_get_contents(c.path.c_str(), &contents, nullptr, nullptr));
    }
}

TEST_F(GlibFiles, SetContentsReplacesTheTarget)
{
    write(path("t"), "an older and longer text");
    // A length of -1 means the text is NUL-terminated and gets measured. The old text is longer,
    // so a leftover tail would show in the next check.
    ASSERT_TRUE(g_file_set_contents(path("t").c_str(), "new", -1, nullptr));
    EXPECT_EQ(read(path("t")), "new");
    // The explicit length counts a, NUL, b, CR and LF. Measuring the string instead would stop
    // after one byte.
    ASSERT_TRUE(g_file_set_contents(path("t").c_str(), "a\0b\r\n", 5, nullptr));
    EXPECT_EQ(read(path("t")), std::string("a\0b\r\n", 5));
    // Null contents are accepted together with length 0 and produce an empty file.
    ASSERT_TRUE(g_file_set_contents(path("t").c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(read(path("t")), "");
    // The target is the sole name left, so no temporary survives a successful write either.
    EXPECT_EQ(names(), std::vector<std::string>{"t"});
}

// A missing folder fails before anything is made; a directory as the target fails at the rename,
// after the temporary was written, which must then be gone.
TEST_F(GlibFiles, FailedSetContentsLeavesNoTemporary)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0777), 0);
    for (const std::string &target : {path("missing/t"), path("d")}) {
        GError *error = nullptr;
        EXPECT_FALSE(g_file_set_contents(target.c_str(), "data", -1, &error)) << target;
        ASSERT_NE(error, nullptr);
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test. The system's wording after the prefix is left open.
        EXPECT_EQ(std::string(error->message).rfind("write " + target + ": ", 0), 0u) << error->message;
        EXPECT_NE(error->code, 0);
        g_error_free(error);
        EXPECT_EQ(names(), std::vector<std::string>{"d"});
        // Also looks inside the directory target, in case the temporary was put there instead of
        // beside it.
        EXPECT_TRUE(fs::is_empty(path("d")));
    }
}

// Two writers on one target: a shared temporary name would let their bytes mix. A reader running
// alongside sees only complete versions.
TEST_F(GlibFiles, ConcurrentWritersLeaveOneCompleteVersion)
{
    const size_t size = 64 * 1024;
    const std::string target = path("t");
    const std::string a(size, 'a'), b(size, 'b');
    // The target has to exist before the threads start; otherwise an early read could fail for a
    // harmless reason and be counted as torn.
    write(target, a);
    std::atomic<int> writing{2};
    std::atomic<int> failures{0};
    // Locals are captured by reference, so both threads must be joined before this function's
    // variables go away. Each writer lowers the counter once, after its 100 writes, and that ends
    // the reading loop.
    auto writer = [&](const std::string &text) {
        for (int i = 0; i < 100; i++)
            if (!g_file_set_contents(target.c_str(), text.data(), (gssize)text.size(), nullptr))
                failures++;
        writing--;
    };
    // std::thread copies its arguments; std::cref passes a reference to the large strings instead.
    std::thread ta(writer, std::cref(a)), tb(writer, std::cref(b));
    int torn = 0;
    while (writing > 0) {
        gchar *contents;
        gsize length;
        // A failed read counts as torn too: replacing by rename leaves no moment when the target
        // name is absent.
        if (!g_file_get_contents(target.c_str(), &contents, &length, nullptr)) {
            torn++;
            continue;
        }
        std::string seen(contents, length);
        g_free(contents);
        // Comparing whole strings catches a short read as well as a mixture of both writers'
        // bytes.
        if (seen != a && seen != b)
            torn++;
    }
    ta.join();
    tb.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    std::string last = read(target);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(names(), std::vector<std::string>{"t"});
}

TEST_F(GlibFiles, FileTestTable)
{
    write(path("f"), "x");
    ASSERT_EQ(mkdir(path("d").c_str(), 0777), 0);
    // The link leads to a regular file, and the table expects the symlink test to be FALSE for it.
    ASSERT_EQ(symlink(path("f").c_str(), path("l").c_str()), 0);
    // Flags joined with | ask whether any of them holds: the last row is TRUE for f, which is a
    // regular file but not a directory.
    struct Case {
        const char *name;
        int test;
        gboolean expected;
    } cases[] = {
        {"f", G_FILE_TEST_EXISTS, TRUE},         {"f", G_FILE_TEST_IS_REGULAR, TRUE},
        {"f", G_FILE_TEST_IS_DIR, FALSE},        {"d", G_FILE_TEST_IS_DIR, TRUE},
        {"d", G_FILE_TEST_IS_REGULAR, FALSE},    {"d", G_FILE_TEST_EXISTS, TRUE},
        {"l", G_FILE_TEST_IS_SYMLINK, FALSE},    {"f", G_FILE_TEST_IS_EXECUTABLE, FALSE},
        {"missing", G_FILE_TEST_EXISTS, FALSE},  {"missing", G_FILE_TEST_IS_DIR, FALSE},
        {"f", G_FILE_TEST_IS_DIR | G_FILE_TEST_IS_REGULAR, TRUE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(g_file_test(path(c.name).c_str(), c.test), c.expected) << c.name << " " << c.test;
}

TEST_F(GlibFiles, MkdirWithParents)
{
    // Creates a, a/b and a/b/c in one call.
    EXPECT_EQ(g_mkdir_with_parents(path("a/b/c").c_str(), 0700), 0);
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(g_mkdir_with_parents(path("a/b/c").c_str(), 0700), 0);     // already there
    EXPECT_EQ(g_mkdir_with_parents(path("a//x/y/").c_str(), 0700), 0);   // doubled and trailing "/"
    EXPECT_TRUE(fs::is_directory(path("a/x/y")));
    write(path("file"), "x");
    EXPECT_EQ(g_mkdir_with_parents(path("file").c_str(), 0700), -1);     // exists, but not a directory
    // A regular file in the middle of the path cannot hold a subfolder, so this fails just like
    // the file itself as the target.
    EXPECT_EQ(g_mkdir_with_parents(path("file/sub").c_str(), 0700), -1);
    EXPECT_EQ(g_mkdir_with_parents("", 0700), -1);
}

TEST(GlibStrings, BuildFilenameJoinsWithoutNormalising)
{
    const std::string long_a(300, 'a');
    struct Case {
        std::vector<const char *> parts;
        std::string expected;
    } cases[] = {
        {{"a/", "/b", "c"}, "a//b/c"},
        {{"a", "b"}, "a/b"},
        {{"/", "x"}, "/x"},
        {{"a", "", "b"}, "a/b"},
        {{"", "b"}, "b"},
        {{"a"}, "a"},
        {{}, ""},
        {{long_a.c_str(), long_a.c_str(), "z"}, long_a + "/" + long_a + "/z"},   // past the first buffer
    };
    // A separator goes in where neither neighbour has one, slashes already present are kept, and
    // empty parts are skipped. So "a/" and "/b" give "a//b", while "a", "" and "b" give "a/b".
    for (Case &c : cases) {
        // Pads the list with nulls so that one variadic call serves all rows. The first null ends
        // the arguments, which is why the row without parts yields an empty string.
        c.parts.resize(4, nullptr);
        gchar *s = g_build_filename(c.parts[0], c.parts[1], c.parts[2], c.parts[3], nullptr);
        EXPECT_EQ(std::string(s), c.expected);
        g_free(s);
    }
}

TEST(GlibStrings, CopiesAndFormats)
{
    gchar *s = g_strndup("ab", 5);
    EXPECT_EQ(memcmp(s, "ab\0\0\0\0", 6), 0);   // zero-filled past the source's end
    g_free(s);
    s = g_strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    g_free(s);
    // Null sources and zero sizes give null rather than an empty allocation, so callers cannot
    // take null from these calls as a sign of exhausted memory.
    EXPECT_EQ(g_strndup(nullptr, 3), nullptr);
    EXPECT_EQ(g_strdup(nullptr), nullptr);
    EXPECT_EQ(g_memdup2(nullptr, 4), nullptr);
    EXPECT_EQ(g_memdup2("x", 0), nullptr);
    EXPECT_EQ(g_malloc(0), nullptr);
    EXPECT_EQ(g_try_malloc0(0), nullptr);
    EXPECT_EQ(g_realloc(g_malloc(8), 0), nullptr);

    // Extreme values show that 64-bit arguments are not cut to 32 bits. The expected text relies
    // on size_t being 64 bits wide.
    s = g_strdup_printf("%" PRIu64 " %zu %lld %s", UINT64_MAX, (size_t)SIZE_MAX, LLONG_MIN, "end");
    EXPECT_STREQ(s, "18446744073709551615 18446744073709551615 -9223372036854775808 end");
    g_free(s);
    // The result is 5002 characters long, so the output has to be sized from the arguments.
    const std::string wide(5000, 'w');
    s = g_strdup_printf("<%s>", wide.c_str());
    EXPECT_EQ(std::string(s), "<" + wide + ">");
    g_free(s);
}

TEST(GlibTime, ClocksAreInMicroseconds)
{
    // The call is bracketed by two readings of the nanosecond clock. All are whole microseconds,
    // so equal neighbours are allowed when everything falls within one microsecond.
    int64_t before = (int64_t)(nc_mono_ns() / 1000);
    int64_t mono = g_get_monotonic_time();
    int64_t after = (int64_t)(nc_mono_ns() / 1000);
    EXPECT_LE(before, mono);
    EXPECT_LE(mono, after);
    int64_t wall = (int64_t)time(nullptr) * 1000000;
    // time() drops the fraction of a second, up to nearly 1,000,000 microseconds, so the tolerance
    // is two seconds.
    EXPECT_NEAR((double)g_get_real_time(), (double)wall, 2e6);
}

TEST(GlibDeathTest, FailuresAbort)
{
    // Each death statement runs in a child process, so the abort does not end the test run. An
    // empty pattern accepts any output.
    EXPECT_DEATH(g_malloc(SIZE_MAX), "");
    EXPECT_DEATH(g_realloc(nullptr, SIZE_MAX), "");
    // Room for the terminator would make the size SIZE_MAX + 1, which wraps to 0; the call must
    // abort rather than allocate that.
    EXPECT_DEATH(g_strndup("a", SIZE_MAX), "");
    EXPECT_DEATH(g_strdup_printf("%ls", L"\u00e9"), "bad format");   // not encodable in the C locale
    EXPECT_DEATH(g_assertion_failed("f.c", 7, "x > 0"), "assertion failed: x > 0 \\(f\\.c:7\\)");
}

TEST(GlibHash, HashFunctions)
{
    int32_t one = 1;
    int64_t halves = (int64_t)0x0000000500000005;
    // Starts at 5381 and does hash * 33 + byte: 177670 after a, 5863208 after b, 193485963 after
    // c.
    EXPECT_EQ(g_str_hash("abc"), 193485963u);
    EXPECT_EQ(g_str_hash(""), 5381u);
    EXPECT_EQ(g_str_hash("\xff"), 5381u * 33 + 255);   // bytes count unsigned
    EXPECT_EQ(g_int_hash(&one), 0x9E3779B1u);
    EXPECT_EQ(g_int64_hash(&halves), 0u);               // the halves cancel
    // The upper half is 1 and the lower half 3; they combine to 2, as 3 XOR 1 does, before the
    // multiplication.
    EXPECT_EQ(g_direct_hash((void *)(uintptr_t)0x100000003), 2u * 0x9E3779B1u);
    EXPECT_TRUE(g_str_equal("ab", "ab"));
    EXPECT_FALSE(g_str_equal("ab", "abc"));
}

static void *key_at(uintptr_t i)
{
    return (void *)(i + 1);   // never null
}

// Twelve keys fit in the first 16 slots; the thirteenth new key doubles the table first.
TEST(GlibHash, GrowsAtTheThirteenthKey)
{
    // Null functions select hashing and comparison of the pointer values themselves, so the keys
    // are never dereferenced.
    GHashTable *t = g_hash_table_new(nullptr, nullptr);
    for (uintptr_t i = 0; i < 12; i++)
        EXPECT_TRUE(g_hash_table_insert(t, key_at(i), key_at(100 + i)));
    EXPECT_EQ(nc_g_hash_table_capacity(t), 16u);
    EXPECT_FALSE(g_hash_table_insert(t, key_at(0), key_at(0)));   // an existing key never grows it
    EXPECT_EQ(nc_g_hash_table_capacity(t), 16u);
    // Twelve of 16 slots is exactly three quarters. A thirteenth gives 4 * 13 = 52, above 3 * 16 =
    // 48, so the table doubles.
    EXPECT_TRUE(g_hash_table_insert(t, key_at(12), key_at(112)));
    EXPECT_EQ(nc_g_hash_table_capacity(t), 32u);
    EXPECT_EQ(g_hash_table_size(t), 13u);
    // Key 0 was given a new value by the repeated insert above, so it differs from the 100 + i
    // pattern of the others.
    EXPECT_EQ(g_hash_table_lookup(t, key_at(0)), key_at(0));
    for (uintptr_t i = 1; i < 13; i++)
        EXPECT_EQ(g_hash_table_lookup(t, key_at(i)), key_at(100 + i)) << i;
    g_hash_table_destroy(t);
}

// Churn with `live` keys: each step removes the oldest key and inserts a new one. A rebuild is due at
// the insert that would bring entries and tombstones past three quarters of the slots; it doubles the
// table only when more than a quarter of the slots hold entries.
static void churn(uintptr_t live, uint32_t expected_capacity)
{
    GHashTable *t = g_hash_table_new(nullptr, nullptr);
    for (uintptr_t i = 0; i < live; i++)
        g_hash_table_insert(t, key_at(i), key_at(i));
    int rebuilds = 0;
    for (uintptr_t next = live; next < 2000; next++) {
        // Leaves live - 1 entries. An ASSERT failure returns from this helper alone; the calling
        // test goes on.
        ASSERT_TRUE(g_hash_table_remove(t, key_at(next - live)));
        uint32_t capacity = nc_g_hash_table_capacity(t);
        uint32_t tombs = nc_g_hash_table_tombstones(t);
        // Computed before the insert, which changes both counts. With 5 live keys and 16 slots, 4
        // * (4 + tombs + 1) exceeds 48 once there are 8 tombstones.
        bool due = 4 * (live - 1 + tombs + 1) > 3 * capacity;
        ASSERT_TRUE(g_hash_table_insert(t, key_at(next), key_at(next)));
        if (due) {
            rebuilds++;
            EXPECT_EQ(nc_g_hash_table_tombstones(t), 0u) << next;
            // With 5 live keys, 4 * 4 is not above 16 and the size stays. With 6, 4 * 5 = 20 is
            // above 16 but not above 32, so the table doubles once.
            EXPECT_EQ(nc_g_hash_table_capacity(t), 4 * (live - 1) > capacity ? 2 * capacity : capacity);
        } else {
            EXPECT_EQ(nc_g_hash_table_capacity(t), capacity) << next;
            // The subtraction is unsigned: if an insert ever added a tombstone, the result would
            // wrap to a huge number and fail the check.
            EXPECT_LE(tombs - nc_g_hash_table_tombstones(t), 1u) << next;   // at most one reused
        }
        // Lookups must still get past tombstones to reach every live key, and must miss the one
        // just removed.
        for (uintptr_t k = next + 1 - live; k <= next; k++)
            ASSERT_EQ(g_hash_table_lookup(t, key_at(k)), key_at(k));
        EXPECT_EQ(g_hash_table_lookup(t, key_at(next - live)), nullptr);
    }
    EXPECT_GT(rebuilds, 10);
    EXPECT_EQ(nc_g_hash_table_capacity(t), expected_capacity);
    g_hash_table_destroy(t);
}

TEST(GlibHash, ChurnRebuildsAtTheSameSize)
{
    // A rebuild comes at an insert, right after a removal: it sees live - 1 entries.
    churn(5, 16);   // 4 entries are a quarter of 16 slots: tombstones are only cleared
    churn(6, 32);   // 5 are more: the first rebuild doubles, later ones keep 32

    // A key put back right after its removal lands on a tombstone of its own probe path and uses it up.
    GHashTable *t = g_hash_table_new(nullptr, nullptr);
    for (uintptr_t i = 0; i < 3; i++)
        g_hash_table_insert(t, key_at(i), key_at(i));
    for (int round = 0; round < 100; round++) {
        g_hash_table_remove(t, key_at(round % 3));
        EXPECT_EQ(nc_g_hash_table_tombstones(t), 1u);
        g_hash_table_insert(t, key_at(round % 3), key_at(round % 3));
        EXPECT_EQ(nc_g_hash_table_tombstones(t), 0u);
    }
    g_hash_table_destroy(t);
}

// Logs shared by the ownership tests. They outlive a test, so each user clears them before relying
// on their content.
static std::vector<void *> s_dropped_keys, s_dropped_values;

static void drop_key(void *k)
{
    s_dropped_keys.push_back(k);
}

static void drop_value(void *v)
{
    s_dropped_values.push_back(v);
}

// Collects entries by key address, not key text, which reveals which of several equal key objects
// the table holds.
static void collect(void *k, void *v, void *user)
{
    (*(std::map<void *, void *> *)user)[k] = v;
}

// Which key object an entry keeps, and what reaches the destroy functions.
TEST(GlibHash, KeyAndValueOwnership)
{
    s_dropped_keys.clear();
    s_dropped_values.clear();
    // Separate arrays guarantee different addresses for equal text; identical string literals
    // could be merged into one object.
    static char k1[] = "k", k2[] = "k", k3[] = "k", other[] = "o";
    static int v1, v2, v3;
    GHashTable *t = g_hash_table_new_full(g_str_hash, g_str_equal, drop_key, drop_value);
    using Drops = std::vector<void *>;
    // One call with its expected return value, the key and value objects it should drop, and the
    // key object the table should hold afterwards.
    struct Step {
        gboolean (*op)(GHashTable *, gpointer, gpointer);
        char *key;
        int *value;
        gboolean result;
        Drops keys, values;
        char *kept;
    } steps[] = {
        {g_hash_table_insert, k1, &v1, TRUE, {}, {}, k1},
        {g_hash_table_insert, k2, &v2, FALSE, {k2}, {&v1}, k1},   // first key stays
        {g_hash_table_insert, k1, &v2, FALSE, {}, {}, k1},        // same objects: nothing dropped
        {g_hash_table_replace, k3, &v3, FALSE, {k1}, {&v2}, k3},  // new key taken
        {g_hash_table_replace, k3, &v3, FALSE, {}, {}, k3},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.op(t, s.key, s.value), s.result);
        EXPECT_EQ(s_dropped_keys, s.keys);
        EXPECT_EQ(s_dropped_values, s.values);
        std::map<void *, void *> seen;
        g_hash_table_foreach(t, collect, &seen);
        EXPECT_EQ(seen, (std::map<void *, void *>{{s.kept, s.value}}));
        s_dropped_keys.clear();
        s_dropped_values.clear();
    }
    // The argument is matched by text alone. What gets dropped is the stored key k3, not the
    // pointer passed in.
    EXPECT_TRUE(g_hash_table_remove(t, "k"));
    EXPECT_EQ(s_dropped_keys, Drops{k3});
    EXPECT_EQ(s_dropped_values, Drops{&v3});
    EXPECT_FALSE(g_hash_table_remove(t, "k"));
    EXPECT_EQ(s_dropped_keys.size(), 1u);

    // Keys dropped earlier can be inserted again because the destroy functions here only log the
    // pointer and free nothing.
    g_hash_table_insert(t, k1, &v1);
    g_hash_table_insert(t, other, &v2);
    s_dropped_keys.clear();
    s_dropped_values.clear();
    g_hash_table_remove_all(t);
    EXPECT_EQ(g_hash_table_size(t), 0u);
    EXPECT_FALSE(g_hash_table_contains(t, "k"));
    // Clearing has no promised order, so the drops are compared as multisets.
    EXPECT_EQ(std::multiset<void *>(s_dropped_keys.begin(), s_dropped_keys.end()),
              (std::multiset<void *>{k1, other}));
    EXPECT_EQ(std::multiset<void *>(s_dropped_values.begin(), s_dropped_values.end()),
              (std::multiset<void *>{&v1, &v2}));

    // Adding stores the key as its own value, so destroying the table hands k2 to both destroy
    // functions.
    EXPECT_TRUE(g_hash_table_add(t, k2));
    EXPECT_EQ(g_hash_table_lookup(t, "k"), k2);
    s_dropped_keys.clear();
    s_dropped_values.clear();
    g_hash_table_destroy(t);
    EXPECT_EQ(s_dropped_keys, Drops{k2});
    EXPECT_EQ(s_dropped_values, Drops{k2});
    g_hash_table_destroy(nullptr);
}

// Inserts, replaces, removes and lookups over a small key space, each key present as two distinct
// objects, against a model of which key object and value every entry holds and what gets dropped.
TEST(GlibHash, RandomOperationsMatchModel)
{
    const int keys = 100;
    static int32_t copy_a[keys], copy_b[keys];
    // Both copies hold the same number at different addresses. Numbers start at -300 and then
    // 7619, so a negative key is covered.
    for (int i = 0; i < keys; i++)
        copy_a[i] = copy_b[i] = i * 7919 - 300;
    struct Entry {
        void *key;
        void *value;
    };
    std::unordered_map<int32_t, Entry> model;
    // The fixed seed repeats the same sequence on every run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(12345);
    s_dropped_keys.clear();
    s_dropped_values.clear();
    GHashTable *t = g_hash_table_new_full(g_int_hash, g_int_equal, drop_key, drop_value);
    // Starting at 1 keeps values non-null, so a null lookup result can only mean an absent key.
    uintptr_t serial = 1;
    for (int step = 0; step < 100000; step++) {
        int i = (int)(rng() % keys);
        int32_t *key = rng() % 2 ? &copy_a[i] : &copy_b[i];
        auto it = model.find(*key);
        bool present = it != model.end();
        std::vector<void *> want_keys, want_values;
        // 0 inserts, 1 replaces, 2 removes and 3 looks up, so half of the steps write.
        unsigned op = rng() % 4;
        if (op <= 1) {
            // About a quarter of the writes to a present key pass the value already stored, which
            // must then not be dropped.
            void *value = present && rng() % 4 == 0 ? it->second.value : (void *)serial++;
            bool replace = op == 1;
            gboolean r = replace ? g_hash_table_replace(t, key, value) : g_hash_table_insert(t, key, value);
            ASSERT_EQ(r, !present) << step;
            if (!present) {
                model[*key] = {key, value};
            } else {
                void *stored = it->second.key;
                // When equal keys are different objects, insert drops the one passed in and
                // replace drops the stored one. Passing the stored object itself drops nothing.
                if (stored != key)
                    want_keys.push_back(replace ? stored : key);
                if (it->second.value != value)
                    want_values.push_back(it->second.value);
                it->second = {replace ? key : stored, value};
            }
        } else if (op == 2) {
            ASSERT_EQ(g_hash_table_remove(t, key), present) << step;
            if (present) {
                // The expected drops are copied out before erase, which invalidates the iterator.
                want_keys.push_back(it->second.key);
                want_values.push_back(it->second.value);
                model.erase(it);
            }
        } else {
            ASSERT_EQ(g_hash_table_lookup(t, key), present ? it->second.value : nullptr) << step;
            ASSERT_EQ(g_hash_table_contains(t, key), present) << step;
        }
        ASSERT_EQ(s_dropped_keys, want_keys) << step;
        ASSERT_EQ(s_dropped_values, want_values) << step;
        s_dropped_keys.clear();
        s_dropped_values.clear();
        ASSERT_EQ(g_hash_table_size(t), model.size()) << step;
        uint32_t capacity = nc_g_hash_table_capacity(t);
        // Entries and tombstones together stay within three quarters of the slots after every
        // step, for example at most 12 of 16.
        ASSERT_LE(4 * (model.size() + nc_g_hash_table_tombstones(t)), 3 * capacity) << step;
    }
    std::map<void *, void *> seen, expected;
    g_hash_table_foreach(t, collect, &seen);
    for (const auto &[k, e] : model)
        expected[e.key] = e.value;
    EXPECT_EQ(seen, expected);
    g_hash_table_destroy(t);
    // The last step left the log empty and listing the entries drops nothing, so the count here is
    // exactly the entries still held at destruction.
    EXPECT_EQ(s_dropped_keys.size(), model.size());
}
