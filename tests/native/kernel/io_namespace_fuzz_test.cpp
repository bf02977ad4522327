// The namespace fuzz target's seed corpus, replayed in the normal suite: hand-made inputs that reach each
// operation, and the inputs fuzzing found.
#include "tests/support/fuzz_replay.h"

TEST(IoNamespaceFuzz, EverySeedKeepsThePathPromises)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 10);
}
