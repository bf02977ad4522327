// Runtime-library exports, run through the call gate on guest memory.
#include "native/kernel/rtl.h"

#include <string>

#include "native/kernel/object.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/kernel_fixture.h"

// A record takes 8 bytes on a 16-byte stride, so REC(0) to REC(255) stay below BUF(0).
#define REC(i) (KF_CODE_VA + 16 * (i))            // STRING / UNICODE_STRING records
// The buffers lie back to back: a write longer than 0x1000 bytes runs on into the next one, which
// MemoryExports relies on when it fills 0x4000 bytes from BUF(0).
#define BUF(i) (KF_CODE_VA + 0x1000 + 0x1000 * (i))   // their buffers, 4 KiB each
#define BIG_VA 0x00400000u                         // 128 KiB for the long strings
#define BIG_LEN 0x20000u
// Lies beyond the end of the BIG_VA block (0x00420000); the fault test needs this address to stay
// unmapped.
#define UNMAPPED_VA 0x00500000u

#define STATUS_BUFFER_OVERFLOW 0x80000005u
#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_INVALID_PARAMETER 0xC000000Du
#define STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define STATUS_NAME_TOO_LONG 0xC0000106u

// Has the layout of the guest's record, 2 + 2 + 4 = 8 bytes without padding, because set() and
// get() copy it raw. Both lengths count bytes, for wide strings too, and buffer is a guest
// address.
struct Str {
    uint16_t length, maximum;
    uint32_t buffer;
    // Compares all three fields, so a check on Length also catches a MaximumLength or Buffer that
    // changed by mistake.
    bool operator==(const Str &) const = default;
};

// Lets gtest print a failed Str comparison readably. The buffer is shown in hex, and std::dec puts
// the stream back for whatever is printed next.
static std::ostream &operator<<(std::ostream &os, const Str &s)
{
    return os << "{" << s.length << ", " << s.maximum << ", " << std::hex << s.buffer << std::dec << "}";
}

// Each test builds its strings in guest memory with ansi(), wide() or set(), runs an export
// through call() and reads the outcome back with get(), bytes() or units().
struct Rtl : KernelFixture {
    void SetUp() override
    {
        KernelFixture::SetUp();
        // Runs after the base SetUp, which has to prepare the fixture first. A failed ASSERT here
        // makes gtest skip the test body, so no test touches BIG_VA unmapped.
        ASSERT_TRUE(nc_vm_alloc_at(&g_kf_vm, BIG_VA, BIG_LEN, nullptr));
    }

    // Guest addresses are used unchanged as host pointers, so an address that is not mapped would
    // crash the test process itself instead of raising a guest fault.
    static char *host(uint32_t va) { return (char *)(uintptr_t)va; }
    static char16_t *whost(uint32_t va) { return (char16_t *)(uintptr_t)va; }

    // Finds the export's ordinal by name, runs it through the gate and returns the guest's
    // register 0. An ordinal of 0 means the name was not found. The register comes back whole, so
    // callers mask it with 0xFF or 0xFFFF where the result is narrower than 32 bits.
    uint32_t call(const char *name, std::initializer_list<uint32_t> args)
    {
        uint32_t ordinal = 0;
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0)
                ordinal = row.ordinal;
        EXPECT_NE(ordinal, 0u) << name;
        EXPECT_TRUE(nc_kernel_implemented(k, ordinal)) << name;
        // Register 4 is the x86 stack pointer. Resetting it before the arguments are pushed starts
        // each call from the same stack, whatever the previous one left behind.
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call(args);
        kcall(k, f, ordinal);
        return nc_frame_gpr(f, 0);
    }

    void set(uint32_t rec, Str s) { memcpy(host(rec), &s, 8); }
    Str get(uint32_t rec)
    {
        Str s;
        memcpy(&s, host(rec), 8);
        return s;
    }
    // A counted 8-bit string over text copied into a buffer of max bytes.
    void ansi(uint32_t rec, uint32_t buf, const char *text, uint16_t max)
    {
        // Fills the buffer and 8 bytes past MaximumLength with 'Z' (0x5A) before the text goes in.
        // No terminator is written, so a test can tell a 0 stored by an export from an untouched
        // byte.
        memset(host(buf), 0x5A, max + 8);
        memcpy(host(buf), text, strlen(text));
        set(rec, {(uint16_t)strlen(text), max, buf});
    }
    // The 16-bit counterpart of ansi(). max and the stored Length are in bytes, hence the
    // doubling: u"ab" gives Length 4. An untouched unit reads as 0x5A5A.
    void wide(uint32_t rec, uint32_t buf, std::u16string text, uint16_t max)
    {
        memset(host(buf), 0x5A, max + 8);
        memcpy(host(buf), text.data(), 2 * text.size());
        set(rec, {(uint16_t)(2 * text.size()), max, buf});
    }
    // Takes an explicit count so that zero bytes are part of the comparison. Expected values that
    // contain a 0 need an explicit length as well, since a plain literal would end there.
    std::string bytes(uint32_t va, size_t n) { return std::string(host(va), n); }
    std::u16string units(uint32_t va, size_t n) { return std::u16string(whost(va), n); }
};

TEST(RtlStatus, ConvertsByTableAndRules)
{
    // The rows cover the rules around the table. 0x8007xxxx yields its low 16 bits (0x80076789
    // gives 0x6789), while 0xC0070005 gets no such treatment. 0xD0000034 converts like 0xC0000034,
    // codes with bit 0x20000000 set come back unchanged, and a code without an entry gives 317.
    struct {
        uint32_t status, error;
    } cases[] = {
        {0x00000000, 0},          {0xC0000034, 2},   {0x80070005, 5},   {0x80076789, 0x6789},
        {0xC0070005, 317},        {0xD0000034, 2},   {0xF0000034, 0xF0000034}, {0x20000001, 0x20000001},
        {0xE0001234, 0xE0001234}, {0xC0000099, 317}, {0xC000009A, 1450}, {0x80000005, 234},
        {0x00000103, 997},        {0xC0000103, 267}, {0xC0000017, 8},   {0x00000001, 317},
    };
    for (auto c : cases)
        EXPECT_EQ(nc_rtl_status_to_dos(c.status), c.error) << std::hex << c.status;
}

