// NV2A vertex-program decoder: turns the 4-word transform-program slots a game loads into the GPU into
// plain step records (one MAC and one ILU operation each). The GLSL translator decodes one slot at a
// time; the interpreter (nv2a_vsh_emu.h) runs whole decoded programs.
//
// Threads: no global state; the only allocation is the decoded program array; any thread.
#pragma once

#include <cstdint>

#define NV2A_VSH_MAX_STEPS 136u    // transform-program slots the chip holds

enum Nv2aVshRegType : uint32_t {
    NV2A_VSH_REG_NONE = 0,
    NV2A_VSH_REG_TEMP = 1,      // R0..R11; index 12 read is the output position oPos
    NV2A_VSH_REG_INPUT = 2,     // v0..v15
    NV2A_VSH_REG_OUTPUT = 3,    // o0..o12
    NV2A_VSH_REG_CONTEXT = 4,   // c0..c191
    NV2A_VSH_REG_ADDRESS = 5,   // A0
};

#define NV2A_VSH_TEMPS 12u
#define NV2A_VSH_INPUTS 16u
#define NV2A_VSH_OUTPUTS 13u
#define NV2A_VSH_CONSTS 192u
#define NV2A_VSH_TEMP_OPOS 12u      // temporary index that names the output position

// Generic opcodes; also the index into the interpreter's dispatch table.
enum Nv2aVshOpcode : uint32_t {
    NV2A_VSH_OP_NONE = 0,
    NV2A_VSH_OP_MOV, NV2A_VSH_OP_MUL, NV2A_VSH_OP_ADD, NV2A_VSH_OP_MAD, NV2A_VSH_OP_DP3,
    NV2A_VSH_OP_DPH, NV2A_VSH_OP_DP4, NV2A_VSH_OP_DST, NV2A_VSH_OP_MIN, NV2A_VSH_OP_MAX,
    NV2A_VSH_OP_SLT, NV2A_VSH_OP_SGE, NV2A_VSH_OP_ARL,
    NV2A_VSH_OP_RCP, NV2A_VSH_OP_RCC, NV2A_VSH_OP_RSQ, NV2A_VSH_OP_EXP, NV2A_VSH_OP_LOG, NV2A_VSH_OP_LIT,
    NV2A_VSH_OP_COUNT
};

// Write-mask bits.
#define NV2A_VSH_MASK_X 8u
#define NV2A_VSH_MASK_Y 4u
#define NV2A_VSH_MASK_Z 2u
#define NV2A_VSH_MASK_W 1u

struct Nv2aVshInput {
    uint32_t type;         // Nv2aVshRegType
    uint32_t index;
    uint8_t swizzle[4];    // source component (0..3 = x..w) of each result component
    uint8_t negate;
    uint8_t relative;      // context index plus A0.x
};

struct Nv2aVshOutput {
    uint32_t type;         // Nv2aVshRegType
    uint32_t index;
    uint32_t mask;         // NV2A_VSH_MASK_*
};

struct Nv2aVshOperation {
    uint32_t opcode;       // Nv2aVshOpcode
    Nv2aVshOutput out[2];
    Nv2aVshInput in[3];    // operands in order; an ADD's second operand and an ILU's only one are the encoded C
};

struct Nv2aVshStep {
    Nv2aVshOperation mac;
    Nv2aVshOperation ilu;
    uint8_t final;
};

struct Nv2aVshProgram {
    Nv2aVshStep *steps;
    uint32_t count;        // steps decoded: execution never runs past them, final flag or not
};

// Decode error codes.
#define NV2A_VSH_ERR_NO_OUT 1
#define NV2A_VSH_ERR_NO_TOKENS 2
#define NV2A_VSH_ERR_STEPS 3
#define NV2A_VSH_ERR_ARL_DEST 4    // an ARL whose MAC also writes a temporary or an output
#define NV2A_VSH_ERR_NO_MEMORY 5

int nv2a_vsh_parse_step(Nv2aVshStep *out, const uint32_t tokens[4]);
int nv2a_vsh_parse_program(Nv2aVshProgram *out, const uint32_t *tokens, uint32_t steps);
void nv2a_vsh_program_destroy(Nv2aVshProgram *p);
