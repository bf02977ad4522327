/* The i386 side of the corpus runtime, freestanding. Two start-ups: the translator's (the scale in
   EAX at entry, output through port 0xE9, the end at a HLT) and, with RT_LINUX, a static Linux
   program for qemu-i386 (the scale in argv[1], output and exit through int 0x80). Both set the x87
   to 53-bit precision, so doubles round as the SSE doubles of the native build do. */
#include "rt.h"

void corpus_main(uint32_t scale);

#define RT_FCW 0x027F   /* 53-bit precision, round to nearest, every exception masked */
#define RT_PORT 0xE9    /* the output port the test's system-op callback reads */

static void fpu_setup(void)
{
    uint16_t cw = RT_FCW;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(cw));
}

#ifdef RT_LINUX

static char g_out[256];
static uint32_t g_out_len;

static void sys_write(const char *p, uint32_t n)
{
    int32_t r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(4), "b"(1), "c"(p), "d"(n) : "memory");
}

static void flush(void)
{
    sys_write(g_out, g_out_len);
    g_out_len = 0;
}

void rt_putc(char c)
{
    g_out[g_out_len++] = c;
    if (c == '\n' || g_out_len == sizeof g_out)
        flush();
}

static uint32_t parse(const char *s)
{
    uint32_t v = 0;
    while (s && *s >= '0' && *s <= '9')
        v = v * 10 + (uint32_t)(*s++ - '0');
    return v;
}

__attribute__((noreturn, used)) static void rt_linux_start(uint32_t *sp)
{
    uint32_t argc = sp[0];
    const char **argv = (const char **)(sp + 1);
    fpu_setup();
    corpus_main(argc > 1 ? parse(argv[1]) : 1);
    flush();
    __asm__ volatile("int $0x80" : : "a"(1), "b"(0));
    __builtin_unreachable();
}

__asm__(".text\n"
        ".globl _start\n"
        "_start:\n"
        "  mov %esp, %eax\n"
        "  and $-64, %esp\n"
        "  sub $12, %esp\n"
        "  push %eax\n"
        "  call rt_linux_start\n");

#else

void rt_putc(char c)
{
    __asm__ volatile("outb %%al, %%dx" : : "a"(c), "d"(RT_PORT));
}

__attribute__((noreturn, used)) static void rt_start(uint32_t scale)
{
    fpu_setup();
    corpus_main(scale);
    for (;;)
        __asm__ volatile("hlt");
}

__asm__(".section .text.start, \"ax\"\n"
        ".globl _start\n"
        "_start:\n"
        "  and $-64, %esp\n"
        "  sub $12, %esp\n"
        "  push %eax\n"
        "  call rt_start\n");

#endif

/* ---- memory routines: string instructions, so the compiler cannot turn them into calls to
   themselves */

void *memcpy(void *dst, const void *src, size_t n)
{
    void *d = dst;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    if ((uintptr_t)dst - (uintptr_t)src >= n)
        return memcpy(dst, src, n);
    /* Overlapping with the destination above: copy downwards. */
    const char *s = (const char *)src + n - 1;
    char *d = (char *)dst + n - 1;
    __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    void *d = dst;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

/* ---- setjmp and longjmp */

__asm__(".text\n"
        ".globl rt_setjmp\n"
        "rt_setjmp:\n"
        "  mov 4(%esp), %eax\n"
        "  mov %ebx, 0(%eax)\n"
        "  mov %esi, 4(%eax)\n"
        "  mov %edi, 8(%eax)\n"
        "  mov %ebp, 12(%eax)\n"
        "  lea 4(%esp), %ecx\n"
        "  mov %ecx, 16(%eax)\n"
        "  mov (%esp), %ecx\n"
        "  mov %ecx, 20(%eax)\n"
        "  xor %eax, %eax\n"
        "  ret\n"
        ".globl rt_longjmp\n"
        "rt_longjmp:\n"
        "  mov 4(%esp), %edx\n"
        "  mov 8(%esp), %eax\n"
        "  test %eax, %eax\n"
        "  jnz 1f\n"
        "  inc %eax\n"
        "1:\n"
        "  mov 0(%edx), %ebx\n"
        "  mov 4(%edx), %esi\n"
        "  mov 8(%edx), %edi\n"
        "  mov 12(%edx), %ebp\n"
        "  mov 16(%edx), %esp\n"
        "  jmp *20(%edx)\n");

/* ---- 64-bit division, which i386 code calls as helpers */

static uint64_t udivmod(uint64_t n, uint64_t d, uint64_t *rem)
{
    if (d >> 32 == 0) {
        /* Two 32-bit divides: the high word, then the remainder with the low word. */
        uint32_t dl = (uint32_t)d, nh = (uint32_t)(n >> 32), nl = (uint32_t)n, qh = 0, ql, r;
        if (nh >= dl) {
            qh = nh / dl;
            nh = nh % dl;
        }
        __asm__("divl %4" : "=a"(ql), "=d"(r) : "a"(nl), "d"(nh), "rm"(dl));
        *rem = r;
        return (uint64_t)qh << 32 | ql;
    }
    if (n < d) {
        *rem = n;
        return 0;
    }
    /* The quotient has at most 32 bits: one subtract per bit. */
    int shift = __builtin_clzll(d) - __builtin_clzll(n);
    uint64_t q = 0;
    d <<= shift;
    for (int i = 0; i <= shift; i++) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    *rem = n;
    return q;
}

uint64_t __udivdi3(uint64_t n, uint64_t d)
{
    uint64_t r;
    return udivmod(n, d, &r);
}

uint64_t __umoddi3(uint64_t n, uint64_t d)
{
    uint64_t r;
    udivmod(n, d, &r);
    return r;
}

static uint64_t magnitude(int64_t v)
{
    return v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
}

int64_t __divdi3(int64_t n, int64_t d)
{
    uint64_t r, q = udivmod(magnitude(n), magnitude(d), &r);
    return (int64_t)((n < 0) != (d < 0) ? 0 - q : q);
}

int64_t __moddi3(int64_t n, int64_t d)
{
    uint64_t r;
    udivmod(magnitude(n), magnitude(d), &r);
    return (int64_t)(n < 0 ? 0 - r : r);
}