TEST_F(Rtl, StatusExportUsesTheTable)
{
    EXPECT_EQ(call("RtlNtStatusToDosError", {0xC0000022}), 5u);
    // 0xD0000023 is looked up as 0xC0000023, so the export drops bit 0x10000000 just as the direct
    // call does.
    EXPECT_EQ(call("RtlNtStatusToDosError", {0xD0000023}), 122u);
}

TEST_F(Rtl, InitDescribesTerminatedStrings)
{
    // Length leaves the terminator out and MaximumLength counts it: "abc" gives 3 and 4.
    strcpy(host(BUF(0)), "abc");
    EXPECT_EQ(call("RtlInitAnsiString", {REC(0), BUF(0)}), 0u);
    EXPECT_EQ(get(REC(0)), (Str{3, 4, BUF(0)}));
    set(REC(0), {9, 9, 9});
    // A null source is valid and gives an empty record. The 9s stored beforehand prove that all
    // three fields are written.
    EXPECT_EQ(call("RtlInitAnsiString", {REC(0), 0}), 0u);
    EXPECT_EQ(get(REC(0)), (Str{0, 0, 0}));

    // 8 bytes are three units and their terminator, so Length is 6 and MaximumLength 8.
    memcpy(host(BUF(1)), u"xyz", 8);
    EXPECT_EQ(call("RtlInitUnicodeString", {REC(1), BUF(1)}), 0u);
    EXPECT_EQ(get(REC(1)), (Str{6, 8, BUF(1)}));
    EXPECT_EQ(call("RtlInitUnicodeString", {REC(1), 0}), 0u);
    EXPECT_EQ(get(REC(1)), (Str{0, 0, 0}));
}

