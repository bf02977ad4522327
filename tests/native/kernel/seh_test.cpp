// Exception dispatch and unwinding on a booted kernel without the translator: the test plays the guest
// handlers (it reads their arguments where the kernel put them and returns their dispositions through
// the op-1017 stub), and guest programs catch raises, divide errors and access violations with the
// compiler's __try/__except/__finally on the real console.
#include <gtest/gtest.h>

#include "native/kernel/seh.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/thread_fixture.h"

// Each registration is two words, the address of the next one and its handler, and NC_KPCR holds
// the address of the first. No bytes need to exist at the handler addresses: the kernel only
// points EIP at them, and the test then acts as the handler.
#define HANDLER_A 0x00300400u   // guest handler addresses: never run, the test answers for them
#define HANDLER_B 0x00300500u
#define RESUME_AT 0x00305555u

struct SehFixture : ThreadFixture {
    // Both sit just above frame_top - 64, where call() puts the stack pointer, so the arguments
    // and return address it pushes don't overwrite them. A is the lower of the two, so the chain
    // runs up the stack.
    uint32_t reg_a = 0, reg_b = 0;   // registrations: A (the chain head) -> B -> end
    uint32_t rec = 0;

    void SetUp() override
    {
        ThreadFixture::SetUp();
        reg_a = boot->frame_top - 48;
        reg_b = boot->frame_top - 40;
        // As the tests use it, the record has the code at +0, flags at +4, the exception address
        // at +12, the parameter count at +16 and the parameters from +20.
        rec = var(0x100);
    }

    void chain()
    {
        put32(reg_a, reg_b);
        put32(reg_a + 4, HANDLER_A);
        put32(reg_b, NC_SEH_END);
        put32(reg_b + 4, HANDLER_B);
        put32(NC_KPCR, reg_a);
    }

    uint32_t head() { return get32(NC_KPCR); }
    // The word at ESP is the handler's return address, so argument i lies at ESP + 4 + 4 * i: 0 is
    // the exception record, 1 the registration being called, 2 the context.
    uint32_t arg(int i) { return get32(esp() + 4 + 4 * i); }   // of the handler that runs now
    uint32_t flags() { return get32(rec + 4); }

    // The running handler returns d through the return address the kernel gave it.
    void handler_returns(uint32_t d)
    {
        uint32_t ret = get32(esp());
        ASSERT_EQ(ret, k->seh_stub_1017);
        nc_frame_set_gpr(f, 0, d);
        // Only the return address comes off the stack; the handler's arguments stay in place, as
        // after a plain ret.
        nc_frame_set_gpr(f, 4, esp() + 4);
        run_stub(ret);
    }

    void run_stub(uint32_t va)
    {
        nc_frame_set_eip(f, va);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 4);
    }

    // Every raise rewrites the whole request, because the kernel adds flags and the address to the
    // same record. The zero at +16 says that no parameters follow.
    void raise(uint32_t code, uint32_t flags = 0)
    {
        put32(rec, code);
        put32(rec + 4, flags);
        put32(rec + 16, 0);
        call("RtlRaiseException", {rec});
    }
};

