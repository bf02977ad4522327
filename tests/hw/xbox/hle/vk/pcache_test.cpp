// The SPIR-V cache: a text compiles once and is read back from its file afterwards; damaged or foreign
// files are misses that get rewritten; writers of the same new text at once leave one good file.
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/render/pcache.h"
#include "tests/support/host_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const k_vs = "#version 450\nvoid main() { gl_Position = vec4(0.25); }\n";

// Each test works in its own cache folder, named from the process id and the test's name, so the
// first lookup of a text finds nothing and parallel runs don't share files.
struct SpirvCache : testing::Test {
    std::string dir;
    void SetUp() override
    {
        hle_glsl_init();
        dir = testing::TempDir() + "spirv-" + std::to_string(getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        hle_spirv_open(dir.c_str());
    }
    std::string file(int stage, const char *text)
    {
        // The longest name is a slash, 16 hex digits, a dash, an int of up to 11 characters,
        // ".spv" and the terminator: 34 bytes, within the 64.
        char name[64];
        snprintf(name, sizeof name, "/%016llx-%d.spv", (unsigned long long)hle_spirv_number(stage, text), stage);
        return dir + name;
    }
    // A null result becomes an empty vector, which is how the tests recognise a miss. The returned
    // words belong to the caller, so they are copied and then freed.
    std::vector<uint32_t> get(int stage, const char *text, bool peek = false)
    {
        uint64_t n = 0;
        uint32_t *w = peek ? hle_spirv_peek(stage, text, &n) : hle_spirv_get(stage, text, &n);
        std::vector<uint32_t> out(w, w + (w ? n : 0));
        free(w);
        return out;
    }
    // A folder that can't be opened gives an empty list. Names starting with a dot are left out,
    // "." and ".." among them.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
};

TEST_F(SpirvCache, ATextCompilesOnceAndComesFromItsFileAfterwardsPerStage)
{
    EXPECT_TRUE(get(HLE_GLSL_VERTEX, k_vs, true).empty()) << "nothing cached yet";
    std::vector<uint32_t> first = get(HLE_GLSL_VERTEX, k_vs);
    // Stops the test here, since first[0] below would read past an empty vector.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], 0x07230203u) << "SPIR-V magic";
    EXPECT_EQ(get(HLE_GLSL_VERTEX, k_vs, true), first);
    EXPECT_EQ(get(HLE_GLSL_VERTEX, k_vs), first);
    uint64_t hits, misses;
    // Four lookups so far give three counts: the empty peek and the compiling get add one miss
    // between them, the two lookups after them a hit each.
    hle_spirv_counts(&hits, &misses);
    EXPECT_EQ(hits, 2u);
    EXPECT_EQ(misses, 1u);
    // The same text as another stage is another file, its number differing in the stage bits only.
    EXPECT_EQ(hle_spirv_number(HLE_GLSL_FRAGMENT, k_vs) ^ hle_spirv_number(HLE_GLSL_VERTEX, k_vs), 1u);
    // Only peeked: the text writes gl_Position, which a fragment shader doesn't have, so a get
    // would have to compile it and fail.
    EXPECT_TRUE(get(HLE_GLSL_FRAGMENT, k_vs, true).empty());
    std::string bytes = host_read<std::string>(file(HLE_GLSL_VERTEX, k_vs));
    ASSERT_EQ(bytes.size(), HLE_SPV_HEADER + 4 * first.size());
    EXPECT_EQ(bytes.substr(0, 4), "HSPV");
}

TEST_F(SpirvCache, ADamagedOrForeignFileIsAMissAndIsWrittenAgain)
{
    std::vector<uint32_t> good = get(HLE_GLSL_VERTEX, k_vs);
    ASSERT_FALSE(good.empty());
    const std::string path = file(HLE_GLSL_VERTEX, k_vs);
    const std::string orig = host_read<std::string>(path);
    struct Damage {
        const char *what;
        size_t at;       // byte to change, or npos to cut
        size_t keep;     // bytes kept when cutting
    };
    const Damage cases[] = {
        {"magic", 0, 0},         {"text length", 4, 0},  {"check hash", 12, 0}, {"word count", 16, 0},
        {"cut header", std::string::npos, 20}, {"cut words", std::string::npos, 40},
    };
    for (const Damage &c : cases) {
        // Starts from the good bytes each time, so one damage is tested at a time. Flipping the
        // lowest bit at offset 0 turns "HSPV" into "ISPV".
        std::string bad = orig;
        if (c.at == std::string::npos)
            bad.resize(c.keep);
        else
            bad[c.at] ^= 0x01;
        host_write(path, bad);
        // The peek has to come first, because the get after it compiles the text and repairs the
        // file.
        EXPECT_TRUE(get(HLE_GLSL_VERTEX, k_vs, true).empty()) << c.what;
        EXPECT_EQ(get(HLE_GLSL_VERTEX, k_vs), good) << c.what;
        EXPECT_EQ(host_read<std::string>(path), orig) << c.what << ": rewritten";
    }
    // One byte too many also tells a foreign file.
    host_write(path, orig + "x");
    EXPECT_TRUE(get(HLE_GLSL_VERTEX, k_vs, true).empty());
}

TEST_F(SpirvCache, WritersOfTheSameNewTextAtOnceLeaveOneGoodFileAndNoTemporaries)
{
    // Sized before the threads start: each one fills its own element without a lock, and the
    // vector must not reallocate meanwhile.
    std::vector<std::vector<uint32_t>> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] { got[i] = get(HLE_GLSL_VERTEX, k_vs); });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(got[i], got[0]) << i;
    // Eight empty results would also have compared equal above.
    ASSERT_FALSE(got[0].empty());
    EXPECT_EQ(get(HLE_GLSL_VERTEX, k_vs, true), got[0]);
    EXPECT_EQ(names().size(), 1u) << "only the cache file is left";
}

}   // namespace
