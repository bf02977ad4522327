/*
 * Exercises the thread, environment, sysconf, allocation and random helpers by calling them and
 * asking the system what really changed. Tests that rename a thread or change its priority do so
 * on short-lived threads that are joined before the test ends, so the test runner's own thread is
 * left as it was.
 */
#include "native/compat/compat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Runs fn on a fresh thread, so the test runner's own thread keeps its name and priority.
static void on_thread(void (*fn)())
{
    // fn travels through the void pointer argument, since pthread_create wants its own signature.
    // The join makes the call synchronous, so a test can go on as soon as this returns.
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, [](void *p) -> void * {
        ((void (*)())p)();
        return nullptr;
    }, (void *)fn), 0);
    pthread_join(t, nullptr);
}

struct NameCase {
    const char *name, *kept;
};
// The limit is 15 bytes plus the terminator. With 14 letters and a 2-byte character the cut would
// fall after byte 15, in the middle of the character, so the whole character goes and 14 bytes
// stay.
static const NameCase k_names[] = {
    {"vcpu", "vcpu"},
    {"exactly15bytes!", "exactly15bytes!"},
    {"a-name-that-is-too-long", "a-name-that-is-"},
    {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},                // 2-byte sequence across the cut
    {"abcdefghijklm\xe2\x82\xac", "abcdefghijklm"},              // 3-byte sequence, cut after its first byte
    {"abcdefghijkl\xe2\x82\xac!", "abcdefghijkl\xe2\x82\xac"},   // 3-byte sequence ending at the limit
    {"abcdefghijk\xf0\x9f\x8e\xae!", "abcdefghijk\xf0\x9f\x8e\xae"},
    {"abcdefghijkl\xf0\x9f\x8e\xae", "abcdefghijkl"},
};

TEST(CompatThread, NamesCutTo15BytesOnSequenceBoundaries)
{
    on_thread([] {
        for (const NameCase &c : k_names) {
            nc_win_thread_name(c.name);
            char got[64] = "";
            pthread_getname_np(pthread_self(), got, sizeof got);
            EXPECT_STREQ(got, c.kept) << c.name;
        }
    });
    // Naming another thread, as a creator of workers does.
    pthread_t t;
    // The thread blocks in read on the pipe, so it is still alive while it is named and queried;
    // the later write releases it for the join.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pthread_create(&t, nullptr, [](void *p) -> void * {
        char c;
        read(*(int *)p, &c, 1);
        return nullptr;
    }, &pipefd[0]);
    EXPECT_EQ(nc_pthread_setname_np(t, "pipeline-compile-0"), 0);
    char got[64] = "";
    pthread_getname_np(t, got, sizeof got);
    EXPECT_STREQ(got, "pipeline-compil");
    EXPECT_EQ(nc_pthread_setname_np(t, nullptr), -1);
    write(pipefd[1], "x", 1);
    pthread_join(t, nullptr);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(CompatThread, PrioritiesAreNiceValuesOfTheCallingThread)
{
    // On Linux nice values belong to single threads, so getpriority is given the thread's id and
    // not the process's.
    int before = getpriority(PRIO_PROCESS, (id_t)nc_gettid());
    on_thread([] {
        nc_win_thread_priority(-1);
        EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)nc_gettid()), 5);
        if (geteuid() != 0)
            return;   // raising a priority needs CAP_SYS_NICE
        // Level 7 lies above 2 and is expected to end at the same nice value, -10.
        const int levels[][2] = {{2, -10}, {1, -5}, {0, 0}, {7, -10}};
        for (const auto &l : levels) {
            nc_win_thread_priority(l[0]);
            EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)nc_gettid()), l[1]) << l[0];
        }
    });
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)nc_gettid()), before);
}

TEST(CompatThread, TidIsTheKernelsThreadId)
{
    EXPECT_EQ(nc_gettid(), (long)syscall(SYS_gettid));
    // Static because on_thread takes a plain function pointer, and a lambda that captures a local
    // doesn't convert to one.
    static long main_tid;
    main_tid = nc_gettid();
    on_thread([] {
        EXPECT_NE(nc_gettid(), main_tid);
        EXPECT_EQ(nc_gettid(), (long)syscall(SYS_gettid));
    });
}

TEST(CompatThread, Environment)
{
    ASSERT_EQ(nc_setenv("OMBRIX_COMPAT_TEST", "one", 1), 0);
    EXPECT_EQ(nc_setenv("OMBRIX_COMPAT_TEST", "two", 0), 0);
    EXPECT_STREQ(getenv("OMBRIX_COMPAT_TEST"), "one");
    EXPECT_EQ(nc_setenv("OMBRIX_COMPAT_TEST", "two", 1), 0);
    EXPECT_STREQ(getenv("OMBRIX_COMPAT_TEST"), "two");
    EXPECT_EQ(nc_unsetenv("OMBRIX_COMPAT_TEST"), 0);
    EXPECT_EQ(getenv("OMBRIX_COMPAT_TEST"), nullptr);
    EXPECT_EQ(nc_setenv("OMBRIX_COMPAT_TEST", nullptr, 1), -1);
    EXPECT_EQ(nc_setenv("A=B", "x", 1), -1);
}

TEST(CompatThread, SysconfAndAlignedAllocation)
{
    EXPECT_EQ(nc_sysconf(30), (long)getpagesize());
    EXPECT_GE(nc_sysconf(83), 1);
    EXPECT_GE(nc_sysconf(84), 1);
    // 29 and 85 sit right next to the accepted names 30 and 84, so a range check that is off by
    // one shows up here.
    for (int name : {0, 29, 85}) {
        errno = 0;
        EXPECT_EQ(nc_sysconf(name), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    void *p = nullptr;
    ASSERT_EQ(nc_posix_memalign(&p, 4096, 100), 0);
    EXPECT_EQ((uintptr_t)p % 4096, 0u);
    free(p);
    EXPECT_EQ(nc_posix_memalign(&p, 24, 100), EINVAL);
    EXPECT_EQ(nc_posix_memalign(nullptr, 64, 100), EINVAL);
}

TEST(CompatThread, Randomness)
{
    EXPECT_EQ(nc_arc4random_uniform(0), 0u);
    EXPECT_EQ(nc_arc4random_uniform(1), 0u);
    // Every residue of a small range turns up, none outside it.
    for (uint32_t n : {2u, 3u, 7u, 0x80000001u}) {
        // Seven slots suit the largest small range; the n <= 7 guards keep results for 0x80000001,
        // which could index far outside, away from the array.
        bool seen[7] = {};
        for (int i = 0; i < 2000; i++) {
            uint32_t r = nc_arc4random_uniform(n);
            ASSERT_LT(r, n);
            if (n <= 7)
                seen[r] = true;
        }
        for (uint32_t i = 0; n <= 7 && i < n; i++)
            EXPECT_TRUE(seen[i]) << n << " never gave " << i;
    }
    unsigned char a[64] = {}, b[64] = {};
    nc_arc4random_buf(a, sizeof a);
    nc_arc4random_buf(b, sizeof b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    nc_arc4random_buf(nullptr, 16);
}
