/* Random Kelvin state and draws, as a title with a bug might send them: each round binds a target of a
 * random form inside the program's own memory, writes random words to random state methods (combiners,
 * matrices, lights, fog, vertex programs and their constants, array formats and offsets, texture stages,
 * clears, window clips and the rest), then draws random primitives from inline words, arrays and indices,
 * blits rectangles and copies memory of random forms between the program's buffers, and waits until the
 * GPU took it all. Some rounds bind surfaces of any form the registers name (undefined forms, origins,
 * pitches too small for their rows, depth over the colour memory), have the CPU write and read the memory
 * the GPU draws into (also while a round may still be drawing), and send reports and semaphore releases to
 * a page of their own. Left out: notifies and flips (they wait), surfaces outside the program's buffers
 * and object binds. Cases found that way and fixed come first: a point draw while the transform program's
 * start lies past the program memory, a cube texture whose faces are not square, and vertex arrays of a
 * stride past what devices fetch. The emulator must take every round: the program ends with
 * "rounds: N of N". */
#include "sdk/gpu_draw.h"
#include "sdk/rng.h"

#define ROUNDS 120u
#define SIDE 64u
#define TARGET_BYTES (SIDE * 2 * SIDE * 2 * 4)   /* the largest target: 64 x 64 at 4 samples, 4 bytes */
/* A colour or depth buffer: a surface starts up to TARGET_BYTES into it, and one register written alone
 * (samples, clip) may outgrow what its full write was held to: at worst 127 rows of 2 samples at the
 * widest pitch, under 5 x TARGET_BYTES. */
#define BUF_BYTES (8 * TARGET_BYTES)

#define SC_SURF2D 1
#define SC_BLIT 2
#define SC_M2MF 3
#define H_SURF2D 0x60000062u
#define H_BLIT 0x6000009Fu
#define H_M2MF 0x60000039u
#define H_NOTE_DMA 0x5000F001u   /* the DMA object of reports and semaphores: the notes page */
#define NOTE_BYTES 4096u

static GpuDraw g_d;

/* A word a method might get: small numbers, bit patterns, ordinary and exceptional floats. */
static ULONG value(void)
{
    static const ULONG k_special[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x00000001u, 0x80000000u,
                                      0x7F7FFFFFu, 0x3F800000u, 0xFFFFFFFFu, 0x0000FFFFu, 0x00800000u};
    switch (pick(6)) {
    case 0: return pick(16);
    case 1: return rnd();
    case 2: return gd_f((float)(int)pick(4001) / 1000.0f - 2.0f);
    case 3: return gd_f((float)(int)pick(2001) - 1000.0f);
    case 4: return k_special[pick(sizeof k_special / sizeof k_special[0])];
    default: return rnd() & (0xFFu << (8 * pick(4)));
    }
}

/* Method ranges (inclusive) the rounds write to. */
static const struct {
    USHORT lo, hi;
} k_ranges[] = {
    {0x0260, 0x02A8}, {0x02B4, 0x02FC}, {0x0300, 0x03FC}, {0x0400, 0x09FC}, {0x0A00, 0x0BFC},
    {0x0C00, 0x14FC}, {0x1500, 0x16FC}, {0x1700, 0x17CC}, {0x1880, 0x1AFC}, {0x1B00, 0x1BFC},
    {0x1D78, 0x1D90}, {0x1D98, 0x1D9C}, {0x1DA0, 0x1FFC},
};

/* Methods the rounds write often, to reach the paths behind them. */
static const USHORT k_hot[] = {
    0x0290, 0x0300, 0x0304, 0x0308, 0x030C, 0x0314, 0x0318, 0x031C, 0x0320, 0x032C, 0x0344, 0x0348, 0x0350,
    0x0354, 0x037C, 0x0380, 0x038C, 0x0390, 0x1E94, 0x1E70, 0x1E74, 0x1E78, 0x1E60, 0x1B04, 0x1B0C, 0x1B10,
    0x1B44, 0x1B4C, 0x1760, 0x1764, 0x176C, 0x1784, 0x0260, 0x0AC0, 0x0AA0, 0x1E40, 0x0288, 0x028C, 0x029C,
    0x02A0, 0x02A4, 0x02B4, 0x1D7C, 0x1D78, 0x0B00, 0x0B80, 0x1E9C, 0x1EA0, 0x1EA4,
};

