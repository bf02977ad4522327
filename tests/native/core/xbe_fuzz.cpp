// Fuzz target for the XBE header parser. The input is an XBE file. It is parsed as its callers parse it:
// whole, as the title detection and the mods manager hand it a block of header bytes, and cut to the
// header size its own header claims, as the loader and the mods manager read it. Each parse gets a buffer
// of exactly its bytes, so a read past them is caught. Whatever the bytes, the counts stay within the
// tables, every name is terminated, an accepted entry point lies in the image and the Direct3D library
// found is one of the parsed ones; nothing may crash or touch memory outside the input.
#include "native/core/le.h"
#include "native/core/xbe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define HEAD_MAX (1u << 20)   // header bytes parsed; the loader would read no more than the file holds

static void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "xbe_fuzz: %s\n", what);
        abort();
    }
}

static bool terminated(const char *name)
{
    return memchr(name, 0, HLE_XBE_NAME_MAX + 1) != nullptr;
}

static HleXbeInfo g_info;   // large: kept out of the stack

static void parse(const uint8_t *data, size_t size)
{
    // A copy of exactly size bytes: a read past them is ASan's.
    uint8_t *bytes = (uint8_t *)malloc(size ? size : 1);
    require(bytes != nullptr, "malloc");
    if (size)
        memcpy(bytes, data, size);
    int r = hle_xbe_parse(bytes, (uint32_t)size, &g_info);
    require(r == HLE_XBE_OK || r == HLE_XBE_SHORT || r == HLE_XBE_NOT_XBE || r == HLE_XBE_BAD_TABLE ||
                r == HLE_XBE_BAD_ENTRY,
            "an unknown result");
    const HleXbeInfo *x = &g_info;
    require(x->section_count <= HLE_XBE_MAX_SECTIONS && x->lib_count <= HLE_XBE_MAX_LIBS, "a count past its table");
    for (uint32_t i = 0; i < HLE_XBE_MAX_SECTIONS; i++)
        require(terminated(x->sections[i].name), "a section name without its end");
    for (uint32_t i = 0; i < HLE_XBE_MAX_LIBS; i++)
        require(terminated(x->libs[i].name), "a library name without its end");
    if (r == HLE_XBE_OK) {
        require(x->entry >= x->base && (uint64_t)x->entry < (uint64_t)x->base + x->size_of_image,
                "an accepted entry point outside the image");
        require(x->debug_keys + x->plain_entry <= 1, "two keys decoded the entry point");
        const HleXbeLib *d3d = hle_xbe_d3d_lib(x);
        require(!d3d || (d3d >= x->libs && d3d < x->libs + x->lib_count), "a Direct3D library outside the list");
    }
    free(bytes);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > HEAD_MAX)
        return 0;
    parse(data, size);
    if (size >= HLE_XBE_OFF_SIZE_OF_HEADERS + 4) {
        uint32_t headers = nc_rd32(data + HLE_XBE_OFF_SIZE_OF_HEADERS);
        if (headers < size)
            parse(data, headers);
    }
    return 0;
}
