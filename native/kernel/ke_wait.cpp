// Dispatcher objects and waits: satisfaction tests and consumption on the guest bytes, the wait block,
// time-outs, the re-check that wakes waiters with their boost, the zero-time-out poll detectors, and the
// event, semaphore, mutant and wait exports.
#include "native/kernel/ke_wait.h"

#include <atomic>
#include <cstdlib>

#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/cpu/cpu.h"
#include "native/kernel/apc.h"
#include "native/kernel/ke_queue.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_clock.h"
#include "native/kernel/object.h"
#include "native/kernel/ps_thread.h"

static const char *const k_tag = "Morvo-native";

#define NC_SPIN_GAP_NS 20000ull       // polls closer than this (guest ns) belong to one run
#define NC_SPIN_POLLS 64              // zero-time-out polls of a run before the poller yields
#define NC_SPIN_REST_AFTER_NS 1000000ull   // a run this old lets the host rest between polls
#define NC_SPIN_REST_NS 20000ull      // host rest of one poll
#define NC_FILE_EVENT 56u             // the event inside a file object's body
#define NC_SEMAPHORE_LIMIT 16u        // i32 Limit of a semaphore
#define NC_MUTANT_OWNER 24u           // u32 OwnerThread of a mutant
#define NC_MUTANT_ABANDONED 28u       // byte Abandoned of a mutant
#define NC_CS_RECURSION 20u           // critical section: i32 RecursionCount
#define NC_CS_OWNER 24u               // critical section: u32 OwningThread

// Spin detectors; nc_ke_register resets the block.
static struct {
    // Zero-time-out poll detector of the waits.
    const NcThread *poll_last;
    // Guest time at the end of the previous poll, read after any host rest, so the rest itself
    // does not count towards the gap to the next poll.
    uint64_t poll_last_ns;
    // Guest time at which the current run began; the age of the run is measured from here and not
    // from the previous poll.
    uint64_t poll_since;
    uint32_t polls;

    // The same for zero delays.
    const NcThread *delay_last;
    uint64_t delay_last_ns;
    // Start of the current run of zero delays; it moves to now when another thread delays, a
    // reschedule is due or the gap reaches NC_SPIN_GAP_NS.
    uint64_t delay_since;
} g_spin;

// ---- guest bytes

static int32_t get_i32(NcKernel *k, uint32_t va)
{
    return (int32_t)nc_guest_u32(k->vm, va);
}

static void put_i32(NcKernel *k, uint32_t va, int32_t v)
{
    nc_guest_write(k->vm, va, &v, 4);
}

static uint8_t type_of(NcKernel *k, uint32_t obj)
{
    // Preset so that a read which stores nothing yields 0xFF instead of an uninitialized byte.
    uint8_t type = 0xFF;
    nc_guest_read(k->vm, obj, &type, 1);
    return type;
}

// Writes the 16 bytes that events, semaphores and mutants begin with: type at 0, size at 2, signal
// state at 4 and a list head at 8. The size counts 4-byte words: 4 for a 16-byte event, 5 for a
// 20-byte semaphore, 8 for a 32-byte mutant.
static void header(NcKernel *k, uint32_t obj, uint8_t type, uint8_t size, int32_t state)
{
    uint8_t b[4] = {type, 0, size, 0};
    nc_guest_write(k->vm, obj, b, 4);
    put_i32(k, obj + 4, state);
    // An empty circular list points at itself in both directions: for an object at 0x1000, the
    // words at 0x1008 and 0x100C both hold 0x1008.
    put_i32(k, obj + 8, (int32_t)(obj + 8));
    put_i32(k, obj + 12, (int32_t)(obj + 8));
}

// ---- satisfaction and consumption

static bool satisfied(NcKernel *k, const NcThread *t, uint32_t obj)
{
    uint8_t type = type_of(k, obj);
    int32_t state = get_i32(k, obj + 4);
    // A free mutant has state 1 and each acquisition lowers it, so below 1 it satisfies just its
    // owner. Without this case a thread that waits again on a mutant it already holds would block
    // on itself.
    if (type == NC_DISP_MUTANT && state < 1)
        return t && nc_guest_u32(k->vm, obj + NC_MUTANT_OWNER) == t->ethread;
    return state >= 1;
}

// -1 when not satisfied, else 0 for wait-all or the index of the object for wait-any.
static int32_t test(NcKernel *k, const NcThread *t, const NcWait *w)
{
    // A wait without objects is a plain delay: nothing can satisfy it, so it ends by its deadline
    // or by an explicit wake.
    if (w->count == 0)
        return -1;
    // A queue removal has a single object, so its index is 0 whenever the queue has something this
    // thread can take.
    if (w->remove)
        return nc_ke_queue_can_take(k, w->objects[0]) ? 0 : -1;
    if (w->wait_all) {
        // Tests without consuming: when one object is missing, the others keep their state and
        // stay available to other threads.
        for (uint32_t i = 0; i < w->count; i++)
            if (!satisfied(k, t, w->objects[i]))
                return -1;
        return 0;
    }
    // The lowest signalled index wins, and that index becomes the status of the wait.
    for (uint32_t i = 0; i < w->count; i++)
        if (satisfied(k, t, w->objects[i]))
            return (int32_t)i;
    return -1;
}

