/*
 * Checks the counters, owners and wake-ups of critical sections and reader-writer locks. The lock
 * lives in guest memory: each test calls an export by name through the kernel gate, then reads the
 * lock back and looks at the thread slots. Most tests switch between four made-up threads by hand,
 * so a blocked call returns to the test and the state between two steps can be seen. In both kinds
 * of lock the lock count is -1 when free and grows by one for each entry, held or waiting. The
 * last two tests run whole guest programs and compare their output.
 */
#include "native/kernel/critsec.h"

#include <string>

#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/kernel_fixture.h"

// Both locks lie in the mapped code page, clear of each other. Within the reader-writer lock the
// writers' event takes bytes 16 to 31 and the readers' semaphore begins at 32; its limit, 16 bytes
// further in, ends the lock at 52.
#define CS_VA (KF_CODE_VA + 0x200)
#define RW_VA (KF_CODE_VA + 0x300)
#define RW_WRITER_EVENT (RW_VA + 16)
#define RW_READER_SEM (RW_VA + 32)

// Addresses 0x1000 apart, so that an owner field tells which slot holds a section: slot 2 gives
// 80033000.
static uint32_t ethread_of(int slot)
{
    return 0x80031000u + 0x1000u * (uint32_t)slot;
}

// Four guest threads of priority 8 in slots 0-3; slot 0 runs. Switching is done by hand, as the scheduler
// would after a blocking call, so each step's counters can be checked.
struct KernelLocks : KernelFixture {
    void SetUp() override
    {
        KernelFixture::SetUp();
        for (int i = 0; i < 4; i++) {
            k->threads[i].state = i == 0 ? NC_THREAD_RUNNING : NC_THREAD_READY;
            k->threads[i].id = 4 + 4 * (uint32_t)i;
            k->threads[i].ethread = ethread_of(i);
            k->threads[i].priority = 8;
        }
        k->threads_hi = 4;
    }

    // The export through the gate, by the current thread; returns EAX.
    uint32_t call(const char *name, uint32_t arg)
    {
        uint32_t ordinal = 0;
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0)
                ordinal = row.ordinal;
        // Each call starts from the top of the stack, whichever thread makes it, since the threads
        // share one frame here. ESP must be back there afterwards, which shows that the export
        // popped its return address and its argument even when the thread was left waiting.
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call({arg});
        kcall(k, f, ordinal);
        EXPECT_EQ(esp(), KF_STACK_TOP);
        return nc_frame_gpr(f, 0);
    }
    // Changes the current slot and the thread states but loads no registers. A thread that blocked
    // keeps its WAITING state when another takes over. The reschedule flag is cleared so that a
    // later check sees only what the next call asked for.
    void run(int slot)
    {
        if (k->current->state == NC_THREAD_RUNNING)
            k->current->state = NC_THREAD_READY;
        k->current = &k->threads[slot];
        k->current->state = NC_THREAD_RUNNING;
        k->resched = false;
    }
    int32_t i32(uint32_t va) { return (int32_t)get32(va); }
    // A copy of the guest's bytes at this moment, so it must be read again after each call that
    // may change the section.
    NcCritSec cs()
    {
        NcCritSec s;
        EXPECT_TRUE(nc_guest_read(k->vm, CS_VA, &s, sizeof s));
        return s;
    }
    NcRwLock rw()
    {
        NcRwLock l;
        EXPECT_TRUE(nc_guest_read(k->vm, RW_VA, &l, sizeof l));
        return l;
    }
};

