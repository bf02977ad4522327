/*
 * Changes a guest program as a manifest directs: host files and byte patches go over the disc,
 * title-update files are patched as they are read, and cheats are loaded. nc_mods_install walks
 * the manifest once and tables the patches it made, plus the switched-off ones, with old and new
 * bytes. nc_mods_state_save writes the applied entries into a savestate; nc_mods_after_load
 * compares a loaded state's entries with this run's and rewrites guest memory to match. Guest
 * memory is reached through the VM given to nc_mods_bind, so binding comes before polling and
 * reconciling. The shared state sits in g, without locking.
 */
#include "native/core/machine/mods.h"

#include "native/compat/compat.h"
#include "native/core/cheats.h"
#include "native/core/disc.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/machine/memscan.h"
#include "native/core/rec.h"
#include "native/core/vm.h"
#include "native/core/xbe.h"
#include "native/dev/nv2a_vblank.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"
#include "native/kernel/mm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-native-mods";

#define LINE_MAX_CHARS 1024       // a manifest line read at a time, with its terminator
#define XBE_HEAD 272u             // header bytes read before the size of headers is trusted
// Upper bound on the header size a file may claim, so a bad field can't ask for a huge allocation.
#define XBE_HEADERS_MAX 0x100000u
// Used twice: as the most the header area of a file is stretched to in xbe_offset, and as the
// length of the guest page at the program's base that reconciliation may clear.
#define HEADER_PAGE 4096u
// The four bytes here end at 0x10C, inside the 0x110 bytes of XBE_HEAD, so the first short read
// already covers them.
#define SIZE_OF_HEADERS_AT 0x108u
#define CHEAT_MSG 64

// Bytes to lay over reads of one host file. The file itself is not written. The entry owns bytes,
// which nc_mods_reset frees.
struct NcHostPatch {
    char path[NC_MODS_HOST_PATH];
    uint64_t offset;
    uint32_t len;
    uint8_t *bytes;
};

// A growing array in the order the patches were made, which comparing and undoing rely on. It owns
// the old and new bytes of its entries.
struct PatchTable {
    NcModsEntry *e;
    uint32_t n, cap;
};

// The one block of module state; nc_mods_reset puts it back in one statement.
static struct {
    char manifest[NC_MODS_MANIFEST_MAX];
    PatchTable mp;                 // this run's patches
    PatchTable saved;              // a loaded state's
    bool have_saved;               // the loaded state had a readable MODS section
    NcHostPatch hp[NC_MODS_HOST_PATCHES];
    uint32_t nhp;
    NcVm *vm;                      // null until bound
    uint32_t base;                 // the loaded program's base address
    uint64_t vblank;               // the count at the last poll
    uint8_t logged[NC_CHEATS_MAX]; // a cheat's missed-address line was logged
    char xbe_last[256];            // xbe_info's cache
    bool xbe_ok;
} g;
static HleXbeInfo g_xbe_info;      // xbe_info's parsed header (large: kept outside the block)

// Leaves the table's own fields dangling, so the caller must zero them afterwards, as
// nc_mods_reset does.
static void table_free(PatchTable *t)
{
    for (uint32_t i = 0; i < t->n; i++) {
        free(t->e[i].old_bytes);
        free(t->e[i].new_bytes);
    }
    free(t->e);
}

void nc_mods_reset()
{
    table_free(&g.mp);
    table_free(&g.saved);
    for (uint32_t i = 0; i < g.nhp; i++)
        free(g.hp[i].bytes);
    // Also drops the manifest path and the VM, so both must be set again after a reset. Emptying
    // xbe_last and xbe_ok is what retires the header still sitting in g_xbe_info.
    g = {};
}

void nc_mods_set_manifest(const char *path)
{
    // A null path is stored as an empty one, which makes nc_mods_install return at once.
    nc_strlcpy(g.manifest, path ? path : "", sizeof g.manifest);
}

const char *nc_mods_manifest()
{
    return g.manifest;
}

// Appends a patch with its own copies of both byte runs, so callers may pass stack buffers.
// applied is 1 for a patch in force and 0 for one switched off but remembered, so that a savestate
// holding it can be undone. Returns false, with the entry count unchanged, for a bad length or
// when memory runs out.
static bool table_add(PatchTable *t, const char *xbe, uint32_t va, uint32_t n, const uint8_t *old_bytes,
                      const uint8_t *new_bytes, uint8_t applied)
{
    if (n == 0 || n > NC_MODS_PATCH_MAX)
        return false;
    if (t->n == t->cap) {
        // Capacity goes 16, 32, 64 and so on. If realloc fails, the old array is still owned by t
        // and stays valid.
        uint32_t cap = t->cap ? t->cap * 2 : 16;
        void *p = realloc(t->e, (size_t)cap * sizeof(NcModsEntry));
        if (!p)
            return false;
        t->e = (NcModsEntry *)p;
        t->cap = cap;
    }
    uint8_t *o = (uint8_t *)malloc(n), *w = (uint8_t *)malloc(n);
    if (!o || !w) {
        free(o);
        free(w);
        return false;
    }
    memcpy(o, old_bytes, n);
    memcpy(w, new_bytes, n);
    NcModsEntry *e = &t->e[t->n++];
    memset(e, 0, sizeof *e);
    nc_strlcpy(e->xbe, xbe, sizeof e->xbe);
    e->va = va;
    e->n = n;
    e->applied = applied;
    e->old_bytes = o;
    e->new_bytes = w;
    return true;
}

