// What a thread resumes with after it was switched out: the EAX and EDX of the call it made, ESP past the
// call's pops and EIP at its caller. Every way a wait ends (an event, a semaphore, a timer, a time-out, a
// wake with a status as I/O completion gives, an APC, a suspension around the wake) meets every place the
// waiter can be at that moment (switched out while another thread runs, or just put away by the scheduler
// pass that satisfies it), with or without an interrupt on the way back; afterwards a failed call that an
// interrupt follows at once must keep its status (nothing of the wake reaches the thread's next switch).
// Interrupts and DPCs taking the CPU right after a call, and an interrupt inside a DPC, come after.
#include "native/kernel/interrupt.h"
#include "native/kernel/irql.h"
#include "native/kernel/object.h"
#include "tests/native/kernel/thread_fixture.h"

#define SW_LINE 3u                 // the GPU's line (IRQL 23), as the vertical blank takes it
#define SW_ISR 0x00300600u         // guest routines: never entered, the tests play their part
#define SW_APC 0x00300640u
#define SW_DPC 0x00300680u
#define SW_FAILED 0xC0000034u      // what a failed NtCreateFile returns
#define SW_GARBAGE 0x5A5A5A5Au     // EDX before a call: the gate must replace it

static uint64_t g_sw_ticking_ns;
static uint64_t sw_ticking()
{
    return g_sw_ticking_ns += TF_MS;   // every reading of the clock is a millisecond later
}

struct Switch : ThreadFixture {
    uint32_t never = 0, ev = 0, sem = 0, timer = 0, to = 0, intr = 0, dpc = 0;
    NcThread *other = nullptr;
    bool line_at_block = false;   // the line rises just before the blocking call

    void SetUp() override
    {
        ThreadFixture::SetUp();
        never = var(0x100);
        ev = var(0x120);
        sem = var(0x140);
        timer = var(0x180);
        to = var(0x40);
        intr = var(0x400);
        dpc = var(0x300);
        nc_ke_init_event(k, never, NC_DISP_EVENT_NOTIFICATION, 0);
        nc_ke_init_event(k, ev, NC_DISP_EVENT_SYNCHRONIZATION, 0);
        call("KeInitializeSemaphore", {sem, 0, 1});
        call("KeInitializeTimerEx", {timer, 1});
        call("KeInitializeDpc", {dpc, SW_DPC, 0x77});
        call("KeInitializeInterrupt", {intr, SW_ISR, 0x33, 48 + SW_LINE, 26 - SW_LINE, 0, 0});
        ASSERT_EQ(call("KeConnectInterrupt", {intr}), 1u);
        nc_frame_set_if(f, true);
    }

    // Guest time moves a millisecond at every reading: a scheduler with nothing to run reaches the next
    // due time by polling.
    void ticking_clock()
    {
        g_sw_ticking_ns = g_tf_mono;
        g_nc_ke_clocks.mono_ns = sw_ticking;
        g_nc_ke_clocks.coarse_ns = sw_ticking;
    }

    uint32_t boot_handle() { return nc_ob_handle(k, boot->ethread, NC_OB_THREAD); }
    uint32_t eax_of(const NcThread *t) { return nc_context_gpr(&t->context, 0); }
    uint8_t irql()
    {
        uint8_t v = 0;
        nc_guest_read(k->vm, NC_KPCR_IRQL, &v, 1);
        return v;
    }

    // A service operation as its stub in the kernel image makes it, once the routine's frame shows the
    // stub as its return address.
    void service(uint32_t stub, uint16_t op)
    {
        ASSERT_EQ(get32(esp()), stub);
        uint8_t code[4] = {0xCD, 0x3F, (uint8_t)op, (uint8_t)(op >> 8)};
        ASSERT_TRUE(nc_guest_write(k->vm, TF_INT_AT, code, 4));
        nc_frame_set_eip(f, TF_INT_AT);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
    }
    // The interrupt routine runs now (its line raised before) and returns.
    void isr_returns()
    {
        ASSERT_EQ(k->current, k->isr_thread);
        ASSERT_EQ(nc_frame_eip(f), SW_ISR);
        nc_irq_set(SW_LINE, false);   // the routine quiets its device
        service(k->isr_return_stub, NC_KOP_ISR_RETURN);
    }

