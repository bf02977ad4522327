// Writes the disc's data.bin: IOREAD_DATA_SIZE bytes of the shared pattern.
#include <cstdio>

#include "pattern.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    static unsigned char buf[IOREAD_DATA_SIZE];
    for (unsigned int i = 0; i < IOREAD_DATA_SIZE; i++)
        buf[i] = ioread_byte(i);
    FILE *f = fopen(argv[1], "wb");
    if (!f)
        return 1;
    bool ok = fwrite(buf, 1, sizeof buf, f) == sizeof buf;
    return fclose(f) == 0 && ok ? 0 : 1;
}
