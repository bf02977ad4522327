#include "native/core/machine/core.h"

#include "hw/xbox/hle/hitch.h"
#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/machine/mods.h"
#include "native/core/mmio.h"
#include "native/core/ports.h"
#include "native/core/settings.h"
#include "native/cpu/codewatch.h"
#include "native/cpu/cpu.h"
#include "native/dev/aci.h"
#include "native/dev/acpi.h"
#include "native/dev/apu/apu.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/misc.h"
#include "native/dev/nv2a.h"
#include "native/dev/nv2a_vblank.h"
#include "native/dev/nvnet.h"
#include "native/dev/ohci.h"
#include "native/hle/dirty.h"
#include "native/hle/fatal.h"
#include "native/hle/glue.h"
#include "native/kernel/fixups.h"
#include "native/kernel/hal.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/kstate.h"
#include "native/kernel/mm.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/ps_thread.h"
#include "native/kernel/x86mmio.h"
#include "native/net/net.h"
#include "native/state/state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>

static const char *const k_tag = "Morvo-native-frontier";

static const char *const k_default_xbe = "\\default.xbe";
static const char *const k_dashboard_xbe = "\\Device\\Harddisk0\\Partition2\\xboxdash.xbe";
static const char *const k_update_pattern = "\\Device\\Harddisk0\\Partition1\\TDATA\\%08x\\$u\\%s";
#define CORE_CDROM_DIR "\\Device\\CdRom0\\"
#define CORE_CDROM_DIR_LEN 15
#define CORE_XBE_HEAD 4096u          // bytes of an XBE read to find its certificate
#define CORE_CERT_IN_HEAD 3920u      // certificate offsets up to here keep title id and version in the head
#define CORE_PROGRAM_MAX 256         // the "can't be loaded" message

static unsigned char g_relaunch;               // low byte of the last nc_core_set_relaunch
static unsigned char g_dashboard;              // low byte of the last nc_core_set_dashboard
static char g_loadstate[NC_LOADSTATE_MAX];     // savestate to load at boot; "" = none
static char g_disc_error[NC_FATAL_MAX];        // why there is no disc descriptor; "" = not said
static NcContext *g_boot;                      // the first guest thread's context; null until it exists
static NcStateMachine g_machine;               // what the savestates read of the console built last

void nc_core_set_relaunch(int on)
{
    g_relaunch = (unsigned char)on;
}

void nc_core_set_dashboard(int on)
{
    g_dashboard = (unsigned char)on;
}

void nc_core_set_loadstate(const char *path)
{
    nc_strlcpy(g_loadstate, path ? path : "", sizeof g_loadstate);
}

int nc_core_relaunch()
{
    return g_relaunch;
}

int nc_core_dashboard()
{
    return g_dashboard;
}

const char *nc_core_loadstate()
{
    return g_loadstate;
}

// Formats into size bytes; a longer text is cut there.
static void format_cut(char *out, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(out, size, format, ap);
    va_end(ap);
}

void nc_core_set_disc_error(const char *path, const char *reason)
{
    if (path && reason)
        format_cut(g_disc_error, sizeof g_disc_error, "The game's file can't be opened: %s (%s).", path, reason);
    else
        g_disc_error[0] = 0;
}

static bool fail(int kind, const char *text)
{
    nc_hle_set_fatal(kind, text);
    return false;
}

// The program to boot goes into the path buffer and the kernel's boot path. Every path that gets here
// is canonical, so it fits; one that would not is kept out rather than cut into another program's name.
static bool set_path(NcCore *core, char *path, const char *text)
{
    if (strlen(text) >= sizeof core->kernel.boot_path) {
        nc_log(k_tag, "boot path %.64s...: longer than %zu characters; refused", text,
               sizeof core->kernel.boot_path - 1);
        return false;
    }
    nc_strlcpy(path, text, NC_CORE_PATH_MAX);
    nc_strlcpy(core->kernel.boot_path, text, sizeof core->kernel.boot_path);
    return true;
}

static uint32_t ram_size()
{
    const char *mb = nc_settings()->nc_ram_mb;
    return mb && strcmp(mb, "128") == 0 ? NC_CORE_RAM_LARGE : NC_CORE_RAM;
}

// Title id and version from the first CORE_XBE_HEAD bytes of an XBE; false when its certificate lies
// beyond them.
static bool cert_of(const uint8_t *head, uint32_t *title, uint32_t *version)
{
    uint32_t off = nc_rd32(head + HLE_XBE_OFF_CERTIFICATE) - nc_rd32(head + HLE_XBE_OFF_BASE);
    if (off > CORE_CERT_IN_HEAD)
        return false;
    *title = nc_rd32(head + off + HLE_XBE_CERT_TITLE_ID);
    *version = nc_rd32(head + off + HLE_XBE_CERT_VERSION);
    return true;
}

