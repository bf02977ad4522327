#include "native/hle/host.h"

#include <atomic>

static std::atomic<int> g_render_scale{1};   // render-target scale factor, 1..4
static std::atomic<int> g_anisotropy{0};     // maximum anisotropy; 0 = off

void nc_hle_set_render_scale(int s)
{
    g_render_scale = s < 2 ? 1 : s > 4 ? 4 : s;
}

void nc_hle_set_anisotropy(int a)
{
    g_anisotropy = a > 15 ? 16 : a > 7 ? 8 : a > 3 ? 4 : a >= 2 ? 2 : 0;
}

int hle_host_render_scale()
{
    return g_render_scale;
}

int hle_host_anisotropy()
{
    return g_anisotropy;
}
