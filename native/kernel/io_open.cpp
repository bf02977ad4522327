// Open files: the slot table, NtCreateFile / NtOpenFile and the last close of a file object.
#include "native/kernel/io_file.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/io_share.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/object.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns the guest's open requests into entries of a fixed slot table and tears them down when the
// file object closes. An open runs from the export through open_named, which reads the name from
// guest memory, to do_open, which canonicalises it and picks a device. plan_disc or plan_host then
// fills an OpenPlan, and after that come the slot and the guest object, whose body carries the
// slot index. Later calls get back from a handle or a body to the slot through that index. The
// host file is already opened, created or replaced when the plan returns, so a later failure has
// to undo it. nc_io_register clears the table and sets up the drive links before the first open.
static const char *const k_tag = "Morvo-native-io";

#define NAME_MAX_CHARS 511u          // a counted name or a joined relative name
#define REFUSAL_LOG_CAP 20           // folder/file mismatch lines per process
#define LOG_CAP 64                   // other lines a guest can repeat
#define REGROW_PIECE 0x10000u
// Any one of these bits makes can_write true. ACCESS_APPEND_DATA (0x4) is among them, so an open
// for appending alone counts as a writer.
#define ACCESS_WRITE_BITS 0x52000006u
#define ACCESS_DELETE 0x00010000u
#define ACCESS_APPEND_DATA 0x00000004u
#define ACCESS_SYNCHRONIZE 0x00100000u
#define ATTRIBUTES_VALID 0x00007FB7u      // the file attributes an open may name
#define OPT_DIRECTORY 0x1u
#define OPT_WRITE_THROUGH_NO_BUFFERING 0x8u
#define OPT_SYNC_IO 0x30u                 // synchronous I/O, alertable (0x10) or not (0x20)
#define OPT_NON_DIRECTORY 0x40u
#define OPT_DELETE_ON_CLOSE 0x1000u
#define OPT_VALID 0x00FFFFFFu
// Holds both synchronous bits and OPT_DELETE_ON_CLOSE but not 0x8, so create_parameters_ok refuses
// a folder opened without intermediate buffering.
#define OPT_DIRECTORY_VALID 0x00A07133u   // the options a folder's open may add to OPT_DIRECTORY
#define IO_OPEN_TARGET_DIRECTORY 0x4u     // IoCreateFile's Options
#define IO_CHECK_CREATE_PARAMETERS 0x200u
#define ROOT_DOS_DEVICES 0xFFFFFFFDu
#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_OBJECT_NAME_INVALID 0xC0000033u

// OVERWRITE_IF must stay the largest value, because create_parameters_ok tests the range with a
// single comparison.
enum Disposition : uint32_t { SUPERSEDE = 0, OPEN = 1, CREATE = 2, OPEN_IF = 3, OVERWRITE = 4, OVERWRITE_IF = 5 };
enum Action : uint32_t {
    SUPERSEDED = 0,
    OPENED = 1,
    CREATED = 2,
    OVERWRITTEN = 3,
    FILE_EXISTS = 4,          // IO_OPEN_TARGET_DIRECTORY: the entry is there
    FILE_DOES_NOT_EXIST = 5,  // ... or not
};

// An untouched slot is all zeros, so its fd reads 0, which is a valid descriptor. Test used before
// trusting any other field.
static NcFile g_files[NC_FILE_SLOTS];             // guest-CPU thread
// Paired with g_files by index; nc_io_slot_take clears both entries together.
static NcReadWindow g_windows[NC_FILE_SLOTS];
static uint32_t g_aside_counter;                  // set-aside names of this process
static bool g_aside_ready;                        // the set-aside folder was emptied (or claimed)
static std::atomic<uint32_t> g_refusals;

// Checks the range alone: the slot returned may be free, so the caller has to look at used.
NcFile *nc_io_file(uint32_t index)
{
    return index < NC_FILE_SLOTS ? &g_files[index] : nullptr;
}

NcReadWindow *nc_io_window(uint32_t index)
{
    return index < NC_FILE_SLOTS ? &g_windows[index] : nullptr;
}

// Goes from handle to object body to slot index to slot. Link objects pass as well as files, since
// both have a body with a slot index. index and body may be null and are written on success alone.
NcFile *nc_io_file_of(NcKernel *k, uint32_t handle, uint32_t *index, uint32_t *body)
{
    uint32_t type = 0;
    uint32_t b = nc_ob_lookup(k, handle, &type);
    if (!b || (type != NC_OB_FILE && type != NC_OB_LINK))
        return nullptr;
    // The index is read back from guest memory, which the guest can overwrite, so it is checked
    // for range and for a slot in use before it is followed.
    uint32_t i = nc_guest_u32(k->vm, b + NC_FILE_OFF_SLOT);
    if (i >= NC_FILE_SLOTS || !g_files[i].used)
        return nullptr;
    if (index)
        *index = i;
    if (body)
        *body = b;
    return &g_files[i];
}

