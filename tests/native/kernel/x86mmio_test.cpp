/*
 * Checks the x86 decoder for device-window accesses and the site hook that uses it. The decoder
 * tests build instruction bytes and compare length, access size and address with Zydis under one
 * fixed register set. The hook tests write guest code, note its address, flush the notes so it
 * becomes a site, then run the hook on a frame whose registers point into a fake device. The
 * device's two callbacks record each access they complete in globals, which the tests read back
 * along with the frame's registers, eip and flags.
 */
#include "native/kernel/x86mmio.h"

#include <Zydis/Zydis.h>

#include <string>
#include <vector>

#include "native/core/mmio.h"
#include "native/cpu/cpu.h"
#include "tests/native/core/vm_probe.h"
#include "tests/native/kernel/host_guest.h"

// ---- the decoder against Zydis

static const uint32_t k_regs[8] = {0x10000000, 0x01000040, 0x00200300, 0x00004000,
                                   0x0012FF00, 0x00050000, 0x00600006, 0x70000000};
// Has its top bit set, so an FS address can wrap past 32 bits; both sides of the comparison have
// to wrap alike.
static const uint32_t k_fs = 0x80020000;

// Zydis's reading of one instruction: its length, the memory operand's access size and address.
static bool zydis_site(const uint8_t *code, size_t len, uint32_t *length, uint32_t *size, uint32_t *addr)
{
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, code, len, &insn, ops)))
        return false;
    // Zero-filled, so a register the table below doesn't name contributes nothing to the address.
    ZydisRegisterContext ctx = {};
    static const ZydisRegister names[8] = {ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_ECX, ZYDIS_REGISTER_EDX,
                                           ZYDIS_REGISTER_EBX, ZYDIS_REGISTER_ESP, ZYDIS_REGISTER_EBP,
                                           ZYDIS_REGISTER_ESI, ZYDIS_REGISTER_EDI};
    // The index is the register number as ModRM and SIB encode it (0 = EAX, 4 = ESP, 7 = EDI), the
    // same order the decoder reads k_regs in.
    for (int i = 0; i < 8; i++)
        ctx.values[names[i]] = k_regs[i];
    // Only operands written in the instruction count; the first memory operand decides the result,
    // and without one the function returns false.
    for (uint32_t i = 0; i < insn.operand_count_visible; i++) {
        if (ops[i].type != ZYDIS_OPERAND_TYPE_MEMORY)
            continue;
        ZyanU64 ea;
        // The FS base isn't part of this result, so it is added below, after the cut to 32 bits;
        // other segments count as base 0. Operand sizes come in bits, hence the division by 8.
        if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&insn, &ops[i], 0, &ctx, &ea)))
            return false;
        *length = insn.length;
        *size = ops[i].size / 8;
        *addr = (uint32_t)ea + (ops[i].mem.segment == ZYDIS_REGISTER_FS ? k_fs : 0);
        return true;
    }
    return false;
}

