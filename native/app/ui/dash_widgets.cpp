// Dashboard widgets: lists, option rows, header, hints, button glyphs, cards and the question.
#include "native/app/ui/dash_widgets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "native/app/ui/dash.h"
#include "native/app/ui/i18n.h"
#include "native/app/ui/dash_settings.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"

#define COL_ACCENT 0xff7affd8u
#define COL_GREEN 0xff2af08cu

#define VIDEO_DEFAULT 0x80000u   // 480p on

// One button in two looks: letter is drawn on a coloured disc for a pad, cap on a key shape for
// the keyboard. The table order is the argument order of draw_hints: accept, back, del, tab.
struct Glyph { const char *letter; uint32_t colour; const char *cap; };
static const Glyph k_glyphs[4] = {
    {"A", 0xff2cc85e, "Enter"}, {"B", 0xff303ae0, "Esc"}, {"X", 0xffe87c30, "Del"}, {"Y", 0xff20c0f0, "Tab"},
};

// Replaces whatever alpha rgb carried. a is clamped to 0..1, so the shifted byte cannot overflow:
// 0.5 gives 127, or 0x7f.
static uint32_t with_alpha(uint32_t rgb, float a)
{
    float c = a < 0 ? 0 : a > 1 ? 1 : a;
    return (rgb & 0xffffffu) | (uint32_t)(255 * c) << 24;
}

// The right and bottom edges are excluded, so a point on the border of two stacked rows belongs to
// the lower one alone.
static bool inside(float px, float py, float x, float y, float w, float h)
{
    return px >= x && px < x + w && py >= y && py < y + h;
}

// Starts a list that is rebuilt every frame: list_begin, then one call per row, then list_end.
// Selection and scroll live in D under the current screen's stack position, so they outlast the
// DashList. Only whole rows count as visible: a height of 300 with rows of 64 gives 4. While a
// question is open the list is inactive; it still draws but ignores input.
void list_begin(DashList *l, float x, float y, float w, float h, float row_h)
{
    int top = dash_top();
    *l = {x, y, w, h, row_h, 0, &D.selection[top], &D.scroll[top], (int)(h / row_h), D.question == nullptr};
    ui_round(x - 14, y - 14, w + 28, h + 28, 14, 0xd8051608);
    ui_round_outline(x - 14, y - 14, w + 28, h + 28, 14, 1.5f, 0x592af08c);
    // Stays in force for the rows that follow until list_end lifts it.
    ui_clip(x - 12, y - 4, w + 24, h + 8);
}

// Speaks of the row added last, whose number is count - 1, so it must be asked right after that
// row and before the next.
bool list_selected(const DashList *l)
{
    return l->count > 0 && *l->selection == l->count - 1;
}

// The steps every row shares: adjust, hover, highlight, activation. Returns the row's top y, or NAN for a
// row out of view (which draws nothing but can still be activated by accept).
static float row_common(DashList *l, int *adjust, bool *activated)
{
    int n = l->count++;
    bool sel = *l->selection == n;
    // Written for every row, even an inactive or hidden one, so callers get 0 rather than a stale
    // step.
    if (adjust)
        *adjust = sel && l->active ? (D.left ? -1 : D.right ? 1 : 0) : 0;
    if (n < *l->scroll || n >= *l->scroll + l->visible) {
        *activated = l->active && sel && D.accept;   // the selection may lie out of view after a wheel turn
        return NAN;
    }
    float y = l->y + (float)(n - *l->scroll) * l->row_h;
    bool over = inside(D.mouse_x, D.mouse_y, l->x, y, l->w, l->row_h);
    // Hover selects only in a frame where the pointer moved; otherwise a resting mouse would take
    // the selection back from the keys.
    if (D.moved && l->active && over) {
        *l->selection = n;
        sel = true;
    }
    if (sel) {
        // Swings between 0.5 and 1, so the fill's alpha pulses between 0.11 and 0.22.
        float p = 0.75f + 0.25f * sinf(4 * (float)ui_anim_time());
        ui_round(l->x - 6, y + 3, l->w + 12, l->row_h - 6, 8, with_alpha(0x2af08c, 0.22f * p));
        ui_round_outline(l->x - 6, y + 3, l->w + 12, l->row_h - 6, 8, 2, with_alpha(0x7affd8, 0.8f * p));
        ui_rect(l->x - 6, y + 9, 4, l->row_h - 18, COL_ACCENT);
    }
    *activated = l->active && ((sel && D.accept) || (over && D.click));
    return y;
}

