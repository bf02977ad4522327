// Drawing layer over SDL2's 2D renderer.
#include "native/app/ui/ui.h"

#include <SDL2/SDL.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

#define UI_ATLAS 2048
#define UI_GLOW 128
#define UI_FACES 8              // regular, bold and up to six fallbacks
#define UI_CACHE 8192           // glyph cache slots; a full table is cleared as a whole
#define UI_CANVAS_H 720.0f
#define UI_CANVAS_MIN_W 960.0f
#define UI_RIM 36               // points on a rounded rectangle's rim, 9 per corner
// 508 bytes, three dots and the terminating zero fill the 512-byte buffer in ui_text_fit exactly.
#define UI_FIT_KEEP 508         // bytes of a text kept before its "..."

// info points into data, so the font's bytes have to stay allocated for as long as the face is
// used. data is null in a slot that borrows another slot's bytes.
struct UiFace {
    stbtt_fontinfo info;
    unsigned char *data;
    bool loaded;
};

// x, y, w and h are the glyph's rectangle in the atlas. xoff and yoff lead from the pen and the
// top of the line to the bitmap's corner. All of them, and advance, are in output pixels, not
// canvas units.
struct UiGlyph {
    uint32_t key;               // 0 = empty
    uint16_t x, y, w, h;
    int16_t xoff, yoff;
    float advance;
};
static_assert(sizeof(UiGlyph) == 20, "a cache slot is 20 bytes");

// The interface's own face, from the program's font folder or the system's (Debian's fonts-play).
static const char *const k_regular[] = {"Play-Regular.ttf", "/usr/share/fonts/truetype/play/Play-Regular.ttf"};
static const char *const k_bold[] = {"Play-Bold.ttf", "/usr/share/fonts/truetype/play/Play-Bold.ttf"};
// The order matters: glyph() takes the first of these faces that has the character.
static const char *const k_fallback_fonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",   // symbols and scripts Play lacks
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",   // Hangul, which the face above lacks
};

static struct UiState {
    SDL_Window *window;
    SDL_Renderer *renderer;
    SDL_Texture *atlas;
    SDL_Texture *glow;
    UiFace faces[UI_FACES];
    int face_count;
    UiGlyph glyphs[UI_CACHE];
    // The next free spot in the atlas row being filled, and the height of the tallest glyph in
    // that row.
    int pack_x, pack_y, row_h;
    // Output pixels per canvas unit. Callers pass canvas units, and the drawing functions multiply
    // by this.
    float scale;
    int out_w, out_h;
    uint64_t start;
    int resets;
    char driver[32];
    bool still;                 // looping animations stand still
} U;

// On success the face owns the loaded bytes until ui_shutdown; on failure they are released here
// and the face keeps a null data.
static bool face_load(UiFace *f, const char *path)
{
    size_t len = 0;
    void *data = SDL_LoadFile(path, &len);
    if (!data)
        return false;
    unsigned char *d = (unsigned char *)data;
    int off = stbtt_GetFontOffsetForIndex(d, 0);
    if (off < 0 || (size_t)off >= len || !stbtt_InitFont(&f->info, d, off)) {
        SDL_free(data);
        return false;
    }
    f->data = d;
    f->loaded = true;
    return true;
}

// Tries the program's folder, then the system path. dir is joined without a separator, so it has
// to end with one. tried receives only the first path, for the log.
static bool face_load_any(UiFace *f, const char *dir, const char *const names[2], char *tried, size_t size)
{
    char path[1024];
    snprintf(path, sizeof path, "%s%s", dir ? dir : "", names[0]);
    snprintf(tried, size, "%s", path);
    return face_load(f, path) || face_load(f, names[1]);
}

static bool ui_start(const char *font_dir);

bool ui_init(SDL_Window *window, const char *font_dir)
{
    // Zeroes the state without releasing anything, so ui_shutdown has to run before a second
    // start.
    memset(&U, 0, sizeof U);
    U.window = window;
    U.renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!U.renderer)   // no accelerated driver: the software renderer draws anywhere
        U.renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    return ui_start(font_dir);
}

bool ui_init_surface(SDL_Surface *surface, const char *font_dir)
{
    memset(&U, 0, sizeof U);
    U.renderer = SDL_CreateSoftwareRenderer(surface);
    return ui_start(font_dir);
}

