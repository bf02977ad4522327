// Exports that homebrew built with the open SDK calls: interlocked lists and counters, Latin-1 <-> UTF-16
// conversions and lower case, 64-bit arithmetic, object queries, stack walks, interrupt-line masks and the
// failure reports. The guest program calls them as a title does; the handler tests below give them what
// a title's program never should (unmapped pointers, bad frame chains, a zero divisor).
#include <string>

#include "native/core/irq.h"
#include "native/core/ports.h"
#include "native/kernel/object.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/kernel_fixture.h"

#define DATA(i) (KF_CODE_VA + 0x100 * (i))   // records and strings of the handler tests
#define UNMAPPED_VA 0x00500000u
#define BIG_VA 0x00400000u                    // 128 KiB for a string too long for a counted string
#define BIG_LEN 0x20000u

TEST(ExportsGuest, ProgramPrintsItsResultsAndStopsAtItsAssertion)
{
    const std::vector<std::string> want = {
        "slist: empty pop 00000000, pushes return 00000000 1 1, depth 3 sequence 3",
        "slist: pop 1, depth 2 sequence 3",
        "slist: flush 1 chain 1 00000000, depth 0 sequence 3 next 00000000, then pop 00000000 flush 00000000",
        "list: inserts return 00000000 1 1, forward 1 1 1 1, back 1 1 1 1",
        "list: removes 1 1 1 00000000, empty 1 1",
        "list: tail into empty 00000000, head 1 1",
        "add: old 00000000ffffffff now 0000000100000000",
        "add negative: old 0000000100000000 now fffffffffffffffe",
        "statistic: 8000000000000001",
        "cmpxchg64 0: returned 1122334455667788 dest 0ab0cd00ef000001",
        "cmpxchg64 1: returned 1122334455667788 dest 1122334455667788",
        "cmpxchg64 2: returned 1122334455667788 dest 1122334455667788",
        "to unicode short: 0 8 48 65 6c 6c next 5a5a",
        "to unicode: 0 4 41 e9 next 6c",
        "to unicode, no count: 0 7a",
        "to bytes short: 0 3 x\xe9?####",
        "to bytes odd: 0 3 x\xe9?####",
        "sizes: 6 4 3",
        "downcase: 61 61 e9 d7 fe ff 69 101 13a 3c3 430 451 ff41",
        "downcase string: 0 8 8 e0 62 63 436",
        "downcase into 6 bytes: 80000005 0",
        "create: 1 8 10 58626f78 end 0",
        "create freed: 0 00000000",
        "multiply: fffffffcfffffff1",
        "divide: 0299c335ccf668fd rem 5",
        "divide unsigned: 0fffffffffffffff",
        "magic 0: 0000001cbe991a14",
        "magic 1: ffffffe34166e5ec",
        "magic 2: 0000000000000000",
        "magic 3: ffffffffffffffff",
        "event: 0 type 1 state 1",
        "event cleared: state 0",
        "semaphore: 0 4 of 5",
        "mutant owned: 0 count 0 owned 1 abandoned 0",
        "mutant released: count 1 owned 0",
        "query refused: c0000024 c0000024 c0000008",
        "boost, no waiter: state 1 thread untouched 1",
        "boost, a waiter: state 0 thread is the waiter 1, woken 1",
        "walk: at least 3 1, inner 1 outer 1 main 1",
        "walk of 1: 1",
        "capture: 2 outer 1 main 1 hash 1",
        "capture past 62: 0",
        "callers: outer 1 main 1",
        "assertion failed: checked: x == 1 (exports.c line 42)",
    };
    for (bool no_fast : {false, true}) {
        SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
        GuestConsole run = guest_console(OMBRIX_GUEST_EXPORTS_ISO, no_fast);
        EXPECT_EQ(run.lines, want) << run.err;
        EXPECT_NE(run.err.find("stop: RtlAssert from "), std::string::npos) << run.err;
    }
}

struct KernelExports : KernelFixture {
    void SetUp() override
    {
        KernelFixture::SetUp();
        ASSERT_TRUE(nc_vm_alloc_at(&g_kf_vm, BIG_VA, BIG_LEN, nullptr));
    }
    void put_str(uint32_t va, const char *s) { ASSERT_TRUE(nc_guest_write(k->vm, va, s, strlen(s) + 1)); }
    uint64_t get64(uint32_t va) { return (uint64_t)get32(va + 4) << 32 | get32(va); }
};