// Applies the side effect of acquiring one object. Types without a case here keep their state, so
// one signal can satisfy several waiters; a synchronization event or timer drops to 0 and
// therefore releases one.
static void consume(NcKernel *k, const NcThread *t, uint32_t obj)
{
    switch (type_of(k, obj)) {
    case NC_DISP_EVENT_SYNCHRONIZATION:
    case NC_DISP_TIMER_SYNCHRONIZATION:
        put_i32(k, obj + 4, 0);
        return;
    case NC_DISP_MUTANT:
        // The first acquisition takes the state from 1 to 0, a nested one by the owner from 0 to
        // -1. release_mutant counts back up the same way.
        put_i32(k, obj + 4, get_i32(k, obj + 4) - 1);
        put_i32(k, obj + NC_MUTANT_OWNER, t ? (int32_t)t->ethread : 0);
        return;
    case NC_DISP_SEMAPHORE:
        put_i32(k, obj + 4, get_i32(k, obj + 4) - 1);
        return;
    }
}

// Consumes what a satisfied wait takes; its status: the index for wait-any, 0 for wait-all, the entry for
// a queue's removal.
static uint32_t take(NcKernel *k, const NcThread *t, const NcWait *w, uint32_t index)
{
    if (w->remove)
        return nc_ke_queue_take(k, w->objects[0]);
    if (w->wait_all) {
        for (uint32_t i = 0; i < w->count; i++)
            consume(k, t, w->objects[i]);
    } else {
        consume(k, t, w->objects[index]);
    }
    // The wait was made on behalf of a critical section, so ownership passes at the moment of
    // satisfaction: the thread resumes as the owner with a recursion count of 1, and no other
    // thread can find the section unowned in between.
    if (w->cs) {
        put_i32(k, w->cs + NC_CS_OWNER, t ? (int32_t)t->ethread : 0);
        put_i32(k, w->cs + NC_CS_RECURSION, 1);
    }
    return w->wait_all ? 0 : index;
}

// ---- waking

bool nc_ke_boost_on()
{
    return nc_settings()->nc_boost != 0;
}

// Makes a waiting thread runnable. The queue code is told first, while the thread still has its
// old state; this is the counterpart of nc_ke_queue_thread_blocks in block and nc_ke_block.
void nc_ke_unwait(NcKernel *k, NcThread *t)
{
    nc_ke_queue_thread_runs(k, t);
    t->state = NC_THREAD_READY;
}

// EAX of the woken thread; the live frame of the current thread is saved later, so it carries the
// status to the scheduler too.
static void set_status(NcKernel *k, NcThread *t, uint32_t status)
{
    nc_context_set_gpr(&t->context, 0, status);
    if (t == k->current) {
        t->wake_pending = true;
        t->wake_status = status;
    }
    nc_ke_unwait(k, t);
}

// Ends t's satisfied wait, with the priority boost the waking call gives.
static void satisfy(NcKernel *k, NcThread *t, int32_t index, int32_t increment)
{
    // take runs before the thread turns ready: it consumes the objects, and its result is the
    // status the thread wakes with.
    set_status(k, t, take(k, t, &t->wait, (uint32_t)index));
    if (increment > 0 && nc_ke_boost_on() && !t->no_boost && t->priority <= 15) {
        // The boost stops at an effective 15: priority 14 with increment 3 gives 15 - 14 = 1,
        // priority 8 with increment 2 gives 2. Threads above 15 get none, and a larger boost
        // already in place is kept.
        int32_t b = (t->priority + increment < 15 ? t->priority + increment : 15) - t->priority;
        if (b > t->boost)
            t->boost = b;
    }
}

// A kernel queue hands its entries to the threads that began waiting last, as the console's kernel
// does: the latest waiter is the likeliest to still have its working set in the cache.
static void serve_queues(NcKernel *k, int32_t increment)
{
    // Each pass wakes one thread and then scans again, because taking an entry changes what the
    // remaining waiters can get. Every pass turns a waiting thread ready, so the loop ends.
    for (;;) {
        NcThread *latest = nullptr;
        for (uint32_t i = 0; i < k->threads_hi && i < NC_MAX_THREADS; i++) {
            NcThread *t = &k->threads[i];
            // wait.seq grows with each blocked wait, so the largest value belongs to the thread
            // that began waiting last. The queue test comes last and runs just for candidates that
            // would replace the current choice.
            if (t->state == NC_THREAD_WAITING && t->wait.remove && (!latest || t->wait.seq > latest->wait.seq) &&
                test(k, t, &t->wait) >= 0)
                latest = t;
        }
        if (!latest)
            return;
        satisfy(k, latest, 0, increment);
    }
}

// Re-tests every waiting thread after a state change or a clock check, wakes those whose wait is
// satisfied or expired, and returns the earliest deadline still pending, or 0 for none. Callers
// must store the new object state first, since the tests read it from guest memory.
uint64_t nc_ke_check_waits_boost(NcKernel *k, int32_t increment)
{
    uint64_t now = nc_ke_now_ns();
    uint64_t earliest = 0;
    // Queues go first: the loop below follows table order and would otherwise hand entries to the
    // lowest slot instead of the latest waiter.
    serve_queues(k, increment);
    for (NcThread &t : k->threads) {
        if (t.state != NC_THREAD_WAITING)
            continue;
        int32_t r = test(k, &t, &t.wait);
        if (r >= 0) {
            // Consumption takes effect at once, so later threads in the table see what is left:
            // with a semaphore at 1 and two waiters, the first in table order takes it to 0 and
            // the second keeps waiting. Testing this before the deadline also lets a signal win
            // over a time-out due at the same moment.
            satisfy(k, &t, r, increment);
        } else if (t.wait.deadline_ns && t.wait.deadline_ns <= now) {
            // An expired wait without objects is a finished delay, which is a success and not a
            // time-out.
            set_status(k, &t, t.wait.count ? NC_STATUS_TIMEOUT : NC_STATUS_SUCCESS);
        } else if (t.wait.deadline_ns && (!earliest || t.wait.deadline_ns < earliest)) {
            earliest = t.wait.deadline_ns;
        }
    }
    // Rebuilt from scratch on each pass, so deadlines of threads that have just been woken no
    // longer count. wait_on compares new deadlines with this value.
    k->wait_due_ns = earliest;
    return earliest;
}