// Every handled form, under several prefix sets, with every ModRM byte and a spread of SIB bytes:
// wherever the decoder takes an instruction, Zydis agrees on its length, access size and address;
// a register operand, a wrong group field and a fourth prefix are refused.
TEST(X86MmioDecode, AgreesWithZydisOnEveryHandledForm)
{
    struct Form {
        std::vector<uint8_t> opcode;
        int group;   // required ModRM reg field; -1 = any (the register operand)
    };
    const Form forms[] = {
        {{0x88}, -1}, {{0x89}, -1}, {{0x8A}, -1}, {{0x8B}, -1}, {{0xC6}, 0},  {{0xC7}, 0},
        {{0x80}, 7},  {{0x81}, 7},  {{0x83}, 7},  {{0xF6}, 0},  {{0xF7}, 0},  {{0x0F, 0xB6}, -1},
        {{0x0F, 0xB7}, -1},
    };
    // 0x66 stands last in each set that has it, which the refusal rule below relies on. The last
    // set names two segments, DS then FS, and both decoders must settle on the same one.
    const std::vector<std::vector<uint8_t>> prefix_sets = {{}, {0x66}, {0x64}, {0x2E, 0x66}, {0x3E, 0x64, 0x66}};
    // Covers plain base plus index, no index (0x24, 0x25, 0x65, 0xA5, 0xE3) and base field 5,
    // whose meaning depends on mod. 0xFF is edi + edi*8: 0x70000000 * 9 = 0x3F0000000, which must
    // wrap to 0xF0000000.
    const uint8_t sibs[] = {0x00, 0x24, 0x25, 0x4C, 0x65, 0x8D, 0xA5, 0xE3, 0xFF};
    // Ten bytes cover the longest need after a SIB byte: a 4-byte displacement and a 4-byte
    // immediate. Following a SIB, the displacement reads 0xC4338211, a negative one.
    const uint8_t tail[] = {0x11, 0x82, 0x33, 0xC4, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    uint32_t taken = 0;
    for (const Form &form : forms)
        for (const auto &prefixes : prefix_sets)
            for (uint32_t modrm = 0; modrm < 256; modrm++)
                for (uint8_t sib : sibs) {
                    // Without rm = 4 there is no SIB byte, and this byte is merely the start of
                    // the displacement or immediate, so one value is enough.
                    if ((modrm & 7) != 4 && sib != sibs[0])
                        continue;
                    std::vector<uint8_t> code = prefixes;
                    code.insert(code.end(), form.opcode.begin(), form.opcode.end());
                    code.push_back((uint8_t)modrm);
                    code.push_back(sib);
                    code.insert(code.end(), tail, tail + sizeof tail);
                    SCOPED_TRACE(::testing::Message() << std::hex << "form " << (int)form.opcode.back() << " modrm "
                                                      << modrm << " sib " << (int)sib << " prefixes "
                                                      << prefixes.size());
                    NcSiteInsn d;
                    bool ours = nc_x86mmio_decode(code.data(), code.size(), k_regs, k_fs, &d);
                    // What must be refused: mod 3, which names a register instead of memory; a
                    // group field other than the required one; and MOVZX with an operand-size
                    // prefix. Everything else in the table must be taken, so a refusal too many
                    // fails as well as one too few.
                    bool refused = (modrm >> 6) == 3 || (form.group >= 0 && (int)((modrm >> 3) & 7) != form.group) ||
                                   (form.opcode[0] == 0x0F && !prefixes.empty() && prefixes.back() == 0x66);
                    ASSERT_EQ(ours, !refused);
                    if (!ours)
                        continue;
                    uint32_t length, size, addr;
                    ASSERT_TRUE(zydis_site(code.data(), code.size(), &length, &size, &addr));
                    EXPECT_EQ(d.len, length);
                    EXPECT_EQ(d.size, size);
                    EXPECT_EQ(d.addr, addr);
                    taken++;
                }
    // Guards against a loop that compares almost nothing. By the table, the four plain MOV forms
    // give 4 * 5 * 384 = 7680, MOVZX 2 * 2 * 384 = 1536 and the seven group forms 7 * 5 * 48 =
    // 1680, together 10896.
    EXPECT_GT(taken, 10000u);
}

// A0 to A3 hold a 32-bit address directly and have no ModRM byte, so the sweep above can't reach
// them. The FS case adds its base to that address: 0x24 + 0x80020000 = 0x80020024.
TEST(X86MmioDecode, MoffsFormsAndRefusals)
{
    struct Case {
        std::vector<uint8_t> code;
        bool taken;
    } cases[] = {
        {{0xA0, 0x10, 0x00, 0x00, 0xFE}, true},
        {{0x66, 0xA1, 0x10, 0x00, 0x00, 0xFE}, true},
        {{0x64, 0xA2, 0x24, 0x00, 0x00, 0x00}, true},
        {{0xA3, 0x10, 0x00, 0x00, 0xFE}, true},
        {{0x01, 0x05, 0x10, 0x00, 0x00, 0xFE}, false},                     // ADD to memory
        {{0x2E, 0x3E, 0x26, 0x36, 0xA1, 0x10, 0x00, 0x00, 0xFE}, false},   // a fourth prefix
        {{0xF0, 0x89, 0x18}, false},                                       // LOCK
        {{0x67, 0x89, 0x18}, false},                                       // 16-bit addressing
        {{0xA1, 0x10, 0x00}, false},                                       // cut short
        {{0x8B, 0x80, 0x00}, false},
    };
    for (const Case &c : cases) {
        NcSiteInsn d;
        // The exact byte count is passed, so the short cases test the length check: 8B 80
        // announces a 4-byte displacement but only one byte follows.
        EXPECT_EQ(nc_x86mmio_decode(c.code.data(), c.code.size(), k_regs, k_fs, &d), c.taken);
        if (!c.taken)
            continue;
        uint32_t length, size, addr;
        ASSERT_TRUE(zydis_site(c.code.data(), c.code.size(), &length, &size, &addr));
        EXPECT_EQ(d.len, length);
        EXPECT_EQ(d.size, size);
        EXPECT_EQ(d.addr, addr);
    }
}

// ---- the hook on a device window

#define DEV_BASE 0xFE000000u
#define CODE_VA (HG_VA + 0x1000)

static uint64_t g_dev_value;           // what a read of the test device returns
static uint32_t g_dev_writes;
// Reads and writes share these two, and SetUp doesn't clear them; g_dev_writes tells whether the
// last access was a write.
static uint32_t g_dev_last_offset, g_dev_last_size;
static uint64_t g_dev_last_value;
static bool g_dev_retry;               // the device asks for a retry of its next write

// Returns the whole 64-bit value whatever the size, which leaves narrowing to the caller; the
// tests with narrow loads depend on that.
static uint64_t dev_read(void *, uint32_t offset, uint32_t size)
{
    g_dev_last_offset = offset;
    g_dev_last_size = size;
    return g_dev_value;
}

static void dev_write(void *, uint32_t offset, uint64_t value, uint32_t size)
{
    // A granted retry leaves no trace in the counters and clears the request, so the next run of
    // the same store goes through. nc_mmio_retry is called only when a test asked for it.
    if (g_dev_retry && nc_mmio_retry()) {
        g_dev_retry = false;
        return;
    }
    g_dev_writes++;
    g_dev_last_offset = offset;
    g_dev_last_size = size;
    g_dev_last_value = value;
}

// Fixture for the hook tests: a host-side guest, one fake device and a CPU frame that starts
// zeroed for each test.
struct SiteHook : HostGuest {
    NcFrame frame = {};
    NcFrame *f = &frame;

    void SetUp() override
    {
        // The base fixture goes first, since the site registration below needs its k.
        HostGuest::SetUp();
        nc_sites_register(k);
        nc_mmio_reset();
        // The window is 0x1000 bytes, so offsets 0 to 0xFFF belong to it. The callbacks ignore
        // their context argument, hence the null.
        NcMmioDevice dev = {"test", DEV_BASE, 0x1000, dev_read, dev_write, nullptr};
        nc_mmio_register(&dev);
        g_dev_value = 0;
        g_dev_writes = 0;
        g_dev_retry = false;
    }
    void TearDown() override
    {
        nc_mmio_reset();
        HostGuest::TearDown();
    }

    // Places code at CODE_VA, makes it a site and runs the hook once.
    bool hook(const std::vector<uint8_t> &code)
    {
        // The bytes must be in guest memory before the hook runs, because it reads the instruction
        // from there.
        put(CODE_VA, code.data(), code.size());
        nc_frame_set_eip(f, CODE_VA);
        // A site that gets retired leaves its own address here; clearing it lets a test tell this
        // run's result from an earlier one.
        f->bypass_eip = 0;
        // A note only queues the address; the flush turns it into a site, so the hook call has to
        // come after both.
        nc_x86mmio_note(CODE_VA);
        nc_x86mmio_flush(k);
        return nc_x86mmio_hook(k, f, CODE_VA);
    }
};

// Each case runs one instruction and checks both ends: what the device saw and what the frame
// holds afterwards. High-byte registers are bits 8 to 15, so BH of 0x11223344 is 0x33, and loading
// 0xAB into CH turns 0x55667788 into 0x5566AB88. Narrow MOV loads keep the rest of the register,
// while MOVZX clears it.
TEST_F(SiteHook, LoadsAndStoresReachTheDevice)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> code;
        uint64_t device;         // the device's read value
        uint32_t offset, size;   // the access
        int writes;              // 1 = a write of `written`
        uint64_t written;
        int reg;                 // register checked after a load; -1 none
        uint32_t reg_value;
    } cases[] = {
        {"mov [eax+8], ebx", {0x89, 0x58, 0x08}, 0, 8, 4, 1, 0x11223344, -1, 0},
        {"mov [eax+8], bh", {0x88, 0x78, 0x08}, 0, 8, 1, 1, 0x33, -1, 0},
        {"mov [eax], bx", {0x66, 0x89, 0x18}, 0, 0, 2, 1, 0x3344, -1, 0},
        {"mov [fe000010], al", {0xA2, 0x10, 0x00, 0x00, 0xFE}, 0, 0x10, 1, 1, 0x00, -1, 0},
        {"mov dword [eax+4], imm", {0xC7, 0x40, 0x04, 0xEF, 0xBE, 0xAD, 0xDE}, 0, 4, 4, 1, 0xDEADBEEF, -1, 0},
        {"mov byte [eax+1], imm", {0xC6, 0x40, 0x01, 0x7F}, 0, 1, 1, 1, 0x7F, -1, 0},
        {"mov ecx, [eax+0x20]", {0x8B, 0x48, 0x20}, 0xCAFEF00D, 0x20, 4, 0, 0, 1, 0xCAFEF00D},
        {"mov ch, [eax]", {0x8A, 0x28}, 0xAB, 0, 1, 0, 0, 1, 0x5566AB88},
        {"mov cx, [eax]", {0x66, 0x8B, 0x08}, 0xBEEF, 0, 2, 0, 0, 1, 0x5566BEEF},
        {"mov eax, [fe000100]", {0xA1, 0x00, 0x01, 0x00, 0xFE}, 0x12345678, 0x100, 4, 0, 0, 0, 0x12345678},
        {"movzx ecx, byte [eax]", {0x0F, 0xB6, 0x08}, 0xF0, 0, 1, 0, 0, 1, 0xF0},
        {"movzx ecx, word [eax+2]", {0x0F, 0xB7, 0x48, 0x02}, 0x8001, 2, 2, 0, 0, 1, 0x8001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, since loads overwrite ECX and one overwrites EAX, the base of
        // most addresses.
        nc_frame_set_gpr(f, 0, DEV_BASE);
        nc_frame_set_gpr(f, 1, 0x55667788);
        nc_frame_set_gpr(f, 3, 0x11223344);
        g_dev_value = c.device;
        g_dev_writes = 0;
        ASSERT_TRUE(hook(c.code));
        // eip must pass the whole instruction, prefix and immediate included, and a zero
        // bypass_eip shows that the hook did the access itself.
        EXPECT_EQ(nc_frame_eip(f), CODE_VA + c.code.size());
        EXPECT_EQ(f->bypass_eip, 0u);
        EXPECT_EQ(g_dev_last_offset, c.offset);
        EXPECT_EQ(g_dev_last_size, c.size);
        EXPECT_EQ(g_dev_writes, (uint32_t)c.writes);
        if (c.writes) {
            EXPECT_EQ(g_dev_last_value, c.written);
        }
        if (c.reg >= 0) {
            EXPECT_EQ(nc_frame_gpr(f, c.reg), c.reg_value);
        }
    }
}

