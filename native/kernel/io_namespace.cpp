/*
 * Turns guest device paths into host paths and answers raw partition access. A path is folded to
 * one canonical form, with a drive letter replaced through the link table, then matched to the
 * disc or a partition number; for a partition the remainder is walked component by component below
 * a host folder. Guest link calls and the launch folder setting write the same table that folding
 * reads, so nc_io_namespace_init, which clears it, has to run before either. The hard-disk root is
 * shared by the partition folders and the raw partition files. Device timing figures also live
 * here, in atomics because another thread reads them.
 */
#include "native/kernel/io_namespace.h"

#include "native/compat/compat.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"
#include "native/kernel/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-native-io";

// Both prefixes are compared against canonical paths, so they use single backslashes and have no
// trailing one; DISC_LEN and PARTITION_LEN leave out the terminator.
static const char k_disc[] = "\\Device\\CdRom0";
static const char k_partition[] = "\\Device\\Harddisk0\\Partition";
#define DISC_LEN (sizeof k_disc - 1)
#define PARTITION_LEN (sizeof k_partition - 1)
#define HOST_NAME_MAX_LEN 255   // one host path component
#define LOG_CAP 64              // lines per call site a guest can repeat

// Device timing defaults: a DVD drive's seek and read rate, a hard disk's.
static const uint32_t k_devtime_defaults[4] = {125, 27600, 50, 80000};

// A slot is free when its name is empty. Slots never move, so deleting one leaves the others where
// they are.
static NcLink g_links[NC_IO_MAX_LINKS];   // guest-CPU thread
static bool g_trace;                      // NC_TRACE_IO exists
static char g_root[NC_IO_ROOT_MAX];       // hard-disk root; empty = the default, made at first use
static std::atomic<bool> g_devtime_on;    // read by the reader thread
static std::atomic<uint32_t> g_devtime[4] = {{k_devtime_defaults[0]}, {k_devtime_defaults[1]},
                                             {k_devtime_defaults[2]}, {k_devtime_defaults[3]}};

static char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
}

// Compares n characters without looking for a terminator as such: a shorter string ends the loop
// because its NUL differs from the other's character. Both strings must be readable up to their
// first difference or for n characters.
static bool ascii_eq(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (ascii_upper(a[i]) != ascii_upper(b[i]))
            return false;
    return true;
}

static bool ascii_streq(const char *a, const char *b)
{
    size_t n = strlen(a);
    return n == strlen(b) && ascii_eq(a, b, n);
}

// Each call site passes its own static counter, so one noisy site does not use up the lines of
// another.
static bool log_open(std::atomic<uint32_t> *count)
{
    return count->fetch_add(1, std::memory_order_relaxed) < LOG_CAP;
}

// Reads the settings and empties the table before adding the two disc names. A link or launch
// folder set earlier would be lost.
void nc_io_namespace_init()
{
    memset(g_links, 0, sizeof g_links);
    g_trace = nc_settings()->nc_trace_io;
    nc_io_link_set("\\??\\D:", k_disc);
    nc_io_link_set("\\??\\CdRom0:", k_disc);
}

bool nc_io_tracing()
{
    return g_trace;
}

// A refused path leaves the earlier root in place. An empty path is accepted and makes
// nc_io_hdd_root build the default again at its next call.
bool nc_io_set_hdd_root(const char *path)
{
    if (strlen(path) >= sizeof g_root) {
        nc_log(k_tag, "hard-disk root %.64s...: longer than %zu characters; refused", path, sizeof g_root - 1);
        return false;
    }
    nc_strlcpy(g_root, path, sizeof g_root);
    return true;
}

