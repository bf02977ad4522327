// Render-target coherence end to end on the draw layer, the barrier and the render thread: a CPU access
// to a guarded target lands the GPU's image in guest RAM first (pitched rows and swizzled images); the
// CPU's writes into a target are uploaded before the next GPU write that does not replace them; kept
// memory is written back before the kernel's wait returns; a write-back's late landing is not taken for the
// CPU's write. The test thread plays the decoder; a second thread plays the guest CPU whose access hit a
// guard.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/tex/xg.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/vm.h"
#include "native/hle/dirty.h"
#include "native/hle/host.h"
#include "tests/support/pbd_drain.h"
#include "tests/support/vk_layer.h"
#include "tests/support/vk_surf_read.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t k_rt = 0x80000;   // the colour target's guest address
alignas(64) uint8_t g_ram[1 << 20];

void m(uint32_t method, uint32_t value)
{
    hle_kelvin_method(method, value);
    hle_pbd_method(method, value);
}

struct Target {
    const char *name;
    bool swizzled;
    uint32_t w, h;
};

// An A8R8G8B8 colour target without depth, no state of an earlier test, in ram (g_ram by default).
void start(const Target &t, uint8_t *ram = g_ram, uint32_t ram_size = sizeof g_ram)
{
    vk_layer_on();
    hle_guestmem_init(ram, ram_size, 0);
    hle_barrier_init(ram_size);
    hle_barrier_guard_init(ram_size);
    hle_kelvin_init();
    ASSERT_EQ(hle_gpu_start(), 0);
    ASSERT_TRUE(hle_pbd_start());
    memset(ram + k_rt, 0xEE, t.w * t.h * 4);
    if (t.swizzled) {
        uint32_t lw = 0, lh = 0;
        while ((1u << lw) < t.w)
            lw++;
        while ((1u << lh) < t.h)
            lh++;
        m(0x0208, 0x8 | 2u << 8 | lw << 16 | lh << 24);
    } else {
        m(0x0200, t.w << 16);
        m(0x0204, t.h << 16);
        m(0x0208, 0x108);
        m(0x020C, t.w * 4);
    }
    m(0x0210, k_rt);
}

void clear(uint32_t argb, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
{
    m(0x1D98, x1 << 16 | x0);
    m(0x1D9C, y1 << 16 | y0);
    m(0x1D90, argb);
    m(0x1D94, 0xF0);
}

// The guest CPU runs fn on a thread of its own; what it waits for is served by the test thread as the
// decoder.
template <class Fn> void as_cpu(Fn fn)
{
    std::atomic<bool> done{false};
    std::thread cpu([&] {
        fn();
        done.store(true);
    });
    while (!done.load()) {
        hle_pbd_front_serve();
        nc_usleep(100);
    }
    cpu.join();
}

// The guest CPU touches the target: its fill waits for the decoder.
uint64_t cpu_access(uint32_t addr, uint32_t len)
{
    uint64_t value = 0;
    as_cpu([&] { value = coh_fill(addr, len, true); });
    return value;
}

// The guest bytes the target should hold: left half a, right half b, swizzled when the target is.
std::vector<uint8_t> expected(const Target &t, uint32_t a, uint32_t b)
{
    std::vector<uint32_t> lin(t.w * t.h);
    for (uint32_t y = 0; y < t.h; y++)
        for (uint32_t x = 0; x < t.w; x++)
            lin[y * t.w + x] = x < t.w / 2 ? a : b;
    std::vector<uint8_t> out(t.w * t.h * 4);
    if (t.swizzled)
        hle_xg_swizzle_rect(lin.data(), t.w * 4, nullptr, out.data(), t.w, t.h, 0, 0, 4);
    else
        memcpy(out.data(), lin.data(), out.size());
    return out;
}

uint32_t diffs(const uint8_t *got, const std::vector<uint8_t> &want)
{
    uint32_t n = 0;
    for (size_t i = 0; i < want.size(); i += 4)
        n += memcmp(got + i, &want[i], 4) != 0;
    return n;
}

const Target k_targets[] = {{"pitched 128x64", false, 128, 64}, {"swizzled 64x64", true, 64, 64}};

}   // namespace

