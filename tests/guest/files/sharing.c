/* A title copies its save over itself as the homebrew SDK's CopyFile does: the source open for reading with
 * read sharing, then the same file opened for writing with no sharing and "supersede". The second open must
 * fail with a sharing violation before it touches the file, so the source keeps its bytes; deleting the file
 * by name fails the same way while the source is open, and once it is closed the file opens for writing.
 * The host test compares these lines and then the file. */
#include "xbox.h"

NTKERNELAPI NTSTATUS NTAPI NtDeleteFile(POBJECT_ATTRIBUTES ObjectAttributes);

#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3
#define SAVES "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d0131"
#define SAVE SAVES "\\save.dat"

int main(void)
{
    HANDLE dir, src, dst;
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER start;
    char bytes[32];
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, 0x40};

    xbox_open_file(&dir, "\\Device\\Harddisk0\\Partition1\\UDATA", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);
    xbox_open_file(&dir, SAVES, GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);
    xbox_open_file(&dst, SAVE, GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE);
    NtWriteFile(dst, 0, 0, 0, &iosb, "the only copy", 13, 0);
    NtClose(dst);

    NTSTATUS open_src = xbox_open_shared(&src, SAVE, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    NTSTATUS open_dst = xbox_open_shared(&dst, SAVE, GENERIC_WRITE, 0, FILE_SUPERSEDE, FILE_NON_DIRECTORY_FILE);
    DbgPrint("copy over itself: %x %x\n", open_src, open_dst);
    start.QuadPart = 0;
    NTSTATUS st = NtReadFile(src, 0, 0, 0, &iosb, bytes, sizeof bytes - 1, &start);
    bytes[st == 0 ? iosb.Information : 0] = 0;
    DbgPrint("source: %x %s\n", st, bytes);
    RtlInitAnsiString(&name, SAVE);
    DbgPrint("delete while open: %x\n", NtDeleteFile(&oa));
    NtClose(src);

    st = xbox_open_shared(&dst, SAVE, GENERIC_WRITE, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    DbgPrint("after the close: %x\n", st);
    NtClose(dst);
    return 0;
}
