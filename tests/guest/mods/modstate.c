/* A title whose program bytes a savestate catches between two prints: the host test saves it during the
 * sleeps and loads it with other mods, and the second print shows what the reconciliation left. */
#include "xbox.h"

static const char k_mark[] = "STATEMK-original";

__declspec(noinline) static ULONG code_value(void)
{
    return 0x11111111;
}
static ULONG (*volatile g_code)(void) = code_value;

int main(void)
{
    DbgPrint("before: %s %x\n", k_mark, g_code());
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * 2;
    for (int i = 0; i < 300; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    DbgPrint("after: %s %x\n", k_mark, g_code());
    return 0;
}
