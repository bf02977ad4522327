// The voice processor's rendering half: the voice workers, the envelopes, the sample fetch (PCM and IMA
// ADPCM through the scatter-gather table or sample-segment lists), resampling, filter and HRTF, and the
// mix into the stereo direct mix (DSPs off) or the 32 mix bins.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <x86intrin.h>

#include "native/compat/compat.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/thread.h"
#include "native/dev/apu/apu.h"
#include "native/dev/apu/apu_out.h"
#include "native/dev/apu/vp/adpcm.h"
#include "native/dev/apu/vp/vp.h"

static const char k_tag[] = "Morvo-apu";

#define VP_ATTENUATION 4096    // 12-bit attenuation indexes, 1/64 dB apart; the last is silence
#define VP_MP_PEEK 255         // links followed to find the multipass voice below a voice

static float g_attenuation[VP_ATTENUATION];
static std::atomic<uint32_t> s_src_errors, s_env_errors;
static std::atomic<bool> s_drop_block;

void attenuation_init()
{
    for (int i = 0; i < VP_ATTENUATION - 1; i++)
        g_attenuation[i] = powf(10.0f, -(float)i / 1280.0f);
    g_attenuation[VP_ATTENUATION - 1] = 0;
}

int mcpx_apu_default_vp_worker_count()
{
    long n = nc_sysconf(84);
    return n < 3 ? 1 : 2;
}

// ---- envelopes

struct NcEnvRegs {
    uint32_t attack;     // word with attack rate (0-11) and delay (12-23)
    uint32_t decay;      // word with decay rate (0-11), hold (12-23) and sustain (24-31)
    uint32_t release;    // word with the release rate in bits 0-11
    uint32_t level;      // word with the level in bits 24-31
    uint32_t counter;    // mask in word 0x34
    uint32_t state;      // mask in word 0x54
};
static const NcEnvRegs k_env_volume = {NV_ENV0, NV_ENVA, NV_REL, NV_CPO, 0x0000FFFFu, 0xF0000000u};
static const NcEnvRegs k_env_second = {NV_ENV1, NV_ENVF, NV_MISC, NV_EBO, 0xFFFF0000u, 0x0F000000u};

static float voice_step_envelope(NcApuDevice *d, uint8_t *view, unsigned v, const NcEnvRegs *e)
{
    uint32_t m = voice_get_mask_nolock(d, view, v, NV_ECNT, e->counter);
    uint32_t s = voice_get_mask_nolock(d, view, v, NV_STATE, e->state);
    uint32_t attack = vp_voice_word(d, view, v, e->attack), decay = vp_voice_word(d, view, v, e->decay);
    auto set_counter = [&](uint32_t c) { voice_set_mask_nolock(d, view, v, NV_ECNT, e->counter, c & 0xFFFF); };
    auto set_level = [&](uint32_t l) { voice_set_mask_nolock(d, view, v, e->level, 0xFF000000u, l); };
    auto next_state = [&]() { voice_set_mask_nolock(d, view, v, NV_STATE, e->state, s + 1); };
    float r = 0;
    switch (s) {
    case 0:
        set_counter(0);
        set_level(255);
        r = 1.0f;
        break;
    case 1:
        set_level(0);
        if (m > 0) {
            set_counter(m - 1);
        } else {
            next_state();
            set_counter(0);
        }
        break;
    case 2: {
        uint32_t o = (attack & 0xFFF) * 16;
        uint32_t l = ((attack & 0xFFF) == 0 || m > o) ? 255 : m * 255 / o;
        set_level(l);
        if (m == o) {
            next_state();
            set_counter(((decay >> 12) & 0xFFF) * 16);
        } else {
            set_counter(m + 1);
        }
        r = (float)l / 255.0f;
        break;
    }
    case 3:
        set_level(255);
        if (m > 0) {
            set_counter(m - 1);
        } else {
            next_state();
            set_counter((decay & 0xFFF) * 16);
        }
        r = 1.0f;
        break;
    case 4: {
        int32_t rate = (int32_t)(decay & 0xFFF);
        if (rate == 0) {
            next_state();
            break;
        }
        float x = (float)((rate * 65536 - (int32_t)m * 4096) / rate);
        float l = 255.0f * powf(0.999888f, x);
        float sustain = (float)(decay >> 24);
        if (sustain + 0.2f < l && l <= 255.0f) {
            set_counter(m - 1);
            set_level((uint32_t)l);
        } else {
            next_state();
        }
        r = l / 255.0f;
        break;
    }
    case 5:
        set_counter(0);
        set_level(decay >> 24);
        r = (float)(decay >> 24) / 255.0f;
        break;
    case 6: {
        uint32_t rate = vp_voice_word(d, view, v, e->release) & 0xFFF;
        if (rate == 0 || m == 0) {
            next_state();
            break;
        }
        float f = 1.0f - (float)m / (float)(rate * 16);
        f = f < 1.0f ? f : 1.0f;
        double y = f < 0 ? -0.0 : f * -6.91;
        set_counter(m - 1);
        uint32_t level = vp_voice_word(d, view, v, e->level) >> 24;
        r = (float)level * powf(2.7182817f, (float)y) / 255.0f;
        break;
    }
    case 7:
        if (e->counter == 0xFFFF)
            voice_off_nolock(d, view, v);
        break;
    default:
        if (nc_log_cap(&s_env_errors, 16))
            fprintf(stderr, "Unknown envelope state 0x%x\n", s);
        break;
    }
    // Whatever the record holds, the level stays a finite gain.
    if (!(r >= 0.0f))
        r = 0;
    return r > 1.0f ? 1.0f : r;
}

