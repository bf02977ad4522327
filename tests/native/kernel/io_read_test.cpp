// Reads: where a read runs (in place, or on the reader thread with the caller blocked or running on), its
// completion at the next kernel entry (status block, events, wake-up), device-timing windows, end of
// file, failed host reads, a full request queue, the GPU fence before bytes land, scattered pages; and
// the ioread program run as the user runs it.
#include "tests/native/kernel/io_file_fixture.h"

#include <pthread.h>
#include <sched.h>

#include "tests/native/kernel/guest_console.h"

#define ST_PENDING 0x103u

// The GPU side as the reader meets it: every range is still in use (fence 7) until the test opens the gate.
static pthread_mutex_t g_gate_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_gate_cond = PTHREAD_COND_INITIALIZER;
// Read and written under g_gate_lock. It keeps its value from one test to the next, so a test that
// wants reads held has to shut the gate itself.
static bool g_gate_open;
static uint64_t busy_fence(uint32_t, uint32_t)
{
    return 7;
}
// The fence number is ignored; the gate alone decides. The flag is tested in a loop because a
// condition wait can return without a signal, and because shutting the gate broadcasts too.
static void wait_gate(uint64_t)
{
    pthread_mutex_lock(&g_gate_lock);
    while (!g_gate_open)
        pthread_cond_wait(&g_gate_cond, &g_gate_lock);
    pthread_mutex_unlock(&g_gate_lock);
}
static void set_gate(bool open)
{
    pthread_mutex_lock(&g_gate_lock);
    g_gate_open = open;
    pthread_cond_broadcast(&g_gate_cond);
    pthread_mutex_unlock(&g_gate_lock);
}

struct IoRead : IoFileFixture {
    NcThread *other = nullptr;

    void SetUp() override
    {
        IoFileFixture::SetUp();
        other = ready_thread(8);   // runs while the boot thread waits for a read
    }
    void TearDown() override
    {
        // The order matters: complete_all spins until nothing is in flight, which cannot happen
        // while the reader is stopped at a shut gate. The hooks are cleared once no request can
        // still be using them, and the fixture's own state goes last.
        release_reader();
        complete_all();
        nc_vm_dma = {};
        IoFileFixture::TearDown();
    }

    // Queued reads stop at the GPU fence until released, so a test sees them in flight.
    void hold_reader()
    {
        // The gate is shut before the hooks go in, so a reader that meets them cannot find it
        // still open from an earlier release.
        set_gate(false);
        nc_vm_dma.write_fence = busy_fence;
        nc_vm_dma.wait_fence = wait_gate;
    }
    void release_reader() { set_gate(true); }

    // Completes every request in flight as the kernel entries would, once the reader finished and posted
    // them (no time limit of its own: ctest's ends a hang).
    void complete_all()
    {
        for (;;) {
            // Polls first and counts after, so requests this poll has just completed no longer
            // keep the loop going. The yield gives the reader thread time to finish the rest.
            nc_io_poll(k);
            uint32_t in_flight, done;
            nc_io_reader_counts(&in_flight, &done);
            if (!in_flight)
                return;
            sched_yield();
        }
    }
    uint32_t open_data(uint32_t options)
    {
        uint32_t h = 0;
        EXPECT_EQ(create("\\Device\\CdRom0\\data.bin", 1, options, &h), 0u);
        return h;
    }
    // A caller that blocked gets its status in the eax of its saved context, not from read(),
    // whose return value by then belongs to the thread switched to.
    uint32_t eax_of(const NcThread *t) { return nc_context_gpr(&t->context, 0); }
};

TEST_F(IoRead, SmallSyncReadsRunInPlaceLargeOnesBlockUntilTheNextKernelEntry)
{
    uint32_t h = open_data(0x20);
    EXPECT_EQ(read(h, IF_BUF, 4096, 8192), 0u);
    EXPECT_EQ(iosb_info(), 4096u);
    EXPECT_TRUE(pattern_at(IF_BUF, 8192, 4096));
    EXPECT_EQ(k->current, boot);
    EXPECT_EQ(file(h)->pos, 8192u + 4096);

    hold_reader();
    // Offset -1 reads from the file's current position, 12288 after the read above, and moves it
    // on by 65536 to 77824.
    read(h, IF_BUF, 0x10000, -1);   // the frame is the other thread's now
    EXPECT_EQ(boot->state, NC_THREAD_WAITING);
    EXPECT_EQ(k->current, other);
    release_reader();
    complete_all();
    // Ready, not running: completion wakes the boot thread but leaves the other thread current.
    EXPECT_EQ(boot->state, NC_THREAD_READY);
    EXPECT_EQ(eax_of(boot), 0u);
    EXPECT_EQ(iosb_status(), 0u);
    EXPECT_EQ(iosb_info(), 0x10000u);
    EXPECT_TRUE(pattern_at(IF_BUF, 8192 + 4096, 0x10000));
    EXPECT_EQ(file(h)->pos, 8192u + 4096 + 0x10000);
}