// A string longer than a 16-bit MaximumLength can describe used to wrap (65535 bytes gave Length 65535
// with MaximumLength 0); it is refused and the destination left empty.
TEST_F(Rtl, InitRefusesStringsTooLongForSixteenBits)
{
    memset(host(BIG_VA), 'a', BIG_LEN);
    // The longest 8-bit string that fits: 0xFFFE characters, and 0xFFFF with the terminator.
    host(BIG_VA)[0xFFFE] = 0;
    EXPECT_EQ(call("RtlInitAnsiString", {REC(0), BIG_VA}), 0u);
    EXPECT_EQ(get(REC(0)), (Str{0xFFFE, 0xFFFF, BIG_VA}));
    host(BIG_VA)[0xFFFE] = 'a';
    // One character more, and Length + 1 would be 0x10000, which no longer fits in 16 bits.
    host(BIG_VA)[0xFFFF] = 0;
    EXPECT_EQ(call("RtlInitAnsiString", {REC(0), BIG_VA}), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(get(REC(0)), (Str{0, 0, 0}));
    host(BIG_VA)[0xFFFF] = 'a';
    EXPECT_EQ(call("RtlInitAnsiString", {REC(0), BIG_VA}), STATUS_NAME_TOO_LONG);   // 65536 and more

    memset(host(BIG_VA), 'a', BIG_LEN);
    // The wide limit is 0x7FFE units: 0xFFFC bytes of text and 0xFFFE with the terminator. One
    // more unit would need a MaximumLength of 0x10000.
    whost(BIG_VA)[0x7FFE] = 0;
    EXPECT_EQ(call("RtlInitUnicodeString", {REC(1), BIG_VA}), 0u);
    EXPECT_EQ(get(REC(1)), (Str{0xFFFC, 0xFFFE, BIG_VA}));
    whost(BIG_VA)[0x7FFE] = 'a';
    whost(BIG_VA)[0x7FFF] = 0;
    EXPECT_EQ(call("RtlInitUnicodeString", {REC(1), BIG_VA}), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(get(REC(1)), (Str{0, 0, 0}));
}

TEST_F(Rtl, ComparesCountedStrings)
{
    // The expected value is the difference of the first characters that differ, after folding if
    // asked, or else the difference of the lengths. Without folding, "abc" against "ABC" gives 'a'
    // - 'A' = 0x20.
    struct {
        const char *a, *b;
        bool fold;
        int32_t compared;
        bool equal;
    } cases[] = {
        {"abc", "ABD", true, -1, false},   // 'C' - 'D'
        {"abc", "ABC", true, 0, true},
        {"abc", "ABC", false, 0x20, false},
        {"ab", "abc", false, -1, false},   // the length difference
        {"abcd", "ab", false, 2, false},
        {"", "", false, 0, true},
        {"\xE9", "\xC9", true, 0x20, false},   // only ASCII letters fold
        {"\xFF", "a", false, 0x9E, false},     // bytes compare unsigned
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        ansi(REC(0), BUF(0), c.a, 16);
        ansi(REC(1), BUF(1), c.b, 16);
        // The cast restores the sign: a result of -1 arrives in the register as 0xFFFFFFFF.
        EXPECT_EQ((int32_t)call("RtlCompareString", {REC(0), REC(1), c.fold}), c.compared);
        EXPECT_EQ(call("RtlEqualString", {REC(0), REC(1), c.fold}) & 0xFF, c.equal ? 1u : 0u);
    }

    // Unlike the 8-bit comparison, folding here reaches beyond ASCII: U+00E9 matches U+00C9 and
    // U+0451 matches U+0401. There is no column for equality, which is derived from a compared
    // value of 0.
    struct {
        std::u16string a, b;
        bool fold;
        int32_t compared;
    } wcases[] = {
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},
        {u"\u00e9", u"\u00c9", false, 0x20},
        {u"\u0451", u"\u0401", true, 0},
        {u"a", u"ab", true, -2},   // lengths in bytes
    };
    for (auto c : wcases) {
        wide(REC(0), BUF(0), c.a, 16);
        wide(REC(1), BUF(1), c.b, 16);
        EXPECT_EQ((int32_t)call("RtlCompareUnicodeString", {REC(0), REC(1), c.fold}), c.compared);
        EXPECT_EQ(call("RtlEqualUnicodeString", {REC(0), REC(1), c.fold}) & 0xFF, c.compared == 0 ? 1u : 0u);
    }
}

TEST_F(Rtl, CharacterCase)
{
    // Many rows sit at the edges of ranges: 'z' changes but '{' does not, and 0xF7 stays put
    // between letters that change. The parity of the pairs also switches: 0x0101 goes down to the
    // even 0x0100, while 0x013A goes down to the odd 0x0139.
    struct {
        uint16_t in, out;
    } upcase[] = {
        {'a', 'A'},       {'z', 'Z'},       {'A', 'A'},       {'{', '{'},       {0xB5, 0x039C},
        {0xE0, 0xC0},     {0xF7, 0xF7},     {0xFE, 0xDE},     {0xFF, 0x0178},   {0x0101, 0x0100},
        {0x0100, 0x0100}, {0x0137, 0x0136}, {0x0138, 0x0138}, {0x013A, 0x0139}, {0x0139, 0x0139},
        {0x0149, 0x0149}, {0x014B, 0x014A}, {0x0178, 0x0178}, {0x017E, 0x017D}, {0x017F, 0x0053},
        {0x03B1, 0x0391}, {0x03C2, 0x03A3}, {0x03CB, 0x03AB}, {0x0430, 0x0410}, {0x0451, 0x0401},
        {0x045F, 0x040F}, {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A}, {0xFF5B, 0xFF5B}, {0x4E00, 0x4E00},
    };
    for (auto c : upcase)
        EXPECT_EQ(call("RtlUpcaseUnicodeChar", {c.in}) & 0xFFFF, c.out) << std::hex << c.in;
    EXPECT_EQ(call("RtlUpperChar", {'q'}) & 0xFF, (uint32_t)'Q');
    // The 8-bit case functions change ASCII letters alone, so 0xE9 stays, although the wide
    // function maps 0xE9 to 0xC9.
    EXPECT_EQ(call("RtlUpperChar", {0xE9}) & 0xFF, 0xE9u);
    EXPECT_EQ(call("RtlLowerChar", {'Q'}) & 0xFF, (uint32_t)'q');
    // '@' is 0x40, just below 'A', and catches a range check that starts one too early.
    EXPECT_EQ(call("RtlLowerChar", {'@'}) & 0xFF, (uint32_t)'@');

    // The byte-swap exports take their argument in register 1 (ECX) rather than on the stack, so
    // it is set before the call and the argument list is empty.
    nc_frame_set_gpr(f, 1, 0x11223344);
    EXPECT_EQ(call("RtlUlongByteSwap", {}), 0x44332211u);
    // The upper half 0xAABB must be ignored. The result is compared without a mask, so the upper
    // half of the return value has to be zero too.
    nc_frame_set_gpr(f, 1, 0xAABB1234);
    EXPECT_EQ(call("RtlUshortByteSwap", {}), 0x3412u);
}

TEST_F(Rtl, UpcaseStrings)
{
    wide(REC(0), BUF(0), u"a\u00e9\u00ff\u0451z", 16);
    // A MaximumLength of 10 holds exactly the five units; upcasing asks for no room for a
    // terminator.
    wide(REC(1), BUF(1), u"", 10);
    EXPECT_EQ(call("RtlUpcaseUnicodeString", {REC(1), REC(0), false}), 0u);
    EXPECT_EQ(get(REC(1)), (Str{10, 10, BUF(1)}));
    EXPECT_EQ(units(BUF(1), 5), u"A\u00c9\u0178\u0401Z");

    set(REC(1), {0, 8, BUF(2)});
    // The text needs 10 bytes and MaximumLength is 8. The export must refuse before it writes,
    // leaving both the record and the buffer as they were.
    memset(host(BUF(2)), 0x5A, 16);
    EXPECT_EQ(call("RtlUpcaseUnicodeString", {REC(1), REC(0), false}), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(get(REC(1)), (Str{0, 8, BUF(2)}));
    EXPECT_EQ(bytes(BUF(2), 2), "ZZ");

    // With the third argument true the export allocates the buffer and replaces the one in the
    // record. MaximumLength is 10 here, the bare text, whereas the allocating ANSI conversion adds
    // 2 for a terminator.
    EXPECT_EQ(call("RtlUpcaseUnicodeString", {REC(1), REC(0), true}), 0u);
    Str s = get(REC(1));
    EXPECT_EQ(s.length, 10);
    EXPECT_EQ(s.maximum, 10);
    EXPECT_EQ(get32(s.buffer - 16), 10u);   // the size header
    EXPECT_EQ(units(s.buffer, 5), u"A\u00c9\u0178\u0401Z");
    EXPECT_EQ(call("RtlFreeUnicodeString", {REC(1)}), 0u);
    EXPECT_EQ(get(REC(1)), (Str{0, 0, 0}));

    // In place, as titles do.
    EXPECT_EQ(call("RtlUpcaseUnicodeString", {REC(0), REC(0), false}), 0u);
    EXPECT_EQ(units(BUF(0), 5), u"A\u00c9\u0178\u0401Z");

    // Four units without a terminator; this export gets its source size in bytes as an argument.
    memcpy(host(BUF(3)), u"a\u00e9\u00ffb", 8);
    memset(host(BUF(4)), 0x5A, 8);
    put32(BUF(5), 77);
    // Room for 3 bytes cuts the text short without an error. U+00FF upcases to U+0178, which has
    // no 8-bit form and becomes '?'; the 'b' is dropped and the fourth byte stays 'Z'.
    EXPECT_EQ(call("RtlUpcaseUnicodeToMultiByteN", {BUF(4), 3, BUF(5), BUF(3), 8}), 0u);
    EXPECT_EQ(bytes(BUF(4), 4), "A\xC9?Z");
    EXPECT_EQ(get32(BUF(5)), 3u);
    // 5 source bytes hold two whole units, so just the first two bytes are written again and the
    // '?' is left over from the call before. A count pointer of 0 is accepted.
    EXPECT_EQ(call("RtlUpcaseUnicodeToMultiByteN", {BUF(4), 9, 0, BUF(3), 5}), 0u);   // odd byte count
    EXPECT_EQ(bytes(BUF(4), 4), "A\xC9?Z");

    ansi(REC(2), BUF(6), "mIx3d!", 16);
    ansi(REC(3), BUF(7), "", 4);
    // The six characters are cut to the destination's MaximumLength of 4 and the status is still
    // 0.
    EXPECT_EQ(call("RtlUpperString", {REC(3), REC(2)}), 0u);
    EXPECT_EQ(get(REC(3)), (Str{4, 4, BUF(7)}));
    EXPECT_EQ(bytes(BUF(7), 5), "MIX3Z");
}

TEST_F(Rtl, AnsiAndUnicodeConversions)
{
    ansi(REC(0), BUF(0), "h\xE9llo", 16);
    EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(1), REC(0), true}), 0u);
    Str u = get(REC(1));
    EXPECT_EQ(u.length, 10);
    // Five characters take 10 bytes, and the allocating form adds 2 for the terminator. The size
    // header in front of the buffer holds the same 12.
    EXPECT_EQ(u.maximum, 12);
    EXPECT_EQ(units(u.buffer, 6), std::u16string(u"h\u00e9llo\0", 6));
    EXPECT_EQ(get32(u.buffer - 16), 12u);

    // The terminator is optional when the caller supplies the buffer: 10 bytes succeed without
    // one, 12 get one, and 8 are refused with nothing written.
    struct {
        uint16_t maximum;
        uint32_t status;
        const char16_t *after;   // the destination buffer's first six units
    } into[] = {
        {12, 0, u"h\u00e9llo"},   // room for the terminator: units[5] = 0
        {10, 0, u"h\u00e9lloZ"},  // exactly the text
        {8, STATUS_BUFFER_OVERFLOW, u"ZZZZZZ"},
    };
    for (auto c : into) {
        set(REC(2), {0, c.maximum, BUF(2)});
        // Byte filling makes units of 0x5A5A, which the u"Z" in the table would not match. The
        // loop therefore rewrites the first six units as 0x005A.
        memset(host(BUF(2)), 'Z', 32);
        for (int i = 0; i < 6; i++)
            whost(BUF(2))[i] = 'Z';
        EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(2), REC(0), false}), c.status);
        EXPECT_EQ(units(BUF(2), 6), std::u16string(c.after, 6)) << c.maximum;
        // On failure Length keeps its 0; on success it becomes 10 whether or not a terminator
        // fitted.
        EXPECT_EQ(get(REC(2)), (c.status ? Str{0, c.maximum, BUF(2)} : Str{10, c.maximum, BUF(2)}));
    }

    // U+0100 has no 8-bit form and turns into '?', while U+00FF becomes the byte 0xFF. Five
    // characters and a terminator make the MaximumLength of 6.
    wide(REC(3), BUF(3), u"ab\u0100c\u00ff", 16);
    EXPECT_EQ(call("RtlUnicodeStringToAnsiString", {REC(4), REC(3), true}), 0u);
    Str a = get(REC(4));
    EXPECT_EQ(a.length, 5);
    EXPECT_EQ(a.maximum, 6);
    EXPECT_EQ(bytes(a.buffer, 6), std::string("ab?c\xFF\0", 6));
    EXPECT_EQ(get32(a.buffer - 16), 6u);
    set(REC(5), {0, 5, BUF(5)});
    // A MaximumLength of 5 takes the text without a terminator, so the sixth byte must still be
    // 'Z'.
    memset(host(BUF(5)), 'Z', 8);
    EXPECT_EQ(call("RtlUnicodeStringToAnsiString", {REC(5), REC(3), false}), 0u);
    EXPECT_EQ(bytes(BUF(5), 6), "ab?c\xFFZ");
    set(REC(5), {0, 4, BUF(5)});
    EXPECT_EQ(call("RtlUnicodeStringToAnsiString", {REC(5), REC(3), false}), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(get(REC(5)), (Str{0, 4, BUF(5)}));

    EXPECT_EQ(call("RtlFreeAnsiString", {REC(4)}), 0u);
    EXPECT_EQ(call("RtlFreeUnicodeString", {REC(1)}), 0u);
    EXPECT_EQ(get(REC(4)), (Str{0, 0, 0}));
}

