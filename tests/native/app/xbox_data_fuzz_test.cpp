// The dashboard's per-game data fuzz target's seed corpus (disc images, XBEs, XPR0 pictures, metadata
// files), replayed in the normal suite.
#include "tests/support/fuzz_replay.h"

TEST(XboxDataFuzz, EverySeedReadsClean)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 10);
}
