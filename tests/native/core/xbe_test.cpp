/*
 * Checks the XBE header parser against two builds of a demo program and against copies of its
 * headers changed in memory. The two files are loaded once for the whole suite, and tests that
 * alter headers work on their own buffers, so the loaded bytes stay as read. The parses write into
 * one shared g_info, so results, and pointers into its tables, have to be looked at before the
 * next parse. Changed headers start from the plain build because its entry point and thunk words
 * are stored undecoded and can be edited directly.
 */
#include "native/core/le.h"
#include "native/core/xbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Built by the guest programs' build: the demo program, plain and with the retail keys.
static const char *const k_plain_path = OMBRIX_GUEST_HELLO_XBE;
static const char *const k_retail_path = OMBRIX_GUEST_HELLO_RETAIL_XBE;

#define FILE_MAX (256u * 1024u)
// The demo's load address. Header words hold guest addresses, so a test places something at buffer
// offset 4096 by storing BASE + 4096.
#define BASE 0x10000u

struct XbeFile {
    uint8_t bytes[FILE_MAX];
    uint32_t size;
};

static XbeFile g_plain, g_retail;
static HleXbeInfo g_info;  // large: kept out of the stack

// Returns void because the ASSERT macros leave the function with a bare return. They end only this
// function, not its caller.
static void load(const char *path, XbeFile *f)
{
    FILE *fp = fopen(path, "rb");
    ASSERT_NE(fp, nullptr) << path;
    f->size = (uint32_t)fread(f->bytes, 1, sizeof f->bytes, fp);
    fclose(fp);
    ASSERT_GT(f->size, 4096u) << path;
    // fread stops at FILE_MAX, so a completely full buffer can't be told from a longer file cut
    // short. Only a smaller size proves that the whole file was read.
    ASSERT_LT(f->size, FILE_MAX) << path;
}

// The file bytes behind guest address va, through the parsed section table; null outside every section.
static const uint8_t *file_at(const XbeFile *f, const HleXbeInfo *x, uint32_t va, uint32_t len)
{
    for (uint32_t i = 0; i < x->section_count; i++) {
        const HleXbeSection *s = &x->sections[i];
        // Compares with raw_size, as only that part of a section has bytes in the file. The sums
        // are 64-bit so that an end near 4 GiB can't wrap and pass. For a section at 0x11000 with
        // raw address 0x1000, va 0x11010 gives file offset 0x1010.
        if (va >= s->virtual_address && (uint64_t)va + len <= (uint64_t)s->virtual_address + s->raw_size &&
            (uint64_t)s->raw_address + s->raw_size <= f->size)
            return f->bytes + s->raw_address + (va - s->virtual_address);
    }
    return nullptr;
}

class XbeParse : public ::testing::Test {
protected:
    // Runs once, before the suite's first test.
    static void SetUpTestSuite() {
        load(k_plain_path, &g_plain);
        load(k_retail_path, &g_retail);
    }
};

