/* Kernel calls with records a title with a bug might hand over: each round fills part of an arena with
 * plausible words (pointers into the arena, small numbers, counted-string headers, name fragments,
 * object attributes) and calls one export of the table below with arguments of its shape, under __try.
 * The table holds the exports that read or write what the caller hands them and neither wait nor
 * change the machine for good: strings, memory, integers and time, cryptography, settings, objects,
 * names, files and volumes, and queries. Every address handed over lies inside the arena, so each call
 * must return (or raise an exception the program takes) without stopping the program or the emulator.
 * The program ends with "rounds: N of N". */
#include "sdk/rng.h"
#include "xbox.h"

#define ROUNDS 3000u
#define ARENA (1u << 20)
#define CENTRE_LO (ARENA / 4)
#define CENTRE_HI (ARENA / 4 * 3)
#define RECORDS_END (CENTRE_LO + 0x8000)   /* the part of the centre that holds a round's records */
#define FILL 4096u            /* bytes of fresh words per round */
#define MAX_ARGS 10
#define MAX_HANDLES 32

static unsigned char g_arena[ARENA] __attribute__((aligned(4096)));
static ULONG g_handles[MAX_HANDLES];
static ULONG g_handle_count;

/* A place for plain words: anywhere in the centre but the records' part. */
static ULONG centre(ULONG align)
{
    return (ULONG)g_arena + ((RECORDS_END + pick(CENTRE_HI - RECORDS_END - 0x10000)) & ~(align - 1));
}

/* A place for one of this round's records or texts: taken in turn from the records' part, so one
 * argument's record never lands on another's. */
static ULONG g_next_record;

static ULONG record(ULONG bytes)
{
    ULONG at = g_next_record;
    g_next_record += (bytes + 7) & ~3u;
    return at;
}

static const char *const k_names[] = {
    "\\??\\D:\\default.xbe", "\\Device\\CdRom0\\default.xbe", "\\Device\\Harddisk0\\Partition1\\",
    "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d03f4\\k", "\\??\\E:\\", "\\??\\T:\\..\\..\\x", "D:\\",
    "\\Device\\Harddisk0\\Partition0", "\\??\\", "\\Device\\Harddisk0\\Partition2\\xboxdash.xbe",
    "\\Device\\MU_0", "\\??\\Z:", "\\\\", "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d03f4\\*",
    "\\Device\\Harddisk0\\Partition1\\UDATA\\4f4d03f4\\dir\\", "%s%n%x%S%ws%I64d%*.*s", "\\..", "",
};
#define NAME_COUNT (sizeof k_names / sizeof k_names[0])

/* A name from the list, sometimes cut or with a byte changed, as counted bytes at a fresh place. */
static ULONG name_bytes(USHORT *length, int wide)
{
    const char *s = k_names[pick(NAME_COUNT)];
    ULONG n = 0;
    while (s[n])
        n++;
    if (pick(4) == 0 && n)
        n = pick(n + 1);
    ULONG unit = wide ? 2 : 1, at = record((n + 1) * unit);
    for (ULONG i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (pick(32) == 0)
            c = (unsigned char)rnd();
        if (wide)
            ((USHORT *)at)[i] = c;
        else
            ((unsigned char *)at)[i] = c;
    }
    if (wide)
        ((USHORT *)at)[n] = 0;
    else
        ((unsigned char *)at)[n] = 0;
    *length = (USHORT)(n * unit);
    return at;
}

/* A counted string {Length, MaximumLength, Buffer} at a fresh place; now and then with lengths that do
 * not fit the text or each other. */
static ULONG counted(int wide)
{
    USHORT length;
    ULONG text = name_bytes(&length, wide);
    USHORT *rec = (USHORT *)record(8);
    USHORT maximum = (USHORT)(length + (wide ? 2 : 1));
    switch (pick(8)) {
    case 0: length = (USHORT)pick(0x800); break;
    case 1: maximum = (USHORT)pick(length + 1); break;
    case 2: length |= 1; break;
    default: break;
    }
    if (pick(16) == 0)
        length = maximum = 0, text = 0;   /* an empty string without a buffer */
    rec[0] = length;
    rec[1] = maximum;
    ((ULONG *)rec)[1] = text;
    return (ULONG)rec;
}

