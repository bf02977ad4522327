// The kernel context and the kernel's core services: the export call gate, the guest kernel image, the
// system-op handler with its pause point, callouts and stop requests. The clock thread is in
// kernel_clock.h, the statistics and call diagnostics in kernel_diag.h.
//
// Threads: everything here runs on the guest-CPU ("vcpu") thread, except nc_kernel_set_paused (any
// thread) and the clock thread, which only reads guest time and requests CPU interrupts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native/core/guest.h"
#include "native/core/vm.h"
#include "native/cpu/cpu.h"
#include "native/kernel/export_table.h"

struct NcCpu;
struct NcFrame;
struct NcDisc;
struct NcDiscFile;
struct NcKernel;

#define NC_KERNEL_ORDINALS 512       // ordinals 0..511; kernel-call numbers above are service operations
#define NC_KERNEL_ARGS_MAX 16        // argument words a handler receives
#define NC_MAX_THREADS 128           // guest thread slots: far above what titles create
#define NC_CALLOUT_DEPTH 4           // nested guest callouts per thread
#define NC_POOL_RANGES 8192          // free ranges of the kernel pool
#define NC_HANDLES_FIRST 4096        // handle table: entry i holds handle 4 * i; 16,384 entries in all,
#define NC_HANDLES_MORE 12288        // the first 4096 in handles, the rest in handles_more
#define NC_STACK_RANGES 32           // reusable thread-stack ranges
#define NC_STOP_MESSAGE_MAX 512
#define NC_BOOT_PATH_MAX 512         // the program's canonical guest path (NC_IO_PATH_MAX): never cut
#define NC_OBJECT_TYPES 10           // thread, event, semaphore, mutant, timer, file, device, link, directory,
                                     // I/O completion
#define NC_SEH_DEPTH 8               // exception dispatches in progress per thread (nested raises)

// Kernel service operations: INT 3Fh numbers above every ordinal.
#define NC_KOP_IRP_STEP 1012
#define NC_KOP_APU_SPIN 1013
#define NC_KOP_IO_COMPLETION 1014
#define NC_KOP_SEH_1015 1015
#define NC_KOP_SEH_1016 1016
#define NC_KOP_SEH_1017 1017
#define NC_KOP_UNHANDLED_VECTOR 1018
#define NC_KOP_APC_RETURN 1019
#define NC_KOP_ISR_RETURN 1020
#define NC_KOP_CALLOUT_RETURN 1021
#define NC_KOP_DPC_RETURN 1022
#define NC_KOP_THREAD_RETURN 1023

// The guest kernel image.
#define NC_KIMAGE_PA 0x10000u           // physical range of the image: 256 KiB
#define NC_KIMAGE_SIZE 0x40000u
#define NC_KIMAGE_VA 0x80010000u        // the image through the fixed view of RAM
#define NC_KSTUB_HLT 0x80010F00u        // a single HLT: the guest is parked here to stop
#define NC_KSTUB_EXPORTS 0x80011000u    // 8-byte export stubs by ordinal
#define NC_KDATA_EXPORTS 0x80012000u    // 64-byte data-export slots by ordinal
#define NC_KDATA_ALT_KEYS 0x8001A000u   // XboxAlternateSignatureKeys, too large for a slot
#define NC_KPCR 0x80020000u
#define NC_KPCR_IRQL (NC_KPCR + 0x24)   // byte: current IRQL
#define NC_KPCR_THREAD (NC_KPCR + 0x28) // u32: current guest thread object
#define NC_KPCR_DPC_QUEUED (NC_KPCR + 0x800)   // byte: nonzero while DPCs are queued
#define NC_KIDT 0x80021000u
#define NC_KIDT_LIMIT 2047u
#define NC_KCODE 0x80022000u            // kernel code area: fast paths, then nc_kernel_code_alloc
#define NC_KCODE_END 0x80023000u
#define NC_KDATA_THREAD_NOTIFY 0x80023000u   // u32[NC_THREAD_NOTIFY_MAX]: the thread notify routines, 0 = free
#define NC_THREAD_NOTIFY_MAX 8               // routines PsSetCreateThreadNotifyRoutine keeps, as the console
#define NC_KDATA_NAMED_OBJECTS 0x80023020u   // u32: the last object ObInsertObject named (ob_create.h); 0 = none

