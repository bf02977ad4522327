/*
 * Turns ADPCM blocks into interleaved 16-bit samples with two lookup tables built at compile time.
 * The decoder seeds one predictor and step index per channel from the block's header, then passes
 * that channel's nibbles through the shared nibble step. Each nibble moves both values for the
 * next one, so a channel's nibbles must be decoded in stream order.
 */
#include "native/dev/apu/vp/adpcm.h"

static constexpr int16_t k_steps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static constexpr int8_t k_index[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Per step index and low three nibble bits: the difference the nibble adds or takes away, and the
// next step index (clamped), worked out once rather than per sample.
struct NcAdpcmTables {
    int32_t diff[89][8];
    uint8_t next[89][8];
};

static constexpr NcAdpcmTables adpcm_tables()
{
    NcAdpcmTables t = {};
    for (int i = 0; i < 89; i++) {
        for (int n = 0; n < 8; n++) {
            int step = k_steps[i];
            // Each shift truncates by itself, so the sum can't be folded into one multiplication:
            // step 7 with n = 7 gives 0 + 7 + 3 + 1 = 11, while 7 * 15 / 8 would give 13.
            int diff = step >> 3;
            if (n & 4)
                diff += step;
            if (n & 2)
                diff += step >> 1;
            if (n & 1)
                diff += step >> 2;
            int next = i + k_index[n];
            t.diff[i][n] = diff;
            t.next[i][n] = (uint8_t)(next < 0 ? 0 : (next > 88 ? 88 : next));
        }
    }
    return t;
}

static constexpr NcAdpcmTables k_tables = adpcm_tables();

struct Channel {
    int pred;
    int index;
};

static int16_t nibble(Channel *c, unsigned n)
{
    int diff = k_tables.diff[c->index][n & 7];
    c->pred += (n & 8) ? -diff : diff;
    // The clamped value is what the next nibble builds on, and it makes the cast below lossless.
    c->pred = c->pred < -32768 ? -32768 : (c->pred > 32767 ? 32767 : c->pred);
    c->index = k_tables.next[c->index][n & 7];
    return (int16_t)c->pred;
}

bool adpcm_decode_block(const uint8_t *raw, unsigned channels, int16_t *out)
{
    // Room for two channels, so a larger count would run past it.
    Channel ch[2];
    for (unsigned c = 0; c < channels; c++) {
        const uint8_t *h = raw + 4 * c;
        if (h[2] > 88 || h[3] != 0)
            return false;
        ch[c].pred = (int16_t)(h[0] | h[1] << 8);
        ch[c].index = h[2];
        out[c] = (int16_t)ch[c].pred;
    }
    for (unsigned g = 0; g < 8; g++) {
        for (unsigned c = 0; c < channels; c++) {
            const uint8_t *b = raw + 4 * channels + (g * channels + c) * 4;
            for (unsigned i = 0; i < 4; i++) {
                // Sample 0 came from the header. The last pair, g = 7 and i = 3, starts at 63 and
                // fills 63 and 64.
                unsigned s = 1 + g * 8 + i * 2;
                out[s * channels + c] = nibble(&ch[c], b[i] & 0xF);
                out[(s + 1) * channels + c] = nibble(&ch[c], b[i] >> 4);
            }
        }
    }
    return true;
}