// An allocated Unicode copy of 32,767 or more characters needs a MaximumLength above 65535: it is refused
// instead of wrapping to a short buffer that the copy would then overrun.
TEST_F(Rtl, AllocatingConversionRefusesSixteenBitOverflow)
{
    // 0x7FFF characters need (0x7FFF + 1) * 2 = 0x10000 bytes and are refused, with the
    // destination record left alone. 0x7FFE characters need 0xFFFE bytes, the largest size that
    // fits.
    memset(host(BIG_VA), 'q', BIG_LEN);
    set(REC(0), {0x7FFF, 0x7FFF, BIG_VA});
    set(REC(1), {1, 2, 3});
    EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(1), REC(0), true}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(get(REC(1)), (Str{1, 2, 3}));
    set(REC(0), {0x7FFE, 0x7FFE, BIG_VA});
    EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(1), REC(0), true}), 0u);
    Str u = get(REC(1));
    EXPECT_EQ(u.length, 0xFFFC);
    EXPECT_EQ(u.maximum, 0xFFFE);
    // The last character and the terminator right after it show that the full length was
    // converted.
    EXPECT_EQ(whost(u.buffer)[0x7FFD], u'q');
    EXPECT_EQ(whost(u.buffer)[0x7FFE], 0);
}

TEST_F(Rtl, FreeGivesPoolStringsBackAndRefusesForgedHeaders)
{
    // Seven characters and a terminator make a 16-byte string, the size the forged headers below
    // are measured against.
    ansi(REC(0), BUF(0), "pool me", 16);
    EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(1), REC(0), true}), 0u);
    Str first = get(REC(1));
    EXPECT_EQ(call("RtlFreeUnicodeString", {REC(1)}), 0u);
    EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(1), REC(0), true}), 0u);
    EXPECT_EQ(get(REC(1)).buffer, first.buffer) << "the freed block is handed out again";

    // A second free of the same block: the pool refuses it, nothing breaks.
    Str again = get(REC(1));
    EXPECT_EQ(call("RtlFreeUnicodeString", {REC(1)}), 0u);
    set(REC(1), again);
    EXPECT_EQ(call("RtlFreeUnicodeString", {REC(1)}), 0u);
    EXPECT_EQ(get(REC(1)), (Str{0, 0, 0}));

    // A buffer that is not pool memory, one below the header, one not on a granule.
    for (uint32_t buffer : {BUF(3), 8u, first.buffer + 4}) {
        set(REC(2), {4, 8, buffer});
        // A refused free still returns 0 and clears the record, so the caller cannot tell the
        // difference. For a buffer of 8, the header would start 16 bytes lower, below address 0.
        EXPECT_EQ(call("RtlFreeAnsiString", {REC(2)}), 0u);
        EXPECT_EQ(get(REC(2)), (Str{0, 0, 0}));
    }

    // Forged size headers: the block stays allocated, so it is not handed out again.
    struct {
        uint32_t header[4];
    } forged[] = {
        {{0x10000, 0, 0, 0}},   // larger than any string
        {{4, 0, 0, 0}},         // smaller than MaximumLength
        {{16, 0x11, 0, 0}},     // not a string block's zeros
    };
    for (auto c : forged) {
        EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(3), REC(0), true}), 0u);
        Str s = get(REC(3));
        // Overwrites the 16 bytes in front of the buffer, where the free export looks for the
        // size.
        ASSERT_TRUE(nc_guest_write(k->vm, s.buffer - 16, c.header, 16));
        EXPECT_EQ(call("RtlFreeUnicodeString", {REC(3)}), 0u);
        EXPECT_EQ(get(REC(3)), (Str{0, 0, 0}));
        EXPECT_EQ(call("RtlAnsiStringToUnicodeString", {REC(3), REC(0), true}), 0u);
        // The pool hands a freed block out again for the same size, as checked above. A different
        // address therefore proves that the forged block was not freed.
        EXPECT_NE(get(REC(3)).buffer, s.buffer) << std::hex << c.header[0];
    }
}

