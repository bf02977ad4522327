/*
 * Checks how a property is looked up in run-time slots, then in props.ini, then in the
 * environment. The fixture gives each test a temporary directory and a hand-driven clock, then
 * initialises the store with both. Tests change a source, move the clock where the file must be
 * read again, and query through get(). One test also calls nc_prop_lookup directly, to show that
 * MORVO_NO_PROPS acts above the store.
 */
#include "native/core/props.h"
#include "tests/support/settings_env.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

static uint64_t g_fake_ms;
// Time moves only when a test adds to g_fake_ms, so refresh limits are tested without sleeping.
static uint64_t fake_now()
{
    return g_fake_ms;
}

class Props : public ::testing::Test {
protected:
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char dir[64] = "/tmp/ombrix-props-XXXXXX";
    std::string file;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        file = std::string(dir) + "/props.ini";
        g_fake_ms = 1000;
        test_env("MORVO_NO_PROPS", nullptr);
        unsetenv("DEBUG_MORVO_X");
        unsetenv("DEBUG_MORVO_EMPTY");
        nc_props_init(dir, fake_now);
    }
    void TearDown() override
    {
        // The file goes first, since rmdir removes only empty directories. A test that wrote no
        // file makes unlink fail, which does no harm.
        unlink(file.c_str());
        rmdir(dir);
        test_env("MORVO_NO_PROPS", nullptr);
        unsetenv("DEBUG_MORVO_X");
        unsetenv("DEBUG_MORVO_EMPTY");
    }
    void write_file(const std::string &text)
    {
        // Written under another name and renamed, as editors do: a new inode each time.
        std::string tmp = file + ".new";
        FILE *f = fopen(tmp.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        // Closed before the rename, so the text is flushed by the time the file appears under its
        // final name.
        fclose(f);
        rename(tmp.c_str(), file.c_str());
    }
    // Also checks on each lookup that the reported length matches the terminated string.
    std::string get(const char *name, int *len = nullptr)
    {
        char v[NC_PROP_VALUE_MAX];
        int n = hle_prop_get(name, v);
        if (len)
            *len = n;
        EXPECT_EQ((size_t)n, strlen(v));
        return v;
    }
};

TEST_F(Props, LookupOrderSlotThenFileThenEnvironment)
{
    setenv("DEBUG_MORVO_X", "env", 1);
    // The environment name is the property name in capitals with dots as underscores. This lookup
    // also counts as a look at the file, so the next line's file is seen only after 100 ms.
    EXPECT_EQ(get("debug.morvo.x"), "env");
    write_file("debug.morvo.x=file\n");
    g_fake_ms += 100;
    EXPECT_EQ(get("debug.morvo.x"), "file");
    nc_win_prop_set("debug.morvo.x", "slot");
    EXPECT_EQ(get("debug.morvo.x"), "slot");
    nc_win_prop_set("debug.morvo.x", nullptr);   // frees the slot: falls through again
    EXPECT_EQ(get("debug.morvo.x"), "file");
}

TEST_F(Props, FileLines)
{
    // No clock step is needed: nothing has been looked up since the store was initialised.
    write_file("# comment\r\n"
               "  # debug.morvo.c=commented\r\n"
               " \tdebug.morvo.a \t=\t  spaced value \t \r\n"
               "debug.morvo.ab=longer name\r\n"
               "debug.morvo.hash=a#b \"q\"\r\n"
               "debug.morvo.dup=first\n"
               "debug.morvo.dup=second\n"
               "debug.morvo.empty=\n"
               "debug.morvo.bare\n"
               "debug.morvo.long=" + std::string(100, 'v') + "\n");
    // Would show up as "env" if the empty value in the file fell through.
    setenv("DEBUG_MORVO_EMPTY", "env", 1);
    struct Case {
        const char *name;
        const char *value;
        int len;
    };
    const Case cases[] = {
        {"debug.morvo.a", "spaced value", 12},
        {"debug.morvo.ab", "longer name", 11},
        {"debug.morvo.hash", "a#b \"q\"", 7},
        {"debug.morvo.dup", "first", 5},
        {"debug.morvo.empty", "", 0},     // an empty value answers: the environment is not asked
        {"debug.morvo.bare", "", 0},
        {"debug.morvo.c", "", 0},
        {"debug.morvo", "", 0},
    };
    for (const Case &c : cases) {
        int len;
        EXPECT_EQ(get(c.name, &len), c.value) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
    }
    int len;
    EXPECT_EQ(get("debug.morvo.long", &len), std::string(91, 'v'));
    EXPECT_EQ(len, 91);
}

