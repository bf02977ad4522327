// Host services for the GPU code.
#include "native/hle/host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/compat/compat.h"
#include "native/core/settings.h"
#include "native/core/vm.h"
#include "native/cpu/cpu.h"
#include "native/dev/apu/apu.h"
#include "native/hle/fatal.h"
#include "native/kernel/ke_time.h"

#define HOST_VA_TOP 0xFD000000u   // device windows and above: never copied

static struct {
    NcVm *vm;
    NcCpu *cpu;
    uint32_t holds;     // nesting depth of guest-time holds
    bool hold_on;       // the outermost hold froze guest time
    uint64_t hold_c0;   // host cycle counter at that freeze
} g_host;

HleHostCpu nc_hle_regs;

static thread_local bool t_vcpu;               // set on the guest-CPU thread by nc_hle_host_init
static std::atomic<uint8_t> g_flush;           // a whole-cache flush is pending
static std::atomic<uint32_t> g_flushes;
static std::atomic<int> g_render_scale{1};     // render-target scale factor, 1..4
static std::atomic<int> g_anisotropy{0};       // maximum anisotropy; 0 = off

// Must run on the guest-CPU thread: it marks the calling thread as the one whose holds count, and
// clears the hold depth.
void nc_hle_host_init(NcKernel *, NcVm *vm, NcCpu *cpu)
{
    g_host = {};
    g_host.vm = vm;
    g_host.cpu = cpu;
    t_vcpu = true;
}

const HleHostCpu *hle_host_cpu()
{
    return g_host.vm ? &nc_hle_regs : nullptr;
}

void hle_host_kick()
{
    if (g_host.cpu)
        nc_cpu_request_interrupt(g_host.cpu);
}

void hle_host_guest_hold(bool on)
{
    if (!t_vcpu || !g_host.cpu)
        return;
    if (on) {
        if (g_host.holds++ == 0) {
            g_host.hold_on = nc_ke_hold_begin();
            if (g_host.hold_on)
                g_host.hold_c0 = nc_cpu_host_cycles();
        }
        return;
    }
    // Inner releases only count down, and a surplus one is ignored so the depth can't wrap below
    // zero. If the outermost hold froze nothing, there is no time to correct.
    if (g_host.holds == 0 || --g_host.holds > 0 || !g_host.hold_on)
        return;
    g_host.hold_on = false;
    uint64_t c1 = nc_cpu_host_cycles(), held_ns = 0;
    uint64_t excluded = nc_ke_hold_end(&held_ns);
    if (!excluded || !held_ns)
        return;
    // Scales the cycles of the hold by the share of it that was excluded from guest time:
    // 3,000,000 cycles over 1,000,000 ns with 800,000 ns excluded add 2,400,000. The product can
    // pass 64 bits, hence the 128-bit step; held_ns is nonzero here.
    nc_cpu_cycle_offset_add(g_host.cpu, (uint64_t)((unsigned __int128)(c1 - g_host.hold_c0) * excluded / held_ns));
    // The audio unit's frames ran on through the hold: its sample counter keeps pace with them.
    nc_dev_apu_time_held(excluded);
}

void hle_host_code_changed()
{
    g_flush.store(1, std::memory_order_release);
}

void nc_hle_host_flush()
{
    // The plain load keeps the usual case, nothing pending, cheap. The exchange takes the request
    // before the flush starts, so one raised meanwhile stays pending for the next call.
    if (g_flush.load(std::memory_order_relaxed) && g_flush.exchange(0) && g_host.cpu) {
        g_flushes.fetch_add(1, std::memory_order_relaxed);
        nc_cpu_invalidate(g_host.cpu, 0, 0xFFFFF000u);
    }
}

void nc_hle_host_flush_discard()
{
    g_flush.store(0);
}

uint32_t hle_host_code_flushes()
{
    return g_flushes.load(std::memory_order_relaxed);
}

int hle_va_rw(uint32_t va, void *buf, size_t len, bool write)
{
    if (len == 0)
        return 0;
    if (!g_host.vm)
        return -1;
    const NcVm *vm = g_host.vm;
    uint8_t *p = (uint8_t *)buf;
    // 64-bit positions keep a range that runs past 4 GiB from wrapping to low addresses; it meets
    // the HOST_VA_TOP test instead.
    uint64_t at = va, end = (uint64_t)va + len;
    while (at < end) {
        if (at >= HOST_VA_TOP)
            return -1;
        uint32_t entry = vm->page_map[at >> 12];
        if (!(entry & 1))
            return -1;
        // A piece ends at the page boundary because neighbouring virtual pages may map to
        // unrelated physical ones: 0x20 bytes at 0x1FF0 go as 0x10 and 0x10.
        uint64_t piece = std::min<uint64_t>(end - at, NC_VM_PAGE - (at & (NC_VM_PAGE - 1)));
        uint32_t pa = (entry & ~(NC_VM_PAGE - 1)) | (uint32_t)(at & (NC_VM_PAGE - 1));
        // A mapped page outside RAM is passed over without an error: a write has no effect, and a
        // read leaves that part of buf as it was.
        if ((uint64_t)pa + piece <= vm->ram_size) {
            if (write) {
                memcpy(vm->ram_view + pa, p, piece);
                hle_host_mem_set_dirty(pa, (uint32_t)piece);
            } else {
                memcpy(p, vm->ram_view + pa, piece);
            }
        }
        at += piece;
        p += piece;
    }
    return 0;
}

bool hle_host_disc_stats(uint64_t *, uint64_t *, uint64_t *)
{
    return false;
}

void hle_host_gpu_lost(const char *text)
{
    nc_hle_set_fatal(NC_FATAL_GPU_LOST, text);
}

void hle_host_mem_set_dirty(uint32_t pa, uint32_t len)
{
    if (g_host.vm && len)
        nc_vm_host_wrote(g_host.vm, pa, len);
}

void nc_hle_set_render_scale(int s)
{
    g_render_scale = s < 2 ? 1 : s > 4 ? 4 : s;
}

void nc_hle_set_anisotropy(int a)
{
    // Rounds down to a supported step: 1 gives 0, 3 gives 2, 12 gives 8, and 16 or more gives 16.
    g_anisotropy = a > 15 ? 16 : a > 7 ? 8 : a > 3 ? 4 : a >= 2 ? 2 : 0;
}

int hle_host_render_scale()
{
    return g_render_scale;
}

int hle_host_anisotropy()
{
    return g_anisotropy;
}
