/*
 * Runs single system operations against a kernel without the translator. A test writes instruction
 * bytes at CODE, sets EIP and the registers they use, and passes the operation number and
 * instruction length to nc_kernel_sysop; the results are then read back from the frame, guest
 * memory and the stop state. An operation that succeeds moves EIP past its instruction, while one
 * that stops parks it on the HLT stub. The stop flag outlives a call, so tests that stop on
 * purpose clear it before going on.
 */
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_diag.h"

#include "native/core/ports.h"

#include "tests/native/core/vm_probe.h"
#include "tests/native/kernel/kernel_fixture.h"

using KernelSysop = KernelFixture;

#define CODE KF_CODE_VA

// A size of 0 also means that no OUT has arrived, which is why the test clears it before each
// case.
static uint32_t g_port_out[3];   // port, size, value

// Returns the full 32-bit value whatever the size, so the kernel itself has to cut it down and
// keep the upper part of EAX.
static uint32_t port_in(void *, uint16_t, uint32_t)
{
    return 0x12345678;
}

static void port_out(void *, uint16_t port, uint32_t size, uint32_t value)
{
    g_port_out[0] = port;
    g_port_out[1] = size;
    g_port_out[2] = value;
}

// Asks for a stop and a thread switch at once, so the test can see which of the two the work after
// the call obeys.
static uint64_t stop_in_call(NcKernel *k, NcFrame *f, const uint32_t *)
{
    nc_kernel_request_stop(k, f, "stopped in a call");
    k->resched = true;
    return 0;
}

static void code(std::initializer_list<uint8_t> b)
{
    // Guest memory appears in the host at its own guest address, so the bytes can be stored
    // through a plain pointer.
    std::copy(b.begin(), b.end(), (uint8_t *)(uintptr_t)CODE);
}

