// The statistics report on a booted kernel: its figures come from the units that own them.
#include "native/kernel/kernel_diag.h"

#include <cstdio>
#include <string>

#include "native/kernel/ke_time.h"
#include "native/kernel/kernel.h"
#include "tests/native/kernel/kernel_fixture.h"
#include "tests/support/stderr_capture.h"

using KernelDiag = KernelFixture;

TEST_F(KernelDiag, TheRamLineCountsContiguousBlocksAndCommittedVirtualMemory)
{
    uint32_t out = KF_CODE_VA + 0x800;   // base address and size words of the virtual allocation
    put32(out, 0);
    put32(out + 4, 0x10000);
    ASSERT_EQ(call_export("NtAllocateVirtualMemory", {out, 0, out + 4, 0x3000, 4}), 0u);   // reserve + commit
    k->call_frame = f;   // the block records its caller
    ASSERT_NE(call_export("MmAllocateContiguousMemory", {0x3000}), 0u);
    k->call_frame = nullptr;

    uint8_t cpuid[2] = {0x0F, 0xA2};
    ASSERT_TRUE(nc_guest_write(k->vm, KF_CODE_VA, cpuid, 2));
    auto ops = [&](int n) {
        for (int i = 0; i < n; i++) {
            nc_frame_set_eip(f, KF_CODE_VA);
            nc_kernel_sysop(k, f, NC_SYSOP_CPUID, 2);
        }
    };
    std::string err = capture_stderr([&] {
        ops(4096);   // the first check only notes the time
        uint64_t boot, offset, now;
        nc_ke_state(&boot, &offset, &now);
        nc_ke_state_set(boot, offset, now + 6000000000ull);
        ops(4096);
    });
    size_t at = err.find("Morvo-native-stats: ram: free ");
    ASSERT_NE(at, std::string::npos) << err;
    unsigned free_kib = 0, contig_kib = 0, blocks = 0, virt_kib = 0;
    ASSERT_EQ(sscanf(err.c_str() + at, "Morvo-native-stats: ram: free %u KiB, contiguous %u KiB (%u blocks), virtual %u KiB",
                     &free_kib, &contig_kib, &blocks, &virt_kib),
              4)
        << err;
    EXPECT_GE(contig_kib, 12u);
    EXPECT_GE(blocks, 1u);
    EXPECT_GE(virt_kib, 64u);
    EXPECT_NE(err.find("Morvo-native-stats: per s: kcalls "), std::string::npos) << err;
}
