// The I/O side of savestates: the drain before a save, the cache partitions in use, and the "FILE"
// section's round trip with the refusals a damaged section meets.
#include "native/kernel/kstate.h"

#include <cstring>
#include <vector>

#include "native/core/rec.h"
#include "tests/native/kernel/io_export_fixture.h"
#include "tests/support/host_file.h"

struct IoState : IoFixture {
    uint32_t write(uint32_t h, const std::string &bytes)
    {
        put_bytes(IO_IN_VA, bytes);
        return call("NtWriteFile", {h, 0, 0, 0, IO_IOSB_VA, IO_IN_VA, (uint32_t)bytes.size(), 0u});
    }
    std::vector<uint8_t> section()
    {
        NcBuf buf = {};
        EXPECT_TRUE(nc_file_state_save(&buf));
        std::vector<uint8_t> out(buf.data, buf.data + buf.length);
        nc_buf_free(&buf);
        return out;
    }
    bool load(const std::vector<uint8_t> &b, uint32_t version = 4)
    {
        NcRd rd = nc_rd_make(b.data(), b.size());
        nc_state_fail_clear();
        return nc_file_state_load(&rd, version);
    }
    bool check(const std::vector<uint8_t> &b)
    {
        NcRd rd = nc_rd_make(b.data(), b.size());
        nc_state_fail_clear();
        return nc_file_state_check(&rd, 4, "") && !rd.overrun;
    }
};

#define FILE_LINKS_END (4u + 64u * 320u)   // the section's head and its link table
#define FILE_PATH_AT 5u                    // a file record's path, after used and kind

TEST_F(IoState, TheDrainRefusesWhileAGameSaveIsBeingWritten)
{
    uint32_t save = open_ok("\\Device\\Harddisk0\\Partition1\\save.dat", IO_READ_WRITE, 5);
    EXPECT_EQ(nc_io_state_drain(k, 1000000000ull), nullptr);   // open, nothing written yet
    EXPECT_EQ(write(save, "progress"), 0u);
    EXPECT_STREQ(nc_io_state_drain(k, 1000000000ull), "the game is writing its save; try again in a moment");
    close_handle(save);
    EXPECT_EQ(nc_io_state_drain(k, 1000000000ull), nullptr);

    ASSERT_EQ(mkdir(part(1, "/CACHE").c_str(), 0755), 0);
    uint32_t cache = open_ok("\\Device\\Harddisk0\\Partition1\\CACHE\\tmp.bin", IO_READ_WRITE, 5);
    EXPECT_EQ(write(cache, "cache"), 0u);
    EXPECT_EQ(nc_io_state_drain(k, 1000000000ull), nullptr);
}

TEST_F(IoState, CachePartitionsInUseComeFromLinksAndOpenFiles)
{
    EXPECT_EQ(nc_io_cache_partitions(), 0u);
    const char name[] = "\\??\\Z:", target[] = "\\Device\\Harddisk0\\Partition5";
    ASSERT_EQ(nc_io_create_link(name, strlen(name), target, strlen(target)), 0u);
    open_ok("\\Device\\Harddisk0\\Partition3\\x.bin", IO_READ_WRITE, 5);
    EXPECT_EQ(nc_io_cache_partitions(), 0x28u);
}

TEST_F(IoState, OpenFilesComeBackAndDamagedTablesAreRefused)
{
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\data.bin", IO_READ_WRITE, 5);
    EXPECT_EQ(write(h, "0123456789"), 0u);
    uint32_t index = 0;
    NcFile *f = nc_io_file_of(k, h, &index, nullptr);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> good = section();
    NcFile saved = *f;

    // Another state of the table, then the load: the same slot, path, position and a fresh descriptor.
    f->pos = 3;
    ASSERT_TRUE(load(good));
    f = nc_io_file(index);
    EXPECT_TRUE(f->used);
    EXPECT_STREQ(f->path, saved.path);
    EXPECT_EQ(f->pos, 10u);
    EXPECT_GE(f->fd, 0);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> b = good;
    uint32_t many = 16385;
    memcpy(&b[0], &many, 4);
    cases.push_back({"16385 files", b});
    b = good;
    uint32_t slot = 16384;
    memcpy(&b[FILE_LINKS_END], &slot, 4);
    cases.push_back({"a slot past the table", b});
    b = good;
    const char escape[] = "\\Device\\Harddisk0\\Partition1\\..\\..\\..\\etc\\passwd";
    memset(&b[FILE_LINKS_END + 4 + FILE_PATH_AT], 0, 512);
    memcpy(&b[FILE_LINKS_END + 4 + FILE_PATH_AT], escape, sizeof escape);
    cases.push_back({"a path that leaves its partition", b});
    b = good;
    b.resize(good.size() - 1);
    cases.push_back({"cut short", b});
    b = good;
    b[FILE_LINKS_END + 4 + 1] = 9;
    cases.push_back({"kind 9", b});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(check(c.bytes));
        EXPECT_FALSE(load(c.bytes));
    }
    // Twice the same slot.
    uint32_t two = 2;
    b = good;
    memcpy(&b[0], &two, 4);
    b.insert(b.end(), good.begin() + FILE_LINKS_END, good.end());
    EXPECT_FALSE(load(b));

    // A version-1 state whose cache file is gone comes back empty, marked for deletion; a later one
    // fails with the cache message.
    uint32_t c = open_ok("\\Device\\Harddisk0\\Partition3\\gone.bin", IO_READ_WRITE, 5);
    (void)c;
    std::vector<uint8_t> with_cache = section();
    ASSERT_EQ(unlink(part(3, "/gone.bin").c_str()), 0);
    EXPECT_FALSE(load(with_cache));
    EXPECT_STREQ(nc_state_fail_text(), "the game's cache file \\Device\\Harddisk0\\Partition3\\gone.bin is gone: "
                                       "another game has used its cache drive since this state was saved");
}

