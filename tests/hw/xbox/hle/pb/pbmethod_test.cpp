// The decoder's method dispatch on the calling thread over a host buffer standing for guest RAM: traps,
// flip counters, copies and blits at their limits, 2D lines, reports, and a million random words.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbmode.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "native/core/irq.h"
#include "native/core/mmio.h"
#include "native/dev/nv2a.h"
#include "tests/guest/sdk/pb_asm.h"
#include "tests/support/settings_env.h"

namespace {

#define RAM_BYTES 0x400000u   // 4 MiB
#define PB_PA 0x10000u        // the push buffer's DMA object: 64 KiB
#define RAMHT 0x10000u        // in instance memory, as the register value 0x100 places it
#define FLIP 0x400710u
#define INTR 0x400100u

class Dispatch : public testing::Test {
protected:
    std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_BYTES);
    PbAsm a;
    uint32_t from = 0;             // where the next walk starts
    uint32_t next_inst = 0x11000;

    void SetUp() override
    {
        nc_irq_init();
        nc_mmio_reset();
        ASSERT_TRUE(nc_dev_nv2a_block_init());
        hle_guestmem_init(ram.data(), ram.size(), 0);
        hle_pb_reset();
        hle_host_gpu_reg_set(0x400720, 1);   // the graphics engine takes methods
        hle_host_gpu_reg_set(0x2210, 0x100);
        pb_asm_init(&a, (unsigned int *)(ram.data() + PB_PA), 0);
    }

    void ramht_add(uint32_t handle, uint32_t inst)
    {
        uint32_t hash = 0;
        for (uint32_t v = handle; v; v >>= 11)
            hash ^= v & 0x7FF;
        hle_host_gpu_reg_set(0x700000 + RAMHT + 8 * (hash & 511), handle);
        hle_host_gpu_reg_set(0x700000 + RAMHT + 8 * (hash & 511) + 4, 0x80000000u | inst >> 4);
    }
    void object(uint32_t handle, uint32_t cls)
    {
        hle_host_gpu_reg_set(0x700000 + next_inst, cls);
        ramht_add(handle, next_inst);
        next_inst += 16;
    }
    void dma(uint32_t handle, uint32_t pa, uint32_t limit)
    {
        hle_host_gpu_reg_set(0x700000 + next_inst, (pa & 0xFFF) << 20 | 0x3D);
        hle_host_gpu_reg_set(0x700000 + next_inst + 4, limit);
        hle_host_gpu_reg_set(0x700000 + next_inst + 8, pa & 0x07FFF000u);
        ramht_add(handle, next_inst);
        next_inst += 16;
    }
    // Walks what was assembled since the last walk; the walker's result.
    uint32_t walk()
    {
        uint32_t e = hle_pb_walk_here(PB_PA, 0xFFFF, from, pb_here(&a));
        from = hle_pb_stats().get;
        return e;
    }
    uint32_t word(uint32_t pa)
    {
        uint32_t v;
        memcpy(&v, ram.data() + pa, 4);
        return v;
    }
};

TEST_F(Dispatch, SoftwareTrapsRaiseTheInterruptAndCountTheirArguments)
{
    pb_m(&a, 0, 0x100, 0);
    pb_m(&a, 3, 0x100, 0x1234);
    pb_m(&a, 0, 0x100, 0);
    EXPECT_EQ(walk(), 0u);
    EXPECT_EQ(from, 16u);   // stopped after the trap word
    EXPECT_EQ(hle_host_gpu_reg(0x400708), 0x1234u);
    EXPECT_EQ(hle_host_gpu_reg(0x400704), 3u << 16 | 0x100);
    EXPECT_EQ(hle_host_gpu_reg(0x400108), 1u);
    EXPECT_EQ(hle_host_gpu_reg(INTR), 0x100000u);
    EXPECT_EQ(hle_pb_stats().traps, 1u);
    EXPECT_EQ(hle_pb_stats().trap_wait, 1);
    // Thirty-one more distinct low bytes fill the table; a 33rd finds no row.
    for (uint32_t v = 1; v <= 32; v++) {
        pb_m(&a, 0, 0x100, 0x3400 + v);
        walk();
    }
    EXPECT_EQ(hle_pb_stats().traps, 33u);
    EXPECT_EQ(hle_pb_stats().trap_other, 1u);
}

