// The in-game menu's loop (see dash_ingame.h).
#include "native/app/ui/dash_ingame.h"

#include <SDL2/SDL.h>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "native/app/ui/cfg.h"
#include "native/app/ui/dash.h"
#include "native/app/ui/dash_states.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/library.h"
#include "native/app/ui/sound.h"
#include "native/app/ui/ui.h"
#include "native/app/ui/xbox_data.h"

#define MENU_FRAME_MS 16     // a frame's least duration: the software renderer has no vertical sync
#define MENU_PATH 1100
#define MENU_NOTICE 256
#define MENU_NOTICE_S 8.0    // a notice stays this long: the user did not ask for the menu

static struct {
    int result;              // DashMenuResult of the choice
    int slot;                // the chosen slot of a save or load
    bool done;
    bool save_mode;          // the slot picker saves (else loads)
    char states[MENU_PATH];  // the game's states folder
} g_menu;
static char g_notice[MENU_NOTICE];    // shown when the menu next opens; "" none

static LibEntry g_entry;     // the running game as the menu's current game
static struct {
    const UiCfg *running;
    UiCfg *overrides;
    DashSlotCheck check;
} g_context;                 // what the game process told of the running game

void dash_ingame_context(const UiCfg *running, UiCfg *overrides, DashSlotCheck check)
{
    g_context = {running, overrides, check};
}

// The input block: the fields before base_screen, refilled every frame.
#define INPUT_BYTES offsetof(DashState, base_screen)

static void clear_input()
{
    uint8_t glyphs = D.pad_glyphs;
    memset(&D, 0, INPUT_BYTES);
    D.pad_glyphs = glyphs;
    D.mouse_x = D.mouse_y = -1;
    D.pad_button = -1;
}

static void finish(int result)
{
    g_menu.result = result;
    g_menu.done = true;
}

static void open_picker(bool save)
{
    g_menu.save_mode = save;
    D.selection[DASH_SLOTS] = 0;
    states_forget();
    dash_push(DASH_SLOTS);
}

void scr_ingame()
{
    float w = ui_w(), h = ui_h();
    draw_header(D.game ? D.game->game.name : "", nullptr);
    DashList l;
    list_begin(&l, (w - 520) / 2, 140, 520, h - 236, 56);
    if (list_row(&l, T(127), nullptr, nullptr))
        finish(DASH_MENU_RESUME);
    if (list_row(&l, T(27), nullptr, nullptr))
        open_picker(true);
    if (list_row(&l, T(26), nullptr, nullptr))
        open_picker(false);
    if (list_row(&l, T(22), nullptr, nullptr)) {
        D.per_game = 1;
        D.selection[DASH_GAME_SETTINGS] = 0;
        dash_push(DASH_GAME_SETTINGS);
    }
    if (list_row(&l, T(30), nullptr, nullptr)) {
        D.per_game = 0;   // the global controls, even with a game running
        D.controls_player = 0;
        dash_push(DASH_CONTROLS);
    }
    if (list_row(&l, T(2), nullptr, nullptr)) {
        D.settings_tab = 0;
        dash_push(DASH_SETTINGS);
    }
    if (list_row(&l, T(129), nullptr, nullptr))
        finish(DASH_MENU_RESTART);
    if (list_row(&l, T(128), nullptr, nullptr))
        finish(DASH_MENU_QUIT);
    list_end(&l);
    if (!D.question && (D.back || D.start))
        finish(DASH_MENU_RESUME);
    draw_hints(T(6), T(127), nullptr, nullptr);
}

void scr_ingame_slots()
{
    int slot = scr_slots(g_menu.save_mode, g_menu.states, D.game ? D.game->game.name : "");
    // A slot this game can't load says why and the menu stays: leaving would give up the running game.
    const char *why = slot && !g_menu.save_mode && g_context.check ? g_context.check(slot) : nullptr;
    if (why) {
        states_refuse(slot, why);
        dash_toast(why);
        return;
    }
    if (slot) {
        g_menu.slot = slot;
        finish(g_menu.save_mode ? DASH_MENU_SAVE : DASH_MENU_LOAD);
    }
}

// One frame of the menu: input, the still picture under a tint, the top screen, the question.
static void frame(SDL_Texture *still)
{
    poll_input();
    auto_poll();
    uint8_t saved[INPUT_BYTES];
    memcpy(saved, &D, INPUT_BYTES);
    bool asked = D.question != nullptr;
    int top = dash_top();
    if (asked)
        clear_input();
    else if (top != DASH_REMAP)
        snd_play(D.accept || D.click ? 1 : D.back ? 2 : D.up || D.down || D.left || D.right ? 0 : -1);
    ui_begin();
    float w = ui_w(), h = ui_h();
    if (still)
        SDL_RenderCopy(ui_renderer(), still, nullptr, nullptr);   // stretched over the whole output
    ui_rect_grad(0, 0, w, h, 0xc8000c00, 0xe1001800);
    ui_glow(w / 2, h / 2, 0.8f * h, 0x192af08c);
    switch (top) {
    case DASH_GAME_SETTINGS:
    case DASH_SETTINGS:
    case DASH_CONTROLS:
    case DASH_REMAP:
        dash_screen(top);
        break;
    case DASH_INGAME:
        scr_ingame();
        break;
    case DASH_SLOTS:
        scr_ingame_slots();
        break;
    default:
        dash_pop();   // closes an open question first
        break;
    }
    if (D.question) {
        if (asked)
            memcpy(&D, saved, INPUT_BYTES);
        else
            clear_input();
        draw_ask();
    }
    draw_toast();
    dash_take_shot();
    ui_end();
    D.age += 1 / 60.0f;
}

