#include "native/state/state.h"

#include "native/compat/compat.h"

static char g_core_version[NC_CORE_VERSION_MAX] = "dev";

void nc_state_set_core_version(const char *text)
{
    nc_strlcpy(g_core_version, text ? text : "", sizeof g_core_version);
}

const char *nc_state_core_version()
{
    return g_core_version;
}
