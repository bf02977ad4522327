/*
 * Checks the kernel's export table as plain data, without calling an export. Three tests walk
 * k_exports for rules that hold across its rows: ordinal order, names usable as symbols, and
 * argument sizes that suit the calling kind. The last finds chosen rows by name and compares them
 * with literal values, which the general rules can't pin down.
 */
#include "native/kernel/export_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

static const NcExport *find(const char *name)
{
    for (const NcExport &e : k_exports)
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

TEST(ExportTable, OrdinalsAscendAndSkipOnlyTheGap)
{
    uint32_t prev = 0;
    for (const NcExport &e : k_exports) {
        EXPECT_GT(e.ordinal, prev) << e.name;
        EXPECT_LT(e.ordinal, NC_EXPORT_ORDINAL_LIMIT) << e.name;
        EXPECT_FALSE(e.ordinal >= 367 && e.ordinal <= 373) << e.name;
        prev = e.ordinal;
    }
    // Strictly rising ordinals with 1 in row 0 and 366 in row 365 leave no room for a hole, so
    // these rows are exactly ordinals 1 to 366.
    EXPECT_EQ(k_exports[0].ordinal, 1);
    EXPECT_EQ(k_exports[365].ordinal, 366);
    EXPECT_EQ(k_exports[NC_EXPORT_COUNT - 1].ordinal, 378);
}

// The import library decorates names as C symbols, so each must be a unique identifier.
TEST(ExportTable, NamesAreUniqueIdentifiers)
{
    for (uint32_t i = 0; i < NC_EXPORT_COUNT; i++) {
        const char *n = k_exports[i].name;
        // An empty name fails here too, as its first character is the terminating zero.
        ASSERT_TRUE(n[0] == '_' || isalpha((unsigned char)n[0])) << n;
        for (const char *c = n; *c; c++)
            EXPECT_TRUE(*c == '_' || isalnum((unsigned char)*c)) << n;
        for (uint32_t j = i + 1; j < NC_EXPORT_COUNT; j++)
            EXPECT_STRNE(n, k_exports[j].name);
    }
}

TEST(ExportTable, ArgumentBytesFitTheKind)
{
    uint32_t count[4] = {};
    for (const NcExport &e : k_exports) {
        // Ends the test on a bad kind before it can index count out of bounds.
        ASSERT_TRUE(e.kind >= NC_EXPORT_STDCALL && e.kind <= NC_EXPORT_DATA) << e.name;
        count[e.kind]++;
        if (e.kind == NC_EXPORT_VARARGS || e.kind == NC_EXPORT_DATA) {
            EXPECT_EQ(e.arg_bytes, 0) << e.name;
            continue;
        }
        EXPECT_EQ(e.arg_bytes % 4, 0) << e.name;
        // Register arguments count too: KfRaiseIrql passes its one argument in a register and
        // still has 4 bytes.
        EXPECT_GE(e.arg_bytes, e.kind == NC_EXPORT_FASTCALL ? 4 : 0) << e.name;
        EXPECT_LE(e.arg_bytes, NC_EXPORT_ARG_BYTES_MAX) << e.name;
    }
    // The four counts add up to 371: ordinals 1 to 366 and the five from 374 to 378.
    EXPECT_EQ(count[NC_EXPORT_STDCALL], 308u);
    EXPECT_EQ(count[NC_EXPORT_FASTCALL], 24u);
    EXPECT_EQ(count[NC_EXPORT_VARARGS], 5u);
    EXPECT_EQ(count[NC_EXPORT_DATA], 34u);
}

// Rows whose conventions the call gate and the guest programs lean on.
TEST(ExportTable, ConventionsOfWellKnownExports)
{
    struct Row {
        const char *name;
        uint16_t ordinal;
        int32_t kind;
        int32_t arg_bytes;
    };
    static const Row rows[] = {
        {"DbgPrint", 8, NC_EXPORT_VARARGS, 0},
        {"KfRaiseIrql", 160, NC_EXPORT_FASTCALL, 4},
        {"ExInterlockedCompareExchange64", 21, NC_EXPORT_FASTCALL, 12},
        {"KeBugCheck", 95, NC_EXPORT_STDCALL, 4},
        {"KeQueryPerformanceCounter", 126, NC_EXPORT_STDCALL, 0},
        {"PsCreateSystemThreadEx", 255, NC_EXPORT_STDCALL, 40},
        {"KeTickCount", 156, NC_EXPORT_DATA, 0},
        {"MmDbgWriteCheck", 378, NC_EXPORT_STDCALL, 8},
    };
    for (const Row &r : rows) {
        const NcExport *e = find(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->ordinal, r.ordinal) << r.name;
        EXPECT_EQ(e->kind, r.kind) << r.name;
        EXPECT_EQ(e->arg_bytes, r.arg_bytes) << r.name;
    }
}
