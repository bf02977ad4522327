/*
 * Checks the kernel's IRQL, software interrupt, interlocked and thread priority exports by calling
 * them as a title would: registers and stack words are set in the guest frame, the export is
 * dispatched by its ordinal, and EAX is read back. The results show up in three shared places:
 * guest memory (the KPCR bytes and a scratch word), the kernel's `resched` and `stop_requested`
 * flags, and a hand-filled thread slot. Those flags stay as a call left them, so a test clears one
 * before the step it wants to judge. The last test expects one guest program to print the same
 * lines in two runs.
 */
#include "native/kernel/irql.h"

#include "native/kernel/hal_softint.h"

#include <climits>
#include <string>

#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/kernel_fixture.h"

#define WORD_VA (KF_CODE_VA + 0x100)   // the interlocked target

// Adds to the kernel fixture two ways of calling an export by name and direct access to the KPCR
// bytes that the exports under test read and write.
struct KernelIrql : KernelFixture {
    // A fastcall kernel call through the gate: ECX, EDX, then the stack words; returns EAX.
    uint32_t fast(const char *name, uint32_t ecx, uint32_t edx = 0, std::initializer_list<uint32_t> stack = {})
    {
        // ESP (register 4) goes back to the top before every call, so a later `esp() ==
        // KF_STACK_TOP` proves that this one call popped its return address and all its stack
        // words.
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call(stack);
        nc_frame_set_gpr(f, 1, ecx);
        nc_frame_set_gpr(f, 2, edx);
        kcall(k, f, ordinal_of(name));
        return nc_frame_gpr(f, 0);
    }
    // The same path as `fast` for exports that take their arguments on the stack only; ECX and EDX
    // keep whatever the previous call left in them.
    uint32_t call(const char *name, std::initializer_list<uint32_t> stack = {})
    {
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call(stack);
        kcall(k, f, ordinal_of(name));
        return nc_frame_gpr(f, 0);
    }
    // Searches the export table by name. An unknown name yields 0 with no test failure raised
    // here, so a misspelt name goes on to the gate as ordinal 0.
    static uint32_t ordinal_of(const char *name)
    {
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0)
                return row.ordinal;
        return 0;
    }
    uint8_t irql()
    {
        // The read's result is not checked; 0xEE stays in place if it fails, and no test expects
        // that level.
        uint8_t v = 0xEE;
        nc_guest_read(k->vm, NC_KPCR_IRQL, &v, 1);
        return v;
    }
    // A failed ASSERT in a helper returns from the helper only: the test is marked failed but runs
    // on.
    void set_irql(uint8_t v) { ASSERT_TRUE(nc_guest_write(k->vm, NC_KPCR_IRQL, &v, 1)); }
    void set_dpc_queued(uint8_t v) { ASSERT_TRUE(nc_guest_write(k->vm, NC_KPCR_DPC_QUEUED, &v, 1)); }
};

// The calls form a chain: each raise must return the level the line before left behind, so
// reordering them changes the expected values. `KfLowerIrql` is expected to leave 0 in EAX
// instead, whatever the level was.
TEST_F(KernelIrql, RaiseAndLowerTakeAnyValueAndReturnThePreviousOne)
{
    EXPECT_EQ(irql(), 0);
    EXPECT_EQ(fast("KfRaiseIrql", 2), 0u);
    EXPECT_EQ(irql(), 2);
    // Only CL counts; no direction is checked, so a "raise" may lower.
    EXPECT_EQ(fast("KfRaiseIrql", 0xFFFFFF01), 2u);
    EXPECT_EQ(irql(), 1);
    EXPECT_EQ(call("KeRaiseIrqlToDpcLevel"), 1u);
    EXPECT_EQ(irql(), 2);
    EXPECT_EQ(call("KeRaiseIrqlToSynchLevel"), 2u);
    EXPECT_EQ(irql(), 28);
    EXPECT_EQ(call("KeGetCurrentIrql"), 28u);
    EXPECT_EQ(fast("KfLowerIrql", 26), 0u);
    EXPECT_EQ(irql(), 26);
    EXPECT_EQ(fast("KfLowerIrql", 30), 0u);   // a "lower" may raise
    EXPECT_EQ(irql(), 30);
    EXPECT_EQ(esp(), KF_STACK_TOP);           // fastcall with 4 argument bytes pops the return address
    EXPECT_FALSE(k->stop_requested);
}

