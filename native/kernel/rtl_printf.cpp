// The kernel's printf family and the formatter it shares with DbgPrint. The text goes out through a
// small buffer that is stored only up to the output's limit; what lies past the limit is only counted,
// and the formatting stops once the count passes it, so no width or string a title passes makes the
// kernel work longer than the buffer it gave.
#include "native/kernel/rtl_printf.h"

#include <cstring>

#include "native/kernel/kernel.h"

#define FMT_CHUNK 256u         // text bytes gathered before a store
#define FMT_STR_CHUNK 256u     // string bytes read from the guest at a time
#define FMT_ADDRESS_END 0x100000000ull
#define FMT_SPEC_MAX 13u        // characters of an unknown conversion's mark

namespace {

struct Fmt {
    const NcVm *vm;
    NcFormatOut out;
    NcFormatted r;
    uint32_t arg;              // guest address of the next argument word
    char buf[FMT_CHUNK];
    uint32_t nbuf;
    uint64_t stored;           // text bytes already stored
};

// One conversion's flags, width and precision.
struct Spec {
    bool left, plus, space, zero, alt;
    uint64_t width;
    int64_t precision;         // -1 none
    int size;                  // 0 default, 1 h, 2 l, 3 64-bit
};

} // namespace

static void fail(Fmt &f, uint32_t va, uint32_t len, bool write)
{
    if (f.r.fault)
        return;
    f.r.fault = true;
    f.r.fault_va = va;
    f.r.fault_len = len;
    f.r.fault_write = write;
}

// True once nothing more is to be done: a fault, or a text already longer than the output.
static bool done(const Fmt &f)
{
    return f.r.fault || f.r.length > f.out.limit;
}

// The text up to a read fault is stored, as the console's would stand in the buffer.
static void flush(Fmt &f)
{
    if (!f.nbuf || (f.r.fault && f.r.fault_write))
        return;
    if (f.out.host) {
        memcpy(f.out.host + f.stored, f.buf, f.nbuf);
    } else {
        // Page by page, so the bytes before an unmapped page are stored and the fault names that page.
        for (uint32_t i = 0; i < f.nbuf;) {
            uint64_t va = (uint64_t)f.out.dst + f.stored + i;
            uint32_t n = (uint32_t)(NC_VM_PAGE - va % NC_VM_PAGE);
            if (n > f.nbuf - i)
                n = f.nbuf - i;
            if (va + n > FMT_ADDRESS_END || !nc_guest_write(f.vm, (uint32_t)va, f.buf + i, n)) {
                fail(f, (uint32_t)va, n, true);
                return;
            }
            i += n;
        }
    }
    f.stored += f.nbuf;
    f.nbuf = 0;
}

// n characters: s[0, n), or n copies of fill when s is null.
static void put(Fmt &f, const char *s, uint64_t n, char fill = ' ')
{
    uint64_t room = f.r.length < f.out.limit ? f.out.limit - f.r.length : 0;
    uint64_t keep = n < room ? n : room;
    for (uint64_t i = 0; i < keep && !(f.r.fault && f.r.fault_write); i++) {
        f.buf[f.nbuf++] = s ? s[i] : fill;
        if (f.nbuf == FMT_CHUNK)
            flush(f);
    }
    f.r.length += n;
}

static bool word(Fmt &f, uint32_t *v)
{
    if (!nc_guest_read(f.vm, f.arg, v, 4)) {
        fail(f, f.arg, 4, false);
        return false;
    }
    f.arg += 4;
    return true;
}

static bool fmt_char(Fmt &f, uint32_t va, char *c)
{
    if (nc_guest_read(f.vm, va, c, 1))
        return true;
    fail(f, va, 1, false);
    return false;
}

// Length of the guest string at va (bytes, or 16-bit units when wide), max at most; false on a fault.
static bool guest_strlen(Fmt &f, uint32_t va, uint64_t max, bool wide, uint64_t *len)
{
    uint32_t unit = wide ? 2 : 1;
    uint64_t n = 0;
    while (n < max) {
        uint64_t at = (uint64_t)va + n * unit;
        uint64_t page_left = NC_VM_PAGE - at % NC_VM_PAGE;
        uint64_t take = page_left / unit ? page_left / unit : 1;
        if (take > FMT_STR_CHUNK / unit)
            take = FMT_STR_CHUNK / unit;
        if (take > max - n)
            take = max - n;
        uint8_t b[FMT_STR_CHUNK];
        if (at + take * unit > FMT_ADDRESS_END || !nc_guest_read(f.vm, (uint32_t)at, b, take * unit)) {
            fail(f, (uint32_t)at, (uint32_t)(take * unit), false);
            return false;
        }
        for (uint64_t i = 0; i < take; i++, n++)
            if (wide ? (b[2 * i] | b[2 * i + 1]) == 0 : b[i] == 0) {
                *len = n;
                return true;
            }
    }
    *len = n;
    return true;
}

