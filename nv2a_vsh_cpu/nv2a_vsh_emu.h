// NV2A vertex-program interpreter: runs decoded programs (nv2a_vsh_parse.h) over register blocks with the
// chip's arithmetic (nv2a_vsh_cpu.h). The draw layer runs state programs with it: programs launched
// only to compute constants, whose context-register writes it copies back.
//
// Programs come from the game, so every register access is bounded: relative constant reads clamp to
// c0..c191 (as the GLSL translation does), writes outside a register file are dropped, reads outside one
// give zero, and execution stops after the last decoded step when none is final.
//
// Threads: no global state; a state is used by one thread at a time.
#pragma once

#include "nv2a_vsh_cpu/nv2a_vsh_parse.h"

struct Nv2aVshExecutionState {
    float *input_regs;       // 16 vec4
    float *output_regs;      // 13 vec4
    float *temp_regs;        // 12 vec4
    float *context_regs;     // 192 vec4
    float *address_reg;      // vec4; x holds A0
    void *reserved;          // stays 0
};

// Register block of the full state: 16 inputs at byte 0, 13 outputs at 256, 12 temporaries at 464,
// 192 context registers at 656, A0 at 3728.
#define NV2A_VSH_FULL_STATE_BYTES 3744u
// Register block of a state program: 16 inputs, its own 13 scratch outputs, 12 temporaries and A0;
// the context registers are the caller's.
#define NV2A_VSH_XSS_STATE_BYTES 672u

Nv2aVshExecutionState *nv2a_vsh_emu_initialize_full_execution_state(Nv2aVshExecutionState *s, void *regs);
Nv2aVshExecutionState *nv2a_vsh_emu_initialize_xss_execution_state(Nv2aVshExecutionState *s, void *regs,
                                                                   float *constants);
void nv2a_vsh_emu_execute(Nv2aVshExecutionState *s, const Nv2aVshProgram *p);
void nv2a_vsh_emu_execute_track_context_writes(Nv2aVshExecutionState *s, const Nv2aVshProgram *p,
                                               uint8_t written[NV2A_VSH_CONSTS]);
void nv2a_vsh_emu_apply(Nv2aVshExecutionState *s, const Nv2aVshStep *step);
