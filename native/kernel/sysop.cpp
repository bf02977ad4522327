// The system-op handler: what the kernel does for every exit of translated code (ports, interrupt flag,
// software interrupts with the kernel calls and the debug service, control registers, CPUID, the
// interrupt poll, device-access hooks), the fixed sequence after every op, the pause point, the clock
// check between clock-thread ticks, the residency guard for host accesses to guest pages and the
// periodic statistics report with its debugging hooks.
#include "native/kernel/kernel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/props.h"
#include "native/cpu/cpu.h"
#include "native/kernel/ke_time.h"
#include "native/state/state.h"

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_frontier = "Morvo-native-frontier";
static const char *const k_tag_dbg = "Morvo-native-dbg";
static const char *const k_tag_irq = "Morvo-native-irq";
static const char *const k_tag_stats = "Morvo-native-stats";
static const char *const k_tag_peek = "Morvo-native-peek";

#define NC_STATS_EVERY 4096             // ops between statistics checks
#define NC_STATS_PERIOD_NS 5000000000ull
#define NC_INT_EIPS 512                 // interrupt-poll exits counted per guest EIP
#define NC_INT_EIP_PROBES 16
#define NC_DBG_LINES 200                // INT 2Dh lines logged over the life of the process
#define NC_DBG_TEXT 255
#define NC_SLOW_OP_NS 4000000ull        // a system op this long (host time) is noted with NC_IRQ_SCHED
#define NC_PEEK_MAX 256

NcSchedStats g_nc_sched;
volatile int g_nc_in_sysop;
uint64_t g_kcalls;
uint32_t g_kcount[NC_KERNEL_ORDINALS];

static uint64_t g_sysop_kind[32];      // per op & 31
static uint64_t g_sysops;
static struct {
    uint32_t eip;
    uint32_t count;
} g_int_eips[NC_INT_EIPS];
static uint64_t g_pause_c0;            // host cycles when the current pause began

// Report baselines.
static uint64_t g_report_ns;           // 0 = no report yet
static uint64_t g_base_ticks, g_base_page_faults, g_base_mmio, g_base_apu, g_base_commits, g_base_decommits;
static uint64_t g_base_faults[4];
static int g_irq_sched = -1;           // NC_IRQ_SCHED, -1 = not read
static NcLogRate g_slow_rate;
static std::atomic<uint32_t> g_dbg_lines;
static char g_ncdump[NC_PROP_VALUE_MAX];
static bool g_ncdump_seen;
static char g_ncresume[NC_PROP_VALUE_MAX];

struct NcCpuidLeaf {
    uint32_t eax, ebx, ecx, edx;
};
static const NcCpuidLeaf k_cpuid[3] = {
    {2, 0x756E6547, 0x6C65746E, 0x49656E69},   // "GenuineIntel"
    {0x0000068A, 0, 0, 0x0383F9FF},
    {0x03020101, 0, 0, 0x0C040843},
};

static uint8_t kpcr_irql(NcKernel *kernel)
{
    uint8_t irql = 0;
    nc_guest_read(kernel->vm, NC_KPCR_IRQL, &irql, 1);
    return irql;
}

static void stop_op(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t eip)
{
    uint8_t b[3] = {};
    for (uint32_t i = 0; i < 3; i++)
        nc_guest_read(kernel->vm, eip + i, &b[i], 1);
    nc_kernel_request_stop(kernel, frame, "system op %d at %08x (%02x %02x %02x)", (int)op, eip, b[0], b[1], b[2]);
}

