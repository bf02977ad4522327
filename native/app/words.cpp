/*
 * Keeps a fixed-size list of heap-copied option words in which position is precedence: lookups by
 * key scan from the end, so a later word overrides an earlier one. words_read_global has to run
 * first, since it marks its end in ncfg; words_from_argv appends behind that mark, and
 * words_merge_game uses it to slip the game's settings in between. Disabling empties a word in
 * place, so indices and ncfg stay valid, and words_restart_argv finally turns what is left into a
 * new command line.
 */
#include "native/app/words.h"

#include "native/core/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-app";

// The reset also zeroes n and ncfg, so the list can be filled again. The list must have been
// initialised before, as the first n pointers are freed.
void words_clear(AppWords *words)
{
    for (int i = 0; i < words->n; i++)
        free(words->w[i]);
    *words = AppWords{};
}

static bool restart_word(const char *w)
{
    return strcmp(w, "relaunch") == 0 || strncmp(w, "loadstate=", 10) == 0 || strcmp(w, "loadback") == 0 ||
           strncmp(w, "loadfail=", 9) == 0;
}

bool words_add(AppWords *words, const char *word)
{
    if (!word[0])
        return false;
    char *copy = strdup(word);
    if (!copy)
        return false;
    if (words->n < APP_MAX_WORDS) {
        words->w[words->n++] = copy;
        return true;
    }
    // Dropping a restart's word would start the title afresh (or the state not at all) in silence.
    if (restart_word(word)) {
        // Searches from the end for an ordinary word to give up; earlier restart words are passed
        // over. With n = 64 and i = 60, three pointers move down and the copy takes slot 63, so n
        // stays the same.
        for (int i = words->n - 1; i >= 0; i--) {
            if (restart_word(words->w[i]))
                continue;
            nc_log(k_tag, "too many option words: %s dropped for %s", words->w[i], word);
            free(words->w[i]);
            memmove(&words->w[i], &words->w[i + 1], (size_t)(words->n - 1 - i) * sizeof(char *));
            words->w[words->n - 1] = copy;
            return true;
        }
    }
    free(copy);
    return false;
}

void words_read_global(AppWords *words, const char *path)
{
    FILE *f = fopen(path, "rbe");
    if (f) {
        // Whole lines: a long line must not come back as several words.
        char *buf = nullptr;
        size_t cap = 0;
        while (getline(&buf, &cap, f) >= 0) {
            char *s = buf;
            while (*s == ' ' || *s == '\t')
                s++;
            size_t n = strlen(s);
            while (n > 0 && (s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r' || s[n - 1] == ' '))
                s[--n] = 0;
            if (!s[0] || s[0] == '#' || s[0] == ';')
                continue;
            // words_add makes its own copy, which lets getline reuse buf for the next line.
            words_add(words, s);
        }
        free(buf);
        fclose(f);
    }
    // Set even when the file can't be opened; words_merge_game then inserts at the start of the
    // list.
    words->ncfg = words->n;
}

const char *words_from_argv(AppWords *words, int argc, char **argv)
{
    const char *disc = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!disc && !strchr(a, '=') && strcmp(a, "uncap") != 0 && strcmp(a, "relaunch") != 0 &&
            strcmp(a, "fullscreen") != 0 && strcmp(a, "console") != 0) {
            disc = a;
            continue;
        }
        words_add(words, a);
    }
    return disc;
}

int words_merge_game(AppWords *words, const UiCfg *game)
{
    char *cmd[APP_MAX_WORDS];
    int ncmd = 0;
    // Takes the command line's pointers out of the list before n is cut back; from here cmd owns
    // them, and each is freed once words_add has copied it again.
    for (int i = words->ncfg; i < words->n; i++)
        cmd[ncmd++] = words->w[i];
    words->n = words->ncfg;
    for (int i = 0; i < game->count; i++) {
        char word[600];
        if (game->bare[i])
            snprintf(word, sizeof word, "%s", game->keys[i]);
        else
            snprintf(word, sizeof word, "%s=%s", game->keys[i], game->values[i]);
        words_add(words, word);
    }
    for (int i = 0; i < ncmd; i++) {
        words_add(words, cmd[i]);
        free(cmd[i]);
    }
    return game->count;
}