uint64_t nc_ke_check_waits(NcKernel *k)
{
    return nc_ke_check_waits_boost(k, 0);
}

// Requests a reschedule when a ready thread has a strictly higher effective priority than the
// current one. It switches nothing itself, and an equal priority does not preempt.
void nc_ke_preempt_check(NcKernel *k)
{
    NcThread *cur = k->current;
    if (!cur)
        return;
    int32_t mine = nc_thread_eff_priority(cur);
    for (const NcThread &t : k->threads)
        if (t.state == NC_THREAD_READY && nc_thread_eff_priority(&t) > mine) {
            k->resched = true;
            return;
        }
}

// Parks the current thread with no object and no deadline, so nc_ke_check_waits_boost can neither
// satisfy it nor time it out; nc_ke_wake ends such a wait.
void nc_ke_block(NcKernel *k)
{
    NcThread *t = k->current;
    if (!t)
        return;
    // Objects or a deadline left over from an earlier wait would otherwise let the next re-check
    // wake the thread.
    memset(&t->wait, 0, sizeof t->wait);
    nc_ke_queue_thread_blocks(k, t);
    t->state = NC_THREAD_WAITING;
    k->resched = true;
}

// Ends a wait with a status chosen by the caller. No object is tested or consumed, unlike in
// satisfy.
void nc_ke_wake(NcKernel *k, NcThread *t, uint32_t status)
{
    set_status(k, t, status);
    if (nc_ke_boost_on() && !t->no_boost && t->priority <= 15) {
        // A boost of one level that stops at 15: priority 8 gives 8 - 8 + 1 = 1, priority 14 also
        // gives 1, and priority 15 gives 14 - 15 + 1 = 0.
        int32_t b = (t->priority < 14 ? t->priority : 14) - t->priority + 1;
        if (b > t->boost)
            t->boost = b;
    }
    if (k->current && t != k->current && nc_thread_eff_priority(t) > nc_thread_eff_priority(k->current))
        k->resched = true;
}

// ---- events

void nc_ke_init_event(NcKernel *k, uint32_t event, uint8_t type, uint32_t state)
{
    // Just the low byte of the initial state counts: 0x101 starts the event at 1, 0x100 starts it
    // at 0.
    header(k, event, type, 4, (int32_t)(state & 0xFF));
}

// Signals an event and returns its former state. The state must be written before the re-check,
// which reads it back; a synchronization event taken by a waiter is already 0 again when this
// returns, so the result has to be read up front.
static int32_t set_event(NcKernel *k, uint32_t event, int32_t increment)
{
    int32_t prev = get_i32(k, event + 4);
    put_i32(k, event + 4, 1);
    nc_ke_check_waits_boost(k, increment);
    nc_ke_preempt_check(k);
    return prev;
}

int32_t nc_ke_set_event(NcKernel *k, uint32_t event)
{
    return set_event(k, event, 1);
}

void nc_ke_clear_event(NcKernel *k, uint32_t event)
{
    // No re-check of the waits is needed, since clearing an event cannot satisfy one.
    put_i32(k, event + 4, 0);
}

// ---- the wait

// Another ready, unsuspended thread at least as important as the current one.
static bool equal_or_better_ready(NcKernel *k)
{
    NcThread *cur = k->current;
    if (!cur)
        return false;
    int32_t mine = nc_thread_eff_priority(cur);
    for (uint32_t i = 0; i < k->threads_hi && i < NC_MAX_THREADS; i++) {
        const NcThread *t = &k->threads[i];
        // A suspended thread is left out, so the caller does not yield on its account.
        if (t != cur && t->state == NC_THREAD_READY && !t->suspend && nc_thread_eff_priority(t) >= mine)
            return true;
    }
    return false;
}

// A thread that keeps polling with zero time-outs yields to its equals and, after a while, lets the
// host rest 20 us per poll while guest time moves on.
static void poll_spin(NcKernel *k)
{
    uint64_t now = nc_ke_now_ns();
    NcThread *cur = k->current;
    // A poll continues the run when the same thread polls again within 20 us of its last one.
    // Another thread or a longer gap starts a new run at 1.
    if (g_spin.poll_last == cur && now - g_spin.poll_last_ns <= NC_SPIN_GAP_NS) {
        g_spin.polls++;
    } else {
        g_spin.poll_since = now;
        g_spin.poll_last = cur;
        g_spin.polls = 1;
    }
    if (g_spin.polls >= NC_SPIN_POLLS) {
        if (equal_or_better_ready(k))
            nc_ps_yield(k);
        // If the yield found another thread to run, the host has work to do and must not rest.
        // Otherwise the rest begins once the run is more than 1 ms old.
        if (!k->resched && now - g_spin.poll_since > NC_SPIN_REST_AFTER_NS) {
            nc_irq_idle_wait(0, NC_SPIN_REST_NS);
            // Drops the guest time cached for this system op and rewrites the guest time
            // variables, so a title polling against the clock sees the rest as elapsed time.
            nc_ke_update_time(k);
        }
    }
    // Read again after the rest: the rest alone is as long as the allowed gap, so measuring from
    // before it would break the run at every poll.
    g_spin.poll_last_ns = nc_ke_now_ns();
}

