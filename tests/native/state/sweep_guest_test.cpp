// The project's own guest programs, kernel, devices, audio and GPU, each saved at three points of its
// progress (marks in kernel calls, from about a fifth to four fifths of the program's calls; short of its
// end by more where the program polls, whose count of calls follows the host's speed) and each state
// loaded in a fresh process: the lines after the load are the uninterrupted run's. One test per program,
// so they run side by side.
#include "tests/support/guest_resume.h"

#include <gtest/gtest.h>

namespace {

struct Program {
    const char *name;
    const char *iso;
    std::vector<uint64_t> marks;
    std::vector<std::string> env;
};

const Program k_programs[] = {
    // Kernel: locks, waits, interrupts, IRQL, memory, APCs, files and links, code and exceptions.
    {"critsec", OMBRIX_GUEST_CRITSEC_ISO, {12, 31, 50}, {}},
    {"rwlock", OMBRIX_GUEST_RWLOCK_ISO, {12, 31, 50}, {}},
    {"waits", OMBRIX_GUEST_WAITS_ISO, {10, 24, 38}, {}},
    {"rtl", OMBRIX_GUEST_RTL_ISO, {9, 22, 35}, {}},
    {"links", OMBRIX_GUEST_LINKS_ISO, {8, 21, 34}, {}},
    {"sections", OMBRIX_GUEST_SECTIONS_ISO, {10, 25, 40}, {}},
    {"crypto", OMBRIX_GUEST_CRYPTO_ISO, {8, 19, 31}, {}},
    {"isr", OMBRIX_GUEST_ISR_ISO, {4, 11, 18}, {}},
    {"irql", OMBRIX_GUEST_IRQL_ISO, {5, 13, 21}, {}},
    {"mm", OMBRIX_GUEST_MM_ISO, {8, 19, 30}, {}},
    {"apcs", OMBRIX_GUEST_APCS_ISO, {8, 19, 30}, {}},
    {"ioread", OMBRIX_GUEST_IOREAD_ISO, {5, 12, 18}, {}},
    {"smc", OMBRIX_GUEST_SMC_ISO, {7, 17, 28}, {}},
    {"seh", OMBRIX_GUEST_SEH_ISO, {4, 10, 15}, {}},
    // Devices: ACPI timer, NV2A timer and video start, the USB driver with a pad script. (The AC'97 program
    // is left out: what its routine reads of the second buffer's status depends on the host's speed.)
    {"acpi", OMBRIX_GUEST_ACPI_ISO, {2, 5, 8}, {}},
    {"ptimer", OMBRIX_GUEST_PTIMER_ISO, {2, 5, 8}, {}},
    {"video_start", OMBRIX_GUEST_VIDEO_START_ISO, {5, 12, 20}, {}},
    {"ohci", OMBRIX_GUEST_OHCI_ISO, {150, 350, 550},
     {"NC_PAD_SCRIPT=0:b+rx=-9:600000,300:back:600000", "NC_PADS", "NC_PAD_MASK", "NC_USB_FRONT_HUB", "NC_TRACE_USB"}},
    // Audio: voices through the voice processor, a voice playing across the save, the GP DSP.
    {"apu_play", OMBRIX_GUEST_APU_PLAY_ISO, {19, 48, 76}, {}},
    {"apu_state", OMBRIX_GUEST_APU_STATE_ISO, {14, 34, 54}, {}},
    {"apu_dsp", OMBRIX_GUEST_APU_DSP_ISO, {5, 12, 18}, {}},
    // GPU: push-buffer methods, clears, copies, walks and render-target coherence.
    {"pbops", OMBRIX_GUEST_PBOPS_ISO, {6, 15, 24}, {}},
    {"pbclear", OMBRIX_GUEST_PBCLEAR_ISO, {2, 5, 8}, {}},
    {"gcopy", OMBRIX_GUEST_GCOPY_ISO, {2, 5, 8}, {}},
    {"pbwalk", OMBRIX_GUEST_PBWALK_ISO, {2, 5, 8}, {}},
    {"rtcoh", OMBRIX_GUEST_RTCOH_ISO, {2, 5, 8}, {}},
};

// A program's name for the test's parameter.
void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

struct SweepGuest : testing::TestWithParam<Program> {};

TEST_P(SweepGuest, EveryStateResumesAsTheUninterruptedRun)
{
    const Program &p = GetParam();
    ResumeDir place(p.name);
    const std::string &dir = place.path;
    GuestRun ref = guest_run(p.iso, dir + "/ref-hdd", {}, p.env);
    ASSERT_FALSE(ref.lines.empty()) << ref.err;
    ASSERT_EQ(ref.lines.back(), "guest: main returned 0") << ref.err;
    GuestRun saved = guest_save_at(p.iso, dir, p.marks, p.env);
    EXPECT_EQ(saved.lines, ref.lines) << saved.err;
    for (uint64_t mark : p.marks) {
        SCOPED_TRACE(std::string(p.name) + " saved after " + std::to_string(mark) + " kernel calls");
        std::string state = guest_state(dir, mark);
        ASSERT_TRUE(guest_saved(saved, state)) << saved.err;
        guest_resume(p.iso, dir, state, ref.lines, p.env);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SweepGuest, testing::ValuesIn(k_programs),
                         [](const testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

}  // namespace
