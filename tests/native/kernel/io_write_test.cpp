// Writing, flushing, deleting, renaming and file information on the hard-disk folder, called as a title
// calls them; each test ends by comparing the host folder with what the title wrote.
#include "native/kernel/io_write.h"

#include <dirent.h>
#include <map>

#include "native/compat/compat.h"
#include "native/kernel/io_dir.h"
#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/io_export_fixture.h"

#define UNMAPPED_VA 0x00500000u

struct IoWrite : IoFixture {
    // NtWriteFile of bytes placed at IO_IN_VA; offset: none when absent.
    uint32_t write(uint32_t h, const std::string &bytes, const uint64_t *offset = nullptr)
    {
        put_bytes(IO_IN_VA, bytes);
        if (offset)
            put64(IO_WORD_VA, *offset);
        put32(IO_IOSB_VA, 0xEEEEEEEE);
        put32(IO_IOSB_VA + 4, 0xEEEEEEEE);
        return call("NtWriteFile", {h, 0, 0, 0, IO_IOSB_VA, IO_IN_VA, (uint32_t)bytes.size(),
                                    offset ? IO_WORD_VA : 0u});
    }
    uint32_t query(uint32_t h, uint32_t cls, uint32_t length = 64)
    {
        return call("NtQueryInformationFile", {h, IO_IOSB_VA, IO_OUT_VA, length, cls});
    }
    // NtSetInformationFile with a record placed at IO_IN_VA.
    uint32_t set(uint32_t h, uint32_t cls, const std::string &record)
    {
        put_bytes(IO_IN_VA, record);
        put32(IO_IOSB_VA, 0xEEEEEEEE);
        return call("NtSetInformationFile", {h, IO_IOSB_VA, IO_IN_VA, (uint32_t)record.size(), cls});
    }
    static std::string u64(uint64_t v) { return std::string((const char *)&v, 8); }
    // The rename record: replace flag, root, the counted new name.
    std::string rename_record(const std::string &name, bool replace, uint32_t root = 0)
    {
        uint32_t s = str(name);
        std::string r(16, 0);
        r[0] = replace;
        memcpy(&r[4], &root, 4);
        uint8_t head[8];
        EXPECT_TRUE(nc_guest_read(k->vm, s, head, 8));
        memcpy(&r[8], head, 8);
        return r;
    }
    uint32_t delete_name(const std::string &path) { return call("NtDeleteFile", {attrs(path)}); }

    // Every entry below a host folder: relative path -> contents ("/" for a folder).
    void tree(const std::string &dir, const std::string &rel, std::map<std::string, std::string> *out)
    {
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        for (struct dirent *e; (e = readdir(d));) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
            if (S_ISDIR(st.st_mode)) {
                (*out)[rel + name] = "/";
                tree(dir + "/" + name, rel + name + "/", out);
            } else {
                (*out)[rel + name] = host_read(dir + "/" + name);
            }
        }
        closedir(d);
    }
    std::map<std::string, std::string> tree(const std::string &dir)
    {
        std::map<std::string, std::string> out;
        tree(dir, "", &out);
        return out;
    }
};

TEST_F(IoWrite, WritesAtOffsetsPositionAndEnd)
{
    uint32_t dir = 0;
    ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\UDATA", IO_READ, 3, IO_DIR | IO_SYNC, &dir), 0u);
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\UDATA\\save.dat");
    EXPECT_EQ(write(h, "hello"), 0u);
    EXPECT_EQ(get32(IO_IOSB_VA), 0u);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 5u);
    uint64_t end = ~0ull, here = ~1ull, at2 = 2;
    EXPECT_EQ(write(h, "!!", &end), 0u);       // -1: appends
    EXPECT_EQ(write(h, "XY", &at2), 0u);       // explicit: there; the position follows
    EXPECT_EQ(write(h, "--", &here), 0u);      // -2: at the position
    ASSERT_EQ(query(h, 14), 0u);
    EXPECT_EQ(get64(IO_OUT_VA), 6u);
    EXPECT_EQ(set(h, 14, u64(10)), 0u);
    EXPECT_EQ(write(h, "z"), 0u);
    EXPECT_EQ(call("NtFlushBuffersFile", {h, IO_IOSB_VA}), 0u);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 0u);
    close_handle(h);
    close_handle(dir);
    std::string want = std::string("heXY--!") + std::string(3, 0) + "z";
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"UDATA", "/"}, {"UDATA/save.dat", want}}));
}

