// Push-buffer mode: the decoder thread, its wake-ups and the register block's entry points.
#include "hw/xbox/hle/pb/pbmode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hw/xbox/hle/core/title.h"
#include "hw/xbox/hle/hitch.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pb_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_overlay.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/pb/pbdiag.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/pb/scout.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/thread.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "native/dev/nv2a_vblank.h"
#include "native/hle/host.h"

static const char *const k_tag = "Morvo-hle-pb";

#define PB_RUNS_BUILD 4928u   // the D3D build whose trap-time fix-ups runs mode applies
#define PB_FAULTS_LOGGED 16u
#define PB_SUB_LOGGED 4u

#define CU_WAIT_MS 2u        // one wait of the catch-up
#define CU_WAITS 25u         // 50 ms in all, then the guest goes on
#define CU_TARGET_WAITS 500u // a second when the CPU reads what the pushed draws write
#define CU_BUSY_WAITS 2500u  // 5 s at most while the decoder works through a run
#define CU_TIMEOUTS_LOGGED 16u

enum CuState : uint32_t { CU_IDLE = 0, CU_ASKED = 1, CU_ANSWERED = 2 };

HlePbRec g_pb;
std::atomic<void (*)(uint64_t)> g_flip_wait_cb;

// The catch-up: the guest-CPU thread asks, the decoder answers; the state changes only by
// compare-exchange (asked -> answered by the decoder, asked -> idle by the waiter), so exactly one side
// decides the outcome. Counters are the waiter's, except the decoder's reasons.
static struct {
    uint32_t target;     // cross: the PUT to reach
    uint32_t state;      // cross: CuState
    sem_t done;
    uint64_t catch_ups, reached, timeouts, held_ns, stopped_trap, stopped_flip, stopped_fifo;
} g_cu;

static thread_local bool t_decoder;   // set on the decoder thread

static uint32_t reg(uint32_t offset)
{
    return hle_host_gpu_reg(offset);
}

static const uint32_t *fetch(void *, uint32_t pa, uint32_t words)
{
    return (const uint32_t *)hle_pa_ptr(pa, words * 4);
}

// ---- entry points

// What the register block and the vertical-blank thread called: counts and last arguments (atomic
// accesses through pb_ld / pb_st / cnt).
static struct {
    uint32_t kicks, pushes, puts, gets, subroutines, flipped, display_starts, display_modes, display_fbs, gammas,
        overlays, vblanks;
    uint32_t pushed_put, subroutine, flip_start, display_start, display_fb, overlay_shown;
    uint64_t display_mode;   // pitch in bits 0-31, format 32-47, refresh 48-63
    uint8_t gamma[HLE_PB_GAMMA_BYTES];
} g_in;

static void cnt(uint32_t &c)
{
    std::atomic_ref<uint32_t>(c).fetch_add(1, std::memory_order_acq_rel);
}

bool hle_pb_active()
{
    return pb_ld(g_pb.active);
}

static void wake()
{
    std::atomic_ref<uint32_t>(g_pb.kicks).fetch_add(1, std::memory_order_relaxed);
    hle_sem_post(&g_pb.wake);
}

static void catch_up(uint32_t waits);

void hle_pb_kick()
{
    cnt(g_in.kicks);
    if (hle_pb_active())
        wake();
}

void hle_pb_put()
{
    if (hle_hitch_on() && hle_hitch_slot() < 0)
        hle_hitch_thread(HLE_HITCH_VCPU);
    cnt(g_in.puts);
    hle_barrier_kicked();
    if (!hle_pb_active())
        return;
    wake();
    if (hle_scout_take_catch_up())
        catch_up(CU_TARGET_WAITS);
}

void hle_pb_pushed(uint32_t put)
{
    pb_st(g_in.pushed_put, put);
    cnt(g_in.pushes);
    hle_scout_to(put);
}

void hle_pb_get()
{
    cnt(g_in.gets);
    hle_scout_restart();
}

