/* The vertex program the probes program draws with (MOV oPos, v0 / MOV oD0, v3 / MOV oT0, v9), shared
 * with the host test, which derives the program's hash from these words. */
#ifndef OMBRIX_GUEST_PROBES_PROG_H
#define OMBRIX_GUEST_PROBES_PROG_H

#define PROBES_PROG_SLOTS 3
static const unsigned int k_probes_prog[PROBES_PROG_SLOTS * 4] = {
    0x00000000u, 0x0020001Bu, 0x08000000u, 0x0000F800u,
    0x00000000u, 0x0020061Bu, 0x08000000u, 0x0000F818u,
    0x00000000u, 0x0020121Bu, 0x08000000u, 0x0000F849u,
};

#define PROBES_MAGIC 0x5EED0240u   /* the second argument of every call of the probed function */

#endif
