/* Image blits between render targets, read back by the CPU once the GPU went idle. Every target's
 * memory is first filled grey by the CPU, so memory the GPU never wrote reads grey.
 * "drawn": target A (128 x 128) cleared red with a green quad drawn at (8, 8)-(40, 40); target B cleared
 * blue with a yellow quad at (80, 80)-(120, 120); A's (8, 8)-(40, 40) is blitted to B at (40, 40), then a
 * white quad is drawn over B at (60, 60)-(70, 70). B is read: the blitted square, the white quad on it,
 * B's own quad and its clear colour beside them.
 * "new": memory no target covers (256 bytes a row) is the destination of a blit of A's (0, 0)-(16, 16)
 * to (4, 4); the memory is read: the blitted red and green, grey around them.
 * "frame": the main target is cleared black and a cyan quad drawn at (10, 10)-(30, 30); A's
 * (8, 8)-(40, 40) is blitted to (100, 100) of it. The frame is read: the cyan quad and the square.
 * "back": the frame is then drawn again, and B's (40, 40)-(72, 72) blitted back over A at (64, 64): A
 * is read there and where it kept its own pixels.
 * "texture": the main target is cleared black and a magenta quad drawn at (200, 200)-(240, 240); the
 * whole frame is blitted into memory no target covers, which a quad then samples 1:1 as a linear
 * texture into the main target, its colour cleared green first: the frame is read where the magenta quad shows
 * and beside it.
 * "old": as "texture", into B (an earlier target, 128 x 128): the frame's (180, 180)-(308, 308) is
 * blitted over B whole, then B is sampled.
 * "zeta": as "texture", into the memory of the depth buffer, which the clear wrote just before.
 * "blend": white rows blended over grey memory with the blend operation and a beta of 136/255, then
 * with a negative beta (nothing of the source), then copied through a clip rectangle that keeps the
 * left half: the memory is read at each.
 * "blend drawn": new grey memory takes white blended at (0, 0)-(32, 32) with a beta of 136/255, becomes a
 * target with a green quad drawn at (16, 16)-(48, 48), takes white blended at (32, 32)-(64, 64) with a beta
 * of 205/255, and its (0, 0)-(64, 64) is copied into the frame at (100, 100): the frame is read in the
 * first blend, on the quad, in the second blend over the quad and over grey.
 * "cpu image": an image the CPU wrote blitted into a frame buffer that was shown two swaps before, with a
 * rectangle cleared and a quad drawn over the frame after the blit: the image, the rectangle, the quad and
 * the frame's clear colour.
 * Each case prints what it read. */
#include "sdk/gpu_draw.h"

#define SIDE 128u
#define PITCH (SIDE * 4u)
#define NEW_PITCH 256u
#define NEW_ROWS 32u

#define SC_SURF2D 1
#define SC_BLIT 2
#define H_SURF2D 0x60000062u
#define H_BLIT 0x6000009Fu
#define H_BETA 0x60000012u
#define H_CLIP 0x60000019u
#define SC_2D_STATE 3         /* the beta and clip objects take turns here */

enum {
    GREY = 0xFF808080u,
    RED = 0xFFFF0000u,
    GREEN = 0xFF00FF00u,
    BLUE = 0xFF0000FFu,
    YELLOW = 0xFFFFFF00u,
    WHITE = 0xFFFFFFFFu,
    CYAN = 0xFF00FFFFu,
};

static GpuDraw g_d;
static ULONG g_a, g_b;

/* w x h pixels from (sx, sy) of the image at from (from_pitch bytes a row) to (dx, dy) of the image at
 * to (to_pitch bytes a row), 32-bit pixels. */
static void blit(ULONG from, ULONG from_pitch, ULONG sx, ULONG sy, ULONG to, ULONG to_pitch, ULONG dx, ULONG dy,
                 ULONG w, ULONG h)
{
    PbAsm *a = g_d.a;
    gd_surf2d(&g_d, SC_SURF2D, 0xA, to_pitch << 16 | from_pitch, from, to);
    pb_begin(a, SC_BLIT, 0x300, 3);
    pb_word(a, sy << 16 | sx);
    pb_word(a, dy << 16 | dx);
    pb_word(a, h << 16 | w);
}

static ULONG at(ULONG pa, ULONG pitch, ULONG x, ULONG y)
{
    return *(volatile ULONG *)(0x80000000u | (pa + y * pitch + x * 4));
}