void hle_pb_subroutine_written(uint32_t value)
{
    pb_st(g_in.subroutine, value);
    cnt(g_in.subroutines);
    if (!hle_pb_active())
        return;
    pb_st(g_pb.sub_mail, value);
    pb_st(g_pb.sub_req, (uint8_t)1);
}

void hle_pb_flipped(uint32_t display_start)
{
    pb_st(g_in.flip_start, display_start);
    cnt(g_in.flipped);
    if (hle_pb_active())
        hle_pbd_flipped(display_start);
}

bool hle_pb_flip_waiting()
{
    return pb_ld(g_pb.flip_wait);
}

void hle_pb_display_start(uint32_t address)
{
    pb_st(g_in.display_start, address);
    cnt(g_in.display_starts);
    if (!hle_pb_active())
        return;
    pb_st(g_pb.disp_pa, address);
    pb_st(g_pb.disp_flip, (uint8_t)hle_pbd_flip_due());
    pb_st(g_pb.disp_req, (uint8_t)1);
    wake();
}

void hle_pb_display_mode(uint32_t pitch, uint32_t format, uint32_t refresh_hz)
{
    pb_st(g_in.display_mode, (uint64_t)(refresh_hz & 0xFFFF) << 48 | (uint64_t)(format & 0xFFFF) << 32 | pitch);
    cnt(g_in.display_modes);
}

uint32_t hle_pb_display_mode_get(uint32_t *pitch, uint32_t *format, uint32_t *refresh_hz)
{
    uint64_t m = pb_ld(g_in.display_mode);
    *pitch = (uint32_t)m;
    *format = (uint32_t)(m >> 32) & 0xFFFF;
    *refresh_hz = (uint32_t)(m >> 48);
    return pb_ld(g_in.display_modes);
}

uint64_t hle_pb_display_mode_word()
{
    return pb_ld(g_in.display_mode);
}

void hle_pb_display_mode_restore(uint64_t word)
{
    pb_st(g_in.display_mode, word);
}

void hle_pb_display_fb(uint32_t address)
{
    pb_st(g_in.display_fb, address);
    cnt(g_in.display_fbs);
    if (!hle_pb_active())
        return;
    pb_st(g_pb.cpu_fb, address);
    pb_st(g_pb.cpu_fb_req, (uint8_t)1);
    wake();
}

// Called by the register block on the guest-CPU thread only; the decoder reads its copy after taking
// the flag, which is set after the copy.
void hle_pb_gamma(const uint8_t table[HLE_PB_GAMMA_BYTES])
{
    memcpy(g_in.gamma, table, HLE_PB_GAMMA_BYTES);
    cnt(g_in.gammas);
    if (!hle_pb_active())
        return;
    memcpy(g_pb.gamma, table, HLE_PB_GAMMA_BYTES);
    pb_st(g_pb.gamma_set, (uint8_t)1);
    pb_st(g_pb.gamma_req, (uint8_t)1);
    wake();
}

void hle_pb_overlay_changed(bool shown)
{
    pb_st(g_in.overlay_shown, (uint32_t)shown);
    cnt(g_in.overlays);
    if (!hle_pb_active())
        return;
    pb_st(g_pb.overlay_show, (uint32_t)shown);
    pb_st(g_pb.overlay_req, (uint8_t)1);
    wake();
}

// A vertical blank matters to the decoder only to show a picture again that the game keeps drawing
// into without flipping (at once when it is a frame buffer the CPU draws).
void hle_pb_vblank()
{
    cnt(g_in.vblanks);
    if (!hle_pb_active() || !hle_pbd_scan_due())
        return;
    pb_st(g_pb.scan_req, (uint8_t)1);
    wake();
}

