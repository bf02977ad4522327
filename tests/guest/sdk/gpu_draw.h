/* Guest SDK: 3D drawing through the Kelvin object for test programs. gd_open sets up a channel with a
 * 640 x 480 A8R8G8B8 colour target and a Z24S8 depth target in contiguous memory, DMA objects over the
 * whole of RAM (so every offset is a physical address), flat default state (no culling, no depth test,
 * no blending, every channel written) and the pass-through vertex program (positions in target pixels,
 * v3 the diffuse colour, v9 the first texture coordinate). Drawing helpers append words to the push
 * buffer; gd_show swaps, sends them, shows the frame and hands the picture to the host:
 *
 *   guest: "shot: NAME ready"     host: takes an automation picture (tests/support/guest_shot.h)
 *   host:  creates the file "shot_NAME" in the hard disk's partition 1 folder; guest: "shot: NAME taken"
 *
 * Single-threaded: one GpuDraw per program. */
#ifndef OMBRIX_GUEST_GPU_DRAW_H
#define OMBRIX_GUEST_GPU_DRAW_H

#include "sdk/gpu.h"

#define GD_W 640u
#define GD_H 480u
#define GD_SC 0                       /* the Kelvin object's subchannel */
#define GD_H_RAM 0x50000001u          /* the handle of the DMA object over all of RAM */

/* Primitive types of the begin/end method. */
enum {
    GD_END = 0,
    GD_POINTS = 1,
    GD_LINES = 2,
    GD_LINE_LOOP = 3,
    GD_LINE_STRIP = 4,
    GD_TRIANGLES = 5,
    GD_TRIANGLE_STRIP = 6,
    GD_TRIANGLE_FAN = 7,
    GD_QUADS = 8,
    GD_QUAD_STRIP = 9,
    GD_POLYGON = 10,
};

/* Vertex attribute types of the array format (bits 0-3). */
enum {
    GD_UB_D3D = 0,                    /* bytes in B, G, R, A order: a D3DCOLOR word */
    GD_S1 = 1,                        /* normalised signed shorts */
    GD_F = 2,
    GD_UB_OGL = 4,
    GD_S32K = 5,                      /* shorts as they are */
    GD_CMP = 6,                       /* 11:11:10 packed normal */
};

/* Vertex attributes by index. */
enum {
    GD_POS = 0,
    GD_WEIGHT = 1,
    GD_NORMAL = 2,
    GD_DIFFUSE = 3,
    GD_SPECULAR = 4,
    GD_FOG = 5,
    GD_TEX0 = 9,
};

/* Kelvin methods the helpers and programs use often. */
#define GD_M_CONTROL0 0x0290u         /* bit 12: float depth, bit 16: w-buffered depth */
#define GD_M_DEPTH_TEST 0x030Cu
#define GD_M_DEPTH_FUNC 0x0354u
#define GD_M_DEPTH_MASK 0x035Cu
#define GD_M_BEGIN_END 0x17FCu
#define GD_M_ARRAY_OFFSET 0x1720u     /* + 4 x attribute */
#define GD_M_ARRAY_FORMAT 0x1760u     /* + 4 x attribute: stride << 8 | components << 4 | type */
#define GD_M_INDEX16 0x1800u
#define GD_M_INDEX32 0x1808u
#define GD_M_DRAW_ARRAYS 0x1810u
#define GD_M_INLINE 0x1818u
#define GD_M_VERTEX4F 0x1518u         /* x, y, z, w: the w word ends the vertex */
#define GD_M_DATA4UB 0x1940u          /* + 4 x attribute: one word of four bytes */
#define GD_M_DATA4F 0x1A00u           /* + 16 x attribute: four floats; attribute 0's last ends the vertex */
#define GD_M_SHADER_MODE 0x1E94u      /* 0 fixed function, 2 vertex program */

