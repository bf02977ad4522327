/*
 * Brings a title image from a host file or the disc into guest memory and binds its kernel
 * imports. nc_xbe_load runs the steps in a fixed order: locate the file, check the first header
 * words, back and read the whole header, parse it in place, load the preload sections, check the
 * certificate, bind the thunk, log a report. The later steps depend on the earlier ones, because
 * they test which pages are present and read the header from guest memory. NcXbeInfo carries the
 * file source, the parsed header and the import count between them. A failing step returns false
 * without undoing the pages and guest writes made before it.
 */
#include "native/core/xbe_loader.h"

#include "native/compat/compat.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/vm.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_frontier = "Morvo-native-frontier";
static const char *const k_tag_imports = "Morvo-native-imports";

#define XBE_CDROM "\\Device\\CdRom0"
#define XBE_CDROM_LEN 14
#define XBE_LIST_MAX 1024        // the import report's texts
// An entry is added only at length 1015 or less, so a comma and seven digits still fit with the
// terminator: 1015 + 8 + 1 = 1024.
#define XBE_LIST_FULL 1016       // the ordinal list stops growing here
// A separator and a name of up to 38 characters fit uncut after this length: 983 + 2 + 38 + 1 =
// 1024.
#define XBE_MISSING_FULL 983     // no missing name is added past this length

static uint8_t *guest(NcVm *vm, uint32_t va)
{
    return vm->base + va;
}

// Bit 0 of a page_map entry marks the page as present.
static bool page_present(const NcVm *vm, uint32_t va)
{
    return vm->page_map[va / NC_VM_PAGE] & 1;
}

// Allocates only the pages of the range that are absent. Present ones keep their contents, which
// matters when two sections share a page: backing the second must not disturb the first one's
// bytes. With 4 KiB pages, va 0x10800 and len 0x1000 cover pages 0x10 and 0x11. On failure, runs
// allocated earlier stay.
bool nc_xbe_back(NcVm *vm, uint32_t va, uint32_t len)
{
    uint64_t page = va / NC_VM_PAGE;
    uint64_t end = ((uint64_t)va + len + NC_VM_PAGE - 1) / NC_VM_PAGE;
    while (page < end) {
        if (vm->page_map[page] & 1) {
            page++;
            continue;
        }
        // Gathers neighbouring absent pages, so that each gap takes one allocation.
        uint64_t run = page;
        while (run < end && !(vm->page_map[run] & 1))
            run++;
        if (!nc_vm_alloc_at(vm, (uint32_t)(page * NC_VM_PAGE), (uint32_t)((run - page) * NC_VM_PAGE), nullptr))
            return false;
        page = run;
    }
    return true;
}

// A read may return fewer bytes than asked, so it repeats until the range is full. End of file
// counts as failure: a range reaching past the end returns false, with buf possibly partly filled.
bool nc_xbe_host_read(int fd, uint64_t offset, void *buf, uint64_t len)
{
    uint8_t *p = (uint8_t *)buf;
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = nc_pread(fd, p + done, (size_t)(len - done), offset + done);
        if (n <= 0)
            return false;
        done += (uint64_t)n;
    }
    // The mods' byte patches of host files are laid over the read here once mods exist.
    return true;
}

// A negative info->fd means the image comes from the disc; locate decides this once for all reads.
static bool xbe_read(NcDisc *disc, const NcXbeInfo *info, uint64_t offset, void *buf, uint64_t len)
{
    if (info->fd < 0)
        return nc_disc_read(disc, &info->file, offset, buf, len);
    return nc_xbe_host_read(info->fd, offset, buf, len);
}

// Finds the file: a host file on the emulated hard disk, else the disc.
static bool locate(NcDisc *disc, const char *path, NcXbeInfo *info)
{
    char host[NC_IO_PATH_MAX];
    // A path that maps to a host file is settled here: when the open fails, the disc is not tried.
    // Sizes above 32 bits are refused because file.size could not hold them.
    if (nc_io_host_file(path, host, sizeof host)) {
        int fd = nc_open(host, O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || (uint64_t)st.st_size > 0xFFFFFFFFull) {
            if (fd >= 0)
                nc_close(fd);
            nc_log(k_tag, "xbe: %s (%s) can't be opened", path, host);
            return false;
        }
        // The descriptor stays open for the section reads and is still in info->fd when
        // nc_xbe_load returns, on failure too.
        info->fd = fd;
        info->file.size = (uint32_t)st.st_size;
        return true;
    }
    const char *rest = path;
    // "\Device\CdRom0\default.xbe" is looked up as "\default.xbe"; a path without the prefix is
    // passed on whole.
    if (strncasecmp(rest, XBE_CDROM, XBE_CDROM_LEN) == 0)
        rest += XBE_CDROM_LEN;
    if (!disc || disc->fd < 0 || !nc_disc_find(disc, rest, &info->file)) {
        nc_log(k_tag, "xbe: %s not on the disc", path);
        return false;
    }
    return true;
}

