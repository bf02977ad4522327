// The GPU code's view of guest RAM.
#include "hw/xbox/hle/util/guestmem.h"

#include <atomic>

static struct {
    std::atomic<uint8_t *> ram;   // physical 0; null until set
    std::atomic<uint64_t> size;
    std::atomic<uint64_t> addr_base;
} g_gm;

void hle_guestmem_init(uint8_t *ram, uint64_t size, uint64_t addr_base)
{
    g_gm.size.store(size, std::memory_order_release);
    g_gm.addr_base.store(addr_base, std::memory_order_release);
    // Stored last: a reader that sees a non-null ram by its acquire load also sees the size, so
    // hle_pa_ptr can load that relaxed.
    g_gm.ram.store(ram, std::memory_order_release);
}

uint64_t hle_ram_size()
{
    return g_gm.size.load(std::memory_order_acquire);
}

uint64_t hle_ram_addr_base()
{
    return g_gm.addr_base.load(std::memory_order_acquire);
}

uint8_t *hle_pa_ptr(uint32_t pa, uint32_t len)
{
    uint8_t *ram = g_gm.ram.load(std::memory_order_acquire);
    // In 32 bits, pa 0xFFFFFFFF with len 2 would wrap to 1 and pass the check.
    if (!ram || (uint64_t)pa + len > g_gm.size.load(std::memory_order_relaxed))
        return nullptr;
    return ram + pa;
}