// A newer version of a disc program that the title's updates left on the hard disk boots instead.
static void title_update(NcCore *core, char *path)
{
    const char *name;
    if (strncasecmp(path, CORE_CDROM_DIR, CORE_CDROM_DIR_LEN) == 0)
        name = path + CORE_CDROM_DIR_LEN;
    else if (path[0] == '\\' && strncasecmp(path, "\\Device\\", 8) != 0)
        name = path + 1;
    else
        return;
    if (strchr(name, '\\'))
        return;

    NcDiscFile f;
    uint8_t head[CORE_XBE_HEAD];
    uint32_t title, version;
    if (!nc_disc_find(&core->disc, name, &f) || f.size < sizeof head ||
        !nc_disc_read(&core->disc, &f, 0, head, sizeof head) || nc_rd32(head) != HLE_XBE_MAGIC ||
        !cert_of(head, &title, &version))
        return;
    static char update[NC_CORE_PATH_MAX];
    char host[NC_IO_PATH_MAX];
    format_cut(update, sizeof update, k_update_pattern, title, name);
    if (!nc_io_host_file(update, host, sizeof host))
        return;

    uint32_t up_title = 0, up_version = 0;
    bool known = false;   // the file's certificate was read
    int fd = nc_open(host, O_RDONLY);
    if (fd >= 0) {
        known = nc_xbe_host_read(fd, 0, head, sizeof head) && cert_of(head, &up_title, &up_version);
        nc_close(fd);
    }
    if (!known)
        up_title = up_version = 0;
    if (known && up_title == title && up_version >= version) {
        nc_log(k_tag, "title update: %s (version %x, the disc's %x) boots for %s", update, up_version, version, path);
        if (set_path(core, path, update))
            return;
    }
    nc_log(k_tag, "title update %s: not this title's newer version (title %08x version %x, the disc's %08x %x): the "
           "disc's boots", update, up_title, up_version, title, version);
}

// The program named by the launch data page of a relaunch; relaunch.bin is gone afterwards, used or not.
// Without a usable page the default program boots.
static bool relaunch_choice(NcCore *core, char *path, uint8_t *page)
{
    char xbe[NC_BOOT_PATH_MAX];
    const char *why;
    if (nc_kernel_relaunch_take(page)) {
        if (nc_kernel_launch_xbe(page, xbe, sizeof xbe, &why) && set_path(core, path, xbe)) {
            nc_log(k_tag, "relaunch: %s (launch type %u)", core->kernel.boot_path, nc_rd32(page));
            return true;
        }
        // relaunch.bin is outside input (a title wrote it, or anyone who can write the folder).
        char shown[NC_LAUNCH_PATH_MAX];
        memcpy(shown, page + NC_LAUNCH_PATH, sizeof shown - 1);
        shown[sizeof shown - 1] = 0;
        nc_log(k_tag, "relaunch: launch path %s refused: %s", nc_io_printable(shown, shown, sizeof shown), why);
    }
    if (g_dashboard) {
        set_path(core, path, k_dashboard_xbe);
    } else {
        nc_strlcpy(path, k_default_xbe, NC_CORE_PATH_MAX);
        core->kernel.boot_path[0] = 0;
    }
    nc_log(k_tag, "relaunch: no launch data page, booting %s", path);
    return false;
}

// A state boots the program it was saved with: its device path, canonicalised by the kernel's launch
// path rules (the state file is outside input), on the disc or the hard disk; anything else is refused.
static bool state_program(NcCore *core, char *path, const char *xbe_path)
{
    char canon[NC_BOOT_PATH_MAX];
    const char *why = nc_io_launch_path(xbe_path, canon, sizeof canon);
    if (why || (strncasecmp(canon, "\\Device\\CdRom0\\", 15) != 0 &&
                strncasecmp(canon, "\\Device\\Harddisk0\\", 18) != 0)) {
        char shown[NC_STATE_XBE_PATH];
        nc_log(k_tag, "savestate program %s refused: %s", nc_io_printable(xbe_path, shown, sizeof shown),
               why ? why : "not on the disc or the hard disk");
        return false;
    }
    if (strcasecmp(canon, "\\Device\\CdRom0\\default.xbe") == 0) {
        nc_strlcpy(path, k_default_xbe, NC_CORE_PATH_MAX);
        core->kernel.boot_path[0] = 0;
        return true;
    }
    return set_path(core, path, canon);
}

