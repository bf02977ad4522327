// Guest instructions against an independent x86-32 oracle: each form of the table (integer, x87, MMX,
// SSE) runs from many random register, flag and memory states through the translator, with one
// instruction per block and with normal blocks, and under unicorn; general registers, the defined flags
// and memory must agree. Forms on which unicorn is wrong are listed in oracle_gaps.inc.
#include "tests/native/cpu/x86_guest.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <unicorn/unicorn.h>

struct Form {
    const char *text;
    const char *bytes;   // assembled with clang-14 for i686; a HLT follows
    uint32_t flags;      // EFLAGS bits the form defines
    // a: EBX, ESI, EDI 16-byte aligned; s: small ECX; n: small ECX, never 0; D: random DF; m: memory and EAX/EDX often match [EDI]; b: small bit offsets in EAX
    // and ECX; e: small EBP; w/h/v: base and index so that the address wraps past 4 GiB; d: divides, dividend
    // often small; f: EAX holds pushed flags; z: ECX often 0.
    const char *opts;
};

static const Form k_forms[] = {
#include "tests/native/cpu/generic_forms.inc"
};

#define STATES 40

static const uint32_t k_uc_reg[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                     UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

struct Oracle {
    uc_engine *uc = nullptr;
    int intno = -1;
};

static void on_intr(uc_engine *uc, uint32_t intno, void *user)
{
    ((Oracle *)user)->intno = (int)intno;
    uc_emu_stop(uc);
}

static bool oracle_open(Oracle *o)
{
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &o->uc) != UC_ERR_OK)
        return false;
    const uint64_t maps[][2] = {{G_CODE, 0x2000}, {G_DATA, G_DATA_SIZE}, {G_STACK, G_STACK_SIZE},
                                {G_KPCR, 0x1000}, {G_HIGH, 0x1000}};
    for (auto &m : maps)
        if (uc_mem_map(o->uc, m[0], m[1], UC_PROT_ALL) != UC_ERR_OK)
            return false;
    uc_hook h;
    return uc_hook_add(o->uc, &h, UC_HOOK_INTR, (void *)on_intr, o, 1, 0) == UC_ERR_OK;
}

static bool has(const Form &f, char c)
{
    return strchr(f.opts, c) != nullptr;
}

// A random state for the form; memory is filled the same way on both sides.
static GuestState make_state(const Form &f, std::mt19937 &rng, std::vector<uint8_t> *data, std::vector<uint8_t> *stack)
{
    GuestState s = {};
    for (int i = 0; i < 8; i++)
        s.gpr[i] = rng();
    s.gpr[3] = G_DATA + 0x1000 + (rng() & 0x7FF);
    s.gpr[6] = G_DATA + 0x1800 + (rng() & 0x7FF);
    s.gpr[7] = G_DATA + 0x2000 + (rng() & 0x7FF);
    s.gpr[4] = G_STACK + 0x1000 + (rng() & 0xF0);
    data->resize(G_DATA_SIZE);
    stack->resize(G_STACK_SIZE);
    for (auto &b : *data)
        b = (uint8_t)rng();
    for (auto &b : *stack)
        b = (uint8_t)rng();
    if (has(f, 'a')) {
        s.gpr[3] &= ~15u;
        s.gpr[6] &= ~15u;
        s.gpr[7] &= ~15u;
    }
    if (has(f, 's'))
        s.gpr[1] = rng() & 0x1F;
    if (has(f, 'n'))
        s.gpr[1] = 1 + (rng() & 0x1F);
    if (has(f, 'z') && (rng() & 1))
        s.gpr[1] = 0;
    if (has(f, 'b')) {
        s.gpr[0] = (rng() & 0x3FF) - 0x100;
        s.gpr[1] = (rng() & 0x3FF) - 0x100;
    }
    if (has(f, 'e'))
        s.gpr[5] = rng() & 0xFC;
    if (has(f, 'w'))
        s.gpr[3] = 0xFFFFFF00u + (rng() & 0xF0);
    if (has(f, 'h'))
        s.gpr[3] = 0x80020000u + (rng() & 0x7F0);
    if (has(f, 'v')) {
        s.gpr[3] = 0x80000000u + (rng() & 0x7F0);   // EBX + ESI*2 + 0x7FFFFFF0 wraps into the data
        s.gpr[6] = 0x10008u + (rng() & 0x3F0);
    }
    if (has(f, 'd') && rng() % 3 == 0) {
        s.gpr[2] = rng() & 0xF;
        s.gpr[0] &= 0xFFFF00FF;
    }
    if (has(f, 'm') && (rng() & 1)) {
        uint32_t di = s.gpr[7] - G_DATA, si = s.gpr[6] - G_DATA;
        memcpy(&(*data)[si], &(*data)[di], 64);
        memcpy(&s.gpr[0], &(*data)[di], 4);
        memcpy(&s.gpr[2], &(*data)[di + 4], 4);
    }
    s.eflags = 0x202 | (rng() & 0x8D5) | (has(f, 'D') && (rng() & 1) ? 0x400 : 0);
    s.eip = G_CODE;
    return s;
}

