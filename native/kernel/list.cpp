// LIST_ENTRY lists in guest memory, every write checked before the first.
#include "native/kernel/list.h"

#include "native/kernel/kernel.h"

// Edits guest lists whose entries hold Flink at offset 0 and Blink at 4. Each edit reads the
// neighbours' addresses, tests the places it will write, then stores the links with writes whose
// results are not looked at. A failed test ends the edit with false, after raising a guest fault
// if the operation has a name.
bool nc_list_read(const NcListOp *op, uint32_t va, void *dst, uint32_t len)
{
    if (nc_guest_read(op->k->vm, va, dst, len))
        return true;
    if (op->name)
        nc_kernel_guest_fault(op->k, op->f, op->name, "list", va, len, false);
    return false;
}

bool nc_list_writable(const NcListOp *op, uint32_t va, uint32_t len)
{
    if (nc_guest_mapped(op->k->vm, va, len))
        return true;
    if (op->name)
        nc_kernel_guest_fault(op->k, op->f, op->name, "list", va, len, true);
    return false;
}

// Only after nc_list_writable (or nc_list_read) passed for the same bytes.
static void put32(const NcListOp *op, uint32_t va, uint32_t v)
{
    nc_guest_write(op->k->vm, va, &v, 4);
}

bool nc_list_init(const NcListOp *op, uint32_t head)
{
    if (!nc_list_writable(op, head, 8))
        return false;
    uint32_t links[2] = {head, head};
    nc_guest_write(op->k->vm, head, links, sizeof links);
    return true;
}

bool nc_list_insert_after(const NcListOp *op, uint32_t at, uint32_t entry, uint32_t *next)
{
    uint32_t flink;
    // In an empty list flink is at itself, so flink + 4 is the head's own Blink and both head
    // links end up on entry.
    if (!nc_list_read(op, at, &flink, 4) || !nc_list_writable(op, entry, 8) || !nc_list_writable(op, flink + 4, 4))
        return false;
    uint32_t links[2] = {flink, at};
    nc_guest_write(op->k->vm, entry, links, sizeof links);
    put32(op, flink + 4, entry);
    put32(op, at, entry);
    if (next)
        *next = flink;
    return true;
}

bool nc_list_insert_before(const NcListOp *op, uint32_t at, uint32_t entry, uint32_t *prev)
{
    uint32_t blink;
    if (!nc_list_read(op, at + 4, &blink, 4) || !nc_list_writable(op, entry, 8) || !nc_list_writable(op, blink, 4))
        return false;
    uint32_t links[2] = {at, blink};
    nc_guest_write(op->k->vm, entry, links, sizeof links);
    put32(op, blink, entry);
    put32(op, at + 4, entry);
    if (prev)
        *prev = blink;
    return true;
}

bool nc_list_remove_head(const NcListOp *op, uint32_t head, uint32_t *first)
{
    uint32_t f, next;
    *first = 0;
    if (!nc_list_read(op, head, &f, 4))
        return false;
    // A head pointing at itself is an empty list: the call succeeds with *first left at 0.
    if (f == head)
        return true;
    if (!nc_list_read(op, f, &next, 4) || !nc_list_writable(op, next + 4, 4))
        return false;
    put32(op, head, next);
    put32(op, next + 4, head);
    *first = f;
    return true;
}

bool nc_list_remove(const NcListOp *op, uint32_t entry)
{
    uint32_t links[2];
    if (!nc_list_read(op, entry, links, sizeof links) || !nc_list_writable(op, links[1], 4) ||
        !nc_list_writable(op, links[0] + 4, 4))
        return false;
    put32(op, links[1], links[0]);
    put32(op, links[0] + 4, links[1]);
    return true;
}