TEST_F(Dispatch, FlipMethodsKeepTheCountersAndStallWhenReadMeetsWrite)
{
    struct Case {
        const char *what;
        uint32_t counter, method, value;
        uint32_t want;   // the counter afterwards
        bool stall;
    };
    const Case cases[] = {
        {"read index", 0, 0x120, 0xD, 5u << 24, false},
        {"write index", 0, 0x124, 3, 3u << 20, false},
        {"modulo", 0, 0x128, 3, 3u << 28, false},
        {"increment with modulo 0", 0x00000000u | 2u << 20, 0x12C, 0, 0, false},
        {"increment wraps at modulo 3", 0x30000000u | 2u << 20, 0x12C, 0, 0x30000000u, false},
        {"increment", 0x30000000u | 1u << 20, 0x12C, 0, 0x30000000u | 2u << 20, false},
        {"stall with read 1 write 1", 1u << 24 | 1u << 20, 0x130, 0, 1u << 24 | 1u << 20, true},
        {"no stall with read 1 write 2", 1u << 24 | 2u << 20, 0x130, 0, 1u << 24 | 2u << 20, false},
    };
    object(0x97, 0x97);
    pb_m(&a, 0, 0, 0x97);
    walk();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hle_pb_reset();
        hle_pb_walk_here(PB_PA, 0xFFFF, 0, 8);   // binds Kelvin again
        hle_host_gpu_reg_set(FLIP, c.counter);
        pb_m(&a, 0, c.method, c.value);
        pb_m(&a, 0, 0x100, 0);
        EXPECT_EQ(walk(), 0u);
        EXPECT_EQ(hle_host_gpu_reg(FLIP), c.want);
        EXPECT_EQ(hle_pb_stats().flip_wait, c.stall);
        EXPECT_EQ(from, pb_here(&a) - (c.stall ? 8u : 0u));
        from = pb_here(&a);
    }
}

TEST_F(Dispatch, CopiesAndBlitsOutsideTheirLimitsAreSkipped)
{
    struct Case {
        const char *what;
        bool blit;
        uint32_t a, b, c;   // m2mf: line length, line count, pitch; blit: size, source pitch, destination pitch
        bool runs;
    };
    const Case cases[] = {
        {"m2mf of 0x1000 lines of 0x1000 bytes", false, 0x1000, 0x1000, 0, true},
        {"m2mf of 0x1001 lines of 0x1000 bytes", false, 0x1000, 0x1001, 0, false},
        {"m2mf of no lines", false, 0x10, 0, 0x10, false},
        {"m2mf whose lines leave guest RAM", false, 0x1000, 0x400, 0x1000, false},
        {"blit of one row with both pitches 0", true, 1u << 16 | 4, 0, 0, true},
        {"blit of two rows with a source pitch of 0", true, 2u << 16 | 4, 0, 64, false},
        {"blit of width 0", true, 2u << 16, 64, 64, false},
    };
    dma(0xD1, 0, RAM_BYTES - 1);
    object(0x39, 0x39);
    object(0x62, 0x62);
    object(0x9F, 0x9F);
    pb_m(&a, 1, 0, 0x39);
    pb_m(&a, 2, 0, 0x62);
    pb_m(&a, 3, 0, 0x9F);
    pb_begin(&a, 1, 0x184, 2);
    pb_word(&a, 0xD1);
    pb_word(&a, 0xD1);
    pb_begin(&a, 2, 0x184, 2);
    pb_word(&a, 0xD1);
    pb_word(&a, 0xD1);
    walk();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HlePbStats before = hle_pb_stats();
        if (c.blit) {
            pb_begin(&a, 2, 0x300, 4);
            pb_word(&a, 0xA);
            pb_word(&a, c.c << 16 | c.b);
            pb_word(&a, 0x100000);
            pb_word(&a, 0x200000);
            pb_begin(&a, 3, 0x300, 3);
            pb_word(&a, 0);
            pb_word(&a, 0);
            pb_word(&a, c.a);
        } else {
            pb_begin(&a, 1, 0x30C, 8);
            pb_word(&a, 0x100000);
            pb_word(&a, 0x200000);
            pb_word(&a, c.c);
            pb_word(&a, c.c);
            pb_word(&a, c.a);
            pb_word(&a, c.b);
            pb_word(&a, 0x101);
            pb_word(&a, 0);
        }
        EXPECT_EQ(walk(), 0u);
        HlePbStats after = hle_pb_stats();
        EXPECT_EQ(after.copies_skipped - before.copies_skipped, c.runs ? 0u : 1u);
        EXPECT_EQ(after.m2mf_count + after.blit_count - before.m2mf_count - before.blit_count, c.runs ? 1u : 0u);
    }
}

