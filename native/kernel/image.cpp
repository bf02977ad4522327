// The guest kernel image at 0x80010000: a PE header whose export directory lists every export, one
// INT 3Fh stub per function export, data-export slots, the service stubs through which kernel-built
// frames return to the host, the KPCR, the IDT and a small code area with guest-code fast paths of the
// most frequent exports. nc_kernel_init builds it, places the kernel pool and binds every kernel unit.
#include "native/kernel/kernel.h"

#include <cstdlib>

#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/kernel/critsec.h"
#include "native/kernel/eeprom.h"
#include "native/kernel/ex_interlocked.h"
#include "native/kernel/hal_port.h"
#include "native/kernel/hal_softint.h"
#include "native/kernel/io_completion.h"
#include "native/kernel/io_dir.h"
#include "native/kernel/io_file.h"
#include "native/kernel/io_irp.h"
#include "native/kernel/io_packet.h"
#include "native/kernel/io_share.h"
#include "native/kernel/io_write.h"
#include "native/kernel/irql.h"
#include "native/kernel/ke_devqueue.h"
#include "native/kernel/ke_queue.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/msr.h"
#include "native/kernel/ob_create.h"
#include "native/kernel/ob_dir.h"
#include "native/kernel/object.h"
#include "native/kernel/outcalls.h"
#include "native/kernel/paging.h"
#include "native/kernel/rtl_large.h"
#include "native/kernel/rtl_multibyte.h"
#include "native/kernel/rtl_printf.h"
#include "native/kernel/rtl_stack.h"
#include "native/kernel/x86mmio.h"

static const char *const k_tag = "Morvo-native";

NcKernelOutcalls nc_kernel_outcalls;

#define NC_KIMAGE_END (NC_KIMAGE_PA + NC_KIMAGE_SIZE)
#define NC_KSTUB_SERVICE_END 0x80012000u   // service and export stubs; unused bytes are INT3
#define NC_KEXPORT_DIR 0x200u              // RVAs inside the image
// The 511 four-byte entries fill RVAs 0x300 to 0xAFB, clear of the 0x28-byte directory at 0x200.
#define NC_KEXPORT_TABLE 0x300u
#define NC_KEXPORT_SLOTS 511u              // address-table entries: ordinals 1..511
#define NC_POOL_TOP_GAP 0x100000u          // the pool stays out of RAM's top 1 MiB when it moves

// Set by nc_kernel_pool_for and read by place_pool. It lies outside NcKernel, so the memset in
// nc_kernel_init leaves it standing and it holds for each later init until it is set again.
static uint32_t g_pool_place;   // physical place of the pool a savestate expects; 0 = default

// Fast paths: guest code for very frequent exports. Each routine falls through into its own kernel
// call (placed right after it) when it can't finish alone; only EAX changes unless the export
// returns more. The KPCR's IRQL is at 0x80020024, its current thread at 0x80020028.
static const uint8_t k_fp_enter_cs[] = {
    0x51, 0x8b, 0x4c, 0x24, 0x08, 0xf0, 0xff, 0x41, 0x10, 0x75, 0x13, 0xa1, 0x28, 0x00, 0x02, 0x80, 0x89, 0x41,
    0x18, 0xc7, 0x41, 0x14, 0x01, 0x00, 0x00, 0x00, 0x59, 0xc2, 0x04, 0x00, 0xa1, 0x28, 0x00, 0x02, 0x80, 0x39,
    0x41, 0x18, 0x75, 0x07, 0xff, 0x41, 0x14, 0x59, 0xc2, 0x04, 0x00, 0xf0, 0xff, 0x49, 0x10, 0x59};