TEST_F(IoWrite, AnOverwrittenFileRegrowsFromItsOldBytes)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    std::string old(2000, 0);
    for (size_t i = 0; i < old.size(); i++)
        old[i] = (char)('a' + i % 26);
    host_write(part(1, "/s.bin"), old);
    // The set-aside folder is emptied at the first overwrite, and a link in it is removed, not followed.
    std::string outside = top + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    host_write(outside + "/precious", "mine");
    ASSERT_EQ(mkdir((hdd + "/.overwrite").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (hdd + "/.overwrite/link").c_str()), 0);
    uint32_t h = 0;
    ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\s.bin", IO_READ_WRITE, 5, IO_SYNC, &h), 0u);
    EXPECT_EQ(host_read(outside + "/precious"), "mine");
    struct stat st;
    EXPECT_NE(lstat((hdd + "/.overwrite/link").c_str(), &st), 0);
    uint64_t at = 1000;
    EXPECT_EQ(write(h, "NEW", &at), 0u);
    EXPECT_EQ(set(h, 20, u64(2500)), 0u);   // grows: old bytes up to the old size, zeros after
    close_handle(h);
    std::string want = old.substr(0, 1000) + "NEW" + old.substr(1003) + std::string(500, 0);
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"s.bin", want}}));
}

TEST_F(IoWrite, WritesWithoutAccessAndToOtherKindsAreRefused)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    host_write(part(1, "/r.bin"), "keep");
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\r.bin", IO_READ, 1);
    EXPECT_EQ(write(h, "lost"), 0xC0000022u);
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC0000022u);
    EXPECT_EQ(set(h, 20, u64(0)), 0xC0000022u);
    EXPECT_EQ(set(h, 19, u64(4096)), 0xC0000022u);
    uint32_t d = open_ok("\\Device\\Harddisk0\\Partition1", IO_READ, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(write(d, "x"), 0xC0000022u);   // a folder below partition 3 takes no raw bytes
    EXPECT_EQ(write(0x3330, "x"), 0xC0000008u);
    close_handle(h);
    close_handle(d);
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"r.bin", "keep"}}));
}

TEST_F(IoWrite, FormattingACachePartitionEmptiesItWithoutFollowingLinks)
{
    std::string outside = top + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    host_write(outside + "/precious", "mine");
    ASSERT_EQ(mkdir(part(3).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(part(3, "/sub").c_str(), 0755), 0);
    host_write(part(3, "/sub/cache.bin"), "old");
    ASSERT_EQ(symlink(outside.c_str(), part(3, "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), part(3, "/sub/file-link").c_str()), 0);

    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition3", IO_READ_WRITE, 1, IO_DIR | IO_SYNC);
    uint64_t zero = 0;
    std::string header = std::string("FATX") + std::string(4, 0) + std::string("\x40\0\0\0", 4) + "tail";
    EXPECT_EQ(write(h, header, &zero), 0u);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 16u);
    EXPECT_TRUE(tree(part(3)).empty());
    EXPECT_EQ(host_read(outside + "/precious"), "mine");
    EXPECT_EQ(host_read(hdd + "/raw-partition3.bin"), header);
    ASSERT_EQ(call("NtQueryVolumeInformationFile", {h, IO_IOSB_VA, IO_OUT_VA, 64, 3}), 0u);
    EXPECT_EQ(get32(IO_OUT_VA + 16), 64u);   // the format's cluster size

    // A partition outside the disk's table: the cluster size has nowhere to go and is dropped.
    uint32_t p7 = open_ok("\\Device\\Harddisk0\\Partition7", IO_READ_WRITE, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(write(p7, header, &zero), 0u);
    EXPECT_EQ(host_read(hdd + "/raw-partition7.bin"), header);
    EXPECT_FALSE(nc_io_set_cluster_sectors(7, 64));
    EXPECT_FALSE(nc_io_set_cluster_sectors(-1, 64));
}

TEST_F(IoWrite, AFullHostDiskGivesAnErrorAndKeepsTheFile)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    host_write(part(1, "/save"), "12345678");
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\save", IO_READ_WRITE | IO_DELETE, 1);
    g_nc_host.pwrite = [](int, const void *, size_t, off_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(write(h, "abcd"), 0xC000007Fu);
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC000007Fu);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 0u);
    uint32_t p0 = open_ok("\\Device\\Harddisk0\\Partition0", IO_READ_WRITE, 1, IO_SYNC);
    EXPECT_EQ(write(p0, "raw"), 0xC000007Fu);
    nc_host_calls_reset();

    // A rename the host refuses: an error, and the file keeps its name.
    g_nc_host.rename = [](const char *, const char *) -> int {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(set(h, 10, rename_record("\\Device\\Harddisk0\\Partition1\\moved", false)), 0xC0000022u);
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC0000022u);
    nc_host_calls_reset();
    close_handle(h);
    close_handle(p0);
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"save", "12345678"}}));
}