static void drawn(void)
{
    gd_pitched_target(&g_d, g_a, SIDE, SIDE, PITCH);
    gd_clear_rect(&g_d, 0, 0, SIDE - 1, SIDE - 1, RED);
    gd_quad(&g_d, 8, 8, 40, 40, 0, 0, 1, 1, GREEN);
    gd_pitched_target(&g_d, g_b, SIDE, SIDE, PITCH);
    gd_clear_rect(&g_d, 0, 0, SIDE - 1, SIDE - 1, BLUE);
    gd_quad(&g_d, 80, 80, 120, 120, 0, 0, 1, 1, YELLOW);
    blit(g_a, PITCH, 8, 8, g_b, PITCH, 40, 40, 32, 32);
    gd_quad(&g_d, 60, 60, 70, 70, 0, 0, 1, 1, WHITE);
    int idle = gd_run(&g_d);
    DbgPrint("drawn: idle %d, square %08lx, white %08lx, own quad %08lx, beside %08lx\n", idle,
             at(g_b, PITCH, 45, 45), at(g_b, PITCH, 65, 65), at(g_b, PITCH, 100, 100), at(g_b, PITCH, 20, 20));
}

static void fresh(void)
{
    ULONG pa;
    unsigned *m = (unsigned *)gpu_alloc(NEW_PITCH * NEW_ROWS, &pa);
    if (!m) {
        DbgPrint("new: no memory\n");
        return;
    }
    gd_fill32(m, NEW_PITCH * NEW_ROWS / 4, GREY);
    blit(g_a, PITCH, 0, 0, pa, NEW_PITCH, 4, 4, 16, 16);
    int idle = gd_run(&g_d);
    DbgPrint("new: idle %d, red %08lx, green %08lx, left %08lx, below %08lx\n", idle, at(pa, NEW_PITCH, 5, 5),
             at(pa, NEW_PITCH, 15, 15), at(pa, NEW_PITCH, 2, 10), at(pa, NEW_PITCH, 10, 24));
}

static void frame(void)
{
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_quad(&g_d, 10, 10, 30, 30, 0, 0, 1, 1, CYAN);
    blit(g_a, PITCH, 8, 8, g_d.colour_pa, GD_W * 4, 100, 100, 32, 32);
    int idle = gd_run(&g_d);
    DbgPrint("frame: idle %d, quad %08lx, square %08lx, beside %08lx\n", idle, at(g_d.colour_pa, GD_W * 4, 20, 20),
             at(g_d.colour_pa, GD_W * 4, 110, 110), at(g_d.colour_pa, GD_W * 4, 140, 140));
}

static void back(void)
{
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    blit(g_b, PITCH, 40, 40, g_a, PITCH, 64, 64, 32, 32);
    int idle = gd_run(&g_d);
    DbgPrint("back: idle %d, square %08lx, white %08lx, own quad %08lx, beside %08lx\n", idle,
             at(g_a, PITCH, 66, 66), at(g_a, PITCH, 85, 85), at(g_a, PITCH, 20, 20), at(g_a, PITCH, 120, 120));
}

/* Stage 0 samples a linear A8R8G8B8 image at pa, w x h, pitch bytes a row; the final combiner shows it. */
static void textured(ULONG pa, ULONG w, ULONG h, ULONG pitch)
{
    gd_texture(&g_d, 0, pa, 1u | 8u | 2u << 4 | 0x12u << 8 | 1u << 16, 0x00030303u, 0x4003FFC0u, pitch << 16,
               0x01014000u, w << 16 | h);
    gd_m(&g_d, 0x1E70, 1);
    gd_m(&g_d, 0x0AC0, 0x08200000);
}

/* The frame blitted whole into the memory at pa and sampled from there. */
static void through(const char *what, ULONG pa)
{
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_quad(&g_d, 200, 200, 240, 240, 0, 0, 1, 1, 0xFFFF00FFu);
    blit(g_d.colour_pa, GD_W * 4, 0, 0, pa, GD_W * 4, 0, 0, GD_W, GD_H);
    gd_clear_rect(&g_d, 0, 0, GD_W - 1, GD_H - 1, GREEN);
    textured(pa, GD_W, GD_H, GD_W * 4);
    gd_quad(&g_d, 100, 100, 300, 300, 100, 100, 300, 300, WHITE);
    gd_diffuse_out(&g_d);
    int idle = gd_run(&g_d);
    DbgPrint("%s: idle %d, quad %08lx, beside %08lx, outside %08lx\n", what, idle,
             at(g_d.colour_pa, GD_W * 4, 220, 220), at(g_d.colour_pa, GD_W * 4, 150, 150),
             at(g_d.colour_pa, GD_W * 4, 400, 400));
}

