/* Push-buffer assembler for tests: writes GPU command words (method headers with their data, counts,
 * non-incrementing runs, jumps, calls and returns) into a buffer. Plain C with no library, so guest
 * programs and host tests share it. Offsets are byte offsets inside the DMA object the buffer lies in:
 * the buffer's first word sits at offset `base`. */
#ifndef OMBRIX_PB_ASM_H
#define OMBRIX_PB_ASM_H

typedef struct PbAsm {
    unsigned int *buf;   /* where the words go */
    unsigned int base;   /* DMA-object offset of buf[0] */
    unsigned int n;      /* words written */
} PbAsm;

#define PB_NONINC 0x40000000u
#define PB_RETURN 0x00020000u

static inline void pb_asm_init(PbAsm *a, unsigned int *buf, unsigned int base)
{
    a->buf = buf;
    a->base = base;
    a->n = 0;
}

/* The DMA-object offset of the next word. */
static inline unsigned int pb_here(const PbAsm *a)
{
    return a->base + 4 * a->n;
}

static inline void pb_word(PbAsm *a, unsigned int w)
{
    a->buf[a->n++] = w;
}

static inline unsigned int pb_header(unsigned int subch, unsigned int method, unsigned int count)
{
    return (count & 0x7FF) << 18 | (subch & 7) << 13 | (method & 0x1FFC);
}

/* A header for count data words that follow (incrementing from method). */
static inline void pb_begin(PbAsm *a, unsigned int subch, unsigned int method, unsigned int count)
{
    pb_word(a, pb_header(subch, method, count));
}

/* A header whose count data words all go to method. */
static inline void pb_begin_noninc(PbAsm *a, unsigned int subch, unsigned int method, unsigned int count)
{
    pb_word(a, PB_NONINC | pb_header(subch, method, count));
}

/* One method with one value. */
static inline void pb_m(PbAsm *a, unsigned int subch, unsigned int method, unsigned int value)
{
    pb_begin(a, subch, method, 1);
    pb_word(a, value);
}

static inline void pb_jump(PbAsm *a, unsigned int target)
{
    pb_word(a, (target & ~3u) | 1);
}

static inline void pb_old_jump(PbAsm *a, unsigned int target)
{
    pb_word(a, 0x20000000u | (target & 0x1FFFFFFCu));
}

static inline void pb_call(PbAsm *a, unsigned int target)
{
    pb_word(a, (target & ~3u) | 2);
}

static inline void pb_return(PbAsm *a)
{
    pb_word(a, PB_RETURN);
}

#endif
