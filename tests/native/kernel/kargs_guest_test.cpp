// Kernel calls with records a title with a bug might hand over, from a guest program
// (tests/guest/exports/kargs.c): every call returns or raises an exception the program takes, and the
// program and the emulator run to the program's end.
#include "tests/native/kernel/guest_console.h"

TEST(KernelArgumentsGuest, PlausibleRecordsNeverStopTheProgram)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_KARGS_ISO, false);
    ASSERT_GE(run.lines.size(), 2u) << run.err;
    EXPECT_EQ(std::vector<std::string>(run.lines.end() - 2, run.lines.end()),
              (std::vector<std::string>{"rounds: 3000 of 3000", "guest: main returned 0"}))
        << run.err;
}