#define LINE_SURF 0x100000u   // the line tests' 2D surface: 32-bit pixels, 64 bytes a row (16 pixels)
#define LINE_PITCH 64u
#define LINE_ROWS 64u          // rows the tests look at

// The line object on subchannel 1 drawing into a surface of format fmt at LINE_SURF through the older
// 2D surface class on subchannel 2; a clip object waits on subchannel 3.
static void line_objects(PbAsm *a, uint32_t fmt)
{
    pb_m(a, 1, 0, 0x5C);
    pb_m(a, 2, 0, 0x42);
    pb_m(a, 2, 0x188, 0xD1);
    pb_begin(a, 2, 0x300, 4);
    pb_word(a, fmt);
    pb_word(a, LINE_PITCH << 16 | LINE_PITCH);
    pb_word(a, 0);
    pb_word(a, LINE_SURF);
    pb_m(a, 1, 0x2FC, 3);   // source copy
}

// The 2D line object: each line covers one pixel per step along its longer axis, from its first point
// up to but not including its last, the nearest pixel on the other axis; lines clipped to the surface's
// columns and rows (also from far-off 32-bit coordinates, at no cost beyond the surface), to a clip
// object in the line's context; polylines join their points.
TEST_F(Dispatch, LinesCoverOnePixelPerStepFromTheirFirstPointToBeforeTheirLast)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> words;   // method, value pairs for subchannel 1
        const char *pixels;            // the pixels drawn, by rows
        bool clip = false;
    };
    auto p = [](int32_t x, int32_t y) { return (uint32_t)(y & 0xFFFF) << 16 | (uint32_t)(x & 0xFFFF); };
    const Case cases[] = {
        {"shallow", {0x400, p(0, 0), 0x404, p(9, 4)}, "0,0 1,0 2,1 3,1 4,2 5,2 6,3 7,3 8,4"},
        {"the same reversed", {0x400, p(9, 4), 0x404, p(0, 0)}, "1,0 2,1 3,1 4,2 5,2 6,3 7,3 8,4 9,4"},
        {"steep, in the second line slot", {0x408, p(2, 0), 0x40C, p(4, 5)}, "2,0 2,1 3,2 3,3 4,4"},
        {"vertical", {0x400, p(3, 1), 0x404, p(3, 4)}, "3,1 3,2 3,3"},
        {"horizontal", {0x400, p(2, 6), 0x404, p(6, 6)}, "2,6 3,6 4,6 5,6"},
        {"one pixel long", {0x400, p(5, 5), 0x404, p(6, 5)}, "5,5"},
        {"of no length", {0x400, p(5, 5), 0x404, p(5, 5)}, ""},
        {"from negative coordinates", {0x400, p(-3, -3), 0x404, p(3, 3)}, "0,0 1,1 2,2"},
        {"past the last column", {0x400, p(13, 2), 0x404, p(20, 2)}, "13,2 14,2 15,2"},
        {"32-bit coordinates far off",
         {0x480, (uint32_t)-2000000000, 0x484, 7, 0x488, 2000000000u, 0x48C, 7},
         "0,7 1,7 2,7 3,7 4,7 5,7 6,7 7,7 8,7 9,7 10,7 11,7 12,7 13,7 14,7 15,7"},
        {"32-bit coordinates at both ends of their range",
         {0x490, 0x80000000u, 0x494, 0x80000000u, 0x498, 0x7FFFFFFFu, 0x49C, 0x7FFFFFFFu},
         "0,0 1,1 2,2 3,3 4,4 5,5 6,6 7,7 8,8 9,9 10,10 11,11 12,12 13,13 14,14 15,15"},
        {"polyline", {0x500, p(0, 0), 0x504, p(4, 0), 0x508, p(4, 3)}, "0,0 1,0 2,0 3,0 4,0 4,1 4,2"},
        {"polyline of 32-bit points, broken by another method",
         {0x580, 1, 0x584, 1, 0x588, 3, 0x58C, 1, 0x304, 0xFFFFFFFFu, 0x580, 9, 0x584, 9},
         "1,1 2,1"},
        {"inside a clip rectangle", {0x400, p(0, 3), 0x404, p(10, 3)}, "2,3 3,3 4,3", true},
    };
    dma(0xD1, 0, RAM_BYTES - 1);
    object(0x5C, 0x5C);
    object(0x42, 0x42);
    object(0x19, 0x19);
    line_objects(&a, 0xA);
    pb_m(&a, 3, 0, 0x19);
    pb_m(&a, 3, 0x300, 2u << 16 | 2);
    pb_m(&a, 3, 0x304, 3u << 16 | 3);
    pb_m(&a, 1, 0x300, 3);   // A8R8G8B8
    EXPECT_EQ(walk(), 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(ram.data() + LINE_SURF, 0, LINE_PITCH * LINE_ROWS);
        pb_m(&a, 1, 0x184, c.clip ? 0x19 : 0);
        pb_m(&a, 1, 0x304, 0xFFFFFFFFu);
        for (size_t i = 0; i + 1 < c.words.size(); i += 2)
            pb_m(&a, 1, c.words[i], c.words[i + 1]);
        EXPECT_EQ(walk(), 0u);
        std::string drawn;
        for (uint32_t y = 0; y < LINE_ROWS; y++)
            for (uint32_t x = 0; x < LINE_PITCH / 4; x++)
                if (uint32_t v = word(LINE_SURF + y * LINE_PITCH + 4 * x)) {
                    drawn += (drawn.empty() ? "" : " ") + std::to_string(x) + "," + std::to_string(y);
                    EXPECT_EQ(v, 0xFFFFFFFFu) << x << "," << y;
                }
        EXPECT_EQ(drawn, c.pixels);
    }
}