// The counterpart of nc_io_file_of for callers that hold the body's address instead of a handle.
// It tests the type word stored in the body, not the object table. status is set on each way out;
// an unmapped body is also reported as a guest fault.
NcFile *nc_io_file_at(NcKernel *k, NcFrame *f, const char *name, uint32_t body, uint32_t *status)
{
    uint16_t type;
    uint32_t index;
    if (!nc_guest_read(k->vm, body, &type, 2) || !nc_guest_read(k->vm, body + NC_FILE_OFF_SLOT, &index, 4)) {
        nc_kernel_guest_fault(k, f, name, "file object", body, NC_FILE_OFF_SLOT + 4, false);
        *status = STATUS_ACCESS_VIOLATION;
        return nullptr;
    }
    if (type != NC_OB_FILE || index >= NC_FILE_SLOTS || !g_files[index].used) {
        *status = NC_STATUS_INVALID_HANDLE;
        return nullptr;
    }
    *status = NC_STATUS_SUCCESS;
    return &g_files[index];
}

// Takes the lowest free slot. The read window is cleared here and not on release, so a new file
// cannot see what the slot's last user left in it. With a full table the result is null and *index
// is not written.
NcFile *nc_io_slot_take(uint32_t *index)
{
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        if (g_files[i].used)
            continue;
        memset(&g_files[i], 0, sizeof g_files[i]);
        memset(&g_windows[i], 0, sizeof g_windows[i]);
        g_files[i].used = true;
        // Zero would mean something in both fields: it is a valid descriptor, and partition 0 is
        // the raw disk that do_open accepts. "None" therefore has to be -1.
        g_files[i].fd = -1;
        g_files[i].partition = -1;
        *index = i;
        return &g_files[i];
    }
    return nullptr;
}

// Frees the listing and clears the slot, but closes no descriptor and touches no host file.
// Callers settle fd, old_path and del first, since those values are lost here.
void nc_io_slot_release(uint32_t index)
{
    if (index >= NC_FILE_SLOTS)
        return;
    free(g_files[index].listing);
    memset(&g_files[index], 0, sizeof g_files[index]);
    g_files[index].fd = -1;
}

// Finds another slot with the same host file open; self may be null to search them all. An exact
// comparison is enough because nc_io_host_path gives an existing file in the host's own spelling,
// however the guest wrote it. Folders are left out.
NcFile *nc_io_file_other(const NcFile *self, const char *host, bool del_only)
{
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {
        NcFile *f = &g_files[i];
        if (f != self && f->used && f->kind == NC_FILE_HOST && !f->is_dir && (!del_only || f->del) &&
            strcmp(f->host, host) == 0)
            return f;
    }
    return nullptr;
}

// A disc file's size comes from its directory entry. A host file is asked through its descriptor
// on each call, so the answer follows writes. Folders and volumes, which hold no descriptor, give
// 0.
uint64_t nc_io_file_size(const NcFile *f)
{
    if (f->kind == NC_FILE_DISC)
        return f->disc.size;
    struct stat st;
    if (f->fd < 0 || fstat(f->fd, &st) != 0)
        return 0;
    return (uint64_t)st.st_size;
}

// ---- set-aside copies of overwritten files

static bool g_tree_self;   // remove_tree: the top folder goes too

// Called by nftw for each entry, which has no argument for user data, so the choice about the top
// folder comes in through g_tree_self. A nonzero return ends the walk at the first entry that
// cannot be removed.
static int remove_entry(const char *path, const struct stat *, int flag, struct FTW *ftw)
{
    if (ftw->level == 0 && !g_tree_self)
        return 0;
    if (flag == FTW_DP)
        return rmdir(path) == 0 ? 0 : -1;
    return unlink(path) == 0 ? 0 : -1;
}

