// Dashboard widgets, immediate-mode: a scrolling list with keyboard, gamepad and mouse selection; option
// rows that show and step one settings key (of the game's file in per-game mode, where a missing key means
// the global setting); the screen header with its clock; the hint bar and button glyphs; the box-art card;
// and the modal yes/no question. They read the frame's input block in D and keep each list's selection and
// scroll in the slots of the screen on top of the stack.
//
// Threads: the UI thread only.
#pragma once

#include <cstdint>

// ui_text's faces and alignments, and the dashboard's text colours.
#define FACE_REGULAR 0
#define FACE_BOLD 1
#define ALIGN_LEFT 0
#define ALIGN_CENTRE 1
#define ALIGN_RIGHT 2
#define COL_BRIGHT 0xffeafff2u
#define COL_DIM 0xff90b09au

struct SDL_Texture;
struct LibEntry;

struct DashList {
    float x, y, w, h;
    float row_h;
    int count;         // rows added so far this frame; the next row's index
    int *selection;    // the top screen's slot in D
    int *scroll;       // index of the first visible row
    int visible;       // whole rows that fit
    bool active;       // no question is open
};

void list_begin(DashList *l, float x, float y, float w, float h, float row_h);
bool list_row(DashList *l, const char *label, const char *value, int *adjust);
bool list_row_icon(DashList *l, SDL_Texture *image, const char *title, const char *subtitle, const char *right,
                   int *adjust);
bool list_selected(const DashList *l);
void list_end(DashList *l);

// Option rows. In the in-game menu (D.running set) a row shows the value in effect (the command line's
// while the user has not stepped it), and a row whose stored value no longer is what the game runs with
// and only applies at its next start is marked " *" and counted in D.pending.
void opt_choice(DashList *l, int label, const char *key, const char *const *values, const char *const *labels,
                int count, const char *def);
void opt_bool(DashList *l, int label, const char *key, int def);
void opt_int(DashList *l, int label, const char *key, int min, int max, int step, int def, const char *suffix);
void opt_videoflag(DashList *l, int label, uint32_t bit);

// The footer of a settings page: "* Applies when the game starts again." in the in-game menu when a row is
// marked, the plain line in the dashboard when always is true.
void draw_next_start_note(bool always);
// For tests: every row's label and shown value (or subtitle) as the rows are drawn (null: none).
typedef void (*DashRowSpy)(const char *label, const char *value);
void list_set_spy(DashRowSpy spy);

void draw_header(const char *title, const char *subtitle);
void draw_hints(const char *accept, const char *back, const char *del, const char *tab);
void draw_button_glyph(float x, float y, int index, float size);
void draw_card(LibEntry *game, float x, float y, float w, float h, bool selected, float alpha);
void draw_ask();
// Centres text on x in lines no wider than max_w, line_h apart from y down, at most max_lines (the last cut
// with "..."); draws only when draw is true. Returns the number of lines.
int draw_wrapped(float x, float y, const char *text, float size, uint32_t colour, float max_w, float line_h,
                 int max_lines, bool draw);
// The toast of dash_toast while it lasts, at the bottom of the screen.
void draw_toast();
