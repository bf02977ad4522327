// The drawing layer under Xvfb with SDL2's software renderer: canvas scaling, text measuring and fitting,
// and a fixed dashboard scene compared with a reviewed reference picture, before and after the glyph
// atlas overflowed and refilled.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <memory>
#include <string>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "native/app/ui/ui.h"
#include "tests/support/xvfb.h"

// One X server for the whole binary.
class XServer : public ::testing::Environment {
public:
    std::unique_ptr<Xvfb> x;
    void SetUp() override
    {
        // The screen has to hold the largest window of the tests, 1920x1080.
        x = std::make_unique<Xvfb>("1920x1080x24");
        ASSERT_FALSE(x->display.empty()) << "Xvfb did not start";
        // SDL picks its video driver in SDL_Init and its render driver when a renderer is created,
        // so all three variables are set before either happens.
        setenv("DISPLAY", x->display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);   // the same pixels on every machine
        SDL_Init(SDL_INIT_VIDEO);
    }
    void TearDown() override
    {
        // SDL closes its display connection while the server still runs; only then is the server
        // dropped.
        SDL_Quit();
        x.reset();
    }
};
// GoogleTest owns the environment from here on and deletes it, so the plain new has no delete of
// its own.
static ::testing::Environment *const g_xvfb = ::testing::AddGlobalTestEnvironment(new XServer);

// Window for one test. The destructor shuts the drawing layer down first because its renderer
// belongs to the window, and it does so even when a test ends before ui_init.
struct UiWindow {
    SDL_Window *w = nullptr;
    UiWindow(int width, int height) { w = SDL_CreateWindow("ui", 0, 0, width, height, 0); }
    ~UiWindow()
    {
        ui_shutdown();
        if (w)
            SDL_DestroyWindow(w);
    }
};

TEST(UiLayer, CanvasScaleFollowsTheWindow)
{
    // 1920/1280 and 1080/720 both give 1.5. The last window is too narrow for that canvas: 960
    // units must fit in 800 pixels, so the scale is 0.8333 and the height becomes 720 / 0.8333 =
    // 864 units.
    const struct { int w, h; float scale, cw, ch; } cases[] = {
        {1280, 720, 1, 1280, 720}, {1920, 1080, 1.5f, 1280, 720}, {800, 720, 800 / 960.0f, 960, 864},
    };
    for (const auto &c : cases) {
        UiWindow win(c.w, c.h);
        ASSERT_NE(win.w, nullptr) << SDL_GetError();
        // A folder that doesn't exist must not make ui_init fail; the other tests pass null
        // instead.
        ASSERT_TRUE(ui_init(win.w, "/nonexistent/"));
        EXPECT_STREQ(ui_driver(), "software");
        ui_begin();
        EXPECT_FLOAT_EQ(ui_scale(), c.scale) << c.w;
        EXPECT_NEAR(ui_w(), c.cw, 0.01) << c.w;
        EXPECT_NEAR(ui_h(), c.ch, 0.01) << c.w;
        ui_end();
    }
}

