// Dashboard frame: start-up, the main loop with its waiting passes, transitions, toasts and questions,
// the input model, the command-file automation, the home, games, game and about screens, and the game
// launch (see dash.h).
#include "native/app/ui/dash.h"

#include <SDL2/SDL.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/app/auto.h"
#include "native/app/ui/dash_ingame.h"
#include "native/app/ui/dash_memory.h"
#include "native/app/ui/dash_mods.h"
#include "native/app/ui/dash_states.h"
#include "native/app/ui/dash_settings.h"
#include "native/app/ui/dash_widgets.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/library.h"
#include "native/app/ui/pads.h"
#include "native/app/ui/picker.h"
#include "native/app/ui/sound.h"
#include "native/app/ui/ui.h"
#include "native/app/version.h"
#include "native/core/log.h"
#include "native/core/settings.h"

static const char *const k_tag = "Morvo-app";

#define DASH_FOLDERS 16          // game folders scanned
#define DASH_HIDE_S 8.0          // a launched game's window has surely appeared by then
#define DASH_WAIT_MS 50          // sleep of a waiting pass
#define DASH_LAUNCH_MS 400       // the launch sound plays before the game takes over
#define DASH_REPEAT_FIRST 0.38   // seconds before a held direction repeats
#define DASH_REPEAT_NEXT 0.09
#define DASH_AUTO_POLL_S 0.1
#define DASH_AUTO_LINE 300       // command-file line with its terminator
#define DASH_FRAME_MS 16         // shortest frame: a 60 Hz display's
#define DASH_SETTLE_S 1.2f       // entry animations of a screen are over by then (age counts drawn frames)
#define DASH_IDLE_WAIT_MS 100    // an idle pass waits this long for an event
#define DASH_STEP 0.043859649f   // transition progress per frame: about 0.38 s at 60 frames a second

enum { REPEAT_NONE, REPEAT_UP, REPEAT_DOWN, REPEAT_LEFT, REPEAT_RIGHT };

struct DashFrameState {
    pid_t child;                      // the running game; 0 none. Restarts exec in place, so it stays the same
    double hide_at;                   // ui_time at which the window hides; 0 = none
    SDL_Window *window;
    SDL_Texture *layer, *prev_layer;  // the screen being drawn and the one turning away
    float progress;                   // transition, 0..1
    int direction;                    // +1 push, -1 pop
    int64_t auto_offset;              // bytes of the command file consumed; -1 = from its current end
    double auto_last;                 // ui_time of the last read
    int folder_count;                 // game folders of the last frame; -1 none yet
    int repeat;                       // REPEAT_*
    double repeat_at;                 // ui_time of the next repeat
    float stick_prev[2];              // left stick's axes on the last event
    char shot[1024];                  // picture requested by the automation; empty none
    bool covers_done;                 // the automatic cover fetch ran
    uint64_t frame_start;             // SDL ticks (ms) when the last frame began
    char launched[1024];              // the running game's image, and its extra word ("" none), to start
    char launched_extra[1100];        // it again after a failure
    char failure[1600];               // the question after a game ended in a failure
    int64_t drawn_minute;             // wall-clock minute of the last frame drawn (the header's clock)
    double busy_until;                // frames go on until then after the library was busy
};
// Also the state of the in-game menu, which uses the input and the automation without dash_open.
static constexpr DashFrameState g_dash_reset = {0, 0,  nullptr, nullptr, nullptr, 1.0f, 1,  -1, 0,  -1, {}, 0,
                                                0, {}, {},      false,   0,       {},   {}, {}, 0, 0};
static DashFrameState g_dash = g_dash_reset;

// The window the drawing layer draws into: the dashboard's, or the game's while the in-game menu is open
// (whose software renderer draws into a picture, not the window).
static SDL_Window *ui_window()
{
    SDL_Window *w = SDL_RenderGetWindow(ui_renderer());
    return w ? w : g_dash.window;
}

static void game_folders_scan();

// ---- paths

void game_cfg_path(const LibEntry *game, char *buf, size_t size)
{
    char dir[1024];
    snprintf(dir, sizeof dir, "%sgames", cfg_data_dir());
    cfg_mkdirs(dir);
    snprintf(buf, size, "%s/%s.ini", dir, game->game.key);
}

void states_dir(const LibEntry *game, char *buf, size_t size)
{
    snprintf(buf, size, "%sstates/%s", cfg_data_dir(), game->game.key);
}

// ---- the game launch

// Where a game the dashboard started leaves the reason it could not go on.
static void exit_reason_path(char *out, size_t size)
{
    snprintf(out, size, "%sgame_exit.txt", cfg_data_dir());
}