TEST(PbdCoh, ACpuReadOfADrawnTargetLandsTheGpuImageFirst)
{
    for (const Target &t : k_targets) {
        SCOPED_TRACE(t.name);
        start(t);
        uint32_t bytes = t.w * t.h * 4;
        clear(0xFF102030, 0, 0, t.w - 1, t.h - 1);
        clear(0xFF405060, 0, 0, t.w / 2 - 1, t.h - 1);
        const HlePbdSurf *s = pbd_surf(pbd_targets()->colour);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(coh_tracked(s));
        uint64_t v = 0;
        EXPECT_EQ(hle_barrier_guard_state(k_rt, bytes, &v), 1) << "guarded after the GPU wrote it";
        uint64_t landings = coh_counts().landings;
        uint64_t value = cpu_access(k_rt + 100, 4);
        ASSERT_NE(value, 0u);
        hle_tl_wait(value);
        EXPECT_EQ(diffs(g_ram + k_rt, expected(t, 0xFF405060, 0xFF102030)), 0u);
        EXPECT_EQ(coh_counts().landings, landings + 1);
        EXPECT_EQ(cpu_access(k_rt, bytes), 0u) << "landed: nothing more to land";
        EXPECT_EQ(coh_counts().landings, landings + 1);
        pbd_drain();
        hle_pbd_stop();
        EXPECT_EQ(vk_layer_errors(), "");
    }
}

