#include "native/dev/aci.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>

#include "native/compat/compat.h"
#include "native/core/irq.h"
#include "native/core/log.h"
#include "native/core/mmio.h"
#include "native/core/rec.h"
#include "native/core/settings.h"
#include "native/core/thread.h"
#include "native/core/vm.h"
#include "native/dev/apu/apu_out.h"

static const char k_tag[] = "Morvo-native-aci";

#define NABM 0x100          // the bus-master registers follow the 256 bytes of codec registers
#define NABM_CHANNELS 0x80  // byte writes reach the channel registers below this offset only
#define O_GLOB_CNT 0x2C
#define O_GLOB_STA 0x30
#define O_CAS 0x34
#define GS_CLEAR 0x8C01u    // glob_sta bits a write of one clears (0, 10, 11, 15)
#define GS_WRITE 0x30008u   // glob_sta bits taken from a write (3, 16, 17)
#define GC_RESETS 0x6u      // cold and warm reset: a global control write with either is ignored
#define GC_MASK 0x39u
#define BD_IOC 0x80000000u  // descriptor control: interrupt on completion
#define RATE_48K 0xBB80

// Codec registers.
#define MX_RESET 0x00
#define MX_POWERDOWN 0x26
#define MX_EXT_STATUS 0x2A
#define MX_FRONT_RATE 0x2C
#define MX_ADC_RATE 0x32
#define MX_MIC_RATE 0x34
#define MX_WRITABLE_END 0x34   // no register above acts on a write
#define EXT_VRA 0x1            // variable rate audio
#define EXT_VRM 0x8            // variable rate microphone

struct MixerDefault {
    uint8_t reg;
    uint16_t value;
};
// Every other codec register resets to zero.
static const MixerDefault k_mixer_defaults[] = {
    {0x02, 0x8000}, {0x18, 0x8808}, {0x1C, 0x8808}, {0x26, 0x000F}, {0x28, 0x0809}, {0x2A, 0x0009},
    {0x2C, RATE_48K}, {0x2E, RATE_48K}, {0x30, RATE_48K}, {0x32, RATE_48K}, {0x34, RATE_48K},
    {0x7C, 0x8384}, {0x7E, 0x7600},
};

static pthread_mutex_t g_aci_mu = PTHREAD_MUTEX_INITIALIZER;   // guards g_aci
static struct {
    NcVm *vm;              // guest RAM for descriptor and sample reads; null = none
    NcAciState s;          // the saved state
    NcAciPcmSink sink;     // audio output; null = none
    void *sink_user;
    uint32_t po_rate_left; // PCM out's rate carried between ticks, in 1/200ths of a frame
} g_aci;
static std::atomic<uint32_t> g_aci_traced;   // trace lines so far
static bool g_aci_thread;                    // the "ac97" thread runs (once per process)

// ---- tracing

