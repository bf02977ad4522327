// The x86 translator: guest x86-32 code runs as host x86-64 code that is written at run time, with the
// guest's 4 GiB address space at host address 0. One NcCpu per process; translated code, the stubs and
// every system op run on the one "vcpu" thread that called nc_cpu_run. The register frame of the
// running guest thread is changed only through the nc_frame_ functions during system ops.
//
// Threads: nc_cpu_request_interrupt and the samplers (nc_cpu_sample_pc, nc_cpu_guest_eip_at) may be
// called from any thread; everything else belongs to the vcpu thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct NcCpu;
struct NcFrame;

// System-op numbers: how translated code leaves to the system.
enum NcSysOp : uint32_t {
    NC_SYSOP_IN = 1,   // only a port the port reader does not take, when there is one
    NC_SYSOP_OUT = 2,
    NC_SYSOP_INS = 3,
    NC_SYSOP_OUTS = 4,
    NC_SYSOP_CLI = 5,
    NC_SYSOP_STI = 6,
    NC_SYSOP_INT = 8,
    NC_SYSOP_INTO = 9,
    NC_SYSOP_INT1 = 10,
    NC_SYSOP_INT3 = 11,
    NC_SYSOP_INVALID = 12,
    NC_SYSOP_RDMSR = 13,
    NC_SYSOP_WRMSR = 14,
    NC_SYSOP_RDPMC = 15,
    NC_SYSOP_WBINVD = 16,
    NC_SYSOP_INVD = 17,
    NC_SYSOP_INVLPG = 18,
    NC_SYSOP_CLTS = 19,
    NC_SYSOP_MOV_CR = 20,
    NC_SYSOP_MOV_DR = 21,
    NC_SYSOP_LGDT = 22,
    NC_SYSOP_LIDT = 23,
    NC_SYSOP_LLDT = 24,
    NC_SYSOP_LTR = 25,
    NC_SYSOP_LMSW = 26,
    NC_SYSOP_CPUID = 27,
    NC_SYSOP_UNTRANSLATED = 28,   // also a guest divide error (#DE) at a DIV or IDIV
    NC_SYSOP_POLL = 29,
    NC_SYSOP_HOOK = 30,
};

// The creation record.
struct NcCpuConfig {
    void *guest_base;   // host address of guest address 0: must be 0
    // A system op: true = continue at the frame's EIP; false ends the process.
    bool (*sysop)(void *user, NcFrame *frame, uint32_t op, uint32_t len);
    void *user;                                   // handed back to both callbacks
    bool (*hook_query)(void *user, uint32_t eip);   // may be null: the instruction becomes system op 30
    uint32_t idt_base;                            // what a translated SIDT stores
    uint32_t idt_limit;
    // May be null. A read of size 1, 2 or 4 bytes at a device address for a hooked load that translated
    // code performs itself; false when no device takes the address (the load then leaves with system op 30).
    bool (*device_read)(void *user, uint32_t addr, uint32_t size, uint64_t *value);
    // May be null. An IN of size 1, 2 or 4 bytes that translated code performs itself; false when the port
    // is not one to read so (the IN then leaves with system op 1).
    bool (*port_read)(void *user, uint16_t port, uint32_t size, uint32_t *value);
};

// The register frame of the running guest thread (768 bytes). Its layout is read by generated code.
struct alignas(64) NcFrame {
    uint64_t gpr[8];        // EAX ECX EDX EBX ESP EBP ESI EDI; low 32 bits are the guest value
    uint64_t eip;
    uint64_t eflags;        // guest flags as host RFLAGS (TF and IF are held apart)
    uint32_t if_flag;       // guest IF, 0 or 1
    uint32_t int_pending;   // 1 after nc_cpu_request_interrupt, until the kernel clears it
    uint32_t bypass_eip;    // when equal to eip at the next lookup, the hook is skipped once
    uint32_t sysop_code;    // op in bits 0-7, instruction length in bits 8-15
    uint64_t host_rsp;      // host stack base recorded by the enter stub
    uint64_t next_host;     // host address at which the resume stub continues
    uint64_t tsc_base;      // host TSC at guest cycle 0
    uint64_t tsc_ratio;     // guest cycles per host cycle, 32 fraction bits
    uint32_t host_mxcsr;    // MXCSR for host functions
    uint32_t fpu_valid;     // 1: the image is newer than the live x87 state; resume restores it
    NcCpu *cpu;
    uint32_t ras_reset;     // 1: the code area was reset; resume empties the host return-address stack
    uint32_t tf_flag;       // guest TF, 0 or 1: never handed to the host
    uint32_t stale;         // 1: checked code found its guest bytes changed; the lookup discards them
    uint8_t pad[100];
    alignas(16) uint8_t fx[512];   // FXSAVE image; XMM0-7 and MXCSR current whenever the guest is out
};
static_assert(sizeof(NcFrame) == 768, "frame size");
static_assert(offsetof(NcFrame, fx) == 256, "frame image");

