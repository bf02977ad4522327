/*
 * Serves guest memory blocks, objects and handles from one free list of RAM ranges, growing it
 * with physical pages when no range is large enough. An object is a pool block with a header in
 * front, and its counts live there in guest memory, while the handle table and the free list are
 * held by NcKernel. Closing a handle and dropping a reference both end in release, which gives the
 * block back once the counts allow it. Pool setup has to come before the first allocation, and
 * registration before the first object, because it clears the body sizes learned for freeing.
 */
#include "native/kernel/object.h"

#include "native/core/log.h"
#include "native/kernel/io_file.h"
#include "native/kernel/kernel.h"
#include "native/kernel/ob_create.h"

#include <atomic>
#include <cstring>

static const char *const k_tag = "Morvo-native";

#define SIZE_MIXED 0xFFFFFFFFu             // g_ob_size: objects of one kind came in different sizes
#define EX_PAGES_MARKER 0x53454741u        // "AGES": an Ex pool block taken directly from physical pages
#define OB_FLAG_PERMANENT 0x02u           // header Flags: the object outlives its last handle
#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_INVALID_HANDLE 0xC0000008u
#define STATUS_INVALID_PARAMETER 0xC000000Du
#define STATUS_TYPE_MISMATCH 0xC0000024u
#define STATUS_INSUFFICIENT_RESOURCES 0xC000009Au

static uint32_t g_ob_size[NC_OBJECT_TYPES];   // body size of the kinds that are freed (files, links,
                                              // directories); 0 = not seen yet

struct ObHeader {
    int32_t pointers;   // PointerCount
    int32_t handles;    // HandleCount
    uint32_t type;      // type object address; 0 once freed
    uint32_t flags;
};
static_assert(sizeof(ObHeader) == NC_OB_HEADER, "object header layout");

// The header in front of an Ex pool block.
struct ExHeader {
    uint32_t size;      // size asked for
    uint32_t marker;    // EX_PAGES_MARKER, or 0 for a block of the kernel pool
    uint32_t zero[2];
};
static_assert(sizeof(ExHeader) == 16, "Ex pool header layout");

// Bodies below NC_OB_HEADER are refused first, because the subtraction would wrap to the top of
// the address space.
static bool header_get(NcKernel *k, uint32_t body, ObHeader *h)
{
    return body >= NC_OB_HEADER && nc_guest_read(k->vm, body - NC_OB_HEADER, h, sizeof *h);
}

static void header_put(NcKernel *k, uint32_t body, const ObHeader *h)
{
    nc_guest_write(k->vm, body - NC_OB_HEADER, h, sizeof *h);
}

// ---- pool

static uint64_t granules(uint64_t size)
{
    return size ? (size + NC_POOL_GRANULE - 1) & ~(uint64_t)(NC_POOL_GRANULE - 1) : NC_POOL_GRANULE;
}

// The bytes [va, va + len) lie in RAM's 0x80000000 view on allocated pages.
static bool in_ram(NcKernel *k, uint32_t va, uint64_t len)
{
    // An empty range is refused because the page loop uses pa + len - 1. The sum is made in 64
    // bits, so a huge len cannot wrap past the RAM size check.
    if (va < NC_VM_FIXED_LOW || len == 0 || va - NC_VM_FIXED_LOW + len > k->vm->ram_size)
        return false;
    uint32_t pa = va - NC_VM_FIXED_LOW;
    for (uint64_t p = pa / NC_VM_PAGE; p <= (pa + len - 1) / NC_VM_PAGE; p++)
        if (!k->vm->allocated[p])
            return false;
    return true;
}

// Writes host memory directly, without a range check, so callers must pass a range inside RAM's
// fixed view. nc_vm_host_store is given the range before its bytes change.
static void zero_ram(NcKernel *k, uint32_t va, uint32_t len)
{
    nc_vm_host_store(k->vm, va, len);
    memset(k->vm->ram + (va - NC_VM_FIXED_LOW), 0, len);
}