__attribute__((format(printf, 1, 2))) static void trace(const char *format, ...)
{
    if (!nc_settings()->nc_trace_aci || !nc_log_cap(&g_aci_traced, NC_ACI_TRACE_MAX))
        return;
    char text[NC_LOG_TEXT_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    nc_log(k_tag, "%s", text);
}

// ---- guest RAM, checked over the whole range in 64-bit arithmetic before any access

static const uint8_t *ram_range(uint64_t pa, uint32_t len)
{
    const NcVm *vm = g_aci.vm;
    if (!vm || !vm->ram_view || pa + len > vm->ram_size)
        return nullptr;
    return vm->ram_view + pa;
}

// ---- interrupt

static void update_line()
{
    bool level = (g_aci.s.glob_sta & NC_ACI_GS_INTS) != 0;
    if (level == g_aci.s.irq)
        return;
    trace("irq %d (glob_sta %08x)", level, g_aci.s.glob_sta);
    g_aci.s.irq = level;
    nc_irq_set(NC_IRQ_ACI, level);
}

// Channels 0-2 own glob_sta bits 5-7 and S/PDIF out bit 23; the others none.
static uint32_t glob_bit(unsigned n)
{
    return n < 3 ? 0x20u << n : (n == NC_ACI_SPDIF_OUT ? NC_ACI_GS_SPDIF : 0);
}

// An interrupt bit reaches glob_sta only when its enable is set.
static void update_sr(unsigned n, uint16_t sr)
{
    NcAciChannel *c = &g_aci.s.ch[n];
    uint16_t old = c->sr;
    c->sr = sr;
    if (!((old ^ sr) & NC_ACI_SR_INTS))
        return;
    uint32_t bit = glob_bit(n);
    if (!(sr & NC_ACI_SR_INTS))
        g_aci.s.glob_sta &= ~bit;
    else if (((sr & NC_ACI_SR_LVBCI) && (c->cr & NC_ACI_CR_LVBIE)) || ((sr & NC_ACI_SR_BCIS) && (c->cr & NC_ACI_CR_IOCE)))
        g_aci.s.glob_sta |= bit;
    update_line();
}

// ---- descriptors

static void fetch(unsigned n)
{
    NcAciChannel *c = &g_aci.s.ch[n];
    uint32_t bd[2] = {};
    if (const uint8_t *p = ram_range(c->bdbar + 8ull * c->civ, sizeof bd))   // else an empty descriptor
        memcpy(bd, p, sizeof bd);
    c->bd_addr = bd[0] & ~3u;
    c->bd_ctl = bd[1];
    c->picb = (uint16_t)bd[1];
    c->bd_valid = true;
    trace("ch %u bd %u at %08x: addr %08x ctl %08x (%u samples)", n, c->civ, c->bdbar + 8u * c->civ, c->bd_addr,
          c->bd_ctl, c->picb);
}

static void fetch_next(unsigned n)
{
    NcAciChannel *c = &g_aci.s.ch[n];
    c->civ = c->piv;
    c->piv = (uint8_t)((c->piv + 1) % NC_ACI_BD_ENTRIES);
    fetch(n);
}

// ---- codec registers

static void mixer_put(uint32_t reg, uint16_t v)
{
    g_aci.s.mixer[reg] = (uint8_t)v;
    g_aci.s.mixer[reg + 1] = (uint8_t)(v >> 8);
}

static uint16_t mixer_get(uint32_t reg)
{
    return (uint16_t)(g_aci.s.mixer[reg] | g_aci.s.mixer[reg + 1] << 8);
}

static void mixer_defaults()
{
    memset(g_aci.s.mixer, 0, sizeof g_aci.s.mixer);
    for (const MixerDefault &d : k_mixer_defaults)
        mixer_put(d.reg, d.value);
}

static uint64_t codec_read(uint32_t reg, uint32_t size)
{
    g_aci.s.cas = 0;
    if (size != 2)
        return 0xFFFFFFFFu;
    return reg == 0xFF ? 0xFFFF : mixer_get(reg);
}

static void codec_write(uint32_t reg, uint16_t v, uint32_t size)
{
    g_aci.s.cas = 0;
    if (size != 2 || reg > MX_WRITABLE_END)
        return;
    uint16_t ext = mixer_get(MX_EXT_STATUS);
    switch (reg) {
    case MX_RESET:
        mixer_defaults();
        return;
    case 0x02: case 0x18: case 0x1A: case 0x1C:
        mixer_put(reg, v);
        return;
    case MX_POWERDOWN:
        mixer_put(reg, (uint16_t)((v & 0x7FF0) | (mixer_get(reg) & 0xF)));   // bits 0-3 report readiness
        return;
    case MX_EXT_STATUS:
        if (!(v & EXT_VRA)) {
            mixer_put(MX_FRONT_RATE, RATE_48K);
            mixer_put(MX_ADC_RATE, RATE_48K);
        }
        if (!(v & EXT_VRM))
            mixer_put(MX_MIC_RATE, RATE_48K);
        mixer_put(reg, v);
        return;
    case MX_FRONT_RATE:
    case MX_ADC_RATE:
        if (ext & EXT_VRA)
            mixer_put(reg, v);
        return;
    case MX_MIC_RATE:
        if (ext & EXT_VRM)
            mixer_put(reg, v);
        return;
    }
}

// ---- bus-master registers (o: offset from NABM)

static NcAciChannel *channel_at(uint32_t o)
{
    return &g_aci.s.ch[(o >> 4) & 7];
}

static uint32_t nabm_readb(uint32_t o)
{
    if (o == O_CAS) {
        uint32_t v = g_aci.s.cas;
        g_aci.s.cas = 1;
        return v;
    }
    NcAciChannel *c = channel_at(o);
    switch (o & 0xF) {
    case 0x4: return c->civ;
    case 0x5: return c->lvi;
    case 0x6: return c->sr & 0xFF;
    case 0xA: return c->piv;
    case 0xB: return c->cr;
    }
    return 0xFF;
}

static uint32_t nabm_readw(uint32_t o)
{
    NcAciChannel *c = channel_at(o);
    switch (o & 0xF) {
    case 0x6: return c->sr;
    case 0x8: return c->picb;
    }
    uint32_t lo = nabm_readb(o);
    return lo | nabm_readb(o + 1) << 8;
}

static uint32_t nabm_readl(uint32_t o)
{
    if (o == O_GLOB_STA)
        return g_aci.s.glob_sta | NC_ACI_GS_CODEC_READY;
    if (o == O_GLOB_CNT)
        return g_aci.s.glob_cnt;
    NcAciChannel *c = channel_at(o);
    switch (o & 0xF) {
    case 0x0: return c->bdbar;
    case 0x4: return c->civ | (uint32_t)c->lvi << 8 | (uint32_t)c->sr << 16;
    case 0x8: return c->picb | (uint32_t)c->piv << 16 | (uint32_t)c->cr << 24;
    }
    uint32_t lo = nabm_readw(o);
    return lo | nabm_readw(o + 2) << 16;
}

// Interrupt bits are write-one-to-clear; bits 0-4 are never set by a write.
static void status_write(uint32_t o, uint32_t v)
{
    unsigned n = (o >> 4) & 7;
    uint16_t sr = (uint16_t)(g_aci.s.ch[n].sr | (v & 0xFFE0));
    update_sr(n, (uint16_t)(sr & ~(v & NC_ACI_SR_INTS)));
}

static void control_write(unsigned n, uint8_t v)
{
    NcAciChannel *c = &g_aci.s.ch[n];
    if (v & NC_ACI_CR_RESET) {
        bool pending = c->sr & NC_ACI_SR_INTS;
        c->bdbar = 0;
        c->civ = c->lvi = c->piv = 0;
        c->sr = NC_ACI_SR_HALTED;
        if (pending) {
            g_aci.s.glob_sta &= ~glob_bit(n);
            update_line();
        }
        c->picb = 0;
        c->cr &= NC_ACI_CR_LVBIE | NC_ACI_CR_FEIE | NC_ACI_CR_IOCE;
        c->bd_valid = false;
        return;
    }
    c->cr = v & (NC_ACI_CR_RUN | NC_ACI_CR_LVBIE | NC_ACI_CR_FEIE | NC_ACI_CR_IOCE);
    if (v & NC_ACI_CR_RUN) {
        fetch_next(n);
        c->sr &= ~NC_ACI_SR_HALTED;
    } else {
        c->sr |= NC_ACI_SR_HALTED;
    }
}

static void nabm_writeb(uint32_t o, uint8_t v)
{
    if (o >= NABM_CHANNELS)
        return;
    unsigned n = (o >> 4) & 7;
    NcAciChannel *c = &g_aci.s.ch[n];
    switch (o & 0xF) {
    case 0xB:
        control_write(n, v);
        return;
    case 0x5:
        // A new last valid index restarts a channel that ran dry.
        if ((c->cr & NC_ACI_CR_RUN) && (c->sr & NC_ACI_SR_HALTED)) {
            c->sr &= ~(NC_ACI_SR_HALTED | NC_ACI_SR_CELV);
            fetch_next(n);
        }
        c->lvi = v & (NC_ACI_BD_ENTRIES - 1);
        return;
    case 0x6:
        status_write(o, v);
        return;
    }
}

static void nabm_writew(uint32_t o, uint32_t v)
{
    if ((o & 0xF) == 0x6) {
        status_write(o, v & 0xFFFF);
        return;
    }
    nabm_writeb(o, (uint8_t)v);
    nabm_writeb(o + 1, (uint8_t)(v >> 8));
}

static void nabm_writel(uint32_t o, uint32_t v)
{
    if (o == O_GLOB_STA) {
        g_aci.s.glob_sta = ((g_aci.s.glob_sta & ~(v & GS_CLEAR)) & ~GS_WRITE) | (v & GS_WRITE);
        return;
    }
    if (o == O_GLOB_CNT) {
        if (!(v & GC_RESETS))
            g_aci.s.glob_cnt = v & GC_MASK;
        return;
    }
    if ((o & 0xF) == 0x0) {
        channel_at(o)->bdbar = v & ~3u;
        return;
    }
    // Byte by byte; a status register met on the way takes its 16 bits at once.
    for (uint32_t i = 0; i < 4; i++) {
        if (((o + i) & 0xF) == 0x6 && i < 3) {
            status_write(o + i, (v >> (8 * i)) & 0xFFFF);
            i++;
        } else {
            nabm_writeb(o + i, (uint8_t)(v >> (8 * i)));
        }
    }
}

// ---- the window

static uint64_t aci_read(void *, uint32_t offset, uint32_t size)
{
    pthread_mutex_lock(&g_aci_mu);
    uint64_t v;
    if (offset < NABM) {
        v = codec_read(offset, size);
    } else {
        uint32_t o = offset - NABM;
        switch (size) {
        case 1: v = nabm_readb(o); break;
        case 2: v = nabm_readw(o); break;
        case 4: v = nabm_readl(o); break;
        default: v = nabm_readl(o) | (uint64_t)nabm_readl(o + 4) << 32; break;
        }
    }
    pthread_mutex_unlock(&g_aci_mu);
    return v;
}

static void aci_write(void *, uint32_t offset, uint64_t value, uint32_t size)
{
    pthread_mutex_lock(&g_aci_mu);
    if (offset < NABM) {
        codec_write(offset, (uint16_t)value, size);
    } else {
        uint32_t o = offset - NABM;
        switch (size) {
        case 1: nabm_writeb(o, (uint8_t)value); break;
        case 2: nabm_writew(o, (uint32_t)value); break;
        case 4: nabm_writel(o, (uint32_t)value); break;
        default:
            nabm_writel(o, (uint32_t)value);
            nabm_writel(o + 4, (uint32_t)(value >> 32));
            break;
        }
    }
    pthread_mutex_unlock(&g_aci_mu);
}

// ---- PCM out and S/PDIF out

// The codec's front DAC rate: 48 kHz unless variable rate is on.
static uint32_t front_rate()
{
    uint32_t r = mixer_get(MX_FRONT_RATE);
    return r < NC_ACI_RATE_MIN ? NC_ACI_RATE_MIN : (r > NC_ACI_RATE_MAX ? NC_ACI_RATE_MAX : r);
}

// Plays up to budget bytes of channel n's buffers, completing each buffer as it ends; PCM out goes to
// the sink at rate.
static void consume(unsigned n, uint32_t budget, uint32_t rate)
{
    NcAciChannel *c = &g_aci.s.ch[n];
    if (!(c->cr & NC_ACI_CR_RUN) || (c->sr & NC_ACI_SR_HALTED))
        return;
    for (int step = 0; step < NC_ACI_TICK_STEPS && budget > 1; step++) {
        if (!c->bd_valid)
            fetch(n);
        if (c->picb == 0) {
            if (c->civ == c->lvi) {
                c->sr |= NC_ACI_SR_HALTED;
                break;
            }
            c->sr &= ~NC_ACI_SR_CELV;
            fetch_next(n);
        }
        uint32_t e = 2u * c->picb < budget ? 2u * c->picb : budget;
        if (n == NC_ACI_PCM_OUT) {
            if (e && g_aci.sink)
                g_aci.sink(g_aci.sink_user, ram_range(c->bd_addr, e), e, rate);
            g_aci.s.po_bytes += e;
        }
        c->bd_addr += e;
        c->picb = (uint16_t)(c->picb - e / 2);
        budget -= e;
        if (c->picb)
            continue;
        trace("ch %u bd %u done (ctl %08x, lvi %u)", n, c->civ, c->bd_ctl, c->lvi);
        uint16_t sr = (uint16_t)((c->sr & ~NC_ACI_SR_CELV) | (c->bd_ctl & BD_IOC ? NC_ACI_SR_BCIS : 0));
        if (c->civ == c->lvi) {
            update_sr(n, sr | NC_ACI_SR_HALTED | NC_ACI_SR_CELV | NC_ACI_SR_LVBCI);
            break;
        }
        fetch_next(n);
        update_sr(n, sr);
    }
}

void nc_dev_aci_tick()
{
    pthread_mutex_lock(&g_aci_mu);
    // 5 ms at the front rate: whole frames, the fraction carried to the next tick.
    uint32_t rate = front_rate();
    uint32_t units = g_aci.po_rate_left + rate;
    g_aci.po_rate_left = units % NC_ACI_TICKS_PER_S;
    consume(NC_ACI_PCM_OUT, units / NC_ACI_TICKS_PER_S * 4, rate);
    consume(NC_ACI_SPDIF_OUT, NC_ACI_TICK_BYTES, NC_ACI_RATE_MAX);
    pthread_mutex_unlock(&g_aci_mu);
}

static bool pcm_out_plays()
{
    pthread_mutex_lock(&g_aci_mu);
    const NcAciChannel *c = &g_aci.s.ch[NC_ACI_PCM_OUT];
    bool plays = (c->cr & NC_ACI_CR_RUN) && !(c->sr & NC_ACI_SR_HALTED);
    pthread_mutex_unlock(&g_aci_mu);
    return plays;
}

// Every 5 ms on the monotonic clock while nothing plays. While PCM out plays, the output's queue leads:
// below its middle the ticks come 10% faster, from its middle 10% slower, at or above its high mark the
// thread holds both channels back, and at or below its low mark (the thread was held up) it ticks at
// once, a few ticks in a row at most. Completions so follow the device the sound is heard on.
static void *pcm_thread(void *)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    uint64_t due = nc_mono_ns();
    int ahead = 0;
    for (;;) {
        int pace = pcm_out_plays() ? apu_out_pcm_pace() : 0;
        if (pace == -2 && ahead < NC_ACI_AHEAD_MAX) {
            ahead++;
            due = nc_mono_ns();
        } else {
            ahead = 0;
            due += NC_ACI_TICK_NS;
            if (pace < 0)
                due -= NC_ACI_TICK_TRIM_NS;
            else if (pace > 0)
                due += NC_ACI_TICK_TRIM_NS;
            struct timespec ts = {(time_t)(due / 1000000000ull), (long)(due % 1000000000ull)};
            nc_pause_idle(true);
            nc_clock_nanosleep(NC_CLOCK_MONOTONIC, NC_TIMER_ABSTIME, &ts, nullptr);   // retries after EINTR
            nc_pause_idle(false);
        }
        if (nc_paused()) {
            nc_pause_wait();
            due = nc_mono_ns();   // the paused stretch is not played afterwards
            continue;
        }
        if (pcm_out_plays() && apu_out_pcm_pace() == 2)
            continue;
        nc_dev_aci_tick();
    }
    return nullptr;
}

