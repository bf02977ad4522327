// The CPU cost of a busy GPU frame, ours against the driver's: the busy frame (busyframe.h) replayed
// through the decoder's dispatch and the renderer on this machine's Vulkan driver, frame after frame with
// two frames in flight, each flipped to once sent, as a game that does not wait for its frames would.
//
// How ours is told from the driver's: the driver works in threads of its own (the queue's and its
// rasterizer's) and inside the calls our threads make. Each thread's CPU time and run delay come from
// the kernel (/proc/self/task/*/schedstat); the threads the renderer made (named "hle...") and the
// decoder (this thread, timed by its CPU clock around each frame's walk) are ours, every other thread
// that ran is the driver's. Inside our threads, the time within driver calls is measured by wrappers
// around every entry of the renderer's device table (vkprof.h): time-stamp ticks for short calls, and
// the thread's CPU clock for calls that may wait; that time moves from our side to the driver's, less
// the wrappers' own cost. Ticks become CPU time by the thread's CPU per tick: for the render thread,
// measured over its runs of records; for another, the share of its runnable time it really ran. The
// render thread's time is also split by the kind of record it was running (its profile in back.h).
#include "bench/bench.h"
#include "bench/busyframe.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/prof.h"
#include "hw/xbox/hle/util/ring.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/diag/vkprof.h"
#include "hw/xbox/hle/vk/present/display.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/core/vm.h"
#include "native/dev/nv2a.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <unistd.h>

#define GF_WARM 12u      // frames before the timed ones: pipelines built, textures made, caches warm
#define GF_TIMED 40u
#define GF_IN_FLIGHT 2u
#define GF_CPU_VA 0x80000000u   // the CPU's view of RAM, as the kernel maps it for a game
#define GF_THREADS 128u

struct GfThread {
    int32_t tid;
    char name[16];
    uint64_t run_ns, delay_ns;
};

static NcVm g_gf_vm;

// Every thread of the process with its run time and run delay so far.
static uint32_t threads(GfThread *out, uint32_t cap)
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    uint32_t n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || n >= cap)
            continue;
        GfThread t{};
        t.tid = atoi(e->d_name);
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", t.tid);
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        unsigned long long run = 0, delay = 0;
        bool ok = fscanf(f, "%llu %llu", &run, &delay) == 2;
        fclose(f);
        snprintf(path, sizeof path, "/proc/self/task/%d/comm", t.tid);
        if (!ok || !(f = fopen(path, "r")))
            continue;
        if (!fgets(t.name, sizeof t.name, f))
            t.name[0] = 0;
        fclose(f);
        t.name[strcspn(t.name, "\n")] = 0;
        t.run_ns = run;
        t.delay_ns = delay;
        out[n++] = t;
    }
    closedir(d);
    return n;
}

static const GfThread *find(const GfThread *list, uint32_t n, int32_t tid)
{
    for (uint32_t i = 0; i < n; i++)
        if (list[i].tid == tid)
            return &list[i];
    return nullptr;
}

static const HleVkProfThread *find_vk(const HleVkProfThread *list, uint32_t n, int32_t tid)
{
    for (uint32_t i = 0; i < n; i++)
        if (list[i].tid == tid)
            return &list[i];
    return nullptr;
}

static double load_avg()
{
    double l = -1;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &l) != 1)
            l = -1;
        fclose(f);
    }
    return l;
}

// The render thread's slots grouped into the stages a reader asks about.
struct GfStage {
    const char *name;
    uint32_t slots[8];
};
static const GfStage k_stages[] = {
    {"draws (record, pipeline, textures bound)", {op_draw}},
    {"draw state and programs", {op_state, op_state_part, op_vertex_program, op_viewport}},
    {"targets and clears", {op_bind_targets, op_surface_define, op_surface_destroy, op_clear}},
    {"texture and surface uploads", {op_texture, op_upload}},
    {"write-backs and copies", {op_readback, op_zread, op_zwrite, op_surface_copy}},
    {"submits and presents", {op_submit, op_present, HLE_BACK_PROF_PENDING, HLE_BACK_PROF_REAP}},
    {"awake waiting for records that came", {HLE_BACK_PROF_SPIN}},
    {"awake waiting for records, in vain", {HLE_BACK_PROF_SPIN_DRY}},
    {"other records", {op_device, op_display_size, op_vis_begin, op_vis_report, op_gamma, op_overlay}},
};