    // The call that blocks: an interrupt, when asked for, takes the CPU right after it.
    void block_call(const char *name, std::initializer_list<uint32_t> args)
    {
        if (line_at_block)
            nc_irq_set(SW_LINE, true);
        call(name, args);
    }

    // Boot stands just after a call from KF_CALLER that returned eax.
    void expect_returned(uint32_t eax, const char *what)
    {
        SCOPED_TRACE(what);
        ASSERT_EQ(k->current, boot);
        EXPECT_EQ(boot->state, (uint32_t)NC_THREAD_RUNNING);
        EXPECT_EQ(nc_frame_gpr(f, 0), eax);
        EXPECT_EQ(nc_frame_gpr(f, 2), 0u);
        EXPECT_EQ(esp(), boot->frame_top - 64);
        EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    }

    // Boot makes a failing call (EDX garbage before it) while the line is up: the interrupt takes the CPU
    // right after the call, and boot resumes with the failure.
    void failed_call_then_interrupt()
    {
        nc_irq_set(SW_LINE, true);
        nc_frame_set_gpr(f, 2, SW_GARBAGE);
        call("NtClose", {0x7FF0});
        isr_returns();
        expect_returned(NC_STATUS_INVALID_HANDLE, "a failed call, then an interrupt");
    }
};

// ---- the table: how the wait ends, whether boot is alone

struct SwitchCase {
    const char *name;
    bool alone;                      // no other thread: the scheduler that put boot away satisfies it
    void (*block)(Switch *);         // boot's call that blocks
    void (*wake)(Switch *);          // another thread (or the test as a device) ends it; null when alone
    uint32_t eax;                    // the call's result as boot sees it
    int32_t boost;                   // what the wake gave boot
    bool apc;                        // an APC routine runs first (and the result is then 0xC0)
};

static void wait_event(Switch *s)
{
    s->block_call("KeWaitForSingleObject", {s->ev, 0, 0, 0, 0});
}
static void wait_event_or_semaphore(Switch *s)
{
    uint32_t list = s->var(0x800);
    s->put32(list, s->ev);
    s->put32(list + 4, s->sem);
    s->block_call("KeWaitForMultipleObjects", {2, list, 1, 0, 0, 0, 0, 0});
}
static void wait_event_2ms(Switch *s)
{
    s->put64(s->to, -20000);
    s->block_call("KeWaitForSingleObject", {s->ev, 0, 0, 0, s->to});
}
static void wait_timer_in_20ms(Switch *s)
{
    s->call("KeSetTimer", {s->timer, (uint32_t)-200000, 0xFFFFFFFFu, 0});
    s->put64(s->to, -500000);
    s->block_call("KeWaitForSingleObject", {s->timer, 0, 0, 0, s->to});
}
static void delay_2ms(Switch *s)
{
    s->put64(s->to, -20000);
    s->block_call("KeDelayExecutionThread", {0, 0, s->to});
}
static void alertable_wait(Switch *s)
{
    s->block_call("KeWaitForSingleObject", {s->ev, 0, 0, 1, 0});
}
// An Nt timer whose firing queues an APC to boot, then a long alertable delay.
static void alertable_delay_with_timer_apc(Switch *s)
{
    uint32_t h = s->var(0);
    ASSERT_EQ(s->call("NtCreateTimer", {h, 0, 0}), 0u);
    s->put64(s->to, -200000);
    ASSERT_EQ(s->call("NtSetTimerEx", {s->get32(h), s->to, SW_APC, 0, 0x99, 0, 0, 0}), 0u);
    s->put64(s->to + 8, -500000);
    s->block_call("KeDelayExecutionThread", {0, 1, s->to + 8});
}