static void port_op(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t eip, uint32_t len)
{
    uint8_t b[16] = {};
    nc_guest_read(kernel->vm, eip, b, len < sizeof b ? len : sizeof b);
    uint32_t i = 0;
    int size = 4;
    while (i + 1 < sizeof b && (b[i] == 0x2E || b[i] == 0x3E || b[i] == 0x66 || b[i] == 0xF2 || b[i] == 0xF3)) {
        if (b[i] == 0x66)
            size = 2;
        i++;
    }
    uint8_t opcode = b[i];
    if (opcode == 0xE4 || opcode == 0xE6 || opcode == 0xEC || opcode == 0xEE)
        size = 1;
    uint16_t port = opcode >= 0xE4 && opcode <= 0xE7 ? b[i + 1] : (uint16_t)nc_frame_gpr(frame, 2);
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    uint32_t eax = nc_frame_gpr(frame, 0);
    if (op == NC_SYSOP_OUT) {
        if (nc_kernel_hooks.port_out)
            nc_kernel_hooks.port_out(port, size, eax & mask);
    } else {
        uint32_t v = nc_kernel_hooks.port_in ? nc_kernel_hooks.port_in(port, size) : 0;
        nc_frame_set_gpr(frame, 0, (eax & ~mask) | (v & mask));
    }
    nc_frame_set_eip(frame, eip + len);
}

static uint32_t control_register(NcKernel *kernel, uint32_t n)
{
    switch (n) {
    case 0:
        return 0x8001003Bu;
    case 2:
        return kernel->cr2;
    case 3:
        return nc_kernel_hooks.paging_cr3 ? nc_kernel_hooks.paging_cr3(kernel) : 0;
    case 4:
        return 0x610;
    }
    return 0;
}

static void mov_cr(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t eip)
{
    uint8_t b[3] = {};
    nc_guest_read(kernel->vm, eip, b, 3);
    if (b[0] != 0x0F || (b[1] != 0x20 && b[1] != 0x22) || (b[2] >> 6) != 3) {
        stop_op(kernel, frame, op, eip);
        return;
    }
    uint32_t cr = (b[2] >> 3) & 7, reg = b[2] & 7;
    if (b[1] == 0x20)
        nc_frame_set_gpr(frame, (int)reg, control_register(kernel, cr));
    else if (cr == 3 && nc_kernel_hooks.paging_flush)
        nc_kernel_hooks.paging_flush(kernel);
    nc_frame_set_eip(frame, eip + 3);
}

// INT 2Dh with EAX 1: ECX points to a counted string {u16 length, u16 maximum, u32 buffer}.
static void debug_service(NcKernel *kernel, NcFrame *frame, uint32_t eip)
{
    uint32_t ecx = nc_frame_gpr(frame, 1);
    uint32_t rec[2];
    if (nc_frame_gpr(frame, 0) == 1 && ecx && nc_guest_read(kernel->vm, ecx, rec, 8) &&
        nc_log_cap(&g_dbg_lines, NC_DBG_LINES)) {
        uint32_t n = rec[0] & 0xFFFF;
        char text[NC_DBG_TEXT + 1];
        uint32_t got = 0;
        for (; got < n && got < NC_DBG_TEXT; got++) {
            uint8_t c;
            if (!nc_guest_read(kernel->vm, rec[1] + got, &c, 1))
                break;
            text[got] = c == '\r' || c == '\n' ? ' ' : (char)c;
        }
        text[got] = 0;
        nc_log(k_tag_dbg, "%s", text);
    }
    nc_frame_set_gpr(frame, 0, 0);
    uint8_t next = 0;
    nc_guest_read(kernel->vm, eip + 2, &next, 1);
    nc_frame_set_eip(frame, eip + (next == 0xCC ? 3 : 2));
}

// The translator reports a guest divide error as system op 28 at the DIV or IDIV (F6 /6, F6 /7, F7 /6,
// F7 /7, after any prefixes).
static bool is_divide(NcKernel *kernel, uint32_t eip)
{
    uint8_t b[15] = {};
    for (uint32_t i = 0; i < sizeof b && nc_guest_read(kernel->vm, eip + i, &b[i], 1); i++) {
        switch (b[i]) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67: case 0xF0:
        case 0xF2: case 0xF3:
            continue;
        }
        uint8_t modrm = 0;
        return (b[i] == 0xF6 || b[i] == 0xF7) && nc_guest_read(kernel->vm, eip + i + 1, &modrm, 1) &&
               ((modrm >> 3) & 7) >= 6;
    }
    return false;
}

