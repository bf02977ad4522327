// Guest threads and the scheduler: slots, creation, the stack region, termination and reclamation,
// suspension and alerts, time slices, the scheduling decision with its idle loop, the process's base
// priority and statistics, and the thread dump.
#include "native/kernel/ps_thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/cpu/cpu.h"
#include "native/kernel/interrupt.h"
#include "native/kernel/io_file.h"
#include "native/kernel/ke_queue.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/kernel_clock.h"
#include "native/kernel/kernel_diag.h"
#include "native/kernel/object.h"
#include "native/kernel/timer.h"

static const char *const k_tag = "Morvo-native";

#define NC_STACK_GRAIN 0x10000u          // stack ranges are whole 64 KiB units
#define NC_STACK_SPLIT 0x20000u          // a reused range keeps a tail of at least this much
#define NC_PROCESS_RECORD 28u
#define NC_PROCESS_QUANTUM 60u           // the process record's quantum unit: 60 / 3 ms = 20 ms
#define NC_PROCESS_BASE_PRIORITY 0x18u   // byte of the process record
#define NC_PS_STATISTICS 12u             // PS_STATISTICS: Length, ThreadCount, HandleCount
// Caps one idle wait at a second, so the idle loop comes round to check its stop limit even when
// no timer or wait gives it a deadline.
#define NC_IDLE_WAIT_MAX_NS 1000000000ull
#define NC_DUMP_OBJECTS 6
#define NC_DUMP_STACK_WORDS 8
#define NC_DUMP_CALLS 12
#define NC_DUMP_SCAN_WORDS 503

// Indexed by NcThread.state, so the order has to follow the state values; the dump prints "?" for
// a state of 6 or more instead of reading past the end.
static const char *const k_state_names[] = {"free", "ready", "running", "waiting", "suspended", "terminated"};

// ---- guest memory helpers

static void list_head(NcKernel *k, uint32_t va)
{
    // An empty doubly linked list: both links point back at the head itself.
    nc_guest_put32(k->vm, va, va);
    nc_guest_put32(k->vm, va + 4, va);
}

static bool used(const NcThread *t)
{
    return t->state != NC_THREAD_FREE;
}

// ---- stack region

static uint32_t stack_range(uint32_t size)
{
    // Rounds size up to whole 64 KiB units and adds one more, because the stack starts
    // NC_STACK_GUARD into its range: size 0x12000 becomes 0x20000 + 0x10000 = 0x30000. The sum is
    // made in 64 bits so that the rounding cannot wrap.
    return (uint32_t)((((uint64_t)size + NC_STACK_GRAIN - 1) & ~(uint64_t)(NC_STACK_GRAIN - 1)) + NC_STACK_GRAIN);
}

// Tries the freed ranges first, in list order, and otherwise takes fresh address space at
// next_stack_va. *va gets the lowest stack address, past the guard, and is left alone on failure.
bool nc_ps_stack_alloc(NcKernel *k, uint32_t size, uint32_t *va)
{
    // Rounding adds less than one unit and stack_range one more, so a size that passes here gives
    // a range that fits both the region and 32 bits.
    if ((uint64_t)size + 2 * NC_STACK_GRAIN > NC_STACK_REGION_HI - NC_STACK_REGION_LO) {
        nc_log(k_tag, "ps: the stack region is full (%u KiB more asked)", size / 1024);
        return false;
    }
    uint32_t c = stack_range(size);
    for (uint32_t i = 0; i < k->nstack_free; i++) {
        NcRange r = k->stack_free[i];
        // A range that is long enough but cannot be mapped stays in the list, and the search goes
        // on with the next one.
        if (r.len < c || !nc_vm_alloc_at(k->vm, r.va + NC_STACK_GUARD, size, nullptr))
            continue;
        // The last entry fills the hole before the tail is added, so the list never grows past its
        // former length here. The smallest range for a nonzero size is 0x20000, hence the split
        // limit: a range of 0x50000 with c = 0x30000 leaves a usable 0x20000, while 0x40000 would
        // leave 0x10000, too short for any stack.
        k->stack_free[i] = k->stack_free[--k->nstack_free];
        if (r.len - c >= NC_STACK_SPLIT)
            k->stack_free[k->nstack_free++] = {r.va + c, r.len - c};
        *va = r.va + NC_STACK_GUARD;
        return true;
    }
    // next_stack_va starts at the region's low end and moves on only by a c that passed this test,
    // so the subtraction cannot go below zero.
    if (NC_STACK_REGION_HI - k->next_stack_va < c) {
        nc_log(k_tag, "ps: the stack region is full (%u KiB more asked)", size / 1024);
        return false;
    }
    if (!nc_vm_alloc_at(k->vm, k->next_stack_va + NC_STACK_GUARD, size, nullptr))
        return false;
    *va = k->next_stack_va + NC_STACK_GUARD;
    // Moves on only after the mapping succeeded; a failed request uses up no address space.
    k->next_stack_va += c;
    return true;
}

// Lists the address range for reuse and touches no page: the caller unmaps the stack first, as
// reclaim does. size must be the one given to nc_ps_stack_alloc, since the range is worked out
// from it again.
void nc_ps_stack_free(NcKernel *k, uint32_t va, uint32_t size)
{
    if (va < NC_STACK_REGION_LO + NC_STACK_GUARD || va % NC_STACK_GRAIN || size == 0 ||
        size > NC_STACK_REGION_HI - NC_STACK_REGION_LO)
        return;
    NcRange r = {va - NC_STACK_GUARD, stack_range(size)};
    // A range reaching beyond next_stack_va was never handed out. With a full list the range is
    // simply not reused.
    if ((uint64_t)r.va + r.len > k->next_stack_va || k->nstack_free >= NC_STACK_RANGES)
        return;
    for (uint32_t i = 0; i < k->nstack_free; i++) {
        const NcRange &e = k->stack_free[i];
        // Two half-open ranges overlap when each starts before the other ends. This turns away a
        // second free of the same stack, which would otherwise give one range to two threads.
        if (r.va < e.va + e.len && e.va < r.va + r.len)
            return;
    }
    k->stack_free[k->nstack_free++] = r;
}

