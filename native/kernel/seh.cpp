// Structured exception handling. The kernel walks the guest's registration chain itself: each handler is
// an ordinary guest call that returns through a service stub (op 1017), and while it runs a nested
// registration of the kernel's (op 1016 during a dispatch, 1015 during an unwind) heads the chain, so a
// raise or an unwind started inside a handler is seen as nested or colliding. Every dispatch keeps its
// arguments, CONTEXT and (for a record the kernel builds) EXCEPTION_RECORD in a dispatch area on the guest
// stack below the raising call.
#include "native/kernel/seh.h"

#include <atomic>
#include <cstdio>

#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_diag.h"

static const char *const k_tag = "Morvo-native";

#define SEH_AREA 684u            // bytes of a dispatch area below the raising call's stack pointer
#define SEH_AREA_CONTEXT 36u     // CONTEXT inside the area
#define SEH_AREA_RECORD 604u     // EXCEPTION_RECORD the kernel builds, inside the area
#define SEH_RAISES_LOGGED 32     // raises logged over the life of the process
#define SEH_CXX_CODE 0xE06D7363u // a thrown C++ object
#define SEH_TYPE_MAX 96          // buffer of a thrown type's decorated name
#define SEH_OBJECT_LINE 400      // buffer of the thrown-object line
#define SEH_OBJECT_LINE_MAX 319  // items are added while the line is at most this long
#define SEH_CHAIN_MAX 96         // characters of the logged guest call chain

static NcKernel *g_fault_kernel;   // the kernel whose guest access violations become exceptions

// ---- guest words

static void set_flags(NcKernel *k, uint32_t rec, uint32_t set, uint32_t clear)
{
    nc_guest_put32(k->vm, rec + 4, (nc_guest_u32(k->vm, rec + 4) & ~clear) | set);
}

static bool mapped(NcKernel *k, uint32_t va, uint32_t len)
{
    return nc_guest_mapped(k->vm, va, len);
}

static bool printable(uint8_t c)
{
    return c >= 0x20 && c <= 0x7E;
}

// ---- the CONTEXT

static void capture(NcKernel *k, NcFrame *frame, uint32_t ctx, uint32_t eip, uint32_t esp)
{
    uint8_t c[NC_SEH_CONTEXT_SIZE] = {};
    auto w32 = [&](uint32_t at, uint32_t v) { memcpy(c + at, &v, 4); };
    w32(0, NC_CONTEXT_CONTROL | NC_CONTEXT_INTEGER | NC_CONTEXT_SEGMENTS);
    uint16_t cw = 0x027F;
    memcpy(c + 4, &cw, 2);
    w32(28, 0x1F80);
    w32(NC_SEH_CTX_EDI, nc_frame_gpr(frame, 7));
    w32(NC_SEH_CTX_ESI, nc_frame_gpr(frame, 6));
    w32(NC_SEH_CTX_EBX, nc_frame_gpr(frame, 3));
    w32(NC_SEH_CTX_EDX, nc_frame_gpr(frame, 2));
    w32(NC_SEH_CTX_ECX, nc_frame_gpr(frame, 1));
    w32(NC_SEH_CTX_EAX, nc_frame_gpr(frame, 0));
    w32(NC_SEH_CTX_EBP, nc_frame_gpr(frame, 5));
    w32(NC_SEH_CTX_EIP, eip);
    w32(552, nc_frame_cs(frame));
    w32(NC_SEH_CTX_EFLAGS, nc_frame_eflags(frame));
    w32(NC_SEH_CTX_ESP, esp);
    w32(564, 0x10);
    nc_guest_write(k->vm, ctx, c, sizeof c);
}

static void resume(NcKernel *k, NcFrame *frame, uint32_t ctx)
{
    uint32_t r[12] = {};   // Edi .. SegSs
    nc_guest_read(k->vm, ctx + NC_SEH_CTX_EDI, r, sizeof r);
    nc_frame_set_gpr(frame, 7, r[0]);
    nc_frame_set_gpr(frame, 6, r[1]);
    nc_frame_set_gpr(frame, 3, r[2]);
    nc_frame_set_gpr(frame, 2, r[3]);
    nc_frame_set_gpr(frame, 1, r[4]);
    nc_frame_set_gpr(frame, 0, r[5]);
    nc_frame_set_gpr(frame, 5, r[6]);
    nc_frame_set_eip(frame, r[7]);
    nc_frame_set_eflags(frame, r[9]);
    nc_frame_set_gpr(frame, 4, r[10]);
}

