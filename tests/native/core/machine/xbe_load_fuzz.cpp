// Fuzz target for the XBE loader. The input is an XBE file; it is the only file of a small disc image
// (default.xbe) and is loaded from it into a guest window with a kernel, as at boot. When the load
// succeeds, the boot's code fixups run over its sections (and again as after a savestate), then the title
// loads and unloads each of its sections once. The load may back pages only
// inside the image its header describes, a successful one binds a thunk that ends inside the image, and
// all the RAM it took comes back when the title's half of the window is emptied; nothing may crash, hang
// or keep a descriptor. The window rules out ASan: this target runs in the fuzz build without it, where a
// stray guest access faults on the window's reservation.
#include "native/core/le.h"
#include "native/core/machine/xbe_loader.h"
#include "native/core/vm.h"
#include "native/kernel/fixups.h"
#include "native/kernel/kernel.h"
#include "tests/support/one_file_disc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#define SECTOR 2048u
#define DESC_SECTOR 32u
#define ROOT_SECTOR 33u
#define XBE_SECTOR 34u
#define INPUT_MAX (4u << 20)   // larger inputs are skipped: the loader reads no more than the file holds

static NcVm g_vm;
static NcKernel g_kernel;

static void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "xbe_load_fuzz: %s\n", what);
        abort();
    }
}

