#include "native/app/ui/pads.h"

#include "native/app/ui/cfg.h"
#include "native/core/log.h"

#include <cstdio>
#include <sys/stat.h>

static const char *const k_tag = "Morvo-app";

static SDL_GameController *g_pads[PADS_MAX];   // the open controllers; null = free
static int g_slots = PADS_PLAYERS;              // slots that take a newly plugged gamepad
static uint32_t g_changes;                      // slot changes so far

static void pad_added(int index);

// A joystick without a gamepad mapping gets the common layout and is opened as a gamepad: SDL reports no
// gamepad for a mapping added after the joystick came.
static void joystick_added(int index)
{
    if (SDL_IsGameController(index))
        return;
    // SDL matches a mapping's GUID without the CRC of the device's name (bytes 2 and 3) that the device's
    // own GUID carries: with it, the mapping would never apply.
    SDL_JoystickGUID id = SDL_JoystickGetDeviceGUID(index);
    id.data[2] = id.data[3] = 0;
    char guid[64];
    SDL_JoystickGetGUIDString(id, guid, sizeof guid);
    const char *name = SDL_JoystickNameForIndex(index);
    char mapping[512];
    snprintf(mapping, sizeof mapping,
             "%s,%s,a:b0,b:b1,x:b2,y:b3,leftshoulder:b4,rightshoulder:b5,lefttrigger:b6,righttrigger:b7,back:b8,"
             "start:b9,leftstick:b10,rightstick:b11,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,"
             "rightx:a2,righty:a3,",
             guid, name && name[0] ? name : "Joystick");
    nc_log(k_tag, "joystick without a gamepad mapping: \"%s\" (%s); the generic layout given", name ? name : "?", guid);
    if (SDL_GameControllerAddMapping(mapping) >= 0 && SDL_IsGameController(index))
        pad_added(index);
}

static void pad_added(int index)
{
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    for (SDL_GameController *pad : g_pads)
        if (pad && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)) == id)
            return;
    for (int s = 0; s < g_slots; s++) {
        if (g_pads[s])
            continue;
        g_pads[s] = SDL_GameControllerOpen(index);
        const char *name = g_pads[s] ? SDL_GameControllerName(g_pads[s]) : SDL_GetError();
        nc_log(k_tag, "controller for player %u: %s", s + 1, name ? name : "?");
        g_changes++;
        return;
    }
}

static void pad_removed(SDL_JoystickID id)
{
    for (int s = 0; s < PADS_MAX; s++) {
        if (!g_pads[s] || SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(g_pads[s])) != id)
            continue;
        SDL_GameControllerClose(g_pads[s]);
        g_pads[s] = nullptr;
        nc_log(k_tag, "player %u's controller unplugged", s + 1);
        g_changes++;
    }
}

void pads_start(int slots)
{
    g_slots = slots < 1 ? 1 : slots > PADS_MAX ? PADS_MAX : slots;
    static bool s_mapped;
    if (!s_mapped) {
        s_mapped = true;
        char db[UI_CFG_PATH];
        snprintf(db, sizeof db, "%sgamecontrollerdb.txt", cfg_exe_dir());
        struct stat st;
        int added = stat(db, &st) == 0 ? SDL_GameControllerAddMappingsFromFile(db) : 0;
        if (added > 0)
            nc_log(k_tag, "%d gamepad mappings from %s", added, db);
    }
    SDL_PumpEvents();
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        joystick_added(i);
        if (SDL_IsGameController(i))
            pad_added(i);
    }
}

bool pads_event(const SDL_Event *e)
{
    switch (e->type) {
    case SDL_JOYDEVICEADDED: joystick_added(e->jdevice.which); return true;
    case SDL_CONTROLLERDEVICEADDED: pad_added(e->cdevice.which); return true;
    case SDL_CONTROLLERDEVICEREMOVED: pad_removed(e->cdevice.which); return true;
    default: return false;
    }
}

SDL_GameController *pads_get(int slot)
{
    return slot >= 0 && slot < PADS_MAX ? g_pads[slot] : nullptr;
}

uint32_t pads_changes()
{
    return g_changes;
}

void pads_close_all()
{
    for (SDL_GameController *&pad : g_pads) {
        if (pad)
            SDL_GameControllerClose(pad);
        pad = nullptr;
    }
    g_changes++;
}
