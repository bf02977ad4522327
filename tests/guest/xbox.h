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

_Static_assert(sizeof(KEVENT) == 16, "KEVENT layout");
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
#define FILE_SHARE_READ 0x1
#define FILE_OPEN 1
#define FILE_CREATE 2
#define FILE_OVERWRITE_IF 5
#define FILE_SYNCHRONOUS_IO_NONALERT 0x20
#define FILE_NON_DIRECTORY_FILE 0x40
#define FILE_ATTRIBUTE_NORMAL 0x80

/* Virtual memory. */
#define MEM_COMMIT 0x1000
#define MEM_RESERVE 0x2000
#define MEM_RELEASE 0x8000
#define PAGE_READWRITE 0x04

/* Debugging and stopping. */
NTKERNELAPI ULONG __cdecl DbgPrint(const CHAR *Format, ...);
NTKERNELAPI NTNORETURN VOID NTAPI KeBugCheck(ULONG BugCheckCode);
NTKERNELAPI NTNORETURN VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2,
                                               ULONG_PTR Parameter3, ULONG_PTR Parameter4);
NTKERNELAPI NTNORETURN VOID NTAPI HalReturnToFirmware(FIRMWARE_REENTRY Routine);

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

/* Timers and DPCs. */
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);

/* Threads. */
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThreadEx(PHANDLE ThreadHandle, ULONG ThreadExtensionSize,
                                                  ULONG KernelStackSize, ULONG TlsDataSize, PHANDLE ThreadId,
                                                  PKSTART_ROUTINE StartRoutine, PVOID StartContext,
                                                  BOOLEAN CreateSuspended, BOOLEAN DebuggerThread,
                                                  PKSYSTEM_ROUTINE SystemRoutine);
NTKERNELAPI NTNORETURN VOID NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI NTSTATUS NTAPI NtYieldExecution(VOID);
NTKERNELAPI PVOID NTAPI KeGetCurrentThread(VOID);

/* IRQL and interlocked operations. */
NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
NTKERNELAPI KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
NTKERNELAPI VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
NTKERNELAPI LONG FASTCALL InterlockedIncrement(volatile LONG *Addend);
NTKERNELAPI LONG FASTCALL InterlockedDecrement(volatile LONG *Addend);
NTKERNELAPI LONG FASTCALL InterlockedExchange(volatile LONG *Target, LONG Value);
NTKERNELAPI LONG FASTCALL InterlockedCompareExchange(volatile LONG *Destination, LONG Exchange, LONG Comparand);

/* Memory. */
NTKERNELAPI NTSTATUS NTAPI NtAllocateVirtualMemory(PVOID *BaseAddress, ULONG_PTR ZeroBits, PSIZE_T RegionSize,
                                                   ULONG AllocationType, ULONG Protect);
NTKERNELAPI NTSTATUS NTAPI NtFreeVirtualMemory(PVOID *BaseAddress, PSIZE_T RegionSize, ULONG FreeType);
NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress);
NTKERNELAPI PVOID NTAPI ExAllocatePool(SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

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

/* The SDK's start-up code calls main and, when it returns, prints its result and halts the console. */
int main(void);

/* The compiler calls these for block copies and clears; the SDK provides them. */
void *memcpy(void *dst, const void *src, SIZE_T n);
void *memmove(void *dst, const void *src, SIZE_T n);
void *memset(void *dst, int c, SIZE_T n);
int memcmp(const void *a, const void *b, SIZE_T n);

#endif