// A saved guest thread (2048 bytes).
struct alignas(16) NcContext {
    uint64_t gpr[8];
    uint64_t eip;
    uint32_t eflags;   // full guest EFLAGS including IF and TF
    uint8_t pad0[44];
    alignas(16) uint8_t fx[512];
    uint8_t pad1[2048 - 128 - 512];
};
static_assert(sizeof(NcContext) == 2048, "context size");
static_assert(offsetof(NcContext, fx) == 128, "context image");

// The savestate record of one thread context (632 bytes).
struct NcCpuState {
    uint64_t rip;
    uint64_t gregs[16];   // [0..7] the guest registers, the rest 0
    uint32_t pf_raw;      // 1 when PF is clear
    uint32_t af_raw;      // EFLAGS & 0x10
    uint8_t flags[48];    // [i] = EFLAGS bit i; [40..41] the x87 status word
    uint64_t xmm[32];     // XMM0-7, low word first; the rest 0
    uint64_t mm[16];      // the eight x87 register slots of the FXSAVE image
    uint32_t mxcsr;
    uint16_t fcw;
    uint8_t ftw;          // abridged tag byte
    uint16_t es_idx, cs_idx, ss_idx, ds_idx, gs_idx, fs_idx;
    uint32_t es_cached, cs_cached, ss_cached, ds_cached;
    uint64_t gs_cached, fs_cached;
};
static_assert(sizeof(NcCpuState) == 632, "savestate record");

NcCpu *nc_cpu_create(const NcCpuConfig *config, uint32_t kpcr);
void nc_cpu_run(NcCpu *cpu, const NcContext *context);
void nc_cpu_request_interrupt(NcCpu *cpu);
uint64_t nc_cpu_host_cycles();
uint64_t nc_cpu_guest_cycles(NcCpu *cpu);
void nc_cpu_guest_cycles_set(NcCpu *cpu, uint64_t cycles);
void nc_cpu_cycle_offset_add(NcCpu *cpu, uint64_t delta);
bool nc_cpu_x87_single_check(NcCpu *cpu);
bool nc_cpu_x87_single(NcCpu *cpu);
void nc_cpu_x87_single_restore(NcCpu *cpu, bool on);
NcFrame *nc_cpu_frame(NcCpu *cpu);
uint64_t nc_cpu_flushes(NcCpu *cpu);
// Ends every block after at most n guest instructions (1..256); for differential tests.
void nc_cpu_set_block_limit(NcCpu *cpu, uint32_t n);
// Starts the sampling profiler for that many seconds (once nc_cpu_run has run); its report goes to
// the log.
void nc_cpu_prof_start(int seconds);
// Discards every translated block now.
void nc_cpu_flush(NcCpu *cpu);

// Register frame of the running thread; register indexes in the encoding order 0..7.
uint32_t nc_frame_gpr(NcFrame *f, int index);
void nc_frame_set_gpr(NcFrame *f, int index, uint32_t value);
uint32_t nc_frame_eip(NcFrame *f);
void nc_frame_set_eip(NcFrame *f, uint32_t eip);
bool nc_frame_if(NcFrame *f);
void nc_frame_set_if(NcFrame *f, bool on);
uint32_t nc_frame_eflags(NcFrame *f);
void nc_frame_set_eflags(NcFrame *f, uint32_t value);
uint16_t nc_frame_cs(NcFrame *f);
uint64_t *nc_frame_regs(NcFrame *f);
uint64_t *nc_frame_rip(NcFrame *f);
void nc_frame_clear_interrupt(NcFrame *f);
void nc_frame_bypass_hook(NcFrame *f);
void nc_frame_save(NcFrame *f, NcContext *out);
void nc_frame_load(NcFrame *f, const NcContext *in);

void nc_context_init(NcCpu *cpu, NcContext *c, uint32_t eip, uint32_t esp);
uint32_t nc_context_gpr(const NcContext *c, int index);
void nc_context_set_gpr(NcContext *c, int index, uint32_t value);
uint32_t nc_context_eip(const NcContext *c);
void nc_context_set_eip(NcContext *c, uint32_t eip);
void nc_context_export(const NcContext *c, NcCpuState *out);
void nc_context_import(NcContext *c, const NcCpuState *in);

// Host code back to guest instructions; invalidation.
uint32_t nc_cpu_guest_eip_at(NcCpu *cpu, const void *host_pc);
bool nc_cpu_sample_pc(NcCpu *cpu, uint64_t host_pc, uint32_t *eip);
bool nc_cpu_in_code(NcCpu *cpu, uint64_t host);
bool nc_cpu_fault_is_write();   // the access kind of the fault being handled on this thread
NcCpu *nc_cpu_current();
void nc_cpu_invalidate(NcCpu *cpu, uint32_t start, uint32_t len);
