// Block lookup, translation of one block, linking of block exits, and the full flush.
#include "native/cpu/translator.h"

#include "native/core/log.h"

#include <algorithm>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

using namespace x64;

static const char k_tag[] = "Morvo-native";

#define PAGE_CHANGE_MIN 33   // a block may end at a new page only after this many instructions

// Whether the guest byte at va can be read. Asked of the kernel, so an unmapped page is never taken
// for readable from an earlier answer.
static bool guest_readable(uint32_t va)
{
    uint8_t b;
    iovec local = {&b, 1}, remote = {(void *)(uintptr_t)va, 1};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

void l1_clear(NcCpu *c, uint32_t eip)
{
    uint32_t i = eip & 0xFFFF;
    if (c->l1_tag[i] == (uint32_t)-eip) {
        c->l1_tag[i] = 0;
        c->l1_host[i] = (uint64_t)(uintptr_t)c->lookup;
    }
}

static void l1_set(NcCpu *c, const Block *b)
{
    uint32_t i = b->eip & 0xFFFF;
    c->l1_tag[i] = (uint32_t)-b->eip;
    c->l1_host[i] = (uint64_t)(uintptr_t)b->entry;
}

uint64_t next_for(NcCpu *c, NcFrame *f)
{
    uint32_t eip = (uint32_t)f->eip;
    if (g_codewatch_pending.load(std::memory_order_relaxed))
        codewatch_drain(c);
    if (f->stale) {
        // The instruction at eip changed since it was translated: its blocks go.
        f->stale = 0;
        nc_cpu_invalidate(c, eip, 1);
    }
    if (f->bypass_eip && f->bypass_eip == eip) {
        f->bypass_eip = 0;
        auto it = c->bypass_blocks.find(eip);
        Block *b = it != c->bypass_blocks.end() ? it->second : translate(c, eip, true);
        return (uint64_t)(uintptr_t)b->host;
    }
    uint32_t i = eip & 0xFFFF;
    if (eip != 0 && (uint32_t)(c->l1_tag[i] + eip) == 0)
        return c->l1_host[i] + NC_ENTRY_CHECK;
    auto it = c->blocks.find(eip);
    if (it != c->blocks.end()) {
        l1_set(c, it->second);
        return (uint64_t)(uintptr_t)it->second->host;
    }
    return (uint64_t)(uintptr_t)translate(c, eip, false)->host;
}

extern "C" __attribute__((ms_abi)) uint64_t nc_x86_lookup_entry(NcFrame *frame)
{
    return next_for(frame->cpu, frame);
}

void flush_all(NcCpu *c)
{
    {
        std::lock_guard<std::mutex> lock(c->by_host_lock);
        for (Block *b : c->by_host)
            delete b;
        c->by_host.clear();
    }
    c->blocks.clear();
    c->bypass_blocks.clear();
    c->pages.clear();
    c->incoming.clear();
    for (uint32_t i = 0; i < NC_L1_ENTRIES; i++) {
        c->l1_host[i] = (uint64_t)(uintptr_t)c->lookup;
        c->l1_tag[i] = 0;
    }
    c->cursor = c->code_start + NC_BLOCK_ALIGN - NC_ENTRY_MISS;
    c->flushes++;
    // Return pairs on the host stack now point into reset code: resume drops them.
    c->frame->ras_reset = 1;
    nc_log(k_tag, "cpu: translation buffer flushed (%llu so far)", (unsigned long long)c->flushes);
}

static void link(NcCpu *c, Block *b)
{
    for (uint32_t i = 0; i < b->exits.size(); i++) {
        Exit &x = b->exits[i];
        auto it = c->blocks.find(x.target);
        if (it != c->blocks.end() && !it->second->dead)
            patch_rel32(x.field, it->second->host);
        c->incoming[x.target].push_back({b, i});
    }
    if (b->bypass || b->touch)
        return;
    auto in = c->incoming.find(b->eip);
    if (in == c->incoming.end())
        return;
    for (auto &[src, i] : in->second)
        if (!src->dead)
            patch_rel32(src->exits[i].field, b->host);
}

static void log_untranslated(uint32_t eip, const ZydisDecodedInstruction *in,
                             const ZydisDecodedOperand *ops)
{
    static std::atomic<uint32_t> s_logged;
    if (!nc_log_cap(&s_logged, 64))
        return;
    ZydisFormatter fmt;
    ZydisFormatterInit(&fmt, ZYDIS_FORMATTER_STYLE_INTEL);
    char text[96] = "?";
    ZydisFormatterFormatInstruction(&fmt, in, ops, in->operand_count_visible, text, sizeof text, eip, nullptr);
    nc_log(k_tag, "cpu: no translation for %08x: %s (a system op)", eip, text);
}

// Checked form of one instruction: its guest bytes, read again before it runs, must equal those it was
// translated from, else the block leaves to the lookup, which discards it and translates the new bytes.
// Only MOV, LEA and JRCXZ: the guest flags stay as they are. Loads of 1 to 8 bytes cover the instruction
// (two overlapping ones when its length is no power of two).
void Translator::check_bytes(const uint8_t *bytes, uint32_t length)
{
    uint32_t w = length >= 8 ? 8 : length >= 4 ? 4 : length >= 2 ? 2 : 1;
    uint32_t offs[2] = {0, length - w};
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R10), R(ZYDIS_REGISTER_RCX)});
    for (uint32_t k = 0; k < (offs[1] ? 2u : 1u); k++) {
        uint64_t v = 0;
        memcpy(&v, bytes + offs[k], w);
        ZydisEncoderOperand at = M(ZYDIS_REGISTER_NONE, (int32_t)(eip + offs[k]), (uint16_t)w);
        if (w == 8)
            a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R11), at}, true);
        else if (w == 4)
            a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R11D), at}, true);
        else
            a.op(ZYDIS_MNEMONIC_MOVZX, {R(ZYDIS_REGISTER_R11D), at}, true);
        a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R13), I((int64_t)(0 - v))});
        a.op(ZYDIS_MNEMONIC_LEA, {R(ZYDIS_REGISTER_R11), MI(ZYDIS_REGISTER_R11, ZYDIS_REGISTER_R13, 1, 0, 0)});
        a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RCX), R(ZYDIS_REGISTER_R11)});
        a.byte(0xE3);   // JRCXZ same
        uint8_t *skip = a.cur;
        a.byte(0);
        a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RCX), R(ZYDIS_REGISTER_R10)});
        a.op(ZYDIS_MNEMONIC_MOV, {M(ZYDIS_REGISTER_R15, (int64_t)offsetof(NcFrame, stale), 4), I(1)});
        a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R13D), I((int32_t)eip)});
        a.jmp(cpu->lookup);
        if (!a.failed)
            *skip = (uint8_t)(a.cur - (skip + 1));
    }
    a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_RCX), R(ZYDIS_REGISTER_R10)});
}