TEST(UiLayer, TextStopsAtALineFeedAndFitsWithAnEllipsis)
{
    UiWindow win(1280, 720);
    ASSERT_TRUE(ui_init(win.w, nullptr));
    ui_begin();
    float ab = ui_text_width("ab", 20, 0);
    EXPECT_GT(ab, 0);
    EXPECT_FLOAT_EQ(ui_text_width("ab\ncdef", 20, 0), ab);
    // 0xC3 opens a two-byte sequence, and here the string's end stands where the second byte
    // belongs.
    EXPECT_FLOAT_EQ(ui_text_width("ab\xC3", 20, 0), ui_text_width("ab\xC3", 20, 0));   // cut sequence: no failure
    EXPECT_GT(ui_text_width("\xE6\x97\xA5", 20, 0), 10);                               // a CJK glyph from the fallback
    // Hangul comes from its own face, as wide as an ideograph; the missing-glyph box is narrower.
    EXPECT_GT(ui_text_width("\xED\x95\x9C", 20, 0), 0.8f * ui_text_width("\xE6\x97\xA5", 20, 0));
    EXPECT_FLOAT_EQ(ui_text_fit(0, 0, "ab", 20, 0, 0xffffffff, 0, 200), ab);
    const char *long_text = "The quick brown fox jumps over the lazy dog";
    // Shortened text has to stay within the limit of 120, and the lower bound of 80 catches a cut
    // that throws away too much.
    float drawn = ui_text_fit(0, 0, long_text, 20, 0, 0xffffffff, 0, 120);
    EXPECT_LE(drawn, 120);
    EXPECT_GT(drawn, 80);
    // Text that fits is drawn in full at any length. Text that has to be shortened ends up as 508
    // letters and three dots, which with the terminator makes 512 bytes.
    std::string huge(2000, 'i');
    EXPECT_FLOAT_EQ(ui_text_fit(0, 0, huge.c_str(), 10, 0, 0xffffffff, 0, 1e6f),
                    ui_text_width(huge.c_str(), 10, 0));
    EXPECT_FLOAT_EQ(ui_text_fit(0, 0, huge.c_str(), 10, 0, 0xffffffff, 0, 2000),
                    ui_text_width((std::string(508, 'i') + "...").c_str(), 10, 0));
    // Each channel, alpha included, is mixed by itself and rounded down: halfway between 0xff and
    // 0 is 0x7f. A factor above 1, such as 7, counts as 1 and gives the second colour.
    EXPECT_EQ(ui_mix(0xff000000, 0x00ff00ff, 0.5f), 0x7f7f007fu);
    EXPECT_EQ(ui_mix(0x10203040, 0x50607080, 7), 0x50607080u);
    ui_end();
}

// Leaves the frame open so that the caller can read the pixels before ui_end. The layer is passed
// in and out: null on the first call, the same texture again on the second.
static void scene(SDL_Texture *img, SDL_Texture **layer)
{
    ui_begin();
    ui_rect_grad(0, 0, ui_w(), ui_h(), 0xff031406, 0xff0a521e);
    ui_rect_hgrad(40, 40, 400, 30, 0xff2af08c, 0x002af08c);
    ui_round(40, 90, 300, 180, 18, 0xcc1a3a12);
    ui_round_outline(40, 90, 300, 180, 18, 3, 0xff7affd8);
    ui_circle(500, 160, 60, 0xff06501a);
    ui_ring(500, 160, 90, 30, 0.4f, 2, 0x8c7affd8);
    ui_line(380, 60, 620, 260, 4, 0xfff0e0a0);
    ui_glow(700, 160, 80, 0xa07affd8);
    ui_text(60, 110, "Space Race 2", 32, 1, 0xffeafff2, 0);
    ui_text(60, 160, "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\xE4\xB8\x80\xE8\xA6\xA7 \xE6\xB8\xB8\xE6\x88\x8F", 28, 0,
            0xff8cf02a, 0);
    // Centred on the card, which spans 40 to 340; the limit of 260 leaves 20 units free on each
    // side.
    ui_text_fit(190, 210, "A title far too long for the card it sits on", 22, 0, 0xffffffff, 1, 260);
    ui_image(img, 860, 60, 200, 120, 1);
    *layer = ui_layer_begin(*layer);
    ui_round(300, 320, 400, 260, 24, 0xff2af08c);
    ui_text(500, 420, "Layer", 48, 1, 0xff000000, 1);
    ui_layer_end();
    ui_layer_draw3d(*layer, 0.5f, 0.1f, 0.9f);
    // The circle spans 880 to 1120 across and 330 to 570 down, so the clip rectangle cuts it on
    // all four sides.
    ui_clip(900, 400, 200, 100);
    ui_circle(1000, 450, 120, 0xff3050f0);
    ui_unclip();
}

