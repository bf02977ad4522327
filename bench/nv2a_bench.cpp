// Guest cost of the GPU registers that games busy-poll: the regpoll guest program reads the PTIMER time
// and the raster position in loops, through their device-access sites (translated code calls the
// device without a fault), and a word of RAM the same way; it times each loop in the console's
// performance-counter ticks. The reference is the loop over RAM. Beside it, the device's own share: the
// same reads through nc_mmio_access in this process, as the site hook makes them.
#include "bench/bench.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PERF_HZ 3375000.0

struct RegpollRun {
    double ptimer_ns, raster_ns, ram_ns;   // ns per read
};

static void keep_best(double *best, double v)
{
    if (*best == 0 || v < *best)
        *best = v;
}

// The program's figures, best of three runs; false when it did not report.
static bool guest_polls(RegpollRun *out)
{
    *out = {};
    for (int run = 0; run < 3; run++) {
        char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
        if (!mkdtemp(hdd))
            return false;
        char cmd[1024];
        snprintf(cmd, sizeof cmd, "'%s' '%s' console hdd=%s 2>&1", OMBRIX_PATH, OMBRIX_GUEST_REGPOLL_ISO, hdd);
        FILE *p = popen(cmd, "r");
        if (!p)
            return false;
        char line[512];
        unsigned long reads = 0, ptimer = 0, raster = 0, ram = 0;
        while (fgets(line, sizeof line, p)) {
            const char *at = strstr(line, "regpoll-ticks: ");
            if (at)
                sscanf(at, "regpoll-ticks: %lu reads, ptimer %lu, raster %lu, ram %lu", &reads, &ptimer, &raster, &ram);
        }
        pclose(p);
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
        if (system(cmd) != 0 || !reads || !ptimer || !raster || !ram)
            return false;
        double scale = 1e9 / PERF_HZ / (double)reads;
        keep_best(&out->ptimer_ns, ptimer * scale);
        keep_best(&out->raster_ns, raster * scale);
        keep_best(&out->ram_ns, ram * scale);
    }
    return true;
}

static void direct_reads(uint32_t offset, uint64_t n)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; i++) {
        uint64_t v = 0;
        nc_mmio_access(NC_NV2A_BASE + offset, 4, false, &v);
        sum += v;
    }
    bench_keep(sum);
}

static void direct_ptimer(uint64_t n)
{
    direct_reads(NV_PTIMER_TIME_LO, n);
}

static void direct_raster(uint64_t n)
{
    direct_reads(NV_PCRTC_RASTER, n);
}

static void direct_plain(uint64_t n)
{
    direct_reads(0x123450, n);
}

void bench_nv2a()
{
    RegpollRun r;
    if (!guest_polls(&r)) {
        printf("nv2a: the regpoll program gave no timing\n");
        return;
    }
    printf("nv2a: guest register read, device-access site: PTIMER %.1f ns, raster %.1f ns (goal under 50 ns)\n",
           r.ptimer_ns, r.raster_ns);
    bench_report("guest PTIMER read (access site)", r.ptimer_ns, r.ram_ns, "guest RAM read");
    bench_report("guest raster read (access site)", r.raster_ns, r.ram_ns, "guest RAM read");
    nc_mmio_reset();
    if (!nc_dev_nv2a_block_init())
        return;
    double plain = bench_ns_per_op(direct_plain);
    bench_report("PTIMER read, device part (nc_mmio_access)", bench_ns_per_op(direct_ptimer), plain,
                 "plain register, the same way");
    bench_report("raster read, device part (nc_mmio_access)", bench_ns_per_op(direct_raster), plain,
                 "plain register, the same way");
    nc_mmio_reset();
}