// Returns the static buffer itself, so the text changes if the root is set again. An empty
// xdg_data_home counts as unset, and a default that does not fit is replaced by the relative
// folder "hdd" rather than left cut short.
const char *nc_io_hdd_root()
{
    if (!g_root[0]) {
        const char *data = nc_settings()->xdg_data_home, *home = nc_settings()->home;
        int n = data && data[0] ? snprintf(g_root, sizeof g_root, "%s/ombrix/hdd", data)
                                : snprintf(g_root, sizeof g_root, "%s/.local/share/ombrix/hdd", home ? home : ".");
        if (n < 0 || (size_t)n >= sizeof g_root)
            nc_strlcpy(g_root, "hdd", sizeof g_root);
    }
    return g_root;
}

// ---- links

static NcLink *link_find(const char *name)
{
    // The test for an empty name keeps free slots from matching an empty query.
    for (NcLink &l : g_links)
        if (l.name[0] && ascii_streq(l.name, name))
            return &l;
    return nullptr;
}

// Adds a link or replaces the one with the same name, ignoring ASCII case. False means an empty or
// overlong string or a full table, and then nothing has changed. The target is stored as given, so
// callers pass it already canonical.
bool nc_io_link_set(const char *name, const char *target)
{
    static std::atomic<uint32_t> s_logged;
    if (strlen(name) >= NC_IO_LINK_NAME || strlen(target) >= NC_IO_LINK_TARGET || !name[0])
        return false;
    // Reusing the existing slot first keeps names unique, which link_find relies on by returning
    // its first match; the loop takes a free slot only when there was none.
    NcLink *slot = link_find(name);
    for (NcLink *l = g_links; !slot && l < g_links + NC_IO_MAX_LINKS; l++)
        if (!l->name[0])
            slot = l;
    if (!slot)
        return false;
    nc_strlcpy(slot->name, name, sizeof slot->name);
    nc_strlcpy(slot->target, target, sizeof slot->target);
    if (log_open(&s_logged))
        nc_log(k_tag, "link %s -> %s", name, target);
    return true;
}

// The pointer leads into the table: a later set or delete of that link changes the text under it.
const char *nc_io_link_target(const char *name)
{
    const NcLink *l = link_find(name);
    return l ? l->target : nullptr;
}

NcLink *nc_io_links()
{
    return g_links;
}

bool nc_io_set_launch_dir(const char *path)
{
    char canon[NC_IO_LINK_TARGET], shown[NC_IO_PATH_MAX];
    if (const char *why = nc_io_launch_path(path, canon, sizeof canon)) {
        nc_log(k_tag, "launch folder %s refused: %s; D: stays at %s", nc_io_printable(path, shown, sizeof shown), why,
               nc_io_link_target("\\??\\D:") ? nc_io_link_target("\\??\\D:") : "nothing");
        return false;
    }
    return nc_io_link_set("\\??\\D:", canon);
}

// Takes counted strings, which need not end in NUL. One with a NUL inside is refused, since the
// string functions used on the table would see just the part before it.
uint32_t nc_io_create_link(const char *name, size_t name_len, const char *target, size_t target_len)
{
    char n[NC_IO_LINK_NAME], t[NC_IO_LINK_TARGET], canon[NC_IO_LINK_TARGET];
    if (name_len == 0 || name_len >= sizeof n || memchr(name, 0, name_len))
        return 0xC0000033;   // object name invalid
    if (target_len >= sizeof t || memchr(target, 0, target_len))
        return 0xC000003A;
    memcpy(n, name, name_len);
    n[name_len] = 0;
    memcpy(t, target, target_len);
    t[target_len] = 0;
    // Resolving the target now means a drive letter in it is replaced at creation; pointing that
    // letter elsewhere later does not move this link.
    if (!nc_io_canon(t, canon, sizeof canon))
        return 0xC000003A;
    return nc_io_link_set(n, canon) ? 0 : 0xC000009A;
}

uint32_t nc_io_delete_link(const char *name, size_t name_len)
{
    char n[NC_IO_LINK_NAME];
    if (name_len == 0 || name_len >= sizeof n || memchr(name, 0, name_len))
        return 0xC0000034;
    memcpy(n, name, name_len);
    n[name_len] = 0;
    NcLink *l = link_find(n);
    if (!l)
        return 0xC0000034;
    // Zeroing the entry empties its name, and that is what makes the slot free for nc_io_link_set.
    memset(l, 0, sizeof *l);
    return 0;
}

