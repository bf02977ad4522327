// The mods fuzz target's seed corpus (IPS patches, mod.txt and cheats.txt, manifests, cheat programs),
// replayed in the normal suite.
#include "tests/support/fuzz_replay.h"

TEST(ModsFuzz, EverySeedRunsClean)
{
    EXPECT_GE(fuzz_replay(FUZZ_CORPUS), 6);
}