// The rest of the start once the renderer exists (or failed).
static bool ui_start(const char *font_dir)
{
    if (!U.renderer) {
        SDL_Log("ui: no renderer: %s", SDL_GetError());
        return false;
    }
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(U.renderer, &info) == 0)
        snprintf(U.driver, sizeof U.driver, "%s", info.name);
    SDL_Log("ui: renderer %s", U.driver);
    SDL_SetRenderDrawBlendMode(U.renderer, SDL_BLENDMODE_BLEND);
    char tried[1024];
    if (!face_load_any(&U.faces[0], font_dir, k_regular, tried, sizeof tried)) {
        SDL_Log("ui: no font at %s", tried);
        SDL_DestroyRenderer(U.renderer);
        // Leaves the state as if never started, so a later ui_shutdown finds nothing to release
        // twice.
        memset(&U, 0, sizeof U);
        return false;
    }
    if (!face_load_any(&U.faces[1], font_dir, k_bold, tried, sizeof tried)) {
        U.faces[1] = U.faces[0];
        U.faces[1].data = nullptr;   // shares slot 0's bytes, released once
    }
    U.face_count = 2;
    // A missing fallback is no error. The count moves only after a successful load, so the loaded
    // faces stay next to each other and the next candidate reuses the slot.
    for (const char *path : k_fallback_fonts)
        if (U.face_count < UI_FACES && face_load(&U.faces[U.face_count], path))
            U.face_count++;
    U.atlas = SDL_CreateTexture(U.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, UI_ATLAS, UI_ATLAS);
    U.glow = SDL_CreateTexture(U.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, UI_GLOW, UI_GLOW);
    // A missing atlas doesn't stop the start: text can still be measured, and text_run skips the
    // copying.
    if (U.atlas) {
        SDL_SetTextureBlendMode(U.atlas, SDL_BLENDMODE_BLEND);
        SDL_SetTextureScaleMode(U.atlas, SDL_ScaleModeLinear);
    }
    if (U.glow) {
        static uint8_t px[UI_GLOW * UI_GLOW * 4];
        for (int j = 0; j < UI_GLOW; j++)
            for (int i = 0; i < UI_GLOW; i++) {
                // Pixel centres are mapped to -1..1 on both axes, so d is 0 in the middle, 1 at
                // the middle of a side and above 1 in the corners, which stay transparent.
                float u = (i + 0.5f) / UI_GLOW * 2 - 1, v = (j + 0.5f) / UI_GLOW * 2 - 1, d = sqrtf(u * u + v * v);
                float f = d < 1 ? (1 - d) * (1 - d) : 0;
                uint8_t *p = px + (j * UI_GLOW + i) * 4;
                p[0] = p[1] = p[2] = 255;
                // The mix of f and its square gives a bright core with a soft skirt: at d = 0.5, f
                // is 0.25 and the alpha is 255 * 0.1375, so 35.
                p[3] = (uint8_t)(255 * (0.6f * f * f + 0.4f * f));
            }
        SDL_UpdateTexture(U.glow, nullptr, px, UI_GLOW * 4);
        // Added light makes overlapping glows brighten each other instead of covering.
        SDL_SetTextureBlendMode(U.glow, SDL_BLENDMODE_ADD);
        SDL_SetTextureScaleMode(U.glow, SDL_ScaleModeLinear);
    }
    U.start = SDL_GetTicks64();
    return true;
}

void ui_shutdown()
{
    // The textures go before the renderer, because destroying a renderer also frees its textures
    // and would leave these pointers dangling.
    if (U.atlas)
        SDL_DestroyTexture(U.atlas);
    if (U.glow)
        SDL_DestroyTexture(U.glow);
    if (U.renderer)
        SDL_DestroyRenderer(U.renderer);
    // Slots that were never loaded, and a bold slot sharing the regular bytes, hold null, which
    // SDL_free ignores.
    for (UiFace &f : U.faces)
        SDL_free(f.data);
    memset(&U, 0, sizeof U);
}

SDL_Renderer *ui_renderer() { return U.renderer; }
const char *ui_driver() { return U.driver; }
int ui_atlas_resets() { return U.resets; }

// Starts a frame by measuring the output anew, so a resized window takes effect here. Drawing and
// the canvas size depend on the scale set in this call.
void ui_begin()
{
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(U.renderer, &w, &h);
    U.out_w = w;
    U.out_h = h;
    // The canvas is 720 units high: 1920x1080 gives a scale of 1.5 and a canvas of 1280x720.
    U.scale = h > 0 ? (float)h / UI_CANVAS_H : 1;
    // Narrow outputs are fitted by width instead, and the canvas grows taller: 1000x1000 would be
    // only 720 units wide, so the scale drops to about 1.04 and the canvas becomes 960x960.
    if ((float)w / U.scale < UI_CANVAS_MIN_W)
        U.scale = (float)w / UI_CANVAS_MIN_W;
    // An output of no width or height would give a scale of 0, by which ui_w, ui_h and text_run
    // divide.
    if (U.scale <= 0)
        U.scale = 1;
    SDL_SetRenderDrawColor(U.renderer, 0, 0, 0, 255);
    SDL_RenderClear(U.renderer);
}

void ui_end() { SDL_RenderPresent(U.renderer); }
float ui_w() { return (float)U.out_w / U.scale; }
float ui_h() { return (float)U.out_h / U.scale; }
float ui_scale() { return U.scale; }
double ui_time() { return (double)(SDL_GetTicks64() - U.start) / 1000.0; }
// Stands at 0 rather than at the current moment. ui_time runs on meanwhile, so switching animation
// back on jumps to the present time.
double ui_anim_time() { return U.still ? 0.0 : ui_time(); }
void ui_set_animated(bool on) { U.still = !on; }