// Index of the first free range at or above va.
static uint32_t range_at(NcKernel *k, uint32_t va)
{
    uint32_t lo = 0, hi = k->pool_nfree;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (k->pool_free[mid].va < va)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static void range_remove(NcKernel *k, uint32_t i)
{
    memmove(&k->pool_free[i], &k->pool_free[i + 1], (k->pool_nfree - i - 1) * sizeof(NcRange));
    k->pool_nfree--;
}

// Adds [va, va + n) to the free list, merging with touching ranges; false when it overlaps free memory.
// A range that needs a new entry while the list is full is counted as lost.
static bool range_add(NcKernel *k, uint32_t va, uint32_t n)
{
    uint32_t q = range_at(k, va);
    NcRange *prev = q > 0 ? &k->pool_free[q - 1] : nullptr;
    NcRange *next = q < k->pool_nfree ? &k->pool_free[q] : nullptr;
    // Ranges that merely touch pass this test, while one shared byte fails it. This is how a
    // second free of the same block is noticed: its range already lies in the list. The sums are
    // 64-bit so that a range near the top of the address space cannot wrap.
    if ((prev && (uint64_t)prev->va + prev->len > va) || (next && (uint64_t)va + n > next->va))
        return false;
    bool join_prev = prev && prev->va + prev->len == va;
    bool join_next = next && va + n == next->va;
    // With free ranges 0x80010000 + 0x100 and 0x80010180 + 0x80, adding 0x80010100 + 0x80 closes
    // the gap: the first becomes 0x200 long and the second entry is removed. Merging keeps
    // neighbours from touching and saves entries in a table of fixed size.
    if (join_prev && join_next) {
        prev->len += n + next->len;
        range_remove(k, q);
    } else if (join_prev) {
        prev->len += n;
    } else if (join_next) {
        next->va = va;
        next->len += n;
    } else if (k->pool_nfree == NC_POOL_RANGES) {
        // The result is still true here, so a caller that must know whether the memory can be
        // handed out compares pool_lost before and after the call.
        k->pool_lost += n;
    } else {
        memmove(&k->pool_free[q + 1], &k->pool_free[q], (k->pool_nfree - q) * sizeof(NcRange));
        k->pool_free[q] = {va, n};
        k->pool_nfree++;
    }
    return true;
}

// Empties the free list before adding the first range, so anything handed out earlier would be
// forgotten. The range must lie in RAM's fixed view, because it is zeroed through zero_ram.
void nc_pool_init(NcKernel *k, uint32_t va, uint32_t len)
{
    k->pool_base = va;
    k->pool_size = len;
    k->pool_nfree = 0;
    zero_ram(k, va, len);
    range_add(k, va, len);
}

static void out_of_pool(uint64_t n)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "pool: out of kernel pool for %llu bytes", (unsigned long long)n);
}

// First fit: the lowest range that is long enough gives up its front part. When none fits, the
// pool grows by physical pages and the search runs again. The block comes back zeroed, which
// nc_ex_alloc relies on for its marker, and 0 means failure.
uint32_t nc_pool_alloc(NcKernel *k, uint64_t size)
{
    uint64_t n = granules(size);
    // Besides refusing hopeless requests, this bound keeps n small enough for the 32-bit casts
    // below.
    if (n > k->vm->ram_size) {
        out_of_pool(n);
        return 0;
    }
    for (;;) {
        for (uint32_t i = 0; i < k->pool_nfree; i++) {
            NcRange *r = &k->pool_free[i];
            if (r->len < n)
                continue;
            uint32_t va = r->va;
            r->va += (uint32_t)n;
            r->len -= (uint32_t)n;
            // An entry of length zero must not stay in the list, as it would hold a table slot and
            // could never satisfy a request.
            if (r->len == 0)
                range_remove(k, i);
            zero_ram(k, va, (uint32_t)n);
            return va;
        }
        // Growth is at least n and a whole multiple of NC_POOL_GROW, so the new range alone can
        // satisfy the request on the next turn of the loop.
        uint64_t g = (n > NC_POOL_GROW ? n : NC_POOL_GROW);
        g = (g + NC_POOL_GROW - 1) & ~(uint64_t)(NC_POOL_GROW - 1);
        uint32_t pa = g <= k->vm->ram_size ? nc_vm_alloc_phys_high(k->vm, (uint32_t)g) : NC_VM_NONE;
        if (pa == NC_VM_NONE) {
            out_of_pool(n);
            return 0;
        }
        // range_add reports success even when it drops a range for want of an entry. Without this
        // comparison the loop would take more pages on each turn and still find no block.
        uint32_t lost = k->pool_lost;
        zero_ram(k, NC_VM_FIXED_LOW + pa, (uint32_t)g);
        k->pool_size += (uint32_t)g;
        range_add(k, NC_VM_FIXED_LOW + pa, (uint32_t)g);
        if (k->pool_lost != lost) {   // the free list is full: the new memory can never be handed out
            out_of_pool(n);
            return 0;
        }
    }
}

