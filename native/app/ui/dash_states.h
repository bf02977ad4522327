// The save-states page of a game in the dashboard, and the savestate slot picker of the in-game menu:
// the game's ten slots ("slotN.qvs" in its states folder, written by the game process) with their
// thumbnails ("slotN.bmp"), the time each was saved and a preview of the selected one. The page starts
// the game from a slot or deletes a slot; the picker hands the chosen slot back to the menu.
//
// Threads: the UI thread only (the dashboard's, or the game window's while the in-game menu is open).
#pragma once

#include <cstddef>

struct SDL_Texture;

#define DASH_SLOT_COUNT 10   // savestate slots 1..10 of a game

// A BMP file as a texture of the drawing layer's renderer; null when it can't be read.
SDL_Texture *load_bmp(const char *path);
// Forgets the loaded thumbnails' game, so they load again at the next draw.
void states_forget();
// Marks the slot as one that can't be loaded, with why: its row and preview say so until the thumbnails
// are forgotten.
void states_refuse(int slot, const char *why);
// Destroys the thumbnails (before the drawing layer shuts down).
void states_release();
// The slot's savestate exists; when it does and when is given, its file time as local time
// "YYYY-MM-DD hh:mm".
bool states_slot_exists(const char *folder, int slot, char *when, size_t size);

// Screen 5 of the dashboard's stack, for D.game.
void scr_states();
// The delete question's action: removes the chosen slot's savestate and thumbnail.
void del_state(struct DashState *d);

// Screen 14 of the in-game menu: picks a slot to save into (save true) or to load (only an existing one).
// Returns the chosen slot 1..10, or 0 while none is chosen. folder is the game's states folder.
int scr_slots(bool save, const char *folder, const char *game_name);
