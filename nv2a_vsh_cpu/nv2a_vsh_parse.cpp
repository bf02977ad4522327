// NV2A vertex-program decoder.
#include "nv2a_vsh_cpu/nv2a_vsh_parse.h"

#include <cstdlib>
#include <cstring>

// The raw 4-bit MAC field indexes this directly, so every value has an entry. Raw 14 and 15 give
// NONE like 0, but being non-zero they don't take the empty-step return in nv2a_vsh_parse_step.
static const uint32_t kMACOpcodeToGeneric[16] = {
    NV2A_VSH_OP_NONE, NV2A_VSH_OP_MOV, NV2A_VSH_OP_MUL, NV2A_VSH_OP_ADD, NV2A_VSH_OP_MAD, NV2A_VSH_OP_DP3,
    NV2A_VSH_OP_DPH, NV2A_VSH_OP_DP4, NV2A_VSH_OP_DST, NV2A_VSH_OP_MIN, NV2A_VSH_OP_MAX, NV2A_VSH_OP_SLT,
    NV2A_VSH_OP_SGE, NV2A_VSH_OP_ARL, NV2A_VSH_OP_NONE, NV2A_VSH_OP_NONE,
};
static const uint32_t kILUOpcodeToGeneric[8] = {
    NV2A_VSH_OP_NONE, NV2A_VSH_OP_MOV, NV2A_VSH_OP_RCP, NV2A_VSH_OP_RCC,
    NV2A_VSH_OP_RSQ, NV2A_VSH_OP_EXP, NV2A_VSH_OP_LOG, NV2A_VSH_OP_LIT,
};
static const uint32_t kInputTypeToGeneric[4] = {
    NV2A_VSH_REG_NONE, NV2A_VSH_REG_TEMP, NV2A_VSH_REG_INPUT, NV2A_VSH_REG_CONTEXT,
};

// n must stay below 32, since the mask shifts a 32-bit 1 by it. For example, bits(0x600000, 21, 4)
// is 3, which the MAC table turns into ADD.
static inline uint32_t bits(uint32_t w, unsigned lo, unsigned n) { return (w >> lo) & ((1u << n) - 1u); }

// One operand. swz_lo is the bit of the w selector; x, y, z follow 2 bits apart.
static void parse_input(Nv2aVshInput *in, uint32_t mux, uint32_t temp, uint32_t swz_word, unsigned swz_lo,
                        uint32_t neg, const uint32_t t[4]) {
    memset(in, 0, sizeof *in);
    in->type = kInputTypeToGeneric[mux];
    if (in->type == NV2A_VSH_REG_NONE)
        return;
    // The selectors run from x in the highest pair down to w in the lowest: with swz_lo 0, a low
    // byte of 0x1B gives 0, 1, 2, 3, the identity swizzle.
    in->swizzle[0] = (uint8_t)bits(swz_word, swz_lo + 6, 2);
    in->swizzle[1] = (uint8_t)bits(swz_word, swz_lo + 4, 2);
    in->swizzle[2] = (uint8_t)bits(swz_word, swz_lo + 2, 2);
    in->swizzle[3] = (uint8_t)bits(swz_word, swz_lo, 2);
    in->negate = (uint8_t)neg;
    if (in->type == NV2A_VSH_REG_TEMP) {
        in->index = temp;
    } else if (in->type == NV2A_VSH_REG_INPUT) {
        // The input and context indices come from one field each in t[1], not from the operand's
        // own bits, so operands of the same type in a step all read the same register. Only
        // temporaries have an index per operand.
        in->index = bits(t[1], 9, 4);
    } else {
        in->index = bits(t[1], 13, 8);
        in->relative = (uint8_t)bits(t[3], 1, 1);
    }
}