bool nc_mods_remember(const char *xbe, uint32_t va, uint32_t n, const uint8_t *old_bytes, const uint8_t *new_bytes,
                      uint8_t applied)
{
    return table_add(&g.mp, xbe, va, n, old_bytes, new_bytes, applied);
}

// ---- the patch text: "address: [old bytes ->] new bytes [# comment]"

struct PatchText {
    uint32_t va;
    // For "0x11000: 74 05 -> 90 90", va is 0x11000, n and nexpect are 2, expect holds 74 05 and
    // bytes holds 90 90.
    uint32_t n;            // new bytes
    uint32_t nexpect;      // 0 or n
    uint8_t expect[NC_MODS_PATCH_MAX];
    uint8_t bytes[NC_MODS_PATCH_MAX];
};

static void skip_blanks(const char **p)
{
    while (**p == ' ' || **p == '\t')
        (*p)++;
}

// Pairs of hexadecimal digits, blanks between them allowed; false for an odd digit or too many bytes.
static bool byte_list(const char **cur, uint8_t *out, uint32_t *count)
{
    const char *p = *cur;
    uint32_t n = 0;
    for (;;) {
        skip_blanks(&p);
        // p[1] is looked at only once p[0] proved to be a digit, so the scan can't step over the
        // string's terminator. The first non-digit ends the list without an error; the caller
        // judges what follows.
        int hi = nc_hex_digit(p[0]);
        if (hi < 0)
            break;
        int lo = nc_hex_digit(p[1]);
        if (lo < 0 || n == NC_MODS_PATCH_MAX)
            return false;
        out[n++] = (uint8_t)(hi << 4 | lo);
        p += 2;
    }
    *count = n;
    *cur = p;
    return true;
}

// Reads the address as C would: 0x for hexadecimal, a leading 0 for octal, otherwise decimal.
// False for anything left over other than a # comment, and when there are no new bytes.
static bool parse_patch(const char *text, PatchText *out)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f')
        p++;
    uint64_t v = 0;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The 0 is not skipped, so a lone "0" still counts as a digit. "09:" fails, because 9
        // stops the octal scan and is not the colon expected next.
        base = 8;
    }
    const char *digits = p;
    for (;; p++) {
        int d = nc_hex_digit(*p);
        if (d < 0 || d >= base)
            break;
        v = v * (uint64_t)base + (uint64_t)d;
        // Checked after each digit, so v is at most 32 bits wide before the next multiplication
        // and the 64-bit sum can't overflow.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    if (p == digits)
        return false;
    while (*p == ' ')
        p++;
    if (*p++ != ':')
        return false;
    out->va = (uint32_t)v;
    uint32_t first;
    if (!byte_list(&p, out->bytes, &first))
        return false;
    skip_blanks(&p);
    out->nexpect = 0;
    out->n = first;
    // The list read first turns out to be the expected bytes, so it moves to expect and the new
    // bytes are read over it. Both lists must be equally long, but an empty left side is allowed
    // and means no check.
    if (p[0] == '-' && p[1] == '>') {
        p += 2;
        memcpy(out->expect, out->bytes, first);
        out->nexpect = first;
        if (!byte_list(&p, out->bytes, &out->n) || (out->nexpect && out->nexpect != out->n))
            return false;
    }
    skip_blanks(&p);
    return out->n > 0 && (!*p || *p == '#');
}

// ---- program file offsets

// The file offset of [va, va + n) in a program with this header; false when the range is not all in its
// file (a header area or one section's raw data). 64-bit sums: nothing from outside wraps.
static bool xbe_offset(const HleXbeInfo *h, uint32_t va, uint32_t n, uint64_t *offset)
{
    // The header area runs to the first section's raw data, at most one page, even if the header
    // claims less. With headers of 0x400 bytes and the first raw data at 0x1000, base + 0x800
    // still maps to file offset 0x800.
    uint64_t lowest = HEADER_PAGE;
    for (uint32_t i = 0; i < h->section_count && i < HLE_XBE_MAX_SECTIONS; i++)
        if (h->sections[i].raw_address < lowest)
            lowest = h->sections[i].raw_address;
    uint64_t area = h->size_of_headers > lowest ? h->size_of_headers : lowest;
    if (va >= h->base && (uint64_t)(va - h->base) + n <= area) {
        *offset = va - h->base;
        return true;
    }
    for (uint32_t i = 0; i < h->section_count && i < HLE_XBE_MAX_SECTIONS; i++) {
        const HleXbeSection *s = &h->sections[i];
        // Measured against the raw size, since the part of a section beyond it has no bytes in the
        // file. With a section at address 0x11000 and raw address 0x1000, address 0x11020 gives
        // offset 0x1020.
        if (va >= s->virtual_address && (uint64_t)(va - s->virtual_address) + n <= s->raw_size) {
            *offset = (uint64_t)(va - s->virtual_address) + s->raw_address;
            return true;
        }
    }
    return false;
}

