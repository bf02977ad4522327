/*
 * Tests the thread, semaphore, condition, event and timer wrappers, mostly by having another
 * thread or a callback record what it saw. Joins and semaphore waits come before the test reads
 * those records, which is what makes the reads ordered. The timer test keeps its log in g_tl,
 * because a callback receives only a small number as its argument.
 */
#include "hw/xbox/hle/util/thread.h"
#include "hw/xbox/hle/util/timer.h"

#include <gtest/gtest.h>

#include <cstring>

struct SelfSeen {
    sem_t go;
    char name[32];
    size_t stack;
};

// Reads the name and stack size from inside the running thread, so they are the values in effect
// and not those requested. Returning s lets the test check that the join passes the result
// through.
static void *look_at_self(void *arg)
{
    SelfSeen *s = (SelfSeen *)arg;
    hle_sem_wait(&s->go);   // the creator names the thread after creating it
    pthread_getname_np(pthread_self(), s->name, sizeof s->name);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s->stack);
    pthread_attr_destroy(&attr);
    return s;
}

TEST(HleThread, ALongNameIsCutToItsFirst15CharactersAndTheStackIs8MiB)
{
    SelfSeen s = {};
    hle_sem_init(&s.go, 0);
    pthread_t t;
    // Linux allows a thread name 16 bytes with its terminator, so only 15 of these 20 letters can
    // stay. s is on this stack, so the join must come before it goes away.
    ASSERT_EQ(hle_thread_create(&t, "abcdefghijklmnopqrst", look_at_self, &s, 0), 0);
    hle_sem_post(&s.go);
    EXPECT_EQ(hle_thread_join(t), &s);
    EXPECT_STREQ(s.name, "abcdefghijklmno");
    EXPECT_GE(s.stack, (size_t)HLE_THREAD_STACK);
    hle_sem_destroy(&s.go);
}

TEST(HleThread, DeadlinesCarryNanosecondsIntoSeconds)
{
    struct Case {
        time_t sec;
        long nsec;
        uint32_t ms;
        time_t want_sec;
        long want_nsec;
    };
    // 1500 ms is 1 s and 500000000 ns; added to 10 s and 600000000 ns that makes 1100000000 ns, so
    // one more second is carried: 12 s and 100000000 ns.
    const Case cases[] = {
        {10, 600000000, 1500, 12, 100000000},   // 0.6 + 0.5 carries
        {10, 400000000, 1500, 11, 900000000},
        {10, 500000000, 500, 11, 0},            // exactly a second: carried, never 1e9 ns
        {0, 999999999, 1, 1, 999999},
        {5, 0, 0, 5, 0},
    };
    for (const Case &c : cases) {
        struct timespec t = {c.sec, c.nsec};
        struct timespec d = hle_timespec_add_ms(t, c.ms);
        EXPECT_EQ(d.tv_sec, c.want_sec) << c.ms;
        EXPECT_EQ(d.tv_nsec, c.want_nsec) << c.ms;
    }
}

TEST(HleThread, SemaphoresCountAndTimedWaitsEndEitherWay)
{
    sem_t s;
    hle_sem_init(&s, 2);
    EXPECT_TRUE(hle_sem_trywait(&s));
    EXPECT_TRUE(hle_sem_timedwait(&s, 1000));
    EXPECT_FALSE(hle_sem_trywait(&s));
    EXPECT_FALSE(hle_sem_timedwait(&s, 1));
    hle_sem_post(&s);
    hle_sem_wait(&s);
    EXPECT_FALSE(hle_sem_trywait(&s));
    hle_sem_destroy(&s);
}

TEST(HleThread, AConditionWaitTimesOutUnsignalled)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c;
    hle_cond_init(&c);
    pthread_mutex_lock(&m);
    // The wait returns with the mutex held again even after a timeout, so the unlock below is
    // still due.
    EXPECT_FALSE(hle_cond_timedwait(&c, &m, 1));
    pthread_mutex_unlock(&m);
    hle_cond_destroy(&c);
}

static void *wait_event(void *arg)
{
    hle_event_wait((HleEvent *)arg);
    return arg;
}

TEST(HleEvent, SetWakesEveryWaiterAndStaysSetUntilReset)
{
    HleEvent ev;
    hle_event_init(&ev, false);
    pthread_t t[3];
    for (pthread_t &x : t)
        ASSERT_EQ(hle_thread_create(&x, "ev", wait_event, &ev, 0), 0);
    // Threads may reach their wait before or after this set. A late one passes only because the
    // event stays set; otherwise its join would hang.
    hle_event_set(&ev);
    for (pthread_t &x : t)
        EXPECT_EQ(hle_thread_join(x), &ev);
    hle_event_wait(&ev);   // still set: returns at once
    hle_event_reset(&ev);
    EXPECT_EQ(ev.set.load(), 0);
    hle_event_destroy(&ev);
}

TEST(HleEvent, SettingASetEventTakesNoLock)
{
    HleEvent ev;
    hle_event_init(&ev, true);
    // With the mutex held here, a set that took the lock would never return.
    pthread_mutex_lock(&ev.mutex);
    hle_event_set(&ev);
    pthread_mutex_unlock(&ev.mutex);
    hle_event_wait(&ev);
    hle_event_destroy(&ev);
}

struct TimerLog {
    sem_t done;
    int order[8];
    int n;
    HleTimer *rearm;   // re-armed once from its own callback
};
static TimerLog g_tl;

// The log entry is written before the post, so a test that has waited on done can read it. rearm
// is cleared before the timer is armed again, or the second run would arm a third and so on.
static void note(void *user)
{
    g_tl.order[g_tl.n++] = (int)(intptr_t)user;
    if (g_tl.rearm && (int)(intptr_t)user == 3) {
        HleTimer *t = g_tl.rearm;
        g_tl.rearm = nullptr;
        hle_timer_mod(t, 0);   // a deadline long past: runs again at once
    }
    hle_sem_post(&g_tl.done);
}

TEST(HleTimer, DueTimersRunNewestFirstAndAPastDeadlineRunsAtOnce)
{
    hle_sem_init(&g_tl.done, 0);
    HleTimer *a = hle_timer_new(note, (void *)1);
    HleTimer *b = hle_timer_new(note, (void *)2);
    // Both armed for one deadline in the near future: they fall due together and run in list order.
    int64_t at = hle_timer_now_ms() + 200;
    // The 200 ms leave time to arm both timers before either is due; if a fell due alone, it would
    // run first and the order would be 1, 2.
    hle_timer_mod(a, at);
    hle_timer_mod(b, at);
    ASSERT_TRUE(hle_sem_timedwait(&g_tl.done, 5000));
    ASSERT_TRUE(hle_sem_timedwait(&g_tl.done, 5000));
    EXPECT_EQ(g_tl.order[0], 2);
    EXPECT_EQ(g_tl.order[1], 1);

    HleTimer *c = hle_timer_new(note, (void *)3);
    // Set before arming, since the callback may run at once. c then runs twice, so the log ends as
    // 2, 1, 3, 3.
    g_tl.rearm = c;
    hle_timer_mod(c, 0);
    ASSERT_TRUE(hle_sem_timedwait(&g_tl.done, 5000));
    ASSERT_TRUE(hle_sem_timedwait(&g_tl.done, 5000));
    EXPECT_EQ(g_tl.n, 4);
    EXPECT_EQ(g_tl.order[3], 3);
    EXPECT_FALSE(hle_sem_timedwait(&g_tl.done, 20));   // unarmed after running: never again
}
