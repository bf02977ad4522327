#include "native/kernel/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/native/kernel/host_guest.h"

static std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

static std::string unhex(const char *h)
{
    std::string s;
    for (; h[0] && h[1]; h += 2)
        s += (char)std::stoi(std::string(h, 2), nullptr, 16);
    return s;
}

static const uint8_t *u8(const std::string &s)
{
    return (const uint8_t *)s.data();
}

// FIPS 180 messages, hashed in one update and in uneven pieces.
TEST(Sha1, StandardVectors)
{
    struct Case {
        std::string msg;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case &c : cases) {
        for (size_t piece : {c.msg.size() + 1, (size_t)7, (size_t)64}) {
            NcSha1 ctx;
            uint8_t d[NC_SHA1_DIGEST];
            nc_sha1_init(&ctx);
            for (size_t off = 0; off < c.msg.size(); off += piece)
                nc_sha1_update(&ctx, c.msg.data() + off, std::min(piece, c.msg.size() - off));
            nc_sha1_final(&ctx, d);
            EXPECT_EQ(hex(d, sizeof d), c.digest) << c.msg.size() << " bytes in pieces of " << piece;
        }
    }
}

// RFC 2202, including the keys longer than a block.
TEST(HmacSha1, Rfc2202Vectors)
{
    std::string k25;
    for (int i = 1; i <= 25; i++)
        k25 += (char)i;
    struct Case {
        std::string key, data;
        const char *digest;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {k25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case &c : cases) {
        uint8_t d[NC_SHA1_DIGEST];
        size_t split = c.data.size() / 3;   // data 1 then data 2 is one message
        nc_hmac_sha1(c.key.data(), c.key.size(), c.data.data(), split, c.data.data() + split, c.data.size() - split,
                     d);
        EXPECT_EQ(hex(d, sizeof d), c.digest) << c.data;
    }
}

TEST(Rc4, PublishedVectors)
{
    struct Case {
        std::string key, plain;
        const char *cipher;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
        {unhex("0102030405"), std::string(16, '\0'), "b2396305f03dc027ccc3524a0a1118a8"},   // RFC 6229
    };
    for (const Case &c : cases) {
        NcRc4 st;
        std::string buf = c.plain;
        nc_rc4_key(&st, c.key.data(), c.key.size());
        // Two calls keep the stream going from where the first stopped.
        nc_rc4_crypt(&st, buf.data(), 3);
        nc_rc4_crypt(&st, buf.data() + 3, buf.size() - 3);
        EXPECT_EQ(hex(u8(buf), buf.size()), c.cipher) << c.key;
    }
}

// FIPS 81 (DES, ECB and CBC) and SP 800-67 (three-key triple DES).
TEST(Des, PublishedVectors)
{
    struct Case {
        const char *key, *plain, *cipher;
    } des[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
        {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
    };
    for (const Case &c : des) {
        NcDesKey t;
        uint8_t out[8], back[8];
        nc_des_key(&t, u8(unhex(c.key)));
        nc_des_block(&t, out, u8(unhex(c.plain)), true);
        EXPECT_EQ(hex(out, 8), c.cipher) << c.plain;
        nc_des_block(&t, back, out, false);
        EXPECT_EQ(hex(back, 8), c.plain);
    }

    std::string k3 = unhex("0123456789abcdef23456789abcdef01456789abcdef0123");
    std::string plain = "The qufck brown fox jump";
    const char *cipher = "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900";
    NcDes3Key t3;
    for (int i = 0; i < 3; i++)
        nc_des_key(&t3.key[i], u8(k3) + 8 * i);
    uint8_t out[24], back[24];
    for (int b = 0; b < 3; b++) {
        nc_des3_block(&t3, out + 8 * b, u8(plain) + 8 * b, true);
        nc_des3_block(&t3, back + 8 * b, out + 8 * b, false);
    }
    EXPECT_EQ(hex(out, 24), cipher);
    EXPECT_EQ(std::string((char *)back, 24), plain);
}

TEST(Des, ParityKeepsHighBitsAndMakesOddBytes)
{
    uint8_t key[4] = {0x00, 0x01, 0xFE, 0x13};
    nc_des_parity(key, sizeof key);
    EXPECT_EQ(hex(key, 4), "0101fe13");
}

// Known modular exponentiations over one, four and five words.
TEST(ModExp, KnownResults)
{
    struct Case {
        uint32_t n;
        uint32_t base[5], exp[5], mod[5], want[5];
    } cases[] = {
        {1, {4}, {13}, {497}, {445}},
        {1, {7}, {0}, {13}, {1}},    // exponent 0: 1 mod m
        {1, {7}, {0}, {1}, {0}},     // ... and 0 for m = 1
        {1, {500}, {1}, {497}, {3}}, // the base is reduced first
        {4,
         {0x55667788, 0x11223344, 0x90abcdef, 0x12345678},
         {0x10001},
         {0xbbaa9987, 0xffeeddcc, 0x76543210, 0xfedcba98},
         {0xce7115fa, 0xa8ec350e, 0x53c49a1b, 0x314cffd0}},
        {5,
         {0x0f1e2d3c, 0x89abcdef, 0x01234567, 0xcafebabe, 0xdeadbeef},
         {0x23456789, 0xbadf00d1, 0x8},
         {0xfffffffd, 0x00000001, 0xffffffff, 0x00000001, 0xffffffff},
         {0x3464351f, 0xc0524f30, 0x8d4715db, 0x541ea361, 0xffd4f902}},
    };
    for (const Case &c : cases) {
        uint32_t r[5] = {};
        ASSERT_TRUE(nc_modexp(r, c.base, c.exp, c.mod, c.n));
        for (uint32_t i = 0; i < c.n; i++)
            EXPECT_EQ(r[i], c.want[i]) << c.n << " words, word " << i;
    }
}

// Bit-serial reference: square and multiply, each product reduced by shifting its bits into a
// remainder. Slow and plain, so the fast path is checked against arithmetic of another shape.
static void ref_reduce(uint32_t *r, const uint32_t *v, uint32_t vn, const uint32_t *m, uint32_t n)
{
    std::vector<uint32_t> acc(n + 1);
    for (int64_t bit = (int64_t)vn * 32 - 1; bit >= 0; bit--) {
        uint32_t carry = v[bit / 32] >> (bit % 32) & 1;
        for (uint32_t i = 0; i <= n; i++) {
            uint32_t w = acc[i];
            acc[i] = w << 1 | carry;
            carry = w >> 31;
        }
        bool ge = acc[n] != 0;
        for (uint32_t i = n; !ge && i-- > 0;) {
            if (acc[i] != m[i]) {
                ge = acc[i] > m[i];
                break;
            }
            if (i == 0)
                ge = true;
        }
        if (ge) {
            uint64_t borrow = 0;
            for (uint32_t i = 0; i <= n; i++) {
                uint64_t d = (uint64_t)acc[i] - (i < n ? m[i] : 0) - borrow;
                acc[i] = (uint32_t)d;
                borrow = d >> 63;
            }
        }
    }
    memcpy(r, acc.data(), n * 4);
}

static std::vector<uint32_t> ref_modexp(const std::vector<uint32_t> &b, const std::vector<uint32_t> &e,
                                        const std::vector<uint32_t> &m)
{
    uint32_t n = (uint32_t)m.size();
    std::vector<uint32_t> x(n), base(n), prod(2 * n);
    x[0] = 1;
    ref_reduce(x.data(), x.data(), n, m.data(), n);
    ref_reduce(base.data(), b.data(), n, m.data(), n);
    auto mul = [&](const std::vector<uint32_t> &y) {
        std::fill(prod.begin(), prod.end(), 0);
        for (uint32_t i = 0; i < n; i++) {
            uint64_t carry = 0;
            for (uint32_t j = 0; j < n; j++) {
                uint64_t t = (uint64_t)x[i] * y[j] + prod[i + j] + carry;
                prod[i + j] = (uint32_t)t;
                carry = t >> 32;
            }
            prod[i + n] = (uint32_t)carry;
        }
        ref_reduce(x.data(), prod.data(), 2 * n, m.data(), n);
    };
    for (int64_t bit = (int64_t)n * 32 - 1; bit >= 0; bit--) {
        mul(x);
        if (e[bit / 32] >> (bit % 32) & 1)
            mul(base);
    }
    return x;
}

// Odd and even moduli of many lengths, with bases at or above the modulus and exponents of every length
// up to the modulus's, against the reference; and Fermat's little theorem over Mersenne primes up to
// 2203 bits (a^(p-1) = 1, a^p = a), which checks full-length exponents where the reference is too slow.
TEST(ModExp, AgreesWithTheBitSerialReferenceAndFermat)
{
    std::mt19937 rng(7);
    for (uint32_t n : {1u, 2u, 3u, 5u, 8u, 17u, 24u}) {
        for (int round = 0; round < 6; round++) {
            std::vector<uint32_t> m(n), b(n), e(n);
            for (uint32_t &w : m) w = rng();
            for (uint32_t &w : b) w = rng();
            m[0] = round % 3 == 2 ? m[0] & ~1u : m[0] | 1u;   // every third modulus even
            if (round == 1)
                m[n - 1] = 1;                                 // a short top word
            if (round == 3)
                b = m;                                        // the base equals the modulus
            uint32_t ebits = n <= 8 ? 32 * n : 64;            // the reference is slow over long exponents
            for (uint32_t i = 0; i < ebits / 32; i++)
                e[i] = rng();
            std::vector<uint32_t> got(n);
            ASSERT_TRUE(nc_modexp(got.data(), b.data(), e.data(), m.data(), n));
            EXPECT_EQ(got, ref_modexp(b, e, m)) << n << " words, round " << round;
        }
    }
    for (uint32_t p : {61u, 127u, 521u, 1279u, 2203u}) {
        uint32_t n = (p + 31) / 32;
        std::vector<uint32_t> m(n, 0xFFFFFFFFu), a(n), e(n), got(n);
        if (p % 32)
            m[n - 1] = (1u << (p % 32)) - 1;
        for (uint32_t i = 0; i < n; i++)
            a[i] = rng() & m[i];
        a[0] |= 2;
        e = m;
        e[0] -= 1;   // p - 1
        ASSERT_TRUE(nc_modexp(got.data(), a.data(), e.data(), m.data(), n));
        std::vector<uint32_t> one(n);
        one[0] = 1;
        EXPECT_EQ(got, one) << "2^" << p << " - 1";
        ASSERT_TRUE(nc_modexp(got.data(), a.data(), m.data(), m.data(), n));
        EXPECT_EQ(got, a) << "2^" << p << " - 1";
    }
}

// The Xc exports through guest memory.
struct XcExports : HostGuest {
    void SetUp() override
    {
        HostGuest::SetUp();
        nc_xc_register(k);
    }
};

TEST_F(XcExports, ShaContextSurvivesGuestMemoryAndDamage)
{
    const uint32_t ctx = HG_VA, data = HG_VA + 0x100, digest = HG_VA + 0x80;
    put(data, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56);
    call("XcSHAInit", {ctx});
    call("XcSHAUpdate", {ctx, data, 20});
    call("XcSHAUpdate", {ctx, data + 20, 36});
    call("XcSHAFinal", {ctx, digest});
    EXPECT_EQ(hex(at(digest), 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    // A title that scribbles over its context's byte count gets a wrong digest, never a write past it.
    call("XcSHAInit", {ctx});
    memset(at(ctx + 20), 0xFF, 4);
    call("XcSHAUpdate", {ctx, data, 56});
    call("XcSHAFinal", {ctx, digest});
    EXPECT_FALSE(k->stop_requested);
}

TEST_F(XcExports, HmacHashesLongKeysAndSkipsNullData)
{
    const uint32_t key = HG_VA, data = HG_VA + 0x100, digest = HG_VA + 0x200;
    std::string k80(80, '\xaa');
    std::string msg = "Test Using Larger Than Block-Size Key - Hash Key First";
    put(key, k80.data(), k80.size());
    put(data, msg.data(), msg.size());
    call("XcHMAC", {key, 80, 0, 0, data, (uint32_t)msg.size(), digest});
    EXPECT_EQ(hex(at(digest), 20), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

// FIPS 81 CBC through the export in two calls (the feedback carries the chain), then triple DES
// CBC with a length that is no whole number of blocks: the tail is neither read nor written.
TEST_F(XcExports, CbcChainsThroughFeedbackAndLeavesPartialBlock)
{
    const uint32_t key = HG_VA, table = HG_VA + 0x100, fb = HG_VA + 0x300, in = HG_VA + 0x400, out = HG_VA + 0x500;
    put(key, u8(unhex("0123456789abcdef")), 8);
    put(fb, u8(unhex("1234567890abcdef")), 8);
    put(in, "Now is the time for all ", 24);
    call("XcKeyTable", {0, table, key});
    call("XcBlockCryptCBC", {0, 8, out, in, table, 1, fb});
    call("XcBlockCryptCBC", {0, 16, out + 8, in + 8, table, 1, fb});
    EXPECT_EQ(hex(at(out), 24), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    EXPECT_EQ(hex(at(fb), 8), "683788499a7c05f6");
    put(fb, u8(unhex("1234567890abcdef")), 8);
    call("XcBlockCryptCBC", {0, 24, in, out, table, 0, fb});   // decrypt in place over the output
    EXPECT_EQ(std::string((char *)at(in), 24), "Now is the time for all ");

    put(key, u8(unhex("0123456789abcdef23456789abcdef01456789abcdef0123")), 24);
    put(fb, u8(unhex("1234567890abcdef")), 8);
    put(in, "The qufck brown fox jump", 24);
    memset(at(out), 0xEE, 24);
    call("XcKeyTable", {1, table, key});
    call("XcBlockCryptCBC", {1, 20, out, in, table, 1, fb});
    // Value from an independent implementation of three-key CBC.
    EXPECT_EQ(hex(at(out), 16), "38413d4ba2325cf1141f707471ac2ced");
    EXPECT_EQ(hex(at(out + 16), 4), "eeeeeeee");
    EXPECT_EQ(hex(at(fb), 8), "141f707471ac2ced");
}

TEST_F(XcExports, ModExpComputesAndRefusesWordCounts)
{
    const uint32_t r = HG_VA, b = HG_VA + 0x1000, e = HG_VA + 0x2000, m = HG_VA + 0x3000;
    uint32_t v;
    v = 4, put(b, &v, 4);
    v = 13, put(e, &v, 4);
    v = 497, put(m, &v, 4);
    EXPECT_EQ(call("XcModExp", {r, b, e, m, 1}), 1u);
    EXPECT_EQ(get32(r), 445u);

    // The guest picks the word count: 0 and more than the work arrays hold are refused untouched.
    memset(at(r), 0x5A, 8);
    EXPECT_EQ(call("XcModExp", {r, b, e, m, 0}), 0u);
    EXPECT_EQ(call("XcModExp", {r, b, e, m, NC_XC_MAX_WORDS + 1}), 0u);
    EXPECT_EQ(call("XcModExp", {r, b, e, m, 0xFFFFFFFF}), 0u);
    EXPECT_EQ(get32(r), 0x5A5A5A5Au);
    // A zero modulus is refused too.
    memset(at(m), 0, 4);
    EXPECT_EQ(call("XcModExp", {r, b, e, m, 1}), 0u);
    EXPECT_EQ(get32(r), 0x5A5A5A5Au);
    EXPECT_FALSE(k->stop_requested);
}

// An "RSA1" blob: modulus 3233 = 61 * 53, exponent 17; 65^17 mod 3233 = 2790.
static void put_blob(XcExports *t, uint32_t va, uint32_t magic, uint32_t len, uint32_t bits)
{
    uint32_t head[5] = {magic, len, bits, 0, 17};
    t->put(va, head, sizeof head);
    memset(t->at(va + 20), 0, len < 1100 ? len : 0);
    uint32_t m = 3233;
    t->put(va + 20, &m, 4);
}

TEST_F(XcExports, PublicKeyOperationAndRefusedBlobs)
{
    const uint32_t key = HG_VA, in = HG_VA + 0x1000, out = HG_VA + 0x2000;
    uint32_t x = 65;
    put(in, &x, 4);
    put_blob(this, key, NC_PK_MAGIC, 8, 16);
    EXPECT_EQ(call("XcPKGetKeyLen", {key}), 8u);
    EXPECT_EQ(call("XcPKEncPublic", {key, in, out}), 1u);
    EXPECT_EQ(get32(out), 2790u);
    EXPECT_EQ(get32(out + 4), 0u);

    struct Bad {
        uint32_t magic, len, bits;
    } bad[] = {
        {0x32415352, 8, 16},          // "RSA2"
        {NC_PK_MAGIC, 1028, 16},      // modulus over 1024 bytes
        {NC_PK_MAGIC, 10, 16},        // not a multiple of 4
        {NC_PK_MAGIC, 0, 0},          // no modulus
        {NC_PK_MAGIC, 8, 72},         // more input bytes than the modulus holds
    };
    for (const Bad &c : bad) {
        put_blob(this, key, c.magic, c.len, c.bits);
        memset(at(out), 0x77, 8);
        EXPECT_EQ(call("XcPKEncPublic", {key, in, out}), 0u) << c.magic << " " << c.len << " " << c.bits;
        EXPECT_EQ(get32(out), 0x77777777u);
    }
}

// An "RSA2" blob for the same key: the private exponent 2753 inverts the public operation. The prime
// parts are left zero: the operation takes the exponent alone.
TEST_F(XcExports, PrivateKeyOperationInvertsThePublicOneAndRefusesBadBlobs)
{
    const uint32_t key = HG_VA, in = HG_VA + 0x1000, out = HG_VA + 0x2000;
    auto private_blob = [&](uint32_t magic, uint32_t len, uint32_t bits) {
        put_blob(this, key, magic, len, bits);
        if (len < 1100) {
            memset(at(key + 20 + len), 0, 5 * (len / 2) + len);
            uint32_t d = 2753;
            put(key + 20 + len + 5 * (len / 2), &d, 4);
        }
    };
    uint32_t x = 2790;
    put(in, &x, 4);
    private_blob(NC_PK_PRIVATE_MAGIC, 8, 16);
    EXPECT_EQ(call("XcPKDecPrivate", {key, in, out}), 1u);
    EXPECT_EQ(get32(out), 65u);
    EXPECT_EQ(get32(out + 4), 0u);

    struct Bad {
        uint32_t magic, len, bits;
    } bad[] = {
        {NC_PK_MAGIC, 8, 16},                 // a public blob
        {NC_PK_PRIVATE_MAGIC, 1028, 16},      // modulus over 1024 bytes
        {NC_PK_PRIVATE_MAGIC, 10, 16},        // not a multiple of 4
        {NC_PK_PRIVATE_MAGIC, 0, 0},          // no modulus
        {NC_PK_PRIVATE_MAGIC, 8, 72},         // more input bytes than the modulus holds
    };
    for (const Bad &c : bad) {
        private_blob(c.magic, c.len, c.bits);
        memset(at(out), 0x77, 8);
        EXPECT_EQ(call("XcPKDecPrivate", {key, in, out}), 0u) << c.magic << " " << c.len << " " << c.bits;
        EXPECT_EQ(get32(out), 0x77777777u);
    }
    EXPECT_FALSE(k->stop_requested);

    // A blob whose private exponent lies past the guest's memory: the title's fault, nothing written.
    const uint32_t edge = HG_VA + HG_PAGES * NC_VM_PAGE - 40;
    uint32_t head[5] = {NC_PK_PRIVATE_MAGIC, 8, 16, 0, 17};
    put(edge, head, sizeof head);
    memset(at(out), 0x77, 8);
    call("XcPKDecPrivate", {edge, in, out});
    EXPECT_TRUE(k->stop_requested);
    EXPECT_NE(strstr(k->stop_message, "XcPKDecPrivate"), nullptr) << k->stop_message;
    EXPECT_EQ(get32(out), 0x77777777u);
}

// Verification takes the digest in the block's last 20 bytes in either byte order. With the exponent
// 1 the public operation leaves the signature as it is, so the test lays the block out directly.
TEST_F(XcExports, Pkcs1VerifyAcceptsEitherDigestOrder)
{
    const uint32_t key = HG_VA, sig = HG_VA + 0x1000, digest = HG_VA + 0x2000;
    const uint32_t len = 64, bits = 512;
    uint32_t head[5] = {NC_PK_MAGIC, len, bits, 0, 1};
    put(key, head, sizeof head);
    memset(at(key + 20), 0xFF, len);   // a modulus above every 63-byte block
    uint8_t d[20];
    for (int i = 0; i < 20; i++)
        d[i] = (uint8_t)(i + 1);
    put(digest, d, 20);
    uint8_t block[64] = {};
    for (int i = 0; i < 20; i++)
        block[i] = d[19 - i];   // little-endian block: its big-endian rendering ends with the digest
    block[63] = 0x00, block[62] = 0x01, block[40] = 0x42;   // padding is not checked
    put(sig, block, 64);
    EXPECT_EQ(call("XcVerifyPKCS1Signature", {sig, key, digest}), 1u);
    for (int i = 0; i < 20; i++)
        block[i] = d[i];
    put(sig, block, 64);
    EXPECT_EQ(call("XcVerifyPKCS1Signature", {sig, key, digest}), 1u);
    block[5] ^= 1;
    put(sig, block, 64);
    EXPECT_EQ(call("XcVerifyPKCS1Signature", {sig, key, digest}), 0u);
    // A key shorter than a digest matches nothing rather than reading before the block.
    head[2] = 64;
    put(key, head, sizeof head);
    EXPECT_EQ(call("XcVerifyPKCS1Signature", {sig, key, digest}), 0u);
}

TEST_F(XcExports, UnmappedBufferStopsTheGuestCleanly)
{
    call("XcSHAUpdate", {HG_VA, HG_VA + HG_PAGES * NC_VM_PAGE - 8, 64});
    EXPECT_TRUE(k->stop_requested);
    EXPECT_NE(strstr(k->stop_message, "XcSHAUpdate"), nullptr) << k->stop_message;
    k->stop_requested = false;
    call("XcRC4Crypt", {HG_VA, 16, 0xFFFFFFF8u});   // would cross 2^32
    EXPECT_TRUE(k->stop_requested);
}