// The line's colour, in the object's colour format, as the surface stores it: 16-bit colours widen by
// repeating their top bits, wider ones narrow to their top bits, the surface's zeroed bits stay 0, the
// luminance formats take the colour's low bits; a surface format the object can't draw to draws nothing.
TEST_F(Dispatch, LineColoursTakeTheSurfaceFormat)
{
    struct Case {
        uint32_t surface, format, colour, pixel;   // 2D surface format, line colour format
    };
    const Case cases[] = {
        {0xA, 3, 0x12345678u, 0x12345678u}, {0xA, 1, 0x07E0u, 0xFF00FF00u},  {0xA, 1, 0x8410u, 0xFF848284u},
        {0xA, 2, 0x83E0u, 0xFF00FF00u},     {0xA, 2, 0x03E0u, 0x0000FF00u},  {0x6, 3, 0xFF123456u, 0x00123456u},
        {0x8, 3, 0xFF123456u, 0x7F123456u}, {0x4, 3, 0xFF00FF00u, 0x07E0u},  {0x4, 2, 0x7C1Fu, 0xF81Fu},
        {0x4, 1, 0x1234u, 0x1234u},         {0x2, 3, 0xFFFF0000u, 0x7C00u},  {0x3, 3, 0xFFFF0000u, 0xFC00u},
        {0x3, 2, 0x1234u, 0x1234u},         {0x1, 3, 0x12345678u, 0x78u},    {0x5, 3, 0x12345678u, 0x5678u},
        {0xB, 1, 0x12345678u, 0x12345678u},
    };
    dma(0xD1, 0, RAM_BYTES - 1);
    object(0x5C, 0x5C);
    object(0x42, 0x42);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "surface " << c.surface << ", colour format " << c.format << ", colour "
                                        << std::hex << c.colour);
        memset(ram.data() + LINE_SURF, 0, LINE_PITCH * 2);
        line_objects(&a, c.surface);
        pb_m(&a, 1, 0x300, c.format);
        pb_m(&a, 1, 0x304, c.colour);
        pb_m(&a, 1, 0x400, 1u << 16 | 1);
        pb_m(&a, 1, 0x404, 1u << 16 | 3);
        EXPECT_EQ(walk(), 0u);
        // Pixels 0 to 3 of row 1: the line's two between untouched ones.
        uint32_t bytes = c.surface == 1 ? 1 : c.surface <= 5 ? 2 : 4;
        uint8_t want[16] = {};
        memcpy(want + bytes, &c.pixel, bytes);
        memcpy(want + 2 * bytes, &c.pixel, bytes);
        EXPECT_EQ(memcmp(ram.data() + LINE_SURF + LINE_PITCH, want, 4 * bytes), 0)
            << std::hex << word(LINE_SURF + LINE_PITCH) << " " << word(LINE_SURF + LINE_PITCH + 4);
    }
    HlePbStats before = hle_pb_stats();
    line_objects(&a, 0);
    pb_m(&a, 1, 0x400, 0);
    pb_m(&a, 1, 0x404, 4);
    EXPECT_EQ(walk(), 0u);
    EXPECT_EQ(hle_pb_stats().copies_skipped - before.copies_skipped, 1u);
    EXPECT_EQ(hle_pb_stats().line_count, before.line_count);
}

