/*
 * Collects the mods and cheats that belong to the game on an open disc image and writes them as
 * one tab-separated manifest, which is then registered through nc_mods_set_manifest. The game's
 * id, read from default.xbe, names the folders to search; discovery fills a table that is sorted
 * by name. Replacement files of the enabled mods are written first, then patches from mod.txt or
 * IPS files, the refresh rate and the cheats. The words "mod=" and "cheat=" decide what is on, and
 * patches of disabled mods are still listed, under another keyword. Static buffers are shared
 * between calls, so calls must not overlap.
 */
#include "native/app/win_mods.h"

#include "native/compat/compat.h"
#include "native/core/disc.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/machine/mods.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-mods";

#define GAME_HEAD 4096u               // bytes of default.xbe that identify the game
#define CERT_BYTES 176u
// Covers the header fields up to 0x123. As the smallest header block accepted, it lets ips_map
// read those fields without checking again.
#define IPS_HEAD 384u
#define IPS_HEADERS_MAX 0x7FFFFFu
#define IPS_FILE_MAX (64ull << 20)    // an IPS file reaches 16 MiB + 64 KiB; more is not one
#define IPS_LINE_BYTES 32u
#define LINE_CHARS 1024               // a line read at a time, with its terminator
#define CODE_LINES 64
#define CODE_CHARS 256
#define SECTION_CHARS 256
#define HOST_PATH_MAX 1024

// One mod, either a folder or a single IPS file. The name, without the suffix for an IPS file,
// identifies it regardless of letter case.
struct NcModInfo {
    char name[128];
    char title[256];
    // The game's mods folder in which the entry was found, not the mod's own folder.
    char folder[NC_WIN_MODS_PATH];
    // The rate mod.txt asks for, or 0 when it asks for none.
    int32_t refresh;
    uint8_t on;
    uint8_t ips;
    char suffix[5];   // an IPS file's own ".ips" in its own letter case: the host's names are case-sensitive
};

// Names that would split or add manifest lines are never used.
static bool name_ok(const char *name)
{
    return !strpbrk(name, "\t\r\n");
}

// ---- line reading shared by mod.txt and cheats.txt

// Trims a line in place; null for an empty line or a comment.
static char *trim_line(char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\t' || line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' '))
        line[--n] = 0;
    return !n || line[0] == '#' ? nullptr : line;
}

// A section header's name (trimmed, in place) or null.
static char *section_name(char *line)
{
    // The line has to be trimmed already, since the bracket must be its last character. "[ Speed
    // ]" gives "Speed", while "[]" gives an empty string and not null.
    size_t n = strlen(line);
    if (n < 2 || line[0] != '[' || line[n - 1] != ']')
        return nullptr;
    line[n - 1] = 0;
    char *s = line + 1;
    while (*s == ' ' || *s == '\t')
        s++;
    size_t m = strlen(s);
    while (m && (s[m - 1] == ' ' || s[m - 1] == '\t' || s[m - 1] == '\r' || s[m - 1] == '\n'))
        s[--m] = 0;
    // Cuts the name to what the callers' section buffers hold.
    if (m >= SECTION_CHARS)
        s[SECTION_CHARS - 1] = 0;
    return s;
}