static void count_int_eip(uint32_t eip)
{
    uint32_t slot = (eip * 433u) & (NC_INT_EIPS - 1);
    for (uint32_t i = 0; i < NC_INT_EIP_PROBES; i++, slot = (slot + 1) & (NC_INT_EIPS - 1)) {
        if (g_int_eips[slot].eip == eip || g_int_eips[slot].count == 0) {
            g_int_eips[slot].eip = eip;
            g_int_eips[slot].count++;
            return;
        }
    }
}

static void dispatch(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t len, uint32_t eip)
{
    const NcKernelHooks &h = nc_kernel_hooks;
    switch (op) {
    case NC_SYSOP_IN:
    case NC_SYSOP_OUT:
        port_op(kernel, frame, op, eip, len);
        return;
    case NC_SYSOP_CLI:
    case NC_SYSOP_STI:
        nc_frame_set_if(frame, op == NC_SYSOP_STI);
        nc_frame_set_eip(frame, eip + len);
        return;
    case NC_SYSOP_INT: {
        uint8_t b[4] = {};
        nc_guest_read(kernel->vm, eip, b, 4);
        if (b[1] == 0x3F)
            kcall(kernel, frame, (uint32_t)b[2] | (uint32_t)b[3] << 8);
        else if (b[1] == 0x2D)
            debug_service(kernel, frame, eip);
        else
            nc_kernel_request_stop(kernel, frame, "int %02xh at %08x", b[1], eip);
        return;
    }
    case NC_SYSOP_WBINVD:
    case NC_SYSOP_INVD:
        nc_frame_set_eip(frame, eip + len);
        return;
    case NC_SYSOP_INVLPG:
        if (h.paging_flush)
            h.paging_flush(kernel);
        nc_frame_set_eip(frame, eip + len);
        return;
    case NC_SYSOP_UNTRANSLATED:
        if (is_divide(kernel, eip) && h.cpu_exception &&
            h.cpu_exception(kernel, frame, 0xC0000094u, nullptr, 0))   // integer divide by zero
            return;
        mov_cr(kernel, frame, op, eip);
        return;
    case NC_SYSOP_MOV_CR:
        mov_cr(kernel, frame, op, eip);
        return;
    case NC_SYSOP_CPUID: {
        uint32_t leaf = nc_frame_gpr(frame, 0);
        NcCpuidLeaf r = leaf < 3 ? k_cpuid[leaf] : NcCpuidLeaf{};
        nc_frame_set_gpr(frame, 0, r.eax);
        nc_frame_set_gpr(frame, 3, r.ebx);
        nc_frame_set_gpr(frame, 1, r.ecx);
        nc_frame_set_gpr(frame, 2, r.edx);
        nc_frame_set_eip(frame, eip + len);
        return;
    }
    case NC_SYSOP_POLL:
        count_int_eip(eip);
        nc_frame_clear_interrupt(frame);
        nc_ke_update_time(kernel);
        clock_tick(kernel);
        return;
    case NC_SYSOP_HOOK:
        if (h.site_hook && h.site_hook(kernel, frame))
            return;
        if (kernel->hook)
            kernel->hook(kernel, frame);
        else
            nc_frame_bypass_hook(frame);
        return;
    }
    stop_op(kernel, frame, op, eip);
}