// n characters (or 16-bit units, narrowed: '?' above 0xFF) of the guest string at va.
static void guest_body(Fmt &f, uint32_t va, uint64_t n, bool wide)
{
    uint32_t unit = wide ? 2 : 1;
    for (uint64_t i = 0; i < n && !done(f);) {
        uint64_t take = n - i < FMT_STR_CHUNK / 2 ? n - i : FMT_STR_CHUNK / 2;
        uint8_t b[FMT_STR_CHUNK];
        uint64_t at = (uint64_t)va + i * unit;
        if (at + take * unit > FMT_ADDRESS_END || !nc_guest_read(f.vm, (uint32_t)at, b, take * unit)) {
            fail(f, (uint32_t)at, (uint32_t)(take * unit), false);
            return;
        }
        char c[FMT_STR_CHUNK / 2];
        for (uint64_t j = 0; j < take; j++) {
            uint16_t u = wide ? (uint16_t)(b[2 * j] | b[2 * j + 1] << 8) : b[j];
            c[j] = u > 0xFF ? '?' : (char)u;
        }
        put(f, c, take);
        i += take;
    }
}

// Pads a body of body_len characters (after prefix) to the width, as the console's CRT does: spaces
// before or after, or zeros between prefix and body with '0'.
static void pad_before(Fmt &f, const Spec &s, const char *prefix, uint64_t body_len)
{
    uint64_t len = strlen(prefix) + body_len, pad = s.width > len ? s.width - len : 0;
    if (!s.left && !s.zero)
        put(f, nullptr, pad);
    put(f, prefix, strlen(prefix));
    if (!s.left && s.zero)
        put(f, nullptr, pad, '0');
}

static void pad_after(Fmt &f, const Spec &s, const char *prefix, uint64_t body_len)
{
    uint64_t len = strlen(prefix) + body_len;
    if (s.left && s.width > len)
        put(f, nullptr, s.width - len);
}

static void text(Fmt &f, const Spec &s, const char *body, uint64_t n)
{
    pad_before(f, s, "", n);
    put(f, body, n);
    pad_after(f, s, "", n);
}

static void integer(Fmt &f, Spec s, char conv)
{
    uint32_t lo = 0, hi = 0;
    if (!word(f, &lo) || (s.size == 3 && !word(f, &hi)))
        return;
    bool is_signed = conv == 'd' || conv == 'i';
    uint64_t u;
    bool neg = false;
    if (s.size == 3)
        u = (uint64_t)hi << 32 | lo;
    else if (s.size == 1)
        u = is_signed ? (uint64_t)(int64_t)(int16_t)lo : (uint16_t)lo;
    else
        u = is_signed ? (uint64_t)(int64_t)(int32_t)lo : lo;
    if (is_signed && (int64_t)u < 0) {
        neg = true;
        u = 0 - u;
    }
    bool upper = conv == 'X' || (conv == 'p' && !f.out.p_lower);
    if (conv == 'p') {
        s.precision = 8;
        s.alt = false;
    }
    // Octal and hex digits by shifts, decimal by a constant divisor: GCC 12's UBSan build miscompiled a
    // division by the base held in a variable (the guest's first DbgPrint read far outside the digits).
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned shift = conv == 'o' ? 3 : conv == 'x' || conv == 'X' || conv == 'p' ? 4 : 0;
    char digits[24];
    int n = 0;
    for (uint64_t v = u; v;) {
        if (shift) {
            digits[n++] = set[v & ((1u << shift) - 1)];
            v >>= shift;
        } else {
            digits[n++] = set[v % 10];
            v /= 10;
        }
    }
    if (n == 0 && s.precision != 0)
        digits[n++] = '0';
    if (s.precision >= 0)
        s.zero = false;   // a precision sets the digits; '0' pads no more
    const char *prefix = neg ? "-" : is_signed && s.plus ? "+" : is_signed && s.space ? " " : "";
    if (s.alt && u && conv == 'x')
        prefix = "0x";
    else if (s.alt && u && conv == 'X')
        prefix = "0X";
    uint64_t zeros = s.precision > n ? (uint64_t)s.precision - n : 0;
    if (s.alt && conv == 'o' && !zeros && (n == 0 || digits[n - 1] != '0'))
        zeros = 1;
    char body[24];
    for (int i = 0; i < n; i++)
        body[i] = digits[n - 1 - i];
    pad_before(f, s, prefix, zeros + n);
    put(f, nullptr, zeros, '0');
    put(f, body, (uint64_t)n);
    pad_after(f, s, prefix, zeros + n);
}