// ---- guest paths

bool nc_io_canon(const char *path, char *out, size_t size)
{
    // Works in a private copy and writes out only at the very end, so out is untouched on failure
    // and may be the same buffer as path. Failures set errno, which nc_io_launch_path uses to word
    // its refusal. For example "/Device/CdRom0/a/../b" becomes "\Device\CdRom0\b"; the case of
    // letters is kept.
    char work[NC_IO_PATH_MAX];
    size_t len = strlen(path);
    if (len >= sizeof work) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Running to i == len copies the terminator too.
    for (size_t i = 0; i <= len; i++)
        work[i] = path[i] == '/' ? '\\' : path[i];
    if (strncmp(work, "\\??\\", 4) == 0 && ascii_upper(work[4]) >= 'A' && ascii_upper(work[4]) <= 'Z' &&
        work[5] == ':') {
        char name[] = "\\??\\X:";
        name[4] = ascii_upper(work[4]);
        const char *target = nc_io_link_target(name);
        if (!target) {
            errno = ENOENT;
            return false;
        }
        char joined[NC_IO_PATH_MAX];
        // The expansion is done once; a drive letter inside the target is not looked up again. The
        // remainder "\a" yields a doubled backslash, as in "\Device\CdRom0\\a", which the
        // component pass below drops as an empty component.
        int n = snprintf(joined, sizeof joined, "%s\\%s", target, work + 6);
        if (n < 0 || (size_t)n >= sizeof joined) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(work, joined, (size_t)n + 1);
    }
    // Components in place: ".." drops the last one taken, so nothing climbs above the top.
    const char *comp[NC_IO_MAX_DEPTH];
    size_t clen[NC_IO_MAX_DEPTH];
    int depth = 0;
    for (const char *p = work; *p;) {
        while (*p == '\\')
            p++;
        const char *q = p;
        while (*q && *q != '\\')
            q++;
        size_t n = (size_t)(q - p);
        if (n == 0 || (n == 1 && p[0] == '.')) {
            // empty or ".": dropped
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (depth > 0)
                depth--;
        } else if (depth == NC_IO_MAX_DEPTH) {
            errno = ENAMETOOLONG;
            return false;
        } else {
            // Components are pointers into work, not copies, so work must stay unchanged until
            // they have been written to out.
            comp[depth] = p;
            clen[depth] = n;
            depth++;
        }
        p = q;
    }
    // Counts one backslash plus the name per component, or a lone backslash when none remain.
    // "\Device\CdRom0" needs 14, so size must be at least 15 to leave room for the terminator.
    size_t need = depth == 0 ? 1 : 0;
    for (int i = 0; i < depth; i++)
        need += 1 + clen[i];
    if (need >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    char *o = out;
    for (int i = 0; i < depth; i++) {
        *o++ = '\\';
        memcpy(o, comp[i], clen[i]);
        o += clen[i];
    }
    if (depth == 0)
        *o++ = '\\';
    *o = 0;
    return true;
}

static bool is_control(char c)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    return (unsigned char)c < 0x20 || c == 0x7F;
}