// Thread states.
enum NcThreadState : uint32_t {
    NC_THREAD_FREE = 0,
    NC_THREAD_READY = 1,
    NC_THREAD_RUNNING = 2,
    NC_THREAD_WAITING = 3,
    NC_THREAD_SUSPENDED = 4,
    NC_THREAD_TERMINATED = 5,
};

struct NcRange {
    uint32_t va;
    uint32_t len;
};

struct NcHandle {
    uint32_t object;   // body address; 0 = free
    uint32_t type;     // type index
};

#define NC_WAIT_OBJECTS 64           // objects of one wait: the console's limit

// The wait a thread is blocked in (kept after the wake until the next wait overwrites it).
struct NcWait {
    uint32_t objects[NC_WAIT_OBJECTS];   // guest addresses of the waited objects' dispatcher headers
    uint32_t count;        // valid entries; 0 = a delay or an I/O block
    bool wait_all;         // every object at once, else any one
    uint64_t deadline_ns;  // guest ns of the time-out; 0 = none
    uint32_t cs;           // critical section whose ownership a satisfied wait takes; 0 = none
    bool alertable;        // a queued APC ends the wait
    bool remove;           // a kernel queue's removal (objects[0] the queue): the satisfied wait takes the
                           // queue's first entry, which becomes its status
    uint64_t seq;          // when the wait began (the kernel's wait count): a queue serves its latest waiter
};

// One exception dispatch or unwind in progress; its dispatch area lies on the guest stack at base.
struct NcSeh {
    bool unwind;       // an unwind, else an exception dispatch
    uint32_t base;     // dispatch area (16-byte aligned, below the raising call's stack pointer)
    uint32_t rec;      // guest EXCEPTION_RECORD
    uint32_t ctx;      // guest CONTEXT (base + 36)
    uint32_t reg;      // registration whose handler is called next or is running
    uint32_t nested;   // end of the nested region found during this dispatch; 0 = none
    uint32_t target;   // unwind target registration; 0 = exit unwind (to the end of the chain)
};

#define NC_APC_NEST 4                // APC deliveries nested in one thread (an APC routine waiting alertably)

// One queued APC: a KAPC (its routines read from the guest record at delivery), or a bare normal routine
// with its three arguments (timer and I/O completion APCs, NtQueueApcThread) when kapc is 0.
struct NcApc {
    uint32_t kapc;
    uint32_t normal;
    uint32_t ctx;
    uint32_t a1;
    uint32_t a2;
};

// An APC delivery in progress on a thread: routines run one after another below esp, each returning
// through the APC return stub, until the queue is empty; then the thread resumes at eip.
struct NcApcChain {
    NcApc cur;        // the APC being delivered
    bool has_cur;
    uint8_t stage;    // of cur: 0 just taken, 1 kernel routine called, 2 normal routine called
    bool in_apc;      // a delivery is in progress
    uint32_t esp;     // stack pointer to restore when the delivery ends
    uint32_t eip;     // address to return to
};

