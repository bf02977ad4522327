// A booted kernel with real guest threads and guest time on injected clocks: the boot thread runs, more
// threads come from the kernel's own creation routine, and kernel calls go through the whole system-op
// path (gate, after-op work, scheduler) on the fixture's register frame, without the translator.
#pragma once

#include "tests/native/kernel/kernel_fixture.h"

#include "native/core/irq.h"
#include "native/kernel/ke_time.h"
#include "native/kernel/ke_wait.h"
#include "native/kernel/ps_thread.h"

#define TF_MS 1000000ull
#define TF_ENTRY 0x00300100u      // where the boot thread starts
#define TF_INT_AT 0x00300800u     // an INT 3Fh that the calls run through

static uint64_t g_tf_mono;   // injected host clock (ns)
static uint64_t tf_mono()
{
    return g_tf_mono;
}
static void tf_utc(struct timespec *ts)
{
    ts->tv_sec = 1700000000;
    ts->tv_nsec = 0;
}

struct ThreadFixture : KernelFixture {
    NcThread *boot = nullptr;

    void SetUp() override
    {
        nc_ke_time_reset();
        g_tf_mono = 1000 * TF_MS;
        g_nc_ke_clocks = {tf_mono, tf_mono, tf_utc};
        nc_irq_init();
        KernelFixture::SetUp();
        memset(k->threads, 0, sizeof k->threads);
        k->threads_hi = 0;
        k->current = nullptr;
        boot = nc_kernel_boot_thread(k, nullptr, TF_ENTRY, 0x10000);
        ASSERT_NE(boot, nullptr);
        nc_frame_load(f, &boot->context);
    }
    void TearDown() override { nc_ke_time_reset(); }

    void advance(uint64_t ns) { g_tf_mono += ns; }

    // A ready title thread at a priority, started at entry.
    NcThread *ready_thread(int32_t priority, uint32_t entry = TF_ENTRY)
    {
        NcThread *t = nc_ps_thread_create(k, 0, 0, 0);
        EXPECT_NE(t, nullptr);
        nc_context_init(nullptr, &t->context, entry, t->frame_top - 24);
        t->fresh = true;
        t->priority = priority;
        t->state = NC_THREAD_READY;
        return t;
    }

    static uint32_t ordinal(const char *name)
    {
        for (const NcExport &row : k_exports)
            if (strcmp(row.name, name) == 0)
                return row.ordinal;
        ADD_FAILURE() << name;
        return 0;
    }

    // The current thread calls an export (stdcall arguments) through INT 3Fh and the system-op handler;
    // returns EAX as the frame holds it afterwards (another thread's, when the call switched away).
    uint32_t call(const char *name, std::initializer_list<uint32_t> args)
    {
        uint16_t ord = (uint16_t)ordinal(name);
        uint8_t code[4] = {0xCD, 0x3F, (uint8_t)ord, (uint8_t)(ord >> 8)};
        EXPECT_TRUE(nc_guest_write(k->vm, TF_INT_AT, code, 4));
        if (k->current->stack_base)
            nc_frame_set_gpr(f, 4, k->current->frame_top - 64);
        push_call(args);
        nc_frame_set_eip(f, TF_INT_AT);
        nc_kernel_sysop(k, f, NC_SYSOP_INT, 2);
        return nc_frame_gpr(f, 0);
    }

    // A guest u32 / i64 in the fixture's data area.
    uint32_t var(uint32_t offset) { return KF_CODE_VA + 0x1000 + offset; }
    void put64(uint32_t va, int64_t v) { ASSERT_TRUE(nc_guest_write(k->vm, va, &v, 8)); }
    int32_t sig(uint32_t obj) { return (int32_t)get32(obj + 4); }
    uint32_t slot(const NcThread *t) { return (uint32_t)(t - k->threads); }
};