// ---- thrown objects

// The decorated type name of a thrown object, or "?".
static void cxx_type(NcKernel *k, uint32_t rec, char *out)
{
    snprintf(out, SEH_TYPE_MAX, "?");
    if (nc_guest_u32(k->vm, rec) != SEH_CXX_CODE || nc_guest_u32(k->vm, rec + 16) <= 2)
        return;
    uint32_t p = nc_guest_u32(k->vm, rec + 20 + 8);   // ThrowInfo
    static const uint32_t k_path[3] = {12, 4, 4};   // CatchableTypeArray, first CatchableType, TypeDescriptor
    for (int i = 0; i < 3; i++) {
        if (!p || !mapped(k, p + k_path[i], 4))
            return;
        if (i == 1 && nc_guest_u32(k->vm, p) == 0)   // the array's count
            return;
        p = nc_guest_u32(k->vm, p + k_path[i]);
    }
    if (!p || !mapped(k, p + 8, 1))
        return;
    uint32_t n = 0;
    for (uint8_t c; n < SEH_TYPE_MAX - 1 && nc_guest_read(k->vm, p + 8 + n, &c, 1) && printable(c); n++)
        out[n] = (char)c;
    out[n] = 0;
    if (n == 0)
        snprintf(out, SEH_TYPE_MAX, "?");
}

// The thrown object's first eight words, with the strings some of them point to.
static void log_thrown_object(NcKernel *k, uint32_t rec)
{
    uint32_t obj = nc_guest_u32(k->vm, rec + 20 + 4);
    uint32_t w[8];
    if (!mapped(k, obj, sizeof w) || !nc_guest_read(k->vm, obj, w, sizeof w))
        return;
    char line[SEH_OBJECT_LINE];
    size_t len = (size_t)snprintf(line, sizeof line, "seh:   thrown object %08x:", obj);
    for (uint32_t v : w)
        len += (size_t)snprintf(line + len, sizeof line - len, " %08x", v);
    for (uint32_t i = 0; i < 8 && len <= SEH_OBJECT_LINE_MAX; i++) {
        if (w[i] < 0x10000 || !mapped(k, w[i], 1) || !mapped(k, w[i] + 63, 1))
            continue;
        char text[64];
        int n = 0;
        for (uint8_t c; n < 64 && nc_guest_read(k->vm, w[i] + n, &c, 1) && printable(c); n++)
            text[n] = (char)c;
        if (n >= 4 && len < sizeof line)
            len += (size_t)snprintf(line + len, sizeof line - len, " [%u]\"%.*s\"", i, n, text);
    }
    nc_log(k_tag, "%s", line);
}

// ---- stops

static void unhandled(NcKernel *k, NcFrame *frame, uint32_t rec, const char *reason)
{
    char type[SEH_TYPE_MAX] = "";
    bool cxx = nc_guest_u32(k->vm, rec) == SEH_CXX_CODE;
    if (cxx)
        cxx_type(k, rec, type);
    nc_kernel_request_stop(k, frame, "seh: unhandled exception %08x at %08x (%s)%s%s", nc_guest_u32(k->vm, rec),
                           nc_guest_u32(k->vm, rec + 12), reason, cxx ? ", C++ " : "", type);
}

// ---- the dispatch

// A new dispatch record on top of the current thread's for a raising call whose stack pointer is s;
// records of dispatches whose stack is gone are dropped first. Null without a thread or on a stop.
static NcSeh *open_record(NcKernel *k, NcFrame *frame, uint32_t s)
{
    NcThread *t = k->current;
    if (!t)
        return nullptr;
    while (t->nseh && t->seh[t->nseh - 1].base < s)
        t->nseh--;
    if (t->nseh >= NC_SEH_DEPTH) {
        nc_kernel_request_stop(k, frame, "seh: exceptions nested too deep");
        return nullptr;
    }
    uint32_t base = (s - SEH_AREA) & ~15u;
    if (s < SEH_AREA + 16 || !mapped(k, base, SEH_AREA)) {
        nc_kernel_request_stop(k, frame, "seh: no room for an exception dispatch below the stack at %08x", s);
        return nullptr;
    }
    NcSeh *r = &t->seh[t->nseh++];
    *r = NcSeh{};
    r->base = base;
    r->ctx = base + SEH_AREA_CONTEXT;
    return r;
}

