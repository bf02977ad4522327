// ombrix_bench [name...]: runs the named benchmarks, or all of them.
#include "bench/bench.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Selects benchmarks by name from a fixed table and gives them their shared clock, timing loop and
// report line. main walks the table and calls each chosen entry, which can time its own loops with
// bench_ns_per_op and print them with bench_report. The helpers keep no state between calls, so
// entries can run in any combination.
struct Bench {
    const char *name;
    void (*run)();
};

static const Bench k_benches[] = {
    {"clock", bench_clock},
    {"cpu", bench_cpu},
    {"props", bench_props},
    {"replay", bench_replay},
    {"vm", bench_vm},
    {"threads", bench_threads},
    {"kcall", bench_kcall},
    {"io", bench_io},
    {"sysop", bench_sysop},
    {"smc", bench_smc},
    {"devpoll", bench_devpoll},
    {"state", bench_state},
    {"nv2a", bench_nv2a},
    {"usb", bench_usb},
    {"net", bench_net},
    {"ring", bench_ring},
    {"xg", bench_xg},
    {"texconv", bench_texconv},
    {"vkback", bench_vkback},
    {"vkdraw", bench_vkdraw},
    {"pipecache", bench_pipecache},
    {"strips", bench_strips},
    {"pb", bench_pb},
    {"apu", bench_apu},
    {"library", bench_library},
    {"dsp", bench_dsp},
    {"vkswap", bench_vkswap},
    {"devload", bench_devload},
    {"tex", bench_tex},
    {"barrier", bench_barrier},
    {"pbcopy", bench_pbcopy},
    {"cpufb", bench_cpufb},
    {"pbframe", bench_pbframe},
    {"fftex", bench_fftex},
    {"idle", bench_idle},
    {"gpuframe", bench_gpuframe},
};

uint64_t bench_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

double bench_ns_per_op(void (*fn)(uint64_t n))
{
    // At 10 ns a call, 16,384,000 calls take 164 ms, so n grows once more to 65,536,000 and stays
    // there for the five timed runs.
    uint64_t n = 1000;
    for (;;) {
        uint64_t t0 = bench_now_ns();
        fn(n);
        if (bench_now_ns() - t0 >= 200000000ull)
            break;
        n *= 4;
    }
    // Interruptions only add time, so the lowest run is the nearest to the real cost.
    double best = 1e300;
    for (int i = 0; i < 5; i++) {
        uint64_t t0 = bench_now_ns();
        fn(n);
        double ns = (double)(bench_now_ns() - t0) / (double)n;
        if (ns < best)
            best = ns;
    }
    return best;
}

void bench_report(const char *what, double ns, double ref_ns, const char *ref)
{
    printf("%-44s %10.1f ns   %-28s %10.1f ns   ratio %6.2f\n", what, ns, ref, ref_ns, ns / ref_ns);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    for (const Bench &b : k_benches) {
        // Without arguments everything runs; otherwise table order holds, and a repeated name runs
        // its benchmark once.
        bool want = argc < 2;
        for (int i = 1; i < argc; i++)
            want |= strcmp(argv[i], b.name) == 0;
        if (want)
            b.run();
    }
    return 0;
}
