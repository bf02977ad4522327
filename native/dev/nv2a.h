// NV2A register block: the GPU's 16 MiB register window at guest physical 0xFD000000 ("nv2a", line 3).
// Plain storage in which a few registers are computed on read or act on write; the interrupt line of the
// whole GPU; the register access the GPU front end uses; an optional register-traffic census. In
// push-buffer mode (the front end decodes) writes of the command FIFO, the graphics engine's interrupt
// and FIFO registers, the display start, the video overlay and the palette port go to the front end.
//
// Threads: guest accesses arrive on the guest-CPU thread; the vertical-blank and alarm threads and the
// front end's decoder touch the block concurrently without a lock. Bits two sides may change at once
// (the three interrupt status words, PVIDEO 0x8700, the flip counter) change by atomic read-modify-write;
// other stores are plain word stores. The census counts are approximate under contention.
#pragma once

#include <cstdint>

struct NcBuf;
struct NcRd;

#define NC_NV2A_BASE 0xFD000000u
#define NC_NV2A_SIZE 0x01000000u      // 16 MiB
#define NC_NV2A_PAGES 4096u           // 4 KiB pages of the block

// Register offsets in the window.
#define NV_PMC_BOOT 0x000000u         // boot identifier
#define NV_PMC_INTR 0x000100u         // computed interrupt status
#define NV_PMC_INTR_EN 0x000140u      // bit 0: the line may rise
#define NV_PMC_ENABLE 0x000200u       // engines out of reset, one bit each
#define NV_PBUS_MEM_TYPE 0x001218u    // bits 8-9: memory type
#define NV_PBUS_PCI_ID 0x001800u      // mirror of the PCI configuration's first word
#define NV_PFIFO_RUNOUT 0x002400u
#define NV_PFIFO_C1_STATUS 0x003214u
#define NV_PFIFO_C1_PUSH 0x003220u
#define NV_PFIFO_C1_PUT 0x003240u
#define NV_PFIFO_C1_GET 0x003244u
#define NV_PFIFO_C1_REF 0x003248u
#define NV_PFIFO_C1_SUB 0x00324Cu
#define NV_PVIDEO_BUFFER 0x008700u
#define NV_PVIDEO_STOP 0x008704u
#define NV_PTIMER_INTR 0x009100u      // bit 0: alarm; write-one-to-clear
#define NV_PTIMER_INTR_EN 0x009140u
#define NV_PTIMER_TIME_LO 0x009400u
#define NV_PTIMER_TIME_HI 0x009410u
#define NV_PTIMER_ALARM 0x009420u
#define NV_PFB_CFG0 0x100200u         // bits 0-1: memory partitions - 1
#define NV_PFB_CFG1 0x100204u
#define NV_PFB_SIZE 0x10020Cu
#define NV_PFB_WBC 0x100410u          // write-back flush: reads 0 (done)
#define NV_PGRAPH_INTR 0x400100u
#define NV_PGRAPH_INTR_EN 0x400140u
#define NV_PGRAPH_FLIP 0x400710u      // flip counter: write 20-22, read 24-26, modulo 28-30
#define NV_PGRAPH_INCREMENT 0x40071Cu
#define NV_PGRAPH_FIFO 0x400720u
#define NV_PCRTC_INTR 0x600100u       // bit 0: vertical blank; write-one-to-clear
#define NV_PCRTC_INTR_EN 0x600140u
#define NV_PCRTC_START 0x600800u
#define NV_PCRTC_CONFIG 0x600804u
#define NV_PCRTC_RASTER 0x600808u
#define NV_PRAMDAC_NVPLL 0x680500u    // core PLL: M bits 0-7, N bits 8-15, P bits 16-18
#define NV_PRAMDAC_MPLL 0x680504u     // memory PLL, same fields
#define NV_PRAMDAC_VPLL 0x680508u     // video PLL, same fields
#define NV_PRAMDAC_PLL_SELECT 0x68050Cu
#define NV_PRAMDAC_CONTROL 0x680600u  // general control
#define NV_PRMDIO_INDEX 0x6813C8u
#define NV_PRMDIO_DATA 0x6813C9u
#define NV_USER_PUT 0x800040u
#define NV_USER_GET 0x800044u
#define NV_USER_REF 0x800048u

// Allocates (once) and presets the block with the registers as the boot firmware leaves them, reads the census switch, registers the window and starts the
// vertical-blank thread (once per process). Called by the boot first of the devices.
void nc_dev_nv2a_init();
// The block and its window without the vertical-blank thread (tests); false when out of memory.
bool nc_dev_nv2a_block_init();
bool nc_dev_nv2a_pb_mode();           // push-buffer mode is on
// Recomputes interrupt line 3 from status and enable words.
void nc_dev_nv2a_update_irq();
// One census report line of the busiest registers (the vertical-blank thread, once a second).
bool nc_dev_nv2a_census_on();
void nc_dev_nv2a_census_report();

// The register block itself (null before the first init), for the savestate's pages.
uint8_t *nc_dev_nv2a_block();
// After a savestate replaced the block: the alarm thread re-reads a set alarm, the line is recomputed.
void nc_dev_nv2a_restored();

// The "NV2A" savestate section: the vertical-blank count and period, then the block's non-zero pages.
// Runs with the guest and the vertical-blank and alarm threads parked. A load clears the block first and
// leaves it clear when it fails.
bool nc_nv2a_state_save(NcBuf *buf);
bool nc_nv2a_state_load(NcRd *rd, uint32_t version);

// What the block tells the GPU's front end: the events of push-buffer mode and the display's settings.
// The front end fills the record before the devices start (the boot) and never changes it while the
// block runs; a null slot skips its call (the block alone, in tests).
struct NcNv2aHooks {
    void (*pushed)(uint32_t put);              // the channel's PUT is about to move to put
    void (*put)();                             // the game wrote the channel's PUT
    void (*get)();                             // the game moved GET itself
    void (*subroutine)(uint32_t value);        // the game wrote DMA_SUBROUTINE
    void (*kick)();                            // interrupt acknowledge, FIFO enable, flip read increment
    void (*flipped)(uint32_t display_start);   // the flip read index advanced
    bool (*flip_waiting)();                    // the decoder sits in a flip stall
    void (*display_start)(uint32_t address);
    void (*display_mode)(uint32_t pitch, uint32_t format, uint32_t refresh_hz);
    void (*display_fb)(uint32_t address);
    void (*gamma)(const uint8_t *table);       // the palette's three planes of 256 entries
    void (*overlay)(bool shown);
    void (*vblank)();
};
extern NcNv2aHooks nc_dev_nv2a_hooks;

// The front end's register access (bounds: offset <= 0xFFFFFC; nothing before the block exists).
uint32_t hle_host_gpu_reg(uint32_t offset);
void hle_host_gpu_reg_set(uint32_t offset, uint32_t value);
void hle_host_gpu_reg_mask(uint32_t offset, uint32_t mask, uint32_t value);
void hle_host_gpu_irq_update();
void hle_host_pb_mode(bool on);
