// Dashboard widgets with SDL2's software renderer on the dummy video driver: list navigation and scrolling,
// option rows stepping the global or a game's settings, arrow clicks, the question, and chosen pixels of
// the drawn list, scroll bar, question buttons and hint glyphs.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <cstring>
#include <functional>

#include "native/app/ui/dash.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"

namespace {

class Widgets : public ::testing::Test {
protected:
    SDL_Window *win = nullptr;
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        win = SDL_CreateWindow("widgets", 0, 0, 1280, 720, 0);
        ASSERT_NE(win, nullptr);
        ASSERT_TRUE(ui_init(win, nullptr));
        D = {};
        D.pad_button = -1;
    }
    void TearDown() override
    {
        ui_shutdown();
        SDL_DestroyWindow(win);
        SDL_Quit();
    }
    // One frame: the input set by in, the drawing by draw, then the input block cleared as the frame does.
    void frame(const std::function<void()> &in, const std::function<void()> &draw)
    {
        in();
        ui_begin();
        draw();
        ui_end();
        uint8_t glyphs = D.pad_glyphs;
        memset(&D, 0, offsetof(DashState, pad_glyphs));
        D.pad_glyphs = glyphs;
    }
    // The pixel at canvas (x, y) of the frame being drawn, as 0xRRGGBB.
    static uint32_t pixel(int x, int y)
    {
        uint8_t p[4];
        SDL_Rect r = {x, y, 1, 1};
        SDL_RenderReadPixels(ui_renderer(), &r, SDL_PIXELFORMAT_RGBA32, p, 4);
        return (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
    }
    static bool near(uint32_t got, uint32_t want, int tol = 12)
    {
        for (int s = 0; s < 24; s += 8)
            if (abs((int)((got >> s) & 255) - (int)((want >> s) & 255)) > tol)
                return false;
        return true;
    }
};

void rows(DashList *l, int n)
{
    for (int i = 0; i < n; i++)
        list_row(l, "row", nullptr, nullptr);
}

int g_yes_runs;
void count_yes(DashState *) { g_yes_runs++; }

}  // namespace

TEST_F(Widgets, ListsWrapScrollAndKeepTheSelectionInView)
{
    DashList l;
    auto three = [&] { list_begin(&l, 100, 150, 600, 600, 60); rows(&l, 3); list_end(&l); };
    frame([] { D.up = 1; }, three);
    EXPECT_EQ(D.selection[0], 2);
    uint32_t bar_site = 0;
    frame([] {}, [&] { three(); bar_site = pixel(100 + 600 + 8, 300); });
    EXPECT_TRUE(near(bar_site, 0x081605)) << std::hex << bar_site;   // panel only: no scroll bar

    auto forty = [&] { list_begin(&l, 100, 150, 600, 600, 60); rows(&l, 40); list_end(&l); };
    D.selection[0] = 9;
    frame([] { D.down = 1; }, forty);
    EXPECT_EQ(D.selection[0], 10);
    EXPECT_EQ(D.scroll[0], 1);
    // The wheel moves the view while the selected row stays in it; once it has left the view, the next
    // frame brings it back.
    auto wheel = [](float steps) { return [steps] { D.wheel = steps; D.mouse_x = 300; D.mouse_y = 300; }; };
    frame(wheel(-3), forty);
    EXPECT_EQ(D.scroll[0], 4);
    frame([] {}, forty);
    EXPECT_EQ(D.scroll[0], 4);
    frame(wheel(-12), forty);
    EXPECT_EQ(D.scroll[0], 16);
    frame([] {}, forty);
    EXPECT_EQ(D.scroll[0], 10);
    frame(wheel(-99), forty);
    EXPECT_EQ(D.scroll[0], 30);
    frame([] {}, forty);
    EXPECT_EQ(D.scroll[0], 10);
    // Scroll 10 of 30: the thumb covers the track's second quarter.
    uint32_t thumb = 0, track = 0;
    frame([] {}, [&] { forty(); thumb = pixel(708, 370); track = pixel(708, 200); });
    EXPECT_TRUE(near(thumb, 0x71c422, 24)) << std::hex << thumb;
    EXPECT_TRUE(near(track, 0x1b340a, 16)) << std::hex << track;
}

