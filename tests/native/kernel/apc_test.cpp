// APCs on real guest threads: delivery at an alertable wait's entry and to a thread already blocked in
// one, the routine frames and the return through the APC return stub, KAPC kernel and normal routines,
// nesting, the queue's limit and its survival across slot reuse, and the I/O completion dispatcher; then
// a guest program that queues APCs as a title does.
#include "native/kernel/apc.h"

#include "native/kernel/object.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/thread_fixture.h"

#define AP_R1 0x00300400u      // APC routines: never entered, the tests play their part
#define AP_R2 0x00300440u
#define AP_KERNEL 0x00300480u

struct Apcs : ThreadFixture {
    uint32_t event = 0;

    void SetUp() override
    {
        ThreadFixture::SetUp();
        event = var(0x200);
        nc_ke_init_event(k, event, NC_DISP_EVENT_NOTIFICATION, 0);
    }

    // A kernel call made at the current stack pointer (a routine's own call, keeping the frames above).
    uint32_t call_here(const char *name, std::initializer_list<uint32_t> args)
    {
        uint16_t ord = (uint16_t)ordinal(name);
        uint8_t code[4] = {0xCD, 0x3F, (uint8_t)ord, (uint8_t)(ord >> 8)};
        EXPECT_TRUE(nc_guest_write(k->vm, TF_INT_AT, code, 4));
        push_call(args);
        nc_frame_set_eip(f, TF_INT_AT);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
        return nc_frame_gpr(f, 0);
    }
    // The APC return stub's service operation.
    void apc_return_op()
    {
        uint8_t code[4] = {0xCD, 0x3F, (uint8_t)NC_KOP_APC_RETURN, (uint8_t)(NC_KOP_APC_RETURN >> 8)};
        ASSERT_TRUE(nc_guest_write(k->vm, TF_INT_AT, code, 4));
        nc_frame_set_eip(f, TF_INT_AT);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
    }
    // The routine returns: its frame's return address is the APC return stub.
    void routine_returns()
    {
        EXPECT_EQ(get32(esp()), k->apc_return_stub);
        apc_return_op();
    }
    uint32_t queue(uint32_t handle, uint32_t routine, uint32_t ctx, uint32_t a1 = 0, uint32_t a2 = 0)
    {
        return call("NtQueueApcThread", {handle, routine, ctx, a1, a2});
    }
    // Expects the frame to stand at the call of routine(args) made below e.
    void expect_routine(uint32_t e, uint32_t routine, std::initializer_list<uint32_t> args)
    {
        uint32_t n = (uint32_t)args.size();
        EXPECT_EQ(nc_frame_eip(f), routine);
        EXPECT_EQ(esp(), e - 4 * n - 16);
        uint32_t at = esp() + 4;
        for (uint32_t v : args) {
            EXPECT_EQ(get32(at), v);
            at += 4;
        }
    }
};

TEST_F(Apcs, QueuedApcsRunInOrderAtTheAlertableWaitWhichThenReturnsUserApc)
{
    EXPECT_EQ(queue(NC_HANDLE_CURRENT_THREAD, AP_R1, 0x11, 0x12, 0x13), 0u);
    EXPECT_EQ(queue(NC_HANDLE_CURRENT_THREAD, AP_R2, 0x21, 0x22, 0x23), 0u);
    EXPECT_EQ(boot->napcs, 2u) << "a running thread keeps them queued";
    call("KeWaitForSingleObject", {event, 0, 0, 1, 0});
    uint32_t e = boot->frame_top - 64;   // ESP after the call's stdcall pop
    EXPECT_EQ(boot->state, NC_THREAD_RUNNING);
    expect_routine(e, AP_R1, {0x11, 0x12, 0x13});
    routine_returns();
    expect_routine(e, AP_R2, {0x21, 0x22, 0x23});
    routine_returns();
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(esp(), e);
    EXPECT_EQ(nc_frame_gpr(f, 0), NC_STATUS_USER_APC);
    EXPECT_EQ(sig(event), 0) << "the wait took nothing";
    EXPECT_FALSE(boot->apc.in_apc);
    EXPECT_EQ(boot->napcs, 0u);
}

TEST_F(Apcs, AnApcToAThreadBlockedInAnAlertableWaitRunsAtOnceAndEndsTheWait)
{
    NcThread *other = ready_thread(8);
    uint32_t boot_handle = nc_ob_handle(k, boot->ethread, NC_OB_THREAD);
    call("KeWaitForSingleObject", {event, 0, 0, 1, 0});
    ASSERT_EQ(k->current, other);
    uint32_t e = nc_context_gpr(&boot->context, 4);
    EXPECT_EQ(queue(boot_handle, AP_R1, 0x11), 0u);
    EXPECT_EQ(boot->state, NC_THREAD_READY);
    EXPECT_EQ(nc_context_eip(&boot->context), AP_R1);
    EXPECT_EQ(sig(event), 0);
    call("KeWaitForSingleObject", {var(0x300), 0, 0, 0, 0});   // other blocks: boot runs
    ASSERT_EQ(k->current, boot);
    expect_routine(e, AP_R1, {0x11, 0, 0});
    routine_returns();
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(esp(), e);
    EXPECT_EQ(nc_frame_gpr(f, 0), NC_STATUS_USER_APC);
}

