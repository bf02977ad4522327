// Structured exception handling: RtlRaiseException (and ExRaiseException), RtlRaiseStatus (and
// ExRaiseStatus), RtlUnwind and RtlCaptureContext, the dispatch through the guest's chain
// of exception registrations (KPCR + 0) with guest handlers called in guest code, the service ops 1015 to
// 1017 through which those handlers return, and processor exceptions of guest code (access violations,
// divide errors) turned into the guest's own exceptions.
//
// Threads: the guest-CPU thread only; an access violation reaches nc_seh_cpu_exception from the fault
// handler on that thread, synchronously, while translated code runs.
#pragma once

#include <cstdint>

struct NcKernel;
struct NcFrame;

// Guest layouts (console x86 conventions).
#define NC_SEH_END 0xFFFFFFFFu        // Next of the last registration
#define NC_SEH_RECORD_SIZE 80u        // EXCEPTION_RECORD
#define NC_SEH_CONTEXT_SIZE 568u      // CONTEXT
#define NC_CONTEXT_CONTROL 0x00010001u   // ContextFlags: i386 with EBP, EIP, CS, EFLAGS, ESP, SS
#define NC_CONTEXT_INTEGER 0x00010002u   // EDI, ESI, EBX, EDX, ECX, EAX
#define NC_CONTEXT_SEGMENTS 0x00010004u
#define NC_SEH_CTX_EDI 520u           // CONTEXT offsets of the integer registers
#define NC_SEH_CTX_ESI 524u
#define NC_SEH_CTX_EBX 528u
#define NC_SEH_CTX_EDX 532u
#define NC_SEH_CTX_ECX 536u
#define NC_SEH_CTX_EAX 540u
#define NC_SEH_CTX_EBP 544u
#define NC_SEH_CTX_EIP 548u
#define NC_SEH_CTX_EFLAGS 556u
#define NC_SEH_CTX_ESP 560u

// Exception codes and record flags.
#define NC_STATUS_ACCESS_VIOLATION 0xC0000005u
#define NC_STATUS_INTEGER_DIVIDE_BY_ZERO 0xC0000094u
#define NC_STATUS_PRIVILEGED_INSTRUCTION 0xC0000096u   // what a general-protection fault raises
#define NC_STATUS_UNWIND 0xC0000027u
#define NC_EXC_NONCONTINUABLE 0x1u
#define NC_EXC_UNWINDING 0x2u
#define NC_EXC_EXIT_UNWIND 0x4u
#define NC_EXC_STACK_INVALID 0x8u
#define NC_EXC_NESTED_CALL 0x10u

// Raises code (with count words of ExceptionInformation) for the guest instruction at the frame's EIP and
// starts its dispatch; false without a current thread. A stop it requests leaves the frame at the HLT stub.
// Service ops 1015 to 1017: a guest handler called by a dispatch or unwind returned.
void nc_seh_op(NcKernel *kernel, NcFrame *frame, uint32_t op);
bool nc_seh_cpu_exception(NcKernel *kernel, NcFrame *frame, uint32_t code, const uint32_t *info, uint32_t count);
