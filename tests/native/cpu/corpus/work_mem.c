/* The memory workload of the CPU benchmark (also checked by the corpus test at a small scale): the
   string instructions (REP MOVS, STOS, CMPS and SCAS, forwards and backwards), byte loops and unaligned
   word copies over a buffer, `scale` times. The string instructions are written out, so the i386 and
   the x86-64 build run the same ones. */
#include "rt.h"

#define BUF 65536

static uint8_t g_src[BUF + 64], g_dst[BUF + 64];

typedef uint32_t __attribute__((aligned(1), may_alias)) unaligned32;

static void movs32(void *d, const void *s, size_t words)
{
    __asm__ volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
}

/* Backwards: the pointers name the last word. */
static void movs32_down(void *d, const void *s, size_t words)
{
    __asm__ volatile("std\n\trep movsl\n\tcld" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
}

static void movs8(void *d, const void *s, size_t n)
{
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

static void stos32(void *d, uint32_t v, size_t words)
{
    __asm__ volatile("rep stosl" : "+D"(d), "+c"(words) : "a"(v) : "memory");
}

static void stos8_down(void *d, uint8_t v, size_t n)
{
    __asm__ volatile("std\n\trep stosb\n\tcld" : "+D"(d), "+c"(n) : "a"(v) : "memory");
}

/* The bytes left after the first difference (0: equal throughout or the last byte differs). */
static size_t cmps8(const void *a, const void *b, size_t n)
{
    __asm__ volatile("repe cmpsb" : "+D"(a), "+S"(b), "+c"(n) : : "memory", "cc");
    return n;
}

static size_t scas8(const void *p, uint8_t v, size_t n)
{
    __asm__ volatile("repne scasb" : "+D"(p), "+c"(n) : "a"(v) : "memory", "cc");
    return n;
}

static size_t scas8_down(const void *p, uint8_t v, size_t n)
{
    __asm__ volatile("std\n\trepne scasb\n\tcld" : "+D"(p), "+c"(n) : "a"(v) : "memory", "cc");
    return n;
}

static uint32_t fold(const uint8_t *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i += 7)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static uint32_t round_of(uint32_t r)
{
    uint32_t h = 0;
    stos32(g_src, 0x01010101u * (r & 0x7F), BUF / 4);
    for (uint32_t i = 0; i < BUF; i += 5)       /* a byte loop */
        g_src[i] = (uint8_t)(i * 7 + r);
    movs32(g_dst, g_src, BUF / 4);
    h = h * 31 + fold(g_dst, BUF);
    movs32_down(g_dst + 8 + BUF - 4 - 8, g_src + BUF - 4 - 8, BUF / 4 - 4);
    h = h * 31 + fold(g_dst, BUF);
    for (uint32_t off = 1; off < 8; off += 2) {  /* unaligned string copies */
        movs8(g_dst + off, g_src + 8 - off, BUF - 16);
        h = h * 31 + g_dst[off + r % 1024];
    }
    for (uint32_t i = 0; i + 4 <= BUF - 8; i += 4) /* unaligned word copies */
        *(unaligned32 *)(g_dst + i + 3) = *(const unaligned32 *)(g_src + i + 1) ^ i;
    h = h * 31 + fold(g_dst, BUF);
    for (uint32_t i = 0; i < BUF; i++)          /* a byte loop with a dependency */
        g_dst[i] = (uint8_t)(g_dst[i] + (g_dst[i] >> 1) + (uint8_t)i);
    h = h * 31 + fold(g_dst, BUF);
    movs8(g_dst, g_src, BUF);
    g_dst[BUF - 100 - r % 1000] ^= 0x40;
    h = h * 31 + (uint32_t)cmps8(g_dst, g_src, BUF);
    h = h * 31 + (uint32_t)cmps8(g_dst, g_src, BUF / 2);
    g_src[BUF - 1 - r % 4000] = 0xFF;
    h = h * 31 + (uint32_t)scas8(g_src, 0xFF, BUF);
    g_src[r % 4000] = 0xFE;
    h = h * 31 + (uint32_t)scas8_down(g_src + BUF - 1, 0xFE, BUF);
    stos8_down(g_dst + BUF - 1, (uint8_t)r, BUF / 2);
    h = h * 31 + fold(g_dst, BUF);
    return h;
}

void CORPUS_MAIN(work_mem)(uint32_t scale)
{
    uint32_t total = 0;
    for (uint32_t r = 0; r < scale; r++)
        total = total * 3 + round_of(r);
    rt_put_hex(total, 8);
    rt_nl();
}
