// Critical sections and reader-writer locks. Both are plain guest memory: the kernel keeps no record of
// them, ownership moves with the counters only, and misuse (leaving a section one does not hold) is not
// detected. The guest fast paths of Enter and Leave in the kernel image handle the uncontended cases
// and reach these handlers with the section unchanged, so the handlers are the whole behaviour.
#include "native/kernel/critsec.h"

#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"

#define NC_HEADER_EVENT_SYNC 0x00040001u   // Type 1 (synchronization event), Size 4 words
#define NC_HEADER_SEMAPHORE 0x00050005u    // Type 5 (semaphore), Size 5 words
#define NC_RW_READER_LIMIT 0x7FFFFFFF

// A lock the title names that is not mapped is its own page fault, as the guest code touching it
// would take: its page-fault handler gets it when it has one, else the guest stops.
static bool lock_get(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t va, void *out, size_t len)
{
    if (nc_guest_read(kernel->vm, va, out, len))
        return true;
    nc_kernel_guest_fault(kernel, frame, name, "lock", va, 0, false);
    return false;
}

static void lock_put(NcKernel *kernel, uint32_t va, const void *src, size_t len)
{
    nc_guest_write(kernel->vm, va, src, len);
}

static uint32_t self(NcKernel *kernel)
{
    return kernel->current ? kernel->current->ethread : 0;
}

// An event or semaphore header with SignalState s and its wait list pointing at itself.
static void header_init(uint32_t *header, uint32_t word, uint32_t va, int32_t s)
{
    header[0] = word;
    header[1] = (uint32_t)s;
    header[2] = va + 8;
    header[3] = va + 8;
}

// Waiters that the release satisfied become ready; a woken thread that outranks the caller preempts it.
static void wake(NcKernel *kernel)
{
    nc_ke_check_waits_boost(kernel, 1);
    nc_ke_preempt_check(kernel);
}

// ---- critical sections

static uint64_t RtlInitializeCriticalSection(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcCritSec s;
    if (!lock_get(kernel, frame, "RtlInitializeCriticalSection", args[0], &s, sizeof s))
        return 0;
    header_init(s.event, NC_HEADER_EVENT_SYNC, args[0], 0);
    s.lock_count = -1;
    s.recursion_count = 0;
    s.owning_thread = 0;
    lock_put(kernel, args[0], &s, sizeof s);
    return 0;
}

static uint64_t enter(NcKernel *kernel, NcFrame *frame, const uint32_t *args, const char *name)
{
    NcCritSec s;
    if (!lock_get(kernel, frame, name, args[0], &s, sizeof s))
        return 0;
    uint32_t t = self(kernel);
    int32_t old = s.lock_count;
    s.lock_count = old + 1;
    if (old == -1) {
        s.owning_thread = t;
        s.recursion_count = 1;
    } else if (s.owning_thread == t) {
        s.recursion_count++;
    }
    lock_put(kernel, args[0], &s, sizeof s);
    if (old != -1 && s.owning_thread != t) {
        // The satisfied wait makes the caller the owner (recursion 1), at once or when it is woken.
        uint32_t event = args[0];
        nc_ke_wait(kernel, &event, 1, false, 0, args[0], false);
    }
    return 0;
}

static uint64_t leave(NcKernel *kernel, NcFrame *frame, const uint32_t *args, const char *name)
{
    NcCritSec s;
    if (!lock_get(kernel, frame, name, args[0], &s, sizeof s))
        return 0;
    int32_t r = s.recursion_count, l = s.lock_count;
    s.recursion_count = r - 1;
    s.lock_count = l - 1;
    if (r == 1)
        s.owning_thread = 0;
    bool handoff = r == 1 && l > 0;   // the last level is left and a thread waits
    if (handoff)
        s.event[1] = 1;
    lock_put(kernel, args[0], &s, sizeof s);
    if (handoff)
        wake(kernel);
    return 0;
}

static uint64_t RtlEnterCriticalSection(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    return enter(kernel, frame, args, "RtlEnterCriticalSection");
}

static uint64_t RtlLeaveCriticalSection(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    return leave(kernel, frame, args, "RtlLeaveCriticalSection");
}

// The AndRegion forms also enter and leave a critical region, which only holds off kernel APCs; this
// kernel delivers APCs only at alertable waits, so the region changes nothing here.
static uint64_t RtlEnterCriticalSectionAndRegion(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    return enter(kernel, frame, args, "RtlEnterCriticalSectionAndRegion");
}

static uint64_t RtlLeaveCriticalSectionAndRegion(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    return leave(kernel, frame, args, "RtlLeaveCriticalSectionAndRegion");
}

static uint64_t RtlTryEnterCriticalSection(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcCritSec s;
    if (!lock_get(kernel, frame, "RtlTryEnterCriticalSection", args[0], &s, sizeof s))
        return 0;
    uint32_t t = self(kernel);
    if (s.lock_count == -1) {
        s.lock_count = 0;
        s.owning_thread = t;
        s.recursion_count = 1;
    } else if (s.owning_thread == t) {
        s.lock_count++;
        s.recursion_count++;
    } else {
        return 0;
    }
    lock_put(kernel, args[0], &s, sizeof s);
    return 1;
}

