/* A title's save code on the hard disk: folders, a save written in two pieces and flushed, a listing with
 * a mask, free space, a rename, a delete and a refused write. The host test compares these lines and
 * then the hard-disk folder with what was written. */
#include "xbox.h"

#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3
#define STATUS_NO_MORE_FILES 0x80000006

NTKERNELAPI NTSTATUS NTAPI NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                        PVOID FsInformation, ULONG Length, ULONG FsInformationClass);
NTKERNELAPI NTSTATUS NTAPI NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI NTSTATUS NTAPI NtDeleteFile(POBJECT_ATTRIBUTES ObjectAttributes);
NTKERNELAPI NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES ObjectAttributes, PVOID FileInformation);
NTKERNELAPI NTSTATUS NTAPI NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                                 PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                                 ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                                                 PVOID OutputBuffer, ULONG OutputBufferLength);

/* A string literal, so the file names below join it at compile time, as in SAVES "\\save.dat". */
#define SAVES "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d0130"

/* Builds the value byte by byte, lowest first, so p needs no alignment: bytes 0F 00 00 00 give 15.
   The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int. */
static ULONG u32_at(const UCHAR *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (ULONG)p[3] << 24;
}

int main(void)
{
    HANDLE dir, save, h;
    IO_STATUS_BLOCK iosb;
    UCHAR info[128];
    NTSTATUS st;
    LARGE_INTEGER end;
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, 0x40};

    /* The parent comes first because creating a folder makes only the last part of its path. */
    xbox_open_file(&dir, "\\Device\\Harddisk0\\Partition1\\UDATA", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);
    /* This handle stays open to the end: the rename, the listing and the volume and partition
       queries all go through it. */
    st = xbox_open_file(&dir, SAVES, GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    DbgPrint("folder: %x\n", st);

    st = xbox_open_file(&save, SAVES "\\save.dat", GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF, 0);
    NTSTATUS w1 = NtWriteFile(save, 0, 0, 0, &iosb, "first save", 10, 0);
    /* As a write offset, -1 means the end of the file, so the 5 bytes land after the first 10 and
       the size becomes 15. */
    end.QuadPart = -1;
    NTSTATUS w2 = NtWriteFile(save, 0, 0, 0, &iosb, "+more", 5, &end);
    NtFlushBuffersFile(save, &iosb);
    NtQueryInformationFile(save, &iosb, info, sizeof info, 34);
    DbgPrint("save: %x %x %x size %u attributes %x\n", st, w1, w2, u32_at(info + 40), u32_at(info + 48));
    NtClose(save);

    xbox_open_file(&h, SAVES "\\notes.txt", GENERIC_WRITE | DELETE, FILE_OVERWRITE_IF, 0);
    NtWriteFile(h, 0, 0, 0, &iosb, "n", 1, 0);
    /* The new name is relative to dir, so it carries no path. FALSE means an existing notes.bak is
       not replaced. */
    FILE_RENAME_INFORMATION rename = {FALSE, dir, {0, 0, 0}};
    RtlInitAnsiString(&rename.FileName, "notes.bak");
    st = NtSetInformationFile(h, &iosb, &rename, sizeof rename, 10);
    DbgPrint("rename: %x\n", st);
    NtClose(h);

    OBJECT_STRING mask;
    RtlInitAnsiString(&mask, "*.DAT");
    st = NtQueryDirectoryFile(dir, 0, 0, 0, &iosb, info, sizeof info, 1, &mask, TRUE);
    /* The returned name has no terminator, only its length at offset 60. For the 8 characters of
       save.dat the zero goes to info[72]. */
    info[64 + u32_at(info + 60)] = 0;
    DbgPrint("list: %x %s size %u\n", st, (char *)info + 64, u32_at(info + 40));
    /* FALSE continues the scan that TRUE restarted above. Only save.dat fits the mask, so nothing
       is left to return. */
    st = NtQueryDirectoryFile(dir, 0, 0, 0, &iosb, info, sizeof info, 1, &mask, FALSE);
    DbgPrint("list end: %x\n", st);

    st = NtQueryVolumeInformationFile(dir, &iosb, info, sizeof info, 3);
    /* Free space is printed as 0 or 1, which keeps the line independent of the exact amount. */
    DbgPrint("volume: %x %u units of %u sectors, free %u\n", st, u32_at(info), u32_at(info + 16),
             u32_at(info + 8) > 0);
    st = NtDeviceIoControlFile(dir, 0, 0, 0, &iosb, 0x74004, 0, 0, info, sizeof info);
    DbgPrint("partition: %x hidden sectors %u\n", st, u32_at(info + 16));

    xbox_open_file(&h, SAVES "\\temp.bin", GENERIC_WRITE, FILE_OVERWRITE_IF, 0);
    NtClose(h);
    /* oa already points at name, so filling name here sets the path for both calls below. */
    RtlInitAnsiString(&name, SAVES "\\TEMP.BIN");
    st = NtDeleteFile(&oa);
    DbgPrint("delete: %x then %x\n", st, NtQueryFullAttributesFile(&oa, info));

    /* Opened without write access, so the write must fail and save.dat keeps its 15 bytes. */
    xbox_open_file(&h, SAVES "\\save.dat", GENERIC_READ, FILE_OPEN, 0);
    st = NtWriteFile(h, 0, 0, 0, &iosb, "lost", 4, 0);
    DbgPrint("read-only write: %x %x\n", st, iosb.Status);
    NtClose(h);
    NtClose(dir);
    return 0;
}