// Guest ns of a deadline R x 100 ns from now; 0 (none) when it lies past the end of guest time.
static uint64_t deadline_after(uint64_t r100)
{
    uint64_t now = nc_ke_now_ns();
    // Dividing the room that is left avoids overflow in r100 * 100. An interval of 10000 units
    // becomes now + 1000000 ns; one that does not fit yields 0, and the wait then has no deadline.
    if (r100 > (UINT64_MAX - now) / 100)
        return 0;
    return now + r100 * 100;
}

// Records the wait in the current thread and asks for a reschedule; it does not stop the host
// thread. The value returned here is not the outcome of the wait: set_status supplies that when
// the thread is woken.
static uint32_t block(NcKernel *k, const NcWait *w)
{
    NcThread *t = k->current;
    if (!t)
        return NC_STATUS_TIMEOUT;
    t->wait = *w;
    // Numbers the waits in the order they block, which serve_queues uses to find the latest
    // waiter.
    t->wait.seq = ++k->wait_seq;
    // A queue's removal left the queue's active threads as it began; any other wait leaves them here.
    if (!w->remove)
        nc_ke_queue_thread_blocks(k, t);
    t->state = NC_THREAD_WAITING;
    k->resched = true;
    return NC_STATUS_TIMEOUT;
}

// The wait w of the current thread, with its time-out; apc_first: an APC already queued is delivered
// instead (the wait then returns NC_STATUS_USER_APC through the delivery).
static uint32_t wait_on(NcKernel *k, NcWait *w, uint32_t timeout_va, bool apc_first)
{
    NcThread *cur = k->current;
    uint32_t count = w->count;
    if (apc_first && cur && k->call_frame) {
        // Register 4 is ESP, which at a call points at the return address. The APC code receives
        // that address and the stack pointer as it will be once call_pop bytes are gone.
        uint32_t esp = nc_frame_gpr(k->call_frame, 4);
        if (nc_apc_alert(k, k->call_frame, esp + k->call_pop, nc_guest_u32(k->vm, esp))) {
            // Tells the rest of the call that the frame now leads elsewhere; the spin detectors
            // skip such a call.
            k->redirected = true;
            return 0;
        }
    }
    // An alert is taken before the objects are tested, so an alerted wait consumes nothing.
    if (w->alertable && cur && nc_ps_take_alert(k, cur))
        return NC_STATUS_ALERTED;
    // A wait that can be satisfied now finishes here without blocking, whatever its time-out. A
    // zero time-out therefore still acquires a signalled object.
    int32_t r = test(k, cur, w);
    if (r >= 0)
        return take(k, cur, w, (uint32_t)r);
    // A null time-out pointer means no deadline. With objects the thread waits until it is woken;
    // with none there is nothing to wait for.
    if (!timeout_va) {
        if (count)
            return block(k, w);
        return NC_STATUS_SUCCESS;
    }
    int64_t t100;
    // An unreadable time-out counts as absolute time 0, which is long past, so the wait turns into
    // a poll.
    if (!nc_guest_read(k->vm, timeout_va, &t100, 8))
        t100 = 0;
    uint64_t r100;
    // INT64_MIN has no positive counterpart and cannot be negated. It stands for an endless wait:
    // r100 stays 0, no deadline is set and the thread blocks.
    if (t100 == INT64_MIN) {
        r100 = 0;
    } else if (t100 < 0) {
        // Negative values are relative, in units of 100 ns: -10000 means 1 ms from now.
        r100 = (uint64_t)-t100;
    } else {
        // Zero and positive values are absolute system times. The distance is fixed here and kept
        // as guest time, so a later NtSetSystemTime does not move the deadline.
        int64_t rel = t100 - nc_ke_system_time();
        if (rel <= 0) {
            // A failed poll of real objects feeds the poll detector. Waits without objects are
            // left to KeDelayExecutionThread, which keeps its own run.
            if (count && cur && cur->state == NC_THREAD_RUNNING && !k->redirected)
                poll_spin(k);
            return count ? NC_STATUS_TIMEOUT : NC_STATUS_SUCCESS;
        }
        r100 = (uint64_t)rel;
    }
    if (r100) {
        w->deadline_ns = deadline_after(r100);
        // The clock is armed again just when this deadline comes before every pending one; 0 in
        // wait_due_ns means none is pending. Otherwise the earlier deadline triggers a re-check,
        // which then finds this one.
        if (w->deadline_ns && (!k->wait_due_ns || k->wait_due_ns > w->deadline_ns)) {
            k->wait_due_ns = w->deadline_ns;
            nc_kernel_clock_arm(k);
        }
    }
    return block(k, w);
}

