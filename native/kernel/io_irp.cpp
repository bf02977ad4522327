// IRPs, the requests built from them, calling drivers and completing requests.
#include "native/kernel/io_irp.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "native/core/disc.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/io_dir.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/irql.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/list.h"
#include "native/kernel/object.h"

static const char *const k_tag = "Morvo-native-io";

#define STEP_MAGIC 0x73505249u          // "IRPs": a step record the IRP step stub may resume
#define STEP_BYTES 64u
#define STEP_GAP 16u                    // bytes left between the interrupted stack and a new step record
#define STEP_COMPLETE 1u                // completion routines of one IRP, bottom up
#define STEP_SYNC 2u                    // IoSynchronousFsdRequest: the driver's answer, then the wait
#define STEP_IRQL 3u                    // a routine run at a raised IRQL: the IRQL goes back on return
#define SL_PENDING_RETURNED 0x01u       // stack location Control bits
#define SL_INVOKE_ON_CANCEL 0x20u
#define SL_INVOKE_ON_SUCCESS 0x40u
#define SL_INVOKE_ON_ERROR 0x80u
#define IRP_MUST_COMPLETE 0x00000200u   // Flags: a request the console lets finish before it shuts down
#define ETHREAD_IRP_LIST 0x134u         // thread object: LIST_ENTRY IrpList
#define IO_CHUNK 0x10000u               // device bytes move through the host in pieces of this size
#define MAX_STACK_SIZE 127              // StackSize is a CCHAR

// A request in progress, on the guest stack; the step stub finds it at ESP when a routine returns.
struct Step {
    uint32_t magic;       // STEP_MAGIC; 0 once finished
    uint32_t kind;        // STEP_COMPLETE, STEP_SYNC, STEP_IRQL
    uint32_t phase;       // STEP_SYNC: 1 the driver was called, 2 the wait was entered
    uint32_t irp;
    uint32_t ret;         // where the whole request returns, with ESP esp_after and EAX result
    uint32_t esp_after;
    uint32_t result;
    uint32_t irql;        // STEP_IRQL: the IRQL to go back to
    uint8_t event[16];    // STEP_SYNC: its KEVENT and I/O status block
    uint32_t iosb[2];
    uint32_t reserved[2];
};
static_assert(sizeof(Step) == STEP_BYTES, "step record layout");

static uint32_t g_wait_ordinal;   // KeWaitForSingleObject, which a synchronous request calls in the guest

static uint8_t g_chunk[IO_CHUNK];  // device bytes on their way between the host and the guest

// ---- guest calls and step records

bool nc_irp_guest_call(NcKernel *k, NcFrame *frame, uint32_t target, const uint32_t *args, uint32_t n,
                       uint32_t ret, uint32_t esp_after)
{
    uint32_t words[1 + NC_KERNEL_ARGS_MAX];
    if (n > NC_KERNEL_ARGS_MAX)
        return false;
    words[0] = ret;
    memcpy(words + 1, args, 4 * (size_t)n);
    uint32_t sp = esp_after - 4 - 4 * n;
    if (sp > esp_after || !nc_guest_write(k->vm, sp, words, 4 + 4 * (size_t)n)) {
        nc_kernel_request_stop(k, frame, "call of %08x for a request: the guest stack at %08x is not mapped", target,
                               sp);
        return false;
    }
    nc_frame_set_gpr(frame, 4, sp);
    nc_frame_set_eip(frame, target);
    k->redirected = true;
    return true;
}

void nc_irp_call_return(NcKernel *k, NcFrame *frame, uint32_t *ret, uint32_t *esp_after)
{
    uint32_t esp = nc_frame_gpr(frame, 4);
    *ret = nc_guest_u32(k->vm, esp);
    *esp_after = esp + k->call_pop;
}

// A new step record below esp_after, the stack the request returns to (the frame's own stack pointer is
// left alone until the request leaves the call, so a fault on the way can run the call again); 0 (the
// guest stopped) when the stack is not mapped there.
static uint32_t step_open(NcKernel *k, NcFrame *frame, Step *s, uint32_t kind, uint32_t ret, uint32_t esp_after)
{
    memset(s, 0, sizeof *s);
    s->magic = STEP_MAGIC;
    s->kind = kind;
    s->ret = ret;
    s->esp_after = esp_after;
    uint32_t va = (esp_after - STEP_GAP - STEP_BYTES) & ~3u;
    if (!nc_guest_write(k->vm, va, s, sizeof *s)) {
        nc_kernel_request_stop(k, frame, "request step: the guest stack at %08x is not mapped", va);
        return 0;
    }
    return va;
}

