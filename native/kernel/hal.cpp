// HAL and executive exports: the return to the firmware and the relaunch through the launch data page,
// shutdown, the SMC's power-off and reset, the AV and SMBus answers, PCI space, the tray, the network PHY,
// DPC set-up and the exports that only need an answer.
#include "native/kernel/hal.h"

#include <cstdio>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include "native/compat/compat.h"
#include "native/core/disc.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/eeprom.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"
#include "native/kernel/mm.h"
#include "native/kernel/outcalls.h"

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_dbg = "Morvo-native-dbg";

static const char *const k_dash_xbe = "\\Device\\Harddisk0\\Partition2\\xboxdash.xbe";
static const char *const k_dash_launch = "\\Device\\Harddisk0\\Partition2;xboxdash.xbe";
static const char *const k_cdrom = "\\Device\\CdRom0";             // 14 characters
static const char *const k_partition = "\\Device\\Harddisk0\\Partition";   // 27, then a digit
#define CDROM_LEN 14
#define PARTITION_LEN 27

#define EE_AV_REGION 0x58     // EEPROM image: the factory AV region word
#define EE_VIDEO_FLAGS 0x94   // the user's video flags
#define SMC_ADDRESS 0x20      // SMBus address of the system management controller (read and write forms)
#define SMC_VERSION 1         // SMC commands
#define SMC_TRAY 3
#define SMC_AV_PACK 4
#define SMC_RESET_CONTROL 2   // SMC command written: power and reset
#define SMC_SCRATCH 0x0E      // SMC command read and written: the scratch register
#define SMC_RESET 0x01        // its values: reset, power cycle, power off
#define SMC_POWER_CYCLE 0x40
#define SMC_POWER_OFF 0x80
#define TRAY_DISC 0x60        // tray closed with a disc
#define TRAY_EMPTY 0x40       // tray closed, no disc
#define PCI_CONFIG_SPACE 256u // bytes of one function's configuration space
#define KDPC_BYTES 28u
#define KDPC_TYPE 19u
#define AV_MODE_50HZ 0x40000000u   // display mode bit: a 50 Hz mode

// Per AV pack setting (0 = not given, 1 standard, 2 S-video, 3 SCART, 4 VGA): the TV encoder's option-6
// code and the SMC's AV pack value.
#define AV_PACKS 5
static const uint8_t k_av_option6[AV_PACKS] = {4, 1, 6, 3, 5};
static const uint8_t k_av_smc[AV_PACKS] = {1, 6, 4, 0, 2};

static uint32_t g_av_saved;        // AV saved data address: a surface one title hands to the next
static uint32_t g_av_gets;         // AvGetSavedDataAddress calls, for its log cap
static uint32_t g_av_options;      // bit per TV encoder option 0..31 already logged
static uint32_t g_smc_version;     // next character of "P01" that SMC command 1 answers
static uint8_t g_smc_scratch;      // the SMC's scratch register (one byte)
static NcLogRate g_hal_rate;       // guest-repeatable HAL and AV lines: 10 per second

static uint32_t caller(NcKernel *kernel, NcFrame *frame)
{
    return frame ? nc_guest_u32(kernel->vm, nc_frame_gpr(frame, 4)) : 0;
}

static bool hal_log_ok()
{
    return nc_log_rate(&g_hal_rate, 10, nc_mono_ns());
}

// ---- launch data and relaunch

bool nc_kernel_relaunch_file(char *buf, size_t size)
{
    int n = snprintf(buf, size, "%s/../relaunch.bin", nc_io_hdd_root());
    return n > 0 && (size_t)n < size;
}

bool nc_kernel_relaunch_take(uint8_t page[NC_LAUNCH_PAGE])
{
    char file[NC_IO_PATH_MAX];
    if (!nc_kernel_relaunch_file(file, sizeof file))
        return false;
    // Non-blocking, so that a FIFO put in the file's place cannot hold up the boot.
    int fd = nc_open(file, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)NC_LAUNCH_PAGE &&
              nc_pread(fd, page, NC_LAUNCH_PAGE, 0) == (ssize_t)NC_LAUNCH_PAGE;
    nc_close(fd);
    nc_unlink(file);
    return ok;
}

// The page's launch path; false when its 520 bytes hold no terminator.
static bool launch_path(const uint8_t *page, char out[NC_LAUNCH_PATH_MAX])
{
    memcpy(out, page + NC_LAUNCH_PATH, NC_LAUNCH_PATH_MAX);
    if (memchr(out, 0, NC_LAUNCH_PATH_MAX))
        return true;
    out[0] = 0;
    return false;
}

