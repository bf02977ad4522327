#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/hitch.h"
#include "native/compat/compat.h"
#include "native/core/log.h"

#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle";

static HleRing g_ring;                        // the ring; producer and consumer sides per ring.h
static uint8_t *g_ring_mem;                   // its memory, allocated once, never freed
static std::atomic<uint64_t> g_value;         // last timeline value handed out; written by the producer
static std::atomic<void (*)()> g_kick;        // the consumer's wake-up; null = none

int hle_fe_init()
{
    if (g_ring_mem)
        return 0;
    void *mem = nullptr;
    if (nc_posix_memalign(&mem, 64, HLE_FE_RING_BYTES) != 0 || !mem) {
        hle_log(k_tag, "command ring: no memory for %u bytes", HLE_FE_RING_BYTES);
        abort();
    }
    g_ring_mem = (uint8_t *)mem;
    hle_ring_init(&g_ring, g_ring_mem, HLE_FE_RING_BYTES);
    return 0;
}

HleRing *hle_fe_ring()
{
    return &g_ring;
}

static void kick()
{
    void (*fn)() = g_kick.load(std::memory_order_acquire);
    if (fn)
        fn();
}

uint8_t *hle_fe_begin_raw(uint16_t op, uint32_t length)
{
    uint8_t *p = hle_ring_reserve(&g_ring, op, length);
    if (p)
        return p;
    if (hle_ring_record_bytes(length) > g_ring.size / 2) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 4))
            hle_log(k_tag, "command ring: a %u-byte payload of op %u can never fit; dropped", length, op);
        return nullptr;
    }
    // Publishing while waiting lets the consumer drain records reserved but not yet committed: the
    // ring may be full of exactly those.
    uint32_t hitch = hle_hitch_enter();
    for (;;) {
        hle_ring_publish(&g_ring);
        kick();
        nc_usleep(HLE_FE_FULL_SLEEP_US);
        p = hle_ring_reserve(&g_ring, op, length);
        if (p) {
            hle_hitch_leave(hitch);
            return p;
        }
    }
}

uint8_t *hle_fe_begin(uint16_t op, uint32_t length)
{
    uint8_t *p = hle_fe_begin_raw(op, length);
    if (p)
        memset(p, 0, length);
    return p;
}

void hle_fe_commit()
{
    hle_ring_publish(&g_ring);
    kick();
}

uint64_t hle_fe_next_value()
{
    uint64_t v = g_value.load(std::memory_order_relaxed) + 1;
    g_value.store(v, std::memory_order_release);
    return v;
}

uint64_t hle_fe_last_value()
{
    return g_value.load(std::memory_order_acquire);
}

void hle_fe_set_kick(void (*fn)())
{
    g_kick.store(fn, std::memory_order_release);
}
