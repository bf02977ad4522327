// The cheat language: every refusal with its message, what accepted lines store (seen through runs
// against a small memory), and the runner's conditions, pointers, once-cheats and misses.
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "native/core/cheats.h"

namespace {

// 64 KiB of guest memory from 0x1000; everything else is unmapped. Counts the writes.
struct Mem {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    uint32_t writes = 0;
    // The callbacks get this back as their first argument. A copied Mem would still carry the
    // original's address here, so its runs would touch the other object's bytes; the tests
    // therefore use a Mem where it was made.
    NcCheatMem mem = {this, read, write};

    static bool read(void *u, uint32_t va, void *dst, uint32_t len)
    {
        Mem *m = (Mem *)u;
        // The sum is made in 64 bits: va 0xFFFFFFFF with len 4 would wrap to 3 in 32 bits and pass
        // the upper bound. The last address that can be read is 0x10FFF.
        if (va < 0x1000 || (uint64_t)va + len > 0x1000 + m->bytes.size())
            return false;
        memcpy(dst, &m->bytes[va - 0x1000], len);
        return true;
    }
    static bool write(void *u, uint32_t va, const void *src, uint32_t len)
    {
        Mem *m = (Mem *)u;
        if (va < 0x1000 || (uint64_t)va + len > 0x1000 + m->bytes.size())
            return false;
        memcpy(&m->bytes[va - 0x1000], src, len);
        // Counts calls, not bytes, and a refused write doesn't count.
        m->writes++;
        return true;
    }
    uint32_t u32(uint32_t va) const
    {
        // No range check here, unlike in read: va must be at least 0x1000 and leave four bytes
        // before the end. memcpy also allows an unaligned va.
        uint32_t v;
        memcpy(&v, &bytes[va - 0x1000], 4);
        return v;
    }
    void set32(uint32_t va, uint32_t v) { memcpy(&bytes[va - 0x1000], &v, 4); }
    void set8(uint32_t va, uint8_t v) { bytes[va - 0x1000] = v; }
};

// One cheat with these lines; the first refusal's message, "" when all were taken.
std::string compile(const std::vector<std::string> &lines, bool once = false)
{
    // The reset makes the new cheat number 0, the index the tests pass to nc_cheat_misses and
    // nc_cheat_set.
    nc_cheats_reset();
    nc_cheat_add("test", 1, once);
    for (const std::string &l : lines) {
        char msg[64] = "";
        if (!nc_cheat_line(l.c_str(), msg, sizeof msg))
            return msg;
    }
    return "";
}

}  // namespace

