// Timers and DPCs on real guest threads: due times in their three forms, periodic re-arming without
// bursts, re-setting and cancelling, waiters released by a firing, the DPC thread's calls and returns,
// the DPC ring's refusals and removal, the slow-DPC report, and the Nt timer exports; guest time moves
// on an injected clock. A guest program runs the same as a title would, on the console.
#include "native/kernel/timer.h"

#include <cstdlib>
#include <vector>

#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "native/kernel/irql.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/object.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/thread_fixture.h"
#include "tests/support/settings_env.h"

// The value is checked as the EIP of the DPC thread and in the trace and log lines, so it only has
// to be recognisable.
#define TM_DPC_ROUTINE 0x00300400u   // DPC routines are never entered here: the tests play their part

struct Timers : ThreadFixture {
    // Timers start at 0x100, leaving the bytes below for the handles, due times and events that
    // tests place with var(). DPCs start at 0x1000, far enough up that the few timers used here
    // don't reach them.
    uint32_t timer(uint32_t i) { return var(0x100 + 64 * i); }
    uint32_t dpc(uint32_t i) { return var(0x1000 + 32 * i); }
    uint8_t byte(uint32_t va)
    {
        uint8_t b = 0;
        nc_guest_read(k->vm, va, &b, 1);
        return b;
    }
    // Writes the IRQL byte directly, without the kernel's own lowering path. Tests that need
    // queued DPCs to start therefore also set k->resched and make a kernel call.
    void set_irql(uint8_t irql) { ASSERT_TRUE(nc_guest_write(k->vm, NC_KPCR_IRQL, &irql, 1)); }
    // Polls outside any kernel call, so a firing can be observed without the scheduler running
    // afterwards and starting DPCs or delivering APCs.
    bool poll()
    {
        bool fired;
        nc_timer_poll(k, &fired);
        return fired;
    }
    uint32_t set_timer(uint32_t t, int64_t due, uint32_t dpc_va = 0)
    {
        // The 64-bit due time goes as two stdcall words, low half first: -10000000 becomes
        // 0xFF676980 and 0xFFFFFFFF. The result is 1 when the timer was already armed.
        return call("KeSetTimer", {t, (uint32_t)due, (uint32_t)((uint64_t)due >> 32), dpc_va});
    }

    // A service operation as its stub in the kernel image makes it.
    void service(uint16_t op)
    {
        // Unlike call(), this leaves ESP and the arguments alone, because the DPC return has to
        // find the DPC thread's stack as the routine would leave it.
        uint8_t code[4] = {0xCD, 0x3F, (uint8_t)op, (uint8_t)(op >> 8)};
        ASSERT_TRUE(nc_guest_write(k->vm, TF_INT_AT, code, 4));
        nc_frame_set_eip(f, TF_INT_AT);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
    }

    struct Ran {
        uint32_t routine, dpc, context, arg1, arg2;
        bool operator==(const Ran &o) const
        {
            return routine == o.routine && dpc == o.dpc && context == o.context && arg1 == o.arg1 && arg2 == o.arg2;
        }
    };
    // Plays every DPC the scheduler starts: notes its call as the DPC thread's stack shows it and returns
    // through the DPC return stub, until a guest thread runs again.
    std::vector<Ran> run_dpcs()
    {
        std::vector<Ran> ran;
        // The loop goes on while the DPC thread is current, since returning from one DPC starts
        // the next in the ring. The guard of 300 is above the 256 a full ring holds, so it only
        // ends a run that would not finish.
        for (int guard = 0; k->current && k->current == k->dpc_thread && guard < 300; guard++) {
            uint32_t sp = esp();
            // The routine is entered like a stdcall function: the return stub on top, then the
            // DPC, its context and the two arguments.
            EXPECT_EQ(get32(sp), k->dpc_return_stub);
            EXPECT_EQ(byte(NC_KPCR_IRQL), NC_IRQL_DISPATCH);
            ran.push_back({nc_frame_eip(f), get32(sp + 4), get32(sp + 8), get32(sp + 12), get32(sp + 16)});
            service(NC_KOP_DPC_RETURN);
        }
        return ran;
    }
};

