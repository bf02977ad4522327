// A booted kernel in the real guest window, without the translator: the gate and the system ops run
// directly on a register frame whose stack lies in mapped guest memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "native/core/machine/core.h"
#include "native/cpu/cpu.h"
#include "native/kernel/kernel.h"

#define KF_STACK_VA 0x00200000u   // 64 KiB of guest stack
#define KF_STACK_TOP 0x0020F000u
#define KF_CODE_VA 0x00300000u    // 64 KiB for guest code bytes and data
#define KF_CALLER 0x00301234u     // return address of the kernel calls made by the tests

static NcVm g_kf_vm;
static NcKernel g_kf_kernel;
static NcFrame g_kf_frame;

struct KernelFixture : ::testing::Test {
    NcKernel *k = &g_kf_kernel;
    NcFrame *f = &g_kf_frame;

    void SetUp() override
    {
        nc_core_kernel_outcalls();   // the layers above the kernel, as the boot wires them
        ASSERT_TRUE(nc_vm_init(&g_kf_vm, 0x4000000));
        ASSERT_TRUE(nc_kernel_init(k, &g_kf_vm));
        ASSERT_TRUE(nc_vm_alloc_at(&g_kf_vm, KF_STACK_VA, 0x10000, nullptr));
        ASSERT_TRUE(nc_vm_alloc_at(&g_kf_vm, KF_CODE_VA, 0x10000, nullptr));
        memset(f, 0, sizeof *f);
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        k->threads[0].state = NC_THREAD_RUNNING;
        k->threads[0].id = 4;
        k->threads_hi = 1;
        k->current = &k->threads[0];
    }

    void put32(uint32_t va, uint32_t v) { ASSERT_TRUE(nc_guest_write(k->vm, va, &v, 4)); }
    uint32_t get32(uint32_t va) { return nc_guest_u32(k->vm, va); }
    uint32_t esp() { return nc_frame_gpr(f, 4); }

    // A kernel call as an import thunk makes it: arguments pushed right to left, then the return address.
    void push_call(std::initializer_list<uint32_t> stack_args)
    {
        uint32_t sp = esp() - 4 * (uint32_t)stack_args.size() - 4;
        put32(sp, KF_CALLER);
        uint32_t a = sp + 4;
        for (uint32_t v : stack_args) {
            put32(a, v);
            a += 4;
        }
        nc_frame_set_gpr(f, 4, sp);
    }

    // Runs a bound export by name on the fixture's frame, whose stack holds a call from KF_CALLER;
    // its 64-bit result (EDX:EAX).
    uint64_t call_export(const char *name, std::initializer_list<uint32_t> words)
    {
        uint32_t args[NC_KERNEL_ARGS_MAX] = {};
        uint32_t n = 0;
        for (uint32_t w : words)
            args[n++] = w;
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call(words);
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0 && k->handlers[row.ordinal])
                return k->handlers[row.ordinal](k, f, args);
        ADD_FAILURE() << name << " is not bound";
        return ~0ull;
    }
};
