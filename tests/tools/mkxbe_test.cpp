/*
 * Runs the mkxbe program as a separate process on a demo PE image and judges it by exit status,
 * standard error and the files it leaves. The suite set-up loads the image once into a shared
 * buffer, which also supplies the header offsets used to place each damage. Each test writes its
 * input as in.exe into one scratch folder. Refused runs must leave nothing else there; accepted
 * ones are read back through hle_xbe_parse, and their output is deleted so that later folder
 * checks and the final rmdir still hold.
 */
#include "native/core/le.h"
#include "native/core/xbe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/spawn.h"

// Bounds the PE and the XBE buffers alike, so an output that grows past 65536 bytes would be read
// back cut short.
#define PE_MAX (64u * 1024u)

static uint8_t g_pe[PE_MAX];  // the demo program's PE, as linked
static uint32_t g_pe_size;
static char g_dir[64];        // scratch folder of this test binary
static char g_err[4096];      // standard error of the last run

static void path_in_dir(char *out, size_t cap, const char *name)
{
    snprintf(out, cap, "%s/%s", g_dir, name);
}

static bool write_file(const char *path, const uint8_t *bytes, uint32_t size)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes, 1, size, f) == size;
    // fclose comes first in the expression so that the file is closed even after a short write; it
    // also reports errors that appear only when buffered bytes are flushed.
    return fclose(f) == 0 && ok;
}

// Runs mkxbe with the arguments (null-terminated list); returns its exit status, -1 when it did not exit.
static int run(const char *const *args)
{
    std::vector<std::string> list;
    while (*args)
        list.push_back(*args++);
    std::string err;
    int status = spawn_capture(MKXBE_PATH, list, &err);
    // Each run overwrites g_err, so check it before the next call; text beyond 4095 characters is
    // dropped.
    snprintf(g_err, sizeof g_err, "%s", err.c_str());
    return status;
}

// Names in the scratch folder other than in.exe: what a failed run must not leave behind.
static int leftovers()
{
    DIR *d = opendir(g_dir);
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "in.exe"))
            n++;
    closedir(d);
    return n;
}

// Offsets inside the demo PE.
static uint32_t nt()
{
    // Reads the undamaged g_pe, not the copy being edited, so the offsets stay right even after a
    // damage has overwritten the field at 0x3C.
    return nc_rd32(g_pe + 0x3C);
}
static uint32_t opt()
{
    // The optional header follows the 4-byte signature and the 20-byte file header.
    return nt() + 24;
}
static uint32_t section(uint32_t i)
{
    // Section headers are 40 bytes each and start after the optional header, whose 16-bit size
    // lies at nt() + 20.
    return opt() + (g_pe[nt() + 20] | g_pe[nt() + 21] << 8) + 40 * i;
}

// Turns a relative virtual address into a file offset by finding the section whose raw data covers
// it. With a section at RVA 0x2000 whose data starts at file offset 0x600, RVA 0x2010 gives 0x610.
// Returns 0 when no section covers the address, including one in a zero-filled tail that has no
// bytes in the file.
static uint32_t file_of_rva(const uint8_t *pe, uint32_t rva)
{
    uint32_t count = pe[nt() + 6] | pe[nt() + 7] << 8;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *s = pe + section(i);
        if (rva >= nc_rd32(s + 12) && rva < nc_rd32(s + 12) + nc_rd32(s + 16))
            return nc_rd32(s + 20) + rva - nc_rd32(s + 12);
    }
    return 0;
}

class Mkxbe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FILE *f = fopen(OMBRIX_GUEST_HELLO_EXE, "rb");
        ASSERT_NE(f, nullptr);
        g_pe_size = (uint32_t)fread(g_pe, 1, sizeof g_pe, f);
        fclose(f);
        ASSERT_GT(g_pe_size, 1024u);
        // Strictly less, because a read that fills the buffer could be a larger file cut short.
        ASSERT_LT(g_pe_size, PE_MAX);
        // mkdtemp replaces the X characters in g_dir itself, so path_in_dir gives usable paths
        // only after this.
        snprintf(g_dir, sizeof g_dir, "/tmp/mkxbe_test.XXXXXX");
        ASSERT_NE(mkdtemp(g_dir), nullptr);
    }
    static void TearDownTestSuite() {
        char p[128];
        path_in_dir(p, sizeof p, "in.exe");
        unlink(p);
        // rmdir removes only an empty folder, so a test that produces out.xbe has to unlink it.
        rmdir(g_dir);
    }
};