static const uint8_t k_fp_leave_cs[] = {
    0x51, 0x8b, 0x4c, 0x24, 0x08, 0xff, 0x49, 0x14, 0x75, 0x11, 0xc7, 0x41, 0x18, 0x00, 0x00, 0x00, 0x00, 0xf0,
    0xff, 0x49, 0x10, 0x79, 0x0c, 0x59, 0xc2, 0x04, 0x00, 0xf0, 0xff, 0x49, 0x10, 0x59, 0xc2, 0x04, 0x00, 0xf0,
    0xff, 0x41, 0x10, 0xa1, 0x28, 0x00, 0x02, 0x80, 0x89, 0x41, 0x18, 0xc7, 0x41, 0x14, 0x01, 0x00, 0x00, 0x00,
    0x59};
static const uint8_t k_fp_lower_char[] = {0x0f, 0xb6, 0x44, 0x24, 0x04, 0x3c, 0x41, 0x72, 0x06,
                                          0x3c, 0x5a, 0x77, 0x02, 0x04, 0x20, 0xc2, 0x04, 0x00};
static const uint8_t k_fp_upper_char[] = {0x0f, 0xb6, 0x44, 0x24, 0x04, 0x3c, 0x61, 0x72, 0x06,
                                          0x3c, 0x7a, 0x77, 0x02, 0x2c, 0x20, 0xc2, 0x04, 0x00};
static const uint8_t k_fp_lower_irql[] = {0x80, 0x3d, 0x24, 0x00, 0x02, 0x80, 0x02, 0x77, 0x15, 0x80,
                                          0xf9, 0x02, 0x73, 0x09, 0x80, 0x3d, 0x00, 0x08, 0x02, 0x80,
                                          0x00, 0x75, 0x07, 0x88, 0x0d, 0x24, 0x00, 0x02, 0x80, 0xc3};
static const uint8_t k_fp_raise_irql[] = {0x0f, 0xb6, 0x05, 0x24, 0x00, 0x02, 0x80,
                                          0x88, 0x0d, 0x24, 0x00, 0x02, 0x80, 0xc3};
static const uint8_t k_fp_to_dpc[] = {0x0f, 0xb6, 0x05, 0x24, 0x00, 0x02, 0x80, 0xc6,
                                      0x05, 0x24, 0x00, 0x02, 0x80, 0x02, 0xc3};
static const uint8_t k_fp_to_synch[] = {0x0f, 0xb6, 0x05, 0x24, 0x00, 0x02, 0x80, 0xc6,
                                        0x05, 0x24, 0x00, 0x02, 0x80, 0x1c, 0xc3};
static const uint8_t k_fp_get_irql[] = {0x0f, 0xb6, 0x05, 0x24, 0x00, 0x02, 0x80, 0xc3};
static const uint8_t k_fp_get_thread[] = {0xa1, 0x28, 0x00, 0x02, 0x80, 0xc3};
static const uint8_t k_fp_inc[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0xf0, 0x0f, 0xc1, 0x01, 0x40, 0xc3};
static const uint8_t k_fp_dec[] = {0xb8, 0xff, 0xff, 0xff, 0xff, 0xf0, 0x0f, 0xc1, 0x01, 0x48, 0xc3};
static const uint8_t k_fp_xchg[] = {0x89, 0xd0, 0x87, 0x01, 0xc3};
static const uint8_t k_fp_xadd[] = {0x89, 0xd0, 0xf0, 0x0f, 0xc1, 0x01, 0xc3};
static const uint8_t k_fp_cmpxchg[] = {0x8b, 0x44, 0x24, 0x04, 0xf0, 0x0f, 0xb1, 0x11, 0xc2, 0x04, 0x00};
static const uint8_t k_fp_zero[] = {0x57, 0x51, 0x31, 0xc0, 0x8b, 0x7c, 0x24, 0x0c, 0x8b, 0x4c, 0x24,
                                    0x10, 0xc1, 0xe9, 0x02, 0xf3, 0xab, 0x8b, 0x4c, 0x24, 0x10, 0x83,
                                    0xe1, 0x03, 0xf3, 0xaa, 0x59, 0x5f, 0xc2, 0x08, 0x00};
