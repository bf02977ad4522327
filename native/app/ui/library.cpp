// Game library scan, index cache and box-art fetcher.
#include "native/app/ui/library.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/app/ui/ui.h"
#include "native/compat/compat.h"
#include "native/core/thread.h"
#include <SDL2/SDL.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"   // inside stb
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

extern char **environ;

#define LIB_MIN_IMAGE (1ull << 20)         // smaller files are not disc images
#define LIB_LINE_MAX 1600                  // index line
#define LIB_NAMES_MIN 1000                 // a names file this small is fetched again
#define LIB_DL_MAX_BYTES "33554432"        // curl's size cap: a listing or picture is far smaller
#define LIB_DL_SECONDS "60"
#define LIB_COVER_MAX_PX 2048              // larger box art is refused
// Compared with the plain result of lib_score, before fetch_one adds or takes off anything.
#define LIB_MATCH_MIN 0.6f
#define LIB_WORDS_MAX 32

static const char k_list_url[] =
    "https://api.github.com/repos/libretro-thumbnails/Microsoft_-_Xbox/git/trees/master?recursive=1";
static const char k_file_url[] =
    "https://raw.githubusercontent.com/libretro-thumbnails/Microsoft_-_Xbox/master/Named_Boxarts/";

// One line of library.txt: what was read from an image, with the size and time its file had then.
// add_game uses the row only while path, size and time all match, so a changed image is read
// again.
struct LibCacheRow {
    char path[1024];
    int64_t size, modified;
    XdGame game;
};

// Module state.
static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;   // guards items, count, replaced, queue, status
    LibEntry *items[LIB_MAX];
    int count;                          // removed games included
    // A caller of lib_get may still hold a replaced entry, so it is kept rather than deleted at
    // once.
    LibEntry *replaced[LIB_MAX];        // duplicates that left the list, freed at shutdown
    int nreplaced;
    pthread_t scan_thread, fetch_thread;
    bool have_scan, have_fetch;         // the threads above were started and not yet joined
    // Each thread clears its own flag as its last step. quit is set by lib_shutdown, stops both
    // threads at their next check, and blocks new ones until lib_reset clears it.
    std::atomic<int> scanning, fetching, quit;
    char status[160];
    // Positions in items, used as a stack: the last one pushed is fetched first.
    int queue[LIB_MAX];
    int queue_top;
    char data_dir[1024];
} L;
static LibCacheRow *g_cache;            // index rows, loaded once per process
static int g_ncache;
static bool g_cache_loaded;
// Loaded and read by the fetch thread; lib_reset frees it after that thread is joined.
static char *g_names_buf;               // the names file's bytes; g_names point into it
static const char *g_names[LIB_MAX];
static int g_nnames;

void lib_set_data_dir(const char *dir) { snprintf(L.data_dir, sizeof L.data_dir, "%s", dir); }

// data_dir is put in front as it is, so it must end in a separator: "/x/" gives "/x/covers".
static void covers_dir(char *out, size_t size) { snprintf(out, size, "%scovers", L.data_dir); }

static bool is_image_name(const char *name)
{
    const char *dot = strrchr(name, '.');
    return dot && (!strcasecmp(dot, ".iso") || !strcasecmp(dot, ".xiso") || !strcasecmp(dot, ".cci"));
}

