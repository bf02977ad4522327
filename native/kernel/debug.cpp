// Debug output and prompts, bug checks and failed-check reports (RtlAssert, RtlRip) of the title, the
// debugger's symbol calls, and the kernel's side of a title's start.
#include "native/kernel/kernel.h"

#include <atomic>
#include <cstdio>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/eeprom.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/mm.h"
#include "native/kernel/object.h"
#include "native/kernel/rtl_printf.h"

static const char *const k_tag_dbg = "Morvo-native-dbg";

#define NC_DBG_FORMAT_MAX 512   // the console's text buffer, with the terminator
// A guest that prints in a loop must not flood the log, but a title's or a test program's burst of lines
// is its output: the cap is far above any burst, and what it drops is counted in the log.
#define NC_DBG_LINES_PER_SECOND 1000
#define NC_DBG_REPORT_PART 128    // characters kept of each string of an assertion or RIP report, with the terminator

static NcLogRate g_dbg_rate;
static std::atomic<uint32_t> g_dbg_dropped;

// One line of the title's debug output, its line breaks at the end dropped, under the output's rate cap.
static void print_line(char *out, size_t len)
{
    while (len && (out[len - 1] == '\r' || out[len - 1] == '\n'))
        out[--len] = 0;
    if (!nc_log_rate(&g_dbg_rate, NC_DBG_LINES_PER_SECOND, nc_mono_ns())) {
        g_dbg_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (uint32_t dropped = g_dbg_dropped.exchange(0, std::memory_order_relaxed))
        nc_log(k_tag_dbg, "%u lines dropped (more than %u a second)", dropped, NC_DBG_LINES_PER_SECOND);
    nc_log(k_tag_dbg, "%s", out);
}

static uint64_t DbgPrint(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    // The console's text buffer holds NC_DBG_FORMAT_MAX bytes; what is longer is cut. A format or argument
    // that is not mapped ends the line where it stands: the debug output never stops the title.
    char out[NC_DBG_FORMAT_MAX];
    NcFormatOut to = {out, 0, sizeof out - 1, true, true};
    NcFormatted r = nc_rtl_format(kernel->vm, args[0], nc_frame_gpr(frame, 4) + 8, to);
    size_t len = r.length < sizeof out - 1 ? (size_t)r.length : sizeof out - 1;
    out[len] = 0;
    print_line(out, len);
    return 0;
}

// DbgPrompt(Prompt, Response, MaximumResponseLength): the prompt goes to the debug output as it stands
// (no format); no debugger answers, so no character is read and Response is left alone.
static uint64_t DbgPrompt(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    char out[NC_DBG_FORMAT_MAX] = "";
    size_t len = args[0] ? nc_guest_str(kernel->vm, args[0], out, sizeof out) : 0;
    print_line(out, len);
    return 0;
}

// DbgLoadImageSymbols(FileName, ImageBase, ProcessId), DbgUnLoadImageSymbols: for a debugger, which no
// console here has.
static uint64_t DbgImageSymbols(NcKernel *, NcFrame *, const uint32_t *)
{
    return 0;
}

static uint64_t KeBugCheck(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    nc_kernel_request_stop(kernel, frame, "KeBugCheck(%08x) from %08x", args[0],
                           nc_guest_u32(kernel->vm, nc_frame_gpr(frame, 4)));
    return 0;
}

// A guest string of a failure report: "(null)" for a null pointer, cut to fit the report.
static void report_str(NcKernel *kernel, uint32_t va, char *out, size_t max)
{
    if (va)
        nc_guest_str(kernel->vm, va, out, max);
    else
        snprintf(out, max, "(null)");
}

// A failed check of the title: its report goes to the debug output, as the console prints it, and the
// guest stops, as at the break that follows on the console with no debugger to continue it.
static void report_failure(NcKernel *kernel, NcFrame *frame, const char *name, const char *text)
{
    nc_log(k_tag_dbg, "%s", text);
    nc_kernel_request_stop(kernel, frame, "%s from %08x: %s", name, nc_guest_u32(kernel->vm, nc_frame_gpr(frame, 4)),
                           text);
}

// RtlAssert(FailedAssertion, FileName, LineNumber, Message); Message may be null.
static uint64_t RtlAssert(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    char expr[NC_DBG_REPORT_PART], file[NC_DBG_REPORT_PART], message[NC_DBG_REPORT_PART] = "";
    report_str(kernel, args[0], expr, sizeof expr);
    report_str(kernel, args[1], file, sizeof file);
    if (args[3])
        nc_guest_str(kernel->vm, args[3], message, sizeof message);
    char text[NC_DBG_FORMAT_MAX];
    snprintf(text, sizeof text, "assertion failed: %s%s%s (%s line %u)", message, message[0] ? ": " : "", expr,
             file, args[2]);
    report_failure(kernel, frame, "RtlAssert", text);
    return 0;
}

// RtlRip(ApiName, Expression, Message): a title's fatal error report; any part may be null.
static uint64_t RtlRip(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    char part[3][NC_DBG_REPORT_PART] = {};
    for (int i = 0; i < 3; i++)
        if (args[i])
            nc_guest_str(kernel->vm, args[i], part[i], sizeof part[i]);
    char text[NC_DBG_FORMAT_MAX];
    snprintf(text, sizeof text, "RIP: %s%s%s%s%s", part[0], part[0][0] ? ": " : "", part[1],
             part[1][0] && part[2][0] ? " " : "", part[2]);
    report_failure(kernel, frame, "RtlRip", text);
    return 0;
}

void nc_dbg_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "DbgPrint", DbgPrint);
    nc_kernel_impl(kernel, "DbgPrompt", DbgPrompt);
    nc_kernel_impl(kernel, "DbgLoadImageSymbols", DbgImageSymbols);
    nc_kernel_impl(kernel, "DbgUnLoadImageSymbols", DbgImageSymbols);
    nc_kernel_impl(kernel, "KeBugCheck", KeBugCheck);
    nc_kernel_impl(kernel, "RtlAssert", RtlAssert);
    nc_kernel_impl(kernel, "RtlRip", RtlRip);
}