// The pool keeps no record of block lengths, so size must be the one given to nc_pool_alloc. A
// smaller size would leave the tail allocated for good, and a larger one would free a neighbour's
// bytes.
bool nc_pool_free(NcKernel *k, uint32_t va, uint64_t size)
{
    uint64_t n = granules(size);
    const char *why = nullptr;
    if (va % NC_POOL_GRANULE || !in_ram(k, va, n))
        why = "not pool memory";
    else if (!range_add(k, va, (uint32_t)n))
        why = "already free";
    if (!why)
        return true;
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "pool: free of %08x (%llu bytes) refused: %s", va, (unsigned long long)n, why);
    return false;
}

// ---- objects and handles

static_assert(NC_HANDLES_FIRST + NC_HANDLES_MORE == NC_HANDLE_SLOTS, "handle table split");

static NcHandle *slot(NcKernel *k, uint32_t i)
{
    return i < NC_HANDLES_FIRST ? &k->handles[i] : &k->handles_more[i - NC_HANDLES_FIRST];
}

// These are the kinds whose memory is given back. For the others the counts still move, but the
// block stays allocated.
static bool freeable(uint32_t type)
{
    return type == NC_OB_FILE || type == NC_OB_LINK || type == NC_OB_DIRECTORY;
}

// A new object starts with one reference, the creator's, and no handles. The returned address is
// the body, NC_OB_HEADER bytes into the pool block. Type must be one of this kernel's own indexes.
uint32_t nc_ob_create(NcKernel *k, uint32_t type, uint64_t size)
{
    if (type >= NC_OBJECT_TYPES || size > k->vm->ram_size)
        return 0;
    // The header has no size field, so the body size is remembered per kind for release to use. If
    // a kind is seen with 16 and later 20 bytes, it becomes SIZE_MIXED and its objects are no
    // longer freed, since the right length can't be told.
    if (freeable(type)) {
        uint32_t &seen = g_ob_size[type];
        if (!seen) {
            seen = (uint32_t)size;
        } else if (seen != size && seen != SIZE_MIXED) {
            nc_log(k_tag, "ob: type %u objects of %u and %u bytes: not freed", type, seen, (uint32_t)size);
            seen = SIZE_MIXED;
        }
    }
    uint32_t header = nc_pool_alloc(k, size + NC_OB_HEADER);
    if (!header)
        return 0;
    k->pool_ob += (uint32_t)size + NC_OB_HEADER;
    ObHeader h = {1, 0, k->object_types[type], 0};
    header_put(k, header + NC_OB_HEADER, &h);
    return header + NC_OB_HEADER;
}

