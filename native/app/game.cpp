// The game process (see game.h).
#include "native/app/game.h"

#include "hw/xbox/hle/vk/present/native_window.h"
#include "hw/xbox/hle/vk/present/swapchain.h"
#include "native/app/auto.h"
#include "native/app/present.h"
#include "native/app/ui/cfg.h"
#include "native/app/ui/dash_face.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/input_map.h"
#include "native/app/ui/pads.h"
#include "native/app/ui/picker.h"
#include "native/app/usage.h"
#include "native/app/version.h"
#include "native/app/win_mods.h"
#include "native/app/words.h"
#include "native/compat/compat.h"
#include "native/core/fault.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/machine/core.h"
#include "native/core/machine/options.h"
#include "native/core/props.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/dev/apu/apu_out.h"
#include "native/dev/ohci.h"
#include "native/dev/xid.h"
#include "native/hle/fatal.h"
#include "native/hle/glue.h"
#include "native/kernel/io_namespace.h"
#include "native/state/state.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <SDL2/SDL_vulkan.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-app";

#define APP_CORE_STACK (16u * 1024 * 1024)   // the core thread runs the kernel and the translator's host code
#define APP_IDLE_MS 8                        // a pass that could not present sleeps this long
#define APP_STATE_POLL_PASSES 30             // the state-request property is read on every 30th pass
#define APP_STILL_PASSES 30                  // presentation passes that may bring the menu's still picture
#define APP_STILL_WAIT_US 5000
#define APP_MENU_SETTLE_US 50000

static AppWords g_words;                     // the option words in merge order
static AppWords g_cmd;                       // the command line's words a restart passes on (the user
                                             // changing a setting since the start disables its words)
static AppWords g_files_then;                // the settings files' words at the start
static UiCfg *g_running;                     // the merged words as settings: what the game runs with
static UiCfg *g_overrides;                   // g_cmd as settings, for the in-game menu
static char g_disc[PATH_MAX];                // the disc image path; "" = none
static int g_disc_fd = -1;
static char g_key[24];                       // "%08X.%u" of the title id and version; "" when unreadable
static NcCore g_core;
static std::atomic<int> g_core_state;        // 0 booting, 1 running, -1 stopped (also a failed boot)
static bool g_console;                       // no window: the terminal runner
static HleNativeWindow g_nw;
static UiInputMap g_map;
static uint16_t g_rumble[PADS_PLAYERS][2];   // last low and high strengths sent to each player's gamepad
static bool g_uncap;
static std::atomic<int> g_saving;            // 1 while a save thread runs
static bool g_fixed_ports;                   // "pads=", NC_PAD_MASK or NC_PADS chose the plugged ports
static float g_volume = 1.0f;                // output volume, 0..1
static bool g_mute_bg;                       // silent while the window is in the background
static bool g_load_was_paused;               // the pause state a load's restart leaves when it fails
static std::atomic<int> g_notice_due;        // 1: the in-game menu opens to show a notice
static const DashFace *g_dash;               // the dashboard's screens, from the entry point

// ---- messages and restarts

// An error message box over the window (or none), waited for. SDL draws its box with the display's core
// fonts, which a display may not have: the desktop's dialog program shows it then.
static void error_box(const char *text, SDL_Window *w)
{
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "ombrix", text, w) == 0)
        return;
    std::string why = SDL_GetError();
    if (!picker_message("ombrix", text))
        nc_log(k_tag, "the message box can't be shown: %s", why.c_str());
}

// The fatal message: in the log, and in a message box over the game's window. A game the dashboard
// started leaves the text in the file the dashboard named instead (OMBRIX_EXIT_REASON): the dashboard asks
// the user about it once this process has ended, so the user is not told twice.
static void message_box(const char *text)
{
    nc_log(k_tag, "%s", text);
    const char *handoff = nc_settings()->ombrix_exit_reason;
    if (handoff && handoff[0]) {
        if (nc_write_file_atomic(handoff, text, strlen(text)) == 0) {
            nc_log(k_tag, "the message goes to the dashboard");
            return;
        }
        nc_log(k_tag, "the message can't go to the dashboard (%s): %s", handoff, strerror(errno));
    }
    if (g_console)
        return;
    nc_log(k_tag, "message box shown");
    error_box(text, g_nw.sdl);
}

// Executes the program again in place with the current disc and words and the extra words last (either
// may be null). Returns only when that failed (logged). MORVO_RESTART_EXE names another program to run
// (tests make the exec fail with it).
static void run_again(const char *extra, const char *extra2 = nullptr)
{
    char exe[PATH_MAX];
    const char *other = nc_settings()->morvo_restart_exe;
    ssize_t n = other ? (ssize_t)snprintf(exe, sizeof exe, "%s", other) : readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || n >= (ssize_t)sizeof exe) {
        nc_log(k_tag, "running again: the program's path is unknown (%s)", other ? "empty or too long" : strerror(errno));
        return;
    }
    exe[n] = 0;
    // The next process reads the settings files again; of the command line it gets only what the user
    // has not changed since (in the files, or in the in-game menu).
    static AppWords now;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%sombrix.ini", cfg_data_dir());
    words_clear(&now);
    words_read_global(&now, path);
    if (UiCfg *game = (UiCfg *)calloc(1, sizeof(UiCfg))) {
        snprintf(path, sizeof path, "%sgames/%s.ini", cfg_data_dir(), g_key);
        cfg_load(game, path);
        words_merge_game(&now, game);
        free(game);
    }
    words_drop_changed(&g_cmd, &g_files_then, &now);
    char *argv[APP_MAX_WORDS + APP_RESTART_EXTRA + 3];
    const char *extras[] = {extra ? extra : extra2, extra ? extra2 : nullptr, nullptr};
    words_restart_argv(&g_cmd, exe, g_disc[0] ? g_disc : nullptr, extras, argv);
    char shown[2048];
    size_t used = 0;
    for (int i = 0; argv[i] && used < sizeof shown; i++)
        used += (size_t)snprintf(shown + used, sizeof shown - used, "%s\"%s\"", i ? " " : "", argv[i]);
    nc_log(k_tag, "running again: %s", shown);
    nc_log_flush();
    // Nothing of this process may leak into the next one but the standard streams.
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    static char t0[64];
    static char *envp[NC_CHILD_ENV_MAX + 2];
    if (!nc_settings_child_env("MORVO_AUTO_T0", nc_settings()->morvo_auto_t0, t0, sizeof t0, envp))
        return;
    execve(exe, argv, envp);
    nc_log(k_tag, "running again: %s can't be executed (%s)", exe, strerror(errno));
}

