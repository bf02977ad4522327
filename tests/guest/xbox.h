/* Guest SDK: the console kernel's types and the exports that the guest test programs call.
 *
 * Every export is imported by ordinal from xboxkrnl.exe through the import library built from the
 * kernel's export table. A declaration whose calling convention or argument size disagrees with that
 * table names a symbol the library does not have, so such a mistake fails the link (sdk/imports.c links
 * against everything declared here). Structures that the kernel reads in guest memory have the
 * console's layout, checked below.
 */
#ifndef OMBRIX_GUEST_XBOX_H
#define OMBRIX_GUEST_XBOX_H

#define NTAPI __stdcall
#define FASTCALL __fastcall
#define NTKERNELAPI __declspec(dllimport)
#define NTNORETURN __declspec(noreturn)

typedef void VOID;
typedef void *PVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef unsigned char BOOLEAN;
typedef short CSHORT;
typedef char CCHAR;
typedef unsigned short USHORT;
typedef unsigned short WCHAR;
typedef long LONG;
typedef unsigned long ULONG;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef ULONG ULONG_PTR;
typedef ULONG SIZE_T;
typedef LONG NTSTATUS;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef PVOID HANDLE;
typedef const CHAR *PCSZ;
typedef LONG *PLONG;
typedef ULONG *PULONG;
typedef UCHAR *PUCHAR;
typedef USHORT *PUSHORT;
typedef SIZE_T *PSIZE_T;
typedef HANDLE *PHANDLE;

#define TRUE 1
#define FALSE 0
#define NULL ((void *)0)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102)
#define STATUS_PENDING ((NTSTATUS)0x00000103)
#define NT_SUCCESS(status) ((NTSTATUS)(status) >= 0)

#define KernelMode 0
#define UserMode 1

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

/* Counted 8-bit strings; the console names objects and files with them. */
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    CHAR *Buffer;
} STRING, ANSI_STRING, OBJECT_STRING, *PSTRING, *PANSI_STRING, *POBJECT_STRING;

typedef struct _OBJECT_ATTRIBUTES {
    HANDLE RootDirectory;
    POBJECT_STRING ObjectName;
    ULONG Attributes;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_CASE_INSENSITIVE 0x40

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

/* Dispatcher objects, in the console kernel's layout. */
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT;

typedef struct _KDPC *PKDPC;
typedef VOID(NTAPI *PKDEFERRED_ROUTINE)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                        PVOID SystemArgument2);

typedef struct _KDPC {
    CSHORT Type;
    UCHAR Inserted;
    UCHAR Padding;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
} KDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULONGLONG DueTime;
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;
} KTIMER, *PKTIMER;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE;

/* A critical section embeds a synchronization event; OwningThread is the owner's thread object. */
typedef struct _RTL_CRITICAL_SECTION {
    KEVENT Event;
    LONG LockCount;
    LONG RecursionCount;
    PVOID OwningThread;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;

/* A reader-writer lock: a synchronization event for writers, a semaphore for readers. */
typedef struct _ERWLOCK {
    LONG LockCount;
    ULONG WritersWaitingCount;
    ULONG ReadersWaitingCount;
    ULONG ReadersEntryCount;
    KEVENT WriterEvent;
    KSEMAPHORE ReaderSemaphore;
} ERWLOCK, *PERWLOCK;

_Static_assert(sizeof(KEVENT) == 16, "KEVENT layout");
_Static_assert(sizeof(RTL_CRITICAL_SECTION) == 28 && __builtin_offsetof(RTL_CRITICAL_SECTION, LockCount) == 16,
               "RTL_CRITICAL_SECTION layout");
_Static_assert(sizeof(ERWLOCK) == 52 && __builtin_offsetof(ERWLOCK, ReaderSemaphore) == 32, "ERWLOCK layout");
_Static_assert(sizeof(KDPC) == 28 && __builtin_offsetof(KDPC, DeferredRoutine) == 12, "KDPC layout");
_Static_assert(sizeof(KTIMER) == 40 && __builtin_offsetof(KTIMER, Dpc) == 32, "KTIMER layout");
_Static_assert(sizeof(OBJECT_ATTRIBUTES) == 12 && sizeof(IO_STATUS_BLOCK) == 8, "I/O record layout");

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _FIRMWARE_REENTRY {
    HalHaltRoutine,
    HalRebootRoutine,
    HalQuickRebootRoutine,
    HalKdRebootRoutine,
    HalFatalErrorRebootRoutine,
} FIRMWARE_REENTRY;

typedef VOID(NTAPI *PKSTART_ROUTINE)(PVOID StartContext);
typedef VOID(NTAPI *PKSYSTEM_ROUTINE)(PKSTART_ROUTINE StartRoutine, PVOID StartContext);
typedef VOID(NTAPI *PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

/* Access, sharing and open options of the file exports. */
#define SYNCHRONIZE 0x00100000
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define DELETE 0x00010000
#define FILE_SHARE_READ 0x1
#define FILE_SHARE_WRITE 0x2
#define FILE_SHARE_DELETE 0x4
#define FILE_SUPERSEDE 0
#define FILE_OPEN 1
#define FILE_CREATE 2
#define FILE_OVERWRITE_IF 5
#define FILE_SYNCHRONOUS_IO_NONALERT 0x20
#define FILE_NON_DIRECTORY_FILE 0x40
#define FILE_ATTRIBUTE_NORMAL 0x80

/* Virtual memory. */
#define MEM_COMMIT 0x1000
#define MEM_RESERVE 0x2000
#define MEM_DECOMMIT 0x4000
#define MEM_RELEASE 0x8000
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04

/* What NtQueryVirtualMemory reports about the pages from an address on. */
typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    ULONG AllocationProtect;
    SIZE_T RegionSize;
    ULONG State;
    ULONG Protect;
    ULONG Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

_Static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 28, "MEMORY_BASIC_INFORMATION layout");

/* Debugging and stopping. */
NTKERNELAPI ULONG __cdecl DbgPrint(const CHAR *Format, ...);
/* The kernel's printf family: the snprintf forms return -1 when the text does not fit, and store the
 * terminator only where it has room. */
NTKERNELAPI int __cdecl RtlSprintf(CHAR *Buffer, const CHAR *Format, ...);
NTKERNELAPI int __cdecl RtlSnprintf(CHAR *Buffer, SIZE_T BufferSize, const CHAR *Format, ...);
NTKERNELAPI int __cdecl RtlVsprintf(CHAR *Buffer, const CHAR *Format, __builtin_va_list ArgList);
NTKERNELAPI int __cdecl RtlVsnprintf(CHAR *Buffer, SIZE_T BufferSize, const CHAR *Format, __builtin_va_list ArgList);
/* Count units between a port and a buffer, as REP INS and REP OUTS move them. */
NTKERNELAPI VOID NTAPI READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
NTKERNELAPI VOID NTAPI READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
NTKERNELAPI VOID NTAPI READ_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count);
NTKERNELAPI VOID NTAPI WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
NTKERNELAPI VOID NTAPI WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
NTKERNELAPI VOID NTAPI WRITE_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count);
/* The SMC's scratch register (one byte), which SMBus command 0x0E of the SMC (address 0x20) reads. */
NTKERNELAPI NTSTATUS NTAPI HalWriteSMCScratchRegister(ULONG ScratchRegister);
NTKERNELAPI NTSTATUS NTAPI HalReadSMBusValue(UCHAR SlaveAddress, UCHAR CommandCode, BOOLEAN ReadWordValue,
                                            ULONG *DataValue);