// A picture of the window's size in pixels for the software renderer, with the drawing layer on it.
static SDL_Surface *surface_start(SDL_Window *window)
{
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    SDL_Surface *surface =
        SDL_CreateRGBSurfaceWithFormat(0, w > 0 ? w : 1280, h > 0 ? h : 720, 32, SDL_PIXELFORMAT_ARGB8888);
    char fonts[MENU_PATH];
    snprintf(fonts, sizeof fonts, "%sfonts/", cfg_exe_dir());
    if (surface && ui_init_surface(surface, fonts))
        return surface;
    if (surface)
        SDL_FreeSurface(surface);
    return nullptr;
}

bool dash_stopped(SDL_Window *window, const char *picture, const char *reason, DashShow show)
{
    SDL_Surface *surface = surface_start(window);
    if (!surface)
        return false;
    SDL_Texture *still = picture ? load_bmp(picture) : nullptr;
    ui_begin();
    float w = ui_w(), h = ui_h();
    if (still)
        SDL_RenderCopy(ui_renderer(), still, nullptr, nullptr);
    ui_rect(0, 0, w, h, 0x66000000);
    float top = 0.5f * h - 110;
    ui_rect_grad(0, top, w, 220, 0xe0000c00, 0xe0001800);
    ui_text(w / 2, top + 24, T(138), 34, FACE_BOLD, COL_BRIGHT, ALIGN_CENTRE);
    draw_wrapped(w / 2, top + 76, reason, 24, 0xff7a9cffu, w - 160, 32, 3, true);
    ui_text(w / 2, top + 180, T(140), 20, FACE_REGULAR, COL_DIM, ALIGN_CENTRE);
    ui_end();
    show(surface->pixels, surface->w, surface->h, surface->pitch);
    if (still)
        SDL_DestroyTexture(still);
    ui_shutdown();
    SDL_FreeSurface(surface);
    return true;
}

int dash_ingame(SDL_Window *window, const char *key, const char *disc_name, const char *picture, int *slot,
                DashShow show, int64_t *cmd_offset)
{
    D = {};
    g_menu = {};
    dash_input_start(window, *cmd_offset);
    char path[MENU_PATH];
    snprintf(path, sizeof path, "%sombrix.ini", cfg_data_dir());
    cfg_load(&D.global, path);
    i18n_set(cfg_get(&D.global, "ui.lang"));

    g_entry.game = XdGame{};
    g_entry.icon = g_entry.cover = nullptr;
    g_entry.modified = 0;
    snprintf(g_entry.game.key, sizeof g_entry.game.key, "%s", key);
    xd_clean_name(disc_name, g_entry.game.name, sizeof g_entry.game.name);
    D.game = &g_entry;
    game_cfg_path(&g_entry, path, sizeof path);
    cfg_load(&D.game_cfg, path);
    states_dir(&g_entry, g_menu.states, sizeof g_menu.states);

    D.running = g_context.running;
    D.overrides = g_context.overrides;
    D.base_screen = DASH_INGAME;
    D.selection[DASH_INGAME] = 0;
    if (g_notice[0]) {
        dash_toast(g_notice);
        D.toast_until = ui_time() + MENU_NOTICE_S;
        g_notice[0] = 0;
    }

    SDL_Surface *surface = nullptr;
    char fonts[MENU_PATH];
    snprintf(fonts, sizeof fonts, "%sfonts/", cfg_exe_dir());
    bool drawing = show ? (surface = surface_start(window)) != nullptr : ui_init(window, fonts);
    if (!drawing)
        return DASH_MENU_RESUME;
    snd_init();
    snd_enable(cfg_bool(&D.global, "ui.sounds", true));
    SDL_Texture *still = picture ? load_bmp(picture) : nullptr;
    snd_play(3);
    while (!g_menu.done && !D.quit) {
        uint64_t start = SDL_GetTicks64();
        frame(still);
        if (show)
            show(surface->pixels, surface->w, surface->h, surface->pitch);
        uint64_t spent = SDL_GetTicks64() - start;
        if (spent < MENU_FRAME_MS)
            SDL_Delay((uint32_t)(MENU_FRAME_MS - spent));
    }
    dash_save_cfg();
    states_release();
    if (still)
        SDL_DestroyTexture(still);
    snd_shutdown();
    ui_shutdown();
    if (surface)
        SDL_FreeSurface(surface);
    *slot = g_menu.slot;
    if (dash_auto_offset() >= 0)
        *cmd_offset = dash_auto_offset();
    return D.quit ? DASH_MENU_QUIT : g_menu.result;
}


void dash_ingame_notice(const char *text)
{
    snprintf(g_notice, sizeof g_notice, "%s", text ? text : "");
}