typedef struct GpuDraw {
    GpuChannel ch;
    PbAsm *a;                         /* &ch.a */
    ULONG colour_pa, depth_pa;
    unsigned char *pool;              /* memory for vertices, indices and textures (gd_mem) */
    ULONG pool_pa, pool_bytes, pool_used;
} GpuDraw;

/* A channel with the Kelvin object, the targets and the pool (pool_bytes of RAM); 0 when memory can't
 * be had. The state is sent and the targets cleared to opaque black, the depth to the far plane. */
int gd_open(GpuDraw *d, ULONG pool_bytes);
/* Bytes from the pool, 16-byte aligned and zeroed; the physical address in *pa (0 when the pool is
 * used up). */
void *gd_mem(GpuDraw *d, ULONG bytes, ULONG *pa);
static inline void gd_m(GpuDraw *d, ULONG method, ULONG value)
{
    pb_m(d->a, GD_SC, method, value);
}
void gd_mf(GpuDraw *d, ULONG method, float value);
/* Floats to consecutive methods from method on. */
void gd_mfv(GpuDraw *d, ULONG method, const float *v, ULONG n);
/* The whole colour target to argb and the depth/stencil to the far plane and 0. */
void gd_clear(GpuDraw *d, ULONG argb);
/* The first w x h pixels: colour to argb, depth and stencil to the word zs (in the depth form's bits). */
void gd_clear_zs(GpuDraw *d, ULONG w, ULONG h, ULONG zs, ULONG argb);
/* Colour only, of the rectangle (x0, y0)-(x1, y1) inclusive, of the bound colour target. */
void gd_clear_rect(GpuDraw *d, ULONG x0, ULONG y0, ULONG x1, ULONG y1, ULONG argb);
/* The main target with its depth buffer bound again, as gd_open set them. */
void gd_main_target(GpuDraw *d);
/* Colour and depth targets of w x h: the surface format word (colour format, zeta format, type and, for
 * swizzled targets, log2 sizes), the colour and zeta pitches and the two addresses. */
void gd_targets(GpuDraw *d, ULONG w, ULONG h, ULONG format, ULONG cpitch, ULONG zpitch, ULONG colour, ULONG depth);
/* A w x h A8R8G8B8 colour target at pa, pitch bytes a row, without depth. */
void gd_pitched_target(GpuDraw *d, ULONG pa, ULONG w, ULONG h, ULONG pitch);
/* n 32-bit words from p on set to value. */
void gd_fill32(unsigned *p, ULONG n, unsigned value);
/* The pass-through vertex program (see above) loaded and selected. */
void gd_pass_program(GpuDraw *d);
/* The same with texture coordinates 0 .. stages - 1 passed on (stages 0 to 4). */
void gd_pass_program_stages(GpuDraw *d, ULONG stages);
/* The fixed-function stages selected with identity model-view, inverse and composite matrices and no
 * viewport offset: positions are target pixels. */
void gd_fixed_identity(GpuDraw *d);
/* The combiners show texture 0 as it is, colour and alpha (one stage, the final combiner's D), stage 0
 * reading a 2D texture. */
void gd_texture0_out(GpuDraw *d);
/* Stage 0 reads a 2D texture and one combiner stage puts texture 0 times the diffuse colour in r0. */
void gd_texture0_modulate(GpuDraw *d);
/* The 2D surface registers through the surface object bound to subchannel sc: the source and the
 * destination at physical addresses (in the DMA object over all of RAM), the surface format, and the
 * pitches (destination << 16 | source). */
