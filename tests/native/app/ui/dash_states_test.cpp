// The save-states page of a game: ten slots with their thumbnails, the preview of the selected one,
// deleting a slot through the question (its savestate and picture go, its row reads empty again), and
// activating an existing slot, which starts the game with the slot's load word; an empty one starts
// nothing.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "native/app/ui/cfg.h"
#include "native/app/ui/dash.h"
#include "native/app/ui/dash_states.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"
#include "tests/native/app/disc_fixture.h"
#include "tests/support/settings_env.h"

namespace {

const char *const k_key = "4F4D01F9.1";

uint32_t pixel(float x, float y)
{
    uint8_t p[4];
    SDL_Rect r = {(int)x, (int)y, 1, 1};
    SDL_RenderReadPixels(ui_renderer(), &r, SDL_PIXELFORMAT_RGBA32, p, 4);
    return (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
}

// One frame of the page with the question over it; probe runs before the frame is shown.
void frame(const std::function<void()> &in, const std::function<void()> &probe = [] {})
{
    in();
    ui_begin();
    scr_states();
    draw_ask();
    probe();
    ui_end();
    memset(&D, 0, offsetof(DashState, pad_glyphs));
}

void solid_bmp(const std::string &path, uint32_t argb)
{
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, 64, 48, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(s, nullptr, argb);
    SDL_SaveBMP(s, path.c_str());
    SDL_FreeSurface(s);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(DashStates, ThumbnailsDeleteAndLoadASlot)
{
    std::string root = fx_tmpdir("dash-states"), data = root + "/";
    test_env("OMBRIX_DATA_DIR", data.c_str());
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_STREQ(cfg_data_dir(), data.c_str());
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("states", 0, 0, 1280, 720, 0);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(ui_init(win, nullptr));

    std::string states = data + "states/" + k_key;
    cfg_mkdirs(states.c_str());
    fx_write(states + "/slot2.qvs", {1});
    solid_bmp(states + "/slot2.bmp", 0xff0000ff);
    fx_write(states + "/slot5.qvs", {1});
    // The game's program: a script that notes its arguments.
    std::string args = root + "/args.txt", exe = root + "/game.sh";
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\n";
    chmod(exe.c_str(), 0755);

    static LibEntry game;
    snprintf(game.game.key, sizeof game.game.key, "%s", k_key);
    snprintf(game.game.name, sizeof game.game.name, "States test");
    snprintf(game.game.path, sizeof game.game.path, "%s/game.iso", root.c_str());
    D = {};
    snprintf(D.exe_path, sizeof D.exe_path, "%s", exe.c_str());
    D.base_screen = DASH_GAME;
    D.game = &game;
    dash_push(DASH_STATES);

    const float pw = 640 - 104, preview_x = 640 + 30 + pw / 2, preview_y = 150 + 0.375f * pw;
    const float icon_x = 74 + 8 + 23, slot2_icon_y = 150 + 64 + 9 + 23;
    frame([] {}, [&] { EXPECT_EQ(pixel(icon_x, slot2_icon_y), 0x0000ffu); });   // slot 2's thumbnail in its row
    frame([] { D.accept = 1; });                                                // slot 1 is empty: nothing starts
    EXPECT_EQ(dash_child(), 0);
    frame([] { D.down = 1; });
    frame([] {}, [&] { EXPECT_EQ(pixel(preview_x, preview_y), 0x0000ffu); });  // the preview of slot 2

    frame([] { D.del = 1; });
    EXPECT_STREQ(D.question, T(19));
    frame([] { D.left = 1; });   // yes
    frame([] { D.accept = 1; });
    EXPECT_EQ(D.question, nullptr);
    EXPECT_FALSE(exists(states + "/slot2.qvs"));
    EXPECT_FALSE(exists(states + "/slot2.bmp"));
    EXPECT_TRUE(exists(states + "/slot5.qvs"));
    frame([] {}, [&] {
        EXPECT_NE(pixel(icon_x, slot2_icon_y), 0x0000ffu);
        EXPECT_NE(pixel(preview_x, preview_y), 0x0000ffu);
    });
    frame([] { D.del = 1; });    // an empty slot has nothing to delete
    EXPECT_EQ(D.question, nullptr);

    for (int i = 0; i < 3; i++)
        frame([] { D.down = 1; });
    frame([] { D.accept = 1; });
    pid_t child = dash_child();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::ifstream f(args);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(got.str(), game.game.path + std::string("\nloadstate=") + states + "/slot5.qvs\n");

    states_release();
    ui_shutdown();
    SDL_DestroyWindow(win);
    SDL_Quit();
    fx_rmtree(root);
}
