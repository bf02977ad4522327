// Shared by the shader generator tests: compile generated text and keep glslang started once.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/shader/glsl_iface.h"

// Compiles text; true when glslang gives SPIR-V. Prints the text on failure.
inline bool shader_compiles(int stage, const std::string &text) {
    static bool s_init = (hle_glsl_init(), true);
    (void)s_init;
    uint64_t n = 0;
    uint32_t *w = hle_glsl_compile(stage, text.c_str(), &n);
    bool ok = w && n > 5 && w[0] == 0x07230203u;
    free(w);
    return ok;
}

// Sets the variant globals for one test and puts them back.
struct ShaderVariant {
    uint8_t saved[4];
    ShaderVariant(bool fixed, uint8_t ssbo, bool zclamp = false, bool zw = false) {
        saved[0] = g_hle_glsl_fixed, saved[1] = g_hle_push_ssbo, saved[2] = g_hle_glsl_zclamp, saved[3] = g_hle_glsl_zw;
        g_hle_glsl_fixed = fixed, g_hle_push_ssbo = ssbo, g_hle_glsl_zclamp = zclamp, g_hle_glsl_zw = zw;
    }
    ~ShaderVariant() {
        g_hle_glsl_fixed = saved[0], g_hle_push_ssbo = saved[1], g_hle_glsl_zclamp = saved[2], g_hle_glsl_zw = saved[3];
    }
};
