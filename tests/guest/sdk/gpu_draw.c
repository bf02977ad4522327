/* Guest SDK: 3D drawing through the Kelvin object for test programs. */
#include "sdk/gpu_draw.h"

#define PB_BYTES 0x80000u
#define RAM_LIMIT 0x07FFFFFFu         /* DMA objects over all of RAM (128 MiB at most) */
#define H_KELVIN 0x60000097u
#define RUN_MS 30000u
#define TAKEN_MS 120000u
#define POLL_MS 20

ULONG gd_f(float f)
{
    union {
        float f;
        ULONG u;
    } v;
    v.f = f;
    return v.u;
}

void gd_mf(GpuDraw *d, ULONG method, float value)
{
    gd_m(d, method, gd_f(value));
}

void gd_mfv(GpuDraw *d, ULONG method, const float *v, ULONG n)
{
    pb_begin(d->a, GD_SC, method, n);
    for (ULONG i = 0; i < n; i++)
        pb_word(d->a, gd_f(v[i]));
}

void *gd_mem(GpuDraw *d, ULONG bytes, ULONG *pa)
{
    ULONG at = (d->pool_used + 15) & ~15u;
    if (bytes > d->pool_bytes || at > d->pool_bytes - bytes) {
        *pa = 0;
        return 0;
    }
    d->pool_used = at + bytes;
    *pa = d->pool_pa + at;
    return d->pool + at;
}

void gd_clear(GpuDraw *d, ULONG argb)
{
    gd_clear_zs(d, GD_W, GD_H, 0xFFFFFF00u, argb);
}

void gd_clear_zs(GpuDraw *d, ULONG w, ULONG h, ULONG zs, ULONG argb)
{
    gd_m(d, 0x1D98, (w - 1) << 16);
    gd_m(d, 0x1D9C, (h - 1) << 16);
    gd_m(d, 0x1D8C, zs);
    gd_m(d, 0x1D90, argb);
    gd_m(d, 0x1D94, 0xF3);
}

void gd_clear_rect(GpuDraw *d, ULONG x0, ULONG y0, ULONG x1, ULONG y1, ULONG argb)
{
    gd_m(d, 0x1D98, x1 << 16 | x0);
    gd_m(d, 0x1D9C, y1 << 16 | y0);
    gd_m(d, 0x1D90, argb);
    gd_m(d, 0x1D94, 0xF0);
}

void gd_targets(GpuDraw *d, ULONG w, ULONG h, ULONG format, ULONG cpitch, ULONG zpitch, ULONG colour, ULONG depth)
{
    pb_begin(d->a, GD_SC, 0x200, 6);
    pb_word(d->a, w << 16);
    pb_word(d->a, h << 16);
    pb_word(d->a, format);
    pb_word(d->a, zpitch << 16 | cpitch);
    pb_word(d->a, colour);
    pb_word(d->a, depth);
}

void gd_main_target(GpuDraw *d)
{
    gd_targets(d, GD_W, GD_H, 0x128, GD_W * 4, GD_W * 4, d->colour_pa, d->depth_pa);
}

void gd_pitched_target(GpuDraw *d, ULONG pa, ULONG w, ULONG h, ULONG pitch)
{
    pb_begin(d->a, GD_SC, 0x200, 5);
    pb_word(d->a, w << 16);
    pb_word(d->a, h << 16);
    pb_word(d->a, 0x108);   /* A8R8G8B8, no depth, pitched */
    pb_word(d->a, pitch << 16 | pitch);
    pb_word(d->a, pa);
}

void gd_fill32(unsigned *p, ULONG n, unsigned value)
{
    for (ULONG i = 0; i < n; i++)
        p[i] = value;
}

void gd_program(GpuDraw *d, const ULONG *words, ULONG slots)
{
    gd_m(d, 0x1E9C, 0);
    /* Runs of up to eight slots through the 32 program-word methods, as a graphics library sends them. */
    for (ULONG i = 0; i < slots * 4; i += 32) {
        ULONG n = slots * 4 - i < 32 ? slots * 4 - i : 32;
        pb_begin(d->a, GD_SC, 0x0B00, n);
        for (ULONG k = 0; k < n; k++)
            pb_word(d->a, words[i + k]);
    }
    gd_m(d, 0x1EA0, 0);
    gd_m(d, GD_M_SHADER_MODE, 2);
}

