/*
 * Checks what passes between a guest's registers and stack and a kernel handler when the guest
 * calls an export, along with the export table and the bounds of guest memory access. The gate
 * tests bind a handler by name with nc_kernel_impl, lay out a guest call, run it with kcall and
 * compare the frame afterwards. record hands its arguments and result over through g_args and
 * g_result, so a test sets g_result before the call and reads g_args after it. terminate and
 * redirect change the thread or the frame instead, and their return value must then be dropped.
 */
#include "native/kernel/kernel.h"

#include "tests/native/kernel/kernel_fixture.h"

// What the test handlers saw.
static uint32_t g_args[NC_KERNEL_ARGS_MAX];
static uint64_t g_result;

static uint64_t record(NcKernel *, NcFrame *, const uint32_t *args)
{
    // Copies the full array whatever the export's argument count, so the tests can also look at
    // the slot after the last argument.
    memcpy(g_args, args, sizeof g_args);
    return g_result;
}

static uint64_t terminate(NcKernel *k, NcFrame *, const uint32_t *)
{
    k->current->state = NC_THREAD_TERMINATED;
    return 0x1234;
}

static uint64_t redirect(NcKernel *k, NcFrame *f, const uint32_t *)
{
    nc_frame_set_eip(f, 0x00305000);
    // Set together with the new EIP: the gate must then neither return to the caller nor put
    // 0x1234 in EAX.
    k->redirected = true;
    return 0x1234;
}

TEST(KernelExportBinding, TableAndBoundHandlersAgree)
{
    static NcVm vm;
    static NcKernel k;
    ASSERT_TRUE(nc_vm_init(&vm, 0x4000000));
    ASSERT_TRUE(nc_kernel_init(&k, &vm));
    bool seen[NC_KERNEL_ORDINALS] = {};
    for (const NcExport &row : k_exports) {
        // An assertion that ends the test, because the ordinal indexes seen, data_va and stub_va
        // below.
        ASSERT_LT(row.ordinal, NC_KERNEL_ORDINALS) << row.name;
        EXPECT_FALSE(seen[row.ordinal]) << "duplicate ordinal " << row.ordinal;
        seen[row.ordinal] = true;
        // Compares addresses: the lookup must return the table's own row.
        EXPECT_EQ(nc_kernel_export(row.ordinal), &row);
        EXPECT_EQ(nc_kernel_resolve(&k, row.ordinal), row.kind == NC_EXPORT_DATA ? k.data_va[row.ordinal]
                                                                                  : k.stub_va[row.ordinal]);
    }
    // Every bound handler sits on a function row; data rows and gaps have none.
    for (uint32_t o = 0; o < NC_KERNEL_ORDINALS; o++) {
        const NcExport *row = nc_kernel_export(o);
        if (k.handlers[o]) {
            ASSERT_NE(row, nullptr) << o;
            EXPECT_NE(row->kind, NC_EXPORT_DATA) << row->name;
            EXPECT_TRUE(nc_kernel_implemented(&k, o));
        } else {
            EXPECT_FALSE(nc_kernel_implemented(&k, o));
        }
    }
    EXPECT_EQ(nc_kernel_export(512), nullptr);
    EXPECT_EQ(nc_kernel_resolve(&k, 370), 0u);
    EXPECT_EQ(nc_kernel_resolve(&k, 600), 0u);
    EXPECT_EQ(nc_kernel_impl(&k, "NtClose", record), 187u);
    // The death checks run in a child process, so k keeps its bindings here.
    EXPECT_DEATH(nc_kernel_impl(&k, "NoSuchExport", record), "");
    EXPECT_DEATH(nc_kernel_impl(&k, "KeTickCount", record), "");   // a data row
}

using KernelGate = KernelFixture;

TEST_F(KernelGate, ArgumentsResultsAndPopsByConvention)
{
    struct Case {
        const char *name;
        uint32_t ecx, edx;
        std::initializer_list<uint32_t> stack;
        std::initializer_list<uint32_t> want_args;
        // Bytes popped including the return address: NtWaitForSingleObjectEx has 4 words, so 4 * 4
        // + 4 = 20. The 0 that ends want_args is the first slot past the arguments, which must be
        // cleared; 0xDD below must therefore stay unread.
        uint32_t pop;
    } cases[] = {
        {"NtClose", 0, 0, {0x11}, {0x11, 0}, 8},
        {"NtWaitForSingleObjectEx", 0, 0, {1, 2, 3, 4}, {1, 2, 3, 4, 0}, 20},
        // A fastcall export with 4 argument bytes still receives ECX and EDX and pops the return address.
        {"KfRaiseIrql", 0xAA, 0xBB, {}, {0xAA, 0xBB, 0}, 4},
        // 12 argument bytes: one stack word, popped with the return address.
        {"ExInterlockedCompareExchange64", 0xAA, 0xBB, {0xCC, 0xDD}, {0xAA, 0xBB, 0xCC, 0}, 8},
        // Varargs: always six stack words, only the return address popped.
        {"DbgPrint", 0xAA, 0xBB, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 0}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ordinal = nc_kernel_impl(k, c.name, record);
        // Every case starts from the same stack top, since DbgPrint leaves its words on the stack.
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call(c.stack);
        nc_frame_set_gpr(f, 1, c.ecx);
        nc_frame_set_gpr(f, 2, c.edx);
        uint32_t sp = esp();
        g_result = 0x1122334455667788ull;
        // record overwrites the whole array, so this filler survives only if it never ran;
        // arguments from the case before can't pass for new ones.
        memset(g_args, 0xEE, sizeof g_args);
        kcall(k, f, ordinal);
        ASSERT_FALSE(k->stop_requested) << k->stop_message;
        size_t i = 0;
        for (uint32_t v : c.want_args)
            EXPECT_EQ(g_args[i++], v) << "argument " << i - 1;
        // The 64-bit result is split: low half in EAX, high half in EDX.
        EXPECT_EQ(nc_frame_gpr(f, 0), 0x55667788u);
        EXPECT_EQ(nc_frame_gpr(f, 2), 0x11223344u);
        EXPECT_EQ(esp(), sp + c.pop);
        EXPECT_EQ(nc_frame_eip(f), KF_CALLER);
    }
    EXPECT_GE(k->calls, 5u);
    EXPECT_NE(k->first_ordinal, 0u);
}