// One guest thread slot.
struct NcThread {
    uint32_t state;      // NcThreadState
    uint32_t ethread;    // guest thread object (KTHREAD body), the owner identity of mutants
    uint32_t id;         // 4, 8, 12, ...; 0 = never used
    int32_t priority;    // 0..31
    uint32_t suspend;    // suspend count: a suspended thread is never picked
    uint32_t callout_ret[NC_CALLOUT_DEPTH];   // return address of the interrupted kernel call
    uint32_t callout_esp[NC_CALLOUT_DEPTH];   // ESP after that call returns
    uint8_t callout_irql[NC_CALLOUT_DEPTH];   // IRQL to restore; 0xFF = none
    uint32_t ncallouts;  // depth, 0..NC_CALLOUT_DEPTH
    int32_t boost;       // temporary priority boost
    uint32_t stack_base;      // top of the stack allocation (highest address + 1)
    uint32_t stack_limit;     // lowest address of the stack allocation
    uint32_t tib_base;        // stack_base - 528: the FPU save area, the KPCR's stack base; 0 = none
    uint32_t frame_top;       // where the start frame was built
    uint32_t exception_list;  // the thread's KPCR+0 while it is switched out
    NcWait wait;              // the wait in progress
    bool fresh;               // context just built by the kernel: the next switch away keeps it
    bool no_boost;            // priority boosts disabled
    bool slice_expired;       // slice ended with a competitor ready (or yielded): requeue at the back
    bool wake_pending;        // woken while its live frame was not yet saved: wake_status goes to EAX
    uint32_t wake_status;
    uint64_t ready_seq;       // FIFO stamp while ready; 0 = none
    uint64_t run_seq;         // the stamp it had when last picked
    uint64_t slice_used_ns;   // guest ns of the current slice used before it was preempted
    uint64_t slice_start_ns;  // guest ns when it was last given the CPU
    NcContext context;        // saved CPU state while switched out
    uint32_t napcs;           // queued APCs
    NcApc *apc_queue;         // host array, oldest first; kept with its capacity when the slot is reused
    uint32_t apc_capacity;
    NcApcChain apc;           // the delivery in progress
    NcApcChain apc_outer[NC_APC_NEST];   // outer deliveries while nested
    uint32_t apc_nest;        // 0..NC_APC_NEST
    NcSeh seh[NC_SEH_DEPTH];  // exception dispatches in progress, innermost last
    uint32_t nseh;
};

// Effective priority: priority + boost below the real-time range, capped at 15.
inline int32_t nc_thread_eff_priority(const NcThread *t)
{
    if (t->priority >= 16 || t->boost == 0)
        return t->priority;
    return t->priority + t->boost < 15 ? t->priority + t->boost : 15;
}

// A bound export: (kernel, frame of the call, gathered argument words) -> EDX:EAX.
typedef uint64_t (*NcKernelHandler)(NcKernel *kernel, NcFrame *frame, const uint32_t *args);