// "key: value": the value, with the key lower-cased into key[32]; null when the line has no header.
static const char *header(char *line, char key[32])
{
    // Only one to 31 letters may stand before the first colon, so a code line that starts with
    // digits is not taken for a header. "Refresh: 60" gives the key "refresh" and the value "60",
    // which points into line.
    const char *colon = strchr(line, ':');
    size_t n = colon ? (size_t)(colon - line) : 0;
    if (n < 1 || n > 31)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        char c = line[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return nullptr;
        key[i] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    key[n] = 0;
    char *v = line + n + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    size_t m = strlen(v);
    while (m && (v[m - 1] == ' ' || v[m - 1] == '\t' || v[m - 1] == '\r' || v[m - 1] == '\n'))
        v[--m] = 0;
    return v;
}

// ---- the game's id

static bool open_disc(int disc_fd, NcDisc *disc)
{
    // The disc reader gets a duplicate, so the caller's descriptor is not the one handed over. If
    // opening fails the duplicate is closed here and nothing is left to clean up.
    int fd = dup(disc_fd);
    if (fd < 0)
        return false;
    if (!nc_disc_open(disc, fd)) {
        nc_close(fd);
        return false;
    }
    return true;
}

// Builds the id from title id and version in the certificate, for example "0012ABCD.3". It fails
// unless default.xbe is a file of at least 4096 bytes with its certificate inside them.
static bool game_id(int disc_fd, char id[32])
{
    NcDisc disc;
    if (!open_disc(disc_fd, &disc))
        return false;
    NcDiscFile f;
    static uint8_t s_head[GAME_HEAD];
    bool ok = nc_disc_find(&disc, "default.xbe", &f) && !(f.attr & NC_DISC_ATTR_DIR) && f.size >= GAME_HEAD &&
              nc_disc_read(&disc, &f, 0, s_head, GAME_HEAD) && memcmp(s_head, "XBEH", 4) == 0;
    nc_disc_close(&disc);
    if (!ok)
        return false;
    uint64_t cert = (uint64_t)nc_rd32(s_head + 0x118) - nc_rd32(s_head + 0x104);
    // Compares the addresses themselves first, because cert has wrapped when the certificate's
    // address is below the load base.
    if (nc_rd32(s_head + 0x118) < nc_rd32(s_head + 0x104) || cert + CERT_BYTES > GAME_HEAD)
        return false;
    snprintf(id, 32, "%08X.%u", nc_rd32(s_head + cert + 8), nc_rd32(s_head + cert + 0xAC));
    return true;
}

// ---- discovery

static int mod_cmp(const void *a, const void *b)
{
    // Fixes the order of the manifest's lines. discover admits no two names equal under this
    // comparison, so the result does not depend on the directory's order.
    return strcasecmp(((const NcModInfo *)a)->name, ((const NcModInfo *)b)->name);
}

// Needs five characters, so a file named just ".ips", which would leave an empty mod name, does
// not count.
static bool ends_ips(const char *name)
{
    size_t n = strlen(name);
    return n >= 5 && strcasecmp(name + n - 4, ".ips") == 0;
}

// Appends a folder's mods to the table, up to NC_WIN_MODS_MAX over all calls; a folder that cannot
// be opened adds none. A name already present is skipped, so folders searched earlier win.
static void discover(const char *folder, NcModInfo *mods, int *count)
{
    DIR *d = opendir(folder);
    if (!d)
        return;
    while (*count < NC_WIN_MODS_MAX) {
        struct dirent *de = readdir(d);
        if (!de)
            break;
        char path[NC_WIN_MODS_PATH + 256];
        struct stat st;
        if (!name_ok(de->d_name) || snprintf(path, sizeof path, "%s/%s", folder, de->d_name) >= (int)sizeof path ||
            lstat(path, &st) != 0)
            continue;
        // Zeroing ends the strings: the copies below bring no terminator for the name or the
        // suffix of an IPS file.
        NcModInfo m = {};
        // The test for a leading dot drops "." and ".." along with hidden folders.
        if (S_ISDIR(st.st_mode) && de->d_name[0] != '.') {
            if (strlen(de->d_name) >= sizeof m.name)
                continue;
            nc_strlcpy(m.name, de->d_name, sizeof m.name);
        } else if (S_ISREG(st.st_mode) && ends_ips(de->d_name)) {
            // "Fix.IPS" is split into the name "Fix" and the suffix ".IPS"; ips_patches joins them
            // again to open the file.
            size_t n = strlen(de->d_name) - 4;
            if (n >= sizeof m.name)
                continue;
            memcpy(m.name, de->d_name, n);
            memcpy(m.suffix, de->d_name + n, 4);
        } else {
            continue;   // symbolic links included: a mod never reaches outside its folder
        }
        m.ips = !S_ISDIR(st.st_mode);
        nc_strlcpy(m.folder, folder, sizeof m.folder);
        bool known = false;
        for (int i = 0; i < *count && !known; i++)
            known = strcasecmp(mods[i].name, m.name) == 0;
        if (!known)
            mods[(*count)++] = m;
    }
    closedir(d);
}

// True when some word is the prefix followed by "*" or by the name in any letter case. The prefix
// itself must match exactly, and no later word switches the name off again.
static bool word_on(const char *prefix, const char *name, const char *const *args, int nargs)
{
    size_t n = strlen(prefix);
    for (int i = 0; i < nargs; i++) {
        if (!args[i] || strncmp(args[i], prefix, n) != 0)
            continue;
        const char *v = args[i] + n;
        if (strcmp(v, "*") == 0 || strcasecmp(v, name) == 0)
            return true;
    }
    return false;
}

// ---- file lines

// A real path below the confining folder (its real path plus a separator)?
static bool inside(const char *path, const char *root)
{
    char real[PATH_MAX];
    // The character after the prefix must be a slash; otherwise root "/m/files" would also admit
    // "/m/files2/a".
    size_t n = strlen(root);
    return realpath(path, real) && strncmp(real, root, n) == 0 && real[n] == '/';
}

// Writes one line for each regular file below root, pairing its path relative to root, with
// backslashes, and its host path. Recursion carries the relative path on, ends below depth 64 and
// leaves out paths that do not fit.
static void list_files(FILE *out, const char *root, const char *rel, const char *confine, int depth)
{
    char dir[HOST_PATH_MAX];
    if (snprintf(dir, sizeof dir, "%s%s%s", root, rel[0] ? "/" : "", rel) >= (int)sizeof dir || depth > 64)
        return;
    // Only the part after root is converted, as a backslash in root belongs to the host's own
    // folder name.
    for (char *p = dir + strlen(root); *p; p++)
        if (*p == '\\')
            *p = '/';
    DIR *d = opendir(dir);
    if (!d)
        return;
    while (struct dirent *de = readdir(d)) {
        // A name containing a backslash would turn into a different path at the conversion above.
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 || !name_ok(de->d_name) ||
            strchr(de->d_name, '\\'))
            continue;
        char sub[HOST_PATH_MAX], host[HOST_PATH_MAX];
        struct stat st;
        if (snprintf(sub, sizeof sub, "%s%s%s", rel, rel[0] ? "\\" : "", de->d_name) >= (int)sizeof sub ||
            snprintf(host, sizeof host, "%s/%s", dir, de->d_name) >= (int)sizeof host || lstat(host, &st) != 0)
            continue;
        // st comes from lstat, so a link counts as neither folder nor file and is not followed.
        if (S_ISDIR(st.st_mode))
            list_files(out, root, sub, confine, depth + 1);
        else if (S_ISREG(st.st_mode) && inside(host, confine))
            fprintf(out, "file\t%s\t%s\n", sub, host);
    }
    closedir(d);
}