// Common entry for waits on objects and for delays, which pass a null list and count 0. A non-zero
// cs names a critical section that take hands to the thread on success. The alertable flag also
// decides whether a queued APC is delivered first.
uint32_t nc_ke_wait(NcKernel *k, const uint32_t *objects, uint32_t count, bool wait_all, uint32_t timeout_va,
                    uint32_t cs, bool alertable)
{
    // Checked before the copy, because w.objects has room for NC_WAIT_OBJECTS entries.
    if (count > NC_WAIT_OBJECTS)
        return NC_STATUS_INVALID_PARAMETER;
    NcWait w;
    memset(&w, 0, sizeof w);
    if (count)
        memcpy(w.objects, objects, 4 * (size_t)count);
    w.count = count;
    w.wait_all = wait_all;
    w.cs = cs;
    w.alertable = alertable;
    return wait_on(k, &w, timeout_va, alertable);
}

// Waits for an entry of one queue. The alertable field stays false, so a pending alert does not
// end the wait; user_apc controls just the delivery of a queued APC.
uint32_t nc_ke_wait_remove(NcKernel *k, uint32_t queue, uint32_t timeout_va, bool user_apc)
{
    NcWait w;
    memset(&w, 0, sizeof w);
    w.objects[0] = queue;
    w.count = 1;
    w.remove = true;
    return wait_on(k, &w, timeout_va, user_apc);
}

// ---- handles

// The waitable object behind a handle of an Nt export: the pseudo handle is the current thread, a file
// stands for the event inside it. 0 = none.
static uint32_t resolve(NcKernel *k, uint32_t handle)
{
    if (handle == NC_HANDLE_CURRENT_THREAD)
        return k->current ? k->current->ethread : 0;
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    if (body && type == NC_OB_FILE)
        return body + NC_FILE_EVENT;
    return body;
}

// A new object with its handle stored at out; the body or 0 (status in *status).
static uint32_t create(NcKernel *k, uint32_t type, uint32_t size, uint32_t out, uint32_t *status)
{
    uint32_t body = nc_ob_create(k, type, size);
    uint32_t handle = body ? nc_ob_handle(k, body, type) : 0;
    // Covers both failures, no body and no handle. The guest's handle variable is not written in
    // either case.
    if (!handle) {
        *status = NC_STATUS_INSUFFICIENT_RESOURCES;
        return 0;
    }
    nc_guest_write(k->vm, out, &handle, 4);
    *status = NC_STATUS_SUCCESS;
    return body;
}

static void put_out(NcKernel *k, uint32_t va, int32_t v)
{
    // The out pointers of these exports are optional; a null one is skipped.
    if (va)
        put_i32(k, va, v);
}

// ---- event exports

static uint64_t KeInitializeEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    nc_ke_init_event(k, a[0], (uint8_t)a[1], a[2]);
    return 0;
}

static uint64_t KeSetEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return (uint32_t)set_event(k, a[0], (int32_t)a[1]);
}

static uint64_t KeResetEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    int32_t prev = get_i32(k, a[0] + 4);
    put_i32(k, a[0] + 4, 0);
    return (uint32_t)prev;
}

// set_event wakes the threads that are waiting at this moment, then the state goes to 0. A thread
// that starts waiting afterwards finds the event unsignalled.
static int32_t pulse_event(NcKernel *k, uint32_t event, int32_t increment)
{
    int32_t prev = set_event(k, event, increment);
    put_i32(k, event + 4, 0);
    return prev;
}

static uint64_t KePulseEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return (uint32_t)pulse_event(k, a[0], (int32_t)a[1]);
}

static uint64_t NtCreateEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t status;
    uint32_t body = create(k, NC_OB_EVENT, 16, a[0], &status);
    if (body)
        nc_ke_init_event(k, body, (uint8_t)a[2], a[3]);
    return status;
}

static uint64_t NtSetEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = resolve(k, a[0]);
    if (!obj)
        return NC_STATUS_INVALID_HANDLE;
    put_out(k, a[1], set_event(k, obj, 1));
    return 0;
}

static uint64_t NtClearEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = resolve(k, a[0]);
    if (!obj)
        return NC_STATUS_INVALID_HANDLE;
    nc_ke_clear_event(k, obj);
    return 0;
}

static uint64_t NtPulseEvent(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = resolve(k, a[0]);
    if (!obj)
        return NC_STATUS_INVALID_HANDLE;
    put_out(k, a[1], pulse_event(k, obj, 1));
    return 0;
}

// KeSetEventBoostPriority(Event, Thread): sets the event as KeSetEvent does (the boost for the woken
// thread is the ordinary one: this kernel does not lend the caller's priority). When a waiter takes the
// event, its thread object goes to *Thread if Thread is not null, as NT reports the new owner of a resource.
static uint64_t KeSetEventBoostPriority(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    // Waking leaves no record of which thread took the event, so the threads waiting on it are
    // noted beforehand and compared with their state afterwards.
    bool was_waiting[NC_MAX_THREADS] = {};
    for (uint32_t i = 0; i < k->threads_hi; i++) {
        const NcThread &t = k->threads[i];
        if (t.state == NC_THREAD_WAITING)
            for (uint32_t j = 0; j < t.wait.count && !was_waiting[i]; j++)
                was_waiting[i] = t.wait.objects[j] == a[0];
    }
    set_event(k, a[0], 1);
    // Reports the first noted thread in table order that no longer waits. If none was woken, the
    // guest's thread variable stays as it was.
    for (uint32_t i = 0; i < k->threads_hi; i++)
        if (was_waiting[i] && k->threads[i].state != NC_THREAD_WAITING) {
            if (a[1] && !nc_guest_write(k->vm, a[1], &k->threads[i].ethread, 4))
                nc_kernel_guest_fault(k, f, "KeSetEventBoostPriority", "thread pointer", a[1], 0, true);
            break;
        }
    return 0;
}