// ---- sample fetch

struct NcFetch {
    NcApuDevice *d;
    bool sg;               // scatter-gather addressing, else contiguous from a segment
    uint64_t base;         // data offset (scatter-gather) or guest physical address (segment)
    uint32_t bps;          // bytes per sample (PCM)
    uint32_t container;
    uint32_t chans;        // channels in the data
    bool stereo;
    bool adpcm;
    uint64_t sge_base;     // SGE_BASE at the start of the pass
    uint64_t page;         // scatter-gather page last looked up; ~0 none
    const uint8_t *host;   // its 4 KiB in RAM; null when they don't lie wholly inside RAM
};

static const uint8_t *clamped_ptr(uint64_t pa, uint32_t len)
{
    const uint8_t *p = apu_ram_ptr(pa, len);
    if (p)
        return p;
    g_vp_oob_clamps.fetch_add(1, std::memory_order_relaxed);
    return apu_ram_ptr(0, len);
}

// Guest physical address of byte o of the data.
static uint64_t data_addr(const NcFetch *f, uint64_t o)
{
    if (!f->sg)
        return f->base + o;
    o += f->base;
    const uint8_t *e = apu_ram_ptr((uint64_t)apu_reg(f->d, NV_PAPU_VPSGEADDR) + (o >> 12) * 8, 4);
    if (!e) {
        g_vp_oob_clamps.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return (uint64_t)nc_rd32(e) + (o & 0xFFF);
}

// The 4 KiB scatter-gather page holding byte `at` of the data space (base included), looked up once
// while the fetch stays in it; null when its table entry or the page does not lie wholly in RAM.
static const uint8_t *sg_page(NcFetch *f, uint64_t at)
{
    uint64_t page = at >> 12;
    if (page != f->page) {
        f->page = page;
        f->host = nullptr;
        if (const uint8_t *e = apu_ram_ptr(f->sge_base + page * 8, 4))
            f->host = apu_ram_ptr(nc_rd32(e), 4096);
    }
    return f->host;
}

// Host address of the bytes [o, o + len) of the data: from the page looked up last when they lie in it.
static const uint8_t *data_ptr(NcFetch *f, uint64_t o, uint32_t len)
{
    if (f->sg) {
        uint64_t at = o + f->base;
        const uint8_t *host = sg_page(f, at);
        if (host && (at & 0xFFF) + len <= 4096)
            return host + (at & 0xFFF);
    }
    return clamped_ptr(data_addr(f, o), len);
}

// A sample's value from its bytes read as a little-endian word (bytes per sample and container are
// separate fields: a word narrower than its container reads as zero-extended).
static float pcm_value(uint32_t w, uint32_t container)
{
    switch (container) {
    case 0:
        return ((float)(w & 0xFF) - 128.0f) / 128.0f;
    case 1:
        return (float)(int16_t)w / 32768.0f;
    case 2:
        return (float)(int32_t)(w << 8) / 2147483648.0f;
    default:
        return (float)(int32_t)w / 2147483648.0f;
    }
}

static float pcm_sample(NcFetch *f, uint64_t o)
{
    const uint8_t *p = data_ptr(f, o, f->bps);
    if (!p)
        return 0;
    uint32_t w = 0;
    memcpy(&w, p, f->bps);
    return pcm_value(w, f->container);
}

template <uint32_t BPS>
static void pcm_convert(const NcFetch *f, const uint8_t *src, uint32_t stride, uint32_t n, float *out)
{
    for (uint32_t i = 0; i < n; i++, src += stride, out += 2) {
        uint32_t w = 0;
        memcpy(&w, src, BPS);
        out[0] = pcm_value(w, f->container);
        if (f->stereo) {
            w = 0;
            memcpy(&w, src + BPS, BPS);
            out[1] = pcm_value(w, f->container);
        } else {
            out[1] = out[0];
        }
    }
}

// Up to max frames from position p converted in one go when they lie wholly in one scatter-gather
// page (one look-up for the run) or, from a segment, in RAM; 0 when the first frame does not, and
// the per-sample path takes it.
static uint32_t pcm_run(NcFetch *f, uint32_t stride, uint32_t p, uint32_t max, float *out)
{
    if (stride == 0 || max == 0)
        return 0;
    uint32_t need = f->stereo ? 2 * f->bps : f->bps;   // the bytes read of a frame
    uint64_t o = (uint64_t)p * stride;
    const uint8_t *src;
    uint32_t n = max;
    if (f->sg) {
        uint64_t at = o + f->base;
        uint32_t in_page = (uint32_t)(at & 0xFFF);
        if (in_page + need > 4096)
            return 0;
        uint32_t fit = (4096 - in_page - need) / stride + 1;
        n = fit < n ? fit : n;
        const uint8_t *host = sg_page(f, at);
        if (!host)
            return 0;
        src = host + in_page;
    } else {
        src = apu_ram_ptr(f->base + o, (uint64_t)(n - 1) * stride + need);
        if (!src)
            return 0;
    }
    switch (f->bps) {
    case 1:
        pcm_convert<1>(f, src, stride, n, out);
        break;
    case 2:
        pcm_convert<2>(f, src, stride, n, out);
        break;
    default:
        pcm_convert<4>(f, src, stride, n, out);
        break;
    }
    return n;
}

// Reads the ADPCM block holding position p into the voice block, decoding it when its bytes changed.
static void adpcm_block(NcFetch *f, NcVoiceBlock *b, uint32_t block)
{
    uint32_t len = ADPCM_BLOCK_BYTES * f->chans;
    uint8_t raw[ADPCM_BLOCK_BYTES * 2];
    uint64_t o = (uint64_t)block * len;
    if (f->sg) {
        for (uint32_t w = 0; w < len; w += 4) {
            const uint8_t *p = data_ptr(f, o + w, 4);
            memcpy(raw + w, p ? p : (const uint8_t *)"\0\0\0", 4);
        }
    } else {
        const uint8_t *p = clamped_ptr(f->base + o, len);
        if (p)
            memcpy(raw, p, len);
        else
            memset(raw, 0, len);
    }
    if (b->block_len == len && b->block_ch == f->chans && memcmp(b->raw, raw, len) == 0)
        return;
    memcpy(b->raw, raw, len);
    b->block_len = len;
    b->block_ch = (uint8_t)f->chans;
    adpcm_decode_block(raw, f->chans, b->decoded);
}

static uint32_t ssl_word(NcApuDevice *d, uint64_t index, uint32_t off, bool *ok)
{
    NcApuVp *vp = &d->vp;
    if (vp->ssl_view && index < 8192) {
        *ok = true;
        return nc_rd32(vp->ssl_view + index * 8 + off);
    }
    const uint8_t *p = apu_ram_ptr((uint64_t)apu_reg(d, NV_PAPU_VPSSLADDR) + index * 8 + off, 4);
    *ok = p != nullptr;
    return p ? nc_rd32(p) : 0;
}

static void voice_get_samples(NcApuDevice *d, NcVoiceBlock *b)
{
    unsigned v = b->voice;
    uint8_t *view = b->view;
    NcApuVoiceData *ssl = &d->vp.ssl[v];
    uint32_t produced = 0;
    while (produced < VP_FRAME) {
        uint32_t st = vp_voice_word(d, view, v, NV_STATE);
        if (!(st & NV_ACTIVE))
            break;
        uint32_t fmt = vp_voice_word(d, view, v, NV_FMT);
        static const uint32_t k_bps[4] = {1, 2, 0, 4};
        NcFetch f = {};
        f.d = d;
        f.sge_base = apu_reg(d, NV_PAPU_VPSGEADDR);
        f.page = ~0ull;
        f.stereo = fmt & (1u << 27);
        f.container = (fmt >> 28) & 3;
        f.bps = k_bps[fmt >> 30];
        f.chans = ((fmt >> 16) & 31) + 1;
        f.sg = !(fmt & (1u << 24));
        bool persist = fmt & (1u << 23), loop = fmt & (1u << 25);
        uint32_t p = vp_voice_word(d, view, v, NV_CPO) & 0xFFFFFF;
        if (st & (1u << 20))
            vp_voice_word_set(d, view, v, NV_STATE, st & ~(1u << 20));
        if (st & NV_PAUSED)
            break;
        int64_t end;
        unsigned list = ssl->ssl_index & 1;
        if (f.sg) {
            end = vp_voice_word(d, view, v, NV_EBO) & 0xFFFFFF;
            f.adpcm = (fmt >> 30) == 2;
            f.base = vp_voice_word(d, view, v, NV_CBO) & 0xFFFFFF;
        } else {
            if (!persist && (st >> 28) < 6) {
                voice_off_nolock(d, view, v);
                break;
            }
            if (ssl->count[list] == 0) {
                voice_set_mask_nolock(d, view, v, NV_CPO, 0xFFFFFF, 0);
                ssl->ssl_seg = 0;
                if (persist) {
                    set_notify_status(d, v, 2 + list);
                } else {
                    ssl->ssl_index = 0;
                    voice_off_nolock(d, view, v);
                }
                break;
            }
            uint64_t index = (uint64_t)ssl->base[list] + ssl->ssl_seg;
            bool ok;
            f.base = ssl_word(d, index, 0, &ok);
            uint32_t ctl = ssl_word(d, index, 4, &ok);
            if (ok) {
                end = (int64_t)(ctl & 0xFFFF) - 1;
                f.adpcm = ((ctl >> 16) & 3) == 2;
            } else {
                end = 0xFFFFFF;   // a control word beyond RAM: PCM without an end
            }
        }
        if (f.adpcm && f.chans > (f.stereo ? 2u : 1u)) {
            apu_drop_once(&s_drop_block, "voice_get_samples", "samples_per_block <= channels");
            break;
        }
        uint32_t before = produced;
        uint32_t stride = f.bps * f.chans;
        uint32_t block = 0xFFFFFFFFu;
        while ((int64_t)p <= end && produced < VP_FRAME) {
            float *out = b->fetch + 2 * produced;
            uint64_t left = (uint64_t)(end - p) + 1;
            uint32_t want = left < VP_FRAME - produced ? (uint32_t)left : VP_FRAME - produced;
            uint32_t run;
            if (f.adpcm) {
                if (p >> 6 != block) {
                    block = p >> 6;
                    adpcm_block(&f, b, block);
                }
                // The rest of the block (or of what is wanted) from its decoded samples.
                run = 64 - (p & 63) < want ? 64 - (p & 63) : want;
                unsigned ch = b->block_ch;
                const int16_t *s = b->decoded + (p & 63) * ch;
                for (uint32_t i = 0; i < run; i++, s += ch, out += 2) {
                    out[0] = (float)s[0] / 32768.0f;
                    out[1] = f.stereo ? (float)s[1] / 32768.0f : out[0];
                }
            } else {
                run = pcm_run(&f, stride, p, want, out);
                if (!run) {
                    uint64_t o = (uint64_t)p * stride;
                    out[0] = pcm_sample(&f, o);
                    out[1] = f.stereo ? pcm_sample(&f, o + f.bps) : out[0];
                    run = 1;
                }
            }
            p += run;
            produced += run;
        }
        if ((int64_t)p > end) {
            if (f.sg) {
                if (loop) {
                    p = vp_voice_word(d, view, v, NV_LBO) & 0xFFFFFF;
                } else {
                    voice_off_nolock(d, view, v);
                    p = (uint32_t)end;
                }
            } else {
                if (++ssl->ssl_seg >= ssl->count[list]) {
                    ssl->ssl_index = list ^ 1;
                    ssl->ssl_seg = 0;
                    set_notify_status(d, v, 2 + list);
                }
                p = 0;
            }
        }
        voice_set_mask_nolock(d, view, v, NV_CPO, 0xFFFFFF, p);
        // A zero-length segment or a loop starting past its end gives nothing: the rest of the pass is
        // silence instead of a spin under the device lock.
        if (produced == before)
            break;
    }
    memset(b->fetch + 2 * produced, 0, (VP_FRAME - produced) * 2 * sizeof(float));
}

static long voice_resample_callback(void *user, float **data)
{
    NcVoiceBlock *b = (NcVoiceBlock *)user;
    voice_get_samples(g_apu, b);
    *data = b->fetch;
    return VP_FRAME;
}

static void voice_resample(NcApuDevice *d, NcVoiceBlock *b, uint8_t *view, float rate, float *frames)
{
    if (!b->src) {
        int err = 0;
        b->src = src_callback_new(voice_resample_callback, 0, 2, &err, b);
        if (!b->src) {
            if (nc_log_cap(&s_src_errors, 4))
                fprintf(stderr, "src error: %s\n", src_strerror(err));
            return;
        }
    }
    if (!std::isfinite(rate) || rate <= 0)
        rate = 1.0f;
    long produced = 0;
    while (produced < VP_FRAME && (vp_voice_word(d, view, b->voice, NV_STATE) & NV_ACTIVE)) {
        b->view = view;
        long n = src_callback_read(b->src, 1.0 / rate, VP_FRAME - produced, frames + 2 * produced);
        b->view = nullptr;
        if (n <= 0)
            break;
        produced += n;
    }
}

void voice_reset_filters(NcApuDevice *d, unsigned v)
{
    NcVoiceBlock *b = &d->vp.blocks[v];
    memset(b->filter, 0, sizeof b->filter);
    if (b->src)
        src_reset(b->src);
}

// ---- mixing

struct NcVoiceBins {
    uint8_t bin[8];
    uint32_t vol[8];
};

static void voice_bins(NcApuDevice *d, uint8_t *view, unsigned v, NcVoiceBins *out)
{
    uint32_t w0 = vp_voice_word(d, view, v, 0x00), w4 = vp_voice_word(d, view, v, NV_FMT);
    static const uint8_t k_shift[6] = {0, 5, 10, 16, 21, 26};
    for (int k = 0; k < 6; k++)
        out->bin[k] = (w0 >> k_shift[k]) & 31;
    out->bin[6] = w4 & 31;
    out->bin[7] = (w4 >> 5) & 31;
    if (v < VP_HRTF_VOICES)
        for (int k = 0; k < 4; k++)
            out->bin[k] = d->vp.hrtf_submix[k] & 31;
    uint32_t a = vp_voice_word(d, view, v, NV_TAR_VOL), b = vp_voice_word(d, view, v, NV_TAR_VOL + 4),
             c = vp_voice_word(d, view, v, NV_TAR_VOL + 8);
    out->vol[0] = (a >> 4) & 0xFFF;
    out->vol[1] = a >> 20;
    out->vol[2] = (b >> 4) & 0xFFF;
    out->vol[3] = b >> 20;
    out->vol[4] = (c >> 4) & 0xFFF;
    out->vol[5] = c >> 20;
    out->vol[6] = (a & 0xF) | (b & 0xF) << 4 | (c & 0xF) << 8;
    out->vol[7] = ((a >> 16) & 0xF) | ((b >> 16) & 0xF) << 4 | ((c >> 16) & 0xF) << 8;
}

static float attenuate(uint32_t vol, unsigned headroom, float e1)
{
    return g_attenuation[vol & 0xFFF] / (float)(1u << (headroom & 7)) * e1;
}

static void mix_one_bin(float *bin, const float *frames, unsigned channel, float gain)
{
    for (int i = 0; i < VP_FRAME; i++)
        bin[i] += gain * frames[2 * i + channel];
}

// The source bin of the first multipass voice below v on the multipass list; -1 when none.
static int peek_ahead_multipass_bin(NcApuDevice *d, uint8_t *view, unsigned v)
{
    unsigned n = vp_voice_word(d, view, v, NV_LINK) & 0xFFFF;
    for (int i = 0; i < VP_MP_PEEK && n != VP_VOICE_NONE; i++) {
        uint32_t fmt = vp_voice_word(d, view, n, NV_FMT);
        if (fmt & (1u << 21))
            return (fmt >> 16) & 31;
        n = vp_voice_word(d, view, n, NV_LINK) & 0xFFFF;
    }
    return -1;
}

// The gains with which a rendered voice goes into the mix: its eight sends (bins and gains) and, with the
// DSPs off, its gain into the stereo mix. Reads only voice words, so any worker may work them out.
static void voice_gains(NcApuDevice *d, NcVoiceEntry e, bool multipass, NcVoiceOut *o)
{
    unsigned v = e.voice;
    uint8_t *view = d->vp.voice_view;
    NcApuVp *vp = &d->vp;
    NcVoiceBins bins;
    voice_bins(d, view, v, &bins);
    for (unsigned k = 0; k < 8; k++) {
        unsigned bin = bins.bin[k];
        unsigned h = (k < 4 && v < VP_HRTF_VOICES) ? vp->hrtf_headroom : vp->submix_headroom[bin];
        o->bin[k] = (uint8_t)bin;
        o->gain[k] = attenuate(bins.vol[k], h, o->e1);
    }
    o->direct = 0;
    if (d->dsp_mode != 1)
        return;
    int x = (e.list == 2 && !multipass) ? peek_ahead_multipass_bin(d, view, v) : -1;
    float gain = 0;
    for (unsigned k = 0; k < 8; k++) {
        if ((int)bins.bin[k] == x)
            continue;
        float g = attenuate(bins.vol[k], vp->submix_headroom[bins.bin[k]], 1.0f);
        gain = g > gain ? g : gain;
    }
    o->direct = gain * o->e1;
}

// Renders one voice into its result: envelopes, the fetch with resampling (or, for a multipass voice,
// the samples of its source bin, which only the frame thread may give), filter and HRTF.
static void voice_render(NcApuDevice *d, NcVoiceEntry e, bool multipass, NcVoiceOut *o)
{
    unsigned v = e.voice;
    uint8_t *view = d->vp.voice_view;
    NcVoiceBlock *b = &d->vp.blocks[v];
    uint32_t fmt = vp_voice_word(d, view, v, NV_FMT);
    unsigned channels = (fmt & (1u << 27)) ? 2 : 1;
    float *frames = o->frames;
    o->live = false;
    o->channels = (uint8_t)channels;
    if (vp_voice_word(d, view, v, NV_STATE) & NV_PAUSED)
        return;
    float e2 = voice_step_envelope(d, view, v, &k_env_second);
    o->e1 = voice_step_envelope(d, view, v, &k_env_volume);
    memset(frames, 0, sizeof o->frames);
    if (multipass) {
        float *src = d->vp.bins_acc[(fmt >> 16) & 31];
        for (int i = 0; i < VP_FRAME; i++)
            frames[2 * i] = frames[2 * i + 1] = src[i];
        if (fmt & (1u << 26))
            memset(src, 0, sizeof d->vp.bins_acc[0]);
    } else {
        uint32_t link = vp_voice_word(d, view, v, NV_LINK);
        float pitch = (float)(int16_t)(link >> 16);
        float depth = (float)(int8_t)(vp_voice_word(d, view, v, NV_ENV0) >> 24);
        float rate = exp2f((pitch + depth * 32.0f * e2) / 4096.0f);
        voice_resample(d, b, view, rate, frames);
    }
    if (!(vp_voice_word(d, view, v, NV_STATE) & NV_ACTIVE))
        return;
    uint32_t misc = vp_voice_word(d, view, v, NV_MISC);
    unsigned mode = (misc >> 16) & 3;
    if ((v < VP_HRTF_VOICES || channels == 1) ? mode == 1 : (mode & 1)) {
        for (unsigned c = 0; c < 2; c++) {
            setup_svf(&b->filter[c], vp_voice_word(d, view, v, c && channels == 2 ? NV_FILTER + 4 : NV_FILTER));
            run_svf(&b->filter[c], frames + c);
        }
    }
    if (v < VP_HRTF_VOICES && g_apu_config.hrtf && (vp_voice_word(d, view, v, NV_HRTF) & 0xFFFF) != VP_VOICE_NONE)
        hrtf_filter_process(&b->hrtf, frames);
    voice_gains(d, e, multipass, o);
    o->live = true;
}

// Mixes a rendered voice into the frame thread's bins and stereo mix.
static void voice_mix(NcApuDevice *d, const NcVoiceOut *o)
{
    NcApuVp *vp = &d->vp;
    bool dsp = d->dsp_mode != 1;
    for (unsigned k = 0; k < 8; k++) {
        unsigned bin = o->bin[k];
        if (!dsp && bin != 31)
            continue;
        mix_one_bin(vp->bins_acc[bin], o->frames, k & (o->channels - 1), o->gain[k]);
    }
    if (dsp)
        return;
    for (int i = 0; i < VP_FRAME * 2; i++)
        vp->mix_acc[i] += o->direct * o->frames[i];
}

// ---- workers
//
// A frame hands out its render list through one 64-bit claim word: the frame's generation (high half),
// the threads that may help (bits 24-31), the entry count (bits 12-23) and the next entry (bits 0-11),
// which each claim increments. A claim knows from the word alone which frame and entry it took, so a
// worker that wakes late never takes an entry of a frame it did not see. Multipass voices are left to
// the frame thread, which renders them in order as it mixes, since they read the bins the voices
// before them filled.

#define VP_PARALLEL_MIN 8                // entries below which the frame thread renders alone
#define VP_WORKER_SPIN_NS 100000ull      // a worker's wait for the next frame before it sleeps: a group's
                                         // frames come back to back, and a wake-up costs a system call
#define VP_HELP_WINDOW 8                 // frames with helpers before their gain is judged
#define VP_HELP_LOSS 50000               // host cycles (some 20 us) lost in a window that end it at once
#define VP_HELP_BACKOFF_NS 1000000000ull // host time without helpers after a window that lost: a loaded
                                         // host leaves a helper off the processor mid-voice, and the
                                         // frame then waits out the helper's time slice

static uint64_t claim_word(uint32_t generation, uint32_t helpers, uint32_t count)
{
    return (uint64_t)generation << 32 | helpers << 24 | count << 12;
}

static uint64_t mono_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// Entries taken by one claim: runs of neighbours, so that two threads seldom write the same cache lines
// (voice records, voice blocks, results side by side) and the claim word changes hands less often; short
// enough that the frame thread, done with its own, seldom waits long for a helper's last run.
static uint32_t claim_run(uint32_t count)
{
    uint32_t run = count / 32;
    return run < 1 ? 1 : run > 8 ? 8 : run;
}

// Claims and renders entries of the frame in the claim word until none is left; a helper thread notes
// the host cycles each took it.
static void voice_claim_loop(NcApuDevice *d, bool helper)
{
    NcApuVp *vp = &d->vp;
    for (;;) {
        uint64_t w = vp->claim.load(std::memory_order_relaxed);
        uint32_t count = (uint32_t)(w >> 12) & 0xFFF, run = claim_run(count);
        w = vp->claim.fetch_add(run, std::memory_order_acq_rel);
        uint32_t first = (uint32_t)w & 0xFFF;
        count = (uint32_t)(w >> 12) & 0xFFF;
        if (first >= count)
            return;
        for (uint32_t index = first; index < first + run && index < count; index++) {
            NcVoiceOut *o = &vp->out[index];
            uint64_t t0 = helper ? __rdtsc() : 0;
            if (!vp->serial[index])
                voice_render(d, vp->render[index], false, o);
            o->helper_cycles = helper ? (uint32_t)(__rdtsc() - t0) : 0;
            o->done.store((uint32_t)(w >> 32), std::memory_order_release);
        }
    }
}

// After a frame with helpers: its net gain joins the window's; a window that lost turns them off for a
// second of host time (however fast frames come), so that a host that stays loaded pays for few trials.
static void help_judge(NcApuVp *vp, int64_t gain)
{
    vp->help_gain += gain;
    if (++vp->help_frames < VP_HELP_WINDOW && vp->help_gain > -VP_HELP_LOSS)
        return;
    if (vp->help_gain <= 0)
        vp->help_off_until = mono_ns() + VP_HELP_BACKOFF_NS;
    vp->help_gain = 0;
    vp->help_frames = 0;
}

struct NcVoiceThreadStart {
    NcApuDevice *d;
    int index;   // 1..
};

static void *voice_worker_thread(void *arg)
{
    NcVoiceThreadStart start = *(NcVoiceThreadStart *)arg;
    delete (NcVoiceThreadStart *)arg;
    NcApuDevice *d = start.d;
    NcApuVp *vp = &d->vp;
    NcVoiceWorker *w = &vp->workers[start.index];
    // A frame is this thread's when it is new and names it among its helpers.
    uint64_t seen = vp->claim.load(std::memory_order_acquire) >> 32;
    auto mine = [&](uint64_t c) { return c >> 32 != seen && (int)((c >> 24) & 0xFF) >= start.index; };
    for (;;) {
        uint64_t c = vp->claim.load(std::memory_order_acquire);
        uint64_t spin_end = mono_ns() + VP_WORKER_SPIN_NS;
        for (unsigned n = 0; !mine(c); n++) {
            if ((n & 63) == 0 && mono_ns() > spin_end)
                break;
            __builtin_ia32_pause();
            c = vp->claim.load(std::memory_order_acquire);
        }
        if (!mine(c)) {
            pthread_mutex_lock(&vp->render_mu);
            while (!vp->stop && !mine(c = vp->claim.load(std::memory_order_acquire))) {
                w->sleeping = true;
                pthread_cond_wait(&w->wake, &vp->render_mu);
                w->sleeping = false;
            }
            pthread_mutex_unlock(&vp->render_mu);
            if (vp->stop)
                return nullptr;
        }
        seen = c >> 32;
        voice_claim_loop(d, true);
    }
}

void voice_work_init(NcApuDevice *d)
{
    NcApuVp *vp = &d->vp;
    int count = g_apu_config.workers > 0 ? g_apu_config.workers : mcpx_apu_default_vp_worker_count();
    count = count > VP_MAX_WORKERS ? VP_MAX_WORKERS : count;
    vp->workers = (NcVoiceWorker *)calloc((size_t)count, sizeof(NcVoiceWorker));
    if (!vp->workers) {
        nc_log(k_tag, "apu: no memory for the voice workers; the voices stay silent");
        return;
    }
    vp->worker_count = count;
    vp->worker_threads = 0;
    vp->stop = false;
    vp->claim.store(0);
    vp->generation = 0;
    pthread_mutex_init(&vp->render_mu, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (int i = 0; i < count; i++)
        pthread_cond_init(&vp->workers[i].wake, &attr);
    pthread_condattr_destroy(&attr);
    for (int i = 1; i < count; i++) {
        NcVoiceThreadStart *start = new NcVoiceThreadStart{d, i};
        if (nc_thread_start(&vp->workers[i].thread, "apu.voice", voice_worker_thread, start, APU_THREAD_STACK, 0) != 0) {
            delete start;
            vp->worker_count = i;
            break;
        }
        vp->worker_threads = i;
    }
}

void voice_work_dispatch(NcApuDevice *d, float *mix)
{
    NcApuVp *vp = &d->vp;
    if (!vp->workers) {
        for (uint32_t i = 0; i < vp->render_count; i++)
            vp->voice_spin[vp->render[i].voice].store(0, std::memory_order_release);
        vp->render_count = 0;
        return;
    }
    bool dsp = d->dsp_mode != 1;
    if (dsp) {
        memset(vp->bins, 0, sizeof vp->bins);
        memset(vp->bins_acc, 0, sizeof vp->bins_acc);
    } else {
        memset(vp->bins_acc[31], 0, sizeof vp->bins_acc[31]);
        memset(vp->mix_acc, 0, sizeof vp->mix_acc);
    }
    uint32_t n = vp->render_count;
    for (uint32_t i = 0; i < n; i++)
        vp->serial[i] = vp_voice_word(d, vp->voice_view, vp->render[i].voice, NV_FMT) & (1u << 21);
    int helpers = vp->worker_count - 1 < vp->worker_threads ? vp->worker_count - 1 : vp->worker_threads;
    if (n < VP_PARALLEL_MIN || helpers < 1) {
        helpers = 0;
    } else if (vp->help_off_until && mono_ns() < vp->help_off_until) {
        helpers = 0;
    }
    uint32_t gen = ++vp->generation;
    vp->claim.store(claim_word(gen, (uint32_t)helpers, n), std::memory_order_release);
    uint64_t lost = 0;   // cycles the frame thread spent waking and waiting for helpers
    if (helpers) {
        uint64_t t0 = __rdtsc();
        pthread_mutex_lock(&vp->render_mu);
        for (int k = 1; k <= helpers; k++)
            if (vp->workers[k].sleeping)
                pthread_cond_signal(&vp->workers[k].wake);
        pthread_mutex_unlock(&vp->render_mu);
        lost += __rdtsc() - t0;
    }
    voice_claim_loop(d, false);
    // The mix in list order, whichever thread rendered each entry.
    for (uint32_t i = 0; i < n; i++) {
        NcVoiceOut *o = &vp->out[i];
        if (vp->serial[i]) {
            voice_render(d, vp->render[i], true, o);
        } else if (o->done.load(std::memory_order_acquire) != gen) {
            uint64_t t0 = __rdtsc();
            for (unsigned spins = 0; o->done.load(std::memory_order_acquire) != gen; spins++)
                if (spins < 4096)
                    __builtin_ia32_pause();
                else
                    sched_yield();   // its worker was put off the processor mid-voice
            lost += __rdtsc() - t0;
        }
        if (o->live)
            voice_mix(d, o);
    }
    if (helpers) {
        uint64_t helped = 0;
        for (uint32_t i = 0; i < n; i++)
            helped += vp->out[i].helper_cycles;
        help_judge(vp, (int64_t)helped - (int64_t)lost);
    }
    for (uint32_t i = 0; i < n; i++)
        vp->voice_spin[vp->render[i].voice].store(0, std::memory_order_release);
    vp->render_count = 0;
    if (dsp) {
        for (int b = 0; b < VP_BINS; b++)
            for (int i = 0; i < VP_FRAME; i++)
                vp->bins[b * VP_FRAME + i] += vp->bins_acc[b][i];
        for (unsigned i = 0; i < APU_MIX_FLOATS; i++)
            mix[i] += vp->bins[i];
    } else {
        for (int i = 0; i < VP_FRAME * 2; i++)
            vp->direct_mix[i] += vp->mix_acc[i];
    }
}
