// The dashboard frame on SDL2's software renderer and the dummy video driver, driven by SDL key events
// and the command file as a user would: the home screen's entries, the question over it, the stack, the
// command file's whole-line rule; and the game launch with its argument vector and the wait for the
// game's process, which may execute itself again in place.
#include "tests/native/app/ui/dash_fixture.h"
#include "native/app/ui/i18n.h"
#include "tests/support/settings_env.h"
#include "tests/support/wait.h"

#include <ctime>

TEST_F(DashFrame, HomeEntriesTheStackAndTheExitQuestion)
{
    std::ofstream(data + "ombrix.ini") << "# kept\nvolume=50\nuncap\nuncap=1\n";
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    // The global file never keeps "uncap": gone at once, the rest as it was.
    EXPECT_EQ(read_file(data + "ombrix.ini"), "# kept\nvolume=50\n");
    dash_pass();
    EXPECT_EQ(dash_top(), DASH_HOME);

    struct { int down; int screen; } entries[] = {{0, DASH_GAMES}, {1, DASH_MEMORY}, {2, DASH_SETTINGS}, {3, DASH_ONLINE}};
    for (const auto &e : entries) {
        D.selection[DASH_HOME] = 0;
        for (int i = 0; i < e.down; i++)
            press(SDLK_DOWN);
        press(SDLK_RETURN);
        EXPECT_EQ(dash_top(), e.screen) << e.down;
        EXPECT_EQ(D.depth, 1);
        D.depth = 0;   // straight back without the screen's own back handling
    }
    press(SDLK_TAB);
    EXPECT_EQ(dash_top(), DASH_ABOUT);
    press(SDLK_ESCAPE);
    EXPECT_EQ(dash_top(), DASH_HOME);
    press(SDLK_ESCAPE);   // back on the base screen does nothing
    EXPECT_EQ(dash_top(), DASH_HOME);
    EXPECT_FALSE(D.quit);

    // Up wraps to "Exit"; the question opens and the key that opened it does not answer it.
    D.selection[DASH_HOME] = 0;
    press(SDLK_UP);
    EXPECT_EQ(D.selection[DASH_HOME], 4);
    press(SDLK_RETURN);
    ASSERT_NE(D.question, nullptr);
    // Back closes the question; the home screen under it does not move its selection.
    press(SDLK_DOWN);
    EXPECT_EQ(D.selection[DASH_HOME], 4);
    press(SDLK_ESCAPE);
    EXPECT_EQ(D.question, nullptr);
    EXPECT_FALSE(D.quit);
    press(SDLK_RETURN);
    press(SDLK_LEFT);     // yes
    key(SDLK_RETURN);
    EXPECT_FALSE(dash_pass());
    EXPECT_TRUE(D.quit);
    dash_close();
}

TEST_F(DashFrame, TheCommandFileCountsOnlyWholeLinesWrittenAfterTheStartAndKeepsPicturesInTheirFolder)
{
    std::ofstream(cmd) << "DOWN\n";   // before the start: not the dashboard's
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    auto passes = [] {
        for (int i = 0; i < 15; i++) {   // the file is read at most every 0.1 s
            dash_pass();
            SDL_Delay(10);
        }
    };
    passes();
    EXPECT_EQ(D.selection[DASH_HOME], 0);
    std::ofstream(cmd, std::ios::app) << "down\nDOWN";   // wrong case; no line end yet
    passes();
    EXPECT_EQ(D.selection[DASH_HOME], 0);
    // Lines read together are one frame's input: the two downs move once.
    std::ofstream(cmd, std::ios::app) << "\r\nDOWN\nY\n";
    passes();
    EXPECT_EQ(D.selection[DASH_HOME], 1);
    EXPECT_EQ(dash_top(), DASH_ABOUT);
    // Pictures stay inside their folder.
    std::string shots = data + "shots";
    mkdir(shots.c_str(), 0755);
    mkdir((shots + "/shot_x").c_str(), 0755);
    test_env("MORVO_AUTO_DIR", shots.c_str());
    std::ofstream(cmd, std::ios::app) << "shot x/../../escaped\n";
    passes();
    std::ofstream(cmd, std::ios::app) << "shot fine\n";
    passes();
    test_env("MORVO_AUTO_DIR", nullptr);
    EXPECT_EQ(access((data + "escaped.bmp").c_str(), F_OK), -1);
    EXPECT_EQ(access((shots + "/shot_fine.bmp").c_str(), F_OK), 0);
    std::ofstream(cmd, std::ios::app) << "quit\n";
    for (int i = 0; i < 100 && dash_pass(); i++)
        SDL_Delay(10);
    EXPECT_TRUE(D.quit);
    dash_close();
}

