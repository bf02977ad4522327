// Where blocks end, and how their exits are linked.
#include "native/cpu/translator.h"
#include "tests/native/cpu/x86_guest.h"

#include <gtest/gtest.h>

struct X86Block : X86Test {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(X86Test::SetUp());
        nc_cpu_set_block_limit(g->cpu, 256);
        memset((void *)(uintptr_t)G_CODE, 0x90, 0x2000);   // NOPs over both code pages
        nc_cpu_invalidate(g->cpu, G_CODE, 0x2000);
    }
};

TEST_F(X86Block, EndsAfter256InstructionsOrAtALaterPageStart)
{
    Block *b = translate(g->cpu, G_CODE, false);
    EXPECT_EQ(b->end_eip, G_CODE + 256);
    EXPECT_EQ(b->exits.size(), 1u);
    EXPECT_EQ(b->exits[0].target, G_CODE + 256);
    // 128 NOPs before the page boundary: the block ends exactly there.
    b = translate(g->cpu, G_CODE + 0xF80, false);
    EXPECT_EQ(b->end_eip, G_CODE + 0x1000);
    // Only 16 before it: the page change does not end the block yet.
    b = translate(g->cpu, G_CODE + 0xFF0, false);
    EXPECT_EQ(b->end_eip, G_CODE + 0xFF0 + 256);
    // An instruction that straddles the boundary does not end it either.
    memset((void *)(uintptr_t)(G_CODE + 0xF00), 0x90, 0x100);
    memcpy((void *)(uintptr_t)(G_CODE + 0xFFE), "\x05\x01\x00\x00\x00", 5);   // add eax, 1
    nc_cpu_invalidate(g->cpu, G_CODE, 0x2000);
    b = translate(g->cpu, G_CODE + 0xF00, false);
    EXPECT_EQ(b->end_eip, G_CODE + 0x1004);   // 254 NOPs, the ADD, one more NOP
    EXPECT_EQ(g->cpu->pages.count((G_CODE >> 12) + 1), 1u);   // recorded on both pages
}

TEST_F(X86Block, ExitsLinkWhenTheirTargetAppears)
{
    // jz +2; jz +0; nop...: both exits of the first block go to G_CODE + 4 on one path each.
    memcpy((void *)(uintptr_t)G_CODE, "\x74\x02\xeb\x00", 4);
    Block *first = translate(g->cpu, G_CODE, false);
    ASSERT_EQ(first->exits.size(), 2u);
    for (const Exit &x : first->exits) {
        int32_t rel;
        memcpy(&rel, x.field, 4);
        EXPECT_EQ(x.field + 4 + rel, x.stub);   // unlinked: its own stub
    }
    Block *second = translate(g->cpu, G_CODE + 2, false);
    Block *target = translate(g->cpu, G_CODE + 4, false);
    ASSERT_EQ(second->exits.size(), 1u);
    for (const Exit *x : {&first->exits[0], &second->exits[0]}) {
        int32_t rel;
        memcpy(&rel, x->field, 4);
        EXPECT_EQ(x->field + 4 + rel, target->host);
    }
}

TEST_F(X86Block, KilledTargetSendsItsSourcesBackToTheirStubs)
{
    memcpy((void *)(uintptr_t)G_CODE, "\xe9\xfb\x0f\x00\x00", 5);   // jmp G_CODE + 0x1000
    Block *source = translate(g->cpu, G_CODE, false);
    Block *target = translate(g->cpu, G_CODE + 0x1000, false);
    const Exit &x = source->exits[0];
    int32_t rel;
    memcpy(&rel, x.field, 4);
    EXPECT_EQ(x.field + 4 + rel, target->host);
    nc_cpu_invalidate(g->cpu, G_CODE + 0x1000, 1);
    EXPECT_TRUE(target->dead);
    EXPECT_FALSE(source->dead);
    memcpy(&rel, x.field, 4);
    EXPECT_EQ(x.field + 4 + rel, x.stub);
    // A new translation of the target is linked again.
    Block *again = translate(g->cpu, G_CODE + 0x1000, false);
    memcpy(&rel, x.field, 4);
    EXPECT_EQ(x.field + 4 + rel, again->host);
}

