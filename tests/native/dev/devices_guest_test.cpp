// Guest programs that drive the devices as titles do, booted as the user starts them: the ACPI timer
// and vertical-blank ports, and PCM out of the AC'97 controller with its interrupt routine.
#include <gtest/gtest.h>

#include "tests/native/kernel/guest_console.h"

TEST(DevicesGuest, AcpiTimerCounts3375000TicksASecondOfGuestTime)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_ACPI_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "acpi: performance frequency 3375000",
                             "acpi: 20 ms delay: at least 67500 ticks 1, within the performance counter's 1",
                             "acpi: 1000 reads never go back 1",
                             "acpi: port 80c0 byte without bit 5 df, port 0061 ff",
                             "guest: main returned 0",
                         }))
        << run.err;
    EXPECT_NE(run.err.find("Morvo-native-io: port in 0061 -> ff (1)\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("port in 8008"), std::string::npos) << run.err;
}

TEST(DevicesGuest, Ac97PlaysTwoBuffersWithTheirCompletionInterrupts)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_ACI_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "aci: global status 00000100, vendor 8384 7600, semaphore 0 1, after a codec read 0",
                             "aci: connect 1 at irql 20",
                             "aci: 2 interrupts: status 08 then 0f, current 1 then 1, global status 00000140 then "
                             "00000140",
                             "aci: after: status 0003, samples left 0, global status 00000100, interrupts 2",
                             "guest: main returned 0",
                         }))
        << run.err;
}
