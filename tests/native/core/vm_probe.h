// Test helpers for the guest window: whether a host address can be read or written (a fault is caught
// with sigsetjmp, so the probe itself never crashes the test), and capture of what the log writes.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <string>
#include <unistd.h>

#include "tests/support/stderr_capture.h"

static sigjmp_buf t_probe_jmp;

static void probe_fault(int, siginfo_t *, void *)
{
    siglongjmp(t_probe_jmp, 1);
}

// Reads one byte at a and, with write, stores it back unchanged.
static inline bool probe(uintptr_t a, bool write)
{
    struct sigaction sa = {}, old_segv, old_bus;
    sa.sa_sigaction = probe_fault;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &old_segv);
    sigaction(SIGBUS, &sa, &old_bus);
    volatile bool ok = false;   // changed between sigsetjmp and the jump back: must not live in a register
    if (sigsetjmp(t_probe_jmp, 1) == 0) {
        volatile uint8_t *p = (volatile uint8_t *)a;
        uint8_t v = *p;
        if (write)
            *p = v;
        ok = true;
    }
    sigaction(SIGSEGV, &old_segv, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    return ok;
}

static inline bool readable(uintptr_t a)
{
    return probe(a, false);
}

static inline bool writable(uintptr_t a)
{
    return probe(a, true);
}

// 'n' no access, 'r' read-only, 'w' read-write.
static inline char access_of(uintptr_t a)
{
    return !readable(a) ? 'n' : writable(a) ? 'w' : 'r';
}

// Views alias behind the compiler's back: a store through one view and a load through another must not
// be reordered, so every test access is volatile.
static inline volatile uint8_t *at(uintptr_t a)
{
    return (volatile uint8_t *)a;
}

static inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}