// A small pitched target is written back rather than landed, but guarded all the same: a CPU read while
// it is still bound writes it back, and unbinding it writes back only what was drawn since.
TEST(PbdCoh, SmallPitchedTargetsAreWrittenBackAtTheCpusReadAndWhenUnbound)
{
    start({"pitched 64x64", false, 64, 64});
    clear(0xFF102030, 0, 0, 63, 63);
    const HlePbdSurf *s = pbd_surf(pbd_targets()->colour);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(coh_tracked(s)) << "16 KiB: written back, not landed";
    uint64_t v = 0;
    EXPECT_EQ(hle_barrier_guard_state(k_rt, 64 * 64 * 4, &v), 1) << "guarded after the GPU wrote it";
    uint64_t value = cpu_access(k_rt + 8, 4);
    ASSERT_NE(value, 0u);
    hle_tl_wait(value);
    EXPECT_EQ(diffs(g_ram + k_rt, expected({"", false, 64, 64}, 0xFF102030, 0xFF102030)), 0u);
    EXPECT_EQ(pbd_wb_counts().writebacks, 1u);
    EXPECT_EQ(cpu_access(k_rt, 4), 0u) << "written back: nothing more to write";
    // Drawn again and unbound: written back at the next boundary.
    clear(0xFF405060, 0, 0, 31, 63);
    m(0x0210, k_rt + 0x10000);
    m(0x1D94, 0xF0);
    pbd_drain();
    EXPECT_EQ(diffs(g_ram + k_rt, expected({"", false, 64, 64}, 0xFF405060, 0xFF102030)), 0u);
    EXPECT_EQ(pbd_wb_counts().writebacks, 2u);
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdCoh, ACpuWriteIntoATargetIsSeenByTheNextDrawUnlessItReplacesIt)
{
    const Target t{"pitched 128x64", false, 128, 64};
    start(t);
    uint32_t bytes = t.w * t.h * 4;
    clear(0xFF102030, 0, 0, t.w - 1, t.h - 1);
    hle_tl_wait(cpu_access(k_rt, 4));
    // The CPU fills the target; write tracking reports the pages.
    for (uint32_t i = 0; i < t.w * t.h; i++)
        memcpy(g_ram + k_rt + 4 * i, "\x11\x22\x33\xFF", 4);
    hle_mem_host_wrote(k_rt, bytes);
    hle_pbd_idle();
    uint64_t uploads = coh_counts().uploads;
    clear(0xFF405060, 0, 0, t.w / 2 - 1, t.h - 1);
    EXPECT_EQ(coh_counts().uploads, uploads + 1);
    pbd_drain();
    std::vector<uint8_t> img = vk_surf_read(pbd_targets()->colour, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(img.size(), bytes);
    EXPECT_EQ(diffs(img.data(), expected(t, 0xFF405060, 0xFF332211)), 0u);
    // The CPU writes again, and the next clear covers the whole target: nothing to upload.
    memset(g_ram + k_rt, 0x77, bytes);
    hle_mem_host_wrote(k_rt, bytes);
    hle_pbd_idle();
    clear(0xFF708090, 0, 0, t.w - 1, t.h - 1);
    EXPECT_EQ(coh_counts().uploads, uploads + 1);
    pbd_drain();
    img = vk_surf_read(pbd_targets()->colour, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    EXPECT_EQ(diffs(img.data(), expected(t, 0xFF708090, 0xFF708090)), 0u);
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(PbdCoh, KeptMemoryIsWrittenBackBeforeTheWaitReturns)
{
    const Target t{"pitched 128x64", false, 128, 64};
    start(t);
    clear(0xFF0A0B0C, 0, 0, t.w - 1, t.h - 1);
    hle_pbd_keep(k_rt - 0x1000, 0x40000);
    hle_pbd_idle();
    EXPECT_TRUE(hle_pbd_keep_wait(1000000000ull));
    EXPECT_EQ(diffs(g_ram + k_rt, expected(t, 0xFF0A0B0C, 0xFF0A0B0C)), 0u);
    pbd_drain();
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

// Copies in guest memory that depend on the GPU are queued on its timeline rather than done by the
// decoder: one out of a target the GPU just cleared runs once the target landed, and its destination is
// guarded until then; one that replaces a whole target, or touches nothing of the GPU's, is the
// caller's to do now.
TEST(PbdCoh, CopiesThatDependOnTheGpuAreQueuedBehindIt)
{
    const Target &t = k_targets[0];
    const uint32_t bytes = t.w * t.h * 4, buf = 0x20000, pitch = t.w * 4;
    struct Case {
        const char *what;
        uint32_t src, dst;
        bool queued, lands;
    } cases[] = {
        {"out of the drawn target", k_rt, buf, true, true},
        {"over the whole drawn target", buf, k_rt, false, false},
        {"between plain buffers", buf, buf + bytes, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start(t);
        clear(0xFF102030, 0, 0, t.w - 1, t.h - 1);
        memset(g_ram + buf, 0x11, 2 * bytes);
        uint64_t landings = coh_counts().landings;
        uint64_t value = hle_pbd_copy_begin(c.src, pitch, c.dst, pitch, pitch, t.h, 0);
        EXPECT_EQ(value != 0, c.queued);
        EXPECT_EQ(coh_counts().landings, landings + (c.lands ? 1 : 0));
        hle_pbd_copy_done(c.dst, pitch, pitch, t.h, value);
        if (!value)
            continue;
        uint64_t guard = 0;
        int state = hle_barrier_guard_state(c.dst, bytes, &guard);
        // A guard set stays until the CPU touches it; none is set when the GPU ran the copy before it was
        // done here (a fast device on a busy host).
        if (state != 0 || hle_tl_completed() < value) {
            EXPECT_EQ(state, 2) << "guarded until the copy ran";
            EXPECT_EQ(guard, value);
        }
        hle_tl_wait(value);
        EXPECT_EQ(diffs(g_ram + c.dst, expected(t, 0xFF102030, 0xFF102030)), 0u) << "the GPU's pixels copied";
        coh_pend_wait(c.dst, bytes);   // reached: returns at once
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

// The same out of a small target, which is written back rather than landed: the copy runs after the
// write-back's rows reached guest memory.
TEST(PbdCoh, ACopyOutOfASmallDrawnTargetRunsAfterItsWriteBack)
{
    const Target t{"pitched 64x64", false, 64, 64};
    const uint32_t bytes = t.w * t.h * 4, buf = 0x20000, pitch = t.w * 4;
    start(t);
    clear(0xFF102030, 0, 0, t.w - 1, t.h - 1);
    memset(g_ram + buf, 0x11, bytes);
    uint64_t writebacks = pbd_wb_counts().writebacks;
    uint64_t value = hle_pbd_copy_begin(k_rt, pitch, buf, pitch, pitch, t.h, 0);
    ASSERT_NE(value, 0u);
    EXPECT_EQ(pbd_wb_counts().writebacks, writebacks + 1);
    hle_pbd_copy_done(buf, pitch, pitch, t.h, value);
    hle_tl_wait(value);
    EXPECT_EQ(diffs(g_ram + buf, expected(t, 0xFF102030, 0xFF102030)), 0u) << "the GPU's pixels copied";
    pbd_drain();
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}

// A write-back's landing reported after the next draw into its target (the landing thread ran late) is
// not a write by the CPU: the CPU's first write into the stale frame must find that draw written back,
// not the target's memory kept as newer. Needs the process's write tracking, which keeps the pages'
// changed flags.
TEST(PbdCoh, AWriteBackLandingReportedAfterTheNextDrawKeepsThatDraw)
{
    constexpr uint32_t k_ram = 64u << 20;
    static NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, k_ram));
    ASSERT_TRUE(nc_core_fault_install(&vm));
    nc_hle_host_init(nullptr, &vm, nullptr);
    nc_hle_dirty_init(&vm);
    const Target t{"pitched 64x64", false, 64, 64};
    start(t, vm.ram_view, k_ram);
    clear(0xFF102030, 0, 0, t.w - 1, t.h - 1);
    uint64_t value = cpu_access(k_rt + 8, 4);   // the first write-back since the start: record 0
    ASSERT_NE(value, 0u);
    hle_tl_wait(value);
    clear(0xFF405060, 0, 0, t.w / 2 - 1, t.h - 1);
    wb_landed(0, true);   // the write-back's landing, reported only now
    as_cpu([&] { front_fill(k_rt, t.w * t.h * 4); });
    pbd_drain();
    EXPECT_EQ(diffs(vm.ram_view + k_rt, expected(t, 0xFF405060, 0xFF102030)), 0u);
    hle_pbd_stop();
    EXPECT_EQ(vk_layer_errors(), "");
}
