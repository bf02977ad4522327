/*
 * Checks how a kernel call handler hands control to guest code and gets it back, and how the
 * kernel reports trouble. The tests put small handlers in the place of NtClose and enter them
 * through kcall; a callout then points the frame at a routine whose return address is a stub, and
 * the stub's operation completes the call. No guest code runs here: the tests set the registers as
 * the routine would have left them. The remaining tests cover page faults inside a handler, stop
 * messages, the walk up the stack and the log of recent calls.
 */
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_diag.h"

#include <string>
#include <unistd.h>

#include "native/core/fault.h"
#include "tests/native/kernel/kernel_fixture.h"

using KernelCallout = KernelFixture;

#define ROUTINE 0x00304000u
#define PF_HANDLER 0x00304400u

static uint32_t g_callout_args[3] = {0x11, 0x22, 0x33};

// 0xDEAD must not reach the guest as the call's result, because the routine's EAX takes its place.
// It does show up in the log of recent calls.
static uint64_t call_routine(NcKernel *k, NcFrame *f, const uint32_t *)
{
    nc_kernel_callout(k, f, ROUTINE, g_callout_args, 3);
    return 0xDEAD;
}

static uint64_t call_routine_at_dpc(NcKernel *k, NcFrame *f, const uint32_t *)
{
    nc_kernel_callout_at_irql(k, f, ROUTINE, g_callout_args, 1, 2);
    return 0xDEAD;
}

// The guest address is used directly as a host pointer, and volatile keeps the load, so the
// handler faults in the middle of its work.
static uint64_t touch_missing_page(NcKernel *, NcFrame *, const uint32_t *)
{
    return *(volatile uint32_t *)(uintptr_t)0x00500010;
}

// The fault hook is given no kernel, so the test leaves its own here.
static NcKernel *g_fault_kernel;

static void call_fault(uint32_t va, bool write)
{
    nc_kernel_call_fault(g_fault_kernel, va, write);
}

// Fills gate 14, the x86 page fault, in an IDT of 8-byte entries at 0x80021000. The handler's
// address is split over two words: 00304400 gives 00084400 (selector 8, low half) and 00308E00
// (high half, present 32-bit interrupt gate).
static void install_pf_handler(KernelFixture *t)
{
    t->put32(0x80021000 + 14 * 8, (PF_HANDLER & 0xFFFF) | 0x80000);
    t->put32(0x80021004 + 14 * 8, (PF_HANDLER & 0xFFFF0000) | 0x8E00);
}

TEST_F(KernelCallout, StopTextIsCutAndLaterRequestsOverwrite)
{
    std::string big(600, 'x');
    nc_kernel_request_stop(k, f, "%s", big.c_str());
    EXPECT_TRUE(k->stop_requested);
    EXPECT_EQ(strlen(k->stop_message), 511u);
    nc_kernel_request_stop(k, f, "second %d", 2);
    EXPECT_STREQ(k->stop_message, "second 2");
}

TEST_F(KernelCallout, RoutineResultBecomesTheCallsResult)
{
    uint32_t ordinal = nc_kernel_impl(k, "NtClose", call_routine);
    push_call({0x77});
    uint32_t sp = esp();
    kcall(k, f, ordinal);
    ASSERT_FALSE(k->stop_requested) << k->stop_message;
    EXPECT_EQ(nc_frame_eip(f), ROUTINE);
    // The frame takes 28 bytes: the stub's address and three arguments fill 16, and 12 more lie
    // between them and the old ESP.
    EXPECT_EQ(esp(), sp - 3 * 4 - 16);
    EXPECT_EQ(get32(esp()), k->callout_return_stub);
    EXPECT_EQ(get32(esp() + 4), 0x11u);
    EXPECT_EQ(get32(esp() + 12), 0x33u);
    EXPECT_EQ(k->current->ncallouts, 1u);

    // The routine returns into the stub: EAX is its result, ESP as after a plain return of the call.
    nc_frame_set_gpr(f, 0, 0xBEEF);
    nc_frame_set_gpr(f, 4, esp() + 4);
    kcall(k, f, NC_KOP_CALLOUT_RETURN);
    EXPECT_EQ(nc_frame_gpr(f, 0), 0xBEEFu);
    // The call's own return address and its one argument are popped: 4 + 4 bytes.
    EXPECT_EQ(esp(), sp + 8);
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(k->current->ncallouts, 0u);

    kcall(k, f, NC_KOP_CALLOUT_RETURN);
    EXPECT_STREQ(k->stop_message, "callout return with no callout pending");
}

TEST_F(KernelCallout, FifthNestedCalloutStops)
{
    uint32_t ordinal = nc_kernel_impl(k, "NtClose", call_routine);
    // No callout returns in between, so four stay pending and the fifth is refused.
    for (int depth = 0; depth < 4; depth++) {
        push_call({0});
        kcall(k, f, ordinal);
        ASSERT_FALSE(k->stop_requested) << depth;
    }
    push_call({0});
    kcall(k, f, ordinal);
    EXPECT_STREQ(k->stop_message, "callout to 00304000: nesting too deep");
}

