// Sections of a savestate file as tests reach them: where a tagged section's table entry and data lie,
// and the section's CRC made right again after a test changed its bytes on purpose (so the section's
// own loader, not the CRC check, must refuse it).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>
#include <zlib.h>

struct StateSection {
    size_t entry = 0;                   // its table entry's offset; 0 = not found
    uint64_t offset = 0, length = 0;    // its data
};

inline StateSection state_section(const std::vector<uint8_t> &b, const char *tag)
{
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, &b[at], 4);
        return v;
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        memcpy(&v, &b[at], 8);
        return v;
    };
    if (b.size() < 281)
        return {};
    uint32_t n = u32(277);
    for (uint32_t i = 0; i < n && 281 + 32 * (size_t)i + 32 <= b.size(); i++) {
        size_t e = 281 + 32 * (size_t)i;
        if (memcmp(&b[e], tag, 4) == 0)
            return StateSection{e, u64(e + 8), u64(e + 16)};
    }
    return {};
}

inline void state_fix_crc(std::vector<uint8_t> &b, const StateSection &s)
{
    uint32_t crc = (uint32_t)crc32_z(crc32_z(0, Z_NULL, 0), &b[s.offset], s.length);
    memcpy(&b[s.entry + 24], &crc, 4);
}
