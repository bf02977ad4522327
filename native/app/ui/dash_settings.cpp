// The dashboard's settings screens (see dash_settings.h).
#include "native/app/ui/dash_settings.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/input_map.h"
#include "native/app/ui/library.h"
#include "native/app/ui/picker.h"
#include "native/app/ui/ui.h"
#include "native/core/log.h"

static const char *const k_tag = "Morvo-app";

#define DASH_FOLDER_PATH 1024   // a picked folder's path with its terminator
#define DASH_FOLDERS 16         // game folders listed, as the library scans them
#define DASH_KEEP 64            // "mod" and "cheat" entries a game's reset keeps
#define DASH_HELP_LINE 510      // bytes of one help line

// A one-place mailbox. The callback may write folder only while the flag is 0, and the taker may
// read it only while the flag is 1, so the two never touch the text at once.
static struct {
    std::atomic<int> folder_ready;   // 1: folder holds a path the UI thread has not taken yet
    char folder[DASH_FOLDER_PATH];
} g_set;

// ---- rows shared by several screens

static void rows_video(DashList *l)
{
    static const char *const k_scale[] = {"1", "2", "3", "4"};
    static const char *const k_scale_l[] = {"1x  (640x480)", "2x  (1280x960)", "3x  (1920x1440)", "4x  (2560x1920)"};
    static const char *const k_aspect[] = {"auto", "4:3", "16:9", "stretch"};
    static const char *const k_aniso[] = {"0", "2", "4", "8", "16"};
    static const char *const k_upscale[] = {"bilinear", "sgsr"};
    static const char *const k_crt[] = {"0", "1", "2", "3"};
    // These label tables are filled on every call, as their T() texts follow the current language.
    // Each must keep the order and length of its value table, since a choice is matched by
    // position: "2" in k_scale belongs to "2x".
    const char *aspect_l[] = {T(17), "4:3", "16:9", T(43)};
    const char *aniso_l[] = {T(16), "2x", "4x", "8x", "16x"};
    const char *upscale_l[] = {T(53), "Snapdragon GSR"};
    const char *crt_l[] = {T(16), T(55), T(56), T(57)};
    opt_choice(l, 41, "scale", k_scale, k_scale_l, 4, "1");
    opt_choice(l, 42, "aspect", k_aspect, aspect_l, 4, "auto");
    opt_bool(l, 51, "fxaa", 0);
    opt_choice(l, 50, "aniso", k_aniso, aniso_l, 5, "0");
    opt_choice(l, 52, "upscale", k_upscale, upscale_l, 2, "bilinear");
    opt_choice(l, 54, "crt", k_crt, crt_l, 4, "0");
}

