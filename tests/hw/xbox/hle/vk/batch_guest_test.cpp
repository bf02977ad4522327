// A guest program draws many small strips, fans and line strips, then quads, triangle lists and indexed
// triangles under a depth test, each its own begin/end, once with batching on and once with it off: the
// pictures of the game window are the same, the statistics line shows the draws joined into batches, and
// the Vulkan validation layer stays quiet.
#include "tests/support/guest_shot.h"
#include "tests/support/settings_env.h"

#include <cstdlib>
#include <regex>
#include <string>

namespace {

uint32_t rgb(uint32_t i)
{
    return (i * 53u % 256u) << 16 | (255u - i * 29u % 256u) << 8 | (i * 97u % 256u);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The sums of " batches=N of M draws" over the statistics lines of a log.
std::pair<uint64_t, uint64_t> batch_sums(const std::string &log)
{
    std::pair<uint64_t, uint64_t> sum{0, 0};
    const std::regex re(" batches=([0-9]+) of ([0-9]+) draws");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        sum.first += std::stoull((*it)[1]);
        sum.second += std::stoull((*it)[2]);
    }
    return sum;
}

}   // namespace

TEST(BatchGuest, ManyStripsAndListsDrawTheSamePicturesWithBatchingOnAndOff)
{
    const std::vector<ShotProbe> probes = {
        {"triangle strip", 8, 8, rgb(0)},
        {"fan", 16 * 5 + 8, 16 + 8, rgb(40 + 5)},
        {"between cells", 16 * 7 + 15, 16 + 8, 0},
        {"the later of two overlapping strips", 16 * 10 + 8, 29 * 16 + 8, rgb(29 * 40 + 10)},
    };
    const std::vector<ShotProbe> list_probes = {
        {"a quad alone", 6, 6, rgb(0)},
        {"the nearer of two quads, drawn first", 20, 6, rgb(0)},
        {"the nearer of two quads, drawn later", 54, 6, rgb(3)},
        {"a triangle list", 6, 10 * 16 + 6, rgb(400)},
        {"under a spare vertex and the next list's first two", 36, 10 * 16 + 15, 0},
        {"indexed triangles", 92, 20 * 16 + 6, rgb(805)},
        {"the earlier of two at one depth", 100, 20 * 16 + 6, rgb(805)},
    };
    ShotPicture pic[2], lists[2];
    std::pair<uint64_t, uint64_t> sums[2];
    for (int off = 0; off < 2; off++) {
        SCOPED_TRACE(off ? "batching off" : "batching on");
        if (off)
            test_env("MORVO_HLE_BATCH", "0");
        GuestShots g(OMBRIX_GUEST_STRIPS_ISO);
        pic[off] = g.shot("strips", probes);
        ASSERT_TRUE(pic[off].ok()) << g.err();
        EXPECT_EQ(shot_check(pic[off], probes), "");
        lists[off] = g.shot("lists", list_probes);
        ASSERT_TRUE(lists[off].ok()) << g.err();
        EXPECT_EQ(shot_check(lists[off], list_probes), "");
        // Two more statistics lines after the pictures: the second they were drawn in has been printed.
        EXPECT_TRUE(g.child->wait_for("shot: lists taken"));
        size_t lines = count(g.err(), "Morvo-hle-emit: ");
        wait_until([&] { return count(g.err(), "Morvo-hle-emit: ") >= lines + 2; }, TEST_HANG_MS, 20000);
        std::string log = g.err();
        EXPECT_NE(log.find(off ? "strip batching off\n" : "strip batching on"), std::string::npos);
        sums[off] = batch_sums(log);
        EXPECT_EQ(vk_layer_errors(), "");
    }
    EXPECT_EQ(pic[0].bytes, pic[1].bytes) << "the pictures with and without batching";
    EXPECT_EQ(lists[0].bytes, lists[1].bytes) << "the pictures of lists with and without batching";
    EXPECT_EQ(sums[1].second, 0u);
    // 1200 strips, fans and line strips in rows of 40: nearly all joined, in a few batches a row.
    EXPECT_GE(sums[0].second, 1000u) << "draws joined";
    EXPECT_LE(sums[0].first, 120u) << "batches";
}
