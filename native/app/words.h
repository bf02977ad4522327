// The option words of a game process: bare words ("uncap") or key=value, gathered from the global
// settings file, the game's settings and the command line in that order, so every reader takes the last
// matching word; and the argument vector of a restart built from them.
//
// Threads: the main thread only.
#pragma once

#include "native/app/ui/cfg.h"

#define APP_MAX_WORDS 64       // option words held; further ones are dropped
#define APP_RESTART_EXTRA 3    // words a restart adds of its own

struct AppWords {
    char *w[APP_MAX_WORDS];   // heap copies; an empty word is disabled and read by no one
    int n;
    int ncfg;                 // how many came from the global settings file
};

void words_clear(AppWords *words);
// Appends a copy of word; empty words are skipped, and a full list drops it: except a restart's own word
// ("relaunch", "loadstate=...", "loadback", "loadfail=..."), which takes the place of the last ordinary
// word instead.
bool words_add(AppWords *words, const char *word);
// The global settings file's lines as words ("#" and ";" begin comments); sets ncfg.
void words_read_global(AppWords *words, const char *path);
// The command line's words; returns the disc path (the first argument without "=" that is none of
// "uncap", "relaunch", "fullscreen", "console"), or null.
const char *words_from_argv(AppWords *words, int argc, char **argv);
// The game's own settings between the global file's words and the command line's; returns how many
// entries the game's file held.
int words_merge_game(AppWords *words, const UiCfg *game);
// The value of the last word key=value (key given with its "="), or null.
const char *words_last_value(const AppWords *words, const char *key_eq);
bool words_has(const AppWords *words, const char *word);
// Settles "uncap" and "fullscreen" into one word each; returns whether uncap is on.
bool words_settle(AppWords *words, bool *fullscreen);
// out = copies of in's words [first, end) (out cleared first).
void words_copy(AppWords *out, const AppWords *in, int first, int end);
// Disables every word that is key or begins with key=.
void words_disable(AppWords *words, const char *key);
// The key of a word: its text before the first "=" (all of it without one), into out.
void words_key(const char *word, char *out, size_t size);
// Disables the words of cmd whose key the settings files give another last word now than then (the
// user changed that setting since the start: the file's value is meant to count from now on).
void words_drop_changed(AppWords *cmd, const AppWords *then, const AppWords *now);

// The argument vector that starts this game again: exe, the disc path ("none" without one), every word
// except a restart's own ("relaunch", "loadstate=...", "loadback", "loadfail=...") and the words of the
// extra words' keys, then the extra words (a null-terminated list of at most APP_RESTART_EXTRA, or null).
// Points into words and extra; argv needs APP_MAX_WORDS + APP_RESTART_EXTRA + 3 slots. Returns the
// count, argv[count] = null.
int words_restart_argv(const AppWords *words, const char *exe, const char *disc, const char *const *extra,
                       char **argv);