static void load_cache()
{
    // Set before the file is opened, so a missing index is not looked for again at the next scan.
    g_cache_loaded = true;
    char dir[1100], path[1200];
    covers_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%s/library.txt", dir);
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    g_cache = (LibCacheRow *)calloc(LIB_MAX, sizeof *g_cache);
    char line[LIB_LINE_MAX];
    while (g_cache && g_ncache < LIB_MAX && fgets(line, sizeof line, f)) {
        char *field[7];
        int n = 0;
        field[n++] = line;
        // Splits the line in place by ending a field at each tab: path, size, time, title id in
        // hex, version, region, name. A line with fewer than seven fields is skipped.
        for (char *p = line; *p && n < 7; p++)
            if (*p == '\t') {
                *p = 0;
                field[n++] = p + 1;
            }
        if (n < 7)
            continue;
        field[6][strcspn(field[6], "\t\r\n")] = 0;
        LibCacheRow *r = &g_cache[g_ncache++];
        snprintf(r->path, sizeof r->path, "%.1023s", field[0]);
        r->size = strtoll(field[1], nullptr, 10);
        r->modified = strtoll(field[2], nullptr, 10);
        XdGame *g = &r->game;
        snprintf(g->path, sizeof g->path, "%.1023s", field[0]);
        snprintf(g->name, sizeof g->name, "%.127s", field[6]);
        g->title_id = (uint32_t)strtoul(field[3], nullptr, 16);
        g->version = (uint32_t)strtoul(field[4], nullptr, 10);
        g->region = (uint32_t)strtoul(field[5], nullptr, 10);
        // The key is not stored in the index but rebuilt: id 0x12AB with version 3 gives
        // "000012AB.3". It names the icon and cover files.
        snprintf(g->key, sizeof g->key, "%08X.%u", g->title_id, g->version);
        g->file_size = (uint64_t)r->size;
    }
    fclose(f);
}

// The caller holds L.lock. The rows go to a temporary file that is renamed over the index, so a
// failed write leaves the old index in place.
static void write_index()
{
    char dir[1100], path[1200], tmp[1220];
    covers_dir(dir, sizeof dir);
    mkdir(dir, 0755);
    snprintf(path, sizeof path, "%s/library.txt", dir);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    bool ok = true;
    for (int i = 0; i < L.count; i++) {
        const XdGame *g = &L.items[i]->game;
        if (fprintf(f, "%s\t%lld\t%lld\t%08X\t%u\t%u\t%s\n", g->path, (long long)g->file_size,
                    (long long)L.items[i]->modified, g->title_id, g->version, g->region, g->name) < 0)
            ok = false;
    }
    // fclose comes first in the test so the file is closed even when a write failed, and its
    // result counts because buffered data may only fail to reach the disk here.
    if (fclose(f) != 0 || !ok || nc_rename(tmp, path) != 0)
        unlink(tmp);
}

static bool write_icon(const XdGame *g)
{
    char dir[1100], path[1200], tmp[1220];
    covers_dir(dir, sizeof dir);
    mkdir(dir, 0755);
    snprintf(path, sizeof path, "%s/%s.icon.png", dir, g->key);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    if (!stbi_write_png(tmp, (int)g->image_w, (int)g->image_h, 4, g->image, (int)g->image_w * 4) ||
        nc_rename(tmp, path) != 0) {
        unlink(tmp);
        return false;
    }
    return true;
}

static int cmp_title(const void *a, const void *b)
{
    // The arguments point at list slots, not at entries, hence the double pointer.
    return strcasecmp((*(LibEntry *const *)a)->game.name, (*(LibEntry *const *)b)->game.name);
}

// Nanoseconds, so that where the file system records them, an image rewritten within the same
// second still counts as changed.
static int64_t mtime_ns(const struct stat *st) { return (int64_t)st->st_mtim.tv_sec * 1000000000 + st->st_mtim.tv_nsec; }

