// Conversions between the console's 8-bit character set (Latin-1: each byte is the UTF-16 unit of the
// same value) and UTF-16 over plain guest buffers, with their size queries. Units above 0xFF have no byte
// and become '?'.
//
// Threads: guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;

// Binds RtlMultiByteToUnicodeN, RtlMultiByteToUnicodeSize, RtlUnicodeToMultiByteN and
// RtlUnicodeToMultiByteSize.
void nc_rtl_multibyte_register(NcKernel *kernel);