void launch_game(LibEntry *game, const char *extra)
{
    dash_save_cfg();
    char *argv[4] = {D.exe_path, game->game.path, (char *)extra, nullptr};
    snd_play(5);
    SDL_Delay(DASH_LAUNCH_MS);
    // The game's environment is the dashboard's and the file for its reason.
    char reason[1100];
    static char word[1200];
    static char *envp[NC_CHILD_ENV_MAX + 2];
    exit_reason_path(reason, sizeof reason);
    unlink(reason);
    if (!nc_settings_child_env("OMBRIX_EXIT_REASON", reason, word, sizeof word, envp))
        return;
    snprintf(g_dash.launched, sizeof g_dash.launched, "%s", game->game.path);
    snprintf(g_dash.launched_extra, sizeof g_dash.launched_extra, "%s", extra ? extra : "");
    pid_t pid;
    // The dashboard's descriptors are close-on-exec; the game gets only the standard streams.
    int r = posix_spawn(&pid, D.exe_path, nullptr, nullptr, argv, envp);
    if (r != 0) {
        nc_log(k_tag, "the game can't be started: %s: %s", D.exe_path, strerror(r));
        dash_toast(strerror(r));
        return;
    }
    nc_log(k_tag, "game started: process %d, %s%s%s", (int)pid, game->game.path, extra ? " " : "", extra ? extra : "");
    g_dash.child = pid;
    g_dash.hide_at = ui_time() + DASH_HIDE_S;
}

pid_t dash_child()
{
    return g_dash.child;
}

// The question's yes: the same game again, as it was started.
static void launch_again(DashState *)
{
    static LibEntry again;   // only its image path is read
    snprintf(again.game.path, sizeof again.game.path, "%s", g_dash.launched);
    static char extra[sizeof g_dash.launched_extra];
    snprintf(extra, sizeof extra, "%s", g_dash.launched_extra);
    launch_game(&again, extra[0] ? extra : nullptr);
}

// A game that could not go on (status 1, or killed by a signal) is the user's to hear about: the reason
// it left, or where its log is, and whether to start it again.
static void game_failed(int status, int signal)
{
    char reason_path[1100], reason[1024] = "";
    exit_reason_path(reason_path, sizeof reason_path);
    if (FILE *f = fopen(reason_path, "rbe")) {
        size_t n = fread(reason, 1, sizeof reason - 1, f);
        reason[n] = 0;
        fclose(f);
        unlink(reason_path);
    }
    if (status != 1 && !signal)
        return;
    if (!reason[0])
        snprintf(reason, sizeof reason, "%s %sombrix.log", T(141), cfg_data_dir());
    snprintf(g_dash.failure, sizeof g_dash.failure, "%s %s", reason, T(137));
    nc_log(k_tag, "the game ended in a failure: %s", reason);
    dash_ask(g_dash.failure, launch_again);
}

// The automation's command file is read on from its present end: earlier lines were a past run's or the
// game's. A file not there yet is read from its start once it comes.
static void auto_from_end()
{
    const char *path = nc_settings()->morvo_auto_cmd;
    struct stat st;
    g_dash.auto_offset = !path ? -1 : stat(path, &st) == 0 ? (int64_t)st.st_size : 0;
}

// The game is over: the dashboard shows itself again with the settings the game may have changed.
static void game_over()
{
    g_dash.child = 0;
    g_dash.hide_at = 0;
    SDL_ShowWindow(g_dash.window);
    SDL_RaiseWindow(g_dash.window);
    states_forget();   // the game may have saved into its slots
    char path[UI_CFG_PATH];
    snprintf(path, sizeof path, "%s", D.global.path);
    cfg_load(&D.global, path);
}

// A waiting pass: nothing is drawn while the game runs. A restarting game executes itself again in the
// same process, so its end is the end of the whole chain; the status is a wait status, never a process id.
static void wait_pass()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT)
            D.quit = 1;
        else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_FOCUS_LOST && g_dash.hide_at > 0)
            g_dash.hide_at = ui_time();
    }
    if (g_dash.hide_at > 0 && ui_time() >= g_dash.hide_at) {
        SDL_HideWindow(g_dash.window);
        g_dash.hide_at = 0;
    }
    int status = 0;
    pid_t r = waitpid(g_dash.child, &status, WNOHANG);
    if (r == g_dash.child && (WIFEXITED(status) || WIFSIGNALED(status))) {
        // Commands written for the game are not the dashboard's, but those written once the end is
        // logged are: the reading goes on from here, before the line.
        auto_from_end();
        if (WIFEXITED(status))
            nc_log(k_tag, "game ended with status %d", WEXITSTATUS(status));
        else
            nc_log(k_tag, "game ended by signal %d", WTERMSIG(status));
        game_over();
        game_failed(WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    } else if (r < 0 && errno != EINTR) {
        auto_from_end();
        nc_log(k_tag, "the game's process can't be awaited: %s", strerror(errno));
        game_over();
    }
    if (g_dash.child && !D.quit)
        SDL_Delay(DASH_WAIT_MS);
}

// ---- input

static void set_direction(int dir)
{
    if (dir == REPEAT_UP)
        D.up = 1;
    else if (dir == REPEAT_DOWN)
        D.down = 1;
    else if (dir == REPEAT_LEFT)
        D.left = 1;
    else if (dir == REPEAT_RIGHT)
        D.right = 1;
}

static void start_repeat(int dir)
{
    set_direction(dir);
    g_dash.repeat = dir;
    g_dash.repeat_at = ui_time() + DASH_REPEAT_FIRST;
}

