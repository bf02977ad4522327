#include "native/kernel/export_table.h"

const NcExport k_exports[NC_EXPORT_COUNT] = {
#define NC_EXPORT(ordinal, name, kind, arg_bytes) {ordinal, #name, NC_EXPORT_##kind, arg_bytes},
#include "native/kernel/export_table.inc"
};

// A row added to or dropped from the .inc without the count following fails here.
#define NC_EXPORT(ordinal, name, kind, arg_bytes) +1
static_assert(0
#include "native/kernel/export_table.inc"
              == NC_EXPORT_COUNT, "export_table.inc and NC_EXPORT_COUNT disagree");
