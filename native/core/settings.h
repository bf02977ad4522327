// Settings: the one record of every switch the program reads from its environment, and the table of
// every name it is configured by (environment variables, debug properties, option words), with type,
// default, reader and meaning (settings.inc; the README's settings section is written from it).
//
// Environment variables are read once, into the record, at the program's start (or at the first read
// in a process that never starts the program: tests, benchmarks); modules read the record, never the
// environment. The application hands its choices to the modules through the record too (the option
// words "uncap" and "pads=", the GPU's mode and cache folder), before the core thread starts. Debug
// properties stay live: hle_prop_get looks them up whenever a module asks (native/core/props.h); their
// names are rows of the table all the same. Option words go to nc_option and the application.
//
// Threads: any thread reads; nc_settings_load and nc_settings_edit only before other threads read
// (at start, or in a test between its cases).
#pragma once

#include <atomic>
#include <cstdint>

#define NC_SETTINGS_UNSET INT64_MIN   // a number's default when unset means "not given"

// How a variable's text becomes its field: FLAG set at all (any value, even empty); NUM the decimal
// number as strtoll reads it (no number: 0); INT a whole decimal number (unset, empty or anything else:
// the default); TEXT the value itself.
#define NC_SETTING_FLAG_T bool
#define NC_SETTING_NUM_T int64_t
#define NC_SETTING_INT_T int64_t
#define NC_SETTING_TEXT_T const char *

struct NcSettings {
#define NC_ENV(name, field, type, def, reader, meaning) NC_SETTING_##type##_T field;
#define NC_PROP(name, type, def, reader, meaning)
#define NC_WORD(name, type, def, reader, meaning)
#include "native/core/settings.inc"
#undef NC_ENV
#undef NC_PROP
#undef NC_WORD
};

enum NcSettingKind : uint8_t { NC_SETTING_ENV, NC_SETTING_PROP, NC_SETTING_WORD };

// A row of the table as data: what the loader and the documentation read.
struct NcSettingRow {
    NcSettingKind kind;
    const char *name;      // "NC_RAM_MB", "debug.morvo.uncap", "uncap" or "hdd=" (a word with a value)
    const char *type;      // "flag", "num", "int", "text" for variables; as documented for the others
    const char *def;       // the default as the table writes it; for a variable its C expression, where
                           // false, nullptr and NC_SETTINGS_UNSET mean unset
    const char *reader;    // the module that reads it
    const char *meaning;
};

extern NcSettings g_nc_settings;                  // read it through nc_settings()
extern std::atomic<bool> g_nc_settings_loaded;

// Reads the record afresh: the defaults, then every variable of the environment; edits are dropped.
void nc_settings_load();
void nc_settings_first_load();   // nc_settings_load unless a load ran; racing first reads load once

// The record, loaded at the first call when nc_settings_load has not run.
inline const NcSettings *nc_settings()
{
    if (!g_nc_settings_loaded.load(std::memory_order_acquire))
        nc_settings_first_load();
    return &g_nc_settings;
}

// The record for the application's hand-offs at start.
NcSettings *nc_settings_edit();
// Sets a text field to a copy of value (null: unset); false, and a log line, when the record's text
// room is full.
bool nc_settings_set_text(const char **field, const char *value);

const NcSettingRow *nc_settings_rows(int *count);

#define NC_CHILD_ENV_MAX 512   // variables a child process gets; those of a larger environment past it are dropped

// The environment of a child process: this process's own, with name=value in place of name (value null:
// without name). Only the variables a child must inherit are passed this way (settings.cpp says which
// and why); this process's environment is never changed, as other threads may read it meanwhile. word
// holds "name=value"; envp gets NC_CHILD_ENV_MAX + 2 slots, null-terminated. False (and a log line) for
// another name or a word that does not fit.
bool nc_settings_child_env(const char *name, const char *value, char *word, size_t word_size, char **envp);