static void toggle_fullscreen()
{
    bool full = (SDL_GetWindowFlags(ui_window()) & SDL_WINDOW_FULLSCREEN) != 0;
    SDL_SetWindowFullscreen(ui_window(), full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

static void key_down(const SDL_KeyboardEvent *k)
{
    SDL_Keycode c = k->keysym.sym;
    bool alt = (k->keysym.mod & KMOD_ALT) != 0;
    D.key = c;
    D.pad_glyphs = 0;
    switch (c) {
    case SDLK_BACKSPACE: case SDLK_ESCAPE: D.back = 1; break;
    case SDLK_TAB: case SDLK_y: D.tab = 1; break;
    case SDLK_RETURN:
        if (alt)
            toggle_fullscreen();
        else
            D.accept = 1;
        break;
    case SDLK_SPACE: case SDLK_KP_ENTER:
        if (!alt)
            D.accept = 1;
        break;
    case SDLK_w: case SDLK_UP: D.up = 1; break;
    case SDLK_s: case SDLK_DOWN: D.down = 1; break;
    case SDLK_a: case SDLK_LEFT: D.left = 1; break;
    case SDLK_d: case SDLK_RIGHT: D.right = 1; break;
    case SDLK_q: case SDLK_PAGEUP: D.page_back = 1; break;
    case SDLK_e: case SDLK_PAGEDOWN: D.page_fwd = 1; break;
    case SDLK_x: case SDLK_DELETE: D.del = 1; break;
    case SDLK_F11: toggle_fullscreen(); break;
    default: break;
    }
}

static void pad_button(int b, bool down)
{
    D.pad_glyphs = 1;
    if (down)
        D.pad_button = b;
    static const int k_dirs[4] = {REPEAT_UP, REPEAT_DOWN, REPEAT_LEFT, REPEAT_RIGHT};
    if (b >= SDL_CONTROLLER_BUTTON_DPAD_UP && b <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
        int dir = k_dirs[b - SDL_CONTROLLER_BUTTON_DPAD_UP];
        if (down)
            start_repeat(dir);
        else if (g_dash.repeat == dir)
            g_dash.repeat = REPEAT_NONE;
        return;
    }
    if (!down)
        return;
    switch (b) {
    case SDL_CONTROLLER_BUTTON_A: D.accept = 1; break;
    case SDL_CONTROLLER_BUTTON_B: D.back = 1; break;
    case SDL_CONTROLLER_BUTTON_X: D.del = 1; break;
    case SDL_CONTROLLER_BUTTON_Y: D.tab = 1; break;
    case SDL_CONTROLLER_BUTTON_START: D.start = 1; break;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: D.page_back = 1; break;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: D.page_fwd = 1; break;
    default: break;
    }
}

static void pad_axis(int axis, int value)
{
    float v = (float)value / 32767.0f;
    if (fabsf(v) > 0.5f)
        D.stick_flick = v < 0 ? -(axis + 1) : axis + 1;
    if (axis > 1)
        return;
    float prev = g_dash.stick_prev[axis];
    g_dash.stick_prev[axis] = v;
    if (fabsf(v) > 0.6f && fabsf(prev) <= 0.6f) {
        D.pad_glyphs = 1;
        start_repeat(axis == 0 ? (v < 0 ? REPEAT_LEFT : REPEAT_RIGHT) : (v < 0 ? REPEAT_UP : REPEAT_DOWN));
    } else if (fabsf(v) < 0.4f && fabsf(prev) >= 0.4f) {
        bool mine = axis == 0 ? (g_dash.repeat == REPEAT_LEFT || g_dash.repeat == REPEAT_RIGHT)
                              : (g_dash.repeat == REPEAT_UP || g_dash.repeat == REPEAT_DOWN);
        if (mine)
            g_dash.repeat = REPEAT_NONE;
    }
}

void poll_input()
{
    uint8_t glyphs = D.pad_glyphs;
    memset(&D, 0, offsetof(DashState, base_screen));
    D.pad_glyphs = glyphs;
    D.pad_button = -1;
    int mx = 0, my = 0, ww = 1, wh = 1, pw = 1, ph = 1;
    SDL_GetMouseState(&mx, &my);
    SDL_GetWindowSize(ui_window(), &ww, &wh);
    SDL_GetRendererOutputSize(ui_renderer(), &pw, &ph);
    float density = ww > 0 ? (float)pw / (float)ww : 1;
    D.mouse_x = (float)mx * density / ui_scale();
    D.mouse_y = (float)my * density / ui_scale();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_QUIT: D.quit = 1; break;
        case SDL_KEYDOWN: key_down(&e.key); break;
        case SDL_TEXTINPUT: {
            static char s_text[sizeof e.text.text];
            memcpy(s_text, e.text.text, sizeof s_text);
            D.text = s_text;
            break;
        }
        case SDL_MOUSEMOTION: D.moved = 1; D.pad_glyphs = 0; break;
        case SDL_MOUSEBUTTONDOWN:
            D.pad_glyphs = 0;
            if (e.button.button == SDL_BUTTON_LEFT)
                D.click = 1;
            else if (e.button.button == SDL_BUTTON_RIGHT || e.button.button == SDL_BUTTON_X1)
                D.back = 1;
            break;
        case SDL_MOUSEWHEEL: D.wheel += e.wheel.preciseY; break;
        case SDL_CONTROLLERAXISMOTION: pad_axis(e.caxis.axis, e.caxis.value); break;
        case SDL_CONTROLLERBUTTONDOWN: pad_button(e.cbutton.button, true); break;
        case SDL_CONTROLLERBUTTONUP: pad_button(e.cbutton.button, false); break;
        default: pads_event(&e); break;
        }
    }
    if (g_dash.repeat != REPEAT_NONE && ui_time() >= g_dash.repeat_at) {
        set_direction(g_dash.repeat);
        g_dash.repeat_at = ui_time() + DASH_REPEAT_NEXT;
    }
}