static int one_of(const char *set, char c)
{
    for (; *set; set++)
        if (*set == c)
            return 1;
    return 0;
}

static ULONG handle(void)
{
    if (g_handle_count && pick(4))
        return g_handles[pick(g_handle_count)];
    switch (pick(4)) {
    case 0: return 0;
    case 1: return 0xFFFFFFFEu;   /* the current thread */
    default: return 4 * (1 + pick(40));
    }
}

/* Object attributes {RootDirectory, ObjectName, Attributes} at a fresh place. */
static ULONG attributes(void)
{
    ULONG *rec = (ULONG *)record(12);
    rec[0] = pick(6) ? 0 : handle();
    rec[1] = counted(0);
    rec[2] = pick(4) ? 0x40 : pick(0x400);
    return (ULONG)rec;
}

/* A plausible word for a record: a pointer into the arena, a small number, a counted-string header, or
 * text. Never a wild address, so a record read through stays inside the arena. */
static ULONG word(void)
{
    switch (pick(8)) {
    case 0:
    case 1: return centre(pick(2) ? 4 : 1);
    case 2:
    case 3: return pick(65);
    case 4: return pick(0x200) | pick(0x200) << 16;
    case 5: return 0x005C003Fu + pick(0x20) * 0x00010001u;   /* text */
    case 6: return pick(0x10000);
    default: return (ULONG)(rnd() & 0x0000FFFFu) << (pick(2) * 8) & 0x00FFFFFFu;
    }
}

/* Argument shapes: p pointer to plausible words, o out-pointer (a handle comes back there), h handle,
 * n small number, l length, z zero, s ANSI string, u Unicode string, a object attributes, c text,
 * w wide text, f format, x any plausible word, i information class, d divisor, k key words. Arguments
 * and record fields that the kernel reads as addresses always point into the arena: a wild one stops the
 * title on the console too. */
typedef struct {
    const char *name;
    void *const *fn;
    const char *shape;
} Entry;

#define IMP(sym) extern void *imp_##sym __asm__("__imp__" #sym);
#define IMPN(sym, bytes) extern void *imp_##sym __asm__("__imp__" #sym "@" #bytes);
#define E(sym, shape) {#sym, &imp_##sym, shape}