TEST(Cheats, RefusedLinesAndTheirMessages)
{
    std::string ifs8, ifs9;
    // Eight open ifs are accepted and the ninth is refused, so the pair pins the nesting limit.
    // The eight also stay unclosed, which no line reports as an error.
    std::vector<std::string> nine(9, "if8 0x1000 == 0");
    std::vector<std::string> eight(nine.begin(), nine.end() - 1);
    // Integer values may be spelled signed or unsigned within their width: w16 takes -32768 but
    // refuses 65536, and w8 takes -1 but refuses 300 and -129.
    const struct {
        std::vector<std::string> lines;
        const char *msg;
    } cases[] = {
        {{"w8 0x1000 300"}, "bad value"},
        {{"w8 0x1000 -129"}, "bad value"},
        {{"w16 0x1000 65536"}, "bad value"},
        {{"w32 0x1000 0x100000000"}, "bad value"},
        {{"w32 0x1000 0x"}, "bad value"},
        {{"wf 0x1000 x"}, "bad value"},
        {{"w24 0x1000 1"}, "unknown code"},
        {{"poke 0x1000 1"}, "unknown code"},
        {{"if 0x1000 == 1"}, "unknown code"},
        {{"w8f 0x1000 1"}, "unknown code"},
        {{"w8 [[[[[0x1000]]]]] 1"}, "bad address"},
        {{"w8 -0x1000 1"}, "bad address"},
        {{"w8 [0x1000 1"}, "bad address"},
        {{"w8 [0x1000]+ 4 1"}, "bad address"},
        {{"w8 0x 1"}, "bad address"},
        {{"if8 0x1000 =< 1"}, "bad comparison"},
        {{"if8 0x1000 1"}, "bad comparison"},
        {{"iff 0x1000 & 1"}, "& compares integers"},
        {{"if32 0x1000 == 5 then"}, "extra text"},
        {{"if32 0x1000 == 5 then", "end"}, "extra text"},
        {{"w32 0x1000 5 6"}, "extra text"},
        {{"if8 0x1000 == 1", "end now"}, "extra text"},
        {{"else"}, "no if to close"},
        {{"end"}, "no if to close"},
        {{"if8 0x1000 == 1", "end", "end"}, "no if to close"},
        {nine, "ifs nested too deep"},
        {eight, ""},
        {{"w8 [[[[0x1000]+4]-4]]+0x10 1"}, ""},
        {{"w8 0x1000 -1", "w16 0x1000 -32768", "w32 0x1000 4294967295", "wf 0x1000 -1.5e3", "wf 0x1000 nan"}, ""},
        {{"  # a comment", "", "#w8 nonsense", "W8 0x1000 1 # trailing comment", "If8 0x1000 & 0x81", "ELSE", "end"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines.back());
        EXPECT_EQ(compile(c.lines), c.msg);
    }
    // With the table emptied there is no cheat for a line to join, so even a well-formed one is
    // refused.
    nc_cheats_reset();
    char msg[64];
    EXPECT_FALSE(nc_cheat_line("w8 0x1000 1", msg, sizeof msg));
    EXPECT_STREQ(msg, "no cheat");
    EXPECT_FALSE(nc_cheat_line("w8 0x1000 1", nullptr, 0));   // no buffer: no message, no crash
}

TEST(Cheats, TableLimits)
{
    nc_cheats_reset();
    for (int i = 0; i < NC_CHEATS_MAX; i++)
        ASSERT_EQ(nc_cheat_add("c", 0, 0), i);
    EXPECT_EQ(nc_cheat_add("one too many", 1, 0), -1);
    EXPECT_EQ(nc_cheat_count(), (uint32_t)NC_CHEATS_MAX);
    // Lines are still taken after the refused cheat, right up to NC_CHEAT_OPS_MAX; the one after
    // that is turned down with a message of its own.
    for (int i = 0; i < NC_CHEAT_OPS_MAX; i++)
        ASSERT_TRUE(nc_cheat_line("w8 0x1000 1", nullptr, 0));
    char msg[64];
    EXPECT_FALSE(nc_cheat_line("w8 0x1000 1", msg, sizeof msg));
    EXPECT_STREQ(msg, "too many code lines");
    EXPECT_STREQ(nc_cheat_name(NC_CHEATS_MAX), "");
    EXPECT_FALSE(nc_cheat_on(-1));
    nc_cheat_set(-1, 1);   // ignored
    nc_cheats_reset();
    std::string long_name(100, 'n');
    nc_cheat_add(long_name.c_str(), 1, 0);
    EXPECT_EQ(std::string(nc_cheat_name(0)), long_name.substr(0, 63));
}

TEST(Cheats, WritesOnlyWhatDiffers)
{
    Mem m;
    m.set32(0x1000, 0xAAAAAAAA);
    ASSERT_EQ(compile({"w16 0x1000 0x12", "w8 4098 -1", "wf 0x1010 2.5"}), "");
    // The run returns the bytes written. In little-endian order w16 sets the low half to 0x0012
    // and w8 at 4098 (0x1002) sets the third byte to 0xFF, which leaves 0xAAFF0012.
    EXPECT_EQ(nc_cheats_run(&m.mem), 2u + 1u + 4u);
    EXPECT_EQ(m.u32(0x1000), 0xAAFF0012u);
    EXPECT_EQ(m.u32(0x1010), 0x40200000u);
    EXPECT_EQ(nc_cheats_run(&m.mem), 0u);   // already in place: nothing written
    EXPECT_EQ(m.writes, 3u);
}

TEST(Cheats, ConditionsAndElse)
{
    // Each case: the flag byte, then the byte the program leaves at 0x1100.
    const std::vector<std::string> prog = {
        "if8 0x1000 & 0x81",         // bits 0 and 7 both set
        "  if16 0x1002 >= 0x8000",   // unsigned
        "    w8 0x1100 1",
        "  else",
        "    w8 0x1100 2",
        "  end",
        "else",
        "  iff 0x1004 < -1",
        "    w8 0x1100 3",
        "  end",
        "  iff 0x1004 != 0",         // true for NaN
        "    w8 0x1101 4",
        "  end",
        "end",
    };
    // In the third row 0x80 lacks bit 0, so the outer else runs, and -2 is below -1 and not 0,
    // which stores 3 and 4. In the last row NaN fails < but passes !=, so 0 and 4 remain.
    const struct {
        uint8_t flag;
        uint16_t half;
        float f;
        uint8_t out0, out1;
    } cases[] = {
        {0x81, 0x8000, 0, 1, 0},
        {0xFF, 0x7FFF, 0, 2, 0},
        {0x80, 0x8000, -2, 3, 4},
        {0x01, 0x8000, 0, 0, 0},
        {0x00, 0, __builtin_nanf(""), 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        Mem m;
        m.set8(0x1000, c.flag);
        // Host index 2 is guest address 0x1002 and index 0x100 is 0x1100, as the array starts at
        // 0x1000.
        memcpy(&m.bytes[2], &c.half, 2);
        memcpy(&m.bytes[4], &c.f, 4);
        ASSERT_EQ(compile(prog), "");
        nc_cheats_run(&m.mem);
        EXPECT_EQ(m.bytes[0x100], c.out0);
        EXPECT_EQ(m.bytes[0x101], c.out1);
    }
}

TEST(Cheats, PointersAndMisses)
{
    Mem m;
    m.set32(0x1000, 0x2000);
    m.set32(0x2004, 0x3000);
    ASSERT_EQ(compile({"w32 [[0x1000]+4]-8 0xCAFE", "w32 [0x1010]+4 1", "w8 0x20000 1", "if8 0x20000 == 0",
                       "w8 0x1020 9", "end", "w8 0x1021 7"}),
              "");
    nc_cheats_run(&m.mem);
    EXPECT_EQ(m.u32(0x2FF8), 0xCAFEu);   // pointer at 0x1000, +4, pointer there, -8
    EXPECT_EQ(m.bytes[0x20], 0);          // the if missed: its body skipped
    EXPECT_EQ(m.bytes[0x21], 7);          // after its end, lines run again
    EXPECT_EQ(nc_cheat_misses(0), 3u);    // a zero pointer, an unmapped write, an unmapped if
    // Misses add up over runs: the same three lines miss again, 3 + 3 = 6.
    nc_cheats_run(&m.mem);
    EXPECT_EQ(nc_cheat_misses(0), 6u);
}

TEST(Cheats, OnceRunsUntilNoMissThenRestsUntilSwitchedOn)
{
    Mem m;
    ASSERT_EQ(compile({"w32 [0x1000]+0 5"}, true), "");
    nc_cheats_run(&m.mem);   // the pointer is 0: a miss, so still due
    EXPECT_EQ(nc_cheat_misses(0), 1u);
    m.set32(0x1000, 0x1800);
    nc_cheats_run(&m.mem);
    EXPECT_EQ(m.u32(0x1800), 5u);
    // A different value is planted so that a rewrite by the finished cheat would show.
    m.set32(0x1800, 9);
    nc_cheats_run(&m.mem);
    EXPECT_EQ(m.u32(0x1800), 9u);   // done: rests
    // Switching off and on makes a finished once-cheat due again, even with a run in between while
    // it is off.
    nc_cheat_set(0, 0);
    nc_cheats_run(&m.mem);
    nc_cheat_set(0, 1);
    nc_cheats_run(&m.mem);
    EXPECT_EQ(m.u32(0x1800), 5u);   // switched on again: runs once more
    EXPECT_TRUE(nc_cheat_on(0));
}
