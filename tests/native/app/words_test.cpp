// Option words: the merge order global file < game file < command line, the settled switches, the cap,
// and the argument vector of a restart.
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "native/app/words.h"

namespace {

// Copies the first n words in their stored order into strings of their own, so a test can compare
// the whole list, order included, in one expectation.
std::vector<std::string> list(const AppWords &w)
{
    std::vector<std::string> out;
    for (int i = 0; i < w.n; i++)
        out.push_back(w.w[i]);
    return out;
}

}  // namespace

TEST(Words, GlobalThenGameThenCommandLineTheLastOneWins)
{
    // The process id keeps the files of test runs going on at the same time apart.
    std::string dir = testing::TempDir() + "ombrix-words-" + std::to_string(getpid());
    // Both comment styles are skipped and leading blanks dropped, but the blanks around "=" stay:
    // the third word is "scale = 2", which matters for the lookup below.
    std::ofstream(dir + "-global.ini") << "# comment\n; also\n  volume=50\nuncap\nscale = 2\n";
    std::ofstream(dir + "-game.ini") << "volume=70\naspect=4:3\nfxaa\n";
    static AppWords w;
    words_read_global(&w, (dir + "-global.ini").c_str());
    EXPECT_EQ(w.ncfg, 3);
    // "console" stands before the image and has no "=", yet it is kept as a word and not taken for
    // the game. "loose", after the image, becomes a word too.
    const char *argv[] = {"ombrix", "uncap=0", "console", "game.iso", "loose", "volume=90"};
    EXPECT_STREQ(words_from_argv(&w, 6, (char **)argv), "game.iso");
    static UiCfg game;
    cfg_load(&game, (dir + "-game.ini").c_str());
    // The command line is already in the list, so the game's three words have to go in between:
    // after the ncfg global words and before "uncap=0".
    EXPECT_EQ(words_merge_game(&w, &game), 3);
    EXPECT_EQ(list(w), (std::vector<std::string>{"volume=50", "uncap", "scale = 2", "volume=70", "aspect=4:3", "fxaa",
                                                 "uncap=0", "console", "loose", "volume=90"}));
    // volume is given as 50, 70 and 90 in that order, so 90 wins. "scale=" finds nothing because
    // the stored word has a blank before its "=", and hdd was never given.
    struct {
        const char *key;
        const char *value;
    } cases[] = {{"volume=", "90"}, {"aspect=", "4:3"}, {"scale=", nullptr}, {"hdd=", nullptr}};
    for (const auto &c : cases) {
        const char *v = words_last_value(&w, c.key);
        if (c.value)
            EXPECT_STREQ(v, c.value) << c.key;
        else
            EXPECT_EQ(v, nullptr) << c.key;
    }
    unlink((dir + "-global.ini").c_str());
    unlink((dir + "-game.ini").c_str());
    words_clear(&w);
}

TEST(Words, UncapAndFullscreenSettle)
{
    // An empty value counts as on for uncap, and a later "uncap=0" takes it back. Only the exact
    // value 0 turns fullscreen off: "00" doesn't, and a bare "fullscreen" after "fullscreen=0"
    // doesn't turn it on again.
    struct {
        std::vector<const char *> words;
        bool uncap, fullscreen;
    } cases[] = {
        {{}, false, true},
        {{"uncap"}, true, true},
        {{"uncap="}, true, true},
        {{"uncap", "uncap=0"}, false, true},
        {{"fullscreen=0"}, false, false},
        {{"fullscreen=00"}, false, true},
        {{"fullscreen=0", "fullscreen"}, false, false},
    };
    for (const auto &c : cases) {
        static AppWords w;
        for (const char *word : c.words)
            words_add(&w, word);
        bool full;
        EXPECT_EQ(words_settle(&w, &full), c.uncap) << testing::PrintToString(c.words);
        EXPECT_EQ(full, c.fullscreen) << testing::PrintToString(c.words);
        // Settling leaves one word that isn't empty, plus a second when uncap is on, however many
        // were given: "uncap" with "uncap=0" ends with one. Empty entries are not counted, as they
        // may still take up places in the list.
        int live = 0;
        for (int i = 0; i < w.n; i++)
            live += w.w[i][0] != 0;
        EXPECT_EQ(live, c.uncap ? 2 : 1);
        // The list is static and shared by all cases, so it has to be emptied before the next one.
        words_clear(&w);
    }
}