// ---- IPS patches

struct IpsLine {
    FILE *out;
    const char *kind, *mod;
    // The address of the first byte held in text, and how many bytes are held; n = 0 means the
    // line is empty.
    uint32_t start, n;
    // Each byte takes three characters, a space and two digits: 32 * 3 and the terminator make 97.
    char text[IPS_LINE_BYTES * 3 + 1];
};

// Writes the collected bytes as one manifest line and empties the collector. With nothing
// collected it writes nothing, so extra calls do no harm.
static void ips_flush(IpsLine *l)
{
    if (l->n)
        fprintf(l->out, "%s\tdefault.xbe\t%s\t0x%08X:%s\n", l->kind, l->mod, l->start, l->text);
    l->n = 0;
}

// Gathers bytes at consecutive addresses into one line. A jump in address, a full line of 32 or an
// unmapped byte ends the line, and the unmapped byte itself is dropped.
static void ips_byte(IpsLine *l, bool mapped, uint32_t va, uint8_t v)
{
    if (!mapped) {
        ips_flush(l);
        return;
    }
    if (l->n && (va != l->start + l->n || l->n == IPS_LINE_BYTES))
        ips_flush(l);
    if (!l->n)
        l->start = va;
    // Each write puts its terminator where the next byte's text begins; the 32nd ends exactly at
    // the array's end.
    snprintf(l->text + 3 * l->n, 4, " %02X", v);
    l->n++;
}

