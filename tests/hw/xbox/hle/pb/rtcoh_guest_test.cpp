// Render-target coherence seen by a guest program: the CPU reads a target right after the GPU cleared it
// and sees the GPU's pixels, also after the GPU cleared it again; the CPU's first write into the frame it
// just flipped lands the GPU's picture first and the frame is shown again. The validation layer stays
// quiet.
#include <string>
#include <vector>

#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

TEST(RtCohGuest, TheCpuSeesTheGpusPixels)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_RTCOH_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    ASSERT_EQ(run.lines.size(), 4u) << run.err;
    EXPECT_EQ(run.lines[0], "read: GET reaches PUT 1, left ffff0000 right ff0000ff");
    EXPECT_EQ(run.lines[1].rfind("write: GET reaches PUT 1, left ffffffff right ", 0), 0u) << run.lines[1];
    EXPECT_EQ(run.lines[2], "front: GET reaches PUT 1, top ff804020 bottom left ffffffff");
    EXPECT_EQ(run.lines[3], "guest: main returned 0");
    EXPECT_NE(run.err.find("scanout: the CPU wrote the frame on screen"), std::string::npos) << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