void gd_pass_program_stages(GpuDraw *d, ULONG stages)
{
    /* MOV oPos, v0 / MOV oD0, v3 / MOV oT<s>, v<9 + s>: the input register at bit 9, the output's
     * address in the last word, whose bit 0 ends the program. */
    ULONG w[6 * 4], n = 0;
    static const ULONG k_in[2] = {0, 3}, k_out[2] = {0xF800u, 0xF818u};
    for (ULONG i = 0; i < 2 + (stages < 4 ? stages : 4); i++) {
        w[n++] = 0;
        w[n++] = 0x0020001Bu | (i < 2 ? k_in[i] : 7 + i) << 9;
        w[n++] = 0x08000000u;
        w[n++] = i < 2 ? k_out[i] : 0xF848u + 8 * (i - 2);
    }
    w[n - 1] |= 1;
    gd_program(d, w, n / 4);
}

void gd_pass_program(GpuDraw *d)
{
    gd_pass_program_stages(d, 1);
}

void gd_texture0_out(GpuDraw *d)
{
    gd_m(d, 0x0AC0, 0x04200000);   /* r0 = v0 x 1, colour and alpha */
    gd_m(d, 0x0260, 0x14300000);
    gd_m(d, 0x1E40, 12u << 4);
    gd_m(d, 0x0AA0, 12u << 4);
    gd_m(d, 0x1E60, 1);
    gd_m(d, 0x0288, 0x08);         /* the final combiner's D: texture 0 */
    gd_m(d, 0x028C, 0x1C00);
    gd_m(d, 0x1E70, 1);            /* stage 0 reads a 2D texture */
}

void gd_texture0_modulate(GpuDraw *d)
{
    gd_m(d, 0x1E70, 1);            /* stage 0 samples a 2D texture */
    gd_m(d, 0x0AC0, 0x08040000);   /* r0 = texture 0 x diffuse */
    gd_m(d, 0x1E40, 12u << 4);
    gd_m(d, 0x1E60, 1);
}

void gd_surf2d(GpuDraw *d, ULONG sc, ULONG format, ULONG pitches, ULONG src, ULONG dst)
{
    pb_begin(d->a, sc, 0x184, 2);
    pb_word(d->a, GD_H_RAM);
    pb_word(d->a, GD_H_RAM);
    pb_begin(d->a, sc, 0x300, 4);
    pb_word(d->a, format);
    pb_word(d->a, pitches);
    pb_word(d->a, src);
    pb_word(d->a, dst);
}

void gd_diffuse_out(GpuDraw *d)
{
    gd_m(d, 0x1E70, 0);
    gd_m(d, 0x0AC0, 0x04200000);
    gd_m(d, 0x1E40, 12u << 4);
    gd_m(d, 0x0288, 0x0000000C);
    gd_m(d, 0x028C, 0x00001400);
    gd_m(d, 0x1E60, 1);
}

void gd_identity(GpuDraw *d, ULONG method)
{
    for (ULONG r = 0; r < 4; r++)
        for (ULONG c = 0; c < 4; c++)
            gd_mf(d, method + 16 * r + 4 * c, r == c ? 1.0f : 0.0f);
}

void gd_fixed_identity(GpuDraw *d)
{
    gd_m(d, GD_M_SHADER_MODE, 0);
    gd_identity(d, 0x0480);   /* model-view */
    gd_identity(d, 0x0580);   /* its inverse */
    gd_identity(d, 0x0680);   /* composite */
    gd_mf(d, 0x0A20, 0.0f);   /* viewport offset */
    gd_mf(d, 0x0A24, 0.0f);
}

void gd_constants(GpuDraw *d, ULONG slot, const float *v, ULONG n4)
{
    gd_m(d, 0x1EA4, slot);
    for (ULONG i = 0; i < n4 * 4; i += 32) {
        ULONG n = n4 * 4 - i < 32 ? n4 * 4 - i : 32;
        pb_begin(d->a, GD_SC, 0x0B80, n);
        for (ULONG k = 0; k < n; k++)
            pb_word(d->a, gd_f(v[i + k]));
    }
}

void gd_arrays_off(GpuDraw *d)
{
    pb_begin(d->a, GD_SC, GD_M_ARRAY_FORMAT, 16);
    for (ULONG k = 0; k < 16; k++)
        pb_word(d->a, GD_F);
}

void gd_array(GpuDraw *d, ULONG attr, ULONG pa, ULONG type, ULONG comps, ULONG stride)
{
    gd_m(d, GD_M_ARRAY_FORMAT + 4 * attr, stride << 8 | comps << 4 | type);
    gd_m(d, GD_M_ARRAY_OFFSET + 4 * attr, pa);
}

void gd_begin(GpuDraw *d, ULONG prim)
{
    gd_m(d, GD_M_BEGIN_END, prim);
}

void gd_end(GpuDraw *d)
{
    gd_m(d, GD_M_BEGIN_END, GD_END);
}

