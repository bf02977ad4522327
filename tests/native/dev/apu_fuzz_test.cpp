// The audio unit's fuzz target's seed corpus (voices set up by methods, the DSPs booted through their
// windows, lists and page tables a guest got wrong, and the inputs fuzzing found), replayed in the
// normal suite.
#include "tests/support/fuzz_replay.h"

TEST(ApuFuzz, EverySeedRunsItsFrames)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 3);
}