static void row_console_lang(DashList *l)
{
    static const char *const k_values[] = {"auto", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    const char *labels[] = {T(17), "English", "日本語", "Deutsch", "Français", "Español", "Italiano", "한국어", "中文", "Português"};
    opt_choice(l, 62, "lang", k_values, labels, 10, "auto");
}

// ---- text fields and folders

// A settings row of the global file edited as text. Typed text never carries a line end into the value.
static void text_field(DashList *l, int label, const char *key, const char *def)
{
    const char *v = cfg_get(&D.global, key);
    const char *value = v ? v : def;
    // This compares addresses, not text. It works because a row passes the same string literal on
    // every frame; a key built in a buffer would not be recognised reliably.
    bool edited = D.edited_key == key;
    char shown[300];
    if (edited) {
        // The cursor flips each half unit of ui_time: at 0.7 the floor is 1 and it shows, at 1.2
        // the floor is 2 and it is hidden.
        bool cursor = ((long long)floor(2 * ui_time())) % 2 == 1;
        snprintf(shown, sizeof shown, "%s%s", D.edit_buf, cursor ? "_" : "");
    } else {
        snprintf(shown, sizeof shown, "%s", value);
    }
    if (list_row(l, T(label), shown, nullptr)) {
        // The first press copies the value into D.edit_buf and starts typing, the second stores
        // the buffer. In between, the settings keep their old value.
        if (!edited) {
            D.edited_key = key;
            snprintf(D.edit_buf, sizeof D.edit_buf, "%s", value);
            SDL_StartTextInput();
        } else {
            if (!cfg_set(&D.global, key, D.edit_buf))
                nc_log(k_tag, "setting %s refused: a line end or no room", key);
            D.edited_key = nullptr;
            SDL_StopTextInput();
        }
        // Returning here keeps typed text or keys of the same frame out of a field that has just
        // opened or closed.
        return;
    }
    if (!edited)
        return;
    if (D.text) {
        size_t n = strlen(D.edit_buf);
        // One byte is kept free for the terminator; what no longer fits is dropped.
        for (const char *p = D.text; *p && n + 1 < sizeof D.edit_buf; p++)
            if (*p != '\r' && *p != '\n')
                D.edit_buf[n++] = *p;
        D.edit_buf[n] = 0;
    }
    if (D.key == SDLK_BACKSPACE) {
        size_t n = strlen(D.edit_buf);
        if (n > 0)
            D.edit_buf[n - 1] = 0;
        D.back = 0;
    } else if (D.key == SDLK_ESCAPE) {
        D.edited_key = nullptr;
        SDL_StopTextInput();
        // Escape gives the edit up without storing it. With edited_key now null, scr_online would
        // take a back still set as leaving the page in this same frame.
        D.back = 0;
    }
}

void add_folder_cb(const char *path)
{
    // A second pick is dropped while an earlier one still waits, since its text must not change
    // under the reader.
    if (!path || !path[0] || g_set.folder_ready.load() != 0)
        return;
    snprintf(g_set.folder, sizeof g_set.folder, "%s", path);
    // The flag is raised only after the path is complete; the other way round the UI thread could
    // read a half-written one.
    g_set.folder_ready.store(1);
}

// The return value of the picker tells only whether it could be started. The chosen path comes
// later through add_folder_cb, so nothing is added here.
void dash_pick_folder()
{
    if (!picker_folder(add_folder_cb))
        dash_toast(T(135));
}

bool dash_folder_pending()
{
    return g_set.folder_ready.load() == 1;
}

void dash_take_folder()
{
    if (g_set.folder_ready.load() != 1)
        return;
    // A name holding a line end would write a further line into the settings file, and a longer path
    // than a value holds would be stored cut, naming another folder: both refused.
    if (strlen(g_set.folder) < UI_CFG_VALUE && cfg_add(&D.global, "gamedir", g_set.folder))
        cfg_save(&D.global);
    else
        nc_log(k_tag, "game folder refused (a line end, too long, or no room in the settings): %s", g_set.folder);
    // The flag is cleared last, and also after a refusal: from here on the callback may overwrite
    // folder, and left at 1 it would block every further pick.
    g_set.folder_ready.store(0);
}

// ---- the settings screen

static void tab_strip()
{
    static const int k_tabs[6] = {36, 37, 38, 39, 30, 40};
    // A reference, so a click or page key changes D.settings_tab before scr_settings chooses the
    // rows, and the new tab's rows appear in the same frame.
    int &tab = D.settings_tab;
    int before = tab;
    float x = 60;
    for (int i = 0; i < 6; i++) {
        // 44 is a margin of 22 on both sides of the text. A text 100 wide gives a tab of 144, and
        // the next one starts 156 further right.
        float tw = ui_text_width(T(k_tabs[i]), 24, FACE_BOLD) + 44;
        bool cur = i == tab;
        ui_round(x, 124, tw, 44, 22, cur ? 0xff129a3c : 0xe0072c10);
        ui_round_outline(x, 124, tw, 44, 22, cur ? 2 : 1, cur ? 0xff7affd8 : 0xff127a3e);
        ui_text(x + tw / 2, 132, T(k_tabs[i]), 24, FACE_BOLD, cur ? COL_BRIGHT : COL_DIM, ALIGN_CENTRE);
        // Clicks are ignored while a question is open. The right edge is excluded, in step with
        // the gap to the next tab.
        if (D.click && !D.question && D.mouse_x >= x && D.mouse_x < x + tw && D.mouse_y >= 124 && D.mouse_y < 168)
            tab = i;
        x += tw + 12;
    }
    // Adding 5 modulo 6 is one step back without a negative value: 0 becomes 5, 3 becomes 2.
    if (D.page_back)
        tab = (tab + 5) % 6;
    if (D.page_fwd)
        tab = (tab + 1) % 6;
    // The tabs have different numbers of rows, so an old selection could point past the end of the
    // new list.
    if (tab != before)
        D.selection[DASH_SETTINGS] = 0;
}

static void rows_interface(DashList *l)
{
    const char *before = cfg_get(&D.global, "ui.lang");
    char old[16];
    // The old code is copied out because opt_choice may change the setting; the comparison below
    // then tells whether the language has to be switched.
    snprintf(old, sizeof old, "%s", before ? before : "auto");
    const char *codes[1 + I18N_LANGS], *names[1 + I18N_LANGS];
    codes[0] = "auto";
    names[0] = T(17);
    for (int i = 0; i < I18N_LANGS; i++) {
        codes[1 + i] = i18n_code(i);
        names[1 + i] = i18n_name(i);
    }
    opt_choice(l, 71, "ui.lang", codes, names, 1 + I18N_LANGS, "auto");
    const char *after = cfg_get(&D.global, "ui.lang");
    // An absent setting counts as "auto" on both sides, so storing "auto" explicitly is no change.
    // i18n_set gets null for it instead of a code.
    if (strcmp(old, after ? after : "auto") != 0)
        i18n_set(after && strcmp(after, "auto") != 0 ? after : nullptr);
    opt_bool(l, 75, "covers", 1);
    opt_bool(l, 76, "ui.anim", 1);
    opt_bool(l, 77, "ui.sounds", 1);
    const char *folders[DASH_FOLDERS];
    int n = cfg_all(&D.global, "gamedir", folders, DASH_FOLDERS);
    for (int i = 0; i < n; i++) {
        char label[96];
        snprintf(label, sizeof label, "%s %d", T(72), i + 1);
        bool act = list_row(l, label, folders[i], nullptr);
        // Pressing the row removes the folder just as the delete key does; there is no question
        // first. Delete counts only on the selected row of an active list.
        if (act || (list_selected(l) && D.del && l->active)) {
            // The path is copied so that the removal does not work from a string belonging to the
            // entry it removes.
            char path[512];
            snprintf(path, sizeof path, "%s", folders[i]);
            cfg_remove_value(&D.global, "gamedir", path);
            cfg_save(&D.global);
            break;   // one folder a frame: the list just changed under the loop
        }
    }
    if (list_row(l, T(73), "+", nullptr))
        dash_pick_folder();
}

static void rows_controls(DashList *l)
{
    for (int p = 0; p < 4; p++) {
        char label[96], device[160];
        snprintf(label, sizeof label, "%s %d", T(78), p + 1);
        im_device_name(&D.global, p, device, sizeof device);
        int adjust = 0;
        // A press opens the player's bindings, while left or right changes the device in place.
        // The player must be set before the push, as scr_controls reads it.
        if (list_row(l, label, device, &adjust)) {
            D.controls_player = p;
            dash_push(DASH_CONTROLS);
        } else if (adjust) {
            im_cycle_device(&D.global, p, adjust);
        }
    }
    opt_int(l, 84, "deadzone", 0, 50, 5, 10, "%");
    opt_bool(l, 85, "rumble", 1);
}

static void rows_shortcuts(DashList *l)
{
    for (int h = 0; h < IM_HOTKEYS; h++) {
        char name[64];
        im_hotkey_name(&D.global, h, name, sizeof name);
        if (list_row(l, T(im_hotkey_label(h)), name, nullptr)) {
            // Shortcuts and game inputs share D.remap_target: values from DASH_REMAP_HOTKEY up are
            // shortcuts, and scr_remap subtracts it again. The start time must be set too, as the
            // countdown runs from it.
            D.remap_target = DASH_REMAP_HOTKEY + h;
            D.remap_start = ui_time();
            dash_push(DASH_REMAP);
        }
    }
}

void scr_settings()
{
    static const char *const k_av[] = {"hdtv", "standard", "svideo", "scart", "vga"};
    static const char *const k_av_l[] = {"HDTV (component)", "Standard (composite)", "S-Video", "SCART (RGB)", "VGA"};
    float w = ui_w(), h = ui_h();
    draw_header(T(2), nullptr);
    // Set on every frame because scr_controls and scr_remap, reached from here, choose the global
    // or the game's store by it.
    D.per_game = 0;
    tab_strip();
    DashList l;
    list_begin(&l, 74, 196, w - 148, h - 290, 58);
    switch (D.settings_tab) {
    case 0:
        rows_video(&l);
        opt_bool(&l, 44, "fullscreen", 1);
        opt_bool(&l, 58, "showfps", 0);
        break;
    case 1:
        opt_int(&l, 60, "volume", 0, 100, 5, 100, "%");
        opt_bool(&l, 61, "mutebg", 1);
        opt_bool(&l, 77, "ui.sounds", 1);
        break;
    case 2:
        row_console_lang(&l);
        // Each mask is a different single bit, so the four rows do not overlap.
        opt_videoflag(&l, 64, 0x10000);
        opt_videoflag(&l, 65, 0x80000);
        opt_videoflag(&l, 66, 0x20000);
        opt_videoflag(&l, 67, 0x40000);
        opt_choice(&l, 68, "avpack", k_av, k_av_l, 5, "hdtv");
        opt_bool(&l, 69, "asyncpipe", 1);
        opt_bool(&l, 70, "prebuild", 1);
        break;
    case 3:
        rows_interface(&l);
        break;
    case 4:
        rows_controls(&l);
        break;
    default:
        rows_shortcuts(&l);
        break;
    }
    list_end(&l);
    draw_next_start_note(false);
    if (D.back) {
        dash_save_cfg();
        dash_pop();
    }
    draw_hints(T(9), T(5), D.settings_tab == 3 ? T(74) : nullptr, nullptr);
}

// ---- a game's settings

void reset_game(DashState *d)
{
    // Static buffers stay off the stack but are shared between calls, so this must not run twice
    // at once.
    static char s_keys[DASH_KEEP][UI_CFG_KEY], s_values[DASH_KEEP][UI_CFG_VALUE];
    int kept = 0;
    UiCfg *g = &d->game_cfg;
    // The entries to keep are copied out before the store is wiped, at most DASH_KEEP of them and
    // in their order. All else goes, the game's own controller map and "map.custom" included.
    for (int i = 0; i < g->count && kept < DASH_KEEP; i++) {
        if (strcmp(g->keys[i], "mod") != 0 && strcmp(g->keys[i], "cheat") != 0)
            continue;
        snprintf(s_keys[kept], sizeof s_keys[0], "%s", g->keys[i]);
        snprintf(s_values[kept], sizeof s_values[0], "%s", g->values[i]);
        kept++;
    }
    // The file path lives in the same structure as the settings, so it has to survive the memset
    // for the store to keep its file.
    char path[UI_CFG_PATH];
    snprintf(path, sizeof path, "%s", g->path);
    memset(g, 0, sizeof *g);
    snprintf(g->path, sizeof g->path, "%s", path);
    // cfg_add, since "mod" and "cheat" may each occur several times, one entry per switched-on
    // item.
    for (int i = 0; i < kept; i++)
        cfg_add(g, s_keys[i], s_values[i]);
    dash_save_cfg();
}

void scr_game_settings()
{
    float w = ui_w(), h = ui_h();
    draw_header(T(22), D.game ? D.game->game.name : nullptr);
    D.per_game = 1;
    DashList l;
    list_begin(&l, 74, 150, w - 148, h - 244, 58);
    rows_video(&l);
    row_console_lang(&l);
    opt_videoflag(&l, 64, 0x10000);
    opt_bool(&l, 69, "asyncpipe", 1);
    // The reset is not run by the press: reset_game is handed to dash_ask as the action of its
    // question.
    if (list_row(&l, T(35), nullptr, nullptr))
        dash_ask(T(35), reset_game);
    list_end(&l);
    draw_next_start_note(true);
    if (D.back)
        dash_pop();
    draw_hints(T(9), T(5), nullptr, nullptr);
}

// ---- controls and remap

void scr_controls()
{
    float w = ui_w(), h = ui_h();
    // A reference to the shared state: the page keys at the end change the player shown from the
    // next frame on. The line below turns an index outside 0 to 3 into 0.
    int &p = D.controls_player;
    p = p < 0 || p > 3 ? 0 : p;
    char title[160];
    snprintf(title, sizeof title, "%s — %s %d", T(30), T(78), p + 1);
    draw_header(title, D.per_game && D.game ? D.game->game.name : nullptr);
    UiCfg *store = D.per_game ? &D.game_cfg : &D.global;
    DashList l;
    list_begin(&l, 74, 150, w - 148, h - 244, 52);
    bool rows = !D.per_game;
    if (D.per_game) {
        bool custom = cfg_bool(&D.game_cfg, "map.custom", false);
        if (list_row(&l, T(87), custom ? T(15) : T(16), nullptr)) {
            if (custom) {
                im_clear_map(&D.game_cfg, p);
                cfg_unset(&D.game_cfg, "map.custom");
            } else {
                // Switching on copies this player's global map first, so editing starts from the
                // bindings in use and not from an empty map.
                im_copy_map(&D.game_cfg, &D.global, p);
                cfg_set(&D.game_cfg, "map.custom", "1");
            }
        }
        // Read again because the row above may just have changed it; the binding rows then appear
        // or vanish in the same frame.
        rows = cfg_bool(&D.game_cfg, "map.custom", false);
    } else {
        char device[160];
        im_device_name(&D.global, p, device, sizeof device);
        int adjust = 0;
        // The row's press is ignored on purpose of its use: only left and right change the device.
        list_row(&l, T(79), device, &adjust);
        if (adjust)
            im_cycle_device(&D.global, p, adjust);
    }
    if (rows) {
        for (int i = 0; i < IM_INPUTS; i++) {
            char value[96];
            im_binding_name(store, p, i, value, sizeof value);
            if (list_row(&l, im_input_label(i), value, nullptr)) {
                D.remap_target = i;
                D.remap_start = ui_time();
                dash_push(DASH_REMAP);
            }
            if (list_selected(&l) && D.del && l.active)
                im_unbind(store, p, i);
        }
        if (list_row(&l, T(86), nullptr, nullptr))
            im_clear_map(store, p);
    }
    list_end(&l);
    if (D.page_fwd)
        p = (p + 1) % 4;
    // Adding 3 modulo 4 steps back: player index 0 becomes 3.
    if (D.page_back)
        p = (p + 3) % 4;
    if (D.back) {
        dash_save_cfg();
        dash_pop();
    }
    draw_hints(T(82), T(5), T(10), nullptr);
}

void scr_remap()
{
    float w = ui_w(), h = ui_h();
    int target = D.remap_target;
    bool hotkey = target >= DASH_REMAP_HOTKEY;
    const char *label = hotkey ? T(im_hotkey_label(target - DASH_REMAP_HOTKEY)) : im_input_label(target);
    UiCfg *store = D.per_game ? &D.game_cfg : &D.global;
    double elapsed = ui_time() - D.remap_start;
    ui_rect(0, 0, w, h, 0x96000000);
    ui_orb(w / 2, 0.36f * h, 50, 0);
    ui_text(w / 2, 0.55f * h, T(83), 28, FACE_REGULAR, COL_BRIGHT, ALIGN_CENTRE);
    ui_text(w / 2, 0.62f * h, label, 40, FACE_BOLD, 0xff7affd8, ALIGN_CENTRE);
    char left[16];
    snprintf(left, sizeof left, "%.0f", elapsed < DASH_REMAP_GIVE_UP_S ? DASH_REMAP_GIVE_UP_S - elapsed : 0.0);
    ui_text(w / 2, 0.72f * h, left, 26, FACE_REGULAR, COL_DIM, ALIGN_CENTRE);
    // For a short time after opening all input is ignored, or the press that opened this screen
    // could be taken as the new binding.
    if (elapsed < DASH_REMAP_GUARD_S)
        return;
    bool done = true;
    // One input is taken per frame, a key before a pad button before a stick. Escape leaves done
    // true without binding anything, so it cannot be bound itself. Shortcuts accept keys only: pad
    // input leaves them waiting until the time runs out.
    if (D.key) {
        if (D.key != SDLK_ESCAPE) {
            if (hotkey)
                im_set_hotkey(store, target - DASH_REMAP_HOTKEY, (uint32_t)D.key);
            else
                im_bind_key(store, D.controls_player, target, (uint32_t)D.key);
        }
    } else if (!hotkey && D.pad_button >= 0) {
        im_bind_button(store, D.controls_player, target, D.pad_button);
    } else if (!hotkey && D.stick_flick) {
        im_bind_axis(store, D.controls_player, target, D.stick_flick);
    } else {
        done = elapsed >= DASH_REMAP_GIVE_UP_S;
    }
    if (done) {
        dash_save_cfg();
        D.depth--;   // back without a transition or the pop's other effects
        // Cleared so that the Escape which cancelled the capture does not also close the screen
        // below.
        D.back = 0;
    }
}

// ---- online

size_t dash_line_break(const char *text, float size, float max_w)
{
    // Returns how many bytes of text the next line takes. fit is the longest prefix of whole
    // characters that is narrow enough, blank the place just after its last space. If "save your
    // ga" fits and "save your gam" does not, fit is 12 and blank is 10, so the line ends after
    // "your " and "game" starts the next.
    char line[DASH_HELP_LINE + 1];
    size_t fit = 0, blank = 0;
    while (text[fit]) {
        size_t k = fit + 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so k moves past them and a
        // character is never split: "é" advances by two.
        while (text[k] && ((unsigned char)text[k] & 0xC0) == 0x80)
            k++;
        if (k > DASH_HELP_LINE)
            break;
        memcpy(line, text, k);
        line[k] = 0;
        if (ui_text_width(line, size, FACE_REGULAR) > max_w)
            break;
        fit = k;
        if (text[fit - 1] == ' ')
            blank = fit;
    }
    // The break at a space applies only when text is left over; a text that fits whole is returned
    // whole. A single word wider than the line has no blank and is split at fit.
    if (text[fit] && blank > 0)
        return blank;
    if (fit > 0 || !text[0])
        return fit;
    // Not even one character fits: it takes a line of its own, so the text moves on.
    size_t k = 1;
    while (text[k] && ((unsigned char)text[k] & 0xC0) == 0x80)
        k++;
    return k;
}

static void help_text(const char *text, float x, float y, float max_w, float bottom)
{
    for (const char *p = text; *p && y < bottom; y += 30) {
        size_t n = dash_line_break(p, 21, max_w);
        char line[DASH_HELP_LINE + 1];
        snprintf(line, sizeof line, "%.*s", (int)n, p);
        ui_text(x, y, line, 21, FACE_REGULAR, COL_BRIGHT, ALIGN_LEFT);
        p += n;
        while (*p == ' ')
            p++;
    }
}

void scr_online()
{
    static const char *const k_net[] = {"off", "nat", "kai", "lan"};
    float w = ui_w(), h = ui_h();
    draw_header(T(3), nullptr);
    D.per_game = 0;
    const char *labels[] = {T(116), T(117), T(118), T(119)};
    DashList l;
    list_begin(&l, 74, 150, w - 148, 330, 58);
    opt_choice(&l, 115, "net", k_net, labels, 4, "off");
    // Read after the choice row, so a mode changed in this frame already shows its own field and
    // help. Null, when nothing is stored, falls through to the "off" text.
    const char *net = cfg_get(&D.global, "net");
    const char *help = T(116);
    if (net && strcmp(net, "nat") == 0) {
        text_field(&l, 123, "dns", DASH_ONLINE_DNS);
        if (list_row(&l, T(126), DASH_ONLINE_SITE, nullptr))
            SDL_OpenURL(DASH_ONLINE_SITE);
        help = T(120);
    } else if (net && strcmp(net, "kai") == 0) {
        text_field(&l, 124, "kai", "127.0.0.1");
        if (list_row(&l, T(126), DASH_KAI_SITE, nullptr))
            SDL_OpenURL(DASH_KAI_SITE);
        help = T(121);
    } else if (net && strcmp(net, "lan") == 0) {
        text_field(&l, 125, "lanpeers", "");
        help = T(122);
    }
    list_end(&l);
    ui_round(60, 510, w - 120, h - 600, 12, 0xd8051608);
    if (help[0] && h - 110 > 524)
        help_text(help, 80, 524, w - 160, h - 110);
    // Back is held off while a field is being edited, so the page cannot close with text input
    // still running.
    if (D.back && !D.edited_key) {
        dash_save_cfg();
        dash_pop();
    }
    draw_hints(T(9), T(5), nullptr, nullptr);
}
