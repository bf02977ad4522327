/* The APU's frames started with voice processing never set up: the voice base and the three voice-list
 * tops are left at 0, so every list starts at voice 0, whose record (at address 0) links to voice 0
 * again. The frames must walk that loop harmlessly while the guest goes on. */
#include "xbox.h"

#define APU_BASE 0xFE800000u
#define APU_FECTL 0x1100
#define APU_SECTL 0x2000
#define APU_CUR_2D 0x2058   /* the 2D list's current voice, written by each frame's walk */

static volatile ULONG *reg(ULONG offset)
{
    return (volatile ULONG *)(APU_BASE + offset);
}

int main(void)
{
    *reg(APU_CUR_2D) = 0x1234;
    *reg(APU_FECTL) = 0;      /* the frames run */
    *reg(APU_SECTL) = 0x10;
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * 200;   /* 200 ms: some 300 frames */
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    DbgPrint("novp: 2d list at voice %lx, the guest goes on\n", *reg(APU_CUR_2D) & 0xFFFF);
    return 0;
}