// A file of the console's disk ends below 4 GiB: an end of file or a write past that (an offset that
// wraps round included) fails as a full disk and leaves the file as it was; up to the bound it works.
TEST_F(IoWrite, AFileStaysBelowFourGiB)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    host_write(part(1, "/save"), "12345678");
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\save", IO_READ_WRITE, 1);
    EXPECT_EQ(set(h, 20, u64(0x100000000ull)), 0xC000007Fu);
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC000007Fu);
    EXPECT_EQ(set(h, 20, u64(0x1C01234567ull)), 0xC000007Fu);
    uint64_t past = 0xFFFFFFFEull, wraps = ~0ull - 3;
    EXPECT_EQ(write(h, "ab", &past), 0xC000007Fu);
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC000007Fu);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 0u);
    EXPECT_EQ(write(h, "abcdef", &wraps), 0xC000007Fu);
    struct stat st;
    ASSERT_EQ(stat(part(1, "/save").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8);

    uint64_t last = 0xFFFFFFFEull;
    EXPECT_EQ(write(h, "z", &last), 0u);   // the last byte a file holds
    ASSERT_EQ(stat(part(1, "/save").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0xFFFFFFFFll);
    EXPECT_EQ(set(h, 20, u64(4)), 0u);
    close_handle(h);
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"save", "1234"}}));
}

