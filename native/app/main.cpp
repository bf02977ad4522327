// The program's entry point. Until the core can boot a disc image, it only says so.
#include "native/core/log.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    nc_log("Morvo-app", "this build cannot boot a disc image yet");
    return 2;
}