// A file of the game's states folder, created: the slot's state, or (slot 0) the state of the game taken
// just before a load, to come back to when the load is refused after all.
static void slot_path(int slot, char *out, size_t size)
{
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%sstates/%s", cfg_data_dir(), g_key);
    cfg_mkdirs(folder);
    if (slot)
        snprintf(out, size, "%s/slot%d.qvs", folder, slot);
    else
        snprintf(out, size, "%s/before-load.qvs", folder);
}

static void *save_thread(void *arg)
{
    int slot = (int)(intptr_t)arg;
    char path[PATH_MAX + 32];
    slot_path(slot, path, sizeof path);
    const char *err = nc_state_save(path);
    nc_log(k_tag, "savestate %d: %s", slot, err ? err : "saved");
    if (!err) {
        // The slot's thumbnail: the next picture shown, beside the slot with the extension bmp.
        char thumb[sizeof path + 8];
        size_t n = strlen(path);
        snprintf(thumb, sizeof thumb, "%.*s.bmp", (int)(n >= 4 ? n - 4 : n), path);
        hle_present_shot(thumb);
    }
    g_saving.store(0);
    return nullptr;
}

static void save_state(int slot)
{
    if (g_core_state.load() != 1 || !nc_hle_pb_active()) {
        nc_log(k_tag, "savestate: not available now");
        return;
    }
    int idle = 0;
    if (!g_saving.compare_exchange_strong(idle, 1))
        return;
    if (nc_thread_start(nullptr, "state-save", save_thread, (void *)(intptr_t)slot, 0, NC_THREAD_DETACHED) != 0)
        g_saving.store(0);
}

// Whether the slot's state can be loaded by a restart: null, or the reason (every refusal of the load
// that can be found without giving up the running game), logged.
static const char *slot_check(int slot)
{
    char path[PATH_MAX + 32];
    slot_path(slot, path, sizeof path);
    const char *err = nc_state_compat(path);
    if (err)
        nc_log(k_tag, "savestate %d: %s", slot, err);
    return err;
}

// The load's restart, on a thread of its own: the game, paused, is saved first, so that a process whose
// load is refused after all comes back to it ("loadback"); without push-buffer mode no state can be
// taken and the game is given up as it stands.
static void *load_thread(void *arg)
{
    int slot = (int)(intptr_t)arg;
    char path[PATH_MAX + 32], back[PATH_MAX + 32];
    slot_path(slot, path, sizeof path);
    slot_path(0, back, sizeof back);
    bool keep = nc_hle_pb_active();
    const char *err = keep ? nc_state_save(back) : nullptr;
    if (!err) {
        char word[sizeof path + 16];
        snprintf(word, sizeof word, "loadstate=%s", path);
        run_again(word, keep ? "loadback" : nullptr);
    } else {
        char why[NC_STATE_MSG];
        snprintf(why, sizeof why, "The game can't be kept to come back to (%s): the state is not loaded.", err);
        nc_log(k_tag, "savestate %d: %s", slot, why);
        g_dash->ingame_notice(why);
        g_notice_due.store(1);
    }
    nc_kernel_set_paused(&g_core.kernel, g_load_was_paused);   // the restart failed: the game goes on
    g_saving.store(0);
    return nullptr;
}

// checked: the in-game menu already asked slot_check.
static void start_load(int slot, bool checked)
{
    if (!checked && slot_check(slot))
        return;
    char path[PATH_MAX + 32];
    slot_path(slot, path, sizeof path);
    if (g_core_state.load() != 1) {   // no game to keep
        char word[sizeof path + 16];
        snprintf(word, sizeof word, "loadstate=%s", path);
        run_again(word);
        return;
    }
    int idle = 0;
    if (!g_saving.compare_exchange_strong(idle, 1)) {
        nc_log(k_tag, "savestate %d: a save or a load is under way", slot);
        return;
    }
    g_load_was_paused = nc_paused();
    nc_kernel_set_paused(&g_core.kernel, true);
    if (nc_thread_start(nullptr, "state-load", load_thread, (void *)(intptr_t)slot, 0, NC_THREAD_DETACHED) != 0) {
        nc_kernel_set_paused(&g_core.kernel, g_load_was_paused);
        g_saving.store(0);
    }
}

static void load_state(int slot)
{
    start_load(slot, false);
}

// Arms a screenshot of the next picture shown, named by the game's key and the local time.
static void screenshot()
{
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%sscreenshots", cfg_data_dir());
    cfg_mkdirs(folder);
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s-%04d%02d%02d-%02d%02d%02d.bmp", folder, g_key, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    hle_present_shot(path);
}

