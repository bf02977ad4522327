// The guest fast paths of the kernel image against the kernel handlers they stand in for: one guest
// program calls every fast-path export over a table of edge cases, with the fast paths and without, and
// both runs must print the same lines; and the program must cover exactly the image's fast paths.
#include <cstdlib>
#include <set>
#include <string>

#include "tests/native/kernel/guest_console.h"
#include "tests/native/kernel/kernel_fixture.h"
#include "tests/support/settings_env.h"

// "name right/cases hash; name right/cases hash": a case is right when its results, the memory it
// changed and the registers its convention keeps are right; the hash covers the results.
static const std::vector<std::string> k_want = {
    "KfRaiseIrql 5/5 e5e8cb65; KfLowerIrql 5/5 d4cfcc83",
    "KeRaiseIrqlToDpcLevel 5/5 6d3cb3a7; KeRaiseIrqlToSynchLevel 5/5 a3cad919",
    "KeGetCurrentIrql 5/5 eb519a65; InterlockedIncrement 4/4 a07c341d",
    "InterlockedDecrement 3/3 76af6695; InterlockedExchange 3/3 64172bc7",
    "InterlockedExchangeAdd 4/4 f9aaa5f1; InterlockedCompareExchange 5/5 da3d2775",
    "RtlLowerChar 256/256 81aa4dc5; RtlUpperChar 256/256 8ec9fdc5",
    "RtlZeroMemory 40/40 b367e7b9; RtlFillMemory 120/120 e6b51d29",
    "RtlFillMemoryUlong 20/20 bf108619; RtlMoveMemory 81/81 83e588f4",
    "RtlCompareMemory 140/140 cc0b4d00; KeGetCurrentThread 2/2 8eac5155",
    "RtlEnterCriticalSection 4/4 c64d0894; RtlLeaveCriticalSection 4/4 1f943a89",
    "guest: main returned 0",
};

TEST(FastPathGuest, EveryFastPathGivesWhatItsKernelHandlerGives)
{
    expect_guest_lines(OMBRIX_GUEST_FASTPATHS_ISO, k_want);
}

// The image's fast paths are the function exports whose entry lies in the kernel code area.
struct FastPathTable : KernelFixture {
    void SetUp() override
    {
        test_env("NC_NO_FAST", nullptr);
        KernelFixture::SetUp();
    }
};

TEST_F(FastPathTable, TheProgramCoversEveryFastPathOfTheImage)
{
    std::set<std::string> image;
    for (const NcExport &row : k_exports) {
        uint32_t entry = k->stub_va[row.ordinal];
        if (row.kind != NC_EXPORT_DATA && entry >= NC_KCODE && entry < NC_KCODE_END)
            image.insert(row.name);
    }
    std::set<std::string> covered;
    for (const std::string &line : k_want) {
        if (line.rfind("guest:", 0) == 0)
            continue;
        size_t semi = line.find("; ");
        ASSERT_NE(semi, std::string::npos) << line;
        covered.insert(line.substr(0, line.find(' ')));
        covered.insert(line.substr(semi + 2, line.find(' ', semi + 2) - semi - 2));
    }
    EXPECT_FALSE(image.empty());
    EXPECT_EQ(covered, image);
}
