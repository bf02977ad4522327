// The application's side of presentation: the aspect rule and the debug overrides of the settings.
#include "native/app/present.h"

#include <gtest/gtest.h>

TEST(PresentAspect, ScalesOfTheCentredPicture)
{
    struct Case {
        int aspect;
        bool widescreen;
        uint32_t ww, wh, fw, fh;
        float sx, sy;
    } cases[] = {
        {0, false, 1920, 1080, 640, 480, 0.75f, 1.0f},      // automatic: the frame's 4:3, pillar-boxed
        {0, true, 1920, 1080, 640, 480, 1.0f, 1.0f},        // the widescreen flag stretches a 4:3 frame to 16:9
        {0, false, 1920, 1080, 1280, 720, 1.0f, 1.0f},      // a frame wider than 1.6 keeps its own aspect
        {0, true, 1024, 1024, 1280, 720, 1.0f, 0.5625f},    // ... with or without the flag
        {1, false, 1024, 1024, 640, 480, 1.0f, 0.75f},      // 4:3 in a square window: letter-boxed
        {2, false, 1280, 960, 640, 480, 1.0f, 0.75f},       // 16:9 in a 4:3 window
        {2, false, 2560, 1080, 640, 480, 0.75f, 1.0f},      // 16:9 in a 64:27 window
        {3, false, 1000, 300, 640, 480, 1.0f, 1.0f},        // stretch fills any window
        {0, false, 1920, 1080, 0, 0, 1.0f, 1.0f},           // no frame: the whole window
    };
    for (const Case &c : cases) {
        float sx, sy;
        nc_present_scales(c.aspect, c.widescreen, c.ww, c.wh, c.fw, c.fh, &sx, &sy);
        EXPECT_NEAR(sx, c.sx, 1e-4) << c.aspect << " " << c.ww << "x" << c.wh << " " << c.fw << "x" << c.fh;
        EXPECT_NEAR(sy, c.sy, 1e-4) << c.aspect << " " << c.ww << "x" << c.wh << " " << c.fw << "x" << c.fh;
    }
}

TEST(PresentOverrides, PropertyWordsOverrideTheSettings)
{
    struct Case {
        const char *value;
        int fxaa, upscale;
        bool average;
    } cases[] = {
        {"", -1, -1, true},
        {"nofxaa", 0, -1, true},
        {"fxaa,sgsr", 1, 1, true},
        {"sgsr bilinear", -1, 1, true},   // both: SGSR wins
        {"bilinear,noaverage", -1, 0, false},
    };
    for (const Case &c : cases) {
        int fxaa, upscale;
        bool average;
        nc_present_overrides(c.value, &fxaa, &upscale, &average);
        EXPECT_EQ(fxaa, c.fxaa) << c.value;
        EXPECT_EQ(upscale, c.upscale) << c.value;
        EXPECT_EQ(average, c.average) << c.value;
    }
}
