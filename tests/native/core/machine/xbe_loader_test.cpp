// The XBE loader on the demo program and on damaged copies of it, made here from hello.xbe and laid on
// the emulated hard disk.
#include "native/core/machine/xbe_loader.h"

#include "native/core/le.h"
#include "native/core/vm.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"
#include "tests/native/core/vm_probe.h"
#include "tests/support/host_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

static NcVm t_vm;
static NcKernel t_kernel;
static NcDisc t_disc;
static NcXbeInfo t_info;

// hello.xbe's layout: headers at file 0 and guest 0x10000, .rdata (file 0x2000) holds the thunk at 0x12088.
#define T_BASE 0x10000u
#define T_THUNK 0x12088u
#define T_THUNK_FILE 0x2088u

class XbeLoader : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nc_vm_init(&t_vm, 0x4000000));
        ASSERT_TRUE(nc_kernel_init(&t_kernel, &t_vm));
        nc_xbe_register(&t_kernel);
        memset(&t_disc, 0, sizeof t_disc);
        t_disc.fd = -1;
        root = testing::TempDir() + "xbe-loader-" + std::to_string(getpid());
        mkdir(root.c_str(), 0755);
        ASSERT_TRUE(nc_io_set_hdd_root(root.c_str()));
        mkdir((root + "/Partition1").c_str(), 0755);
        hello = host_read<std::vector<uint8_t>>(OMBRIX_GUEST_HELLO_XBE);
        ASSERT_EQ(hello.size(), 0x3000u);   // the offsets below are hello.xbe's
    }
    void TearDown() override
    {
        if (t_info.fd >= 0)
            close(t_info.fd);
        t_info.fd = -1;
        unlink((root + "/Partition1/t.xbe").c_str());
    }
    // Loads bytes as a hard-disk XBE; returns what the loader logged.
    std::string load(const std::vector<uint8_t> &bytes, bool *ok)
    {
        host_write(root + "/Partition1/t.xbe", bytes);
        return capture_stderr(
            [&] { *ok = nc_xbe_load(&t_vm, &t_disc, "\\Device\\Harddisk0\\Partition1\\t.xbe", &t_kernel, &t_info); });
    }
    std::string root;
    std::vector<uint8_t> hello;
};

