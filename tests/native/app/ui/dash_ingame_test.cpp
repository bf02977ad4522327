// The in-game menu's loop on the software renderer, driven one key a frame through its show function:
// each row's choice, the slot picker (an empty slot can be saved into but not loaded, its preview shows
// the slot's thumbnail), the settings screens inside the menu, the window's close; and the still picture
// under the menu's tint.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "native/app/auto.h"
#include "native/app/ui/cfg.h"
#include "native/app/ui/dash_ingame.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "tests/native/app/disc_fixture.h"
#include "tests/support/settings_env.h"

namespace {

const char *const k_key = "4F4D01F8.0";
const int k_quit = -1;   // an SDL_QUIT event in place of a key

struct MenuRun {
    std::vector<int> keys;     // one a frame, from the second frame on; 0 = none
    size_t frames = 0;
    uint32_t first_corner = 0; // bottom-left pixel of the first frame, 0xRRGGBB
    uint32_t last_preview = 0; // the slot preview's middle in the last frame
};
MenuRun *g_run;

uint32_t rgb_at(const void *pixels, int pitch, int x, int y)
{
    const uint8_t *p = (const uint8_t *)pixels + (size_t)y * pitch + (size_t)x * 4;
    return (uint32_t)p[2] << 16 | p[1] << 8 | p[0];
}

void show(const void *pixels, int w, int h, int pitch)
{
    MenuRun &r = *g_run;
    if (r.frames == 0)
        r.first_corner = rgb_at(pixels, pitch, 1, h - 2);
    r.last_preview = rgb_at(pixels, pitch, w / 2 + 30 + (w / 2 - 104) / 2, 150 + 3 * (w / 2 - 104) / 8);
    int key = r.frames < r.keys.size() ? r.keys[r.frames] : 0;
    r.frames++;
    SDL_Event e{};
    if (key == k_quit) {
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
    } else if (key) {
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = key;
        SDL_PushEvent(&e);
    }
    ASSERT_LT(r.frames, 200u) << "the menu never ended";
}

void solid_bmp(const std::string &path, uint32_t argb)
{
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, 64, 48, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(s, nullptr, argb);
    SDL_SaveBMP(s, path.c_str());
    SDL_FreeSurface(s);
}

bool near(uint32_t a, uint32_t b)
{
    for (int s = 0; s < 24; s += 8)
        if (std::abs((int)(a >> s & 0xff) - (int)(b >> s & 0xff)) > 3)
            return false;
    return true;
}

}  // namespace