TEST_F(Rtl, CopiesStrings)
{
    // The copy is cut to MaximumLength, and a terminator is added when a byte is left over: 8
    // gives "hello" and a 0, 5 gives the text alone, and 3 gives "hel".
    struct {
        uint16_t maximum;
        uint16_t length;
        const char *after;   // the destination's first 6 bytes
    } cases[] = {
        {8, 5, "hello\0"},
        {5, 5, "helloZ"},
        {3, 3, "helZZZ"},
        {0, 0, "ZZZZZZ"},
    };
    ansi(REC(0), BUF(0), "hello", 16);
    for (auto c : cases) {
        set(REC(1), {1, c.maximum, BUF(1)});
        memset(host(BUF(1)), 'Z', 8);
        EXPECT_EQ(call("RtlCopyString", {REC(1), REC(0)}), 0u);
        EXPECT_EQ(get(REC(1)), (Str{c.length, c.maximum, BUF(1)}));
        EXPECT_EQ(bytes(BUF(1), 6), std::string(c.after, 6)) << c.maximum;
    }
    set(REC(1), {4, 8, BUF(1)});
    // A null source empties the destination by setting Length to 0; MaximumLength and Buffer stay.
    EXPECT_EQ(call("RtlCopyString", {REC(1), 0}), 0u);
    EXPECT_EQ(get(REC(1)), (Str{0, 8, BUF(1)}));

    wide(REC(2), BUF(2), u"wide", 16);
    // 10 bytes hold the text and a terminator, 8 the text alone. An odd 7 is rounded down to whole
    // units, so 6 bytes are copied.
    for (uint16_t maximum : {10, 8, 7}) {
        set(REC(3), {0, maximum, BUF(3)});
        memset(host(BUF(3)), 'Z', 16);
        EXPECT_EQ(call("RtlCopyUnicodeString", {REC(3), REC(2)}), 0u);
        uint16_t n = maximum >= 8 ? 8 : 6;
        EXPECT_EQ(get(REC(3)).length, n);
        EXPECT_EQ(units(BUF(3), n / 2), std::u16string(u"wide", n / 2));
        EXPECT_EQ(whost(BUF(3))[n / 2], maximum >= n + 2 ? 0 : 0x5A5A) << maximum;
    }
}

