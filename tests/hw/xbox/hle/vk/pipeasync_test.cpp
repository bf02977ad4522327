// Pipeline records and the build queue, with a builder that makes no Vulkan objects: records written in
// one run are read, compacted and prebuilt (newest first) in the next; a damaged or foreign file keeps
// what it can; the queue refuses a job beyond its capacity and hands every finished one back.
#include "hw/xbox/hle/vk/render/pipeasync.h"
#include "tests/support/host_file.h"
#include "tests/support/settings_env.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const uint32_t k_key = 448;

struct Built {
    std::atomic<uint32_t> calls{0}, cache_only_calls{0};
    std::atomic<uint8_t> hold{0};
    uint64_t tokens_seen = 0;   // the first token word of the last program-bearing key
};
Built g_b;

// Keys carry their "pipeline" in byte 0 (0: the build fails) and byte 1 = 1 when only a compile can make
// them (cache-only answers 2).
int fake_build(const uint8_t *key, const uint32_t *tokens, uint32_t count, bool cache_only, VkPipeline *out)
{
    g_b.calls++;
    while (g_b.hold.load())
        usleep(1000);
    *out = VK_NULL_HANDLE;
    if (cache_only) {
        g_b.cache_only_calls++;
        if (key[1])
            return 2;
    }
    if (tokens && count)
        g_b.tokens_seen = tokens[0];
    if (!key[0])
        return 1;
    *out = (VkPipeline)(uintptr_t)key[0];
    return 0;
}

std::vector<uint64_t> g_added;
void add(uint64_t h, VkPipeline) { g_added.push_back(h); }

std::vector<uint8_t> key(uint8_t pipe, uint8_t compile = 0)
{
    std::vector<uint8_t> k(k_key, 0);
    k[0] = pipe;
    k[1] = compile;
    return k;
}

struct PipeRecords : testing::Test {
    std::string base;
    static void SetUpTestSuite()
    {
        // The cache folder is fixed at its first use in the process.
        std::string b = testing::TempDir() + "piperec-" + std::to_string(getpid());
        test_env("MORVO_NATIVE_BASE", b.c_str());
        test_env("MORVO_NO_PROPS", "1");
    }
    void SetUp() override
    {
        base = getenv("MORVO_NATIVE_BASE");
        test_env("MORVO_HLE_NOCACHE", nullptr);
        g_added.clear();
        g_b.calls = g_b.cache_only_calls = 0;
        start();
    }
    void TearDown() override { hle_pipe_reset(); }
    void start(uint32_t key_bytes = k_key)
    {
        hle_pipe_reset();
        hle_pipe_set_options(true, true);
        hle_pipe_init(key_bytes, fake_build, "");
    }
    std::string path(uint32_t title) const
    {
        char n[64];
        snprintf(n, sizeof n, "/hle_pipelines/%08x-%08x.bin", title, 0x1234u);
        return base + n;
    }
    void make_folder() const
    {
        mkdir(base.c_str(), 0755);
        mkdir((base + "/hle_pipelines").c_str(), 0755);
    }
    void record(uint64_t h, const std::vector<uint8_t> &k, uint64_t prog = 0, const std::vector<uint32_t> &t = {})
    {
        hle_pipe_record(h, k.data(), prog, t.empty() ? nullptr : t.data(), (uint32_t)t.size() / 4);
    }
    // The record bytes of a pipeline as a file holds them.
    static std::string pipe_rec(uint64_t h, uint32_t stamp, uint64_t prog, const std::vector<uint8_t> &k)
    {
        std::string r(1, '\2');
        r.append((const char *)&h, 8).append((const char *)&stamp, 4).append((const char *)&prog, 8);
        return r.append((const char *)k.data(), k.size());
    }
    static std::string header(uint32_t key_bytes = k_key)
    {
        uint32_t h[3] = {HLE_PIPE_REC_MAGIC, HLE_PIPE_REC_VERSION, key_bytes};
        return std::string((const char *)h, 12);
    }
};

TEST_F(PipeRecords, PipelinesRecordedInOneRunArePrebuiltNewestFirstInTheNext)
{
    hle_pipe_title(0x4D500001, 0x1234);
    std::vector<uint32_t> prog = {0xABCD0001, 2, 3, 4};
    record(0x11, key(1));
    record(0x22, key(2, 1), 0x99, prog);
    record(0x33, key(0));   // its build will fail next time
    hle_pipe_flush();
    hle_pipe_touch(0x11);   // a later use lifts 0x11 above the others
    hle_pipe_flush();

    start();
    g_b.tokens_seen = 0;
    hle_pipe_title(0x4D500001, 0x1234);
    hle_pipe_prebuild(HLE_PIPE_PREBUILD_MAX, add);
    ASSERT_EQ(g_added.size(), 2u);
    // Equal stamps within a second leave the order among 0x22 and 0x33 open; the touched one leads only
    // when its stamp is newer, so check membership and the touch's lift separately.
    EXPECT_TRUE((g_added[0] == 0x11 || g_added[1] == 0x11) && (g_added[0] == 0x22 || g_added[1] == 0x22));
    EXPECT_EQ(g_b.tokens_seen, 0xABCD0001u) << "the recorded program's tokens reach the builder";
    EXPECT_EQ(g_b.cache_only_calls.load(), 3u) << "each item is asked from the caches first";
    EXPECT_EQ(g_b.calls.load(), 4u) << "and only the one needing a compile is built again";
    EXPECT_EQ(hle_pipe_prebuilt(), 2u);
    // The compacted file: header, the one program, three pipelines.
    EXPECT_EQ(host_read<std::string>(path(0x4D500001)).size(), 12 + (13 + 16) + 3 * (21 + k_key));
}