static const uint8_t k_fp_fill[] = {0x57, 0x51, 0x0f, 0xb6, 0x44, 0x24, 0x14, 0x69, 0xc0, 0x01, 0x01, 0x01, 0x01, 0x8b,
                                    0x7c, 0x24, 0x0c, 0x8b, 0x4c, 0x24, 0x10, 0xc1, 0xe9, 0x02, 0xf3, 0xab, 0x8b, 0x4c,
                                    0x24, 0x10, 0x83, 0xe1, 0x03, 0xf3, 0xaa, 0x59, 0x5f, 0xc2, 0x0c, 0x00};
static const uint8_t k_fp_fill_ulong[] = {0x57, 0x51, 0x8b, 0x44, 0x24, 0x14, 0x8b, 0x7c, 0x24, 0x0c, 0x8b, 0x4c,
                                          0x24, 0x10, 0xc1, 0xe9, 0x02, 0xf3, 0xab, 0x59, 0x5f, 0xc2, 0x0c, 0x00};
static const uint8_t k_fp_move[] = {0x56, 0x57, 0x51, 0x8b, 0x7c, 0x24, 0x10, 0x8b, 0x74, 0x24, 0x14, 0x8b,
                                    0x4c, 0x24, 0x18, 0x89, 0xf8, 0x29, 0xf0, 0x76, 0x12, 0x39, 0xc8, 0x73,
                                    0x0e, 0x8d, 0x74, 0x0e, 0xff, 0x8d, 0x7c, 0x0f, 0xff, 0xfd, 0xf3, 0xa4,
                                    0xfc, 0xeb, 0x0e, 0xc1, 0xe9, 0x02, 0xf3, 0xa5, 0x8b, 0x4c, 0x24, 0x18,
                                    0x83, 0xe1, 0x03, 0xf3, 0xa4, 0x59, 0x5f, 0x5e, 0xc2, 0x0c, 0x00};
static const uint8_t k_fp_compare[] = {0x56, 0x57, 0x51, 0x8b, 0x74, 0x24, 0x10, 0x8b, 0x7c, 0x24, 0x14,
                                       0x8b, 0x4c, 0x24, 0x18, 0x89, 0xc8, 0x85, 0xc9, 0xf3, 0xa6, 0x74,
                                       0x03, 0x29, 0xc8, 0x48, 0x59, 0x5f, 0x5e, 0xc2, 0x0c, 0x00};

// Ties an export's name to its guest routine. The bytes in code don't include the kernel call the
// routine falls through into: install_fast_paths appends it, as its number comes from the export's
// row.
struct NcFastPath {
    const char *name;
    const uint8_t *code;
    uint32_t len;
};

// sizeof gives the routine's length only because code names an array here; a pointer would give
// the pointer's size.
#define NC_FP(name, code) {name, code, sizeof code}
static const NcFastPath k_fast_paths[] = {
    NC_FP("RtlEnterCriticalSection", k_fp_enter_cs),  NC_FP("RtlLeaveCriticalSection", k_fp_leave_cs),
    NC_FP("RtlLowerChar", k_fp_lower_char),           NC_FP("RtlUpperChar", k_fp_upper_char),
    NC_FP("KfLowerIrql", k_fp_lower_irql),            NC_FP("KfRaiseIrql", k_fp_raise_irql),
    NC_FP("KeRaiseIrqlToDpcLevel", k_fp_to_dpc),      NC_FP("KeRaiseIrqlToSynchLevel", k_fp_to_synch),
    NC_FP("KeGetCurrentIrql", k_fp_get_irql),         NC_FP("KeGetCurrentThread", k_fp_get_thread),
    NC_FP("InterlockedIncrement", k_fp_inc),          NC_FP("InterlockedDecrement", k_fp_dec),
    NC_FP("InterlockedExchange", k_fp_xchg),          NC_FP("InterlockedExchangeAdd", k_fp_xadd),
    NC_FP("InterlockedCompareExchange", k_fp_cmpxchg), NC_FP("RtlZeroMemory", k_fp_zero),
    NC_FP("RtlFillMemory", k_fp_fill),                NC_FP("RtlFillMemoryUlong", k_fp_fill_ulong),
    NC_FP("RtlMoveMemory", k_fp_move),                NC_FP("RtlCompareMemory", k_fp_compare),
};
#undef NC_FP

