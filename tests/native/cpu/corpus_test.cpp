// The C corpus through the translator: each program's i386 image, built at -O0, -O2 and -Os, prints
// exactly what the same source prints when built natively for x86-64 - with normal blocks and with
// one instruction per block.
#include "tests/native/cpu/corpus/rt_native.h"
#include "tests/native/cpu/x86_guest.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#define CORPUS_LOAD 0x1000000u         // where corpus.ld links the images
#define CORPUS_IMAGE_MAX 0x100000u     // image and .bss
#define CORPUS_STACK 0x1100000u
#define CORPUS_STACK_SIZE 0x40000u     // the recursion programs go a few thousand frames deep
// This is the lowest byte of the stack mapping; the guest's stack starts at the other end and
// grows down towards it.
#define CORPUS_STOP CORPUS_STACK       // a HLT below the stack, where an unexpected system op goes
#define CORPUS_PORT 0xE9u              // the runtime's output port

typedef void (*CorpusEntry)(uint32_t scale);

#define CORPUS_DECLARE(p)                                                                              \
    extern "C" void corpus_##p##_O0(uint32_t);                                                         \
    extern "C" void corpus_##p##_O2(uint32_t);                                                         \
    extern "C" void corpus_##p##_Os(uint32_t);
CORPUS_DECLARE(int64)
CORPUS_DECLARE(switch)
CORPUS_DECLARE(recurse)
CORPUS_DECLARE(jmp)
CORPUS_DECLARE(structs)
CORPUS_DECLARE(float)
CORPUS_DECLARE(strings)
CORPUS_DECLARE(work_int)
CORPUS_DECLARE(work_fp)
CORPUS_DECLARE(work_i64)
CORPUS_DECLARE(work_mem)
CORPUS_DECLARE(work_print)
CORPUS_DECLARE(work_interp)
CORPUS_DECLARE(work_x87)

struct CorpusProgram {
    const char *name;
    CorpusEntry native[3];   // in the order of k_levels
};

// The one word p yields the test name, the image file name and the three native symbols, so they
// cannot drift apart.
#define CORPUS_ROW(p) {#p, {corpus_##p##_O0, corpus_##p##_O2, corpus_##p##_Os}}
// A new program needs a CORPUS_DECLARE, a row here and an image for each level; the test range
// follows the table's size.
static const CorpusProgram k_programs[] = {
    CORPUS_ROW(int64), CORPUS_ROW(switch), CORPUS_ROW(recurse), CORPUS_ROW(jmp), CORPUS_ROW(structs),
    CORPUS_ROW(float), CORPUS_ROW(strings), CORPUS_ROW(work_int), CORPUS_ROW(work_fp),
    CORPUS_ROW(work_i64), CORPUS_ROW(work_mem), CORPUS_ROW(work_print), CORPUS_ROW(work_interp), CORPUS_ROW(work_x87),
};
static const char *const k_levels[3] = {"O0", "O2", "Os"};

static std::string g_out;        // what the guest wrote to the output port
static std::string g_unexpected; // system ops other than that output, as text

// Output is an OUT whose DX holds CORPUS_PORT, with the character in AL. EIP must be moved past
// the instruction by hand, or the guest would execute the same OUT again. Any other op is noted as
// text and the guest is sent to the HLT at CORPUS_STOP, so the run ends and the test reports the
// op.
static bool corpus_sysop(Guest *, NcFrame *f, uint32_t op, uint32_t len)
{
    if (op == NC_SYSOP_OUT && (nc_frame_gpr(f, 2) & 0xFFFF) == CORPUS_PORT) {
        g_out.push_back((char)nc_frame_gpr(f, 0));
        nc_frame_set_eip(f, nc_frame_eip(f) + len);
        return true;
    }
    char text[64];
    snprintf(text, sizeof text, "op %u at %08x; ", op, nc_frame_eip(f));
    g_unexpected += text;
    nc_frame_set_eip(f, CORPUS_STOP);
    return true;
}

