// Host cost of the USB controller with four gamepads plugged in and enumerated, each polled through the
// periodic list every frame as a title's driver polls them: one frame's list walk (nc_dev_ohci_frame
// called directly, the reference a frame with empty lists), and the "usb" thread itself, which runs a
// frame for every millisecond but wakes on time only for frames that could raise the interrupt line
// (none here: no interrupt is enabled), as the process's CPU time over wall time while the thread alone
// runs (goal under 1 % of one core), beside a bare thread waking every millisecond.
#include "bench/bench.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"
#include "native/dev/ohci.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

#define RAM 0x400000u
#define HCCA 0x1000u
#define CTRL_ED 0x2000u
#define INT_ED 0x2100u     // four interrupt EDs, 16 bytes apart
#define CTRL_TD 0x3000u
#define SETUP 0x3400u
#define REPORT 0x3800u     // 20-byte report buffers, 32 bytes apart
#define CHAIN 0x10000u     // long TD chains for the thread's run
#define CHAIN_TDS 3000u    // per pad: 3 s of frames

static std::vector<uint8_t> g_ram(RAM);

static void put(uint32_t pa, uint32_t v)
{
    memcpy(&g_ram[pa], &v, 4);
}

static uint32_t get(uint32_t pa)
{
    uint32_t v;
    memcpy(&v, &g_ram[pa], 4);
    return v;
}

static void reg(uint32_t o, uint32_t v)
{
    uint64_t x = v;
    nc_mmio_access(NC_OHCI_BASE + o, 4, true, &x);
}

// A control request without data to fa: SETUP and the IN status stage, one frame.
static void request(uint32_t fa, uint8_t type, uint8_t req, uint16_t value, uint16_t index)
{
    uint8_t s[8] = {type, req, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index, 0, 0, 0};
    memcpy(&g_ram[SETUP], s, 8);
    put(CTRL_TD, 2u << 24 | 0xF0000000u), put(CTRL_TD + 4, SETUP), put(CTRL_TD + 8, CTRL_TD + 16),
        put(CTRL_TD + 12, SETUP + 7);
    put(CTRL_TD + 16, 2u << 19 | 3u << 24 | 0xF0000000u), put(CTRL_TD + 20, 0), put(CTRL_TD + 24, CTRL_TD + 32),
        put(CTRL_TD + 28, 0);
    put(CTRL_ED, fa | 8u << 16), put(CTRL_ED + 4, CTRL_TD + 32), put(CTRL_ED + 8, CTRL_TD), put(CTRL_ED + 12, 0);
    reg(0x08, 2);
    nc_dev_ohci_frame();
}

// Four players: each hub gets address 10 + port, each pad behind it 20 + port.
static void enumerate()
{
    static NcVm vm;
    vm.ram_size = RAM;
    vm.ram_view = g_ram.data();
    nc_irq_init();
    nc_mmio_reset();
    nc_dev_ohci_setup(&vm, 0xF, false);
    reg(0x18, HCCA);
    reg(0x20, CTRL_ED);
    reg(0x04, 0x80 | 0x10);
    for (uint32_t port = 1; port <= 4; port++) {
        reg(0x50 + 4 * port, 0x10);
        request(0, 0x00, 5, 10 + port, 0);
        request(10 + port, 0x23, 3, 4, 1);   // the hub's port 1: reset, which enables the pad
        request(0, 0x00, 5, 20 + port, 0);
    }
    for (uint32_t i = 0; i < 32; i++)
        put(HCCA + 4 * i, INT_ED);
}

// Each pad's ED gets one 20-byte IN TD at td(i).
static void arm(uint32_t (*td)(uint32_t pad))
{
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t ed = INT_ED + 16 * i, t = td(i);
        put(t, 1u << 18 | 2u << 19 | 0xF0000000u), put(t + 4, REPORT + 32 * i), put(t + 8, t + 16),
            put(t + 12, REPORT + 32 * i + 19);
        put(ed, (21 + i) | 2u << 7 | 2u << 11 | 32u << 16), put(ed + 4, t + 16), put(ed + 8, t),
            put(ed + 12, i < 3 ? ed + 16 : 0);
    }
}

static uint32_t one_td(uint32_t pad)
{
    return 0x5000 + 0x40 * pad;
}

