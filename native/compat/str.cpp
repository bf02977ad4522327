/*
 * Bounded string copy and append that return the length they tried to produce, so a result of at
 * least size means truncation, plus a hex digit decoder and a byte search.
 */
#include "native/compat/compat.h"

#include <cstring>

size_t nc_strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size > 0) {
        // One byte is kept for the terminator: with size 4 and "abcdef", dst gets "abc" and 6 is
        // returned.
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

int nc_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

size_t nc_strlcat(char *dst, const char *src, size_t size)
{
    size_t dlen = strnlen(dst, size);
    if (dlen == size)
        return size + strlen(src);   // no terminator within size: nothing to append to
    return dlen + nc_strlcpy(dst + dlen, src, size - dlen);
}

void *nc_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen)
{
    if (nlen == 0)
        return (void *)haystack;
    if (nlen > hlen)
        return nullptr;
    return memmem(haystack, hlen, needle, nlen);
}
