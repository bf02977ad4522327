/*
 * Decodes the header bytes of an image into a HleXbeInfo. The header refers to its parts by guest
 * address, so the certificate, both tables and the section names first go through span, which
 * yields a buffer offset or -1. hle_xbe_parse works in one pass: fixed words, entry point and its
 * key, certificate, sections, libraries; a bad table or entry point ends it with an error, while a
 * certificate or section name outside the bytes only leaves its field zero. hle_xbe_d3d_lib then
 * searches the parsed library list.
 */
#include "native/core/xbe.h"
#include "native/core/le.h"

#include <cstring>

// Buffer offset of the len bytes at guest address addr, or -1 when any of them lies outside the bytes.
// The sums are 64-bit: an address near 4 GiB must not wrap around into the buffer.
static int64_t span(uint32_t base, uint32_t size, uint32_t addr, uint64_t len)
{
    if (addr < base)
        return -1;
    // With base 0x10000 and size 0x1000, four bytes at 0x10FFC give offset 0xFFC and just fit; at
    // 0x10FFD they give -1.
    uint64_t off = (uint64_t)addr - base;
    return off + len <= size ? (int64_t)off : -1;
}

// Up to HLE_XBE_NAME_MAX characters from off, stopping at a zero or at the end of the bytes.
static void copy_name(char *dst, const uint8_t *bytes, uint32_t size, uint64_t off)
{
    uint32_t n = 0;
    while (n < HLE_XBE_NAME_MAX && off + n < size && bytes[off + n] != 0) {
        dst[n] = (char)bytes[off + n];
        n++;
    }
    // A name of full length has no zero of its own in the image, so dst needs HLE_XBE_NAME_MAX + 1
    // bytes.
    dst[n] = 0;
}

static bool in_image(uint32_t va, uint32_t base, uint32_t size_of_image)
{
    return va >= base && (uint64_t)va < (uint64_t)base + size_of_image;
}

