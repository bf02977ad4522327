#include "hw/xbox/hle/util/arena.h"

#include <gtest/gtest.h>

static HleArena g_a;   // large: kept off the stack

static void expect_span(const HleArena *a, uint32_t i, uint32_t start, uint32_t end, uint32_t charged,
                        uint64_t value)
{
    const HleArenaSpan *s = &a->spans[(a->first + i) % HLE_ARENA_SPANS];
    EXPECT_EQ(s->start, start);
    EXPECT_EQ(s->end, end);
    EXPECT_EQ(s->charged, charged);
    EXPECT_EQ(s->value, value);
}

TEST(HleArena, AllocationsOfOneValueShareASpanAndAnEmptiedArenaRestartsAtZero)
{
    hle_arena_init(&g_a, 1000);
    EXPECT_EQ(hle_arena_alloc(&g_a, 400, 256, 5), 0u);
    EXPECT_EQ(hle_arena_alloc(&g_a, 300, 256, 5), 512u);
    ASSERT_EQ(g_a.count, 1u);
    expect_span(&g_a, 0, 0, 812, 812, 5);
    EXPECT_EQ(g_a.used, 812u);

    // Aligned to 1024 it would end at 1324, and nothing before the oldest span (at 0) is free.
    EXPECT_EQ(hle_arena_alloc(&g_a, 300, 256, 6), HLE_ARENA_NONE);
    EXPECT_EQ(g_a.head, 812u);
    hle_arena_retire(&g_a, 4);   // below the oldest span's value: frees nothing
    EXPECT_EQ(g_a.count, 1u);
    hle_arena_retire(&g_a, 5);
    EXPECT_EQ(g_a.count, 0u);
    EXPECT_EQ(g_a.used, 0u);
    EXPECT_EQ(hle_arena_alloc(&g_a, 300, 256, 6), 0u);
}

TEST(HleArena, ARangeThatDoesNotFitAtTheTailWrapsAndIsChargedTheSkippedBytes)
{
    hle_arena_init(&g_a, 1000);
    ASSERT_EQ(hle_arena_alloc(&g_a, 600, 1, 1), 0u);
    ASSERT_EQ(hle_arena_alloc(&g_a, 300, 1, 2), 600u);
    hle_arena_retire(&g_a, 1);   // one live span 600..900, head 900
    EXPECT_EQ(hle_arena_alloc(&g_a, 200, 4, 3), 0u);
    ASSERT_EQ(g_a.count, 2u);
    expect_span(&g_a, 1, 900, 200, 300, 3);
    EXPECT_EQ(g_a.used, 600u);
    // The free gap is now 200..600: 400 bytes fit, 401 do not.
    EXPECT_EQ(hle_arena_alloc(&g_a, 401, 1, 4), HLE_ARENA_NONE);
    EXPECT_EQ(hle_arena_alloc(&g_a, 400, 1, 4), 200u);
    EXPECT_EQ(hle_arena_alloc(&g_a, 1, 1, 4), HLE_ARENA_NONE);   // head met the oldest span: full
    hle_arena_retire(&g_a, 3);
    EXPECT_EQ(g_a.used, 400u);
    hle_arena_retire(&g_a, 4);
    EXPECT_EQ(g_a.used, 0u);
    EXPECT_EQ(g_a.head, 0u);
}

TEST(HleArena, RefusalsChangeNothing)
{
    hle_arena_init(&g_a, 1000);
    EXPECT_EQ(hle_arena_alloc(&g_a, 0, 4, 1), HLE_ARENA_NONE);
    EXPECT_EQ(hle_arena_alloc(&g_a, 1001, 4, 1), HLE_ARENA_NONE);
    EXPECT_EQ(hle_arena_alloc(&g_a, 10, 0, 1), HLE_ARENA_NONE);
    // An alignment near 4 GiB must not wrap into an offset that seems to fit.
    ASSERT_EQ(hle_arena_alloc(&g_a, 10, 1, 1), 0u);
    EXPECT_EQ(hle_arena_alloc(&g_a, 10, 0xFFFFFFF0u, 1), HLE_ARENA_NONE);
    EXPECT_EQ(g_a.head, 10u);
    EXPECT_EQ(g_a.used, 10u);
    // A request of the whole capacity fits only an empty arena.
    EXPECT_EQ(hle_arena_alloc(&g_a, 1000, 1, 2), HLE_ARENA_NONE);
    hle_arena_retire(&g_a, 1);
    EXPECT_EQ(hle_arena_alloc(&g_a, 1000, 1, 2), 0u);
}

TEST(HleArena, The1025thLiveSpanIsRefusedWithBytesFree)
{
    hle_arena_init(&g_a, 1 << 20);
    for (uint32_t i = 0; i < HLE_ARENA_SPANS; i++)
        ASSERT_EQ(hle_arena_alloc(&g_a, 16, 16, i + 1), i * 16);
    EXPECT_EQ(hle_arena_alloc(&g_a, 16, 16, HLE_ARENA_SPANS + 1), HLE_ARENA_NONE);
    EXPECT_EQ(hle_arena_alloc(&g_a, 16, 16, HLE_ARENA_SPANS), HLE_ARENA_SPANS * 16);   // merges
    hle_arena_retire(&g_a, 1);
    EXPECT_EQ(hle_arena_alloc(&g_a, 16, 16, HLE_ARENA_SPANS + 1), (HLE_ARENA_SPANS + 1) * 16);
}
