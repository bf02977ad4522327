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

#include <cstdint>

struct NcFrame;
struct NcKernel;

// The queue calls for the I/O manager's packets (name: the export, for a fault). Insert: 1 when the entry
// waits behind a busy device (by *key when key is given), 0 when the device was idle and is now busy (or
// a pointer faulted). Remove: the next entry (the first at or above *key when given), 0 with the queue
// now idle.
uint32_t nc_devqueue_insert(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t entry,
                            const uint32_t *key);
uint32_t nc_devqueue_remove(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, const uint32_t *key);

// Binds KeInitializeDeviceQueue, KeInsertDeviceQueue, KeInsertByKeyDeviceQueue, KeRemoveDeviceQueue,
// KeRemoveByKeyDeviceQueue and KeRemoveEntryDeviceQueue.
void nc_ke_devqueue_register(NcKernel *k);
