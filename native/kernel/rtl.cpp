// Runtime-library exports over guest memory: counted strings (STRING and UNICODE_STRING: u16 Length,
// u16 MaximumLength, u32 Buffer), memory compare, fill and move, character case, generic access rights,
// status-code translation and calendar conversion.
//
// Strings that an export allocates come from the kernel pool as a block of 16 + buffer bytes whose first
// u32 holds the buffer's byte count and the rest of the 16 bytes zero, so RtlFreeAnsiString,
// RtlFreeUnicodeString and ExFreePool can all give it back.
#include "native/kernel/rtl.h"

#include <atomic>

#include "native/core/log.h"
#include "native/kernel/kernel.h"
#include "native/kernel/object.h"

static const char *const k_tag = "Morvo-native";

#define STATUS_BUFFER_OVERFLOW 0x80000005u
#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_INVALID_PARAMETER 0xC000000Du
#define STATUS_NO_MEMORY 0xC0000017u
#define STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define STATUS_NAME_TOO_LONG 0xC0000106u

#define RTL_POOL_HEADER 16u        // bytes in front of the buffer of a pool string
#define RTL_CHUNK 2048u            // bytes moved per step between guest memory and the host
#define RTL_ANSI_MAX 0xFFFEu       // longest 8-bit string a STRING can describe: MaximumLength = Length + 1
#define RTL_UNICODE_MAX 0x7FFEu    // longest UTF-16 string, in units: MaximumLength = 2 units + 2 bytes
#define RTL_DOS_UNKNOWN 317u       // the Win32 error of a status without one
#define RTL_DAY_100NS 864000000000ull
#define RTL_DAY_MS 86400000ll
#define RTL_CYCLE_DAYS 146097u     // days of 400 Gregorian years; 1601 starts such a cycle

struct GuestString {
    uint16_t length;     // bytes in use
    uint16_t maximum;    // buffer bytes
    uint32_t buffer;
};
static_assert(sizeof(GuestString) == 8, "STRING layout");

struct TimeFields {
    int16_t year, month, day, hour, minute, second, milliseconds, weekday;
};
static_assert(sizeof(TimeFields) == 16, "TIME_FIELDS layout");

static const uint8_t k_month_days[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

static const struct {
    uint32_t status;
    uint32_t error;
} k_status_dos[] = {
    {0x00000000, 0},    {0x00000102, 258},  {0x00000103, 997},  {0x80000005, 234},  {0x80000006, 18},
    {0xC0000001, 31},   {0xC0000002, 1},    {0xC0000003, 87},   {0xC0000008, 6},    {0xC000000D, 87},
    {0xC000000F, 2},    {0xC0000010, 1},    {0xC0000011, 38},   {0xC0000017, 8},    {0xC0000018, 487},
    {0xC0000022, 5},    {0xC0000023, 122},  {0xC0000024, 6},    {0xC000002D, 487},  {0xC0000033, 123},
    {0xC0000034, 2},    {0xC0000035, 183},  {0xC000003A, 3},    {0xC0000043, 32},   {0xC0000047, 298},
    {0xC0000056, 5},    {0xC000007F, 112},  {0xC000009A, 1450}, {0xC000009C, 23},   {0xC000009F, 487},
    {0xC00000A0, 487},  {0xC00000A2, 19},   {0xC00000BA, 5},    {0xC0000101, 145},  {0xC0000103, 267},
};
static_assert(sizeof k_status_dos / sizeof k_status_dos[0] == 35, "status table rows");

// ---- guest memory of one export call

// An export's guest accesses. A title buffer that is not mapped is the title's own page fault, as on the
// console: its page-fault handler gets it when it has one, else the guest stops.
struct Call {
    NcKernel *k;
    NcFrame *f;
    const char *name;
    bool faulted;   // a buffer was not mapped: the fault is raised, the export returns
};

static void buffer_fault(Call *c, uint32_t va, size_t len, bool write)
{
    c->faulted = true;
    nc_kernel_guest_fault(c->k, c->f, c->name, "buffer", va, len, write);
}

static bool rd(Call *c, uint32_t va, void *dst, size_t len)
{
    if (nc_guest_read(c->k->vm, va, dst, len))
        return true;
    buffer_fault(c, va, len, false);
    return false;
}

static bool wr(Call *c, uint32_t va, const void *src, size_t len)
{
    if (nc_guest_write(c->k->vm, va, src, len))
        return true;
    buffer_fault(c, va, len, true);
    return false;
}

// The whole range is mapped: checked before an export writes, so nothing is half done when it fails.
static bool ranged(Call *c, uint32_t va, uint64_t len, bool write)
{
    if (nc_guest_mapped(c->k->vm, va, len))
        return true;
    buffer_fault(c, va, len, write);
    return false;
}

// Units (of 1 or 2 bytes) before a string's terminating zero, counting at most limit + 1 of them.
static bool scan(Call *c, uint32_t va, uint32_t unit, uint32_t limit, uint32_t *units)
{
    uint32_t n = 0;
    for (; n <= limit; n++) {
        uint16_t v = 0;
        if (!rd(c, va + n * unit, &v, unit))
            return false;
        if (!v)
            break;
    }
    *units = n;
    return true;
}

// Overlapping copy of len guest bytes; both ranges mapped (the caller checked).
static void move_guest(NcKernel *k, uint32_t dst, uint32_t src, uint32_t len)
{
    uint8_t chunk[RTL_CHUNK];
    bool down = dst > src;   // copy from the end so that the source is read before it is overwritten
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < RTL_CHUNK ? len - done : RTL_CHUNK;
        uint32_t at = down ? len - done - n : done;
        nc_guest_read(k->vm, src + at, chunk, n);
        nc_guest_write(k->vm, dst + at, chunk, n);
        done += n;
    }
}

