/*
 * Checks how a guest path becomes a host file: it is canonicalised with drive letters replaced,
 * split into a device and a remainder, and the remainder is matched against real folders under the
 * hard-disk root. The root, the link table and the timing settings are shared by the whole
 * process, so the fixture sets a new root and then resets the links before each test. The root
 * folder itself is not made at that point; tests that place files by hand make it first, then its
 * parents from the top down. Other tests cover raw partition bytes and device timing, which bypass
 * the path steps.
 */
#include "native/kernel/io_namespace.h"

#include "native/core/props.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The nftw callback. A result other than zero ends the walk, so an entry that can't be removed
// leaves the rest of the tree in place.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

class IoNamespace : public testing::Test {
protected:
    std::string tmp, root;

    void SetUp() override
    {
        // mkdtemp writes the unique name over the six X's in place, so it needs a writable string
        // and not a literal.
        std::string t = testing::TempDir() + "ombrix-io-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        tmp = t;
        root = tmp + "/hdd";
        ASSERT_TRUE(nc_io_set_hdd_root(root.c_str()));
        nc_io_namespace_init();
    }
    // FTW_DEPTH visits a folder's contents before the folder, which remove needs to find empty.
    // FTW_PHYS keeps the walk from following symbolic links, so the links some tests plant are
    // removed themselves and not entered. At most 16 descriptors are held open.
    void TearDown() override { nftw(tmp.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

    // The parent folder must exist already, since fopen makes none. A failed ASSERT leaves only
    // this helper; the calling test carries on.
    void touch(const std::string &rel, const char *text = "x")
    {
        FILE *f = fopen((root + "/" + rel).c_str(), "wb");
        ASSERT_NE(f, nullptr) << rel;
        fputs(text, f);
        fclose(f);
    }
    // Makes one level only, so parents come first. An empty name makes the root itself.
    void folder(const std::string &rel) { ASSERT_EQ(mkdir((root + "/" + rel).c_str(), 0755), 0) << rel; }

    // The refusal text can't be mistaken for a result, because a canonical path begins with a
    // backslash.
    std::string canon(const std::string &path)
    {
        char out[NC_IO_PATH_MAX];
        return nc_io_canon(path.c_str(), out, sizeof out) ? out : "(refused)";
    }
    // Host path relative to the root, with the result code in front.
    std::string host(int partition, const char *rest)
    {
        char out[NC_IO_PATH_MAX];
        int r = nc_io_host_path(partition, rest, out, sizeof out);
        std::string s = std::to_string(r);
        // The path is read only for 0 (just the last component is missing) or 1 (it exists). The
        // root is cut off so that expectations don't depend on the random folder name.
        if (r >= 0)
            s += " " + std::string(out).substr(root.size());
        return s;
    }
};

TEST_F(IoNamespace, CanonicalForms)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\\??\\d:\\Media\\a.xmv", "\\Device\\CdRom0\\Media\\a.xmv"},
        {"\\??\\CdRom0:\\x", "\\??\\CdRom0:\\x"},   // only drive letters resolve
        {"\\??\\Q:\\x", "(refused)"},
        {"\\Device\\Harddisk0\\Partition1\\..\\..\\x", "\\Device\\x"},
        {"\\Device\\Harddisk0\\Partition1\\..\\..\\..\\..\\x", "\\x"},
        {"/Device/Harddisk0/Partition1//UDATA/", "\\Device\\Harddisk0\\Partition1\\UDATA"},
        {"\\..\\..\\..\\etc\\passwd", "\\etc\\passwd"},
        {"\\??\\D:\\..\\..\\Device\\Harddisk0\\Partition2\\x", "\\Device\\Harddisk0\\Partition2\\x"},
        {"a\\.\\b\\.", "\\a\\b"},
        {"", "\\"},
        {"..", "\\"},
        // Too long is refused, never cut to a shorter path that names something else.
        {"\\" + std::string(510, 'a'), "\\" + std::string(510, 'a')},
        {"\\" + std::string(511, 'a'), "(refused)"},
        {"\\??\\D:\\" + std::string(500, 'a'), "(refused)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(canon(c.in), c.out) << c.in;

    // The depth limit applies while components are being added, not to the final path. At full
    // depth, "\e\.." is refused although it would end where it began, while "\..\e" passes because
    // it frees a place first.
    std::string deep;
    for (int i = 0; i < NC_IO_MAX_DEPTH; i++)
        deep += "\\d";
    EXPECT_EQ(canon(deep), deep);
    EXPECT_EQ(canon(deep + "\\e"), "(refused)");
    EXPECT_EQ(canon(deep + "\\e\\.."), "(refused)");
    EXPECT_EQ(canon(deep + "\\..\\e"), deep.substr(0, deep.size() - 2) + "\\e");

    // The terminator counts: "\abcdef" is 7 characters and just fills the 8 bytes, while
    // "\abcdefgh" would need 10.
    char small[8];
    memset(small, '#', sizeof small);
    EXPECT_FALSE(nc_io_canon("\\abcdefgh", small, 8));
    EXPECT_TRUE(nc_io_canon("\\abcdef", small, 8));
    EXPECT_STREQ(small, "\\abcdef");
}

TEST_F(IoNamespace, Devices)
{
    struct Case {
        const char *path;
        int device;
        const char *rest;
    };
    // A device name must match as a whole component, without regard to case. The partition is a
    // single digit followed by the end or a separator, so Partition12 is not partition 1 with "2"
    // left over. The remainder keeps its leading backslash.
    static const Case cases[] = {
        {"\\Device\\CdRom0", NC_IO_DEVICE_DISC, ""},
        {"\\device\\cdrom0\\Media\\x", NC_IO_DEVICE_DISC, "\\Media\\x"},
        {"\\Device\\CdRom0x", NC_IO_DEVICE_NONE, nullptr},
        {"\\Device\\CdRom", NC_IO_DEVICE_NONE, nullptr},
        {"\\device\\harddisk0\\partition1", 1, ""},
        {"\\Device\\Harddisk0\\Partition0\\x", 0, "\\x"},
        {"\\Device\\Harddisk0\\Partition9\\a\\b", 9, "\\a\\b"},
        {"\\Device\\Harddisk0\\Partition12", NC_IO_DEVICE_NONE, nullptr},
        {"\\Device\\Harddisk0\\Partition", NC_IO_DEVICE_NONE, nullptr},
        {"\\Device\\Harddisk0\\PartitionX", NC_IO_DEVICE_NONE, nullptr},
        {"\\Device\\Harddisk0", NC_IO_DEVICE_NONE, nullptr},
        {"\\", NC_IO_DEVICE_NONE, nullptr},
    };
    for (const Case &c : cases) {
        // Cleared for each case so that a pointer left by the previous one can't satisfy the
        // check.
        const char *rest = nullptr;
        EXPECT_EQ(nc_io_device_of(c.path, &rest), c.device) << c.path;
        if (c.rest) {
            ASSERT_NE(rest, nullptr) << c.path;
            EXPECT_STREQ(rest, c.rest) << c.path;
        }
    }
}

TEST_F(IoNamespace, LinkTable)
{
    EXPECT_STREQ(nc_io_link_target("\\??\\d:"), "\\Device\\CdRom0");
    EXPECT_STREQ(nc_io_link_target("\\??\\CDROM0:"), "\\Device\\CdRom0");

    // The export's view: counted strings, canonicalised targets, statuses.
    const char *t = "\\Device\\Harddisk0\\Partition3\\..\\Partition1\\";
    EXPECT_EQ(nc_io_create_link("\\??\\T:", 6, t, strlen(t)), 0u);
    EXPECT_STREQ(nc_io_link_target("\\??\\t:"), "\\Device\\Harddisk0\\Partition1");
    EXPECT_EQ(canon("\\??\\t:\\UDATA"), "\\Device\\Harddisk0\\Partition1\\UDATA");
    // The target reads back with T: already replaced by what T: names.
    EXPECT_EQ(nc_io_create_link("\\??\\U:", 6, "\\??\\T:\\x", 8), 0u);   // through another drive letter
    EXPECT_STREQ(nc_io_link_target("\\??\\U:"), "\\Device\\Harddisk0\\Partition1\\x");
    // Q: has no link, so the target can't be resolved and the status is the one for a bad target,
    // not for a bad name.
    EXPECT_EQ(nc_io_create_link("\\??\\V:", 6, "\\??\\Q:", 6), 0xC000003Au);
    std::string long_name(64, 'n');
    EXPECT_EQ(nc_io_create_link(long_name.data(), long_name.size(), "\\x", 2), 0xC0000033u);
    EXPECT_EQ(nc_io_create_link("", 0, "\\x", 2), 0xC0000033u);
    EXPECT_EQ(nc_io_create_link("\\??\\W:\0zz", 9, "\\x", 2), 0xC0000033u);
    // 256 characters with the backslash, more than a link's target holds; it gets the same status
    // as a target that can't be resolved.
    std::string long_target = "\\" + std::string(255, 't');
    EXPECT_EQ(nc_io_create_link("\\??\\W:", 6, long_target.data(), long_target.size()), 0xC000003Au);

    // Deleting ignores case; a second delete finds nothing.
    EXPECT_EQ(nc_io_delete_link("\\??\\u:", 6), 0u);
    EXPECT_EQ(nc_io_delete_link("\\??\\U:", 6), 0xC0000034u);
    EXPECT_EQ(nc_io_link_target("\\??\\U:"), nullptr);

    // Re-setting a name keeps its slot; the 65th distinct name finds no room.
    NcLink *links = nc_io_links();
    // Points into the table itself, so the same pointer after the change proves that the slot was
    // reused, and reading through it shows the new target.
    const char *slot_before = nc_io_link_target("\\??\\T:");
    ASSERT_TRUE(nc_io_link_set("\\??\\t:", "\\Device\\Harddisk0\\Partition2"));
    EXPECT_EQ(nc_io_link_target("\\??\\T:"), slot_before);
    EXPECT_STREQ(slot_before, "\\Device\\Harddisk0\\Partition2");
    // An empty name marks a free slot. Counting the used ones first lets the next loop fill the
    // table exactly, however many links were there already.
    int used = 0;
    for (int i = 0; i < NC_IO_MAX_LINKS; i++)
        used += links[i].name[0] != 0;
    for (int i = used; i < NC_IO_MAX_LINKS; i++)
        ASSERT_TRUE(nc_io_link_set(("\\??\\L" + std::to_string(i) + ":").c_str(), "\\x"));
    EXPECT_FALSE(nc_io_link_set("\\??\\Full:", "\\x"));
    EXPECT_EQ(nc_io_create_link("\\??\\Full:", 9, "\\x", 2), 0xC000009Au);

    // The launch folder moves D:.
    nc_io_namespace_init();
    // The test never makes Apps on the host: a launch folder is accepted on its path alone. The
    // reset just before frees the full table and puts D: back on the disc.
    ASSERT_TRUE(nc_io_set_launch_dir("\\Device\\Harddisk0\\Partition2\\Apps"));
    EXPECT_EQ(canon("\\??\\D:\\default.xbe"), "\\Device\\Harddisk0\\Partition2\\Apps\\default.xbe");
}

TEST_F(IoNamespace, HostPaths)
{
    struct stat st;
    ASSERT_NE(stat(root.c_str(), &st), 0);
    EXPECT_EQ(host(1, ""), "1 /Partition1");   // the partition folder (and the root) made on first use
    folder("Partition1/UDATA");
    folder("Partition1/UDATA/Abc");
    touch("Partition1/UDATA/Abc/Save.dat");
    // Two names that differ only in case need a host file system that tells them apart; elsewhere
    // the second mkdir would fail.
    folder("Partition1/Dup");
    folder("Partition1/dup");
    struct Case {
        int partition;
        const char *rest;
        const char *result;
    };
    static const Case cases[] = {
        {1, "\\udata\\ABC\\save.DAT", "1 /Partition1/UDATA/Abc/Save.dat"},
        {1, "\\UDATA\\abc", "1 /Partition1/UDATA/Abc"},
        {1, "\\UDATA\\new.bin", "0 /Partition1/UDATA/new.bin"},
        {1, "\\missing\\x", "-1"},
        {1, "\\UDATA\\Abc\\Save.dat\\x", "-1"},   // a file is no folder
        {1, "\\dup", "1 /Partition1/dup"},          // an exact name wins over a case match
        {1, "\\Dup", "1 /Partition1/Dup"},
        {1, "\\..\\..\\x", "-1"},                   // never canonical, refused if passed
        {1, "\\.\\UDATA", "-1"},
        {0, "\\x", "-1"},                           // partition 0 has only raw bytes
        {10, "", "-1"},
        {7, "\\new", "0 /Partition7/new"},          // 6 to 9 map like the others
    };
    for (const Case &c : cases)
        EXPECT_EQ(host(c.partition, c.rest), c.result) << c.partition << c.rest;

    // Too long for the buffer or the host: refused, and nothing is written past the buffer.
    char out[64];
    memset(out, '#', sizeof out);
    // The root adds at least 20 characters and "/Partition1/UDATA/Abc" another 21, so 40 bytes
    // can't hold the result wherever the temporary folder lies. Byte 40 is the first one past the
    // size passed.
    EXPECT_EQ(nc_io_host_path(1, "\\UDATA\\Abc", out, 40), -1);
    EXPECT_EQ(out[40], '#');
    // Longer than the 255 bytes that common host file systems allow for one name. A result of 0
    // would promise a file that can't be created.
    std::string big = "\\" + std::string(300, 'b');
    EXPECT_EQ(host(1, big.c_str()), "-1");
}

// Guest paths never reach a host file outside their partition folder: not by "..", not by drive
// letters, and not through symbolic links someone left inside a partition folder.
TEST_F(IoNamespace, EscapesStayInside)
{
    folder("");
    folder("Partition1");
    folder("Partition1/UDATA");
    touch("Partition1/UDATA/ok.dat");
    // Inside the root but beside the partition folders, so reaching it takes only one step too far
    // up.
    touch("secret.txt");
    ASSERT_EQ(mkdir((tmp + "/outside").c_str(), 0755), 0);
    FILE *f = fopen((tmp + "/outside/secret.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink((tmp + "/outside").c_str(), (root + "/Partition1/Out").c_str()), 0);
    ASSERT_EQ(symlink((tmp + "/outside/secret.txt").c_str(), (root + "/Partition1/UDATA/link.dat").c_str()), 0);
    // The target doesn't exist. A check that followed the link would report a missing file, and
    // creating it would then write into the outside folder.
    ASSERT_EQ(symlink((tmp + "/outside/new.dat").c_str(), (root + "/Partition1/UDATA/dangling.dat").c_str()), 0);
    ASSERT_EQ(nc_io_create_link("\\??\\E:", 6, "\\Device\\Harddisk0\\Partition1", 28), 0u);

    static const char *const paths[] = {
        "\\Device\\Harddisk0\\Partition1\\..\\secret.txt",
        "\\Device\\Harddisk0\\Partition1\\..\\..\\secret.txt",
        "/Device/Harddisk0/Partition1/UDATA/../../../secret.txt",
        "\\Device\\Harddisk0\\Partition1\\UDATA\\..\\..\\..\\..\\..\\..\\secret.txt",
        "\\??\\E:\\..\\secret.txt",
        "\\??\\E:\\..\\..\\..\\outside\\secret.txt",
        "\\Device\\Harddisk0\\Partition1\\Out\\secret.txt",
        "\\Device\\Harddisk0\\Partition1\\out\\SECRET.TXT",
        "\\Device\\Harddisk0\\Partition1\\UDATA\\link.dat",
        "\\Device\\Harddisk0\\Partition1\\UDATA\\dangling.dat",
    };
    char out[NC_IO_PATH_MAX];
    for (const char *p : paths)
        EXPECT_FALSE(nc_io_host_file(p, out, sizeof out)) << p;
    // A symbolic link is no place to create a file either: opening "where it would be" would follow it.
    EXPECT_EQ(host(1, "\\Out\\new.dat"), "-1");
    EXPECT_EQ(host(1, "\\UDATA\\dangling.dat"), "-1");
    EXPECT_EQ(host(1, "\\UDATA\\link.dat"), "-1");

    // Shows that the refusals above don't come from a broken set-up: the same drive and folder
    // give a regular file, in the host's spelling.
    ASSERT_TRUE(nc_io_host_file("\\??\\e:\\udata\\OK.DAT", out, sizeof out));
    EXPECT_EQ(std::string(out), root + "/Partition1/UDATA/ok.dat");
    EXPECT_FALSE(nc_io_host_file("\\??\\E:\\UDATA", out, sizeof out));   // a folder
    EXPECT_FALSE(nc_io_host_file("\\??\\E:", out, sizeof out));          // the partition itself
    // The file is really there and the host-path builder maps partitions 6 to 9, but
    // nc_io_host_file doesn't take this one.
    folder("Partition6");
    touch("Partition6/x.bin");
    EXPECT_FALSE(nc_io_host_file("\\Device\\Harddisk0\\Partition6\\x.bin", out, sizeof out));
}

// The D: drive of a program started from the hard disk: each folder is canonicalised or refused (and D:
// stays where it was), then what "D:\x" reaches.
TEST_F(IoNamespace, LaunchFoldersForTheDDrive)
{
    // Launch folders are held to stricter rules than link targets: "." and ".." are refused even
    // where the result would be a valid folder, as in "Partition1\.". Doubled and trailing
    // separators are merely tidied, and the given letter case is kept. The folder with 230 letters
    // comes to 259 characters, too many for a link.
    struct Case {
        std::string folder;
        const char *d_x;   // canonical "\??\D:\x" afterwards; null = refused, D: still at the disc
    } cases[] = {
        {"\\Device\\Harddisk0\\Partition1\\Apps", "\\Device\\Harddisk0\\Partition1\\Apps\\x"},
        {"\\device\\harddisk0\\partition2", "\\device\\harddisk0\\partition2\\x"},
        {"\\Device\\Harddisk0\\Partition5\\\\Cache\\", "\\Device\\Harddisk0\\Partition5\\Cache\\x"},
        {"\\Device\\CdRom0\\Sub", "\\Device\\CdRom0\\Sub\\x"},
        {"\\Device\\Harddisk0\\Partition1\\Apps/../../..\\Harddisk0\\Partition1\\Apps", nullptr},
        {"\\Device\\Harddisk0\\Partition1\\Apps\\..\\..\\..", nullptr},
        {"\\Device\\Harddisk0\\Partition1\\.", nullptr},
        {"\\Device\\Harddisk0\\Partition1\\a\tb", nullptr},
        {"\\Device\\Harddisk0\\Partition1\\a\x1b[2Jb", nullptr},
        {"\\Device\\Harddisk0\\Partition0", nullptr},   // raw bytes only
        {"\\Device\\Harddisk0\\Partition6\\x", nullptr},
        {"\\Device\\Harddisk0\\Partition12", nullptr},
        {"\\Device\\Harddisk1\\Partition1", nullptr},
        {"\\??\\Q:\\x", nullptr},
        {"relative\\folder", nullptr},
        {"\\Device\\Harddisk0\\Partition1\\" + std::string(230, 'a'), nullptr},   // more than a link holds
        {"\\Device\\Harddisk0\\Partition1\\" + std::string(490, 'a'), nullptr},   // more than a path holds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        // Puts D: back on the disc, so a refused case is compared with a known target and not with
        // the folder an earlier case set.
        nc_io_namespace_init();
        bool ok = false;
        std::string log = capture_stderr([&] { ok = nc_io_set_launch_dir(c.folder.c_str()); });
        EXPECT_EQ(ok, c.d_x != nullptr);
        EXPECT_EQ(canon("\\??\\D:\\x"), c.d_x ? c.d_x : "\\Device\\CdRom0\\x");
        if (!c.d_x) {
            EXPECT_NE(log.find("Morvo-native-io: launch folder "), std::string::npos) << log;
            EXPECT_NE(log.find(" refused: "), std::string::npos) << log;
            // One refused folder holds an escape sequence, which could drive the terminal if the
            // message repeated it unchanged.
            EXPECT_EQ(log.find('\x1b'), std::string::npos) << "control characters reach the log";
        }
    }
}

// The host-path builder is the last guard: whatever reaches it (a link set without canonicalisation, as a
// savestate's link table could), no component leaves the partition folder.
TEST_F(IoNamespace, HostPathsRefuseNamesThatAreNoSingleComponent)
{
    folder("");
    folder("Partition1");
    folder("Partition1/Apps");
    touch("Partition1/Apps/ok.xbe");
    touch("secret.txt");
    // Components are split at backslashes only, so "Apps/../.." arrives as one name. Handed to the
    // host as it stands, the first entry would resolve to the secret.txt made above, outside the
    // partition folder.
    static const char *const rests[] = {
        "\\Apps/../../secret.txt", "\\Apps/..", "\\..", "\\.", "\\Apps\\.", "\\Apps\\\\ok.xbe", "\\Apps\\",
        "\\\\Apps", "\\Apps\\ok\x01.xbe", "\\Apps\\ok\x7f", "\\a\nb", "Apps/ok.xbe",
    };
    for (const char *rest : rests)
        EXPECT_EQ(host(1, rest), "-1") << rest;
    EXPECT_EQ(host(1, "\\Apps\\ok.xbe"), "1 /Partition1/Apps/ok.xbe");
    EXPECT_EQ(host(1, "Apps"), "1 /Partition1/Apps");   // the leading separator may be left out

    // A raw link target holding '/': canonicalisation keeps it inside one component, and the host refuses it.
    ASSERT_TRUE(nc_io_link_set("\\??\\D:", "\\Device\\Harddisk0\\Partition1\\Apps/../.."));
    char out[NC_IO_PATH_MAX];
    EXPECT_FALSE(nc_io_host_file("\\??\\D:\\secret.txt", out, sizeof out));
    char c[NC_IO_PATH_MAX];
    ASSERT_TRUE(nc_io_canon("\\??\\D:\\secret.txt", c, sizeof c));
    const char *rest;
    // The path still counts as lying on partition 1, so the device check doesn't stop it and the
    // refusal has to come from the builder.
    ASSERT_EQ(nc_io_device_of(c, &rest), 1);
    EXPECT_EQ(host(1, rest), "-1");
    struct stat st;
    EXPECT_NE(stat((root + "/Partition1/secret.txt").c_str(), &st), 0);
}

TEST_F(IoNamespace, RawPartitionBytes)
{
    folder("");
    uint8_t buf[512];
    // The filler differs from zero, so the zeros found afterwards must have been written by the
    // read.
    memset(buf, 0x55, sizeof buf);
    ASSERT_TRUE(nc_io_raw_io(3, 0x7FF00, buf, sizeof buf, false));   // no file yet: zeros
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0);

    memset(buf, 0xAB, sizeof buf);
    // The kept part ends at 0x80000. A write of 512 bytes at 0x7FF00 would end at 0x80100, so only
    // the first 0x100 bytes are stored, and the call still succeeds.
    ASSERT_TRUE(nc_io_raw_io(3, 0x7FF00, buf, sizeof buf, true));
    struct stat st;
    std::string file = root + "/raw-partition3.bin";
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x80000);                                  // 256 bytes kept, 256 dropped
    ASSERT_TRUE(nc_io_raw_io(3, 0x90000, buf, sizeof buf, true));    // wholly past the kept part
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x80000);

    memset(buf, 0x55, sizeof buf);
    // Reads across the same end: the stored half comes back and the dropped half reads as zeros.
    ASSERT_TRUE(nc_io_raw_io(3, 0x7FF00, buf, sizeof buf, false));
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(buf[i], i < 256 ? 0xAB : 0) << i;
    ASSERT_TRUE(nc_io_raw_io(3, 0x100, buf, 16, false));             // a hole reads as zeros
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(nc_io_raw_io(10, 0, buf, 16, false));
}

TEST_F(IoNamespace, DeviceTiming)
{
    ASSERT_TRUE(nc_io_set_hdd_root(root.c_str()));
    nc_props_init(tmp.c_str(), nullptr);
    test_env("NC_DEVTIME", nullptr);
    struct Case {
        const char *env;    // null = unset
        const char *prop;   // null = unset
        uint32_t v[4];
    };
    // The sources aren't merged: with "1,2" in the environment the last two values are the
    // defaults, not the property's 9 and 10. Reading stops at the first bad number, so "-1,2"
    // loses its 2 as well, and 99999999999 is bad because it exceeds 32 bits.
    static const Case cases[] = {
        {nullptr, nullptr, {125, 27600, 50, 80000}},
        {"1,2", "7,8,9,10", {1, 2, 50, 80000}},        // the environment first; missing numbers keep defaults
        {nullptr, "7,8,9,10", {7, 8, 9, 10}},
        {"5,x,6", nullptr, {5, 27600, 50, 80000}},      // stops at the first non-number
        {"-1,2", nullptr, {125, 27600, 50, 80000}},
        {"99999999999,2", nullptr, {125, 27600, 50, 80000}},
    };
    for (const Case &c : cases) {
        if (c.env)
            test_env("NC_DEVTIME", c.env);
        else
            test_env("NC_DEVTIME", nullptr);
        nc_win_prop_set("debug.morvo.devtime", c.prop);
        nc_io_set_device_time(true);
        NcDevTime t = nc_io_device_time();
        EXPECT_TRUE(t.on);
        EXPECT_EQ(t.disc_latency_us, c.v[0]) << (c.env ? c.env : "") << "/" << (c.prop ? c.prop : "");
        EXPECT_EQ(t.disc_rate_kbs, c.v[1]);
        EXPECT_EQ(t.hdd_latency_us, c.v[2]);
        EXPECT_EQ(t.hdd_rate_kbs, c.v[3]);
    }
    // The environment and the property outlive the test, so both are cleared and timing is
    // switched off for the tests that follow.
    test_env("NC_DEVTIME", nullptr);
    nc_win_prop_set("debug.morvo.devtime", nullptr);
    nc_io_set_device_time(false);
    EXPECT_FALSE(nc_io_device_time().on);
}

TEST_F(IoNamespace, RootTooLongIsRefused)
{
    // As long as the limit itself, which leaves no byte for the terminator. The refused call must
    // leave the earlier root in force.
    std::string big(NC_IO_ROOT_MAX, 'r');
    EXPECT_FALSE(nc_io_set_hdd_root(big.c_str()));
    EXPECT_EQ(std::string(nc_io_hdd_root()), root);
}
