// IRPs on the host side: the guest frames IofCallDriver and IofCompleteRequest build (a dispatch routine
// as a tail call, completion routines returning through the step stub), requests to the kernel's own
// devices with buffers the guest does not have, and every pointer and size a title may get wrong.
#include "native/kernel/io_irp.h"

#include <string>

#include "native/kernel/io_file.h"
#include "native/kernel/object.h"
#include "tests/native/kernel/kernel_fixture.h"

#define UNMAPPED_VA 0x00500000u
#define DRIVER (KF_CODE_VA + 0x800)      // a driver object: StartIo, two unused words, MajorFunction[14]
#define DISPATCH 0x00301000u             // guest routines the frames name (never run here)
#define ROUTINE_LOW 0x00301100u
#define ROUTINE_HIGH 0x00301200u
#define IOSB (KF_CODE_VA + 0x900)
#define NAMES (KF_CODE_VA + 0xA00)
#define STATUS_ACCESS_VIOLATION 0xC0000005u

struct Irps : KernelFixture {
    uint32_t device = 0;

    void SetUp() override
    {
        KernelFixture::SetUp();
        put32(DRIVER + NC_DRIVER_MAJOR + 4 * NC_IRP_MJ_READ, DISPATCH);
        ASSERT_EQ(call_export("IoCreateDevice", {DRIVER, 0, 0, 0x22, 0, KF_CODE_VA}), 0u);
        device = get32(KF_CODE_VA);
    }

    // A fastcall export as the gate runs it: only the return address on the stack.
    uint64_t fastcall(const char *name, uint32_t ecx, uint32_t edx)
    {
        k->call_pop = 4;
        k->redirected = false;
        return call_export(name, {ecx, edx});
    }
    uint32_t word_at_esp(uint32_t i) { return get32(esp() + 4 * i); }
    uint32_t location(uint32_t irp, uint32_t i) { return irp + NC_IRP_BYTES + NC_IRP_STACK_BYTES * i; }
    uint32_t new_irp(uint32_t stack)
    {
        k->call_pop = 8;
        return (uint32_t)call_export("IoAllocateIrp", {stack});
    }
    uint32_t kernel_device(const char *path)
    {
        uint32_t len = (uint32_t)strlen(path);
        put32(NAMES, len | len << 16);
        put32(NAMES + 4, NAMES + 16);
        nc_guest_write(k->vm, NAMES + 16, path, len);
        EXPECT_EQ(call_export("ObReferenceObjectByName", {NAMES, 0, 0, 0, NAMES + 8}), 0u) << path;
        return get32(NAMES + 8);
    }
};

// The dispatch routine takes over the call: it returns straight to IofCallDriver's caller, with the IRP
// one location further down and that location naming the device.
TEST_F(Irps, IofCallDriverEntersTheDispatchRoutineAsATailCall)
{
    uint32_t irp = new_irp(2);
    nc_guest_put8(k->vm, location(irp, 1), NC_IRP_MJ_READ);
    uint32_t esp_after = KF_STACK_TOP - 4 * 2 - 4 + 4;
    fastcall("IofCallDriver", device, irp);
    ASSERT_FALSE(k->stop_requested) << k->stop_message;
    EXPECT_TRUE(k->redirected);
    EXPECT_EQ(nc_frame_eip(f), DISPATCH);
    EXPECT_EQ(esp(), esp_after - 12);
    EXPECT_EQ(word_at_esp(0), KF_CALLER);
    EXPECT_EQ(word_at_esp(1), device);
    EXPECT_EQ(word_at_esp(2), irp);
    EXPECT_EQ(nc_guest_u8(k->vm, irp + NC_IRP_CURRENT), 2u);
    EXPECT_EQ(get32(irp + NC_IRP_STACK_LOCATION), location(irp, 1));
    EXPECT_EQ(get32(location(irp, 1) + 20), device);
}

