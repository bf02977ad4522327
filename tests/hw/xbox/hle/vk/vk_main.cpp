// The renderer has no teardown: its render and timeline threads run until the process ends. These tests
// end the way the program does, at once, so no static destructor of the driver runs under a live thread.
#include <gtest/gtest.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