/* A prompt goes to the debug output; with no debugger, nothing is read (0 characters). */
NTKERNELAPI ULONG NTAPI DbgPrompt(const CHAR *Prompt, CHAR *Response, ULONG MaximumResponseLength);
NTKERNELAPI VOID NTAPI DbgBreakPointWithStatus(ULONG Status);
NTKERNELAPI VOID NTAPI DbgLoadImageSymbols(PSTRING FileName, PVOID ImageBase, ULONG_PTR ProcessId);
NTKERNELAPI VOID NTAPI DbgUnLoadImageSymbols(PSTRING FileName, PVOID ImageBase, ULONG_PTR ProcessId);
/* The debug kit's memory: a retail console has none. WriteCheck returns the address when its page is there. */
NTKERNELAPI PVOID NTAPI MmDbgAllocateMemory(SIZE_T NumberOfBytes, ULONG Protect);
NTKERNELAPI ULONG NTAPI MmDbgFreeMemory(PVOID BaseAddress, SIZE_T NumberOfBytes);
NTKERNELAPI ULONG NTAPI MmDbgQueryAvailablePages(VOID);
NTKERNELAPI PVOID NTAPI MmDbgWriteCheck(PVOID VirtualAddress, PVOID Opaque);
NTKERNELAPI VOID NTAPI MmDbgReleaseAddress(PVOID VirtualAddress, PVOID Opaque);
NTKERNELAPI NTSTATUS NTAPI FscInvalidateIdleBlocks(VOID);
NTKERNELAPI NTNORETURN VOID NTAPI KeBugCheck(ULONG BugCheckCode);
NTKERNELAPI NTNORETURN VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2,
                                               ULONG_PTR Parameter3, ULONG_PTR Parameter4);
NTKERNELAPI NTNORETURN VOID NTAPI HalReturnToFirmware(FIRMWARE_REENTRY Routine);
/* The SMBus; the system management controller is at address 0x20. */
NTKERNELAPI NTSTATUS NTAPI HalWriteSMBusValue(UCHAR Address, UCHAR Command, BOOLEAN WriteWord, ULONG Value);

/* Time. */
NTKERNELAPI ULONGLONG NTAPI KeQueryPerformanceCounter(VOID);
NTKERNELAPI ULONGLONG NTAPI KeQueryPerformanceFrequency(VOID);
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
NTKERNELAPI extern volatile ULONG KeTickCount;

/* Events and waits. */
NTKERNELAPI VOID NTAPI KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG NTAPI KeSetEvent(PKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeResetEvent(PKEVENT Event);
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI NtCreateEvent(PHANDLE EventHandle, POBJECT_ATTRIBUTES ObjectAttributes,
                                         EVENT_TYPE EventType, BOOLEAN InitialState);
NTKERNELAPI NTSTATUS NTAPI NtSetEvent(HANDLE EventHandle, PLONG PreviousState);
NTKERNELAPI NTSTATUS NTAPI NtClearEvent(HANDLE EventHandle);
NTKERNELAPI NTSTATUS NTAPI NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI NtWaitForSingleObjectEx(HANDLE Handle, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                   PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI NtClose(HANDLE Handle);

/* Object directories ("\??" holds the drive letters), listed one entry a call. */
typedef struct _OBJECT_DIRECTORY_INFORMATION {
    OBJECT_STRING Name;
    ULONG Type;
} OBJECT_DIRECTORY_INFORMATION, *POBJECT_DIRECTORY_INFORMATION;
_Static_assert(sizeof(OBJECT_DIRECTORY_INFORMATION) == 12, "directory entry layout");
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001A)
NTKERNELAPI NTSTATUS NTAPI NtOpenDirectoryObject(PHANDLE DirectoryHandle, POBJECT_ATTRIBUTES ObjectAttributes);
NTKERNELAPI NTSTATUS NTAPI NtQueryDirectoryObject(HANDLE DirectoryHandle, PVOID Buffer, ULONG Length,
                                                  BOOLEAN RestartScan, PULONG Context, PULONG ReturnLength);
/* No directory is made: an existing one opens with OBJ_OPENIF (STATUS_OBJECT_NAME_EXISTS), else collides. */
#define OBJ_OPENIF 0x80
NTKERNELAPI NTSTATUS NTAPI NtCreateDirectoryObject(PHANDLE DirectoryHandle, POBJECT_ATTRIBUTES ObjectAttributes);
/* Handles by name (object directories and links) and by pointer; ObjectType NULL accepts any type. */
NTKERNELAPI NTSTATUS NTAPI ObOpenObjectByName(POBJECT_ATTRIBUTES ObjectAttributes, PVOID ObjectType,
                                              PVOID ParseContext, PHANDLE Handle);
NTKERNELAPI NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, PVOID ObjectType, PHANDLE Handle);
/* Clears the permanent flag (bit 1 of the header's Flags word, the one before the body). */
NTKERNELAPI VOID NTAPI ObMakeTemporaryObject(PVOID Object);

/* Semaphores, mutants and waits on several objects. */
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PVOID OwnerThread;
    BOOLEAN Abandoned;
} KMUTANT, *PKMUTANT;
_Static_assert(sizeof(KMUTANT) == 32 && __builtin_offsetof(KMUTANT, OwnerThread) == 24, "KMUTANT layout");

typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED ((NTSTATUS)0xC0000047)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
typedef struct _KWAIT_BLOCK *PKWAIT_BLOCK;

NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                          BOOLEAN Wait);
NTKERNELAPI VOID NTAPI KeInitializeMutant(PKMUTANT Mutant, BOOLEAN InitialOwner);
NTKERNELAPI LONG NTAPI KeReleaseMutant(PKMUTANT Mutant, KPRIORITY Increment, BOOLEAN Abandoned, BOOLEAN Wait);
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                    BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
NTKERNELAPI NTSTATUS NTAPI NtCreateSemaphore(PHANDLE SemaphoreHandle, POBJECT_ATTRIBUTES ObjectAttributes,
                                             LONG InitialCount, LONG MaximumCount);
NTKERNELAPI NTSTATUS NTAPI NtReleaseSemaphore(HANDLE SemaphoreHandle, LONG ReleaseCount, PLONG PreviousCount);
NTKERNELAPI NTSTATUS NTAPI NtCreateMutant(PHANDLE MutantHandle, POBJECT_ATTRIBUTES ObjectAttributes,
                                          BOOLEAN InitialOwner);
NTKERNELAPI NTSTATUS NTAPI NtReleaseMutant(HANDLE MutantHandle, PLONG PreviousCount);
NTKERNELAPI NTSTATUS NTAPI NtWaitForMultipleObjectsEx(ULONG Count, HANDLE Handles[], WAIT_TYPE WaitType,
                                                      KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                      PLARGE_INTEGER Timeout);

/* The state of an event, semaphore or mutant named by handle; KeSetEventBoostPriority sets an event and
 * tells which waiting thread took it. */
typedef struct _EVENT_BASIC_INFORMATION {
    EVENT_TYPE EventType;
    LONG EventState;
} EVENT_BASIC_INFORMATION, *PEVENT_BASIC_INFORMATION;
typedef struct _SEMAPHORE_BASIC_INFORMATION {
    LONG CurrentCount;
    LONG MaximumCount;
} SEMAPHORE_BASIC_INFORMATION, *PSEMAPHORE_BASIC_INFORMATION;
typedef struct _MUTANT_BASIC_INFORMATION {
    LONG CurrentCount;
    BOOLEAN OwnedByCaller;
    BOOLEAN AbandonedState;
} MUTANT_BASIC_INFORMATION, *PMUTANT_BASIC_INFORMATION;
_Static_assert(sizeof(EVENT_BASIC_INFORMATION) == 8 && sizeof(MUTANT_BASIC_INFORMATION) == 8,
               "query record layout");