TEST_F(Props, FileRefreshAtMostEvery100ms)
{
    write_file("debug.morvo.x=1\n");
    EXPECT_EQ(get("debug.morvo.x"), "1");
    write_file("debug.morvo.x=2\n");
    // The file was last read at 1000: at 1099 the old value still holds, at 1100 the new one is
    // read.
    g_fake_ms += 99;
    EXPECT_EQ(get("debug.morvo.x"), "1");
    g_fake_ms += 1;
    EXPECT_EQ(get("debug.morvo.x"), "2");
    unlink(file.c_str());
    // The clock has not moved since the last read, so the deletion goes unnoticed until 1200.
    EXPECT_EQ(get("debug.morvo.x"), "2");
    g_fake_ms += 100;
    EXPECT_EQ(get("debug.morvo.x"), "");   // a deleted file takes its properties with it
}

TEST_F(Props, NoPropsReadOnceWithTheSettings)
{
    nc_win_prop_set("debug.morvo.x", "slot");
    test_env("MORVO_NO_PROPS", "1");
    EXPECT_EQ(get("debug.morvo.x"), "");
    char v[NC_PROP_VALUE_MAX];
    EXPECT_EQ(nc_prop_lookup("debug.morvo.x", v), 4);   // the store itself ignores it
    // Changes the environment alone, not the setting already read.
    unsetenv("MORVO_NO_PROPS");
    EXPECT_EQ(get("debug.morvo.x"), "");   // read once: still off

    // None of these begins with 1, so the slot is expected to answer for all three; "01" shows
    // that a later 1 does not count.
    for (const char *off : {"0", "", "01"}) {
        nc_props_init(dir, fake_now);
        nc_win_prop_set("debug.morvo.x", "slot");
        test_env("MORVO_NO_PROPS", off);
        EXPECT_EQ(get("debug.morvo.x"), off[0] == '1' ? "" : "slot") << off;
        setenv("MORVO_NO_PROPS", "1", 1);
        EXPECT_EQ(get("debug.morvo.x"), off[0] == '1' ? "" : "slot") << off;
    }
}

TEST_F(Props, SlotsAreSixteen)
{
    // Names s0 to s16: s15 takes the sixteenth slot and s16 finds none left.
    for (int i = 0; i < 17; i++)
        nc_win_prop_set(("debug.morvo.s" + std::to_string(i)).c_str(), "v");
    EXPECT_EQ(get("debug.morvo.s15"), "v");
    EXPECT_EQ(get("debug.morvo.s16"), "");   // dropped while all slots are in use
    // Frees one slot, which makes room for s16.
    nc_win_prop_set("debug.morvo.s3", nullptr);
    nc_win_prop_set("debug.morvo.s16", "late");
    EXPECT_EQ(get("debug.morvo.s16"), "late");
    nc_win_prop_set("debug.morvo.s16", "again");   // same name overwrites its own slot
    EXPECT_EQ(get("debug.morvo.s16"), "again");
}

TEST_F(Props, EnvironmentNameAndCut)
{
    setenv("DEBUG_MORVO_X", std::string(100, 'e').c_str(), 1);
    int len;
    // The capital X maps to the same variable as a small one, and its 100 characters are cut to
    // 91.
    EXPECT_EQ(get("debug.morvo.X", &len), std::string(91, 'e'));
    EXPECT_EQ(len, 91);
}