static ULONG method(void)
{
    if (pick(3) == 0)
        return k_hot[pick(sizeof k_hot / sizeof k_hot[0])];
    ULONG r = pick(sizeof k_ranges / sizeof k_ranges[0]);
    ULONG words = (k_ranges[r].hi - k_ranges[r].lo) / 4 + 1;
    return k_ranges[r].lo + 4 * pick(words);
}

/* A target of a random colour form (and depth form, samples, layout) at the program's memory. */
static void target(ULONG colour, ULONG depth)
{
    /* Bytes of a pixel by colour form; forms 0 and 11-15 are none the chip defines. */
    static const ULONG k_colour_bytes[16] = {4, 2, 2, 2, 4, 4, 4, 4, 4, 1, 2, 4, 4, 4, 4, 4};
    ULONG form = pick(8) ? 1 + pick(10) : pick(16), zeta = pick(3), aa = pick(3), swz = pick(4) == 0;
    ULONG lw = pick(7), lh = pick(7);
    ULONG w = swz ? 1u << lw : 1 + pick(SIDE), h = swz ? 1u << lh : 1 + pick(SIDE);
    ULONG ax = aa ? 2 : 1, ay = aa == 2 ? 2 : 1;
    if (swz)
        aa = 0, ax = ay = 1;
    ULONG cb = k_colour_bytes[form], zb = zeta == 1 ? 2 : 4;
    ULONG cpitch = (w * ax * cb + 63) & ~63u, zpitch = (w * ax * zb + 63) & ~63u;
    ULONG format = form | zeta << 4 | (swz ? 2u : 1u) << 8 | aa << 12 | (swz ? lw << 16 | lh << 24 : 0);
    gd_targets(&g_d, w, h, format, cpitch, zpitch, colour, depth);
}

/* A surface of any form the registers can name, each one inside the buffers: an origin inside the
 * clip, pitches from too small to wide, undefined forms, samples and layouts, colour and depth at
 * offsets into their buffers or over the same memory. Only some of its registers may be written. */
static void surface(ULONG colour, ULONG depth)
{
    ULONG form = pick(16), zeta = pick(4), aa = pick(4), type = pick(4) ? 1 + pick(2) : pick(4);
    ULONG ax = aa ? 2 : 1, ay = aa >= 2 ? 2 : 1;
    ULONG x0 = pick(4) ? 0 : pick(SIDE), y0 = pick(4) ? 0 : pick(SIDE);
    ULONG w = 1 + pick(SIDE), h = 1 + pick(SIDE), lw = pick(7), lh = pick(7);
    ULONG need = (x0 + w) * ax * 4;   /* a row's bytes at the widest pixel */
    ULONG cpitch = pick(8) ? ((need + 63) & ~63u) + 64 * pick(4) : pick(need + 1);
    ULONG zpitch = pick(4) ? cpitch : pick(8) ? ((need + 63) & ~63u) : pick(need + 1);
    ULONG wide = (cpitch > zpitch ? cpitch : zpitch) * ay;
    if (wide > TARGET_BYTES)
        wide = TARGET_BYTES;
    /* Rows that fit in TARGET_BYTES at the larger pitch. */
    if (wide && (y0 + h) * wide > TARGET_BYTES) {
        y0 = 0;
        h = TARGET_BYTES / wide ? TARGET_BYTES / wide : 1;
    }
    ULONG format = form | zeta << 4 | type << 8 | aa << 12 | lw << 16 | lh << 24;
    ULONG cat = colour + (pick(2) ? 0 : 64 * pick(TARGET_BYTES / 64)), zat = depth + 64 * pick(8);
    if (pick(6) == 0)
        zat = cat;   /* depth over the colour target's memory */
    if (pick(4) == 0) {
        /* One register alone, the rest as they were. */
        switch (pick(4)) {
        case 0: gd_m(&g_d, 0x200, (type == 2 ? 1u << lw : w) << 16 | x0); break;
        case 1: gd_m(&g_d, 0x204, (type == 2 ? 1u << lh : h) << 16 | y0); break;
        case 2: gd_m(&g_d, 0x208, format); break;
        default: gd_m(&g_d, 0x20C, zpitch << 16 | cpitch); break;
        }
        return;
    }
    pb_begin(g_d.a, GD_SC, 0x200, 6);
    pb_word(g_d.a, (type == 2 ? 1u << lw : w) << 16 | x0);
    pb_word(g_d.a, (type == 2 ? 1u << lh : h) << 16 | y0);
    pb_word(g_d.a, format);
    pb_word(g_d.a, zpitch << 16 | cpitch);
    pb_word(g_d.a, cat);
    pb_word(g_d.a, zat);
}