NTKERNELAPI NTSTATUS NTAPI NtQueryEvent(HANDLE EventHandle, PEVENT_BASIC_INFORMATION EventInformation);
NTKERNELAPI NTSTATUS NTAPI NtQuerySemaphore(HANDLE SemaphoreHandle, PSEMAPHORE_BASIC_INFORMATION SemaphoreInformation);
NTKERNELAPI NTSTATUS NTAPI NtQueryMutant(HANDLE MutantHandle, PMUTANT_BASIC_INFORMATION MutantInformation);
NTKERNELAPI VOID NTAPI KeSetEventBoostPriority(PKEVENT Event, PVOID *Thread);
NTKERNELAPI NTSTATUS NTAPI NtSuspendThread(HANDLE ThreadHandle, ULONG *PreviousSuspendCount);
NTKERNELAPI NTSTATUS NTAPI NtResumeThread(HANDLE ThreadHandle, ULONG *PreviousSuspendCount);

/* Timers and DPCs. */
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PKDPC Dpc);
NTKERNELAPI BOOLEAN NTAPI KeIsExecutingDpc(VOID);
typedef VOID(NTAPI *PTIMER_APC_ROUTINE)(PVOID TimerContext, ULONG TimerLowValue, LONG TimerHighValue);
typedef struct _TIMER_BASIC_INFORMATION {
    LARGE_INTEGER RemainingTime;
    BOOLEAN TimerState;
} TIMER_BASIC_INFORMATION, *PTIMER_BASIC_INFORMATION;
NTKERNELAPI NTSTATUS NTAPI NtCreateTimer(PHANDLE TimerHandle, POBJECT_ATTRIBUTES ObjectAttributes, TIMER_TYPE TimerType);
NTKERNELAPI NTSTATUS NTAPI NtSetTimerEx(HANDLE TimerHandle, PLARGE_INTEGER DueTime, PTIMER_APC_ROUTINE TimerApcRoutine,
                                       KPROCESSOR_MODE ApcMode, PVOID TimerContext, BOOLEAN ResumeTimer, LONG Period,
                                       BOOLEAN *PreviousState);
NTKERNELAPI NTSTATUS NTAPI NtCancelTimer(HANDLE TimerHandle, BOOLEAN *CurrentState);
NTKERNELAPI NTSTATUS NTAPI NtQueryTimer(HANDLE TimerHandle, PTIMER_BASIC_INFORMATION TimerInformation);

/* Asynchronous procedure calls: they run only while their thread waits alertably. */
typedef struct _KAPC *PKAPC;
typedef VOID(NTAPI *PKNORMAL_ROUTINE)(PVOID NormalContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef VOID(NTAPI *PKKERNEL_ROUTINE)(PKAPC Apc, PKNORMAL_ROUTINE *NormalRoutine, PVOID *NormalContext,
                                      PVOID *SystemArgument1, PVOID *SystemArgument2);
typedef VOID(NTAPI *PKRUNDOWN_ROUTINE)(PKAPC Apc);
typedef struct _KAPC {
    CSHORT Type;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
    PVOID Thread;
    LIST_ENTRY ApcListEntry;
    PKKERNEL_ROUTINE KernelRoutine;
    PKRUNDOWN_ROUTINE RundownRoutine;
    PKNORMAL_ROUTINE NormalRoutine;
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
} KAPC;
_Static_assert(sizeof(KAPC) == 40 && __builtin_offsetof(KAPC, NormalRoutine) == 24, "KAPC layout");
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
NTKERNELAPI VOID NTAPI KeInitializeApc(PKAPC Apc, PVOID Thread, PKKERNEL_ROUTINE KernelRoutine,
                                       PKRUNDOWN_ROUTINE RundownRoutine, PKNORMAL_ROUTINE NormalRoutine,
                                       KPROCESSOR_MODE ProcessorMode, PVOID NormalContext);
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueApc(PKAPC Apc, PVOID SystemArgument1, PVOID SystemArgument2,
                                           KPRIORITY Increment);
NTKERNELAPI NTSTATUS NTAPI NtQueueApcThread(HANDLE ThreadHandle, PKNORMAL_ROUTINE ApcRoutine, PVOID ApcRoutineContext,
                                            PVOID ApcStatusBlock, PVOID ApcReserved);
NTKERNELAPI BOOLEAN NTAPI KeTestAlertThread(KPROCESSOR_MODE AlertMode);

/* Threads. */
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThreadEx(PHANDLE ThreadHandle, ULONG ThreadExtensionSize,
                                                  ULONG KernelStackSize, ULONG TlsDataSize, PHANDLE ThreadId,
                                                  PKSTART_ROUTINE StartRoutine, PVOID StartContext,
                                                  BOOLEAN CreateSuspended, BOOLEAN DebuggerThread,
                                                  PKSYSTEM_ROUTINE SystemRoutine);
NTKERNELAPI NTNORETURN VOID NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI NTSTATUS NTAPI NtYieldExecution(VOID);
/* ObjectType NULL accepts any type; the reference is the caller's to drop with ObfDereferenceObject. */
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, PVOID ObjectType, PVOID *ReturnedObject);
NTKERNELAPI VOID FASTCALL ObfDereferenceObject(PVOID Object);
NTKERNELAPI PVOID NTAPI KeGetCurrentThread(VOID);
/* The plain thread start: no extension, the default stack, no TLS, running at once. */
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, PHANDLE ThreadId, PKSTART_ROUTINE StartRoutine,
                                                PVOID StartContext, BOOLEAN DebuggerThread);
typedef struct _PS_STATISTICS {
    ULONG Length; /* 12, set by the caller */
    ULONG ThreadCount;
    ULONG HandleCount;
} PS_STATISTICS, *PPS_STATISTICS;
NTKERNELAPI NTSTATUS NTAPI PsQueryStatistics(PPS_STATISTICS ProcessStatistics);
/* Up to eight routines, called in each thread made afterwards as it starts (Create TRUE) and ends. */
typedef VOID(NTAPI *PCREATE_THREAD_NOTIFY_ROUTINE)(PVOID Thread, HANDLE ThreadId, BOOLEAN Create);
NTKERNELAPI NTSTATUS NTAPI PsSetCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE NotifyRoutine);
/* A reference more on an object body (PointerCount + 1); ObjectType NULL accepts any type. */
NTKERNELAPI VOID FASTCALL ObfReferenceObject(PVOID Object);
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, PVOID ObjectType);
/* Alerts end an alertable wait with STATUS_ALERTED; the resume form also takes one suspension off. The
 * process is the thread object's word at +0x44. */
NTKERNELAPI BOOLEAN NTAPI KeAlertThread(PVOID Thread, KPROCESSOR_MODE AlertMode);
NTKERNELAPI ULONG NTAPI KeAlertResumeThread(PVOID Thread);
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityProcess(PVOID Process, KPRIORITY BasePriority);

/* Thread priorities; Thread is a thread object (KeGetCurrentThread, ObReferenceObjectByHandle). */
NTKERNELAPI LONG NTAPI KeSetBasePriorityThread(PVOID Thread, LONG Increment);
NTKERNELAPI LONG NTAPI KeQueryBasePriorityThread(PVOID Thread);
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityThread(PVOID Thread, KPRIORITY Priority);
NTKERNELAPI ULONG NTAPI KeSetDisableBoostThread(PVOID Thread, ULONG Disable);
NTKERNELAPI VOID NTAPI KeBoostPriorityThread(PVOID Thread, KPRIORITY Increment);

