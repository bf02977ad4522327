// The export call gate: binding host handlers to kernel exports by name, the lookups the loader and the
// units use, and kcall, which runs one INT 3Fh kernel call on the guest frame (arguments by calling
// convention, handler, result, stack pop).
#include "native/kernel/kernel.h"

#include <cstdio>
#include <cstdlib>

#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/apc.h"
#include "native/kernel/fixups.h"
#include "native/kernel/interrupt.h"
#include "native/kernel/io_completion.h"
#include "native/kernel/io_irp.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/seh.h"
#include "native/kernel/ps_thread.h"
#include "native/kernel/timer.h"

// Routes each guest kernel call by its number. Service numbers go straight to the unit that owns
// the kernel-built frame. Other numbers are looked up by ordinal, their arguments are read as the
// row's kind dictates, and the handler stored under the same ordinal runs. nc_kernel_bind_table
// must run before an ordinal can be looked up, while nc_kernel_impl searches the export rows by
// name and does not need it. A handler just returns a value: kcall writes the registers and pops
// the stack, unless the call ended its thread, was redirected or was left by a jump.
static const char *const k_tag = "Morvo-native";
static const char *const k_tag_frontier = "Morvo-native-frontier";

static const NcExport *g_by_ordinal[NC_KERNEL_ORDINALS];   // row of each ordinal; null = none

// ---- binding and lookups

void nc_kernel_bind_table()
{
    // Cleared first, so that binding a second time does not take the rows of the first for
    // duplicates.
    memset(g_by_ordinal, 0, sizeof g_by_ordinal);
    for (const NcExport &row : k_exports) {
        if (row.ordinal >= NC_KERNEL_ORDINALS || g_by_ordinal[row.ordinal]) {
            nc_log(k_tag, "kernel: export table row %u (%s) is out of range or a duplicate", row.ordinal, row.name);
            abort();
        }
        g_by_ordinal[row.ordinal] = &row;
    }
}

// Searches the rows by name and stores the handler under the ordinal found; a later call for the
// same name replaces it. An unknown name, or one that belongs to a data export, aborts at
// registration instead of failing at the guest's first call.
uint32_t nc_kernel_impl(NcKernel *kernel, const char *name, NcKernelHandler handler)
{
    for (const NcExport &row : k_exports) {
        if (strcmp(row.name, name) != 0)
            continue;
        if (row.kind == NC_EXPORT_DATA)
            break;
        kernel->handlers[row.ordinal] = handler;
        return row.ordinal;
    }
    nc_log(k_tag, "kernel: no function export named %s", name);
    abort();
}

const NcExport *nc_kernel_export(uint32_t ordinal)
{
    return ordinal < NC_KERNEL_ORDINALS ? g_by_ordinal[ordinal] : nullptr;
}

// An ordinal without a row resolves to 0. A function resolves to its stub even when it has no
// handler, so a missing handler shows up in kcall, when the guest calls it.
uint32_t nc_kernel_resolve(NcKernel *kernel, uint32_t ordinal)
{
    const NcExport *row = nc_kernel_export(ordinal);
    if (!row)
        return 0;
    return row->kind == NC_EXPORT_DATA ? kernel->data_va[ordinal] : kernel->stub_va[ordinal];
}

bool nc_kernel_implemented(NcKernel *kernel, uint32_t ordinal)
{
    const NcExport *row = nc_kernel_export(ordinal);
    return row && row->kind != NC_EXPORT_DATA && kernel->handlers[ordinal];
}

// Returns 0 when no data export has the name, also when a function has it, so callers test the
// address before use.
uint32_t nc_kernel_data_export(NcKernel *kernel, const char *name)
{
    for (const NcExport &row : k_exports)
        if (row.kind == NC_EXPORT_DATA && strcmp(row.name, name) == 0)
            return kernel->data_va[row.ordinal];
    return 0;
}

// ---- the gate

