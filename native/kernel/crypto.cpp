// The cryptography exports (Xc*) and the primitives behind them. Every algorithm is the published
// one (SHA-1, HMAC, RC4, DES, RSA public operation); what the exports add is the calling surface the
// titles were built against: argument order, the state layouts they hold, byte orders.
#include "native/kernel/crypto.h"

#include <atomic>
#include <cstring>

#include "native/core/log.h"
#include "native/kernel/kernel.h"

// Host-side primitives do the work on plain buffers, and the Xc* handlers further down connect
// them to the guest. A working handler copies its guest arguments into locals, runs the primitive
// and writes the result back; when a guest range cannot be reached, the helper raises the guest
// fault and the handler just returns 0. SHA-1 contexts, RC4 states, DES key tables and CBC
// feedback live in guest memory between calls, so the calls must come in order: init before update
// before final, and a key call before its crypt call. The public-key handlers check the blob
// header, then pass through nc_modexp, which takes a Montgomery path for odd moduli and a
// bit-serial one for even ones.
static const char *const k_tag = "Morvo-native";

// The size does not affect results, because SHA-1, RC4 and key parity carry on correctly across
// any split. A larger value costs that much more stack in each handler that walks a range.
#define XC_CHUNK 4096   // guest data passes through a stack buffer of this size

// ---- SHA-1

static uint32_t rol(uint32_t v, int n)
{
    // n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
    // value. The callers pass 1, 5 and 30.
    return (v << n) | (v >> (32 - n));
}

// Builds the word from single bytes, so p needs no alignment and the result does not depend on the
// host's byte order.
static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Folds one 64-byte block into the running state h. The block is read as big-endian words and
// stretched to 80, one for each round.
static void sha1_block(uint32_t h[5], const uint8_t *block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = be32(block + 4 * i);
    // Works in place because each word depends only on words at least 3 places earlier, which are
    // already filled in.
    for (int i = 16; i < 80; i++)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        // The mixing function and constant change every 20 rounds: bit choice, parity, majority,
        // then parity again with another constant.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    // The old state is added to the round output rather than replaced by it, which is what chains
    // this block to the ones before.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void nc_sha1_init(NcSha1 *ctx)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xEFCDAB89;
    ctx->h[2] = 0x98BADCFE;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xC3D2E1F0;
}

// Data may be split across calls at any point and gives the same digest. Whole blocks are hashed
// as they fill and the remainder stays in ctx->block for the next call or for nc_sha1_final.
void nc_sha1_update(NcSha1 *ctx, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    // A context comes back from guest memory: a damaged count must not reach past the block.
    uint32_t have = ctx->waiting % NC_SHA1_BLOCK;
    ctx->total += len;
    while (len) {
        // Takes what the block still has room for, or all the data if that is less. With 60 bytes
        // waiting and 10 arriving, n is 4 and completes the block; the other 6 then start a new
        // one, and waiting ends at 6.
        size_t n = NC_SHA1_BLOCK - have < len ? NC_SHA1_BLOCK - have : len;
        memcpy(ctx->block + have, p, n);
        have += (uint32_t)n;
        p += n;
        len -= n;
        if (have == NC_SHA1_BLOCK) {
            sha1_block(ctx->h, ctx->block);
            have = 0;
        }
    }
    ctx->waiting = have;
}

// Pads through nc_sha1_update, so the context is changed: afterwards h holds the final state and
// total includes the padding. More data needs nc_sha1_init first.
void nc_sha1_final(NcSha1 *ctx, uint8_t digest[NC_SHA1_DIGEST])
{
    // The bit length has to be taken before the padding is fed in, since nc_sha1_update adds the
    // padding to total as well.
    uint64_t bits = ctx->total * 8;
    uint8_t pad[NC_SHA1_BLOCK + 8] = {0x80};
    uint32_t have = ctx->waiting % NC_SHA1_BLOCK;
    // Pads so that 8 bytes remain for the length. With 55 bytes waiting padlen is 1 and everything
    // fits in this block; with 56 it is 64 and a second block is needed. That case gives the
    // longest input, 72 bytes, exactly the size of pad.
    size_t padlen = (have < 56 ? 56 : 120) - have;
    for (int i = 0; i < 8; i++)
        pad[padlen + i] = (uint8_t)(bits >> (56 - 8 * i));
    nc_sha1_update(ctx, pad, padlen + 8);
    for (int i = 0; i < 5; i++)
        put_be32(digest + 4 * i, ctx->h[i]);
}

// ---- HMAC-SHA1

void nc_hmac_begin(NcHmac *hmac, const void *key, size_t key_len)
{
    // Zero-filled, so a short key is extended with zeros to a full block, and an empty key becomes
    // an all-zero block without key being read.
    uint8_t k[NC_SHA1_BLOCK] = {};
    // Only a key longer than a block is replaced by its 20-byte digest; one of exactly 64 bytes is
    // used as it stands.
    if (key_len > NC_SHA1_BLOCK) {
        NcSha1 c;
        nc_sha1_init(&c);
        nc_sha1_update(&c, key, key_len);
        nc_sha1_final(&c, k);
    } else if (key_len) {
        memcpy(k, key, key_len);
    }
    uint8_t ipad[NC_SHA1_BLOCK];
    for (int i = 0; i < NC_SHA1_BLOCK; i++) {
        ipad[i] = k[i] ^ 0x36;
        hmac->opad[i] = k[i] ^ 0x5C;
    }
    // The inner hash starts with the ipad block now, while the opad block waits in the context for
    // nc_hmac_end. The key itself is not needed after this call.
    nc_sha1_init(&hmac->inner);
    nc_sha1_update(&hmac->inner, ipad, sizeof ipad);
}