static void texture(void)
{
    ULONG pa;
    unsigned *m = (unsigned *)gpu_alloc(GD_W * GD_H * 4, &pa);
    if (!m) {
        DbgPrint("texture: no memory\n");
        return;
    }
    gd_fill32(m, GD_W * GD_H, GREY);
    through("texture", pa);
}

static void old(void)
{
    gd_main_target(&g_d);
    gd_clear(&g_d, 0xFF000000u);
    gd_quad(&g_d, 200, 200, 240, 240, 0, 0, 1, 1, 0xFFFF00FFu);
    blit(g_d.colour_pa, GD_W * 4, 180, 180, g_b, PITCH, 0, 0, SIDE, SIDE);
    gd_clear_rect(&g_d, 0, 0, GD_W - 1, GD_H - 1, GREEN);
    textured(g_b, SIDE, SIDE, PITCH);
    gd_quad(&g_d, 100, 100, 228, 228, 0, 0, SIDE, SIDE, WHITE);
    gd_diffuse_out(&g_d);
    int idle = gd_run(&g_d);
    DbgPrint("old: idle %d, quad %08lx, beside %08lx, outside %08lx\n", idle, at(g_d.colour_pa, GD_W * 4, 140, 140),
             at(g_d.colour_pa, GD_W * 4, 110, 110), at(g_d.colour_pa, GD_W * 4, 400, 400));
}

/* An image the CPU wrote (no target's memory) blitted into a frame buffer between GPU writes: its clear
 * before, a cleared rectangle and a quad after. The frame was on screen two swaps before, as when a title
 * rotates its frame buffers; the main target was shown since. */
static void cpu_image(void)
{
    ULONG pa, fpa;
    unsigned *m = (unsigned *)gpu_alloc(NEW_PITCH * NEW_ROWS, &pa);
    unsigned *f = (unsigned *)gpu_alloc(GD_W * GD_H * 4, &fpa);
    if (!m || !f) {
        DbgPrint("cpu image: no memory\n");
        return;
    }
    gd_fill32(m, NEW_PITCH * NEW_ROWS / 4, YELLOW);
    gd_pitched_target(&g_d, fpa, GD_W, GD_H, GD_W * 4);
    gd_clear(&g_d, BLUE);
    gd_swap(&g_d);
    gd_main_target(&g_d);
    gd_clear(&g_d, BLUE);
    gd_swap(&g_d);
    gd_pitched_target(&g_d, fpa, GD_W, GD_H, GD_W * 4);
    gd_clear(&g_d, 0xFF000000u);
    blit(pa, NEW_PITCH, 0, 0, fpa, GD_W * 4, 100, 100, 16, 16);
    gd_clear_rect(&g_d, 10, 10, 29, 29, WHITE);
    gd_quad(&g_d, 200, 200, 240, 240, 0, 0, 1, 1, CYAN);
    int idle = gd_run(&g_d);
    DbgPrint("cpu image: idle %d, image %08lx, rectangle %08lx, quad %08lx, beside %08lx\n", idle,
             at(fpa, GD_W * 4, 108, 108), at(fpa, GD_W * 4, 20, 20), at(fpa, GD_W * 4, 220, 220),
             at(fpa, GD_W * 4, 140, 140));
}

/* Sets the beta weight and the clip rectangle through their objects, both bound to one subchannel in
 * turn, and names them in the blit object's context with its operation. */
static void blit_state(ULONG operation, ULONG beta, ULONG clip_xy, ULONG clip_wh, int clip)
{
    pb_m(g_d.a, SC_2D_STATE, 0, H_BETA);
    pb_m(g_d.a, SC_2D_STATE, 0x300, beta);
    pb_m(g_d.a, SC_2D_STATE, 0, H_CLIP);
    pb_m(g_d.a, SC_2D_STATE, 0x300, clip_xy);
    pb_m(g_d.a, SC_2D_STATE, 0x304, clip_wh);
    pb_m(g_d.a, SC_BLIT, 0x188, clip ? H_CLIP : 0);
    pb_m(g_d.a, SC_BLIT, 0x194, H_BETA);
    pb_m(g_d.a, SC_BLIT, 0x2FC, operation);
}