// Returns 0 or NV2A_VSH_ERR_ARL_DEST; on that error the record is already partly filled and must
// not be used.
int nv2a_vsh_parse_step(Nv2aVshStep *out, const uint32_t t[4]) {
    memset(out, 0, sizeof *out);
    uint32_t raw_mac = bits(t[1], 21, 4), raw_ilu = bits(t[1], 25, 3);
    out->mac.opcode = kMACOpcodeToGeneric[raw_mac];
    out->ilu.opcode = kILUOpcodeToGeneric[raw_ilu];
    // Read before the empty-step return, so a step with no operation still carries its final flag.
    out->final = (uint8_t)bits(t[3], 0, 1);
    if (raw_mac == 0 && raw_ilu == 0)
        return 0;

    uint32_t temp_index = bits(t[3], 20, 4);
    uint32_t mac_temp_mask = bits(t[3], 24, 4), ilu_temp_mask = bits(t[3], 16, 4);
    uint32_t out_mask = bits(t[3], 12, 4);
    // Destinations fill each unit's slots from 0 up, the temporary first. Two slots suffice, as a
    // unit gets at most one temporary and the single shared output or context write; unused slots
    // keep type NONE from the memset.
    int mac_n = 0, ilu_n = 0;
    if (mac_temp_mask)
        out->mac.out[mac_n++] = {NV2A_VSH_REG_TEMP, temp_index, mac_temp_mask};
    if (ilu_temp_mask)    // an ILU paired with a MAC always writes R1
        out->ilu.out[ilu_n++] = {NV2A_VSH_REG_TEMP, raw_mac ? 1u : temp_index, ilu_temp_mask};
    if (out_mask) {
        Nv2aVshOutput o = {bits(t[3], 11, 1) ? NV2A_VSH_REG_OUTPUT : NV2A_VSH_REG_CONTEXT, bits(t[3], 3, 8),
                           out_mask};
        // This bit hands the one output or context write to either the ILU or the MAC, never both.
        if (bits(t[3], 2, 1))
            out->ilu.out[ilu_n++] = o;
        else
            out->mac.out[mac_n++] = o;
    }
    // A0 takes slot 0, so the MAC must have no other destination. A paired ILU may still have its
    // own, as ilu_n isn't tested.
    if (out->mac.opcode == NV2A_VSH_OP_ARL) {
        if (mac_n)
            return NV2A_VSH_ERR_ARL_DEST;
        out->mac.out[0] = {NV2A_VSH_REG_ADDRESS, 0, 0xF};
    }

    Nv2aVshInput a, b, c;
    parse_input(&a, bits(t[2], 26, 2), bits(t[2], 28, 4), t[1], 0, bits(t[1], 8, 1), t);
    parse_input(&b, bits(t[2], 11, 2), bits(t[2], 13, 4), t[2], 17, bits(t[2], 25, 1), t);
    // C's temporary index straddles two words: the low two bits top t[3], the high two are the
    // bottom of t[2]. With 1 and 2 there, the index is 1 | 2 << 2 = 9.
    parse_input(&c, bits(t[3], 28, 2), bits(t[3], 30, 2) | bits(t[2], 0, 2) << 2, t[2], 2, bits(t[2], 10, 1), t);

    switch (out->mac.opcode) {
    case NV2A_VSH_OP_NONE:
        break;
    case NV2A_VSH_OP_MOV:
    case NV2A_VSH_OP_ARL:
        out->mac.in[0] = a;
        break;
    case NV2A_VSH_OP_ADD:
        out->mac.in[0] = a;
        out->mac.in[1] = c;
        break;
    case NV2A_VSH_OP_MAD:
        out->mac.in[0] = a;
        out->mac.in[1] = b;
        out->mac.in[2] = c;
        break;
    default:
        out->mac.in[0] = a;
        out->mac.in[1] = b;
        break;
    }
    // The ILU reads the same C operand as a paired ADD or MAD. Except for MOV and LIT, its x
    // selector is copied to all components, so a swizzle of 2, 1, 0, 3 becomes 2, 2, 2, 2.
    if (out->ilu.opcode != NV2A_VSH_OP_NONE) {
        out->ilu.in[0] = c;
        if (out->ilu.opcode != NV2A_VSH_OP_MOV && out->ilu.opcode != NV2A_VSH_OP_LIT)
            for (int k = 1; k < 4; k++)
                out->ilu.in[0].swizzle[k] = c.swizzle[0];
    }
    return 0;
}

int nv2a_vsh_parse_program(Nv2aVshProgram *out, const uint32_t *tokens, uint32_t steps) {
    if (!out)
        return NV2A_VSH_ERR_NO_OUT;
    // Cleared before the other checks so that a failed call leaves an empty program, which can be
    // destroyed. An array already held here is not freed; destroy it first.
    out->steps = nullptr;
    out->count = 0;
    if (!tokens)
        return NV2A_VSH_ERR_NO_TOKENS;
    if (steps == 0 || steps > NV2A_VSH_MAX_STEPS)
        return NV2A_VSH_ERR_STEPS;
    Nv2aVshStep *s = (Nv2aVshStep *)calloc(steps, sizeof *s);
    if (!s)
        return NV2A_VSH_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < steps; i++) {
        int rc = nv2a_vsh_parse_step(&s[i], tokens + 4 * (size_t)i);
        if (rc) {
            // One bad step rejects the whole program; out is set only after the last step decodes.
            free(s);
            return rc;
        }
    }
    out->steps = s;
    out->count = steps;
    return 0;
}

void nv2a_vsh_program_destroy(Nv2aVshProgram *p) {
    if (!p)
        return;
    free(p->steps);
    p->steps = nullptr;
    p->count = 0;
}