// Register functions of the kernel units, in binding order.
static void (*const k_units[])(NcKernel *) = {
    nc_ob_register,
    nc_ps_register,
    nc_ke_time_register,
    nc_ke_register,
    nc_ke_queue_register,
    nc_ke_devqueue_register,
    nc_mm_register,
    nc_irql_register,
    nc_critsec_register,
    nc_rtl_register,
    nc_rtl_multibyte_register,
    nc_rtl_large_register,
    nc_rtl_stack_register,
    nc_rtl_printf_register,
    nc_hal_port_register,
    nc_ex_interlocked_register,
    nc_seh_register,
    nc_intr_register,
    nc_dbg_register,
    nc_ex_register,
    nc_eeprom_register,
    nc_timer_register,
    nc_apc_register,
    nc_xc_register,
    nc_sites_register,
    nc_paging_register,
    nc_io_register,
    nc_io_read_register,
    nc_io_dir_register,
    nc_ob_dir_register,
    nc_io_write_register,
    nc_io_completion_register,
    nc_io_share_register,
    nc_io_irp_register,
    nc_io_packet_register,
    nc_ob_create_register,
    nc_hal_softint_register,
};

// Host address of a guest virtual address, by plain addition to the VM's base. Nothing is checked,
// so va must lie in memory that is already claimed, which is why nc_kernel_init claims the image
// before its first write.
static uint8_t *kmem(const NcKernel *kernel, uint32_t va)
{
    return (uint8_t *)((uintptr_t)kernel->vm->base + va);
}

static void put16(NcKernel *kernel, uint32_t va, uint16_t v)
{
    // memcpy because va needn't be aligned for the type. The bytes land in host order, which has
    // to be the guest's little-endian order.
    memcpy(kmem(kernel, va), &v, 2);
}

static void put32(NcKernel *kernel, uint32_t va, uint32_t v)
{
    memcpy(kmem(kernel, va), &v, 4);
}

// An INT 3Fh with its 16-bit number.
static void put_kcall(NcKernel *kernel, uint32_t va, uint16_t number)
{
    uint8_t *p = kmem(kernel, va);
    p[0] = 0xCD;
    p[1] = 0x3F;
    // The number follows the opcode directly: number 0x0123 gives the bytes CD 3F 23 01, four in
    // all.
    memcpy(p + 2, &number, 2);
}