static void blend(void)
{
    ULONG spa, dpa;
    unsigned *src = (unsigned *)gpu_alloc(NEW_PITCH * NEW_ROWS, &spa);
    unsigned *dst = (unsigned *)gpu_alloc(NEW_PITCH * NEW_ROWS, &dpa);
    if (!src || !dst) {
        DbgPrint("blend: no memory\n");
        return;
    }
    gd_fill32(src, NEW_PITCH * NEW_ROWS / 4, WHITE);
    gd_fill32(dst, NEW_PITCH * NEW_ROWS / 4, GREY);
    blit_state(2, 0x44400000u, 0, 0, 0);
    blit(spa, NEW_PITCH, 0, 0, dpa, NEW_PITCH, 0, 0, 8, 8);
    blit_state(2, 0x80000000u, 0, 0, 0);
    blit(spa, NEW_PITCH, 0, 0, dpa, NEW_PITCH, 8, 0, 8, 8);
    blit_state(3, 0, 16u << 16 | 4, 8u << 16 | 4, 1);
    blit(spa, NEW_PITCH, 0, 0, dpa, NEW_PITCH, 0, 16, 8, 8);
    blit_state(3, 0, 0, 0, 0);
    int idle = gd_run(&g_d);
    DbgPrint("blend: idle %d, beta %08lx, negative %08lx, clipped in %08lx, out %08lx\n", idle,
             at(dpa, NEW_PITCH, 2, 2), at(dpa, NEW_PITCH, 10, 2), at(dpa, NEW_PITCH, 5, 20), at(dpa, NEW_PITCH, 2, 20));
}

static void blend_drawn(void)
{
    ULONG spa, cpa;
    unsigned *src = (unsigned *)gpu_alloc(NEW_PITCH * NEW_ROWS, &spa), *c = (unsigned *)gpu_alloc(SIDE * PITCH, &cpa);
    if (!src || !c) {
        DbgPrint("blend drawn: no memory\n");
        return;
    }
    gd_fill32(src, NEW_PITCH * NEW_ROWS / 4, WHITE);
    gd_fill32(c, SIDE * SIDE, GREY);
    blit_state(2, 0x44400000u, 0, 0, 0);
    blit(spa, NEW_PITCH, 0, 0, cpa, PITCH, 0, 0, 32, 32);
    gd_pitched_target(&g_d, cpa, SIDE, SIDE, PITCH);
    gd_quad(&g_d, 16, 16, 48, 48, 0, 0, 1, 1, GREEN);
    blit_state(2, 0x66800000u, 0, 0, 0);
    blit(spa, NEW_PITCH, 0, 0, cpa, PITCH, 32, 32, 32, 32);
    blit_state(3, 0, 0, 0, 0);
    blit(cpa, PITCH, 0, 0, g_d.colour_pa, GD_W * 4, 100, 100, 64, 64);
    gd_main_target(&g_d);
    int idle = gd_run(&g_d);
    DbgPrint("blend drawn: idle %d, first %08lx, quad %08lx, second over the quad %08lx, beside %08lx\n", idle,
             at(g_d.colour_pa, GD_W * 4, 104, 104), at(g_d.colour_pa, GD_W * 4, 120, 120),
             at(g_d.colour_pa, GD_W * 4, 140, 140), at(g_d.colour_pa, GD_W * 4, 156, 156));
}

int main(void)
{
    unsigned *a = (unsigned *)gpu_alloc(SIDE * PITCH, &g_a), *b = (unsigned *)gpu_alloc(SIDE * PITCH, &g_b);
    if (!a || !b || !gd_open(&g_d, 0x10000))
        return 1;
    gd_fill32(a, SIDE * SIDE, GREY);
    gd_fill32(b, SIDE * SIDE, GREY);
    gpu_object(&g_d.ch, H_SURF2D, GPU_CLASS_SURF2D);
    gpu_object(&g_d.ch, H_BLIT, GPU_CLASS_BLIT);
    pb_m(g_d.a, SC_SURF2D, 0, H_SURF2D);
    pb_m(g_d.a, SC_BLIT, 0, H_BLIT);
    gpu_object(&g_d.ch, H_BETA, GPU_CLASS_BETA1);
    gpu_object(&g_d.ch, H_CLIP, GPU_CLASS_CLIP);
    gd_m(&g_d, 0x030C, 0);   /* no depth test */
    gd_diffuse_out(&g_d);
    drawn();
    fresh();
    frame();
    back();
    texture();
    old();
    through("zeta", g_d.depth_pa);
    blend();
    blend_drawn();
    cpu_image();
    return 0;
}
