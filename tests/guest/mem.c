/* Block copies and clears that the compiler emits calls to, even in freestanding code. Plain byte loops:
 * guest test programs copy little, and simple code is easy to follow in a translator trace. */
#include "xbox.h"

void *memcpy(void *dst, const void *src, SIZE_T n)
{
    UCHAR *d = dst;
    const UCHAR *s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, SIZE_T n)
{
    UCHAR *d = dst;
    const UCHAR *s = src;
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    while (n--)
        d[n] = s[n];
    return dst;
}

void *memset(void *dst, int c, SIZE_T n)
{
    UCHAR *d = dst;
    while (n--)
        *d++ = (UCHAR)c;
    return dst;
}

int memcmp(const void *a, const void *b, SIZE_T n)
{
    const UCHAR *x = a, *y = b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}
