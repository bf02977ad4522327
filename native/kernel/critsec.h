// Critical sections and reader-writer locks in guest memory, in the console's layout, built on the
// dispatcher objects of the wait engine: a critical section embeds a synchronization event, a
// reader-writer lock a synchronization event for writers and a semaphore for readers. Uncontended
// operations only move counters; contended ones block through the common wait, which also hands a
// critical section to the woken thread.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct NcKernel;

// Critical section (28 bytes).
struct NcCritSec {
    uint32_t event[4];        // synchronization event header (0x00040001), SignalState 0 while free
    int32_t lock_count;       // -1 free; else threads inside or waiting, minus one
    int32_t recursion_count;  // entries by the owner
    uint32_t owning_thread;   // owner's guest thread object; 0 when free
};
static_assert(sizeof(NcCritSec) == 28 && offsetof(NcCritSec, lock_count) == 16, "critical section layout");

// Reader-writer lock (52 bytes).
struct NcRwLock {
    int32_t lock_count;          // -1 free; every acquire adds one, every release takes one
    uint32_t writers_waiting;    // writers blocked on the writer event
    uint32_t readers_waiting;    // readers blocked on the reader semaphore
    uint32_t readers_entry;      // readers holding the lock
    uint32_t writer_event[4];    // synchronization event header (0x00040001)
    uint32_t reader_sem[4];      // semaphore header (0x00050005)
    int32_t reader_sem_limit;
};
static_assert(sizeof(NcRwLock) == 52 && offsetof(NcRwLock, writer_event) == 16 &&
                  offsetof(NcRwLock, reader_sem) == 32,
              "reader-writer lock layout");

// Binds the critical-section exports (Rtl*CriticalSection, Rtl*CriticalSectionAndRegion) and the
// reader-writer lock exports (Ex*ReadWriteLock*).
void nc_critsec_register(NcKernel *kernel);
