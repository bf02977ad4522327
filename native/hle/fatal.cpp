#include "native/hle/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

static char g_fatal[NC_FATAL_MAX];      // the message; empty = none
static std::atomic<int> g_fatal_kind;   // its NcFatalKind

void nc_hle_set_fatal(int kind, const char *text)
{
    char buf[NC_FATAL_MAX];
    snprintf(buf, sizeof buf, "%s", text && text[0] ? text : "?");
    g_fatal_kind.store(kind, std::memory_order_relaxed);
    // The first byte goes last, so a reader that sees it sees the whole text.
    memcpy(g_fatal + 1, buf + 1, sizeof buf - 1);
    __atomic_store_n(&g_fatal[0], buf[0], __ATOMIC_RELEASE);
}

const char *nc_hle_fatal()
{
    return __atomic_load_n(&g_fatal[0], __ATOMIC_ACQUIRE) ? g_fatal : nullptr;
}

int nc_hle_fatal_kind()
{
    return __atomic_load_n(&g_fatal[0], __ATOMIC_ACQUIRE) ? g_fatal_kind.load(std::memory_order_relaxed) : 0;
}