// Both variants decode to the same entry point and thunk; the thunk holds the program's kernel imports by
// ordinal (DbgPrint 8, HalReturnToFirmware 49 from the start-up code, KeBugCheck 95).
TEST_F(XbeParse, DemoProgramPlainAndRetail)
{
    // Carried from the plain round to the retail one, so the plain file has to come first in the
    // loop.
    uint32_t entry = 0, thunk = 0;
    for (const XbeFile *f : {&g_plain, &g_retail}) {
        SCOPED_TRACE(f == &g_plain ? "plain" : "retail");
        uint32_t headers = nc_rd32(f->bytes + HLE_XBE_OFF_SIZE_OF_HEADERS);
        ASSERT_GE(headers, 384u);
        // 4096 is also the size of the buffer in DebugKeysDecode and the offset at which other
        // tests put a library table, so the headers must end by there.
        ASSERT_LE(headers, 4096u);
        ASSERT_EQ(hle_xbe_parse(f->bytes, headers, &g_info), HLE_XBE_OK);
        EXPECT_EQ(g_info.base, BASE);
        EXPECT_EQ(g_info.size_of_headers, headers);
        EXPECT_EQ(g_info.plain_entry, f == &g_plain);
        EXPECT_EQ(g_info.debug_keys, 0);
        EXPECT_EQ(g_info.title_id, 0x4F4D0001u);
        EXPECT_EQ(g_info.lib_count, 0u);

        bool text = false, rdata = false, entry_in_code = false;
        ASSERT_GE(g_info.section_count, 2u);
        for (uint32_t i = 0; i < g_info.section_count; i++) {
            const HleXbeSection *s = &g_info.sections[i];
            text |= strcmp(s->name, ".text") == 0;
            rdata |= strcmp(s->name, ".rdata") == 0;
            EXPECT_TRUE(s->flags & HLE_XBE_SECTION_PRELOAD) << s->name;
            EXPECT_GE(s->virtual_address, BASE + 4096) << s->name;
            EXPECT_LE((uint64_t)s->virtual_address + s->virtual_size, (uint64_t)BASE + g_info.size_of_image);
            EXPECT_LE((uint64_t)s->raw_address + s->raw_size, f->size) << s->name;
            // The lower bound is tested first, so the subtraction can't wrap. Using raw_size asks
            // that the entry point be backed by bytes in the file, not just by address space.
            if ((s->flags & HLE_XBE_SECTION_EXECUTABLE) && g_info.entry >= s->virtual_address &&
                g_info.entry - s->virtual_address < s->raw_size)
                entry_in_code = true;
        }
        EXPECT_TRUE(text && rdata);
        EXPECT_TRUE(entry_in_code) << std::hex << g_info.entry;

        uint32_t words[4];
        const uint8_t *t = file_at(f, &g_info, g_info.kernel_thunk, sizeof words);
        ASSERT_NE(t, nullptr) << std::hex << g_info.kernel_thunk;
        for (uint32_t i = 0; i < 4; i++)
            words[i] = nc_rd32(t + 4 * i);
        EXPECT_EQ(words[3], 0u);
        // The order of the imports doesn't matter. Only the first three words are sorted, which
        // leaves the closing zero in its place.
        std::sort(words, words + 3);
        // Bit 31 marks an import by ordinal and the low bits hold the number: 0x08 is 8, 0x31 is
        // 49 and 0x5F is 95.
        EXPECT_EQ(words[0], 0x80000008u);
        EXPECT_EQ(words[1], 0x80000031u);
        EXPECT_EQ(words[2], 0x8000005Fu);

        if (f == &g_plain) {
            entry = g_info.entry;
            thunk = g_info.kernel_thunk;
        } else {
            EXPECT_EQ(g_info.entry, entry);
            EXPECT_EQ(g_info.kernel_thunk, thunk);
            // Shows that the retail header word really is encoded. Were it stored plain, the two
            // equalities above would say nothing about decoding.
            EXPECT_NE(nc_rd32(f->bytes + HLE_XBE_OFF_ENTRY), entry);
        }
    }
}

// XOR with the same key twice gives the first value back, so encoding the plain words with the
// debug keys must make the parser return exactly the words read here.
TEST_F(XbeParse, DebugKeysDecode)
{
    static uint8_t b[4096];
    uint32_t headers = nc_rd32(g_plain.bytes + HLE_XBE_OFF_SIZE_OF_HEADERS);
    memcpy(b, g_plain.bytes, headers);
    uint32_t entry = nc_rd32(b + HLE_XBE_OFF_ENTRY), thunk = nc_rd32(b + HLE_XBE_OFF_KERNEL_THUNK);
    nc_wr32(b + HLE_XBE_OFF_ENTRY, entry ^ HLE_XBE_ENTRY_KEY_DEBUG);
    nc_wr32(b + HLE_XBE_OFF_KERNEL_THUNK, thunk ^ HLE_XBE_THUNK_KEY_DEBUG);
    ASSERT_EQ(hle_xbe_parse(b, headers, &g_info), HLE_XBE_OK);
    EXPECT_EQ(g_info.debug_keys, 1);
    EXPECT_EQ(g_info.plain_entry, 0);
    EXPECT_EQ(g_info.entry, entry);
    EXPECT_EQ(g_info.kernel_thunk, thunk);
}

// Damaged headers, each made from the demo program's headers in a 16 KiB buffer (zero past the headers);
// size starts as the size of headers. Every address the parser reads must be checked against the buffer:
// under AddressSanitizer an unchecked read of a wrapped address fails loudly.
struct Damage {
    const char *what;
    // Edits the 16 KiB buffer in place and may move *size either way, up to BUF_MAX. Only the
    // first *size bytes are then parsed, so data placed past the headers needs a larger size to be
    // seen.
    void (*damage)(uint8_t *b, uint32_t *size);
    int result;
    void (*check)(const HleXbeInfo *x);  // null: nothing more
};

#define BUF_MAX (16u * 1024u)
// Turns the guest address held in a header word into a buffer offset: 0x10178 becomes 0x178. It
// holds only while the header's base is still BASE.
static uint32_t off_of(const uint8_t *b, uint32_t header_word)
{
    return nc_rd32(b + header_word) - BASE;
}

