/*
 * Keeps a settings file in memory as an ordered list of entries, and works out which folder the
 * user's files go in. cfg_load splits the text into entries, a leading comment block and raw lines
 * it could not store; the lookups and edits work on the entries, and cfg_save puts the three parts
 * back together and replaces the file. Single lookups and cfg_set share one search from the end,
 * so an edit lands on the entry a lookup would return. Edits stay in memory until cfg_save is
 * called. The two folder functions each decide once and then return the same static text.
 */
#include "native/app/ui/cfg.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-app";
static const char *const k_std_header = "# ombrix options, one a line (the command line's come after and win)\n";

static char g_exe_dir[PATH_MAX + 2];     // "" until first asked
static char g_data_dir[PATH_MAX + 2];    // "" until first asked

// Cuts the end in place but only moves the pointer at the front, so the result may lie inside the
// buffer; cfg_load therefore frees buf and not the trimmed line.
static char *trim(char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = 0;
    return s;
}

// Keeps a line that is no entry as it is, for the save; false (logged) when the room for such lines is full.
static bool keep_line(UiCfg *cfg, const char *line)
{
    size_t used = strlen(cfg->kept), n = strlen(line);
    // The 2 is for the line feed and the terminator. Three lines of 5,000 characters use 15,003
    // bytes; a fourth would need 20,005 of the 16,384 and is dropped.
    if (used + n + 2 > sizeof cfg->kept) {
        nc_log(k_tag, "settings %s: a line of %zu characters dropped (no room left for lines that are no setting)",
               cfg->path, n);
        return false;
    }
    memcpy(cfg->kept + used, line, n);
    cfg->kept[used + n] = '\n';
    cfg->kept[used + n + 1] = 0;
    return true;
}

void cfg_load(UiCfg *cfg, const char *path)
{
    // Clears the path too, so the path argument must not point into cfg.
    memset(cfg, 0, sizeof *cfg);
    snprintf(cfg->path, sizeof cfg->path, "%s", path);
    // A file that cannot be opened leaves an empty record with its path set, so a later cfg_save
    // can still create it. The "e" closes the file in child processes that execute another
    // program.
    FILE *f = fopen(path, "rbe");
    if (!f)
        return;
    char *buf = nullptr;
    size_t cap = 0;
    size_t header_len = 0;
    // Whole lines: a line longer than an entry must never come back as several entries.
    while (getline(&buf, &cap, f) >= 0) {
        char *line = trim(buf);
        if (!line[0])
            continue;
        if (line[0] == '#') {
            size_t n = strlen(line);
            // Only comments ahead of every entry and kept line join the header.
            if (cfg->count == 0 && !cfg->kept[0] && header_len + n + 2 <= UI_CFG_HEADER - 1) {
                memcpy(cfg->header + header_len, line, n);
                header_len += n;
                cfg->header[header_len++] = '\n';
                cfg->header[header_len] = 0;
            }
            continue;
        }
        // The key and the value as spans of the line, trimmed like it; the line stays whole for keeping.
        const char *eq = strchr(line, '=');
        // Only the first "=" splits the line, so "a=b=c" is key "a" with value "b=c". For "scale =
        // 2" the "=" is at 6, and dropping the blank leaves a key of 5 characters.
        size_t len = strlen(line), key_len = eq ? (size_t)(eq - line) : len;
        while (key_len > 0 && strchr(" \t\r\n", line[key_len - 1]))
            key_len--;
        const char *value = eq ? eq + 1 : line + len;
        while (*value == ' ' || *value == '\t')
            value++;
        size_t value_len = strlen(value);
        // The longest key is 47 characters and the longest value 463, leaving room for the
        // terminators. Once the record is full, all further entries go to the kept lines, without
        // the log line about length.
        if (cfg->count >= UI_CFG_MAX || key_len >= UI_CFG_KEY || value_len >= UI_CFG_VALUE) {
            if (keep_line(cfg, line) && cfg->count < UI_CFG_MAX)
                nc_log(k_tag, "settings %s: a line of %zu characters is longer than a setting holds; kept as it is, unread",
                       cfg->path, len);
            continue;
        }
        int i = cfg->count++;
        memcpy(cfg->keys[i], line, key_len);
        cfg->keys[i][key_len] = 0;
        memcpy(cfg->values[i], value, value_len + 1);
        cfg->bare[i] = eq ? 0 : 1;
    }
    free(buf);
    fclose(f);
}

// Appends text to buf at *len, within cap; false when it does not fit.
static bool put(char *buf, size_t cap, size_t *len, const char *text)
{
    size_t n = strlen(text);
    // Text goes in whole or not at all. No terminator is written; the length alone marks the end.
    if (*len + n > cap)
        return false;
    memcpy(buf + *len, text, n);
    *len += n;
    return true;
}