// Parses a header block read from a file of file_size bytes through read(offset, buf, len).
template <typename Read>
static bool parse_head(uint64_t file_size, Read read, HleXbeInfo *out)
{
    uint8_t head[XBE_HEAD];
    if (file_size < XBE_HEAD || !read(0, head, XBE_HEAD))
        return false;
    // Two reads are needed: the fixed head gives the size of the full header block, which is
    // bounded by the limits and the file's length before it is allocated and read.
    uint32_t size = nc_rd32(head + SIZE_OF_HEADERS_AT);
    if (size < XBE_HEAD || size > XBE_HEADERS_MAX || size > file_size)
        return false;
    uint8_t *block = (uint8_t *)malloc(size);
    bool ok = block && read(0, block, size) && hle_xbe_parse(block, size, out) == HLE_XBE_OK;
    free(block);
    return ok;
}

// Keeps the last path's result, failures included, so a run of patches to one program parses it
// once. The header handed out is shared: a call with another path overwrites it.
static bool xbe_info(NcDisc *disc, const char *path, HleXbeInfo **out)
{
    if (strcmp(g.xbe_last, path) != 0) {
        nc_strlcpy(g.xbe_last, path, sizeof g.xbe_last);
        NcDiscFile f;
        g.xbe_ok = nc_disc_find(disc, path, &f) && !(f.attr & NC_DISC_ATTR_DIR) &&
                   parse_head(f.size, [&](uint64_t at, void *buf, uint32_t len) {
                       return nc_disc_read(disc, &f, at, buf, len);
                   }, &g_xbe_info);
    }
    *out = &g_xbe_info;
    return g.xbe_ok;
}

static bool is_update_path(const char *xbe)
{
    return xbe[0] == '$' && (xbe[1] == 'u' || xbe[1] == 'U') && (xbe[2] == '\\' || xbe[2] == '/');
}

// Patches a program on the disc through the overlay, or, for a switched-off patch, only records
// what the original file holds there.
static void disc_patch(NcDisc *disc, bool on, const char *xbe, const char *mod, const PatchText *pt)
{
    HleXbeInfo *h;
    if (!xbe_info(disc, xbe, &h)) {
        nc_log(k_tag, "%s: [%s] isn't an XBE on the disc", mod, xbe);
        return;
    }
    uint64_t off;
    if (!xbe_offset(h, pt->va, pt->n, &off)) {
        nc_log(k_tag, "%s: [%s] %08x: not in the XBE's file", mod, xbe, pt->va);
        return;
    }
    uint8_t now[NC_MODS_PATCH_MAX];
    NcDiscFile f;
    if (!on) {
        // The bytes come from the original-file calls rather than nc_disc_read. With applied 0 the
        // entry is left out of saves, but nc_mods_after_load can use it to restore these bytes in
        // an older state.
        if (nc_disc_find_orig(disc, xbe, &f) && nc_disc_read_orig(disc, &f, off, now, pt->n))
            table_add(&g.mp, xbe, pt->va, pt->n, now, pt->bytes, 0);
        return;
    }
    if (!nc_disc_find(disc, xbe, &f) || !nc_disc_read(disc, &f, off, now, pt->n) ||
        (pt->nexpect && memcmp(now, pt->expect, pt->n) != 0)) {
        nc_log(k_tag, "%s: [%s] %08x: other bytes there, skipped", mod, xbe, pt->va);
        return;
    }
    if (!nc_disc_overlay_patch(disc, xbe, off, pt->bytes, pt->n))
        return;
    // Recorded only once the overlay took the patch, so an applied entry stands for bytes the
    // guest can really load.
    table_add(&g.mp, xbe, pt->va, pt->n, now, pt->bytes, 1);
    nc_log(k_tag, "%s: [%s] %08x: %u bytes", mod, xbe, pt->va, pt->n);
}

// Loops because a read may return fewer bytes than asked. End of file counts as failure, so true
// means the whole range was filled.
static bool host_read(int fd, uint64_t at, void *buf, uint64_t len)
{
    uint8_t *p = (uint8_t *)buf;
    for (uint64_t done = 0; done < len;) {
        ssize_t r = nc_pread(fd, p + done, (size_t)(len - done), at + done);
        if (r <= 0)
            return false;
        done += (uint64_t)r;
    }
    return true;
}

