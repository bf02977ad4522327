// Interrupt objects and delivery: connecting guest KINTERRUPTs to lines, choosing a pending line at every
// system op and scheduling pass, running its routine on the interrupt thread at the object's IRQL, and
// the report of lines that waited long, with the reason they were refused meanwhile.
#include "native/kernel/interrupt.h"

#include <atomic>

#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/irql.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/ps_thread.h"

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_irq = "Morvo-native-irq";

#define INTR_VECTOR_BASE 48u           // vector of line 0
#define INTR_IRQL_TOP 26u              // IRQL of line 0; line L has 26 - L
#define INTR_STACK 0x4000u             // stack of the interrupt thread
#define INTR_PRIORITY 2000             // above every title and DPC thread
#define INTR_SLOW_NS 8000000ull        // a line taken later than this after it rose is reported
#define INTR_REPORT_WINDOW_NS 1000000000ull
#define INTR_REPORTS 10                // reports per window

enum IntrRefusal : uint8_t {
    REFUSED_NONE = 0,
    REFUSED_ISR = 1,     // an ISR running
    REFUSED_IF = 2,      // interrupts off (IF 0)
    REFUSED_IRQL = 3,    // IRQL at or above the line's
};
static const char *const k_refusal[4] = {"-", "an ISR running", "interrupts off (IF 0)", "IRQL at or above it"};

// Why a pending line was not taken, for the line instance that rose at rise_ns.
struct IntrHold {
    uint64_t rise_ns;
    uint32_t refusals;
    uint8_t reason;      // IntrRefusal of the first refusal
    uint8_t irql;        // IRQL at the first refusal
    uint8_t isr_line;    // g_intr.isr_line at the first refusal
    uint32_t thread;     // current thread's id at the first refusal; 0 without one
};

// Delivery state; nc_intr_register resets the block.
static struct {
    uint8_t isr_line = 255;               // line of the running ISR; 255 = none
    IntrHold hold[NC_IRQ_LINES];          // refusal record per line (not saved)
    uint64_t report_window_ns;            // start of the slow-report window
    uint32_t report_count;                // reports in it
} g_intr;

// ---- refusals and the slow report

static void refuse(NcKernel *k, unsigned line, uint8_t reason)
{
    IntrHold *h = &g_intr.hold[line];
    uint64_t rise = nc_irq_rise_ns(line);
    if (h->rise_ns == rise) {
        if (h->refusals++ != 0)
            return;
    } else {
        *h = IntrHold{};
        h->rise_ns = rise;
        h->refusals = 1;
    }
    h->reason = reason;
    h->irql = nc_irql_get(k);
    h->isr_line = g_intr.isr_line;
    h->thread = k->current ? k->current->id : 0;
}

static void slow_report(unsigned line)
{
    uint64_t rise = nc_irq_rise_ns(line), now = nc_irq_now_ns();
    if (!rise || now <= rise || now - rise <= INTR_SLOW_NS)
        return;
    if (g_intr.report_count == 0 || now - g_intr.report_window_ns > INTR_REPORT_WINDOW_NS) {
        g_intr.report_window_ns = now;
        g_intr.report_count = 0;
    }
    if (g_intr.report_count >= INTR_REPORTS)
        return;
    g_intr.report_count++;
    const IntrHold *h = &g_intr.hold[line];
    bool ours = h->refusals && h->rise_ns == rise;
    uint64_t cpu = nc_irq_cpu_ns(), cpu0 = nc_irq_rise_cpu_ns(line);
    uint64_t delay = nc_irq_delay_ns(), delay0 = nc_irq_rise_delay_ns(line);
    char waited[64] = "";
    if (delay0 && delay > delay0)
        snprintf(waited, sizeof waited, ", waited for a host CPU %.1f ms", (double)(delay - delay0) / 1e6);
    nc_log(k_tag_irq,
           "line %u delivered %.1f ms after it rose: %u refusals, first %s (IRQL %u, ISR line %d, thread t%u); the "
           "guest CPU's thread ran %.1f ms of it%s",
           line, (double)(now - rise) / 1e6, ours ? h->refusals : 0,
           ours ? k_refusal[h->reason] : "none: no kernel entry meanwhile", ours ? h->irql : 0,
           ours && h->isr_line != 255 ? (int)h->isr_line : -1, ours ? h->thread : 0,
           cpu0 && cpu0 < cpu ? (double)(cpu - cpu0) / 1e6 : 0.0, waited);
}