// Runs on the scan thread. The details come from a matching index row or, failing that, from the
// image itself. That slow read happens without the lock, because no other thread can see the new
// entry until it is put in the list.
static void add_game(const char *path, const struct stat *st)
{
    // A path already listed keeps its entry, so a rescan adds only what is new. A removed game has
    // an empty path and does not match, so a file that comes back gets a new entry.
    for (int i = 0; i < L.count; i++)   // only this thread adds: no lock needed to read
        if (!strcmp(L.items[i]->game.path, path))
            return;
    LibEntry *e = new LibEntry();
    e->modified = mtime_ns(st);
    const LibCacheRow *row = nullptr;
    for (int i = 0; i < g_ncache; i++)
        if (!strcmp(g_cache[i].path, path) && g_cache[i].size == (int64_t)st->st_size &&
            g_cache[i].modified == e->modified) {
            row = &g_cache[i];
            break;
        }
    if (row)
        e->game = row->game;
    else {
        // The picture is saved to the covers folder and released at once; lib_icon loads it from
        // there when it is needed.
        xd_read_game(path, &e->game);
        if (e->game.image)
            write_icon(&e->game);
        xd_free_game(&e->game);
        // Taken from stat, so it equals the size the index row is compared with at the next scan.
        e->game.file_size = (uint64_t)st->st_size;
    }
    pthread_mutex_lock(&L.lock);
    // Files without a title id cannot be told to be the same game, so they are never merged.
    if (e->game.title_id) {
        for (int i = 0; i < L.count; i++) {
            LibEntry *o = L.items[i];
            if (o->game.path[0] && o->game.title_id == e->game.title_id && o->game.version == e->game.version) {
                // Of two images with the same title and version the smaller one stays, for example
                // 3 GB over 7 GB. It takes the old entry's place in the list; a new file that is
                // not smaller is dropped, as nobody has a pointer to it yet.
                if (e->game.file_size < o->game.file_size && L.nreplaced < LIB_MAX) {
                    L.replaced[L.nreplaced++] = o;
                    L.items[i] = e;
                } else
                    delete e;
                pthread_mutex_unlock(&L.lock);
                return;
            }
        }
    }
    if (L.count >= LIB_MAX) {
        delete e;
    } else {
        // The list is kept sorted: inserting after the last equal name is a sort of the appended list.
        int lo = 0, hi = L.count;
        // Finds the first entry whose name sorts after the new one: for "Beta" among "Alpha",
        // "Beta", "Beta", lo goes 0, 2, 3.
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (cmp_title(&L.items[mid], &e) <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        // Moves the tail up by one, which needs the check above that a slot is free. At the end of
        // the list it moves nothing.
        memmove(&L.items[lo + 1], &L.items[lo], (size_t)(L.count - lo) * sizeof L.items[0]);
        L.items[lo] = e;
        L.count++;
    }
    pthread_mutex_unlock(&L.lock);
}

// Walks with lstat: a symbolic link is never followed, so a link loop or a link out of the folder
// cannot make the scan run away.
static void scan_dir(const char *dir, int depth)
{
    if (depth >= LIB_DEPTH_MAX || L.quit.load())
        return;
    DIR *d = opendir(dir);
    if (!d)
        return;
    size_t len = strlen(dir);
    // A folder given with a trailing slash gets no second one, so the same file has the same path
    // text at each scan of that folder.
    bool sep = len && (dir[len - 1] == '/' || dir[len - 1] == '\\');
    while (struct dirent *de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        char path[1024];
        // A path that would be cut off is skipped, since the shortened text would name something
        // else.
        if ((size_t)snprintf(path, sizeof path, "%s%s%s", dir, sep ? "" : "/", de->d_name) >= sizeof path)
            continue;
        struct stat st;
        if (lstat(path, &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) && is_image_name(de->d_name) && (uint64_t)st.st_size > LIB_MIN_IMAGE)
            add_game(path, &st);
        else if (S_ISDIR(st.st_mode))
            scan_dir(path, depth + 1);
    }
    closedir(d);
}

// A copy of the caller's folder names, so they need not outlive the call to lib_scan. The scan
// thread frees it, or lib_scan does when the thread cannot start.
struct ScanList {
    char folders[LIB_FOLDERS_MAX][1024];
    int count;
};

static void *scan_thread(void *arg)
{
    ScanList *list = (ScanList *)arg;
    // Done on this thread so that reading a long index does not hold up the caller of lib_scan.
    if (!g_cache_loaded)
        load_cache();
    for (int i = 0; i < list->count; i++)
        scan_dir(list->folders[i], 0);
    pthread_mutex_lock(&L.lock);
    // A game whose file is gone is marked by emptying its path and stays in the list, so pointers
    // already handed out remain valid. lib_count and lib_get pass over it.
    for (int i = 0; i < L.count; i++) {
        struct stat st;
        if (L.items[i]->game.path[0] && lstat(L.items[i]->game.path, &st) != 0)
            L.items[i]->game.path[0] = 0;
    }
    write_index();
    pthread_mutex_unlock(&L.lock);
    free(list);
    // Comes last: once this is 0, lib_scan may join this thread and start another one, which also
    // uses the index.
    L.scanning.store(0);
    return nullptr;
}

void lib_scan(const char *const *folders, int count)
{
    // A request during a running scan is dropped, not queued.
    if (L.quit.load() || L.scanning.load())
        return;
    if (L.have_scan) {
        // scanning is 0 here, so the old thread has finished its work and the join does not wait
        // for a scan.
        pthread_join(L.scan_thread, nullptr);
        L.have_scan = false;
    }
    ScanList *list = (ScanList *)calloc(1, sizeof *list);
    if (!list)
        return;
    for (int i = 0; i < count && list->count < LIB_FOLDERS_MAX; i++)
        snprintf(list->folders[list->count++], sizeof list->folders[0], "%s", folders[i]);
    // Set before the thread starts. Set afterwards, it could overwrite the 0 of a thread that had
    // already finished and block every later scan.
    L.scanning.store(1);
    if (nc_thread_start(&L.scan_thread, "lib-scan", scan_thread, list, 0, 0) != 0) {
        free(list);
        L.scanning.store(0);
        return;
    }
    L.have_scan = true;
}

bool lib_scanning() { return L.scanning.load() != 0; }

int lib_count()
{
    pthread_mutex_lock(&L.lock);
    int n = 0;
    for (int i = 0; i < L.count; i++)
        n += L.items[i]->game.path[0] != 0;
    pthread_mutex_unlock(&L.lock);
    return n;
}

// n counts only games still present, so a game's number can change while a scan runs. The pointer
// stays valid until lib_shutdown, since entries that were listed are not deleted before. Null
// means n is past the end.
LibEntry *lib_get(int n)
{
    LibEntry *r = nullptr;
    pthread_mutex_lock(&L.lock);
    for (int i = 0; i < L.count && !r; i++)
        if (L.items[i]->game.path[0] && n-- == 0)
            r = L.items[i];
    pthread_mutex_unlock(&L.lock);
    return r;
}

void lib_shutdown()
{
    // The order matters: ask the threads to stop, join them, then free. After the joins no thread
    // of this module is left, so the loop below needs no lock.
    L.quit.store(1);
    if (L.have_scan)
        pthread_join(L.scan_thread, nullptr);
    if (L.have_fetch)
        pthread_join(L.fetch_thread, nullptr);
    L.have_scan = L.have_fetch = false;
    // Walks both arrays in one loop: with count 5, i = 6 is replaced[1].
    for (int i = 0; i < L.count + L.nreplaced; i++) {
        LibEntry *e = i < L.count ? L.items[i] : L.replaced[i - L.count];
        if (e->icon && e->icon != LIB_NO_ICON)
            SDL_DestroyTexture(e->icon);
        if (e->cover)
            SDL_DestroyTexture(e->cover);
        delete e;
    }
    L.count = L.nreplaced = L.queue_top = 0;
    L.status[0] = 0;
}

SDL_Texture *lib_load_png(const char *path)
{
    int w = 0, h = 0, n = 0;
    // The 4 asks for RGBA whatever the file holds, which is the layout passed to ui_texture_rgba.
    uint8_t *px = stbi_load(path, &w, &h, &n, 4);   // 16-bit files keep each value's high byte
    if (!px)
        return nullptr;
    SDL_Texture *t = ui_texture_rgba(px, w, h);
    stbi_image_free(px);
    return t;
}

SDL_Texture *lib_icon(LibEntry *e)
{
    if (!e->icon) {
        char dir[1100], path[1200];
        covers_dir(dir, sizeof dir);
        snprintf(path, sizeof path, "%s/%s.icon.png", dir, e->game.key);
        e->icon = lib_load_png(path);
        // A failed load is remembered as a marker, so a missing icon file is not opened again on
        // every frame. The marker is not a texture and must not reach SDL.
        if (!e->icon)
            e->icon = LIB_NO_ICON;
    }
    return e->icon == LIB_NO_ICON ? nullptr : e->icon;
}

SDL_Texture *lib_cover(LibEntry *e)
{
    // cover_tried keeps a missing picture from being looked for at each call. fetch_one clears it
    // after a download, and the next call loads the new file.
    if (!e->cover && !e->cover_tried.load()) {
        char dir[1100], path[1200];
        covers_dir(dir, sizeof dir);
        snprintf(path, sizeof path, "%s/%s.png", dir, e->game.key);
        e->cover = lib_load_png(path);
        e->cover_tried.store(true);
    }
    return e->cover;
}

int lib_poll()
{
    pthread_mutex_lock(&L.lock);
    for (int i = 0; i < L.count; i++) {
        LibEntry *e = L.items[i];
        // A cleared cover_tried beside a loaded cover means the fetch thread has stored a newer
        // picture. The old texture is destroyed here and not there, because SDL textures belong to
        // the rendering thread.
        if (!e->cover_tried.load() && e->cover) {
            SDL_DestroyTexture(e->cover);
            e->cover = nullptr;
        }
    }
    // Counts removed games too, unlike lib_count.
    int n = L.count;
    pthread_mutex_unlock(&L.lock);
    return n;
}

void lib_reset()
{
    lib_shutdown();
    free(g_cache);
    free(g_names_buf);
    g_cache = nullptr;
    g_names_buf = nullptr;
    // The names point into the buffer just freed, so their count must drop to 0 with it.
    g_ncache = g_nnames = 0;
    g_cache_loaded = false;
    // Cleared after lib_shutdown has joined the threads; from here on scans and fetches can start
    // again.
    L.quit.store(0);
}

// ---- box art ----

void lib_norm(const char *text, char out[256])
{
    // Reduces a title to lower-case words: bracketed parts go, and other punctuation becomes a
    // single space. "Foo's Bar: 2 [x]" gives "foo s bar 2".
    size_t o = 0;
    int depth = 0;
    // Leaves room for the longest single step, the five characters of " and ", and the ending
    // null: o is at most 250 here, and 250 + 5 is the last index.
    for (const unsigned char *p = (const unsigned char *)text; *p && o + 5 < 256; p++) {
        unsigned char c = *p;
        if (c == '(' || c == '[') {
            depth++;
            continue;
        }
        if ((c == ')' || c == ']') && depth > 0) {
            depth--;
            continue;
        }
        if (depth > 0)
            continue;
        if (c == '&') {
            memcpy(out + o, " and ", 5);
            o += 5;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80)
            out[o++] = (char)c;
        else if (c >= 'A' && c <= 'Z')
            out[o++] = (char)(c - 'A' + 'a');
        else if (o > 0 && out[o - 1] != ' ')
            out[o++] = ' ';
    }
    while (o > 0 && out[o - 1] == ' ')
        o--;
    out[o] = 0;
}

// Splits at spaces and returns the number of words kept. Longer words are cut to 31 bytes, alike
// for both titles compared. Common filler words are left out because they would make unrelated
// titles look similar.
static int words(const char *s, char w[LIB_WORDS_MAX][32])
{
    int n = 0;
    while (*s && n < LIB_WORDS_MAX) {
        const char *e = strchr(s, ' ');
        size_t len = e ? (size_t)(e - s) : strlen(s);
        char word[32];
        snprintf(word, sizeof word, "%.*s", (int)(len < 31 ? len : 31), s);
        if (len && strcmp(word, "the") && strcmp(word, "and") && strcmp(word, "of"))
            memcpy(w[n++], word, sizeof word);
        s += len;
        if (*s)
            s++;
    }
    return n;
}

// Twice the shared words over the words of both titles, in any order: "foo bar" against "foo bar
// 2" gives 2 * 2 / 5 = 0.8. The comparison is exact, so both texts should come from lib_norm.
float lib_score(const char *a, const char *b)
{
    // Kept per thread, so calls from different threads do not overwrite each other's words.
    static thread_local char wa[LIB_WORDS_MAX][32], wb[LIB_WORDS_MAX][32];
    int na = words(a, wa), nb = words(b, wb);
    if (!na || !nb)
        return 0;
    int same = 0;
    for (int i = 0; i < na; i++)
        for (int j = 0; j < nb; j++)
            if (!strcmp(wa[i], wb[j])) {
                same++;
                // Counts a word of a once, even when b repeats it.
                break;
            }
    return 2.0f * (float)same / (float)(na + nb);
}

// A picture is kept only when it is a PNG or JPEG whose size stb reports within the cap: an HTML error
// page or an oversized image never becomes box art.
static bool picture_ok(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char sig[8] = {};
    size_t n = fread(sig, 1, sizeof sig, f);
    // stb reads from the current position, which the signature read has moved.
    rewind(f);
    int w = 0, h = 0, comp = 0;
    bool info = stbi_info_from_file(f, &w, &h, &comp) != 0;
    fclose(f);
    bool png = n == 8 && !memcmp(sig, "\x89PNG\r\n\x1a\n", 8);
    bool jpeg = n >= 3 && sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF;
    return info && (png || jpeg) && w > 0 && h > 0 && w <= LIB_COVER_MAX_PX && h <= LIB_COVER_MAX_PX;
}

// Blocks until curl ends. The data goes to a ".part" file that takes the target's name only when
// the download, and for a picture its check, succeeded; on failure an existing target stays as it
// was.
bool lib_download(const char *url, const char *target, bool picture)
{
    char part[1300];
    if ((size_t)snprintf(part, sizeof part, "%s.part", target) >= sizeof part)
        return false;
    // Passed as a list without a shell, so nothing in the URL is expanded. -f turns an HTTP error
    // into a failing exit code, and --proto-redir holds the redirects that -L follows to HTTPS as
    // well.
    char *argv[] = {(char *)"curl", (char *)"-sfL", (char *)"--proto", (char *)"=https", (char *)"--proto-redir",
                    (char *)"=https", (char *)"--max-time", (char *)LIB_DL_SECONDS, (char *)"--max-filesize",
                    (char *)LIB_DL_MAX_BYTES, (char *)"-A", (char *)"ombrix", (char *)"-o", part, (char *)url, nullptr};
    pid_t pid;
    int status = -1;
    bool ok = posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) == 0;
    if (ok) {
        // A signal can interrupt the wait; without the retry the child would stay unreaped and
        // status would not be its result.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Also covers systems where posix_spawnp succeeds although curl is missing and the child
        // exits with 127.
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok || (picture && !picture_ok(part))) {
        unlink(part);
        return false;
    }
    return nc_rename(part, target) == 0;
}

