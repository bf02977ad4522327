// The game process with two virtual SDL gamepads plugged in before it starts, for the gamepad test:
// a rumble callback logs what reaches each pad, and once the guest logged its first report (read back
// from this program's own standard error, a file) pad 2 presses its buttons 0 and 1.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <unistd.h>

#include "native/app/game.h"
#include "native/app/ui/dash.h"
#include "tests/support/wait.h"

static SDL_Joystick *g_pads[2];

static int rumble(void *user, Uint16 low, Uint16 high)
{
    fprintf(stderr, "virtual pad %d: rumble %04x %04x\n", (int)(intptr_t)user, low, high);
    return 0;
}

static void *driver(void *)
{
    wait_until(
        [] {
            std::ifstream f("/proc/self/fd/2");
            std::stringstream s;
            s << f.rdbuf();
            return s.str().find("Morvo-native-dbg: pad: first") != std::string::npos;
        },
        TEST_HANG_MS, 10000);
    SDL_JoystickSetVirtualButton(g_pads[1], SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(g_pads[1], SDL_CONTROLLER_BUTTON_B, 1);
    return nullptr;
}

int main(int argc, char **argv)
{
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0)
        return 3;
    for (int i = 0; i < 2; i++) {
        SDL_VirtualJoystickDesc desc = {};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = i == 0 ? "virtual one" : "virtual two";
        desc.userdata = (void *)(intptr_t)(i + 1);
        desc.Rumble = rumble;
        int index = SDL_JoystickAttachVirtualEx(&desc);
        g_pads[i] = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
        if (!g_pads[i])
            return 3;
    }
    pthread_t t;
    pthread_create(&t, nullptr, driver, nullptr);
    return game_main(argc, argv, dash_face());
}
