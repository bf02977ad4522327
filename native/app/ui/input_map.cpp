/*
 * Turns text settings into key codes and pad bindings, and those into pad reports. im_resolve
 * fills a UiInputMap from the settings; im_read then needs only that map, the key states and a
 * gamepad. binding_of parses a stored binding and store writes one. The bind functions read the
 * binding in effect, change one half and write both halves back. The functions at the end turn the
 * same settings into texts for the screens. Inputs are addressed by their position in k_inputs
 * throughout.
 */
#include "native/app/ui/input_map.h"

#include "native/app/ui/i18n.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ImInput {
    const char *name;
    uint32_t key;   // player 1's default key
    int32_t bind;   // default pad binding
};

#define B(n) ((n) + 1)
// Two numbers per axis, so bind & 1 is the direction and (bind - 1000) / 2 the axis: A(3, 1) is
// 1007, axis 3 towards minus.
#define A(axis, minus) (1000 + 2 * (axis) + (minus))

// The order is fixed: im_read takes 0 to 7 as analog bytes, 8 to 15 as button bits and 16 to 23 as
// stick directions, and im_input_label derives its texts from the position.
static const ImInput k_inputs[IM_INPUTS] = {
    {"a", SDLK_SPACE, B(0)},       {"b", SDLK_LSHIFT, B(1)},     {"x", SDLK_q, B(2)},
    {"y", SDLK_e, B(3)},           {"black", SDLK_c, B(10)},     {"white", SDLK_z, B(9)},
    {"lt", SDLK_1, A(4, 0)},       {"rt", SDLK_3, A(5, 0)},      {"start", SDLK_RETURN, B(6)},
    {"back", SDLK_BACKSPACE, B(4)}, {"ls", SDLK_f, B(7)},        {"rs", SDLK_h, B(8)},
    {"up", SDLK_UP, B(11)},        {"down", SDLK_DOWN, B(12)},   {"left", SDLK_LEFT, B(13)},
    {"right", SDLK_RIGHT, B(14)},  {"lup", SDLK_w, A(1, 1)},     {"ldown", SDLK_s, A(1, 0)},
    {"lleft", SDLK_a, A(0, 1)},    {"lright", SDLK_d, A(0, 0)},  {"rup", SDLK_i, A(3, 1)},
    {"rdown", SDLK_k, A(3, 0)},    {"rleft", SDLK_j, A(2, 1)},   {"rright", SDLK_l, A(2, 0)},
};

// Same order as ImHotkey and the defaults below. The names are part of the stored setting keys, so
// renaming one loses what users have set.
static const char *const k_hotkey_names[IM_HOTKEYS] = {"menu", "save", "load", "turbo", "pause", "shot", "full"};
static const uint32_t k_hotkey_defaults[IM_HOTKEYS] = {SDLK_F1, SDLK_F5, SDLK_F8, SDLK_TAB, SDLK_F2, SDLK_F12, SDLK_F11};

#define IM_DEADZONE_MAX 99   // percent: at 100 no stick travel would be left to scale over

const char *im_input_name(int input)
{
    return k_inputs[input].name;
}

static int32_t device_of(const UiCfg *global, int player)
{
    char key[24];
    snprintf(key, sizeof key, "pad.p%d", player + 1);
    const char *v = cfg_get(global, key);
    if (!v)
        return IM_DEVICE_AUTO;
    if (strcmp(v, "keyboard") == 0)
        return IM_DEVICE_KEYBOARD;
    if (strcmp(v, "none") == 0)
        return IM_DEVICE_NONE;
    // "pad2" gives 2. An unknown word means automatic, and so does "pad0", because IM_DEVICE_AUTO
    // is 0.
    if (strncmp(v, "pad", 3) == 0 && v[3] >= '0' && v[3] <= '9')
        return atoi(v + 3);
    return IM_DEVICE_AUTO;
}

