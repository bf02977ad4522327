#include "native/core/fault.h"

#include "native/core/crash.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/sigfmt.h"
#include "native/core/vm.h"
#include "native/cpu/replay.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>

static const char k_tag[] = "Morvo-native";
static const char k_tag_frontier[] = "Morvo-native-frontier";
static const char k_tag_watch[] = "Morvo-native-watch";

#define GUEST_SPAN 0x100000000ull
#define TRAP_PAGE_FAULT 14
#define TRAP_DIVIDE 0
#define ERR_WRITE 2                  // page-fault error code: the access was a write
#define ERR_FETCH 16                 // ... an instruction fetch
#define MFS_SLOTS 16                 // device-fault sites tallied for the statistics line
#define MFS_SAMPLE 64                // one sample per this many device faults
#define UNALIGNED_LOG_MAX 4
#define WATCH_DUMPS_MAX 20           // stack dumps for watched stores
#define WATCH_STACK_DWORDS 160
#define WATCH_STACK_TEXT 388
#define WATCH_CODE_LO 0x11000u       // stack dwords in this range look like return addresses of a title
#define WATCH_CODE_HI 0x15FFFFu
#define ALTSTACK_GUARD 4096u         // below the alternate stack: an overflow faults instead of writing on

struct MfsSlot {
    uint32_t eip;
    uint32_t samples;
};

NcFaultHooks nc_fault_hooks;
std::atomic<uint64_t> g_nc_faults_unaligned;
std::atomic<uint64_t> g_nc_faults_callret;
std::atomic<uint64_t> g_nc_faults_dirty;
std::atomic<uint64_t> g_nc_faults_mmio;
std::atomic<uint64_t> g_nc_faults_code;

static std::atomic<NcVm *> g_fault_vm;   // the guest served; null = decline every fault
static bool g_installed;                 // the handler is in place (first install only)
static struct sigaction g_prev_segv;     // the handlers ours replaced, for faults no one claims
static struct sigaction g_prev_bus;
static struct sigaction g_prev_fpe;
static MfsSlot g_mfs[MFS_SLOTS];         // plain statistics
static pthread_key_t g_thread_key;       // per thread: its alternate stack, given back at thread exit
static pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
static thread_local uint16_t t_host_fcw = 0x37F;      // control words this thread's host code runs with
static thread_local uint32_t t_host_mxcsr = 0x1F80;

// ---- small helpers (all signal-safe)