void nc_kernel_title_loaded(NcKernel *kernel, NcDisc *disc, NcDiscFile *xbe_file, int32_t fd, uint32_t base,
                            uint32_t image_size)
{
    kernel->disc = disc;
    kernel->xbe_file = xbe_file;
    kernel->xbe_fd = fd;
    kernel->xbe_base = base;
    kernel->xbe_size = image_size;
    nc_mm_note_image(base, image_size);

    uint32_t flags = nc_guest_u32(kernel->vm, nc_guest_u32(kernel->vm, base + 0x118) + 0xA0);
    kernel->region = (flags & 1) ? 1 : (flags & 2) ? 2 : (flags & 4) ? 4 : 1;

    const char *path = kernel->boot_path[0] ? kernel->boot_path : "\\Device\\CdRom0\\default.xbe";
    uint32_t name = nc_kernel_data_export(kernel, "XeImageFileName");
    size_t plen = strlen(path);
    uint32_t block = name ? nc_pool_alloc(kernel, plen + 1) : 0;
    if (block && nc_guest_write(kernel->vm, block, path, plen + 1)) {
        uint16_t lens[2] = {(uint16_t)plen, (uint16_t)(plen + 1)};
        nc_guest_write(kernel->vm, name, lens, 4);
        nc_guest_write(kernel->vm, name + 4, &block, 4);
    }

    if (fd >= 0 && !strstr(kernel->boot_path, "\\$u\\")) {
        char dir[NC_BOOT_PATH_MAX];
        snprintf(dir, sizeof dir, "%s", kernel->boot_path);
        char *cut = strrchr(dir, '\\');
        if (cut && cut != dir) {
            *cut = 0;
            nc_io_set_launch_dir(dir);
        }
    }

    if (nc_kernel_data_export(kernel, "XboxHDKey"))
        nc_kernel_set_hd_key(kernel);
}
