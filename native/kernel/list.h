// Doubly linked LIST_ENTRY lists {u32 Flink, u32 Blink} in guest memory, worked as the console kernel's
// inline list routines work them: the interlocked list exports, the kernel queues and the device queues
// share these.
//
// Every location an operation writes is checked before its first write, so a list is never left half
// linked when one of its pointers leads to unmapped memory. With an export's name that pointer is the
// title's own page fault, as the kernel's instructions would take it (nc_kernel_guest_fault); without one
// (the scheduler's own accesses) the operation only answers false.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;

// Entries a walk follows at most: a list that has not come back to its head by then is damaged, and the
// walk ends there instead of running forever on a loop the guest made.
#define NC_LIST_WALK_MAX 65536u

// One export call's list accesses.
struct NcListOp {
    NcKernel *k;
    NcFrame *f;
    const char *name;   // the export, for the fault; null: no fault, false only
};

// Reads len guest bytes; false (the fault raised) when they are not mapped.
bool nc_list_read(const NcListOp *op, uint32_t va, void *dst, uint32_t len);
// The len bytes at va may be written; false (the fault raised) when they are not mapped.
bool nc_list_writable(const NcListOp *op, uint32_t va, uint32_t len);
// An empty list: the head's links point at the head.
bool nc_list_init(const NcListOp *op, uint32_t head);
// Links entry in right after at (InsertHeadList when at is a head); *next, when asked, gets the entry
// that followed at (at itself for an empty list).
bool nc_list_insert_after(const NcListOp *op, uint32_t at, uint32_t entry, uint32_t *next);
// Links entry in right before at (InsertTailList when at is a head); *prev, when asked, gets the entry
// that preceded at.
bool nc_list_insert_before(const NcListOp *op, uint32_t at, uint32_t entry, uint32_t *prev);
// Takes the first entry off (RemoveHeadList): *first is it, or 0 for an empty list.
bool nc_list_remove_head(const NcListOp *op, uint32_t head, uint32_t *first);
// Unlinks entry from whatever list holds it (RemoveEntryList), through its own links.
bool nc_list_remove(const NcListOp *op, uint32_t entry);