// The binding in effect in cfg (defaults included): key code and pad binding.
static void binding_of(const UiCfg *cfg, int p, int i, uint32_t *key, int32_t *bind)
{
    *key = p == 0 ? k_inputs[i].key : 0;
    *bind = k_inputs[i].bind;
    char name[32];
    snprintf(name, sizeof name, "map.p%d.%s", p + 1, k_inputs[i].name);
    const char *v = cfg_get(cfg, name);
    // Without a stored value the defaults set above stand. A stored one replaces both halves, so
    // "|" leaves neither key nor pad binding.
    if (!v)
        return;
    // A value with no bar is a key name alone; its pad half counts as empty.
    const char *bar = strchr(v, '|');
    char kn[64];
    size_t n = bar ? (size_t)(bar - v) : strlen(v);
    snprintf(kn, sizeof kn, "%.*s", (int)(n < sizeof kn ? n : sizeof kn - 1), v);
    *key = kn[0] ? (uint32_t)SDL_GetKeyFromName(kn) : 0;
    const char *pad = bar ? bar + 1 : "";
    // "a1-" gives 1000 + 2 * 1 + 1 = 1003, and "b9" gives 10.
    if (pad[0] == 'a')
        *bind = 1000 + 2 * atoi(pad + 1) + (strchr(pad, '-') ? 1 : 0);
    else if (pad[0] == 'b')
        *bind = atoi(pad + 1) + 1;
    else
        *bind = 0;
}

void im_resolve(UiInputMap *map, const UiCfg *global, const UiCfg *game)
{
    *map = UiInputMap{};
    // One file supplies the bindings of all players. The two are not merged: an input missing from
    // a game's own map gets the built-in default, not the global binding.
    const UiCfg *src = game && cfg_bool(game, "map.custom", false) ? game : global;
    for (int p = 0; p < IM_PLAYERS; p++) {
        map->device[p] = device_of(global, p);
        for (int i = 0; i < IM_INPUTS; i++) {
            binding_of(src, p, i, &map->keys[p][i], &map->binds[p][i]);
        }
    }
    for (int h = 0; h < IM_HOTKEYS; h++) {
        char key[16];
        snprintf(key, sizeof key, "hk.%s", k_hotkey_names[h]);
        const char *v = cfg_get(global, key);
        // An empty value means the default here, unlike in a binding, where an empty key name
        // means no key.
        map->hotkeys[h] = v && v[0] ? (uint32_t)SDL_GetKeyFromName(v) : k_hotkey_defaults[h];
    }
    // Looked up on its own, whether or not the game's file has "map.custom".
    const UiCfg *dz = game && cfg_get(game, "deadzone") ? game : global;
    int percent = cfg_int(dz, "deadzone", 10);
    percent = percent < 0 ? 0 : percent > IM_DEADZONE_MAX ? IM_DEADZONE_MAX : percent;
    map->deadzone = (float)percent / 100.0f;
    map->rumble = cfg_bool(global, "rumble", true);
}

// Turns a strength of 0 to 1 into a byte. Travel up to 0.1 counts as released, and 0.5 gives 127.
static uint8_t analog(float v)
{
    if (v >= 1.0f)
        return 255;
    if (v <= 0.1f)
        return 0;
    return (uint8_t)(255.0f * v);
}

// Cuts the dead zone and stretches the rest, so output starts from 0 at its edge and still reaches
// full scale: s = 0.55 with d = 0.1 gives 0.45 / 0.9 = 0.5, about 16383.
static int16_t stick(float s, float d)
{
    // The cap keeps the divisor 1 - d above zero.
    if (!(d >= 0.0f && d <= 0.99f))   // also a NaN
        d = d > 0.99f ? 0.99f : 0.0f;
    if (std::fabs(s) < d)
        return 0;
    float r = (std::fabs(s) - d) / (1.0f - d);
    r = s < 0 ? -r : r;
    // An axis can read -32768; negated and divided by 32767 that is just over 1, which would not
    // fit int16_t once scaled.
    if (r > 1.0f)
        return 32767;
    if (r < -1.0f)
        r = -1.0f;
    return (int16_t)(r * 32767.0f);
}

