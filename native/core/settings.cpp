#include "native/core/settings.h"

#include "native/core/log.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#define NC_SETTINGS_TEXT_ROOM 8192   // texts the application hands over: two paths and a mask fit many times

static const char *const k_tag = "Morvo-native";

NcSettings g_nc_settings;
std::atomic<bool> g_nc_settings_loaded;
static std::mutex g_load_lock;                   // one load at a time
static char g_text[NC_SETTINGS_TEXT_ROOM];       // copies of the texts set by nc_settings_set_text
static size_t g_text_used;

enum LoadType : uint8_t { LOAD_FLAG, LOAD_NUM, LOAD_INT, LOAD_TEXT };

#define NC_SETTING_FLAG_NAME "flag"
#define NC_SETTING_NUM_NAME "num"
#define NC_SETTING_INT_NAME "int"
#define NC_SETTING_TEXT_NAME "text"

// What the loader needs of an environment row.
struct EnvRow {
    const char *name;
    LoadType type;
    size_t offset;
};

static const EnvRow k_env[] = {
#define NC_ENV(name, field, type, def, reader, meaning) {#name, LOAD_##type, offsetof(NcSettings, field)},
#define NC_PROP(name, type, def, reader, meaning)
#define NC_WORD(name, type, def, reader, meaning)
#include "native/core/settings.inc"
#undef NC_ENV
#undef NC_PROP
#undef NC_WORD
};

// Environment rows' defaults are C expressions; the rows show them as written (see nc_settings_rows).
static const NcSettingRow k_rows[] = {
#define NC_ENV(name, field, type, def, reader, meaning) \
    {NC_SETTING_ENV, #name, NC_SETTING_##type##_NAME, #def, reader, meaning},
#define NC_PROP(name, type, def, reader, meaning) {NC_SETTING_PROP, name, type, def, reader, meaning},
#define NC_WORD(name, type, def, reader, meaning) {NC_SETTING_WORD, name, type, def, reader, meaning},
#include "native/core/settings.inc"
#undef NC_ENV
#undef NC_PROP
#undef NC_WORD
};

static void set_defaults(NcSettings *s)
{
    *s = NcSettings{};
#define NC_ENV(name, field, type, def, reader, meaning) s->field = def;
#define NC_PROP(name, type, def, reader, meaning)
#define NC_WORD(name, type, def, reader, meaning)
#include "native/core/settings.inc"
#undef NC_ENV
#undef NC_PROP
#undef NC_WORD
}

// A whole decimal number, or false.
static bool whole_number(const char *v, int64_t *out)
{
    if (!*v)
        return false;
    char *end;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (*end || errno)
        return false;
    *out = n;
    return true;
}

static void load_locked()
{
    set_defaults(&g_nc_settings);
    g_text_used = 0;
    for (const EnvRow &row : k_env) {
        const char *v = getenv(row.name);
        if (!v)
            continue;
        char *field = (char *)&g_nc_settings + row.offset;
        switch (row.type) {
        case LOAD_FLAG: *(bool *)field = true; break;
        case LOAD_NUM: *(int64_t *)field = strtoll(v, nullptr, 10); break;
        case LOAD_INT: whole_number(v, (int64_t *)field); break;
        case LOAD_TEXT: *(const char **)field = v; break;
        }
    }
    g_nc_settings_loaded.store(true, std::memory_order_release);
}

void nc_settings_load()
{
    std::lock_guard<std::mutex> hold(g_load_lock);
    load_locked();
}

void nc_settings_first_load()
{
    std::lock_guard<std::mutex> hold(g_load_lock);
    if (!g_nc_settings_loaded.load(std::memory_order_acquire))
        load_locked();
}

NcSettings *nc_settings_edit()
{
    nc_settings();
    return &g_nc_settings;
}

bool nc_settings_set_text(const char **field, const char *value)
{
    if (!value) {
        *field = nullptr;
        return true;
    }
    size_t n = strlen(value) + 1;
    if (n > sizeof g_text - g_text_used) {
        nc_log(k_tag, "settings: no room for a text of %zu bytes; the setting keeps its value", n - 1);
        return false;
    }
    char *copy = g_text + g_text_used;
    memcpy(copy, value, n);
    g_text_used += n;
    *field = copy;
    return true;
}

// The variables a child process inherits from this one by name, besides what it inherits anyway. Only
// these are ever set, and only in a child's environment.
static const char *const k_child_env[] = {
    "MORVO_AUTO_T0",        // a restarted game process: the automation's origin, so a script keeps its timeline
    "OMBRIX_EXIT_REASON",   // a game the dashboard starts: the file it leaves its fatal message in
};

bool nc_settings_child_env(const char *name, const char *value, char *word, size_t word_size, char **envp)
{
    bool known = false;
    for (const char *k : k_child_env)
        known = known || strcmp(k, name) == 0;
    size_t len = strlen(name);
    if (!known || (value && (size_t)snprintf(word, word_size, "%s=%s", name, value) >= word_size)) {
        nc_log(k_tag, "settings: %s can't be passed to a child process", name);
        return false;
    }
    int n = 0;
    for (char **e = environ; *e && n < NC_CHILD_ENV_MAX; e++)
        if (strncmp(*e, name, len) != 0 || (*e)[len] != '=')
            envp[n++] = *e;
    if (value)
        envp[n++] = word;
    envp[n] = nullptr;
    return true;
}

const NcSettingRow *nc_settings_rows(int *count)
{
    *count = (int)(sizeof k_rows / sizeof k_rows[0]);
    return k_rows;
}