/* Critical sections and reader-writer locks. */
NTKERNELAPI VOID NTAPI RtlInitializeCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);
NTKERNELAPI VOID NTAPI RtlEnterCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);
NTKERNELAPI VOID NTAPI RtlLeaveCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);
NTKERNELAPI BOOLEAN NTAPI RtlTryEnterCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);
NTKERNELAPI VOID NTAPI RtlEnterCriticalSectionAndRegion(PRTL_CRITICAL_SECTION CriticalSection);
NTKERNELAPI VOID NTAPI RtlLeaveCriticalSectionAndRegion(PRTL_CRITICAL_SECTION CriticalSection);
NTKERNELAPI VOID NTAPI ExInitializeReadWriteLock(PERWLOCK ReadWriteLock);
NTKERNELAPI VOID NTAPI ExAcquireReadWriteLockExclusive(PERWLOCK ReadWriteLock);
NTKERNELAPI VOID NTAPI ExAcquireReadWriteLockShared(PERWLOCK ReadWriteLock);
NTKERNELAPI VOID NTAPI ExReleaseReadWriteLock(PERWLOCK ReadWriteLock);

/* IRQL and interlocked operations. */
NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToSynchLevel(VOID);
NTKERNELAPI KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
NTKERNELAPI VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
NTKERNELAPI LONG FASTCALL InterlockedIncrement(volatile LONG *Addend);
NTKERNELAPI LONG FASTCALL InterlockedDecrement(volatile LONG *Addend);
NTKERNELAPI LONG FASTCALL InterlockedExchange(volatile LONG *Target, LONG Value);
NTKERNELAPI LONG FASTCALL InterlockedExchangeAdd(volatile LONG *Addend, LONG Increment);
NTKERNELAPI LONG FASTCALL InterlockedCompareExchange(volatile LONG *Destination, LONG Exchange, LONG Comparand);

/* Interlocked lists and 64-bit counters. An S-list header is {Next, Depth, Sequence}; the LIST_ENTRY
 * inserts return the entry that was first (last) and the remove the one taken, NULL for an empty list. */
typedef ULONG KSPIN_LOCK, *PKSPIN_LOCK;
typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;
typedef union _SLIST_HEADER {
    ULONGLONG Alignment;
    struct {
        SINGLE_LIST_ENTRY Next;
        USHORT Depth;
        USHORT Sequence;
    };
} SLIST_HEADER, *PSLIST_HEADER;
_Static_assert(sizeof(SLIST_HEADER) == 8, "SLIST_HEADER layout");
NTKERNELAPI PSINGLE_LIST_ENTRY FASTCALL InterlockedPushEntrySList(PSLIST_HEADER ListHead,
                                                                  PSINGLE_LIST_ENTRY ListEntry);
NTKERNELAPI PSINGLE_LIST_ENTRY FASTCALL InterlockedPopEntrySList(PSLIST_HEADER ListHead);
NTKERNELAPI PSINGLE_LIST_ENTRY FASTCALL InterlockedFlushSList(PSLIST_HEADER ListHead);
NTKERNELAPI LARGE_INTEGER NTAPI ExInterlockedAddLargeInteger(PLARGE_INTEGER Addend, LARGE_INTEGER Increment,
                                                             PKSPIN_LOCK Lock);
NTKERNELAPI VOID FASTCALL ExInterlockedAddLargeStatistic(PLARGE_INTEGER Addend, ULONG Increment);
NTKERNELAPI LONGLONG FASTCALL ExInterlockedCompareExchange64(volatile LONGLONG *Destination, LONGLONG *Exchange,
                                                             LONGLONG *Comperand);
NTKERNELAPI PLIST_ENTRY FASTCALL ExfInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry);
NTKERNELAPI PLIST_ENTRY FASTCALL ExfInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry);
NTKERNELAPI PLIST_ENTRY FASTCALL ExfInterlockedRemoveHeadList(PLIST_ENTRY ListHead);

/* Kernel queues. A thread works for the queue it last removed from; at most MaximumCount of a queue's
 * threads take entries while none of them waits. KeRemoveQueue returns the entry, or a status in its place
 * (STATUS_TIMEOUT, STATUS_USER_APC); KeRundownQueue the entries left, as a ring without the head. */
typedef struct _KQUEUE {
    DISPATCHER_HEADER Header;
    LIST_ENTRY EntryListHead;
    ULONG CurrentCount;
    ULONG MaximumCount;
    LIST_ENTRY ThreadListHead;
} KQUEUE, *PKQUEUE;
_Static_assert(sizeof(KQUEUE) == 40 && __builtin_offsetof(KQUEUE, ThreadListHead) == 32, "KQUEUE layout");
NTKERNELAPI VOID NTAPI KeInitializeQueue(PKQUEUE Queue, ULONG Count);
NTKERNELAPI LONG NTAPI KeInsertQueue(PKQUEUE Queue, PLIST_ENTRY Entry);
NTKERNELAPI LONG NTAPI KeInsertHeadQueue(PKQUEUE Queue, PLIST_ENTRY Entry);
NTKERNELAPI PLIST_ENTRY NTAPI KeRemoveQueue(PKQUEUE Queue, KPROCESSOR_MODE WaitMode, PLARGE_INTEGER Timeout);
NTKERNELAPI PLIST_ENTRY NTAPI KeRundownQueue(PKQUEUE Queue);

/* I/O completion ports: packets of four values on a kernel queue. */
typedef struct _IO_COMPLETION_BASIC_INFORMATION {
    LONG Depth;
} IO_COMPLETION_BASIC_INFORMATION, *PIO_COMPLETION_BASIC_INFORMATION;
NTKERNELAPI NTSTATUS NTAPI NtCreateIoCompletion(PHANDLE IoCompletionHandle, ACCESS_MASK DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes, ULONG Count);
NTKERNELAPI NTSTATUS NTAPI NtSetIoCompletion(HANDLE IoCompletionHandle, PVOID KeyContext, PVOID ApcContext,
                                             NTSTATUS IoStatus, ULONG_PTR IoStatusInformation);
NTKERNELAPI NTSTATUS NTAPI NtRemoveIoCompletion(HANDLE IoCompletionHandle, PVOID *KeyContext, PVOID *ApcContext,
                                                PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI NtQueryIoCompletion(HANDLE IoCompletionHandle,
                                               PIO_COMPLETION_BASIC_INFORMATION IoCompletionInformation);
NTKERNELAPI NTSTATUS NTAPI IoSetIoCompletion(PVOID IoCompletion, PVOID KeyContext, PVOID ApcContext,
                                             NTSTATUS IoStatus, ULONG_PTR IoStatusInformation);

/* Device queues: an idle queue turns busy and does not queue the entry (FALSE); a busy one queues it
 * (TRUE), by arrival or by key. The removals return NULL and turn the queue idle once it is empty. */
typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    UCHAR Size;
    BOOLEAN Busy;
    LIST_ENTRY DeviceListHead;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;
typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;
_Static_assert(sizeof(KDEVICE_QUEUE) == 12 && sizeof(KDEVICE_QUEUE_ENTRY) == 16, "device queue layout");
NTKERNELAPI VOID NTAPI KeInitializeDeviceQueue(PKDEVICE_QUEUE DeviceQueue);
NTKERNELAPI BOOLEAN NTAPI KeInsertDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry);
NTKERNELAPI BOOLEAN NTAPI KeInsertByKeyDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry,
                                                   ULONG SortKey);