TEST_F(IoRead, AsyncReadsOfAlignedDiscRangesCompleteLaterUnalignedOnesInPlace)
{
    uint32_t h = open_data(0), body = 0;
    ASSERT_NE(file(h, &body), nullptr);
    // The event lies inside the guest file object, so its address follows from the object's body.
    uint32_t done_event = body + NC_FILE_OFF_DONE;
    hold_reader();
    EXPECT_EQ(read(h, IF_BUF, 2048, 2048), ST_PENDING);
    EXPECT_EQ(boot->state, NC_THREAD_RUNNING) << "the caller runs on";
    EXPECT_EQ(sig(done_event), 0);
    release_reader();
    complete_all();
    EXPECT_EQ(sig(done_event), 1);
    EXPECT_EQ(iosb_info(), 2048u);
    EXPECT_TRUE(pattern_at(IF_BUF, 2048, 2048));

    // Cleared so that the signal seen after the next read must come from that read and not from
    // the one before.
    nc_ke_clear_event(k, done_event);
    EXPECT_EQ(read(h, IF_BUF, 2048, 100), 0u) << "unaligned: in place";
    EXPECT_EQ(sig(done_event), 1) << "already complete";
    EXPECT_TRUE(pattern_at(IF_BUF, 100, 2048));
    uint32_t in_flight, done;
    nc_io_reader_counts(&in_flight, &done);
    EXPECT_EQ(in_flight, 0u);
}

TEST_F(IoRead, EndOfFileFillsTheStatusBlockOfSynchronousFilesOnly)
{
    uint32_t sync = open_data(0x20), async = open_data(0);
    put32(var(IF_IOSB), 0xAAAA);
    EXPECT_EQ(read(sync, IF_BUF, 16, IOREAD_DATA_SIZE), NC_STATUS_END_OF_FILE);
    EXPECT_EQ(iosb_status(), NC_STATUS_END_OF_FILE);
    // The mark is set again because the synchronous read has just overwritten it. The asynchronous
    // one must leave it, reporting the end of file by its return value alone.
    put32(var(IF_IOSB), 0xAAAA);
    EXPECT_EQ(read(async, IF_BUF, 16, IOREAD_DATA_SIZE), NC_STATUS_END_OF_FILE);
    EXPECT_EQ(iosb_status(), 0xAAAAu);
    // Asks for 256 bytes starting 16 before the end: success with 16 bytes. The end-of-file status
    // is for reads that start at the end.
    EXPECT_EQ(read(sync, IF_BUF, 0x100, IOREAD_DATA_SIZE - 16), 0u) << "a read across the end is cut";
    EXPECT_EQ(iosb_info(), 16u);
}

TEST_F(IoRead, TimedSyncReadsPayOncePerWindow)
{
    nc_io_set_device_time(true);
    uint32_t h = open_data(0x20), index = 0;
    ASSERT_NE(nc_io_file_of(k, h, &index, nullptr), nullptr);
    hold_reader();
    // With device time on, even 100 bytes block, though a small read otherwise runs in place. The
    // window it pays for is the whole 0 to 4096, so the later read of 200 to 300 falls inside it
    // and costs nothing.
    read(h, IF_BUF, 100, 0);
    EXPECT_EQ(boot->state, NC_THREAD_WAITING);
    EXPECT_EQ(nc_io_window(index)->start, 0u);
    EXPECT_EQ(nc_io_window(index)->end, 4096u);
    release_reader();
    complete_all();
    EXPECT_EQ(eax_of(boot), 0u);
    // The boot thread runs again; a read inside the window completes at once.
    call("NtYieldExecution", {});
    // The next read is issued for whichever thread is current, so the boot thread has to be back
    // first.
    ASSERT_EQ(k->current, boot);
    EXPECT_EQ(read(h, IF_BUF, 100, 200), 0u);
    EXPECT_TRUE(pattern_at(IF_BUF, 200, 100));
    nc_io_set_device_time(false);
}