// Service operations: kernel-built frames returning to the host.
static void service_op(NcKernel *kernel, NcFrame *frame, uint32_t number, uint32_t esp)
{
    switch (number) {
    case NC_KOP_APC_RETURN:
        nc_apc_return(kernel, frame);
        return;
    case NC_KOP_ISR_RETURN:
        nc_intr_return(kernel);
        return;
    case NC_KOP_CALLOUT_RETURN:
        nc_kernel_callout_return(kernel, frame);
        return;
    case NC_KOP_DPC_RETURN:
        nc_dpc_return(kernel, frame);
        return;
    case NC_KOP_SEH_1015:
    case NC_KOP_SEH_1016:
    case NC_KOP_SEH_1017:
        nc_seh_op(kernel, frame, number);
        return;
    case NC_KOP_THREAD_RETURN:
        nc_log(k_tag, "ps: thread %u start routine returned (eax=%08x)", kernel->current ? kernel->current->id : 0,
               nc_frame_gpr(frame, 0));
        nc_ps_thread_return(kernel, frame);
        return;
    case NC_KOP_UNHANDLED_VECTOR:
        // The stack still holds what an x86 page fault pushes: the error code at esp and the
        // faulting eip above it.
        nc_kernel_request_stop(kernel, frame, "page fault at %08x from eip %08x (error %x) not handled by the title",
                               kernel->cr2, nc_guest_u32(kernel->vm, esp + 4), nc_guest_u32(kernel->vm, esp));
        return;
    case NC_KOP_APU_SPIN:
        nc_kernel_apu_spin(kernel, frame);
        return;
    case NC_KOP_IO_COMPLETION:
        nc_io_completion_removed(kernel, frame);
        return;
    case NC_KOP_IRP_STEP:
        nc_io_irp_step(kernel, frame);
        return;
    }
}

// The range test relies on the numeric order of the NC_KOP values. A new operation outside the
// range needs its own test here, and each needs a case in service_op.
static bool is_service_op(uint32_t number)
{
    return number == NC_KOP_IRP_STEP || number == NC_KOP_APU_SPIN ||
           (number >= NC_KOP_IO_COMPLETION && number <= NC_KOP_THREAD_RETURN);
}

// The handler runs in its own frame so that the jump buffer is never used after its function returned.
static bool run_handler(NcKernel *kernel, NcFrame *frame, NcKernelHandler handler, const uint32_t *args,
                        bool scoped, uint64_t *result)
{
    NcJmpBuf env;
    if (scoped) {
        // A non-zero return means a jump left the handler midway: *result was not written, and
        // in_call must be cleared here because the line after the handler never ran.
        if (nc_setjmp(&env)) {
            kernel->in_call = false;
            return false;
        }
        // Opened after nc_setjmp has filled env, since a jump through an unfilled buffer is
        // undefined.
        nc_kernel_scope_open(&env);
    }
    kernel->in_call = true;
    *result = handler(kernel, frame, args);
    kernel->in_call = false;
    if (scoped)
        nc_kernel_scope_close();
    return true;
}