static DashRowSpy g_spy;   // tests only

void list_set_spy(DashRowSpy spy)
{
    g_spy = spy;
}

bool list_row(DashList *l, const char *label, const char *value, int *adjust)
{
    // Comes before the visibility test, so rows scrolled out of view are reported as well. Rows
    // without a value are not.
    if (g_spy && value)
        g_spy(label, value);
    // Taken before row_common raises the count. The selection is compared again afterwards, since
    // hovering may just have moved it to this row.
    int n = l->count;
    bool activated;
    float y = row_common(l, adjust, &activated);
    if (std::isnan(y))
        return activated;
    bool sel = *l->selection == n;
    float x = l->x, w = l->w, ty = y + (l->row_h - 26) / 2 - 2;
    int face = sel ? FACE_BOLD : FACE_REGULAR;
    uint32_t colour = sel ? COL_BRIGHT : COL_DIM;
    if (!value) {
        ui_text_fit(x + 12, ty, label, 26, face, colour, ALIGN_LEFT, w - 24);
        return activated;
    }
    ui_text_fit(x + 12, ty, label, 26, face, colour, ALIGN_LEFT, 0.55f * w);
    if (sel && adjust) {
        ui_text(x + w - 12, ty, ">", 26, FACE_BOLD, COL_ACCENT, ALIGN_RIGHT);
        // The value's drawn width places the left arrow: the value ends 34 from the right edge and
        // "<" ends 8 before the value begins.
        float vw = ui_text_fit(x + w - 34, ty, value, 26, FACE_BOLD, COL_ACCENT, ALIGN_RIGHT, 0.4f * w);
        ui_text(x + w - 12 - 30 - vw, ty, "<", 26, FACE_BOLD, COL_ACCENT, ALIGN_RIGHT);
        // An arrow click steps the value and is used up, so it does not also activate the row.
        if (l->active && D.click && D.mouse_y >= y && D.mouse_y < y + l->row_h && D.mouse_x > x + 0.55f * w) {
            *adjust = D.mouse_x > x + w - 40 ? 1 : -1;
            // The value side starts at 55% of the width, and its last 40 units step forward while
            // the rest steps back. In a row 500 wide, a click at 470 gives 1 and one at 300 gives
            // -1.
            D.click = 0;
            // row_common already counted the click as an activation; this recomputes it from
            // accept alone.
            activated = l->active && D.accept;
        }
    } else {
        ui_text_fit(x + w - 12, ty, value, 26, FACE_REGULAR, sel ? COL_ACCENT : COL_GREEN, ALIGN_RIGHT, 0.42f * w);
    }
    return activated;
}

// Steps reach adjust as in list_row, but no arrows are drawn and a click activates the row instead
// of stepping it.
bool list_row_icon(DashList *l, SDL_Texture *image, const char *title, const char *subtitle, const char *right,
                   int *adjust)
{
    if (g_spy && subtitle)
        g_spy(title, subtitle);
    int n = l->count;
    bool activated;
    float y = row_common(l, adjust, &activated);
    if (std::isnan(y))
        return activated;
    bool sel = *l->selection == n;
    // A row 64 high gets a box of 50 with a picture of 46 inside.
    float x = l->x, w = l->w, rh = l->row_h, s = rh - 14;
    ui_round(x + 6, y + 7, s, s, 6, 0xff06240c);
    if (image)
        ui_image(image, x + 8, y + 9, s - 4, s - 4, 1);
    // With a subtitle the title moves up to share the height: in a row of 64 they start about 10
    // and 35 below its top.
    float ty = subtitle ? y + 0.16f * rh : y + (rh - 26) / 2 - 2;
    ui_text_fit(x + s + 22, ty, title, 26, sel ? FACE_BOLD : FACE_REGULAR, sel ? COL_BRIGHT : COL_DIM, ALIGN_LEFT,
                w - s - 200);
    if (subtitle)
        ui_text_fit(x + s + 22, y + 0.55f * rh, subtitle, 18, FACE_REGULAR, COL_DIM, ALIGN_LEFT, w - s - 200);
    if (right)
        ui_text(x + w - 12, y + (rh - 22) / 2, right, 22, FACE_REGULAR, COL_GREEN, ALIGN_RIGHT);
    return activated;
}

