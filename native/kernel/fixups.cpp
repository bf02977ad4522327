/*
 * Scans a title's loaded sections for two known machine-code sequences and replaces part of each
 * match with a jump to a small stub placed in kernel code memory. At boot both patterns are
 * handled by nc_kernel_title_fixups; nc_kernel_loaded_fixups later repeats only the XMV one, over
 * the section headers in guest memory. The XMV stubs are remembered by site, so a section whose
 * original bytes return can use its old stub again. A mailbox stub makes a kernel call that lands
 * in nc_kernel_apu_spin, which waits and then steps the guest past the call.
 */
#include "native/kernel/fixups.h"

#include "native/core/guest.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/xbe.h"
#include "native/cpu/cpu.h"
#include "native/kernel/kernel.h"
#include "native/kernel/outcalls.h"

#include <cstring>

static const char *const k_tag = "Morvo-native";

// add eax, 0x800; then cmp dword [eax+0x10], 0 / jne back to the compare.
static const uint8_t k_mailbox_wait[11] = {0x05, 0x00, 0x08, 0x00, 0x00, 0x83, 0x78, 0x10, 0x00, 0x75, 0xFA};
// call [ecx+0xC]; test byte [ebp+0xA], 1; je +0x0D; push 1; call rel32.
static const uint8_t k_xmv_wait[12] = {0xFF, 0x51, 0x0C, 0xF6, 0x45, 0x0A, 0x01, 0x74, 0x0D, 0x6A, 0x01, 0xE8};

#define MAILBOX_STUB 17
#define XMV_STUB 29
#define XMV_WINDOW 23   // bytes of the matched sequence: the pattern, the second call, dec edi, inc edi

struct XmvStub {
    uint32_t site;   // match + 7; 0 = empty
    uint32_t stub;
};

static XmvStub g_xmv_stubs[NC_XMV_STUBS];   // stream-wait stubs of this boot, for reuse

static uint8_t *guest(NcKernel *kernel, uint32_t va)
{
    return kernel->vm->base + va;
}

// A rel32 counts from the end of its four bytes, and unsigned wraparound covers backward jumps: at
// 0x1001 with target 0x0FF0 it stores 0xFFFFFFEB, which is -21.
static void put_rel(uint8_t *p, uint32_t at, uint32_t target)
{
    nc_wr32(p, target - (at + 4));
}

// "0" exactly switches a fixup off; MORVO_NO_PROPS makes the store answer nothing.
static bool switched_off(const char *name)
{
    char value[NC_PROP_VALUE_MAX];
    hle_prop_get(name, value);
    return strcmp(value, "0") == 0;
}

// The stub repeats the compare at its start and jumps to m + 11, past the old loop, once the word
// is zero. Otherwise int 0x3F with the two-byte op number enters the kernel, and the short jump at
// offset 10 returns to the compare.
static void mailbox_stub(uint8_t *b, uint32_t s, uint32_t m)
{
    static const uint8_t k_head[12] = {0x83, 0x78, 0x10, 0x00, 0x74, 0x06, 0xCD, 0x3F,
                                       (uint8_t)(NC_KOP_APU_SPIN & 0xFF), (uint8_t)(NC_KOP_APU_SPIN >> 8), 0xEB, 0xF4};
    memcpy(b, k_head, sizeof k_head);
    b[12] = 0xE9;
    put_rel(b + 13, s + 13, m + 11);
}

// Entered with the flags of the title's test still set, since a jmp leaves them alone. Bit set:
// both calls run as before and control returns to the dec edi at m + 21. Bit clear: the je lands
// at offset 19, makes only the second call and returns to m + 22, so dec edi stays skipped as in
// the title's code.
static void xmv_stub(uint8_t *b, uint32_t s, uint32_t m, uint32_t t1, uint32_t t2)
{
    b[0] = 0x74;
    b[1] = 0x11;
    b[2] = 0x6A;
    b[3] = 0x01;
    b[4] = 0xE8;
    put_rel(b + 5, s + 5, t1);
    b[9] = 0xE8;
    put_rel(b + 10, s + 10, t2);
    b[14] = 0xE9;
    put_rel(b + 15, s + 15, m + 21);
    b[19] = 0xE8;
    put_rel(b + 20, s + 20, t2);
    b[24] = 0xE9;
    put_rel(b + 25, s + 25, m + 22);
}