// Unmaps and frees every mapped page of [lo, hi).
static void unmap_range(NcKernel *k, uint32_t lo, uint32_t hi)
{
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after the topmost page and
    // never reach hi.
    for (uint64_t va = lo; va < hi; va += NC_VM_PAGE) {
        uint32_t e = k->vm->page_map[va / NC_VM_PAGE];
        if (!(e & 1))
            continue;
        // The entry was read before the unmap because it holds the physical address that the next
        // call gives back.
        nc_vm_unmap(k->vm, (uint32_t)va, NC_VM_PAGE);
        nc_vm_free_phys(k->vm, e & ~(NC_VM_PAGE - 1), NC_VM_PAGE);
    }
}

// Gives back a terminated thread's stack and slot. Nothing may still run on that stack, so
// nc_ps_schedule calls this once it has picked a different thread. The guest's thread object is
// left as it is.
static void reclaim(NcKernel *k, NcThread *t)
{
    // A thread without tib_base owns one page above stack_base, the one nc_ps_old_stacks maps, so
    // that page goes too.
    uint32_t hi = t->stack_base + (t->tib_base ? 0 : NC_VM_PAGE);
    unmap_range(k, t->stack_limit, hi);
    nc_ps_stack_free(k, t->stack_limit, t->stack_base - t->stack_limit);
    t->state = NC_THREAD_FREE;
}

void nc_ps_old_stacks(NcKernel *k)
{
    uint32_t mapped = 0;
    for (NcThread &t : k->threads) {
        // For a thread without tib_base, kpcr_load puts stack_base itself into the KPCR, so the
        // page that begins there needs memory. Stacks that already have the page are passed over,
        // which makes a second call harmless.
        if (!used(&t) || t.tib_base || t.stack_base >= NC_STACK_REGION_HI || nc_guest_mapped(k->vm, t.stack_base, 1))
            continue;
        if (nc_vm_alloc_at(k->vm, t.stack_base, NC_VM_PAGE, nullptr))
            mapped++;
    }
    if (mapped)
        nc_log(k_tag, "ps: %u threads from a state without the FX save area: a page over each stack", mapped);
}

// ---- creation

static uint32_t process_record(NcKernel *k)
{
    // The record is made with the first thread and shared by the later ones. When the pool has no
    // room the thread gets a process pointer of 0, and the next creation tries again.
    if (k->kprocess)
        return k->kprocess;
    uint32_t p = nc_pool_alloc(k, NC_PROCESS_RECORD);
    if (!p)
        return 0;
    list_head(k, p);
    list_head(k, p + 8);
    // nc_ps_quantum_ns reads this field back for each slice, so a change made in guest memory
    // takes effect at the next one.
    nc_guest_put32(k->vm, p + 0x14, NC_PROCESS_QUANTUM);
    nc_guest_put8(k->vm, p + NC_PROCESS_BASE_PRIORITY, 8);
    k->kprocess = p;
    return p;
}

// Builds the thread object, stack and slot but no CPU context, and leaves the thread SUSPENDED so
// that pick passes over it. The caller lays out the first frame below frame_top, sets the context
// and then changes the state.
NcThread *nc_ps_thread_create(NcKernel *k, uint32_t stack_size, uint32_t tls_size, uint32_t extension)
{
    NcThread *t = nullptr;
    for (NcThread &s : k->threads)
        if (!used(&s)) {
            t = &s;
            break;
        }
    if (!t) {
        nc_log(k_tag, "ps: out of thread slots");
        return nullptr;
    }
    uint32_t index = (uint32_t)(t - k->threads);
    // threads_hi is one past the highest slot used so far and bounds the scan in competitor. It is
    // not lowered when a thread ends.
    if (k->threads_hi < index + 1)
        k->threads_hi = index + 1;

    uint32_t obj = nc_ob_create(k, NC_OB_THREAD, (uint64_t)NC_THREAD_OBJECT + extension);
    if (!obj)
        return nullptr;
    uint64_t tls = ((uint64_t)tls_size + 3) & ~3ull;
    // 0x121F is 0x220 + 0xFFF, so the mask below rounds stack + TLS + 0x220 up to a whole page: a
    // stack of 0x4000 without TLS gives 0x521F, then 0x5000. The second constant does the same for
    // a default of 0x10000, since tls is a multiple of 4: 0x1121C becomes 0x11000.
    uint64_t want = tls + (stack_size ? (uint64_t)stack_size + 0x121F : 0x1121C);
    uint64_t s = want & ~0xFFFull;
    if (s < 0x3000)
        s = 0x3000;
    uint32_t limit;
    // The range test comes first because the call narrows s to 32 bits. The slot has not been
    // written yet, so a failure leaves it free.
    if (s > NC_STACK_REGION_HI - NC_STACK_REGION_LO || !nc_ps_stack_alloc(k, (uint32_t)s, &limit))
        return nullptr;
    uint32_t top = limit + (uint32_t)s;

    // From the top down the stack holds the FX save area, the TLS block and then the first frame.
    // The area starts with the x87 control word; 0x027F masks the x87 exceptions and selects
    // 53-bit precision, and 0x1F80 is the usual MXCSR with the SSE exceptions masked.
    uint32_t fx = top - NC_FX_AREA;
    nc_guest_put16(k->vm, fx, 0x027F);
    nc_guest_put32(k->vm, top - 504, 0x00001F80);
    nc_guest_put32(k->vm, top - 16, 0x0000000A);
    // The block sits right below the FX area, and its first word points at the data that follows
    // it. Without TLS the address stays 0.
    uint32_t tls_va = tls ? fx - (uint32_t)tls : 0;
    if (tls)
        nc_guest_put32(k->vm, tls_va, tls_va + 4);
    // Aligned down to 16 bytes; the callers place the return address and arguments at fixed
    // offsets below this point.
    uint32_t frame_top = (fx - (uint32_t)tls) & ~15u;

    uint32_t process = process_record(k);
    // The object starts with a dispatcher header. Its signal state at +0x04 is not set here:
    // terminate writes 1 there when the thread ends.
    nc_guest_put8(k->vm, obj + 0x00, 6);
    nc_guest_put8(k->vm, obj + 0x02, 0x44);
    list_head(k, obj + 0x08);
    list_head(k, obj + 0x10);
    list_head(k, obj + 0x34);
    list_head(k, obj + 0x3C);
    // Copies for guest code. The scheduler and reclaim work from the bounds in the slot, so a
    // title that changes these fields does not alter which pages are freed.
    nc_guest_put32(k->vm, obj + 0x1C, top);
    nc_guest_put32(k->vm, obj + 0x20, limit);
    nc_guest_put32(k->vm, obj + 0x24, frame_top);
    nc_guest_put32(k->vm, obj + 0x28, tls_va);
    nc_guest_put8(k->vm, obj + 0x30, 10);
    nc_guest_put8(k->vm, obj + 0x32, 8);
    nc_guest_put32(k->vm, obj + 0x44, process);
    nc_guest_put32(k->vm, obj + 0x6C, 0x24);
    nc_guest_put8(k->vm, obj + 0x70, 8);

    // The APC array outlives the thread: a new thread keeps it (emptied) rather than leak it.
    NcApc *apc_queue = t->apc_queue;
    uint32_t apc_capacity = t->apc_capacity;
    memset(t, 0, sizeof *t);
    t->apc_queue = apc_queue;
    t->apc_capacity = apc_capacity;
    t->state = NC_THREAD_SUSPENDED;
    t->ethread = obj;
    // Ids are multiples of 4 and start above zero: counter 0 gives 4, counter 1 gives 8.
    t->id = 4 * k->next_thread_id++ + 4;
    t->priority = 8;
    t->stack_base = top;
    t->stack_limit = limit;
    t->tib_base = fx;
    t->frame_top = frame_top;
    // The end marker of an empty exception handler chain.
    t->exception_list = 0xFFFFFFFFu;
    nc_guest_put32(k->vm, obj + 0x12C, t->id);
    return t;
}

