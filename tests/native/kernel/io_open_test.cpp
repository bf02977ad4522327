// Opening files: the statuses and create actions of NtCreateFile over the disc, the volumes and a
// hard-disk partition; names that are too long; overwrites that keep the old bytes aside until the close;
// deletes pending at the last close; the guest file object.
#include "tests/native/kernel/io_file_fixture.h"

#include <sys/stat.h>

#define ST_OK 0u
#define ST_COLLISION 0xC0000035u
#define ST_NAME_INVALID 0xC0000033u

// Uses lstat, so the directory entry itself is tested: a symbolic link counts as present even when
// its target is gone. An lstat error of another kind, such as a folder that cannot be searched,
// reads as absent too.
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
    // One open and what it must give. The action is compared only when the status is ST_OK, so the
    // 0 in a refused row is a filler.
    struct Case {
        const char *path;
        uint32_t disposition, options, status, action;
    };
    const char *p1 = "\\Device\\Harddisk0\\Partition1\\";
    const std::string long_name(600, 'a');
    // The rows share one partition folder and run in order, so a row can depend on those before
    // it: the first "new.dat" with disposition 2 creates the file (action 2), and the same row
    // again then collides. "SAVE.DAT" and "udata" must find the host's save.dat and UDATA, so
    // names match whatever their case.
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
        // Both start at values a passing call must replace: 99 is no action in the table, and a
        // refused open must bring back 0xDEAD, which create has to supply since this test does
        // not.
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
    // The 15 characters of the name are padded with 585 backslashes to 600. Cut at 511, what
    // remains would still be data.bin followed by separators, so a truncating copy could open the
    // file and hide the error.
    EXPECT_EQ(create(name + std::string(600 - name.size(), '\\'), 1, 0), ST_NAME_INVALID);
    uint32_t dir = 0;
    ASSERT_EQ(create("\\Device\\CdRom0\\Audio", 1, 0x1, &dir), ST_OK);
    // 500 characters are within the limit alone; with the root's 20 (\Device\CdRom0\Audio) and a
    // separator they make 521. The limit therefore has to be checked on the joined name. The next
    // open shows that the same root handle works with a short name.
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
    // Copied out because the path is needed after the close, when the record behind f is no longer
    // this test's to read.
    std::string aside = f->old_path;
    // rfind with position 0 can match only at the start, so this is a prefix test: the old bytes
    // are kept under the fixture's root, in a folder of their own, and not beside the save.
    EXPECT_EQ(aside.rfind(root + "/.overwrite/", 0), 0u);
    EXPECT_TRUE(exists(aside));

    nc_io_regrow(f, 0, 3);   // a later write at offset 3 would first bring back "old"
    char back[4] = {};
    // Reads through the open descriptor at an explicit offset, which leaves the descriptor's own
    // offset alone. The zeroed fourth byte of the buffer ends the string for the comparison below.
    EXPECT_EQ(pread(f->fd, back, 3, 0), 3);
    EXPECT_STREQ(back, "old");

    // The close ends the overwrite: the bytes set aside go, and the new file stays under its name.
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
    // Sets the mark straight in the record of the first handle, so the test covers what opens and
    // closes do with it and not the call that would set it. The second handle has a record of its
    // own, which is why the mark must be handed over at the first close.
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
    // The guest object holds the slot number of the host's record, so the two can be matched from
    // the guest's side. The word at 8 points into the same body, at 76, where a disc file keeps
    // its start sector; for the partition file below that word is 0.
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
    // Options 0 here against 0x20 above is what turns async on, and the write bit in the access
    // mask is what sets can_write.
    ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\a.dat", 1, 0, &handle, nullptr, 0, 0x40000000u), ST_OK);
    f = nc_io_file_of(k, handle, nullptr, &body);
    struct stat st;
    ASSERT_EQ(stat(host("Partition1/a.dat").c_str(), &st), 0);
    // The inode number is cut to 32 bits before the comparison because the guest field is no
    // wider, while st_ino can be.
    EXPECT_EQ(get32(body + 104), (uint32_t)st.st_ino);
    EXPECT_EQ(get32(body + 76), 0u);
    EXPECT_TRUE(f->async);
    EXPECT_TRUE(f->can_write);
    EXPECT_EQ(nc_io_file_size(f), 3u);
}

