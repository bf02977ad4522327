// Latin-1 <-> UTF-16 conversions over guest buffers. The N exports convert as many characters as both
// the source and the destination hold and say how many bytes they wrote; a short destination is not an
// error, as on NT. Every range is checked whole before the first byte is written.
#include "native/kernel/rtl_multibyte.h"

#include <atomic>

#include "native/core/log.h"
#include "native/kernel/kernel.h"

static const char *const k_tag = "Morvo-native";

#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_INVALID_PARAMETER 0xC000000Du
#define MB_CHUNK 1024u   // characters converted per step

// A title buffer that is not mapped is the title's own page fault, as on the console.
static bool mapped(NcKernel *k, NcFrame *f, const char *name, uint32_t va, uint64_t len, bool write)
{
    if (nc_guest_mapped(k->vm, va, len))
        return true;
    nc_kernel_guest_fault(k, f, name, "buffer", va, len, write);
    return false;
}

// *out = v (nothing for a null optional out); false when out is not mapped (the fault is raised).
static bool put_count(NcKernel *k, NcFrame *f, const char *name, uint32_t out, uint32_t v, bool optional)
{
    if ((optional && !out) || nc_guest_write(k->vm, out, &v, 4))
        return true;
    nc_kernel_guest_fault(k, f, name, "count", out, 0, true);
    return false;
}

// RtlMultiByteToUnicodeN(UnicodeString, MaxBytesInUnicodeString, BytesInUnicodeString, MultiByteString,
// BytesInMultiByteString)
static uint64_t RtlMultiByteToUnicodeN(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    const char *name = "RtlMultiByteToUnicodeN";
    uint32_t n = a[1] / 2 < a[4] ? a[1] / 2 : a[4];
    if (!mapped(k, f, name, a[3], n, false) || !mapped(k, f, name, a[0], 2ull * n, true) ||
        (a[2] && !mapped(k, f, name, a[2], 4, true)))
        return STATUS_ACCESS_VIOLATION;
    uint8_t bytes[MB_CHUNK];
    uint16_t units[MB_CHUNK];
    for (uint32_t done = 0; done < n;) {
        uint32_t m = n - done < MB_CHUNK ? n - done : MB_CHUNK;
        nc_guest_read(k->vm, a[3] + done, bytes, m);
        for (uint32_t i = 0; i < m; i++)
            units[i] = bytes[i];
        nc_guest_write(k->vm, a[0] + 2 * done, units, 2 * m);
        done += m;
    }
    put_count(k, f, name, a[2], 2 * n, true);
    return 0;
}

// RtlUnicodeToMultiByteN(MultiByteString, MaxBytesInMultiByteString, BytesInMultiByteString, UnicodeString,
// BytesInUnicodeString); an odd last byte of the source is no character.
static uint64_t RtlUnicodeToMultiByteN(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    const char *name = "RtlUnicodeToMultiByteN";
    uint32_t n = a[4] / 2 < a[1] ? a[4] / 2 : a[1];
    if (!mapped(k, f, name, a[3], 2ull * n, false) || !mapped(k, f, name, a[0], n, true) ||
        (a[2] && !mapped(k, f, name, a[2], 4, true)))
        return STATUS_ACCESS_VIOLATION;
    uint16_t units[MB_CHUNK];
    uint8_t bytes[MB_CHUNK];
    for (uint32_t done = 0; done < n;) {
        uint32_t m = n - done < MB_CHUNK ? n - done : MB_CHUNK;
        nc_guest_read(k->vm, a[3] + 2 * done, units, 2 * m);
        for (uint32_t i = 0; i < m; i++)
            bytes[i] = units[i] > 0xFF ? '?' : (uint8_t)units[i];
        nc_guest_write(k->vm, a[0] + done, bytes, m);
        done += m;
    }
    put_count(k, f, name, a[2], n, true);
    return 0;
}

// RtlMultiByteToUnicodeSize(BytesInUnicodeString, MultiByteString, BytesInMultiByteString): one unit per
// byte, so the string itself is not read. A count whose double does not fit 32 bits describes no string
// the console can hold: refused rather than wrapped.
static uint64_t RtlMultiByteToUnicodeSize(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    uint64_t bytes = 2ull * a[2];
    if (bytes > UINT32_MAX) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 8))
            nc_log(k_tag, "rtl: RtlMultiByteToUnicodeSize of %u bytes: too large; refused", a[2]);
        return STATUS_INVALID_PARAMETER;
    }
    return put_count(k, f, "RtlMultiByteToUnicodeSize", a[0], (uint32_t)bytes, false) ? 0 : STATUS_ACCESS_VIOLATION;
}

// RtlUnicodeToMultiByteSize(BytesInMultiByteString, UnicodeString, BytesInUnicodeString): one byte per unit.
static uint64_t RtlUnicodeToMultiByteSize(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    return put_count(k, f, "RtlUnicodeToMultiByteSize", a[0], a[2] / 2, false) ? 0 : STATUS_ACCESS_VIOLATION;
}

void nc_rtl_multibyte_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "RtlMultiByteToUnicodeN", RtlMultiByteToUnicodeN);
    nc_kernel_impl(kernel, "RtlMultiByteToUnicodeSize", RtlMultiByteToUnicodeSize);
    nc_kernel_impl(kernel, "RtlUnicodeToMultiByteN", RtlUnicodeToMultiByteN);
    nc_kernel_impl(kernel, "RtlUnicodeToMultiByteSize", RtlUnicodeToMultiByteSize);
}
