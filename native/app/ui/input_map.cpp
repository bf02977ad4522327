#include "native/app/ui/input_map.h"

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
#define A(axis, minus) (1000 + 2 * (axis) + (minus))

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

static const char *const k_hotkey_names[IM_HOTKEYS] = {"menu", "save", "load", "turbo", "pause", "shot", "full"};
static const uint32_t k_hotkey_defaults[IM_HOTKEYS] = {SDLK_F1, SDLK_F5, SDLK_F8, SDLK_TAB, SDLK_F2, SDLK_F12, SDLK_F11};

#define IM_DEADZONE_MAX 99   // percent: at 100 no stick travel would be left to scale over

const char *im_input_name(int input)
{
    return k_inputs[input].name;
}

static int32_t device_of(const UiCfg *global, int player)
{
    char key[16];
    snprintf(key, sizeof key, "pad.p%d", player + 1);
    const char *v = cfg_get(global, key);
    if (!v)
        return IM_DEVICE_AUTO;
    if (strcmp(v, "keyboard") == 0)
        return IM_DEVICE_KEYBOARD;
    if (strcmp(v, "none") == 0)
        return IM_DEVICE_NONE;
    if (strncmp(v, "pad", 3) == 0 && v[3] >= '0' && v[3] <= '9')
        return atoi(v + 3);
    return IM_DEVICE_AUTO;
}

void im_resolve(UiInputMap *map, const UiCfg *global, const UiCfg *game)
{
    *map = UiInputMap{};
    const UiCfg *src = game && cfg_bool(game, "map.custom", false) ? game : global;
    for (int p = 0; p < IM_PLAYERS; p++) {
        map->device[p] = device_of(global, p);
        for (int i = 0; i < IM_INPUTS; i++) {
            map->keys[p][i] = p == 0 ? k_inputs[i].key : 0;
            map->binds[p][i] = k_inputs[i].bind;
            char key[32];
            snprintf(key, sizeof key, "map.p%d.%s", p + 1, k_inputs[i].name);
            const char *v = cfg_get(src, key);
            if (!v)
                continue;
            const char *bar = strchr(v, '|');
            char name[64];
            size_t n = bar ? (size_t)(bar - v) : strlen(v);
            snprintf(name, sizeof name, "%.*s", (int)(n < sizeof name ? n : sizeof name - 1), v);
            map->keys[p][i] = name[0] ? (uint32_t)SDL_GetKeyFromName(name) : 0;
            const char *pad = bar ? bar + 1 : "";
            if (pad[0] == 'a')
                map->binds[p][i] = 1000 + 2 * atoi(pad + 1) + (strchr(pad, '-') ? 1 : 0);
            else if (pad[0] == 'b')
                map->binds[p][i] = atoi(pad + 1) + 1;
            else
                map->binds[p][i] = 0;
        }
    }
    for (int h = 0; h < IM_HOTKEYS; h++) {
        char key[16];
        snprintf(key, sizeof key, "hk.%s", k_hotkey_names[h]);
        const char *v = cfg_get(global, key);
        map->hotkeys[h] = v && v[0] ? (uint32_t)SDL_GetKeyFromName(v) : k_hotkey_defaults[h];
    }
    const UiCfg *dz = game && cfg_get(game, "deadzone") ? game : global;
    int percent = cfg_int(dz, "deadzone", 10);
    percent = percent < 0 ? 0 : percent > IM_DEADZONE_MAX ? IM_DEADZONE_MAX : percent;
    map->deadzone = (float)percent / 100.0f;
    map->rumble = cfg_bool(global, "rumble", true);
}

static uint8_t analog(float v)
{
    if (v >= 1.0f)
        return 255;
    if (v <= 0.1f)
        return 0;
    return (uint8_t)(255.0f * v);
}

static int16_t stick(float s, float d)
{
    if (!(d >= 0.0f && d <= 0.99f))   // also a NaN
        d = d > 0.99f ? 0.99f : 0.0f;
    if (std::fabs(s) < d)
        return 0;
    float r = (std::fabs(s) - d) / (1.0f - d);
    r = s < 0 ? -r : r;
    if (r > 1.0f)
        return 32767;
    if (r < -1.0f)
        r = -1.0f;
    return (int16_t)(r * 32767.0f);
}

void im_read(const UiInputMap *map, int player, const uint8_t *keys, _SDL_GameController *pad, NcPadReport *out)
{
    *out = NcPadReport{};
    if (player < 0 || player >= IM_PLAYERS)
        return;
    float v[IM_INPUTS] = {};
    for (int i = 0; i < IM_INPUTS; i++) {
        float key = 0.0f, padv = 0.0f;
        uint32_t k = map->keys[player][i];
        if (keys && k && keys[SDL_GetScancodeFromKey((SDL_Keycode)k)])
            key = 1.0f;
        int32_t b = map->binds[player][i];
        if (pad && b >= 1 && b <= 999) {
            padv = SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)(b - 1)) ? 1.0f : 0.0f;
        } else if (pad && b >= 1000) {
            int axis = (b - 1000) / 2;
            float a = (float)SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)axis) / 32767.0f;
            padv = (b & 1) ? -a : a;
            if (padv < 0.0f)
                padv = 0.0f;
        }
        v[i] = key > padv ? key : padv;
    }
    static const int k_bits[8][2] = {{12, 0x01}, {13, 0x02}, {14, 0x04}, {15, 0x08},
                                     {8, 0x10},  {9, 0x20},  {10, 0x40}, {11, 0x80}};
    for (const auto &bit : k_bits)
        if (v[bit[0]] > 0.5f)
            out->buttons |= (uint16_t)bit[1];
    for (int i = 0; i < 8; i++)
        out->analog[i] = analog(v[i]);
    out->lx = stick(v[19] - v[18], map->deadzone);
    out->ly = stick(v[16] - v[17], map->deadzone);
    out->rx = stick(v[23] - v[22], map->deadzone);
    out->ry = stick(v[20] - v[21], map->deadzone);
}