static bool get_string(Call *c, uint32_t va, GuestString *s)
{
    return rd(c, va, s, sizeof *s);
}

static bool put_string(Call *c, uint32_t va, const GuestString *s)
{
    return wr(c, va, s, sizeof *s);
}

// A pool block of RTL_POOL_HEADER + bytes holding the count; the buffer's address, or 0.
static uint32_t pool_string(NcKernel *k, uint32_t bytes)
{
    uint32_t block = nc_pool_alloc(k, (uint64_t)bytes + RTL_POOL_HEADER);
    if (!block)
        return 0;
    nc_guest_write(k->vm, block, &bytes, 4);
    return block + RTL_POOL_HEADER;
}

// ---- character case

static uint8_t upper_ascii(uint8_t ch)
{
    return ch >= 'a' && ch <= 'z' ? ch - 0x20 : ch;
}

static uint8_t lower_ascii(uint8_t ch)
{
    return ch >= 'A' && ch <= 'Z' ? ch + 0x20 : ch;
}

static uint16_t upcase(uint16_t ch)
{
    if (ch >= 0x61 && ch <= 0x7A)
        return ch - 0x20;
    if (ch == 0xB5)
        return 0x039C;
    if (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7)
        return ch - 0x20;
    if (ch == 0xFF)
        return 0x0178;
    if ((ch >= 0x0100 && ch <= 0x0137) || (ch >= 0x014A && ch <= 0x0177))
        return ch & ~1;
    if ((ch >= 0x0139 && ch <= 0x0148) || (ch >= 0x0179 && ch <= 0x017E))
        return ch % 2 ? ch : ch - 1;
    if (ch == 0x017F)
        return 0x0053;
    if (ch >= 0x03B1 && ch <= 0x03CB)
        return ch == 0x03C2 ? 0x03A3 : ch - 0x20;
    if (ch >= 0x0430 && ch <= 0x044F)
        return ch - 0x20;
    if (ch >= 0x0450 && ch <= 0x045F)
        return ch - 0x50;
    if (ch >= 0xFF41 && ch <= 0xFF5A)
        return ch - 0x20;
    return ch;
}

// The inverse of upcase over the same scripts (Latin-1, Latin Extended-A, Greek, Cyrillic, full-width
// Latin), with the capitals whose small letter lies elsewhere (U+0130, U+0178).
static uint16_t downcase(uint16_t ch)
{
    if (ch >= 0x41 && ch <= 0x5A)
        return ch + 0x20;
    if (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7)
        return ch + 0x20;
    if (ch == 0x0130)
        return 0x0069;
    if (ch == 0x0178)
        return 0x00FF;
    if ((ch >= 0x0100 && ch <= 0x0137) || (ch >= 0x014A && ch <= 0x0177))
        return ch | 1;
    if ((ch >= 0x0139 && ch <= 0x0148) || (ch >= 0x0179 && ch <= 0x017E))
        return ch % 2 ? ch + 1 : ch;
    if (ch >= 0x0391 && ch <= 0x03AB && ch != 0x03A2)
        return ch + 0x20;
    if (ch >= 0x0410 && ch <= 0x042F)
        return ch + 0x20;
    if (ch >= 0x0400 && ch <= 0x040F)
        return ch + 0x50;
    if (ch >= 0xFF21 && ch <= 0xFF3A)
        return ch + 0x20;
    return ch;
}

static uint64_t RtlLowerChar(NcKernel *, NcFrame *, const uint32_t *a)
{
    return lower_ascii((uint8_t)a[0]);
}

static uint64_t RtlUpperChar(NcKernel *, NcFrame *, const uint32_t *a)
{
    return upper_ascii((uint8_t)a[0]);
}

static uint64_t RtlUpcaseUnicodeChar(NcKernel *, NcFrame *, const uint32_t *a)
{
    return upcase((uint16_t)a[0]);
}

static uint64_t RtlDowncaseUnicodeChar(NcKernel *, NcFrame *, const uint32_t *a)
{
    return downcase((uint16_t)a[0]);
}

static uint64_t RtlUlongByteSwap(NcKernel *, NcFrame *, const uint32_t *a)
{
    return __builtin_bswap32(a[0]);
}

static uint64_t RtlUshortByteSwap(NcKernel *, NcFrame *, const uint32_t *a)
{
    return __builtin_bswap16((uint16_t)a[0]);
}

// ---- access masks

// RtlMapGenericMask(AccessMask*, GenericMapping*): each generic right in the mask adds the specific rights
// the mapping {GenericRead, GenericWrite, GenericExecute, GenericAll} gives it; then every generic bit goes.
static uint64_t RtlMapGenericMask(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlMapGenericMask", false};
    uint32_t mask, mapping[4];
    if (!rd(&c, a[0], &mask, 4) || !rd(&c, a[1], mapping, sizeof mapping))
        return 0;
    uint32_t mapped = mask;
    for (int i = 0; i < 4; i++)
        if (mask & (0x80000000u >> i))   // GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE, GENERIC_ALL
            mapped |= mapping[i];
    mapped &= ~0xF0000000u;
    wr(&c, a[0], &mapped, 4);
    return 0;
}

// ---- status codes

uint32_t nc_rtl_status_to_dos(uint32_t s)
{
    if (s & 0x20000000)
        return s;   // customer codes pass through
    if ((s & 0xDFFF0000) == 0x80070000)
        return s & 0xFFFF;   // a Win32 error wrapped as a status
    if ((s & 0xF0000000) == 0xD0000000)
        s &= ~0x30000000u;
    for (const auto &row : k_status_dos)
        if (row.status == s)
            return row.error;
    return RTL_DOS_UNKNOWN;
}

