// Free runs filed by length: one bitset of first pages per length below RUN_SHORT, one for all longer
// runs. Best fit reads the bitset of the wanted length, then of each longer one, and takes the highest
// first page it finds there; only runs of RUN_SHORT pages or more are compared one by one, and RAM holds
// few of those.
#include "native/core/vm_runs.h"

#include <cstdlib>
#include <cstring>

#define RUN_SHORT 64   // lengths with a bitset of their own; longer runs share class 0 (at most pages / 65)

// A class's bitset: a bit per page, set at the first page of each of its runs, and a summary bit per
// word that is non-zero.
struct RunIndex {
    uint32_t pages;            // RAM pages covered
    uint32_t words;            // bitset words per class
    uint32_t sums;             // summary words per class
    uint8_t *shadow;           // per page: 1 = allocated, as the index knows it
    uint32_t *len;             // at a free run's first page: its length
    uint32_t *first;           // at a free run's last page: its first page
    uint64_t *bits;            // RUN_SHORT bitsets of `words` words
    uint64_t *sum;             // RUN_SHORT summaries of `sums` words
    uint32_t count[RUN_SHORT]; // runs per class
    uint32_t free;             // free pages
};

static RunIndex g_ix;   // guest-CPU thread only

static uint32_t class_of(uint32_t n)
{
    return n < RUN_SHORT ? n : 0;
}

static void bit_set(uint32_t c, uint32_t p)
{
    uint32_t w = p / 64;
    g_ix.bits[(size_t)c * g_ix.words + w] |= 1ull << (p % 64);
    g_ix.sum[(size_t)c * g_ix.sums + w / 64] |= 1ull << (w % 64);
}

static void bit_clear(uint32_t c, uint32_t p)
{
    uint32_t w = p / 64;
    uint64_t &word = g_ix.bits[(size_t)c * g_ix.words + w];
    word &= ~(1ull << (p % 64));
    if (word == 0)
        g_ix.sum[(size_t)c * g_ix.sums + w / 64] &= ~(1ull << (w % 64));
}

static int highest(uint64_t m)
{
    return 63 - __builtin_clzll(m);
}

// Highest set bit of class c below page end; -1 when none.
static int64_t bit_below(uint32_t c, uint32_t end)
{
    if (end == 0)
        return -1;
    const uint64_t *bits = g_ix.bits + (size_t)c * g_ix.words;
    const uint64_t *sum = g_ix.sum + (size_t)c * g_ix.sums;
    uint32_t p = end - 1, w = p / 64;
    uint64_t m = bits[w] & (~0ull >> (63 - p % 64));
    if (m)
        return (int64_t)w * 64 + highest(m);
    if (w == 0)
        return -1;
    uint32_t sw = (w - 1) / 64;
    uint64_t s = sum[sw] & (~0ull >> (63 - (w - 1) % 64));
    for (;;) {
        if (s) {
            uint32_t hw = sw * 64 + (uint32_t)highest(s);
            return (int64_t)hw * 64 + highest(bits[hw]);
        }
        if (sw == 0)
            return -1;
        s = sum[--sw];
    }
}

static void run_add(uint32_t p, uint32_t n)
{
    g_ix.len[p] = n;
    g_ix.first[p + n - 1] = p;
    uint32_t c = class_of(n);
    bit_set(c, p);
    g_ix.count[c]++;
    g_ix.free += n;
}

static void run_remove(uint32_t p)
{
    uint32_t n = g_ix.len[p];
    uint32_t c = class_of(n);
    bit_clear(c, p);
    g_ix.count[c]--;
    g_ix.free -= n;
}

// First page in [p, end) that is used (or free); end when none. The shadow holds only 0 and 1.
static uint32_t next_with(uint32_t p, uint32_t end, bool used)
{
    const void *u = memchr(g_ix.shadow + p, used, end - p);
    return u ? (uint32_t)((const uint8_t *)u - g_ix.shadow) : end;
}

