#include "native/hle/glue.h"

#include "hw/xbox/hle/core/probe.h"
#include "hw/xbox/hle/core/title.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "native/hle/dirty.h"
#include "native/hle/fatal.h"
#include "native/hle/host.h"
#include "hw/xbox/hle/vk/render/pipeasync.h"
#include "native/core/log.h"
#include "native/core/vm.h"
#include "native/cpu/cpu.h"
#include "native/kernel/kernel.h"
#include "native/kernel/mm.h"

#include <cstdio>

static const char *const k_tag = "Morvo-native-hle";

#define GLUE_KEPT_MAX 8   // kept ranges a boot restores

static bool g_pipe_async = true;      // compile pipelines off the render thread
static bool g_pipe_prebuild = true;   // build recorded pipelines before the game starts

// System op 30 that no device site claimed: a code probe's hit (or a hook left from before).
static void probe_hook(NcKernel *kernel, NcFrame *frame)
{
    HleHostCpu &r = nc_hle_regs;
    r.eax = nc_frame_gpr(frame, 0);
    r.ecx = nc_frame_gpr(frame, 1);
    r.edx = nc_frame_gpr(frame, 2);
    r.ebx = nc_frame_gpr(frame, 3);
    r.esp = nc_frame_gpr(frame, 4);
    r.ebp = nc_frame_gpr(frame, 5);
    r.esi = nc_frame_gpr(frame, 6);
    r.edi = nc_frame_gpr(frame, 7);
    r.pc = nc_frame_eip(frame);
    r.eflags = nc_frame_eflags(frame);
    r.fs_base = kernel->kpcr;
    if (hle_probe_at(r.pc))
        hle_probe_hit(&r);
    nc_frame_bypass_hook(frame);
}

bool nc_hle_probe_at(uint32_t eip)
{
    return hle_probe_at(eip);
}

void nc_hle_attach()
{
    hle_pb_attach();
}

void nc_hle_boot(NcKernel *kernel, NcVm *vm, NcCpu *cpu, const NcContext *boot)
{
    nc_hle_regs = {};
    nc_hle_host_init(kernel, vm, cpu);
    nc_hle_dirty_init(vm);
    hle_guestmem_init(vm->ram_view, vm->ram_size, 0);
    hle_init();
    // Memory a previous title kept holds what the GPU may have cached: it counts as written.
    uint32_t addrs[GLUE_KEPT_MAX], lens[GLUE_KEPT_MAX];
    uint32_t kept = nc_mm_kept(addrs, lens, GLUE_KEPT_MAX);
    for (uint32_t i = 0; i < kept; i++)
        hle_host_mem_set_dirty(addrs[i], lens[i]);
    if (hle_posture() != HLE_POSTURE_REPLACE) {
        nc_log(k_tag, "HLE GPU off (MORVO_HLE_MODE unset)");
        return;
    }
    nc_hle_regs.esp = (uint32_t)boot->gpr[4];
    nc_hle_regs.pc = (uint32_t)boot->eip;
    nc_hle_regs.eflags = 0x202;
    nc_hle_regs.fs_base = kernel->kpcr;
    // A new title with a usable header: the GPU (device, ring, timeline, render thread, display), then
    // its decoder.
    if (hle_title_start()) {
        hle_gpu_start();
        hle_pb_start();
        hle_host_code_changed();
        hle_host_kick();
    }
    nc_hle_host_flush_discard();
    kernel->hook = probe_hook;
    // A renderer that could not start leaves its reason: the one message the user gets about it.
    if (const char *why = hle_back_unavailable()) {
        char text[NC_FATAL_MAX];
        snprintf(text, sizeof text, "The renderer can't start: %s.", why);
        nc_log(k_tag, "can't run the title: %s", why);
        nc_hle_set_fatal(NC_FATAL_HLE, text);
    }
    if (hle_pb_active()) {
        // Memory kept across a relaunch first receives what the GPU drew there.
        kernel->keep = hle_pbd_keep;
        kernel->keep_wait = hle_pbd_keep_wait;
        nc_log(k_tag, "title %08x in push-buffer mode", hle_title()->xbe.title_id);
    } else {
        nc_log(k_tag, "title %08x: no push-buffer mode, nothing is drawn", hle_title()->xbe.title_id);
    }
}

void nc_hle_after_sysop(NcKernel *)
{
    nc_hle_host_flush();
    nc_hle_watch_rearm();
}

bool nc_hle_pb_active()
{
    return hle_pb_active();
}

void nc_hle_set_pipeline_options(bool async, bool prebuild)
{
    g_pipe_async = async;
    g_pipe_prebuild = prebuild;
    hle_pipe_set_options(async, prebuild);
}

void nc_hle_pipeline_options(bool *async, bool *prebuild)
{
    *async = g_pipe_async;
    *prebuild = g_pipe_prebuild;
}
