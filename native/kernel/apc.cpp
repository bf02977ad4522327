// Asynchronous procedure calls: the per-thread queues, the delivery state machine that walks a KAPC's
// kernel and normal routines, delivery at alertable waits (entering one, or already blocked in one),
// nesting, and the APC exports.
#include "native/kernel/apc.h"

#include <atomic>
#include <cstdlib>

#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/object.h"
#include "native/kernel/rtl.h"
#include "native/kernel/ps_thread.h"

static const char *const k_tag = "Morvo-native";

#define NC_APC_QUEUE_FIRST 16u   // capacity of a thread's first queue array; it doubles from there
#define NC_APC_ARGS_MAX 5u       // a kernel routine takes five arguments, a normal routine three
#define NC_STATUS_NO_MEMORY 0xC0000017u

// Guest KAPC, 40 bytes.
#define NC_KAPC_BYTES 40u
#define NC_KAPC_TYPE 18
#define NC_KAPC_MODE 2u
#define NC_KAPC_INSERTED 3u
#define NC_KAPC_THREAD 4u
#define NC_KAPC_KERNEL 16u
#define NC_KAPC_RUNDOWN 20u
#define NC_KAPC_NORMAL 24u
#define NC_KAPC_CONTEXT 28u
#define NC_KAPC_ARG1 32u
#define NC_KAPC_ARG2 36u

// ---- the delivery state machine

// The normal routine and its arguments as the KAPC holds them now (its kernel routine may change them).
static void load_normal(NcKernel *k, NcApc *a)
{
    a->normal = nc_guest_u32(k->vm, a->kapc + NC_KAPC_NORMAL);
    a->ctx = nc_guest_u32(k->vm, a->kapc + NC_KAPC_CONTEXT);
    a->a1 = nc_guest_u32(k->vm, a->kapc + NC_KAPC_ARG1);
    a->a2 = nc_guest_u32(k->vm, a->kapc + NC_KAPC_ARG2);
}

// One step of t's delivery: the next routine to call with its arguments; false when the queue is done.
static bool next_call(NcKernel *k, NcThread *t, uint32_t *routine, uint32_t *args, uint32_t *nargs)
{
    NcApcChain &c = t->apc;
    for (;;) {
        if (!c.has_cur) {
            if (t->napcs == 0)
                return false;
            c.cur = t->apc_queue[0];
            memmove(t->apc_queue, t->apc_queue + 1, (t->napcs - 1) * sizeof *t->apc_queue);
            t->napcs--;
            c.has_cur = true;
            c.stage = 0;
            if (c.cur.kapc) {
                uint32_t a = c.cur.kapc;
                nc_guest_put8(k->vm, a + NC_KAPC_INSERTED, 0);
                uint32_t kernel_routine = nc_guest_u32(k->vm, a + NC_KAPC_KERNEL);
                if (kernel_routine) {
                    c.stage = 1;
                    *routine = kernel_routine;
                    uint32_t call[5] = {a, a + NC_KAPC_NORMAL, a + NC_KAPC_CONTEXT, a + NC_KAPC_ARG1, a + NC_KAPC_ARG2};
                    memcpy(args, call, sizeof call);
                    *nargs = 5;
                    return true;
                }
                load_normal(k, &c.cur);
            }
        } else if (c.stage == 1) {
            load_normal(k, &c.cur);
        } else {
            c.has_cur = false;
            continue;
        }
        c.stage = 2;
        if (c.cur.normal) {
            *routine = c.cur.normal;
            args[0] = c.cur.ctx;
            args[1] = c.cur.a1;
            args[2] = c.cur.a2;
            *nargs = 3;
            return true;
        }
        c.has_cur = false;
    }
}

// A call of routine(args) below esp, returning to the APC return stub: on the live frame when frame is
// given, else in t's saved context. A stack that cannot hold the frame stops the guest.
static bool enter(NcKernel *k, NcFrame *frame, NcThread *t, uint32_t esp, uint32_t routine, const uint32_t *args,
                  uint32_t n)
{
    uint32_t words[1 + NC_APC_ARGS_MAX];
    words[0] = k->apc_return_stub;
    memcpy(words + 1, args, 4 * (size_t)n);
    uint32_t sp = esp - 4 * n - 16;
    if (sp > esp || !nc_guest_write(k->vm, sp, words, 4 + 4 * (size_t)n)) {
        nc_kernel_request_stop(k, frame, "APC routine %08x: the guest stack at %08x is not mapped", routine, sp);
        return false;
    }
    if (frame) {
        nc_frame_set_gpr(frame, 4, sp);
        nc_frame_set_eip(frame, routine);
    } else {
        nc_context_set_gpr(&t->context, 4, sp);
        nc_context_set_eip(&t->context, routine);
    }
    return true;
}