// ---- object queries: the dispatcher state of an object named by handle

// The body behind a handle that must be of one type; 0 with *status set otherwise.
static uint32_t query_object(NcKernel *k, uint32_t handle, uint32_t type, uint32_t *status)
{
    uint32_t found = 0;
    uint32_t body = nc_ob_lookup(k, handle, &found);
    *status = !body ? NC_STATUS_INVALID_HANDLE : found != type ? NC_STATUS_OBJECT_TYPE_MISMATCH : NC_STATUS_SUCCESS;
    // Relies on NC_STATUS_SUCCESS being 0. Callers test the body and return the status when it is
    // 0.
    return *status ? 0 : body;
}

// Writes a query's record; an unmapped one is the title's page fault.
static uint32_t query_out(NcKernel *k, NcFrame *f, const char *name, uint32_t va, const void *record, uint32_t len)
{
    if (nc_guest_write(k->vm, va, record, len))
        return NC_STATUS_SUCCESS;
    nc_kernel_guest_fault(k, f, name, "information record", va, len, true);
    return NC_STATUS_ACCESS_VIOLATION;
}

// NtQueryEvent(EventHandle, EventInformation): {EventType, EventState}.
static uint64_t NtQueryEvent(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t status;
    uint32_t event = query_object(k, a[0], NC_OB_EVENT, &status);
    if (!event)
        return status;
    int32_t info[2] = {type_of(k, event), get_i32(k, event + 4)};
    return query_out(k, f, "NtQueryEvent", a[1], info, sizeof info);
}

// NtQuerySemaphore(SemaphoreHandle, SemaphoreInformation): {CurrentCount, MaximumCount}.
static uint64_t NtQuerySemaphore(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t status;
    uint32_t sem = query_object(k, a[0], NC_OB_SEMAPHORE, &status);
    if (!sem)
        return status;
    int32_t info[2] = {get_i32(k, sem + 4), get_i32(k, sem + NC_SEMAPHORE_LIMIT)};
    return query_out(k, f, "NtQuerySemaphore", a[1], info, sizeof info);
}

// NtQueryMutant(MutantHandle, MutantInformation): {i32 CurrentCount, u8 OwnedByCaller, u8 AbandonedState}.
static uint64_t NtQueryMutant(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t status;
    uint32_t mutant = query_object(k, a[0], NC_OB_MUTANT, &status);
    if (!mutant)
        return status;
    // The record is 6 bytes: the count in 0 to 3, then two flag bytes. A struct of the same fields
    // would be padded to 8 and overwrite two more guest bytes.
    uint8_t info[6];
    int32_t count = get_i32(k, mutant + 4);
    uint32_t owner = nc_guest_u32(k->vm, mutant + NC_MUTANT_OWNER);
    memcpy(info, &count, 4);
    // An unowned mutant has owner 0, which must not count as owned by the caller.
    info[4] = k->current && owner && owner == k->current->ethread;
    info[5] = nc_guest_u8(k->vm, mutant + NC_MUTANT_ABANDONED) != 0;
    return query_out(k, f, "NtQueryMutant", a[1], info, sizeof info);
}

// ---- semaphore exports

static void init_semaphore(NcKernel *k, uint32_t sem, int32_t count, int32_t limit)
{
    header(k, sem, NC_DISP_SEMAPHORE, 5, count);
    put_i32(k, sem + NC_SEMAPHORE_LIMIT, limit);
}

static uint64_t KeInitializeSemaphore(NcKernel *k, NcFrame *, const uint32_t *a)
{
    init_semaphore(k, a[0], (int32_t)a[1], (int32_t)a[2]);
    return 0;
}

static uint64_t KeReleaseSemaphore(NcKernel *k, NcFrame *, const uint32_t *a)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t sem = a[0];
    int32_t adjustment = (int32_t)a[2];
    int32_t count = get_i32(k, sem + 4), limit = get_i32(k, sem + NC_SEMAPHORE_LIMIT);
    // The sum is formed in 64 bits so that it cannot wrap. With count 4 and limit 5, releasing 1
    // passes and releasing 2 is refused, leaving the count at 4. The caller gets the former count
    // either way.
    if (adjustment > 0 && (int64_t)limit >= (int64_t)count + adjustment) {
        put_i32(k, sem + 4, count + adjustment);
        nc_ke_check_waits_boost(k, (int32_t)a[1]);
        nc_ke_preempt_check(k);
    } else if (nc_log_cap(&s_logged, 1)) {
        nc_log(k_tag, "ke: KeReleaseSemaphore %08x by %d past its limit %d (count %d): not released", sem, adjustment,
               limit, count);
    }
    return (uint32_t)count;
}

static uint64_t NtCreateSemaphore(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t status;
    uint32_t body = create(k, NC_OB_SEMAPHORE, 20, a[0], &status);
    if (body)
        init_semaphore(k, body, (int32_t)a[2], (int32_t)a[3]);
    return status;
}