// Each row starts from fresh headers, so damage doesn't add up. Several rows stand on the two
// sides of one limit, such as 48 and 49 library versions. The lambdas capture nothing, which lets
// them convert to plain function pointers.
static const Damage k_damage[] = {
    {"375 bytes", [](uint8_t *, uint32_t *n) { *n = 375; }, HLE_XBE_SHORT, nullptr},
    {"376 bytes: the section table is cut off", [](uint8_t *, uint32_t *n) { *n = 376; }, HLE_XBE_BAD_TABLE,
     [](const HleXbeInfo *x) { EXPECT_EQ(x->title_id, 0u); }},
    {"no magic", [](uint8_t *b, uint32_t *) { b[3] = 'X'; }, HLE_XBE_NOT_XBE, nullptr},
    {"257 sections", [](uint8_t *b, uint32_t *) { nc_wr32(b + HLE_XBE_OFF_SECTION_COUNT, 257); },
     HLE_XBE_BAD_TABLE, nullptr},
    {"section table one byte past the buffer",
     [](uint8_t *b, uint32_t *n) {
         *n = off_of(b, HLE_XBE_OFF_SECTIONS) + nc_rd32(b + HLE_XBE_OFF_SECTION_COUNT) * HLE_XBE_SECTION_SIZE - 1;
     },
     HLE_XBE_BAD_TABLE, nullptr},
    {"section table below the base", [](uint8_t *b, uint32_t *) { nc_wr32(b + HLE_XBE_OFF_SECTIONS, BASE - 8); },
     HLE_XBE_BAD_TABLE, nullptr},
    // With base 0, a table at 0xFFFFFFF0 ends past 4 GiB: a 32-bit end would wrap to 0x28, inside the buffer.
    {"section table wrapping past 4 GiB",
     [](uint8_t *b, uint32_t *) {
         // The entry point moves down with the base, so it stays inside the image and only the
         // table can be the reason for the refusal.
         nc_wr32(b + HLE_XBE_OFF_ENTRY, nc_rd32(b + HLE_XBE_OFF_ENTRY) - BASE);
         nc_wr32(b + HLE_XBE_OFF_BASE, 0);
         nc_wr32(b + HLE_XBE_OFF_SECTION_COUNT, 1);
         nc_wr32(b + HLE_XBE_OFF_SECTIONS, 0xFFFFFFF0u);
     },
     HLE_XBE_BAD_TABLE, nullptr},
    {"library table wrapping past 4 GiB",
     [](uint8_t *b, uint32_t *) {
         nc_wr32(b + HLE_XBE_OFF_ENTRY, nc_rd32(b + HLE_XBE_OFF_ENTRY) - BASE);
         nc_wr32(b + HLE_XBE_OFF_BASE, 0);
         // With base 0 the old section table address would lie outside the buffer. No sections
         // means that only the library table can fail.
         nc_wr32(b + HLE_XBE_OFF_SECTION_COUNT, 0);
         nc_wr32(b + HLE_XBE_OFF_LIB_COUNT, 1);
         // One 16-byte entry from here ends at 2^32 + 8, which 32 bits would turn into 8.
         nc_wr32(b + HLE_XBE_OFF_LIBS, 0xFFFFFFF8u);
     },
     HLE_XBE_BAD_TABLE, nullptr},
    {"49 library versions",
     [](uint8_t *b, uint32_t *n) {
         *n = BUF_MAX;
         // The size was raised to 16 KiB, so 49 entries of 16 bytes end at 4880, well inside it.
         // The count alone must be refused.
         nc_wr32(b + HLE_XBE_OFF_LIB_COUNT, 49);
         nc_wr32(b + HLE_XBE_OFF_LIBS, BASE + 4096);
     },
     HLE_XBE_BAD_TABLE, nullptr},
    {"48 library versions",
     [](uint8_t *b, uint32_t *n) {
         *n = BUF_MAX;
         nc_wr32(b + HLE_XBE_OFF_LIB_COUNT, 48);
         nc_wr32(b + HLE_XBE_OFF_LIBS, BASE + 4096);
     },
     HLE_XBE_OK, [](const HleXbeInfo *x) { EXPECT_EQ(x->lib_count, 48u); }},
    {"library table one byte past the buffer",
     [](uint8_t *b, uint32_t *n) {
         // Two entries end at 4096 + 32 = 4128, and the size is set to 4127.
         nc_wr32(b + HLE_XBE_OFF_LIB_COUNT, 2);
         nc_wr32(b + HLE_XBE_OFF_LIBS, BASE + 4096);
         *n = 4096 + 2 * HLE_XBE_LIB_SIZE - 1;
     },
     HLE_XBE_BAD_TABLE, nullptr},
    {"empty tables at address 0",
     [](uint8_t *b, uint32_t *) {
         // Address 0 lies below the base, yet an empty table has nothing to read, so its address
         // must not matter. The demo's library count is already 0.
         nc_wr32(b + HLE_XBE_OFF_SECTION_COUNT, 0);
         nc_wr32(b + HLE_XBE_OFF_SECTIONS, 0);
         nc_wr32(b + HLE_XBE_OFF_LIBS, 0);
     },
     HLE_XBE_OK, [](const HleXbeInfo *x) { EXPECT_EQ(x->section_count, 0u); }},
    {"entry point at the end of the image",
     [](uint8_t *b, uint32_t *) { nc_wr32(b + HLE_XBE_OFF_ENTRY, BASE + nc_rd32(b + HLE_XBE_OFF_SIZE_OF_IMAGE)); },
     HLE_XBE_BAD_ENTRY, nullptr},
    {"entry point below the base", [](uint8_t *b, uint32_t *) { nc_wr32(b + HLE_XBE_OFF_ENTRY, BASE - 4); },
     HLE_XBE_BAD_ENTRY, nullptr},
    // The image's end is 2^32 exactly: its range must not wrap to [base, 0x1000).
    {"image ending at 4 GiB",
     [](uint8_t *b, uint32_t *) {
         nc_wr32(b + HLE_XBE_OFF_BASE, 0xFFFFF000u);
         nc_wr32(b + HLE_XBE_OFF_SIZE_OF_IMAGE, 0x1000);
         nc_wr32(b + HLE_XBE_OFF_ENTRY, 0xFFFFFFF0u);
         // The section table's address now lies below the new base, so the count is cleared to
         // leave the entry point's range as the thing tested.
         nc_wr32(b + HLE_XBE_OFF_SECTION_COUNT, 0);
     },
     HLE_XBE_OK, [](const HleXbeInfo *x) { EXPECT_EQ(x->entry, 0xFFFFFFF0u); }},
    {"certificate past the buffer",
     [](uint8_t *b, uint32_t *n) { nc_wr32(b + HLE_XBE_OFF_CERTIFICATE, BASE + *n - 11); }, HLE_XBE_OK,
     [](const HleXbeInfo *x) { EXPECT_EQ(x->title_id, 0u); }},
    {"certificate's title id is the buffer's last word",
     [](uint8_t *b, uint32_t *n) {
         // The title id sits 8 bytes into the certificate, so a certificate at size - 12 has it in
         // the last four bytes. The row before starts one byte later and must read as 0 without
         // failing the parse.
         nc_wr32(b + *n - 4, 0x12345678);
         nc_wr32(b + HLE_XBE_OFF_CERTIFICATE, BASE + *n - 12);
     },
     HLE_XBE_OK, [](const HleXbeInfo *x) { EXPECT_EQ(x->title_id, 0x12345678u); }},
    {"section name outside the buffer",
     [](uint8_t *b, uint32_t *n) { nc_wr32(b + off_of(b, HLE_XBE_OFF_SECTIONS) + HLE_XBE_SEC_NAME, BASE + *n); },
     HLE_XBE_OK, [](const HleXbeInfo *x) { EXPECT_STREQ(x->sections[0].name, ""); }},
    {"section name of 12 characters",
     [](uint8_t *b, uint32_t *n) {
         *n = BUF_MAX;
         // Copies 13 bytes, terminator included, so the cut to 8 characters is the parser's own
         // limit.
         memcpy(b + 8192, "abcdefghijkl", 13);
         nc_wr32(b + off_of(b, HLE_XBE_OFF_SECTIONS) + HLE_XBE_SEC_NAME, BASE + 8192);
     },
     HLE_XBE_OK, [](const HleXbeInfo *x) { EXPECT_STREQ(x->sections[0].name, "abcdefgh"); }},
    {"section name running into the buffer's end",
     [](uint8_t *b, uint32_t *n) {
         // No terminator follows inside the buffer, so the parser has to stop at the size it was
         // given.
         memcpy(b + *n - 3, "xyz", 3);
         nc_wr32(b + off_of(b, HLE_XBE_OFF_SECTIONS) + HLE_XBE_SEC_NAME, BASE + *n - 3);
     },
     HLE_XBE_OK, [](const HleXbeInfo *x) { EXPECT_STREQ(x->sections[0].name, "xyz"); }},
};

