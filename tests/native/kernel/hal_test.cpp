#include "native/kernel/hal.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "native/core/disc.h"
#include "native/kernel/eeprom.h"
#include "native/kernel/io_namespace.h"
#include "tests/native/core/vm_probe.h"
#include "tests/native/kernel/kernel_fixture.h"
#include "tests/support/debug_lines.h"
#include "tests/support/host_file.h"
#include "tests/support/spawn.h"

#define PAGE_VA (KF_CODE_VA + 0x1000)   // the title's launch data page
#define OUT_VA (KF_CODE_VA + 0x3000)    // result words of the exports

struct Hal : KernelFixture {
    std::string top, hdd, relaunch_bin;

    void SetUp() override
    {
        top = testing::TempDir() + "ombrix-hal-" + std::to_string(getpid());
        hdd = top + "/hdd";
        relaunch_bin = top + "/relaunch.bin";
        mkdir(top.c_str(), 0755);
        mkdir(hdd.c_str(), 0755);
        ASSERT_TRUE(nc_io_set_hdd_root(hdd.c_str()));
        unlink(relaunch_bin.c_str());
        rmdir(relaunch_bin.c_str());
        nc_eeprom_reset();
        KernelFixture::SetUp();
    }

    void TearDown() override
    {
        nc_eeprom_reset();
        std::filesystem::remove_all(top);
    }

    // Runs a bound export on the fixture's frame, whose stack holds a call from KF_CALLER.
    uint64_t call(const char *name, std::initializer_list<uint32_t> words)
    {
        return call_export(name, words);
    }

    // The title's launch data page: type, path, first data word; LaunchDataPage points at it.
    void launch_page(uint32_t type, const char *path, uint32_t data)
    {
        static uint8_t page[NC_LAUNCH_PAGE];
        for (uint32_t i = 0; i < sizeof page; i++)
            page[i] = (uint8_t)(i * 7);
        memcpy(page, &type, 4);
        memset(page + NC_LAUNCH_PATH, 0, NC_LAUNCH_PATH_MAX);
        memcpy(page + NC_LAUNCH_PATH, path, strlen(path));
        memcpy(page + NC_LAUNCH_DATA, &data, 4);
        ASSERT_TRUE(nc_guest_write(k->vm, PAGE_VA, page, sizeof page));
        put32(nc_kernel_data_export(k, "LaunchDataPage"), PAGE_VA);
    }

    std::string guest_page()
    {
        std::string s(NC_LAUNCH_PAGE, 0);
        EXPECT_TRUE(nc_guest_read(k->vm, PAGE_VA, s.data(), s.size()));
        return s;
    }
};