static void after_op(NcKernel *kernel, NcFrame *frame)
{
    const NcKernelHooks &h = nc_kernel_hooks;
    if (kernel->after_sysop)
        kernel->after_sysop(kernel);
    bool running = kernel->current && kernel->current->state == NC_THREAD_RUNNING;
    if (!kernel->stop_requested) {
        if (running && h.io_poll)
            h.io_poll(kernel);
        if (h.mods_poll)
            h.mods_poll(kernel);
        if (h.intr_dispatch)
            h.intr_dispatch(kernel, frame, running ? nc_frame_if(frame) : true);
        if (kernel->resched && !kernel->stop_requested && h.schedule &&
            !(!kernel->force_switch && running && kpcr_irql(kernel) > 1))
            h.schedule(kernel, frame);
    }
    if (kernel->stop_requested)
        nc_frame_set_eip(frame, kernel->hlt_stub);
}

// ---- statistics

static void peek(NcKernel *kernel)
{
    static const char *s_peek;
    static bool s_read;
    if (!s_read) {
        s_peek = getenv("NC_PEEK");
        s_read = true;
    }
    const NcVm *vm = kernel->vm;
    for (const char *p = s_peek; p && *p;) {
        bool star = *p == '*';
        p += star;
        char *end;
        uint32_t va = (uint32_t)strtoul(p, &end, 16);
        if (end == p)
            break;
        p = end;
        uint32_t count = 64;
        if (*p == ':') {
            count = (uint32_t)strtoul(p + 1, &end, 0);
            p = end;
            if (count > NC_PEEK_MAX)
                count = NC_PEEK_MAX;
        }
        if (star)
            va = nc_guest_u32(vm, va);
        uint32_t e = vm->page_map[va / NC_VM_PAGE];
        uint32_t pa = (e & 1) ? (e & ~0xFFFu) + (va & 0xFFF) : 0xFFFFFFFFu;
        uint32_t rmap = pa != 0xFFFFFFFFu && pa < vm->ram_size ? vm->last_va[pa / NC_VM_PAGE] : 0;
        char bytes[NC_PEEK_MAX * 3 + NC_PEEK_MAX / 4 + 1] = "";
        size_t len = 0;
        for (uint32_t i = 0; i < count; i++) {
            uint8_t c;
            if (!nc_guest_read(vm, va + i, &c, 1))
                break;
            len += (size_t)snprintf(bytes + len, sizeof bytes - len, (i % 4 == 3) ? "%02x " : "%02x", c);
        }
        nc_log(k_tag_peek, "%s%08x (pa %08x, rmap %08x): %s", star ? "*" : "", va, pa, rmap, bytes);
        if (*p != ',')
            break;
        p++;
    }
}