// With len 0 the pointer is not looked at, so an absent part may be passed as null.
void nc_hmac_update(NcHmac *hmac, const void *data, size_t len)
{
    if (len)
        nc_sha1_update(&hmac->inner, data, len);
}

// Closes the inner hash and runs the outer one over the opad block followed by the inner digest.
// The inner context is used up, so nc_hmac_begin must come before any further message.
void nc_hmac_end(NcHmac *hmac, uint8_t digest[NC_SHA1_DIGEST])
{
    uint8_t inner[NC_SHA1_DIGEST];
    nc_sha1_final(&hmac->inner, inner);
    NcSha1 outer;
    nc_sha1_init(&outer);
    nc_sha1_update(&outer, hmac->opad, sizeof hmac->opad);
    nc_sha1_update(&outer, inner, sizeof inner);
    nc_sha1_final(&outer, digest);
}

// The two parts are hashed as one joined message: \"ab\" then \"c\" gives the same digest as \"a\"
// then \"bc\".
void nc_hmac_sha1(const void *key, size_t key_len, const void *data1, size_t len1, const void *data2, size_t len2,
                  uint8_t digest[NC_SHA1_DIGEST])
{
    NcHmac h;
    nc_hmac_begin(&h, key, key_len);
    nc_hmac_update(&h, data1, len1);
    nc_hmac_update(&h, data2, len2);
    nc_hmac_end(&h, digest);
}

// ---- RC4

void nc_rc4_key(NcRc4 *state, const void *key, size_t key_len)
{
    const uint8_t *k = (const uint8_t *)key;
    for (int i = 0; i < 256; i++)
        state->s[i] = (uint8_t)i;
    // An empty key leaves s as the identity permutation and avoids the modulo by zero in the loop
    // below.
    if (key_len) {
        uint8_t j = 0;
        for (int i = 0; i < 256; i++) {
            // The key repeats as often as needed to cover 256 steps, and the cast keeps j within
            // the table.
            j = (uint8_t)(j + state->s[i] + k[i % key_len]);
            uint8_t t = state->s[i];
            state->s[i] = state->s[j];
            state->s[j] = t;
        }
    }
    // Both indices restart at 0, so setting the same key again restarts the same keystream.
    state->i = state->j = 0;
}

// Encrypts or decrypts in place, since XOR with the same keystream undoes itself. The state
// advances by len bytes, so a message may be split over calls but must be processed in order.
void nc_rc4_crypt(NcRc4 *state, void *data, size_t len)
{
    uint8_t *p = (uint8_t *)data;
    uint8_t i = state->i, j = state->j;
    for (size_t n = 0; n < len; n++) {
        // i is 8 bits wide and wraps from 255 to 0 by itself. It is raised before use, so the
        // first keystream byte after a key call swaps s[1], not s[0].
        i++;
        j = (uint8_t)(j + state->s[i]);
        uint8_t t = state->s[i];
        state->s[i] = state->s[j];
        state->s[j] = t;
        // The output index is the sum of the two swapped entries modulo 256; without the cast it
        // could reach 510, past the end of s.
        p[n] ^= state->s[(uint8_t)(state->s[i] + state->s[j])];
    }
    state->i = i;
    state->j = j;
}

// ---- DES (tables number bits from 1 = most significant, as the standard prints them)

