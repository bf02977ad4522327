// The mods page (see dash_mods.h).
#include "native/app/ui/dash_mods.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include "native/app/ui/cfg.h"
#include "native/app/ui/dash.h"
#include "native/app/ui/dash_settings.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"

// Collects the patches, mod folders and cheats found on disk for one game into g_mods, and draws
// the page that switches them. scr_mods asks for the table on every frame, but while the key is
// unchanged and not empty the build returns at once, so the disk is read again only after another
// key or dash_mods_forget. A build adds folder entries, sorts them, then appends cheats, and both
// the duplicate test and the note lines depend on that order. The table holds no on/off state:
// each row looks it up in D.game_cfg and a toggle writes there.
#define MODS_FOLDERS 4        // the key's and the title id's folder, under the executable's and the data folder
#define MODS_PATH 1300        // a search folder or a file in it; longer ones are skipped
#define MODS_LINE 1024        // a line of mod.txt or cheats.txt read at a time
#define HELP_BYTES 511        // help text drawn, with its terminator
#define HELP_LINES 3

static struct {
    DashModEntry entries[DASH_MODS_MAX];
    int count;
    char key[24];             // the game the table was built for; "" = none
} g_mods;

void dash_mods_forget()
{
    g_mods = {};
}

int dash_mods_count()
{
    return g_mods.count;
}

// The pointer leads into the table itself, so it must not be kept across dash_mods_forget or a
// build for another key, which overwrite the entries. An index out of range gives null.
const DashModEntry *dash_mods_entry(int i)
{
    return i >= 0 && i < g_mods.count ? &g_mods.entries[i] : nullptr;
}

// ---- building the table

static bool name_ok(const char *name)
{
    return !strpbrk(name, "\t\r\n");
}

// Five characters are the minimum, so a file named just ".ips", which would give an empty id,
// fails while "a.IPS" passes, as case is ignored.
static bool ends_ips(const char *name)
{
    size_t n = strlen(name);
    return n >= 5 && strcasecmp(name + n - 4, ".ips") == 0;
}

// The first entry with an id wins, whether it came from a patch or a folder: once "fix" is listed,
// "Fix.ips" in a later search folder is dropped.
static bool listed(const char *id)
{
    for (int i = 0; i < g_mods.count; i++)
        if (strcasecmp(g_mods.entries[i].id, id) == 0)
            return true;
    return false;
}

static void cut_at_cr(char *s)
{
    s[strcspn(s, "\r\n")] = 0;
}

static const char *skip_blanks(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

// A mod folder's shown name and description from its "mod.txt"; false when the file can't be read.
static bool read_mod_txt(const char *path, DashModEntry *e)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    char line[MODS_LINE];
    while (fgets(line, sizeof line, f)) {
        // The prefixes must stand at the very start of the line, in lower case. A later "name:"
        // line replaces an earlier one, and with none the name set by the caller stays.
        if (strncmp(line, "name:", 5) == 0)
            snprintf(e->name, sizeof e->name, "%.127s", skip_blanks(line + 5));
        else if (strncmp(line, "description:", 12) == 0)
            snprintf(e->description, sizeof e->description, "%.511s", skip_blanks(line + 12));
    }
    fclose(f);
    // fgets keeps the line end and the copies above took it along, so it is cut here before the
    // texts are shown.
    cut_at_cr(e->name);
    cut_at_cr(e->description);
    return true;
}