// Makes the hard-disk folder with its partition folders; null when the game's saves can go there, else
// why not.
static const char *hdd_refusal(const char *hdd)
{
    static char why[160];
    struct stat st;
    if (stat(hdd, &st) == 0 && !S_ISDIR(st.st_mode))
        return "it isn't a folder";
    if (!cfg_mkdirs(hdd)) {
        snprintf(why, sizeof why, "it can't be created (%s)", strerror(errno));
        return why;
    }
    for (int i = 0; i <= 5; i++) {
        char part[PATH_MAX + 16];
        snprintf(part, sizeof part, "%s/Partition%d", hdd, i);
        if (mkdir(part, 0755) != 0 && errno != EEXIST) {
            snprintf(why, sizeof why, "its partition folders can't be created (%s)", strerror(errno));
            return why;
        }
        if (i == 1 && !cfg_writable(part)) {
            snprintf(why, sizeof why, "it can't be written (%s)", strerror(errno));
            return why;
        }
    }
    return nullptr;
}

// The words as settings entries (a bare word reads "1"), for the menu's look-ups.
static void words_to_cfg(const AppWords *words, UiCfg *cfg)
{
    for (int i = 0; i < words->n; i++) {
        const char *w = words->w[i];
        char key[UI_CFG_KEY];
        if (!w[0] || strlen(w) >= UI_CFG_KEY + UI_CFG_VALUE || strcspn(w, "=") >= UI_CFG_KEY)
            continue;
        words_key(w, key, sizeof key);
        const char *eq = strchr(w, '=');
        cfg_set(cfg, key, eq ? eq + 1 : "1");
    }
}

// ---- the core thread

static void *core_thread(void *)
{
    nc_win_thread_priority(1);
    nc_fault_thread_init();
    if (nc_core_boot(&g_core, g_disc_fd)) {
        g_core_state.store(1);
        nc_core_run(&g_core);
        nc_log(k_tag, "core: stopped");
    } else {
        nc_log(k_tag, "core: boot failed");
        if (!nc_hle_fatal())
            nc_hle_set_fatal(NC_FATAL_BOOT, "The game stopped while starting.");
    }
    g_core_state.store(-1);
    return nullptr;
}

// ---- gamepads

static void pads_changed()
{
    if (g_fixed_ports)
        return;
    uint32_t mask = 0;
    for (int p = 0; p < PADS_PLAYERS; p++) {
        int d = g_map.device[p];
        bool plugged;
        if (d >= 1)
            plugged = pads_get(d - 1) != nullptr;
        else if (d == IM_DEVICE_AUTO)
            plugged = p == 0 || pads_get(p);
        else
            plugged = p == 0 ? d != IM_DEVICE_NONE : d == IM_DEVICE_KEYBOARD;
        if (plugged)
            mask |= 1u << p;
    }
    nc_dev_ohci_set_pads(mask ? mask : 1);
}

// After a change of the gamepads (here or in the in-game menu) the console's ports follow, and every
// pad is sent the guest's rumble again: a newly plugged one has none yet.
static void pads_follow()
{
    static uint32_t s_seen = UINT32_MAX;   // the first call follows whatever there is
    if (pads_changes() == s_seen)
        return;
    s_seen = pads_changes();
    memset(g_rumble, 0, sizeof g_rumble);
    pads_changed();
}

// Builds and hands over every player's report; sends the guest's rumble to the host gamepads.
static void input_pass(bool focus)
{
    const uint8_t *keys = !g_console && focus ? SDL_GetKeyboardState(nullptr) : nullptr;
    for (int p = 0; p < PADS_PLAYERS; p++) {
        int d = g_map.device[p];
        int slot = d >= 1 ? d : d == IM_DEVICE_AUTO ? p + 1 : 0;
        SDL_GameController *pad = pads_get(slot - 1);
        bool use_keys = d == IM_DEVICE_KEYBOARD || (p == 0 && d == IM_DEVICE_AUTO);
        NcPadReport r;
        im_read(&g_map, p, use_keys ? keys : nullptr, pad, &r);
        if (p == 0)
            nc_auto_pad(&r);
        nc_pad_set((uint32_t)p, &r);
        uint16_t low = 0, high = 0;
        nc_pad_rumble((uint32_t)p, &low, &high);
        if (!g_map.rumble)
            low = high = 0;
        if (pad && (low != g_rumble[p][0] || high != g_rumble[p][1])) {
            SDL_GameControllerRumble(pad, low, high, low || high ? 1000 : 0);
            g_rumble[p][0] = low;
            g_rumble[p][1] = high;
        }
    }
}

// ---- the window

// Whether an X window manager runs (one that could honour a fullscreen request); true off X.
static bool window_manager_runs()
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!driver || strcmp(driver, "x11") != 0)
        return true;
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return true;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True), type;
    int format;
    unsigned long n = 0, left;
    unsigned char *data = nullptr;
    bool runs = check != None &&
                XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n,
                                   &left, &data) == Success &&
                n > 0;
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return runs;
}

// A window of w x h, or a fullscreen one. Without a window manager no one honours a fullscreen request
// (SDL would draw for the display's size into a window that stays as it was): the window then covers
// the display itself, without a border.
static SDL_Window *create_window(const char *title, int w, int h, uint32_t flags, bool fullscreen)
{
    SDL_Rect b;
    if (fullscreen && !window_manager_runs() && SDL_GetDisplayBounds(0, &b) == 0) {
        nc_log(k_tag, "no window manager: the window covers the display (%dx%d) instead of going fullscreen", b.w, b.h);
        return SDL_CreateWindow(title, b.x, b.y, b.w, b.h, flags | SDL_WINDOW_BORDERLESS);
    }
    return SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                            flags | (fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0));
}