static void report(NcKernel *kernel, uint64_t now)
{
    double s = (double)(now - g_report_ns) / 1e9;
    peek(kernel);
    uint64_t ticks = nc_kernel_clock_ticks(), mmio = nc_mmio_total();
    char isr[256] = "";
    size_t il = 0;
    for (unsigned line = 0; line < 16; line++) {
        uint64_t lat = nc_irq_latency_max(line, true);
        if (g_nc_sched.line_interrupts[line] && il < sizeof isr - 1)
            il += (size_t)snprintf(isr + il, sizeof isr - il, " irq%u:%.0f (max %.1f ms)", line,
                                   g_nc_sched.line_interrupts[line] / s, (double)lat / 1e6);
    }
    char busiest[160] = "";
    size_t bl = 0;
    bool used[NC_KERNEL_ORDINALS] = {};
    for (int k = 0; k < 5; k++) {
        uint32_t best = 0;
        for (uint32_t o = 1; o < NC_KERNEL_ORDINALS; o++)
            if (!used[o] && g_kcount[o] > g_kcount[best])
                best = o;
        if (!g_kcount[best])
            break;
        used[best] = true;
        const NcExport *row = nc_kernel_export(best);
        bl += (size_t)snprintf(busiest + bl, sizeof busiest - bl, " %s:%.0f", row ? row->name : "?",
                               g_kcount[best] / s);
    }
    uint64_t held_out = 0, held_max = 0;
    uint32_t holds = nc_ke_held(&held_out, &held_max);
    nc_log(k_tag_stats,
           "per s: kcalls %.0f sysops %.0f (int %.0f, of them ticks %.0f; hook %.0f) schedules %.0f switches %.0f "
           "idle %.0f slices %.0f page faults %.0f mmio %.0f apu waits %.0f vm pages +%.0f -%.0f isr%s | dpc max "
           "wait %.1f run %.1f ms, %llu over 8 ms | holds %u (longest %.1f ms), %.1f ms left out |%s",
           g_kcalls / s, g_sysops / s, g_sysop_kind[NC_SYSOP_POLL] / s, (ticks - g_base_ticks) / s,
           g_sysop_kind[NC_SYSOP_HOOK] / s, g_nc_sched.schedules / s, g_nc_sched.switches / s, g_nc_sched.idle / s,
           g_nc_sched.slices / s, (kernel->page_faults - g_base_page_faults) / s, (mmio - g_base_mmio) / s,
           (kernel->apu_spins - g_base_apu) / s, (kernel->vm_commits - g_base_commits) / s,
           (kernel->vm_decommits - g_base_decommits) / s, isr, g_nc_sched.dpc_wait_max_ns / 1e6,
           g_nc_sched.dpc_run_max_ns / 1e6, (unsigned long long)g_nc_sched.dpc_over_8ms, holds, held_max / 1e6,
           held_out / 1e6, busiest);

    uint64_t faults[4] = {g_nc_faults_callret.load(), g_nc_faults_dirty.load(), g_nc_faults_mmio.load(),
                          g_nc_faults_unaligned.load()};
    uint32_t eips[6], counts[6];
    unsigned n = nc_mmio_fault_top(eips, counts, 6);
    char sites[128] = "";
    size_t sl = 0;
    for (unsigned i = 0; i < n; i++)
        sl += (size_t)snprintf(sites + sl, sizeof sites - sl, " %08x:%u(%d)", eips[i], counts[i], 0);
    nc_log(k_tag_stats, "host faults per s: call-return %.0f dirty pages %.0f (pages%s) mmio %.0f (eips%s) "
           "unaligned atomics %.0f",
           (faults[0] - g_base_faults[0]) / s, (faults[1] - g_base_faults[1]) / s, "",
           (faults[2] - g_base_faults[2]) / s, sites, (faults[3] - g_base_faults[3]) / s);
    nc_log(k_tag_stats,
           "ram: free %u KiB, contiguous %u KiB (%u blocks), virtual %u KiB, kernel pool %u of %u KiB (Ex %u, "
           "objects %u, lost %u KiB, %u free ranges)",
           nc_vm_free_bytes(kernel->vm) / 1024, 0u, 0u, 0u, (kernel->pool_ex + kernel->pool_ob) / 1024,
           kernel->pool_size / 1024, kernel->pool_ex, kernel->pool_ob, kernel->pool_lost / 1024, kernel->pool_nfree);

    memset(g_sysop_kind, 0, sizeof g_sysop_kind);
    g_sysops = 0;
    g_kcalls = 0;
    memset(g_kcount, 0, sizeof g_kcount);
    memset(&g_nc_sched, 0, sizeof g_nc_sched);
    g_report_ns = now;
    g_base_ticks = ticks;
    g_base_page_faults = kernel->page_faults;
    g_base_mmio = mmio;
    g_base_apu = kernel->apu_spins;
    g_base_commits = kernel->vm_commits;
    g_base_decommits = kernel->vm_decommits;
    memcpy(g_base_faults, faults, sizeof faults);
}

