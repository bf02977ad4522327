// The running title's XBE header in guest memory.
#include "hw/xbox/hle/core/xbe_guest.h"

#include <algorithm>

#include "native/core/le.h"
#include "native/core/xbe.h"
#include "native/hle/host.h"

// Reads the XBE header out of guest memory in two steps: the fixed minimum first, to check the
// magic and learn SizeOfHeaders, then the whole header once that size fits the buffer. The
// fingerprint needs only the minimum.
uint32_t hle_xbe_read_guest_headers(uint8_t *buf, uint32_t capacity)
{
    if (capacity < HLE_XBE_HEADER_MIN || hle_va_rw(HLE_XBE_GUEST_VA, buf, HLE_XBE_HEADER_MIN, false) != 0 ||
        nc_rd32(buf) != HLE_XBE_MAGIC)
        return 0;
    uint32_t size = nc_rd32(buf + HLE_XBE_OFF_SIZE_OF_HEADERS);
    if (size < HLE_XBE_HEADER_MIN || size > std::min(capacity, HLE_XBE_GUEST_HDR_MAX))
        return 0;
    // Reads again from the start, so buf holds one contiguous header.
    return hle_va_rw(HLE_XBE_GUEST_VA, buf, size, false) == 0 ? size : 0;
}

uint64_t hle_xbe_guest_fingerprint()
{
    uint8_t head[HLE_XBE_HEADER_MIN];
    if (hle_va_rw(HLE_XBE_GUEST_VA, head, sizeof head, false) != 0 || nc_rd32(head) != HLE_XBE_MAGIC)
        return 0;
    return (uint64_t)nc_rd32(head + HLE_XBE_OFF_TIME_DATE) << 32 | nc_rd32(head + HLE_XBE_OFF_ENTRY);
}
