// The boot's failures, each with the message the user sees, and the choice of the program to boot.
// Discs with damaged programs are packed here from the demo program.
#include "native/core/machine/core.h"

#include "native/core/le.h"
#include "native/hle/fatal.h"
#include "native/kernel/io_namespace.h"
#include "tests/native/core/vm_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/host_file.h"
#include "tests/support/settings_env.h"
#include "tests/support/spawn.h"

// Static because the tests read it after the boot has returned, even a failed one: disc.fd,
// kernel.boot_path and vm.ram_size. Successive boots reuse the same object.
static NcCore t_core;

class CoreBoot : public testing::Test {
protected:
    // Puts the process-wide boot settings back to a known start, since an earlier test could have
    // changed them. The process id in the folder's name keeps test programs running at the same
    // time apart.
    void SetUp() override
    {
        dir = testing::TempDir() + "core-boot-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/hdd").c_str(), 0755);
        ASSERT_TRUE(nc_io_set_hdd_root((dir + "/hdd").c_str()));
        nc_core_set_dashboard(0);
        nc_core_set_loadstate("");
        test_env("NC_RAM_MB", nullptr);
        hello = host_read<std::vector<uint8_t>>(OMBRIX_GUEST_HELLO_XBE);
        // The tests patch header fields by offset without a bounds check of their own. A fatal
        // failure here keeps the test body from running.
        ASSERT_GT(hello.size(), 0x1000u);
    }
    void TearDown() override
    {
        nc_core_set_dashboard(0);
        test_env("NC_RAM_MB", nullptr);
        spawn_capture("/bin/rm", {"-rf", dir});
    }
    // A disc image whose default.xbe holds these bytes; returns its path.
    std::string disc_with(const std::vector<uint8_t> &xbe)
    {
        // The names are fixed, so a second call within a test replaces the first disc.
        std::string folder = dir + "/disc";
        mkdir(folder.c_str(), 0755);
        host_write(folder + "/default.xbe", xbe);
        std::string iso = dir + "/disc.iso";
        EXPECT_EQ(spawn_capture(MKXDVDFS_PATH, {folder, iso}), 0);
        return iso;
    }
    // Boots with the image at path (none: no disc); returns what the boot logged.
    std::string boot(const char *path, bool *ok)
    {
        // -1 tells the boot that there is no disc. The descriptor isn't closed here: it passes to
        // nc_core_boot, and ANotDiscImageIsClosed checks that a failing boot closes it.
        int fd = path ? open(path, O_RDONLY) : -1;
        return capture_stderr([&] { *ok = nc_core_boot(&t_core, fd); });
    }
    std::string dir;
    std::vector<uint8_t> hello;
};

