// Host gamepads, one set for the game window, its in-game menu and the dashboard: SDL game controllers
// in slots, each newly plugged one in the first free slot (the game has four, slot s being player s + 1's
// "pad<s+1>"; the dashboard reads eight), hot-plugged both ways by SDL's device events. The mappings of "gamecontrollerdb.txt" beside the
// executable come first; a joystick SDL still has no gamepad mapping for is given the common layout
// (buttons a, b, x, y, shoulders, triggers, back, start, stick clicks; hat 0 the d-pad; axes 0-3 the
// sticks), so it works as a gamepad wherever a mapped one does.
//
// Threads: the main thread only (SDL's events).
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

#define PADS_PLAYERS 4   // the game's slots: one per player of the console
#define PADS_MAX 8       // the dashboard's slots

// The mappings file (once a process), then the gamepads plugged now, into the first slots (PADS_PLAYERS
// or PADS_MAX; a gamepad past them is not opened); at start, before SDL's device events for them (which
// then change nothing).
void pads_start(int slots);
// Takes SDL_JOYDEVICEADDED, SDL_CONTROLLERDEVICEADDED and SDL_CONTROLLERDEVICEREMOVED; false for any other
// event.
bool pads_event(const SDL_Event *e);
// The controller in slot (0-based), or null.
SDL_GameController *pads_get(int slot);
// Counts the changes of the slots, so a reader that missed events (the in-game menu took them) sees them.
uint32_t pads_changes();
void pads_close_all();
