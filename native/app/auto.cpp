/*
 * Turns timed script items and lines appended to a command file into actions on the running game.
 * nc_auto_init parses the script into a sorted list and sets the file position; nc_auto_tick then
 * runs the items that are due and polls the file, and both sources end in nc_auto_run. Pad actions
 * only record until when a control is held, and nc_auto_pad lays the held ones over a report.
 * Everything lives in g_auto without a lock, and until nc_auto_init activates it the tick and the
 * pad overlay do nothing.
 */
#include "native/app/auto.h"

#include "hw/xbox/hle/vk/present/swapchain.h"
#include "native/app/ui/cfg.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/cpu/cpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-auto";

#define NC_AUTO_EPOCH_1601 11644473600.0   // seconds from 1601-01-01 to 1970-01-01, both UTC
#define NC_AUTO_POLL_S 0.1                  // the command file is looked at no more often

struct NcAutoItem {
    double time;                  // seconds after the origin
    char action[NC_AUTO_ACTION];
};

// A control acts through exactly one of button, analog and axis; the other two hold their neutral
// value, and sign counts only with an axis.
struct NcAutoCtl {
    const char *name;
    uint16_t button;   // bit ORed in, or 0
    int analog;        // analog byte index, or -1
    int axis;          // 0 lx, 1 ly, 2 rx, 3 ry, or -1
    int sign;
};

// An entry's index is also its index in hold_until. The table must fill all NC_AUTO_CTLS entries:
// a missing one would leave a null name for strcasecmp in nc_auto_run.
static const NcAutoCtl k_ctl[NC_AUTO_CTLS] = {
    {"A", 0, 0, -1, 0},        {"B", 0, 1, -1, 0},       {"X", 0, 2, -1, 0},         {"Y", 0, 3, -1, 0},
    {"BLACK", 0, 4, -1, 0},    {"WHITE", 0, 5, -1, 0},   {"LT", 0, 6, -1, 0},        {"RT", 0, 7, -1, 0},
    {"UP", 0x01, -1, -1, 0},   {"DOWN", 0x02, -1, -1, 0}, {"LEFT", 0x04, -1, -1, 0}, {"RIGHT", 0x08, -1, -1, 0},
    {"START", 0x10, -1, -1, 0}, {"BACK", 0x20, -1, -1, 0}, {"LS", 0x40, -1, -1, 0},  {"RS", 0x80, -1, -1, 0},
    {"LUP", 0, -1, 1, 1},      {"LDOWN", 0, -1, 1, -1},  {"LLEFT", 0, -1, 0, -1},    {"LRIGHT", 0, -1, 0, 1},
    {"RUP", 0, -1, 3, 1},      {"RDOWN", 0, -1, 3, -1},  {"RLEFT", 0, -1, 2, -1},    {"RRIGHT", 0, -1, 2, 1},
};

struct NcAutoState {
    bool active;
    double t0;                        // the origin, seconds since 1601
    NcAutoItem items[NC_AUTO_ITEMS];  // still to come, sorted by time
    // Items below next have run; next never passes count.
    uint32_t count, next;
    char pictures[1024];
    char command_file[1024];          // "" = none
    uint64_t offset;                  // bytes of the command file consumed
    // Starts at 0, so the first tick polls at once.
    double last_poll;
    double hold_until[NC_AUTO_CTLS];  // seconds since 1601
    void (*save)(int slot);
    void (*load)(int slot);
    bool menu_request;
};

static NcAutoState g_auto;

void nc_auto_reset()
{
    g_auto = NcAutoState{};
}

bool nc_auto_active()
{
    return g_auto.active;
}

double nc_auto_now()
{
    struct timespec ts;
    nc_clock_gettime(NC_CLOCK_REALTIME, &ts);
    // Near 1.3e10 seconds a double still resolves about 2 microseconds, ample for these timings.
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9 + NC_AUTO_EPOCH_1601;
}

static uint64_t file_size(const char *path)
{
    struct stat st;
    // A file that does not exist yet counts as empty, so it is read from its start once it
    // appears.
    return stat(path, &st) == 0 ? (uint64_t)st.st_size : 0;
}

static int by_time(const void *a, const void *b)
{
    // Compared, not subtracted: a difference such as 0.5 would become 0 as an int. qsort promises
    // no order for equal times.
    double x = ((const NcAutoItem *)a)->time, y = ((const NcAutoItem *)b)->time;
    return x < y ? -1 : x > y ? 1 : 0;
}

