// NV2A vertex-program interpreter.
#include "nv2a_vsh_cpu/nv2a_vsh_emu.h"

#include <cmath>
#include <cstring>

#include "nv2a_vsh_cpu/nv2a_vsh_cpu.h"

// Interprets decoded vertex programs over a block of registers that the caller provides. An
// initializer zeroes the block and points the state into it, and must run before any step. Each
// step then gathers operands through prepare_inputs, computes through kDispatchTable and stores
// through apply_operation, with reg_ptr bounding the register accesses. The execute functions
// share one loop and differ only in whether context writes are recorded. These asserts tie the
// register counts to the fixed offsets used below.
static_assert(16 * NV2A_VSH_INPUTS == 256 && 256 + 16 * NV2A_VSH_OUTPUTS == 464 &&
              464 + 16 * NV2A_VSH_TEMPS == 656 && 656 + 16 * NV2A_VSH_CONSTS == 3728 &&
              3728 + 16 == NV2A_VSH_FULL_STATE_BYTES);
static_assert(16 * (NV2A_VSH_INPUTS + NV2A_VSH_OUTPUTS + NV2A_VSH_TEMPS + 1) == NV2A_VSH_XSS_STATE_BYTES);

Nv2aVshExecutionState *nv2a_vsh_emu_initialize_full_execution_state(Nv2aVshExecutionState *s, void *regs) {
    // The state only points into regs, so the block must hold NV2A_VSH_FULL_STATE_BYTES, be
    // aligned for float and outlive the state.
    memset(regs, 0, NV2A_VSH_FULL_STATE_BYTES);
    float *f = (float *)regs;
    s->input_regs = f;
    // Offsets count floats, not bytes: 64 is byte 256, 116 is 464, 164 is 656 and 932 is 3728.
    s->output_regs = f + 64;
    s->temp_regs = f + 116;
    s->context_regs = f + 164;
    s->address_reg = f + 932;
    s->reserved = nullptr;
    return s;
}

Nv2aVshExecutionState *nv2a_vsh_emu_initialize_xss_execution_state(Nv2aVshExecutionState *s, void *regs,
                                                                   float *constants) {
    memset(regs, 0, NV2A_VSH_XSS_STATE_BYTES);
    float *f = (float *)regs;
    s->input_regs = f;
    s->output_regs = f + 4 * NV2A_VSH_INPUTS;
    s->temp_regs = s->output_regs + 4 * NV2A_VSH_OUTPUTS;
    s->address_reg = s->temp_regs + 4 * NV2A_VSH_TEMPS;
    // The constants are used in place and not cleared, so the program's context writes land
    // directly in the caller's array.
    s->context_regs = constants;
    s->reserved = nullptr;
    return s;
}

// A0.x as an index offset; anything beyond the file clamps anyway, so bound it before the conversion.
static int a0_offset(const Nv2aVshExecutionState *s) {
    float a = s->address_reg[0];
    // Written as a negation so that a NaN also takes this branch; converting a NaN or an
    // out-of-range float to int is undefined.
    if (!(a > -1024.0f))
        return -1024;
    if (a > 1024.0f)
        return 1024;
    return (int)a;
}

// The register a read or write names, or null outside its file.
static float *reg_ptr(Nv2aVshExecutionState *s, uint32_t type, uint32_t index, bool relative) {
    switch (type) {
    case NV2A_VSH_REG_TEMP:
        // This temporary index is another name for output register 0, so a value written through
        // either is read through both.
        if (index == NV2A_VSH_TEMP_OPOS)
            return s->output_regs;
        return index < NV2A_VSH_TEMPS ? s->temp_regs + 4 * index : nullptr;
    case NV2A_VSH_REG_INPUT:
        return index < NV2A_VSH_INPUTS ? s->input_regs + 4 * index : nullptr;
    case NV2A_VSH_REG_OUTPUT:
        return index < NV2A_VSH_OUTPUTS ? s->output_regs + 4 * index : nullptr;
    case NV2A_VSH_REG_CONTEXT: {
        // Signed and wide, so a negative offset cannot wrap: c5 with A0 = -10 gives -5 and clamps
        // to c0, while c190 with A0 = 10 clamps to c191. Without relative addressing an index past
        // the file gives null instead.
        int64_t i = index;
        if (relative) {
            i += a0_offset(s);
            i = i < 0 ? 0 : i >= NV2A_VSH_CONSTS ? NV2A_VSH_CONSTS - 1 : i;
        }
        return i < NV2A_VSH_CONSTS ? s->context_regs + 4 * i : nullptr;
    }
    case NV2A_VSH_REG_ADDRESS:
        return s->address_reg;
    default:
        return nullptr;
    }
}