struct BadPe {
    const char *what;
    // Edits the scratch copy in place and may lower *size to cut the file.
    void (*damage)(uint8_t *pe, uint32_t *size);
    const char *message;  // part of the error line
};

// Two rows use offsets near 4 GiB to catch 32-bit sums that wrap: 0xFFFFFFF0 + 24 becomes 8, which
// would pass a simple end-of-file comparison.
static const BadPe k_bad[] = {
    {"empty file", [](uint8_t *, uint32_t *n) { *n = 0; }, "no MZ header"},
    {"cut inside the PE header", [](uint8_t *, uint32_t *n) { *n = nt() + 20; }, "no PE signature"},
    {"PE header offset near 4 GiB", [](uint8_t *pe, uint32_t *) { nc_wr32(pe + 0x3C, 0xFFFFFFF0u); },
     "no PE signature"},
    {"x86-64 image", [](uint8_t *pe, uint32_t *) { pe[nt() + 4] = 0x64, pe[nt() + 5] = 0x86; }, "not an i386 image"},
    {"image base 0x400000", [](uint8_t *pe, uint32_t *) { nc_wr32(pe + opt() + 28, 0x400000); },
     "link with /fixed /base:0x10000"},
    {"65535 sections", [](uint8_t *pe, uint32_t *) { pe[nt() + 6] = 0xFF, pe[nt() + 7] = 0xFF; },
     "a PE image has at most"},
    {"section data past the end", [](uint8_t *pe, uint32_t *) { nc_wr32(pe + section(0) + 20, 0xFFFFFE00u); },
     "runs past the end of the file"},
    {"file cut inside the sections", [](uint8_t *pe, uint32_t *n) { *n = nc_rd32(pe + section(0) + 20) + 16; },
     "runs past the end of the file"},
    {"section inside the header page", [](uint8_t *pe, uint32_t *) { nc_wr32(pe + section(0) + 12, 0x800); },
     "where the XBE headers go"},
    {"entry point in data", [](uint8_t *pe, uint32_t *) { nc_wr32(pe + opt() + 16, nc_rd32(pe + section(1) + 12)); },
     "entry point"},
    {"import by name",
     [](uint8_t *pe, uint32_t *) {
         // Data directories start 96 bytes into a PE32 optional header at 8 bytes each, and number
         // 12 is the import address table. The top bit of a table word marks an import by ordinal,
         // so clearing it turns the first import into one by name.
         uint32_t iat = file_of_rva(pe, nc_rd32(pe + opt() + 96 + 12 * 8));
         nc_wr32(pe + iat, nc_rd32(pe + iat) & 0x7FFFFFFF);
     },
     "is by name"},
    {"imports from another module",
     [](uint8_t *pe, uint32_t *n) {
         // Both names are 12 characters long, so the terminator and all following offsets stay
         // put.
         uint8_t *name = (uint8_t *)memmem(pe, *n, "xboxkrnl.exe", 12);
         memcpy(name, "kernel32.dll", 12);
     },
     "only from xboxkrnl.exe"},
};

TEST_F(Mkxbe, RefusesDamagedImages)
{
    static uint8_t pe[PE_MAX];
    char in[128], out[128];
    path_in_dir(in, sizeof in, "in.exe");
    path_in_dir(out, sizeof out, "out.xbe");
    for (const BadPe &b : k_bad) {
        SCOPED_TRACE(b.what);
        // A fresh copy for each row keeps damages from adding up.
        memcpy(pe, g_pe, g_pe_size);
        uint32_t size = g_pe_size;
        b.damage(pe, &size);
        ASSERT_TRUE(write_file(in, pe, size));
        const char *args[] = {in, out, nullptr};
        EXPECT_EQ(run(args), 1);
        EXPECT_NE(strstr(g_err, b.message), nullptr) << g_err;
        EXPECT_NE(strstr(g_err, in), nullptr) << g_err;
        EXPECT_EQ(leftovers(), 0);
    }
}