// Every byte of [va, va + len) lies inside the image and in a page that is present.
static bool in_loaded(const NcVm *vm, uint32_t base, uint64_t span, uint32_t va, uint32_t len)
{
    if (va < base || (uint64_t)va + len > base + span)
        return false;
    // len must be at least 1, as the last byte's page is computed from len - 1. A range that
    // crosses a page boundary needs both pages present.
    for (uint64_t p = va / NC_VM_PAGE; p <= ((uint64_t)va + len - 1) / NC_VM_PAGE; p++)
        if (!page_present(vm, (uint32_t)(p * NC_VM_PAGE)))
            return false;
    return true;
}

// Loads the sections flagged for preload and counts them in loaded; the others get no memory or
// data here. The header must already be in guest memory, because each loaded section's reference
// count is set to 1 in the guest's own copy of the table.
static bool preload(NcVm *vm, NcDisc *disc, NcXbeInfo *info, uint64_t span, uint32_t *loaded)
{
    const HleXbeInfo *h = &info->hdr;
    uint32_t table = nc_rd32(guest(vm, h->base) + HLE_XBE_OFF_SECTIONS);
    for (uint32_t i = 0; i < h->section_count; i++) {
        const HleXbeSection *s = &h->sections[i];
        if (!(s->flags & HLE_XBE_SECTION_PRELOAD))
            continue;
        if (s->virtual_address < h->base || (uint64_t)s->virtual_address + s->virtual_size > h->base + span) {
            nc_log(k_tag, "xbe: section %s outside the image", s->name);
            return false;
        }
        if (!nc_xbe_back(vm, s->virtual_address, s->virtual_size)) {
            nc_log(k_tag, "xbe: no memory for section %s", s->name);
            return false;
        }
        // Raw data longer than the section would overwrite what follows it, so the smaller size
        // counts. With raw size 0x300 and virtual size 0x1000, 0x300 bytes are read and the rest
        // keeps what the pages hold.
        uint32_t n = s->raw_size < s->virtual_size ? s->raw_size : s->virtual_size;
        if (n > 0 && !xbe_read(disc, info, s->raw_address, guest(vm, s->virtual_address), n)) {
            nc_log(k_tag, "xbe: read of section %s failed", s->name);
            return false;
        }
        // The parser found the whole table inside the header, which lies in backed pages.
        nc_wr32(guest(vm, table + HLE_XBE_SECTION_SIZE * i + HLE_XBE_SEC_REFS), 1);
        (*loaded)++;
    }
    return true;
}

// Binds every kernel thunk entry up to the zero entry. The walk never leaves the loaded image: a thunk
// without its end inside would otherwise run on through guest memory.
static bool bind_thunk(NcVm *vm, NcKernel *kernel, NcXbeInfo *info, uint64_t span)
{
    uint32_t base = info->hdr.base;
    for (uint32_t at = info->hdr.kernel_thunk;; at += 4) {
        // Tested before each read, since the walk may step into a page that no preloaded section
        // backed.
        if (!in_loaded(vm, base, span, at, 4)) {
            nc_log(k_tag, "xbe: kernel thunk at %08x runs outside the loaded image", info->hdr.kernel_thunk);
            return false;
        }
        uint32_t entry = nc_rd32(guest(vm, at));
        if (entry == 0)
            return true;
        if (!(entry & 0x80000000u)) {
            nc_log(k_tag, "xbe: thunk %08x is not an ordinal import (%08x)", at, entry);
            return false;
        }
        // The top bit marks an import by ordinal: 0x80000001 asks for ordinal 1.
        uint32_t ordinal = entry & 0x7FFFFFFFu;
        uint32_t address = nc_kernel_resolve(kernel, ordinal);
        if (address == 0) {
            nc_log(k_tag, "xbe: import of unknown kernel ordinal %u", ordinal);
            return false;
        }
        // Overwrites the ordinal in place, so the walk can run only once per loaded image; a
        // second one would take addresses for ordinals.
        nc_wr32(guest(vm, at), address);
        info->imports++;
    }
}

// The bound imports by ordinal, and the functions among them that this kernel lacks.
struct ImportReport {
    char list[XBE_LIST_MAX];      // "1,8,95"
    char missing[XBE_LIST_MAX];   // "name, name"
    uint32_t nmissing;
};

// Runs after bind_thunk, when the thunk holds addresses instead of ordinals. Each ordinal is
// therefore found again by resolving them from 1 upward until one gives the same address; if
// several share an address, the lowest is listed.
static void report_imports(NcVm *vm, NcKernel *kernel, const NcXbeInfo *info, ImportReport *rep)
{
    char *list = rep->list, *missing = rep->missing;
    list[0] = missing[0] = 0;
    rep->nmissing = 0;
    for (uint32_t i = 0; i < info->imports && strlen(list) < XBE_LIST_FULL; i++) {
        uint32_t entry = nc_rd32(guest(vm, info->hdr.kernel_thunk + 4 * i));
        uint32_t k = 1;
        while (k < NC_KERNEL_ORDINALS && nc_kernel_resolve(kernel, k) != entry)
            k++;
        if (k == NC_KERNEL_ORDINALS)
            continue;
        char num[16];
        snprintf(num, sizeof num, "%s%u", list[0] ? "," : "", k);
        nc_strlcat(list, num, XBE_LIST_MAX);
        const NcExport *e = nc_kernel_export(k);
        // Data exports are not functions and are left out. The count goes on after the text is
        // full, so nmissing can exceed the names listed.
        if (e && e->kind != NC_EXPORT_DATA && !nc_kernel_implemented(kernel, k)) {
            rep->nmissing++;
            if (strlen(missing) <= XBE_MISSING_FULL) {
                if (missing[0])
                    nc_strlcat(missing, ", ", XBE_LIST_MAX);
                nc_strlcat(missing, e->name, XBE_LIST_MAX);
            }
        }
    }
}

