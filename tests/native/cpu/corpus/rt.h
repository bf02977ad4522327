/* The corpus runtime: what a corpus program may call besides its own code. The same programs are built
   for i386 (run through the translator, or under qemu-i386) and natively for x86-64; only the lowest
   layer (rt_putc, rt_setjmp, rt_longjmp, memcpy and friends) differs between the builds. */
#ifndef CORPUS_RT_H
#define CORPUS_RT_H

#include <stddef.h>
#include <stdint.h>
#if __STDC_HOSTED__
#include <string.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The entry of one program. The native build names it corpus_<name>_<opt> so that every program at
   every optimisation level links into one binary; the i386 build calls it corpus_main. */
#ifdef CORPUS_OPT
#define CORPUS_CAT3(a, b, c) a##b##_##c
#define CORPUS_EVAL3(a, b, c) CORPUS_CAT3(a, b, c)
#define CORPUS_MAIN(name) CORPUS_EVAL3(corpus_, name, CORPUS_OPT)
#else
#define CORPUS_MAIN(name) corpus_main
#endif

/* Saved registers of rt_setjmp: EBX ESI EDI EBP ESP EIP on i386, RBX RBP R12-R15 RSP RIP on x86-64. */
typedef struct {
    uintptr_t regs[8];
} rt_jmp_buf[1];

__attribute__((returns_twice)) int rt_setjmp(rt_jmp_buf env);
__attribute__((noreturn)) void rt_longjmp(rt_jmp_buf env, int value);

void rt_putc(char c);
void rt_puts(const char *s);
void rt_put_i64(int64_t v);
void rt_put_u64(uint64_t v);
void rt_put_hex(uint64_t v, int digits);
/* A double as its bit pattern and as a rounded decimal with `places` fraction digits ("huge" from 2^64 up). */
void rt_put_double(double v, int places);
void rt_nl(void);

#if !__STDC_HOSTED__
/* The freestanding i386 runtime's own; the native build has the libc's. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
#endif

#ifdef __cplusplus
}
#endif

#endif