// The entry check of a block at eip: the dispatch comes here with the target in R13D from any L1 slot
// holding this block, and only the target eip goes on. The way on is the fall-through, since a taken
// branch on every dispatch costs the front end more than a few plain instructions: RCX = R13D - eip - 1
// in 64 bits is all ones exactly when they are equal, and its high half, byte-swapped into the low one,
// is then non-zero, so JRCXZ leaves only on a mismatch, back to the miss stub in front of the check.
// MOV, LEA, BSWAP and JRCXZ only: the guest flags stay as they are. Emits the miss stub, then the check;
// returns the check's address.
uint8_t *Translator::entry_check(uint32_t at)
{
    static const uint8_t k_code[] = {
        0x4C, 0x89, 0xD1,                     // miss: mov rcx, r10
        0xE9, 0, 0, 0, 0,                     // jmp lookup
        0x49, 0x89, 0xCA,                     // entry: mov r10, rcx
        0x41, 0x8D, 0x8D, 0, 0, 0, 0,         // lea ecx, [r13 - eip]
        0x48, 0x8D, 0x49, 0xFF,               // lea rcx, [rcx - 1]
        0x48, 0x0F, 0xC9,                     // bswap rcx
        0x89, 0xC9,                           // mov ecx, ecx
        0xE3, 0xE3,                           // jrcxz miss
        0x4C, 0x89, 0xD1,                     // mov rcx, r10
    };
    static_assert(sizeof k_code == NC_ENTRY_MISS + NC_ENTRY_CHECK, "the entry check's size");
    uint8_t *code = a.cur;
    for (uint8_t v : k_code)
        a.byte(v);
    if (a.failed)
        return nullptr;
    uint32_t disp = 0u - at;
    memcpy(code + NC_ENTRY_MISS + 6, &disp, 4);
    patch_rel32(code + 4, cpu->lookup);
    return code + NC_ENTRY_MISS;
}

