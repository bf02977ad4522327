// Guest threads and the scheduler: 128 thread slots multiplexed on the one guest-CPU host thread, each
// with its saved CPU context; thread creation (the boot thread, title threads, the kernel's own DPC and
// interrupt threads), the stack region at 0xD0000000-0xF0000000, termination with reclamation of stack
// and slot, suspension and alerts, time slices, the process's base priority and statistics, and the thread
// dump of fault reports.
//
// Scheduling happens only at system ops when the kernel's resched flag is set: the ready thread with the
// highest effective priority runs, first-in-first-out among equals. With nothing runnable the guest-CPU
// thread sleeps on the interrupt lines; when nothing can ever wake the guest it stops after 30 s of
// guest time.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcCpu;
struct NcFrame;
struct NcKernel;
struct NcThread;

#define NC_STACK_REGION_LO 0xD0000000u   // thread stacks live here, below the second RAM view
#define NC_STACK_REGION_HI 0xF0000000u
#define NC_STACK_GUARD 0x10000u          // unmapped gap below every stack
#define NC_FX_AREA 528u                  // FPU save area at the top of every stack
#define NC_THREAD_OBJECT 320u            // body of a guest thread object without extension
#define NC_KTHREAD_HAS_TERMINATED 0x77u  // thread object: u8 HasTerminated (its notify routines ran)
#define NC_ETHREAD_EXIT_STATUS 0x120u    // thread object: u32 ExitStatus
#define NC_IDLE_STOP_NS 30000000000ull   // guest ns of idling with nothing that can wake the guest

// A new slot in state "suspended" with its thread object, stack, FPU area and TLS; null when slots,
// object memory or stack region run out.
NcThread *nc_ps_thread_create(NcKernel *k, uint32_t stack_size, uint32_t tls_size, uint32_t extension);
// The first guest thread at the program's entry, running; keeps cpu in the kernel context.
NcThread *nc_kernel_boot_thread(NcKernel *k, NcCpu *cpu, uint32_t entry, uint32_t stack_size);
// The DPC and interrupt threads: suspended until their owner gives them work.
NcThread *nc_ps_kernel_thread(NcKernel *k, uint32_t stack_size, int32_t priority);
NcThread *nc_ps_thread_of(NcKernel *k, uint32_t ethread);
// Clears t's kept alerts; whether there was one (its alertable wait then ends with STATUS_ALERTED).
bool nc_ps_take_alert(NcKernel *k, NcThread *t);

bool nc_ps_stack_alloc(NcKernel *k, uint32_t size, uint32_t *va);
void nc_ps_stack_free(NcKernel *k, uint32_t va, uint32_t size);
void nc_ps_old_stacks(NcKernel *k);

// Slice length in guest ns: NC_QUANTUM_US when positive, else the process record's quantum (20 ms).
uint64_t nc_ps_quantum_ns(NcKernel *k);
void nc_ps_schedule(NcKernel *k, NcFrame *frame);
void nc_ps_slice_end(NcKernel *k, uint64_t now_ns);
void nc_ps_yield(NcKernel *k);
// Service operation NC_KOP_THREAD_RETURN: the current thread's start routine returned (its end begins,
// status 0), or its notify routines did (it ends with the status kept).
void nc_ps_thread_return(NcKernel *k, NcFrame *frame);
void nc_ps_debug_resume(NcKernel *k, uint32_t id);
void nc_kernel_dump_threads(NcKernel *k, int fd);
