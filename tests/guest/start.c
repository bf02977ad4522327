/* Start-up code of guest programs: the XBE entry point. The kernel starts the first thread here with no
 * arguments; main runs, its result goes to the debug output, and the console halts, which stops the
 * guest cleanly instead of leaving a program with no thread. */
#include "xbox.h"

/* The compiler references this symbol from every object that uses floating point. */
int _fltused;

void guest_start(void)
{
    int result = main();
    DbgPrint("guest: main returned %d\n", result);
    HalReturnToFirmware(HalHaltRoutine);
}
