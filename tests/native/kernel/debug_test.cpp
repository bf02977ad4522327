/*
 * Drives the kernel's debug print (export 8), bug check (export 95) and title-load step, and
 * checks what they leave on stderr, in registers and in the kernel state. The print tests lay out
 * a guest stack by hand or with push_call: return address at the stack pointer, then the format's
 * address, then one 32-bit word per argument. Strings sit at fixed guest addresses that the tests
 * reuse, so each case writes its format before calling.
 */
#include "native/kernel/kernel.h"

#include "tests/native/core/vm_probe.h"
#include "tests/native/kernel/kernel_fixture.h"

using KernelDebug = KernelFixture;

#define FMT (KF_CODE_VA + 0x100)
#define STR (KF_CODE_VA + 0x200)

TEST_F(KernelDebug, DbgPrintFormatsFromTheGuestStack)
{
    strcpy((char *)(uintptr_t)STR, "abc");
    struct Case {
        const char *format;
        std::initializer_list<uint32_t> words;
        const char *logged;
    } cases[] = {
        {"n=%d%%\n", {(uint32_t)-5}, "Morvo-native-dbg: n=-5%\n"},
        {"%s|%s|%5s", {0, STR, STR}, "Morvo-native-dbg: (null)|abc|  abc\n"},
        {"%5.2f then %x", {1, 0xbeef}, "Morvo-native-dbg: <5.2> then beef\n"},   // f still takes a word
        {"%p %lu %c%", {0x1234, 7, 'Z'}, "Morvo-native-dbg: 00001234 7 Z\n"},
        {"%n%08X", {9, 0xAB}, "Morvo-native-dbg: <>000000AB\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        strcpy((char *)(uintptr_t)FMT, c.format);
        // Start each case from the same stack top, since a call leaves its arguments on the stack.
        nc_frame_set_gpr(f, 4, KF_STACK_TOP);
        std::vector<uint32_t> stack{FMT};
        stack.insert(stack.end(), c.words);
        uint32_t sp = esp() - 4 * (uint32_t)stack.size() - 4;
        put32(sp, KF_CALLER);
        for (size_t i = 0; i < stack.size(); i++)
            put32(sp + 4 + 4 * (uint32_t)i, stack[i]);
        nc_frame_set_gpr(f, 4, sp);
        std::string out = capture_stderr([&] { kcall(k, f, 8); });
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_EQ(nc_frame_gpr(f, 0), 0u);
        // Only the 4-byte return address is popped; the caller owns the format and argument words.
        EXPECT_EQ(esp(), sp + 4);
    }
}

// A test program's or a title's burst of lines is all logged: none is dropped silently.
TEST_F(KernelDebug, DbgPrintLogsEveryLineOfABurst)
{
    strcpy((char *)(uintptr_t)FMT, "line %d");
    std::string out = capture_stderr([&] {
        for (uint32_t i = 0; i < 60; i++) {
            // Each round moves the stack down 12 bytes and gets 4 back, so 60 rounds use 480
            // bytes.
            uint32_t sp = esp() - 12;
            put32(sp, KF_CALLER);
            put32(sp + 4, FMT);
            put32(sp + 8, i);
            nc_frame_set_gpr(f, 4, sp);
            kcall(k, f, 8);
        }
    });
    for (uint32_t i = 0; i < 60; i++)
        EXPECT_NE(out.find("Morvo-native-dbg: line " + std::to_string(i) + "\n"), std::string::npos) << i;
}

// A %s argument fills the console's 512-byte text buffer: it is cut only where 511 characters are reached.
TEST_F(KernelDebug, DbgPrintTakesLongStringsUpToTheWholeBuffer)
{
    const std::string a(400, 'a'), b(300, 'b');
    // 0x200 bytes leave room for the 400 characters of a and their terminator.
    const uint32_t second = STR + 0x200;
    strcpy((char *)(uintptr_t)STR, a.c_str());
    strcpy((char *)(uintptr_t)second, b.c_str());
    struct Case {
        const char *format;
        std::string logged;
    } cases[] = {
        {"<%s>", "<" + a + ">"},
        {"%s%s", a + b.substr(0, 111)},
        {"%.10s|%s", a.substr(0, 10) + "|" + a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        strcpy((char *)(uintptr_t)FMT, c.format);
        // Only "%s%s" has 's' at index 1, so only it takes b: 400 + 111 = 511 characters.
        push_call({FMT, STR, c.format[1] == 's' ? second : STR});
        std::string out = capture_stderr([&] { kcall(k, f, 8); });
        EXPECT_NE(out.find("Morvo-native-dbg: " + c.logged + "\n"), std::string::npos) << out;
    }
}

TEST_F(KernelDebug, KeBugCheckStopsWithTheCode)
{
    push_call({0xDEAD0001});
    kcall(k, f, 95);
    EXPECT_STREQ(k->stop_message, "KeBugCheck(dead0001) from 00301234");
}

TEST_F(KernelDebug, TitleLoadedTakesRegionAndImageName)
{
    uint32_t base = KF_CODE_VA, cert = KF_CODE_VA + 0x800;
    put32(base + 0x118, cert);
    // 6 sets bits 2 and 4; the region expected below is 2.
    put32(cert + 0xA0, 6);
    strcpy(k->boot_path, "\\Device\\CdRom0\\game.xbe");
    nc_kernel_title_loaded(k, nullptr, nullptr, -1, base, 0x4000);
    EXPECT_EQ(k->region, 2u);
    EXPECT_EQ(k->xbe_base, base);
    EXPECT_EQ(k->xbe_fd, -1);
    uint32_t name = k->data_va[326];   // XeImageFileName
    // Low half is the length, high half the size with the terminator: 23 and 24 for this path.
    uint32_t lens = get32(name);
    EXPECT_EQ(lens & 0xFFFF, strlen(k->boot_path));
    EXPECT_EQ(lens >> 16, strlen(k->boot_path) + 1);
    EXPECT_STREQ((const char *)(uintptr_t)get32(name + 4), k->boot_path);
}
