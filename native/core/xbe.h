// XBE image header: its layout facts and the one parser that the kernel's loader, the mods manager and
// the GPU front end's title detection share. The parser reads only the bytes it is given and never an
// address outside them. The XBE writer (tools/mkxbe) uses the same layout constants.
#pragma once

#include <cstdint>

#define HLE_XBE_MAGIC 0x48454258u   // "XBEH" read as a little-endian u32
#define HLE_XBE_HEADER_MIN 376u     // the image header up to the logo fields
#define HLE_XBE_MAX_SECTIONS 256u   // more than any title links; bounds HleXbeInfo
#define HLE_XBE_MAX_LIBS 48u        // library versions a title links, with room to spare
#define HLE_XBE_SECTION_SIZE 56u    // one section header
#define HLE_XBE_LIB_SIZE 16u        // one library version
#define HLE_XBE_NAME_MAX 8u         // characters kept of a section or library name

// Keys that hide the entry point and the kernel thunk address of signed images.
#define HLE_XBE_ENTRY_KEY_RETAIL 0xA8FC57ABu
#define HLE_XBE_ENTRY_KEY_DEBUG 0x94859D4Bu
#define HLE_XBE_THUNK_KEY_RETAIL 0x5B6D40B6u
#define HLE_XBE_THUNK_KEY_DEBUG 0xEFB1F152u

// Image header words (u32, little-endian), as offsets from the start of the image.
enum HleXbeHeaderOffset : uint32_t {
    HLE_XBE_OFF_MAGIC = 0x000,
    HLE_XBE_OFF_BASE = 0x104,
    HLE_XBE_OFF_SIZE_OF_HEADERS = 0x108,
    HLE_XBE_OFF_SIZE_OF_IMAGE = 0x10C,
    HLE_XBE_OFF_SIZE_OF_IMAGE_HEADER = 0x110,
    HLE_XBE_OFF_TIME_DATE = 0x114,
    HLE_XBE_OFF_CERTIFICATE = 0x118,
    HLE_XBE_OFF_SECTION_COUNT = 0x11C,
    HLE_XBE_OFF_SECTIONS = 0x120,
    HLE_XBE_OFF_INIT_FLAGS = 0x124,
    HLE_XBE_OFF_ENTRY = 0x128,
    HLE_XBE_OFF_TLS = 0x12C,
    HLE_XBE_OFF_STACK_COMMIT = 0x130,
    HLE_XBE_OFF_HEAP_RESERVE = 0x134,
    HLE_XBE_OFF_HEAP_COMMIT = 0x138,
    HLE_XBE_OFF_PE_BASE = 0x13C,
    HLE_XBE_OFF_PE_SIZE_OF_IMAGE = 0x140,
    HLE_XBE_OFF_PE_CHECKSUM = 0x144,
    HLE_XBE_OFF_PE_TIME_DATE = 0x148,
    HLE_XBE_OFF_KERNEL_THUNK = 0x158,
    HLE_XBE_OFF_LIB_COUNT = 0x160,
    HLE_XBE_OFF_LIBS = 0x164,
};

// Certificate fields, as offsets from the certificate address.
enum HleXbeCertOffset : uint32_t {
    HLE_XBE_CERT_SIZE = 0x000,
    HLE_XBE_CERT_TIME_DATE = 0x004,
    HLE_XBE_CERT_TITLE_ID = 0x008,
    HLE_XBE_CERT_TITLE_NAME = 0x00C,  // 40 UTF-16 units, terminated only when shorter
    HLE_XBE_CERT_MEDIA_TYPES = 0x09C,
    HLE_XBE_CERT_REGION = 0x0A0,
    HLE_XBE_CERT_VERSION = 0x0AC,
    HLE_XBE_CERT_BYTES = 0x1D0,
};
#define HLE_XBE_TITLE_NAME_UNITS 40u

// Section header fields, as offsets inside one 56-byte header.
enum HleXbeSectionOffset : uint32_t {
    HLE_XBE_SEC_FLAGS = 0,
    HLE_XBE_SEC_VA = 4,
    HLE_XBE_SEC_VSIZE = 8,
    HLE_XBE_SEC_RAW = 12,
    HLE_XBE_SEC_RAW_SIZE = 16,
    HLE_XBE_SEC_NAME = 20,
    HLE_XBE_SEC_REFS = 24,
    HLE_XBE_SEC_HEAD_REFS = 28,
    HLE_XBE_SEC_TAIL_REFS = 32,
    HLE_XBE_SEC_DIGEST = 36,
};

// Section flags.
#define HLE_XBE_SECTION_WRITABLE 0x1u
#define HLE_XBE_SECTION_PRELOAD 0x2u
#define HLE_XBE_SECTION_EXECUTABLE 0x4u

// hle_xbe_parse results.
#define HLE_XBE_OK 0
#define HLE_XBE_SHORT -1          // fewer than HLE_XBE_HEADER_MIN bytes
#define HLE_XBE_NOT_XBE -2        // no "XBEH" magic
#define HLE_XBE_BAD_TABLE -3      // the section or library-version table is too long or not in the bytes
#define HLE_XBE_BAD_ENTRY -4      // no key places the entry point inside the image

struct HleXbeSection {
    char name[HLE_XBE_NAME_MAX + 1];  // empty when the name is not inside the bytes
    uint32_t flags;
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_address;  // file offset
    uint32_t raw_size;
};

struct HleXbeLib {
    char name[HLE_XBE_NAME_MAX + 1];
    uint16_t major;
    uint16_t minor;
    uint16_t build;
    uint16_t qfe;  // 13 bits
    uint8_t debug;
};

struct HleXbeInfo {
    uint32_t base;
    uint32_t size_of_headers;
    uint32_t size_of_image;
    uint32_t time_date;
    uint32_t entry;         // decoded
    uint32_t kernel_thunk;  // decoded with the entry point's key pair
    uint8_t debug_keys;     // the debug keys decoded the entry point
    uint8_t plain_entry;    // the entry point was stored as it is
    uint32_t title_id;      // 0 when the certificate is not inside the bytes
    uint32_t section_count;
    HleXbeSection sections[HLE_XBE_MAX_SECTIONS];
    uint32_t lib_count;
    HleXbeLib libs[HLE_XBE_MAX_LIBS];
};

// Zeroes out, then decodes the header held in bytes[0..size), whose first byte lies at the base address.
// Returns HLE_XBE_OK or one of the negative results above; out may be partly filled on failure.
int hle_xbe_parse(const uint8_t *bytes, uint32_t size, HleXbeInfo *out);

// The Direct3D library the title links: the first "D3D8", else the first "D3D8LTCG", else null.
const HleXbeLib *hle_xbe_d3d_lib(const HleXbeInfo *info);
