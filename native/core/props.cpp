#include "native/core/props.h"

#include "native/compat/compat.h"
#include "native/core/settings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#define NC_PROP_SLOTS 16          // the application sets one or two; 16 leaves room for debugging
#define NC_PROP_NAME_MAX 32
#define NC_PROPS_FILE_MAX 65535   // bytes of "props.ini" that count
#define NC_PROPS_REFRESH_MS 100   // a lookup examines the file at most this often
#define NC_PROP_ENV_NAME_MAX 71   // characters of the property name used for the variable's name

struct PropSlot {
    char name[NC_PROP_NAME_MAX];
    char value[NC_PROP_VALUE_MAX];
};

// The file is known by its modification time, size and inode: file times tick only every few ms,
// and an atomic rewrite within one tick would otherwise go unseen.
struct PropsFileId {
    uint64_t mtime_ns;
    uint64_t size;
    uint64_t ino;
};

static std::mutex g_props_lock;                       // guards everything below
static PropSlot g_prop_set[NC_PROP_SLOTS];            // free when name is ""
static char *g_props;                                 // cached lines, CR/LF turned into NULs; null = none
static size_t g_props_len;
static PropsFileId g_props_time;                      // identity of the cached file
static uint64_t g_props_checked;                      // ms of the last examination; 0 = never
static char g_props_path[PATH_MAX];                   // "" until first needed
static uint64_t (*g_now_ms)();                        // null = monotonic clock

static uint64_t now_ms()
{
    return g_now_ms ? g_now_ms() : nc_mono_ns() / 1000000;
}

static void copy_value(char *dst, const char *src, size_t n)
{
    if (n > NC_PROP_VALUE_MAX - 1)
        n = NC_PROP_VALUE_MAX - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

static void props_path_init()
{
    if (g_props_path[0])
        return;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    char *slash = strrchr(exe, '/');
    if (slash)
        slash[1] = 0;
    else
        exe[0] = 0;
    snprintf(g_props_path, sizeof g_props_path, "%sprops.ini", exe);
}

static void drop_cache()
{
    free(g_props);
    g_props = nullptr;
    g_props_len = 0;
}

// Re-reads "props.ini" when it changed; a file that vanished takes its properties with it, and one
// that cannot be read leaves the old text in force.
static void refresh_file()
{
    uint64_t now = now_ms();
    if (g_props_checked != 0 && now - g_props_checked < NC_PROPS_REFRESH_MS)
        return;
    g_props_checked = now ? now : 1;
    props_path_init();

    struct stat st;
    if (stat(g_props_path, &st) != 0) {
        drop_cache();
        return;
    }
    PropsFileId id = {(uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec,
                      (uint64_t)st.st_size, (uint64_t)st.st_ino};
    if (g_props && memcmp(&id, &g_props_time, sizeof id) == 0)
        return;
    int fd = nc_open(g_props_path, O_RDONLY);
    if (fd < 0)
        return;
    char *text = (char *)malloc(NC_PROPS_FILE_MAX + 1);
    if (!text) {
        nc_close(fd);
        return;
    }
    size_t len = 0;
    while (len < NC_PROPS_FILE_MAX) {
        ssize_t r = nc_pread(fd, text + len, NC_PROPS_FILE_MAX - len, len);
        if (r <= 0)
            break;
        len += (size_t)r;
    }
    nc_close(fd);
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = 0;
    text[len] = 0;
    drop_cache();
    g_props = text;
    g_props_len = len;
    g_props_time = id;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// First line "name = value" of the cached file; -1 when no line names the property.
static int file_lookup(const char *name, char *value)
{
    if (!g_props)
        return -1;
    size_t nlen = strlen(name);
    const char *end = g_props + g_props_len;
    for (const char *line = g_props; line <= end; line += strlen(line) + 1) {
        const char *p = line;
        while (is_blank(*p))
            p++;
        if (*p == '#' || strncmp(p, name, nlen) != 0)
            continue;
        p += nlen;
        while (is_blank(*p))
            p++;
        if (*p != '=')
            continue;
        p++;
        while (is_blank(*p))
            p++;
        size_t n = strnlen(p, NC_PROP_VALUE_MAX - 1);
        while (n > 0 && is_blank(p[n - 1]))
            n--;
        copy_value(value, p, n);
        return (int)n;
    }
    return -1;
}

int nc_prop_lookup(const char *name, char value[NC_PROP_VALUE_MAX])
{
    value[0] = 0;
    {
        std::lock_guard<std::mutex> hold(g_props_lock);
        for (const PropSlot &s : g_prop_set) {
            if (s.name[0] && strcmp(s.name, name) == 0) {
                size_t n = strnlen(s.value, NC_PROP_VALUE_MAX - 1);
                copy_value(value, s.value, n);
                return (int)n;
            }
        }
        refresh_file();
        int r = file_lookup(name, value);
        if (r >= 0)
            return r;
    }

    char env[NC_PROP_ENV_NAME_MAX + 1];
    size_t i = 0;
    for (; name[i] && i < NC_PROP_ENV_NAME_MAX; i++) {
        char c = name[i];
        env[i] = c == '.' ? '_' : (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    env[i] = 0;
    const char *v = getenv(env);
    if (!v)
        return 0;
    size_t n = strnlen(v, NC_PROP_VALUE_MAX - 1);
    copy_value(value, v, n);
    return (int)n;
}

int hle_prop_get(const char *name, char value[NC_PROP_VALUE_MAX])
{
    value[0] = 0;
    const char *off = nc_settings()->morvo_no_props;
    if (off && off[0] == '1')
        return 0;
    return nc_prop_lookup(name, value);
}

void nc_win_prop_set(const char *name, const char *value)
{
    char cut[NC_PROP_NAME_MAX];
    nc_strlcpy(cut, name, sizeof cut);
    std::lock_guard<std::mutex> hold(g_props_lock);
    PropSlot *slot = nullptr;
    for (PropSlot &s : g_prop_set) {
        if (s.name[0] && strcmp(s.name, cut) == 0) {
            slot = &s;
            break;
        }
    }
    for (int i = 0; !slot && value && i < NC_PROP_SLOTS; i++)
        if (!g_prop_set[i].name[0])
            slot = &g_prop_set[i];
    if (!slot)
        return;
    if (!value) {
        slot->name[0] = 0;
        slot->value[0] = 0;
        return;
    }
    memcpy(slot->name, cut, sizeof cut);
    nc_strlcpy(slot->value, value, sizeof slot->value);
}

void nc_props_init(const char *folder, uint64_t (*now)())
{
    std::lock_guard<std::mutex> hold(g_props_lock);
    memset(g_prop_set, 0, sizeof g_prop_set);
    drop_cache();
    memset(&g_props_time, 0, sizeof g_props_time);
    g_props_checked = 0;
    g_props_path[0] = 0;
    if (folder) {
        size_t n = strlen(folder);
        snprintf(g_props_path, sizeof g_props_path, "%s%sprops.ini", folder, n && folder[n - 1] == '/' ? "" : "/");
    }
    g_now_ms = now;
}