TEST_F(IoRead, AFailedHostReadReportsADeviceErrorInPlaceAndFromTheReader)
{
    ASSERT_EQ(mkdir(host("Partition1").c_str(), 0755), 0);
    // Large enough to hold both reads below, so neither can end in an end-of-file status instead
    // of the device error.
    host_write("Partition1/f.bin", std::string(0x20000, 'z'));
    uint32_t h = 0;
    ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\f.bin", 1, 0x20, &h), 0u);
    NcFile *f = file(h);
    close(f->fd);
    // The record takes over the new descriptor in place of the closed one. Reading from a
    // write-only descriptor fails on the host, while the file and its size stay as they were.
    f->fd = open(host("Partition1/f.bin").c_str(), O_WRONLY | O_CLOEXEC);   // every read fails
    ASSERT_GE(f->fd, 0);

    EXPECT_EQ(read(h, IF_BUF, 4096, 0), NC_STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(iosb_status(), NC_STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(iosb_info(), 0u);

    hold_reader();
    read(h, IF_BUF, 0x10000, 0);
    EXPECT_EQ(boot->state, NC_THREAD_WAITING);
    release_reader();
    complete_all();
    EXPECT_EQ(eax_of(boot), NC_STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(iosb_status(), NC_STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(iosb_info(), 0u);
}

TEST_F(IoRead, A65thReadRunsInPlaceAndQueuedBytesWaitForTheGpu)
{
    hold_reader();
    uint32_t h = open_data(0);
    // 512 words are the 2048 bytes of one read, so a zero at the start of the buffer later means
    // that no queued read has landed.
    uint32_t zeros[512] = {};
    ASSERT_TRUE(nc_guest_write(k->vm, IF_BUF, zeros, sizeof zeros));
    for (uint32_t i = 0; i < NC_IO_QUEUE; i++)
        ASSERT_EQ(read(h, IF_BUF, 2048, 2048), ST_PENDING) << i;
    uint32_t in_flight, done;
    nc_io_reader_counts(&in_flight, &done);
    EXPECT_EQ(in_flight, NC_IO_QUEUE);
    EXPECT_EQ(get32(IF_BUF), 0u) << "nothing lands while the GPU still uses the pages";

    // Still reports pending although its bytes are there on return. It goes to another page than
    // the queued reads, and the gate is still shut, so this thread cannot have waited on the
    // fence.
    EXPECT_EQ(read(h, IF_BUF + 0x1000, 2048, 4096), ST_PENDING);
    EXPECT_TRUE(pattern_at(IF_BUF + 0x1000, 4096, 2048)) << "the queue is full: read in place";
    nc_io_reader_counts(&in_flight, &done);
    EXPECT_EQ(in_flight, NC_IO_QUEUE);

    release_reader();
    complete_all();
    EXPECT_TRUE(pattern_at(IF_BUF, 2048, 2048));
    nc_io_reader_counts(&in_flight, &done);
    EXPECT_EQ(in_flight, 0u);
    // The page map turns the guest page into an address whose page number indexes the pins. The
    // masked bits must be back at 0 after all the queued reads into this page, so each pin was
    // matched by a release.
    EXPECT_EQ(k->vm->pin[k->vm->page_map[IF_BUF / NC_VM_PAGE] / NC_VM_PAGE] & NC_VM_LOCK_MAX, 0) << "unpinned";
}

TEST_F(IoRead, ScatteredPagesFillInOrder)
{
    uint32_t h = open_data(0x20);
    uint32_t pages = var(0x1800);
    // The list runs against address order on purpose: the first 4096 bytes must go to the higher
    // page and the remaining 1904 to the lower one.
    put32(pages, IF_BUF + 0x3000);
    put32(pages + 4, IF_BUF + 0x1000);
    EXPECT_EQ(call("NtReadFileScatter", {h, 0, 0, 0, var(IF_IOSB), pages, 6000, 0}), 0u);
    EXPECT_EQ(iosb_info(), 6000u);
    EXPECT_TRUE(pattern_at(IF_BUF + 0x3000, 0, 4096));
    EXPECT_TRUE(pattern_at(IF_BUF + 0x1000, 4096, 6000 - 4096));
}

TEST(IoReadGuest, TheProgramReadsTheDiscFileThreeWaysWithTheSameBytes)
{
    static unsigned char data[IOREAD_DATA_SIZE];
    for (uint32_t i = 0; i < IOREAD_DATA_SIZE; i++)
        data[i] = ioread_byte(i);
    char sync[128];
    // The sum is computed here from the same byte pattern the disc file is checked against, so the
    // line follows if the pattern changes. The program prints in hex: "read 103" below is
    // ST_PENDING.
    snprintf(sync, sizeof sync, "sync: open 0 read 0 status 0 bytes 100000 pattern 1 sum %08x",
             ioread_sum(data, IOREAD_DATA_SIZE));
    expect_guest_lines(OMBRIX_GUEST_IOREAD_ISO, {
                                                    sync,
                                                    "small: read 0 bytes 64 pattern 1",
                                                    "event: open 0 read 103 wait 0 status 0 bytes 100000 same 1",
                                                    "apc: read 103 delay c0 calls 1 context 1234 status 0 bytes 100000 same 1",
                                                    "guest: main returned 0",
                                                });
}
