// Device queues: the Busy flag and the entries in arrival or key order, on the guest records.
#include "native/kernel/ke_devqueue.h"

#include "native/kernel/kernel.h"
#include "native/kernel/list.h"

#define DQ_TYPE 20
#define DQ_BYTES 12u
#define DQ_BUSY 3u          // u8 Busy
#define DQ_LIST 4u          // LIST_ENTRY DeviceListHead
#define DQE_BYTES 16u
#define DQE_KEY 8u          // u32 SortKey
#define DQE_INSERTED 12u    // u8 Inserted

// A walk that never came back to the list's head: the guest made a loop of its entries.
static bool endless(const NcListOp &op, uint32_t queue)
{
    nc_kernel_request_stop(op.k, op.f, "%s: the device queue %08x does not come back to its head", op.name, queue);
    return false;
}

// The first entry whose SortKey is greater than key (greater or equal when or_equal), or the head when
// none is: where a by-key insertion goes before, and what a by-key removal takes.
static bool find_key(const NcListOp &op, uint32_t queue, uint32_t key, bool or_equal, uint32_t *found)
{
    uint32_t head = queue + DQ_LIST, at;
    if (!nc_list_read(&op, head, &at, 4))
        return false;
    for (uint32_t n = 0; at != head; n++) {
        uint32_t e[3];   // Flink, Blink, SortKey
        if (n == NC_LIST_WALK_MAX)
            return endless(op, queue);
        if (!nc_list_read(&op, at, e, sizeof e))
            return false;
        if (e[2] > key || (or_equal && e[2] == key))
            break;
        at = e[0];
    }
    *found = at;
    return true;
}

static void put_busy(const NcListOp &op, uint32_t queue, bool busy)
{
    nc_guest_put8(op.k->vm, queue + DQ_BUSY, busy ? 1 : 0);
}

// An entry taken off: no longer inserted, returned as the exports return it.
static uint64_t taken(const NcListOp &op, uint32_t entry)
{
    nc_guest_put8(op.k->vm, entry + DQE_INSERTED, 0);
    return entry;
}

// KeInitializeDeviceQueue(DeviceQueue): empty and idle.
static uint64_t KeInitializeDeviceQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    NcListOp op = {k, f, "KeInitializeDeviceQueue"};
    if (!nc_list_writable(&op, a[0], DQ_BYTES))
        return 0;
    uint8_t head[4] = {DQ_TYPE, 0, DQ_BYTES / 4, 0};
    uint32_t rec[3] = {0, a[0] + DQ_LIST, a[0] + DQ_LIST};
    memcpy(rec, head, 4);
    nc_guest_write(k->vm, a[0], rec, sizeof rec);
    return 0;
}

// An idle queue turns busy and the entry is not queued (FALSE: the caller starts the device on it); a
// busy one queues the entry before the first with a greater key, or at the tail (TRUE).
static uint64_t insert(const NcListOp &op, uint32_t queue, uint32_t entry, bool by_key, uint32_t key)
{
    uint8_t busy;
    if (!nc_list_read(&op, queue + DQ_BUSY, &busy, 1) || !nc_list_writable(&op, entry, DQE_BYTES))
        return 0;
    if (by_key)
        nc_guest_put32(op.k->vm, entry + DQE_KEY, key);
    if (!busy) {
        put_busy(op, queue, true);
        nc_guest_put8(op.k->vm, entry + DQE_INSERTED, 0);
        return 0;
    }
    uint32_t before = queue + DQ_LIST, last;
    // The console's order: at the tail unless the key is below the last entry's, else before the first
    // entry whose key is greater.
    if (by_key) {
        if (!nc_list_read(&op, queue + DQ_LIST + 4, &last, 4))
            return 0;
        uint32_t last_key = key;
        if (last != before && !nc_list_read(&op, last + DQE_KEY, &last_key, 4))
            return 0;
        if (key < last_key && !find_key(op, queue, key, false, &before))
            return 0;
    }
    if (!nc_list_insert_before(&op, before, entry, nullptr))
        return 0;
    nc_guest_put8(op.k->vm, entry + DQE_INSERTED, 1);
    return 1;
}