void gd_surf2d(GpuDraw *d, ULONG sc, ULONG format, ULONG pitches, ULONG src, ULONG dst);
/* The combiners show the diffuse colour (one stage, the final combiner's D), no texture stage on. */
void gd_diffuse_out(GpuDraw *d);
/* The 4 x 4 identity matrix into the 16 float methods from method on. */
void gd_identity(GpuDraw *d, ULONG method);
/* A vertex program of slots (4 words each, the last one final) loaded at slot 0 and selected. */
void gd_program(GpuDraw *d, const ULONG *words, ULONG slots);
/* Constants from slot on (4 floats each) through the constant load cursor. */
void gd_constants(GpuDraw *d, ULONG slot, const float *v, ULONG n4);
/* Every array attribute off (format: float, 0 components). */
void gd_arrays_off(GpuDraw *d);
/* Attribute attr read from pa: type (GD_F...), components 1-4, stride in bytes. */
void gd_array(GpuDraw *d, ULONG attr, ULONG pa, ULONG type, ULONG comps, ULONG stride);
void gd_begin(GpuDraw *d, ULONG prim);
void gd_end(GpuDraw *d);
/* count vertices from first of the arrays, as one begin/end. */
void gd_draw_arrays(GpuDraw *d, ULONG prim, ULONG first, ULONG count);
/* An index list as 16-bit pairs (an odd last one as a 32-bit index) or as 32-bit indices. */
void gd_draw_index16(GpuDraw *d, ULONG prim, const USHORT *idx, ULONG n);
void gd_draw_index32(GpuDraw *d, ULONG prim, const ULONG *idx, ULONG n);
/* Inline vertex words laid out as the arrays' formats say (their offsets ignored). */
void gd_draw_inline(GpuDraw *d, ULONG prim, const ULONG *words, ULONG n);
/* A quad over target pixels (x0, y0)-(x1, y1) of one diffuse colour, texture coordinates (u0, v0) at
 * its top left to (u1, v1) at its bottom right, from inline words: the arrays become position (4 floats),
 * diffuse (a D3D colour word) and texture 0 (2 floats). */
void gd_quad(GpuDraw *d, float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
             ULONG argb);
/* A quad over target pixels (x0, y0)-(x1, y1) of one diffuse colour at depth z, given as the float's bits
 * (the depth buffer's units, integer or float), from inline words without texture coordinates. */
void gd_quad_z(GpuDraw *d, float x0, float y0, float x1, float y1, ULONG z, ULONG argb);
/* Texture stage s: the texels at pa, its format word (bits 8-15 the format code, 20-27 log2 sizes),
 * the address, control-0 (bit 30 enables), control-1 (pitch << 16 of a linear texture), filter and
 * image-rectangle words. The stage's texture shader program and the combiners are the caller's. */
void gd_texture(GpuDraw *d, ULONG s, ULONG pa, ULONG format, ULONG address, ULONG control0, ULONG control1,
                ULONG filter, ULONG rect);
/* Sends what was assembled and waits until the GPU took it (up to 30 s); 1 when it did. */
int gd_run(GpuDraw *d);
/* Swaps and sends what was assembled, and shows the frame as the vertical-blank routine does (no picture
 * for the host); 1 when the GPU took it. */
int gd_swap(GpuDraw *d);
/* Swaps and shows the frame, prints "shot: NAME ready" and waits (up to 120 s) until the host took the
 * picture; 1 when it did. */
int gd_show(GpuDraw *d, const char *name);
/* Waits (up to 120 s) until the host took the picture NAME, printing "shot: NAME taken"; 1 when it did.
 * For pictures that change without a swap: the caller prints "shot: NAME ready" first. */
int gd_wait_taken(const char *name);
/* 1 when the host made the file "shot_NAME" in the hard disk's partition 1 folder (as for a picture). */
int gd_host_file(const char *name);
/* 1 when the hard disk's partition 1 folder holds the file name. */
int gd_p1_file(const char *name);
/* Waits ms milliseconds of guest time. */
void gd_sleep_ms(ULONG ms);
/* The float's bits. */
ULONG gd_f(float f);
/* Prints "NAME: word word ...": the main target's A8R8G8B8 words at the n (x, y) points, for a host test
 * that checks read-back pixels. */
void gd_print_probes(GpuDraw *d, const char *name, const ULONG (*at)[2], ULONG n);
/* The same for one point. */
void gd_probe(GpuDraw *d, const char *name, ULONG x, ULONG y);

#endif
