// The mods page: the table found in a game's mods folders, and the switches it writes into the game's
// settings file, which the game process's mods preparation then turns into its manifest.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "native/app/ui/dash.h"
#include "native/app/ui/dash_mods.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"
#include "native/app/win_mods.h"
#include "native/app/words.h"
#include "tests/native/app/disc_fixture.h"

namespace {

// Both tests build their folders under this key. The part before the dot, 4F4D01F8, also names a
// second mods folder that the table reads, and the disc image in the last test is made with the
// same number and 3.
const char *const k_key = "4F4D01F8.3";

// Creates the parent folders through the shell, so the path must not hold a single quote. An
// existing file is replaced.
void put(const std::string &path, const std::string &data)
{
    (void)!system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the caller goes on to read the folders.
    std::ofstream(path, std::ios::binary) << data;
}

// A missing file gives an empty string, so a file that was never written shows up as a failed
// comparison in the caller.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The file's lines without its comment header.
std::string entries(const std::string &text)
{
    // Blank lines are kept, and a last line without a line end gets one.
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.empty() || line[0] != '#')
            out += line + "\n";
    return out;
}

}  // namespace

TEST(DashMods, TableTakesTheGameProcessRulesAndTheFirstFolderWins)
{
    std::string root = fx_tmpdir("dash-mods"), exe = root + "/exe/", data = root + "/data/";
    std::string key_dir = exe + "mods/" + k_key, title_dir = exe + "mods/4F4D01F8", data_key = data + "mods/" + k_key;
    put(key_dir + "/Widescreen_Fix.ips", "PATCHEOF");
    // The later of two "name" lines wins, and the blanks after the colon and the carriage returns
    // are dropped: the row reads "Clean HUD".
    put(key_dir + "/hud/mod.txt", "name: Old name\r\nname:   Clean HUD\r\ndescription: Hides the HUD.\r\n");
    put(key_dir + "/no_txt/files/a.bin", "x");                 // a folder without mod.txt is not listed
    put(key_dir + "/.ips", "PATCHEOF");                        // four characters: not a patch
    put(key_dir + "/notes.txt", "x");
    put(root + "/elsewhere/mod.txt", "name: Outside\n");
    // The target holds a valid mod.txt, yet no "Outside" row is expected: a linked folder is not
    // listed.
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (key_dir + "/linked").c_str()), 0);
    // Only two rows come out of this: the note before the first heading, the heading with text
    // after its bracket and the empty heading give none. The blanks inside "[ Infinite ammo ]" are
    // trimmed.
    put(key_dir + "/cheats.txt", "note: before any cheat\n[ Infinite ammo ]\r\n  note:  Never run out.\n"
                                 "code line\n[Moon jump]\n[bad] tail\n[]\n");
    put(title_dir + "/HUD.ips", "PATCHEOF");                   // the key's folder already has "hud"
    put(title_dir + "/Extra.ips", "PATCHEOF");
    put(data_key + "/extra/mod.txt", "name: Data extra\n");    // "Extra.ips" came first
    put(data_key + "/dataonly/mod.txt", "description: From the data folder\n");
    put(data_key + "/cheats.txt", "[Not read]\n");              // cheats come from the first folder only

    // The build keeps its table while the key stays the same, so a table left from earlier has to
    // be dropped first.
    dash_mods_forget();
    dash_mods_build(exe.c_str(), data.c_str(), k_key);
    struct Row {
        const char *id, *name, *description;
        int cheat;
    };
    // Mods are sorted without regard to case, since byte order would put "Extra" and
    // "Widescreen_Fix" before "dataonly"; the cheats follow them. A patch takes its name from the
    // file, with the underscore shown as a blank, and T(48) as its description.
    const Row want[] = {
        {"dataonly", "dataonly", "From the data folder", 0},
        {"Extra", "Extra", T(48), 0},
        {"hud", "Clean HUD", "Hides the HUD.", 0},
        {"Widescreen_Fix", "Widescreen Fix", T(48), 0},
        {"Infinite ammo", "Infinite ammo", "Never run out.", 1},
        {"Moon jump", "Moon jump", "", 1},
    };
    // This has to stop the test on a mismatch, because the loop below indexes want by the table's
    // own count.
    ASSERT_EQ(dash_mods_count(), (int)(sizeof want / sizeof want[0]));
    for (int i = 0; i < dash_mods_count(); i++) {
        const DashModEntry *e = dash_mods_entry(i);
        EXPECT_STREQ(e->id, want[i].id) << i;
        EXPECT_STREQ(e->name, want[i].name) << i;
        EXPECT_STREQ(e->description, want[i].description) << i;
        EXPECT_EQ(e->is_cheat, want[i].cheat) << i;
    }

    // Kept for the same game; built again for another.
    put(key_dir + "/Later.ips", "PATCHEOF");
    // The new patch is on disk, but the count stays 6 until a build for another key replaces the
    // table; coming back to the first key then finds 7.
    dash_mods_build(exe.c_str(), data.c_str(), k_key);
    EXPECT_EQ(dash_mods_count(), 6);
    dash_mods_build(exe.c_str(), data.c_str(), "4F4D01F9.1");
    EXPECT_EQ(dash_mods_count(), 0);
    dash_mods_build(exe.c_str(), data.c_str(), k_key);
    EXPECT_EQ(dash_mods_count(), 7);
    dash_mods_forget();
    fx_rmtree(root);
}

