// The console kernel's export table: one row per ordinal that a title can import. The kernel binds its
// handlers to the function rows; the guest tools build the titles' import library from the same rows
// (export_table.inc), so the two can never disagree on a name, an ordinal or a calling convention.
#pragma once

#include <cstdint>

#define NC_EXPORT_COUNT 371          // rows of the table: ordinals 1..366 and 374..378
#define NC_EXPORT_ORDINAL_LIMIT 512  // ordinals are below this; higher kernel-call numbers are service ops
#define NC_EXPORT_ARG_BYTES_MAX 40   // the widest export takes ten argument words

enum NcExportKind : int32_t {
    NC_EXPORT_STDCALL = 0,   // arguments on the guest stack, the callee pops them
    NC_EXPORT_FASTCALL = 1,  // first two argument words in ECX and EDX, the callee pops the rest
    NC_EXPORT_VARARGS = 2,   // cdecl with a variable argument list: the caller pops
    NC_EXPORT_DATA = 3,      // a kernel variable: the import slot receives its address
};

struct NcExport {
    uint16_t ordinal;
    const char *name;
    int32_t kind;       // NcExportKind
    int32_t arg_bytes;  // every argument word (fastcall register words included); 0 for varargs and data
};

// In ordinal order.
extern const NcExport k_exports[NC_EXPORT_COUNT];
