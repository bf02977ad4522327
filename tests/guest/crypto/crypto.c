/* The kernel's cryptographic exports as a title calls them, on published test vectors: SHA-1 whole and in
 * pieces, HMAC-SHA1, RC4, DES key parity, DES by block and in CBC, each encrypted and decrypted back.
 * Every line says "ok", or the bytes that came out when they are wrong. */
#include "xbox.h"

/* "ok" when got equals want, else the bytes in hex. Two buffers in turn, so one line can show two. */
static const char *verdict(const UCHAR *got, const UCHAR *want, ULONG n)
{
    static const char digits[] = "0123456789abcdef";
    static char lines[2][2 * 24 + 1];
    static int turn;
    char *line = lines[turn ^= 1];
    if (memcmp(got, want, n) == 0)
        return "ok";
    for (ULONG i = 0; i < n; i++) {
        line[2 * i] = digits[got[i] >> 4];
        line[2 * i + 1] = digits[got[i] & 15];
    }
    line[2 * n] = 0;
    return line;
}

static ULONG length(const char *s)
{
    ULONG n = 0;
    while (s[n])
        n++;
    return n;
}

static void sha1_lines(void)
{
    static const UCHAR abc_digest[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                         0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    static const UCHAR long_digest[20] = {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
                                          0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1};
    const char *text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";   /* 56 bytes: two blocks */
    UCHAR ctx[XC_SHA_CONTEXT_BYTES], digest[20];

    XcSHAInit(ctx);
    XcSHAUpdate(ctx, (const UCHAR *)"abc", 3);
    XcSHAFinal(ctx, digest);
    DbgPrint("sha1 abc %s\n", verdict(digest, abc_digest, 20));

    /* In three pieces, so the context goes back and forth through the title's buffer mid-block. */
    XcSHAInit(ctx);
    XcSHAUpdate(ctx, (const UCHAR *)text, 5);
    XcSHAUpdate(ctx, (const UCHAR *)text + 5, 0);
    XcSHAUpdate(ctx, (const UCHAR *)text + 5, length(text) - 5);
    XcSHAFinal(ctx, digest);
    DbgPrint("sha1 two blocks %s\n", verdict(digest, long_digest, 20));
}

static void hmac_lines(void)
{
    static const UCHAR digest1[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                      0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
    static const UCHAR digest2[20] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                      0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
    const char *data2 = "what do ya want for nothing?";
    UCHAR key1[20], digest[20];

    memset(key1, 0x0b, sizeof key1);
    XcHMAC(key1, 20, (const UCHAR *)"Hi There", 8, NULL, 0, digest);
    DbgPrint("hmac case 1 %s\n", verdict(digest, digest1, 20));
    /* The message split over the two data arguments. */
    XcHMAC((const UCHAR *)"Jefe", 4, (const UCHAR *)data2, 10, (const UCHAR *)data2 + 10, length(data2) - 10, digest);
    DbgPrint("hmac case 2 %s\n", verdict(digest, digest2, 20));
}

static void rc4_line(void)
{
    static const UCHAR cipher[14] = {0x45, 0xa0, 0x1f, 0x64, 0x5f, 0xc3, 0x5b, 0x38,
                                     0x35, 0x52, 0x54, 0x4b, 0x9b, 0xf5};
    UCHAR state[XC_RC4_STATE_BYTES], data[14];

    memcpy(data, "Attack at dawn", 14);
    XcRC4Key(state, 6, (const UCHAR *)"Secret");
    XcRC4Crypt(state, 5, data);   /* in two calls: the state keeps its place in the stream */
    XcRC4Crypt(state, 9, data + 5);
    DbgPrint("rc4 encrypt %s\n", verdict(data, cipher, 14));
    XcRC4Key(state, 6, (const UCHAR *)"Secret");
    XcRC4Crypt(state, 14, data);
    DbgPrint("rc4 decrypt %s\n", verdict(data, (const UCHAR *)"Attack at dawn", 14));
}

static void des_lines(void)
{
    static const UCHAR parity_key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    static const UCHAR plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    static const UCHAR cipher[8] = {0x85, 0xe8, 0x13, 0x54, 0x0f, 0x0a, 0xb4, 0x05};
    static const UCHAR iv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
    static const UCHAR cbc[24] = {0xe5, 0xc7, 0xcd, 0xde, 0x87, 0x2b, 0xf2, 0x7c, 0x43, 0xe9, 0x34, 0x00,
                                  0x8c, 0x38, 0x9c, 0x0f, 0x68, 0x37, 0x88, 0x49, 0x9a, 0x7c, 0x05, 0xf6};
    const char *text = "Now is the time for all ";   /* 24 bytes */
    UCHAR key[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    UCHAR table[128], triple[384], keys3[24], out[24], back[24], feedback[8];

    XcDESKeyParity(key, 8);
    DbgPrint("des parity %s\n", verdict(key, parity_key, 8));

    XcKeyTable(XC_SERVICE_DES, table, key);
    XcBlockCrypt(XC_SERVICE_DES, out, plain, table, 1);
    XcBlockCrypt(XC_SERVICE_DES, back, out, table, 0);
    DbgPrint("des ecb %s back %s\n", verdict(out, cipher, 8), verdict(back, plain, 8));

    /* Triple DES with the same key three times is single DES. */
    for (int i = 0; i < 3; i++)
        memcpy(keys3 + 8 * i, key, 8);
    XcKeyTable(XC_SERVICE_DES3, triple, keys3);
    XcBlockCrypt(XC_SERVICE_DES3, out, plain, triple, 1);
    XcBlockCrypt(XC_SERVICE_DES3, back, out, triple, 0);
    DbgPrint("3des ecb %s back %s\n", verdict(out, cipher, 8), verdict(back, plain, 8));

    /* The published CBC example (key 0123456789abcdef) in two calls: the feedback buffer carries the
     * chain from the first to the second. */
    memcpy(key, plain, 8);
    XcKeyTable(XC_SERVICE_DES, table, key);
    memcpy(feedback, iv, 8);
    XcBlockCryptCBC(XC_SERVICE_DES, 16, out, (const UCHAR *)text, table, 1, feedback);
    XcBlockCryptCBC(XC_SERVICE_DES, 8, out + 16, (const UCHAR *)text + 16, table, 1, feedback);
    DbgPrint("des cbc encrypt %s\n", verdict(out, cbc, 24));
    /* Decrypted in place. */
    memcpy(feedback, iv, 8);
    XcBlockCryptCBC(XC_SERVICE_DES, 24, out, out, table, 0, feedback);
    DbgPrint("des cbc decrypt %s\n", verdict(out, (const UCHAR *)text, 24));
}

int main(void)
{
    sha1_lines();
    hmac_lines();
    rc4_line();
    des_lines();
    return 0;
}