bool nc_xbe_load(NcVm *vm, NcDisc *disc, const char *path, NcKernel *kernel, NcXbeInfo *info)
{
    memset(info, 0, sizeof *info);
    // After the memset fd would be 0, a valid descriptor, and xbe_read would take it for a host
    // file.
    info->fd = -1;
    if (!locate(disc, path, info))
        return false;
    if (info->file.size < NC_XBE_READ_MIN)
        return false;
    uint8_t head[NC_XBE_READ_MIN];
    if (!xbe_read(disc, info, 0, head, sizeof head))
        return false;

    // Read by hand ahead of the parser, which needs the whole header, while its size and guest
    // address are known only from these words.
    uint32_t base = nc_rd32(head + HLE_XBE_OFF_BASE);
    uint32_t headers = nc_rd32(head + HLE_XBE_OFF_SIZE_OF_HEADERS);
    uint32_t image = nc_rd32(head + HLE_XBE_OFF_SIZE_OF_IMAGE);
    if (headers < NC_XBE_READ_MIN || headers > info->file.size || base % NC_VM_PAGE) {
        nc_log(k_tag, "xbe: bad header (base %08x, headers %u)", base, headers);
        return false;
    }
    // The larger of the two sizes, rounded up to whole pages: with 4 KiB pages, image 0x12345 and
    // headers 0x1000 give 0x13000. The 64-bit sum keeps a size near 4 GiB from wrapping to a small
    // one.
    uint64_t span = ((uint64_t)(image > headers ? image : headers) + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
    // The title's half of the address space: below it no page can be mapped, above it lie the kernel
    // image and RAM's fixed views, which a title image must never overwrite.
    if (base < NC_XBE_LOW || base + span > NC_XBE_HIGH) {
        nc_log(k_tag, "xbe: image %08x+%llx outside the title's address space", base, (unsigned long long)span);
        return false;
    }

    if (!nc_xbe_back(vm, base, headers) || !xbe_read(disc, info, 0, guest(vm, base), headers))
        return false;
    // The parser is given only the header's length, so a section table that lies outside the
    // header fails here, before preload writes to it.
    int r = hle_xbe_parse(guest(vm, base), headers, &info->hdr);
    if (r != HLE_XBE_OK) {
        nc_log(k_tag, "xbe: parse failed (%d)", r);
        return false;
    }
    info->tls = nc_rd32(guest(vm, base) + HLE_XBE_OFF_TLS);
    info->stack_commit = nc_rd32(guest(vm, base) + HLE_XBE_OFF_STACK_COMMIT);

    uint32_t loaded = 0;
    if (!preload(vm, disc, info, span, &loaded))
        return false;
    uint32_t resident = 0;
    // Counted from the page map instead of adding up section sizes, so a page shared by two
    // sections counts once.
    for (uint64_t va = base; va < base + span; va += NC_VM_PAGE)
        resident += page_present(vm, (uint32_t)va);

    // The kernel reads the certificate when the title starts: it must be the title's own bytes.
    uint32_t cert = nc_rd32(guest(vm, base) + HLE_XBE_OFF_CERTIFICATE);
    if (!in_loaded(vm, base, span, cert, NC_XBE_CERT_READ)) {
        nc_log(k_tag, "xbe: certificate %08x outside the loaded image", cert);
        return false;
    }
    // Has to follow preload: the thunk may lie in a section, whose pages are present only after
    // loading.
    if (!bind_thunk(vm, kernel, info, span))
        return false;
    ImportReport rep;
    report_imports(vm, kernel, info, &rep);

    nc_log(k_tag_frontier,
           "stage S0 xbe loaded: title %08x base %08x image %u KiB (%u KiB in memory), %u/%u sections, entry %08x, "
           "%u kernel imports, tls %08x",
           info->hdr.title_id, base, (uint32_t)(span / 1024), resident * (NC_VM_PAGE / 1024), loaded,
           info->hdr.section_count, info->hdr.entry, info->imports, info->tls);
    nc_log(k_tag_imports, "title %08x %s", info->hdr.title_id, rep.list);
    // Functions that are not implemented are only reported; the title still loads.
    if (rep.nmissing)
        nc_log(k_tag_imports, "title %08x imports %u kernel functions not implemented here: %s", info->hdr.title_id,
               rep.nmissing, rep.missing);
    return true;
}