static uint64_t NtReleaseSemaphore(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t sem = resolve(k, a[0]);
    if (!sem)
        return NC_STATUS_INVALID_HANDLE;
    int32_t release = (int32_t)a[1];
    int32_t count = get_i32(k, sem + 4), limit = get_i32(k, sem + NC_SEMAPHORE_LIMIT);
    // Unlike KeReleaseSemaphore, a refused release is reported as a status, and the previous count
    // is not stored.
    if (release <= 0 || (int64_t)limit < (int64_t)count + release)
        return NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED;
    put_i32(k, sem + 4, count + release);
    nc_ke_check_waits_boost(k, 1);
    nc_ke_preempt_check(k);
    put_out(k, a[2], count);
    return 0;
}

// ---- mutant exports

static void init_mutant(NcKernel *k, uint32_t mutant, bool owned)
{
    // State 0 means held once, 1 means free.
    header(k, mutant, NC_DISP_MUTANT, 8, owned ? 0 : 1);
    uint32_t owner = owned && k->current ? k->current->ethread : 0;
    nc_guest_write(k->vm, mutant + NC_MUTANT_OWNER, &owner, 4);
    nc_guest_put8(k->vm, mutant + NC_MUTANT_ABANDONED, 0);
}

// Undoes one acquisition. After two by the same thread the state is -1: the first release sees -1
// and the mutant stays owned at 0, the second sees 0, brings it to 1, clears the owner and lets
// waiters try.
static int32_t release_mutant(NcKernel *k, uint32_t mutant, int32_t increment)
{
    int32_t prev = get_i32(k, mutant + 4);
    put_i32(k, mutant + 4, prev + 1);
    if (prev >= 0) {
        put_i32(k, mutant + NC_MUTANT_OWNER, 0);
        nc_ke_check_waits_boost(k, increment);
        nc_ke_preempt_check(k);
    }
    return prev;
}

static uint64_t KeInitializeMutant(NcKernel *k, NcFrame *, const uint32_t *a)
{
    init_mutant(k, a[0], (a[1] & 0xFF) != 0);
    return 0;
}

static uint64_t KeReleaseMutant(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return (uint32_t)release_mutant(k, a[0], (int32_t)a[1]);
}

static uint64_t NtCreateMutant(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t status;
    uint32_t body = create(k, NC_OB_MUTANT, 32, a[0], &status);
    if (body)
        init_mutant(k, body, (a[2] & 0xFF) != 0);
    return status;
}

static uint64_t NtReleaseMutant(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t mutant = resolve(k, a[0]);
    if (!mutant)
        return NC_STATUS_INVALID_HANDLE;
    put_out(k, a[1], release_mutant(k, mutant, 1));
    return 0;
}

// ---- wait exports

static uint64_t KeWaitForSingleObject(NcKernel *k, NcFrame *, const uint32_t *a)
{
    // The object's guest address in a[0] serves as a list of one.
    return nc_ke_wait(k, &a[0], 1, false, a[4], 0, (a[3] & 0xFF) != 0);
}

static uint64_t KeWaitForMultipleObjects(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t count = a[0];
    uint32_t objects[NC_WAIT_OBJECTS];
    // The count is checked first, as it bounds both the guest read and the local array.
    if (count > NC_WAIT_OBJECTS || !nc_guest_read(k->vm, a[1], objects, 4 * (size_t)count))
        return NC_STATUS_INVALID_PARAMETER;
    // The guest's wait type 0 means all objects, any other value means any one of them.
    return nc_ke_wait(k, objects, count, a[2] == 0, a[6], 0, (a[5] & 0xFF) != 0);
}

static uint64_t NtWaitForSingleObject(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = resolve(k, a[0]);
    if (!obj)
        return NC_STATUS_INVALID_HANDLE;
    return nc_ke_wait(k, &obj, 1, false, a[2], 0, (a[1] & 0xFF) != 0);
}

static uint64_t NtWaitForSingleObjectEx(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = resolve(k, a[0]);
    if (!obj)
        return NC_STATUS_INVALID_HANDLE;
    return nc_ke_wait(k, &obj, 1, false, a[3], 0, (a[2] & 0xFF) != 0);
}

static uint64_t NtWaitForMultipleObjectsEx(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t count = a[0];
    uint32_t handles[NC_WAIT_OBJECTS];
    if (count > NC_WAIT_OBJECTS || !nc_guest_read(k->vm, a[1], handles, 4 * (size_t)count))
        return NC_STATUS_INVALID_PARAMETER;
    uint32_t objects[NC_WAIT_OBJECTS];
    // Every handle is resolved before the wait starts, so one bad handle fails the call with
    // nothing consumed.
    for (uint32_t i = 0; i < count; i++)
        if (!(objects[i] = resolve(k, handles[i])))
            return NC_STATUS_INVALID_HANDLE;
    return nc_ke_wait(k, objects, count, a[2] == 0, a[5], 0, (a[4] & 0xFF) != 0);
}

