/*
 * Puts an XBE into guest memory and manages its sections afterwards. nc_xbe_load finds the file,
 * checks its first header bytes, places the whole header at the image base, then reads the preload
 * sections and binds the imports in the kernel thunk. Once the title runs, XeLoadSection and
 * XeUnloadSection work from the section headers in guest memory, whose reference counts preload
 * has started at 1. Reads of a hard-disk XBE go through nc_xbe_host_read, which lays the mods'
 * patches over them using the path and descriptor that locate recorded.
 */
#include "native/core/machine/xbe_loader.h"

#include "native/compat/compat.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/machine/mods.h"
#include "native/core/vm.h"
#include "native/kernel/fixups.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_frontier = "Morvo-native-frontier";
static const char *const k_tag_imports = "Morvo-native-imports";

// The hard-disk program the loader opened: its reads get the mods' patches of that host file.
static char g_host[NC_IO_PATH_MAX];
// Set together with g_host by locate; nc_xbe_host_read compares descriptors with it to decide
// whether a read gets patches.
static int g_host_fd = -1;

// The length below counts this text's characters once the doubled backslashes are single; change
// both together.
#define XBE_CDROM "\\Device\\CdRom0"
#define XBE_CDROM_LEN 14
#define XBE_LIST_MAX 1024        // the import report's texts
// The list is at most 1015 characters when another ordinal is added, so a comma and up to seven
// digits still fit before the terminator.
#define XBE_LIST_FULL 1016       // the ordinal list stops growing here
// 983 characters plus the two of ", " leave room for a name of 38 characters and the terminator in
// 1024 bytes.
#define XBE_MISSING_FULL 983     // no missing name is added past this length

// A plain offset from the VM's base with no check of the mapping: callers back the pages or test
// them first.
static uint8_t *guest(NcVm *vm, uint32_t va)
{
    return vm->base + va;
}

// Bit 0 of a page map entry means present; XeUnloadSection takes the physical page address from
// the bits above the page offset.
static bool page_present(const NcVm *vm, uint32_t va)
{
    return vm->page_map[va / NC_VM_PAGE] & 1;
}

// Works in page numbers held in 64 bits, so a range ending at the top of the address space doesn't
// wrap. For va 0x11800 and len 0x1000, page is 0x11 and end is 0x13, so pages 0x11 and 0x12 are
// made present.
bool nc_xbe_back(NcVm *vm, uint32_t va, uint32_t len)
{
    uint64_t page = va / NC_VM_PAGE;
    uint64_t end = ((uint64_t)va + len + NC_VM_PAGE - 1) / NC_VM_PAGE;
    while (page < end) {
        if (vm->page_map[page] & 1) {
            page++;
            continue;
        }
        // Neighbouring unmapped pages are gathered so that one allocation covers the run, stopping
        // at the next page already present.
        uint64_t run = page;
        while (run < end && !(vm->page_map[run] & 1))
            run++;
        if (!nc_vm_alloc_at(vm, (uint32_t)(page * NC_VM_PAGE), (uint32_t)((run - page) * NC_VM_PAGE), nullptr))
            return false;
        page = run;
    }
    return true;
}

// A positioned read may return fewer bytes than asked, so it repeats until len bytes are in. An
// error or the end of the file fails the call, with buf possibly partly filled.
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
    // Patches go on only after the whole range has arrived: they are given the full offset and
    // length, and a later partial read would overwrite them.
    if (fd == g_host_fd)
        nc_mods_host_patch(g_host, offset, buf, len);
    return true;
}

static bool xbe_read(NcDisc *disc, const NcXbeInfo *info, uint64_t offset, void *buf, uint64_t len)
{
    // locate leaves fd at -1 for a file on the disc, so its sign picks the source.
    if (info->fd < 0)
        return nc_disc_read(disc, &info->file, offset, buf, len);
    return nc_xbe_host_read(info->fd, offset, buf, len);
}