// The same job for a title update's program, which lies in a host file. That file is opened
// read-only: the new bytes go to g.hp and nc_mods_host_patch lays them over what is read.
static void update_patch(NcDisc *disc, bool on, const char *xbe, const char *mod, const PatchText *pt)
{
    HleXbeInfo *h;
    char guest[NC_IO_PATH_MAX], host[NC_MODS_HOST_PATH];
    if (!xbe_info(disc, "default.xbe", &h) ||
        snprintf(guest, sizeof guest, "\\Device\\Harddisk0\\Partition1\\TDATA\\%08x\\$u\\%s", h->title_id, xbe + 3) >=
            (int)sizeof guest ||
        !nc_io_host_file(guest, host, sizeof host)) {
        nc_log(k_tag, "%s: [%s] %08x: no title update installed", mod, xbe, pt->va);
        return;
    }
    int fd = nc_open(host, O_RDONLY);
    struct stat st;
    static HleXbeInfo s_update;   // large: not on the stack
    bool parsed = fd >= 0 && fstat(fd, &st) == 0 &&
                  parse_head((uint64_t)st.st_size, [&](uint64_t at, void *buf, uint32_t len) {
                      return host_read(fd, at, buf, len);
                  }, &s_update);
    if (!parsed) {
        if (fd >= 0)
            nc_close(fd);
        nc_log(k_tag, "%s: [%s] isn't an XBE", mod, xbe);
        return;
    }
    uint64_t off;
    uint8_t now[NC_MODS_PATCH_MAX];
    bool found = xbe_offset(&s_update, pt->va, pt->n, &off) && host_read(fd, off, now, pt->n);
    nc_close(fd);
    if (!found) {
        nc_log(k_tag, "%s: [%s] %08x: not in the XBE's file", mod, xbe, pt->va);
        return;
    }
    // Nothing is queued for a switched-off patch. The file was read directly, so now holds its
    // unpatched bytes and serves as the old bytes.
    if (!on) {
        table_add(&g.mp, xbe, pt->va, pt->n, now, pt->bytes, 0);
        return;
    }
    if (pt->nexpect && memcmp(now, pt->expect, pt->n) != 0) {
        nc_log(k_tag, "%s: [%s] %08x: other bytes there, skipped", mod, xbe, pt->va);
        return;
    }
    if (g.nhp == NC_MODS_HOST_PATCHES)
        return;
    uint8_t *copy = (uint8_t *)malloc(pt->n);
    if (!copy)
        return;
    memcpy(copy, pt->bytes, pt->n);
    NcHostPatch *hp = &g.hp[g.nhp++];
    nc_strlcpy(hp->path, host, sizeof hp->path);
    hp->offset = off;
    hp->len = pt->n;
    hp->bytes = copy;
    table_add(&g.mp, xbe, pt->va, pt->n, now, pt->bytes, 1);
    nc_log(k_tag, "%s: [%s] %08x: %u bytes", mod, xbe, pt->va, pt->n);
}

// Splits s at its first tab: the field is cut there, the rest returned ("" without a tab).
static char *split(char *s)
{
    char *t = strchr(s, '\t');
    if (!t)
        return s + strlen(s);
    *t = 0;
    return t + 1;
}

static void patch_line(NcDisc *disc, bool on, char *value)
{
    // The value is "program, mod name, patch text", parted by tabs. The pieces point into the
    // caller's line buffer and live no longer than it.
    char *xbe = value, *mod = split(xbe), *text = split(mod);
    PatchText pt;
    if (!parse_patch(text, &pt)) {
        nc_log(k_tag, "%s: [%s] \"%s\": not a patch", mod, xbe, text);
        return;
    }
    // Refused rather than shortened: a name that is cut to fit the table would no longer match its
    // program after a load.
    if (strlen(xbe) >= NC_MODS_XBE_MAX) {
        nc_log(k_tag, "%s: [%.64s...] isn't an XBE on the disc", mod, xbe);
        return;
    }
    if (is_update_path(xbe))
        update_patch(disc, on, xbe, mod, &pt);
    else
        disc_patch(disc, on, xbe, mod, &pt);
}

