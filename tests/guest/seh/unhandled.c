/* An access violation that no handler takes: the console stops with the exception's code and address. */
#include "xbox.h"

__declspec(noinline) static void store(volatile LONG *p)
{
    *p = 1;
}

int main(void)
{
    DbgPrint("unhandled: before\n");
    store((volatile LONG *)0x7F000000);
    DbgPrint("unhandled: not reached\n");
    return 0;
}
