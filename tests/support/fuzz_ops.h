// The operation stream of the device fuzz targets: 8-byte operations of a kind byte, a place (a high
// byte, then a 16-bit low half) and a 32-bit value; each target gives the kinds their meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzOp {
    uint8_t kind;
    uint32_t place;   // 24 bits
    uint32_t value;
};

inline FuzzOp fuzz_op(const uint8_t *op)
{
    FuzzOp o;
    o.kind = op[0];
    o.place = (uint32_t)op[1] << 16 | op[2] | (uint32_t)op[3] << 8;
    memcpy(&o.value, op + 4, 4);
    return o;
}
