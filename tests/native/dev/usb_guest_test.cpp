// A guest program that is a small OHCI driver: it enumerates the hubs and gamepads of the players the
// "pads=" word plugs in, reads input reports that follow a pad script and sends rumble, which the host
// side logs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/debug_lines.h"
#include "tests/support/host_file.h"
#include "tests/support/state_file.h"
#include "tests/support/spawn.h"

namespace {

std::string tmp(const std::string &name)
{
    std::string dir = testing::TempDir() + "ombrix-usb-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

// The driver with one player and a pad script on the command line; words after the image's.
std::string run_driver(const std::string &hdd, const std::vector<std::string> &words,
                       const std::vector<std::string> &env = {})
{
    mkdir(hdd.c_str(), 0755);
    std::vector<std::string> args = {OMBRIX_GUEST_OHCI_ISO, "console", "hdd=" + hdd};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> all = {"NC_PAD_SCRIPT=0:b+rx=-9:600000,300:back:600000", "NC_PADS", "NC_PAD_MASK",
                                    "NC_USB_FRONT_HUB", "NC_TRACE_USB"};
    all.insert(all.end(), env.begin(), env.end());
    std::string err;
    spawn_capture(OMBRIX_PATH, args, &err, all);
    return err;
}

}  // namespace

TEST(UsbGuest, ADriverEnumeratesHubsAndPadsReadsTheScriptAndRumbles)
{
    std::string hdd = tmp("hdd");
    mkdir(hdd.c_str(), 0755);
    std::string err;
    // Players 1 and 3 (root ports 3 and 1); the script, read from a file, presses its second step 300 ms
    // after the first report.
    std::string script = hdd + "/script.txt";
    host_write(script, "0:a+lt+up+lx=-40000+ly=32767:600000,300:start+rt+rx=32767+ry=-32768:600000");
    spawn_capture(OMBRIX_PATH, {OMBRIX_GUEST_OHCI_ISO, "console", "hdd=" + hdd, "pads=5"}, &err,
                  {"NC_PAD_SCRIPT=@" + script, "NC_PADS", "NC_PAD_MASK", "NC_USB_FRONT_HUB", "NC_TRACE_USB"});
    std::vector<std::string> want = {
        "ohci: revision 10, after reset control 000000c0 fminterval 27782edf frame 0, 4 root ports; running 1",
        "ohci: root ports 00010101 00000100 00010101 00000100",
    };
    for (const char *n : {"1", "3"}) {
        std::string p = n;
        std::string hub = "hub " + p, pad = "pad " + p;
        std::string a = p == "1" ? "1" : "3", b = p == "1" ? "2" : "4";
        std::vector<std::string> part = {
            "ohci: port " + p + " after reset 00100103, then 00000103",
            hub + ": first 8 bytes cc 0 (8), ep0 8; address " + a +
                " cc 0; device cc 0 (18): usb 0110 class 9 vendor 0409 product 55aa",
            hub + ": configuration 25 of 25 bytes, interface class 09, endpoints 1; strings 'USB Hub' 'Morvo' lang "
                  "0409; set configuration cc 0, now 1",
            hub + ": 3 ports; status change cc 0 (1) 02; port 1 01010001, after reset 01030010, cleared 01030000; "
                  "port 9 cc 4",
            pad + ": first 8 bytes cc 0 (8), ep0 64; address " + b +
                " cc 0; device cc 0 (18): usb 0110 class 0 vendor 045e product 0202",
            pad + ": configuration 32 of 32 bytes, interface class 58, endpoints 2; strings 'Microsoft Xbox "
                  "Controller' 'Morvo' lang 0409; set configuration cc 0, now 1",
            pad + ": xid descriptor cc 0 (16): 10 42 in 20 out 6",
        };
        want.insert(want.end(), part.begin(), part.end());
    }
    std::vector<std::string> tail = {
        "ohci: done queue written 1, head in the page 1",
        "pad: first cc 0 (20) 00 14 buttons 0001 analog ff 00 00 00 00 00 ff 00 sticks -32767 32767 0 0",
        "pad: later cc 0 (20) 00 14 buttons 0011 analog ff 00 00 00 00 00 ff ff sticks -32767 32767 32767 -32767",
        "pad: rumble out cc 0 (6), set report cc 0, get report 0101 cc 4",
        "guest: main returned 0",
    };
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(guest_debug_lines(err), want) << err;
    for (const char *line : {"Morvo-native-usb: ohci: 2 controller(s) (players 13)\n",
                             "Morvo-native-usb: pad script: 2 steps\n", "Morvo-native-usb: ohci: state 3 -> 2\n",
                             "Morvo-native-usb: gamepad 0: rumble 1234 5678\n",
                             "Morvo-native-usb: gamepad 0: rumble ffff 0000\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
}

// Saved in the middle of the driver's work (while it enumerates), loaded by a fresh process: the loaded
// run prints what the uninterrupted run printed from there on. The same state with its USB section
// damaged (a transfer position past the data) is refused before the guest runs.
TEST(UsbGuest, AStateSavedMidEnumerationContinuesAndADamagedUsbSectionIsRefused)
{
    std::vector<std::string> ref = guest_debug_lines(run_driver(tmp("hdd-ref"), {}));
    ASSERT_EQ(ref.size(), 14u);
    std::string hdd = tmp("hdd-state"), state = tmp("mid.qvs");
    std::string saved = run_driver(hdd, {}, {"DEBUG_MORVO_SAVESTATE=" + state + "#400"});
    EXPECT_EQ(guest_debug_lines(saved), ref) << saved;
    ASSERT_NE(saved.find("save " + state + ": done"), std::string::npos) << saved;

    std::string loaded = run_driver(hdd, {"loadstate=" + state});
    std::vector<std::string> lines = guest_debug_lines(loaded);
    ASSERT_FALSE(lines.empty()) << loaded;
    ASSERT_LT(lines.size(), ref.size()) << loaded;
    EXPECT_EQ(lines, std::vector<std::string>(ref.end() - (long)lines.size(), ref.end())) << loaded;
    EXPECT_NE(loaded.find("load " + state + ": done"), std::string::npos) << loaded;
    printf("the loaded run printed the last %zu of %zu lines\n", lines.size(), ref.size());

    std::vector<uint8_t> b = host_read<std::vector<uint8_t>>(state);
    StateSection usb = state_section(b, "USB ");
    ASSERT_NE(usb.entry, 0u);
    // Root port 3's hub record follows the 115-byte register record and three presence bytes; its pos
    // lies past the address, configuration, SETUP packet, buffer and len.
    int32_t pos = 1000;
    memcpy(&b[usb.offset + 118 + 2 + 8 + 512 + 4], &pos, 4);
    state_fix_crc(b, usb);
    std::string bad = tmp("bad.qvs");
    host_write(bad, b);
    std::string refused = run_driver(hdd, {"loadstate=" + bad});
    EXPECT_NE(refused.find("The savestate couldn't be loaded: the USB state could not be restored."), std::string::npos)
        << refused;
    EXPECT_TRUE(guest_debug_lines(refused).empty()) << refused;
}
