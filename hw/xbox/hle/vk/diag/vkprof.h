// Timing of the time spent inside the Vulkan driver, for benchmarks: when requested before the device is
// made, every entry of the renderer's device table (each recording command, and the calls that create,
// update, submit and wait) goes through a wrapper that adds the time inside the call to the calling
// thread's record. What a thread spends outside those calls is the renderer's own work.
//
// Short calls are timed with the time-stamp counter (two reads a call); a thread descheduled inside one
// is counted for that time too, which the reader corrects with the thread's run delay. Calls that can
// block or run long (submits, waits, presents, pipeline builds) are timed with the thread's CPU clock,
// so a wait is not counted as work.
//
// Threads: hle_vkprof_request before the back end starts; hle_vkprof_install on the thread that makes
// the device, before any other thread uses the table; the wrappers on any thread (each thread writes its
// own record only, claimed at its first call); the readers on any thread (relaxed loads).
#pragma once

#include <cstdint>
#include <volk.h>

#define HLE_VKPROF_THREADS 64u   // threads with a record: the renderer's, the pipeline builders, a test's

struct HleVkProfThread {
    int32_t tid;        // the kernel's thread id
    uint64_t ticks;     // time-stamp ticks inside short calls
    uint64_t cpu_ns;    // thread CPU time inside calls timed by the CPU clock
    uint64_t calls;
};

// The next device made gets its table wrapped (the tick rate is measured now).
void hle_vkprof_request();
bool hle_vkprof_on();
// Wraps the table's entries when requested; nothing otherwise.
void hle_vkprof_install(VolkDeviceTable *table);
// The calling thread's record (zeros when it made no call); cheap enough to read around each ring record.
HleVkProfThread hle_vkprof_self();
// Copies up to cap records of the threads that made calls; their count.
uint32_t hle_vkprof_threads(HleVkProfThread *out, uint32_t cap);
// Nanoseconds of a time-stamp tick, and the cost of one timed call around an empty entry (ns outside the
// timed span and inside it), measured on the calling thread: readers subtract them per call.
double hle_vkprof_ns_per_tick();
void hle_vkprof_overhead(double *outside_ns, double *inside_ns);
