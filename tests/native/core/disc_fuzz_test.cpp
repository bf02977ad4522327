// The disc reader's fuzz target's seed corpus, replayed in the normal suite: hand-made volumes, valid and
// damaged, and the inputs fuzzing found.
#include "tests/support/fuzz_replay.h"

TEST(DiscFuzz, EverySeedReadsOnlyTheImage)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 10);
}
