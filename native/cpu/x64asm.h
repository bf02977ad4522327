// The one small assembler through which every host instruction of the translator is written: Zydis
// encoder requests for ordinary instructions, raw 32-bit relative jumps and calls whose fields can be
// patched later. A write that does not fit or does not encode sets `failed` and moves nothing.
#pragma once

#include <Zydis/Zydis.h>
#include <cstdint>
#include <initializer_list>

namespace x64 {

ZydisEncoderOperand R(ZydisRegister reg);
ZydisEncoderOperand M(ZydisRegister base, int64_t disp, uint16_t size);
ZydisEncoderOperand MI(ZydisRegister base, ZydisRegister index, uint8_t scale, int64_t disp, uint16_t size);
ZydisEncoderOperand A(const void *host, uint16_t size);   // absolute host address, RIP-relative
ZydisEncoderOperand I(int64_t value);

struct Asm {
    uint8_t *cur = nullptr;   // next byte to write; null counts as no room
    uint8_t *end = nullptr;   // first byte that may not be written
    bool failed = false;      // set by any write that did not happen

    bool op(ZydisMnemonic m, std::initializer_list<ZydisEncoderOperand> ops, bool a32 = false);
    bool req(ZydisEncoderRequest *r);   // a prepared request, runtime address = cur
    void byte(uint8_t v);
    void u32(uint32_t v);
    void jmp(const void *target);
    uint8_t *call(const void *target);
    void jcc(uint32_t cond, const void *target);
    void call_abs(const void *fn);
    void host_env();   // LDMXCSR from the frame's host MXCSR; CLD
    bool room(size_t n) const { return cur && cur + n <= end; }
};

void patch_rel32(uint8_t *field, const void *target);

}  // namespace x64