TEST_F(KernelLocks, InitializeWritesTheConsoleLayout)
{
    // A fill that isn't zero shows which words the init calls really write, the zero ones
    // included.
    for (uint32_t va = CS_VA; va < RW_VA + 52; va += 4)
        put32(va, 0xA5A5A5A5);
    call("RtlInitializeCriticalSection", CS_VA);
    call("ExInitializeReadWriteLock", RW_VA);
    NcCritSec s = cs();
    EXPECT_EQ(s.event[0], 0x00040001u);
    EXPECT_EQ(s.event[1], 0u);
    // An empty wait list points at itself: the event starts the section, so its list head is at
    // CS_VA + 8. For the locks inside the reader-writer lock the same rule gives RW_VA + 16 + 8
    // and RW_VA + 32 + 8.
    EXPECT_EQ(s.event[2], CS_VA + 8);
    EXPECT_EQ(s.event[3], CS_VA + 8);
    EXPECT_EQ(s.lock_count, -1);
    EXPECT_EQ(s.recursion_count, 0);
    EXPECT_EQ(s.owning_thread, 0u);
    EXPECT_EQ(get32(CS_VA + 28), 0xA5A5A5A5u);   // 28 bytes, not one more
    NcRwLock l = rw();
    EXPECT_EQ(l.lock_count, -1);
    EXPECT_EQ(l.writers_waiting + l.readers_waiting + l.readers_entry, 0u);
    EXPECT_EQ(l.writer_event[0], 0x00040001u);
    EXPECT_EQ(l.writer_event[1], 0u);
    EXPECT_EQ(l.writer_event[2], RW_VA + 24);
    // The header holds the object's size in 32-bit words in its third byte: 5 for the semaphore,
    // whose limit follows the header, and 4 for the events.
    EXPECT_EQ(l.reader_sem[0], 0x00050005u);
    EXPECT_EQ(l.reader_sem[1], 0u);
    EXPECT_EQ(l.reader_sem[3], RW_VA + 40);
    EXPECT_EQ(l.reader_sem_limit, 0x7FFFFFFF);
}

TEST_F(KernelLocks, RecursionByOneThread)
{
    call("RtlInitializeCriticalSection", CS_VA);
    // With no other thread waiting, the lock count stays one below the recursion count in each
    // row, from 2 and 3 at the deepest to -1 and 0 when free. The owner is cleared only by the
    // leave that matches the first enter.
    struct Step {
        const char *name;
        uint32_t result;   // TryEnter's BOOLEAN; 0 for the others
        int32_t lock, recursion;
        uint32_t owner;
    } steps[] = {
        {"RtlEnterCriticalSection", 0, 0, 1, ethread_of(0)},
        {"RtlEnterCriticalSection", 0, 1, 2, ethread_of(0)},
        {"RtlTryEnterCriticalSection", 1, 2, 3, ethread_of(0)},
        {"RtlLeaveCriticalSection", 0, 1, 2, ethread_of(0)},
        {"RtlLeaveCriticalSection", 0, 0, 1, ethread_of(0)},
        {"RtlLeaveCriticalSection", 0, -1, 0, 0},
        {"RtlTryEnterCriticalSection", 1, 0, 1, ethread_of(0)},   // a free section
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.name << " to lock count " << s.lock);
        EXPECT_EQ(call(s.name, CS_VA), s.result);
        NcCritSec now = cs();
        EXPECT_EQ(now.lock_count, s.lock);
        EXPECT_EQ(now.recursion_count, s.recursion);
        EXPECT_EQ(now.owning_thread, s.owner);
        EXPECT_EQ(k->current->state, NC_THREAD_RUNNING);
        EXPECT_FALSE(k->resched);
    }
}

