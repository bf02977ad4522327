// Device-access sites: guest instructions that are known to touch device registers. The first access
// of such an instruction faults on a device window and is replayed (core/mmio.h); the fault handler
// notes the instruction, the next system op makes it a site, and its blocks are translated again so that
// the instruction leaves with system op 30. The hook then decodes the instruction itself (once: the
// decoded form is kept while the instruction's bytes stay the same) and performs the access on the device
// window directly, without a fault. A site that only reads (a load, a compare or a test) is done by the
// translated code itself, which calls nc_x86mmio_read and leaves with system op 30 only when no device
// takes the address. Only the plain load, store, compare and test forms are handled; a site that turns
// out to be anything else, or whose address is not a device, is retired, and after three retirements it
// is never added again.
//
// Threads: everything runs on the guest-CPU thread; nc_x86mmio_note runs in its fault handler.
#pragma once

#include <cstddef>
#include <cstdint>

struct NcKernel;
struct NcFrame;

#define NC_SITE_SLOTS 4096    // open-addressed set of guest eips: far more than titles' device code has
#define NC_SITE_PENDING 64    // notes kept between two system ops; more are dropped
#define NC_SITE_STRIKES 3     // retirements after which a site stays retired

// What a decoded site instruction does with its memory operand.
enum NcSiteKind : uint8_t {
    NC_SITE_STORE_REG,   // MOV r/m, reg and MOV moffs, AL/eAX
    NC_SITE_STORE_IMM,   // MOV r/m, imm
    NC_SITE_LOAD,        // MOV reg, r/m and MOV AL/eAX, moffs: merged into the register by size
    NC_SITE_LOAD_ZX,     // MOVZX reg32, r/m8 / r/m16
    NC_SITE_CMP,         // CMP r/m, imm: flags only
    NC_SITE_TEST,        // TEST r/m, imm: flags only
};

struct NcSiteInsn {
    uint32_t len;    // instruction bytes, prefixes included
    uint32_t addr;   // guest address of the access: effective address, plus the FS base with 0x64
    uint32_t size;   // access bytes: 1, 2 or 4
    uint8_t kind;    // NcSiteKind
    uint8_t reg;     // register operand (0..7 in encoding order; byte forms: AL..BH)
    uint32_t imm;    // immediate, sign-extended to 32 bits for 83 /7
};

// Decodes the instruction in code[0, avail) with the given register values (EAX..EDI) and FS base.
// False for every form the hook does not handle, and when the bytes run out.
bool nc_x86mmio_decode(const uint8_t *code, size_t avail, const uint32_t regs[8], uint32_t fs_base,
                       NcSiteInsn *out);

bool nc_x86mmio_is_site(uint32_t eip);   // the translator's hook question
void nc_x86mmio_note(uint32_t eip);      // a device-access fault of translated code at eip
void nc_x86mmio_flush(NcKernel *kernel); // pending notes become sites; at every system op
// System op 30: false when eip is not an active site.
bool nc_x86mmio_hook(NcKernel *kernel, NcFrame *frame, uint32_t eip);
// A read of 1, 2 or 4 bytes at addr for a site's translated load, as the hook's access: false when no
// device takes the address. Device time is read as inside a system op.
bool nc_x86mmio_read(uint32_t addr, uint32_t size, uint64_t *value);
// 1 active; -strikes when retired; 0 when eip was never a site.
int nc_x86mmio_site_state(uint32_t eip);

// Empties the set and binds the unit's fault hook.
void nc_sites_register(NcKernel *kernel);
