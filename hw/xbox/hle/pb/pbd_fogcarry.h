// The fog a vertex program reads when it never writes oFog. The chip's fog output is one register that
// no vertex resets: a program that leaves it alone hands on what the draw before left there, the last
// vertex's fog coordinate of a fixed-function draw or the last oFog write of a program. The draw layer
// works that value out on the CPU after each draw (for a program, only the steps its oFog depends on)
// and the draw-state block carries it to draws that need it.
//
// Threads: the decoder thread only.
#pragma once

#include <cstdint>

struct HlePbdVtx;

// Forgets the programs and starts the register at 0 (the draw layer's start).
void pbd_fogcarry_reset();
// After a draw: the value its last vertex left. fetched: the attributes the draw read from memory, whose
// last values wait in the vertex state's carry (the rest are its current values).
void pbd_fogcarry_drawn(const uint32_t *regs, const HlePbdVtx *v, uint32_t fetched);
// True when the next draw runs a vertex program that never writes oFog.
bool pbd_fogcarry_wanted(const uint32_t *regs, const HlePbdVtx *v);
// The register's value, as float bits and as a float; a savestate puts it back.
uint32_t pbd_fogcarry_bits();
float pbd_fogcarry_value();
void pbd_fogcarry_set(float value);
