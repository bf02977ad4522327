// I/O completion ports: the port object, its packets on the kernel queue, and the exports.
#include "native/kernel/io_completion.h"

#include <atomic>

#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/ke_queue.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/object.h"

static const char *const k_tag = "Morvo-native-io";

#define PACKET_BYTES 28u
#define PACKET_MINI 1u                  // PacketType of the packets made here
#define REMOVE_POP 24u                  // NtRemoveIoCompletion's return address and five arguments

struct Packet {
    uint32_t flink, blink;
    uint32_t type;
    uint32_t key;
    uint32_t apc_context;
    uint32_t status;
    uint32_t information;
};
static_assert(sizeof(Packet) == PACKET_BYTES, "completion packet layout");

uint32_t nc_io_completion_post(NcKernel *k, NcFrame *f, const char *name, uint32_t port, uint32_t key,
                               uint32_t apc_context, uint32_t status, uint32_t information)
{
    uint32_t va = nc_pool_alloc(k, PACKET_BYTES);
    if (!va)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    Packet p = {0, 0, PACKET_MINI, key, apc_context, status, information};
    nc_guest_write(k->vm, va, &p, sizeof p);
    if (nc_ke_queue_insert(k, f, name, port, va, false) < 0) {
        nc_pool_free(k, va, PACKET_BYTES);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    return NC_STATUS_SUCCESS;
}

// The port behind a handle; 0 with *status set for any other handle.
static uint32_t port_of(NcKernel *k, uint32_t handle, uint32_t *status)
{
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    *status = !body ? NC_STATUS_INVALID_HANDLE : type != NC_OB_COMPLETION ? NC_STATUS_OBJECT_TYPE_MISMATCH : 0;
    return *status ? 0 : body;
}

// A removal's result: a status the wait ended with, passed on, or the packet taken, whose values go to
// the caller's three records and whose memory goes back to the pool.
static uint32_t finish(NcKernel *k, NcFrame *f, uint32_t taken, uint32_t key_va, uint32_t apc_va, uint32_t iosb)
{
    if (taken == NC_STATUS_TIMEOUT || taken == NC_STATUS_USER_APC || taken == NC_STATUS_ALERTED ||
        taken == NC_STATUS_ACCESS_VIOLATION || taken == 0)
        return taken;
    Packet p = {};
    if (!nc_guest_read(k->vm, taken, &p, sizeof p) || p.type != PACKET_MINI) {
        // An entry the title queued on the port itself: no packet of ours, so nothing to hand on or free.
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "NtRemoveIoCompletion: entry %08x is no completion packet; its values read as 0", taken);
        p = Packet{};
    } else {
        nc_pool_free(k, taken, PACKET_BYTES);
    }
    uint32_t block[2] = {p.status, p.information};
    if (!nc_guest_write(k->vm, key_va, &p.key, 4) || !nc_guest_write(k->vm, apc_va, &p.apc_context, 4) ||
        !nc_guest_write(k->vm, iosb, block, sizeof block)) {
        nc_kernel_guest_fault(k, f, "NtRemoveIoCompletion", "result records", key_va, 0, true);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    return NC_STATUS_SUCCESS;
}

void nc_io_completion_removed(NcKernel *k, NcFrame *f)
{
    uint32_t esp = nc_frame_gpr(f, 4), args[6] = {};
    nc_guest_read(k->vm, esp, args, sizeof args);
    uint32_t status = finish(k, f, nc_frame_gpr(f, 0), args[2], args[3], args[4]);
    nc_frame_set_gpr(f, 0, status);
    nc_frame_set_gpr(f, 4, esp + REMOVE_POP);
    nc_frame_set_eip(f, args[0]);
}

// ---- exports

// NtCreateIoCompletion(IoCompletionHandle*, DesiredAccess, ObjectAttributes, Count): a port that lets
// Count threads (0: one per processor) take packets at once. A name is not entered anywhere: this kernel
// has no directory of named objects to hold it.
static uint64_t NtCreateIoCompletion(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    if (!nc_guest_mapped(k->vm, a[0], 4))
        return NC_STATUS_ACCESS_VIOLATION;
    uint32_t body = nc_ob_create(k, NC_OB_COMPLETION, NC_KQUEUE_BYTES);
    if (!body)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    nc_ke_queue_init(k, f, "NtCreateIoCompletion", body, a[3]);
    uint32_t handle = nc_ob_handle(k, body, NC_OB_COMPLETION);
    if (!handle) {
        nc_ob_dereference(k, body);
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    }
    nc_guest_write(k->vm, a[0], &handle, 4);
    return NC_STATUS_SUCCESS;
}

// NtSetIoCompletion(IoCompletionHandle, KeyContext, ApcContext, IoStatus, IoStatusInformation)
static uint64_t NtSetIoCompletion(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t status;
    uint32_t port = port_of(k, a[0], &status);
    return port ? nc_io_completion_post(k, f, "NtSetIoCompletion", port, a[1], a[2], a[3], a[4]) : status;
}

// IoSetIoCompletion(IoCompletion, KeyContext, ApcContext, IoStatus, IoStatusInformation): the same on the
// object; any other object is refused rather than taken for a queue.
static uint64_t IoSetIoCompletion(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t type;
    if (!nc_ob_type_at(k, f, "IoSetIoCompletion", a[0], &type))
        return NC_STATUS_ACCESS_VIOLATION;
    if (type != NC_OB_COMPLETION)
        return NC_STATUS_OBJECT_TYPE_MISMATCH;
    return nc_io_completion_post(k, f, "IoSetIoCompletion", a[0], a[1], a[2], a[3], a[4]);
}

// NtRemoveIoCompletion(IoCompletionHandle, KeyContext*, ApcContext*, IoStatusBlock*, Timeout*): the first
// packet, waiting for one (not alertably) as long as Timeout says. The three records are checked before
// the wait, so a packet is never taken for records that cannot hold it.
static uint64_t NtRemoveIoCompletion(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t status;
    uint32_t port = port_of(k, a[0], &status);
    if (!port)
        return status;
    if (!nc_guest_mapped(k->vm, a[1], 4) || !nc_guest_mapped(k->vm, a[2], 4) || !nc_guest_mapped(k->vm, a[3], 8))
        return NC_STATUS_ACCESS_VIOLATION;
    uint32_t taken = nc_ke_queue_remove(k, f, "NtRemoveIoCompletion", port, a[4], false);
    if (k->current && k->current->state == NC_THREAD_WAITING) {
        // The call resumes in the service operation, its frame as it entered: the wait's end leaves the
        // packet or the status in EAX there.
        nc_frame_set_eip(f, k->io_completion_stub);
        k->redirected = true;
        return 0;
    }
    return finish(k, f, taken, a[1], a[2], a[3]);
}

// NtQueryIoCompletion(IoCompletionHandle, IoCompletionInformation*): {i32 Depth}, the packets queued.
static uint64_t NtQueryIoCompletion(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t status;
    uint32_t port = port_of(k, a[0], &status);
    if (!port)
        return status;
    uint32_t depth = nc_guest_u32(k->vm, port + 4);
    if (nc_guest_write(k->vm, a[1], &depth, 4))
        return NC_STATUS_SUCCESS;
    nc_kernel_guest_fault(k, f, "NtQueryIoCompletion", "information record", a[1], 4, true);
    return NC_STATUS_ACCESS_VIOLATION;
}

void nc_io_completion_register(NcKernel *k)
{
    nc_kernel_impl(k, "NtCreateIoCompletion", NtCreateIoCompletion);
    nc_kernel_impl(k, "NtSetIoCompletion", NtSetIoCompletion);
    nc_kernel_impl(k, "NtRemoveIoCompletion", NtRemoveIoCompletion);
    nc_kernel_impl(k, "NtQueryIoCompletion", NtQueryIoCompletion);
    nc_kernel_impl(k, "IoSetIoCompletion", IoSetIoCompletion);
}
