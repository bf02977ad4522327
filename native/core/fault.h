// Host fault dispatch. One process-wide SIGSEGV/SIGBUS/SIGFPE handler receives every access fault (and
// divide error) of every thread and offers it, in a fixed order, to the parts that can resolve it: the translator's own checks,
// write tracking, device windows, and the guest's page faults. A resolved fault resumes the thread at
// the (possibly changed) context; an unresolved one gets the crash report and goes to the handler that
// was installed before ours, else to the default action, so crashes still crash.
//
// Threads: the handler runs on the faulting thread, on that thread's alternate signal stack; every
// thread that can fault calls nc_fault_thread_init at its start. The hook slots are filled at boot,
// before guest code runs.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <ucontext.h>

struct NcVm;
struct NcFrame;

#define NC_ALTSTACK_SIZE (256u * 1024)   // the handler decodes, replays and runs device callbacks on it

// One host fault, as handed to the subsystems.
struct NcFaultInfo {
    int32_t signal;     // SIGSEGV (11), SIGBUS (7) or SIGFPE (8)
    int32_t code;       // the processor's trap number: 14 page fault, 13 general protection, ...
    uint64_t address;   // host address of the fault (0 for a general-protection fault)
    int32_t is_write;   // 1 when a page fault came from a write
};

// Handlers owned by other parts, registered by their owners at boot. A null slot skips its step.
struct NcFaultHooks {
    // Translator.
    void (*note_write)(int is_write);                             // the access kind, before dispatch
    bool (*unaligned)(const NcFaultInfo *fault, ucontext_t *uc);  // repairs a misaligned atomic (bus error)
    bool (*callret)(const NcFaultInfo *fault, ucontext_t *uc);    // a fault of the call/return checks
    bool (*guest_eip)(uint64_t host_pc, uint32_t *eip);           // EIP of the translated code at host_pc
    NcFrame *(*fault_frame)(ucontext_t *uc);   // guest frame of a fault in translated code; null otherwise
    uint32_t (*frame_esp)(const NcFrame *frame);
    void (*fault_resume)(ucontext_t *uc);      // continue the context at the frame's (new) EIP
    bool (*divide_error)(ucontext_t *uc);      // a DIV or IDIV of translated code raised the divide error
    // A write to guest page va: when the page holds watched translated code, its translations are
    // discarded (NC_CODE_WRITE_OPEN: the page is open now, the write may go on; NC_CODE_WRITE_HELD: write
    // tracking still holds the page); NC_CODE_WRITE_NONE when the page is not watched.
    int (*code_write)(uint32_t va);
    // Write tracking.
    bool (*watch_pa)(uint32_t pa);                                // the physical page is watched
    void (*watch_store)(uint32_t va, uint32_t pa, uint32_t eip);
    bool (*dirty)(const NcFaultInfo *fault, ucontext_t *uc);      // a write-tracking or no-access fault
    // Kernel.
    void (*mmio_site)(uint32_t eip);            // a guest instruction that faulted on a device window
    bool (*paging)(uint32_t va);                // the title's page tables map va (mapped now): retry
    void (*call_fault)(uint32_t va, bool write);   // leaves a kernel routine by nc_longjmp, or returns
    bool (*page_fault)(NcFrame *frame, uint32_t va, bool write);   // entered the title's handler
    void (*dump)();                             // recent kernel calls and threads into the log
};
extern NcFaultHooks nc_fault_hooks;

enum { NC_CODE_WRITE_NONE, NC_CODE_WRITE_OPEN, NC_CODE_WRITE_HELD };

// Faults resolved by each path.
extern std::atomic<uint64_t> g_nc_faults_unaligned;
extern std::atomic<uint64_t> g_nc_faults_callret;
extern std::atomic<uint64_t> g_nc_faults_dirty;
extern std::atomic<uint64_t> g_nc_faults_mmio;
extern std::atomic<uint64_t> g_nc_faults_code;

// Serves vm from now on (null: the handler declines every fault). The first call installs the handler;
// every call also prepares the calling thread (nc_fault_thread_init). False when that fails.
bool nc_core_fault_install(NcVm *vm);

// Gives the calling thread its alternate signal stack and replay page; both go when the thread ends.
bool nc_fault_thread_init();

// The dispatcher: true = resolved, resume the context.
bool nc_core_fault(NcVm *vm, NcFaultInfo *fault, ucontext_t *uc);

// The sampled tally of guest instructions that fault on device windows (one sample per 64 faults),
// busiest first (counts in faults); each call drains it.
unsigned nc_mmio_fault_top(uint32_t *eips, uint32_t *counts, unsigned n);

// A jump out of code entered from a fault, without unwinding, restoring the signal mask (a plain
// longjmp would leave SIGSEGV blocked) and this thread's x87 and SSE control words.
struct NcJmpBuf {
    sigjmp_buf env;
};
#define nc_setjmp(buf) sigsetjmp((buf)->env, 1)
[[noreturn]] void nc_longjmp(NcJmpBuf *buf, int value);