static void set_status(const char *text)
{
    pthread_mutex_lock(&L.lock);
    snprintf(L.status, sizeof L.status, "%s", text);
    pthread_mutex_unlock(&L.lock);
}

// A whole file as a NUL-terminated heap string; null when it is empty or cannot be read.
static char *read_text(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    rewind(f);
    // A failed ftell gives -1, which this test rules out along with an empty file.
    char *buf = len > 0 ? (char *)malloc((size_t)len + 1) : nullptr;
    bool ok = buf && fread(buf, 1, (size_t)len, f) == (size_t)len;
    fclose(f);
    if (!ok) {
        free(buf);
        return nullptr;
    }
    buf[len] = 0;
    return buf;
}

// Writes the names file from the listing: every "path":"Named_Boxarts/<name>.png" value.
static bool write_names(const char *json_path, const char *names_path)
{
    char *buf = read_text(json_path);
    if (!buf)
        return false;
    char tmp[1300];
    snprintf(tmp, sizeof tmp, "%s.tmp", names_path);
    FILE *o = fopen(tmp, "wb");
    if (!o) {
        free(buf);
        return false;
    }
    // The listing is searched as text for this exact sequence, not parsed as JSON.
    static const char k_key[] = "\"path\":\"Named_Boxarts/";
    for (char *p = strstr(buf, k_key); p; p = strstr(p, k_key)) {
        p += sizeof k_key - 1;
        // The value ends at the first quote that is not escaped, so names with quotes survive.
        char *end = p;
        while (*end && *end != '"')
            end += end[0] == '\\' && end[1] ? 2 : 1;
        if (!*end)
            break;
        size_t n = (size_t)(end - p);
        // At least five characters, so something stands before ".png" and end - 4 stays inside the
        // value.
        if (n >= 5 && !memcmp(end - 4, ".png", 4)) {
            // Undoes the JSON escapes on the way out, one name per line. The extension is kept
            // because fetch_one appends the name to the URL as it is listed.
            for (char *q = p; q < end; q++) {
                if (*q == '\\' && q[1] == 'u' && end - q >= 6) {
                    char hex[5] = {q[2], q[3], q[4], q[5], 0};
                    fputc((int)(strtoul(hex, nullptr, 16) & 0xFF), o);
                    q += 5;
                } else if (*q == '\\' && q + 1 < end) {
                    fputc(*++q, o);
                } else
                    fputc(*q, o);
            }
            fputc('\n', o);
        }
        p = end;
    }
    free(buf);
    if (fclose(o) != 0 || nc_rename(tmp, names_path) != 0) {
        unlink(tmp);
        return false;
    }
    return true;
}

