#include "native/compat/compat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#define NC_THREAD_NAME_MAX 15   // the kernel keeps 16 bytes of a thread's name, terminator included

int nc_pthread_setname_np(pthread_t thread, const char *name)
{
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    // A longer name is cut rather than refused, and never inside a UTF-8 sequence: back up while the
    // first dropped byte continues the sequence before it.
    size_t n = strnlen(name, NC_THREAD_NAME_MAX + 1);
    if (n > NC_THREAD_NAME_MAX) {
        n = NC_THREAD_NAME_MAX;
        while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80)
            n--;
    }
    char cut[NC_THREAD_NAME_MAX + 1];
    memcpy(cut, name, n);
    cut[n] = 0;
    int r = pthread_setname_np(thread, cut);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

void nc_win_thread_name(const char *name)
{
    nc_pthread_setname_np(pthread_self(), name);
}

void nc_win_thread_priority(int level)
{
    int nice = level < 0 ? 5 : level == 0 ? 0 : level == 1 ? -5 : -10;
    // Linux keeps a nice value per thread. Raising it needs CAP_SYS_NICE; without it the thread simply
    // keeps the priority it has.
    setpriority(PRIO_PROCESS, (id_t)gettid(), nice);
}

long nc_gettid()
{
    return (long)gettid();
}

int nc_setenv(const char *name, const char *value, int overwrite)
{
    if (!value) {
        errno = EINVAL;
        return -1;
    }
    return setenv(name, value, overwrite);
}

int nc_unsetenv(const char *name)
{
    return unsetenv(name);
}

long nc_sysconf(int name)
{
    switch (name) {
    case 30:
        return sysconf(_SC_PAGESIZE);
    case 83:
        return sysconf(_SC_NPROCESSORS_CONF);
    case 84:
        return sysconf(_SC_NPROCESSORS_ONLN);
    default:
        errno = EINVAL;
        return -1;
    }
}

int nc_posix_memalign(void **out, size_t alignment, size_t size)
{
    // Checked here so a bad alignment is an error under every allocator (a sanitizer's aborts).
    if (!out || alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    return posix_memalign(out, alignment, size);
}

void nc_arc4random_buf(void *buf, size_t n)
{
    if (!buf)
        return;
    unsigned char *p = (unsigned char *)buf;
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            abort();   // handing out predictable bytes as random would be worse than stopping
        }
        p += r;
        n -= (size_t)r;
    }
}

uint32_t nc_arc4random()
{
    uint32_t v;
    nc_arc4random_buf(&v, sizeof v);
    return v;
}

uint32_t nc_arc4random_uniform(uint32_t n)
{
    if (n < 2)
        return 0;
    // Draws below 2^32 mod n would make the low residues more likely; skipping them leaves a range
    // that is a whole multiple of n.
    uint32_t min = (0u - n) % n;
    for (;;) {
        uint32_t r = nc_arc4random();
        if (r >= min)
            return r % n;
    }
}
