// The non-volatile setting exports from a title's side, over boots that share one hard-disk folder: a
// saved setting is there at the next boot, and the option words change what the title reads for their
// own run only.
#include <ftw.h>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/host_file.h"

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

static void remove_hdd(const std::string &hdd)
{
    nftw(hdd.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The user's settings as eeprom.bin keeps them.
struct Stored {
    uint32_t language, video_flags, bias, audio_flags;
    bool operator==(const Stored &) const = default;
};

static void PrintTo(const Stored &s, std::ostream *os)
{
    *os << "language " << s.language << " video " << std::hex << s.video_flags << " bias " << std::dec
        << (int32_t)s.bias << " audio " << s.audio_flags;
}

static Stored stored(const std::string &hdd)
{
    std::vector<uint8_t> image = host_read<std::vector<uint8_t>>(hdd + "/eeprom.bin");
    EXPECT_EQ(image.size(), 256u);
    image.resize(256);
    auto rd32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, &image[at], 4);
        return v;
    };
    return {rd32(0x90), rd32(0x94), rd32(0x64), rd32(0x98)};
}

// What the program prints when it reads these settings and saves the language after the one it read.
static std::vector<std::string> lines(uint32_t language, const char *video, int bias)
{
    return {
        "eeprom: language 0 4 " + std::to_string(language),
        std::string("eeprom: video flags 0 4 ") + video,
        "eeprom: time zone bias 0 4 " + std::to_string(bias),
        "eeprom: regions av 00400100 game 1 dvd 1",
        "eeprom: serial 0 3 12 non-digits 0",
        "eeprom: all in 255 c0000023 3 256",
        "eeprom: all 0 language byte " + std::to_string(language),
        "eeprom: unknown c0000034 save serial c0000022",
        "eeprom: saved language 0 now " + std::to_string(language % 9 + 1),
        "guest: main returned 0",
    };
}

TEST(EepromGuest, SavedLanguageLastsAndOptionsOverride)
{
    for (bool no_fast : {false, true}) {
        SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
        std::string hdd = guest_console_hdd(no_fast);
        remove_hdd(hdd);

        GuestConsole run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast);   // a new console: language 1
        EXPECT_EQ(run.lines, lines(1, "00000000", 0)) << run.err;
        run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast);
        EXPECT_EQ(run.lines, lines(2, "00000000", 0)) << run.err;
        run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast, {"lang=7", "tz=-300", "video=00400001"});
        EXPECT_EQ(run.lines, lines(7, "00400001", 300)) << run.err;
        // The language the title saved under the word is the title's; the video flags and the time zone
        // were the words', for that run.
        EXPECT_EQ(stored(hdd), (Stored{8, 0, 0, 0}));
        run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast);
        EXPECT_EQ(run.lines, lines(8, "00000000", 0)) << run.err;
        EXPECT_EQ(stored(hdd), (Stored{9, 0, 0, 0}));
        remove_hdd(hdd);
    }
}

// A title that saves a setting of its own under the option words leaves the user's language, video flags
// and time zone as they were: the next boot without the words reads the stored ones.
TEST(EepromGuest, OptionWordsLastOneRunWhenATitleSavesAnotherSetting)
{
    for (bool no_fast : {false, true}) {
        SCOPED_TRACE(no_fast ? "NC_NO_FAST" : "fast paths");
        std::string hdd = guest_console_hdd(no_fast);
        remove_hdd(hdd);

        GuestConsole run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast);   // the user's language: 2
        EXPECT_EQ(run.lines, lines(1, "00000000", 0)) << run.err;
        run = guest_console(OMBRIX_GUEST_EEPROM_AUDIO_ISO, no_fast, {"lang=7", "tz=-300", "video=00400001"});
        EXPECT_EQ(run.lines, (std::vector<std::string>{
                                 "eeprom: language 7 video flags 00400001 time zone bias 300 audio flags 0",
                                 "eeprom: saved audio flags 0", "guest: main returned 0"}))
            << run.err;
        EXPECT_EQ(stored(hdd), (Stored{2, 0, 0, 1}));
        run = guest_console(OMBRIX_GUEST_EEPROM_AUDIO_ISO, no_fast);
        EXPECT_EQ(run.lines, (std::vector<std::string>{
                                 "eeprom: language 2 video flags 00000000 time zone bias 0 audio flags 1",
                                 "eeprom: saved audio flags 0", "guest: main returned 0"}))
            << run.err;
        EXPECT_EQ(stored(hdd), (Stored{2, 0, 0, 2}));
        remove_hdd(hdd);
    }
}
