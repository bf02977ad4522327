/* A title that keeps a file of its own on the hard disk open across a pause (where a savestate may be
 * taken), reads on after it, and at its end deletes the file and its folder, as a user's game moves on
 * after a save. Each line follows from the steps alone. */
#include "xbox.h"

#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3
#define FOLDER "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d0132"
#define NAME FOLDER "\\e.dat"
#define SIZE 4096
#define PIECE 100

NTKERNELAPI NTSTATUS NTAPI NtDeleteFile(POBJECT_ATTRIBUTES ObjectAttributes);

static UCHAR g_buf[SIZE];

static ULONG sum_at(HANDLE h, LONG at)
{
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER offset;
    offset.QuadPart = at;
    NtReadFile(h, 0, 0, 0, &iosb, g_buf, PIECE, &offset);
    ULONG sum = 0;
    for (int i = 0; i < PIECE; i++)
        sum = sum * 31 + g_buf[i];
    return sum;
}

int main(void)
{
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    xbox_open_file(&h, "\\Device\\Harddisk0\\Partition1\\UDATA", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(h);
    xbox_open_file(&h, FOLDER, GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(h);
    for (int i = 0; i < SIZE; i++)
        g_buf[i] = (UCHAR)(i * 7 + i / 256);
    xbox_open_file(&h, NAME, GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF, 0);
    NtWriteFile(h, 0, 0, 0, &iosb, g_buf, SIZE, 0);
    NtClose(h);

    NTSTATUS st = xbox_open_file(&h, NAME, GENERIC_READ, FILE_OPEN, 0);
    DbgPrint("open: %x, first piece %lu\n", st, sum_at(h, 0));
    LARGE_INTEGER t;
    t.QuadPart = -100000;   /* 10 ms */
    for (int i = 0; i < 30; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    UCHAR info[24];
    NtQueryInformationFile(h, &iosb, info, sizeof info, 5);   /* standard: its end of file at 8 */
    DbgPrint("after the pause: piece at 2000 %lu, size %lu\n", sum_at(h, 2000), *(ULONG *)(info + 8));
    NtClose(h);

    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, 0x40};
    RtlInitAnsiString(&name, NAME);
    NTSTATUS file = NtDeleteFile(&oa);
    RtlInitAnsiString(&name, FOLDER);
    DbgPrint("deleted: file %x, folder %x\n", file, NtDeleteFile(&oa));
    return 0;
}
