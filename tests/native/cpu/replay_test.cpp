/*
 * Checks the decoding and replay of single x64 memory instructions against hand-built signal
 * contexts, with no real fault. nc_x64_access decodes the instruction at RIP and accepts it only
 * if the fault address lies in its operand; nc_x64_run then executes it on a caller's buffer in
 * place of that operand and puts registers, flags and the FXSAVE image back into the context. The
 * decode has to come first, and one decode serves one run. String instructions take another path:
 * nc_x64_string carries out the whole instruction, repeats included, through read and write
 * callbacks, which here log each access so that order, size and value can be compared.
 */
#include "native/cpu/replay.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

// A signal context built by hand: registers, flags and an FXSAVE image of the test's own x87/SSE state,
// with RIP at an instruction in a byte array. No fault is needed to exercise decode and replay.
struct FakeCtx {
    ucontext_t uc;
    alignas(64) uint8_t fx[512 + 64];   // FXSAVE image, then room for an XSAVE header

    // RIP keeps a raw pointer into code, so the vector must outlive the context. fpregs points
    // into this same object, so a copied FakeCtx would still use the image of the original.
    explicit FakeCtx(const std::vector<uint8_t> &code)
    {
        memset(&uc, 0, sizeof uc);
        // FXSAVE does not write bytes 464 to 511, so zeroing them keeps the XSAVE marker absent
        // unless a test stores it there.
        memset(fx, 0, sizeof fx);
        asm volatile("fxsave64 %0" : "=m"(*(uint8_t(*)[512])fx));
        uc.uc_mcontext.fpregs = (fpregset_t)fx;
        uc.uc_mcontext.gregs[REG_RIP] = (greg_t)code.data();
        uc.uc_mcontext.gregs[REG_EFL] = 0x202;
    }
    greg_t &reg(int r) { return uc.uc_mcontext.gregs[r]; }
};

// For a refused case only the code, rbx and the fault address matter; size, reads and writes are
// not compared.
struct AccessCase {
    const char *name;
    std::vector<uint8_t> code;
    uint64_t rbx;
    int64_t fault_off;   // fault address = expected address + this
    bool ok;
    uint64_t address;
    uint32_t size;
    uint8_t reads, writes;
};