static bool open_window(bool fullscreen)
{
    const char *slash = strrchr(g_disc, '/');
    char title[PATH_MAX + 16];
    snprintf(title, sizeof title, "ombrix - %s", slash ? slash + 1 : g_disc);
    uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    g_nw.sdl = create_window(title, 1280, 960, flags, fullscreen);
    if (!g_nw.sdl) {
        // SDL refuses a Vulkan window when it can't load the Vulkan loader: a plain one still shows why the
        // renderer can't start (the renderer loads the loader itself and records its own reason).
        nc_log(k_tag, "no Vulkan window (%s); a plain one", SDL_GetError());
        g_nw.sdl = create_window(title, 1280, 960, flags & ~(uint32_t)SDL_WINDOW_VULKAN, fullscreen);
    }
    if (!g_nw.sdl)
        return false;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(g_nw.sdl, &wm) && wm.subsystem == SDL_SYSWM_X11) {
        g_nw.display = wm.info.x11.display;
        g_nw.window = (uint64_t)wm.info.x11.window;
    }
    SDL_Vulkan_GetDrawableSize(g_nw.sdl, &g_nw.width, &g_nw.height);
    return true;
}

// ---- the in-game menu

static void menu_show(const void *pixels, int width, int height, int pitch)
{
    hle_present_pixels(&g_nw, (const uint8_t *)pixels, (uint32_t)width, (uint32_t)height, (uint32_t)pitch);
}

// The settings the menu may have changed that apply at once, from the global record and then the game's,
// so that the game's own value wins; a key a record lacks leaves the value as it was.
static void menu_apply(const UiCfg *cfg)
{
    if (const char *v = cfg_get(cfg, "aspect"))
        nc_present_set_aspect(strcmp(v, "4:3") == 0 ? 1 : strcmp(v, "16:9") == 0 ? 2 : strcmp(v, "stretch") == 0 ? 3 : 0);
    if (const char *v = cfg_get(cfg, "fxaa"))
        nc_present_set_fxaa(atoi(v) != 0);
    if (const char *v = cfg_get(cfg, "upscale"))
        nc_present_set_upscale(strcmp(v, "sgsr") == 0 ? 1 : 0);
    if (const char *v = cfg_get(cfg, "crt"))
        hle_present_set_crt(atoi(v));
    if (const char *v = cfg_get(cfg, "volume")) {
        g_volume = (float)atoi(v) / 100.0f;
        nc_audio_set_volume(g_volume);
    }
    if (const char *v = cfg_get(cfg, "showfps"))
        nc_present_set_show_fps(atoi(v) != 0);
    if (const char *v = cfg_get(cfg, "mutebg"))
        g_mute_bg = atoi(v) != 0;
}

// The still picture under the menu or the stop's message: the next frame presented, written by the
// presenter into "menu_frame.bmp" of the data folder. False when none came.
static bool take_still(char *path, size_t size)
{
    snprintf(path, size, "%smenu_frame.bmp", cfg_data_dir());
    unlink(path);
    hle_present_shot(path);
    struct stat st;
    for (int i = 0; i < APP_STILL_PASSES && stat(path, &st) != 0; i++) {
        nc_present_frame(&g_nw);
        usleep(APP_STILL_WAIT_US);
    }
    if (stat(path, &st) == 0)
        return true;
    hle_present_shot_cancel();   // else a later frame of the game would still be written there
    return false;
}

// The whole menu episode over the paused game; nothing unless the console runs.
static void ingame_menu(bool user_pause, bool minimised)
{
    if (g_core_state.load() != 1 || !g_nw.sdl)
        return;
    nc_kernel_set_paused(&g_core.kernel, true);
    nc_audio_set_paused(true);
    char still[PATH_MAX];
    bool have_still = take_still(still, sizeof still);
    const char *slash = strrchr(g_disc, '/');
    int slot = 0;
    nc_log(k_tag, "in-game menu: open%s", have_still ? "" : " (no still picture)");
    int64_t commands = nc_auto_cmd_offset();
    g_dash->ingame_context(g_running, g_overrides, slot_check);
    int result = g_dash->ingame(g_nw.sdl, g_key, slash ? slash + 1 : g_disc, still, &slot, menu_show, &commands);
    static const char *const k_results[] = {"resume", "save", "load", "restart", "quit"};
    nc_log(k_tag, "in-game menu: closed (%s)", k_results[result >= 0 && result <= DASH_MENU_QUIT ? result : 0]);
    // A command-line setting the user stepped in the menu no longer counts for a restart.
    for (int i = 0; g_overrides && i < g_cmd.n; i++) {
        char key[UI_CFG_KEY];
        words_key(g_cmd.w[i], key, sizeof key);
        if (g_cmd.w[i][0] && !cfg_get(g_overrides, key) && cfg_get(g_running, key)) {
            nc_log(k_tag, "%s: changed in the menu; the command line's %s no longer counts", key, g_cmd.w[i]);
            words_disable(&g_cmd, key);
        }
    }
    unlink(still);
    nc_auto_set_cmd_offset(commands);   // the game reads on after the menu's last line
    usleep(APP_MENU_SETTLE_US);
    hle_present_pixels_done();
    SDL_Vulkan_GetDrawableSize(g_nw.sdl, &g_nw.width, &g_nw.height);
    nc_present_frame(&g_nw);
    nc_kernel_set_paused(&g_core.kernel, user_pause || minimised);
    nc_audio_set_paused(user_pause || minimised);

    char path[PATH_MAX + 32];
    UiCfg *global = (UiCfg *)calloc(1, sizeof(UiCfg)), *game = (UiCfg *)calloc(1, sizeof(UiCfg));
    if (global && game) {
        snprintf(path, sizeof path, "%sombrix.ini", cfg_data_dir());
        cfg_load(global, path);
        snprintf(path, sizeof path, "%sgames/%s.ini", cfg_data_dir(), g_key);
        cfg_load(game, path);
        im_resolve(&g_map, global, game);
        pads_changed();
        menu_apply(global);
        menu_apply(game);
    }
    free(global);
    free(game);

    switch (result) {
    case DASH_MENU_SAVE:
        save_state(slot);
        break;
    case DASH_MENU_LOAD:
        start_load(slot, true);
        break;
    case DASH_MENU_RESTART:
        run_again(nullptr);
        break;
    case DASH_MENU_QUIT:
        nc_log(k_tag, "quit to the dashboard");
        nc_log_flush();
        _exit(0);
    default:
        break;
    }
}