static void string(Fmt &f, const Spec &s, uint32_t va, uint64_t max, bool wide)
{
    if (!va) {
        text(f, s, "(null)", s.precision >= 0 && (uint64_t)s.precision < 6 ? (uint64_t)s.precision : 6);
        return;
    }
    uint64_t n;
    if (!guest_strlen(f, va, max, wide, &n))
        return;
    pad_before(f, s, "", n);
    guest_body(f, va, n, wide);
    pad_after(f, s, "", n);
}

// The debug output's mark of a conversion it does not know, from the '%' at start to the conversion
// character at end: its flag, width and precision characters (at most FMT_SPEC_MAX) in angle brackets.
static void unknown(Fmt &f, uint32_t start, uint32_t end)
{
    char spec[FMT_SPEC_MAX + 2] = "<";
    uint32_t n = 1;
    for (uint32_t q = start + 1; q < end && n <= FMT_SPEC_MAX; q++) {
        char c;
        if (!fmt_char(f, q, &c))
            return;
        if (strchr("-+ #0123456789.", c))
            spec[n++] = c;
    }
    uint32_t w;
    if (!word(f, &w))
        return;
    put(f, spec, n);
    put(f, ">", 1);
}

// A width or precision: digits, or '*' for an argument word.
static bool number(Fmt &f, uint32_t *p, char *c, bool *from_arg, int64_t *v)
{
    *from_arg = false;
    *v = 0;
    if (*c == '*') {
        uint32_t w;
        if (!word(f, &w) || !fmt_char(f, ++*p, c))
            return false;
        *from_arg = true;
        *v = (int32_t)w;
        return true;
    }
    while (*c >= '0' && *c <= '9') {
        if (*v < 0x7FFFFFFF)
            *v = *v * 10 + (*c - '0');
        if (!fmt_char(f, ++*p, c))
            return false;
    }
    return true;
}

// One conversion after its '%' at *p; *p ends on its last character. False once the format ends.
static bool conversion(Fmt &f, uint32_t *p)
{
    const uint32_t start = *p;
    char c;
    if (!fmt_char(f, ++*p, &c) || !c)
        return false;
    Spec s = {};
    s.precision = -1;
    for (;; ) {
        if (c == '-')
            s.left = true;
        else if (c == '+')
            s.plus = true;
        else if (c == ' ')
            s.space = true;
        else if (c == '0')
            s.zero = true;
        else if (c == '#')
            s.alt = true;
        else
            break;
        if (!fmt_char(f, ++*p, &c))
            return false;
    }
    bool from_arg;
    int64_t v;
    if (!number(f, p, &c, &from_arg, &v))
        return false;
    if (v < 0) {   // only from an argument
        s.left = true;
        v = -v;
    }
    s.width = (uint64_t)v;
    if (c == '.') {
        if (!fmt_char(f, ++*p, &c) || !number(f, p, &c, &from_arg, &v))
            return false;
        s.precision = v < 0 ? -1 : v;
    }
    bool wide = false;
    for (bool more = true; more;) {
        more = false;
        if (c == 'h') {
            s.size = 1;
        } else if (c == 'l' || c == 'w') {
            s.size = s.size == 2 ? 3 : 2;
            wide = true;
        } else if (c == 'I') {
            char d1, d2;
            if (!fmt_char(f, *p + 1, &d1))
                return false;
            if ((d1 == '6' || d1 == '3') && fmt_char(f, *p + 2, &d2) && d2 == (d1 == '6' ? '4' : '2')) {
                s.size = d1 == '6' ? 3 : 2;
                *p += 2;
            } else if (f.r.fault) {
                return false;
            }
        } else {
            break;
        }
        if (!fmt_char(f, ++*p, &c))
            return false;
        more = true;
    }
    if (!c)
        return false;
    if (s.size == 1)
        wide = false;
    uint32_t w;
    switch (c) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
        integer(f, s, c);
        break;
    case 'c': case 'C':
        if (word(f, &w)) {
            uint16_t u = (c == 'C' || wide) && s.size != 1 ? (uint16_t)w : (uint8_t)w;
            char ch = u > 0xFF ? '?' : (char)u;
            text(f, s, &ch, 1);
        }
        break;
    case 's': case 'S':
        if (word(f, &w))
            string(f, s, w, s.precision >= 0 ? (uint64_t)s.precision : UINT64_MAX,
                   (c == 'S' && s.size != 1) || (c == 's' && wide));
        break;
    case 'Z':
        if (word(f, &w)) {
            uint16_t len = 0;
            uint32_t buffer = 0;
            if (w && (!nc_guest_read(f.vm, w, &len, 2) || !nc_guest_read(f.vm, w + 4, &buffer, 4))) {
                fail(f, w, 8, false);
                break;
            }
            if (!w || !buffer) {
                string(f, s, 0, 0, false);
                break;
            }
            uint64_t n = s.precision >= 0 && (uint64_t)s.precision < len ? (uint64_t)s.precision : len;
            pad_before(f, s, "", n);
            guest_body(f, buffer, n, false);
            pad_after(f, s, "", n);
        }
        break;
    case '%':
        put(f, &c, 1);
        break;
    default:
        if (f.out.mark_unknown)
            unknown(f, start, *p);
        else
            put(f, &c, 1);
        break;
    }
    return true;
}

