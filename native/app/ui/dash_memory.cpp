// Saved-game manager: titles and saves of the emulated hard disk, export, import and deletion.
#include "native/app/ui/dash_memory.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native/app/ui/dash.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/ui.h"
#include "native/app/ui/xbox_data.h"
#include <SDL2/SDL.h>

// Scans a user-data folder for titles and their saves, shows them on two list screens, and copies
// saves to and from an export folder or deletes them. The screens draw from tables in g_mem, which
// are filled by reading the disk and hold the textures of their rows. Opening a title copies its
// entry and loads its saves, so that must happen before the save screen is drawn. Changes go to
// the disk first and the table concerned is then read again, which makes earlier row indexes and
// entry pointers stale. File access works on real files and folders and does not follow a link
// standing at the final path component.
#define MEM_META_MAX 8192            // metadata bytes read: the converted text is cut at 2048 bytes anyway
#define MEM_IMAGE_MAX (4u << 20)     // a title or save picture is a small texture
#define MEM_EXPORT_NAME "[exports]"

// State shared by both screens and the functions beneath them. Rows below title_count and
// save_count are the valid ones, and their image textures are owned by the tables. The delete
// callbacks receive no row, so to_delete carries the index from the key press to the answer.
static struct {
    DashMemEntry titles[DASH_MEM_TITLES];
    int title_count;
    bool titles_loaded;
    DashMemEntry saves[DASH_MEM_SAVES];
    int save_count;
    DashMemEntry chosen;           // a copy of the chosen title; its picture stays with the table
    bool has_chosen;
    int to_delete;                 // the row the open question would delete
    char udata[DASH_MEM_PATH];     // the user-data folder
    char exports[DASH_MEM_PATH];   // the export folder
} g_mem;

// Joins two path parts into a buffer that must hold DASH_MEM_PATH bytes. snprintf returns the
// length it wanted without the terminator, so a result equal to DASH_MEM_PATH already means a cut
// path and gives false. Callers must not use out then, as it would name some other file.
static bool join(char *out, const char *dir, const char *name)
{
    int n = snprintf(out, DASH_MEM_PATH, "%s/%s", dir, name);
    return n > 0 && n < DASH_MEM_PATH;
}

// A real folder (not a link to one).
static bool is_dir(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder when missing; true only when a real folder stands there afterwards.
static bool make_dir(const char *path)
{
    // EEXIST is also reported for a file or a link of that name, so it is let through here and the
    // lstat check decides.
    if (mkdir(path, 0777) != 0 && errno != EEXIST)
        return false;
    return is_dir(path);
}

// Reads a whole regular file of at most cap bytes into a malloc'd buffer that the caller frees.
// Null means it could not be opened, is no regular file, is too large, or memory ran out. *size is
// left alone on some of these paths, so callers set it to 0 first. A read that stops early still
// returns the buffer, with *size telling the bytes really read.
static uint8_t *read_capped(const char *path, size_t cap, size_t *size)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    uint8_t *buf = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= cap) {
        // The extra byte keeps the request above zero, so an empty file gives a buffer with size 0
        // and not a null that looks like failure.
        buf = (uint8_t *)malloc((size_t)st.st_size + 1);
        size_t got = 0;
        while (buf && got < (size_t)st.st_size) {
            ssize_t r = read(fd, buf + got, (size_t)st.st_size - got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        *size = got;
    }
    close(fd);
    return buf;
}

// Accepts a name as a single path component: not empty, not "." or "..", without a slash or
// control characters, and short enough to fit DASH_MEM_NAME bytes with its terminator.
bool dash_mem_name_ok(const char *name)
{
    if (!name[0] || !strcmp(name, ".") || !strcmp(name, "..") || strlen(name) >= DASH_MEM_NAME)
        return false;
    // The bytes are read as unsigned, since a signed char would make those from 0x80 up negative
    // and the test against 0x20 would reject every UTF-8 name with non-ASCII letters.
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p < 0x20 || *p == 0x7f || *p == '/')
            return false;
    return true;
}

