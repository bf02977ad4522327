#include "native/dev/misc.h"

#include <cstring>
#include <sys/mman.h>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/pages.h"

static const char k_tag[] = "Morvo-native-mmio";

// Written at init; the bytes by the guest-CPU thread.
static struct {
    uint8_t *bytes;   // NC_MISC_SIZE bytes, anonymous memory: pages the guest never writes cost nothing
} g_misc;

// The window guarantees offset + size <= NC_MISC_SIZE, and size is 1, 2, 4 or 8.
static uint64_t misc_read(void *, uint32_t offset, uint32_t size)
{
    uint64_t v = 0;
    memcpy(&v, g_misc.bytes + offset, size);   // little-endian host: the low size bytes
    return v;
}

static void misc_write(void *, uint32_t offset, uint64_t value, uint32_t size)
{
    memcpy(g_misc.bytes + offset, &value, size);
}

bool nc_dev_misc_init()
{
    if (g_misc.bytes) {
        // Drops the pages, which read back as zeros.
        nc_madvise(g_misc.bytes, NC_MISC_SIZE, MADV_DONTNEED);
    } else {
        void *p = nc_mmap(nullptr, NC_MISC_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            nc_log(k_tag, "misc: the catch-all region can't be had; its registers fault");
            return false;
        }
        g_misc = {(uint8_t *)p};
    }
    NcMmioDevice dev = {"misc", NC_MISC_BASE, NC_MISC_SIZE, misc_read, misc_write, nullptr};
    nc_mmio_register(&dev);
    return true;
}

uint8_t *nc_dev_misc_bytes()
{
    return g_misc.bytes;
}

// ---- savestate

#define MISC_PAGES (NC_MISC_SIZE / NC_PAGES_SIZE)

struct NcMiscState {
    uint32_t npages;   // non-zero pages that follow
};
static const NcField k_misc_state_fields[] = {
    NC_FIELD(NcMiscState, npages, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcMiscState = NC_REC(NcMiscState, k_misc_state_fields);

bool nc_misc_state_save(NcBuf *buf)
{
    NcMiscState st = {g_misc.bytes ? nc_pages_count(g_misc.bytes, MISC_PAGES) : 0};
    nc_rec_put(buf, &nc_rec_NcMiscState, &st);
    if (g_misc.bytes)
        nc_pages_put(buf, g_misc.bytes, MISC_PAGES);
    return true;
}

bool nc_misc_state_load(NcRd *rd, uint32_t version)
{
    NcMiscState st = {};
    nc_rec_get(rd, &nc_rec_NcMiscState, &st, version);
    if (!g_misc.bytes)
        return st.npages == 0 && !rd->overrun;
    return nc_pages_get(rd, g_misc.bytes, MISC_PAGES, st.npages);
}