static void step_put(NcKernel *k, uint32_t va, const Step *s)
{
    nc_guest_write(k->vm, va, s, sizeof *s);
}

// The request is over: the guest goes on where it asked for it, with the result in EAX.
static void step_finish(NcKernel *k, NcFrame *frame, uint32_t va, Step *s)
{
    s->magic = 0;
    step_put(k, va, s);
    nc_frame_set_gpr(frame, 0, s->result);
    nc_frame_set_gpr(frame, 4, s->esp_after);
    nc_frame_set_eip(frame, s->ret);
    k->redirected = true;
}

// The step routine call: target(args) returning through the step stub onto the record at va.
static bool step_call(NcKernel *k, NcFrame *frame, uint32_t va, uint32_t target, const uint32_t *args, uint32_t n)
{
    return nc_irp_guest_call(k, frame, target, args, n, k->irp_step_stub, va);
}

bool nc_irp_call_raised(NcKernel *k, NcFrame *frame, uint32_t target, const uint32_t *args, uint32_t n,
                        uint8_t irql)
{
    uint32_t ret, esp_after;
    nc_irp_call_return(k, frame, &ret, &esp_after);
    Step s;
    uint32_t va = step_open(k, frame, &s, STEP_IRQL, ret, esp_after);
    if (!va)
        return false;
    s.irql = nc_irql_get(k);
    step_put(k, va, &s);
    if (!step_call(k, frame, va, target, args, n))
        return false;
    nc_irql_set(k, irql);
    return true;
}

// ---- IRP records

static bool irp_read(NcKernel *k, uint32_t irp, uint8_t *b)
{
    return irp && nc_guest_read(k->vm, irp, b, NC_IRP_BYTES);
}

// An IRP an export was handed: its fixed part, or the title's fault for name.
static bool irp_at(NcKernel *k, NcFrame *frame, const char *name, uint32_t irp, uint8_t *b)
{
    if (irp_read(k, irp, b))
        return true;
    nc_kernel_guest_fault(k, frame, name, "IRP", irp, NC_IRP_BYTES, false);
    return false;
}

static void thread_list_empty(NcKernel *k, uint32_t irp)
{
    uint32_t self[2] = {irp + NC_IRP_THREAD_LIST, irp + NC_IRP_THREAD_LIST};
    nc_guest_write(k->vm, irp + NC_IRP_THREAD_LIST, self, sizeof self);
}

// IoInitializeIrp's work: zeroed, then the header and an empty stack (CurrentLocation one past the last).
static void irp_init(NcKernel *k, uint32_t irp, uint32_t size, int32_t stack)
{
    uint8_t b[NC_IRP_BYTES] = {};
    nc_wr16(b, NC_IRP_TYPE);
    nc_wr16(b + 2, (uint16_t)size);
    b[NC_IRP_STACK_COUNT] = (uint8_t)stack;
    b[NC_IRP_CURRENT] = (uint8_t)(stack + 1);
    nc_wr32(b + NC_IRP_THREAD_LIST, irp + NC_IRP_THREAD_LIST);
    nc_wr32(b + NC_IRP_THREAD_LIST + 4, irp + NC_IRP_THREAD_LIST);
    nc_wr32(b + NC_IRP_STACK_LOCATION, irp + NC_IRP_BYTES + NC_IRP_STACK_BYTES * (uint32_t)stack);
    nc_guest_write(k->vm, irp, b, sizeof b);
    static const uint8_t k_zero[NC_IRP_STACK_BYTES] = {};
    for (int32_t i = 0; i < stack; i++)
        nc_guest_write(k->vm, irp + NC_IRP_BYTES + NC_IRP_STACK_BYTES * (uint32_t)i, k_zero, sizeof k_zero);
}

