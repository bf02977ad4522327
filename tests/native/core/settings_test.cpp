// The settings record and its table: how a variable's text becomes its field, the hand-offs and the
// child environment, and the table against the tree (every name read is a row) and against the README.
#include "native/core/settings.h"
#include "tests/support/settings_env.h"
#include "tests/support/source_tree.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

// A flag is on as soon as its variable exists, so even "" and "0" give 1. A num takes the leading
// digits, so "12abc" gives 12 and "x" gives 0. An int needs the whole text to be a number that
// fits: "12abc", "" and the run of nines all fall back to the default 48, while "-3" is taken.
TEST(Settings, EachTypeReadsItsVariableAndUnsetKeepsTheDefault)
{
    struct Case {
        const char *name;
        const char *value;   // null: unset
        int64_t want;        // FLAG and the numbers
    };
    // NC_WP_ALL_VIEWS flag, NC_MMIO_TOP num (default 16), NC_APU_FIFO_FRAMES int (default 48).
    static const Case k_cases[] = {
        {"NC_WP_ALL_VIEWS", nullptr, 0}, {"NC_WP_ALL_VIEWS", "", 1},         {"NC_WP_ALL_VIEWS", "0", 1},
        {"NC_MMIO_TOP", nullptr, 16},    {"NC_MMIO_TOP", "3", 3},            {"NC_MMIO_TOP", "12abc", 12},
        {"NC_MMIO_TOP", "x", 0},         {"NC_MMIO_TOP", "", 0},             {"NC_APU_FIFO_FRAMES", nullptr, 48},
        {"NC_APU_FIFO_FRAMES", "-3", -3}, {"NC_APU_FIFO_FRAMES", "12abc", 48}, {"NC_APU_FIFO_FRAMES", "", 48},
        {"NC_APU_FIFO_FRAMES", "99999999999999999999", 48},
    };
    for (const Case &c : k_cases) {
        test_env(c.name, c.value);
        const NcSettings *s = nc_settings();
        // The last branch takes whatever name is left, so a case for a fourth variable needs a
        // branch of its own here, or it would be checked against nc_apu_fifo_frames.
        int64_t got = strcmp(c.name, "NC_WP_ALL_VIEWS") == 0 ? s->nc_wp_all_views
                      : strcmp(c.name, "NC_MMIO_TOP") == 0    ? s->nc_mmio_top
                                                              : s->nc_apu_fifo_frames;
        EXPECT_EQ(got, c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
        // Unset again, so that one case's value cannot reach the checks after it.
        test_env(c.name, nullptr);
    }
    test_env("NC_PEEK", "80010000:40");
    EXPECT_STREQ(nc_settings()->nc_peek, "80010000:40");
    test_env("MORVO_HLE_ARENA", nullptr);
    EXPECT_STREQ(nc_settings()->morvo_hle_arena, "cached") << "a text's default";
    test_env("NC_PEEK", nullptr);
    EXPECT_EQ(nc_settings()->nc_peek, nullptr);
    EXPECT_EQ(nc_settings()->nc_trace_kcall, NC_SETTINGS_UNSET);
}

TEST(Settings, HandOffsAreCopiedAndAFreshReadDropsThem)
{
    // The environment says 1 and the hand-off below says 3, so the field's value tells which of
    // the two it came from.
    test_env("NC_PAD_MASK", "1");
    char mask[8] = "3";
    ASSERT_TRUE(nc_settings_set_text(&nc_settings_edit()->nc_pad_mask, mask));
    mask[0] = '9';
    EXPECT_STREQ(nc_settings()->nc_pad_mask, "3");   // a copy, not the caller's buffer
    std::string big(16384, 'x');   // more than the record's room for texts
    EXPECT_FALSE(nc_settings_set_text(&nc_settings_edit()->morvo_native_base, big.c_str()));
    EXPECT_EQ(nc_settings()->morvo_native_base, nullptr) << "a text that does not fit leaves the field";
    // A load takes the fields from the environment again, so a hand-off must be made after the
    // last load to have any effect.
    nc_settings_load();
    EXPECT_STREQ(nc_settings()->nc_pad_mask, "1");
    test_env("NC_PAD_MASK", nullptr);
}

static std::vector<std::string> env_of(char **envp)
{
    // The strings are copied because the test fills the same envp and word again with its next
    // call. The walk stops at the null entry, so the list must end with one.
    std::vector<std::string> v;
    for (char **e = envp; *e; e++)
        v.push_back(*e);
    return v;
}

static size_t count_of(const std::vector<std::string> &env, const std::string &prefix)
{
    // A prefix that ends in "=" matches one exact name: "OMBRIX_EXIT_REASON=" does not count
    // "OMBRIX_EXIT_REASONS=keep". An entry shorter than the prefix simply compares unequal.
    size_t n = 0;
    for (const std::string &e : env)
        n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
}

TEST(Settings, AChildGetsThisEnvironmentWithItsOneVariableReplacedAddedOrDropped)
{
    setenv("OMBRIX_EXIT_REASON", "/old", 1);
    setenv("OMBRIX_EXIT_REASONS", "keep", 1);   // a longer name is another variable
    char word[64];
    static char *envp[NC_CHILD_ENV_MAX + 2];
    ASSERT_TRUE(nc_settings_child_env("OMBRIX_EXIT_REASON", "/new", word, sizeof word, envp));
    std::vector<std::string> env = env_of(envp);
    // This count and the next work together: one entry has the name, and that entry holds the new
    // value. Had "/old" been left beside "/new", the first count would be 2.
    EXPECT_EQ(count_of(env, "OMBRIX_EXIT_REASON="), 1u);
    EXPECT_EQ(count_of(env, "OMBRIX_EXIT_REASON=/new"), 1u);
    EXPECT_EQ(count_of(env, "OMBRIX_EXIT_REASONS=keep"), 1u);
    EXPECT_EQ(count_of(env, "PATH="), 1u);
    EXPECT_STREQ(getenv("OMBRIX_EXIT_REASON"), "/old") << "this process's own environment stays";

    // A null value drops the variable from the child's list, where an empty text would be a value.
    ASSERT_TRUE(nc_settings_child_env("OMBRIX_EXIT_REASON", nullptr, word, sizeof word, envp));
    EXPECT_EQ(count_of(env_of(envp), "OMBRIX_EXIT_REASON="), 0u);
    unsetenv("OMBRIX_EXIT_REASON");
    unsetenv("OMBRIX_EXIT_REASONS");
    ASSERT_TRUE(nc_settings_child_env("MORVO_AUTO_T0", "12.5", word, sizeof word, envp));
    EXPECT_EQ(count_of(env_of(envp), "MORVO_AUTO_T0=12.5"), 1u);

    EXPECT_FALSE(nc_settings_child_env("NC_RAM_MB", "128", word, sizeof word, envp)) << "not a child's variable";
    // Eighty digits and the name cannot fit in the 64 bytes of word, and the call must fail rather
    // than hand the child a cut value.
    EXPECT_FALSE(nc_settings_child_env("MORVO_AUTO_T0", std::string(80, '1').c_str(), word, sizeof word, envp));
}

// ---- the table against the tree and the README

static std::set<std::string> rows_of(NcSettingKind kind)
{
    int n;
    const NcSettingRow *rows = nc_settings_rows(&n);
    std::set<std::string> names;
    for (int i = 0; i < n; i++) {
        if (rows[i].kind == kind) {
            // insert gives false in second for a name already there. Each call collects one kind,
            // so the same name under two kinds is not reported.
            EXPECT_TRUE(names.insert(rows[i].name).second) << "twice in the table: " << rows[i].name;
        }
    }
    return names;
}

// Every name of an environment variable or a debug property written in the tree is a row of the table.
TEST(SettingsTable, EveryVariableAndPropertyNamedInTheTreeIsARow)
{
    std::set<std::string> env = rows_of(NC_SETTING_ENV), props = rows_of(NC_SETTING_PROP);
    // This finds the quoted name wherever it stands, so a name passed through a helper or kept in
    // an array is caught too. The next pattern adds names without these prefixes, but only
    // directly inside a getenv call.
    const std::regex env_literal("\"((?:MORVO|NC|OMBRIX)_[A-Z0-9_]+)\"");
    const std::regex env_read("getenv\\(\\s*\"([A-Za-z0-9_]+)\"");
    const std::regex prop_literal("\"(debug\\.morvo\\.[A-Za-z0-9_.]*)\"");
    // Counts matches, not distinct names: a prefixed name inside getenv matches both patterns and
    // adds 2. The check at the end keeps the test from passing when the scan matches next to
    // nothing.
    size_t seen = 0;
    for (const std::string &file : product_sources()) {
        std::string text = source_text(file);
        for (const std::regex &re : {env_literal, env_read})
            for (std::sregex_iterator m(text.begin(), text.end(), re), end; m != end; ++m, seen++)
                EXPECT_TRUE(env.count((*m)[1])) << file << ": " << (*m)[1] << " is read but is no row of the table";
        for (std::sregex_iterator m(text.begin(), text.end(), prop_literal), end; m != end; ++m, seen++)
            EXPECT_TRUE(props.count((*m)[1])) << file << ": " << (*m)[1] << " is read but is no row of the table";
    }
    EXPECT_GT(seen, 20u) << "the scan found the tree";
}

// Environment is read by the settings and the property store alone (the property store's own lookup
// of DEBUG_MORVO_* variables); a child's environment is made by the settings alone.
TEST(SettingsTable, OnlyTheSettingsReadOrSetTheEnvironment)
{
    // The nc_ forms are listed apart because an underscore is a word character: \bsetenv does not
    // match inside nc_setenv.
    const std::regex call("\\b(getenv|secure_getenv|SDL_getenv|setenv|unsetenv|putenv|nc_setenv|nc_unsetenv|environ)\\b");
    // Paths are compared as whole strings, so an entry must be spelled just as product_sources
    // gives it, and a moved file needs its entry changed.
    const std::set<std::string> allowed = {"native/core/settings.cpp", "native/core/props.cpp", "native/compat/compat.h",
                                           "native/compat/thread.cpp"};
    // Spawned helper programs get the environment as it is.
    const std::regex spawn_env("posix_spawnp?\\([^;]*\\benviron\\)|extern char \\*\\*environ;");
    for (const std::string &file : product_sources()) {
        if (allowed.count(file))
            continue;
        // The permitted uses of environ are cut out before the search, since the pattern above
        // would report them. Only a spawn call with environ as its last argument and the plain
        // extern declaration go; a getenv elsewhere in the same file is still found.
        std::string text = std::regex_replace(source_text(file), spawn_env, "");
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, call)) << file << ": " << m[0] << " outside the settings";
    }
}

