// The cryptographic exports called by a guest program through its import thunks, on published test
// vectors, with the guest fast paths and without.
#include "tests/native/kernel/guest_console.h"

TEST(CryptoGuest, PublishedVectorsRoundTrip)
{
    expect_guest_lines(OMBRIX_GUEST_CRYPTO_ISO, {
                                                    "sha1 abc ok",
                                                    "sha1 two blocks ok",
                                                    "hmac case 1 ok",
                                                    "hmac case 2 ok",
                                                    "rc4 encrypt ok",
                                                    "rc4 decrypt ok",
                                                    "des parity ok",
                                                    "des ecb ok back ok",
                                                    "3des ecb ok back ok",
                                                    "des cbc encrypt ok",
                                                    "des cbc decrypt ok",
                                                    "guest: main returned 0",
                                                });
}
