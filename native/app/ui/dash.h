// The dashboard: its state shared by the screens, the widgets and the in-game menu (the per-frame input
// block, the screen stack with each screen's list position, the settings being edited, the open question
// and the toast); the stack's operations; the frame that runs the top screen each pass with transitions,
// toasts and questions; the input model over SDL events and the automation command file; the home, games,
// game and about screens; and the game launch as a child process that the dashboard waits for.
//
// A screen is a function of no arguments that draws itself and acts on this frame's input in D; the
// frame runs the top screen's row of its screen table (dash_screen). A screen asks for a game by calling
// launch_game with the extra option word (for example "loadstate=" and a slot path); the game's chosen
// mods and cheats travel as "mod=" and "cheat=" entries of its settings file, which launch_game saves first.
//
// Threads: the UI thread only (the dashboard's, or the game window's while the in-game menu is open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "native/app/ui/cfg.h"

#define DASH_SCREENS 15   // screen numbers 0..14; also the stack's depth limit

enum DashScreen {
    DASH_HOME, DASH_GAMES, DASH_GAME, DASH_GAME_SETTINGS, DASH_MODS, DASH_STATES, DASH_SETTINGS,
    DASH_CONTROLS, DASH_REMAP, DASH_MEMORY, DASH_MEMORY_TITLE, DASH_ONLINE, DASH_ABOUT, DASH_INGAME,
    DASH_SLOTS,
};

struct LibEntry;
struct DashState;
typedef void (*DashAction)(DashState *d);

struct DashState {
    uint8_t up, down, left, right;   // a direction was pressed (or repeated) this frame
    uint8_t accept, back, del, tab;  // the four action roles (Enter/A, Esc/B, Del/X, Tab/Y)
    uint8_t page_back, page_fwd;
    uint8_t start;
    float mouse_x, mouse_y;          // logical units
    float wheel;                     // vertical wheel steps this frame
    uint8_t click, moved;
    uint8_t pad_glyphs;              // hints show gamepad buttons; survives the per-frame clear
    int32_t key;                     // SDL key code of the last key this frame, 0 none
    int32_t pad_button;              // last gamepad button this frame, -1 none
    int32_t stick_flick;
    const char *text;                // text typed this frame, null none
    uint8_t pending;                 // rows drawn this frame whose change applies when the game starts again
    int32_t base_screen;             // shown when the stack is empty
    int32_t stack[DASH_SCREENS];
    int32_t depth;
    int32_t selection[DASH_SCREENS]; // per screen number
    int32_t scroll[DASH_SCREENS];    // first visible row, per screen number
    float age;                       // seconds since the top screen changed
    UiCfg global;                    // "ombrix.ini"
    UiCfg game_cfg;                  // the current game's file; path empty when none
    LibEntry *game;
    int32_t settings_tab;
    int32_t controls_player;
    uint8_t per_game;                // option rows edit game_cfg instead of global
    const char *question;            // open yes/no question, null none
    DashAction question_action;      // run when it is answered yes
    uint8_t question_yes;            // the question's current choice (1 yes), 0 for every new question
    char toast[256];
    double toast_until;
    char exe_path[1024];
    uint8_t quit;
    int32_t remap_target;
    double remap_start;
    const char *edited_key;
    char edit_buf[256];
    // In the in-game menu only (null in the dashboard): the settings the running game started with (the
    // merged option words), and the command line's words that still win over the files; a row the user
    // steps drops its key from the latter.
    const UiCfg *running;
    UiCfg *overrides;
};

extern DashState D;

struct SDL_Window;

// The dashboard until it quits: 0 after a normal end, 1 when the drawing layer can't start.
int dash_run(SDL_Window *window, const char *exe_path);
// The dashboard's table for the game process (dash_face.h).
const struct DashFace *dash_face();
// dash_run in steps, for tests: dash_open does the start-up (false: no drawing layer), dash_pass runs one
// pass of the main loop (a frame, or a waiting pass while a game runs) and returns false once quit is set,
// dash_close saves the settings and shuts the dashboard's modules down.
bool dash_open(SDL_Window *window, const char *exe_path);
bool dash_pass();
void dash_close();
// Runs screen's row of the screen table; a screen without a row draws nothing.
void dash_screen(int screen);

void dash_push(int screen);
void dash_pop();
int dash_top();
void dash_save_cfg();
void dash_toast(const char *text);
void dash_ask(const char *text, DashAction action);
float ease(float x);
void exit_yes(DashState *d);

// "%sgames/%s.ini" (data folder, the game's key), the folder created.
void game_cfg_path(const LibEntry *game, char *buf, size_t size);
// "%sstates/%s" (data folder, the game's key).
void states_dir(const LibEntry *game, char *buf, size_t size);
// Saves the settings and starts the game as a child process of the dashboard's executable with the
// argument vector exe, the game's image, extra (when not null); a failure shows as a toast.
void launch_game(LibEntry *game, const char *extra);
// The running game's process id, 0 when none.
pid_t dash_child();
// The frame's input: refills the input block from SDL events, then adds the command file's lines.
void poll_input();
void auto_poll();
// The input model afresh for a loop of its own on window (the in-game menu's); the command file is read
// from cmd_offset bytes on (where the game stopped reading it; -1: only lines appended from now on).
void dash_input_start(SDL_Window *window, int64_t cmd_offset);
// Bytes of the command file read so far (-1: not read yet), for the game to go on from.
int64_t dash_auto_offset();
// Saves the picture the automation asked for ("shot NAME") from the renderer's output, if any.
void dash_take_shot();
