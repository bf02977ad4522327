// The save-states page and the slot picker (see dash_states.h).
#include "native/app/ui/dash_states.h"

#include <SDL2/SDL.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "native/app/ui/dash.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"

#define STATES_PATH 1100   // the states folder; a slot's file name adds at most 16
#define STATES_REFUSAL 300 // a load check's reason

// Zero at start and shared by the page and the picker. folder is the key of the thumbnail cache.
// Slots count from 1, so thumbs[0] stays null, and a selected or refused of 0 matches no row.
static struct {
    SDL_Texture *thumbs[DASH_SLOT_COUNT + 1];   // slot n's picture at n; null none
    char folder[STATES_PATH];              // the folder they were loaded from; "" = load again
    int selected;                          // the selected row's slot
    int del_slot;                          // the slot the delete question is about
    int refused;                           // the slot the picker could not load; 0 none
    char refusal[STATES_REFUSAL];          // why not
} g_states;

// The caller owns the returned texture. The surface is an intermediate copy and is freed whether
// or not a texture could be made from it.
SDL_Texture *load_bmp(const char *path)
{
    SDL_Surface *s = SDL_LoadBMP(path);
    if (!s)
        return nullptr;
    SDL_Texture *t = ui_renderer() ? SDL_CreateTextureFromSurface(ui_renderer(), s) : nullptr;
    SDL_FreeSurface(s);
    return t;
}

// Clears the cache key but leaves the textures alive, so pointers handed to this frame's drawing
// stay valid; thumbs_load destroys them once it finds the key empty.
void states_forget()
{
    g_states.folder[0] = 0;
    g_states.refused = 0;
}

// The reason is copied, cut to 299 bytes, so why need not outlive the call.
void states_refuse(int slot, const char *why)
{
    g_states.refused = slot;
    snprintf(g_states.refusal, sizeof g_states.refusal, "%s", why);
}

void states_release()
{
    for (SDL_Texture *&t : g_states.thumbs) {
        if (t)
            SDL_DestroyTexture(t);
        t = nullptr;
    }
    states_forget();
}

static void thumbs_load(const char *folder)
{
    // The screens call this at every draw; without the test ten files would be read and uploaded
    // each time.
    if (g_states.folder[0] && strcmp(g_states.folder, folder) == 0)
        return;
    // Has to come before the new folder is stored, because it empties g_states.folder. It also
    // drops a refusal along with the old pictures.
    states_release();
    snprintf(g_states.folder, sizeof g_states.folder, "%s", folder);
    for (int i = 1; i <= DASH_SLOT_COUNT; i++) {
        char path[STATES_PATH + 16];
        snprintf(path, sizeof path, "%s/slot%d.bmp", folder, i);
        g_states.thumbs[i] = load_bmp(path);
    }
}

bool states_slot_exists(const char *folder, int slot, char *when, size_t size)
{
    // Asks the file system on every call, so a slot written or deleted meanwhile shows at the next
    // draw. A directory of that name does not count, and when stays untouched if the answer is
    // false.
    char path[STATES_PATH + 16];
    snprintf(path, sizeof path, "%s/slot%d.qvs", folder, slot);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (when) {
        struct tm t;
        localtime_r(&st.st_mtime, &t);
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
        snprintf(when, size, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min);
    }
    return true;
}

// The selected slot's picture, fitted into the panel beside the list keeping its shape; without one,
// empty_text (when not null) in the middle.
static void preview(SDL_Texture *thumb, const char *empty_text)
{
    // A 4:3 picture area: on a canvas 1280 wide, pw is 536 and ph 402. The panel adds a border of
    // 8 on each side.
    float w = ui_w(), pw = w / 2 - 104, ph = 0.75f * pw;
    ui_round(w / 2 + 22, 142, pw + 16, ph + 16, 12, 0xd8051608);
    if (thumb)
        ui_image(thumb, w / 2 + 30, 150, pw, ph, 1);   // fitted, keeping its shape
    else if (empty_text)
        ui_text(w / 2 + 30 + pw / 2, 150 + 0.375f * pw - 16, empty_text, 28, 0, 0xff90b09a, 1);
}