// ---- the main loop

static void set_pause(bool user, bool minimised)
{
    nc_kernel_set_paused(&g_core.kernel, user || minimised);
}

// Acts on a new value of the property "debug.morvo.state": save:N or load:N.
static void state_request_poll()
{
    static unsigned s_pass;
    static bool s_primed;
    static char s_last[NC_PROP_VALUE_MAX];
    if (s_pass++ % APP_STATE_POLL_PASSES != 0)
        return;
    char v[NC_PROP_VALUE_MAX];
    nc_prop_lookup("debug.morvo.state", v);   // a savestate request counts even with MORVO_NO_PROPS
    if (!s_primed || strcmp(v, s_last) == 0) {
        s_primed = true;
        snprintf(s_last, sizeof s_last, "%s", v);
        return;
    }
    snprintf(s_last, sizeof s_last, "%s", v);
    if (strncmp(v, "save:", 5) == 0)
        save_state(atoi(v + 5));
    else if (strncmp(v, "load:", 5) == 0)
        load_state(atoi(v + 5));
}

[[noreturn]] static void leave(int code)
{
    nc_log(k_tag, "native core: leaving");
    nc_log_flush();
    _exit(code);
}

// The guest stopped by itself (a bug check, an exception it did not handle, every thread waiting
// forever): the window says so over the last picture and waits, asleep, for the user to leave.
[[noreturn]] static void stopped_screen(const char *reason)
{
    char still[PATH_MAX];
    bool have_still = take_still(still, sizeof still);
    bool shown = g_dash->stopped(g_nw.sdl, have_still ? still : nullptr, reason, menu_show);
    nc_log(k_tag, "the game stopped: %s%s", reason, shown ? "" : " (the window can't say so)");
    // The automation is read only when it runs (tests); otherwise nothing wakes the loop but the user.
    int wait_ms = nc_auto_active() ? 100 : -1;
    for (;;) {
        SDL_Event e;
        int got = wait_ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, wait_ms);
        nc_auto_tick();
        if (!got)
            continue;
        bool redraw = false;
        if (e.type == SDL_QUIT || (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE))
            leave(0);
        if (e.type == SDL_KEYDOWN && !e.key.repeat && e.key.keysym.sym == (SDL_Keycode)g_map.hotkeys[IM_HK_FULL]) {
            bool full = (SDL_GetWindowFlags(g_nw.sdl) & SDL_WINDOW_FULLSCREEN) != 0;
            SDL_SetWindowFullscreen(g_nw.sdl, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
        }
        if (e.type == SDL_WINDOWEVENT &&
            (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_EXPOSED)) {
            SDL_Vulkan_GetDrawableSize(g_nw.sdl, &g_nw.width, &g_nw.height);
            redraw = true;
        }
        if (redraw)
            g_dash->stopped(g_nw.sdl, have_still ? still : nullptr, reason, menu_show);
    }
}

// The console stopped: a relaunch runs the next program, a return to the firmware ends the process, a
// fatal message ends it after the message box. Any other stop is the guest's own (a bug check, an
// unhandled exception): the window says so and stays, the terminal runner ends with status 2.
[[noreturn]] static void console_stopped()
{
    if (g_core.kernel.relaunch == 1) {
        run_again("relaunch");
        message_box("The game couldn't start its next program.");
        leave(1);
    }
    if (g_core.kernel.reset) {
        run_again(nullptr);
        message_box("The game couldn't start again.");
        leave(1);
    }
    if (g_core.kernel.to_firmware)
        leave(0);
    const char *fatal = nc_hle_fatal();
    if (fatal && nc_hle_fatal_kind() == NC_FATAL_STATE && words_has(&g_words, "loadback")) {
        // The state was refused after the game was given up for it: back to the game as it was, which
        // says why.
        char back[PATH_MAX + 32], word[PATH_MAX + 48], why[NC_FATAL_MAX + 16];
        slot_path(0, back, sizeof back);
        snprintf(word, sizeof word, "loadstate=%s", back);
        snprintf(why, sizeof why, "loadfail=%s", fatal);
        nc_log(k_tag, "back to the game as it was before the load");
        run_again(word, why);
    }
    if (fatal) {
        message_box(fatal);
        leave(1);
    }
    const char *reason = g_core.kernel.stop_requested ? g_core.kernel.stop_message : "the guest executed HLT";
    if (g_console) {
        nc_log(k_tag, "the game stopped: %s", reason);
        leave(2);
    }
    stopped_screen(reason);
}

