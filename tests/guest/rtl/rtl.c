/* Runtime-library exports as a title uses them: counted strings and their case, conversions that
 * allocate and free, integers, calendar fields and status codes. Each line of debug output is compared
 * with the expected one by the host test. */
#include "xbox.h"

#define TIME_2000_02_29 125962560000000000LL   /* 2000-02-29 00:00 in 100 ns units since 1601 */

int main(void)
{
    ANSI_STRING a, b, up, back;
    UNICODE_STRING u;
    char buf[16], num[12];
    ULONG value;
    NTSTATUS st;

    RtlInitAnsiString(&a, "Hello");
    RtlInitAnsiString(&b, "HELLO");
    DbgPrint("rtl: init %u %u\n", a.Length, a.MaximumLength);
    DbgPrint("rtl: compare %d %d equal %u %u\n", RtlCompareString(&a, &b, TRUE), RtlCompareString(&a, &b, FALSE),
             RtlEqualString(&a, &b, TRUE), RtlEqualString(&a, &b, FALSE));

    up.Length = 0;
    up.MaximumLength = sizeof buf - 2;   /* room for HelloHELLO, not for a second HELLO */
    up.Buffer = buf;
    RtlCopyString(&up, &a);
    st = RtlAppendStringToString(&up, &b);
    buf[up.Length] = 0;
    DbgPrint("rtl: append %x %s\n", st, buf);
    st = RtlAppendStringToString(&up, &b);
    DbgPrint("rtl: append again %x %u\n", st, up.Length);
    RtlUpperString(&up, &a);
    buf[up.Length] = 0;
    DbgPrint("rtl: upper %s\n", buf);

    st = RtlAnsiStringToUnicodeString(&u, &a, TRUE);
    DbgPrint("rtl: unicode %x %u %u\n", st, u.Length, u.MaximumLength);
    RtlUpcaseUnicodeString(&u, &u, FALSE);
    st = RtlUnicodeStringToAnsiString(&back, &u, TRUE);
    DbgPrint("rtl: back %x %u %u %s\n", st, back.Length, back.MaximumLength, back.Buffer);
    RtlFreeAnsiString(&back);
    RtlFreeUnicodeString(&u);
    DbgPrint("rtl: freed %u %u %p\n", u.Length, u.MaximumLength, u.Buffer);
    DbgPrint("rtl: upcase %x %x %x\n", RtlUpcaseUnicodeChar(0xFF), RtlUpcaseUnicodeChar(0x451),
             RtlUpcaseUnicodeChar(0x138));

    RtlIntegerToChar(48879, 16, sizeof num, num);
    RtlCharToInteger(" -0x10", 0, &value);
    DbgPrint("rtl: integer %s %d\n", num, (LONG)value);

    LARGE_INTEGER t, t2;
    TIME_FIELDS tf;
    t.QuadPart = TIME_2000_02_29 + 454967890000LL;
    RtlTimeToTimeFields(&t, &tf);
    DbgPrint("rtl: time %d-%d-%d %d:%d:%d.%d weekday %d\n", tf.Year, tf.Month, tf.Day, tf.Hour, tf.Minute,
             tf.Second, tf.Milliseconds, tf.Weekday);
    BOOLEAN ok = RtlTimeFieldsToTime(&tf, &t2);
    DbgPrint("rtl: round trip %u %u\n", ok, t2.QuadPart == t.QuadPart);
    tf.Year = 1900;
    tf.Month = 2;
    tf.Day = 29;
    DbgPrint("rtl: 1900-02-29 %u\n", RtlTimeFieldsToTime(&tf, &t2));

    DbgPrint("rtl: status %u %u %u %u %u\n", RtlNtStatusToDosError((NTSTATUS)0xC0000034),
             RtlNtStatusToDosError((NTSTATUS)0x80070005), RtlNtStatusToDosError((NTSTATUS)0xD0000034),
             RtlNtStatusToDosError((NTSTATUS)0xC0000099), RtlNtStatusToDosError(0));
    return 0;
}
