// The scheduler's decisions (effective priority, FIFO order, slices, yields), thread creation and its
// stacks, termination with reclamation, suspension, and the idle stop, on a kernel without the
// translator and with guest time on an injected clock.
#include "native/kernel/ps_thread.h"

#include "native/kernel/object.h"
#include "tests/native/kernel/thread_fixture.h"

using Threads = ThreadFixture;

// A priority below 16 takes its boost but stops at 15, so 14 + 3 gives 15 rather than 17; from 16
// up the boost is ignored, so 16 + 3 stays 16. No boost can carry a thread into the upper range.
TEST_F(Threads, BoostsLiftOnlyTheDynamicRangeAndNeverPast15)
{
    struct {
        int32_t priority, boost, eff;
    } cases[] = {{8, 0, 8}, {8, 2, 10}, {14, 3, 15}, {15, 3, 15}, {16, 3, 16}, {31, 5, 31}, {0, 1, 1}};
    for (const auto &c : cases) {
        NcThread t = {};
        t.priority = c.priority;
        t.boost = c.boost;
        EXPECT_EQ(nc_thread_eff_priority(&t), c.eff) << c.priority << "+" << c.boost;
    }
    // The scheduler competes with the effective priority: 16 beats a boosted 15.
    NcThread *a = ready_thread(15);
    a->boost = 3;
    NcThread *b = ready_thread(16);
    b->boost = 3;
    // With boot waiting, the pass has to choose between a, which 15 + 3 still leaves at 15, and b
    // at 16.
    boot->state = NC_THREAD_WAITING;
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, b);
}

// A yield sends the thread to the back of its priority's queue, while preemption leaves it at the
// front; the test tells the two apart by following one full round of four equal threads.
TEST_F(Threads, EqualsRunInReadyOrderExpiredSlicesGoBehindPreemptedKeepTheirPlace)
{
    NcThread *a = ready_thread(8), *b = ready_thread(8), *c = ready_thread(8);
    // A scheduling pass that keeps boot running queues a, b and c behind it in that order.
    k->resched = true;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, boot);
    nc_ps_yield(k);   // boot's slice is over: it goes behind all three
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, a);
    nc_ps_yield(k);
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, b);
    // b is preempted by a higher thread (not expired): it keeps its place ahead of c, boot and a.
    NcThread *hi = ready_thread(20);
    // The flag makes the pass reconsider a current thread that could go on running. Where the
    // current thread is set to waiting instead, the pass has to pick another one anyway and no
    // flag is needed.
    k->resched = true;
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, hi);
    hi->state = NC_THREAD_WAITING;
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, b);
    nc_ps_yield(k);
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, c);
    nc_ps_yield(k);
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, boot);
    nc_ps_yield(k);
    nc_ps_schedule(k, f);
    // After b's preemption the queue was b, c, boot, a, since a had yielded later than boot; the
    // round therefore closes with a.
    EXPECT_EQ(k->current, a);
}

TEST_F(Threads, APreemptedSliceResumesWithWhatWasLeft)
{
    NcThread *a = ready_thread(8), *b = ready_thread(8);
    uint64_t q = nc_ps_quantum_ns(k);
    ASSERT_EQ(q, 20 * TF_MS);
    boot->state = NC_THREAD_WAITING;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, a);
    advance(12 * TF_MS);
    NcThread *hi = ready_thread(20);
    k->resched = true;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, hi);
    advance(5 * TF_MS);
    hi->state = NC_THREAD_WAITING;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, a);
    // Of its 20 ms a used 12, so 8 are left from now. The 5 ms that hi ran in between are not
    // charged to a.
    EXPECT_EQ(k->slice_due_ns, nc_ke_now_ns() + 8 * TF_MS);

    // At the slice's end with an equal competitor ready (counting the lowered boost) it gives way.
    a->boost = 1;
    // Boosted to 9, a would still beat b at 8. The end of the slice takes the boost away first and
    // compares afterwards, so b counts as an equal and gets the CPU.
    advance(8 * TF_MS);
    nc_ps_slice_end(k, nc_ke_now_ns());
    EXPECT_TRUE(k->resched);
    EXPECT_EQ(a->boost, 0);
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, b);
    // Without a competitor a new slice simply begins.
    a->state = NC_THREAD_WAITING;
    // boot, hi and a all wait by now, so b is alone when its 20 ms run out.
    advance(20 * TF_MS);
    nc_ps_slice_end(k, nc_ke_now_ns());
    EXPECT_FALSE(k->resched);
    EXPECT_EQ(k->slice_due_ns, nc_ke_now_ns() + q);
}