bool nc_kernel_launch_xbe(const uint8_t *page, char *xbe, size_t size, const char **why)
{
    const char *dummy;
    why = why ? why : &dummy;
    char path[NC_LAUNCH_PATH_MAX];
    *why = "it has no terminator in its 520 bytes";
    if (!launch_path(page, path))
        return false;
    size_t dev;
    if (strncasecmp(path, k_cdrom, CDROM_LEN) == 0)
        dev = CDROM_LEN;
    else if (strncasecmp(path, k_partition, PARTITION_LEN) == 0 && path[PARTITION_LEN] >= '1' &&
             path[PARTITION_LEN] <= '5')
        dev = PARTITION_LEN + 1;
    else {
        *why = "it names no program on the disc or the hard disk's partitions 1 to 5";
        return false;
    }
    // The device, a separator unless one follows, and the rest with ';' as '\': at most one character
    // more than the launch path.
    char joined[NC_LAUNCH_PATH_MAX + 1];
    memcpy(joined, path, dev);
    size_t n = dev;
    if (path[dev] != ';' && path[dev] != '\\')
        joined[n++] = '\\';
    for (const char *p = path + dev; *p; p++)
        joined[n++] = *p == ';' ? '\\' : *p;
    joined[n] = 0;
    const char *rest;
    if (const char *refused = nc_io_launch_path(joined, xbe, size)) {
        *why = refused;
        return false;
    }
    nc_io_device_of(xbe, &rest);
    *why = "it names no program after the device";
    return rest[0] != 0;
}

void nc_kernel_launch_page_restore(NcKernel *kernel, const uint8_t *page)
{
    uint32_t slot = nc_kernel_data_export(kernel, "LaunchDataPage");
    uint32_t va = slot ? nc_mm_contig_alloc(kernel, NC_LAUNCH_PAGE) : 0;
    if (!va || !nc_guest_write(kernel->vm, va, page, NC_LAUNCH_PAGE) || !nc_guest_write(kernel->vm, slot, &va, 4))
        nc_log(k_tag, "relaunch: no launch data page for the title");
}

uint32_t nc_kernel_av_saved()
{
    return g_av_saved;
}

void nc_kernel_av_saved_set(uint32_t address)
{
    g_av_saved = address;
}

// Whether a launch page asks for a relaunch that can happen; xbe gets the program to start, and a
// dashboard launch has its page's path rewritten to the dashboard's.
static bool relaunch_target(uint8_t *page, char *xbe, size_t size)
{
    char path[NC_LAUNCH_PATH_MAX], host[NC_IO_PATH_MAX];
    bool named = launch_path(page, path);
    if (named && (path[0] == 0 || strcasecmp(path, k_dash_xbe) == 0) &&
        nc_rd32(page + NC_LAUNCH_TYPE) == NC_LAUNCH_DASHBOARD && nc_rd32(page + NC_LAUNCH_DATA) != 0 &&
        nc_io_host_file(k_dash_xbe, host, sizeof host)) {
        memset(page + NC_LAUNCH_PATH, 0, NC_LAUNCH_PATH_MAX);
        memcpy(page + NC_LAUNCH_PATH, k_dash_launch, strlen(k_dash_launch));
        nc_strlcpy(xbe, k_dash_xbe, size);
        return true;
    }
    const char *why;
    if (!nc_kernel_launch_xbe(page, xbe, size, &why)) {
        char shown[NC_LAUNCH_PATH_MAX];
        if (named && path[0])
            nc_log(k_tag, "relaunch: launch path %s refused: %s", nc_io_printable(path, shown, sizeof shown), why);
        return false;
    }
    return strcasecmp(xbe, k_dash_xbe) != 0 &&
           (strncasecmp(xbe, k_cdrom, CDROM_LEN) == 0 || nc_io_host_file(xbe, host, sizeof host));
}

