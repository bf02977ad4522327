/* A transfer the USB controller retires in a frame it runs late. With no interrupt armed the controller
 * leaves its frames to a later wake-up, so a save coming soon after a TD was queued on the periodic list
 * finds frames due that have not run yet. The TD goes to an address no device answers: the first frame
 * after it retires it (not responding), halts its endpoint and writes the done queue back to the HCCA.
 * A state must hold guest memory and the controller as of one moment, so after a load the TD is retired
 * once and the done queue's head is that TD. */
#include "xbox.h"

#define OHCI 0xFED00000u
#define R_CONTROL 0x04
#define R_CMDSTATUS 0x08
#define R_INTSTATUS 0x0C
#define R_HCCA 0x18
#define R_FMNUMBER 0x3C
#define CTL_PLE 0x04u
#define CTL_RUN 0x80u
#define HCCA_DONE 0x84
#define ED_AT 0x100
#define TD_AT 0x110
#define TAIL_AT 0x120
#define ADDR 9        /* nothing is plugged at this address */

static volatile ULONG *reg(ULONG o) { return (volatile ULONG *)(OHCI + o); }

static void delay_ms(int ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

int main(void)
{
    volatile UCHAR *mem = (volatile UCHAR *)MmAllocateContiguousMemory(4096);
    for (int i = 0; i < 4096; i++)
        mem[i] = 0;
    ULONG base = MmGetPhysicalAddress((PVOID)mem);
    volatile ULONG *hcca = (volatile ULONG *)mem;
    volatile ULONG *ed = (volatile ULONG *)(mem + ED_AT), *td = (volatile ULONG *)(mem + TD_AT);
    for (int i = 0; i < 32; i++)
        hcca[i] = base + ED_AT;   /* every slot of the interrupt table */
    td[0] = (2u << 19) | (7u << 21) | (0xFu << 28);   /* IN, no delay interrupt, not accessed */
    td[1] = base + 0x200;
    td[2] = base + TAIL_AT;
    td[3] = base + 0x200 + 7;
    ed[0] = ADDR | 1u << 7 | 8u << 16;   /* endpoint 1, 8 bytes */
    ed[1] = base + TAIL_AT;
    ed[2] = base + TAIL_AT;   /* empty until the controller runs */
    ed[3] = 0;

    *reg(R_CMDSTATUS) = 1;   /* software reset: no interrupt armed */
    *reg(R_HCCA) = base;
    *reg(R_INTSTATUS) = 0xFFFFFFFFu;
    *reg(R_CONTROL) = CTL_RUN | CTL_PLE;   /* the first frame runs now */
    delay_ms(3);
    ed[2] = base + TD_AT;   /* queued as a driver does, without a register access */
    delay_ms(5);
    delay_ms(5);   /* a save comes here, with the frames since the TD due and not run */
    delay_ms(60);
    ULONG frame = *reg(R_FMNUMBER);
    ULONG done = hcca[HCCA_DONE / 4];
    DbgPrint("save: frames ran %d; td cc %lu, next td %08lx; endpoint halted %lu; done head is the td %d\n",
             frame >= 60, td[0] >> 28, td[2], ed[2] & 1, (done & ~0xFu) == base + TD_AT);
    delay_ms(100);   /* a quiet end */
    return 0;
}
