// Interlocked S-lists, LIST_ENTRY lists and 64-bit counters, worked on the guest bytes.
//
// Every location an export will write is checked before the first write, so a counter or list is never
// left half written when one of its pointers leads to unmapped memory; that pointer is the title's own
// page fault, as the locked instructions of the console's kernel would take it. The LIST_ENTRY work is
// list.h's.
#include "native/kernel/ex_interlocked.h"

#include "native/kernel/kernel.h"
#include "native/kernel/list.h"

// One export call's guest accesses.
struct Op {
    NcKernel *k;
    NcFrame *f;
    const char *name;
};

static bool get(const Op &op, uint32_t va, void *dst, uint32_t len)
{
    if (nc_guest_read(op.k->vm, va, dst, len))
        return true;
    nc_kernel_guest_fault(op.k, op.f, op.name, "list or counter", va, len, false);
    return false;
}

static bool writable(const Op &op, uint32_t va, uint32_t len)
{
    if (nc_guest_mapped(op.k->vm, va, len))
        return true;
    nc_kernel_guest_fault(op.k, op.f, op.name, "list or counter", va, len, true);
    return false;
}

// Only after writable (or get) passed for the same bytes.
static void put32(const Op &op, uint32_t va, uint32_t v)
{
    nc_guest_write(op.k->vm, va, &v, 4);
}

static void put64(const Op &op, uint32_t va, uint64_t v)
{
    nc_guest_write(op.k->vm, va, &v, 8);
}

// ---- S-lists (fastcall: ListHead in ECX, ListEntry in EDX)

struct SlistHeader {
    uint32_t next;
    uint16_t depth;
    uint16_t sequence;
};
static_assert(sizeof(SlistHeader) == 8, "SLIST_HEADER layout");

// Returns the entry that was first before the push (null for an empty list).
static uint64_t InterlockedPushEntrySList(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Op op = {k, f, "InterlockedPushEntrySList"};
    SlistHeader h;
    if (!get(op, a[0], &h, sizeof h) || !writable(op, a[1], 4))
        return 0;
    uint32_t old = h.next;
    put32(op, a[1], old);
    h.next = a[1];
    h.depth++;
    h.sequence++;   // the ABA stamp: every push changes the header even when Next comes back
    nc_guest_write(k->vm, a[0], &h, sizeof h);
    return old;
}

// Returns the entry taken off, null for an empty list. Depth drops; the sequence stays, as on NT.
static uint64_t InterlockedPopEntrySList(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Op op = {k, f, "InterlockedPopEntrySList"};
    SlistHeader h;
    if (!get(op, a[0], &h, sizeof h) || !h.next)
        return 0;
    uint32_t first = h.next, next;
    if (!get(op, first, &next, 4))
        return 0;
    h.next = next;
    h.depth--;
    nc_guest_write(k->vm, a[0], &h, sizeof h);
    return first;
}

// Returns the whole chain and leaves the list empty; the sequence stays.
static uint64_t InterlockedFlushSList(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Op op = {k, f, "InterlockedFlushSList"};
    SlistHeader h;
    if (!get(op, a[0], &h, sizeof h) || !h.next)
        return 0;
    uint32_t first = h.next;
    h.next = 0;
    h.depth = 0;
    nc_guest_write(k->vm, a[0], &h, sizeof h);
    return first;
}

// ---- 64-bit counters

// ExInterlockedAddLargeInteger(Addend, Increment (two words), Lock): the value before the add.
static uint64_t ExInterlockedAddLargeInteger(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Op op = {k, f, "ExInterlockedAddLargeInteger"};
    uint64_t old;
    if (!get(op, a[0], &old, 8))
        return 0;
    put64(op, a[0], old + ((uint64_t)a[2] << 32 | a[1]));
    return old;
}

// ExInterlockedAddLargeStatistic(Addend in ECX, Increment in EDX): a 32-bit increment carried into the
// high word; returns nothing.
static uint64_t ExInterlockedAddLargeStatistic(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Op op = {k, f, "ExInterlockedAddLargeStatistic"};
    uint64_t v;
    if (get(op, a[0], &v, 8))
        put64(op, a[0], v + a[1]);
    return 0;
}

// ExInterlockedCompareExchange64(Destination in ECX, Exchange pointer in EDX, Comperand pointer on the
// stack): stores *Exchange when the destination equals *Comperand; the value found either way, in EDX:EAX.
static uint64_t ExInterlockedCompareExchange64(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Op op = {k, f, "ExInterlockedCompareExchange64"};
    uint64_t exchange, comperand, cur;
    if (!get(op, a[1], &exchange, 8) || !get(op, a[2], &comperand, 8) || !get(op, a[0], &cur, 8))
        return 0;
    if (cur == comperand)
        put64(op, a[0], exchange);
    return cur;
}

// ---- LIST_ENTRY lists (fastcall: ListHead in ECX, ListEntry in EDX; the spin lock is not passed)

// Inserts after the head: returns the entry that was first, null when the list was empty.
static uint64_t ExfInterlockedInsertHeadList(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    NcListOp op = {k, f, "ExfInterlockedInsertHeadList"};
    uint32_t flink;
    if (!nc_list_insert_after(&op, a[0], a[1], &flink))
        return 0;
    return flink == a[0] ? 0 : flink;
}

// Inserts before the head: returns the entry that was last, null when the list was empty.
static uint64_t ExfInterlockedInsertTailList(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    NcListOp op = {k, f, "ExfInterlockedInsertTailList"};
    uint32_t blink;
    if (!nc_list_insert_before(&op, a[0], a[1], &blink))
        return 0;
    return blink == a[0] ? 0 : blink;
}

// Takes the first entry off: returns it, null when the list is empty.
static uint64_t ExfInterlockedRemoveHeadList(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    NcListOp op = {k, f, "ExfInterlockedRemoveHeadList"};
    uint32_t first;
    return nc_list_remove_head(&op, a[0], &first) ? first : 0;
}

void nc_ex_interlocked_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "InterlockedPushEntrySList", InterlockedPushEntrySList);
    nc_kernel_impl(kernel, "InterlockedPopEntrySList", InterlockedPopEntrySList);
    nc_kernel_impl(kernel, "InterlockedFlushSList", InterlockedFlushSList);
    nc_kernel_impl(kernel, "ExInterlockedAddLargeInteger", ExInterlockedAddLargeInteger);
    nc_kernel_impl(kernel, "ExInterlockedAddLargeStatistic", ExInterlockedAddLargeStatistic);
    nc_kernel_impl(kernel, "ExInterlockedCompareExchange64", ExInterlockedCompareExchange64);
    nc_kernel_impl(kernel, "ExfInterlockedInsertHeadList", ExfInterlockedInsertHeadList);
    nc_kernel_impl(kernel, "ExfInterlockedInsertTailList", ExfInterlockedInsertTailList);
    nc_kernel_impl(kernel, "ExfInterlockedRemoveHeadList", ExfInterlockedRemoveHeadList);
}