TEST_F(SehFixture, HandlerThatContinuesResumesAtTheContextItLeft)
{
    chain();
    nc_frame_set_gpr(f, 3, 0xB0B0);
    raise(0xE0000001);
    // One argument and the return address take 8 bytes below frame_top - 64. The context therefore
    // holds s + 8, the stack pointer the caller would see once the call had returned and popped
    // its argument.
    uint32_t s = boot->frame_top - 64 - 8;   // the raising call's stack pointer
    EXPECT_EQ(nc_frame_eip(f), HANDLER_A);
    EXPECT_EQ(esp(), (s - 684) & ~15u);
    EXPECT_EQ(arg(0), rec);
    EXPECT_EQ(arg(1), reg_a);
    uint32_t ctx = arg(2);
    EXPECT_EQ(get32(ctx + NC_SEH_CTX_EIP), KF_CALLER);
    EXPECT_EQ(get32(ctx + NC_SEH_CTX_ESP), s + 8);
    EXPECT_EQ(get32(ctx + NC_SEH_CTX_EBX), 0xB0B0u);
    EXPECT_EQ(get32(rec + 12), KF_CALLER);
    EXPECT_EQ(head(), esp() + 24);   // the kernel's nested registration heads the chain meanwhile
    EXPECT_EQ(get32(head() + 4), k->seh_stub_1016);

    // A handler can edit the context before it returns 0. The new EIP, EBX and EAX must reach the
    // frame, while ESP, left alone, must still come back as s + 8.
    put32(ctx + NC_SEH_CTX_EIP, RESUME_AT);
    put32(ctx + NC_SEH_CTX_EBX, 0x1234);
    put32(ctx + NC_SEH_CTX_EAX, 0x77);
    handler_returns(0);
    EXPECT_FALSE(k->stop_requested) << k->stop_message;
    EXPECT_EQ(nc_frame_eip(f), RESUME_AT);
    EXPECT_EQ(nc_frame_gpr(f, 3), 0x1234u);
    EXPECT_EQ(nc_frame_gpr(f, 0), 0x77u);
    EXPECT_EQ(esp(), s + 8);
    EXPECT_EQ(head(), reg_a);
    // The count of dispatches in progress must fall back to zero, or later raises would run into
    // the nesting limit that NinthNestedRaiseStops checks.
    EXPECT_EQ(boot->nseh, 0u);
}

TEST_F(SehFixture, SearchWalksTheChainAndStopsWhenNobodyTakesIt)
{
    chain();
    raise(0xE0000002);
    // Disposition 1 declines the exception and moves the search to the next registration. B's
    // answer then meets the end marker, which turns the search into a stop with EIP parked on the
    // HLT stub.
    handler_returns(1);
    EXPECT_EQ(nc_frame_eip(f), HANDLER_B);
    EXPECT_EQ(arg(1), reg_b);
    handler_returns(1);
    EXPECT_TRUE(k->stop_requested);
    EXPECT_STREQ(k->stop_message, "seh: unhandled exception e0000002 at 00301234 (no handler took it)");
    EXPECT_EQ(nc_frame_eip(f), k->hlt_stub);
}

TEST_F(SehFixture, StopsWithItsMessage)
{
    struct Case {
        const char *name;
        uint32_t head_next;        // Next of registration A; 0 = the chain is empty
        uint32_t reg_offset;       // added to A's address
        uint32_t flags;
        uint32_t disposition;      // returned by A's handler; 99 = the test never reaches it
        const char *message;
    } cases[] = {
        {"empty chain", 0, 0, 0, 99, "seh: unhandled exception e0000003 at 00301234 (no handler took it)"},
        {"odd registration", NC_SEH_END, 1, 0, 99,
         "seh: unhandled exception e0000003 at 00301234 (registration outside the stack)"},
        {"bad disposition", NC_SEH_END, 0, 0, 7, "seh: handler at 00300400 returned disposition 7"},
        {"noncontinuable", NC_SEH_END, 0, NC_EXC_NONCONTINUABLE, 0,
         "seh: unhandled exception e0000003 at 00301234 (a handler continued it, but it is noncontinuable)"},
    };
    // Each case ends in a stop, so the stop flag and the dispatch count are cleared first to keep
    // one case from affecting the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        k->stop_requested = false;
        boot->nseh = 0;
        // An offset of 1 makes the head registration misaligned. The kernel must reject it before
        // calling its handler, hence disposition 99 in that row, and mark the record with
        // NC_EXC_STACK_INVALID.
        uint32_t a = reg_a + c.reg_offset;
        put32(a, c.head_next);
        put32(a + 4, HANDLER_A);
        put32(NC_KPCR, c.head_next ? a : NC_SEH_END);
        raise(0xE0000003, c.flags);
        if (c.disposition != 99)
            handler_returns(c.disposition);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_STREQ(k->stop_message, c.message);
        if (c.reg_offset) {
            EXPECT_TRUE(flags() & NC_EXC_STACK_INVALID);
        }
    }
}