// Shows the guest its new current thread: the head of the exception chain, the stack bounds and
// the thread object. put_away reads the chain head back, because guest code changes it while the
// thread runs.
static void kpcr_load(NcKernel *k, const NcThread *t)
{
    nc_guest_put32(k->vm, NC_KPCR + 0, t->exception_list);
    nc_guest_put32(k->vm, NC_KPCR + 4, t->tib_base ? t->tib_base : t->stack_base);
    nc_guest_put32(k->vm, NC_KPCR + 8, t->stack_limit);
    nc_guest_put32(k->vm, NC_KPCR_THREAD, t->ethread);
}

// A fresh slice for the current thread from now.
static void slice_begin(NcKernel *k, NcThread *t, uint64_t now)
{
    // A thread that was preempted gets only what is left: with a 20 ms quantum and 15 ms used it
    // is due in 5 ms. A used-up quantum gives 1 ns, as the unsigned subtraction would wrap to a
    // huge slice.
    uint64_t q = nc_ps_quantum_ns(k);
    k->slice_thread = t;
    t->slice_start_ns = now;
    k->slice_due_ns = now + (t->slice_used_ns < q ? q - t->slice_used_ns : 1);
    nc_kernel_clock_arm(k);
}

// Makes the first thread and puts it in place as the running one without a scheduling pass. Its
// return address is the thread-return stub, so an entry routine that returns ends the thread with
// status 0.
NcThread *nc_kernel_boot_thread(NcKernel *k, NcCpu *cpu, uint32_t entry, uint32_t stack_size)
{
    k->cpu = cpu;
    NcThread *t = nc_ps_thread_create(k, stack_size, 0, 0);
    if (!t)
        return nullptr;
    nc_guest_put32(k->vm, t->ethread + 0x130, entry);
    nc_guest_put32(k->vm, t->frame_top - 20, k->thread_return_stub);
    // Not fresh: the CPU starts from this context itself, so the first switch away must save the frame.
    nc_context_init(cpu, &t->context, entry, t->frame_top - 20);
    t->state = NC_THREAD_RUNNING;
    k->current = t;
    kpcr_load(k, t);
    nc_irq_attach(cpu);
    slice_begin(k, t, nc_ke_now_ns());
    return t;
}

// The thread stays SUSPENDED with no context; it is the caller's part to set one and make it
// READY.
NcThread *nc_ps_kernel_thread(NcKernel *k, uint32_t stack_size, int32_t priority)
{
    NcThread *t = nc_ps_thread_create(k, stack_size, 0, 0);
    if (!t)
        return nullptr;
    t->priority = priority;
    nc_log(k_tag, "ps: kernel thread %u, priority %d, stack %08x-%08x", t->id, priority, t->stack_limit,
           t->stack_base);
    return t;
}

// Finds the slot by the address of the thread object. A terminated thread is still found until
// reclaim frees its slot; after that the result is null even if the object remains.
NcThread *nc_ps_thread_of(NcKernel *k, uint32_t ethread)
{
    for (NcThread &t : k->threads)
        if (used(&t) && t.ethread == ethread)
            return &t;
    return nullptr;
}

// ---- time slices

