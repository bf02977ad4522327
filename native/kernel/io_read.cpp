// File reads: in place on the guest-CPU thread, or queued to the reader thread, which reads into guest RAM
// through the RAM view, waits out the emulated device time and posts the request back; nc_io_poll then
// completes it at the next kernel entry. Every path lays the mods' byte patches over what it read. The
// closer thread commits and closes written host files.
#include "native/kernel/io_file.h"

#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/kernel/apc.h"
#include "native/kernel/io_completion.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/irql.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/kernel.h"
#include "native/kernel/object.h"
#include "native/kernel/outcalls.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-native-io";

#define LOG_CAP 64
#define QUEUE_MIN_BYTES 32768u          // synchronous reads from here on leave the guest-CPU thread
// A disc read on an async file is treated as async when both its offset and its length are
// multiples of this.
#define DISC_ALIGN 2048u
// Device-time windows grow outwards to multiples of this.
#define WINDOW_ALIGN 4096u
#define SLEEP_STEP_NS 1000000ull        // the reader's device-time sleep step: a drain ends it promptly
#define NAME_LEN 64
#define STATUS_ACCESS_VIOLATION 0xC0000005u
// As a signed value this is -2: a ByteOffset holding it means the file's current position, just as
// if no offset had been passed.
#define OFFSET_CURRENT 0xFFFFFFFFFFFFFFFEull

// A guest virtual range. An array of these is filled in order from consecutive file bytes.
struct Segment {
    uint32_t va;
    uint32_t len;
};

// A physically contiguous piece of the target. The reader writes through host; nc_io_poll needs pa
// and len to unpin the pages and report the write.
struct Run {
    uint8_t *host;   // in the RAM view
    uint32_t pa;
    uint32_t len;
};

// The guest's read arguments.
struct ReadArgs {
    uint32_t handle, event, apc, apc_ctx, iosb, buffer, length, offset_va;
};

// Passed by value through g_ring and g_done. It owns runs and fd from the moment it is queued
// until nc_io_poll releases both.
struct Request {
    NcDisc *disc;
    NcDiscFile file;
    int32_t fd;          // own duplicate; -1 for the disc
    const char *patched; // a host file the mods patch: the patch table's name of it; null otherwise
    uint64_t offset;
    Run *runs;
    uint32_t nruns;
    // The highest write fence over the runs, waited for before the first byte is written; 0 means
    // no wait.
    uint64_t fence;
    uint32_t buffer;
    uint32_t length;
    // Counted from when the reader takes the request, so the real read time is part of it; 0 adds
    // no delay.
    uint32_t device_us;
    uint32_t iosb;
    uint32_t event;      // guest address of the event's header; 0 none
    uint32_t apc, apc_ctx;
    uint32_t port, port_key; // the file's completion port (0 none) and its key, as the read began
    NcThread *thread;
    // Compared at completion, because the NcThread may by then stand for another thread.
    uint32_t thread_id;
    // The issuing thread is blocked in nc_ke_block and has to be woken with the result.
    bool wait;
    bool ok;
    int32_t error;
    char name[NAME_LEN];
};

// Reader state: the lock guards the ring, the done array, the in-flight count and the started flag.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
// g_ring_pos is the oldest request; the next free slot is (g_ring_pos + g_ring_count) %
// NC_IO_QUEUE.
static Request g_ring[NC_IO_QUEUE];
static uint32_t g_ring_pos, g_ring_count;
static Request g_done[NC_IO_QUEUE];
static uint32_t g_done_count;
// Counts requests from queueing until nc_io_poll collects them: waiting, being read and done.
// Holding it to NC_IO_QUEUE bounds both arrays.
static uint32_t g_in_flight;
static bool g_started;
// Atomic because the reader checks it between sleeps without holding g_lock.
static std::atomic<bool> g_drain;

// Closer state.
struct CloseRecord {
    int32_t fd;
    char name[NAME_LEN];
    char aside[NC_FILE_OLD_PATH];
};
static pthread_mutex_t g_close_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_close_cond = PTHREAD_COND_INITIALIZER;
// Same ring scheme as g_ring, under g_close_lock.
static CloseRecord g_close_ring[NC_IO_QUEUE];
static uint32_t g_close_pos, g_close_count;
static bool g_close_started;


// The mods' title-update patches over a read that landed in buf (none without mods).
static void mods_patch(const char *path, uint64_t offset, void *buf, uint64_t len)
{
    if (nc_kernel_outcalls.mods_host_patch)
        nc_kernel_outcalls.mods_host_patch(path, offset, buf, len);
}

// ---- completion

void nc_io_status_block(NcKernel *k, uint32_t iosb, uint32_t status, uint32_t information)
{
    // A zero iosb means the caller gave no status block, and nothing is written.
    uint32_t w[2] = {status, information};
    if (iosb)
        nc_guest_write(k->vm, iosb, w, sizeof w);
}

