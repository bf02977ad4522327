// Savestates taken while something is in flight resume exactly: an audio program whose interrupt
// routine counts the APU's notifications, a USB driver saved right after its controller became
// operational, a USB transfer the controller retires in a frame it runs late, and a program with a
// hard-disk file open at the save. Each is saved at three points of its
// progress and loaded in a fresh process, whose lines must be the uninterrupted run's from there on; a
// file the game had open and that is gone, or changed size, at the load is named in the refusal.
#include "tests/support/guest_resume.h"
#include "tests/support/host_file.h"

#include <gtest/gtest.h>

namespace {

// Saves at the marks, checks the run's own lines against want_last, and resumes each state.
void resume_each(const char *iso, const std::string &name, const std::vector<uint64_t> &marks,
                 const std::string &want_last, const std::vector<std::string> &env = {})
{
    ResumeDir place(name);
    const std::string &dir = place.path;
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
// waits for its frame number, and while the start-of-frame interrupt is armed. Each load waits 1.5 s
// once it restored the clocks, as on a busy host: more than the controller's slack, so guest time that
// ran on through the rest of the load would have it start its frame clock afresh.
TEST(ResumeGuest, AUsbDriverSavedAsItsControllerStartsSeesItsFramesRun)
{
    resume_each(OMBRIX_GUEST_OHCI_FRAMES_ISO, "usb", {4, 5, 12}, "frames: start-of-frame interrupts 1",
                {"NC_PADS", "NC_PAD_MASK", "NC_USB_FRONT_HUB", "NC_PAD_SCRIPT", "DEBUG_MORVO_LOADWAIT=1500"});
}

// Saved while the controller owes frames it left for later, one of which retires a TD queued on the
// periodic list: the state holds that frame's writes to RAM along with the registers it changed, so the
// TD is retired once and heads the done queue.
TEST(ResumeGuest, AUsbTransferRetiredInALateFrameIsInTheStateOnce)
{
    resume_each(OMBRIX_GUEST_OHCI_SAVE_ISO, "usb-late", {4, 5, 6},
                "save: frames ran 1; td cc 5, next td 00000000; endpoint halted 1; done head is the td 1",
                {"NC_PADS", "NC_PAD_MASK", "NC_USB_FRONT_HUB", "NC_PAD_SCRIPT"});
}

// The file is open at the save; the run goes on and deletes it with its folder. The load names the file
// and says it is gone; with the file back the state resumes; with its size changed the load says so.
TEST(ResumeGuest, AFileOpenAtTheSaveIsNamedWhenItIsGoneOrChanged)
{
    const char *iso = OMBRIX_GUEST_FILES_OPEN_ISO;
    ResumeDir place("file");
    const std::string &dir = place.path;
    GuestRun ref = guest_save_at(iso, dir, {16, 40});
    ASSERT_EQ(ref.lines.size(), 4u) << ref.err;
    EXPECT_EQ(ref.lines[2], "deleted: file 0, folder 0");
    const std::string folder = dir + "/hdd/Partition1/UDATA/4f4d0132", file = folder + "/e.dat";
    const std::string guest_path = "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d0132\\e.dat";
    struct stat st;
    ASSERT_NE(stat(folder.c_str(), &st), 0);

    std::string early = guest_state(dir, 16), late = guest_state(dir, 40);
    ASSERT_TRUE(guest_saved(ref, early)) << ref.err;
    ASSERT_TRUE(guest_saved(ref, late)) << ref.err;
    GuestRun gone = guest_run(iso, dir + "/hdd", {"loadstate=" + early});
    EXPECT_NE(gone.err.find("The savestate couldn't be loaded: the game's file " + guest_path +
                            " is gone since the save."),
              std::string::npos)
        << gone.err;
    EXPECT_EQ(gone.err.find("leaves its partition"), std::string::npos) << gone.err;
    EXPECT_EQ(gone.err.find("damaged"), std::string::npos) << gone.err;
    EXPECT_TRUE(gone.lines.empty()) << gone.err;

    std::vector<uint8_t> content(4096);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (uint8_t)(i * 7 + i / 256);
    mkdir(folder.c_str(), 0755);
    host_write(file, content);
    for (const std::string &state : {early, late}) {
        SCOPED_TRACE(state);
        guest_resume(iso, dir, state, ref.lines);
        mkdir(folder.c_str(), 0755);   // the loaded run deleted it again
        host_write(file, content);
    }

    content.resize(5000, 'x');
    host_write(file, content);
    GuestRun grown = guest_run(iso, dir + "/hdd", {"loadstate=" + late});
    EXPECT_NE(grown.err.find("The savestate couldn't be loaded: the game's file " + guest_path +
                             " changed size since the save (4096 bytes, now 5000)."),
              std::string::npos)
        << grown.err;
    EXPECT_TRUE(grown.lines.empty()) << grown.err;
}
