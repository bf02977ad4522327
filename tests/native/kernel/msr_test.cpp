#include "native/kernel/msr.h"

#include <gtest/gtest.h>

#include "native/cpu/cpu.h"
#include "tests/native/kernel/guest_console.h"

// Power-on values and kinds: what a Pentium III at 5.5 x 133 MHz answers, what it keeps, and what faults.
TEST(Msr, RegistersOfTheConsolesProcessor)
{
    nc_msr_reset();
    NcFrame frame = {};
    frame.tsc_ratio = 1ull << 32;
    struct Case {
        uint32_t index;
        bool has;           // RDMSR answers
        uint64_t value;     // power-on value
        bool writable;      // WRMSR keeps what it is given
    } cases[] = {
        {NC_MSR_PLATFORM_ID, true, 4ull << 50, false},
        {NC_MSR_APIC_BASE, true, 0xFEE00900, true},
        {NC_MSR_EBL_CR_POWERON, true, 0x01040000, false},
        {NC_MSR_BIOS_SIGN, true, 0x0Aull << 32, true},
        {NC_MSR_MTRR_CAP, true, 0x508, false},
        {0x200, true, 0x6, true},                   // variable MTRR 0: RAM, write-back
        {0x201, true, 0xFFC000800ull, true},        // its mask: 64 MiB, valid
        {0x20F, true, 0, true},
        {0x250, true, 0x0606060606060606ull, true},
        {0x26F, true, 0, true},
        {0x277, true, 0x0007040600070406ull, true},
        {NC_MSR_MTRR_DEF_TYPE, true, 0xC00, true},
        {0x174, true, 0, true},
        {0x179, true, 0x105, false},
        {0x413, true, 0, true},
        {0x1DE, true, 0, false},
        // Not on this processor: later families' registers and gaps between the rows.
        {0x002, false, 0, false},
        {0x011, false, 0, false},
        {0x03A, false, 0, false},
        {0x1A0, false, 0, false},
        {0x210, false, 0, false},
        {0x414, false, 0, false},
        {0xC0000080, false, 0, false},
        {0xFFFFFFFF, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        uint64_t v = 0x5A5A;
        ASSERT_EQ(nc_msr_read(&frame, c.index, &v), c.has);
        if (!c.has) {
            EXPECT_FALSE(nc_msr_write(&frame, c.index, 1));
            continue;
        }
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(nc_msr_write(&frame, c.index, 0x123456789ull), c.writable);
        ASSERT_TRUE(nc_msr_read(&frame, c.index, &v));
        EXPECT_EQ(v, c.writable ? 0x123456789ull : c.value);
    }
    nc_msr_reset();   // and everything is back
    uint64_t v;
    ASSERT_TRUE(nc_msr_read(&frame, NC_MSR_APIC_BASE, &v));
    EXPECT_EQ(v, 0xFEE00900u);
}

// The counter reads as the translated RDTSC does: (host cycles - base) scaled by the frame's ratio; a
// write moves the base so the counter runs on from the value written.
TEST(Msr, TheTimeStampCounterFollowsTheFrame)
{
    NcFrame frame = {};
    frame.tsc_ratio = 3ull << 31;   // 1.5 guest cycles per host cycle
    frame.tsc_base = nc_cpu_host_cycles();
    uint64_t a, b;
    ASSERT_TRUE(nc_msr_read(&frame, NC_MSR_TSC, &a));
    ASSERT_TRUE(nc_msr_read(&frame, NC_MSR_TSC, &b));
    EXPECT_LE(a, b);
    EXPECT_LT(b, 1ull << 40);   // counted from the base, not the host's boot
    ASSERT_TRUE(nc_msr_write(&frame, NC_MSR_TSC, 1ull << 50));
    ASSERT_TRUE(nc_msr_read(&frame, NC_MSR_TSC, &a));
    EXPECT_GE(a, 1ull << 50);
    EXPECT_LT(a, (1ull << 50) + (1ull << 36));
}

// A title reads the registers as its start-up does, writes an MTRR, reads the counter between two RDTSC
// and meets a register the processor lacks inside __try: the exception reaches its handler.
TEST(MsrGuest, ATitleReadsAndWritesTheProcessorsRegisters)
{
    expect_guest_lines(OMBRIX_GUEST_MSR_ISO, {
        "msr platform 0010000000000000",
        "msr apic 00000000fee00900",
        "msr poweron 0000000001040000",
        "msr microcode 0000000a00000000",
        "msr mtrrcap 0000000000000508",
        "msr mtrr0 0000000000000006",
        "msr mtrr0mask 0000000ffc000800",
        "msr mtrrdef 0000000000000c00",
        "msr clock 733 MHz",
        "msr mtrr1 00000000f0000001",
        "msr mtrr1mask 0000000ff8000800",
        "msr tsc between two rdtsc",
        "msr 1a0 faults c0000096",
        "msr write 2a faults c0000096",
        "guest: main returned 0",
    });
}