static uint64_t NtSignalAndWaitForSingleObjectEx(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t type = 0;
    uint32_t signal = nc_ob_lookup(k, a[0], &type);
    uint32_t obj = resolve(k, a[1]);
    // Both handles are checked before anything is signalled; a bad wait handle must not leave the
    // first object changed.
    if (!signal || !obj)
        return NC_STATUS_INVALID_HANDLE;
    switch (type) {
    case NC_OB_MUTANT: {
        // The same count as in release_mutant, but without its re-check: all types share the one
        // after the switch.
        int32_t prev = get_i32(k, signal + 4);
        put_i32(k, signal + 4, prev + 1);
        if (prev >= 0)
            put_i32(k, signal + NC_MUTANT_OWNER, 0);
        break;
    }
    case NC_OB_SEMAPHORE: {
        int32_t count = get_i32(k, signal + 4);
        if (count >= get_i32(k, signal + NC_SEMAPHORE_LIMIT))
            return NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED;
        put_i32(k, signal + 4, count + 1);
        break;
    }
    case NC_OB_EVENT:
        put_i32(k, signal + 4, 1);
        break;
    default:
        return NC_STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Threads already waiting are served before the caller tests its own object, so they get the
    // first chance at what was just signalled.
    nc_ke_check_waits_boost(k, 1);
    nc_ke_preempt_check(k);
    return nc_ke_wait(k, &obj, 1, false, a[4], 0, (a[3] & 0xFF) != 0);
}

static uint64_t KeDelayExecutionThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t r = nc_ke_wait(k, nullptr, 0, false, a[2], 0, (a[1] & 0xFF) != 0);
    NcThread *cur = k->current;
    // A delay that blocked, or a call redirected to an APC, ends here. What follows handles delays
    // that returned at once, which a title may issue in a tight loop.
    if (!cur || cur->state != NC_THREAD_RUNNING || k->redirected)
        return r;
    if (equal_or_better_ready(k))
        nc_ps_yield(k);
    uint64_t now = nc_ke_now_ns();
    // A run of immediate delays rests the host under the same limits as poll_spin, though without
    // a minimum number of calls.
    if (!k->resched && g_spin.delay_last == cur && now - g_spin.delay_last_ns < NC_SPIN_GAP_NS &&
        now - g_spin.delay_since > NC_SPIN_REST_AFTER_NS) {
        nc_irq_idle_wait(0, NC_SPIN_REST_NS);
        nc_ke_update_time(k);
    } else if (k->resched || g_spin.delay_last != cur || now - g_spin.delay_last_ns >= NC_SPIN_GAP_NS) {
        g_spin.delay_since = now;
    }
    g_spin.delay_last = cur;
    // Taken after the rest for the same reason as in poll_spin: the 20 us rest would otherwise
    // look like a gap that ends the run.
    g_spin.delay_last_ns = nc_ke_now_ns();
    return r;
}

static uint64_t NtYieldExecution(NcKernel *k, NcFrame *, const uint32_t *)
{
    nc_ps_yield(k);
    return 0;
}

static uint64_t KeCriticalRegion(NcKernel *, NcFrame *, const uint32_t *)
{
    // Entering and leaving a critical region are both bound to this function and change no state.
    return 0;
}

// ---- registration

void nc_ke_register(NcKernel *k)
{
    // The detectors hold pointers to threads, which must not be compared with those of a newly
    // started kernel.
    g_spin = {};
    nc_kernel_impl(k, "KeInitializeEvent", KeInitializeEvent);
    nc_kernel_impl(k, "KeSetEvent", KeSetEvent);
    nc_kernel_impl(k, "KeResetEvent", KeResetEvent);
    nc_kernel_impl(k, "KePulseEvent", KePulseEvent);
    nc_kernel_impl(k, "NtCreateEvent", NtCreateEvent);
    nc_kernel_impl(k, "NtSetEvent", NtSetEvent);
    nc_kernel_impl(k, "NtClearEvent", NtClearEvent);
    nc_kernel_impl(k, "NtPulseEvent", NtPulseEvent);
    nc_kernel_impl(k, "KeSetEventBoostPriority", KeSetEventBoostPriority);
    nc_kernel_impl(k, "NtQueryEvent", NtQueryEvent);
    nc_kernel_impl(k, "KeInitializeSemaphore", KeInitializeSemaphore);
    nc_kernel_impl(k, "KeReleaseSemaphore", KeReleaseSemaphore);
    nc_kernel_impl(k, "NtCreateSemaphore", NtCreateSemaphore);
    nc_kernel_impl(k, "NtReleaseSemaphore", NtReleaseSemaphore);
    nc_kernel_impl(k, "NtQuerySemaphore", NtQuerySemaphore);
    nc_kernel_impl(k, "KeInitializeMutant", KeInitializeMutant);
    nc_kernel_impl(k, "KeReleaseMutant", KeReleaseMutant);
    nc_kernel_impl(k, "NtCreateMutant", NtCreateMutant);
    nc_kernel_impl(k, "NtReleaseMutant", NtReleaseMutant);
    nc_kernel_impl(k, "NtQueryMutant", NtQueryMutant);
    nc_kernel_impl(k, "KeWaitForSingleObject", KeWaitForSingleObject);
    nc_kernel_impl(k, "KeWaitForMultipleObjects", KeWaitForMultipleObjects);
    nc_kernel_impl(k, "NtWaitForSingleObject", NtWaitForSingleObject);
    nc_kernel_impl(k, "NtWaitForSingleObjectEx", NtWaitForSingleObjectEx);
    nc_kernel_impl(k, "NtWaitForMultipleObjectsEx", NtWaitForMultipleObjectsEx);
    nc_kernel_impl(k, "NtSignalAndWaitForSingleObjectEx", NtSignalAndWaitForSingleObjectEx);
    nc_kernel_impl(k, "KeDelayExecutionThread", KeDelayExecutionThread);
    nc_kernel_impl(k, "NtYieldExecution", NtYieldExecution);
    nc_kernel_impl(k, "KeEnterCriticalRegion", KeCriticalRegion);
    nc_kernel_impl(k, "KeLeaveCriticalRegion", KeCriticalRegion);
}