bool nc_io_remove_tree(const char *path, bool self)
{
    g_tree_self = self;
    // FTW_DEPTH visits a folder after its contents, so rmdir finds it empty. FTW_PHYS reports
    // symbolic links as themselves, so a link is removed and its target stays. A missing path
    // gives false.
    return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// Keeps the files already in the set-aside folder: call it before the first overwrite, which
// otherwise empties the folder.
void nc_io_claim_overwrite_dir()
{
    g_aside_ready = true;
}

// Moves a file that is about to be overwritten into the set-aside folder; out (NC_FILE_OLD_PATH) gets
// its new path. False (logged) when that fails: the overwrite then goes on without the old bytes.
static bool set_aside(const char *host, char *out)
{
    char dir[NC_FILE_OLD_PATH];
    int n = snprintf(dir, sizeof dir, "%s/.overwrite", nc_io_hdd_root());
    if (n < 0 || (size_t)n >= sizeof dir) {
        nc_log(k_tag, "overwrite %s: keeping its old bytes failed: %s", host, strerror(ENAMETOOLONG));
        return false;
    }
    // Runs once per process, before its first move, to drop what earlier runs left. Emptying the
    // folder any later would delete copies that open slots still refer to.
    if (!g_aside_ready) {
        nc_io_remove_tree(dir, false);
        g_aside_ready = true;
    }
    // The result is not needed: the folder usually exists already, and if it is missing and cannot
    // be made, the rename below fails and is logged.
    mkdir(dir, 0755);
    // The process id and a counter keep names apart, also from another run's files in a claimed
    // folder: process 4211 makes "4211-1", then "4211-2".
    n = snprintf(out, NC_FILE_OLD_PATH, "%s/%u-%u", dir, (unsigned)getpid(), ++g_aside_counter);
    if (n < 0 || (size_t)n >= NC_FILE_OLD_PATH || nc_rename(host, out) != 0) {
        nc_log(k_tag, "overwrite %s: keeping its old bytes failed: %s", host,
               strerror(n >= 0 && (size_t)n >= NC_FILE_OLD_PATH ? ENAMETOOLONG : errno));
        // An empty old_path is how undo_host, nc_io_regrow and nc_io_close know that nothing was
        // set aside.
        out[0] = 0;
        return false;
    }
    return true;
}

// Copies the old bytes from offset from up to to, or up to the old size if that is less, into the
// new file at the same offsets. With an old size of 100000, a call for 0 to 200000 copies 65536
// bytes and then 34464. Nothing happens without a set-aside copy or when from lies past the old
// end.
void nc_io_regrow(NcFile *f, uint64_t from, uint64_t to)
{
    if (!f->old_path[0] || f->fd < 0 || from >= f->old_size)
        return;
    uint64_t end = to < f->old_size ? to : f->old_size;
    int src = nc_open(f->old_path, O_RDONLY | O_NOFOLLOW);
    if (src < 0)
        return;
    uint8_t *buf = (uint8_t *)malloc(REGROW_PIECE);
    // A failed malloc leaves buf null, which skips the loop. A short read or write ends the copy,
    // and the caller is not told.
    for (uint64_t at = from; buf && at < end;) {
        size_t piece = end - at < REGROW_PIECE ? (size_t)(end - at) : REGROW_PIECE;
        if (nc_pread(src, buf, piece, at) != (ssize_t)piece || nc_pwrite(f->fd, buf, piece, at) != (ssize_t)piece)
            break;
        at += piece;
    }
    free(buf);
    nc_close(src);
}

// ---- names

uint32_t nc_io_resolve_name(NcKernel *k, uint32_t root, const char *name, char *out)
{
    int n;
    if (root == 0) {
        n = snprintf(out, NC_FILE_PATH, "%s", name);
    } else if (root == ROOT_DOS_DEVICES) {
        n = snprintf(out, NC_FILE_PATH, "\\??\\%s", name);
    } else {
        NcFile *dir = nc_io_file_of(k, root, nullptr, nullptr);
        if (!dir) {
            static std::atomic<uint32_t> s_logged;
            if (nc_log_cap(&s_logged, LOG_CAP))
                nc_log(k_tag, "open %s relative to handle %08x: not a directory handle", name, root);
            return NC_STATUS_INVALID_HANDLE;
        }
        n = snprintf(out, NC_FILE_PATH, "%s\\%s", dir->path, name);
    }
    // snprintf returns the length the whole text needs, not what it stored, so a cut result is
    // noticed: a 300-character folder path and a 250-character name give 551, which is refused.
    if (n < 0 || (size_t)n > NAME_MAX_CHARS) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, LOG_CAP))
            nc_log(k_tag, "open %.64s...: longer than %u characters; refused", name, NAME_MAX_CHARS);
        return STATUS_OBJECT_NAME_INVALID;
    }
    return NC_STATUS_SUCCESS;
}

// ---- the disc's language fallback

struct LangRow {
    const char *stem;
    const char *english;
};
// Entries must be lower case, because lang_fallback raises letters by subtracting 32, and the
// English word must fit its 16-byte buffer with the terminator. Rows are tried from top to bottom.
static const LangRow k_lang[] = {
    {"french", "english"}, {"german", "english"}, {"italian", "english"}, {"spanish", "english"},
    {"japanese", "english"}, {"korean", "english"}, {"chinese", "english"}, {"portuguese", "english"},
    {"fre", "eng"}, {"fra", "eng"}, {"ger", "eng"}, {"deu", "eng"}, {"ita", "eng"}, {"spa", "eng"},
    {"esp", "eng"}, {"jpn", "eng"}, {"jap", "eng"}, {"kor", "eng"}, {"chi", "eng"}, {"por", "eng"},
    {"fr", "en"}, {"de", "en"}, {"it", "en"}, {"es", "en"}, {"ja", "en"}, {"ko", "en"}, {"zh", "en"},
    {"pt", "en"},
};

static bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

// A missing localised disc path tried with English in place of one language component; out gets the
// path that exists (NC_FILE_PATH).
static bool lang_fallback(NcDisc *disc, const char *path, NcDiscFile *found, char *out)
{
    size_t len = strlen(path);
    if (len < 1 || len > 503)
        return false;
    // Walks the path one component at a time and compares the part before the first dot, as a
    // whole and without regard to case. In "\data\french.big" the component at 6 has the stem
    // "french", so "\data\english.big" is tried; "french2.big" would not match. One component is
    // replaced per try, and the first path found on the disc wins.
    for (size_t at = 0; at < len;) {
        size_t end = at;
        while (end < len && path[end] != '\\')
            end++;
        size_t stem = at;
        while (stem < end && path[stem] != '.')
            stem++;
        size_t stem_len = stem - at;
        for (const LangRow &row : k_lang) {
            if (stem_len == 0 || strlen(row.stem) != stem_len || strncasecmp(path + at, row.stem, stem_len) != 0)
                continue;
            char word[16];
            nc_strlcpy(word, row.english, sizeof word);
            // The replacement copies the case of the first two letters: "FRENCH" gives "ENGLISH",
            // "French" gives "English" and "french" stays lower case.
            if (is_upper(path[at])) {
                bool all = stem_len == 1 || is_upper(path[at + 1]);
                for (size_t i = 0; word[i]; i++)
                    if (i == 0 || all)
                        word[i] = (char)(word[i] - 32);
            }
            // Joins everything before the component, the new word, and everything from the dot or
            // the next separator on, so the extension and later components survive. out is
            // overwritten by each try and means something only when the result is true.
            int n = snprintf(out, NC_FILE_PATH, "%.*s%s%s", (int)at, path, word, path + stem);
            if (n > 0 && (size_t)n < NC_FILE_PATH && nc_disc_find(disc, out, found))
                return true;
        }
        // Steps over the separator. After the last component this is len + 1, which ends the loop.
        at = end + 1;
    }
    return false;
}

