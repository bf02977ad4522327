// The non-volatile setting exports from a title's side, over boots that share one hard-disk folder: a
// saved language is there at the next boot, and the option words override what the title reads.
#include <ftw.h>

#include "tests/native/kernel/guest_console.h"

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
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
        nftw(hdd.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);

        GuestConsole run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast);   // a new console: language 1
        EXPECT_EQ(run.lines, lines(1, "00000000", 0)) << run.err;
        run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast);
        EXPECT_EQ(run.lines, lines(2, "00000000", 0)) << run.err;
        run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast, {"lang=7", "tz=-300", "video=00400001"});
        EXPECT_EQ(run.lines, lines(7, "00400001", 300)) << run.err;
        // The user's time zone is the application's at every boot; the language saved under the override
        // stays.
        run = guest_console(OMBRIX_GUEST_EEPROM_ISO, no_fast);
        EXPECT_EQ(run.lines, lines(8, "00400001", 0)) << run.err;

        FILE *f = fopen((hdd + "/eeprom.bin").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t image[300];
        size_t n = fread(image, 1, sizeof image, f);
        fclose(f);
        EXPECT_EQ(n, 256u);
        EXPECT_EQ(image[0x90], 9);
        nftw(hdd.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}
