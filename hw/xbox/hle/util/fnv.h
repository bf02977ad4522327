// FNV-1a, 64 bits: a small hash of byte strings for file names and diagnostics (not for tables whose
// keys a guest chooses).
//
// Threads: any.
#pragma once

#include <cstddef>
#include <cstdint>

#define HLE_FNV64_BASIS 0xcbf29ce484222325ull
#define HLE_FNV64_PRIME 0x100000001b3ull

inline uint64_t hle_fnv64(const void *bytes, size_t n, uint64_t h = HLE_FNV64_BASIS)
{
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * HLE_FNV64_PRIME;
    return h;
}
