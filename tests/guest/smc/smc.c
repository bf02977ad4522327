/* Code that the program writes into data buffers, calls, changes and calls again: each line gives the
 * results before and after the change, which must be those of the new bytes. An immediate, a loop's body
 * and count, an instruction that straddles two pages with only its last byte changed, data written again
 * and again into the page that holds the code, code that another thread changes, and code that file
 * reads land in a buffer, in place and through the reader thread. */
#include "xbox.h"

#define PAGE 4096
#define PAGE_EXECUTE_READWRITE 0x40
#define FILE_DIRECTORY_FILE 0x1
#define FILE_OPEN_IF 3
#define BIG_READ 0x10000  /* read through the reader thread: a synchronous read of 32 KiB or more */
#define BIG_AT 0x9000     /* where the big read lands code */

typedef ULONG(__cdecl *code_fn)(void);

static const UCHAR k_mov_ret[] = {0xB8, 0x11, 0x11, 0x11, 0x11, 0xC3}; /* mov eax, 0x11111111; ret */
/* xor eax, eax; mov ecx, n; l: add eax, 3; dec ecx; jnz l; ret */
static const UCHAR k_loop[] = {0x31, 0xC0, 0xB9, 0, 0, 0, 0, 0x83, 0xC0, 0x03, 0x49, 0x75, 0xFA, 0xC3};

static UCHAR *alloc_pages(ULONG n)
{
    PVOID base = 0;
    SIZE_T size = n * PAGE;
    if (NtAllocateVirtualMemory(&base, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE) != 0)
        return 0;
    return base;
}

/* Stores through a volatile pointer: the compiler may not drop or merge them. */
static void put(UCHAR *at, const UCHAR *bytes, ULONG n)
{
    volatile UCHAR *d = at;
    for (ULONG i = 0; i < n; i++)
        d[i] = bytes[i];
}

static void put32(UCHAR *at, ULONG v)
{
    UCHAR b[4] = {(UCHAR)v, (UCHAR)(v >> 8), (UCHAR)(v >> 16), (UCHAR)(v >> 24)};
    put(at, b, 4);
}

static ULONG call(UCHAR *code)
{
    return ((code_fn)code)();
}

static void immediate(void)
{
    UCHAR *code = alloc_pages(1);
    put(code, k_mov_ret, sizeof k_mov_ret);
    ULONG a = call(code);
    put32(code + 1, 0x22222222);
    ULONG b = call(code);
    DbgPrint("immediate: %08x %08x\n", a, b);
    /* Rewritten every round: the page soon checks its bytes instead of faulting. */
    ULONG sum = 0;
    for (ULONG i = 0; i < 10; i++) {
        put32(code + 1, 3 * i);
        sum += call(code);
    }
    DbgPrint("immediate, 10 rewrites: %u\n", sum);
}

static void loop(void)
{
    UCHAR *code = alloc_pages(1);
    put(code, k_loop, sizeof k_loop);
    put32(code + 3, 10);
    LONG a = (LONG)call(code);
    code[8] = 0xE8; /* add eax, 3 -> sub eax, 3 */
    put32(code + 3, 5);
    LONG b = (LONG)call(code);
    DbgPrint("loop: %d %d\n", a, b);
}

static void straddle(void)
{
    UCHAR *two = alloc_pages(2);
    UCHAR *at = two + PAGE - 4; /* mov eax, imm32: opcode and three bytes here, the last on the next page */
    static const UCHAR mov[] = {0xB8, 0x11, 0x22, 0x33, 0x44, 0xC3};
    put(at, mov, sizeof mov);
    ULONG a = call(at);
    UCHAR high = 0x99;
    put(two + PAGE, &high, 1);
    ULONG b = call(at);
    DbgPrint("straddle: %08x %08x\n", a, b);
}