static uint32_t irp_size(int32_t stack)
{
    return NC_IRP_BYTES + NC_IRP_STACK_BYTES * (uint32_t)stack;
}

// A pool IRP for stack locations; 0 for a size no CCHAR holds or without memory.
static uint32_t irp_alloc(NcKernel *k, int32_t stack)
{
    static std::atomic<uint32_t> s_logged;
    if (stack < 0 || stack > MAX_STACK_SIZE) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "IRP of %d stack locations refused", stack);
        return 0;
    }
    uint32_t irp = nc_ex_alloc(k, irp_size(stack));
    if (irp)
        irp_init(k, irp, irp_size(stack), stack);
    return irp;
}

// Queues the IRP to the current thread's list of requests (a list head never set up is made empty first).
static void queue_to_thread(NcKernel *k, uint32_t irp)
{
    uint32_t thread = nc_guest_u32(k->vm, NC_KPCR_THREAD);
    if (!thread)
        return;
    NcListOp op = {k, nullptr, nullptr};
    uint32_t head = thread + ETHREAD_IRP_LIST;
    if (nc_guest_u32(k->vm, head) == 0)
        nc_list_init(&op, head);
    if (nc_list_insert_after(&op, head, irp + NC_IRP_THREAD_LIST, nullptr))
        nc_guest_put32(k->vm, irp + NC_IRP_THREAD, thread);
}

// The next stack location, as the caller fills it before calling the driver.
static uint32_t next_location(NcKernel *k, uint32_t irp)
{
    return nc_guest_u32(k->vm, irp + NC_IRP_STACK_LOCATION) - NC_IRP_STACK_BYTES;
}

// The stack size a device asks for; false (the title's fault) when the device object is not mapped.
static bool stack_size_of(NcKernel *k, NcFrame *frame, const char *name, uint32_t device, int32_t *stack)
{
    uint8_t size;
    if (!nc_guest_read(k->vm, device + NC_DEVICE_STACK_SIZE, &size, 1)) {
        nc_kernel_guest_fault(k, frame, name, "device object", device, 0, false);
        return false;
    }
    *stack = (int8_t)size;
    return true;
}

// ---- the kernel's own devices

static uint32_t move_bytes(NcKernel *k, int device, uint32_t buffer, uint32_t length, uint64_t offset, bool write)
{
    if (device == NC_IO_DEVICE_DISC) {
        if (write)
            return NC_STATUS_MEDIA_WRITE_PROTECTED;
        if (!k->disc || k->disc->fd < 0)
            return NC_STATUS_NO_MEDIA_IN_DEVICE;
    } else if (device == 1 || device == 2) {
        return NC_STATUS_INVALID_DEVICE_REQUEST;   // their bytes are host folders, not sectors
    }
    uint64_t volume = k->disc && k->disc->image_size > k->disc->volume_offset
                          ? k->disc->image_size - k->disc->volume_offset
                          : 0;
    NcDiscFile whole = {0, volume > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)volume, 0};
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < IO_CHUNK ? length - done : IO_CHUNK;
        bool ok;
        if (write) {
            ok = nc_guest_read(k->vm, buffer + done, g_chunk, n) &&
                 nc_io_raw_io(device, offset + done, g_chunk, n, true);
        } else {
            ok = device == NC_IO_DEVICE_DISC ? nc_disc_read_orig(k->disc, &whole, offset + done, g_chunk, n)
                                             : nc_io_raw_io(device, offset + done, g_chunk, n, false);
            ok = ok && nc_guest_write(k->vm, buffer + done, g_chunk, n);
        }
        if (!ok)
            return NC_STATUS_DEVICE_DATA_ERROR;
        done += n;
    }
    return NC_STATUS_SUCCESS;
}