uint64_t nc_ps_quantum_ns(NcKernel *k)
{
    // A positive setting, in microseconds, wins over the process record. Otherwise three units
    // make a millisecond, so 60 gives 20,000,000 ns, and a missing record or a unit of 0 counts as
    // 60.
    int64_t us = nc_settings()->nc_quantum_us;
    if (us > 0)
        return (uint64_t)us * 1000;
    uint32_t unit = k->kprocess ? nc_guest_u32(k->vm, k->kprocess + 0x14) : 0;
    if (!unit)
        unit = NC_PROCESS_QUANTUM;
    return (uint64_t)unit * 1000000 / 3;
}

// Another ready, unsuspended thread at least as important as t.
static bool competitor(NcKernel *k, const NcThread *t)
{
    // Equal priority counts as competition, which is what makes equal threads take turns.
    int32_t mine = nc_thread_eff_priority(t);
    for (uint32_t i = 0; i < k->threads_hi && i < NC_MAX_THREADS; i++) {
        const NcThread *o = &k->threads[i];
        if (o != t && o->state == NC_THREAD_READY && !o->suspend && nc_thread_eff_priority(o) >= mine)
            return true;
    }
    return false;
}

// Acts only for the running thread that owns the slice, so a slice that ends while another thread
// is current changes nothing. With a competitor it just asks for a switch, which nc_ps_schedule
// makes later; without one the thread goes straight into a new slice.
void nc_ps_slice_end(NcKernel *k, uint64_t now_ns)
{
    NcThread *t = k->current;
    if (!t || t != k->slice_thread || t->state != NC_THREAD_RUNNING)
        return;
    if (t->boost)
        t->boost--;
    if (competitor(k, t)) {
        t->slice_expired = true;
        k->resched = true;
        k->slice_due_ns = 0;
        g_nc_sched.slices++;
        return;
    }
    t->slice_used_ns = 0;
    t->slice_start_ns = now_ns;
    k->slice_due_ns = now_ns + nc_ps_quantum_ns(k);
}

void nc_ps_yield(NcKernel *k)
{
    NcThread *t = k->current;
    if (!t)
        return;
    // Marking the slice as expired makes put_away queue the thread behind others of equal
    // priority. If nobody else is ready, pick may choose it again.
    t->slice_expired = true;
    if (t->boost)
        t->boost--;
    k->resched = true;
}

// ---- the scheduler

// The outgoing thread: its registers saved, its place in the ready order decided.
static void put_away(NcKernel *k, NcThread *o, NcFrame *frame, uint64_t now)
{
    // A fresh thread has never been loaded, so frame still holds somebody else's registers and
    // saving them would destroy its starting context. A terminated thread's registers are no
    // longer needed.
    if (o->state != NC_THREAD_TERMINATED && !o->fresh) {
        nc_frame_save(frame, &o->context);
        uint32_t head = 0;
        if (nc_guest_read(k->vm, NC_KPCR, &head, 4))
            o->exception_list = head;
    }
    // The wait's result goes into EAX of the saved context. This has to follow the save above,
    // which would overwrite it.
    if (o->wake_pending) {
        nc_context_set_gpr(&o->context, 0, o->wake_status);
        o->wake_pending = false;
    }
    if (o->state == NC_THREAD_RUNNING) {
        // An expired thread draws a new number and goes to the back, while a preempted one keeps
        // the number it ran with. If A ran with 5 and B waits with 6, a preempted A returns ahead
        // of B, but an expired A gets 7 and B runs first.
        if (o->slice_expired) {
            o->ready_seq = ++k->ready_clock;
            o->slice_used_ns = 0;
        } else {
            o->ready_seq = o->run_seq ? o->run_seq : ++k->ready_clock;
            // Time is charged only to the slice's owner; the interrupt and DPC threads start no
            // slice, so their running time is not added to anyone's.
            if (o == k->slice_thread && o->slice_start_ns && now > o->slice_start_ns)
                o->slice_used_ns += now - o->slice_start_ns;
        }
        o->slice_expired = false;
        o->state = NC_THREAD_READY;
    } else {
        // A thread that waited or ended starts over with a full quantum. Sequence 0 lets pick
        // number it when it first sees it ready again.
        o->slice_used_ns = 0;
        o->slice_expired = false;
        o->ready_seq = 0;
        if (k->slice_thread == o)
            k->slice_thread = nullptr;
    }
}

// Timers, I/O, interrupts, DPCs and waits; the next guest ns at which something falls due (0 = none).
static uint64_t poll_work(NcKernel *k)
{
    // Waits are checked last, so that what timers, I/O, interrupts and DPCs signal in this pass
    // can end a wait in the same pass.
    bool fired;
    nc_timer_poll(k, &fired);
    uint64_t timer = k->timer_due_ns;
    nc_io_poll(k);
    nc_intr_dispatch(k, true);
    nc_dpc_dispatch(k);
    uint64_t wait = nc_ke_check_waits(k);
    // The earlier of the two times, where 0 means none: 30 and 50 give 30, 0 and 50 give 50, 30
    // and 0 give 30.
    if (!timer || (wait && wait < timer))
        return wait;
    return timer;
}

static NcThread *pick(NcKernel *k, uint32_t start)
{
    NcThread *r = k->resume_first;
    // A thread named in resume_first goes ahead of the priority order, except while an interrupt
    // routine is in progress.
    if (r && r->state == NC_THREAD_READY && !k->in_isr)
        return r;
    NcThread *best = nullptr;
    int32_t best_eff = 0;
    for (uint32_t n = 0; n < NC_MAX_THREADS; n++) {
        NcThread *t = &k->threads[(start + n) % NC_MAX_THREADS];
        if (t->state != NC_THREAD_READY || t->suspend)
            continue;
        // Newly ready threads are numbered in the order this scan meets them, starting at the slot
        // after the outgoing thread.
        if (!t->ready_seq)
            t->ready_seq = ++k->ready_clock;
        int32_t eff = nc_thread_eff_priority(t);
        // Higher effective priority wins; among equals the lower number, the one that has been
        // ready longer.
        if (!best || eff > best_eff || (eff == best_eff && t->ready_seq < best->ready_seq)) {
            best = t;
            best_eff = eff;
        }
    }
    return best;
}