// A site runs many times: each run takes its address from the registers of that run, and code rewritten
// at the site is what runs next.
TEST_F(SiteHook, RepeatedRunsFollowTheRegistersAndRewrittenCode)
{
    nc_frame_set_gpr(f, 0, DEV_BASE);
    ASSERT_TRUE(hook({0x8B, 0x48, 0x20}));   // mov ecx, [eax+0x20]
    EXPECT_EQ(g_dev_last_offset, 0x20u);
    // No new note or flush here: the site stays live, and only EAX changes. With base 0x100 the
    // offset becomes 0x120, with 0x340 it becomes 0x360.
    for (uint32_t base : {0x100u, 0x340u}) {
        nc_frame_set_gpr(f, 0, DEV_BASE + base);
        // The previous run moved eip past the instruction, so it is put back before each run.
        nc_frame_set_eip(f, CODE_VA);
        ASSERT_TRUE(nc_x86mmio_hook(k, f, CODE_VA));
        EXPECT_EQ(g_dev_last_offset, base + 0x20);
    }
    g_dev_value = 0x77;
    const uint8_t store[] = {0x88, 0x58, 0x20};   // mov [eax+0x20], bl, written over the load
    // Written without noting the address again, so the hook has to notice the new bytes by itself;
    // a remembered decode would make a 4-byte load instead of this 1-byte store.
    put(CODE_VA, store, sizeof store);
    nc_frame_set_gpr(f, 3, 0x5A);
    nc_frame_set_eip(f, CODE_VA);
    ASSERT_TRUE(nc_x86mmio_hook(k, f, CODE_VA));
    EXPECT_EQ(g_dev_writes, 1u);
    EXPECT_EQ(g_dev_last_size, 1u);
    EXPECT_EQ(g_dev_last_value, 0x5Au);
}