// KeInsertDeviceQueue(DeviceQueue, DeviceQueueEntry)
static uint64_t KeInsertDeviceQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    return insert({k, f, "KeInsertDeviceQueue"}, a[0], a[1], false, 0);
}

// KeInsertByKeyDeviceQueue(DeviceQueue, DeviceQueueEntry, SortKey)
static uint64_t KeInsertByKeyDeviceQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    return insert({k, f, "KeInsertByKeyDeviceQueue"}, a[0], a[1], true, a[2]);
}

// The next entry for the device: none (null) turns the queue idle.
static bool idle_if_empty(const NcListOp &op, uint32_t queue, bool *empty)
{
    uint32_t first;
    if (!nc_list_read(&op, queue + DQ_LIST, &first, 4))
        return false;
    *empty = first == queue + DQ_LIST;
    if (*empty)
        put_busy(op, queue, false);
    return true;
}

static uint32_t remove_first(const NcListOp &op, uint32_t queue)
{
    bool empty;
    uint32_t first;
    if (!idle_if_empty(op, queue, &empty) || empty || !nc_list_remove_head(&op, queue + DQ_LIST, &first))
        return 0;
    return (uint32_t)taken(op, first);
}

static uint32_t remove_by_key(const NcListOp &op, uint32_t queue, uint32_t key)
{
    bool empty;
    uint32_t at;
    if (!idle_if_empty(op, queue, &empty) || empty || !find_key(op, queue, key, true, &at))
        return 0;
    if (at == queue + DQ_LIST) {
        uint32_t first;
        return nc_list_remove_head(&op, at, &first) ? (uint32_t)taken(op, first) : 0;
    }
    return nc_list_remove(&op, at) ? (uint32_t)taken(op, at) : 0;
}

// KeRemoveDeviceQueue(DeviceQueue): the first entry, or null with the queue idle.
static uint64_t KeRemoveDeviceQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    return remove_first({k, f, "KeRemoveDeviceQueue"}, a[0]);
}

// KeRemoveByKeyDeviceQueue(DeviceQueue, SortKey): the first entry whose key is at least SortKey, else the
// first entry (the sweep starts over), or null with the queue idle.
static uint64_t KeRemoveByKeyDeviceQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    return remove_by_key({k, f, "KeRemoveByKeyDeviceQueue"}, a[0], a[1]);
}

uint32_t nc_devqueue_insert(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, uint32_t entry,
                            const uint32_t *key)
{
    return (uint32_t)insert({k, f, name}, queue, entry, key != nullptr, key ? *key : 0);
}

uint32_t nc_devqueue_remove(NcKernel *k, NcFrame *f, const char *name, uint32_t queue, const uint32_t *key)
{
    return key ? remove_by_key({k, f, name}, queue, *key) : remove_first({k, f, name}, queue);
}

// KeRemoveEntryDeviceQueue(DeviceQueue, DeviceQueueEntry): TRUE when the entry was queued and is taken
// off, FALSE when it was not queued.
static uint64_t KeRemoveEntryDeviceQueue(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    NcListOp op = {k, f, "KeRemoveEntryDeviceQueue"};
    uint8_t inserted;
    if (!nc_list_read(&op, a[1] + DQE_INSERTED, &inserted, 1) || !inserted || !nc_list_remove(&op, a[1]))
        return 0;
    taken(op, a[1]);
    return 1;
}

void nc_ke_devqueue_register(NcKernel *k)
{
    nc_kernel_impl(k, "KeInitializeDeviceQueue", KeInitializeDeviceQueue);
    nc_kernel_impl(k, "KeInsertDeviceQueue", KeInsertDeviceQueue);
    nc_kernel_impl(k, "KeInsertByKeyDeviceQueue", KeInsertByKeyDeviceQueue);
    nc_kernel_impl(k, "KeRemoveDeviceQueue", KeRemoveDeviceQueue);
    nc_kernel_impl(k, "KeRemoveByKeyDeviceQueue", KeRemoveByKeyDeviceQueue);
    nc_kernel_impl(k, "KeRemoveEntryDeviceQueue", KeRemoveEntryDeviceQueue);
}