TEST_F(KernelCallout, IrqlIsRaisedForTheRoutineAndRestored)
{
    uint32_t ordinal = nc_kernel_impl(k, "NtClose", call_routine_at_dpc);
    push_call({0});
    kcall(k, f, ordinal);
    uint8_t irql = 0;
    nc_guest_read(k->vm, NC_KPCR_IRQL, &irql, 1);
    EXPECT_EQ(irql, 2);
    uint8_t dpc = 1;
    // Queued while the routine runs at IRQL 2; the drop back to 0 has to notice it and ask for a
    // reschedule.
    nc_guest_write(k->vm, NC_KPCR_DPC_QUEUED, &dpc, 1);
    kcall(k, f, NC_KOP_CALLOUT_RETURN);
    nc_guest_read(k->vm, NC_KPCR_IRQL, &irql, 1);
    EXPECT_EQ(irql, 0);
    EXPECT_TRUE(k->resched);   // back at passive level with DPCs queued
}

TEST_F(KernelCallout, PageFaultInAHandlerGoesToTheTitleAndTheCallRunsAgain)
{
    ASSERT_TRUE(nc_core_fault_install(k->vm));
    g_fault_kernel = k;
    nc_fault_hooks.call_fault = call_fault;
    uint32_t ordinal = nc_kernel_impl(k, "NtClose", touch_missing_page);
    install_pf_handler(this);
    push_call({5});
    uint32_t sp = esp();
    nc_frame_set_eip(f, KF_CODE_VA);   // the stub's INT 3Fh
    kcall(k, f, ordinal);
    EXPECT_FALSE(k->stop_requested) << k->stop_message;
    EXPECT_EQ(nc_frame_eip(f), PF_HANDLER);
    EXPECT_EQ(k->cr2, 0x00500010u);
    // The CPU's page fault frame is four words: error code, EIP, CS and EFLAGS. The saved EIP is
    // the INT 3Fh itself, so returning from the title's handler makes the call again.
    EXPECT_EQ(esp(), sp - 16);
    EXPECT_EQ(get32(esp() + 4), KF_CODE_VA);
    EXPECT_FALSE(k->in_call);

    // Without 16 mapped bytes below the stack the title can't take it: the guest stops.
    nc_frame_set_gpr(f, 4, KF_STACK_VA + 8);
    push_call({});
    kcall(k, f, ordinal);
    EXPECT_STREQ(k->stop_message, "NtClose touched 00500010, a page the guest doesn't have");
    // The hook would otherwise outlive this test and use its kernel.
    nc_fault_hooks.call_fault = nullptr;
}

TEST_F(KernelCallout, FrameChainFollowsSavedEbps)
{
    uint32_t b = KF_STACK_VA + 0x100;
    for (uint32_t i = 0; i < 8; i++) {
        put32(b + 0x20 * i, b + 0x20 * (i + 1));
        put32(b + 0x20 * i + 4, 0x1000 + i);
    }
    nc_frame_set_gpr(f, 5, b);
    char chain[97];
    nc_kernel_frame_chain(k, f, chain, sizeof chain);
    EXPECT_STREQ(chain, " 00001000 00001001 00001002 00001003 00001004 00001005");
    // Each address takes 9 characters. After two of them 20 - 18 = 2 are left, too few for a
    // third.
    nc_kernel_frame_chain(k, f, chain, 20);   // a new address only while 10 characters remain
    EXPECT_STREQ(chain, " 00001000 00001001");
    put32(b, b);   // a chain that does not climb ends
    nc_kernel_frame_chain(k, f, chain, sizeof chain);
    EXPECT_STREQ(chain, " 00001000");
}

TEST_F(KernelCallout, RecentCallsAreDumpedOldestFirst)
{
    uint32_t ordinal = nc_kernel_impl(k, "NtClose", call_routine);
    for (uint32_t i = 0; i < 20; i++) {
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        // Dropped by hand, because the callouts never return here and the fifth call would stop
        // the guest.
        k->current->ncallouts = 0;
        push_call({i});
        kcall(k, f, ordinal);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    nc_kernel_dump_recent(fds[1]);
    // The read loop ends only when no write end is open. The dump is written before anything is
    // read, so it must fit in the pipe's buffer.
    close(fds[1]);
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    size_t lines = 0;
    for (char c : out)
        lines += c == '\n';
    // Of the calls with arguments 0 to 19 the last 16 remain, 4 to 0x13.
    EXPECT_EQ(lines, 16u);
    EXPECT_NE(out.find("call t4 NtClose from 00301234 [00000004 00000000 00000000 00000000 00000000] -> 0000dead\n"),
              std::string::npos);
    EXPECT_EQ(out.find("[00000003 "), std::string::npos);   // older than the ring
    EXPECT_LT(out.find("[00000004 "), out.find("[00000013 "));
}