static void hotkey(const SDL_KeyboardEvent *k, bool *user_pause, bool minimised)
{
    SDL_Keycode key = k->keysym.sym;
    bool shift = (k->keysym.mod & KMOD_SHIFT) != 0;
    if (key == (SDL_Keycode)g_map.hotkeys[IM_HK_FULL] || (key == SDLK_RETURN && (k->keysym.mod & KMOD_ALT))) {
        bool full = (SDL_GetWindowFlags(g_nw.sdl) & SDL_WINDOW_FULLSCREEN) != 0;
        SDL_SetWindowFullscreen(g_nw.sdl, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else if (key == (SDL_Keycode)g_map.hotkeys[IM_HK_MENU]) {
        ingame_menu(*user_pause, minimised);
    } else if (key == (SDL_Keycode)g_map.hotkeys[IM_HK_PAUSE]) {
        nc_log(k_tag, *user_pause ? "resumed" : "paused");
        *user_pause = !*user_pause;
        set_pause(*user_pause, minimised);
    } else if (key == (SDL_Keycode)g_map.hotkeys[IM_HK_SAVE]) {
        save_state(shift ? 2 : 1);
    } else if (key == (SDL_Keycode)g_map.hotkeys[IM_HK_LOAD]) {
        load_state(shift ? 2 : 1);
    } else if (key == (SDL_Keycode)g_map.hotkeys[IM_HK_TURBO]) {
        nc_win_prop_set("debug.morvo.uncap", "1");
    } else if (key == (SDL_Keycode)g_map.hotkeys[IM_HK_SHOT]) {
        screenshot();
    }
}

// Once the console runs after a load: the state taken before it has served (the load went through, or
// this process came back to it), and a load that came back says why.
static void loaded_pass()
{
    static bool s_done;
    if (s_done || g_core_state.load() != 1)
        return;
    s_done = true;
    const char *why = words_last_value(&g_words, "loadfail=");
    if (!why && !words_has(&g_words, "loadback"))
        return;
    char back[PATH_MAX + 32];
    slot_path(0, back, sizeof back);
    unlink(back);
    if (why) {
        nc_log(k_tag, "savestate: the load was refused (%s); the game is back as it was", why);
        g_dash->ingame_notice(why);
        g_notice_due.store(1);
    }
}

[[noreturn]] static void main_loop()
{
    bool user_pause = false, minimised = false, focus = true;
    for (;;) {
        bool quit = false, menu = false;
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            switch (e.type) {
            case SDL_QUIT:
                quit = true;
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    SDL_Vulkan_GetDrawableSize(g_nw.sdl, &g_nw.width, &g_nw.height);
                } else if (e.window.event == SDL_WINDOWEVENT_MINIMIZED || e.window.event == SDL_WINDOWEVENT_RESTORED) {
                    minimised = e.window.event == SDL_WINDOWEVENT_MINIMIZED;
                    set_pause(user_pause, minimised);
                } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                    focus = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
                    if (g_mute_bg)
                        nc_audio_set_volume(focus ? g_volume : 0.0f);
                }
                break;
            case SDL_CONTROLLERBUTTONDOWN: {
                // The guide button, or back and start held together, opens the menu.
                SDL_GameController *pad = SDL_GameControllerFromInstanceID(e.cbutton.which);
                uint8_t b = e.cbutton.button;
                menu |= b == SDL_CONTROLLER_BUTTON_GUIDE ||
                        (pad && (b == SDL_CONTROLLER_BUTTON_BACK || b == SDL_CONTROLLER_BUTTON_START) &&
                         SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_BACK) &&
                         SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_START));
                break;
            }
            case SDL_KEYDOWN:
                if (!e.key.repeat)
                    hotkey(&e.key, &user_pause, minimised);
                break;
            case SDL_KEYUP:
                if (e.key.keysym.sym == (SDL_Keycode)g_map.hotkeys[IM_HK_TURBO])
                    nc_win_prop_set("debug.morvo.uncap", g_uncap ? "1" : "0");
                break;
            default:
                pads_event(&e);
                break;
            }
        }
        nc_auto_tick();
        loaded_pass();
        if (menu || nc_auto_take_menu() || (g_notice_due.load() && g_core_state.load() == 1 && g_nw.sdl &&
                                             g_notice_due.exchange(0)))
            ingame_menu(user_pause, minimised);
        pads_follow();
        input_pass(focus);
        state_request_poll();
        if (g_core_state.load() < 0)
            console_stopped();
        // A renderer that can't start leaves a window that would stay black: the user is told why.
        if (!g_console && nc_hle_fatal_kind() == NC_FATAL_HLE) {
            message_box(nc_hle_fatal());
            leave(1);
        }
        if (g_console || minimised || !nc_present_frame(&g_nw))
            usleep(APP_IDLE_MS * 1000);
        if (quit)
            leave(0);
    }
}

// ---- start-up

// Words the application reads itself, or settings of its screens that share the global file (input
// map, hotkeys, interface): never the core's, and no reason for a message.
static bool app_word(const char *w)
{
    static const char *const k_words[] = {"console", "fullscreen", "pick"};
    static const char *const k_prefixes[] = {"fullscreen=", "hdd=", "aspect=", "fxaa=", "upscale=", "crt=",
                                             "volume=", "showfps=", "mutebg=", "deadzone", "rumble", "map.",
                                             "pad.", "hk.", "ui.", "mod=", "cheat=", "loadback", "loadfail="};
    for (const char *k : k_words)
        if (strcmp(w, k) == 0)
            return true;
    for (const char *p : k_prefixes)
        if (strncmp(w, p, strlen(p)) == 0)
            return true;
    return false;
}

