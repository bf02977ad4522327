// The system-op handler: what the kernel does for every exit of translated code (ports, interrupt flag,
// software interrupts with the kernel calls and the debug service, control registers, CPUID, the
// interrupt poll, device-access hooks), the fixed sequence after every op, the pause point, the clock
// check between clock-thread ticks and the residency guard for host accesses to guest pages.
#include "native/kernel/kernel.h"

#include <atomic>

#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/ports.h"
#include "native/cpu/cpu.h"
#include "native/kernel/interrupt.h"
#include "native/kernel/io_file.h"
#include "native/kernel/irql.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel_clock.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/msr.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/paging.h"
#include "native/kernel/ps_thread.h"
#include "native/kernel/seh.h"
#include "native/kernel/timer.h"
#include "native/kernel/x86mmio.h"

// Translated code enters through nc_kernel_sysop, which takes any pause first and then brackets
// the op between nc_ke_time_enter and nc_ke_time_leave. Inside, dispatch decodes the guest bytes
// at EIP where the op needs them, does the work, and either moves EIP past the instruction or
// hands the frame to a kernel call, an exception dispatch, a hook or a stop. after_op then polls
// I/O, delivers interrupts and switches threads, in that order, and a requested stop overrides EIP
// last. The pause start time is shared with other code through nc_kernel_pause_cycles.
static const char *const k_tag = "Morvo-native";
static const char *const k_tag_dbg = "Morvo-native-dbg";

#define NC_DBG_LINES 200                // INT 2Dh lines logged over the life of the process
#define NC_DBG_TEXT 255

static uint64_t g_pause_c0;            // host cycles when the current pause began
static std::atomic<uint32_t> g_dbg_lines;

struct NcCpuidLeaf {
    uint32_t eax, ebx, ecx, edx;
};
// Indexed by the leaf in EAX: leaf 0 reports 2 as the highest leaf, and dispatch answers zeros for
// anything above it. The vendor string is read in the order EBX, EDX, ECX, so its words look
// swapped in this EBX, ECX, EDX layout.
static const NcCpuidLeaf k_cpuid[3] = {
    {2, 0x756E6547, 0x6C65746E, 0x49656E69},   // "GenuineIntel"
    {0x0000068A, 0, 0, 0x0383F9FF},
    {0x03020101, 0, 0, 0x0C040843},
};

static void stop_op(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t eip)
{
    // Bytes are read one by one into a zeroed buffer, so an instruction that runs into an
    // unreadable page still shows its readable bytes, with 00 for the rest.
    uint8_t b[3] = {};
    for (uint32_t i = 0; i < 3; i++)
        nc_guest_read(kernel->vm, eip + i, &b[i], 1);
    nc_kernel_request_stop(kernel, frame, "system op %d at %08x (%02x %02x %02x)", (int)op, eip, b[0], b[1], b[2]);
}

// RDMSR and WRMSR with ECX the index and EDX:EAX the value, as the console's processor answers them in
// ring 0. A register it does not have faults like the hardware: the guest's handlers may take the
// exception; a guest that has registered none stops with the system op's text.
static void msr_op(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t eip, uint32_t len)
{
    uint32_t index = nc_frame_gpr(frame, 1);
    uint64_t value = (uint64_t)nc_frame_gpr(frame, 2) << 32 | nc_frame_gpr(frame, 0);
    bool ok = op == NC_SYSOP_RDMSR ? nc_msr_read(frame, index, &value) : nc_msr_write(frame, index, value);
    if (ok) {
        if (op == NC_SYSOP_RDMSR) {
            nc_frame_set_gpr(frame, 0, (uint32_t)value);
            nc_frame_set_gpr(frame, 2, (uint32_t)(value >> 32));
        }
        // EIP moves only on success. On a fault it must still point at the instruction, because
        // nc_seh_cpu_exception copies it into the exception record and the CONTEXT.
        nc_frame_set_eip(frame, eip + len);
        return;
    }
    // With handlers registered, nc_seh_cpu_exception returns false only when there is no current
    // thread; that case falls back to the plain stop too.
    bool handlers = nc_guest_u32(kernel->vm, kernel->kpcr) != 0xFFFFFFFFu;   // the exception list's head
    if (!handlers || !nc_seh_cpu_exception(kernel, frame, NC_STATUS_PRIVILEGED_INSTRUCTION, nullptr, 0))
        stop_op(kernel, frame, op, eip);
}