static void dump_on_demand(NcKernel *kernel, const char *value)
{
    nc_log(k_tag_frontier, "dump on demand (debug.morvo.ncdump=%s)", value);
    nc_kernel_dump_recent(-1);
    nc_mmio_dump_stats(-1);
    uint32_t total = 0;
    for (auto &e : g_int_eips)
        total += e.count;
    bool shown[NC_INT_EIPS] = {};
    for (int k = 0; k < 6; k++) {
        int best = -1;
        for (int i = 0; i < NC_INT_EIPS; i++)
            if (!shown[i] && g_int_eips[i].count && (best < 0 || g_int_eips[i].count > g_int_eips[best].count))
                best = i;
        if (best < 0)
            break;
        shown[best] = true;
        char code[65] = "";
        for (uint32_t i = 0; i < 32; i++) {
            uint8_t c;
            if (!nc_guest_read(kernel->vm, g_int_eips[best].eip + i, &c, 1))
                break;
            snprintf(code + 2 * i, 3, "%02x", c);
        }
        nc_log(k_tag_frontier, "guest at %08x: %u of %u interrupt exits | %s", g_int_eips[best].eip,
               g_int_eips[best].count, total, code);
    }
    memset(g_int_eips, 0, sizeof g_int_eips);
    if (nc_kernel_hooks.dump_threads)
        nc_kernel_hooks.dump_threads(kernel, -1);
}

static void stats_check(NcKernel *kernel)
{
    uint64_t now = nc_ke_now_ns();
    if (!g_report_ns) {
        g_report_ns = now;
        return;
    }
    if (now - g_report_ns < NC_STATS_PERIOD_NS)
        return;
    report(kernel, now);

    char value[NC_PROP_VALUE_MAX] = "";
    hle_prop_get("debug.morvo.ncdump", value);
    if (g_ncdump_seen && strcmp(value, g_ncdump) != 0)
        dump_on_demand(kernel, value);
    snprintf(g_ncdump, sizeof g_ncdump, "%s", value);
    g_ncdump_seen = true;

    value[0] = 0;
    hle_prop_get("debug.morvo.ncresume", value);
    if (value[0] && strcmp(value, g_ncresume) != 0 && nc_kernel_hooks.debug_resume)
        nc_kernel_hooks.debug_resume(kernel, (uint32_t)strtoul(value, nullptr, 10));
    snprintf(g_ncresume, sizeof g_ncresume, "%s", value);
}

// ---- the handler

bool nc_kernel_sysop(void *user, NcFrame *frame, uint32_t op, uint32_t len)
{
    NcKernel *kernel = (NcKernel *)user;
    g_nc_in_sysop = 1;
    nc_kernel_pause_point(kernel, frame, 0);
    nc_ke_time_enter();

    uint32_t eip = nc_frame_eip(frame);
    if (g_irq_sched < 0) {
        const char *v = getenv("NC_IRQ_SCHED");
        g_irq_sched = v && strtol(v, nullptr, 10) != 0;
    }
    uint64_t t0 = 0, idle0 = 0, ints0 = 0;
    uint32_t ordinal = 0;
    if (g_irq_sched) {
        t0 = nc_mono_ns();
        idle0 = g_nc_sched.idle;
        ints0 = kernel->interrupts;
        uint8_t b[4] = {};
        if (op == NC_SYSOP_INT && nc_guest_read(kernel->vm, eip, b, 4) && b[1] == 0x3F)
            ordinal = (uint32_t)b[2] | (uint32_t)b[3] << 8;
    }

    g_sysop_kind[op & 31]++;
    if ((++g_sysops & (NC_STATS_EVERY - 1)) == 0)
        stats_check(kernel);
    if (nc_kernel_hooks.sites_flush)
        nc_kernel_hooks.sites_flush(kernel);
    dispatch(kernel, frame, op, len, eip);
    after_op(kernel, frame);

    if (g_irq_sched) {
        uint64_t dt = nc_mono_ns() - t0;
        if (dt >= NC_SLOW_OP_NS && g_nc_sched.idle == idle0 && !nc_kernel_export(ordinal) &&
            nc_log_rate(&g_slow_rate, 10, nc_mono_ns()))
            nc_log(k_tag_irq, "kernel entry took %.1f ms: op %d at %08x (ordinal %u, thread t%u, %llu interrupts taken in it)",
                   dt / 1e6, (int)op, eip, ordinal, kernel->current ? kernel->current->id : 0,
                   (unsigned long long)(kernel->interrupts - ints0));
    }
    nc_ke_time_leave();
    g_nc_in_sysop = 0;
    return true;
}

