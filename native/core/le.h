// Little-endian fields at any alignment, as on-disc and in-memory console formats store them.
// The host is little-endian too: these are only unaligned-safe copies.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t nc_rd16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline uint32_t nc_rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void nc_wr16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}

inline void nc_wr32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}