// Launch paths come from a title or from relaunch.bin: each is canonicalised or refused, never cut and
// never handed on with a name that could leave its folder on the host.
TEST(LaunchXbe, PathsOfTheLaunchPage)
{
    const std::string long_name(480, 'n');
    // 511 characters; the separator inserted after the device makes 512
    const std::string at_limit = "\\Device\\CdRom0" + std::string(511 - 14, 'n');
    struct Case {
        std::string path;
        const char *xbe;   // null = refused
        const char *why;   // the refusal's reason, or null
    } cases[] = {
        {"\\Device\\CdRom0;second.xbe", "\\Device\\CdRom0\\second.xbe", nullptr},
        {"\\device\\cdrom0\\Sub;Game.xbe", "\\device\\cdrom0\\Sub\\Game.xbe", nullptr},
        {"\\Device\\Harddisk0\\Partition2;xboxdash.xbe", "\\Device\\Harddisk0\\Partition2\\xboxdash.xbe", nullptr},
        {"\\Device\\CdRom0x.xbe", "\\Device\\CdRom0\\x.xbe", nullptr},
        {"\\Device\\Harddisk0\\Partition5\\a;b.xbe", "\\Device\\Harddisk0\\Partition5\\a\\b.xbe", nullptr},
        {"\\Device\\Harddisk0\\Partition3\\cache;b.xbe", "\\Device\\Harddisk0\\Partition3\\cache\\b.xbe", nullptr},
        {"\\Device\\CdRom0\\\\Sub\\;x.xbe", "\\Device\\CdRom0\\Sub\\x.xbe", nullptr},   // empty components close up
        {"\\Device\\Harddisk0\\Partition6;x.xbe", nullptr, "no program on the disc"},
        {"\\Device\\Harddisk0\\Partition0;x.xbe", nullptr, "no program on the disc"},
        {"\\Device\\CdRom0", nullptr, "no program after the device"},
        {"\\Device\\CdRom0;", nullptr, "no program after the device"},
        {"D:\\default.xbe", nullptr, "no program on the disc"},
        {"", nullptr, "no program on the disc"},
        // A folder component with '/' in it: on the host it would be a path of its own.
        {"\\Device\\Harddisk0\\Partition1\\Apps/../../..\\Harddisk0\\Partition1\\Apps;default.xbe", nullptr,
         "holds '/'"},
        {"\\Device\\CdRom0/next.xbe", nullptr, "holds '/'"},
        {"\\Device\\Harddisk0\\Partition1\\..\\..\\Harddisk0\\Partition1;x.xbe", nullptr, "'.' or '..'"},
        {"\\Device\\Harddisk0\\Partition1\\Apps\\..;x.xbe", nullptr, "'.' or '..'"},
        {"\\Device\\Harddisk0\\Partition1\\.\\Apps;x.xbe", nullptr, "'.' or '..'"},
        {"\\Device\\Harddisk0\\Partition1;..", nullptr, "'.' or '..'"},
        // Out of the partitions: ".." above the device leads into another one.
        {"\\Device\\CdRom0\\..\\Harddisk0\\Partition0;x.xbe", nullptr, "'.' or '..'"},
        {"\\Device\\Harddisk0\\Partition1\\a\x01b;x.xbe", nullptr, "control character"},
        {"\\Device\\Harddisk0\\Partition1\\a\nb;x.xbe", nullptr, "control character"},
        {"\\Device\\Harddisk0\\Partition1\\a\x7f;x.xbe", nullptr, "control character"},
        {"\\Device\\CdRom0;" + long_name, nullptr, "does not fit"},   // fits the page, not the buffer below
        {at_limit, nullptr, "longer than 511"},
    };
    uint8_t page[NC_LAUNCH_PAGE] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_LT(c.path.size(), NC_LAUNCH_PATH_MAX);
        memset(page + NC_LAUNCH_PATH, 0, NC_LAUNCH_PATH_MAX);
        memcpy(page + NC_LAUNCH_PATH, c.path.data(), c.path.size());
        char xbe[256] = "";
        const char *why = nullptr;
        bool ok = nc_kernel_launch_xbe(page, xbe, sizeof xbe, &why);
        EXPECT_EQ(ok, c.xbe != nullptr);
        if (c.xbe) {
            EXPECT_STREQ(xbe, c.xbe);
        } else {
            ASSERT_NE(why, nullptr);
            EXPECT_NE(strstr(why, c.why), nullptr) << why;
        }
    }

    // An embedded NUL ends the path, as on the console; a path with no terminator in its 520 bytes
    // names nothing.
    memset(page + NC_LAUNCH_PATH, 0, NC_LAUNCH_PATH_MAX);
    memcpy(page + NC_LAUNCH_PATH, "\\Device\\CdRom0;a.xbe\0/../../x", 30);
    char xbe[1024];
    EXPECT_TRUE(nc_kernel_launch_xbe(page, xbe, sizeof xbe));
    EXPECT_STREQ(xbe, "\\Device\\CdRom0\\a.xbe");
    memset(page + NC_LAUNCH_PATH, 'a', NC_LAUNCH_PATH_MAX);
    memcpy(page + NC_LAUNCH_PATH, "\\Device\\CdRom0;", 15);
    EXPECT_FALSE(nc_kernel_launch_xbe(page, xbe, sizeof xbe));
}

