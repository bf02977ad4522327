// The translator against the same C workloads built natively for x86-64, run as the i386 build on the
// host CPU itself (a static Linux program in the kernel's 32-bit mode: the same instructions the
// translator is given, untranslated, which is its true limit), and run as that i386 build under
// qemu-i386: integers (sieve, hash table, heap sort, CRC), 64-bit integers as i386 code does them,
// memory and string instructions, formatted printing, a switch-dispatched interpreter, floating point
// (n-body, matrix product) and x87 transcendentals. Each is timed several ways in this run, interleaved,
// and the median taken; the floating-point ones also natively with x87 arithmetic. Times are CPU time
// (this thread's, the i386 program's or qemu's own), so that a loaded machine's waits stay out of the ratios. The images come from
// the CPU corpus (tests/native/cpu/corpus), which also checks that the builds print the same.
#include "bench/bench.h"
#include "native/core/fault.h"
#include "native/core/vm.h"
#include "native/cpu/cpu.h"
#include "tests/native/cpu/corpus/rt_native.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#define BENCH_LOAD 0x1000000u        // where the corpus links its images
#define BENCH_IMAGE_MAX 0x100000u
#define BENCH_STACK 0x1100000u
#define BENCH_STACK_SIZE 0x40000u
#define BENCH_STOP BENCH_STACK       // a HLT below the stack, where an unexpected system op goes
#define BENCH_PORT 0xE9u             // the corpus runtime's output port
#define BENCH_RUNS 5                 // median of

extern "C" void corpus_work_int_O2(uint32_t scale);
extern "C" void corpus_work_i64_O2(uint32_t scale);
extern "C" void corpus_work_mem_O2(uint32_t scale);
extern "C" void corpus_work_print_O2(uint32_t scale);
extern "C" void corpus_work_interp_O2(uint32_t scale);
extern "C" void corpus_work_fp_O2(uint32_t scale);
extern "C" void corpus_work_fp_x87(uint32_t scale);
extern "C" void corpus_work_x87_O2(uint32_t scale);
extern "C" void corpus_work_x87_x87(uint32_t scale);
extern char **environ;

struct CpuWork {
    const char *name;
    const char *image;   // file stem in the corpus folder
    void (*native)(uint32_t scale);
    void (*native_x87)(uint32_t scale);   // the native build with x87 arithmetic; null none
    uint32_t scale;      // rounds: some 0.1-0.2 s natively for integers, less for floating point, which
                         // qemu-i386 runs some 200 times slower
};

static const CpuWork k_works[] = {
    {"integer (sieve, hash, sort, crc)", "work_int-O2", corpus_work_int_O2, nullptr, 60},
    {"64-bit integer (adc chains, mul, div)", "work_i64-O2", corpus_work_i64_O2, nullptr, 1500},
    {"memory (rep movs/stos/cmps/scas, bytes)", "work_mem-O2", corpus_work_mem_O2, nullptr, 1000},
    {"formatted printing into buffers", "work_print-O2", corpus_work_print_O2, nullptr, 800},
    {"switch-dispatched interpreter", "work_interp-O2", corpus_work_interp_O2, nullptr, 100},
    {"floating point (n-body, matrix)", "work_fp-O2", corpus_work_fp_O2, corpus_work_fp_x87, 300},
    {"x87 transcendentals (fsin, fpatan, fyl2x)", "work_x87-O2", corpus_work_x87_O2, corpus_work_x87_x87, 200},
};

// Each workload's medians, for the table at the end.
struct CpuResult {
    double native, x87, translated, i386, qemu;
};

// This thread's CPU time: the native and translated runs both run on it.
static uint64_t thread_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static NcVm g_vm;
static NcCpu *g_cpu;
static std::string g_out;    // the guest's output

static bool on_sysop(void *, NcFrame *f, uint32_t op, uint32_t len)
{
    if (op != NC_SYSOP_OUT || (nc_frame_gpr(f, 2) & 0xFFFF) != BENCH_PORT) {
        fprintf(stderr, "cpu bench: unexpected system op %u at %08x\n", op, nc_frame_eip(f));
        nc_frame_set_eip(f, BENCH_STOP);
        return true;
    }
    g_out.push_back((char)nc_frame_gpr(f, 0));
    nc_frame_set_eip(f, nc_frame_eip(f) + len);
    return true;
}

static bool setup()
{
    if (g_cpu)
        return true;
    if (!nc_vm_init(&g_vm, 64u << 20) || !nc_core_fault_install(&g_vm) ||
        !nc_vm_alloc_at(&g_vm, BENCH_LOAD, BENCH_IMAGE_MAX, nullptr) ||
        !nc_vm_alloc_at(&g_vm, BENCH_STACK, BENCH_STACK_SIZE, nullptr))
        return false;
    NcCpuConfig cfg = {};
    cfg.sysop = on_sysop;
    g_cpu = nc_cpu_create(&cfg, 0);
    return g_cpu != nullptr;
}

static bool load(const char *stem)
{
    std::string path = std::string(OMBRIX_CPU_CORPUS_DIR "/") + stem + ".bin";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    memset((void *)(uintptr_t)BENCH_LOAD, 0, BENCH_IMAGE_MAX);
    *(uint8_t *)(uintptr_t)BENCH_STOP = 0xF4;
    size_t n = fread((void *)(uintptr_t)BENCH_LOAD, 1, BENCH_IMAGE_MAX, f);
    fclose(f);
    return n > 0;
}

