// A booted kernel with a temporary hard-disk folder, and helpers that call the file exports as a title
// does: counted names, object attributes, status blocks and buffers in guest memory.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/object.h"
#include "tests/native/kernel/kernel_fixture.h"
#include "tests/support/host_file.h"

#define IO_STR_VA (KF_CODE_VA + 0x2000)   // counted strings and object attributes, bump-allocated
#define IO_STR_END (KF_CODE_VA + 0x8000)
#define IO_IOSB_VA (KF_CODE_VA + 0x8000)  // the status block
#define IO_HANDLE_VA (KF_CODE_VA + 0x8010)
#define IO_WORD_VA (KF_CODE_VA + 0x8020)  // a result word, an offset
#define IO_OUT_VA (KF_CODE_VA + 0x9000)   // 16 KiB of output buffer
#define IO_IN_VA (KF_CODE_VA + 0xD000)    // 12 KiB of input buffer

#define IO_READ_WRITE 0xC0000000u   // GENERIC_READ | GENERIC_WRITE
#define IO_READ 0x80000000u
#define IO_DELETE 0x00010000u       // what a rename or a delete through the handle needs
#define IO_SYNC 0x20u               // synchronous I/O
#define IO_DIR 0x01u                // must be a folder

static int io_fixture_remove(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

struct IoFixture : KernelFixture {
    std::string top, hdd;
    uint32_t str_next = IO_STR_VA;
    std::vector<uint32_t> handles;

    void SetUp() override
    {
        std::string t = testing::TempDir() + "ombrix-ioexp-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        top = t;
        hdd = top + "/hdd";
        ASSERT_EQ(mkdir(hdd.c_str(), 0755), 0);
        ASSERT_TRUE(nc_io_set_hdd_root(hdd.c_str()));
        KernelFixture::SetUp();
        ASSERT_TRUE(nc_vm_alloc_at(k->vm, KF_CODE_VA + 0x10000, 0x10000, nullptr));
    }

    void TearDown() override
    {
        for (uint32_t h : handles)
            nc_ob_close(k, h);
        nftw(top.c_str(), io_fixture_remove, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string part(int n, const std::string &rel = "") { return hdd + "/Partition" + std::to_string(n) + rel; }

    // Runs a bound export on the fixture's frame, whose stack holds a call from KF_CALLER.
    uint32_t call(const char *name, std::initializer_list<uint32_t> words)
    {
        return (uint32_t)call_export(name, words);
    }

    // A counted string {length, maximum, characters} in guest memory.
    uint32_t str(const std::string &s)
    {
        uint32_t va = str_next, chars = va + 8;
        str_next = (chars + (uint32_t)s.size() + 15) & ~15u;
        EXPECT_LE(str_next, IO_STR_END);
        uint8_t head[8];
        uint16_t len = (uint16_t)s.size();
        memcpy(head, &len, 2);
        memcpy(head + 2, &len, 2);
        memcpy(head + 4, &chars, 4);
        EXPECT_TRUE(nc_guest_write(k->vm, va, head, 8));
        EXPECT_TRUE(nc_guest_write(k->vm, chars, s.data(), s.size()));
        return va;
    }

    // Object attributes {root, name, attributes}.
    uint32_t attrs(const std::string &path, uint32_t root = 0)
    {
        uint32_t name = str(path), va = str_next;
        str_next += 16;
        put32(va, root);
        put32(va + 4, name);
        put32(va + 8, 0x40);
        return va;
    }

    // NtCreateFile: the status; the handle in *handle (closed at the end of the test). Opens share
    // everything unless told otherwise.
    uint32_t create(const std::string &path, uint32_t access, uint32_t disposition, uint32_t options,
                    uint32_t *handle, uint32_t share = NC_SHARE_ALL)
    {
        put32(IO_HANDLE_VA, 0);
        uint32_t status = call("NtCreateFile", {IO_HANDLE_VA, access, attrs(path), IO_IOSB_VA, 0, 0, share,
                                                disposition, options});
        *handle = get32(IO_HANDLE_VA);
        if (status == 0)
            handles.push_back(*handle);
        return status;
    }

    uint32_t open_ok(const std::string &path, uint32_t access = IO_READ_WRITE, uint32_t disposition = 3,
                     uint32_t options = IO_SYNC)
    {
        uint32_t h = 0;
        EXPECT_EQ(create(path, access, disposition, options, &h), 0u) << path;
        return h;
    }

    void close_handle(uint32_t h)
    {
        EXPECT_TRUE(nc_ob_close(k, h));
        for (auto it = handles.begin(); it != handles.end(); ++it)
            if (*it == h) {
                handles.erase(it);
                break;
            }
    }

    std::string guest_bytes(uint32_t va, size_t n)
    {
        std::string s(n, 0);
        EXPECT_TRUE(nc_guest_read(k->vm, va, s.data(), n));
        return s;
    }
    void put_bytes(uint32_t va, const std::string &s) { ASSERT_TRUE(nc_guest_write(k->vm, va, s.data(), s.size())); }
    uint64_t get64(uint32_t va) { return get32(va) | (uint64_t)get32(va + 4) << 32; }
    void put64(uint32_t va, uint64_t v)
    {
        put32(va, (uint32_t)v);
        put32(va + 4, (uint32_t)(v >> 32));
    }
};
