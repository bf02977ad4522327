/*
 * Turns a mostly zero memory into a list of its non-zero pages and back. Counting and writing
 * share one zero test, so on unchanged memory the count equals the entries written. The reader
 * takes that number from its caller.
 */
#include "native/core/pages.h"

#include <cstring>

static bool page_zero(const uint8_t *p)
{
    static const uint8_t zero[NC_PAGES_SIZE] = {};
    return memcmp(p, zero, NC_PAGES_SIZE) == 0;
}

static void pages_clear(uint8_t *mem, uint32_t npages)
{
    for (uint32_t i = 0; i < npages; i++) {
        // The 64-bit product matters from page 1048576 on, where 32 bits would wrap to 0.
        uint8_t *p = mem + (uint64_t)i * NC_PAGES_SIZE;
        if (!page_zero(p))   // writing an untouched page would make the host back it
            memset(p, 0, NC_PAGES_SIZE);
    }
}

uint32_t nc_pages_count(const uint8_t *mem, uint32_t npages)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < npages; i++)
        n += !page_zero(mem + (uint64_t)i * NC_PAGES_SIZE);
    return n;
}

void nc_pages_put(NcBuf *buf, const uint8_t *mem, uint32_t npages)
{
    for (uint32_t i = 0; i < npages; i++) {
        const uint8_t *p = mem + (uint64_t)i * NC_PAGES_SIZE;
        if (page_zero(p))
            continue;
        // Pages 0 and 2 non-zero give two entries, 8200 bytes.
        nc_buf_put(buf, &i, sizeof i);
        nc_buf_put(buf, p, NC_PAGES_SIZE);
    }
}

bool nc_pages_get(NcRd *rd, uint8_t *mem, uint32_t npages, uint32_t count)
{
    pages_clear(mem, npages);
    uint64_t next = 0;   // the lowest index the next entry may have
    // A reader already overrun fails even when count is 0.
    bool ok = !rd->overrun;
    for (uint32_t k = 0; ok && k < count; k++) {
        uint32_t index = 0;
        if (!nc_rd_get(rd, &index, sizeof index)) {
            ok = false;
        } else if (index >= npages || index < next) {
            ok = false;
        } else if (const uint8_t *p = nc_rd_ptr(rd, NC_PAGES_SIZE)) {
            memcpy(mem + (uint64_t)index * NC_PAGES_SIZE, p, NC_PAGES_SIZE);
            // After index 5, next is 6: another 5 or a 3 is refused.
            next = (uint64_t)index + 1;
        } else {
            ok = false;
        }
    }
    if (!ok)   // a partly read memory would mix two machines: leave it clear
        pages_clear(mem, npages);
    return ok;
}
