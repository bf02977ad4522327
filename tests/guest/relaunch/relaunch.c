/* The relaunch disc's first program (default.xbe): keeps a block of contiguous memory, hands its
 * address to the next program in the launch data and as the AV saved data address, and relaunches into
 * next.xbe on the same disc. */
#include "xbox.h"

#define KEPT_BYTES 8192

static void copy_text(CHAR *dst, const CHAR *src)
{
    while ((*dst++ = *src++))
        ;
}

int main(void)
{
    ULONG *kept = MmAllocateContiguousMemory(KEPT_BYTES);
    PLAUNCH_DATA_PAGE page = MmAllocateContiguousMemory(sizeof *page);
    if (!kept || !page) {
        DbgPrint("first: no contiguous memory\n");
        return 1;
    }
    for (ULONG i = 0; i < KEPT_BYTES / 4; i++)
        kept[i] = i * 0x9E3779B9u;
    MmPersistContiguousMemory(kept, KEPT_BYTES, TRUE);

    memset(page, 0, sizeof *page);
    page->LaunchDataType = 2;
    copy_text(page->LaunchPath, "\\Device\\CdRom0;next.xbe");
    *(ULONG *)page->LaunchData = (ULONG)kept;
    copy_text((CHAR *)page->LaunchData + 4, "greetings from the first program");
    MmPersistContiguousMemory(page, sizeof *page, TRUE);
    LaunchDataPage = page;
    AvSetSavedDataAddress(kept);

    DbgPrint("first: relaunching into %s\n", page->LaunchPath);
    HalReturnToFirmware(HalQuickRebootRoutine);
}
