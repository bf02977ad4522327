// A booted kernel with guest threads, the ioread program's disc (default.xbe, data.bin with the shared
// pattern, Audio\English\intro.wav) and a fresh hard-disk folder per test; opens and reads go through the
// kernel-call path.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "native/core/disc.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/object.h"
#include "tests/guest/ioread/pattern.h"
#include "tests/native/kernel/thread_fixture.h"
#include "tests/support/host_file.h"

#define IF_BUF 0x00400000u        // 256 KiB of guest buffers
#define IF_BUF_SIZE 0x40000u
#define IF_NAME 0x1000u           // var() offsets: the name, its counted string, the attributes
#define IF_STRING 0x1400u
#define IF_ATTR 0x1410u
#define IF_HANDLE 0x1420u
#define IF_IOSB 0x1430u
#define IF_OFFSET 0x1440u

static NcDisc g_if_disc;
static int g_if_test;

struct IoFileFixture : ThreadFixture {
    std::string root;

    void SetUp() override
    {
        ThreadFixture::SetUp();
        root = testing::TempDir() + "ombrix-io-" + std::to_string(getpid()) + "-" + std::to_string(g_if_test++);
        mkdir(root.c_str(), 0755);
        ASSERT_TRUE(nc_io_set_hdd_root(root.c_str()));
        int fd = open(OMBRIX_GUEST_IOREAD_ISO, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(nc_disc_open(&g_if_disc, fd));
        k->disc = &g_if_disc;
        ASSERT_TRUE(nc_vm_alloc_at(k->vm, IF_BUF, IF_BUF_SIZE, nullptr));
        nc_io_set_device_time(false);
    }
    void TearDown() override
    {
        nc_disc_close(&g_if_disc);
        EXPECT_TRUE(nc_io_remove_tree(root.c_str(), true));
        ThreadFixture::TearDown();
    }

    std::string host(const char *rel) { return root + "/" + rel; }
    void host_write(const char *rel, const std::string &bytes) { ::host_write(host(rel), bytes); }

    // NtCreateFile with a name (root directory as given): the status; handle and action when asked. Opens
    // share everything unless told otherwise.
    uint32_t create(const std::string &name, uint32_t disposition, uint32_t options, uint32_t *handle = nullptr,
                    uint32_t *action = nullptr, uint32_t root_dir = 0, uint32_t access = 0x80100000u,
                    uint32_t share = NC_SHARE_ALL)
    {
        EXPECT_TRUE(nc_guest_write(k->vm, var(IF_NAME), name.data(), name.size()));
        uint32_t counted[2] = {(uint32_t)name.size() | (uint32_t)name.size() << 16, var(IF_NAME)};
        EXPECT_TRUE(nc_guest_write(k->vm, var(IF_STRING), counted, sizeof counted));
        uint32_t attr[3] = {root_dir, var(IF_STRING), 0x40};
        EXPECT_TRUE(nc_guest_write(k->vm, var(IF_ATTR), attr, sizeof attr));
        put32(var(IF_HANDLE), 0xDEAD);
        uint32_t st = call("NtCreateFile", {var(IF_HANDLE), access, var(IF_ATTR), var(IF_IOSB), 0, 0, share,
                                            disposition, options});
        if (handle)
            *handle = get32(var(IF_HANDLE));
        if (action)
            *action = get32(var(IF_IOSB) + 4);
        return st;
    }

    // NtReadFile; offset -1 = none given.
    uint32_t read(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset, uint32_t event = 0,
                  uint32_t apc = 0)
    {
        if (offset >= 0)
            put64(var(IF_OFFSET), offset);
        return call("NtReadFile", {handle, event, apc, 0, var(IF_IOSB), buffer, length,
                                   offset >= 0 ? var(IF_OFFSET) : 0});
    }

    uint32_t iosb_status() { return get32(var(IF_IOSB)); }
    uint32_t iosb_info() { return get32(var(IF_IOSB) + 4); }

    NcFile *file(uint32_t handle, uint32_t *body = nullptr) { return nc_io_file_of(k, handle, nullptr, body); }

    // The guest bytes equal data.bin's from offset.
    bool pattern_at(uint32_t va, uint32_t offset, uint32_t len)
    {
        std::string got(len, 0);
        if (!nc_guest_read(k->vm, va, got.data(), len))
            return false;
        for (uint32_t i = 0; i < len; i++)
            if ((uint8_t)got[i] != ioread_byte(offset + i))
                return false;
        return true;
    }
};