void gd_draw_arrays(GpuDraw *d, ULONG prim, ULONG first, ULONG count)
{
    gd_begin(d, prim);
    /* Each word draws up to 256 vertices; one non-incrementing run holds them all. */
    ULONG words = (count + 255) / 256;
    pb_begin_noninc(d->a, GD_SC, GD_M_DRAW_ARRAYS, words);
    for (ULONG at = 0; at < count; at += 256) {
        ULONG n = count - at < 256 ? count - at : 256;
        pb_word(d->a, (n - 1) << 24 | (first + at));
    }
    gd_end(d);
}

void gd_draw_index16(GpuDraw *d, ULONG prim, const USHORT *idx, ULONG n)
{
    gd_begin(d, prim);
    ULONG pairs = n / 2;
    for (ULONG at = 0; at < pairs; at += 2047) {
        ULONG k = pairs - at < 2047 ? pairs - at : 2047;
        pb_begin_noninc(d->a, GD_SC, GD_M_INDEX16, k);
        for (ULONG i = 0; i < k; i++)
            pb_word(d->a, (ULONG)idx[2 * (at + i) + 1] << 16 | idx[2 * (at + i)]);
    }
    if (n & 1)
        gd_m(d, GD_M_INDEX32, idx[n - 1]);
    gd_end(d);
}

void gd_draw_index32(GpuDraw *d, ULONG prim, const ULONG *idx, ULONG n)
{
    gd_begin(d, prim);
    for (ULONG at = 0; at < n; at += 2047) {
        ULONG k = n - at < 2047 ? n - at : 2047;
        pb_begin_noninc(d->a, GD_SC, GD_M_INDEX32, k);
        for (ULONG i = 0; i < k; i++)
            pb_word(d->a, idx[at + i]);
    }
    gd_end(d);
}

void gd_draw_inline(GpuDraw *d, ULONG prim, const ULONG *words, ULONG n)
{
    gd_begin(d, prim);
    for (ULONG at = 0; at < n; at += 2047) {
        ULONG k = n - at < 2047 ? n - at : 2047;
        pb_begin_noninc(d->a, GD_SC, GD_M_INLINE, k);
        for (ULONG i = 0; i < k; i++)
            pb_word(d->a, words[at + i]);
    }
    gd_end(d);
}

void gd_quad(GpuDraw *d, float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
             ULONG argb)
{
    const float c[4][4] = {{x0, y0, u0, v0}, {x1, y0, u1, v0}, {x1, y1, u1, v1}, {x0, y1, u0, v1}};
    ULONG w[4 * 7];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *v = w + 7 * i;
        v[0] = gd_f(c[i][0]);
        v[1] = gd_f(c[i][1]);
        v[2] = gd_f(0);
        v[3] = gd_f(1);
        v[4] = argb;
        v[5] = gd_f(c[i][2]);
        v[6] = gd_f(c[i][3]);
    }
    gd_arrays_off(d);
    gd_array(d, GD_POS, 0, GD_F, 4, 28);
    gd_array(d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 28);
    gd_array(d, GD_TEX0, 20, GD_F, 2, 28);
    gd_draw_inline(d, GD_QUADS, w, 4 * 7);
}

