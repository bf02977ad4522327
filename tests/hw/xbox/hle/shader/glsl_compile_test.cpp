/*
 * Compiles small shaders with glslang and inspects the returned SPIR-V words to check which input
 * attachment indices survive, which SPIR-V version is produced and what a failed compile leaves
 * behind. The last test skips the compiler and feeds hand-built word arrays to the stripping walk.
 * hle_glsl_init() runs before a test's first compile, and the caller releases each returned module
 * with free().
 */
#include "hw/xbox/hle/shader/glsl_compile.h"

#include <cstring>
#include <vector>

#include "tests/hw/xbox/hle/shader/shader_test_util.h"
#include "tests/support/stderr_capture.h"

static const char k_frag[] =
    "#version 450\n"
    "layout(input_attachment_index = 0, set = 2, binding = 0) uniform subpassInput uFb;\n"
    "layout(input_attachment_index = 7, set = 2, binding = 1) uniform subpassInput uZ;\n"
    "layout(location = 0) out vec4 oColor;\n"
    "void main() { oColor = subpassLoad(uFb) + subpassLoad(uZ).rrrr; }\n";

// Input-attachment decorations in a module: (literal) for each.
static std::vector<uint32_t> attachment_indices(const uint32_t *w, uint64_t n) {
    std::vector<uint32_t> found;
    // Instructions follow the 5-word header, and each one's first word holds its length above its
    // opcode. A zero length ends the loop, which could not advance past it.
    for (uint64_t i = 5; i < n && (w[i] >> 16);) {
        if ((w[i] & 0xFFFF) == 71 && (w[i] >> 16) == 4 && w[i + 2] == 43)
            found.push_back(w[i + 3]);
        i += w[i] >> 16;
    }
    return found;
}

TEST(GlslCompile, TheDepthInputLosesOnlyItsAttachmentIndex) {
    hle_glsl_init();
    uint64_t n = 0;
    uint32_t *w = hle_glsl_compile(HLE_GLSL_FRAGMENT, k_frag, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(attachment_indices(w, n), std::vector<uint32_t>{0});
    free(w);

    // Without the declaration text the module keeps both (the same shader, the declaration respelled).
    std::string other = k_frag;
    // The second space means nothing to GLSL but defeats an exact text match; 24 is the length of
    // the text replaced.
    other.replace(other.find("uniform subpassInput uZ;"), 24, "uniform  subpassInput uZ;");
    w = hle_glsl_compile(HLE_GLSL_FRAGMENT, other.c_str(), &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(attachment_indices(w, n), (std::vector<uint32_t>{0, 7}));
    free(w);
}

TEST(GlslCompile, TargetsFollowTheDeviceAndFailuresReturnNull) {
    // The depth declaration stands only in a comment, so a text search finds it in a shader that
    // has no input attachment.
    const char *vs = "#version 450\n// uniform subpassInput uZ;\nvoid main() { gl_Position = vec4(0.0); }\n";
    uint64_t n = 0;
    hle_glsl_init();
    uint32_t *w = hle_glsl_compile(HLE_GLSL_VERTEX, vs, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[1], 0x00010600u);
    free(w);
    g_hle_glsl_vk11 = 1;
    w = hle_glsl_compile(HLE_GLSL_VERTEX, vs, &n);
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // flag set for later tests.
    g_hle_glsl_vk11 = 0;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[1], 0x00010300u);
    free(w);

    std::string log = capture_stderr(
        [&] { w = hle_glsl_compile(HLE_GLSL_FRAGMENT, "#version 450\nvoid main() { undeclared = 1; }\n", &n); });
    EXPECT_EQ(w, nullptr);
    // n held the previous module's size, so the failing call has to write the zero itself.
    EXPECT_EQ(n, 0u);
    EXPECT_NE(log.find("GLSL parse failed"), std::string::npos) << log;
    EXPECT_NE(log.find("[SOURCE]\n#version 450"), std::string::npos) << log;
}

TEST(GlslCompile, TheDecorationWalkStopsOnMalformedModules) {
    // header, OpDecorate %1 InputAttachmentIndex 7, OpNop, then a bad instruction.
    uint32_t zero_count[] = {0x07230203, 0x10000, 0, 10, 0, 4u << 16 | 71, 1, 43, 7, 1u << 16, 0, 4u << 16 | 71, 2, 43, 7};
    // The walk drops words 5 to 8, steps over OpNop and ends at the zero length in word 10, so the
    // matching decoration behind it survives: 15 - 4 = 11.
    EXPECT_EQ(hle_glsl_strip_depth_input_index(zero_count, 15), 11u);    // the 4 words go; the rest stays
    EXPECT_EQ(zero_count[5], 1u << 16);
    EXPECT_EQ(zero_count[6], 0u);

    uint32_t overrun[] = {0x07230203, 0x10000, 0, 10, 0, 4u << 16 | 71, 1, 43, 7, 9u << 16 | 71, 2, 43};
    // The instruction at word 9 claims 9 words where 3 remain, so it is moved down unread to word
    // 5: 12 - 4 = 8.
    EXPECT_EQ(hle_glsl_strip_depth_input_index(overrun, 12), 8u);
    EXPECT_EQ(overrun[5], 9u << 16 | 71);
    // Three words are less than a header, so the size comes back unchanged.
    EXPECT_EQ(hle_glsl_strip_depth_input_index(overrun, 3), 3u);
}
