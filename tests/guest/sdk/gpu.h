/* Guest SDK: a GPU channel set up as a game's graphics library does it: the push buffer in contiguous
 * memory, its DMA object and the graphics objects in instance memory, their handles in the hash table
 * (RAMHT), and the channel's PUT written after the words. Guest programs drive the GPU through it with
 * the push-buffer assembler (sdk/pb_asm.h). */
#ifndef OMBRIX_GUEST_GPU_H
#define OMBRIX_GUEST_GPU_H

#include "xbox.h"
#include "sdk/pb_asm.h"

#define GPU_REG_BASE 0xFD000000u
#define GPU_RAMIN 0x700000u
#define GPU_RAMHT_REG 0x002210u
#define GPU_PUSH1 0x003204u
#define GPU_DMA_INSTANCE 0x00322Cu
#define GPU_DMA_GET 0x003244u
#define GPU_DMA_SUB 0x00324Cu
#define GPU_USER_PUT 0x800040u
#define GPU_USER_GET 0x800044u
#define GPU_GR_INTR 0x400100u
#define GPU_GR_INTR_EN 0x400140u
#define GPU_GR_TRAPPED_ADDR 0x400704u
#define GPU_GR_TRAPPED_DATA 0x400708u
#define GPU_GR_FLIP 0x400710u
#define GPU_GR_INCREMENT 0x40071Cu
#define GPU_GR_FIFO 0x400720u
#define GPU_INTR_TRAP 0x100000u

#define GPU_CLASS_DMA 0x3Du
#define GPU_CLASS_M2MF 0x39u
#define GPU_CLASS_SURF2D 0x62u
#define GPU_CLASS_KELVIN 0x97u
#define GPU_CLASS_BLIT 0x9Fu
#define GPU_CLASS_BETA1 0x12u      /* a solid beta: 0x300 the weight, 1.31 fixed point */
#define GPU_CLASS_CLIP 0x19u       /* a clip rectangle: 0x300 x, y; 0x304 w, h (16 bits each) */

typedef struct GpuChannel {
    PbAsm a;              /* the push buffer; a.base is 0: offsets are from its start */
    ULONG pb_pa;          /* its physical address */
    ULONG pb_bytes;
    ULONG next_inst;      /* the next free instance offset */
} GpuChannel;

static inline ULONG gpu_rd(ULONG offset)
{
    return *(volatile ULONG *)(GPU_REG_BASE + offset);
}

static inline void gpu_wr(ULONG offset, ULONG value)
{
    *(volatile ULONG *)(GPU_REG_BASE + offset) = value;
}

/* A push buffer of bytes in contiguous memory, its DMA object as the channel's, an empty hash table;
 * GET = PUT = 0. 0 when the memory can't be had. */
int gpu_channel_open(GpuChannel *c, ULONG bytes);
/* A DMA object over [pa, pa + limit] with its handle in the hash table; its instance offset. */
ULONG gpu_dma_object(GpuChannel *c, ULONG handle, ULONG pa, ULONG limit);
/* A graphics object of the class with its handle in the hash table; its instance offset. */
ULONG gpu_object(GpuChannel *c, ULONG handle, ULONG cls);
/* Writes the channel's PUT: the words assembled so far go to the GPU. */
void gpu_kick(GpuChannel *c);
/* Waits up to ms for GET to reach PUT; 1 when it did. */
int gpu_wait_idle(GpuChannel *c, ULONG ms);
/* Polls until (register & mask) == want, up to ms; 1 when it did. */
int gpu_wait_reg(ULONG offset, ULONG mask, ULONG want, ULONG ms);
/* Guest memory for the GPU to read or write: contiguous, zeroed; its physical address in *pa. */
void *gpu_alloc(ULONG bytes, ULONG *pa);

#endif
