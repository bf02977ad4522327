// The waits' consumption rules (events, semaphores with limits, mutants with owners and recursion,
// wait-any and wait-all), time-outs with their saturation, wake-up boosts and the zero-time-out poll
// detector, through the kernel-call path on real guest threads; guest time moves on an injected clock.
#include "native/kernel/ke_wait.h"

#include "native/kernel/io_file.h"
#include "native/kernel/object.h"
#include "tests/native/kernel/thread_fixture.h"

struct Waits : ThreadFixture {
    uint32_t ev(uint32_t i, uint8_t type, uint32_t state)
    {
        uint32_t va = var(0x100 + 32 * i);
        nc_ke_init_event(k, va, type, state);
        return va;
    }
    uint32_t sem(uint32_t i, int32_t count, int32_t limit)
    {
        uint32_t va = var(0x100 + 32 * i);
        call("KeInitializeSemaphore", {va, (uint32_t)count, (uint32_t)limit});
        return va;
    }
    uint32_t list(std::initializer_list<uint32_t> objects)
    {
        uint32_t va = var(0x800), a = va;
        for (uint32_t o : objects) {
            put32(a, o);
            a += 4;
        }
        return va;
    }
    // Boot blocks in a call while other threads are ready: the thread the scheduler took instead.
    uint32_t eax_of(const NcThread *t) { return nc_context_gpr(&t->context, 0); }
};

TEST_F(Waits, WaitAnyTakesTheFirstSignalledObjectOnly)
{
    uint32_t a = ev(0, NC_DISP_EVENT_SYNCHRONIZATION, 0), b = ev(1, NC_DISP_EVENT_SYNCHRONIZATION, 1);
    uint32_t c = sem(2, 2, 5);
    EXPECT_EQ(call("KeWaitForMultipleObjects", {3, list({a, b, c}), 1, 0, 0, 0, 0, 0}), 1u);
    EXPECT_EQ(sig(b), 0);
    EXPECT_EQ(sig(c), 2);
    EXPECT_EQ(call("KeWaitForMultipleObjects", {3, list({a, b, c}), 1, 0, 0, 0, 0, 0}), 2u);
    EXPECT_EQ(sig(c), 1);
    EXPECT_EQ(boot->state, NC_THREAD_RUNNING);
}

