/* The exports that the kernel image serves with guest-code fast paths, each over a table of edge cases,
 * called through a probe that also records what the call left in the registers. The same program runs
 * with the fast paths and without them (every call then reaches the kernel's handler): the lines must
 * agree. Each export gets "name right/cases hash": a case is right when its results and the memory it
 * changed are the expected ones and the call kept EBX, ESI, EDI, EBP and ECX, popped what its convention
 * says and returned with the direction flag clear; the hash is over the results. The debug output takes
 * only 20 lines a second, so two exports share a line. */
#include "thread_start.h"
#include "xbox.h"

/* One probed call: the entry, ECX, EDX and up to three stack words in; the registers after it out. */
typedef struct Call {
    PVOID fn;
    ULONG ecx, edx, nargs, args[3];
    ULONG eax, ecx_out, edx_out, ebx, esi, edi, esp_moved, eflags, esp;
} Call;
_Static_assert(__builtin_offsetof(Call, eax) == 28 && __builtin_offsetof(Call, esp) == 60, "Call layout");

#define SENT_EBX 0xB1B2B3B4u
#define SENT_ESI 0x51525354u
#define SENT_EDI 0xD1D2D3D4u
#define SENT_ECX 0xC1C2C3C4u   /* ECX and EDX of calls that take no register argument */
#define SENT_EDX 0xEDEDEDEDu
#define EFLAGS_DF 0x400u

void call_export(Call *c);

/* The record stays in EBP across the call, so a call that loses EBP crashes the program. ESP is compared
 * with its value before the arguments were pushed: the callee pops them (all these exports are stdcall
 * or fastcall). */
__asm__(".intel_syntax noprefix\n"
        ".text\n"
        ".globl _call_export\n"
        "_call_export:\n"
        "    push ebp\n"
        "    push ebx\n"
        "    push esi\n"
        "    push edi\n"
        "    mov ebp, [esp + 20]\n"
        "    mov [ebp + 60], esp\n"
        "    mov ecx, [ebp + 12]\n"
        "1:  jecxz 2f\n"
        "    push dword ptr [ebp + 12 + 4 * ecx]\n"
        "    dec ecx\n"
        "    jmp 1b\n"
        "2:  mov ebx, 0xB1B2B3B4\n"
        "    mov esi, 0x51525354\n"
        "    mov edi, 0xD1D2D3D4\n"
        "    mov ecx, [ebp + 4]\n"
        "    mov edx, [ebp + 8]\n"
        "    call dword ptr [ebp]\n"
        "    mov [ebp + 28], eax\n"
        "    mov [ebp + 32], ecx\n"
        "    mov [ebp + 36], edx\n"
        "    mov [ebp + 40], ebx\n"
        "    mov [ebp + 44], esi\n"
        "    mov [ebp + 48], edi\n"
        "    mov eax, esp\n"
        "    sub eax, [ebp + 60]\n"
        "    mov [ebp + 52], eax\n"
        "    pushfd\n"
        "    pop dword ptr [ebp + 56]\n"
        "    mov esp, [ebp + 60]\n"
        "    pop edi\n"
        "    pop esi\n"
        "    pop ebx\n"
        "    pop ebp\n"
        "    ret\n"
        ".att_syntax\n");

typedef struct Tally {
    const char *name;
    ULONG right, cases, hash;
} Tally;

static Tally g_tally[20];
static ULONG g_ntally;
static Tally *g_cur;

static void begin(const char *name)
{
    g_cur = &g_tally[g_ntally++];
    g_cur->name = name;
    g_cur->hash = 2166136261u;
}

static void mix(ULONG v)
{
    for (int i = 0; i < 4; i++, v >>= 8)
        g_cur->hash = (g_cur->hash ^ (v & 0xFF)) * 16777619u;
}

static int kept(const Call *c)
{
    return c->ebx == SENT_EBX && c->esi == SENT_ESI && c->edi == SENT_EDI && c->ecx_out == c->ecx &&
           c->esp_moved == 0 && !(c->eflags & EFLAGS_DF);
}

