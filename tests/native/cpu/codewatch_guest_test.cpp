// A guest program that writes code into data buffers, calls it, changes it and calls it again, run as the
// user runs it ("ombrix <image> console"): every call must run the bytes as they are now.
#include <gtest/gtest.h>

#include "tests/native/kernel/guest_console.h"

static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(GuestCodeWatch, CodeTheProgramRewritesRunsAsRewritten)
{
    GuestConsole run = guest_console(OMBRIX_GUEST_SMC_ISO, false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "immediate: 11111111 22222222",
                             "immediate, 10 rewrites: 135",
                             "loop: 30 -15",
                             "straddle: 44332211 99332211",
                             "data page: 501000",
                             "thread: 11111111 33333333",
                             "file read: 11111111 55555555, 11111111 66666666 (0 10000)",
                             "guest: main returned 0",
                         }))
        << run.err;
    // The two pages written round after round stop faulting after a few writes and check their bytes;
    // every other page stays watched.
    EXPECT_EQ(count_of(run.err, "is written too often to watch"), 2u) << run.err;
}