// ---- pause point

void nc_kernel_pause_point(NcKernel *kernel, NcFrame *frame, int reason)
{
    if (!nc_paused())
        return;
    nc_ke_pause_begin();
    if (nc_kernel_hooks.pause_hitch)
        nc_kernel_hooks.pause_hitch();
    g_pause_c0 = nc_cpu_host_cycles();
    nc_log(k_tag, "paused: the guest's CPU waits");
    for (;;) {
        nc_pause_wait();
        if (nc_pause_cpu_work())
            nc_state_cpu_work(kernel, frame, reason);
        if (!nc_paused())
            break;
    }
    if (kernel->cpu)
        nc_cpu_cycle_offset_add(kernel->cpu, nc_cpu_host_cycles() - g_pause_c0);
    uint64_t excluded = nc_ke_pause_end();
    nc_log(k_tag, "resumed after %.1f s: the guest's time leaves it out", excluded / 1e9);
}

void nc_kernel_set_paused(void *, bool paused)
{
    nc_log(k_tag, "%s requested (the activity: paused, or its menu open)", paused ? "pause" : "resume");
    nc_pause_set(paused);
}

uint64_t nc_kernel_pause_cycles()
{
    return g_pause_c0;
}

// ---- clock check

void clock_tick(NcKernel *kernel)
{
    uint64_t due[3] = {kernel->timer_due_ns, kernel->wait_due_ns, kernel->slice_due_ns};
    uint64_t earliest = 0;
    for (uint64_t d : due)
        if (d && (!earliest || d < earliest))
            earliest = d;
    if (!earliest)
        return;
    uint64_t pub = nc_ke_published_ns();
    if (pub && pub + 2000000ull < earliest)
        return;
    uint64_t now = nc_ke_now_ns();
    if (earliest > now)
        return;
    const NcKernelHooks &h = nc_kernel_hooks;
    if (due[0] && due[0] <= now && h.timer_poll && h.timer_poll(kernel))
        kernel->resched = true;
    if (due[1] && due[1] <= now) {
        if (h.check_waits)
            h.check_waits(kernel);
        if (NcThread *cur = kernel->current) {
            int32_t mine = nc_thread_eff_priority(cur);
            for (uint32_t i = 0; i < kernel->threads_hi && i < NC_MAX_THREADS; i++) {
                NcThread *t = &kernel->threads[i];
                if (t != cur && t->state == NC_THREAD_READY && !t->suspend && nc_thread_eff_priority(t) > mine) {
                    kernel->resched = true;
                    break;
                }
            }
        }
    }
    if (due[2] && due[2] <= now && h.slice_end)
        h.slice_end(kernel);
    nc_kernel_clock_arm(kernel);
}

// ---- residency guard

bool nc_kernel_resident(NcKernel *kernel, uint32_t va, uint32_t length, bool write)
{
    if (length == 0)
        return true;
    if (!nc_guest_range_ok(va, length))
        return true;
    uint64_t last = ((uint64_t)va + length - 1) / NC_VM_PAGE;
    for (uint64_t p = va / NC_VM_PAGE; p <= last; p++) {
        uint32_t page = (uint32_t)(p * NC_VM_PAGE);
        if ((kernel->vm->page_map[p] & 1) ||
            (nc_kernel_hooks.paging_map && nc_kernel_hooks.paging_map(kernel, page)))
            continue;
        if (!kernel->in_call || !kernel->call_frame)
            return true;
        if (!nc_kernel_page_fault(kernel, kernel->call_frame, page > va ? page : va, write))
            return true;
        kernel->redirected = true;
        return false;
    }
    return true;
}