static void frames_polling(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        arm(one_td);
        nc_dev_ohci_frame();
    }
    bench_keep(get(0x5000));
}

static void frames_empty(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        nc_dev_ohci_frame();
}

static uint64_t cpu_ns()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (uint64_t)ru.ru_utime.tv_sec * 1000000000ull + (uint64_t)ru.ru_utime.tv_usec * 1000ull +
           (uint64_t)ru.ru_stime.tv_sec * 1000000000ull + (uint64_t)ru.ru_stime.tv_usec * 1000ull;
}

// The floor under any 1 ms device thread on this host: a bare thread sleeping to the same deadlines.
static std::atomic<bool> g_floor_stop;

static void *floor_thread(void *)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    uint64_t due = bench_now_ns();
    while (!g_floor_stop.load()) {
        due += NC_OHCI_FRAME_NS;
        struct timespec ts = {(time_t)(due / 1000000000ull), (long)(due % 1000000000ull)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    return nullptr;
}

// CPU share of one core over two seconds of this process, the main thread asleep.
static double share_over_2s()
{
    uint64_t wall0 = bench_now_ns(), cpu0 = cpu_ns();
    struct timespec two = {2, 0};
    nanosleep(&two, nullptr);
    return 100.0 * (double)(cpu_ns() - cpu0) / (double)(bench_now_ns() - wall0);
}

void bench_usb()
{
    enumerate();
    reg(0x04, 0x80 | 0x04);   // the periodic list only
    arm(one_td);
    nc_dev_ohci_frame();
    if ((get(0x5000) >> 28) != 0) {
        printf("usb: the pads did not answer (cc %u)\n", get(0x5000) >> 28);
        return;
    }
    double walk = bench_ns_per_op(frames_polling);
    reg(0x04, 0x80);
    double empty = bench_ns_per_op(frames_empty);
    bench_report("USB frame, four pads polled", walk, empty, "USB frame, empty lists");

    // The thread: chains of TDs long enough for the whole measurement, nothing else running.
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t base = CHAIN + i * (CHAIN_TDS + 1) * 16;
        for (uint32_t k = 0; k < CHAIN_TDS; k++) {
            uint32_t t = base + 16 * k;
            put(t, 1u << 18 | 2u << 19 | 0xF0000000u), put(t + 4, REPORT + 32 * i), put(t + 8, t + 16),
                put(t + 12, REPORT + 32 * i + 19);
        }
        uint32_t ed = INT_ED + 16 * i;
        put(ed + 4, base + 16 * CHAIN_TDS), put(ed + 8, base);
    }
    nc_dev_ohci_init(nullptr);   // starts the thread; the set-up below puts the fixture back
    enumerate();
    reg(0x04, 0x80);
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t base = CHAIN + i * (CHAIN_TDS + 1) * 16;
        uint32_t ed = INT_ED + 16 * i;
        put(ed, (21 + i) | 2u << 7 | 2u << 11 | 32u << 16), put(ed + 4, base + 16 * CHAIN_TDS), put(ed + 8, base),
            put(ed + 12, i < 3 ? ed + 16 : 0);
        for (uint32_t k = 0; k < CHAIN_TDS; k++)
            put(base + 16 * k, 1u << 18 | 2u << 19 | 0xF0000000u);
    }
    reg(0x04, 0xC0);   // suspended: the thread idles while the floor is measured
    pthread_t floor;
    g_floor_stop = false;
    pthread_create(&floor, nullptr, floor_thread, nullptr);
    double bare = share_over_2s();
    g_floor_stop = true;
    pthread_join(floor, nullptr);
    NcOhciRegs r0, r1;
    nc_dev_ohci_regs(&r0);
    reg(0x04, 0x80 | 0x04);   // operational, the periodic list: the thread runs its frames
    double share = share_over_2s();
    nc_dev_ohci_regs(&r1);
    reg(0x04, 0xC0);
    printf("usb: frame thread with four pads: %.2f %% of one core (goal under 1 %%); a bare 1 ms sleeper here: "
           "%.2f %%; %llu frames, %llu TDs\n",
           share, bare, (unsigned long long)(r1.frames - r0.frames), (unsigned long long)(r1.tds - r0.tds));
    fflush(stdout);
}