TEST_F(Dispatch, SemaphoresAndReportsLandOnlyWithTheirObjects)
{
    dma(0xE1, 0x200000, 0xFFF);
    object(0x97, 0x97);
    pb_m(&a, 0, 0, 0x97);
    pb_m(&a, 0, 0x17D0, 0x10);       // no report object: nothing
    pb_m(&a, 0, 0x1D70, 0x77);       // no semaphore object: nothing
    EXPECT_EQ(walk(), 0u);
    EXPECT_EQ(word(0x200010), 0u);
    EXPECT_EQ(hle_pb_stats().reports, 0u);
    EXPECT_EQ(hle_pb_stats().semaphores, 0u);

    pb_m(&a, 0, 0x1A8, 0xE1);
    pb_m(&a, 0, 0x17D0, 1u << 24 | 0x10);
    pb_m(&a, 0, 0x1A4, 0xE1);
    pb_m(&a, 0, 0x1D6C, 0x80);
    pb_m(&a, 0, 0x1D70, 0x77);
    pb_m(&a, 0, 0x1D6C, 0xFFE);      // four bytes there would leave the object's page: still in RAM
    pb_m(&a, 0, 0x1D70, 0x78);
    EXPECT_EQ(walk(), 0u);
    EXPECT_NE(word(0x200010) | word(0x200014), 0u);   // the time
    EXPECT_EQ(word(0x200018), 0u) << "no visibility test counted: no sample passed";
    EXPECT_EQ(word(0x200080), 0x77u);
    EXPECT_EQ(word(0x200FFE), 0x78u);
    EXPECT_EQ(hle_pb_stats().reports, 1u);
    EXPECT_EQ(hle_pb_stats().semaphores, 2u);
}

// Program words, constants and back-light words come in runs that the dispatch takes whole: the Kelvin
// register file still holds the last value of every method, as it does for methods one at a time.
TEST_F(Dispatch, BulkRunsOfProgramAndConstantWordsReachTheRegisterFile)
{
    object(0x97, 0x97);
    pb_m(&a, 0, 0, 0x97);
    pb_begin(&a, 0, 0x0B80, 8);                  // incrementing: 8 constant words
    for (uint32_t i = 0; i < 8; i++)
        pb_word(&a, 0xC0000000u + i);
    pb_begin_noninc(&a, 0, 0x0B00, 3);           // non-incrementing: the method keeps the last
    for (uint32_t i = 0; i < 3; i++)
        pb_word(&a, 0xB0000000u + i);
    pb_begin(&a, 0, 0x0FF8, 2);                  // the last two words of the range
    pb_word(&a, 0xF8);
    pb_word(&a, 0xFC);
    EXPECT_EQ(walk(), 0u);
    std::vector<uint8_t> kv(HLE_KV_SAVE_BYTES);
    hle_kelvin_state_get(kv.data());
    auto r = [&](uint32_t method) {
        uint32_t v;
        memcpy(&v, &kv[method], 4);
        return v;
    };
    auto written = [&](uint32_t method) { return kv[HLE_KV_METHODS * 4 + method / 32] >> (method / 4 % 8) & 1; };
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(r(0x0B80 + 4 * i), 0xC0000000u + i) << i;
        EXPECT_TRUE(written(0x0B80 + 4 * i)) << i;
    }
    EXPECT_EQ(r(0x0B00), 0xB0000002u);
    EXPECT_FALSE(written(0x0B04));
    EXPECT_EQ(r(0x0FF8), 0xF8u);
    EXPECT_EQ(r(0x0FFC), 0xFCu);
}