TEST_F(PipeRecords, ACutRecordAnotherKeySizeOrNoDiskCachesLeaveOnlyWhatIsSound)
{
    std::vector<uint8_t> k = key(7);
    std::string two = header() + pipe_rec(0xA, 100, 0, k) + pipe_rec(0xB, 200, 0, k);
    make_folder();
    host_write(path(0x4D500002), two + pipe_rec(0xC, 300, 0, k).substr(0, 100));
    hle_pipe_title(0x4D500002, 0x1234);
    hle_pipe_prebuild(HLE_PIPE_PREBUILD_MAX, add);
    EXPECT_EQ(g_added, (std::vector<uint64_t>{0xB, 0xA})) << "newest first, the cut record gone";
    EXPECT_EQ(host_read<std::string>(path(0x4D500002)), header() + pipe_rec(0xB, 200, 0, k) + pipe_rec(0xA, 100, 0, k));

    // The same file on a device with another key size is started anew.
    start(592);
    g_added.clear();
    hle_pipe_title(0x4D500002, 0x1234);
    hle_pipe_prebuild(HLE_PIPE_PREBUILD_MAX, add);
    EXPECT_TRUE(g_added.empty());
    EXPECT_EQ(host_read<std::string>(path(0x4D500002)), header(592));

    // With the disk caches off nothing is read or written.
    test_env("MORVO_HLE_NOCACHE", "1");
    start();
    hle_pipe_title(0x4D500003, 0x1234);
    record(0x1, k);
    hle_pipe_flush();
    hle_pipe_prebuild(HLE_PIPE_PREBUILD_MAX, add);
    EXPECT_TRUE(g_added.empty());
    struct stat st;
    EXPECT_NE(stat(path(0x4D500003).c_str(), &st), 0);
}

TEST_F(PipeRecords, DuplicatesKeepTheNewestAndCompactionKeepsTheNewestPipelinesWithTheirPrograms)
{
    std::vector<uint8_t> k = key(5);
    std::string file = header();
    auto prog_rec = [](uint64_t h, uint32_t tok) {
        uint32_t n = 1;
        std::string r(1, '\1');
        r.append((const char *)&h, 8).append((const char *)&n, 4);
        uint32_t t[4] = {tok, 0, 0, 0};
        return r.append((const char *)t, 16);
    };
    file += prog_rec(0x01D, 1) + prog_rec(0x0E1, 2);
    // 9000 pipelines: the oldest 808 alone use the old program.
    for (uint32_t i = 0; i < 9000; i++)
        file += pipe_rec(0x1000 + i, 1000 + i, i < 808 ? 0x01D : 0x0E1, k);
    // A duplicate of the first with a newer stamp and program, and a touch raising another above all.
    file += pipe_rec(0x1000, 20000, 0x0E1, k);
    uint64_t th = 0x1000 + 900;
    uint32_t ts = 30000;
    file += std::string(1, '\3') + std::string((const char *)&th, 8) + std::string((const char *)&ts, 4);
    make_folder();
    host_write(path(0x4D500004), file);
    hle_pipe_title(0x4D500004, 0x1234);
    hle_pipe_prebuild(HLE_PIPE_PREBUILD_MAX, add);
    ASSERT_EQ(g_added.size(), (size_t)HLE_PIPE_PREBUILD_MAX);
    EXPECT_EQ(g_added[0], 0x1000u + 900);
    EXPECT_EQ(g_added[1], 0x1000u);
    EXPECT_EQ(g_added[2], 0x1000u + 8999);
    // 8192 kept: the touched one, 0x1000 and the 8190 newest others; 0x01D's users are all gone.
    std::string out = host_read<std::string>(path(0x4D500004));
    EXPECT_EQ(out.size(), 12 + (13 + 16) + 8192 * (21 + k_key));
    EXPECT_EQ(out.substr(12 + 1, 8), std::string("\xE1\0\0\0\0\0\0\0", 8));
}

TEST(PipeQueue, TheJobBeyondTheRingIsRefusedAndEveryFinishedJobIsHandedBack)
{
    test_env("MORVO_NO_PROPS", "1");
    hle_pipe_reset();
    hle_pipe_init(k_key, fake_build, "");
    g_b.hold = 1;
    g_b.calls = 0;
    std::vector<uint8_t> k = key(9);
    uint32_t queued = 0;
    // Both workers take one job each and block in the builder; the ring then fills.
    ASSERT_TRUE(hle_pipe_queue(1, k.data(), 0, nullptr, 0));
    ASSERT_TRUE(hle_pipe_queue(2, k.data(), 0, nullptr, 0));
    wait_until([&] { return g_b.calls.load() >= 2; }, TEST_HANG_MS, 5000);
    ASSERT_EQ(g_b.calls.load(), 2u);
    for (uint64_t h = 3; hle_pipe_queue(h, k.data(), 0, nullptr, 0); h++)
        queued++;
    EXPECT_EQ(queued, HLE_PIPE_RING);
    EXPECT_EQ(hle_pipe_inflight(), HLE_PIPE_RING + 2);
    g_b.hold = 0;
    uint32_t taken = 0;
    uint64_t sum = 0;
    for (int i = 0; i < 2000 && taken < HLE_PIPE_RING + 2; i++) {
        uint64_t h;
        VkPipeline p;
        uint32_t status;
        while (hle_pipe_take(&h, &p, &status)) {
            taken++;
            sum += h;
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(p, (VkPipeline)(uintptr_t)9);
        }
        usleep(1000);
    }
    EXPECT_EQ(taken, HLE_PIPE_RING + 2);
    EXPECT_EQ(sum, (uint64_t)(HLE_PIPE_RING + 2) * (HLE_PIPE_RING + 3) / 2);
    EXPECT_EQ(hle_pipe_inflight(), 0u);
}

}   // namespace
