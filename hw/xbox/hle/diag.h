// Diagnostics of the GPU front end: the once-a-second tick (program-counter histogram, memory peeks of
// MORVO_HLE_PEEK, the profiling report, the pipeline statistics line, the guest registers of
// MORVO_HLE_PCLOG) and the 1 ms sampler of the guest's program counter (MORVO_HLE_PCHIST;
// MORVO_HLE_PCREG logs the registers at one pc).
//
// Threads: hle_diag_start at start-up on the guest-CPU thread; the tick and the sampler run on the timer
// thread "hle-timers", which alone writes the histogram. The other calls are the tick's pieces, for
// tests on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct HleHostCpu;

#define HLE_DIAG_PCH_ENTRIES 4096u

// Reads guest virtual memory: 0 when every byte was read.
typedef int (*HleDiagRead)(uint32_t va, void *buf, size_t len);

// Arms the tick for a second from now and, with pchist, the sampler for a millisecond from now.
void hle_diag_start(bool pchist);

// Counts one program-counter sample: outside title code (below 0x11000 or in the upper half) in the
// "other" count, else in the histogram (dropped when its 16 probes find no room).
void hle_diag_pch_sample(uint32_t pc);
// Writes the histogram report line (the samples, then the 12 most frequent pcs), then empties the
// histogram and its counts.
void hle_diag_pch_report(char *out, size_t cap);
void hle_diag_pch_reset();
// Logs the peeks of a MORVO_HLE_PEEK list (comma-separated, hexadecimal): "#address:stride:count" counts
// non-zero words, "[*]address[:length]" dumps bytes (with "*", from the address stored there).
void hle_diag_peek(const char *list, HleDiagRead read);
// Logs the guest's pc, esp, interrupt flag, and, when readable, the code around pc, the top of the
// stack and the registers.
void hle_diag_pclog(const HleHostCpu *cpu, HleDiagRead read);