static const uint8_t k_ip[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
// The inverse of k_ip. For example, k_ip puts input bit 58 first, and entry 58 here is 1, which
// sends it back.
static const uint8_t k_fp[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22, 62, 30,
    37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};
// Widens a 32-bit half to 48 bits by using the edge bits of each group of four twice: 4 and 5 both
// appear two times, and 32 and 1 wrap around the ends.
static const uint8_t k_e[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};
static const uint8_t k_p[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6, 22, 11, 4, 25,
};
// Leaves out bits 8, 16 and so on up to 64, the low bit of each key byte, so parity bits have no
// effect on the schedule.
static const uint8_t k_pc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
static const uint8_t k_pc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// The shifts add up to 28, the width of each key half, so after the sixteenth round both halves
// are back where they started.
static const uint8_t k_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 entries; des_f forms the row and column from six input bits.
static const uint8_t k_sbox[8][64] = {
    {
        14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
         0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
         4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
        15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13,
    },
    {
        15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
         3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
         0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
        13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9,
    },
    {
        10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
        13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
        13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
         1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12,
    },
    {
         7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
        13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
        10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
         3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14,
    },
    {
         2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
        14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
         4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
        11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3,
    },
    {
        12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
        10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
         9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
         4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13,
    },
    {
         4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
        13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
         1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
         6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12,
    },
    {
        13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
         1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
         7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
         2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11,
    },
};

// Picks bits of an in_bits-wide value by the table; bit 1 of the table is the value's top bit.
static uint64_t permute(uint64_t in, int in_bits, const uint8_t *table, int out_bits)
{
    // Output bits are collected from the top down. For a 64-bit input, table entry 58 means a
    // right shift by 6, and entry 64 a shift by 0. Entries must lie between 1 and in_bits.
    uint64_t out = 0;
    for (int i = 0; i < out_bits; i++)
        out = out << 1 | ((in >> (in_bits - table[i])) & 1);
    return out;
}

static uint64_t be64(const uint8_t *p)
{
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

static void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

// Derives the sixteen 48-bit round keys. Each is kept in the low bits of a 64-bit word, in
// encryption order; nc_des_block walks them backwards to decrypt.
void nc_des_key(NcDesKey *table, const uint8_t key[8])
{
    uint64_t cd = permute(be64(key), 64, k_pc1, 56);
    uint32_t c = (uint32_t)(cd >> 28) & 0x0FFFFFFF, d = (uint32_t)cd & 0x0FFFFFFF;
    for (int r = 0; r < 16; r++) {
        int s = k_shifts[r];
        // A 28-bit rotation inside a 32-bit word: the mask drops the bits shifted above bit 27,
        // which the right shift has already brought back at the bottom.
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        table->sub[r] = permute((uint64_t)c << 28 | d, 56, k_pc2, 48);
    }
}

// The round function: expands r to 48 bits, mixes in the subkey, replaces each six bits by four
// through the boxes and scatters the 32 bits that result.
static uint32_t des_f(uint32_t r, uint64_t subkey)
{
    // The subkey may come from guest memory: only its low 48 bits take part.
    uint64_t x = permute(r, 32, k_e, 48) ^ (subkey & 0xFFFFFFFFFFFFull);
    uint32_t out = 0;
    for (int i = 0; i < 8; i++) {
        uint32_t six = (uint32_t)(x >> (42 - 6 * i)) & 0x3F;
        // The outer two bits choose the row and the middle four the column. For six = 101101 in
        // binary, row is 3 and col is 6, so the entry is number 54, which is 1 in the first box.
        uint32_t row = (six >> 4 & 2) | (six & 1), col = six >> 1 & 0xF;
        out = out << 4 | k_sbox[i][row * 16 + col];
    }
    return (uint32_t)permute(out, 32, k_p, 32);
}

// The same sixteen rounds serve both directions; only the order of the subkeys differs. The output
// is written after the input has been read in full, so out and in may be the same buffer.
void nc_des_block(const NcDesKey *table, uint8_t out[8], const uint8_t in[8], bool encrypt)
{
    uint64_t v = permute(be64(in), 64, k_ip, 64);
    uint32_t l = (uint32_t)(v >> 32), r = (uint32_t)v;
    for (int i = 0; i < 16; i++) {
        uint32_t t = r;
        r = l ^ des_f(r, table->sub[encrypt ? i : 15 - i]);
        l = t;
    }
    // The halves go in swapped, r above l. That cancels the exchange of the last round, and it is
    // what lets the same loop with reversed subkeys undo an encryption.
    put_be64(out, permute((uint64_t)r << 32 | l, 64, k_fp, 64));
}

// Encrypts with the first key, decrypts with the second and encrypts with the third; decryption
// runs the inverse steps from the last key to the first. With three equal keys two steps cancel,
// leaving single DES.
void nc_des3_block(const NcDes3Key *table, uint8_t out[8], const uint8_t in[8], bool encrypt)
{
    uint8_t a[8], b[8];
    if (encrypt) {
        nc_des_block(&table->key[0], a, in, true);
        nc_des_block(&table->key[1], b, a, false);
        nc_des_block(&table->key[2], out, b, true);
    } else {
        nc_des_block(&table->key[2], a, in, false);
        nc_des_block(&table->key[1], b, a, true);
        nc_des_block(&table->key[0], out, b, false);
    }
}

// Sets the low bit of each byte so that the byte has an odd number of ones, whatever that bit was
// before. 0x12 has two ones and becomes 0x13; 0x02 has one and stays.
void nc_des_parity(uint8_t *key, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        uint8_t v = key[i] & 0xFE;
        int ones = __builtin_popcount(v);
        key[i] = (uint8_t)(v | (ones % 2 == 0));
    }
}

// ---- big numbers (n-word arrays, least significant word first)

static bool is_zero(const uint32_t *a, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (a[i])
            return false;
    return true;
}

// t (n + 1 words) -= m (n words) unless t is below m.
static void subtract_unless_below(uint32_t *t, const uint32_t *m, uint32_t n)
{
    // A nonzero extra word means t is already above any n-word m, so the comparison is skipped.
    // Otherwise the highest differing word decides, and when none differs the subtraction goes
    // ahead and leaves zero.
    if (t[n] == 0) {
        for (uint32_t i = n; i-- > 0;) {
            if (t[i] != m[i]) {
                if (t[i] < m[i])
                    return;
                break;
            }
        }
    }
    uint64_t borrow = 0;
    for (uint32_t i = 0; i <= n; i++) {
        // A negative difference wraps around in 64 bits and sets the top bit, which becomes the
        // borrow for the next word. The step at i = n takes the last borrow out of the extra word.
        uint64_t d = (uint64_t)t[i] - (i < n ? m[i] : 0) - borrow;
        t[i] = (uint32_t)d;
        borrow = d >> 63;
    }
}

// r = value mod m, bit-serially: shift in one bit of the dividend at a time and subtract the modulus
// whenever the remainder is not below it. The remainder takes one word more than m, since doubling a
// value below m can carry past its top word.
static void mod_reduce(uint32_t *r, const uint32_t *value, uint32_t vn, const uint32_t *m, uint32_t n)
{
    // The remainder is built here and copied to r at the end, so r may be the same array as value.
    // For 13 mod 5 the bits 1, 1, 0, 1 take the remainder through 1, 3, 1 and 3.
    uint32_t acc[NC_XC_MAX_WORDS + 1] = {};
    int64_t top = (int64_t)vn * 32 - 1;
    // Skips leading zero bits, which would only double a zero remainder. A value of zero leaves
    // top at -1, and the result is zero.
    while (top >= 0 && !(value[top / 32] >> (top % 32) & 1))
        top--;
    for (int64_t bit = top; bit >= 0; bit--) {
        uint32_t carry = value[bit / 32] >> (bit % 32) & 1;
        for (uint32_t i = 0; i <= n; i++) {
            uint32_t w = acc[i];
            acc[i] = w << 1 | carry;
            carry = w >> 31;
        }
        // One subtraction is enough: the remainder was below m, so doubling it and adding a bit
        // keeps it below 2m.
        subtract_unless_below(acc, m, n);
    }
    memcpy(r, acc, n * sizeof *r);
}

// r = a * b mod m; r may alias a or b.
static void mod_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m, uint32_t n)
{
    uint32_t prod[2 * NC_XC_MAX_WORDS] = {};
    for (uint32_t i = 0; i < n; i++) {
        uint64_t carry = 0;
        for (uint32_t j = 0; j < n; j++) {
            // Cannot overflow: the largest product of two 32-bit words plus two more 32-bit values
            // is exactly 2^64 - 1.
            uint64_t t = (uint64_t)a[i] * b[j] + prod[i + j] + carry;
            prod[i + j] = (uint32_t)t;
            carry = t >> 32;
        }
        // A plain store, not an addition, because no earlier row has reached word i + n.
        prod[i + n] = (uint32_t)carry;
    }
    mod_reduce(r, prod, 2 * n, m, n);
}

