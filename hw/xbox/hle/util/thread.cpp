/*
 * Wraps pthread threads, condition variables and semaphores, and builds a manual-reset event from
 * a mutex, a condition variable and an atomic flag. Timed waits turn a relative millisecond count
 * into one absolute monotonic deadline first, so the condition variables they use must come from
 * hle_cond_init, which selects the same clock.
 */
#include "hw/xbox/hle/util/thread.h"
#include "native/compat/compat.h"
#include "native/core/thread.h"

#include <cerrno>

#define NS_PER_S 1000000000L

struct timespec hle_timespec_add_ms(struct timespec t, uint32_t ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    // One carry is enough: a normalised time plus at most 999 ms stays below two seconds of
    // nanoseconds. Adding 1500 ms to 10.7 s gives 11 s and 1200000000 ns, carried to 12.2 s.
    if (t.tv_nsec >= NS_PER_S) {
        t.tv_sec += 1;
        t.tv_nsec -= NS_PER_S;
    }
    return t;
}

struct timespec hle_deadline_after(int clock, uint32_t ms)
{
    struct timespec t;
    nc_clock_gettime(clock, &t);
    return hle_timespec_add_ms(t, ms);
}

int hle_thread_create(pthread_t *out, const char *name, void *(*start)(void *), void *arg, int detached)
{
    return nc_thread_start(out, name, start, arg, HLE_THREAD_STACK, detached == 1 ? NC_THREAD_DETACHED : 0);
}

void *hle_thread_join(pthread_t thread)
{
    void *result = nullptr;
    pthread_join(thread, &result);
    return result;
}

void hle_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void hle_cond_destroy(pthread_cond_t *cond)
{
    pthread_cond_destroy(cond);
}

// A spurious wakeup also returns true, so the caller must check its own condition again.
bool hle_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms)
{
    struct timespec deadline = hle_deadline_after(NC_CLOCK_MONOTONIC, ms);
    return pthread_cond_timedwait(cond, mutex, &deadline) == 0;
}

void hle_sem_init(sem_t *sem, uint32_t value)
{
    sem_init(sem, 0, value);
}

void hle_sem_destroy(sem_t *sem)
{
    sem_destroy(sem);
}

void hle_sem_post(sem_t *sem)
{
    sem_post(sem);
}

void hle_sem_wait(sem_t *sem)
{
    // A signal handler can interrupt the wait with EINTR before a unit was taken, so it starts
    // again.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

bool hle_sem_trywait(sem_t *sem)
{
    while (sem_trywait(sem) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool hle_sem_timedwait(sem_t *sem, uint32_t ms)
{
    // The deadline is on the monotonic clock: a change of the wall clock neither cuts a wait short nor
    // stretches it. An interrupted wait goes on towards the same deadline.
    struct timespec deadline = hle_deadline_after(NC_CLOCK_MONOTONIC, ms);
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void hle_event_init(HleEvent *ev, bool set)
{
    pthread_mutex_init(&ev->mutex, nullptr);
    hle_cond_init(&ev->cond);
    // Relaxed order is enough because no other thread may use the event before init returns.
    ev->set.store(set ? 1 : 0, std::memory_order_relaxed);
    ev->waiters = 0;
}

void hle_event_destroy(HleEvent *ev)
{
    hle_cond_destroy(&ev->cond);
    pthread_mutex_destroy(&ev->mutex);
}

void hle_event_set(HleEvent *ev)
{
    // The caller's stores before the set must be visible to a waiter that sees the event set.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // If the flag is already 1, the set that stored it has woken the sleepers, so the lock can be
    // skipped.
    if (ev->set.load(std::memory_order_acquire) == 1)
        return;
    // A waiter holds the mutex from its check of the flag until pthread_cond_wait releases it, so
    // the broadcast cannot fall between the two and be lost.
    pthread_mutex_lock(&ev->mutex);
    ev->set.store(1, std::memory_order_release);
    if (ev->waiters != 0)
        pthread_cond_broadcast(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
}

void hle_event_reset(HleEvent *ev)
{
    pthread_mutex_lock(&ev->mutex);
    ev->set.exchange(0, std::memory_order_acq_rel);
    pthread_mutex_unlock(&ev->mutex);
}

void hle_event_wait(HleEvent *ev)
{
    pthread_mutex_lock(&ev->mutex);
    ev->waiters++;
    // The loop absorbs spurious wakeups; a waiter also sleeps again if a reset takes the mutex
    // before it does.
    while (ev->set.load(std::memory_order_acquire) != 1)
        pthread_cond_wait(&ev->cond, &ev->mutex);
    ev->waiters--;
    pthread_mutex_unlock(&ev->mutex);
}