struct NcKernel {
    NcVm *vm;
    NcCpu *cpu;                 // null until the boot thread exists
    NcDisc *disc;               // null without disc
    NcDiscFile *xbe_file;       // the running XBE on the disc
    int32_t xbe_fd;             // host descriptor of a hard-disk XBE; -1 on the disc
    uint32_t xbe_base;
    uint32_t xbe_size;
    uint32_t region;            // 1, 2 or 4
    uint32_t kprocess;          // guest process record; 0 before the first thread
    uint32_t stub_va[NC_KERNEL_ORDINALS];   // entry of each function export (stub or fast path)
    uint32_t data_va[NC_KERNEL_ORDINALS];   // address of each data export
    NcKernelHandler handlers[NC_KERNEL_ORDINALS];   // null = not implemented
    uint32_t hlt_stub;
    uint32_t thread_return_stub;
    uint32_t dpc_return_stub;
    uint32_t callout_return_stub;
    uint32_t apc_return_stub;
    uint32_t idt;
    uint32_t unhandled_vector_stub;
    uint32_t seh_stub_1017;
    uint32_t code_next;         // next free byte of the kernel code area
    uint64_t defer_replayed;
    uint64_t apu_spins;
    uint32_t seh_stub_1016;
    uint32_t seh_stub_1015;
    uint32_t io_completion_stub;   // a waiting NtRemoveIoCompletion resumes here (NC_KOP_IO_COMPLETION)
    uint32_t irp_step_stub;        // a routine a request step called returns here (NC_KOP_IRP_STEP)
    uint32_t cr2;               // address of the last page fault delivered to the title
    uint64_t page_faults;
    uint64_t vm_commits;
    uint64_t vm_decommits;
    NcFrame *call_frame;        // frame of the kernel call in progress; null outside one
    bool in_call;               // a bound handler runs
    uint32_t call_pop;          // bytes the call in progress pops, return address included
    bool redirected;            // a handler moved the guest elsewhere: the gate writes no result
    uint32_t kpcr;
    uint32_t object_types[NC_OBJECT_TYPES];
    uint32_t pool_base;
    uint32_t pool_size;
    NcRange pool_free[NC_POOL_RANGES];
    uint32_t pool_nfree;
    uint32_t pool_ex;
    uint32_t pool_ob;
    uint32_t pool_lost;
    NcHandle handles[NC_HANDLES_FIRST];
    NcHandle handles_more[NC_HANDLES_MORE];
    NcThread threads[NC_MAX_THREADS];
    uint32_t threads_hi;        // one more than the highest slot ever used
    NcThread *current;          // null before the first thread
    bool resched;               // a scheduling decision is due after the current system op
    uint32_t next_stack_va;
    NcRange stack_free[NC_STACK_RANGES];
    uint32_t nstack_free;
    uint32_t next_thread_id;
    uint64_t timer_due_ns;      // guest ns of the earliest armed timer; 0 = none
    uint64_t wait_due_ns;       // guest ns of the earliest wait timeout; 0 = none
    uint64_t wait_seq;          // waits begun so far (a savestate gives back the highest)
    NcThread *slice_thread;
    uint64_t slice_due_ns;      // 0 = none
    uint64_t ready_clock;
    NcThread *dpc_thread;
    bool in_dpc;
    uint8_t dpc_saved_irql;
    uint32_t irq_obj[16];
    uint32_t isr_return_stub;
    NcThread *isr_thread;
    bool in_isr;
    uint8_t isr_saved_irql;
    NcThread *isr_interrupted;
    NcThread *resume_first;
    bool force_switch;
    uint64_t interrupts;
    void (*hook)(NcKernel *kernel, NcFrame *frame);   // system op 30 after the site hooks
    void (*after_sysop)(NcKernel *kernel);            // after every handled system op
    void (*keep)(uint32_t pa, uint32_t len);
    bool (*keep_wait)(uint64_t timeout_ns);
    bool stop_requested;
    char stop_message[NC_STOP_MESSAGE_MAX];
    uint8_t relaunch;
    uint8_t to_firmware;
    uint8_t reset;              // the title reset the console: the application starts it again
    char boot_path[NC_BOOT_PATH_MAX];
    uint64_t calls;             // function-export calls made by the guest
    uint64_t pause_at_call;     // the machine pauses when calls reaches this, which is then cleared (a debug
                                // save's mark; atomic); 0 none
    uint32_t first_ordinal;     // 0 before the first kernel call
};

// ---- kernel context and call gate (gate.cpp)
uint32_t nc_kernel_impl(NcKernel *kernel, const char *name, NcKernelHandler handler);
const NcExport *nc_kernel_export(uint32_t ordinal);
uint32_t nc_kernel_resolve(NcKernel *kernel, uint32_t ordinal);
bool nc_kernel_implemented(NcKernel *kernel, uint32_t ordinal);
uint32_t nc_kernel_data_export(NcKernel *kernel, const char *name);   // guest address; 0 = no data row
void kcall(NcKernel *kernel, NcFrame *frame, uint32_t number);
void nc_kernel_bind_table();   // fills the by-ordinal row table (nc_kernel_init does it)