// HalReturnToFirmware(Routine): a quick reboot (2) with a launch page relaunches; everything else, and
// a relaunch whose file can't be written, returns to the firmware. Either way the guest stops.
static uint64_t HalReturnToFirmware(NcKernel *kernel, NcFrame *frame, const uint32_t *a)
{
    uint32_t routine = a[0];
    uint32_t slot = nc_kernel_data_export(kernel, "LaunchDataPage");
    uint32_t page_va = slot ? nc_guest_u32(kernel->vm, slot) : 0;
    uint8_t page[NC_LAUNCH_PAGE];
    bool have = page_va && nc_guest_read(kernel->vm, page_va, page, sizeof page);
    char xbe[NC_IO_PATH_MAX], file[NC_IO_PATH_MAX] = "relaunch.bin";
    if (routine == 2 && have && relaunch_target(page, xbe, sizeof xbe)) {
        if (nc_kernel_relaunch_file(file, sizeof file) && nc_write_file_atomic(file, page, sizeof page) == 0) {
            kernel->relaunch = 1;
            nc_mm_keep_drop(page_va);
            nc_mm_keep_save(kernel, g_av_saved);
            nc_kernel_request_stop(kernel, frame, "relaunch into %s (launch type %u)", xbe,
                                   nc_rd32(page + NC_LAUNCH_TYPE));
            return 0;
        }
        nc_log(k_tag, "relaunch: can't write %s", file);
    }
    char path[NC_LAUNCH_PATH_MAX] = "";
    if (have)
        launch_path(page, path);
    kernel->to_firmware = 1;
    nc_kernel_request_stop(kernel, frame, "title returned to the firmware (routine %u%s%s)", routine,
                           have ? ", launch path " : "", path);
    return 0;
}

static uint64_t HalInitiateShutdown(NcKernel *kernel, NcFrame *frame, const uint32_t *)
{
    kernel->to_firmware = 1;
    nc_kernel_request_stop(kernel, frame, "title shut the console down");
    return 0;
}

// KeBugCheckEx(BugCheckCode, Parameter1..4): the guest stops, naming the code, its parameters and caller.
static uint64_t KeBugCheckEx(NcKernel *kernel, NcFrame *frame, const uint32_t *a)
{
    nc_kernel_request_stop(kernel, frame, "KeBugCheckEx(%08x, %08x, %08x, %08x, %08x) from %08x", a[0], a[1], a[2],
                           a[3], a[4], caller(kernel, frame));
    return 0;
}

static uint64_t DbgBreakPoint(NcKernel *kernel, NcFrame *frame, const uint32_t *)
{
    static NcLogRate s_rate;
    if (nc_log_rate(&s_rate, 10, nc_mono_ns()))
        nc_log(k_tag_dbg, "DbgBreakPoint from %08x", caller(kernel, frame));
    return 0;
}

// DbgBreakPointWithStatus(Status): as DbgBreakPoint, with the status in the line.
static uint64_t DbgBreakPointWithStatus(NcKernel *kernel, NcFrame *frame, const uint32_t *a)
{
    static NcLogRate s_rate;
    if (nc_log_rate(&s_rate, 10, nc_mono_ns()))
        nc_log(k_tag_dbg, "DbgBreakPointWithStatus(%08x) from %08x", a[0], caller(kernel, frame));
    return 0;
}

// ---- AV

static uint32_t av_pack()
{
    int32_t pack = nc_kernel_eeprom_overrides().av_pack;
    return pack >= 1 && pack < AV_PACKS ? (uint32_t)pack : 0;
}

static uint64_t AvGetSavedDataAddress(NcKernel *, NcFrame *, const uint32_t *)
{
    if (g_av_gets < 4) {
        g_av_gets++;
        nc_log(k_tag, "AvGetSavedDataAddress: %08x", g_av_saved);
    }
    return g_av_saved;
}

static uint64_t AvSetSavedDataAddress(NcKernel *, NcFrame *, const uint32_t *a)
{
    if (hal_log_ok())
        nc_log(k_tag, "AvSetSavedDataAddress %08x", a[0]);
    g_av_saved = a[0];
    return 0;
}

// AvSendTVEncoderOption(RegisterBase, Option, Param, Result): option 6 answers the AV region, the video
// flags and the pack; the others 0.
static uint64_t AvSendTVEncoderOption(NcKernel *kernel, NcFrame *, const uint32_t *a)
{
    uint32_t option = a[1], answer = 0;
    if (option == 6) {
        const uint8_t *ee = nc_eeprom_image(kernel);
        answer = (nc_rd32(ee + EE_AV_REGION) & 0x00C00F00u) | (nc_rd32(ee + EE_VIDEO_FLAGS) & 0xFFFFF000u) |
                 k_av_option6[av_pack()];
    }
    if (option < 32 && !(g_av_options & (1u << option))) {
        g_av_options |= 1u << option;
        nc_log(k_tag, "av: TV encoder option %u param %08x -> %08x", option, a[2], answer);
    }
    if (a[3])
        nc_guest_write(kernel->vm, a[3], &answer, 4);
    return 0;
}