static bool load_names()
{
    char dir[1100], names[1200], json[1200];
    covers_dir(dir, sizeof dir);
    mkdir(dir, 0755);
    snprintf(names, sizeof names, "%s/boxart_names.txt", dir);
    snprintf(json, sizeof json, "%s/tree.json", dir);
    struct stat st;
    if (stat(names, &st) != 0 || st.st_size < LIB_NAMES_MIN) {
        set_status("libretro-thumbnails...");
        if (!lib_download(k_list_url, json, false))
            return false;
        bool ok = write_names(json, names);
        // The listing is only a source for the names file and goes whether or not that worked.
        unlink(json);
        if (!ok)
            return false;
    }
    char *buf = read_text(names);
    if (!buf)
        return false;
    g_nnames = 0;
    for (char *p = buf; *p && g_nnames < LIB_MAX;) {
        char *e = strchr(p, '\n');
        if (e)
            *e = 0;
        if (*p)
            g_names[g_nnames++] = p;
        if (!e)
            break;
        p = e + 1;
    }
    // The names point into this buffer, so it must live as long as they are used. A non-null
    // buffer also tells fetch_thread not to load them again.
    g_names_buf = buf;
    return g_nnames > 0;
}

// Scores every listed name against the game's title and against a name made from its path, takes
// the better of the two, and downloads the best match under the game's key. Without a match
// nothing changes.
static void fetch_one(LibEntry *e)
{
    char a[256], b[256], clean[256], n[256];
    lib_norm(e->game.name, a);
    xd_clean_name(e->game.path, clean, sizeof clean);
    lib_norm(clean, b);
    int best = -1;
    float best_s = 0;
    for (int i = 0; i < g_nnames; i++) {
        const char *c = g_names[i];
        lib_norm(c, n);
        // The extension counts as a word of the listed name: "foo" against "Foo (USA).png" scores
        // 2 * 1 / 3 = 0.67, which passes LIB_MATCH_MIN.
        float s = lib_score(a, n), s2 = lib_score(b, n);
        if (s2 > s)
            s = s2;
        if (s < LIB_MATCH_MIN)
            continue;
        // The changes from here on only rank the candidates: a demo with 0.8 falls to 0.5 but can
        // still win when nothing better is listed.
        if (strstr(c, "(Demo)") || strstr(c, "(Beta)") || strstr(c, "(Proto)"))
            s -= 0.3f;
        uint32_t r = e->game.region;
        // Small enough to decide only between near-equal names, such as the regional covers of one
        // title. The bracket is left open so that "(USA, Europe)" matches too.
        if (((r & 4) && strstr(c, "(Europe")) || ((r & 1) && strstr(c, "(USA")) || ((r & 2) && strstr(c, "(Japan")))
            s += 0.05f;
        // On a tie the name listed first stays.
        if (best < 0 || s > best_s) {
            best = i;
            best_s = s;
        }
    }
    if (best < 0)
        return;
    char url[sizeof k_file_url + 600], enc[600];
    size_t o = 0;
    // Percent-encodes all but the characters a URL takes as they are: a space becomes "%20". The
    // bound leaves room for three characters and the ending null.
    for (const unsigned char *p = (const unsigned char *)g_names[best]; *p && o + 4 <= sizeof enc; p++) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-._~", c))
            enc[o++] = (char)c;
        else
            o += (size_t)snprintf(enc + o, sizeof enc - o, "%%%02X", c);
    }
    enc[o] = 0;
    snprintf(url, sizeof url, "%s%s", k_file_url, enc);
    char dir[1100], target[1200];
    covers_dir(dir, sizeof dir);
    snprintf(target, sizeof target, "%s/%s.png", dir, e->game.key);
    if (lib_download(url, target, true))
        e->cover_tried.store(false);
}