// Gives 0 for a handle that does not resolve and for an object that is not an event.
static uint32_t event_of(NcKernel *k, uint32_t handle)
{
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    return body && type == NC_OB_EVENT ? body : 0;
}

// The completion APC: no KAPC, the routine with its context and the status block's address.
static void queue_apc(NcKernel *k, NcThread *t, uint32_t routine, uint32_t ctx, uint32_t iosb)
{
    if (!routine || !t)
        return;
    NcApc apc = {0, routine, ctx, iosb, 0};
    nc_apc_queue(k, t, &apc);
}

// The completion port a file object is bound to and its key; false when it has none.
static bool port_of(NcKernel *k, uint32_t body, uint32_t *port, uint32_t *key)
{
    // The file body holds the guest address of a two-word record, port then key. When this returns
    // false the outputs are left as they were, so a caller needs its own default, such as the
    // zeroed Request in disc_read_later.
    uint32_t rec[2], at = body ? nc_guest_u32(k->vm, body + NC_FILE_OFF_COMPLETION) : 0;
    if (!at || !nc_guest_read(k->vm, at, rec, sizeof rec) || !rec[0])
        return false;
    *port = rec[0];
    *key = rec[1];
    return true;
}

// A request of a file bound to a port gives the port its packet, as the console's I/O manager does when
// the request names an ApcContext and no APC routine.
static void post(NcKernel *k, uint32_t port, uint32_t key, uint32_t apc, uint32_t apc_ctx, uint32_t status,
                 uint32_t information)
{
    if (port && apc_ctx && !apc)
        nc_io_completion_post(k, nullptr, nullptr, port, key, apc_ctx, status, information);
}

// Finishes a request that ended during the call itself. The status block must already be written,
// since the port packet takes its status and byte count from there.
void nc_io_complete(NcKernel *k, uint32_t handle, uint32_t event, uint32_t apc, uint32_t apc_ctx, uint32_t iosb)
{
    uint32_t type = 0;
    uint32_t body = nc_ob_lookup(k, handle, &type);
    if (type != NC_OB_FILE)
        body = 0;
    // A named event takes the place of the file's own done event: when one is given, the file's
    // event is not set, even if the handle fails to resolve.
    if (event) {
        uint32_t e = event_of(k, event);
        if (e)
            nc_ke_set_event(k, e);
    } else if (body) {
        nc_ke_set_event(k, body + NC_FILE_OFF_DONE);
    }
    queue_apc(k, k->current, apc, apc_ctx, iosb);
    // A request that failed at once (an error status, not a warning) reaches no port, as on the console.
    uint32_t block[2] = {}, port, key;
    // The top two bits of a status are its severity and 3 is an error: 0xC0000005 >> 30 is 3 and
    // posts nothing, while a warning such as 0x80000005 gives 2 and does post.
    if (port_of(k, body, &port, &key) && nc_guest_read(k->vm, iosb, block, sizeof block) && block[0] >> 30 != 3)
        post(k, port, key, apc, apc_ctx, block[0], block[1]);
}

// Collects what the reader finished and completes it on the guest-CPU thread, which is the one
// that may touch guest objects. The done array is copied out under the lock and handled after it
// is released, so the reader is not held up by completions.
void nc_io_poll(NcKernel *k)
{
    if (!nc_irq_take_work())
        return;
    static Request taken[NC_IO_QUEUE];   // guest-CPU thread only
    pthread_mutex_lock(&g_lock);
    uint32_t n = g_done_count;
    memcpy(taken, g_done, n * sizeof taken[0]);
    g_done_count = 0;
    // Frees the slots for new reads. It must happen together with emptying g_done, or a full ring
    // of new requests could overrun the array.
    g_in_flight -= n;
    pthread_mutex_unlock(&g_lock);
    for (uint32_t i = 0; i < n; i++) {
        Request *r = &taken[i];
        // Mirrors the pinning loop in disc_read_later page for page, so a page shared by two runs
        // is pinned twice and unpinned twice. With 4 KiB pages, pa 0x12F00 and length 0x200 covers
        // 0x12000 and 0x13000.
        for (uint32_t j = 0; j < r->nruns; j++) {
            const Run &run = r->runs[j];
            for (uint32_t p = run.pa & ~(NC_VM_PAGE - 1); p < run.pa + run.len; p += NC_VM_PAGE)
                nc_vm_pin(k->vm, p, false, -1);
            nc_vm_host_wrote(k->vm, run.pa, run.len);
        }
        free(r->runs);
        // This is the request's own duplicate; the file's descriptor stays open.
        if (r->fd >= 0)
            nc_close(r->fd);
        uint32_t status = NC_STATUS_SUCCESS, information = r->length;
        if (!r->ok) {
            static std::atomic<uint32_t> s_logged;
            if (nc_log_cap(&s_logged, LOG_CAP))
                nc_log(k_tag, "read %s +%llx (%u) into %08x failed: %s", r->name, (unsigned long long)r->offset,
                       r->length, r->buffer, strerror(r->error));
            status = NC_STATUS_DEVICE_DATA_ERROR;
            information = 0;
        }
        // Written before the event, wake and APC below, so whoever they release finds the final
        // status.
        nc_io_status_block(k, r->iosb, status, information);
        if (r->event)
            nc_ke_set_event(k, r->event);
        NcThread *t = r->thread;
        bool same = t && t->id == r->thread_id;
        // The state is checked as well as the id, so a thread that is no longer waiting is not
        // woken.
        if (r->wait && same && t->state == NC_THREAD_WAITING)
            nc_ke_wake(k, t, status);
        // A thread that has ended gets no APC, but the port below still gets its packet.
        if (same && t->state != NC_THREAD_FREE && t->state != NC_THREAD_TERMINATED)
            queue_apc(k, t, r->apc, r->apc_ctx, r->iosb);
        // Unlike nc_io_complete, this posts for a failed read too: the request was accepted and
        // failed later.
        post(k, r->port, r->port_key, r->apc, r->apc_ctx, status, information);
    }
}

