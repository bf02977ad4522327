#include "native/core/rec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Inner {
    uint16_t a;
    uint32_t b;
};
const NcField k_inner_fields[] = {
    NC_FIELD(Inner, a, NC_FIELD_U16, 1, 1),
    NC_FIELD(Inner, b, NC_FIELD_U32, 1, 2),
};
const NcRec k_inner = NC_REC(Inner, k_inner_fields);

struct Outer {
    uint32_t x;
    uint8_t name[3];
    Inner in[2];
    uint64_t added;     // since 2
    uint32_t retired;   // until 3
    Inner none[1];      // count 0 below
};
NcField k_outer_fields[] = {
    NC_FIELD(Outer, x, NC_FIELD_U32, 1, 1),
    NC_FIELD(Outer, name, NC_FIELD_U8, 3, 1),
    NC_FIELD_SUB(Outer, in, k_inner, 2, 1),
    NC_FIELD(Outer, added, NC_FIELD_U64, 1, 2),
    NC_FIELD(Outer, retired, NC_FIELD_U32, 1, 1),
    {"none", (uint32_t)offsetof(Outer, none), NC_FIELD_REC, sizeof(Inner), 0, 1, 0, &k_inner},
};
const NcRec k_outer = NC_REC(Outer, k_outer_fields);

}  // namespace

TEST(StateBuf, GrowsByDoublingFromFourKiBAndAZeroPutAllocatesNothing)
{
    NcBuf buf = {};
    nc_buf_put(&buf, "", 0);
    EXPECT_EQ(buf.data, nullptr);
    static uint8_t big[5000];
    nc_buf_put(&buf, big, sizeof big);
    EXPECT_EQ(buf.capacity, 8192u);
    EXPECT_EQ(buf.length, 5000u);
    nc_buf_free(&buf);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.length, 0u);
}

TEST(StateBuf, AFailedBufferIgnoresEveryLaterPut)
{
    NcBuf buf = {};
    nc_buf_put(&buf, "abcd", 4);
    buf.failed = true;
    nc_buf_put(&buf, "efgh", 4);
    EXPECT_EQ(buf.length, 4u);
    nc_buf_free(&buf);
}

TEST(StateRd, AShortReadZeroFillsAndEveryLaterReadFails)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    NcRd rd = nc_rd_make(data, sizeof data);
    uint8_t out[8];
    memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(nc_rd_get(&rd, out, 8));
    EXPECT_TRUE(rd.overrun);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0);
    EXPECT_FALSE(nc_rd_get(&rd, out, 1));
    EXPECT_EQ(nc_rd_ptr(&rd, 1), nullptr);
}

TEST(StateRec, FieldsFollowTheirVersionsAndNestedRecordsKeepTheirOwn)
{
    k_outer_fields[4].until = 0;
    Outer o = {7, {'a', 'b', 'c'}, {{1, 2}, {3, 4}}, 99, 5, {}};
    NcBuf buf = {};
    nc_rec_put(&buf, &k_outer, &o);
    // x 4, name 3, two inner records 6 each, added 8, retired 4; the empty array writes nothing.
    ASSERT_EQ(buf.length, 4u + 3 + 12 + 8 + 4);
    EXPECT_EQ(nc_rec_stored_size(&k_outer, 2), buf.length);

    Outer back = {};
    NcRd rd = nc_rd_make(buf.data, buf.length);
    nc_rec_get(&rd, &k_outer, &back, 2);
    EXPECT_FALSE(rd.overrun);
    EXPECT_EQ(rd.pos, buf.length);
    EXPECT_EQ(back.x, 7u);
    EXPECT_EQ(memcmp(back.name, "abc", 3), 0);
    EXPECT_EQ(back.in[1].b, 4u);
    EXPECT_EQ(back.added, 99u);

    // A version-1 record has neither "added" nor the inner "b": both keep the caller's defaults.
    NcBuf v1 = {};
    uint8_t bytes[4 + 3 + 2 + 2 + 4] = {7, 0, 0, 0, 'x', 'y', 'z', 1, 0, 3, 0, 5, 0, 0, 0};
    nc_buf_put(&v1, bytes, sizeof bytes);
    Outer def = {};
    def.added = 1234;
    def.in[0].b = 55;
    rd = nc_rd_make(v1.data, v1.length);
    nc_rec_get(&rd, &k_outer, &def, 1);
    EXPECT_FALSE(rd.overrun);
    EXPECT_EQ(def.added, 1234u);
    EXPECT_EQ(def.in[0].b, 55u);
    EXPECT_EQ(def.in[1].a, 3u);
    EXPECT_EQ(def.retired, 5u);

    // Retired from version 3: skipped in a version-2 section, absent from a version-3 one, never written.
    k_outer_fields[4].until = 3;
    Outer r = {};
    r.retired = 77;
    rd = nc_rd_make(buf.data, buf.length);
    nc_rec_get(&rd, &k_outer, &r, 2);
    EXPECT_EQ(rd.pos, buf.length);
    EXPECT_EQ(r.retired, 77u);
    NcBuf v3 = {};
    nc_rec_put(&v3, &k_outer, &o);
    EXPECT_EQ(v3.length, buf.length - 4);
    rd = nc_rd_make(v3.data, v3.length);
    nc_rec_get(&rd, &k_outer, &r, 3);
    EXPECT_EQ(rd.pos, v3.length);
    EXPECT_FALSE(rd.overrun);
    k_outer_fields[4].until = 0;

    // Cut short: the missing member reads as zeros and the reader overruns.
    Outer cut = {};
    cut.added = 5;
    rd = nc_rd_make(buf.data, buf.length - 10);
    nc_rec_get(&rd, &k_outer, &cut, 2);
    EXPECT_TRUE(rd.overrun);
    EXPECT_EQ(cut.added, 0u);
    nc_buf_free(&buf);
    nc_buf_free(&v1);
    nc_buf_free(&v3);
}

TEST(StateFail, TheFirstDetailOfALoadWins)
{
    nc_state_fail_clear();
    nc_state_fail("first %d", 1);
    nc_state_fail("second");
    EXPECT_STREQ(nc_state_fail_text(), "first 1");
    nc_state_fail_clear();
    EXPECT_STREQ(nc_state_fail_text(), "");
}

// A bool field is one byte of 0 or 1 in the file; any other byte is damage (in memory it would be a bool
// the compiler may treat as neither), so the record reads as false and the reader fails like a cut one.
TEST(StateRec, ABoolByteOtherThanZeroOrOneIsDamage)
{
    struct Flags {
        bool on[2];
    };
    static const NcField fields[] = {NC_FIELD(Flags, on, NC_FIELD_BOOL, 2, 1)};
    static const NcRec rec = NC_REC(Flags, fields);
    for (uint8_t second : {0, 1, 2, 0xFF}) {
        SCOPED_TRACE(second);
        const uint8_t data[2] = {1, second};
        NcRd rd = nc_rd_make(data, sizeof data);
        Flags f = {};
        nc_rec_get(&rd, &rec, &f, 1);
        EXPECT_EQ(rd.overrun, second > 1);
        EXPECT_TRUE(f.on[0]);
        EXPECT_EQ(f.on[1], second == 1);
    }
}
