// I/O completion ports through the kernel-call path on real guest threads: packets in order with their
// four values, a removal that waits and finishes in its service operation, time-outs, and handles, objects
// and records that are not what the exports need.
#include "native/kernel/io_completion.h"

#include "native/kernel/ke_queue.h"
#include "native/kernel/object.h"
#include "tests/native/kernel/thread_fixture.h"

#define UNMAPPED_VA 0x00500000u

// Each test starts with one empty port, known by its handle for the Nt calls and by its object
// address for the Io calls.
struct IoCompletion : ThreadFixture {
    uint32_t port = 0, handle = 0;
    // Result slots in guest memory. The status block takes two words, 0x18 and 0x1C, so depth
    // starts right behind it.
    const uint32_t key = var(0x10), apc = var(0x14), iosb = var(0x18), depth = var(0x20), to = var(0x40);

    void SetUp() override
    {
        ThreadFixture::SetUp();
        ASSERT_EQ(call("NtCreateIoCompletion", {var(0), 0, 0, 0}), 0u);
        handle = get32(var(0));
        uint32_t type = 0;
        port = nc_ob_lookup(k, handle, &type);
        ASSERT_EQ(type, NC_OB_COMPLETION);
    }
    // A zero timeout_va means no time-out is given and the removal may wait without limit; a
    // pointer to a zero time only polls.
    uint32_t remove(uint32_t timeout_va = 0) { return call("NtRemoveIoCompletion", {handle, key, apc, iosb, timeout_va}); }
    uint32_t queued()
    {
        EXPECT_EQ(call("NtQueryIoCompletion", {handle, depth}), 0u);
        return get32(depth);
    }
    // Call this before the next removal, which writes to the same slots.
    void expect_packet(uint32_t k_, uint32_t a, uint32_t status, uint32_t info)
    {
        EXPECT_EQ(get32(key), k_);
        EXPECT_EQ(get32(apc), a);
        EXPECT_EQ(get32(iosb), status);
        EXPECT_EQ(get32(iosb + 4), info);
    }
    // The blocked caller takes the CPU and runs the service operation its call was pointed at.
    void resume(NcThread *t)
    {
        t->ready_seq = ++k->ready_clock;
        // With its slice used up and a reschedule asked for, the running thread has to give way to
        // t.
        k->current->slice_expired = true;
        k->resched = true;
        nc_ps_schedule(k, f);
        ASSERT_EQ(k->current, t);
        // The blocked call left its frame on the service stub, so the thread collects its result
        // there before it returns to its caller.
        ASSERT_EQ(nc_frame_eip(f), k->io_completion_stub);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
    }
};

TEST_F(IoCompletion, PacketsComeOutInOrderWithTheirValues)
{
    // The low byte, 4, is the object type, and the third byte is the size in words: 10 words, 40
    // bytes.
    EXPECT_EQ(get32(port), 0x000A0004u) << "a kernel queue";
    // The port was created with a count of 0, which is stored as 1.
    EXPECT_EQ(get32(port + NC_KQUEUE_MAXIMUM), 1u);
    // One packet goes in by handle and one by object address; both must reach the same queue.
    EXPECT_EQ(call("NtSetIoCompletion", {handle, 0x11, 0x22, 0xC0000011u, 512}), 0u);
    EXPECT_EQ(call("IoSetIoCompletion", {port, 0x33, 0x44, 0, 7}), 0u);
    EXPECT_EQ(queued(), 2u);
    // The packet's address has to be read while it is still queued; the failing free below then
    // proves that the removal released its 28 bytes.
    uint32_t first = get32(port + NC_KQUEUE_ENTRIES);
    EXPECT_EQ(remove(), 0u);
    expect_packet(0x11, 0x22, 0xC0000011u, 512);
    EXPECT_EQ(remove(), 0u);
    expect_packet(0x33, 0x44, 0, 7);
    EXPECT_EQ(queued(), 0u);
    EXPECT_FALSE(nc_pool_free(k, first, 28)) << "the packet went back to the pool already";
    put64(to, 0);
    EXPECT_EQ(remove(to), NC_STATUS_TIMEOUT);
}

