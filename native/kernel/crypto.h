// The kernel's cryptographic primitives: SHA-1, HMAC-SHA1, RC4, DES and three-key triple DES, and
// modular exponentiation with the RSA public operation. They work on host buffers; the Xc exports
// (crypto.cpp) wrap them over guest memory and the EEPROM seals its security section with them.
//
// The state records are stored as they stand into the buffers titles hold for the kernel, so their
// layouts are fixed. Big numbers are arrays of u32 words, least significant word first.
//
// Threads: any; nothing here keeps module state.
#pragma once

#include <cstddef>
#include <cstdint>

#define NC_SHA1_DIGEST 20
#define NC_SHA1_BLOCK 64
// Largest big number in words: a 1024-byte RSA modulus, the largest key blob the exports accept. The
// exports keep their numbers in fixed arrays of this size, so a larger word count is refused.
#define NC_XC_MAX_WORDS 256
#define NC_PK_MAX_BYTES (NC_XC_MAX_WORDS * 4)
#define NC_PK_HEADER 20            // "RSA1" blob: magic, modulus bytes, bits, (unused), exponent
#define NC_PK_MAGIC 0x31415352u    // "RSA1"

struct NcSha1 {
    uint32_t h[5];                 // chaining words
    uint32_t waiting;              // bytes waiting in block
    uint64_t total;                // bytes hashed
    uint8_t block[NC_SHA1_BLOCK];
};
static_assert(sizeof(NcSha1) == 96, "titles hold a 96-byte SHA-1 context");

struct NcRc4 {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};
static_assert(sizeof(NcRc4) == 258, "titles hold a 258-byte RC4 state");

struct NcDesKey {
    uint64_t sub[16];              // round subkeys, 48 bits each
};
static_assert(sizeof(NcDesKey) == 128, "titles hold a 128-byte DES key table");

struct NcDes3Key {
    NcDesKey key[3];               // key 1, key 2, key 3
};
static_assert(sizeof(NcDes3Key) == 384, "titles hold a 384-byte triple DES key table");

void nc_sha1_init(NcSha1 *ctx);
void nc_sha1_update(NcSha1 *ctx, const void *data, size_t len);
void nc_sha1_final(NcSha1 *ctx, uint8_t digest[NC_SHA1_DIGEST]);   // big-endian digest

// HMAC-SHA1 over data1 then data2 (either may be null with length 0); a key over 64 bytes is hashed first.
// The streaming form serves callers whose data arrives in pieces.
struct NcHmac {
    NcSha1 inner;
    uint8_t opad[NC_SHA1_BLOCK];
};
void nc_hmac_begin(NcHmac *hmac, const void *key, size_t key_len);
void nc_hmac_update(NcHmac *hmac, const void *data, size_t len);
void nc_hmac_end(NcHmac *hmac, uint8_t digest[NC_SHA1_DIGEST]);
void nc_hmac_sha1(const void *key, size_t key_len, const void *data1, size_t len1, const void *data2, size_t len2,
                  uint8_t digest[NC_SHA1_DIGEST]);

void nc_rc4_key(NcRc4 *state, const void *key, size_t key_len);   // key_len 0 leaves the identity
void nc_rc4_crypt(NcRc4 *state, void *data, size_t len);          // in place

// DES with keys and blocks read as big-endian 64-bit values (parity bits ignored).
void nc_des_key(NcDesKey *table, const uint8_t key[8]);
void nc_des_block(const NcDesKey *table, uint8_t out[8], const uint8_t in[8], bool encrypt);
// Encrypting is E(key 1), D(key 2), E(key 3); decrypting the reverse.
void nc_des3_block(const NcDes3Key *table, uint8_t out[8], const uint8_t in[8], bool encrypt);
void nc_des_parity(uint8_t *key, size_t len);   // bit 0 of each byte gives it odd parity

// result = base ^ exponent mod modulus over n-word numbers. False, result untouched, when the modulus
// is 0 or n is 0 or above NC_XC_MAX_WORDS. result may alias the inputs.
bool nc_modexp(uint32_t *result, const uint32_t *base, const uint32_t *exponent, const uint32_t *modulus,
               uint32_t n);

// The RSA public operation of an "RSA1" key blob (header and modulus): the first bits/8 bytes of in,
// zero-extended to the modulus length L, raised to the public exponent; out receives L bytes. False
// unless the magic fits, L is a non-zero multiple of 4 of at most NC_PK_MAX_BYTES and bits/8 <= L.
bool pk_public(const uint8_t *key, const uint8_t *in, uint8_t *out);

// The private key blob ("RSA2"): the public blob's header with this magic, then the modulus (L bytes), the
// two primes, their exponents and the coefficient (L/2 bytes each), and the private exponent (L bytes).
#define NC_PK_PRIVATE_MAGIC 0x32415352u   // "RSA2"
#define NC_PK_PRIVATE_BYTES(l) (NC_PK_HEADER + (l) + 5 * ((l) / 2) + (l))
// The RSA private operation: the first bits/8 bytes of in raised to the private exponent modulo the
// modulus; out receives L bytes. False on the same terms as pk_public, with this blob's magic.
bool pk_private(const uint8_t *key, const uint8_t *in, uint8_t *out);
