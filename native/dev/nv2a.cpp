// NV2A register block: the window's read and write handlers, the interrupt line, the front end's
// register access and the census.
#include "native/dev/nv2a.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/pages.h"
#include "native/core/props.h"
#include "native/core/settings.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a_ptimer.h"
#include "native/dev/nv2a_vblank.h"
#include "native/kernel/ke_time.h"

static const char *const k_tag = "Morvo-native";
static const char *const k_tag_nv2a = "Morvo-native-nv2a";

#define CENSUS_SLOTS 4096u        // registers a title touches; a hash probe finds them
#define CENSUS_PROBES 16u
#define CENSUS_NEW_LINES 512u     // "new register" lines over the process's life
#define CENSUS_TOP 16u            // registers in a report
#define CENSUS_LINE 900u
#define CENSUS_LINE_FULL 851
#define PALETTE_BYTES 768u

struct Nv2aCensusSlot {
    uint32_t key;      // (offset & ~3) | 1; 0 = free
    uint32_t reads;
    uint32_t writes;
    uint32_t last;     // last value read or written
};

static uint8_t *g_regs;   // the 16 MiB block; allocated once, zeroed by every init
NcNv2aHooks nc_dev_nv2a_hooks;   // the front end's; no init touches it

// Everything else; nc_dev_nv2a_init resets it.
static struct {
    uint8_t pbmode;                   // 1 while push-buffer mode is on (atomic access)
    uint8_t dac_index;                // palette write index
    uint8_t dac_counter;              // component 0..2
    uint8_t dac_table[PALETTE_BYTES]; // plane 0 red, 1 green, 2 blue; entry i of colour c at c*256 + i
    uint8_t census_on;
    uint32_t census_count;            // registers met so far
    Nv2aCensusSlot census[CENSUS_SLOTS];
} g_nv;

static uint32_t *word(uint32_t offset)
{
    return (uint32_t *)(g_regs + (offset & ~3u));
}

static uint32_t rd(uint32_t offset)
{
    return std::atomic_ref<uint32_t>(*word(offset)).load(std::memory_order_relaxed);
}

static void wr(uint32_t offset, uint32_t value)
{
    std::atomic_ref<uint32_t>(*word(offset)).store(value, std::memory_order_relaxed);
}

static void clear_bits(uint32_t offset, uint32_t bits)
{
    std::atomic_ref<uint32_t>(*word(offset)).fetch_and(~bits);
}

static void store(uint32_t offset, uint64_t value, uint32_t size)
{
    if (size == 4 && !(offset & 3))
        wr(offset, (uint32_t)value);
    else
        memcpy(g_regs + offset, &value, size);
}

bool nc_dev_nv2a_pb_mode()
{
    return std::atomic_ref<uint8_t>(g_nv.pbmode).load(std::memory_order_relaxed) != 0;
}

static void trace(int kind, uint32_t value)
{
    hle_host_gpu_trace(kind, value);
}

// ---- interrupts

static uint32_t pmc_status()
{
    uint32_t s = 0;
    if (rd(NV_PCRTC_INTR) & rd(NV_PCRTC_INTR_EN))
        s |= 1u << 24;
    if (nc_dev_nv2a_pb_mode() && (rd(NV_PGRAPH_INTR) & rd(NV_PGRAPH_INTR_EN)))
        s |= 1u << 12;
    if (rd(NV_PTIMER_INTR) & rd(NV_PTIMER_INTR_EN) & 1)
        s |= 1u << 20;
    return s;
}

void nc_dev_nv2a_update_irq()
{
    nc_irq_set(NC_IRQ_NV2A, (rd(NV_PMC_INTR_EN) & 1) && pmc_status() != 0);
}

void hle_host_gpu_irq_update()
{
    if (g_regs)
        nc_dev_nv2a_update_irq();
}

// ---- census

static void census(uint32_t offset, bool write, uint32_t value)
{
    static std::atomic<uint32_t> s_new_logged;
    uint32_t key = (offset & ~3u) | 1;
    uint32_t slot = ((offset & ~3u) * 0x9E3779B1u) >> 20;
    Nv2aCensusSlot *hit = nullptr;
    for (uint32_t i = 0; i < CENSUS_PROBES && !hit; i++) {
        Nv2aCensusSlot *s = &g_nv.census[(slot + i) % CENSUS_SLOTS];
        if (s->key == key) {
            hit = s;
        } else if (s->key == 0) {
            s->key = key;
            g_nv.census_count++;
            hit = s;
            if (nc_log_cap(&s_new_logged, CENSUS_NEW_LINES))
                nc_log(k_tag_nv2a, "new register %06x: first %s %08x", offset & ~3u, write ? "write" : "read", value);
        }
    }
    // Sixteen other registers on the probe path: counted in the next slot, unclaimed (diagnostic only).
    if (!hit)
        hit = &g_nv.census[(slot + CENSUS_PROBES) % CENSUS_SLOTS];
    if (write)
        hit->writes++;
    else
        hit->reads++;
    hit->last = value;
}

