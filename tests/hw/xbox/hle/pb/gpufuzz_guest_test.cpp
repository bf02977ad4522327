// Random Kelvin state, draws and blits from a guest program (tests/guest/gpu/gpufuzz.c): every round
// reaches the GPU and is taken, the emulator keeps running to the program's end, and the validation
// layer stays quiet whatever the state.
#include "tests/native/kernel/guest_console.h"
#include "tests/support/vk_layer.h"

TEST(GpuFuzzGuest, RandomStateAndDrawsAreTakenWholeAndStayValid)
{
    vk_layer_on();
    GuestConsole run = guest_console(OMBRIX_GUEST_GPUFUZZ_ISO, false, {}, {"MORVO_HLE_MODE=replace"});
    EXPECT_EQ(run.lines, (std::vector<std::string>{"rounds: 120 of 120", "guest: main returned 0"})) << run.err;
    EXPECT_EQ(vk_layer_errors(), "");
}