static void data_page(void)
{
    UCHAR *page = alloc_pages(1);
    volatile ULONG *data = (volatile ULONG *)(page + PAGE / 2);
    UCHAR code[] = {0xA1, 0, 0, 0, 0, 0x83, 0xC0, 0x00, 0xC3}; /* mov eax, [data]; add eax, 0; ret */
    ULONG addr = (ULONG)data;
    for (int i = 0; i < 4; i++)
        code[1 + i] = (UCHAR)(addr >> (8 * i));
    put(page, code, sizeof code);
    ULONG sum = 0;
    for (ULONG i = 1; i <= 1000; i++) {
        *data = i;
        if (i == 501) /* long after the page stopped faulting: add eax, 1 */
            page[7] = 1;
        sum += call(page);
    }
    DbgPrint("data page: %u\n", sum);
}

static KEVENT g_go, g_done;
static UCHAR *g_shared;

static VOID NTAPI rewriter(PVOID context)
{
    KeWaitForSingleObject(&g_go, Executive, KernelMode, FALSE, NULL);
    put32(g_shared + 1, 0x33333333);
    KeSetEvent(&g_done, 0, FALSE);
    PsTerminateSystemThread(0);
}

static void thread(void)
{
    g_shared = alloc_pages(1);
    put(g_shared, k_mov_ret, sizeof k_mov_ret);
    KeInitializeEvent(&g_go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g_done, SynchronizationEvent, FALSE);
    ULONG a = call(g_shared);
    HANDLE h;
    if (PsCreateSystemThreadEx(&h, 0, 0, 0, NULL, rewriter, NULL, FALSE, FALSE, NULL) != 0) {
        DbgPrint("thread: no thread\n");
        return;
    }
    KeSetEvent(&g_go, 0, FALSE);
    KeWaitForSingleObject(&g_done, Executive, KernelMode, FALSE, NULL);
    ULONG b = call(g_shared);
    NtWaitForSingleObject(h, FALSE, NULL);
    NtClose(h);
    DbgPrint("thread: %08x %08x\n", a, b);
}

static void file_read(void)
{
    HANDLE dir, f;
    IO_STATUS_BLOCK iosb;
    UCHAR *image = alloc_pages(BIG_READ / PAGE);
    UCHAR *buf = alloc_pages(BIG_READ / PAGE);
    put(image, k_mov_ret, sizeof k_mov_ret);
    put32(image + 1, 0x55555555);
    put(image + BIG_AT, k_mov_ret, sizeof k_mov_ret);
    put32(image + BIG_AT + 1, 0x66666666);
    xbox_open_file(&dir, "\\Device\\Harddisk0\\Partition1\\UDATA", GENERIC_READ, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    NtClose(dir);
    NTSTATUS st = xbox_open_file(&f, "\\Device\\Harddisk0\\Partition1\\UDATA\\code.bin", GENERIC_READ | GENERIC_WRITE,
                            FILE_OVERWRITE_IF, 0);
    if (st != 0) {
        DbgPrint("file read: open %x\n", st);
        return;
    }
    LARGE_INTEGER zero = {0};
    NtWriteFile(f, 0, 0, 0, &iosb, image, BIG_READ, &zero);

    /* In place: a few bytes over code that ran. */
    put(buf, k_mov_ret, sizeof k_mov_ret);
    ULONG a0 = call(buf);
    NtReadFile(f, 0, 0, 0, &iosb, buf, sizeof k_mov_ret, &zero);
    ULONG a = call(buf);
    /* Through the reader thread: the whole file, landing code at BIG_AT over code that ran. */
    put(buf + BIG_AT, k_mov_ret, sizeof k_mov_ret);
    ULONG b0 = call(buf + BIG_AT);
    st = NtReadFile(f, 0, 0, 0, &iosb, buf, BIG_READ, &zero);
    ULONG b = call(buf + BIG_AT);
    NtClose(f);
    DbgPrint("file read: %08x %08x, %08x %08x (%x %x)\n", a0, a, b0, b, st, iosb.Information);
}

int main(void)
{
    immediate();
    loop();
    straddle();
    data_page();
    thread();
    file_read();
    return 0;
}
