// The APU's GP and EP DSP blocks: windows, the DSP frame, and guest memory through page tables.
#include "native/dev/apu/dsp/apu_dsp.h"

#include "native/core/log.h"
#include "native/dev/apu/apu.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>

// Runs the two DSP cores and connects them to the guest. In mcpx_apu_dsp_frame the voice mix goes
// into the GP's mix buffer, the GP runs in slices, and on every eighth frame count the EP follows.
// While they run, the cores call back into the scratch and FIFO functions, which end in
// scatter_gather_rw and guest RAM; the EP's output FIFO 0 is diverted to d->monitor. Guest window
// writes load memory and start or stop a core through the reset register, which the frame step
// tests. mcpx_apu_dsp_init must come first, since it creates both cores.
static const char k_tag[] = "Morvo-apu";

// Neither 0 nor 1, so the first mcpx_apu_update_dsp_preference always applies the setting.
static uint32_t g_last_known_preference = 0xFFFFFFFFu;  // frame thread (and init)
static const uint8_t k_ep_silence[APU_MONITOR_BYTES] = {};
static std::atomic<bool> g_logged_sg, g_logged_fifo_pos, g_logged_ep_sink, g_logged_ep_len, g_logged_cap[2];

// ---- guest memory through page tables ----------------------------------------------------------

void scatter_gather_rw(NcApuDevice *d, uint32_t table, uint8_t *buf, uint32_t offset, uint32_t len,
                       bool to_guest)
{
    uint32_t done = 0;
    while (done < len) {
        // Copies page by page, since neighbouring pages may lie apart in guest RAM. Offset 0x1FF0
        // with length 0x20 gives 0x10 bytes at the end of page 1, then 0x10 at the start of page
        // 2. The sum is 64-bit so it can't wrap.
        uint64_t pos = (uint64_t)offset + done;
        uint32_t page = (uint32_t)(pos >> 12), in_page = (uint32_t)(pos & 0xFFF);
        uint32_t piece = 4096 - in_page < len - done ? 4096 - in_page : len - done;
        // Entries are 8 bytes apart and only the first 4, the page's address, are used.
        uint64_t entry = (uint64_t)table + 8ull * page;
        uint32_t paddr = 0;
        if (entry + 4 <= d->ram_size) memcpy(&paddr, d->ram + entry, 4);
        uint64_t ga = (uint64_t)paddr + in_page;
        // A piece that would run past RAM is dropped, but the loop goes on with the next page; on
        // a read, that part of buf keeps its old contents.
        if (ga + piece > d->ram_size) {
            apu_drop_once(&g_logged_sg, "scatter_gather_rw", "paddr + bytes_to_copy <= d->ram_size");
        } else if (to_guest) {
            memcpy(d->ram + ga, buf + done, piece);
            apu_ram_dirty((uint32_t)ga, piece);
        } else {
            memcpy(buf + done, d->ram + ga, piece);
        }
        done += piece;
    }
}

static void gp_scratch_rw(void *opaque, uint8_t *buf, uint32_t offset, uint32_t len, bool to_guest)
{
    NcApuDevice *d = (NcApuDevice *)opaque;
    scatter_gather_rw(d, apu_reg(d, NV_PAPU_GPSADDR) & 0xFFFFFF, buf, offset, len, to_guest);
}

static void ep_scratch_rw(void *opaque, uint8_t *buf, uint32_t offset, uint32_t len, bool to_guest)
{
    NcApuDevice *d = (NcApuDevice *)opaque;
    scatter_gather_rw(d, apu_reg(d, NV_PAPU_EPSADDR) & 0xFFFFFF, buf, offset, len, to_guest);
}