// Takes the lowest free slot and raises HandleCount, leaving PointerCount alone. Slot 0 is skipped
// so that handle 0 stays invalid, and slot 1 gives handle 4. A result of 0 means the table is full
// and no count has changed.
uint32_t nc_ob_handle(NcKernel *k, uint32_t body, uint32_t type)
{
    for (uint32_t i = 1; i < NC_HANDLE_SLOTS; i++) {
        NcHandle *e = slot(k, i);
        if (e->object)
            continue;
        *e = {body, type};
        ObHeader h;
        if (header_get(k, body, &h)) {
            h.handles++;
            header_put(k, body, &h);
        }
        return i * 4;
    }
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "ob: out of handles");
    return 0;
}

uint32_t nc_ob_lookup(NcKernel *k, uint32_t handle, uint32_t *type)
{
    // A handle is a slot number times 4 within 16 bits: 8 names slot 2, while 6 and 0x10008 are
    // refused. For an empty slot *type is left untouched, so callers set it beforehand.
    if ((handle & ~0xFFFCu) || handle < 4)
        return 0;
    const NcHandle *e = slot(k, handle / 4);
    if (type && e->object)
        *type = e->type;
    return e->object;
}

// Frees a file or link whose size the kind has learned, once no handle and at most the creator's
// reference remain.
static void release(NcKernel *k, uint32_t body, uint32_t type, ObHeader *h)
{
    uint32_t s = g_ob_size[type];
    // A new object has counts {1 pointer, 0 handles}; opening makes it {1, 1} and closing {1, 0},
    // which frees it. If the guest took a reference in between, closing leaves {2, 0} and the
    // object lives until that reference is dropped.
    if (!s || s == SIZE_MIXED || h->handles != 0 || h->pointers >= 2)
        return;
    // The type is cleared before the block goes back to the pool, so a late dereference finds 0
    // and stops, as long as the memory has not been reused.
    h->type = 0;
    header_put(k, body, h);
    uint32_t n = s + NC_OB_HEADER;
    if (nc_pool_free(k, body - NC_OB_HEADER, n))
        k->pool_ob -= n < k->pool_ob ? n : k->pool_ob;
}

// False means the handle named nothing. Once the slot is cleared the result is true, even if the
// guest has unmapped the header and no count can be lowered.
bool nc_ob_close(NcKernel *k, uint32_t handle)
{
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    if (!body)
        return false;
    // The slot is emptied before any callback runs, so the handle is already invalid for code
    // reached from nc_ob_named_closed or nc_io_close.
    slot(k, handle / 4)->object = 0;
    ObHeader h;
    if (!header_get(k, body, &h))
        return true;
    int32_t c = h.handles;
    h.handles = c - 1;
    header_put(k, body, &h);
    // The count before the decrement is tested for exactly 1, so the steps for the last handle run
    // on the change from 1 to 0 and not when the guest has left some other value there.
    if (c == 1)
        nc_ob_named_closed(k, body);
    if (freeable(type)) {
        if (c == 1 && type != NC_OB_DIRECTORY) {
            nc_io_close(k, body);
            if (!header_get(k, body, &h))   // the I/O manager may have dropped references
                return true;
        }
        release(k, body, type, &h);
    }
    return true;
}

void nc_ob_dereference(NcKernel *k, uint32_t body)
{
    ObHeader h;
    if (!header_get(k, body, &h)) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "ob: dereference of %08x: no object there", body);
        return;
    }
    // The count stops at 0 and does not go negative when the guest drops more references than it
    // took.
    if (h.pointers != 0) {
        h.pointers--;
        header_put(k, body, &h);
    }
    if (!h.type)
        return;
    // No handle is at hand to supply the type index, so the kind is recognised by the type object
    // address in the header.
    if (h.type == k->object_types[NC_OB_FILE])
        release(k, body, NC_OB_FILE, &h);
    else if (h.type == k->object_types[NC_OB_LINK])
        release(k, body, NC_OB_LINK, &h);
    else if (h.type == k->object_types[NC_OB_DIRECTORY])
        release(k, body, NC_OB_DIRECTORY, &h);
}

// ---- exports

// NtClose(Handle)
static uint64_t NtClose(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return nc_ob_close(k, a[0]) ? 0 : STATUS_INVALID_HANDLE;
}