TEST_F(Threads, CreationSizesStacksAndBuildsTheStartFrame)
{
    struct {
        uint32_t stack, tls, size;
    } cases[] = {{0, 0, 0x11000}, {0x1000, 0, 0x3000}, {0x10000, 0, 0x11000}, {0, 10, 0x11000}, {0, 0x100, 0x11000}};
    for (const auto &c : cases) {
        NcThread *t = nc_ps_thread_create(k, c.stack, c.tls, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->stack_base - t->stack_limit, c.size) << c.stack << " " << c.tls;
        EXPECT_EQ(t->state, NC_THREAD_SUSPENDED);
        EXPECT_EQ(t->tib_base, t->stack_base - 528);
        // The thread-local size is rounded up to 4 and the frame top down to 16. With 10 bytes,
        // tls is 12 and the frame top is stack_base - 540 rounded down, which is stack_base - 544.
        uint32_t tls = (c.tls + 3) & ~3u;
        EXPECT_EQ(t->frame_top, (t->stack_base - 528 - tls) & ~15u);
        EXPECT_EQ(get32(t->ethread + 0x28), tls ? t->stack_base - 528 - tls : 0);
        if (tls) {
            // The first word of the thread-local block holds the address of the word right after
            // it.
            EXPECT_EQ(get32(t->stack_base - 528 - tls), t->stack_base - 528 - tls + 4);
        }
        EXPECT_EQ(get32(t->stack_base - 528) & 0xFFFF, 0x027Fu);
        EXPECT_EQ(get32(t->stack_base - 504), 0x1F80u);
        EXPECT_EQ(get32(t->ethread + 0x12C), t->id);
        EXPECT_EQ(get32(t->ethread + 0x44), k->kprocess);
        EXPECT_FALSE(nc_guest_mapped(k->vm, t->stack_limit - 0x1000, 1)) << "guard gap below the stack";
    }

    uint32_t handle = var(0), id = var(4);
    put32(handle, 0);
    EXPECT_EQ(call("PsCreateSystemThreadEx", {handle, 0, 0, 0, id, 0x00301000, 0x1234, 1, 0, 0}), 0u);
    uint32_t type = 99;
    uint32_t body = nc_ob_lookup(k, get32(handle), &type);
    EXPECT_EQ(type, NC_OB_THREAD);
    NcThread *t = nc_ps_thread_of(k, body);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(get32(id), t->id);
    EXPECT_EQ(t->state, NC_THREAD_READY);
    // Made through the export with the suspend argument set, the thread is ready but carries a
    // suspend count of 1, unlike the bare nc_ps_thread_create above, which leaves it in the
    // suspended state.
    EXPECT_EQ(t->suspend, 1u);
    EXPECT_EQ(nc_context_eip(&t->context), 0x00301000u);
    // The start routine finds the stack as if it had been called: its return address, the thread
    // return stub, at ESP and its one argument at ESP + 4.
    EXPECT_EQ(nc_context_gpr(&t->context, 4), t->frame_top - 24);
    EXPECT_EQ(get32(t->frame_top - 24), k->thread_return_stub);
    EXPECT_EQ(get32(t->frame_top - 20), 0x1234u);

    // Through a system routine: it gets the start routine and its context as arguments.
    EXPECT_EQ(call("PsCreateSystemThreadEx", {0, 0, 0, 0, 0, 0x00301000, 0x1234, 0, 0, 0x00302000}), 0u);
    // The call was given no place for a handle or an id, so the new thread is found in the highest
    // slot in use.
    NcThread *s = &k->threads[k->threads_hi - 1];
    EXPECT_EQ(nc_context_eip(&s->context), 0x00302000u);
    // One word lower than before, because two arguments now sit above the return address: the
    // start routine at frame_top - 24 and its context at frame_top - 20.
    EXPECT_EQ(nc_context_gpr(&s->context, 4), s->frame_top - 28);
    EXPECT_EQ(get32(s->frame_top - 24), 0x00301000u);
    EXPECT_EQ(get32(s->frame_top - 20), 0x1234u);
    EXPECT_EQ(s->suspend, 0u);
}

