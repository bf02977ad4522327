#include "native/compat/compat.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#define NC_CREATE_MODE 0666      // before umask, as every program creates its files
#define NC_FS_BLOCK 4096         // the unit statvfs results are given in
#define NC_TMP_TRIES 16          // fresh temporary names tried before an atomic write gives up
#define NC_TMP_SUFFIX_MAX 48     // ".tmp" with pid, tid and serial in decimal

static std::atomic<uint32_t> g_tmp_serial;   // tells apart the temporaries of successive atomic writes

// Callers test ENOENT for "not there", EACCES for "not allowed" and ENOSPC for "full"; Linux splits
// each of these further. Other values pass unchanged.
static int fold_errno(int e)
{
    switch (e) {
    case ENOTDIR:
        return ENOENT;   // a component of the path is not a directory: the path does not exist
    case EPERM:
        return EACCES;
    case EDQUOT:
        return ENOSPC;
    default:
        return e;
    }
}

static int fail_folded()
{
    errno = fold_errno(errno);
    return -1;
}

int nc_open(const char *path, int flags, ...)
{
    // The mode argument is never read. Callers may leave it out even with O_CREAT, and reading an
    // argument that was not passed would hand open(2) whatever a register holds.
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC, NC_CREATE_MODE);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail_folded();
    return fd;
}

ssize_t nc_pread(int fd, void *buf, size_t n, uint64_t offset)
{
    if (offset > (uint64_t)INT64_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (n > NC_IO_MAX)
        n = NC_IO_MAX;
    ssize_t r;
    do
        r = pread(fd, buf, n, (off_t)offset);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t nc_pwrite(int fd, const void *buf, size_t n, uint64_t offset)
{
    if (offset > (uint64_t)INT64_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (n > NC_IO_MAX)
        n = NC_IO_MAX;
    ssize_t r;
    do
        r = g_nc_host.pwrite(fd, buf, n, (off_t)offset);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail_folded();
    return r;
}

int nc_close(int fd)
{
    // Linux releases the descriptor even when close reports EINTR; retrying could close another
    // thread's new descriptor.
    if (close(fd) != 0 && errno != EINTR)
        return -1;
    return 0;
}

int nc_rename(const char *from, const char *to)
{
    if (g_nc_host.rename(from, to) == 0)
        return 0;
    if (errno == ENOTEMPTY)
        errno = EEXIST;   // Linux reports a non-empty target directory either way
    return -1;
}

int nc_unlink(const char *path)
{
    int r = unlink(path);
    if (r != 0 && (errno == EISDIR || errno == EPERM)) {
        int e = errno;
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
            r = rmdir(path);
        else
            errno = e;
    }
    if (r != 0)
        errno = (errno == ENOENT || errno == ENOTDIR) ? ENOENT : EACCES;
    return r;
}

int nc_utimensat(int dirfd, const char *path, const struct timespec times[2], int flags)
{
    if (utimensat(dirfd, path, times, flags) != 0)
        return fail_folded();
    return 0;
}

int nc_futimens(int fd, const struct timespec times[2])
{
    if (futimens(fd, times) != 0)
        return fail_folded();
    return 0;
}

int nc_stat_ns(const char *path, uint64_t *mtime1, uint64_t *mtime2)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return fail_folded();
    uint64_t ns = 0;
    if (st.st_mtim.tv_sec >= 0) {
        uint64_t s = (uint64_t)st.st_mtim.tv_sec;
        ns = s > UINT64_MAX / 1000000000u - 1 ? UINT64_MAX : s * 1000000000u + (uint64_t)st.st_mtim.tv_nsec;
    }
    if (mtime1)
        *mtime1 = ns;
    if (mtime2)
        *mtime2 = ns;
    return 0;
}

static fsblkcnt_t in_fs_blocks(unsigned long long count, unsigned long unit)
{
    unsigned __int128 bytes = (unsigned __int128)count * unit;
    unsigned __int128 blocks = bytes / NC_FS_BLOCK;
    return blocks > UINT64_MAX ? UINT64_MAX : (fsblkcnt_t)blocks;
}

int nc_statvfs(const char *path, struct statvfs *out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    if (statvfs(path, out) != 0)
        return fail_folded();
    unsigned long unit = out->f_frsize ? out->f_frsize : out->f_bsize;
    out->f_blocks = in_fs_blocks(out->f_blocks, unit);
    out->f_bfree = in_fs_blocks(out->f_bfree, unit);
    out->f_bavail = in_fs_blocks(out->f_bavail, unit);
    out->f_bsize = NC_FS_BLOCK;
    out->f_frsize = NC_FS_BLOCK;
    return 0;
}

static int write_all(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t w = g_nc_host.write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return -1;
        if (w == 0) {
            errno = EIO;   // no progress and no reason: looping would never end
            return -1;
        }
        p += w;
        len -= (size_t)w;
    }
    return 0;
}

// Creates a temporary beside path, named for this process, thread and write, so concurrent writers
// never share one. A name left by a crashed process whose ids came back is skipped, not reused.
static int create_temporary(const char *path, char *tmp, size_t size)
{
    for (int i = 0; i < NC_TMP_TRIES; i++) {
        uint32_t serial = g_tmp_serial.fetch_add(1, std::memory_order_relaxed);
        int n = snprintf(tmp, size, "%s.tmp%d.%ld.%u", path, (int)getpid(), (long)gettid(), serial);
        if (n < 0 || (size_t)n >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd;
        do
            fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NC_CREATE_MODE);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int nc_write_file_atomic(const char *path, const void *data, size_t len)
{
    if (!path || (!data && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    char tmp[PATH_MAX + NC_TMP_SUFFIX_MAX];
    int fd = create_temporary(path, tmp, sizeof tmp);
    if (fd < 0)
        return fail_folded();
    // The data must be on disk before the name points at it, or a crash could leave an empty target.
    if (write_all(fd, data, len) != 0 || fsync(fd) != 0) {
        int e = errno;
        close(fd);
        unlink(tmp);
        errno = fold_errno(e);
        return -1;
    }
    if ((close(fd) != 0 && errno != EINTR) || nc_rename(tmp, path) != 0) {
        int e = errno;
        unlink(tmp);
        errno = fold_errno(e);
        return -1;
    }
    return 0;
}
