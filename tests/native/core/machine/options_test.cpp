/*
 * Feeds option words to nc_option and checks where each one lands. Some words only fill an
 * NcOptions that nc_options_init has reset, and reach the settings, the EEPROM overrides and the
 * shader pipeline when nc_options_apply runs. Others act at once on process-wide state, which is
 * read back through getters. The return value tells whether the word was recognised, not whether
 * its value was usable.
 */
#include "native/core/machine/options.h"

#include "native/core/machine/core.h"
#include "native/core/machine/mods.h"
#include "native/hle/glue.h"
#include "native/hle/host.h"
#include "native/kernel/eeprom.h"
#include "native/kernel/ke_time.h"
#include "native/net/net.h"
#include "native/state/state.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"

TEST(Options, Defaults)
{
    NcOptions o;
    // Junk in every byte first, so a field that nc_options_init forgot would show up instead of
    // passing as a lucky zero.
    memset(&o, 0xAB, sizeof o);
    nc_options_init(&o);
    EXPECT_EQ(o.uncap, 0);
    EXPECT_EQ(o.asyncpipe, 1);
    EXPECT_EQ(o.prebuild, 1);
    EXPECT_EQ(o.video_flags, -1);
    EXPECT_EQ(o.av_pack, 0);
}

TEST(Options, RecordWords)
{
    // One word given to fresh options: whether it is taken, then the value of every field
    // afterwards, so a word that disturbs a neighbouring field fails too.
    struct Case {
        const char *word;
        bool taken;
        int uncap, asyncpipe, prebuild;
        int64_t video;
        int av;
    };
    // Switches take a number: "junk" reads as 0 and " -3", being nonzero, as 1. Video flags are
    // hex, and "zz" reads as 0, which differs from the -1 of flags never given. An unknown AV pack
    // such as "VGA" is still taken but leaves 0, as names are case-sensitive.
    static const Case cases[] = {
        {"uncap", true, 1, 1, 1, -1, 0},
        {"uncap=1", false, 0, 1, 1, -1, 0},   // not the word "uncap"
        {"Uncap", false, 0, 1, 1, -1, 0},
        {"asyncpipe=0", true, 0, 0, 1, -1, 0},
        {"asyncpipe=junk", true, 0, 0, 1, -1, 0},
        {"asyncpipe= -3", true, 0, 1, 1, -1, 0},
        {"prebuild=0", true, 0, 1, 0, -1, 0},
        {"video=0", true, 0, 1, 1, 0, 0},
        {"video=ffff0001", true, 0, 1, 1, 0xFFFF0001ll, 0},
        {"video=zz", true, 0, 1, 1, 0, 0},
        {"avpack=vga", true, 0, 1, 1, -1, 4},
        {"avpack=VGA", true, 0, 1, 1, -1, 0},
        {"avpack=scart", true, 0, 1, 1, -1, 3},
        {"avpack=svideo", true, 0, 1, 1, -1, 2},
        {"avpack=standard", true, 0, 1, 1, -1, 1},
        {"fullscreen", false, 0, 1, 1, -1, 0},
        {"", false, 0, 1, 1, -1, 0},
    };
    for (const Case &c : cases) {
        NcOptions o;
        nc_options_init(&o);
        // What a word prints is not checked here; the capture only keeps it out of the test
        // output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(nc_option(&o, c.word), c.taken) << c.word;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.uncap, c.uncap) << c.word;
        EXPECT_EQ(o.asyncpipe, c.asyncpipe) << c.word;
        EXPECT_EQ(o.prebuild, c.prebuild) << c.word;
        EXPECT_EQ(o.video_flags, c.video) << c.word;
        EXPECT_EQ(o.av_pack, c.av) << c.word;
    }
}

TEST(Options, WordsThatActAtOnce)
{
    NcOptions o;
    nc_options_init(&o);
    // A lambda without captures can't use the local o, but it can name a static, so the pointer
    // carries it in.
    static NcOptions *po;
    po = &o;
    std::string log = capture_stderr([] {
        for (const char *w : {"relaunch", "dash", "loadstate=/s/slot1.qvs", "mods=/m/mods_run.txt", "version=1.2.3",
                              "aniso=6", "scale=7", "lang=12", "clock=-5000", "tz=-60", "pads=3"})
            EXPECT_TRUE(nc_option(po, w)) << w;
    });
    // An off-step value logs twice, first as asked and then as held: 6 becomes 4 and 7 becomes 4.
    // The language is logged as given even though it is not stored.
    EXPECT_EQ(log, "Morvo-app: savestate /s/slot1.qvs\n"
                   "Morvo-app: anisotropic filtering 6x\n"
                   "Morvo-app: anisotropic filtering held to 4x (0, 2, 4, 8 or 16)\n"
                   "Morvo-app: render scale 7x\n"
                   "Morvo-app: render scale held to 4x (1 to 4)\n"
                   "Morvo-app: console language 12\n");
    EXPECT_EQ(nc_core_relaunch(), 1);
    EXPECT_EQ(nc_core_dashboard(), 1);
    EXPECT_STREQ(nc_core_loadstate(), "/s/slot1.qvs");
    EXPECT_STREQ(nc_mods_manifest(), "/m/mods_run.txt");
    EXPECT_STREQ(nc_state_core_version(), "1.2.3");
    EXPECT_EQ(hle_host_anisotropy(), 4);
    EXPECT_EQ(hle_host_render_scale(), 4);
    // Values on a step say no more.
    log = capture_stderr([] {
        for (const char *w : {"aniso=8", "scale=2"})
            EXPECT_TRUE(nc_option(po, w)) << w;
    });
    EXPECT_EQ(log, "Morvo-app: anisotropic filtering 8x\nMorvo-app: render scale 2x\n");
    EXPECT_EQ(nc_kernel_eeprom_overrides().language, 0u);   // 12 is no language
    EXPECT_EQ(nc_kernel_eeprom_overrides().time_zone, -60);
    EXPECT_EQ(nc_kernel_clock_ms(), -5000);
    // The mask is kept as the text given, not as a number.
    EXPECT_STREQ(nc_settings()->nc_pad_mask, "3");
    EXPECT_TRUE(nc_option(&o, "pads=f"));
    EXPECT_STREQ(nc_settings()->nc_pad_mask, "f");
    test_env("NC_PAD_MASK", nullptr);
}