NTKERNELAPI PKDEVICE_QUEUE_ENTRY NTAPI KeRemoveDeviceQueue(PKDEVICE_QUEUE DeviceQueue);
NTKERNELAPI PKDEVICE_QUEUE_ENTRY NTAPI KeRemoveByKeyDeviceQueue(PKDEVICE_QUEUE DeviceQueue, ULONG SortKey);
NTKERNELAPI BOOLEAN NTAPI KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE DeviceQueue,
                                                   PKDEVICE_QUEUE_ENTRY DeviceQueueEntry);

/* I/O request packets, drivers and devices. A request's stack locations follow its 96 bytes; the
 * current one moves down as a driver passes the request on and back up as it completes. */
#define IRP_MJ_READ 0x02
#define IRP_MJ_WRITE 0x03
#define IRP_MJ_DEVICE_CONTROL 0x0A
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0B
#define IRP_MJ_MAXIMUM_FUNCTION 0x0D
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define FILE_DEVICE_UNKNOWN 0x22
struct _DEVICE_OBJECT;
struct _IRP;
typedef NTSTATUS(NTAPI *PDRIVER_DISPATCH)(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef VOID(NTAPI *PDRIVER_STARTIO)(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef NTSTATUS(NTAPI *PIO_COMPLETION_ROUTINE)(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp,
                                                PVOID Context);
typedef struct _DRIVER_OBJECT {
    PDRIVER_STARTIO DriverStartIo;
    PVOID DriverDeleteDevice;
    PVOID DriverDismountVolume;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    struct _DEVICE_OBJECT *MountedOrSelfDevice;
    struct _IRP *CurrentIrp;
    ULONG Flags;
    PVOID DeviceExtension;
    UCHAR DeviceType;
    UCHAR StartIoFlags;
    CHAR StackSize;
    BOOLEAN DeletePending;
    ULONG SectorSize;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KEVENT DeviceLock;
    ULONG StartIoKey;
} DEVICE_OBJECT, *PDEVICE_OBJECT;
#pragma pack(push, 4) /* as the console's headers pack it: the 64-bit offset on a 4-byte boundary */
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG Length;
            ULONG BufferOffset;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG OutputBufferLength;
            PVOID InputBuffer;
            ULONG InputBufferLength;
            ULONG IoControlCode;
        } DeviceIoControl;
        struct {
            PVOID Argument1, Argument2, Argument3, Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PVOID FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
#pragma pack(pop)
typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    ULONG Flags;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserApcRoutine;
    PVOID UserApcContext;
    PVOID UserBuffer;
    PVOID SegmentArray;
    ULONG LockedBufferLength;
    union {
        KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
        PVOID DriverContext[5];
    } Tail;
    PVOID Thread;
    LIST_ENTRY ListEntry;
    PIO_STACK_LOCATION CurrentStackLocation;
    PVOID OriginalFileObject;
} IRP, *PIRP;
_Static_assert(sizeof(IO_STACK_LOCATION) == 36 && __builtin_offsetof(IO_STACK_LOCATION, CompletionRoutine) == 28,
               "stack location layout");
_Static_assert(sizeof(IRP) == 96 && __builtin_offsetof(IRP, CurrentStackLocation) == 0x58, "IRP layout");
_Static_assert(sizeof(DEVICE_OBJECT) == 72 && __builtin_offsetof(DEVICE_OBJECT, DeviceQueue) == 40,
               "device object layout");
static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->CurrentStackLocation;
}
static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->CurrentStackLocation - 1;
}
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          POBJECT_STRING DeviceName, ULONG DeviceType, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT *DeviceObject);
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize);
NTKERNELAPI VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
NTKERNELAPI PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                     ULONG Length, PLARGE_INTEGER StartingOffset,
                                                     PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                    ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                                     ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                     PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI NTSTATUS NTAPI IoSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                   ULONG Length, PLARGE_INTEGER StartingOffset);
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
NTKERNELAPI VOID NTAPI IoMarkIrpMustComplete(PIRP Irp);
NTKERNELAPI VOID NTAPI IoQueueThreadIrp(PIRP Irp);
NTKERNELAPI NTSTATUS NTAPI IoInvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID NTAPI IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key);
NTKERNELAPI VOID NTAPI IoStartNextPacket(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID NTAPI IoStartNextPacketByKey(PDEVICE_OBJECT DeviceObject, ULONG Key);
/* Objects a driver makes: a body of a type behind the object header, then a handle and its name. */
NTKERNELAPI NTSTATUS NTAPI ObCreateObject(PVOID ObjectType, POBJECT_ATTRIBUTES ObjectAttributes, ULONG ObjectBodySize,
                                          PVOID *Object);
NTKERNELAPI NTSTATUS NTAPI ObInsertObject(PVOID Object, POBJECT_ATTRIBUTES ObjectAttributes, ULONG ObjectPointerBias,
                                          PHANDLE Handle);
/* Software interrupts at APC_LEVEL (1) and DISPATCH_LEVEL (2), and the dispatcher lock's release. */
NTKERNELAPI VOID FASTCALL HalRequestSoftwareInterrupt(KIRQL RequestIrql);
NTKERNELAPI VOID FASTCALL HalClearSoftwareInterrupt(KIRQL RequestIrql);
NTKERNELAPI VOID FASTCALL KiUnlockDispatcherDatabase(KIRQL OldIrql);

/* Memory. */
NTKERNELAPI NTSTATUS NTAPI NtAllocateVirtualMemory(PVOID *BaseAddress, ULONG_PTR ZeroBits, PSIZE_T RegionSize,
                                                   ULONG AllocationType, ULONG Protect);
NTKERNELAPI NTSTATUS NTAPI NtFreeVirtualMemory(PVOID *BaseAddress, PSIZE_T RegionSize, ULONG FreeType);
NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes);
NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemoryEx(SIZE_T NumberOfBytes, ULONG_PTR LowestAcceptableAddress,
                                                    ULONG_PTR HighestAcceptableAddress, ULONG_PTR Alignment,
                                                    ULONG Protect);
NTKERNELAPI SIZE_T NTAPI MmQueryAllocationSize(PVOID BaseAddress);
NTKERNELAPI ULONG_PTR NTAPI MmGetPhysicalAddress(PVOID BaseAddress);
NTKERNELAPI BOOLEAN NTAPI MmIsAddressValid(PVOID VirtualAddress);
NTKERNELAPI NTSTATUS NTAPI NtQueryVirtualMemory(PVOID BaseAddress, PMEMORY_BASIC_INFORMATION MemoryInformation);
NTKERNELAPI NTSTATUS NTAPI NtProtectVirtualMemory(PVOID *BaseAddress, PSIZE_T RegionSize, ULONG NewProtect,
                                                  ULONG *OldProtect);
NTKERNELAPI VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress);
NTKERNELAPI PVOID NTAPI ExAllocatePool(SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);
/* The memory manager's figures. */
typedef struct _MM_STATISTICS {
    ULONG Length;
    ULONG TotalPhysicalPages;
    ULONG AvailablePages;
    ULONG VirtualMemoryBytesCommitted;
    ULONG VirtualMemoryBytesReserved;
    ULONG CachePagesCommitted;
    ULONG PoolPagesCommitted;
    ULONG StackPagesCommitted;
    ULONG ImagePagesCommitted;
} MM_STATISTICS;
NTKERNELAPI NTSTATUS NTAPI MmQueryStatistics(MM_STATISTICS *MemoryStatistics);

