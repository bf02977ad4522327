/* The picture of the capture program, shared by the guest (tests/guest/gpu/capture.c) and the host test:
 * a black clear, a flat green quad and an 8 x 8 textured quad over part of it. The pixel CAP_PX, CAP_PY
 * is covered by the clear and both quads. */
#ifndef OMBRIX_GUEST_CAPTURE_DATA_H
#define OMBRIX_GUEST_CAPTURE_DATA_H

#define CAP_T 8u                        /* texture size */
#define CAP_CLEAR 0xFF000000u
#define CAP_BLUE 0xFF0000FFu            /* the frame before the picture */
#define CAP_GREEN 0xFF00FF00u
#define CAP_RED 0xFFFF0000u             /* the second target, once the host asks for it */
#define CAP_FLAT_X0 0
#define CAP_FLAT_Y0 0
#define CAP_FLAT_X1 200
#define CAP_FLAT_Y1 200
#define CAP_TEX_X0 40                   /* each texel covers 10 x 10 pixels */
#define CAP_TEX_Y0 40
#define CAP_TEX_X1 120
#define CAP_TEX_Y1 120
#define CAP_PX 85u                      /* inside texel (4, 4) */
#define CAP_PY 85u

/* Texel (x, y) of the texture's generation gen (0 first, 1 after the CPU rewrote it), A8R8G8B8. */
static inline unsigned cap_texel(unsigned x, unsigned y, unsigned gen)
{
    return 0xFF000000u | (x * 32u + 16u) << 16 | (y * 32u + 16u) << 8 | (gen ? 0xC0u : 0x40u);
}

#endif