static void port_op(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t eip, uint32_t len)
{
    uint8_t b[16] = {};
    nc_guest_read(kernel->vm, eip, b, len < sizeof b ? len : sizeof b);
    uint32_t i = 0;
    int size = 4;
    // Of the prefixes skipped here only 66 matters: it narrows the default 4-byte access to 2.
    while (i + 1 < sizeof b && (b[i] == 0x2E || b[i] == 0x3E || b[i] == 0x66 || b[i] == 0xF2 || b[i] == 0xF3)) {
        if (b[i] == 0x66)
            size = 2;
        i++;
    }
    uint8_t opcode = b[i];
    // Tested after the prefixes, so a byte form stays 1 byte wide even behind a 66.
    if (opcode == 0xE4 || opcode == 0xE6 || opcode == 0xEC || opcode == 0xEE)
        size = 1;
    // Opcodes E4 to E7 carry the port as an immediate byte; the others take it from DX.
    uint16_t port = opcode >= 0xE4 && opcode <= 0xE7 ? b[i + 1] : (uint16_t)nc_frame_gpr(frame, 2);
    // A narrow IN must keep the upper part of EAX. For 66 ED with EAX 12345678 and a port
    // answering ABCD, the mask is FFFF and EAX becomes 1234ABCD.
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    uint32_t eax = nc_frame_gpr(frame, 0);
    if (op == NC_SYSOP_OUT)
        nc_port_out(port, (uint32_t)size, eax & mask);
    else
        nc_frame_set_gpr(frame, 0, (eax & ~mask) | (nc_port_in(port, (uint32_t)size) & mask));
    nc_frame_set_eip(frame, eip + len);
}

bool nc_kernel_port_read(void *, uint16_t port, uint32_t size, uint32_t *value)
{
    // Callers come from outside nc_kernel_sysop, so the port access gets its own time bracket
    // here.
    nc_ke_time_enter();
    bool ok = nc_port_read(port, size, value);
    nc_ke_time_leave();
    return ok;
}

static uint32_t control_register(NcKernel *kernel, uint32_t n)
{
    switch (n) {
    case 0:
        return 0x8001003Bu;
    case 2:
        return kernel->cr2;
    case 3:
        return nc_paging_cr3(kernel);
    case 4:
        return 0x610;
    }
    return 0;
}

static void mov_cr(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t eip)
{
    uint8_t b[3] = {};
    nc_guest_read(kernel->vm, eip, b, 3);
    // UNTRANSLATED ops end up here as well, so this check is what turns an unknown instruction
    // into a stop. Only the register forms of 0F 20 (read) and 0F 22 (write) pass.
    if (b[0] != 0x0F || (b[1] != 0x20 && b[1] != 0x22) || (b[2] >> 6) != 3) {
        stop_op(kernel, frame, op, eip);
        return;
    }
    // ModRM names the control register in its middle field and the general register in the low
    // one: 0F 20 D8 gives cr 3 and reg 0, so EAX receives CR3.
    uint32_t cr = (b[2] >> 3) & 7, reg = b[2] & 7;
    if (b[1] == 0x20)
        nc_frame_set_gpr(frame, (int)reg, control_register(kernel, cr));
    else if (cr == 3)
        nc_paging_flush(kernel);
    nc_frame_set_eip(frame, eip + 3);
}