static void call_handler(NcKernel *k, NcFrame *frame, NcSeh *r)
{
    uint32_t reg = r->reg;
    uint32_t stack_base = nc_guest_u32(k->vm, NC_KPCR + 4), stack_limit = nc_guest_u32(k->vm, NC_KPCR + 8);
    if ((reg & 3) || reg < stack_limit || (uint64_t)reg + 8 > stack_base) {
        set_flags(k, r->rec, NC_EXC_STACK_INVALID, 0);
        if (r->unwind)
            nc_kernel_request_stop(k, frame, "seh: registration %08x outside the stack %08x-%08x", reg, stack_limit,
                                   stack_base);
        else
            unhandled(k, frame, r->rec, "registration outside the stack");
        return;
    }
    uint32_t words[9] = {
        k->seh_stub_1017, r->rec, reg, r->ctx, r->base + 20, 0, nc_guest_u32(k->vm, NC_KPCR),
        r->unwind ? k->seh_stub_1015 : k->seh_stub_1016, reg,
    };
    nc_guest_write(k->vm, r->base, words, sizeof words);
    nc_guest_put32(k->vm, NC_KPCR, r->base + 24);
    nc_frame_set_gpr(frame, 4, r->base);
    nc_frame_set_eip(frame, nc_guest_u32(k->vm, reg + 4));
}

// Calls the handler at the top record's reg, or finishes the dispatch.
static void step(NcKernel *k, NcFrame *frame, NcThread *t)
{
    NcSeh *r = &t->seh[t->nseh - 1];
    if (r->unwind) {
        if (r->reg == r->target || (r->reg == NC_SEH_END && r->target == 0)) {
            t->nseh--;
            resume(k, frame, r->ctx);
            return;
        }
        if (r->reg == NC_SEH_END) {
            nc_kernel_request_stop(k, frame, "seh: unwind to %08x ran off the chain", r->target);
            return;
        }
        if (r->target && r->target < r->reg) {
            nc_kernel_request_stop(k, frame, "seh: unwind target %08x is below the chain (%08x)", r->target, r->reg);
            return;
        }
    } else if (r->reg == NC_SEH_END) {
        unhandled(k, frame, r->rec, "no handler took it");
        return;
    }
    call_handler(k, frame, r);
}

// Op 1017: a handler returned its disposition in EAX.
static void handler_returned(NcKernel *k, NcFrame *frame)
{
    NcThread *t = k->current;
    uint32_t esp = nc_frame_gpr(frame, 4);
    while (t && t->nseh && t->seh[t->nseh - 1].base + 4 < esp)
        t->nseh--;
    if (!t || !t->nseh || t->seh[t->nseh - 1].base + 4 != esp) {
        nc_kernel_request_stop(k, frame, "seh: a handler returned with no dispatch of its own (esp %08x)", esp);
        return;
    }
    NcSeh *r = &t->seh[t->nseh - 1];
    nc_guest_put32(k->vm, NC_KPCR, nc_guest_u32(k->vm, r->base + 24));
    uint32_t d = nc_frame_gpr(frame, 0), dc = nc_guest_u32(k->vm, r->base + 20);
    if (r->unwind) {
        if (d != 1 && d != 3) {
            nc_kernel_request_stop(k, frame, "seh: unwind handler at %08x returned disposition %u",
                                   nc_guest_u32(k->vm, r->reg + 4), d);
            return;
        }
        r->reg = nc_guest_u32(k->vm, d == 1 ? r->reg : dc);
        nc_guest_put32(k->vm, NC_KPCR, r->reg);
        step(k, frame, t);
        return;
    }
    if (r->nested && r->nested == r->reg) {
        set_flags(k, r->rec, 0, NC_EXC_NESTED_CALL);
        r->nested = 0;
    }
    switch (d) {
    case 2:
        set_flags(k, r->rec, NC_EXC_NESTED_CALL, 0);
        if (dc > r->nested)
            r->nested = dc;
        [[fallthrough]];
    case 1:
        r->reg = nc_guest_u32(k->vm, r->reg);
        step(k, frame, t);
        return;
    case 0:
        if (nc_guest_u32(k->vm, r->rec + 4) & NC_EXC_NONCONTINUABLE) {
            unhandled(k, frame, r->rec, "a handler continued it, but it is noncontinuable");
            return;
        }
        t->nseh--;
        resume(k, frame, r->ctx);
        return;
    }
    nc_kernel_request_stop(k, frame, "seh: handler at %08x returned disposition %u", nc_guest_u32(k->vm, r->reg + 4), d);
}