// AvSetDisplayMode(RegisterBase, Step, Mode, Format, Pitch, FrameBuffer).
static uint64_t AvSetDisplayMode(NcKernel *, NcFrame *, const uint32_t *a)
{
    if (hal_log_ok())
        nc_log(k_tag, "av: display mode %08x format %08x pitch %u fb %08x", a[2], a[3], a[4], a[5]);
    if (a[2]) {
        uint32_t hz = a[2] & AV_MODE_50HZ ? 50 : 60;
        if (nc_kernel_outcalls.nv2a_refresh)
            nc_kernel_outcalls.nv2a_refresh(hz);
        if (nc_kernel_outcalls.nv2a_display_mode)
            nc_kernel_outcalls.nv2a_display_mode(a[4], a[3], hz, a[5]);
    }
    return 0;
}

// ---- HAL devices

// HalReadWritePCISpace(Bus, Slot, Register, Buffer, Length, Write): no device answers; reads see zeros.
static uint64_t HalReadWritePCISpace(NcKernel *kernel, NcFrame *, const uint32_t *a)
{
    uint32_t length = a[4];
    if (hal_log_ok())
        nc_log(k_tag, "hal: PCI %s bus %u slot %u reg %02x len %u", a[5] ? "write" : "read", a[0], a[1], a[2], length);
    if (a[5])
        return 0;
    if (length > PCI_CONFIG_SPACE) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "%s: a guest value fails %s; dropped", "hal", "PCI length");
        return 0;
    }
    static const uint8_t k_zero[PCI_CONFIG_SPACE] = {};
    nc_guest_write(kernel->vm, a[3], k_zero, length);
    return 0;
}

static uint32_t tray_state(const NcKernel *kernel)
{
    return kernel->disc && kernel->disc->fd >= 0 ? TRAY_DISC : TRAY_EMPTY;
}

// HalReadSMBusValue(Address, Command, WordFlag, Value): only the SMC answers.
static uint64_t HalReadSMBusValue(NcKernel *kernel, NcFrame *, const uint32_t *a)
{
    uint32_t value = 0;
    if ((a[0] & 0xFE) == SMC_ADDRESS) {
        if (a[1] == SMC_VERSION) {
            value = (uint8_t)"P01"[g_smc_version];
            g_smc_version = (g_smc_version + 1) % 3;
        } else if (a[1] == SMC_TRAY) {
            value = tray_state(kernel);
        } else if (a[1] == SMC_SCRATCH) {
            value = g_smc_scratch;
        } else if (a[1] == SMC_AV_PACK) {
            value = k_av_smc[av_pack()];
        }
    }
    if (a[3])
        nc_guest_write(kernel->vm, a[3], &value, 4);
    return 0;
}

// HalReadSMCTrayState(State, Count).
static uint64_t HalReadSMCTrayState(NcKernel *kernel, NcFrame *, const uint32_t *a)
{
    uint32_t state = tray_state(kernel), count = 0;
    if (a[0])
        nc_guest_write(kernel->vm, a[0], &state, 4);
    if (a[1])
        nc_guest_write(kernel->vm, a[1], &count, 4);
    return 0;
}

// HalWriteSMBusValue(Address, Command, WriteWord, Value): the SMC's power and reset control stops the
// guest (a power-off ends the run, a reset or power cycle starts the title again); other writes are taken
// and do nothing.
static uint64_t HalWriteSMBusValue(NcKernel *kernel, NcFrame *frame, const uint32_t *a)
{
    if ((a[0] & 0xFE) == SMC_ADDRESS && a[1] == SMC_SCRATCH)
        g_smc_scratch = (uint8_t)a[3];
    if ((a[0] & 0xFE) != SMC_ADDRESS || a[1] != SMC_RESET_CONTROL)
        return 0;
    uint32_t value = a[3] & 0xFF;
    if (value & SMC_POWER_OFF) {
        kernel->to_firmware = 1;
        nc_kernel_request_stop(kernel, frame, "the title powered the console off");
    } else if (value & (SMC_RESET | SMC_POWER_CYCLE)) {
        kernel->reset = 1;
        nc_kernel_request_stop(kernel, frame, "the title reset the console");
    }
    return 0;
}