// ---- open

static void log_refusal(const char *path, uint32_t options, const char *what)
{
    if (nc_log_cap(&g_refusals, REFUSAL_LOG_CAP))
        nc_log(k_tag, "open %s (options %x): %s", path, options, what);
}

// Undoes what a failed open of a host file did: its descriptor and the set-aside move.
static void undo_host(int fd, const char *host, const char *old_path)
{
    // Closes the new file before the rename puts the old one back over it. An empty old_path means
    // nothing was moved, and the host file is left alone.
    if (fd >= 0)
        nc_close(fd);
    if (old_path[0])
        nc_rename(old_path, host);
}

// Builds the guest's file object for a slot that is already filled in and returns a handle, or 0.
// On failure the slot and its descriptor are still the caller's to clean up.
uint32_t nc_io_file_handle(NcKernel *k, uint32_t index, uint32_t type)
{
    const NcFile *f = &g_files[index];
    uint32_t body = nc_ob_create(k, type, NC_FILE_BODY);
    if (!body)
        return 0;
    uint8_t b[NC_FILE_BODY] = {};
    // The type word is NC_OB_FILE whatever type the object is created with, and this word is what
    // nc_io_file_at checks.
    uint16_t type_word = NC_OB_FILE;
    // The word at offset 8 points into the same body, at the NC_FILE_OFF_FSCTX field, so guest
    // code that follows the pointer finds the value computed next.
    uint32_t ctx = body + NC_FILE_OFF_FSCTX;
    // An entry on the disc gives its sector, a host folder or a volume gives 1, and a plain host
    // file gives 0.
    uint32_t fsctx = f->kind == NC_FILE_DISC ? f->disc.sector : (f->is_dir || f->kind != NC_FILE_HOST) ? 1 : 0;
    uint32_t inode = 0;
    struct stat st;
    if (f->kind == NC_FILE_HOST && f->fd >= 0 && fstat(f->fd, &st) == 0)
        inode = (uint32_t)st.st_ino;
    memcpy(b, &type_word, 2);
    memcpy(b + 8, &ctx, 4);
    memcpy(b + NC_FILE_OFF_SLOT, &index, 4);
    memcpy(b + NC_FILE_OFF_FSCTX, &fsctx, 4);
    memcpy(b + NC_FILE_OFF_INODE, &inode, 4);
    // This writes the whole body, event areas included, so the two events have to be initialised
    // after it.
    nc_guest_write(k->vm, body, b, sizeof b);
    nc_ke_init_event(k, body + NC_FILE_OFF_EVENT, NC_DISP_EVENT_SYNCHRONIZATION, 0);
    nc_ke_init_event(k, body + NC_FILE_OFF_DONE, NC_DISP_EVENT_NOTIFICATION, 0);
    uint32_t handle = nc_ob_handle(k, body, type);
    if (!handle)
        nc_ob_dereference(k, body);
    return handle;
}

// Where an open lands before a slot is taken.
struct OpenPlan {
    uint32_t kind;
    NcDiscFile disc;
    char host[NC_FILE_PATH];
    // Empty unless the old file really was moved aside.
    char old_path[NC_FILE_OLD_PATH];
    uint64_t old_size;
    // Stays -1 for folders, disc files and volumes; a host file's plan ends with an open
    // descriptor here.
    int32_t fd;
    int32_t partition;
    bool is_dir;
    uint32_t action;
    uint32_t access;   // NC_SHARE_ classes granted, with what the disposition adds
};

// Chooses between a missing name and a missing path by what stands before the last separator.
// "\Device\Foo" has it at 7, right after "\Device", so just the name is missing; "\Device\Foo\bar"
// has it at 11, so the path is.
static uint32_t unknown_device(const char *path)
{
    const char *last = strrchr(path, '\\');
    size_t pos = last ? (size_t)(last - path) : 0;
    bool name = !last || pos == 0 || (pos == 7 && strncasecmp(path, "\\Device", 7) == 0) ||
                (pos == 3 && strncmp(path, "\\??", 3) == 0);
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, LOG_CAP))
        nc_log(k_tag, "open %s: unknown device (a missing %s)", path, name ? "name" : "path");
    return name ? NC_STATUS_OBJECT_NAME_NOT_FOUND : NC_STATUS_OBJECT_PATH_NOT_FOUND;
}

