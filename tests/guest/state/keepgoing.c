/* A title that keeps going for a minute, for loads from the running game: a file on its cache drive (the
 * state's cache store keeps a copy of it), then a step every 20 ms that mixes the step into a sum and
 * rewrites the file's first bytes, with a line every 25 steps. Every line follows from the steps alone,
 * so the lines after a load show where the game was taken. */
#include "xbox.h"

#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3
#define STEPS 3000
#define CACHE_BYTES 65536

static UCHAR g_block[CACHE_BYTES];

int main(void)
{
    HANDLE dir, file;
    IO_STATUS_BLOCK iosb;
    xbox_open_file(&dir, "\\Device\\Harddisk0\\Partition3\\keep", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);
    for (ULONG i = 0; i < CACHE_BYTES; i++)
        g_block[i] = (UCHAR)((i * 2654435761u) >> 11);
    xbox_open_file(&file, "\\Device\\Harddisk0\\Partition3\\keep\\level.bin", GENERIC_READ | GENERIC_WRITE,
                   FILE_OVERWRITE_IF, 0);
    NtWriteFile(file, 0, 0, 0, &iosb, g_block, CACHE_BYTES, 0);
    DbgPrint("keep: cache written\n");
    LARGE_INTEGER t;
    t.QuadPart = -200000;   /* 20 ms */
    ULONG sum = 0;
    for (ULONG step = 1; step <= STEPS; step++) {
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        sum = sum * 31 + step;
        LARGE_INTEGER at;
        at.QuadPart = 0;
        NtWriteFile(file, 0, 0, 0, &iosb, &sum, 4, &at);
        if (step % 25 == 0)
            DbgPrint("keep: step %lu sum %08lx\n", step, sum);
    }
    NtClose(file);
    return 0;
}
