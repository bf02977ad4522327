// Inside the translator: the NcCpu object, translated blocks and the state of one translation. Only
// native/cpu and its tests include this.
#pragma once

#include "native/cpu/cpu.h"
#include "native/cpu/x64asm.h"

#include <Zydis/Zydis.h>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#define NC_TBUF_SIZE 0xC111000u     // poll page + L1 table + stub area + code area
#define NC_TBUF_L1 0x1000u          // offsets inside the buffer: the L1 host addresses, then its tags
#define NC_TBUF_L1_TAGS 0x81000u
#define NC_TBUF_STUBS 0x101000u
#define NC_TBUF_CODE 0x111000u
#define NC_L1_ENTRIES 65536u        // indexed by the low 16 bits of the guest EIP
#define NC_BLOCK_MAX 256u           // guest instructions per block
#define NC_RAS_MAX (4u << 20)       // bytes of host return-address stack kept before it is dropped
// Blocks start on a cache line: a branch target in the middle of a fetch block wastes the fetch, and
// blocks packed at 16 bytes cost the switch-dispatched interpreter workload a fifth of its time.
#define NC_BLOCK_ALIGN 64u
// A block's entry check (the dispatch's way in, block.cpp), before its poll read, and the stub it leaves
// by on a miss, in front of it.
#define NC_ENTRY_CHECK 24u
#define NC_ENTRY_MISS 8u

#define NC_SWAP_NONE 0xFFu   // InsnMap.swap: the instruction runs with ESP in R12

struct InsnMap {
    uint32_t host_off;   // from the block's host start
    uint32_t eip;
    // Number (0-7, EAX first) of the guest register that stands in for ESP while the instruction runs: its
    // host register holds the guest ESP and R12 holds its value. NC_SWAP_NONE when none does.
    uint8_t swap;
    // Guest ESP = R12D + this when the instruction begins: a run of PUSHes and POPs moves R12 once, at its
    // end (0 everywhere else).
    int16_t esp_off;
};

struct Exit {
    uint8_t *field;   // the 32-bit relative field of the exit's jump
    uint8_t *stub;    // the exit's own stub
    uint32_t target;
};

struct Block {
    uint32_t eip;
    uint32_t end_eip;
    uint8_t *code;    // the first byte of its code: the entry check's miss stub, or host
    uint8_t *entry;   // the entry check, which the L1 table holds; host for bypass blocks
    uint8_t *host;    // the poll read: where linked exits, lookups and returns come in
    uint8_t *host_end;
    bool bypass;
    bool dead;
    bool touch;   // only touches its unreadable first byte: in no lookup map, never a link target
    std::vector<InsnMap> insns;
    std::vector<Exit> exits;
};

struct NcCpu {
    NcCpuConfig config;
    uint32_t kpcr;
    uint8_t *buf;
    uint8_t *poll;
    // The L1 table, indexed by the low 16 bits of a guest EIP: the host entry of a block (its entry
    // check) or the lookup stub, and -EIP of that block or 0. The dispatch jumps through l1_host alone;
    // the block's entry check then compares R13D with its own EIP.
    uint64_t *l1_host;
    uint32_t *l1_tag;
    uint8_t *code_start, *code_end;
    uint8_t *cursor;
    uint8_t *enter, *resume, *leave, *sysop, *lookup, *dispatch, *frame_dispatch, *halt, *ras_bottom, *devread,
        *portread;
    std::unordered_map<uint32_t, Block *> blocks;
    std::unordered_map<uint32_t, Block *> bypass_blocks;
    std::unordered_map<uint32_t, std::vector<Block *>> pages;
    std::unordered_map<uint32_t, std::vector<std::pair<Block *, uint32_t>>> incoming;
    std::vector<Block *> by_host;
    std::mutex by_host_lock;   // samplers on other threads read by_host; the vcpu thread grows and empties it
    NcFrame *frame;
    pid_t thread_id;
    std::atomic<uint32_t> poll_armed;
    uint64_t flushes;
    uint32_t block_limit;
    ZydisDecoder decoder;
};

// The stubs' C entry points use the Windows x64 convention, so the stubs stay the same everywhere.
extern "C" __attribute__((ms_abi)) uint64_t nc_x86_sysop_entry(NcFrame *frame);
extern "C" __attribute__((ms_abi)) uint64_t nc_x86_lookup_entry(NcFrame *frame);
// The value a device read gave (zero-extended from size bytes), or NC_DEVREAD_MISS.
extern "C" __attribute__((ms_abi)) uint64_t nc_x86_devread_entry(NcFrame *frame, uint32_t addr, uint32_t size);
#define NC_DEVREAD_MISS (1ull << 32)   // no device took the address
// The value an IN of size bytes at port gave, or NC_DEVREAD_MISS.
extern "C" __attribute__((ms_abi)) uint64_t nc_x86_portread_entry(NcFrame *frame, uint32_t port, uint32_t size);
typedef __attribute__((ms_abi)) void (*NcEnterFn)(NcFrame *frame);