static std::vector<uint8_t> read_back()
{
    // Four bytes per pixel without row padding, in the layout that the PNG functions and
    // agreement() work on.
    std::vector<uint8_t> px(1280 * 720 * 4);
    SDL_RenderReadPixels(ui_renderer(), nullptr, SDL_PIXELFORMAT_ABGR8888, px.data(), 1280 * 4);
    return px;
}

// Share of pixels whose channels all lie within tol of the reference.
static double agreement(const std::vector<uint8_t> &a, const uint8_t *b, int tol)
{
    size_t same = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        bool ok = true;
        // The fourth byte, alpha, doesn't count.
        for (int c = 0; c < 3; c++)
            ok = ok && abs((int)a[i + c] - (int)b[i + c]) <= tol;
        same += ok;
    }
    return (double)same / (double)(a.size() / 4);
}

TEST(UiLayer, DashboardSceneMatchesTheReferenceAlsoAfterTheAtlasRefills)
{
    UiWindow win(1280, 720);
    ASSERT_TRUE(ui_init(win.w, nullptr));
    std::vector<uint8_t> rgba(16 * 8 * 4);
    // With 128 pixels, i * 2 reaches 254 and 255 - i falls to 128, so no channel wraps around.
    for (int i = 0; i < 16 * 8; i++) {
        rgba[4 * i] = (uint8_t)(i * 2), rgba[4 * i + 1] = 0x80, rgba[4 * i + 2] = (uint8_t)(255 - i), rgba[4 * i + 3] = 255;
    }
    SDL_Texture *img = ui_texture_rgba(rgba.data(), 16, 8);
    SDL_Texture *layer = nullptr;
    scene(img, &layer);
    std::vector<uint8_t> first = read_back();
    ui_end();

    const std::string ref = std::string(UI_REF_DIR) + "/dashboard_scene.png";
    // With this variable set the new picture replaces the reference before the comparison, so the
    // run then compares the picture with itself.
    if (getenv("OMBRIX_UPDATE_REFS"))
        stbi_write_png(ref.c_str(), 1280, 720, 4, first.data(), 1280 * 4);
    int w = 0, h = 0, n = 0;
    uint8_t *want = stbi_load(ref.c_str(), &w, &h, &n, 4);
    ASSERT_NE(want, nullptr) << ref;
    // agreement() walks the reference by the size of the drawn picture, so a smaller one would be
    // read past its end.
    ASSERT_EQ(w * h, 1280 * 720);
    // Of 921600 pixels, 4608 may differ by more than 6 in some channel.
    EXPECT_GE(agreement(first, want, 6), 0.995);

    // Many large CJK glyphs overflow the atlas; the scene then draws the same again.
    int before = ui_atlas_resets();
    // Each size brings 200 code points of its own, so no glyph is found in the atlas from an
    // earlier round. The loop ends at the first reset.
    for (int size = 120; size <= 250 && ui_atlas_resets() == before; size += 10) {
        char buf[4 * 200 + 1] = {};
        for (int i = 0; i < 200; i++) {
            uint32_t cp = 0x4E00 + (uint32_t)size * 200 + (uint32_t)i;
            buf[3 * i] = (char)(0xE0 | cp >> 12), buf[3 * i + 1] = (char)(0x80 | ((cp >> 6) & 63)),
            buf[3 * i + 2] = (char)(0x80 | (cp & 63));
        }
        // Measuring alone has to fill the atlas, as nothing is drawn here.
        ui_text_width(buf, (float)size, 0);
    }
    EXPECT_GT(ui_atlas_resets(), before);
    scene(img, &layer);
    std::vector<uint8_t> second = read_back();
    ui_end();
    EXPECT_GE(agreement(second, want, 6), 0.995);
    // Within one run the tolerance is zero: glyphs put into the atlas again must give exactly the
    // same pixels.
    EXPECT_EQ(agreement(second, first.data(), 0), 1.0);
    stbi_image_free(want);
    // Textures go before the window's destructor shuts down the renderer they belong to.
    SDL_DestroyTexture(layer);
    SDL_DestroyTexture(img);
}