TEST_F(IoWrite, QueriesReportHostAndDiscFigures)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    host_write(part(1, "/f"), std::string(5000, 'f'));
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, part(1, "/f").c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(part(1, "/f").c_str(), &st), 0);
    const uint64_t epoch = 116444736000000000ull;
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\f", IO_READ, 1);

    ASSERT_EQ(query(h, 4), 0u);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 40u);
    EXPECT_EQ(get64(IO_OUT_VA + 8), 1000000000ull * 10000000 + epoch);
    EXPECT_EQ(get64(IO_OUT_VA + 16), 1100000000ull * 10000000 + epoch);
    EXPECT_EQ(get32(IO_OUT_VA + 32), 0x80u);
    ASSERT_EQ(query(h, 5), 0u);
    EXPECT_EQ(get64(IO_OUT_VA), 8192u);
    EXPECT_EQ(get64(IO_OUT_VA + 8), 5000u);
    EXPECT_EQ(get32(IO_OUT_VA + 16), 1u);
    ASSERT_EQ(query(h, 6), 0u);
    EXPECT_EQ(get64(IO_OUT_VA), (uint64_t)st.st_ino);
    ASSERT_EQ(query(h, 34), 0u);
    EXPECT_EQ(get64(IO_OUT_VA + 40), 5000u);
    EXPECT_EQ(get32(IO_OUT_VA + 48), 0x80u);
    put_bytes(IO_OUT_VA, std::string(24, 'q'));
    EXPECT_EQ(query(h, 5, 20), 0xC0000023u);
    EXPECT_EQ(guest_bytes(IO_OUT_VA, 24), std::string(24, 'q'));
    EXPECT_EQ(query(h, 9), 0xC0000003u);
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC0000003u);

    uint32_t d = open_ok("\\Device\\Harddisk0\\Partition1", IO_READ, 1, IO_DIR | IO_SYNC);
    ASSERT_EQ(query(d, 5), 0u);
    EXPECT_EQ(guest_bytes(IO_OUT_VA + 21, 1), "\1");
    ASSERT_EQ(query(d, 4), 0u);
    EXPECT_EQ(get32(IO_OUT_VA + 32), 0x10u);

    // The full attributes by name, without a handle left open.
    ASSERT_EQ(call("NtQueryFullAttributesFile", {attrs("\\Device\\Harddisk0\\Partition1\\F"), IO_OUT_VA}), 0u);
    EXPECT_EQ(get64(IO_OUT_VA + 32), 8192u);
    EXPECT_EQ(get64(IO_OUT_VA + 40), 5000u);
    EXPECT_EQ(call("NtQueryFullAttributesFile", {attrs("\\Device\\Harddisk0\\Partition1\\none"), IO_OUT_VA}),
              0xC0000034u);

    // Times set through the handle; 0 leaves one as it is.
    uint64_t t = 1200000000ull * 10000000 + epoch;
    EXPECT_EQ(set(h, 4, std::string(8, 0) + u64(0) + u64(t)), 0u);
    ASSERT_EQ(stat(part(1, "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(set(h, 3, u64(0)), 0xC0000003u);
    EXPECT_EQ(set(h, 21, u64(0)), 0xC0000003u);
}

TEST_F(IoWrite, RenamesFollowTheConsoleRules)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(part(1, "/dir").c_str(), 0755), 0);
    host_write(part(1, "/a"), "A");
    host_write(part(1, "/b"), "B");
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\a", IO_READ_WRITE | IO_DELETE, 1);
    EXPECT_EQ(set(h, 10, rename_record("\\Device\\Harddisk0\\Partition1\\b", false)), 0xC0000035u);
    EXPECT_EQ(set(h, 10, rename_record("\\Device\\Harddisk0\\Partition1\\none\\x", true)), 0xC000003Au);
    EXPECT_EQ(set(h, 10, rename_record("\\Device\\CdRom0\\x", true)), 0xC000003Au);
    std::string deep = "\\Device\\Harddisk0\\Partition1\\" + std::string(600, 'n');
    EXPECT_EQ(set(h, 10, rename_record(deep, true)), 0xC000003Au);   // too long: refused, never cut
    EXPECT_EQ(set(h, 10, rename_record("\\Device\\Harddisk0\\Partition1\\b", true)), 0u);
    EXPECT_EQ(write(h, "+"), 0u);
    // Relative to a folder handle, and into another spelling of the same name.
    uint32_t d = open_ok("\\Device\\Harddisk0\\Partition1\\dir", IO_READ, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(set(h, 10, rename_record("c", false, d)), 0u);
    EXPECT_EQ(set(h, 10, rename_record("\\Device\\Harddisk0\\Partition1\\DIR\\C", false)), 0u);
    ASSERT_EQ(query(h, 34), 0u);
    EXPECT_EQ(get64(IO_OUT_VA + 40), 1u);
    close_handle(h);
    close_handle(d);
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"dir", "/"}, {"dir/C", "+"}}));
}

