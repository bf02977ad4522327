// Kernel queues through the kernel-call path on real guest threads: the active-thread count that bounds
// the takers, the thread's association with its queue as it waits, wakes and ends, time-outs, the
// rundown, and queue records with pointers that lead nowhere.
#include "native/kernel/ke_queue.h"

#include "native/kernel/apc.h"
#include "native/kernel/ke_wait.h"
#include "tests/native/kernel/thread_fixture.h"

#define UNMAPPED_VA 0x00500000u

struct KeQueues : ThreadFixture {
    uint32_t q = 0;
    uint32_t entry(uint32_t i) { return var(0x200 + 16 * i); }
    uint32_t current() { return get32(q + NC_KQUEUE_CURRENT); }
    uint32_t queue_of(const NcThread *t) { return get32(t->ethread + NC_KTHREAD_QUEUE); }
    uint32_t eax_of(const NcThread *t) { return nc_context_gpr(&t->context, 0); }
    void init(uint32_t count)
    {
        q = var(0x100);
        call("KeInitializeQueue", {q, count});
    }
    // Gives the CPU to t, which must be ready and at least as important as the current thread.
    void run(NcThread *t)
    {
        if (!t->ready_seq)
            t->ready_seq = ++k->ready_clock;
        k->current->slice_expired = true;
        k->resched = true;
        nc_ps_schedule(k, f);
        ASSERT_EQ(k->current, t);
    }
};