// A jmp rel32 to target at va, then filler bytes up to len.
static void patch_jump(NcKernel *kernel, uint32_t va, uint32_t target, uint32_t len)
{
    uint8_t b[16];
    memset(b, 0x90, sizeof b);
    b[0] = 0xE9;
    put_rel(b + 1, va + 1, target);
    nc_guest_write(kernel->vm, va, b, len);
}

// Returns size when nothing matches, which ends the callers' loops; a section shorter than the
// pattern also gives size.
static uint32_t find(const uint8_t *bytes, uint32_t size, uint32_t from, const uint8_t *pattern, uint32_t n)
{
    for (uint32_t i = from; i + n <= size; i++)
        if (bytes[i] == pattern[0] && memcmp(bytes + i, pattern, n) == 0)
            return i;
    return size;
}

// The range must be mapped, as it is read through a host pointer. Running it again over patched
// bytes changes nothing, because the jump overwrites the je inside the pattern.
uint32_t nc_kernel_section_fixups(NcKernel *kernel, uint32_t va, uint32_t size, const char *name)
{
    if (switched_off("debug.morvo.xmvwait"))
        return 0;
    const uint8_t *bytes = guest(kernel, va);
    uint32_t count = 0;
    for (uint32_t i = find(bytes, size, 0, k_xmv_wait, sizeof k_xmv_wait); i < size;
         i = find(bytes, size, i + sizeof k_xmv_wait, k_xmv_wait, sizeof k_xmv_wait)) {
        // The window must fit before bytes 16 to 22 are read. They have to be the second call, dec
        // edi and inc edi, because the stub returns to the last two.
        if (size - i < XMV_WINDOW || bytes[i + 16] != 0xE8 || bytes[i + 21] != 0x4F || bytes[i + 22] != 0x47)
            continue;
        uint32_t m = va + i, site = m + 7;
        // Call targets count from the end of each call, m + 16 and m + 21. They must be taken
        // before patch_jump overwrites the offsets.
        uint32_t t1 = m + 16 + nc_rd32(bytes + i + 12);
        uint32_t t2 = m + 21 + nc_rd32(bytes + i + 17);
        int slot = NC_XMV_STUBS;   // where a new stub is remembered; none when the table is full
        const XmvStub *candidate = nullptr;
        // Slots fill from the front, so the first empty one ends the search.
        for (int k = 0; k < NC_XMV_STUBS; k++) {
            if (g_xmv_stubs[k].site == site) {
                candidate = &g_xmv_stubs[k];
                slot = k;
                break;
            }
            if (g_xmv_stubs[k].site == 0) {
                slot = k;
                break;
            }
        }
        uint8_t want[XMV_STUB], have[XMV_STUB];
        uint32_t s = 0;
        if (candidate) {
            xmv_stub(want, candidate->stub, m, t1, t2);
            // Reused only if guest memory still holds exactly the stub this match needs; a changed
            // call target or overwritten stub gets a new one.
            if (nc_guest_read(kernel->vm, candidate->stub, have, sizeof have) && memcmp(want, have, sizeof want) == 0)
                s = candidate->stub;
        }
        if (s == 0) {
            s = nc_kernel_code_alloc(kernel, XMV_STUB);
            if (s == 0) {
                nc_log(k_tag, "fixups: XMV's stream wait at %08x left as it is (no room for its stub)", m);
                continue;
            }
            xmv_stub(want, s, m, t1, t2);
            nc_guest_write(kernel->vm, s, want, sizeof want);
            if (slot < NC_XMV_STUBS)
                g_xmv_stubs[slot] = {site, s};
        }
        // Covers offsets 7 to 20, from the je through the second call: five bytes of jump and nine
        // of filler.
        patch_jump(kernel, site, s, 14);
        nc_log(k_tag, "fixups: XMV's stream wait at %08x (%s) runs DirectSoundDoWork for a stopped stream too (stub %08x)",
               m, name, s);
        count++;
    }
    return count;
}

