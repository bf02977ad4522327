// Input mapping: bindings from the settings, reports from the keyboard state, the dead zone.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "native/app/ui/input_map.h"

namespace {

UiCfg g_global, g_game;
uint8_t g_keys[SDL_NUM_SCANCODES];

// Key codes turn into scan codes through SDL's keymap, which the video subsystem sets up.
struct SdlVideo : testing::Environment {
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
};
testing::Environment *const g_sdl = testing::AddGlobalTestEnvironment(new SdlVideo);

NcPadReport read(const UiInputMap &map, int player, std::initializer_list<SDL_Scancode> down)
{
    memset(g_keys, 0, sizeof g_keys);
    for (SDL_Scancode s : down)
        g_keys[s] = 1;
    NcPadReport r;
    im_read(&map, player, g_keys, nullptr, &r);
    return r;
}

}  // namespace

TEST(InputMap, DefaultAndRemappedKeysBuildTheReport)
{
    cfg_load(&g_global, "/nonexistent/ombrix.ini");
    cfg_load(&g_game, "/nonexistent/game.ini");
    cfg_set(&g_global, "map.p1.a", "K|b0");     // A on the letter k
    cfg_set(&g_global, "map.p1.start", "|");    // start unbound
    cfg_set(&g_global, "map.p2.x", "Space|");   // player 2 has only this key
    cfg_set(&g_global, "pad.p2", "keyboard");
    cfg_set(&g_global, "hk.pause", "P");
    UiInputMap map;
    im_resolve(&map, &g_global, &g_game);
    EXPECT_EQ(map.device[1], IM_DEVICE_KEYBOARD);
    EXPECT_EQ(map.hotkeys[IM_HK_PAUSE], (uint32_t)SDLK_p);
    EXPECT_EQ(map.hotkeys[IM_HK_MENU], (uint32_t)SDLK_F1);
    EXPECT_EQ(map.binds[0][0], 1);

    NcPadReport r = read(map, 0, {SDL_SCANCODE_K, SDL_SCANCODE_UP, SDL_SCANCODE_W, SDL_SCANCODE_RETURN, SDL_SCANCODE_L});
    EXPECT_EQ(r.analog[0], 255);
    EXPECT_EQ(r.buttons, 0x01);   // d-pad up; Return no longer starts
    EXPECT_EQ(r.ly, 32767);
    EXPECT_EQ(r.rx, 32767);
    EXPECT_EQ(read(map, 0, {SDL_SCANCODE_SPACE}).analog[0], 0);   // the default key is replaced
    r = read(map, 0, {SDL_SCANCODE_W, SDL_SCANCODE_S});
    EXPECT_EQ(r.ly, 0);
    EXPECT_EQ(read(map, 1, {SDL_SCANCODE_SPACE}).analog[2], 255);
    EXPECT_EQ(read(map, 1, {SDL_SCANCODE_K}).analog[0], 0);

    // A game with its own bindings but none written gets the defaults.
    cfg_set(&g_game, "map.custom", "1");
    im_resolve(&map, &g_global, &g_game);
    EXPECT_EQ(read(map, 0, {SDL_SCANCODE_SPACE}).analog[0], 255);
    EXPECT_EQ(read(map, 0, {SDL_SCANCODE_RETURN}).buttons, 0x10);
}

// The dead zone from the game's file over the global one; 100 % or more is clamped, never a division by
// zero or a NaN turned into an integer.
TEST(InputMap, TheDeadZoneIsClamped)
{
    struct {
        const char *global, *game;
        float want;
    } cases[] = {{nullptr, nullptr, 0.10f}, {"20", nullptr, 0.20f}, {"20", "5", 0.05f},
                 {"100", nullptr, 0.99f},  {"250", nullptr, 0.99f}, {"-5", nullptr, 0.0f}};
    for (const auto &c : cases) {
        cfg_load(&g_global, "/nonexistent/ombrix.ini");
        cfg_load(&g_game, "/nonexistent/game.ini");
        if (c.global)
            cfg_set(&g_global, "deadzone", c.global);
        if (c.game)
            cfg_set(&g_game, "deadzone", c.game);
        UiInputMap map;
        im_resolve(&map, &g_global, &g_game);
        EXPECT_FLOAT_EQ(map.deadzone, c.want);
        NcPadReport r = read(map, 0, {SDL_SCANCODE_D});
        EXPECT_EQ(r.lx, 32767);
        map.deadzone = 1.0f;   // a map made elsewhere
        EXPECT_EQ(read(map, 0, {SDL_SCANCODE_A}).lx, -32767);
    }
}