// The guest address of file offset k of default.xbe, from its header block.
static bool ips_map(const uint8_t *block, uint32_t size, uint64_t k, uint32_t *va)
{
    uint32_t base = nc_rd32(block + 0x104);
    // Offsets within the header block are loaded at the base address, so they need no section.
    if (k < size) {
        *va = (uint32_t)(base + k);
        return true;
    }
    uint32_t count = nc_rd32(block + 0x11C);
    uint64_t table = (uint64_t)nc_rd32(block + 0x120) - base;
    if (nc_rd32(block + 0x120) < base)
        return false;
    // Finds the section whose stored bytes contain k. With raw 0x1000 loaded at 0x11000, offset
    // 0x1010 becomes 0x11010. A table entry reaching past the header block ends the search as
    // unmapped.
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = table + (uint64_t)i * 56;
        if (at + 56 > size)
            return false;
        uint32_t sva = nc_rd32(block + at + 4), raw = nc_rd32(block + at + 0x0C), raw_size = nc_rd32(block + at + 0x10);
        if (raw <= k && k < (uint64_t)raw + raw_size) {
            *va = (uint32_t)(sva + (k - raw));
            return true;
        }
    }
    return false;
}

// Returns the file's bytes in a buffer the caller frees, or null on failure or when the file is
// larger than max.
static uint8_t *read_whole(const char *path, uint64_t max, uint64_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    struct stat st;
    uint8_t *data = nullptr;
    if (fstat(fileno(f), &st) == 0 && st.st_size >= 0 && (uint64_t)st.st_size <= max) {
        *size = (uint64_t)st.st_size;
        // One byte is allocated for an empty file, so null keeps its meaning of failure.
        data = (uint8_t *)malloc(*size ? *size : 1);
        if (data && fread(data, 1, *size, f) != *size) {
            free(data);
            data = nullptr;
        }
    }
    fclose(f);
    return data;
}