static void set_event(Switch *s)
{
    s->call("KeSetEvent", {s->ev, 0, 0});
}
static void release_semaphore(Switch *s)
{
    s->call("KeReleaseSemaphore", {s->sem, 0, 1, 0});
}
static void time_passes(Switch *s)
{
    s->advance(30 * TF_MS);
    s->call("KeQueryPerformanceCounter", {});   // a kernel entry notices what fell due
}
static void io_completes(Switch *s)
{
    nc_ke_wake(s->k, s->boot, NC_STATUS_INVALID_PARAMETER);
}
static void queue_apc(Switch *s)
{
    s->call("NtQueueApcThread", {s->boot_handle(), SW_APC, 0x11, 0x12, 0x13});
}
static void suspend_set_resume(Switch *s)
{
    uint32_t h = s->boot_handle();
    s->call("NtSuspendThread", {h, 0});
    s->call("KeSetEvent", {s->ev, 2, 0});   // the boost would preempt, but a suspended thread waits
    EXPECT_EQ(s->boot->state, (uint32_t)NC_THREAD_READY);
    EXPECT_EQ(s->k->current, s->other);
    s->call("NtResumeThread", {h, 0});
}

static const SwitchCase k_cases[] = {
    {"EventSetByAnother", false, wait_event, set_event, 0, 0, false},
    {"SemaphoreReleasedByAnother", false, wait_event_or_semaphore, release_semaphore, 1, 0, false},
    {"TimeOutWhileAnotherRuns", false, wait_event_2ms, time_passes, NC_STATUS_TIMEOUT, 0, false},
    {"TimerFiresWhileAnotherRuns", false, wait_timer_in_20ms, time_passes, 0, 0, false},
    {"DelayEndsWhileAnotherRuns", false, delay_2ms, time_passes, 0, 0, false},
    {"WakeWithAStatus", false, wait_event, io_completes, NC_STATUS_INVALID_PARAMETER, 1, false},
    {"ApcToAnAlertableWait", false, alertable_wait, queue_apc, NC_STATUS_USER_APC, 0, true},
    {"SuspendedAcrossTheWake", false, wait_event, suspend_set_resume, 0, 2, false},
    {"TimeOutInTheSchedulersPass", true, wait_event_2ms, nullptr, NC_STATUS_TIMEOUT, 0, false},
    {"TimerFiresInTheSchedulersPass", true, wait_timer_in_20ms, nullptr, 0, 0, false},
    {"DelayEndsInTheSchedulersPass", true, delay_2ms, nullptr, 0, 0, false},
    {"TimerApcInTheSchedulersPass", true, alertable_delay_with_timer_apc, nullptr, NC_STATUS_USER_APC, 0, true},
};

struct SwitchWake : Switch, testing::WithParamInterface<std::tuple<SwitchCase, bool>> {};

TEST_P(SwitchWake, TheWaiterResumesWithItsStatusAndKeepsNothingForItsNextSwitch)
{
    const SwitchCase &c = std::get<0>(GetParam());
    bool interrupt = std::get<1>(GetParam());
    if (c.alone) {
        ticking_clock();
        line_at_block = interrupt;
        boot->wait.count = NC_WAIT_OBJECTS + 1;   // a wait that blocks overwrites it
        c.block(this);
        if (interrupt)
            isr_returns();
        EXPECT_LE(boot->wait.count, (uint32_t)NC_WAIT_OBJECTS) << "the wait blocked; the scheduler's pass ended it";
    } else {
        other = ready_thread(8);
        c.block(this);
        ASSERT_EQ(k->current, other);
        ASSERT_EQ(boot->state, (uint32_t)NC_THREAD_WAITING);
        c.wake(this);
        if (k->current != boot) {
            // The other thread blocks for good; an interrupt may come right after its call.
            if (interrupt)
                nc_irq_set(SW_LINE, true);
            call("KeWaitForSingleObject", {never, 0, 0, 0, 0});
            if (interrupt)
                isr_returns();
        }
    }
    ASSERT_EQ(k->current, boot);
    if (c.apc) {
        EXPECT_EQ(nc_frame_eip(f), SW_APC);
        service(k->apc_return_stub, NC_KOP_APC_RETURN);
    }
    expect_returned(c.eax, "the wait's call");
    EXPECT_FALSE(boot->wake_pending);
    EXPECT_EQ(boot->boost, c.boost);
    failed_call_then_interrupt();

    // And a second time, with a thread that takes the CPU by priority.
    NcThread *high = ready_thread(20);
    nc_frame_set_gpr(f, 0, SW_FAILED);
    k->resched = true;
    nc_ps_schedule(k, f);
    ASSERT_EQ(k->current, high);
    EXPECT_EQ(eax_of(boot), SW_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchWake, testing::Combine(testing::ValuesIn(k_cases), testing::Bool()),
                         [](const testing::TestParamInfo<SwitchWake::ParamType> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "ThenAnInterrupt" : "");
                         });