// Collects each input as a strength in v, then splits v by position into the report. The report is
// cleared first, so a bad player number yields a neutral pad. map->device is not consulted here:
// the caller picks the keys and pad to pass.
void im_read(const UiInputMap *map, int player, const uint8_t *keys, _SDL_GameController *pad, NcPadReport *out)
{
    *out = NcPadReport{};
    if (player < 0 || player >= IM_PLAYERS)
        return;
    float v[IM_INPUTS] = {};
    for (int i = 0; i < IM_INPUTS; i++) {
        float key = 0.0f, padv = 0.0f;
        uint32_t k = map->keys[player][i];
        // The map holds key codes, which follow the keyboard layout, but the state array is
        // indexed by scancode.
        if (keys && k && keys[SDL_GetScancodeFromKey((SDL_Keycode)k)])
            key = 1.0f;
        int32_t b = map->binds[player][i];
        if (pad && b >= 1 && b <= 999) {
            padv = SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)(b - 1)) ? 1.0f : 0.0f;
        } else if (pad && b >= 1000) {
            int axis = (b - 1000) / 2;
            float a = (float)SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)axis) / 32767.0f;
            // An odd b is the minus direction. With a = -0.4 the minus input gets 0.4 and the plus
            // input 0.
            padv = (b & 1) ? -a : a;
            if (padv < 0.0f)
                padv = 0.0f;
        }
        // The stronger source wins, so key and pad may both drive one input without adding up.
        v[i] = key > padv ? key : padv;
    }
    // Pairs of input position and report bit. An input bound to an axis counts as pressed past
    // half its travel.
    static const int k_bits[8][2] = {{12, 0x01}, {13, 0x02}, {14, 0x04}, {15, 0x08},
                                     {8, 0x10},  {9, 0x20},  {10, 0x40}, {11, 0x80}};
    for (const auto &bit : k_bits)
        if (v[bit[0]] > 0.5f)
            out->buttons |= (uint16_t)bit[1];
    for (int i = 0; i < 8; i++)
        out->analog[i] = analog(v[i]);
    // Opposite directions held together cancel. Up is positive in the report but negative on SDL's
    // axes, which is why "lup" defaults to the minus direction.
    out->lx = stick(v[19] - v[18], map->deadzone);
    out->ly = stick(v[16] - v[17], map->deadzone);
    out->rx = stick(v[23] - v[22], map->deadzone);
    out->ry = stick(v[20] - v[21], map->deadzone);
}

// ---- editing

static bool valid(int player, int input)
{
    return player >= 0 && player < IM_PLAYERS && input >= 0 && input < IM_INPUTS;
}

// Writes the form binding_of reads: Space with binding 1003 becomes "Space|a1-". A zero leaves its
// half empty, which reads back as none, not as the default.
static void store(UiCfg *cfg, int p, int i, uint32_t key, int32_t bind)
{
    char pad[16] = "";
    if (bind >= 1000)
        snprintf(pad, sizeof pad, "a%d%c", (bind - 1000) / 2, (bind & 1) ? '-' : '+');
    else if (bind >= 1)
        snprintf(pad, sizeof pad, "b%d", bind - 1);
    char name[32], value[96];
    snprintf(name, sizeof name, "map.p%d.%s", p + 1, k_inputs[i].name);
    snprintf(value, sizeof value, "%s|%s", key ? SDL_GetKeyName((SDL_Keycode)key) : "", pad);
    cfg_set(cfg, name, value);
}

void im_bind_key(UiCfg *cfg, int player, int input, uint32_t key)
{
    if (!valid(player, input))
        return;
    uint32_t k;
    int32_t b;
    // Both halves share one stored value that is replaced whole, so the pad half is read first to
    // survive.
    binding_of(cfg, player, input, &k, &b);
    store(cfg, player, input, key, b);
}

void im_bind_button(UiCfg *cfg, int player, int input, int button)
{
    // 998 is the highest button, since button + 1 must stay below 1000, where axes begin.
    if (!valid(player, input) || button < 0 || button > 998)
        return;
    uint32_t k;
    int32_t b;
    binding_of(cfg, player, input, &k, &b);
    store(cfg, player, input, k, button + 1);
}