bool nc_dev_nv2a_census_on()
{
    return g_nv.census_on;
}

void nc_dev_nv2a_census_report()
{
    Nv2aCensusSlot *top[CENSUS_TOP] = {};
    for (uint32_t i = 0; i < CENSUS_SLOTS; i++) {
        Nv2aCensusSlot *s = &g_nv.census[i];
        uint64_t total = (uint64_t)s->reads + s->writes;
        const Nv2aCensusSlot *last = top[CENSUS_TOP - 1];
        if (!s->key || total == 0 || (last && total <= (uint64_t)last->reads + last->writes))
            continue;
        uint32_t at = CENSUS_TOP - 1;
        while (at > 0 && (!top[at - 1] || (uint64_t)top[at - 1]->reads + top[at - 1]->writes < total)) {
            top[at] = top[at - 1];
            at--;
        }
        top[at] = s;
    }
    char line[CENSUS_LINE];
    int len = 0;
    line[0] = 0;
    for (uint32_t i = 0; i < CENSUS_TOP && top[i] && len <= CENSUS_LINE_FULL; i++) {
        int n = snprintf(line + len, sizeof line - len, " %06x:r%u/w%u=%08x", top[i]->key & ~3u, top[i]->reads,
                         top[i]->writes, top[i]->last);
        len = n < 0 ? len : len + n < (int)sizeof line ? len + n : (int)sizeof line - 1;
    }
    // A slot that made the list starts counting afresh; the others keep counting.
    for (uint32_t i = 0; i < CENSUS_TOP && top[i]; i++)
        top[i]->reads = top[i]->writes = 0;
    if (len > 0)
        nc_log(k_tag_nv2a, "registers/s:%s", line);
}

// ---- push-buffer side effects

static void kick()
{
    if (nc_dev_nv2a_hooks.kick)
        nc_dev_nv2a_hooks.kick();
}

static void get_moved()
{
    if (nc_dev_nv2a_hooks.get)
        nc_dev_nv2a_hooks.get();
}

static void overlay(bool shown)
{
    if (nc_dev_nv2a_hooks.overlay)
        nc_dev_nv2a_hooks.overlay(shown);
}

static void flip_read_increment()
{
    static std::atomic<uint32_t> s_logged;
    std::atomic_ref<uint32_t> flip(*word(NV_PGRAPH_FLIP));
    uint32_t old = flip.load(), now;
    do {
        uint32_t read = (old >> 24) & 7, mod = (old >> 28) & 7;
        now = (old & ~(7u << 24)) | ((mod ? (read + 1) % mod : 0) << 24);
    } while (!flip.compare_exchange_weak(old, now));
    uint32_t read = (now >> 24) & 7, start = rd(NV_PCRTC_START);
    if (nc_log_cap(&s_logged, 32))
        nc_log(k_tag, "nv2a: flip read -> %u (write %u, display %08x)", read, (now >> 20) & 7, start);
    trace(NC_GTR_INCREMENT, read);
    if (nc_dev_nv2a_hooks.flipped)
        nc_dev_nv2a_hooks.flipped(start);
    kick();
}

static void palette(uint32_t offset, uint8_t byte)
{
    if (offset == NV_PRMDIO_INDEX) {
        g_nv.dac_index = byte;
        g_nv.dac_counter = 0;
        return;
    }
    g_nv.dac_table[g_nv.dac_counter * 256u + g_nv.dac_index] = byte;
    if (++g_nv.dac_counter < 3)
        return;
    g_nv.dac_counter = 0;
    if (++g_nv.dac_index == 0)
        if (nc_dev_nv2a_hooks.gamma)
            nc_dev_nv2a_hooks.gamma(g_nv.dac_table);
}