// One command-file line (without its line end).
static void auto_line(const char *line)
{
    static const struct { const char *word; size_t flag; } k_flags[] = {
        {"UP", offsetof(DashState, up)},          {"DOWN", offsetof(DashState, down)},
        {"LEFT", offsetof(DashState, left)},      {"RIGHT", offsetof(DashState, right)},
        {"OK", offsetof(DashState, accept)},      {"BACK", offsetof(DashState, back)},
        {"Y", offsetof(DashState, tab)},          {"X", offsetof(DashState, del)},
        {"LB", offsetof(DashState, page_back)},   {"RB", offsetof(DashState, page_fwd)},
        {"PAD", offsetof(DashState, pad_glyphs)},
    };
    for (const auto &f : k_flags) {
        if (strcmp(line, f.word) == 0) {
            ((uint8_t *)&D)[f.flag] = 1;
            return;
        }
    }
    int w, h;
    if (strncmp(line, "shot ", 5) == 0) {
        // The name stays inside the pictures folder, as the game's own automation requires.
        const char *dir = nc_settings()->morvo_auto_dir;
        if (nc_auto_name_ok(line + 5))
            snprintf(g_dash.shot, sizeof g_dash.shot, "%s/shot_%s.bmp", dir ? dir : ".", line + 5);
        else
            nc_log("Morvo-auto", "picture name \"%s\" refused (only letters, digits, '_', '.' and '-')", line + 5);
    } else if (strncmp(line, "size ", 5) == 0 && sscanf(line + 5, "%d %d", &w, &h) == 2) {
        SDL_SetWindowFullscreen(ui_window(), 0);
        SDL_SetWindowSize(ui_window(), w, h);
    } else if (strcmp(line, "full") == 0) {
        SDL_SetWindowFullscreen(ui_window(), SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else if (strcmp(line, "quit") == 0) {
        D.quit = 1;
    }
}

void auto_poll()
{
    const char *path = nc_settings()->morvo_auto_cmd;
    if (!path || ui_time() - g_dash.auto_last < DASH_AUTO_POLL_S)
        return;
    g_dash.auto_last = ui_time();
    FILE *f = fopen(path, "rbe");
    if (!f)
        return;
    if (g_dash.auto_offset < 0) {
        struct stat st;
        g_dash.auto_offset = fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : 0;
    }
    if (fseeko(f, (off_t)g_dash.auto_offset, SEEK_SET) == 0) {
        char line[DASH_AUTO_LINE];
        while (fgets(line, sizeof line, f)) {
            size_t n = strlen(line);
            if (n == 0 || line[n - 1] != '\n')
                break;   // still being written: read again once whole
            g_dash.auto_offset += (int64_t)n;
            line[strcspn(line, "\r\n")] = 0;
            if (line[0])
                nc_log("Morvo-auto", "command %s", line);
            auto_line(line);
        }
    }
    fclose(f);
}

void dash_input_start(SDL_Window *window, int64_t cmd_offset)
{
    g_dash = g_dash_reset;
    g_dash.window = window;
    g_dash.auto_offset = cmd_offset;
}

int64_t dash_auto_offset()
{
    return g_dash.auto_offset;
}

void dash_take_shot()
{
    if (!g_dash.shot[0])
        return;
    SDL_Renderer *r = ui_renderer();
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(r, &w, &h);
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    char tmp[sizeof g_dash.shot + 8];
    snprintf(tmp, sizeof tmp, "%s.part", g_dash.shot);
    if (s && SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_ARGB8888, s->pixels, s->pitch) == 0 &&
        SDL_SaveBMP(s, tmp) == 0 && rename(tmp, g_dash.shot) == 0)
        nc_log("Morvo-auto", "picture %s", g_dash.shot);
    else
        nc_log("Morvo-auto", "picture %s can't be saved: %s", g_dash.shot, SDL_GetError());
    SDL_FreeSurface(s);
    g_dash.shot[0] = 0;
}

// ---- screens of the frame

void exit_yes(DashState *d)
{
    d->quit = 1;
}

static uint32_t with_alpha(uint32_t rgb, float a)
{
    float c = a < 0 ? 0 : a > 1 ? 1 : a;
    return (rgb & 0xffffffu) | (uint32_t)(255 * c) << 24;
}

static bool inside(float px, float py, float x, float y, float w, float h)
{
    return px >= x && px < x + w && py >= y && py < y + h;
}

static void open_memory()
{
    char udata[1024], exports[1024];
    dash_mem_folders(cfg_get(&D.global, "hdd"), cfg_data_dir(), udata, exports, sizeof udata);
    dash_mem_reset(udata, exports);
    D.selection[DASH_MEMORY] = 0;
    dash_push(DASH_MEMORY);
}

static void scr_home()
{
    float w = ui_w(), h = ui_h();
    bool tall = h * 1.1f > w;
    float cx = tall ? 0.5f * w : 0.32f * w, cy = tall ? 0.27f * h : 0.5f * h;
    float r = tall ? fminf(0.18f * w, 0.11f * h) : 0.13f * h;
    ui_orb(cx, cy, r, 0);
    ui_text(cx, cy - 0.36f * r, "ombrix", 0.56f * r, FACE_BOLD, COL_BRIGHT, ALIGN_CENTRE);
    float bw = tall ? 0.7f * w : 0.3f * w;
    int &sel = D.selection[DASH_HOME];
    int activated = -1;
    for (int i = 0; i < 5; i++) {
        float e = ease(3 * D.age - 0.12f * (float)i);
        float a = (float)(i - 2) * 0.32f, x, y;
        if (tall) {
            x = (w - bw) / 2 + 60 * (1 - e);
            y = cy + 1.9f * r + 74 * (float)i;
        } else {
            x = cx + 1.5f * r + 40 * cosf(a) - 30 + 60 * (1 - e);
            y = cy + 2.9f * r * sinf(a) - 28;
        }
        bool over = inside(D.mouse_x, D.mouse_y, x, y, bw, 56);
        if (D.moved && over)
            sel = i;
        bool selected = sel == i;
        if (!tall)
            ui_line(cx + 0.9f * r * cosf(a), cy + 0.9f * r * sinf(a), x, y + 28, selected ? 3.0f : 1.5f,
                    with_alpha(0x2af08c, e * (selected ? 0.8f : 0.35f)));
        uint32_t fill = 0x083a14, outline = 0x127a3e, text = 0x90b09a;
        float thick = 1.5f;
        if (selected) {
            ui_glow(x + bw / 2, y + 28, 0.7f * bw, with_alpha(0x2af08c, 0.25f * e));
            fill = 0x129a3c, outline = 0x7affd8, text = 0xeafff2, thick = 2.5f;
        }
        ui_round(x, y, bw, 56, 28, with_alpha(fill, 0.92f * e));
        ui_round_outline(x, y, bw, 56, 28, thick, with_alpha(outline, e));
        ui_text(x + 34, y + 11, T(i), 32, FACE_BOLD, with_alpha(text, e), ALIGN_LEFT);
        if ((selected && D.accept) || (over && D.click))
            activated = i;
    }
    if (activated == 0)
        dash_push(DASH_GAMES);
    else if (activated == 1)
        open_memory();
    else if (activated == 2)
        dash_push(DASH_SETTINGS);
    else if (activated == 3)
        dash_push(DASH_ONLINE);
    else if (activated == 4)
        dash_ask(T(12), exit_yes);
    if (D.up)
        sel = (sel + 4) % 5;
    if (D.down)
        sel = (sel + 1) % 5;
    if (D.tab)
        dash_push(DASH_ABOUT);
    char version[32];
    snprintf(version, sizeof version, "ombrix %s", OMBRIX_VERSION);
    ui_text(w - 60, h - 52, version, 20, FACE_REGULAR, COL_DIM, ALIGN_RIGHT);
    draw_hints(T(6), nullptr, nullptr, T(132));
}

// The covers come through the curl program: without it a request says so instead of doing nothing.
static void fetch_covers(LibEntry *one)
{
    if (!picker_have("curl")) {
        dash_toast(T(136));
        return;
    }
    if (one)
        lib_fetch_cover(one);
    else
        lib_fetch_all_covers();
}

static void library_status()
{
    char status[256];
    if (lib_fetch_status(status, sizeof status))
        ui_text(ui_w() - 60, 84, status, 18, FACE_REGULAR, 0xff2af08c, ALIGN_RIGHT);
}

static void back_or_pop()
{
    if (D.back)
        dash_pop();   // closes an open question first
}

static void open_game(LibEntry *e)
{
    D.game = e;
    char path[UI_CFG_PATH];
    game_cfg_path(e, path, sizeof path);
    cfg_load(&D.game_cfg, path);
    D.selection[DASH_GAME] = 0;
    dash_push(DASH_GAME);
}

// The largest cards that fit: two rows by default, one or two rows for all games when that is larger.
static void card_layout(int n, float w, float h, float *cw, float *ch, int *cols)
{
    float W = w - 96, H = h - 290;
    *ch = H / 2 - 18;
    auto columns = [&] {
        *cw = 0.7f * *ch;
        int c = (int)floorf(W / (*cw + 24));
        *cols = c < 1 ? 1 : c;
    };
    columns();
    float taken = 0;
    float ha = fminf((W / (float)n - 24) / 0.7f, h - 320);
    if (ha > 0 && ha >= 0.9f * *ch) {
        *ch = taken = ha;
        columns();
    }
    float hb = fminf((W / ceilf((float)n / 2) - 24) / 0.7f, (h - 320) / 2 - 18);
    if (hb > taken && hb >= 0.9f * *ch) {
        *ch = hb;
        columns();
    }
}

static void scr_games()
{
    float w = ui_w(), h = ui_h();
    int n = lib_count();
    bool scanning = lib_scanning();
    char sub[160];
    if (scanning)
        snprintf(sub, sizeof sub, "%s %d", T(21), n);
    else
        snprintf(sub, sizeof sub, "%d", n);
    draw_header(T(0), sub);
    if (n == 0) {
        ui_text(w / 2, 0.45f * h, scanning ? T(21) : T(20), 26, FACE_REGULAR, COL_BRIGHT, ALIGN_CENTRE);
        back_or_pop();
        draw_hints(scanning ? nullptr : T(73), T(5), nullptr, nullptr);
        if ((D.accept || D.click) && !scanning && !D.question)
            dash_pick_folder();
        return;
    }
    float cw, ch;
    int c;
    card_layout(n, w, h, &cw, &ch, &c);
    float p = cw + 24, x0 = (w - ((float)c * p - 24)) / 2;
    int &s = D.selection[DASH_GAMES], &scroll = D.scroll[DASH_GAMES];
    if (s >= n)
        s = n - 1;
    bool nav = D.left || D.right || D.up || D.down || D.page_back || D.page_fwd;
    if (D.left)
        s = (s > 0 ? s : n) - 1;
    if (D.right)
        s = (s + 1) % n;
    if (D.up && s - c >= 0)
        s -= c;
    if (D.down)
        s = s + c < n - 1 ? s + c : n - 1;
    if (D.page_back)
        s = s - 2 * c > 0 ? s - 2 * c : 0;
    if (D.page_fwd)
        s = s + 2 * c < n - 1 ? s + 2 * c : n - 1;
    scroll -= (int)D.wheel;
    if (nav) {
        int row = s / c;
        if (row < scroll)
            scroll = row;
        if (row > scroll + 1)
            scroll = row - 1;
    }
    int rows = (n + c - 1) / c;
    int max_scroll = rows - 2 > 0 ? rows - 2 : 0;
    scroll = scroll < 0 ? 0 : scroll > max_scroll ? max_scroll : scroll;

    LibEntry *open = nullptr;
    ui_clip(0, 120, w, h - 250);
    for (int k = 0; k < 3; k++) {
        float y = 140 + (float)k * (ch + 36);
        for (int j = 0; j < c; j++) {
            int i = (scroll + k) * c + j;
            if (i >= n)
                break;
            LibEntry *e = lib_get(i);
            if (!e)
                continue;
            float x = x0 + (float)j * p;
            bool over = inside(D.mouse_x, D.mouse_y, x, y, cw, ch);
            if (over && D.moved)
                s = i;
            float a = ease(4 * D.age - 0.04f * (float)(k * c + j));
            if (i == s)
                draw_card(e, x - cw * 0.03f, y - ch * 0.03f, 1.06f * cw, 1.06f * ch, true, a);
            else
                draw_card(e, x, y, cw, ch, false, a);
            if (over && D.click && !D.question)
                open = e;
        }
    }
    ui_unclip();
    LibEntry *e = lib_get(s);
    if (e) {
        ui_text_fit(60, h - 128, e->game.name, 32, FACE_BOLD, COL_BRIGHT, ALIGN_LEFT, w - 400);
        char facts[96];
        snprintf(facts, sizeof facts, "%08X  v%u  %.1f GB", e->game.title_id, e->game.version,
                 (double)e->game.file_size / (1u << 30));
        ui_text(w - 60, h - 120, facts, 20, FACE_REGULAR, COL_DIM, ALIGN_RIGHT);
        if (D.accept && !D.question)
            open = e;
        if (D.del && !D.question)
            launch_game(e, nullptr);
    }
    library_status();
    if (D.tab && !D.question)
        fetch_covers(nullptr);
    back_or_pop();
    draw_hints(T(6), T(5), T(8), T(32));
    if (open)
        open_game(open);
}

static void scr_game()
{
    static const char *const k_regions[8] = {"-",   "NTSC-U",     "NTSC-J",     "NTSC-U/J",
                                             "PAL", "NTSC-U/PAL", "NTSC-J/PAL", "World"};
    LibEntry *g = D.game;
    if (!g) {
        dash_pop();
        return;
    }
    float w = ui_w(), h = ui_h();
    draw_header(g->game.name, nullptr);
    float ch = h - 300, cw = 0.7f * ch;
    draw_card(g, 70, 150, cw, ch, false, ease(4 * D.age));
    char facts[256];
    snprintf(facts, sizeof facts, "%s %08X   v%u   %s %s", T(33), g->game.title_id, g->game.version, T(34),
             k_regions[g->game.region & 7]);
    ui_text_fit(70, h - 140, facts, 18, FACE_REGULAR, COL_DIM, ALIGN_LEFT, w - 140);
    DashList l;
    list_begin(&l, cw + 110, 150, w - 180 - cw, h - 300, 60);
    if (list_row(&l, T(8), nullptr, nullptr))
        launch_game(g, nullptr);
    if (list_row(&l, T(26), nullptr, nullptr)) {
        D.selection[DASH_STATES] = 0;
        dash_push(DASH_STATES);
    }
    if (list_row(&l, T(22), nullptr, nullptr)) {
        D.per_game = 1;
        D.selection[DASH_GAME_SETTINGS] = 0;
        dash_push(DASH_GAME_SETTINGS);
    }
    if (list_row(&l, T(23), nullptr, nullptr)) {
        D.per_game = 1;
        D.selection[DASH_MODS] = 0;
        dash_push(DASH_MODS);
    }
    if (list_row(&l, T(30), nullptr, nullptr)) {
        D.per_game = 1;
        D.controls_player = 0;
        dash_push(DASH_CONTROLS);
    }
    if (list_row(&l, T(31), nullptr, nullptr))
        fetch_covers(g);
    list_end(&l);
    library_status();
    back_or_pop();
    draw_hints(T(6), T(5), nullptr, nullptr);
}

static void scr_about()
{
    float w = ui_w(), h = ui_h();
    draw_header(T(132), nullptr);
    ui_orb(0.5f * w, 0.36f * h, 60, 0);
    ui_text(0.5f * w, 0.52f * h, "ombrix", 54, FACE_BOLD, 0xff7affd8, ALIGN_CENTRE);
    char version[96];
    snprintf(version, sizeof version, "%s %s", T(134), OMBRIX_VERSION);
    ui_text(0.5f * w, 0.62f * h, version, 22, FACE_REGULAR, COL_BRIGHT, ALIGN_CENTRE);
    ui_text(0.5f * w, 0.67f * h, T(133), 20, FACE_REGULAR, COL_DIM, ALIGN_CENTRE);
    ui_text(0.5f * w, 0.72f * h, "Fonts: Play (SIL OFL). Box art: libretro-thumbnails.", 18, FACE_REGULAR, COL_DIM,
            ALIGN_CENTRE);
    if (D.back || D.accept)
        dash_pop();
    draw_hints(nullptr, T(5), nullptr, nullptr);
}

// ---- the screen table

typedef void (*DashScreenFn)();
static const DashScreenFn k_screens[DASH_SCREENS] = {
    scr_home,            // DASH_HOME
    scr_games,           // DASH_GAMES
    scr_game,            // DASH_GAME
    scr_game_settings,   // DASH_GAME_SETTINGS
    scr_mods,            // DASH_MODS
    scr_states,          // DASH_STATES
    scr_settings,        // DASH_SETTINGS
    scr_controls,        // DASH_CONTROLS
    scr_remap,           // DASH_REMAP
    scr_memory,          // DASH_MEMORY
    scr_memory_title,    // DASH_MEMORY_TITLE
    scr_online,          // DASH_ONLINE
    scr_about,           // DASH_ABOUT
    nullptr,             // DASH_INGAME: the in-game menu draws it
    nullptr,             // DASH_SLOTS: the in-game menu draws it
};

void dash_screen(int screen)
{
    if (screen >= 0 && screen < DASH_SCREENS && k_screens[screen])
        k_screens[screen]();
}

// ---- the main loop

static void game_folders_scan()
{
    const char *folders[DASH_FOLDERS];
    int n = cfg_all(&D.global, "gamedir", folders, DASH_FOLDERS);
    lib_scan(folders, n);
}

static void frame()
{
    poll_input();
    auto_poll();
    dash_take_folder();
    lib_poll();
    if (!g_dash.covers_done && !lib_scanning() && cfg_bool(&D.global, "covers", true) && lib_count() > 0) {
        g_dash.covers_done = true;
        if (picker_have("curl"))
            lib_fetch_all_covers();
        else
            nc_log(k_tag, "no automatic covers: the curl program is not installed");
    }
    static uint8_t input[offsetof(DashState, base_screen)];   // this frame's input, kept for the question
    memcpy(input, &D, sizeof input);
    bool asked = D.question != nullptr;
    int top = dash_top();
    if (asked) {
        uint8_t glyphs = D.pad_glyphs;
        memset(&D, 0, offsetof(DashState, base_screen));
        D.pad_glyphs = glyphs;
        D.pad_button = -1;
        D.mouse_x = D.mouse_y = -1;
    } else if (top != DASH_REMAP) {
        if (D.accept || D.click)
            snd_play(1);
        else if (D.back)
            snd_play(D.depth == 0 ? 4 : 2);
        else if (D.page_back || D.page_fwd)
            snd_play(3);
        else if (D.up || D.down || D.left || D.right)
            snd_play(0);
    }
    snd_enable(cfg_bool(&D.global, "ui.sounds", true));
    int depth = D.depth;

    ui_set_animated(cfg_bool(&D.global, "ui.anim", true));
    ui_begin();
    ui_backdrop(cfg_bool(&D.global, "ui.anim", true) ? 1.0f : 0.0f);
    g_dash.layer = ui_layer_begin(g_dash.layer);
    dash_screen(top);
    ui_layer_end();

    int now_top = dash_top();
    if (D.depth == depth && now_top == top) {
        if (g_dash.progress >= 1)
            ui_layer_draw3d(g_dash.layer, 0, 0, 1);
    } else {
        SDL_Texture *t = g_dash.layer;
        g_dash.layer = g_dash.prev_layer;
        g_dash.prev_layer = t;
        g_dash.progress = 0;
        g_dash.direction = D.depth >= depth ? 1 : -1;
        if (top == DASH_REMAP || now_top == DASH_REMAP) {
            g_dash.progress = 1;
            ui_layer_draw3d(g_dash.prev_layer, 0, 0, 1);
        }
    }
    if (g_dash.progress < 1) {
        float e = ease(g_dash.progress), d = 1.2f * (float)g_dash.direction;
        ui_layer_draw3d(g_dash.prev_layer, -d * e, 0.35f * e, 1 - e);
        ui_layer_draw3d(g_dash.layer, d * (1 - e), 0.35f * (1 - e), e);
        g_dash.progress += DASH_STEP;
    }

    if (D.question) {
        if (asked) {
            memcpy(&D, input, sizeof input);
        } else {
            uint8_t glyphs = D.pad_glyphs;
            memset(&D, 0, offsetof(DashState, base_screen));
            D.pad_glyphs = glyphs;
            D.pad_button = -1;
            D.mouse_x = D.mouse_y = -1;
        }
        draw_ask();
    }
    draw_toast();
    dash_take_shot();
    ui_end();
    D.age += 1 / 60.0f;

    const char *folders[DASH_FOLDERS];
    int n = cfg_all(&D.global, "gamedir", folders, DASH_FOLDERS);
    if (g_dash.folder_count >= 0 && n != g_dash.folder_count)
        lib_scan(folders, n);
    g_dash.folder_count = n;
}

bool dash_open(SDL_Window *window, const char *exe_path)
{
    D = {};
    D.pad_button = -1;
    g_dash = g_dash_reset;
    g_dash.window = window;
    snprintf(D.exe_path, sizeof D.exe_path, "%s", exe_path);
    char path[UI_CFG_PATH];
    snprintf(path, sizeof path, "%sombrix.ini", cfg_data_dir());
    cfg_load(&D.global, path);
    if (cfg_get(&D.global, "uncap")) {
        // The global file never keeps it: only a game's own file may.
        while (cfg_get(&D.global, "uncap"))
            cfg_unset(&D.global, "uncap");
        cfg_save(&D.global);
    }
    i18n_set(cfg_get(&D.global, "ui.lang"));
    char fonts[1024];
    snprintf(fonts, sizeof fonts, "%sfonts/", cfg_exe_dir());
    if (!ui_init(window, fonts))
        return false;
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "0");
    pads_start(PADS_MAX);
    snd_init();
    lib_set_data_dir(cfg_data_dir());
    game_folders_scan();
    // The command file's lines from here on are the dashboard's; a script that saw this line may write.
    auto_from_end();
    if (nc_settings()->morvo_auto_cmd)
        nc_log("Morvo-auto", "commands from %s", nc_settings()->morvo_auto_cmd);
    return true;
}