// Title folders are named with exactly eight hex digits in either case: "0000abCD" passes,
// "0000abcg" and "abcd" do not. Other entries in the user-data folder are thereby left out of the
// list.
static bool is_title_id(const char *name)
{
    if (strlen(name) != 8)
        return false;
    for (int i = 0; i < 8; i++)
        if (!isxdigit((unsigned char)name[i]))
            return false;
    return true;
}

// Finds the line "key=value" in a UTF-16 little-endian file and copies its value as UTF-8. The
// first match wins and the key is compared with case. out is written only when true is returned,
// so the caller supplies its own fallback.
bool dash_mem_meta_value(const char *path, const char *key, char out[128])
{
    size_t size = 0;
    uint8_t *data = read_capped(path, MEM_META_MAX, &size);
    if (!data)
        return false;
    // Skips the byte order mark FF FE when there is one. The size test comes first so that a file
    // of 0 or 1 bytes is not read past its end.
    size_t skip = size >= 2 && data[0] == 0xFF && data[1] == 0xFE ? 2 : 0;
    size_t units = (size - skip) / 2;
    // Holds the largest file that read_capped lets through: 8192 bytes make 4096 units. An odd
    // last byte is dropped by the division above.
    uint16_t wide[MEM_META_MAX / 2];
    for (size_t i = 0; i < units; i++)
        wide[i] = (uint16_t)(data[skip + 2 * i] | data[skip + 2 * i + 1] << 8);
    free(data);
    char text[2048];
    xd_utf16_to_utf8(wide, units, text, sizeof text);
    size_t klen = strlen(key);
    for (char *line = text; *line;) {
        size_t len = strcspn(line, "\r\n");
        // The length test guarantees that line[klen] still lies inside this line. For "Name=Foo"
        // and the key "Name", len is 8 and klen 4, so the value has 8 - 4 - 1 = 3 bytes.
        // "Name2=Foo" fails because the byte after the key is not '='.
        if (len > klen && !strncmp(line, key, klen) && line[klen] == '=') {
            size_t vlen = len - klen - 1;
            if (vlen > 127)
                vlen = 127;
            memcpy(out, line + klen + 1, vlen);
            out[vlen] = 0;
            return true;
        }
        line += len;
        // Steps over the whole run of line ends, so CR LF pairs and blank lines never yield an
        // empty line.
        line += strspn(line, "\r\n");
    }
    return false;
}

// Adds up the sizes of the regular files below folder, recursively, and raises *newest to the
// latest modification time found. *newest is never reset here: the caller starts it at 0, and the
// recursion passes the same pointer down to get one maximum for the tree. newest may be null. A
// folder that can't be opened counts as 0 bytes.
int64_t dash_mem_dir_bytes(const char *folder, int64_t *newest)
{
    DIR *d = opendir(folder);
    if (!d)
        return 0;
    int64_t total = 0;
    char path[DASH_MEM_PATH];
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !join(path, folder, e->d_name))
            continue;
        struct stat st;
        if (lstat(path, &st) != 0)
            continue;
        // lstat reports a link as a link, so it matches neither branch: it adds nothing and can't
        // lead the walk out of the folder or into a loop.
        if (S_ISDIR(st.st_mode)) {
            total += dash_mem_dir_bytes(path, newest);
        } else if (S_ISREG(st.st_mode)) {
            total += (int64_t)st.st_size;
            // Nanoseconds since the epoch in one number, so that times compare directly: 2 s and 5
            // ns become 2000000005. dash_mem_subtitle divides this back to seconds.
            int64_t t = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
            if (newest && t > *newest)
                *newest = t;
        }
    }
    closedir(d);
    return total;
}

// Copies one regular file under a temporary name beside the target, then renames it over the target (a
// link standing at the target is replaced, never written through).
static bool copy_file(const char *src, const char *dst)
{
    int in = open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    // Room beyond the path for the dot, the process id and ".part". The temporary file lies in the
    // target's folder because rename only works within one file system.
    char tmp[DASH_MEM_PATH + 32];
    snprintf(tmp, sizeof tmp, "%s.%d.part", dst, (int)getpid());
    int out = fstat(in, &st) == 0 && S_ISREG(st.st_mode)
                  ? open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
    bool ok = out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r == 0)
            break;
        // write may take fewer bytes than asked: if 4096 of 65536 are taken, the next turn goes on
        // from buf + 4096. A failed read (r below 0) skips this loop and clears ok below.
        for (ssize_t done = 0; ok && r > 0 && done < r;) {
            ssize_t w = write(out, buf + done, (size_t)(r - done));
            ok = w > 0;
            done += w;
        }
        ok = ok && r > 0;
    }
    close(in);
    if (out >= 0) {
        // close comes first in the expression so that the descriptor is released even after a
        // failed copy. Its result counts because a write error may show up only here, and the
        // rename must not put a damaged file over a good target.
        ok = close(out) == 0 && ok;
        ok = ok && rename(tmp, dst) == 0;
        if (!ok)
            unlink(tmp);
    }
    return ok;
}

