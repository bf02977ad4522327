// Diagnostics of the GPU front end: the program-counter histogram and its report, memory peeks over a
// small fake guest memory, the register log, and the profiling report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hw/xbox/hle/diag.h"
#include "hw/xbox/hle/util/prof.h"
#include "native/hle/host.h"
#include "tests/support/settings_env.h"

namespace {

// Guest virtual 0x1000..0x1FFF is readable; a word at 0x1100 points at 0x1200.
std::vector<uint8_t> g_mem;

int fake_read(uint32_t va, void *buf, size_t len)
{
    if (va < 0x1000 || (uint64_t)va + len > 0x2000)
        return -1;
    memcpy(buf, g_mem.data() + (va - 0x1000), len);
    return 0;
}

void fill_mem()
{
    g_mem.assign(0x1000, 0);
    for (uint32_t i = 0; i < 0x1000; i += 4) {
        uint32_t w = (i / 4) % 3 ? 0x1000 + i : 0;   // every third word zero
        memcpy(g_mem.data() + i, &w, 4);
    }
    uint32_t ptr = 0x1200;
    memcpy(g_mem.data() + 0x100, &ptr, 4);
}

uint32_t pch_index(uint32_t pc)
{
    return (pc * 0x9E3779B1u) >> 20;
}

std::string report()
{
    char line[640];
    hle_diag_pch_report(line, sizeof line);
    return line;
}

TEST(HleDiag, HistogramListsTheMostFrequentPcsAndEmptiesItself)
{
    hle_diag_pch_reset();
    for (uint32_t pc : {0x10FFFu, 0x80001000u, 0u})
        hle_diag_pch_sample(pc);   // below title code or in the upper half
    for (int i = 0; i < 5; i++)
        hle_diag_pch_sample(0x30000);
    for (int i = 0; i < 3; i++)
        hle_diag_pch_sample(0x20000);
    hle_diag_pch_sample(0x11000);
    EXPECT_EQ(report(), "pchist samples=12 kernel/other=3: 00030000:5 00020000:3 00011000:1");
    EXPECT_EQ(report(), "pchist samples=0 kernel/other=0:");

    // Seventeen pcs of one hash index: the sixteen probes fill up and the seventeenth is dropped, even
    // though it is sampled most.
    std::vector<uint32_t> same;
    for (uint32_t pc = 0x11000; same.size() < 17; pc++)
        if (pch_index(pc) == pch_index(0x11000))
            same.push_back(pc);
    for (size_t i = 0; i < 16; i++)
        hle_diag_pch_sample(same[i]);
    hle_diag_pch_sample(same[16]);
    hle_diag_pch_sample(same[16]);
    std::string r = report();
    EXPECT_EQ(r.find(":2"), std::string::npos) << r;
    char first[32];
    snprintf(first, sizeof first, ": %08x:1 %08x:1", same[0], same[1]);   // ties: the lower entry first
    EXPECT_NE(r.find(first), std::string::npos) << r;
    EXPECT_EQ(std::count(r.begin(), r.end(), ' '), 2 + 12) << r;        // the header's two, then 12 entries
}

TEST(HleDiag, PeeksCountAndDumpGuestWords)
{
    fill_mem();
    struct Case {
        const char *list;
        const char *want;
    };
    const Case cases[] = {
        {"#1000:4:9", "Morvo-hle-hooks: peekcount 00001000: 6/9\n"},
        {"#1004", "Morvo-hle-hooks: peekcount 00001004: 1/1\n"},
        {"#1000:4:0", "Morvo-hle-hooks: peekcount 00001000: 0/0\n"},
        {"#1000:0:5000", "Morvo-hle-hooks: peekcount 00001000: 0/4096\n"},
        {"1000:20",
         "Morvo-hle-hooks: peek 00001000: 00000000 00001004 00001008 00000000 00001010 00001014 00000000 0000101c\n"},
        {"*1100:8",
         "Morvo-hle-hooks: peek 00001200: 00001200 00000000 00001208 0000120c 00000000 00001214 00001218 00000000\n"},
        {"1ff0:21,1000:0",   // words past the readable end show as 0; a length of 0 dumps nothing
         "Morvo-hle-hooks: peek 00001ff0: 00000000 00001ff4 00001ff8 00000000 00000000 00000000 00000000 00000000\n"
         "Morvo-hle-hooks: peek 00002010: 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"},
        {"*3000,,zz", ""},   // an unreadable pointer, an empty item, no number
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        testing::internal::CaptureStderr();
        hle_diag_peek(c.list, fake_read);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
    testing::internal::CaptureStderr();
    hle_diag_peek("1000:5000", fake_read);   // held to 1024 bytes: 32 lines
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 32);
}

TEST(HleDiag, RegisterLogNeedsReadableCodeAndStackForMoreThanItsFirstLine)
{
    fill_mem();
    HleHostCpu cpu = {};
    cpu.pc = 0x1010;
    cpu.esp = 0x1800;
    cpu.eflags = 0x202;
    cpu.eax = 0xA;
    cpu.ebp = 0xB;
    testing::internal::CaptureStderr();
    hle_diag_pclog(&cpu, fake_read);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Morvo-hle-hooks: pc=00001010 esp=00001800 if=1 halted=0\n");
    EXPECT_NE(out.find("code@pc-16 0000000004100000081000000000000010100000"), std::string::npos) << out;
    EXPECT_NE(out.find("stack 00001800 00000000 00001808 0000180c "), std::string::npos) << out;
    EXPECT_NE(out.find("eax=0000000a ecx=00000000 edx=00000000 ebx=00000000 esi=00000000 edi=00000000 ebp=0000000b\n"),
              std::string::npos)
        << out;
    cpu.esp = 0x1FC0;   // 128 bytes of stack leave readable memory
    testing::internal::CaptureStderr();
    hle_diag_pclog(&cpu, fake_read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Morvo-hle-hooks: pc=00001010 esp=00001fc0 if=1 halted=0\n");
}

TEST(HleProf, ReportShowsTheTimeAndEventsSinceTheLastOne)
{
    test_env("MORVO_HLE_PROF", nullptr);
    hle_prof_init();
    EXPECT_GT(g_hle_prof_ns_per_tick.load(), 0.0);
    testing::internal::CaptureStderr();
    hle_prof_diag();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    test_env("MORVO_HLE_PROF", "1");
    hle_prof_init();
    test_env("MORVO_HLE_PROF", nullptr);
    hle_prof_diag();   // the previous values start from here
    g_hle_prof_ns_per_tick = 2.0;
    g_hle_prof_ns[HLE_PROF_BACK] += 1500000;
    g_hle_prof_cnt[HLE_PROF_BACK] += 3;
    g_hle_prof_ns[HLE_PROF_SUBMIT] += 50000;
    g_hle_prof_cnt[HLE_PROF_SUBMIT] += 1;
    testing::internal::CaptureStderr();
    hle_prof_diag();
    hle_prof_diag();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Morvo-hle-prof: back=3.0ms(3) submit=0.1ms(1)\n"
                                                      "Morvo-hle-prof: back=0.0ms(0) submit=0.0ms(0)\n");
}

}   // namespace