TEST_F(Mkxbe, CertificateFromOptions)
{
    char in[128], out[128];
    path_in_dir(in, sizeof in, "in.exe");
    path_in_dir(out, sizeof out, "out.xbe");
    ASSERT_TRUE(write_file(in, g_pe, g_pe_size));
    // "Ré" and a musical G clef, which needs a surrogate pair.
    const char *args[] = {"--title-id", "1234abcd", "--version", "7", "--title", "R\xc3\xa9 \xf0\x9d\x84\x9e", in, out,
                          nullptr};
    ASSERT_EQ(run(args), 0) << g_err;

    static uint8_t xbe[PE_MAX];
    FILE *f = fopen(out, "rb");
    ASSERT_NE(f, nullptr);
    uint32_t size = (uint32_t)fread(xbe, 1, sizeof xbe, f);
    fclose(f);
    unlink(out);
    static HleXbeInfo info;
    ASSERT_EQ(hle_xbe_parse(xbe, size, &info), HLE_XBE_OK);
    EXPECT_EQ(info.title_id, 0x1234ABCDu);
    EXPECT_EQ(info.plain_entry, 1);
    // The header stores the certificate's virtual address; subtracting the image base gives its
    // offset in the file, as the headers load at the base.
    const uint8_t *cert = xbe + nc_rd32(xbe + HLE_XBE_OFF_CERTIFICATE) - info.base;
    EXPECT_EQ(nc_rd32(cert + HLE_XBE_CERT_VERSION), 7u);
    // UTF-16 units: U+1D11E less 0x10000 is 0xD11E, whose upper bits 0x34 give 0xD834 and lower
    // ten bits 0x11E give 0xDD1E. The last 0 checks the terminator too.
    const uint16_t want[] = {'R', 0xE9, ' ', 0xD834, 0xDD1E, 0};
    EXPECT_EQ(memcmp(cert + HLE_XBE_CERT_TITLE_NAME, want, sizeof want), 0);
}

TEST_F(Mkxbe, RefusesBadOptions)
{
    char in[128], out[128];
    path_in_dir(in, sizeof in, "in.exe");
    path_in_dir(out, sizeof out, "out.xbe");
    ASSERT_TRUE(write_file(in, g_pe, g_pe_size));
    struct Case {
        const char *args[6];
        int status;
        const char *message;
    };
    // Status 2 goes with a malformed command line, 1 with a failure over the title, file or
    // section named. The limits are probed one step over: nine hexadecimal digits exceed 32 bits,
    // and the long title has 41 characters.
    const Case cases[] = {
        {{in, nullptr}, 2, "usage"},
        {{"--title-id", "xyz", in, out, nullptr}, 2, "hexadecimal"},
        {{"--title-id", "100000000", in, out, nullptr}, 2, "hexadecimal"},
        {{"--bogus", in, out, nullptr}, 2, "usage"},
        {{"--title", "12345678901234567890123456789012345678901", in, out, nullptr}, 1, "longer than 40"},
        {{"--title", "\xff", in, out, nullptr}, 1, "not UTF-8"},
        {{"/nonexistent/in.exe", out, nullptr}, 1, "No such file"},
        {{"--no-preload", ".bss", in, out, nullptr}, 1, "--no-preload .bss: no such section"},
        {{"--no-preload", ".text", in, out, nullptr}, 1, "holds the entry point"},   // the entry point
        {{"--no-preload", ".rdata", in, out, nullptr}, 1, "holds the entry point"},  // the kernel thunk
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(run(c.args), c.status);
        EXPECT_NE(strstr(g_err, c.message), nullptr) << g_err;
        EXPECT_EQ(leftovers(), 0);
    }
}

// --no-preload clears the preload flag of the named sections only; the other flags stay.
TEST_F(Mkxbe, NoPreloadLeavesTheNamedSectionOut)
{
    char in[128], out[128];
    path_in_dir(in, sizeof in, "in.exe");
    path_in_dir(out, sizeof out, "out.xbe");
    ASSERT_TRUE(write_file(in, g_pe, g_pe_size));
    const char *args[] = {"--no-preload", ".data", in, out, nullptr};
    ASSERT_EQ(run(args), 0) << g_err;

    static uint8_t xbe[PE_MAX];
    FILE *f = fopen(out, "rb");
    ASSERT_NE(f, nullptr);
    uint32_t size = (uint32_t)fread(xbe, 1, sizeof xbe, f);
    fclose(f);
    unlink(out);
    static HleXbeInfo info;
    ASSERT_EQ(hle_xbe_parse(xbe, size, &info), HLE_XBE_OK);
    ASSERT_EQ(info.section_count, 3u);
    for (uint32_t i = 0; i < info.section_count; i++) {
        SCOPED_TRACE(info.sections[i].name);
        bool data = strcmp(info.sections[i].name, ".data") == 0;
        EXPECT_EQ(info.sections[i].flags & HLE_XBE_SECTION_PRELOAD, data ? 0u : HLE_XBE_SECTION_PRELOAD);
        if (data) {
            // Comparing the whole word shows that the writable flag survived and that no other
            // flag was set.
            EXPECT_EQ(info.sections[i].flags, HLE_XBE_SECTION_WRITABLE);
        }
    }
}
