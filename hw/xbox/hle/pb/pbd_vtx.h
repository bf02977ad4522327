// The draw layer's vertex stream and transform state: the Kelvin methods that give vertices one
// attribute at a time, index lists and inline vertex words between begin and end, the transform
// program and constant uploads, fixed-function matrices and planes placed in transform-constant slots,
// and state programs run on the CPU to compute constants. The end of a begin/end pair hands what was
// collected to the draw (pbd_draw.h).
//
// Threads: the decoder thread only.
#pragma once

#include <cstdint>

#define HLE_VTX_ATTRS 16u
#define HLE_VTX_IMM_BYTES 256u       // one immediate vertex: all 16 attributes as four floats
#define HLE_VTX_PROG_SLOTS 136u
#define HLE_VTX_CONSTS 192u
#define HLE_VTX_LOG 12u              // methods logged inside one begin/end
#define HLE_VTX_EDGE_WORDS 2048u     // a bit per immediate vertex

struct HlePbdVtx {
    uint8_t in_draw;
    uint32_t prim;                   // the begin's primitive type
    uint32_t method_log[HLE_VTX_LOG];   // method << 16 | low 16 bits of the value
    uint32_t nlog;
    float cur[HLE_VTX_ATTRS][4];     // current value of each attribute; w starts at 1
    float carry[HLE_VTX_ATTRS][4];   // values an array draw left, taken into cur when a draw reads cur
    uint32_t carry_mask;             // attributes with such a value waiting
    uint8_t *imm;                    // immediate vertices
    uint32_t nimm;
    uint32_t edge_off[HLE_VTX_EDGE_WORDS];   // immediate vertices whose edge flag was clear
    uint32_t nedge_off;                      // how many
    uint32_t *inl;                   // inline vertex words
    uint32_t ninl;
    uint32_t *idx;                   // indices
    uint32_t nidx, idx_cap;
    uint16_t *scratch;               // rebased u16 indices before primitive conversion
    uint32_t pmem[HLE_VTX_PROG_SLOTS][4];
    uint32_t pload, cload;           // program and constant load cursors (slots)
    uint32_t consts[HLE_VTX_CONSTS][4];   // transform constants as raw float words
    uint32_t xform_data[4];
    uint64_t const_gen;              // consts or cur changed, or the polygon stipple was written
    uint64_t ff_gen;                 // a fixed-function register took a new value
    uint32_t prog_gen;               // a program word was stored
};

// Empties the state for the draw layer's start (buffers are allocated once and kept).
void pbd_vtx_reset();
HlePbdVtx *pbd_vtx();
// True when the draw layer acts on the method (the rest are only mirrored).
bool pbd_vtx_acts(uint32_t method);
// Logs a method inside a begin/end (the draw log's "no vertices" line shows them).
void pbd_vtx_log(uint32_t method, uint32_t value);
// Acts on a vertex, index, program, constant, polygon stipple or begin/end method; false for any other
// method.
bool pbd_vtx_method(uint32_t method, uint32_t value);
// The attribute's current value becomes the one a vertex fetched from memory in the array format (bits
// 0-7 of the array format word): the chip's attribute registers keep the last vertex a draw read. The
// value waits until a draw reads the attribute's current value, so draws that fetch the same arrays
// keep sharing one constant block.
void pbd_vtx_fetched(uint32_t attr, uint32_t format, const uint8_t *data);
// Takes the waiting values of the attributes in mask into the current values.
void pbd_vtx_carry_apply(uint32_t mask);
// Runs of index pairs (method 0x1800) and inline words (0x1818) taken whole.
void pbd_vtx_index_pairs(const uint32_t *words, uint32_t count);
void pbd_vtx_inline(const uint32_t *words, uint32_t count);
// Transform-constant slot of a fixed-function method (component (method / 4) & 3); -1 when none.
int pbd_vtx_xf_slot(uint32_t method);
// The slots of the program that starts at the slot (below HLE_VTX_PROG_SLOTS): through its first final
// slot, or through the last slot when none is final.
uint32_t pbd_vtx_program_slots(uint32_t start);
// Runs the state program that starts at the slot (method 0x1E90).
void pbd_vtx_state_program(uint32_t slot);