TEST(X64Access, DecodesOrRefusesEachForm)
{
    const uint64_t B = 0x7000;
    // With RBX = 0x7000 and RCX = 2, the first form gives 0x7000 + 2 * 4 + 8 = 0x7010. Its four
    // bytes end at 0x7013, so a fault offset of 3 is accepted and 4 is refused.
    const AccessCase cases[] = {
        {"mov eax,[rbx+rcx*4+8]", {0x8B, 0x44, 0x8B, 0x08}, B, 0, true, B + 0x10, 4, 1, 0},
        {"fault one byte past the operand", {0x8B, 0x44, 0x8B, 0x08}, B, 4, false, B + 0x10, 4, 1, 0},
        {"fault in the last byte", {0x8B, 0x44, 0x8B, 0x08}, B, 3, true, B + 0x10, 4, 1, 0},
        {"movzx eax,byte [rbx]", {0x0F, 0xB6, 0x03}, B, 0, true, B, 1, 1, 0},
        {"mov [rsp+8],eax: rsp only forms the address", {0x89, 0x44, 0x24, 0x08}, B, 0, true, 0x9008, 4, 0, 1},
        {"mov [rbx],rax", {0x48, 0x89, 0x03}, B, 0, true, B, 8, 0, 1},
        {"lock cmpxchg [rbx],rcx", {0xF0, 0x48, 0x0F, 0xB1, 0x0B}, B, 0, true, B, 8, 1, 1},
        {"add dword [rbx],5", {0x83, 0x03, 0x05}, B, 0, true, B, 4, 1, 1},
        {"fld tbyte [rbx]", {0xDB, 0x2B}, B, 0, true, B, 10, 1, 0},
        {"movups [rbx],xmm0", {0x0F, 0x11, 0x03}, B, 0, true, B, 16, 0, 1},
        {"32-bit addressing cuts the address", {0x67, 0x8B, 0x03}, 0xABCD00000000ull | B, 0, true, B, 4, 1, 0},
        {"push [rax]", {0xFF, 0x30}, B, 0, false, B, 0, 0, 0},
        {"call [rax]", {0xFF, 0x10}, B, 0, false, B, 0, 0, 0},
        {"mov rsp,[rax]", {0x48, 0x8B, 0x20}, B, 0, false, B, 0, 0, 0},
        {"mov eax,fs:[0]", {0x64, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, B, 0, false, 0, 0, 0, 0},
        {"mov eax,[rip]", {0x8B, 0x05, 0, 0, 0, 0}, B, 0, false, B, 0, 0, 0},
        {"lea eax,[rbx]", {0x8D, 0x03}, B, 0, false, B, 0, 0, 0},
        {"movsd: implied operands", {0xA5}, B, 0, false, B, 0, 0, 0},
        {"fxsave [rbx]: 512 bytes", {0x0F, 0xAE, 0x03}, B, 0, false, B, 0, 0, 0},
        {"vmovdqu ymm0,[rbx]", {0xC5, 0xFE, 0x6F, 0x03}, B, 0, false, B, 0, 0, 0},
        {"nop", {0x90}, B, 0, false, B, 0, 0, 0},
    };
    for (const AccessCase &c : cases) {
        FakeCtx ctx(c.code);
        ctx.reg(REG_RBX) = (greg_t)c.rbx;
        ctx.reg(REG_RCX) = 2;
        // RAX holds the fault address of the push, call and mov rsp cases, so those are refused
        // for what the instruction does and not for an address mismatch.
        ctx.reg(REG_RAX) = (greg_t)B;
        ctx.reg(REG_RSP) = 0x9000;
        NcX64Access a{};
        bool ok = nc_x64_access(&ctx.uc, c.address + c.fault_off, &a);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(a.address, c.address) << c.name;
        EXPECT_EQ(a.size, c.size) << c.name;
        EXPECT_EQ(a.reads, c.reads) << c.name;
        EXPECT_EQ(a.writes, c.writes) << c.name;
        // The length covers prefixes, displacement and immediate, since the replay has to move RIP
        // past all of them.
        EXPECT_EQ(a.length, c.code.size()) << c.name;
    }
}

// The && keeps the order: nothing runs unless the decode accepted the address. The decoded access
// is dropped here because nc_x64_run takes only the context and the buffer. Two words give 16
// bytes, enough for a full XMM operand.
static bool replay(FakeCtx &ctx, uint64_t addr, uint64_t buf[2])
{
    NcX64Access a;
    return nc_x64_access(&ctx.uc, addr, &a) && nc_x64_run(&ctx.uc, buf);
}

TEST(X64Run, LoadSetsRegisterAndAdvancesRip)
{
    std::vector<uint8_t> code = {0x8B, 0x44, 0x8B, 0x08};   // mov eax,[rbx+rcx*4+8]
    FakeCtx ctx(code);
    // All ones in RAX make a missing zero-extension visible: the upper half must be cleared by the
    // 32-bit load.
    ctx.reg(REG_RAX) = (greg_t)0xFFFFFFFFFFFFFFFFull;
    ctx.reg(REG_RBX) = 0x1000;
    ctx.reg(REG_RCX) = 1;
    ctx.reg(REG_R15) = 0x1515;
    uint64_t buf[2] = {0x1122334455667788ull, 0};
    // The address is 0x1000 + 1 * 4 + 8 = 0x100C. It is only compared with the operand; the data
    // comes from the low four bytes of buf[0].
    ASSERT_TRUE(replay(ctx, 0x100C, buf));
    EXPECT_EQ((uint64_t)ctx.reg(REG_RAX), 0x55667788u);   // 32-bit load zero-extends
    EXPECT_EQ(ctx.reg(REG_R15), 0x1515);
    EXPECT_EQ(ctx.reg(REG_RIP), (greg_t)code.data() + 4);
}

TEST(X64Run, AddressSizePrefixStillReachesTheBuffer)
{
    // Under 0x67 a RIP-relative operand would be EIP-relative: the buffer above 4 GiB must stay reachable.
    std::vector<uint8_t> code = {0x67, 0x89, 0x0B};   // mov [ebx],ecx
    FakeCtx ctx(code);
    ctx.reg(REG_RBX) = 0x2000;
    ctx.reg(REG_RCX) = 0xCAFEF00D;
    uint64_t buf[2] = {0, 0};
    ASSERT_TRUE(replay(ctx, 0x2000, buf));
    EXPECT_EQ(buf[0], 0xCAFEF00Du);
}

TEST(X64Run, CompareExchangeFlagsReachTheContext)
{
    std::vector<uint8_t> code = {0xF0, 0x48, 0x0F, 0xB1, 0x0B};   // lock cmpxchg [rbx],rcx
    for (bool equal : {true, false}) {
        FakeCtx ctx(code);
        ctx.reg(REG_RBX) = 0x3000;
        ctx.reg(REG_RCX) = 0x5555;
        ctx.reg(REG_RAX) = equal ? 0x1234 : 0x9999;
        // ZF (0x40) starts as the opposite of the expected result, so the check fails if the flags
        // of the replayed instruction are not copied back.
        ctx.reg(REG_EFL) = equal ? 0x202 : 0x202 | 0x40;
        uint64_t buf[2] = {0x1234, 0};
        ASSERT_TRUE(replay(ctx, 0x3000, buf));
        EXPECT_EQ((ctx.reg(REG_EFL) & 0x40) != 0, equal);
        EXPECT_EQ(buf[0], equal ? 0x5555u : 0x1234u);
        // RAX is 0x1234 either way: when equal it already held that value, and when not equal
        // CMPXCHG loads it from memory, leaving the buffer unchanged.
        EXPECT_EQ(ctx.reg(REG_RAX), 0x1234);
    }
}

TEST(X64Run, DirectionFlagKeptForTheGuestClearedForTheHandler)
{
    std::vector<uint8_t> code = {0x8B, 0x03};   // mov eax,[rbx]
    FakeCtx ctx(code);
    ctx.reg(REG_RBX) = 0x4000;
    ctx.reg(REG_EFL) = 0x202 | 0x400 | 0x1;   // DF, CF
    uint64_t buf[2] = {7, 0};
    ASSERT_TRUE(replay(ctx, 0x4000, buf));
    uint64_t host_flags;
    // Reads the flags of the test itself right after the replay. The calling convention expects DF
    // clear, and compiled string operations would run backwards if the guest's DF leaked out.
    asm volatile("pushfq; popq %0" : "=r"(host_flags));
    EXPECT_EQ(host_flags & 0x400, 0u);
    // MOV changes no flags, so both DF and CF must come back as they were set.
    EXPECT_EQ(ctx.reg(REG_EFL) & 0x401, 0x401);
    EXPECT_EQ(ctx.reg(REG_RAX), 7);
}

TEST(X64Run, SseAndX87StateTravelThroughTheImage)
{
    std::vector<uint8_t> store = {0x0F, 0x11, 0x03};   // movups [rbx],xmm0
    FakeCtx s(store);
    s.reg(REG_RBX) = 0x5000;
    const uint64_t xmm0[2] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
    // The XMM registers start at byte 160 of the FXSAVE image, 16 bytes each, so XMM0 is at 160
    // and XMM1 at 176.
    memcpy(s.fx + 160, xmm0, 16);
    uint64_t buf[2] = {0, 0};
    // 0x500F is the last byte of the 16-byte operand at 0x5000; the store must still fill the
    // buffer from its first byte.
    ASSERT_TRUE(replay(s, 0x500F, buf));
    EXPECT_EQ(buf[0], xmm0[0]);
    EXPECT_EQ(buf[1], xmm0[1]);

    std::vector<uint8_t> load = {0x0F, 0x10, 0x4B, 0x10};   // movups xmm1,[rbx+16]
    FakeCtx l(load);
    l.reg(REG_RBX) = 0x5000;
    uint64_t in[2] = {0xAAAA, 0xBBBB};
    ASSERT_TRUE(replay(l, 0x5010, in));
    EXPECT_EQ(memcmp(l.fx + 176, in, 16), 0);

    std::vector<uint8_t> fld = {0xDB, 0x2B};   // fld tbyte [rbx]
    FakeCtx f(fld);
    f.reg(REG_RBX) = 0x6000;
    const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};   // 1.0 as an 80-bit value
    uint64_t ext[2] = {0, 0};
    memcpy(ext, one, 10);
    ASSERT_TRUE(replay(f, 0x6000, ext));
    // The image stores x87 registers relative to the top of the stack, so the value just pushed is
    // at byte 32 whichever physical register holds it.
    EXPECT_EQ(memcmp(f.fx + 32, one, 10), 0);   // ST0
}