// Puts the current thread away, polls until some thread can run, then loads that thread into
// frame. The outgoing thread is queued first, so it competes with the others and may be picked
// again.
void nc_ps_schedule(NcKernel *k, NcFrame *frame)
{
    g_nc_sched.schedules++;
    // Cleared at the start so that a request raised by the polling below is kept for the next
    // pass.
    k->resched = false;
    NcThread *o = k->current;
    uint64_t now = nc_ke_now_ns();
    if (o)
        put_away(k, o, frame, now);
    k->force_switch = false;
    uint32_t start = o ? (uint32_t)(o - k->threads) + 1 : 0;

    NcThread *p = nullptr;
    bool idled = false;
    uint64_t idle_since = 0;
    for (;;) {
        uint64_t next = poll_work(k);
        if (k->stop_requested)
            return;
        if ((p = pick(k, start)))
            break;
        // Nothing can run, so a pending save or load gets its turn here. The clock is read again
        // afterwards because that may have taken time.
        nc_kernel_pause_point(k, frame, 1);
        now = nc_ke_now_ns();
        if (!idled) {
            idled = true;
            idle_since = now;
        }
        // Only an idle stretch with nothing due counts as a dead end; a thread in a long timed
        // wait keeps next nonzero and the emulation running.
        if (!next && now - idle_since > NC_IDLE_STOP_NS) {
            nc_kernel_request_stop(k, frame, "no runnable thread: every thread waits with no timeout (idle 30 s)");
            return;
        }
        g_nc_sched.idle++;
        nc_irq_idle_wait(next ? nc_ke_host_ns(next) : 0, NC_IDLE_WAIT_MAX_NS);
        nc_ke_update_time(k);
    }

    if (k->resume_first == p)
        k->resume_first = nullptr;
    if (p != o) {
        g_nc_sched.switches++;
        // The dead thread's stack is freed here and not in terminate, which runs while that thread
        // is still current.
        if (o && o->state == NC_THREAD_TERMINATED)
            reclaim(k, o);
    }
    nc_frame_load(frame, &p->context);
    // A wake that came after put_away already wrote its status into the context just loaded; left
    // pending, it would overwrite EAX at the thread's next switch, long after the wait returned.
    p->wake_pending = false;
    p->fresh = false;
    kpcr_load(k, p);
    k->current = p;
    p->state = NC_THREAD_RUNNING;
    // The number is kept in run_seq so that put_away can restore the thread's place if it is
    // preempted.
    p->run_seq = p->ready_seq;
    p->ready_seq = 0;
    // The interrupt and DPC threads get no slice of their own; slice_thread and its due time stay
    // as they were for the thread they interrupted.
    if (p != k->isr_thread && p != k->dpc_thread)
        slice_begin(k, p, nc_ke_now_ns());
}

// ---- thread notify routines

// Builds, below esp on t's stack, the calls of every registered notify routine (Thread, ThreadId, Create),
// each returning into the next and the last into ret; *esp_out and *entry are where t then starts. False
// (nothing built) when no routine is registered or the stack cannot take the frames.
static bool notify_chain(NcKernel *k, const NcThread *t, bool create, uint32_t esp, uint32_t ret, uint32_t *esp_out,
                         uint32_t *entry)
{
    uint32_t table[NC_THREAD_NOTIFY_MAX], routines[NC_THREAD_NOTIFY_MAX], n = 0;
    if (!nc_guest_read(k->vm, NC_KDATA_THREAD_NOTIFY, table, sizeof table))
        return false;
    for (uint32_t r : table)
        if (r)
            routines[n++] = r;
    // Each frame takes 16 bytes, and the test keeps the subtraction below from wrapping past
    // address 0.
    if (!n || esp < 16 * n)
        return false;
    uint32_t frames[4 * NC_THREAD_NOTIFY_MAX];
    // Each routine removes its return address and three arguments, 16 bytes, and so lands on the
    // next frame. With routines A and B, A starts at esp - 32 with B as its return address; B then
    // runs at esp - 16 and returns to ret with esp back at its old value.
    for (uint32_t i = 0; i < n; i++) {
        frames[4 * i] = i + 1 < n ? routines[i + 1] : ret;
        frames[4 * i + 1] = t->ethread;
        frames[4 * i + 2] = t->id;
        frames[4 * i + 3] = create ? 1 : 0;
    }
    // The outputs are set only after the write succeeded, so a caller that passes its own esp and
    // entry keeps them when no chain is built.
    if (!nc_guest_write(k->vm, esp - 16 * n, frames, 16 * n))
        return false;
    *esp_out = esp - 16 * n;
    *entry = routines[0];
    return true;
}

// PsSetCreateThreadNotifyRoutine(NotifyRoutine): the routine is called with (Thread, ThreadId, Create) in
// every thread made from now on, as it starts (TRUE) and as it ends (FALSE). Eight routines at most.
static uint64_t PsSetCreateThreadNotifyRoutine(NcKernel *k, NcFrame *, const uint32_t *a)
{
    // Takes the first empty slot in the guest-memory table that notify_chain reads. Duplicates are
    // not looked for, so a routine registered twice is called twice.
    for (uint32_t i = 0; i < NC_THREAD_NOTIFY_MAX; i++) {
        uint32_t at = NC_KDATA_THREAD_NOTIFY + 4 * i;
        if (!nc_guest_u32(k->vm, at)) {
            nc_guest_put32(k->vm, at, a[0]);
            return NC_STATUS_SUCCESS;
        }
    }
    return NC_STATUS_INSUFFICIENT_RESOURCES;
}

// ---- termination and suspension

