// I/O request packets: IRPs in guest memory, the requests built from them, calling a driver with one
// (the title's own drivers through their dispatch routines, the kernel's disk, partition and DVD devices
// on the host) and completing one, with its completion routines run from the bottom of the stack up.
//
// A chain of guest calls inside one request (completion routines one after another, a synchronous
// request's dispatch and then its wait) is driven by a step record on the guest stack: each guest call
// returns through the IRP step stub (service operation 1012), which reads the record at ESP and takes
// the next step. Nothing of a request in progress lives outside guest memory, so a savestate taken in
// the middle of one needs nothing more, and driver stacks nest as deep as the guest stack allows.
//
// IRP (96 bytes, then StackCount stack locations): i16 Type 6, u16 Size, u32 Flags, ThreadListEntry at 8,
// IoStatus {u32 Status, u32 Information} at 0x10, i8 StackCount at 0x18, i8 CurrentLocation at 0x19, u8
// PendingReturned, u8 Cancel, UserIosb at 0x1C, UserEvent at 0x20, UserApcRoutine and UserApcContext at
// 0x24, UserBuffer at 0x2C, SegmentArray at 0x30, LockedBufferLength at 0x34, Tail at 0x38: the device
// queue entry (or DriverContext[5]), Thread at 0x4C, ListEntry at 0x50, CurrentStackLocation at 0x58,
// OriginalFileObject at 0x5C.
//
// IO_STACK_LOCATION (36 bytes): u8 MajorFunction, MinorFunction, Flags, Control; Parameters (16 bytes:
// Read/Write {Length, BufferOffset, u64 ByteOffset}, DeviceIoControl {OutputBufferLength, InputBuffer,
// InputBufferLength, IoControlCode}); DeviceObject at 20, FileObject at 24, CompletionRoutine at 28,
// Context at 32.
//
// DRIVER_OBJECT: DriverStartIo at 0, DriverDeleteDevice, DriverDismountVolume, then MajorFunction[14]
// at 12. DEVICE_OBJECT: as io_dir.cpp makes it (DriverObject at 8, CurrentIrp at 16, the device queue at
// 40, StartIoKey at 68); the kernel's own devices have no driver object.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcFrame;
struct NcKernel;

#define NC_IRP_BYTES 0x60u
#define NC_IRP_STACK_BYTES 36u
#define NC_IRP_TYPE 6
#define NC_IRP_FLAGS 0x04u
#define NC_IRP_THREAD_LIST 0x08u
#define NC_IRP_STATUS 0x10u
#define NC_IRP_INFORMATION 0x14u
#define NC_IRP_STACK_COUNT 0x18u
#define NC_IRP_CURRENT 0x19u
#define NC_IRP_PENDING 0x1Au
#define NC_IRP_CANCEL 0x1Bu
#define NC_IRP_USER_IOSB 0x1Cu
#define NC_IRP_USER_EVENT 0x20u
#define NC_IRP_USER_BUFFER 0x2Cu
#define NC_IRP_QUEUE_ENTRY 0x38u
#define NC_IRP_THREAD 0x4Cu
#define NC_IRP_STACK_LOCATION 0x58u
#define NC_IRP_FILE_OBJECT 0x5Cu

#define NC_IRP_MJ_READ 2u
#define NC_IRP_MJ_WRITE 3u
#define NC_IRP_MJ_DEVICE_CONTROL 10u
#define NC_IRP_MJ_INTERNAL_DEVICE_CONTROL 11u
#define NC_IRP_MJ_COUNT 14u

#define NC_DRIVER_START_IO 0u
#define NC_DRIVER_MAJOR 12u
#define NC_DEVICE_DRIVER 8u
#define NC_DEVICE_CURRENT_IRP 16u
#define NC_DEVICE_STACK_SIZE 30u
#define NC_DEVICE_QUEUE 40u

#define NC_STATUS_MORE_PROCESSING_REQUIRED 0xC0000016u

// Calls target(args) in the guest as a stdcall routine that returns to ret with ESP at esp_after: the
// frame is written just below esp_after. False (the guest stopped) when the stack is not mapped there.
bool nc_irp_guest_call(NcKernel *k, NcFrame *frame, uint32_t target, const uint32_t *args, uint32_t n,
                       uint32_t ret, uint32_t esp_after);
// Where a kernel call in progress returns to, and its ESP after the return.
void nc_irp_call_return(NcKernel *k, NcFrame *frame, uint32_t *ret, uint32_t *esp_after);

// From an export: calls target(args) at IRQL irql; when it returns, the IRQL it had goes back and the
// export returns to its caller. False when the guest stopped.
bool nc_irp_call_raised(NcKernel *k, NcFrame *frame, uint32_t target, const uint32_t *args, uint32_t n,
                        uint8_t irql);

// Service operation 1012: a guest routine called by a request step returned.
void nc_io_irp_step(NcKernel *k, NcFrame *frame);

// Binds the IRP, request-building, driver-call and completion exports.
void nc_io_irp_register(NcKernel *k);
