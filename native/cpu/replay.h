// Host-instruction replayer: finishes, on behalf of the fault handler, an x86-64 instruction that faulted
// on a device window or a protected RAM page. nc_x64_access decodes the instruction and says which memory
// it touches; nc_x64_run executes it once more with that memory operand pointed at a 16-byte buffer, with
// the faulting thread's registers, flags and x87/SSE state taken from and stored back into the signal
// context. String instructions (MOVS, STOS, LODS) are emulated element by element through callbacks.
//
// Threads: all three run on the faulting thread, inside its SIGSEGV handler, and keep per-thread state
// only (the last decoded instruction and a scratch page), so several threads may replay at once.
#pragma once

#include <cstdint>
#include <ucontext.h>

// The memory access of a decoded instruction.
struct NcX64Access {
    uint64_t address;   // effective address of the memory operand (32 bits under 32-bit addressing)
    uint32_t size;      // operand size in bytes, 1 to 16
    uint8_t reads;      // 1: the instruction reads the operand (also conditionally)
    uint8_t writes;     // 1: it writes the operand (also conditionally)
    uint8_t length;     // instruction length in bytes
};

// Decodes the instruction at the context's RIP. False when it is not one to replay (stack or RIP-relative
// accesses, FS/GS, implied or several memory operands, operands wider than 16 bytes, VEX/EVEX forms) or
// when fault_addr lies outside its operand. On success the instruction is remembered for nc_x64_run.
bool nc_x64_access(const ucontext_t *uc, uint64_t fault_addr, NcX64Access *out);

// Replays the instruction last described by nc_x64_access on this thread, at the same RIP, with buf
// standing for its memory operand. On success the context holds the new registers, flags and x87/SSE
// state, RIP points behind the instruction and buf holds what the instruction wrote. One run per decode.
bool nc_x64_run(ucontext_t *uc, uint64_t buf[2]);

// Element access for the string path; size is 1, 2, 4 or 8.
struct NcX64StringIo {
    uint64_t (*read)(void *user, uint64_t address, uint32_t size);
    void (*write)(void *user, uint64_t address, uint64_t value, uint32_t size);
    void *user;
};

// When the instruction at RIP is MOVS, STOS or LODS (any element size, with or without a repeat),
// performs all of it through io, updates RSI/RDI/RCX/RAX and RIP and returns true. Otherwise changes
// nothing and returns false.
bool nc_x64_string(ucontext_t *uc, const NcX64StringIo *io);

// Prepares this thread's scratch page outside any signal handler; nc_x64_thread_exit gives it back.
// A thread that never called init gets the page at its first replay and keeps it for its life.
bool nc_x64_thread_init();
void nc_x64_thread_exit();