TEST_F(Waits, WaitAllConsumesNothingUntilEveryObjectIsSignalledThenAllAtOnce)
{
    uint32_t e = ev(0, NC_DISP_EVENT_SYNCHRONIZATION, 1), n = ev(1, NC_DISP_EVENT_NOTIFICATION, 1);
    uint32_t s = sem(2, 1, 1), m = var(0x200), late = ev(4, NC_DISP_EVENT_SYNCHRONIZATION, 0);
    call("KeInitializeMutant", {m, 0});
    NcThread *other = ready_thread(8);
    call("KeWaitForMultipleObjects", {5, list({e, n, s, m, late}), 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(boot->state, NC_THREAD_WAITING);
    EXPECT_EQ(k->current, other);
    EXPECT_EQ(sig(e), 1);
    EXPECT_EQ(sig(s), 1);
    EXPECT_EQ(sig(m), 1);

    EXPECT_EQ(call("KeSetEvent", {late, 0, 0}), 0u);
    EXPECT_EQ(boot->state, NC_THREAD_READY);
    EXPECT_EQ(eax_of(boot), 0u);
    EXPECT_EQ(sig(e), 0);
    EXPECT_EQ(sig(n), 1) << "notification events stay signalled";
    EXPECT_EQ(sig(s), 0);
    EXPECT_EQ(sig(m), 0);
    EXPECT_EQ(get32(m + 24), boot->ethread);
    EXPECT_EQ(sig(late), 0);
}

TEST_F(Waits, MutantsCountRecursionAndFreeAtTheLastRelease)
{
    uint32_t m = var(0x200), prev = var(0);
    uint32_t handle = var(4);
    EXPECT_EQ(call("NtCreateMutant", {handle, 0, 1}), 0u);
    uint32_t body = nc_ob_lookup(k, get32(handle), nullptr);
    EXPECT_EQ(get32(body), 0x00080002u);
    EXPECT_EQ(sig(body), 0);
    EXPECT_EQ(get32(body + 24), boot->ethread);
    EXPECT_EQ(call("NtWaitForSingleObject", {get32(handle), 0, 0}), 0u) << "the owner takes it again";
    EXPECT_EQ(sig(body), -1);
    EXPECT_EQ(call("NtReleaseMutant", {get32(handle), prev}), 0u);
    EXPECT_EQ((int32_t)get32(prev), -1);
    EXPECT_EQ(get32(body + 24), boot->ethread) << "still owned";
    EXPECT_EQ(call("NtReleaseMutant", {get32(handle), prev}), 0u);
    EXPECT_EQ(sig(body), 1);
    EXPECT_EQ(get32(body + 24), 0u);

    // Another thread cannot take an owned mutant; it gets it when the owner lets go.
    call("KeInitializeMutant", {m, 1});
    NcThread *other = ready_thread(9);
    k->resched = true;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, other);
    call("KeWaitForSingleObject", {m, 0, 0, 0, 0});
    EXPECT_EQ(other->state, NC_THREAD_WAITING);
    ASSERT_EQ(k->current, boot);
    EXPECT_EQ(call("KeReleaseMutant", {m, 1, 0, 0}), 0u) << "the woken thread runs on with its wait's status";
    EXPECT_EQ(k->current, other) << "boosted past the releaser";
    EXPECT_EQ(get32(m + 24), other->ethread);
    EXPECT_EQ(sig(m), 0);
    // A release of a free mutant counts up.
    call("KeInitializeMutant", {m, 0});
    EXPECT_EQ(call("KeReleaseMutant", {m, 1, 0, 0}), 1u);
    EXPECT_EQ(sig(m), 2);
}

TEST_F(Waits, SemaphoreReleasesRespectTheLimit)
{
    uint32_t handle = var(0), prev = var(4);
    EXPECT_EQ(call("NtCreateSemaphore", {handle, 0, 1, 3}), 0u);
    uint32_t h = get32(handle), body = nc_ob_lookup(k, h, nullptr);
    EXPECT_EQ(get32(body), 0x00050005u);
    struct {
        int32_t release;
        uint32_t status;
        int32_t after;
    } cases[] = {{0, NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED, 1}, {-1, NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED, 1},
                 {3, NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED, 1}, {2, 0, 3}, {1, NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED, 3},
                 {0x7FFFFFFF, NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED, 3}};
    for (const auto &c : cases) {
        EXPECT_EQ(call("NtReleaseSemaphore", {h, (uint32_t)c.release, prev}), c.status) << c.release;
        EXPECT_EQ(sig(body), c.after) << c.release;
    }
    EXPECT_EQ(get32(prev), 1u);
    // The Ke form returns the count and releases nothing past the limit.
    uint32_t s = sem(0, 3, 3);
    EXPECT_EQ(call("KeReleaseSemaphore", {s, 1, 1, 0}), 3u);
    EXPECT_EQ(sig(s), 3);
    EXPECT_EQ(call("KeReleaseSemaphore", {s, 1, 0x7FFFFFFF, 0}), 3u);
    EXPECT_EQ(sig(s), 3);
    EXPECT_EQ(call("NtReleaseSemaphore", {0x7FF0, 1, 0}), NC_STATUS_INVALID_HANDLE);
}

TEST_F(Waits, ASynchronizationEventWakesTheLowestSlotOnlyWithItsBoost)
{
    uint32_t e = ev(0, NC_DISP_EVENT_SYNCHRONIZATION, 0);
    NcThread *t[12];
    for (auto &x : t)
        x = nc_ps_thread_create(k, 0, 0, 0);
    NcThread *five = &k->threads[5], *nine = &k->threads[9];
    for (NcThread *w : {nine, five}) {
        w->state = NC_THREAD_WAITING;
        w->wait = {};
        w->wait.objects[0] = e;
        w->wait.count = 1;
    }
    five->priority = 14;
    EXPECT_EQ(call("KeSetEvent", {e, 3, 0}), 0u) << "five took the CPU and sees its wait's status";
    EXPECT_EQ(k->current, five);
    EXPECT_EQ(five->boost, 1) << "14 + 3 stops at 15";
    EXPECT_EQ(nine->state, NC_THREAD_WAITING);
    EXPECT_EQ(sig(e), 0);

    // Boosts by priority and increment, and the fixed boost of a wake.
    struct {
        int32_t priority, increment, boost;
    } cases[] = {{8, 2, 2}, {8, 0, 0}, {13, 5, 2}, {15, 4, 0}, {16, 4, 0}};   // 16 last: it takes the CPU
    for (const auto &c : cases) {
        nine->priority = c.priority;
        nine->boost = 0;
        nine->state = NC_THREAD_WAITING;
        call("KeSetEvent", {e, (uint32_t)c.increment, 0});
        EXPECT_EQ(nine->boost, c.boost) << c.priority << "+" << c.increment;
    }
    nine->priority = 8;
    nine->boost = 0;
    nc_ke_wake(k, nine, 0x1234);
    EXPECT_EQ(nine->boost, 1);
    EXPECT_EQ(eax_of(nine), 0x1234u);
    nine->priority = 15;
    nine->boost = 0;
    nc_ke_wake(k, nine, 0);
    EXPECT_EQ(nine->boost, 0);
}

TEST_F(Waits, RelativeTimeOutWakesWithTimeoutOnceGuestTimeHasPassed)
{
    uint32_t e = ev(0, NC_DISP_EVENT_NOTIFICATION, 0), to = var(0x40);
    NcThread *other = ready_thread(8);
    put64(to, -10000);
    call("KeWaitForSingleObject", {e, 0, 0, 0, to});
    ASSERT_EQ(k->current, other);
    EXPECT_EQ(k->wait_due_ns, nc_ke_now_ns() + TF_MS);
    advance(TF_MS - 1);
    EXPECT_EQ(nc_ke_check_waits(k), nc_ke_now_ns() + 1);
    EXPECT_EQ(boot->state, NC_THREAD_WAITING);
    advance(1);
    EXPECT_EQ(nc_ke_check_waits(k), 0u);
    EXPECT_EQ(boot->state, NC_THREAD_READY);
    EXPECT_EQ(eax_of(boot), NC_STATUS_TIMEOUT);
    EXPECT_EQ(boot->boost, 0);

    // A delay without objects ends with success.
    other->state = NC_THREAD_TERMINATED;
    k->resched = true;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, boot);
    ready_thread(8);
    put64(to, -20000);
    call("KeDelayExecutionThread", {0, 0, to});
    ASSERT_EQ(boot->state, NC_THREAD_WAITING);
    advance(2 * TF_MS);
    nc_ke_check_waits(k);
    EXPECT_EQ(eax_of(boot), 0u);
}

