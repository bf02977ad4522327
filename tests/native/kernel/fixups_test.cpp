// Title code fixups on a made-up section: the patched title bytes and the stubs must send the guest
// exactly where the original loops went.
#include "native/kernel/fixups.h"

#include "native/core/le.h"
#include "native/core/machine/core.h"
#include "native/core/machine/xbe_loader.h"
#include "native/core/props.h"
#include "native/core/vm.h"
#include "native/cpu/cpu.h"
#include "native/kernel/kernel.h"
#include "tests/native/core/vm_probe.h"

#include <gtest/gtest.h>
#include <string>

static NcVm t_vm;
static NcKernel t_kernel;
static NcXbeInfo t_info;

#define T_SEC 0x20000u
#define T_SEC_SIZE 0x1000u

static const uint8_t k_mailbox[11] = {0x05, 0x00, 0x08, 0x00, 0x00, 0x83, 0x78, 0x10, 0x00, 0x75, 0xFA};
// The stream wait with its two calls (to T1 = +0x100 and T2 = +0x200 from the call's end) and dec/inc edi.
static const uint8_t k_xmv[23] = {0xFF, 0x51, 0x0C, 0xF6, 0x45, 0x0A, 0x01, 0x74, 0x0D, 0x6A, 0x01, 0xE8,
                                  0x00, 0x01, 0x00, 0x00, 0xE8, 0x00, 0x02, 0x00, 0x00, 0x4F, 0x47};

static uint8_t *g(uint32_t va)
{
    return (uint8_t *)(uintptr_t)va;
}

// Target of the rel32 jump or call at va.
static uint32_t target(uint32_t va)
{
    return va + 5 + nc_rd32(g(va + 1));
}

class Fixups : public testing::Test {
protected:
    void SetUp() override
    {
        nc_props_init(testing::TempDir().c_str(), nullptr);
        nc_core_kernel_outcalls();
        ASSERT_TRUE(nc_vm_init(&t_vm, 0x4000000));
        ASSERT_TRUE(nc_kernel_init(&t_kernel, &t_vm));
        ASSERT_TRUE(nc_xbe_back(&t_vm, T_SEC, T_SEC_SIZE));
        memset(&t_info, 0, sizeof t_info);
        t_info.hdr.section_count = 1;
        strcpy(t_info.hdr.sections[0].name, "DSOUND");
        t_info.hdr.sections[0].virtual_address = T_SEC;
        t_info.hdr.sections[0].virtual_size = T_SEC_SIZE;
    }
    void TearDown() override
    {
        nc_win_prop_set("debug.morvo.apuspin", nullptr);
    }
    std::string run()
    {
        return capture_stderr([] { nc_kernel_title_fixups(&t_kernel, &t_info.hdr); });
    }
};

TEST_F(Fixups, EachMailboxLoopGetsItsStub)
{
    memcpy(g(T_SEC + 0x10), k_mailbox, sizeof k_mailbox);
    memcpy(g(T_SEC + 0x40), k_mailbox, sizeof k_mailbox);
    std::string log = run();
    EXPECT_EQ(count_of(log, "waits on the APU"), 2) << log;
    for (uint32_t m : {T_SEC + 0x10, T_SEC + 0x40}) {
        ASSERT_EQ(*g(m + 5), 0xE9);
        EXPECT_EQ(*g(m + 10), 0x90);
        uint32_t s = target(m + 5);
        EXPECT_GE(s, NC_KCODE);
        EXPECT_LT(s, NC_KCODE_END);
        // cmp [eax+0x10], 0; je past the call; INT 3Fh 1013; jmp back to the compare; jmp after the loop.
        static const uint8_t k_head[12] = {0x83, 0x78, 0x10, 0x00, 0x74, 0x06, 0xCD, 0x3F, 0xF5, 0x03, 0xEB, 0xF4};
        EXPECT_EQ(memcmp(g(s), k_head, sizeof k_head), 0);
        EXPECT_EQ(*g(s + 12), 0xE9);
        EXPECT_EQ(target(s + 12), m + 11);
        char line[64];
        snprintf(line, sizeof line, "DirectSound mailbox wait at %08x (DSOUND)", m + 5);
        EXPECT_NE(log.find(line), std::string::npos) << log;

        // The stub's kernel operation 1013 reaches the spin handler, which continues at the jump back.
        NcFrame frame = {};
        nc_frame_set_eip(&frame, s + 6);
        uint64_t spins = t_kernel.apu_spins;
        nc_kernel_sysop(&t_kernel, &frame, NC_SYSOP_INT, 2);
        EXPECT_FALSE(t_kernel.stop_requested) << t_kernel.stop_message;
        EXPECT_EQ(t_kernel.apu_spins, spins + 1);
        EXPECT_EQ(nc_frame_eip(&frame), s + 10);
    }
}

