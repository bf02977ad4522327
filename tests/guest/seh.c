/* The exception handler that the compiler names in every function with __try (_except_handler3), written
 * for the frame the compiler lays out: below the frame pointer it keeps its exception registration
 * {Next, Handler, ScopeTable, TryLevel}, the saved stack pointer at registration - 8 and the exception
 * pointers at registration - 4. The scope table has one entry per __try, {EnclosingLevel, Filter, Handler};
 * a null Filter marks a __finally, whose Handler is the __finally funclet. */
#include "xbox.h"

typedef struct _SEH_SCOPE {
    LONG EnclosingLevel;
    PVOID Filter;
    PVOID Handler;
} SEH_SCOPE;

typedef struct _SEH_FRAME {
    struct _SEH_FRAME *Next;
    PVOID Handler;
    const SEH_SCOPE *ScopeTable;
    LONG TryLevel;
} SEH_FRAME;

#define SEH_TOP_LEVEL (-1)

int seh_call_funclet(PVOID funclet, PVOID frame);
NTNORETURN void seh_enter_handler(PVOID handler, PVOID frame);

static PVOID frame_pointer(SEH_FRAME *reg)
{
    return (UCHAR *)reg + 16;
}

/* Runs the __finally blocks of reg's function from its current __try level out to (not including) stop. */
static void local_unwind(SEH_FRAME *reg, LONG stop)
{
    while (reg->TryLevel != SEH_TOP_LEVEL && reg->TryLevel != stop) {
        const SEH_SCOPE *scope = &reg->ScopeTable[reg->TryLevel];
        reg->TryLevel = scope->EnclosingLevel;
        if (!scope->Filter)
            seh_call_funclet(scope->Handler, frame_pointer(reg));
    }
}

EXCEPTION_DISPOSITION __cdecl _except_handler3(PEXCEPTION_RECORD record, PVOID establisher, PCONTEXT context,
                                               PVOID dispatcher_context)
{
    SEH_FRAME *reg = establisher;
    (void)dispatcher_context;
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        local_unwind(reg, SEH_TOP_LEVEL);
        return ExceptionContinueSearch;
    }
    EXCEPTION_POINTERS pointers = {record, context};
    ((PEXCEPTION_POINTERS *)reg)[-1] = &pointers;
    for (LONG level = reg->TryLevel; level != SEH_TOP_LEVEL; level = reg->ScopeTable[level].EnclosingLevel) {
        const SEH_SCOPE *scope = &reg->ScopeTable[level];
        if (!scope->Filter)
            continue;
        int verdict = seh_call_funclet(scope->Filter, frame_pointer(reg));
        if (verdict < 0)
            return ExceptionContinueExecution;
        if (verdict > 0) {
            /* The frames above this one run their __finally blocks, then this one's inner levels do. */
            RtlUnwind(reg, NULL, record, NULL);
            local_unwind(reg, level);
            reg->TryLevel = scope->EnclosingLevel;
            seh_enter_handler(scope->Handler, frame_pointer(reg));
        }
    }
    return ExceptionContinueSearch;
}