// Montgomery product r = a * b / 2^(32n) mod m for an odd m, with a and b below m and minv = -1/m mod
// 2^32 (word by word: multiply, then add the multiple of m that clears the low word, and shift).
static void mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m, uint32_t minv,
                     uint32_t n)
{
    // The product grows in t and reaches r only at the end, so r may alias a or b, as the
    // squarings in mont_exp need. The two extra words take the carries above n words.
    uint32_t t[NC_XC_MAX_WORDS + 2] = {};
    for (uint32_t i = 0; i < n; i++) {
        uint64_t carry = 0;
        for (uint32_t j = 0; j < n; j++) {
            uint64_t v = (uint64_t)a[j] * b[i] + t[j] + carry;
            t[j] = (uint32_t)v;
            carry = v >> 32;
        }
        uint64_t v = (uint64_t)t[n] + carry;
        t[n] = (uint32_t)v;
        t[n + 1] = (uint32_t)(v >> 32);
        // q is chosen so that t + q * m has a zero low word. Dropping that word in the loop below
        // is then an exact division by 2^32.
        uint32_t q = t[0] * minv;
        // The low word of this sum is zero by the choice of q, so only its carry is kept; the loop
        // then stores each word one place lower.
        carry = ((uint64_t)q * m[0] + t[0]) >> 32;
        for (uint32_t j = 1; j < n; j++) {
            v = (uint64_t)q * m[j] + t[j] + carry;
            t[j - 1] = (uint32_t)v;
            carry = v >> 32;
        }
        v = (uint64_t)t[n] + carry;
        t[n - 1] = (uint32_t)v;
        t[n] = t[n + 1] + (uint32_t)(v >> 32);
    }
    subtract_unless_below(t, m, n);   // t < 2m: one subtraction at most
    memcpy(r, t, n * sizeof *r);
}

// The square-and-multiply loop in Montgomery form, for an odd modulus: a product costs two passes over
// the words instead of a bit-serial reduction of the double-length product, which made a 2048-bit
// exponentiation take most of a second. b is reduced below m.
static void mont_exp(uint32_t *result, const uint32_t *b, const uint32_t *exponent, int64_t top,
                     const uint32_t *m, uint32_t n)
{
    // An odd number is its own inverse modulo 8, so 3 bits are right at the start and the steps
    // raise that to 6, 12, 24 and 48, past the 32 needed. An even m[0] has no inverse, which is
    // why the modulus must be odd.
    uint32_t inv = m[0];   // 1/m mod 2^32 by Newton's iteration: each step doubles the bits that hold
    for (int i = 0; i < 5; i++)
        inv *= 2 - m[0] * inv;
    uint32_t minv = 0u - inv;
    uint32_t one_r[NC_XC_MAX_WORDS + 1] = {}, r2[NC_XC_MAX_WORDS], bm[NC_XC_MAX_WORDS], x[NC_XC_MAX_WORDS];
    // The single set word stands for 2^(32n), a value of n + 1 words, hence the longer array. The
    // reduction writes only the low n words back, and the later uses read only those.
    one_r[n] = 1;
    mod_reduce(one_r, one_r, n + 1, m, n);   // 2^(32n) mod m: 1 in Montgomery form
    mod_mul(r2, one_r, one_r, m, n);         // 2^(64n) mod m: into Montgomery form by one product
    // Multiplying by 2^(64n) and dividing by 2^(32n) leaves b * 2^(32n) mod m, the Montgomery form
    // of b.
    mont_mul(bm, b, r2, m, minv, n);
    memcpy(x, one_r, n * sizeof *x);
    // Goes from the highest set exponent bit down: square at every bit, multiply by the base where
    // the bit is 1. With a zero exponent top is -1, the loop does not run and x stays at 1 in
    // Montgomery form.
    for (int64_t bit = top; bit >= 0; bit--) {
        mont_mul(x, x, x, m, minv, n);
        if (exponent[bit / 32] >> (bit % 32) & 1)
            mont_mul(x, x, bm, m, minv, n);
    }
    // A product with plain 1 keeps only the division by 2^(32n), which takes x back out of
    // Montgomery form.
    uint32_t one[NC_XC_MAX_WORDS] = {1};
    mont_mul(result, x, one, m, minv, n);
}

