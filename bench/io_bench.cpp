// File reads: NtReadFile of the ioread disc's data.bin into guest memory, in place on the calling thread
// and queued to the reader thread (32 requests at a time, completed as the kernel entries would), against
// raw pread of the same bytes from the image into a host buffer.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "native/compat/compat.h"
#include "native/core/disc.h"
#include "native/core/irq.h"
#include "native/core/machine/core.h"
#include "native/kernel/export_table.h"
#include "native/kernel/io_file.h"
#include "native/kernel/kernel.h"

#define IO_BUF 0x00400000u        // guest buffers: 32 x 64 KiB
#define IO_BUF_SIZE 0x200000u
#define IO_DATA 0x00300000u       // the name, its counted string, the attributes, the status blocks
#define IO_SMALL 0x4000u          // below the size that leaves the guest-CPU thread
#define IO_LARGE 0x10000u
#define IO_BATCH 32u
#define IO_FILE_SIZE 0x100000u

static NcVm g_vm;
static NcKernel g_k;
static NcDisc g_disc;
static NcKernelHandler g_read;
static uint32_t g_sync, g_async;
static int g_image_fd;
static uint64_t g_image_offset;   // data.bin's bytes in the image
static uint8_t *g_host_buf;

static uint32_t open_data(uint32_t options)
{
    static const char name[] = "\\Device\\CdRom0\\data.bin";
    uint32_t len = sizeof name - 1;
    uint32_t counted[2] = {len | len << 16, IO_DATA};
    uint32_t attr[3] = {0, IO_DATA + 0x100, 0x40};
    nc_guest_write(&g_vm, IO_DATA, name, len);
    nc_guest_write(&g_vm, IO_DATA + 0x100, counted, sizeof counted);
    nc_guest_write(&g_vm, IO_DATA + 0x200, attr, sizeof attr);
    uint32_t handle = 0, action = 0;
    uint32_t status = nc_io_open(&g_k, 0x80100000u, NC_SHARE_READ, IO_DATA + 0x200, 1, options, &handle, &action);
    return status == 0 ? handle : 0;
}

static uint32_t read_at(uint32_t handle, uint32_t buffer, uint32_t length, uint64_t offset)
{
    uint32_t off_va = IO_DATA + 0x400 + (buffer - IO_BUF) / IO_LARGE * 16;
    nc_guest_write(&g_vm, off_va, &offset, 8);
    uint32_t args[8] = {handle, 0, 0, 0, off_va + 8, buffer, length, off_va};
    return (uint32_t)g_read(&g_k, nullptr, args);
}

static void in_place(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        read_at(g_sync, IO_BUF, IO_SMALL, i * IO_SMALL % IO_FILE_SIZE);
}

static void pread_small(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        bench_keep((uint64_t)pread(g_image_fd, g_host_buf, IO_SMALL, g_image_offset + i * IO_SMALL % IO_FILE_SIZE));
}

// Every request in flight completed, as the kernel entries after the reader's posts would.
static void complete_all()
{
    for (;;) {
        nc_io_poll(&g_k);
        uint32_t in_flight, done;
        nc_io_reader_counts(&in_flight, &done);
        if (!in_flight)
            return;
        sched_yield();
    }
}

static void queued(uint64_t n)
{
    for (uint64_t i = 0; i < n;) {
        for (uint32_t b = 0; b < IO_BATCH && i < n; b++, i++)
            read_at(g_async, IO_BUF + b * IO_LARGE, IO_LARGE, i * IO_LARGE % IO_FILE_SIZE);
        complete_all();
    }
}

static void pread_large(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        bench_keep((uint64_t)pread(g_image_fd, g_host_buf, IO_LARGE, g_image_offset + i * IO_LARGE % IO_FILE_SIZE));
}

static bool setup()
{
    nc_irq_init();
    nc_core_kernel_outcalls();   // as the boot wires the kernel
    if (!nc_vm_init(&g_vm, 0x4000000) || !nc_kernel_init(&g_k, &g_vm) ||
        !nc_vm_alloc_at(&g_vm, IO_BUF, IO_BUF_SIZE, nullptr) || !nc_vm_alloc_at(&g_vm, IO_DATA, 0x10000, nullptr))
        return false;
    g_k.threads[0].state = NC_THREAD_RUNNING;
    g_k.threads[0].id = 4;
    g_k.threads_hi = 1;
    g_k.current = &g_k.threads[0];
    int fd = nc_open(OMBRIX_GUEST_IOREAD_ISO, O_RDONLY);
    if (fd < 0 || !nc_disc_open(&g_disc, fd))
        return false;
    g_k.disc = &g_disc;
    NcDiscFile f;
    if (!nc_disc_find(&g_disc, "\\data.bin", &f))
        return false;
    g_image_offset = g_disc.volume_offset + (uint64_t)f.sector * NC_DISC_SECTOR;
    g_image_fd = g_disc.fd;
    for (const NcExport &row : k_exports)
        if (strcmp(row.name, "NtReadFile") == 0)
            g_read = g_k.handlers[row.ordinal];
    g_sync = open_data(0x20);
    g_async = open_data(0);
    g_host_buf = (uint8_t *)malloc(IO_LARGE);
    return g_read && g_sync && g_async && g_host_buf;
}

void bench_io()
{
    if (!setup()) {
        printf("io: set-up failed\n");
        return;
    }
    double place = bench_ns_per_op(in_place), raw_small = bench_ns_per_op(pread_small);
    double queue = bench_ns_per_op(queued), raw_large = bench_ns_per_op(pread_large);
    bench_report("NtReadFile 16 KiB in place", place, raw_small, "pread 16 KiB");
    bench_report("NtReadFile 64 KiB queued (32 in flight)", queue, raw_large, "pread 64 KiB");
    printf("io: in place %.0f MB/s, queued %.0f MB/s, pread %.0f / %.0f MB/s\n", IO_SMALL * 1e3 / place,
           IO_LARGE * 1e3 / queue, IO_SMALL * 1e3 / raw_small, IO_LARGE * 1e3 / raw_large);
    fflush(stdout);
}