TEST_F(SiteHook, FsPrefixAddsTheKpcr)
{
    // The FS base comes from this field at run time: 0x200 + 0x24 gives offset 0x224.
    k->kpcr = DEV_BASE + 0x200;
    nc_frame_set_gpr(f, 3, 0x99);
    ASSERT_TRUE(hook({0x64, 0x89, 0x1D, 0x24, 0x00, 0x00, 0x00}));   // mov fs:[0x24], ebx
    EXPECT_EQ(g_dev_last_offset, 0x224u);
    EXPECT_EQ(g_dev_last_value, 0x99u);
    EXPECT_EQ(nc_frame_eip(f), CODE_VA + 7);
}

// The flags of CMP and TEST as the host processor computes them.
static uint32_t host_flags(uint32_t a, uint32_t b, uint32_t size, bool cmp)
{
    // One instruction per width, because sign, carry and overflow are taken at the operand's top
    // bit: 0x80 - 1 overflows as a byte but not as a dword. In AT&T order the second operand is
    // the one subtracted from, so CMP computes a - b, memory value minus immediate.
    uint64_t fl;
    if (cmp && size == 1)
        asm("cmpb %b2, %b1; pushfq; popq %0" : "=r"(fl) : "r"(a), "r"(b) : "cc");
    else if (cmp && size == 2)
        asm("cmpw %w2, %w1; pushfq; popq %0" : "=r"(fl) : "r"(a), "r"(b) : "cc");
    else if (cmp)
        asm("cmpl %k2, %k1; pushfq; popq %0" : "=r"(fl) : "r"(a), "r"(b) : "cc");
    else if (size == 1)
        asm("testb %b2, %b1; pushfq; popq %0" : "=r"(fl) : "r"(a), "r"(b) : "cc");
    else if (size == 2)
        asm("testw %w2, %w1; pushfq; popq %0" : "=r"(fl) : "r"(a), "r"(b) : "cc");
    else
        asm("testl %k2, %k1; pushfq; popq %0" : "=r"(fl) : "r"(a), "r"(b) : "cc");
    // Keeps CF, PF, AF, ZF, SF and OF (1 + 4 + 0x10 + 0x40 + 0x80 + 0x800) and drops system and
    // control bits.
    return (uint32_t)fl & 0x8D5u;
}