static uint32_t plan_disc(NcKernel *k, const char *path, const char *rest, uint32_t disposition, uint32_t options,
                          OpenPlan *p)
{
    NcDisc *disc = k->disc;
    if (!disc || (disc->fd < 0 && !disc->overlay))
        return NC_STATUS_NO_MEDIA_IN_DEVICE;
    // The disc cannot be written, so dispositions that create or replace are refused before any
    // lookup. OPEN_IF passes, but a missing file still ends as not found.
    if (disposition != OPEN && disposition != OPEN_IF)
        return NC_STATUS_MEDIA_WRITE_PROTECTED;
    if (!rest[0]) {
        // The root has no entry of its own to look up, so one is made from the volume's root
        // sector and size.
        p->disc = {disc->root_sector, disc->root_size, NC_DISC_ATTR_DIR};
    } else if (!nc_disc_find(disc, rest, &p->disc)) {
        char english[NC_FILE_PATH];
        static std::atomic<uint32_t> s_logged;
        if (!lang_fallback(disc, rest, &p->disc, english)) {
            if (nc_log_cap(&s_logged, LOG_CAP))
                nc_log(k_tag, "open %s: not on the disc", path);
            return NC_STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (nc_log_cap(&s_logged, LOG_CAP))
            nc_log(k_tag, "open %s: not on the disc, its English one instead (%s)", path, english);
    }
    p->is_dir = (p->disc.attr & NC_DISC_ATTR_DIR) != 0;
    if ((options & OPT_DIRECTORY) && !p->is_dir) {
        log_refusal(path, options, "not a directory");
        return NC_STATUS_NOT_A_DIRECTORY;
    }
    if ((options & OPT_NON_DIRECTORY) && p->is_dir) {
        log_refusal(path, options, "a directory");
        return NC_STATUS_FILE_IS_A_DIRECTORY;
    }
    // The disc's root counts as a volume although is_dir is set, so nc_io_file_size gives 0 for
    // it.
    p->kind = rest[0] ? NC_FILE_DISC : NC_FILE_VOLUME;
    p->action = OPENED;
    return NC_STATUS_SUCCESS;
}

static uint32_t host_failed(const char *path, OpenPlan *p)
{
    // errno is saved first, because logging and the rename back may change it.
    int e = errno;
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, LOG_CAP))
        nc_log(k_tag, "open %s (%s): %s", path, p->host, strerror(e));
    undo_host(-1, p->host, p->old_path);
    // Clears the path once the old file is back, so that nothing later tries to move it again.
    p->old_path[0] = 0;
    return NC_STATUS_ACCESS_DENIED;
}

// An open that would take from another open what that one does not share, or hold what it does not share.
static uint32_t share_refused(const char *path, const OpenPlan *p, uint32_t share)
{
    if (nc_io_share_check(p->host, p->access, share) == NC_STATUS_SUCCESS)
        return NC_STATUS_SUCCESS;
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, LOG_CAP))
        nc_log(k_tag, "open %s (access classes %x, share %x): a sharing violation with a handle open on it", path,
               p->access, share);
    return NC_STATUS_SHARING_VIOLATION;
}

