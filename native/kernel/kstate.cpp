// The kernel core's savestate sections: "KERN" (the kernel context and the time base) and "THRD" (the
// thread slots with their CPU contexts and APC queues).
#include "native/kernel/kstate.h"

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/rec.h"
#include "native/cpu/cpu.h"
#include "native/kernel/hal.h"
#include "native/kernel/interrupt.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/ps_thread.h"

#include <cstdlib>
#include <cstring>

// Each struct is described once by a field table, and save and load both go through that table, so
// the two directions cannot drift apart. Before a save, nc_kstate_capture_frame leaves the pause
// point and the running thread's registers in statics that the thread section then reads. The
// kernel load works on a copy and commits it whole, while the thread load refills the live slots
// in place and turns slot numbers back into pointers. After a load, nc_kstate_start_context picks
// the registers to start from, and nc_kstate_resume lets the stopped clocks run again.
static const char *const k_tag = "Morvo-native-state";

// The point values are stored in states, so renumbering them would make existing states resume the
// wrong way.
#define KSTATE_POINT_ENTRY 1
#define KSTATE_POINT_IDLE 2
#define KSTATE_MXCSR_BITS 0xFFFFu   // MXCSR bits above these are reserved: loading them faults the host

static uint8_t g_point = KSTATE_POINT_ENTRY;   // the point to save; after a load, the one read
static NcContext g_live;                       // the live CPU frame at a kernel entry
static int32_t g_live_slot = -1;               // slot whose context is g_live; -1 = none
static bool g_loaded;                          // a load restored the clocks; they stand until resumed
static uint64_t g_loaded_cycles;               // the state's cycle counter

// The attached console's kernel; null until attached.
static NcKernel *state_kernel()
{
    // An unset hook counts as no console: the section saves and loads then return false.
    return nc_kernel_outcalls.state_kernel ? nc_kernel_outcalls.state_kernel() : nullptr;
}

// ---- schemas