TEST_F(SiteHook, CompareAndTestSetFlagsAsTheProcessor)
{
    // Values around each width's sign bit and maximum, plus 0x10 and 0x0F for borrows out of the
    // low four bits: 0x10 - 1 sets AF.
    const uint32_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x10, 0x0F, 0x7FFFFFFF, 0x80000000u,
                               0xFFFFFFFFu, 0x12345678};
    const uint32_t imms[] = {0, 1, 0x7F, 0x80, 0x10, 0xFFFFFFFFu, 0x80000000u};
    for (uint32_t v : values)
        for (uint32_t imm : imms)
            for (uint32_t size : {1u, 2u, 4u})
                for (bool cmp : {true, false}) {
                    SCOPED_TRACE(::testing::Message() << std::hex << v << (cmp ? " cmp " : " test ") << imm
                                                      << " size " << size);
                    std::vector<uint8_t> code;
                    // Switches 81 and F7 to 16 bits, which also shortens their immediate to the
                    // two bytes pushed below.
                    if (size == 2)
                        code.push_back(0x66);
                    code.push_back(cmp ? (size == 1 ? 0x80 : 0x81) : (size == 1 ? 0xF6 : 0xF7));
                    code.push_back(cmp ? 0x38 : 0x00);   // [eax], /7 or /0
                    for (uint32_t i = 0; i < size; i++)
                        code.push_back((uint8_t)(imm >> (8 * i)));
                    nc_frame_set_gpr(f, 0, DEV_BASE);
                    // Starting with all of them set shows that the hook clears flags as well as
                    // setting them.
                    nc_frame_set_eflags(f, 0x8D5 | 0x400);   // every arithmetic flag set, and DF
                    g_dev_value = v;
                    ASSERT_TRUE(hook(code));
                    // Shifts in two steps because a 32-bit shift by 32 is undefined. Size 1 gives
                    // 0x100 - 1 = 0xFF; size 4 shifts the bit out and gives 0 - 1 = 0xFFFFFFFF.
                    uint32_t mask = (1u << (8 * size - 1) << 1) - 1;
                    EXPECT_EQ(nc_frame_eflags(f) & 0x8D5u, host_flags(v & mask, imm & mask, size, cmp));
                    EXPECT_TRUE(nc_frame_eflags(f) & 0x400u);   // other bits kept
                }
    // 83 /7 sign-extends its byte.
    nc_frame_set_gpr(f, 0, DEV_BASE);
    g_dev_value = 0xFFFFFFFF;
    // FF widens to 0xFFFFFFFF, equals the device's value and sets ZF (0x40); widened with zeros it
    // would be 0xFF and leave ZF clear.
    ASSERT_TRUE(hook({0x83, 0x38, 0xFF}));
    EXPECT_TRUE(nc_frame_eflags(f) & 0x40u);
}