TEST_F(Waits, TimeOutValuesPollBlockOrSaturateToNoDeadline)
{
    uint32_t e = ev(0, NC_DISP_EVENT_NOTIFICATION, 0), to = var(0x40);
    int64_t system_now = nc_ke_system_time();
    struct {
        int64_t t100;
        bool blocks;
        uint64_t deadline_ms;   // when it blocks; 0 = no deadline
    } cases[] = {
        {0, false, 0},                         // absolute 0: long past, a poll
        {system_now - 1, false, 0},            // absolute, just past
        {system_now + 50000, true, 5},         // absolute, 5 ms ahead
        {-30000, true, 3},                     // relative 3 ms
        {INT64_MIN, true, 0},                  // forever
        {INT64_MIN + 1, true, 0},              // ~29,000 years: saturates, never an instant time-out
        {-0x7000000000000000ll, true, 0},
        {INT64_MAX, true, 0},                  // absolute time far past the end of guest time
    };
    for (const auto &c : cases) {
        NcThread *other = c.blocks ? ready_thread(8) : nullptr;
        put64(to, c.t100);
        uint32_t r = call("KeWaitForSingleObject", {e, 0, 0, 0, to});
        if (!c.blocks) {
            EXPECT_EQ(r, NC_STATUS_TIMEOUT) << c.t100;
            EXPECT_EQ(boot->state, NC_THREAD_RUNNING) << c.t100;
        } else {
            EXPECT_EQ(boot->state, NC_THREAD_WAITING) << c.t100;
            EXPECT_EQ(boot->wait.deadline_ns, c.deadline_ms ? nc_ke_now_ns() + c.deadline_ms * TF_MS : 0) << c.t100;
            nc_ke_check_waits(k);
            EXPECT_EQ(boot->state, NC_THREAD_WAITING) << c.t100 << ": no instant time-out";
            nc_ke_wake(k, boot, 0);
            EXPECT_EQ(k->current, other);
            other->state = NC_THREAD_TERMINATED;
            k->resched = true;
            nc_ps_schedule(k, f);
            ASSERT_EQ(k->current, boot);
        }
    }
    // No time-out pointer: objects block, a bare delay returns at once; no objects with a relative
    // time-out sleep and then succeed.
    EXPECT_EQ(call("KeDelayExecutionThread", {0, 0, 0}), 0u);
    EXPECT_EQ(call("NtWaitForMultipleObjectsEx", {0, 0, 1, 0, 0, 0}), 0u);
    EXPECT_EQ(boot->state, NC_THREAD_RUNNING);
}