TEST_F(CoreBoot, FailuresCarryTheBootKindAndTheirText)
{
    std::string text = dir + "/notes.txt";
    host_write(text, std::vector<uint8_t>(64 * 1024, 'x'));
    std::vector<uint8_t> bad = hello;
    // Only the base is changed, so the 1036 in the expected log line is the size of hello's own
    // headers.
    nc_wr32(&bad[HLE_XBE_OFF_BASE], 0x10800);

    struct Case {
        const char *what;
        std::string image;    // "" = no disc
        const char *fatal;
        const char *log;      // a line the boot must have logged; null = none
    };
    const Case cases[] = {
        {"not a disc image", text, "The game's file isn't an Xbox disc image.", nullptr},
        {"no disc", "", "The game's file can't be opened.", nullptr},
        {"no default.xbe", DISC_FIXTURE_IMAGE,
         "The game's program (default.xbe) can't be loaded: it's damaged, or Morvo doesn't support it yet.",
         "xbe: \\default.xbe not on the disc"},
        {"damaged default.xbe", disc_with(bad),
         "The game's program (default.xbe) can't be loaded: it's damaged, or Morvo doesn't support it yet.",
         "xbe: bad header (base 00010800, headers 1036)"},
    };
    for (const Case &c : cases) {
        bool ok = true;
        std::string log = boot(c.image.empty() ? nullptr : c.image.c_str(), &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(nc_hle_fatal_kind(), NC_FATAL_BOOT) << c.what;
        EXPECT_STREQ(nc_hle_fatal(), c.fatal) << c.what;
        // A missing and a damaged default.xbe give the user the same text; only the log line tells
        // the two apart.
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        }
    }
    // The application said why it has no disc: the message names the file and the host's reason.
    nc_core_set_disc_error("/games/lost.iso", "No such file or directory");
    bool ok = true;
    boot(nullptr, &ok);
    // The setting outlasts the boot, so it is cleared or later boots without a disc would name
    // this file too.
    nc_core_set_disc_error(nullptr, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(nc_hle_fatal(), "The game's file can't be opened: /games/lost.iso (No such file or directory).");
}

TEST_F(CoreBoot, ANotDiscImageIsClosed)
{
    std::string text = dir + "/notes.txt";
    host_write(text, std::vector<uint8_t>(64 * 1024, 'x'));
    // Opened here and not through boot(), because the number is needed afterwards: F_GETFD gives
    // -1 for a closed descriptor.
    int fd = open(text.c_str(), O_RDONLY);
    bool ok = true;
    capture_stderr([&] { ok = nc_core_boot(&t_core, fd); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(t_core.disc.fd, -1);
}

TEST_F(CoreBoot, TheDashboardMissingOrDamaged)
{
    nc_core_set_dashboard(1);
    bool ok = true;
    boot(nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(nc_hle_fatal(), "The dashboard isn't installed: its files (xboxdash.xbe and its folders) go on the "
                                 "hard disk's C: drive.");
    EXPECT_STREQ(t_core.kernel.boot_path, "\\Device\\Harddisk0\\Partition2\\xboxdash.xbe");

    mkdir((dir + "/hdd/Partition2").c_str(), 0755);
    // The file is found now but cut to 383 bytes, so the message changes from "isn't installed" to
    // "can't be loaded" and names xboxdash.xbe instead of default.xbe.
    host_write(dir + "/hdd/Partition2/xboxdash.xbe", std::vector<uint8_t>(hello.begin(), hello.begin() + 383));
    boot(nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(nc_hle_fatal(),
                 "The game's program (xboxdash.xbe) can't be loaded: it's damaged, or Morvo doesn't support it yet.");
}

TEST_F(CoreBoot, OnlyNcRamMb128GivesTheLargerConsole)
{
    // 0x4000000 is 64 MiB and 0x8000000 is 128 MiB. Other numbers aren't rounded or clamped: 256
    // gives 64 MiB, just as text that is no number does.
    const struct {
        const char *value;
        uint32_t size;
    } cases[] = {{nullptr, 0x4000000}, {"64", 0x4000000}, {"256", 0x4000000}, {"lots", 0x4000000}, {"128", 0x8000000}};
    for (const auto &c : cases) {
        if (c.value)
            test_env("NC_RAM_MB", c.value);
        else
            test_env("NC_RAM_MB", nullptr);
        bool ok = true;
        boot(nullptr, &ok);   // fails after the address space exists: no disc
        EXPECT_EQ(t_core.vm.ram_size, c.size) << (c.value ? c.value : "unset");
    }
}

TEST_F(CoreBoot, ATitleUpdateOfTheSameTitleBootsAnOtherTitleDoesNot)
{
    std::string iso = disc_with(hello);
    std::string folder = dir + "/hdd/Partition1/TDATA/4f4d0001/$u";
    spawn_capture("/bin/mkdir", {"-p", folder});
    // The header holds the certificate's address in memory; less the base it is an offset into the
    // file. A base of 0x10000 and an address of 0x10178 would give 0x178.
    uint32_t cert = nc_rd32(&hello[HLE_XBE_OFF_CERTIFICATE]) - nc_rd32(&hello[HLE_XBE_OFF_BASE]);

    std::vector<uint8_t> update = hello;
    nc_wr32(&update[cert + HLE_XBE_CERT_VERSION], 2);
    host_write(folder + "/default.xbe", update);
    bool ok;
    // The test doesn't check ok: the log and boot_path show which program was chosen, whatever
    // became of the boot afterwards.
    std::string log = boot(iso.c_str(), &ok);
    EXPECT_NE(log.find("title update: \\Device\\Harddisk0\\Partition1\\TDATA\\4f4d0001\\$u\\default.xbe (version 2, "
                       "the disc's 0) boots for \\default.xbe"),
              std::string::npos)
        << log;
    EXPECT_STREQ(t_core.kernel.boot_path, "\\Device\\Harddisk0\\Partition1\\TDATA\\4f4d0001\\$u\\default.xbe");

    // The version stays 2 and the folder stays 4f4d0001, so the title in the update's certificate
    // is the only reason left to refuse it.
    nc_wr32(&update[cert + HLE_XBE_CERT_TITLE_ID], 0x4F4D0002);
    host_write(folder + "/default.xbe", update);
    log = boot(iso.c_str(), &ok);
    EXPECT_NE(log.find("not this title's newer version (title 4f4d0002 version 2, the disc's 4f4d0001 0): the disc's "
                       "boots"),
              std::string::npos)
        << log;
    // Empty stands for the disc's own default.xbe; the path from the first boot must not survive
    // in t_core.
    EXPECT_STREQ(t_core.kernel.boot_path, "");
}