const char *words_last_value(const AppWords *words, const char *key_eq)
{
    size_t n = strlen(key_eq);
    for (int i = words->n - 1; i >= 0; i--)
        if (strncmp(words->w[i], key_eq, n) == 0)
            return words->w[i] + n;
    return nullptr;
}

bool words_has(const AppWords *words, const char *word)
{
    for (int i = 0; i < words->n; i++)
        if (strcmp(words->w[i], word) == 0)
            return true;
    return false;
}

// The emptied word keeps its slot and its allocation until words_clear. The check after the prefix
// keeps "uncap" from matching a longer key such as "uncapped".
void words_disable(AppWords *words, const char *key)
{
    size_t n = strlen(key);
    for (int i = 0; i < words->n; i++)
        if (strncmp(words->w[i], key, n) == 0 && (words->w[i][n] == 0 || words->w[i][n] == '='))
            words->w[i][0] = 0;
}

bool words_settle(AppWords *words, bool *fullscreen)
{
    // An "uncap=" value decides if there is one, and the bare word counts only without it.
    // Fullscreen is on unless its last value is "0".
    const char *v = words_last_value(words, "uncap=");
    bool uncap = v ? strcmp(v, "0") != 0 : words_has(words, "uncap");
    v = words_last_value(words, "fullscreen=");
    *fullscreen = !(v && strcmp(v, "0") == 0);
    words_disable(words, "uncap");
    words_disable(words, "fullscreen");
    if (uncap)
        words_add(words, "uncap");
    words_add(words, *fullscreen ? "fullscreen" : "fullscreen=0");
    return uncap;
}

int words_restart_argv(const AppWords *words, const char *exe, const char *disc, const char *const *extra,
                       char **argv)
{
    int n = 0;
    argv[n++] = (char *)exe;
    // The placeholder fills the disc position, or words_from_argv in the new process could take a
    // later bare word as the path.
    argv[n++] = (char *)(disc ? disc : "none");
    for (int i = 0; i < words->n; i++) {
        const char *w = words->w[i];
        bool replaced = false;
        // Compares keys only: an extra "uncap=1" has keylen 5 and displaces both "uncap" and
        // "uncap=0".
        for (const char *const *e = extra; e && *e && !replaced; e++) {
            const char *eq = strchr(*e, '=');
            size_t keylen = eq ? (size_t)(eq - *e) : strlen(*e);
            replaced = strncmp(w, *e, keylen) == 0 && (w[keylen] == 0 || w[keylen] == '=');
        }
        if (!w[0] || restart_word(w) || replaced)
            continue;
        argv[n++] = (char *)w;
    }
    for (const char *const *e = extra; e && *e && n < APP_MAX_WORDS + APP_RESTART_EXTRA + 2; e++)
        argv[n++] = (char *)*e;
    argv[n] = nullptr;
    return n;
}

// Disabled words are not copied, so positions in out can differ from those in in; out's ncfg stays
// 0.
void words_copy(AppWords *out, const AppWords *in, int first, int end)
{
    words_clear(out);
    for (int i = first; i < end && i < in->n; i++)
        words_add(out, in->w[i]);
}

void words_key(const char *word, char *out, size_t size)
{
    size_t n = strcspn(word, "=");
    snprintf(out, size, "%.*s", (int)n, word);
}

// The last word of key in words, or null.
static const char *last_of_key(const AppWords *words, const char *key)
{
    size_t n = strlen(key);
    for (int i = words->n - 1; i >= 0; i--)
        if (strncmp(words->w[i], key, n) == 0 && (words->w[i][n] == 0 || words->w[i][n] == '='))
            return words->w[i];
    return nullptr;
}

void words_drop_changed(AppWords *cmd, const AppWords *then, const AppWords *now)
{
    for (int i = 0; i < cmd->n; i++) {
        if (!cmd->w[i][0] || restart_word(cmd->w[i]))
            continue;
        char key[256];
        words_key(cmd->w[i], key, sizeof key);
        const char *a = last_of_key(then, key), *b = last_of_key(now, key);
        // Whole words are compared, and a key present on one side only counts as changed. With
        // "vol=1" then and "vol=2" now, a command-line "vol=3" is disabled; a key in neither list
        // leaves it alone.
        if ((a || b) && (!a || !b || strcmp(a, b) != 0)) {
            nc_log(k_tag, "%s: the settings changed it since the start; the command line's %s no longer counts", key,
                   cmd->w[i]);
            words_disable(cmd, key);
        }
    }
}