// Selection keys are handled here because wrapping needs the row count, which is known once all
// rows were added. The rows are already drawn by then, so a move shows in the next frame. An empty
// list keeps its selection and scroll.
void list_end(DashList *l)
{
    ui_unclip();
    int count = l->count;
    if (count == 0)
        return;
    int &sel = *l->selection, &scroll = *l->scroll;
    bool wheel_only = false;
    if (l->active) {
        // Adding count - 1 steps back without going negative: with 10 rows, up from row 0 gives 9
        // and down from 9 gives 0.
        if (D.up)
            sel = (sel + count - 1) % count;
        else if (D.down)
            sel = (sel + 1) % count;
        if (D.wheel != 0 && inside(D.mouse_x, D.mouse_y, l->x, l->y, l->w, l->h)) {
            scroll -= (int)D.wheel;
            wheel_only = !D.up && !D.down;
        }
    }
    // The list may have shrunk since the selection was stored: 5 in a list of 3 rows becomes 2.
    if (sel >= count)
        sel = count - 1;
    if (sel < 0)
        sel = 0;
    if (!wheel_only) {
        if (sel < scroll)
            scroll = sel;
        // Scrolls just far enough to make the selection the last visible row: row 9 with 4 visible
        // gives scroll 6.
        if (sel >= scroll + l->visible)
            scroll = sel - l->visible + 1;
    }
    // 10 rows with 4 visible can scroll by at most 6; a list that fits stays at 0.
    int max_scroll = count > l->visible ? count - l->visible : 0;
    scroll = scroll < 0 ? 0 : scroll > max_scroll ? max_scroll : scroll;
    if (count > l->visible) {
        // The thumb's share of the track is the visible share of the rows: 4 of 10 on a height of
        // 300 gives 120. The remaining 180 are spread over 6 scroll steps, 30 each. The enclosing
        // test keeps that divisor above zero.
        float th = (float)l->visible * l->h / (float)count;
        ui_round(l->x + l->w + 6, l->y, 4, l->h, 2, 0x262af08c);
        ui_round(l->x + l->w + 6, l->y + (float)scroll * (l->h - th) / (float)(count - l->visible), 4, th, 2,
                 0xcc2af08c);
    }
}

// ---- option rows

static UiCfg *store()
{
    // The file the option rows write to. In per-game mode a key missing here falls back to the
    // global file.
    return D.per_game ? &D.game_cfg : &D.global;
}

// The command line's word for key while it still wins over the files (in the in-game menu), else null.
static const char *override_of(const char *key)
{
    return D.overrides ? cfg_get(D.overrides, key) : nullptr;
}

// The row's own value: the command line's while it is in effect, else the stored one.
static const char *own_value(const char *key)
{
    const char *ov = override_of(key);
    return ov ? ov : cfg_get(store(), key);
}

// The user stepped the row: the stored value is what counts from now on.
static void touched(const char *key)
{
    // Without this, own_value would go on returning the command line's word and hide the value
    // just stored.
    if (D.overrides)
        cfg_unset(D.overrides, key);
}

// Settings a running game takes up as soon as the menu closes; every other one waits for its next start.
static bool applies_at_once(const char *key)
{
    // These tables merely decide whether a row can get the star; listing a key here does not make
    // a running game take it up. Names in the first table must match whole, those in the second
    // match any key that begins with them.
    static const char *const k_keys[] = {"aspect", "fxaa", "upscale", "crt", "volume", "showfps", "mutebg",
                                         "deadzone", "rumble", "gamedir", "covers"};
    static const char *const k_prefixes[] = {"map.", "pad.", "hk.", "ui."};
    for (const char *k : k_keys)
        if (strcmp(key, k) == 0)
            return true;
    for (const char *p : k_prefixes)
        if (strncmp(key, p, strlen(p)) == 0)
            return true;
    return false;
}

// In the in-game menu: the value key will have at the game's next start differs from the one it runs
// with now, in the bits of mask for a hexadecimal flags value (0: the whole text).
static bool pending(const char *key, const char *def, uint32_t mask)
{
    // D.running is unset outside the in-game menu, so no row is marked there.
    if (!D.running || applies_at_once(key))
        return false;
    // Looked up in order of precedence: command line, the game's file, the global file, then the
    // default.
    const char *next = override_of(key);
    if (!next)
        next = cfg_get(&D.game_cfg, key);
    if (!next)
        next = cfg_get(&D.global, key);
    const char *now = cfg_get(D.running, key);
    next = next ? next : def;
    now = now ? now : def;
    // Rows that share one flags value compare their own bit. With 0x80010 next and 0x80000 now,
    // the row of bit 0x10 is pending and the row of bit 0x80000 is not.
    if (mask)
        return ((strtoul(next, nullptr, 16) ^ strtoul(now, nullptr, 16)) & mask) != 0;
    return strcmp(next, now) != 0;
}