static void verdict(const Call *c, int right)
{
    g_cur->cases++;
    g_cur->right += right && kept(c);
}

/* By value: a call may wait while another thread makes calls of its own. */
static Call call(PVOID fn, ULONG ecx, ULONG edx, ULONG nargs, ULONG a0, ULONG a1, ULONG a2)
{
    Call c = {fn, ecx, edx, nargs, {a0, a1, a2}};
    call_export(&c);
    return c;
}

/* Stdcall exports: the registers carry sentinels. */
#define CALL0(fn) call((PVOID)(fn), SENT_ECX, SENT_EDX, 0, 0, 0, 0)
#define CALL1(fn, a) call((PVOID)(fn), SENT_ECX, SENT_EDX, 1, (ULONG)(a), 0, 0)
#define CALL2(fn, a, b) call((PVOID)(fn), SENT_ECX, SENT_EDX, 2, (ULONG)(a), (ULONG)(b), 0)
#define CALL3(fn, a, b, c) call((PVOID)(fn), SENT_ECX, SENT_EDX, 3, (ULONG)(a), (ULONG)(b), (ULONG)(c))

/* The IRQL and the current thread as title code reads them, through FS. */
static ULONG irql(void)
{
    UCHAR v;
    __asm__ volatile("movb %%fs:0x24, %0" : "=q"(v) : : "memory");
    return v;
}

static void set_irql(ULONG v)
{
    __asm__ volatile("movb %0, %%fs:0x24" : : "q"((UCHAR)v) : "memory");
}

static ULONG kpcr_thread(void)
{
    ULONG v;
    __asm__ volatile("movl %%fs:0x28, %0" : "=r"(v) : : "memory");
    return v;
}

/* ---- IRQL */

static void irql_cases(void)
{
    static const struct {
        UCHAR from;
        ULONG cl;   /* only CL counts */
        UCHAR to;
    } raise[] = {{0, 2, 2}, {2, 0xFFFFFF1C, 28}, {28, 31, 31}, {31, 0x100, 0}, {1, 1, 1}},
      lower[] = {{2, 0, 0}, {28, 2, 2}, {31, 0xFFFFFF00, 0}, {2, 1, 1}, {0, 5, 5}};
    begin("KfRaiseIrql");
    for (ULONG i = 0; i < sizeof raise / sizeof raise[0]; i++) {
        set_irql(raise[i].from);
        Call c = call((PVOID)KfRaiseIrql, raise[i].cl, SENT_EDX, 0, 0, 0, 0);
        ULONG now = irql();
        set_irql(0);
        mix(c.eax);
        mix(now);
        verdict(&c, c.eax == raise[i].from && now == raise[i].to);
    }
    begin("KfLowerIrql");
    for (ULONG i = 0; i < sizeof lower / sizeof lower[0]; i++) {
        set_irql(lower[i].from);
        Call c = call((PVOID)KfLowerIrql, lower[i].cl, SENT_EDX, 0, 0, 0, 0);
        ULONG now = irql();
        set_irql(0);
        mix(now);
        verdict(&c, now == lower[i].to);
    }

    static const UCHAR levels[] = {0, 1, 2, 28, 31};
    static const struct {
        const char *name;
        UCHAR to;   /* 0: reads only */
    } fixed[] = {{"KeRaiseIrqlToDpcLevel", 2}, {"KeRaiseIrqlToSynchLevel", 28}, {"KeGetCurrentIrql", 0}};
    PVOID fns[] = {(PVOID)KeRaiseIrqlToDpcLevel, (PVOID)KeRaiseIrqlToSynchLevel, (PVOID)KeGetCurrentIrql};
    for (ULONG f = 0; f < 3; f++) {
        begin(fixed[f].name);
        for (ULONG i = 0; i < sizeof levels; i++) {
            set_irql(levels[i]);
            Call c = CALL0(fns[f]);
            ULONG now = irql();
            set_irql(0);
            mix(c.eax);
            mix(now);
            verdict(&c, c.eax == levels[i] && now == (fixed[f].to ? fixed[f].to : levels[i]));
        }
    }
}

