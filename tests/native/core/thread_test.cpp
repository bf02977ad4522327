// Starting a host thread: its name, its stack, joinable or detached, the pause registry, and the tree
// starting its threads no other way.
#include "native/core/irq.h"
#include "native/core/thread.h"
#include "tests/support/source_tree.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex>
#include <string>

namespace {

// What a started thread saw before anything else it did.
struct Seen {
    char name[16];
    size_t stack;
    int detach;             // PTHREAD_CREATE_*
    bool quiesced;          // nc_pause_quiesce succeeded, from the thread itself
    const char *busy;       // the thread it found busy
    std::atomic<int> done;
};

void *look(void *arg)
{
    Seen *s = (Seen *)arg;
    pthread_getname_np(pthread_self(), s->name, sizeof s->name);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s->stack);
    pthread_attr_getdetachstate(&attr, &s->detach);
    pthread_attr_destroy(&attr);
    s->quiesced = nc_pause_quiesce(0, &s->busy);
    s->done.store(1);
    s->done.notify_all();
    return arg;
}

}  // namespace

TEST(ThreadStart, NamedWithItsStackJoinableOrDetachedAndRegisteredForPausesBeforeItRuns)
{
    nc_irq_init();
    struct Case {
        const char *name;
        size_t stack;
        uint32_t flags;
        const char *want_name;   // the first 15 bytes
    };
    static const Case k_cases[] = {
        {"worker", 16u << 20, 0, "worker"},
        {"a-name-of-twenty-b", 0, NC_THREAD_DETACHED, "a-name-of-twent"},
        {"device", 0, NC_THREAD_DETACHED | NC_THREAD_PAUSABLE, "device"},
    };
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.name);
        Seen s = {};
        pthread_t t;
        ASSERT_EQ(nc_thread_start(&t, c.name, look, &s, c.stack, c.flags), 0);
        if (c.flags & NC_THREAD_DETACHED) {
            s.done.wait(0);
            EXPECT_EQ(s.detach, PTHREAD_CREATE_DETACHED);
        } else {
            void *result = nullptr;
            ASSERT_EQ(pthread_join(t, &result), 0);
            EXPECT_EQ(result, &s);
            EXPECT_EQ(s.detach, PTHREAD_CREATE_JOINABLE);
        }
        EXPECT_STREQ(s.name, c.want_name);
        if (c.stack) {
            EXPECT_GE(s.stack, c.stack);
        }
        if (c.flags & NC_THREAD_PAUSABLE) {
            EXPECT_FALSE(s.quiesced) << "a registered thread is busy until it idles";
            EXPECT_STREQ(s.busy, c.name);
        } else {
            EXPECT_TRUE(s.quiesced) << "nobody registered";
        }
    }
    nc_irq_init();
}

// Every thread of the program starts through nc_thread_start.
TEST(ThreadStart, TheProgramStartsNoThreadAnotherWay)
{
    const std::regex raw("\\b(pthread_create|std::thread|std::jthread|SDL_CreateThread)\\b");
    size_t files = 0;
    for (const std::string &file : product_sources()) {
        if (file == "native/core/thread.cpp")
            continue;
        files++;
        std::string text = source_text(file);
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, raw)) << file << ": " << m[0];
    }
    EXPECT_GT(files, 100u) << "the scan found the tree";
}
