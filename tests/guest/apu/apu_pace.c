/* The sample clock running for seven seconds with no voice: the host test reads the APU's statistics
 * lines for the frame clock's pace. */
#include "apu_vp.h"

int main(void)
{
    ApuVp vp;
    apu_vp_init(&vp);
    LARGE_INTEGER t;
    t.QuadPart = -70000000LL;   /* 7 s */
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    DbgPrint("apu: sample clock ran, SECTL %08lx\n", *apu_reg(APU_SECTL));
    return 0;
}