// INT 2Dh with EAX 1: ECX points to a counted string {u16 length, u16 maximum, u32 buffer}.
static void debug_service(NcKernel *kernel, NcFrame *frame, uint32_t eip)
{
    uint32_t ecx = nc_frame_gpr(frame, 1);
    uint32_t rec[2];
    // The log cap is tested last, so calls that carry no readable string do not use up the line
    // budget.
    if (nc_frame_gpr(frame, 0) == 1 && ecx && nc_guest_read(kernel->vm, ecx, rec, 8) &&
        nc_log_cap(&g_dbg_lines, NC_DBG_LINES)) {
        uint32_t n = rec[0] & 0xFFFF;
        char text[NC_DBG_TEXT + 1];
        uint32_t got = 0;
        for (; got < n && got < NC_DBG_TEXT; got++) {
            uint8_t c;
            if (!nc_guest_read(kernel->vm, rec[1] + got, &c, 1))
                break;
            // Line breaks become spaces, which keeps one guest message on one log line.
            text[got] = c == '\r' || c == '\n' ? ' ' : (char)c;
        }
        text[got] = 0;
        nc_log(k_tag_dbg, "%s", text);
    }
    nc_frame_set_gpr(frame, 0, 0);
    uint8_t next = 0;
    nc_guest_read(kernel->vm, eip + 2, &next, 1);
    // INT 2Dh is two bytes long, and an INT3 directly behind it belongs to the service call: at
    // 1000 the guest resumes at 1003 when the next byte is CC, otherwise at 1002.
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
        // The middle field of ModRM selects the operation, 6 for DIV and 7 for IDIV. F7 F1 has 6
        // there and counts as a divide; F7 D9 has 3 (NEG) and does not.
        uint8_t modrm = 0;
        return (b[i] == 0xF6 || b[i] == 0xF7) && nc_guest_read(kernel->vm, eip + i + 1, &modrm, 1) &&
               ((modrm >> 3) & 7) >= 6;
    }
    return false;
}

static void dispatch(NcKernel *kernel, NcFrame *frame, uint32_t op, uint32_t len, uint32_t eip)
{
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
        // The call number is the little-endian word after the interrupt number: CD 3F 2C 01 calls
        // 012C, or 300. EIP is not advanced here, so that is left to kcall.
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
        nc_paging_flush(kernel);
        nc_frame_set_eip(frame, eip + len);
        return;
    case NC_SYSOP_UNTRANSLATED:
        // Without a current thread the exception cannot be raised; mov_cr then rejects the
        // divide's bytes and stops the guest.
        if (is_divide(kernel, eip) && nc_seh_cpu_exception(kernel, frame, NC_STATUS_INTEGER_DIVIDE_BY_ZERO, nullptr, 0))
            return;
        mov_cr(kernel, frame, op, eip);
        return;
    case NC_SYSOP_MOV_CR:
        mov_cr(kernel, frame, op, eip);
        return;
    case NC_SYSOP_RDMSR:
    case NC_SYSOP_WRMSR:
        msr_op(kernel, frame, op, eip, len);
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
        // A poll is not a guest instruction, so EIP stays put. Time is updated before clock_tick,
        // which compares its deadlines with the published value.
        nc_kernel_diag_int_exit(eip);
        nc_frame_clear_interrupt(frame);
        nc_ke_update_time(kernel);
        clock_tick(kernel, nc_ke_published_ns());
        return;
    case NC_SYSOP_HOOK:
        if (nc_x86mmio_hook(kernel, frame, eip))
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
    if (kernel->after_sysop)
        kernel->after_sysop(kernel);
    // The op may have left the current thread waiting or ended. Its interrupt flag then no longer
    // counts, and interrupts are dispatched as if enabled.
    bool running = kernel->current && kernel->current->state == NC_THREAD_RUNNING;
    if (!kernel->stop_requested) {
        if (running)
            nc_io_poll(kernel);
        if (nc_kernel_outcalls.mods_poll)
            nc_kernel_outcalls.mods_poll();
        nc_intr_dispatch(kernel, running ? nc_frame_if(frame) : true);
        // A running thread above IRQL 1 is not switched out unless force_switch is set. At IRQL 2,
        // for example, nc_ps_schedule is skipped and resched is left as it is, for a later op to
        // act on.
        if (kernel->resched && !kernel->stop_requested &&
            !(!kernel->force_switch && running && nc_irql_get(kernel) > 1))
            nc_ps_schedule(kernel, frame);
    }
    if (kernel->stop_requested)
        nc_frame_set_eip(frame, kernel->hlt_stub);
}

// ---- the handler