// Converts one IPS mod; the records converted, or -1.
static int ips_patches(FILE *out, int disc_fd, const NcModInfo *m)
{
    char path[NC_WIN_MODS_PATH + 140];
    if (snprintf(path, sizeof path, "%s/%s%s", m->folder, m->name, m->suffix) >= (int)sizeof path)
        return -1;
    uint64_t size = 0;
    uint8_t *ips = read_whole(path, IPS_FILE_MAX, &size);
    // Eight bytes are the least possible: "PATCH" and "EOF". ips may be null here, which free
    // accepts.
    if (!ips || size < 8 || memcmp(ips, "PATCH", 5) != 0) {
        nc_log(k_tag, "%s: not an IPS patch", path);
        free(ips);
        return -1;
    }
    NcDisc disc;
    NcDiscFile f;
    uint8_t head[IPS_HEAD];
    uint8_t *block = nullptr;
    uint32_t hsize = 0;
    if (open_disc(disc_fd, &disc)) {
        if (nc_disc_find(&disc, "default.xbe", &f) && !(f.attr & NC_DISC_ATTR_DIR) && f.size >= IPS_HEAD &&
            nc_disc_read(&disc, &f, 0, head, IPS_HEAD) && memcmp(head, "XBEH", 4) == 0) {
            // The file states its own header size; it must cover the fields ips_map reads and not
            // exceed the file. Any failure leaves block null, which the check below handles.
            hsize = nc_rd32(head + 0x108);
            if (hsize >= IPS_HEAD && hsize <= IPS_HEADERS_MAX && hsize <= f.size &&
                (block = (uint8_t *)malloc(hsize)) && !nc_disc_read(&disc, &f, 0, block, hsize)) {
                free(block);
                block = nullptr;
            }
        }
        nc_disc_close(&disc);
    }
    if (!block) {
        free(ips);
        return -1;
    }
    // A run's length is a 16-bit number, at most 65535, so it fits.
    static uint8_t s_rle[65536];
    IpsLine line = {out, m->on ? "patch" : "patchoff", m->name, 0, 0, {0}};
    int records = 0;
    // Starts behind the five bytes of "PATCH". A record cut short by the end of the file stops the
    // loop, and the records before it stay converted.
    for (uint64_t pos = 5; size >= 10 && pos + 5 <= size;) {
        const uint8_t *r = ips + pos;
        if (memcmp(r, "EOF", 3) == 0)
            break;
        // IPS numbers have the high byte first: 00 12 34 is offset 0x1234.
        uint32_t offset = (uint32_t)r[0] << 16 | (uint32_t)r[1] << 8 | r[2];
        uint32_t n = (uint32_t)r[3] << 8 | r[4];
        const uint8_t *data;
        if (n) {
            if (pos + 5 + n > size)
                break;
            data = r + 5;
            pos += 5 + n;
        } else {
            // Size 0 marks a run: two bytes of count and one value follow. 00 00 10 00 00 00 04 90
            // sets four bytes from offset 0x10 to 0x90.
            if (pos + 8 > size)
                break;
            n = (uint32_t)r[5] << 8 | r[6];
            memset(s_rle, r[7], n);
            data = s_rle;
            pos += 8;
        }
        // Mapped byte by byte, because neighbouring file offsets may belong to different sections
        // and load at unrelated addresses.
        for (uint32_t i = 0; i < n; i++) {
            uint32_t va = 0;
            bool mapped = ips_map(block, hsize, (uint64_t)offset + i, &va);
            ips_byte(&line, mapped, va, data[i]);
        }
        ips_flush(&line);
        records++;
    }
    free(block);
    free(ips);
    return records;
}

// ---- mod.txt and cheats.txt

static void mod_txt(FILE *out, NcModInfo *m)
{
    char path[NC_WIN_MODS_PATH + 140];
    if (snprintf(path, sizeof path, "%s/%s/mod.txt", m->folder, m->name) >= (int)sizeof path)
        return;
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    // Lines before the first section are headers describing the mod; lines inside a section are
    // patch lines for the file the section names, copied unchanged.
    char buf[LINE_CHARS], section[SECTION_CHARS] = "";
    bool in_section = false, section_ok = false;
    while (fgets(buf, sizeof buf, f)) {
        char *line = trim_line(buf);
        if (!line)
            continue;
        if (char *s = section_name(line)) {
            in_section = true;
            // A section name containing a tab would break the manifest's columns, so its lines are
            // skipped until the next section.
            section_ok = name_ok(s);
            nc_strlcpy(section, s, sizeof section);
            continue;
        }
        if (in_section) {
            if (section_ok)
                fprintf(out, "%s\t%s\t%s\t%s\n", m->on ? "patch" : "patchoff", section, m->name, line);
            continue;
        }
        char key[32];
        // An empty name keeps the title set earlier. strtol reads leading digits, so "60 Hz" gives
        // 60 and text without a number gives 0.
        const char *v = header(line, key);
        if (v && strcmp(key, "name") == 0 && v[0])
            nc_strlcpy(m->title, v, sizeof m->title);
        else if (v && strcmp(key, "refresh") == 0)
            m->refresh = (int32_t)strtol(v, nullptr, 10);
    }
    fclose(f);
}