void nc_auto_init(const char *data_dir, void (*save)(int slot), void (*load)(int slot))
{
    const NcSettings *set = nc_settings();
    const char *script = set->morvo_auto, *cmd = set->morvo_auto_cmd;
    if (!script && !cmd)
        return;
    g_auto.active = true;
    g_auto.save = save;
    g_auto.load = load;
    if (set->morvo_auto_t0) {
        g_auto.t0 = atof(set->morvo_auto_t0);
    } else {
        // The origin a restarted process inherits.
        g_auto.t0 = nc_auto_now();
        char text[32];
        snprintf(text, sizeof text, "%.3f", g_auto.t0);
        nc_settings_set_text(&nc_settings_edit()->morvo_auto_t0, text);
    }
    // The default folder is appended without a separator, so data_dir must end in a slash.
    const char *dir = set->morvo_auto_dir;
    if (dir)
        snprintf(g_auto.pictures, sizeof g_auto.pictures, "%s", dir);
    else
        snprintf(g_auto.pictures, sizeof g_auto.pictures, "%sshots", data_dir);
    cfg_mkdirs(g_auto.pictures);
    // Age of the run, not of this process: with an inherited origin it can already be large.
    double now = nc_auto_now() - g_auto.t0;
    // Stops at the end of the text or when the item array is full; what follows is dropped.
    for (const char *p = script; p && *p && g_auto.count < NC_AUTO_ITEMS;) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        char item[64];
        snprintf(item, sizeof item, "%.*s", (int)(n < 63 ? n : 63), p);
        p = end ? end + 1 : p + n;
        // The first colon splits the item: "2.5:LT*1" gives time 2.5 and action "LT*1". Items
        // without one are skipped.
        char *colon = strchr(item, ':');
        if (!colon)
            continue;
        *colon = 0;
        double t = atof(item);
        // After a restart 30 s into the run, an item at 12 is dropped and one at 45 stays.
        if (t < now)
            continue;
        NcAutoItem *it = &g_auto.items[g_auto.count++];
        it->time = t;
        snprintf(it->action, sizeof it->action, "%s", colon + 1);
    }
    // nc_auto_tick stops at the first item still in the future, so the list must be in time order.
    qsort(g_auto.items, g_auto.count, sizeof g_auto.items[0], by_time);
    if (cmd) {
        snprintf(g_auto.command_file, sizeof g_auto.command_file, "%s", cmd);
        // Reading starts at the present end: lines already in the file are not run.
        g_auto.offset = file_size(cmd);
    }
    nc_log(k_tag, "%u scripted actions%s%s, %.1f s into the run, pictures in %s", g_auto.count,
           g_auto.command_file[0] ? ", commands from " : "", g_auto.command_file, now, g_auto.pictures);
}