TEST_F(Hal, QuickRebootRelaunchesThroughRelaunchBin)
{
    launch_page(7, "\\Device\\CdRom0;second.xbe", 0x1234);
    call("HalReturnToFirmware", {2});
    EXPECT_STREQ(k->stop_message, "relaunch into \\Device\\CdRom0\\second.xbe (launch type 7)");
    EXPECT_EQ(k->relaunch, 1);
    EXPECT_EQ(k->to_firmware, 0);
    EXPECT_EQ(host_read(relaunch_bin), guest_page());
    struct stat st;
    EXPECT_NE(stat((top + "/kept.bin").c_str(), &st), 0);   // nothing kept, no file

    // The next boot reads it back whole, deletes it, and the new title gets the same bytes.
    uint8_t page[NC_LAUNCH_PAGE];
    ASSERT_TRUE(nc_kernel_relaunch_take(page));
    EXPECT_EQ(std::string((char *)page, sizeof page), guest_page());
    EXPECT_NE(stat(relaunch_bin.c_str(), &st), 0);
    put32(nc_kernel_data_export(k, "LaunchDataPage"), 0);
    nc_kernel_launch_page_restore(k, page);
    uint32_t restored = get32(nc_kernel_data_export(k, "LaunchDataPage"));
    ASSERT_NE(restored, 0u);
    EXPECT_EQ(restored % NC_LAUNCH_PAGE, 0u);
    EXPECT_EQ(memcmp((void *)(uintptr_t)restored, page, sizeof page), 0);
}

TEST_F(Hal, OtherRoutinesAndUnusablePagesReturnToTheFirmware)
{
    struct Case {
        uint32_t routine;
        uint32_t type;
        const char *path;   // null = no launch page
        uint32_t data;
        const char *stop;
    } cases[] = {
        {1, 0, "\\Device\\CdRom0;second.xbe", 0,
         "title returned to the firmware (routine 1, launch path \\Device\\CdRom0;second.xbe)"},
        {2, 0, nullptr, 0, "title returned to the firmware (routine 2)"},
        {2, 0, "\\Device\\Harddisk0\\Partition1;missing.xbe", 0,
         "title returned to the firmware (routine 2, launch path \\Device\\Harddisk0\\Partition1;missing.xbe)"},
        {2, 1, "", 0, "title returned to the firmware (routine 2, launch path )"},   // dashboard, reason 0
        {2, 0, "\\Device\\Harddisk0\\Partition2;xboxdash.xbe", 3,
         "title returned to the firmware (routine 2, launch path \\Device\\Harddisk0\\Partition2;xboxdash.xbe)"},
    };
    mkdir((hdd + "/Partition2").c_str(), 0755);
    host_write(hdd + "/Partition2/xboxdash.xbe", "XBEH");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stop);
        k->stop_message[0] = 0;
        k->to_firmware = 0;
        if (c.path)
            launch_page(c.type, c.path, c.data);
        else
            put32(nc_kernel_data_export(k, "LaunchDataPage"), 0);
        call("HalReturnToFirmware", {c.routine});
        EXPECT_STREQ(k->stop_message, c.stop);
        EXPECT_EQ(k->to_firmware, 1);
        EXPECT_EQ(k->relaunch, 0);
        struct stat st;
        EXPECT_NE(stat(relaunch_bin.c_str(), &st), 0);
    }
}

TEST_F(Hal, ADashboardLaunchWithAReasonRelaunchesTheDashboard)
{
    mkdir((hdd + "/Partition2").c_str(), 0755);
    host_write(hdd + "/Partition2/xboxdash.xbe", "XBEH");
    launch_page(1, "", 5);
    call("HalReturnToFirmware", {2});
    EXPECT_STREQ(k->stop_message, "relaunch into \\Device\\Harddisk0\\Partition2\\xboxdash.xbe (launch type 1)");
    std::string bin = host_read(relaunch_bin);
    ASSERT_EQ(bin.size(), NC_LAUNCH_PAGE);
    EXPECT_STREQ(bin.c_str() + NC_LAUNCH_PATH, "\\Device\\Harddisk0\\Partition2;xboxdash.xbe");
    EXPECT_EQ(bin.substr(NC_LAUNCH_DATA), guest_page().substr(NC_LAUNCH_DATA));   // the reason travels
}