// Both conditions are needed: a target level below 2 and a nonzero queued byte. Lowering from 2 to
// 2 with DPCs queued must leave `resched` alone.
TEST_F(KernelIrql, LoweringBelowDispatchWithDpcsQueuedAsksForTheScheduler)
{
    struct Case {
        uint8_t to;
        uint8_t queued;
        bool resched;
    } cases[] = {
        {0, 1, true}, {1, 1, true}, {2, 1, false}, {0, 0, false}, {1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "to " << (int)c.to << " queued " << (int)c.queued);
        set_irql(2);
        set_dpc_queued(c.queued);
        // Cleared for each case, or the true from the first two would still stand when the third
        // expects false.
        k->resched = false;
        fast("KfLowerIrql", c.to);
        EXPECT_EQ(irql(), c.to);
        EXPECT_EQ(k->resched, c.resched);
    }
}

// A software interrupt stays requested while the IRQL is at or above its level and fires when a lowering
// goes below it. The level is a KIRQL in CL: whatever the caller left in the rest of ECX is no part of it
// (read whole, it made every request from compiled code an unknown level, ignored).
TEST_F(KernelIrql, SoftwareInterruptsWaitUntilTheIrqlDropsBelowTheirLevel)
{
    // The pending byte holds one bit per level, 1 << level: ECX 0x80050002 has CL 2 and sets 0x04,
    // ECX 0xFFFFFF01 has CL 1 and sets 0x02. The latter survives a lowering from 2 to 1, because 1
    // is not below 1.
    struct Case {
        uint8_t at;
        uint32_t ecx;
        uint8_t requested;   // pending bits once requested
        uint8_t to;
        uint8_t left;        // pending bits after lowering to `to`
    } cases[] = {
        {2, 0x80050002u, 0x04, 0, 0x00},
        {2, 2, 0x04, 1, 0x00},
        {2, 2, 0x04, 2, 0x04},
        {2, 0xFFFFFF01u, 0x02, 1, 0x02},
        {1, 1, 0x02, 0, 0x00},
        {0, 5, 0x00, 0, 0x00},   // not a software interrupt level: ignored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << (int)c.at << " ecx " << std::hex << c.ecx << " to " << (int)c.to);
        uint8_t none = 0;
        // Some cases end with their bit still pending (`left` 0x04 or 0x02), which would otherwise
        // show up in the next case's `requested`.
        nc_guest_write(k->vm, NC_KPCR_SOFT_PENDING, &none, 1);
        set_irql(c.at);
        fast("HalRequestSoftwareInterrupt", c.ecx);
        EXPECT_EQ(nc_guest_u8(k->vm, NC_KPCR_SOFT_PENDING), c.requested);
        fast("KfLowerIrql", c.to);
        EXPECT_EQ(nc_guest_u8(k->vm, NC_KPCR_SOFT_PENDING), c.left);
        EXPECT_EQ(esp(), KF_STACK_TOP);
    }
    // At level 2 a level 2 request has to wait, so there is a bit for the clear to remove. The
    // clear also takes its level from CL: 0x7702 means 2.
    set_irql(2);
    fast("HalRequestSoftwareInterrupt", 2);
    fast("HalClearSoftwareInterrupt", 0x7702);
    EXPECT_EQ(nc_guest_u8(k->vm, NC_KPCR_SOFT_PENDING), 0u);

    // The dispatcher lock's release lowers the IRQL and lets the scheduler look, DPCs queued or not.
    set_dpc_queued(0);
    // With the queued byte at 0, the lowering rule tested above cannot set `resched`, so a true
    // afterwards comes from the release itself. 0xAB00 has CL 0, the level it must end at.
    k->resched = false;
    fast("KiUnlockDispatcherDatabase", 0xAB00);
    EXPECT_EQ(irql(), 0);
    EXPECT_TRUE(k->resched);
    EXPECT_FALSE(k->stop_requested);
}

TEST_F(KernelIrql, CurrentThreadIsTheKpcrWord)
{
    put32(NC_KPCR_THREAD, 0x80031234);
    EXPECT_EQ(call("KeGetCurrentThread"), 0x80031234u);
}

