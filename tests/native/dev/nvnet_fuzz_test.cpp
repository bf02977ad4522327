// The network card's fuzz target's seed corpus (frames sent from gathered descriptors, frames received
// into a ring, rings a guest got wrong, and the inputs fuzzing found), replayed in the normal suite.
#include "tests/support/fuzz_replay.h"

TEST(NvnetFuzz, EverySeedRunsClean)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 3);
}
