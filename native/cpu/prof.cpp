// The sampling profiler: every half millisecond for a given number of seconds it takes the program
// counter of the vcpu thread (or of a named thread) and counts where the time goes: idle, translated
// code (by guest block and instruction), the stubs, the program's own code, other modules. It only
// counts and logs; the guest is never changed.
#include "native/cpu/translator.h"

#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/core/thread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// A run lives on its own detached thread, which signals the sampled thread once per period and
// waits for the handler to fill one shared slot with the program counter and, outside translated
// code, the call stack. An atomic state hands the slot back and forth between the two threads.
// Each filled slot is sorted into a tally, which is logged as percentages when the time is up. The
// handler must be installed and the unwinder loaded before the first signal goes out.
static const char k_tag[] = "Morvo-prof";

#define PROF_PERIOD_NS 500000ull      // one sample every half millisecond
#define PROF_WAIT_NS 20000000ull      // a thread that does not answer the signal in 20 ms is skipped
#define PROF_WALK_MAX 32              // stack frames looked at outside translated code
#define PROF_CHAIN_MAX 7              // program frames kept of them
#define PROF_SIGNAL (SIGRTMIN + 5)

struct ProfStart {
    NcCpu *cpu;
    uint32_t delay, seconds;
};

// The sample slot that the signal handler fills on the sampled thread.
static std::atomic<int> g_slot_state;     // 0 free, 1 asked, 2 filled
// Plain variables guarded by g_slot_state: the handler writes them only after seeing 1 and the
// profiler reads them only after seeing 2, so the release and acquire on the state make the
// contents visible.
static uint64_t g_slot_pc;
static void *g_slot_frames[PROF_WALK_MAX];
static int g_slot_frame_count;
static std::atomic<bool> g_handler_set;

static uint64_t now_ns(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static void on_sample(int, siginfo_t *, void *ctx)
{
    // A signal that arrives after the profiler gave up waiting finds 0 here and leaves the slot
    // alone.
    if (g_slot_state.load(std::memory_order_acquire) != 1)
        return;
    ucontext_t *uc = (ucontext_t *)ctx;
    g_slot_pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    g_slot_frame_count = 0;
    // In translated code the program counter alone leads to the block and instruction, so the
    // stack is walked only elsewhere and the frame count stays 0.
    if (!g_cpu || !nc_cpu_in_code(g_cpu, g_slot_pc))
        g_slot_frame_count = backtrace(g_slot_frames, PROF_WALK_MAX);
    g_slot_state.store(2, std::memory_order_release);
}

static int image_range(dl_phdr_info *info, size_t, void *data)
{
    uint64_t *range = (uint64_t *)data;
    // Starts from an empty range so that the first loadable segment sets both ends; segments at 0
    // to 0x1000 and 0x2000 to 0x2500 give the load base plus 0 to 0x2500, gap included.
    uint64_t lo = ~0ull, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            lo = std::min<uint64_t>(lo, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            hi = std::max<uint64_t>(hi, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
        }
    range[0] = lo;
    range[1] = hi;
    return 1;   // the first object is the program
}

// The last thread of the process whose name is `name`; 0 when none is.
static pid_t thread_named(const char *name)
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    pid_t found = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], comm[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE *f = fopen(path, "re");
        if (!f)
            continue;
        if (fgets(comm, sizeof comm, f))
            comm[strcspn(comm, "\n")] = 0;
        fclose(f);
        // Linux keeps at most 15 characters of a thread name, so a longer wanted name matches
        // nothing.
        if (strcmp(comm, name) == 0)
            found = (pid_t)atoi(e->d_name);
    }
    closedir(d);
    return found;
}