// ---- glyphs ----

static void cache_clear()
{
    // Only the table and the packing position are reset. The old pixels stay in the atlas until
    // new glyphs are written over them.
    memset(U.glyphs, 0, sizeof U.glyphs);
    U.pack_x = U.pack_y = U.row_h = 0;
    U.resets++;
}

// Finds a glyph in the cache, or rasterises it into the atlas and records it. The pointer is good
// only until the next call, which may clear the table; text_run uses each one before asking for
// another.
static const UiGlyph *glyph(uint32_t c, int f, int p)
{
    if (p > 255)
        p = 255;
    if (p < 1)
        p = 1;
    // Bits 23 and up hold the pixel size, 21 and 22 the face, the rest the code point: "A" in bold
    // at 24 pixels is 0x0C200041. As the size is at least 1, a key is never 0, the mark of an
    // empty slot.
    uint32_t key = (uint32_t)p << 23 | ((uint32_t)f & 3) << 21 | (c & 0x1FFFFF);
    for (;;) {
        UiGlyph *slot = nullptr;
        // Only the code point is hashed, so one letter in several sizes fills neighbouring slots
        // by probing. "A" (65) starts at slot 1521.
        uint32_t at = (uint32_t)(((uint64_t)c * 6577) % UI_CACHE);
        for (int n = 0; n < UI_CACHE; n++, at = (at + 1) % UI_CACHE) {
            if (U.glyphs[at].key == key)
                return &U.glyphs[at];
            // Slots are never emptied singly, so the first empty one proves the key is absent and
            // is also where it belongs.
            if (!U.glyphs[at].key) {
                slot = &U.glyphs[at];
                break;
            }
        }
        if (!slot) {
            cache_clear();
            continue;
        }
        UiFace *face = &U.faces[f == 1 ? 1 : 0];
        int gi = stbtt_FindGlyphIndex(&face->info, (int)c);
        // Fallbacks are asked only when the chosen face lacks the character. If none has it, gi
        // stays 0 and the chosen face's missing-glyph shape is drawn.
        if (!gi && U.face_count > 2)
            for (int i = 2; i < U.face_count; i++) {
                int g = stbtt_FindGlyphIndex(&U.faces[i].info, (int)c);
                if (g) {
                    face = &U.faces[i];
                    gi = g;
                    break;
                }
            }
        // Computed after the face is settled, because each font has its own units per pixel.
        float k = stbtt_ScaleForPixelHeight(&face->info, (float)p);
        int x0, y0, x1, y1, adv, lsb, asc, desc, gap;
        stbtt_GetGlyphBitmapBoxSubpixel(&face->info, gi, k, k, 0, 0, &x0, &y0, &x1, &y1);
        stbtt_GetGlyphHMetrics(&face->info, gi, &adv, &lsb);
        stbtt_GetFontVMetrics(&face->info, &asc, &desc, &gap);
        int w = x1 - x0, h = y1 - y0;
        // Opens a new row below the tallest glyph of the last one: at pack_x 2030, a glyph 20 wide
        // would reach 2050, past 2047. The spare pixel between glyphs keeps linear filtering from
        // picking up a neighbour.
        if (U.pack_x + w > UI_ATLAS - 1) {
            U.pack_x = 0;
            U.pack_y += U.row_h + 1;
            U.row_h = 0;
        }
        if (U.pack_y + h > UI_ATLAS - 1) {   // the atlas is full: start it afresh
            cache_clear();
            // Clearing has emptied the table as well, so the slot search has to run again before
            // anything is recorded.
            continue;
        }
        slot->key = key;
        slot->x = (uint16_t)U.pack_x;
        slot->y = (uint16_t)U.pack_y;
        slot->w = (uint16_t)w;
        slot->h = (uint16_t)h;
        slot->xoff = (int16_t)x0;
        // stb_truetype measures y0 from the baseline, negative upwards. Adding the scaled ascent
        // measures from the top of the line instead: an ascent of 20 and a y0 of -15 give 5.
        slot->yoff = (int16_t)(y0 + lroundf((float)asc * k));
        slot->advance = (float)adv * k;
        if (w > 0 && h > 0 && U.atlas) {
            unsigned char *cov = (unsigned char *)malloc((size_t)w * h);
            uint8_t *px = (uint8_t *)malloc((size_t)w * h * 4);
            if (cov && px) {
                stbtt_MakeGlyphBitmapSubpixel(&face->info, cov, w, h, w, k, k, 0, 0, gi);
                // The glyph is stored white with its coverage as alpha, so one cached copy can be
                // tinted to whatever colour text_run sets.
                for (int i = 0; i < w * h; i++) {
                    px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = 255;
                    px[4 * i + 3] = cov[i];
                }
                SDL_Rect r = {U.pack_x, U.pack_y, w, h};
                SDL_UpdateTexture(U.atlas, &r, px, w * 4);
            }
            free(cov);
            free(px);
        }
        U.pack_x += w + 1;
        if (h > U.row_h)
            U.row_h = h;
        return slot;
    }
}