TEST_F(Threads, ATerminatedThreadIsReclaimedWhenAnotherIsPickedAndItsStackReused)
{
    NcThread *a = ready_thread(9);
    uint32_t limit = a->stack_limit, base = a->stack_base, obj = a->ethread;
    k->resched = true;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, a);
    call("PsTerminateSystemThread", {0x55});
    EXPECT_EQ(get32(obj + 0x120), 0x55u);
    EXPECT_EQ(sig(obj), 1) << "waiters see the thread signalled";
    EXPECT_EQ(k->current, boot) << "the same system op switched away";
    EXPECT_EQ(a->state, NC_THREAD_FREE);
    EXPECT_FALSE(nc_guest_mapped(k->vm, limit, 1));
    EXPECT_FALSE(nc_guest_mapped(k->vm, base - 1, 1));
    ASSERT_EQ(k->nstack_free, 1u);
    // The free range begins 64 KiB below the stack limit, because the unmapped guard gap is handed
    // out and returned together with the stack.
    EXPECT_EQ(k->stack_free[0].va, limit - 0x10000);

    NcThread *again = nc_ps_thread_create(k, 0, 0, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->stack_limit, limit) << "the freed range is taken first";
    EXPECT_EQ(k->nstack_free, 0u);
}

TEST_F(Threads, StackFreeRefusesOverlapsAndForeignRanges)
{
    auto give_back = [&](uint32_t va, uint32_t size) {
        for (uint32_t p = va; p < va + size; p += NC_VM_PAGE) {
            // The entry is read before the unmap clears it; its low 12 bits are flags, and the
            // rest is the frame to free.
            uint32_t e = k->vm->page_map[p / NC_VM_PAGE];
            nc_vm_unmap(k->vm, p, NC_VM_PAGE);
            nc_vm_free_phys(k->vm, e & ~0xFFFu, NC_VM_PAGE);
        }
        nc_ps_stack_free(k, va, size);
    };
    uint32_t va = 0;
    ASSERT_TRUE(nc_ps_stack_alloc(k, 0x20000, &va));
    give_back(va, 0x20000);
    ASSERT_EQ(k->nstack_free, 1u);
    NcRange before = k->stack_free[0];
    // Each of these calls must leave the list exactly as it was, since a range listed twice could
    // be handed to two threads.
    nc_ps_stack_free(k, va, 0x20000);            // the same range again
    nc_ps_stack_free(k, va + 0x10000, 0x1000);    // inside it
    nc_ps_stack_free(k, 0x00400000, 0x1000);     // below the region
    nc_ps_stack_free(k, va + 0x1000, 0x1000);    // not 64 KiB aligned
    nc_ps_stack_free(k, 0xE0000000, 0x1000);     // above everything handed out
    ASSERT_EQ(k->nstack_free, 1u);
    EXPECT_EQ(k->stack_free[0].va, before.va);
    EXPECT_EQ(k->stack_free[0].len, before.len);
    // A larger range is split: the tail stays free when it is 128 KiB or more.
    uint32_t big = 0;
    // Too large for the freed range, so it comes from elsewhere and the list then holds two
    // ranges.
    ASSERT_TRUE(nc_ps_stack_alloc(k, 0x60000, &big));
    give_back(big, 0x60000);
    uint32_t small = 0;
    // With its 64 KiB gap this takes 0x20000 bytes. The first range is 0x30000 long with its own
    // gap, and the 0x10000 left over is below 128 KiB, so the whole range goes. The second is
    // 0x70000 long and keeps a tail of 0x50000, which starts 0x20000 into it.
    ASSERT_TRUE(nc_ps_stack_alloc(k, 0x10000, &small));
    EXPECT_EQ(small, va) << "first fit";
    ASSERT_TRUE(nc_ps_stack_alloc(k, 0x10000, &small));
    EXPECT_EQ(small, big);
    EXPECT_EQ(k->nstack_free, 1u);
    EXPECT_EQ(k->stack_free[0].va, big - 0x10000 + 0x20000);
}

