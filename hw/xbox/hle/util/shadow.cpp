/*
 * Builds file paths inside a lazily made debug folder and passes whole buffers to
 * nc_write_file_atomic, failing when the folder cannot be made.
 */
#include "hw/xbox/hle/util/shadow.h"
#include "hw/xbox/hle/util/base_path.h"
#include "native/compat/compat.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

const char *hle_shadow_folder()
{
    static char s_path[HLE_SHADOW_PATH];
    static std::mutex s_lock;
    std::lock_guard<std::mutex> hold(s_lock);
    // An empty first byte means the path is not built yet; the lock keeps two first callers from
    // formatting it at once.
    if (!s_path[0])
        snprintf(s_path, sizeof s_path, "%shle_shadow/", hle_host_base_path());
    // Made at every call until it exists: a folder removed while the program runs comes back.
    if (mkdir(s_path, 0700) != 0 && errno != EEXIST)
        return nullptr;
    return s_path;
}

bool hle_shadow_write(const char *name, const void *data, uint64_t n, char *path_out)
{
    const char *dir = hle_shadow_folder();
    if (!dir || n > SIZE_MAX)
        return false;
    char path[HLE_SHADOW_PATH];
    int len = snprintf(path, sizeof path, "%s%s", dir, name);
    // snprintf returns the length it wanted, so a cut-off path is refused.
    if (len < 0 || (size_t)len >= sizeof path)
        return false;
    // path_out needs room for HLE_SHADOW_PATH bytes and is filled even if the write then fails.
    if (path_out)
        memcpy(path_out, path, (size_t)len + 1);
    return nc_write_file_atomic(path, data, (size_t)n) == 0;
}