static void log_line(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void log_line(const char *tag, const char *format, ...)
{
    char text[NC_LOG_TEXT_MAX];
    va_list ap;
    va_start(ap, format);
    nc_sig_vformat(text, sizeof text, format, ap);
    va_end(ap);
    nc_log_raw(tag, text);
}

static bool guest_va(const NcVm *vm, uint64_t address, uint32_t *va)
{
    uint64_t base = (uint64_t)(uintptr_t)vm->base;
    if (address < base || address - base >= GUEST_SPAN)
        return false;
    *va = (uint32_t)(address - base);
    return true;
}

// The page's physical address | 1, or 0 when no guest page is mapped there.
static uint32_t page_entry(const NcVm *vm, uint32_t va)
{
    return vm->page_map ? vm->page_map[va / NC_VM_PAGE] : 0;
}

static bool eip_of(uint64_t pc, uint32_t *eip)
{
    *eip = 0;
    return nc_fault_hooks.guest_eip && nc_fault_hooks.guest_eip(pc, eip);
}

static void kernel_dump()
{
    if (nc_fault_hooks.dump)
        nc_fault_hooks.dump();
}

static void fault_report(uint64_t pc, uint64_t address, const char *what)
{
    uint32_t eip;
    if (!eip_of(pc, &eip))
        return;
    log_line(k_tag_frontier, "host fault: %s at guest %08llx, eip %08x (host pc %p)", what,
             (unsigned long long)address, eip, (void *)pc);
    kernel_dump();
}

// ---- the steps

static void watch(NcVm *vm, uint32_t va, uint64_t pc, ucontext_t *uc)
{
    static std::atomic<uint32_t> s_framed;
    uint32_t e = page_entry(vm, va);
    if (!(e & 1) || !nc_fault_hooks.watch_pa || !nc_fault_hooks.watch_pa(e & ~(NC_VM_PAGE - 1)))
        return;
    uint32_t pa = (e & ~(NC_VM_PAGE - 1)) | (va & (NC_VM_PAGE - 1));
    uint32_t eip;
    eip_of(pc, &eip);
    if (nc_fault_hooks.watch_store)
        nc_fault_hooks.watch_store(va, pa, eip);
    NcFrame *frame = nc_fault_hooks.fault_frame ? nc_fault_hooks.fault_frame(uc) : nullptr;
    if (!frame || !nc_fault_hooks.frame_esp || !nc_log_cap(&s_framed, WATCH_DUMPS_MAX))
        return;
    // The guest stack is read through the RAM view: its pages may be protected in the guest window.
    uint32_t esp = nc_fault_hooks.frame_esp(frame);
    char stack[WATCH_STACK_TEXT + 32] = "";
    size_t len = 0;
    for (uint32_t i = 0; i < WATCH_STACK_DWORDS && len < WATCH_STACK_TEXT; i++) {
        uint32_t at = esp + 4 * i;
        uint32_t pe = page_entry(vm, at);
        uint32_t ppa = (pe & ~(NC_VM_PAGE - 1)) | (at & (NC_VM_PAGE - 1));
        if (!(pe & 1) || (uint64_t)ppa + 4 > vm->ram_size)
            break;
        uint32_t v;
        memcpy(&v, vm->ram_view + ppa, 4);
        if (v >= WATCH_CODE_LO && v <= WATCH_CODE_HI)
            len += nc_sig_format(stack + len, sizeof stack - len, " %x:%08x", 4 * i, v);
    }
    log_line(k_tag_watch, "  esp %08x stack%s", esp, stack);
}

static void mfs_sample(uint32_t eip)
{
    for (int i = 0; i < MFS_SLOTS; i++)
        if (g_mfs[i].samples && g_mfs[i].eip == eip) {
            g_mfs[i].samples++;
            return;
        }
    for (int i = 0; i < MFS_SLOTS; i++)
        if (!g_mfs[i].samples) {
            g_mfs[i].eip = eip;
            g_mfs[i].samples = 1;
            return;
        }
}

static bool guest_page_fault(NcVm *vm, NcFaultInfo *fault, ucontext_t *uc, uint32_t va, uint64_t pc)
{
    if (page_entry(vm, va) & 1) {
        fault_report(pc, fault->address, "mapped page");
        return false;
    }
    if (nc_fault_hooks.paging && nc_fault_hooks.paging(va))
        return true;
    NcFrame *frame = nc_fault_hooks.fault_frame ? nc_fault_hooks.fault_frame(uc) : nullptr;
    if (!frame) {
        if (nc_fault_hooks.call_fault)
            nc_fault_hooks.call_fault(va, fault->is_write != 0);   // leaves by nc_longjmp when it takes it
        return false;
    }
    if (nc_fault_hooks.page_fault && nc_fault_hooks.fault_resume &&
        nc_fault_hooks.page_fault(frame, va, fault->is_write != 0)) {
        nc_fault_hooks.fault_resume(uc);
        return true;
    }
    fault_report(pc, fault->address, "the title doesn't handle it");
    return false;
}

bool nc_core_fault(NcVm *vm, NcFaultInfo *fault, ucontext_t *uc)
{
    static std::atomic<uint32_t> s_unaligned;
    uint64_t pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    uint32_t va = 0;
    bool in_guest = guest_va(vm, fault->address, &va);

    // Translated divides run unchecked: the host raises the divide error exactly where the guest does.
    if (fault->signal == SIGFPE)
        return fault->code == TRAP_DIVIDE && nc_fault_hooks.divide_error && nc_fault_hooks.divide_error(uc);
    if (fault->signal == SIGBUS) {
        if (!nc_fault_hooks.unaligned || !nc_fault_hooks.unaligned(fault, uc))
            return false;
        g_nc_faults_unaligned.fetch_add(1, std::memory_order_relaxed);
        if (nc_log_cap(&s_unaligned, UNALIGNED_LOG_MAX)) {
            uint32_t eip;
            eip_of(pc, &eip);
            log_line(k_tag, "unaligned atomic at guest %08llx, eip %08x",
                     in_guest ? (unsigned long long)va : ~0ull, eip);
        }
        return true;
    }
    if (nc_fault_hooks.callret && nc_fault_hooks.callret(fault, uc)) {
        g_nc_faults_callret.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Only a page fault names an address: a general-protection fault reports 0, which must never be
    // taken for guest address 0. A fetch fault has no instruction to decode (reading it would fault
    // again inside the handler): it is a jump to a bad address and goes to the report.
    bool page_fault = fault->code == TRAP_PAGE_FAULT && !(uc->uc_mcontext.gregs[REG_ERR] & ERR_FETCH);
    if (page_fault && in_guest)
        watch(vm, va, pc, uc);
    // A write to translated code: the translator discards it first; the page's views open only when
    // write tracking does not hold them, else tracking's step below resolves the same fault.
    int code = page_fault && in_guest && fault->is_write && nc_fault_hooks.code_write
                   ? nc_fault_hooks.code_write(va)
                   : NC_CODE_WRITE_NONE;
    if (code != NC_CODE_WRITE_NONE)
        g_nc_faults_code.fetch_add(1, std::memory_order_relaxed);
    if (code == NC_CODE_WRITE_OPEN)
        return true;
    if (page_fault && nc_fault_hooks.dirty && nc_fault_hooks.dirty(fault, uc)) {
        g_nc_faults_dirty.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (page_fault && nc_mmio_fault(vm, fault, uc)) {
        uint64_t n = g_nc_faults_mmio.fetch_add(1, std::memory_order_relaxed) + 1;
        uint32_t eip;
        if (eip_of(pc, &eip)) {
            if (n % MFS_SAMPLE == 0)
                mfs_sample(eip);
            if (nc_fault_hooks.mmio_site)
                nc_fault_hooks.mmio_site(eip);
        }
        return true;
    }
    if (page_fault && in_guest)
        return guest_page_fault(vm, fault, uc, va, pc);

    uint32_t eip;
    if (eip_of(pc, &eip)) {
        log_line(k_tag_frontier, "host fault: %s at guest %08llx, eip %08x (host pc %p)",
                 "outside the guest", (unsigned long long)fault->address, eip, (void *)pc);
        kernel_dump();
    }
    return false;
}

// ---- the device-fault tally

static int mfs_take()
{
    int best = -1;
    for (int i = 0; i < MFS_SLOTS; i++)
        if (g_mfs[i].samples && (best < 0 || g_mfs[i].samples > g_mfs[best].samples))
            best = i;
    return best;
}

unsigned nc_mmio_fault_top(uint32_t *eips, uint32_t *counts, unsigned n)
{
    unsigned k = 0;
    for (int i; k < n && (i = mfs_take()) >= 0; k++) {
        eips[k] = g_mfs[i].eip;
        counts[k] = g_mfs[i].samples * MFS_SAMPLE;
        g_mfs[i].samples = 0;
    }
    memset(g_mfs, 0, sizeof g_mfs);
    return k;
}

// ---- the handler

static void chain(int sig, siginfo_t *si, void *ctx)
{
    const struct sigaction *prev = sig == SIGBUS ? &g_prev_bus : sig == SIGFPE ? &g_prev_fpe : &g_prev_segv;
    if (prev->sa_flags & SA_SIGINFO) {
        prev->sa_sigaction(sig, si, ctx);
        return;
    }
    if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
        prev->sa_handler(sig);
        return;
    }
    // Blocked while we run: the default action takes the process as the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

static void on_signal(int sig, siginfo_t *si, void *ctx)
{
    int saved_errno = errno;
    ucontext_t *uc = (ucontext_t *)ctx;
    NcVm *vm = g_fault_vm.load(std::memory_order_acquire);
    greg_t trap = uc->uc_mcontext.gregs[REG_TRAPNO];
    NcFaultInfo fault = {sig, (int32_t)trap, (uint64_t)(uintptr_t)si->si_addr,
                         trap == TRAP_PAGE_FAULT && (uc->uc_mcontext.gregs[REG_ERR] & ERR_WRITE) ? 1 : 0};
    if (vm) {
        if (nc_fault_hooks.note_write)
            nc_fault_hooks.note_write(fault.is_write);
        if (nc_core_fault(vm, &fault, uc)) {
            errno = saved_errno;
            return;
        }
    }
    nc_crash_report(sig, si, uc);
    chain(sig, si, ctx);
    errno = saved_errno;
}

// ---- threads and installation

static void thread_exit(void *stack)
{
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(stack, ALTSTACK_GUARD + NC_ALTSTACK_SIZE);
    nc_x64_thread_exit();
}

static void make_key()
{
    pthread_key_create(&g_thread_key, thread_exit);
}

bool nc_fault_thread_init()
{
    pthread_once(&g_key_once, make_key);
    if (pthread_getspecific(g_thread_key))
        return true;
    uint8_t *p = (uint8_t *)mmap(nullptr, ALTSTACK_GUARD + NC_ALTSTACK_SIZE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        nc_log(k_tag, "fault handler: no alternate stack for this thread: %s", strerror(errno));
        return false;
    }
    mprotect(p, ALTSTACK_GUARD, PROT_NONE);
    stack_t ss = {};
    ss.ss_sp = p + ALTSTACK_GUARD;
    ss.ss_size = NC_ALTSTACK_SIZE;
    if (sigaltstack(&ss, nullptr) != 0) {
        nc_log(k_tag, "fault handler: sigaltstack: %s", strerror(errno));
        munmap(p, ALTSTACK_GUARD + NC_ALTSTACK_SIZE);
        return false;
    }
    pthread_setspecific(g_thread_key, p);
    asm volatile("fnstcw %0; stmxcsr %1" : "=m"(t_host_fcw), "=m"(t_host_mxcsr));
    return nc_x64_thread_init();
}

bool nc_core_fault_install(NcVm *vm)
{
    g_fault_vm.store(vm, std::memory_order_release);
    if (!g_installed) {
        nc_crash_prepare();
        struct sigaction sa = {};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGSEGV, &sa, &g_prev_segv) != 0 || sigaction(SIGBUS, &sa, &g_prev_bus) != 0 ||
            sigaction(SIGFPE, &sa, &g_prev_fpe) != 0) {
            nc_log(k_tag, "fault handler: sigaction: %s", strerror(errno));
            return false;
        }
        g_installed = true;
    }
    return nc_fault_thread_init();
}

void nc_longjmp(NcJmpBuf *buf, int value)
{
    uint16_t fcw = t_host_fcw;
    uint32_t mxcsr = t_host_mxcsr;
    asm volatile("fnclex; fldcw %0; ldmxcsr %1" : : "m"(fcw), "m"(mxcsr));
    siglongjmp(buf->env, value ? value : 1);
}