/* The CPU writes a few words into a buffer the GPU draws into, and reads some back. */
static ULONG g_sum;
static void touch(volatile ULONG *buf)
{
    for (ULONG n = pick(8); n; n--)
        buf[pick(BUF_BYTES / 4)] = rnd();
    for (ULONG n = pick(8); n; n--)
        g_sum += buf[pick(BUF_BYTES / 4)];
}

/* Random words to random methods: n of them, some as runs of consecutive methods. */
static void state(ULONG n)
{
    for (ULONG i = 0; i < n; i++) {
        ULONG m = method();
        if (pick(5) == 0) {
            ULONG run = 1 + pick(16);
            if (m + 4 * run > 0x1FFC)
                run = (0x1FFC - m) / 4 + 1;
            pb_begin(g_d.a, GD_SC, m, run);
            for (ULONG k = 0; k < run; k++)
                pb_word(g_d.a, value());
        } else {
            gd_m(&g_d, m, value());
        }
    }
}

/* A vertex's words as position (4 floats), diffuse and texture 0 (4 floats). */
static void vertex(ULONG *v)
{
    v[0] = gd_f((float)(int)pick(200) - 68.0f);
    v[1] = gd_f((float)(int)pick(200) - 68.0f);
    v[2] = pick(4) ? gd_f((float)(int)pick(1000) / 1000.0f) : value();
    v[3] = pick(4) ? gd_f(1.0f) : value();
    v[4] = rnd();
    for (ULONG k = 5; k < 9; k++)
        v[k] = pick(3) ? gd_f((float)(int)pick(3000) / 1000.0f - 1.0f) : value();
}

static void sane_arrays(void)
{
    gd_arrays_off(&g_d);
    gd_array(&g_d, GD_POS, 0, GD_F, 4, 36);
    gd_array(&g_d, GD_DIFFUSE, 16, GD_UB_D3D, 4, 36);
    gd_array(&g_d, GD_TEX0, 20, GD_F, 4, 36);
}

static void draws(ULONG *pool, ULONG pool_pa, ULONG pool_words)
{
    ULONG w[12 * 9];
    for (ULONG n = 1 + pick(3); n; n--) {
        ULONG prim = pick(5) ? 1 + pick(10) : pick(16), count = pick(13);
        if (pick(3))
            sane_arrays();
        switch (pick(4)) {
        case 0:
        case 1:
            for (ULONG i = 0; i < count; i++)
                vertex(w + 9 * i);
            gd_draw_inline(&g_d, prim, w, 9 * count - (count && pick(8) == 0 ? 1 : 0));
            break;
        case 2: {
            /* Arrays from the pool, some starting past it. */
            for (ULONG i = 0; i + 9 <= pool_words && i < 9 * 64; i += 9)
                vertex(pool + i);
            if (pick(4) == 0)
                for (ULONG a = 0; a < 16; a++)
                    gd_m(&g_d, GD_M_ARRAY_OFFSET + 4 * a, pool_pa + (pick(8) ? pick(256) * 4 : rnd()));
            else
                for (ULONG a = 0; a < 16; a++)
                    gd_m(&g_d, GD_M_ARRAY_OFFSET + 4 * a, pool_pa + (a == 3 ? 16 : a == 9 ? 20 : 0));
            gd_draw_arrays(&g_d, prim, pick(8) ? pick(32) : rnd() & 0xFFFFF, count);
            break;
        }
        default: {
            USHORT idx[16];
            for (ULONG i = 0; i < 16; i++)
                idx[i] = (USHORT)(pick(8) ? pick(64) : rnd());
            for (ULONG a = 0; a < 16; a++)
                gd_m(&g_d, GD_M_ARRAY_OFFSET + 4 * a, pool_pa + (a == 3 ? 16 : a == 9 ? 20 : 0));
            gd_draw_index16(&g_d, prim, idx, count);
            break;
        }
        }
    }
}

