// I/O completion ports: objects of their own type (IoCompletionObjectType) whose 40-byte body is a kernel
// queue (ke_queue.h) of completion packets, with the Nt exports on their handles and IoSetIoCompletion on
// the object itself.
//
// A packet is 28 bytes of kernel pool: its queue entry (LIST_ENTRY), u32 PacketType 1, KeyContext,
// ApcContext, IoStatus and IoStatusInformation. NtRemoveIoCompletion takes one through the queue's removal
// and hands its four values to the caller; a caller that had to wait finishes in service operation
// NC_KOP_IO_COMPLETION, to which its blocked call was pointed, once the wait hands it the packet (or the
// time-out) in EAX. Packets and ports live in guest memory, so a savestate holds them as they are.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;

// Queues a packet on a port (the body): 0, NC_STATUS_INSUFFICIENT_RESOURCES without pool, or
// NC_STATUS_ACCESS_VIOLATION (the title's fault raised for name) when the port is not mapped.
uint32_t nc_io_completion_post(NcKernel *k, NcFrame *f, const char *name, uint32_t port, uint32_t key,
                               uint32_t apc_context, uint32_t status, uint32_t information);
// Service operation NC_KOP_IO_COMPLETION: the blocked NtRemoveIoCompletion on this frame got its packet
// or status in EAX; its outputs are written and it returns to its caller.
void nc_io_completion_removed(NcKernel *k, NcFrame *f);

// Binds NtCreateIoCompletion, NtSetIoCompletion, NtRemoveIoCompletion, NtQueryIoCompletion and
// IoSetIoCompletion.
void nc_io_completion_register(NcKernel *k);