TEST_F(Widgets, TheSelectedRowIsHighlightedAndActivatedByAcceptOrClick)
{
    DashList l;
    bool act[3] = {};
    uint32_t bar = 0, other = 0;
    auto draw = [&] {
        list_begin(&l, 100, 150, 600, 400, 60);
        for (int i = 0; i < 3; i++)
            act[i] = list_row(&l, "row", nullptr, nullptr);
        list_end(&l);
        bar = pixel(96, 150 + 60 + 30);     // the bar of row 1
        other = pixel(96, 150 + 120 + 30);  // where row 2's bar would be
    };
    D.selection[0] = 1;
    frame([] { D.accept = 1; }, draw);
    EXPECT_TRUE(!act[0] && act[1] && !act[2]);
    EXPECT_TRUE(near(bar, 0xd8ff7a)) << std::hex << bar;
    EXPECT_FALSE(near(other, 0xd8ff7a)) << std::hex << other;
    frame([] { D.click = 1; D.mouse_x = 200; D.mouse_y = 150 + 130; }, draw);
    EXPECT_TRUE(!act[0] && !act[1] && act[2]);
    D.question = "?";   // an open question makes lists inactive
    frame([] { D.accept = 1; D.down = 1; }, draw);
    EXPECT_TRUE(!act[0] && !act[1] && !act[2]);
    EXPECT_EQ(D.selection[0], 1);
}

TEST_F(Widgets, OptionRowsStepTheGlobalOrTheGameSettings)
{
    // One frame of a one-row list holding the option row, with the input in.
    auto step = [&](const std::function<void(DashList *)> &opt, const std::function<void()> &in) {
        frame(in, [&] {
            DashList l;
            list_begin(&l, 100, 150, 800, 400, 60);
            opt(&l);
            list_end(&l);
        });
    };
    auto right = [] { D.right = 1; };
    auto left = [] { D.left = 1; };
    auto accept = [] { D.accept = 1; };
    auto own = [](const UiCfg *c, const char *key) {
        const char *v = cfg_get(c, key);
        return std::string(v ? v : "-");
    };

    // A switch in a game's settings, the global value On: right Off, right On, right back to the global
    // setting; left from Off straight back.
    cfg_set(&D.global, "sw", "1");
    D.per_game = 1;
    auto sw = [](DashList *l) { opt_bool(l, 0, "sw", 0); };
    for (const char *want : {"0", "1", "-"}) {
        step(sw, right);
        EXPECT_EQ(own(&D.game_cfg, "sw"), want);
    }
    step(sw, left);
    EXPECT_EQ(own(&D.game_cfg, "sw"), "0");
    step(sw, left);
    EXPECT_EQ(own(&D.game_cfg, "sw"), "-");

    // A choice of four values in a game's settings: five positions, the first the global setting.
    static const char *const values[] = {"a", "b", "c", "d"};
    auto ch = [](DashList *l) { opt_choice(l, 0, "ch", values, values, 4, "b"); };
    for (const char *want : {"a", "b", "c", "d", "-", "a"}) {
        step(ch, accept);
        EXPECT_EQ(own(&D.game_cfg, "ch"), want);
    }
    step(ch, left);
    EXPECT_EQ(own(&D.game_cfg, "ch"), "-");
    cfg_set(&D.game_cfg, "ch", "zz");   // an unknown value steps from the global position
    step(ch, right);
    EXPECT_EQ(own(&D.game_cfg, "ch"), "a");

    // In the global settings: an integer is clamped and accept does nothing; the video flags start from
    // 480p alone.
    D.per_game = 0;
    cfg_set(&D.global, "n", "100");
    auto in = [](DashList *l) { opt_int(l, 0, "n", 0, 100, 5, 50, nullptr); };
    step(in, right);
    EXPECT_EQ(own(&D.global, "n"), "100");
    step(in, accept);
    EXPECT_EQ(own(&D.global, "n"), "100");
    step(in, left);
    EXPECT_EQ(own(&D.global, "n"), "95");
    step([](DashList *l) { opt_videoflag(l, 0, 0x20000); }, right);
    EXPECT_EQ(own(&D.global, "video"), "0xa0000");
    step(ch, left);
    EXPECT_EQ(own(&D.global, "ch"), "a");   // from the default "b"
    step(ch, left);
    EXPECT_EQ(own(&D.global, "ch"), "d");
}