// Whether the command file holds lines the dashboard has not read yet.
static bool commands_pending()
{
    const char *path = nc_settings()->morvo_auto_cmd;
    struct stat st;
    return path && (g_dash.auto_offset < 0 || (stat(path, &st) == 0 && (int64_t)st.st_size > g_dash.auto_offset));
}

// Whether this pass has something to draw: input, a change under way (a transition, a screen's entry,
// a toast, text being edited, a held direction, the library scanning or fetching covers), the looping
// animations when they are on, or a new minute for the header's clock. Otherwise the pass sleeps until
// an event.
static bool needs_frame()
{
    double now = ui_time();
    if (lib_scanning() || lib_fetching() || dash_folder_pending())
        g_dash.busy_until = now + 0.5;
    return SDL_PollEvent(nullptr) || commands_pending() || cfg_bool(&D.global, "ui.anim", true) ||
           g_dash.progress < 1 || D.age < DASH_SETTLE_S || (D.toast[0] && now < D.toast_until + 0.25) ||
           D.edited_key || dash_top() == DASH_REMAP || g_dash.repeat != REPEAT_NONE || now < g_dash.busy_until ||
           (int64_t)time(nullptr) / 60 != g_dash.drawn_minute;
}

bool dash_pass()
{
    if (g_dash.child) {
        wait_pass();
        return !D.quit;
    }
    if (!needs_frame()) {
        SDL_WaitEventTimeout(nullptr, DASH_IDLE_WAIT_MS);
        return !D.quit;
    }
    g_dash.drawn_minute = (int64_t)time(nullptr) / 60;
    // Vertical sync paces the frames where the renderer has it; without it (a virtual display, the
    // software renderer) the floor keeps the animations at their speed and the loop from spinning.
    uint64_t now = SDL_GetTicks64();
    if (g_dash.frame_start && now - g_dash.frame_start < DASH_FRAME_MS)
        SDL_Delay((uint32_t)(DASH_FRAME_MS - (now - g_dash.frame_start)));
    g_dash.frame_start = SDL_GetTicks64();
    frame();
    return !D.quit;
}

void dash_close()
{
    dash_save_cfg();
    lib_shutdown();
    snd_shutdown();
    SDL_DestroyTexture(g_dash.layer);
    SDL_DestroyTexture(g_dash.prev_layer);
    g_dash.layer = g_dash.prev_layer = nullptr;
    pads_close_all();
    ui_shutdown();
}

int dash_run(SDL_Window *window, const char *exe_path)
{
    if (!dash_open(window, exe_path))
        return 1;
    while (!D.quit && dash_pass()) {
    }
    dash_close();
    return 0;
}

const DashFace *dash_face()
{
    static const DashFace face = {dash_ingame, dash_ingame_context, dash_stopped,
                                  dash_ingame_notice, dash_run, picker_file};
    return &face;
}