extern NcCpu *g_cpu;

uint64_t next_for(NcCpu *cpu, NcFrame *frame);
Block *translate(NcCpu *cpu, uint32_t eip, bool bypass);
void flush_all(NcCpu *cpu);
void l1_clear(NcCpu *cpu, uint32_t eip);
bool stubs_assemble(NcCpu *cpu);
void dispatch_emit(x64::Asm *a, NcCpu *cpu);   // the jump to the guest address in R13D
void nc_fx_reset(uint8_t *fx);        // all zero, FCW 0x37F, MXCSR 0x1F80, MXCSR mask 0xFFFF
void nc_cpu_fault_hooks_install();   // fills the translator's slots of the fault dispatcher
uint64_t tsc_hz();   // host time-stamp counter frequency, measured once
// The code watch (codewatch.cpp): before code on the guest page of va is translated, the page is watched;
// true when its instructions must be translated in checked form instead.
bool codewatch_page(NcCpu *cpu, uint32_t va);
void codewatch_drain(NcCpu *cpu);            // discards of pages that other threads opened
extern std::atomic<bool> g_codewatch_pending;   // codewatch_drain has work

// One profiler run's counts (the profiler thread only).
struct ProfTally {
    uint32_t samples, in_sysop, idle, code, stubs, program, other;
    std::unordered_map<std::string, uint32_t> modules, chains;
    std::unordered_map<uint64_t, uint32_t> offsets;        // program offsets, low four bits clear
    std::unordered_map<uint32_t, uint32_t> blocks, insns;  // guest EIPs
};
// Counts one sample of pc; image is the program's [lo, hi).
void prof_count(ProfTally *t, NcCpu *cpu, uint64_t pc, bool idle, bool in_sysop, uint64_t image_lo,
                uint64_t image_hi);
void prof_report(ProfTally *t, NcCpu *cpu);
void nc_cpu_prof_begin(NcCpu *cpu, uint32_t delay, uint32_t seconds);   // starts the profiler thread
Block *block_at(NcCpu *cpu, uint64_t host);        // by_host search; caller holds or owns by_host
const InsnMap *insn_at(const Block *b, uint64_t host);

// What the translation of one guest instruction did.
enum class InsnResult {
    Next,           // translated; the block goes on with the next instruction
    EndsBlock,      // translated, and the block ends with it (a branch, a system op, HLT)
    Untranslated,   // no translation: the block ends with the instruction as an untranslated system op
};

struct Translator {
    NcCpu *cpu;
    x64::Asm a;
    Block *block;
    uint32_t eip;   // current instruction
    uint32_t len;   // its length
    struct PendingExit {
        uint8_t *field;
        uint32_t target;
    };
    std::vector<PendingExit> pending;
    int32_t esp_pend = 0;   // guest ESP = R12D + this, inside a run of PUSHes and POPs

    InsnResult insn(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops);
    void sysop(uint32_t at, uint32_t op, uint32_t length);
    void exit_to(uint32_t target);
    bool load_r13(const ZydisDecodedOperand *op, uint32_t width);
    void dispatch_r13();
    bool mem_operand(const ZydisDecodedOperand *op, ZydisEncoderOperand *out, int64_t extra,
                     ZydisRegister scratch = ZYDIS_REGISTER_R13D);
    bool generic(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops);
    bool generic_swapped(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops, ZydisEncoderRequest *r);
    void check_bytes(const uint8_t *bytes, uint32_t length);   // checked form: the guest bytes at eip
    uint8_t *entry_check(uint32_t at);   // a block's way in from the dispatch
    // Rules of their own.
    bool push_imm(uint32_t v);
    bool push_r(ZydisRegister r32);
    bool esp_add(int32_t d);
    bool pushfd();
    bool popfd();
    bool rdtsc();
    bool store_table_reg(const ZydisDecodedOperand *mem, uint16_t limit, uint32_t base);
    bool ras_bound();
    // PUSH of a register or an immediate, POP into a register (ESP not among them), 32-bit: the
    // instructions of a run whose ESP changes R12 takes once, at the run's end (esp_flush).
    bool stack_run(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops);
    void esp_flush();
    // A hooked load of a plain form (MOV or MOVZX into a register, CMP or TEST with an immediate) as a
    // call of the device from translated code; false, with nothing emitted, for any other instruction.
    bool device_load(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops);
    // An IN as a call of the port's device from translated code; false, with nothing emitted, when the
    // translator has no port reader or the form is not a plain IN into AL, AX or EAX.
    bool port_in(const ZydisDecodedInstruction *in, const ZydisDecodedOperand *ops);
    void devcall(uint8_t *stub, uint32_t size, uint32_t miss_op, uint32_t miss_len);
};

// Guest register -> host register of translated code (ESP lives in R12).
ZydisRegister map_reg(ZydisRegister r);
