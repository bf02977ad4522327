// What the game process asks of the dashboard: the in-game menu, the stopped-game picture, the file
// dialog and the dashboard itself (run when no disc is given). The game and the dashboard never link
// each other: the program's entry point hands the game the dashboard's table (dash_face in dash.h).
//
// Threads: the game process's main thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Window;
struct UiCfg;

enum DashMenuResult { DASH_MENU_RESUME, DASH_MENU_SAVE, DASH_MENU_LOAD, DASH_MENU_RESTART, DASH_MENU_QUIT };

// Shows a finished frame: width x height pixels in rows of pitch bytes, B, G, R, A each.
typedef void (*DashShow)(const void *pixels, int width, int height, int pitch);
// Why a slot can't be loaded (null when it can).
typedef const char *(*DashSlotCheck)(int slot);

// Each entry is the dashboard function of the same name (dash_ingame.h, dash.h, picker.h).
struct DashFace {
    int (*ingame)(SDL_Window *window, const char *key, const char *disc_name, const char *picture, int *slot,
                  DashShow show, int64_t *cmd_offset);
    void (*ingame_context)(const UiCfg *running, UiCfg *overrides, DashSlotCheck check);
    bool (*stopped)(SDL_Window *window, const char *picture, const char *reason, DashShow show);
    void (*ingame_notice)(const char *text);
    int (*run)(SDL_Window *window, const char *exe_path);
    bool (*picker_file)(char *out, size_t size);
};