// Moves len bytes between buf and ring n of one core, then stores the advanced position back in
// the ring's cur register. Base, end and cur are offsets into the area mapped by the core's FIFO
// page table, not guest addresses.
static void fifo_rw(NcApuDevice *d, bool ep, uint8_t *buf, int n, uint32_t len, bool to_guest)
{
    uint32_t regs = ep ? (to_guest ? NV_PAPU_EPOFBASE0 : NV_PAPU_EPIFBASE0)
                       : (to_guest ? NV_PAPU_GPOFBASE0 : NV_PAPU_GPIFBASE0);
    // Each ring's registers are 16 bytes apart and n wraps at four: EP output ring 2 has its base
    // at 0x4024 + 0x20 = 0x4044.
    regs += 16u * (uint32_t)(n & 3);
    if (ep && to_guest && n == 0) {
        // the EP's output FIFO 0 is the monitor sink
        bool sent = false;
        // Mode 4 means the DSP preference is on. Only a block of exactly one monitor buffer is
        // taken; the guest's ring then receives zeros in its place.
        if (d->dsp_mode == 4) {
            if (len == APU_MONITOR_BYTES) {
                memcpy(d->monitor, buf, APU_MONITOR_BYTES);
                // Dropping const is sound because buf is only read when copying to the guest.
                buf = (uint8_t *)k_ep_silence;
                sent = true;
            } else {
                apu_drop_once(&g_logged_ep_sink, "ep_sink_samples", "len == sizeof(d->monitor.frame_buf)");
            }
        }
        if (!sent) {
            // The zero block is APU_MONITOR_BYTES long, so a longer copy would read past it. This
            // return leaves cur unmoved.
            if (len > APU_MONITOR_BYTES) {
                apu_drop_once(&g_logged_ep_len, "ep_fifo_rw", "len <= sizeof(ep_silence)");
                return;
            }
            buf = (uint8_t *)k_ep_silence;
        }
    }
    uint32_t base = apu_reg(d, regs) & 0xFFFFFF, end = apu_reg(d, regs + 4) & 0xFFFFFF;
    uint32_t cur_reg = apu_reg(d, regs + 8), cur = cur_reg & 0xFFFFFF;
    // Brings an EP position at or past the end back below it. With base 0x100 and end 0x500, cur
    // 0x700 becomes 0x700 % 0x400 = 0x300; a result below base is raised to base by the next line.
    if (ep && cur >= end && end > base) cur = cur % (end - base);
    if (cur < base) cur = base;
    // Covers an empty or reversed ring and a GP position past the end. Entering the loop with cur
    // equal to end would give chunks of 0 and never finish.
    if (cur >= end) {
        apu_drop_once(&g_logged_fifo_pos, "circular_scatter_gather_rw", "base <= cur && cur < end");
    } else {
        uint32_t table = apu_reg(d, ep ? NV_PAPU_EPFADDR : NV_PAPU_GPFADDR) & 0xFFFFFF;
        uint32_t done = 0;
        while (done < len) {
            // Splits the copy at the ring's end. With base 0x1000, end 0x1400 and cur 0x1380,
            // 0x100 bytes go as 0x80 up to the end and 0x80 from base, leaving cur at 0x1080.
            uint32_t chunk = len - done < end - cur ? len - done : end - cur;
            scatter_gather_rw(d, table, buf + done, cur, chunk, to_guest);
            done += chunk;
            cur += chunk;
            if (cur == end) cur = base;
        }
    }
    apu_reg_set(d, regs + 8, (cur_reg & 0xFF000000u) | cur);
}

static void gp_fifo_rw(void *opaque, uint8_t *buf, int n, uint32_t len, bool to_guest)
{
    fifo_rw((NcApuDevice *)opaque, false, buf, n, len, to_guest);
}

static void ep_fifo_rw(void *opaque, uint8_t *buf, int n, uint32_t len, bool to_guest)
{
    fifo_rw((NcApuDevice *)opaque, true, buf, n, len, to_guest);
}

// ---- set-up and preference ---------------------------------------------------------------------

void mcpx_apu_dsp_init(NcApuDevice *d)
{
    d->gp.dsp = dsp_init(d, gp_scratch_rw, gp_fifo_rw);
    memset(d->gp.dsp->core.pram, 0xCA, sizeof d->gp.dsp->core.pram);
    // Program memory was filled directly, so instructions decoded from its earlier contents must
    // be dropped.
    dsp_flush_decode(d->gp.dsp);
    d->ep.dsp = dsp_init(d, ep_scratch_rw, ep_fifo_rw);
    memset(d->ep.dsp->core.pram, 0xCA, sizeof d->ep.dsp->core.pram);
    memset(d->ep.dsp->core.xram, 0xCA, sizeof d->ep.dsp->core.xram);
    memset(d->ep.dsp->core.yram, 0xCA, sizeof d->ep.dsp->core.yram);
    dsp_flush_decode(d->ep.dsp);
    // Forgets the last applied value; otherwise an unchanged preference would return early and
    // leave the new device's dsp_mode and enabled flags unset.
    g_last_known_preference = 0xFFFFFFFFu;
    mcpx_apu_update_dsp_preference(d);
}