// Completion from the lower of two locations: its routine runs with the upper location's device; the upper
// one asks only for errors and is passed by. What the routine answers decides whether the status block is
// written and the IRP's owner gets it back.
TEST_F(Irps, CompletionRoutinesRunBottomUpAndMoreProcessingStopsTheWalk)
{
    struct Case {
        uint32_t answer;
        uint32_t iosb_status;
    } cases[] = {
        {0, 0},
        {NC_STATUS_MORE_PROCESSING_REQUIRED, 0x5555},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        uint32_t irp = new_irp(2), upper = KF_CODE_VA + 0x40;
        nc_guest_put8(k->vm, irp + NC_IRP_CURRENT, 1);
        put32(irp + NC_IRP_STACK_LOCATION, location(irp, 0));
        put32(irp + NC_IRP_STATUS, 0);
        put32(irp + NC_IRP_INFORMATION, 5);
        put32(irp + NC_IRP_USER_IOSB, IOSB);
        put32(IOSB, 0x5555);
        nc_guest_put8(k->vm, location(irp, 0) + 3, 0x40);   // SL_INVOKE_ON_SUCCESS
        put32(location(irp, 0) + 28, ROUTINE_LOW);
        put32(location(irp, 0) + 32, 0xC0);
        put32(location(irp, 1) + 20, upper);
        nc_guest_put8(k->vm, location(irp, 1) + 3, 0x80);   // SL_INVOKE_ON_ERROR
        put32(location(irp, 1) + 28, ROUTINE_HIGH);

        fastcall("IofCompleteRequest", irp, 0);
        ASSERT_FALSE(k->stop_requested) << k->stop_message;
        EXPECT_EQ(nc_frame_eip(f), ROUTINE_LOW);
        EXPECT_EQ(word_at_esp(0), k->irp_step_stub);
        EXPECT_EQ(word_at_esp(1), upper);
        EXPECT_EQ(word_at_esp(2), irp);
        EXPECT_EQ(word_at_esp(3), 0xC0u);
        EXPECT_EQ(get32(location(irp, 0) + 28), (uint32_t)ROUTINE_LOW) << "the routine stays; the rest is zeroed";
        EXPECT_EQ(nc_guest_u8(k->vm, location(irp, 0) + 3), 0u);

        // The routine returns (stdcall: its three arguments popped) with its answer.
        nc_frame_set_gpr(f, 4, esp() + 16);
        nc_frame_set_gpr(f, 0, c.answer);
        nc_io_irp_step(k, f);
        ASSERT_FALSE(k->stop_requested) << k->stop_message;
        EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
        EXPECT_EQ(esp(), KF_STACK_TOP - 4 * 2 - 4 + 4);
        EXPECT_EQ(get32(IOSB), c.iosb_status);
    }
}

// Requests to the kernel's devices with what the title should never hand them: the request completes
// with the status, nothing is touched outside the guest's memory.
TEST_F(Irps, KernelDeviceRequestsRefuseBuffersAndDevicesTheyCannotServe)
{
    struct Case {
        const char *device;
        uint32_t major, buffer, length, status;
    } cases[] = {
        {"\\Device\\Harddisk0\\Partition3", NC_IRP_MJ_READ, UNMAPPED_VA, 512, STATUS_ACCESS_VIOLATION},
        {"\\Device\\Harddisk0\\Partition3", NC_IRP_MJ_READ, 0xFFFFFF00u, 0x200, STATUS_ACCESS_VIOLATION},
        {"\\Device\\Harddisk0\\Partition3", NC_IRP_MJ_WRITE, KF_CODE_VA, 0x20000, STATUS_ACCESS_VIOLATION},
        {"\\Device\\Harddisk0\\Partition1", NC_IRP_MJ_READ, KF_CODE_VA, 512, NC_STATUS_INVALID_DEVICE_REQUEST},
        {"\\Device\\CdRom0", NC_IRP_MJ_READ, KF_CODE_VA, 2048, NC_STATUS_NO_MEDIA_IN_DEVICE},
        {"\\Device\\CdRom0", NC_IRP_MJ_DEVICE_CONTROL, KF_CODE_VA, 24, NC_STATUS_INVALID_DEVICE_REQUEST},
        {"\\Device\\Harddisk0\\Partition0", NC_IRP_MJ_DEVICE_CONTROL, KF_CODE_VA, 24,
         NC_STATUS_INVALID_DEVICE_REQUEST},   // control code 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.major));
        uint32_t dev = kernel_device(c.device);
        ASSERT_NE(dev, 0u);
        put32(KF_CODE_VA + 0x10, 0);
        put32(KF_CODE_VA + 0x14, 0);
        k->call_pop = 28;
        uint32_t irp = (uint32_t)call_export("IoBuildAsynchronousFsdRequest",
                                             {c.major, dev, c.buffer, c.length, KF_CODE_VA + 0x10, IOSB});
        ASSERT_NE(irp, 0u);
        put32(IOSB, 0x5555);
        fastcall("IofCallDriver", dev, irp);
        ASSERT_FALSE(k->stop_requested) << k->stop_message;
        EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
        EXPECT_EQ(nc_frame_gpr(f, 0), c.status);
        EXPECT_EQ(get32(IOSB), c.status);
        EXPECT_EQ(get32(IOSB + 4), 0u);
    }
}

