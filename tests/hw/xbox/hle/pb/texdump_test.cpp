// The texture dump: the id from the variable or from a change of the property, written once at that
// id's next definition into the debug folder.
#include "hw/xbox/hle/pb/texdump.h"
#include "native/core/props.h"
#include "tests/support/host_file.h"
#include "tests/support/settings_env.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(TexDump, TheVariablesIdThenEachNewPropertyIdIsWrittenOnceAtItsNextDefinition)
{
    std::string base = testing::TempDir() + "ombrix-texdump-" + std::to_string(getpid());
    mkdir(base.c_str(), 0755);
    test_env("MORVO_NATIVE_BASE", base.c_str());
    test_env("MORVO_HLE_TEXDUMP", "7");
    nc_props_init(base.c_str(), nullptr);
    hle_texdump_init();
    const uint8_t texels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string dir = base + "/hle_shadow/";

    // The first property reading is only remembered: a value present from the start chooses nothing.
    nc_win_prop_set("debug.morvo.texdump", "5");
    EXPECT_FALSE(hle_texdump_defined(5, 0x06, 2, 2, 1, texels, 16));
    EXPECT_TRUE(hle_texdump_defined(7, 0x06, 2, 2, 1, texels, 16));
    EXPECT_EQ(host_read(dir + "tex_7_f6_2x2_l1.bin"), std::string((const char *)texels, 16));
    EXPECT_FALSE(hle_texdump_defined(7, 0x06, 2, 2, 1, texels, 16));   // once

    nc_win_prop_set("debug.morvo.texdump", "9");
    EXPECT_FALSE(hle_texdump_defined(8, 0x12, 4, 1, 1, texels, 16));
    EXPECT_TRUE(hle_texdump_defined(9, 0x12, 4, 1, 3, texels, 16));
    EXPECT_EQ(host_read(dir + "tex_9_f12_4x1_l3.bin").size(), 16u);
    // An unchanged text, a text that is no id, and the same id again after another text.
    EXPECT_FALSE(hle_texdump_defined(9, 0x12, 4, 1, 3, texels, 16));
    nc_win_prop_set("debug.morvo.texdump", "x");
    EXPECT_FALSE(hle_texdump_defined(9, 0x12, 4, 1, 3, texels, 16));
    nc_win_prop_set("debug.morvo.texdump", "9");
    EXPECT_TRUE(hle_texdump_defined(9, 0x0C, 4, 4, 1, texels, 8));
    EXPECT_EQ(host_read(dir + "tex_9_fc_4x4_l1.bin").size(), 8u);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    test_env("MORVO_HLE_TEXDUMP", nullptr);
}