// The body and type index a handle names, the current thread's pseudo handle included; 0 when none.
static uint32_t resolve(NcKernel *k, uint32_t handle, uint32_t *type)
{
    if (handle == NC_HANDLE_CURRENT_THREAD) {
        *type = NC_OB_THREAD;
        return k->current ? k->current->ethread : 0;
    }
    return nc_ob_lookup(k, handle, type);
}

// NtDuplicateObject(SourceHandle, TargetHandle*, Options)
static uint64_t NtDuplicateObject(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t type = 0;
    uint32_t body = resolve(k, a[0], &type);
    if (!body)
        return STATUS_INVALID_HANDLE;
    uint32_t handle = nc_ob_handle(k, body, type);
    if (!handle)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The new handle is stored before the source is closed, so a failed write can be undone and
    // the caller keeps a working source. It also means HandleCount goes 1, 2, 1 in a move and the
    // object never appears to lose its last handle.
    if (!nc_guest_write(k->vm, a[1], &handle, 4)) {
        nc_ob_close(k, handle);
        return STATUS_INVALID_PARAMETER;
    }
    if ((a[2] & 1) && a[0] != NC_HANDLE_CURRENT_THREAD)   // DUPLICATE_CLOSE_SOURCE
        nc_ob_close(k, a[0]);
    return 0;
}

// ObReferenceObjectByHandle(Handle, ObjectType, Object*)
static uint64_t ObReferenceObjectByHandle(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t type = 0;
    uint32_t body = resolve(k, a[0], &type);
    ObHeader h;
    if (!body || !header_get(k, body, &h))
        return STATUS_INVALID_HANDLE;
    // The comparison uses the type object address in the header, not the slot's index, so it also
    // works for types the guest defined.
    if (a[1] && a[1] != h.type)
        return STATUS_TYPE_MISMATCH;
    // The body address is written out before the count goes up, so a failed write leaves no
    // reference that nobody would drop.
    if (!nc_guest_write(k->vm, a[2], &body, 4))
        return STATUS_INVALID_PARAMETER;
    h.pointers++;
    header_put(k, body, &h);
    return 0;
}

// A body an export was handed as an object: its header, or the title's fault when it is not mapped.
static bool object_at(NcKernel *k, NcFrame *frame, const char *name, uint32_t body, ObHeader *h)
{
    if (header_get(k, body, h))
        return true;
    nc_kernel_guest_fault(k, frame, name, "object header", body - NC_OB_HEADER, NC_OB_HEADER, false);
    return false;
}

bool nc_ob_type_at(NcKernel *k, NcFrame *f, const char *name, uint32_t body, uint32_t *type)
{
    ObHeader h;
    if (!object_at(k, f, name, body, &h))
        return false;
    *type = NC_OBJECT_TYPES;
    // NC_OBJECT_TYPES as the result means that the object is of none of this kernel's types. A
    // freed object has type 0 and is kept from matching an entry of object_types that is itself 0.
    for (uint32_t i = 0; i < NC_OBJECT_TYPES; i++)
        if (h.type && h.type == k->object_types[i])
            *type = i;
    return true;
}

// ObfReferenceObject(Object), fastcall: PointerCount + 1.
static uint64_t ObfReferenceObject(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    ObHeader h;
    if (object_at(k, frame, "ObfReferenceObject", a[0], &h)) {
        h.pointers++;
        header_put(k, a[0], &h);
    }
    return 0;
}

// ObReferenceObjectByPointer(Object, ObjectType): the type, when given, must be the object's.
static uint64_t ObReferenceObjectByPointer(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    ObHeader h;
    if (!object_at(k, frame, "ObReferenceObjectByPointer", a[0], &h))
        return STATUS_INVALID_PARAMETER;
    if (a[1] && a[1] != h.type)
        return STATUS_TYPE_MISMATCH;
    h.pointers++;
    header_put(k, a[0], &h);
    return 0;
}