TEST_F(Apcs, AnApcWaitsOutANonAlertableWaitUntilTheNextAlertableOne)
{
    NcThread *other = ready_thread(8);
    uint32_t boot_handle = nc_ob_handle(k, boot->ethread, NC_OB_THREAD);
    call("KeWaitForSingleObject", {event, 0, 0, 0, 0});
    ASSERT_EQ(k->current, other);
    EXPECT_EQ(queue(boot_handle, AP_R1, 0x11), 0u);
    EXPECT_EQ(boot->state, NC_THREAD_WAITING);
    EXPECT_EQ(boot->napcs, 1u);
    call("KeSetEvent", {event, 0, 0});
    call("KeWaitForSingleObject", {var(0x300), 0, 0, 0, 0});
    ASSERT_EQ(k->current, boot);
    EXPECT_EQ(nc_frame_gpr(f, 0), 0u) << "the wait ended by its event";
    EXPECT_EQ(boot->napcs, 1u);
    nc_ke_clear_event(k, event);
    call("KeWaitForSingleObject", {event, 0, 0, 1, 0});
    expect_routine(boot->frame_top - 64, AP_R1, {0x11, 0, 0});
}

TEST_F(Apcs, AKapcRunsItsKernelRoutineThenTheNormalRoutineItLeftAndIsInsertedOnce)
{
    uint32_t apc = var(0x400);
    put32(apc + 8, 0xDEADBEEF);
    call("KeInitializeApc", {apc, boot->ethread, AP_KERNEL, 0x99, AP_R1, 1, 0x55});
    EXPECT_EQ(get32(apc), 0x00010012u) << "Type 18, ApcMode 1, not inserted";
    EXPECT_EQ(get32(apc + 8), 0u);
    EXPECT_EQ(get32(apc + 20), 0x99u);
    EXPECT_EQ(get32(apc + 28), 0x55u);
    EXPECT_EQ(call("KeInsertQueueApc", {apc, 0x66, 0x77, 0}), 1u);
    EXPECT_EQ(call("KeInsertQueueApc", {apc, 0x68, 0x78, 0}), 0u) << "already queued";
    EXPECT_EQ(get32(apc + 32), 0x66u);
    call("KeWaitForSingleObject", {event, 0, 0, 1, 0});
    uint32_t e = boot->frame_top - 64;
    expect_routine(e, AP_KERNEL, {apc, apc + 24, apc + 28, apc + 32, apc + 36});
    EXPECT_EQ(get32(apc) >> 24, 0u) << "no longer inserted once taken";
    put32(apc + 28, 0x56);   // the kernel routine changes the normal context
    routine_returns();
    expect_routine(e, AP_R1, {0x56, 0x66, 0x77});
    routine_returns();
    EXPECT_EQ(nc_frame_gpr(f, 0), NC_STATUS_USER_APC);

    // A kernel routine that clears NormalRoutine runs alone.
    EXPECT_EQ(call("KeInsertQueueApc", {apc, 1, 2, 0}), 1u);
    call("KeWaitForSingleObject", {event, 0, 0, 1, 0});
    expect_routine(e, AP_KERNEL, {apc, apc + 24, apc + 28, apc + 32, apc + 36});
    put32(apc + 24, 0);
    routine_returns();
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(nc_frame_gpr(f, 0), NC_STATUS_USER_APC);

    // Neither routine: consumed at the wait's entry, and the wait goes on as if nothing was queued.
    call("KeInitializeApc", {apc, boot->ethread, 0, 0, 0, 1, 0x55});
    EXPECT_EQ(get32(apc) >> 16 & 0xFF, 0u) << "ApcMode 0 without a normal routine";
    EXPECT_EQ(get32(apc + 28), 0u);
    EXPECT_EQ(call("KeInsertQueueApc", {apc, 1, 2, 0}), 1u);
    call("KeSetEvent", {event, 0, 0});
    EXPECT_EQ(call("KeWaitForSingleObject", {event, 0, 0, 1, 0}), 0u);
    EXPECT_EQ(boot->napcs, 0u);

    // No thread slot behind the KAPC's Thread.
    call("KeInitializeApc", {apc, 0x12345678, AP_KERNEL, 0, 0, 0, 0});
    EXPECT_EQ(call("KeInsertQueueApc", {apc, 1, 2, 0}), 0u);
}

