/*
 * Runs the sound device: register access from the guest, its interrupt line, and a thread that
 * produces audio frames. Register handlers route each access to the global registers, the voice
 * processor or one of two DSP blocks. The frame thread holds the device lock through a frame:
 * voices fill the mix, the DSP step works on it, and each full group of frames goes to the audio
 * output. Between frames it sleeps or waits on the device's condition with the lock released,
 * which is when other threads get in. Registers are accessed atomically, so interrupt and trace
 * code can read them without that lock.
 */
#include "native/dev/apu/apu.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/core/vm.h"
#include "native/dev/apu/apu_out.h"
#include "native/kernel/ke_time.h"

static const char k_tag[] = "Morvo-apu";
static const char k_tag_native[] = "Morvo-native-apu";

#define APU_FRAME_US 666           // a frame inside a paced group
#define APU_GROUP_FIRST_US 671     // the group's first frame: 671 + 7 x 666 = 5333
#define APU_REANCHOR_US 5334       // a stall this long re-anchors the pacing
#define APU_SLEEP_MIN_US 51        // shorter waits are skipped
// 64 frames of 666 us.
#define APU_OFF_IDLE_US 42624      // deferred voice-offs wait this long while the clock stands
#define APU_BACKPRESSURE_MS 5

NcApuDevice *g_apu;
NcApuConfig g_apu_config = {0, 1, 0};
uint8_t *g_apu_ram;
uint32_t g_apu_ram_size;

static uint8_t g_trap_park;                        // a trapped front end stops the frames
static uint8_t g_apu_stats;                        // the statistics line once a second
static int32_t g_apu_fifo_min = 2147483647;        // queue fill range in the statistics second
static int32_t g_apu_fifo_max;
static uint64_t g_held_ns;                         // GPU-held guest time, total
static uint32_t g_held_counted;                    // samples of it already credited
static bool g_frame_thread_started;

// ---- small helpers

int64_t apu_host_us()
{
    return (int64_t)(nc_mono_ns() / 1000);
}

int64_t apu_host_ms()
{
    return (int64_t)(nc_mono_ns() / 1000000);
}

// 48,000 counts per second of guest time: 1,000,000,000 x 6 / 125,000. The 32-bit result wraps
// after about 24.8 hours, so use it only in wrapping differences.
static uint32_t gscnt_now()
{
    return (uint32_t)(nc_ke_now_ns() * 6 / 125000);
}

// Null unless the whole range lies in guest RAM. Testing pa first keeps the subtraction from
// wrapping, and no sum is formed that a huge len could overflow.
uint8_t *apu_ram_ptr(uint64_t pa, uint64_t len)
{
    if (!g_apu_ram || pa > g_apu_ram_size || len > g_apu_ram_size - pa)
        return nullptr;
    return g_apu_ram + pa;
}

// Host writes to guest RAM bypass the guest's own store path, so the VM is told of the range
// afterwards.
void apu_ram_dirty(uint32_t pa, uint32_t len)
{
    if (g_apu && g_apu->vm)
        nc_vm_host_wrote(g_apu->vm, pa, len);
}

// Returns false and writes nothing when the four bytes don't all lie in RAM. The memcpy lets pa be
// unaligned.
bool apu_ram_st32(uint64_t pa, uint32_t value)
{
    uint8_t *p = apu_ram_ptr(pa, 4);
    if (!p)
        return false;
    memcpy(p, &value, 4);
    apu_ram_dirty((uint32_t)pa, 4);
    return true;
}

// The exchange lets exactly one caller per flag see false, so a guest repeating the bad value,
// even from several threads, logs one line.
void apu_drop_once(std::atomic<bool> *flag, const char *where, const char *check)
{
    if (!flag->exchange(true, std::memory_order_relaxed))
        nc_log(k_tag, "%s: a guest value fails %s; dropped", where, check);
}

// The slot index is the register's byte offset itself, not offset / 4. Callers must keep it below
// APU_REG_SLOTS; nothing is checked here.
uint32_t apu_reg(NcApuDevice *d, uint32_t offset)
{
    return __atomic_load_n(&d->regs[offset], __ATOMIC_ACQUIRE);
}

void apu_reg_set(NcApuDevice *d, uint32_t offset, uint32_t value)
{
    __atomic_store_n(&d->regs[offset], value, __ATOMIC_RELEASE);
}

