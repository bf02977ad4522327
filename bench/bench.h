// Benchmarks: each prints its figures, as ratios against a reference run in the same process.
#pragma once

#include <cstdint>

uint64_t bench_now_ns();
// Runs fn(n) with growing n until it takes at least 200 ms; the best of 5 such runs, in ns per call.
double bench_ns_per_op(void (*fn)(uint64_t n));
void bench_report(const char *what, double ns, double ref_ns, const char *ref);

// Keeps a value alive without a store the compiler could drop or a volatile the loop would pay for.
inline void bench_keep(uint64_t v)
{
    asm volatile("" : : "r"(v));
}

void bench_props();
void bench_clock();
void bench_cpu();
void bench_replay();
void bench_vm();
void bench_threads();
void bench_kcall();
void bench_io();
void bench_sysop();
void bench_smc();
void bench_devpoll();
void bench_state();
void bench_nv2a();
void bench_usb();
void bench_net();
void bench_ring();
void bench_xg();
void bench_texconv();
void bench_vkback();
void bench_vkdraw();
void bench_pb();
void bench_apu();
void bench_library();
void bench_dsp();
void bench_pipecache();
void bench_vkswap();
void bench_devload();
void bench_tex();
void bench_barrier();
void bench_strips();
void bench_pbcopy();
void bench_cpufb();
void bench_pbframe();
void bench_fftex();
void bench_idle();
void bench_gpuframe();