static const NcNv2aHooks k_nv2a_hooks = {
    .pushed = hle_pb_pushed,
    .put = hle_pb_put,
    .get = hle_pb_get,
    .subroutine = hle_pb_subroutine_written,
    .kick = hle_pb_kick,
    .flipped = hle_pb_flipped,
    .flip_waiting = hle_pb_flip_waiting,
    .display_start = hle_pb_display_start,
    .display_mode = hle_pb_display_mode,
    .display_fb = hle_pb_display_fb,
    .gamma = hle_pb_gamma,
    .overlay = hle_pb_overlay_changed,
    .vblank = hle_pb_vblank,
};

void hle_pb_attach()
{
    // Written only when it differs: a vertical-blank thread may be reading it.
    if (memcmp(&nc_dev_nv2a_hooks, &k_nv2a_hooks, sizeof k_nv2a_hooks) != 0)
        nc_dev_nv2a_hooks = k_nv2a_hooks;
    g_flip_wait_cb.store(nc_dev_nv2a_flip_waits);
}

// ---- the walk

void pb_publish()
{
    const HlePusher *p = &g_pb.pusher;
    g_pb.last_sub = p->sub_active ? p->sub_return | 1 : 0;
    hle_host_gpu_reg_set(PB_REG_DMA_SUB, g_pb.last_sub);
    hle_host_gpu_reg_set(PB_REG_DMA_GET, p->get);
    g_pb.last_get = p->get;
}

void pb_sub_take()
{
    static std::atomic<uint32_t> s_logged;
    if (!pb_xchg(g_pb.sub_req, (uint8_t)0))
        return;
    uint32_t v = pb_ld(g_pb.sub_mail);
    if (nc_log_cap(&s_logged, PB_SUB_LOGGED))
        hle_log(k_tag, "DMA_SUBROUTINE %08x -> %08x (the guest's) at GET %08x", g_pb.last_sub, v, g_pb.pusher.get);
    g_pb.pusher.sub_active = v & 1;
    g_pb.pusher.sub_return = v & ~3u;
    g_pb.last_sub = v;
    pb_bump(g_pb.sub_writes);
}

// One walk from the registers' GET to PUT; skips to PUT on a malformed stream.
static void walk()
{
    static std::atomic<uint32_t> s_faults_logged;
    if (g_pb.trel_pending) {
        g_pb.trel_pending = 0;
        g_pb.trel[g_pb.trel_count++ % HLE_PB_TREL_RING] = g_pb.trel_pending_pa;
    }
    if (pb_ld(g_pb.flip_wait)) {
        uint32_t f = reg(PB_REG_GR_FLIP);
        if (((f >> 24) & 7) == ((f >> 20) & 7))
            return;
        pb_st(g_pb.flip_wait, (uint8_t)0);
        hle_host_gpu_trace(NC_GTR_RESUME, 2);
    }
    uint32_t put = reg(PB_REG_DMA_PUT);
    uint32_t inst = (reg(PB_REG_DMA_INSTANCE) & 0xFFFF) * 16;
    if (inst == 0) {
        hle_host_gpu_reg_set(PB_REG_DMA_GET, put);
        g_pb.last_get = put;
        g_pb.synced = 0;
        return;
    }
    uint32_t w0 = reg(PB_REG_RAMIN + inst), limit = reg(PB_REG_RAMIN + inst + 4), w2 = reg(PB_REG_RAMIN + inst + 8);
    uint32_t base = (w2 & 0x07FFF000u) | (w0 >> 20);
    uint32_t get = reg(PB_REG_DMA_GET);
    HlePusher *p = &g_pb.pusher;
    if (!g_pb.synced || inst != g_pb.inst || base != p->dma_base || limit != p->dma_limit || get != g_pb.last_get) {
        // The game moved GET itself or switched objects: the walk restarts there (a pending subroutine
        // write goes with it).
        hle_pb_pusher_init(p, base, limit);
        p->get = get;
        p->budget = PB_WALK_BUDGET;
        g_pb.inst = inst;
        g_pb.synced = 1;
        pb_st(g_pb.sub_req, (uint8_t)0);
    } else {
        pb_sub_take();
    }
    pb_st(g_pb.running, (uint8_t)1);
    uint32_t e = hle_pb_pusher_run(p, put, fetch, nullptr, &k_count);
    pb_st(g_pb.running, (uint8_t)0);
    if (e) {
        pb_bump(g_pb.faults);
        pb_st(g_pb.last_error, e);
        if (nc_log_cap(&s_faults_logged, PB_FAULTS_LOGGED))
            hle_log(k_tag,
                    "push buffer fault: %s at GET %08x (word %08x), PUT %08x, object %05x base %08x limit %08x: "
                    "skipped to PUT (subroutine %08x, register %08x, guest writes %llu)",
                    hle_pb_error_name(e), p->error_get, p->error_word, put, inst, base, limit, g_pb.last_sub,
                    reg(PB_REG_DMA_SUB), (unsigned long long)g_pb.sub_writes);
        hle_pb_pusher_init(p, base, limit);
        p->get = put;
        p->budget = PB_WALK_BUDGET;
    }
    hle_pbd_idle();
    pb_publish();
}