// Copies a folder recursively into dst, which is created when missing. An existing dst is merged
// into: files of the same name are replaced, others stay. An entry that fails makes the result
// false, but the remaining entries are still copied and nothing is rolled back.
bool dash_mem_copy_tree(const char *src, const char *dst)
{
    if (!is_dir(src) || !make_dir(dst))
        return false;
    DIR *d = opendir(src);
    if (!d)
        return true;
    bool ok = true;
    char from[DASH_MEM_PATH], to[DASH_MEM_PATH];
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (!dash_mem_name_ok(e->d_name) || !join(from, src, e->d_name) || !join(to, dst, e->d_name) ||
            lstat(from, &st) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            ok = dash_mem_copy_tree(from, to) && ok;
        else if (S_ISREG(st.st_mode))
            ok = copy_file(from, to) && ok;
        else
            ok = false;   // links, devices and pipes are not copied
    }
    closedir(d);
    return ok;
}

// Deletes a file, link or whole folder, contents first since rmdir removes only empty folders.
// Nothing is reported: what can't be removed stays, and callers see it by reading the folder
// again.
void dash_mem_remove_tree(const char *folder)
{
    struct stat st;
    if (lstat(folder, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(folder);   // a link goes as itself
        return;
    }
    if (DIR *d = opendir(folder)) {
        char path[DASH_MEM_PATH];
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && join(path, folder, e->d_name))
                dash_mem_remove_tree(path);
        closedir(d);
    }
    rmdir(folder);
}

// Decodes a picture file into a texture that the caller owns. Null covers every failure, including
// the absence of a renderer, and rows are then listed without a picture.
static SDL_Texture *load_image(const char *path)
{
    if (!ui_renderer())
        return nullptr;
    size_t size = 0;
    uint8_t *data = read_capped(path, MEM_IMAGE_MAX, &size);
    if (!data)
        return nullptr;
    uint32_t w = 0, h = 0;
    uint8_t *rgba = xd_xpr_decode(data, size, &w, &h);
    free(data);
    SDL_Texture *t = rgba ? ui_texture_rgba(rgba, (int)w, (int)h) : nullptr;
    free(rgba);
    return t;
}

// Destroys the textures of the first count rows but leaves the pointers in place, so each caller
// must empty or refill the table right after.
static void drop_images(DashMemEntry *table, int count)
{
    for (int i = 0; i < count; i++)
        if (table[i].image)
            SDL_DestroyTexture(table[i].image);
}

// Starts over with new folders. The textures go first because clearing g_mem loses the only
// pointers to them. titles_loaded becomes false, so the next scr_memory reads the disk.
void dash_mem_reset(const char *udata, const char *exports)
{
    drop_images(g_mem.titles, g_mem.title_count);
    drop_images(g_mem.saves, g_mem.save_count);
    g_mem = {};
    snprintf(g_mem.udata, sizeof g_mem.udata, "%s", udata);
    snprintf(g_mem.exports, sizeof g_mem.exports, "%s", exports);
}

// Builds both folder paths. data_dir must end in a slash, as none is added: "/d/" gives
// "/d/hdd/Partition1/UDATA" and "/d/exports". hdd gets its slash here, and null or "" selects the
// default place under data_dir.
void dash_mem_folders(const char *hdd, const char *data_dir, char *udata, char *exports, size_t size)
{
    if (hdd && hdd[0])
        snprintf(udata, size, "%s/Partition1/UDATA", hdd);
    else
        snprintf(udata, size, "%shdd/Partition1/UDATA", data_dir);
    snprintf(exports, size, "%sexports", data_dir);
}