IMPN(RtlAnsiStringToUnicodeString, 12) IMPN(RtlAppendStringToString, 8) IMPN(RtlAppendUnicodeStringToString, 8)
IMPN(RtlAppendUnicodeToString, 8) IMPN(RtlCharToInteger, 12) IMPN(RtlCompareMemory, 12)
IMPN(RtlCompareMemoryUlong, 12) IMPN(RtlCompareString, 12) IMPN(RtlCompareUnicodeString, 12)
IMPN(RtlCopyString, 8) IMPN(RtlCopyUnicodeString, 8) IMPN(RtlCreateUnicodeString, 8)
IMPN(RtlDowncaseUnicodeString, 12) IMPN(RtlEqualString, 12) IMPN(RtlEqualUnicodeString, 12)
IMPN(RtlExtendedIntegerMultiply, 12) IMPN(RtlExtendedLargeIntegerDivide, 16) IMPN(RtlExtendedMagicDivide, 20)
IMPN(RtlFillMemory, 12) IMPN(RtlFillMemoryUlong, 12) IMPN(RtlInitAnsiString, 8) IMPN(RtlInitUnicodeString, 8)
IMPN(RtlIntegerToChar, 16) IMPN(RtlIntegerToUnicodeString, 12) IMPN(RtlMapGenericMask, 8)
IMPN(RtlMoveMemory, 12) IMPN(RtlMultiByteToUnicodeN, 20) IMPN(RtlMultiByteToUnicodeSize, 12)
IMPN(RtlNtStatusToDosError, 4) IMPN(RtlTimeFieldsToTime, 8) IMPN(RtlTimeToTimeFields, 8)
IMPN(RtlUnicodeStringToAnsiString, 12) IMPN(RtlUnicodeStringToInteger, 12) IMPN(RtlUnicodeToMultiByteN, 20)
IMPN(RtlUnicodeToMultiByteSize, 12) IMPN(RtlUpcaseUnicodeString, 12) IMPN(RtlUpcaseUnicodeToMultiByteN, 20)
IMPN(RtlUpperString, 8) IMPN(RtlZeroMemory, 8) IMPN(RtlLowerChar, 4) IMPN(RtlUpperChar, 4)
IMPN(RtlUpcaseUnicodeChar, 4) IMPN(RtlDowncaseUnicodeChar, 4) IMP(RtlSnprintf) IMP(RtlSprintf)
IMPN(XcSHAInit, 4) IMPN(XcSHAUpdate, 12) IMPN(XcSHAFinal, 8) IMPN(XcRC4Key, 12) IMPN(XcRC4Crypt, 12)
IMPN(XcHMAC, 28) IMPN(XcPKEncPublic, 12) IMPN(XcPKDecPrivate, 12) IMPN(XcPKGetKeyLen, 4)
IMPN(XcVerifyPKCS1Signature, 12) IMPN(XcModExp, 20) IMPN(XcDESKeyParity, 8) IMPN(XcKeyTable, 12)
IMPN(XcBlockCrypt, 20) IMPN(XcBlockCryptCBC, 28)
IMPN(ExQueryNonVolatileSetting, 20) IMPN(ExQueryPoolBlockSize, 4) IMPN(HalReadSMBusValue, 16)
IMPN(HalReadSMCTrayState, 8) IMPN(MmQueryAddressProtect, 4) IMPN(MmQueryAllocationSize, 4)
IMPN(MmIsAddressValid, 4) IMPN(MmGetPhysicalAddress, 4) IMPN(MmQueryStatistics, 4) IMPN(NtQueryVirtualMemory, 8)
IMPN(NtOpenFile, 24) IMPN(NtCreateFile, 36) IMPN(NtQueryFullAttributesFile, 8) IMPN(NtQueryInformationFile, 20)
IMPN(NtQueryVolumeInformationFile, 20) IMPN(NtQueryDirectoryFile, 40) IMPN(NtReadFile, 32) IMPN(NtWriteFile, 32)
IMPN(NtSetInformationFile, 20) IMPN(NtDeviceIoControlFile, 40) IMPN(NtFsControlFile, 40)
IMPN(NtFlushBuffersFile, 8) IMPN(NtDeleteFile, 4) IMPN(NtOpenSymbolicLinkObject, 8)
IMPN(NtQuerySymbolicLinkObject, 12) IMPN(NtOpenDirectoryObject, 8) IMPN(NtQueryDirectoryObject, 24)
IMPN(IoCreateSymbolicLink, 8) IMPN(IoDeleteSymbolicLink, 4) IMPN(ObReferenceObjectByName, 20)
IMPN(NtQueryEvent, 8) IMPN(NtQueryMutant, 8) IMPN(NtQuerySemaphore, 8) IMPN(NtQueryTimer, 8) IMPN(NtClose, 4)
IMPN(NtDuplicateObject, 12)
IMPN(PsQueryStatistics, 4)