bool nc_auto_name_ok(const char *name)
{
    if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

void nc_auto_run(const char *action, const char *tag)
{
    double now = nc_auto_now();
    double since = now - g_auto.t0;
    if (strncasecmp(action, "shot", 4) == 0) {
        // "shot title" names the picture title; without a space after the word the caller's tag is
        // used.
        const char *name = action[4] == ' ' ? action + 5 : tag;
        if (!nc_auto_name_ok(name)) {
            nc_log(k_tag, "%.1f s: picture name \"%s\" refused (only letters, digits, '_', '.' and '-')", since, name);
            return;
        }
        // Room for the longest folder (1023), "/shot_", a name from a command line (at most 121)
        // and ".bmp".
        char path[1200];
        snprintf(path, sizeof path, "%s/shot_%s.bmp", g_auto.pictures, name);
        hle_present_shot(path);
        nc_log(k_tag, "%.1f s: picture %s", since, path);
    } else if (strncasecmp(action, "prof ", 5) == 0) {
        nc_log(k_tag, "%.1f s: profile for %s s", since, action + 5);
        nc_cpu_prof_start(atoi(action + 5));
    } else if (strncasecmp(action, "save ", 5) == 0 || strncasecmp(action, "load ", 5) == 0) {
        nc_log(k_tag, "%.1f s: %s", since, action);
        // The comparison above ignored case, so the first letter alone tells save from load.
        void (*fn)(int) = (action[0] == 's' || action[0] == 'S') ? g_auto.save : g_auto.load;
        if (fn)
            fn(atoi(action + 5));
    } else if (strcasecmp(action, "menu") == 0) {
        // Only a flag: the main loop takes it after the tick and opens the menu itself.
        g_auto.menu_request = true;
    } else if (strcasecmp(action, "quit") == 0) {
        nc_log(k_tag, "%.1f s: quit", since);
        // _exit runs no exit handlers, so the log is flushed first.
        nc_log_flush();
        _exit(0);
    } else {
        char name[NC_AUTO_ACTION];
        snprintf(name, sizeof name, "%s", action);
        // Seconds a control is held when no "*" gives a duration; "LT*1.5" holds it for 1.5.
        double duration = 0.2;
        char *star = strchr(name, '*');
        if (star) {
            *star = 0;
            duration = atof(star + 1);
        }
        for (int i = 0; i < NC_AUTO_CTLS; i++) {
            if (strcasecmp(k_ctl[i].name, name) != 0)
                continue;
            // A new action replaces the hold, it does not extend it: "A*5" followed one second
            // later by "A" releases at 1.2 s.
            g_auto.hold_until[i] = now + duration;
            nc_log(k_tag, "%.1f s: %s for %.1f s", since, k_ctl[i].name, duration);
            return;
        }
        nc_log(k_tag, "unknown action \"%s\"", action);
    }
}

static void poll_commands(double now)
{
    FILE *f = fopen(g_auto.command_file, "rbe");
    if (!f)
        return;
    if (fseeko(f, (off_t)g_auto.offset, SEEK_SET) != 0) {
        fclose(f);
        return;
    }
    char line[NC_AUTO_LINE];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\n')
            break;   // half-written: read again once complete
        // Counted before the action runs, so a menu opened by this line reads on after it. n
        // includes the line ending: "A\r\n" advances by 3.
        g_auto.offset += n;
        line[strcspn(line, "\r\n")] = 0;
        if (!line[0])
            continue;
        char tag[32];
        snprintf(tag, sizeof tag, "%.0f", now - g_auto.t0);
        nc_auto_run(line, tag);
        if (g_auto.menu_request)
            break;   // the lines after it are the menu's: it goes on reading from here
    }
    fclose(f);
}

void nc_auto_tick()
{
    if (!g_auto.active)
        return;
    double now = nc_auto_now();
    // A late tick catches up, running every item that has come due in order.
    while (g_auto.next < g_auto.count && g_auto.items[g_auto.next].time <= now - g_auto.t0) {
        const NcAutoItem *it = &g_auto.items[g_auto.next++];
        char tag[32];
        // An unnamed picture of an item at 7 s gets the tag "007".
        snprintf(tag, sizeof tag, "%03.0f", it->time);
        nc_auto_run(it->action, tag);
    }
    if (g_auto.command_file[0] && now - g_auto.last_poll >= NC_AUTO_POLL_S) {
        g_auto.last_poll = now;
        poll_commands(now);
    }
}

void nc_auto_pad(NcPadReport *report)
{
    if (!g_auto.active)
        return;
    double now = nc_auto_now();
    for (int i = 0; i < NC_AUTO_CTLS; i++) {
        // A control never pressed holds 0, which is long past.
        if (g_auto.hold_until[i] <= now)
            continue;
        const NcAutoCtl *c = &k_ctl[i];
        if (c->analog >= 0)
            report->analog[c->analog] = 255;
        report->buttons |= c->button;
        // Full deflection, so LDOWN gives ly -32767. With opposite directions held, the later
        // table entry wins. Controls without an axis leave the sticks as the player has them.
        int16_t v = (int16_t)(c->sign * 32767);
        if (c->axis == 0)
            report->lx = v;
        else if (c->axis == 1)
            report->ly = v;
        else if (c->axis == 2)
            report->rx = v;
        else if (c->axis == 3)
            report->ry = v;
    }
}

bool nc_auto_take_menu()
{
    // Reading clears the request, so one action opens one menu.
    bool r = g_auto.menu_request;
    g_auto.menu_request = false;
    return r;
}

int64_t nc_auto_cmd_offset()
{
    return g_auto.command_file[0] ? (int64_t)g_auto.offset : -1;
}

void nc_auto_set_cmd_offset(int64_t offset)
{
    // The -1 that nc_auto_cmd_offset returns without a command file can be handed straight back
    // and changes nothing.
    if (g_auto.command_file[0] && offset >= 0)
        g_auto.offset = (uint64_t)offset;
}