static void terminate(NcKernel *k, uint32_t status)
{
    // Ends the current thread for the scheduler but keeps its slot and stack until the next
    // switch. The 1 at +0x04 signals the object for threads that wait on it.
    NcThread *t = k->current;
    if (!t)
        return;
    nc_ke_queue_thread_exits(k, t);
    t->state = NC_THREAD_TERMINATED;
    nc_guest_put32(k->vm, t->ethread + NC_ETHREAD_EXIT_STATUS, status);
    nc_guest_put32(k->vm, t->ethread + 0x04, 1);
    k->resched = true;
}

// The current thread's end from frame: the notify routines run first on its own stack, chained to return
// into the thread-return stub, whose operation then ends it with the status kept in the thread object;
// HasTerminated marks that they ran. The thread object's fields are the only record, so a savestate taken
// meanwhile needs nothing more.
static void end_thread(NcKernel *k, NcFrame *frame, uint32_t status)
{
    NcThread *t = k->current;
    uint32_t esp = 0, entry = 0;
    if (t && frame && !nc_guest_u8(k->vm, t->ethread + NC_KTHREAD_HAS_TERMINATED) &&
        notify_chain(k, t, false, nc_frame_gpr(frame, 4), k->thread_return_stub, &esp, &entry)) {
        // Set before the routines run, so one that itself calls PsTerminateSystemThread goes
        // straight to terminate instead of starting the chain again.
        nc_guest_put8(k->vm, t->ethread + NC_KTHREAD_HAS_TERMINATED, 1);
        nc_guest_put32(k->vm, t->ethread + NC_ETHREAD_EXIT_STATUS, status);
        nc_frame_set_gpr(frame, 4, esp);
        nc_frame_set_eip(frame, entry);
        k->redirected = true;
        return;
    }
    terminate(k, status);
}

// Reached when a thread runs into the return stub: first after its start routine returns, which
// ends it with status 0, and again after a notify chain, when the status kept in the object is
// used.
void nc_ps_thread_return(NcKernel *k, NcFrame *frame)
{
    NcThread *t = k->current;
    if (t && nc_guest_u8(k->vm, t->ethread + NC_KTHREAD_HAS_TERMINATED))
        terminate(k, nc_guest_u32(k->vm, t->ethread + NC_ETHREAD_EXIT_STATUS));
    else
        end_thread(k, frame, 0);
}

// Suspend count up by one; the previous count.
static uint32_t suspend(NcKernel *k, NcThread *t)
{
    // A nonzero count keeps the thread out of pick and competitor whatever its state. Suspending
    // the current thread takes effect at the next scheduling pass, hence the request.
    uint32_t prev = t->suspend++;
    if (t == k->current)
        k->resched = true;
    return prev;
}

static uint32_t resume(NcKernel *k, NcThread *t)
{
    // A count of 0 stays 0, and only the step from 1 to 0 can make a thread runnable, so only that
    // step asks for a new decision.
    uint32_t prev = t->suspend;
    if (prev && --t->suspend == 0)
        k->resched = true;
    return prev;
}

void nc_ps_debug_resume(NcKernel *k, uint32_t id)
{
    for (NcThread &t : k->threads) {
        if (!used(&t) || t.id != id)
            continue;
        uint32_t prev = resume(k, &t);
        nc_log(k_tag, "debug: t%u resumed (suspend count was %u)", id, prev);
        return;
    }
}

// The thread behind a handle (the current thread for the pseudo handle); *is_thread tells a thread
// handle whose thread has no slot from a handle that is no thread at all.
static NcThread *thread_of_handle(NcKernel *k, uint32_t handle, bool *is_thread)
{
    *is_thread = false;
    if (handle == NC_HANDLE_CURRENT_THREAD) {
        *is_thread = k->current != nullptr;
        return k->current;
    }
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    if (!body || type != NC_OB_THREAD)
        return nullptr;
    *is_thread = true;
    return nc_ps_thread_of(k, body);
}

// ---- exports

static uint64_t PsCreateSystemThreadEx(NcKernel *k, NcFrame *, const uint32_t *a)
{
    // suspended is a byte-sized flag, so the upper bits of its argument are masked off. The
    // debugger flag in a[8] is not read.
    uint32_t handle_out = a[0], extension = a[1], stack = a[2], tls = a[3], id_out = a[4], start = a[5],
             context = a[6], suspended = a[7] & 0xFF, system = a[9];
    NcThread *t = nc_ps_thread_create(k, stack, tls, extension);
    if (!t)
        return NC_STATUS_INSUFFICIENT_RESOURCES;
    nc_guest_put32(k->vm, t->ethread + 0x130, start);
    uint32_t f = t->frame_top, entry, esp;
    // The context begins as if the entry routine had just been called: the return address at esp,
    // the arguments above it. Directly that is start(context); through a system routine it is
    // system(start, context), which needs one word more. Either way a return leads into the stub.
    if (!system) {
        nc_guest_put32(k->vm, f - 24, k->thread_return_stub);
        nc_guest_put32(k->vm, f - 20, context);
        entry = start;
        esp = f - 24;
    } else {
        nc_guest_put32(k->vm, f - 28, k->thread_return_stub);
        nc_guest_put32(k->vm, f - 24, start);
        nc_guest_put32(k->vm, f - 20, context);
        entry = system;
        esp = f - 28;
    }
    // The notify routines run first, in the new thread, and return into its start.
    notify_chain(k, t, true, esp, entry, &esp, &entry);
    nc_context_init(k->cpu, &t->context, entry, esp);
    // Tells put_away that the context has not been loaded yet.
    t->fresh = true;
    if (handle_out)
        nc_guest_put32(k->vm, handle_out, nc_ob_handle(k, t->ethread, NC_OB_THREAD));
    if (id_out)
        nc_guest_put32(k->vm, id_out, t->id);
    // A thread created suspended is READY with a count of 1, not in the SUSPENDED state, so one
    // resume is enough to let pick take it.
    t->suspend = suspended ? 1 : 0;
    t->state = NC_THREAD_READY;
    nc_log(k_tag, "ps: thread %u created: start %08x (%s), stack %08x-%08x, tls %u%s", t->id, start,
           system ? "via system routine" : "direct", t->stack_limit, t->stack_base, tls,
           suspended ? ", suspended" : "");
    return NC_STATUS_SUCCESS;
}

