/* The texture-format picture, shared by the guest program that draws it and the host test that probes
 * it: one 8 x 8 texture per format code, its texels made by a small generator seeded with the code, drawn
 * as two 48 x 48 quads (6 x 6 pixels a texel): the texels' colour above, their alpha (as grey) below.
 * Twelve formats a row. Plain C for both sides. */
#ifndef OMBRIX_TEXFMT_DATA_H
#define OMBRIX_TEXFMT_DATA_H

#define TF_T 8u           /* texture side */
#define TF_PITCH 64u      /* bytes per row of the linear textures */
#define TF_QUAD 48u
#define TF_STEP 52u
#define TF_PER_ROW 12u
#define TF_BORDER 0x33FF22CCu   /* the border colour of the "border" picture */

enum { TF_SWIZZLED = 0, TF_LINEAR = 1, TF_DXT = 2, TF_YUV = 3 };

typedef struct TfFormat {
    unsigned code, bytes, kind;   /* bytes per texel (per block row of 4 texels for DXT: unused) */
} TfFormat;

static const TfFormat k_tf_formats[] = {
    {0x00, 1, TF_SWIZZLED}, {0x01, 1, TF_SWIZZLED}, {0x02, 2, TF_SWIZZLED}, {0x03, 2, TF_SWIZZLED},
    {0x04, 2, TF_SWIZZLED}, {0x05, 2, TF_SWIZZLED}, {0x06, 4, TF_SWIZZLED}, {0x07, 4, TF_SWIZZLED},
    {0x0B, 1, TF_SWIZZLED}, {0x0C, 0, TF_DXT},      {0x0E, 0, TF_DXT},      {0x0F, 0, TF_DXT},
    {0x10, 2, TF_LINEAR},   {0x11, 2, TF_LINEAR},   {0x12, 4, TF_LINEAR},   {0x13, 1, TF_LINEAR},
    {0x16, 2, TF_LINEAR},   {0x17, 2, TF_LINEAR},   {0x19, 1, TF_SWIZZLED}, {0x1A, 2, TF_SWIZZLED},
    {0x1B, 1, TF_LINEAR},   {0x1C, 2, TF_LINEAR},   {0x1D, 2, TF_LINEAR},   {0x1E, 4, TF_LINEAR},
    {0x1F, 1, TF_LINEAR},   {0x20, 2, TF_LINEAR},   {0x24, 2, TF_YUV},      {0x25, 2, TF_YUV},
    {0x28, 2, TF_SWIZZLED}, {0x29, 2, TF_SWIZZLED}, {0x3A, 4, TF_SWIZZLED}, {0x3B, 4, TF_SWIZZLED},
    {0x3C, 4, TF_SWIZZLED}, {0x3F, 4, TF_LINEAR},   {0x40, 4, TF_LINEAR},   {0x41, 4, TF_LINEAR},
    {0x27, 2, TF_SWIZZLED}, {0x32, 2, TF_SWIZZLED}, {0x33, 4, TF_SWIZZLED}, {0x35, 2, TF_LINEAR},
    {0x36, 4, TF_LINEAR},   {0x37, 2, TF_LINEAR},   {0x38, 2, TF_SWIZZLED}, {0x39, 2, TF_SWIZZLED},
    {0x3D, 2, TF_LINEAR},   {0x3E, 2, TF_LINEAR},
};
#define TF_FORMATS (sizeof k_tf_formats / sizeof k_tf_formats[0])

static inline unsigned char tf_rnd(unsigned *seed)
{
    *seed = *seed * 1103515245u + 12345u;
    return (unsigned char)(*seed >> 16);
}

/* 256 bytes of logical texels (rows of 8 texels, tightly packed; DXT: the blocks in order). */
static inline void tf_texels(unsigned code, unsigned char *out)
{
    unsigned seed = 0x1234u + code;
    for (unsigned i = 0; i < 256; i++)
        out[i] = tf_rnd(&seed);
}

static inline void tf_palette(unsigned *out)
{
    unsigned seed = 0x9999u;
    for (unsigned i = 0; i < 256; i++) {
        unsigned a = tf_rnd(&seed), r = tf_rnd(&seed), g = tf_rnd(&seed), b = tf_rnd(&seed);
        out[i] = a << 24 | r << 16 | g << 8 | b;
    }
}

/* Texel (x, y) of a square power-of-two swizzled image: x and y bits interleaved, x lowest. */
static inline unsigned tf_swz(unsigned x, unsigned y, unsigned side)
{
    unsigned off = 0, bit = 0;
    for (unsigned b = 0; (1u << b) < side; b++) {
        off |= (x >> b & 1u) << bit++;
        off |= (y >> b & 1u) << bit++;
    }
    return off;
}

/* Top-left pixel of format i's colour quad; its alpha quad lies TF_STEP below. */
static inline unsigned tf_x(unsigned i) { return 8 + TF_STEP * (i % TF_PER_ROW); }
static inline unsigned tf_y(unsigned i) { return 8 + 2 * TF_STEP * (i / TF_PER_ROW); }

#endif