TEST_F(Hal, ARelaunchThatCantBeWrittenReturnsToTheFirmware)
{
    ASSERT_EQ(mkdir(relaunch_bin.c_str(), 0755), 0);   // a folder where the file goes
    launch_page(0, "\\Device\\CdRom0;second.xbe", 0);
    std::string log = capture_stderr([&] { call("HalReturnToFirmware", {2}); });
    EXPECT_NE(log.find("Morvo-native: relaunch: can't write " + hdd + "/../relaunch.bin\n"), std::string::npos) << log;
    EXPECT_EQ(k->relaunch, 0);
    EXPECT_EQ(k->to_firmware, 1);
    EXPECT_STREQ(k->stop_message, "title returned to the firmware (routine 2, launch path \\Device\\CdRom0;second.xbe)");
}

TEST_F(Hal, RelaunchBinIsTakenOnlyWhenExactlyOnePage)
{
    uint8_t page[NC_LAUNCH_PAGE];
    struct stat st;
    for (size_t size : {(size_t)0, (size_t)NC_LAUNCH_PAGE - 1, (size_t)NC_LAUNCH_PAGE + 1, (size_t)3 * NC_LAUNCH_PAGE}) {
        SCOPED_TRACE(size);
        host_write(relaunch_bin, std::string(size, 'x'));
        EXPECT_FALSE(nc_kernel_relaunch_take(page));
        EXPECT_NE(stat(relaunch_bin.c_str(), &st), 0);   // deleted whatever it held
    }
    EXPECT_FALSE(nc_kernel_relaunch_take(page));   // none there
    ASSERT_EQ(mkdir(relaunch_bin.c_str(), 0755), 0);
    EXPECT_FALSE(nc_kernel_relaunch_take(page));
    ASSERT_EQ(mkfifo(relaunch_bin.c_str(), 0644), 0);   // the folder went; a FIFO must not block the boot
    EXPECT_FALSE(nc_kernel_relaunch_take(page));
    host_write(relaunch_bin, std::string(NC_LAUNCH_PAGE, 'y'));
    EXPECT_TRUE(nc_kernel_relaunch_take(page));
    EXPECT_EQ(page[NC_LAUNCH_PAGE - 1], 'y');
}

TEST_F(Hal, StopsNameTheirCause)
{
    call("HalInitiateShutdown", {});
    EXPECT_STREQ(k->stop_message, "title shut the console down");
    EXPECT_EQ(k->to_firmware, 1);
    call("KeBugCheckEx", {0xDEAD, 1, 2, 3, 4});
    EXPECT_STREQ(k->stop_message, "KeBugCheckEx(0000dead, 00000001, 00000002, 00000003, 00000004) from 00301234");
    std::string log = capture_stderr([&] { call("DbgBreakPoint", {}); });
    EXPECT_EQ(log, "Morvo-native-dbg: DbgBreakPoint from 00301234\n");
}

// The SMC's power and reset control (command 2): power-off and reset stop the guest with their cause;
// other values, commands and devices are taken and do nothing.
TEST_F(Hal, TheSmcsPowerOffAndResetStopTheGuest)
{
    const struct {
        uint32_t address, command, value;
        const char *stop;   // null: the guest goes on
        uint8_t to_firmware, reset;
    } cases[] = {
        {0x20, 2, 0x80, "the title powered the console off", 1, 0},
        {0x20, 2, 0x01, "the title reset the console", 0, 1},
        {0x20, 2, 0x40, "the title reset the console", 0, 1},   // a power cycle
        {0x20, 2, 0x00, nullptr, 0, 0},
        {0x20, 7, 0x80, nullptr, 0, 0},                          // the LED
        {0x54, 2, 0x80, nullptr, 0, 0},                          // another device
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " " << c.command << " " << c.value);
        k->stop_requested = false;
        k->stop_message[0] = 0;
        k->to_firmware = k->reset = 0;
        EXPECT_EQ(call("HalWriteSMBusValue", {c.address, c.command, 0, c.value}), 0u);
        EXPECT_EQ(k->stop_requested, c.stop != nullptr);
        EXPECT_STREQ(k->stop_message, c.stop ? c.stop : "");
        EXPECT_EQ(k->to_firmware, c.to_firmware);
        EXPECT_EQ(k->reset, c.reset);
    }
}

