// Interrupt lines, wake-ups of the guest-CPU thread and the pause registry: the meeting point between the
// device threads and the one guest-CPU thread.
//
// Threads: nc_irq_set, nc_irq_enable, nc_irq_post_work and the nc_pause_ functions are for any thread;
// nc_irq_idle_wait, nc_irq_take_work, nc_pause_cpu_work and nc_irq_attach are for the guest-CPU thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct NcCpu;

#define NC_IRQ_LINES 16   // level-triggered lines 0..15: the console's interrupt controller pair

#define NC_IRQ_OHCI 1     // USB host controller
#define NC_IRQ_NV2A 3     // GPU
#define NC_IRQ_NVNET 4    // network controller
#define NC_IRQ_APU 5      // audio processing unit
#define NC_IRQ_ACI 6      // AC'97 controller

#define NC_PAUSE_MAX 16   // pausable device threads: the console has six, with room to spare

// One pause-registry entry.
struct NcPauseThread {
    pthread_t thread;     // the registering thread
    const char *name;     // kept, not copied
    uint8_t idle;         // 0 busy, 1 idle
};

// Non-zero while the guest-CPU thread sleeps in nc_irq_idle_wait (the profiler counts such samples idle).
extern std::atomic<uint32_t> g_nc_idle_waiting;
// 1 while the guest-CPU thread runs the kernel's system-op handler; the clock thread and the profiler
// read it as a hint.
extern volatile int g_nc_in_sysop;

// Resets lines, stamps, work, pause flag and registry. The boot calls it before the devices start.
void nc_irq_init();
// The translator's request that makes the running guest leave translated code at its next block entry
// (safe from any thread). Installed by the translator; null = none.
void nc_irq_set_request(void (*request)(NcCpu *cpu));

void nc_irq_set(unsigned line, bool level);
void nc_irq_enable(unsigned line, bool on);
uint32_t nc_irq_lines();                          // pending AND enabled
void nc_irq_state(uint32_t *enabled, uint32_t *pending);
void nc_irq_state_set(uint32_t enabled, uint32_t pending);
void nc_irq_attach(NcCpu *cpu);                   // on the guest-CPU thread
bool nc_irq_cpu_thread();
// Sleeps until an enabled line is pending, work is posted, the deadline (monotonic ns; 0 none) or the
// time-out passes. Returns pending AND enabled; work is not consumed.
uint32_t nc_irq_idle_wait(uint64_t deadline_ns, uint64_t timeout_ns);
void nc_irq_post_work();
bool nc_irq_take_work();
uint64_t nc_irq_now_ns();                         // monotonic ns: the clock of every stamp
uint64_t nc_irq_rise_ns(unsigned line);           // 0 when not raised or line > 15
uint64_t nc_irq_rise_cpu_ns(unsigned line);
uint64_t nc_irq_rise_delay_ns(unsigned line);
uint64_t nc_irq_cpu_ns();                         // 0 on this host
uint64_t nc_irq_delay_ns();                       // run-queue wait of the guest-CPU thread (NC_IRQ_SCHED)
uint64_t nc_irq_latency_max(unsigned line, bool reset);

void nc_pause_register(const char *name);         // device thread at its start; also names the thread
void nc_pause_idle(bool idle);                    // registered thread around a blocking wait
void nc_pause_wait();                             // parks while paused
void nc_pause_set(bool on);
bool nc_paused();
// Waits until every registered thread is idle; on time-out stores the first busy thread's name.
bool nc_pause_quiesce(uint64_t timeout_ns, const char **busy);
void nc_pause_kick();                             // releases the paused guest-CPU thread for work
bool nc_pause_cpu_work();                         // takes that request
