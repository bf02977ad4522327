// Frame-chain walks. The exports run in the host, so the walk starts where the console's would after
// its own frame: the return address of the export call, then [EBP + 4] of each frame of the chain. The
// chain is the title's memory and may be anything (code built without frame pointers leaves EBP holding
// data): a frame is followed only while it lies in the current thread's stack, above the last one and
// 4-aligned, and every read is checked, so a bad chain ends the walk, never the guest.
#include "native/kernel/rtl_stack.h"

#include "native/kernel/kernel.h"

#define STACK_WALK_MAX 1024u       // return addresses one walk gathers: deeper chains are cut there
#define STACK_CAPTURE_LIMIT 63u    // FramesToSkip + FramesToCapture must stay below this, as on NT

// Up to max (<= STACK_WALK_MAX) return addresses, innermost first: the export's caller first.
static uint32_t walk(NcKernel *k, NcFrame *f, uint32_t *out, uint32_t max)
{
    uint32_t esp = nc_frame_gpr(f, 4), ret;
    if (!max || !nc_guest_read(k->vm, esp, &ret, 4))
        return 0;
    uint32_t n = 0;
    out[n++] = ret;
    const NcThread *t = k->current;
    if (!t || !t->stack_base)
        return n;
    // Frames lie between the stack pointer and the top of the stack (below the FPU save area).
    uint32_t lo = esp > t->stack_limit ? esp : t->stack_limit;
    uint32_t hi = t->tib_base ? t->tib_base : t->stack_base;
    uint32_t fp = nc_frame_gpr(f, 5);
    while (n < max && !(fp & 3) && fp >= lo && (uint64_t)fp + 8 <= hi) {
        uint32_t frame[2];   // saved EBP, return address
        if (!nc_guest_read(k->vm, fp, frame, sizeof frame) || !frame[1])
            break;
        out[n++] = frame[1];
        if (frame[0] <= fp)
            break;
        fp = frame[0];
    }
    return n;
}

// Writes n words to the title's array at va, all or nothing; false (the fault raised) when not mapped.
static bool put_words(NcKernel *k, NcFrame *f, const char *name, uint32_t va, const uint32_t *words, uint32_t n)
{
    if (!n || nc_guest_write(k->vm, va, words, 4ull * n))
        return true;
    nc_kernel_guest_fault(k, f, name, "array", va, 4ull * n, true);
    return false;
}

// RtlGetCallersAddress(CallersAddress, CallersCaller): the return addresses of the function that called
// the export and of its caller; 0 for each the chain does not reach.
static uint64_t RtlGetCallersAddress(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t frames[3] = {};
    walk(k, f, frames, 3);
    const char *name = "RtlGetCallersAddress";
    for (uint32_t i = 0; i < 2; i++)
        if (!nc_guest_mapped(k->vm, a[i], 4)) {
            nc_kernel_guest_fault(k, f, name, "pointer", a[i], 0, true);
            return 0;
        }
    put_words(k, f, name, a[0], &frames[1], 1);
    put_words(k, f, name, a[1], &frames[2], 1);
    return 0;
}

// RtlCaptureStackBackTrace(FramesToSkip, FramesToCapture, BackTrace, BackTraceHash): the count captured
// (a USHORT); the hash, when asked, is the sum of the addresses captured.
static uint64_t RtlCaptureStackBackTrace(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    const char *name = "RtlCaptureStackBackTrace";
    if ((uint64_t)a[0] + a[1] >= STACK_CAPTURE_LIMIT)
        return 0;
    uint32_t frames[STACK_CAPTURE_LIMIT];
    uint32_t total = walk(k, f, frames, a[0] + a[1]);
    uint32_t n = total > a[0] ? total - a[0] : 0;
    if (!put_words(k, f, name, a[2], frames + a[0], n))
        return 0;
    uint32_t hash = 0;
    for (uint32_t i = 0; i < n; i++)
        hash += frames[a[0] + i];
    if (a[3] && !put_words(k, f, name, a[3], &hash, 1))
        return 0;
    return n;
}

// RtlWalkFrameChain(Callers, Count, Flags): the count stored. The console has a single processor mode,
// so Flags (user-mode stack on NT) selects nothing.
static uint64_t RtlWalkFrameChain(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint32_t frames[STACK_WALK_MAX];
    uint32_t n = walk(k, f, frames, a[1] < STACK_WALK_MAX ? a[1] : STACK_WALK_MAX);
    return put_words(k, f, "RtlWalkFrameChain", a[0], frames, n) ? n : 0;
}

void nc_rtl_stack_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "RtlGetCallersAddress", RtlGetCallersAddress);
    nc_kernel_impl(kernel, "RtlCaptureStackBackTrace", RtlCaptureStackBackTrace);
    nc_kernel_impl(kernel, "RtlWalkFrameChain", RtlWalkFrameChain);
}
