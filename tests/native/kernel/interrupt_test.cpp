// Interrupt objects and delivery on a booted kernel without the translator: lines raised through the
// interrupt-line layer, routines started on the interrupt thread, their return through op 1020.
#include <gtest/gtest.h>

#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "native/kernel/interrupt.h"
#include "native/kernel/kernel_diag.h"
#include "tests/native/kernel/thread_fixture.h"

#define ROUTINE 0x00300600u   // guest routine addresses: never run, the test returns for them

// A delivery has two steps here: nc_intr_dispatch chooses a line and prepares the interrupt
// thread, then nc_ps_schedule loads that thread into the frame f. No guest code runs, so the tests
// edit the frame as the routine's return would.
struct IntrFixture : ThreadFixture {
    void SetUp() override
    {
        ThreadFixture::SetUp();
        // The scheduler counters are global to the process, and a test below expects exact counts.
        memset(&g_nc_sched, 0, sizeof g_nc_sched);
    }

    uint32_t obj(unsigned line) { return var(0x400 + 0x80 * line); }

    // A KINTERRUPT for line at irql, connected; the connect's result.
    uint32_t connect(unsigned line, uint8_t irql)
    {
        call("KeInitializeInterrupt", {obj(line), ROUTINE + line, 0x100 + line, 48 + line, irql, 0, 0});
        return call("KeConnectInterrupt", {obj(line)});
    }

    uint8_t irql()
    {
        uint8_t v = 0;
        nc_guest_read(k->vm, NC_KPCR_IRQL, &v, 1);
        return v;
    }

    void set_irql(uint8_t v) { nc_guest_write(k->vm, NC_KPCR_IRQL, &v, 1); }

    // The scheduler hands the CPU to the interrupt thread; its routine returns (stdcall, two arguments).
    void run_routine_and_return()
    {
        // Until this switch f still belongs to the interrupted thread, so esp() may be read for
        // the routine only afterwards.
        nc_ps_schedule(k, f);
        ASSERT_EQ(k->current, k->isr_thread);
        uint32_t ret = get32(esp());
        ASSERT_EQ(ret, k->isr_return_stub);
        // The return pops its address and two argument words, 4 + 8 = 12 bytes.
        nc_frame_set_gpr(f, 4, esp() + 12);
        nc_frame_set_eip(f, ret);
        // The call does not name the service, so eip must already stand on the return stub.
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 4);
    }
};

TEST_F(IntrFixture, VectorAndIrqlOfALine)
{
    EXPECT_EQ(call("HalGetInterruptVector", {3, var(0)}), 51u);
    EXPECT_EQ(get32(var(0)) & 0xFF, 23u);
}

TEST_F(IntrFixture, ConnectRefusesSharingAndBadLevels)
{
    EXPECT_EQ(connect(3, 23), 1u);
    EXPECT_EQ(call("KeConnectInterrupt", {obj(3)}), 0u);   // already connected
    // Another object for the same vector: the refusal is for the occupied line, not for the
    // object.
    call("KeInitializeInterrupt", {var(0x40), ROUTINE, 0, 48 + 3, 23, 0, 0});
    EXPECT_EQ(call("KeConnectInterrupt", {var(0x40)}), 0u);   // the line has an object
    call("KeInitializeInterrupt", {var(0x40), ROUTINE, 0, 48 + 16, 10, 0, 0});
    EXPECT_EQ(call("KeConnectInterrupt", {var(0x40)}), 0u);   // no line 16
    EXPECT_EQ(k->irq_obj[3], obj(3));

    uint32_t enabled = 0, pending = 0;
    nc_irq_state(&enabled, &pending);
    // Connecting enables the line in the interrupt layer, and disconnecting must undo both this
    // bit and the entry in irq_obj.
    EXPECT_EQ(enabled, 1u << 3);
    EXPECT_EQ(call("KeDisconnectInterrupt", {obj(3)}), 1u);
    EXPECT_EQ(call("KeDisconnectInterrupt", {obj(3)}), 0u);
    nc_irq_state(&enabled, &pending);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(k->irq_obj[3], 0u);
}

TEST_F(IntrFixture, RoutineRunsOnTheInterruptThreadAtItsIrql)
{
    connect(5, 21);
    nc_irq_set(5, true);
    EXPECT_TRUE(nc_intr_dispatch(k, true));
    ASSERT_NE(k->isr_thread, nullptr);
    EXPECT_EQ(k->isr_thread->priority, 2000);
    // The level, the line and the interrupted thread are already recorded before the scheduler
    // switches.
    EXPECT_EQ(irql(), 21);
    EXPECT_EQ(nc_intr_isr_line(), 5);
    EXPECT_EQ(k->isr_interrupted, boot);
    nc_ps_schedule(k, f);
    EXPECT_EQ(k->current, k->isr_thread);
    EXPECT_EQ(nc_frame_eip(f), ROUTINE + 5);
    // The routine finds its return address at esp, then the interrupt object, then the context.
    EXPECT_EQ(get32(esp() + 4), obj(5));
    EXPECT_EQ(get32(esp() + 8), 0x105u);
}

