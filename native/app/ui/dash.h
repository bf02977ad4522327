// Dashboard state shared by its screens, its widgets and the in-game menu: the per-frame input block, the
// screen stack with each screen's list position, the settings being edited, the open question and the
// toast; and the stack's operations.
//
// Threads: the UI thread only (the dashboard's, or the game window's while the in-game menu is open).
#pragma once

#include <cstdint>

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
};

extern DashState D;

void dash_push(int screen);
void dash_pop();
int dash_top();
void dash_save_cfg();
void dash_toast(const char *text);
void dash_ask(const char *text, DashAction action);
float ease(float x);