NcFormatted nc_rtl_format(const NcVm *vm, uint32_t format_va, uint32_t args_va, const NcFormatOut &out)
{
    Fmt f = {};
    f.vm = vm;
    f.out = out;
    f.arg = args_va;
    for (uint32_t p = format_va; !done(f); p++) {
        char c;
        if (!fmt_char(f, p, &c) || !c)
            break;
        if (c != '%')
            put(f, &c, 1);
        else if (!conversion(f, &p))
            break;
    }
    flush(f);
    return f.r;
}

// ---- exports

// Formats into the guest buffer dst of size bytes (sized) or of any length; the return value as the
// console's CRT gives it: the length, or -1 when a sized buffer was too small. A sized buffer gets its
// terminator only where it has room.
static uint64_t format_export(NcKernel *k, NcFrame *frame, const char *name, uint32_t dst, bool sized, uint32_t size,
                              uint32_t format, uint32_t args)
{
    NcFormatOut out = {nullptr, dst, sized ? size : FMT_ADDRESS_END - dst - 1, false, false};
    NcFormatted r = nc_rtl_format(k->vm, format, args, out);
    uint64_t end = (uint64_t)dst + r.length;
    if (!r.fault && (!sized || r.length < size)) {
        char zero = 0;
        if (end >= FMT_ADDRESS_END || !nc_guest_write(k->vm, (uint32_t)end, &zero, 1))
            r = {r.length, true, true, (uint32_t)end, 1};
    }
    if (r.fault) {
        nc_kernel_guest_fault(k, frame, name, r.fault_write ? "buffer" : "format, argument or string", r.fault_va,
                              r.fault_len, r.fault_write);
        return 0;
    }
    if (sized && r.length > size)
        return 0xFFFFFFFFu;
    return (uint32_t)r.length;
}

// RtlSprintf(Buffer, Format, ...): cdecl, the arguments after Format on the stack.
static uint64_t RtlSprintf(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    return format_export(k, frame, "RtlSprintf", a[0], false, 0, a[1], nc_frame_gpr(frame, 4) + 12);
}

// RtlSnprintf(Buffer, BufferSize, Format, ...)
static uint64_t RtlSnprintf(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    return format_export(k, frame, "RtlSnprintf", a[0], true, a[1], a[2], nc_frame_gpr(frame, 4) + 16);
}

// RtlVsprintf(Buffer, Format, ArgList): ArgList points at the first argument word.
static uint64_t RtlVsprintf(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    return format_export(k, frame, "RtlVsprintf", a[0], false, 0, a[1], a[2]);
}

// RtlVsnprintf(Buffer, BufferSize, Format, ArgList)
static uint64_t RtlVsnprintf(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    return format_export(k, frame, "RtlVsnprintf", a[0], true, a[1], a[2], a[3]);
}

void nc_rtl_printf_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "RtlSprintf", RtlSprintf);
    nc_kernel_impl(kernel, "RtlSnprintf", RtlSnprintf);
    nc_kernel_impl(kernel, "RtlVsprintf", RtlVsprintf);
    nc_kernel_impl(kernel, "RtlVsnprintf", RtlVsnprintf);
}
