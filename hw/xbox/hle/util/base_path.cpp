// The folder of the GPU's caches.
#include "hw/xbox/hle/util/base_path.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "native/core/settings.h"

// Makes every folder along path (each prefix ending before a '/' after the first character).
static void make_folders(const char *path)
{
    char part[HLE_BASE_PATH_MAX];
    for (size_t i = 1; path[i]; i++) {
        if (path[i] != '/')
            continue;
        // The '/' at i is left out, so "/a/b/" makes "/a" and then "/a/b", parents first as mkdir
        // needs.
        memcpy(part, path, i);
        part[i] = 0;
        // A folder that already exists makes mkdir fail, which is normal here, so the result is
        // not checked.
        mkdir(part, 0755);
    }
}

const char *hle_host_base_path()
{
    static char s_path[HLE_BASE_PATH_MAX];
    static std::once_flag s_once;
    // Threads that arrive during the first call wait here until the path is complete.
    std::call_once(s_once, [] {
        const NcSettings *set = nc_settings();
        const char *base = set->morvo_native_base, *xdg = set->xdg_cache_home, *home = set->home;
        // An empty value counts as unset, and a relative XDG path is passed over.
        if (base && base[0])
            snprintf(s_path, sizeof s_path, "%s/", base);
        else if (xdg && xdg[0] == '/')
            snprintf(s_path, sizeof s_path, "%s/ombrix/", xdg);
        else
            snprintf(s_path, sizeof s_path, "%s/.cache/ombrix/", home && home[0] ? home : "/tmp");
        make_folders(s_path);
    });
    return s_path;
}
