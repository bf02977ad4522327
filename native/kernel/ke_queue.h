// Kernel queues: KQUEUE records in guest memory, their exports, and the count of the threads that work
// for a queue, which bounds how many of them take entries at once.
//
// KQUEUE (40 bytes): a dispatcher header of type NC_DISP_QUEUE whose SignalState counts the entries, then
// EntryListHead at +16, u32 CurrentCount at +24 (its threads that are active), u32 MaximumCount at +28
// and ThreadListHead at +32. A thread works for the last queue it removed from: its thread object holds
// that queue at +0x78 and links its QueueListEntry (+0x7C) into the queue's ThreadListHead. Such a thread
// is active while it runs; it leaves the count while it waits for anything (its queue's removal included)
// and while it is being ended, so a removal hands out an entry only while fewer than MaximumCount threads
// are active. Everything lives in the guest records: nothing is kept on the host.
//
// Threads: the guest-CPU thread only, inside a kernel call or the scheduler.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;
struct NcThread;

#define NC_KQUEUE_BYTES 40u
#define NC_KQUEUE_ENTRIES 16u          // LIST_ENTRY EntryListHead
#define NC_KQUEUE_CURRENT 24u          // u32 CurrentCount
#define NC_KQUEUE_MAXIMUM 28u          // u32 MaximumCount
#define NC_KQUEUE_THREADS 32u          // LIST_ENTRY ThreadListHead
#define NC_KTHREAD_QUEUE 0x78u         // thread object: u32 Queue
#define NC_KTHREAD_QUEUE_ENTRY 0x7Cu   // thread object: LIST_ENTRY QueueListEntry

// An empty queue that lets count threads be active at once (0: one per processor, so one). False, with
// the title's fault raised for name, when the record is not mapped.
bool nc_ke_queue_init(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t count);
// Links entry at the head or the tail of the queue's entries and wakes a thread the queue can now hand it
// to. The entries before (the previous SignalState); -1 when a pointer is not mapped (the title's fault,
// raised for name, nothing changed).
int32_t nc_ke_queue_insert(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t entry, bool head);
// The current thread's removal: it comes to work for the queue, and takes the first entry when fewer
// than MaximumCount of the queue's threads are active, else waits for one (timeout_va as the waits take
// it; 0 none). The entry; NC_STATUS_TIMEOUT or NC_STATUS_USER_APC (user_apc as nc_ke_wait_remove); or,
// having blocked, NC_STATUS_TIMEOUT for the waker to overwrite with the entry or the status that ended the
// wait. NC_STATUS_ACCESS_VIOLATION, with the title's fault raised, when the record is not mapped.
uint32_t nc_ke_queue_remove(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t timeout_va,
                            bool user_apc);

// ---- the wait engine's side
// The queue holds an entry that can be taken whole and fewer than MaximumCount of its threads are active.
bool nc_ke_queue_can_take(NcKernel *k, uint32_t queue);
// Takes the first entry off (its Flink then 0, as a removed entry's is): the entry, or 0 when none.
uint32_t nc_ke_queue_take(NcKernel *k, uint32_t queue);
// A thread that works for a queue leaves its active count (it begins a wait) or comes back to it (the
// wait ended); nothing for a thread that works for none.
void nc_ke_queue_thread_blocks(NcKernel *k, const NcThread *t);
void nc_ke_queue_thread_runs(NcKernel *k, const NcThread *t);
// The current thread is ending: it leaves its queue, whose waiters may now take an entry.
void nc_ke_queue_thread_exits(NcKernel *k, const NcThread *t);

// Binds KeInitializeQueue, KeInsertQueue, KeInsertHeadQueue, KeRemoveQueue and KeRundownQueue.
void nc_ke_queue_register(NcKernel *k);
