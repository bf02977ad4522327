// IoStartPacket and IoStartNextPacket(ByKey): the device queue decides whether a request waits; one that
// does not starts at once in the driver's StartIo routine, called at DISPATCH_LEVEL as on the console,
// with the caller's IRQL back when it returns.
#include "native/kernel/io_packet.h"

#include <atomic>

#include "native/core/log.h"
#include "native/kernel/io_irp.h"
#include "native/kernel/irql.h"
#include "native/kernel/ke_devqueue.h"
#include "native/kernel/kernel.h"

static const char *const k_tag = "Morvo-native-io";

// StartIo(DeviceObject, Irp) for the device's driver; nothing (logged) when it has none.
static void start_io(NcKernel *k, NcFrame *frame, const char *name, uint32_t device, uint32_t irp)
{
    static std::atomic<uint32_t> s_logged;
    nc_guest_put32(k->vm, device + NC_DEVICE_CURRENT_IRP, irp);
    uint32_t driver = nc_guest_u32(k->vm, device + NC_DEVICE_DRIVER);
    uint32_t routine = driver ? nc_guest_u32(k->vm, driver + NC_DRIVER_START_IO) : 0;
    if (!routine) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "%s: device %08x has no StartIo routine; IRP %08x not started", name, device, irp);
        return;
    }
    uint32_t args[2] = {device, irp};
    nc_irp_call_raised(k, frame, routine, args, 2, NC_IRQL_DISPATCH);
}

static bool device_mapped(NcKernel *k, NcFrame *frame, const char *name, uint32_t device)
{
    if (nc_guest_mapped(k->vm, device, NC_DEVICE_QUEUE + 12))
        return true;
    nc_kernel_guest_fault(k, frame, name, "device object", device, NC_DEVICE_QUEUE + 12, false);
    return false;
}

// IoStartPacket(DeviceObject, Irp, Key*): Key, when given, sorts the request in the queue.
static uint64_t IoStartPacket(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    static const char *const name = "IoStartPacket";
    uint32_t device = a[0], irp = a[1], key = 0;
    if (!device_mapped(k, frame, name, device))
        return 0;
    if (a[2] && !nc_guest_read(k->vm, a[2], &key, 4)) {
        nc_kernel_guest_fault(k, frame, name, "key", a[2], 0, false);
        return 0;
    }
    if (nc_devqueue_insert(k, frame, name, device + NC_DEVICE_QUEUE, irp + NC_IRP_QUEUE_ENTRY, a[2] ? &key : nullptr) ||
        k->stop_requested)
        return 0;
    start_io(k, frame, name, device, irp);
    return 0;
}

// The next request for the device, or an idle device when none waits.
static void next_packet(NcKernel *k, NcFrame *frame, const char *name, uint32_t device, const uint32_t *key)
{
    if (!device_mapped(k, frame, name, device))
        return;
    nc_guest_put32(k->vm, device + NC_DEVICE_CURRENT_IRP, 0);
    uint32_t entry = nc_devqueue_remove(k, frame, name, device + NC_DEVICE_QUEUE, key);
    if (entry)
        start_io(k, frame, name, device, entry - NC_IRP_QUEUE_ENTRY);
}

// IoStartNextPacket(DeviceObject)
static uint64_t IoStartNextPacket(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    next_packet(k, frame, "IoStartNextPacket", a[0], nullptr);
    return 0;
}

// IoStartNextPacketByKey(DeviceObject, Key): the first request at or above Key, else the first.
static uint64_t IoStartNextPacketByKey(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    next_packet(k, frame, "IoStartNextPacketByKey", a[0], &a[1]);
    return 0;
}

void nc_io_packet_register(NcKernel *k)
{
    nc_kernel_impl(k, "IoStartPacket", IoStartPacket);
    nc_kernel_impl(k, "IoStartNextPacket", IoStartNextPacket);
    nc_kernel_impl(k, "IoStartNextPacketByKey", IoStartNextPacketByKey);
}
