// Interface texts: numbered messages in eleven languages, the current interface language chosen from a
// setting or the system's preferred languages, English as the fallback of a missing text, and the
// console language that follows the interface language.
//
// Threads: the main thread only.
#pragma once

#define I18N_LANGS 11
#define I18N_MESSAGES 142

// The text of message id in the current language (English when the language has none).
const char *T(int id);
// Chooses the interface language from a code ("de", "pt-BR"; null or "auto": the system's languages);
// returns the index found, or -1 when nothing matched (English is then current).
int i18n_set(const char *code);
const char *i18n_code(int index);
const char *i18n_name(int index);
// The console's own language number for the current interface language.
int i18n_console_lang();
// The table's text for a language and message, or null (tests).
const char *i18n_text(int lang, int id);