bool cfg_save(const UiCfg *cfg)
{
    // Header, every entry at its longest and the kept lines: the whole file fits, so it is built first and
    // written once.
    static const size_t cap =
        UI_CFG_HEADER + sizeof k_std_header + (size_t)UI_CFG_MAX * (UI_CFG_KEY + UI_CFG_VALUE + 2) + UI_CFG_KEPT;
    // The results of put need no check with this size: an entry takes at most 47 + 1 + 463 + 1 =
    // 512 bytes of the 514 counted for it.
    char *text = (char *)malloc(cap);
    if (!text) {
        nc_log(k_tag, "settings %s: not saved (out of memory); the old file stays", cfg->path);
        return false;
    }
    size_t len = 0;
    // A missing header, or one beginning with "# Morvo options", is replaced by the standard line.
    const char *header = cfg->header[0] && strncmp(cfg->header, "# Morvo options", 15) != 0 ? cfg->header : k_std_header;
    put(text, cap, &len, header);
    for (int i = 0; i < cfg->count; i++) {
        put(text, cap, &len, cfg->keys[i]);
        if (!cfg->bare[i]) {
            put(text, cap, &len, "=");
            put(text, cap, &len, cfg->values[i]);
        }
        put(text, cap, &len, "\n");
    }
    // Kept lines come last and are parsed again at the next load. With 257 entries one is kept;
    // after one is unset and the file saved, the next load has room for all 256.
    put(text, cap, &len, cfg->kept);
    // errno is read for the log before free could change it.
    bool ok = nc_write_file_atomic(cfg->path, text, len) == 0;
    if (!ok)
        nc_log(k_tag, "settings %s: not saved (%s); the old file stays", cfg->path, strerror(errno));
    free(text);
    return ok;
}

static int find_last(const UiCfg *cfg, const char *key)
{
    for (int i = cfg->count - 1; i >= 0; i--)
        if (strcmp(cfg->keys[i], key) == 0)
            return i;
    return -1;
}

// The result points into the record: an edit can change the text under it, and a removal can move
// another entry there.
const char *cfg_get(const UiCfg *cfg, const char *key)
{
    int i = find_last(cfg, key);
    if (i < 0)
        return nullptr;
    return cfg->bare[i] ? "1" : cfg->values[i];
}

// A missing or empty value gives def, but text that is no number gives 0 through atoi. A bare key
// gives 1.
int cfg_int(const UiCfg *cfg, const char *key, int def)
{
    const char *v = cfg_get(cfg, key);
    return v && v[0] ? atoi(v) : def;
}

// Only the exact spellings "0", "off" and "false" are false; "Off", "no" and an empty value all
// count as true.
bool cfg_bool(const UiCfg *cfg, const char *key, bool def)
{
    const char *v = cfg_get(cfg, key);
    if (!v)
        return def;
    return strcmp(v, "0") != 0 && strcmp(v, "off") != 0 && strcmp(v, "false") != 0;
}

// A key or value that would not read back as the same single entry.
static bool refused(const char *key, const char *value)
{
    if (!key[0] || strpbrk(key, "\r\n=") || key[0] == '#' || key[0] == ' ' || key[0] == '\t' || strpbrk(value, "\r\n")) {
        nc_log(k_tag, "settings: the entry %.47s refused (a line break, or a key that would read back as another)", key);
        return true;
    }
    if (strlen(key) >= UI_CFG_KEY || strlen(value) >= UI_CFG_VALUE) {
        nc_log(k_tag, "settings: the entry %.47s refused (longer than a setting holds)", key);
        return true;
    }
    return false;
}

// Expects refused to have passed the key and value, otherwise snprintf would cut them silently.
static bool append(UiCfg *cfg, const char *key, const char *value)
{
    if (cfg->count >= UI_CFG_MAX)
        return false;
    int i = cfg->count++;
    snprintf(cfg->keys[i], UI_CFG_KEY, "%s", key);
    snprintf(cfg->values[i], UI_CFG_VALUE, "%s", value);
    cfg->bare[i] = 0;
    return true;
}

// Changing an existing key works even in a full record, as only a new key needs a slot. The value
// must not be the pointer cfg_get returned for this key, because snprintf may not copy between
// overlapping buffers.
bool cfg_set(UiCfg *cfg, const char *key, const char *value)
{
    if (refused(key, value))
        return false;
    int i = find_last(cfg, key);
    if (i < 0)
        return append(cfg, key, value);
    snprintf(cfg->values[i], UI_CFG_VALUE, "%s", value);
    // A bare key that is given a value is written as "key=value" from now on.
    cfg->bare[i] = 0;
    return true;
}

bool cfg_set_int(UiCfg *cfg, const char *key, int n)
{
    char text[16];
    snprintf(text, sizeof text, "%d", n);
    return cfg_set(cfg, key, text);
}

// Does not look for the key first, which is how a key comes to repeat; cfg_all lists the repeats.
bool cfg_add(UiCfg *cfg, const char *key, const char *value)
{
    return !refused(key, value) && append(cfg, key, value);
}