TEST_F(Widgets, AnArrowClickStepsTheSelectedRowWithoutActivatingIt)
{
    const struct { float x; int adjust; } cases[] = {{100 + 800 - 20, 1}, {100 + 0.7f * 800, -1}, {300, 0}};
    for (const auto &c : cases) {
        int adjust = 9;
        bool act = false;
        frame([&] { D.click = 1; D.mouse_x = c.x; D.mouse_y = 150 + 30; }, [&] {
            DashList l;
            list_begin(&l, 100, 150, 800, 400, 60);
            act = list_row(&l, "label", "value", &adjust);
            list_end(&l);
        });
        EXPECT_EQ(adjust, c.adjust) << c.x;
        EXPECT_EQ(act, c.adjust == 0) << c.x;   // a click left of the arrows activates the row
    }
}

TEST_F(Widgets, TheQuestionRunsItsActionOnlyOnYes)
{
    g_yes_runs = 0;
    float bx = (1280 - 620) / 2.0f, by = (720 - 230) / 2.0f;
    uint32_t yes_fill = 0, no_fill = 0;
    auto ask = [&] {
        draw_ask();
        yes_fill = pixel((int)bx + 70 + 14, (int)by + 130 + 28);
        no_fill = pixel((int)bx + 330 + 14, (int)by + 130 + 28);
    };
    dash_ask("Delete it?", count_yes);
    frame([] {}, ask);
    EXPECT_TRUE(near(no_fill, 0x3c9a12)) << std::hex << no_fill;   // "no" is chosen first
    EXPECT_TRUE(near(yes_fill, 0x143a08)) << std::hex << yes_fill;
    frame([] { D.back = 1; }, ask);
    EXPECT_EQ(D.question, nullptr);
    EXPECT_EQ(g_yes_runs, 0);

    dash_ask("Delete it?", count_yes);
    frame([] { D.accept = 1; }, ask);   // accept on "no"
    EXPECT_EQ(g_yes_runs, 0);
    dash_ask("Delete it?", count_yes);
    frame([] { D.left = 1; }, ask);
    EXPECT_TRUE(near(yes_fill, 0x3c9a12)) << std::hex << yes_fill;
    frame([] { D.accept = 1; }, ask);
    EXPECT_EQ(g_yes_runs, 1);
    dash_ask("Delete it?", count_yes);
    frame([&] { D.click = 1; D.mouse_x = bx + 100; D.mouse_y = by + 150; }, ask);
    EXPECT_EQ(g_yes_runs, 2);
    EXPECT_EQ(D.question, nullptr);
}

TEST_F(Widgets, HintsShowPadDiscsOrKeyCaps)
{
    uint32_t site = 0;
    auto hints = [&] { draw_hints("Select", "Back", nullptr, nullptr); site = pixel(60 + 4, 720 - 58 + 15); };
    frame([] { D.pad_glyphs = 1; }, hints);
    EXPECT_TRUE(near(site, 0x5ec82c, 30)) << std::hex << site;   // the green "A" disc
    frame([] { D.pad_glyphs = 0; }, hints);
    EXPECT_TRUE(near(site, 0xf2ffea, 30)) << std::hex << site;   // the light key cap
}

TEST_F(Widgets, ACardShowsItsCoverOrTheFallbackAndItsOutline)
{
    LibEntry e{};
    snprintf(e.game.name, sizeof e.game.name, "A game");
    e.icon = LIB_NO_ICON;
    e.cover_tried.store(true);
    const float x = 200, y = 100, w = 180, h = 260;
    uint32_t body = 0, middle = 0, edge = 0;
    auto card = [&](bool selected) {
        return [&, selected] {
            draw_card(&e, x, y, w, h, selected, 1);
            body = pixel((int)x + 12, (int)y + 8);
            middle = pixel((int)(x + w / 2), (int)(y + h / 2));
            edge = pixel((int)x, (int)(y + h / 2));   // on the outline, which straddles the edge
        };
    };
    frame([] {}, card(true));
    EXPECT_TRUE(near(body, 0x1e520a)) << std::hex << body;   // the gradient's top
    EXPECT_TRUE(near(edge, 0xd8ff7a, 40)) << std::hex << edge;
    const uint8_t red[16] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    e.cover = ui_texture_rgba(red, 2, 2);
    frame([] {}, card(false));
    EXPECT_TRUE(near(middle, 0xff0000)) << std::hex << middle;   // the cover, fitted into the card
    EXPECT_FALSE(near(edge, 0xd8ff7a, 40)) << std::hex << edge;   // the thin dark outline
    SDL_DestroyTexture(e.cover);
}
