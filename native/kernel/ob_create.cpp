// ObCreateObject and ObInsertObject, and the chain of named objects.
#include "native/kernel/ob_create.h"

#include <atomic>
#include <cstring>

#include "native/core/le.h"
#include "native/core/log.h"
#include "native/kernel/io_dir.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/ob_dir.h"
#include "native/kernel/object.h"

// Builds guest objects, each in a single pool block, and keeps the named ones on a linked chain in
// guest memory. A block holds the header and the body; a named object also has name information in
// front of the header and its text after the body. ObCreateObject fills the block, then
// ObInsertObject checks the name, links the object and hands out a handle. nc_ob_named_find walks
// the chain and nc_ob_named_closed unlinks from it. The chain starts at NC_KDATA_NAMED_OBJECTS,
// and each link is a body address in the first word of the name information.
static const char *const k_tag = "Morvo-native";

#define OB_FLAG_PERMANENT 0x02u
#define STATUS_OBJECT_NAME_INVALID 0xC0000033u
#define OBJ_PERMANENT 0x10u            // ObjectAttributes.Attributes
#define OBJECT_TYPE_BYTES 28u          // the type record: its routines and pool tag
#define CHAIN_MAX 4096u                // named objects a walk follows: a loop the guest made ends there

// Gives NC_OBJECT_TYPES for a type that is not in the table. A zero type matches nothing, not even
// a slot that is still zero.
static uint32_t type_index(NcKernel *k, uint32_t type)
{
    for (uint32_t i = 0; i < NC_OBJECT_TYPES; i++)
        if (type && k->object_types[i] == type)
            return i;
    return NC_OBJECT_TYPES;
}