// An option word's key as the scan finds it, against the word rows: "hdd" and "hdd=" both name the row
// "hdd="; a row or a key ending in "." names a family of keys ("map.", "ui.").
static bool word_known(const std::set<std::string> &words, std::string key)
{
    if (words.count(key) || words.count(key + "="))
        return true;
    // The other way round: the key "hdd=" is also known by a row "hdd".
    if (!key.empty() && key.back() == '=' && words.count(key.substr(0, key.size() - 1)))
        return true;
    // Families work in both directions: a row "map." covers the key "map.x", and a key "ui." is
    // known once some row starts with "ui.". back() needs non-empty strings, which the scan's
    // patterns ensure for keys by capturing at least one character.
    for (const std::string &w : words)
        if ((w.back() == '.' && key.compare(0, w.size(), w) == 0) ||
            (key.back() == '.' && w.compare(0, key.size(), key) == 0))
            return true;
    return false;
}

TEST(SettingsTable, EveryOptionWordAndSettingsKeyReadIsARow)
{
    std::set<std::string> words = rows_of(NC_SETTING_WORD);
    // Each pattern is one way the sources read a word. A new reading function must be added here,
    // or its words go unchecked. The first argument may hold no comma or parenthesis, so a call
    // nested there hides the word from the scan.
    const std::regex forms[] = {
        std::regex("\\b(?:value_of|words_last_value|words_has|words_disable)\\([^,()]*,\\s*\"([^\"]+)\"\\)"),
        std::regex("\\bstrcmp\\((?:word|w|a), \"([^\"]+)\"\\)"),
        std::regex("\\bcfg_(?:get|int|bool|set|set_int|add|unset|all|remove_value)\\([^,()]*,\\s*\"([^\"]+)\""),
        std::regex("\\b(?:opt_choice|opt_bool|opt_int|text_field)\\([^,()]*,\\s*\\d+,\\s*\"([^\"]+)\""),
        std::regex("\\{\"([a-z.]+=)\", \\d+\\}"),
    };
    // Takes the initialiser up to the first closing brace, then each quoted text in it, so these
    // arrays must stay flat lists.
    const std::regex list("k_(?:words|prefixes|keys)\\[\\]\\s*=\\s*\\{([^}]*)\\}"), literal("\"([^\"]+)\"");
    size_t seen = 0;
    for (const char *file : {"native/core/machine/options.cpp", "native/net/net_options.cpp", "native/app/game.cpp",
                             "native/app/words.cpp", "native/app/ui/dash_settings.cpp", "native/app/ui/dash_widgets.cpp",
                             "native/app/ui/dash_frame.cpp", "native/app/ui/dash_ingame.cpp",
                             "native/app/ui/dash_mods.cpp", "native/app/ui/input_map.cpp"}) {
        std::string text = source_text(file);
        // An empty text would give no keys and pass unnoticed, so it ends the test here.
        ASSERT_FALSE(text.empty()) << file;
        std::vector<std::string> keys;
        for (const std::regex &re : forms)
            for (std::sregex_iterator m(text.begin(), text.end(), re), end; m != end; ++m)
                keys.push_back((*m)[1]);
        for (std::sregex_iterator m(text.begin(), text.end(), list), end; m != end; ++m) {
            // The inner iterators point into this string, so it needs a name that outlives the
            // loop; a temporary would leave them dangling.
            std::string items = (*m)[1];
            for (std::sregex_iterator l(items.begin(), items.end(), literal); l != end; ++l)
                keys.push_back((*l)[1]);
        }
        for (const std::string &k : keys) {
            seen++;
            EXPECT_TRUE(word_known(words, k)) << file << ": the word " << k << " is read but is no row of the table";
        }
    }
    EXPECT_GT(seen, 40u) << "the scan found the words";
}

