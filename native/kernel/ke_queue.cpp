// Kernel queues: the KQUEUE record, insertion and removal with the active-thread count, the rundown, and
// the count's bookkeeping as the queue's threads wait, wake and end.
#include "native/kernel/ke_queue.h"

#include <cstring>

#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/list.h"

#define WORDS (NC_KQUEUE_BYTES / 4)

static uint32_t queue_of(NcKernel *k, const NcThread *t)
{
    return t && t->ethread ? nc_guest_u32(k->vm, t->ethread + NC_KTHREAD_QUEUE) : 0;
}

// CurrentCount up or down by one, never below 0: a count the guest damaged must not wrap round and shut
// the queue for good.
static void count_step(NcKernel *k, uint32_t queue, bool up)
{
    uint32_t n;
    if (!nc_guest_read(k->vm, queue + NC_KQUEUE_CURRENT, &n, 4))
        return;
    n = up ? n + 1 : n ? n - 1 : 0;
    nc_guest_write(k->vm, queue + NC_KQUEUE_CURRENT, &n, 4);
}

// ---- the record

bool nc_ke_queue_init(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t count)
{
    NcListOp op = {k, f, name};
    if (!nc_list_writable(&op, queue, NC_KQUEUE_BYTES))
        return false;
    uint32_t rec[WORDS] = {};
    uint8_t head[4] = {NC_DISP_QUEUE, 0, WORDS, 0};   // Size in 32-bit words, as every dispatcher header
    memcpy(rec, head, 4);
    rec[2] = rec[3] = queue + 8;
    rec[NC_KQUEUE_ENTRIES / 4] = rec[NC_KQUEUE_ENTRIES / 4 + 1] = queue + NC_KQUEUE_ENTRIES;
    rec[NC_KQUEUE_MAXIMUM / 4] = count ? count : 1;
    rec[NC_KQUEUE_THREADS / 4] = rec[NC_KQUEUE_THREADS / 4 + 1] = queue + NC_KQUEUE_THREADS;
    nc_guest_write(k->vm, queue, rec, sizeof rec);
    return true;
}

int32_t nc_ke_queue_insert(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t entry, bool head)
{
    NcListOp op = {k, f, name};
    int32_t state;
    if (!nc_list_read(&op, queue + 4, &state, 4))
        return -1;
    uint32_t list = queue + NC_KQUEUE_ENTRIES;
    if (!(head ? nc_list_insert_after(&op, list, entry, nullptr) : nc_list_insert_before(&op, list, entry, nullptr)))
        return -1;
    int32_t now = state + 1;
    nc_guest_write(k->vm, queue + 4, &now, 4);
    nc_ke_check_waits(k);
    nc_ke_preempt_check(k);
    return state;
}

// ---- the wait engine's side

bool nc_ke_queue_can_take(NcKernel *k, uint32_t queue)
{
    uint32_t rec[WORDS], next;
    uint32_t first = 0;
    if (!nc_guest_read(k->vm, queue, rec, sizeof rec))
        return false;
    first = rec[NC_KQUEUE_ENTRIES / 4];
    if (first == queue + NC_KQUEUE_ENTRIES || rec[NC_KQUEUE_CURRENT / 4] >= rec[NC_KQUEUE_MAXIMUM / 4])
        return false;
    // Only an entry whose unlinking cannot fail satisfies the wait: the waiter must not wake empty-handed.
    return nc_guest_read(k->vm, first, &next, 4) && nc_guest_mapped(k->vm, next + 4, 4);
}

uint32_t nc_ke_queue_take(NcKernel *k, uint32_t queue)
{
    NcListOp op = {k, nullptr, nullptr};
    uint32_t first;
    int32_t state;
    if (!nc_list_remove_head(&op, queue + NC_KQUEUE_ENTRIES, &first) || !first)
        return 0;
    nc_guest_put32(k->vm, first, 0);
    if (nc_guest_read(k->vm, queue + 4, &state, 4) && state > 0)
        nc_guest_put32(k->vm, queue + 4, (uint32_t)(state - 1));
    return first;
}

void nc_ke_queue_thread_blocks(NcKernel *k, const NcThread *t)
{
    if (uint32_t q = queue_of(k, t))
        count_step(k, q, false);
}

void nc_ke_queue_thread_runs(NcKernel *k, const NcThread *t)
{
    if (uint32_t q = queue_of(k, t))
        count_step(k, q, true);
}

// The thread leaves its queue's thread list and stops working for it; its count is the caller's.
static void leave(NcKernel *k, const NcThread *t)
{
    NcListOp quiet = {k, nullptr, nullptr};
    nc_list_remove(&quiet, t->ethread + NC_KTHREAD_QUEUE_ENTRY);
    nc_guest_put32(k->vm, t->ethread + NC_KTHREAD_QUEUE, 0);
}