static const Entry k_table[] = {
    E(RtlAnsiStringToUnicodeString, "usn"), E(RtlAppendStringToString, "ss"), E(RtlAppendUnicodeStringToString, "uu"),
    E(RtlAppendUnicodeToString, "uw"), E(RtlCharToInteger, "cnp"), E(RtlCompareMemory, "ppl"),
    E(RtlCompareMemoryUlong, "plx"), E(RtlCompareString, "ssn"), E(RtlCompareUnicodeString, "uun"),
    E(RtlCopyString, "ss"), E(RtlCopyUnicodeString, "uu"), E(RtlCreateUnicodeString, "pw"),
    E(RtlDowncaseUnicodeString, "uun"), E(RtlEqualString, "ssn"), E(RtlEqualUnicodeString, "uun"),
    E(RtlExtendedIntegerMultiply, "xxx"), E(RtlExtendedLargeIntegerDivide, "xxdp"),
    E(RtlExtendedMagicDivide, "xxxxn"), E(RtlFillMemory, "plx"), E(RtlFillMemoryUlong, "plx"),
    E(RtlInitAnsiString, "pc"), E(RtlInitUnicodeString, "pw"), E(RtlIntegerToChar, "xnlp"),
    E(RtlIntegerToUnicodeString, "xnu"), E(RtlMapGenericMask, "pp"), E(RtlMoveMemory, "ppl"),
    E(RtlMultiByteToUnicodeN, "plpcl"), E(RtlMultiByteToUnicodeSize, "pcl"), E(RtlNtStatusToDosError, "x"),
    E(RtlTimeFieldsToTime, "pp"), E(RtlTimeToTimeFields, "pp"), E(RtlUnicodeStringToAnsiString, "sun"),
    E(RtlUnicodeStringToInteger, "unp"), E(RtlUnicodeToMultiByteN, "plpwl"), E(RtlUnicodeToMultiByteSize, "pwl"),
    E(RtlUpcaseUnicodeString, "uun"), E(RtlUpcaseUnicodeToMultiByteN, "plpwl"), E(RtlUpperString, "ss"),
    E(RtlZeroMemory, "pl"), E(RtlLowerChar, "x"), E(RtlUpperChar, "x"), E(RtlUpcaseUnicodeChar, "x"),
    E(RtlDowncaseUnicodeChar, "x"), E(RtlSnprintf, "plfsucwsuc"), E(RtlSprintf, "pfsucwsuc"),
    E(XcSHAInit, "p"), E(XcSHAUpdate, "ppl"), E(XcSHAFinal, "pp"), E(XcRC4Key, "plp"), E(XcRC4Crypt, "plp"),
    E(XcHMAC, "plplplp"), E(XcPKEncPublic, "ppp"), E(XcPKDecPrivate, "ppp"), E(XcPKGetKeyLen, "p"),
    E(XcVerifyPKCS1Signature, "ppp"), E(XcModExp, "ppppk"), E(XcDESKeyParity, "pl"), E(XcKeyTable, "npp"),
    E(XcBlockCrypt, "npppn"), E(XcBlockCryptCBC, "nlpppnp"),
    E(ExQueryNonVolatileSetting, "npplp"), E(ExQueryPoolBlockSize, "p"), E(HalReadSMBusValue, "nnnp"),
    E(HalReadSMCTrayState, "pp"), E(MmQueryAddressProtect, "p"), E(MmQueryAllocationSize, "p"),
    E(MmIsAddressValid, "p"), E(MmGetPhysicalAddress, "p"), E(MmQueryStatistics, "p"), E(NtQueryVirtualMemory, "pp"),
    E(NtOpenFile, "oxapxx"), E(NtCreateFile, "oxappxxxx"), E(NtQueryFullAttributesFile, "ap"),
    E(NtQueryInformationFile, "hppli"), E(NtQueryVolumeInformationFile, "hppli"),
    E(NtQueryDirectoryFile, "hzzzpplisn"), E(NtReadFile, "hzzzpplp"), E(NtWriteFile, "hzzzpplp"),
    E(NtSetInformationFile, "hppli"), E(NtDeviceIoControlFile, "hzzzpxplpl"), E(NtFsControlFile, "hzzzpxplpl"),
    E(NtFlushBuffersFile, "hp"), E(NtDeleteFile, "a"), E(NtOpenSymbolicLinkObject, "oa"),
    E(NtQuerySymbolicLinkObject, "hsp"), E(NtOpenDirectoryObject, "oa"), E(NtQueryDirectoryObject, "hplnpp"),
    E(IoCreateSymbolicLink, "ss"), E(IoDeleteSymbolicLink, "s"), E(ObReferenceObjectByName, "sxzzp"),
    E(NtQueryEvent, "hp"), E(NtQueryMutant, "hp"), E(NtQuerySemaphore, "hp"), E(NtQueryTimer, "hp"),
    E(NtClose, "h"), E(NtDuplicateObject, "hox"), E(PsQueryStatistics, "p"),
};
#define TABLE_COUNT (sizeof k_table / sizeof k_table[0])

/* A format string of conversions and text, each conversion taking one of the plausible arguments. Widths
 * are fixed: one taken from an argument pads the output as far as the number says, on the console too.
 * Every argument is an address of text, since any conversion may meet any argument. */