// A request to a device without a driver object: reads, writes and device controls of the disk, its
// partitions and the DVD drive, served through the host paths of the file calls.
static uint32_t serve(NcKernel *k, uint32_t device, uint32_t irp, uint32_t loc, uint32_t *info)
{
    static std::atomic<uint32_t> s_logged;
    *info = 0;
    const char *name = nc_io_device_name(device), *rest = "";
    int dev = name ? nc_io_device_of(name, &rest) : NC_IO_DEVICE_NONE;
    uint8_t s[NC_IRP_STACK_BYTES];
    if (dev == NC_IO_DEVICE_NONE || rest[0] || !nc_guest_read(k->vm, loc, s, sizeof s)) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "request to device %08x, which has no driver: invalid device request", device);
        return NC_STATUS_INVALID_DEVICE_REQUEST;
    }
    uint32_t buffer = nc_guest_u32(k->vm, irp + NC_IRP_USER_BUFFER);
    switch (s[0]) {
    case NC_IRP_MJ_READ:
    case NC_IRP_MJ_WRITE: {
        uint32_t length = nc_rd32(s + 4);
        uint64_t offset;
        memcpy(&offset, s + 12, 8);
        if (length && !nc_guest_mapped(k->vm, buffer, length))
            return NC_STATUS_ACCESS_VIOLATION;
        uint32_t status = move_bytes(k, dev, buffer, length, offset, s[0] == NC_IRP_MJ_WRITE);
        if (status == NC_STATUS_SUCCESS)
            *info = length;
        return status;
    }
    case NC_IRP_MJ_DEVICE_CONTROL:
    case NC_IRP_MJ_INTERNAL_DEVICE_CONTROL:
        if (dev == NC_IO_DEVICE_DISC)
            return NC_STATUS_INVALID_DEVICE_REQUEST;
        return nc_io_disk_control(k, dev, nc_rd32(s + 16), buffer, nc_rd32(s + 4), info);
    default:
        return NC_STATUS_INVALID_DEVICE_REQUEST;
    }
}

// ---- completion

// The request's end: the status block, the event, and a request queued to its thread leaves the
// thread's list and is freed.
static void finish_irp(NcKernel *k, uint32_t irp)
{
    uint8_t b[NC_IRP_BYTES];
    if (!irp_read(k, irp, b))
        return;
    uint32_t iosb = nc_rd32(b + NC_IRP_USER_IOSB), event = nc_rd32(b + NC_IRP_USER_EVENT);
    if (iosb)
        nc_guest_write(k->vm, iosb, b + NC_IRP_STATUS, 8);
    if (event && nc_guest_mapped(k->vm, event, 16))
        nc_ke_set_event(k, event);
    uint32_t link = nc_rd32(b + NC_IRP_THREAD_LIST);
    if (link && link != irp + NC_IRP_THREAD_LIST) {
        NcListOp op = {k, nullptr, nullptr};
        if (nc_list_remove(&op, irp + NC_IRP_THREAD_LIST)) {
            thread_list_empty(k, irp);
            nc_ex_free(k, irp);
        }
    }
}