void nc_io_reader_counts(uint32_t *in_flight, uint32_t *done)
{
    // Both counts come from one locked section, so they agree with each other; in_flight includes
    // the done ones.
    pthread_mutex_lock(&g_lock);
    *in_flight = g_in_flight;
    *done = g_done_count;
    pthread_mutex_unlock(&g_lock);
}

void nc_io_set_drain(bool on)
{
    // While set, the reader skips what is left of the emulated device time. The reads themselves
    // still run in full.
    g_drain.store(on);
}

// ---- the reader thread

static bool read_run(const Request *r, const Run *run, uint64_t offset)
{
    // A negative fd marks a disc request.
    if (r->fd < 0)
        return nc_disc_read(r->disc, &r->file, offset, run->host, run->len);
    // A short count is a failure as well; the length was already cut to the file's size when the
    // request was made.
    if (nc_pread(r->fd, run->host, run->len, offset) != (ssize_t)run->len)
        return false;
    mods_patch(r->patched, offset, run->host, run->len);
    return true;
}

// One thread serves the requests in queue order. For each it waits for the fence, reads the runs,
// sleeps out the device time, appends the request to g_done and raises the work flag that
// nc_io_poll looks at.
static void *reader_thread(void *)
{
    nc_fault_thread_init();
    for (;;) {
        pthread_mutex_lock(&g_lock);
        // A loop and not an if, because a condition wait may return without a signal.
        while (!g_ring_count)
            pthread_cond_wait(&g_cond, &g_lock);
        // Copied before the slot is given up, since a new request may overwrite it once the lock
        // is released.
        Request r = g_ring[g_ring_pos];
        g_ring_pos = (g_ring_pos + 1) % NC_IO_QUEUE;
        g_ring_count--;
        pthread_mutex_unlock(&g_lock);

        // Taken before the fence wait and the read, so both count towards the device time and only
        // the remainder is slept.
        uint64_t t0 = nc_mono_ns();
        if (r.fence && nc_vm_dma.wait_fence)
            nc_vm_dma.wait_fence(r.fence);
        r.ok = true;
        uint64_t offset = r.offset;
        for (uint32_t i = 0; i < r.nruns; i++) {
            errno = EIO;   // a short read leaves errno as it was
            if (!read_run(&r, &r.runs[i], offset)) {
                r.ok = false;
                r.error = errno;
                // One failed run fails the whole request, which then reports 0 bytes, although
                // earlier runs are already in guest RAM.
                break;
            }
            offset += r.runs[i].len;
        }
        // Widened before multiplying: in 32 bits the product would overflow above about 4.29
        // seconds.
        uint64_t until = t0 + (uint64_t)r.device_us * 1000;
        while (r.device_us && !g_drain.load()) {
            uint64_t now = nc_mono_ns();
            if (now >= until)
                break;
            // With 2.4 ms left this sleeps 1, 1 and 0.4 ms, looking at g_drain before each step.
            uint64_t step = until - now < SLEEP_STEP_NS ? until - now : SLEEP_STEP_NS;
            struct timespec ts = {0, (long)step};
            nc_nanosleep(&ts, nullptr);
        }
        pthread_mutex_lock(&g_lock);
        // Needs no bounds check: every entry here is still counted in g_in_flight, which
        // disc_read_later keeps within NC_IO_QUEUE.
        g_done[g_done_count++] = r;
        pthread_mutex_unlock(&g_lock);
        // Raised after the entry is in g_done. In the other order nc_io_poll could consume the
        // flag, find nothing, and leave the request until some later flag.
        nc_irq_post_work();
    }
    return nullptr;
}

// ---- the closer thread