// ---- reader-writer locks

static uint64_t ExInitializeReadWriteLock(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcRwLock l;
    if (!lock_get(kernel, frame, "ExInitializeReadWriteLock", args[0], &l, sizeof l))
        return 0;
    l.lock_count = -1;
    l.writers_waiting = 0;
    l.readers_waiting = 0;
    l.readers_entry = 0;
    header_init(l.writer_event, NC_HEADER_EVENT_SYNC, args[0] + offsetof(NcRwLock, writer_event), 0);
    header_init(l.reader_sem, NC_HEADER_SEMAPHORE, args[0] + offsetof(NcRwLock, reader_sem), 0);
    l.reader_sem_limit = NC_RW_READER_LIMIT;
    lock_put(kernel, args[0], &l, sizeof l);
    return 0;
}

static void block_on(NcKernel *kernel, uint32_t object)
{
    nc_ke_wait(kernel, &object, 1, false, 0, 0, false);
}

static uint64_t ExAcquireReadWriteLockExclusive(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcRwLock l;
    if (!lock_get(kernel, frame, "ExAcquireReadWriteLockExclusive", args[0], &l, sizeof l))
        return 0;
    l.lock_count++;
    bool held = l.lock_count != 0;
    if (held)
        l.writers_waiting++;
    lock_put(kernel, args[0], &l, sizeof l);
    if (held)
        block_on(kernel, args[0] + offsetof(NcRwLock, writer_event));
    return 0;
}

static uint64_t ExAcquireReadWriteLockShared(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcRwLock l;
    if (!lock_get(kernel, frame, "ExAcquireReadWriteLockShared", args[0], &l, sizeof l))
        return 0;
    int32_t old = l.lock_count;
    l.lock_count = old + 1;
    // A free lock, or one that readers hold while no writer waits, lets the reader in; otherwise it
    // queues behind the writer.
    bool enter = old < 0 || (l.readers_entry != 0 && l.writers_waiting == 0);
    if (enter)
        l.readers_entry++;
    else
        l.readers_waiting++;
    lock_put(kernel, args[0], &l, sizeof l);
    if (!enter)
        block_on(kernel, args[0] + offsetof(NcRwLock, reader_sem));
    return 0;
}

static uint64_t ExReleaseReadWriteLock(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcRwLock l;
    if (!lock_get(kernel, frame, "ExReleaseReadWriteLock", args[0], &l, sizeof l))
        return 0;
    l.lock_count--;
    bool wake_writer = false, wake_readers = false;
    if (l.lock_count == -1) {
        l.readers_entry = 0;
    } else if (l.readers_entry != 0) {
        l.readers_entry--;
        wake_writer = l.readers_entry == 0;
    } else if (l.readers_waiting != 0) {
        // The writer leaves: every waiting reader enters at once.
        uint32_t n = l.readers_waiting;
        l.readers_waiting = 0;
        l.readers_entry = n;
        int32_t count = (int32_t)l.reader_sem[1];
        if ((int64_t)l.reader_sem_limit >= (int64_t)count + n) {
            l.reader_sem[1] = (uint32_t)(count + (int32_t)n);
            wake_readers = true;
        }
    } else {
        wake_writer = true;
    }
    if (wake_writer) {
        l.writers_waiting--;
        l.writer_event[1] = 1;
    }
    lock_put(kernel, args[0], &l, sizeof l);
    if (wake_writer || wake_readers)
        wake(kernel);
    return 0;
}

void nc_critsec_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "RtlInitializeCriticalSection", RtlInitializeCriticalSection);
    nc_kernel_impl(kernel, "RtlEnterCriticalSection", RtlEnterCriticalSection);
    nc_kernel_impl(kernel, "RtlLeaveCriticalSection", RtlLeaveCriticalSection);
    nc_kernel_impl(kernel, "RtlEnterCriticalSectionAndRegion", RtlEnterCriticalSectionAndRegion);
    nc_kernel_impl(kernel, "RtlLeaveCriticalSectionAndRegion", RtlLeaveCriticalSectionAndRegion);
    nc_kernel_impl(kernel, "RtlTryEnterCriticalSection", RtlTryEnterCriticalSection);
    nc_kernel_impl(kernel, "ExInitializeReadWriteLock", ExInitializeReadWriteLock);
    nc_kernel_impl(kernel, "ExAcquireReadWriteLockExclusive", ExAcquireReadWriteLockExclusive);
    nc_kernel_impl(kernel, "ExAcquireReadWriteLockShared", ExAcquireReadWriteLockShared);
    nc_kernel_impl(kernel, "ExReleaseReadWriteLock", ExReleaseReadWriteLock);
}