// Reads the manifest line by line, each "kind, tab, value". Order matters: file lines must precede
// the first patch, cheat or code line, which seals the overlay, and code lines belong to the cheat
// line before them.
void nc_mods_install(NcDisc *disc)
{
    if (!g.manifest[0])
        return;
    FILE *f = fopen(g.manifest, "rb");
    if (!f) {
        nc_log(k_tag, "no manifest at %s", g.manifest);
        // With a manifest set but unreadable, the overlay is still sealed, just as at the end of a
        // normal run.
        nc_disc_overlay_seal(disc);
        return;
    }
    uint32_t files = 0, lines = 0, bad = 0;
    bool sealed = false, cheat_ok = false;
    char line[LINE_MAX_CHARS];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char *kind = line, *value = split(line);
        if (strcmp(kind, "refresh") == 0) {
            // Rounds to the nearest multiple of 60: 120 gives (120 + 30) / 60 = 2, and 144 gives
            // 174 / 60 = 2, so also 120 Hz. A refresh line doesn't seal the overlay, so file lines
            // may follow it.
            uint32_t mul = ((uint32_t)strtoul(value, nullptr, 10) + 30) / 60;
            nc_dev_nv2a_vblank_multiply(mul);
            nc_log(k_tag, "vblank at %u Hz for a 60 Hz mode", mul * 60);
            continue;
        }
        if (strcmp(kind, "file") == 0) {
            char *host = split(value);
            if (!sealed && nc_disc_overlay_file(disc, value, host))
                files++;
            else
                nc_log(k_tag, "file %s from %s: can't be used", value, host);
            continue;
        }
        // Any other kind of line ends the file phase. Patches look programs up on the disc, so the
        // replaced files have to be settled first.
        if (!sealed) {
            nc_disc_overlay_seal(disc);
            sealed = true;
        }
        if (strcmp(kind, "patch") == 0 || strcmp(kind, "patchoff") == 0) {
            // kind[5] is the terminator for "patch" and 'o' for "patchoff", which makes the first
            // on and the second off.
            patch_line(disc, kind[5] == 0, value);
        } else if (strcmp(kind, "cheat") == 0) {
            char *once = split(value), *name = split(once);
            // The fields are on, once and name. If the cheat is refused, cheat_ok stays false and
            // its code lines are passed over uncounted, rather than being added to the cheat
            // before it.
            cheat_ok = nc_cheat_add(name, strtol(value, nullptr, 10) != 0, strtol(once, nullptr, 10) != 0) >= 0;
        } else if (strcmp(kind, "code") == 0 && cheat_ok) {
            char msg[CHEAT_MSG];
            lines++;
            if (!nc_cheat_line(value, msg, sizeof msg)) {
                bad++;
                nc_log(k_tag, "cheat %s: \"%s\": %s", nc_cheat_name((int32_t)nc_cheat_count() - 1), value, msg);
            }
        }
    }
    fclose(f);
    if (!sealed)
        nc_disc_overlay_seal(disc);
    uint32_t on = 0;
    for (uint32_t i = 0; i < nc_cheat_count(); i++)
        on += nc_cheat_on((int32_t)i);
    nc_log(k_tag, "%u files over the disc; %u cheats (%u on), %u code lines (%u bad)", files, nc_cheat_count(), on,
           lines, bad);
}

// ---- host patches

void nc_mods_host_patch(const char *path, uint64_t offset, void *buf, uint64_t len)
{
    for (uint32_t i = 0; i < g.nhp && path; i++) {
        const NcHostPatch *p = &g.hp[i];
        if (strcmp(p->path, path) != 0)
            continue;
        // Copies only the overlap of patch and read. A 4-byte patch at 0x100 and a 4-byte read at
        // 0xFE meet in 0x100 to 0x102, so the patch's first two bytes land at buf + 2. Patches run
        // in table order, so on an overlap the later one wins.
        uint64_t from = p->offset > offset ? p->offset : offset;
        uint64_t end = p->offset + p->len, want_end = offset + len;
        uint64_t to = end < want_end ? end : want_end;
        if (from < to)
            memcpy((uint8_t *)buf + (from - offset), p->bytes + (from - p->offset), to - from);
    }
}

// Returns the stored path of the first patch for this file, so equal paths give the same pointer.
// It points into g and holds good until nc_mods_reset.
const char *nc_mods_host_key(const char *path)
{
    for (uint32_t i = 0; i < g.nhp && path; i++)
        if (strcmp(g.hp[i].path, path) == 0)
            return g.hp[i].path;
    return nullptr;
}

// ---- guest memory

// The RAM offset of a guest byte, or false when it is not mapped RAM.
static bool ram_of(const NcVm *vm, uint32_t va, uint32_t *pa)
{
    // Bit 0 of a page entry marks it present; the bits above the page offset give the RAM page.
    // The sum is 64-bit, so the test against ram_size can't be fooled by a wrap.
    uint32_t pte = vm->page_map[va / NC_VM_PAGE];
    uint64_t p = (uint64_t)(pte & ~(NC_VM_PAGE - 1)) + (va & (NC_VM_PAGE - 1));
    if (!(pte & 1) || p >= vm->ram_size)
        return false;
    *pa = (uint32_t)p;
    return true;
}

bool nc_mods_mem_read(void *, uint32_t va, void *dst, uint32_t len)
{
    const NcVm *vm = g.vm;
    // Translates byte by byte, because neighbouring guest pages may lie apart in RAM. On false,
    // dst may already hold the bytes before the unmapped one.
    for (uint32_t i = 0; i < len; i++) {
        uint32_t pa;
        if (!vm || !ram_of(vm, va + i, &pa))
            return false;
        ((uint8_t *)dst)[i] = vm->ram_view[pa];
    }
    return true;
}