static void log_pointer(const char *area, const char *which, uint32_t value, std::atomic<uint32_t> *count,
                        uint32_t cap)
{
    if (nc_log_cap(count, cap))
        nc_log(k_tag, "nv2a: %s %s <- %08x (GET %08x PUT %08x)", area, which, value, rd(NV_PFIFO_C1_GET),
               rd(NV_PFIFO_C1_PUT));
}

// ---- the window

// The word of a status or pointer register that answers reads of any size inside it; false for others.
static bool first_group(uint32_t offset, uint32_t *out)
{
    bool pb = nc_dev_nv2a_pb_mode();
    bool busy = pb && rd(NV_PFIFO_C1_GET) != rd(NV_PFIFO_C1_PUT);
    switch (offset) {
    case NV_PFIFO_RUNOUT:
    case NV_PFIFO_C1_STATUS:
        *out = busy ? 0 : 0x10;
        return true;
    case NV_PFIFO_C1_PUSH:
        *out = busy ? rd(offset) | 0x10 : rd(offset) & ~0x10u;
        return true;
    case NV_PFB_WBC:
        *out = 0;
        return true;
    case NV_USER_PUT:
    case NV_USER_GET:
    case NV_USER_REF:
        if (!pb)
            return false;
        *out = rd(NV_PFIFO_C1_PUT + (offset - NV_USER_PUT));
        return true;
    }
    return false;
}

