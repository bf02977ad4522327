/* The bytes of the disc's data.bin, shared by the generator, the guest program and the host tests: no
 * period of 2048 or 4096, so a sector or page read from the wrong place shows. */
#ifndef IOREAD_PATTERN_H
#define IOREAD_PATTERN_H

#define IOREAD_DATA_SIZE 0x100000u

static inline unsigned char ioread_byte(unsigned int i)
{
    return (unsigned char)(((i >> 12) * 131u + ((i * 2654435761u) >> 24)) & 0xFF);
}

/* FNV-1a over a buffer: the checksum the program prints. */
static inline unsigned int ioread_sum(const unsigned char *p, unsigned int n)
{
    unsigned int h = 2166136261u;
    for (unsigned int i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

#endif
