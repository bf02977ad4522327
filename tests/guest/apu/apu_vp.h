/* A small sound-library layer over the APU's voice processor, as a game's audio library sets it up: the
 * voice records, the scatter-gather table and the notifier area in contiguous memory, the base registers,
 * the sample clock, and voices programmed through front-end methods. */
#pragma once

#include "xbox.h"

typedef short SHORT;

#define APU_BASE 0xFE800000u
#define APU_ISTS 0x1000
#define APU_IEN 0x1004
#define APU_FECTL 0x1100
#define APU_FENADDR 0x115C
#define APU_SECTL 0x2000
#define APU_VOICE_BASE 0x202C
#define APU_SGE_BASE 0x2030
#define APU_SSL_BASE 0x2034
#define APU_TOP_2D 0x2054
#define APU_TOP_3D 0x2060
#define APU_TOP_MP 0x206C

#define APU_LIST_2D 1
#define APU_LIST_3D 2
#define APU_LIST_MP 3

/* Voice format word (record word 0x04). */
#define APU_FMT_STEREO (1u << 27)
#define APU_FMT_LOOP (1u << 25)
#define APU_FMT_PCM8 ((0u << 28) | (0u << 30))
#define APU_FMT_PCM16 ((1u << 28) | (1u << 30))
#define APU_FMT_ADPCM (2u << 30)

#define APU_SGE_PAGES 512   /* 2 MiB of sample data */

typedef struct {
    volatile ULONG *voices;      /* 256 records of 32 words */
    ULONG *sge;                  /* scatter-gather table: 8-byte entries */
    volatile UCHAR *notifiers;   /* 16 bytes per notifier, 4 per voice */
    ULONG sge_used;              /* entries filled */
} ApuVp;

/* One voice as the library describes it. */
typedef struct {
    ULONG format;        /* APU_FMT_* */
    ULONG offset;        /* sample data, as returned by apu_vp_map */
    ULONG end;           /* last sample position */
    ULONG loop_start;
    SHORT pitch;         /* 4096 per octave; 0 plays at 48 kHz */
    USHORT volume;       /* attenuation in 1/64 dB; 0 full, 0xFFF silent */
    ULONG env_attack;    /* volume envelope: attack rate, delay (word 0x08 without the depth) */
    ULONG env_decay;     /* decay rate, hold, sustain (word 0x0C) */
    ULONG env_release;   /* release rate */
} ApuVoice;

static inline volatile ULONG *apu_reg(ULONG offset)
{
    return (volatile ULONG *)(APU_BASE + offset);
}

static inline void apu_method(ULONG method, ULONG argument)
{
    *(volatile ULONG *)(APU_BASE + 0x20000 + method) = argument;
}

static inline void apu_sleep_ms(LONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -(LONGLONG)ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

void apu_vp_init(ApuVp *vp);
/* Maps bytes at data (page aligned, contiguous) into scatter-gather space; returns the data's offset. */
ULONG apu_vp_map(ApuVp *vp, const void *data, ULONG bytes);
void apu_voice_setup(ApuVp *vp, ULONG voice, const ApuVoice *desc);
/* Sends all 8 of the voice's bins volume (attenuation) vol except bin 0 and 1, which are silent. */
void apu_voice_volume(ULONG voice, USHORT vol);
/* VOICE_ON on a list with the volume envelope starting in state env (0 off, 2 attack). */
void apu_voice_on(ULONG voice, ULONG list, ULONG env);
void apu_voice_release(ULONG voice);
void apu_voice_off(ULONG voice);
ULONG apu_voice_active(ApuVp *vp, ULONG voice);
/* Notifier k of the voice: bytes 14 and 15 as the APU left them, then cleared. */
ULONG apu_notifier_take(ApuVp *vp, ULONG voice, ULONG k);
