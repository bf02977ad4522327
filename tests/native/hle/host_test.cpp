// Host services for the GPU code: copies through the guest page map, which stop at the first page that
// is not mapped, and the guest-time hold.
#include <gtest/gtest.h>

#include <cstring>

#include "native/core/vm.h"
#include "native/cpu/cpu.h"
#include "native/dev/apu/apu.h"
#include "native/hle/host.h"
#include "native/kernel/ke_time.h"

static NcVm g_vm;

TEST(HleHost, GuestVirtualCopiesStopAtTheFirstUnmappedPage)
{
    if (!g_vm.ram_view) {
        ASSERT_TRUE(nc_vm_init(&g_vm, 64u << 20));
    }
    nc_hle_host_init(nullptr, &g_vm, nullptr);
    ASSERT_TRUE(nc_vm_map(&g_vm, 0x200000, 0x100000, NC_VM_PAGE));   // the page after it stays unmapped
    uint8_t in[32], out[32] = {};
    for (uint32_t i = 0; i < sizeof in; i++)
        in[i] = (uint8_t)(i + 1);
    EXPECT_EQ(hle_va_rw(0x200FF0, in, sizeof in, true), -1);
    EXPECT_EQ(memcmp(g_vm.ram_view + 0x100FF0, in, 16), 0);   // the part before the gap landed
    EXPECT_EQ(hle_va_rw(0x200FF0, out, sizeof out, false), -1);
    EXPECT_EQ(memcmp(out, in, 16), 0);
    EXPECT_EQ(out[16], 0);
    EXPECT_EQ(hle_va_rw(0x200FF0, out, 16, false), 0);
    EXPECT_EQ(hle_va_rw(0x300000, out, 0, false), 0);        // nothing to copy: done
    EXPECT_EQ(hle_va_rw(0xFD000000u, out, 4, false), -1);    // device windows are never copied
}

// A hold while the guest-CPU thread waits for the GPU: guest time runs on for its 8 ms grace and then
// stands still, while the audio unit's frames, paced by the host, run on. The held stretch is credited
// to the APU's sample counter, which so keeps pace with the audio the guest hears.
static uint64_t g_fake_ns = 5000000000ull;

TEST(HleHost, AHeldStretchAdvancesTheAudioSampleCounter)
{
    g_nc_ke_clocks.mono_ns = [] { return g_fake_ns; };
    g_nc_ke_clocks.coarse_ns = [] { return g_fake_ns; };
    if (!g_vm.ram_view) {
        ASSERT_TRUE(nc_vm_init(&g_vm, 64u << 20));
    }
    NcCpuConfig cfg = {};
    cfg.sysop = [](void *, NcFrame *, uint32_t, uint32_t) { return false; };
    NcCpu *cpu = nc_cpu_create(&cfg, 0x40000);
    ASSERT_NE(cpu, nullptr);
    nc_hle_host_init(nullptr, &g_vm, cpu);
    nc_dev_apu_setup(&g_vm);
    auto samples = [] { return (uint32_t)apu_mmio_read(g_apu, NV_PAPU_XGSCNT, 4); };
    uint32_t before = samples();
    hle_host_guest_hold(true);
    hle_host_guest_hold(true);   // nested: one hold
    g_fake_ns += 58000000;       // 8 ms of grace, then 50 ms held
    hle_host_guest_hold(false);
    EXPECT_EQ(samples() - before, 384u);   // nothing credited before the outermost release
    hle_host_guest_hold(false);
    EXPECT_EQ(samples() - before, 2784u);  // 58 ms at 48 kHz: the counter kept pace through the hold
    g_fake_ns += 10000000;
    EXPECT_EQ(samples() - before, 3264u);
}