// shown with the mark of a pending row.
static const char *marked(const char *shown, bool mark)
{
    if (!mark)
        return shown;
    // Tells draw_next_start_note that a starred row exists, so the note has to be drawn after the
    // rows.
    D.pending = 1;
    static char buf[4][320];
    static int next;
    // Four buffers are used in turn; a returned text stays intact until the fourth further call
    // overwrites it.
    char *out = buf[next++ & 3];
    snprintf(out, sizeof buf[0], "%s *", shown);
    return out;
}

// In the in-game menu the note explains the star and appears only if a row set D.pending. In the
// dashboard there are no stars, and the caller decides through always.
void draw_next_start_note(bool always)
{
    float h = ui_h();
    if (D.running && D.pending) {
        char note[300];
        snprintf(note, sizeof note, "* %s", T(131));
        ui_text(74, h - 82, note, 18, FACE_REGULAR, COL_ACCENT, ALIGN_LEFT);
    }
    else if (!D.running && always)
        ui_text(74, h - 82, T(131), 18, FACE_REGULAR, COL_DIM, ALIGN_LEFT);
}

// The shown text of a row whose own value is missing in per-game mode.
static const char *use_global(const char *shown)
{
    static char buf[4][300];
    static int next;
    // Has its own ring of buffers, so the result can be passed to marked, which copies it into
    // another.
    char *out = buf[next++ & 3];
    snprintf(out, sizeof buf[0], "%s (%s)", T(18), shown);
    return out;
}

// Activating a row counts as a step forward, so values can be cycled with accept alone.
static int step_of(bool activated, int adjust)
{
    return activated ? 1 : adjust;
}

// Returns -1 for null or an unknown value; if a value is listed twice, the last position wins.
static int index_of(const char *v, const char *const *values, int count)
{
    int m = -1;
    for (int i = 0; v && i < count; i++)
        if (!strcmp(values[i], v))
            m = i;
    return m;
}

void opt_choice(DashList *l, int label, const char *key, const char *const *values, const char *const *labels,
                int count, const char *def)
{
    const char *own = own_value(key);
    const char *global = cfg_get(&D.global, key);
    bool per_game = D.per_game;
    // A stored value that is not in the list shows the default's label; if the default is not
    // listed either, the raw text is shown.
    auto label_of = [&](const char *v) -> const char * {
        int i = index_of(v, values, count);
        if (i >= 0)
            return labels[i];
        int d = index_of(def, values, count);
        if (d >= 0)
            return labels[d];
        return v ? v : def ? def : "";
    };
    const char *shown;
    if (per_game && !own)
        shown = use_global(label_of(global ? global : def));
    else
        shown = label_of(own ? own : def);
    int adjust = 0;
    bool act = list_row(l, T(label), marked(shown, pending(key, def, 0)), &adjust);
    int step = step_of(act, adjust);
    // count is checked too because the wrap below would otherwise divide by zero in global mode.
    if (!step || count <= 0)
        return;
    touched(key);
    int m = index_of(per_game ? own : own ? own : def, values, count);
    int n = per_game ? count + 1 : count;
    // Per game, position 0 means "use the global value" and the listed values follow from 1. With
    // 3 values there are 4 positions: unset is m = -1, so pos 0, and a step left wraps to 3, which
    // stores values[2]. In global mode an unknown value steps from the first entry.
    int pos = per_game ? m + 1 : (m < 0 ? 0 : m);
    // % keeps the sign of a negative operand, so n is added before the second %: -1 of 4 gives 3.
    pos = ((pos + step) % n + n) % n;
    // Removing the key, rather than copying the global value, lets the game follow later changes
    // of the global file.
    if (per_game && pos == 0)
        cfg_unset(store(), key);
    else
        cfg_set(store(), key, values[per_game ? pos - 1 : pos]);
}

static bool is_on(const char *v)
{
    return strcmp(v, "0") != 0;
}

