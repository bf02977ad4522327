/* The grid of small quads that the rewrite-at-once programs (vtxrush, texrush) draw, each quad of its own
 * colour, and the count of quads that came out in their colour. Plain C. */
#ifndef OMBRIX_RUSH_GRID_H
#define OMBRIX_RUSH_GRID_H

#include "sdk/gpu_draw.h"

#define RUSH_QUADS 96u
#define RUSH_PER_ROW 12u
#define RUSH_SIDE 40u
#define RUSH_STEP 50u

static inline ULONG rush_colour(ULONG i)
{
    return 0xFF000000u | ((i * 37u + 20u) & 0xFF) << 16 | ((i * 91u + 50u) & 0xFF) << 8 | ((i * 53u + 80u) & 0xFF);
}

/* Top-left pixel of quad i. */
static inline float rush_x(ULONG i) { return (float)(20 + i % RUSH_PER_ROW * RUSH_STEP); }
static inline float rush_y(ULONG i) { return (float)(20 + i / RUSH_PER_ROW * RUSH_STEP); }

/* Quads whose centre and whose pixel next to the top-left corner, in the w-wide target at px, hold their
 * colour (a swizzled texture's first and last pages, written first and last). */
static inline ULONG rush_good(volatile ULONG *px, ULONG w)
{
    ULONG good = 0;
    for (ULONG i = 0; i < RUSH_QUADS; i++) {
        ULONG x = (ULONG)rush_x(i), y = (ULONG)rush_y(i), mid = (y + RUSH_SIDE / 2) * w + x + RUSH_SIDE / 2;
        if (px[mid] == rush_colour(i) && px[(y + 1) * w + x + 1] == rush_colour(i))
            good++;
    }
    return good;
}

#endif