void mcpx_apu_update_dsp_preference(NcApuDevice *d)
{
    uint32_t p = g_apu_config.dsp ? 1 : 0;
    if (p == g_last_known_preference) return;
    // Preference off gives mode 1 and on gives mode 4.
    d->dsp_mode = (int32_t)(3 * p + 1);
    d->gp.enabled = d->ep.enabled = (uint8_t)p;
    g_last_known_preference = p;
}

void mcpx_apu_dsp_flush(NcApuDevice *d)
{
    if (d->gp.dsp) dsp_flush_decode(d->gp.dsp);
    if (d->ep.dsp) dsp_flush_decode(d->ep.dsp);
}

// ---- windows -----------------------------------------------------------------------------------

// A window offset to (space, word); false for a block register.
static bool gp_map(uint32_t off, char *space, uint32_t *addr)
{
    if (off < 0x4000) { *space = 'X'; *addr = off / 4; return true; }
    // This range reaches the mix bins from X word 0x1400: offset 0x5080 is word 0x1420, where the
    // monitor copy finds its right channel.
    if (off >= 0x5000 && off < 0x6000) { *space = 'X'; *addr = (off - 0x5000) / 4 + 0x1400; return true; }
    if (off >= 0x6000 && off < 0x8000) { *space = 'Y'; *addr = (off - 0x6000) / 4; return true; }
    if (off >= 0xA000 && off < 0xE000) { *space = 'P'; *addr = (off - 0xA000) / 4; return true; }
    return false;
}

// Same contract as gp_map with smaller X and Y ranges and no mix-bin range.
static bool ep_map(uint32_t off, char *space, uint32_t *addr)
{
    if (off < 0x3000) { *space = 'X'; *addr = off / 4; return true; }
    if (off >= 0x6000 && off < 0x6400) { *space = 'Y'; *addr = (off - 0x6000) / 4; return true; }
    if (off >= 0xA000 && off < 0xE000) { *space = 'P'; *addr = (off - 0xA000) / 4; return true; }
    return false;
}

static uint32_t block_read(NcApuDspBlock *b, bool ep, uint32_t off)
{
    if (off >= APU_DSP_BLOCK_BYTES) return 0;
    char space;
    uint32_t addr;
    if (ep ? ep_map(off, &space, &addr) : gp_map(off, &space, &addr)) return dsp_read_memory(b->dsp, space, addr);
    return b->regs[off];
}

static void block_write(NcApuDevice *d, NcApuDspBlock *b, bool ep, uint32_t off, uint32_t value)
{
    if (off >= APU_DSP_BLOCK_BYTES) return;
    apu_lock(d);
    char space;
    uint32_t addr;
    if (off == APU_DSP_RESET_REG) {
        // Both bits must be set to run. Going from 1 to 3 bootstraps the core, while writing 3
        // again leaves a running program alone. The old value is compared, so it must be stored
        // afterwards.
        if ((value & 3) != 3) dsp_reset(b->dsp);
        else if ((b->regs[off] & 3) != 3) dsp_bootstrap(b->dsp);
        b->regs[off] = value;
        // Restarts the count that the frame step takes modulo 8 for the EP's turn and the monitor
        // slot.
        if (ep) d->frame_count = 0;
    } else if (ep ? ep_map(off, &space, &addr) : gp_map(off, &space, &addr)) {
        dsp_write_memory(b->dsp, space, addr, value & 0xFFFFFF);
    } else {
        b->regs[off] = value;
    }
    pthread_mutex_unlock(&d->lock);
}

uint32_t mcpx_apu_gp_read(NcApuDevice *d, uint32_t offset) { return block_read(&d->gp, false, offset); }
uint32_t mcpx_apu_ep_read(NcApuDevice *d, uint32_t offset) { return block_read(&d->ep, true, offset); }
void mcpx_apu_gp_write(NcApuDevice *d, uint32_t offset, uint32_t value) { block_write(d, &d->gp, false, offset, value); }
void mcpx_apu_ep_write(NcApuDevice *d, uint32_t offset, uint32_t value) { block_write(d, &d->ep, true, offset, value); }