static ULONG format(void)
{
    static const char *const k_parts[] = {"%s", "%S", "%ws", "%x", "%08lX", "%d", "%u", "%c", "%C", "%p",
                                          "%%", "%o", "%-5.3s", "%I64x", "%hd", "%5c", "text ",
                                          "%#x", "%.3s", "%12d", "%", "%l"};
    char *at = (char *)record(64);
    char *p = at;
    ULONG parts = 1 + pick(3);   /* at most six arguments taken, with a 64-bit conversion in each */
    for (ULONG i = 0; i < parts; i++)
        for (const char *s = k_parts[pick(sizeof k_parts / sizeof k_parts[0])]; *s; s++)
            *p++ = *s;
    *p = 0;
    return (ULONG)at;
}

static ULONG argument(char shape, ULONG *out)
{
    /* now and then another shape of the same kind: a record keeps the fields its reader takes for
     * addresses, a flat buffer stays an address, a length stays small, any other number may become an
     * address; text stays terminated and a format stays one */
    if (pick(8) == 0)
        shape = one_of("su", shape) ? "su"[pick(2)] : shape == 'p' ? "pcw"[pick(3)]
                : one_of("nli", shape) ? "nlz"[pick(3)] : one_of("xhz", shape) ? "pxnhzl"[pick(6)] : shape;
    switch (shape) {
    case 'o': *out = record(4); *(ULONG *)*out = 0; return *out;
    case 'h': return handle();
    case 'n': return pick(8) ? pick(8) : pick(0x100);
    case 'l': return pick(4) ? pick(0x200) : pick(0x4000);
    case 'i': return pick(8) ? 1 + pick(40) : pick(0x100);
    case 'k': return 1 + pick(32);   /* key words: an exponentiation over hundreds of words takes seconds */
    case 'd': return 1 + pick(pick(2) ? 0xFF : 0xFFFFFF);   /* a divisor: zero stops the title, as its divide error does */
    case 'z': return 0;
    case 's': return counted(0);
    case 'u': return counted(1);
    case 'a': return attributes();
    case 'c': { USHORT n; return name_bytes(&n, 0); }
    case 'w': { USHORT n; return name_bytes(&n, 1); }
    case 'f': return format();
    case 'x': return word();
    default: return centre(pick(2) ? 4 : 1);
    }
}

/* Calls fn with n arguments pushed right to left and puts the stack pointer back after, so a caller-pops
 * export takes the same path as a callee-pops one. */
static ULONG call(void *fn, const ULONG *args, ULONG n)
{
    ULONG result;
    __asm__ volatile("movl %%esp, %%edi\n\t"
                     "1:\n\t"
                     "testl %%ecx, %%ecx\n\t"
                     "jz 2f\n\t"
                     "decl %%ecx\n\t"
                     "pushl (%%esi,%%ecx,4)\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "call *%%ebx\n\t"
                     "movl %%edi, %%esp\n\t"
                     : "=a"(result), "+c"(n)
                     : "b"(fn), "S"(args)
                     : "edx", "edi", "memory", "cc");
    return result;
}

int main(void)
{
    ULONG done = 0, raised = 0;
    g_rng = 0x2545F491u;
    for (ULONG round = 0; round < ROUNDS; round++) {
        ULONG *fill = (ULONG *)centre(4);
        for (ULONG i = 0; i < FILL / 4; i++)
            fill[i] = word();
        const Entry *e = &k_table[pick(TABLE_COUNT)];
        g_next_record = (ULONG)g_arena + CENTRE_LO + 4 * pick(0x400);
        ULONG args[MAX_ARGS] = {0}, out = 0, n = 0;
        for (const char *s = e->shape; *s && n < MAX_ARGS; s++)
            args[n++] = argument(*s, &out);
        __try {
            call(*e->fn, args, n);
        } __except (1) {
            raised++;
        }
        if (out && *(ULONG *)out && g_handle_count < MAX_HANDLES)
            g_handles[g_handle_count++] = *(ULONG *)out;
        done++;
    }
    DbgPrint("rounds: %lu of %lu\n", done, (ULONG)ROUNDS);
    (void)raised;
    return 0;
}
