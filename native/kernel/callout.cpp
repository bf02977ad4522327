// Services around the call gate: stop requests, guest callouts from inside a kernel call, and the fault
// scope that hands a page fault met by host code to the title and runs the call again.
#include "native/kernel/kernel.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>

#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/irql.h"

static const char *const k_tag = "Morvo-native";

// Fault scope: the jump buffer of the handler in progress and the host thread that opened it.
static thread_local NcJmpBuf *t_call_env;
static pthread_t g_scope_thread;
static thread_local uint32_t t_fault_va;
static thread_local bool t_fault_write;

static std::atomic<uint32_t> g_rerun_logged;

// ---- stop requests

void nc_kernel_request_stop(NcKernel *kernel, NcFrame *, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(kernel->stop_message, sizeof kernel->stop_message, format, ap);
    va_end(ap);
    kernel->stop_requested = true;
}

// ---- callouts

void nc_kernel_callout(NcKernel *kernel, NcFrame *frame, uint32_t target, const uint32_t *args, uint32_t count)
{
    NcThread *t = kernel->current;
    // Both limits protect fixed arrays: the thread's saved-callout slots and the words buffer
    // below.
    if (!t || t->ncallouts >= NC_CALLOUT_DEPTH || count > NC_KERNEL_ARGS_MAX) {
        nc_kernel_request_stop(kernel, frame, "callout to %08x: nesting too deep", target);
        return;
    }
    uint32_t esp = nc_frame_gpr(frame, 4);
    // With esp 0x1000 and two arguments the frame starts at 0xFE8 and fills 12 bytes, leaving 12
    // unused below the old esp. A result above esp means the subtraction wrapped.
    uint32_t new_esp = esp - 4 * count - 16;
    // The new frame is written whole or not at all: a guest stack that cannot hold it stops the guest.
    uint32_t words[1 + NC_KERNEL_ARGS_MAX];
    words[0] = kernel->callout_return_stub;
    memcpy(words + 1, args, 4 * count);
    uint32_t ret = 0;
    // The word at esp is the kernel call's own return address. Nothing in the thread or the frame
    // has changed yet, so a failure here leaves no half-made callout.
    if (new_esp > esp || !nc_guest_read(kernel->vm, esp, &ret, 4) ||
        !nc_guest_write(kernel->vm, new_esp, words, 4 + 4 * count)) {
        nc_kernel_request_stop(kernel, frame, "callout to %08x: the guest stack at %08x is not mapped", target,
                               new_esp);
        return;
    }
    uint32_t d = t->ncallouts;
    t->callout_ret[d] = ret;
    // The callout's return goes straight to the kernel call's caller, so the saved esp already has
    // that call's pop applied.
    t->callout_esp[d] = esp + kernel->call_pop;
    // 0xFF means the IRQL is left alone on return; nc_kernel_callout_at_irql replaces it with the
    // level to restore.
    t->callout_irql[d] = 0xFF;
    t->ncallouts = d + 1;
    nc_frame_set_gpr(frame, 4, new_esp);
    nc_frame_set_eip(frame, target);
    kernel->redirected = true;
}

void nc_kernel_callout_at_irql(NcKernel *kernel, NcFrame *frame, uint32_t target, const uint32_t *args,
                               uint32_t count, uint8_t irql)
{
    NcThread *t = kernel->current;
    uint32_t before = t ? t->ncallouts : 0;
    nc_kernel_callout(kernel, frame, target, args, count);
    // The callout reports no result, so an unchanged depth is the sign that it failed; the IRQL
    // must then stay as it is. On success, slot before is the one just filled.
    if (!t || t->ncallouts == before)
        return;
    t->callout_irql[before] = nc_irql_get(kernel);
    nc_irql_set(kernel, irql);
}

void nc_kernel_callout_return(NcKernel *kernel, NcFrame *frame)
{
    NcThread *t = kernel->current;
    if (!t || t->ncallouts == 0) {
        nc_kernel_request_stop(kernel, frame, "callout return with no callout pending");
        return;
    }
    // Callouts end in reverse order of their start. Only esp and eip are written here, so the
    // other registers keep what the routine left in them.
    uint32_t d = --t->ncallouts;
    nc_frame_set_gpr(frame, 4, t->callout_esp[d]);
    nc_frame_set_eip(frame, t->callout_ret[d]);
    if (t->callout_irql[d] == 0xFF)
        return;
    nc_irql_set(kernel, t->callout_irql[d]);
    uint8_t dpc_queued = 0;
    nc_guest_read(kernel->vm, NC_KPCR_DPC_QUEUED, &dpc_queued, 1);
    // DPCs can't run at IRQL 2 or above. If one was queued meanwhile and the level drops to 0 or
    // 1, a reschedule is requested.
    if (t->callout_irql[d] <= 1 && dpc_queued)
        kernel->resched = true;
}