TEST_F(SiteHook, RetiredWhenNotHandledAndGoneAfterThreeStrikes)
{
    nc_frame_set_gpr(f, 0, DEV_BASE);
    // Each pass notes the address again, which revives the site, and the refused instruction then
    // retires it with one more strike, counted as a negative state.
    for (int strike = 1; strike <= NC_SITE_STRIKES; strike++) {
        ASSERT_TRUE(hook({0x01, 0x18}));   // add [eax], ebx
        EXPECT_EQ(nc_x86mmio_site_state(CODE_VA), -strike);
        EXPECT_FALSE(nc_x86mmio_is_site(CODE_VA));
        EXPECT_EQ(nc_frame_eip(f), CODE_VA);   // the guest's own instruction runs
        EXPECT_EQ(f->bypass_eip, CODE_VA);
        EXPECT_EQ(g_dev_writes, 0u);
    }
    // With its strikes used up, the address can't become a site again: the state stays put and the
    // hook declines with false.
    nc_x86mmio_note(CODE_VA);
    nc_x86mmio_flush(k);
    EXPECT_EQ(nc_x86mmio_site_state(CODE_VA), -NC_SITE_STRIKES);
    EXPECT_FALSE(nc_x86mmio_hook(k, f, CODE_VA));

    // A handled form whose address is no device is retired too.
    nc_frame_set_gpr(f, 0, 0x00400000);
    // A fresh address, since CODE_VA has no strikes left. The bytes are mov [eax], ebx, which the
    // decoder takes; only the address 0x00400000 makes the hook give up.
    put(CODE_VA + 0x10, "\x89\x18", 2);
    nc_x86mmio_note(CODE_VA + 0x10);
    nc_x86mmio_flush(k);
    nc_frame_set_eip(f, CODE_VA + 0x10);
    EXPECT_TRUE(nc_x86mmio_hook(k, f, CODE_VA + 0x10));
    EXPECT_EQ(nc_x86mmio_site_state(CODE_VA + 0x10), -1);
}

TEST_F(SiteHook, AWriteTheDeviceRetriesRunsAgain)
{
    nc_frame_set_gpr(f, 0, DEV_BASE);
    g_dev_retry = true;
    ASSERT_TRUE(hook({0x89, 0x18}));
    // eip stays on the store, so the guest runs it again; the second run needs no new note, as a
    // retry doesn't retire the site.
    EXPECT_EQ(nc_frame_eip(f), CODE_VA);
    EXPECT_EQ(g_dev_writes, 0u);
    ASSERT_TRUE(nc_x86mmio_hook(k, f, CODE_VA));
    EXPECT_EQ(nc_frame_eip(f), CODE_VA + 2);
    EXPECT_EQ(g_dev_writes, 1u);
}

