/* The integer workload of the CPU benchmark (also checked by the corpus test at a small scale): a
   sieve, a hash table of string keys, a heap sort and a CRC, each run `scale` times. */
#include "rt.h"

/* Folds the results of four integer jobs into one printed word. Each round's order matters: crc
   reads the marks sieve has just left in g_composite, and its lookup table must be filled before
   the first round. The jobs clear or refill their own arrays, and hashing and heapsort take their
   seeds from the round number. */
#define SIEVE_N 200000
#define TABLE_BITS 12
#define SORT_N 20000

static uint8_t g_composite[SIEVE_N];
static int32_t g_sort[SORT_N];
static struct {
    uint32_t key_hash;
    uint32_t count;
    char key[12];
} g_table[1 << TABLE_BITS];
static uint32_t g_crc_table[256];

static uint32_t sieve(void)
{
    memset(g_composite, 0, sizeof g_composite);
    uint32_t count = 0;
    for (uint32_t i = 2; i < SIEVE_N; i++) {
        if (g_composite[i])
            continue;
        count++;
        /* Starting at i * 2 leaves the prime itself unmarked. */
        for (uint32_t j = i * 2; j < SIEVE_N; j += i)
            g_composite[j] = 1;
    }
    return count;
}

static uint32_t fnv(const char *s)
{
    uint32_t h = 2166136261u;
    while (*s)
        h = (h ^ (uint8_t)*s++) * 16777619u;
    return h;
}

/* Writes 'k' and then base-23 digits, lowest first: 25 gives "kcb". Values below 3000 need at most
   three digits, so keys fit in 12 bytes. */
static uint32_t key_of(uint32_t v, char *out)
{
    int n = 0;
    out[n++] = 'k';
    do {
        out[n++] = (char)('a' + v % 23);
        v /= 23;
    } while (v);
    out[n] = 0;
    return (uint32_t)n;
}

static int key_eq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

static uint32_t hashing(uint32_t seed)
{
    memset(g_table, 0, sizeof g_table);
    uint32_t x = seed, distinct = 0;
    for (uint32_t i = 0; i < 30000; i++) {
        x = x * 1664525u + 1013904223u;
        char key[12];
        key_of((x >> 10) % 3000, key);
        uint32_t h = fnv(key), slot = h & ((1 << TABLE_BITS) - 1);
        /* Linear probing, where a count of 0 marks a free slot. It ends because at most 3000
           different keys share 4096 slots. */
        while (g_table[slot].count && !(g_table[slot].key_hash == h && key_eq(g_table[slot].key, key)))
            slot = (slot + 1) & ((1 << TABLE_BITS) - 1);
        if (!g_table[slot].count) {
            distinct++;
            g_table[slot].key_hash = h;
            memcpy(g_table[slot].key, key, sizeof key);
        }
        g_table[slot].count++;
    }
    uint32_t mix = distinct;
    for (uint32_t i = 0; i < (1 << TABLE_BITS); i++)
        mix = mix * 31 + g_table[i].count * (i + 1);
    return mix;
}

/* Moves v[start] down, swapping with the larger child, until neither child exceeds it. Both
   subtrees must already be heaps, and entries from n on are left alone. */
static void sift(int32_t *v, uint32_t start, uint32_t n)
{
    uint32_t root = start;
    while (root * 2 + 1 < n) {
        uint32_t child = root * 2 + 1;
        if (child + 1 < n && v[child] < v[child + 1])
            child++;
        if (v[root] >= v[child])
            return;
        int32_t t = v[root];
        v[root] = v[child];
        v[child] = t;
        root = child;
    }
}

static uint32_t heapsort(uint32_t seed)
{
    uint32_t x = seed;
    for (uint32_t i = 0; i < SORT_N; i++) {
        /* A xorshift step maps 0 to 0, so the seed must not be zero; the caller passes r + 1. */
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        g_sort[i] = (int32_t)x;
    }
    for (uint32_t i = SORT_N / 2; i-- > 0;)
        sift(g_sort, i, SORT_N);
    /* The largest value moves to the end of the shrinking heap, which leaves the array ascending. */
    for (uint32_t end = SORT_N - 1; end > 0; end--) {
        int32_t t = g_sort[0];
        g_sort[0] = g_sort[end];
        g_sort[end] = t;
        sift(g_sort, 0, end);
    }
    uint32_t h = 0;
    for (uint32_t i = 0; i < SORT_N; i += 97)
        h = h * 33 + (uint32_t)g_sort[i];
    return h;
}

/* Table-driven CRC-32, one byte per step, with the register inverted at start and end. */
static uint32_t crc(const uint8_t *p, uint32_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; i++)
        c = g_crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

void CORPUS_MAIN(work_int)(uint32_t scale)
{
    /* Entry i is byte i after eight single-bit steps: 128 shifts down to 1, and the last step
       yields 0xEDB88320. */
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_crc_table[i] = c;
    }
    uint32_t total = 0;
    for (uint32_t r = 0; r < scale; r++) {
        total = total * 3 + sieve();
        total = total * 3 + hashing(r);
        total = total * 3 + heapsort(r + 1);
        total = total * 3 + crc(g_composite, SIEVE_N);
    }
    rt_put_hex(total, 8);
    rt_nl();
}
