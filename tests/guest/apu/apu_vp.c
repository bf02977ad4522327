/*
 * Drives the APU's voice processor for the guest tests. Initialisation allocates the voice
 * records, page table and notifiers that the APU shares with the CPU, and starts the sample clock.
 * A caller then maps sample data, passes the returned offset to voice setup and switches the voice
 * on; its state is read back from the shared memory. Voice parameters go to whichever voice method
 * 0x2F8 last selected.
 */
#include "apu_vp.h"

static void zero(volatile void *p, ULONG bytes)
{
    volatile UCHAR *b = (volatile UCHAR *)p;
    for (ULONG i = 0; i < bytes; i++)
        b[i] = 0;
}

void apu_vp_init(ApuVp *vp)
{
    vp->voices = (volatile ULONG *)MmAllocateContiguousMemory(256 * 128);
    vp->sge = (ULONG *)MmAllocateContiguousMemory(APU_SGE_PAGES * 8);
    vp->notifiers = (volatile UCHAR *)MmAllocateContiguousMemory(256 * 4 * 16);
    vp->sge_used = 0;
    /* Cleared before the APU is given their addresses, so it finds no stale contents once the
       clock starts. */
    zero(vp->voices, 256 * 128);
    zero(vp->sge, APU_SGE_PAGES * 8);
    zero(vp->notifiers, 256 * 4 * 16);
    *apu_reg(APU_FECTL) = 0;   /* front end free-running */
    *apu_reg(APU_VOICE_BASE) = MmGetPhysicalAddress((PVOID)vp->voices);
    *apu_reg(APU_SGE_BASE) = MmGetPhysicalAddress(vp->sge);
    *apu_reg(APU_FENADDR) = MmGetPhysicalAddress((PVOID)vp->notifiers);
    *apu_reg(APU_TOP_2D) = 0xFFFF;
    *apu_reg(APU_TOP_3D) = 0xFFFF;
    *apu_reg(APU_TOP_MP) = 0xFFFF;
    apu_method(0x2C0, 0x1F1F1F1F);   /* the 3D submixes go to unused bins */
    *apu_reg(APU_SECTL) = 0x10;      /* the sample clock runs */
}

ULONG apu_vp_map(ApuVp *vp, const void *data, ULONG bytes)
{
    /* Pages take consecutive entries that are never given back. A first buffer of 19200 bytes uses
       entries 0 to 4, so the next one starts at offset 20480. */
    ULONG first = vp->sge_used;
    for (ULONG off = 0; off < bytes; off += 4096) {
        apu_method(0x804, vp->sge_used++);
        apu_method(0x808, MmGetPhysicalAddress((PVOID)((const UCHAR *)data + off)));
    }
    return first * 4096;
}

void apu_voice_volume(ULONG voice, USHORT vol)
{
    /* Volumes 0-5 in the high bits of the three words, 6 and 7 spread over their low nibbles. */
    ULONG v = vol & 0xFFF, silent = 0xFFF;
    /* Larger values are quieter, with 0xFFF as silence for volumes 2 to 5. A vol of 385 (0x181)
       gives 0xFFF1FFF1, 0x18181818 and 0x18111811. */
    ULONG w60 = (silent << 4) | (silent << 20) | (v & 0xF) | ((v & 0xF) << 16);
    ULONG w64 = (v << 4) | (v << 20) | ((v >> 4) & 0xF) | (((v >> 4) & 0xF) << 16);
    ULONG w68 = (v << 4) | (v << 20) | ((v >> 8) & 0xF) | (((v >> 8) & 0xF) << 16);
    apu_method(0x2F8, voice);
    apu_method(0x360, w60);
    apu_method(0x364, w64);
    apu_method(0x368, w68);
}

void apu_voice_setup(ApuVp *vp, ULONG voice, const ApuVoice *desc)
{
    (void)vp;
    apu_method(0x2F8, voice);
    apu_method(0x300, (2u << 0) | (3u << 5) | (4u << 10) | (5u << 16) | (6u << 21) | (7u << 26));   /* bins */
    apu_method(0x304, desc->format | (8u << 0) | (9u << 5) | ((desc->format & APU_FMT_STEREO) ? (1u << 16) : 0));
    apu_method(0x308, desc->env_attack & 0xFFFFFF);
    apu_method(0x30C, desc->env_decay);
    apu_method(0x310, 0);
    apu_method(0x314, 0);
    apu_method(0x318, 0);             /* no filter */
    apu_method(0x31C, 0xFFFF);        /* no HRTF */
    apu_method(0x36C, desc->env_release & 0xFFF);
    /* The USHORT cast keeps a negative pitch's 16 bits without sign extension: -4096 becomes
       0xF0000000. */
    apu_method(0x37C, (ULONG)(USHORT)desc->pitch << 16);
    apu_method(0x3A0, desc->offset);
    apu_method(0x3A4, desc->loop_start);
    apu_method(0x3D8, 0);
    apu_method(0x3DC, desc->end);
    apu_voice_volume(voice, desc->volume);
}

void apu_voice_on(ULONG voice, ULONG list, ULONG env)
{
    /* The list goes first, because the switch-on below carries only the voice and, from bit 28,
       the envelope argument. */
    apu_method(0x120, list << 16);
    apu_method(0x124, voice | (env << 28));
}

void apu_voice_release(ULONG voice)
{
    apu_method(0x12C, voice);
}

void apu_voice_off(ULONG voice)
{
    apu_method(0x128, voice);
}

ULONG apu_voice_active(ApuVp *vp, ULONG voice)
{
    /* Records are 32 words long, so voice 0x80 is read at word 4096 + 21. */
    return (vp->voices[voice * 32 + 0x54 / 4] >> 21) & 1;
}

ULONG apu_notifier_take(ApuVp *vp, ULONG voice, ULONG k)
{
    volatile UCHAR *n = vp->notifiers + (voice * 4 + k) * 16;
    ULONG v = n[14] | (ULONG)n[15] << 8;
    /* Clearing after the read lets a later call tell a new notification from this one. */
    n[14] = n[15] = 0;
    return v;
}
