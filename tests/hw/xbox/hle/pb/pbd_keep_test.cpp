// The kept-range ring: more ranges than slots pending are merged, never dropped; every pending range is
// taken exactly once; the waiting side sees its ranges handled only after the decoder published them.
#include "hw/xbox/hle/pb/pbd_keep.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Half-open [lo, hi), held in 64 bits so that a range ending at 2^32 keeps an end above its start.
struct Range {
    uint64_t lo, hi;
};

// One taken range has to contain all of [lo, hi); two that only cover it together do not count.
bool covered(const std::vector<Range> &taken, uint64_t lo, uint64_t hi)
{
    for (const Range &r : taken)
        if (r.lo <= lo && hi <= r.hi)
            return true;
    return false;
}

std::vector<Range> take_all(HleKeepRing *k, uint32_t *upto)
{
    uint32_t a[HLE_KEEP_SLOTS], l[HLE_KEEP_SLOTS];
    uint32_t n = keep_take(k, a, l, upto);
    std::vector<Range> out;
    // The start is widened before the length is added: 0xFFFFF000 + 0x1000 gives 0x100000000,
    // where a 32-bit sum would wrap to 0.
    for (uint32_t i = 0; i < n; i++)
        out.push_back({a[i], (uint64_t)a[i] + l[i]});
    return out;
}

}   // namespace

TEST(PbdKeep, MoreRangesThanSlotsAreAllCoveredAndTakenOnce)
{
    HleKeepRing k;
    keep_init(&k);
    const uint32_t n = HLE_KEEP_SLOTS + 3;
    for (uint32_t i = 0; i < n; i++)
        keep_push(&k, 0x100000 * (i + 1), 0x1000);
    keep_push(&k, 0xFFFFF000u, 0x1000);   // ends at 2^32: merged without wrapping
    // Read after the last push, so the index stands for every range pushed above.
    uint32_t index = keep_wait_index(&k), upto = 0;
    EXPECT_FALSE(keep_handled(&k, index));
    std::vector<Range> taken = take_all(&k, &upto);
    EXPECT_EQ(taken.size(), HLE_KEEP_SLOTS);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_TRUE(covered(taken, 0x100000 * (i + 1), 0x100000 * (i + 1) + 0x1000)) << i;
    EXPECT_TRUE(covered(taken, 0xFFFFF000u, 0x100000000ull));
    // HLE_KEEP_SLOTS + 4 pushes went in, three past the slots from the loop and the one ending at
    // 2^32, so four had to merge.
    EXPECT_EQ(k.merged, 4u);
    // This empty take also rewrites upto, and keep_done below publishes that value.
    EXPECT_TRUE(take_all(&k, &upto).empty()) << "a taken range is never handed out again";
    EXPECT_FALSE(keep_handled(&k, index)) << "handled only once the decoder published it";
    keep_done(&k, upto, 42);
    EXPECT_TRUE(keep_handled(&k, index));
    EXPECT_EQ(k.value.load(), 42u);
    keep_done(&k, upto, 0);
    EXPECT_EQ(k.value.load(), 42u) << "a pass that wrote nothing back keeps the last value";
}

TEST(PbdKeep, ConcurrentPushesAndTakesLoseNothing)
{
    HleKeepRing k;
    keep_init(&k);
    const uint32_t n = 20000;
    std::vector<Range> taken;
    std::atomic<bool> stop{false};
    std::thread decoder([&] {
        uint32_t upto;
        while (!stop.load()) {
            std::vector<Range> t = take_all(&k, &upto);
            taken.insert(taken.end(), t.begin(), t.end());
            keep_done(&k, upto, 0);
        }
        // Ranges pushed after the loop's last take are still pending; stop is set after the final
        // push, so this take collects them all.
        std::vector<Range> t = take_all(&k, &upto);
        taken.insert(taken.end(), t.begin(), t.end());
    });
    for (uint32_t i = 0; i < n; i++)
        keep_push(&k, 0x1000 * i, 0x1000);
    stop.store(true);
    // Only the decoder thread touches taken until this join, so the vector needs no lock.
    decoder.join();
    // Merging can make the count smaller than the pushes; a larger one would mean a range was
    // handed out twice.
    EXPECT_LE(taken.size(), n);
    uint32_t missing = 0;
    for (uint32_t i = 0; i < n; i++)
        missing += !covered(taken, 0x1000ull * i, 0x1000ull * i + 0x1000);
    EXPECT_EQ(missing, 0u);
}
