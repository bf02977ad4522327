/* Refers to every kernel export that xbox.h declares. The import library has a symbol only for the
 * convention and argument size that the kernel's export table gives, so a wrong declaration in xbox.h
 * fails this program's link. Run on the console, it prints the bound import addresses. */
#include "xbox.h"

int main(void)
{
    const void *imports[] = {
        (const void *)DbgPrint,
        (const void *)KeBugCheck,
        (const void *)KeBugCheckEx,
        (const void *)HalReturnToFirmware,
        (const void *)KeQueryPerformanceCounter,
        (const void *)KeQueryPerformanceFrequency,
        (const void *)KeQueryInterruptTime,
        (const void *)KeQuerySystemTime,
        (const void *)KeStallExecutionProcessor,
        (const void *)KeDelayExecutionThread,
        (const void *)&KeTickCount,
        (const void *)KeInitializeEvent,
        (const void *)KeSetEvent,
        (const void *)KeResetEvent,
        (const void *)KeWaitForSingleObject,
        (const void *)NtCreateEvent,
        (const void *)NtSetEvent,
        (const void *)NtClearEvent,
        (const void *)NtWaitForSingleObject,
        (const void *)NtWaitForSingleObjectEx,
        (const void *)NtClose,
        (const void *)KeInitializeTimerEx,
        (const void *)KeSetTimer,
        (const void *)KeCancelTimer,
        (const void *)KeInitializeDpc,
        (const void *)PsCreateSystemThreadEx,
        (const void *)PsTerminateSystemThread,
        (const void *)NtYieldExecution,
        (const void *)KeGetCurrentThread,
        (const void *)KeGetCurrentIrql,
        (const void *)KfRaiseIrql,
        (const void *)KfLowerIrql,
        (const void *)InterlockedIncrement,
        (const void *)InterlockedDecrement,
        (const void *)InterlockedExchange,
        (const void *)InterlockedCompareExchange,
        (const void *)NtAllocateVirtualMemory,
        (const void *)NtFreeVirtualMemory,
        (const void *)MmAllocateContiguousMemory,
        (const void *)MmFreeContiguousMemory,
        (const void *)ExAllocatePool,
        (const void *)ExFreePool,
        (const void *)RtlInitAnsiString,
        (const void *)NtCreateFile,
        (const void *)NtOpenFile,
        (const void *)NtReadFile,
        (const void *)NtWriteFile,
    };
    for (ULONG i = 0; i < sizeof imports / sizeof imports[0]; i++)
        DbgPrint("import %u at %p\n", i, imports[i]);
    return 0;
}