// Computes base^exponent mod modulus over n-word numbers; base need not be below the modulus.
// Returns false, with result untouched, for a size out of range or a zero modulus. The result is
// written last, so it may overlap an input.
bool nc_modexp(uint32_t *result, const uint32_t *base, const uint32_t *exponent, const uint32_t *modulus,
               uint32_t n)
{
    if (n == 0 || n > NC_XC_MAX_WORDS || is_zero(modulus, n))
        return false;
    uint32_t b[NC_XC_MAX_WORDS], r[NC_XC_MAX_WORDS] = {1};
    mod_reduce(b, base, n, modulus, n);
    // The Montgomery form needs a modulus with an inverse modulo 2^32, so only odd ones take this
    // path; even ones go to the slower loop below.
    if (modulus[0] & 1) {
        int64_t top = (int64_t)n * 32 - 1;
        while (top >= 0 && !(exponent[top / 32] >> (top % 32) & 1))
            top--;
        mont_exp(result, b, exponent, top, modulus, n);
        return true;
    }
    mod_reduce(r, r, n, modulus, n);   // 1 mod m: 0 when m is 1
    int64_t top = (int64_t)n * 32 - 1;
    while (top >= 0 && !(exponent[top / 32] >> (top % 32) & 1))
        top--;
    // The same square-and-multiply, with a full reduction after each product. For 3^5 mod 8 the
    // exponent bits 1, 0, 1 take r through 3, 1 and 3.
    for (int64_t bit = top; bit >= 0; bit--) {
        mod_mul(r, r, r, modulus, n);
        if (exponent[bit / 32] >> (bit % 32) & 1)
            mod_mul(r, r, b, modulus, n);
    }
    memcpy(result, r, n * sizeof *r);
    return true;
}

// The blob's modulus length and the input length it takes; false for a blob the exports refuse.
static bool pk_lengths(const uint8_t *header, uint32_t magic, uint32_t *len, uint32_t *in_len)
{
    // Copied out because the header is a byte pointer that need not be aligned for words.
    uint32_t f[NC_PK_HEADER / 4];
    memcpy(f, header, sizeof f);
    // The modulus length must be a nonzero multiple of 4 within the maximum, so it divides into
    // whole words and fits the callers' buffers. The third word is a bit count: 2047 with a length
    // of 256 gives an input of 255 bytes, and a count amounting to more bytes than the modulus is
    // refused.
    if (f[0] != magic || f[1] == 0 || f[1] % 4 || f[1] > NC_PK_MAX_BYTES || f[2] / 8 > f[1])
        return false;
    *len = f[1];
    *in_len = f[2] / 8;
    return true;
}

// Raises the input to the blob's exponent modulo its modulus. Numbers are copied as they lie,
// least significant word first, with no byte swap. The caller provides in_len readable bytes at in
// and room for the whole modulus length at out.
bool pk_public(const uint8_t *key, const uint8_t *in, uint8_t *out)
{
    uint32_t len, in_len;
    if (!pk_lengths(key, NC_PK_MAGIC, &len, &in_len))
        return false;
    uint32_t n = len / 4;
    // x and e start as zeros because the input may be shorter than the modulus and the exponent
    // fills only one word; nc_modexp reads n words of each.
    uint32_t m[NC_XC_MAX_WORDS], x[NC_XC_MAX_WORDS] = {}, e[NC_XC_MAX_WORDS] = {}, r[NC_XC_MAX_WORDS];
    memcpy(m, key + NC_PK_HEADER, len);
    memcpy(x, in, in_len);
    memcpy(e, key + 16, 4);
    if (!nc_modexp(r, x, e, m, n))
        return false;
    memcpy(out, r, len);
    return true;
}

// The private exponent alone, not the primes: the result is the same for a consistent key, and a blob
// whose prime parts disagree with it still gives what the exponent says.
bool pk_private(const uint8_t *key, const uint8_t *in, uint8_t *out)
{
    uint32_t len, in_len;
    if (!pk_lengths(key, NC_PK_PRIVATE_MAGIC, &len, &in_len))
        return false;
    uint32_t n = len / 4;
    uint32_t m[NC_XC_MAX_WORDS], x[NC_XC_MAX_WORDS] = {}, d[NC_XC_MAX_WORDS], r[NC_XC_MAX_WORDS];
    memcpy(m, key + NC_PK_HEADER, len);
    memcpy(x, in, in_len);
    // The private exponent is the last len bytes of the blob, so its place is counted back from
    // the end, over the parts not used here.
    memcpy(d, key + NC_PK_PRIVATE_BYTES(len) - len, len);
    if (!nc_modexp(r, x, d, m, n))
        return false;
    memcpy(out, r, len);
    return true;
}

// ---- the exports over guest memory

// A title buffer that is not mapped is the title's own page fault, as on the console: its page-fault
// handler gets it when it has one, else the guest stops.
static void buffer_fault(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t va, size_t len, bool write)
{
    nc_kernel_guest_fault(kernel, frame, name, "buffer", va, len, write);
}

// False means the fault has already been raised, so a caller must only return and must not use
// dst.
static bool gread(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t va, void *dst, size_t len)
{
    if (nc_guest_read(kernel->vm, va, dst, len))
        return true;
    buffer_fault(kernel, frame, name, va, len, false);
    return false;
}

static bool gwrite(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t va, const void *src, size_t len)
{
    if (nc_guest_write(kernel->vm, va, src, len))
        return true;
    buffer_fault(kernel, frame, name, va, len, true);
    return false;
}

// A range the export walks in chunks: checked whole first, so nothing is half done when it fails.
static bool granged(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t va, size_t len, bool write)
{
    if (nc_guest_mapped(kernel->vm, va, len))
        return true;
    buffer_fault(kernel, frame, name, va, len, write);
    return false;
}

// Feeds a guest range to the HMAC or SHA-1 context in chunks (exactly one of the two is non-null).
static bool hash_guest(NcKernel *kernel, NcFrame *frame, const char *name, NcSha1 *sha, NcHmac *hmac, uint32_t va,
                       uint32_t len)
{
    if (!granged(kernel, frame, name, va, len, false))
        return false;
    uint8_t chunk[XC_CHUNK];
    // The range was checked as a whole above, so the result of each read is not tested. Comparing
    // len - done with the chunk size, rather than adding to done, cannot overflow.
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < XC_CHUNK ? len - done : XC_CHUNK;
        nc_guest_read(kernel->vm, va + done, chunk, n);
        if (sha)
            nc_sha1_update(sha, chunk, n);
        else
            nc_hmac_update(hmac, chunk, n);
        done += n;
    }
    return true;
}