// The barrier's flush: a waiting thread needs work up to the value submitted; the decoder gives it a
// boundary at its next pass or method, whichever comes first.
static std::atomic<uint64_t> g_bnd_req;   // highest value asked for, 0 = none

void hle_pb_boundary_request(uint64_t value)
{
    uint64_t old = g_bnd_req.load();
    while (old < value && !g_bnd_req.compare_exchange_weak(old, value)) {
    }
    if (hle_pb_active())
        wake();
}

void pb_boundary_take()
{
    if (g_bnd_req.load(std::memory_order_relaxed))
        if (uint64_t v = g_bnd_req.exchange(0))
            hle_pbd_boundary(v);
}

// The register block's display requests, each taken once.
static void requests()
{
    hle_pbd_front_serve();
    if (pb_xchg(g_pb.disp_req, (uint8_t)0))
        hle_pbd_display(pb_ld(g_pb.disp_pa), pb_xchg(g_pb.disp_flip, (uint8_t)0));
    if (pb_xchg(g_pb.cpu_fb_req, (uint8_t)0))
        hle_pbd_cpu_display(pb_ld(g_pb.cpu_fb));
    if (pb_xchg(g_pb.scan_req, (uint8_t)0))
        hle_pbd_scanout();
    if (pb_xchg(g_pb.overlay_req, (uint8_t)0))
        hle_pbd_overlay(pb_ld(g_pb.overlay_show) != 0);
    if (pb_xchg(g_pb.gamma_req, (uint8_t)0))
        hle_pbd_gamma(g_pb.gamma);
}

static void pass()
{
    pb_bump(g_pb.passes);
    pb_boundary_take();
    if ((g_pb.passes & 255) == 0)
        hle_pb_diag_poll_log();
    requests();
    if (pb_ld(g_pb.trap_wait)) {
        if (reg(PB_REG_GR_INTR) & PB_INTR_TRAP)
            return;
        pb_st(g_pb.trap_wait, (uint8_t)0);
        hle_host_gpu_trace(NC_GTR_RESUME, 1);
    }
    if (reg(PB_REG_GR_FIFO) & 1)
        walk();
}

static bool fifo_off()
{
    return !(reg(PB_REG_GR_FIFO) & 1);
}

// Answers a waiting catch-up once the walk reached its PUT or stopped on what only the game resolves.
static void answer_catch_up()
{
    if (pb_ld(g_cu.state) != CU_ASKED)
        return;
    bool reached = g_pb.pusher.get == pb_ld(g_cu.target);
    bool trap = pb_ld(g_pb.trap_wait), flip = pb_ld(g_pb.flip_wait), fifo = fifo_off();
    if (!reached && !trap && !flip && !fifo)
        return;
    uint32_t asked = CU_ASKED;
    if (!std::atomic_ref<uint32_t>(g_cu.state).compare_exchange_strong(asked, CU_ANSWERED))
        return;
    uint64_t &why = reached ? g_cu.reached : trap ? g_cu.stopped_trap : flip ? g_cu.stopped_flip : g_cu.stopped_fifo;
    std::atomic_ref<uint64_t>(why).fetch_add(1);
    hle_sem_post(&g_cu.done);
}