// The load failed: the dashboard that isn't there, or a program that can't run.
static bool load_failed(const char *path)
{
    char host[NC_IO_PATH_MAX];
    if (strcasecmp(path, k_dashboard_xbe) == 0 && !nc_io_host_file(path, host, sizeof host))
        return fail(NC_FATAL_BOOT, "The dashboard isn't installed: its files (xboxdash.xbe and its folders) go on the "
                                   "hard disk's C: drive.");
    const char *file = strrchr(path, '\\');
    char text[CORE_PROGRAM_MAX];
    format_cut(text, sizeof text, "The game's program (%s) can't be loaded: it's damaged, or Morvo doesn't support it yet.",
             file ? file + 1 : path);
    return fail(NC_FATAL_BOOT, text);
}

// The host fault handler reaches the kernel through these: a fault inside a kernel routine leaves it
// through the routine's fault scope, and an unclaimed fault dumps the recent kernel calls first.
static NcKernel *g_fault_kernel;

static void core_call_fault(uint32_t va, bool write)
{
    nc_kernel_call_fault(g_fault_kernel, va, write);
}

static void core_fault_dump()
{
    nc_kernel_dump_recent(-1);
}

// The translator's hook question: device-access sites found by earlier faults. The GPU's code probes
// answer here too once the front end exists.
static bool core_hook_query(void *, uint32_t eip)
{
    if (nc_hle_probe_at(eip))
        return true;
    return nc_x86mmio_is_site(eip);
}

static bool core_device_read(void *, uint32_t addr, uint32_t size, uint64_t *value)
{
    return nc_x86mmio_read(addr, size, value);
}

void nc_core_kernel_outcalls()
{
    nc_kernel_outcalls = NcKernelOutcalls{
        .apu_spin_wait = nc_dev_apu_spin_wait,
        .nv2a_refresh = nc_dev_nv2a_refresh,
        .nv2a_display_mode = nc_dev_nv2a_display_mode,
        .nvnet_phy_init = nc_dev_nvnet_phy_init,
        .nvnet_link_state = nc_dev_nvnet_link_state,
        .gpu_trace = hle_host_gpu_trace,
        .dirty_top = nc_hle_dirty_top,
        .hitch_pause = hle_hitch_pause,
        .state_cpu_work = nc_state_cpu_work,
        .state_kernel = nc_state_kernel,
        .state_read_section = nc_state_read_section,
        .mods_host_patch = nc_mods_host_patch,
        .mods_host_key = nc_mods_host_key,
        .mods_poll = nc_mods_poll,
    };
}

