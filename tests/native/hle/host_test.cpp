// Host services for the GPU code: copies through the guest page map, which stop at the first page that
// is not mapped.
#include <gtest/gtest.h>

#include <cstring>

#include "native/core/vm.h"
#include "native/hle/host.h"

static NcVm g_vm;

TEST(HleHost, GuestVirtualCopiesStopAtTheFirstUnmappedPage)
{
    ASSERT_TRUE(nc_vm_init(&g_vm, 64u << 20));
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
