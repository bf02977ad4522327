// Device loads: hooked loads that translated code performs by calling the device.
#include "native/cpu/translator.h"
#include "tests/native/cpu/x86_guest.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#define DEV 0xFEC00100u           // a device register the fake device answers
#define DEV_VALUE 0xA5B6C7D8ull   // its value, cut to the access size
#define FL_CF 0x001u
#define FL_ZF 0x040u
#define FL_SF 0x080u
#define FL_DF 0x400u
#define FL_OF 0x800u

static uint32_t g_calls, g_addr, g_size;

// What a host call may change and the stub must keep for the guest.
static void clobber()
{
    asm volatile("pxor %%xmm0, %%xmm0; pxor %%xmm1, %%xmm1; pxor %%xmm5, %%xmm5" : : : "xmm0", "xmm1", "xmm5");
}

// Answers every address but those below 16 MiB (RAM).
static bool fake_device(uint32_t addr, uint32_t size, uint64_t *value)
{
    clobber();
    if (addr < 0x1000000u)
        return false;
    g_calls++;
    g_addr = addr;
    g_size = size;
    *value = DEV_VALUE & ((1ull << (8 * size)) - 1);
    return true;
}

// RAM holding the device's value, for the same code run without a hook.
static bool ram_device(uint32_t addr, uint32_t size, uint64_t *value)
{
    clobber();
    if (addr < G_DATA || addr >= G_DATA + G_DATA_SIZE)
        return false;
    g_calls++;
    *value = 0;
    memcpy(value, (const void *)(uintptr_t)addr, size);
    return true;
}

struct X86DevLoad : X86Test {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(X86Test::SetUp());
        g->hook_eip = G_CODE;
        g->dev_read = fake_device;
        g_calls = 0;
    }
    void TearDown() override   // the guest is shared with suites that set none of these
    {
        g->hook_eip = 0;
        g->dev_read = nullptr;
        g->port_read = nullptr;
        g->on_sysop = nullptr;
    }
    GuestState fresh()
    {
        GuestState s = {};
        for (int i = 0; i < 8; i++)
            s.gpr[i] = 0x11111111u * (i + 1);
        s.gpr[3] = DEV;
        s.gpr[4] = G_STACK + 0x1000;
        s.eflags = 0x202;
        return s;
    }
};

