/* The cost of self-modifying code, timed by the program in performance-counter ticks: the same loop of
 * one store and one call of a small piece of generated code, storing into a page of its own (plain),
 * into the code's immediate (rewrite), and into data on the code's page (data page). Each loop runs once
 * untimed first, so the figures are those of a page in its settled state. */
#include "xbox.h"

#define PAGE 4096
#define PAGE_EXECUTE_READWRITE 0x40
#define ROUNDS 200000       /* rounds of the plain and data-page loops */
#define REWRITE_ROUNDS 20000 /* each of them translates the code again */

typedef ULONG(__cdecl *code_fn)(void);

static UCHAR *alloc_pages(ULONG n)
{
    PVOID base = 0;
    SIZE_T size = n * PAGE;
    if (NtAllocateVirtualMemory(&base, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE) != 0)
        return 0;
    return base;
}

/* mov eax, imm32; ret */
static void emit(UCHAR *at, ULONG imm)
{
    volatile UCHAR *d = at;
    d[0] = 0xB8;
    for (int i = 0; i < 4; i++)
        d[1 + i] = (UCHAR)(imm >> (8 * i));
    d[5] = 0xC3;
}

/* n rounds of "store i at target, call code"; the ticks they took. */
static ULONG rounds(UCHAR *code, volatile ULONG *target, ULONG n, ULONG *sum)
{
    ULONGLONG t0 = KeQueryPerformanceCounter();
    for (ULONG i = 0; i < n; i++) {
        *target = i;
        *sum += ((code_fn)code)();
    }
    return (ULONG)(KeQueryPerformanceCounter() - t0);
}

int main(void)
{
    UCHAR *plain = alloc_pages(2), *rewrite = alloc_pages(1), *shared = alloc_pages(1);
    ULONG sum = 0;
    emit(plain, 1);
    emit(rewrite, 1);
    emit(shared, 1);
    volatile ULONG *elsewhere = (volatile ULONG *)(plain + PAGE);
    volatile ULONG *immediate = (volatile ULONG *)(rewrite + 1); /* every call runs new code */
    volatile ULONG *data = (volatile ULONG *)(shared + PAGE / 2);
    rounds(plain, elsewhere, 1000, &sum);
    ULONG t_plain = rounds(plain, elsewhere, ROUNDS, &sum);
    rounds(rewrite, immediate, 1000, &sum);
    ULONG t_rewrite = rounds(rewrite, immediate, REWRITE_ROUNDS, &sum);
    rounds(shared, data, 1000, &sum);
    ULONG t_data = rounds(shared, data, ROUNDS, &sum);
    DbgPrint("smcbench: sum %u\n", sum);
    DbgPrint("smc-ticks: plain %u rewrite %u data %u (rounds %u, %u rewriting)\n", t_plain, t_rewrite, t_data,
             ROUNDS, REWRITE_ROUNDS);
    return 0;
}
