#include "hw/xbox/hle/util/ring_records.h"

#include <gtest/gtest.h>

#include <cstring>

alignas(64) static uint8_t g_mem[8192];
static HleRing g_r;

TEST(HleRing, InitRefusesSizesThatAreSmallOrNotPowersOfTwoAndMisalignedMemory)
{
    EXPECT_EQ(hle_ring_init(&g_r, g_mem, 6000), -1);
    EXPECT_EQ(hle_ring_init(&g_r, g_mem, 2048), -1);
    EXPECT_EQ(hle_ring_init(&g_r, g_mem + 4, 4096), -1);
    EXPECT_EQ(hle_ring_init(&g_r, g_mem, 4096), 0);
    EXPECT_EQ(g_r.mask, 4095u);
}

TEST(HleRing, ARecordTakesItsHeaderAndPayloadPaddedTo8Bytes)
{
    const struct {
        uint32_t length, bytes;
    } cases[] = {{0, 8}, {1, 16}, {8, 16}, {1272, 1280}};
    for (auto c : cases) {
        ASSERT_EQ(hle_ring_init(&g_r, g_mem, 8192), 0);
        uint8_t *p = hle_ring_reserve(&g_r, op_state, c.length);
        ASSERT_EQ(p, g_mem + 8);
        EXPECT_EQ(g_r.write, c.bytes) << c.length;
        HleRingRecord h;
        memcpy(&h, g_mem, sizeof h);
        EXPECT_EQ(h.op, op_state);
        EXPECT_EQ(h.zero, 0);
        EXPECT_EQ(h.length, c.length);
    }
}

TEST(HleRing, PayloadsAboveHalfTheRingAreRefused)
{
    ASSERT_EQ(hle_ring_init(&g_r, g_mem, 4096), 0);
    EXPECT_EQ(hle_ring_reserve(&g_r, op_draw, 2049), nullptr);
    EXPECT_EQ(hle_ring_reserve(&g_r, op_draw, 2041), nullptr);   // a 2056-byte record
    EXPECT_EQ(hle_ring_reserve(&g_r, op_draw, 0xFFFFFFF9u), nullptr);   // its size must not wrap to 0
    EXPECT_NE(hle_ring_reserve(&g_r, op_draw, 2040), nullptr);
}

TEST(HleRing, ARecordThatWouldCrossTheEndStartsAtZeroAfterAFiller)
{
    ASSERT_EQ(hle_ring_init(&g_r, g_mem, 4096), 0);
    // Move every position to 16 bytes before the end: reserve, publish and consume a 4080-byte span.
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(hle_ring_reserve(&g_r, op_draw, 2040 - 8), nullptr);
        hle_ring_publish(&g_r);
        ASSERT_NE(hle_ring_peek(&g_r), nullptr);
        hle_ring_consume(&g_r);
    }
    ASSERT_EQ(g_r.write, 4080u);
    uint8_t *p = hle_ring_reserve(&g_r, op_clear, 24);
    EXPECT_EQ(p, g_mem + 8);
    HleRingRecord h;
    memcpy(&h, g_mem + 4080, sizeof h);
    EXPECT_EQ(h.op, op_filler);
    EXPECT_EQ(h.length, 8u);
    EXPECT_EQ(g_r.write, 4096u + 32);

    // Nothing is visible before the publish; then the filler is passed over.
    EXPECT_EQ(hle_ring_peek(&g_r), nullptr);
    hle_ring_publish(&g_r);
    EXPECT_EQ(hle_ring_used(&g_r), 48u);
    HleRingRecord *r = hle_ring_peek(&g_r);
    ASSERT_EQ((uint8_t *)r, g_mem);
    EXPECT_EQ(r->op, op_clear);
    hle_ring_consume(&g_r);
    EXPECT_EQ(hle_ring_used(&g_r), 0u);
}

TEST(HleRing, APublishedFillerAloneGivesNothingAndIsConsumed)
{
    ASSERT_EQ(hle_ring_init(&g_r, g_mem, 4096), 0);
    ASSERT_NE(hle_ring_reserve(&g_r, op_draw, 2032), nullptr);   // 2040 bytes: ends at 2040
    ASSERT_NE(hle_ring_reserve(&g_r, op_draw, 2024), nullptr);   // ends at 4072
    hle_ring_publish(&g_r);
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(hle_ring_peek(&g_r), nullptr);
        hle_ring_consume(&g_r);
    }
    ASSERT_NE(hle_ring_reserve(&g_r, op_draw, 24), nullptr);   // fills 4072..4096, starts at 0
    // Publish only up to the filler's end: the consumer sees a filler and nothing after it.
    g_r.publish.store(4096);
    EXPECT_EQ(hle_ring_peek(&g_r), nullptr);
    EXPECT_EQ(g_r.read.load(), 4096u);
    EXPECT_EQ(hle_ring_used(&g_r), 0u);
}

TEST(HleRing, AFullRingRefusesUntilTheConsumerFreesRoom)
{
    ASSERT_EQ(hle_ring_init(&g_r, g_mem, 4096), 0);
    for (int i = 0; i < 4; i++)
        ASSERT_NE(hle_ring_reserve(&g_r, op_draw, 1016), nullptr) << i;   // 1024-byte records
    EXPECT_EQ(hle_ring_reserve(&g_r, op_vis_begin, 0), nullptr);
    hle_ring_publish(&g_r);
    EXPECT_EQ(hle_ring_reserve(&g_r, op_vis_begin, 0), nullptr);   // published, not yet consumed
    ASSERT_NE(hle_ring_peek(&g_r), nullptr);
    hle_ring_consume(&g_r);
    EXPECT_EQ(g_r.read_seen, 0u);   // the producer looks at read only when its copy says full
    EXPECT_NE(hle_ring_reserve(&g_r, op_draw, 1016), nullptr);
    EXPECT_EQ(g_r.read_seen, 1024u);
}
