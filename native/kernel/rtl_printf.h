// The kernel's printf family over the guest's 8-bit strings: RtlSprintf, RtlSnprintf, RtlVsprintf and
// RtlVsnprintf, and the formatter DbgPrint shares with them.
//
// Conversions d i u o x X c s p %, and Z for an ANSI_STRING pointer; flags '-', '+', ' ', '0', '#';
// width and precision, each a number or '*' (an argument; a negative width means '-', a negative
// precision none); sizes h, l, ll, I64 and I32 (ll and I64 take two argument words, low first); l or w
// with c or s, and C and S, for UTF-16 ('?' above 0xFF). %s and %Z of a null pointer print "(null)", %p
// is eight hex digits. Any other conversion character is printed as it stands (see mark_unknown).
//
// Every guest byte read (format, arguments, strings) and written is checked first; the formatting ends
// at the first one that is not mapped, which the caller reports as the title's fault.
//
// Threads: the guest-CPU thread only.
#pragma once

#include <cstdint>

struct NcKernel;
struct NcVm;

// Where the text goes: a host buffer (host not null) or guest memory at dst, limit characters at most; no
// terminator is added.
struct NcFormatOut {
    char *host;
    uint32_t dst;
    uint64_t limit;
    bool p_lower;   // %p in lower case (the debug output's own habit); upper case as the console's CRT
    // The debug output's own habit for a conversion it does not know (%f, %n, ...): "<flags, width and
    // precision>", taking one argument word so the ones after stay in place; else the character itself.
    bool mark_unknown;
};

struct NcFormatted {
    uint64_t length;     // characters of the whole text, stored or not (up to the fault)
    bool fault;          // a guest access failed: fault_va (fault_len bytes) is not mapped
    bool fault_write;
    uint32_t fault_va;
    uint32_t fault_len;
};

// Formats the guest format string at format_va with argument words from args_va upward.
NcFormatted nc_rtl_format(const NcVm *vm, uint32_t format_va, uint32_t args_va, const NcFormatOut &out);

// Binds RtlSprintf, RtlSnprintf, RtlVsprintf and RtlVsnprintf.
void nc_rtl_printf_register(NcKernel *kernel);