static void *decode_thread(void *)
{
    t_decoder = true;
    hle_hitch_thread(HLE_HITCH_DECODER);
    int64_t lag_ms = nc_settings()->morvo_hle_pb_lag;
    while (!pb_ld(g_pb.stop)) {
        uint32_t hitch = hle_hitch_mark(pb_ld(g_pb.flip_wait)   ? HLE_HITCH_FLIP
                                        : pb_ld(g_pb.trap_wait) ? HLE_HITCH_TRAP
                                                                : HLE_HITCH_IDLE);
        hle_sem_wait(&g_pb.wake);
        hle_hitch_restore(hitch);
        if (pb_ld(g_pb.stop))
            break;
        while (hle_sem_trywait(&g_pb.wake)) {
        }
        if (lag_ms > 0)
            nc_usleep((uint64_t)lag_ms * 1000);
        pass();
        answer_catch_up();
        pb_park_serve();
    }
    return nullptr;
}

static void catch_up(uint32_t waits)
{
    static std::atomic<uint32_t> s_logged;
    if (!hle_pb_active() || t_decoder || reg(PB_REG_DMA_GET) == reg(PB_REG_DMA_PUT))
        return;
    uint64_t t0 = nc_mono_ns();
    hle_host_guest_hold(true);
    while (hle_sem_trywait(&g_cu.done)) {
    }
    pb_st(g_cu.target, reg(PB_REG_DMA_PUT));
    pb_st(g_cu.state, (uint32_t)CU_ASKED);
    wake();
    // Only the slices the decoder spends outside a run count: inside one it needs nothing of the guest to
    // get on (it waits for the GPU or a pipeline build at most), as the console's GPU finishes on its own.
    bool answered = false;
    for (uint32_t i = 0, idle = 0; idle < waits && i < std::max(waits, CU_BUSY_WAITS) && !answered; i++) {
        answered = hle_sem_timedwait(&g_cu.done, CU_WAIT_MS);
        if (!pb_ld(g_pb.running) || pb_ld(g_pb.trap_wait) || pb_ld(g_pb.flip_wait))
            idle++;
    }
    uint32_t asked = CU_ASKED;
    if (!answered && std::atomic_ref<uint32_t>(g_cu.state).compare_exchange_strong(asked, CU_IDLE)) {
        std::atomic_ref<uint64_t>(g_cu.timeouts).fetch_add(1);
        if (nc_log_cap(&s_logged, CU_TIMEOUTS_LOGGED))
            hle_log(k_tag, "catch-up timed out: decoder GET %08x for PUT %08x (now %08x), %s%s%s%s, phase %s",
                    reg(PB_REG_DMA_GET), pb_ld(g_cu.target), reg(PB_REG_DMA_PUT),
                    pb_ld(g_pb.running) ? "in a run" : "between runs", pb_ld(g_pb.trap_wait) ? ", trap" : "",
                    pb_ld(g_pb.flip_wait) ? ", flip stall" : "", fifo_off() ? ", FIFO off" : "", "none");
    }
    pb_st(g_cu.state, (uint32_t)CU_IDLE);
    hle_host_guest_hold(false);
    std::atomic_ref<uint64_t>(g_cu.held_ns).fetch_add(nc_mono_ns() - t0);
    std::atomic_ref<uint64_t>(g_cu.catch_ups).fetch_add(1);
}

void hle_pb_catch_up()
{
    catch_up(CU_WAITS);
}

void hle_pb_catch_up_read()
{
    catch_up(CU_TARGET_WAITS);
}

// ---- start and stop

// The method log's budget: MORVO_HLE_PBLOG words (decimal), none by default.
static uint32_t log_budget()
{
    const char *env = nc_settings()->morvo_hle_pblog;
    return env ? (uint32_t)strtoul(env, nullptr, 10) : 0;
}