void kcall(NcKernel *kernel, NcFrame *frame, uint32_t number)
{
    clock_tick(kernel, nc_ke_tick_time(kernel));
    // Registers go by their x86 numbers: 0 eax, 1 ecx, 2 edx, 4 esp.
    uint32_t esp = nc_frame_gpr(frame, 4);
    if (is_service_op(number)) {
        service_op(kernel, frame, number, esp);
        return;
    }

    uint32_t caller = nc_guest_u32(kernel->vm, esp);
    const NcExport *row = nc_kernel_export(number);
    if (!row || row->kind == NC_EXPORT_DATA) {
        nc_kernel_request_stop(kernel, frame, "call to kernel ordinal %u (not a function) from %08x", number, caller);
        return;
    }

    uint32_t args[NC_KERNEL_ARGS_MAX] = {};
    // A varargs row cannot tell how many arguments were pushed, so six words are read regardless.
    uint32_t n = row->kind == NC_EXPORT_VARARGS ? 6 : (uint32_t)row->arg_bytes / 4;
    if (n > NC_KERNEL_ARGS_MAX)
        n = NC_KERNEL_ARGS_MAX;
    uint32_t first_stack = 0;
    if (row->kind == NC_EXPORT_FASTCALL) {
        args[0] = nc_frame_gpr(frame, 1);
        args[1] = nc_frame_gpr(frame, 2);
        first_stack = 2;
    }
    // For a 12-byte fastcall, args[2] comes from esp + 4, just above the return address.
    for (uint32_t i = first_stack; i < n; i++)
        args[i] = nc_guest_u32(kernel->vm, esp + 4 + 4 * (i - first_stack));

    // A debug save's mark: the machine pauses with this call, decided before the count shows it, so that
    // whoever waits for the count finds the mark taken (and cleared) or not.
    uint64_t mark = __atomic_load_n(&kernel->pause_at_call, __ATOMIC_RELAXED);
    // With 41 calls counted, a mark of 42 pauses on this call. The exchange fails if another
    // thread has changed the mark since the load, so a new mark is not wiped.
    if (mark == kernel->calls + 1 && __atomic_compare_exchange_n(&kernel->pause_at_call, &mark, 0, false,
                                                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        nc_pause_set(true);   // the guest stops right after this call, at its next kernel entry
    __atomic_store_n(&kernel->calls, kernel->calls + 1, __ATOMIC_RELEASE);
    if (kernel->first_ordinal == 0) {
        kernel->first_ordinal = number;
        nc_log(k_tag_frontier, "stage S2 first kernel call: %s (%u) from %08x", row->name, number, caller);
    }

    NcKernelHandler handler = kernel->handlers[number];
    if (!handler) {
        char list[160] = "";
        size_t len = 0;
        // Eight arguments take 8 + 7 * 9 = 71 characters, which fits list.
        uint32_t shown = n < 8 ? n : 8;
        for (uint32_t i = 0; i < shown && len < 148; i++)
            len += (size_t)snprintf(list + len, sizeof list - len, i ? " %08x" : "%08x", args[i]);
        nc_kernel_request_stop(kernel, frame, "kunimpl %u %s caller=%08x args=[%s]", number, row->name, caller, list);
        return;
    }

    // Bytes to pop, return address included. Stdcall with 8 argument bytes pops 12; fastcall with
    // 12 pops 8, as two arguments were in registers; a varargs caller removes its own arguments.
    uint32_t pop;
    if (row->kind == NC_EXPORT_STDCALL)
        pop = (uint32_t)row->arg_bytes + 4;
    else if (row->kind == NC_EXPORT_FASTCALL)
        pop = row->arg_bytes < 9 ? 4 : (uint32_t)row->arg_bytes - 4;
    else
        pop = 4;
    kernel->call_pop = pop;
    kernel->call_frame = frame;
    // Reset for each call, or an earlier redirection would suppress this call's result.
    kernel->redirected = false;
    // Kept from before the handler runs, so that the state test below looks at the calling thread
    // even if kernel->current has changed.
    NcThread *thread = kernel->current;
    uint32_t thread_id = thread ? thread->id : 0;
    uint32_t entry = recent_add(thread, (uint16_t)number, caller, args);

    bool scoped = nc_kernel_pf_handler(kernel, nullptr);
    uint64_t t0 = nc_ke_now_ns();
    uint64_t result = 0;
    bool finished = run_handler(kernel, frame, handler, args, scoped, &result);
    // Cleared ahead of the test so that both outcomes drop the frame pointer.
    kernel->call_frame = nullptr;
    if (!finished) {
        recent_done(entry, 0);
        nc_kernel_scope_resumed(kernel, frame, row->name, caller);
        return;
    }
    slow_note(row->name, caller, args, nc_ke_now_ns() - t0);
    recent_done(entry, (uint32_t)result);
    nc_kernel_trace_call(kernel, frame, thread_id, row->name, caller, args, result);

    // The frame no longer continues this call, so writing the result, esp and eip would overwrite
    // where it now goes.
    if ((thread && thread->state == NC_THREAD_TERMINATED) || kernel->redirected)
        return;
    // A 64-bit result returns in edx:eax; a 32-bit one leaves edx 0.
    nc_frame_set_gpr(frame, 0, (uint32_t)result);
    nc_frame_set_gpr(frame, 2, (uint32_t)(result >> 32));
    nc_frame_set_gpr(frame, 4, esp + pop);
    nc_frame_set_eip(frame, caller);
}