static void close_now(const CloseRecord *c)
{
    // Sync, close, then unlink: the set-aside file stays on disk until fsync on the written file
    // has returned.
    if (fsync(c->fd) != 0) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, LOG_CAP))
            nc_log(k_tag, "sync %s: %s", c->name, strerror(errno));
    }
    nc_close(c->fd);
    if (c->aside[0])
        nc_unlink(c->aside);
}

static void *closer_thread(void *)
{
    for (;;) {
        pthread_mutex_lock(&g_close_lock);
        while (!g_close_count)
            pthread_cond_wait(&g_close_cond, &g_close_lock);
        CloseRecord c = g_close_ring[g_close_pos];
        g_close_pos = (g_close_pos + 1) % NC_IO_QUEUE;
        g_close_count--;
        pthread_mutex_unlock(&g_close_lock);
        close_now(&c);
    }
    return nullptr;
}

// Takes over fd and copies both strings. When the closer cannot be started or its ring is full,
// the same work runs here and the caller waits for the sync.
void nc_io_close_later(int fd, const char *name, const char *set_aside)
{
    CloseRecord c;
    c.fd = fd;
    nc_strlcpy(c.name, name, sizeof c.name);
    // An empty path tells close_now that there is nothing to unlink.
    nc_strlcpy(c.aside, set_aside ? set_aside : "", sizeof c.aside);
    pthread_mutex_lock(&g_close_lock);
    if (!g_close_started) {
        // Started on first use; a failed start leaves the flag false, so the next call tries
        // again.
        g_close_started = nc_thread_start(nullptr, "io-closer", closer_thread, nullptr, 0, NC_THREAD_DETACHED) == 0;
    }
    bool queued = g_close_started && g_close_count < NC_IO_QUEUE;
    if (queued) {
        g_close_ring[(g_close_pos + g_close_count) % NC_IO_QUEUE] = c;
        g_close_count++;
        pthread_cond_signal(&g_close_cond);
    }
    pthread_mutex_unlock(&g_close_lock);
    // Done after unlocking, because a sync can be slow and the closer needs the lock to take its
    // next record.
    if (!queued)
        close_now(&c);
}

// ---- reads

// May the calling guest thread block until a queued read completes?
static bool can_block(NcKernel *k)
{
    // With this setting, synchronous reads stay on the guest-CPU thread.
    if (nc_settings()->nc_sync_in_place)
        return false;
    // Blocking needs an ordinary running guest thread: not the DPC or ISR thread, not inside an
    // interrupt, not while redirected, and at IRQL 0.
    NcThread *t = k->current;
    if (!t || t->state != NC_THREAD_RUNNING || t == k->dpc_thread || t == k->isr_thread || k->in_isr ||
        k->redirected)
        return false;
    return nc_irql_get(k) == 0;
}