// PsCreateSystemThread(ThreadHandle, ThreadId, StartRoutine, StartContext, DebuggerThread): the Ex form
// with no extension, the default stack, no TLS, running at once and started directly.
static uint64_t PsCreateSystemThread(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    const uint32_t ex[10] = {a[0], 0, 0, 0, a[1], a[2], a[3], 0, a[4], 0};
    return PsCreateSystemThreadEx(k, frame, ex);
}

static uint64_t PsTerminateSystemThread(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    nc_log(k_tag, "ps: thread %u exits (%08x)", k->current ? k->current->id : 0, a[0]);
    end_thread(k, frame, a[0]);
    return 0;
}

static uint64_t NtSuspendThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    bool is_thread;
    NcThread *t = thread_of_handle(k, a[0], &is_thread);
    if (!t)
        return NC_STATUS_INVALID_HANDLE;
    uint32_t prev = suspend(k, t);
    if (a[1])
        nc_guest_put32(k->vm, a[1], prev);
    return 0;
}

static uint64_t NtResumeThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    bool is_thread;
    NcThread *t = thread_of_handle(k, a[0], &is_thread);
    // A thread that has ended and lost its slot still has a valid handle: resuming it succeeds
    // with a previous count of 0. NtSuspendThread treats the same case as an invalid handle.
    if (!is_thread)
        return NC_STATUS_INVALID_HANDLE;
    uint32_t prev = t ? resume(k, t) : 0;
    if (a[1])
        nc_guest_put32(k->vm, a[1], prev);
    return 0;
}

static uint64_t KeSuspendThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcThread *t = nc_ps_thread_of(k, a[0]);
    return t ? suspend(k, t) : 0;
}

static uint64_t KeResumeThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcThread *t = nc_ps_thread_of(k, a[0]);
    return t ? resume(k, t) : 0;
}

// The thread object's Alerted[2] bytes, one per mode, as the console keeps them: an alert ends an
// alertable wait in progress with STATUS_ALERTED, otherwise it stays set until the thread's next
// alertable wait or KeTestAlertThread takes it. Waits here carry no mode, so either byte ends any
// alertable wait.
#define ALERTED 0x2Du

static bool alert(NcKernel *k, NcThread *t, uint32_t mode)
{
    // Returns whether this mode was already alerted. When the alert ends a wait the byte stays
    // clear, because the wait has used it up.
    uint32_t at = t->ethread + ALERTED + (mode ? 1 : 0);
    if (nc_guest_u8(k->vm, at))
        return true;
    if (t->state == NC_THREAD_WAITING && t->wait.alertable)
        nc_ke_wake(k, t, NC_STATUS_ALERTED);
    else
        nc_guest_put8(k->vm, at, 1);
    return false;
}

bool nc_ps_take_alert(NcKernel *k, NcThread *t)
{
    bool was = false;
    for (uint32_t mode = 0; mode < 2; mode++)
        if (nc_guest_u8(k->vm, t->ethread + ALERTED + mode)) {
            nc_guest_put8(k->vm, t->ethread + ALERTED + mode, 0);
            was = true;
        }
    return was;
}

// KeAlertThread(Thread, AlertMode): the previous alerted state of that mode.
static uint64_t KeAlertThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcThread *t = nc_ps_thread_of(k, a[0]);
    return t && alert(k, t, a[1] & 0xFF);
}

// KeAlertResumeThread(Thread): alerts in kernel mode, then resumes once; the previous suspend count.
static uint64_t KeAlertResumeThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcThread *t = nc_ps_thread_of(k, a[0]);
    if (!t)
        return 0;
    alert(k, t, 0);
    return resume(k, t);
}

// KeTestAlertThread(AlertMode): the current thread's alerted state of that mode, cleared.
static uint64_t KeTestAlertThread(NcKernel *k, NcFrame *, const uint32_t *a)
{
    NcThread *t = k->current;
    if (!t)
        return 0;
    uint32_t at = t->ethread + ALERTED + ((a[0] & 0xFF) ? 1 : 0);
    uint8_t was = nc_guest_u8(k->vm, at);
    nc_guest_put8(k->vm, at, 0);
    return was;
}

// KeSetPriorityProcess(Process, BasePriority): stores the process record's base priority and returns the
// old one. Threads keep their own priorities, which this kernel never derives from the process's.
static uint64_t KeSetPriorityProcess(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t old;
    uint32_t at = a[0] + NC_PROCESS_BASE_PRIORITY;
    // Reading the old value first also tests the address, so an unmapped record raises the title's
    // fault before anything is stored.
    if (!nc_guest_read(k->vm, at, &old, 1)) {
        nc_kernel_guest_fault(k, frame, "KeSetPriorityProcess", "process", a[0], 0, false);
        return 0;
    }
    nc_guest_put8(k->vm, at, (uint8_t)a[1]);
    // Sign-extended to 32 bits and then widened without sign: 0xF8 comes back as 0xFFFFFFF8 with
    // the upper half of the result zero.
    return (uint32_t)(int32_t)(int8_t)old;
}

