// IRQL, thread priorities and the interlocked exports. The console has one processor, so the IRQL is
// the KPCR's byte, which title code may also read and write directly. The guest fast paths in the
// kernel image do the same work in guest code and reach these handlers only when they can't finish
// alone (or always, with NC_NO_FAST); guest code and kernel calls never overlap, so the interlocked
// operations are plain read-modify-writes of guest memory.
#include "native/kernel/irql.h"

#include "native/kernel/hal_softint.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/ps_thread.h"

#define NC_PRIORITY_NORMAL 8   // the process's base level: base priorities are given relative to it
#define NC_PRIORITY_MAX 31

uint8_t nc_irql_get(NcKernel *kernel)
{
    return nc_guest_u8(kernel->vm, NC_KPCR_IRQL);
}

void nc_irql_set(NcKernel *kernel, uint8_t irql)
{
    nc_guest_put8(kernel->vm, NC_KPCR_IRQL, irql);
}

// ---- IRQL (KfRaiseIrql and KfLowerIrql take the new IRQL in CL)

#define IRQL_OP_RAISE 1
#define IRQL_OP_LOWER 2
#define IRQL_OP_TO_DPC 3

// The GPU event trace's IRQL event: operation, current thread's slot (0xFF none), previous, new.
static void trace_irql(NcKernel *kernel, uint32_t op, uint8_t old, uint8_t irql)
{
    uint32_t slot = kernel->current ? (uint32_t)(kernel->current - kernel->threads) : 0xFF;
    nc_kernel_gpu_trace(NC_GTR_IRQL, op << 24 | slot << 16 | (uint32_t)old << 8 | irql);
}

static uint64_t KfRaiseIrql(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint8_t old = nc_irql_get(kernel);
    nc_irql_set(kernel, (uint8_t)args[0]);
    trace_irql(kernel, IRQL_OP_RAISE, old, (uint8_t)args[0]);
    return old;
}

static uint64_t KfLowerIrql(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint8_t irql = (uint8_t)args[0];
    trace_irql(kernel, IRQL_OP_LOWER, nc_irql_get(kernel), irql);
    nc_irql_set(kernel, irql);
    // The DPC queue keeps this KPCR byte set while DPCs wait (the fast path tests the same byte); the
    // scheduler runs them, so lowering only asks for a scheduling point.
    uint8_t dpc_queued = 0;
    nc_guest_read(kernel->vm, NC_KPCR_DPC_QUEUED, &dpc_queued, 1);
    if (irql < NC_IRQL_DISPATCH && dpc_queued)
        kernel->resched = true;
    nc_hal_softint_fire(kernel, frame, irql);
    return 0;
}

static uint64_t KeRaiseIrqlToDpcLevel(NcKernel *kernel, NcFrame *, const uint32_t *)
{
    uint8_t old = nc_irql_get(kernel);
    nc_irql_set(kernel, NC_IRQL_DISPATCH);
    trace_irql(kernel, IRQL_OP_TO_DPC, old, NC_IRQL_DISPATCH);
    return old;
}

static uint64_t KeRaiseIrqlToSynchLevel(NcKernel *kernel, NcFrame *, const uint32_t *)
{
    uint8_t old = nc_irql_get(kernel);
    nc_irql_set(kernel, NC_IRQL_SYNCH);
    return old;
}

static uint64_t KeGetCurrentIrql(NcKernel *kernel, NcFrame *, const uint32_t *)
{
    return nc_irql_get(kernel);
}

static uint64_t KeGetCurrentThread(NcKernel *kernel, NcFrame *, const uint32_t *)
{
    return nc_guest_u32(kernel->vm, NC_KPCR_THREAD);
}

// ---- priorities (Thread is a guest thread object; one without a slot changes nothing and gives 0)

static uint64_t KeSetBasePriorityThread(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    NcThread *t = nc_ps_thread_of(kernel, args[0]);
    if (!t)
        return 0;
    int32_t old = t->priority, inc = (int32_t)args[1];
    t->priority = inc > 15 ? 15 : inc < -6 ? 1 : NC_PRIORITY_NORMAL + inc;
    t->boost = 0;
    kernel->resched = true;
    return (uint32_t)(old - NC_PRIORITY_NORMAL);
}

static uint64_t KeQueryBasePriorityThread(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    NcThread *t = nc_ps_thread_of(kernel, args[0]);
    return t ? (uint32_t)(t->priority - NC_PRIORITY_NORMAL) : 0;
}

