// A drawing guest program in console mode with a flip stall of 1.2 s in its middle: the decoder's report
// comes once a second with figures that grow with the program's frames, the method log keeps its
// budget, the long flip stall dumps the GPU event trace once, and the stutter monitor reports the hang
// live and again at the next swap, with the decoder's flip stall as its cause.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/native/kernel/guest_console.h"

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The value after "name " in line (0 when absent).
unsigned long long figure(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + " ");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
}

TEST(PbDiagGuest, ReportsEverySecondLogsTheMethodBudgetAndExplainsAFlipStallHang)
{
    auto t0 = std::chrono::steady_clock::now();
    GuestConsole run = guest_console(OMBRIX_GUEST_HITCH_ISO, false, {}, {"MORVO_HLE_MODE=replace", "MORVO_HLE_PBLOG=5"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(run.lines, (std::vector<std::string>{
                             "hitch: 60 frames drawn, GPU idle after each 1",
                             "hitch: the flip stall released, GPU idle 1",
                             "hitch: 30 more frames drawn, GPU idle after each 1",
                             "guest: main returned 0",
                         }))
        << run.err;
    const std::string &err = run.err;

    EXPECT_EQ(count(err, "Morvo-hle-pb: method "), 5u) << err;

    std::vector<std::string> mains;
    static const std::regex k_main("Morvo-hle-pb: kicks [0-9]+ words [^\n]*\n");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), k_main); it != std::sregex_iterator(); ++it)
        mains.push_back(it->str());
    ASSERT_GE(mains.size(), 2u) << err;
    EXPECT_LE(mains.size(), (size_t)seconds + 1) << "one report a second";
    unsigned long long draws = 0, swaps = 0, methods = 0;
    for (const std::string &line : mains) {
        EXPECT_GE(figure(line, "draws"), draws) << line;
        EXPECT_GE(figure(line, "swaps"), swaps) << line;
        draws = figure(line, "draws");
        swaps = figure(line, "swaps");
        methods += figure(line, "methods");
        EXPECT_EQ(figure(line, "faults"), 0u) << line;
    }
    EXPECT_GE(draws, 60u) << mains.back();
    EXPECT_GE(swaps, 60u) << mains.back();
    EXPECT_GT(methods, 0u);
    EXPECT_GE(count(err, "(flip stall) | top"), 1u) << "a report during the stall names it\n" << err;
    EXPECT_EQ(count(err, "flip stall over 100 ms: "), 1u) << err;

    EXPECT_NE(err.find("Morvo-hle-hitch: monitor on: frames late by half a vblank or dropped (display), hang >= 500 ms"),
              std::string::npos)
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("Morvo-hle-hitch: hang vCPU: eip [0-9a-f]{8} ")));
    // Reported once the stall passed 500 ms; the watchdog looks every millisecond, later on a busy host.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("Morvo-hle-hitch: HANG started ([0-9]+\\.[0-9]+) s since frame [0-9]+: "
                                                     "decoder waited [0-9]+ ms for the flip \\(display\\) \\| render ")))
        << err;
    EXPECT_GE(std::stod(m[1]), 0.5) << m[0];
    ASSERT_TRUE(std::regex_search(err, m,
                                  std::regex("Morvo-hle-hitch: HANG #1 frame [0-9]+: ([0-9]+)\\.[0-9] ms \\(expected "
                                             "[0-9.]+, reported live\\): decoder waited ([0-9]+) ms for the flip")))
        << err;
    EXPECT_GE(std::stoi(m[1]), 1200);
    EXPECT_GE(std::stoi(m[2]), 1100);
}

}   // namespace