/* Blits of random forms, pitches and operations between the target, the depth buffer and the pool, each
 * inside the buffer it writes (rows of at most 256 bytes, 128 rows). */
static void blits(ULONG colour, ULONG depth, ULONG pool_pa)
{
    const ULONG bufs[3] = {colour, depth, pool_pa};
    for (ULONG n = 1 + pick(3); n; n--) {
        ULONG pitch_in = pick(8) ? 4 * (1 + pick(64)) : pick(4) * 64, pitch_out = 4 * (1 + pick(64));
        gd_surf2d(&g_d, SC_SURF2D, pick(8) ? 1 + pick(16) : rnd() & 0xFF, pitch_out << 16 | pitch_in,
                  bufs[pick(3)], bufs[pick(2)]);
        pb_m(g_d.a, SC_BLIT, 0x02FC, pick(6));
        ULONG w = pick(8) ? 1 + pick(64) : pick(2) * 64, h = 1 + pick(64);
        if (w * 4 > pitch_out)
            w = pitch_out / 4;
        pb_begin(g_d.a, SC_BLIT, 0x300, 3);
        pb_word(g_d.a, pick(64) << 16 | pick(64));
        pb_word(g_d.a, pick(64) << 16 | (pitch_out / 4 - w));
        pb_word(g_d.a, h << 16 | w);
    }
}

/* Memory copies of random offsets, pitches, lengths and formats between the same buffers, each inside
 * the buffer it writes (lines of at most 256 bytes, 64 lines). */
static void copies(ULONG colour, ULONG depth, ULONG pool_pa)
{
    const ULONG bufs[3] = {colour, depth, pool_pa};
    pb_begin(g_d.a, SC_M2MF, 0x184, 2);
    pb_word(g_d.a, GD_H_RAM);
    pb_word(g_d.a, GD_H_RAM);
    for (ULONG n = 1 + pick(2); n; n--) {
        ULONG pitch_out = 1 + pick(256), length = pick(8) ? 1 + pick(pitch_out) : 0;
        pb_begin(g_d.a, SC_M2MF, 0x30C, 8);
        pb_word(g_d.a, bufs[pick(3)] + pick(256));
        pb_word(g_d.a, bufs[pick(2)] + pick(256 - (length < 256 ? length : 255)));
        pb_word(g_d.a, pick(8) ? pick(512) : rnd());
        pb_word(g_d.a, pitch_out);
        pb_word(g_d.a, length);
        pb_word(g_d.a, pick(65));
        pb_word(g_d.a, pick(8) ? 0x101 : (1 + pick(4)) << 8 | (1 + pick(4)));
        pb_word(g_d.a, 0);
    }
}

/* Reports and semaphore releases into the notes page, with the pass count on or off. */
static void note_dma(void)
{
    gd_m(&g_d, 0x1A4, H_NOTE_DMA);
    gd_m(&g_d, 0x1A8, H_NOTE_DMA);
    if (pick(2)) {
        gd_m(&g_d, 0x17CC, pick(2));   /* counting on or off */
        gd_m(&g_d, 0x17C8, 1);         /* the count cleared */
    }
}

static void note_writes(void)
{
    for (ULONG n = 1 + pick(3); n; n--) {
        if (pick(2)) {
            gd_m(&g_d, 0x1D6C, pick(NOTE_BYTES - 3));
            gd_m(&g_d, 0x1D70, rnd());
        } else {
            gd_m(&g_d, 0x17D0, (pick(4) ? 1u : rnd() & 0xFF) << 24 | pick(NOTE_BYTES - 15));
        }
    }
}