// The console's range is 0..31; a larger value would let a title thread outrank the kernel's DPC and
// interrupt threads, so the title's value is clamped to it.
static uint64_t KeSetPriorityThread(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    NcThread *t = nc_ps_thread_of(kernel, args[0]);
    if (!t)
        return 0;
    int32_t old = t->priority, p = (int32_t)args[1];
    t->priority = p < 0 ? 0 : p > NC_PRIORITY_MAX ? NC_PRIORITY_MAX : p;
    t->boost = 0;
    kernel->resched = true;
    return (uint32_t)old;
}

static uint64_t KeSetDisableBoostThread(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    NcThread *t = nc_ps_thread_of(kernel, args[0]);
    if (!t)
        return 0;
    bool old = t->no_boost;
    t->no_boost = args[1] != 0;
    return old;
}

static uint64_t KeBoostPriorityThread(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    NcThread *t = nc_ps_thread_of(kernel, args[0]);
    int32_t inc = (int32_t)args[1];
    if (!t || inc <= 0 || !nc_ke_boost_on() || t->no_boost || t->priority > 15)
        return 0;
    int32_t to = t->priority + inc < 15 ? t->priority + inc : 15;
    if (to - t->priority > t->boost)
        t->boost = to - t->priority;
    return 0;
}

// ---- interlocked (fastcall: ECX, EDX, then the stack)

// A word the title names that is not mapped is its own page fault, as the locked instruction of the fast
// path would take: its page-fault handler gets it when it has one, else the guest stops.
static bool word_get(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t va, uint32_t *value)
{
    if (nc_guest_read(kernel->vm, va, value, 4))
        return true;
    nc_kernel_guest_fault(kernel, frame, name, "word", va, 0, false);
    return false;
}

static void word_put(NcKernel *kernel, uint32_t va, uint32_t value)
{
    nc_guest_write(kernel->vm, va, &value, 4);
}

static uint64_t InterlockedIncrement(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t v;
    if (!word_get(kernel, frame, "InterlockedIncrement", args[0], &v))
        return 0;
    word_put(kernel, args[0], ++v);
    return v;
}

static uint64_t InterlockedDecrement(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t v;
    if (!word_get(kernel, frame, "InterlockedDecrement", args[0], &v))
        return 0;
    word_put(kernel, args[0], --v);
    return v;
}

static uint64_t InterlockedExchange(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t old;
    if (!word_get(kernel, frame, "InterlockedExchange", args[0], &old))
        return 0;
    word_put(kernel, args[0], args[1]);
    return old;
}

static uint64_t InterlockedExchangeAdd(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t old;
    if (!word_get(kernel, frame, "InterlockedExchangeAdd", args[0], &old))
        return 0;
    word_put(kernel, args[0], old + args[1]);
    return old;
}

// (Destination in ECX, Exchange in EDX, Comparand on the stack)
static uint64_t InterlockedCompareExchange(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t old;
    if (!word_get(kernel, frame, "InterlockedCompareExchange", args[0], &old))
        return 0;
    if (old == args[2])
        word_put(kernel, args[0], args[1]);
    return old;
}

void nc_irql_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "KfRaiseIrql", KfRaiseIrql);
    nc_kernel_impl(kernel, "KfLowerIrql", KfLowerIrql);
    nc_kernel_impl(kernel, "KeRaiseIrqlToDpcLevel", KeRaiseIrqlToDpcLevel);
    nc_kernel_impl(kernel, "KeRaiseIrqlToSynchLevel", KeRaiseIrqlToSynchLevel);
    nc_kernel_impl(kernel, "KeGetCurrentIrql", KeGetCurrentIrql);
    nc_kernel_impl(kernel, "KeGetCurrentThread", KeGetCurrentThread);
    nc_kernel_impl(kernel, "KeSetBasePriorityThread", KeSetBasePriorityThread);
    nc_kernel_impl(kernel, "KeQueryBasePriorityThread", KeQueryBasePriorityThread);
    nc_kernel_impl(kernel, "KeSetPriorityThread", KeSetPriorityThread);
    nc_kernel_impl(kernel, "KeSetDisableBoostThread", KeSetDisableBoostThread);
    nc_kernel_impl(kernel, "KeBoostPriorityThread", KeBoostPriorityThread);
    nc_kernel_impl(kernel, "InterlockedIncrement", InterlockedIncrement);
    nc_kernel_impl(kernel, "InterlockedDecrement", InterlockedDecrement);
    nc_kernel_impl(kernel, "InterlockedExchange", InterlockedExchange);
    nc_kernel_impl(kernel, "InterlockedExchangeAdd", InterlockedExchangeAdd);
    nc_kernel_impl(kernel, "InterlockedCompareExchange", InterlockedCompareExchange);
}
