/* The GPU's register window as guest programs reach it: uncached loads and stores at 0xFD000000. */
#ifndef OMBRIX_GUEST_NV2A_REGS_H
#define OMBRIX_GUEST_NV2A_REGS_H

/* Gives guest programs the GPU's registers as byte offsets from one fixed base, with small helpers
   that load or store at base plus offset. The accesses are volatile, so the compiler neither drops
   nor merges them, which polling loops and interrupt acknowledgements depend on. */
#define NV2A_BASE 0xFD000000u
#define NV2A_LINE 3

#define NV_PMC_BOOT 0x000000u
#define NV_PMC_INTR 0x000100u
#define NV_PMC_INTR_EN 0x000140u
#define NV_PMC_ENABLE 0x000200u
#define NV_PBUS_MEM_TYPE 0x001218u
#define NV_PBUS_PCI_ID 0x001800u
#define NV_PFIFO_RUNOUT 0x002400u
#define NV_PTIMER_INTR 0x009100u
#define NV_PTIMER_INTR_EN 0x009140u
#define NV_PTIMER_TIME_LO 0x009400u
#define NV_PTIMER_TIME_HI 0x009410u
#define NV_PTIMER_ALARM 0x009420u
#define NV_PFB_CFG0 0x100200u
#define NV_PFB_CFG1 0x100204u
#define NV_PFB_SIZE 0x10020Cu
#define NV_PCRTC_INTR 0x600100u
#define NV_PCRTC_INTR_EN 0x600140u
#define NV_PCRTC_START 0x600800u
#define NV_PCRTC_CONFIG 0x600804u
#define NV_PCRTC_RASTER 0x600808u
#define NV_PRAMDAC_NVPLL 0x680500u
#define NV_PRAMDAC_MPLL 0x680504u
#define NV_PRAMDAC_VPLL 0x680508u
#define NV_PRAMDAC_PLL_SELECT 0x68050Cu
#define NV_PRAMDAC_CONTROL 0x680600u
/* Index and data are adjacent bytes, so they need the 8-bit helpers; a 32-bit store at the index
   would also cover the data port. */
#define NV_PRMDIO_INDEX 0x6813C8u
#define NV_PRMDIO_DATA 0x6813C9u

/* Bits of NV_PMC_INTR that tell an interrupt routine which unit raised the shared line; the
   routine then acknowledges at that unit's own INTR register. */
#define NV_PMC_INTR_PCRTC 0x01000000u
#define NV_PMC_INTR_PTIMER 0x00100000u

static inline ULONG nv_rd(ULONG offset)
{
    return *(volatile ULONG *)(NV2A_BASE + offset);
}

static inline void nv_wr(ULONG offset, ULONG value)
{
    *(volatile ULONG *)(NV2A_BASE + offset) = value;
}

static inline UCHAR nv_rd8(ULONG offset)
{
    return *(volatile UCHAR *)(NV2A_BASE + offset);
}

static inline void nv_wr8(ULONG offset, UCHAR value)
{
    *(volatile UCHAR *)(NV2A_BASE + offset) = value;
}

#endif