static const char *module_name(uint64_t pc)
{
    Dl_info info;
    if (!dladdr((void *)(uintptr_t)pc, &info) || !info.dli_fname)
        return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

// Adds one sample to exactly one of idle, code, stubs, program and other, so those five shares sum
// to 100%. The in_sysop count overlaps them and is taken before the idle return.
void prof_count(ProfTally *t, NcCpu *cpu, uint64_t pc, bool idle, bool in_sysop, uint64_t image_lo,
                uint64_t image_hi)
{
    t->samples++;
    if (in_sysop)
        t->in_sysop++;
    if (idle) {
        t->idle++;
        return;
    }
    uint32_t eip;
    // The block pointer from block_at is used only while this lock is held.
    std::lock_guard<std::mutex> lock(cpu->by_host_lock);
    const Block *b = block_at(cpu, pc);
    if (b) {
        t->code++;
        t->blocks[b->eip]++;
        if (const InsnMap *m = insn_at(b, pc)) {
            eip = m->eip;
            t->insns[eip]++;
        }
        return;
    }
    if (pc >= (uint64_t)(uintptr_t)cpu->buf + NC_TBUF_STUBS && pc < (uint64_t)(uintptr_t)cpu->code_start) {
        t->stubs++;
    } else if (pc >= image_lo && pc < image_hi) {
        t->program++;
        // Offsets are grouped in 16-byte buckets: 0x1237 and 0x123c both count as 0x1230.
        t->offsets[(pc - image_lo) & ~15ull]++;
    } else {
        t->other++;
        t->modules[module_name(pc)]++;
    }
}

template <typename K> static std::vector<std::pair<K, uint32_t>> top(const std::unordered_map<K, uint32_t> &m, size_t n)
{
    std::vector<std::pair<K, uint32_t>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (v.size() > n)
        v.resize(n);
    return v;
}

static void insn_text(NcCpu *cpu, uint32_t eip, char *text, size_t size)
{
    snprintf(text, size, "?");
    uint8_t code[16];
    iovec local = {code, sizeof code}, remote = {(void *)(uintptr_t)eip, sizeof code};
    // The guest address is used directly as a host address. Reading through the kernel turns an
    // unmapped address into an error instead of a fault; fewer than 16 readable bytes also leave
    // the "?" in place.
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)sizeof code)
        return;
    ZydisDecodedInstruction in;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    ZydisFormatter fmt;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&cpu->decoder, code, sizeof code, &in, ops)) ||
        !ZYAN_SUCCESS(ZydisFormatterInit(&fmt, ZYDIS_FORMATTER_STYLE_INTEL)))
        return;
    ZydisFormatterFormatInstruction(&fmt, &in, ops, in.operand_count_visible, text, size, eip, nullptr);
}

void prof_report(ProfTally *t, NcCpu *cpu)
{
    if (!t->samples)
        return;
    double n = t->samples;
    nc_log(k_tag,
           "%u samples: idle (waiting for an interrupt) %.1f%%; busy: translated code %.1f%%, stubs %.1f%%, "
           "morvo.exe %.1f%%, other modules %.1f%% (in system ops %.1f%%)",
           t->samples, t->idle * 100 / n, t->code * 100 / n, t->stubs * 100 / n, t->program * 100 / n,
           t->other * 100 / n, t->in_sysop * 100 / n);
    for (auto &[name, count] : top(t->modules, 8))
        nc_log(k_tag, "  %s %s %.1f%%", "module", name.c_str(), count * 100 / n);
    for (auto &[chain, count] : top(t->chains, 12))
        nc_log(k_tag, "  %s %s %.1f%%", "other modules under exe+", chain.c_str(), count * 100 / n);
    for (auto &[offset, count] : top(t->offsets, 40))
        nc_log(k_tag, "  %s %x %.1f%%", "exe+", (unsigned)offset, count * 100 / n);
    for (auto &[eip, count] : top(t->blocks, 20))
        nc_log(k_tag, "  %s %x %.1f%%", "guest block", eip, count * 100 / n);
    for (auto &[eip, count] : top(t->insns, 40)) {
        char text[96];
        insn_text(cpu, eip, text, sizeof text);
        nc_log(k_tag, "  insn %08x %.1f%%  %s", eip, count * 100 / n, text);
    }
}

