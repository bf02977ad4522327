// Fuzz target for the DSP core and its DMA engine: the guest writes the DSP's whole program, so any
// word sequence must run without a crash, a hang or undefined behaviour. The input after its first
// byte is 24-bit little-endian words, loaded at P, X and Y 0 on; the first byte's bits 0-1 give the
// frames run less one, bit 2 loads P memory the boot way (through the scratch window), and bit 3 gives
// the memory words a top byte, as the power-on fill and DMA of unformatted elements leave them. Scratch
// and FIFO transfers go to a buffer of the harness's own, bounds-checked as the device's page walk
// does. After the run a load's sanitising must leave the state as it is.
#include "native/dev/apu/dsp/dsp_core.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define SCRATCH_BYTES 0x10000u
#define FRAME_CYCLES 4000     // a frame's first slice, as the device runs it
#define FRAME_SLICES 4        // slices of a frame while the program has not gone idle

namespace {

struct Memory {
    uint8_t scratch[SCRATCH_BYTES];
    uint8_t fifo[4][0x1000];
};

void scratch_rw(void *opaque, uint8_t *buf, uint32_t offset, uint32_t len, bool to_guest)
{
    Memory *m = (Memory *)opaque;
    if ((uint64_t)offset + len > SCRATCH_BYTES) {
        // the device drops such a piece; the engine's buffer must still be len bytes
        volatile uint8_t touch = len ? buf[len - 1] : 0;
        (void)touch;
        return;
    }
    if (to_guest) memcpy(m->scratch + offset, buf, len);
    else memcpy(buf, m->scratch + offset, len);
}

void fifo_rw(void *opaque, uint8_t *buf, int fifo, uint32_t len, bool to_guest)
{
    Memory *m = (Memory *)opaque;
    if (fifo < 0 || fifo > 3) {
        fprintf(stderr, "dsp fuzz: FIFO %d\n", fifo);
        abort();
    }
    // the device moves the whole length through its ring; the harness's ring is its fixed buffer
    for (uint32_t done = 0; done < len;) {
        uint32_t piece = len - done < sizeof m->fifo[0] ? len - done : (uint32_t)sizeof m->fifo[0];
        if (to_guest) memcpy(m->fifo[fifo], buf + done, piece);
        else memcpy(buf + done, m->fifo[fifo], piece);
        done += piece;
    }
}

// A state the core reached must come through a load's sanitising unchanged: whatever the load masks
// would otherwise differ after a savestate.
void check_load_keeps(NcDsp *d)
{
    static NcDsp before;
    memcpy(&before, d, sizeof before);
    dsp_sanitize(d);
    memcpy(before.core.decode, d->core.decode, sizeof before.core.decode);   // the load empties it
    if (memcmp(&before, d, sizeof before) == 0)
        return;
    const uint8_t *a = (const uint8_t *)&before, *b = (const uint8_t *)d;
    size_t at = 0;
    while (a[at] == b[at])
        at++;
    uint32_t was, is;
    memcpy(&was, a + (at & ~(size_t)3), 4);
    memcpy(&is, b + (at & ~(size_t)3), 4);
    fprintf(stderr, "dsp fuzz: a load changes the state at byte %zu of NcDsp (registers at %zu, pc at %zu): "
                    "%08x becomes %08x\n", at, offsetof(NcDsp, core.registers), offsetof(NcDsp, core.pc), was, is);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static Memory m;
    memset(&m, 0, sizeof m);
    uint8_t flags = data[0];
    data++;
    size--;
    size_t words = size / 3;
    if (words > DSP_PRAM_SIZE) words = DSP_PRAM_SIZE;

    NcDsp *d = dsp_init(&m, scratch_rw, fifo_rw);
    for (size_t i = 0; i < words; i++) {
        uint32_t w = data[3 * i] | (uint32_t)data[3 * i + 1] << 8 | (uint32_t)data[3 * i + 2] << 16;
        if (flags & 8) w |= (uint32_t)(uint8_t)(0xCA + i) << 24;
        if (flags & 4) {
            if (i < 2048) memcpy(m.scratch + 4 * i, &w, 4);
        } else {
            dsp_write_memory(d, 'P', (uint32_t)i, w);
        }
        if (i < DSP_XRAM_SIZE) dsp_write_memory(d, 'X', (uint32_t)i, w);
        if (i < DSP_YRAM_SIZE) dsp_write_memory(d, 'Y', (uint32_t)i, w);
        memcpy(m.fifo[i % 4] + (4 * (i / 4)) % sizeof m.fifo[0], &w, 3);
    }
    // the boot load takes whole 32-bit words; a program of the SDK's own has its top bytes clear
    if (flags & 4) {
        for (size_t i = 0; i < 2048; i++) m.scratch[4 * i + 3] = (uint8_t)(i * 0x9D);
        dsp_bootstrap(d);
    }
    for (int frame = 0; frame <= (flags & 3); frame++) {
        dsp_start_frame(d);
        d->core.is_idle = 0;
        d->core.executed = 0;
        for (int slice = 0; slice < FRAME_SLICES && !d->core.is_idle; slice++) dsp_run(d, FRAME_CYCLES);
    }
    check_load_keeps(d);
    dsp_destroy(d);
    return 0;
}
