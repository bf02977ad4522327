/* The vertex program of the gdiag program's first quad (MOV oPos, v0 / MOV oD0, v3 / MOV oFog, v5), shared
 * with the host test, which derives the program's hash from these words. */
#ifndef OMBRIX_GUEST_GDIAG_PROG_H
#define OMBRIX_GUEST_GDIAG_PROG_H

#define GDIAG_PROG_SLOTS 3
static const unsigned int k_gdiag_prog[GDIAG_PROG_SLOTS * 4] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F818u,
    0x00000000u, 0x00200A1Bu, 0x08000000u, 0x0000F829u,
};

#endif