// The display and sound settings among the option words (the last of each key wins).
static void present_words(const NcOptions *opts)
{
    const char *v = words_last_value(&g_words, "aspect=");
    nc_present_set_aspect(!v ? 0 : strcmp(v, "4:3") == 0 ? 1 : strcmp(v, "16:9") == 0 ? 2 : strcmp(v, "stretch") == 0 ? 3 : 0);
    v = words_last_value(&g_words, "fxaa=");
    nc_present_set_fxaa(v && atoi(v) != 0);
    v = words_last_value(&g_words, "upscale=");
    nc_present_set_upscale(v && strcmp(v, "sgsr") == 0 ? 1 : 0);
    v = words_last_value(&g_words, "crt=");
    hle_present_set_crt(v ? atoi(v) : 0);
    v = words_last_value(&g_words, "showfps=");
    nc_present_set_show_fps(v && atoi(v) != 0);
    nc_present_set_widescreen(opts->video_flags >= 0 && (opts->video_flags & 0x10000) != 0);
    v = words_last_value(&g_words, "volume=");
    g_volume = v ? (float)atoi(v) / 100.0f : 1.0f;
    nc_audio_set_volume(g_volume);
    v = words_last_value(&g_words, "mutebg=");
    g_mute_bg = v && atoi(v) != 0;
}

// The log file beside the settings: appended to after a restart, else started afresh.
static void open_log(bool again)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%sombrix.log", cfg_data_dir());
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (again ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0)
        fprintf(stderr, "ombrix: the log %s can't be written (%s)\n", path, strerror(errno));
    else
        nc_log_set_file(fd);
}

// "%08X.%u" of the disc's default.xbe (title id, version), or "" when it can't be read.
static void read_key(int fd)
{
    g_key[0] = 0;
    int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0)
        return;
    static NcDisc disc;
    NcDiscFile f;
    uint8_t head[0x1000];
    if (!nc_disc_open(&disc, copy)) {
        close(copy);
        return;
    }
    if (nc_disc_find(&disc, "default.xbe", &f) && f.size >= 0x180 &&
        nc_disc_read(&disc, &f, 0, head, f.size < sizeof head ? f.size : sizeof head)) {
        uint32_t base, cert;
        memcpy(&base, head + 0x104, 4);
        memcpy(&cert, head + 0x118, 4);
        uint64_t off = (uint64_t)cert - base;
        if (cert >= base && off + 0xB0 <= sizeof head && off + 0xB0 <= f.size) {
            uint32_t id, version;
            memcpy(&id, head + off + 8, 4);
            memcpy(&version, head + off + 0xAC, 4);
            snprintf(g_key, sizeof g_key, "%08X.%u", id, version);
        }
    }
    nc_disc_close(&disc);
}

