// Title code fixups: two busy-wait loops of the audio library that titles link into their own code
// spin badly when the audio processor runs on another host thread. After the XBE is loaded their byte
// sequences are redirected through small stubs in the kernel code area: the mailbox spin yields to the
// audio processor through a kernel operation, and the movie player's stream wait also does its work
// for a stopped stream.
//
// Threads: everything runs on the guest-CPU thread.
#pragma once

#include <cstdint>

struct NcKernel;
struct NcFrame;
struct HleXbeInfo;

#define NC_XMV_STUBS 8   // stream-wait stubs remembered for reuse: titles have one or two such sites

// After the XBE is loaded: both fixups over its preloaded sections.
void nc_kernel_title_fixups(NcKernel *kernel, const HleXbeInfo *xbe);
// The stream-wait fixup over one section; returns the number of sites patched.
uint32_t nc_kernel_section_fixups(NcKernel *kernel, uint32_t va, uint32_t size, const char *name);
// After a savestate load: the stream-wait fixup over every loaded section, dropping their translations.
void nc_kernel_loaded_fixups(NcKernel *kernel);
// Kernel operation 1013: a patched mailbox wait.
void nc_kernel_apu_spin(NcKernel *kernel, NcFrame *frame);