// A disc whose root holds only default.xbe: the input, from sector 34 on.
static int make_disc(const uint8_t *data, size_t size)
{
    int fd = memfd_create("xbe_load_fuzz", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create");
    require(ftruncate(fd, (off_t)XBE_SECTOR * SECTOR + (off_t)size) == 0, "ftruncate");
    uint8_t desc[SECTOR], root[SECTOR];
    one_file_disc(desc, root, ROOT_SECTOR, XBE_SECTOR, (uint32_t)size);
    require(pwrite(fd, desc, SECTOR, (off_t)DESC_SECTOR * SECTOR) == (ssize_t)SECTOR &&
                pwrite(fd, root, SECTOR, (off_t)ROOT_SECTOR * SECTOR) == (ssize_t)SECTOR &&
                (size == 0 || pwrite(fd, data, size, (off_t)XBE_SECTOR * SECTOR) == (ssize_t)size),
            "pwrite");
    return fd;
}

static uint32_t g_free_before;

static void set_up()
{
    require(nc_vm_init(&g_vm, 0x4000000), "nc_vm_init");
    require(nc_kernel_init(&g_kernel, &g_vm), "nc_kernel_init");
    nc_xbe_register(&g_kernel);
    for (uint64_t va = NC_XBE_LOW; va < NC_XBE_HIGH; va += NC_VM_PAGE)
        require(!(g_vm.page_map[va / NC_VM_PAGE] & 1), "set-up: a page of the title's half is backed");
    g_free_before = nc_vm_free_bytes(&g_vm);
}

static int probe_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// Runs XeLoadSection or XeUnloadSection on a section header, as the title calls them.
static void call(const char *name, uint32_t header)
{
    static NcFrame frame;
    uint32_t args[NC_KERNEL_ARGS_MAX] = {header};
    for (const NcExport &row : k_exports)
        if (strcmp(row.name, name) == 0) {
            require(g_kernel.handlers[row.ordinal] != nullptr, "a section export is not bound");
            g_kernel.handlers[row.ordinal](&g_kernel, &frame, args);
            return;
        }
    require(false, "a section export is missing");
}

// The boot's fixups, then each section of the loaded title in and out once, through the title's own header
// table. The stubs the fixups place in the kernel's code area are given back afterwards.
static void sections(NcDisc *disc, NcXbeInfo *info)
{
    uint32_t code_next = g_kernel.code_next;
    g_kernel.disc = disc;
    g_kernel.xbe_file = &info->file;
    g_kernel.xbe_fd = info->fd;
    g_kernel.xbe_base = info->hdr.base;
    g_kernel.xbe_size = info->hdr.size_of_image;
    nc_kernel_title_fixups(&g_kernel, &info->hdr);
    nc_kernel_loaded_fixups(&g_kernel);
    uint32_t table = nc_guest_u32(&g_vm, info->hdr.base + HLE_XBE_OFF_SECTIONS);
    for (uint32_t i = 0; i < info->hdr.section_count; i++) {
        call("XeLoadSection", table + HLE_XBE_SECTION_SIZE * i);
        call("XeUnloadSection", table + HLE_XBE_SECTION_SIZE * i);
    }
    g_kernel.disc = nullptr;
    g_kernel.xbe_file = nullptr;
    g_kernel.xbe_base = g_kernel.xbe_size = 0;
    g_kernel.stop_requested = false;
    g_kernel.code_next = code_next;
}

// The half's page-map entries are read in blocks, and a block of zeros is skipped as a whole: checking each
// of half a million entries under the fuzzer's comparison tracing would cost most of each run.
#define SCAN_BLOCK 1024u
static const uint32_t k_zeros[SCAN_BLOCK] = {};

// Empties the title's half of the window; every page found must lie in [lo, hi).
static void empty_title_half(uint64_t lo, uint64_t hi)
{
    for (uint64_t va = NC_XBE_LOW; va < NC_XBE_HIGH; va += NC_VM_PAGE) {
        uint64_t page = va / NC_VM_PAGE;
        if (page % SCAN_BLOCK == 0 && page + SCAN_BLOCK <= NC_XBE_HIGH / NC_VM_PAGE &&
            memcmp(&g_vm.page_map[page], k_zeros, sizeof k_zeros) == 0) {
            va += (uint64_t)(SCAN_BLOCK - 1) * NC_VM_PAGE;
            continue;
        }
        uint32_t e = g_vm.page_map[page];
        if (!(e & 1))
            continue;
        require(va >= lo && va < hi, "a page backed outside the image");
        nc_vm_unmap(&g_vm, (uint32_t)va, NC_VM_PAGE);
        nc_vm_free_phys(&g_vm, e & ~(NC_VM_PAGE - 1), NC_VM_PAGE);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size > INPUT_MAX)
        return 0;
    int fd_before = probe_fd();
    NcDisc disc;
    require(nc_disc_open(&disc, make_disc(data, size)), "nc_disc_open");
    static NcXbeInfo info;
    bool ok = nc_xbe_load(&g_vm, &disc, "\\default.xbe", &g_kernel, &info);
    // The image as the header describes it: where the load may back pages.
    uint64_t lo = 0, hi = 0;
    if (size >= NC_XBE_READ_MIN) {
        uint32_t headers = nc_rd32(data + HLE_XBE_OFF_SIZE_OF_HEADERS), image = nc_rd32(data + HLE_XBE_OFF_SIZE_OF_IMAGE);
        lo = nc_rd32(data + HLE_XBE_OFF_BASE);
        hi = lo + (((uint64_t)(image > headers ? image : headers) + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1));
    }
    if (ok) {
        require(lo >= NC_XBE_LOW && hi <= NC_XBE_HIGH && lo % NC_VM_PAGE == 0, "an image outside the title's half");
        uint32_t end = info.hdr.kernel_thunk + 4 * info.imports;
        require(end >= lo && (uint64_t)end + 4 <= hi && nc_guest_mapped(&g_vm, end, 4) && nc_guest_u32(&g_vm, end) == 0,
                "a bound thunk without its end in the image");
        require(info.fd == -1, "a disc XBE with a descriptor");
        sections(&disc, &info);
    }
    nc_disc_close(&disc);
    empty_title_half(lo, hi);
    require(nc_vm_free_bytes(&g_vm) == g_free_before, "guest RAM kept after the title's half was emptied");
    require(probe_fd() == fd_before, "a descriptor leaked");
    return 0;
}