static uint64_t XcSHAInit(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcSha1 ctx;
    nc_sha1_init(&ctx);
    gwrite(kernel, frame, "XcSHAInit", args[0], &ctx, sizeof ctx);
    return 0;
}

// The context is written back only after all the data has been hashed, so a fault on the data
// range leaves the guest's copy as it was.
static uint64_t XcSHAUpdate(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcSha1 ctx;
    if (gread(kernel, frame, "XcSHAUpdate", args[0], &ctx, sizeof ctx) &&
        hash_guest(kernel, frame, "XcSHAUpdate", &ctx, nullptr, args[1], args[2]))
        gwrite(kernel, frame, "XcSHAUpdate", args[0], &ctx, sizeof ctx);
    return 0;
}

static uint64_t XcSHAFinal(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    NcSha1 ctx;
    uint8_t digest[NC_SHA1_DIGEST];
    if (!gread(kernel, frame, "XcSHAFinal", args[0], &ctx, sizeof ctx))
        return 0;
    nc_sha1_final(&ctx, digest);
    // The digest goes out first. If that write faults, the guest's context still holds its state
    // from before the padding.
    if (gwrite(kernel, frame, "XcSHAFinal", args[1], digest, sizeof digest))
        gwrite(kernel, frame, "XcSHAFinal", args[0], &ctx, sizeof ctx);
    return 0;
}

// key, key length, data 1, length 1, data 2, length 2, digest
static uint64_t XcHMAC(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static const char *const name = "XcHMAC";
    uint8_t key[NC_SHA1_BLOCK];
    uint32_t key_len = args[1];
    // A long key is hashed straight from guest memory in chunks, so no buffer of its size is
    // needed. nc_hmac_begin then gets 20 bytes and does not hash them again, which gives the same
    // result as passing it the full key.
    if (key_len > NC_SHA1_BLOCK) {
        NcSha1 c;
        nc_sha1_init(&c);
        if (!hash_guest(kernel, frame, name, &c, nullptr, args[0], key_len))
            return 0;
        nc_sha1_final(&c, key);
        key_len = NC_SHA1_DIGEST;
    } else if (!gread(kernel, frame, name, args[0], key, key_len)) {
        return 0;
    }
    NcHmac h;
    nc_hmac_begin(&h, key, key_len);
    for (int part = 0; part < 2; part++) {
        uint32_t va = args[2 + 2 * part], len = args[3 + 2 * part];
        // A part with a null address is skipped whatever its length says, so either data part may
        // be left out.
        if (va && !hash_guest(kernel, frame, name, nullptr, &h, va, len))
            return 0;
    }
    uint8_t digest[NC_SHA1_DIGEST];
    nc_hmac_end(&h, digest);
    gwrite(kernel, frame, name, args[6], digest, sizeof digest);
    return 0;
}

// state, key length, key
static uint64_t XcRC4Key(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t key_len = args[1];
    if (!granged(kernel, frame, "XcRC4Key", args[2], key_len, false))
        return 0;
    // The schedule uses at most the first 256 key bytes; more would change nothing.
    uint8_t key[256];
    uint32_t used = key_len < sizeof key ? key_len : sizeof key;
    nc_guest_read(kernel->vm, args[2], key, used);
    NcRc4 st;
    nc_rc4_key(&st, key, used);
    gwrite(kernel, frame, "XcRC4Key", args[0], &st, sizeof st);
    return 0;
}

// state, length, data
static uint64_t XcRC4Crypt(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static const char *const name = "XcRC4Crypt";
    NcRc4 st;
    uint32_t va = args[2], len = args[1];
    // Both the state and the whole data range are checked before the first byte changes, so a
    // fault cannot leave the data half encrypted with a state that has not moved.
    if (!gread(kernel, frame, name, args[0], &st, sizeof st) || !granged(kernel, frame, name, va, len, true))
        return 0;
    uint8_t chunk[XC_CHUNK];
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < XC_CHUNK ? len - done : XC_CHUNK;
        nc_guest_read(kernel->vm, va + done, chunk, n);
        nc_rc4_crypt(&st, chunk, n);
        nc_guest_write(kernel->vm, va + done, chunk, n);
        done += n;
    }
    // Saving the advanced state lets the next call go on with the keystream where this one
    // stopped.
    gwrite(kernel, frame, name, args[0], &st, sizeof st);
    return 0;
}

// Cipher 1 is triple DES; any other value DES.
static uint32_t table_bytes(uint32_t cipher)
{
    return cipher == 1 ? sizeof(NcDes3Key) : sizeof(NcDesKey);
}

// For single DES only the first key of the table is read; the other two are not filled in by the
// handlers.
static void block_crypt(uint32_t cipher, const NcDes3Key *table, uint8_t out[8], const uint8_t in[8], bool encrypt)
{
    if (cipher == 1)
        nc_des3_block(table, out, in, encrypt);
    else
        nc_des_block(&table->key[0], out, in, encrypt);
}

// cipher, key table, key
static uint64_t XcKeyTable(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t keys = args[0] == 1 ? 3 : 1;
    uint8_t key[24];
    NcDes3Key table;
    if (!gread(kernel, frame, "XcKeyTable", args[2], key, 8 * keys))
        return 0;
    for (uint32_t i = 0; i < keys; i++)
        nc_des_key(&table.key[i], key + 8 * i);
    // Only the bytes the cipher uses are written. For single DES that is the first key schedule,
    // so the two unset ones do not reach the guest.
    gwrite(kernel, frame, "XcKeyTable", args[1], &table, table_bytes(args[0]));
    return 0;
}

