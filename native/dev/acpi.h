// The chipset's power-management I/O ports that titles read: the ACPI timer at 0x8008, a 3.375 MHz
// count of guest time that games busy-poll for short delays, and at 0x80C0 a status byte whose bit 5
// follows the parity of the vertical-blank count. Both are rows of the port table (native/core/ports.h);
// every other port answers as unserved there.
//
// Threads: init at boot before guest code runs; the port handlers run on the guest-CPU thread (they
// read guest time and the vertical-blank count, both safe from any thread).
#pragma once

#include <cstdint>

#define NC_ACPI_TIMER_PORT 0x8008
#define NC_ACPI_VBLANK_PORT 0x80C0
#define NC_ACPI_VBLANK_BIT 0x20   // bit 0 of the vertical-blank count, in the byte at 0x80C0

// Registers both port rows. vblanks: the vertical-blank count (null until the GPU's display counts
// them: the bit then stays 0).
void nc_dev_acpi_init(uint64_t (*vblanks)());

// The timer's value at a guest time: guest ns at 3,375,000 Hz, the low 32 bits.
uint32_t nc_dev_acpi_timer(uint64_t guest_ns);
