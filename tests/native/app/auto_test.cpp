// Automation: the script's items, held inputs laid over a report, and picture names that must stay in
// the pictures folder.
#include <cstdlib>
#include <gtest/gtest.h>

#include "native/app/auto.h"
#include "tests/support/settings_env.h"

// Items queued by nc_auto_run are laid by nc_auto_pad over a report the caller has already filled,
// so the checks cover both what held items change and what they must leave alone. The menu item
// takes a separate path and is collected through nc_auto_take_menu.
TEST(Auto, HeldInputsOverlayTheReportUntilTheirTime)
{
    nc_auto_reset();
    test_env("MORVO_AUTO", "");
    test_env("MORVO_AUTO_CMD", nullptr);
    test_env("MORVO_AUTO_T0", nullptr);
    test_env("MORVO_AUTO_DIR", testing::TempDir().c_str());
    nc_auto_init(testing::TempDir().c_str(), nullptr, nullptr);
    ASSERT_TRUE(nc_auto_active());
    EXPECT_NE(nc_settings()->morvo_auto_t0, nullptr);   // passed on to a restarted process
    nc_auto_run("a*100", "t");
    nc_auto_run("LDOWN*100", "t");
    nc_auto_run("Start*100", "t");
    // The negative hold must leave no trace, so analog[7] is expected to stay 0.
    nc_auto_run("rt*-1", "t");   // already over
    nc_auto_run("menu", "t");
    NcPadReport r = {};
    // No queued item touches rx, so 123 must survive the overlay.
    r.rx = 123;
    nc_auto_pad(&r);
    EXPECT_EQ(r.analog[0], 255);
    EXPECT_EQ(r.analog[7], 0);
    EXPECT_EQ(r.ly, -32767);
    EXPECT_EQ(r.rx, 123);
    // Comparing the whole word also proves that a and LDOWN set no button bits.
    EXPECT_EQ(r.buttons, 0x10);
    EXPECT_TRUE(nc_auto_take_menu());
    // The first call consumed the single request.
    EXPECT_FALSE(nc_auto_take_menu());
    nc_auto_reset();
    test_env("MORVO_AUTO", nullptr);
    test_env("MORVO_AUTO_T0", nullptr);
    test_env("MORVO_AUTO_DIR", nullptr);
}

TEST(Auto, PictureNamesStayInThePicturesFolder)
{
    // Dots pass inside "a-b_c.d", yet "." and ".." are refused, so checking characters one by one
    // is not enough.
    struct {
        const char *name;
        bool ok;
    } cases[] = {{"title", true},   {"005", true},        {"a-b_c.d", true}, {"", false},   {".", false},
                 {"..", false},     {"../x", false},       {"a/b", false},    {"a b", false}, {"x\\y", false},
                 {"%s", false},     {"\xc3\xa9", false}};
    for (const auto &c : cases)
        EXPECT_EQ(nc_auto_name_ok(c.name), c.ok) << c.name;
}