// ---- delivery

static bool deliver(NcKernel *k, unsigned line, uint32_t obj)
{
    if (!k->isr_thread && !(k->isr_thread = nc_ps_kernel_thread(k, INTR_STACK, INTR_PRIORITY)))
        return false;
    slow_report(line);
    g_intr.hold[line] = IntrHold{};
    g_intr.isr_line = (uint8_t)line;

    NcThread *t = k->isr_thread;
    uint32_t top = t->frame_top ? t->frame_top : t->stack_base;
    uint32_t words[3] = {k->isr_return_stub, obj, nc_guest_u32(k->vm, obj + NC_KINT_CONTEXT)};
    nc_guest_write(k->vm, top - 28, words, sizeof words);
    nc_context_init(k->cpu, &t->context, nc_guest_u32(k->vm, obj + NC_KINT_ROUTINE), top - 28);
    t->fresh = true;
    t->state = NC_THREAD_READY;

    k->in_isr = true;
    k->isr_saved_irql = nc_irql_get(k);
    k->isr_interrupted = k->current != t ? k->current : nullptr;
    nc_irql_set(k, nc_guest_u8(k->vm, obj + NC_KINT_IRQL));
    k->interrupts++;
    g_nc_sched.line_interrupts[line]++;
    k->force_switch = true;
    k->resched = true;
    return true;
}

bool nc_intr_dispatch(NcKernel *k, bool may_take)
{
    uint32_t lines = nc_irq_lines();
    if (!lines)
        return false;
    if (k->in_isr || !may_take) {
        for (unsigned line = 0; line < NC_IRQ_LINES; line++)
            if (lines & (1u << line))
                refuse(k, line, k->in_isr ? REFUSED_ISR : REFUSED_IF);
        return false;
    }
    uint8_t irql = nc_irql_get(k);
    for (unsigned line = 0; line < NC_IRQ_LINES; line++) {
        uint32_t obj = k->irq_obj[line];
        if (!(lines & (1u << line)) || !obj)
            continue;
        if (nc_guest_u8(k->vm, obj + NC_KINT_IRQL) > irql)
            return deliver(k, line, obj);
        refuse(k, line, REFUSED_IRQL);
    }
    return false;
}

NcThread *nc_intr_return(NcKernel *k)
{
    NcThread *t = k->isr_thread;
    k->in_isr = false;
    g_intr.isr_line = 255;
    nc_irql_set(k, k->isr_saved_irql);
    nc_kernel_gpu_trace(NC_GTR_ISR_RET, k->isr_saved_irql);
    if (t)
        t->state = NC_THREAD_SUSPENDED;
    NcThread *o = k->isr_interrupted;
    if (k->isr_saved_irql > 1 && o && o->state == NC_THREAD_READY)
        k->resume_first = o;
    k->isr_interrupted = nullptr;
    k->resched = true;
    return t;
}

int nc_intr_isr_line()
{
    return g_intr.isr_line;
}

void nc_intr_isr_line_set(int line)
{
    g_intr.isr_line = (uint8_t)line;
}

// ---- exports

static uint64_t HalGetInterruptVector(NcKernel *k, NcFrame *, const uint32_t *a)
{
    if (a[1])
        nc_guest_put8(k->vm, a[1], (uint8_t)(INTR_IRQL_TOP - a[0]));
    return a[0] + INTR_VECTOR_BASE;
}

static uint64_t KeInitializeInterrupt(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = a[0];
    nc_guest_put32(k->vm, obj + NC_KINT_ROUTINE, a[1]);
    nc_guest_put32(k->vm, obj + NC_KINT_CONTEXT, a[2]);
    nc_guest_put32(k->vm, obj + NC_KINT_LEVEL, a[3] - INTR_VECTOR_BASE);
    nc_guest_put32(k->vm, obj + NC_KINT_IRQL, a[4] & 0xFF);
    nc_guest_put8(k->vm, obj + NC_KINT_CONNECTED, 0);
    nc_guest_put8(k->vm, obj + NC_KINT_SHARE, (uint8_t)a[6]);
    nc_guest_put8(k->vm, obj + NC_KINT_MODE, (uint8_t)a[5]);
    return 0;
}

