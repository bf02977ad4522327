// The "RAM " savestate section: guest RAM in 64 KiB blocks, each all-zero (one byte), zlib level 1, or
// raw, compressed on four threads at once; loaded by inflating straight from the mapped file into RAM.
//
// Threads: save and load run on the vCPU thread with the machine paused; the save borrows three threads
// for its duration, each with its own range and buffer.
#pragma once

#include "native/core/rec.h"

#include <cstdint>

#define NC_RAM_BLOCK 65536u

struct NcRamState {
    uint32_t ram_size;
    uint32_t block;      // NC_RAM_BLOCK
};
extern const NcRec nc_rec_NcRamState;

bool nc_ram_state_save(NcBuf *buf);
bool nc_ram_state_load(NcRd *rd, uint32_t version);
// The "VM  " section of the attached kernel's address space, beside its RAM (nc_vm_save, nc_vm_load).
bool nc_vm_state_save(NcBuf *buf);
bool nc_vm_state_load(NcRd *rd, uint32_t version);

// The section's bytes for RAM of ram_size bytes at ram (tests and the benchmark use it without a core).
// threads: how many of the three extra threads to try to start (0 to 3). has_data (null: always true)
// tells blocks that may hold data from blocks the host knows to be zero, which are never read.
bool nc_ram_save(NcBuf *buf, const uint8_t *ram, uint32_t ram_size, int threads,
                 bool (*has_data)(uint32_t pa, uint32_t len));
// zero (null: none) zeroes a block by giving its pages back; false makes the loader write zeros.
bool nc_ram_load(NcRd *rd, uint8_t *ram, uint32_t ram_size, bool (*zero)(uint32_t pa, uint32_t len));
