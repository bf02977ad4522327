/* The GPU as a title finds it: what a driver's start-up derives from the registers the boot firmware left
 * programmed (the clocks from the PLLs, the memory partitions and type, the chip), then the same after
 * the program changed the core PLL and waited a while (a savestate may be taken during the wait). */
#include "xbox.h"
#include "nv2a_regs.h"

#define CRYSTAL_HZ 16666666u
#define WAITS 40
#define FASTER_CORE 0x00011E01u /* N 30, M 1, P 1: 250 MHz */

/* The output of a PLL as a driver computes it, crystal x N / 2^P / M in Hz, rounded to hundredths of a
 * MHz. */
static ULONG pll_centi_mhz(ULONG coeff)
{
    ULONG m = coeff & 0xFF, n = (coeff >> 8) & 0xFF, p = (coeff >> 16) & 7;
    if (m == 0)
        return 0;
    return (CRYSTAL_HZ * n / (1u << p) / m + 5000) / 10000;
}

static void report(const char *when)
{
    ULONG core = pll_centi_mhz(nv_rd(NV_PRAMDAC_NVPLL)), mem = pll_centi_mhz(nv_rd(NV_PRAMDAC_MPLL));
    ULONG video = pll_centi_mhz(nv_rd(NV_PRAMDAC_VPLL));
    DbgPrint("presets %s: core %lu.%02lu MHz, memory %lu.%02lu MHz, video %lu.%02lu MHz\n", when, core / 100,
             core % 100, mem / 100, mem % 100, video / 100, video % 100);
    DbgPrint("presets %s: %lu partitions, DDR %u, %lu MiB, chip %08lx, pci %08lx\n", when,
             (nv_rd(NV_PFB_CFG0) & 3) + 1, (nv_rd(NV_PBUS_MEM_TYPE) & 0x300) == 0x100, nv_rd(NV_PFB_SIZE) >> 20,
             nv_rd(NV_PMC_BOOT), nv_rd(NV_PBUS_PCI_ID));
    DbgPrint("presets %s: engines %08lx, pll select %08lx, crtc config %lx, ramdac control %08lx, pfb cfg1 %08lx\n",
             when, nv_rd(NV_PMC_ENABLE), nv_rd(NV_PRAMDAC_PLL_SELECT), nv_rd(NV_PCRTC_CONFIG),
             nv_rd(NV_PRAMDAC_CONTROL), nv_rd(NV_PFB_CFG1));
}

int main(void)
{
    report("at start");
    nv_wr(NV_PRAMDAC_NVPLL, FASTER_CORE);
    LARGE_INTEGER ms;
    ms.QuadPart = -10000LL;
    for (int i = 0; i < WAITS; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &ms);
    report("later");
    return 0;
}