// cipher, output, input, key table, operation
static uint64_t XcBlockCrypt(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static const char *const name = "XcBlockCrypt";
    NcDes3Key table;
    uint8_t in[8], out[8];
    if (!gread(kernel, frame, name, args[3], &table, table_bytes(args[0])) ||
        !gread(kernel, frame, name, args[2], in, sizeof in))
        return 0;
    // Any nonzero operation encrypts and zero decrypts.
    block_crypt(args[0], &table, out, in, args[4] != 0);
    gwrite(kernel, frame, name, args[1], out, sizeof out);
    return 0;
}

// cipher, length, output, input, key table, operation, feedback
static uint64_t XcBlockCryptCBC(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static const char *const name = "XcBlockCryptCBC";
    // The length is rounded down to whole blocks: 20 becomes 16, and the last 4 bytes are neither
    // read nor written.
    uint32_t cipher = args[0], len = args[1] & ~7u, out_va = args[2], in_va = args[3];
    bool encrypt = args[5] != 0;
    NcDes3Key table;
    uint8_t fb[8];
    // With no whole block the call ends here, before the feedback and data addresses are touched.
    if (!gread(kernel, frame, name, args[4], &table, table_bytes(cipher)) || len == 0)
        return 0;
    if (!gread(kernel, frame, name, args[6], fb, sizeof fb) || !granged(kernel, frame, name, in_va, len, false) ||
        !granged(kernel, frame, name, out_va, len, true))
        return 0;
    for (uint32_t off = 0; off < len; off += 8) {
        uint8_t in[8], out[8];
        nc_guest_read(kernel->vm, in_va + off, in, 8);
        // Encryption XORs the feedback in before the cipher and keeps the new ciphertext as the
        // next feedback. Decryption XORs it in after the cipher and keeps the ciphertext just
        // read, held in a local, so it is still there when output and input are the same range.
        if (encrypt) {
            for (int i = 0; i < 8; i++)
                in[i] ^= fb[i];
            block_crypt(cipher, &table, out, in, true);
            memcpy(fb, out, 8);
        } else {
            block_crypt(cipher, &table, out, in, false);
            for (int i = 0; i < 8; i++)
                out[i] ^= fb[i];
            memcpy(fb, in, 8);
        }
        nc_guest_write(kernel->vm, out_va + off, out, 8);
    }
    // The feedback is now the last ciphertext block, so a long message may be split over several
    // calls that pass the same feedback address.
    gwrite(kernel, frame, name, args[6], fb, sizeof fb);
    return 0;
}

// key, length
static uint64_t XcDESKeyParity(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t va = args[0], len = args[1];
    if (!granged(kernel, frame, "XcDESKeyParity", va, len, true))
        return 0;
    uint8_t chunk[XC_CHUNK];
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < XC_CHUNK ? len - done : XC_CHUNK;
        nc_guest_read(kernel->vm, va + done, chunk, n);
        // Parity is worked out for each byte alone, so chunk boundaries have no effect on the
        // result.
        nc_des_parity(chunk, n);
        nc_guest_write(kernel->vm, va + done, chunk, n);
        done += n;
    }
    return 0;
}

// result, base, exponent, modulus, word count
static uint64_t XcModExp(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static const char *const name = "XcModExp";
    static std::atomic<uint32_t> s_logged;
    uint32_t n = args[4];
    // Checked before anything is read, because n sizes the copies into the fixed arrays below.
    if (n == 0 || n > NC_XC_MAX_WORDS) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "xc: XcModExp over %u words refused (1 to %u)", n, NC_XC_MAX_WORDS);
        return 0;
    }
    uint32_t r[NC_XC_MAX_WORDS], b[NC_XC_MAX_WORDS], e[NC_XC_MAX_WORDS], m[NC_XC_MAX_WORDS];
    size_t bytes = n * sizeof(uint32_t);
    // The three inputs are copied to locals before the result is written, so the result may
    // overlap them in guest memory. A zero modulus ends here as well, with 0 returned and nothing
    // written.
    if (!gread(kernel, frame, name, args[1], b, bytes) || !gread(kernel, frame, name, args[2], e, bytes) ||
        !gread(kernel, frame, name, args[3], m, bytes) || !nc_modexp(r, b, e, m, n))
        return 0;
    return gwrite(kernel, frame, name, args[0], r, bytes) ? 1 : 0;
}

// key blob
static uint64_t XcPKGetKeyLen(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint32_t head[2] = {};
    gread(kernel, frame, "XcPKGetKeyLen", args[0], head, sizeof head);
    // The second header word is the modulus length in bytes, at the same place in public and
    // private blobs. It is returned as it stands, without the checks of pk_lengths.
    return head[1];
}

// Reads a key blob and the input it takes, then runs the public operation. -1: a guest buffer faulted
// (already handled); 0: the blob is refused; 1: out holds the result.
static int pk_guest(NcKernel *kernel, NcFrame *frame, const char *name, uint32_t key_va, uint32_t in_va,
                    uint8_t *out, uint32_t *out_len, uint32_t *in_len)
{
    uint8_t blob[NC_PK_HEADER + NC_PK_MAX_BYTES];
    uint8_t in[NC_PK_MAX_BYTES];
    // The header is read alone first, since it tells how long the blob and the input are.
    // pk_lengths bounds both, so the full reads below fit their buffers.
    if (!gread(kernel, frame, name, key_va, blob, NC_PK_HEADER))
        return -1;
    if (!pk_lengths(blob, NC_PK_MAGIC, out_len, in_len))
        return 0;
    if (!gread(kernel, frame, name, key_va, blob, NC_PK_HEADER + *out_len) ||
        !gread(kernel, frame, name, in_va, in, *in_len))
        return -1;
    return pk_public(blob, in, out) ? 1 : 0;
}

