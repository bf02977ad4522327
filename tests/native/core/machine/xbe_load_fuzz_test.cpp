// The XBE loader's fuzz target's seed corpus, replayed in the normal suite: the demo programs, hand-damaged
// copies of them and the inputs fuzzing found, each loaded from a disc and its sections brought in and out.
#include "tests/support/fuzz_replay.h"

TEST(XbeLoadFuzz, EverySeedLoadsOnlyInsideItsImage)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 10);
}