TEST_F(Apcs, AnApcRoutineThatWaitsAlertablyGetsTheRestAndBothWaitsReturnUserApc)
{
    queue(NC_HANDLE_CURRENT_THREAD, AP_R1, 1);
    queue(NC_HANDLE_CURRENT_THREAD, AP_R2, 2);
    call("KeWaitForSingleObject", {event, 0, 0, 1, 0});
    uint32_t outer = boot->frame_top - 64;
    expect_routine(outer, AP_R1, {1, 0, 0});
    // AP_R1 waits alertably in turn (with a return address of its own).
    uint32_t r1_sp = esp();
    call_here("KeWaitForSingleObject", {event, 0, 0, 1, 0});
    uint32_t inner = r1_sp;
    EXPECT_EQ(boot->apc_nest, 1u);
    expect_routine(inner, AP_R2, {2, 0, 0});
    routine_returns();
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(esp(), inner);
    EXPECT_EQ(nc_frame_gpr(f, 0), NC_STATUS_USER_APC) << "the inner wait";
    EXPECT_EQ(boot->apc_nest, 0u);
    nc_frame_set_gpr(f, 4, r1_sp);   // AP_R1 returns
    routine_returns();
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(esp(), outer);
    EXPECT_EQ(nc_frame_gpr(f, 0), NC_STATUS_USER_APC) << "the outer wait";
    EXPECT_FALSE(boot->apc.in_apc);
}

TEST_F(Apcs, AStrayApcReturnStopsTheGuest)
{
    apc_return_op();
    EXPECT_TRUE(k->stop_requested);
    EXPECT_STREQ(k->stop_message, "APC return with no APC running");
}

TEST_F(Apcs, AFullQueueRefusesMoreAndTheArraySurvivesSlotReuse)
{
    NcThread *t = ready_thread(8);
    uint32_t handle = nc_ob_handle(k, t->ethread, NC_OB_THREAD);
    NcApc a = {0, AP_R1, 0, 0, 0};
    for (uint32_t i = 0; i < NC_APC_QUEUE_MAX; i++)
        ASSERT_TRUE(nc_apc_queue(k, t, &a)) << i;
    EXPECT_EQ(queue(handle, AP_R1, 0), 0xC0000017u);
    uint32_t apc = var(0x400);
    call("KeInitializeApc", {apc, t->ethread, AP_KERNEL, 0, 0, 0, 0});
    EXPECT_EQ(call("KeInsertQueueApc", {apc, 1, 2, 0}), 0u);
    EXPECT_EQ(get32(apc) >> 24, 0u) << "Inserted goes back to 0";
    EXPECT_EQ(queue(nc_ob_handle(k, var(0x500), NC_OB_EVENT), AP_R1, 0), NC_STATUS_INVALID_HANDLE);

    // The thread's slot is freed with its APCs still queued; the next thread there keeps the array.
    NcApc *array = t->apc_queue;
    uint32_t capacity = t->apc_capacity;
    t->state = NC_THREAD_FREE;
    NcThread *n = nc_ps_thread_create(k, 0, 0, 0);
    ASSERT_EQ(n, t);
    EXPECT_EQ(n->napcs, 0u);
    EXPECT_EQ(n->apc_queue, array);
    EXPECT_EQ(n->apc_capacity, capacity);
}

TEST_F(Apcs, TheIoApcDispatcherCallsTheCompletionRoutineWithTheWin32Error)
{
    struct {
        uint32_t status, info, error;
    } cases[] = {{0, 512, 0}, {0xC0000011u, 0, 38}};   // end of file: ERROR_HANDLE_EOF
    for (const auto &c : cases) {
        uint32_t iosb = var(0x600);
        put32(iosb, c.status);
        put32(iosb + 4, c.info);
        call("NtUserIoApcDispatcher", {AP_R1, iosb, 0});
        EXPECT_EQ(nc_frame_eip(f), AP_R1);
        EXPECT_EQ(get32(esp()), k->callout_return_stub);
        EXPECT_EQ(get32(esp() + 4), c.error);
        EXPECT_EQ(get32(esp() + 8), c.info);
        EXPECT_EQ(get32(esp() + 12), iosb);
        nc_kernel_callout_return(k, f);
        EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    }
}

TEST(ApcGuest, ApcsRunAtAlertableWaitsOfAProgram)
{
    expect_guest_lines(OMBRIX_GUEST_APCS_ISO, {
                                                  "queued to myself: 0 run before the wait, wait c0, ran ab, event 0, "
                                                  "test alert 0",
                                                  "kapc: insert 1 0, wait c0, ran Km, inserted after 0",
                                                  "kapc without its normal routine: delay c0, ran K",
                                                  "worker: plain wait 0 with 0 run",
                                                  "worker: alertable wait c0, ran w",
                                                  "worker: blocked alertable wait c0, ran x",
                                                  "nested: inner wait c0, outer wait c0, ran op",
                                                  "guest: main returned 0",
                                              });
}