// Walks the stack locations upward from the one completing, as the console's IofCompleteRequest: a
// location's completion routine runs when its Control asks for the IRP's outcome, with the device of the
// location above (none at the top); STATUS_MORE_PROCESSING_REQUIRED from it ends the walk, leaving the
// IRP to its owner. Each routine is a guest call returning to the step stub, which walks on from there.
static void complete_walk(NcKernel *k, NcFrame *frame, uint32_t va, Step *s)
{
    for (;;) {
        uint8_t b[NC_IRP_BYTES];
        if (!irp_read(k, s->irp, b)) {
            nc_kernel_request_stop(k, frame, "IofCompleteRequest: the IRP %08x isn't mapped", s->irp);
            return;
        }
        int32_t count = (int8_t)b[NC_IRP_STACK_COUNT], cur = (int8_t)b[NC_IRP_CURRENT];
        uint32_t sp = nc_rd32(b + NC_IRP_STACK_LOCATION);
        cur++;
        b[NC_IRP_CURRENT] = (uint8_t)cur;
        nc_wr32(b + NC_IRP_STACK_LOCATION, sp + NC_IRP_STACK_BYTES);
        uint32_t first = s->irp + NC_IRP_BYTES, end = first + NC_IRP_STACK_BYTES * (uint32_t)(count > 0 ? count : 0);
        uint8_t loc[NC_IRP_STACK_BYTES];
        if (cur > count + 1 || sp < first || sp >= end || !nc_guest_read(k->vm, sp, loc, sizeof loc)) {
            finish_irp(k, s->irp);
            step_finish(k, frame, va, s);
            return;
        }
        nc_guest_write(k->vm, s->irp + NC_IRP_CURRENT, &b[NC_IRP_CURRENT], 1);
        nc_guest_write(k->vm, s->irp + NC_IRP_STACK_LOCATION, b + NC_IRP_STACK_LOCATION, 4);
        uint8_t control = loc[3];
        uint8_t pending = control & SL_PENDING_RETURNED;
        nc_guest_put8(k->vm, s->irp + NC_IRP_PENDING, pending);
        bool ok = (int32_t)nc_rd32(b + NC_IRP_STATUS) >= 0;
        uint32_t routine = nc_rd32(loc + 28), context = nc_rd32(loc + 32);
        bool invoke = (ok && (control & SL_INVOKE_ON_SUCCESS)) || (!ok && (control & SL_INVOKE_ON_ERROR)) ||
                      (b[NC_IRP_CANCEL] && (control & SL_INVOKE_ON_CANCEL));
        // ZeroIrpStackLocation: MinorFunction, Flags, Control, Parameters and FileObject.
        memset(loc + 1, 0, 19);
        memset(loc + 24, 0, 4);
        nc_guest_write(k->vm, sp, loc, sizeof loc);
        uint32_t above = sp + NC_IRP_STACK_BYTES;
        if (invoke && routine) {
            uint32_t device = cur == count + 1 ? 0 : nc_guest_u32(k->vm, above + 20);
            uint32_t args[3] = {device, s->irp, context};
            step_call(k, frame, va, routine, args, 3);
            return;
        }
        if (pending && cur <= count)
            nc_guest_put8(k->vm, above + 3, nc_guest_u8(k->vm, above + 3) | SL_PENDING_RETURNED);
    }
}

// Completes irp and then returns to ret with ESP esp_after and EAX result.
static void complete_start(NcKernel *k, NcFrame *frame, uint32_t irp, uint32_t ret, uint32_t esp_after,
                           uint32_t result)
{
    Step s;
    uint32_t va = step_open(k, frame, &s, STEP_COMPLETE, ret, esp_after);
    if (!va)
        return;
    s.irp = irp;
    s.result = result;
    step_put(k, va, &s);
    complete_walk(k, frame, va, &s);
}

// ---- calling a driver

// IoCallDriver's work: the IRP moves down to its next stack location, which gets the device; a driver's
// dispatch routine for the location's major function returns to ret itself, a request to the kernel's
// own devices is served and completed here. False when the guest stopped.
static bool call_driver(NcKernel *k, NcFrame *frame, const char *name, uint32_t device, uint32_t irp, uint32_t ret,
                        uint32_t esp_after)
{
    static std::atomic<uint32_t> s_logged;
    uint8_t b[NC_IRP_BYTES];
    if (!irp_at(k, frame, name, irp, b))
        return false;
    int32_t cur = (int8_t)b[NC_IRP_CURRENT] - 1;
    uint32_t loc = nc_rd32(b + NC_IRP_STACK_LOCATION) - NC_IRP_STACK_BYTES;
    if (cur <= 0 || loc < irp + NC_IRP_BYTES || !nc_guest_mapped(k->vm, loc, NC_IRP_STACK_BYTES)) {
        nc_kernel_request_stop(k, frame, "%s: IRP %08x has no stack location left for device %08x", name, irp,
                               device);
        return false;
    }
    uint32_t driver;
    if (!nc_guest_read(k->vm, device + NC_DEVICE_DRIVER, &driver, 4)) {
        nc_kernel_guest_fault(k, frame, name, "device object", device, 0, false);
        return false;
    }
    nc_guest_put8(k->vm, irp + NC_IRP_CURRENT, (uint8_t)cur);
    nc_guest_put32(k->vm, irp + NC_IRP_STACK_LOCATION, loc);
    nc_guest_put32(k->vm, loc + 20, device);
    if (driver) {
        uint8_t major = nc_guest_u8(k->vm, loc);
        uint32_t dispatch = 0;
        if (major >= NC_IRP_MJ_COUNT ||
            !nc_guest_read(k->vm, driver + NC_DRIVER_MAJOR + 4 * major, &dispatch, 4) || !dispatch) {
            nc_kernel_request_stop(k, frame, "%s: driver %08x has no dispatch routine for major function %u", name,
                                   driver, major);
            return false;
        }
        uint32_t args[2] = {device, irp};
        return nc_irp_guest_call(k, frame, dispatch, args, 2, ret, esp_after);
    }
    uint32_t info;
    uint32_t status = serve(k, device, irp, loc, &info);
    uint32_t io_status[2] = {status, info};
    nc_guest_write(k->vm, irp + NC_IRP_STATUS, io_status, sizeof io_status);
    if (nc_io_tracing() && nc_log_cap(&s_logged, 64))
        nc_log(k_tag, "request %u to %s: %08x, %u bytes", nc_guest_u8(k->vm, loc),
               nc_io_device_name(device) ? nc_io_device_name(device) : "?", status, info);
    complete_start(k, frame, irp, ret, esp_after, status);
    return !k->stop_requested;
}