TEST_F(KernelLocks, LeavingHandsTheSectionToTheLowestWaitingSlot)
{
    call("RtlInitializeCriticalSection", CS_VA);
    call("RtlEnterCriticalSection", CS_VA);

    run(2);
    // The section belongs to slot 0, so the try answers 0 at once and the thread doesn't wait.
    EXPECT_EQ(call("RtlTryEnterCriticalSection", CS_VA), 0u);
    EXPECT_EQ(cs().lock_count, 0);   // a failed try changes nothing
    call("RtlEnterCriticalSection", CS_VA);
    EXPECT_EQ(k->threads[2].state, NC_THREAD_WAITING);
    EXPECT_TRUE(k->resched);
    EXPECT_EQ(k->threads[2].wait.cs, CS_VA);
    run(1);
    k->threads[1].priority = 9;   // outranks the owner once woken
    call("RtlEnterCriticalSection", CS_VA);
    EXPECT_EQ(k->threads[1].state, NC_THREAD_WAITING);
    NcCritSec s = cs();
    // One entry by the owner and two waiters: 3 - 1 = 2. The waiters raise the lock count but
    // leave the owner and its recursion alone.
    EXPECT_EQ(s.lock_count, 2);
    EXPECT_EQ(s.owning_thread, ethread_of(0));
    EXPECT_EQ(s.recursion_count, 1);

    run(0);
    // Slot 2 began to wait first, yet slot 1 gets the section. The handler itself writes the new
    // owner and recursion 1, before slot 1 has run, so no third thread can take the section in
    // between. The lock count falls from 2 to 1 for the entry that left.
    call("RtlLeaveCriticalSection", CS_VA);
    s = cs();
    EXPECT_EQ(k->threads[1].state, NC_THREAD_READY);
    EXPECT_EQ(nc_context_gpr(&k->threads[1].context, 0), 0u);   // its wait ended with success
    EXPECT_EQ(k->threads[2].state, NC_THREAD_WAITING);
    EXPECT_EQ(s.owning_thread, ethread_of(1));
    EXPECT_EQ(s.recursion_count, 1);
    EXPECT_EQ(s.lock_count, 1);
    EXPECT_EQ(s.event[1], 0u);   // the event went to the new owner
    EXPECT_TRUE(k->resched);     // the woken thread outranks the caller

    run(1);
    call("RtlLeaveCriticalSection", CS_VA);
    s = cs();
    EXPECT_EQ(k->threads[2].state, NC_THREAD_READY);
    // The same hand-over with one waiter left: the lock count is 0, held once with nobody waiting.
    EXPECT_EQ(s.owning_thread, ethread_of(2));
    EXPECT_EQ(s.lock_count, 0);
    EXPECT_FALSE(k->resched);    // equal priority keeps the caller running

    run(2);
    call("RtlLeaveCriticalSection", CS_VA);
    s = cs();
    EXPECT_EQ(s.lock_count, -1);
    EXPECT_EQ(s.owning_thread, 0u);
    EXPECT_EQ(s.event[1], 0u);   // nobody waited: nothing signalled
}

// The guest fast path of Leave hands over a contended section as the owner still holding it once: the
// handler finishes the hand-over from there.
TEST_F(KernelLocks, LeaveAfterTheFastPathRestoredTheSection)
{
    call("RtlInitializeCriticalSection", CS_VA);
    call("RtlEnterCriticalSection", CS_VA);
    run(1);
    call("RtlEnterCriticalSection", CS_VA);
    run(0);
    // The fast path's state when it falls through: owner, recursion 1, lock count 1.
    NcCritSec s = cs();
    // The owner's single entry and one waiter give 2 - 1 = 1, so plain calls reach the state the
    // fast path would leave.
    EXPECT_EQ(s.lock_count, 1);
    EXPECT_EQ(s.recursion_count, 1);
    call("RtlLeaveCriticalSection", CS_VA);
    EXPECT_EQ(k->threads[1].state, NC_THREAD_READY);
    EXPECT_EQ(cs().owning_thread, ethread_of(1));
}