// ---- guest kernel image (image.cpp)
void nc_kernel_pool_for(uint32_t kprocess_va);
bool nc_kernel_init(NcKernel *kernel, NcVm *vm);
uint32_t nc_kernel_code_alloc(NcKernel *kernel, uint32_t size);

// Register functions of the kernel units, called by nc_kernel_init in this order.
void nc_ob_register(NcKernel *kernel);
void nc_ps_register(NcKernel *kernel);
void nc_ke_register(NcKernel *kernel);
void nc_mm_register(NcKernel *kernel);
void nc_ex_register(NcKernel *kernel);
void nc_rtl_register(NcKernel *kernel);
void nc_seh_register(NcKernel *kernel);
void nc_timer_register(NcKernel *kernel);
void nc_intr_register(NcKernel *kernel);
void nc_apc_register(NcKernel *kernel);
void nc_io_register(NcKernel *kernel);
void nc_xc_register(NcKernel *kernel);
void nc_dbg_register(NcKernel *kernel);   // DbgPrint, DbgPrompt, KeBugCheck, RtlAssert, RtlRip and the
                                          // symbol calls (debug.cpp)

// ---- system ops (sysop.cpp)
// The translator's system-op callback (user = the NcKernel).
bool nc_kernel_sysop(void *kernel, NcFrame *frame, uint32_t op, uint32_t len);
// The translator's port reader: an IN of a port a device serves, read as the system op reads it (device
// time as inside a system op); false for any other port, whose IN then leaves as the system op.
bool nc_kernel_port_read(void *kernel, uint16_t port, uint32_t size, uint32_t *value);
void nc_kernel_pause_point(NcKernel *kernel, NcFrame *frame, int reason);
void nc_kernel_set_paused(void *ignored, bool paused);
uint64_t nc_kernel_pause_cycles();
// Timers, waits and the time slice that are due; published_ns is the clock thread's fresh reading or 0.
void clock_tick(NcKernel *kernel, uint64_t published_ns);
bool nc_kernel_resident(NcKernel *kernel, uint32_t va, uint32_t length, bool write);

// ---- callouts, stops and the fault scope (callout.cpp)
void nc_kernel_request_stop(NcKernel *kernel, NcFrame *frame, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void nc_kernel_callout(NcKernel *kernel, NcFrame *frame, uint32_t target, const uint32_t *args, uint32_t count);
void nc_kernel_callout_at_irql(NcKernel *kernel, NcFrame *frame, uint32_t target, const uint32_t *args,
                               uint32_t count, uint8_t irql);
void nc_kernel_callout_return(NcKernel *kernel, NcFrame *frame);   // service operation 1021
void nc_kernel_call_fault(NcKernel *kernel, uint32_t fault_va, bool write);
// A guest range an export was handed that is not mapped is the title's own page fault, as its code
// touching it would take: its page-fault handler gets the first unmapped byte (leaving the export) when
// it has one, else the guest stops with "<name>: the title's <what> <va> isn't mapped" (with the byte
// count when len is not 0; len 0 names a single field at va).
void nc_kernel_guest_fault(NcKernel *kernel, NcFrame *frame, const char *name, const char *what, uint32_t va,
                           size_t len, bool write);
bool nc_kernel_page_fault(NcKernel *kernel, NcFrame *frame, uint32_t fault_va, bool write);
// The title's own page-fault handler (IDT gate 14), when it installed one.
bool nc_kernel_pf_handler(NcKernel *kernel, uint32_t *handler);

// The gate's side of the fault scope.
struct NcJmpBuf;
void nc_kernel_scope_open(NcJmpBuf *env);
void nc_kernel_scope_close();
// After a fault ended a handler: the title's page-fault handler gets it and the call runs again.
void nc_kernel_scope_resumed(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t caller);

// ---- debug output and the title's start (debug.cpp)
void nc_kernel_title_loaded(NcKernel *kernel, NcDisc *disc, NcDiscFile *xbe_file, int32_t fd, uint32_t base,
                            uint32_t image_size);
