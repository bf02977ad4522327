// DSP56300 programs assembled with a56 (the DSP56000 subset both cores share): each program sets its
// idle bit when done; the "; expect" lines of its header name the registers and memory it must leave
// ("x:$20=080000", "r0=0000", "a=00:100000:000000").
#include "dsp_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> programs()
{
    std::vector<std::string> names;
    if (DIR *d = opendir(DSP_PROGRAM_SRC)) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".a56") == 0) names.push_back(n.substr(0, n.size() - 4));
        }
        closedir(d);
    }
    return names;
}

int reg_number(const std::string &name)
{
    for (int i = 0; i < 64; i++)
        if (name == k_dsp_reg_name[i]) return i;
    return -1;
}

// Handles one expectation, with its numbers read as hex. A failed ASSERT returns from this
// function only, so the test goes on to the next expect line.
void check(DspFixture &f, const std::string &want, const std::string &prog)
{
    size_t eq = want.find('=');
    ASSERT_NE(eq, std::string::npos) << prog << ": " << want;
    std::string lhs = want.substr(0, eq), rhs = want.substr(eq + 1);
    if (lhs.size() > 3 && lhs[1] == ':' && lhs[2] == '$') {
        uint32_t addr = (uint32_t)strtoul(lhs.c_str() + 3, nullptr, 16);
        // Upper-cases the space letter, 'x' (120) to 'X' (88), so the header must write it in
        // lower case.
        char space = (char)(lhs[0] - 32);
        EXPECT_EQ(dsp_read_memory(f.d, space, addr), (uint32_t)strtoul(rhs.c_str(), nullptr, 16))
            << prog << ": " << want;
    } else if (lhs == "a" || lhs == "b") {
        unsigned a2, a1, a0;
        ASSERT_EQ(sscanf(rhs.c_str(), "%x:%x:%x", &a2, &a1, &a0), 3) << prog << ": " << want;
        EXPECT_EQ(f.acc(lhs == "b"), acc56(a2, a1, a0)) << prog << ": " << want;
    } else {
        int r = reg_number(lhs);
        ASSERT_GE(r, 0) << prog << ": " << want;
        EXPECT_EQ(f.reg(r), (uint32_t)strtoul(rhs.c_str(), nullptr, 16)) << prog << ": " << want;
    }
}

}  // namespace

TEST(DspA56, ProgramsLeaveTheirExpectedState)
{
    std::vector<std::string> names = programs();
    ASSERT_GE(names.size(), 3u);
    for (const std::string &name : names) {
        DspFixture f;
        ASSERT_TRUE(f.load_lod(std::string(DSP_PROGRAM_LOD) + "/" + name + ".lod")) << name;
        // The budget bounds a program that never goes idle; its expectations are still checked
        // after the failure below.
        dsp_run(f.d, 1000000);
        EXPECT_TRUE(f.c->is_idle) << name << " did not finish";
        FILE *src = fopen((std::string(DSP_PROGRAM_SRC) + "/" + name + ".a56").c_str(), "r");
        ASSERT_TRUE(src);
        char line[256];
        int checks = 0;
        while (fgets(line, sizeof line, src)) {
            char want[128];
            // %127s stops at white space, so a line holds one expectation and words after it are
            // ignored.
            if (sscanf(line, "; expect %127s", want) == 1) {
                check(f, want, name);
                checks++;
            }
        }
        fclose(src);
        // Without this a program whose expect lines are missing or misspelt would pass unchecked.
        EXPECT_GT(checks, 0) << name;
    }
}
