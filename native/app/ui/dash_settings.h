// The dashboard's settings screens: the tabbed settings (global file), a game's own settings, the
// controls of one player, the remap that waits for a key, button or stick, and the online page with its
// text fields; and the game folders added through the folder dialog. The screens are rows of the frame's
// screen table (dash.h); the in-game menu runs the same functions.
//
// Threads: the UI thread, except add_folder_cb, which the dialog may call on its own thread and which
// hands the path over through one atomic flag.
#pragma once

#include <cstddef>

#include "native/app/ui/dash.h"

#define DASH_REMAP_GUARD_S 0.3   // the press that opened the remap screen does not bind
#define DASH_REMAP_GIVE_UP_S 6.0
#define DASH_REMAP_HOTKEY 1000   // remap targets from here on are hotkeys

// The online service's name server and the two services' websites.
#define DASH_ONLINE_DNS "46.101.64.175"
#define DASH_ONLINE_SITE "https://insignia.live"
#define DASH_KAI_SITE "https://www.teamxlink.co.uk"

void scr_settings();
void scr_game_settings();
void scr_controls();
void scr_remap();
void scr_online();
// The question's action of the game settings: drops everything of the game's file but "mod" and "cheat".
void reset_game(DashState *d);

// Bytes of text's next line at size that fit max_w: broken after the last blank that fits, else between
// two characters, never inside a UTF-8 sequence; at least one character.
size_t dash_line_break(const char *text, float size, float max_w);

// Opens the folder dialog; its answer becomes a further "gamedir" at a later frame.
void dash_pick_folder();
void add_folder_cb(const char *path);
// Every frame: adds a folder the dialog handed over and saves the global file.
void dash_take_folder();
// A folder the dialog chose waits to be taken.
bool dash_folder_pending();