/* ---- interlocked: the target word sits between two guards */

static volatile LONG g_words[3];

static void interlocked_cases(void)
{
    enum { INC, DEC, XCHG, XADD, CMPXCHG };
    static const char *const names[] = {"InterlockedIncrement", "InterlockedDecrement", "InterlockedExchange",
                                        "InterlockedExchangeAdd", "InterlockedCompareExchange"};
    PVOID fns[] = {(PVOID)InterlockedIncrement, (PVOID)InterlockedDecrement, (PVOID)InterlockedExchange,
                   (PVOID)InterlockedExchangeAdd, (PVOID)InterlockedCompareExchange};
    static const struct {
        ULONG op, before, edx, comparand, result, after;
    } rows[] = {
        {INC, 5, 0, 0, 6, 6},
        {INC, 0xFFFFFFFF, 0, 0, 0, 0},
        {INC, 0x7FFFFFFF, 0, 0, 0x80000000, 0x80000000},
        {INC, 0xFFFFFFFE, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {DEC, 1, 0, 0, 0, 0},
        {DEC, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {DEC, 0x80000000, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF},
        {XCHG, 7, 9, 0, 7, 9},
        {XCHG, 0x80000000, 0xFFFFFFFF, 0, 0x80000000, 0xFFFFFFFF},
        {XCHG, 3, 3, 0, 3, 3},
        {XADD, 10, 0xFFFFFFFD, 0, 10, 7},
        {XADD, 0xFFFFFFFF, 2, 0, 0xFFFFFFFF, 1},
        {XADD, 0x7FFFFFFF, 1, 0, 0x7FFFFFFF, 0x80000000},
        {XADD, 5, 0, 0, 5, 5},
        {CMPXCHG, 4, 8, 4, 4, 8},
        {CMPXCHG, 4, 8, 5, 4, 4},   /* no match: nothing written */
        {CMPXCHG, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
        {CMPXCHG, 0, 0, 0, 0, 0},
        {CMPXCHG, 1, 2, 0x80000001, 1, 1},
    };
    for (ULONG op = INC; op <= CMPXCHG; op++) {
        begin(names[op]);
        for (ULONG i = 0; i < sizeof rows / sizeof rows[0]; i++) {
            if (rows[i].op != op)
                continue;
            g_words[0] = 0x5A5A5A5A;
            g_words[1] = (LONG)rows[i].before;
            g_words[2] = (LONG)0xA5A5A5A5;
            /* The exchange value goes in EDX even where the export takes none: it must not matter. */
            Call c = call(fns[op], (ULONG)&g_words[1], rows[i].edx, op == CMPXCHG, rows[i].comparand, 0, 0);
            mix(c.eax);
            mix((ULONG)g_words[1]);
            verdict(&c, c.eax == rows[i].result && (ULONG)g_words[1] == rows[i].after && g_words[0] == 0x5A5A5A5A &&
                           g_words[2] == (LONG)0xA5A5A5A5);
        }
    }
}

/* ---- characters: every byte, with junk above the byte in the argument word */

static void char_cases(void)
{
    begin("RtlLowerChar");
    for (ULONG ch = 0; ch < 256; ch++) {
        Call c = CALL1(RtlLowerChar, 0xA5A5A500u | ch);
        mix(c.eax);
        verdict(&c, c.eax == (ch >= 'A' && ch <= 'Z' ? ch + 0x20 : ch));
    }
    begin("RtlUpperChar");
    for (ULONG ch = 0; ch < 256; ch++) {
        Call c = CALL1(RtlUpperChar, 0x5A5A5A00u | ch);
        mix(c.eax);
        verdict(&c, c.eax == (ch >= 'a' && ch <= 'z' ? ch - 0x20 : ch));
    }
}

/* ---- blocks: the export works on g_buf, the expected bytes are built in g_want by plain loops */

#define BUF 64
static UCHAR g_buf[BUF], g_want[BUF];
static const ULONG k_lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 31};
#define NLENGTHS (sizeof k_lengths / sizeof k_lengths[0])

static void prime(void)
{
    for (ULONG i = 0; i < BUF; i++)
        g_buf[i] = g_want[i] = (UCHAR)(i * 7 + 1);
}

/* Compares the whole buffer (so bytes outside the range count too) and mixes it into the hash. */
static int buffer_right(void)
{
    int same = 1;
    for (ULONG i = 0; i < BUF; i++) {
        same &= g_buf[i] == g_want[i];
        if (i % 4 == 0)
            mix(*(ULONG *)&g_buf[i]);
    }
    return same;
}

static void fill_want(ULONG at, ULONG len, UCHAR byte)
{
    for (ULONG i = 0; i < len; i++)
        g_want[at + i] = byte;
}

static void block_cases(void)
{
    begin("RtlZeroMemory");
    for (ULONG off = 0; off < 4; off++)
        for (ULONG l = 0; l < NLENGTHS; l++) {
            prime();
            fill_want(16 + off, k_lengths[l], 0);
            Call c = CALL2(RtlZeroMemory, &g_buf[16 + off], k_lengths[l]);
            verdict(&c, buffer_right());
        }

    static const ULONG fills[] = {0x5A, 0xFFFFFF00, 0x123456FF};   /* only the low byte counts */
    begin("RtlFillMemory");
    for (ULONG f = 0; f < 3; f++)
        for (ULONG off = 0; off < 4; off++)
            for (ULONG l = 0; l < NLENGTHS; l++) {
                prime();
                fill_want(16 + off, k_lengths[l], (UCHAR)fills[f]);
                Call c = CALL3(RtlFillMemory, &g_buf[16 + off], k_lengths[l], fills[f]);
                verdict(&c, buffer_right());
            }

    /* Whole words only: a length that is no multiple of 4 leaves the tail alone. */
    begin("RtlFillMemoryUlong");
    for (ULONG off = 0; off < 4; off += 2)
        for (ULONG l = 0; l < NLENGTHS; l++) {
            prime();
            for (ULONG i = 0; i < k_lengths[l] / 4 * 4; i++)
                g_want[16 + off + i] = (UCHAR)(0x11223344u >> (8 * (i % 4)));
            Call c = CALL3(RtlFillMemoryUlong, &g_buf[16 + off], k_lengths[l], 0x11223344);
            verdict(&c, buffer_right());
        }

    /* Overlaps both ways, touching and apart; the source is at 16. */
    static const ULONG dsts[] = {8, 13, 15, 16, 17, 19, 20, 27, 40};
    begin("RtlMoveMemory");
    for (ULONG d = 0; d < sizeof dsts / sizeof dsts[0]; d++)
        for (ULONG l = 0; l < NLENGTHS - 1; l++) {
            UCHAR tmp[BUF];
            prime();
            for (ULONG i = 0; i < k_lengths[l]; i++)
                tmp[i] = g_want[16 + i];
            for (ULONG i = 0; i < k_lengths[l]; i++)
                g_want[dsts[d] + i] = tmp[i];
            Call c = CALL3(RtlMoveMemory, &g_buf[dsts[d]], &g_buf[16], k_lengths[l]);
            verdict(&c, buffer_right());
        }

    /* The first differing byte at each place in and past the range; both blocks at several alignments. */
    static const ULONG diffs[] = {0, 1, 3, 4, 12, 30, 40};
    begin("RtlCompareMemory");
    for (ULONG off = 0; off < 4; off += 3)
        for (ULONG l = 0; l < NLENGTHS; l++)
            for (ULONG p = 0; p < sizeof diffs / sizeof diffs[0]; p++) {
                prime();
                g_want[8 + diffs[p]] ^= 0x80;
                ULONG len = k_lengths[l], expect = diffs[p] < len ? diffs[p] : len;
                Call c = CALL3(RtlCompareMemory, &g_buf[8 + off], &g_want[8 + off], len);
                if (off)   /* the blocks shifted by 3: the difference too */
                    expect = diffs[p] >= 3 && diffs[p] - 3 < len ? diffs[p] - 3 : len;
                mix(c.eax);
                verdict(&c, c.eax == expect);
            }
}

/* ---- critical sections: recursion in one thread, then a more important thread that waits for the
 * section and gets it handed over at main's last leave */

static RTL_CRITICAL_SECTION g_cs;
static ULONG g_main_thread, g_worker_thread;
static Tally *g_enter, *g_leave, *g_thread;

/* The section's state as numbers: owner 0 none, 1 main, 2 the worker, 3 anything else. */
static void cs_is(Tally *t, Call c, LONG lock, LONG recursion, ULONG owner)
{
    ULONG who = g_cs.OwningThread == 0                         ? 0
                : (ULONG)g_cs.OwningThread == g_main_thread   ? 1
                : (ULONG)g_cs.OwningThread == g_worker_thread ? 2
                                                               : 3;
    g_cur = t;
    mix((ULONG)g_cs.LockCount);
    mix((ULONG)g_cs.RecursionCount);
    mix(who);
    verdict(&c, g_cs.LockCount == lock && g_cs.RecursionCount == recursion && who == owner);
}

static void NTAPI worker(PVOID context)
{
    Call c = CALL0(KeGetCurrentThread);
    g_worker_thread = c.eax;
    g_cur = g_thread;
    mix(c.eax != g_main_thread);
    verdict(&c, c.eax == kpcr_thread() && c.eax != 0 && c.eax != g_main_thread);
    cs_is(g_enter, CALL1(RtlEnterCriticalSection, &g_cs), 0, 1, 2);   /* waits for main */
    cs_is(g_leave, CALL1(RtlLeaveCriticalSection, &g_cs), -1, 0, 0);
}

static void critsec_cases(void)
{
    begin("KeGetCurrentThread");
    g_thread = g_cur;
    Call c = CALL0(KeGetCurrentThread);
    g_main_thread = c.eax;
    mix(c.eax != 0);
    verdict(&c, c.eax == kpcr_thread() && c.eax != 0);
    begin("RtlEnterCriticalSection");
    g_enter = g_cur;
    begin("RtlLeaveCriticalSection");
    g_leave = g_cur;

    RtlInitializeCriticalSection(&g_cs);
    cs_is(g_enter, CALL1(RtlEnterCriticalSection, &g_cs), 0, 1, 1);
    cs_is(g_enter, CALL1(RtlEnterCriticalSection, &g_cs), 1, 2, 1);
    cs_is(g_leave, CALL1(RtlLeaveCriticalSection, &g_cs), 0, 1, 1);

    HANDLE thread = start_thread(worker, 9);   /* the worker runs at once and waits for the section */
    c = CALL1(RtlLeaveCriticalSection, &g_cs);
    finish_thread(thread);
    cs_is(g_leave, c, -1, 0, 0);

    cs_is(g_enter, CALL1(RtlEnterCriticalSection, &g_cs), 0, 1, 1);
    cs_is(g_leave, CALL1(RtlLeaveCriticalSection, &g_cs), -1, 0, 0);
}

int main(void)
{
    irql_cases();
    interlocked_cases();
    char_cases();
    block_cases();
    critsec_cases();
    for (ULONG i = 0; i < g_ntally; i += 2) {
        const Tally *a = &g_tally[i], *b = &g_tally[i + 1];
        DbgPrint("%s %u/%u %08x; %s %u/%u %08x\n", a->name, a->right, a->cases, a->hash, b->name, b->right,
                 b->cases, b->hash);
    }
    return 0;
}