// Per game the row has three states: on, off and unset. With the global value on, steps to the
// right go from unset to "0", then "1", then back to unset.
void opt_bool(DashList *l, int label, const char *key, int def)
{
    const char *own = own_value(key);
    const char *global = cfg_get(&D.global, key);
    bool fallback = global ? is_on(global) : def != 0;
    const char *shown;
    if (D.per_game && !own)
        shown = use_global(fallback ? T(15) : T(16));
    else
        shown = (own ? is_on(own) : def != 0) ? T(15) : T(16);
    int adjust = 0;
    bool act = list_row(l, T(label), marked(shown, pending(key, def ? "1" : "0", 0)), &adjust);
    int step = step_of(act, adjust);
    if (!step)
        return;
    touched(key);
    if (own) {
        bool c = is_on(own);
        if (D.per_game && ((c && step > 0) || (!c && step < 0)))
            cfg_unset(store(), key);
        else
            cfg_set(store(), key, c ? "0" : "1");
    } else {
        // With no own value, the first step stores the opposite of what is in effect now, so it
        // visibly changes something.
        cfg_set(store(), key, fallback ? "0" : "1");
    }
}

// Reacts to left and right alone; the activation is ignored because a number has no natural next
// value to wrap to. A step on an unset per-game value starts from the global one and stores the
// result in the game's file.
void opt_int(DashList *l, int label, const char *key, int min, int max, int step, int def, const char *suffix)
{
    static char buf[4][32];
    static int next;
    const char *own = own_value(key);
    const char *global = cfg_get(&D.global, key);
    char *text = buf[next++ & 3];
    const char *shown = text;
    if (D.per_game && !own) {
        snprintf(text, sizeof buf[0], "%d%s", global ? atoi(global) : def, suffix ? suffix : "");
        shown = use_global(text);
    } else if (own) {
        snprintf(text, sizeof buf[0], "%s%s", own, suffix ? suffix : "");
    } else {
        snprintf(text, sizeof buf[0], "%d%s", def, suffix ? suffix : "");
    }
    char def_text[16];
    snprintf(def_text, sizeof def_text, "%d", def);
    int adjust = 0;
    list_row(l, T(label), marked(shown, pending(key, def_text, 0)), &adjust);
    if (!adjust)
        return;
    touched(key);
    // Summed in 64 bits so a value near the int limits cannot overflow before it is clamped. With
    // a maximum of 100, 98 plus a step of 5 stores 100. There is no wrapping.
    int64_t cur = own ? atoi(own) : global ? atoi(global) : def;
    int64_t v = cur + (int64_t)adjust * step;
    v = v < min ? min : v > max ? max : v;
    cfg_set_int(store(), key, (int)v);
}

// Several rows can share the one "video" value, each owning a bit. The first change in per-game
// mode stores the whole number, global bits included, so from then on the game no longer follows
// the global file for the other bits either.
void opt_videoflag(DashList *l, int label, uint32_t bit)
{
    const char *own = own_value("video");
    const char *global = cfg_get(&D.global, "video");
    uint32_t val = own ? (uint32_t)strtoul(own, nullptr, 16) : global ? (uint32_t)strtoul(global, nullptr, 16)
                                                                      : VIDEO_DEFAULT;
    const char *onoff = (val & bit) ? T(15) : T(16);
    const char *shown = D.per_game && !own ? use_global(onoff) : onoff;
    char def_text[16];
    snprintf(def_text, sizeof def_text, "0x%x", (unsigned)VIDEO_DEFAULT);
    int adjust = 0;
    bool act = list_row(l, T(label), marked(shown, pending("video", def_text, bit)), &adjust);
    if (!step_of(act, adjust))
        return;
    touched("video");
    char text[16];
    // Flips this row's bit and keeps the rest: 0x80000 with bit 0x10 becomes 0x80010. Either
    // direction flips, as there are just two states.
    snprintf(text, sizeof text, "0x%x", val ^ bit);
    cfg_set(store(), "video", text);
}

// ---- header, hints, glyphs