TEST_F(Hal, SmbusTrayAndAvAnswers)
{
    uint32_t answers[4];
    for (uint32_t &c : answers) {
        call("HalReadSMBusValue", {0x21, 1, 0, OUT_VA});
        c = get32(OUT_VA);
    }
    EXPECT_EQ(std::string(answers, answers + 4), "P01P");

    struct Case {
        uint32_t address, command;
        NcDisc *disc;
        uint32_t value;
    };
    NcDisc disc = {};
    disc.fd = 5;
    NcDisc closed = {};
    closed.fd = -1;
    const Case cases[] = {
        {0x20, 3, nullptr, 0x40}, {0x20, 3, &closed, 0x40}, {0x20, 3, &disc, 0x60},
        {0x20, 4, nullptr, 1},    {0x20, 9, nullptr, 0},    {0x54, 3, nullptr, 0},
    };
    for (const Case &c : cases) {
        k->disc = c.disc;
        put32(OUT_VA, 0xFFFFFFFF);
        EXPECT_EQ(call("HalReadSMBusValue", {c.address, c.command, 0, OUT_VA}), 0u);
        EXPECT_EQ(get32(OUT_VA), c.value) << c.address << " " << c.command;
    }
    k->disc = &disc;
    put32(OUT_VA + 4, 9);
    call("HalReadSMCTrayState", {OUT_VA, OUT_VA + 4});
    EXPECT_EQ(get32(OUT_VA), 0x60u);
    EXPECT_EQ(get32(OUT_VA + 4), 0u);
    k->disc = nullptr;
    EXPECT_EQ(call("HalReadSMBusValue", {0x20, 1, 0, 0}), 0u);   // no value pointer: nothing written

    // The AV pack the user chose reaches both the SMC and the encoder's option 6.
    const struct {
        int32_t pack;
        uint32_t smc, option6;
    } packs[] = {{1, 6, 1}, {2, 4, 6}, {3, 0, 3}, {4, 2, 5}, {0, 1, 4}};
    for (const auto &p : packs) {
        nc_eeprom_reset();
        nc_kernel_set_video(0x00450ABC, p.pack);
        call("HalReadSMBusValue", {0x20, 4, 0, OUT_VA});
        EXPECT_EQ(get32(OUT_VA), p.smc);
        std::string log = capture_stderr([&] { call("AvSendTVEncoderOption", {0xFD000000, 6, 0, OUT_VA}); });
        EXPECT_EQ(get32(OUT_VA), (0x00400100u & 0x00C00F00u) | 0x00450000u | p.option6) << p.pack;
    }
    put32(OUT_VA, 0xFFFFFFFF);
    call("AvSendTVEncoderOption", {0xFD000000, 9, 0, OUT_VA});
    EXPECT_EQ(get32(OUT_VA), 0u);

    EXPECT_EQ(call("AvGetSavedDataAddress", {}), 0u);
    call("AvSetSavedDataAddress", {0xF0040000});
    EXPECT_EQ(call("AvGetSavedDataAddress", {}), 0xF0040000u);
    EXPECT_EQ(nc_kernel_av_saved(), 0xF0040000u);
}