// The ten slot rows; returns the activated slot (0 none) and whether it exists.
static int slot_rows(const char *folder, bool *exists_out, bool deletable)
{
    float h = ui_h(), w = ui_w();
    DashList l;
    list_begin(&l, 74, 150, w / 2 - 74, h - 244, 64);
    int chosen = 0;
    for (int i = 1; i <= DASH_SLOT_COUNT; i++) {
        char when[32], title[64];
        bool exists = states_slot_exists(folder, i, when, sizeof when);
        snprintf(title, sizeof title, "%s %d", T(28), i);
        // when is filled only for an existing slot, so the missing case must be tested first.
        const char *sub = !exists ? T(29) : i == g_states.refused ? T(139) : when;
        bool activated = list_row_icon(&l, g_states.thumbs[i], title, sub, nullptr, nullptr);
        if (list_selected(&l)) {
            g_states.selected = i;
            // The slot is stored because the question is answered in a later frame, when del_state
            // reads it. No second question opens over one already showing.
            if (deletable && exists && D.del && !D.question) {
                g_states.del_slot = i;
                dash_ask(T(19), del_state);
            }
        }
        if (activated) {
            chosen = i;
            *exists_out = exists;
        }
    }
    list_end(&l);
    return chosen;
}

void scr_states()
{
    LibEntry *game = D.game;
    draw_header(T(25), game ? game->game.name : nullptr);
    char folder[STATES_PATH] = "";
    if (game)
        states_dir(game, folder, sizeof folder);
    // Before the rows and the preview, which both draw from g_states.thumbs.
    thumbs_load(folder);
    bool exists = false;
    int slot = game ? slot_rows(folder, &exists, true) : 0;
    bool selected_exists = states_slot_exists(folder, g_states.selected, nullptr, 0);
    // A savestate without a picture leaves the panel blank; the "empty" text is for a slot with no
    // savestate.
    preview(g_states.thumbs[g_states.selected], selected_exists ? nullptr : T(29));
    if (slot && exists) {
        char word[STATES_PATH + 48];
        snprintf(word, sizeof word, "loadstate=%s/slot%d.qvs", folder, slot);
        launch_game(game, word);
    }
    if (D.back)
        dash_pop();
    draw_hints(T(26), T(5), T(10), nullptr);
}

void del_state(DashState *)
{
    LibEntry *game = D.game;
    int slot = g_states.del_slot;
    // The action runs frames after the question was asked, so the game and slot are checked again
    // before a path is built from them.
    if (!game || slot < 1 || slot > DASH_SLOT_COUNT)
        return;
    char folder[STATES_PATH], path[STATES_PATH + 16];
    states_dir(game, folder, sizeof folder);
    snprintf(path, sizeof path, "%s/slot%d.qvs", folder, slot);
    unlink(path);
    snprintf(path, sizeof path, "%s/slot%d.bmp", folder, slot);
    unlink(path);
    // The removed picture is still loaded as a texture; emptying the key makes the next draw
    // reload all ten.
    states_forget();
}

int scr_slots(bool save, const char *folder, const char *game_name)
{
    const char *title = T(save ? 27 : 26);
    draw_header(title, game_name);
    thumbs_load(folder);
    bool exists = false;
    int slot = slot_rows(folder, &exists, false);
    preview(g_states.thumbs[g_states.selected], nullptr);
    if (g_states.refused && g_states.selected == g_states.refused) {
        // Why the selected slot can't be loaded, under its picture.
        float w = ui_w(), pw = w / 2 - 104;
        char line[STATES_REFUSAL + 64];
        snprintf(line, sizeof line, "%s %s", T(139), g_states.refusal);
        // Starts 20 below the panel: on a canvas 1280 wide the panel ends at 142 + 402 + 16 = 560
        // and the text begins at 580.
        draw_wrapped(w / 2 + 30 + pw / 2, 142 + 0.75f * pw + 36, line, 22, 0xff7a9cffu, pw, 30, 4, true);
    }
    if (D.back)
        dash_pop();
    draw_hints(title, T(5), nullptr, nullptr);
    // An empty slot is a valid target for saving. For loading it yields 0, as if nothing had been
    // chosen.
    return slot && (save || exists) ? slot : 0;
}