// A fresh chain for a new delivery, the one in progress (if any) kept as an outer one.
static bool chain_push(NcThread *t, uint32_t esp, uint32_t eip)
{
    if (t->apc.in_apc) {
        if (t->apc_nest >= NC_APC_NEST)
            return false;
        t->apc_outer[t->apc_nest++] = t->apc;
    }
    memset(&t->apc, 0, sizeof t->apc);
    t->apc.esp = esp;
    t->apc.eip = eip;
    return true;
}

static void chain_pop(NcThread *t)
{
    if (t->apc_nest)
        t->apc = t->apc_outer[--t->apc_nest];
    else
        memset(&t->apc, 0, sizeof t->apc);
}

static bool pending(const NcThread *t)
{
    return t->napcs && (!t->apc.in_apc || t->apc_nest < NC_APC_NEST);
}

// Starts a delivery on t that ends at eip with esp; true when a routine call was set up.
static bool begin(NcKernel *k, NcFrame *frame, NcThread *t, uint32_t esp, uint32_t eip)
{
    if (!chain_push(t, esp, eip))
        return false;
    uint32_t routine, args[NC_APC_ARGS_MAX], n;
    if (!next_call(k, t, &routine, args, &n)) {
        chain_pop(t);
        return false;
    }
    t->apc.in_apc = true;
    return enter(k, frame, t, esp, routine, args, n);
}

// The current thread enters an alertable wait: deliver there instead of waiting.
bool nc_apc_alert(NcKernel *k, NcFrame *frame, uint32_t esp, uint32_t ret)
{
    NcThread *t = k->current;
    return t && pending(t) && begin(k, frame, t, esp, ret);
}

bool nc_apc_kernel_deliver(NcKernel *k, NcFrame *frame, uint32_t esp, uint32_t ret)
{
    NcThread *t = k->current;
    if (!t || !pending(t))
        return false;
    for (uint32_t i = 0; i < t->napcs; i++) {
        uint32_t kapc = t->apc_queue[i].kapc;
        if (!kapc || nc_guest_u8(k->vm, kapc + NC_KAPC_MODE) != 0)
            return false;
    }
    return begin(k, frame, t, esp, ret);
}

// Service operation 1019: an APC routine returned.
void nc_apc_return(NcKernel *k, NcFrame *frame)
{
    NcThread *t = k->current;
    if (!t || !t->apc.in_apc) {
        nc_kernel_request_stop(k, frame, "APC return with no APC running");
        return;
    }
    uint32_t routine, args[NC_APC_ARGS_MAX], n;
    if (next_call(k, t, &routine, args, &n)) {
        enter(k, frame, t, t->apc.esp, routine, args, n);
        return;
    }
    nc_frame_set_eip(frame, t->apc.eip);
    nc_frame_set_gpr(frame, 4, t->apc.esp);
    nc_frame_set_gpr(frame, 0, NC_STATUS_USER_APC);
    chain_pop(t);
}

// ---- queueing

static bool grow(NcThread *t)
{
    if (t->apc_capacity >= NC_APC_QUEUE_MAX)
        return false;
    uint32_t capacity = t->apc_capacity ? 2 * t->apc_capacity : NC_APC_QUEUE_FIRST;
    NcApc *q = (NcApc *)realloc(t->apc_queue, capacity * sizeof *q);
    if (!q)
        return false;
    t->apc_queue = q;
    t->apc_capacity = capacity;
    return true;
}