// Pointers a title got wrong stop the guest with the call's name, as its own instructions would fault;
// sizes no IRP can have are refused.
TEST_F(Irps, BadPointersStopTheGuestAndBadSizesAreRefused)
{
    uint32_t full = new_irp(1);   // its only location already taken
    nc_guest_put8(k->vm, full + NC_IRP_CURRENT, 1);
    uint32_t no_read = new_irp(1);
    nc_guest_put8(k->vm, location(no_read, 0), NC_IRP_MJ_WRITE);   // the driver serves reads only
    struct Case {
        const char *name;
        bool fast;
        std::initializer_list<uint32_t> args;
        const char *says;
    } stops[] = {
        {"IofCallDriver", true, {device, UNMAPPED_VA}, "IofCallDriver"},
        {"IofCallDriver", true, {device, full}, "no stack location left"},
        {"IofCallDriver", true, {device, no_read}, "no dispatch routine for major function 3"},
        {"IofCallDriver", true, {UNMAPPED_VA, new_irp(1)}, "device object"},
        {"IofCompleteRequest", true, {UNMAPPED_VA, 0}, "IofCompleteRequest"},
        {"IoBuildSynchronousFsdRequest", false, {2, UNMAPPED_VA, KF_CODE_VA, 4, 0, 0, IOSB}, "device object"},
        {"IoBuildAsynchronousFsdRequest", false, {2, device, KF_CODE_VA, 4, UNMAPPED_VA, IOSB}, "offset"},
        {"IoInitializeIrp", false, {UNMAPPED_VA, NC_IRP_BYTES + NC_IRP_STACK_BYTES, 1}, "IRP"},
        {"IoStartPacket", false, {UNMAPPED_VA, full, 0}, "device object"},
        {"IoStartNextPacket", false, {UNMAPPED_VA}, "device object"},
        {"IoMarkIrpMustComplete", false, {UNMAPPED_VA}, "IRP"},
    };
    for (const Case &c : stops) {
        SCOPED_TRACE(c.name);
        k->stop_requested = false;
        k->call_pop = c.fast ? 4 : 4 + 4 * (uint32_t)c.args.size();
        call_export(c.name, c.args);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_NE(strstr(k->stop_message, c.says), nullptr) << k->stop_message;
    }

    k->stop_requested = false;
    EXPECT_EQ(new_irp(0x80), 0u) << "a negative CCHAR";
    EXPECT_EQ(new_irp(0xFFFFFF81u), 0u);
    EXPECT_NE(new_irp(127), 0u);
    memset(k->vm->base + KF_CODE_VA + 0x100, 0xAA, 0x100);
    call_export("IoInitializeIrp", {KF_CODE_VA + 0x100, NC_IRP_BYTES + NC_IRP_STACK_BYTES - 1, 1});
    EXPECT_EQ(get32(KF_CODE_VA + 0x100), 0xAAAAAAAAu) << "a packet too small for its stack is left alone";
    EXPECT_FALSE(k->stop_requested);

    // The step stub reached without a request record at ESP (a routine of the wrong convention).
    nc_frame_set_gpr(f, 4, KF_STACK_TOP - 64);
    memset(k->vm->base + KF_STACK_TOP - 64, 0, 64);
    nc_io_irp_step(k, f);
    EXPECT_TRUE(k->stop_requested);
    EXPECT_NE(strstr(k->stop_message, "no request there"), nullptr) << k->stop_message;
}

// A device that asks for no stack locations still gets a whole request (its buffer, status block and
// event); only sending it to a driver stops the guest, as no location is left for the driver.
TEST_F(Irps, ARequestForADeviceWithoutStackLocationsKeepsItsRecordsButCannotBeSent)
{
    nc_guest_put8(k->vm, device + NC_DEVICE_STACK_SIZE, 0);
    k->call_pop = 32;
    uint32_t irp = (uint32_t)call_export("IoBuildSynchronousFsdRequest",
                                         {NC_IRP_MJ_READ, device, KF_CODE_VA, 4, 0, KF_CODE_VA + 0x20, IOSB});
    ASSERT_NE(irp, 0u);
    EXPECT_EQ(nc_guest_u8(k->vm, irp + NC_IRP_STACK_COUNT), 0u);
    EXPECT_EQ(get32(irp + NC_IRP_USER_BUFFER), KF_CODE_VA);
    EXPECT_EQ(get32(irp + NC_IRP_USER_IOSB), IOSB);
    EXPECT_EQ(get32(irp + NC_IRP_USER_EVENT), KF_CODE_VA + 0x20);
    fastcall("IofCallDriver", device, irp);
    EXPECT_TRUE(k->stop_requested);
    EXPECT_NE(strstr(k->stop_message, "no stack location left"), nullptr) << k->stop_message;
}
