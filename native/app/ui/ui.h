// Drawing layer of the dashboard and the in-game menu: an immediate-mode layer over SDL2's 2D renderer
// in logical units (a canvas 720 units high, at least 960 wide), with text from TrueType faces through a
// 2048 x 2048 glyph atlas, triangle-built shapes, glows, images, clipping, off-screen layers turned as
// cards, and the animated backdrop and orb. Colours are 0xAABBGGRR.
//
// Threads: only the thread that owns the window calls these functions; there is no locking.
#pragma once

#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Surface;

// font_dir (ends with '/') is searched first for each face, then the system's Debian font folders.
bool ui_init(SDL_Window *window, const char *font_dir);
// The same on SDL's software renderer drawing into surface, for a window that belongs to Vulkan (the
// in-game menu): the caller shows the surface's pixels after each ui_end.
bool ui_init_surface(SDL_Surface *surface, const char *font_dir);
void ui_shutdown();
SDL_Renderer *ui_renderer();
const char *ui_driver();   // the renderer's driver name, for the log
void ui_begin();
void ui_end();
float ui_w();
float ui_h();
float ui_scale();
double ui_time();
// The clock of the looping animations (backdrop, orb, the selection's pulse): ui_time, or 0 (still) while
// they are off, so a dashboard with nothing to do need not draw.
double ui_anim_time();
void ui_set_animated(bool on);

float ui_text_width(const char *text, float size, int face);
float ui_text(float x, float y, const char *text, float size, int face, uint32_t colour, int align);
float ui_text_fit(float x, float y, const char *text, float size, int face, uint32_t colour, int align, float max_w);

void ui_rect(float x, float y, float w, float h, uint32_t c);
void ui_rect_grad(float x, float y, float w, float h, uint32_t top, uint32_t bottom);
void ui_rect_hgrad(float x, float y, float w, float h, uint32_t left, uint32_t right);
void ui_round(float x, float y, float w, float h, float radius, uint32_t c);
void ui_round_outline(float x, float y, float w, float h, float radius, float thickness, uint32_t c);
void ui_circle(float cx, float cy, float r, uint32_t c);
void ui_ring(float cx, float cy, float rx, float ry, float rot, float thickness, uint32_t c);
void ui_line(float x1, float y1, float x2, float y2, float width, uint32_t c);
void ui_glow(float cx, float cy, float r, uint32_t c);

SDL_Texture *ui_texture_rgba(const uint8_t *pixels, int w, int h);
void ui_image(SDL_Texture *t, float x, float y, float w, float h, float alpha);
void ui_clip(float x, float y, float w, float h);
void ui_unclip();
SDL_Texture *ui_layer_begin(SDL_Texture *layer);
void ui_layer_end();
void ui_layer_draw3d(SDL_Texture *layer, float angle, float depth, float alpha);

void ui_backdrop(float intensity);
void ui_orb(float cx, float cy, float r, float energy);
uint32_t ui_mix(uint32_t a, uint32_t b, float t);

// For tests: how many times the glyph cache and atlas were started afresh.
int ui_atlas_resets();
