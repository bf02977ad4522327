// Host compatibility layer: the small POSIX-style interface the whole system is written against.
// Every other module calls these names, never the host's own clock, sleep, thread or file calls, so
// the contract (which clock is which, how a deadline picks its clock, what rename does to an existing
// target, which errno comes back) lives here once.
//
// Results: 0 or -1 with errno, unless a function says otherwise. Any thread may call any function.
// Every descriptor opened here is close-on-exec; sleeps and waits resume after EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ifaddrs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

// Clock ids are Linux's: 0 realtime, 1 monotonic, 6 monotonic coarse.
#define NC_CLOCK_REALTIME 0
#define NC_CLOCK_MONOTONIC 1
#define NC_CLOCK_MONOTONIC_COARSE 6
#define NC_TIMER_ABSTIME 1

// A deadline of at most this many seconds is on the monotonic clock; a larger one on the wall clock.
#define NC_DEADLINE_MONO_MAX_S 1000000000LL

// Largest byte count one pread/pwrite transfers.
#define NC_IO_MAX 0x7FFFF000u

// ---- clocks, sleeping, waiting
int nc_clock_gettime(int clock, struct timespec *out);
uint64_t nc_mono_ns();                                   // monotonic nanoseconds (clock 1)
int nc_nanosleep(const struct timespec *req, struct timespec *rem);
int nc_usleep(uint64_t us);
int nc_clock_nanosleep(int clock, int flags, const struct timespec *req, struct timespec *rem);
int nc_deadline_clock(const struct timespec *deadline);  // the clock a deadline of this size is on
int nc_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline);
// Waits while *word equals expected, at most timeout_ns (a wake-up, a change or the time-out ends it;
// spurious returns happen, callers re-check). Wakes every waiter on word.
int nc_futex_wait(const uint32_t *word, uint32_t expected, uint64_t timeout_ns);
void nc_futex_wake_all(const uint32_t *word);

// ---- threads, processes, environment, randomness, strings
void nc_win_thread_name(const char *name);               // names the calling thread (cut to 15 bytes)
int nc_pthread_setname_np(pthread_t thread, const char *name);
void nc_win_thread_priority(int level);                  // <0 below normal, 0 normal, 1 above, else highest
long nc_gettid();
int nc_setenv(const char *name, const char *value, int overwrite);
int nc_unsetenv(const char *name);
long nc_sysconf(int name);                               // 30 page size, 83/84 processors
int nc_posix_memalign(void **out, size_t alignment, size_t size);
void nc_arc4random_buf(void *buf, size_t n);
uint32_t nc_arc4random();
uint32_t nc_arc4random_uniform(uint32_t n);
size_t nc_strlcpy(char *dst, const char *src, size_t size);
int nc_hex_digit(char c);   // 0-15 for a hexadecimal digit of either case, else -1
size_t nc_strlcat(char *dst, const char *src, size_t size);
void *nc_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen);

// ---- files
int nc_open(const char *path, int flags, ...);           // new files get 0666 before umask; a mode argument is ignored
ssize_t nc_pread(int fd, void *buf, size_t n, uint64_t offset);
ssize_t nc_pwrite(int fd, const void *buf, size_t n, uint64_t offset);
int nc_close(int fd);
int nc_rename(const char *from, const char *to);         // replaces an existing target atomically
int nc_unlink(const char *path);                         // also an empty directory
int nc_utimensat(int dirfd, const char *path, const struct timespec times[2], int flags);
int nc_futimens(int fd, const struct timespec times[2]);
int nc_stat_ns(const char *path, uint64_t *mtime1, uint64_t *mtime2);
int nc_statvfs(const char *path, struct statvfs *out);   // sizes in 4096-byte blocks
// Writes the whole buffer to path under a temporary name unique to this writer, then renames it over
// the target: a reader sees the old file or the complete new one, never a half-written one.
int nc_write_file_atomic(const char *path, const void *data, size_t len);

// ---- mappings
void *nc_mmap(void *addr, size_t len, int prot, int flags, int fd, uint64_t offset);
int nc_munmap(void *addr, size_t len);
int nc_mprotect(void *addr, size_t len, int prot);
int nc_madvise(void *addr, size_t len, int advice);
int nc_msync(void *addr, size_t len);

// ---- sockets and event descriptors
int nc_sock_close(int sock);
int nc_sock_nonblock(int sock);
int nc_sock_poll(struct pollfd *fds, unsigned count, int timeout_ms);
int nc_sock_errno();                                     // last socket error folded to the errno set callers test
int nc_eventfd();                                        // pollable wake-up descriptor, non-blocking
void nc_eventfd_write(int fd);
int nc_eventfd_read(int fd);                             // drains it; negative once drained
int nc_getifaddrs(struct ifaddrs **out);                 // IPv4 interfaces that are up and have an address
void nc_freeifaddrs(struct ifaddrs *list);

// Host calls whose failures the system must survive go through this table, so tests can inject them.
// Each slot has the host function's own signature; null never appears.
struct NcHostCalls {
    ssize_t (*write)(int fd, const void *buf, size_t n);
    ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t offset);
    int (*rename)(const char *from, const char *to);
    void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
    int (*mprotect)(void *addr, size_t len, int prot);
};
extern NcHostCalls g_nc_host;
void nc_host_calls_reset();                              // back to the host's own functions
