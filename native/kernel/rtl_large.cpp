// LARGE_INTEGER arithmetic. The console computes these with 32-bit instructions, whose results wrap
// modulo 2^64 as unsigned host arithmetic does; nothing here relies on signed overflow.
#include "native/kernel/rtl_large.h"

#include "native/kernel/kernel.h"

static uint64_t quad(uint32_t lo, uint32_t hi)
{
    return (uint64_t)hi << 32 | lo;
}

// RtlExtendedIntegerMultiply(Multiplicand, Multiplier): the low 64 bits of the signed product.
static uint64_t RtlExtendedIntegerMultiply(NcKernel *, NcFrame *, const uint32_t *a)
{
    return quad(a[0], a[1]) * (uint64_t)(int64_t)(int32_t)a[2];
}

// RtlExtendedLargeIntegerDivide(Dividend, Divisor, Remainder): unsigned; Remainder may be null. A zero
// divisor is the divide error the console's DIV takes inside its kernel, which a title does not survive:
// the guest stops.
static uint64_t RtlExtendedLargeIntegerDivide(NcKernel *k, NcFrame *f, const uint32_t *a)
{
    if (!a[2]) {
        nc_kernel_request_stop(k, f, "RtlExtendedLargeIntegerDivide: division by zero from %08x",
                               nc_guest_u32(k->vm, nc_frame_gpr(f, 4)));
        return 0;
    }
    uint64_t dividend = quad(a[0], a[1]);
    uint32_t remainder = (uint32_t)(dividend % a[2]);
    if (a[3] && !nc_guest_write(k->vm, a[3], &remainder, 4)) {
        nc_kernel_guest_fault(k, f, "RtlExtendedLargeIntegerDivide", "remainder", a[3], 0, true);
        return 0;
    }
    return dividend / a[2];
}

// RtlExtendedMagicDivide(Dividend, MagicDivisor, ShiftCount): the high 64 bits of |Dividend| * Magic
// (unsigned), shifted right by ShiftCount, with the dividend's sign. A shift of 64 or more (a negative
// CCHAR among them) leaves nothing.
static uint64_t RtlExtendedMagicDivide(NcKernel *, NcFrame *, const uint32_t *a)
{
    int64_t dividend = (int64_t)quad(a[0], a[1]);
    bool negative = dividend < 0;
    uint64_t magnitude = negative ? 0 - (uint64_t)dividend : (uint64_t)dividend;
    uint64_t q = (uint64_t)(((unsigned __int128)magnitude * quad(a[2], a[3])) >> 64);
    uint8_t shift = (uint8_t)a[4];
    q = shift < 64 ? q >> shift : 0;
    return negative ? 0 - q : q;
}

void nc_rtl_large_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "RtlExtendedIntegerMultiply", RtlExtendedIntegerMultiply);
    nc_kernel_impl(kernel, "RtlExtendedLargeIntegerDivide", RtlExtendedLargeIntegerDivide);
    nc_kernel_impl(kernel, "RtlExtendedMagicDivide", RtlExtendedMagicDivide);
}
