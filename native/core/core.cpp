#include "native/core/core.h"

#include "native/compat/compat.h"

static unsigned char g_relaunch;               // low byte of the last nc_core_set_relaunch
static unsigned char g_dashboard;              // low byte of the last nc_core_set_dashboard
static char g_loadstate[NC_LOADSTATE_MAX];     // savestate to load at boot; "" = none

void nc_core_set_relaunch(int on)
{
    g_relaunch = (unsigned char)on;
}

void nc_core_set_dashboard(int on)
{
    g_dashboard = (unsigned char)on;
}

void nc_core_set_loadstate(const char *path)
{
    nc_strlcpy(g_loadstate, path ? path : "", sizeof g_loadstate);
}

int nc_core_relaunch()
{
    return g_relaunch;
}

int nc_core_dashboard()
{
    return g_dashboard;
}

const char *nc_core_loadstate()
{
    return g_loadstate;
}