// Ops 1015 and 1016: an inner dispatch or unwind reached the nested registration of a running handler.
static void nested_handler(NcKernel *k, NcFrame *frame, uint32_t op)
{
    uint32_t esp = nc_frame_gpr(frame, 4);
    uint32_t a[5] = {};   // return address, ExceptionRecord, EstablisherFrame, ContextRecord, DispatcherContext
    nc_guest_read(k->vm, esp, a, sizeof a);
    bool unwinding = (nc_guest_u32(k->vm, a[1] + 4) & (NC_EXC_UNWINDING | NC_EXC_EXIT_UNWIND)) != 0;
    uint32_t d = 1;
    if (unwinding == (op == NC_KOP_SEH_1015)) {
        d = op == NC_KOP_SEH_1016 ? 2 : 3;
        nc_guest_put32(k->vm, a[4], nc_guest_u32(k->vm, a[2] + 8));
    }
    nc_frame_set_gpr(frame, 0, d);
    nc_frame_set_gpr(frame, 4, esp + 4);
    nc_frame_set_eip(frame, a[0]);
}

void nc_seh_op(NcKernel *k, NcFrame *frame, uint32_t op)
{
    if (op == NC_KOP_SEH_1017)
        handler_returned(k, frame);
    else
        nested_handler(k, frame, op);
}

// ---- processor exceptions of guest code

bool nc_seh_cpu_exception(NcKernel *k, NcFrame *frame, uint32_t code, const uint32_t *info, uint32_t count)
{
    NcThread *t = k->current;
    if (!t)
        return false;
    uint32_t eip = nc_frame_eip(frame), esp = nc_frame_gpr(frame, 4);
    if (NcSeh *r = open_record(k, frame, esp)) {
        uint32_t rec[NC_SEH_RECORD_SIZE / 4] = {code, 0, 0, eip, count};
        for (uint32_t i = 0; i < count && i < 15; i++)
            rec[5 + i] = info[i];
        r->rec = r->base + SEH_AREA_RECORD;
        nc_guest_write(k->vm, r->rec, rec, sizeof rec);
        capture(k, frame, r->ctx, eip, esp);
        r->reg = nc_guest_u32(k->vm, NC_KPCR);
        step(k, frame, t);
    }
    if (k->stop_requested)
        nc_frame_set_eip(frame, k->hlt_stub);
    return true;
}

// A guest page fault in translated code: the title's own page-fault handler when it installed one, else
// an access violation through the guest's exception handlers. Runs in the fault handler on the guest-CPU
// thread, synchronously with the faulting guest instruction (no host lock is held there).
static bool page_fault_hook(NcFrame *frame, uint32_t va, bool write)
{
    NcKernel *k = g_fault_kernel;
    if (!k)
        return false;
    if (nc_kernel_page_fault(k, frame, va, write))
        return true;
    uint32_t info[2] = {write ? 1u : 0u, va};
    return nc_seh_cpu_exception(k, frame, NC_STATUS_ACCESS_VIOLATION, info, 2);
}

// ---- exports

// Starts the dispatch of a raise made by a one-argument stdcall export: of the title's record rec, or of
// a noncontinuable record of status that the kernel builds (rec 0).
static void raise_at(NcKernel *k, NcFrame *frame, uint32_t rec, uint32_t status)
{
    static std::atomic<uint32_t> s_logged;
    uint32_t s = nc_frame_gpr(frame, 4);
    if (!k->current)
        return;
    if (rec && !mapped(k, rec, NC_SEH_RECORD_SIZE)) {
        nc_kernel_request_stop(k, frame, "seh: exception record %08x is not mapped", rec);
        return;
    }
    NcSeh *r = open_record(k, frame, s);
    if (!r)
        return;
    uint32_t ret = nc_guest_u32(k->vm, s);
    if (!rec) {
        rec = r->base + SEH_AREA_RECORD;
        uint32_t own[NC_SEH_RECORD_SIZE / 4] = {status, NC_EXC_NONCONTINUABLE};
        nc_guest_write(k->vm, rec, own, sizeof own);
    }
    r->rec = rec;
    capture(k, frame, r->ctx, ret, s + 8);
    nc_guest_put32(k->vm, rec + 12, ret);
    r->reg = nc_guest_u32(k->vm, NC_KPCR);
    k->redirected = true;
    if (nc_log_cap(&s_logged, SEH_RAISES_LOGGED)) {
        uint32_t code = nc_guest_u32(k->vm, rec);
        char type[SEH_TYPE_MAX] = "", chain[SEH_CHAIN_MAX + 1];
        if (code == SEH_CXX_CODE)
            cxx_type(k, rec, type);
        nc_kernel_frame_chain(k, frame, chain, sizeof chain);
        nc_log(k_tag, "seh: t%u raises %08x at %08x%s%s | frames%s", k->current->id, code, ret,
               code == SEH_CXX_CODE ? ", C++ " : "", type, chain);
        if (code == SEH_CXX_CODE)
            log_thrown_object(k, rec);
    }
    step(k, frame, k->current);
}