// Checks first, then acts: once this succeeds, the host file has been opened, created or emptied,
// and do_open must undo it if a later step fails. The order of the checks also decides which
// status the guest sees when several would apply.
static uint32_t plan_host(NcKernel *, const char *path, int partition, const char *rest, uint32_t disposition,
                          uint32_t options, uint32_t share, OpenPlan *p)
{
    p->kind = NC_FILE_HOST;
    p->partition = partition;
    int found = nc_io_host_path(partition, rest, p->host, sizeof p->host);
    if (found < 0) {
        if (nc_io_tracing())
            nc_log(k_tag, "open %s: path not found", path);
        return NC_STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (found == 1) {
        struct stat st;
        bool known = lstat(p->host, &st) == 0;
        // A path with nothing after the partition is the partition's own folder. st may be read
        // only when known is true.
        p->is_dir = !rest[0] || (known && S_ISDIR(st.st_mode));
        // A file marked for deletion refuses each new open until its last handle closes. This
        // comes before the CREATE test, so CREATE gets "delete pending" here and not a name
        // collision.
        if (!p->is_dir && nc_io_file_other(nullptr, p->host, true)) {
            static std::atomic<uint32_t> s_logged;
            if (nc_log_cap(&s_logged, LOG_CAP))
                nc_log(k_tag, "open %s: delete pending", path);
            return NC_STATUS_DELETE_PENDING;
        }
        if (disposition == CREATE)
            return NC_STATUS_OBJECT_NAME_COLLISION;
        if ((options & OPT_NON_DIRECTORY) && p->is_dir) {
            log_refusal(path, options, "a directory");
            return NC_STATUS_FILE_IS_A_DIRECTORY;
        }
        if ((options & OPT_DIRECTORY) && !p->is_dir) {
            log_refusal(path, options, "not a directory");
            return NC_STATUS_NOT_A_DIRECTORY;
        }
        p->action = OPENED;
        // Replacing the bytes deletes the old file (supersede) or writes it (overwrite), whatever was asked.
        if (!p->is_dir && disposition == SUPERSEDE)
            p->access |= NC_SHARE_DELETE;
        else if (!p->is_dir && (disposition == OVERWRITE || disposition == OVERWRITE_IF))
            p->access |= NC_SHARE_WRITE;
        // Must come after the disposition's access is added and before set_aside, so that a
        // refused open leaves the host file as it was.
        uint32_t refused = share_refused(path, p, share);
        if (refused != NC_STATUS_SUCCESS)
            return refused;
        // An existing folder gets no descriptor, and the overwriting dispositions simply open it.
        if (p->is_dir)
            return NC_STATUS_SUCCESS;
        // Opened for reading and writing whatever the guest asked for; what it may write is
        // recorded apart, in can_write.
        int flags = O_RDWR | O_NOFOLLOW;
        if (disposition == SUPERSEDE || disposition == OVERWRITE || disposition == OVERWRITE_IF) {
            p->old_size = known ? (uint64_t)st.st_size : 0;
            set_aside(p->host, p->old_path);
            p->action = disposition == SUPERSEDE ? SUPERSEDED : OVERWRITTEN;
            // After a successful move the name is free, so O_CREAT is needed to make the new file.
            // If the move failed, the old file is still there and O_TRUNC empties it in place.
            flags |= O_CREAT | O_TRUNC;
        }
        p->fd = nc_open(p->host, flags);
        return p->fd < 0 ? host_failed(path, p) : NC_STATUS_SUCCESS;
    }
    // These two need an existing file. The other dispositions go on to create one.
    if (disposition == OPEN || disposition == OVERWRITE) {
        if (nc_io_tracing())
            nc_log(k_tag, "open %s: not found", path);
        return NC_STATUS_OBJECT_NAME_NOT_FOUND;
    }
    p->action = CREATED;
    if (options & OPT_DIRECTORY) {
        p->is_dir = true;
        return mkdir(p->host, 0755) == 0 ? NC_STATUS_SUCCESS : host_failed(path, p);
    }
    // O_EXCL makes the open fail if the name has appeared since the lookup, instead of taking over
    // that file.
    p->fd = nc_open(p->host, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    return p->fd < 0 ? host_failed(path, p) : NC_STATUS_SUCCESS;
}

static const char *action_word(uint32_t action)
{
    switch (action) {
    case SUPERSEDED: return "(superseded)";
    case CREATED: return "(created)";
    case OVERWRITTEN: return "(overwritten)";
    default: return "";
    }
}

// Opens a canonical-to-be guest path (already joined with its root).
static uint32_t do_open(NcKernel *k, const char *name, uint32_t access, uint32_t share, uint32_t disposition,
                        uint32_t options, uint32_t *handle, uint32_t *action)
{
    char path[NC_FILE_PATH];
    if (!nc_io_canon(name, path, sizeof path)) {
        static std::atomic<uint32_t> s_logged;
        // errno must be read before the log calls below, which may change it. It separates a name
        // that is too long from a drive letter without a link.
        bool too_long = errno == ENAMETOOLONG;
        if (nc_log_cap(&s_logged, LOG_CAP))
            nc_log(k_tag, too_long ? "open %s: name too long" : "open %s: no such drive", name);
        return too_long ? STATUS_OBJECT_NAME_INVALID : NC_STATUS_OBJECT_PATH_NOT_FOUND;
    }
    const char *rest = "";
    int device = nc_io_device_of(path, &rest);
    OpenPlan plan = {};
    plan.fd = -1;
    plan.partition = -1;
    plan.access = nc_io_access_classes(access);
    share &= NC_SHARE_ALL;
    uint32_t status;
    if (device == NC_IO_DEVICE_NONE)
        return unknown_device(path);
    if (device == NC_IO_DEVICE_DISC) {
        status = plan_disc(k, path, rest, disposition, options, &plan);
    } else if (device == 0) {
        // Partition 0 can be opened as a whole but holds no files, so anything after the device is
        // not found.
        if (rest[0])
            return NC_STATUS_OBJECT_NAME_NOT_FOUND;
        plan.kind = NC_FILE_VOLUME;
        plan.partition = 0;
        plan.action = OPENED;
        status = NC_STATUS_SUCCESS;
    } else {
        status = plan_host(k, path, device, rest, disposition, options, share, &plan);
    }
    if (status != NC_STATUS_SUCCESS)
        return status;

    uint32_t index;
    NcFile *f = nc_io_slot_take(&index);
    if (!f) {
        // The plan may already have replaced a file, so a full table has to close the new one and
        // put the old one back.
        undo_host(plan.fd, plan.host, plan.old_path);
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    }
    f->kind = plan.kind;
    nc_strlcpy(f->path, path, sizeof f->path);
    f->disc = plan.disc;
    nc_strlcpy(f->host, plan.host, sizeof f->host);
    f->fd = plan.fd;
    f->is_dir = plan.is_dir;
    f->partition = plan.partition;
    nc_strlcpy(f->old_path, plan.old_path, sizeof f->old_path);
    f->old_size = plan.old_size;
    // With neither synchronous bit set the file is asynchronous.
    f->async = (options & OPT_SYNC_IO) == 0;
    f->no_buffering = (options & OPT_WRITE_THROUGH_NO_BUFFERING) != 0;
    f->can_write = (access & ACCESS_WRITE_BITS) != 0;
    f->access = (uint8_t)plan.access;
    f->share = (uint8_t)share;
    nc_kernel_trace_trigger(path);
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 512))
        nc_log(k_tag, "open %s -> %s%s", path, plan.is_dir ? "dir " : "", action_word(plan.action));
    *handle = nc_io_file_handle(k, index, NC_OB_FILE);
    if (!*handle) {
        undo_host(f->fd, f->host, f->old_path);
        nc_io_slot_release(index);
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    }
    *action = plan.action;
    return NC_STATUS_SUCCESS;
}