static uint32_t mailbox_fixups(NcKernel *kernel, uint32_t va, uint32_t size, const char *name)
{
    const uint8_t *bytes = guest(kernel, va);
    uint32_t count = 0;
    for (uint32_t i = find(bytes, size, 0, k_mailbox_wait, sizeof k_mailbox_wait); i < size;
         i = find(bytes, size, i + sizeof k_mailbox_wait, k_mailbox_wait, sizeof k_mailbox_wait)) {
        uint32_t m = va + i;
        uint32_t s = nc_kernel_code_alloc(kernel, MAILBOX_STUB);
        if (s == 0)
            continue;
        uint8_t b[MAILBOX_STUB];
        mailbox_stub(b, s, m);
        nc_guest_write(kernel->vm, s, b, sizeof b);
        // The add eax stays in place, so EAX is already advanced when the stub compares. The six
        // bytes replaced are the cmp and the jne.
        patch_jump(kernel, m + 5, s, 6);
        nc_log(k_tag, "fixups: DirectSound mailbox wait at %08x (%s) waits on the APU (stub %08x)", m + 5, name, s);
        count++;
    }
    return count;
}

void nc_kernel_title_fixups(NcKernel *kernel, const HleXbeInfo *h)
{
    // Stub addresses from an earlier boot must not be matched against this one.
    memset(g_xmv_stubs, 0, sizeof g_xmv_stubs);
    for (uint32_t i = 0; i < h->section_count; i++) {
        const HleXbeSection *s = &h->sections[i];
        if (s->virtual_size && nc_guest_mapped(kernel->vm, s->virtual_address, s->virtual_size))
            nc_kernel_section_fixups(kernel, s->virtual_address, s->virtual_size, s->name);
    }
    if (switched_off("debug.morvo.apuspin")) {
        nc_log(k_tag, "fixups: DirectSound mailbox waits left spinning (debug.morvo.apuspin=0)");
        return;
    }
    uint32_t patched = 0;
    for (uint32_t i = 0; i < h->section_count; i++) {
        const HleXbeSection *s = &h->sections[i];
        if (s->virtual_size && nc_guest_mapped(kernel->vm, s->virtual_address, s->virtual_size))
            patched += mailbox_fixups(kernel, s->virtual_address, s->virtual_size, s->name);
    }
    if (patched == 0)
        nc_log(k_tag, "fixups: no DirectSound mailbox wait found");
}

void nc_kernel_loaded_fixups(NcKernel *kernel)
{
    NcVm *vm = kernel->vm;
    uint32_t base = kernel->xbe_base;
    uint32_t count = nc_guest_u32(vm, base + HLE_XBE_OFF_SECTION_COUNT);
    uint32_t table = nc_guest_u32(vm, base + HLE_XBE_OFF_SECTIONS);
    if (count > HLE_XBE_MAX_SECTIONS)
        count = HLE_XBE_MAX_SECTIONS;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t sh[HLE_XBE_SECTION_SIZE];
        if (!nc_guest_read(vm, table + HLE_XBE_SECTION_SIZE * i, sh, sizeof sh))
            break;
        uint32_t va = nc_rd32(sh + HLE_XBE_SEC_VA), size = nc_rd32(sh + HLE_XBE_SEC_VSIZE);
        // Sections with a zero reference count are passed over.
        if (!nc_rd32(sh + HLE_XBE_SEC_REFS) || !size || !nc_guest_mapped(vm, va, size))
            continue;
        char name[HLE_XBE_NAME_MAX + 1] = "?";
        uint32_t name_va = nc_rd32(sh + HLE_XBE_SEC_NAME);
        if (nc_guest_mapped(vm, name_va, 1))
            nc_guest_str(vm, name_va, name, sizeof name);
        // The CPU is told only about sections where a jump was written.
        if (nc_kernel_section_fixups(kernel, va, size, name) && kernel->cpu)
            nc_cpu_invalidate(kernel->cpu, va, size);
    }
}

void nc_kernel_apu_spin(NcKernel *kernel, NcFrame *frame)
{
    // The audio library waits for the audio processor to clear its mailbox word (EAX + 16); the stub
    // compares the word again after this wait.
    uint32_t flag = nc_frame_gpr(frame, 0) + 16;
    if (nc_guest_mapped(kernel->vm, flag, 4) && nc_kernel_outcalls.apu_spin_wait)
        nc_kernel_outcalls.apu_spin_wait((const volatile uint32_t *)(uintptr_t)flag);
    kernel->apu_spins++;
    // Skips int 0x3F and its two-byte op number, so the guest resumes at the stub's jump back to
    // the compare.
    nc_frame_set_eip(frame, nc_frame_eip(frame) + 4);
}