// Folds the letters a to z only; other bytes must be equal. Both strings have to end together, so
// a prefix does not match.
static bool same_name(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? (char)(*a - 32) : *a, y = *b >= 'a' && *b <= 'z' ? (char)(*b - 32) : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

// Valid only for named objects: without a name, nothing of this object lies in front of the
// header.
static uint32_t info_of(uint32_t body)
{
    return body - NC_OB_HEADER - NC_OB_NAME_INFO;
}

// The name of a named object (out: NC_OB_PATH_MAX bytes); false when its name information is unreadable.
static bool name_of(NcKernel *k, uint32_t body, char *out)
{
    uint8_t info[NC_OB_NAME_INFO];
    if (!nc_guest_read(k->vm, info_of(body), info, sizeof info))
        return false;
    // Name information as laid out here: next body at 0, length at 8, length with terminator at
    // 10, address of the text at 12.
    uint32_t len = nc_rd16(info + 8);
    // The length comes from guest memory, so it is limited before the copy; staying below
    // NC_OB_PATH_MAX leaves room for the terminator.
    if (len >= NC_OB_PATH_MAX || !nc_guest_read(k->vm, nc_rd32(info + 12), out, len))
        return false;
    out[len] = 0;
    return true;
}

uint32_t nc_ob_named_find(NcKernel *k, const char *path, uint32_t *type)
{
    uint32_t at = nc_guest_u32(k->vm, NC_KDATA_NAMED_OBJECTS);
    for (uint32_t n = 0; at && n < CHAIN_MAX; n++) {
        char name[NC_OB_PATH_MAX];
        // An object whose name can't be read is passed over and the walk goes on. The type is the
        // header's third word, hence the 8.
        if (name_of(k, at, name) && same_name(name, path)) {
            *type = type_index(k, nc_guest_u32(k->vm, at - NC_OB_HEADER + 8));
            return at;
        }
        at = nc_guest_u32(k->vm, info_of(at));
    }
    return 0;
}

void nc_ob_named_closed(NcKernel *k, uint32_t body)
{
    uint32_t flags = nc_guest_u32(k->vm, body - NC_OB_HEADER + 12);
    // Permanent objects keep their place on the chain, and unnamed ones were never on it.
    if (!(flags & NC_OB_FLAG_NAMED) || (flags & OB_FLAG_PERMANENT))
        return;
    // link is the address of the word that leads to the current object, so the head and the middle
    // need no separate cases. With head, A and B in a row, removing B writes B's next into A's
    // link.
    uint32_t link = NC_KDATA_NAMED_OBJECTS;
    for (uint32_t n = 0; n < CHAIN_MAX; n++) {
        uint32_t at = nc_guest_u32(k->vm, link);
        if (!at)
            return;
        if (at == body) {
            nc_guest_put32(k->vm, link, nc_guest_u32(k->vm, info_of(body)));
            nc_guest_put32(k->vm, info_of(body), 0);
            return;
        }
        link = info_of(at);
    }
}

// ObCreateObject(ObjectType, ObjectAttributes, ObjectBodySize, Object*): a zeroed body with PointerCount
// 1; the name ObjectAttributes gives is kept for ObInsertObject.
static uint64_t ObCreateObject(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    static const char *const name = "ObCreateObject";
    static std::atomic<uint32_t> s_logged;
    uint32_t type = a[0], attributes[3] = {};
    if (!type)
        return NC_STATUS_INVALID_PARAMETER;
    if (!nc_guest_mapped(k->vm, type, OBJECT_TYPE_BYTES)) {
        nc_kernel_guest_fault(k, frame, name, "object type", type, OBJECT_TYPE_BYTES, false);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    uint32_t index = type_index(k, type);
    // A type missing from the table gives NC_OBJECT_TYPES and is let through.
    if (index == NC_OB_FILE || index == NC_OB_LINK || index == NC_OB_DIRECTORY) {
        // Their bodies belong to the I/O manager and the directory calls, which free them by their size.
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "ob: ObCreateObject of type %u refused: made by the I/O and directory calls", index);
        return NC_STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Attributes are optional. Without them the array stays zero, which makes the object unnamed
    // and not permanent.
    if (a[1] && !nc_guest_read(k->vm, a[1], attributes, sizeof attributes)) {
        nc_kernel_guest_fault(k, frame, name, "object attributes", a[1], sizeof attributes, false);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    char path[NC_OB_PATH_MAX];
    size_t len = 0;
    uint32_t attr = attributes[2];
    bool named = attributes[1] != 0;
    if (named) {
        uint32_t status = nc_ob_dir_object_path(k, a[1], path, &len, &attr);
        if (status)
            return status;
        if (len == 0 || path[0] != '\\')
            return STATUS_OBJECT_NAME_INVALID;
    }
    // Checked before the pool allocation, so a bad pointer leaves no block behind.
    if (!nc_guest_mapped(k->vm, a[3], 4)) {
        nc_kernel_guest_fault(k, frame, name, "object pointer", a[3], 0, true);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    // Summed in 64 bits: a body size of 0xFFFFFFF0 plus the headers stays above the RAM size and
    // is refused, where 32 bits would wrap to a small block.
    uint64_t size = a[2], front = named ? NC_OB_NAME_INFO + NC_OB_HEADER : NC_OB_HEADER;
    uint64_t total = front + size + (named ? len + 1 : 0);
    uint32_t block = total <= k->vm->ram_size ? nc_pool_alloc(k, total) : 0;
    if (!block)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    k->pool_ob += (uint32_t)total;
    uint32_t body = block + (uint32_t)front;
    uint32_t flags = (named ? NC_OB_FLAG_NAMED : 0) | (attr & OBJ_PERMANENT ? OB_FLAG_PERMANENT : 0);
    // PointerCount, a zero word, type and flags, in the order the other functions read at offsets
    // 0, 8 and 12.
    uint32_t header[4] = {1, 0, type, flags};
    nc_guest_write(k->vm, body - NC_OB_HEADER, header, sizeof header);
    if (named) {
        uint32_t chars = body + a[2];
        nc_guest_write(k->vm, chars, path, len + 1);
        // The next link starts as 0; the object joins the chain only in ObInsertObject.
        uint8_t info[NC_OB_NAME_INFO] = {};
        nc_wr16(info + 8, (uint16_t)len);
        nc_wr16(info + 10, (uint16_t)(len + 1));
        nc_wr32(info + 12, chars);
        nc_guest_write(k->vm, block, info, sizeof info);
    }
    nc_guest_put32(k->vm, a[3], body);
    return 0;
}

// Where a name may go: its parent is one of the namespace's directories and nothing has the name yet.
static uint32_t name_free(NcKernel *k, const char *path)
{
    uint32_t type;
    size_t len = strlen(path), cut = len;
    // Leaves cut just past the last backslash. For \A\B it is 3 and the parent is the first 2
    // characters; for \B it is 1 and the parent is the root itself, whose backslash is kept.
    while (cut > 0 && path[cut - 1] != '\\')
        cut--;
    if (cut == 0 || nc_ob_dir_find(path, cut > 1 ? cut - 1 : 1) < 0)
        return NC_STATUS_OBJECT_PATH_NOT_FOUND;
    // Directories, links and chained objects are stored separately, so a new name is looked up in
    // all three.
    if (nc_ob_dir_find(path, len) >= 0 || nc_io_link_target(path) || nc_ob_named_find(k, path, &type))
        return NC_STATUS_OBJECT_NAME_COLLISION;
    return 0;
}

// ObInsertObject(Object, ObjectAttributes, ObjectPointerBias, Handle*): the object's name, when it has
// one, goes into the namespace, and it gets a handle; PointerCount grows by the bias. A refused insertion
// drops the creator's reference.
static uint64_t ObInsertObject(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    static const char *const name = "ObInsertObject";
    uint32_t body = a[0], header[4];
    // The first test keeps the subtraction from wrapping for a body address smaller than a header.
    if (body < NC_OB_HEADER || !nc_guest_read(k->vm, body - NC_OB_HEADER, header, sizeof header)) {
        nc_kernel_guest_fault(k, frame, name, "object header", body - NC_OB_HEADER, NC_OB_HEADER, false);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    // The handle is optional, but its pointer is checked before the name becomes visible, so a
    // fault leaves the namespace unchanged.
    if (a[3] && !nc_guest_mapped(k->vm, a[3], 4)) {
        nc_kernel_guest_fault(k, frame, name, "handle", a[3], 0, true);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    uint32_t index = type_index(k, header[2]), status = 0;
    char path[NC_OB_PATH_MAX], canon[NC_IO_PATH_MAX];
    if (header[3] & NC_OB_FLAG_NAMED) {
        if (!name_of(k, body, path))
            status = STATUS_OBJECT_NAME_INVALID;
        else if (index == NC_OB_DEVICE)
            status = nc_io_canon(path, canon, sizeof canon) ? nc_io_device_insert(canon, body)
                                                            : STATUS_OBJECT_NAME_INVALID;
        else if ((status = name_free(k, path)) == 0) {
            // The object goes in at the head: its own link takes the old head first, since the
            // next write replaces that value.
            nc_guest_put32(k->vm, info_of(body), nc_guest_u32(k->vm, NC_KDATA_NAMED_OBJECTS));
            nc_guest_put32(k->vm, NC_KDATA_NAMED_OBJECTS, body);
        }
    }
    uint32_t handle = 0;
    if (!status && a[3] && !(handle = nc_ob_handle(k, body, index))) {
        // Must precede the dereference below, which may free the body whose header and link this
        // reads.
        nc_ob_named_closed(k, body);
        status = NC_STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status) {
        nc_ob_dereference(k, body);
        return status;
    }
    // The count is read again instead of taken from header, because nc_ob_handle ran in between
    // and may have changed it.
    nc_guest_put32(k->vm, body - NC_OB_HEADER, nc_guest_u32(k->vm, body - NC_OB_HEADER) + a[2]);
    if (a[3])
        nc_guest_put32(k->vm, a[3], handle);
    return 0;
}

void nc_ob_create_register(NcKernel *k)
{
    nc_kernel_impl(k, "ObCreateObject", ObCreateObject);
    nc_kernel_impl(k, "ObInsertObject", ObInsertObject);
}