TEST_F(XbeParse, DamagedHeaders)
{
    static uint8_t b[BUF_MAX];
    for (const Damage &d : k_damage) {
        SCOPED_TRACE(d.what);
        // Clears what the last row wrote past the headers, such as the name at 8192, which copying
        // the headers alone would leave behind.
        memset(b, 0, sizeof b);
        uint32_t size = nc_rd32(g_plain.bytes + HLE_XBE_OFF_SIZE_OF_HEADERS);
        memcpy(b, g_plain.bytes, size);
        d.damage(b, &size);
        ASSERT_LE(size, BUF_MAX);
        // A copy of exactly size bytes on the heap, so that AddressSanitizer sees any read past it.
        uint8_t *exact = new uint8_t[size ? size : 1];
        memcpy(exact, b, size);
        EXPECT_EQ(hle_xbe_parse(exact, size, &g_info), d.result);
        // Runs after refused parses too: the 376-byte row expects title_id 0 although the result
        // is HLE_XBE_BAD_TABLE.
        if (d.check)
            d.check(&g_info);
        delete[] exact;
    }
}

TEST_F(XbeParse, LibraryVersionsAndDirect3D)
{
    struct Lib {
        const char *name;
        uint16_t flags;
    };
    static uint8_t b[8192];
    uint32_t headers = nc_rd32(g_plain.bytes + HLE_XBE_OFF_SIZE_OF_HEADERS);
    // Builds headers with n library entries at offset 4096 and parses the whole 8 KiB, since the
    // table lies past the headers.
    auto parse = [&](const Lib *libs, uint32_t n) {
        memset(b, 0, sizeof b);
        memcpy(b, g_plain.bytes, headers);
        nc_wr32(b + HLE_XBE_OFF_LIB_COUNT, n);
        nc_wr32(b + HLE_XBE_OFF_LIBS, BASE + 4096);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t *l = b + 4096 + i * HLE_XBE_LIB_SIZE;
            memcpy(l, libs[i].name, strlen(libs[i].name));  // an 8-character name has no terminator
            // The third word is the build number. Adding the index makes entries distinct, so
            // libs[2] must report 5002.
            uint16_t v[4] = {1, 0, (uint16_t)(5000 + i), libs[i].flags};
            memcpy(l + 8, v, sizeof v);
        }
        return hle_xbe_parse(b, sizeof b, &g_info);
    };

    // The flags word holds the QFE number in its low bits and debug in bit 15: 0x9FFF gives 0x1FFF
    // and 1. D3D8 comes after D3D8LTCG here and before it in the next list, so choosing it in both
    // shows that the name decides, not the order.
    const Lib both[] = {{"XAPILIB", 0x0003}, {"D3D8LTCG", 0x8000 | 0x1FFF}, {"D3D8", 0x4001}};
    ASSERT_EQ(parse(both, 3), HLE_XBE_OK);
    ASSERT_EQ(g_info.lib_count, 3u);
    EXPECT_STREQ(g_info.libs[1].name, "D3D8LTCG");
    EXPECT_EQ(g_info.libs[1].qfe, 0x1FFF);
    EXPECT_EQ(g_info.libs[1].debug, 1);
    EXPECT_EQ(g_info.libs[2].qfe, 1);  // bit 14 is neither QFE nor debug
    EXPECT_EQ(g_info.libs[2].debug, 0);
    EXPECT_EQ(g_info.libs[2].build, 5002);
    EXPECT_EQ(hle_xbe_d3d_lib(&g_info), &g_info.libs[2]);

    const Lib reversed[] = {{"D3D8", 0}, {"D3D8LTCG", 0}};
    ASSERT_EQ(parse(reversed, 2), HLE_XBE_OK);
    EXPECT_EQ(hle_xbe_d3d_lib(&g_info), &g_info.libs[0]);

    // Without a D3D8 entry, D3D8LTCG is the one found.
    const Lib ltcg[] = {{"DSOUND", 0}, {"D3D8LTCG", 0}};
    ASSERT_EQ(parse(ltcg, 2), HLE_XBE_OK);
    EXPECT_EQ(hle_xbe_d3d_lib(&g_info), &g_info.libs[1]);

    // D3DX8 is a different library, so a name that merely resembles D3D8 must give null.
    const Lib none[] = {{"D3DX8", 0}};
    ASSERT_EQ(parse(none, 1), HLE_XBE_OK);
    EXPECT_EQ(hle_xbe_d3d_lib(&g_info), nullptr);
}
