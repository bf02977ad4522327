// Runtime-library exports: counted strings, memory compare and fill, character case, status-code
// translation and calendar conversion, all worked directly on guest memory.
//
// Threads: guest-CPU thread only.
#pragma once

#include <cstdint>

// The Win32 error code of an NTSTATUS (RtlNtStatusToDosError); 317 for a status without one. The I/O
// completion path uses it too.
uint32_t nc_rtl_status_to_dos(uint32_t status);
