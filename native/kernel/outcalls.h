// What the kernel calls in the modules above it: the devices' answers to the HAL and to the kernel's
// fix-ups, the GPU event trace, the write tracking's tally, the stutter monitor's pause, the
// savestates' pause point and section reads, and the mods' file patches and poll. The kernel calls them
// through one record of function pointers that the console's boot fills (nc_core_kernel_outcalls), so
// that it neither includes nor links any of them; a null slot gives the neutral answer noted beside it.
//
// Threads: the record is filled at boot, before guest code runs, and only read afterwards. The slots run
// on the guest-CPU thread, but the trace, which any thread appends to (see gpu_trace.h), and the mods'
// file patches, which the kernel's reader thread takes too.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;
struct NcRd;

// The GPU event trace's kinds (gpu_trace.h).
enum NcGpuTraceKind : int32_t {
    NC_GTR_VBLANK = 1,        // vertical-blank count, bit 31 when early
    NC_GTR_PCRTC_CLR = 2,     // PCRTC status bits written
    NC_GTR_PMC_EN = 3,        // PMC interrupt enable written
    NC_GTR_INTR_CLR = 4,      // PGRAPH status bits written
    NC_GTR_FIFO = 5,          // PGRAPH FIFO access written
    NC_GTR_INCREMENT = 6,     // new flip read index
    NC_GTR_START = 7,         // PCRTC display start
    NC_GTR_TRAP = 8,          // kinds 8-11: the decoder's
    NC_GTR_FLIP_INC = 9,
    NC_GTR_FLIP_STALL = 10,
    NC_GTR_RESUME = 11,
    NC_GTR_DPC_QUEUE = 12,    // DeferredRoutine
    NC_GTR_DPC_RUN = 13,      // DeferredRoutine
    NC_GTR_DPC_REFUSED = 14,  // in_dpc << 8 | IRQL
    NC_GTR_ISR_RET = 15,      // the IRQL restored
    NC_GTR_IRQL = 16,         // op << 24 | thread slot << 16 | previous << 8 | new
    NC_GTR_KINDS
};

struct NcKernelOutcalls {
    // The audio unit: spins on a guest flag the audio frame thread sets (apu.h). Null: no wait.
    void (*apu_spin_wait)(const volatile uint32_t *flag);
    // The video timing: the refresh rate and the display mode the HAL sets (nv2a_vblank.h).
    void (*nv2a_refresh)(uint32_t hz);
    void (*nv2a_display_mode)(uint32_t pitch, uint32_t format, uint32_t hz, uint32_t fb);
    // The network adapter's PHY (nvnet.h): the kernel's PhyInitialize, and PhyGetLinkState (11 with
    // link, else 0; null: 0).
    void (*nvnet_phy_init)();
    uint32_t (*nvnet_link_state)();
    // The GPU event trace (gpu_trace.h): appends {guest now, kind, value} in push-buffer mode.
    void (*gpu_trace)(int kind, uint32_t value);
    // The write tracking (dirty.h): drains the fault tally: up to n physical page numbers, busiest first
    // (the lower slot wins a tie), counts in faults; returns how many (null: 0).
    uint32_t (*dirty_top)(uint32_t *pages, uint32_t *counts, uint32_t n);
    // The stutter monitor (hitch.h): the emulation paused: the gap up to the next swap is neither timed
    // nor reported.
    void (*hitch_pause)();
    // The savestates (state.h): the kernel's pause point hands a pending save or load its turn (reason 0
    // at a kernel entry, 1 with every guest thread waiting); the kernel's own sections save and load the
    // attached console's kernel (null: none attached).
    void (*state_cpu_work)(NcKernel *kernel, NcFrame *frame, int reason);
    NcKernel *(*state_kernel)();
    // The savestate container (container.h): calls fn for each section tagged tag (no CRC check): null,
    // or a message (null slot: "no savestates").
    const char *(*state_read_section)(const char *path, const char *tag,
                                      bool (*fn)(NcRd *rd, uint32_t version, void *user), void *user);
    // The mods (mods.h): lays the title-update patches of the host file path over a read of it that
    // landed in buf; the patch table's own copy of path when some patch concerns that host file, else null
    // (a stable name for a read that completes later on another thread); after every system op, acts once
    // per new vertical blank.
    void (*mods_host_patch)(const char *path, uint64_t offset, void *buf, uint64_t len);
    const char *(*mods_host_key)(const char *path);
    void (*mods_poll)();
};
extern NcKernelOutcalls nc_kernel_outcalls;

// The trace's append through the record, for the kernel's interrupt, IRQL and DPC paths.
inline void nc_kernel_gpu_trace(int kind, uint32_t value)
{
    if (nc_kernel_outcalls.gpu_trace)
        nc_kernel_outcalls.gpu_trace(kind, value);
}