void im_bind_axis(UiCfg *cfg, int player, int input, int axis)
{
    if (!valid(player, input) || axis == 0 || axis > 64 || axis < -64)
        return;
    uint32_t k;
    int32_t b;
    binding_of(cfg, player, input, &k, &b);
    // The axis comes in counted from 1 so that its sign can carry the direction: -2 gives 998 + 4
    // + 1 = 1003, axis 1 towards minus.
    store(cfg, player, input, k, 998 + 2 * abs(axis) + (axis < 0 ? 1 : 0));
}

void im_unbind(UiCfg *cfg, int player, int input)
{
    if (!valid(player, input))
        return;
    char name[32];
    snprintf(name, sizeof name, "map.p%d.%s", player + 1, k_inputs[input].name);
    // Stored rather than removed, because removing the entry would bring the default back.
    cfg_set(cfg, name, "|");
}

void im_clear_map(UiCfg *cfg, int player)
{
    for (int i = 0; player >= 0 && player < IM_PLAYERS && i < IM_INPUTS; i++) {
        char name[32];
        snprintf(name, sizeof name, "map.p%d.%s", player + 1, k_inputs[i].name);
        cfg_unset(cfg, name);
    }
}

void im_copy_map(UiCfg *target, const UiCfg *source, int player)
{
    for (int i = 0; player >= 0 && player < IM_PLAYERS && i < IM_INPUTS; i++) {
        uint32_t k;
        int32_t b;
        binding_of(source, player, i, &k, &b);
        store(target, player, i, k, b);
    }
}

void im_cycle_device(UiCfg *cfg, int player, int step)
{
    if (player < 0 || player >= IM_PLAYERS)
        return;
    int n = 0;
    for (int j = 0; j < SDL_NumJoysticks(); j++)
        n += SDL_IsGameController(j) ? 1 : 0;
    // With n gamepads the ring has n + 3 places: 0 automatic, 1 keyboard, 2 to n + 1 the gamepads,
    // n + 2 none. "pad1" sits at place 2.
    int d = device_of(cfg, player), m = n + 3;
    int pos = d == IM_DEVICE_AUTO ? 0 : d == IM_DEVICE_KEYBOARD ? 1 : d == IM_DEVICE_NONE ? n + 2 : d + 1;
    pos = pos > m - 1 ? m - 1 : pos;   // a pad no longer listed counts as the last one
    // Adding m keeps a step back from place 0 in range: with no gamepads, m is 3 and -1 becomes 2,
    // none.
    pos = ((pos + step) % m + m) % m;
    char key[16], value[16];
    snprintf(key, sizeof key, "pad.p%d", player + 1);
    if (pos == 0)
        snprintf(value, sizeof value, "auto");
    else if (pos == 1)
        snprintf(value, sizeof value, "keyboard");
    else if (pos == n + 2)
        snprintf(value, sizeof value, "none");
    else
        snprintf(value, sizeof value, "pad%d", pos - 1);
    cfg_set(cfg, key, value);
}

void im_set_hotkey(UiCfg *cfg, int hotkey, uint32_t key)
{
    if (hotkey < 0 || hotkey >= IM_HOTKEYS)
        return;
    char name[16];
    snprintf(name, sizeof name, "hk.%s", k_hotkey_names[hotkey]);
    // A key without a name stores an empty string, which the readers take as unset, so the default
    // returns.
    cfg_set(cfg, name, SDL_GetKeyName((SDL_Keycode)key));
}

// ---- texts