TEST_F(SehFixture, ExitUnwindCallsEveryHandlerAndReturnsTheValue)
{
    chain();
    // A target of 0 unwinds the whole chain, and with a record of 0 the kernel supplies its own,
    // holding NC_STATUS_UNWIND. The last argument is the value that must end up in EAX.
    call("RtlUnwind", {0, 0, 0, 0x55});
    // Four arguments and the return address take 20 bytes, so the finished call must leave ESP at
    // s + 20.
    uint32_t s = boot->frame_top - 64 - 20;
    for (uint32_t want : {HANDLER_A, HANDLER_B}) {
        ASSERT_EQ(nc_frame_eip(f), want);
        EXPECT_EQ(get32(arg(0)), NC_STATUS_UNWIND);
        EXPECT_EQ(get32(arg(0) + 4), NC_EXC_UNWINDING | NC_EXC_EXIT_UNWIND);
        // During an unwind the kernel's own registration at the head carries the op-1015 stub,
        // where a raise uses op 1016. The handler's return address is the op-1017 stub in both
        // cases, so handler_returns() serves both.
        EXPECT_EQ(get32(head() + 4), k->seh_stub_1015);
        handler_returns(1);
    }
    EXPECT_FALSE(k->stop_requested) << k->stop_message;
    EXPECT_EQ(head(), NC_SEH_END);
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(nc_frame_gpr(f, 0), 0x55u);
    EXPECT_EQ(esp(), s + 20);
}

TEST_F(SehFixture, UnwindToARegistrationCallsOnlyTheOnesAboveIt)
{
    chain();
    put32(rec, 0xE0000004);
    put32(rec + 4, 0);
    // With reg_b as the target, A is called and unlinked, while B stays as the new head without
    // being called. The caller's own record is used, and its flags gain NC_EXC_UNWINDING but not
    // the exit flag.
    call("RtlUnwind", {reg_b, 0, rec, 0});
    EXPECT_EQ(nc_frame_eip(f), HANDLER_A);
    EXPECT_EQ(flags(), NC_EXC_UNWINDING);
    handler_returns(1);
    EXPECT_FALSE(k->stop_requested) << k->stop_message;
    EXPECT_EQ(head(), reg_b);
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
}

TEST_F(SehFixture, RaiseInsideAHandlerIsMarkedNestedUntilItPassesThatHandlersFrame)
{
    chain();
    raise(0xE0000005);
    ASSERT_EQ(nc_frame_eip(f), HANDLER_A);
    // A's handler raises again: the inner dispatch meets the kernel's nested registration first.
    uint32_t outer_area = esp();
    uint32_t inner = var(0x200);
    put32(inner, 0xE0000006);
    put32(inner + 4, 0);
    put32(inner + 16, 0);
    // The inner raise starts 64 bytes below the outer dispatch's area, which must stay intact.
    // call() can't be used here, as it would move ESP back to frame_top - 64; the INT that raise()
    // left at TF_INT_AT still names RtlRaiseException and is run again.
    nc_frame_set_gpr(f, 4, outer_area - 64);
    push_call({inner});
    nc_frame_set_eip(f, TF_INT_AT);
    nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
    ASSERT_EQ(nc_frame_eip(f), k->seh_stub_1016);
    run_stub(k->seh_stub_1016);
    EXPECT_EQ(nc_frame_gpr(f, 0), 2u);   // nested exception, back at the inner dispatch's op-1017 stub
    EXPECT_EQ(nc_frame_eip(f), k->seh_stub_1017);
    run_stub(k->seh_stub_1017);
    EXPECT_EQ(nc_frame_eip(f), HANDLER_A);   // the registration past the nested one: A again
    EXPECT_EQ(arg(0), inner);
    EXPECT_TRUE(get32(inner + 4) & NC_EXC_NESTED_CALL);
    handler_returns(1);
    EXPECT_EQ(nc_frame_eip(f), HANDLER_B);   // past A, whose handler raised: no longer nested
    EXPECT_FALSE(get32(inner + 4) & NC_EXC_NESTED_CALL);
}