TEST_F(IntrFixture, LowerLineGoesFirstAndTheOtherWaitsForItsReturn)
{
    connect(3, 23);
    connect(5, 21);
    nc_irq_set(3, true);
    nc_irq_set(5, true);
    EXPECT_TRUE(nc_intr_dispatch(k, true));
    EXPECT_EQ(nc_intr_isr_line(), 3);
    EXPECT_FALSE(nc_intr_dispatch(k, true));   // an ISR runs
    nc_irq_set(3, false);                      // the routine quiets its device
    run_routine_and_return();
    // The return delivered line 5 at once: its routine runs now.
    EXPECT_EQ(nc_intr_isr_line(), 5);
    EXPECT_EQ(k->current, k->isr_thread);
    EXPECT_EQ(nc_frame_eip(f), ROUTINE + 5);
    EXPECT_EQ(g_nc_sched.line_interrupts[3], 1u);
    EXPECT_EQ(g_nc_sched.line_interrupts[5], 1u);
}

TEST_F(IntrFixture, IrqlDecidesWhichLinesMayInterrupt)
{
    connect(4, 22);
    connect(1, 25);
    set_irql(23);
    nc_irq_set(4, true);
    EXPECT_FALSE(nc_intr_dispatch(k, true));
    EXPECT_FALSE(nc_intr_dispatch(k, false));   // interrupts off
    nc_irq_set(1, true);
    EXPECT_TRUE(nc_intr_dispatch(k, true));
    EXPECT_EQ(nc_intr_isr_line(), 1);
    EXPECT_EQ(irql(), 25);
}

TEST_F(IntrFixture, ThreadInterruptedAtDispatchLevelResumesFirst)
{
    // The waiting thread of priority 20 gives the scheduler another choice, so the test shows that
    // level 2 keeps the CPU with the interrupted thread.
    ready_thread(20);
    connect(5, 21);
    set_irql(2);
    nc_irq_set(5, true);
    EXPECT_TRUE(nc_intr_dispatch(k, true));
    nc_irq_set(5, false);
    run_routine_and_return();
    EXPECT_EQ(irql(), 2);
    EXPECT_EQ(k->isr_thread->state, (uint32_t)NC_THREAD_SUSPENDED);
    EXPECT_EQ(k->current, boot);   // ahead of the ready thread of priority 20
    // 255 is the answer when no routine is running.
    EXPECT_EQ(nc_intr_isr_line(), 255);
}

TEST_F(IntrFixture, SynchronizedRoutineRunsAtTheInterruptsIrqlAndRestoresIt)
{
    connect(5, 21);
    call("KeSynchronizeExecution", {obj(5), ROUTINE + 0x40, 0x99});
    // The routine runs on the calling thread: the call redirects its frame instead of waking the
    // interrupt thread.
    EXPECT_EQ(nc_frame_eip(f), ROUTINE + 0x40);
    EXPECT_EQ(get32(esp() + 4), 0x99u);
    EXPECT_EQ(irql(), 21);
    uint32_t ret = get32(esp());
    nc_frame_set_gpr(f, 0, 1);
    // One argument this time, so the return pops 4 + 4 bytes. The 1 put in register 0 must reach
    // the original caller as the result.
    nc_frame_set_gpr(f, 4, esp() + 8);
    nc_frame_set_eip(f, ret);
    nc_kernel_sysop(k, f, NC_SYSOP_INT, 4);
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(nc_frame_gpr(f, 0), 1u);
    EXPECT_EQ(irql(), 0);
}

TEST_F(IntrFixture, RoutineReturnLandsInTheGpuEventTraceWithTheRestoredIrql)
{
    connect(3, 23);
    // Level 1 differs from the line, 3, and from the routine's level, 23, so the 1 in the trace
    // can only be the restored level.
    set_irql(1);
    hle_host_pb_mode(true);
    // The mark keeps events from before this point out of the dump.
    uint32_t mark = hle_host_gpu_trace_mark();
    nc_irq_set(3, true);
    ASSERT_TRUE(nc_intr_dispatch(k, true));
    nc_irq_set(3, false);
    run_routine_and_return();
    hle_host_pb_mode(false);
    testing::internal::CaptureStderr();
    hle_host_gpu_trace_dump("isr", mark);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" isr-ret 1\n"), std::string::npos) << err;
}