struct Gap {
    const char *text;
    const char *reason;
};

static const Gap k_gaps[] = {
#include "tests/native/cpu/oracle_gaps.inc"
};

static bool oracle_wrong(const Form &f)
{
    for (const Gap &gap : k_gaps)
        if (strcmp(gap.text, f.text) == 0)
            return true;
    return false;
}

struct Outcome {
    GuestState s;
    std::vector<SysOpSeen> seen;
    std::vector<uint8_t> data, stack;
};

static Outcome run_translated(Guest *g, const std::vector<uint8_t> &code, const GuestState &s,
                              const std::vector<uint8_t> &data, const std::vector<uint8_t> &stack, uint32_t limit)
{
    Outcome out;
    out.s = s;
    memcpy((void *)(uintptr_t)G_DATA, data.data(), data.size());
    memcpy((void *)(uintptr_t)G_STACK, stack.data(), stack.size());
    guest_run(g, code, &out.s, limit);
    out.seen = g->seen;
    out.data.assign((uint8_t *)(uintptr_t)G_DATA, (uint8_t *)(uintptr_t)(G_DATA + G_DATA_SIZE));
    out.stack.assign((uint8_t *)(uintptr_t)G_STACK, (uint8_t *)(uintptr_t)(G_STACK + G_STACK_SIZE));
    return out;
}

static Outcome run_oracle(Oracle *o, const std::vector<uint8_t> &code, const GuestState &s,
                          const std::vector<uint8_t> &data, const std::vector<uint8_t> &stack, bool *fault)
{
    std::vector<uint8_t> ucode(code);
    ucode.push_back(0xF4);
    uc_mem_write(o->uc, G_CODE, ucode.data(), ucode.size());
    uc_mem_write(o->uc, G_DATA, data.data(), data.size());
    uc_mem_write(o->uc, G_STACK, stack.data(), stack.size());
    for (int i = 0; i < 8; i++)
        uc_reg_write(o->uc, k_uc_reg[i], &s.gpr[i]);
    uc_reg_write(o->uc, UC_X86_REG_EFLAGS, &s.eflags);
    o->intno = -1;
    uc_err err = uc_emu_start(o->uc, G_CODE, G_CODE + code.size(), 0, 100000);
    Outcome out = {};
    for (int i = 0; i < 8; i++)
        uc_reg_read(o->uc, k_uc_reg[i], &out.s.gpr[i]);
    uc_reg_read(o->uc, UC_X86_REG_EFLAGS, &out.s.eflags);
    uc_reg_read(o->uc, UC_X86_REG_EIP, &out.s.eip);
    out.data.resize(G_DATA_SIZE);
    out.stack.resize(G_STACK_SIZE);
    uc_mem_read(o->uc, G_DATA, out.data.data(), out.data.size());
    uc_mem_read(o->uc, G_STACK, out.stack.data(), out.stack.size());
    // Unicorn reports a divide error as an interrupt (0, or 8 as it cannot deliver it) or as an error of
    // the run, depending on its state; after that its state is not usable: start a fresh one.
    *fault = o->intno >= 0 || err != UC_ERR_OK;
    if (*fault) {
        uc_close(o->uc);
        oracle_open(o);
    }
    return out;
}

