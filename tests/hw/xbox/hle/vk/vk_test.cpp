// The Vulkan device on this machine's driver: opening, the capability record, the quirk overrides and
// device loss. Each test runs in its own process (CTest), so each opens its own device.
#include "hw/xbox/hle/hle.h"
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/core/props.h"
#include "native/hle/fatal.h"
#include "tests/support/settings_env.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vk_layer.h"

#include <gtest/gtest.h>
#include <string>

// The log lines are checked by their fixed openings, so the test holds on any driver that can open
// the device, whatever names and values follow.
TEST(VkDevice, OpensWithItsCapabilityRecordLoggedAndTheTextureVariantNamed)
{
    vk_layer_on();
    // Starts at a value that is not success, so the check below also fails if the captured call
    // never stores its result.
    int r = -9;
    std::string log = capture_stderr([&] { r = hle_vk_init(); });
    ASSERT_EQ(r, 0) << log;
    EXPECT_NE(g_hvk.device, nullptr);
    EXPECT_NE(g_hvk.queue, nullptr);
    EXPECT_EQ(g_hvk.caps.floor_ok, 1);
    EXPECT_NE(log.find("vk: device \""), std::string::npos) << log;
    EXPECT_NE(log.find("vk: bc="), std::string::npos) << log;
    EXPECT_NE(log.find("vk: driver \""), std::string::npos) << log;
    EXPECT_NE(log.find("quirks: "), std::string::npos) << log;
    // This driver has neither bindless arrays nor dynamic indexing: the constant-slot variant runs.
    if (!g_hvk.caps.bindless && !g_hvk.caps.dyn_indexing) {
        // Checked only when both other ways to pick a texture are absent; a driver with either one
        // skips these two lines and the test still passes.
        EXPECT_EQ(g_hvk.caps.const_tex_slots, 1);
        EXPECT_NE(log.find("texture stages: constant texture slots"), std::string::npos) << log;
    }
    EXPECT_EQ(g_hvk.caps.vk13, 1);
    EXPECT_EQ(hle_vk_init(), 0);   // a second call changes nothing
    EXPECT_EQ(vk_layer_errors(), "");
}