Block *translate(NcCpu *c, uint32_t start, bool bypass)
{
    if ((size_t)(c->code_end - c->cursor) <= 0xFFFF)
        flush_all(c);
    Block *b = new Block();
    b->eip = start;
    b->bypass = bypass;
    b->code = c->cursor;
    Translator t;
    t.cpu = c;
    t.block = b;
    t.a.cur = c->cursor;
    t.a.end = c->code_end - 4096;
    b->entry = bypass ? t.a.cur : t.entry_check(start);
    b->host = t.a.cur;
    if (!bypass)
        t.a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R11B), A(c->poll, 1)});

    uint32_t e = start, n = 0;
    bool touch = false;   // only touches an unreadable first byte
    uint32_t readable_page = 0xFFFFFFFF;   // the page this translation found readable; 0xFFFFFFFF none
    uint32_t watched_page = 0xFFFFFFFF;    // the last page handed to the code watch, and its answer
    bool watched_checked = false;
    auto checked = [&](uint32_t va) {
        if (va >> 12 != watched_page) {
            watched_page = va >> 12;
            watched_checked = codewatch_page(c, va);
        }
        return watched_checked;
    };
    // The guest bytes at e, decoded from a copy (checked code compares the guest bytes with exactly
    // these); false when they do not decode. The caller has found e's page readable.
    uint8_t bytes[ZYDIS_MAX_INSTRUCTION_LENGTH];
    ZydisDecodedInstruction in;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    auto decode = [&](uint32_t at) {
        uint32_t avail = 4096 - (at & 0xFFF);
        if (avail < ZYDIS_MAX_INSTRUCTION_LENGTH && at + avail != 0 && guest_readable(at + avail))
            avail = ZYDIS_MAX_INSTRUCTION_LENGTH;
        if (avail > ZYDIS_MAX_INSTRUCTION_LENGTH)
            avail = ZYDIS_MAX_INSTRUCTION_LENGTH;
        memcpy(bytes, (const void *)(uintptr_t)at, avail);
        return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&c->decoder, bytes, avail, &in, ops));
    };
    // Whether the instruction's bytes lie on a page whose code runs in checked form.
    auto checked_insn = [&](uint32_t at, uint32_t length) {
        bool check = checked(at);
        if (((at + length - 1) ^ at) >= 0x1000)
            check = checked(at + length - 1) || check;
        return check;
    };
    for (;;) {
        bool block_full = n == c->block_limit || (n >= PAGE_CHANGE_MIN && (e ^ start) >= 0x1000 && (e & 0xFFF) == 0);
        bool hooked = c->config.hook_query && !(n == 0 && bypass) && c->config.hook_query(c->config.user, e);
        // A run of PUSHes and POPs moves R12 at its end: before whatever else comes (an exit, a hook, checked
        // code, which can leave to the lookup), ESP is in R12 again.
        if (t.esp_pend && (block_full || hooked || e >> 12 != readable_page || !decode(e) ||
                           !t.stack_run(&in, ops) || checked_insn(e, in.length)))
            t.esp_flush();
        b->insns.push_back({(uint32_t)(t.a.cur - b->host), e, NC_SWAP_NONE, (int16_t)t.esp_pend});
        t.eip = e;
        if (hooked) {
            // A device load calls the device here and the block goes on; every other hooked instruction
            // (and one in checked code, whose bytes the hook reads itself) leaves with system op 30.
            uint8_t *pos = t.a.cur;
            if (!block_full && guest_readable(e) && decode(e) && !checked_insn(e, in.length) &&
                t.device_load(&in, ops)) {
                n++;
                e += in.length;
                continue;
            }
            t.a.cur = pos;
            t.a.failed = false;
            t.sysop(e, NC_SYSOP_HOOK, 0);
            break;
        }
        if (block_full) {
            t.exit_to(e);
            break;
        }
        if (e >> 12 != readable_page) {
            if (!guest_readable(e)) {
                if (n == 0) {
                    // Touch the byte, so that running the block raises the guest page fault there.
                    t.a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R11B), M(ZYDIS_REGISTER_NONE, (int32_t)e, 1)}, true);
                    touch = true;
                }
                t.exit_to(e);
                break;
            }
            readable_page = e >> 12;
        }
        if (!decode(e)) {
            t.sysop(e, NC_SYSOP_INVALID, 0);
            break;
        }
        // Every page the instruction's bytes lie on is watched, so a write to any of them discards it.
        if (checked_insn(e, in.length))
            t.check_bytes(bytes, in.length);
        uint8_t *pos = t.a.cur;
        size_t pending = t.pending.size();
        int32_t esp_pend = t.esp_pend;
        t.len = in.length;
        InsnResult r = t.insn(&in, ops);
        if (r == InsnResult::Untranslated || t.a.failed) {
            t.a.cur = pos;
            t.a.failed = false;
            t.pending.resize(pending);
            t.esp_pend = esp_pend;
            b->insns.back().swap = NC_SWAP_NONE;
            log_untranslated(e, &in, ops);
            t.sysop(e, NC_SYSOP_UNTRANSLATED, in.length);
            break;
        }
        n++;
        e += in.length;
        if (r == InsnResult::EndsBlock)
            break;
    }
    b->end_eip = e;
    for (const Translator::PendingExit &p : t.pending) {
        uint8_t *stub = t.a.cur;
        t.a.op(ZYDIS_MNEMONIC_MOV, {R(ZYDIS_REGISTER_R13D), I((int32_t)p.target)});
        t.a.jmp(c->dispatch);
        if (t.a.failed)
            break;
        patch_rel32(p.field, stub);
        b->exits.push_back({p.field, stub, p.target});
    }
    if (t.a.failed) {
        delete b;
        flush_all(c);
        return translate(c, start, bypass);
    }
    b->host_end = t.a.cur;
    // The next block's entry check on a line of its own, its miss stub in the padding before it.
    uintptr_t next = ((uintptr_t)t.a.cur + NC_ENTRY_MISS + NC_BLOCK_ALIGN - 1) & ~(uintptr_t)(NC_BLOCK_ALIGN - 1);
    c->cursor = (uint8_t *)(next - NC_ENTRY_MISS);
    {
        std::lock_guard<std::mutex> lock(c->by_host_lock);
        c->by_host.push_back(b);
    }
    uint32_t last = b->end_eip == start ? start >> 12 : (b->end_eip - 1) >> 12;
    if (b->end_eip == 0 && start != 0)
        last = 0xFFFFF;
    for (uint32_t p = start >> 12;; p++) {
        c->pages[p].push_back(b);
        if (p == last || p == 0xFFFFF)
            break;
    }
    // A touch block is never looked up again: once the page becomes readable (mapped by the fault's
    // handler), its exit to the same address must reach a real translation, not itself.
    b->touch = touch;
    if (bypass && !touch) {
        c->bypass_blocks[start] = b;
    } else if (!touch) {
        c->blocks[start] = b;
        l1_set(c, b);
    }
    link(c, b);
    __builtin___clear_cache((char *)b->host, (char *)b->host_end);
    return b;
}

// ---- host addresses back to blocks

Block *block_at(NcCpu *c, uint64_t host)
{
    if (host < (uint64_t)(uintptr_t)c->code_start || host >= (uint64_t)(uintptr_t)c->cursor)
        return nullptr;
    auto it = std::upper_bound(c->by_host.begin(), c->by_host.end(), host,
                               [](uint64_t h, const Block *b) { return h < (uint64_t)(uintptr_t)b->code; });
    if (it == c->by_host.begin())
        return nullptr;
    Block *b = *(it - 1);
    return host < (uint64_t)(uintptr_t)b->host_end ? b : nullptr;
}

const InsnMap *insn_at(const Block *b, uint64_t host)
{
    if (host < (uint64_t)(uintptr_t)b->host)
        return nullptr;   // the entry check or its miss stub
    uint32_t off = (uint32_t)(host - (uint64_t)(uintptr_t)b->host);
    const InsnMap *found = nullptr;
    for (const InsnMap &m : b->insns)
        if (m.host_off <= off)
            found = &m;
    return found;
}