bool nc_kernel_sysop(void *user, NcFrame *frame, uint32_t op, uint32_t len)
{
    NcKernel *kernel = (NcKernel *)user;
    g_nc_in_sysop = 1;
    // The pause comes before the time bracket and before EIP is read, since state_cpu_work gets
    // the frame while paused.
    if (nc_paused())
        nc_kernel_pause_point(kernel, frame, 0);
    nc_ke_time_enter();

    uint32_t eip = nc_frame_eip(frame);
    NcOpMark mark;
    nc_kernel_diag_op_begin(kernel, op, eip, &mark);
    nc_x86mmio_flush(kernel);
    dispatch(kernel, frame, op, len, eip);
    after_op(kernel, frame);

    nc_kernel_diag_op_end(kernel, op, eip, &mark);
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
    if (nc_kernel_outcalls.hitch_pause)
        nc_kernel_outcalls.hitch_pause();
    g_pause_c0 = nc_cpu_host_cycles();
    nc_log(k_tag, "paused: the guest's CPU waits");
    // A wake-up may mean work for this thread, a resume, or both, so work is served before the
    // pause state is tested again.
    for (;;) {
        nc_pause_wait();
        if (nc_pause_cpu_work() && nc_kernel_outcalls.state_cpu_work)
            nc_kernel_outcalls.state_cpu_work(kernel, frame, reason);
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
    // This is the cycle count at which the latest pause began, not a duration, and it keeps that
    // value after the resume.
    return g_pause_c0;
}

// ---- clock check

void clock_tick(NcKernel *kernel, uint64_t pub)
{
    // The deadlines are copied once, so a timer poll that moves a deadline does not change which
    // checks run in this call. Zero means nothing is due.
    uint64_t due[3] = {kernel->timer_due_ns, kernel->wait_due_ns, kernel->slice_due_ns};
    uint64_t earliest = 0;
    for (uint64_t d : due)
        if (d && (!earliest || d < earliest))
            earliest = d;
    if (!earliest)
        return;
    // A cheap way out without reading the clock: with 10 ms published, a deadline at 12.5 ms
    // returns here, while one at 11.5 ms goes on to the exact comparison. A published time of 0
    // skips the shortcut.
    if (pub && pub + 2000000ull < earliest)
        return;
    uint64_t now = nc_ke_now_ns();
    if (earliest > now)
        return;
    bool fired = false;
    if (due[0] && due[0] <= now) {
        nc_timer_poll(kernel, &fired);
        if (fired)
            kernel->resched = true;
    }
    if (due[1] && due[1] <= now) {
        nc_ke_check_waits(kernel);
        if (NcThread *cur = kernel->current) {
            int32_t mine = nc_thread_eff_priority(cur);
            for (uint32_t i = 0; i < kernel->threads_hi && i < NC_MAX_THREADS; i++) {
                NcThread *t = &kernel->threads[i];
                // Only a strictly higher priority preempts; a ready thread of equal priority does
                // not cause a switch here.
                if (t != cur && t->state == NC_THREAD_READY && !t->suspend && nc_thread_eff_priority(t) > mine) {
                    kernel->resched = true;
                    break;
                }
            }
        }
    }
    if (due[2] && due[2] <= now)
        nc_ps_slice_end(kernel, now);
    // Armed after the checks above, which may have changed the deadlines.
    nc_kernel_clock_arm(kernel);
}

// ---- residency guard

bool nc_kernel_resident(NcKernel *kernel, uint32_t va, uint32_t length, bool write)
{
    // False means the guest's own page-fault handler took over and the caller must abandon its
    // access. True does not promise that the range is mapped: bad ranges and unhandled faults also
    // return it, leaving the caller's own access to fail.
    if (length == 0)
        return true;
    if (!nc_guest_range_ok(va, length))
        return true;
    // Computed in 64 bits so that a range ending at the top of the address space does not wrap.
    uint64_t last = ((uint64_t)va + length - 1) / NC_VM_PAGE;
    for (uint64_t p = va / NC_VM_PAGE; p <= last; p++) {
        uint32_t page = (uint32_t)(p * NC_VM_PAGE);
        if ((kernel->vm->page_map[p] & 1) || (nc_paging_fault(kernel, page) & 1))
            continue;
        // Without a guest call in progress there is no frame to redirect into a handler.
        if (!kernel->in_call || !kernel->call_frame)
            return true;
        // The address reported is the first byte touched in the page: va itself in the first page,
        // the page start in later ones.
        if (!nc_kernel_page_fault(kernel, kernel->call_frame, page > va ? page : va, write))
            return true;
        kernel->redirected = true;
        return false;
    }
    return true;
}