// A script writes its next line as soon as it read the dashboard's word that it started, or that the game
// ended: that line is the dashboard's however late its next reading comes. A line the game left unread
// stays the game's.
TEST_F(DashFrame, LinesWrittenOnceTheStartOrTheGamesEndIsLoggedAreTheDashboards)
{
    ASSERT_TRUE(dash_open(win, "/bin/sh"));
    auto passes = [] {
        for (int i = 0; i < 15; i++) {   // the file is read at most every 0.1 s
            dash_pass();
            SDL_Delay(10);
        }
    };
    std::ofstream(cmd, std::ios::app) << "DOWN\n";
    passes();
    EXPECT_EQ(D.selection[DASH_HOME], 1);

    std::string image = data + "leaves a line.iso";
    std::ofstream(image) << "printf 'UP\\n' >> '" << cmd << "'\n";
    LibEntry e{};
    snprintf(e.game.path, sizeof e.game.path, "%s", image.c_str());
    snprintf(e.game.key, sizeof e.game.key, "4F4D01F0.0");
    launch_game(&e, nullptr);
    ASSERT_TRUE(wait_until([] { dash_pass(); return !dash_child(); }, TEST_HANG_MS, 0));
    std::ofstream(cmd, std::ios::app) << "DOWN\n";
    passes();
    EXPECT_EQ(D.selection[DASH_HOME], 2);
    dash_close();
}

// The game is the dashboard's executable run with the image's path and the extra word, each one argument
// (no shell reads them); the dashboard waits without drawing until the process ends, by its exit or a
// signal, also when the game executed itself again in place meanwhile.
TEST_F(DashFrame, ALaunchedGameIsAwaitedUntilItsProcessEnds)
{
    ASSERT_TRUE(dash_open(win, "/bin/sh"));
    std::string out = data + "args.txt";
    // A game that could not go on (status 1, or a signal) leaves the question with its reason, or with
    // where its log is when it left none; answered yes, it starts the game again.
    std::string log_line = std::string(T(141)) + " " + data + "ombrix.log " + T(137);
    struct {
        const char *name, *body;
        std::string question;   // "" none
    } cases[] = {
        {"exit 0", "exit 0", ""},
        {"exit 1", "exit 1", log_line},
        {"exit 1 with its reason", "printf 'The game stopped while starting.' > \"$OMBRIX_EXIT_REASON\"; exit 1",
         std::string("The game stopped while starting. ") + T(137)},
        {"exit 255", "exit 255", ""},
        {"killed", "kill -9 $$", log_line},
        {"exec in place", "exec /bin/sh -c 'sleep 0.3; exit 64'", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        D.question = nullptr;
        std::string image = data + "game one.iso";
        std::ofstream(image) << "printf '%s\\n' \"$#\" \"$1\" > '" << out << "'\n" << c.body << "\n";
        LibEntry e{};
        snprintf(e.game.path, sizeof e.game.path, "%s", image.c_str());
        snprintf(e.game.key, sizeof e.game.key, "4F4D01F0.0");
        unlink(out.c_str());
        launch_game(&e, "loadstate=/a b/it's \"slot\"; 1.qvs");
        ASSERT_NE(dash_child(), 0);
        wait_until([] { dash_pass(); return !dash_child(); }, TEST_HANG_MS, 0);
        EXPECT_EQ(dash_child(), 0);
        EXPECT_EQ(read_file(out), "1\nloadstate=/a b/it's \"slot\"; 1.qvs\n");
        EXPECT_TRUE(SDL_GetWindowFlags(win) & SDL_WINDOW_SHOWN);
        EXPECT_EQ(D.question ? std::string(D.question) : "", c.question);
        if (!D.question)
            continue;
        unlink(out.c_str());
        key(SDLK_LEFT);   // yes
        press(SDLK_RETURN);
        for (int passes = 0; dash_child() && passes++ < 200;)
            dash_pass();
        EXPECT_EQ(read_file(out), "1\nloadstate=/a b/it's \"slot\"; 1.qvs\n") << "started again";
    }
    D.question = nullptr;
    // Without a program to run, the toast says why and nothing waits.
    snprintf(D.exe_path, sizeof D.exe_path, "%s", (data + "missing").c_str());
    LibEntry e{};
    launch_game(&e, nullptr);
    EXPECT_EQ(dash_child(), 0);
    EXPECT_STREQ(D.toast, strerror(ENOENT));
    dash_close();
}

// With the animations off, a dashboard with nothing to do draws no frames (age counts drawn frames) until
// something happens: a key, or an animation under way.
TEST_F(DashFrame, AnIdleDashboardDrawsOnlyWhenSomethingChanges)
{
    std::ofstream(data + "ombrix.ini") << "ui.anim=0\ncovers=0\n";
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    float settled = -1;
    // The header's clock draws once when the minute changes: an attempt that crossed into a new minute is
    // made again (the next change is a minute away).
    for (int attempt = 0; attempt < 2; attempt++) {
        int64_t minute = (int64_t)time(nullptr) / 60;
        float before = -1;
        for (int i = 0; i < 400 && D.age != before; i++) {
            before = D.age;
            dash_pass();
        }
        settled = D.age;
        ASSERT_GE(settled, 1.1f) << "the entry animation never ended";
        for (int i = 0; i < 5; i++)
            dash_pass();
        if ((int64_t)time(nullptr) / 60 == minute)
            break;
    }
    EXPECT_EQ(D.age, settled) << "idle passes drew";
    press(SDLK_DOWN);
    EXPECT_GT(D.age, settled) << "a key is drawn";
    EXPECT_EQ(D.selection[DASH_HOME], 1);
    dash_close();
}

// Without the curl program the cover rows say what is missing instead of doing nothing.
TEST_F(DashFrame, ACoverRequestWithoutCurlSaysSo)
{
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    LibEntry e{};
    snprintf(e.game.key, sizeof e.game.key, "4F4D01F0.0");
    snprintf(e.game.name, sizeof e.game.name, "Game");
    D.game = &e;
    dash_push(DASH_GAME);
    std::string old_path = getenv("PATH");
    test_env("PATH", "/nonexistent");   // no curl
    D.selection[DASH_GAME] = 5;   // "Download cover"
    press(SDLK_RETURN);
    test_env("PATH", old_path.c_str());
    EXPECT_STREQ(D.toast, T(136));
    EXPECT_FALSE(lib_fetching());
    D.game = nullptr;
    dash_close();
}

// A joystick SDL has no gamepad mapping for, plugged while the dashboard runs, drives it with the common
// layout, as it plays a game: its first button is A.
TEST_F(DashFrame, AJoystickWithoutAMappingPluggedInDrivesTheDashboard)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");   // the dummy window never has the focus
    SDL_VirtualJoystickDesc desc = {};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
    desc.naxes = 4;
    desc.nbuttons = 12;
    desc.nhats = 1;
    desc.name = "plain stick";
    int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_Joystick *js = SDL_JoystickOpen(index);
    ASSERT_NE(js, nullptr);
    dash_pass();
    dash_pass();
    SDL_JoystickSetVirtualButton(js, 0, 1);
    dash_pass();
    EXPECT_EQ(D.pad_button, SDL_CONTROLLER_BUTTON_A);
    EXPECT_TRUE(D.pad_glyphs);
    SDL_JoystickClose(js);
    SDL_JoystickDetachVirtual(index);
    dash_close();
}