TEST_F(XbeLoader, LoadsTheDemoFromTheDiscAndBindsItsImports)
{
    int fd = open(OMBRIX_GUEST_HELLO_ISO, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nc_disc_open(&t_disc, fd));
    bool ok = false;
    std::string log = capture_stderr([&] { ok = nc_xbe_load(&t_vm, &t_disc, "\\default.xbe", &t_kernel, &t_info); });
    nc_disc_close(&t_disc);
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(t_info.fd, -1);
    EXPECT_EQ(t_info.imports, 3u);
    EXPECT_EQ(t_info.hdr.title_id, 0x4F4D0001u);
    EXPECT_NE(log.find("stage S0 xbe loaded: title 4f4d0001 base 00010000 image 16 KiB (16 KiB in memory), 3/3 sections"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Morvo-native-imports: title 4f4d0001 8,49,95\n"), std::string::npos) << log;
    // The thunk now holds the exports' guest addresses, and every preloaded section counts as loaded.
    EXPECT_EQ(nc_rd32((uint8_t *)(uintptr_t)T_THUNK), nc_kernel_resolve(&t_kernel, 8));
    EXPECT_EQ(nc_rd32((uint8_t *)(uintptr_t)(T_THUNK + 8)), nc_kernel_resolve(&t_kernel, 95));
    uint32_t table = nc_rd32((uint8_t *)(uintptr_t)(T_BASE + HLE_XBE_OFF_SECTIONS));
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(nc_rd32((uint8_t *)(uintptr_t)(table + 56 * i + HLE_XBE_SEC_REFS)), 1u) << i;
}

TEST_F(XbeLoader, LoadsAHardDiskXbeAndKeepsItsDescriptor)
{
    bool ok = false;
    std::string log = load(hello, &ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_GE(t_info.fd, 0);
    EXPECT_EQ(t_info.file.size, hello.size());
}

struct Damage {
    const char *what;
    uint32_t offset;     // file offset of the word written; ~0u = cut the file to value bytes
    uint32_t value;
    const char *line;    // expected log text; "" = the load fails without a line
};

TEST_F(XbeLoader, RefusesDamagedImages)
{
    uint32_t sec = nc_rd32(&hello[HLE_XBE_OFF_SECTIONS]) - T_BASE;   // file offset of the section table
    static const char *const k_no_line = "";
    const Damage cases[] = {
        {"383 bytes", ~0u, 383, k_no_line},
        {"no magic", 0, 0x12345678, "xbe: parse failed (-2)"},
        {"headers below 384", HLE_XBE_OFF_SIZE_OF_HEADERS, 383, "xbe: bad header (base 00010000, headers 383)"},
        {"headers past the file", HLE_XBE_OFF_SIZE_OF_HEADERS, 0x3001, "xbe: bad header (base 00010000, headers 12289)"},
        {"base not page-aligned", HLE_XBE_OFF_BASE, 0x10800, "xbe: bad header (base 00010800, headers 1036)"},
        {"base below the lowest page", HLE_XBE_OFF_BASE, 0, "xbe: image 00000000+4000 outside the title's address space"},
        {"image into the kernel's half", HLE_XBE_OFF_BASE, 0x7FFFE000,
         "xbe: image 7fffe000+4000 outside the title's address space"},
        {"image size past 2 GiB", HLE_XBE_OFF_SIZE_OF_IMAGE, 0x90000000,
         "xbe: image 00010000+90000000 outside the title's address space"},
        {"257 sections", HLE_XBE_OFF_SECTION_COUNT, 257, "xbe: parse failed (-3)"},
        {"section outside the image", sec + 56 + HLE_XBE_SEC_VA, 0x20000, "xbe: section .rdata outside the image"},
        {"section past the file", sec + 56 + HLE_XBE_SEC_RAW, 0x2F80, "xbe: read of section .rdata failed"},
        {"certificate in kernel memory", HLE_XBE_OFF_CERTIFICATE, 0x80010000,
         "xbe: certificate 80010000 outside the loaded image"},
        {"certificate at the image's end", HLE_XBE_OFF_CERTIFICATE, 0x13F80,
         "xbe: certificate 00013f80 outside the loaded image"},
        {"thunk outside the image", HLE_XBE_OFF_KERNEL_THUNK, 0x20000,
         "xbe: kernel thunk at 00020000 runs outside the loaded image"},
        {"thunk running off the image's end", HLE_XBE_OFF_KERNEL_THUNK, 0x13FFE,
         "xbe: kernel thunk at 00013ffe runs outside the loaded image"},
        {"thunk entry not by ordinal", T_THUNK_FILE + 4, 1, "xbe: thunk 0001208c is not an ordinal import (00000001)"},
        {"unknown ordinal", T_THUNK_FILE, 0x80000000u | 600, "xbe: import of unknown kernel ordinal 600"},
    };
    for (const Damage &c : cases) {
        SetUp();
        std::vector<uint8_t> bytes = hello;
        if (c.offset == ~0u)
            bytes.resize(c.value);
        else
            nc_wr32(&bytes[c.offset], c.value);
        bool ok = true;
        std::string log = load(bytes, &ok);
        EXPECT_FALSE(ok) << c.what;
        if (c.line[0])
            EXPECT_NE(log.find(std::string("Morvo-native: ") + c.line + "\n"), std::string::npos) << c.what << "\n" << log;
        else
            EXPECT_EQ(log, "") << c.what;
        TearDown();
    }
}

TEST_F(XbeLoader, AnEmptyThunkBindsNothingAndListsNoMissingImports)
{
    std::vector<uint8_t> bytes = hello;
    nc_wr32(&bytes[T_THUNK_FILE], 0);
    bool ok = false;
    std::string log = load(bytes, &ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(t_info.imports, 0u);
    EXPECT_NE(log.find("Morvo-native-imports: title 4f4d0001 \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("not implemented here"), std::string::npos) << log;
}

TEST_F(XbeLoader, BackKeepsMappedPagesAndFillsTheGaps)
{
    ASSERT_TRUE(nc_xbe_back(&t_vm, 0x20000, 0x1000));
    *at(0x20010) = 0x5A;
    ASSERT_TRUE(nc_xbe_back(&t_vm, 0x1F800, 0x3000));   // the page before, the mapped one, two after
    EXPECT_EQ(*at(0x20010), 0x5A);
    for (uintptr_t a = 0x1F000; a < 0x23000; a += 0x1000)
        EXPECT_EQ(access_of(a), 'w') << std::hex << a;
    EXPECT_EQ(access_of(0x23000), 'n');
}

// ---- sections loaded by the title

// sections.xbe loaded from the hard disk as the running title, with its two sections left out.
class XbeSections : public XbeLoader {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(XbeLoader::SetUp());
        bool ok = false;
        std::string log = load(host_read<std::vector<uint8_t>>(OMBRIX_GUEST_SECTIONS_XBE), &ok);
        ASSERT_TRUE(ok) << log;
        t_kernel.disc = &t_disc;
        t_kernel.xbe_file = &t_info.file;
        t_kernel.xbe_fd = t_info.fd;
        t_kernel.xbe_base = t_info.hdr.base;
        t_kernel.xbe_size = t_info.hdr.size_of_image;
        uint32_t table = nc_guest_u32(&t_vm, T_BASE + HLE_XBE_OFF_SECTIONS);
        for (uint32_t i = 0; i < t_info.hdr.section_count; i++) {
            if (strcmp(t_info.hdr.sections[i].name, "ovlcode") == 0)
                code = table + HLE_XBE_SECTION_SIZE * i;
            if (strcmp(t_info.hdr.sections[i].name, "ovldata") == 0)
                data = table + HLE_XBE_SECTION_SIZE * i;
        }
        ASSERT_TRUE(code && data);
    }
    // Runs XeLoadSection or XeUnloadSection on a section header; its status.
    uint32_t call(const char *name, uint32_t header)
    {
        static NcFrame frame;
        uint32_t args[NC_KERNEL_ARGS_MAX] = {header};
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0 && t_kernel.handlers[row.ordinal])
                return (uint32_t)t_kernel.handlers[row.ordinal](&t_kernel, &frame, args);
        ADD_FAILURE() << name << " is not bound";
        return ~0u;
    }
    uint32_t word(uint32_t header, uint32_t offset) { return nc_guest_u32(&t_vm, header + offset); }
    void put(uint32_t header, uint32_t offset, uint32_t v) { nc_guest_put32(&t_vm, header + offset, v); }
    bool mapped(uint32_t va) { return nc_guest_mapped(&t_vm, va, 1); }
    uint32_t code = 0, data = 0;   // guest addresses of the two section headers
};

// A section's last unload frees only its own pages: not the header page, nor a page that another loaded
// section reaches. The data section is loaded, then its header is stretched from inside the header page
// over every other section to its own end, as if the sections shared those pages.
TEST_F(XbeSections, UnloadKeepsHeaderPagesAndPagesOfOtherLoadedSections)
{
    uint32_t code_va = word(code, HLE_XBE_SEC_VA), data_va = word(data, HLE_XBE_SEC_VA);
    ASSERT_LT(code_va, data_va);
    uint32_t free0 = nc_vm_free_bytes(&t_vm);
    EXPECT_FALSE(mapped(code_va));
    EXPECT_EQ(call("XeLoadSection", code), 0u);
    EXPECT_EQ(call("XeLoadSection", data), 0u);
    EXPECT_EQ(nc_vm_free_bytes(&t_vm), free0 - 2 * NC_VM_PAGE);

    uint32_t headers = word(T_BASE, HLE_XBE_OFF_SIZE_OF_HEADERS);
    put(data, HLE_XBE_SEC_VA, T_BASE + headers - 16);
    put(data, HLE_XBE_SEC_VSIZE, data_va + word(data, HLE_XBE_SEC_VSIZE) - (T_BASE + headers - 16));
    EXPECT_EQ(call("XeUnloadSection", data), 0u);
    for (uint32_t va = T_BASE; va < data_va; va += NC_VM_PAGE)
        EXPECT_TRUE(mapped(va)) << std::hex << va;
    EXPECT_FALSE(mapped(data_va));
    EXPECT_EQ(call("XeUnloadSection", code), 0u);
    EXPECT_FALSE(mapped(code_va));
    EXPECT_EQ(nc_vm_free_bytes(&t_vm), free0);
    EXPECT_EQ(call("XeUnloadSection", code), 0xC000000Du);
}

// A load that fails leaves the section unloaded; a header that is not mapped is the title's own fault
// (here, without a page-fault handler, a stop); a section outside the image is refused untouched.
TEST_F(XbeSections, FailedAndRefusedLoadsLeaveTheCountAlone)
{
    put(data, HLE_XBE_SEC_RAW, t_info.file.size);
    EXPECT_EQ(call("XeLoadSection", data), 0xC000009Cu);
    EXPECT_EQ(word(data, HLE_XBE_SEC_REFS), 0u);

    EXPECT_EQ(call("XeLoadSection", 0x00000FF0), 0xC000000Du);
    EXPECT_TRUE(t_kernel.stop_requested);
    EXPECT_STREQ(t_kernel.stop_message, "XeLoadSection: the title's section header 00000ff0 (28 bytes) isn't mapped");

    uint32_t image_end = T_BASE + t_info.hdr.size_of_image;
    const struct {
        uint32_t va, size;
    } outside[] = {{image_end, 0x1000}, {image_end - 0x1000, 0x1001}, {0x80010000, 0x1000}, {0xFFFFF000, 0x2000}};
    for (const auto &o : outside) {
        put(code, HLE_XBE_SEC_VA, o.va);
        put(code, HLE_XBE_SEC_VSIZE, o.size);
        std::string log = capture_stderr([&] { EXPECT_EQ(call("XeLoadSection", code), 0xC000000Du); });
        EXPECT_NE(log.find("outside the image; refused"), std::string::npos) << log;
        EXPECT_EQ(word(code, HLE_XBE_SEC_REFS), 0u);
        put(code, HLE_XBE_SEC_REFS, 1);
        EXPECT_EQ(call("XeUnloadSection", code), 0xC000000Du);
        EXPECT_EQ(word(code, HLE_XBE_SEC_REFS), 1u);
        put(code, HLE_XBE_SEC_REFS, 0);
    }
    EXPECT_TRUE(mapped(0x80010000));
}