static void *fetch_thread(void *)
{
    for (;;) {
        // The lock is held only to take one position off the stack, not during the download, so
        // the interface can go on reading the list.
        pthread_mutex_lock(&L.lock);
        if (L.queue_top == 0 || L.quit.load()) {
            pthread_mutex_unlock(&L.lock);
            break;
        }
        int queued = L.queue_top;
        int pos = L.queue[--L.queue_top];
        LibEntry *e = pos < L.count ? L.items[pos] : nullptr;
        if (e)
            snprintf(L.status, sizeof L.status, "%s (%d)", e->game.name, queued);
        pthread_mutex_unlock(&L.lock);
        if (!e)
            continue;
        // The names are loaded when the first game needs them. If that fails the thread ends, and
        // the positions still queued wait for the next start.
        if (!g_names_buf && !load_names())
            break;
        fetch_one(e);
    }
    set_status("");
    L.fetching.store(0);
    return nullptr;
}

static void start_fetch()
{
    if (L.fetching.load() || L.quit.load())
        return;
    if (L.have_fetch) {
        pthread_join(L.fetch_thread, nullptr);
        L.have_fetch = false;
    }
    // Set before the start for the same reason as in lib_scan.
    L.fetching.store(1);
    if (nc_thread_start(&L.fetch_thread, "lib-covers", fetch_thread, nullptr, 0, 0) != 0) {
        L.fetching.store(0);
        return;
    }
    L.have_fetch = true;
}

