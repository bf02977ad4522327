// Savestates taken while something is in flight resume exactly: an audio program whose interrupt
// routine counts the APU's notifications and a USB driver saved right after its controller became
// operational. Each is saved at three points of its progress and loaded in a fresh process, whose lines
// must be the uninterrupted run's from there on.
#include "tests/support/guest_resume.h"

#include <gtest/gtest.h>

namespace {

// Saves at the marks, checks the run's own lines against want_last, and resumes each state.
void resume_each(const char *iso, const std::string &name, const std::vector<uint64_t> &marks,
                 const std::string &want_last, const std::vector<std::string> &env = {})
{
    std::string dir = resume_dir(name);
    GuestRun ref = guest_save_at(iso, dir, marks, env);
    ASSERT_FALSE(ref.lines.empty()) << ref.err;
    EXPECT_EQ(ref.lines[ref.lines.size() - 2], want_last) << ref.err;
    for (uint64_t mark : marks) {
        SCOPED_TRACE("saved after " + std::to_string(mark) + " kernel calls");
        std::string state = guest_state(dir, mark), how;
        ASSERT_TRUE(guest_saved(ref, state, &how)) << ref.err;
        GuestRun loaded = guest_resume(iso, dir, state, ref.lines, env);
        printf("%s, %s: the loaded run printed the last %zu of %zu lines\n", name.c_str(),
               how.substr(how.find('(')).c_str(), loaded.lines.size(), ref.lines.size());
    }
}

}  // namespace

// Three voices that end with a notification each, a fourth switched off with its notification deferred:
// a notification pending or a line raised at the save is taken after the load exactly once.
TEST(ResumeGuest, AnAudioProgramCountsEveryNotificationAfterALoad)
{
    resume_each(OMBRIX_GUEST_APU_IRQ_ISO, "apu", {20, 35, 48}, "irq: count ok=1, spurious 0");
}

// Saved right after the controller became operational (before its first frame), while the driver
// waits for its frame number, and while the start-of-frame interrupt is armed.
TEST(ResumeGuest, AUsbDriverSavedAsItsControllerStartsSeesItsFramesRun)
{
    resume_each(OMBRIX_GUEST_OHCI_FRAMES_ISO, "usb", {4, 5, 12}, "frames: start-of-frame interrupts 1",
                {"NC_PADS", "NC_PAD_MASK", "NC_USB_FRONT_HUB", "NC_PAD_SCRIPT"});
}