// Finds the file: a host file on the emulated hard disk, else the disc.
static bool locate(NcDisc *disc, const char *path, NcXbeInfo *info)
{
    char host[NC_IO_PATH_MAX];
    if (nc_io_host_file(path, host, sizeof host)) {
        int fd = nc_open(host, O_RDONLY);
        struct stat st;
        // The size is kept in 32 bits: a file of exactly 4 GiB would be recorded as 0 bytes. The
        // test order also keeps fstat from running on a failed open.
        if (fd < 0 || fstat(fd, &st) != 0 || (uint64_t)st.st_size > 0xFFFFFFFFull) {
            if (fd >= 0)
                nc_close(fd);
            nc_log(k_tag, "xbe: %s (%s) can't be opened", path, host);
            return false;
        }
        // The descriptor passes to info and stays open for later section loads. The patch path and
        // descriptor are recorded here so that even the first header read is patched.
        info->fd = fd;
        info->file.size = (uint32_t)st.st_size;
        nc_strlcpy(g_host, host, sizeof g_host);
        g_host_fd = fd;
        return true;
    }
    // The device name is matched without regard to case and dropped: "\Device\CdRom0\default.xbe"
    // is looked up as "\default.xbe". A path without it is looked up as it stands.
    const char *rest = path;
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
    // The sum is made in 64 bits, so an address near the top can't wrap round and pass as inside.
    if (va < base || (uint64_t)va + len > base + span)
        return false;
    // len must be at least 1, since the last page comes from va + len - 1. Four bytes at 0x10FFE
    // need both page 0x10 and page 0x11.
    for (uint64_t p = va / NC_VM_PAGE; p <= ((uint64_t)va + len - 1) / NC_VM_PAGE; p++)
        if (!page_present(vm, (uint32_t)(p * NC_VM_PAGE)))
            return false;
    return true;
}