static uint64_t RtlNtStatusToDosError(NcKernel *, NcFrame *, const uint32_t *a)
{
    return nc_rtl_status_to_dos(a[0]);
}

// ---- memory

static uint64_t RtlCompareMemory(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCompareMemory", false};
    uint8_t x[RTL_CHUNK], y[RTL_CHUNK];
    for (uint32_t done = 0; done < a[2];) {
        uint32_t n = a[2] - done < RTL_CHUNK ? a[2] - done : RTL_CHUNK;
        if (!rd(&c, a[0] + done, x, n) || !rd(&c, a[1] + done, y, n))
            return 0;
        for (uint32_t i = 0; i < n; i++)
            if (x[i] != y[i])
                return done + i;
        done += n;
    }
    return a[2];
}

static uint64_t RtlCompareMemoryUlong(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCompareMemoryUlong", false};
    uint32_t words[RTL_CHUNK / 4];
    uint32_t total = a[1] / 4;
    for (uint32_t done = 0; done < total;) {
        uint32_t n = total - done < RTL_CHUNK / 4 ? total - done : RTL_CHUNK / 4;
        if (!rd(&c, a[0] + 4 * done, words, 4 * n))
            return 0;
        for (uint32_t i = 0; i < n; i++)
            if (words[i] != a[2])
                return 4 * (done + i);
        done += n;
    }
    return 4 * total;
}

// Fills [va, va + len) with a 4-byte pattern, byte i of the range getting byte (i mod 4) of it.
static uint64_t fill(Call *c, uint32_t va, uint32_t len, uint32_t pattern)
{
    if (!ranged(c, va, len, true))
        return STATUS_ACCESS_VIOLATION;
    uint32_t chunk[RTL_CHUNK / 4];
    for (uint32_t &w : chunk)
        w = pattern;
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < RTL_CHUNK ? len - done : RTL_CHUNK;
        nc_guest_write(c->k->vm, va + done, chunk, n);
        done += n;
    }
    return 0;
}

static uint64_t RtlZeroMemory(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlZeroMemory", false};
    return fill(&c, a[0], a[1], 0);
}

static uint64_t RtlFillMemory(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlFillMemory", false};
    return fill(&c, a[0], a[1], (a[2] & 0xFF) * 0x01010101u);
}

static uint64_t RtlFillMemoryUlong(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlFillMemoryUlong", false};
    return fill(&c, a[0], a[1] & ~3u, a[2]);
}

static uint64_t RtlMoveMemory(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlMoveMemory", false};
    if (!ranged(&c, a[1], a[2], false) || !ranged(&c, a[0], a[2], true))
        return STATUS_ACCESS_VIOLATION;
    move_guest(k, a[0], a[1], a[2]);
    return 0;
}

// ---- counted strings

static void too_long(const char *name, uint32_t va)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "rtl: %s: the string at %08x is too long for a counted string; refused", name, va);
}

// Init of a counted string over a NUL-terminated one of unit-byte characters. One that a 16-bit
// MaximumLength cannot describe becomes an empty string with STATUS_NAME_TOO_LONG, never a wrapped length.
static uint64_t init_string(Call *c, uint32_t dst, uint32_t src, uint32_t unit, uint32_t limit)
{
    GuestString s = {};
    uint32_t status = 0;
    if (src) {
        uint32_t n;
        if (!scan(c, src, unit, limit, &n))
            return STATUS_ACCESS_VIOLATION;
        if (n > limit) {
            too_long(c->name, src);
            status = STATUS_NAME_TOO_LONG;
        } else {
            s = {(uint16_t)(n * unit), (uint16_t)((n + 1) * unit), src};
        }
    }
    return put_string(c, dst, &s) ? status : STATUS_ACCESS_VIOLATION;
}

static uint64_t RtlInitAnsiString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlInitAnsiString", false};
    return init_string(&c, a[0], a[1], 1, RTL_ANSI_MAX);
}

static uint64_t RtlInitUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlInitUnicodeString", false};
    return init_string(&c, a[0], a[1], 2, RTL_UNICODE_MAX);
}

// RtlCreateUnicodeString(Destination, Source): a pool copy of the NUL-terminated UTF-16 Source, its zero
// included, that RtlFreeUnicodeString gives back. FALSE when Source is too long for a counted string or
// the pool is out of memory.
static uint64_t RtlCreateUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCreateUnicodeString", false};
    uint32_t n;
    if (!scan(&c, a[1], 2, RTL_UNICODE_MAX, &n) || !ranged(&c, a[0], sizeof(GuestString), true))
        return 0;
    if (n > RTL_UNICODE_MAX) {
        too_long(c.name, a[1]);
        return 0;
    }
    uint32_t bytes = 2 * n + 2;
    uint32_t buffer = pool_string(k, bytes);
    if (!buffer)
        return 0;
    move_guest(k, buffer, a[1], bytes);   // scan read every unit, the zero included
    GuestString d = {(uint16_t)(2 * n), (uint16_t)bytes, buffer};
    put_string(&c, a[0], &d);
    return 1;
}