// ---- fault scope and page faults

bool nc_kernel_pf_handler(NcKernel *kernel, uint32_t *handler)
{
    uint32_t gate[2];
    if (!kernel->idt || !nc_guest_read(kernel->vm, kernel->idt + 14 * 8, gate, 8))
        return false;
    // Page faults use vector 14, and a gate splits its handler address: words 0x00081234 and
    // 0x80018E00 give 0x80011234. The stub's address there means the title has no handler of its
    // own.
    uint32_t h = (gate[0] & 0xFFFF) | (gate[1] & 0xFFFF0000);
    if (handler)
        *handler = h;
    return h != kernel->unhandled_vector_stub;
}

void nc_kernel_scope_open(NcJmpBuf *env)
{
    g_scope_thread = pthread_self();
    t_call_env = env;
}

void nc_kernel_scope_close()
{
    t_call_env = nullptr;
}

void nc_kernel_call_fault(NcKernel *kernel, uint32_t fault_va, bool write)
{
    NcJmpBuf *env = t_call_env;
    // Returning means the call can't be run again, and the caller must deal with the fault itself.
    // The jump needs an open scope on this thread and a title handler.
    if (!env || !pthread_equal(pthread_self(), g_scope_thread) || !nc_kernel_pf_handler(kernel, nullptr))
        return;
    // The scope is used up before the jump, so a later fault can't jump through the same buffer.
    // The address and access kind go through thread-local variables for nc_kernel_scope_resumed.
    t_call_env = nullptr;
    t_fault_va = fault_va;
    t_fault_write = write;
    nc_longjmp(env, 1);
}

void nc_kernel_guest_fault(NcKernel *kernel, NcFrame *frame, const char *name, const char *what, uint32_t va,
                           size_t len, bool write)
{
    // Reports the first unmapped page, not just the start of the range: for 0x20 bytes at 0x1FF0
    // with only the second page missing, it is 0x2000. If the first page is missing, va itself is
    // reported.
    uint32_t at = va;
    if (len && nc_guest_range_ok(va, len))
        for (uint64_t p = va / NC_VM_PAGE; p <= ((uint64_t)va + len - 1) / NC_VM_PAGE; p++)
            if (!nc_guest_mapped(kernel->vm, (uint32_t)(p * NC_VM_PAGE), 1)) {
                at = p * NC_VM_PAGE > va ? (uint32_t)(p * NC_VM_PAGE) : va;
                break;
            }
    // Comes back only when the fault can't be handed to the title; the guest is then stopped with
    // a message.
    nc_kernel_call_fault(kernel, at, write);
    if (len)
        nc_kernel_request_stop(kernel, frame, "%s: the title's %s %08x (%zu bytes) isn't mapped", name, what, va, len);
    else
        nc_kernel_request_stop(kernel, frame, "%s: the title's %s %08x isn't mapped", name, what, va);
}

void nc_kernel_scope_resumed(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t caller)
{
    if (nc_log_cap(&g_rerun_logged, 64))
        nc_log(k_tag, "kernel: %s from %08x touched %08x, paged out: it runs again", name, caller, t_fault_va);
    if (!nc_kernel_page_fault(kernel, frame, t_fault_va, t_fault_write))
        nc_kernel_request_stop(kernel, frame, "%s touched %08x, a page the guest doesn't have", name, t_fault_va);
}

bool nc_kernel_page_fault(NcKernel *kernel, NcFrame *frame, uint32_t fault_va, bool write)
{
    uint32_t h = 0;
    if (!nc_kernel_pf_handler(kernel, &h))
        return false;
    uint32_t esp = nc_frame_gpr(frame, 4);
    // Sixteen bytes touch two pages at most, so testing the first and last byte covers the whole
    // push. The esp < 16 test keeps the subtraction from wrapping.
    if (esp < 16 || !nc_guest_mapped(kernel->vm, esp - 16, 1) || !nc_guest_mapped(kernel->vm, esp - 1, 1))
        return false;
    // As the processor pushes a fault with an error code.
    uint32_t push[4] = {write ? 2u : 0u, nc_frame_eip(frame), nc_frame_cs(frame), nc_frame_eflags(frame)};
    // The error code lands lowest, followed by EIP, CS and EFLAGS. Its bit 1 marks a write; bit 0
    // stays clear because the page is not present.
    if (!nc_guest_write(kernel->vm, esp - 16, push, sizeof push))
        return false;
    nc_frame_set_gpr(frame, 4, esp - 16);
    // Interrupts go off only after EFLAGS was pushed, so the handler's return restores the
    // interrupted code's own flag.
    nc_frame_set_if(frame, false);
    nc_frame_set_eip(frame, h);
    kernel->cr2 = fault_va;
    kernel->page_faults++;
    return true;
}