TEST_F(Threads, SuspendedThreadsAreNeverPickedUntilResumed)
{
    NcThread *a = ready_thread(20);
    uint32_t handle = nc_ob_handle(k, a->ethread, NC_OB_THREAD);
    uint32_t prev = var(0);
    EXPECT_EQ(call("NtSuspendThread", {handle, prev}), 0u);
    EXPECT_EQ(get32(prev), 0u);
    // KeSuspendThread returns the previous count itself, where the Nt call returns a status and
    // writes the count through its pointer.
    EXPECT_EQ(call("KeSuspendThread", {a->ethread}), 1u);
    k->resched = true;
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, boot);
    EXPECT_EQ(call("NtResumeThread", {handle, prev}), 0u);
    // The count was 2 and is now 1, so the thread still may not run, although its priority of 20
    // is above boot's.
    EXPECT_EQ(get32(prev), 2u);
    EXPECT_EQ(k->current, boot);
    call("KeResumeThread", {a->ethread});
    EXPECT_EQ(a->suspend, 0u);
    EXPECT_EQ(k->current, a) << "resuming to 0 asks for a scheduling decision";

    uint32_t event = nc_ob_create(k, NC_OB_EVENT, 16);
    uint32_t ev_handle = nc_ob_handle(k, event, NC_OB_EVENT);
    // A valid handle to another kind of object fails with the same status as a handle that does
    // not exist.
    EXPECT_EQ(call("NtSuspendThread", {ev_handle, 0}), NC_STATUS_INVALID_HANDLE);
    EXPECT_EQ(call("NtResumeThread", {ev_handle, 0}), NC_STATUS_INVALID_HANDLE);
    EXPECT_EQ(call("NtSuspendThread", {0x7FF0, 0}), NC_STATUS_INVALID_HANDLE);
}

TEST_F(Threads, EveryThreadWaitingForeverStopsTheGuestAfter30SecondsOfGuestTime)
{
    uint32_t event = var(0);
    nc_ke_init_event(k, event, NC_DISP_EVENT_NOTIFICATION, 0);
    nc_irq_post_work();   // the idle wait returns at once; the clock makes the time
    struct Clock {
        static uint64_t step()
        {
            // Every reading moves guest time by half a second, so about 60 readings make up the 30
            // seconds.
            g_tf_mono += 500 * TF_MS;
            return g_tf_mono;
        }
    };
    g_nc_ke_clocks.mono_ns = Clock::step;
    g_nc_ke_clocks.coarse_ns = Clock::step;
    uint64_t t0 = g_tf_mono;
    // The event is never set and no other thread can run, so the scheduler idles inside this call
    // until it gives up and stops the guest.
    call("KeWaitForSingleObject", {event, 0, 0, 0, 0});
    EXPECT_TRUE(k->stop_requested);
    EXPECT_STREQ(k->stop_message, "no runnable thread: every thread waits with no timeout (idle 30 s)");
    EXPECT_GT(g_tf_mono - t0, 30000 * TF_MS);
    EXPECT_LT(g_tf_mono - t0, 60000 * TF_MS) << "and not much later";
    EXPECT_EQ(nc_frame_eip(f), k->hlt_stub);
    // Takes back the work posted above, which is not tied to this kernel and could otherwise cut
    // short an idle wait in a later test.
    nc_irq_take_work();
}