TEST(X64Run, XsaveFrameTakesTheReplayedX87AndSseState)
{
    // A signal frame in XSAVE format restores x87 and SSE from the image only when their header bits are
    // set; they are clear when the state was initial at the fault, and the replay's result would vanish.
    std::vector<uint8_t> code = {0x0F, 0x10, 0x03};   // movups xmm0,[rbx]
    FakeCtx ctx(code);
    const uint32_t magic = 0x46505853;
    // The marker at byte 464 tells that an XSAVE header follows the 512-byte image; without it the
    // frame counts as plain FXSAVE.
    memcpy(ctx.fx + 464, &magic, 4);
    uint64_t bv = 4;   // AVX only
    memcpy(ctx.fx + 512, &bv, 8);
    ctx.reg(REG_RBX) = 0x5000;
    uint64_t buf[2] = {1, 2};
    ASSERT_TRUE(replay(ctx, 0x5000, buf));
    memcpy(&bv, ctx.fx + 512, 8);
    // Bit 0 is x87, bit 1 SSE and bit 2 AVX: the replay adds 1 and 2 to the 4 already there and
    // must not drop the AVX bit.
    EXPECT_EQ(bv, 7u);
}

TEST(X64Run, RunsOncePerDecodeAndOnlyAtTheDecodedRip)
{
    // The same load stands twice, so after the first replay RIP points at identical bytes. The
    // refusals below therefore come from the used-up decode and from the changed RIP, not from a
    // different instruction.
    std::vector<uint8_t> code = {0x8B, 0x03, 0x8B, 0x03};
    FakeCtx ctx(code);
    ctx.reg(REG_RBX) = 0x4000;
    uint64_t buf[2] = {1, 0};
    ASSERT_TRUE(replay(ctx, 0x4000, buf));
    EXPECT_FALSE(nc_x64_run(&ctx.uc, buf));

    NcX64Access a;
    ASSERT_TRUE(nc_x64_access(&ctx.uc, 0x4000, &a));
    // Steps back from the second load, which was just decoded, to the first.
    ctx.reg(REG_RIP) -= 2;
    EXPECT_FALSE(nc_x64_run(&ctx.uc, buf));
}