static uint64_t nv2a_read(void *, uint32_t offset, uint32_t size)
{
    uint64_t value = 0;
    uint32_t w;
    if (size <= 4 && (offset & 3) + size <= 4 && first_group(offset & ~3u, &w)) {
        value = (w >> (8 * (offset & 3))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
    } else if (offset == NV_PMC_INTR) {
        value = pmc_status();
    } else if (offset == NV_PTIMER_TIME_LO) {
        value = (uint32_t)nc_ke_now_ns() & ~0x1Fu;
    } else if (offset == NV_PTIMER_TIME_HI) {
        value = (uint32_t)(nc_ke_now_ns() >> 32) & 0x1FFFFFFFu;
    } else if (offset == NV_PCRTC_RASTER) {
        value = nc_dev_nv2a_raster(nc_ke_host_now_ns());
    } else {
        memcpy(&value, g_regs + offset, size);
    }
    if (g_nv.census_on)
        census(offset, false, (uint32_t)value);
    return value;
}

// Push-buffer routing of a 4-byte write; true when the write is done.
static bool pb_write(uint32_t offset, uint32_t v)
{
    static std::atomic<uint32_t> s_cache1_logged, s_channel_logged;
    switch (offset) {
    case NV_PFIFO_C1_SUB:
        wr(offset, v);
        if (nc_dev_nv2a_hooks.subroutine)
            nc_dev_nv2a_hooks.subroutine(v);
        return true;
    case NV_PFIFO_C1_PUT:
    case NV_PFIFO_C1_GET:
        log_pointer("CACHE1", offset == NV_PFIFO_C1_PUT ? "PUT" : "GET", v, &s_cache1_logged, 16);
        wr(offset, v);
        if (offset == NV_PFIFO_C1_GET)
            get_moved();
        return true;
    case NV_PGRAPH_INTR:
        trace(NC_GTR_INTR_CLR, v);
        clear_bits(offset, v);
        nc_dev_nv2a_update_irq();
        kick();
        return true;
    case NV_PGRAPH_INTR_EN:
        wr(offset, v);
        nc_dev_nv2a_update_irq();
        kick();
        return true;
    case NV_PGRAPH_FIFO:
        trace(NC_GTR_FIFO, v);
        wr(offset, v);
        kick();
        return true;
    case NV_PGRAPH_INCREMENT:
        if (v & 2)
            flip_read_increment();
        return true;
    case NV_USER_PUT:
        log_pointer("channel", "PUT", v, &s_channel_logged, 24);
        if (nc_dev_nv2a_hooks.pushed)
            nc_dev_nv2a_hooks.pushed(v);
        wr(NV_PFIFO_C1_PUT, v);
        if (nc_dev_nv2a_hooks.put)
            nc_dev_nv2a_hooks.put();
        return true;
    case NV_USER_GET:
        log_pointer("channel", "GET", v, &s_channel_logged, 24);
        wr(NV_PFIFO_C1_GET, v);
        get_moved();
        return true;
    case NV_USER_REF:
        wr(NV_PFIFO_C1_REF, v);
        return true;
    }
    return false;
}

// Registers whose writes act in both modes (and the mode-dependent PMC, PVIDEO and PCRTC ones); true
// when the write is done.
static bool common_write(uint32_t offset, uint64_t value, uint32_t size, bool pb)
{
    uint32_t v = (uint32_t)value;
    switch (offset) {
    case NV_PMC_INTR:
        return true;
    case NV_PMC_INTR_EN:
        store(offset, value, size);
        if (pb)
            trace(NC_GTR_PMC_EN, v);
        nc_dev_nv2a_update_irq();
        return true;
    case NV_PVIDEO_BUFFER:
        if (!pb)
            return false;
        std::atomic_ref<uint32_t>(*word(offset)).fetch_or(v);
        if (v & 1)
            overlay(true);
        return true;
    case NV_PVIDEO_STOP:
        if (!pb)
            return false;
        store(offset, value, size);
        if (v & 1) {
            wr(NV_PVIDEO_BUFFER, 0);
            overlay(false);
        }
        return true;
    case NV_PTIMER_INTR:
        clear_bits(offset, v);
        nc_dev_nv2a_update_irq();
        return true;
    case NV_PTIMER_INTR_EN:
    case NV_PCRTC_INTR_EN:
        store(offset, value, size);
        nc_dev_nv2a_update_irq();
        return true;
    case NV_PTIMER_ALARM:
        store(offset, value, size);
        nc_dev_nv2a_alarm_set();
        return true;
    case NV_PCRTC_INTR:
        if (pb)
            trace(NC_GTR_PCRTC_CLR, v);
        clear_bits(offset, v);
        nc_dev_nv2a_update_irq();
        return true;
    case NV_PCRTC_START:
        if (pb) {
            trace(NC_GTR_START, v);
            if (nc_dev_nv2a_hooks.display_start)
                nc_dev_nv2a_hooks.display_start(v);
        }
        store(offset, value, size);
        return true;
    }
    return false;
}

static void nv2a_write(void *, uint32_t offset, uint64_t value, uint32_t size)
{
    if (g_nv.census_on)
        census(offset, true, (uint32_t)value);
    bool pb = nc_dev_nv2a_pb_mode();
    if (pb && size == 1 && (offset == NV_PRMDIO_INDEX || offset == NV_PRMDIO_DATA)) {
        palette(offset, (uint8_t)value);
        return;
    }
    if (pb && size == 4 && pb_write(offset, (uint32_t)value))
        return;
    if (size <= 4 && common_write(offset, value, size, pb))
        return;
    store(offset, value, size);
}

// ---- the front end's access

uint32_t hle_host_gpu_reg(uint32_t offset)
{
    return g_regs && offset <= NC_NV2A_SIZE - 4 ? rd(offset) : 0;
}

void hle_host_gpu_reg_set(uint32_t offset, uint32_t value)
{
    if (g_regs && offset <= NC_NV2A_SIZE - 4)
        wr(offset, value);
}

void hle_host_gpu_reg_mask(uint32_t offset, uint32_t mask, uint32_t value)
{
    if (!g_regs || offset > NC_NV2A_SIZE - 4)
        return;
    std::atomic_ref<uint32_t> w(*word(offset));
    uint32_t old = w.load();
    while (!w.compare_exchange_weak(old, (old & ~mask) | (value & mask)))
        ;
}

void hle_host_pb_mode(bool on)
{
    std::atomic_ref<uint8_t>(g_nv.pbmode).store(on ? 1 : 0);
    nc_log(k_tag, "nv2a: push-buffer mode %s", on ? "on" : "off");
}

// ---- savestate support

uint8_t *nc_dev_nv2a_block()
{
    return g_regs;
}

void nc_dev_nv2a_restored()
{
    if (rd(NV_PTIMER_ALARM) || rd(NV_PTIMER_INTR_EN))
        nc_dev_nv2a_alarm_set();
    nc_dev_nv2a_update_irq();
}

// ---- start

static bool census_switch()
{
    char value[NC_PROP_VALUE_MAX];
    if (hle_prop_get("debug.morvo.nvcensus", value) > 0 && strcmp(value, "1") == 0)
        return true;
    const char *env = nc_settings()->nc_nv2a_census;
    return env && strcmp(env, "1") == 0;
}

// The registers as the boot firmware leaves them when a title starts: the clocks programmed, the memory
// interface configured, the engines out of reset and the display set up. Titles and libraries read them
// before they write them (a GPU start-up derives its clock from the core PLL and gives up on M = 0).
// A PLL's output is 16.6667 MHz (the crystal) x N / M / 2^P.
struct Nv2aPreset {
    uint32_t offset;
    uint32_t value;
};
static const Nv2aPreset k_presets[] = {
    {NV_PMC_BOOT, 0x02A000A1},           // the chip: NV2A, revision A1
    {NV_PMC_ENABLE, 0x11111110},         // PMEDIA, PFIFO, PGRAPH, PPMI, PFB, PCRTC and PVIDEO running
    {NV_PBUS_MEM_TYPE, 0x00000100},      // memory type 1: DDR SDRAM
    {NV_PBUS_PCI_ID, 0x02A010DE},        // PCI device 02A0 of vendor 10DE
    {NV_PFB_CFG0, 0x03070103},           // partitions - 1 = 3: four 32-bit partitions, a 128-bit bus
    {NV_PFB_CFG1, 0x11448000},           // the DDR timings the firmware programs
    {NV_PFB_SIZE, 0x04000000},           // 64 MiB, whatever RAM the console has
    {NV_PCRTC_CONFIG, 0x00000002},       // non-VGA scan-out, display start latched at horizontal sync
    {NV_PRAMDAC_NVPLL, 0x00011C01},      // core: N 28, M 1, P 1 -> 233.33 MHz
    {NV_PRAMDAC_MPLL, 0x00011801},       // memory: N 24, M 1, P 1 -> 200 MHz (DDR, 400 MT/s)
    {NV_PRAMDAC_VPLL, 0x0003910C},       // video: N 145, M 12, P 3 -> 25.17 MHz, 640x480's pixel clock
    {NV_PRAMDAC_PLL_SELECT, 0x000A0400}, // core PLL programmed; the pixel clock from the TV encoder
    {NV_PRAMDAC_CONTROL, 0x00100130},    // 8 bits per colour, pixel mixing on, VGA state select
};

bool nc_dev_nv2a_block_init()
{
    if (!g_regs)
        g_regs = (uint8_t *)calloc(1, NC_NV2A_SIZE);
    else
        memset(g_regs, 0, NC_NV2A_SIZE);
    if (!g_regs) {
        nc_log(k_tag, "nv2a: no memory for the register block");
        return false;
    }
    g_nv = {};
    nc_dev_nv2a_alarm_reset();   // an alarm of an earlier boot in this process must not fire into this one
    for (const Nv2aPreset &p : k_presets)
        wr(p.offset, p.value);
    g_nv.census_on = census_switch();
    NcMmioDevice dev = {"nv2a", NC_NV2A_BASE, NC_NV2A_SIZE, nv2a_read, nv2a_write, nullptr};
    nc_mmio_register(&dev);
    return true;
}

void nc_dev_nv2a_init()
{
    if (nc_dev_nv2a_block_init())
        nc_dev_nv2a_vblank_start();
}

// ---- savestate

struct NcNv2aState {
    uint64_t vblanks;    // vertical blanks so far
    uint64_t frame_ns;   // the vertical-blank period when saved
    uint32_t npages;     // non-zero pages that follow
};
static const NcField k_nv2a_state_fields[] = {
    NC_FIELD(NcNv2aState, vblanks, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcNv2aState, frame_ns, NC_FIELD_U64, 1, 1),
    NC_FIELD(NcNv2aState, npages, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcNv2aState = NC_REC(NcNv2aState, k_nv2a_state_fields);

bool nc_nv2a_state_save(NcBuf *buf)
{
    NcNv2aState st = {nc_dev_nv2a_vblanks(), hle_host_vblank_period_ns(),
                      g_regs ? nc_pages_count(g_regs, NC_NV2A_PAGES) : 0};
    nc_rec_put(buf, &nc_rec_NcNv2aState, &st);
    if (g_regs)
        nc_pages_put(buf, g_regs, NC_NV2A_PAGES);
    return true;
}

bool nc_nv2a_state_load(NcRd *rd, uint32_t version)
{
    NcNv2aState st = {0, 16683333, 0};
    nc_rec_get(rd, &nc_rec_NcNv2aState, &st, version);
    if (!g_regs)
        return st.npages == 0 && !rd->overrun;
    if (!nc_pages_get(rd, g_regs, NC_NV2A_PAGES, st.npages)) {
        nc_dev_nv2a_update_irq();   // the line follows the cleared block
        return false;
    }
    nc_dev_nv2a_vblank_restore(st.vblanks, st.frame_ns);
    nc_dev_nv2a_restored();
    return true;
}
