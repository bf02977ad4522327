/* The memory manager under a title that allocates, commits, decommits, protects, queries and frees in
 * any order and size: virtual reservations (anywhere, at a hint, top down), commits and decommits of
 * parts, protection changes, contiguous blocks with bounds and alignments, pool blocks and system memory,
 * and frees a title gets wrong (a second release, a base inside a region). After every call the program
 * checks what the console guarantees (granularity, bounds, what a query reports, that committed
 * read-write memory keeps a word), and at the end, with everything freed, that the memory statistics are
 * back where they started. Each fault is one line; the program ends with "rounds: N, faults: 0" and
 * "memory: as at the start". */
#include "sdk/rng.h"
#include "xbox.h"

/* Runs random memory calls against a table of live regions and checks each result. Every round
   draws one operation; the allocating ones add a region to the table, and the others draw their
   targets from it or from a short list of bases released earlier. A refused allocation, commit or
   decommit is a normal outcome, while a wrong success, a bad range or a lost word counts as a
   fault. The table is emptied before the closing statistics are read, so anything still held shows
   up as a difference. */
#define ROUNDS 4000u
#define REGIONS 48
#define MEM_TOP_DOWN 0x100000
#define PAGE_NOACCESS 0x01
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI ULONG NTAPI ExQueryPoolBlockSize(PVOID PoolBlock);
NTKERNELAPI PVOID NTAPI MmAllocateSystemMemory(SIZE_T NumberOfBytes, ULONG Protect);
NTKERNELAPI ULONG NTAPI MmFreeSystemMemory(PVOID BaseAddress, SIZE_T NumberOfBytes);

enum { VIRTUAL, CONTIGUOUS, POOL, SYSTEM };

typedef struct {
    ULONG base, size, kind;
} Region;

/* The first g_count entries are live, in no particular order. */
static Region g_regions[REGIONS];
static ULONG g_count, g_faults, g_round;
static ULONG g_released[8];   /* bases released before: freed again now and then */

static void fault(const char *what, ULONG a, ULONG b)
{
    /* Counts every fault but prints only the first 20, so the total at the end can exceed the
       lines shown. */
    if (g_faults++ < 20)
        DbgPrint("fault in round %lu: %s %08lx %08lx\n", g_round, what, a, b);
}

static ULONG size_of_kind(void)
{
    /* Drawing the exponent first favours small sizes: 12 bits gives 1 to 4096 bytes, 22 bits up to
       4 MiB. */
    ULONG bits = pick(23);   /* up to 4 MiB, most of them small */
    return 1 + pick(1u << bits);
}

static ULONG protection(void)
{
    /* PAGE_READWRITE stands twice to be drawn more often, since only read-write memory is touched.
       Callers cope with a refusal, so an entry need not be acceptable to the kernel. */
    static const ULONG k_protect[] = {PAGE_READWRITE, PAGE_READWRITE, PAGE_READONLY, PAGE_NOACCESS,
                                      PAGE_EXECUTE_READWRITE, PAGE_READWRITE | PAGE_NOCACHE,
                                      PAGE_READWRITE | PAGE_WRITECOMBINE, 0, 0x1234};
    return k_protect[pick(sizeof k_protect / sizeof k_protect[0])];
}

/* A word written and read back through committed read-write memory must come back. */
static void touch(ULONG at, const char *what)
{
    /* Rounding down to a word boundary keeps all four bytes in the page of the given address: an
       offset of 0xFFF becomes 0xFFC. */
    volatile ULONG *word = (volatile ULONG *)(at & ~3u);
    ULONG value = rnd();
    /* An access that faults is counted like a wrong value, with 0xFFFFFFFF in its place, and the
       run goes on. */
    __try {
        *word = value;
        if (*word != value)
            fault(what, at, value);
    } __except (1) {
        fault(what, at, 0xFFFFFFFFu);
    }
}

static void keep(ULONG base, ULONG size, ULONG kind)
{
    if (g_count < REGIONS) {
        g_regions[g_count].base = base;
        g_regions[g_count].size = size;
        g_regions[g_count].kind = kind;
        g_count++;
        return;
    }
    fault("no room to keep a region", base, size);
}

static void forget(ULONG i)
{
    /* The base has to be saved before the last entry overwrites this slot. After the call a Region
       pointer to the slot shows another region or a dead entry. */
    g_released[pick(8)] = g_regions[i].base;
    g_regions[i] = g_regions[--g_count];
}

