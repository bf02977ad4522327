// The in-game menu's loop: the dashboard's machinery (state, input, widgets, the settings screens) run in
// the game's window over a still picture of the paused game, with the menu as its base screen and the
// savestate slot picker: resume, save or load a slot, the game's settings, the controls, the settings,
// restart, or quit to the dashboard.
//
// The game's window belongs to Vulkan, where SDL's 2D renderer cannot draw: with a show function the menu
// draws on SDL's software renderer into a picture of the window's size and hands every finished frame
// to it (the game's presenter shows it); without one it draws into the window itself (tests).
//
// Threads: the game process's main thread, while the console is paused.
#pragma once

#include <cstdint>

#include "native/app/ui/dash_face.h"

// The menu until a choice: key is the game's "%08X.%u", disc_name the image's file name, picture the
// still picture's BMP (missing: the menu shows over black). *slot receives the slot of a save or load.
// Closing the window quits to the dashboard. A menu that can't draw resumes at once. *cmd_offset: the
// automation's command file is read from there (-1: from its end) and receives where the menu stopped.
int dash_ingame(SDL_Window *window, const char *key, const char *disc_name, const char *picture, int *slot,
                DashShow show, int64_t *cmd_offset);

// What the next menu knows of the running game (kept until changed; null: nothing): the settings it runs
// with, the command line's words that still win over the files (a row the user steps drops its key),
// and a check of a slot before it is loaded (null when the slot can be loaded, else why not).
void dash_ingame_context(const UiCfg *running, UiCfg *overrides, DashSlotCheck check);

// The picture of a game that stopped: its last picture (picture, a BMP; missing: black) darkened, "The
// game stopped:" with the reason, and how to leave; drawn once at the window's size and handed to show.
// False when it can't be drawn.
bool dash_stopped(SDL_Window *window, const char *picture, const char *reason, DashShow show);
// A message the menu shows when it next opens (a load that came back to the game, and why).
void dash_ingame_notice(const char *text);

// Screen 13 (the menu) and screen 14 (the slot picker), as the loop runs them.
void scr_ingame();
void scr_ingame_slots();