const char *im_input_label(int input)
{
    static const char *const k_plain[12] = {"A", "B", "X", "Y", nullptr, nullptr, nullptr, nullptr, "Start", "Back"};
    static const int k_texts[12] = {0, 0, 0, 0, 88, 89, 90, 91, 0, 0, 92, 93};
    static char s_label[96];
    if (input < 0 || input >= IM_INPUTS)
        return "";
    if (input < 12)
        return k_plain[input] ? k_plain[input] : T(k_texts[input]);
    // D-pad, left stick, right stick; then up, down, left, right.
    int group = (input - 12) / 4, dir = (input - 12) % 4;
    // The group and direction texts must keep consecutive ids: input 17 has group 1 and dir 1, so
    // texts 95 and 98.
    snprintf(s_label, sizeof s_label, "%s %s", T(94 + group), T(97 + dir));
    return s_label;
}

int im_hotkey_label(int hotkey)
{
    return 101 + (hotkey < 0 || hotkey >= IM_HOTKEYS ? 0 : hotkey);
}

void im_hotkey_name(const UiCfg *cfg, int hotkey, char *buf, size_t size)
{
    if (hotkey < 0 || hotkey >= IM_HOTKEYS) {
        snprintf(buf, size, "-");
        return;
    }
    char name[16];
    snprintf(name, sizeof name, "hk.%s", k_hotkey_names[hotkey]);
    const char *v = cfg_get(cfg, name);
    snprintf(buf, size, "%s", v && v[0] ? v : SDL_GetKeyName((SDL_Keycode)k_hotkey_defaults[hotkey]));
}

static void pad_part(int32_t bind, char *out, size_t size)
{
    static const char *const k_buttons[15] = {"A",  "B",  "X",        "Y",          "Back",       "Guide",
                                              "Start", "LS", "RS",   "LB",         "RB",         "D-pad up",
                                              "D-pad down", "D-pad left", "D-pad right"};
    static const char *const k_axes[6] = {"Left stick X", "Left stick Y", "Right stick X", "Right stick Y", "LT", "RT"};
    if (bind <= 0) {
        snprintf(out, size, "-");
    } else if (bind <= 999) {
        int b = bind - 1;
        const char *name = b < 15 ? k_buttons[b] : SDL_GameControllerGetStringForButton((SDL_GameControllerButton)b);
        snprintf(out, size, "%.47s", name ? name : "?");
    } else {
        int a = (bind - 1000) / 2;
        const char *name = a < 6 ? k_axes[a] : SDL_GameControllerGetStringForAxis((SDL_GameControllerAxis)a);
        // The cut at 45 leaves room for the sign and the ending null in the caller's 48 bytes.
        // Only the four stick axes show a sign.
        snprintf(out, size, "%.45s%s", name ? name : "axis", a < 4 ? ((bind & 1) ? "-" : "+") : "");
    }
}

void im_binding_name(const UiCfg *cfg, int player, int input, char *buf, size_t size)
{
    if (!valid(player, input)) {
        snprintf(buf, size, "-");
        return;
    }
    uint32_t k;
    int32_t b;
    binding_of(cfg, player, input, &k, &b);
    char pad[48];
    pad_part(b, pad, sizeof pad);
    snprintf(buf, size, "%s  /  %s", k ? SDL_GetKeyName((SDL_Keycode)k) : "-", pad);
}

void im_device_name(const UiCfg *cfg, int player, char *buf, size_t size)
{
    int d = player >= 0 && player < IM_PLAYERS ? device_of(cfg, player) : IM_DEVICE_NONE;
    if (d == IM_DEVICE_AUTO) {
        snprintf(buf, size, "%s", T(17));
        return;
    }
    if (d == IM_DEVICE_KEYBOARD || d == IM_DEVICE_NONE) {
        snprintf(buf, size, "%s", T(d == IM_DEVICE_KEYBOARD ? 80 : 81));
        return;
    }
    // The K-th gamepad SDL lists.
    for (int j = 0, k = 0; j < SDL_NumJoysticks(); j++) {
        // k counts gamepads only, so other joysticks do not use up a number, and d matches the K
        // of "pad<K>".
        if (!SDL_IsGameController(j) || ++k != d)
            continue;
        const char *name = SDL_GameControllerNameForIndex(j);
        snprintf(buf, size, "%d: %s", d, name ? name : "?");
        return;
    }
    // The chosen gamepad is not connected now.
    snprintf(buf, size, "-");
}