// Queues a read to the reader thread; false (nothing changed) when it has to run in place.
static bool disc_read_later(NcKernel *k, const NcFile *f, uint32_t body, const ReadArgs *a, const Segment *segs,
                            uint32_t count, uint64_t offset, uint32_t length, bool wait, uint32_t device_us)
{
    if (nc_settings()->nc_disc_sync)
        return false;
    uint32_t event = 0;
    // An event handle that does not resolve sends the read down the in-place path. Without a
    // handle, the file's own done event signals completion.
    if (a->event) {
        event = event_of(k, a->event);
        if (!event)
            return false;
    } else if (body) {
        event = body + NC_FILE_OFF_DONE;
    }
    // Upper bound on the pieces: the whole pages of each segment plus a partial one at either end.
    // A length of 0x1800 starting 0xF00 into a page splits into 0x100, 0x1000 and 0x700, three
    // pieces, and the bound is 1 + 2.
    uint32_t cap = 0;
    for (uint32_t i = 0; i < count; i++)
        cap += segs[i].len / NC_VM_PAGE + 2;
    Run *runs = (Run *)malloc(cap * sizeof(Run));
    if (!runs)
        return false;
    NcVm *vm = k->vm;
    uint32_t nruns = 0;
    for (uint32_t i = 0; i < count; i++) {
        for (uint32_t done = 0; done < segs[i].len;) {
            // The reader has no guest address space to rely on, so virtual ranges are translated
            // here, at most one page at a time.
            uint32_t va = segs[i].va + done;
            uint32_t in_page = NC_VM_PAGE - (va & (NC_VM_PAGE - 1));
            uint32_t piece = segs[i].len - done < in_page ? segs[i].len - done : in_page;
            uint32_t pte = vm->page_map[va / NC_VM_PAGE];
            // The entry's upper bits are the physical page and bit 0 says it is valid.
            uint32_t pa = (pte & ~(NC_VM_PAGE - 1)) + (va & (NC_VM_PAGE - 1));
            // A page that is not valid or lies outside RAM cannot be reached through the RAM view,
            // so the whole read is handed back.
            if (!(pte & 1) || (uint64_t)pa + piece > vm->ram_size) {
                free(runs);
                return false;
            }
            // Physically adjacent pieces join into one run, even across segments, which saves host
            // reads; the RAM view is linear, so the host range is contiguous too.
            if (nruns && runs[nruns - 1].pa + runs[nruns - 1].len == pa)
                runs[nruns - 1].len += piece;
            else
                runs[nruns++] = {vm->ram_view + pa, pa, piece};
            done += piece;
        }
    }
    Request r = {};
    // Must be set by hand: the zeroed struct would otherwise hold descriptor 0, which is a valid
    // one.
    r.fd = -1;
    // The duplicate keeps the file readable if the guest closes its handle first. Reads pass their
    // own offset, so the position shared between duplicates does not matter.
    if (f->kind == NC_FILE_HOST && (r.fd = dup(f->fd)) < 0) {
        free(runs);
        return false;
    }
    if (r.fd >= 0)
        r.patched = nc_kernel_outcalls.mods_host_key ? nc_kernel_outcalls.mods_host_key(f->host) : nullptr;
    r.disc = k->disc;
    r.file = f->disc;
    r.offset = offset;
    r.runs = runs;
    r.nruns = nruns;
    for (uint32_t i = 0; i < nruns && nc_vm_dma.write_fence; i++) {
        uint64_t v = nc_vm_dma.write_fence(runs[i].pa, runs[i].len);
        r.fence = v > r.fence ? v : r.fence;
    }
    r.buffer = count ? segs[0].va : a->buffer;
    r.length = length;
    r.device_us = device_us;
    r.iosb = a->iosb;
    r.event = event;
    r.apc = a->apc;
    r.apc_ctx = a->apc_ctx;
    // Taken now, so completion need not look at the file object again, which may be gone by then.
    port_of(k, body, &r.port, &r.port_key);
    r.thread = k->current;
    r.thread_id = k->current ? k->current->id : 0;
    r.wait = wait;
    nc_strlcpy(r.name, f->path, sizeof r.name);

    pthread_mutex_lock(&g_lock);
    if (!g_started) {
        g_started = nc_thread_start(nullptr, "io-reader", reader_thread, nullptr, 0, NC_THREAD_DETACHED) == 0;
    }
    // Tests the in-flight count and not the ring count, since finished requests still need their
    // place in g_done.
    bool queued = g_started && g_in_flight < NC_IO_QUEUE;
    if (queued) {
        // Pinned before the lock is released, so the reader cannot start on pages that are not yet
        // held.
        for (uint32_t i = 0; i < nruns; i++)
            for (uint32_t p = runs[i].pa & ~(NC_VM_PAGE - 1); p < runs[i].pa + runs[i].len; p += NC_VM_PAGE)
                nc_vm_pin(vm, p, false, +1);
        g_ring[(g_ring_pos + g_ring_count) % NC_IO_QUEUE] = r;
        g_ring_count++;
        g_in_flight++;
        pthread_cond_signal(&g_cond);
    }
    pthread_mutex_unlock(&g_lock);
    // Not queued means no pins were taken, so only the descriptor and the runs need undoing before
    // the caller reads in place.
    if (!queued) {
        if (r.fd >= 0)
            nc_close(r.fd);
        free(runs);
        return false;
    }
    // Clearing after queueing cannot lose a completion: the event is set in nc_io_poll, on this
    // same thread, even if the reader is already done. A refused read leaves the event untouched.
    if (event)
        nc_ke_clear_event(k, event);
    return true;
}

// One segment read in place; errno set on failure.
static bool read_direct(NcKernel *k, const NcFile *f, uint64_t offset, uint32_t va, uint32_t len)
{
    uint8_t *dst = k->vm->base + va;
    if (f->kind == NC_FILE_DISC)
        return nc_disc_read(k->disc, &f->disc, offset, dst, len);
    errno = EIO;
    if (nc_pread(f->fd, dst, len, offset) != (ssize_t)len)
        return false;
    mods_patch(f->host, offset, dst, len);
    return true;
}