struct Cheat {
    char name[SECTION_CHARS];
    bool once;
    int ncode;
    // Lines beyond the 64th are dropped, and a longer line is cut to 255 characters.
    char code[CODE_LINES][CODE_CHARS];
};

// Writes a cheat's line with its on and once flags, then its code lines. A cheat without a name is
// left out together with its codes and is not counted.
static bool cheat_out(FILE *out, const Cheat *c, const char *const *args, int nargs)
{
    if (!c->name[0])
        return false;
    fprintf(out, "cheat\t%d\t%d\t%s\n", word_on("cheat=", c->name, args, nargs) ? 1 : 0, c->once ? 1 : 0, c->name);
    for (int i = 0; i < c->ncode; i++)
        fprintf(out, "code\t%s\n", c->code[i]);
    return true;
}

// Reads one cheat at a time and writes it when the next section starts or the file ends. Returns
// how many were written, 0 when there is no file.
static int cheats_txt(FILE *out, const char *folder, const char *const *args, int nargs)
{
    char path[NC_WIN_MODS_PATH + 16];
    snprintf(path, sizeof path, "%s/cheats.txt", folder);
    FILE *f = fopen(path, "rb");
    if (!f)
        return 0;
    static Cheat s_cheat;
    s_cheat = {};
    bool started = false;
    int written = 0;
    char buf[LINE_CHARS];
    while (fgets(buf, sizeof buf, f)) {
        char *line = trim_line(buf);
        if (!line)
            continue;
        if (char *s = section_name(line)) {
            written += started && cheat_out(out, &s_cheat, args, nargs);
            s_cheat = {};
            nc_strlcpy(s_cheat.name, s, sizeof s_cheat.name);
            started = true;
            continue;
        }
        if (!started)
            continue;
        // header may write into the text it is given, and line may still be needed as code.
        char copy[LINE_CHARS], key[32];
        nc_strlcpy(copy, line, sizeof copy);
        if (header(copy, key) && strcmp(key, "note") == 0)
            continue;
        if (strcasecmp(line, "once") == 0)
            s_cheat.once = true;
        else if (s_cheat.ncode < CODE_LINES)
            nc_strlcpy(s_cheat.code[s_cheat.ncode++], line, CODE_CHARS);
    }
    // No section follows the last cheat, so it is written here.
    written += started && cheat_out(out, &s_cheat, args, nargs);
    fclose(f);
    return written;
}

// ---- the preparation

