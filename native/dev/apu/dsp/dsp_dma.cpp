// The DSP DMA engine: descriptor chains run to their end inside the control write.
#include "native/dev/apu/dsp/dsp_dma.h"

#include "native/core/log.h"

#include <atomic>

// Moves blocks between DSP memory and the scratch or FIFO callbacks by walking a linked chain of
// descriptors. A write to control through dsp_dma_write calls dma_run, which locates each
// descriptor, stages its block in one static buffer and hands that on, to a callback or to DSP
// memory. Chain length and work per frame are capped. An end link, a cap or a descriptor outside
// DSP memory leaves bit 14 set in next_block, so a later walk stops at once, while a bad data
// address only skips its own descriptor.
static const char k_tag[] = "Morvo-apu";

// Staging buffer shared by both cores (one thread): a located block is at most 0x3800 words.
static uint8_t g_staging[0x3800 * 4];

// One flag per log site.
enum {
    // The X, Y and P entries of a group must stay adjacent and in this order, since locate adds an
    // index of 0 to 2 to LOG_DESC_X or LOG_DATA_X.
    LOG_DESC_X, LOG_DESC_Y, LOG_DESC_P, LOG_DESC, LOG_FORMAT, LOG_DATA_X, LOG_DATA_Y, LOG_DATA_P,
    LOG_DATA, LOG_BUF_OUT, LOG_BUF_IN, LOG_CHAIN, LOG_FRAME, LOG_COUNT
};
static std::atomic<bool> g_logged[LOG_COUNT];

static void log_once(int site, const char *cond)
{
    // The exchange returns the old flag, so just the first caller prints, even if two threads
    // arrive together.
    if (!g_logged[site].exchange(true))
        nc_log(k_tag, "%s: a guest value fails %s; dropped", "dsp_dma_run", cond);
}

// A DSP address of the engine's single address space to (space, word); false when it is none.
static bool locate(uint32_t a, uint32_t n, int *space, uint32_t *addr, bool descriptor)
{
    static const struct { uint32_t lo, hi; int space; int log; const char *dcond, *cond; } k_spaces[] = {
        {0x0000, 0x1800, 0, 0, "addr+6 < 0x1800", "dsp_offset+count < 0x1800"},
        {0x1800, 0x2000, 1, 1, "addr+6 < 0x2000", "dsp_offset+count < 0x2000"},
        {0x2800, 0x3800, 2, 2, "addr+6 < 0x3800", "dsp_offset+count < 0x3800"},
    };
    for (const auto &s : k_spaces) {
        if (a < s.lo || a >= s.hi) continue;
        // For a descriptor n is 6, the offset of its last word: one at 0x17F9 ends at 0x17FF and
        // passes, one at 0x17FA is refused. Data blocks pass their word count.
        if (a + n >= s.hi) {
            if (descriptor) log_once(LOG_DESC_X + s.log, s.dcond);
            else log_once(LOG_DATA_X + s.log, s.cond);
            return false;
        }
        *space = s.space;
        *addr = a - s.lo;
        return true;
    }
    // Addresses from 0x2000 to 0x27FF and from 0x3800 up belong to no space; the caller logs them.
    return false;
}

// Circular scratch transfer (buffer 14); returns the new position.
static uint32_t circular(NcDspDma *dma, uint8_t *buf, uint32_t bytes, uint32_t base, uint32_t pos,
                         uint32_t size, bool to_guest)
{
    // The caller passes a stored value plus one as size, so it is at least 1 and no chunk is
    // empty, which guarantees that the loop ends. With size 0x100, pos 0xF0 and 0x20 bytes, 16
    // bytes go at base + 0xF0, 16 at base, and 0x10 is returned.
    if (pos >= size) pos = 0;
    uint32_t done = 0;
    while (done < bytes) {
        uint32_t chunk = bytes - done < size - pos ? bytes - done : size - pos;
        dma->scratch_rw(dma->rw_opaque, buf + done, base + pos, chunk, to_guest);
        done += chunk;
        pos += chunk;
        if (pos == size) pos = 0;
    }
    return pos;
}

// Counts work against the frame's budget; past it the chain ends as at its last descriptor.
static bool frame_work(NcDspDma *dma, uint32_t words)
{
    if (dma->frame_work + words <= DSP_DMA_FRAME_WORDS) {
        dma->frame_work += words;
        return true;
    }
    log_once(LOG_FRAME, "a frame's DMA work within 0x40000 words");
    dma->next_block |= 0x4000;
    dma->eol = true;
    return false;
}