// compare of two counted strings of unit-byte characters: the difference of the first differing
// characters (folded when asked), else of the Lengths; 0 when a buffer faulted.
static int32_t compare(Call *c, uint32_t va1, uint32_t va2, uint32_t unit, bool fold)
{
    GuestString s1, s2;
    if (!get_string(c, va1, &s1) || !get_string(c, va2, &s2))
        return 0;
    uint32_t m = (s1.length < s2.length ? s1.length : s2.length) / unit;
    uint8_t x[RTL_CHUNK], y[RTL_CHUNK];
    for (uint32_t done = 0; done < m;) {
        uint32_t n = m - done < RTL_CHUNK / unit ? m - done : RTL_CHUNK / unit;
        if (!rd(c, s1.buffer + done * unit, x, n * unit) || !rd(c, s2.buffer + done * unit, y, n * unit))
            return 0;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t u, v;
            if (unit == 1) {
                u = fold ? upper_ascii(x[i]) : x[i];
                v = fold ? upper_ascii(y[i]) : y[i];
            } else {
                u = (uint32_t)(x[2 * i] | x[2 * i + 1] << 8);
                v = (uint32_t)(y[2 * i] | y[2 * i + 1] << 8);
                u = fold ? upcase((uint16_t)u) : u;
                v = fold ? upcase((uint16_t)v) : v;
            }
            if (u != v)
                return (int32_t)u - (int32_t)v;
        }
        done += n;
    }
    return (int32_t)s1.length - (int32_t)s2.length;
}

static uint64_t RtlCompareString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCompareString", false};
    return (uint32_t)compare(&c, a[0], a[1], 1, a[2] & 0xFF);
}

static uint64_t RtlCompareUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCompareUnicodeString", false};
    return (uint32_t)compare(&c, a[0], a[1], 2, a[2] & 0xFF);
}

static uint64_t equal(Call *c, const uint32_t *a, uint32_t unit)
{
    GuestString s1, s2;
    if (!get_string(c, a[0], &s1) || !get_string(c, a[1], &s2) || s1.length != s2.length)
        return 0;
    return compare(c, a[0], a[1], unit, a[2] & 0xFF) == 0 && !c->faulted;
}

static uint64_t RtlEqualString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlEqualString", false};
    return equal(&c, a, 1);
}

static uint64_t RtlEqualUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlEqualUnicodeString", false};
    return equal(&c, a, 2);
}

// RtlCopyString / RtlCopyUnicodeString (Destination, Source): as much of Source as Destination holds,
// followed by a zero character when there is room; a null Source empties Destination.
static uint64_t copy_string(Call *c, const uint32_t *a, uint32_t unit)
{
    GuestString d, s;
    if (!get_string(c, a[0], &d))
        return STATUS_ACCESS_VIOLATION;
    uint32_t n = 0;
    if (a[1]) {
        if (!get_string(c, a[1], &s))
            return STATUS_ACCESS_VIOLATION;
        n = (s.length < d.maximum ? s.length : d.maximum) & ~(unit - 1);
        bool term = n + unit <= d.maximum;
        if (!ranged(c, s.buffer, n, false) || !ranged(c, d.buffer, n + (term ? unit : 0), true))
            return STATUS_ACCESS_VIOLATION;
        move_guest(c->k, d.buffer, s.buffer, n);
        if (term) {
            uint16_t zero = 0;
            nc_guest_write(c->k->vm, d.buffer + n, &zero, unit);
        }
    }
    d.length = (uint16_t)n;
    return wr(c, a[0], &d.length, 2) ? 0 : STATUS_ACCESS_VIOLATION;
}

static uint64_t RtlCopyString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCopyString", false};
    return copy_string(&c, a, 1);
}

static uint64_t RtlCopyUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCopyUnicodeString", false};
    return copy_string(&c, a, 2);
}

// Appends bytes bytes at src to the counted string at dst. The sum is taken in 32 bits, so a result
// beyond MaximumLength is refused (STATUS_BUFFER_TOO_SMALL) rather than wrapping the 16-bit Length.
// Unicode strings get a zero unit after the text when there is room.
static uint64_t append(Call *c, uint32_t dst, uint32_t src, uint32_t bytes, uint32_t unit)
{
    GuestString d;
    if (!get_string(c, dst, &d))
        return STATUS_ACCESS_VIOLATION;
    if (!bytes)
        return 0;
    uint32_t end = (uint32_t)d.length + bytes;
    if (end > d.maximum)
        return STATUS_BUFFER_TOO_SMALL;
    bool term = unit == 2 && end + 2 <= d.maximum;
    if (!ranged(c, src, bytes, false) || !ranged(c, d.buffer + d.length, bytes + (term ? 2 : 0), true))
        return STATUS_ACCESS_VIOLATION;
    move_guest(c->k, d.buffer + d.length, src, bytes);
    if (term) {
        uint16_t zero = 0;
        nc_guest_write(c->k->vm, d.buffer + end, &zero, 2);
    }
    d.length = (uint16_t)end;
    return wr(c, dst, &d.length, 2) ? 0 : STATUS_ACCESS_VIOLATION;
}

static uint64_t RtlAppendStringToString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlAppendStringToString", false};
    GuestString s;
    return get_string(&c, a[1], &s) ? append(&c, a[0], s.buffer, s.length, 1) : STATUS_ACCESS_VIOLATION;
}

static uint64_t RtlAppendUnicodeStringToString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlAppendUnicodeStringToString", false};
    GuestString s;
    return get_string(&c, a[1], &s) ? append(&c, a[0], s.buffer, s.length & ~1u, 2) : STATUS_ACCESS_VIOLATION;
}

// RtlAppendUnicodeToString(Destination, Source): Source is NUL-terminated UTF-16; a null one appends nothing.
static uint64_t RtlAppendUnicodeToString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlAppendUnicodeToString", false};
    uint32_t units = 0;
    if (a[1] && !scan(&c, a[1], 2, 0x8000, &units))   // longer than any MaximumLength: too small anyway
        return STATUS_ACCESS_VIOLATION;
    return append(&c, a[0], a[1], 2 * units, 2);
}

