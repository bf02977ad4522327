// The memory scanner's commands on a small stand-in address space (64 KiB of RAM, guest pages at
// 0x10000 over its first half), with the property set in memory and the vertical-blank count set by hand.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "native/core/machine/memscan.h"
#include "native/core/props.h"
#include "native/core/vm.h"
#include "native/dev/nv2a_vblank.h"
#include "tests/support/small_vm.h"
#include "tests/support/stderr_capture.h"

namespace {

struct Scanner : testing::Test, SmallVm {
    void SetUp() override
    {
        vm.code = nullptr;   // the scanner's tests have no code pages
        nc_props_init(testing::TempDir().c_str(), nullptr);
        nc_memscan_reset();
        nc_dev_nv2a_vblank_restore(1000, NC_VB_NS_60);
        run("idle");   // the first look only remembers
    }
    // Sets the command and polls until the scanner looked at it once; the log it wrote.
    std::string run(const std::string &value)
    {
        nc_win_prop_set("debug.morvo.memscan", value.c_str());
        return capture_stderr([&] {
            for (int i = 0; i < 30; i++)
                nc_memscan_poll(&vm);
        });
    }
    void set32(uint32_t pa, uint32_t v) { memcpy(&ram[pa], &v, 4); }
    void setf(uint32_t pa, float f) { memcpy(&ram[pa], &f, 4); }
};

std::string tag(const std::string &s)
{
    return "Morvo-native-scan: " + s + "\n";
}

}  // namespace

TEST_F(Scanner, DiffFindsCountersOfFramesAndSeconds)
{
    set32(0x100, 50);            // +1 a frame
    set32(0x104, 50);            // +1 every other frame
    set32(0x108, 0x1234FFF0);    // a 16-bit counter in the low half, about to wrap
    setf(0x10C, 2.0f);           // +1.0 a frame
    setf(0x110, 10.0f);          // seconds
    EXPECT_EQ(run("snap"), tag("snapshot of 0 MiB at vblank 1000"));
    EXPECT_EQ(run("diff,right after"), tag("diff over 0 vblanks") + tag("0 found"));
    nc_dev_nv2a_vblank_restore(1060, NC_VB_NS_60);
    set32(0x100, 110);
    set32(0x104, 80);
    set32(0x108, 0x1234002C);
    setf(0x10C, 62.0f);
    setf(0x110, 11.0f);
    set32(0x8000, 60);           // a page no guest page maps: reported in the fixed view
    std::string log = run("diff");
    EXPECT_EQ(log, tag("diff over 60 vblanks") +
                       tag("00010100 (pa 00000100) u32 +frames: 00000032 -> 0000006e (7.00649e-44 -> 1.54143e-43)") +
                       tag("00010108 (pa 00000108) u16 +frames: 1234fff0 -> 1234002c (5.71135e-28 -> 5.67982e-28)") +
                       tag("0001010c (pa 0000010c) f32 +frames: 40000000 -> 42780000 (2 -> 62)") +
                       tag("00010110 (pa 00000110) f32 +seconds: 41200000 -> 41300000 (10 -> 11)") +
                       tag("80008000 (pa 00008000) u32 +frames: 00000000 -> 0000003c (0 -> 8.40779e-44)") + tag("5 found"))
        << log;
}

TEST_F(Scanner, FindPeekAndPoke)
{
    set32(0x200, 0x0001F00D);
    set32(0x204, 0xF00D);
    EXPECT_EQ(run("u16=0x1F00D"), tag("u16=0x1F00D: 0 found"));
    EXPECT_EQ(run("u32=0x1F00D"), tag("00010200 (pa 00000200) = u32=0x1F00D") + tag("u32=0x1F00D: 1 found"));
    EXPECT_EQ(run("u16=61453"), tag("00010200 (pa 00000200) = u16=61453") + tag("00010204 (pa 00000204) = u16=61453") +
                                    tag("u16=61453: 2 found"));
    EXPECT_EQ(run("peek=10202:5"), tag("00010200: 0001f00d 0000f00d"));
    EXPECT_EQ(run("peek=10200:0"), "");
    EXPECT_EQ(run("peek=17ffc:8"), tag("00017ffc: 00000000 --------"));
    EXPECT_EQ(run("poke=10300:abcd:3"), "");
    EXPECT_EQ(run("poke=10300:abcd:2"), tag("poke 00010300 = abcd (2 bytes)"));
    EXPECT_EQ(ram[0x300], 0xCD);
    EXPECT_EQ(run("poke=17ffe:11223344"), tag("poke 00018000: not mapped"));
    EXPECT_EQ(ram[0x7FFE], 0x44);   // the mapped bytes before it are written
    EXPECT_EQ(ram[0x7FFF], 0x33);
    EXPECT_EQ(run("nonsense"), "");
}

TEST_F(Scanner, MatrixRuns)
{
    auto matrix = [&](uint32_t pa, float x) {
        const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 2, 3, 1};
        memcpy(&ram[pa], m, sizeof m);
    };
    for (uint32_t i = 0; i < 5; i++)
        matrix(0x1000 + i * 64, 1.0f + (float)i);
    matrix(0x2000, 7);             // alone
    matrix(0x2000 + 1028, 8);      // too far from it to make a stride
    EXPECT_EQ(run("mats"), tag("00011000 stride 40: 5 matrices, 0 changed; first at 1.00 2.00 3.00") +
                               tag("mats: 7 rigid matrices, 1 runs of 4 or more (no snapshot: changed counts are 0)"));
    run("snap");
    matrix(0x1040, 9);
    EXPECT_EQ(run("mats,again"), tag("00011000 stride 40: 5 matrices, 1 changed; first at 1.00 2.00 3.00") +
                                     tag("mats: 7 rigid matrices, 1 runs of 4 or more"));
}