TEST(Options, NetworkWordsComeFirst)
{
    NcOptions o;
    nc_options_init(&o);
    // Network words write shared state rather than o, so the test starts from a clean
    // configuration and leaves one behind.
    nc_net_options_reset();
    for (const char *w : {"net=lan", "lanport=4000", "lanpeers=10.0.0.2,10.0.0.3:5000,bad,10.0.0.4:0",
                          "lanbcast=192.168.1.255/24", "dns=1.1.1.1,8.8.8.8", "kai=127.0.0.1:999", "pcap=/tmp/x.pcap"})
        EXPECT_TRUE(nc_option(&o, w)) << w;
    EXPECT_TRUE(nc_option(&o, "lanport=70000"));   // taken, nothing changes
    NcNetConfig c = nc_net_config();
    EXPECT_EQ(nc_net_mode(), NC_NET_LAN);
    EXPECT_EQ(c.lanport, 4000);
    // "bad" and the peer with port 0 are dropped without the word being refused. This is an ASSERT
    // because the lines below index the peers.
    ASSERT_EQ(c.peer_count, 2u);
    EXPECT_EQ(c.peer_addr[0], inet_addr("10.0.0.2"));
    // A peer without a port of its own gets lanport, here 4000. Ports compare as plain numbers,
    // addresses in the network byte order of inet_addr.
    EXPECT_EQ(c.peer_port[0], 4000);
    EXPECT_EQ(c.peer_port[1], 5000);
    EXPECT_EQ(c.lanbcast, inet_addr("192.168.1.255"));
    // The /24 after the broadcast address becomes the mask.
    EXPECT_EQ(c.lanmask, inet_addr("255.255.255.0"));
    EXPECT_EQ(c.dns, inet_addr("1.1.1.1"));
    EXPECT_EQ(c.dns2, inet_addr("8.8.8.8"));
    EXPECT_EQ(c.kai_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(c.kai_port, 999);
    EXPECT_STREQ(nc_net_pcap_path(), "/tmp/x.pcap");
    EXPECT_TRUE(nc_option(&o, "net=off"));
    EXPECT_EQ(nc_net_mode(), NC_NET_OFF);
    nc_net_options_reset();
}

TEST(Options, Apply)
{
    static NcOptions o;
    nc_options_init(&o);
    std::string log = capture_stderr([] { nc_options_apply(&o); });
    // With flags at -1 and AV pack 0 there is no video line.
    EXPECT_EQ(log, "Morvo-app: shaders: asynchronous compilation on, cached ones built before the game on\n");
    EXPECT_FALSE(nc_settings()->morvo_hle_uncap);
    EXPECT_EQ(nc_kernel_eeprom_overrides().video_flags, -1);

    nc_options_init(&o);
    testing::internal::CaptureStderr();
    nc_option(&o, "uncap");
    nc_option(&o, "video=0");
    nc_option(&o, "avpack=vga");
    nc_option(&o, "prebuild=0");
    testing::internal::GetCapturedStderr();
    log = capture_stderr([] { nc_options_apply(&o); });
    // Flags of 0 count as given, so they are logged and passed on.
    EXPECT_EQ(log, "Morvo-app: video flags 00000000, AV pack 4\n"
                   "Morvo-app: shaders: asynchronous compilation on, cached ones built before the game off\n");
    EXPECT_TRUE(nc_settings()->morvo_hle_uncap);
    EXPECT_EQ(nc_kernel_eeprom_overrides().video_flags, 0);
    EXPECT_EQ(nc_kernel_eeprom_overrides().av_pack, 4);
    bool async, prebuild;
    nc_hle_pipeline_options(&async, &prebuild);
    EXPECT_TRUE(async);
    EXPECT_FALSE(prebuild);
    // Applying defaults again must clear uncap: apply writes the setting both ways, not just when
    // the word was given.
    nc_options_init(&o);
    capture_stderr([] { nc_options_apply(&o); });
    EXPECT_FALSE(nc_settings()->morvo_hle_uncap);
}