// ECX carries the word's address, EDX the operand. Increment and decrement return the new value,
// the exchanges the old one. Sums wrap at 32 bits: 10 + 0xFFFFFFFD stores 7 and returns 10.
TEST_F(KernelIrql, InterlockedResultsOnGuestMemory)
{
    struct Case {
        const char *name;
        uint32_t before, edx, comparand;
        uint32_t result, after;
    } cases[] = {
        {"InterlockedIncrement", 5, 0, 0, 6, 6},
        {"InterlockedIncrement", 0xFFFFFFFF, 0, 0, 0, 0},
        {"InterlockedIncrement", 0x7FFFFFFF, 0, 0, 0x80000000, 0x80000000},
        {"InterlockedDecrement", 1, 0, 0, 0, 0},
        {"InterlockedDecrement", 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {"InterlockedExchange", 7, 9, 0, 7, 9},
        {"InterlockedExchangeAdd", 10, 0xFFFFFFFD, 0, 10, 7},
        {"InterlockedExchangeAdd", 0xFFFFFFFF, 2, 0, 0xFFFFFFFF, 1},
        {"InterlockedCompareExchange", 4, 8, 4, 4, 8},
        {"InterlockedCompareExchange", 4, 8, 5, 4, 4},   // no match: nothing written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.before);
        put32(WORD_VA, c.before);
        put32(WORD_VA + 4, 0x5A5A5A5A);
        bool compare = strcmp(c.name, "InterlockedCompareExchange") == 0;
        // Only the compare-exchange takes a stack word. The callee pops its own arguments, so
        // passing one to the others would leave ESP below the top and fail the check that follows.
        uint32_t result = compare ? fast(c.name, WORD_VA, c.edx, {c.comparand}) : fast(c.name, WORD_VA, c.edx);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(get32(WORD_VA), c.after);
        EXPECT_EQ(get32(WORD_VA + 4), 0x5A5A5A5Au);   // the neighbour is untouched
        EXPECT_EQ(esp(), KF_STACK_TOP);               // the comparand is popped with the return address
        EXPECT_FALSE(k->stop_requested);
    }
}

TEST_F(KernelIrql, InterlockedOnAnUnmappedWordStopsTheGuest)
{
    const uint32_t missing = 0x00500000;   // no page there
    for (const char *name : {"InterlockedIncrement", "InterlockedExchange", "InterlockedCompareExchange"}) {
        SCOPED_TRACE(name);
        k->stop_requested = false;
        // One argument shape serves all three names; the spare stack word does no harm because ESP
        // is not checked here.
        fast(name, missing, 1, {0});
        EXPECT_TRUE(k->stop_requested);
        EXPECT_STREQ(k->stop_message,
                     (std::string(name) + ": the title's word 00500000 isn't mapped").c_str());
    }
    // A word that would run past the top of the guest space is refused too, not wrapped to address 0.
    k->stop_requested = false;
    // The four bytes from 0xFFFFFFFE would end at 0x100000001, so the last two would land on
    // addresses 0 and 1.
    fast("InterlockedIncrement", 0xFFFFFFFE);
    EXPECT_TRUE(k->stop_requested);
}

#define THREAD_OBJ 0x80031000u   // the guest thread object of slot 1

// Fills thread slot 1 by hand so that the priority exports, which are given a guest object
// address, find a thread whose `ethread` matches it.
struct KernelPriority : KernelIrql {
    // Evaluated while the fixture is constructed, before SetUp runs, so `k` must already point at
    // the kernel by then.
    NcThread *t = &k->threads[1];
    void SetUp() override
    {
        KernelIrql::SetUp();
        t->state = NC_THREAD_READY;
        t->id = 8;
        t->ethread = THREAD_OBJ;
        t->priority = 8;
        k->threads_hi = 2;
        // The stranger test relies on this: it expects `resched` to be false at its end without
        // clearing it first.
        k->resched = false;
    }
};

// The priority becomes 8 + increment up to an increment of 15 (giving 23), but 16 and beyond
// saturates to 15 and a huge negative one to 1. The return value is the old priority minus 8:
// after -7 stored 1, the next call returns -7. Any boost is dropped.
TEST_F(KernelPriority, SetBasePriorityMapsTheIncrementAndReturnsTheOldBase)
{
    struct Case {
        int32_t increment, priority;
    } cases[] = {
        {-7, 1}, {-6, 2}, {0, 8}, {7, 15}, {8, 16}, {15, 23}, {16, 15}, {INT32_MIN, 1}, {INT32_MAX, 15},
    };
    int32_t before = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.increment);
        t->boost = 3;
        k->resched = false;
        EXPECT_EQ((int32_t)call("KeSetBasePriorityThread", {THREAD_OBJ, (uint32_t)c.increment}), before - 8);
        EXPECT_EQ(t->priority, c.priority);
        EXPECT_EQ(t->boost, 0);
        EXPECT_TRUE(k->resched);
        EXPECT_EQ((int32_t)call("KeQueryBasePriorityThread", {THREAD_OBJ}), c.priority - 8);
        before = c.priority;
    }
}