bool nc_mods_mem_write(void *, uint32_t va, const void *src, uint32_t len)
{
    const NcVm *vm = g.vm;
    uint32_t pa;
    // The whole range is checked before anything is written, so a write that meets an unmapped
    // byte changes nothing.
    for (uint32_t i = 0; i < len; i++)
        if (!vm || !ram_of(vm, va + i, &pa))
            return false;
    // Page by page: each piece is one RAM run. The translator's invalidation entry discards translated
    // code there (the translator does not see host writes) and the GPU side hears the range changed.
    for (uint32_t done = 0; done < len;) {
        uint32_t at = va + done;
        uint32_t in_page = NC_VM_PAGE - (at & (NC_VM_PAGE - 1));
        uint32_t piece = len - done < in_page ? len - done : in_page;
        ram_of(vm, at, &pa);
        // The wait must come before the copy, so that work the fence stands for is finished with
        // these bytes first. A fence of 0 means there is nothing to wait for.
        uint64_t fence = nc_vm_dma.write_fence ? nc_vm_dma.write_fence(pa, piece) : 0;
        if (fence && nc_vm_dma.wait_fence)
            nc_vm_dma.wait_fence(fence);
        memcpy(vm->ram_view + pa, (const uint8_t *)src + done, piece);
        nc_vm_host_wrote(vm, pa, piece);
        done += piece;
    }
    return true;
}

// ---- binding and the poll

void nc_mods_bind(NcVm *vm, const HleXbeInfo *xbe)
{
    g.vm = vm;
    g.base = xbe ? xbe->base : 0;
}

void nc_mods_poll()
{
    if (!g.vm)
        return;
    uint64_t v = nc_dev_nv2a_vblanks();
    // Work is done when the count differs from the last poll. If it moved by two or more between
    // polls, the scanner and cheats still run once.
    if (v == g.vblank)
        return;
    g.vblank = v;
    nc_memscan_poll(g.vm);
    uint32_t n = nc_cheat_count();
    if (!n)
        return;
    static const NcCheatMem s_mem = {nullptr, nc_mods_mem_read, nc_mods_mem_write};
    nc_cheats_run(&s_mem);
    for (uint32_t i = 0; i < n && i < NC_CHEATS_MAX; i++) {
        // Logged once per cheat until a reset; otherwise an address that stays unmapped would fill
        // the log at every vertical blank.
        if (!g.logged[i] && nc_cheat_misses((int32_t)i)) {
            g.logged[i] = 1;
            nc_log(k_tag, "cheat %s: an address isn't mapped (yet): its line skipped", nc_cheat_name((int32_t)i));
        }
    }
}

// ---- savestates

