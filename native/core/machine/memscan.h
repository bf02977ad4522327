// Memory scanner: a debugging tool for finding what cheats should read and write. Its commands come from
// the debug property "debug.morvo.memscan" (snapshot, counter diff, value search, peek, poke, rigid
// matrix runs) and its findings go to the log. Polled once per vertical blank by the mods manager.
//
// Threads: the guest-CPU thread only, with the guest stopped inside a system op.
#pragma once

#include <cstdint>

struct NcVm;

void nc_memscan_poll(NcVm *vm);
// A fresh process's scanner: idle, no snapshot kept (tests).
void nc_memscan_reset();