TEST_F(X86Block, HookedStartIsOneSystemOp)
{
    g->hook_eip = G_CODE;
    Block *b = translate(g->cpu, G_CODE, false);
    EXPECT_EQ(b->end_eip, G_CODE);
    EXPECT_TRUE(b->exits.empty());
    Block *bypass = translate(g->cpu, G_CODE, true);   // the first instruction is not asked about
    EXPECT_EQ(bypass->end_eip, G_CODE + 256);
    EXPECT_EQ(g->cpu->bypass_blocks.count(G_CODE), 1u);
    g->hook_eip = 0;
}

// Branches in kernel-space code (the kernel image's fast paths at 0x80022000) once failed to translate:
// an exit stub's target above 2 GiB reached the assembler as a 64-bit immediate that a 32-bit MOV
// cannot take, and every such block flushed the code area.
TEST_F(X86Block, ExitsAboveTwoGiBTranslate)
{
    const uint32_t high = 0x83F00000u;   // RAM through its fixed view at 0x80000000
    for (const char *code : {"\x75\x02", "\x74\x00", "\xeb\x00", "\x77\x02"}) {
        memset((void *)(uintptr_t)high, 0x90, 0x10);
        memcpy((void *)(uintptr_t)high, code, 2);
        nc_cpu_invalidate(g->cpu, high, 0x10);
        Block *b = translate(g->cpu, high, false);
        ASSERT_NE(b, nullptr) << (int)(uint8_t)code[0];
        for (const Exit &x : b->exits)
            EXPECT_GE(x.target, high);
    }
}

// A conditional branch leaves only when taken: the block goes on after it, with one exit per branch,
// and a block that ends at 256 instructions holds the branches it passed.
TEST_F(X86Block, AConditionalBranchLeavesOnlyWhenTaken)
{
    memcpy((void *)(uintptr_t)G_CODE, "\x74\x10\x40\x75\x20\x41\xf4", 7);   // jz; inc eax; jnz; inc ecx; hlt
    Block *b = translate(g->cpu, G_CODE, false);
    EXPECT_EQ(b->end_eip, G_CODE + 7);
    ASSERT_EQ(b->exits.size(), 2u);
    EXPECT_EQ(b->exits[0].target, G_CODE + 0x12);
    EXPECT_EQ(b->exits[1].target, G_CODE + 0x25);
    // With ZF clear the jz goes on and, after the INC, the jnz leaves (to a HLT): ECX stays.
    GuestState s = {};
    s.gpr[0] = 5;
    s.gpr[4] = G_STACK + 0x1000;
    s.eflags = 0x202;
    guest_run(g, {0x74, 0x10, 0x40, 0x75, 0x20, 0x41, 0xf4}, &s);
    EXPECT_EQ(s.gpr[0], 6u);
    EXPECT_EQ(s.gpr[1], 0u);
    EXPECT_EQ(s.eip, G_CODE + 0x25);
}

// Blocks whose EIPs share an L1 slot (the low 16 bits) both run when indirect jumps alternate between
// them: the slot's block turns away a jump meant for the other, which the lookup then brings in.
TEST_F(X86Block, IndirectJumpsBetweenBlocksOfOneL1Slot)
{
    // At G_DATA (slot 0 like G_CODE): inc edx; mov eax, G_CODE; jmp eax
    memcpy((void *)(uintptr_t)G_DATA, "\x42\xb8\x00\x00\x01\x00\xff\xe0", 8);
    nc_cpu_invalidate(g->cpu, G_DATA, 8);
    // At G_CODE: cmp ecx, 6; jae (to the HLT); inc ecx; mov eax, G_DATA; jmp eax; hlt
    std::vector<uint8_t> code = hex("83 f9 06 73 08 41 b8 00 00 02 00 ff e0 f4");
    GuestState s = {};
    s.gpr[4] = G_STACK + 0x1000;
    s.eflags = 0x202;
    guest_run(g, code, &s);
    EXPECT_EQ(s.gpr[1], 6u);
    EXPECT_EQ(s.gpr[2], 6u);
    EXPECT_EQ(s.eip, G_CODE + 13);
    nc_cpu_invalidate(g->cpu, G_DATA, 8);
}