// Removes the entries for which drop is true, keeping the others in order.
template <typename F> static void remove_if(UiCfg *cfg, F drop)
{
    // out never passes i, so a move cannot overwrite an entry not yet tested. Dropping entry 1 of
    // 4 moves 2 to 1 and 3 to 2, and count becomes 3.
    int out = 0;
    for (int i = 0; i < cfg->count; i++) {
        if (drop(i))
            continue;
        if (out != i) {
            memcpy(cfg->keys[out], cfg->keys[i], UI_CFG_KEY);
            memcpy(cfg->values[out], cfg->values[i], UI_CFG_VALUE);
            cfg->bare[out] = cfg->bare[i];
        }
        out++;
    }
    cfg->count = out;
}

void cfg_unset(UiCfg *cfg, const char *key)
{
    // Every repeat has to go, or an earlier entry would become the one that lookups find.
    remove_if(cfg, [&](int i) { return strcmp(cfg->keys[i], key) == 0; });
}

// key and value must not point into the record, as the pointers from cfg_all do: moving entries
// would change them while later ones are still compared.
void cfg_remove_value(UiCfg *cfg, const char *key, const char *value)
{
    remove_if(cfg, [&](int i) { return strcmp(cfg->keys[i], key) == 0 && strcmp(cfg->values[i], value) == 0; });
}

// Fills out in file order with pointers into the record. A bare key read from the file gives an
// empty string here, not "1". A result equal to capacity may mean there are more.
int cfg_all(const UiCfg *cfg, const char *key, const char **out, int capacity)
{
    int n = 0;
    for (int i = 0; i < cfg->count && n < capacity; i++)
        if (strcmp(cfg->keys[i], key) == 0)
            out[n++] = cfg->values[i];
    return n;
}

bool cfg_mkdirs(const char *path)
{
    char buf[PATH_MAX];
    if (snprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf)
        return false;
    // Starts after the first character so that a leading "/" is not cut to an empty path. "/a/b/c"
    // creates /a, then /a/b, and the last part after the loop.
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(buf, 0755);
        *p = '/';
    }
    mkdir(buf, 0755);
    // The mkdir results are ignored because existing folders make them fail; this check decides.
    struct stat st;
    return stat(buf, &st) == 0 && S_ISDIR(st.st_mode);
}

const char *cfg_exe_dir()
{
    if (g_exe_dir[0])
        return g_exe_dir;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        snprintf(g_exe_dir, sizeof g_exe_dir, "./");
        return g_exe_dir;
    }
    // readlink writes no terminator, hence the byte held back above.
    self[n] = 0;
    char *slash = strrchr(self, '/');
    slash[1] = 0;
    snprintf(g_exe_dir, sizeof g_exe_dir, "%s", self);
    return g_exe_dir;
}

bool cfg_writable(const char *folder)
{
    char probe[PATH_MAX + 32];
    size_t n = strlen(folder);
    snprintf(probe, sizeof probe, "%s%s.ombrix-write-test", folder, n && folder[n - 1] == '/' ? "" : "/");
    int fd = open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, "x", 1) == 1;
    // close stands first so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    unlink(probe);
    return ok;
}

// Copies folder into out with a trailing "/".
static void set_folder(char *out, size_t size, const char *folder)
{
    // An empty folder would turn into "/", so callers pass a non-empty one.
    size_t n = strlen(folder);
    snprintf(out, size, "%s%s", folder, n && folder[n - 1] == '/' ? "" : "/");
}

const char *cfg_data_dir()
{
    if (g_data_dir[0])
        return g_data_dir;
    // A folder named here wins outright: it is created if possible, with no probe and no fallback.
    const char *env = nc_settings()->ombrix_data_dir;
    if (env && env[0]) {
        set_folder(g_data_dir, sizeof g_data_dir, env);
        cfg_mkdirs(g_data_dir);
        return g_data_dir;
    }
    const char *exe = cfg_exe_dir();
    if (cfg_writable(exe)) {
        set_folder(g_data_dir, sizeof g_data_dir, exe);
        return g_data_dir;
    }
    char folder[PATH_MAX];
    const char *xdg = nc_settings()->xdg_data_home, *home = nc_settings()->home;
    // A relative XDG_DATA_HOME is passed over in favour of the home folder.
    if (xdg && xdg[0] == '/')
        snprintf(folder, sizeof folder, "%s/ombrix", xdg);
    else if (home && home[0])
        snprintf(folder, sizeof folder, "%s/.local/share/ombrix", home);
    else
        snprintf(folder, sizeof folder, "%s", exe);
    // If the folder cannot be created, the executable's folder is used although the probe failed
    // there, so callers always get a path.
    if (!cfg_mkdirs(folder))
        snprintf(folder, sizeof folder, "%s", exe);
    set_folder(g_data_dir, sizeof g_data_dir, folder);
    return g_data_dir;
}