// Each handled form reads its size at its address, without a system op, and leaves the register or the
// flags as the guest instruction would.
TEST_F(X86DevLoad, HandledFormsCallTheDeviceAndGoOn)
{
    struct Case {
        const char *name, *code;
        uint32_t addr, size;
        int reg;            // register checked; -1: the flags
        uint32_t value;     // its value, or the flags under FL_CF | FL_ZF | FL_SF | FL_OF
    } cases[] = {
        {"mov eax, [ebx]", "8b 03", DEV, 4, 0, 0xA5B6C7D8},
        {"mov cx, [ebx]", "66 8b 0b", DEV, 2, 1, 0x2222C7D8},
        {"mov dl, [ebx]", "8a 13", DEV, 1, 2, 0x333333D8},
        {"mov esp, [ebx]", "8b 23", DEV, 4, 4, 0xA5B6C7D8},
        {"movzx eax, byte [ebx+4]", "0f b6 43 04", DEV + 4, 1, 0, 0xD8},
        {"movzx ecx, word [ebx+2]", "0f b7 4b 02", DEV + 2, 2, 1, 0xC7D8},
        {"mov eax, [fec00130]", "a1 30 01 c0 fe", 0xFEC00130, 4, 0, 0xA5B6C7D8},
        {"mov eax, fs:[ebx]", "64 8b 03", DEV + G_KPCR, 4, 0, 0xA5B6C7D8},
        {"mov esi, [ebx+esi*2-0x22222222]", "8b b4 73 de dd dd dd", DEV + 0x66666666u, 4, 6, 0xA5B6C7D8},
        {"cmp dword [ebx], -1", "83 3b ff", DEV, 4, -1, FL_CF | FL_SF},
        {"cmp word [ebx], 0xc7d8", "66 81 3b d8 c7", DEV, 2, -1, FL_ZF},
        {"test byte [ebx], 0x80", "f6 03 80", DEV, 1, -1, FL_SF},
        {"test dword [ebx], 0x5a494827", "f7 03 27 38 49 5a", DEV, 4, -1, FL_ZF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuestState s = fresh();
        if (strstr(c.name, "esi*2"))
            s.gpr[6] = 0x44444444;
        g_calls = 0;
        std::vector<uint8_t> code = hex(c.code);
        guest_run(g, code, &s);
        EXPECT_TRUE(g->seen.empty());
        EXPECT_EQ(s.eip, G_CODE + code.size());
        EXPECT_EQ(g_calls, 1u);
        EXPECT_EQ(g_addr, c.addr);
        EXPECT_EQ(g_size, c.size);
        if (c.reg >= 0)
            EXPECT_EQ(s.gpr[c.reg], c.value);
        else
            EXPECT_EQ(s.eflags & (FL_CF | FL_ZF | FL_SF | FL_OF), c.value);
    }
}

// The call keeps every guest register, XMM register and flag, DF and OF among them: the same code over
// RAM without a hook ends in the same state.
TEST_F(X86DevLoad, GuestStateSurvivesTheCall)
{
    const char *code = "66 0f 6e c1 "   // movd xmm0, ecx
                       "66 0f 6e ca "   // movd xmm1, edx
                       "b0 7f 04 01 "   // mov al, 0x7f; add al, 1: OF and SF
                       "f9 fd "        // stc; std
                       "8b 1e "        // mov ebx, [esi]: the site
                       "9c 5f fc "     // pushfd; pop edi; cld
                       "66 0f 7e c2 "   // movd edx, xmm0
                       "66 0f 7e cd";  // movd ebp, xmm1
    *(uint32_t *)(uintptr_t)G_DATA = 0x600DF00D;
    GuestState plain = fresh(), hooked;
    plain.gpr[6] = G_DATA;
    hooked = plain;
    g->hook_eip = 0;
    guest_run(g, hex(code), &plain);
    g->hook_eip = G_CODE + 14;
    g->dev_read = ram_device;
    guest_run(g, hex(code), &hooked);
    EXPECT_TRUE(g->seen.empty());
    EXPECT_EQ(g_calls, 1u);
    EXPECT_EQ(hooked.gpr[3], 0x600DF00Du);
    EXPECT_EQ(hooked.gpr[7] & (FL_CF | FL_DF | FL_OF | FL_SF), FL_CF | FL_DF | FL_OF | FL_SF);
    EXPECT_EQ(memcmp(&plain, &hooked, sizeof plain), 0);
}

// Every arithmetic flag and DF come back from the call as they went in, whichever are set; the guest's
// MXCSR stays the guest's while the device runs under the host's.
static uint32_t g_seen_mxcsr;

static bool mxcsr_device(uint32_t, uint32_t, uint64_t *value)
{
    g_seen_mxcsr = _mm_getcsr();
    *value = 0;
    return true;
}

TEST_F(X86DevLoad, FlagsAndMxcsrComeBackAsTheyWent)
{
    const uint32_t arith = FL_CF | 0x004 | 0x010 | FL_ZF | FL_SF | FL_DF | FL_OF;
    const uint32_t cases[] = {0, arith, FL_ZF | 0x004, FL_CF | FL_OF, 0x010 | FL_SF | FL_DF};
    // ldmxcsr [G_DATA]; mov ebx, [esi] (the site); pushfd; pop edi; stmxcsr [G_DATA+4]
    const char *code = "0f ae 15 00 00 02 00 8b 1e 9c 5f 0f ae 1d 04 00 02 00";
    g->hook_eip = G_CODE + 7;
    g->dev_read = mxcsr_device;
    for (uint32_t flags : cases) {
        SCOPED_TRACE(flags);
        uint32_t *data = (uint32_t *)(uintptr_t)G_DATA;
        data[0] = flags & FL_CF ? 0x7FC0 : 0x1F80;   // round toward zero and DAZ, or the default
        data[1] = 0;
        g_seen_mxcsr = 0;
        GuestState s = fresh();
        s.eflags = 0x202 | flags;
        guest_run(g, hex(code), &s);
        EXPECT_TRUE(g->seen.empty());
        EXPECT_EQ(s.gpr[7] & arith, flags);
        EXPECT_EQ(data[1], data[0]);
        EXPECT_EQ(g_seen_mxcsr, 0x1F80u);
    }
}

// An address no device takes leaves as system op 30 at the site with the guest state of the site; so does
// every hooked instruction that is not a plain load, compare or test.
TEST_F(X86DevLoad, OtherwiseTheSiteLeavesAsTheHook)
{
    g->on_sysop = [](Guest *, NcFrame *f, uint32_t op, uint32_t) {
        EXPECT_EQ(op, (uint32_t)NC_SYSOP_HOOK);
        EXPECT_EQ(nc_frame_gpr(f, 3), (uint32_t)G_DATA);
        nc_frame_bypass_hook(f);
        return true;
    };
    struct Case {
        const char *name, *code;
    } cases[] = {
        {"mov eax, [ebx], no device there", "8b 03"},
        {"mov [ebx], eax", "89 03"},
        {"mov bh, [ebx]", "8a 3b"},
        {"add eax, [ebx]", "03 03"},
    };
    *(uint32_t *)(uintptr_t)G_DATA = 0x01020304;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_calls = 0;
        GuestState s = fresh();
        s.gpr[3] = G_DATA;
        guest_run(g, hex(c.code), &s);
        ASSERT_EQ(g->seen.size(), 1u);
        EXPECT_EQ(g->seen[0].eip, G_CODE);
        EXPECT_EQ(g_calls, 0u);
        EXPECT_EQ(s.eip, G_CODE + hex(c.code).size());
    }
}