// A segment through a host buffer: for pages the host cannot write into directly (write-protected for
// tracking), copied page by page through the RAM view after the GPU finished with them.
static bool read_bounced(NcKernel *k, const NcFile *f, uint64_t offset, uint32_t va, uint32_t len)
{
    // malloc(0) may return null, which would look like running out of memory.
    uint8_t *buf = (uint8_t *)malloc(len ? len : 1);
    if (!buf) {
        errno = ENOMEM;
        return false;
    }
    bool ok;
    errno = EIO;
    if (f->kind == NC_FILE_DISC) {
        ok = nc_disc_read(k->disc, &f->disc, offset, buf, len);
    } else {
        ok = nc_pread(f->fd, buf, len, offset) == (ssize_t)len;
        if (ok)
            mods_patch(f->host, offset, buf, len);
    }
    NcVm *vm = k->vm;
    for (uint32_t done = 0; ok && done < len;) {
        uint32_t at = va + done;
        uint32_t in_page = NC_VM_PAGE - (at & (NC_VM_PAGE - 1));
        uint32_t piece = len - done < in_page ? len - done : in_page;
        uint32_t pte = vm->page_map[at / NC_VM_PAGE];
        uint32_t pa = (pte & ~(NC_VM_PAGE - 1)) + (at & (NC_VM_PAGE - 1));
        // Writing through the RAM view avoids the protection on the guest mapping; a page without
        // RAM behind it goes through nc_guest_write instead.
        if ((pte & 1) && (uint64_t)pa + piece <= vm->ram_size) {
            uint64_t fence = nc_vm_dma.write_fence ? nc_vm_dma.write_fence(pa, piece) : 0;
            if (fence && nc_vm_dma.wait_fence)
                nc_vm_dma.wait_fence(fence);
            memcpy(vm->ram_view + pa, buf + done, piece);
            nc_vm_host_wrote(vm, pa, piece);
        } else if (!nc_guest_write(vm, at, buf + done, piece)) {
            errno = EFAULT;
            ok = false;
        }
        done += piece;
    }
    // free may change errno, which read_runs prints when the read fails.
    int e = errno;
    free(buf);
    errno = e;
    return ok;
}

static bool read_in_place(NcKernel *k, const NcFile *f, uint64_t offset, const Segment *segs, uint32_t count,
                          uint32_t *got)
{
    *got = 0;
    for (uint32_t i = 0; i < count; i++) {
        nc_vm_host_store(k->vm, segs[i].va, segs[i].len);
        // Any direct failure is retried through the buffer, from the segment's start and the same
        // offset. A genuine read error therefore fails twice, and errno comes from the second
        // attempt.
        if (!read_direct(k, f, offset, segs[i].va, segs[i].len) &&
            !read_bounced(k, f, offset, segs[i].va, segs[i].len))
            return false;
        offset += segs[i].len;
        *got += segs[i].len;
    }
    return true;
}

// True when nothing follows the device part of the path.
static bool is_partition_root(const NcFile *f)
{
    const char *rest = "";
    return nc_io_device_of(f->path, &rest) >= 0 && !rest[0];
}

// Uses the file position when no offset is passed or OFFSET_CURRENT is. explicit_offset tells the
// callers whether to move that position afterwards; false means the guest's offset could not be
// read.
static bool offset_of(NcKernel *k, const ReadArgs *a, const NcFile *f, uint64_t *offset, bool *explicit_offset)
{
    *offset = f->pos;
    *explicit_offset = false;
    if (!a->offset_va)
        return true;
    uint64_t v;
    if (!nc_guest_read(k->vm, a->offset_va, &v, sizeof v))
        return false;
    if (v != OFFSET_CURRENT) {
        *offset = v;
        *explicit_offset = true;
    }
    return true;
}

// Latency plus transfer time, with 1 KB as 1000 bytes: 1,000,000 bytes at 5000 KB/s add 200,000
// us. A rate of 0 leaves latency alone, and the result is capped at the 32-bit maximum.
static uint32_t device_us(const NcDevTime &t, bool disc, uint64_t bytes)
{
    uint32_t latency = disc ? t.disc_latency_us : t.hdd_latency_us;
    uint32_t rate = disc ? t.disc_rate_kbs : t.hdd_rate_kbs;
    uint64_t us = latency + (rate ? bytes * 1000 / rate : 0);
    return us > UINT32_MAX ? UINT32_MAX : (uint32_t)us;
}

// When this is false the callers return 0 before they have moved the file position, written the
// status block or signalled anything.
static bool resident(NcKernel *k, const Segment *segs, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        if (!nc_kernel_resident(k, segs[i].va, segs[i].len, true))
            return false;
    return true;
}

// Raw partition bytes of a partition's root folder or of partition 0's volume.
static uint32_t read_raw(NcKernel *k, NcFile *f, const ReadArgs *a, const Segment *segs, uint32_t count)
{
    if (!resident(k, segs, count))
        return 0;
    uint64_t offset;
    bool explicit_offset;
    if (!offset_of(k, a, f, &offset, &explicit_offset))
        return STATUS_ACCESS_VIOLATION;
    uint64_t start = offset;
    uint32_t status = NC_STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; i++) {
        nc_vm_host_store(k->vm, segs[i].va, segs[i].len);
        if (!nc_io_raw_io(f->partition, offset, k->vm->base + segs[i].va, segs[i].len, false))
            status = NC_STATUS_DEVICE_DATA_ERROR;
        offset += segs[i].len;
    }
    // An async file read at an explicit offset keeps its position; other reads move it on.
    // read_runs follows the same rule.
    if (!(f->async && explicit_offset))
        f->pos = start + a->length;
    if (nc_io_tracing())
        nc_log(k_tag, "read %s raw +%llx %u", f->path, (unsigned long long)start, a->length);
    nc_io_status_block(k, a->iosb, status, status == NC_STATUS_SUCCESS ? a->length : 0);
    nc_io_complete(k, a->handle, a->event, a->apc, a->apc_ctx, a->iosb);
    if (status != NC_STATUS_SUCCESS)
        return status;
    // The work is already complete here; an async caller with an event or APC still gets the
    // pending status and learns the outcome from its status block.
    return f->async && (a->event || a->apc) ? NC_STATUS_PENDING : NC_STATUS_SUCCESS;
}

