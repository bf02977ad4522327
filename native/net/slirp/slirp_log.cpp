#include "native/net/slirp/slirp_log.h"

#include <glib.h>

#include "native/compat/compat.h"
#include "native/core/log.h"

static const char k_tag[] = "Morvo-native-slirp";

void nc_slirp_log(int level, const char *text)
{
    static const char *const k_levels[] = {"error", "critical", "warning", "debug"};
    // What the guest's traffic makes the library say, it can make it say over and over.
    static NcLogRate s_rate;
    if (!nc_log_rate(&s_rate, 20, nc_mono_ns()))
        return;
    char cut[NC_SLIRP_LOG_MAX];
    nc_strlcpy(cut, text ? text : "", sizeof cut);
    nc_log(k_tag, "%s: %s", k_levels[level < 0 || level > 3 ? 3 : level], cut);
}

static void sink(const gchar *, GLogLevelFlags flags, const gchar *message, gpointer)
{
    int level = (flags & G_LOG_LEVEL_ERROR) ? 0 : (flags & G_LOG_LEVEL_CRITICAL) ? 1 : (flags & G_LOG_LEVEL_WARNING) ? 2 : 3;
    nc_slirp_log(level, message);
}

void nc_slirp_log_install()
{
    static bool s_done;
    if (s_done)
        return;
    s_done = true;
    // The library's failed preconditions come as critical messages: logged, never fatal.
    g_log_set_handler("Slirp", (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), sink,
                      nullptr);
}
