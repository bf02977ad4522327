// Sparse memories in a savestate section: only the 4 KiB pages holding a non-zero byte are written, each
// as {u32 page index, 4096 bytes}, in ascending order; the section's own record carries their count.
//
// Threads: the caller's; the memory must not change while it is written or read.
#pragma once

#include "native/core/rec.h"

#include <cstdint>

#define NC_PAGES_SIZE 4096u

// The non-zero pages among the first npages of mem.
uint32_t nc_pages_count(const uint8_t *mem, uint32_t npages);
// Writes every non-zero page as {index, bytes}.
void nc_pages_put(NcBuf *buf, const uint8_t *mem, uint32_t npages);
// Zeroes the non-zero pages, then reads count entries. False, with mem left all zero, on an index of
// npages or more, an index not above the one before, a short page or a reader overrun.
bool nc_pages_get(NcRd *rd, uint8_t *mem, uint32_t npages, uint32_t count);
