#include "native/compat/compat.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

static struct timespec ts(time_t s, long ns)
{
    struct timespec t;
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

static uint64_t ts_ns(const struct timespec &t)
{
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

TEST(CompatClock, MonotonicNeverGoesBackwards)
{
    uint64_t last = nc_mono_ns();
    for (int i = 0; i < 200000; i++) {
        uint64_t now = nc_mono_ns();
        ASSERT_GE(now, last);
        last = now;
    }
    struct timespec t;
    ASSERT_EQ(nc_clock_gettime(NC_CLOCK_MONOTONIC, &t), 0);
    EXPECT_GE(ts_ns(t), last);
}

TEST(CompatClock, ClockIdsAreLinuxOnes)
{
    // The coarse clock is the monotonic clock at its last tick: never ahead of a later fine read.
    struct timespec coarse;
    ASSERT_EQ(nc_clock_gettime(NC_CLOCK_MONOTONIC_COARSE, &coarse), 0);
    EXPECT_LE(ts_ns(coarse), nc_mono_ns());
    struct timespec wall;
    ASSERT_EQ(nc_clock_gettime(NC_CLOCK_REALTIME, &wall), 0);
    EXPECT_GT(wall.tv_sec, NC_DEADLINE_MONO_MAX_S);   // wall time since 1970 is past the deadline split
    struct timespec boot;
    EXPECT_EQ(nc_clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    errno = 0;
    EXPECT_EQ(nc_clock_gettime(99, &boot), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(nc_clock_gettime(NC_CLOCK_MONOTONIC, nullptr), -1);
}

TEST(CompatClock, BadSleepRequests)
{
    struct timespec big = ts(0, 1000000000), neg = ts(0, -1);
    struct Case {
        const char *what;
        const struct timespec *req;
    };
    const Case cases[] = {{"null", nullptr}, {"1e9 ns", &big}, {"negative ns", &neg}};
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(nc_nanosleep(c.req, nullptr), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        errno = 0;
        EXPECT_EQ(nc_clock_nanosleep(NC_CLOCK_MONOTONIC, NC_TIMER_ABSTIME, c.req, nullptr), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
}

TEST(CompatClock, TinyAndPassedSleepsOnlyYield)
{
    struct timespec rem = ts(7, 7);
    struct timespec tiny = ts(0, 50);
    EXPECT_EQ(nc_nanosleep(&tiny, &rem), 0);
    EXPECT_EQ(rem.tv_sec, 0);
    EXPECT_EQ(rem.tv_nsec, 0);
    // A passed deadline read as a relative time would sleep for the clock's whole value.
    for (int clock : {NC_CLOCK_MONOTONIC, NC_CLOCK_REALTIME, NC_CLOCK_MONOTONIC_COARSE}) {
        struct timespec now;
        ASSERT_EQ(nc_clock_gettime(clock, &now), 0);
        now.tv_sec -= 1;
        EXPECT_EQ(nc_clock_nanosleep(clock, NC_TIMER_ABSTIME, &now, nullptr), 0) << clock;
    }
}

TEST(CompatClock, DeadlineClockBySize)
{
    struct Case {
        struct timespec deadline;
        int clock;
    };
    const Case cases[] = {
        {ts(0, 0), NC_CLOCK_MONOTONIC},
        {ts(1000000000, 999999999), NC_CLOCK_MONOTONIC},
        {ts(1000000001, 0), NC_CLOCK_REALTIME},
        {ts(1700000000, 0), NC_CLOCK_REALTIME},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nc_deadline_clock(&c.deadline), c.clock) << c.deadline.tv_sec;
    EXPECT_EQ(nc_deadline_clock(nullptr), -1);
}

struct CondFixture {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool flag = false;
};

TEST(CompatClock, CondWaitPastDeadlineTimesOut)
{
    CondFixture f;
    struct timespec mono, wall;
    nc_clock_gettime(NC_CLOCK_MONOTONIC, &mono);
    nc_clock_gettime(NC_CLOCK_REALTIME, &wall);
    mono.tv_sec -= 1;
    wall.tv_sec -= 1;
    const struct timespec deadlines[] = {mono, wall, ts(0, 0)};
    pthread_mutex_lock(&f.mutex);
    for (const struct timespec &d : deadlines)
        EXPECT_EQ(nc_cond_timedwait(&f.cond, &f.mutex, &d), ETIMEDOUT) << d.tv_sec;
    struct timespec bad = ts(1, 1000000000);
    EXPECT_EQ(nc_cond_timedwait(&f.cond, &f.mutex, &bad), EINVAL);
    pthread_mutex_unlock(&f.mutex);
}

TEST(CompatClock, CondWaitUsesTheDeadlinesClock)
{
    // A small deadline is monotonic time: waiting on the wall clock would return at once.
    CondFixture f;
    struct timespec d;
    nc_clock_gettime(NC_CLOCK_MONOTONIC, &d);
    d.tv_nsec += 20000000;
    if (d.tv_nsec >= 1000000000) {
        d.tv_sec++;
        d.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&f.mutex);
    int r;
    while ((r = nc_cond_timedwait(&f.cond, &f.mutex, &d)) == 0) {
    }
    pthread_mutex_unlock(&f.mutex);
    EXPECT_EQ(r, ETIMEDOUT);
    EXPECT_GE(nc_mono_ns(), ts_ns(d));
}

TEST(CompatClock, CondWaitSignalledReturnsZero)
{
    for (int clock : {NC_CLOCK_MONOTONIC, NC_CLOCK_REALTIME}) {
        CondFixture f;
        pthread_t t;
        pthread_create(&t, nullptr, [](void *p) -> void * {
            CondFixture *f = (CondFixture *)p;
            pthread_mutex_lock(&f->mutex);
            f->flag = true;
            pthread_cond_signal(&f->cond);
            pthread_mutex_unlock(&f->mutex);
            return nullptr;
        }, &f);
        struct timespec d;
        nc_clock_gettime(clock, &d);
        d.tv_sec += 60;
        int r = 0;
        pthread_mutex_lock(&f.mutex);
        while (!f.flag && r == 0)
            r = nc_cond_timedwait(&f.cond, &f.mutex, &d);
        pthread_mutex_unlock(&f.mutex);
        pthread_join(t, nullptr);
        EXPECT_EQ(r, 0) << clock;
        EXPECT_TRUE(f.flag);
    }
}

static std::atomic<int> g_signals;      // handler runs
static std::atomic<int> g_broke_in;     // ... of them while the sleeper was inside its sleep
static std::atomic<bool> g_sleeping;    // the sleeper is inside the call under test

// The kernel shows a thread blocked in a system call by the call's number in its "syscall" file (a
// running thread shows "running"): a signal sent while it shows the sleep's lands inside the sleep.
static bool in_sleep_call(pid_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    long nr = -1;
    bool blocked = fscanf(f, "%ld", &nr) == 1;
    fclose(f);
    return blocked && nr == SYS_clock_nanosleep;
}

// Signals without SA_RESTART, as the profiler sends them, must not cut a sleep short. Each signal is
// sent only while the sleeper is blocked in its sleep and the next one only once the handler has run,
// so each one breaks into the sleep itself, not the code around it. A run the host let end before two
// signals broke in proves nothing and is run again.
TEST(CompatClock, SignalsDoNotShortenSleeps)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) {
        if (g_sleeping)
            g_broke_in.fetch_add(1);
        g_signals.fetch_add(1);
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);

    struct Sleep {
        const char *what;
        void (*run)(uint64_t ns);
    };
    static const Sleep sleeps[] = {
        {"nanosleep", [](uint64_t ns) {
             struct timespec r = ts(0, (long)ns);
             nc_nanosleep(&r, nullptr);
         }},
        {"usleep", [](uint64_t ns) { nc_usleep(ns / 1000); }},
        {"relative", [](uint64_t ns) {
             struct timespec r = ts(0, (long)ns);
             nc_clock_nanosleep(NC_CLOCK_MONOTONIC, 0, &r, nullptr);
         }},
        {"absolute", [](uint64_t ns) {
             struct timespec d;
             nc_clock_gettime(NC_CLOCK_MONOTONIC, &d);
             uint64_t end = ts_ns(d) + ns;
             d = ts((time_t)(end / 1000000000u), (long)(end % 1000000000u));
             nc_clock_nanosleep(NC_CLOCK_MONOTONIC, NC_TIMER_ABSTIME, &d, nullptr);
         }},
    };
    const uint64_t request = 30000000;
    const int runs_max = 20;
    for (const Sleep &s : sleeps) {
        for (int attempt = 0; attempt < runs_max && (attempt == 0 || (g_broke_in < 2 && !HasFailure())); attempt++) {
            struct Run {
                const Sleep *sleep;
                uint64_t request, elapsed;
                std::atomic<pid_t> tid;
                std::atomic<bool> done;
            } run{&s, request, 0, {0}, {false}};
            g_broke_in = 0;
            pthread_t t;
            pthread_create(&t, nullptr, [](void *p) -> void * {
                Run *r = (Run *)p;
                r->tid = gettid();
                uint64_t t0 = nc_mono_ns();
                g_sleeping = true;
                r->sleep->run(r->request);
                g_sleeping = false;
                r->elapsed = nc_mono_ns() - t0;
                r->done = true;
                return nullptr;
            }, &run);
            // The sender naps between looks rather than spinning: on a crowded host a thread that
            // wakes from a sleep runs soon, one that spins waits for its turn.
            struct timespec nap = ts(0, 100000);
            while (!run.done) {
                pid_t tid = run.tid;
                if (!tid || !in_sleep_call(tid)) {
                    nanosleep(&nap, nullptr);
                    continue;
                }
                int before = g_signals;
                pthread_kill(t, SIGUSR1);
                while (g_signals == before && !run.done)
                    nanosleep(&nap, nullptr);
            }
            pthread_join(t, nullptr);
            EXPECT_GE(run.elapsed, request) << s.what;
        }
        EXPECT_GE(g_broke_in.load(), 2) << s.what;
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// An address wait returns at once when the word already differs, after the time-out when nothing
// happens, and at a wake-up from another thread long before its time-out.
TEST(CompatClock, FutexWaitEndsOnAChangedWordATimeOutOrAWakeUp)
{
    static uint32_t word = 5;
    uint64_t t0 = nc_mono_ns();
    EXPECT_EQ(nc_futex_wait(&word, 4, 1000000000), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(nc_futex_wait(&word, 5, 2000000), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(nc_mono_ns() - t0, 2000000u);

    pthread_t t;
    pthread_create(&t, nullptr, [](void *) -> void * {
        usleep(20000);
        __atomic_store_n(&word, 6, __ATOMIC_RELEASE);
        nc_futex_wake_all(&word);
        return nullptr;
    }, nullptr);
    t0 = nc_mono_ns();
    while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 5)
        nc_futex_wait(&word, 5, 60000000000ull);
    pthread_join(t, nullptr);
    EXPECT_LT(nc_mono_ns() - t0, 30000000000ull);
    EXPECT_EQ(word, 6u);
}