TEST(DashIngame, RowsPickerAndSettingsEndTheMenuWithTheirChoice)
{
    std::string root = fx_tmpdir("dash-ingame"), data = root + "/";
    test_env("OMBRIX_DATA_DIR", data.c_str());
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_STREQ(cfg_data_dir(), data.c_str());
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("menu", 0, 0, 1280, 720, 0);
    ASSERT_NE(win, nullptr);
    std::string states = data + "states/" + k_key;
    cfg_mkdirs(states.c_str());
    fx_write(states + "/slot2.qvs", {1, 2, 3});
    solid_bmp(states + "/slot2.bmp", 0xff0000ff);
    std::string still = data + "menu_frame.bmp";
    solid_bmp(still, 0xffff0000);

    const int down = SDLK_DOWN, up = SDLK_UP, ok = SDLK_RETURN, esc = SDLK_ESCAPE;
    struct Case {
        const char *name;
        std::vector<int> keys;
        int result, slot;
    } cases[] = {
        {"resume row", {ok}, DASH_MENU_RESUME, 0},
        {"back resumes", {esc}, DASH_MENU_RESUME, 0},
        {"save into an empty slot", {down, ok, ok}, DASH_MENU_SAVE, 1},
        {"an empty slot does not load", {down, down, ok, ok, 0, down, ok}, DASH_MENU_LOAD, 2},
        {"the picker's back returns to the menu", {down, ok, esc, down, down, down, down, down, ok}, DASH_MENU_RESTART, 0},
        {"settings inside the menu", {down, down, down, down, down, ok, 0, esc, esc}, DASH_MENU_RESUME, 0},
        {"game settings and controls", {down, down, down, ok, esc, down, ok, esc, up, up, up, up, up, ok}, DASH_MENU_QUIT, 0},
        {"quit row", {up, ok}, DASH_MENU_QUIT, 0},
        {"closing the window quits", {k_quit}, DASH_MENU_QUIT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MenuRun run;
        run.keys = c.keys;
        g_run = &run;
        int slot = -1;
        int64_t commands = -1;
        int result = dash_ingame(win, k_key, "Menu Test (USA).iso", still.c_str(), &slot, show, &commands);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(slot, c.slot);
        EXPECT_EQ(run.frames, c.keys.size() + 1);   // it ends in the frame of the last key
        // The still picture under the tint: 0xe1001800 at the bottom over red.
        EXPECT_TRUE(near(run.first_corner, 0x1e1500)) << std::hex << run.first_corner;
        if (c.result == DASH_MENU_LOAD) {
            EXPECT_TRUE(near(run.last_preview, 0x0000ff)) << std::hex << run.last_preview;   // slot 2's picture
        }
    }

    // Without a still picture the tint lies over black.
    MenuRun run;
    run.keys = {esc};
    g_run = &run;
    int slot = 0;
    int64_t commands = -1;
    EXPECT_EQ(dash_ingame(win, k_key, "x.iso", (data + "missing.bmp").c_str(), &slot, show, &commands),
              DASH_MENU_RESUME);
    EXPECT_TRUE(near(run.first_corner, 0x001500)) << std::hex << run.first_corner;

    SDL_DestroyWindow(win);
    SDL_Quit();
    fx_rmtree(root);
}

// The automation's command file is one stream: the game stops reading at "menu", and the menu reads on
// from there, so lines written before the menu's first look (a slow host takes long to open it) still
// reach it; the game then goes on after the menu's last line.
TEST(DashIngame, TheMenuReadsOnWhereTheGameStoppedInTheCommandFile)
{
    std::string root = fx_tmpdir("dash-ingame-cmd"), data = root + "/", cmd = data + "commands.txt";
    test_env("OMBRIX_DATA_DIR", data.c_str());
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    test_env("MORVO_AUTO_CMD", cmd.c_str());
    test_env("MORVO_AUTO_DIR", data.c_str());
    std::ofstream(cmd).close();
    nc_auto_reset();
    nc_auto_init(data.c_str(), nullptr, nullptr);
    std::ofstream(cmd, std::ios::app) << "menu\nshot early\nBACK\n";
    nc_auto_tick();
    EXPECT_TRUE(nc_auto_take_menu());
    int64_t commands = nc_auto_cmd_offset();
    EXPECT_EQ(commands, 5);   // nothing after "menu" is the game's

    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("menu", 0, 0, 640, 480, 0);
    ASSERT_NE(win, nullptr);
    MenuRun run;
    g_run = &run;
    int slot = 0;
    EXPECT_EQ(dash_ingame(win, k_key, "x.iso", nullptr, &slot, show, &commands), DASH_MENU_RESUME);
    struct stat st;
    EXPECT_EQ(stat((data + "shot_early.bmp").c_str(), &st), 0);
    EXPECT_EQ(commands, 21);
    nc_auto_set_cmd_offset(commands);
    EXPECT_EQ(nc_auto_cmd_offset(), 21);

    SDL_DestroyWindow(win);
    SDL_Quit();
    test_env("MORVO_AUTO_CMD", nullptr);
    test_env("MORVO_AUTO_DIR", nullptr);
    nc_auto_reset();
    fx_rmtree(root);
}

namespace {

std::vector<std::pair<std::string, std::string>> g_rows;   // every row drawn: label, value

void spy(const char *label, const char *value)
{
    g_rows.emplace_back(label, value);
}

// The values a row showed, in order, each once while it stayed the same.
std::vector<std::string> shown(const char *label)
{
    std::vector<std::string> out;
    for (const auto &r : g_rows)
        if (r.first == label && (out.empty() || out.back() != r.second))
            out.push_back(r.second);
    return out;
}

const char *refuse_slot_2(int slot)
{
    return slot == 2 ? "the state was saved by another disc" : nullptr;
}

}  // namespace

// The menu of a game started with scale=3 while the game's file says 2: the row shows 3x, the value in
// effect; stepped, it shows the new value marked as one that waits for the next start, and the command
// line's word no longer counts. A slot the game can't load says why and the menu stays open.
TEST(DashIngame, RowsShowTheValueInEffectAndASlotThatCantLoadSaysWhy)
{
    std::string root = fx_tmpdir("dash-ingame-effect"), data = root + "/";
    test_env("OMBRIX_DATA_DIR", data.c_str());
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    test_env("MORVO_AUTO_CMD", nullptr);
    ASSERT_STREQ(cfg_data_dir(), data.c_str());
    cfg_mkdirs((data + "games").c_str());
    std::ofstream(data + "games/" + k_key + ".ini") << "scale=2\n";
    std::string states = data + "states/" + k_key;
    cfg_mkdirs(states.c_str());
    fx_write(states + "/slot2.qvs", {1, 2, 3});
    static UiCfg running, overrides;
    running = UiCfg{};
    overrides = UiCfg{};
    cfg_set(&running, "scale", "3");
    cfg_set(&running, "aspect", "auto");
    cfg_set(&overrides, "scale", "3");
    dash_ingame_context(&running, &overrides, refuse_slot_2);
    list_set_spy(spy);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("menu", 0, 0, 1280, 720, 0);
    ASSERT_NE(win, nullptr);
    const int down = SDLK_DOWN, right = SDLK_RIGHT, ok = SDLK_RETURN, esc = SDLK_ESCAPE;

    g_rows.clear();
    MenuRun run;
    run.keys = {down, down, down, ok, 0, right, 0, down, right, 0, esc, esc};
    g_run = &run;
    int slot = 0;
    int64_t commands = -1;
    EXPECT_EQ(dash_ingame(win, k_key, "x.iso", nullptr, &slot, show, &commands), DASH_MENU_RESUME);
    EXPECT_EQ(shown(T(41)), (std::vector<std::string>{"3x  (1920x1440)", "4x  (2560x1920) *"}));
    // The aspect applies as the menu closes: never marked.
    EXPECT_EQ(shown(T(42)), (std::vector<std::string>{T(18) + std::string(" (") + T(17) + ")", T(17)}));
    EXPECT_EQ(cfg_get(&overrides, "scale"), nullptr);
    UiCfg *game = new UiCfg;
    cfg_load(game, (data + "games/" + k_key + ".ini").c_str());
    EXPECT_STREQ(cfg_get(game, "scale"), "4");
    delete game;

    g_rows.clear();
    run = MenuRun{};
    run.keys = {down, down, ok, down, ok, 0, esc, esc};
    EXPECT_EQ(dash_ingame(win, k_key, "x.iso", nullptr, &slot, show, &commands), DASH_MENU_RESUME);
    std::vector<std::string> slot2 = shown((std::string(T(28)) + " 2").c_str());
    ASSERT_EQ(slot2.size(), 2u);
    EXPECT_EQ(slot2.back(), T(139));

    list_set_spy(nullptr);
    dash_ingame_context(nullptr, nullptr, nullptr);
    SDL_DestroyWindow(win);
    SDL_Quit();
    fx_rmtree(root);
}