// HalWriteSMCScratchRegister(ScratchRegister): the SMC write of the scratch register, which
// HalReadSMBusValue then reads back; the SMC's register is one byte.
static uint64_t HalWriteSMCScratchRegister(NcKernel *, NcFrame *, const uint32_t *a)
{
    g_smc_scratch = (uint8_t)a[0];
    return 0;
}

static uint64_t HalNothing(NcKernel *, NcFrame *, const uint32_t *)
{
    return 0;
}

static uint64_t FscGetCacheSize(NcKernel *, NcFrame *, const uint32_t *)
{
    return 16;
}

static uint64_t KeFloatingPointState(NcKernel *, NcFrame *, const uint32_t *)
{
    return 0;
}

static uint64_t PhyGetLinkState(NcKernel *, NcFrame *, const uint32_t *)
{
    return nc_kernel_outcalls.nvnet_link_state ? nc_kernel_outcalls.nvnet_link_state() : 0;
}

static uint64_t PhyInitialize(NcKernel *, NcFrame *, const uint32_t *)
{
    if (nc_kernel_outcalls.nvnet_phy_init)
        nc_kernel_outcalls.nvnet_phy_init();
    return 0;
}

// KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext): the 28-byte DPC record.
static uint64_t KeInitializeDpc(NcKernel *kernel, NcFrame *, const uint32_t *a)
{
    uint8_t dpc[KDPC_BYTES] = {KDPC_TYPE};
    memcpy(dpc + 12, &a[1], 4);
    memcpy(dpc + 16, &a[2], 4);
    nc_guest_write(kernel->vm, a[0], dpc, sizeof dpc);
    return 0;
}

void nc_ex_register(NcKernel *kernel)
{
    g_av_saved = 0;
    g_av_gets = 0;
    g_av_options = 0;
    g_smc_version = 0;
    g_smc_scratch = 0;
    g_hal_rate.window_ns.store(0);
    g_hal_rate.count.store(0);

    nc_kernel_impl(kernel, "HalReturnToFirmware", HalReturnToFirmware);
    nc_kernel_impl(kernel, "HalInitiateShutdown", HalInitiateShutdown);
    nc_kernel_impl(kernel, "KeBugCheckEx", KeBugCheckEx);
    nc_kernel_impl(kernel, "DbgBreakPoint", DbgBreakPoint);
    nc_kernel_impl(kernel, "DbgBreakPointWithStatus", DbgBreakPointWithStatus);
    nc_kernel_impl(kernel, "AvGetSavedDataAddress", AvGetSavedDataAddress);
    nc_kernel_impl(kernel, "AvSetSavedDataAddress", AvSetSavedDataAddress);
    nc_kernel_impl(kernel, "AvSendTVEncoderOption", AvSendTVEncoderOption);
    nc_kernel_impl(kernel, "AvSetDisplayMode", AvSetDisplayMode);
    nc_kernel_impl(kernel, "HalReadWritePCISpace", HalReadWritePCISpace);
    nc_kernel_impl(kernel, "HalReadSMBusValue", HalReadSMBusValue);
    nc_kernel_impl(kernel, "HalReadSMCTrayState", HalReadSMCTrayState);
    nc_kernel_impl(kernel, "HalRegisterShutdownNotification", HalNothing);
    nc_kernel_impl(kernel, "HalIsResetOrShutdownPending", HalNothing);
    nc_kernel_impl(kernel, "HalWriteSMBusValue", HalWriteSMBusValue);
    nc_kernel_impl(kernel, "HalWriteSMCScratchRegister", HalWriteSMCScratchRegister);
    nc_kernel_impl(kernel, "HalEnableSecureTrayEject", HalNothing);
    nc_kernel_impl(kernel, "FscSetCacheSize", HalNothing);
    nc_kernel_impl(kernel, "KeStallExecutionProcessor", HalNothing);
    nc_kernel_impl(kernel, "FscGetCacheSize", FscGetCacheSize);
    nc_kernel_impl(kernel, "FscInvalidateIdleBlocks", HalNothing);
    nc_kernel_impl(kernel, "PhyGetLinkState", PhyGetLinkState);
    nc_kernel_impl(kernel, "PhyInitialize", PhyInitialize);
    nc_kernel_impl(kernel, "KeSaveFloatingPointState", KeFloatingPointState);
    nc_kernel_impl(kernel, "KeRestoreFloatingPointState", KeFloatingPointState);
    nc_kernel_impl(kernel, "KeInitializeDpc", KeInitializeDpc);
}