// Whether a canonical path names an entry that exists: a disc entry or a host file or folder.
static bool entry_exists(NcKernel *k, const char *path)
{
    const char *rest = "";
    int device = nc_io_device_of(path, &rest);
    char host[NC_FILE_PATH];
    NcDiscFile found;
    // A bare device counts as existing without asking the host or the disc.
    if (!rest[0])
        return device != NC_IO_DEVICE_NONE;
    if (device == NC_IO_DEVICE_DISC)
        return k->disc && nc_disc_find(k->disc, rest, &found);
    return device >= 1 && nc_io_host_path(device, rest, host, sizeof host) == 1;
}

// The folder that holds the named entry, opened as a folder; the action tells whether the entry exists
// (FILE_EXISTS) or not (FILE_DOES_NOT_EXIST), as a rename asks before it replaces its target.
static uint32_t open_target_dir(NcKernel *k, const char *name, uint32_t access, uint32_t share, uint32_t options,
                                uint32_t *handle, uint32_t *action)
{
    char path[NC_FILE_PATH];
    if (!nc_io_canon(name, path, sizeof path))
        return errno == ENAMETOOLONG ? STATUS_OBJECT_NAME_INVALID : NC_STATUS_OBJECT_PATH_NOT_FOUND;
    char *last = strrchr(path, '\\');
    if (!last || !last[1])
        return STATUS_OBJECT_NAME_INVALID;   // the root has no folder above it
    // Must be asked before the path is cut below, while it still names the entry.
    bool exists = entry_exists(k, path);
    // "\Device\CdRom0\a\b.txt" becomes "\Device\CdRom0\a". When the only separator is the leading
    // one it is kept, so "\foo" becomes "\" and not an empty path.
    if (last == path)
        last[1] = 0;
    else
        *last = 0;
    // OPT_NON_DIRECTORY described the entry, not its folder, and would make this open fail, so it
    // is dropped.
    uint32_t status = do_open(k, path, access, share, OPEN, (options | OPT_DIRECTORY) & ~OPT_NON_DIRECTORY, handle,
                              action);
    if (status == NC_STATUS_SUCCESS)
        *action = exists ? FILE_EXISTS : FILE_DOES_NOT_EXIST;
    return status;
}

// An open by the guest's ObjectAttributes, of the entry itself or (target) of the folder that holds it.
static uint32_t open_named(NcKernel *k, uint32_t access, uint32_t share, uint32_t attributes_va, uint32_t disposition,
                           uint32_t options, bool target, uint32_t *handle, uint32_t *action)
{
    // attr[0] is the root handle or root value and attr[1] the address of the counted name;
    // attr[2] is not used.
    uint32_t attr[3];
    if (!nc_guest_read(k->vm, attributes_va, attr, sizeof attr))
        return STATUS_ACCESS_VIOLATION;
    uint32_t counted[2];   // u16 Length, u16 MaximumLength, u32 Buffer
    if (!nc_guest_read(k->vm, attr[1], counted, sizeof counted))
        return STATUS_ACCESS_VIOLATION;
    uint32_t len = counted[0] & 0xFFFF;
    char name[NC_FILE_PATH];
    // Tested before the characters are read, so the name and its terminator fit the buffer.
    if (len > NAME_MAX_CHARS) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, LOG_CAP))
            nc_log(k_tag, "open: a name of %u characters; refused", len);
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!nc_guest_read(k->vm, counted[1], name, len))
        return STATUS_ACCESS_VIOLATION;
    name[len] = 0;
    // A zero byte inside the counted name would end it early for the string functions, and "a",
    // zero, "b" would open "a".
    if (memchr(name, 0, len))
        return STATUS_OBJECT_NAME_INVALID;
    char joined[NC_FILE_PATH];
    uint32_t status = nc_io_resolve_name(k, attr[0], name, joined);
    if (status != NC_STATUS_SUCCESS)
        return status;
    if (target)
        return open_target_dir(k, joined, access, share, options, handle, action);
    return do_open(k, joined, access, share, disposition, options, handle, action);
}

// For callers inside the kernel: the results go to host variables, and no guest status block is
// written.
uint32_t nc_io_open(NcKernel *k, uint32_t access, uint32_t share, uint32_t attributes_va, uint32_t disposition,
                    uint32_t options, uint32_t *handle, uint32_t *action)
{
    return open_named(k, access, share, attributes_va, disposition, options, false, handle, action);
}

// ---- close

void nc_io_close(NcKernel *k, uint32_t body)
{
    uint32_t index = nc_guest_u32(k->vm, body + NC_FILE_OFF_SLOT);
    // A body whose slot is already free, or whose index is out of range, is ignored.
    if (index >= NC_FILE_SLOTS || !g_files[index].used)
        return;
    NcFile *f = &g_files[index];
    if (f->fd < 0) {
        if (f->old_path[0])
            nc_unlink(f->old_path);
    } else if (f->wrote) {
        // After writes, the descriptor and the set-aside path are handed over together, and this
        // function uses neither again.
        nc_io_close_later(f->fd, f->path, f->old_path);
    } else {
        nc_close(f->fd);
        if (f->old_path[0])
            nc_unlink(f->old_path);
    }
    f->fd = -1;
    if (f->del && f->kind == NC_FILE_HOST) {
        // The deletion waits for the last open: with two slots on one file, closing the first
        // passes the mark to the second, whose close then removes the file. Folders are removed
        // without that search.
        NcFile *other = f->is_dir ? nullptr : nc_io_file_other(f, f->host, false);
        if (other)
            other->del = true;
        else if (nc_unlink(f->host) != 0)
            nc_log(k_tag, "delete %s: %s", f->path, strerror(errno));
    }
    // Comes last, because it clears the host path and the mark used above.
    nc_io_slot_release(index);
}