void nc_ke_queue_thread_exits(NcKernel *k, const NcThread *t)
{
    uint32_t q = queue_of(k, t);
    if (!q)
        return;
    leave(k, t);
    count_step(k, q, false);   // the scheduler's pass after the switch wakes a waiter this lets in
}

// ---- removal

uint32_t nc_ke_queue_remove(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t timeout_va,
                            bool user_apc)
{
    NcListOp op = {k, f, name};
    NcThread *t = k->current;
    uint32_t blink;
    if (!nc_list_writable(&op, queue, NC_KQUEUE_BYTES))
        return NC_STATUS_ACCESS_VIOLATION;
    if (!t)
        return NC_STATUS_TIMEOUT;
    uint32_t old = queue_of(k, t);
    if (old == queue) {
        // Back for more work: the thread stops counting as active until it has an entry.
        count_step(k, queue, false);
    } else {
        // The new queue's thread list is checked before the thread leaves its old one.
        if (!nc_list_read(&op, queue + NC_KQUEUE_THREADS + 4, &blink, 4) || !nc_list_writable(&op, blink, 4))
            return NC_STATUS_ACCESS_VIOLATION;
        if (old) {
            leave(k, t);
            count_step(k, old, false);
        }
        nc_list_insert_before(&op, queue + NC_KQUEUE_THREADS, t->ethread + NC_KTHREAD_QUEUE_ENTRY, nullptr);
        nc_guest_put32(k->vm, t->ethread + NC_KTHREAD_QUEUE, queue);
        if (old) {
            nc_ke_check_waits(k);   // the old queue may now let one of its waiters in
            nc_ke_preempt_check(k);
        }
    }
    uint32_t r = nc_ke_wait_remove(k, queue, timeout_va, user_apc);
    // Not blocked: the thread runs on with an entry, a time-out or its APCs, so it is active again (a
    // blocked one is counted when its wait ends).
    if (t->state != NC_THREAD_WAITING)
        count_step(k, queue, true);
    return r;
}

// ---- exports

// KeInitializeQueue(Queue, Count)
static uint64_t KeInitializeQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    nc_ke_queue_init(k, f, "KeInitializeQueue", a[0], a[1]);
    return 0;
}

// KeInsertQueue(Queue, Entry), KeInsertHeadQueue(Queue, Entry): the previous SignalState.
static uint64_t KeInsertQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    int32_t prev = nc_ke_queue_insert(k, f, "KeInsertQueue", a[0], a[1], false);
    return prev < 0 ? 0 : (uint32_t)prev;
}

static uint64_t KeInsertHeadQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    int32_t prev = nc_ke_queue_insert(k, f, "KeInsertHeadQueue", a[0], a[1], true);
    return prev < 0 ? 0 : (uint32_t)prev;
}

// KeRemoveQueue(Queue, WaitMode, Timeout): the entry, or a status in its place. The wait is not
// alertable, as the console's is; a user-mode wait returns NC_STATUS_USER_APC when an APC is already
// queued.
static uint64_t KeRemoveQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    return nc_ke_queue_remove(k, f, "KeRemoveQueue", a[0], a[2], (a[1] & 0xFF) == 1);
}

// KeRundownQueue(Queue): the entries left, as a ring without the head (its first entry; null when there
// were none), and no thread works for the queue any more.
static uint64_t KeRundownQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    NcListOp op = {k, f, "KeRundownQueue"};
    uint32_t queue = a[0], list = queue + NC_KQUEUE_ENTRIES, first;
    if (!nc_list_writable(&op, queue, NC_KQUEUE_BYTES) || !nc_list_read(&op, list, &first, 4))
        return 0;
    if (first == list)
        first = 0;
    else if (!nc_list_remove(&op, list))
        return 0;
    for (uint32_t i = 0; i < k->threads_hi && i < NC_MAX_THREADS; i++) {
        const NcThread *t = &k->threads[i];
        if (t->state != NC_THREAD_FREE && queue_of(k, t) == queue)
            leave(k, t);
    }
    nc_list_init(&op, queue + NC_KQUEUE_THREADS);
    return first;
}

void nc_ke_queue_register(NcKernel *k)
{
    nc_kernel_impl(k, "KeInitializeQueue", KeInitializeQueue);
    nc_kernel_impl(k, "KeInsertQueue", KeInsertQueue);
    nc_kernel_impl(k, "KeInsertHeadQueue", KeInsertHeadQueue);
    nc_kernel_impl(k, "KeRemoveQueue", KeRemoveQueue);
    nc_kernel_impl(k, "KeRundownQueue", KeRundownQueue);
}