// RtlRaiseException(ExceptionRecord); ExRaiseException is the same call.
static uint64_t RtlRaiseException(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    raise_at(k, frame, a[0], 0);
    return 0;
}

// RtlRaiseStatus(Status) and ExRaiseStatus(Status): a noncontinuable exception of that code.
static uint64_t RtlRaiseStatus(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    raise_at(k, frame, 0, a[0]);
    return 0;
}

// RtlCaptureContext(ContextRecord): the caller's integer and control registers as they stand after the
// call returns (EIP the return address, ESP past the argument); the floating-point part is left alone.
static uint64_t RtlCaptureContext(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t ctx = a[0], s = nc_frame_gpr(frame, 4);
    if (!mapped(k, ctx, NC_SEH_CONTEXT_SIZE)) {
        nc_kernel_guest_fault(k, frame, "RtlCaptureContext", "CONTEXT", ctx, NC_SEH_CONTEXT_SIZE, true);
        return 0;
    }
    uint32_t r[12] = {
        nc_frame_gpr(frame, 7), nc_frame_gpr(frame, 6), nc_frame_gpr(frame, 3), nc_frame_gpr(frame, 2),
        nc_frame_gpr(frame, 1), nc_frame_gpr(frame, 0), nc_frame_gpr(frame, 5), nc_guest_u32(k->vm, s),
        nc_frame_cs(frame),     nc_frame_eflags(frame), s + 8,                  0x10,
    };   // Edi .. SegSs
    nc_guest_put32(k->vm, ctx, NC_CONTEXT_CONTROL | NC_CONTEXT_INTEGER);
    nc_guest_write(k->vm, ctx + NC_SEH_CTX_EDI, r, sizeof r);
    return 0;
}

static uint64_t RtlUnwind(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t s = nc_frame_gpr(frame, 4), target = a[0], rec = a[2];
    if (rec && !mapped(k, rec, NC_SEH_RECORD_SIZE)) {
        nc_kernel_request_stop(k, frame, "seh: exception record %08x is not mapped", rec);
        return 0;
    }
    NcSeh *r = open_record(k, frame, s);
    if (!r)
        return 0;
    uint32_t ret = nc_guest_u32(k->vm, s);
    r->unwind = true;
    r->target = target;
    capture(k, frame, r->ctx, ret, s + 20);
    nc_guest_put32(k->vm, r->ctx + NC_SEH_CTX_EAX, a[3]);
    if (!rec) {
        rec = r->base + SEH_AREA_RECORD;
        uint32_t own[NC_SEH_RECORD_SIZE / 4] = {NC_STATUS_UNWIND, 0, 0, ret};
        nc_guest_write(k->vm, rec, own, sizeof own);
    }
    r->rec = rec;
    set_flags(k, rec, NC_EXC_UNWINDING | (target ? 0 : NC_EXC_EXIT_UNWIND), 0);
    r->reg = nc_guest_u32(k->vm, NC_KPCR);
    k->redirected = true;
    step(k, frame, k->current);
    return 0;
}

void nc_seh_register(NcKernel *k)
{
    g_fault_kernel = k;
    nc_fault_hooks.page_fault = page_fault_hook;
    nc_kernel_impl(k, "RtlRaiseException", RtlRaiseException);
    nc_kernel_impl(k, "ExRaiseException", RtlRaiseException);
    nc_kernel_impl(k, "RtlRaiseStatus", RtlRaiseStatus);
    nc_kernel_impl(k, "ExRaiseStatus", RtlRaiseStatus);
    nc_kernel_impl(k, "RtlCaptureContext", RtlCaptureContext);
    nc_kernel_impl(k, "RtlUnwind", RtlUnwind);
}
