// Model-specific registers of the console's processor, a 733 MHz Pentium III (family 6, model 8) on a
// 133 MHz front-side bus: what RDMSR answers and what WRMSR keeps. Titles run in ring 0, where both
// instructions are allowed; an index that processor does not have (or a write to one it only reads)
// raises a general-protection fault on the hardware, so these calls answer false and the system-op
// handler raises the guest's exception.
//
// Threads: guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcFrame;

#define NC_MSR_TSC 0x10u
#define NC_MSR_PLATFORM_ID 0x17u
#define NC_MSR_APIC_BASE 0x1Bu
#define NC_MSR_EBL_CR_POWERON 0x2Au
#define NC_MSR_BIOS_SIGN 0x8Bu
#define NC_MSR_MTRR_CAP 0xFEu
#define NC_MSR_MTRR_DEF_TYPE 0x2FFu

// The power-on values (as the console's firmware leaves them when a title starts).
void nc_msr_reset();

// RDMSR: *value gets the register; false when the processor has no such register. The time-stamp
// counter reads as RDTSC does in the same frame.
bool nc_msr_read(const NcFrame *frame, uint32_t index, uint64_t *value);

// WRMSR: the register keeps value (the time-stamp counter is set through the frame); false when the
// processor has no such register or only reads it.
bool nc_msr_write(NcFrame *frame, uint32_t index, uint64_t value);
