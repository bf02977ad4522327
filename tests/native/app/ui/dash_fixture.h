// The dashboard on SDL2's software renderer and the dummy video driver, for the frame and settings tests:
// a data folder shared by the whole binary (the data folder is decided once per process), an empty
// command file, and key presses that go through SDL's event queue as a user's would.
#pragma once

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "native/app/ui/cfg.h"
#include "native/app/ui/dash.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"
#include "tests/support/settings_env.h"

// The data folder is decided once per process: every test of the binary shares it.
inline const std::string &dash_test_data()
{
    static std::string s_data = [] {
        // In the run's own temporary folder, which the test script removes: the binary has no end to clean at.
        std::string tmpl = testing::TempDir() + "dash_frame_XXXXXX";
        std::string d = std::string(mkdtemp(tmpl.data())) + "/";
        test_env("OMBRIX_DATA_DIR", d.c_str());
        return d;
    }();
    return s_data;
}

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class DashFrame : public ::testing::Test {
protected:
    SDL_Window *win = nullptr;
    std::string data, cmd;

    void SetUp() override
    {
        data = dash_test_data();
        ASSERT_EQ(std::string(cfg_data_dir()), data);
        std::ofstream(data + "ombrix.ini").close();
        cmd = data + "commands.txt";
        std::ofstream(cmd).close();
        test_env("MORVO_AUTO_CMD", cmd.c_str());
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // The smallest window: a canvas of 960 x 720 units drawn in 640 x 480 pixels, quick on the software renderer.
        win = SDL_CreateWindow("dash", 0, 0, 640, 480, 0);
        ASSERT_NE(win, nullptr);
    }
    void TearDown() override
    {
        SDL_DestroyWindow(win);
        SDL_Quit();
        lib_reset();
    }
    static void key(SDL_Keycode k)
    {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = k;
        SDL_PushEvent(&e);
    }
    static void event(Uint32 type, int a, int b)
    {
        SDL_Event e{};
        e.type = type;
        if (type == SDL_CONTROLLERBUTTONDOWN) {
            e.cbutton.button = (Uint8)a;
        } else if (type == SDL_CONTROLLERAXISMOTION) {
            e.caxis.axis = (Uint8)a;
            e.caxis.value = (Sint16)b;
        }
        SDL_PushEvent(&e);
        dash_pass();
        dash_pass();
    }
    static void text(const char *t)
    {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        snprintf(e.text.text, sizeof e.text.text, "%s", t);
        SDL_PushEvent(&e);
        dash_pass();
    }
    // Key k, then the frame that acts on it and the one that shows its effect.
    static void press(SDL_Keycode k)
    {
        key(k);
        dash_pass();
        dash_pass();
    }
};

}  // namespace
