// Object manager and kernel pool: kernel objects live in guest memory behind the console's 16-byte
// object header, titles reach them through a table of 16,384 handles, and their memory (and that of the
// Ex pool exports) comes from a first-fit pool in the kernel's direct-mapped view of RAM.
//
// Object header, the 16 bytes before the body: i32 PointerCount, i32 HandleCount, u32 Type (guest
// address of the kind's type object; 0 once freed), u32 Flags.
//
// Threads: guest-CPU thread only; the pool and the table are plain memory in the kernel context.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;

#define NC_OB_HEADER 16u               // object header bytes in front of every body
#define NC_OB_THREAD 0u                // type indexes; NcKernel.object_types holds their type objects
#define NC_OB_EVENT 1u
#define NC_OB_SEMAPHORE 2u
#define NC_OB_MUTANT 3u
#define NC_OB_TIMER 4u
#define NC_OB_FILE 5u
#define NC_OB_DEVICE 6u
#define NC_OB_LINK 7u
#define NC_OB_DIRECTORY 8u
#define NC_OB_COMPLETION 9u
#define NC_HANDLE_SLOTS 16384u          // entry i holds handle 4 * i; entry 0 is never used
#define NC_HANDLE_CURRENT_THREAD 0xFFFFFFFEu   // pseudo handle of the calling thread
#define NC_POOL_GRANULE 16u             // every pool block is a multiple of this
#define NC_POOL_FIRST 0x10000u          // pool range made at kernel start
#define NC_POOL_GROW 0x10000u           // the pool grows in steps of this many bytes: keeps the free list short

// The pool's first range [va, va + len), zeroed. va is in the 0x80000000 view of RAM.
void nc_pool_init(NcKernel *k, uint32_t va, uint32_t len);
// Zeroed pool memory of size bytes brought up to 16-byte granules (size 0 takes one granule); 0 when the
// request is larger than RAM or no memory is left.
uint32_t nc_pool_alloc(NcKernel *k, uint64_t size);
// Gives back a block with the size it was allocated with. Refused (false, logged) when the block lies
// outside RAM's 0x80000000 view or on pages not allocated, or overlaps memory already free.
bool nc_pool_free(NcKernel *k, uint32_t va, uint64_t size);

// Ex pool blocks, as ExAllocatePool and ExFreePool make and take them: 0 without memory; a block whose
// size header does not match the pool is refused (logged), never freed.
uint32_t nc_ex_alloc(NcKernel *k, uint32_t bytes);
void nc_ex_free(NcKernel *k, uint32_t address);

// A new object of a type index with a body of size bytes: PointerCount 1. Body address or 0.
uint32_t nc_ob_create(NcKernel *k, uint32_t type, uint64_t size);
// The lowest free handle for the body (HandleCount + 1); 0 when the table is full.
uint32_t nc_ob_handle(NcKernel *k, uint32_t body, uint32_t type);
// Body of an open handle (and its type index when asked); 0 for anything else.
uint32_t nc_ob_lookup(NcKernel *k, uint32_t handle, uint32_t *type);
// Closes an open handle; false when it is not open. Files and links are freed once nothing refers to them.
bool nc_ob_close(NcKernel *k, uint32_t handle);
// Open handles in the table (the current thread's pseudo handle is none).
uint32_t nc_ob_handle_count(NcKernel *k);
// PointerCount - 1, freeing a file or link that nothing refers to any more.
void nc_ob_dereference(NcKernel *k, uint32_t body);
// The type index of an object an export was handed by pointer: NC_OBJECT_TYPES when its header names no
// type of this kernel. False, with the title's fault raised for name, when the header is not mapped.
bool nc_ob_type_at(NcKernel *k, NcFrame *f, const char *name, uint32_t body, uint32_t *type);