void draw_header(const char *title, const char *subtitle)
{
    float w = ui_w();
    ui_glow(110, 62, 120, 0x3f2af08c);
    ui_text(60, 30, title, 46, FACE_BOLD, COL_ACCENT, ALIGN_LEFT);
    if (subtitle)
        ui_text(62, 82, subtitle, 20, FACE_REGULAR, COL_DIM, ALIGN_LEFT);
    ui_rect_hgrad(60, 110, w - 120, 2, 0xe52af08c, 0x002af08c);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char clock[8];
    snprintf(clock, sizeof clock, "%02d:%02d", tm.tm_hour, tm.tm_min);
    ui_text(w - 60, 40, clock, 30, FACE_BOLD, COL_GREEN, ALIGN_RIGHT);
}

void draw_button_glyph(float x, float y, int index, float size)
{
    // The mask keeps any index inside the four entries.
    const Glyph &g = k_glyphs[index & 3];
    if (D.pad_glyphs) {
        float cx = x + size / 2, cy = y + size / 2;
        ui_circle(cx, cy, size / 2, g.colour);
        ui_glow(cx, cy, size, with_alpha(g.colour, 0.35f * (float)(g.colour >> 24) / 255.0f));
        ui_text(cx, y + 0.06f * size, g.letter, 0.8f * size, FACE_BOLD, COL_BRIGHT, ALIGN_CENTRE);
        return;
    }
    float f = 0.62f * size;
    float nw = ui_text_width(g.cap, f, FACE_BOLD);
    // The key shape grows with its text: at size 30 the padding is 18 in all.
    float cw = nw + 0.6f * size;
    ui_round(x, y + 0.08f * size, cw, 0.84f * size, 5, 0xe5eafff2);
    ui_text(x + cw / 2, y + 0.16f * size, g.cap, f, FACE_BOLD, 0xff000000, ALIGN_CENTRE);
}

void draw_hints(const char *accept, const char *back, const char *del, const char *tab)
{
    const char *texts[4] = {accept, back, del, tab};
    float x = 60, y = ui_h() - 58;
    for (int i = 0; i < 4; i++) {
        if (!texts[i])
            continue;
        draw_button_glyph(x, y, i, 30);
        // Has to agree with the widths in draw_button_glyph at size 30: the disc is 30 and the key
        // shape is text at 18.6 plus 18. Both leave a gap of 10 before the hint's text.
        float g = D.pad_glyphs ? 40 : ui_text_width(k_glyphs[i].cap, 18.6f, FACE_BOLD) + 28;
        float tw = ui_text(x + g, y + 3, texts[i], 22, FACE_REGULAR, COL_BRIGHT, ALIGN_LEFT);
        x += g + tw + 34;
    }
}

// ---- card

void draw_card(LibEntry *game, float x, float y, float w, float h, bool selected, float a)
{
    // The glow goes first so that the card covers its middle. Every colour and picture takes a,
    // which fades the card as a whole.
    if (selected)
        ui_glow(x + w / 2, y + h / 2, 1.1f * w, with_alpha(0x2af08c, 0.35f * a));
    ui_round(x, y, w, h, 10, with_alpha(0x07260e, a));
    SDL_Texture *cover = lib_cover(game);
    if (cover) {
        ui_image(cover, x + 4, y + 4, w - 8, h - 8, a);
    } else {
        ui_rect_grad(x + 4, y + 4, w - 8, h - 8, with_alpha(0x0a521e, a), with_alpha(0x031406, a));
        // Without a cover the card is made up from the icon, or a large "X" if there is none, with
        // the name below. A cover is drawn without the name.
        SDL_Texture *icon = lib_icon(game);
        if (icon)
            ui_image(icon, x + w / 2 - 0.31f * w, y + 0.16f * h, 0.62f * w, 0.62f * w, a);
        else
            ui_text(x + w / 2, y + 0.3f * h, "X", 0.434f * w, FACE_BOLD, with_alpha(0x2af08c, a), ALIGN_CENTRE);
        ui_text_fit(x + w / 2, y + h - 52, game->game.name, 17, FACE_BOLD, with_alpha(0xeafff2, a), ALIGN_CENTRE,
                    w - 14);
    }
    ui_round_outline(x, y, w, h, 10, selected ? 3 : 1, with_alpha(selected ? 0x7affd8 : 0x127a3e, a));
}

// ---- toast