TEST_F(Rtl, AppendsStrings)
{
    // 2 + 2 bytes fit in 5, but appending again would need 6. An append is all or nothing: the
    // second call changes neither Length nor the buffer.
    ansi(REC(0), BUF(0), "ab", 5);
    ansi(REC(1), BUF(1), "cd", 4);
    EXPECT_EQ(call("RtlAppendStringToString", {REC(0), REC(1)}), 0u);
    EXPECT_EQ(get(REC(0)), (Str{4, 5, BUF(0)}));
    EXPECT_EQ(bytes(BUF(0), 4), "abcd");
    EXPECT_EQ(call("RtlAppendStringToString", {REC(0), REC(1)}), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(get(REC(0)), (Str{4, 5, BUF(0)}));
    // The fifth byte is still 'Z' although MaximumLength had room for it, so the 8-bit append
    // stores no terminator. The wide one below does.
    EXPECT_EQ(bytes(BUF(0), 6), "abcdZZ");

    wide(REC(2), BUF(2), u"ab", 10);
    wide(REC(3), BUF(3), u"cd", 4);
    EXPECT_EQ(call("RtlAppendUnicodeStringToString", {REC(2), REC(3)}), 0u);
    EXPECT_EQ(get(REC(2)), (Str{8, 10, BUF(2)}));
    EXPECT_EQ(units(BUF(2), 5), std::u16string(u"abcd\0", 5));
    // Copies the terminator along with the letter, because this export takes terminated text
    // instead of a record.
    memcpy(host(BUF(4)), u"e", 4);
    EXPECT_EQ(call("RtlAppendUnicodeToString", {REC(2), BUF(4)}), 0u);
    EXPECT_EQ(get(REC(2)), (Str{10, 10, BUF(2)}));
    // The appended letter takes the place of the old terminator. Length now equals MaximumLength,
    // so there is no room for a new one.
    EXPECT_EQ(units(BUF(2), 5), u"abcde");
    EXPECT_EQ(call("RtlAppendUnicodeToString", {REC(2), BUF(4)}), STATUS_BUFFER_TOO_SMALL);
    // Appending a null string succeeds even when the destination is full, and changes nothing.
    EXPECT_EQ(call("RtlAppendUnicodeToString", {REC(2), 0}), 0u);
    EXPECT_EQ(get(REC(2)), (Str{10, 10, BUF(2)}));
}

// Length + the appended length used to be summed in 16 bits: 0xFFF0 + 0x20 wrapped to 0x10, passed the
// MaximumLength check and wrote 32 bytes past the end of the buffer.
TEST_F(Rtl, AppendRefusesSixteenBitOverflow)
{
    set(REC(0), {0xFFF0, 0xFFFF, BIG_VA});
    ansi(REC(1), BUF(1), "0123456789abcdef0123456789abcdef", 40);
    memset(host(BIG_VA), 'Z', BIG_LEN);
    EXPECT_EQ(call("RtlAppendStringToString", {REC(0), REC(1)}), STATUS_BUFFER_TOO_SMALL);
    set(REC(2), {0xFFF0, 0xFFFE, BIG_VA});
    wide(REC(3), BUF(3), u"0123456789abcdef", 40);
    EXPECT_EQ(call("RtlAppendUnicodeStringToString", {REC(2), REC(3)}), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(get(REC(0)).length, 0xFFF0);
    EXPECT_EQ(get(REC(2)).length, 0xFFF0);
    // Searches the whole 128 KiB, not just the 64 KiB the record describes. A copy that went ahead
    // would land at offsets 0xFFF0 to 0x1000F, still inside this block, and show up here.
    EXPECT_EQ(std::string(host(BIG_VA), BIG_LEN).find_first_not_of('Z'), std::string::npos);
}

TEST_F(Rtl, IntegersFromStrings)
{
    // Base 0 picks the base from a 0x, 0o or 0b prefix and is decimal otherwise. Parsing stops at
    // the first character that is no digit of the base, so "12a" gives 12 and "09" in base 8 gives
    // 0. Too large a value wraps modulo 2^32: 4294967297 gives 1. An unsupported base leaves the
    // output at its 99.
    struct {
        const char *text;
        uint32_t base;
        uint32_t status;
        int32_t value;
    } cases[] = {
        {"123", 10, 0, 123},      {"  \t-42", 0, 0, -42}, {"0x1F", 0, 0, 31},   {"0b101", 0, 0, 5},
        {"0o17", 0, 0, 15},       {"1f", 16, 0, 31},      {"12a", 10, 0, 12},   {"+7", 0, 0, 7},
        {"", 0, 0, 0},            {"0x", 0, 0, 0},        {"09", 8, 0, 0},      {"4294967297", 10, 0, 1},
        {"-0x10", 0, 0, -16},     {"1010", 2, 0, 10},     {"777", 3, STATUS_INVALID_PARAMETER, 99},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        strcpy(host(BUF(0)), c.text);
        put32(BUF(1), 99);
        EXPECT_EQ(call("RtlCharToInteger", {BUF(0), c.base, BUF(1)}), c.status);
        EXPECT_EQ((int32_t)get32(BUF(1)), c.value);

        std::u16string w(c.text, c.text + strlen(c.text));
        // Adds a digit behind the counted text: an export that looked for a terminator instead of
        // using Length would read "123" as 1239.
        wide(REC(0), BUF(2), w + u"9", 64);
        set(REC(0), {(uint16_t)(2 * w.size()), 64, BUF(2)});   // the 9 lies past Length
        put32(BUF(1), 99);
        EXPECT_EQ(call("RtlUnicodeStringToInteger", {REC(0), c.base, BUF(1)}), c.status);
        EXPECT_EQ((int32_t)get32(BUF(1)), c.value);
    }
}

TEST_F(Rtl, IntegersToStrings)
{
    // room is signed, and a negative one counts as too small. Base 0 means decimal. Exactly enough
    // room for the digits succeeds, as the 32 binary digits in 32 bytes show.
    struct {
        uint32_t value, base;
        int32_t room;
        uint32_t status;
        const char *text;   // digits written; then a 0 when room > digits
    } cases[] = {
        {255, 16, 8, 0, "FF"},
        {0, 0, 2, 0, "0"},
        {0xFFFFFFFF, 10, 11, 0, "4294967295"},
        {(uint32_t)-1, 2, 32, 0, "11111111111111111111111111111111"},
        {8, 8, 2, 0, "10"},
        {12345, 10, 4, STATUS_BUFFER_OVERFLOW, ""},
        {12345, 10, -8, STATUS_BUFFER_OVERFLOW, ""},
        {1, 7, 8, STATUS_INVALID_PARAMETER, ""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        memset(host(BUF(0)), 'Z', 40);
        EXPECT_EQ(call("RtlIntegerToChar", {c.value, c.base, (uint32_t)c.room, BUF(0)}), c.status);
        size_t n = strlen(c.text);
        // Builds the expected bytes with one more behind the digits: 255 in 8 bytes gives "FF" and
        // a 0, and the 32 binary digits are followed by an untouched 'Z'. On failure the text is
        // empty, so the check is that the first byte is still 'Z'.
        std::string want = std::string(c.text) + ((int32_t)n < c.room && !c.status ? std::string(1, 0) : "Z");
        EXPECT_EQ(bytes(BUF(0), want.size()), want);
    }

    set(REC(0), {0, 6, BUF(1)});
    memset(host(BUF(1)), 'Z', 16);
    // "1234" takes 8 bytes as wide text, so 6 are too few and 8 suffice without a terminator.
    EXPECT_EQ(call("RtlIntegerToUnicodeString", {1234, 10, REC(0)}), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(get(REC(0)).length, 0);
    set(REC(0), {0, 8, BUF(1)});
    EXPECT_EQ(call("RtlIntegerToUnicodeString", {1234, 10, REC(0)}), 0u);
    EXPECT_EQ(get(REC(0)), (Str{8, 8, BUF(1)}));
    EXPECT_EQ(units(BUF(1), 5), u"1234\u5A5A");
    set(REC(0), {0, 16, BUF(1)});
    EXPECT_EQ(call("RtlIntegerToUnicodeString", {0xBEEF, 16, REC(0)}), 0u);
    EXPECT_EQ(units(BUF(1), 5), std::u16string(u"BEEF\0", 5));
    EXPECT_EQ(call("RtlUnicodeStringToInteger", {REC(0), 16, BUF(2)}), 0u);
    EXPECT_EQ(get32(BUF(2)), 0xBEEFu);
}

// Eight 16-bit fields, 16 bytes without padding, so the struct can be copied to and compared with
// guest memory whole. weekday counts from Sunday as 0.
struct Fields {
    int16_t year, month, day, hour, minute, second, ms, weekday;
};

TEST_F(Rtl, TimeFieldsOfKnownDates)
{
    // Times count 100 ns units from 1601-01-01, a Monday. In the leap day row, 454967890000 units
    // are 45496.789 seconds, which is 12:38:16.789. The last row is the largest signed 64-bit
    // time.
    struct {
        uint64_t time;
        Fields f;
    } cases[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
        {116444736000000000ull, {1970, 1, 1, 0, 0, 0, 0, 4}},
        {125911584000000000ull, {2000, 1, 1, 0, 0, 0, 0, 6}},
        {125962560000000000ull + 454967890000ull, {2000, 2, 29, 12, 38, 16, 789, 2}},
        {0x7FFFFFFFFFFFFFFFull, {30828, 9, 14, 2, 48, 5, 477, 4}},
    };
    for (auto c : cases) {
        memcpy(host(BUF(0)), &c.time, 8);
        memset(host(BUF(1)), 0x5A, 16);
        EXPECT_EQ(call("RtlTimeToTimeFields", {BUF(0), BUF(1)}), 0u);
        EXPECT_EQ(memcmp(host(BUF(1)), &c.f, 16), 0) << c.f.year << "-" << c.f.month << "-" << c.f.day;
        Fields got;
        memcpy(&got, host(BUF(1)), 16);
        EXPECT_EQ(got.hour * 3600000 + got.minute * 60000 + got.second * 1000 + got.ms,
                  c.f.hour * 3600000 + c.f.minute * 60000 + c.f.second * 1000 + c.f.ms);
        uint64_t back = 0;
        // Wipes the input time, so the value read back must come from the reverse conversion.
        memcpy(host(BUF(0)), "ZZZZZZZZ", 8);
        EXPECT_EQ(call("RtlTimeFieldsToTime", {BUF(1), BUF(0)}) & 0xFF, 1u);
        memcpy(&back, host(BUF(0)), 8);
        // Fields resolve to a millisecond, which is 10000 units, and the rest is lost on the way
        // back. The largest time, for example, loses its last 5807 units.
        EXPECT_EQ(back, c.time / 10000 * 10000);
    }
}

// Every 7th day from 1601 to beyond 2400 (leap days of 1700, 1900, 2000 and 2100 in between) goes to
// fields and back to the same time, the days run on without gaps and the weekday steps with them.
TEST_F(Rtl, TimeFieldsRoundTrip)
{
    Fields prev = {};
    for (uint64_t day = 0; day < 300000; day += 7) {
        // Adds a varying time of day that never reaches the next day: for day 7 it is 7 seconds
        // and 7 milliseconds. The sum is a whole number of milliseconds, so the round trip can be
        // exact.
        uint64_t t = day * 864000000000ull + (day % 86400) * 10000000ull + (day % 1000) * 10000;
        memcpy(host(BUF(0)), &t, 8);
        ASSERT_EQ(call("RtlTimeToTimeFields", {BUF(0), BUF(1)}), 0u);
        Fields fl;
        memcpy(&fl, host(BUF(1)), 16);
        ASSERT_EQ(fl.weekday, (int16_t)((day + 1) % 7));
        ASSERT_GE(fl.month, 1);
        ASSERT_LE(fl.month, 12);
        // Day 0 has no predecessor. After that each date must be strictly later than the one
        // before, compared by year, then month, then day.
        if (day) {
            ASSERT_TRUE(fl.year > prev.year || (fl.year == prev.year && (fl.month > prev.month ||
                                                                          (fl.month == prev.month && fl.day > prev.day))));
        }
        prev = fl;
        memset(host(BUF(0)), 0, 8);
        ASSERT_EQ(call("RtlTimeFieldsToTime", {BUF(1), BUF(0)}) & 0xFF, 1u) << fl.year << "-" << fl.month;
        uint64_t back;
        memcpy(&back, host(BUF(0)), 8);
        ASSERT_EQ(back, t) << fl.year << "-" << fl.month << "-" << fl.day;
    }
    // Guards the loop bound: 300000 days are about 821 years, enough to get past the leap year
    // 2400.
    EXPECT_GT(prev.year, 2400);
}

TEST_F(Rtl, TimeFieldsToTimeRefusesBadDates)
{
    // Year, month and day are checked, including the leap rule that rejects 1900-02-29 and accepts
    // 2000-02-29. The time of day and the weekday are not checked. Keep the order of the rows: the
    // calculation after the loop uses row 11 by index.
    struct {
        Fields f;
        bool ok;
    } cases[] = {
        {{1600, 12, 31, 0, 0, 0, 0, 0}, false}, {{1601, 1, 1, 0, 0, 0, 0, 0}, true},
        {{1900, 2, 29, 0, 0, 0, 0, 0}, false},  {{2000, 2, 29, 0, 0, 0, 0, 0}, true},
        {{2004, 2, 29, 0, 0, 0, 0, 0}, true},   {{2001, 2, 29, 0, 0, 0, 0, 0}, false},
        {{2001, 4, 31, 0, 0, 0, 0, 0}, false},  {{2001, 0, 1, 0, 0, 0, 0, 0}, false},
        {{2001, 13, 1, 0, 0, 0, 0, 0}, false},  {{2001, 1, 0, 0, 0, 0, 0, 0}, false},
        {{-5, 1, 1, 0, 0, 0, 0, 0}, false},     {{2001, 1, 1, 99, -1, 77, 5000, 9}, true},
        {{30828, 9, 14, 0, 0, 0, 0, 0}, true},
        {{30829, 1, 1, 0, 0, 0, 0, 0}, false},   // past the largest time: used to wrap negative
        {{32767, 12, 31, 0, 0, 0, 0, 0}, false},
    };
    for (auto c : cases) {
        memcpy(host(BUF(0)), &c.f, 16);
        memcpy(host(BUF(1)), "ZZZZZZZZ", 8);
        EXPECT_EQ(call("RtlTimeFieldsToTime", {BUF(0), BUF(1)}) & 0xFF, c.ok ? 1u : 0u) << c.f.year << "-" << c.f.month;
        // A refused date must leave the caller's time untouched.
        if (!c.ok) {
            EXPECT_EQ(bytes(BUF(1), 8), "ZZZZZZZZ");
        }
    }
    // Hours and the rest are taken as given: 99 h - 1 min + 77 s + 5000 ms past 2001-01-01.
    memcpy(host(BUF(0)), &cases[11].f, 16);
    call("RtlTimeFieldsToTime", {BUF(0), BUF(1)});
    int64_t t;
    memcpy(&t, host(BUF(1)), 8);
    EXPECT_EQ(t, (int64_t)126227808000000000ll + (99 * 3600000ll - 60000 + 77000 + 5000) * 10000);
}

TEST_F(Rtl, MemoryExports)
{
    // The two areas are 0x8000 apart, so the 0x3000 bytes used in each cannot overlap.
    const uint32_t a = BIG_VA, b = BIG_VA + 0x8000;
    for (uint32_t i = 0; i < 0x3000; i++)
        host(a)[i] = host(b)[i] = (char)(i * 7);
    EXPECT_EQ(call("RtlCompareMemory", {a, b, 0x3000}), 0x3000u);
    // Flips one bit well into the range. The result counts the equal bytes before the first
    // difference, which makes it the offset itself.
    host(b)[0x2345] ^= 1;
    EXPECT_EQ(call("RtlCompareMemory", {a, b, 0x3000}), 0x2345u);
    EXPECT_EQ(call("RtlCompareMemory", {a, b, 0}), 0u);

    // 0x1000 words are 0x4000 bytes, so this fills BUF(0) to BUF(3). Clearing word 0x900 later
    // moves the expected result to 0x900 * 4 = 0x2400.
    for (uint32_t i = 0; i < 0x1000; i++)
        ((uint32_t *)host(BUF(0)))[i] = 0xCAFEF00D;
    EXPECT_EQ(call("RtlCompareMemoryUlong", {BUF(0), 0x4000, 0xCAFEF00D}), 0x4000u);
    EXPECT_EQ(call("RtlCompareMemoryUlong", {BUF(0), 11, 0xCAFEF00D}), 8u);   // whole words only
    ((uint32_t *)host(BUF(0)))[0x900] = 0;
    EXPECT_EQ(call("RtlCompareMemoryUlong", {BUF(0), 0x4000, 0xCAFEF00D}), 0x2400u);

    memset(host(a), 'Z', 0x3000);
    // The start and the length are both odd, and of 0x1AB just the low byte 0xAB is used. The
    // range ends at a + 0x2801, so the bytes at a and a + 0x2802 must stay 'Z'.
    EXPECT_EQ(call("RtlFillMemory", {a + 1, 0x2801, 0x1AB}), 0u);
    EXPECT_EQ(bytes(a, 1), "Z");
    EXPECT_EQ(std::string(host(a + 1), 0x2801), std::string(0x2801, '\xAB'));
    EXPECT_EQ(bytes(a + 0x2802, 1), "Z");
    EXPECT_EQ(call("RtlZeroMemory", {a + 2, 0x1001}), 0u);
    EXPECT_EQ(std::string(host(a + 2), 0x1001), std::string(0x1001, '\0'));
    EXPECT_EQ(bytes(a + 0x1003, 1), "\xAB");
    // 10 bytes hold two whole words, stored low byte first as "ABCD". The last two bytes keep the
    // zeros from the call before.
    EXPECT_EQ(call("RtlFillMemoryUlong", {a, 10, 0x44434241}), 0u);
    EXPECT_EQ(bytes(a, 10), std::string("ABCDABCD\0\0", 10));

    // Overlapping moves longer than the host's copy chunk, both ways.
    for (int32_t shift : {3, -3, 0x900, -0x900}) {
        // A period of 251 does not line up with powers of two, so data copied from a wrong page or
        // chunk has different values. The pattern is written anew for each shift because the move
        // destroys it.
        for (uint32_t i = 0; i < 0x4000; i++)
            host(a)[i] = (char)(i % 251);
        uint32_t src = a + 0x1000, dst = src + shift;
        EXPECT_EQ(call("RtlMoveMemory", {dst, src, 0x1800}), 0u);
        for (uint32_t i = 0; i < 0x1800; i += 97)
            ASSERT_EQ((uint8_t)host(dst)[i], (0x1000 + i) % 251) << shift << " at " << i;
        // The loop's steps of 97 miss the last byte, so it is checked on its own.
        ASSERT_EQ((uint8_t)host(dst)[0x17FF], (0x1000 + 0x17FF) % 251);
    }
}

// A title buffer that runs into an unmapped page is the title's page fault: nothing is written, the export
// returns and the guest stops (it has no page-fault handler here).
TEST_F(Rtl, UnmappedBuffersFaultBeforeWriting)
{
    const uint32_t end = BIG_VA + BIG_LEN;
    memset(host(end - 0x100), 'Z', 0x100);
    // The first 0x100 bytes are mapped and the rest are not. The mapped part must still be all
    // 'Z', so the whole range has to be checked before the first write.
    EXPECT_EQ(call("RtlZeroMemory", {end - 0x100, 0x200}), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(std::string(host(end - 0x100), 0x100), std::string(0x100, 'Z'));
    EXPECT_TRUE(k->stop_requested);
    EXPECT_NE(strstr(k->stop_message, "RtlZeroMemory: the title's buffer"), nullptr) << k->stop_message;

    // Cleared before each further call, so that the stop seen afterwards belongs to that call.
    k->stop_requested = false;
    EXPECT_EQ(call("RtlMoveMemory", {end - 0x10, BUF(0), 0x20}), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(std::string(host(end - 0x10), 0x10), std::string(0x10, 'Z'));
    EXPECT_TRUE(k->stop_requested);

    k->stop_requested = false;
    ansi(REC(0), BUF(0), "abc", 8);
    set(REC(1), {0, 8, UNMAPPED_VA});
    EXPECT_EQ(call("RtlCopyString", {REC(1), REC(0)}), STATUS_ACCESS_VIOLATION);
    // Length is still 0: the record must not be updated when its buffer cannot be written.
    EXPECT_EQ(get(REC(1)), (Str{0, 8, UNMAPPED_VA}));
    EXPECT_TRUE(k->stop_requested);

    // A range that would cross 2^32 is refused, never wrapped.
    k->stop_requested = false;
    // 0xFFFFFF00 + 0x200 would wrap to 0x100 in 32 bits and make the end look lower than the
    // start.
    EXPECT_EQ(call("RtlFillMemory", {0xFFFFFF00u, 0x200, 1}), STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(k->stop_requested);
}

// The guest program calls the exports as a title does, through its import thunks, with the guest fast
// paths and without.
TEST(RtlGuest, ProgramPrintsItsResults)
{
    // Several lines repeat results tested directly above, now seen from guest code: c0000023 is
    // STATUS_BUFFER_TOO_SMALL, and the time line shows the same leap day as
    // TimeFieldsOfKnownDates. A change to an export's results has to keep both in step.
    expect_guest_lines(OMBRIX_GUEST_RTL_ISO, {
                                                 "rtl: init 5 6",
                                                 "rtl: compare 0 32 equal 1 0",
                                                 "rtl: append 0 HelloHELLO",
                                                 "rtl: append again c0000023 10",
                                                 "rtl: upper HELLO",
                                                 "rtl: unicode 0 10 12",
                                                 "rtl: back 0 5 6 HELLO",
                                                 "rtl: freed 0 0 00000000",
                                                 "rtl: upcase 178 401 138",
                                                 "rtl: integer BEEF -16",
                                                 "rtl: time 2000-2-29 12:38:16.789 weekday 2",
                                                 "rtl: round trip 1 1",
                                                 "rtl: 1900-02-29 0",
                                                 "rtl: status 2 5 2 317 0",
                                                 "guest: main returned 0",
                                             });
}