static uint64_t RtlUpperString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlUpperString", false};
    GuestString d, s;
    if (!get_string(&c, a[0], &d) || !get_string(&c, a[1], &s))
        return STATUS_ACCESS_VIOLATION;
    uint32_t n = s.length < d.maximum ? s.length : d.maximum;
    if (!ranged(&c, s.buffer, n, false) || !ranged(&c, d.buffer, n, true))
        return STATUS_ACCESS_VIOLATION;
    uint8_t chunk[RTL_CHUNK];
    for (uint32_t done = 0; done < n;) {
        uint32_t m = n - done < RTL_CHUNK ? n - done : RTL_CHUNK;
        nc_guest_read(k->vm, s.buffer + done, chunk, m);
        for (uint32_t i = 0; i < m; i++)
            chunk[i] = upper_ascii(chunk[i]);
        nc_guest_write(k->vm, d.buffer + done, chunk, m);
        done += m;
    }
    d.length = (uint16_t)n;
    return wr(&c, a[0], &d.length, 2) ? 0 : STATUS_ACCESS_VIOLATION;
}

// The destination buffer of a conversion: a new pool string of alloc_bytes (Allocate), else the
// caller's, which must hold need bytes. Returns 0 with *buffer and *maximum set, or the status.
static uint32_t conversion_buffer(Call *c, uint32_t dst, bool allocate, uint32_t alloc_bytes, uint32_t need,
                                  uint32_t *buffer, uint32_t *maximum)
{
    if (allocate) {
        *buffer = pool_string(c->k, alloc_bytes);
        *maximum = alloc_bytes;
        return *buffer ? 0 : STATUS_NO_MEMORY;
    }
    GuestString d;
    if (!get_string(c, dst, &d))
        return STATUS_ACCESS_VIOLATION;
    if (d.maximum < need)
        return STATUS_BUFFER_OVERFLOW;
    *buffer = d.buffer;
    *maximum = d.maximum;
    return 0;
}

// RtlUpcaseUnicodeString / RtlDowncaseUnicodeString (Destination, Source, Allocate): every unit mapped;
// an allocated buffer holds exactly the text, as the console's kernel allocates it.
static uint64_t case_string(Call *c, const uint32_t *a, uint16_t (*map)(uint16_t))
{
    GuestString s;
    if (!get_string(c, a[1], &s))
        return STATUS_ACCESS_VIOLATION;
    uint32_t bytes = s.length & ~1u;
    bool allocate = a[2] & 0xFF;
    if (!ranged(c, s.buffer, bytes, false) || (allocate && !ranged(c, a[0], sizeof s, true)))
        return STATUS_ACCESS_VIOLATION;
    uint32_t buffer, maximum;
    if (uint32_t status = conversion_buffer(c, a[0], allocate, bytes, bytes, &buffer, &maximum))
        return status;
    if (!ranged(c, buffer, bytes, true))
        return STATUS_ACCESS_VIOLATION;   // never after an allocation: pool memory is mapped
    uint16_t chunk[RTL_CHUNK / 2];
    for (uint32_t done = 0; done < bytes;) {
        uint32_t n = bytes - done < RTL_CHUNK ? bytes - done : RTL_CHUNK;
        nc_guest_read(c->k->vm, s.buffer + done, chunk, n);
        for (uint32_t i = 0; i < n / 2; i++)
            chunk[i] = map(chunk[i]);
        nc_guest_write(c->k->vm, buffer + done, chunk, n);
        done += n;
    }
    GuestString d = {(uint16_t)bytes, (uint16_t)maximum, buffer};
    return put_string(c, a[0], &d) ? 0 : STATUS_ACCESS_VIOLATION;
}

static uint64_t RtlUpcaseUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlUpcaseUnicodeString", false};
    return case_string(&c, a, upcase);
}

static uint64_t RtlDowncaseUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlDowncaseUnicodeString", false};
    return case_string(&c, a, downcase);
}

// RtlUpcaseUnicodeToMultiByteN(MultiByteString, MaxBytesInMultiByteString, BytesInMultiByteString,
// UnicodeString, BytesInUnicodeString).
static uint64_t RtlUpcaseUnicodeToMultiByteN(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlUpcaseUnicodeToMultiByteN", false};
    uint32_t n = a[4] / 2 < a[1] ? a[4] / 2 : a[1];
    if (!ranged(&c, a[3], 2ull * n, false) || !ranged(&c, a[0], n, true) || (a[2] && !ranged(&c, a[2], 4, true)))
        return STATUS_ACCESS_VIOLATION;
    uint16_t units[RTL_CHUNK / 2];
    uint8_t bytes[RTL_CHUNK / 2];
    for (uint32_t done = 0; done < n;) {
        uint32_t m = n - done < RTL_CHUNK / 2 ? n - done : RTL_CHUNK / 2;
        nc_guest_read(k->vm, a[3] + 2 * done, units, 2 * m);
        for (uint32_t i = 0; i < m; i++) {
            uint16_t u = upcase(units[i]);
            bytes[i] = u < 256 ? (uint8_t)u : '?';
        }
        nc_guest_write(k->vm, a[0] + done, bytes, m);
        done += m;
    }
    if (a[2])
        nc_guest_write(k->vm, a[2], &n, 4);
    return 0;
}