// The text mixes commas and spaces as separators. Two words take effect; the other three must each
// be named in the log as ignored: "bc" has no minus sign, "-nosuch" names no capability, and
// "-vk13x" shows that a word has to match whole, not just begin like a known one.
TEST(VkDevice, TheOverrideTurnsCapabilitiesOffAndReportsOtherWords)
{
    vk_layer_on();
    // Set before hle_vk_init, because the capability record is made while the device opens.
    test_env("MORVO_HLE_CAPS", "-vk13,-dynrender bc -nosuch -vk13x");
    std::string log = capture_stderr([] { ASSERT_EQ(hle_vk_init(), 0); });
    const HleVkCaps &c = g_hvk.caps;
    EXPECT_EQ(c.vk13, 0);
    // gpl, eds3 and fbfetch are not in the text, yet they must read 0 too once vk13 and dynrender
    // are off.
    EXPECT_EQ(c.gpl, 0);
    EXPECT_EQ(c.eds3, 0);
    EXPECT_EQ(c.dynrender, 0);
    EXPECT_EQ(c.fbfetch, 0);
    // The shader side has to follow the record: with vk13 off, this global tells the GLSL code to
    // target Vulkan 1.1.
    EXPECT_EQ(g_hle_glsl_vk11, 1);
    EXPECT_NE(log.find("caps: vk13 off (debug)"), std::string::npos) << log;
    EXPECT_NE(log.find("caps: \"bc\" ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("caps: \"-nosuch\" ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("caps: \"-vk13x\" ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("compat: Vulkan 1.1, render passes"), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}

// The order matters: the host record and the timeline must exist before the loss, since the test
// checks that the loss reaches both. Two losses are raised, and only the first may leave a trace
// in the log and in the fatal text.
TEST(VkDevice, DeviceLossIsReportedOnceAndReleasesTheTimeline)
{
    vk_layer_on();
    hle_gpu_attach();   // the loss reaches the user through the renderer's host record
    ASSERT_EQ(hle_vk_init(), 0);
    ASSERT_EQ(hle_tl_init(nullptr), 0);
    std::string log = capture_stderr([] {
        EXPECT_FALSE(hle_vk_check(VK_ERROR_DEVICE_LOST, "vkQueueSubmit2"));
        // The word "again" appears nowhere but in this second call, so finding it in the log would
        // mean that the loss was reported twice.
        hle_vk_lose(VK_ERROR_DEVICE_LOST, "again");
    });
    EXPECT_TRUE(hle_vk_lost());
    EXPECT_NE(log.find("FATAL: the GPU stopped responding (VK_ERROR_DEVICE_LOST in vkQueueSubmit2): nothing more is "
                       "drawn"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("again"), std::string::npos) << log;
    EXPECT_EQ(nc_hle_fatal_kind(), NC_FATAL_GPU_LOST);
    EXPECT_STREQ(nc_hle_fatal(), "stopped responding (VK_ERROR_DEVICE_LOST in vkQueueSubmit2)");
    // After a loss the counter reads as HLE_TL_LOST instead of a reached value. That is what lets
    // the wait for 12345, a value nothing here signals, come back.
    EXPECT_EQ(hle_tl_completed(), HLE_TL_LOST);
    hle_tl_wait(12345);   // returns at once
    // A landing queued after the loss runs at once on this thread; its copy was never reported.
    static int s_ok = -1;
    // The lambda captures nothing, so it can be passed as a plain function pointer; s_ok is static
    // for that reason. It starts at -1 to tell a callback that did not run from one that ran with
    // ok false, which stores 0.
    EXPECT_TRUE(hle_tl_land_swz(7, 0, 0, 4, 4, 4, [](uint32_t, bool ok) { s_ok = ok; }, 0));
    EXPECT_EQ(s_ok, 0);
}

// Works on made-up identities, so no device is opened. Bits that a row lists in neither column are
// not checked, and a new default rule therefore breaks a row only where it touches a listed bit.
TEST(VkQuirks, DefaultRulesFollowTheDriverIdentity)
{
    struct Row {
        HleDriverId id;
        uint32_t on, off;
    };
    // Several rows sit on the edge of a rule. "v1.r38p0" gets HLE_Q_NO_SEM_WAIT, while r40p0 and
    // two texts that hold r38p0 in another form, "v1 r38p0" and "malisx2 .r38p0", must not. The
    // two PowerVR rows differ by one in their second number: 5776727 gets HLE_Q_SWAP_W32 and
    // 5776728 does not.
    const Row rows[] = {
        {{0x10005, 0, VK_DRIVER_ID_MESA_LLVMPIPE, "llvmpipe", "Mesa"}, HLE_Q_FRESH_CLEAR | HLE_Q_PRESENT_CPU_WAIT,
         HLE_Q_LRZ_CLEAR | HLE_Q_NO_SEM_WAIT},
        {{0x5143, 0, VK_DRIVER_ID_MESA_TURNIP, "Adreno", ""}, HLE_Q_LRZ_CLEAR | HLE_Q_EQ_DEPTH_STEP,
         HLE_Q_FRESH_CLEAR | HLE_Q_PRESENT_CPU_WAIT},
        {{0x13B5, 0, VK_DRIVER_ID_ARM_PROPRIETARY, "Mali-G52", "v1.r38p0"},
         HLE_Q_NO_SEM_WAIT | HLE_Q_NO_TIMESTAMPS | HLE_Q_NO_PUSH_DESC, HLE_Q_PRESENT_CPU_WAIT},
        {{0x13B5, 0, VK_DRIVER_ID_ARM_PROPRIETARY, "Mali-G57", "v1.r40p0"}, HLE_Q_VB_ALIGN | HLE_Q_NO_WBUF,
         HLE_Q_NO_SEM_WAIT},
        {{0x13B5, 0, VK_DRIVER_ID_ARM_PROPRIETARY, "Mali-G57", "v1 r38p0"}, 0, HLE_Q_NO_SEM_WAIT},
        {{0x13B5, 0, VK_DRIVER_ID_ARM_PROPRIETARY, "Mali-G57", "malisx2 .r38p0"}, 0,
         HLE_Q_NO_SEM_WAIT | HLE_Q_NO_PUSH_DESC},
        {{0x1010, 5776727, 0, "PowerVR", ""}, HLE_Q_SWAP_W32, 0},
        {{0x1010, 5776728, 0, "PowerVR", ""}, 0, HLE_Q_SWAP_W32},
    };
    for (const Row &r : rows) {
        uint32_t bits = hle_quirks_defaults(&r.id);
        EXPECT_EQ(bits & r.on, r.on) << r.id.device_name << " " << r.id.driver_info;
        EXPECT_EQ(bits & r.off, 0u) << r.id.device_name << " " << r.id.driver_info;
    }
}

TEST(VkQuirks, OverrideTextsEditTheBits)
{
    // A word with a minus takes its bit out of what "all" put in, so every bit but one is left.
    // The next line starts from a set bit: one word adds lrz_clear, the other removes fresh_clear.
    EXPECT_EQ(hle_quirks_apply(0, "all,-present_cpu_wait"), HLE_Q_ALL & ~HLE_Q_PRESENT_CPU_WAIT);
    EXPECT_EQ(hle_quirks_apply(HLE_Q_FRESH_CLEAR, "+lrz_clear -fresh_clear"), HLE_Q_LRZ_CLEAR);
    std::string log = capture_stderr([] {
        // Unknown words leave the starting bits as they were, and the log quotes each word with
        // its sign.
        EXPECT_EQ(hle_quirks_apply(HLE_Q_Z_EQ_W, "+bogus,nothing"), HLE_Q_Z_EQ_W);
    });
    EXPECT_NE(log.find("quirks: \"+bogus\" is not a quirk (ignored)"), std::string::npos) << log;
    EXPECT_NE(log.find("quirks: \"nothing\" is not a quirk (ignored)"), std::string::npos) << log;
}

TEST(VkQuirks, ForcedThroughThePropertyWhileRunning)
{
    vk_layer_on();
    test_env("MORVO_HLE_QUIRKS", "+no_sem_wait");
    ASSERT_EQ(hle_vk_init(), 0);
    EXPECT_TRUE(g_hle_quirks.load() & HLE_Q_NO_SEM_WAIT);
    // Set after the device has opened, so the bits checked above come from the variable alone. The
    // words carry no plus sign and still set their bits.
    nc_win_prop_set("debug.morvo.quirks", "ds_same_load,lrz_clear");
    std::string log = capture_stderr([] {
        for (int i = 0; i < 60; i++)
            hle_quirks_poll();
    });
    uint32_t q = g_hle_quirks.load();
    EXPECT_TRUE(q & HLE_Q_DS_SAME_LOAD);
    EXPECT_TRUE(q & HLE_Q_LRZ_CLEAR);
    EXPECT_FALSE(q & HLE_Q_NO_SEM_WAIT);   // the property edits the driver defaults, not the variable's result
    // The same value seen twice is applied once.
    size_t first = log.find("; debug.morvo.quirks");
    ASSERT_NE(first, std::string::npos) << log;
    // The search goes on one character past the first hit, so it finds a second application if
    // sixty polls made one.
    EXPECT_EQ(log.find("; debug.morvo.quirks", first + 1), std::string::npos) << log;
    EXPECT_EQ(vk_layer_errors(), "");
}