TEST_F(IoCompletion, AWaitingRemovalFinishesWithThePacketOrItsTimeOut)
{
    // A second ready thread is needed to take the CPU when boot blocks; the packet is then set
    // from that thread.
    NcThread *other = ready_thread(8);
    // The returned value means nothing here, because the caller is now waiting. Its status appears
    // in register 0 after resume.
    remove();
    ASSERT_EQ(boot->state, NC_THREAD_WAITING);
    ASSERT_EQ(k->current, other);
    EXPECT_EQ(call("NtSetIoCompletion", {handle, 5, 6, 0, 99}), 0u);
    EXPECT_EQ(boot->state, NC_THREAD_READY);
    resume(boot);
    EXPECT_EQ(nc_frame_gpr(f, 0), 0u);
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(nc_frame_gpr(f, 4), boot->frame_top - 64) << "the five arguments popped";
    expect_packet(5, 6, 0, 99);
    EXPECT_EQ(queued(), 0u);

    // A marker that a timed-out removal must leave in place.
    put32(key, 0xAAAA);
    // Negative times are relative, in units of 100 ns: -10000 is 1 ms from now. Moving the clock
    // does not end the wait by itself; nc_ke_check_waits does.
    put64(to, -10000);
    remove(to);
    ASSERT_EQ(k->current, other);
    advance(TF_MS);
    nc_ke_check_waits(k);
    resume(boot);
    EXPECT_EQ(nc_frame_gpr(f, 0), NC_STATUS_TIMEOUT);
    EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    EXPECT_EQ(get32(key), 0xAAAAu) << "nothing written";
}

TEST_F(IoCompletion, OtherHandlesObjectsAndUnmappedRecordsAreRefused)
{
    call("NtCreateEvent", {var(4), 0, 0, 0});
    uint32_t event = get32(var(4)), event_body = nc_ob_lookup(k, event, nullptr);
    // The one queued packet makes both mistakes visible: a refused removal that takes it and a
    // refused set that adds another.
    call("NtSetIoCompletion", {handle, 1, 2, 3, 4});
    struct Case {
        const char *name;
        std::initializer_list<uint32_t> args;
        uint32_t status;
    } cases[] = {
        {"NtSetIoCompletion", {event, 1, 2, 3, 4}, NC_STATUS_OBJECT_TYPE_MISMATCH},
        {"NtSetIoCompletion", {0x7FF0, 1, 2, 3, 4}, NC_STATUS_INVALID_HANDLE},
        {"IoSetIoCompletion", {event_body, 1, 2, 3, 4}, NC_STATUS_OBJECT_TYPE_MISMATCH},
        {"NtQueryIoCompletion", {event, depth}, NC_STATUS_OBJECT_TYPE_MISMATCH},
        {"NtRemoveIoCompletion", {event, key, apc, iosb, 0}, NC_STATUS_OBJECT_TYPE_MISMATCH},
        {"NtRemoveIoCompletion", {handle, UNMAPPED_VA, apc, iosb, 0}, NC_STATUS_ACCESS_VIOLATION},
        {"NtRemoveIoCompletion", {handle, key, UNMAPPED_VA, iosb, 0}, NC_STATUS_ACCESS_VIOLATION},
        {"NtRemoveIoCompletion", {handle, key, apc, UNMAPPED_VA - 4, 0}, NC_STATUS_ACCESS_VIOLATION},
        {"NtCreateIoCompletion", {UNMAPPED_VA, 0, 0, 0}, NC_STATUS_ACCESS_VIOLATION},
    };
    // With the status block at UNMAPPED_VA - 4 its second word falls on the unmapped address, so
    // the removal has to check both words, and do so before it takes a packet.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.name, c.args), c.status);
        // A refusal must return at once, even where a valid call could wait.
        EXPECT_EQ(boot->state, NC_THREAD_RUNNING);
        EXPECT_FALSE(k->stop_requested);
    }
    EXPECT_EQ(queued(), 1u) << "nothing was taken or added";

    // An object or a record that is not mapped where the export must reach it is the title's fault.
    EXPECT_EQ(call("IoSetIoCompletion", {UNMAPPED_VA, 1, 2, 3, 4}), NC_STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(k->stop_requested);
    // The flag stays set until cleared, so the next check would otherwise pass on the old request.
    k->stop_requested = false;
    EXPECT_EQ(call("NtQueryIoCompletion", {handle, UNMAPPED_VA}), NC_STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(k->stop_requested);
    EXPECT_EQ(queued(), 1u);
}
