// Guest copies on the GPU timeline, seen by a guest program: memory-to-memory copies out of a render
// target the GPU just cleared, and a copy into part of it, are queued behind the target's landing
// instead of being done by the decoder; an image blit out of it is a copy between images on the GPU
// (its destination memory becomes a target). The guest reads the GPU's pixels in the copies and the
// GPU's picture keeps the copied rows. The validation layer stays quiet.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

#include <string>
#include <vector>

static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(PbdCopyGuest, CopiesOfATargetTheGpuDrewAreQueuedAndSeeItsPixels)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_GCOPY_ISO, false, {},
                                     {"MORVO_HLE_MODE=replace", "MORVO_HLE_PB_RTLOG=1"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "from target: GET reaches PUT 1, copied ff0000ff ff0000ff",
                             "blit: GET reaches PUT 1, copied ffff0000 ff0000ff, beside 00000000",
                             "into target: GET reaches PUT 1, top ffffffff bottom ff00ff00",
                             "after: GET reaches PUT 1, cleared ff804020, white ffffffff, copied ff00ff00",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_EQ(count_of(run.err, ") queued at value "), 2u) << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