static const NcField k_range_fields[] = {
    NC_FIELD(NcRange, va, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcRange, len, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcRange = NC_REC(NcRange, k_range_fields);
static const NcField k_handle_fields[] = {
    NC_FIELD(NcHandle, object, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcHandle, type, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcHandle = NC_REC(NcHandle, k_handle_fields);
// The last number of a field is the state version that first holds it, the one before it the
// element count. Fields left out, such as the CPU pointer, the pool bounds and the thread
// pointers, are not stored; the thread section carries the thread pointers as slot numbers.
static const NcField k_kernel_fields[] = {
    NC_FIELD(NcKernel, xbe_base, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, xbe_size, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, kprocess, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, code_next, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, defer_replayed, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, apu_spins, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, cr2, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, page_faults, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, vm_commits, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, vm_decommits, NC_FIELD_U64, 1, 1),
    NC_FIELD_SUB(NcKernel, pool_free, nc_rec_NcRange, NC_POOL_RANGES, 1),
    NC_FIELD(NcKernel, pool_nfree, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, pool_ex, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, pool_ob, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, pool_lost, NC_FIELD_U32, 1, 1),
    NC_FIELD_SUB(NcKernel, handles, nc_rec_NcHandle, NC_HANDLES_FIRST, 1),
    NC_FIELD_SUB(NcKernel, handles_more, nc_rec_NcHandle, NC_HANDLES_MORE, 2),
    NC_FIELD(NcKernel, threads_hi, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, resched, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcKernel, next_stack_va, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, next_thread_id, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKernel, timer_due_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, wait_due_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, slice_due_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, ready_clock, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, in_dpc, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcKernel, dpc_saved_irql, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcKernel, irq_obj, NC_FIELD_U32, 16, 1),
    NC_FIELD(NcKernel, in_isr, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcKernel, isr_saved_irql, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcKernel, force_switch, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcKernel, interrupts, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, calls, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKernel, first_ordinal, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcKernel = NC_REC(NcKernel, k_kernel_fields);

// Values kept outside NcKernel, gathered through getters at save and handed back through the
// matching setters once a load has passed its checks.
struct NcKState {
    uint64_t boot_ns;
    uint64_t time_offset;
    uint64_t guest_ns;
    uint64_t guest_cycles;
    bool x87_single;
    uint32_t av_saved;
    // Below NC_IRQ_LINES, or 255 for no line; the load refuses anything between.
    uint8_t isr_line;
    uint32_t irq_enabled;
    uint32_t irq_lines;
};
static const NcField k_kstate_fields[] = {
    NC_FIELD(NcKState, boot_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKState, time_offset, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKState, guest_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKState, guest_cycles, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcKState, x87_single, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcKState, av_saved, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKState, isr_line, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcKState, irq_enabled, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcKState, irq_lines, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcKState = NC_REC(NcKState, k_kstate_fields);

// Thread pointers as slot numbers, because an address means nothing in another run; -1 stands for
// null.
struct NcThreadRefs {
    int32_t current, slice_thread, dpc_thread, isr_thread, isr_interrupted, resume_first;
    uint8_t point;
};
static const NcField k_refs_fields[] = {
    NC_FIELD(NcThreadRefs, current, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcThreadRefs, slice_thread, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcThreadRefs, dpc_thread, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcThreadRefs, isr_thread, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcThreadRefs, isr_interrupted, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcThreadRefs, resume_first, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcThreadRefs, point, NC_FIELD_U8, 1, 1),
};
static const NcRec nc_rec_NcThreadRefs = NC_REC(NcThreadRefs, k_refs_fields);

// States older than version 4 lack remove and those older than 5 lack seq; both then stay zero, as
// the load clears each slot before reading into it.
static const NcField k_wait_fields[] = {
    NC_FIELD(NcWait, objects, NC_FIELD_U32, NC_WAIT_OBJECTS, 1),
    NC_FIELD(NcWait, count, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcWait, wait_all, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcWait, deadline_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcWait, cs, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcWait, alertable, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcWait, remove, NC_FIELD_BOOL, 1, 4),
    NC_FIELD(NcWait, seq, NC_FIELD_U64, 1, 5),
};
static const NcRec nc_rec_NcWait = NC_REC(NcWait, k_wait_fields);
static const NcField k_apc_fields[] = {
    NC_FIELD(NcApc, kapc, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcApc, normal, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcApc, ctx, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcApc, a1, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcApc, a2, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcApc = NC_REC(NcApc, k_apc_fields);
static const NcField k_chain_fields[] = {
    NC_FIELD_SUB(NcApcChain, cur, nc_rec_NcApc, 1, 1),
    NC_FIELD(NcApcChain, has_cur, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcApcChain, stage, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcApcChain, in_apc, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcApcChain, esp, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcApcChain, eip, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcApcChain = NC_REC(NcApcChain, k_chain_fields);
static const NcField k_seh_fields[] = {
    NC_FIELD(NcSeh, unwind, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcSeh, base, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcSeh, rec, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcSeh, ctx, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcSeh, reg, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcSeh, nested, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcSeh, target, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcSeh = NC_REC(NcSeh, k_seh_fields);
// The registers and the APC queue are not in this table: they follow each thread record in the
// stream. The queue's capacity is not stored either, and the load sets it to napcs.
static const NcField k_thread_fields[] = {
    NC_FIELD(NcThread, state, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, ethread, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, id, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, priority, NC_FIELD_I32, 1, 1),
    NC_FIELD(NcThread, stack_base, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, stack_limit, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, tib_base, NC_FIELD_U32, 1, 2),
    NC_FIELD(NcThread, frame_top, NC_FIELD_U32, 1, 2),
    NC_FIELD(NcThread, exception_list, NC_FIELD_U32, 1, 1),
    NC_FIELD_SUB(NcThread, wait, nc_rec_NcWait, 1, 1),
    NC_FIELD(NcThread, suspend, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, callout_ret, NC_FIELD_U32, NC_CALLOUT_DEPTH, 1),
    NC_FIELD(NcThread, callout_esp, NC_FIELD_U32, NC_CALLOUT_DEPTH, 1),
    NC_FIELD(NcThread, callout_irql, NC_FIELD_U8, NC_CALLOUT_DEPTH, 1),
    NC_FIELD(NcThread, ncallouts, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, napcs, NC_FIELD_U32, 1, 1),
    NC_FIELD_SUB(NcThread, apc, nc_rec_NcApcChain, 1, 1),
    NC_FIELD_SUB(NcThread, apc_outer, nc_rec_NcApcChain, NC_APC_NEST, 1),
    NC_FIELD(NcThread, apc_nest, NC_FIELD_U32, 1, 1),
    NC_FIELD_SUB(NcThread, seh, nc_rec_NcSeh, NC_SEH_DEPTH, 1),
    NC_FIELD(NcThread, nseh, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcThread, fresh, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcThread, ready_seq, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcThread, run_seq, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcThread, slice_used_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcThread, slice_start_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcThread, slice_expired, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcThread, boost, NC_FIELD_I32, 1, 3),
    NC_FIELD(NcThread, no_boost, NC_FIELD_BOOL, 1, 3),
};
static const NcRec nc_rec_NcThread = NC_REC(NcThread, k_thread_fields);

// Registers travel in this form and not as an NcContext; nc_context_export and nc_context_import
// convert at the two ends. The xmm array is 32 words of 8 bytes, which makes sixteen registers of
// 16 bytes.
static const NcField k_cpu_fields[] = {
    NC_FIELD(NcCpuState, rip, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcCpuState, gregs, NC_FIELD_U64, 16, 1),
    NC_FIELD(NcCpuState, pf_raw, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCpuState, af_raw, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCpuState, flags, NC_FIELD_U8, 48, 1),
    NC_FIELD(NcCpuState, xmm, NC_FIELD_U64, 32, 1),
    NC_FIELD(NcCpuState, mm, NC_FIELD_U64, 16, 1),
    NC_FIELD(NcCpuState, mxcsr, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCpuState, fcw, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcCpuState, ftw, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcCpuState, es_idx, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcCpuState, cs_idx, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcCpuState, ss_idx, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcCpuState, ds_idx, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcCpuState, gs_idx, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcCpuState, fs_idx, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcCpuState, es_cached, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCpuState, cs_cached, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCpuState, ss_cached, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCpuState, ds_cached, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcCpuState, gs_cached, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcCpuState, fs_cached, NC_FIELD_U64, 1, 1),
};
static const NcRec nc_rec_NcCpuState = NC_REC(NcCpuState, k_cpu_fields);

// ---- capture

void nc_kstate_capture_frame(NcKernel *kernel, NcFrame *frame, bool idle)
{
    g_point = idle ? KSTATE_POINT_IDLE : KSTATE_POINT_ENTRY;
    // Drops the slot of an earlier capture, which would otherwise replace a thread's own context
    // with old registers in this save. At idle, or without a current thread or a frame, it stays
    // -1 and every thread is saved from its slot.
    g_live_slot = -1;
    if (!idle && kernel->current && frame) {
        nc_frame_save(frame, &g_live);
        g_live_slot = (int32_t)(kernel->current - kernel->threads);
    }
}

// ---- KERN

bool nc_kern_state_save(NcBuf *buf)
{
    NcKernel *k = state_kernel();
    if (!k)
        return false;
    // The kernel record goes first and NcKState second; the load reads them in this order.
    nc_rec_put(buf, &nc_rec_NcKernel, k);
    NcKState st = {};
    nc_ke_state(&st.boot_ns, &st.time_offset, &st.guest_ns);
    // Without a CPU the cycle count and the x87 flag are saved as zero.
    if (k->cpu) {
        // Takes the host cycles since the pause mark off the reading, so the time spent paused is
        // not saved as guest time. With a reading of 1000, a mark of 400 and a host counter of
        // 450, it stores 950.
        st.guest_cycles = nc_cpu_guest_cycles(k->cpu) + nc_kernel_pause_cycles() - nc_cpu_host_cycles();
        st.x87_single = nc_cpu_x87_single(k->cpu);
    }
    st.av_saved = nc_kernel_av_saved();
    st.isr_line = (uint8_t)nc_intr_isr_line();
    nc_irq_state(&st.irq_enabled, &st.irq_lines);
    nc_rec_put(buf, &nc_rec_NcKState, &st);
    return true;
}

// The kernel record of a state is outside input: every count and place it holds must be one the kernel
// can hold.
static bool kernel_ok(const NcKernel *s, const NcKernel *live)
{
    // pool_nfree has to pass here before the loop below may use it as an index limit. The upper
    // bounds are themselves allowed, and a next_stack_va of 0 is accepted without a range test.
    if (s->pool_nfree > NC_POOL_RANGES || s->threads_hi > NC_MAX_THREADS ||
        s->code_next < NC_KCODE || s->code_next > NC_KCODE_END ||
        (s->next_stack_va && (s->next_stack_va < NC_STACK_REGION_LO || s->next_stack_va > NC_STACK_REGION_HI)))
        return false;
    for (uint32_t i = 0; i < s->pool_nfree; i++) {
        // Summed in 64 bits, since a 32-bit sum could wrap and pass: va fffff000 with len 2000
        // ends at 100001000, not at 1000.
        uint64_t end = (uint64_t)s->pool_free[i].va + s->pool_free[i].len;
        // The limits come from the live kernel because the record does not hold the pool's base
        // and size.
        if (s->pool_free[i].va < live->pool_base || end > (uint64_t)live->pool_base + live->pool_size)
            return false;
    }
    // One index runs over both tables, so i = NC_HANDLES_FIRST is handles_more[0].
    for (uint32_t i = 0; i < NC_HANDLES_FIRST + NC_HANDLES_MORE; i++) {
        const NcHandle *h = i < NC_HANDLES_FIRST ? &s->handles[i] : &s->handles_more[i - NC_HANDLES_FIRST];
        // An entry without an object is unused, so its type is not looked at.
        if (h->object && h->type >= NC_OBJECT_TYPES)
            return false;
    }
    return true;
}

// Both records must pass before anything live changes: the clocks, the CPU and the interrupt state
// are set only in the final ok block. After a success guest time stays paused until
// nc_kstate_resume.
bool nc_kern_state_load(NcRd *rd, uint32_t version)
{
    NcKernel *k = state_kernel();
    if (!k)
        return false;
    // Read into a copy: a refused section leaves the live context as it was.
    NcKernel *s = (NcKernel *)malloc(sizeof *k);
    if (!s)
        return false;
    // Starting from the live context gives the fields that the record lacks their present values,
    // so pointers, pool bounds and thread slots come through the commit unchanged.
    memcpy(s, k, sizeof *k);
    // States before version 2 have no handles_more, so without this the entries of the live table
    // would outlast the load.
    if (version < 2)
        memset(s->handles_more, 0, sizeof s->handles_more);
    nc_rec_get(rd, &nc_rec_NcKernel, s, version);
    bool ok = !rd->overrun;
    // Image and process record must lie at the same guest addresses as in this boot; otherwise the
    // section is refused with both sets logged.
    if (ok && (s->xbe_base != k->xbe_base || s->xbe_size != k->xbe_size || s->kprocess != k->kprocess)) {
        nc_log(k_tag, "the state's image is at %08x+%x (process %08x), this boot's at %08x+%x (%08x)", s->xbe_base,
               s->xbe_size, s->kprocess, k->xbe_base, k->xbe_size, k->kprocess);
        ok = false;
    }
    if (ok && !kernel_ok(s, k)) {
        nc_state_fail("the state's kernel tables are damaged");
        ok = false;
    }
    NcKState st = {};
    // 255 means no line, and it stands if the read does not supply one.
    st.isr_line = 255;
    nc_rec_get(rd, &nc_rec_NcKState, &st, version);
    if (ok && (rd->overrun || (st.isr_line >= NC_IRQ_LINES && st.isr_line != 255)))
        ok = false;
    if (ok) {
        // A plain byte copy: the APC queues still belong to the live slots, and freeing s later
        // releases only the copy itself.
        memcpy(k, s, sizeof *k);
        k->nstack_free = 0;   // freed stack ranges are not carried over
        nc_ke_state_set(st.boot_ns, st.time_offset, st.guest_ns);
        // Guest time stands at the state's until the guest runs again (nc_kstate_resume): the rest of the
        // load (the GPU's state among it) may take long on a busy host, and no device may see that pass.
        nc_ke_pause_begin();
        // Kept for nc_kstate_resume, which sets the counter a second time, so that cycles counted
        // during the rest of the load do not reach the guest.
        g_loaded_cycles = st.guest_cycles;
        g_loaded = true;
        char wait[NC_PROP_VALUE_MAX];
        // Sleeps after the pause has begun, so guest time does not move with it. The value is read
        // as decimal: 90000 is cut to 60000, and text without a number gives no wait.
        if (hle_prop_get("debug.morvo.loadwait", wait) > 0) {
            unsigned long ms = strtoul(wait, nullptr, 10);
            ms = ms > 60000 ? 60000 : ms;   // a minute at most
            nc_log(k_tag, "kernel: the load waits %lu ms with the clocks restored (debug.morvo.loadwait)", ms);
            nc_usleep((uint64_t)ms * 1000);
        }
        if (k->cpu) {
            nc_cpu_guest_cycles_set(k->cpu, st.guest_cycles);
            if (st.x87_single)
                nc_cpu_x87_single_restore(k->cpu, true);
        }
        nc_kernel_av_saved_set(st.av_saved);
        nc_intr_isr_line_set(st.isr_line);
        nc_irq_state_set(st.irq_enabled, st.irq_lines);
        nc_log(k_tag, "kernel: guest time %.3f s, %llu kernel calls", st.guest_ns / 1e9, (unsigned long long)k->calls);
    }
    free(s);
    return ok;
}

// Passed through the section reader's user pointer: a scratch kernel to decode into, and the one
// address wanted from it.
struct Peek {
    NcKernel *scratch;
    uint32_t kprocess;
};

// Decodes the whole record with the normal schema, so each state version is handled as in a real
// load. A record cut short leaves kprocess at 0, though the callback still returns true.
static bool peek_kprocess(NcRd *rd, uint32_t version, void *user)
{
    Peek *p = (Peek *)user;
    nc_rec_get(rd, &nc_rec_NcKernel, p->scratch, version);
    if (!rd->overrun)
        p->kprocess = p->scratch->kprocess;
    return true;
}

// Needs no attached console, since it decodes into zeroed scratch memory and leaves the live
// kernel alone. A failed allocation or a missing hook also gives 0.
uint32_t nc_kern_state_kprocess(const char *path)
{
    Peek p = {(NcKernel *)calloc(1, sizeof(NcKernel)), 0};
    if (!p.scratch)
        return 0;
    if (nc_kernel_outcalls.state_read_section)
        nc_kernel_outcalls.state_read_section(path, "KERN", peek_kprocess, &p);
    free(p.scratch);
    return p.kprocess;
}

// ---- THRD

static int32_t slot_of(const NcKernel *k, const NcThread *t)
{
    // The difference counts slots, not bytes: a pointer to threads[3] gives 3. thread_at is the
    // reverse.
    return t ? (int32_t)(t - k->threads) : -1;
}

// Stream order: the references, the number of used slots, then for each used slot its index,
// thread record, registers and queued APCs. nc_thrd_state_load depends on this order.
bool nc_thrd_state_save(NcBuf *buf)
{
    NcKernel *k = state_kernel();
    if (!k)
        return false;
    NcThreadRefs refs = {slot_of(k, k->current),        slot_of(k, k->slice_thread),
                         slot_of(k, k->dpc_thread),     slot_of(k, k->isr_thread),
                         slot_of(k, k->isr_interrupted), slot_of(k, k->resume_first), g_point};
    nc_rec_put(buf, &nc_rec_NcThreadRefs, &refs);
    uint32_t n = 0;
    // Counted ahead because the number precedes the entries; each comparison adds 0 or 1.
    for (uint32_t i = 0; i < NC_MAX_THREADS; i++)
        n += k->threads[i].state != NC_THREAD_FREE;
    nc_buf_put(buf, &n, 4);
    for (uint32_t i = 0; i < NC_MAX_THREADS; i++) {
        const NcThread *t = &k->threads[i];
        if (t->state == NC_THREAD_FREE)
            continue;
        // Used slots may have gaps, so each entry names its own: slots 0 and 2 in use give a count
        // of 2 and the indices 0 and 2.
        nc_buf_put(buf, &i, 4);
        nc_rec_put(buf, &nc_rec_NcThread, t);
        NcCpuState cpu = {};
        // The thread caught at a kernel entry has its current registers in g_live, not in its
        // slot.
        nc_context_export((int32_t)i == g_live_slot ? &g_live : &t->context, &cpu);
        nc_rec_put(buf, &nc_rec_NcCpuState, &cpu);
        if (t->apc_queue)
            nc_recs_put(buf, &nc_rec_NcApc, t->apc_queue, sizeof(NcApc), t->napcs);
    }
    return true;
}

// A thread record of a state: its counts index fixed arrays, so each must be inside its array.
static bool thread_ok(const NcThread *t)
{
    // A count may equal its array's size, as it tells how many entries are filled. napcs is not
    // tested here; the load holds it against the bytes left in the section.
    return t->state >= NC_THREAD_READY && t->state <= NC_THREAD_TERMINATED && t->ncallouts <= NC_CALLOUT_DEPTH &&
           t->apc_nest <= NC_APC_NEST && t->nseh <= NC_SEH_DEPTH && t->wait.count <= NC_WAIT_OBJECTS;
}

static NcThread *thread_at(NcKernel *k, int32_t index)
{
    // A reference out of range or to a free slot becomes null and does not fail the load.
    if (index < 0 || index >= NC_MAX_THREADS || k->threads[index].state == NC_THREAD_FREE)
        return nullptr;
    return &k->threads[index];
}

// Unlike the kernel load this one has no copy: the previous threads are gone after the first loop,
// whatever the result.
bool nc_thrd_state_load(NcRd *rd, uint32_t version)
{
    NcKernel *k = state_kernel();
    if (!k)
        return false;
    for (uint32_t i = 0; i < NC_MAX_THREADS; i++) {
        // The slot owns its queue, so it is released before the clearing below wipes the pointer.
        free(k->threads[i].apc_queue);
        memset(&k->threads[i], 0, sizeof k->threads[i]);
    }
    NcThreadRefs refs = {-1, -1, -1, -1, -1, -1, KSTATE_POINT_ENTRY};
    nc_rec_get(rd, &nc_rec_NcThreadRefs, &refs, version);
    uint32_t n = 0;
    nc_rd_get(rd, &n, 4);
    if (rd->overrun || n > NC_MAX_THREADS)
        return false;
    // Size of one APC as that version stored it, which need not match sizeof(NcApc) in memory.
    uint64_t apc_size = nc_rec_stored_size(&nc_rec_NcApc, version);
    for (uint32_t e = 0; e < n; e++) {
        // Starts out of range, so an index that could not be read fails the test below.
        uint32_t i = NC_MAX_THREADS;
        nc_rd_get(rd, &i, 4);
        // A slot that is no longer free was named twice; reading it again would lose the first
        // entry's APC queue.
        if (rd->overrun || i >= NC_MAX_THREADS || k->threads[i].state != NC_THREAD_FREE)
            return false;
        NcThread *t = &k->threads[i];
        nc_rec_get(rd, &nc_rec_NcThread, t, version);
        NcCpuState cpu = {};
        nc_rec_get(rd, &nc_rec_NcCpuState, &cpu, version);
        nc_context_import(&t->context, &cpu);
        // The switch into the thread loads its MXCSR on the host: a reserved bit would fault there.
        if (rd->overrun || !thread_ok(t) || (cpu.mxcsr & ~KSTATE_MXCSR_BITS))
            return false;
        if (t->napcs > 0) {
            // The queue must be in the section before memory is taken for it.
            if ((uint64_t)t->napcs * apc_size > rd->length - rd->pos)
                return false;
            // Attached to the slot at once, so if a later entry is refused, the next load's
            // clearing loop still frees it.
            t->apc_queue = (NcApc *)calloc(t->napcs, sizeof(NcApc));
            if (!t->apc_queue)
                return false;
            t->apc_capacity = t->napcs;
            nc_recs_get(rd, &nc_rec_NcApc, t->apc_queue, sizeof(NcApc), t->napcs, version);
        }
        // One past the highest used slot: loading slot 4 raises a limit of 3 to 5.
        if (i + 1 > k->threads_hi)
            k->threads_hi = i + 1;
        // wait_seq is not in the kernel record, so it is raised here to at least the highest
        // number among the restored waits.
        if (t->wait.seq > k->wait_seq)
            k->wait_seq = t->wait.seq;
    }
    if (rd->overrun)
        return false;
    // References can be resolved only now, as thread_at gives null for a slot not yet filled.
    k->current = thread_at(k, refs.current);
    k->slice_thread = thread_at(k, refs.slice_thread);
    k->dpc_thread = thread_at(k, refs.dpc_thread);
    k->isr_thread = thread_at(k, refs.isr_thread);
    k->isr_interrupted = thread_at(k, refs.isr_interrupted);
    k->resume_first = thread_at(k, refs.resume_first);
    // nc_kstate_start_context reads this to choose between continuing the current thread and
    // letting the scheduler pick.
    g_point = refs.point;
    nc_log(k_tag, "threads: %u, current %d (%s)", n, refs.current,
           g_point == KSTATE_POINT_IDLE ? "idle: the scheduler picks first" : "at its kernel entry");
    return true;
}

void nc_kstate_resume(NcKernel *kernel)
{
    // Only the first call after a load acts, so the pause that the kernel load began is ended
    // once.
    if (!g_loaded)
        return;
    g_loaded = false;
    nc_ke_pause_end();
    if (kernel->cpu)
        nc_cpu_guest_cycles_set(kernel->cpu, g_loaded_cycles);
}

NcContext *nc_kstate_start_context(NcKernel *kernel)
{
    nc_dpc_sync(kernel);
    nc_ps_old_stacks(kernel);
    NcThread *t = kernel->current;
    // Saved at a kernel entry with its thread still running: the CPU continues that very thread,
    // with no reschedule.
    if (g_point != KSTATE_POINT_IDLE && t && t->state == NC_THREAD_RUNNING)
        return &t->context;
    // Runs only without a current thread, and takes the first slot in use.
    for (uint32_t i = 0; !t && i < NC_MAX_THREADS; i++)
        if (kernel->threads[i].state != NC_THREAD_FREE)
            t = &kernel->threads[i];
    if (!t)
        return nullptr;
    // The context returned here is only a place to start, not necessarily the thread that should
    // run; the flag and the interrupt request bring the scheduler in.
    kernel->resched = true;
    if (kernel->cpu)
        nc_cpu_request_interrupt(kernel->cpu);
    return &t->context;
}
