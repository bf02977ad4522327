// The host-instruction assembler: room and failure, address sizes, raw jumps and their patching.
#include "native/cpu/x64asm.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace x64;

// Copies the half-open range, so passing a start pointer and the advanced cur yields just what one
// op emitted.
static std::vector<uint8_t> bytes(const uint8_t *from, const uint8_t *to)
{
    return std::vector<uint8_t>(from, to);
}

TEST(X64Asm, NoRoomFailsButLaterBytesStillLand)
{
    uint8_t buf[16] = {};
    Asm a;
    a.cur = buf;
    a.end = buf + 10;
    testing::internal::CaptureStderr();
    // Ten bytes would hold a one-byte nop but not the 15 an x86 instruction may reach; op refuses
    // and leaves cur alone.
    EXPECT_FALSE(a.op(ZYDIS_MNEMONIC_NOP, {}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Morvo-native: x64asm: nop (0 operands) doesn't encode\n");
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.cur, buf);
    // A set failed flag doesn't stop raw bytes from being stored.
    a.byte(0xCC);
    EXPECT_EQ(a.cur, buf + 1);
    EXPECT_EQ(buf[0], 0xCC);
}

TEST(X64Asm, AddressSizes)
{
    uint8_t buf[64];
    Asm a;
    a.cur = buf;
    a.end = buf + sizeof buf;
    uint8_t *p = a.cur;
    // R12 as a base needs a SIB byte (0x24); -4 fits the one-byte displacement 0xFC.
    a.op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_R12D), M(ZYDIS_REGISTER_R12, -4, 0)});
    EXPECT_EQ(bytes(p, a.cur), (std::vector<uint8_t>{0x45, 0x8D, 0x64, 0x24, 0xFC}));
    p = a.cur;
    a.op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_R12D), M(ZYDIS_REGISTER_R12D, -4, 0)}, true);
    EXPECT_EQ(bytes(p, a.cur), (std::vector<uint8_t>{0x67, 0x45, 0x8D, 0x64, 0x24, 0xFC}));
    // An absolute guest address above 2 GiB keeps 32-bit address size (no sign extension to 64 bits).
    p = a.cur;
    // SIB 0x25 means no base or index, and prefix 0x67 zero-extends the address.
    a.op(ZYDIS_MNEMONIC_ADD, {M(ZYDIS_REGISTER_NONE, (int32_t)0x80030000, 4), R(ZYDIS_REGISTER_EAX)}, true);
    EXPECT_EQ(bytes(p, a.cur), (std::vector<uint8_t>{0x67, 0x01, 0x04, 0x25, 0x00, 0x00, 0x03, 0x80}));
    EXPECT_FALSE(a.failed);
}

TEST(X64Asm, RawJumpsArePatchable)
{
    uint8_t buf[64] = {};
    Asm a;
    a.cur = buf;
    a.end = buf + sizeof buf;
    a.jmp(buf + 40);
    EXPECT_EQ(buf[0], 0xE9);
    int32_t rel;
    memcpy(&rel, buf + 1, 4);
    // Relative to the end of the five-byte jump: 40 - 5.
    EXPECT_EQ(rel, 35);
    uint8_t *field = a.call(buf);
    // The returned pointer is the displacement, past the opcode at buf + 5.
    EXPECT_EQ(field, buf + 6);
    a.jcc(4, buf + 20);
    EXPECT_EQ(buf[10], 0x0F);
    EXPECT_EQ(buf[11], 0x84);
    // The stored displacement becomes 30 - 10 = 20.
    patch_rel32(field, buf + 30);
    memcpy(&rel, field, 4);
    EXPECT_EQ(field + 4 + rel, buf + 30);
}
