/* The native x86-64 side of the corpus runtime: output into a buffer that the caller reads, and
   setjmp/longjmp of our own (the libc's cannot take rt_jmp_buf). memcpy and friends are the libc's. */
#include "rt_native.h"

char rt_native_out[RT_NATIVE_OUT_MAX];
uint32_t rt_native_len;

void rt_putc(char c)
{
    if (rt_native_len < RT_NATIVE_OUT_MAX)
        rt_native_out[rt_native_len++] = c;
}

__asm__(".text\n"
        ".globl rt_setjmp\n"
        "rt_setjmp:\n"
        "  mov %rbx, 0(%rdi)\n"
        "  mov %rbp, 8(%rdi)\n"
        "  mov %r12, 16(%rdi)\n"
        "  mov %r13, 24(%rdi)\n"
        "  mov %r14, 32(%rdi)\n"
        "  mov %r15, 40(%rdi)\n"
        "  lea 8(%rsp), %rax\n"
        "  mov %rax, 48(%rdi)\n"
        "  mov (%rsp), %rax\n"
        "  mov %rax, 56(%rdi)\n"
        "  xor %eax, %eax\n"
        "  ret\n"
        ".globl rt_longjmp\n"
        "rt_longjmp:\n"
        "  mov %esi, %eax\n"
        "  test %eax, %eax\n"
        "  jnz 1f\n"
        "  inc %eax\n"
        "1:\n"
        "  mov 0(%rdi), %rbx\n"
        "  mov 8(%rdi), %rbp\n"
        "  mov 16(%rdi), %r12\n"
        "  mov 24(%rdi), %r13\n"
        "  mov 32(%rdi), %r14\n"
        "  mov 40(%rdi), %r15\n"
        "  mov 48(%rdi), %rsp\n"
        "  jmp *56(%rdi)\n");