// RtlAnsiStringToUnicodeString(Destination, Source, Allocate): each byte becomes the unit of the same value.
static uint64_t RtlAnsiStringToUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlAnsiStringToUnicodeString", false};
    GuestString s;
    if (!get_string(&c, a[1], &s))
        return STATUS_ACCESS_VIOLATION;
    uint32_t n = s.length;
    bool allocate = a[2] & 0xFF;
    if (allocate && 2 * n + 2 > 0xFFFF) {   // the new MaximumLength would not fit in 16 bits
        too_long(c.name, s.buffer);
        return STATUS_INVALID_PARAMETER;
    }
    if (!ranged(&c, s.buffer, n, false) || (allocate && !ranged(&c, a[0], sizeof s, true)))
        return STATUS_ACCESS_VIOLATION;
    uint32_t buffer, maximum;
    if (uint32_t status = conversion_buffer(&c, a[0], allocate, 2 * n + 2, 2 * n, &buffer, &maximum))
        return status;
    bool term = maximum >= 2 * n + 2;
    if (!ranged(&c, buffer, 2 * n + (term ? 2 : 0), true))
        return STATUS_ACCESS_VIOLATION;   // never after an allocation: pool memory is mapped
    uint8_t bytes[RTL_CHUNK / 2];
    uint16_t units[RTL_CHUNK / 2];
    for (uint32_t done = 0; done < n;) {
        uint32_t m = n - done < RTL_CHUNK / 2 ? n - done : RTL_CHUNK / 2;
        nc_guest_read(k->vm, s.buffer + done, bytes, m);
        for (uint32_t i = 0; i < m; i++)
            units[i] = bytes[i];
        nc_guest_write(k->vm, buffer + 2 * done, units, 2 * m);
        done += m;
    }
    if (term) {
        uint16_t zero = 0;
        nc_guest_write(k->vm, buffer + 2 * n, &zero, 2);
    }
    GuestString d = {(uint16_t)(2 * n), (uint16_t)maximum, buffer};
    return put_string(&c, a[0], &d) ? 0 : STATUS_ACCESS_VIOLATION;
}

// RtlUnicodeStringToAnsiString(Destination, Source, Allocate): units above 255 become "?".
static uint64_t RtlUnicodeStringToAnsiString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlUnicodeStringToAnsiString", false};
    GuestString s;
    if (!get_string(&c, a[1], &s))
        return STATUS_ACCESS_VIOLATION;
    uint32_t n = s.length / 2;
    bool allocate = a[2] & 0xFF;
    if (!ranged(&c, s.buffer, 2 * n, false) || (allocate && !ranged(&c, a[0], sizeof s, true)))
        return STATUS_ACCESS_VIOLATION;
    uint32_t buffer, maximum;
    if (uint32_t status = conversion_buffer(&c, a[0], allocate, n + 1, n, &buffer, &maximum))
        return status;
    bool term = n < maximum;
    if (!ranged(&c, buffer, n + (term ? 1 : 0), true))
        return STATUS_ACCESS_VIOLATION;   // never after an allocation: pool memory is mapped
    uint16_t units[RTL_CHUNK / 2];
    uint8_t bytes[RTL_CHUNK / 2];
    for (uint32_t done = 0; done < n;) {
        uint32_t m = n - done < RTL_CHUNK / 2 ? n - done : RTL_CHUNK / 2;
        nc_guest_read(k->vm, s.buffer + 2 * done, units, 2 * m);
        for (uint32_t i = 0; i < m; i++)
            bytes[i] = units[i] > 255 ? '?' : (uint8_t)units[i];
        nc_guest_write(k->vm, buffer + done, bytes, m);
        done += m;
    }
    if (term) {
        uint8_t zero = 0;
        nc_guest_write(k->vm, buffer + n, &zero, 1);
    }
    GuestString d = {(uint16_t)n, (uint16_t)maximum, buffer};
    return put_string(&c, a[0], &d) ? 0 : STATUS_ACCESS_VIOLATION;
}

static void free_refused(uint32_t buffer, const char *why)
{
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "rtl: RtlFreeString(%08x) refused: %s", buffer, why);
}

// RtlFreeAnsiString / RtlFreeUnicodeString (String). The size header is guest memory: it must look like
// one that the allocating exports write (a count that covers MaximumLength and fits a string, zeros after
// it) and the pool must take the block back, else the buffer is left alone. The string is emptied either way.
static uint64_t RtlFreeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlFreeString", false};
    GuestString s;
    if (!get_string(&c, a[0], &s))
        return STATUS_ACCESS_VIOLATION;
    if (s.buffer) {
        uint32_t header[RTL_POOL_HEADER / 4];
        if (s.buffer < NC_VM_FIXED_LOW + RTL_POOL_HEADER || s.buffer % NC_POOL_GRANULE ||
            !nc_guest_read(k->vm, s.buffer - RTL_POOL_HEADER, header, sizeof header))
            free_refused(s.buffer, "not a pool block");
        else if (header[0] < s.maximum || header[0] > 0xFFFF || header[1] || header[2] || header[3])
            free_refused(s.buffer, "size header does not match the string");
        else
            nc_pool_free(k, s.buffer - RTL_POOL_HEADER, (uint64_t)header[0] + RTL_POOL_HEADER);
    }
    GuestString empty = {};
    return put_string(&c, a[0], &empty) ? 0 : STATUS_ACCESS_VIOLATION;
}

// ---- integers and strings

static bool base_ok(uint32_t base)
{
    return base == 2 || base == 8 || base == 10 || base == 16;
}

// A digit's value in any base up to 16; 16 for anything else.
static uint32_t digit_value(uint32_t ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return 16;
}

