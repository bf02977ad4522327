/* Every thread waits forever on an event nobody sets: the console has nothing left to run. */
#include "xbox.h"

static KEVENT g_never;

static VOID NTAPI sleeper(PVOID context)
{
    KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, NULL);
    DbgPrint("idle: the sleeper woke\n");
    PsTerminateSystemThread(0);
}

int main(void)
{
    KeInitializeEvent(&g_never, NotificationEvent, FALSE);
    HANDLE h;
    PsCreateSystemThreadEx(&h, 0, 0, 0, NULL, sleeper, NULL, FALSE, FALSE, NULL);
    DbgPrint("idle: both threads wait\n");
    KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, NULL);
    DbgPrint("idle: main woke\n");
    return 0;
}