// key blob, input, output
static uint64_t XcPKEncPublic(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    uint8_t out[NC_PK_MAX_BYTES];
    uint32_t len, in_len;
    if (pk_guest(kernel, frame, "XcPKEncPublic", args[0], args[1], out, &len, &in_len) != 1)
        return 0;
    // The output has the full modulus length, which can be more than the input length in the blob.
    return gwrite(kernel, frame, "XcPKEncPublic", args[2], out, len) ? 1 : 0;
}

// private key blob, input, output: TRUE with the output written, FALSE for a blob refused.
static uint64_t XcPKDecPrivate(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static const char *const name = "XcPKDecPrivate";
    static std::atomic<uint32_t> s_logged;
    // Static, so all calls share this buffer and they must come one at a time. It has room for the
    // private blob of the largest modulus allowed.
    static uint8_t blob[NC_PK_PRIVATE_BYTES(NC_PK_MAX_BYTES)];
    uint8_t in[NC_PK_MAX_BYTES], out[NC_PK_MAX_BYTES];
    uint32_t len, in_len;
    if (!gread(kernel, frame, name, args[0], blob, NC_PK_HEADER))
        return 0;
    if (!pk_lengths(blob, NC_PK_PRIVATE_MAGIC, &len, &in_len)) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "xc: XcPKDecPrivate: not a private key blob");
        return 0;
    }
    if (!gread(kernel, frame, name, args[0], blob, NC_PK_PRIVATE_BYTES(len)) ||
        !gread(kernel, frame, name, args[1], in, in_len) || !pk_private(blob, in, out))
        return 0;
    return gwrite(kernel, frame, name, args[2], out, len) ? 1 : 0;
}

// signature, key blob, digest. Only the digest in the block's last 20 bytes counts, in either byte
// order; padding and the algorithm prefix are not checked, as titles' own signatures expect.
static uint64_t XcVerifyPKCS1Signature(NcKernel *kernel, NcFrame *frame, const uint32_t *args)
{
    static const char *const name = "XcVerifyPKCS1Signature";
    static std::atomic<uint32_t> s_logged;
    uint8_t res[NC_PK_MAX_BYTES], digest[NC_SHA1_DIGEST];
    uint32_t len, d;
    int got = pk_guest(kernel, frame, name, args[1], args[0], res, &len, &d);
    // A fault has already been handled, so it returns without the log line that a refused blob
    // gets.
    if (got < 0)
        return 0;
    if (got == 0) {
        if (nc_log_cap(&s_logged, 64))
            nc_log(k_tag, "xc: PKCS1 verify: bad public key");
        return 0;
    }
    if (!gread(kernel, frame, name, args[2], digest, sizeof digest))
        return 0;
    // res holds the block little-endian: its big-endian rendering's byte i is res[d - 1 - i], so the
    // rendering's last 20 bytes are res[19] down to res[0].
    bool be = d >= NC_SHA1_DIGEST, le = be;
    for (int k = 0; k < NC_SHA1_DIGEST && (be || le); k++) {
        be = be && res[NC_SHA1_DIGEST - 1 - k] == digest[k];
        le = le && res[k] == digest[k];
    }
    uint32_t bits = d * 8;
    // Used by the log line only. The block is little-endian, so its leading bytes 0 and 1 sit at
    // the top end of res.
    const char *type = d >= 2 && res[d - 1] == 0 && res[d - 2] == 1 && bits >= 192 ? "1" : "?";
    if (nc_log_cap(&s_logged, 64))
        nc_log(k_tag, "xc: PKCS1 verify: %s (block type %s, digest %s)", be || le ? "ok" : "FAILED", type,
               be ? "big-endian" : le ? "little-endian" : "no match");
    return be || le;
}

static uint64_t XcCryptService(NcKernel *, NcFrame *, const uint32_t *args)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "xc: XcCryptService(%u) not implemented", args[0]);
    return 0;
}

static uint64_t XcUpdateCrypto(NcKernel *, NcFrame *, const uint32_t *)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "xc: XcUpdateCrypto ignored");
    return 0;
}

// The handlers are static, so this is what makes them reachable from outside. Each is bound by its
// export name, and the order of the bindings carries no meaning here.
void nc_xc_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "XcSHAInit", XcSHAInit);
    nc_kernel_impl(kernel, "XcSHAUpdate", XcSHAUpdate);
    nc_kernel_impl(kernel, "XcSHAFinal", XcSHAFinal);
    nc_kernel_impl(kernel, "XcHMAC", XcHMAC);
    nc_kernel_impl(kernel, "XcRC4Key", XcRC4Key);
    nc_kernel_impl(kernel, "XcRC4Crypt", XcRC4Crypt);
    nc_kernel_impl(kernel, "XcKeyTable", XcKeyTable);
    nc_kernel_impl(kernel, "XcBlockCrypt", XcBlockCrypt);
    nc_kernel_impl(kernel, "XcBlockCryptCBC", XcBlockCryptCBC);
    nc_kernel_impl(kernel, "XcDESKeyParity", XcDESKeyParity);
    nc_kernel_impl(kernel, "XcModExp", XcModExp);
    nc_kernel_impl(kernel, "XcPKGetKeyLen", XcPKGetKeyLen);
    nc_kernel_impl(kernel, "XcPKEncPublic", XcPKEncPublic);
    nc_kernel_impl(kernel, "XcPKDecPrivate", XcPKDecPrivate);
    nc_kernel_impl(kernel, "XcVerifyPKCS1Signature", XcVerifyPKCS1Signature);
    nc_kernel_impl(kernel, "XcCryptService", XcCryptService);
    nc_kernel_impl(kernel, "XcUpdateCrypto", XcUpdateCrypto);
}