TEST_F(Fixups, OnlyExactlyZeroSwitchesTheMailboxFixupOff)
{
    memcpy(g(T_SEC + 0x10), k_mailbox, sizeof k_mailbox);
    memcpy(g(T_SEC + 0x80), k_xmv, sizeof k_xmv);
    nc_win_prop_set("debug.morvo.apuspin", "0");
    std::string log = run();
    EXPECT_NE(log.find("mailbox waits left spinning (debug.morvo.apuspin=0)"), std::string::npos) << log;
    EXPECT_EQ(*g(T_SEC + 0x15), 0x83);   // the loop is as it was
    EXPECT_EQ(*g(T_SEC + 0x87), 0xE9);   // the stream wait was patched all the same

    SetUp();
    memcpy(g(T_SEC + 0x10), k_mailbox, sizeof k_mailbox);
    nc_win_prop_set("debug.morvo.apuspin", "00");
    log = run();
    EXPECT_EQ(*g(T_SEC + 0x15), 0xE9) << log;
}

TEST_F(Fixups, TheStreamWaitStubKeepsBothPaths)
{
    const uint32_t m = T_SEC + 0x100;
    memcpy(g(m), k_xmv, sizeof k_xmv);
    std::string log = run();
    EXPECT_NE(log.find("fixups: no DirectSound mailbox wait found"), std::string::npos) << log;
    ASSERT_EQ(*g(m + 7), 0xE9) << log;
    for (uint32_t i = m + 12; i <= m + 20; i++)
        EXPECT_EQ(*g(i), 0x90);
    EXPECT_EQ(*g(m + 21), 0x4F);
    uint32_t s = target(m + 7), t1 = m + 16 + 0x100, t2 = m + 21 + 0x200;
    EXPECT_EQ(*g(s), 0x74);                 // flag clear: to offset 19
    EXPECT_EQ(s + 2 + *g(s + 1), s + 19);
    EXPECT_EQ(*g(s + 2), 0x6A);             // flag set: push 1, T1, T2, back after the title's calls
    EXPECT_EQ(target(s + 4), t1);
    EXPECT_EQ(target(s + 9), t2);
    EXPECT_EQ(target(s + 14), m + 21);
    EXPECT_EQ(*g(s + 19), 0xE8);            // flag clear: T2 as well, then where the title's je went
    EXPECT_EQ(target(s + 19), t2);
    EXPECT_EQ(*g(s + 24), 0xE9);
    EXPECT_EQ(target(s + 24), m + 22);

    // The same bytes loaded again (a section reloaded, a state restored) reuse the intact stub.
    uint32_t next = t_kernel.code_next;
    memcpy(g(m), k_xmv, sizeof k_xmv);
    EXPECT_EQ(nc_kernel_section_fixups(&t_kernel, T_SEC, T_SEC_SIZE, "DSOUND"), 1u);
    EXPECT_EQ(t_kernel.code_next, next);
    EXPECT_EQ(target(m + 7), s);
}

TEST_F(Fixups, AStreamWaitTooCloseToTheEndIsLeftAlone)
{
    const uint32_t m = T_SEC + T_SEC_SIZE - 22;   // the window needs 23 bytes
    memcpy(g(m), k_xmv, 22);
    EXPECT_EQ(nc_kernel_section_fixups(&t_kernel, T_SEC, T_SEC_SIZE, "DSOUND"), 0u);
    EXPECT_EQ(*g(m + 7), 0x74);
}

TEST_F(Fixups, TheSpinOperationCountsAndStepsOverTheCall)
{
    NcFrame frame = {};
    nc_frame_set_gpr(&frame, 0, 0x7000000);   // EAX + 16 unmapped: still steps on
    nc_frame_set_eip(&frame, 0x80022006);
    nc_kernel_apu_spin(&t_kernel, &frame);
    EXPECT_EQ(t_kernel.apu_spins, 1u);
    EXPECT_EQ(nc_frame_eip(&frame), 0x8002200Au);
}
