/*
 * Wraps the memory-mapping calls and holds g_nc_host, the replaceable call table that mapping and
 * protection changes go through.
 */
#include "native/compat/compat.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

// Filled by position, so the order must match the fields of NcHostCalls.
static const NcHostCalls k_host_calls = {
    ::write,
    ::pwrite,
    ::rename,
    ::mmap,
    ::mprotect,
};

NcHostCalls g_nc_host = k_host_calls;

void nc_host_calls_reset()
{
    g_nc_host = k_host_calls;
}

void *nc_mmap(void *addr, size_t len, int prot, int flags, int fd, uint64_t offset)
{
    // off_t is signed; a larger offset would turn negative in the cast.
    if (offset > (uint64_t)INT64_MAX) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return g_nc_host.mmap(addr, len, prot, flags, fd, (off_t)offset);
}

int nc_munmap(void *addr, size_t len)
{
    return munmap(addr, len);
}

int nc_mprotect(void *addr, size_t len, int prot)
{
    return g_nc_host.mprotect(addr, len, prot);
}

int nc_madvise(void *addr, size_t len, int advice)
{
    return madvise(addr, len, advice);
}

int nc_msync(void *addr, size_t len)
{
    return msync(addr, len, MS_SYNC);
}