// Lenient UTF-8: a sequence cut by the terminating zero still yields a code point.
static uint32_t next_cp(const char **ps)
{
    const unsigned char *s = (const unsigned char *)*ps;
    uint32_t c = s[0];
    // The lead byte alone decides the length. A stray continuation byte (0x80 to 0xBF) counts as a
    // single character and is returned as its own value.
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    int have = 1;
    // Stops at the terminating zero, so the caller's pointer can't step over the end of the text.
    while (have < n && s[have])
        have++;
    if (n == 1 || have == 1) {
        *ps += 1;
        return c;
    }
    if (have == 2) {
        *ps += 2;
        // For example, the bytes C3 A9 give 3 << 6 | 0x29, which is 0xE9.
        return (c & 0x1F) << 6 | (s[1] & 0x3F);
    }
    if (have == 3 && n == 4) {
        *ps += 3;
        return (c & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    }
    *ps += n;
    if (n == 3)
        return (c & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    return (c & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
}

// Walks one line of text, measuring it and, with draw set, copying its glyphs. Returns the width
// in canvas units. Sharing one walk keeps the measured and the drawn width equal. A limit of 0 or
// less means none; otherwise stop receives the first character that doesn't fit, or null when the
// whole line does.
static float text_run(float x, float y, const char *text, float size, int face, uint32_t colour, bool draw,
                      float limit, const char **stop)
{
    // Glyphs exist only at whole pixel sizes, so widths follow the rounded size and can differ
    // slightly from an exact multiple of it.
    int p = (int)lroundf(size * U.scale);
    float pen = x * U.scale, start = pen;
    if (U.atlas) {
        uint32_t c = draw ? colour : 0xffeafff2u;
        SDL_SetTextureColorMod(U.atlas, c & 255, (c >> 8) & 255, (c >> 16) & 255);
        SDL_SetTextureAlphaMod(U.atlas, c >> 24);
    }
    const char *s = text;
    while (*s && *s != '\n') {
        const char *at = s;
        uint32_t cp = next_cp(&s);
        const UiGlyph *g = glyph(cp, face, p);
        if (limit > 0 && (pen + g->advance - start) / U.scale > limit) {
            if (stop)
                *stop = at;
            return (pen - start) / U.scale;
        }
        if (draw && g->w && g->h && U.atlas) {
            SDL_Rect src = {g->x, g->y, g->w, g->h};
            // Only the drawing position is rounded down; pen keeps its fraction, so rounding
            // errors don't pile up along the line. Source and target have the same size, which
            // keeps glyphs sharp.
            SDL_Rect dst = {(int)floorf(pen) + g->xoff, (int)floorf(y * U.scale) + g->yoff, g->w, g->h};
            SDL_RenderCopy(U.renderer, U.atlas, &src, &dst);
        }
        pen += g->advance;
    }
    if (stop)
        *stop = nullptr;
    return (pen - start) / U.scale;
}

float ui_text_width(const char *text, float size, int face)
{
    return text_run(0, 0, text, size, face, 0, false, 0, nullptr);
}

float ui_text(float x, float y, const char *text, float size, int face, uint32_t colour, int align)
{
    float w = ui_text_width(text, size, face);
    // x is the left edge for 0, the middle for 1 and the right edge for other values.
    float left = align == 0 ? x : align == 1 ? x - w / 2 : x - w;
    return text_run(left, y, text, size, face, colour, true, 0, nullptr);
}

float ui_text_fit(float x, float y, const char *text, float size, int face, uint32_t colour, int align, float max_w)
{
    float w = ui_text_width(text, size, face);
    if (max_w >= w)
        return ui_text(x, y, text, size, face, colour, align);
    float dots = ui_text_width("...", size, face);
    const char *stop = nullptr;
    // This pass draws nothing and only finds the cut: with 100 units of room and dots 12 wide,
    // stop is the first character that would take the text past 88.
    text_run(0, 0, text, size, face, colour, false, max_w - dots, &stop);
    size_t keep = stop ? (size_t)(stop - text) : strlen(text);
    if (keep > UI_FIT_KEEP)
        keep = UI_FIT_KEEP;
    char buf[512];
    snprintf(buf, sizeof buf, "%.*s...", (int)keep, text);
    return ui_text(x, y, buf, size, face, colour, align);
}

// ---- shapes ----

static SDL_Color col(uint32_t c)
{
    // Colours are packed with red in the lowest byte and alpha in the highest: 0xff06501a is red
    // 26, green 80, blue 6, opaque.
    return SDL_Color{(Uint8)(c & 255), (Uint8)((c >> 8) & 255), (Uint8)((c >> 16) & 255), (Uint8)(c >> 24)};
}

// The step from canvas units to pixels for shapes built from vertices; their callers must not
// scale beforehand.
static SDL_Vertex vtx(float x, float y, uint32_t c)
{
    SDL_Vertex v = {};
    v.position = SDL_FPoint{x * U.scale, y * U.scale};
    v.color = col(c);
    return v;
}

// Two triangles sharing the diagonal from top left to bottom right. The corner colours run
// clockwise from the top left, and the renderer blends between them.
static void quad(float x, float y, float w, float h, uint32_t tl, uint32_t tr, uint32_t br, uint32_t bl)
{
    SDL_Vertex v[4] = {vtx(x, y, tl), vtx(x + w, y, tr), vtx(x + w, y + h, br), vtx(x, y + h, bl)};
    static const int idx[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(U.renderer, nullptr, v, 4, idx, 6);
}

void ui_rect(float x, float y, float w, float h, uint32_t c) { quad(x, y, w, h, c, c, c, c); }
void ui_rect_grad(float x, float y, float w, float h, uint32_t t, uint32_t b) { quad(x, y, w, h, t, t, b, b); }
void ui_rect_hgrad(float x, float y, float w, float h, uint32_t l, uint32_t r) { quad(x, y, w, h, l, r, r, l); }

static void rim(float x, float y, float w, float h, float radius, SDL_FPoint pts[UI_RIM])
{
    // The radius can't exceed half the shorter side, or the corner arcs would overlap: 30 on a
    // 100x40 box becomes 20.
    float r = fminf(radius, fminf(w, h) / 2);
    const float cx[4] = {x + w - r, x + w - r, x + r, x + r}, cy[4] = {y + r, y + h - r, y + h - r, y + r};
    int n = 0;
    for (int corner = 0; corner < 4; corner++)
        for (int i = 0; i < 9; i++) {
            // Nine steps of 11.25 degrees cover a quarter turn with both ends included. With y
            // pointing down, corner 0 runs from straight up to straight right, and the others
            // follow clockwise in the order of cx and cy.
            float a = (float)((-90 + 90 * corner + 11.25 * i) * M_PI / 180);
            pts[n++] = SDL_FPoint{cx[corner] + r * cosf(a), cy[corner] + r * sinf(a)};
        }
}

void ui_round(float x, float y, float w, float h, float radius, uint32_t c)
{
    SDL_FPoint pts[UI_RIM];
    rim(x, y, w, h, radius, pts);
    SDL_Vertex v[UI_RIM + 1];
    int idx[UI_RIM * 3];
    // Vertex 0 is the centre of a fan, which works because a rounded rectangle is convex.
    v[0] = vtx(x + w / 2, y + h / 2, c);
    for (int i = 0; i < UI_RIM; i++) {
        v[i + 1] = vtx(pts[i].x, pts[i].y, c);
        idx[3 * i] = 0;
        idx[3 * i + 1] = i + 1;
        // The last triangle closes the fan by returning to rim vertex 1 instead of running past
        // the array.
        idx[3 * i + 2] = i + 1 < UI_RIM ? i + 2 : 1;
    }
    SDL_RenderGeometry(U.renderer, nullptr, v, UI_RIM + 1, idx, UI_RIM * 3);
}

// Draws a closed band along the points, half the thickness to each side. The last point is joined
// to the first, so this doesn't suit open lines.
static void strip(const SDL_FPoint *pts, int count, float thickness, uint32_t c)
{
    int n = count < UI_RIM ? count : UI_RIM;
    if (n < 1)
        return;
    SDL_Vertex v[2 * UI_RIM];
    int idx[6 * UI_RIM];
    for (int i = 0; i < n; i++) {
        // The direction at a point is taken from its two neighbours, so adjoining pieces share one
        // edge and leave no gaps at the bends.
        SDL_FPoint a = pts[(i + 1) % n], b = pts[(i + n - 1) % n];
        float dx = a.x - b.x, dy = a.y - b.y, len = sqrtf(dx * dx + dy * dy);
        // When the neighbours coincide there is no direction; a fixed normal avoids dividing by
        // zero.
        float nx = len > 0 ? -dy / len : 0, ny = len > 0 ? dx / len : 1;
        float ox = nx * thickness / 2, oy = ny * thickness / 2;
        v[2 * i] = vtx(pts[i].x + ox, pts[i].y + oy, c);
        v[2 * i + 1] = vtx(pts[i].x - ox, pts[i].y - oy, c);
    }
    for (int i = 1; i <= n; i++) {
        // The modulo joins the end to the start: with 36 points the last piece runs from vertex
        // pair 70, 71 to pair 0, 1.
        int a = 2 * (i - 1), b = 2 * (i % n);
        int *t = idx + 6 * (i - 1);
        t[0] = a, t[1] = a + 1, t[2] = b, t[3] = b, t[4] = a + 1, t[5] = b + 1;
    }
    SDL_RenderGeometry(U.renderer, nullptr, v, 2 * n, idx, 6 * n);
}

void ui_round_outline(float x, float y, float w, float h, float radius, float thickness, uint32_t c)
{
    SDL_FPoint pts[UI_RIM];
    rim(x, y, w, h, radius, pts);
    strip(pts, UI_RIM, thickness, c);
}

// In a square box with the radius at half its side, the four corner centres of rim fall together,
// which makes a circle.
void ui_circle(float cx, float cy, float r, uint32_t c) { ui_round(cx - r, cy - r, 2 * r, 2 * r, r, c); }

void ui_ring(float cx, float cy, float rx, float ry, float rot, float thickness, uint32_t c)
{
    SDL_FPoint pts[UI_RIM];
    float ca = cosf(rot), sa = sinf(rot);
    for (int i = 0; i < UI_RIM; i++) {
        float t = (float)(i * 2 * M_PI / UI_RIM), ex = rx * cosf(t), ey = ry * sinf(t);
        // The ellipse point is turned by rot, in radians, before being moved to the centre, so the
        // ring spins about its own middle.
        pts[i] = SDL_FPoint{cx + ex * ca - ey * sa, cy + ex * sa + ey * ca};
    }
    strip(pts, UI_RIM, thickness, c);
}

void ui_line(float x1, float y1, float x2, float y2, float width, uint32_t c)
{
    // A line of no length has no direction, and the division by len below would fail.
    if (x1 == x2 && y1 == y2)
        return;
    float len = sqrtf((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    // The offset is half the width at right angles to the line: from (0, 0) to (10, 0) with width
    // 2 it is (0, 1).
    float ox = -(y2 - y1) / len * width / 2, oy = (x2 - x1) / len * width / 2;
    SDL_Vertex v[4] = {vtx(x1 + ox, y1 + oy, c), vtx(x2 + ox, y2 + oy, c), vtx(x2 - ox, y2 - oy, c),
                       vtx(x1 - ox, y1 - oy, c)};
    static const int idx[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(U.renderer, nullptr, v, 4, idx, 6);
}

// r is half the side of the drawn square, where the light has faded to nothing, so the visible
// spot looks smaller than r.
void ui_glow(float cx, float cy, float r, uint32_t c)
{
    if (!U.glow)
        return;
    SDL_SetTextureColorMod(U.glow, c & 255, (c >> 8) & 255, (c >> 16) & 255);
    SDL_SetTextureAlphaMod(U.glow, c >> 24);
    SDL_FRect d = {(cx - r) * U.scale, (cy - r) * U.scale, 2 * r * U.scale, 2 * r * U.scale};
    SDL_RenderCopyF(U.renderer, U.glow, nullptr, &d);
}

// ---- images, clipping, layers ----

SDL_Texture *ui_texture_rgba(const uint8_t *pixels, int w, int h)
{
    SDL_Texture *t = SDL_CreateTexture(U.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!t)
        return nullptr;
    SDL_UpdateTexture(t, nullptr, pixels, w * 4);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
    return t;
}

void ui_image(SDL_Texture *t, float x, float y, float w, float h, float alpha)
{
    int tw, th;
    if (!t || SDL_QueryTexture(t, nullptr, nullptr, &tw, &th) != 0 || tw <= 0 || th <= 0)
        return;
    // The smaller ratio keeps the whole picture inside the box at its own proportions: 400x300 in
    // a 200x200 box is drawn 200x150, 25 units below the top.
    float s = fminf(w / (float)tw, h / (float)th);
    SDL_SetTextureAlphaMod(t, (Uint8)(fminf(fmaxf(alpha, 0), 1) * 255));
    SDL_FRect d = {(x + (w - tw * s) / 2) * U.scale, (y + (h - th * s) / 2) * U.scale, tw * s * U.scale,
                   th * s * U.scale};
    SDL_RenderCopyF(U.renderer, t, nullptr, &d);
}

void ui_clip(float x, float y, float w, float h)
{
    // This replaces an earlier clip rather than narrowing it, and ui_unclip removes clipping
    // altogether, so nested clips need their own bookkeeping.
    SDL_Rect r = {(int)(x * U.scale), (int)(y * U.scale), (int)(w * U.scale), (int)(h * U.scale)};
    SDL_RenderSetClipRect(U.renderer, &r);
}

void ui_unclip() { SDL_RenderSetClipRect(U.renderer, nullptr); }

// Layers hold premultiplied colour (drawn with alpha blending onto transparent black); drivers without
// custom blend modes (the software renderer) fall back to plain alpha blending.
SDL_Texture *ui_layer_begin(SDL_Texture *layer)
{
    int w = 0, h = 0;
    // A layer must match the output size exactly. After a resize the old one is destroyed here, so
    // the caller has to keep the returned pointer in place of the one it passed.
    if (layer && (SDL_QueryTexture(layer, nullptr, nullptr, &w, &h) != 0 || w != U.out_w || h != U.out_h)) {
        SDL_DestroyTexture(layer);
        layer = nullptr;
    }
    if (!layer) {
        layer = SDL_CreateTexture(U.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, U.out_w, U.out_h);
        // On null the render target hasn't been changed, so what is drawn next doesn't go to a
        // layer.
        if (!layer)
            return nullptr;
        SDL_BlendMode pre = SDL_ComposeCustomBlendMode(SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA,
                                                       SDL_BLENDOPERATION_ADD, SDL_BLENDFACTOR_ONE,
                                                       SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
        if (SDL_SetTextureBlendMode(layer, pre) != 0)
            SDL_SetTextureBlendMode(layer, SDL_BLENDMODE_BLEND);
        SDL_SetTextureScaleMode(layer, SDL_ScaleModeLinear);
    }
    SDL_SetRenderTarget(U.renderer, layer);
    // Cleared to transparent, not black, so that untouched parts let the screen below show
    // through.
    SDL_SetRenderDrawColor(U.renderer, 0, 0, 0, 0);
    SDL_RenderClear(U.renderer);
    return layer;
}

// Goes back to the window or surface itself, not to a previous layer, so layers can't be nested.
void ui_layer_end() { SDL_SetRenderTarget(U.renderer, nullptr); }

void ui_layer_draw3d(SDL_Texture *layer, float angle, float depth, float alpha)
{
    if (!layer || alpha <= 0.003f)
        return;
    // D is the distance from the eye to the flat layer and z pushes the layer further back, both
    // measured in output widths.
    float W = (float)U.out_w, H = (float)U.out_h, D = 1.25f * W, c = cosf(angle), s = sinf(angle), z = depth * W;
    Uint8 a = (Uint8)(fminf(alpha, 1) * 255);
    SDL_Vertex v[50];
    int idx[144];
    // The renderer stretches textures evenly within a triangle, which would bend the picture under
    // perspective. Cutting the layer into 24 narrow columns keeps that error small.
    for (int i = 0; i <= 24; i++) {
        // q is the shrinking with distance. With no angle and no depth it is 1 and the layer fills
        // the output; a depth of 0.25 gives 1.25 / 1.5, about 0.83.
        float u = (float)i / 24, x0 = W * (u - 0.5f), q = D / (x0 * s + z + D);
        float sx = x0 * c * q + W / 2;
        // All four channels are scaled by the alpha, because the layer's colour is premultiplied;
        // fading alpha alone would leave it too bright.
        v[2 * i] = SDL_Vertex{{sx, H / 2 - H / 2 * q}, {a, a, a, a}, {u, 0}};
        v[2 * i + 1] = SDL_Vertex{{sx, H / 2 + H / 2 * q}, {a, a, a, a}, {u, 1}};
    }
    for (int k = 0; k < 24; k++) {
        int *t = idx + 6 * k;
        t[0] = 2 * k, t[1] = 2 * k + 2, t[2] = 2 * k + 1, t[3] = 2 * k + 1, t[4] = 2 * k + 2, t[5] = 2 * k + 3;
    }
    SDL_RenderGeometry(U.renderer, layer, v, 50, idx, 144);
}

// ---- colour, backdrop, orb ----

uint32_t ui_mix(uint32_t a, uint32_t b, float t)
{
    t = fminf(fmaxf(t, 0), 1);
    uint32_t r = 0;
    // Mixes the four bytes separately, alpha included, and drops fractions: from 10 to 20 at 0.55
    // gives 15.
    for (int sh = 0; sh < 32; sh += 8) {
        float ca = (float)((a >> sh) & 255), cb = (float)((b >> sh) & 255);
        int v = (int)(ca + (cb - ca) * t);
        r |= (uint32_t)(v < 0 ? 0 : v > 255 ? 255 : v) << sh;
    }
    return r;
}

static uint32_t rgba(int r, int g, int b, float alpha01)
{
    float a = fminf(fmaxf(alpha01, 0), 1);
    // Only alpha is clamped. r, g and b must be 0 to 255, since a larger value would spill into
    // the next channel.
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)(a * 255) << 24;
}

static float frac(float v) { return v - floorf(v); }

// Paints from back to front, so the order of the blocks is the order of depth. Movement is
// computed from t alone with nothing stored between frames, so equal times and sizes give the same
// picture.
void ui_backdrop(float intensity)
{
    float w = ui_w(), h = ui_h(), t = (float)ui_anim_time();
    quad(0, 0, w, h, rgba(2, 10, 2, 1), rgba(2, 10, 2, 1), rgba(4, 22, 3, 1), rgba(4, 22, 3, 1));
    for (int k = 0; k < 6; k++) {
        // Each glow has its own speed and phase, so the six don't drift in step.
        float tk = (0.05f + 0.013f * k) * t + 1.7f * k;
        ui_glow(w * (0.5f + 0.42f * sinf(1.3f * tk + k)), h * (0.5f + 0.38f * cosf(tk + 2.1f * k)),
                h * (0.55f + 0.15f * sinf(2 * tk)), rgba(60, 160, 16, 0.22f * intensity));
    }
    // The honeycomb wraps where it matches itself: after one row vertically, but after two columns
    // (138 = 2 * 69) horizontally, because odd columns sit half a row lower.
    float sx = -fmodf(6 * t, 138), sy = fmodf(3 * t, 79.672f);
    for (int c = -1; 69.0f * c < w + 69; c++)
        for (int r = -1; 79.672f * r < 0.7f * h + 79.672f; r++) {
            float cx = 69.0f * c + sx, cy = 79.672f * r + ((c & 1) ? 39.836f : 0) - sy;
            // Fades with height and reaches 0 at three quarters of the way down; lower cells come
            // out negative and are skipped below, which saves their six lines.
            float a = (1 - cy / (0.75f * h)) * (0.5f + 0.5f * sinf(1.1f * r + 1.3f * t + 0.7f * c)) * 0.13f * intensity;
            if (a <= 0.004f)
                continue;
            uint32_t e = rgba(140, 240, 42, a);
            for (int j = 0; j < 6; j++) {
                float a0 = (float)(j * M_PI / 3), a1 = (float)((j + 1) * M_PI / 3);
                ui_line(cx + 23 * cosf(a0), cy + 23 * sinf(a0), cx + 23 * cosf(a1), cy + 23 * sinf(a1), 1.2f, e);
            }
        }
    float Q = (float)(int)(fminf(fmaxf(0.1f * intensity, 0), 1) * 255);
    float horizon = 0.62f * h;
    for (int k = 0; k <= 12; k++) {
        // The floor lines move by one spacing and start over, each then standing where the next
        // one was, so the restart doesn't show. f runs from 0 at the horizon to 1 at the bottom
        // edge.
        float f = fmodf(fmodf(0.35f * t, 1) + k, 12) / 12;
        // Squaring f crowds the lines towards the horizon like a receding floor: f = 0.5 lies only
        // a quarter of the way down.
        float y = horizon + (h - horizon) * f * f;
        uint32_t c = 140 | 240 << 8 | 42 << 16 | (uint32_t)(fminf(fmaxf(f, 0), 1) * Q) << 24;
        ui_line(0, y, w, y, 1.2f, c);
    }
    // The lines spread eightfold from horizon to bottom edge, so they seem to run towards a point
    // far behind it.
    for (int i = -12; i <= 12; i++)
        ui_line(w / 2 + 0.02f * i * w, horizon, w / 2 + 0.16f * i * w, h, 1.0f,
                140 | 240 << 8 | 42 << 16 | (uint32_t)Q << 24);
    for (int n = 0; n < 40; n++) {
        float p = 3.0f + (float)(n % 3);
        // Place, size and speed derive from n, so each speck keeps its own path without stored
        // state.
        float x = w * frac(97.31f * n) + 6 * sinf(n + t);
        // The extra 20 units let a speck leave fully at the top before it starts again at the
        // bottom edge.
        float y = h - fmodf(53.7f * n + (0.02f + 0.05f * frac(0.618f * n)) * t * h, h + 20);
        ui_glow(x, y, p, rgba(216, 255, 122, 0.5f * intensity));
    }
    // The dark edges come last so that they dim everything painted before them.
    ui_rect_grad(0, 0, w, 0.25f * h, rgba(0, 0, 0, 160 / 255.0f), 0);
    ui_rect_grad(0, 0.75f * h, w, 0.25f * h, 0, rgba(0, 0, 0, 200 / 255.0f));
}

void ui_orb(float cx, float cy, float r, float energy)
{
    // The brightness breathes between 0.7 and 1.0, plus 0.3 times the energy; rgba limits the
    // resulting alpha.
    float t = (float)ui_anim_time(), k = 0.3f * energy + 0.85f + 0.15f * sinf(2.2f * t);
    ui_glow(cx, cy, 3.2f * r, rgba(80, 208, 16, 0.35f * k));
    ui_glow(cx, cy, 1.9f * r, rgba(128, 255, 48, 0.45f * k));
    // The opaque disc hides the middle of the two glows before it, leaving them as a halo; the
    // glows after it light its surface.
    ui_circle(cx, cy, r, 0xff06501a);
    ui_glow(cx - 0.25f * r, cy - 0.3f * r, 0.9f * r, 216 | 255 << 8 | 122 << 16 | 140u << 24);
    ui_glow(cx, cy, 1.05f * r, rgba(140, 240, 42, 0.5f * k));
    // The three rings turn at different rates and grow fainter outwards, with alpha 140, 109 and
    // 79.
    ui_ring(cx, cy, 1.35f * r, 0.42f * r, 0.4f * t, 2.0f, 0x8c7affd8);
    ui_ring(cx, cy, 1.57f * r, 0.5f * r, 0.65f * t + 1.1f, 2.0f, 0x6d7affd8);
    ui_ring(cx, cy, 1.79f * r, 0.58f * r, 0.9f * t + 2.2f, 2.0f, 0x4f7affd8);
}
