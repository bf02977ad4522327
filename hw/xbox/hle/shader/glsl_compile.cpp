// GLSL compilation through glslang.
#include "hw/xbox/hle/shader/glsl_compile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

// Turns GLSL text into a heap block of SPIR-V words by running glslang's preprocess, parse, link
// and generate steps in that order, each working on the result of the one before. A failure in the
// first three prints the step and its logs to standard error and gives null. A fragment shader
// that declares the uZ subpass input then has its finished module compacted in place to drop one
// decoration. The flag here picks the Vulkan and SPIR-V targets and is read on each compile.
uint8_t g_hle_glsl_vk11;

void hle_glsl_init() { glslang_initialize_process(); }

static void print_logs(const char *info, const char *debug) {
    if (info && *info)
        fprintf(stderr, "[INFO] %s\n", info);
    if (debug && *debug)
        fprintf(stderr, "[DEBUG] %s\n", debug);
}

// Two cursors walk the same array: in reads each instruction, out marks where the next kept one
// goes. Since out never passes in, no unread word is overwritten.
uint64_t hle_glsl_strip_depth_input_index(uint32_t *words, uint64_t count) {
    const uint32_t k_op_decorate = 71, k_input_attachment_index = 43;
    uint64_t in = 5, out = 5;    // after the module header
    if (count < 5)
        return count;
    while (in < count) {
        uint32_t n = words[in] >> 16;
        // An instruction's first word holds its length in the high 16 bits; a length of zero would
        // leave in where it is and loop forever.
        if (n == 0 || n > count - in) {
            // A malformed module: keep the rest as it stands rather than walk off its end.
            memmove(words + out, words + in, (count - in) * 4);
            out += count - in;
            break;
        }
        // Testing n == 4 first keeps the reads at in + 2 and in + 3 inside the module. With in and
        // out both 20, a match moves in to 24 and leaves out at 20, so the next instruction lands
        // on top.
        bool drop = n == 4 && (words[in] & 0xFFFF) == k_op_decorate && words[in + 2] == k_input_attachment_index &&
                    words[in + 3] == 7;
        if (!drop) {
            memmove(words + out, words + in, (uint64_t)n * 4);
            out += n;
        }
        in += n;
    }
    return out;
}

uint32_t *hle_glsl_compile(int stage, const char *source, uint64_t *word_count) {
    *word_count = 0;
    glslang_input_t input = {};
    input.language = GLSLANG_SOURCE_GLSL;
    input.stage = stage == HLE_GLSL_VERTEX     ? GLSLANG_STAGE_VERTEX
                  : stage == HLE_GLSL_FRAGMENT ? GLSLANG_STAGE_FRAGMENT
                  : stage == HLE_GLSL_GEOMETRY ? GLSLANG_STAGE_GEOMETRY
                                               : GLSLANG_STAGE_COMPUTE;
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = g_hle_glsl_vk11 ? GLSLANG_TARGET_VULKAN_1_1 : GLSLANG_TARGET_VULKAN_1_3;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = g_hle_glsl_vk11 ? GLSLANG_TARGET_SPV_1_3 : GLSLANG_TARGET_SPV_1_6;
    input.code = source;
    input.default_version = 450;
    input.default_profile = GLSLANG_NO_PROFILE;
    // The source's own #version line wins; 450 applies only where it has none.
    input.force_default_version_and_profile = 0;
    input.forward_compatible = 0;
    input.messages = GLSLANG_MSG_DEFAULT_BIT;
    input.resource = glslang_default_resource();

    glslang_shader_t *shader = glslang_shader_create(&input);
    if (!shader)
        return nullptr;
    const char *failed = !glslang_shader_preprocess(shader, &input) ? "preprocess"
                         : !glslang_shader_parse(shader, &input)    ? "parse"
                                                                    : nullptr;
    if (failed) {
        fprintf(stderr, "GLSL %s failed\n", failed);
        // The logs belong to the shader object, so they are printed before it is deleted.
        print_logs(glslang_shader_get_info_log(shader), glslang_shader_get_info_debug_log(shader));
        fprintf(stderr, "[SOURCE]\n%s\n", source);
        glslang_shader_delete(shader);
        return nullptr;
    }
    glslang_program_t *program = glslang_program_create();
    glslang_program_add_shader(program, shader);
    if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
        fprintf(stderr, "GLSL %s failed\n", "link");
        print_logs(glslang_program_get_info_log(program), glslang_program_get_info_debug_log(program));
        glslang_program_delete(program);
        glslang_shader_delete(shader);
        return nullptr;
    }
    glslang_spv_options_t opts = {};
    opts.validate = true;
    glslang_program_SPIRV_generate_with_options(program, input.stage, &opts);
    // Messages are only printed; from here on, null comes from an empty module or a failed
    // allocation.
    const char *msgs = glslang_program_SPIRV_get_messages(program);
    if (msgs && *msgs)
        fprintf(stderr, "[SPIRV] %s\n", msgs);
    uint64_t n = glslang_program_SPIRV_get_size(program);
    uint32_t *words = n ? (uint32_t *)malloc(n * 4) : nullptr;
    if (words)
        glslang_program_SPIRV_get(program, words);
    // The program owns the generated words, so it goes only after they are copied out.
    glslang_program_delete(program);
    glslang_shader_delete(shader);
    if (!words)
        return nullptr;
    // This matches the declaration's exact text, so the generator must keep its spelling and
    // spacing. The count may shrink, while the block keeps its allocated size.
    if (stage == HLE_GLSL_FRAGMENT && strstr(source, "uniform subpassInput uZ;"))
        n = hle_glsl_strip_depth_input_index(words, n);
    *word_count = n;
    return words;
}