TEST_F(SiteHook, NotesBecomeSitesAtTheFlush)
{
    nc_x86mmio_note(0x1000);
    nc_x86mmio_note(0x1000);
    nc_x86mmio_note(0x80001000);   // kernel code is never a site
    nc_x86mmio_note(0);
    EXPECT_FALSE(nc_x86mmio_is_site(0x1000));
    // A single log line shows that the double note made one site and that the kernel and zero
    // addresses made none.
    std::string log = capture_stderr([&] { nc_x86mmio_flush(k); });
    EXPECT_EQ(log, "Morvo-native: x86mmio: site 00001000 added: its blocks are translated again\n");
    EXPECT_TRUE(nc_x86mmio_is_site(0x1000));
    EXPECT_EQ(nc_x86mmio_site_state(0x80001000), 0);
    EXPECT_EQ(nc_x86mmio_site_state(0x2000), 0);

    // A hot instruction faulting again and again before the flush takes one pending entry.
    for (int i = 0; i < 3 * NC_SITE_PENDING; i++)
        nc_x86mmio_note(0x5000);
    // Finds room only if the repeated notes above didn't fill the pending list.
    nc_x86mmio_note(0x6000);
    capture_stderr([&] { nc_x86mmio_flush(k); });
    EXPECT_TRUE(nc_x86mmio_is_site(0x5000));
    EXPECT_TRUE(nc_x86mmio_is_site(0x6000));

    // One distinct address more than the list holds: the last note is dropped, and the ones before
    // it survive.
    for (uint32_t i = 0; i < NC_SITE_PENDING + 1; i++)
        nc_x86mmio_note(0x10000 + 16 * i);
    capture_stderr([&] { nc_x86mmio_flush(k); });
    EXPECT_TRUE(nc_x86mmio_is_site(0x10000 + 16 * (NC_SITE_PENDING - 1)));
    EXPECT_FALSE(nc_x86mmio_is_site(0x10000 + 16 * NC_SITE_PENDING));

    // Eips that share a home slot each find their own.
    uint32_t a = 0x3000, b = a + 4096 * 7;   // eips 4096 apart share a home slot
    nc_x86mmio_note(a);
    nc_x86mmio_note(b);
    capture_stderr([&] { nc_x86mmio_flush(k); });
    EXPECT_TRUE(nc_x86mmio_is_site(a));
    EXPECT_TRUE(nc_x86mmio_is_site(b));
}

// An instruction's bytes may run onto the next page; when that page is not mapped the site is retired.
TEST_F(SiteHook, InstructionsAcrossAPageEnd)
{
    const uint8_t load[] = {0xA1, 0x40, 0x00, 0x00, 0xFE};   // mov eax, [fe000040]
    // Both start three bytes before a page end. The first has a mapped page after it; the second
    // sits at the very end of guest memory, where the last two bytes can't be read.
    for (uint32_t eip : {HG_VA + 0x2000 - 3, HG_VA + HG_PAGES * NC_VM_PAGE - 3}) {
        put(eip, load, 3);
        if (eip + 3 < HG_VA + HG_PAGES * NC_VM_PAGE)
            put(eip + 3, load + 3, 2);
        g_dev_value = 0x600DCAFE;
        // Zero here, so that a retired site shows as EAX unchanged.
        nc_frame_set_gpr(f, 0, 0);
        nc_frame_set_eip(f, eip);
        f->bypass_eip = 0;
        nc_x86mmio_note(eip);
        nc_x86mmio_flush(k);
        ASSERT_TRUE(nc_x86mmio_hook(k, f, eip));
        bool whole = eip == HG_VA + 0x2000 - 3;
        EXPECT_EQ(nc_frame_gpr(f, 0), whole ? 0x600DCAFEu : 0u);
        EXPECT_EQ(nc_frame_eip(f), whole ? eip + 5 : eip);
        // State 1 is a live site, -1 a site retired once.
        EXPECT_EQ(nc_x86mmio_site_state(eip), whole ? 1 : -1);
    }
}

// The read a site's translated load makes: the device's value cut to the size, counted like the hook's
// accesses; an address no window holds is refused.
TEST_F(SiteHook, TranslatedLoadsReadTheWindow)
{
    g_dev_value = 0x1122334455667788ull;
    uint64_t before = nc_mmio_total(), v = 0;
    ASSERT_TRUE(nc_x86mmio_read(DEV_BASE + 0x42, 2, &v));
    // Two bytes of 0x1122334455667788, lowest first, are 0x7788.
    EXPECT_EQ(v, 0x7788u);
    EXPECT_EQ(g_dev_last_offset, 0x42u);
    EXPECT_EQ(g_dev_last_size, 2u);
    EXPECT_EQ(nc_mmio_total(), before + 1);
    EXPECT_FALSE(nc_x86mmio_read(DEV_BASE + 0x1000, 4, &v));
    // Starts inside the window but would end at 0x1002, two bytes past it; a partly covered read
    // is refused, and refused reads aren't counted.
    EXPECT_FALSE(nc_x86mmio_read(DEV_BASE + 0xFFE, 4, &v));
    EXPECT_EQ(nc_mmio_total(), before + 1);
}