TEST_F(KernelLocks, ReadersHoldBackAWriterThatHoldsBackLaterReaders)
{
    call("ExInitializeReadWriteLock", RW_VA);
    call("ExAcquireReadWriteLockShared", RW_VA);
    run(1);
    call("ExAcquireReadWriteLockShared", RW_VA);
    NcRwLock l = rw();
    // Two readers inside: 2 - 1 = 1. The second one got in without waiting because no writer was
    // queued.
    EXPECT_EQ(l.lock_count, 1);
    EXPECT_EQ(l.readers_entry, 2u);
    EXPECT_EQ(k->threads[1].state, NC_THREAD_RUNNING);

    run(2);
    call("ExAcquireReadWriteLockExclusive", RW_VA);
    EXPECT_EQ(k->threads[2].state, NC_THREAD_WAITING);
    EXPECT_EQ(k->threads[2].wait.objects[0], RW_WRITER_EVENT);
    l = rw();
    EXPECT_EQ(l.lock_count, 2);
    EXPECT_EQ(l.writers_waiting, 1u);

    run(3);
    call("ExAcquireReadWriteLockShared", RW_VA);   // readers hold it, but a writer waits
    EXPECT_EQ(k->threads[3].state, NC_THREAD_WAITING);
    EXPECT_EQ(k->threads[3].wait.objects[0], RW_READER_SEM);
    l = rw();
    // Two readers inside, a writer and a reader waiting: 4 - 1 = 3. The late reader is held back
    // so that a stream of readers can't keep the writer out.
    EXPECT_EQ(l.lock_count, 3);
    EXPECT_EQ(l.readers_waiting, 1u);
    EXPECT_EQ(l.readers_entry, 2u);

    run(0);
    call("ExReleaseReadWriteLock", RW_VA);
    // One reader is still inside, so the writer goes on waiting.
    EXPECT_EQ(k->threads[2].state, NC_THREAD_WAITING);
    run(1);
    call("ExReleaseReadWriteLock", RW_VA);   // the last reader out wakes the writer
    EXPECT_EQ(k->threads[2].state, NC_THREAD_READY);
    EXPECT_EQ(k->threads[3].state, NC_THREAD_WAITING);
    l = rw();
    // The writer now holds the lock and one reader waits: 2 - 1 = 1. The release has already taken
    // the writer off the waiting count, before its thread runs.
    EXPECT_EQ(l.lock_count, 1);
    EXPECT_EQ(l.writers_waiting, 0u);
    EXPECT_EQ(l.readers_entry, 0u);
    EXPECT_EQ(l.writer_event[1], 0u);   // taken by the writer

    run(2);
    call("ExReleaseReadWriteLock", RW_VA);   // the writer out lets the waiting reader in
    EXPECT_EQ(k->threads[3].state, NC_THREAD_READY);
    l = rw();
    EXPECT_EQ(l.lock_count, 0);
    EXPECT_EQ(l.readers_waiting, 0u);
    EXPECT_EQ(l.readers_entry, 1u);
    // The semaphore was released by one and the waking reader took that one at once, so no count
    // is left for a later reader to slip in on.
    EXPECT_EQ(l.reader_sem[1], 0u);

    run(3);
    call("ExReleaseReadWriteLock", RW_VA);
    l = rw();
    EXPECT_EQ(l.lock_count, -1);
    EXPECT_EQ(l.readers_entry, 0u);
}

TEST_F(KernelLocks, AWritersReleaseLetsEveryWaitingReaderIn)
{
    call("ExInitializeReadWriteLock", RW_VA);
    call("ExAcquireReadWriteLockExclusive", RW_VA);
    EXPECT_EQ(rw().lock_count, 0);
    for (int slot = 1; slot <= 3; slot++) {
        run(slot);
        call("ExAcquireReadWriteLockShared", RW_VA);
        EXPECT_EQ(k->threads[slot].state, NC_THREAD_WAITING);
    }
    NcRwLock l = rw();
    // The writer inside and three readers waiting: 4 - 1 = 3.
    EXPECT_EQ(l.lock_count, 3);
    EXPECT_EQ(l.readers_waiting, 3u);

    run(0);
    call("ExReleaseReadWriteLock", RW_VA);
    for (int slot = 1; slot <= 3; slot++)
        EXPECT_EQ(k->threads[slot].state, NC_THREAD_READY) << slot;
    l = rw();
    // The writer's entry is gone and the three readers have moved from waiting to inside: 3 - 1 =
    // 2.
    EXPECT_EQ(l.lock_count, 2);
    EXPECT_EQ(l.readers_entry, 3u);
    EXPECT_EQ(l.readers_waiting, 0u);
    EXPECT_EQ(l.reader_sem[1], 0u);   // released by 3, taken three times
}