// Adds every free run inside [a, b), whose ends are run boundaries.
static void add_runs(uint32_t a, uint32_t b)
{
    for (uint32_t p = next_with(a, b, false); p < b; p = next_with(p, b, false)) {
        uint32_t e = next_with(p, b, true);
        run_add(p, e - p);
        p = e;
    }
}

static void remove_runs(uint32_t a, uint32_t b)
{
    for (uint32_t p = next_with(a, b, false); p < b; p = next_with(p, b, false)) {
        uint32_t e = p + g_ix.len[p];
        run_remove(p);
        p = e;
    }
}

bool nc_vm_runs_init(uint32_t pages)
{
    free(g_ix.shadow);
    free(g_ix.len);
    free(g_ix.first);
    free(g_ix.bits);
    free(g_ix.sum);
    g_ix = RunIndex{};
    uint32_t words = (pages + 63) / 64, sums = (words + 63) / 64;
    g_ix.shadow = (uint8_t *)calloc(pages, 1);
    g_ix.len = (uint32_t *)calloc(pages, sizeof(uint32_t));
    g_ix.first = (uint32_t *)calloc(pages, sizeof(uint32_t));
    g_ix.bits = (uint64_t *)calloc((size_t)RUN_SHORT * words, sizeof(uint64_t));
    g_ix.sum = (uint64_t *)calloc((size_t)RUN_SHORT * sums, sizeof(uint64_t));
    if (!g_ix.shadow || !g_ix.len || !g_ix.first || !g_ix.bits || !g_ix.sum)
        return false;
    g_ix.pages = pages;
    g_ix.words = words;
    g_ix.sums = sums;
    if (pages)
        run_add(0, pages);
    return true;
}

void nc_vm_runs_sync(const uint8_t *allocated)
{
    if (memcmp(allocated, g_ix.shadow, g_ix.pages) == 0)
        return;
    for (uint32_t p = 0; p < g_ix.pages; p++)
        g_ix.shadow[p] = allocated[p] != 0;
    memset(g_ix.bits, 0, (size_t)RUN_SHORT * g_ix.words * sizeof(uint64_t));
    memset(g_ix.sum, 0, (size_t)RUN_SHORT * g_ix.sums * sizeof(uint64_t));
    memset(g_ix.count, 0, sizeof g_ix.count);
    g_ix.free = 0;
    add_runs(0, g_ix.pages);
}

void nc_vm_runs_set(uint8_t *allocated, uint32_t p, uint32_t n, bool used)
{
    if (n == 0)
        return;
    // The span whose runs change: the pages, widened to the free runs that touch them.
    uint32_t a = p, b = p + n;
    if (a > 0 && !g_ix.shadow[a - 1]) {
        if (g_ix.shadow[a]) {
            a = g_ix.first[a - 1];
        } else {
            const void *u = memrchr(g_ix.shadow, 1, a - 1);
            a = u ? (uint32_t)((const uint8_t *)u - g_ix.shadow) + 1 : 0;
        }
    }
    if (b < g_ix.pages && !g_ix.shadow[b])
        b = g_ix.shadow[b - 1] ? b + g_ix.len[b] : next_with(b, g_ix.pages, true);
    remove_runs(a, b);
    memset(g_ix.shadow + p, used, n);
    memset(allocated + p, used, n);
    add_runs(a, b);
}

uint32_t nc_vm_runs_free()
{
    return g_ix.free;
}

bool nc_vm_runs_best(uint32_t pages, uint32_t *first, uint32_t *len)
{
    for (uint32_t c = pages; c < RUN_SHORT; c++) {
        if (g_ix.count[c]) {
            *first = (uint32_t)bit_below(c, g_ix.pages);
            *len = c;
            return true;
        }
    }
    uint32_t best_len = 0;
    for (int64_t p = bit_below(0, g_ix.pages); p >= 0; p = bit_below(0, (uint32_t)p)) {
        uint32_t n = g_ix.len[p];
        if (n >= pages && (best_len == 0 || n < best_len)) {   // from the top down: ties keep the higher
            *first = (uint32_t)p;
            best_len = n;
        }
    }
    *len = best_len;
    return best_len != 0;
}
