/* The demo program: one line of debug output, then a bug check that stops the console with a code
 * anyone can recognise in the log. */
#include "xbox.h"

int main(void)
{
    DbgPrint("hello from the guest %d\n", 42);
    KeBugCheck(0x1234);
}
