// Guest time: host monotonic nanoseconds minus every stretch during which the guest was stopped (a user
// pause, or a hold beyond its 8 ms grace while the guest-CPU thread is blocked in the GPU code), and the
// console clocks built on it: interrupt time, system time, the performance counter and the three time
// variables the kernel image exports to the title.
//
// Threads: nc_ke_now_ns, nc_ke_host_ns, nc_ke_publish_time, nc_ke_published_ns and
// nc_ke_time_refreshes run on any thread without a lock (readers retry on a sequence counter). Every
// other function runs on the guest-CPU thread only: it is the single writer of the time state.
#pragma once

#include <cstdint>
#include <ctime>

struct NcKernel;

#define NC_KE_HOLD_GRACE_NS 8000000ull              // guest time runs on this long into a hold
#define NC_KE_TIME_BASE 0x01C0739BEB8F8000ll        // lowest system time the console shows (2001-01-01)
#define NC_KE_PERF_HZ 3375000ull                    // performance counter rate

// Console clock setting ("clock=" option): ms added to the host's UTC at the next kernel start.
void nc_kernel_set_clock(int64_t ms);
int64_t nc_kernel_clock_ms();

uint64_t nc_ke_now_ns();                       // guest ns
// Host monotonic ns, as NcKeClocks::mono_ns; inside a system op the op thread's cheap reading, extrapolated
// from the time-stamp counter between real readings (never going back on that thread).
uint64_t nc_ke_host_now_ns();
uint64_t nc_ke_host_ns(uint64_t guest_ns);     // host monotonic ns at which guest time reaches guest_ns

// The kernel pause point: guest time stands still from begin to end; end returns the guest ns excluded.
void nc_ke_pause_begin();
uint64_t nc_ke_pause_end();
// A hold: guest time runs on for 8 ms, then stands still. begin is false (and nothing changes) when
// time already stands still; end is called only after a begin that returned true. end returns the
// guest ns excluded and stores the hold's host duration.
bool nc_ke_hold_begin();
uint64_t nc_ke_hold_end(uint64_t *held_host_ns);
// Hold statistics since the previous call (then reset): guest ns excluded, longest hold; result holds.
uint32_t nc_ke_held(uint64_t *excluded_ns, uint64_t *longest_ns);

// Savestate: the time record, and restoring it (guest time continues from guest_ns); set returns the
// new host-minus-guest offset.
void nc_ke_state(uint64_t *boot_ns, uint64_t *time_offset, uint64_t *guest_ns);
uint64_t nc_ke_state_set(uint64_t boot_ns, uint64_t time_offset, uint64_t guest_ns);

// One system op sees one guest time on the guest-CPU thread until the coarse host clock ticks (on the
// host's own clocks: until about a millisecond passes, measured on the time-stamp counter).
void nc_ke_time_enter();
void nc_ke_time_leave();
void nc_ke_time_stale();   // drops that cached value

int64_t nc_ke_system_time();      // 100 ns since 1601-01-01 UTC
uint64_t nc_ke_interrupt_time();  // 100 ns since kernel start

// Rewrites KeTickCount, KeInterruptTime and KeSystemTime: update with the time now; tick_time at every
// kernel call, usually from the clock thread's published reading (one coarse clock read), which it
// returns (0 when it was not fresh) so the caller's clock check need not read it again.
void nc_ke_update_time(NcKernel *k);
uint64_t nc_ke_tick_time(NcKernel *k);

// Clock thread: its reading of guest time, the reading while it is fresh (else 0), and how often the
// guest variables were rewritten.
void nc_ke_publish_time(uint64_t guest_ns);
uint64_t nc_ke_published_ns();
uint32_t nc_ke_time_refreshes();

// Kernel start (boot time, console clock, first write of the guest variables), then binds the time
// exports. Called first by the dispatcher unit's register function.
void nc_ke_time_register(NcKernel *k);

// Host clocks behind guest time; tests swap them to move time without sleeping. Null slots are not
// allowed; nc_ke_time_reset puts the host's own clocks back.
struct NcKeClocks {
    uint64_t (*mono_ns)();                 // host monotonic ns
    uint64_t (*coarse_ns)();               // monotonic ns that advance only at the host timer tick
    void (*realtime)(struct timespec *);   // host UTC
};
extern NcKeClocks g_nc_ke_clocks;
// Back to process start: no exclusions, no cache, no kernel start, host clocks; keeps the clock setting.
void nc_ke_time_reset();