// ---- string instructions

struct Op {
    bool write;
    uint64_t address, value;
    uint32_t size;
    // Lets whole logs be compared as vectors, which checks the number and order of the accesses
    // too.
    bool operator==(const Op &o) const
    {
        return write == o.write && address == o.address && value == o.value && size == o.size;
    }
};

// Each read returns the next number from 0x100 up, so a logged write shows which read supplied its
// value.
struct Recorder {
    std::vector<Op> ops;
    uint64_t next = 0x100;
};

static uint64_t rec_read(void *user, uint64_t address, uint32_t size)
{
    Recorder *r = (Recorder *)user;
    // The value is not cut to size: a one-byte read still returns 0x100, and the code under test
    // must use only its low byte.
    uint64_t v = r->next++;
    r->ops.push_back({false, address, v, size});
    return v;
}

static void rec_write(void *user, uint64_t address, uint64_t value, uint32_t size)
{
    ((Recorder *)user)->ops.push_back({true, address, value, size});
}

TEST(X64String, RepStosdBothDirections)
{
    std::vector<uint8_t> code = {0xF3, 0xAB};
    for (bool df : {false, true}) {
        FakeCtx ctx(code);
        ctx.reg(REG_RCX) = 3;
        ctx.reg(REG_RDI) = 0x1000;
        // Bits above EAX are set to show that only 0xAABBCCDD is stored.
        ctx.reg(REG_RAX) = (greg_t)0x77AABBCCDDull;
        if (df)
            ctx.reg(REG_EFL) |= 0x400;
        Recorder r;
        NcX64StringIo io = {rec_read, rec_write, &r};
        ASSERT_TRUE(nc_x64_string(&ctx.uc, &io));
        // With DF set the stores go to 0x1000, 0xFFC and 0xFF8, and RDI ends one step further, at
        // 0xFF4.
        int64_t step = df ? -4 : 4;
        std::vector<Op> want;
        for (int i = 0; i < 3; i++)
            want.push_back({true, (uint64_t)(0x1000 + step * i), 0xAABBCCDD, 4});
        EXPECT_EQ(r.ops, want);
        EXPECT_EQ(ctx.reg(REG_RCX), 0);
        EXPECT_EQ(ctx.reg(REG_RDI), 0x1000 + 3 * step);
        EXPECT_EQ(ctx.reg(REG_RIP), (greg_t)code.data() + 2);
    }
}

TEST(X64String, RepMovsdBothDirections)
{
    std::vector<uint8_t> code = {0xF3, 0xA5};
    for (bool df : {false, true}) {
        FakeCtx ctx(code);
        ctx.reg(REG_RCX) = 2;
        ctx.reg(REG_RSI) = 0x2000;
        ctx.reg(REG_RDI) = 0x3000;
        if (df)
            ctx.reg(REG_EFL) |= 0x400;
        Recorder r;
        NcX64StringIo io = {rec_read, rec_write, &r};
        ASSERT_TRUE(nc_x64_string(&ctx.uc, &io));
        int64_t step = df ? -4 : 4;
        // Each element is read and written before the next is read. Reading all of them first
        // would give other results when source and destination overlap.
        std::vector<Op> want = {
            {false, 0x2000, 0x100, 4}, {true, 0x3000, 0x100, 4},
            {false, (uint64_t)(0x2000 + step), 0x101, 4}, {true, (uint64_t)(0x3000 + step), 0x101, 4},
        };
        EXPECT_EQ(r.ops, want);
        EXPECT_EQ(ctx.reg(REG_RSI), 0x2000 + 2 * step);
        EXPECT_EQ(ctx.reg(REG_RDI), 0x3000 + 2 * step);
        EXPECT_EQ(ctx.reg(REG_RCX), 0);
    }
}