/* The fixed cases, each drawn once into the main target. */
static void known(ULONG pool_pa)
{
    ULONG w[9];
    gd_main_target(&g_d);
    gd_pass_program(&g_d);
    gd_diffuse_out(&g_d);
    gd_m(&g_d, 0x1EA0, 200);   /* past the 136 program slots */
    sane_arrays();
    vertex(w);
    gd_draw_inline(&g_d, GD_POINTS, w, 9);
    gd_pass_program(&g_d);
    gd_texture0_out(&g_d);
    gd_m(&g_d, 0x1E70, 3);     /* stage 0 reads a cube */
    /* A8R8G8B8, 512 x 2 faces, one level, no border */
    gd_texture(&g_d, 0, pool_pa, 0x0191062Du, 0x00030303u, 0x4003FFC0u, 0, 0x01012000u, 0);
    gd_quad(&g_d, 0, 0, 32, 32, 0, 0, 1, 1, 0xFFFFFFFFu);
    gd_m(&g_d, 0x1B0C, 0);     /* stage 0 off */
    gd_diffuse_out(&g_d);
    gd_arrays_off(&g_d);       /* vertices 4096 bytes apart */
    gd_array(&g_d, GD_POS, pool_pa, GD_F, 4, 4096);
    gd_array(&g_d, GD_DIFFUSE, pool_pa + 16, GD_UB_D3D, 4, 4096);
    gd_draw_arrays(&g_d, GD_TRIANGLES, 0, 3);
}

int main(void)
{
    ULONG colour, depth, pool_pa, notes;
    volatile ULONG *cbuf, *zbuf;
    if (!gd_open(&g_d, 0x10000) || !(cbuf = gpu_alloc(BUF_BYTES, &colour)) || !(zbuf = gpu_alloc(BUF_BYTES, &depth)))
        return 1;
    ULONG pool_words = 9 * 64;
    ULONG *pool = (ULONG *)gd_mem(&g_d, pool_words * 4, &pool_pa);
    if (!pool)
        return 1;
    gpu_object(&g_d.ch, H_SURF2D, GPU_CLASS_SURF2D);
    gpu_object(&g_d.ch, H_BLIT, GPU_CLASS_BLIT);
    pb_m(g_d.a, SC_SURF2D, 0, H_SURF2D);
    pb_m(g_d.a, SC_BLIT, 0, H_BLIT);
    gpu_object(&g_d.ch, H_M2MF, GPU_CLASS_M2MF);
    pb_m(g_d.a, SC_M2MF, 0, H_M2MF);
    if (!gpu_alloc(NOTE_BYTES, &notes))
        return 1;
    gpu_dma_object(&g_d.ch, H_NOTE_DMA, notes, 0x07FFFFFFu);
    known(pool_pa);
    ULONG done = 0;
    for (ULONG r = 0; r < ROUNDS; r++) {
        if (pick(3))
            target(colour, depth);
        else
            surface(colour, depth);
        if (pick(4) == 0)
            touch(pick(2) ? cbuf : zbuf);
        if (pick(2)) {
            /* From a drawable start: a few words change it. */
            if (pick(2))
                gd_pass_program_stages(&g_d, pick(5));
            else
                gd_fixed_identity(&g_d);
            if (pick(2))
                gd_texture0_modulate(&g_d);
            else
                gd_diffuse_out(&g_d);
            /* The texels from the pool, or from the target or the depth buffer the round draws into */
            const ULONG texels[3] = {pool_pa, colour, depth};
            gd_texture(&g_d, 0, texels[pick(3)], 0x06610029u | pick(0x40) << 8, 0x00030303u, 0x4003FFC0u,
                       pick(4) << 22, 0x01012000u, pick(2) ? 0 : (1 + pick(64)) << 16 | (1 + pick(64)));
            state(1 + pick(6));
        } else {
            state(20 + pick(60));
        }
        if (pick(4) == 0) {
            gd_m(&g_d, 0x1D98, (SIDE - 1) << 16);
            gd_m(&g_d, 0x1D9C, (SIDE - 1) << 16);
            gd_m(&g_d, 0x1D94, rnd() & 0xF3);
        }
        ULONG through_notes = pick(6) == 0;
        if (through_notes)
            note_dma();
        draws(pool, pool_pa, pool_words);
        if (through_notes)
            note_writes();
        if (pick(8) == 0) {
            /* The CPU at the memory while the GPU may still be drawing into it. */
            gpu_kick(&g_d.ch);
            touch(pick(2) ? cbuf : zbuf);
        }
        if (pick(3) == 0)
            blits(colour, depth, pool_pa);
        if (pick(4) == 0)
            copies(colour, depth, pool_pa);
        if (!gd_run(&g_d)) {
            DbgPrint("round %lu: the GPU did not take it\n", r);
            break;
        }
        done++;
        if (pick(4) == 0)
            touch(pick(2) ? cbuf : zbuf);
    }
    DbgPrint("rounds: %lu of %lu\n", done, ROUNDS);
    return 0;
}