TEST_F(IoWrite, DeletesByNameAndOnClose)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(part(1, "/full").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(part(1, "/empty").c_str(), 0755), 0);
    host_write(part(1, "/full/x"), "x");
    for (const char *name : {"open", "closed", "flagged", "kept"})
        host_write(part(1, std::string("/") + name), name);
    std::string outside = top + "/outside";
    host_write(outside, "mine");
    ASSERT_EQ(symlink(top.c_str(), part(1, "/up").c_str()), 0);

    // An open file goes at its last close; a closed one at once.
    uint32_t open = open_ok("\\Device\\Harddisk0\\Partition1\\open", IO_READ, 1);
    EXPECT_EQ(delete_name("\\Device\\Harddisk0\\Partition1\\OPEN"), 0u);
    EXPECT_EQ(host_read(part(1, "/open")), "open");
    uint32_t again = 0;
    EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\open", IO_READ, 1, IO_SYNC, &again), 0xC0000056u);
    close_handle(open);
    EXPECT_EQ(delete_name("\\Device\\Harddisk0\\Partition1\\closed"), 0u);
    EXPECT_EQ(delete_name("\\Device\\Harddisk0\\Partition1\\closed"), 0xC0000034u);
    EXPECT_EQ(delete_name("\\Device\\Harddisk0\\Partition1\\full"), 0xC0000022u);
    EXPECT_EQ(delete_name("\\Device\\Harddisk0\\Partition1"), 0xC0000022u);
    EXPECT_EQ(delete_name("\\Device\\CdRom0\\default.xbe"), 0xC0000022u);
    EXPECT_EQ(delete_name("\\??\\Q:\\x"), 0xC0000022u);
    EXPECT_EQ(delete_name("\\Device\\Harddisk0\\Partition1\\up\\outside"), 0xC0000034u);   // never through a link
    EXPECT_EQ(delete_name("\\Device\\Harddisk0\\Partition1\\" + std::string(600, 'k')), 0xC0000033u);

    // The delete flag: files at the close, folders at once when empty, never the partition itself.
    uint32_t flagged = open_ok("\\Device\\Harddisk0\\Partition1\\flagged", IO_READ_WRITE | IO_DELETE, 1);
    EXPECT_EQ(set(flagged, 13, std::string(1, 1)), 0u);
    uint32_t kept = open_ok("\\Device\\Harddisk0\\Partition1\\kept", IO_READ_WRITE | IO_DELETE, 1);
    EXPECT_EQ(set(kept, 13, std::string(1, 1)), 0u);
    EXPECT_EQ(set(kept, 13, std::string(1, 0)), 0u);
    uint32_t full = open_ok("\\Device\\Harddisk0\\Partition1\\full", IO_READ | IO_DELETE, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(set(full, 13, std::string(1, 1)), 0xC0000101u);
    uint32_t empty = open_ok("\\Device\\Harddisk0\\Partition1\\empty", IO_READ | IO_DELETE, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(set(empty, 13, std::string(1, 1)), 0u);
    uint32_t root = open_ok("\\Device\\Harddisk0\\Partition1", IO_READ | IO_DELETE, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(set(root, 13, std::string(1, 1)), 0xC0000022u);
    for (uint32_t h : {flagged, kept, full, empty, root})
        close_handle(h);
    EXPECT_EQ(host_read(outside), "mine");
    std::map<std::string, std::string> left = tree(part(1));
    left.erase("up");
    EXPECT_EQ(left, (std::map<std::string, std::string>{{"full", "/"}, {"full/x", "x"}, {"kept", "kept"}}));
}

// Deleting or renaming takes a file from every handle open on it: only a handle opened for delete may, no
// handle may be without delete sharing, and an open file or a folder with an open file below keeps its name.
TEST_F(IoWrite, DeletesAndRenamesNeedDeleteAccessAndSharing)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(part(1, "/dir").c_str(), 0755), 0);
    host_write(part(1, "/a"), "A");
    host_write(part(1, "/b"), "B");
    host_write(part(1, "/dir/x"), "x");
    const std::string p1 = "\\Device\\Harddisk0\\Partition1\\";
    uint32_t reader = 0, h = 0;
    ASSERT_EQ(create(p1 + "a", IO_READ, 1, IO_SYNC, &reader, NC_SHARE_READ | NC_SHARE_WRITE), 0u);
    EXPECT_EQ(delete_name(p1 + "a"), 0xC0000043u);
    EXPECT_EQ(create(p1 + "a", IO_READ | IO_DELETE, 1, IO_SYNC, &h), 0xC0000043u);
    uint32_t writer = open_ok(p1 + "a", IO_READ_WRITE, 1);
    EXPECT_EQ(set(writer, 13, std::string(1, 1)), 0xC0000022u);
    EXPECT_EQ(get32(IO_IOSB_VA), 0xC0000022u);
    EXPECT_EQ(set(writer, 10, rename_record(p1 + "moved", false)), 0xC0000022u);

    uint32_t b = open_ok(p1 + "b", IO_READ_WRITE | IO_DELETE, 1);
    uint32_t b2 = open_ok(p1 + "b", IO_READ, 1);
    EXPECT_EQ(set(b, 10, rename_record(p1 + "a", true)), 0xC0000022u) << "a is open";
    close_handle(reader);
    close_handle(writer);
    EXPECT_EQ(set(b, 10, rename_record(p1 + "a", true)), 0u);
    NcFile *other = nc_io_file_of(k, b2, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(std::string(other->path), p1 + "a") << "every handle of the file follows its rename";
    EXPECT_EQ(std::string(other->host), part(1, "/a"));

    uint32_t x = open_ok(p1 + "dir\\x", IO_READ, 1);
    uint32_t d = open_ok(p1 + "dir", IO_READ | IO_DELETE, 1, IO_DIR | IO_SYNC);
    EXPECT_EQ(set(d, 10, rename_record(p1 + "dir2", false)), 0xC0000022u);
    close_handle(x);
    EXPECT_EQ(set(d, 10, rename_record(p1 + "dir2", false)), 0u);
    for (uint32_t handle : {b, b2, d})
        close_handle(handle);
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"a", "B"}, {"dir2", "/"}, {"dir2/x", "x"}}));
}