TEST_F(Timers, DueTimesFireWhenGuestTimeReachesThemRelativeOrAbsolute)
{
    // Due times count 100 ns units, so -10000000 is 1 s and 50000 is 5 ms. The last two rows are
    // already past when they are set and must fire at the next poll.
    struct {
        const char *name;
        int64_t due;          // relative when negative; else added to the system time now
        bool absolute;
        uint64_t due_ns;      // guest ns after setting at which it fires
    } cases[] = {
        {"1 s relative", -10000000, false, 1000 * TF_MS},
        {"5 ms absolute", 50000, true, 5 * TF_MS},
        {"absolute in the past", -50000, true, 0},
        {"absolute at 1601", 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t t = timer(0);
        call("KeInitializeTimerEx", {t, 0});
        int64_t due = c.absolute ? nc_ke_system_time() + c.due : c.due;
        // Read just before the set, while the clock stands still, so the stored due time can be
        // compared exactly: 5 ms gives 5000000 / 100 = 50000 units after it.
        uint64_t it = nc_ke_interrupt_time();
        EXPECT_EQ(set_timer(t, due), 0u);
        EXPECT_EQ(byte(t + 3), 1) << "Inserted while armed";
        int64_t dt;
        nc_guest_read(k->vm, t + 16, &dt, 8);
        EXPECT_EQ((uint64_t)dt, it + c.due_ns / 100) << "DueTime is absolute interrupt time";
        // One nanosecond before the due time nothing may fire, and the next nanosecond must fire
        // it. Rows that are due at once skip this part.
        if (c.due_ns) {
            advance(c.due_ns - 1);
            EXPECT_FALSE(poll());
            EXPECT_EQ(sig(t), 0);
            advance(1);
        }
        EXPECT_TRUE(poll());
        EXPECT_EQ(sig(t), 1);
        EXPECT_EQ(byte(t + 3), 0) << "a fired one-shot timer leaves the table";
        // A k->timer_due_ns of 0 means that no timer is armed, so the kernel has no deadline left
        // to watch.
        EXPECT_EQ(k->timer_due_ns, 0u);
        EXPECT_FALSE(poll());
    }
}

TEST_F(Timers, ALatePeriodicTimerFiresOnceAndRestartsItsPeriodFromThePoll)
{
    uint32_t t = timer(0);
    call("KeInitializeTimerEx", {t, 1});
    uint64_t start = nc_ke_now_ns();
    // The first firing is due 16 ms from now (-160000 units, sign-extended into the high word),
    // and the period argument is in milliseconds.
    EXPECT_EQ(call("KeSetTimerEx", {t, (uint32_t)-160000, 0xFFFFFFFFu, 16, 0}), 0u);
    // On time (2 ms late): the next due time keeps the period's grid.
    advance(18 * TF_MS);
    EXPECT_TRUE(poll());
    // The poll comes at 18 ms for a firing due at 16, and the next is set from the due time, 16 +
    // 16 = 32, not from the poll, so small delays don't add up.
    EXPECT_EQ(k->timer_due_ns, start + 32 * TF_MS);
    EXPECT_EQ(byte(t + 3), 1) << "a periodic timer stays armed";
    // 50 ms late: one firing, then a full period from this poll, not three catch-up firings.
    call("KeResetEvent", {t});
    advance(64 * TF_MS);
    // This is 82 ms after the start, with the firing due at 32. Keeping the grid would leave 48,
    // 64 and 80 to catch up on, so the period restarts here and the next firing falls at 98 ms.
    uint64_t now = nc_ke_now_ns();
    EXPECT_TRUE(poll());
    EXPECT_EQ(sig(t), 1);
    EXPECT_EQ(k->timer_due_ns, now + 16 * TF_MS);
    // A timer shares its signal state word with events, so KeResetEvent can clear it. Without the
    // reset, the check after the next poll couldn't tell a new firing from the old signal.
    call("KeResetEvent", {t});
    EXPECT_FALSE(poll());
    EXPECT_EQ(sig(t), 0);
    advance(16 * TF_MS);
    EXPECT_TRUE(poll());
}

TEST_F(Timers, SettingAnArmedTimerMovesItAndCancelDisarms)
{
    uint32_t t = timer(0), other = timer(1);
    call("KeInitializeTimerEx", {t, 0});
    call("KeInitializeTimerEx", {other, 0});
    // The second timer, due at 30 ms, shows that moving and cancelling the first one leaves other
    // entries in the table alone.
    EXPECT_EQ(set_timer(other, -30 * 10000), 0u);
    EXPECT_EQ(set_timer(t, -10 * 10000), 0u);
    // Setting an armed timer replaces its due time, 50 ms in place of 10, and does not add a
    // second entry. The poll at 20 ms would catch an old one left behind.
    EXPECT_EQ(set_timer(t, -50 * 10000), 1u) << "was armed";
    advance(20 * TF_MS);
    EXPECT_FALSE(poll()) << "the first due time is gone";
    EXPECT_EQ(call("KeCancelTimer", {t}), 1u);
    EXPECT_EQ(call("KeCancelTimer", {t}), 0u);
    EXPECT_EQ(byte(t + 3), 0);
    advance(10 * TF_MS);
    EXPECT_TRUE(poll());
    EXPECT_EQ(sig(other), 1);
    advance(100 * TF_MS);
    EXPECT_FALSE(poll());
    EXPECT_EQ(sig(t), 0) << "a cancelled timer never fires";
    // Initialising an armed timer disarms it too.
    set_timer(t, -10 * 10000);
    call("KeInitializeTimerEx", {t, 0});
    advance(20 * TF_MS);
    EXPECT_FALSE(poll());
    EXPECT_EQ(k->timer_due_ns, 0u);
}

TEST_F(Timers, ASynchronizationTimerReleasesOneWaiterAndIsConsumed)
{
    uint32_t t = timer(0);
    call("KeInitializeTimerEx", {t, 1});
    // The mask leaves out the second byte of the header, so only the type and the size are
    // compared.
    EXPECT_EQ(get32(t) & 0xFFFF00FF, 0x000A0009u) << "Type 9, Size 10";
    EXPECT_EQ(get32(t + 24), t + 24) << "TimerListEntry points at itself";
    set_timer(t, -5 * 10000);
    // Boot is about to block, so another thread has to be ready for the scheduler to switch to.
    NcThread *other = ready_thread(8);
    call("KeWaitForSingleObject", {t, 0, 0, 0, 0});
    ASSERT_EQ(boot->state, NC_THREAD_WAITING);
    ASSERT_EQ(k->current, other);
    advance(5 * TF_MS);
    call("KeGetCurrentIrql", {});   // the kernel entry polls the timers
    EXPECT_NE(boot->state, NC_THREAD_WAITING);
    // Boot is read through its saved context, since the frame belonged to the other thread when
    // the timer fired. An EAX of 0 is the result of a satisfied wait.
    EXPECT_EQ(nc_context_gpr(&boot->context, 0), 0u);
    EXPECT_EQ(sig(t), 0) << "a synchronization timer is consumed by the wait it satisfies";
}

TEST_F(Timers, ATimerDpcRunsOnTheDpcThreadAtIrql2WithTheSystemTime)
{
    uint32_t t = timer(0), d = dpc(0);
    call("KeInitializeTimerEx", {t, 0});
    call("KeInitializeDpc", {d, TM_DPC_ROUTINE, 0x1234});
    set_timer(t, -10000, d);
    advance(TF_MS);
    // Taken after the clock has moved. The clock then stands still until the poll inside the next
    // call, so the DPC must receive this very time, low half first, as its two arguments.
    uint64_t st = (uint64_t)nc_ke_system_time();
    call("KeGetCurrentIrql", {});
    ASSERT_NE(k->dpc_thread, nullptr);
    EXPECT_EQ(k->current, k->dpc_thread);
    EXPECT_EQ(k->dpc_thread->priority, 1000);
    EXPECT_EQ(byte(d + 2), 0) << "no longer queued once it runs";
    EXPECT_EQ(byte(NC_KPCR_DPC_QUEUED), 0);
    EXPECT_EQ(nc_frame_eip(f), TM_DPC_ROUTINE);
    // KeIsExecutingDpc is called on the DPC thread itself, which moves its ESP and EIP. Both are
    // put back afterwards so that run_dpcs() finds the routine's entry state again.
    uint32_t sp = esp();
    EXPECT_EQ(call("KeIsExecutingDpc", {}), 1u);
    nc_frame_set_gpr(f, 4, sp);
    nc_frame_set_eip(f, TM_DPC_ROUTINE);
    std::vector<Ran> ran = run_dpcs();
    EXPECT_EQ(ran, (std::vector<Ran>{{TM_DPC_ROUTINE, d, 0x1234, (uint32_t)st, (uint32_t)(st >> 32)}}));
    EXPECT_EQ(k->current, boot);
    EXPECT_EQ(byte(NC_KPCR_IRQL), 0) << "the IRQL from before the DPC";
    EXPECT_FALSE(k->in_dpc);
    EXPECT_EQ(k->dpc_thread->state, NC_THREAD_SUSPENDED) << "parked until the next DPC";
    EXPECT_EQ(call("KeIsExecutingDpc", {}), 0u);
}

TEST_F(Timers, TheDpcRingRefusesADpcAlreadyQueuedAndA257th)
{
    // At dispatch level queued DPCs can't start, so the ring can be filled across many kernel
    // calls.
    set_irql(NC_IRQL_DISPATCH);
    for (uint32_t i = 0; i < NC_DPC_RING + 1; i++)
        call("KeInitializeDpc", {dpc(i), TM_DPC_ROUTINE, i});
    EXPECT_EQ(call("KeInsertQueueDpc", {dpc(0), 1, 2}), 1u);
    EXPECT_EQ(call("KeInsertQueueDpc", {dpc(0), 3, 4}), 0u);
    // The word at +20 is the first argument. It keeps the 1 of the accepted insert rather than the
    // 3 of the refused one.
    EXPECT_EQ(get32(dpc(0) + 20), 1u) << "a refused insert changes nothing";
    EXPECT_EQ(byte(NC_KPCR_DPC_QUEUED), 1);
    for (uint32_t i = 1; i < NC_DPC_RING; i++)
        ASSERT_EQ(call("KeInsertQueueDpc", {dpc(i), i, 0}), 1u) << i;
    // The ring holds 256 and is now full. The refusal must also leave the DPC's queued byte at 0,
    // or later inserts would take it for one already in the ring.
    EXPECT_EQ(call("KeInsertQueueDpc", {dpc(NC_DPC_RING), 0, 0}), 0u);
    EXPECT_EQ(byte(dpc(NC_DPC_RING) + 2), 0);
    EXPECT_EQ(k->current, boot) << "nothing runs at IRQL 2";
    set_irql(0);
    // Lowering the IRQL by a direct write starts nothing, so the scheduling request is made by
    // hand and acted on after the next kernel call.
    k->resched = true;
    call("KeGetCurrentIrql", {});
    EXPECT_EQ(run_dpcs().size(), (size_t)NC_DPC_RING);
    EXPECT_EQ(byte(NC_KPCR_DPC_QUEUED), 0);
}

TEST_F(Timers, RemovingTheMiddleDpcKeepsTheOtherTwoInOrder)
{
    set_irql(NC_IRQL_DISPATCH);
    for (uint32_t i = 0; i < 3; i++) {
        // Each DPC gets its own routine, context and argument, so the list of runs shows both
        // which ones ran and in what order.
        call("KeInitializeDpc", {dpc(i), TM_DPC_ROUTINE + i, 0x10 + i});
        call("KeInsertQueueDpc", {dpc(i), i, 0});
    }
    EXPECT_EQ(call("KeRemoveQueueDpc", {dpc(1)}), 1u);
    EXPECT_EQ(call("KeRemoveQueueDpc", {dpc(1)}), 0u);
    EXPECT_EQ(byte(dpc(1) + 2), 0);
    set_irql(0);
    k->resched = true;
    call("KeGetCurrentIrql", {});
    EXPECT_EQ(run_dpcs(),
              (std::vector<Ran>{{TM_DPC_ROUTINE, dpc(0), 0x10, 0, 0}, {TM_DPC_ROUTINE + 2, dpc(2), 0x12, 2, 0}}));
    EXPECT_EQ(call("KeRemoveQueueDpc", {dpc(0)}), 0u) << "an empty ring";
}

TEST_F(Timers, ADpcHeldBackByTheIrqlShowsItsRefusalsInTheSlowDpcLine)
{
    NcThread *other = ready_thread(8);
    uint32_t never = var(0), timeout = var(16);
    // The event is never set. Boot therefore wakes through its 1 ms time-out, and the other
    // thread, which waits without one, stays blocked.
    nc_ke_init_event(k, never, NC_DISP_EVENT_NOTIFICATION, 0);
    put64(timeout, -10000);
    set_irql(NC_IRQL_DISPATCH);
    call("KeInitializeDpc", {dpc(0), TM_DPC_ROUTINE, 0});
    call("KeInsertQueueDpc", {dpc(0), 0, 0});
    // Two scheduling passes at IRQL 2 (each thread blocks in turn) switch threads but refuse the DPC.
    call("KeWaitForSingleObject", {never, 0, 0, 0, timeout});
    EXPECT_EQ(k->current, other);
    // Boot's time-out passes during these 9 ms. When the other thread blocks, boot is picked
    // again, which is the second pass to refuse the DPC.
    advance(9 * TF_MS);
    call("KeWaitForSingleObject", {never, 0, 0, 0, 0});
    EXPECT_EQ(k->current, boot) << "boot's wait timed out";
    set_irql(0);
    k->resched = true;
    // The counters are global and may hold values from earlier tests, so the count is compared as
    // a difference and the longest wait only as a lower bound.
    uint64_t slow = g_nc_sched.dpc_over_8ms;
    testing::internal::CaptureStderr();
    call("KeGetCurrentIrql", {});
    EXPECT_EQ(run_dpcs().size(), 1u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_nc_sched.dpc_over_8ms, slow + 1);
    EXPECT_GE(g_nc_sched.dpc_wait_max_ns, 9 * TF_MS);
    // The DPC was queued 9 ms before it started, over the 8 ms limit, and ran in 0.0 ms because
    // the injected clock didn't move. It was refused twice, and the figure in brackets is the IRQL
    // that refused it.
    EXPECT_NE(err.find("Morvo-native-dpc: dpc 00300400 waited 9.0 ms, ran 0.0 ms (the one before: 00000000, 0.0 ms; "
                       "refused meanwhile: 0 for a DPC running, 2 for the IRQL (2))"),
              std::string::npos)
        << err;
}

TEST_F(Timers, NtTimersAnswerThroughTheirHandles)
{
    uint32_t out = var(0), due = var(8), state = var(16), info = var(24);
    ASSERT_EQ(call("NtCreateTimer", {out, 0, 0}), 0u);
    uint32_t h = get32(out), type = 99;
    uint32_t body = nc_ob_lookup(k, h, &type);
    EXPECT_EQ(type, NC_OB_TIMER);
    EXPECT_EQ(byte(body), NC_DISP_TIMER_NOTIFICATION);
    put64(due, -20 * 10000);
    // Filled with 0xFF first, so that reading 0 proves the call wrote the previous state.
    put32(state, 0xFF);
    EXPECT_EQ(call("NtSetTimerEx", {h, due, 0, 0, 0, 0, 0, state}), 0u);
    EXPECT_EQ(byte(state), 0) << "PreviousState";
    advance(5 * TF_MS);
    EXPECT_EQ(call("NtQueryTimer", {h, info}), 0u);
    // 20 ms were set and 5 have passed, leaving 15 ms or 150000 units. The remaining time takes 8
    // bytes, and the state byte follows at +8.
    EXPECT_EQ(get32(info), 15u * 10000) << "RemainingTime in 100 ns";
    EXPECT_EQ(byte(info + 8), 0);
    advance(15 * TF_MS);
    poll();
    EXPECT_EQ(call("NtQueryTimer", {h, info}), 0u);
    EXPECT_EQ(get32(info) | get32(info + 4), 0u);
    EXPECT_EQ(byte(info + 8), 1) << "TimerState of a fired one-shot timer";
    // The timer has already fired, so there is nothing to disarm; the call still succeeds and
    // reports the signal state, which stays 1.
    EXPECT_EQ(call("NtCancelTimer", {h, state}), 0u);
    EXPECT_EQ(byte(state), 1) << "CurrentState";

    // An event's handle is valid but of the wrong type, and all three timer calls must refuse it
    // as they would an unknown handle.
    uint32_t event = var(32);
    ASSERT_EQ(call("NtCreateEvent", {event, 0, 0, 0}), 0u);
    for (const char *name : {"NtCancelTimer", "NtQueryTimer"})
        EXPECT_EQ(call(name, {get32(event), info}), NC_STATUS_INVALID_HANDLE) << name;
    EXPECT_EQ(call("NtSetTimerEx", {get32(event), due, 0, 0, 0, 0, 0, 0}), NC_STATUS_INVALID_HANDLE);
}

TEST_F(Timers, NtSetTimerExQueuesItsApcToTheSettingThreadAtEveryFiring)
{
    uint32_t out = var(0), due = var(8);
    ASSERT_EQ(call("NtCreateTimer", {out, 0, 1}), 0u);
    put64(due, -10 * 10000);
    // The arguments name the APC routine, its context 0x77 and a period of 10 ms, which matches
    // the first due time, so each pass of the loop sees one firing.
    EXPECT_EQ(call("NtSetTimerEx", {get32(out), due, 0x00300500, 1, 0x77, 0, 10, 0}), 0u);
    for (uint32_t n = 1; n <= 2; n++) {
        advance(10 * TF_MS);
        uint64_t st = (uint64_t)nc_ke_system_time();
        EXPECT_TRUE(poll());
        // Polling directly gives boot no chance to take its APCs, so they pile up: firing n adds
        // entry n - 1, carrying the system time of that firing.
        ASSERT_EQ(boot->napcs, n);
        const NcApc &a = boot->apc_queue[n - 1];
        EXPECT_EQ(a.kapc, 0u);
        EXPECT_EQ(a.normal, 0x00300500u);
        EXPECT_EQ(a.ctx, 0x77u);
        EXPECT_EQ(a.a1, (uint32_t)st);
        EXPECT_EQ(a.a2, (uint32_t)(st >> 32));
    }
    EXPECT_EQ(boot->state, NC_THREAD_RUNNING) << "a running thread keeps its APCs queued";
}

TEST_F(Timers, AFullTableLosesTheSetButReportsTheOldState)
{
    // The clock doesn't move while the table fills, so no timer fires and frees its entry.
    for (uint32_t i = 0; i < NC_TIMERS; i++)
        ASSERT_EQ(set_timer(var(0x2000 + 64 * i), -10000), 0u);
    uint32_t t = timer(0);
    call("KeInitializeTimerEx", {t, 0});
    // The result is the old armed state, 0, and says nothing about the lost set. Only the timer's
    // inserted byte shows that it was not armed.
    EXPECT_EQ(set_timer(t, -10000), 0u);
    EXPECT_EQ(byte(t + 3), 0) << "stays disarmed";
    EXPECT_EQ(set_timer(var(0x2000), -20000), 1u) << "re-setting an armed timer still works when full";
}

// Without the clock thread nothing enters the kernel while the program stalls the CPU, so its periodic
// timer is polled about five periods late.
TEST(TimerGuest, OneShotPeriodicLateAndCancelledTimersWithDpcsFromAProgram)
{
    // Wait results are in hex, and 102 is the time-out status, so the wait on the cancelled timer
    // ended without a signal.
    const std::vector<std::string> want = {
        "one-shot: was armed 0, wait 0, signalled 1, armed 0; dpc ran 1 time at irql 2, executing 1, context 1234",
        "periodic: 5 ticks, then cancelled from its dpc (armed 0); executing a dpc now 0",
        "late periodic: 0 firings during the stall, 1 right after it",
        "cancel: 1 then 0, wait 102, signalled 0",
        "dpc queue: insert 1 0, remove 1 0; ran 0 at irql 2, 1 after lowering, arguments 30",
        "nt timer: previous 0, pending 1 state 0, wait 0, then remaining 0 state 1, cancel saw 1",
        "guest: main returned 0",
    };
    test_env("NC_CLOCK", "0");
    expect_guest_lines(OMBRIX_GUEST_TIMERS_ISO, want);
    test_env("NC_CLOCK", nullptr);
}

TEST_F(Timers, DpcsAndIrqlChangesLandInTheGpuEventTraceInPushBufferMode)
{
    hle_host_pb_mode(true);
    // The dump starts at this mark, which keeps events recorded by earlier tests out of the text
    // searched below.
    uint32_t mark = hle_host_gpu_trace_mark();
    call("KeRaiseIrqlToDpcLevel", {});
    call("KeInitializeDpc", {dpc(0), TM_DPC_ROUTINE, 0});
    call("KeInsertQueueDpc", {dpc(0), 0, 0});
    // Calling the dispatcher by hand while the IRQL is 2 produces the refusal event that the trace
    // must show.
    nc_dpc_dispatch(k);   // refused at IRQL 2
    set_irql(0);
    k->resched = true;
    call("KeGetCurrentIrql", {});
    EXPECT_EQ(run_dpcs().size(), 1u);
    hle_host_pb_mode(false);
    testing::internal::CaptureStderr();
    hle_host_gpu_trace_dump("dpcs", mark);
    std::string err = testing::internal::GetCapturedStderr();
    uint32_t slot = (uint32_t)(boot - k->threads);
    char irql[64];
    // The thread's slot in k->threads is part of the traced value, so the expected text is built
    // from it: slot 1 would give 3010002.
    snprintf(irql, sizeof irql, " irql 3%02x0002 ", slot);
    // Each event is searched for on its own, so others recorded between them don't matter; the
    // order of the events is not checked.
    EXPECT_NE(err.find(irql), std::string::npos) << err;
    EXPECT_NE(err.find(" dpc-queue 300400 "), std::string::npos) << err;
    EXPECT_NE(err.find(" dpc-refused 2 "), std::string::npos) << err;
    EXPECT_NE(err.find(" dpc-run 300400"), std::string::npos) << err;
}
