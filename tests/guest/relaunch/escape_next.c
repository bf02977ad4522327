/* The escape disc's second program: if it ever runs with D: outside the hard-disk folder, it writes a
 * file beside that folder and reads the host's file there. Each attempt prints what it got. */
#include "xbox.h"

int main(void)
{
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    char text[64];
    NTSTATUS st = xbox_open_file(&h, "\\??\\D:\\..\\..\\..\\escaped.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE);
    if (st >= 0) {
        NtWriteFile(h, 0, 0, 0, &iosb, "out", 3, 0);
        NtClose(h);
    }
    DbgPrint("next: write beside the folder %08x\n", st);
    st = xbox_open_file(&h, "\\??\\D:\\..\\..\\..\\secret.txt", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    memset(text, 0, sizeof text);
    if (st >= 0) {
        NtReadFile(h, 0, 0, 0, &iosb, text, sizeof text - 1, 0);
        NtClose(h);
    }
    DbgPrint("next: read beside the folder %08x \"%s\"\n", st, text);
    return 0;
}
