/* Struct copies: large records passed and returned by value, arrays of records assigned whole,
   packed and bit-field layouts, and unions. */
#include "rt.h"

/* Exercises records copied by value and prints hashes of the outcome. Big records are filled by
   make, changed on a by-value copy in bump and reduced by digest, while the packed, bit-field and
   union cases expose raw storage, so their output depends on layout and byte order. Two
   overlapping memmove calls end the run. */
struct Big {
    uint32_t id;
    uint8_t tag[13];
    uint16_t half[7];
    uint64_t wide[5];
    double d;
};

struct __attribute__((packed)) Packed {
    uint8_t a;
    uint32_t b;
    uint16_t c;
    uint64_t d;
};

/* The widths 5 + 11 + 7 + 9 fill exactly 32 bits. */
struct Bits {
    uint32_t lo : 5;
    uint32_t mid : 11;
    int32_t sgn : 7;
    uint32_t hi : 9;
};

union Pun {
    uint64_t q;
    uint32_t w[2];
    uint8_t b[8];
};

/* 32-bit FNV-1a: each byte is xored in before the multiply. */
static uint32_t hash(const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 16777619u;
    return h;
}

static struct Big make(uint32_t id)
{
    struct Big b;
    memset(&b, 0, sizeof b);
    b.id = id;
    for (int i = 0; i < 13; i++)
        b.tag[i] = (uint8_t)(id * 7 + (uint32_t)i);
    for (int i = 0; i < 7; i++)
        b.half[i] = (uint16_t)(id * 1000 + (uint32_t)i);
    for (int i = 0; i < 5; i++)
        b.wide[i] = (uint64_t)id << (i * 12);
    b.d = id * 0.5;
    return b;
}

static struct Big bump(struct Big b, int by)
{
    b.id += (uint32_t)by;
    b.tag[12] ^= 0xFF;
    b.wide[4] += b.wide[0];
    return b;
}

/* Hashes member by member to keep out the padding byte between tag and half, which struct copies
   need not preserve. */
static uint32_t digest(struct Big b)
{
    return hash(&b.id, 4) ^ hash(b.tag, 13) ^ hash(b.half, 14) ^ hash(b.wide, 40) ^ (uint32_t)(b.d * 16);
}

void CORPUS_MAIN(structs)(uint32_t scale)
{
    struct Big arr[16], copy[16];
    for (uint32_t i = 0; i < 16; i++)
        arr[i] = make(i * 3 + 1);
    uint32_t h = 0;
    for (uint32_t r = 0; r < 50 * scale; r++) {
        /* Going through copy lets each record of a round start from the previous round's state;
           writing arr in place would mix the two. */
        for (int i = 0; i < 16; i++)
            copy[i] = bump(arr[(i + (int)r) & 15], (int)r);
        for (int i = 0; i < 16; i++) {
            arr[i] = copy[15 - i];
            h = h * 33 + digest(arr[i]);
        }
    }
    rt_put_hex(h, 8);
    rt_nl();
    struct Packed p[4];
    memset(p, 0xA5, sizeof p);
    for (int i = 0; i < 4; i++) {
        p[i].a = (uint8_t)i;
        p[i].b = 0x01020304u * (uint32_t)(i + 1);
        p[i].c = (uint16_t)(0xBEEF + i);
        p[i].d = 0x1122334455667788ull + (uint64_t)i;
    }
    struct Packed q = p[2];
    p[3] = q;
    rt_put_u64(sizeof(struct Packed));
    rt_putc(' ');
    rt_put_hex(hash(p, sizeof p), 8);
    rt_nl();
    struct Bits bits[8];
    memset(bits, 0, sizeof bits);
    uint32_t bh = 0;
    for (int i = 0; i < 8; i++) {
        /* Values too wide for an unsigned field lose their high bits: i = 7 stores 35 as 3. The
           signed field stays in range, from -64 to 55. */
        bits[i].lo = (uint32_t)i * 5;
        bits[i].mid = (uint32_t)i * 301;
        bits[i].sgn = i * 17 - 64;
        bits[i].hi = (uint32_t)i * 77;
        bh = bh * 31 + bits[i].lo + bits[i].mid + (uint32_t)bits[i].sgn + bits[i].hi;
    }
    rt_put_hex(bh, 8);
    rt_putc(' ');
    rt_put_hex(hash(bits, sizeof bits), 8);
    rt_nl();
    union Pun u;
    u.q = 0x0123456789ABCDEFull;
    /* On a little-endian machine w[0] is the low half, so it becomes 0x88888888 and b[7] replaces
       the top byte, giving 5a23456788888888. */
    u.w[0] ^= u.w[1];
    u.b[7] = 0x5A;
    rt_put_hex(u.q, 16);
    rt_nl();
    /* Overlapping moves. */
    char buf[64];
    for (int i = 0; i < 64; i++)
        buf[i] = (char)('A' + i % 26);
    /* The destination lies above the source here, so a plain upward copy would overwrite bytes not
       yet read. The next move goes the other way. */
    memmove(buf + 5, buf, 40);
    memmove(buf, buf + 20, 30);
    rt_put_hex(hash(buf, sizeof buf), 8);
    rt_nl();
}