// A million random words through the walker and the dispatch, with objects of every class bound and DMA
// objects over all of RAM and past it: every walk ends, nothing reads or writes outside RAM.
TEST_F(Dispatch, RandomStreamsThroughTheDispatchEndCleanly)
{
    std::mt19937 rng(2026);
    dma(0xD1, 0, RAM_BYTES - 1);
    dma(0xD2, 0x3FF000, 0xFFFFFF);
    const uint32_t classes[] = {0x97, 0x39, 0x62, 0x9F, 0x44, 0x12, 0x5C, 0x42};
    for (uint32_t i = 0; i < 8; i++) {
        object(0x100 + i, classes[i]);
        pb_m(&a, i, 0, 0x100 + i);
    }
    walk();
    const uint32_t handles[] = {0xD1, 0xD2, 0x100, 0x12345};
    uint64_t words = 0, walked = 0;
    while (words < 1000000) {
        a.n = 0;
        from = 0;
        while (a.n < 4096) {
            uint32_t r = rng();
            switch (r % 6) {
            case 0:   // a header of a few words to a method that acts, with plausible values
            case 1: {
                static const uint32_t methods[] = {0x0,   0x100, 0x120, 0x124, 0x128, 0x12C, 0x130, 0x184,
                                                   0x188, 0x1A4, 0x1A8, 0x300, 0x304, 0x308, 0x30C, 0x310,
                                                   0x314, 0x318, 0x31C, 0x320, 0x328, 0x17D0, 0x1D6C, 0x1D70,
                                                   0x400, 0x404, 0x480, 0x48C, 0x500, 0x584, 0x600, 0x604};
                uint32_t m = methods[(r >> 8) % (sizeof methods / 4)], n = 1 + (r >> 16) % 4;
                pb_begin(&a, (r >> 4) & 7, m, n);
                for (uint32_t i = 0; i < n; i++)
                    pb_word(&a, (rng() & 1) ? handles[rng() % 4] : rng() % 0x2000);
                break;
            }
            case 2: pb_jump(&a, (rng() % 4096) * 4); break;
            case 3: pb_call(&a, (rng() % 4096) * 4); break;
            case 4: pb_return(&a); break;
            default: pb_word(&a, rng()); break;
            }
        }
        for (uint32_t call = 0; call < 16; call++) {
            hle_host_gpu_reg_set(INTR, 0);
            uint32_t put = (rng() % 4096) * 4;
            uint32_t e = hle_pb_walk_here(PB_PA, 0xFFFF, from, put, 1 << 16);
            ASSERT_LE(e, 6u);
            walked += hle_pb_stats().words;
            from = e ? put : hle_pb_stats().get;
        }
        words += a.n;
    }
    EXPECT_GT(walked, 1000000u);
}