/* Relaunch: a quick reboot (HalReturnToFirmware(HalQuickRebootRoutine)) starts the program that the
 * launch data page names; LaunchDataPage points to the page, and the next program finds it there.
 * Contiguous memory kept with MmPersistContiguousMemory survives the reboot at the same address, and
 * the AV saved data address passes to the next program. */
typedef struct _LAUNCH_DATA_PAGE {
    ULONG LaunchDataType;
    ULONG TitleId;
    CHAR LaunchPath[520]; /* "\Device\CdRom0;next.xbe": ';' separates the folder from the file */
    ULONG Flags;
    UCHAR Pad[492];
    UCHAR LaunchData[3072];
} LAUNCH_DATA_PAGE, *PLAUNCH_DATA_PAGE;
_Static_assert(sizeof(LAUNCH_DATA_PAGE) == 4096 && __builtin_offsetof(LAUNCH_DATA_PAGE, LaunchData) == 1024,
               "LAUNCH_DATA_PAGE layout");

NTKERNELAPI extern PLAUNCH_DATA_PAGE LaunchDataPage;
NTKERNELAPI VOID NTAPI MmPersistContiguousMemory(PVOID BaseAddress, SIZE_T NumberOfBytes, BOOLEAN Persist);
NTKERNELAPI PVOID NTAPI AvGetSavedDataAddress(VOID);
NTKERNELAPI VOID NTAPI AvSetSavedDataAddress(PVOID Address);
NTKERNELAPI VOID NTAPI AvSendTVEncoderOption(PVOID RegisterBase, ULONG Option, ULONG Param, ULONG *Result);
NTKERNELAPI ULONG NTAPI AvSetDisplayMode(PVOID RegisterBase, ULONG Step, ULONG Mode, ULONG Format, ULONG Pitch,
                                         ULONG FrameBuffer);

/* Files. */
NTKERNELAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
NTKERNELAPI NTSTATUS NTAPI NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                        PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                        ULONG CreateDisposition, ULONG CreateOptions);
NTKERNELAPI NTSTATUS NTAPI NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                      ULONG ShareAccess, ULONG OpenOptions);
NTKERNELAPI NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                      PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                      PLARGE_INTEGER ByteOffset);
NTKERNELAPI NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                       PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                       ULONG Length, PLARGE_INTEGER ByteOffset);
/* File information by handle (classes: 4 basic, 5 standard, 10 rename, 13 delete on close, 14 position,
 * 20 end of file, 34 network open) and listings (class 1, one entry a call with a mask). */
typedef struct _FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    OBJECT_STRING FileName;
} FILE_RENAME_INFORMATION;
NTKERNELAPI NTSTATUS NTAPI NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                  PVOID FileInformation, ULONG Length, ULONG FileInformationClass);
NTKERNELAPI NTSTATUS NTAPI NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                PVOID FileInformation, ULONG Length, ULONG FileInformationClass);
NTKERNELAPI NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                                PVOID FileInformation, ULONG Length, ULONG FileInformationClass,
                                                POBJECT_STRING FileMask, BOOLEAN RestartScan);

/* The I/O manager's open: NtCreateFile with Options (IO_CHECK_CREATE_PARAMETERS checks the arguments,
 * IO_OPEN_TARGET_DIRECTORY opens the folder holding the entry, Information then FILE_EXISTS 4 or
 * FILE_DOES_NOT_EXIST 5). */
#define IO_OPEN_TARGET_DIRECTORY 0x4
#define IO_CHECK_CREATE_PARAMETERS 0x200
NTKERNELAPI NTSTATUS NTAPI IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                        PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                        ULONG Disposition, ULONG CreateOptions, ULONG Options);
/* A write from whole pages, one a segment; Length whole sectors, the file opened without intermediate
 * buffering. */
typedef union _FILE_SEGMENT_ELEMENT {
    PVOID Buffer;
    ULONG Alignment;
} FILE_SEGMENT_ELEMENT, *PFILE_SEGMENT_ELEMENT;
NTKERNELAPI NTSTATUS NTAPI NtWriteFileGather(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                             PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                             PFILE_SEGMENT_ELEMENT SegmentArray, ULONG Length,
                                             PLARGE_INTEGER ByteOffset);
/* File information by file object (ObReferenceObjectByHandle of a file handle). */
NTKERNELAPI NTSTATUS NTAPI IoQueryFileInformation(PVOID FileObject, ULONG FileInformationClass, ULONG Length,
                                                  PVOID FileInformation, PULONG ReturnedLength);
/* A driver's record of the sharing of an open file, and the file objects' access flags (byte 2). */
typedef struct _SHARE_ACCESS {
    UCHAR OpenCount;
    UCHAR Readers;
    UCHAR Writers;
    UCHAR Deleters;
    UCHAR SharedRead;
    UCHAR SharedWrite;
    UCHAR SharedDelete;
} SHARE_ACCESS, *PSHARE_ACCESS;
NTKERNELAPI NTSTATUS NTAPI IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PVOID FileObject,
                                              PSHARE_ACCESS ShareAccess, BOOLEAN Update);
NTKERNELAPI VOID NTAPI IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PVOID FileObject,
                                        PSHARE_ACCESS ShareAccess);
NTKERNELAPI VOID NTAPI IoRemoveShareAccess(PVOID FileObject, PSHARE_ACCESS ShareAccess);
/* Device objects by name, and the dismount of the volume on one. */
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByName(POBJECT_STRING ObjectName, ULONG Attributes, PVOID ObjectType,
                                                   PVOID ParseContext, PVOID *Object);
NTKERNELAPI NTSTATUS NTAPI IoDismountVolume(PVOID DeviceObject);

/* Opens or creates a file or folder by its object path, for synchronous I/O, sharing what share says
 * (FILE_SHARE_ bits). */
static inline NTSTATUS xbox_open_shared(HANDLE *h, const char *path, ACCESS_MASK access, ULONG share,
                                        ULONG disposition, ULONG options)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, 0x40};
    IO_STATUS_BLOCK iosb;
    RtlInitAnsiString(&name, path);
    return NtCreateFile(h, access | SYNCHRONIZE, &oa, &iosb, 0, FILE_ATTRIBUTE_NORMAL, share, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT);
}

/* The same, sharing nothing. */
static inline NTSTATUS xbox_open_file(HANDLE *h, const char *path, ACCESS_MASK access, ULONG disposition,
                                      ULONG options)
{
    return xbox_open_shared(h, path, access, 0, disposition, options);
}

/* Generic rights mapped to specific ones: {GenericRead, GenericWrite, GenericExecute, GenericAll}. */
typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;
NTKERNELAPI VOID NTAPI RtlMapGenericMask(ACCESS_MASK *AccessMask, PGENERIC_MAPPING GenericMapping);

/* Runtime library: counted strings, case, integers, status codes and calendar fields. Strings that the
 * conversions allocate (Allocate TRUE) go back with RtlFreeAnsiString or RtlFreeUnicodeString. */
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    WCHAR *Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef struct _TIME_FIELDS {
    CSHORT Year;
    CSHORT Month;
    CSHORT Day;
    CSHORT Hour;
    CSHORT Minute;
    CSHORT Second;
    CSHORT Milliseconds;
    CSHORT Weekday;
} TIME_FIELDS, *PTIME_FIELDS;

_Static_assert(sizeof(UNICODE_STRING) == 8 && sizeof(TIME_FIELDS) == 16, "runtime-library record layout");

NTKERNELAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, const WCHAR *SourceString);
NTKERNELAPI LONG NTAPI RtlCompareString(const STRING *String1, const STRING *String2, BOOLEAN CaseInSensitive);
NTKERNELAPI BOOLEAN NTAPI RtlEqualString(const STRING *String1, const STRING *String2, BOOLEAN CaseInSensitive);
NTKERNELAPI VOID NTAPI RtlCopyString(PSTRING DestinationString, const STRING *SourceString);
NTKERNELAPI NTSTATUS NTAPI RtlAppendStringToString(PSTRING Destination, const STRING *Source);
NTKERNELAPI VOID NTAPI RtlUpperString(PSTRING DestinationString, const STRING *SourceString);
NTKERNELAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTKERNELAPI NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                                  const UNICODE_STRING *SourceString, BOOLEAN AllocateDestinationString);
NTKERNELAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                        const STRING *SourceString, BOOLEAN AllocateDestinationString);
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PSTRING DestinationString,
                                                        const UNICODE_STRING *SourceString,
                                                        BOOLEAN AllocateDestinationString);
NTKERNELAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
NTKERNELAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTKERNELAPI NTSTATUS NTAPI RtlCharToInteger(PCSZ String, ULONG Base, ULONG *Value);
NTKERNELAPI NTSTATUS NTAPI RtlIntegerToChar(ULONG Value, ULONG Base, LONG OutputLength, CHAR *String);
NTKERNELAPI ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);
/* 8-bit (Latin-1) <-> UTF-16 conversions: as many characters as both sides hold; units above 0xFF
 * become '?'. RtlCreateUnicodeString's copy goes back with RtlFreeUnicodeString. */
NTKERNELAPI NTSTATUS NTAPI RtlMultiByteToUnicodeN(WCHAR *UnicodeString, ULONG MaxBytesInUnicodeString,
                                                  PULONG BytesInUnicodeString, const CHAR *MultiByteString,
                                                  ULONG BytesInMultiByteString);
NTKERNELAPI NTSTATUS NTAPI RtlMultiByteToUnicodeSize(PULONG BytesInUnicodeString, const CHAR *MultiByteString,
                                                     ULONG BytesInMultiByteString);
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeToMultiByteN(CHAR *MultiByteString, ULONG MaxBytesInMultiByteString,
                                                  PULONG BytesInMultiByteString, const WCHAR *UnicodeString,
                                                  ULONG BytesInUnicodeString);
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeToMultiByteSize(PULONG BytesInMultiByteString, const WCHAR *UnicodeString,
                                                     ULONG BytesInUnicodeString);
NTKERNELAPI WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
NTKERNELAPI NTSTATUS NTAPI RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString,
                                                    const UNICODE_STRING *SourceString,
                                                    BOOLEAN AllocateDestinationString);
NTKERNELAPI BOOLEAN NTAPI RtlCreateUnicodeString(PUNICODE_STRING DestinationString, const WCHAR *SourceString);

/* 64-bit arithmetic. The divide is unsigned (Remainder may be NULL); the magic divide multiplies the
 * dividend's magnitude by a reciprocal and keeps the high 64 bits, shifted. */
typedef CHAR CCHAR;
NTKERNELAPI LARGE_INTEGER NTAPI RtlExtendedIntegerMultiply(LARGE_INTEGER Multiplicand, LONG Multiplier);
NTKERNELAPI LARGE_INTEGER NTAPI RtlExtendedLargeIntegerDivide(LARGE_INTEGER Dividend, ULONG Divisor,
                                                              PULONG Remainder);
NTKERNELAPI LARGE_INTEGER NTAPI RtlExtendedMagicDivide(LARGE_INTEGER Dividend, LARGE_INTEGER MagicDivisor,
                                                       CCHAR ShiftCount);

/* Stack walks over the chain of EBP frames (the caller first) and the title's own failure reports,
 * which stop the console. */
NTKERNELAPI VOID NTAPI RtlGetCallersAddress(PVOID *CallersAddress, PVOID *CallersCaller);
NTKERNELAPI USHORT NTAPI RtlCaptureStackBackTrace(ULONG FramesToSkip, ULONG FramesToCapture, PVOID *BackTrace,
                                                  PULONG BackTraceHash);
NTKERNELAPI ULONG NTAPI RtlWalkFrameChain(PVOID *Callers, ULONG Count, ULONG Flags);
NTKERNELAPI VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, CHAR *Message);
NTKERNELAPI VOID NTAPI RtlRip(PVOID ApiName, PVOID Expression, PVOID Message);
NTKERNELAPI VOID NTAPI RtlTimeToTimeFields(const LARGE_INTEGER *Time, PTIME_FIELDS TimeFields);
NTKERNELAPI BOOLEAN NTAPI RtlTimeFieldsToTime(const TIME_FIELDS *TimeFields, PLARGE_INTEGER Time);

/* Runtime library: single characters and blocks of memory. */
NTKERNELAPI CHAR NTAPI RtlLowerChar(CHAR Character);
NTKERNELAPI CHAR NTAPI RtlUpperChar(CHAR Character);
NTKERNELAPI VOID NTAPI RtlZeroMemory(PVOID Destination, SIZE_T Length);
NTKERNELAPI VOID NTAPI RtlFillMemory(PVOID Destination, ULONG Length, UCHAR Fill);
NTKERNELAPI VOID NTAPI RtlFillMemoryUlong(PVOID Destination, SIZE_T Length, ULONG Pattern);
NTKERNELAPI VOID NTAPI RtlMoveMemory(PVOID Destination, const VOID *Source, SIZE_T Length);
NTKERNELAPI SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

/* Structured exceptions: __try/__except/__finally (clang with -fms-extensions; the SDK's seh.c is the
 * handler they name) and the kernel's raise and unwind. Only calls raise inside a __try as the compiler
 * sees it, so a faulting access or divide belongs in a function of its own. */
#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_UNWINDING 0x2
#define EXCEPTION_EXIT_UNWIND 0x4
#define EXCEPTION_NESTED_CALL 0x10
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005)
#define STATUS_INTEGER_DIVIDE_BY_ZERO ((NTSTATUS)0xC0000094)
#define GetExceptionCode _exception_code
#define GetExceptionInformation() ((PEXCEPTION_POINTERS)_exception_info())

typedef enum _EXCEPTION_DISPOSITION {
    ExceptionContinueExecution,
    ExceptionContinueSearch,
    ExceptionNestedException,
    ExceptionCollidedUnwind,
} EXCEPTION_DISPOSITION;

