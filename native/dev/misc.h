// The catch-all device region "misc": plain memory behind every register of 0xFE000000..0xFFFFFFFF that
// no other device window claims, so a guest driver poking an unemulated register reads back what it
// wrote instead of faulting. The boot registers it after every other window, and the window lookup
// takes the first registered window holding an address, so this one only sees what the others leave.
//
// Threads: init at boot; the window handlers run on the guest-CPU thread (and on a host thread that
// touched the window by mistake); no lock. A savestate reads the bytes with the guest paused.
#pragma once

#include <cstdint>

struct NcBuf;
struct NcRd;

#define NC_MISC_BASE 0xFE000000u
#define NC_MISC_SIZE 0x2000000u   // 32 MiB: the rest of the address space above the audio unit's floor

// Allocates the zeroed region (once per process; later calls clear it) and registers the window. False
// when the memory can't be had (logged); the region's addresses then fault as unclaimed.
bool nc_dev_misc_init();

// The region's bytes (NC_MISC_SIZE of them; byte n is window offset n), null before init.
uint8_t *nc_dev_misc_bytes();

// The "MISC" savestate section: the region's non-zero pages (the guest paused). A load clears the region
// first and leaves it clear when it fails.
bool nc_misc_state_save(NcBuf *buf);
bool nc_misc_state_load(NcRd *rd, uint32_t version);
