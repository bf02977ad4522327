#include "native/compat/compat.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NC_NS_PER_S 1000000000L
#define NC_SLEEP_MIN_NS 100   // shorter requests only yield: no host timer is finer than this

static bool ts_valid(const struct timespec *t)
{
    return t && t->tv_nsec >= 0 && t->tv_nsec < NC_NS_PER_S;
}

static bool ts_before(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

// clock_nanosleep refuses the coarse clock; it counts the same time as the monotonic one, only in
// 4 ms steps, so a wake-up on the fine clock is at most one tick early in coarse terms.
static clockid_t sleep_clock(int clock)
{
    return clock == NC_CLOCK_MONOTONIC_COARSE ? CLOCK_MONOTONIC : clock;
}

// Sleeps until an absolute time. Retrying with the same deadline after a signal (the profiler sends
// many) keeps the full length without adding up remainders.
static int sleep_until(clockid_t clock, const struct timespec *deadline)
{
    for (;;) {
        int r = clock_nanosleep(clock, TIMER_ABSTIME, deadline, nullptr);
        if (r == 0)
            return 0;
        if (r != EINTR) {
            errno = r;
            return -1;
        }
    }
}

// A relative sleep is an interval: the wall clock's jumps must not stretch it, so it runs on the
// monotonic clock unless the caller named another kind of clock (a CPU-time clock).
static int sleep_for(int clock, const struct timespec *req)
{
    if (req->tv_sec < 0 || (req->tv_sec == 0 && req->tv_nsec < NC_SLEEP_MIN_NS)) {
        sched_yield();
        return 0;
    }
    clockid_t c = (clock == NC_CLOCK_REALTIME || clock == NC_CLOCK_MONOTONIC_COARSE) ? CLOCK_MONOTONIC : clock;
    struct timespec deadline;
    if (clock_gettime(c, &deadline) != 0)
        return -1;
    deadline.tv_nsec += req->tv_nsec;
    time_t carry = deadline.tv_nsec >= NC_NS_PER_S;
    if (carry)
        deadline.tv_nsec -= NC_NS_PER_S;
    if (req->tv_sec > LONG_MAX - deadline.tv_sec - carry) {
        deadline.tv_sec = LONG_MAX;
        deadline.tv_nsec = NC_NS_PER_S - 1;
    } else {
        deadline.tv_sec += req->tv_sec + carry;
    }
    return sleep_until(c, &deadline);
}

int nc_clock_gettime(int clock, struct timespec *out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    return clock_gettime(clock, out);
}

uint64_t nc_mono_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * NC_NS_PER_S + (uint64_t)t.tv_nsec;
}

int nc_nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (!ts_valid(req)) {
        errno = EINVAL;
        return -1;
    }
    if (rem) {
        rem->tv_sec = 0;
        rem->tv_nsec = 0;
    }
    return sleep_for(NC_CLOCK_MONOTONIC, req);
}

int nc_usleep(uint64_t us)
{
    struct timespec req;
    req.tv_sec = us / 1000000 > (uint64_t)LONG_MAX ? LONG_MAX : (time_t)(us / 1000000);
    req.tv_nsec = (long)(us % 1000000) * 1000;
    return sleep_for(NC_CLOCK_MONOTONIC, &req);
}

int nc_clock_nanosleep(int clock, int flags, const struct timespec *req, struct timespec *rem)
{
    (void)rem;   // sleeps always run to the end, so nothing ever remains
    if (!ts_valid(req)) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & NC_TIMER_ABSTIME))
        return sleep_for(clock, req);
    clockid_t c = sleep_clock(clock);
    struct timespec now;
    if (clock_gettime(c, &now) != 0)
        return -1;
    if (!ts_before(&now, req)) {
        sched_yield();
        return 0;
    }
    return sleep_until(c, req);
}

int nc_deadline_clock(const struct timespec *deadline)
{
    if (!deadline) {
        errno = EINVAL;
        return -1;
    }
    return deadline->tv_sec <= NC_DEADLINE_MONO_MAX_S ? NC_CLOCK_MONOTONIC : NC_CLOCK_REALTIME;
}

int nc_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    if (!cond || !mutex || !ts_valid(deadline))
        return EINVAL;
    clockid_t c = nc_deadline_clock(deadline);
    struct timespec now;
    clock_gettime(c, &now);
    if (!ts_before(&now, deadline))
        return ETIMEDOUT;
    return pthread_cond_clockwait(cond, mutex, c, deadline);
}

int nc_futex_wait(const uint32_t *word, uint32_t expected, uint64_t timeout_ns)
{
    struct timespec rel;
    rel.tv_sec = (time_t)(timeout_ns / NC_NS_PER_S);
    rel.tv_nsec = (long)(timeout_ns % NC_NS_PER_S);
    return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &rel, nullptr, 0) == 0 ? 0 : -1;
}

void nc_futex_wake_all(const uint32_t *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