// Common path of both read calls: checks the handle and ranges, sends raw partition reads away,
// cuts the request at end of file, then queues it or reads in place. segs is shortened along the
// way, so it must be the caller's scratch copy.
static uint32_t read_runs(NcKernel *k, const ReadArgs *a, Segment *segs, uint32_t count)
{
    uint32_t index, body;
    NcFile *f = nc_io_file_of(k, a->handle, &index, &body);
    if (!f)
        return NC_STATUS_INVALID_HANDLE;
    for (uint32_t i = 0; i < count; i++)
        if (!nc_guest_range_ok(segs[i].va, segs[i].len))
            return STATUS_ACCESS_VIOLATION;
    if ((f->kind == NC_FILE_HOST && f->is_dir && f->partition >= 3 && is_partition_root(f)) ||
        (f->kind == NC_FILE_VOLUME && f->partition == 0))
        return read_raw(k, f, a, segs, count);
    // These kinds have no bytes to read. The status block gets the error, but no event, APC or
    // port packet follows.
    if (f->is_dir || f->kind == NC_FILE_VOLUME || f->kind == NC_FILE_LINK) {
        nc_io_status_block(k, a->iosb, NC_STATUS_INVALID_DEVICE_REQUEST, 0);
        return NC_STATUS_INVALID_DEVICE_REQUEST;
    }
    uint64_t offset;
    bool explicit_offset;
    if (!offset_of(k, a, f, &offset, &explicit_offset))
        return STATUS_ACCESS_VIOLATION;
    bool disc = f->kind == NC_FILE_DISC;
    uint64_t size = nc_io_file_size(f);
    uint32_t status = NC_STATUS_SUCCESS, got = 0;
    bool a_async = false;
    // A zero length is not an end-of-file error, wherever the offset lies; it completes as success
    // with 0 bytes.
    if (a->length && offset >= size) {
        status = NC_STATUS_END_OF_FILE;
    } else if (a->length) {
        // A file of 5000 bytes read at 4096 for 4096 gives n = 904.
        uint32_t n = size - offset < a->length ? (uint32_t)(size - offset) : a->length;
        uint32_t left = n, kept = 0;
        // Trims the segments to n bytes: two of 4096 with n = 5000 become 4096 and 904, and
        // segments past the end are dropped.
        while (kept < count && left) {
            if (segs[kept].len > left)
                segs[kept].len = left;
            left -= segs[kept].len;
            kept++;
        }
        count = kept;
        if (!resident(k, segs, count))
            return 0;
        // Tests the requested length and not n, so an aligned disc read that runs past the end of
        // the file still counts as async.
        a_async = f->async && (!disc || (offset % DISC_ALIGN == 0 && a->length % DISC_ALIGN == 0));
        NcDevTime t = nc_io_device_time();
        bool may_queue = disc || f->fd >= 0;
        bool queue = false;
        uint32_t dev_us = 0;
        NcReadWindow *win = nc_io_window(index);
        if (a_async) {
            queue = true;
            dev_us = t.on ? device_us(t, disc, n) : 0;
        } else if (t.on && can_block(k) && (offset < win->start || offset + n > win->end)) {
            // A read outside the last window pays for a whole new one. Offset 5000 with n = 100
            // gives 4096 to 8192 and is charged for 4096 bytes; a following read at 5100 that
            // stays inside is charged nothing.
            win->start = offset & ~(uint64_t)(WINDOW_ALIGN - 1);
            win->end = (offset + n + WINDOW_ALIGN - 1) & ~(uint64_t)(WINDOW_ALIGN - 1);
            queue = true;
            dev_us = device_us(t, disc, win->end - win->start);
        } else {
            // No device time is due, but a large read still moves to the reader if the thread can
            // block, leaving the guest CPU to other threads.
            queue = n >= QUEUE_MIN_BYTES && can_block(k);
        }
        if (queue && may_queue && disc_read_later(k, f, body, a, segs, count, offset, n, !a_async, dev_us)) {
            // Moved at queue time, so the next read that relies on the position continues after
            // this one without waiting for it.
            if (!(f->async && explicit_offset))
                f->pos = offset + n;
            if (nc_io_tracing())
                nc_log(k_tag, "read %s +%llx %u into %08x%s %s%s%s", f->path, (unsigned long long)offset, n,
                       segs[0].va, count > 1 ? " (scattered)" : "", a_async ? "pending" : "waited for",
                       a->event ? " event" : "", a->apc ? " apc" : "");
            // A synchronous caller stops here until nc_io_poll wakes it with the read's status.
            if (!a_async)
                nc_ke_block(k);
            return NC_STATUS_PENDING;
        }
        if (!read_in_place(k, f, offset, segs, count, &got)) {
            static std::atomic<uint32_t> s_logged;
            if (nc_log_cap(&s_logged, LOG_CAP))
                nc_log(k_tag, "read %s +%llx (%u) into %08x failed: %s", f->path, (unsigned long long)offset, n,
                       segs[0].va, strerror(errno));
            // Bytes from segments that did succeed are not reported: got returns to 0, which also
            // leaves the position at the read's start.
            status = NC_STATUS_DEVICE_DATA_ERROR;
            got = 0;
        }
    }
    if (!(f->async && explicit_offset))
        f->pos = offset + got;
    if (nc_io_tracing()) {
        uint8_t head[8] = {};
        // The traced head bytes stay zero unless at least eight were read and the first segment
        // holds them.
        if (got > 7 && count && segs[0].len > 7)
            nc_guest_read(k->vm, segs[0].va, head, sizeof head);
        nc_log(k_tag, "read %s +%llx %u into %08x -> %08x n=%u%s%s [%02x%02x%02x%02x %02x%02x%02x%02x]", f->path,
               (unsigned long long)offset, a->length, a->buffer, status, got, a->event ? " event" : "",
               a->apc ? " apc" : "", head[0], head[1], head[2], head[3], head[4], head[5], head[6], head[7]);
    }
    // A failed read on an async file is reported by the return value alone: no status block,
    // event, APC or port packet.
    if (status != NC_STATUS_SUCCESS && f->async)
        return status;
    nc_io_status_block(k, a->iosb, status, got);
    nc_io_complete(k, a->handle, a->event, a->apc, a->apc_ctx, a->iosb);
    // An async read done in place has already completed, yet returns pending when it has an event
    // or APC or comes from the disc.
    return a_async && (a->event || a->apc || disc) ? NC_STATUS_PENDING : status;
}

