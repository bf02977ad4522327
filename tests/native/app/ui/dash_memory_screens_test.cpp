// The saved-game manager's two screens driven through the dashboard state on the software renderer:
// open a title, export a save, delete it through the question, import it back, delete the title.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "native/app/ui/dash.h"
#include "native/app/ui/dash_memory.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/ui.h"

namespace {

// Runs one dashboard frame: in sets press flags in D before ui_begin, draw reacts to them, and the
// flags are wiped afterwards, so a press lasts exactly one frame.
void frame(const std::function<void()> &in, const std::function<void()> &draw)
{
    in();
    ui_begin();
    draw();
    ui_end();
    // Clears what DashState lays out ahead of pad_glyphs, so field order matters: the press flags
    // must come before it, while toast and question, which the test reads after frame returns,
    // must not.
    memset(&D, 0, offsetof(DashState, pad_glyphs));
    D.age += 1 / 60.0f;
}

// The top screen and the question, as the frame runs them.
void screen()
{
    if (dash_top() == DASH_MEMORY)
        scr_memory();
    else
        scr_memory_title();
    draw_ask();
}

// The path goes to the shell in single quotes, which keeps the space in "Slot one" but means the
// path itself must not contain a single quote.
void put(const std::string &path, const std::string &data)
{
    system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
    std::ofstream(path, std::ios::binary) << data;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(DashMemoryScreens, ExportDeleteImportAndDeleteTheTitle)
{
    // Both variables must be set before SDL reads them, the video driver at SDL_Init and the
    // render driver when a renderer is created.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("memory", 0, 0, 1280, 720, 0);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(ui_init(win, nullptr));

    char tmpl[] = "/tmp/dash_mem_scr_XXXXXX";
    std::string root = mkdtemp(tmpl), udata = root + "/hdd/Partition1/UDATA", title = udata + "/4D530004";
    put(title + "/Slot one/data", std::string(20000, 'd'));
    dash_mem_reset(udata.c_str(), (root + "/exports").c_str());
    D = {};
    D.base_screen = DASH_HOME;
    dash_push(DASH_MEMORY);

    uint32_t bar = 0;
    // The pixel is read inside the draw step, since SDL doesn't keep the back buffer's content
    // valid once a frame is presented.
    frame([] {}, [&] {
        screen();
        uint8_t p[4];
        SDL_Rect r = {70, 150 + 38, 1, 1};
        SDL_RenderReadPixels(ui_renderer(), &r, SDL_PIXELFORMAT_RGBA32, p, 4);
        // RGBA32 means bytes in the order red, green, blue, alpha on every host, so this packs
        // 0xRRGGBB.
        bar = (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
    });
    ASSERT_EQ(dash_mem_title_count(), 1);
    EXPECT_EQ(bar, 0xd8ff7au);   // the selected title's bar
    frame([] { D.accept = 1; }, screen);
    ASSERT_EQ(dash_top(), DASH_MEMORY_TITLE);
    ASSERT_EQ(dash_mem_save_count(), 1);

    frame([] { D.tab = 1; }, screen);
    EXPECT_EQ(std::string(D.toast), std::string(T(113)) + " " + root + "/exports/4D530004/Slot one");
    frame([] { D.del = 1; }, screen);
    EXPECT_STREQ(D.question, T(19));
    frame([] {}, screen);                  // the question stays open until answered
    frame([] { D.left = 1; }, screen);     // choose yes
    frame([] { D.accept = 1; }, screen);
    EXPECT_EQ(D.question, nullptr);
    EXPECT_FALSE(exists(title + "/Slot one"));
    // The count stays 1 because the exported copy takes the deleted save's place in the list.
    ASSERT_EQ(dash_mem_save_count(), 1);
    EXPECT_TRUE(dash_mem_save(0)->exported);
    frame([] { D.del = 1; }, screen);      // an exported save is not deleted here
    EXPECT_EQ(D.question, nullptr);

    // Accept on an exported entry imports it, so the folder deleted above must be back.
    frame([] { D.accept = 1; }, screen);
    EXPECT_STREQ(D.toast, T(112));
    EXPECT_TRUE(exists(title + "/Slot one/data"));
    frame([] { D.back = 1; }, screen);
    ASSERT_EQ(dash_top(), DASH_MEMORY);

    frame([] { D.del = 1; }, screen);
    // Right reaches yes here just as left did for the save.
    frame([] { D.right = 1; }, screen);
    frame([] { D.accept = 1; }, screen);
    EXPECT_EQ(dash_mem_title_count(), 0);
    EXPECT_FALSE(exists(title));

    dash_mem_reset("", "");
    ui_shutdown();
    SDL_DestroyWindow(win);
    SDL_Quit();
    system(("rm -rf '" + root + "'").c_str());
}
