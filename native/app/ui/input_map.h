// Input mapping: which key and which host gamepad button or axis drives each of the 24 inputs of an Xbox
// pad for up to four players, read from the settings files, and the pad report built from the keyboard
// and a host gamepad on every main-loop pass.
//
// Settings: "map.p%d.<input>" = "<SDL key name>|<pad part>" with the pad part "b<button>", "a<axis>+" or
// "a<axis>-" (SDL game-controller numbers) or empty; "map.custom" in a game's file makes that file the
// source of the bindings; "pad.p%d" = auto, keyboard, none or pad<K>; "hk.<name>" hotkeys; "deadzone"
// (percent) and "rumble".
//
// Threads: the main thread only.
#pragma once

#include "native/app/ui/cfg.h"
#include "native/dev/xid.h"

#include <cstddef>
#include <cstdint>

#define IM_INPUTS 24
#define IM_PLAYERS 4
#define IM_HOTKEYS 7
#define IM_DEVICE_AUTO 0
#define IM_DEVICE_KEYBOARD (-1)
#define IM_DEVICE_NONE (-2)

enum ImHotkey { IM_HK_MENU, IM_HK_SAVE, IM_HK_LOAD, IM_HK_TURBO, IM_HK_PAUSE, IM_HK_SHOT, IM_HK_FULL };

struct UiInputMap {
    uint32_t keys[IM_PLAYERS][IM_INPUTS];   // SDL key code; 0 none
    int32_t binds[IM_PLAYERS][IM_INPUTS];   // 0 none, 1..999 button + 1, 1000 + 2 x axis + (1 for minus)
    int32_t device[IM_PLAYERS];             // IM_DEVICE_*, or the host gamepad slot 1..4
    uint32_t hotkeys[IM_HOTKEYS];
    float deadzone;                         // fraction, 0 to 0.99
    bool rumble;
};

struct _SDL_GameController;

// Bindings from game when its "map.custom" is true, else from global; devices, hotkeys and rumble from
// global; the dead zone from game when it has one. game may be null.
void im_resolve(UiInputMap *map, const UiCfg *global, const UiCfg *game);
// Player 0..3's report from the keyboard state (SDL_GetKeyboardState, or null) and a gamepad (or null).
void im_read(const UiInputMap *map, int player, const uint8_t *keys, _SDL_GameController *pad, NcPadReport *out);
// The inputs' setting names ("a", "b", ..., "rright").
const char *im_input_name(int input);

// Editing, for the dashboard's screens: each writes the record it is given (cfg_set), the caller saves.
// A binding is stored as "<key name>|<pad part>"; the part not given keeps the binding in effect now.
void im_bind_key(UiCfg *cfg, int player, int input, uint32_t key);
void im_bind_button(UiCfg *cfg, int player, int input, int button);
// axis: SDL axis number + 1, negative for the minus direction.
void im_bind_axis(UiCfg *cfg, int player, int input, int axis);
void im_unbind(UiCfg *cfg, int player, int input);
// Removes the player's bindings, so the defaults apply again.
void im_clear_map(UiCfg *cfg, int player);
// Writes the player's bindings in effect in source (defaults included) explicitly into target.
void im_copy_map(UiCfg *target, const UiCfg *source, int player);
// One step (+1 or -1) through automatic, keyboard, each gamepad SDL lists now, none.
void im_cycle_device(UiCfg *cfg, int player, int step);
void im_set_hotkey(UiCfg *cfg, int hotkey, uint32_t key);

// Texts of the screens. im_input_label's composite labels share one static buffer that the next call reuses.
const char *im_input_label(int input);
int im_hotkey_label(int hotkey);   // the interface text's id
void im_hotkey_name(const UiCfg *cfg, int hotkey, char *buf, size_t size);
void im_binding_name(const UiCfg *cfg, int player, int input, char *buf, size_t size);
void im_device_name(const UiCfg *cfg, int player, char *buf, size_t size);