// ObOpenObjectByPointer(Object, ObjectType, Handle*): a handle to an object of this kernel's types, of
// ObjectType when one is given.
static uint64_t ObOpenObjectByPointer(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t type;
    if (!nc_ob_type_at(k, frame, "ObOpenObjectByPointer", a[0], &type))
        return STATUS_ACCESS_VIOLATION;
    // The test for NC_OBJECT_TYPES must stay first, because that value would index past the end of
    // object_types.
    if (type == NC_OBJECT_TYPES || (a[1] && a[1] != k->object_types[type]))
        return STATUS_TYPE_MISMATCH;
    // The output address is checked before the handle is made, so a bad pointer uses up no slot
    // and leaves HandleCount as it was.
    if (!nc_guest_mapped(k->vm, a[2], 4)) {
        nc_kernel_guest_fault(k, frame, "ObOpenObjectByPointer", "handle", a[2], 0, true);
        return STATUS_ACCESS_VIOLATION;
    }
    uint32_t handle = nc_ob_handle(k, a[0], type);
    if (!handle)
        return STATUS_INSUFFICIENT_RESOURCES;
    nc_guest_write(k->vm, a[2], &handle, 4);
    return 0;
}

// ObMakeTemporaryObject(Object): the object is no longer permanent. Objects here have no names to lose.
static uint64_t ObMakeTemporaryObject(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    ObHeader h;
    if (object_at(k, frame, "ObMakeTemporaryObject", a[0], &h)) {
        h.flags &= ~OB_FLAG_PERMANENT;
        header_put(k, a[0], &h);
    }
    return 0;
}

// Counts slots in use, not objects: one object with two handles adds 2.
uint32_t nc_ob_handle_count(NcKernel *k)
{
    uint32_t n = 0;
    for (uint32_t i = 1; i < NC_HANDLE_SLOTS; i++)
        n += slot(k, i)->object != 0;
    return n;
}

// ObfDereferenceObject(Object), fastcall
static uint64_t ObfDereferenceObject(NcKernel *k, NcFrame *, const uint32_t *a)
{
    nc_ob_dereference(k, a[0]);
    return 0;
}

static uint64_t round_page(uint64_t n)
{
    return (n + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
}

// Blocks of more than a page come straight from physical pages; the rest, and those when pages run out,
// from the kernel pool.
uint32_t nc_ex_alloc(NcKernel *k, uint32_t bytes)
{
    // The sum is made in 64 bits so that a request near 4 GB is refused. With 0xFFFFFFF8 bytes a
    // 32-bit sum would wrap to 8 and a tiny block would be handed out.
    uint64_t total = (uint64_t)bytes + sizeof(ExHeader);
    if (total > k->vm->ram_size)
        return 0;
    if (total > NC_VM_PAGE) {
        uint64_t len = round_page(total);
        uint32_t pa = nc_vm_alloc_phys_high(k->vm, (uint32_t)len);
        if (pa != NC_VM_NONE) {
            zero_ram(k, NC_VM_FIXED_LOW + pa, (uint32_t)len);
            ExHeader h = {bytes, EX_PAGES_MARKER, {0, 0}};
            nc_guest_write(k->vm, NC_VM_FIXED_LOW + pa, &h, sizeof h);
            k->pool_ex += (uint32_t)len;
            return NC_VM_FIXED_LOW + pa + sizeof(ExHeader);
        }
    }
    uint32_t block = nc_pool_alloc(k, total);
    if (!block)
        return 0;
    // Storing the size is enough here: nc_pool_alloc zeroed the block, so the marker already reads
    // 0, which means a pool block.
    nc_guest_write(k->vm, block, &bytes, 4);
    k->pool_ex += (uint32_t)total;
    return block + sizeof(ExHeader);
}

// ExAllocatePool(NumberOfBytes); ExAllocatePoolWithTag(NumberOfBytes, Tag) ignores the tag.
static uint64_t ExAllocatePool(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return nc_ex_alloc(k, a[0]);
}

static void ex_free_refused(uint32_t address, const char *why)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "pool: ExFreePool(%08x) refused: %s", address, why);
}