TEST_F(Dispatch, RunsModeAppliesTheTrapRecordOrFallsBackToTheTrap)
{
    // The record at pa 0x200000 (trap argument 0x4000000 | kind): list head, destination base, completion
    // offset, completion value. The list copies "ABCD" to base + 0x10 and "EF" to base + 0x20.
    const uint32_t rec = 0x200000, list = 0x210000, base = 0x300000;
    struct Case {
        const char *what;
        bool runs_on;
        uint32_t kind, w0, w2, off2;   // off2: the second entry's destination offset
        bool applied;
    };
    const Case cases[] = {
        {"kind 3", true, 3, 0x80000000u | list, 0x40, 0x20, true},
        {"kind 4", true, 4, 0x80000000u | list, 0x40, 0x20, true},
        {"empty list", true, 4, 0, 0x40, 0x20, true},
        {"runs mode off", false, 3, 0x80000000u | list, 0x40, 0x20, false},
        {"kind 5", true, 5, 0x80000000u | list, 0x40, 0x20, false},
        {"list head without bit 31", true, 3, list, 0x40, 0x20, false},
        {"completion offset not a multiple of 4", true, 3, 0x80000000u | list, 0x42, 0x20, false},
        {"second entry leaves guest RAM", true, 3, 0x80000000u | list, 0x40, RAM_BYTES - base - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hle_pb_reset(false, c.runs_on);
        hle_host_gpu_reg_set(INTR, 0);
        hle_host_gpu_reg_set(0x324C, 0);
        memset(ram.data() + base, 0, 0x100);
        const uint32_t r[4] = {c.w0, 0x80000000u | base, c.w2, 0x80001235u};   // completion value: odd, inside a call
        memcpy(ram.data() + rec, r, sizeof r);
        const uint32_t l[] = {4, 0x10, 0x44434241, 2, c.off2, 0x4645, 0xFFFFFFFFu};
        memcpy(ram.data() + list, l, 12);
        memcpy(ram.data() + list + 12, l + 3, 12);
        memcpy(ram.data() + list + 22, l + 6, 4);   // the second entry ends 2 bytes into its last word
        from = 0;
        pb_asm_init(&a, (unsigned int *)(ram.data() + PB_PA), 0);
        pb_m(&a, 0, 0x100, rec << 5 | c.kind);
        pb_m(&a, 0, 0x100, 0);
        EXPECT_EQ(walk(), 0u);
        HlePbStats st = hle_pb_stats();
        EXPECT_EQ(st.runs, c.applied ? 1u : 0u);
        EXPECT_EQ(st.traps, c.applied ? 0u : 1u);
        EXPECT_EQ(hle_host_gpu_reg(INTR), c.applied ? 0u : 0x100000u);
        EXPECT_EQ(from, c.applied ? pb_here(&a) : 8u);
        EXPECT_EQ(word(base + 0x40), c.applied ? 0x1236u : 0u);
        bool listed = c.applied && c.w0;
        EXPECT_EQ(word(base + 0x10), listed ? 0x44434241u : 0u);
        EXPECT_EQ(word(base + 0x20), listed ? 0x4645u : 0u);
        // Kind 3 also moves the subroutine return, as the game's handler would; the walker publishes it.
    EXPECT_EQ(hle_host_gpu_reg(0x324C), c.applied && c.kind == 3 ? 0x1235u : 0u);
        EXPECT_EQ(st.sub_writes, c.applied && c.kind == 3 ? 1u : 0u);
    }
}

TEST_F(Dispatch, MethodLogShowsItsBudgetOfWordsAndTheObjectsTheyName)
{
    test_env("MORVO_HLE_PBLOG", "3");
    hle_pb_reset();
    test_env("MORVO_HLE_PBLOG", nullptr);
    dma(0xE1, 0x200000, 0xFFF);
    object(0x97, 0x97);
    pb_m(&a, 0, 0, 0x97);
    pb_m(&a, 0, 0x1A4, 0xE1);
    pb_m(&a, 0, 0x1D6C, 0x80);
    pb_m(&a, 0, 0x1D6C, 0x84);   // past the budget
    testing::internal::CaptureStderr();
    EXPECT_EQ(walk(), 0u);
    std::string out = testing::internal::GetCapturedStderr(), logged;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = out.substr(at, end + 1 - at);
        if (line.rfind("Morvo-hle-pb: method", 0) == 0 || line.rfind("Morvo-hle-pb:   ", 0) == 0)
            logged += line;
    }
    EXPECT_EQ(logged, "Morvo-hle-pb: method 0:0000 = 00000097 (class 00)\n"
                      "Morvo-hle-pb:   object 00000097 -> instance 11010: 00000097 00000000 00000000 00000000\n"
                      "Morvo-hle-pb: method 0:01a4 = 000000e1 (class 97)\n"
                      "Morvo-hle-pb:   context 000000e1 -> instance 11000: 0000003d 00000fff 00200000 00000000\n"
                      "Morvo-hle-pb: method 0:1d6c = 00000080 (class 97)\n");
}

}   // namespace