// A handle's share access comes back with the state, so a load cannot turn a refused open into one that
// truncates a file still open; a state from before share access was kept lets its handles share all.
TEST_F(IoState, ShareAccessComesBackWithTheOpenFiles)
{
    const std::string path = "\\Device\\Harddisk0\\Partition1\\save.dat";
    uint32_t h = 0, other = 0;
    ASSERT_EQ(create(path, IO_READ, 3, IO_SYNC, &h, NC_SHARE_READ), 0u);
    uint32_t index = 0;
    ASSERT_NE(nc_io_file_of(k, h, &index, nullptr), nullptr);
    std::vector<uint8_t> good = section();
    nc_io_file(index)->share = NC_SHARE_ALL;
    ASSERT_TRUE(load(good));
    EXPECT_EQ(nc_io_file(index)->access, NC_SHARE_READ);
    EXPECT_EQ(nc_io_file(index)->share, NC_SHARE_READ);
    EXPECT_EQ(create(path, IO_READ_WRITE, 5, IO_SYNC, &other), NC_STATUS_SHARING_VIOLATION);

    std::vector<uint8_t> old(good.begin(), good.end() - 10);   // the record without its last three fields
    ASSERT_TRUE(load(old, 3));
    EXPECT_EQ(nc_io_file(index)->access, NC_SHARE_ALL);
    EXPECT_EQ(nc_io_file(index)->share, NC_SHARE_ALL);
}

// A file the game had open and that is gone at the load (with its folder, or alone), or changed size
// while the game could only read it, is named in the refusal with what changed; the check before a load
// from the running game finds the same without touching the table. A file the game could write goes on
// at its new size.
TEST_F(IoState, AFileGoneOrChangedSinceTheSaveIsNamed)
{
    mkdir(part(1).c_str(), 0755);
    mkdir(part(1, "/UDATA").c_str(), 0755);
    ASSERT_EQ(mkdir(part(1, "/UDATA/game").c_str(), 0755), 0);
    host_write(part(1, "/UDATA/game/e.dat"), std::string("0123456789"));
    host_write(part(1, "/UDATA/game/w.dat"), std::string("01234"));
    const std::string name = "\\Device\\Harddisk0\\Partition1\\UDATA\\game\\e.dat";
    uint32_t h = open_ok(name.c_str(), IO_READ, 1);
    uint32_t wh = open_ok("\\Device\\Harddisk0\\Partition1\\UDATA\\game\\w.dat", IO_READ_WRITE, 1);
    std::vector<uint8_t> good = section();
    EXPECT_TRUE(check(good)) << nc_state_fail_text();
    uint32_t index = 0;
    int fd = nc_io_file_of(k, h, &index, nullptr)->fd;
    EXPECT_TRUE(check(good));
    EXPECT_EQ(nc_io_file(index)->fd, fd);   // the check changed nothing
    host_write(part(1, "/UDATA/game/w.dat"), std::string("0123456789"));
    EXPECT_TRUE(check(good)) << nc_state_fail_text();
    EXPECT_TRUE(load(good)) << nc_state_fail_text();

    struct Case {
        const char *what;
        void (*change)(IoState *t);
        std::string message;
    };
    const Case cases[] = {
        {"grown", [](IoState *t) { host_write(t->part(1, "/UDATA/game/e.dat"), std::string("0123456789ab")); },
         "the game's file " + name + " changed size since the save (10 bytes, now 12)"},
        {"deleted", [](IoState *t) { unlink(t->part(1, "/UDATA/game/e.dat").c_str()); },
         "the game's file " + name + " is gone since the save"},
        {"deleted with its folder",
         [](IoState *t) {
             unlink(t->part(1, "/UDATA/game/w.dat").c_str());
             rmdir(t->part(1, "/UDATA/game").c_str());
         },
         "the game's file " + name + " is gone since the save"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change(this);
        EXPECT_FALSE(check(good));
        EXPECT_EQ(nc_state_fail_text(), c.message);
        EXPECT_FALSE(load(good));
        EXPECT_EQ(nc_state_fail_text(), c.message);
    }

    // A cache drive comes back with the state before its files are opened: one gone now is no refusal.
    close_handle(h);
    close_handle(wh);
    mkdir(part(3).c_str(), 0755);
    ASSERT_EQ(mkdir(part(3, "/maps").c_str(), 0755), 0);
    open_ok("\\Device\\Harddisk0\\Partition3\\maps\\m.bin", IO_READ_WRITE, 5);
    std::vector<uint8_t> cached = section();
    unlink(part(3, "/maps/m.bin").c_str());
    rmdir(part(3, "/maps").c_str());
    EXPECT_TRUE(check(cached)) << nc_state_fail_text();
}
