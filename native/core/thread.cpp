/*
 * Starts host threads through a trampoline, thread_begin, which names or registers the new thread
 * before it calls the caller's function.
 */
#include "native/core/thread.h"

#include "native/compat/compat.h"
#include "native/core/irq.h"

#include <cerrno>
#include <cstdlib>

// What the new thread needs before it runs fn; freed by the thread.
struct NcThreadStart {
    void *(*fn)(void *);
    void *arg;
    const char *name;
    uint32_t flags;
};

static void *thread_begin(void *p)
{
    NcThreadStart s = *(NcThreadStart *)p;
    // Copied and freed before fn runs, so nothing leaks if fn ends the thread without returning.
    free(p);
    if (s.flags & NC_THREAD_PAUSABLE)
        nc_pause_register(s.name);   // names the thread too
    else
        nc_win_thread_name(s.name);
    return s.fn(s.arg);
}

int nc_thread_start(pthread_t *out, const char *name, void *(*fn)(void *), void *arg, size_t stack, uint32_t flags)
{
    // On the heap because this call may return before the new thread reads it. Once pthread_create
    // succeeds the thread owns it; on any error it is freed here.
    NcThreadStart *s = (NcThreadStart *)malloc(sizeof *s);
    if (!s)
        return ENOMEM;
    *s = NcThreadStart{fn, arg, name, flags};
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        free(s);
        return r;
    }
    if (stack)
        r = pthread_attr_setstacksize(&attr, stack);
    if (r == 0 && (flags & NC_THREAD_DETACHED))
        r = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (r == 0)
        r = pthread_create(out ? out : &t, &attr, thread_begin, s);
    pthread_attr_destroy(&attr);
    if (r != 0)
        free(s);
    return r;
}