// A gathered write takes whole sectors from the pages its segments name, in their order, and refuses what
// the console refuses (a buffered file, a part of a sector, an offset inside a sector) and records or pages
// that are not there, before any byte reaches the file.
TEST_F(IoWrite, GatheredWritesTakeWholeSectorsFromTheirPages)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    const std::string p1 = "\\Device\\Harddisk0\\Partition1\\";
    uint32_t h = open_ok(p1 + "g.bin", IO_READ_WRITE, 5, IO_SYNC | 0x8);
    uint32_t buffered = open_ok(p1 + "b.bin", IO_READ_WRITE, 5);
    const uint32_t pages = KF_CODE_VA + 0x10000, segs = IO_IN_VA;
    put_bytes(pages, std::string(4096, 'p'));
    put_bytes(pages + 4096, std::string(4096, 'q'));
    put32(segs, pages + 4096);
    put32(segs + 4, pages + 123);   // the page counts, not the offset inside it
    put32(segs + 8, UNMAPPED_VA);
    auto gather = [&](uint32_t file, uint32_t array, uint32_t length, const uint64_t *offset) {
        if (offset)
            put64(IO_WORD_VA, *offset);
        return call("NtWriteFileGather", {file, 0, 0, 0, IO_IOSB_VA, array, length, offset ? IO_WORD_VA : 0u});
    };
    const uint64_t zero = 0, inside = 100, sector = 512;
    EXPECT_EQ(gather(h, segs, 4096 + 512, &zero), 0u);
    EXPECT_EQ(get32(IO_IOSB_VA + 4), 4096u + 512);
    struct Case {
        const char *what;
        uint32_t file, array, length;
        const uint64_t *offset;
        uint32_t status;
    } cases[] = {
        {"a part of a sector", h, segs, 100, &zero, 0xC000000Du},
        {"an offset inside a sector", h, segs, 512, &inside, 0xC000000Du},
        {"a buffered file", buffered, segs, 512, &zero, 0xC000000Du},
        {"an unmapped segment array", h, UNMAPPED_VA, 512, &zero, 0xC0000005u},
        {"a length whose array runs off the mapped pages", h, segs, 0xFFFFFE00u, &zero, 0xC0000005u},
        {"an unmapped page in the third segment", h, segs, 3 * 4096, &sector, 0xC0000005u},
        {"no file", 0x3330, segs, 512, &zero, 0xC0000008u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gather(c.file, c.array, c.length, c.offset), c.status);
    }
    EXPECT_FALSE(k->stop_requested);
    close_handle(h);
    close_handle(buffered);
    EXPECT_EQ(tree(part(1)), (std::map<std::string, std::string>{{"b.bin", ""},
                                                                 {"g.bin", std::string(4096, 'q') + std::string(512, 'p')}}));
}