// want: the oracle's outcome (fault: it raised a divide error), or the other block mode's.
static void expect_same(const Form &f, const GuestState &start, const Outcome &got, const Outcome &want, bool fault,
                        bool want_is_oracle, const char *where)
{
    size_t len = hex(f.bytes).size();
    bool divide_error = !got.seen.empty() && got.seen[0].op == NC_SYSOP_UNTRANSLATED;
    if (fault || divide_error) {
        // A divide error leaves as system op 28 at the instruction, with nothing changed.
        EXPECT_TRUE(fault || !want_is_oracle) << where;
        ASSERT_EQ(got.seen.size(), 1u) << where;
        EXPECT_EQ(got.seen[0].eip, G_CODE) << where;
        EXPECT_EQ(got.seen[0].len, len) << where;
        EXPECT_EQ(got.s.eflags & 0xCD5, start.eflags & 0xCD5) << where << " flags at the divide error";
        if (want_is_oracle) {
            EXPECT_EQ(want.s.eip, G_CODE) << where;
        }
    } else {
        EXPECT_TRUE(got.seen.empty()) << where;
        EXPECT_EQ(got.s.eip, want.s.eip) << where;
    }
    for (int i = 0; i < 8; i++) {
        uint32_t mask = has(f, 'f') && i == 0 ? 0xED7 : 0xFFFFFFFF;
        EXPECT_EQ(got.s.gpr[i] & mask, want.s.gpr[i] & mask) << where << " register " << i;
    }
    EXPECT_EQ(got.s.eflags & f.flags, want.s.eflags & f.flags)
        << where << std::hex << " flags " << got.s.eflags << " vs " << want.s.eflags;
    EXPECT_TRUE(got.data == want.data) << where << " data";
    EXPECT_TRUE(got.stack == want.stack) << where << " stack";
}

static void compare_form(Guest *g, Oracle *o, const Form &f, std::mt19937 &rng)
{
    std::vector<uint8_t> code = hex(f.bytes);
    bool gap = oracle_wrong(f);
    for (int n = 0; n < STATES; n++) {
        std::vector<uint8_t> data, stack;
        GuestState s = make_state(f, rng, &data, &stack);
        Outcome single = run_translated(g, code, s, data, stack, 1);
        Outcome normal = run_translated(g, code, s, data, stack, 256);
        char where[200];
        if (gap) {
            snprintf(where, sizeof where, "%s (block limit 256 against 1, state %d)", f.text, n);
            expect_same(f, s, normal, single, false, false, where);
        } else {
            bool fault;
            Outcome want = run_oracle(o, code, s, data, stack, &fault);
            snprintf(where, sizeof where, "%s (block limit 1, state %d)", f.text, n);
            expect_same(f, s, single, want, fault, true, where);
            snprintf(where, sizeof where, "%s (block limit 256, state %d)", f.text, n);
            expect_same(f, s, normal, want, fault, true, where);
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(X86Generic, FormsMatchTheOracle)
{
    Guest *g = guest();
    ASSERT_TRUE(g);
    std::mt19937 rng(1234);
    for (const Form &f : k_forms) {
        // A fresh oracle per form: unicorn keeps its translations of the code page across writes.
        Oracle o;
        ASSERT_TRUE(oracle_open(&o));
        compare_form(g, &o, f, rng);
        uc_close(o.uc);
        if (::testing::Test::HasFailure())
            break;
    }
}
