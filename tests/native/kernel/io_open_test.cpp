// Opening files: the statuses and create actions of NtCreateFile over the disc, the volumes and a
// hard-disk partition; names that are too long; overwrites that keep the old bytes aside until the close;
// deletes pending at the last close; the guest file object.
#include "tests/native/kernel/io_file_fixture.h"

#include <sys/stat.h>

#define ST_OK 0u
#define ST_COLLISION 0xC0000035u
#define ST_NAME_INVALID 0xC0000033u

static bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct IoOpen : IoFileFixture {};

TEST_F(IoOpen, StatusesAndActionsOfTheDiscVolumesAndAPartition)
{
    ASSERT_EQ(mkdir(host("Partition1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(host("Partition1/UDATA").c_str(), 0755), 0);
    host_write("Partition1/save.dat", "old");
    struct Case {
        const char *path;
        uint32_t disposition, options, status, action;
    };
    const char *p1 = "\\Device\\Harddisk0\\Partition1\\";
    const std::string long_name(600, 'a');
    const Case cases[] = {
        {"\\Device\\CdRom0\\default.xbe", 5, 0, NC_STATUS_MEDIA_WRITE_PROTECTED, 0},
        {"\\Device\\CdRom0\\default.xbe", 3, 0, ST_OK, 1},
        {"\\??\\D:\\Audio\\French\\intro.wav", 1, 0, ST_OK, 1},
        {"\\??\\D:\\Audio\\Klingon\\intro.wav", 1, 0, NC_STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"\\Device\\CdRom0\\Audio", 1, 0x40, NC_STATUS_FILE_IS_A_DIRECTORY, 0},
        {"\\Device\\CdRom0\\data.bin", 1, 0x1, NC_STATUS_NOT_A_DIRECTORY, 0},
        {"\\Device\\CdRom0", 1, 0, ST_OK, 1},
        {"\\Device\\Foo", 1, 0, NC_STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"\\Device\\Foo\\bar", 1, 0, NC_STATUS_OBJECT_PATH_NOT_FOUND, 0},
        {"\\??\\Q:\\x", 1, 0, NC_STATUS_OBJECT_PATH_NOT_FOUND, 0},
        {"\\Device\\Harddisk0\\Partition0", 1, 0, ST_OK, 1},
        {"\\Device\\Harddisk0\\Partition0\\x", 1, 0, NC_STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"UDATA\\x\\y", 3, 0, NC_STATUS_OBJECT_PATH_NOT_FOUND, 0},
        {"nothere", 1, 0, NC_STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"nothere", 4, 0, NC_STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"new.dat", 2, 0, ST_OK, 2},
        {"new.dat", 2, 0, ST_COLLISION, 0},
        {"SAVE.DAT", 1, 0, ST_OK, 1},
        {"save.dat", 3, 0, ST_OK, 1},
        {"save.dat", 1, 0x1, NC_STATUS_NOT_A_DIRECTORY, 0},
        {"udata", 1, 0x40, NC_STATUS_FILE_IS_A_DIRECTORY, 0},
        {"UDATA\\sub", 3, 0x1, ST_OK, 2},
        {"", 1, 0, ST_OK, 1},
    };
    for (const Case &c : cases) {
        std::string path = c.path;
        if (path.empty() || (path[0] != '\\'))
            path = p1 + path;
        SCOPED_TRACE(path);
        uint32_t handle = 0, action = 99;
        EXPECT_EQ(create(path, c.disposition, c.options, &handle, &action), c.status);
        if (c.status == ST_OK) {
            EXPECT_EQ(action, c.action);
            EXPECT_NE(file(handle), nullptr);
        } else {
            EXPECT_EQ(handle, 0xDEADu) << "the handle word stays untouched";
        }
    }
    EXPECT_TRUE(exists(host("Partition1/new.dat")));
    EXPECT_TRUE(exists(host("Partition1/UDATA/sub")));
}

TEST_F(IoOpen, TooLongNamesAreRefusedNeverCut)
{
    // A name whose first 511 characters would name an existing file must not open it.
    std::string name = "\\??\\D:\\data.bin";
    EXPECT_EQ(create(name + std::string(600 - name.size(), '\\'), 1, 0), ST_NAME_INVALID);
    uint32_t dir = 0;
    ASSERT_EQ(create("\\Device\\CdRom0\\Audio", 1, 0x1, &dir), ST_OK);
    EXPECT_EQ(create(std::string(500, 'x'), 1, 0, nullptr, nullptr, dir), ST_NAME_INVALID) << "joined with the root";
    EXPECT_EQ(create("English\\intro.wav", 1, 0, nullptr, nullptr, dir), ST_OK);
    EXPECT_EQ(create("x", 1, 0, nullptr, nullptr, 0x1234), NC_STATUS_INVALID_HANDLE);
    EXPECT_EQ(create("D:\\data.bin", 1, 0, nullptr, nullptr, 0xFFFFFFFDu), ST_OK);
}

TEST_F(IoOpen, AnOverwriteKeepsTheOldBytesAsideUntilTheClose)
{
    ASSERT_EQ(mkdir(host("Partition1").c_str(), 0755), 0);
    host_write("Partition1/save.dat", "old bytes");
    uint32_t handle = 0, action = 0;
    ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\save.dat", 5, 0, &handle, &action), ST_OK);
    EXPECT_EQ(action, 3u);
    NcFile *f = file(handle);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->old_size, 9u);
    EXPECT_EQ(nc_io_file_size(f), 0u);
    ASSERT_TRUE(f->old_path[0]);
    std::string aside = f->old_path;
    EXPECT_EQ(aside.rfind(root + "/.overwrite/", 0), 0u);
    EXPECT_TRUE(exists(aside));

    nc_io_regrow(f, 0, 3);   // a later write at offset 3 would first bring back "old"
    char back[4] = {};
    EXPECT_EQ(pread(f->fd, back, 3, 0), 3);
    EXPECT_STREQ(back, "old");

    EXPECT_EQ(call("NtClose", {handle}), 0u);
    EXPECT_FALSE(exists(aside));
    EXPECT_TRUE(exists(host("Partition1/save.dat")));
}

TEST_F(IoOpen, ADeletePendingRefusesNewOpensAndRemovesTheFileAtTheLastClose)
{
    ASSERT_EQ(mkdir(host("Partition1").c_str(), 0755), 0);
    host_write("Partition1/gone.dat", "x");
    const char *path = "\\Device\\Harddisk0\\Partition1\\gone.dat";
    uint32_t a = 0, b = 0;
    ASSERT_EQ(create(path, 1, 0, &a), ST_OK);
    ASSERT_EQ(create(path, 1, 0, &b), ST_OK);
    file(a)->del = true;
    EXPECT_EQ(create(path, 1, 0), NC_STATUS_DELETE_PENDING);
    EXPECT_EQ(call("NtClose", {a}), 0u);
    EXPECT_TRUE(exists(host("Partition1/gone.dat"))) << "the other handle takes the delete over";
    EXPECT_TRUE(file(b)->del);
    EXPECT_EQ(call("NtClose", {b}), 0u);
    EXPECT_FALSE(exists(host("Partition1/gone.dat")));
}

TEST_F(IoOpen, TheGuestFileObjectCarriesTypeSlotEventsAndContext)
{
    uint32_t handle = 0, body = 0, index = 0;
    ASSERT_EQ(create("\\Device\\CdRom0\\data.bin", 1, 0x20, &handle), ST_OK);
    NcFile *f = nc_io_file_of(k, handle, &index, &body);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(get32(body) & 0xFFFF, 5u);
    EXPECT_EQ(get32(body + 8), body + 76);
    EXPECT_EQ(get32(body + 72), index);
    EXPECT_EQ(get32(body + 76), f->disc.sector);
    EXPECT_EQ(get32(body + 40) & 0xFF, 1u) << "type-1 event";
    EXPECT_EQ(get32(body + 56) & 0xFF, 0u) << "the completion event";
    EXPECT_EQ(f->kind, NC_FILE_DISC);
    EXPECT_EQ(f->disc.size, IOREAD_DATA_SIZE);
    EXPECT_FALSE(f->async);
    EXPECT_STREQ(f->path, "\\Device\\CdRom0\\data.bin");

    ASSERT_EQ(mkdir(host("Partition1").c_str(), 0755), 0);
    host_write("Partition1/a.dat", "abc");
    ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\a.dat", 1, 0, &handle, nullptr, 0, 0x40000000u), ST_OK);
    f = nc_io_file_of(k, handle, nullptr, &body);
    struct stat st;
    ASSERT_EQ(stat(host("Partition1/a.dat").c_str(), &st), 0);
    EXPECT_EQ(get32(body + 104), (uint32_t)st.st_ino);
    EXPECT_EQ(get32(body + 76), 0u);
    EXPECT_TRUE(f->async);
    EXPECT_TRUE(f->can_write);
    EXPECT_EQ(nc_io_file_size(f), 3u);
}