TEST_F(KernelLocks, AWritersReleaseWithTheReaderSemaphoreAtItsLimitReleasesNothing)
{
    call("ExInitializeReadWriteLock", RW_VA);
    call("ExAcquireReadWriteLockExclusive", RW_VA);
    run(1);
    call("ExAcquireReadWriteLockShared", RW_VA);
    // The limit is the word after the semaphore's 16-byte header. With a limit of 0, releasing one
    // would pass it, so the count stays 0 and the reader sleeps on, but the guest isn't stopped.
    put32(RW_READER_SEM + 16, 0);   // a limit the title broke: no room for one more
    run(0);
    call("ExReleaseReadWriteLock", RW_VA);
    EXPECT_EQ(k->threads[1].state, NC_THREAD_WAITING);
    EXPECT_EQ(rw().reader_sem[1], 0u);
    EXPECT_FALSE(k->stop_requested);
}

TEST_F(KernelLocks, AnUnmappedLockStopsTheGuest)
{
    for (const char *name : {"RtlEnterCriticalSection", "ExReleaseReadWriteLock"}) {
        SCOPED_TRACE(name);
        // Cleared for each name, or the stop left by the first call would satisfy the check for
        // the second.
        k->stop_requested = false;
        call(name, 0x00500000);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_STREQ(k->stop_message, (std::string(name) + ": the title's lock 00500000 isn't mapped").c_str());
    }
    // A lock whose last bytes would lie past the top of the guest space is refused, not wrapped.
    k->stop_requested = false;
    // The section is 28 bytes long, so from FFFFFFF0 it would run 12 bytes past 4 GiB.
    call("RtlLeaveCriticalSection", 0xFFFFFFF0u);
    EXPECT_TRUE(k->stop_requested);
}

TEST(CritSecGuest, SectionsAcrossThreads)
{
    // In the third line the owner has entered twice and the contender waits: 2 + 1 - 1 gives the
    // lock count of 2.
    const std::vector<std::string> want = {
        "try-enter by the owner 1",
        "contender: try-enter 0",
        "the contender waits: lock count 2, recursion 2",
        "contender owns it: recursion 1, lock count 0, owner is "
        "the contender 1",
        "after the hand-over: lock count -1, owner 00000000",
        "three adders counted to 9",
        "guest: main returned 0",
    };
    // The same lines are expected with the last argument either way.
    expect_guest_lines(OMBRIX_GUEST_CRITSEC_ISO, want, true);
    expect_guest_lines(OMBRIX_GUEST_CRITSEC_ISO, want, false);
}

TEST(CritSecGuest, ReaderWriterLocksAcrossThreads)
{
    // The counts follow the same sum as above: two readers in and two threads waiting give 3, as
    // do one writer in and three readers waiting. The readers let in together then count down 3,
    // 2, 1 as they leave.
    const std::vector<std::string> want = {
        "two readers, then a writer and a reader wait: lock count 3, writers waiting 1, readers "
        "waiting 1, readers in 2",
        "writer in: lock count 1, writers waiting 0, readers waiting 1, readers in 0",
        "a reader is in with 1 readers",
        "all done: lock count -1, writers waiting 0, readers waiting 0, readers in 0",
        "the writer holds it, three readers wait: lock count 3, writers waiting 0, readers "
        "waiting 3, readers in 0",
        "a reader is in with 3 readers",
        "a reader is in with 2 readers",
        "a reader is in with 1 readers",
        "free again: lock count -1, writers waiting 0, readers waiting 0, readers in 0",
        "guest: main returned 0",
    };
    expect_guest_lines(OMBRIX_GUEST_RWLOCK_ISO, want);
}