TEST_F(KernelGate, StopsAndUntouchedFrames)
{
    // These two are ordinals 104 and 238 in the cases below.
    nc_kernel_impl(k, "KeGetCurrentThread", terminate);
    nc_kernel_impl(k, "NtYieldExecution", redirect);
    k->handlers[187] = nullptr;   // NtClose unbound
    struct Case {
        uint32_t number;
        const char *stop;   // null: no stop
        uint32_t eip;       // EIP afterwards
    } cases[] = {
        {16, "call to kernel ordinal 16 (not a function) from 00301234", 0x00300000},
        {370, "call to kernel ordinal 370 (not a function) from 00301234", 0x00300000},
        {600, "call to kernel ordinal 600 (not a function) from 00301234", 0x00300000},
        {187, "kunimpl 187 NtClose caller=00301234 args=[00000007]", 0x00300000},
        {104, nullptr, 0x00300000},   // the thread ended: nothing written
        {238, nullptr, 0x00305000},   // the handler moved the guest
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        k->stop_requested = false;
        // Undoes terminate, which leaves the current thread ended.
        k->current->state = NC_THREAD_RUNNING;
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        push_call({7});
        nc_frame_set_eip(f, 0x00300000);
        nc_frame_set_gpr(f, 0, 0xA5A5A5A5);
        uint32_t sp = esp();
        kcall(k, f, c.number);
        EXPECT_EQ(k->stop_requested, c.stop != nullptr);
        if (c.stop) {
            EXPECT_STREQ(k->stop_message, c.stop);
        }
        // Holds for stops too: EAX keeps its preset value and the call stays on the stack.
        EXPECT_EQ(nc_frame_gpr(f, 0), 0xA5A5A5A5u);
        EXPECT_EQ(esp(), sp);
        EXPECT_EQ(nc_frame_eip(f), c.eip);
    }
}

TEST_F(KernelGate, UnimplementedArgumentListStopsAtEightWords)
{
    k->handlers[66] = nullptr;   // IoCreateFile: ten argument words
    push_call({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    kcall(k, f, 66);
    EXPECT_STREQ(k->stop_message, "kunimpl 66 IoCreateFile caller=00301234 args=[00000001 00000002 00000003 "
                                  "00000004 00000005 00000006 00000007 00000008]");
}

TEST(KernelGuestMemory, RangesCrossingTheTopAreRefused)
{
    static NcVm vm;
    ASSERT_TRUE(nc_vm_init(&vm, 0x4000000));
    uint8_t buf[16] = {};
    EXPECT_TRUE(nc_guest_range_ok(0xFFFFFFF0u, 16));
    EXPECT_FALSE(nc_guest_range_ok(0xFFFFFFF0u, 17));
    // The length is 2^32, which would become 0 if cut to 32 bits and then pass.
    EXPECT_FALSE(nc_guest_range_ok(1, 0x100000000ull));
    // Maps the last 64 KB, so the refusals at FFFFFFF8 come from the range and not from missing
    // memory.
    ASSERT_TRUE(nc_vm_alloc_at(&vm, 0xFFFF0000u, 0x10000, nullptr));
    // The last mapped bytes below 2^32 read; a range one byte further does not wrap to address 0.
    EXPECT_TRUE(nc_guest_read(&vm, 0xFFFFFFF0u, buf, 16));
    EXPECT_FALSE(nc_guest_read(&vm, 0xFFFFFFF8u, buf, 16));
    EXPECT_FALSE(nc_guest_write(&vm, 0xFFFFFFF8u, buf, 16));
    EXPECT_FALSE(nc_guest_read(&vm, 0x00010000u, buf, 4));   // not mapped
    // Guest addresses are used directly as host pointers. The 8 bytes up to FFFFFFFF hold no
    // terminator, so a string from FFFFFFFC has 4 characters before the top ends it.
    memset((void *)(uintptr_t)0xFFFFFFF8u, 'a', 8);
    char s[16];
    EXPECT_EQ(nc_guest_str(&vm, 0xFFFFFFFCu, s, sizeof s), 4u);   // stops at the top, never wraps
}
