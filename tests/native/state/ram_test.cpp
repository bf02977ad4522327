#include "native/state/ram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint32_t k_ram = 64u << 20;

struct Ram {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(k_ram);
};

std::vector<uint8_t> saved(const Ram &ram, int threads)
{
    NcBuf buf = {};
    EXPECT_TRUE(nc_ram_save(&buf, ram.bytes.data(), k_ram, threads, nullptr));
    std::vector<uint8_t> out(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    return out;
}

bool loaded(const std::vector<uint8_t> &section, Ram *into)
{
    NcRd rd = nc_rd_make(section.data(), section.size());
    return nc_ram_load(&rd, into->bytes.data(), k_ram, nullptr);
}

}  // namespace

TEST(StateRam, ZeroRamIsOneBytePerBlockAndMixedRamComesBackExactly)
{
    Ram ram;
    std::vector<uint8_t> zero = saved(ram, 3);
    EXPECT_EQ(zero.size(), 8u + 1024);

    // Text, random bytes and zeros in different blocks; the random block is stored raw (kind 2).
    memcpy(&ram.bytes[65536 * 5], "text text text text", 19);
    uint64_t x = 1;
    for (uint32_t i = 0; i < 65536; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ram.bytes[65536 * 700 + i] = (uint8_t)(x >> 56);
    }
    std::vector<uint8_t> mixed = saved(ram, 3);
    EXPECT_EQ(mixed, saved(ram, 0));   // the same bytes whether the three threads start or not
    Ram back;
    memset(back.bytes.data(), 0x5A, k_ram);
    ASSERT_TRUE(loaded(mixed, &back));
    EXPECT_EQ(back.bytes, ram.bytes);
    // 8 head bytes, 1022 zero blocks, one deflated block (kind, length, bytes), one raw (kind and 65536).
    EXPECT_GT(mixed.size(), 8u + 1022 + 1 + 65536);
    EXPECT_LT(mixed.size(), 8u + 1022 + 1 + 4 + 400 + 1 + 65536);
}

TEST(StateRam, ForeignOrDamagedSectionsAreRefused)
{
    Ram ram;
    memcpy(&ram.bytes[65536 * 3], "some bytes", 10);
    const std::vector<uint8_t> good = saved(ram, 3);
    Ram back;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> b = good;
    uint32_t big = 128u << 20;
    memcpy(&b[0], &big, 4);
    cases.push_back({"128 MiB on a 64 MiB machine", b});
    b = good;
    b[6] = 2;
    cases.push_back({"another block size", b});
    b = good;
    b[8] = 3;
    cases.push_back({"kind 3", b});
    b = good;
    b.resize(good.size() - 3);
    cases.push_back({"cut inside a block", b});
    // The deflated block of block 3 claims more bytes than it inflates to... fewer: its stream cut.
    b = good;
    uint32_t len;
    memcpy(&len, &b[8 + 3 + 1], 4);
    uint32_t shorter = len - 4;
    memcpy(&b[8 + 3 + 1], &shorter, 4);
    b.erase(b.begin() + 8 + 3 + 5 + shorter, b.begin() + 8 + 3 + 5 + len);
    cases.push_back({"a deflated block that inflates short", b});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(loaded(c.bytes, &back));
    }
}