static void dma_run(NcDspDma *dma)
{
    NcDspCore *c = dma->core;
    for (int walked = 0;; walked++) {
        if (dma->next_block & 0x4000) return;
        if (walked == DSP_DMA_MAX_DESCRIPTORS) {
            log_once(LOG_CHAIN, "a DMA chain shorter than 4096 descriptors");
            dma->next_block |= 0x4000;
            dma->eol = true;
            return;
        }
        // Charged before the descriptor is read, so a chain of empty descriptors uses up the
        // budget too.
        if (!frame_work(dma, DSP_DMA_DESCRIPTOR_WORDS)) return;
        int dspace;
        uint32_t da;
        if (!locate(dma->next_block & 0x3FFF, 6, &dspace, &da, true)) {
            log_once(LOG_DESC, "!\"a DMA descriptor in DSP memory\"");
            dma->next_block |= 0x4000;
            dma->eol = true;
            return;
        }
        // Descriptor words come from DSP memory, where any 32-bit value may have been stored.
        uint32_t w[7];
        for (int i = 0; i < 7; i++) w[i] = dsp56k_read_memory(c, dspace, da + i) & 0xFFFFFF;
        // The link is taken before the transfer, so the continue below moves on to the next
        // descriptor. A link with bit 14 set stops the walk on the next pass, after this block has
        // been moved.
        dma->next_block = w[0];
        if (w[0] & 0x4000) dma->eol = true;

        uint32_t flags = w[1], format = (flags >> 10) & 7, buffer = (flags >> 5) & 0xF;
        bool to_guest = flags & 2, interleave = flags & 1;
        uint32_t esize = format == 1 ? 2 : 4;
        if (format != 1 && format != 2 && format != 6) log_once(LOG_FORMAT, "!\"a known DMA format\"");
        uint32_t count = w[2];
        int space;
        uint32_t addr;
        if (!locate(w[3], count, &space, &addr, false)) {
            log_once(LOG_DATA, "!\"a DMA transfer in DSP memory\"");
            continue;
        }
        if (!frame_work(dma, count)) return;
        uint32_t pos = w[4], base = w[5], size = w[6] + 1;
        if (to_guest) {
            uint32_t elems = count;
            if (interleave) {
                // A count of 0x201 means 2 channels of 32 samples, 64 elements. There are at most
                // 16 channels, so elems never exceeds count and fits wherever count does.
                uint32_t ch = (count & 0xF) + 1, samples = count >> 4;
                elems = ch * samples;
                for (uint32_t j = 0; j < samples; j++)
                    for (uint32_t k = 0; k < ch; k++) {
                        // Channels lie one after another in DSP memory and leave interleaved:
                        // sample j of channel k becomes element j * ch + k.
                        uint32_t v = dsp56k_read_memory(c, space, addr + j + k * samples);
                        uint32_t e = j * ch + k;
                        // Two-byte elements keep the upper 16 of the 24 bits, low byte first:
                        // 0x123456 becomes 0x34, 0x12. The inbound path turns those bytes into
                        // 0x123400.
                        if (esize == 2) { g_staging[2 * e] = (uint8_t)(v >> 8); g_staging[2 * e + 1] = (uint8_t)(v >> 16); }
                        else { for (int b = 0; b < 4; b++) g_staging[4 * e + b] = (uint8_t)(v >> (8 * b)); }
                    }
            } else {
                for (uint32_t j = 0; j < count; j++) {
                    uint32_t v = dsp56k_read_memory(c, space, addr + j);
                    if (esize == 2) { g_staging[2 * j] = (uint8_t)(v >> 8); g_staging[2 * j + 1] = (uint8_t)(v >> 16); }
                    else { for (int b = 0; b < 4; b++) g_staging[4 * j + b] = (uint8_t)(v >> (8 * b)); }
                }
            }
            uint32_t bytes = elems * esize;
            if (buffer < 4) dma->fifo_rw(dma->rw_opaque, g_staging, (int)buffer, bytes, true);
            else if (buffer == 14) pos = circular(dma, g_staging, bytes, base, pos, size, true);
            else if (buffer == 15) dma->scratch_rw(dma->rw_opaque, g_staging, base + pos, bytes, true);
            else log_once(LOG_BUF_OUT, "!\"a known DMA buffer\"");
        } else {
            uint32_t bytes = count * esize;
            bool fetched = true;
            if (buffer == 15) dma->scratch_rw(dma->rw_opaque, g_staging, base + pos, bytes, false);
            else if (buffer == 14) pos = circular(dma, g_staging, bytes, base, pos, size, false);
            else { log_once(LOG_BUF_IN, "!\"a known DMA buffer\""); fetched = false; }
            // Without this test an unknown buffer id would copy an earlier block's leftovers from
            // staging into DSP memory.
            if (fetched) {
                for (uint32_t j = 0; j < count; j++) {
                    uint32_t v;
                    if (esize == 2) {
                        v = (uint32_t)(g_staging[2 * j] | g_staging[2 * j + 1] << 8) << 8;
                    } else {
                        v = (uint32_t)g_staging[4 * j] | (uint32_t)g_staging[4 * j + 1] << 8 |
                            (uint32_t)g_staging[4 * j + 2] << 16 | (uint32_t)g_staging[4 * j + 3] << 24;
                        if (format == 2 || format == 6) v &= 0xFFFFFF;
                    }
                    dsp56k_write_memory(c, space, addr + j, v);
                }
            }
        }
        // Word 4 of the descriptor receives the position, so a circular transfer carries on from
        // there if the same descriptor runs again. Other buffers get their old value back.
        if (flags & 0x10) dsp56k_write_memory(c, dspace, da + 4, buffer == 14 ? pos : w[4]);
    }
}

uint32_t dsp_dma_read(NcDspDma *dma, int n)
{
    switch (n) {
    case 0: return dma->configuration;
    case 1: return dma->control;
    case 2: return dma->start_block;
    default: return dma->next_block;
    }
}

void dsp_dma_write(NcDspDma *dma, int n, uint32_t value)
{
    switch (n) {
    case 0: dma->configuration = value; return;
    case 2: dma->start_block = value; return;
    case 3: dma->next_block = value; return;
    default: break;
    }
    // The low three bits are a command, not bits to store; 0 and 5 to 7 leave control as it is.
    switch (value & 7) {
    case 1: dma->control = (dma->control & ~0x30u) | 0x10; break;
    case 2: dma->control = (dma->control & ~0x30u) | 0x20; break;
    case 3: dma->control |= 0x08; break;
    case 4: dma->control &= ~0x08u; break;
    default: break;
    }
    // The chain runs while bit 4 is set and bit 3 clear, so command 3 holds it back and command 4
    // releases it. The walk begins at next_block, not at start_block.
    if ((dma->control & 0x18) == 0x10 && dma->scratch_rw && dma->fifo_rw) dma_run(dma);
}
