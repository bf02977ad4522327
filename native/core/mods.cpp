/*
 * Keeps one path in a static buffer; pointers already handed out see a later set.
 */
#include "native/core/mods.h"

#include "native/compat/compat.h"

static char g_manifest[NC_MODS_MANIFEST_MAX];  // path of "mods_run.txt"; "" = no mods

void nc_mods_set_manifest(const char *path)
{
    nc_strlcpy(g_manifest, path ? path : "", sizeof g_manifest);
}

const char *nc_mods_manifest()
{
    return g_manifest;
}
