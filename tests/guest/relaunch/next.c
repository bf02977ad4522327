/* The relaunch disc's second program (next.xbe): reads what the first program left in the launch data
 * page, checks the memory it kept and the AV saved data address it handed over. */
#include "xbox.h"

#define KEPT_BYTES 8192

int main(void)
{
    PLAUNCH_DATA_PAGE page = LaunchDataPage;
    if (!page) {
        DbgPrint("next: no launch data page\n");
        return 1;
    }
    DbgPrint("next: launch type %u from %s\n", page->LaunchDataType, page->LaunchPath);
    DbgPrint("next: %s\n", (const CHAR *)page->LaunchData + 4);
    const ULONG *kept = *(ULONG *const *)page->LaunchData;
    ULONG wrong = 0;
    for (ULONG i = 0; i < KEPT_BYTES / 4; i++)
        wrong += kept[i] != i * 0x9E3779B9u;
    DbgPrint("next: kept memory, %u words differ\n", wrong);
    DbgPrint("next: saved display %s\n", AvGetSavedDataAddress() == kept ? "handed over" : "lost");
    return 0;
}