// Fills an entry for folder name in dir: path, names, size and newest time.
static bool fill(DashMemEntry *e, const char *dir, const char *name, const char *meta, const char *key)
{
    *e = {};
    if (!join(e->path, dir, name))
        return false;
    snprintf(e->folder, sizeof e->folder, "%s", name);
    char file[DASH_MEM_PATH];
    // Without readable metadata or the key in it, the folder's own name is shown.
    if (!join(file, e->path, meta) || !dash_mem_meta_value(file, key, e->name))
        snprintf(e->name, sizeof e->name, "%s", name);
    e->size = dash_mem_dir_bytes(e->path, &e->newest);
    return true;
}

static int cmp_name(const void *a, const void *b)
{
    return strcasecmp(((const DashMemEntry *)a)->name, ((const DashMemEntry *)b)->name);
}

// Reads the title table from disk, sorted by name without regard to case. Indexes and pointers
// from before the call no longer name the same titles. The chosen title is a separate copy and is
// not touched.
void dash_mem_load_titles()
{
    drop_images(g_mem.titles, g_mem.title_count);
    g_mem.title_count = 0;
    if (DIR *d = opendir(g_mem.udata)) {
        char path[DASH_MEM_PATH];
        while (struct dirent *de = readdir(d)) {
            if (g_mem.title_count >= DASH_MEM_TITLES)
                break;
            if (!is_title_id(de->d_name) || !join(path, g_mem.udata, de->d_name) || !is_dir(path))
                continue;
            DashMemEntry *e = &g_mem.titles[g_mem.title_count];
            // The row counts only once title_count is raised below, so a failed fill leaves it to
            // be overwritten by the next folder.
            if (!fill(e, g_mem.udata, de->d_name, "TitleMeta.xbx", "TitleName"))
                continue;
            if (join(path, e->path, "TitleImage.xbx"))
                e->image = load_image(path);
            g_mem.title_count++;
        }
        closedir(d);
    }
    qsort(g_mem.titles, (size_t)g_mem.title_count, sizeof g_mem.titles[0], cmp_name);
    g_mem.titles_loaded = true;
}

int dash_mem_title_count()
{
    return g_mem.title_count;
}

const DashMemEntry *dash_mem_title(int i)
{
    return i >= 0 && i < g_mem.title_count ? &g_mem.titles[i] : nullptr;
}

int64_t dash_mem_total_bytes()
{
    int64_t total = 0;
    for (int i = 0; i < g_mem.title_count; i++)
        total += g_mem.titles[i].size;
    return total;
}

// Makes title i the chosen one and loads its saves; false for an index out of range.
bool dash_mem_open_title(int i)
{
    if (!dash_mem_title(i))
        return false;
    g_mem.chosen = g_mem.titles[i];
    // The table destroys this texture when the titles are reloaded, so the copy must not keep a
    // pointer to it.
    g_mem.chosen.image = nullptr;
    g_mem.has_chosen = true;
    dash_mem_load_saves();
    return true;
}

const DashMemEntry *dash_mem_chosen()
{
    return g_mem.has_chosen ? &g_mem.chosen : nullptr;
}

// Tells whether a save folder of this name is already in the table, so that an export is shown
// only when the console has no save of that name.
static bool listed(const char *folder)
{
    for (int i = 0; i < g_mem.save_count; i++)
        if (!strcmp(g_mem.saves[i].folder, folder))
            return true;
    return false;
}

// Adds the save folders of dir; a save's own picture, else (console saves only) the title's.
static void add_saves(const char *dir, bool exported)
{
    DIR *d = opendir(dir);
    if (!d)
        return;
    char path[DASH_MEM_PATH];
    while (struct dirent *de = readdir(d)) {
        if (g_mem.save_count >= DASH_MEM_SAVES)
            break;
        if (!dash_mem_name_ok(de->d_name) || (exported && listed(de->d_name)) || !join(path, dir, de->d_name) ||
            !is_dir(path))
            continue;
        DashMemEntry *e = &g_mem.saves[g_mem.save_count];
        if (!fill(e, dir, de->d_name, "SaveMeta.xbx", "Name"))
            continue;
        e->exported = exported;
        if (join(path, e->path, "SaveImage.xbx"))
            e->image = load_image(path);
        if (!e->image && !exported && join(path, g_mem.chosen.path, "SaveImage.xbx"))
            e->image = load_image(path);
        g_mem.save_count++;
    }
    closedir(d);
}