// ---- the step stub

static void sync_step(NcKernel *k, NcFrame *frame, uint32_t va, Step *s, uint32_t eax)
{
    if (s->phase == 1 && eax == NC_STATUS_PENDING) {
        s->phase = 2;
        step_put(k, va, s);
        uint32_t args[5] = {va + (uint32_t)offsetof(Step, event), 0, 0, 0, 0};
        step_call(k, frame, va, nc_kernel_resolve(k, g_wait_ordinal), args, 5);
        return;
    }
    s->result = s->phase == 1 ? eax : s->iosb[0];
    step_finish(k, frame, va, s);
}

void nc_io_irp_step(NcKernel *k, NcFrame *frame)
{
    uint32_t va = nc_frame_gpr(frame, 4), eax = nc_frame_gpr(frame, 0);
    Step s;
    if (!nc_guest_read(k->vm, va, &s, sizeof s) || s.magic != STEP_MAGIC) {
        nc_kernel_request_stop(k, frame, "request step at %08x: no request there (a routine returned with the "
                               "wrong stack)", va);
        return;
    }
    switch (s.kind) {
    case STEP_COMPLETE:
        if (eax == NC_STATUS_MORE_PROCESSING_REQUIRED) {
            step_finish(k, frame, va, &s);
            return;
        }
        complete_walk(k, frame, va, &s);
        return;
    case STEP_SYNC:
        sync_step(k, frame, va, &s, eax);
        return;
    case STEP_IRQL: {
        uint8_t irql = (uint8_t)s.irql;
        nc_irql_set(k, irql);
        if (irql < NC_IRQL_DISPATCH && nc_guest_u8(k->vm, NC_KPCR_DPC_QUEUED))
            k->resched = true;
        step_finish(k, frame, va, &s);
        return;
    }
    }
    nc_kernel_request_stop(k, frame, "request step at %08x: kind %u unknown", va, s.kind);
}

// ---- exports

// IoAllocateIrp(StackSize)
static uint64_t IoAllocateIrp(NcKernel *k, NcFrame *, const uint32_t *a)
{
    return irp_alloc(k, (int8_t)a[0]);
}

// IoInitializeIrp(Irp, PacketSize, StackSize)
static uint64_t IoInitializeIrp(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    static std::atomic<uint32_t> s_logged;
    int32_t stack = (int8_t)a[2];
    uint32_t size = a[1] & 0xFFFF;
    if (stack < 0 || size < irp_size(stack)) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "IoInitializeIrp: %u bytes for %d stack locations refused", size, stack);
        return 0;
    }
    if (!nc_guest_mapped(k->vm, a[0], size)) {
        nc_kernel_guest_fault(k, frame, "IoInitializeIrp", "IRP", a[0], size, true);
        return 0;
    }
    irp_init(k, a[0], size, stack);
    return 0;
}

// IoFreeIrp(Irp)
static uint64_t IoFreeIrp(NcKernel *k, NcFrame *, const uint32_t *a)
{
    nc_ex_free(k, a[0]);
    return 0;
}

