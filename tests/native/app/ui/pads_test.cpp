// Host gamepads shared by the game and the dashboard: virtual SDL joysticks plugged and unplugged while
// the slots follow SDL's events; one without a gamepad mapping plays with the common layout.
#include "native/app/ui/pads.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A virtual joystick: a gamepad SDL maps itself, or a plain joystick of 12 buttons, 4 axes and a hat.
int attach(bool gamepad, const char *name)
{
    SDL_VirtualJoystickDesc desc = {};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = gamepad ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    desc.naxes = gamepad ? SDL_CONTROLLER_AXIS_MAX : 4;
    desc.nbuttons = gamepad ? SDL_CONTROLLER_BUTTON_MAX : 12;
    desc.nhats = gamepad ? 0 : 1;
    desc.name = name;
    return SDL_JoystickAttachVirtualEx(&desc);
}

void pump()
{
    SDL_Event e;
    for (int i = 0; i < 4; i++)
        while (SDL_PollEvent(&e))
            pads_event(&e);
}

class Pads : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        pads_start(PADS_PLAYERS);
    }
    void TearDown() override
    {
        pads_close_all();
        SDL_Quit();
    }
};

}  // namespace

TEST_F(Pads, AJoystickWithoutAMappingGetsTheCommonLayoutAndEveryPadItsSlot)
{
    uint32_t changes = pads_changes();
    int stick = attach(false, "plain stick");
    ASSERT_GE(stick, 0) << SDL_GetError();
    SDL_Joystick *js = SDL_JoystickOpen(stick);
    ASSERT_NE(js, nullptr);
    pump();
    SDL_GameController *pad = pads_get(0);
    ASSERT_NE(pad, nullptr) << "the unmapped joystick is a gamepad in slot 1";
    EXPECT_NE(pads_changes(), changes);
    SDL_JoystickSetVirtualButton(js, 9, 1);
    SDL_JoystickSetVirtualHat(js, 0, SDL_HAT_DOWN);
    SDL_JoystickSetVirtualAxis(js, 2, 32767);
    SDL_GameControllerUpdate();
    EXPECT_TRUE(SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_START));
    EXPECT_TRUE(SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    EXPECT_FALSE(SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_A));
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX), 32767);

    int second = attach(true, "mapped pad");
    ASSERT_GE(second, 0);
    pump();
    ASSERT_NE(pads_get(1), nullptr) << "the next pad takes the next slot";
    EXPECT_STREQ(SDL_GameControllerName(pads_get(1)), "mapped pad");

    SDL_JoystickClose(js);
    SDL_JoystickDetachVirtual(stick);
    pump();
    EXPECT_EQ(pads_get(0), nullptr) << "unplugging frees its slot";
    EXPECT_NE(pads_get(1), nullptr) << "and leaves the others where they are";
    int third = attach(true, "third pad");
    ASSERT_GE(third, 0);
    pump();
    ASSERT_NE(pads_get(0), nullptr) << "a new pad takes the first free slot";
    EXPECT_STREQ(SDL_GameControllerName(pads_get(0)), "third pad");
}

// The game opens a gamepad for each of the console's four players; the dashboard reads eight.
TEST_F(Pads, TheGameTakesFourGamepadsAndTheDashboardEight)
{
    int sticks[PADS_PLAYERS + 1];
    for (int &s : sticks)
        ASSERT_GE(s = attach(true, "pad"), 0) << SDL_GetError();
    pump();
    for (int s = 0; s < PADS_PLAYERS; s++)
        EXPECT_NE(pads_get(s), nullptr) << s;
    EXPECT_EQ(pads_get(PADS_PLAYERS), nullptr) << "a fifth gamepad has no player";
    pads_close_all();
    pads_start(PADS_MAX);
    for (int s = 0; s <= PADS_PLAYERS; s++)
        EXPECT_NE(pads_get(s), nullptr) << s;
    EXPECT_EQ(pads_get(PADS_PLAYERS + 1), nullptr);
}
