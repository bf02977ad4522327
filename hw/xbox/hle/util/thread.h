// Thread utilities of the GPU code: worker threads, condition variables and semaphores with one clock
// rule, and manual-reset events. Condition-variable deadlines run on the monotonic clock; semaphore
// waits take a relative time in milliseconds and restart after a signal with the same deadline.
//
// Threads: any thread may call any function; an object is used by the threads that share it. The event
// is safe to set from any thread at any time.
#pragma once

#include <atomic>
#include <ctime>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

#define HLE_THREAD_STACK 0x800000u   // 8 MiB: the decoder and the renderer recurse through deep call chains

// A manual-reset event: stays set until reset; every waiter passes while it is set.
struct HleEvent {
    pthread_mutex_t mutex;          // guards waiters and the slow paths of set
    pthread_cond_t cond;            // monotonic clock; broadcast when the event is set
    std::atomic<uint8_t> set;       // 1 while set; read without the lock on the fast path of set
    uint32_t waiters;               // threads inside hle_event_wait
};

// Creates a thread with an 8 MiB stack named with the first 15 characters of name (null: unnamed);
// detached when detached is exactly 1. 0 or the error number.
int hle_thread_create(pthread_t *out, const char *name, void *(*start)(void *), void *arg, int detached);
void *hle_thread_join(pthread_t thread);

void hle_cond_init(pthread_cond_t *cond);
void hle_cond_destroy(pthread_cond_t *cond);
// Waits with mutex held until signalled or ms milliseconds from now; true when signalled.
bool hle_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t ms);

void hle_sem_init(sem_t *sem, uint32_t value);
void hle_sem_destroy(sem_t *sem);
void hle_sem_post(sem_t *sem);
void hle_sem_wait(sem_t *sem);
bool hle_sem_trywait(sem_t *sem);
// Takes one, waiting at most ms milliseconds; true if one was taken.
bool hle_sem_timedwait(sem_t *sem, uint32_t ms);

void hle_event_init(HleEvent *ev, bool set);
void hle_event_destroy(HleEvent *ev);
void hle_event_set(HleEvent *ev);
void hle_event_reset(HleEvent *ev);
void hle_event_wait(HleEvent *ev);

// now + ms on the given clock, the nanoseconds carried into the seconds.
struct timespec hle_deadline_after(int clock, uint32_t ms);
struct timespec hle_timespec_add_ms(struct timespec t, uint32_t ms);
