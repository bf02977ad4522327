/* Recursion: deep and branching calls, mutual recursion, a recursive sort, and calls through pointers
   from recursive code (each one a call and return pair of the translator's return stack). */
#include "rt.h"

/* Each routine stresses calls and returns in its own pattern, and the entry prints a number or
   checksum that changes if a return goes astray. Inputs are fixed; only the size of the first
   Fibonacci call depends on scale. */
static uint32_t fib(uint32_t n)
{
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

/* The inner call supplies the argument of the outer one. For m = 2 the result is 2n + 3, for m = 3
   it is 2^(n + 3) - 3, so the entry prints 603 and 253. */
static uint32_t ack(uint32_t m, uint32_t n)
{
    if (m == 0)
        return n + 1;
    if (n == 0)
        return ack(m - 1, 1);
    return ack(m - 1, ack(m, n - 1));
}

static int is_odd(uint32_t n);
static int is_even(uint32_t n)
{
    return n == 0 ? 1 : is_odd(n - 1);
}
static int is_odd(uint32_t n)
{
    return n == 0 ? 0 : is_even(n - 1);
}

static uint32_t g_moves;
static void hanoi(int n, int from, int to, int via, uint32_t *trace)
{
    if (n == 0)
        return;
    hanoi(n - 1, from, via, to, trace);
    /* Counts 2^n - 1 moves, 16383 for 14 discs. The trace also depends on their order, and the
       caller must reset both. */
    g_moves++;
    *trace = *trace * 7 + (uint32_t)(from * 3 + to);
    hanoi(n - 1, via, to, from, trace);
}

static void quicksort(int32_t *v, int lo, int hi)
{
    if (lo >= hi)
        return;
    /* The pivot is copied by value because the swaps may move its element. */
    int32_t pivot = v[(lo + hi) / 2];
    int i = lo, j = hi;
    while (i <= j) {
        while (v[i] < pivot)
            i++;
        while (v[j] > pivot)
            j--;
        /* Equal elements are swapped too, so both indices advance and the loop ends. */
        if (i <= j) {
            int32_t t = v[i];
            v[i++] = v[j];
            v[j--] = t;
        }
    }
    quicksort(v, lo, j);
    quicksort(v, i, hi);
}

static uint32_t walk(uint32_t depth, uint32_t (*f)(uint32_t, uint32_t (*)(uint32_t)), uint32_t (*leaf)(uint32_t))
{
    /* With step and leaf at depth 12: leaf(7) = 22, plus 3d + 1 for d = 1 to 11, gives 231. */
    return depth == 0 ? leaf(7) : f(depth - 1, leaf) + walk(depth - 1, f, leaf);
}
static uint32_t leaf(uint32_t x)
{
    return x * 3 + 1;
}
static uint32_t step(uint32_t d, uint32_t (*l)(uint32_t))
{
    return d ? l(d) : 0;
}

static uint32_t sum_deep(uint32_t n)
{
    volatile uint32_t pad[8];   /* a real frame on every level */
    pad[n & 7] = n;
    /* The volatile slot is written and read back on every level; n + n - n leaves n, so 3000
       levels add up to 4501500. */
    return n == 0 ? 0 : n + pad[n & 7] + sum_deep(n - 1) - n;
}

void CORPUS_MAIN(recurse)(uint32_t scale)
{
    rt_put_u64(fib(20 + (scale > 1 ? 4 : 0)));
    rt_nl();
    rt_put_u64(ack(2, 300));
    rt_putc(' ');
    rt_put_u64(ack(3, 5));
    rt_nl();
    rt_put_u64((uint64_t)is_even(2001) * 10 + (uint64_t)is_odd(999));
    rt_nl();
    uint32_t trace = 0;
    g_moves = 0;
    hanoi(14, 1, 3, 2, &trace);
    rt_put_u64(g_moves);
    rt_putc(' ');
    rt_put_hex(trace, 8);
    rt_nl();
    int32_t v[1000];
    uint32_t s = 12345;
    for (int i = 0; i < 1000; i++) {
        s = s * 1103515245u + 12345u;
        /* s >> 8 is below 2^24, so subtracting 2^22 yields values of both signs. */
        v[i] = (int32_t)(s >> 8) - (1 << 22);
    }
    quicksort(v, 0, 999);
    int sorted = 1;
    uint32_t h = 0;
    for (int i = 0; i < 1000; i++) {
        /* The i == 0 test comes first so that v[-1] is never read. */
        sorted &= i == 0 || v[i - 1] <= v[i];
        h = h * 31 + (uint32_t)v[i];
    }
    rt_put_u64((uint64_t)sorted);
    rt_putc(' ');
    rt_put_hex(h, 8);
    rt_nl();
    rt_put_u64(walk(12, step, leaf));
    rt_nl();
    rt_put_u64(sum_deep(3000));
    rt_nl();
}