bool nc_core_boot(NcCore *core, int disc_fd)
{
    nc_core_kernel_outcalls();
    memset(core, 0, sizeof *core);
    core->disc.fd = -1;
    g_boot = nullptr;
    // A state's kernel pool must land where the state's process record expects it.
    static NcStateInfo state;
    if (g_loadstate[0]) {
        if (!nc_state_read_info(g_loadstate, &state))
            return fail(NC_FATAL_STATE, "the savestate can't be read");
        nc_kernel_pool_for(nc_kern_state_kprocess(g_loadstate));
    }
    if (!nc_vm_init(&core->vm, ram_size()) || !nc_kernel_init(&core->kernel, &core->vm))
        return fail(NC_FATAL_BOOT, "The emulated console couldn't be set up.");
    nc_xbe_register(&core->kernel);
    g_fault_kernel = &core->kernel;
    nc_fault_hooks.call_fault = core_call_fault;
    nc_fault_hooks.dump = core_fault_dump;
    // A relaunch brings back the memory the previous title kept, and the display it handed over.
    if (g_relaunch == 1)
        nc_kernel_av_saved_set(nc_mm_keep_restore(&core->kernel));
    // The devices (NV2A, APU, USB, AC'97, network, catch-all window) start here, in that order, as they
    // join; each boot lays its windows and ports afresh, the GPU's window first.
    nc_mmio_reset();
    nc_port_reset();
    nc_hle_attach();
    nc_dev_nv2a_init();
    nc_dev_apu_init(&core->vm);
    nc_dev_ohci_init(&core->vm);
    nc_dev_aci_init(&core->vm);
    nc_net_start();   // once per process: the card sees the link from its first register access
    nc_dev_nvnet_init(&core->vm);
    nc_dev_misc_init();
    nc_dev_acpi_init(nc_dev_nv2a_vblanks);   // its status port shows the display's vertical-blank parity

    if (disc_fd >= 0) {
        if (!nc_disc_open(&core->disc, disc_fd)) {
            nc_close(disc_fd);
            core->disc.fd = -1;
            return fail(NC_FATAL_BOOT, "The game's file isn't an Xbox disc image.");
        }
        nc_mods_install(&core->disc);
    } else if (!g_dashboard && !g_loadstate[0]) {
        return fail(NC_FATAL_BOOT, g_disc_error[0] ? g_disc_error : "The game's file can't be opened.");
    }

    static char path[NC_CORE_PATH_MAX];
    nc_strlcpy(path, k_default_xbe, sizeof path);   // the disc's default program leaves the boot path empty
    if (g_dashboard)
        set_path(core, path, k_dashboard_xbe);
    if (g_loadstate[0] && !state_program(core, path, state.xbe_path))
        return fail(NC_FATAL_STATE, "the savestate can't be read");
    static uint8_t page[NC_LAUNCH_PAGE];
    bool launch_page = g_relaunch == 1 && !g_loadstate[0] && relaunch_choice(core, path, page);
    if (disc_fd >= 0)
        title_update(core, path);

    if (!nc_xbe_load(&core->vm, &core->disc, path, &core->kernel, &core->xbe))
        return load_failed(path);
    NcXbeInfo *xbe = &core->xbe;
    nc_kernel_title_loaded(&core->kernel, &core->disc, &xbe->file, xbe->fd, xbe->hdr.base, xbe->hdr.size_of_image);
    if (launch_page)
        nc_kernel_launch_page_restore(&core->kernel, page);
    nc_kernel_title_fixups(&core->kernel, &xbe->hdr);

    NcCpuConfig config = {};
    config.hook_query = core_hook_query;
    config.device_read = core_device_read;
    config.port_read = nc_kernel_port_read;
    config.guest_base = core->vm.base;
    config.sysop = nc_kernel_sysop;
    config.user = &core->kernel;
    config.idt_base = core->kernel.idt;
    config.idt_limit = NC_KIDT_LIMIT;
    core->cpu = nc_cpu_create(&config, core->kernel.kpcr);
    if (!core->cpu)
        return fail(NC_FATAL_BOOT, "The emulated CPU couldn't start.");
    nc_codewatch_init(&core->vm);
    nc_mods_bind(&core->vm, &xbe->hdr);

    // The first guest thread starts at the XBE's entry, with a stack of the header's commit rounded up
    // to 4 KiB and at least NC_CORE_BOOT_STACK.
    uint32_t stack = (uint32_t)(((uint64_t)xbe->stack_commit + 0xFFF) & ~0xFFFull);
    if (stack < NC_CORE_BOOT_STACK)
        stack = NC_CORE_BOOT_STACK;
    if (NcThread *boot = nc_kernel_boot_thread(&core->kernel, core->cpu, xbe->hdr.entry, stack)) {
        g_boot = &boot->context;
        nc_log(k_tag, "stage S1 entry %08x, stack %08x-%08x, fs %08x", xbe->hdr.entry, boot->stack_limit,
               boot->stack_base, core->kernel.kpcr);
    }
    if (!g_boot)
        return fail(NC_FATAL_BOOT, "The emulated CPU couldn't start.");
    core->kernel.after_sysop = nc_hle_after_sysop;
    nc_hle_boot(&core->kernel, &core->vm, core->cpu, g_boot);
    g_machine = {&core->kernel,    &core->disc,        &xbe->file,        xbe->fd, xbe->hdr.title_id,
                 nc_xbe_host_read, nc_mods_state_save, nc_mods_state_load};
    nc_state_attach(&g_machine);
    if (g_loadstate[0]) {
        if (const char *why = nc_state_load(g_loadstate)) {
            char text[NC_STATE_MSG + 64];
            format_cut(text, sizeof text, "The savestate couldn't be loaded: %s.", why);
            return fail(NC_FATAL_STATE, text);
        }
        nc_kernel_loaded_fixups(&core->kernel);
        nc_mods_after_load(&core->kernel, core->kernel.boot_path);
        g_boot = nc_kstate_start_context(&core->kernel);
        if (!g_boot)
            return fail(NC_FATAL_STATE, "The savestate couldn't be loaded: the state has no thread.");
    }
    return true;
}

void nc_core_run(NcCore *core)
{
    nc_state_debug_start();
    nc_kstate_resume(&core->kernel);
    nc_cpu_run(core->cpu, g_boot);
    NcKernel *k = &core->kernel;
    if (k->stop_requested)
        nc_log(k_tag, "stop: %s", k->stop_message);
    else
        nc_log(k_tag, "stop: guest executed HLT");
    const NcExport *first = k->first_ordinal ? nc_kernel_export(k->first_ordinal) : nullptr;
    uint32_t threads = 0;
    for (uint32_t i = 0; i < NC_MAX_THREADS; i++)
        threads += k->threads[i].state != NC_THREAD_FREE;
    nc_log(k_tag, "summary stage=%s kernel_calls=%llu first_call=%s threads=%u", k->first_ordinal ? "S2" : "S1",
           (unsigned long long)k->calls, first ? first->name : "-", threads);
}