TEST_F(SehFixture, NinthNestedRaiseStops)
{
    chain();
    raise(0xE0000007);
    // The raise above is the first and the loop adds eight, making nine. No handler returns, so
    // every dispatch stays open. The check at the top of each pass proves that the first eight
    // were accepted, and the ninth must stop.
    for (int i = 1; i < 9; i++) {
        // Each handler raises again from deeper in the stack.
        ASSERT_FALSE(k->stop_requested) << i << ": " << k->stop_message;
        nc_frame_set_gpr(f, 4, esp() - 64);
        push_call({rec});
        nc_frame_set_eip(f, TF_INT_AT);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
    }
    EXPECT_STREQ(k->stop_message, "seh: exceptions nested too deep");
}

TEST_F(SehFixture, DivideErrorOfGuestCodeBecomesTheGuestsException)
{
    chain();
    static const uint8_t k_idiv[] = {0xF7, 0xF9};   // idiv ecx
    ASSERT_TRUE(nc_guest_write(k->vm, KF_CODE_VA, k_idiv, sizeof k_idiv));
    nc_frame_set_gpr(f, 4, boot->frame_top - 64);
    nc_frame_set_eip(f, KF_CODE_VA);
    // The divide arrives as an instruction the translator did not run, and the kernel has to
    // recognise the fault from the bytes at EIP.
    nc_kernel_sysop(k, f, NC_SYSOP_UNTRANSLATED, 2);
    ASSERT_EQ(nc_frame_eip(f), HANDLER_A) << k->stop_message;
    uint32_t r = arg(0);
    EXPECT_EQ(get32(r), NC_STATUS_INTEGER_DIVIDE_BY_ZERO);
    EXPECT_EQ(get32(r + 12), KF_CODE_VA);
    // Unlike a raise, a fault reports the instruction itself: EIP is not moved past the idiv and
    // ESP is unchanged, so a handler that continues would run the divide again.
    EXPECT_EQ(get32(arg(2) + NC_SEH_CTX_EIP), KF_CODE_VA);
    EXPECT_EQ(get32(arg(2) + NC_SEH_CTX_ESP), boot->frame_top - 64);
}

TEST_F(SehFixture, AccessViolationCarriesTheAddressAndKind)
{
    chain();
    nc_frame_set_gpr(f, 4, boot->frame_top - 64);
    nc_frame_set_eip(f, KF_CODE_VA);
    // The first parameter is the kind of access, 1 for a write, and the second is the address.
    // They must reach the record in that order, behind a count of 2.
    uint32_t info[2] = {1, 0x7F000010};
    ASSERT_TRUE(nc_seh_cpu_exception(k, f, NC_STATUS_ACCESS_VIOLATION, info, 2));
    ASSERT_EQ(nc_frame_eip(f), HANDLER_A);
    uint32_t r = arg(0);
    EXPECT_EQ(get32(r), NC_STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(get32(r + 16), 2u);
    EXPECT_EQ(get32(r + 20), 1u);
    EXPECT_EQ(get32(r + 24), 0x7F000010u);
}

TEST(GuestSeh, TryExceptAndFinallyCatchRaisesDivideErrorsAndAccessViolations)
{
    // Code c0000094 is the integer divide error and c0000005 the access violation. The read and
    // the write use different addresses, so a stale address from the first fault would show in the
    // second line.
    expect_guest_lines(OMBRIX_GUEST_SEH_ISO, {
                                                 "raise: caught e0000001, flags 0",
                                                 "nested in one function: fFuH",
                                                 "through a function with __finally: FuH",
                                                 "continued: Fc",
                                                 "divide: caught c0000094, 0 parameters",
                                                 "read: caught c0000005, write 0 at 7f000000",
                                                 "write: caught c0000005, write 1 at 7f000004",
                                                 "guest: main returned 0",
                                             },
                       false);
}

TEST(GuestSeh, UnhandledAccessViolationStopsTheConsole)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_UNHANDLED_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"unhandled: before"})) << run.err;
    // The text is matched in two pieces around the faulting address, which depends on how the
    // guest program was built. The single guest line shows that nothing after the access ran.
    EXPECT_NE(run.err.find("stop: seh: unhandled exception c0000005 at "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" (no handler took it)"), std::string::npos) << run.err;
}