bool nc_apc_queue(NcKernel *k, NcThread *t, const NcApc *apc)
{
    static std::atomic<uint32_t> s_logged;
    if (t->napcs == t->apc_capacity && !grow(t)) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "ke: no memory for thread %u's APC queue (%u queued)", t->id, t->napcs);
        return false;
    }
    t->apc_queue[t->napcs++] = *apc;
    // A thread blocked in an alertable wait: its saved context already stands just after the wait call,
    // so the delivery is built there and the wait ends without taking anything it waited for.
    if (t->state == NC_THREAD_WAITING && t->wait.alertable && !(t->apc.in_apc && t->apc_nest >= NC_APC_NEST)) {
        nc_ke_unwait(k, t);
        if (!begin(k, nullptr, t, nc_context_gpr(&t->context, 4), nc_context_eip(&t->context)))
            nc_context_set_gpr(&t->context, 0, NC_STATUS_USER_APC);
        k->resched = true;
    }
    return true;
}

// ---- exports

static uint64_t KeInitializeApc(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t apc = a[0], thread = a[1], kernel_routine = a[2], rundown = a[3], normal = a[4], mode = a[5],
             context = a[6];
    uint8_t b[NC_KAPC_BYTES] = {};
    int16_t type = NC_KAPC_TYPE;
    memcpy(b, &type, 2);
    b[NC_KAPC_MODE] = normal ? (uint8_t)mode : 0;
    memcpy(b + NC_KAPC_THREAD, &thread, 4);
    memcpy(b + NC_KAPC_KERNEL, &kernel_routine, 4);
    memcpy(b + NC_KAPC_RUNDOWN, &rundown, 4);
    memcpy(b + NC_KAPC_NORMAL, &normal, 4);
    if (normal)
        memcpy(b + NC_KAPC_CONTEXT, &context, 4);
    nc_guest_write(k->vm, apc, b, sizeof b);
    return 0;
}

static uint64_t KeInsertQueueApc(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t apc = a[0];
    if (!nc_guest_mapped(k->vm, apc, NC_KAPC_BYTES) || nc_guest_u8(k->vm, apc + NC_KAPC_INSERTED) == 1)
        return 0;
    NcThread *t = nc_ps_thread_of(k, nc_guest_u32(k->vm, apc + NC_KAPC_THREAD));
    if (!t)
        return 0;
    nc_guest_put32(k->vm, apc + NC_KAPC_ARG1, a[1]);
    nc_guest_put32(k->vm, apc + NC_KAPC_ARG2, a[2]);
    nc_guest_put8(k->vm, apc + NC_KAPC_INSERTED, 1);
    NcApc queued = {apc, 0, 0, 0, 0};
    if (!nc_apc_queue(k, t, &queued)) {
        nc_guest_put8(k->vm, apc + NC_KAPC_INSERTED, 0);
        return 0;
    }
    return 1;
}

static uint64_t NtQueueApcThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcThread *t = nullptr;
    if (a[0] == NC_HANDLE_CURRENT_THREAD) {
        t = k->current;
    } else {
        uint32_t type = 0;
        uint32_t body = nc_ob_lookup(k, a[0], &type);
        if (body && type == NC_OB_THREAD)
            t = nc_ps_thread_of(k, body);
    }
    if (!t)
        return NC_STATUS_INVALID_HANDLE;
    NcApc queued = {0, a[1], a[2], a[3], a[4]};
    return nc_apc_queue(k, t, &queued) ? NC_STATUS_SUCCESS : NC_STATUS_NO_MEMORY;
}

// The normal routine titles pass for I/O completion: calls the title's completion routine ApcContext
// with (Win32 error, bytes transferred, IoStatusBlock).
static uint64_t NtUserIoApcDispatcher(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t iosb = a[1];
    uint32_t status = nc_guest_u32(k->vm, iosb);
    uint32_t args[3] = {(int32_t)status >= 0 ? 0 : nc_rtl_status_to_dos(status), nc_guest_u32(k->vm, iosb + 4), iosb};
    nc_kernel_callout(k, frame, a[0], args, 3);
    return 0;
}

// ---- registration

void nc_apc_register(NcKernel *k)
{
    nc_kernel_impl(k, "KeInitializeApc", KeInitializeApc);
    nc_kernel_impl(k, "KeInsertQueueApc", KeInsertQueueApc);
    nc_kernel_impl(k, "NtQueueApcThread", NtQueueApcThread);
    nc_kernel_impl(k, "NtUserIoApcDispatcher", NtUserIoApcDispatcher);
}