// The restart's argument vector carries every word whole, drops the earlier restart words and the words
// of the new word's key, and a restart word is never lost to the 64-word cap.
TEST(Words, ARestartKeepsEveryWordWholeAndItsOwnWordPastTheCap)
{
    static AppWords w;
    const std::string spaced = "hdd=/a folder/with \"quotes\" and 'more'";
    // "loadstatex=1" only begins like a restart word and must survive, so the match has to include
    // the "=".
    for (const char *word : {"relaunch", "loadstate=/old.qvs", "volume=5", "loadstatex=1", "loadback",
                             "loadfail=it failed", "scale=2"})
        words_add(&w, word);
    words_add(&w, spaced.c_str());
    // An empty word is left out of the argument vector.
    words_add(&w, "");
    // The three extra places are for the program, the game and the closing null pointer.
    char *argv[APP_MAX_WORDS + APP_RESTART_EXTRA + 3];
    const char *load[] = {"loadstate=/new.qvs", nullptr};
    int n = words_restart_argv(&w, "/bin/ombrix", "/games/a b.iso", load, argv);
    // Copied into strings because the next call fills the same argv again.
    std::vector<std::string> got(argv, argv + n);
    EXPECT_EQ(got, (std::vector<std::string>{"/bin/ombrix", "/games/a b.iso", "volume=5", "loadstatex=1", "scale=2",
                                             spaced, "loadstate=/new.qvs"}));
    // "scale=3" pushes out the stored "scale=2", while the "loadstate=/new.qvs" of the previous
    // call is gone: extra words don't stay in the list.
    const char *two[] = {"loadstate=/back.qvs", "scale=3", nullptr};
    n = words_restart_argv(&w, "/bin/ombrix", "/games/a b.iso", two, argv);
    got.assign(argv, argv + n);
    EXPECT_EQ(got, (std::vector<std::string>{"/bin/ombrix", "/games/a b.iso", "volume=5", "loadstatex=1", spaced,
                                             "loadstate=/back.qvs", "scale=3"}));
    EXPECT_EQ(argv[n], nullptr);
    // Without a game the second argument is "none", and a null list of extra words is allowed.
    n = words_restart_argv(&w, "/bin/ombrix", nullptr, nullptr, argv);
    EXPECT_EQ(std::string(argv[1]), "none");

    words_clear(&w);
    for (int i = 0; i < APP_MAX_WORDS; i++)
        words_add(&w, ("w" + std::to_string(i) + "=1").c_str());
    EXPECT_FALSE(words_add(&w, "more=1"));
    // The list is full, so each restart word takes the place of an ordinary one: the count stays
    // at the cap, the two end up last in the order they were added, and the first word is still
    // there.
    EXPECT_TRUE(words_add(&w, "relaunch"));
    EXPECT_TRUE(words_add(&w, "loadstate=/s.qvs"));
    EXPECT_EQ(w.n, APP_MAX_WORDS);
    EXPECT_STREQ(w.w[APP_MAX_WORDS - 2], "relaunch");
    EXPECT_STREQ(w.w[APP_MAX_WORDS - 1], "loadstate=/s.qvs");
    EXPECT_STREQ(w.w[0], "w0=1");
    words_clear(&w);
}

// A settings line longer than any line buffer stays one word.
TEST(Words, ALongLineOfTheGlobalFileIsOneWord)
{
    std::string path = testing::TempDir() + "ombrix-words-long-" + std::to_string(getpid()) + ".ini";
    std::string longword = "note=" + std::string(5000, 'n');
    std::ofstream(path) << longword << "\nvolume=1\n";
    static AppWords w;
    words_read_global(&w, path.c_str());
    EXPECT_EQ(list(w), (std::vector<std::string>{longword, "volume=1"}));
    unlink(path.c_str());
    words_clear(&w);
}

// A restart passes on only the command line's words whose setting the user has not changed in the files
// since the start; restart words never, and a word of another key always.
TEST(Words, ARestartDropsCommandLineWordsTheUserChangedSince)
{
    // then and now hold the files' settings at the start and at the restart, cmd the command line.
    // scale is 2 in both, so "scale=3" stays. volume went from 50 to 80, showfps was removed and
    // mutebg was added, so those three words go. console is in neither list and stays.
    static AppWords then, now, cmd;
    for (const char *w : {"scale=2", "volume=50", "showfps=1"})
        words_add(&then, w);
    for (const char *w : {"scale=2", "volume=80", "mutebg=0"})
        words_add(&now, w);
    for (const char *w : {"scale=3", "volume=90", "showfps=1", "mutebg=1", "console", "loadstate=/s.qvs"})
        words_add(&cmd, w);
    words_drop_changed(&cmd, &then, &now);
    char *argv[APP_MAX_WORDS + APP_RESTART_EXTRA + 3];
    const char *extra[] = {"relaunch", nullptr};
    int n = words_restart_argv(&cmd, "ombrix", "game.iso", extra, argv);
    // Skips the program and the game, which come before the words.
    std::vector<std::string> got(argv + 2, argv + n);
    EXPECT_EQ(got, (std::vector<std::string>{"scale=3", "console", "relaunch"}));
    words_clear(&then);
    words_clear(&now);
    words_clear(&cmd);
}
