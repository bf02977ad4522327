// The program's entry point.
#include "native/app/game.h"
#include "native/app/ui/dash.h"
#include "native/core/settings.h"

int main(int argc, char **argv)
{
    nc_settings_load();   // the environment, once, before any other thread exists
    return game_main(argc, argv, dash_face());
}