static void add_folder_entries(const char *folder)
{
    DIR *d = opendir(folder);
    if (!d)
        return;
    while (g_mods.count < DASH_MODS_MAX) {
        struct dirent *de = readdir(d);
        if (!de)
            break;
        char path[MODS_PATH];
        struct stat st;
        if (!name_ok(de->d_name) || snprintf(path, sizeof path, "%s/%s", folder, de->d_name) >= (int)sizeof path ||
            lstat(path, &st) != 0)
            continue;
        DashModEntry e = {};
        size_t n = strlen(de->d_name);
        if (S_ISREG(st.st_mode) && ends_ips(de->d_name)) {
            if (n - 4 >= sizeof e.id)
                continue;   // a cut id would never match the patch's name
            // e starts zeroed, so the copied id is already terminated. For "wide_fix.ips" n is 12:
            // eight bytes give the id "wide_fix", and the shown name becomes "wide fix".
            memcpy(e.id, de->d_name, n - 4);
            if (listed(e.id))
                continue;
            snprintf(e.name, sizeof e.name, "%s", e.id);
            for (char *p = e.name; *p; p++)
                if (*p == '_')
                    *p = ' ';
            snprintf(e.description, sizeof e.description, "%s", T(48));
        } else if (S_ISDIR(st.st_mode) && de->d_name[0] != '.') {
            if (n >= sizeof e.id)
                continue;
            // The length test above leaves room for the terminator, which n + 1 copies along.
            // Names starting with a dot never get here, so "." and ".." are excluded too.
            memcpy(e.id, de->d_name, n + 1);
            if (listed(e.id))
                continue;
            snprintf(e.name, sizeof e.name, "%s", e.id);
            char txt[MODS_PATH + 16];
            if (snprintf(txt, sizeof txt, "%s/mod.txt", path) >= (int)sizeof txt || !read_mod_txt(txt, &e))
                continue;
        } else {
            continue;   // symbolic links and other files: the game process does not use them either
        }
        // The entry is built in a local and stored only now, so a candidate given up halfway
        // leaves nothing in the table.
        g_mods.entries[g_mods.count++] = e;
    }
    closedir(d);
}

static int entry_cmp(const void *a, const void *b)
{
    return strcasecmp(((const DashModEntry *)a)->id, ((const DashModEntry *)b)->id);
}

// A cheat's name as the game process reads it: a line "[name]" with blanks trimmed inside and out.
static bool cheat_name(char *line, char out[DASH_MODS_ID])
{
    // The line is trimmed in place. When it proves not to be bracketed it has lost only trailing
    // blanks, so add_cheats can still read it as a note.
    char *s = (char *)skip_blanks(line);
    size_t n = strlen(s);
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        s[--n] = 0;
    // The length test keeps a lone "[" or "]" out. A line " [ Fast run ] " is first trimmed to "[
    // Fast run ]", and the steps below leave "Fast run"; "[]" leaves nothing and is refused.
    if (n < 2 || s[0] != '[' || s[n - 1] != ']')
        return false;
    s[n - 1] = 0;
    s = (char *)skip_blanks(s + 1);
    n = strlen(s);
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        s[--n] = 0;
    if (!n || n >= DASH_MODS_ID)
        return false;
    memcpy(out, s, n + 1);
    return true;
}

static void add_cheats(const char *folder)
{
    char path[MODS_PATH + 16];
    if (snprintf(path, sizeof path, "%s/cheats.txt", folder) >= (int)sizeof path)
        return;
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    char line[MODS_LINE];
    while (g_mods.count < DASH_MODS_MAX && fgets(line, sizeof line, f)) {
        cut_at_cr(line);
        // A note belongs to the cheat added last. Before the first cheat this is null or a mod,
        // and the is_cheat test keeps the note from replacing a mod's description.
        DashModEntry *last = g_mods.count ? &g_mods.entries[g_mods.count - 1] : nullptr;
        const char *text = skip_blanks(line);
        char id[DASH_MODS_ID];
        if (cheat_name(line, id)) {
            DashModEntry *e = &g_mods.entries[g_mods.count++];
            *e = {};
            memcpy(e->id, id, sizeof id);
            snprintf(e->name, sizeof e->name, "%s", id);
            e->is_cheat = 1;
        } else if (strncmp(text, "note:", 5) == 0 && last && last->is_cheat) {
            snprintf(last->description, sizeof last->description, "%s", skip_blanks(text + 5));
        }
    }
    fclose(f);
}