// Rebuilds the save table of the chosen title, or leaves it empty when none is chosen. The
// console's saves go in first, since add_saves compares the exported ones with the rows already
// there.
void dash_mem_load_saves()
{
    drop_images(g_mem.saves, g_mem.save_count);
    g_mem.save_count = 0;
    if (!g_mem.has_chosen)
        return;
    add_saves(g_mem.chosen.path, false);
    char dir[DASH_MEM_PATH];
    // Both levels are checked because is_dir judges only the last component: a link at the exports
    // folder itself would pass unnoticed in the test of dir.
    if (join(dir, g_mem.exports, g_mem.chosen.folder) && is_dir(g_mem.exports) && is_dir(dir))
        add_saves(dir, true);
}

int dash_mem_save_count()
{
    return g_mem.save_count;
}

const DashMemEntry *dash_mem_save(int i)
{
    return i >= 0 && i < g_mem.save_count ? &g_mem.saves[i] : nullptr;
}

// Removes the title's folder with all its saves and reads the table again. True means the index
// was valid, not that everything could be deleted.
bool dash_mem_delete_title(int i)
{
    const DashMemEntry *e = dash_mem_title(i);
    if (!e)
        return false;
    dash_mem_remove_tree(e->path);
    dash_mem_load_titles();
    return true;
}

// Works like dash_mem_delete_title for one save, but refuses exported rows, so the copies in the
// export folder are never deleted from here.
bool dash_mem_delete_save(int i)
{
    const DashMemEntry *e = dash_mem_save(i);
    if (!e || e->exported)
        return false;
    dash_mem_remove_tree(e->path);
    dash_mem_load_saves();
    return true;
}

// Copies a save in the direction its row implies: an exported one back into the title's folder, a
// console one out to the export folder. dest receives the target path only on success. After an
// import the save table has been reloaded, so the caller's entries are stale; an export leaves it
// as it was.
DashMemCopy dash_mem_copy_save(int i, char *dest, size_t size)
{
    const DashMemEntry *e = dash_mem_save(i);
    char title_dir[DASH_MEM_PATH], to[DASH_MEM_PATH];
    if (!e || !make_dir(g_mem.exports))
        return DASH_MEM_FAILED;
    if (e->exported) {
        if (!join(to, g_mem.chosen.path, e->folder) || !dash_mem_copy_tree(e->path, to))
            return DASH_MEM_FAILED;
        // dest is filled before the reload, which overwrites the entry that e points to.
        snprintf(dest, size, "%s", to);
        dash_mem_load_saves();
        return DASH_MEM_IMPORTED;
    }
    if (!join(title_dir, g_mem.exports, g_mem.chosen.folder) || !make_dir(title_dir))
        return DASH_MEM_FAILED;
    static const char *const k_title_files[] = {"TitleMeta.xbx", "TitleImage.xbx", "SaveImage.xbx"};
    char from[DASH_MEM_PATH];
    // The title's name and pictures go along with the export. Results are ignored because a title
    // may lack some of these files and the save itself matters more.
    for (const char *f : k_title_files) {
        struct stat st;
        if (join(from, g_mem.chosen.path, f) && join(to, title_dir, f) && lstat(from, &st) == 0 &&
            S_ISREG(st.st_mode))
            copy_file(from, to);
    }
    if (!join(to, title_dir, e->folder) || !dash_mem_copy_tree(e->path, to))
        return DASH_MEM_FAILED;
    snprintf(dest, size, "%s", to);
    return DASH_MEM_EXPORTED;
}

// Rounds up to whole blocks: 0 bytes are 0 blocks, 1 byte up to DASH_MEM_BLOCK bytes are 1, and
// one byte more makes 2.
int64_t dash_mem_blocks(int64_t bytes)
{
    return (bytes + DASH_MEM_BLOCK - 1) / DASH_MEM_BLOCK;
}