// Two opens of one hard-disk file: the second gets what the first shares and leaves the first what it
// holds, or fails with a sharing violation before it touches the file.
TEST_F(IoOpen, OpensOfOneFileHonourEachOthersShareAccess)
{
    ASSERT_EQ(mkdir(host("Partition1").c_str(), 0755), 0);
    const uint32_t READ = 0x80100000u, WRITE = 0x40100000u, ATTRS = 0x00100080u, DEL = 0x00010000u;
    const uint32_t R = NC_SHARE_READ, W = NC_SHARE_WRITE, D = NC_SHARE_DELETE, ALL = NC_SHARE_ALL;
    const uint32_t OPEN = 1, SUPERSEDE = 0, OVERWRITE_IF = 5;
    const uint32_t VIOLATION = NC_STATUS_SHARING_VIOLATION;
    // The first open uses OPEN in each case; the disposition and the status belong to the second.
    struct Case {
        const char *what;
        uint32_t access1, share1, access2, share2, disposition, status;
    };
    // Sharing is checked both ways: what the second open wants must be in the first one's share,
    // and what the first holds must be in the second's. READ sharing R against WRITE sharing R | W
    // fails the first half, and WRITE sharing R | W against READ sharing R fails the second. The
    // disposition adds to the access wanted: a supersede counts as a delete, an overwrite as a
    // write even when the mask asks for attributes alone.
    const Case cases[] = {
        {"two readers sharing reads", READ, R, READ, R, OPEN, ST_OK},
        {"a reader that shares nothing", READ, 0, READ, R, OPEN, VIOLATION},
        {"a second reader that will not share the first one's reads", READ, R, READ, 0, OPEN, VIOLATION},
        {"a writer while the reader shares reads only", READ, R, WRITE, R | W, OPEN, VIOLATION},
        {"a writer while the reader shares writes", READ, R | W, WRITE, R | W, OPEN, ST_OK},
        {"a reader that will not share the writer's writes", WRITE, R | W, READ, R, OPEN, VIOLATION},
        {"copying a file over itself (supersede, no sharing)", READ, R, WRITE, 0, SUPERSEDE, VIOLATION},
        {"a supersede deletes: the reader must share delete", READ, R | W, WRITE, ALL, SUPERSEDE, VIOLATION},
        {"a supersede of a file shared for everything", READ, ALL, WRITE, ALL, SUPERSEDE, ST_OK},
        {"an overwrite writes, whatever its access", READ, R, ATTRS, ALL, OVERWRITE_IF, VIOLATION},
        {"attributes only take no part", READ, 0, ATTRS, 0, OPEN, ST_OK},
        {"nor are they refused by others", ATTRS, 0, WRITE, 0, OPEN, ST_OK},
        {"a delete handle while the new one does not share delete", DEL, ALL, READ, R | W, OPEN, VIOLATION},
        {"a delete handle where the reader shares delete", READ, R | D, DEL, R, OPEN, ST_OK},
        {"generic all holds delete", 0x10000000u, ALL, READ, R | W, OPEN, VIOLATION},
        {"maximum allowed holds everything", 0x02000000u, ALL, READ, R | D, OPEN, VIOLATION},
        {"execute is a read", 0x20u, 0, 0x1u, ALL, OPEN, VIOLATION},
        {"append is a write", 0x4u, R, READ, R, OPEN, VIOLATION},
    };
    const std::string path = "\\Device\\Harddisk0\\Partition1\\save.dat";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, since a supersede that succeeds empties the file and the
        // next case compares the contents.
        host_write("Partition1/save.dat", "the save");
        uint32_t first = 0, second = 0xDEAD;
        ASSERT_EQ(create(path, OPEN, 0x20, &first, nullptr, 0, c.access1, c.share1), ST_OK);
        EXPECT_EQ(create(path, c.disposition, 0x20, &second, nullptr, 0, c.access2, c.share2), c.status);
        if (c.status == ST_OK) {
            // Both handles are closed before the next round; one left open would still hold its
            // share access on the same path and change the next result.
            EXPECT_EQ(call("NtClose", {second}), 0u);
        } else {
            EXPECT_EQ(second, 0xDEADu);
            EXPECT_EQ(host_read(host("Partition1/save.dat")), "the save") << "a refused open leaves the file be";
        }
        EXPECT_EQ(call("NtClose", {first}), 0u);
    }
}