// The size header is guest memory, so it is checked against the pool before use.
void nc_ex_free(NcKernel *k, uint32_t address)
{
    ExHeader h;
    if (!address)
        return;
    if (address < NC_VM_FIXED_LOW + sizeof h || !nc_guest_read(k->vm, address - sizeof h, &h, sizeof h)) {
        ex_free_refused(address, "no block header");
        return;
    }
    uint64_t total = (uint64_t)h.size + sizeof h;
    if (h.marker == EX_PAGES_MARKER) {
        uint32_t va = address - sizeof h;
        uint64_t len = round_page(total);
        // A block taken from pages has its header at the very start of a page, and each page its
        // size covers must still be allocated. A size the guest overwrote can fail here before any
        // page is released.
        if (va % NC_VM_PAGE || !in_ram(k, va, len)) {
            ex_free_refused(address, "size header does not match its pages");
            return;
        }
        // The marker is cleared while the pages still belong to this block. A repeated free that
        // still reads this header then no longer takes the page route.
        h.marker = 0;
        nc_guest_write(k->vm, va, &h, sizeof h);
        // The mask turns an address in the fixed view into a physical one, for example 0x83F00000
        // into 0x03F00000.
        nc_vm_free_phys(k->vm, va & 0x7FFFFFFFu, (uint32_t)len);
        k->pool_ex -= len < k->pool_ex ? (uint32_t)len : k->pool_ex;
    } else if (h.marker != 0) {
        ex_free_refused(address, "not an Ex pool block");
    } else if (nc_pool_free(k, address - sizeof h, total)) {
        // The total comes from a header the guest can change, so the counter is held at 0 instead
        // of wrapping below it.
        k->pool_ex -= total < k->pool_ex ? (uint32_t)total : k->pool_ex;
    }
}

// ExFreePool(P)
static uint64_t ExFreePool(NcKernel *k, NcFrame *, const uint32_t *a)
{
    nc_ex_free(k, a[0]);
    return 0;
}

// ExQueryPoolBlockSize(PoolBlock): the size asked for, from the block header.
static uint64_t ExQueryPoolBlockSize(NcKernel *k, NcFrame *, const uint32_t *a)
{
    // Addresses below 16 give 0, since stepping back to the header would wrap.
    return a[0] >= sizeof(ExHeader) ? nc_guest_u32(k->vm, a[0] - sizeof(ExHeader)) : 0;
}

void nc_ob_register(NcKernel *k)
{
    // The learned sizes are static and outlive a kernel, so each registration starts them afresh.
    // Objects made earlier would not be freed until their kind's size had been learned again.
    memset(g_ob_size, 0, sizeof g_ob_size);
    nc_kernel_impl(k, "NtClose", NtClose);
    nc_kernel_impl(k, "NtDuplicateObject", NtDuplicateObject);
    nc_kernel_impl(k, "ObReferenceObjectByHandle", ObReferenceObjectByHandle);
    nc_kernel_impl(k, "ObfDereferenceObject", ObfDereferenceObject);
    nc_kernel_impl(k, "ObfReferenceObject", ObfReferenceObject);
    nc_kernel_impl(k, "ObReferenceObjectByPointer", ObReferenceObjectByPointer);
    nc_kernel_impl(k, "ObOpenObjectByPointer", ObOpenObjectByPointer);
    nc_kernel_impl(k, "ObMakeTemporaryObject", ObMakeTemporaryObject);
    nc_kernel_impl(k, "ExAllocatePool", ExAllocatePool);
    nc_kernel_impl(k, "ExAllocatePoolWithTag", ExAllocatePool);
    nc_kernel_impl(k, "ExFreePool", ExFreePool);
    nc_kernel_impl(k, "ExQueryPoolBlockSize", ExQueryPoolBlockSize);
}
