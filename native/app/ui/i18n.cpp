/*
 * Keeps the interface texts in a table with one row per message and one column per language. One
 * index, g_lang, picks the column. i18n_set moves it, and T and i18n_console_lang read through it.
 * T falls back to column 0, English, while i18n_text reads a cell without that fallback.
 */
#include "native/app/ui/i18n.h"

#include <SDL2/SDL.h>

#include <strings.h>

struct I18nLang {
    const char *code;
    const char *name;
    int console;   // the console's language number
};

static const I18nLang k_langs[I18N_LANGS] = {
    {"en", "English", 1}, {"es", "Español", 5}, {"fr", "Français", 4}, {"de", "Deutsch", 3},
    {"it", "Italiano", 6}, {"pt", "Português", 9}, {"ru", "Русский", 1}, {"pl", "Polski", 1},
    {"ja", "日本語", 2},    {"zh", "简体中文", 8},   {"ko", "한국어", 7},
};

// Drops the id and keeps the texts, so a message's number is its row's position in the included
// list.
#define T_ROW(id, ...) {__VA_ARGS__},
static const char *const k_str[][I18N_LANGS] = {
#include "native/app/ui/i18n_texts.inc"
};
#undef T_ROW
static_assert(sizeof k_str / sizeof k_str[0] == I18N_MESSAGES, "a row for every message");

static int g_lang;   // current language index

const char *T(int id)
{
    if (id < 0 || id >= I18N_MESSAGES)
        return "";
    const char *s = k_str[id][g_lang];
    return s && s[0] ? s : k_str[id][0];
}

// Compares two letters only, so "pt-BR" finds "pt".
static int from_code(const char *code)
{
    if (!code)
        return -1;
    for (int i = 0; i < I18N_LANGS; i++)
        if (strncasecmp(code, k_langs[i].code, 2) == 0)
            return i;
    return -1;
}

int i18n_set(const char *code)
{
    int found = code && strcasecmp(code, "auto") != 0 ? from_code(code) : -1;
    if (found < 0) {
        SDL_Locale *locales = SDL_GetPreferredLocales();
        // SDL ends the list with an entry whose language is null; the earliest match wins, which
        // keeps the user's order of preference.
        for (SDL_Locale *l = locales; l && l->language && found < 0; l++)
            found = from_code(l->language);
        SDL_free(locales);
    }
    g_lang = found < 0 ? 0 : found;
    return found;
}

const char *i18n_code(int index)
{
    return index >= 0 && index < I18N_LANGS ? k_langs[index].code : "en";
}

const char *i18n_name(int index)
{
    return index >= 0 && index < I18N_LANGS ? k_langs[index].name : "English";
}

int i18n_console_lang()
{
    return k_langs[g_lang].console;
}

const char *i18n_text(int lang, int id)
{
    return lang >= 0 && lang < I18N_LANGS && id >= 0 && id < I18N_MESSAGES ? k_str[id][lang] : nullptr;
}