void gd_quad_z(GpuDraw *d, float x0, float y0, float x1, float y1, ULONG z, ULONG argb)
{
    const float c[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    ULONG w[4 * 5];
    for (ULONG i = 0; i < 4; i++) {
        ULONG *v = w + 5 * i;
        v[0] = gd_f(c[i][0]);
        v[1] = gd_f(c[i][1]);
        v[2] = z;
        v[3] = gd_f(1);
        v[4] = argb;
    }
    gd_arrays_off(d);
    gd_array(d, GD_POS, 0, GD_F, 4, 20);
    gd_array(d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 20);
    gd_draw_inline(d, GD_QUADS, w, 4 * 5);
}

void gd_texture(GpuDraw *d, ULONG s, ULONG pa, ULONG format, ULONG address, ULONG control0, ULONG control1,
                ULONG filter, ULONG rect)
{
    ULONG m = 0x1B00 + 64 * s;
    pb_begin(d->a, GD_SC, m, 6);
    pb_word(d->a, pa);
    pb_word(d->a, format);
    pb_word(d->a, address);
    pb_word(d->a, control0);
    pb_word(d->a, control1);
    pb_word(d->a, filter);
    gd_m(d, m + 0x1C, rect);
}

int gd_run(GpuDraw *d)
{
    gpu_kick(&d->ch);
    return gpu_wait_idle(&d->ch, RUN_MS);
}

static void sleep_ms(ULONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

int gd_p1_file(const char *name)
{
    char path[96] = "\\Device\\Harddisk0\\Partition1\\";
    ULONG n = 0;
    while (path[n])
        n++;
    for (ULONG i = 0; name[i] && n < sizeof path - 1; i++)
        path[n++] = name[i];
    path[n] = 0;
    HANDLE h;
    if (xbox_open_file(&h, path, GENERIC_READ, FILE_OPEN, 0) != STATUS_SUCCESS)
        return 0;
    NtClose(h);
    return 1;
}

/* 1 once the host made the file naming the picture taken. */
static int taken(const char *name)
{
    char file[64] = "shot_";
    ULONG n = 5;
    for (ULONG i = 0; name[i] && n < sizeof file - 1; i++)
        file[n++] = name[i];
    file[n] = 0;
    return gd_p1_file(file);
}

int gd_swap(GpuDraw *d)
{
    gd_m(d, 0x12C, 0);
    int idle = gd_run(d);
    /* The vertical-blank routine's part: the swapped buffer is the one shown. */
    gpu_wr(GPU_GR_INCREMENT, 2);
    return idle;
}

int gd_show(GpuDraw *d, const char *name)
{
    int idle = gd_swap(d);
    DbgPrint("shot: %s ready (GPU idle %d)\n", name, idle);
    return gd_wait_taken(name);
}

int gd_wait_taken(const char *name)
{
    for (ULONG waited = 0; waited < TAKEN_MS; waited += POLL_MS) {
        if (taken(name)) {
            DbgPrint("shot: %s taken\n", name);
            return 1;
        }
        sleep_ms(POLL_MS);
    }
    DbgPrint("shot: %s never taken\n", name);
    return 0;
}

int gd_open(GpuDraw *d, ULONG pool_bytes)
{
    void *colour = gpu_alloc(GD_W * GD_H * 4, &d->colour_pa);
    void *depth = gpu_alloc(GD_W * GD_H * 4, &d->depth_pa);
    d->pool = gpu_alloc(pool_bytes, &d->pool_pa);
    d->pool_bytes = pool_bytes;
    d->pool_used = 0;
    if (!colour || !depth || !d->pool || !gpu_channel_open(&d->ch, PB_BYTES)) {
        DbgPrint("gpu draw: no memory\n");
        return 0;
    }
    d->a = &d->ch.a;
    gpu_dma_object(&d->ch, GD_H_RAM, 0, RAM_LIMIT);
    gpu_object(&d->ch, H_KELVIN, GPU_CLASS_KELVIN);
    gd_m(d, 0, H_KELVIN);
    static const ULONG dmas[] = {0x184, 0x188, 0x194, 0x198, 0x19C, 0x1A0};   /* textures, targets, vertices */
    for (ULONG i = 0; i < sizeof dmas / sizeof dmas[0]; i++)
        gd_m(d, dmas[i], GD_H_RAM);
    gd_m(d, 0x128, 2);                            /* two buffers, read and write 0 */
    gd_m(d, 0x120, 0);
    gd_m(d, 0x124, 0);
    gd_main_target(d);                            /* A8R8G8B8, Z24S8, pitched */
    gd_m(d, 0x0358, 0x01010101);                  /* every colour channel written */
    gd_m(d, 0x03A0, 0x900);
    gd_m(d, 0x0308, 0);                           /* no culling, depth test or blending */
    gd_m(d, 0x030C, 0);
    gd_m(d, 0x0304, 0);
    gd_arrays_off(d);
    gd_pass_program(d);
    gd_clear(d, 0xFF000000u);
    return gd_run(d);
}

int gd_host_file(const char *name)
{
    return taken(name);
}

void gd_print_probes(GpuDraw *d, const char *name, const ULONG (*at)[2], ULONG n)
{
    volatile ULONG *px = (volatile ULONG *)(0x80000000u | d->colour_pa);
    char line[160];
    ULONG len = 0;
    for (const char *p = name; *p && len < 40; p++)
        line[len++] = *p;
    line[len++] = ':';
    static const char k_hex[] = "0123456789abcdef";
    for (ULONG i = 0; i < n && len + 10 < sizeof line; i++) {
        ULONG v = px[at[i][1] * GD_W + at[i][0]];
        line[len++] = ' ';
        for (int s = 28; s >= 0; s -= 4)
            line[len++] = k_hex[(v >> s) & 15];
    }
    line[len] = 0;
    DbgPrint("%s\n", line);
}

void gd_probe(GpuDraw *d, const char *name, ULONG x, ULONG y)
{
    const ULONG at[1][2] = {{x, y}};
    gd_print_probes(d, name, at, 1);
}

void gd_sleep_ms(ULONG ms)
{
    sleep_ms(ms);
}