// ---- exports

static uint64_t open_export(NcKernel *k, uint32_t handle_va, uint32_t access, uint32_t attributes, uint32_t iosb,
                            uint32_t share, uint32_t disposition, uint32_t options, bool target = false)
{
    uint32_t handle = 0, action = 0;
    uint32_t status = open_named(k, access, share, attributes, disposition, options, target, &handle, &action);
    // The status block is written for failures too, with action still 0 unless the open set it.
    nc_io_status_block(k, iosb, status, action);
    if (status == NC_STATUS_SUCCESS && !nc_guest_write(k->vm, handle_va, &handle, 4)) {
        // The guest never received this handle, so nobody else could close it and the slot would
        // stay taken.
        nc_ob_close(k, handle);
        return STATUS_ACCESS_VIOLATION;
    }
    return status;
}

// NtCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
//              ShareAccess, CreateDisposition, CreateOptions)
static uint64_t NtCreateFile(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return open_export(k, a[0], a[1], a[2], a[3], a[6], a[7], a[8]);
}

// NtOpenFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, OpenOptions)
static uint64_t NtOpenFile(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return open_export(k, a[0], a[1], a[2], a[3], a[4], OPEN, a[5]);
}

// The checks IoCreateFile makes of its arguments when asked to (IO_CHECK_CREATE_PARAMETERS), as the
// console's: attribute, share and option bits it knows, a disposition it knows, a synchronous mode with
// SYNCHRONIZE access and only one of them, delete on close with DELETE access, a folder only with the
// options and dispositions a folder takes, and no appending without intermediate buffering.
static bool create_parameters_ok(uint32_t access, uint32_t attributes, uint32_t share, uint32_t disposition,
                                 uint32_t options)
{
    // The two mode bits exclude each other: 0, 0x10 and 0x20 can pass, 0x30 cannot.
    uint32_t sync = options & OPT_SYNC_IO;
    bool dir = (options & OPT_DIRECTORY) && !(options & OPT_NON_DIRECTORY);
    // For example, options 0x21 with SYNCHRONIZE access and OPEN pass as a synchronous folder
    // open. Options 0x29 add 0x8, which is outside OPT_DIRECTORY_VALID, and fail.
    return !(attributes & ~ATTRIBUTES_VALID) && !(share & ~NC_SHARE_ALL) && disposition <= OVERWRITE_IF &&
           !(options & ~OPT_VALID) && (!sync || (access & ACCESS_SYNCHRONIZE)) && sync != OPT_SYNC_IO &&
           (!(options & OPT_DELETE_ON_CLOSE) || (access & ACCESS_DELETE)) &&
           !((options & OPT_DIRECTORY) && (options & OPT_NON_DIRECTORY)) &&
           (!dir || (!(options & ~OPT_DIRECTORY_VALID) &&
                     (disposition == CREATE || disposition == OPEN || disposition == OPEN_IF))) &&
           !((options & OPT_WRITE_THROUGH_NO_BUFFERING) && (access & ACCESS_APPEND_DATA));
}

// IoCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
//              ShareAccess, CreateDisposition, CreateOptions, Options): NtCreateFile with the I/O manager's
// options. IO_CHECK_CREATE_PARAMETERS checks the arguments first; IO_OPEN_TARGET_DIRECTORY opens the folder
// that holds the entry. The rest (forcing access checks, skipping the checks) change nothing here, where
// nothing is access-checked and nothing is checked unless asked.
static uint64_t IoCreateFile(NcKernel *k, NcFrame *, const uint32_t *a)
{
    // A refusal here returns before the status block is touched.
    if ((a[9] & IO_CHECK_CREATE_PARAMETERS) && !create_parameters_ok(a[1], a[5], a[6], a[7], a[8]))
        return NC_STATUS_INVALID_PARAMETER;
    return open_export(k, a[0], a[1], a[2], a[3], a[6], a[7], a[8], (a[9] & IO_OPEN_TARGET_DIRECTORY) != 0);
}

void nc_io_register(NcKernel *k)
{
    for (uint32_t i = 0; i < NC_FILE_SLOTS; i++) {   // a new kernel starts with no open files
        // used is tested first because the fd of a slot that was never taken reads 0. The
        // descriptor must be closed before the release, which forgets it.
        if (g_files[i].used && g_files[i].fd >= 0)
            nc_close(g_files[i].fd);
        if (g_files[i].used)
            nc_io_slot_release(i);
    }
    nc_io_namespace_init();
    nc_io_namespace_register(k);
    nc_kernel_impl(k, "NtCreateFile", NtCreateFile);
    nc_kernel_impl(k, "NtOpenFile", NtOpenFile);
    nc_kernel_impl(k, "IoCreateFile", IoCreateFile);
}
