// Cheats: a small line language compiled at boot into fixed operations (writes of 8, 16 or 32 bits or a
// float, conditions with else and end, addresses through up to four pointers), run once per vertical
// blank against guest memory through two callbacks, so this unit knows nothing of page maps.
//
// Threads: compiling and running on the guest-CPU thread; nc_cheat_set, nc_cheat_on, nc_cheat_count,
// nc_cheat_name and nc_cheat_misses from any thread (activations rise atomically; no locks).
#pragma once

#include <cstddef>
#include <cstdint>

#define NC_CHEATS_MAX 256
#define NC_CHEAT_OPS_MAX 8192
#define NC_CHEAT_DEPTH 8        // ifs open at once in one cheat
#define NC_CHEAT_LEVELS 4       // pointer levels of one address
#define NC_CHEAT_NAME 64

// Guest memory as the runner sees it: false = an address is not mapped.
struct NcCheatMem {
    void *user;
    bool (*read)(void *user, uint32_t va, void *dst, uint32_t len);
    bool (*write)(void *user, uint32_t va, const void *src, uint32_t len);
};

void nc_cheats_reset();
// A new cheat (the newest one takes the code lines); its slot, or -1 when the table is full.
int32_t nc_cheat_add(const char *name, uint8_t on, uint8_t once);
// Compiles one line into the newest cheat; false with the reason in msg (when msg and size are given).
bool nc_cheat_line(const char *text, char *msg, size_t size);
void nc_cheat_set(int32_t index, uint8_t on);
bool nc_cheat_on(int32_t index);
uint32_t nc_cheat_count();
const char *nc_cheat_name(int32_t index);
uint64_t nc_cheat_misses(int32_t index);
// Runs every cheat that is on once; the bytes written.
uint32_t nc_cheats_run(const NcCheatMem *mem);
