// Sections that the loader leaves out, brought in and dropped by a guest program through XeLoadSection
// and XeUnloadSection, with the guest fast paths and without.
#include "tests/native/kernel/guest_console.h"

// Compares the guest program's printed lines with the expected ones, in order. The run counter
// tells whether a section was really loaded afresh: it goes on from 100 to 103 through a second
// load and the first unload, then starts at 100 again once the count has reached zero and the
// section is loaded anew.
TEST(XbeLoaderGuest, OverlaySectionsLoadRunUnloadAndLoadAgain)
{
    // Only the first load and the last unload change the mapping and the image pages; those
    // between just move the reference counts. Unloading at zero returns c000000d, the NTSTATUS for
    // an invalid parameter.
    expect_guest_lines(OMBRIX_GUEST_SECTIONS_ISO, {
                                                      "flags: 4 1",
                                                      "at boot: refs 0 0, mapped 0 0, image pages 0",
                                                      "loaded: refs 1 1, mapped 1 1, image pages 2",
                                                      "load 0 0, runs 100 101",
                                                      "loaded twice: refs 2 2, mapped 1 1, image pages 2",
                                                      "load 0 0, runs 102",
                                                      "unloaded once: refs 1 1, mapped 1 1, image pages 2",
                                                      "unload 0 0, runs 103",
                                                      "unloaded twice: refs 0 0, mapped 0 0, image pages 0",
                                                      "unload 0 0, again c000000d",
                                                      "loaded again: refs 1 1, mapped 1 1, image pages 2",
                                                      "load 0 0, runs 100",
                                                      "outside the image: load c000000d refs 0, unload c000000d "
                                                      "refs 1, stack mapped 1",
                                                      "guest: main returned 0",
                                                  });
}