// The decoder cannot move until the game acts: a trap or flip stall, or the FIFO switched off.
static bool decoder_held()
{
    return pb_ld(g_pb.trap_wait) || pb_ld(g_pb.flip_wait) || fifo_off();
}

// The report gate may wait for the scout's reports unless MORVO_HLE_PB_VISGATE is "0".
static bool visgate_wanted()
{
    const char *env = nc_settings()->morvo_hle_pb_visgate;
    return !(env && strcmp(env, "0") == 0);
}

// Runs mode: the title's D3D is the one build whose trap-time fix-ups the decoder applies itself.
static bool runs_wanted()
{
    const HleXbeLib *d3d = hle_xbe_d3d_lib(&hle_title()->xbe);
    const char *env = nc_settings()->morvo_hle_pb_runs;
    return d3d && d3d->build == PB_RUNS_BUILD && !(env && strcmp(env, "0") == 0);
}

void hle_pb_reset(bool flip_waiting, bool runs)
{
    if (hle_pb_active())
        return;
    hle_pb_attach();
    memset(&g_pb, 0, sizeof g_pb);
    memset(&g_in, 0, sizeof g_in);
    hle_kelvin_init();
    g_pb.flip_wait = flip_waiting;
    g_pb.runs_on = runs;
    g_pb.log_budget = log_budget();
}

void hle_pb_start()
{
    if (hle_pb_active())
        return;
    hle_pb_attach();
    memset(&g_pb, 0, sizeof g_pb);
    g_pb.runs_on = runs_wanted();
    g_pb.log_budget = log_budget();
    hle_pb_diag_reset();
    hle_kelvin_init();
    hle_pbd_start();
    hle_sem_init(&g_pb.wake, 0);
    memset(&g_cu, 0, sizeof g_cu);
    hle_sem_init(&g_cu.done, 0);
    hle_host_gpu_reg_set(PB_REG_GR_FIFO, 1);
    pb_st(g_pb.active, (uint8_t)1);
    if (hle_thread_create(&g_pb.thread, "hle-pb", decode_thread, nullptr, 0) != 0) {
        hle_log(k_tag, "the decoder thread can't start: push-buffer mode stays off");
        pb_st(g_pb.active, (uint8_t)0);
        hle_sem_destroy(&g_pb.wake);
        hle_sem_destroy(&g_cu.done);
        return;
    }
    bool gate = visgate_wanted();
    hle_scout_reset(gate);
    hle_barrier_set_report_scout(gate ? hle_scout : nullptr, decoder_held);
    hle_host_pb_mode(true);
    g_bnd_req.store(0);
    hle_barrier_set_flush(hle_pb_boundary_request);
    // A game write into vertex data or texels the decoder copied first lets the decoder take what was pushed.
    const char *cu = nc_settings()->morvo_hle_pb_catchup;
    if (!cu || strcmp(cu, "0") != 0)
        hle_barrier_set_catch_up(hle_pb_catch_up);
    hle_log(k_tag, "push-buffer mode: the title's D3D runs; its push buffer is decoded");
}

void hle_pb_stop()
{
    if (!hle_pb_active())
        return;
    hle_host_pb_mode(false);
    hle_barrier_set_flush(nullptr);
    hle_barrier_set_catch_up(nullptr);
    hle_scout_stop();
    hle_barrier_set_report_scout(nullptr, nullptr);
    pb_st(g_pb.stop, (uint8_t)1);
    hle_sem_post(&g_pb.wake);
    hle_thread_join(g_pb.thread);
    hle_sem_destroy(&g_pb.wake);
    hle_sem_destroy(&g_cu.done);
    hle_pbd_stop();
    pb_st(g_pb.active, (uint8_t)0);
}

// ---- tests, benchmarks and diagnostics

