/* Guest SDK: a GPU channel as a game's graphics library sets it up. */
#include "sdk/gpu.h"

#define RAMHT_OFFSET 0x10000u       /* the hash table's place in instance memory (4 KiB, 512 entries) */
#define RAMHT_REG_VALUE 0x100u      /* base (value << 8) & 0x1F000 = 0x10000, size code 0 */
#define FIRST_INSTANCE 0x11000u     /* objects follow the table */
#define POLL_STEP_MS 1

static void ramin_wr(ULONG offset, ULONG value)
{
    gpu_wr(GPU_RAMIN + offset, value);
}

/* The hash of a handle on channel 0: 11-bit chunks of the handle XORed, kept to 9 bits. */
static ULONG ramht_index(ULONG handle)
{
    ULONG hash = 0;
    for (ULONG v = handle; v; v >>= 11)
        hash ^= v & 0x7FF;
    return hash & 511;
}

static void ramht_add(ULONG handle, ULONG inst)
{
    ULONG at = RAMHT_OFFSET + 8 * ramht_index(handle);
    ramin_wr(at, handle);
    ramin_wr(at + 4, 0x80000000u | inst >> 4);
}

static ULONG new_instance(GpuChannel *c)
{
    ULONG inst = c->next_inst;
    c->next_inst += 16;
    for (ULONG i = 0; i < 16; i += 4)
        ramin_wr(inst + i, 0);
    return inst;
}

static ULONG dma_instance(GpuChannel *c, ULONG pa, ULONG limit)
{
    ULONG inst = new_instance(c);
    ramin_wr(inst, (pa & 0xFFF) << 20 | GPU_CLASS_DMA);
    ramin_wr(inst + 4, limit);
    ramin_wr(inst + 8, (pa & 0x07FFF000u) | 3);
    return inst;
}

void *gpu_alloc(ULONG bytes, ULONG *pa)
{
    unsigned char *p = MmAllocateContiguousMemoryEx(bytes, 0, 0x03FFFFFF, 4096, PAGE_READWRITE);
    if (!p)
        return 0;
    for (ULONG i = 0; i < bytes; i++)
        p[i] = 0;
    *pa = MmGetPhysicalAddress(p);
    return p;
}

int gpu_channel_open(GpuChannel *c, ULONG bytes)
{
    unsigned int *pb = gpu_alloc(bytes, &c->pb_pa);
    if (!pb)
        return 0;
    c->pb_bytes = bytes;
    c->next_inst = FIRST_INSTANCE;
    pb_asm_init(&c->a, pb, 0);
    for (ULONG i = 0; i < 4096; i += 4)
        ramin_wr(RAMHT_OFFSET + i, 0);
    gpu_wr(GPU_RAMHT_REG, RAMHT_REG_VALUE);
    gpu_wr(GPU_PUSH1, 0);
    ULONG inst = dma_instance(c, c->pb_pa, bytes - 1);
    gpu_wr(GPU_USER_GET, 0);
    gpu_wr(GPU_DMA_INSTANCE, inst >> 4);
    gpu_wr(GPU_USER_PUT, 0);
    return 1;
}

ULONG gpu_dma_object(GpuChannel *c, ULONG handle, ULONG pa, ULONG limit)
{
    ULONG inst = dma_instance(c, pa, limit);
    ramht_add(handle, inst);
    return inst;
}

ULONG gpu_object(GpuChannel *c, ULONG handle, ULONG cls)
{
    ULONG inst = new_instance(c);
    ramin_wr(inst, cls);
    ramht_add(handle, inst);
    return inst;
}

void gpu_kick(GpuChannel *c)
{
    gpu_wr(GPU_USER_PUT, pb_here(&c->a));
}

static void sleep_ms(ULONG ms)
{
    LARGE_INTEGER delay;
    delay.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

int gpu_wait_reg(ULONG offset, ULONG mask, ULONG want, ULONG ms)
{
    for (ULONG waited = 0;; waited += POLL_STEP_MS) {
        if ((gpu_rd(offset) & mask) == want)
            return 1;
        if (waited >= ms)
            return 0;
        sleep_ms(POLL_STEP_MS);
    }
}

int gpu_wait_idle(GpuChannel *c, ULONG ms)
{
    return gpu_wait_reg(GPU_USER_GET, 0xFFFFFFFFu, pb_here(&c->a), ms);
}