int hle_xbe_parse(const uint8_t *bytes, uint32_t size, HleXbeInfo *out)
{
    memset(out, 0, sizeof *out);
    if (size < HLE_XBE_HEADER_MIN)
        return HLE_XBE_SHORT;
    if (nc_rd32(bytes + HLE_XBE_OFF_MAGIC) != HLE_XBE_MAGIC)
        return HLE_XBE_NOT_XBE;

    uint32_t base = nc_rd32(bytes + HLE_XBE_OFF_BASE);
    out->base = base;
    out->size_of_headers = nc_rd32(bytes + HLE_XBE_OFF_SIZE_OF_HEADERS);
    out->size_of_image = nc_rd32(bytes + HLE_XBE_OFF_SIZE_OF_IMAGE);
    out->time_date = nc_rd32(bytes + HLE_XBE_OFF_TIME_DATE);

    uint32_t entry = nc_rd32(bytes + HLE_XBE_OFF_ENTRY);
    uint32_t thunk = nc_rd32(bytes + HLE_XBE_OFF_KERNEL_THUNK);
    // The stored word does not say which key hid it, so the first candidate that lands inside the
    // image wins. With base 0x10000 and image size 0x100000, a stored 0xA8FD47AB decodes with the
    // retail key to 0x11000 and is taken. The thunk address follows the same choice and is not
    // range-checked here.
    if (in_image(entry ^ HLE_XBE_ENTRY_KEY_RETAIL, base, out->size_of_image)) {
        out->entry = entry ^ HLE_XBE_ENTRY_KEY_RETAIL;
        out->kernel_thunk = thunk ^ HLE_XBE_THUNK_KEY_RETAIL;
    } else if (in_image(entry ^ HLE_XBE_ENTRY_KEY_DEBUG, base, out->size_of_image)) {
        out->entry = entry ^ HLE_XBE_ENTRY_KEY_DEBUG;
        out->kernel_thunk = thunk ^ HLE_XBE_THUNK_KEY_DEBUG;
        out->debug_keys = 1;
    } else if (in_image(entry, base, out->size_of_image)) {
        out->entry = entry;
        out->kernel_thunk = thunk;
        out->plain_entry = 1;
    } else {
        return HLE_XBE_BAD_ENTRY;
    }

    int64_t cert = span(base, size, nc_rd32(bytes + HLE_XBE_OFF_CERTIFICATE), HLE_XBE_CERT_TITLE_ID + 4);
    if (cert >= 0)
        out->title_id = nc_rd32(bytes + cert + HLE_XBE_CERT_TITLE_ID);

    // An empty table reads nothing, so its address does not matter.
    uint32_t count = nc_rd32(bytes + HLE_XBE_OFF_SECTION_COUNT);
    // Must come before the loop, since out->sections has a fixed number of slots.
    if (count > HLE_XBE_MAX_SECTIONS)
        return HLE_XBE_BAD_TABLE;
    int64_t table = span(base, size, nc_rd32(bytes + HLE_XBE_OFF_SECTIONS), (uint64_t)count * HLE_XBE_SECTION_SIZE);
    if (count && table < 0)
        return HLE_XBE_BAD_TABLE;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *h = bytes + table + (uint64_t)i * HLE_XBE_SECTION_SIZE;
        HleXbeSection *s = &out->sections[i];
        s->flags = nc_rd32(h + HLE_XBE_SEC_FLAGS);
        s->virtual_address = nc_rd32(h + HLE_XBE_SEC_VA);
        s->virtual_size = nc_rd32(h + HLE_XBE_SEC_VSIZE);
        s->raw_address = nc_rd32(h + HLE_XBE_SEC_RAW);
        s->raw_size = nc_rd32(h + HLE_XBE_SEC_RAW_SIZE);
        // Only the first character has to be inside; copy_name stops at the end of the bytes by
        // itself.
        int64_t name = span(base, size, nc_rd32(h + HLE_XBE_SEC_NAME), 1);
        if (name >= 0)
            copy_name(s->name, bytes, size, name);
    }
    out->section_count = count;

    count = nc_rd32(bytes + HLE_XBE_OFF_LIB_COUNT);
    if (count > HLE_XBE_MAX_LIBS)
        return HLE_XBE_BAD_TABLE;
    table = span(base, size, nc_rd32(bytes + HLE_XBE_OFF_LIBS), (uint64_t)count * HLE_XBE_LIB_SIZE);
    if (count && table < 0)
        return HLE_XBE_BAD_TABLE;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *l = bytes + table + (uint64_t)i * HLE_XBE_LIB_SIZE;
        HleXbeLib *lib = &out->libs[i];
        // The name fills the first 8 bytes of the entry and the version words follow at once, so
        // the length limit keeps them out of a full-length name.
        copy_name(lib->name, bytes, size, (uint64_t)table + (uint64_t)i * HLE_XBE_LIB_SIZE);
        lib->major = nc_rd16(l + 8);
        lib->minor = nc_rd16(l + 10);
        lib->build = nc_rd16(l + 12);
        uint16_t flags = nc_rd16(l + 14);
        // For example 0x8001 gives qfe 1 and debug 1.
        lib->qfe = flags & 0x1FFF;
        lib->debug = (uint8_t)(flags >> 15);
    }
    out->lib_count = count;
    return HLE_XBE_OK;
}

const HleXbeLib *hle_xbe_d3d_lib(const HleXbeInfo *info)
{
    const HleXbeLib *ltcg = nullptr;
    for (uint32_t i = 0; i < info->lib_count; i++) {
        if (strcmp(info->libs[i].name, "D3D8") == 0)
            return &info->libs[i];
        if (!ltcg && strcmp(info->libs[i].name, "D3D8LTCG") == 0)
            ltcg = &info->libs[i];
    }
    return ltcg;
}