uint32_t hle_pb_walk_here(uint32_t base, uint32_t limit, uint32_t get, uint32_t put, uint32_t budget)
{
    if (hle_pb_active())
        return HLE_PB_ERR_LOOP;
    hle_pb_pusher_init(&g_pb.pusher, base, limit);
    g_pb.pusher.get = get;
    g_pb.pusher.budget = budget;
    return hle_pb_pusher_run(&g_pb.pusher, put, fetch, nullptr, &k_count);
}

void hle_pb_debug_pos(uint32_t *get, uint32_t *put)
{
    *get = g_pb.pusher.get;
    *put = hle_host_gpu_reg(PB_REG_DMA_PUT);
}

HlePbStats hle_pb_stats()
{
    HlePbStats s = {};
    const HlePusher *p = &g_pb.pusher;
    s.kicks = pb_ld(g_in.kicks);
    s.passes = pb_ld(g_pb.passes);
    s.words = p->words;
    s.headers = p->headers;
    s.branches = p->branches;
    s.beyond = p->beyond;
    s.traps = pb_ld(g_pb.traps);
    s.runs = pb_ld(g_pb.runs);
    s.binds = pb_ld(g_pb.binds);
    s.semaphores = pb_ld(g_pb.semaphores);
    s.flips = pb_ld(g_pb.flips);
    s.reports = pb_ld(g_pb.reports);
    s.m2mf_count = pb_ld(g_pb.m2mf_count);
    s.m2mf_bytes = pb_ld(g_pb.m2mf_bytes);
    s.blit_count = pb_ld(g_pb.blit_count);
    s.blit_bytes = pb_ld(g_pb.blit_bytes);
    s.copies_skipped = pb_ld(g_pb.copies_skipped);
    s.line_count = pb_ld(g_pb.line_count);
    s.sub_writes = pb_ld(g_pb.sub_writes);
    s.faults = pb_ld(g_pb.faults);
    s.ramht_misses = pb_ld(g_pb.ramht_misses);
    s.trap_other = pb_ld(g_pb.trap_other);
    s.get = p->get;
    s.last_error = pb_ld(g_pb.last_error);
    s.trap_wait = pb_ld(g_pb.trap_wait);
    s.flip_wait = pb_ld(g_pb.flip_wait);
    s.pushes = pb_ld(g_in.pushes);
    s.puts = pb_ld(g_in.puts);
    s.gets = pb_ld(g_in.gets);
    s.subroutines = pb_ld(g_in.subroutines);
    s.flipped = pb_ld(g_in.flipped);
    s.display_starts = pb_ld(g_in.display_starts);
    s.display_modes = pb_ld(g_in.display_modes);
    s.display_fbs = pb_ld(g_in.display_fbs);
    s.gammas = pb_ld(g_in.gammas);
    s.overlays = pb_ld(g_in.overlays);
    s.vblanks = pb_ld(g_in.vblanks);
    s.pushed_put = pb_ld(g_in.pushed_put);
    s.subroutine = pb_ld(g_in.subroutine);
    s.flip_start = pb_ld(g_in.flip_start);
    s.display_start = pb_ld(g_in.display_start);
    hle_pb_display_mode_get(&s.pitch, &s.format, &s.refresh_hz);
    s.display_fb = pb_ld(g_in.display_fb);
    s.overlay_shown = (uint8_t)pb_ld(g_in.overlay_shown);
    s.flip_wait_cb = g_flip_wait_cb.load() != nullptr;
    memcpy(s.gamma, g_in.gamma, sizeof s.gamma);
    s.catch_ups = pb_ld(g_cu.catch_ups);
    s.cu_reached = pb_ld(g_cu.reached);
    s.cu_timeouts = pb_ld(g_cu.timeouts);
    s.cu_stopped_trap = pb_ld(g_cu.stopped_trap);
    s.cu_stopped_flip = pb_ld(g_cu.stopped_flip);
    s.cu_stopped_fifo = pb_ld(g_cu.stopped_fifo);
    s.cu_held_ns = pb_ld(g_cu.held_ns);
    return s;
}