// The dashboard's role: its own window, until it quits. Its log stays on standard error: the games it
// starts write "ombrix.log".
static int dashboard_main()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        nc_log(k_tag, "the program's path is unknown: %s", strerror(errno));
        return 1;
    }
    exe[n] = 0;
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        nc_log(k_tag, "%s", SDL_GetError());
        return 1;
    }
    // Fullscreen, as a console's menu is, unless the settings or the command line say fullscreen=0.
    const char *full = words_last_value(&g_words, "fullscreen=");
    bool fullscreen = !(full && strcmp(full, "0") == 0);
    nc_log(k_tag, "dashboard: %s window", fullscreen ? "a fullscreen" : "a plain");
    SDL_Window *w = create_window("ombrix", 1280, 720, SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI, fullscreen);
    if (!w) {
        nc_log(k_tag, "%s", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    int r = g_dash->run(w, exe);
    if (r != 0)
        error_box("The dashboard can't draw (no renderer or no font).", w);
    SDL_DestroyWindow(w);
    SDL_Quit();
    return r;
}

int game_main(int argc, char **argv, const DashFace *dash)
{
    g_dash = dash;
    int flags = app_usage_flags(argc, argv);
    if (flags >= 0)
        return flags;
    const char *data = cfg_data_dir();
    char ini[PATH_MAX];
    snprintf(ini, sizeof ini, "%sombrix.ini", data);
    struct stat st;
    if (stat(ini, &st) != 0) {
        char old[PATH_MAX];
        snprintf(old, sizeof old, "%smorvo.ini", data);
        rename(old, ini);
    }
    words_read_global(&g_words, ini);
    const char *disc = words_from_argv(&g_words, argc, argv);
    words_copy(&g_cmd, &g_words, g_words.ncfg, g_words.n);
    bool again = words_has(&g_words, "relaunch") || words_last_value(&g_words, "loadstate=");
    g_console = words_has(&g_words, "console");
    static char picked[PATH_MAX];
    if ((!disc || strcmp(disc, "none") == 0) && !g_console && words_has(&g_words, "pick")) {
        // The disc image from the file dialog; a cancel ends here.
        if (!g_dash->picker_file(picked, sizeof picked)) {
            nc_log(k_tag, "%s", T(135));
            error_box(T(135), nullptr);
            return 1;
        }
        if (!picked[0])
            return 0;
        disc = picked;
    }
    if ((!disc || strcmp(disc, "none") == 0) && !g_console)
        return dashboard_main();
    if (!g_console) {
        open_log(again);
        // A title polling for a missing file must not fill the log file. The terminal runner's standard
        // error stays whole: scripts read it line by line.
        nc_log_fold_on(true);
    }
    if (again)
        nc_log(k_tag, "---- started again (%s)", words_has(&g_words, "relaunch") ? "the title's relaunch" : "a state loaded");
    nc_log(k_tag, "ombrix " OMBRIX_VERSION " (based on Morvo), Linux, process %d", (int)getpid());
    if (!disc || strcmp(disc, "none") == 0) {
        fprintf(stderr, "usage: %s IMAGE [console] [option words] (%s --help: the option words)\n", argv[0], argv[0]);
        return 2;
    }

    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    uint32_t subsystems = SDL_INIT_GAMECONTROLLER | (g_console ? 0 : SDL_INIT_VIDEO);
    if (SDL_Init(subsystems) != 0) {
        if (!g_console) {
            char text[600];
            snprintf(text, sizeof text, "The window can't open: %s", SDL_GetError());
            message_box(text);
            return 1;
        }
        nc_log(k_tag, "no host gamepads: %s", SDL_GetError());
    }

    // The game process.
    snprintf(g_disc, sizeof g_disc, "%s", disc);
    g_disc_fd = nc_open(g_disc, O_RDONLY);
    if (g_disc_fd < 0) {
        int err = errno;
        nc_log(k_tag, "can't open the disc %s: %s", g_disc, strerror(err));
        // A boot that needs the disc says which file and why.
        nc_core_set_disc_error(g_disc, strerror(err));
    }
    read_key(g_disc_fd);
    char game_path[PATH_MAX];
    snprintf(game_path, sizeof game_path, "%sgames/%s.ini", data, g_key);
    UiCfg *game = (UiCfg *)calloc(1, sizeof(UiCfg)), *global = (UiCfg *)calloc(1, sizeof(UiCfg));
    if (!game || !global) {
        nc_log(k_tag, "out of memory");
        return 1;
    }
    cfg_load(game, game_path);
    if (words_merge_game(&g_words, game) > 0)
        nc_log(k_tag, "%d options of the game's (%s)", game->count, game_path);
    words_copy(&g_files_then, &g_words, 0, g_words.n - g_cmd.n);
    cfg_load(global, ini);
    im_resolve(&g_map, global, game);
    free(game);
    free(global);
    bool fullscreen;
    g_uncap = words_settle(&g_words, &fullscreen);
    // The in-game menu shows what the game runs with, and which command-line words still win.
    g_running = (UiCfg *)calloc(1, sizeof(UiCfg));
    g_overrides = (UiCfg *)calloc(1, sizeof(UiCfg));
    if (!g_running || !g_overrides) {
        nc_log(k_tag, "out of memory");
        return 1;
    }
    words_to_cfg(&g_words, g_running);
    words_to_cfg(&g_cmd, g_overrides);
    // The interface language; the console keeps the language its EEPROM holds unless "lang=" is given.
    i18n_set(words_last_value(&g_words, "ui.lang="));

    char hdd[PATH_MAX];
    const char *hdd_word = words_last_value(&g_words, "hdd=");
    snprintf(hdd, sizeof hdd, "%s", hdd_word ? hdd_word : data);
    if (!hdd_word)
        snprintf(hdd, sizeof hdd, "%shdd", data);
    // The game's saves go there: a folder that can't take them stops the start, instead of saves that
    // fail one by one without a word.
    if (const char *why = hdd_refusal(hdd)) {
        char text[PATH_MAX + 256];
        snprintf(text, sizeof text, "The hard-disk folder %s can't be used: %s.", hdd, why);
        message_box(text);
        return 1;
    }
    if (!nc_io_set_hdd_root(hdd))
        nc_log(k_tag, "hard-disk folder %s: too long, %s kept", hdd, nc_io_hdd_root());
    char hle[PATH_MAX + 8];
    snprintf(hle, sizeof hle, "%s/../hle", hdd);
    mkdir(hle, 0755);
    // The GPU front end decodes the game's push buffer, into caches beside the hard disk, unless the
    // environment says otherwise.
    if (!nc_settings()->morvo_hle_mode)
        nc_settings_edit()->morvo_hle_mode = "replace";
    if (!nc_settings()->morvo_native_base)
        nc_settings_set_text(&nc_settings_edit()->morvo_native_base, hle);

    NcOptions opts;
    nc_options_init(&opts);
    for (int i = 0; i < g_words.n; i++) {
        const char *w = g_words.w[i];
        if (!w[0] || nc_option(&opts, w))
            continue;
        if (!app_word(w))
            nc_log(k_tag, "unknown option word %s: ignored", w);
    }
    nc_options_apply(&opts);
    present_words(&opts);
    const char *mask = nc_settings()->nc_pad_mask, *pads = nc_settings()->nc_pads;
    g_fixed_ports = (mask && mask[0]) || (pads && pads[0]);
    if (g_fixed_ports)
        nc_log(k_tag, "controller ports as the pads word or the environment gives them");
    // The mods folders beside the executable and in the data folder give the core its manifest.
    nc_win_mods_prepare(cfg_exe_dir(), data, g_disc_fd, g_words.w, g_words.n);
    nc_log(k_tag, "native core: disc %s, hdd %s%s", g_disc, nc_io_hdd_root(), g_uncap ? ", frame rate uncapped" : "");

    if (!g_console && !open_window(fullscreen)) {
        char text[600];
        snprintf(text, sizeof text, "The window can't open: %s", SDL_GetError());
        message_box(text);
        return 1;
    }
    if (g_nw.sdl) {
        nc_present_init();
        SDL_DisplayMode mode;
        int display = SDL_GetWindowDisplayIndex(g_nw.sdl);
        nc_vsync_start(display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0
                           ? (uint32_t)mode.refresh_rate
                           : 0);
    }
    nc_auto_init(data, save_state, load_state);
    if (!nc_core_fault_install(&g_core.vm)) {
        nc_log(k_tag, "the fault handler can't be installed");
        return 1;
    }
    // Gamepads present at start are plugged from the console's first moment, as on the console.
    pads_start(PADS_PLAYERS);
    pads_follow();

    nc_audio_init();   // SDL's audio starts on the main thread; the APU opens its device during boot

    pthread_t thread;
    int r = nc_thread_start(&thread, "vcpu", core_thread, nullptr, APP_CORE_STACK, 0);
    if (r != 0) {
        nc_log(k_tag, "the core thread can't start: %s", strerror(r));
        return 1;
    }
    nc_win_thread_name("window");
    main_loop();
}
