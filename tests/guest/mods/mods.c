/* What a title sees of its mods: the bytes of its program file read through the kernel (from the disc
 * and, for its title update, from the hard disk), a data file, its own code and data in memory, the
 * vertical-blank rate, and values that cheats write. The host test lays mods over it and compares. */
#include "xbox.h"
#include "nv2a/nv2a_regs.h"

#define BUF_SIZE 0x40000u
#define TU "\\Device\\Harddisk0\\Partition1\\TDATA\\4f4d0170\\$u\\default.xbe"

/* Patched in the program file by the test's mods; each begins with an 8-character prefix that only this
 * string holds. */
static const char k_mark[] = "IPSMARK-original";
static const char k_tu[] = "TUMARK-_original";

struct Inner {
    ULONG x, y, z;
};
struct Outer {
    ULONG pad;
    struct Inner *in;
};

/* Cheat targets. */
volatile ULONG g_const = 1, g_flag = 7, g_branch, g_once, g_off;
volatile float g_float = 1.0f;
static struct Inner g_inner;
static struct Outer g_outer = {0, &g_inner};
struct Outer *volatile g_chain = &g_outer;

static KINTERRUPT g_interrupt;
static volatile LONG g_vblanks;

__declspec(noinline) static ULONG code_value(void)
{
    return 0x11111111;
}
static ULONG (*volatile g_code)(void) = code_value;

static BOOLEAN NTAPI isr(PKINTERRUPT interrupt, PVOID context)
{
    if (!(nv_rd(NV_PMC_INTR) & NV_PMC_INTR_PCRTC))
        return FALSE;
    nv_wr(NV_PCRTC_INTR, 1);
    g_vblanks++;
    return TRUE;
}

static void sleep_ms(LONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

static LONG vblanks_in(LONG ms)
{
    LONG start = g_vblanks;
    sleep_ms(ms);
    return g_vblanks - start;
}

/* Reads the file whole and, at the first place holding the marker's first 8 bytes, again 16 bytes on
 * their own; prints both. */
static void show_marker(const char *what, const char *path, const char *marker, UCHAR *buf)
{
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    NTSTATUS st = xbox_open_file(&h, path, GENERIC_READ, FILE_OPEN, 0);
    if (st < 0) {
        DbgPrint("%s: open %x\n", what, st);
        return;
    }
    LARGE_INTEGER at;
    at.QuadPart = 0;
    iosb.Information = 0;
    NtReadFile(h, 0, 0, 0, &iosb, buf, BUF_SIZE, &at);
    ULONG size = (ULONG)iosb.Information, i;
    for (i = 0; i + 16 <= size; i++) {
        ULONG k = 0;
        while (k < 8 && buf[i + k] == (UCHAR)marker[k])
            k++;
        if (k == 8)
            break;
    }
    if (i + 16 > size) {
        DbgPrint("%s: no marker\n", what);
        NtClose(h);
        return;
    }
    char whole[17], part[17];
    memcpy(whole, buf + i, 16);
    whole[16] = 0;
    at.QuadPart = i;
    NtReadFile(h, 0, 0, 0, &iosb, part, 16, &at);
    part[16] = 0;
    DbgPrint("%s: %s %s\n", what, whole, part);
    NtClose(h);
}

static void show_file(const char *path)
{
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    char text[64];
    NTSTATUS st = xbox_open_file(&h, path, GENERIC_READ, FILE_OPEN, 0);
    if (st < 0) {
        DbgPrint("file %s: open %x\n", path, st);
        return;
    }
    iosb.Information = 0;
    NtReadFile(h, 0, 0, 0, &iosb, text, sizeof text - 1, 0);
    text[iosb.Information < sizeof text ? iosb.Information : 0] = 0;
    DbgPrint("file %s: %s\n", path, text);
    NtClose(h);
}

static ULONG float_bits(float f)
{
    ULONG b;
    memcpy(&b, &f, 4);
    return b;
}

static void show_cheats(const char *when)
{
    DbgPrint("cheats %s: const %x branch %x once %x off %x chain %x float %x\n", when, g_const, g_branch, g_once,
             g_off, g_inner.z, float_bits(g_float));
}

int main(void)
{
    DbgPrint("addresses: const %x flag %x branch %x once %x off %x chain %x float %x\n", &g_const, &g_flag,
             &g_branch, &g_once, &g_off, &g_chain, &g_float);
    UCHAR *buf = ExAllocatePool(BUF_SIZE);
    show_marker("disc", "\\Device\\CdRom0\\default.xbe", k_mark, buf);
    show_marker("update", TU, k_tu, buf);
    show_file("\\Device\\CdRom0\\data.bin");
    show_file("\\Device\\CdRom0\\added\\new.txt");
    DbgPrint("memory: %s %x\n", k_mark, g_code());

    KIRQL irql = 0;
    ULONG vector = HalGetInterruptVector(NV2A_LINE, &irql);
    KeInitializeInterrupt(&g_interrupt, isr, NULL, vector, irql, LevelSensitive, FALSE);
    KeConnectInterrupt(&g_interrupt);
    nv_wr(NV_PCRTC_INTR, 1);
    nv_wr(NV_PCRTC_INTR_EN, 1);
    nv_wr(NV_PMC_INTR_EN, 1);
    vblanks_in(100);
    LONG a = vblanks_in(1000), b = vblanks_in(1000), c = vblanks_in(1000);
    DbgPrint("vblanks: %ld %ld %ld in one second each\n", a, b, c);

    show_cheats("first");
    g_const = 1;
    g_once = 9;
    g_flag = 8;
    sleep_ms(200);
    show_cheats("again");
    nv_wr(NV_PMC_INTR_EN, 0);
    KeDisconnectInterrupt(&g_interrupt);
    return 0;
}
