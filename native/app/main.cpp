// The program's entry point.
#include "native/app/game.h"

int main(int argc, char **argv)
{
    return game_main(argc, argv);
}