void dash_mods_build(const char *exe_dir, const char *data_dir, const char *key)
{
    // The test for an empty key is needed because a forgotten table also has the key "", which
    // would otherwise count as already built.
    if (strcmp(g_mods.key, key) == 0 && key[0])
        return;
    dash_mods_forget();
    snprintf(g_mods.key, sizeof g_mods.key, "%s", key);
    char folders[MODS_FOLDERS][MODS_PATH];
    int nfolders = 0;
    // The roots are joined to "mods/" without a separator, so they must end in one. The order sets
    // precedence: what the executable's folder offers hides the same id in the data folder.
    const char *roots[2] = {exe_dir, data_dir && strcmp(data_dir, exe_dir) != 0 ? data_dir : nullptr};
    for (const char *root : roots) {
        if (!root)
            continue;
        if (snprintf(folders[nfolders], MODS_PATH, "%smods/%s", root, key) < MODS_PATH)
            nfolders++;
        if (snprintf(folders[nfolders], MODS_PATH, "%smods/%.8s", root, key) < MODS_PATH)
            nfolders++;
    }
    for (int i = 0; i < nfolders; i++)
        add_folder_entries(folders[i]);
    // Sorting comes before the cheats are added, so these stay below the mods in the order of
    // their file.
    qsort(g_mods.entries, (size_t)g_mods.count, sizeof(DashModEntry), entry_cmp);
    char first[MODS_PATH];
    if (snprintf(first, sizeof first, "%smods/%s", exe_dir, key) < (int)sizeof first)
        add_cheats(first);   // the first folder's only, as the game process reads them
}

// ---- the page

// Whether the game's file switches the entry on: an entry of its key whose value is exactly the id.
static bool switched_on(const char *key, const char *id)
{
    const char *values[DASH_MODS_KEYS];
    int n = cfg_all(&D.game_cfg, key, values, DASH_MODS_KEYS);
    for (int i = 0; i < n; i++)
        if (strcmp(values[i], id) == 0)
            return true;
    return false;
}

void scr_mods()
{
    float w = ui_w(), h = ui_h();
    LibEntry *game = D.game;
    draw_header(T(23), game ? game->game.name : nullptr);
    if (game)
        dash_mods_build(cfg_exe_dir(), cfg_data_dir(), game->game.key);
    DashList l;
    // The list ends at 150 + h - 330 = h - 180, ten units above the help panel, which starts at h
    // - 170.
    list_begin(&l, 74, 150, w - 148, h - 330, 58);
    const char *help = nullptr;
    int adjust = 0;
    bool uncap = cfg_bool(&D.game_cfg, "uncap", false);
    if (list_row(&l, T(45), T(uncap ? 47 : 46), &adjust) || adjust) {
        // Off is stored as the absence of the key, which the default false above turns back into
        // off.
        if (uncap)
            cfg_unset(&D.game_cfg, "uncap");
        else
            cfg_set(&D.game_cfg, "uncap", "1");
    }
    if (list_selected(&l))
        help = T(49);
    for (int i = 0; game && i < g_mods.count; i++) {
        const DashModEntry *e = &g_mods.entries[i];
        const char *key = e->is_cheat ? "cheat" : "mod";
        bool on = switched_on(key, e->id);
        char label[160];
        snprintf(label, sizeof label, "%s%s", e->is_cheat ? "[cheat] " : "", e->name);
        if (list_row(&l, label, T(on ? 15 : 16), &adjust) || adjust) {
            if (on)
                cfg_remove_value(&D.game_cfg, key, e->id);
            else
                cfg_add(&D.game_cfg, key, e->id);
        }
        if (list_selected(&l) && e->description[0])
            help = e->description;
    }
    list_end(&l);
    if (help)
        help_panel(help);
    if (D.back)
        dash_pop();
    draw_hints(T(9), T(5), nullptr, nullptr);
}

// ---- the help panel

void help_panel(const char *text)
{
    float w = ui_w(), h = ui_h();
    ui_round(60, h - 170, w - 120, 104, 12, 0xd8051608);
    char rest[HELP_BYTES];
    // At most 510 bytes are kept, so any piece dash_line_break returns also fits buf with its
    // terminator.
    snprintf(rest, sizeof rest, "%s", text);
    const char *p = rest;
    for (int line = 0; line < HELP_LINES && *p; line++) {
        // The size, 20, must match the one ui_text draws with, or lines would run past the panel.
        // The result is at least 1 for a text that is not empty, so the loop moves on.
        size_t n = dash_line_break(p, 20, w - 160);
        char buf[HELP_BYTES];
        snprintf(buf, sizeof buf, "%.*s", (int)n, p);
        ui_text(80, h - 160 + 28 * (float)line, buf, 20, 0, 0xffeafff2, 0);
        p += n;
        while (*p == ' ')
            p++;
    }
}
