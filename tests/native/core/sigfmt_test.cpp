/*
 * Runs nc_sig_format and snprintf on the same arguments and compares the texts, then checks by
 * hand what happens when the buffer is too small, where the two return different counts.
 */
#include "native/core/sigfmt.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

// The signal-safe formatter must agree with the C library on every form the fault paths use.
TEST(SigFormat, AgreesWithSnprintf)
{
    char want[128], got[128];
#define SAME(...)                                                        \
    do {                                                                 \
        snprintf(want, sizeof want, __VA_ARGS__);                        \
        nc_sig_format(got, sizeof got, __VA_ARGS__);                     \
        EXPECT_STREQ(got, want);                                         \
    } while (0)
    SAME("%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    SAME("%u %x %X %08x", 0u, 0xDEADBEEFu, 0xABCu, 0x1Fu);
    SAME("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x123456789ABCDEFul);
    SAME("%lld %llu %016llx %08llx", LLONG_MIN, ULLONG_MAX, 0xFEDCBA9876543210ull, 0x5ull);
    SAME("%zu %5d|", (size_t)12345, 42);
    // The star takes the width from an int argument: 4 and 0xAB give "00ab".
    SAME("%0*llx (%u)", 4, 0xABull, 2u);
    SAME("%0*llx", 16, 0x0123456789ABCDEFull);
    SAME("%s+%s %c%%", "name", "", 'z');
    SAME("%p %p", (void *)0x7FFF0000ABCDull, (void *)0x10);
    // The sign counts towards the width and comes before the zeros: "-0042".
    SAME("%05d %03d", -42, 7);
#undef SAME
}

TEST(SigFormat, CutsAtTheBufferAndKeepsTheTerminator)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The result is the number of characters kept, 7 here, where snprintf would return the full
    // length of 15.
    EXPECT_EQ(nc_sig_format(buf, sizeof buf, "%s-%08x", "abcdef", 0x1234u), 7u);
    EXPECT_STREQ(buf, "abcdef-");
    EXPECT_EQ(nc_sig_format(buf, 1, "abc"), 0u);
    EXPECT_STREQ(buf, "");
}