TEST_F(KernelExports, RtlRipReportsItsPartsAndStops)
{
    put_str(DATA(0), "XapiFoo");
    put_str(DATA(1), "handle != 0");
    put_str(DATA(2), "bad handle");
    struct Case {
        uint32_t api, expr, message;
        const char *stop;
    } cases[] = {
        {DATA(0), DATA(1), DATA(2), "RtlRip from 00301234: RIP: XapiFoo: handle != 0 bad handle"},
        {0, DATA(1), 0, "RtlRip from 00301234: RIP: handle != 0"},
        {DATA(0), 0, DATA(2), "RtlRip from 00301234: RIP: XapiFoo: bad handle"},
    };
    for (const Case &c : cases) {
        k->stop_requested = false;
        call_export("RtlRip", {c.api, c.expr, c.message});
        EXPECT_TRUE(k->stop_requested);
        EXPECT_STREQ(k->stop_message, c.stop);
    }
    k->stop_requested = false;
    call_export("RtlAssert", {0, DATA(0), 7, 0});
    EXPECT_STREQ(k->stop_message, "RtlAssert from 00301234: assertion failed: (null) (XapiFoo line 7)");
}

TEST_F(KernelExports, ADivisionByZeroStopsTheGuestAndWritesNoRemainder)
{
    put32(DATA(0), 0xAAAA);
    call_export("RtlExtendedLargeIntegerDivide", {10, 0, 0, DATA(0)});
    EXPECT_TRUE(k->stop_requested);
    EXPECT_STREQ(k->stop_message, "RtlExtendedLargeIntegerDivide: division by zero from 00301234");
    EXPECT_EQ(get32(DATA(0)), 0xAAAAu);
}

