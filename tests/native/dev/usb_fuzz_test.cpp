// The USB fuzz target's seed corpus (control transfers to the hubs and pads, interrupt reads, lists a
// guest got wrong, and the inputs fuzzing found), replayed in the normal suite.
#include "tests/support/fuzz_replay.h"

TEST(UsbFuzz, EverySeedRunsItsFrames)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 3);
}