static ReadArgs read_args(const uint32_t *a)
{
    return ReadArgs{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
}

// NtReadFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset)
static uint64_t NtReadFile(NcKernel *k, NcFrame *, const uint32_t *args)
{
    ReadArgs a = read_args(args);
    Segment seg = {a.buffer, a.length};
    // A zero length passes no segments, so the buffer address is not checked.
    return read_runs(k, &a, &seg, a.length ? 1 : 0);
}

// NtReadFileScatter(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, SegmentArray, Length,
//                   ByteOffset): one page address per 4 KiB of Length.
static uint64_t NtReadFileScatter(NcKernel *k, NcFrame *, const uint32_t *args)
{
    ReadArgs a = read_args(args);
    // Rounds up: 5000 bytes need two entries. The 64-bit sum keeps lengths near 4 GiB from
    // wrapping to a small page count.
    uint32_t pages = (uint32_t)(((uint64_t)a.length + NC_VM_PAGE - 1) / NC_VM_PAGE);
    if (!nc_kernel_resident(k, a.buffer, pages * 4, false))
        return 0;
    uint32_t *addr = (uint32_t *)malloc(pages ? pages * 4 : 4);
    Segment *segs = (Segment *)malloc(pages ? pages * sizeof(Segment) : sizeof(Segment));
    if (!addr || !segs || !nc_guest_read(k->vm, a.buffer, addr, pages * 4)) {
        // Both allocations succeeded, so the failure was reading the address array; otherwise
        // memory ran out.
        uint32_t status = addr && segs ? STATUS_ACCESS_VIOLATION : NC_STATUS_INSUFFICIENT_RESOURCES;
        free(addr);
        free(segs);
        return status;
    }
    uint32_t count = 0, left = a.length;
    for (uint32_t i = 0; i < pages; i++) {
        uint32_t va = addr[i] & ~(NC_VM_PAGE - 1);
        uint32_t len = left < NC_VM_PAGE ? left : NC_VM_PAGE;
        // Neighbouring pages merge: addresses 0x10000, 0x11000 and 0x20000 with length 0x2800 give
        // 0x10000 for 0x2000 and 0x20000 for 0x800.
        if (count && segs[count - 1].va + segs[count - 1].len == va)
            segs[count - 1].len += len;
        else
            segs[count++] = {va, len};
        left -= len;
    }
    // From here on buffer means the data and not the address array, so the logs show where the
    // bytes went.
    a.buffer = count ? segs[0].va : 0;
    uint32_t status = read_runs(k, &a, segs, count);
    // Fine to free even when the read is still queued, because disc_read_later built its own runs
    // from the segments.
    free(addr);
    free(segs);
    return status;
}

void nc_io_read_register(NcKernel *k)
{
    nc_kernel_impl(k, "NtReadFile", NtReadFile);
    nc_kernel_impl(k, "NtReadFileScatter", NtReadFileScatter);
}