// IoCreateFile checks its arguments only when asked, and opens the folder that holds an entry, saying
// whether the entry is there.
TEST_F(IoWrite, IoCreateFileChecksWhenAskedAndOpensTheTargetsFolder)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    host_write(part(1, "/here"), "h");
    auto io_create = [&](const std::string &path, uint32_t access, uint32_t share, uint32_t disposition,
                         uint32_t options, uint32_t io_options) {
        put32(IO_HANDLE_VA, 0);
        uint32_t status = call("IoCreateFile", {IO_HANDLE_VA, access, attrs(path), IO_IOSB_VA, 0, 0x80, share,
                                                disposition, options, io_options});
        if (status == 0)
            handles.push_back(get32(IO_HANDLE_VA));
        return status;
    };
    const std::string p1 = "\\Device\\Harddisk0\\Partition1\\";
    struct Case {
        const char *what;
        uint32_t access, share, disposition, options;
        uint32_t checked;   // the status with IO_CHECK_CREATE_PARAMETERS
    } cases[] = {
        {"a good open", IO_READ | 0x100000, 1, 3, IO_SYNC, 0},
        {"disposition 6", IO_READ, 1, 6, 0, 0xC000000Du},
        {"share bit 3", IO_READ, 8, 3, 0, 0xC000000Du},
        {"synchronous without SYNCHRONIZE", IO_READ, 1, 3, IO_SYNC, 0xC000000Du},
        {"both synchronous modes", IO_READ | 0x100000, 1, 3, 0x30, 0xC000000Du},
        {"a folder to overwrite", IO_READ, 1, 5, IO_DIR, 0xC000000Du},
        {"a folder and a file at once", IO_READ, 1, 1, IO_DIR | 0x40, 0xC000000Du},
        {"delete on close without DELETE", IO_READ, 1, 3, 0x1000, 0xC000000Du},
        {"appending without buffering", 0x4, 1, 3, 0x8, 0xC000000Du},
        {"an option bit past the known ones", IO_READ, 1, 3, 0x01000000, 0xC000000Du},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(io_create(p1 + "f", c.access, c.share, c.disposition, c.options, 0x200), c.checked);
    }
    EXPECT_EQ(io_create(p1 + "f", IO_READ, 1, 3, IO_SYNC, 0x100), 0u) << "unchecked, as NtCreateFile";

    for (auto [name, action] : {std::pair<const char *, uint32_t>{"here", 4}, {"gone", 5}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(io_create(p1 + name, IO_READ, 7, 1, IO_SYNC, 0x4), 0u);
        EXPECT_EQ(get32(IO_IOSB_VA + 4), action);
        NcFile *f = nc_io_file_of(k, get32(IO_HANDLE_VA), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->is_dir);
        EXPECT_EQ(std::string(f->path), "\\Device\\Harddisk0\\Partition1");
    }
    EXPECT_EQ(io_create("\\", IO_READ, 7, 1, 0, 0x4), 0xC0000033u) << "the root has no folder above it";
}

// Information by file object, share access records and a port binding, handed what they must not be.
TEST_F(IoWrite, FileObjectsShareRecordsAndPortBindingsThatAreNotThereAreRefused)
{
    ASSERT_EQ(mkdir(part(1).c_str(), 0755), 0);
    uint32_t h = open_ok("\\Device\\Harddisk0\\Partition1\\s.bin");
    uint32_t body = nc_ob_lookup(k, h, nullptr);
    EXPECT_EQ(call("IoQueryFileInformation", {body, 5, 24, IO_OUT_VA, IO_WORD_VA}), 0u);
    EXPECT_EQ(get32(IO_WORD_VA), 24u);
    EXPECT_EQ(call("IoQueryFileInformation", {IO_OUT_VA, 5, 24, IO_OUT_VA, 0}), 0xC0000008u) << "no file object";
    EXPECT_FALSE(k->stop_requested);
    EXPECT_EQ(call("IoQueryFileInformation", {UNMAPPED_VA, 5, 24, IO_OUT_VA, 0}), 0xC0000005u);
    EXPECT_TRUE(k->stop_requested);
    k->stop_requested = false;
    EXPECT_EQ(call("IoQueryFileInformation", {body, 5, 24, UNMAPPED_VA, 0}), 0xC0000005u);
    EXPECT_TRUE(k->stop_requested);

    // Share records: nothing is written when either record is not there.
    const uint32_t sa = IO_OUT_VA + 0x100, fo = IO_OUT_VA + 0x200;
    put_bytes(sa, std::string("\x01\x01\x00\x00\x01\x00\x00", 7));
    put32(fo, 0);
    for (auto args : {std::vector<uint32_t>{1, 1, fo, UNMAPPED_VA, 1}, std::vector<uint32_t>{1, 1, UNMAPPED_VA, sa, 1}}) {
        k->stop_requested = false;
        EXPECT_EQ(call("IoCheckShareAccess", {args[0], args[1], args[2], args[3], args[4]}), 0xC0000005u);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_EQ(guest_bytes(sa, 7), std::string("\x01\x01\x00\x00\x01\x00\x00", 7));
        EXPECT_EQ(get32(fo), 0u);
    }
    // A count at 255 is not wrapped: the open is refused.
    put_bytes(sa, std::string("\xff\xff\x00\x00\xff\x00\x00", 7));
    k->stop_requested = false;
    EXPECT_EQ(call("IoCheckShareAccess", {1, 1, fo, sa, 1}), 0xC000011Fu);
    EXPECT_EQ(guest_bytes(sa, 7), std::string("\xff\xff\x00\x00\xff\x00\x00", 7));
    // A removal never takes a count below 0.
    put_bytes(sa, std::string(7, 0));
    put32(fo, 0x12 << 16);   // ReadAccess and SharedRead
    call("IoRemoveShareAccess", {fo, sa});
    EXPECT_EQ(guest_bytes(sa, 7), std::string(7, 0));
    EXPECT_FALSE(k->stop_requested);

    // A port binding names a port, and a file takes one once.
    uint32_t port = 0;
    ASSERT_EQ(call("NtCreateIoCompletion", {IO_WORD_VA, 0, 0, 0}), 0u);
    port = get32(IO_WORD_VA);
    auto bind = [&](uint32_t handle) { return set(h, 30, std::string((const char *)&handle, 4) + "key!"); };
    EXPECT_EQ(bind(0x3330), 0xC0000008u);
    EXPECT_EQ(bind(h), 0xC0000024u) << "a file's handle is no port";
    EXPECT_EQ(bind(port), 0u);
    EXPECT_EQ(bind(port), 0xC000000Du);
    EXPECT_EQ(get32(body + NC_FILE_OFF_COMPLETION), body + NC_FILE_OFF_PORT);
    EXPECT_EQ(get32(body + NC_FILE_OFF_PORT), nc_ob_lookup(k, port, nullptr));
    nc_ob_close(k, port);
}

