// The GPU code's window into guest physical memory: where guest RAM lies in host memory, set once at
// boot. Every front-end and renderer access to guest RAM by physical address goes through hle_pa_ptr.
//
// Threads: set once on the guest-CPU thread before any GPU thread starts (release stores); read from
// every GPU thread.
#pragma once

#include <cstdint>

// The RAM view (host pointer to physical 0), its size in bytes, and the base added to physical
// addresses in the coherence notifications sent to the core (the core passes 0).
void hle_guestmem_init(uint8_t *ram, uint64_t size, uint64_t addr_base);
uint64_t hle_ram_size();
uint64_t hle_ram_addr_base();
// g_ram + pa when [pa, pa + len) lies wholly inside guest RAM (computed in 64 bits); else null.
uint8_t *hle_pa_ptr(uint32_t pa, uint32_t len);