// ---- the frame ---------------------------------------------------------------------------------

static int64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Another slice unless the core has done a capped frame's work (logged once per core).
static bool under_cap(NcApuDspBlock *b, int which)
{
    // Tested between slices, so a core can pass the cap by what its last slice executes.
    if (b->dsp->core.executed < APU_DSP_FRAME_CAP) return true;
    if (!g_logged_cap[which].exchange(true))
        nc_log(k_tag, "dsp: the %s program did not end its frame within %u instructions; stopped until the "
                      "next frame (logged once)", which ? "EP" : "GP", APU_DSP_FRAME_CAP);
    return false;
}

void mcpx_apu_dsp_frame(NcApuDevice *d, const float *mix)
{
    NcDsp *gp = d->gp.dsp, *ep = d->ep.dsp;
    uint32_t *mixbuf = gp->core.mixbuffer;
    if (d->dsp_mode == 1) {
        memset(mixbuf, 0, sizeof gp->core.mixbuffer);
    } else {
        for (int i = 0; i < 32 * 32; i++) {
            // Scales to signed 24-bit with saturation: 0.5 becomes 0x400000, -0.5 becomes
            // 0xC00000, and 1.0, which doesn't fit, becomes 0x7FFFFF.
            double v = (double)mix[i] * 8388608.0;
            mixbuf[i] = v >= 8388607.0 ? 0x7FFFFF : v <= -8388608.0 ? 0x800000 : (uint32_t)lrint(v) & 0xFFFFFF;
        }
    }
    if ((d->gp.regs[APU_DSP_RESET_REG] & 3) == 3) {
        bool ep_running = (d->ep.regs[APU_DSP_RESET_REG] & 3) == 3;
        dsp_start_frame(gp);
        // The run loops wait for is_idle to become set, so a flag left from the previous frame
        // would end this one after a single slice.
        gp->core.is_idle = 0;
        gp->core.executed = 0;
        if (d->gp.enabled) {
            dsp_run(gp, APU_DSP_SLICE_CYCLES);
            while (!gp->core.is_idle && d->gp.enabled && under_cap(&d->gp, 0)) dsp_run(gp, APU_DSP_SLICE_CYCLES);
        } else {
            int64_t now = mono_us();
            dsp_run(gp, APU_DSP_SLICE_CYCLES);
            // With the preference off the GP gets one slice, and more only while spin_until_us
            // lies ahead of the time taken before that slice. The extra slices stop at idle or at
            // one real frame's instruction count.
            if (!gp->core.is_idle && d->spin_until_us > now) {
                while (!gp->core.is_idle && (d->gp.enabled || gp->core.executed <= APU_DSP_FRAME_INSNS - 1))
                    dsp_run(gp, APU_DSP_SLICE_CYCLES);
            }
        }
        // With the EP stopped nothing reaches its FIFO 0, so the monitor is filled from GP bins 0
        // and 1. Each frame supplies 32 stereo samples, 128 bytes, and eight fill 1024. For k = 3
        // and i = 5 the left sample goes to byte 404 and the right to 406. The shift by 8 keeps
        // the top 16 of 24 bits.
        if (d->dsp_mode == 4 && !ep_running) {
            uint32_t k = d->frame_count % 8;
            for (int i = 0; i < 32; i++) {
                int16_t l = (int16_t)(dsp_read_memory(gp, 'X', 0x1400 + i) >> 8);
                int16_t r = (int16_t)(dsp_read_memory(gp, 'X', 0x1420 + i) >> 8);
                memcpy(d->monitor + 128 * k + 4 * i, &l, 2);
                memcpy(d->monitor + 128 * k + 4 * i + 2, &r, 2);
            }
        }
    }
    // The GP has already had its turn in this call. With the preference off the EP gets just the
    // one slice.
    if ((d->ep.regs[APU_DSP_RESET_REG] & 3) == 3 && d->frame_count % 8 == 0) {
        dsp_start_frame(ep);
        ep->core.is_idle = 0;
        ep->core.executed = 0;
        dsp_run(ep, APU_DSP_SLICE_CYCLES);
        while (!ep->core.is_idle && d->ep.enabled && under_cap(&d->ep, 1)) dsp_run(ep, APU_DSP_SLICE_CYCLES);
    }
}