void lib_fetch_cover(LibEntry *e)
{
    pthread_mutex_lock(&L.lock);
    // Goes on top of the stack, so a single request is served before the rest of a running fetch.
    // If a fetch thread is already running it picks this up, and start_fetch does nothing.
    for (int i = 0; i < L.count && L.queue_top < LIB_MAX; i++)
        if (L.items[i] == e)
            L.queue[L.queue_top++] = i;
    pthread_mutex_unlock(&L.lock);
    start_fetch();
}

void lib_fetch_all_covers()
{
    char dir[1100];
    covers_dir(dir, sizeof dir);
    pthread_mutex_lock(&L.lock);
    // Pushed from the end of the list, so the stack hands the games out from the top of the list
    // down.
    for (int i = L.count - 1; i >= 0 && L.queue_top < LIB_MAX; i--) {
        const XdGame *g = &L.items[i]->game;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s.png", dir, g->key);
        struct stat st;
        if (g->path[0] && stat(path, &st) != 0)
            L.queue[L.queue_top++] = i;
    }
    pthread_mutex_unlock(&L.lock);
    start_fetch();
}

bool lib_fetching() { return L.fetching.load() != 0; }

bool lib_fetch_status(char *out, size_t size)
{
    pthread_mutex_lock(&L.lock);
    // Read under the lock because the fetch thread rewrites the text; out is an empty string
    // whenever the result is false.
    bool some = L.fetching.load() && L.status[0];
    snprintf(out, size, "%s", some ? L.status : "");
    pthread_mutex_unlock(&L.lock);
    return some;
}
