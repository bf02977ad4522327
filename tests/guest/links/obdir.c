/* Object directories: "\??" listed the way a title learns its drive letters (one entry a call, the
 * context carried between calls), before and after it makes and deletes one; the root, "\Device"
 * opened relative to it, and "\Device\Harddisk0"; a buffer too small for an entry; and the refusals.
 * Each line is compared with the expected one by the host test. */
#include "xbox.h"

NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(POBJECT_STRING SymbolicLinkName, POBJECT_STRING DeviceName);
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(POBJECT_STRING SymbolicLinkName);

static NTSTATUS open_dir(HANDLE *h, HANDLE root, const char *path)
{
    OBJECT_STRING name;
    OBJECT_ATTRIBUTES oa = {root, &name, OBJ_CASE_INSENSITIVE};
    RtlInitAnsiString(&name, path);
    return NtOpenDirectoryObject(h, &oa);
}

/* Every entry's name, space-separated, into out; the status that ended the walk is returned. */
static NTSTATUS list(HANDLE h, char *out, ULONG *first_type)
{
    ULONG context = 0, got = 0;
    NTSTATUS st;
    char *p = out;
    for (;;) {
        union {
            OBJECT_DIRECTORY_INFORMATION info;
            char bytes[sizeof(OBJECT_DIRECTORY_INFORMATION) + 64];
        } buffer;
        st = NtQueryDirectoryObject(h, &buffer, sizeof buffer, context == 0, &context, &got);
        if (!NT_SUCCESS(st))
            break;
        if (p == out && first_type)
            *first_type = buffer.info.Type;
        if (p != out)
            *p++ = ' ';
        for (USHORT i = 0; i < buffer.info.Name.Length; i++)
            *p++ = buffer.info.Name.Buffer[i];
        /* The name lies in the caller's buffer, right after the record, and is terminated there. */
        if (buffer.info.Name.Buffer != buffer.bytes + sizeof buffer.info ||
            buffer.info.Name.Buffer[buffer.info.Name.Length] != 0 ||
            got != sizeof buffer.info + buffer.info.Name.Length + 1)
            *p++ = '!';
    }
    *p = 0;
    return st;
}

static NTSTATUS link(const char *name, const char *target)
{
    OBJECT_STRING n, t;
    RtlInitAnsiString(&n, name);
    RtlInitAnsiString(&t, target);
    return IoCreateSymbolicLink(&n, &t);
}

int main(void)
{
    HANDLE dos, root, dev, disk, ev;
    char names[256];
    ULONG type = 0;

    NTSTATUS st = open_dir(&dos, 0, "\\??");
    NTSTATUS end = list(dos, names, &type);
    DbgPrint("dos devices: open %x end %x type %08x: %s\n", st, end, type, names);

    NTSTATUS made = link("\\??\\E:", "\\Device\\Harddisk0\\Partition1");
    end = list(dos, names, 0);
    DbgPrint("with E: link %x end %x: %s\n", made, end, names);
    OBJECT_STRING e;
    RtlInitAnsiString(&e, "\\??\\E:");
    IoDeleteSymbolicLink(&e);
    list(dos, names, 0);
    DbgPrint("without E: %s\n", names);

    /* Too small for the first entry: the length it needs, and the context stays where it was. */
    char small[12];
    ULONG context = 0, need = 0;
    st = NtQueryDirectoryObject(dos, small, sizeof small, TRUE, &context, &need);
    DbgPrint("small buffer: %x need %u context %u\n", st, need, context);

    st = open_dir(&root, 0, "\\");
    list(root, names, &type);
    DbgPrint("root: open %x type %08x: %s\n", st, type, names);
    st = open_dir(&dev, root, "device");
    list(dev, names, 0);
    DbgPrint("device under root: open %x: %s\n", st, names);
    st = open_dir(&disk, 0, "\\Device\\Harddisk0\\");
    list(disk, names, &type);
    DbgPrint("disk: open %x type %08x: %s\n", st, type, names);

    HANDLE none;
    NTSTATUS missing = open_dir(&none, 0, "\\Nothing");
    NTSTATUS not_dir = open_dir(&none, 0, "\\??\\D:");
    NtCreateEvent(&ev, 0, NotificationEvent, FALSE);
    context = 0;
    NTSTATUS wrong = NtQueryDirectoryObject(ev, names, sizeof names, TRUE, &context, 0);
    NtClose(ev);
    NTSTATUS closed = NtClose(disk);
    NTSTATUS stale = NtQueryDirectoryObject(disk, names, sizeof names, TRUE, &context, 0);
    DbgPrint("refused: missing %x, a link %x, an event %x; closed %x then %x\n", missing, not_dir, wrong, closed,
             stale);
    NtClose(dev);
    NtClose(root);
    NtClose(dos);
    return 0;
}