// Linear search of the export table by exact name; nullptr when no row has it. It runs once for
// each fast path at init, so its cost doesn't matter.
static const NcExport *row_named(const char *name)
{
    for (const NcExport &row : k_exports)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// Copies each routine into the code area, puts its export's own kernel call right behind it and
// points stub_va at the copy. It must run after the plain stubs are laid out, as it replaces their
// addresses, and before write_pe_header, which copies stub_va into the export table.
static void install_fast_paths(NcKernel *kernel)
{
    for (const NcFastPath &fp : k_fast_paths) {
        const NcExport *row = row_named(fp.name);
        // A name without a row, or one that is data, has no call to speed up; its bytes take no
        // room in the code area.
        if (!row || row->kind == NC_EXPORT_DATA)
            continue;
        uint32_t va = kernel->code_next;
        memcpy(kmem(kernel, va), fp.code, fp.len);
        // The same number as in the plain stub, so a routine that gives up reaches the same
        // implementation, with the stack and registers as the routine left them.
        put_kcall(kernel, va + fp.len, row->ordinal);
        kernel->stub_va[row->ordinal] = va;
        // Routine plus the 4-byte call, rounded up to 16 bytes: the 5 bytes of k_fp_xchg take 16,
        // the 15 bytes of k_fp_to_dpc take 32.
        kernel->code_next = va + ((fp.len + 4 + 15) & ~15u);
    }
}

// Writes just the fields a reader needs to walk from the DOS header to the export address table;
// the rest stay 0 from the image's memset. Among those is the directory's count of names, so
// exports can be found by ordinal only. stub_va and data_va must be final by now.
static void write_pe_header(NcKernel *kernel)
{
    const uint32_t b = NC_KIMAGE_VA;
    static const uint8_t mz[4] = {0x4D, 0x5A, 0x90, 0x00};
    memcpy(kmem(kernel, b), mz, 4);
    // The DOS header's pointer to the PE signature, which puts the file header at 0x84 and the
    // optional header at 0x98.
    put32(kernel, b + 0x3C, 0x80);
    memcpy(kmem(kernel, b + 0x80), "PE\0\0", 4);
    put16(kernel, b + 0x84, 0x014C);
    put16(kernel, b + 0x86, 0);
    put16(kernel, b + 0x94, 0xE0);
    put16(kernel, b + 0x96, 0x0102);
    put16(kernel, b + 0x98, 0x010B);
    put32(kernel, b + 0xB4, NC_KIMAGE_VA);
    put32(kernel, b + 0xF4, 16);
    put32(kernel, b + 0xF8, NC_KEXPORT_DIR);
    put32(kernel, b + 0xFC, 0x28);
    // Ordinal base 1: table slot i belongs to ordinal i + 1, which the loop below relies on.
    put32(kernel, b + NC_KEXPORT_DIR + 0x10, 1);
    put32(kernel, b + NC_KEXPORT_DIR + 0x14, NC_KEXPORT_SLOTS);
    put32(kernel, b + NC_KEXPORT_DIR + 0x1C, NC_KEXPORT_TABLE);
    for (uint32_t i = 0; i < NC_KEXPORT_SLOTS; i++) {
        // An ordinal has either a stub or a data address, and the other is 0. Entries are RVAs, so
        // an export at image base + 0x2340 is stored as 0x2340; an ordinal with neither gets 0,
        // the PE format's mark for an unused slot.
        uint32_t ord = i + 1, va = kernel->stub_va[ord] ? kernel->stub_va[ord] : kernel->data_va[ord];
        put32(kernel, b + NC_KEXPORT_TABLE + 4 * i, va ? va - NC_KIMAGE_VA : 0);
    }
}

// Lays out the stubs whose addresses serve as return addresses in frames the kernel builds:
// interrupt delivery, for one, puts isr_return_stub on the ISR's stack, so the routine's return
// becomes a kernel call. Each address is stored in the kernel for the units to use, and the IDT
// needs unhandled_vector_stub, so this runs before both.
static void write_service_stubs(NcKernel *kernel)
{
    kmem(kernel, NC_KSTUB_HLT)[0] = 0xF4;
    kernel->hlt_stub = NC_KSTUB_HLT;
    struct {
        uint16_t op;
        uint32_t *slot;
    } stubs[] = {
        {NC_KOP_THREAD_RETURN, &kernel->thread_return_stub}, {NC_KOP_DPC_RETURN, &kernel->dpc_return_stub},
        {NC_KOP_CALLOUT_RETURN, &kernel->callout_return_stub}, {NC_KOP_ISR_RETURN, &kernel->isr_return_stub},
        {NC_KOP_APC_RETURN, &kernel->apc_return_stub}, {NC_KOP_UNHANDLED_VECTOR, &kernel->unhandled_vector_stub},
        {NC_KOP_SEH_1017, &kernel->seh_stub_1017}, {NC_KOP_SEH_1016, &kernel->seh_stub_1016},
        {NC_KOP_SEH_1015, &kernel->seh_stub_1015}, {NC_KOP_IO_COMPLETION, &kernel->io_completion_stub},
        {NC_KOP_IRP_STEP, &kernel->irp_step_stub},
    };
    uint32_t va = NC_KSTUB_HLT + 8;
    for (auto &s : stubs) {
        put_kcall(kernel, va, s.op);
        *s.slot = va;
        // Four bytes of call, then four left as the INT3 fill.
        va += 8;
    }
}

// A kernel pool of 64 KiB: at the place a savestate expects, else the default, else from the top.
static bool place_pool(NcKernel *kernel)
{
    NcVm *vm = kernel->vm;
    uint32_t p = g_pool_place ? g_pool_place : NC_KIMAGE_END;
    // The range is exactly one pool long, so this succeeds at p or not at all. A savestate's place
    // that is taken leads straight to the search below, without a try at the default.
    uint32_t pa = nc_vm_alloc_phys_ex(vm, NC_POOL_FIRST, p, p + NC_POOL_FIRST, NC_VM_PAGE, false);
    // The size test keeps the subtraction from wrapping when RAM is no larger than the gap.
    if (pa == NC_VM_NONE && vm->ram_size > NC_POOL_TOP_GAP)
        pa = nc_vm_alloc_phys_ex(vm, NC_POOL_FIRST, 0, vm->ram_size - NC_POOL_TOP_GAP, NC_VM_PAGE, true);
    if (pa == NC_VM_NONE)
        return false;
    nc_pool_init(kernel, NC_VM_FIXED_LOW + pa, NC_POOL_FIRST);
    return true;
}

// Gives data exports their starting values. A lookup that yields 0 skips its write, since address
// 0 would otherwise be overwritten.
static void write_initial_data(NcKernel *kernel)
{
    uint32_t va = nc_kernel_data_export(kernel, "XboxKrnlVersion");
    if (va) {
        static const uint16_t version[4] = {1, 0, 5838, 1};
        memcpy(kmem(kernel, va), version, sizeof version);
    }
    // In units of 100 ns, so 10000 is a 1 ms clock tick.
    if ((va = nc_kernel_data_export(kernel, "KeTimeIncrement")))
        put32(kernel, va, 10000);
    if ((va = nc_kernel_data_export(kernel, "HalDiskCachePartitionCount")))
        put32(kernel, va, 3);
    if ((va = nc_kernel_data_export(kernel, "IdexChannelObject"))) {
        kmem(kernel, va + 0x24)[0] = 0x14;
        kmem(kernel, va + 0x26)[0] = 0x0C;
        // A list head whose forward and back links both point at itself: an empty list. Zeros here
        // would send a guest that walks the list to address 0.
        put32(kernel, va + 0x28, va + 0x28);
        put32(kernel, va + 0x2C, va + 0x28);
    }
    if ((va = nc_kernel_data_export(kernel, "KdDebuggerNotPresent")))
        kmem(kernel, va)[0] = 1;
}

void nc_kernel_pool_for(uint32_t kprocess_va)
{
    // Rounding down to 64 KiB gives the pool's start, as long as the process object lies in the
    // pool's first 64 KiB: 0x80031234 becomes 0x80030000, then NC_VM_FIXED_LOW is taken off to
    // make it physical. An address below 0x80000000 selects the default. Call this before
    // nc_kernel_init.
    g_pool_place = (kprocess_va & 0x80000000u) ? (kprocess_va & ~0xFFFFu) - NC_VM_FIXED_LOW : 0;
}

// Builds the image in dependency order: memory, stubs, fast paths, header, processor tables, pool,
// and last the units, which may use all of these. On false the kernel is only partly filled in and
// must not be run.
bool nc_kernel_init(NcKernel *kernel, NcVm *vm)
{
    // Besides clearing old state, this gives unused ordinals the 0 that write_pe_header tests for.
    memset(kernel, 0, sizeof *kernel);
    kernel->vm = vm;
    nc_kernel_bind_table();
    nc_msr_reset();

    if (!nc_vm_claim_phys(vm, NC_KIMAGE_PA, NC_KIMAGE_SIZE)) {
        nc_log(k_tag, "kernel: physical 0x%x-0x%x taken", NC_KIMAGE_PA, NC_KIMAGE_END);
        return false;
    }
    memset(kmem(kernel, NC_KIMAGE_VA), 0, NC_KIMAGE_SIZE);
    // Comes after the zero fill and before any stub is written, so the gaps between stubs trap
    // instead of running as code.
    memset(kmem(kernel, NC_KSTUB_HLT), 0xCC, NC_KSTUB_SERVICE_END - NC_KSTUB_HLT);

    for (const NcExport &row : k_exports) {
        if (row.kind == NC_EXPORT_DATA) {
            // Each data export has a 64-byte slot at its ordinal, so ordinal 3 starts 192 bytes
            // in; a larger variable would reach into the next slot and needs its own place, as the
            // keys have.
            kernel->data_va[row.ordinal] = strcmp(row.name, "XboxAlternateSignatureKeys") == 0
                                               ? NC_KDATA_ALT_KEYS
                                               : NC_KDATA_EXPORTS + 64 * row.ordinal;
            continue;
        }
        uint32_t va = NC_KSTUB_EXPORTS + 8 * row.ordinal;
        put_kcall(kernel, va, row.ordinal);
        // Byte 4, right behind the call: execution that goes on past the INT meets HLT, not the
        // next export's stub.
        kmem(kernel, va)[4] = 0xF4;
        kernel->stub_va[row.ordinal] = va;
    }

    kernel->code_next = NC_KCODE;
    // With the setting on, exports keep their plain stubs and each call goes through the host.
    if (!nc_settings()->nc_no_fast)
        install_fast_paths(kernel);
    write_pe_header(kernel);
    write_service_stubs(kernel);

    // The exception list's head; all ones marks the end of the chain, so a walk finds no handler.
    put32(kernel, NC_KPCR, 0xFFFFFFFFu);
    put32(kernel, NC_KPCR + 0x1C, NC_KPCR);
    // Points at the block whose first field is the current thread, the 0x80020028 that the fast
    // paths use.
    put32(kernel, NC_KPCR + 0x20, NC_KPCR + 0x28);
    kernel->kpcr = NC_KPCR;

    uint32_t h = kernel->unhandled_vector_stub;
    for (uint32_t i = 0; i < 256; i++) {
        // A gate splits the handler's address over two words. For h = 0x80011028 they are
        // 0x00081028 (selector 8, low half) and 0x80018E00 (high half, present 32-bit interrupt
        // gate). All 256 vectors start at the one stub.
        put32(kernel, NC_KIDT + 8 * i, (h & 0xFFFF) | 0x00080000u);
        put32(kernel, NC_KIDT + 8 * i + 4, (h & 0xFFFF0000u) | 0x8E00u);
    }
    kernel->idt = NC_KIDT;

    if (!place_pool(kernel))
        return false;

    static const char *const type_names[NC_OBJECT_TYPES] = {
        "PsThreadObjectType", "ExEventObjectType",  "ExSemaphoreObjectType",    "ExMutantObjectType",
        "ExTimerObjectType",  "IoFileObjectType",   "IoDeviceObjectType",       "ObSymbolicLinkObjectType",
        "ObDirectoryObjectType", "IoCompletionObjectType"};
    // The index is the object type's number, so the names above must stay in that order and there
    // must be NC_OBJECT_TYPES of them; a missing one would pass a null name.
    for (uint32_t i = 0; i < NC_OBJECT_TYPES; i++)
        kernel->object_types[i] = nc_kernel_data_export(kernel, type_names[i]);

    for (auto unit : k_units)
        unit(kernel);
    write_initial_data(kernel);
    return true;
}

// Hands out the code area left after the fast paths, 16-byte aligned and never given back. With
// code_next ending in 0x24, a request for 10 bytes gets 0x30 and leaves 0x3A; the next gets 0x40.
uint32_t nc_kernel_code_alloc(NcKernel *kernel, uint32_t size)
{
    uint32_t va = (kernel->code_next + 15) & ~15u;
    // Summed in 64 bits so that a huge size can't wrap past the test. A request that ends exactly
    // at NC_KCODE_END fits; a refused one returns 0 and leaves code_next alone, so a smaller one
    // may still succeed.
    if ((uint64_t)va + size > NC_KCODE_END)
        return 0;
    kernel->code_next = va + size;
    return va;
}
