// Host threads of the program: the one way they start. A thread is named before its function runs (the
// first 15 bytes, as the host keeps them), gets the stack asked for, is joinable or detached, and a device
// thread that pauses must wait for is registered with the pause registry (native/core/irq.h) under that
// name before its function runs.
//
// Threads: any thread starts one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#define NC_THREAD_DETACHED 1u   // nobody joins it
#define NC_THREAD_PAUSABLE 2u   // the pauses wait for it: registered before its function runs

// Starts fn(arg) on a new thread called name, which must outlive the thread (the pause registry keeps it):
// a literal. stack in bytes, 0 the host's default. out may be null for a detached thread. 0 or the error
// number; on an error fn never runs.
int nc_thread_start(pthread_t *out, const char *name, void *(*fn)(void *), void *arg, size_t stack, uint32_t flags);