// The README's settings tables, as the table writes them.
static std::string cell(const std::string &text)
{
    // A bare pipe would open a new column in the Markdown table, so "a|b" is written as "a\|b".
    std::string out;
    for (char c : text)
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

static std::string default_text(const NcSettingRow &r)
{
    // The row holds its default as source text. Those that mean no value become an empty cell, a
    // quoted "cached" loses its quotes, and a number such as 16 stays as it is.
    std::string d = r.def;
    if (d == "false" || d == "nullptr" || d == "NC_SETTINGS_UNSET")
        return "";
    if (d.size() >= 2 && d.front() == '"')
        return d.substr(1, d.size() - 2);
    return d;
}

static std::string settings_markdown()
{
    // The order here is the order of the README's sections. A kind left out would be missing from
    // the expected text, and its rows would go uncompared.
    static const struct {
        NcSettingKind kind;
        const char *title, *column;
    } k_kinds[] = {{NC_SETTING_WORD, "Option words and settings keys", "word"},
                   {NC_SETTING_ENV, "Environment variables", "variable"},
                   {NC_SETTING_PROP, "Debug properties", "property"}};
    int n;
    const NcSettingRow *rows = nc_settings_rows(&n);
    std::string md;
    for (const auto &k : k_kinds) {
        md += std::string("\n### ") + k.title + "\n\n| " + k.column + " | type | default | read by | meaning |\n|---|---|---|---|---|\n";
        for (int i = 0; i < n; i++)
            if (rows[i].kind == k.kind)
                md += "| `" + cell(rows[i].name) + "` | " + rows[i].type + " | " + cell(default_text(rows[i])) + " | " +
                      cell(rows[i].reader) + " | " + cell(rows[i].meaning) + " |\n";
    }
    return md;
}

TEST(SettingsTable, TheReadmesSettingsAreTheTable)
{
    std::string readme = source_text("README.md");
    const std::string begin = "<!-- settings table: written from native/core/settings.inc -->\n";
    const std::string end = "<!-- end of the settings table -->";
    size_t b = readme.find(begin), e = readme.find(end);
    // Both markers must be found before their positions are used below, and the end marker must
    // come second, or the length would wrap around.
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    // The added newline is the blank line before the end marker. The comparison is exact, so
    // spacing and row order count too.
    std::string want = settings_markdown() + "\n";
    EXPECT_EQ(readme.substr(b + begin.size(), e - b - begin.size()), want)
        << "write this between the README's settings markers:\n" << want;
}
