// The register frame of the running guest thread and the saved contexts of the others.
#include "native/cpu/translator.h"

#include <cstring>

// Moves guest register state between three forms: the live frame, the NcContext of a thread that
// is not running, and the savestate record. Loading a context overwrites the frame, so the
// outgoing thread has to be saved first. EFLAGS is split in the frame, with TF and IF in fields of
// their own, and joined again when read or saved. The x87 registers may be newer in the host than
// in the image, and fpu_valid tells which copy counts.
#define EFLAGS_KEEP 0x200CD5u   // CF PF AF ZF SF DF OF ID: the host holds them
#define EFLAGS_TF 0x100u
#define EFLAGS_IF 0x200u

uint32_t nc_frame_gpr(NcFrame *f, int index)
{
    return (uint32_t)f->gpr[index & 7];
}

void nc_frame_set_gpr(NcFrame *f, int index, uint32_t value)
{
    f->gpr[index & 7] = value;
}

uint32_t nc_frame_eip(NcFrame *f)
{
    return (uint32_t)f->eip;
}

void nc_frame_set_eip(NcFrame *f, uint32_t eip)
{
    f->eip = eip;
}

bool nc_frame_if(NcFrame *f)
{
    return f->if_flag != 0;
}

void nc_frame_set_if(NcFrame *f, bool on)
{
    f->if_flag = on ? 1 : 0;
}

uint32_t nc_frame_eflags(NcFrame *f)
{
    return ((uint32_t)f->eflags & EFLAGS_KEEP) | (f->tf_flag ? EFLAGS_TF : 0) | (f->if_flag ? EFLAGS_IF : 0) | 2;
}

void nc_frame_set_eflags(NcFrame *f, uint32_t value)
{
    // Bits 1 and 9 are set whatever the guest asks, so bit 9 here says nothing about the guest's
    // IF. A value of 0x346 stores 0x246, with tf_flag 1 and if_flag 1.
    f->eflags = (value & EFLAGS_KEEP) | 0x202;
    f->tf_flag = (value >> 8) & 1;
    f->if_flag = (value >> 9) & 1;
}

uint16_t nc_frame_cs(NcFrame *)
{
    return 8;
}

uint64_t *nc_frame_regs(NcFrame *f)
{
    return f->gpr;
}

uint64_t *nc_frame_rip(NcFrame *f)
{
    return &f->eip;
}

void nc_frame_clear_interrupt(NcFrame *f)
{
    // Atomic because another thread may be setting the flag through nc_cpu_request_interrupt at
    // the same moment.
    __atomic_store_n(&f->int_pending, 0u, __ATOMIC_RELAXED);
}

void nc_frame_bypass_hook(NcFrame *f)
{
    // Copies EIP as it stands now, so EIP must already have its final value.
    f->bypass_eip = (uint32_t)f->eip;
}

void nc_frame_save(NcFrame *f, NcContext *out)
{
    if (!f->fpu_valid) {
        // The live x87 state is newer than the image; the stubs keep XMM0-7 and MXCSR current.
        alignas(16) uint8_t tmp[512];
        __builtin_ia32_fxsave64(tmp);
        // MXCSR at byte 24 and the XMM area from byte 160 are left out, because the image holds
        // the guest's values there.
        memcpy(f->fx, tmp, 24);
        memcpy(f->fx + 32, tmp + 32, 128);
    }
    for (int i = 0; i < 8; i++)
        out->gpr[i] = (uint32_t)f->gpr[i];
    out->eip = (uint32_t)f->eip;
    out->eflags = nc_frame_eflags(f);
    memcpy(out->fx, f->fx, 512);
}

void nc_frame_load(NcFrame *f, const NcContext *in)
{
    for (int i = 0; i < 8; i++)
        f->gpr[i] = (uint32_t)in->gpr[i];
    f->eip = (uint32_t)in->eip;
    nc_frame_set_eflags(f, in->eflags);
    memcpy(f->fx, in->fx, 512);
    // Makes resume load this image; with 0 the thread would go on with the previous thread's x87
    // registers.
    f->fpu_valid = 1;
}

void nc_context_init(NcCpu *, NcContext *c, uint32_t eip, uint32_t esp)
{
    memset(c, 0, sizeof *c);
    c->eip = eip;
    c->gpr[4] = esp;
    c->eflags = 0x202;
    nc_fx_reset(c->fx);
}

uint32_t nc_context_gpr(const NcContext *c, int index)
{
    return (uint32_t)c->gpr[index & 7];
}

void nc_context_set_gpr(NcContext *c, int index, uint32_t value)
{
    c->gpr[index & 7] = value;
}

uint32_t nc_context_eip(const NcContext *c)
{
    return (uint32_t)c->eip;
}

void nc_context_set_eip(NcContext *c, uint32_t eip)
{
    c->eip = eip;
}

#define FX_FCW 0
#define FX_FSW 2
#define FX_FTW 4
#define FX_MXCSR 24
#define FX_ST 32
#define FX_XMM 160

void nc_context_export(const NcContext *c, NcCpuState *out)
{
    memset(out, 0, sizeof *out);
    out->rip = c->eip;
    for (int i = 0; i < 8; i++)
        out->gregs[i] = c->gpr[i];
    out->pf_raw = (c->eflags & 4) ? 0 : 1;
    out->af_raw = c->eflags & 0x10;
    for (int i = 0; i < 32; i++)
        out->flags[i] = (c->eflags >> i) & 1;
    memcpy(&out->flags[40], c->fx + FX_FSW, 2);
    memcpy(out->xmm, c->fx + FX_XMM, 128);
    memcpy(out->mm, c->fx + FX_ST, 128);
    memcpy(&out->mxcsr, c->fx + FX_MXCSR, 4);
    memcpy(&out->fcw, c->fx + FX_FCW, 2);
    out->ftw = c->fx[FX_FTW];
    out->es_idx = out->ss_idx = out->ds_idx = 0x10;
    out->cs_idx = 0x08;
    out->fs_idx = 0x28;
}

void nc_context_import(NcContext *c, const NcCpuState *in)
{
    static const int k_bits[] = {0, 2, 4, 6, 7, 8, 9, 10, 11, 21};
    memset(c, 0, sizeof *c);
    c->eip = (uint32_t)in->rip;
    for (int i = 0; i < 8; i++)
        c->gpr[i] = (uint32_t)in->gregs[i];
    uint32_t eflags = 0;
    // Only the low bit of each flag byte counts, and pf_raw and af_raw are not read back.
    for (int b : k_bits)
        eflags |= (uint32_t)(in->flags[b] & 1) << b;
    c->eflags = (eflags & 0x200FD5) | 2;
    nc_fx_reset(c->fx);
    memcpy(c->fx + FX_FSW, &in->flags[40], 2);
    memcpy(c->fx + FX_XMM, in->xmm, 128);
    memcpy(c->fx + FX_ST, in->mm, 128);
    memcpy(c->fx + FX_MXCSR, &in->mxcsr, 4);
    memcpy(c->fx + FX_FCW, &in->fcw, 2);
    c->fx[FX_FTW] = in->ftw;
}
