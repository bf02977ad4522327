/* A title's overlay sections: the loader leaves them out (their preload flag is clear), the title loads
 * them with XeLoadSection, runs their code, loads them twice and unloads them twice (the header's
 * reference count), sees their pages go back when the count reaches 0, and loads and runs them again
 * from fresh file bytes. A made-up header outside the image is refused. */
#include "xbox.h"

/* The XBE section header, in the title's headers at the image base. */
typedef struct _XBE_SECTION {
    ULONG Flags;
    ULONG VirtualAddress;
    ULONG VirtualSize;
    ULONG RawAddress;
    ULONG RawSize;
    const CHAR *Name;
    ULONG ReferenceCount;
    USHORT *HeadSharedPageReferenceCount;
    USHORT *TailSharedPageReferenceCount;
    UCHAR Digest[20];
} XBE_SECTION;
_Static_assert(sizeof(XBE_SECTION) == 56, "XBE section header layout");

#define XBE_BASE 0x10000
#define XBE_SECTION_COUNT (*(const ULONG *)(XBE_BASE + 0x11C))
#define XBE_SECTIONS (*(XBE_SECTION *const *)(XBE_BASE + 0x120))

NTKERNELAPI NTSTATUS NTAPI XeLoadSection(XBE_SECTION *Section);
NTKERNELAPI NTSTATUS NTAPI XeUnloadSection(XBE_SECTION *Section);

LONG overlay_step(LONG add);
extern LONG overlay_counter;

static XBE_SECTION *find(const char *name)
{
    for (ULONG i = 0; i < XBE_SECTION_COUNT; i++) {
        const CHAR *a = XBE_SECTIONS[i].Name, *b = name;
        while (*a && *a == *b)
            a++, b++;
        if (*a == *b)
            return &XBE_SECTIONS[i];
    }
    return NULL;
}

/* Pages of the image in memory. */
static ULONG image_pages(void)
{
    MM_STATISTICS st;
    st.Length = sizeof st;
    MmQueryStatistics(&st);
    return st.ImagePagesCommitted;
}

static void show(const char *what, const XBE_SECTION *code, const XBE_SECTION *data, ULONG pages0)
{
    DbgPrint("%s: refs %u %u, mapped %d %d, image pages %d\n", what, code->ReferenceCount, data->ReferenceCount,
             MmIsAddressValid((PVOID)overlay_step), MmIsAddressValid(&overlay_counter), image_pages() - pages0);
}

int main(void)
{
    XBE_SECTION *code = find("ovlcode"), *data = find("ovldata");
    if (!code || !data) {
        DbgPrint("sections: not found\n");
        return 1;
    }
    ULONG pages0 = image_pages();
    DbgPrint("flags: %x %x\n", code->Flags, data->Flags);
    show("at boot", code, data, pages0);

    NTSTATUS a = XeLoadSection(code), b = XeLoadSection(data);
    show("loaded", code, data, pages0);
    LONG r1 = overlay_step(1);
    LONG r2 = overlay_step(1);
    DbgPrint("load %x %x, runs %d %d\n", a, b, r1, r2);

    /* A second load only counts: nothing is read again, so the counter goes on. */
    a = XeLoadSection(code);
    b = XeLoadSection(data);
    show("loaded twice", code, data, pages0);
    DbgPrint("load %x %x, runs %d\n", a, b, overlay_step(1));

    a = XeUnloadSection(code);
    b = XeUnloadSection(data);
    show("unloaded once", code, data, pages0);
    DbgPrint("unload %x %x, runs %d\n", a, b, overlay_step(1));

    a = XeUnloadSection(code);
    b = XeUnloadSection(data);
    show("unloaded twice", code, data, pages0);
    NTSTATUS c = XeUnloadSection(code);
    DbgPrint("unload %x %x, again %x\n", a, b, c);

    a = XeLoadSection(code);
    b = XeLoadSection(data);
    show("loaded again", code, data, pages0);
    DbgPrint("load %x %x, runs %d\n", a, b, overlay_step(5));
    XeUnloadSection(code);
    XeUnloadSection(data);

    /* A header that places a section outside the image, here on the stack, is refused. */
    XBE_SECTION fake = *data;
    ULONG word = 0;
    fake.VirtualAddress = (ULONG)&word & ~0xFFFul;
    fake.VirtualSize = 0x1000;
    fake.ReferenceCount = 0;
    a = XeLoadSection(&fake);
    ULONG refs = fake.ReferenceCount;
    fake.ReferenceCount = 1;
    b = XeUnloadSection(&fake);
    DbgPrint("outside the image: load %x refs %u, unload %x refs %u, stack mapped %d\n", a, refs, b,
             fake.ReferenceCount, MmIsAddressValid(&word));
    return 0;
}