TEST_F(KernelSysop, PortsControlRegistersAndCpuid)
{
    // The third field is a length: 0xCF9 - 0x60 ports starting at 0x60 make 0xCF8 the last one,
    // which the word OUT below uses to test the edge of the range.
    NcPortDevice device = {"test", 0x60, 0xCF9 - 0x60, port_in, port_out, nullptr};   // 0x60 .. 0xCF8
    nc_port_reset();
    nc_port_register(&device);
    // Narrow reads replace only the low part of EAX: with 0xAABBCCDD before, a byte gives
    // 0xAABBCC78 and a word 0xAABB5678. Port 0x20, below the device, reads as 0xFF in the low
    // byte. The EIP delta counts prefixes, so 2E 66 EF advances by 3.
    struct Case {
        uint32_t op;
        std::initializer_list<uint8_t> bytes;
        uint32_t eax, edx;
        uint32_t want_eax;
        uint32_t want_eip_delta;
        uint32_t out_size;   // 0: no OUT expected
    } cases[] = {
        {NC_SYSOP_IN, {0x66, 0xEC}, 0xAABBCCDD, 0x60, 0xAABBCC78, 2, 0},   // EC moves a byte, 0x66 or not
        {NC_SYSOP_IN, {0x66, 0xED}, 0xAABBCCDD, 0x60, 0xAABB5678, 2, 0},   // ED with 0x66: a word
        {NC_SYSOP_IN, {0xED}, 0xAABBCCDD, 0x60, 0x12345678, 1, 0},
        {NC_SYSOP_IN, {0xED}, 0xAABBCCDD, 0x1000, 0xFFFFFFFF, 1, 0},      // no row: nothing drives the bus
        {NC_SYSOP_IN, {0xE4, 0x20}, 0xAABBCCDD, 0, 0xAABBCCFF, 2, 0},
        {NC_SYSOP_OUT, {0xE6, 0x80}, 0xAABBCCDD, 0, 0xAABBCCDD, 2, 1},
        {NC_SYSOP_OUT, {0x2E, 0x66, 0xEF}, 0xAABBCCDD, 0xCF8, 0xAABBCCDD, 3, 2},
        {NC_SYSOP_MOV_CR, {0x0F, 0x20, 0xC0}, 0, 0, 0x8001003B, 3, 0},   // MOV EAX, CR0
        {NC_SYSOP_MOV_CR, {0x0F, 0x22, 0xC0}, 5, 0, 5, 3, 0},            // MOV CR0, EAX: ignored
        {NC_SYSOP_CPUID, {0x0F, 0xA2}, 0, 0, 2, 2, 0},
        {NC_SYSOP_CPUID, {0x0F, 0xA2}, 1, 0, 0x68A, 2, 0},
        {NC_SYSOP_CPUID, {0x0F, 0xA2}, 7, 0, 0, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        code(c.bytes);
        nc_frame_set_eip(f, CODE);
        nc_frame_set_gpr(f, 0, c.eax);
        nc_frame_set_gpr(f, 2, c.edx);
        g_port_out[1] = 0;
        ASSERT_TRUE(nc_kernel_sysop(k, f, c.op, (uint32_t)c.bytes.size()));
        EXPECT_FALSE(k->stop_requested) << k->stop_message;
        EXPECT_EQ(nc_frame_gpr(f, 0), c.want_eax);
        EXPECT_EQ(nc_frame_eip(f), CODE + c.want_eip_delta);
        EXPECT_EQ(g_port_out[1], c.out_size);
    }
    // The last OUT in the table writes a word to 0xCF8, so the device must get 0xCCDD, the low
    // half of EAX.
    EXPECT_EQ(g_port_out[0], 0xCF8u);
    EXPECT_EQ(g_port_out[2], 0xCCDDu);
    // Leaf 0 is checked apart from the table because its answer also fills EBX, EDX and ECX, which
    // the table has no columns for.
    nc_frame_set_gpr(f, 0, 0);
    code({0x0F, 0xA2});
    nc_frame_set_eip(f, CODE);
    nc_kernel_sysop(k, f, NC_SYSOP_CPUID, 2);
    EXPECT_EQ(nc_frame_gpr(f, 3), 0x756E6547u);
    EXPECT_EQ(nc_frame_gpr(f, 2), 0x49656E69u);
    EXPECT_EQ(nc_frame_gpr(f, 1), 0x6C65746Eu);
}

TEST_F(KernelSysop, UnknownOpsAndVectorsStopOnTheHltStub)
{
    // The message shows the operation in decimal and three bytes from EIP, even though every case
    // passes a length of 2; the filler bytes keep that third byte known. An unhandled INT names
    // its vector instead.
    struct Case {
        uint32_t op;
        std::initializer_list<uint8_t> bytes;
        const char *stop;
    } cases[] = {
        // ECX names a register the processor lacks, and no guest handler takes the fault.
        {NC_SYSOP_RDMSR, {0x0F, 0x32, 0x90}, "system op 13 at 00300000 (0f 32 90)"},
        {NC_SYSOP_WRMSR, {0x0F, 0x30, 0x90}, "system op 14 at 00300000 (0f 30 90)"},
        {NC_SYSOP_INT3, {0xCC, 0x90, 0x90}, "system op 11 at 00300000 (cc 90 90)"},
        {NC_SYSOP_UNTRANSLATED, {0x0F, 0x20, 0x00}, "system op 28 at 00300000 (0f 20 00)"},   // not mod 3
        {77, {0x90, 0x90, 0x90}, "system op 77 at 00300000 (90 90 90)"},
        {NC_SYSOP_INT, {0xCD, 0x21, 0x90}, "int 21h at 00300000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stop);
        k->stop_requested = false;
        code(c.bytes);
        nc_frame_set_eip(f, CODE);
        nc_frame_set_gpr(f, 1, 0x1A0);
        nc_kernel_sysop(k, f, c.op, 2);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_STREQ(k->stop_message, c.stop);
        EXPECT_EQ(nc_frame_eip(f), 0x80010F00u);
    }
}

TEST_F(KernelSysop, DebugServiceLogsACountedString)
{
    const char text[] = "hello\r\nworld";
    memcpy((char *)(uintptr_t)(CODE + 0x100), text, sizeof text - 1);
    // The counted string starts with its length, 12, in the low half and its capacity, 0x20, in
    // the high half, followed by the address of the text. The terminator is not copied, so the
    // logger has to go by the length.
    put32(CODE + 0x80, (uint32_t)(sizeof text - 1) | 0x200000);
    put32(CODE + 0x84, CODE + 0x100);
    struct Case {
        uint32_t eax, ecx;
        uint8_t after;
        uint32_t advance;
        const char *logged;
    } cases[] = {
        {1, 0, 0x90, 2, nullptr},   // no string: nothing logged
        {1, 0, 0xCC, 3, nullptr},   // the breakpoint after the service is skipped
        {1, CODE + 0x80, 0x90, 2, "Morvo-native-dbg: hello  world\n"},
        {2, CODE + 0x80, 0x90, 2, nullptr},
    };
    // EAX selects the service: 1 prints and 2 prints nothing. CR and LF each become a space, which
    // keeps the message on one line, and EAX comes back as 0 in every case.
    for (const Case &c : cases) {
        code({0xCD, 0x2D, c.after});
        nc_frame_set_eip(f, CODE);
        nc_frame_set_gpr(f, 0, c.eax);
        nc_frame_set_gpr(f, 1, c.ecx);
        std::string out = capture_stderr([&] { nc_kernel_sysop(k, f, NC_SYSOP_INT, 2); });
        EXPECT_EQ(out, c.logged ? c.logged : "");
        EXPECT_EQ(nc_frame_gpr(f, 0), 0u);
        EXPECT_EQ(nc_frame_eip(f), CODE + c.advance);
        EXPECT_FALSE(k->stop_requested);
    }
}

TEST_F(KernelSysop, KernelCallThroughIntAndTheAfterOpSequence)
{
    // The real implementation is swapped for the stub above. The word after CD 3F is the export's
    // ordinal, low byte first, so 238, 0 must be that of NtYieldExecution.
    nc_kernel_impl(k, "NtYieldExecution", stop_in_call);
    // A stop requested inside a kernel call parks EIP on the HLT stub even with a switch due.
    code({0xCD, 0x3F, 238, 0});
    push_call({});
    nc_frame_set_eip(f, CODE);
    uint64_t schedules = g_nc_sched.schedules;
    nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
    EXPECT_STREQ(k->stop_message, "stopped in a call");
    EXPECT_EQ(nc_frame_eip(f), 0x80010F00u);
    EXPECT_EQ(g_nc_sched.schedules, schedules);

    // At IRQL 2 without a forced switch the decision waits; forced, it runs.
    k->stop_requested = false;
    uint8_t irql = 2;
    nc_guest_write(k->vm, NC_KPCR_IRQL, &irql, 1);
    k->resched = true;
    code({0xFA});
    nc_frame_set_eip(f, CODE);
    nc_kernel_sysop(k, f, NC_SYSOP_CLI, 1);
    EXPECT_TRUE(k->resched);
    EXPECT_EQ(g_nc_sched.schedules, schedules);
    k->force_switch = true;
    // Forcing the switch overrides the IRQL, which is still 2. The operation number passed in
    // decides what runs, so the CLI byte left at CODE doesn't matter.
    nc_kernel_sysop(k, f, NC_SYSOP_STI, 1);
    EXPECT_FALSE(k->resched);
    EXPECT_EQ(g_nc_sched.schedules, schedules + 1);   // the scheduler ran and picked the one thread again
    EXPECT_EQ(k->current, &k->threads[0]);
    EXPECT_TRUE(nc_frame_if(f));
}

TEST_F(KernelSysop, ResidentHandsAMissingPageToTheTitle)
{
    EXPECT_TRUE(nc_kernel_resident(k, 0x00500000, 16, true));   // outside a call: the caller meets it
    uint32_t h = CODE + 0x400;
    // Builds the interrupt gate for vector 14, the page fault. A gate is 8 bytes and splits the
    // handler's address: the low half shares a word with selector 8, and the high half shares one
    // with the type bits 0x8E00.
    put32(0x80021000 + 14 * 8, (h & 0xFFFF) | 0x80000);
    put32(0x80021004 + 14 * 8, (h & 0xFFFF0000) | 0x8E00);
    k->in_call = true;
    k->call_frame = f;
    nc_frame_set_eip(f, CODE);
    EXPECT_TRUE(nc_kernel_resident(k, KF_STACK_VA, 0x100, false));
    // The range runs from 0xFFF0 to 0x10010 within the area, so its first 16 bytes are present and
    // the rest are not. CR2 must name the missing page, not the start of the range.
    EXPECT_FALSE(nc_kernel_resident(k, KF_STACK_VA + 0xFFF0, 0x20, true));
    EXPECT_TRUE(k->redirected);
    EXPECT_EQ(k->cr2, KF_STACK_VA + 0x10000);   // the first missing page
    EXPECT_EQ(nc_frame_eip(f), h);
    EXPECT_EQ(get32(esp()), 2u);        // error code: a write
    EXPECT_EQ(get32(esp() + 4), CODE);  // the call runs again after the handler
}
