/*
 * Checks the bounded string copy, the bounded append and the byte search against tables of inputs
 * and exact results. The rows run on a fresh buffer or a constant haystack, so they don't affect
 * one another.
 */
#include "native/compat/compat.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(CompatStr, Strlcpy)
{
    struct Case {
        const char *src;
        size_t size;
        const char *dst;   // what the 8-byte buffer holds afterwards, starting as "#######"
    };
    const Case cases[] = {
        {"abc", 8, "abc"},
        {"abcdefgh", 8, "abcdefg"},
        {"abcdefghijk", 4, "abc"},
        {"abc", 1, ""},
        {"abc", 0, "#######"},   // size 0 writes nothing
        {"", 8, ""},
    };
    for (const Case &c : cases) {
        char buf[8] = "#######";
        // The result is the whole source length even when the copy is cut: "abcdefghijk" with size
        // 4 leaves "abc" and returns 11, which lets a caller detect the cut.
        EXPECT_EQ(nc_strlcpy(buf, c.src, c.size), strlen(c.src)) << c.src << " " << c.size;
        EXPECT_STREQ(buf, c.dst) << c.src << " " << c.size;
    }
}

TEST(CompatStr, Strlcat)
{
    struct Case {
        const char *dst, *src;
        size_t size;
        size_t result;
        const char *after;
    };
    // The result is the initial length, capped at size, plus the source length: "ab" and
    // "cdefghij" give 2 + 8 = 10 although 7 characters fit into size 8.
    const Case cases[] = {
        {"ab", "cd", 8, 4, "abcd"},
        {"ab", "cdefghij", 8, 10, "abcdefg"},
        {"abcdefg", "x", 8, 8, "abcdefg"},
        {"abcd", "xyz", 4, 7, "abcd"},   // no terminator within size: initial length counts only to size
        {"abcd", "xyz", 0, 3, "abcd"},
        {"", "xyz", 2, 3, "x"},
    };
    for (const Case &c : cases) {
        char buf[16] = {};
        strcpy(buf, c.dst);
        EXPECT_EQ(nc_strlcat(buf, c.src, c.size), c.result) << c.dst << "+" << c.src << " " << c.size;
        EXPECT_STREQ(buf, c.after) << c.dst << "+" << c.src << " " << c.size;
    }
}

TEST(CompatStr, Memmem)
{
    static const char hay[] = "abcabcabd";
    struct Case {
        const char *needle;
        size_t nlen;
        size_t hlen;
        long at;   // -1: no match
    };
    const Case cases[] = {
        {"", 0, 9, 0},
        {"", 0, 0, 0},
        {"abd", 3, 9, 6},
        {"abc", 3, 9, 0},
        {"cab", 3, 9, 2},
        {"abd", 3, 8, -1},          // the match would end past the given length
        {"abcabcabdx", 10, 9, -1},  // longer than the haystack
        {"\0", 1, 10, 9},           // bytes, not strings
        {"x", 1, 9, -1},
    };
    for (const Case &c : cases) {
        // The array holds nine letters and a terminator, so a length of 10 is still in bounds and
        // lets the zero-byte needle match at 9.
        void *r = nc_memmem(hay, c.hlen, c.needle, c.nlen);
        if (c.at < 0)
            EXPECT_EQ(r, nullptr) << c.needle;
        else
            EXPECT_EQ(r, (const void *)(hay + c.at)) << c.needle;
    }
}