// Backs and reads each section flagged for preload, then sets its reference count to 1, so that a
// later XeLoadSection only counts up instead of reading the file over data the title may have
// changed. A failure leaves the sections before it in place.
static bool preload(NcVm *vm, NcDisc *disc, NcXbeInfo *info, uint64_t span, uint32_t *loaded)
{
    const HleXbeInfo *h = &info->hdr;
    uint32_t table = nc_rd32(guest(vm, h->base) + HLE_XBE_OFF_SECTIONS);
    for (uint32_t i = 0; i < h->section_count; i++) {
        const HleXbeSection *s = &h->sections[i];
        if (!(s->flags & HLE_XBE_SECTION_PRELOAD))
            continue;
        // Checked before any page is backed, so a bad section header can't make the loader map or
        // fill memory beyond the image.
        if (s->virtual_address < h->base || (uint64_t)s->virtual_address + s->virtual_size > h->base + span) {
            nc_log(k_tag, "xbe: section %s outside the image", s->name);
            return false;
        }
        if (!nc_xbe_back(vm, s->virtual_address, s->virtual_size)) {
            nc_log(k_tag, "xbe: no memory for section %s", s->name);
            return false;
        }
        // The smaller size wins. With 0x200 raw bytes and 0x1000 virtual, 0x200 are read and the
        // rest relies on fresh pages being zeroed; with the sizes swapped, the read stops before
        // it runs into what follows the section.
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
    // Each entry is replaced in place by the resolved address, so the ordinals are gone
    // afterwards. info->imports counts the entries bound, which is how report_imports knows where
    // to stop. A failure midway leaves the earlier entries already replaced.
    uint32_t base = info->hdr.base;
    for (uint32_t at = info->hdr.kernel_thunk;; at += 4) {
        if (!in_loaded(vm, base, span, at, 4)) {
            nc_log(k_tag, "xbe: kernel thunk at %08x runs outside the loaded image", info->hdr.kernel_thunk);
            return false;
        }
        uint32_t entry = nc_rd32(guest(vm, at));
        if (entry == 0)
            return true;
        // The top bit marks an import by ordinal: 0x80000008 asks for ordinal 8.
        if (!(entry & 0x80000000u)) {
            nc_log(k_tag, "xbe: thunk %08x is not an ordinal import (%08x)", at, entry);
            return false;
        }
        uint32_t ordinal = entry & 0x7FFFFFFFu;
        uint32_t address = nc_kernel_resolve(kernel, ordinal);
        if (address == 0) {
            nc_log(k_tag, "xbe: import of unknown kernel ordinal %u", ordinal);
            return false;
        }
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

// Runs after bind_thunk has overwritten the ordinals, so it recovers each one by searching for the
// first ordinal that resolves to the address now in the entry. An address that no ordinal gives is
// skipped.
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
        if (e && e->kind != NC_EXPORT_DATA && !nc_kernel_implemented(kernel, k)) {
            // Counted before the length test, so the number logged can be larger than the count of
            // names that fit.
            rep->nmissing++;
            if (strlen(missing) <= XBE_MISSING_FULL) {
                if (missing[0])
                    nc_strlcat(missing, ", ", XBE_LIST_MAX);
                nc_strlcat(missing, e->name, XBE_LIST_MAX);
            }
        }
    }
}

// The steps depend on each other: the header gives the base and limits, parsing gives the
// sections, and the certificate and thunk are checked only after preload because they may lie in a
// section's pages.
bool nc_xbe_load(NcVm *vm, NcDisc *disc, const char *path, NcKernel *kernel, NcXbeInfo *info)
{
    memset(info, 0, sizeof *info);
    info->fd = -1;
    if (!locate(disc, path, info))
        return false;
    if (info->file.size < NC_XBE_READ_MIN)
        return false;
    // Read into a host buffer first, because the guest address for the header is itself a field in
    // it.
    uint8_t head[NC_XBE_READ_MIN];
    if (!xbe_read(disc, info, 0, head, sizeof head))
        return false;

    uint32_t base = nc_rd32(head + HLE_XBE_OFF_BASE);
    uint32_t headers = nc_rd32(head + HLE_XBE_OFF_SIZE_OF_HEADERS);
    uint32_t image = nc_rd32(head + HLE_XBE_OFF_SIZE_OF_IMAGE);
    // At least the bytes just read must belong to the header, the header must fit in the file, and
    // the base must start a page, since the span and page walks below count from it.
    if (headers < NC_XBE_READ_MIN || headers > info->file.size || base % NC_VM_PAGE) {
        nc_log(k_tag, "xbe: bad header (base %08x, headers %u)", base, headers);
        return false;
    }
    // The larger of image and header size, rounded up to whole pages: an image of 0x12345 bytes
    // gives 0x13000. In 64 bits the rounding can't overflow.
    uint64_t span = ((uint64_t)(image > headers ? image : headers) + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
    // The title's half of the address space: below it no page can be mapped, above it lie the kernel
    // image and RAM's fixed views, which a title image must never overwrite.
    if (base < NC_XBE_LOW || base + span > NC_XBE_HIGH) {
        nc_log(k_tag, "xbe: image %08x+%llx outside the title's address space", base, (unsigned long long)span);
        return false;
    }

    // The whole header is now read to its final place, its first bytes included, and parsed there.
    if (!nc_xbe_back(vm, base, headers) || !xbe_read(disc, info, 0, guest(vm, base), headers))
        return false;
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
    // Counts the pages really backed, headers included, for the log; sections not preloaded leave
    // gaps in the span.
    for (uint64_t va = base; va < base + span; va += NC_VM_PAGE)
        resident += page_present(vm, (uint32_t)va);

    // The kernel reads the certificate when the title starts: it must be the title's own bytes.
    uint32_t cert = nc_rd32(guest(vm, base) + HLE_XBE_OFF_CERTIFICATE);
    if (!in_loaded(vm, base, span, cert, NC_XBE_CERT_READ)) {
        nc_log(k_tag, "xbe: certificate %08x outside the loaded image", cert);
        return false;
    }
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
    if (rep.nmissing)
        nc_log(k_tag_imports, "title %08x imports %u kernel functions not implemented here: %s", info->hdr.title_id,
               rep.nmissing, rep.missing);
    return true;
}

// ---- sections loaded and unloaded by the title

#define XE_STATUS_INVALID_PARAMETER 0xC000000Du
#define XE_STATUS_NO_MEMORY 0xC0000017u
#define XE_STATUS_DEVICE_DATA_ERROR 0xC000009Cu
#define XE_SECTION_WORDS 7u   // the header words the exports use: flags up to the reference count
#define XE_LOG_CAP 256        // titles load and drop sections at every level change

// A section header's words that the section exports use.
struct XeSection {
    // Field order follows the guest's header, as section_read copies the bytes straight in. raw is
    // an offset in the file, while va and name are guest addresses.
    uint32_t flags, va, size, raw, raw_size, name, refs;
};
// Seven words make 28 bytes, with the count in the last; a field added or moved here would misread
// every guest header.
static_assert(sizeof(XeSection) == XE_SECTION_WORDS * 4 && offsetof(XeSection, refs) == HLE_XBE_SEC_REFS,
              "section header words");

// The section header at va; an unmapped header is the title's own page fault.
static bool section_read(NcKernel *kernel, NcFrame *frame, const char *export_name, uint32_t va, XeSection *s)
{
    // On false the guest fault has already been raised, so callers just return their status.
    if (nc_guest_read(kernel->vm, va, s, sizeof *s))
        return true;
    nc_kernel_guest_fault(kernel, frame, export_name, "section header", va, sizeof *s, false);
    return false;
}

static void section_name(NcKernel *kernel, const XeSection *s, char *out, size_t size)
{
    // The name is no condition for loading: an unmapped or empty one becomes "?" and the call goes
    // on.
    if (!nc_guest_mapped(kernel->vm, s->name, 1) || nc_guest_str(kernel->vm, s->name, out, size) == 0)
        nc_strlcpy(out, "?", size);
}

// The running title's image, [base, base + size of image rounded up): a section the title names must lie
// inside it, or a made-up header would have the kernel fill or free pages of anything the title can
// reach, its heap and stacks included.
static bool section_in_image(const NcKernel *kernel, const XeSection *s)
{
    // With base 0x10000 and size 0x12345, the span is 0x13000 and a section may end no later than
    // 0x23000. A base of 0 means no title image, so nothing passes.
    uint64_t span = ((uint64_t)kernel->xbe_size + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
    return kernel->xbe_base && s->va >= kernel->xbe_base && (uint64_t)s->va + s->size <= kernel->xbe_base + span;
}

// True means refused, and the caller must stop before it changes the count or any page. Both
// exports share this one cap of 16 log lines.
static bool section_refused(NcKernel *kernel, uint32_t header, const XeSection *s, const char *export_name)
{
    static std::atomic<uint32_t> s_logged;
    if (section_in_image(kernel, s))
        return false;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "ex: %s %08x: section %08x+%x outside the image; refused", export_name, header, s->va, s->size);
    return true;
}

static void refs_put(NcKernel *kernel, uint32_t header, uint32_t refs)
{
    // The count lives only in the title's own header in guest memory; the loader keeps no second
    // copy.
    nc_guest_put32(kernel->vm, header + HLE_XBE_SEC_REFS, refs);
}

// The section's file bytes from the running XBE, straight into guest memory.
static bool section_file_read(NcKernel *kernel, const XeSection *s, uint32_t n)
{
    // A section without file bytes succeeds before a source is needed; its contents are just the
    // zeroes XeLoadSection wrote.
    if (n == 0)
        return true;
    if (kernel->xbe_fd >= 0)
        return nc_xbe_host_read(kernel->xbe_fd, s->raw, guest(kernel->vm, s->va), n);
    return kernel->disc && kernel->xbe_file &&
           nc_disc_read(kernel->disc, kernel->xbe_file, s->raw, guest(kernel->vm, s->va), n);
}

// XeLoadSection(Section)
static uint64_t XeLoadSection(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static std::atomic<uint32_t> s_logged;
    XeSection s;
    if (!section_read(kernel, frame, "XeLoadSection", args[0], &s))
        return XE_STATUS_INVALID_PARAMETER;
    if (section_refused(kernel, args[0], &s, "XeLoadSection"))
        return XE_STATUS_INVALID_PARAMETER;
    // Only the step from 0 to 1 brings the section in; a load at count 1 makes it 2 and returns
    // with memory untouched. The count goes up early, so the failures below put it back to 0 and a
    // later call tries the whole load again.
    uint32_t old = s.refs;
    refs_put(kernel, args[0], old + 1);
    char name[HLE_XBE_NAME_MAX + 1];
    section_name(kernel, &s, name, sizeof name);
    if (nc_log_cap(&s_logged, XE_LOG_CAP))
        nc_log(k_tag, "ex: load section %.8s %08x+%x (refs %u)", name, s.va, s.size, old + 1);
    if (old != 0)
        return 0;
    if (!nc_xbe_back(kernel->vm, s.va, s.size)) {
        refs_put(kernel, args[0], 0);
        return XE_STATUS_NO_MEMORY;
    }
    if (s.size) {
        nc_vm_host_store(kernel->vm, s.va, s.size);
        // nc_xbe_back keeps pages that were already present, for instance ones shared with another
        // section, so old bytes may remain. Only this section's own range is cleared, leaving
        // neighbours on the same page alone.
        memset(guest(kernel->vm, s.va), 0, s.size);
    }
    if (!section_file_read(kernel, &s, s.raw_size < s.size ? s.raw_size : s.size)) {
        refs_put(kernel, args[0], 0);
        return XE_STATUS_DEVICE_DATA_ERROR;
    }
    // After the read, which would otherwise overwrite whatever this changes in the section.
    nc_kernel_section_fixups(kernel, s.va, s.size, name);
    // Comes last so that code translated from the range's earlier contents is dropped once the
    // final bytes are in place.
    if (kernel->cpu)
        nc_cpu_invalidate(kernel->cpu, s.va, s.size);
    return 0;
}

// Whether a page of an unloaded section must stay: it holds headers, or another loaded section reaches it.
static bool page_kept(NcKernel *kernel, uint32_t header, uint64_t page)
{
    NcVm *vm = kernel->vm;
    uint32_t base = kernel->xbe_base;
    // With base 0x10000 and 0x1800 header bytes, pages 0x10000 and 0x11000 stay. The section
    // headers and their counts are read from guest memory on later calls.
    if (page < (uint64_t)base + nc_guest_u32(vm, base + HLE_XBE_OFF_SIZE_OF_HEADERS))
        return true;
    uint32_t count = nc_guest_u32(vm, base + HLE_XBE_OFF_SECTION_COUNT);
    uint32_t table = nc_guest_u32(vm, base + HLE_XBE_OFF_SECTIONS);
    // The count is read from guest memory, which the title can change, so the walk is bounded.
    if (count > HLE_XBE_MAX_SECTIONS)
        count = HLE_XBE_MAX_SECTIONS;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t at = table + HLE_XBE_SECTION_SIZE * i;
        XeSection o;
        // The section being unloaded must not keep its own pages; a header that can't be read is
        // passed over.
        if (at == header || !nc_guest_read(vm, at, &o, sizeof o))
            continue;
        // Two half-open ranges overlap. A loaded section at 0x14800 of 0x1000 bytes ends at
        // 0x15800 and so keeps pages 0x14000 and 0x15000, but not 0x16000.
        if (o.refs && page < (uint64_t)o.va + o.size && o.va < page + NC_VM_PAGE)
            return true;
    }
    return false;
}

// XeUnloadSection(Section)
static uint64_t XeUnloadSection(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static std::atomic<uint32_t> s_logged;
    XeSection s;
    if (!section_read(kernel, frame, "XeUnloadSection", args[0], &s))
        return XE_STATUS_INVALID_PARAMETER;
    // A count of 0 is refused before the subtraction, which would otherwise wrap to 0xFFFFFFFF and
    // make the section look loaded.
    if (s.refs == 0 || section_refused(kernel, args[0], &s, "XeUnloadSection"))
        return XE_STATUS_INVALID_PARAMETER;
    refs_put(kernel, args[0], s.refs - 1);
    char name[HLE_XBE_NAME_MAX + 1];
    section_name(kernel, &s, name, sizeof name);
    if (nc_log_cap(&s_logged, XE_LOG_CAP))
        nc_log(k_tag, "ex: unload section %.8s (refs %u)", name, s.refs - 1);
    if (s.refs - 1 > 0)
        return 0;
    NcVm *vm = kernel->vm;
    // Starts at the page holding the first byte and includes partly covered pages at both ends;
    // page_kept decides whether someone else still needs them.
    for (uint64_t page = s.va & ~(NC_VM_PAGE - 1); page < (uint64_t)s.va + s.size; page += NC_VM_PAGE) {
        // Taken before the unmapping, because the physical page to free is known only from this
        // entry.
        uint32_t e = vm->page_map[page / NC_VM_PAGE];
        if (!(e & 1) || page_kept(kernel, args[0], page))
            continue;
        nc_vm_unmap(vm, (uint32_t)page, NC_VM_PAGE);
        nc_vm_free_phys(vm, e & ~(NC_VM_PAGE - 1), NC_VM_PAGE);
    }
    // Covers the whole range, kept pages too: their bytes stay, but the section no longer counts
    // as loaded.
    if (kernel->cpu)
        nc_cpu_invalidate(kernel->cpu, s.va, s.size);
    return 0;
}

// Binding by name is what makes the two static handlers reachable from the title's kernel calls.
void nc_xbe_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "XeLoadSection", XeLoadSection);
    nc_kernel_impl(kernel, "XeUnloadSection", XeUnloadSection);
}