void apu_reg_or(NcApuDevice *d, uint32_t offset, uint32_t bits)
{
    __atomic_fetch_or(&d->regs[offset], bits, __ATOMIC_ACQ_REL);
}

// bits is the mask of what stays: to clear bit 0, pass ~1u.
void apu_reg_and(NcApuDevice *d, uint32_t offset, uint32_t bits)
{
    __atomic_fetch_and(&d->regs[offset], bits, __ATOMIC_ACQ_REL);
}

static int64_t clamped(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Variables given override the configuration's defaults; unset ones leave it as it is (tests set it).
static void config_init()
{
    const NcSettings *set = nc_settings();
    if (set->nc_apu_dsp != NC_SETTINGS_UNSET)
        g_apu_config.dsp = set->nc_apu_dsp > 0;
    if (set->nc_apu_hrtf != NC_SETTINGS_UNSET)
        g_apu_config.hrtf = set->nc_apu_hrtf > 0;
    if (set->nc_apu_workers != NC_SETTINGS_UNSET)
        g_apu_config.workers = (int32_t)clamped(set->nc_apu_workers, 0, 64);
    // Unlike the settings above, a negative value here leaves the default in place instead of
    // turning the option off.
    if (set->nc_apu_trap_park != NC_SETTINGS_UNSET && set->nc_apu_trap_park >= 0)
        g_trap_park = set->nc_apu_trap_park != 0;
}

// The condition must run on the monotonic clock because the timed waits below build absolute
// deadlines from nc_mono_ns. With the default realtime clock those deadlines would be meaningless.
static void apu_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Call with mu held; it is released during the wait. True means woken, which can be spurious, and
// false means timeout or error, so callers must test their own condition again.
static bool apu_cond_timedwait_ns(pthread_cond_t *cond, pthread_mutex_t *mu, uint64_t ns)
{
    uint64_t at = nc_mono_ns() + ns;
    struct timespec ts = {(time_t)(at / 1000000000ull), (long)(at % 1000000000ull)};
    return pthread_cond_timedwait(cond, mu, &ts) == 0;
}

static bool apu_cond_timedwait_us(pthread_cond_t *cond, pthread_mutex_t *mu, uint64_t us)
{
    return apu_cond_timedwait_ns(cond, mu, us * 1000);
}

static bool apu_cond_timedwait_ms(pthread_cond_t *cond, pthread_mutex_t *mu, uint64_t ms)
{
    return apu_cond_timedwait_ns(cond, mu, ms * 1000000);
}

static bool apu_thread_start(pthread_t *out, const char *name, void *(*fn)(void *), void *arg, bool joinable)
{
    bool ok = nc_thread_start(out, name, fn, arg, APU_THREAD_STACK, joinable ? 0 : NC_THREAD_DETACHED) == 0;
    if (!ok)
        nc_log(k_tag, "thread %s can't start", name);
    return ok;
}

// ---- the device lock

void apu_lock(NcApuDevice *d)
{
    // Counted before blocking, so that hand_off_lock, run by the lock's holder, can see that
    // someone is waiting.
    __atomic_fetch_add(&d->lock_waiters, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_lock(&d->lock);
    __atomic_fetch_sub(&d->lock_waiters, 1, __ATOMIC_ACQ_REL);
    // Changed only with the lock held. A new value tells hand_off_lock that another thread has had
    // its turn.
    d->lock_handoffs++;
    if (d->handing_off)
        pthread_cond_broadcast(&d->cond);
}

// Before a frame: a thread waiting in apu_lock gets the lock first (one of them, so neither side can
// starve the other). The wait is bounded in case the waiter is slow to run.
static void hand_off_lock(NcApuDevice *d)
{
    if (!__atomic_load_n(&d->lock_waiters, __ATOMIC_ACQUIRE))
        return;
    // The timed wait releases the lock, so a waiter can take it, raise lock_handoffs and wake this
    // thread. The loop ends on that change, when no waiter is left, or after 100 waits of at most
    // about 1 ms each.
    uint32_t seen = d->lock_handoffs;
    d->handing_off = 1;
    for (int i = 0; i < 100 && d->lock_handoffs == seen && __atomic_load_n(&d->lock_waiters, __ATOMIC_ACQUIRE); i++)
        apu_cond_timedwait_ms(&d->cond, &d->lock, 1);
    d->handing_off = 0;
}

// ---- interrupt

void update_irq(NcApuDevice *d)
{
    // Held across both the decision and nc_irq_set, so two threads evaluating at once can't leave
    // the line at a level that disagrees with ISTS.
    pthread_mutex_lock(&d->irq_lock);
    // A non-zero front-end mode sets status bit 4 again on each evaluation, so acknowledging that
    // bit doesn't hold while the mode stays set.
    if (apu_reg(d, NV_PAPU_FECTL) & APU_FECTL_MODE)
        apu_reg_or(d, NV_PAPU_ISTS, 0x10);
    uint32_t ien = apu_reg(d, NV_PAPU_IEN);
    // Bit 0 of IEN is the master enable and bit 0 of ISTS the summary. With IEN 0x11 and ISTS
    // 0x10, the AND leaves 0x10, ISTS becomes 0x11 and the line rises. With IEN 0x10 the line
    // drops, though the cause bit stays.
    if ((ien & 1) && (ien & apu_reg(d, NV_PAPU_ISTS) & ~1u)) {
        apu_reg_or(d, NV_PAPU_ISTS, 1);
        nc_irq_set(NC_IRQ_APU, true);
    } else {
        apu_reg_and(d, NV_PAPU_ISTS, ~1u);
        nc_irq_set(NC_IRQ_APU, false);
    }
    pthread_mutex_unlock(&d->irq_lock);
}

// ---- global registers

static uint32_t mcpx_apu_read(NcApuDevice *d, uint32_t offset)
{
    if (offset >= APU_REG_SLOTS)
        return 0;
    // The slot holds a difference, not a count. Writing v stores now - v, so a read gives v plus
    // the samples elapsed since, correct across the 32-bit wrap.
    if (offset == NV_PAPU_XGSCNT)
        return gscnt_now() - apu_reg(d, offset);
    return apu_reg(d, offset);
}

static void mcpx_apu_write(NcApuDevice *d, uint32_t offset, uint32_t value)
{
    if (offset >= APU_REG_SLOTS)
        return;
    switch (offset) {
    case NV_PAPU_ISTS:
        // Write one to clear. The following update_irq drops the line, or raises it again if
        // another enabled cause remains; the count of acknowledgements feeds stuck_check.
        apu_reg_and(d, offset, ~value);
        __atomic_fetch_add(&d->ists_acks, 1, __ATOMIC_RELAXED);
        update_irq(d);
        pthread_cond_broadcast(&d->cond);
        return;
    case NV_PAPU_FECTL:
    case NV_PAPU_SECTL:
        apu_reg_set(d, offset, value);
        // Wakes a frame thread waiting in idle_pass, so a started clock or a cleared trap takes
        // effect at once and not at the end of its timed wait.
        pthread_cond_broadcast(&d->cond);
        return;
    case NV_PAPU_FEMEMDATA:
        // Writing this register also stores the value in guest RAM at the address in FEMEMADDR. An
        // address outside RAM loses the store, but the register still takes the value.
        apu_ram_st32(apu_reg(d, NV_PAPU_FEMEMADDR), value);
        apu_reg_set(d, offset, value);
        return;
    case NV_PAPU_XGSCNT:
        apu_reg_set(d, offset, gscnt_now() - value);
        return;
    // The voice processor keeps data derived from this base, so a plain register store would leave
    // it working from the old address. The same goes for VPSSLADDR.
    case NV_PAPU_VPVADDR:
        apu_reg_set(d, offset, value);
        mcpx_apu_vp_refresh_voice_cache(d, value);
        return;
    case NV_PAPU_VPSSLADDR:
        apu_reg_set(d, offset, value);
        mcpx_apu_vp_refresh_ssl_cache(d, value);
        return;
    }
    apu_reg_set(d, offset, value);
}

static uint32_t size_mask(uint32_t size)
{
    // Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined. Size
    // 2 gives 0xFFFF.
    return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

// Which block an offset falls in: 0 global registers, 1 voice processor, 2 GP, 3 EP.
static int route(uint32_t offset, uint32_t *local)
{
    if (offset >= APU_VP_BASE && offset < APU_VP_END) {
        *local = offset - APU_VP_BASE;
        return 1;
    }
    if (offset >= 0x30000 && offset < 0x40000) {
        *local = offset - 0x30000;
        return 2;
    }
    if (offset >= 0x50000 && offset < 0x60000) {
        *local = offset - 0x50000;
        return 3;
    }
    *local = offset;
    return 0;
}

uint64_t apu_mmio_read(void *opaque, uint32_t offset, uint32_t size)
{
    NcApuDevice *d = (NcApuDevice *)opaque;
    uint32_t local;
    int block = route(offset, &local);
    uint64_t value = 0;
    // An 8-byte access becomes two 4-byte pieces, low half first. The block is chosen once from
    // the first offset, and only the voice processor is told the width of a piece.
    for (uint32_t done = 0; done < size; done += 4) {
        uint32_t piece = size - done < 4 ? size - done : 4;
        uint32_t v = 0;
        if (block == 0)
            v = mcpx_apu_read(d, local + done);
        else if (block == 1)
            v = (uint32_t)mcpx_apu_vp_read(d, local + done, piece);
        else if (block == 2)
            v = mcpx_apu_gp_read(d, local + done);
        else
            v = mcpx_apu_ep_read(d, local + done);
        value |= (uint64_t)(v & size_mask(piece)) << (8 * done);
    }
    return value;
}

void apu_mmio_write(void *opaque, uint32_t offset, uint64_t value, uint32_t size)
{
    NcApuDevice *d = (NcApuDevice *)opaque;
    uint32_t local;
    int block = route(offset, &local);
    for (uint32_t done = 0; done < size; done += 4) {
        uint32_t piece = size - done < 4 ? size - done : 4;
        uint32_t v = (uint32_t)(value >> (8 * done)) & size_mask(piece);
        if (block == 0)
            mcpx_apu_write(d, local + done, v);
        else if (block == 1)
            mcpx_apu_vp_write(d, local + done, v, piece);
        else if (block == 2)
            mcpx_apu_gp_write(d, local + done, v);
        else
            mcpx_apu_ep_write(d, local + done, v);
    }
}

// ---- statistics and the stuck check

static void stuck_check(NcApuDevice *d, int64_t now_ms)
{
    // Called both from frames and from idle passes, so it limits itself to one check a second.
    if (now_ms - d->stuck_last_ms < 1000)
        return;
    d->stuck_last_ms = now_ms;
    uint32_t fectl = apu_reg(d, NV_PAPU_FECTL), ists = apu_reg(d, NV_PAPU_ISTS);
    uint32_t acks = __atomic_load_n(&d->ists_acks, __ATOMIC_RELAXED);
    uint32_t now = 0;
    if ((fectl & APU_FECTL_MODE) == APU_FECTL_MODE)
        now |= 1;
    // The summary bit is up and no acknowledgement came since the previous check.
    if ((ists & 1) && acks == d->stuck_acks)
        now |= 2;
    // A condition is reported when two checks in a row see it, and once per episode. An
    // unacknowledged interrupt gives report 0, then 2, then 0 while it lasts; when it clears, the
    // mask with now re-arms it.
    uint32_t report = now & d->stuck_seen & ~d->stuck_reported;
    d->stuck_reported = (d->stuck_reported | report) & now;
    d->stuck_seen = now;
    d->stuck_acks = acks;
    if (report)
        nc_log(k_tag,
               "stuck: %s%s%s for a second | FECTL %08x (method %04x %08x) ISTS %08x IEN %08x SECTL %08x, "
               "VOICE_OFFs waiting: %s",
               report & 1 ? "the FE trapped" : "", report == 3 ? ", " : "",
               report & 2 ? "the interrupt up, not acknowledged" : "", fectl, apu_reg(d, NV_PAPU_FEDECMETH),
               apu_reg(d, NV_PAPU_FEDECPARAM), ists, apu_reg(d, NV_PAPU_IEN), apu_reg(d, NV_PAPU_SECTL),
               mcpx_apu_vp_off_pending(d) ? "yes" : "no");
}

static void stats_line(NcApuDevice *d, int64_t elapsed_ms)
{
    uint32_t cb = 0, shorts = 0;
    apu_out_stats(&cb, &shorts);
    // Share of the time not spent waiting in throttle: 800,000 us waited in 1,000 ms gives 0.20.
    float util = elapsed_ms > 0 ? 1.0f - (float)d->waited_us / (float)(elapsed_ms * 1000) : 0.0f;
    nc_log(k_tag,
           "frames=%d util=%.2f fifo=%d-%d short=%u cb=%u vp_oob=%u held: skipped=%u run=%u waited=%u (max %u us)",
           (int)d->stat_frames, util, g_apu_fifo_min == 2147483647 ? 0 : g_apu_fifo_min, g_apu_fifo_max, shorts,
           cb, g_vp_oob_clamps.load(), g_vp_held_skips.exchange(0), g_vp_held_run_max.exchange(0),
           g_vp_held_waits.exchange(0), g_vp_held_wait_max_us.exchange(0));
    g_apu_fifo_min = 2147483647;
    g_apu_fifo_max = 0;
}

// ---- the frame

void se_frame(NcApuDevice *d)
{
    int64_t now_ms = apu_host_ms();
    if (now_ms - d->stat_start_ms < 1000) {
        d->stat_frames++;
    } else {
        stuck_check(d, now_ms);
        // Runs before waited_us and stat_frames are reset below, since it prints them. A start of
        // zero marks the first frame, which has no elapsed second to describe.
        if (g_apu_stats && d->stat_start_ms)
            stats_line(d, now_ms - d->stat_start_ms);
        d->stat_start_ms = now_ms;
        d->waited_us = 0;
        d->stat_frames = 1;
    }
    if (g_apu_stats && d->fifo_bytes > 0) {
        int q = apu_out_queued();
        g_apu_fifo_min = q < g_apu_fifo_min ? q : g_apu_fifo_min;
        g_apu_fifo_max = q > g_apu_fifo_max ? q : g_apu_fifo_max;
    }
    mcpx_apu_update_dsp_preference(d);
    memset(d->mix, 0, sizeof d->mix);
    mcpx_apu_vp_frame(d, d->mix);
    mcpx_apu_dsp_frame(d, d->mix);
    // The monitor buffer is kept across a whole group and cleared after its last frame, whether or
    // not an output took it; mix is cleared for every frame.
    if (d->frame_count % APU_GROUP_FRAMES == APU_GROUP_FRAMES - 1) {
        if (d->fifo_bytes > 0)
            apu_out_push(d->monitor, APU_MONITOR_BYTES);
        memset(d->monitor, 0, sizeof d->monitor);
    }
    d->frame_count++;
    d->off_since_us = 0;
}

static bool frames_stopped(NcApuDevice *d)
{
    uint32_t mode = apu_reg(d, NV_PAPU_FECTL) & APU_FECTL_MODE;
    bool clock = (apu_reg(d, NV_PAPU_SECTL) & APU_SECTL_RUN) != 0;
    // Frames run only with the clock bit set and the front end either in mode 0 or fully trapped
    // without trap parking. Any mode value in between stops them.
    return !(clock && (mode == 0 || (mode == APU_FECTL_MODE && !g_trap_park)));
}

// Waits with the device lock released until next_us (within the tolerance).
static void sleep_until(NcApuDevice *d)
{
    for (;;) {
        // Computed afresh after each sleep, as next_us can change while the lock is free: a reset
        // sets it to 0, which ends the wait.
        int64_t remaining = d->next_us - apu_host_us();
        if (remaining < APU_SLEEP_MIN_US)
            return;
        pthread_mutex_unlock(&d->lock);
        nc_usleep((uint64_t)(remaining < APU_GROUP_US ? remaining : APU_GROUP_US));
        pthread_mutex_lock(&d->lock);
    }
}

static void throttle(NcApuDevice *d)
{
    if (d->frame_count % APU_GROUP_FRAMES != 0) {
        // Inside a group, frames are spaced only if the group's start chose pacing; otherwise they
        // run back to back to refill the output queue.
        if (d->paced && d->fifo_bytes > 0) {
            int64_t t0 = apu_host_us();
            sleep_until(d);
            d->next_us += APU_FRAME_US;
            d->waited_us += apu_host_us() - t0;
        }
        return;
    }
    d->paced = 0;
    if (d->fifo_bytes <= 0)
        return;
    int64_t t0 = apu_host_us();
    int q = apu_out_queued();
    // The queue is full enough, so wait for the device to drain it. The output was given this
    // condition when opened, and the timeout covers a missed wake. A pause ends the wait.
    while (!nc_paused() && q >= d->high_mark) {
        apu_cond_timedwait_ms(&d->cond, &d->lock, APU_BACKPRESSURE_MS);
        q = apu_out_queued();
    }
    if (q > d->low_mark) {
        int64_t now = apu_host_us();
        // After a long stall the schedule restarts from now; keeping the old one would produce a
        // burst of frames to catch up.
        if (d->next_us == 0 || now - d->next_us >= APU_REANCHOR_US)
            d->next_us = now;
        sleep_until(d);
        d->paced = 1;
        int mid = (d->high_mark + d->low_mark) / 2;
        // One microsecond of trim per group follows the output device's real rate: 5334 us for a
        // group when the queue is above its middle, 5332 us below it.
        d->next_us += APU_GROUP_FIRST_US + (q > mid ? 1 : (q < mid ? -1 : 0));
    } else {
        // The queue is at or below the low mark: no wait, and paced stays 0 so the whole group
        // runs at full speed.
        d->next_us = t0;
    }
    d->waited_us += apu_host_us() - t0;
}

static void idle_pass(NcApuDevice *d)
{
    nc_pause_idle(true);
    apu_cond_timedwait_us(&d->cond, &d->lock, APU_GROUP_US);
    nc_pause_idle(false);
    int64_t t = apu_host_us();
    // Voice-offs pending without a break for APU_OFF_IDLE_US while no frames run are all notified
    // here, so a guest waiting for them isn't left hanging. A frame resets the timer.
    if (mcpx_apu_vp_off_pending(d)) {
        if (!d->off_since_us)
            d->off_since_us = t;
        if (t - d->off_since_us >= APU_OFF_IDLE_US) {
            mcpx_apu_vp_off_notify_all(d);
            d->off_since_us = 0;
        }
    } else {
        d->off_since_us = 0;
    }
    stuck_check(d, t / 1000);
}

// Steps 3-4 of a pass: a stopped clock re-evaluates the interrupt on every pass.
static void irq_pass(NcApuDevice *d)
{
    if (frames_stopped(d))
        d->irq_pending = 1;
    // The flag is taken before the evaluation, so a request that arrives during update_irq
    // survives to the next pass.
    if (__atomic_exchange_n(&d->irq_pending, 0, __ATOMIC_ACQ_REL))
        update_irq(d);
}

static void *mcpx_apu_frame_thread(void *arg)
{
    NcApuDevice *d = (NcApuDevice *)arg;
    nc_pause_register("apu");   // its name in the registry and from now on the thread's
    // One nanosecond of timer slack. Linux's usual 50 us would be as large as the tolerance
    // sleep_until works to.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    pthread_mutex_lock(&d->lock);
    for (;;) {
        while (nc_paused()) {
            // The lock is released before parking, otherwise register handlers or a state save
            // needing it would block for the whole pause.
            pthread_mutex_unlock(&d->lock);
            nc_pause_wait();
            pthread_mutex_lock(&d->lock);
        }
        hand_off_lock(d);
        irq_pass(d);
        if (frames_stopped(d)) {
            idle_pass(d);
            continue;
        }
        throttle(d);
        // throttle can let go of the lock, so a pause may have begun meanwhile; park first and
        // produce no frame.
        if (nc_paused())
            continue;
        se_frame(d);
    }
    return nullptr;
}

// ---- register trace (NC_TRACE_APU): reads the registers without the device lock

static void trace_lists(NcApuDevice *d)
{
    unsigned count[3] = {}, active[3] = {};
    uint32_t base = apu_reg(d, NV_PAPU_VPVADDR);
    for (unsigned l = 0; l < 3; l++) {
        unsigned v = apu_reg(d, NV_PAPU_TVL2D + 12 * l) & 0xFFFF;
        // The voice limit bounds the walk, since links come from guest RAM and may form a loop.
        // Records are 128 bytes, so voice 3 lies at base + 0x180.
        for (unsigned n = 0; v != VP_VOICE_NONE && n < MCPX_HW_MAX_VOICES; n++) {
            const uint8_t *rec = apu_ram_ptr((uint64_t)base + (uint64_t)v * 128, 128);
            if (!rec)
                break;
            uint32_t state, link;
            memcpy(&state, rec + NV_STATE, 4);
            memcpy(&link, rec + NV_LINK, 4);
            count[l]++;
            active[l] += (state & NV_ACTIVE) != 0;
            v = link & 0xFFFF;
        }
    }
    nc_log(k_tag_native, "voices on the lists: 2d %u (%u active) 3d %u (%u active) mp %u (%u active)", count[0],
           active[0], count[1], active[1], count[2], active[2]);
    unsigned top = apu_reg(d, NV_PAPU_TVL2D) & 0xFFFF;
    const uint8_t *rec = top < MCPX_HW_MAX_VOICES ? apu_ram_ptr((uint64_t)base + top * 128, 128) : nullptr;
    if (!rec)
        return;
    char line[NC_LOG_TEXT_MAX];
    int n = snprintf(line, sizeof line, "voice %02x:", top);
    // snprintf returns the length it wanted to write, so n can pass the buffer's size; the test
    // stops before the remaining size would wrap.
    for (int i = 0; i < 32 && n > 0 && (size_t)n < sizeof line; i++) {
        uint32_t w;
        memcpy(&w, rec + 4 * i, 4);
        n += snprintf(line + n, sizeof line - (size_t)n, " %08x", w);
    }
    nc_log(k_tag_native, "%s", line);
}

static void *trace_thread(void *arg)
{
    NcApuDevice *d = (NcApuDevice *)arg;
    for (;;) {
        nc_usleep(2000000);
        uint32_t t = NV_PAPU_TVL2D;
        nc_log(k_tag_native, "ien %08x ists %08x fectl %08x sectl %08x fenaddr %08x | 2d %04x/%04x 3d %04x/%04x mp %04x/%04x",
               apu_reg(d, NV_PAPU_IEN), apu_reg(d, NV_PAPU_ISTS), apu_reg(d, NV_PAPU_FECTL), apu_reg(d, NV_PAPU_SECTL),
               apu_reg(d, NV_PAPU_FENADDR), apu_reg(d, t), apu_reg(d, t + 4), apu_reg(d, t + 12), apu_reg(d, t + 16),
               apu_reg(d, t + 24), apu_reg(d, t + 28));
        trace_lists(d);
    }
    return nullptr;
}

// ---- lifecycle

void mcpx_apu_reset(NcApuDevice *d)
{
    // apu_register holds the device lock around this call. Zeroed registers also make XGSCNT read
    // as the raw sample count, and next_us 0 makes throttle re-anchor its schedule.
    memset(d->regs, 0, sizeof d->regs);
    mcpx_apu_vp_reset(d);
    mcpx_apu_dsp_flush(d);
    d->irq_pending = 0;
    d->next_us = 0;
    pthread_cond_signal(&d->cond);
}

void mcpx_apu_post_load(NcApuDevice *d)
{
    // These caches and the HRTF state follow from what was loaded, so they are rebuilt before the
    // device runs again.
    mcpx_apu_vp_refresh_voice_cache(d, apu_reg(d, NV_PAPU_VPVADDR));
    mcpx_apu_vp_refresh_ssl_cache(d, apu_reg(d, NV_PAPU_VPSSLADDR));
    mcpx_apu_vp_restore_hrtf(d);
    // A notification delivered before the save and not yet acknowledged raises the line again, once: the
    // guest's routine takes it as it would have without the save.
    d->irq_pending = 0;
    update_irq(d);
}

static NcApuDevice *apu_create(NcVm *vm)
{
    // The device is created once and never freed; later calls only attach another VM. The size is
    // rounded up to a multiple of 64, as aligned_alloc requires: 100 would become 128.
    if (!g_apu) {
        // On a line of its own: the voice workers' results are kept apart by cache line.
        NcApuDevice *d = (NcApuDevice *)aligned_alloc(64, (sizeof *d + 63) & ~(size_t)63);
        if (!d)
            return nullptr;
        memset((void *)d, 0, sizeof *d);
        g_apu = d;
        // Comes before the voice processor and DSP are initialised, so the settings are already in
        // g_apu_config by then.
        config_init();
        pthread_mutex_init(&d->lock, nullptr);
        pthread_mutex_init(&d->irq_lock, nullptr);
        apu_cond_init(&d->cond);
        mcpx_apu_vp_init(d);
        mcpx_apu_dsp_init(d);
        g_apu_stats = nc_settings()->morvo_apu_stats != 0;
    }
    NcApuDevice *d = g_apu;
    // Pointer and size change together under the lock, so no frame sees one VM's RAM with
    // another's size. Without RAM the size is 0 and the pointer null, which apu_ram_ptr rejects.
    pthread_mutex_lock(&d->lock);
    d->vm = vm;
    d->ram = vm ? vm->ram_view : nullptr;
    d->ram_size = vm && vm->ram_view ? vm->ram_size : 0;
    g_apu_ram = d->ram;
    g_apu_ram_size = d->ram_size;
    pthread_mutex_unlock(&d->lock);
    return d;
}

static void apu_register(NcApuDevice *d)
{
    NcMmioDevice dev = {"mcpx-apu", NC_APU_BASE, NC_APU_SIZE, apu_mmio_read, apu_mmio_write, d};
    nc_mmio_register(&dev);
    pthread_mutex_lock(&d->lock);
    mcpx_apu_reset(d);
    pthread_mutex_unlock(&d->lock);
    nc_irq_set(NC_IRQ_APU, false);
}

// No output and no frame thread: on a fresh device fifo_bytes stays 0, so frames run by hand
// through se_frame push nothing.
void nc_dev_apu_setup(NcVm *vm)
{
    NcApuDevice *d = apu_create(vm);
    if (d)
        apu_register(d);
}

void nc_dev_apu_init(NcVm *vm)
{
    NcApuDevice *d = apu_create(vm);
    if (!d) {
        nc_log(k_tag, "apu: no memory for the device; the console plays no sound");
        return;
    }
    // The output is opened only while no frame thread exists, because that thread uses the marks
    // and sizes set here.
    if (!g_frame_thread_started) {
        int64_t kib = clamped(nc_settings()->nc_apu_fifo_frames, 3, 128);
        int64_t samples = clamped(nc_settings()->nc_apu_samples, 256, 4096);
        d->low_mark = d->high_mark = 0;
        d->fifo_bytes = (int32_t)(kib * 1024);
        int cb = apu_out_open(d->fifo_bytes, (int)samples, &d->cond);
        // If the output reports no callback size, four bytes per sample are assumed: 256 samples
        // give 1024 bytes, also the minimum.
        d->cb_bytes = cb > 0 ? cb : (int32_t)samples * 4;
        if (d->cb_bytes < 1024)
            d->cb_bytes = 1024;
        apu_out_marks(&d->low_mark, &d->high_mark);
    }
    apu_register(d);
    // Started after apu_register, so its first pass finds the registers reset.
    if (!g_frame_thread_started)
        g_frame_thread_started = apu_thread_start(&d->frame_thread, "apu.frame", mcpx_apu_frame_thread, d, true);
    static bool s_trace_started;
    if (nc_settings()->nc_trace_apu && !s_trace_started) {
        s_trace_started = apu_thread_start(nullptr, "apu.trace", trace_thread, d, false);
    }
}

void nc_dev_apu_time_held(uint64_t held_ns)
{
    g_held_ns += held_ns;
    // The running total is converted, not each hold, so fractions add up: two holds of 15,000 ns
    // give 0 and then 1 sample, where separate conversions would give none. Lowering the stored
    // difference by the new samples raises what XGSCNT reads by as many.
    uint32_t c = (uint32_t)(g_held_ns * 6 / 125000);
    if (g_apu)
        apu_reg_set(g_apu, NV_PAPU_XGSCNT, apu_reg(g_apu, NV_PAPU_XGSCNT) - c + g_held_counted);
    g_held_counted = c;
}

void nc_dev_apu_spin_wait(const volatile uint32_t *flag)
{
    // Publishes a deadline 3 ms ahead before polling. The poll gives up after 1000 sleeps, so a
    // return doesn't prove that the flag is zero.
    if (g_apu)
        __atomic_store_n(&g_apu->spin_until_us, apu_host_us() + 3000, __ATOMIC_RELAXED);
    for (int i = 0; i < 1000; i++) {
        if (*flag == 0)
            return;
        nc_usleep(1);
    }
}
