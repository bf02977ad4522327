// The wait engine that every blocking export shares: satisfaction tests on dispatcher objects in guest
// memory, what a satisfied wait consumes, time-outs in the console's 100 ns units, the re-check that
// wakes waiting threads with their priority boost, and the event, semaphore, mutant and wait exports.
//
// Dispatcher header (16 bytes at the start of every waitable object): byte Type, byte Absolute, byte Size
// (32-bit words), byte Inserted, i32 SignalState (> 0 signalled; a mutant counts down below 1 while
// owned), then an empty wait-list head. A semaphore keeps its i32 Limit at +16; a mutant its u32
// OwnerThread (the owner's guest thread object) at +24 and its byte Abandoned at +28. A kernel queue
// (ke_queue.h) is signalled while it holds entries; its removal is a wait of its own kind.
//
// Threads: the guest-CPU thread only, inside a kernel call or the scheduler. No host copy of any object
// is kept: every test and update reads and writes the guest bytes.
#pragma once

#include <cstdint>

struct NcKernel;
struct NcThread;

// Dispatcher object kinds (header Type byte).
#define NC_DISP_EVENT_NOTIFICATION 0
#define NC_DISP_EVENT_SYNCHRONIZATION 1
#define NC_DISP_MUTANT 2
#define NC_DISP_QUEUE 4
#define NC_DISP_SEMAPHORE 5
#define NC_DISP_TIMER_NOTIFICATION 8
#define NC_DISP_TIMER_SYNCHRONIZATION 9

#define NC_STATUS_SUCCESS 0x00000000u
#define NC_STATUS_USER_APC 0x000000C0u
#define NC_STATUS_ALERTED 0x00000101u
#define NC_STATUS_TIMEOUT 0x00000102u
#define NC_STATUS_ACCESS_VIOLATION 0xC0000005u
#define NC_STATUS_INVALID_HANDLE 0xC0000008u
#define NC_STATUS_INVALID_PARAMETER 0xC000000Du
#define NC_STATUS_OBJECT_TYPE_MISMATCH 0xC0000024u
#define NC_STATUS_SEMAPHORE_LIMIT_EXCEEDED 0xC0000047u
#define NC_STATUS_INSUFFICIENT_RESOURCES 0xC000009Au

// The common wait of every blocking export: objects (guest addresses of headers, at most
// NC_WAIT_OBJECTS; more are refused with NC_STATUS_INVALID_PARAMETER), timeout_va the guest address of
// a signed 64-bit time-out in 100 ns units (negative relative, else absolute system time; 0 = none),
// cs a critical section that a satisfied wait takes (0 = none). Returns the status when the wait ends
// at once; when the current thread blocks it returns NC_STATUS_TIMEOUT, which the waker overwrites in the
// thread's saved EAX.
uint32_t nc_ke_wait(NcKernel *k, const uint32_t *objects, uint32_t count, bool wait_all, uint32_t timeout_va,
                    uint32_t cs, bool alertable);
// The removal wait of a kernel queue (ke_queue.h): satisfied when the queue can hand the current thread
// an entry, which the satisfied wait takes and returns (the waker's EAX). user_apc: an APC already queued
// is delivered at once and the wait returns NC_STATUS_USER_APC; APCs queued later do not end it.
uint32_t nc_ke_wait_remove(NcKernel *k, uint32_t queue, uint32_t timeout_va, bool user_apc);

// Re-tests every waiting thread: wakes the satisfied (consuming their objects, boosting by increment)
// and the timed-out; stores and returns the earliest remaining deadline (guest ns, 0 = none).
uint64_t nc_ke_check_waits_boost(NcKernel *k, int32_t increment);
uint64_t nc_ke_check_waits(NcKernel *k);   // with increment 0 (scheduler, clock tick)

// Sets resched when a ready thread outranks the current one (after every release).
void nc_ke_preempt_check(NcKernel *k);

// The current thread waits with an empty wait block until nc_ke_wake ends it (I/O).
void nc_ke_block(NcKernel *k);
// Ends any wait of t: EAX = status, ready, boost of 1 below priority 15.
void nc_ke_wake(NcKernel *k, NcThread *t, uint32_t status);
// A waiting thread becomes ready, its EAX left to the caller (an APC delivery builds its own frame): every
// end of a wait goes through here, so a thread that works for a kernel queue is counted active again.
void nc_ke_unwait(NcKernel *k, NcThread *t);

// Events in guest memory. set returns the previous SignalState and wakes waiters (increment 1).
int32_t nc_ke_set_event(NcKernel *k, uint32_t event);
void nc_ke_clear_event(NcKernel *k, uint32_t event);
void nc_ke_init_event(NcKernel *k, uint32_t event, uint8_t type, uint32_t state);

// Whether wake-up boosts apply (NC_BOOST: absent or non-zero = on), read once.
bool nc_ke_boost_on();

// Binds the event, semaphore, mutant and wait exports (the Nt queries of the three kinds and
// KeSetEventBoostPriority among them), KeEnterCriticalRegion/KeLeaveCriticalRegion and NtYieldExecution,
// and fills the wait-check hook.
void nc_ke_register(NcKernel *k);
