// The settings screens driven through SDL's events on the dashboard frame: every option row of the
// settings tabs steps its key in the global file, a game's rows step its own file and fall back to the
// global setting, a game's reset keeps its mods and cheats, the remap screen's guard, give-up and
// bindings, text fields and picked folders that never write a line end into the file.
#include "tests/native/app/ui/dash_fixture.h"

#include "native/app/ui/dash_settings.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/input_map.h"
#include "native/app/ui/picker.h"
#include "tests/support/settings_env.h"

using DashSettings = DashFrame;

namespace {

// The file's entries after its header, one "key=value" a line.
std::string entries(const std::string &path)
{
    std::string all = read_file(path), out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out += line + "\n";
    return out;
}

void clear(UiCfg *cfg)
{
    cfg->count = 0;
}

}  // namespace

TEST_F(DashSettings, EveryRowOfTheTabsStepsItsKeyInTheGlobalFile)
{
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    struct Case {
        int tab, row;
        SDL_Keycode key;
        const char *line;
    } cases[] = {
        {0, 0, SDLK_RETURN, "scale=2"},     {0, 1, SDLK_RETURN, "aspect=4:3"},   {0, 2, SDLK_RETURN, "fxaa=1"},
        {0, 3, SDLK_LEFT, "aniso=16"},      {0, 4, SDLK_RETURN, "upscale=sgsr"}, {0, 5, SDLK_RETURN, "crt=1"},
        {0, 6, SDLK_RETURN, "fullscreen=0"}, {0, 7, SDLK_RETURN, "showfps=1"},
        {1, 0, SDLK_LEFT, "volume=95"},     {1, 0, SDLK_RIGHT, "volume=100"},    {1, 1, SDLK_RETURN, "mutebg=0"},
        {1, 2, SDLK_RETURN, "ui.sounds=0"},
        {2, 0, SDLK_RETURN, "lang=1"},      {2, 1, SDLK_RETURN, "video=0x90000"}, {2, 2, SDLK_RETURN, "video=0x0"},
        {2, 3, SDLK_RETURN, "video=0xa0000"}, {2, 4, SDLK_RETURN, "video=0xc0000"},
        {2, 5, SDLK_RETURN, "avpack=standard"}, {2, 6, SDLK_RETURN, "asyncpipe=0"}, {2, 7, SDLK_RETURN, "prebuild=0"},
        {3, 1, SDLK_RETURN, "covers=0"},    {3, 2, SDLK_RETURN, "ui.anim=0"},     {3, 3, SDLK_RETURN, "ui.sounds=0"},
        {4, 0, SDLK_RIGHT, "pad.p1=keyboard"}, {4, 3, SDLK_LEFT, "pad.p4=none"}, {4, 4, SDLK_RIGHT, "deadzone=15"},
        {4, 5, SDLK_RETURN, "rumble=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        clear(&D.global);
        dash_push(DASH_SETTINGS);
        dash_pass();
        D.settings_tab = c.tab;
        D.selection[DASH_SETTINGS] = c.row;
        press(c.key);
        press(SDLK_ESCAPE);   // leaving saves
        EXPECT_EQ(dash_top(), DASH_HOME);
        EXPECT_EQ(entries(data + "ombrix.ini"), std::string(c.line) + "\n");
    }

    // The interface language switches in the same frame.
    clear(&D.global);
    dash_push(DASH_SETTINGS);
    D.settings_tab = 3;
    D.selection[DASH_SETTINGS] = 0;
    press(SDLK_LEFT);
    EXPECT_STREQ(cfg_get(&D.global, "ui.lang"), i18n_code(I18N_LANGS - 1));
    press(SDLK_RIGHT);
    EXPECT_STREQ(cfg_get(&D.global, "ui.lang"), "auto");
    EXPECT_STREQ(T(2), "Settings");

    // Tabs wrap both ways and put the selection on the first row.
    D.settings_tab = 5;
    D.selection[DASH_SETTINGS] = 3;
    press(SDLK_e);
    EXPECT_EQ(D.settings_tab, 0);
    EXPECT_EQ(D.selection[DASH_SETTINGS], 0);
    press(SDLK_q);
    EXPECT_EQ(D.settings_tab, 5);
    dash_close();
}

TEST_F(DashSettings, AGameFileOverridesRowByRowAndItsResetKeepsModsAndCheats)
{
    std::ofstream(data + "ombrix.ini") << "scale=3\n";
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    LibEntry game{};
    snprintf(game.game.key, sizeof game.game.key, "4F4D01F1.2");
    snprintf(game.game.name, sizeof game.game.name, "Test game");
    D.game = &game;
    char path[1024];
    game_cfg_path(&game, path, sizeof path);
    EXPECT_EQ(std::string(path), data + "games/4F4D01F1.2.ini");
    cfg_load(&D.game_cfg, path);
    dash_push(DASH_GAME);
    D.per_game = 1;
    dash_push(DASH_GAME_SETTINGS);
    dash_pass();
    // From the global setting through the four values and back to the global setting, where the
    // game's file, left empty, is deleted when the screen is left.
    const char *steps[] = {"1", "2", "3", "4", nullptr};
    for (const char *v : steps) {
        press(SDLK_RETURN);
        const char *got = cfg_get(&D.game_cfg, "scale");
        EXPECT_STREQ(got ? got : "(global)", v ? v : "(global)");
    }
    press(SDLK_RETURN);
    press(SDLK_ESCAPE);
    EXPECT_EQ(dash_top(), DASH_GAME);
    EXPECT_EQ(entries(path), "scale=1\n");
    EXPECT_EQ(entries(data + "ombrix.ini"), "scale=3\n");
    dash_push(DASH_GAME_SETTINGS);
    press(SDLK_LEFT);
    press(SDLK_ESCAPE);
    EXPECT_EQ(access(path, F_OK), -1) << "an empty game file is deleted";

    // The reset keeps "mod" and "cheat" in their order and drops the rest, "uncap" included.
    std::ofstream(path) << "uncap\nmod=Big heads\nscale=2\ncheat=Infinite ammo\nmod=HD\n";
    cfg_load(&D.game_cfg, path);
    reset_game(&D);
    EXPECT_EQ(entries(path), "mod=Big heads\ncheat=Infinite ammo\nmod=HD\n");
    std::ofstream(path) << "uncap\n";
    cfg_load(&D.game_cfg, path);
    reset_game(&D);
    EXPECT_EQ(access(path, F_OK), -1);
    dash_close();
}

TEST_F(DashSettings, RemapWaitsOutItsGuardTakesKeysButtonsAndSticksAndGivesUp)
{
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    D.controls_player = 1;
    auto remap = [](int target, double elapsed) {
        D.remap_target = target;
        D.remap_start = ui_time() - elapsed;
        dash_push(DASH_REMAP);
        dash_pass();
    };
    dash_push(DASH_CONTROLS);

    remap(0, -10);   // however slow the frames, the press falls within the guard
    press(SDLK_k);   // the press that opened the screen
    EXPECT_EQ(dash_top(), DASH_REMAP);
    EXPECT_EQ(cfg_get(&D.global, "map.p2.a"), nullptr);
    D.remap_start = ui_time() - 1;
    press(SDLK_k);
    EXPECT_EQ(dash_top(), DASH_CONTROLS);
    EXPECT_STREQ(cfg_get(&D.global, "map.p2.a"), "K|b0");
    EXPECT_EQ(entries(data + "ombrix.ini"), "map.p2.a=K|b0\n") << "saved when bound";

    remap(0, 1);
    event(SDL_CONTROLLERBUTTONDOWN, 3, 0);
    EXPECT_STREQ(cfg_get(&D.global, "map.p2.a"), "K|b3");
    remap(0, 1);
    event(SDL_CONTROLLERAXISMOTION, 1, -30000);
    event(SDL_CONTROLLERAXISMOTION, 1, 0);
    EXPECT_STREQ(cfg_get(&D.global, "map.p2.a"), "K|a1-");
    remap(6, 1);
    event(SDL_CONTROLLERAXISMOTION, 4, 32767);
    EXPECT_STREQ(cfg_get(&D.global, "map.p2.lt"), "|a4+");

    // Escape cancels, and after 6 s the screen gives up: nothing changes either way.
    remap(0, 1);
    press(SDLK_ESCAPE);
    EXPECT_EQ(dash_top(), DASH_CONTROLS);
    remap(0, 4);
    EXPECT_EQ(dash_top(), DASH_REMAP);
    D.remap_start = ui_time() - 6.0;
    dash_pass();
    EXPECT_EQ(dash_top(), DASH_CONTROLS);
    EXPECT_STREQ(cfg_get(&D.global, "map.p2.a"), "K|a1-");

    // A hotkey takes only keys: pad buttons and sticks are ignored while it waits.
    remap(1000 + IM_HK_MENU, 1);
    event(SDL_CONTROLLERBUTTONDOWN, 0, 0);
    event(SDL_CONTROLLERAXISMOTION, 0, 32767);
    event(SDL_CONTROLLERAXISMOTION, 0, 0);
    EXPECT_EQ(dash_top(), DASH_REMAP);
    press(SDLK_F3);
    EXPECT_EQ(dash_top(), DASH_CONTROLS);
    EXPECT_STREQ(cfg_get(&D.global, "hk.menu"), "F3");
    dash_close();
}

TEST_F(DashSettings, TextFieldsAndPickedFoldersNeverWriteALineEnd)
{
    std::ofstream(data + "ombrix.ini") << "net=nat\ndns=1.1.1.1\n";
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    dash_push(DASH_ONLINE);
    dash_pass();
    D.selection[DASH_ONLINE] = 1;
    press(SDLK_RETURN);
    ASSERT_NE(D.edited_key, nullptr);
    EXPECT_STREQ(D.edit_buf, "1.1.1.1");
    for (int i = 0; i < 3; i++)
        press(SDLK_BACKSPACE);   // edits the text instead of leaving the page
    EXPECT_EQ(dash_top(), DASH_ONLINE);
    text("9\n9\r.8");
    press(SDLK_RETURN);
    EXPECT_EQ(D.edited_key, nullptr);
    EXPECT_STREQ(cfg_get(&D.global, "dns"), "1.1.99.8");
    // Escape ends the editing without storing and stays on the page.
    press(SDLK_RETURN);
    text("7");
    press(SDLK_ESCAPE);
    EXPECT_STREQ(cfg_get(&D.global, "dns"), "1.1.99.8");
    EXPECT_EQ(dash_top(), DASH_ONLINE);
    press(SDLK_ESCAPE);
    EXPECT_EQ(dash_top(), DASH_HOME);
    EXPECT_EQ(entries(data + "ombrix.ini"), "net=nat\ndns=1.1.99.8\n");

    // Folders from the dialog: a name with a line end or too long to store whole is refused, a plain one is
    // added and saved at once,
    // and the delete key on its row removes it.
    static const char *s_answer;
    picker_set_hook([] { return s_answer; });
    dash_push(DASH_SETTINGS);
    D.settings_tab = 3;
    std::string long_path = "/games/" + std::string(UI_CFG_VALUE, 'l');
    for (const char *answer : {"/games/a\nscale=4", "/games/b\rc", long_path.c_str(), "/games/plain"}) {
        s_answer = answer;
        D.selection[DASH_SETTINGS] = 4;   // "Add folder" while none is listed
        press(SDLK_RETURN);
    }
    EXPECT_EQ(entries(data + "ombrix.ini"), "net=nat\ndns=1.1.99.8\ngamedir=/games/plain\n");
    D.selection[DASH_SETTINGS] = 4;
    press(SDLK_x);
    EXPECT_EQ(entries(data + "ombrix.ini"), "net=nat\ndns=1.1.99.8\n");
    // Without a hook and without a dialog program nothing is added, and the page says what is missing.
    picker_set_hook(nullptr);
    std::string old_path = getenv("PATH");
    test_env("PATH", "/nonexistent");   // no file dialog program
    D.selection[DASH_SETTINGS] = 4;
    D.toast[0] = 0;
    press(SDLK_RETURN);
    test_env("PATH", old_path.c_str());
    EXPECT_EQ(entries(data + "ombrix.ini"), "net=nat\ndns=1.1.99.8\n");
    EXPECT_STREQ(D.toast, T(135));
    dash_close();
}

// The online page's help lines: breaks after blanks where the language has them, between characters in
// Japanese, Chinese and Korean, never inside a character, each line within the width, nothing lost.
TEST_F(DashSettings, HelpLinesBreakAtBlanksOrBetweenCharactersAndFitTheWidth)
{
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    dash_pass();   // widths are measured at the frame's scale
    for (const char *lang : {"en", "ru", "ja", "zh", "ko"}) {
        SCOPED_TRACE(lang);
        i18n_set(lang);
        std::string text = T(120), rebuilt;
        int lines = 0;
        for (const char *p = text.c_str(); *p; lines++) {
            size_t n = dash_line_break(p, 21, 400);
            ASSERT_GT(n, 0u);
            std::string line(p, n);
            EXPECT_LE(ui_text_width(line.c_str(), 21, 0), 400.0f) << line;
            EXPECT_NE((unsigned char)p[n] & 0xC0, 0x80) << "a character cut after: " << line;
            if (std::string(lang) == "en" && p[n]) {
                EXPECT_EQ(line.back(), ' ') << "a word cut: " << line;
            }
            rebuilt += line;
            p += n;
            while (*p == ' ')
                rebuilt += *p++;
        }
        EXPECT_EQ(rebuilt, text);
        EXPECT_GT(lines, 2);
    }
    i18n_set("en");
    // A width narrower than any character still moves on by whole characters.
    EXPECT_EQ(dash_line_break("日本", 21, 1), strlen("日"));
    dash_close();
}

// A game's controls: with custom controls off only that row is shown; switching it on copies the player's
// global bindings into the game's file, where remaps and the delete key then act; off again drops them.
TEST_F(DashSettings, AGamesCustomControlsStartFromTheGlobalBindings)
{
    std::ofstream(data + "ombrix.ini") << "map.p1.a=K|b3\n";
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    LibEntry game{};
    snprintf(game.game.key, sizeof game.game.key, "4F4D01F2.0");
    D.game = &game;
    char path[1024];
    game_cfg_path(&game, path, sizeof path);
    cfg_load(&D.game_cfg, path);
    dash_push(DASH_GAME);
    D.per_game = 1;
    dash_push(DASH_CONTROLS);
    dash_pass();
    press(SDLK_DOWN);   // a single row: the selection stays on it
    EXPECT_EQ(D.selection[DASH_CONTROLS], 0);
    press(SDLK_RETURN);
    EXPECT_STREQ(cfg_get(&D.game_cfg, "map.custom"), "1");
    EXPECT_STREQ(cfg_get(&D.game_cfg, "map.p1.a"), "K|b3");
    EXPECT_STREQ(cfg_get(&D.game_cfg, "map.p1.b"), "Left Shift|b1");
    EXPECT_STREQ(cfg_get(&D.game_cfg, "map.p1.lt"), "1|a4+");
    EXPECT_EQ(cfg_get(&D.game_cfg, "map.p2.a"), nullptr);
    char name[96];
    im_binding_name(&D.game_cfg, 0, 0, name, sizeof name);
    EXPECT_STREQ(name, "K  /  Y");
    D.selection[DASH_CONTROLS] = 1;   // input "a"
    press(SDLK_x);
    EXPECT_STREQ(cfg_get(&D.game_cfg, "map.p1.a"), "|");
    im_binding_name(&D.game_cfg, 0, 0, name, sizeof name);
    EXPECT_STREQ(name, "-  /  -");
    EXPECT_STREQ(cfg_get(&D.global, "map.p1.a"), "K|b3") << "the global binding stays";
    D.selection[DASH_CONTROLS] = 0;
    press(SDLK_RETURN);
    EXPECT_EQ(cfg_get(&D.game_cfg, "map.custom"), nullptr);
    EXPECT_EQ(cfg_get(&D.game_cfg, "map.p1.a"), nullptr);
    EXPECT_EQ(D.game_cfg.count, 0);
    press(SDLK_ESCAPE);
    EXPECT_EQ(access(path, F_OK), -1);
    dash_close();
}