// PsQueryStatistics(ProcessStatistics): the live threads and the open handles, once Length says 12.
static uint64_t PsQueryStatistics(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint32_t length;
    if (!nc_guest_read(k->vm, a[0], &length, 4)) {
        nc_kernel_guest_fault(k, frame, "PsQueryStatistics", "statistics record", a[0], NC_PS_STATISTICS, true);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    if (length != NC_PS_STATISTICS)
        return NC_STATUS_INVALID_PARAMETER;
    uint32_t threads = 0;
    // A terminated thread keeps its slot until the next switch, so it has to be left out here.
    for (const NcThread &t : k->threads)
        threads += used(&t) && t.state != NC_THREAD_TERMINATED;
    uint32_t counts[2] = {threads, nc_ob_handle_count(k)};
    if (!nc_guest_write(k->vm, a[0] + 4, counts, sizeof counts)) {
        nc_kernel_guest_fault(k, frame, "PsQueryStatistics", "statistics record", a[0], NC_PS_STATISTICS, true);
        return NC_STATUS_ACCESS_VIOLATION;
    }
    return NC_STATUS_SUCCESS;
}

// ---- the dump

static size_t add(char *line, size_t len, size_t size, const char *format, ...) __attribute__((format(printf, 4, 5)));
static size_t add(char *line, size_t len, size_t size, const char *format, ...)
{
    // Returns the new length, held at size - 1 when the text was cut: 10 characters at 1020 of
    // 1024 give 1023. The calls can therefore be chained without checking each one.
    if (len >= size)
        return len;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line + len, size - len, format, ap);
    va_end(ap);
    return n < 0 ? len : len + (size_t)n < size ? len + (size_t)n : size - 1;
}

void nc_kernel_dump_threads(NcKernel *k, int fd)
{
    uint64_t now = nc_ke_now_ns();
    for (NcThread &t : k->threads) {
        if (!used(&t))
            continue;
        uint32_t eip, esp;
        // While the current thread is inside a kernel call its live registers are in the call's
        // frame; its saved context dates from an earlier switch.
        if (&t == k->current && k->in_call && k->call_frame) {
            eip = nc_frame_eip(k->call_frame);
            esp = nc_frame_gpr(k->call_frame, 4);
        } else {
            eip = nc_context_eip(&t.context);
            esp = nc_context_gpr(&t.context, 4);
        }
        char line[1024];
        size_t n = 0;
        n = add(line, n, sizeof line, "Morvo-native-frontier:   thread t%u %s prio %d%s eip %08x esp %08x", t.id,
                t.state < 6 ? k_state_names[t.state] : "?", t.priority, t.suspend ? " suspended" : "", eip, esp);
        if (t.state == NC_THREAD_WAITING) {
            const NcWait &w = t.wait;
            n = add(line, n, sizeof line, " | wait%s%s", w.wait_all ? " all" : "", w.alertable ? " alertable" : "");
            // The difference is taken as signed, so a deadline already past shows as a negative
            // time.
            if (w.deadline_ns)
                n = add(line, n, sizeof line, " in %lld ms", (long long)((int64_t)(w.deadline_ns - now) / 1000000));
            for (uint32_t i = 0; i < w.count && i < NC_DUMP_OBJECTS && i < NC_WAIT_OBJECTS; i++) {
                // Type 255 and signal -1 remain in the line when the object cannot be read.
                uint8_t type = 255;
                int32_t sig = -1;
                nc_guest_read(k->vm, w.objects[i], &type, 1);
                nc_guest_read(k->vm, w.objects[i] + 4, &sig, 4);
                n = add(line, n, sizeof line, " %08x(type %u sig %d)", w.objects[i], type, sig);
            }
            if (w.cs)
                n = add(line, n, sizeof line, " cs %08x", w.cs);
        }
        if (nc_guest_mapped(k->vm, esp, 4)) {
            n = add(line, n, sizeof line, " | stack");
            for (uint32_t i = 0; i < NC_DUMP_STACK_WORDS; i++) {
                uint32_t w;
                if (!nc_guest_read(k->vm, esp + 4 * i, &w, 4))
                    break;
                n = add(line, n, sizeof line, " %08x", w);
            }
            n = add(line, n, sizeof line, " | calls");
            uint32_t found = 0;
            // Looks past the eight words already printed for values inside the title's image,
            // which are probably return addresses. Stale stack words and plain data can match as
            // well, so the list is a hint and not an exact call chain.
            for (uint32_t i = 0; i < NC_DUMP_SCAN_WORDS && found < NC_DUMP_CALLS; i++) {
                uint32_t w;
                if (!nc_guest_read(k->vm, esp + 32 + 4 * i, &w, 4))
                    break;
                if (w >= k->xbe_base && (uint64_t)w < (uint64_t)k->xbe_base + k->xbe_size) {
                    n = add(line, n, sizeof line, " %08x", w);
                    found++;
                }
            }
        }
        n = add(line, n, sizeof line, "\n");
        nc_dump_line(fd, line, n);
    }
}

// ---- registration

void nc_ps_register(NcKernel *k)
{
    // nc_ps_stack_alloc measures the free part of the region from here, so this must run before
    // the first thread is made.
    k->next_stack_va = NC_STACK_REGION_LO;
    nc_kernel_impl(k, "PsCreateSystemThread", PsCreateSystemThread);
    nc_kernel_impl(k, "PsCreateSystemThreadEx", PsCreateSystemThreadEx);
    nc_kernel_impl(k, "PsQueryStatistics", PsQueryStatistics);
    nc_kernel_impl(k, "PsTerminateSystemThread", PsTerminateSystemThread);
    nc_kernel_impl(k, "NtSuspendThread", NtSuspendThread);
    nc_kernel_impl(k, "NtResumeThread", NtResumeThread);
    nc_kernel_impl(k, "KeSuspendThread", KeSuspendThread);
    nc_kernel_impl(k, "KeResumeThread", KeResumeThread);
    nc_kernel_impl(k, "KeAlertThread", KeAlertThread);
    nc_kernel_impl(k, "KeAlertResumeThread", KeAlertResumeThread);
    nc_kernel_impl(k, "KeTestAlertThread", KeTestAlertThread);
    nc_kernel_impl(k, "KeSetPriorityProcess", KeSetPriorityProcess);
    nc_kernel_impl(k, "PsSetCreateThreadNotifyRoutine", PsSetCreateThreadNotifyRoutine);
}