TEST_F(Waits, MoreThan64ObjectsAreRefusedBeforeAnythingIsTouched)
{
    uint32_t e = ev(0, NC_DISP_EVENT_SYNCHRONIZATION, 1);
    uint32_t h = nc_ob_handle(k, e, NC_OB_EVENT);
    uint32_t objs = var(0x400), handles = var(0x600);
    for (uint32_t i = 0; i < 65; i++) {
        put32(objs + 4 * i, e);
        put32(handles + 4 * i, h);
    }
    EXPECT_EQ(call("KeWaitForMultipleObjects", {65, objs, 1, 0, 0, 0, 0, 0}), NC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call("NtWaitForMultipleObjectsEx", {65, handles, 1, 0, 0, 0}), NC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(call("KeWaitForMultipleObjects", {0xFFFFFFFF, objs, 0, 0, 0, 0, 0, 0}), NC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sig(e), 1);
    EXPECT_EQ(boot->state, NC_THREAD_RUNNING);
    // 64 is the limit and works; the last object is the one that counts.
    put32(objs, ev(1, NC_DISP_EVENT_NOTIFICATION, 0));
    EXPECT_EQ(call("KeWaitForMultipleObjects", {64, objs, 1, 0, 0, 0, 0, 0}), 1u);
    EXPECT_EQ(sig(e), 0);
    put32(handles + 4, 0x7FF0);
    EXPECT_EQ(call("NtWaitForMultipleObjectsEx", {64, handles, 1, 0, 0, 0}), NC_STATUS_INVALID_HANDLE);
}

TEST_F(Waits, SignalAndWaitReleasesThenWaitsAndChecksTheSignalType)
{
    uint32_t out = var(0);
    call("NtCreateEvent", {out, 0, NC_DISP_EVENT_NOTIFICATION, 0});
    uint32_t he = get32(out), event = nc_ob_lookup(k, he, nullptr);
    call("NtCreateSemaphore", {out, 0, 1, 1});
    uint32_t hs = get32(out), semaphore = nc_ob_lookup(k, hs, nullptr);
    EXPECT_EQ(call("NtSignalAndWaitForSingleObjectEx", {hs, he, 0, 0, 0}), NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    EXPECT_EQ(sig(semaphore), 1);
    EXPECT_EQ(call("NtSignalAndWaitForSingleObjectEx", {he, hs, 0, 0, 0}), 0u) << "signal the event, take the semaphore";
    EXPECT_EQ(sig(event), 1);
    EXPECT_EQ(sig(semaphore), 0);
    EXPECT_EQ(call("NtSignalAndWaitForSingleObjectEx", {NC_HANDLE_CURRENT_THREAD, he, 0, 0, 0}),
              NC_STATUS_INVALID_HANDLE);
    uint32_t thread_handle = nc_ob_handle(k, boot->ethread, NC_OB_THREAD);
    EXPECT_EQ(call("NtSignalAndWaitForSingleObjectEx", {thread_handle, he, 0, 0, 0}), NC_STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(Waits, ZeroTimeOutPollersYieldOnThe64thPollToAnEqual)
{
    uint32_t e = ev(0, NC_DISP_EVENT_NOTIFICATION, 0), to = var(0x40);
    put64(to, 0);
    NcThread *other = ready_thread(8);
    k->resched = true;   // a pass that queues it
    nc_ps_schedule(k, f);
    for (int i = 1; i <= 64; i++) {
        advance(10000);
        call("KeWaitForSingleObject", {e, 0, 0, 0, to});
        if (i < 64) {
            ASSERT_EQ(k->current, boot) << "poll " << i;
        }
    }
    EXPECT_EQ(k->current, other);
    EXPECT_EQ(eax_of(boot), NC_STATUS_TIMEOUT);
}

TEST_F(Waits, AWakerThatWasNotYetSwitchedOutKeepsTheRealStatus)
{
    // The current thread blocks and is satisfied before the scheduler saved its frame: the status the
    // waker wrote must survive the save.
    uint32_t e = ev(0, NC_DISP_EVENT_SYNCHRONIZATION, 0);
    NcThread *other = ready_thread(8);
    EXPECT_EQ(nc_ke_wait(k, &e, 1, false, 0, 0, false), NC_STATUS_TIMEOUT);
    nc_frame_set_gpr(f, 0, NC_STATUS_TIMEOUT);   // what the gate writes
    nc_ke_set_event(k, e);
    EXPECT_EQ(boot->state, NC_THREAD_READY);
    nc_ps_schedule(k, f);
    EXPECT_EQ(eax_of(boot), 0u);
    (void)other;
}

static uint64_t g_ticking_ns;
static uint64_t ticking_mono()
{
    return g_ticking_ns += TF_MS;   // every reading of the clock is a millisecond later
}

TEST_F(Waits, AWakeTheSchedulerDeliveredLeavesNoStatusForTheThreadsNextSwitch)
{
    // The only thread sleeps; the scheduler saves it, finds its delay over and runs it again with the
    // delay's status. A later switch away (an interrupt after a failed call) keeps the later EAX.
    g_ticking_ns = g_tf_mono;
    g_nc_ke_clocks.mono_ns = ticking_mono;
    g_nc_ke_clocks.coarse_ns = ticking_mono;
    uint32_t to = var(0x40);
    put64(to, -10000);
    EXPECT_EQ(call("KeDelayExecutionThread", {0, 0, to}), 0u);
    ASSERT_EQ(k->current, boot);
    nc_frame_set_gpr(f, 0, NC_STATUS_OBJECT_NAME_NOT_FOUND);
    NcThread *other = ready_thread(15);
    k->resched = true;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, other);
    EXPECT_EQ(eax_of(boot), NC_STATUS_OBJECT_NAME_NOT_FOUND);
}