typedef struct _EXCEPTION_RECORD {
    NTSTATUS ExceptionCode;
    ULONG ExceptionFlags;
    struct _EXCEPTION_RECORD *ExceptionRecord;
    PVOID ExceptionAddress;
    ULONG NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

typedef struct _CONTEXT {
    ULONG ContextFlags;
    UCHAR FloatSave[516];
    ULONG Edi, Esi, Ebx, Edx, Ecx, Eax, Ebp, Eip, SegCs, EFlags, Esp, SegSs;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

/* A registration on the chain at FS:[0] (the KPCR's first word); Next is (PVOID)-1 at the end. */
typedef EXCEPTION_DISPOSITION(__cdecl *PEXCEPTION_ROUTINE)(PEXCEPTION_RECORD ExceptionRecord, PVOID EstablisherFrame,
                                                           PCONTEXT ContextRecord, PVOID DispatcherContext);
typedef struct _EXCEPTION_REGISTRATION_RECORD {
    struct _EXCEPTION_REGISTRATION_RECORD *Next;
    PEXCEPTION_ROUTINE Handler;
} EXCEPTION_REGISTRATION_RECORD, *PEXCEPTION_REGISTRATION_RECORD;

_Static_assert(sizeof(EXCEPTION_RECORD) == 80 && sizeof(CONTEXT) == 568 && __builtin_offsetof(CONTEXT, Edi) == 520,
               "exception record layout");

NTKERNELAPI VOID NTAPI RtlRaiseException(PEXCEPTION_RECORD ExceptionRecord);
NTKERNELAPI VOID NTAPI RtlUnwind(PVOID TargetFrame, PVOID TargetIp, PEXCEPTION_RECORD ExceptionRecord,
                                 PVOID ReturnValue);
NTKERNELAPI VOID NTAPI ExRaiseException(PEXCEPTION_RECORD ExceptionRecord);
/* A noncontinuable exception of that code, raised at the caller's return address. */
NTKERNELAPI VOID NTAPI RtlRaiseStatus(NTSTATUS Status);
NTKERNELAPI VOID NTAPI ExRaiseStatus(NTSTATUS Status);
/* The caller's integer and control registers as they stand after the call (ContextFlags 0x10003). */
NTKERNELAPI VOID NTAPI RtlCaptureContext(PCONTEXT ContextRecord);

/* Interrupt objects: line L has vector 48 + L and IRQL 26 - L. */
typedef struct _KINTERRUPT *PKINTERRUPT;
typedef BOOLEAN(NTAPI *PKSERVICE_ROUTINE)(PKINTERRUPT Interrupt, PVOID ServiceContext);
typedef BOOLEAN(NTAPI *PKSYNCHRONIZE_ROUTINE)(PVOID SynchronizeContext);
typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;

typedef struct _KINTERRUPT {
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    ULONG BusInterruptLevel;
    ULONG Irql;
    BOOLEAN Connected;
    BOOLEAN ShareVector;
    UCHAR Mode;
    UCHAR Padding;
    ULONG ServiceCount;
    ULONG DispatchCode[22];
} KINTERRUPT;
_Static_assert(__builtin_offsetof(KINTERRUPT, Connected) == 16, "KINTERRUPT layout");

NTKERNELAPI ULONG NTAPI HalGetInterruptVector(ULONG BusInterruptLevel, KIRQL *Irql);
/* The network card's PHY: the link state (0 without link) and its (re)start. */
NTKERNELAPI ULONG NTAPI PhyGetLinkState(BOOLEAN Verify);
NTKERNELAPI NTSTATUS NTAPI PhyInitialize(BOOLEAN ForceReset, PVOID Parameter2);
NTKERNELAPI VOID NTAPI KeInitializeInterrupt(PKINTERRUPT Interrupt, PKSERVICE_ROUTINE ServiceRoutine,
                                             PVOID ServiceContext, ULONG Vector, KIRQL Irql,
                                             KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector);
NTKERNELAPI BOOLEAN NTAPI KeConnectInterrupt(PKINTERRUPT Interrupt);
NTKERNELAPI BOOLEAN NTAPI KeDisconnectInterrupt(PKINTERRUPT Interrupt);
/* Unmasking and masking a line (BusInterruptLevel as HalGetInterruptVector takes it). */
NTKERNELAPI VOID NTAPI HalEnableSystemInterrupt(ULONG BusInterruptLevel, KINTERRUPT_MODE InterruptMode);
NTKERNELAPI VOID NTAPI HalDisableSystemInterrupt(ULONG BusInterruptLevel);
NTKERNELAPI BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                                 PVOID SynchronizeContext);
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);

/* Cryptography. The state buffers are the kernel's: 96 bytes of SHA-1 context, 258 of RC4 state, a
 * 128-byte DES or (cipher XC_SERVICE_DES3) 384-byte triple DES key table. Operation 1 encrypts, 0 decrypts. */
#define XC_SERVICE_DES 0
#define XC_SERVICE_DES3 1
#define XC_SHA_CONTEXT_BYTES 96
#define XC_RC4_STATE_BYTES 258
NTKERNELAPI VOID NTAPI XcSHAInit(UCHAR *Context);
NTKERNELAPI VOID NTAPI XcSHAUpdate(UCHAR *Context, const UCHAR *Input, ULONG InputLength);
NTKERNELAPI VOID NTAPI XcSHAFinal(UCHAR *Context, UCHAR *Digest);
NTKERNELAPI VOID NTAPI XcHMAC(const UCHAR *Key, ULONG KeyLength, const UCHAR *Input1, ULONG Input1Length,
                              const UCHAR *Input2, ULONG Input2Length, UCHAR *Digest);
NTKERNELAPI VOID NTAPI XcRC4Key(UCHAR *State, ULONG KeyLength, const UCHAR *Key);
NTKERNELAPI VOID NTAPI XcRC4Crypt(UCHAR *State, ULONG Length, UCHAR *Data);
NTKERNELAPI VOID NTAPI XcDESKeyParity(UCHAR *Key, ULONG Length);
NTKERNELAPI VOID NTAPI XcKeyTable(ULONG Cipher, UCHAR *KeyTable, const UCHAR *Key);
NTKERNELAPI VOID NTAPI XcBlockCrypt(ULONG Cipher, UCHAR *Output, const UCHAR *Input, const UCHAR *KeyTable,
                                    ULONG Operation);
/* RSA with the console's key blobs: "RSA1" {magic, modulus bytes L, bits, 0, public exponent} and the
 * modulus; "RSA2" the same header, the modulus, the primes, their exponents and the coefficient (L/2 bytes
 * each) and the private exponent (L bytes). Numbers are little-endian. */
NTKERNELAPI ULONG NTAPI XcPKEncPublic(const UCHAR *PublicKey, const UCHAR *Input, UCHAR *Output);
NTKERNELAPI ULONG NTAPI XcPKDecPrivate(const UCHAR *PrivateKey, const UCHAR *Input, UCHAR *Output);
NTKERNELAPI VOID NTAPI XcBlockCryptCBC(ULONG Cipher, ULONG Length, UCHAR *Output, const UCHAR *Input,
                                       const UCHAR *KeyTable, ULONG Operation, UCHAR *Feedback);

/* Non-volatile settings: the console's EEPROM by setting index. Type 4 is a 32-bit value, 3 bytes. */
#define XC_TIMEZONE_BIAS 0
#define XC_LANGUAGE 7
#define XC_VIDEO_FLAGS 8
#define XC_AUDIO_FLAGS 9
#define XC_DVD_REGION 18
#define XC_MAX_OS 255
#define XC_FACTORY_SERIAL_NUMBER 256
#define XC_FACTORY_ETHERNET_ADDR 257
#define XC_FACTORY_AV_REGION 259
#define XC_FACTORY_GAME_REGION 260
#define XC_MAX_ALL 0xFFFF
#define REG_BINARY 3
#define REG_DWORD 4
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
NTKERNELAPI NTSTATUS NTAPI ExQueryNonVolatileSetting(ULONG ValueIndex, ULONG *Type, PVOID Value, ULONG ValueLength,
                                                     ULONG *ResultLength);
NTKERNELAPI NTSTATUS NTAPI ExSaveNonVolatileSetting(ULONG ValueIndex, ULONG Type, const VOID *Value,
                                                    ULONG ValueLength);

/* The SDK's start-up code calls main and, when it returns, prints its result and halts the console. */
int main(void);

/* The compiler calls these for block copies and clears; the SDK provides them. */
void *memcpy(void *dst, const void *src, SIZE_T n);
void *memmove(void *dst, const void *src, SIZE_T n);
void *memset(void *dst, int c, SIZE_T n);
int memcmp(const void *a, const void *b, SIZE_T n);

#endif