TEST_F(Hal, PciDpcAndPlainAnswers)
{
    std::vector<uint8_t> ff(300, 0xFF);
    ASSERT_TRUE(nc_guest_write(k->vm, OUT_VA, ff.data(), ff.size()));
    capture_stderr([&] { call("HalReadWritePCISpace", {0, 1, 0x10, OUT_VA, 8, 0}); });
    EXPECT_EQ(get32(OUT_VA), 0u);
    EXPECT_EQ(get32(OUT_VA + 4), 0u);
    EXPECT_EQ(get32(OUT_VA + 8), 0xFFFFFFFFu);
    std::string log = capture_stderr([&] { call("HalReadWritePCISpace", {0, 1, 0, OUT_VA, 0x10000000, 0}); });
    EXPECT_NE(log.find("Morvo-native: hal: a guest value fails PCI length; dropped\n"), std::string::npos) << log;
    EXPECT_EQ(get32(OUT_VA + 8), 0xFFFFFFFFu);

    ASSERT_TRUE(nc_guest_write(k->vm, OUT_VA, ff.data(), 32));
    call("KeInitializeDpc", {OUT_VA, 0x00012345, 0xC0FFEE});
    uint8_t dpc[32];
    ASSERT_TRUE(nc_guest_read(k->vm, OUT_VA, dpc, sizeof dpc));
    const uint8_t want[32] = {19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x45, 0x23, 0x01, 0, 0xEE, 0xFF, 0xC0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(dpc, want, sizeof dpc), 0);

    EXPECT_EQ(call("FscGetCacheSize", {}), 16u);
    for (const char *name : {"HalRegisterShutdownNotification", "HalIsResetOrShutdownPending", "HalEnableSecureTrayEject", "FscSetCacheSize", "KeStallExecutionProcessor",
                             "KeSaveFloatingPointState", "KeRestoreFloatingPointState", "PhyGetLinkState"})
        EXPECT_EQ(call(name, {1, 2, 3, 4}), 0u) << name;
    EXPECT_FALSE(k->stop_requested);
}

// ---- a title relaunching another on its disc, as the user runs the program

// Runs "ombrix <image> console <words> hdd=<hdd>" and returns its "Morvo-native-dbg" lines; the whole
// standard error goes to err.
static std::vector<std::string> run_console(const std::vector<std::string> &words, const std::string &hdd,
                                            std::string *err, const char *iso = OMBRIX_GUEST_RELAUNCH_DISC_ISO)
{
    std::vector<std::string> args = {iso, "console"};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back("hdd=" + hdd);
    spawn_capture(OMBRIX_PATH, args, err);
    return guest_debug_lines(*err);
}