static void to_output(void *, const uint8_t *pcm, uint32_t bytes, uint32_t rate)
{
    apu_out_pcm_put(pcm, bytes, rate);
}

// ---- set-up

void nc_dev_aci_setup(NcVm *vm)
{
    pthread_mutex_lock(&g_aci_mu);
    g_aci = {};
    g_aci.vm = vm;
    mixer_defaults();
    for (NcAciChannel &c : g_aci.s.ch)
        c.sr = NC_ACI_SR_HALTED;
    nc_irq_set(NC_IRQ_ACI, false);
    pthread_mutex_unlock(&g_aci_mu);
    NcMmioDevice dev = {"aci", NC_ACI_BASE, NC_ACI_SIZE, aci_read, aci_write, nullptr};
    nc_mmio_register(&dev);
}

void nc_dev_aci_init(NcVm *vm)
{
    nc_dev_aci_setup(vm);
    nc_dev_aci_set_pcm_sink(to_output, nullptr);
    if (g_aci_thread)
        return;
    g_aci_thread = nc_thread_start(nullptr, "ac97", pcm_thread, nullptr, 0, NC_THREAD_DETACHED | NC_THREAD_PAUSABLE) == 0;
    if (!g_aci_thread)
        nc_log(k_tag, "aci: the ac97 thread can't start; PCM out never completes");
}

