// Software interrupts and KiUnlockDispatcherDatabase.
#include "native/kernel/hal_softint.h"

#include <atomic>

#include "native/core/log.h"
#include "native/cpu/cpu.h"
#include "native/kernel/apc.h"
#include "native/kernel/io_irp.h"
#include "native/kernel/irql.h"
#include "native/kernel/kernel.h"

static const char *const k_tag = "Morvo-native";

#define IRQL_APC 1u
#define SOFT_LEVELS ((1u << IRQL_APC) | (1u << NC_IRQL_DISPATCH))

void nc_hal_softint_fire(NcKernel *k, NcFrame *frame, uint8_t irql)
{
    uint8_t pending = nc_guest_u8(k->vm, NC_KPCR_SOFT_PENDING);
    if ((pending & (1u << NC_IRQL_DISPATCH)) && irql < NC_IRQL_DISPATCH) {
        pending &= (uint8_t)~(1u << NC_IRQL_DISPATCH);
        // DPCs run on the kernel's DPC thread once the scheduler looks: that is right after this call.
        if (nc_guest_u8(k->vm, NC_KPCR_DPC_QUEUED))
            k->resched = true;
    }
    if ((pending & (1u << IRQL_APC)) && irql < IRQL_APC) {
        pending &= (uint8_t)~(1u << IRQL_APC);
        uint32_t ret, esp_after;
        nc_irp_call_return(k, frame, &ret, &esp_after);
        if (nc_apc_kernel_deliver(k, frame, esp_after, ret))
            k->redirected = true;
    }
    nc_guest_put8(k->vm, NC_KPCR_SOFT_PENDING, pending);
}

static bool level_ok(uint32_t level, const char *name)
{
    static std::atomic<uint32_t> s_logged;
    if (level < 32 && (SOFT_LEVELS & (1u << level)))
        return true;
    if (nc_log_cap(&s_logged, 16))
        nc_log(k_tag, "hal: %s(%u): not a software interrupt level; ignored", name, level);
    return false;
}

// HalRequestSoftwareInterrupt(RequestIrql), fastcall
static uint64_t HalRequestSoftwareInterrupt(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t level = (uint8_t)a[0];   // a KIRQL in CL: the rest of ECX is whatever the caller left there
    if (!level_ok(level, "HalRequestSoftwareInterrupt"))
        return 0;
    nc_guest_put8(k->vm, NC_KPCR_SOFT_PENDING, nc_guest_u8(k->vm, NC_KPCR_SOFT_PENDING) | (uint8_t)(1u << level));
    nc_hal_softint_fire(k, frame, nc_irql_get(k));
    return 0;
}

// HalClearSoftwareInterrupt(RequestIrql), fastcall
static uint64_t HalClearSoftwareInterrupt(NcKernel *k, NcFrame *, const uint32_t *a)
{
    uint8_t level = (uint8_t)a[0];
    if (level_ok(level, "HalClearSoftwareInterrupt"))
        nc_guest_put8(k->vm, NC_KPCR_SOFT_PENDING, nc_guest_u8(k->vm, NC_KPCR_SOFT_PENDING) & (uint8_t)~(1u << level));
    return 0;
}

// KiUnlockDispatcherDatabase(OldIrql), fastcall: the dispatcher lock is the raised IRQL, so releasing it
// lowers the IRQL; below DISPATCH_LEVEL the scheduler looks again, as a thread the caller readied under
// the lock may now outrank it.
static uint64_t KiUnlockDispatcherDatabase(NcKernel *k, NcFrame *frame, const uint32_t *a)
{
    uint8_t irql = (uint8_t)a[0];
    nc_irql_set(k, irql);
    if (irql < NC_IRQL_DISPATCH)
        k->resched = true;
    nc_hal_softint_fire(k, frame, irql);
    return 0;
}

void nc_hal_softint_register(NcKernel *k)
{
    nc_kernel_impl(k, "HalRequestSoftwareInterrupt", HalRequestSoftwareInterrupt);
    nc_kernel_impl(k, "HalClearSoftwareInterrupt", HalClearSoftwareInterrupt);
    nc_kernel_impl(k, "KiUnlockDispatcherDatabase", KiUnlockDispatcherDatabase);
}