// ---- interrupts and DPCs right after a call

TEST_F(Switch, ACallThatAnInterruptAndItsDpcFollowReturnsItsResult)
{
    nc_irq_set(SW_LINE, true);
    nc_frame_set_gpr(f, 2, SW_GARBAGE);
    call("KeInsertQueueDpc", {dpc, 1, 2});
    isr_returns();   // the line is taken before the DPC the call queued
    ASSERT_EQ(k->current, k->dpc_thread);
    EXPECT_EQ(irql(), NC_IRQL_DISPATCH);
    service(k->dpc_return_stub, NC_KOP_DPC_RETURN);
    expect_returned(1, "KeInsertQueueDpc");
    EXPECT_EQ(irql(), 0);
    EXPECT_FALSE(k->in_isr);
    EXPECT_FALSE(k->in_dpc);
    EXPECT_FALSE(k->force_switch);
    EXPECT_EQ(k->resume_first, nullptr);
    EXPECT_EQ(k->isr_interrupted, nullptr);
    EXPECT_EQ(k->slice_thread, boot);
}

TEST_F(Switch, AnInterruptInsideADpcResumesTheDpcWithItsRegistersBeforeAnyThread)
{
    call("KeInsertQueueDpc", {dpc, 1, 2});
    ASSERT_EQ(k->current, k->dpc_thread);
    NcThread *high = ready_thread(20);
    // The routine is at an interrupt check with registers of its own when the line rises.
    nc_frame_set_gpr(f, 0, 0xD0D0D0D0u);
    nc_frame_set_gpr(f, 2, 0xD2D2D2D2u);
    nc_frame_set_gpr(f, 3, 0xD3D3D3D3u);
    uint32_t sp = esp();
    nc_frame_set_eip(f, SW_DPC + 0x10);
    nc_irq_set(SW_LINE, true);
    nc_kernel_sysop(k, f, NC_SYSOP_POLL, 0);
    isr_returns();
    ASSERT_EQ(k->current, k->dpc_thread) << "interrupted at IRQL 2, it goes on before the ready thread of 20";
    EXPECT_EQ(nc_frame_gpr(f, 0), 0xD0D0D0D0u);
    EXPECT_EQ(nc_frame_gpr(f, 2), 0xD2D2D2D2u);
    EXPECT_EQ(nc_frame_gpr(f, 3), 0xD3D3D3D3u);
    EXPECT_EQ(esp(), sp);
    EXPECT_EQ(nc_frame_eip(f), SW_DPC + 0x10u);
    EXPECT_EQ(irql(), NC_IRQL_DISPATCH);
    EXPECT_EQ(k->resume_first, nullptr);
    nc_frame_set_gpr(f, 4, sp);
    service(k->dpc_return_stub, NC_KOP_DPC_RETURN);
    EXPECT_EQ(k->current, high);
    EXPECT_EQ(irql(), 0);
    EXPECT_EQ(eax_of(boot), 1u) << "boot's KeInsertQueueDpc result waits in its context";
}

TEST_F(Switch, AThreadThatEndsWithTheLineUpIsReclaimedAndTheNextResumesAfterTheInterrupt)
{
    other = ready_thread(8);
    call("KeWaitForSingleObject", {ev, 0, 0, 0, 0});
    ASSERT_EQ(k->current, other);
    call("KeSetEvent", {ev, 0, 0});
    nc_irq_set(SW_LINE, true);
    call("PsTerminateSystemThread", {0});
    isr_returns();
    EXPECT_EQ(other->state, (uint32_t)NC_THREAD_FREE);
    expect_returned(0, "the wait ended by the thread that then ended");
    EXPECT_EQ(k->resume_first, nullptr);
    EXPECT_EQ(k->isr_interrupted, nullptr);
    failed_call_then_interrupt();
}