// Sharing belongs to the file object: a duplicated handle keeps it, the last close releases it; folders
// share as files do, the read-only disc keeps no share state, and NtOpenFile passes its share mode too.
TEST_F(IoOpen, ShareAccessLastsUntilTheObjectsLastHandleCloses)
{
    ASSERT_EQ(mkdir(host("Partition1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(host("Partition1/dir").c_str(), 0755), 0);
    host_write("Partition1/a.dat", "a");
    const char *a = "\\Device\\Harddisk0\\Partition1\\a.dat";
    uint32_t reader = 0, copy = 0;
    ASSERT_EQ(create(a, 1, 0x20, &reader, nullptr, 0, 0x80100000u, NC_SHARE_READ), ST_OK);
    // The new handle is returned in guest memory; the offset variable is borrowed as the word to
    // receive it.
    ASSERT_EQ(call("NtDuplicateObject", {reader, var(IF_OFFSET), 0}), 0u);
    copy = get32(var(IF_OFFSET));
    EXPECT_EQ(call("NtClose", {reader}), 0u);
    // This writer shares everything, so the refusal can only come from the reader's share mode,
    // kept alive by the duplicate.
    EXPECT_EQ(create(a, 1, 0x20, nullptr, nullptr, 0, 0x40100000u, NC_SHARE_ALL), NC_STATUS_SHARING_VIOLATION);
    EXPECT_EQ(call("NtClose", {copy}), 0u);
    uint32_t writer = 0;
    // Stays open and shares nothing, so that the NtOpenFile call below has something to collide
    // with. That call relies on the attributes block still naming a.dat.
    EXPECT_EQ(create(a, 1, 0x20, &writer, nullptr, 0, 0x40100000u, 0), ST_OK);

    // NtOpenFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, OpenOptions)
    EXPECT_EQ(call("NtOpenFile", {var(IF_HANDLE), 0x80100000u, var(IF_ATTR), var(IF_IOSB), NC_SHARE_ALL, 0x20}),
              NC_STATUS_SHARING_VIOLATION);

    const char *dir = "\\Device\\Harddisk0\\Partition1\\dir";
    uint32_t listing = 0;
    ASSERT_EQ(create(dir, 1, 0x21, &listing, nullptr, 0, 0x00100001u, NC_SHARE_READ | NC_SHARE_WRITE), ST_OK);
    // The mask holds the delete bit 0x00010000, which the listing handle does not share. The open
    // after it asks for the same access as the listing and shares the same, so both fit.
    EXPECT_EQ(create(dir, 1, 0x21, nullptr, nullptr, 0, 0x00110000u, NC_SHARE_ALL), NC_STATUS_SHARING_VIOLATION);
    EXPECT_EQ(create(dir, 1, 0x21, nullptr, nullptr, 0, 0x00100001u, NC_SHARE_READ | NC_SHARE_WRITE), ST_OK);

    const char *disc = "\\Device\\CdRom0\\data.bin";
    // On the partition two readers that share nothing would exclude each other; on the disc both
    // must succeed.
    EXPECT_EQ(create(disc, 1, 0x20, nullptr, nullptr, 0, 0x80100000u, 0), ST_OK);
    EXPECT_EQ(create(disc, 1, 0x20, nullptr, nullptr, 0, 0x80100000u, 0), ST_OK);
}