// The left stick navigates once on crossing 0.6 and lets go below 0.4 (each held only for a frame here,
// short of the repeat); every deflection past 0.5 on any axis is the frame's flick, as a remap binds it.
TEST_F(DashFrame, TheStickNavigatesOnItsThresholdsAndFlicksEveryAxis)
{
    ASSERT_TRUE(dash_open(win, "/bin/true"));
    auto axis = [](int a, double v) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.axis = (Uint8)a;
        e.caxis.value = (Sint16)(v * 32767);
        SDL_PushEvent(&e);
        dash_pass();
    };
    struct Step {
        int axis;
        double value;
        bool right, down;
        int flick;
    } steps[] = {
        {0, 0.55, false, false, 1},  {0, 0.7, true, false, 1},    {0, 0.0, false, false, 0},
        {0, 0.45, false, false, 0},  {0, 0.7, true, false, 1},    {0, 0.3, false, false, 0},
        {1, -0.9, false, false, -2}, {1, 0.0, false, false, 0},   {1, 0.9, false, true, 2},
        {1, 0.0, false, false, 0},   {3, -0.8, false, false, -4}, {5, 1.0, false, false, 6},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.axis) + " " + std::to_string(s.value));
        axis(s.axis, s.value);
        EXPECT_EQ(D.right != 0, s.right);
        EXPECT_EQ(D.down != 0, s.down);
        EXPECT_EQ(D.up != 0, s.axis == 1 && s.value < -0.6);
        EXPECT_EQ(D.stick_flick, s.flick);
    }
    EXPECT_TRUE(D.pad_glyphs);
    dash_close();
}