void bench_gpuframe()
{
    if (!nc_vm_init(&g_gf_vm, BF_RAM_BYTES) || !nc_vm_map(&g_gf_vm, GF_CPU_VA, 0, BF_RAM_BYTES) ||
        !nc_core_fault_install(&g_gf_vm)) {
        printf("gpuframe: the guest window can't be set up here\n");
        return;
    }
    nc_fault_hooks = NcFaultHooks{};
    nc_irq_init();
    nc_mmio_reset();
    if (!nc_dev_nv2a_block_init()) {
        printf("gpuframe: no NV2A register block\n");
        return;
    }
    nc_hle_host_init(nullptr, &g_gf_vm, nullptr);
    nc_hle_dirty_init(&g_gf_vm);
    hle_guestmem_init(g_gf_vm.ram_view, g_gf_vm.ram_size, 0);
    hle_barrier_init(g_gf_vm.ram_size);
    hle_barrier_guard_init(g_gf_vm.ram_size);
    hle_pb_reset();
    BusyFrame bf;
    if (const char *why = busyframe_build(g_gf_vm.ram_view, &bf)) {
        printf("gpuframe: %s\n", why);
        return;
    }
    hle_vkprof_request();
    if (hle_gpu_start() != 0 || !hle_pbd_start()) {
        printf("gpuframe: no back end (%s)\n", g_hle_unavailable);
        return;
    }
    if (!hle_vkprof_on()) {
        printf("gpuframe: the renderer started before this benchmark could time its driver calls; run "
               "\"ombrix_bench gpuframe\" alone\n");
        hle_pbd_stop();
        return;
    }
    double out_ns, in_ns;
    hle_vkprof_overhead(&out_ns, &in_ns);
    const uint32_t pb_limit = BF_PB_BYTES - 1;
    hle_pb_walk_here(BF_PB_PA, pb_limit, 0, bf.setup_put);
    uint32_t *cpu_texels = (uint32_t *)(uintptr_t)(GF_CPU_VA + bf.cpu_pa);
    uint64_t values[GF_WARM + GF_TIMED] = {};
    GfThread t0[GF_THREADS], t1[GF_THREADS];
    HleVkProfThread v0[HLE_VKPROF_THREADS], v1[HLE_VKPROF_THREADS];
    HleBackProf p0, p1;
    HleDrawStats d0{}, d1{};
    HleDispStats s0{}, s1{};
    uint32_t n0 = 0, nv0 = 0;
    uint64_t wall0 = 0, decode_ns = 0, skipped0 = 0;
    int32_t self = gettid();
    for (uint32_t f = 0; f < GF_WARM + GF_TIMED; f++) {
        if (f == GF_WARM) {
            n0 = threads(t0, GF_THREADS);
            nv0 = hle_vkprof_threads(v0, HLE_VKPROF_THREADS);
            hle_back_prof(&p0);
            d0 = hle_draw_stats();
            hle_disp_stats(&s0);
            uint64_t draws, ff, textures;
            hle_pbd_draw_counts(&draws, &ff, &skipped0, &textures);
            wall0 = bench_now_ns();
        }
        busyframe_cpu(cpu_texels, &bf, f);   // the game's part, not counted
        uint64_t c0 = hle_prof_thread_ns();
        hle_pb_walk_here(BF_PB_PA, pb_limit, bf.frame_get, bf.frame_put);
        values[f] = hle_fe_last_value() + 1;
        hle_pbd_boundary(values[f]);
        hle_fe_commit();
        // The game's vertical-blank code flips to the frame (on a console, the guest CPU's work; counted
        // with the decoder's). Without it no frame is shown and the render thread waits for a display slot.
        hle_pbd_flipped(0);
        if (f >= GF_WARM)
            decode_ns += hle_prof_thread_ns() - c0;
        if (f >= GF_IN_FLIGHT)
            hle_tl_wait(values[f - GF_IN_FLIGHT]);
    }
    hle_tl_wait(values[GF_WARM + GF_TIMED - 1]);
    double wall = (double)(bench_now_ns() - wall0);
    uint32_t n1 = threads(t1, GF_THREADS), nv1 = hle_vkprof_threads(v1, HLE_VKPROF_THREADS);
    hle_back_prof(&p1);
    d1 = hle_draw_stats();
    hle_disp_stats(&s1);
    uint64_t draws, ff, skipped, textures;
    hle_pbd_draw_counts(&draws, &ff, &skipped, &textures);
    double load = load_avg();

    // Per thread: CPU over the timed frames, and the driver's share of ours.
    const double frames = GF_TIMED, tick_ns = hle_vkprof_ns_per_tick();
    // The render thread's CPU ns per tick inside its runs of records (descheduled time excluded).
    double run_ticks = (double)(p1.run_ticks - p0.run_ticks), run_cpu = (double)(p1.run_cpu_ns - p0.run_cpu_ns);
    const double cpu_tick = run_ticks > 0 && run_cpu > 0 ? run_cpu / run_ticks : tick_ns;
    double ours = decode_ns, ours_in_driver = 0, driver_threads = 0, render_ours = 0, render_driver = 0, ran = 1;
    char our_list[512] = "", driver_list[512] = "";
    for (uint32_t i = 0; i < n1; i++) {
        const GfThread *a = find(t0, n0, t1[i].tid);
        double run = (double)(t1[i].run_ns - (a ? a->run_ns : 0)), delay = (double)(t1[i].delay_ns - (a ? a->delay_ns : 0));
        if (t1[i].tid == self || run <= 0)
            continue;
        bool mine = strncmp(t1[i].name, "hle", 3) == 0;
        const HleVkProfThread *b = mine ? find_vk(v1, nv1, t1[i].tid) : nullptr, *c = find_vk(v0, nv0, t1[i].tid);
        double in_driver = 0;
        if (b) {
            bool render = strcmp(t1[i].name, "hle.render") == 0;
            double share = run + delay > 0 ? run / (run + delay) : 1;
            double per_tick = render ? cpu_tick : tick_ns * share;
            uint64_t calls = b->calls - (c ? c->calls : 0);
            double ticked = (double)(b->ticks - (c ? c->ticks : 0)) * per_tick - (double)calls * in_ns * per_tick / tick_ns;
            in_driver = (ticked > 0 ? ticked : 0) + (double)(b->cpu_ns - (c ? c->cpu_ns : 0));
            run -= (double)calls * out_ns;
            if (render) {
                ran = per_tick / tick_ns;
                render_driver = in_driver;
                render_ours = run - in_driver;
            }
        }
        char *list = mine ? our_list : driver_list;
        size_t len = strlen(list);
        if (run > 1e4 * frames && len + 40 < sizeof our_list)
            snprintf(list + len, sizeof our_list - len, "%s%s %.2f", len ? ", " : "", t1[i].name, run / frames / 1e6);
        if (mine) {
            ours += run - in_driver;
            ours_in_driver += in_driver;
        } else {
            driver_threads += run;
        }
    }
    double driver = driver_threads + ours_in_driver;

    printf("gpuframe: a busy frame replayed through the decoder and the renderer on %s\n", g_hvk.props.deviceName);
    printf("gpuframe: %u draws a frame (%u into a 256x256 texture target, %u indexed boxes, %u terrain strips, %u "
           "sampling the target, %u blended particles of inline vertices), %u textures (one rewritten by the CPU "
           "every frame), %u KiB of push buffer\n",
           bf.draws, bf.target_draws, bf.boxes, bf.strips, bf.sampling_draws, bf.particles, bf.textures,
           (bf.frame_put - bf.frame_get) / 1024);
    printf("gpuframe: method: CPU time per thread from the kernel; threads named hle* and the decoder are ours, the\n"
           "  others the driver's; time inside driver calls on our threads (every device-table entry wrapped) is\n"
           "  the driver's: time-stamp ticks of short calls x the thread's CPU per tick, CPU clock of calls that\n"
           "  may wait; wrapper cost %.0f ns a call taken off. %u frames after %u to warm, %u in "
           "flight; load average %.1f on %ld cores\n",
           out_ns + in_ns, GF_TIMED, GF_WARM, GF_IN_FLIGHT, load, sysconf(_SC_NPROCESSORS_ONLN));
    double dropped = 0;
    for (uint32_t i = 0; i < HLE_DROP_REASONS; i++)
        dropped += (double)(d1.drops[i] - d0.drops[i]);
    printf("gpuframe: %.1f frames/s (%.2f ms a frame); draws recorded a frame %.0f, dropped %.0f, skipped by the "
           "decoder %.0f\n",
           frames * 1e9 / wall, wall / frames / 1e6, (double)(d1.draws - d0.draws) / frames, dropped / frames,
           (double)(skipped - skipped0) / frames);
    printf("gpuframe: frames shown %llu of %u, dropped %llu, waits of the render thread for a display slot %llu\n",
           (unsigned long long)(s1.presented - s0.presented), GF_TIMED, (unsigned long long)(s1.dropped - s0.dropped),
           (unsigned long long)(s1.waits - s0.waits));
    printf("gpuframe: CPU ms a frame: decoder %.2f; render thread %.2f + in driver calls %.2f (it ran %.0f%% of the "
           "time it worked through records); our other threads %.2f + in driver calls %.2f; driver threads %.2f\n",
           decode_ns / frames / 1e6, render_ours / frames / 1e6, render_driver / frames / 1e6, ran * 100,
           (ours - decode_ns - render_ours) / frames / 1e6, (ours_in_driver - render_driver) / frames / 1e6,
           driver_threads / frames / 1e6);
    printf("gpuframe: CPU ms a frame by thread (above 0.01), ours: decoder %.2f, %s; the driver's: %s\n",
           decode_ns / frames / 1e6, our_list, driver_list);
    printf("gpuframe: render thread by stage, ms a frame (ours + in driver calls):\n");
    double staged = 0, staged_vk = 0;
    for (const GfStage &s : k_stages) {
        double ns = 0, vk = 0, n = 0;
        for (uint32_t slot : s.slots) {
            if (!slot)
                break;
            ns += (double)(p1.ticks[slot] - p0.ticks[slot]) * cpu_tick + (double)(p1.cpu_ns[slot] - p0.cpu_ns[slot]);
            vk += (double)(p1.vk_ticks[slot] - p0.vk_ticks[slot]) * cpu_tick +
                  (double)(p1.vk_cpu_ns[slot] - p0.vk_cpu_ns[slot]);
            n += (double)(p1.count[slot] - p0.count[slot]);
        }
        printf("  %-42s %7.2f + %7.2f   (%.0f a frame)\n", s.name, (ns - vk) / frames / 1e6, vk / frames / 1e6,
               n / frames);
        staged += ns - vk;
        staged_vk += vk;
    }
    printf("  %-42s %7.2f + %7.2f\n", "the rest: loop, sleeping and waking, timing", (render_ours - staged) / frames / 1e6,
           (render_driver - staged_vk) / frames / 1e6);
    printf("gpuframe: pipeline binds %.0f, texture sets %.0f, push sends %.0f, vertex-input sets %.0f a frame\n",
           (double)(d1.pipe_binds - d0.pipe_binds) / frames, (double)(d1.texture_sets - d0.texture_sets) / frames,
           (double)(d1.push_sends - d0.push_sends) / frames, (double)(d1.vi_sets - d0.vi_sets) / frames);
    bench_report("our threads' CPU per frame", ours / frames, driver / frames, "the driver's CPU per frame");
    hle_pbd_stop();
}
