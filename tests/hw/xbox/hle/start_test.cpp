// GPU front-end start-up: the posture from the environment, the window into guest RAM at its bounds,
// and the folder of the GPU caches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hw/xbox/hle/core/title.h"
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/util/base_path.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "tests/support/settings_env.h"

TEST(HleStart, OnlyExactlyReplaceTurnsPushBufferModeOn)
{
    struct Case {
        const char *value;   // null: unset
        uint32_t posture;
    };
    const Case cases[] = {
        {"replace", HLE_POSTURE_REPLACE}, {"Replace", HLE_POSTURE_OFF}, {"replace ", HLE_POSTURE_OFF},
        {"", HLE_POSTURE_OFF},            {nullptr, HLE_POSTURE_OFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            test_env("MORVO_HLE_MODE", c.value);
        else
            test_env("MORVO_HLE_MODE", nullptr);
        hle_init();
        EXPECT_EQ(hle_posture(), c.posture);
    }
    test_env("MORVO_HLE_MODE", nullptr);
}

TEST(HleStart, GuestRamWindowRefusesEveryRangeNotWhollyInside)
{
    EXPECT_EQ(hle_pa_ptr(0, 4), nullptr);   // before the view is set
    std::vector<uint8_t> ram(0x10000);
    hle_guestmem_init(ram.data(), ram.size(), 0);
    EXPECT_EQ(hle_pa_ptr(0x10000 - 4, 4), ram.data() + 0x10000 - 4);
    EXPECT_EQ(hle_pa_ptr(0x10000 - 4, 5), nullptr);
    EXPECT_EQ(hle_pa_ptr(0x10000, 0), ram.data() + 0x10000);
    EXPECT_EQ(hle_pa_ptr(0xFFFFFFFF, 2), nullptr);   // pa + len wraps 32 bits
    EXPECT_EQ(hle_ram_size(), 0x10000u);
}

// Without MORVO_NATIVE_BASE the caches go under the user's cache folder, made on first use.
TEST(HleStart, CacheFolderIsUnderTheUsersCacheFolder)
{
    std::string xdg = testing::TempDir() + "hle-xdg-" + std::to_string(getpid());
    test_env("MORVO_NATIVE_BASE", nullptr);
    test_env("XDG_CACHE_HOME", xdg.c_str());
    EXPECT_EQ(std::string(hle_host_base_path()), xdg + "/ombrix/");
    struct stat st;
    EXPECT_EQ(stat((xdg + "/ombrix").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir((xdg + "/ombrix").c_str());
    rmdir(xdg.c_str());
}