// The same from a title's side, run as the user runs it; afterwards its save folder holds exactly what
// it wrote.
TEST(GuestFiles, SaveFolderFromTheTitlesSide)
{
    std::string hdd = testing::TempDir() + "ombrix-guest-hdd-" + std::to_string(getpid());
    nftw(hdd.c_str(), io_fixture_remove, 16, FTW_DEPTH | FTW_PHYS);
    GuestConsole run = guest_console(OMBRIX_GUEST_FILES_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "folder: 0",
                             "save: 0 0 0 size 15 attributes 80",
                             "rename: 0",
                             "list: 0 save.dat size 15",
                             "list end: 80000006",
                             "volume: 0 312501 units of 32 sectors, free 1",
                             "partition: 0 hidden sectors 5633024",
                             "delete: 0 then c0000034",
                             "read-only write: c0000022 c0000022",
                             "guest: main returned 0",
                         }))
        << run.err;
    std::string saves = hdd + "/Partition1/UDATA/4f4d0130";
    std::map<std::string, std::string> want = {{"save.dat", "first save+more"}, {"notes.bak", "n"}}, got;
    DIR *d = opendir(saves.c_str());
    ASSERT_NE(d, nullptr);
    for (struct dirent *e; (e = readdir(d));)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            got[e->d_name] = host_read(saves + "/" + e->d_name);
    closedir(d);
    EXPECT_EQ(got, want);
    nftw(hdd.c_str(), io_fixture_remove, 16, FTW_DEPTH | FTW_PHYS);
}

// A title copies its save over itself while the source is open without write sharing: the copy is refused
// before it truncates anything, and the save keeps its bytes.
TEST(GuestFiles, CopyingAFileOverItselfIsRefusedAndTheSourceKeepsItsBytes)
{
    std::string hdd = guest_console_hdd(false);
    nftw(hdd.c_str(), io_fixture_remove, 16, FTW_DEPTH | FTW_PHYS);
    GuestConsole run = guest_console(OMBRIX_GUEST_SHARING_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "copy over itself: 0 c0000043",
                             "source: 0 the only copy",
                             "delete while open: c0000043",
                             "after the close: 0",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(host_read(hdd + "/Partition1/UDATA/4f4d0131/save.dat"), "the only copy");
    nftw(hdd.c_str(), io_fixture_remove, 16, FTW_DEPTH | FTW_PHYS);
}

// A title's files under random use (every open disposition, writes and reads at offsets, the position and
// the end, ends of file both ways, renames, deletes on close, listings, an overwritten file growing back
// into its old bytes), every status and byte against a model of what the console keeps.
TEST(FilesGuest, RandomUseMatchesWhatTheConsoleKeeps)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_FSSTRESS_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"rounds: 1500, faults: 0", "guest: main returned 0"})) << run.err;
}
