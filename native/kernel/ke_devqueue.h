// Device queues: the KDEVICE_QUEUE records through which a driver hands requests to its device one at a
// time, and their exports. Pure work on the guest records: a queue is Busy while its device works on a
// request; an entry offered to an idle queue is not queued (the caller starts the work itself), one
// offered to a busy queue waits in the list, in order of arrival or of its sort key.
//
// KDEVICE_QUEUE (12 bytes): i16 Type 20, u8 Size (3: in 32-bit words, as the device objects here carry
// it), u8 Busy, then DeviceListHead at +4. KDEVICE_QUEUE_ENTRY (16 bytes): DeviceListEntry at 0, u32
// SortKey at +8, u8 Inserted at +12.
//
// Threads: the guest-CPU thread only.
#pragma once

struct NcKernel;

// Binds KeInitializeDeviceQueue, KeInsertDeviceQueue, KeInsertByKeyDeviceQueue, KeRemoveDeviceQueue,
// KeRemoveByKeyDeviceQueue and KeRemoveEntryDeviceQueue.
void nc_ke_devqueue_register(NcKernel *k);
