// A small stand-in guest address space for tests of code that reads guest memory through an NcVm:
// 64 KiB of RAM, mapped by eight guest pages at 0x10000; nothing else is mapped.
#pragma once

#include <cstdint>
#include <vector>

#include "native/core/vm.h"

#define SMALL_VM_BASE 0x10000u
#define SMALL_VM_RAM 0x10000u

struct SmallVm {
    std::vector<uint32_t> page_map = std::vector<uint32_t>(NC_VM_PAGES_4G);
    std::vector<uint8_t> ram = std::vector<uint8_t>(SMALL_VM_RAM), code = std::vector<uint8_t>(SMALL_VM_RAM / NC_VM_PAGE);
    std::vector<uint32_t> last_va = std::vector<uint32_t>(SMALL_VM_RAM / NC_VM_PAGE);
    NcVm vm = {};

    SmallVm()
    {
        for (uint32_t i = 0; i < 8; i++) {
            page_map[SMALL_VM_BASE / NC_VM_PAGE + i] = i * NC_VM_PAGE | 1;
            last_va[i] = SMALL_VM_BASE + i * NC_VM_PAGE;
        }
        vm.ram_size = SMALL_VM_RAM;
        vm.page_map = page_map.data();
        vm.ram_view = ram.data();
        vm.code = code.data();
        vm.last_va = last_va.data();
    }
    uint8_t *at(uint32_t va) { return &ram[va - SMALL_VM_BASE]; }
};