// "." or "..": names that step in place or out of a folder.
static bool is_dots(const char *name, size_t n)
{
    return (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.');
}

// Returns null when the path is acceptable, with its canonical form in out, or else a fixed text
// giving the reason. The character and component checks look at the raw text because nc_io_canon
// turns '/' into a backslash and resolves dots, leaving no trace of them.
const char *nc_io_launch_path(const char *path, char *out, size_t size)
{
    if (strlen(path) >= NC_IO_PATH_MAX)
        return "longer than 511 characters";
    for (const char *p = path; *p; p++) {
        if (is_control(*p))
            return "it holds a control character";
        if (*p == '/')
            return "it holds '/'";
    }
    for (const char *p = path; *p;) {
        const char *q = strchr(p, '\\');
        size_t n = q ? (size_t)(q - p) : strlen(p);
        if (is_dots(p, n))
            return "it holds a '.' or '..' component";
        // Steps over the separator if there was one; without it p lands on the terminator and the
        // loop ends.
        p += n + (q ? 1 : 0);
    }
    if (!nc_io_canon(path, out, size))
        return errno == ENOENT ? "its drive letter names nothing" : "it does not fit a console path";
    const char *rest;
    int dev = nc_io_device_of(out, &rest);
    // nc_io_device_of recognises partition digits 0 to 9, so the narrower range is enforced here.
    if (dev != NC_IO_DEVICE_DISC && (dev < 1 || dev > 5))
        return "it lies outside the disc and the hard disk's partitions 1 to 5";
    return nullptr;
}

// Replaces one character with one, cuts the text at size - 1 and returns out so the call can sit
// among log arguments. size must be at least 1, as the terminator is written regardless.
const char *nc_io_printable(const char *text, char *out, size_t size)
{
    size_t n = 0;
    for (; *text && n + 1 < size; text++)
        out[n++] = is_control(*text) ? '?' : *text;
    out[n] = 0;
    return out;
}

// Expects a canonical path. On a match rest points into path and is either empty or starts with a
// backslash; without a match it is not set. The character after the prefix is checked so that
// \Device\CdRom0x is not the disc and \Device\Harddisk0\Partition12 is not partition 1.
int nc_io_device_of(const char *path, const char **rest)
{
    // ascii_eq stops at the path's terminator, which never matches a character of the prefixes.
    if (ascii_eq(path, k_disc, DISC_LEN) && (path[DISC_LEN] == 0 || path[DISC_LEN] == '\\')) {
        *rest = path + DISC_LEN;
        return NC_IO_DEVICE_DISC;
    }
    if (ascii_eq(path, k_partition, PARTITION_LEN)) {
        char d = path[PARTITION_LEN];
        if (d >= '0' && d <= '9' && (path[PARTITION_LEN + 1] == 0 || path[PARTITION_LEN + 1] == '\\')) {
            *rest = path + PARTITION_LEN + 1;
            return d - '0';
        }
    }
    return NC_IO_DEVICE_NONE;
}

// ---- host side

// Appends "/" and name to out (holding len characters); false when it would not fit.
static bool append(char *out, size_t size, size_t *len, const char *name, size_t n)
{
    // Counts the slash, the name and the terminator: with 10 characters held, a 3-character name
    // needs a size of at least 15. The test comes before any write, so out is intact on failure.
    if (*len + 1 + n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    out[(*len)++] = '/';
    memcpy(out + *len, name, n);
    *len += n;
    out[*len] = 0;
    return true;
}

// "%s/Partition%d" under the root, with every missing folder of that path created.
static bool partition_folder(int n, char *out, size_t size, size_t *len)
{
    int r = snprintf(out, size, "%s/Partition%d", nc_io_hdd_root(), n);
    if (r < 0 || (size_t)r >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    *len = (size_t)r;
    // Cuts the path at each slash in turn and makes that prefix a folder. Starting at 1 skips the
    // leading slash of an absolute path, and going up to the terminator creates the partition
    // folder itself.
    for (size_t i = 1; i <= *len; i++) {
        if (out[i] != '/' && out[i] != 0)
            continue;
        char keep = out[i];
        out[i] = 0;
        mkdir(out, 0777);   // an existing folder is fine; a real failure shows when the folder is opened
        out[i] = keep;
    }
    return true;
}

// Finds name in the folder dfd: the exact name first, else the first entry equal without regard to
// ASCII case. found receives the host's spelling, st its status (links not followed).
static bool lookup(int dfd, const char *name, char *found, struct stat *st)
{
    // The exact spelling wins even if other entries differ from it only in case. Among several
    // inexact matches, the one the directory listing yields first is taken. A match always has the
    // length of name, so a buffer that holds name also holds found.
    if (fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW) == 0) {
        strcpy(found, name);
        return true;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // its own and dfd stays open for the caller.
    int sfd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = sfd >= 0 ? fdopendir(sfd) : nullptr;
    if (!d) {
        if (sfd >= 0)
            close(sfd);
        return false;
    }
    bool ok = false;
    for (struct dirent *e; !ok && (e = readdir(d));) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || !ascii_streq(e->d_name, name))
            continue;
        // An entry that vanished after it was listed fails here, and the search goes on.
        if (fstatat(dfd, e->d_name, st, AT_SYMLINK_NOFOLLOW) == 0) {
            strcpy(found, e->d_name);
            ok = true;
        }
    }
    closedir(d);
    return ok;
}

// A component that may become one host name: not empty, not "." or "..", no separator of either
// system and no control character. The last guard before the host sees a guest's name.
static bool host_name_ok(const char *name, size_t n)
{
    if (n == 0 || n > HOST_NAME_MAX_LEN || is_dots(name, n))
        return false;
    for (size_t i = 0; i < n; i++)
        if (name[i] == '/' || name[i] == '\\' || is_control(name[i]))
            return false;
    return true;
}

// Returns 1 when the path exists, 0 when only its last component is missing, so a caller could
// create it, and -1 with errno set otherwise. Existing components appear in out with the host's
// spelling: for "\SAVE\a.bin" with a host folder "save" and no a.bin, out ends in "/save/a.bin"
// and the result is 0. The partition folder is created if needed.
int nc_io_host_path(int partition, const char *rest, char *out, size_t size)
{
    size_t len;
    if (partition < 1 || partition > 9) {
        errno = EINVAL;
        return -1;
    }
    if (!partition_folder(partition, out, size, &len))
        return -1;
    int dfd = open(out, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    // An empty rest skips the loop, so the partition folder itself counts as found. A trailing
    // backslash would give an empty component, which host_name_ok refuses; canonical paths have
    // none after a device name.
    int result = 1;
    // rest is empty or a separator and one component after another; each reaches the host as one name.
    for (const char *p = rest[0] == '\\' ? rest + 1 : rest; rest[0];) {
        const char *q = p;
        while (*q && *q != '\\')
            q++;
        size_t n = (size_t)(q - p);
        bool last = *q == 0;
        char name[HOST_NAME_MAX_LEN + 1], found[HOST_NAME_MAX_LEN + 1];
        if (!host_name_ok(p, n)) {
            errno = n > HOST_NAME_MAX_LEN ? ENAMETOOLONG : EINVAL;
            result = -1;
            break;
        }
        memcpy(name, p, n);
        name[n] = 0;
        struct stat st;
        bool hit = lookup(dfd, name, found, &st);
        // n fits both spellings because lookup matches names of equal length. Appending comes
        // before the test for a miss so that out is complete when the result is 0.
        if (!append(out, size, &len, hit ? found : name, n)) {
            result = -1;
            break;
        }
        if (!hit) {
            // Set explicitly because the directory search in lookup may have left another errno.
            errno = ENOENT;
            result = last ? 0 : -1;
            break;
        }
        if (S_ISLNK(st.st_mode)) {   // it could lead out of the partition folder
            errno = ELOOP;
            result = -1;
            break;
        }
        if (last)
            break;
        q++;
        // Opens relative to the folder already held, not by the full path, and O_NOFOLLOW refuses
        // an entry that became a link after lookup examined it.
        int next = S_ISDIR(st.st_mode) ? openat(dfd, found, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        close(dfd);
        dfd = next;
        if (dfd < 0) {
            if (!S_ISDIR(st.st_mode))
                errno = ENOTDIR;
            // The old descriptor is closed and the new one was not opened, so this returns
            // directly instead of reaching the close below.
            return -1;
        }
        p = q;
    }
    close(dfd);
    return result;
}

bool nc_io_host_file(const char *guest_path, char *out, size_t size)
{
    char canon[NC_IO_PATH_MAX];
    const char *rest;
    if (!nc_io_canon(guest_path, canon, sizeof canon))
        return false;
    int dev = nc_io_device_of(canon, &rest);
    struct stat st;
    // The device range is tested first because rest is set only when a device was recognised. An
    // empty rest would name the partition folder, not a file. out may hold a partial path when the
    // result is false.
    return dev >= 1 && dev <= 5 && rest[0] && nc_io_host_path(dev, rest, out, size) == 1 &&
           lstat(out, &st) == 0 && S_ISREG(st.st_mode);
}

// ---- device timing

// Reads up to count numbers "a,b,c,d" into v; stops at the first one that is not a plain decimal number
// below 2^32, leaving it and the rest as they were.
static void parse_numbers(const char *s, uint32_t *v, int count)
{
    for (int i = 0; i < count; i++) {
        uint64_t x = 0;
        const char *p = s;
        // Stops as soon as x passes 32 bits, long before the 64-bit value could overflow.
        while (*p >= '0' && *p <= '9' && x <= 0xFFFFFFFFu)
            x = x * 10 + (uint64_t)(*p++ - '0');
        // Values already stored stay: "200,x" changes the first number and leaves the other three.
        if (p == s || x > 0xFFFFFFFFu || (*p != ',' && *p != 0))
            return;
        v[i] = (uint32_t)x;
        if (*p == 0)
            return;
        s = p + 1;
    }
}

void nc_io_set_device_time(bool on)
{
    uint32_t v[4];
    // Starts from the defaults at each call, so numbers from an earlier call do not linger. The
    // setting takes precedence over the property, which is not consulted even when the setting
    // fails to parse.
    memcpy(v, k_devtime_defaults, sizeof v);
    char prop[NC_PROP_VALUE_MAX];
    const char *env = nc_settings()->nc_devtime;
    if (env)
        parse_numbers(env, v, 4);
    else if (hle_prop_get("debug.morvo.devtime", prop) > 0)
        parse_numbers(prop, v, 4);
    for (int i = 0; i < 4; i++)
        g_devtime[i].store(v[i], std::memory_order_relaxed);
    // Stored last with release, paired with the acquire load in nc_io_device_time: a reader that
    // sees this flag value also sees the numbers stored before it.
    g_devtime_on.store(on, std::memory_order_release);
    nc_log(k_tag, "console timing %s: disc %u us + %u kB/s, hard disk %u us + %u kB/s", on ? "on" : "off", v[0],
           v[1], v[2], v[3]);
}

NcDevTime nc_io_device_time()
{
    NcDevTime t;
    // Must be loaded before the numbers, or the pairing with the release store gives no ordering
    // for them.
    t.on = g_devtime_on.load(std::memory_order_acquire);
    t.disc_latency_us = g_devtime[0].load(std::memory_order_relaxed);
    t.disc_rate_kbs = g_devtime[1].load(std::memory_order_relaxed);
    t.hdd_latency_us = g_devtime[2].load(std::memory_order_relaxed);
    t.hdd_rate_kbs = g_devtime[3].load(std::memory_order_relaxed);
    return t;
}

// ---- raw partitions

bool nc_io_raw_io(int partition, uint64_t offset, void *buf, uint32_t len, bool write)
{
    static std::atomic<uint32_t> s_logged;
    // Clearing the buffer first lets every later exit or short read leave zeros in the part not
    // filled.
    if (!write)
        memset(buf, 0, len);
    // Past the stored range a valid partition still succeeds: reads give zeros and writes are
    // dropped. A bad partition number fails.
    if (partition < 0 || partition > 9 || offset >= NC_IO_RAW_BYTES)
        return partition >= 0 && partition <= 9;
    char path[NC_IO_PATH_MAX];
    int r = snprintf(path, sizeof path, "%s/raw-partition%d.bin", nc_io_hdd_root(), partition);
    if (r < 0 || (size_t)r >= sizeof path)
        return false;
    // Clips a transfer that crosses the end of the stored range: 2048 bytes starting 512 before
    // the end store or load 512, and the rest acts as described above.
    uint64_t stored = NC_IO_RAW_BYTES - offset < len ? NC_IO_RAW_BYTES - offset : len;
    int fd = write ? nc_open(path, O_RDWR | O_CREAT, 0666) : nc_open(path, O_RDONLY);
    bool ok = fd >= 0 || (!write && errno == ENOENT);   // no file yet: all zeros
    for (uint64_t done = 0; fd >= 0 && done < stored;) {
        uint8_t *p = (uint8_t *)buf + done;
        ssize_t n = write ? nc_pwrite(fd, p, stored - done, offset + done) : nc_pread(fd, p, stored - done, offset + done);
        if (n > 0) {
            done += (uint64_t)n;
            continue;
        }
        if (n == 0 && !write)
            break;   // a short file: the rest stays zero
        // A write that returns 0 sets no errno, so one is supplied for the log line.
        if (n == 0)
            errno = EIO;
        ok = false;
        break;
    }
    if (!ok && log_open(&s_logged)) {
        char text[128];
        nc_log(k_tag, "raw partition%d %s +%llx: %s", partition, write ? "write" : "read", (unsigned long long)offset,
               strerror_r(errno, text, sizeof text));
    }
    // Closed after logging, since closing could change the errno being reported.
    if (fd >= 0)
        nc_close(fd);
    return ok;
}

// ---- the link exports

#define STATUS_ACCESS_VIOLATION 0xC0000005u

// Reads a guest counted string: a 16-bit length at 0 and the guest address of the characters at 4.
// A length beyond cap is clipped to cap, not refused, and out gets no terminator. Callers pass the
// size of their name buffer, so an overlong name arrives with a length equal to that size and
// fails the ">= sizeof" tests in nc_io_create_link and nc_io_delete_link.
bool nc_io_counted_chars(NcKernel *k, uint32_t va, char *out, size_t cap, size_t *len)
{
    uint8_t head[8];
    if (!nc_guest_read(k->vm, va, head, sizeof head))
        return false;
    *len = nc_rd16(head) < cap ? nc_rd16(head) : cap;
    return nc_guest_read(k->vm, nc_rd32(head + 4), out, *len);
}

// IoCreateSymbolicLink(SymbolicLinkName, DeviceName)
static uint64_t IoCreateSymbolicLink(NcKernel *k, NcFrame *, const uint32_t *args)
{
    char name[NC_IO_LINK_NAME], target[NC_IO_LINK_TARGET];
    size_t name_len, target_len;
    if (!nc_io_counted_chars(k, args[0], name, sizeof name, &name_len) ||
        !nc_io_counted_chars(k, args[1], target, sizeof target, &target_len))
        return STATUS_ACCESS_VIOLATION;
    return nc_io_create_link(name, name_len, target, target_len);
}

// IoDeleteSymbolicLink(SymbolicLinkName)
static uint64_t IoDeleteSymbolicLink(NcKernel *k, NcFrame *, const uint32_t *args)
{
    char name[NC_IO_LINK_NAME];
    size_t name_len;
    if (!nc_io_counted_chars(k, args[0], name, sizeof name, &name_len))
        return STATUS_ACCESS_VIOLATION;
    return nc_io_delete_link(name, name_len);
}

void nc_io_namespace_register(NcKernel *k)
{
    nc_kernel_impl(k, "IoCreateSymbolicLink", IoCreateSymbolicLink);
    nc_kernel_impl(k, "IoDeleteSymbolicLink", IoDeleteSymbolicLink);
}