// One translated run from a fresh translation, so each run pays for translating as a title would.
static double translated_ns(const CpuWork &w)
{
    nc_cpu_flush(g_cpu);
    NcContext c;
    nc_context_init(g_cpu, &c, BENCH_LOAD, BENCH_STACK + BENCH_STACK_SIZE);
    nc_context_set_gpr(&c, 0, w.scale);
    g_out.clear();
    uint64_t t0 = thread_ns();
    nc_cpu_run(g_cpu, &c);
    return (double)(thread_ns() - t0);
}

static double native_ns(void (*fn)(uint32_t), uint32_t scale)
{
    rt_native_len = 0;
    uint64_t t0 = thread_ns();
    fn(scale);
    return (double)(thread_ns() - t0);
}

// The x87 build at the guest's 53-bit precision, so that it prints what the others print.
static double native_x87_ns(const CpuWork &w)
{
    uint16_t saved, cw = 0x027F;
    asm volatile("fnstcw %0\n\tfldcw %1" : "=m"(saved) : "m"(cw));
    double ns = native_ns(w.native_x87, w.scale);
    asm volatile("fldcw %0" : : "m"(saved));
    return ns;
}

// The static Linux build run by `runner` (null: directly, as an i386 process on this host), its CPU time
// from wait4; 0 when it cannot run (a kernel without 32-bit support refuses the program). Its output
// goes to `out`.
static double linux_ns(const CpuWork &w, const char *runner, std::string *out)
{
    std::string path = std::string(OMBRIX_CPU_CORPUS_DIR "/") + w.image + ".linux";
    std::string scale = std::to_string(w.scale);
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char *qemu_argv[] = {(char *)runner, (char *)path.c_str(), (char *)scale.c_str(), nullptr};
    char **argv = runner ? qemu_argv : qemu_argv + 1;
    pid_t pid;
    int err = runner ? posix_spawnp(&pid, runner, &fa, nullptr, argv, environ)
                     : posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out->clear();
    char buf[256];
    ssize_t n;
    while (err == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    rusage use = {};
    if (err != 0 || wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return (double)(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e9 +
           (double)(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e3;
}

static double median(double *v, int n)
{
    std::sort(v, v + n);
    return v[n / 2];
}

void bench_cpu()
{
    if (!setup()) {
        printf("cpu: no guest window or translator\n");
        return;
    }
    const size_t count = sizeof k_works / sizeof k_works[0];
    CpuResult results[count] = {};
    for (size_t k = 0; k < count; k++) {
        const CpuWork &w = k_works[k];
        if (!load(w.image)) {
            printf("cpu: no image %s in %s\n", w.image, OMBRIX_CPU_CORPUS_DIR);
            return;
        }
        double native[BENCH_RUNS], x87[BENCH_RUNS] = {}, translated[BENCH_RUNS], i386[BENCH_RUNS];
        std::string x87_out, i386_out;
        for (int i = 0; i < BENCH_RUNS; i++) {
            if (w.native_x87) {
                x87[i] = native_x87_ns(w);
                x87_out.assign(rt_native_out, rt_native_len);
            }
            native[i] = native_ns(w.native, w.scale);
            translated[i] = translated_ns(w);
            i386[i] = linux_ns(w, nullptr, &i386_out);
        }
        std::string want(rt_native_out, rt_native_len), qemu_out;
        double qemu = linux_ns(w, "qemu-i386", &qemu_out);   // once: it is the slow one, and its spread is small
        CpuResult &r = results[k];
        r = {median(native, BENCH_RUNS), median(x87, BENCH_RUNS), median(translated, BENCH_RUNS),
             median(i386, BENCH_RUNS), qemu};
        printf("cpu %s, scale %u:\n", w.name, w.scale);
        printf("  native x86-64 %8.1f ms   native i386 %8.1f ms   translated %8.1f ms   qemu-i386 %8.1f ms\n",
               r.native / 1e6, r.i386 / 1e6, r.translated / 1e6, qemu / 1e6);
        const char *i386_note = r.i386 == 0 ? "   (the i386 build did not run: no 32-bit mode in this kernel)"
                                : i386_out != want ? "   (i386 output differs!)"
                                                   : "";
        const char *qemu_note = qemu == 0            ? "   (qemu-i386 did not run)"
                                : qemu_out != want ? "   (qemu output differs: its x87 is emulated)"
                                                   : "";
        printf("  translated/native %.2f   translated/i386 %.2f   qemu/translated %.2f%s%s%s\n",
               r.translated / r.native, r.i386 ? r.translated / r.i386 : 0.0, qemu / r.translated,
               g_out == want ? "" : "   (translated output differs!)", i386_note, qemu_note);
        if (w.native_x87)
            printf("  native x86-64 with x87 arithmetic %8.1f ms   translated/native-x87 %.2f%s\n", r.x87 / 1e6,
                   r.translated / r.x87, x87_out == want ? "" : "   (x87 output differs!)");
        fflush(stdout);
    }
    printf("cpu summary (medians of %d):\n  %-42s %9s %9s %9s %9s\n", BENCH_RUNS, "workload", "tr/i386",
           "tr/x86-64", "tr/x87", "qemu/tr");
    for (size_t k = 0; k < count; k++) {
        const CpuResult &r = results[k];
        char x87[16] = "-", i386[16] = "-";
        if (k_works[k].native_x87)
            snprintf(x87, sizeof x87, "%.2f", r.translated / r.x87);
        if (r.i386)
            snprintf(i386, sizeof i386, "%.2f", r.translated / r.i386);
        printf("  %-42s %9s %9.2f %9s %9.2f\n", k_works[k].name, i386, r.translated / r.native, x87,
               r.qemu / r.translated);
    }
}