// The IRP the three builders share: the device's stack, the major function in the first location, the
// buffer as the request's user buffer, a read's or write's length and offset.
static uint32_t build(NcKernel *k, NcFrame *frame, const char *name, uint32_t major, uint32_t device,
                      uint32_t buffer, uint32_t length, uint32_t offset_va, uint32_t iosb)
{
    int32_t stack;
    uint64_t offset = 0;
    if (!stack_size_of(k, frame, name, device, &stack))
        return 0;
    if (offset_va && !nc_guest_read(k->vm, offset_va, &offset, 8)) {
        nc_kernel_guest_fault(k, frame, name, "offset", offset_va, 8, false);
        return 0;
    }
    uint32_t irp = irp_alloc(k, stack);
    if (!irp)
        return 0;
    if (stack >= 1) {   // a device that asks for no location gets the request without one
        uint8_t s[NC_IRP_STACK_BYTES] = {};
        s[0] = (uint8_t)major;
        if (major == NC_IRP_MJ_READ || major == NC_IRP_MJ_WRITE) {
            nc_wr32(s + 4, length);
            memcpy(s + 12, &offset, 8);
        }
        nc_guest_write(k->vm, next_location(k, irp), s, sizeof s);
    }
    nc_guest_put32(k->vm, irp + NC_IRP_USER_BUFFER, buffer);
    nc_guest_put32(k->vm, irp + NC_IRP_USER_IOSB, iosb);
    nc_guest_put32(k->vm, irp + NC_IRP_THREAD, nc_guest_u32(k->vm, NC_KPCR_THREAD));
    return irp;
}

// IoBuildAsynchronousFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock):
// its owner's completion routine frees it.
static uint64_t IoBuildAsynchronousFsdRequest(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    return build(k, frame, "IoBuildAsynchronousFsdRequest", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// IoBuildSynchronousFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, Event,
// IoStatusBlock): queued to the thread, freed when it completes.
static uint64_t IoBuildSynchronousFsdRequest(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t irp = build(k, frame, "IoBuildSynchronousFsdRequest", a[0], a[1], a[2], a[3], a[4], a[6]);
    if (irp) {
        nc_guest_put32(k->vm, irp + NC_IRP_USER_EVENT, a[5]);
        queue_to_thread(k, irp);
    }
    return irp;
}

// IoBuildDeviceIoControlRequest(IoControlCode, DeviceObject, InputBuffer, InputBufferLength, OutputBuffer,
// OutputBufferLength, InternalDeviceIoControl, Event, IoStatusBlock): the buffers are handed on as they
// are (the output one as the user buffer); queued to the thread, freed when it completes.
static uint64_t IoBuildDeviceIoControlRequest(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t major = (a[6] & 0xFF) ? NC_IRP_MJ_INTERNAL_DEVICE_CONTROL : NC_IRP_MJ_DEVICE_CONTROL;
    uint32_t irp = build(k, frame, "IoBuildDeviceIoControlRequest", major, a[1], a[4], 0, 0, a[8]);
    if (!irp)
        return 0;
    uint32_t loc = next_location(k, irp);
    if (loc >= irp + NC_IRP_BYTES) {
        uint32_t p[4] = {a[5], a[2], a[3], a[0]};
        nc_guest_write(k->vm, loc + 4, p, sizeof p);
    }
    nc_guest_put32(k->vm, irp + NC_IRP_USER_EVENT, a[7]);
    queue_to_thread(k, irp);
    return irp;
}

// IoSynchronousFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset): a synchronous
// request built with an event and status block in its step record, the driver called, its completion
// waited for when it answers STATUS_PENDING; the status block's status.
static uint64_t IoSynchronousFsdRequest(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    static const char *const name = "IoSynchronousFsdRequest";
    uint32_t ret, esp_after;
    nc_irp_call_return(k, frame, &ret, &esp_after);
    Step s;
    uint32_t va = step_open(k, frame, &s, STEP_SYNC, ret, esp_after);
    if (!va)
        return 0;
    uint32_t event = va + (uint32_t)offsetof(Step, event), iosb = va + (uint32_t)offsetof(Step, iosb);
    uint32_t irp = build(k, frame, name, a[0], a[1], a[2], a[3], a[4], iosb);
    if (!irp)
        return k->stop_requested || k->redirected ? 0 : NC_STATUS_INSUFFICIENT_RESOURCES;
    s.irp = irp;
    s.phase = 1;
    step_put(k, va, &s);
    nc_ke_init_event(k, event, 0, 0);
    nc_guest_put32(k->vm, irp + NC_IRP_USER_EVENT, event);
    queue_to_thread(k, irp);
    call_driver(k, frame, name, a[1], irp, k->irp_step_stub, va);
    return 0;
}

// IofCallDriver(DeviceObject, Irp), fastcall: the dispatch routine's status, or the kernel device's.
static uint64_t IofCallDriver(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t ret, esp_after;
    nc_irp_call_return(k, frame, &ret, &esp_after);
    call_driver(k, frame, "IofCallDriver", a[0], a[1], ret, esp_after);
    return 0;
}

// IofCompleteRequest(Irp, PriorityBoost), fastcall
static uint64_t IofCompleteRequest(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t b[NC_IRP_BYTES];
    if (!irp_at(k, frame, "IofCompleteRequest", a[0], b))
        return 0;
    uint32_t ret, esp_after;
    nc_irp_call_return(k, frame, &ret, &esp_after);
    complete_start(k, frame, a[0], ret, esp_after, 0);
    return 0;
}

// IoInvalidDeviceRequest(DeviceObject, Irp): the dispatch routine for what a driver does not serve.
static uint64_t IoInvalidDeviceRequest(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t b[NC_IRP_BYTES];
    if (!irp_at(k, frame, "IoInvalidDeviceRequest", a[1], b))
        return NC_STATUS_INVALID_DEVICE_REQUEST;
    uint32_t io_status[2] = {NC_STATUS_INVALID_DEVICE_REQUEST, 0};
    nc_guest_write(k->vm, a[1] + NC_IRP_STATUS, io_status, sizeof io_status);
    uint32_t ret, esp_after;
    nc_irp_call_return(k, frame, &ret, &esp_after);
    complete_start(k, frame, a[1], ret, esp_after, NC_STATUS_INVALID_DEVICE_REQUEST);
    return NC_STATUS_INVALID_DEVICE_REQUEST;
}

// IoMarkIrpMustComplete(Irp)
static uint64_t IoMarkIrpMustComplete(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t b[NC_IRP_BYTES];
    if (irp_at(k, frame, "IoMarkIrpMustComplete", a[0], b))
        nc_guest_put32(k->vm, a[0] + NC_IRP_FLAGS, nc_rd32(b + NC_IRP_FLAGS) | IRP_MUST_COMPLETE);
    return 0;
}

// IoQueueThreadIrp(Irp)
static uint64_t IoQueueThreadIrp(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t b[NC_IRP_BYTES];
    if (irp_at(k, frame, "IoQueueThreadIrp", a[0], b))
        queue_to_thread(k, a[0]);
    return 0;
}

void nc_io_irp_register(NcKernel *k)
{
    g_wait_ordinal = 0;
    for (const NcExport &row : k_exports)
        if (strcmp(row.name, "KeWaitForSingleObject") == 0)
            g_wait_ordinal = row.ordinal;
    nc_kernel_impl(k, "IoAllocateIrp", IoAllocateIrp);
    nc_kernel_impl(k, "IoInitializeIrp", IoInitializeIrp);
    nc_kernel_impl(k, "IoFreeIrp", IoFreeIrp);
    nc_kernel_impl(k, "IoBuildAsynchronousFsdRequest", IoBuildAsynchronousFsdRequest);
    nc_kernel_impl(k, "IoBuildSynchronousFsdRequest", IoBuildSynchronousFsdRequest);
    nc_kernel_impl(k, "IoBuildDeviceIoControlRequest", IoBuildDeviceIoControlRequest);
    nc_kernel_impl(k, "IoSynchronousFsdRequest", IoSynchronousFsdRequest);
    nc_kernel_impl(k, "IofCallDriver", IofCallDriver);
    nc_kernel_impl(k, "IofCompleteRequest", IofCompleteRequest);
    nc_kernel_impl(k, "IoInvalidDeviceRequest", IoInvalidDeviceRequest);
    nc_kernel_impl(k, "IoMarkIrpMustComplete", IoMarkIrpMustComplete);
    nc_kernel_impl(k, "IoQueueThreadIrp", IoQueueThreadIrp);
}