TEST_F(KeQueues, EntriesComeOutInOrderAndTheRemoverJoinsTheQueue)
{
    init(0);
    EXPECT_EQ(get32(q), 0x000A0004u) << "type 4, ten words";
    EXPECT_EQ(get32(q + NC_KQUEUE_MAXIMUM), 1u) << "0 means one per processor";
    EXPECT_EQ(call("KeInsertQueue", {q, entry(0)}), 0u);
    EXPECT_EQ(call("KeInsertQueue", {q, entry(1)}), 1u);
    EXPECT_EQ(call("KeInsertHeadQueue", {q, entry(2)}), 2u);
    EXPECT_EQ(sig(q), 3);

    // A plain wait on the queue sees it signalled and takes nothing.
    EXPECT_EQ(call("KeWaitForSingleObject", {q, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(sig(q), 3);

    EXPECT_EQ(call("KeRemoveQueue", {q, 0, 0}), entry(2));
    EXPECT_EQ(get32(entry(2)), 0u) << "a removed entry's Flink is cleared";
    EXPECT_EQ(sig(q), 2);
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(queue_of(boot), q);
    EXPECT_EQ(get32(q + NC_KQUEUE_THREADS), boot->ethread + NC_KTHREAD_QUEUE_ENTRY);
    // Back for more, the thread gives up its place first, so the limit of one lets it take the next.
    EXPECT_EQ(call("KeRemoveQueue", {q, 0, 0}), entry(0));
    EXPECT_EQ(call("KeRemoveQueue", {q, 0, 0}), entry(1));
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(sig(q), 0);
}

TEST_F(KeQueues, AThreadPastTheLimitWaitsUntilAnActiveOneWaitsElsewhere)
{
    init(1);
    uint32_t ev = var(0x300);
    nc_ke_init_event(k, ev, NC_DISP_EVENT_SYNCHRONIZATION, 0);
    call("KeInsertQueue", {q, entry(0)});
    call("KeInsertQueue", {q, entry(1)});
    EXPECT_EQ(call("KeRemoveQueue", {q, 0, 0}), entry(0));

    NcThread *other = ready_thread(8);
    run(other);
    call("KeRemoveQueue", {q, 0, 0});
    EXPECT_EQ(other->state, NC_THREAD_WAITING) << "an entry is there, but one thread is active already";
    EXPECT_EQ(k->current, boot);
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(queue_of(other), q);

    // The active thread waits for an event: the waiter takes its place and the entry.
    EXPECT_EQ(call("KeWaitForSingleObject", {ev, 0, 0, 0, 0}), entry(1));
    EXPECT_EQ(k->current, other);
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(sig(q), 0);

    // The first thread wakes: both are active now, one past the limit, as on the console.
    call("KeSetEvent", {ev, 0, 0});
    EXPECT_EQ(boot->state, NC_THREAD_READY);
    EXPECT_EQ(current(), 2u);

    // Back for more with an entry waiting: the count is still at the limit, so it waits.
    call("KeInsertQueue", {q, entry(2)});
    call("KeRemoveQueue", {q, 0, 0});
    EXPECT_EQ(other->state, NC_THREAD_WAITING);
    EXPECT_EQ(current(), 1u);
    ASSERT_EQ(k->current, boot);
    // The first one ends: it leaves the queue, and the waiter gets the entry.
    call("PsTerminateSystemThread", {0});
    EXPECT_EQ(k->current, other);
    EXPECT_EQ(nc_frame_gpr(f, 0), entry(2));
    EXPECT_EQ(queue_of(boot), 0u);
    EXPECT_EQ(current(), 1u);
    EXPECT_EQ(get32(q + NC_KQUEUE_THREADS), other->ethread + NC_KTHREAD_QUEUE_ENTRY);
    EXPECT_EQ(get32(q + NC_KQUEUE_THREADS + 4), other->ethread + NC_KTHREAD_QUEUE_ENTRY);
}

TEST_F(KeQueues, TimeOutsAndAPCsEndTheRemovalAndTheThreadCountsAgain)
{
    init(2);
    uint32_t to = var(0x40);
    put64(to, 0);
    EXPECT_EQ(call("KeRemoveQueue", {q, 0, to}), NC_STATUS_TIMEOUT) << "a poll";
    EXPECT_EQ(current(), 1u);

    NcThread *other = ready_thread(8);
    put64(to, -10000);
    call("KeRemoveQueue", {q, 0, to});
    ASSERT_EQ(k->current, other);
    EXPECT_EQ(current(), 0u);
    advance(TF_MS);
    nc_ke_check_waits(k);
    EXPECT_EQ(eax_of(boot), NC_STATUS_TIMEOUT);
    EXPECT_EQ(current(), 1u);

    // A user-mode removal with an APC queued returns for it; a kernel-mode one does not.
    run(boot);
    NcApc apc = {0, var(0x500), 0, 0, 0};
    ASSERT_TRUE(nc_apc_queue(k, boot, &apc));
    put64(to, 0);
    EXPECT_EQ(call("KeRemoveQueue", {q, 0, to}), NC_STATUS_TIMEOUT);
    call("KeRemoveQueue", {q, 1, to});
    EXPECT_EQ(nc_frame_eip(f), var(0x500)) << "the APC runs first";
    EXPECT_EQ(current(), 1u);
}

TEST_F(KeQueues, ARundownHandsBackTheEntriesAndFreesTheThreads)
{
    init(4);
    EXPECT_EQ(call("KeRundownQueue", {q}), 0u) << "nothing queued";
    call("KeRemoveQueue", {q, 0, var(0x40)});   // a poll: boot joins
    NcThread *other = ready_thread(8);
    run(other);
    call("KeRemoveQueue", {q, 0, var(0x40)});
    for (uint32_t i = 0; i < 3; i++)
        call("KeInsertQueue", {q, entry(i)});
    EXPECT_EQ(call("KeRundownQueue", {q}), entry(0));
    // The entries stay linked in a ring of their own.
    EXPECT_EQ(get32(entry(0)), entry(1));
    EXPECT_EQ(get32(entry(2)), entry(0));
    EXPECT_EQ(get32(entry(0) + 4), entry(2));
    EXPECT_EQ(queue_of(boot), 0u);
    EXPECT_EQ(queue_of(other), 0u);
    EXPECT_EQ(get32(q + NC_KQUEUE_THREADS), q + NC_KQUEUE_THREADS);
}

// A queue or entry that is not mapped is the title's fault: the guest stops and the queue stays as it was.
TEST_F(KeQueues, UnmappedRecordsStopTheGuestAndChangeNothing)
{
    init(1);
    call("KeInsertQueue", {q, entry(0)});
    struct Case {
        const char *name;
        std::initializer_list<uint32_t> args;
    } cases[] = {
        {"KeInsertQueue", {q, UNMAPPED_VA}},
        {"KeInsertHeadQueue", {UNMAPPED_VA, entry(1)}},
        {"KeRemoveQueue", {UNMAPPED_VA, 0, 0}},
        {"KeRundownQueue", {UNMAPPED_VA}},
        {"KeInitializeQueue", {UNMAPPED_VA - 8, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        k->stop_requested = false;
        call(c.name, c.args);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_EQ(sig(q), 1);
        EXPECT_EQ(get32(q + NC_KQUEUE_ENTRIES), entry(0));
        EXPECT_EQ(get32(q + NC_KQUEUE_ENTRIES + 4), entry(0));
        EXPECT_EQ(boot->state, NC_THREAD_RUNNING);
        EXPECT_EQ(queue_of(boot), 0u);
    }
    // An entry whose link leads nowhere satisfies no removal: the thread waits rather than wake without one.
    k->stop_requested = false;
    put32(entry(0), UNMAPPED_VA);
    NcThread *other = ready_thread(8);
    call("KeRemoveQueue", {q, 0, 0});
    EXPECT_EQ(boot->state, NC_THREAD_WAITING);
    EXPECT_EQ(k->current, other);
    EXPECT_EQ(sig(q), 1);
}