// Guest addresses are used directly as host pointers, so SetUp must have mapped the range first.
static bool load_image(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // Clears what a previous, longer image left behind and gives the program a zeroed .bss, which
    // the file need not contain.
    memset((void *)(uintptr_t)CORPUS_LOAD, 0, CORPUS_IMAGE_MAX);
    size_t n = fread((void *)(uintptr_t)CORPUS_LOAD, 1, CORPUS_IMAGE_MAX, f);
    // End of file is only seen when fread asks for more than the file has, so an image of exactly
    // CORPUS_IMAGE_MAX bytes is refused, as is an empty one.
    bool whole = feof(f) && n > 0;
    fclose(f);
    return whole;
}

struct X86Corpus : ::testing::TestWithParam<std::tuple<int, int, int>> {
    Guest *g;
    void SetUp() override
    {
        g = guest();
        ASSERT_TRUE(g);
        // Static because gtest builds a new fixture for each case while the guest and its mappings
        // stay; the flag is set only once both ranges are mapped.
        static bool mapped;
        if (!mapped) {
            ASSERT_TRUE(nc_vm_alloc_at(&g->vm, CORPUS_LOAD, CORPUS_IMAGE_MAX, nullptr));
            ASSERT_TRUE(nc_vm_alloc_at(&g->vm, CORPUS_STACK, CORPUS_STACK_SIZE, nullptr));
            mapped = true;
        }
        g->on_sysop = corpus_sysop;
        g->hook_eip = 0;
    }
    // The guest is shared, so the handler must not stay behind for other suites.
    void TearDown() override { g->on_sysop = nullptr; }
};

TEST_P(X86Corpus, PrintsWhatTheNativeBuildPrints)
{
    const CorpusProgram &p = k_programs[std::get<0>(GetParam())];
    int level = std::get<1>(GetParam());
    uint32_t block_limit = (uint32_t)std::get<2>(GetParam());
    std::string path = std::string(OMBRIX_CPU_CORPUS_DIR "/") + p.name + "-" + k_levels[level] + ".bin";
    ASSERT_TRUE(load_image(path)) << path;
    *(uint8_t *)(uintptr_t)CORPUS_STOP = 0xF4;
    // Each case puts another program at the same addresses, so translations of the previous image
    // must be dropped before the run.
    nc_cpu_invalidate(g->cpu, CORPUS_LOAD, CORPUS_IMAGE_MAX);
    nc_cpu_set_block_limit(g->cpu, block_limit);
    NcContext c;
    // Execution starts at the image's first byte, with ESP just past the end of the stack range,
    // at 0x1140000.
    nc_context_init(g->cpu, &c, CORPUS_LOAD, CORPUS_STACK + CORPUS_STACK_SIZE);
    // Must equal the argument of the native call below, or the two outputs differ.
    nc_context_set_gpr(&c, 0, 1);   // the scale
    g_out.clear();
    g_unexpected.clear();
    g->seen.clear();
    nc_cpu_run(g->cpu, &c);
    EXPECT_EQ(g_unexpected, "");
    // Ending at the HLT below the stack means the program did not finish by itself.
    EXPECT_NE(nc_frame_eip(nc_cpu_frame(g->cpu)), (uint32_t)CORPUS_STOP);

    rt_native_len = 0;
    p.native[level](1);
    std::string want(rt_native_out, rt_native_len);
    // Two empty outputs would compare equal, so a minimum length is required as well.
    EXPECT_GT(want.size(), 8u);
    EXPECT_EQ(g_out, want);
}

// 14 programs at 3 levels with 2 block limits give 84 cases.
INSTANTIATE_TEST_SUITE_P(Programs, X86Corpus,
                         ::testing::Combine(::testing::Range(0, (int)(sizeof k_programs / sizeof k_programs[0])),
                                            ::testing::Range(0, 3), ::testing::Values(256, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int, int>> &info) {
                             // Yields names such as work_mem_O2_limit1; gtest accepts only
                             // letters, digits and underscores here, and each name must be unique.
                             return std::string(k_programs[std::get<0>(info.param)].name) + "_" +
                                    k_levels[std::get<1>(info.param)] + "_limit" +
                                    std::to_string(std::get<2>(info.param));
                         });
