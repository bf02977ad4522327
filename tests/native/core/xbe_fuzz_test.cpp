// The XBE parser's fuzz target's seed corpus, replayed in the normal suite: the demo programs' headers,
// hand-damaged copies of them and the inputs fuzzing found.
#include "tests/support/fuzz_replay.h"

TEST(XbeFuzz, EverySeedParsesWithinItsBytes)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 10);
}
