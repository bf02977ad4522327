/* Drive letters a title makes and drops: "\??\T:" onto a folder of the hard disk's partition 1 (a file
 * written through it lands there), then onto a disc folder given through "\??\D:"; a file opened through
 * it, the link deleted, and the same open then failing while the handle already open still reads. Each
 * line is compared with the expected one by the host test, which also reads the hard-disk file. */
#include "xbox.h"

#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3

NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(POBJECT_STRING SymbolicLinkName, POBJECT_STRING DeviceName);
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(POBJECT_STRING SymbolicLinkName);

static NTSTATUS open_file(HANDLE *h, const char *path, ACCESS_MASK access, ULONG disposition, ULONG options)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {0, &name, OBJ_CASE_INSENSITIVE};
    IO_STATUS_BLOCK iosb;
    RtlInitAnsiString(&name, path);
    return NtCreateFile(h, access | SYNCHRONIZE, &oa, &iosb, 0, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT);
}

static NTSTATUS link(const char *name, const char *target)
{
    OBJECT_STRING n, t;
    RtlInitAnsiString(&n, name);
    RtlInitAnsiString(&t, target);
    return IoCreateSymbolicLink(&n, &t);
}

static NTSTATUS unlink(const char *name)
{
    OBJECT_STRING n;
    RtlInitAnsiString(&n, name);
    return IoDeleteSymbolicLink(&n);
}

/* Reads a file's first bytes as text (at most 63), from its start. */
static NTSTATUS read_text(HANDLE h, char *text)
{
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER at;
    at.QuadPart = 0;
    NTSTATUS st = NtReadFile(h, 0, 0, 0, &iosb, text, 63, &at);
    ULONG n = st == STATUS_SUCCESS ? iosb.Information : 0;
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    text[n] = 0;
    return st;
}

int main(void)
{
    HANDLE h, kept;
    IO_STATUS_BLOCK iosb;
    char text[64];

    open_file(&h, "\\Device\\Harddisk0\\Partition1\\links", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(h);
    NTSTATUS made = link("\\??\\T:", "\\Device\\Harddisk0\\Partition1\\links");
    NTSTATUS st = open_file(&h, "\\??\\T:\\save.txt", GENERIC_WRITE, FILE_OVERWRITE_IF, 0);
    NTSTATUS w = NtWriteFile(h, 0, 0, 0, &iosb, "written through T", 17, 0);
    NtClose(h);
    DbgPrint("hard disk: link %x create %x write %x\n", made, st, w);
    st = open_file(&h, "\\Device\\Harddisk0\\Partition1\\links\\save.txt", GENERIC_READ, FILE_OPEN, 0);
    NTSTATUS r = read_text(h, text);
    NtClose(h);
    DbgPrint("by its full path: %x %x '%s'\n", st, r, text);

    /* The same name again replaces the target; the target may go through another drive letter. */
    made = link("\\??\\T:", "\\??\\D:\\Media");
    st = open_file(&kept, "\\??\\t:\\readme.txt", GENERIC_READ, FILE_OPEN, 0);
    r = read_text(kept, text);
    DbgPrint("disc: link %x open %x read %x '%s'\n", made, st, r, text);

    NTSTATUS gone = unlink("\\??\\t:");
    st = open_file(&h, "\\??\\T:\\readme.txt", GENERIC_READ, FILE_OPEN, 0);
    r = read_text(kept, text);
    NtClose(kept);
    DbgPrint("deleted: %x, open %x, open handle reads %x '%s'\n", gone, st, r, text);
    DbgPrint("delete again %x\n", unlink("\\??\\T:"));

    NTSTATUS long_name = link("\\??\\a-link-name-of-sixty-four-characters-which-is-one-too-many-x",
                              "\\Device\\CdRom0");
    NTSTATUS no_drive = link("\\??\\U:", "\\??\\Q:\\x");
    DbgPrint("refused: long name %x, target on no drive %x\n", long_name, no_drive);
    return 0;
}