static void prepare_inputs(Nv2aVshExecutionState *s, const Nv2aVshOperation *op, float in[12]) {
    for (int n = 0; n < 3; n++) {
        const Nv2aVshInput *src = &op->in[n];
        // The address register is not readable as an operand; like an index outside its file, it
        // supplies zeros.
        const float *r = src->type == NV2A_VSH_REG_ADDRESS ? nullptr
                                                          : reg_ptr(s, src->type, src->index, src->relative);
        for (int k = 0; k < 4; k++) {
            // The mask keeps the component within the vec4, and negation applies after the
            // swizzle.
            float v = r ? r[src->swizzle[k] & 3] : 0.0f;
            in[4 * n + k] = src->negate ? -v : v;
        }
    }
}

static void apply_operation(Nv2aVshExecutionState *s, const Nv2aVshOperation *op, const float in[12],
                            uint8_t *written) {
    // One result feeds both destinations, and it is complete before any register changes.
    float v[4];
    kDispatchTable[op->opcode](v, in);
    for (int d = 0; d < 2; d++) {
        const Nv2aVshOutput *o = &op->out[d];
        if (o->type == NV2A_VSH_REG_NONE)
            continue;
        if (o->type == NV2A_VSH_REG_ADDRESS) {
            // The write mask is not consulted here: all four components are replaced.
            memcpy(s->address_reg, v, 16);
            continue;
        }
        float *r = reg_ptr(s, o->type, o->index, false);
        if (!r)
            continue;
        // Bit 8 stands for x and bit 1 for w, so a mask of 0xC writes x and y only.
        for (int k = 0; k < 4; k++)
            if (o->mask & (8u >> k))
                r[k] = v[k];
        // A null reg_ptr has already skipped indices outside the file, so this stays within
        // NV2A_VSH_CONSTS entries.
        if (written && o->type == NV2A_VSH_REG_CONTEXT)
            written[o->index] = 1;
    }
}

static void apply_step(Nv2aVshExecutionState *s, const Nv2aVshStep *step, uint8_t *written) {
    // Both operations read their operands before either writes.
    float mac_in[12], ilu_in[12];
    // The range check protects the table lookup, and OP_NONE must be skipped because its entry is
    // null.
    bool mac = step->mac.opcode != NV2A_VSH_OP_NONE && step->mac.opcode < NV2A_VSH_OP_COUNT;
    bool ilu = step->ilu.opcode != NV2A_VSH_OP_NONE && step->ilu.opcode < NV2A_VSH_OP_COUNT;
    if (mac)
        prepare_inputs(s, &step->mac, mac_in);
    if (ilu)
        prepare_inputs(s, &step->ilu, ilu_in);
    // MAC stores first, so where both write the same component the ILU result remains.
    if (mac)
        apply_operation(s, &step->mac, mac_in, written);
    if (ilu)
        apply_operation(s, &step->ilu, ilu_in, written);
}

void nv2a_vsh_emu_apply(Nv2aVshExecutionState *s, const Nv2aVshStep *step) { apply_step(s, step, nullptr); }

static void run(Nv2aVshExecutionState *s, const Nv2aVshProgram *p, uint8_t *written) {
    if (!p || !p->steps)
        return;
    // The final step itself is executed before the loop ends.
    for (uint32_t i = 0; i < p->count; i++) {
        apply_step(s, &p->steps[i], written);
        if (p->steps[i].final)
            break;
    }
}

void nv2a_vsh_emu_execute(Nv2aVshExecutionState *s, const Nv2aVshProgram *p) { run(s, p, nullptr); }

void nv2a_vsh_emu_execute_track_context_writes(Nv2aVshExecutionState *s, const Nv2aVshProgram *p,
                                               uint8_t written[NV2A_VSH_CONSTS]) {
    // Entries are only set to 1, never cleared, so the caller must zero the array to see this
    // run's writes alone.
    run(s, p, written);
}