static int pick_region(ULONG kind, ULONG *index)
{
    if (!g_count)
        return 0;
    /* Eight random tries, not a search: 0 can come back although a region of that kind exists, and
       the caller then skips its turn. The index is written only on success. */
    for (ULONG tries = 0; tries < 8; tries++) {
        ULONG i = pick(g_count);
        if (g_regions[i].kind == kind) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

static void reserve(void)
{
    PVOID base = NULL;
    SIZE_T size = size_of_kind();
    ULONG type = MEM_RESERVE | (pick(2) ? MEM_COMMIT : 0) | (pick(4) ? 0 : MEM_TOP_DOWN);
    /* The call writes the rounded size back, so the requested one is kept for the check. */
    ULONG asked = size, protect = protection();
    /* Slot 0 stays zero until a release lands there, which holds hints back until then. Another
       slot that is still zero gives NULL, which means no hint. */
    if (pick(4) == 0 && g_released[0])
        base = (PVOID)g_released[pick(8)];   /* a hint where a region was */
    if (NtAllocateVirtualMemory(&base, 0, &size, type, protect) != 0)
        return;
    ULONG b = (ULONG)base;
    /* Bases fall on 64 KiB and sizes on 4 KiB: a request for 0x1801 bytes should come back as
       0x2000. */
    if (b % 0x10000 || size % 0x1000 || size < asked)
        fault("a reservation off its granularity", b, size);
    keep(b, size, VIRTUAL);
    /* The low byte holds the access right and higher bits such as PAGE_NOCACHE modify it, so
       masking lets cached and uncached read-write memory both be touched. */
    if ((type & MEM_COMMIT) && (protect & 0xFF) == PAGE_READWRITE)
        touch(b + pick(size), "a committed word");
}

static void commit_or_decommit(int commit)
{
    ULONG i;
    if (!pick_region(VIRTUAL, &i))
        return;
    Region *r = &g_regions[i];
    /* Start and length are drawn separately, so the range may run past the region's end. The
       kernel may refuse that; if it accepts, the range it reports must still lie inside. */
    PVOID at = (PVOID)(r->base + pick(r->size));
    SIZE_T len = 1 + pick(pick(2) ? 0x3000 : r->size);
    ULONG protect = protection();
    NTSTATUS st = commit ? NtAllocateVirtualMemory(&at, 0, &len, MEM_COMMIT, protect)
                         : NtFreeVirtualMemory(&at, &len, MEM_DECOMMIT);
    if (st != 0)
        return;
    /* Both values are read after the call, when they hold the page-rounded range and no longer the
       drawn one. */
    ULONG a = (ULONG)at;
    if (a % 0x1000 || len % 0x1000 || a < r->base || a + len > r->base + r->size)
        fault(commit ? "a commit outside its region" : "a decommit outside its region", a, len);
    else if (commit && (protect & 0xFF) == PAGE_READWRITE)
        touch(a + pick(len), "a word of a commit");
}

static void protect_part(void)
{
    ULONG i, old = 0;
    if (!pick_region(VIRTUAL, &i))
        return;
    Region *r = &g_regions[i];
    PVOID at = (PVOID)(r->base + pick(r->size));
    SIZE_T len = 1 + pick(0x4000);
    /* The status is ignored because the range may cover uncommitted pages or leave the region. The
       table records no protection either; query() asks the kernel for the current one. */
    NtProtectVirtualMemory(&at, &len, protection(), &old);
}

static void query(void)
{
    ULONG i;
    if (!g_count)
        return;
    i = pick(g_count);
    Region *r = &g_regions[i];
    if (r->kind != VIRTUAL)
        return;
    ULONG addr = r->base + pick(r->size);
    MEMORY_BASIC_INFORMATION mbi;
    if (NtQueryVirtualMemory((PVOID)addr, &mbi) != 0) {
        fault("a query of a region refused", addr, r->base);
        return;
    }
    ULONG from = (ULONG)mbi.BaseAddress;
    /* The run must belong to this reservation, contain the address and end within the region. For
       an address at base + 0x2345, a run of 0x1000 bytes from base + 0x2000 passes. */
    if ((ULONG)mbi.AllocationBase != r->base || from > addr || from + mbi.RegionSize <= addr ||
        from + mbi.RegionSize > r->base + r->size)
        fault("a query's run", addr, from);
    /* Commits and protections are not tracked here, so the kernel's own answer decides whether the
       word may be written. */
    if (mbi.State == MEM_COMMIT && (mbi.Protect & 0xFF) == PAGE_READWRITE)
        touch(addr, "a word of a committed run");
}

static void release(void)
{
    ULONG i;
    if (!g_count)
        return;
    i = pick(g_count);
    Region *r = &g_regions[i];
    switch (r->kind) {
    case VIRTUAL: {
        /* One time in eight the base is a page too high. It is then off the 64 KiB grid and cannot
           be the base of a reservation, so the kernel has to refuse it. */
        PVOID base = (PVOID)(r->base + (pick(8) ? 0 : 0x1000));
        SIZE_T size = 0;
        NTSTATUS st = NtFreeVirtualMemory(&base, &size, MEM_RELEASE);
        if (base != (PVOID)r->base) {
            if (st == 0)
                fault("a release from inside a region", r->base, (ULONG)base);
            /* The region is still live and stays in the table for a later release. */
            return;
        }
        if (st != 0) {
            fault("a release refused", r->base, st);
            return;
        }
        break;
    }
    case CONTIGUOUS: MmFreeContiguousMemory((PVOID)r->base); break;
    case POOL: ExFreePool((PVOID)r->base); break;
    /* System memory is freed with the size it was requested with, which is why keep() stores
       sizes; the other kinds are freed by base alone. */
    default: MmFreeSystemMemory((PVOID)r->base, r->size); break;
    }
    forget(i);
}

static void release_again(void)
{
    PVOID base = (PVOID)g_released[pick(8)];
    SIZE_T size = 0;
    /* A base that is live again would be released rightly, and the table would then list a region
       that is gone. */
    for (ULONG i = 0; i < g_count; i++)
        if (g_regions[i].base == (ULONG)base)
            return;   /* handed out again since */
    if (base && NtFreeVirtualMemory(&base, &size, MEM_RELEASE) == 0)
        fault("a second release taken", (ULONG)base, 0);
}

static void contiguous(void)
{
    SIZE_T size = size_of_kind();
    /* The window may be narrower than the block, in which case a NULL result is accepted. */
    ULONG low = pick(2) ? 0 : pick(0x2000000), high = pick(2) ? 0xFFFFFFFFu : low + pick(0x4000000);
    /* Alignments run from 1 byte to 8 MiB; those up to a page are not checked below. */
    ULONG align = pick(2) ? 0 : 1u << pick(24);
    PVOID p = MmAllocateContiguousMemoryEx(size, low, high, align, protection());
    if (!p)
        return;
    /* Only page numbers are compared with the bounds: with low at 0x1234800, a block at 0x1234000
       passes, as both are in page 0x1234. */
    ULONG pa = MmGetPhysicalAddress(p);
    /* the bounds name page frames: the pages lie between the pages that hold them */
    if ((align > 0x1000 && pa % align) || pa >> 12 < low >> 12 || (pa + size - 1) >> 12 > high >> 12 ||
        MmQueryAllocationSize(p) < size)
        fault("a contiguous block off its bounds", pa, size);
    keep((ULONG)p, size, CONTIGUOUS);
}

static void pool(void)
{
    SIZE_T size = 1 + pick(pick(4) ? 0x200 : 0x10000);
    PVOID p = ExAllocatePoolWithTag(size, 0x7473656D);
    if (!p)
        return;
    /* The first and last bytes are then written, to use the block over its full requested length;
       for a size of 1 they are the same byte. */
    if (ExQueryPoolBlockSize(p) < size)
        fault("a pool block smaller than asked", ExQueryPoolBlockSize(p), size);
    ((volatile unsigned char *)p)[0] = 1;
    ((volatile unsigned char *)p)[size - 1] = 2;
    keep((ULONG)p, size, POOL);
}

static void system(void)
{
    SIZE_T size = 1 + pick(0x20000);
    PVOID p = MmAllocateSystemMemory(size, PAGE_READWRITE);
    if (!p)
        return;
    touch((ULONG)p + pick(size), "a word of system memory");
    keep((ULONG)p, size, SYSTEM);
}

int main(void)
{
    /* Each structure carries its own size in the first field before the query is made. */
    MM_STATISTICS before = {sizeof before}, after = {sizeof after};
    MmQueryStatistics(&before);
    /* A fixed seed repeats the same draws on each run, so a round number in a fault line can be
       found again. */
    g_rng = 0x6D6D7374u;
    for (g_round = 0; g_round < ROUNDS; g_round++) {
        switch (pick(12)) {
        case 0:
        case 1: reserve(); break;
        case 2: commit_or_decommit(1); break;
        case 3: commit_or_decommit(0); break;
        case 4: protect_part(); break;
        case 5:
        case 6: query(); break;
        case 7: release(); break;
        case 8: release_again(); break;
        case 9: contiguous(); break;
        case 10: pool(); break;
        default: system(); break;
        }
        /* A round adds at most one region, but release() may leave its region in place, so a few
           slots are kept spare. */
        if (g_count > REGIONS - 4)
            release();
    }
    /* Loops until the table is empty, because a release with the deliberately wrong base removes
       nothing. */
    while (g_count)
        release();
    MmQueryStatistics(&after);
    DbgPrint("rounds: %lu, faults: %lu\n", g_round, g_faults);
    if (after.AvailablePages == before.AvailablePages &&
        after.VirtualMemoryBytesCommitted == before.VirtualMemoryBytesCommitted &&
        after.VirtualMemoryBytesReserved == before.VirtualMemoryBytesReserved)
        DbgPrint("memory: as at the start\n");
    else
        DbgPrint("memory: pages %lu -> %lu, committed %lx -> %lx, reserved %lx -> %lx\n", before.AvailablePages,
                 after.AvailablePages, before.VirtualMemoryBytesCommitted, after.VirtualMemoryBytesCommitted,
                 before.VirtualMemoryBytesReserved, after.VirtualMemoryBytesReserved);
    return 0;
}