void nc_dev_aci_set_pcm_sink(NcAciPcmSink sink, void *user)
{
    pthread_mutex_lock(&g_aci_mu);
    g_aci.sink = sink;
    g_aci.sink_user = user;
    pthread_mutex_unlock(&g_aci_mu);
}

void nc_dev_aci_state(NcAciState *out)
{
    pthread_mutex_lock(&g_aci_mu);
    *out = g_aci.s;
    pthread_mutex_unlock(&g_aci_mu);
}

void nc_dev_aci_state_set(const NcAciState *s)
{
    pthread_mutex_lock(&g_aci_mu);
    g_aci.s = *s;
    g_aci.s.irq = (g_aci.s.glob_sta & NC_ACI_GS_INTS) != 0;
    trace("irq %d (glob_sta %08x)", g_aci.s.irq, g_aci.s.glob_sta);
    nc_irq_set(NC_IRQ_ACI, g_aci.s.irq);
    pthread_mutex_unlock(&g_aci_mu);
}

// ---- savestate

static const NcField k_aci_channel_fields[] = {
    NC_FIELD(NcAciChannel, bdbar, NC_FIELD_U32, 1, 1),   NC_FIELD(NcAciChannel, civ, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcAciChannel, lvi, NC_FIELD_U8, 1, 1),      NC_FIELD(NcAciChannel, piv, NC_FIELD_U8, 1, 1),
    NC_FIELD(NcAciChannel, cr, NC_FIELD_U8, 1, 1),       NC_FIELD(NcAciChannel, sr, NC_FIELD_U16, 1, 1),
    NC_FIELD(NcAciChannel, picb, NC_FIELD_U16, 1, 1),    NC_FIELD(NcAciChannel, bd_valid, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcAciChannel, bd_addr, NC_FIELD_U32, 1, 1), NC_FIELD(NcAciChannel, bd_ctl, NC_FIELD_U32, 1, 1),
};
static const NcRec nc_rec_NcAciChannel = NC_REC(NcAciChannel, k_aci_channel_fields);
static const NcField k_aci_state_fields[] = {
    NC_FIELD(NcAciState, glob_cnt, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcAciState, glob_sta, NC_FIELD_U32, 1, 1),
    NC_FIELD(NcAciState, cas, NC_FIELD_U32, 1, 1),
    NC_FIELD_SUB(NcAciState, ch, nc_rec_NcAciChannel, NC_ACI_CHANNELS, 1),
    NC_FIELD(NcAciState, mixer, NC_FIELD_U8, 256, 1),
    NC_FIELD(NcAciState, irq, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(NcAciState, po_bytes, NC_FIELD_U64, 1, 1),
};
static const NcRec nc_rec_NcAciState = NC_REC(NcAciState, k_aci_state_fields);

// A bool's byte as stored: anything but 0 or 1 is not a value the controller can hold.
static bool flag_ok(const bool *b)
{
    uint8_t v;
    memcpy(&v, b, 1);
    return v <= 1;
}

// What the registers can hold: 5-bit descriptor indexes (they index the 32-entry list), a dword-aligned
// list base, a free or taken semaphore.
static bool state_ok(const NcAciState *s)
{
    if (s->cas > 1 || !flag_ok(&s->irq))
        return false;
    for (const NcAciChannel &c : s->ch) {
        if (c.civ >= NC_ACI_BD_ENTRIES || c.lvi >= NC_ACI_BD_ENTRIES || c.piv >= NC_ACI_BD_ENTRIES ||
            (c.bdbar & 3) || !flag_ok(&c.bd_valid))
            return false;
    }
    return true;
}

bool nc_aci_state_save(NcBuf *buf)
{
    NcAciState s;
    nc_dev_aci_state(&s);
    nc_rec_put(buf, &nc_rec_NcAciState, &s);
    return true;
}

bool nc_aci_state_load(NcRd *rd, uint32_t version)
{
    NcAciState s;
    nc_dev_aci_state(&s);   // fields a version doesn't hold keep their values
    nc_rec_get(rd, &nc_rec_NcAciState, &s, version);
    if (rd->overrun || !state_ok(&s))
        return false;
    nc_dev_aci_state_set(&s);
    return true;
}
