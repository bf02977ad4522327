/* Virtual and contiguous memory as a title uses them: a reservation committed, written, protected,
 * queried, decommitted and released; contiguous blocks with alignments and bounds, read through the
 * physical view of RAM. Each line of debug output is compared with the expected one by the host test. */
#include "xbox.h"

/* Takes one three-page reservation and a few contiguous blocks through a fixed sequence of kernel
   calls and prints what each returns. The steps build on one another: the middle page is
   committed, then protected, decommitted and released along with its reservation, so their order
   matters. Writes made through one address are read back through another window onto the same RAM. */
#define PHYSICAL_VIEW 0x80000000

int main(void)
{
    PVOID base = NULL, at;
    SIZE_T size = 0x3000, len;
    ULONG old = 0;
    MEMORY_BASIC_INFORMATION mbi;
    NTSTATUS st;

    st = NtAllocateVirtualMemory(&base, 0, &size, MEM_RESERVE, PAGE_READWRITE);
    DbgPrint("mm: reserve %x %x aligned %u\n", st, size, ((ULONG)base & 0xFFFF) == 0);
    NtQueryVirtualMemory(base, &mbi);
    DbgPrint("mm: reserved %x %x %x %x\n", mbi.State, mbi.RegionSize, mbi.Protect, mbi.Type);

    /* Commits just the middle page of three, so that a reserved neighbour remains to compare with. */
    at = (char *)base + 0x1000;
    len = 0x1000;
    st = NtAllocateVirtualMemory(&at, 0, &len, MEM_COMMIT, PAGE_READWRITE);
    volatile ULONG *word = at;
    *word = 0x5EED1234;
    NtQueryVirtualMemory(at, &mbi);
    DbgPrint("mm: commit %x valid %u %u state %x size %x protect %x\n", st, MmIsAddressValid(at),
             MmIsAddressValid(base), mbi.State, mbi.RegionSize, mbi.Protect);
    /* The physical address ORed with the view's base reaches the same RAM without the virtual
       mapping. */
    ULONG pa = MmGetPhysicalAddress(at);
    DbgPrint("mm: alias %u\n", *(volatile ULONG *)(PHYSICAL_VIEW | pa) == 0x5EED1234);

    /* Spans committed and merely reserved pages; the calls take base and size by pointer, so both
       are set again before each one. */
    PVOID pb = base;
    SIZE_T ps = 0x3000;
    NTSTATUS whole = NtProtectVirtualMemory(&pb, &ps, PAGE_READONLY, &old);
    pb = at;
    ps = 0x1000;
    st = NtProtectVirtualMemory(&pb, &ps, PAGE_READONLY, &old);
    DbgPrint("mm: protect %x %x %x\n", whole, st, old);

    pb = at;
    ps = 0x1000;
    st = NtFreeVirtualMemory(&pb, &ps, MEM_DECOMMIT);
    DbgPrint("mm: decommit %x %x valid %u\n", st, ps, MmIsAddressValid(at));
    pb = base;
    /* A release takes size zero and the reservation's own base, and frees all of it. */
    ps = 0;
    st = NtFreeVirtualMemory(&pb, &ps, MEM_RELEASE);
    NtQueryVirtualMemory(base, &mbi);
    DbgPrint("mm: release %x state %x\n", st, mbi.State);

    pb = NULL;
    ps = 0xFFFFFFFF;
    DbgPrint("mm: 4 GiB %x\n", NtAllocateVirtualMemory(&pb, 0, &ps, MEM_RESERVE, PAGE_READWRITE));

    UCHAR *block = MmAllocateContiguousMemoryEx(0x1800, 0, 0xFFFFFFFF, 0x10000, PAGE_READWRITE);
    block[0x17FF] = 0xA5;
    /* Masking off the top bit turns a view address into a physical one: 0x80010000 gives
       0x00010000. */
    ULONG bpa = MmGetPhysicalAddress(block);
    DbgPrint("mm: contiguous %u %u %x %u\n", ((ULONG)block & 0xFFFF) == 0, bpa == ((ULONG)block & 0x7FFFFFFF),
             MmQueryAllocationSize(block), *(volatile UCHAR *)(0xF0000000 | (bpa + 0x17FF)) == 0xA5);
    UCHAR *low = MmAllocateContiguousMemoryEx(0x4000, 0, 0x00FFFFFF, 0, PAGE_READWRITE);
    /* A block at 0x80FFC000 would still pass, as it ends exactly at 0x81000000. */
    DbgPrint("mm: below 16 MiB %u\n", low && (ULONG)low + 0x4000 <= PHYSICAL_VIEW + 0x1000000);
    PVOID none = MmAllocateContiguousMemory(0);
    DbgPrint("mm: zero bytes %x\n", MmQueryAllocationSize(none));
    MmFreeContiguousMemory(block);
    MmFreeContiguousMemory(low);
    MmFreeContiguousMemory(none);
    DbgPrint("mm: freed %u\n", MmQueryAllocationSize(block) == 0);
    return 0;
}