// Writes the local date and time of the newest file, with a mark on exported saves. newest is 0
// when no regular file was found; out is then empty and the row gets no second line.
void dash_mem_subtitle(const DashMemEntry *e, char *out, size_t size)
{
    out[0] = 0;
    if (!e->newest)
        return;
    time_t t = (time_t)(e->newest / 1000000000);
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(out, size, "%04d-%02d-%02d %02d:%02d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, e->exported ? "  " MEM_EXPORT_NAME : "");
}

// ---- screens

static void del_title(DashState *)
{
    dash_mem_delete_title(g_mem.to_delete);
}

static void del_save(DashState *)
{
    dash_mem_delete_save(g_mem.to_delete);
}

// The title list. Opening a row loads its saves before the next screen is pushed, and deleting
// only asks, leaving the work to del_title.
void scr_memory()
{
    // The disk is read on the first use and whenever D.age is 0; other frames draw from the table,
    // as sizing every folder per frame would be slow.
    if (!g_mem.titles_loaded || D.age == 0)
        dash_mem_load_titles();
    float w = ui_w(), h = ui_h();
    char text[160];
    snprintf(text, sizeof text, "%lld %s", (long long)dash_mem_blocks(dash_mem_total_bytes()), T(110));
    draw_header(T(1), text);
    if (g_mem.title_count == 0)
        ui_text(w / 2, 0.45f * h, T(109), 26, 0, 0xff90b09a, 1);
    DashList l;
    list_begin(&l, 74, 150, w - 148, h - 244, 76);
    for (int i = 0; i < g_mem.title_count; i++) {
        const DashMemEntry *e = &g_mem.titles[i];
        snprintf(text, sizeof text, "%lld %s", (long long)dash_mem_blocks(e->size), T(110));
        if (list_row_icon(&l, e->image, e->name, e->folder, text, nullptr)) {
            // Selection and scroll start at the top, since the values left from another title's
            // saves may lie beyond this list.
            D.selection[DASH_MEMORY_TITLE] = 0;
            D.scroll[DASH_MEMORY_TITLE] = 0;
            dash_mem_open_title(i);
            dash_push(DASH_MEMORY_TITLE);
        }
        if (list_selected(&l) && D.del && l.active) {
            g_mem.to_delete = i;
            dash_ask(T(19), del_title);
        }
    }
    list_end(&l);
    if (D.back)
        dash_pop();
    draw_hints(T(6), T(5), T(10), nullptr);
}

// The saves of the chosen title, which dash_mem_open_title must have loaded. Accepting a row or
// pressing tab exports or imports it, depending on where it lies.
void scr_memory_title()
{
    float w = ui_w(), h = ui_h();
    draw_header(g_mem.chosen.name, T(108));
    DashList l;
    list_begin(&l, 74, 150, w - 148, h - 244, 76);
    char right[64], sub[64], dest[DASH_MEM_PATH], toast[DASH_MEM_PATH + 64];
    for (int i = 0; i < g_mem.save_count; i++) {
        const DashMemEntry *e = &g_mem.saves[i];
        snprintf(right, sizeof right, "%lld %s", (long long)dash_mem_blocks(e->size), T(110));
        dash_mem_subtitle(e, sub, sizeof sub);
        bool activated = list_row_icon(&l, e->image, e->name, sub[0] ? sub : nullptr, right, nullptr);
        bool selected = list_selected(&l) && l.active;
        if (selected && D.del && !e->exported) {
            g_mem.to_delete = i;
            dash_ask(T(19), del_save);
        }
        if (activated || (selected && D.tab)) {
            DashMemCopy done = dash_mem_copy_save(i, dest, sizeof dest);
            if (done == DASH_MEM_IMPORTED) {
                dash_toast(T(112));
                break;   // the table was reloaded under this loop
            }
            if (done == DASH_MEM_EXPORTED) {
                snprintf(toast, sizeof toast, "%s %s", T(113), dest);
                dash_toast(toast);
            }
        }
    }
    list_end(&l);
    if (D.back) {
        // Imports and deletions here change the title's size, so the table is read again before
        // the title list is shown.
        dash_mem_load_titles();
        dash_pop();
    }
    draw_hints(T(111), T(5), T(10), T(11));
}