// The first program keeps memory and relaunches; the program executes itself again in place with the
// word "relaunch" (same process), and the second program on the disc finds the launch data and the kept
// memory.
TEST(HalGuest, ATitleRelaunchesIntoTheNextProgramOnItsDisc)
{
    std::string top = testing::TempDir() + "ombrix-relaunch-" + std::to_string(getpid()), hdd = top + "/hdd";
    mkdir(top.c_str(), 0755);
    mkdir(hdd.c_str(), 0755);
    std::string err;
    std::vector<std::string> want = {
        "first: relaunching into \\Device\\CdRom0;next.xbe",
        "next: launch type 2 from \\Device\\CdRom0;next.xbe",
        "next: greetings from the first program",
        "next: kept memory, 0 words differ",
        "next: saved display handed over",
        "guest: main returned 0",
    };
    EXPECT_EQ(run_console({}, hdd, &err), want) << err;
    EXPECT_NE(err.find("stop: relaunch into \\Device\\CdRom0\\next.xbe (launch type 2)\n"), std::string::npos) << err;
    size_t again = err.find("Morvo-app: ---- started again (the title's relaunch)\n");
    ASSERT_NE(again, std::string::npos) << err;
    // Both programs ran in one process.
    const std::string version = "Morvo-app: ombrix 1.0.3 (based on Morvo), Linux, process ";
    size_t first = err.find(version), second = err.find(version, again);
    ASSERT_LT(first, again);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(err.substr(first, err.find('\n', first) - first), err.substr(second, err.find('\n', second) - second));
    EXPECT_NE(err.find("Morvo-app: running again: \""), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(stat((top + "/relaunch.bin").c_str(), &st), 0);   // read once, then gone
    EXPECT_NE(stat((top + "/kept.bin").c_str(), &st), 0);
    std::filesystem::remove_all(top);
}

// A title relaunches with a launch path whose folder component holds '/': resolved as one guest path it
// names the program it copied to the hard disk, but as one host name it climbs out of the hard-disk
// folder, where the second program would write and read through D:. The relaunch is refused, and so is
// a relaunch.bin holding the same path (a hostile file) at the next boot: the second program never runs.
TEST(HalGuest, ALaunchPathThatLeavesTheHardDiskFolderIsRefused)
{
    std::string top = testing::TempDir() + "ombrix-escape-" + std::to_string(getpid()), hdd = top + "/hdd";
    std::filesystem::remove_all(top);
    mkdir(top.c_str(), 0755);
    mkdir(hdd.c_str(), 0755);
    host_write(top + "/secret.txt", "host secret");
    const std::string hostile = "\\Device\\Harddisk0\\Partition1\\Apps/../../..\\Harddisk0\\Partition1\\Apps;default.xbe";
    const std::string refused = "Morvo-native: relaunch: launch path " + hostile + " refused: it holds '/'\n";

    std::string err;
    EXPECT_EQ(run_console({}, hdd, &err, OMBRIX_GUEST_ESCAPE_ISO), std::vector<std::string>{"escape: relaunching"})
        << err;
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_NE(err.find("stop: title returned to the firmware (routine 2, launch path " + hostile + ")\n"),
              std::string::npos)
        << err;
    struct stat st;
    EXPECT_NE(stat((top + "/relaunch.bin").c_str(), &st), 0);
    EXPECT_EQ(stat((hdd + "/Partition1/Apps/default.xbe").c_str(), &st), 0);   // the copy is there to boot

    std::string page(NC_LAUNCH_PAGE, '\0');
    page[0] = 2;
    memcpy(&page[NC_LAUNCH_PATH], hostile.data(), hostile.size());
    host_write(top + "/relaunch.bin", page);
    std::vector<std::string> lines = run_console({"relaunch"}, hdd, &err, OMBRIX_GUEST_ESCAPE_ISO);
    EXPECT_EQ(lines, std::vector<std::string>{"escape: relaunching"}) << err;   // the disc's program again
    EXPECT_NE(err.find(refused), std::string::npos) << err;

    std::vector<std::string> beside;
    for (const auto &e : std::filesystem::directory_iterator(top))
        beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"hdd", "hle", "secret.txt"}));   // hle: the GPU caches' folder
    std::filesystem::remove_all(top);
}

// A title resets the console through the SMC on its first start and powers it off on the next: the
// program executes itself again in place after the reset, and the power-off ends the run with status 0.
// With a count already on the disk the title powers off at once.
TEST(HalGuest, TheSmcResetStartsTheTitleAgainAndItsPowerOffEndsTheRun)
{
    const struct {
        const char *what;
        const char *starts;   // the count on the hard disk before the run; null = none
        std::vector<std::string> lines;
        bool reset;
    } cases[] = {
        {"power-off", "4", {"power: start 5"}, false},
        {"reset, then power-off", nullptr, {"power: start 1", "power: start 2"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string hdd = testing::TempDir() + "ombrix-power-" + std::to_string(getpid());
        std::filesystem::remove_all(hdd);
        mkdir(hdd.c_str(), 0755);
        if (c.starts) {
            mkdir((hdd + "/Partition1").c_str(), 0755);
            host_write(hdd + "/Partition1/starts.txt", c.starts);
        }
        std::string err;
        int status = spawn_capture(OMBRIX_PATH, {OMBRIX_GUEST_POWER_ISO, "console", "hdd=" + hdd}, &err);
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(guest_debug_lines(err), c.lines) << err;
        EXPECT_NE(err.find("stop: the title powered the console off\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("stop: the title reset the console\n") != std::string::npos, c.reset) << err;
        EXPECT_EQ(err.find("Morvo-app: running again: \"") != std::string::npos, c.reset) << err;
        std::filesystem::remove_all(hdd);
    }
}