struct NcModsState {
    uint32_t npatches;
};
// The fixed part of a saved patch. In the stream it is followed by n old bytes and then n new
// bytes, which the field table below doesn't describe.
struct NcModsPatch {
    char xbe[NC_MODS_XBE_MAX];
    uint32_t va;
    uint32_t n;
};
static const NcField k_mods_state_fields[] = {
    NC_FIELD(NcModsState, npatches, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcModsState = NC_REC(NcModsState, k_mods_state_fields);
static const NcField k_mods_patch_fields[] = {
    NC_FIELD(NcModsPatch, xbe, NC_FIELD_U8, NC_MODS_XBE_MAX, 1),
    NC_FIELD(NcModsPatch, va, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcModsPatch, n, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcModsPatch = NC_REC(NcModsPatch, k_mods_patch_fields);

bool nc_mods_state_save(NcBuf *buf)
{
    NcModsState s = {0};
    // Counted ahead of the loop because the count is written first. Both loops must use the same
    // test, or a load would read the wrong number of records.
    for (uint32_t i = 0; i < g.mp.n; i++)
        s.npatches += g.mp.e[i].applied == 1;
    nc_rec_put(buf, &nc_rec_NcModsState, &s);
    for (uint32_t i = 0; i < g.mp.n; i++) {
        const NcModsEntry *e = &g.mp.e[i];
        if (e->applied != 1)
            continue;
        NcModsPatch p;
        memset(&p, 0, sizeof p);
        // p was zeroed and at most size - 1 characters are copied, so the name is terminated and
        // no stray bytes reach the savestate.
        memcpy(p.xbe, e->xbe, strnlen(e->xbe, sizeof p.xbe - 1));
        p.va = e->va;
        p.n = e->n;
        nc_rec_put(buf, &nc_rec_NcModsPatch, &p);
        nc_buf_put(buf, e->old_bytes, e->n);
        nc_buf_put(buf, e->new_bytes, e->n);
    }
    return true;
}

// Fills g.saved for nc_mods_after_load to use. have_saved becomes true only when the whole section
// was read, and a section with no patches still counts: it says the state was made without any.
bool nc_mods_state_load(NcRd *rd, uint32_t version)
{
    NcModsState s = {0};
    nc_rec_get(rd, &nc_rec_NcModsState, &s, version);
    for (uint32_t i = 0; i < s.npatches && !rd->overrun; i++) {
        NcModsPatch p;
        memset(&p, 0, sizeof p);
        nc_rec_get(rd, &nc_rec_NcModsPatch, &p, version);
        // The name comes from the file and may lack a terminator, yet it is used as a C string
        // from here on.
        p.xbe[sizeof p.xbe - 1] = 0;
        if (rd->overrun)
            break;
        // Checked before n is used to take bytes from the stream. Later code also relies on this
        // bound, as memory_holds compares through a buffer of that size.
        if (p.n == 0 || p.n > NC_MODS_PATCH_MAX) {
            nc_state_fail("a mods patch of %u bytes", p.n);
            return false;
        }
        const uint8_t *o = nc_rd_ptr(rd, p.n);
        const uint8_t *w = o ? nc_rd_ptr(rd, p.n) : nullptr;
        if (!w) {
            nc_state_fail("a mods patch's bytes are cut off");
            return false;
        }
        table_add(&g.saved, p.xbe, p.va, p.n, o, w, 1);
    }
    g.have_saved = !rd->overrun;
    return g.have_saved;
}

// ---- reconciliation after a load

static const char *last_component(const char *p)
{
    const char *last = p;
    for (; *p; p++)
        if (*p == '\\' || *p == '/')
            last = p + 1;
    return last;
}

static bool of_image(const NcModsEntry *e, const char *boot)
{
    // A disc program and an update's program can share a file name, so both must agree on being an
    // update as well. An entry "$u\default.xbe" doesn't match a boot path of "\default.xbe".
    bool boot_update = strstr(boot, "\\$u\\") || strstr(boot, "\\$U\\");
    return boot_update == is_update_path(e->xbe) && strcasecmp(last_component(e->xbe), last_component(boot)) == 0;
}

static bool in_header_page(const NcModsEntry *e)
{
    // The unsigned subtraction handles both ends: with base 0x10000, address 0x10FFF gives 0xFFF
    // and passes, while 0xFFFF wraps to 0xFFFFFFFF and fails. Only the patch's first byte is
    // tested.
    return (uint32_t)(e->va - g.base) <= HEADER_PAGE - 1;
}

// The test made before patching or undoing, so that memory the game has since changed isn't
// overwritten. Unmapped memory counts as not holding the bytes.
static bool memory_holds(uint32_t va, const uint8_t *bytes, uint32_t n)
{
    uint8_t now[NC_MODS_PATCH_MAX];
    return n <= NC_MODS_PATCH_MAX && nc_mods_mem_read(nullptr, va, now, n) && memcmp(now, bytes, n) == 0;
}

// The next entry of a table that is a patch of the image (applied ones only when asked), from index *i.
static const NcModsEntry *next_of(const PatchTable *t, uint32_t *i, const char *boot, bool applied_only,
                                  bool header_only)
{
    for (; *i < t->n; (*i)++) {
        const NcModsEntry *e = &t->e[*i];
        if ((applied_only && e->applied != 1) || !of_image(e, boot) || (header_only && !in_header_page(e)))
            continue;
        (*i)++;
        return e;
    }
    return nullptr;
}

// Walks both tables in step, skipping entries for other programs. True only if they run out
// together with equal addresses and bytes, so the same patches in another order count as
// different.
static bool saved_as_now(const char *boot, bool header_only)
{
    uint32_t i = 0, j = 0;
    for (;;) {
        const NcModsEntry *a = next_of(&g.saved, &i, boot, false, header_only);
        const NcModsEntry *b = next_of(&g.mp, &j, boot, true, header_only);
        if (!a || !b)
            return !a && !b;
        if (a->va != b->va || a->n != b->n || memcmp(a->old_bytes, b->old_bytes, a->n) != 0 ||
            memcmp(a->new_bytes, b->new_bytes, a->n) != 0)
            return false;
    }
}

struct Counts {
    uint32_t applied, taken, left, cleared;
    uint64_t freed;
};

// Finds a patch covering all four bytes of the size-of-headers field. With base 0x10000 the field
// is at 0x10108, so a 12-byte patch at 0x10100, ending at 0x1010C, qualifies.
static const NcModsEntry *size_patch(const PatchTable *t, const char *boot)
{
    uint64_t field = (uint64_t)g.base + SIZE_OF_HEADERS_AT;
    for (uint32_t i = 0; i < t->n; i++) {
        const NcModsEntry *e = &t->e[i];
        if (of_image(e, boot) && e->va <= field && (uint64_t)e->va + e->n >= field + 4)
            return e;
    }
    return nullptr;
}

// Clears the header page past the unpatched headers and frees what code there allocated.
static void clear_header_page(NcKernel *kernel, const char *boot, Counts *c)
{
    // Such a patch's old bytes tell how long the headers were before it. This run's table is tried
    // first, then the state's. With neither, no bytes are cleared, but the allocations are still
    // freed.
    const NcModsEntry *e = size_patch(&g.mp, boot);
    if (!e)
        e = size_patch(&g.saved, boot);
    if (e) {
        // Indexes into the patch's old bytes: for a patch at 0x10100 and the field at 0x10108, the
        // size starts at old_bytes + 8.
        uint32_t size = nc_rd32(e->old_bytes + (g.base + SIZE_OF_HEADERS_AT - e->va));
        static uint8_t s_page[HEADER_PAGE];
        if (size >= 1 && size < HEADER_PAGE && nc_mods_mem_read(nullptr, g.base, s_page, HEADER_PAGE)) {
            static const uint8_t zero = 0;
            for (uint32_t off = size; off < HEADER_PAGE; off++)
                if (s_page[off] && nc_mods_mem_write(nullptr, g.base + off, &zero, 1))
                    c->cleared++;
        }
    }
    if (kernel)
        c->freed += nc_mm_contig_free_callers(kernel, g.base, g.base + HEADER_PAGE);
}

// Writes this run's patches where their old bytes are found. Memory that already holds the new
// bytes fails that test too and is counted as left.
static void apply_now(const char *boot, Counts *c)
{
    for (uint32_t i = 0; i < g.mp.n; i++) {
        const NcModsEntry *e = &g.mp.e[i];
        if (e->applied != 1 || !of_image(e, boot))
            continue;
        if (memory_holds(e->va, e->old_bytes, e->n) && nc_mods_mem_write(nullptr, e->va, e->new_bytes, e->n))
            c->applied++;
        else
            c->left++;
    }
}

// Brings a loaded state's memory in line with this run's mods: undo what is no longer wanted,
// clear the header page if its patches differ, then apply. The steps depend on that order, since
// clearing last would wipe bytes just patched in.
void nc_mods_after_load(NcKernel *kernel, const char *boot_path)
{
    const char *boot = boot_path && boot_path[0] ? boot_path : "\\default.xbe";
    Counts c = {};
    if (g.have_saved) {
        // The state was made with the same patches to this program, so its memory is already
        // right.
        if (saved_as_now(boot, false))
            return;
        bool headers_agree = saved_as_now(boot, true);
        // Undone from last to first so that overlapping patches unwind. If one changed 01 to 02
        // and the next 02 to 03, the second must go first, or the first would not find its 02.
        for (uint32_t i = g.saved.n; i-- > 0;) {
            const NcModsEntry *e = &g.saved.e[i];
            if (!of_image(e, boot))
                continue;
            if (memory_holds(e->va, e->new_bytes, e->n) && nc_mods_mem_write(nullptr, e->va, e->old_bytes, e->n))
                c.taken++;
            else
                c.left++;
        }
        if (!headers_agree)
            clear_header_page(kernel, boot, &c);
        apply_now(boot, &c);
    } else {
        if (!g.mp.n)
            return;
        // Without a saved list, memory itself is the evidence. If this run's header patches are
        // all in place, the header page is kept. This is judged before the loop below writes
        // anything.
        bool own_header = false, all_held = true;
        for (uint32_t i = 0; i < g.mp.n; i++) {
            const NcModsEntry *e = &g.mp.e[i];
            if (e->applied != 1 || !of_image(e, boot) || !in_header_page(e))
                continue;
            own_header = true;
            if (!memory_holds(e->va, e->new_bytes, e->n)) {
                all_held = false;
                break;
            }
        }
        bool header_taken = false;
        for (uint32_t i = 0; i < g.mp.n; i++) {
            const NcModsEntry *e = &g.mp.e[i];
            // Only switched-off patches are looked at: their new bytes in memory mean the state
            // was made while they were on.
            if (e->applied != 0 || !of_image(e, boot))
                continue;
            if (memory_holds(e->va, e->new_bytes, e->n) && nc_mods_mem_write(nullptr, e->va, e->old_bytes, e->n)) {
                c.taken++;
                header_taken = header_taken || in_header_page(e);
            } else {
                c.left++;
            }
        }
        // Clears the page when this run's header patches are not all there, or when a switched-off
        // one was removed and none of this run's patches lives there.
        if ((own_header && !all_held) || (header_taken && !own_header))
            clear_header_page(kernel, boot, &c);
        apply_now(boot, &c);
    }
    if (c.applied || c.taken || c.left || c.cleared || c.freed)
        nc_log(k_tag,
               "savestate %s: %u XBE patches applied to its memory, %u of %s taken back, %u left as they were; header "
               "page: %u bytes cleared, %llu KiB its code allocated freed",
               g.have_saved ? "made with other mods" : "from before its mods were saved", c.applied, c.taken,
               g.have_saved ? "its mods" : "mods off", c.left, c.cleared, (unsigned long long)(c.freed / 1024));
}
