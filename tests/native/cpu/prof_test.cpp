// How the profiler classifies a sampled program counter.
#include "native/cpu/translator.h"
#include "tests/native/cpu/x86_guest.h"

#include <cstdio>
#include <gtest/gtest.h>

// The calls below add samples to one tally, so counts build up and the report works in sixths: 1
// of 6 is 16.7%, 2 of 6 is 33.3%.
TEST(X86Prof, SamplesAreClassified)
{
    Guest *g = guest();
    ASSERT_TRUE(g);
    // A NOP is one byte long, so instruction n of the block sits at G_CODE + n and insns[3] must
    // be reported at G_CODE + 3.
    memset((void *)(uintptr_t)G_CODE, 0x90, 0x2000);
    nc_cpu_invalidate(g->cpu, G_CODE, 0x2000);
    Block *b = translate(g->cpu, G_CODE, false);
    uint64_t host = (uint64_t)(uintptr_t)b->host;
    uint64_t lo = (uint64_t)(uintptr_t)&guest_run, hi = lo + 0x1000;   // stands for the program image
    ProfTally t = {};
    prof_count(&t, g->cpu, host, false, false, lo, hi);   // the poll read: the block, no instruction
    EXPECT_EQ(t.code, 1u);
    EXPECT_EQ(t.blocks[G_CODE], 1u);
    EXPECT_TRUE(t.insns.empty());
    // The system op flag adds to the class and does not replace it: this sample also raises code
    // to 2.
    prof_count(&t, g->cpu, host + b->insns[3].host_off, false, true, lo, hi);
    EXPECT_EQ(t.insns[G_CODE + 3], 1u);
    EXPECT_EQ(t.in_sysop, 1u);
    prof_count(&t, g->cpu, (uint64_t)(uintptr_t)g->cpu->dispatch, false, false, lo, hi);
    EXPECT_EQ(t.stubs, 1u);
    // Offset 0x123 is counted under 0x120, as image offsets are grouped into ranges.
    prof_count(&t, g->cpu, lo + 0x123, false, false, lo, hi);
    EXPECT_EQ(t.offsets[0x120], 1u);
    prof_count(&t, g->cpu, (uint64_t)(uintptr_t)&fputs, false, false, lo, hi);
    EXPECT_EQ(t.other, 1u);
    EXPECT_EQ(t.modules.size(), 1u);
    prof_count(&t, g->cpu, host, true, false, lo, hi);   // idle wins over everything else
    EXPECT_EQ(t.idle, 1u);
    EXPECT_EQ(t.code, 2u);
    EXPECT_EQ(t.samples, 6u);
    testing::internal::CaptureStderr();
    prof_report(&t, g->cpu);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Morvo-prof: 6 samples: idle (waiting for an interrupt) 16.7%; busy: translated code 33.3%, "
                       "stubs 16.7%, morvo.exe 16.7%, other modules 16.7% (in system ops 16.7%)"),
              std::string::npos)
        << out;
    // Both code samples share this block, but only one hit an instruction.
    EXPECT_NE(out.find("  guest block 10000 33.3%"), std::string::npos) << out;
    EXPECT_NE(out.find("  insn 00010003 16.7%  nop"), std::string::npos) << out;
}