static uint64_t KeConnectInterrupt(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = a[0], level = nc_guest_u32(k->vm, obj + NC_KINT_LEVEL);
    if (nc_guest_u8(k->vm, obj + NC_KINT_CONNECTED) || level >= NC_IRQ_LINES || k->irq_obj[level])
        return 0;
    nc_guest_put8(k->vm, obj + NC_KINT_CONNECTED, 1);
    k->irq_obj[level] = obj;
    nc_irq_enable(level, true);
    nc_log(k_tag, "ke: interrupt connected: level %u, irql %u, routine %08x", level, nc_guest_u8(k->vm, obj + NC_KINT_IRQL),
           nc_guest_u32(k->vm, obj + NC_KINT_ROUTINE));
    return 1;
}

static uint64_t KeDisconnectInterrupt(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint32_t obj = a[0], level = nc_guest_u32(k->vm, obj + NC_KINT_LEVEL);
    if (!nc_guest_u8(k->vm, obj + NC_KINT_CONNECTED))
        return 0;
    nc_guest_put8(k->vm, obj + NC_KINT_CONNECTED, 0);
    if (level < NC_IRQ_LINES && k->irq_obj[level] == obj) {
        k->irq_obj[level] = 0;
        nc_irq_enable(level, false);
    }
    return 1;
}

static uint64_t KeSynchronizeExecution(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t irql = nc_irql_get(k), want = nc_guest_u8(k->vm, a[0] + NC_KINT_IRQL);
    nc_kernel_callout_at_irql(k, frame, a[1], &a[2], 1, want > irql ? want : irql);
    return 0;
}

// A line named by HalEnableSystemInterrupt or HalDisableSystemInterrupt that the controller pair does not
// have: logged and ignored, as the console's HAL leaves it alone.
static bool hal_line(const char *name, uint32_t line)
{
    if (line < NC_IRQ_LINES)
        return true;
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 8))
        nc_log(k_tag, "hal: %s(%u): no such interrupt line; ignored", name, line);
    return false;
}

// HalEnableSystemInterrupt(BusInterruptLevel, InterruptMode): unmasks the line. Only a line with a
// connected object is unmasked: with no routine to run, a raised unmasked line would be delivered to
// nothing and keep waking the idle wait, and connecting unmasks it anyway. The mode stays the object's.
static uint64_t HalEnableSystemInterrupt(NcKernel *k, NcFrame *, const uint32_t *a)
{
    if (hal_line("HalEnableSystemInterrupt", a[0]) && k->irq_obj[a[0]])
        nc_irq_enable(a[0], true);
    return 0;
}

// HalDisableSystemInterrupt(BusInterruptLevel): masks the line; a raised line waits until it is unmasked.
static uint64_t HalDisableSystemInterrupt(NcKernel *, NcFrame *, const uint32_t *a)
{
    if (hal_line("HalDisableSystemInterrupt", a[0]))
        nc_irq_enable(a[0], false);
    return 0;
}

void nc_intr_register(NcKernel *k)
{
    g_intr = {};
    nc_kernel_impl(k, "HalGetInterruptVector", HalGetInterruptVector);
    nc_kernel_impl(k, "KeInitializeInterrupt", KeInitializeInterrupt);
    nc_kernel_impl(k, "KeConnectInterrupt", KeConnectInterrupt);
    nc_kernel_impl(k, "KeDisconnectInterrupt", KeDisconnectInterrupt);
    nc_kernel_impl(k, "KeSynchronizeExecution", KeSynchronizeExecution);
    nc_kernel_impl(k, "HalEnableSystemInterrupt", HalEnableSystemInterrupt);
    nc_kernel_impl(k, "HalDisableSystemInterrupt", HalDisableSystemInterrupt);
}
