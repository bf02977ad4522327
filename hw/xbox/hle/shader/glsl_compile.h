// GLSL compilation: generated GLSL text into SPIR-V words through glslang's plain-function interface.
//
// Threads: hle_glsl_init once, before any compile; after that compiles run on any thread at the same
// time (each uses only its own glslang objects). g_hle_glsl_vk11 is set before the first compile.
#pragma once

#include <cstddef>
#include <cstdint>

// Stage numbers shared with the SPIR-V cache.
#define HLE_GLSL_VERTEX 0
#define HLE_GLSL_FRAGMENT 1
#define HLE_GLSL_COMPUTE 2
#define HLE_GLSL_GEOMETRY 3

extern uint8_t g_hle_glsl_vk11;    // 1: the device runs as Vulkan 1.1, target SPIR-V 1.3

void hle_glsl_init();
// The SPIR-V words (a heap block the caller frees), or null on failure with the logs on standard error.
// *word_count is 0 on failure.
uint32_t *hle_glsl_compile(int stage, const char *source, uint64_t *word_count);
// Removes every 4-word OpDecorate InputAttachmentIndex 7 from a module, closing the gap; returns the new
// word count. The walk stops at a zero word count or an instruction running past the end.
uint64_t hle_glsl_strip_depth_input_index(uint32_t *words, uint64_t count);