bool nc_win_mods_prepare(const char *base, const char *data_dir, int disc_fd, const char *const *args, int nargs)
{
    char id[32];
    if (disc_fd < 0 || !base || !game_id(disc_fd, id))
        return false;
    // Only the first 64 words can switch mods or cheats on.
    if (nargs > 64)
        nargs = 64;
    char folders[4][NC_WIN_MODS_PATH];
    int nfolders = 0;
    // The base folder comes first and so wins over the data folder for mods of the same name. Both
    // need their ending slash, as "mods/" is appended directly.
    const char *roots[2] = {base, data_dir && strcmp(data_dir, base) != 0 ? data_dir : nullptr};
    for (const char *root : roots) {
        if (!root)
            continue;
        // Each root gives two folders, the full id and then its first eight characters:
        // "0012ABCD.3", then "0012ABCD". A mod for the exact version thus takes the place of a
        // general one with the same name.
        if (snprintf(folders[nfolders], NC_WIN_MODS_PATH, "%smods/%s", root, id) < NC_WIN_MODS_PATH)
            nfolders++;
        if (snprintf(folders[nfolders], NC_WIN_MODS_PATH, "%smods/%.8s", root, id) < NC_WIN_MODS_PATH)
            nfolders++;
    }
    static NcModInfo s_mods[NC_WIN_MODS_MAX];
    int count = 0;
    for (int i = 0; i < nfolders; i++)
        discover(folders[i], s_mods, &count);
    struct stat st;
    char first[NC_WIN_MODS_PATH];
    // The only folder searched for cheats.txt. If it exists the work goes on without any mods,
    // since it may hold cheats.
    snprintf(first, sizeof first, "%smods/%s", base, id);
    bool first_exists = stat(first, &st) == 0 && S_ISDIR(st.st_mode);
    if (!count && !first_exists) {
        nc_log(k_tag, "%s: no mods or cheats", id);
        return false;
    }
    qsort(s_mods, (size_t)count, sizeof(NcModInfo), mod_cmp);

    const char *data = data_dir ? data_dir : base;
    char manifest[NC_WIN_MODS_PATH + 32], temp[NC_WIN_MODS_PATH + 40];
    if (snprintf(manifest, sizeof manifest, "%smods_run.txt", data) >= (int)sizeof manifest ||
        snprintf(temp, sizeof temp, "%s.tmp", manifest) >= (int)sizeof temp)
        return false;
    // Written under a temporary name and renamed at the end, so the final name does not show a
    // partly written file.
    FILE *out = fopen(temp, "wb");
    if (!out)
        return false;
    int on = 0;
    // This pass also sets on and title, which the second pass relies on: on chooses the patch
    // keyword, and mod.txt may replace the title.
    for (int i = 0; i < count; i++) {
        NcModInfo *m = &s_mods[i];
        m->on = word_on("mod=", m->name, args, nargs);
        on += m->on;
        nc_strlcpy(m->title, m->name, sizeof m->title);
        m->refresh = 0;
        // Only an enabled folder mod contributes files; a disabled one appears in the manifest
        // through its patches alone.
        if (m->ips || !m->on)
            continue;
        char files[NC_WIN_MODS_PATH + 140], confine[PATH_MAX];
        if (snprintf(files, sizeof files, "%s/%s/files", m->folder, m->name) < (int)sizeof files &&
            lstat(files, &st) == 0 && S_ISDIR(st.st_mode) && realpath(files, confine))
            list_files(out, files, "", confine, 0);
    }
    // When several enabled mods ask for a rate, the highest is used; 0 writes no line.
    int refresh = 0;
    for (int i = 0; i < count; i++) {
        NcModInfo *m = &s_mods[i];
        if (m->ips) {
            // A failed conversion returns -1, which shows in the log; the remaining mods are still
            // handled.
            int records = ips_patches(out, disc_fd, m);
            nc_log(k_tag, "%s patch %s.ips (%d records): %s%s%s", id, m->name, records, m->on ? "on" : "off (mod=",
                   m->on ? "" : m->name, m->on ? "" : " turns it on)");
            continue;
        }
        mod_txt(out, m);
        if (m->on && m->refresh > refresh)
            refresh = m->refresh;
        nc_log(k_tag, "%s mod %s (\"%s\"): %s%s%s", id, m->name, m->title, m->on ? "on" : "off (mod=",
               m->on ? "" : m->name, m->on ? "" : " turns it on)");
    }
    if (refresh > 0)
        fprintf(out, "refresh\t%d\n", refresh);
    int cheats = cheats_txt(out, first, args, nargs);
    // Not synced: the manifest is written afresh at every start, and a half-written one is never renamed.
    bool ok = fflush(out) == 0;
    // fclose stands first so that the file is closed even when the flush has failed.
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(temp, manifest) != 0) {
        unlink(temp);
        return false;
    }
    // Reached only after the rename, so the registered path names a complete manifest. Every false
    // return above leaves the registration untouched.
    nc_mods_set_manifest(manifest);
    nc_log(k_tag, "%s: %d of %d mods on, %d cheats (manifest %s)", id, on, count, cheats, manifest);
    return true;
}