static uint32_t g_port;
static bool g_port_irq;   // the read raises an interrupt

static bool fake_port(uint16_t port, uint32_t size, uint32_t *value)
{
    clobber();
    if (port == 0x1234)
        return false;
    g_calls++;
    g_port = port;
    g_size = size;
    *value = (uint32_t)DEV_VALUE & (uint32_t)((1ull << (8 * size)) - 1);
    if (g_port_irq)
        nc_cpu_request_interrupt(guest()->cpu);
    return true;
}

// An IN reads its port through the port reader without a system op: the low bytes of EAX take the value
// by the access size, everything else (the flags, DF and OF among them) stays; a port the reader does not
// take leaves as system op 1 at the IN, with the instruction's length.
TEST_F(X86DevLoad, InCallsThePortAndGoesOn)
{
    struct Case {
        const char *name, *code;
        uint32_t port, size, eax;   // port 0: no read, system op 1
    } cases[] = {
        {"in al, 0x80", "e4 80", 0x80, 1, 0x111111D8},
        {"in eax, 0x61", "e5 61", 0x61, 4, 0xA5B6C7D8},
        {"in al, dx", "ec", 0x8008, 1, 0x111111D8},
        {"in ax, dx", "66 ed", 0x8008, 2, 0x1111C7D8},
        {"in eax, dx", "ed", 0x8008, 4, 0xA5B6C7D8},
        {"in eax, dx, no device", "ed", 0, 0, 0x11111111},
    };
    g->hook_eip = 0;
    g->port_read = fake_port;
    g_port_irq = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuestState s = fresh();
        s.gpr[2] = c.port ? 0x12348008 : 0x1234;
        s.eflags = 0x202 | FL_CF | FL_DF | FL_OF;
        g_calls = 0;
        std::vector<uint8_t> code = hex(c.code);
        guest_run(g, code, &s);
        EXPECT_EQ(s.eip, G_CODE + code.size());
        EXPECT_EQ(s.gpr[0], c.eax);
        EXPECT_EQ(s.eflags & (FL_CF | FL_ZF | FL_DF | FL_OF), FL_CF | FL_DF | FL_OF);
        if (!c.port) {
            ASSERT_EQ(g->seen.size(), 1u);
            EXPECT_EQ(g->seen[0].op, (uint32_t)NC_SYSOP_IN);
            EXPECT_EQ(g->seen[0].eip, G_CODE);
            EXPECT_EQ(g->seen[0].len, (uint32_t)code.size());
            EXPECT_EQ(g_calls, 0u);
            continue;
        }
        EXPECT_TRUE(g->seen.empty());
        EXPECT_EQ(g_calls, 1u);
        EXPECT_EQ(g_port, c.port);
        EXPECT_EQ(g_size, c.size);
    }
}

// An interrupt that the port's device raises is taken at the next block's poll: the block of the IN goes
// on to its end, and the guest leaves with the poll at the start of the next block.
TEST_F(X86DevLoad, AnInterruptFromThePortIsTakenAtTheNextBlock)
{
    g->hook_eip = 0;
    g->port_read = fake_port;
    g_port_irq = true;
    GuestState s = fresh();
    s.gpr[2] = 0x8008;
    guest_run(g, hex("ec 40 eb 00"), &s);   // in al, dx; inc eax; jmp to the next instruction (a HLT)
    g_port_irq = false;
    ASSERT_EQ(g->seen.size(), 1u);
    EXPECT_EQ(g->seen[0].op, (uint32_t)NC_SYSOP_POLL);
    EXPECT_EQ(g->seen[0].eip, G_CODE + 4);
    EXPECT_EQ(s.gpr[0], 0x111111D9u);
    EXPECT_EQ(s.eip, G_CODE + 4);
}