static void *prof_thread(void *arg)
{
    ProfStart start = *(ProfStart *)arg;
    delete (ProfStart *)arg;
    NcCpu *cpu = start.cpu;
    timespec delay = {(time_t)start.delay, 0};
    // nanosleep writes the time left back into delay, so a signal neither lengthens nor cuts the
    // wait.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR)
        ;
    pid_t tid = cpu->thread_id;
    if (const char *name = nc_settings()->morvo_prof_thread) {
        if (pid_t named = thread_named(name))
            tid = named;
        nc_log(k_tag, "sampling thread \"%s\" (%lu)", name, (unsigned long)tid);
    }
    void *warm[1];
    backtrace(warm, 1);   // loads the unwinder now, not inside the signal handler
    // The handler belongs to the whole process and stays installed, so only the first run sets it
    // up.
    if (!g_handler_set.exchange(true)) {
        struct sigaction sa = {};
        sa.sa_sigaction = on_sample;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(PROF_SIGNAL, &sa, nullptr);
    }
    uint64_t image[2] = {0, 0};
    dl_iterate_phdr(image_range, image);
    // Linux builds this id from the inverted thread id shifted left by 3, with the low bits
    // choosing per-thread scheduler time: thread 1 gives 0xFFFFFFF6.
    clockid_t cpu_clock = (clockid_t)((~(unsigned)tid << 3) | 6);   // the thread's CPU-time clock
    uint64_t wall0 = now_ns(CLOCK_MONOTONIC), busy0 = now_ns(cpu_clock);
    uint64_t stop = wall0 + (uint64_t)start.seconds * 1000000000ull;
    ProfTally t = {};
    for (uint64_t now = wall0; now < stop; now = now_ns(CLOCK_MONOTONIC)) {
        uint64_t due = now + PROF_PERIOD_NS;
        // The request must be open before the signal goes out, or the handler would return without
        // filling the slot.
        g_slot_state.store(1, std::memory_order_release);
        bool filled = false;
        if (syscall(SYS_tgkill, getpid(), tid, PROF_SIGNAL) == 0) {
            while (!(filled = g_slot_state.load(std::memory_order_acquire) == 2) &&
                   now_ns(CLOCK_MONOTONIC) < now + PROF_WAIT_NS)
                ;
        }
        g_slot_state.store(0, std::memory_order_release);
        if (filled) {
            std::string chain;
            int kept = 0;
            // Frames 0 and 1 are the handler and the signal return trampoline.
            for (int i = 2; i < g_slot_frame_count && kept < PROF_CHAIN_MAX; i++) {
                uint64_t f = (uint64_t)(uintptr_t)g_slot_frames[i];
                // Only frames inside the program are kept, innermost first, and the sampled
                // address itself is left out. The finished key looks like 1a2b<3c4d, in offsets
                // from the image start.
                if (f < image[0] || f >= image[1] || f == g_slot_pc)
                    continue;
                char piece[24];
                snprintf(piece, sizeof piece, "%s%llx", kept ? "<" : "", (unsigned long long)(f - image[0]));
                if (chain.size() + strlen(piece) > 96)
                    break;
                chain += piece;
                kept++;
            }
            bool outside = !nc_cpu_in_code(cpu, g_slot_pc) && (g_slot_pc < image[0] || g_slot_pc >= image[1]);
            if (outside && kept)
                t.chains[chain]++;
            // The idle mark concerns the vCPU thread, so a sample of another thread never counts
            // as idle. It is read after the handler has answered, so it can be slightly newer than
            // the program counter.
            bool idle = tid == cpu->thread_id && g_nc_idle_waiting.load(std::memory_order_relaxed) != 0;
            prof_count(&t, cpu, g_slot_pc, idle, g_nc_in_sysop != 0, image[0], image[1]);
        }
        // Spins for the rest of the period. After a slow answer due has already passed, and the
        // next round starts at once without making up for lost samples.
        while (now_ns(CLOCK_MONOTONIC) < due)
            ;
    }
    if (t.samples) {
        double wall = (double)(now_ns(CLOCK_MONOTONIC) - wall0), busy = (double)(now_ns(cpu_clock) - busy0);
        // Example for the second figure: 5e9 ns busy in a 10 second run at 3e9 ticks a second is
        // 1.5e10 ticks, or 1.5e9 a second, logged as 1500 M.
        nc_log(k_tag, "the vCPU thread ran %.1f%% of the time (%.0f M cycles a second)", busy * 100 / wall,
               busy * (double)tsc_hz() / 1e9 / (start.seconds ? start.seconds : 1) / 1e6);
    }
    prof_report(&t, cpu);
    return nullptr;
}

void nc_cpu_prof_begin(NcCpu *cpu, uint32_t delay, uint32_t seconds)
{
    // The new thread copies and frees this; it is freed here only when the thread could not start.
    ProfStart *start = new ProfStart{cpu, delay, seconds};
    if (nc_thread_start(nullptr, "prof", prof_thread, start, 0, NC_THREAD_DETACHED) != 0)
        delete start;
}

void nc_cpu_prof_start(int seconds)
{
    NcCpu *cpu = g_cpu;
    if (cpu && seconds > 0 && cpu->thread_id)
        nc_cpu_prof_begin(cpu, 0, (uint32_t)seconds);
}