TEST(DashMods, SwitchesReachTheGameProcessManifest)
{
    // SDL reads the driver names when it starts video and creates the renderer, so both are set
    // before that.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("mods", 0, 0, 1280, 720, 0);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(ui_init(win, nullptr));

    std::string root = fx_tmpdir("dash-mods-page"), exe = root + "/exe/", data = root + "/data/";
    std::string key_dir = exe + "mods/" + k_key;
    put(key_dir + "/hud/mod.txt", "name: Clean HUD\n");
    put(key_dir + "/hud/files/media/a.bin", "replacement");
    put(key_dir + "/cheats.txt", "[ Infinite ammo ]\n8000ABCD 00000001\n[Moon jump]\n8000ABCE 00000002\n");
    dash_mods_forget();
    dash_mods_build(exe.c_str(), data.c_str(), k_key);
    ASSERT_EQ(dash_mods_count(), 3);

    // Static, because D.game still points at it after the test returns.
    static LibEntry game;
    snprintf(game.game.key, sizeof game.game.key, "%s", k_key);
    snprintf(game.game.name, sizeof game.game.name, "Mods test");
    D = {};
    D.base_screen = DASH_HOME;
    D.game = &game;
    std::string ini = data + "games/" + k_key + ".ini";
    (void)!system(("mkdir -p '" + data + "games'").c_str());
    // No such file exists yet, so the settings start empty; the page later saves to the path given
    // here.
    cfg_load(&D.game_cfg, ini.c_str());
    cfg_load(&D.global, (data + "ombrix.ini").c_str());
    dash_push(DASH_MODS);

    // Rows: frame rate, Clean HUD, Infinite ammo, Moon jump.
    const std::function<void()> steps[] = {
        [] { D.accept = 1; },                   // frame rate unlocked
        [] { D.down = 1; }, [] { D.accept = 1; }, // the mod on
        [] { D.down = 1; }, [] { D.right = 1; },  // a cheat on by stepping
        [] { D.down = 1; }, [] { D.accept = 1; }, [] { D.left = 1; },   // the other on and off again
        [] { D.back = 1; },                     // leaving the page saves the file
    };
    // Each step is one whole frame: input first, then the page reads it while drawing.
    for (const auto &in : steps) {
        in();
        ui_begin();
        scr_mods();
        ui_end();
        // Clears the input fields, which lie before pad_glyphs, so that one accept does not act
        // again in the next frame. The selection and the settings lie after it and survive.
        memset(&D, 0, offsetof(DashState, pad_glyphs));
    }
    EXPECT_EQ(dash_top(), DASH_HOME);
    // "Moon jump" was switched on and off again, which removes its line instead of writing an off
    // value.
    EXPECT_EQ(entries(slurp(ini)), "uncap=1\nmod=hud\ncheat=Infinite ammo\n");

    // The game process reads the file as option words and switches the same entries on.
    std::string image = root + "/game.iso";
    // The preparation below gets the open disc but no key, so the program on it must carry the
    // numbers of k_key for the same mods folder to be found.
    ASSERT_TRUE(fx_disc(image, fx_xbe(0x4F4D01F8, 3, 1, "Mods test", {{".text", std::vector<uint8_t>(64, 0x90)}})));
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Loaded afresh from disk, so only what the page really saved can reach the manifest.
    UiCfg *saved = new UiCfg();
    cfg_load(saved, ini.c_str());
    AppWords words = {};
    words_merge_game(&words, saved);
    ASSERT_TRUE(nc_win_mods_prepare(exe.c_str(), data.c_str(), fd, words.w, words.n));
    std::string manifest = slurp(data + "mods_run.txt");
    // The path is taken relative to the mod's "files" folder and written with backslashes:
    // files/media/a.bin becomes media\a.bin.
    EXPECT_NE(manifest.find("file\tmedia\\a.bin\t"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("cheat\t1\t0\tInfinite ammo\n"), std::string::npos) << manifest;
    // A cheat that is off is still listed, with 0 in its first field where the one switched on has
    // 1.
    EXPECT_NE(manifest.find("cheat\t0\t0\tMoon jump\n"), std::string::npos) << manifest;
    words_clear(&words);
    delete saved;
    close(fd);

    dash_mods_forget();
    // The renderer belongs to the window, so the interface is shut down before the window goes,
    // and SDL itself last.
    ui_shutdown();
    SDL_DestroyWindow(win);
    SDL_Quit();
    fx_rmtree(root);
}