// The integer at the start of a character sequence: blanks (anything up to a space) skipped, then a sign,
// then with base 0 a prefix 0x, 0o or 0b (else base 10), then digits up to the first that is not one in
// the base; the value wraps in 32 bits. at(i) gives character i, 0 past the end or when it faulted.
template <typename At>
static uint32_t parse_integer(uint32_t base, At at)
{
    uint32_t i = 0, ch;
    while ((ch = at(i)) != 0 && ch <= ' ')
        i++;
    bool negative = ch == '-';
    if (ch == '-' || ch == '+')
        ch = at(++i);
    if (base == 0) {
        base = 10;
        uint32_t p = ch == '0' ? at(i + 1) : 0;
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            i += 2;
        }
    }
    uint32_t v = 0;
    for (uint32_t d; (d = digit_value(at(i))) < base; i++)
        v = v * base + d;
    return negative ? 0u - v : v;
}

// RtlCharToInteger(String, Base, Value).
static uint64_t RtlCharToInteger(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlCharToInteger", false};
    if (a[1] && !base_ok(a[1]))
        return STATUS_INVALID_PARAMETER;
    uint32_t value = parse_integer(a[1], [&](uint32_t i) -> uint32_t {
        uint8_t b = 0;
        return !c.faulted && rd(&c, a[0] + i, &b, 1) ? b : 0;
    });
    return !c.faulted && wr(&c, a[2], &value, 4) ? 0 : STATUS_ACCESS_VIOLATION;
}

// RtlUnicodeStringToInteger(String, Base, Value): the characters within String's Length.
static uint64_t RtlUnicodeStringToInteger(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlUnicodeStringToInteger", false};
    if (a[1] && !base_ok(a[1]))
        return STATUS_INVALID_PARAMETER;
    GuestString s;
    if (!get_string(&c, a[0], &s))
        return STATUS_ACCESS_VIOLATION;
    uint32_t value = parse_integer(a[1], [&](uint32_t i) -> uint32_t {
        uint16_t u = 0;
        return i < s.length / 2u && !c.faulted && rd(&c, s.buffer + 2 * i, &u, 2) ? u : 0;
    });
    return !c.faulted && wr(&c, a[2], &value, 4) ? 0 : STATUS_ACCESS_VIOLATION;
}

