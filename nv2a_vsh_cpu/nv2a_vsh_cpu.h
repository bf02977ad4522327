// NV2A vertex-program arithmetic on the CPU: one function per generic opcode, with the chip's rules where
// they differ from IEEE (saturating products and dot products, the reciprocal clamps, LOG's split).
// Each takes (out[4], in[12]): the operands A, B, C as three vec4 one after the other.
//
// Threads: pure functions; any thread.
#pragma once

#include "nv2a_vsh_cpu/nv2a_vsh_parse.h"

typedef void (*Nv2aVshCpuFunc)(float out[4], const float in[12]);

void nv2a_vsh_cpu_mov(float out[4], const float in[12]);
void nv2a_vsh_cpu_mul(float out[4], const float in[12]);
void nv2a_vsh_cpu_add(float out[4], const float in[12]);
void nv2a_vsh_cpu_mad(float out[4], const float in[12]);
void nv2a_vsh_cpu_dp3(float out[4], const float in[12]);
void nv2a_vsh_cpu_dph(float out[4], const float in[12]);
void nv2a_vsh_cpu_dp4(float out[4], const float in[12]);
void nv2a_vsh_cpu_dst(float out[4], const float in[12]);
void nv2a_vsh_cpu_min(float out[4], const float in[12]);
void nv2a_vsh_cpu_max(float out[4], const float in[12]);
void nv2a_vsh_cpu_slt(float out[4], const float in[12]);
void nv2a_vsh_cpu_sge(float out[4], const float in[12]);
void nv2a_vsh_cpu_arl(float out[4], const float in[12]);
void nv2a_vsh_cpu_rcp(float out[4], const float in[12]);
void nv2a_vsh_cpu_rcc(float out[4], const float in[12]);
void nv2a_vsh_cpu_rsq(float out[4], const float in[12]);
void nv2a_vsh_cpu_exp(float out[4], const float in[12]);
void nv2a_vsh_cpu_log(float out[4], const float in[12]);
void nv2a_vsh_cpu_lit(float out[4], const float in[12]);

// Indexed by Nv2aVshOpcode; entry 0 is null.
extern const Nv2aVshCpuFunc kDispatchTable[NV2A_VSH_OP_COUNT];