void draw_toast()
{
    if (!D.toast[0] || ui_time() >= D.toast_until)
        return;
    float w = ui_w(), h = ui_h();
    // A toast wider than the canvas takes more lines (up to three), growing upwards.
    float tw = fminf(ui_text_width(D.toast, 22, FACE_REGULAR), w - 160) + 40;
    // A first pass that only counts lines, since the box must be sized before the text goes on top
    // of it. Size, width and line limit must equal those of the drawing pass, or the box would not
    // fit.
    int lines = draw_wrapped(w / 2, 0, D.toast, 22, COL_BRIGHT, tw - 40, 30, 3, false);
    // The bottom edge stays put: on a height of 720, one line spans 600 to 644 and three lines
    // span 540 to 644.
    float extra = 30.0f * (float)(lines - 1), top = h - 120 - extra;
    ui_round((w - tw) / 2, top, tw, 44 + extra, 22, 0xf0083010);
    ui_round_outline((w - tw) / 2, top, tw, 44 + extra, 22, 1.5f, 0xff2af08c);
    draw_wrapped(w / 2, top + 10, D.toast, 22, COL_BRIGHT, tw - 40, 30, 3, true);
}

// ---- question

int draw_wrapped(float x, float y, const char *text, float size, uint32_t colour, float max_w, float line_h,
                 int max_lines, bool draw)
{
    int lines = 0;
    for (const char *p = text; *p && lines < max_lines; lines++) {
        while (*p == ' ')
            p++;
        // The last permitted line takes all the remaining text, and ui_text_fit has to fit it into
        // max_w.
        size_t n = lines + 1 < max_lines ? dash_line_break(p, size, max_w) : strlen(p);
        if (draw) {
            char line[512];
            snprintf(line, sizeof line, "%.*s", (int)n, p);
            ui_text_fit(x, y + (float)lines * line_h, line, size, FACE_REGULAR, colour, ALIGN_CENTRE, max_w);
        }
        p += n;
    }
    return lines;
}

// Takes input while the lists beneath are inactive, and has to be drawn after them so that its
// dimming layer covers them.
void draw_ask()
{
    if (!D.question)
        return;
    float w = ui_w(), h = ui_h();
    ui_rect(0, 0, w, h, 0xaa000000);
    ui_glow(w / 2, h / 2, 496, 0x2d2af08c);
    float bx = (w - 620) / 2, by = (h - 230) / 2;
    ui_round(bx, by, 620, 230, 18, 0xf4061c0a);
    ui_round_outline(bx, by, 620, 230, 18, 2, COL_GREEN);
    // A short question in one bold line; a longer one (a failure's reason) in up to three plain lines.
    if (ui_text_width(D.question, 26, FACE_BOLD) <= 580)
        ui_text_fit(w / 2, by + 50, D.question, 26, FACE_BOLD, COL_BRIGHT, ALIGN_CENTRE, 580);
    else
        draw_wrapped(w / 2, by + 24, D.question, 22, COL_BRIGHT, 580, 30, 3, true);
    // Two buttons 220 wide in a box of 620: margins of 70 and a gap of 40 between them.
    const float bxs[2] = {bx + 70, bx + 330};   // yes, no
    const int texts[2] = {13, 14};
    // A local copy, so a click on a button can count as accept without changing D.accept.
    bool accept = D.accept;
    for (int i = 0; i < 2; i++) {
        if (inside(D.mouse_x, D.mouse_y, bxs[i], by + 130, 220, 56)) {
            if (D.moved || D.click)
                D.question_yes = i == 0;
            if (D.click)
                accept = true;
        }
    }
    // With two buttons, either arrow moves to the other one.
    if (D.left || D.right)
        D.question_yes = !D.question_yes;
    for (int i = 0; i < 2; i++) {
        bool chosen = (i == 0) == (D.question_yes != 0);
        ui_round(bxs[i], by + 130, 220, 56, 28, chosen ? 0xff129a3c : 0xff083a14);
        ui_round_outline(bxs[i], by + 130, 220, 56, 28, 2, chosen ? COL_ACCENT : 0xff127a3e);
        ui_text(bxs[i] + 110, by + 142, T(texts[i]), 28, FACE_BOLD, COL_BRIGHT, ALIGN_CENTRE);
    }
    if (accept) {
        // The question is cleared before its action runs, so an action that asks a new question
        // does not have it wiped afterwards. Answering no closes the box with no action, and the
        // choice is left on no.
        DashAction action = D.question_yes ? D.question_action : nullptr;
        D.question = nullptr;
        D.question_action = nullptr;
        D.question_yes = 0;
        if (action)
            action(&D);
    } else if (D.back) {
        D.question = nullptr;
        D.question_action = nullptr;
        D.question_yes = 0;
    }
}