// A pointer of a list that leads to unmapped memory is the title's fault: the guest stops and nothing of
// the list changes, not even the parts checked before the bad pointer was found.
TEST_F(KernelExports, ListsWithAnUnmappedPointerAreLeftAsTheyWere)
{
    const uint32_t head = DATA(0), entry = DATA(1), first = DATA(2);
    struct Case {
        const char *name;
        std::initializer_list<uint32_t> args;
        uint32_t head_words[2];   // the head (or S-list header) before the call
        uint32_t first_words[2];  // the first entry's links
    } cases[] = {
        {"InterlockedPopEntrySList", {head}, {UNMAPPED_VA, 0x00050003}, {0, 0}},
        {"InterlockedPushEntrySList", {head, UNMAPPED_VA}, {first, 0x00050003}, {0, 0}},
        {"ExfInterlockedInsertHeadList", {head, entry}, {UNMAPPED_VA, head}, {0, 0}},
        {"ExfInterlockedInsertTailList", {head, entry}, {head, UNMAPPED_VA}, {0, 0}},
        {"ExfInterlockedInsertHeadList", {head, UNMAPPED_VA}, {first, first}, {head, head}},
        {"ExfInterlockedRemoveHeadList", {head}, {first, first}, {UNMAPPED_VA, head}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        k->stop_requested = false;
        put32(head, c.head_words[0]);
        put32(head + 4, c.head_words[1]);
        put32(first, c.first_words[0]);
        put32(first + 4, c.first_words[1]);
        put32(entry, 0xEEEE);
        put32(entry + 4, 0xEEEE);
        EXPECT_EQ(call_export(c.name, c.args), 0u);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_EQ(get32(head), c.head_words[0]);
        EXPECT_EQ(get32(head + 4), c.head_words[1]);
        EXPECT_EQ(get32(first), c.first_words[0]);
        EXPECT_EQ(get32(first + 4), c.first_words[1]);
        EXPECT_EQ(get32(entry), 0xEEEEu);
        EXPECT_EQ(get32(entry + 4), 0xEEEEu);
    }

    // A comperand that is not mapped leaves the destination alone.
    k->stop_requested = false;
    put32(DATA(3), 1);
    put32(DATA(3) + 4, 2);
    call_export("ExInterlockedCompareExchange64", {DATA(3), DATA(4), UNMAPPED_VA});
    EXPECT_TRUE(k->stop_requested);
    EXPECT_EQ(get64(DATA(3)), 0x200000001ull);
}

// The walk follows EBP frames only inside the current thread's stack, upward, 4-aligned; anything else
// ends it. Frames: each {saved EBP, return address}.
TEST_F(KernelExports, FrameWalksStopAtABadChain)
{
    NcThread *t = k->current;
    t->stack_limit = KF_STACK_VA;
    t->stack_base = KF_STACK_VA + 0x10000;
    const uint32_t f1 = KF_STACK_TOP + 0x100, f2 = KF_STACK_TOP + 0x200, f3 = KF_STACK_TOP + 0x300;
    const uint32_t out = DATA(8);
    struct Case {
        const char *what;
        uint32_t ebp;
        uint32_t f1_words[2], f2_words[2];
        uint32_t count;
        uint32_t want;
    } cases[] = {
        {"a chain of two frames, then the end", f1, {f2, 0x11111}, {f3, 0x22222}, 8, 3},
        {"cut at Count", f1, {f2, 0x11111}, {f3, 0x22222}, 2, 2},
        {"a frame that points at itself", f1, {f1, 0x11111}, {0, 0}, 8, 2},
        {"a frame that points down", f2, {0, 0}, {f1, 0x22222}, 8, 2},
        {"EBP outside the stack", KF_CODE_VA, {0, 0}, {0, 0}, 8, 1},
        {"EBP below the stack pointer", KF_STACK_VA + 0x100, {0, 0}, {0, 0}, 8, 1},
        {"EBP misaligned", f1 + 2, {f2, 0x11111}, {0, 0}, 8, 1},
        {"the next frame past the stack's top", f1, {KF_STACK_VA + 0xFFFC, 0x11111}, {0, 0}, 8, 2},
        {"a zero return address", f1, {f2, 0}, {0, 0}, 8, 1},
    };
    put32(f3, 0);   // the end of the good chain: its return address is 0
    put32(f3 + 4, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put32(f1, c.f1_words[0]);
        put32(f1 + 4, c.f1_words[1]);
        put32(f2, c.f2_words[0]);
        put32(f2 + 4, c.f2_words[1]);
        nc_frame_set_gpr(f, 5, c.ebp);
        EXPECT_EQ(call_export("RtlWalkFrameChain", {out, c.count, 0}), c.want);
        EXPECT_EQ(get32(out), KF_CALLER);
        EXPECT_FALSE(k->stop_requested);
    }

    // FramesToSkip + FramesToCapture of 63 or more captures nothing; the callers' pointers must be mapped.
    nc_frame_set_gpr(f, 5, f1);
    put32(f1, f2);
    put32(f1 + 4, 0x11111);
    put32(f2, f3);
    put32(f2 + 4, 0x22222);
    EXPECT_EQ(call_export("RtlCaptureStackBackTrace", {1, 62, out, 0}), 0u);
    EXPECT_EQ(call_export("RtlCaptureStackBackTrace", {1, 61, out, DATA(9)}), 2u);
    EXPECT_EQ(get32(out), 0x11111u);
    EXPECT_EQ(get32(DATA(9)), 0x11111u + 0x22222u);
    call_export("RtlGetCallersAddress", {DATA(10), DATA(10) + 4});
    EXPECT_EQ(get32(DATA(10)), 0x11111u);
    EXPECT_EQ(get32(DATA(10) + 4), 0x22222u);
    EXPECT_FALSE(k->stop_requested);
    call_export("RtlGetCallersAddress", {DATA(10), UNMAPPED_VA});
    EXPECT_TRUE(k->stop_requested);
}

TEST_F(KernelExports, InterruptLinesAreMaskedAndUnmaskedOnlyWhereTheyExist)
{
    uint32_t saved_enabled, saved_pending, enabled, pending;
    nc_irq_state(&saved_enabled, &saved_pending);
    nc_irq_state_set(1u << 5 | 1u << 6, 0);
    k->irq_obj[5] = DATA(0);   // connected
    k->irq_obj[6] = 0;
    call_export("HalDisableSystemInterrupt", {5});
    call_export("HalDisableSystemInterrupt", {6});
    nc_irq_state(&enabled, &pending);
    EXPECT_EQ(enabled, 0u);
    call_export("HalEnableSystemInterrupt", {5, 0});
    call_export("HalEnableSystemInterrupt", {6, 0});   // nothing connected: stays masked
    call_export("HalEnableSystemInterrupt", {99, 0});
    call_export("HalDisableSystemInterrupt", {16});
    nc_irq_state(&enabled, &pending);
    EXPECT_EQ(enabled, 1u << 5);
    EXPECT_FALSE(k->stop_requested);
    k->irq_obj[5] = 0;
    nc_irq_state_set(saved_enabled, saved_pending);
}

TEST_F(KernelExports, SizesAndStringsBeyondWhatTheConsoleHoldsAreRefused)
{
    put32(DATA(0), 0xAAAA);
    EXPECT_EQ(call_export("RtlMultiByteToUnicodeSize", {DATA(0), DATA(1), 0x80000000u}), 0xC000000Du);
    EXPECT_EQ(get32(DATA(0)), 0xAAAAu);
    EXPECT_EQ(call_export("RtlMultiByteToUnicodeSize", {DATA(0), DATA(1), 0x7FFFFFFFu}), 0u);
    EXPECT_EQ(get32(DATA(0)), 0xFFFFFFFEu);

    // 0x7FFF units do not fit a counted string's 16-bit MaximumLength with the zero; 0x7FFE do.
    std::u16string units(0x7FFF, u'a');
    ASSERT_TRUE(nc_guest_write(k->vm, BIG_VA, units.c_str(), 2 * units.size() + 2));
    put32(DATA(2), 0x12345678);
    put32(DATA(2) + 4, 0x9ABCDEF0);
    EXPECT_EQ(call_export("RtlCreateUnicodeString", {DATA(2), BIG_VA}), 0u);
    EXPECT_EQ(get64(DATA(2)), 0x9ABCDEF012345678ull);
    EXPECT_EQ(call_export("RtlCreateUnicodeString", {DATA(2), BIG_VA + 2}), 1u);
    EXPECT_EQ(get32(DATA(2)), 0xFFFEu << 16 | 0xFFFCu);
    EXPECT_FALSE(k->stop_requested);

    // A record of a query that is not mapped is the title's fault.
    ASSERT_EQ(call_export("NtCreateEvent", {DATA(3), 0, 0, 1}), 0u);
    EXPECT_EQ(call_export("NtQueryEvent", {get32(DATA(3)), UNMAPPED_VA}), 0xC0000005u);
    EXPECT_TRUE(k->stop_requested);
}

TEST(ExportsGuest, SecondProgramPrintsItsResultsAndStopsAtItsContinuedRaise)
{
    const std::vector<std::string> want = {
        "format 0: 16 <-5|-5|4294967291>",
        "format 1: 16 <ff FF 0xff 010 0>",
        "format 2: 21 <[   42][42   ][-0042]>",
        "format 3: 11 <[+7][ 7][7]>",
        "format 4: 14 <[    42][9   ]>",
        "format 5: 9 <[7   ][3]>",
        "format 6: 17 <[005][][     00a]>",
        "format 7: 20 <[abc][ab][  ab][ab ]>",
        "format 8: 13 <[(null)][(nu]>",
        "format 9: 9 <[hi][  z]>",
        "format 10: 10 <[1234ABCD]>",
        "format 11: 20 <[-32768][32768][abc]>",
        "format 12: 24 <10000000000|-1|123456789>",
        "format 13: 19 <[hello][he][(null)]>",
        "format 14: 7 <100%, y>",
        "snprintf 0: 4 <abcd>",
        "snprintf 1: 4 <abcd>",
        "snprintf 2: 4 <abcd###########################>",
        "snprintf 3: -1 <abc############################>",
        "snprintf 4: 0 <###############################>",
        "snprintf 5: -1 <###############################>",
        "vsnprintf: -1 <12345-xy#######################>",
        "vsnprintf fits: 9 <12345-xyz>",
        "vsprintf: 6 <key=99>",
        "sprintf: 10 <ab    | -1>",
        "raise 0: caught c0000017 flags 1 params 0 address set 1",
        "raise 1: caught c000009a flags 1 params 0 address set 1",
        "raise 2: caught e0000010 flags 0 params 1 address set 1",
        "context: flags 10003 ebp 1 eip inside 1 esp below ebp 1",
        "references: +1, by pointer 0 0 c0000024, +3, back 1",
        "plain thread: 0 ran 1 context 00001234 id set 1",
        "alert: was 0, the sleeper's wait ended 101",
        "alert resume: suspend count was 1, ran 0 then 1",
        "kept alerts: resumed sleeper 101, self 0 1, test 1 0, waits 0 101 0",
        "process priority: 8 then 10",
        "statistics: 0 threads 1 handles +1, length 8 c000000d 55 55",
        "smc scratch: 5a 34",
        "critical section and region: recursion 2 mine 1, then lock -1 owner 00000000",
        "ports: timer rises 1 after 77777777, none ffff ffff ffff after 7777",
    };
    for (bool no_fast : {false, true}) {
        SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
        GuestConsole run = guest_console(OMBRIX_GUEST_EXPORTS2_ISO, no_fast);
        EXPECT_EQ(run.lines, want) << run.err;
        EXPECT_NE(run.err.find("seh: unhandled exception c000001d at "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("a handler continued it, but it is noncontinuable"), std::string::npos) << run.err;
    }
}

// The printf family stores at most the size it was given, whatever width or string the format asks for,
// and a format, argument or buffer that is not mapped is the title's fault.
TEST_F(KernelExports, PrintfStoresNothingPastItsSizeAndStopsAtUnmappedMemory)
{
    const uint32_t out = DATA(1);
    auto sentinel = [&] {
        for (uint32_t i = 0; i < 0x40; i += 4)
            put32(out + i, 0x23232323);
    };
    auto text = [&](uint32_t n) {
        std::string t(n, 0);
        EXPECT_TRUE(nc_guest_read(k->vm, out, t.data(), n));
        return t;
    };

    // A width of 2^31 - 1 is counted, not written: 8 spaces, then nothing.
    put_str(DATA(0), "%2147483647d");
    sentinel();
    EXPECT_EQ(call_export("RtlSnprintf", {out, 8, DATA(0), 5}), 0xFFFFFFFFu);
    EXPECT_EQ(text(9), std::string(8, ' ') + "#");

    // Arguments from a va_list; a wide string narrowed ('?' above 0xFF); %n is no conversion here.
    const char16_t wide[] = u"A\u00e9\u0416";
    ASSERT_TRUE(nc_guest_write(k->vm, DATA(3), wide, sizeof wide));
    put_str(DATA(0), "%ls|%-4x|%n");
    put32(DATA(4), DATA(3));
    put32(DATA(4) + 4, 0xbe);
    sentinel();
    EXPECT_EQ(call_export("RtlVsnprintf", {out, 16, DATA(0), DATA(4)}), 10u);
    EXPECT_EQ(text(11), std::string("A\xe9?|be  |n") + '\0');
    EXPECT_FALSE(k->stop_requested);

    struct Case {
        const char *what;
        const char *name;
        uint32_t format_va;          // 0: DATA(0) holding format
        const char *format;
        std::initializer_list<uint32_t> args;   // after Buffer (and Size) and Format
        bool sized;
        const char *stored;          // the bytes at out after the call
        const char *stop;
    } cases[] = {
        {"an unmapped format", "RtlSnprintf", UNMAPPED_VA, "", {}, true, "####",
         "RtlSnprintf: the title's format, argument or string 00500000 (1 bytes) isn't mapped"},
        {"an unmapped string: the text before it stays", "RtlSnprintf", 0, "ab%s", {UNMAPPED_VA}, true, "ab##",
         "RtlSnprintf: the title's format, argument or string 00500000 (256 bytes) isn't mapped"},
        {"an unmapped va_list", "RtlVsprintf", 0, "x%d", {UNMAPPED_VA}, false, "x###",
         "RtlVsprintf: the title's format, argument or string 00500000 (4 bytes) isn't mapped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        k->stop_requested = false;
        sentinel();
        put_str(DATA(0), c.format);
        uint32_t format = c.format_va ? c.format_va : DATA(0);
        std::vector<uint32_t> words = {out};
        if (c.sized)
            words.push_back(16);
        words.push_back(format);
        words.insert(words.end(), c.args.begin(), c.args.end());
        uint32_t args[NC_KERNEL_ARGS_MAX] = {};
        std::copy(words.begin(), words.end(), args);
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        uint32_t sp = KF_STACK_TOP - 4 * (uint32_t)words.size() - 4;
        put32(sp, KF_CALLER);
        for (size_t i = 0; i < words.size(); i++)
            put32(sp + 4 + 4 * (uint32_t)i, words[i]);
        nc_frame_set_gpr(f, 4, sp);
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, c.name) == 0)
                k->handlers[row.ordinal](k, f, args);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_STREQ(k->stop_message, c.stop);
        EXPECT_EQ(text(4), c.stored);
    }

    // RtlSprintf has no size: a text that runs off the mapped buffer stops the guest at the first byte
    // past it, after storing what fit.
    k->stop_requested = false;
    put_str(DATA(0), "%40d");
    const uint32_t near_end = KF_CODE_VA + 0x10000 - 16;
    call_export("RtlSprintf", {near_end, DATA(0), 7});
    EXPECT_TRUE(k->stop_requested);
    EXPECT_NE(std::string(k->stop_message).find("RtlSprintf: the title's buffer 00310000"), std::string::npos)
        << k->stop_message;
    std::string fit(16, 0);
    ASSERT_TRUE(nc_guest_read(k->vm, near_end, fit.data(), 16));
    EXPECT_EQ(fit, std::string(16, ' '));

    // The debug output never stops the title: an unmapped argument ends its line.
    k->stop_requested = false;
    put_str(DATA(0), "ab%s");
    call_export("DbgPrint", {DATA(0), UNMAPPED_VA});
    EXPECT_FALSE(k->stop_requested);
}

// A device at port 0xE0 that reads back 1, 2, 3, ... and logs what is written, with the access size.
static std::vector<uint32_t> g_port_log;
static uint32_t g_port_next;

static uint32_t test_port_in(void *, uint16_t, uint32_t size)
{
    g_port_log.push_back(size << 24 | 0xAAAAAA);
    return ++g_port_next;
}

static void test_port_out(void *, uint16_t, uint32_t size, uint32_t value)
{
    g_port_log.push_back(size << 24 | value);
}

TEST_F(KernelExports, PortBuffersMoveEveryUnitThroughThePortAndRefuseABadBufferFirst)
{
    nc_port_reset();
    static const NcPortDevice dev = {"test", 0xE0, 1, test_port_in, test_port_out, nullptr};
    nc_port_register(&dev);
    g_port_log.clear();
    g_port_next = 0;

    put32(DATA(0), 0x22221111);
    put32(DATA(0) + 4, 0x44443333);
    call_export("WRITE_PORT_BUFFER_USHORT", {0xE0, DATA(0), 3});
    EXPECT_EQ(g_port_log, (std::vector<uint32_t>{0x02001111, 0x02002222, 0x02003333}));

    g_port_log.clear();
    put32(DATA(1), 0x99999999);
    put32(DATA(1) + 4, 0x99999999);
    call_export("READ_PORT_BUFFER_UCHAR", {0xE0, DATA(1), 5});
    EXPECT_EQ(get32(DATA(1)), 0x04030201u);
    EXPECT_EQ(get32(DATA(1) + 4), 0x99999905u);
    EXPECT_EQ(g_port_log.size(), 5u);
    call_export("READ_PORT_BUFFER_ULONG", {0xE0, DATA(2), 2});
    EXPECT_EQ(get32(DATA(2)), 6u);
    EXPECT_EQ(get32(DATA(2) + 4), 7u);
    call_export("WRITE_PORT_BUFFER_ULONG", {0xE0, DATA(2), 0});
    EXPECT_EQ(g_port_log.size(), 7u);
    EXPECT_FALSE(k->stop_requested);

    // Not one access when any byte of the buffer is missing: unmapped, past the mapped area, or a count
    // whose byte size passes the end of the address space.
    struct Case {
        const char *name;
        uint32_t buffer, count;
    } bad[] = {
        {"READ_PORT_BUFFER_ULONG", UNMAPPED_VA, 2},
        {"WRITE_PORT_BUFFER_ULONG", KF_CODE_VA + 0xFFFC, 2},
        {"READ_PORT_BUFFER_USHORT", DATA(3), 0x80000001u},
        {"WRITE_PORT_BUFFER_ULONG", DATA(3), 0x40000001u},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        g_port_log.clear();
        k->stop_requested = false;
        call_export(c.name, {0xE0, c.buffer, c.count});
        EXPECT_TRUE(k->stop_requested);
        EXPECT_TRUE(g_port_log.empty());
    }
    nc_port_reset();
}

TEST_F(KernelExports, RtlCaptureContextTakesTheCallersRegisters)
{
    const uint32_t ctx = DATA(0);
    std::vector<uint8_t> before(568, 0xAB);
    ASSERT_TRUE(nc_guest_write(k->vm, ctx, before.data(), before.size()));
    const uint32_t regs[8] = {0xA0, 0xC1, 0xD2, 0xB3, 0, 0xB5, 0x56, 0xD7};   // EAX .. EDI; ESP is the call's
    for (int i = 0; i < 8; i++)
        if (i != 4)
            nc_frame_set_gpr(f, i, regs[i]);
    call_export("RtlCaptureContext", {ctx});
    EXPECT_EQ(get32(ctx), 0x10003u);
    EXPECT_EQ(get32(ctx + 4), 0xABABABABu);   // the floating-point part is left alone
    const uint32_t want[] = {0xD7, 0x56, 0xB3, 0xD2, 0xC1, 0xA0, 0xB5, KF_CALLER};   // Edi .. Eip
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(get32(ctx + 520 + 4 * i), want[i]) << i;
    EXPECT_EQ(get32(ctx + 560), KF_STACK_TOP);   // past the return address and the argument
    EXPECT_FALSE(k->stop_requested);

    call_export("RtlCaptureContext", {KF_CODE_VA + 0x10000 - 500});
    EXPECT_TRUE(k->stop_requested);
}

// Pointers the object and process exports are handed must be mapped; else the guest stops.
TEST_F(KernelExports, UnmappedObjectsProcessesAndRecordsStopTheGuest)
{
    struct Case {
        const char *name;
        std::initializer_list<uint32_t> args;
    } cases[] = {
        {"ObfReferenceObject", {UNMAPPED_VA + 16}},
        {"ObReferenceObjectByPointer", {UNMAPPED_VA + 16, 0}},
        {"KeSetPriorityProcess", {UNMAPPED_VA, 9}},
        {"PsQueryStatistics", {UNMAPPED_VA}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        k->stop_requested = false;
        call_export(c.name, c.args);
        EXPECT_TRUE(k->stop_requested);
    }
}

TEST(ExportsGuest, ThirdProgramRunsTheQueueFamilyTheIoManagersCallsAndTheSmallOnes)
{
    const std::vector<std::string> want = {
        "queue: maximum 1, active while waiting 0, inserts 0 0, worker took 0 1 then 102",
        "queue limit: mine 0, the taker held back 1 then took 1, active 1, depth 0",
        "rundown: first 2, a ring of two 1, no threads 1, empty rundown 00000000",
        "queue waiters served: 2 then 1",
        "port: 0 0, the waiter got 0 key 00001111 context 00002222 status 103 information 4096, then 102",
        "port: depth 2, first 00000001 00000002 0 3",
        "port: second 00000004 00000005 102 6, empty 102",
        "port: an event's handle c0000024",
        "device queue: inserts 0 1 1 1 busy 1, by key 1, entry 1 0, next 2 busy 1, then 00000000 busy 0",
        "gather: create 0 action 2, write 0 8704, 100 bytes c000000d, read back 8704 in order 1",
        "file information: 0 24 bytes, size 8704, 8 bytes c0000023, class 99 c0000003",
        "checks: buffered gather c000000d, disposition 6 c000000d, synchronous without SYNCHRONIZE c000000d, "
        "unchecked 0",
        "target folder: 0, actions 4 5, a folder 1",
        "bound: 0 c000000d, packets 0000c0de 00000077 0 5, 0000c0de 00000078 0 5, left 0, read Bound",
        "share: 0 c0000043 0 c0000043 c0000043 0 0 0 0",
        "share counts: 2 1 1 0 2 1 0, flags 32 14, a check alone changes nothing 1",
        "share after a close: 1 1 0 0 1 1 0",
        "dismount: 0 0, an event c0000024",
        "notify: 0 0, trace ABwab|ABwab, in the thread itself 1, exit status 1234 0",
        "by pointer: 0 state 1, another type c0000024, permanent after ObMakeTemporaryObject 0",
        "by name: \\?? 0, \\Device as a directory 0, D: 0, \\?? as an event c0000024, a device c0000024, "
        "nothing c0000034",
        "directories: \\Device c0000035, opened if there 40000000 1, a link's name c0000035, a new one c0000022",
        "prompt: anyone there?",
        "generic mask 00000109, prompt read 0 leaving same, idle blocks 0",
        "debug kit: allocate 00000000, free 0, pages 0, write check 1 0, unmapped 00000000",
        "notify: 6 more kept, then c000009a",
        "guest: main returned 0",
    };
    for (bool no_fast : {false, true}) {
        SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
        GuestConsole run = guest_console(OMBRIX_GUEST_EXPORTS3_ISO, no_fast);
        // The break's line names its caller's address, which moves with the program's code.
        std::vector<std::string> lines;
        std::string brk;
        for (const std::string &l : run.lines)
            (l.rfind("DbgBreakPointWithStatus(", 0) == 0 ? brk : lines.emplace_back()) = l;
        EXPECT_EQ(lines, want) << run.err;
        EXPECT_EQ(brk.substr(0, 39), "DbgBreakPointWithStatus(00000055) from ");
    }
}

// The small calls handed records that are not mapped: a record the call must read or write is the title's
// fault, the debug output never is, and nothing is half written.
TEST_F(KernelExports, SmallCallsWithUnmappedRecordsStopTheGuestOrRefuse)
{
    put32(DATA(0), 0x80000100);   // an access mask: GENERIC_READ and a specific right
    struct Case {
        const char *name;
        std::initializer_list<uint32_t> args;
    } stops[] = {
        {"RtlMapGenericMask", {DATA(0), UNMAPPED_VA}},
        {"RtlMapGenericMask", {UNMAPPED_VA, DATA(1)}},
        {"MmDbgWriteCheck", {DATA(0), UNMAPPED_VA}},
        {"ObMakeTemporaryObject", {UNMAPPED_VA + 16}},
        {"ObOpenObjectByPointer", {UNMAPPED_VA + 16, 0, DATA(2)}},
        {"IoDismountVolume", {UNMAPPED_VA + 16}},
        {"IoSetIoCompletion", {UNMAPPED_VA + 16, 0, 0, 0, 0}},
    };
    for (const Case &c : stops) {
        SCOPED_TRACE(c.name);
        k->stop_requested = false;
        call_export(c.name, c.args);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_EQ(get32(DATA(0)), 0x80000100u);
    }

    k->stop_requested = false;
    EXPECT_EQ(call_export("DbgPrompt", {UNMAPPED_VA, DATA(1), 8}), 0u);
    EXPECT_FALSE(k->stop_requested) << "the debug output never stops the title";
    uint32_t handles = nc_ob_handle_count(k);
    EXPECT_EQ(call_export("ObOpenObjectByName", {UNMAPPED_VA, 0, 0, DATA(2)}), 0xC0000005u);
    put32(DATA(3), 0);
    put32(DATA(3) + 4, DATA(4));
    put32(DATA(3) + 8, 0x80);   // OBJ_OPENIF
    put32(DATA(4), 0x00080007);  // "\Device", 7 characters
    put32(DATA(4) + 4, DATA(5));
    put_str(DATA(5), "\\Device");
    EXPECT_EQ(call_export("NtCreateDirectoryObject", {UNMAPPED_VA, DATA(3)}), 0xC0000005u);
    EXPECT_EQ(call_export("ObOpenObjectByName", {DATA(3), 0, 0, UNMAPPED_VA}), 0xC0000005u);
    EXPECT_EQ(nc_ob_handle_count(k), handles) << "a handle nobody could store is closed again";
    EXPECT_FALSE(k->stop_requested);

    // An object whose header names no type of this kernel gets no handle.
    put32(DATA(6) + 8, 0x12345678);
    EXPECT_EQ(call_export("ObOpenObjectByPointer", {DATA(6) + 16, 0, DATA(2)}), 0xC0000024u);
    EXPECT_EQ(nc_ob_handle_count(k), handles);
}

// Saved while its threads wait in a kernel queue's removal, in a port's removal (which resumes in its
// service operation) and while notify routines run, the program loaded in a fresh process prints what
// the uninterrupted run printed from there on: those waits keep nothing outside the guest's memory and
// the saved threads. Each run has a hard disk of its own, as the program's files must be new to it.
TEST(ExportsGuest, ThirdProgramSavedInItsWaitsGoesOnAsTheUninterruptedRun)
{
    const std::string dir = testing::TempDir() + "exports3-state-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    auto hdd = [&](const std::string &name) {
        std::string d = dir + "/hdd-" + name;
        mkdir(d.c_str(), 0755);
        return "hdd=" + d;
    };
    const std::vector<std::string> ref = guest_console(OMBRIX_GUEST_EXPORTS3_ISO, false, {hdd("ref")}).lines;
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(ref.back(), "guest: main returned 0");
    // Kernel calls at which: the worker waits on the empty queue; the taker is held back by the limit; the
    // consumer waits on the empty port; it waits again with a time-out; a thread's notify routines are
    // about to run.
    for (int calls : {8, 26, 43, 45, 176}) {
        const std::string n = std::to_string(calls), state = dir + "/s" + n + ".qvs";
        SCOPED_TRACE("save at kernel call " + n);
        GuestConsole saved = guest_console(OMBRIX_GUEST_EXPORTS3_ISO, false, {hdd("save" + n)},
                                           {"DEBUG_MORVO_SAVESTATE=" + state + "#" + n});
        EXPECT_EQ(saved.lines, ref) << saved.err;
        ASSERT_NE(saved.err.find("save " + state + ": done"), std::string::npos) << saved.err;
        GuestConsole loaded =
            guest_console(OMBRIX_GUEST_EXPORTS3_ISO, false, {"loadstate=" + state, hdd("load" + n)});
        ASSERT_FALSE(loaded.lines.empty()) << loaded.err;
        ASSERT_LE(loaded.lines.size(), ref.size());
        EXPECT_EQ(loaded.lines, std::vector<std::string>(ref.end() - (long)loaded.lines.size(), ref.end()))
            << loaded.err;
    }
}

// The fourth program: IRPs through a driver of its own and a filter above it, the kernel's own DVD and
// disk devices, the StartIo packet queue, named objects, software interrupts and the RSA private key.
static const std::vector<std::string> k_fourth = {
    "driver: devices 0 0, IRP of 2 locations at 3, major 2, called 0, trace FLft",
    "driver: lower saw itself 1, filter routine saw the filter 1, top routine saw 00000000, event 1, iosb 0 16, "
    "data LL",
    "kept: called 0, routine saw 8 bytes, status block 5555 21845",
    "pending: synchronous request 7",
    "control: major 10 code 123, called c0000010, event 1, iosb c0000010 0",
    "dvd: read 0 \"MICROSOFT*XBOX*MEDIA\", write c00000a2",
    "partition 3: write 0, read 0, event 1, iosb 0 512, same 1",
    "geometry: 0, 24 bytes, 512 bytes a sector",
    "packets: started 123 (1 before the next), StartIo at IRQL 2, back at 0, then busy 0 current 00000000",
    "named: made 0, opened 0 another handle 1, set through it 1, by name 0 the same 1, pointers 2 handles 2",
    "named: the name again c0000035, under no directory c000003a, as a thread c0000024, after the last close "
    "c0000034",
    "dispatch: held at DISPATCH_LEVEL 0, after the unlock 5 at IRQL 0",
    "apc: queued 0, requested at APC_LEVEL 0, cleared 0, requested at PASSIVE_LEVEL 1",
    "rsa: d 07a8785636b3c951, sealed 1, opened 1 0123456789abcdef, a public blob 0 5555",
    "guest: main returned 0",
};

TEST(ExportsGuest, FourthProgramRunsTheDriverModelAndTheCallsAroundIt)
{
    const std::vector<std::string> &want = k_fourth;
    for (bool no_fast : {false, true}) {
        SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
        GuestConsole run = guest_console(OMBRIX_GUEST_EXPORTS4_ISO, no_fast);
        EXPECT_EQ(run.lines, want) << run.err;
    }
}

// Saved in the middle of requests (a completion routine's walk resuming through the step stub, the
// routine that keeps its IRP, IoSynchronousFsdRequest waiting for a request another thread completes),
// the program loaded in a fresh process prints what the uninterrupted run printed from there on: a request
// in progress keeps nothing outside the guest's memory and the saved threads.
TEST(ExportsGuest, FourthProgramSavedInTheMiddleOfRequestsGoesOnAsTheUninterruptedRun)
{
    const std::string dir = testing::TempDir() + "exports4-state-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    auto hdd = [&](const std::string &name) {
        std::string d = dir + "/hdd-" + name;
        mkdir(d.c_str(), 0755);
        return "hdd=" + d;
    };
    for (int calls : {7, 12, 23, 24}) {
        const std::string n = std::to_string(calls), state = dir + "/s" + n + ".qvs";
        SCOPED_TRACE("save at kernel call " + n);
        GuestConsole saved = guest_console(OMBRIX_GUEST_EXPORTS4_ISO, false, {hdd("save" + n)},
                                           {"DEBUG_MORVO_SAVESTATE=" + state + "#" + n});
        EXPECT_EQ(saved.lines, k_fourth) << saved.err;
        ASSERT_NE(saved.err.find("save " + state + ": done"), std::string::npos) << saved.err;
        GuestConsole loaded =
            guest_console(OMBRIX_GUEST_EXPORTS4_ISO, false, {"loadstate=" + state, hdd("load" + n)});
        ASSERT_FALSE(loaded.lines.empty()) << loaded.err;
        ASSERT_LE(loaded.lines.size(), k_fourth.size());
        EXPECT_EQ(loaded.lines, std::vector<std::string>(k_fourth.end() - (long)loaded.lines.size(), k_fourth.end()))
            << loaded.err;
    }
}
