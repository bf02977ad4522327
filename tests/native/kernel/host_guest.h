// Guest memory for export handlers without the guest window, so the tests can run under the address
// sanitizer (whose shadow memory would collide with the window): a host buffer stands at guest address
// HG_VA and the page map marks only its pages present. The handlers reach it through the same guarded
// guest-range calls as in the running system.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "native/kernel/kernel.h"

#define HG_VA 0x00100000u   // first guest address of the buffer
#define HG_PAGES 16u        // 64 KiB

static NcKernel g_hg_kernel;   // too large for the stack
static NcVm g_hg_vm;

struct HostGuest : ::testing::Test {
    NcKernel *k = &g_hg_kernel;
    uint8_t *mem = nullptr;

    void SetUp() override
    {
        mem = (uint8_t *)calloc(HG_PAGES, NC_VM_PAGE);
        memset(&g_hg_vm, 0, sizeof g_hg_vm);
        g_hg_vm.page_map = (uint32_t *)calloc(NC_VM_PAGES_4G, sizeof(uint32_t));
        g_hg_vm.base = (uint8_t *)((uintptr_t)mem - HG_VA);
        for (uint32_t p = 0; p < HG_PAGES; p++)
            g_hg_vm.page_map[HG_VA / NC_VM_PAGE + p] = p * NC_VM_PAGE | 1;
        memset(k, 0, sizeof *k);
        k->vm = &g_hg_vm;
    }

    void TearDown() override
    {
        free(g_hg_vm.page_map);
        free(mem);
    }

    uint8_t *at(uint32_t va) { return mem + (va - HG_VA); }
    void put(uint32_t va, const void *src, size_t len) { memcpy(at(va), src, len); }
    uint32_t get32(uint32_t va)
    {
        uint32_t v;
        memcpy(&v, at(va), 4);
        return v;
    }
    // Runs a bound export as the gate would, with the argument words given.
    uint64_t call(const char *name, std::initializer_list<uint32_t> words)
    {
        uint32_t args[NC_KERNEL_ARGS_MAX] = {};
        uint32_t n = 0;
        for (uint32_t w : words)
            args[n++] = w;
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0 && k->handlers[row.ordinal])
                return k->handlers[row.ordinal](k, nullptr, args);
        ADD_FAILURE() << name << " is not bound";
        return ~0ull;
    }
};