// Digits of value in base (2, 8, 10 or 16), upper-case; returns their count (at most 32).
static uint32_t integer_digits(uint32_t value, uint32_t base, char *out)
{
    char rev[32];
    uint32_t n = 0;
    do {
        rev[n++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value);
    for (uint32_t i = 0; i < n; i++)
        out[i] = rev[n - 1 - i];
    return n;
}

// RtlIntegerToChar(Value, Base, OutputLength, String): the unsigned value's digits, followed by a 0 byte
// when OutputLength leaves room; STATUS_BUFFER_OVERFLOW when the digits do not fit.
static uint64_t RtlIntegerToChar(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlIntegerToChar", false};
    uint32_t base = a[1] ? a[1] : 10;
    if (!base_ok(base))
        return STATUS_INVALID_PARAMETER;
    char digits[33];
    uint32_t n = integer_digits(a[0], base, digits);
    int32_t room = (int32_t)a[2];
    if ((int32_t)n > room)
        return STATUS_BUFFER_OVERFLOW;
    digits[n] = 0;
    return wr(&c, a[3], digits, n + ((int32_t)n < room ? 1 : 0)) ? 0 : STATUS_ACCESS_VIOLATION;
}

// RtlIntegerToUnicodeString(Value, Base, String): into String's own buffer, Length set, a 0 unit after
// the digits when MaximumLength leaves room.
static uint64_t RtlIntegerToUnicodeString(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlIntegerToUnicodeString", false};
    uint32_t base = a[1] ? a[1] : 10;
    if (!base_ok(base))
        return STATUS_INVALID_PARAMETER;
    char digits[32];
    uint32_t n = integer_digits(a[0], base, digits);
    GuestString d;
    if (!get_string(&c, a[2], &d))
        return STATUS_ACCESS_VIOLATION;
    if (2 * n > d.maximum)
        return STATUS_BUFFER_OVERFLOW;
    uint16_t units[33];
    for (uint32_t i = 0; i < n; i++)
        units[i] = (uint8_t)digits[i];
    units[n] = 0;
    if (!wr(&c, d.buffer, units, 2 * n + (2 * n + 2 <= d.maximum ? 2 : 0)))
        return STATUS_ACCESS_VIOLATION;
    d.length = (uint16_t)(2 * n);
    return wr(&c, a[2], &d.length, 2) ? 0 : STATUS_ACCESS_VIOLATION;
}

// ---- calendar

static bool leap(uint32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static uint32_t year_days(uint32_t year)
{
    return leap(year) ? 366 : 365;
}

static uint64_t RtlTimeToTimeFields(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlTimeToTimeFields", false};
    uint64_t t;
    if (!rd(&c, a[0], &t, 8))
        return STATUS_ACCESS_VIOLATION;
    uint32_t days = (uint32_t)(t / RTL_DAY_100NS);
    uint32_t left = days % RTL_CYCLE_DAYS;
    uint32_t year = 1601 + 400 * (days / RTL_CYCLE_DAYS);
    while (left >= year_days(year))
        left -= year_days(year++);
    const uint8_t *row = k_month_days[leap(year)];
    uint32_t month = 0;
    while (left >= row[month])
        left -= row[month++];
    uint32_t ms = (uint32_t)(t / 10000 % (uint64_t)RTL_DAY_MS);
    TimeFields tf = {(int16_t)year, (int16_t)(month + 1), (int16_t)(left + 1), (int16_t)(ms / 3600000),
                     (int16_t)(ms / 60000 % 60), (int16_t)(ms / 1000 % 60), (int16_t)(ms % 1000),
                     (int16_t)((days + 1) % 7)};
    return wr(&c, a[1], &tf, sizeof tf) ? 0 : STATUS_ACCESS_VIOLATION;
}

// RtlTimeFieldsToTime(TimeFields, Time) -> BOOLEAN. Hour to Milliseconds are taken as they are, so a
// result can fall before 1601; one beyond the largest LARGE_INTEGER time is refused like a bad date.
static uint64_t RtlTimeFieldsToTime(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    Call c = {k, f, "RtlTimeFieldsToTime", false};
    TimeFields tf;
    if (!rd(&c, a[0], &tf, sizeof tf))
        return 0;
    if (tf.month < 1 || tf.month > 12 || tf.day < 1 || tf.year <= 1600 ||
        tf.day > k_month_days[leap((uint32_t)tf.year)][tf.month - 1])
        return 0;
    uint32_t cycles = (uint32_t)(tf.year - 1601) / 400;
    int64_t days = (int64_t)cycles * RTL_CYCLE_DAYS;
    for (uint32_t y = 1601 + 400 * cycles; y < (uint32_t)tf.year; y++)
        days += year_days(y);
    for (int m = 0; m < tf.month - 1; m++)
        days += k_month_days[leap((uint32_t)tf.year)][m];
    days += tf.day - 1;
    int64_t ms = days * RTL_DAY_MS + tf.hour * 3600000ll + tf.minute * 60000ll + tf.second * 1000ll + tf.milliseconds;
    if (ms > INT64_MAX / 10000)
        return 0;
    int64_t t = ms * 10000;
    return wr(&c, a[1], &t, 8) ? 1 : 0;
}

void nc_rtl_register(NcKernel *k)
{
    nc_kernel_impl(k, "RtlAnsiStringToUnicodeString", RtlAnsiStringToUnicodeString);
    nc_kernel_impl(k, "RtlAppendStringToString", RtlAppendStringToString);
    nc_kernel_impl(k, "RtlAppendUnicodeStringToString", RtlAppendUnicodeStringToString);
    nc_kernel_impl(k, "RtlAppendUnicodeToString", RtlAppendUnicodeToString);
    nc_kernel_impl(k, "RtlCharToInteger", RtlCharToInteger);
    nc_kernel_impl(k, "RtlMapGenericMask", RtlMapGenericMask);
    nc_kernel_impl(k, "RtlCompareMemory", RtlCompareMemory);
    nc_kernel_impl(k, "RtlCompareMemoryUlong", RtlCompareMemoryUlong);
    nc_kernel_impl(k, "RtlCompareString", RtlCompareString);
    nc_kernel_impl(k, "RtlCompareUnicodeString", RtlCompareUnicodeString);
    nc_kernel_impl(k, "RtlCopyString", RtlCopyString);
    nc_kernel_impl(k, "RtlCopyUnicodeString", RtlCopyUnicodeString);
    nc_kernel_impl(k, "RtlCreateUnicodeString", RtlCreateUnicodeString);
    nc_kernel_impl(k, "RtlDowncaseUnicodeChar", RtlDowncaseUnicodeChar);
    nc_kernel_impl(k, "RtlDowncaseUnicodeString", RtlDowncaseUnicodeString);
    nc_kernel_impl(k, "RtlEqualString", RtlEqualString);
    nc_kernel_impl(k, "RtlEqualUnicodeString", RtlEqualUnicodeString);
    nc_kernel_impl(k, "RtlFillMemory", RtlFillMemory);
    nc_kernel_impl(k, "RtlFillMemoryUlong", RtlFillMemoryUlong);
    nc_kernel_impl(k, "RtlFreeAnsiString", RtlFreeString);
    nc_kernel_impl(k, "RtlFreeUnicodeString", RtlFreeString);
    nc_kernel_impl(k, "RtlInitAnsiString", RtlInitAnsiString);
    nc_kernel_impl(k, "RtlInitUnicodeString", RtlInitUnicodeString);
    nc_kernel_impl(k, "RtlIntegerToChar", RtlIntegerToChar);
    nc_kernel_impl(k, "RtlIntegerToUnicodeString", RtlIntegerToUnicodeString);
    nc_kernel_impl(k, "RtlLowerChar", RtlLowerChar);
    nc_kernel_impl(k, "RtlMoveMemory", RtlMoveMemory);
    nc_kernel_impl(k, "RtlNtStatusToDosError", RtlNtStatusToDosError);
    nc_kernel_impl(k, "RtlTimeFieldsToTime", RtlTimeFieldsToTime);
    nc_kernel_impl(k, "RtlTimeToTimeFields", RtlTimeToTimeFields);
    nc_kernel_impl(k, "RtlUlongByteSwap", RtlUlongByteSwap);
    nc_kernel_impl(k, "RtlUnicodeStringToAnsiString", RtlUnicodeStringToAnsiString);
    nc_kernel_impl(k, "RtlUnicodeStringToInteger", RtlUnicodeStringToInteger);
    nc_kernel_impl(k, "RtlUpcaseUnicodeChar", RtlUpcaseUnicodeChar);
    nc_kernel_impl(k, "RtlUpcaseUnicodeString", RtlUpcaseUnicodeString);
    nc_kernel_impl(k, "RtlUpcaseUnicodeToMultiByteN", RtlUpcaseUnicodeToMultiByteN);
    nc_kernel_impl(k, "RtlUpperChar", RtlUpperChar);
    nc_kernel_impl(k, "RtlUpperString", RtlUpperString);
    nc_kernel_impl(k, "RtlUshortByteSwap", RtlUshortByteSwap);
    nc_kernel_impl(k, "RtlZeroMemory", RtlZeroMemory);
}