// Requests are clamped to 0..31, and the return value is the previous priority itself, not an
// offset from 8: after 1000 was stored as 31, the call with -1 returns 31 and stores 0.
TEST_F(KernelPriority, SetPriorityKeepsTheConsolesRange)
{
    struct Case {
        int32_t asked, priority;
    } cases[] = {{12, 12}, {31, 31}, {0, 0}, {32, 31}, {1000, 31}, {-1, 0}};
    int32_t before = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        t->boost = 2;
        k->resched = false;
        EXPECT_EQ((int32_t)call("KeSetPriorityThread", {THREAD_OBJ, (uint32_t)c.asked}), before);
        EXPECT_EQ(t->priority, c.priority);
        EXPECT_EQ(t->boost, 0);
        EXPECT_TRUE(k->resched);
        before = c.priority;
    }
}

// The boost is kept apart from the priority, and their sum may not pass 15: priority 13 with
// increment 3 would reach 16, so the boost becomes 2. Increments of 0 or less add nothing.
TEST_F(KernelPriority, BoostsStayBelowTheRealTimeRangeAndRespectTheDisableFlag)
{
    struct Case {
        int32_t priority, boost, increment;
        bool disabled;
        int32_t boost_after;
    } cases[] = {
        {13, 0, 3, false, 2},    // capped at 15: effective 15
        {8, 0, 3, false, 3},
        {8, 4, 2, false, 4},     // a larger boost stays
        {15, 0, 5, false, 0},
        {16, 0, 3, false, 0},    // real-time priorities get none
        {8, 0, 0, false, 0},
        {8, 0, -2, false, 0},
        {8, 0, 3, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "priority " << c.priority << " increment " << c.increment);
        t->priority = c.priority;
        t->boost = c.boost;
        t->no_boost = c.disabled;
        EXPECT_EQ(call("KeBoostPriorityThread", {THREAD_OBJ, (uint32_t)c.increment}), 0u);
        EXPECT_EQ(t->boost, c.boost_after);
        EXPECT_EQ(t->priority, c.priority);
    }
    // The last case left the flag set. The export returns the previous flag, and any nonzero
    // argument counts as true: 7 returns 0 and sets it, then 0 returns 1 and clears it.
    t->no_boost = false;
    EXPECT_EQ(call("KeSetDisableBoostThread", {THREAD_OBJ, 7}), 0u);
    EXPECT_TRUE(t->no_boost);
    EXPECT_EQ(call("KeSetDisableBoostThread", {THREAD_OBJ, 0}), 1u);
    EXPECT_FALSE(t->no_boost);
}

TEST_F(KernelPriority, AnObjectWithoutAThreadSlotChangesNothing)
{
    const uint32_t stranger = 0x80039000;
    // 12 differs from what the calls below would store if they reached this thread: 8 + 3 = 11
    // from the base increment, 20 from the priority.
    t->priority = 12;
    EXPECT_EQ(call("KeSetBasePriorityThread", {stranger, 3}), 0u);
    EXPECT_EQ(call("KeQueryBasePriorityThread", {stranger}), 0u);
    EXPECT_EQ(call("KeSetPriorityThread", {stranger, 20}), 0u);
    EXPECT_EQ(call("KeSetDisableBoostThread", {stranger, 1}), 0u);
    EXPECT_EQ(call("KeBoostPriorityThread", {stranger, 3}), 0u);
    EXPECT_EQ(t->priority, 12);
    EXPECT_FALSE(t->no_boost);
    EXPECT_FALSE(k->resched);
}

// The order of the lines matters as well as their text: the worker's line has to fall between main
// resuming it and main running again.
TEST(IrqlGuest, RaisesLowersPrioritiesAndInterlockedFromAProgram)
{
    const std::vector<std::string> want = {
        "raise: 0 to 2",
        "synch: 2 to 28",
        "dpc: 0 to 2",
        "lowered to 0",
        "interlocked: 6 5 5 -3 7 7, now 1",
        "base: 0, set returned 0, now 2",
        "priority was 10; boosts were on, then off",
        "main resumes the worker",
        "worker runs at base 4",
        "main runs again after it",
        "guest: main returned 0",
    };
    expect_guest_lines(OMBRIX_GUEST_IRQL_ISO, want, true);
    expect_guest_lines(OMBRIX_GUEST_IRQL_ISO, want, false);
}
