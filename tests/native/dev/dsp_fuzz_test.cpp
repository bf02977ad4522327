// The DSP fuzz target's seed corpus (the project's DSP programs, hand-made loops, DMA chains and
// stack cases, and the inputs fuzzing found), replayed in the normal suite.
#include "tests/support/fuzz_replay.h"

TEST(DspFuzz, EverySeedRunsAndSurvivesALoad)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 3);
}