TEST(X64String, ElementSizesPrefixesAndLoads)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> code;
        uint32_t size;
        // RAX starts as all ones. Byte and word loads replace only the low part, so reading 0x100
        // gives ...FF00 for a byte and ...0100 for a word, while a doubleword load clears the
        // upper half.
        uint64_t rax_after;   // for the loads (read value 0x100)
    } cases[] = {
        {"lodsb keeps the upper bytes", {0xAC}, 1, 0xFFFFFFFFFFFFFF00ull},
        {"lodsw keeps the upper bytes", {0x66, 0xAD}, 2, 0xFFFFFFFFFFFF0100ull},
        {"lodsd zero-extends", {0xAD}, 4, 0x100},
        {"lodsq", {0x48, 0xAD}, 8, 0x100},
        {"REX.W before a legacy prefix is void", {0x48, 0x66, 0xAD}, 2, 0xFFFFFFFFFFFF0100ull},
    };
    // RCX is zero in these contexts. Without a REP prefix the count is not used, so one element
    // must still be loaded.
    for (const Case &c : cases) {
        FakeCtx ctx(c.code);
        ctx.reg(REG_RAX) = -1;
        ctx.reg(REG_RSI) = 0x5000;
        Recorder r;
        NcX64StringIo io = {rec_read, rec_write, &r};
        ASSERT_TRUE(nc_x64_string(&ctx.uc, &io)) << c.name;
        ASSERT_EQ(r.ops.size(), 1u) << c.name;
        EXPECT_EQ(r.ops[0].size, c.size) << c.name;
        EXPECT_EQ((uint64_t)ctx.reg(REG_RAX), c.rax_after) << c.name;
        EXPECT_EQ((uint64_t)ctx.reg(REG_RSI), 0x5000 + c.size) << c.name;
        EXPECT_EQ(ctx.reg(REG_RIP), (greg_t)c.code.data() + (greg_t)c.code.size()) << c.name;
    }
}

TEST(X64String, AddressSizePrefixWrapsAt4GiB)
{
    std::vector<uint8_t> code = {0x67, 0xF3, 0xAA};   // rep stosb [edi]
    FakeCtx ctx(code);
    ctx.reg(REG_RCX) = (greg_t)0x100000002ull;   // ECX 2
    ctx.reg(REG_RDI) = (greg_t)0x5FFFFFFFFull;   // EDI 0xFFFFFFFF
    Recorder r;
    NcX64StringIo io = {rec_read, rec_write, &r};
    ASSERT_TRUE(nc_x64_string(&ctx.uc, &io));
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[0].address, 0xFFFFFFFFu);
    EXPECT_EQ(r.ops[1].address, 0u);
    // 0xFFFFFFFF plus two bytes wraps to 1 in 32 bits, and the upper half of RDI is cleared with
    // it.
    EXPECT_EQ(ctx.reg(REG_RDI), 1);
}

// A refusal must have no effect: no callback is made and RIP stays on the instruction.
TEST(X64String, OtherInstructionsAreLeftAlone)
{
    const std::vector<uint8_t> codes[] = {
        {0x8B, 0x03},                                                    // mov eax,[rbx]
        {0xA6},                                                          // cmpsb
        {0x64, 0xAD},                                                    // fs: lodsd
        {0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0xAD},   // ten prefixes
    };
    for (const std::vector<uint8_t> &code : codes) {
        FakeCtx ctx(code);
        Recorder r;
        NcX64StringIo io = {rec_read, rec_write, &r};
        EXPECT_FALSE(nc_x64_string(&ctx.uc, &io));
        EXPECT_TRUE(r.ops.empty());
        EXPECT_EQ(ctx.reg(REG_RIP), (greg_t)code.data());
    }
    // The 0x26 override has no effect in 64-bit mode, so only the number of prefixes matters: nine
    // are accepted where the ten above are refused.
    std::vector<uint8_t> nine = {0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0xAD};
    FakeCtx ctx(nine);
    Recorder r;
    NcX64StringIo io = {rec_read, rec_write, &r};
    EXPECT_TRUE(nc_x64_string(&ctx.uc, &io));
}
