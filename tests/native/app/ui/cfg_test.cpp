// The settings store: reading lines into entries, typed lookups, edits that could inject lines, and the
// safe write (a failed write keeps the old file).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "native/app/ui/cfg.h"
#include "native/compat/compat.h"

namespace {

std::string path_of(const char *name)
{
    return testing::TempDir() + "ombrix-cfg-" + std::to_string(getpid()) + "-" + name;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spill(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

UiCfg g_cfg;

}  // namespace

TEST(Cfg, ParsesEntriesBareKeysDuplicatesAndComments)
{
    std::string p = path_of("parse.ini");
    spill(p, "# top comment\n#second\n\n  key = value  \nuncap\r\ndup=1\n; not a comment\n# dropped later\n"
             "dup = 2\nempty=\nexpr=a=b\n\t\n");
    cfg_load(&g_cfg, p.c_str());
    ASSERT_EQ(g_cfg.count, 7);
    struct {
        const char *key;
        const char *get;   // null = absent
        int as_int;        // default 7
        bool as_bool;      // default false
    } cases[] = {
        {"key", "value", 0, true},   {"uncap", "1", 1, true},     {"dup", "2", 2, true},
        {"empty", "", 7, true},      {"expr", "a=b", 0, true},    {"; not a comment", "1", 1, true},
        {"missing", nullptr, 7, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const char *v = cfg_get(&g_cfg, c.key);
        if (c.get)
            EXPECT_STREQ(v, c.get);
        else
            EXPECT_EQ(v, nullptr);
        EXPECT_EQ(cfg_int(&g_cfg, c.key, 7), c.as_int);
        EXPECT_EQ(cfg_bool(&g_cfg, c.key, false), c.as_bool);
    }
    for (const char *f : {"0", "off", "false"}) {
        cfg_set(&g_cfg, "b", f);
        EXPECT_FALSE(cfg_bool(&g_cfg, "b", true)) << f;
    }
    for (const char *t : {"Off", "no", ""}) {
        cfg_set(&g_cfg, "b", t);
        EXPECT_TRUE(cfg_bool(&g_cfg, "b", false)) << t;
    }
    cfg_unset(&g_cfg, "b");
    ASSERT_TRUE(cfg_save(&g_cfg));
    EXPECT_EQ(slurp(p), "# top comment\n#second\nkey=value\nuncap\ndup=1\n; not a comment\ndup=2\nempty=\nexpr=a=b\n");
    const char *all[4];
    ASSERT_EQ(cfg_all(&g_cfg, "dup", all, 4), 2);
    EXPECT_STREQ(all[0], "1");
    EXPECT_STREQ(all[1], "2");
    cfg_remove_value(&g_cfg, "dup", "1");
    EXPECT_EQ(cfg_all(&g_cfg, "dup", all, 4), 1);
    unlink(p.c_str());
}

TEST(Cfg, TheOldHeaderIsReplacedAndTheEntryCapHolds)
{
    std::string p = path_of("cap.ini");
    std::string text = "# Morvo options of old\n";
    for (int i = 0; i < UI_CFG_MAX + 2; i++)
        text += i == UI_CFG_MAX ? "bare\n" : "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    spill(p, text);
    cfg_load(&g_cfg, p.c_str());
    EXPECT_EQ(g_cfg.count, UI_CFG_MAX);
    EXPECT_EQ(cfg_get(&g_cfg, "bare"), nullptr);
    EXPECT_STREQ(cfg_get(&g_cfg, "k255"), "255");
    EXPECT_FALSE(cfg_set(&g_cfg, "new", "x"));
    EXPECT_FALSE(cfg_add(&g_cfg, "k1", "again"));
    ASSERT_TRUE(cfg_save(&g_cfg));
    std::string saved = slurp(p);
    EXPECT_EQ(saved.rfind("# ombrix options, one a line (the command line's come after and win)\nk0=0\n", 0), 0u);
    unlink(p.c_str());
}

// Lines of any length are read whole: one longer than an entry holds stays as it is (unread) instead of
// being cut into an entry that reads back differently, or split into several; every file settles after
// one save: loaded and saved again it writes the same bytes and holds the same entries.
TEST(Cfg, LongLinesRoundTripWholeAndNeverSplit)
{
    std::string key47(47, 'k'), key60 = std::string(46, 'k') + " \r" + std::string(11, 'z');
    std::string v5000(5000, 'v'), v700 = std::string(462, 'w') + " \r" + std::string(236, 'x');
    std::string many;
    for (int i = 0; i < UI_CFG_MAX + 3; i++)
        many += "m" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    struct {
        const char *name;
        std::string text;
        const char *entry;      // a key that reads back, or null
        std::string value;      // its value
        std::string survives;   // text the saved file still holds
    } cases[] = {
        {"5,000-character value", "a=1\nlong=" + v5000 + "\nb=2\n", "b", "2", "long=" + v5000 + "\n"},
        {"key of 47 characters", key47 + "=x\n", key47.c_str(), "x", key47 + "=x\n"},
        {"long key with blanks and a CR at the cut", key60 + "=y\nb=2\n", "b", "2", key60 + "=y\n"},
        {"value of 700 with a blank at the cut", "v=" + v700 + "\n", nullptr, "", "v=" + v700 + "\n"},
        {"bare line of 600 and more", std::string(650, 'q') + "\n", nullptr, "", std::string(650, 'q') + "\n"},
        {"key of CRs alone", "\r\r\r=5\n", "", "5", "=5\n"},
        {"entries past the capacity", many, "m255", "255", "m258=258\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path_of("long.ini");
        spill(p, c.text);
        cfg_load(&g_cfg, p.c_str());
        if (c.entry) {
            ASSERT_NE(cfg_get(&g_cfg, c.entry), nullptr);
            EXPECT_EQ(cfg_get(&g_cfg, c.entry), c.value);
        }
        for (int i = 0; i < g_cfg.count; i++)
            EXPECT_LT(strlen(g_cfg.values[i]), (size_t)UI_CFG_VALUE);
        ASSERT_TRUE(cfg_save(&g_cfg));
        std::string first = slurp(p);
        EXPECT_NE(first.find(c.survives), std::string::npos) << first.substr(0, 200);
        static UiCfg again;
        cfg_load(&again, p.c_str());
        ASSERT_EQ(again.count, g_cfg.count);
        for (int i = 0; i < again.count; i++) {
            EXPECT_STREQ(again.keys[i], g_cfg.keys[i]);
            EXPECT_STREQ(again.values[i], g_cfg.values[i]);
        }
        ASSERT_TRUE(cfg_save(&again));
        EXPECT_EQ(slurp(p), first);
        unlink(p.c_str());
    }
    // An edit longer than an entry holds is refused instead of being stored cut.
    std::string p = path_of("edit.ini");
    cfg_load(&g_cfg, p.c_str());
    EXPECT_FALSE(cfg_set(&g_cfg, "gamedir", std::string(UI_CFG_VALUE, 'd').c_str()));
    EXPECT_FALSE(cfg_add(&g_cfg, std::string(UI_CFG_KEY, 'k').c_str(), "v"));
    EXPECT_TRUE(cfg_set(&g_cfg, "gamedir", std::string(UI_CFG_VALUE - 1, 'd').c_str()));
}

// A value or key that would write an extra line, or read back as another entry, is refused.
TEST(Cfg, EditsThatWouldInjectLinesAreRefused)
{
    std::string p = path_of("inject.ini");
    cfg_load(&g_cfg, p.c_str());
    EXPECT_TRUE(cfg_set(&g_cfg, "name", "ok"));
    for (const char *v : {"x\nuncap", "x\r", "\n"})
        EXPECT_FALSE(cfg_set(&g_cfg, "name", v)) << v;
    for (const char *k : {"a\nb", "a=b", "#c", " lead", ""})
        EXPECT_FALSE(cfg_add(&g_cfg, k, "v")) << k;
    EXPECT_STREQ(cfg_get(&g_cfg, "name"), "ok");
    EXPECT_EQ(g_cfg.count, 1);
}

// A full disk: the write fails, cfg_save says so, and the old file is what it was, with no temporary
// left beside it.
TEST(Cfg, AFailedWriteKeepsTheOldFile)
{
    std::string p = path_of("full.ini");
    spill(p, "keep=me\n");
    cfg_load(&g_cfg, p.c_str());
    cfg_set(&g_cfg, "keep", "changed");
    g_nc_host.write = [](int, const void *, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_FALSE(cfg_save(&g_cfg));
    nc_host_calls_reset();
    EXPECT_EQ(slurp(p), "keep=me\n");
    g_nc_host.rename = [](const char *, const char *) {
        errno = EACCES;
        return -1;
    };
    EXPECT_FALSE(cfg_save(&g_cfg));
    nc_host_calls_reset();
    EXPECT_EQ(slurp(p), "keep=me\n");
    std::string dir = testing::TempDir();
    std::string base = "ombrix-cfg-" + std::to_string(getpid()) + "-full.ini.tmp";
    EXPECT_NE(system(("ls " + dir + " | grep -q -F " + base).c_str()), 0) << "a temporary file stayed";
    EXPECT_TRUE(cfg_save(&g_cfg));
    EXPECT_EQ(slurp(p), "# ombrix options, one a line (the command line's come after and win)\nkeep=changed\n");
    unlink(p.c_str());
}
