// Waits of the tests. A test waits for a sign of progress (a log line, a count, a picture, a frame, guest
// time), never for an amount of wall time it guessed to be enough. The wall-clock bound here only ends a
// wait that would otherwise hang (a lost wake-up, a program that stopped), so it lies far beyond what the
// slowest loaded host needs and never decides a result.
//
// Threads: any.
#pragma once

#include <chrono>
#include <unistd.h>

#define TEST_HANG_MS 120000   // a wait longer than this is a hang

// Polls done() every poll_us microseconds until it holds; false once ms of wall time passed without.
template <typename F> bool wait_until(F done, int ms = TEST_HANG_MS, int poll_us = 1000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        bool past = std::chrono::steady_clock::now() >= end;   // read first: a slow last look still counts
        if (done())
            return true;
        if (past)
            return false;
        usleep(poll_us);
    }
}
