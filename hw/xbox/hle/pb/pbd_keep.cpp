/*
 * A mutex-guarded queue of address ranges: pushing fills a slot, taking empties the queue and
 * yields an index, and handing that index to keep_done makes keep_handled true for the waiters it
 * covers.
 */
#include "hw/xbox/hle/pb/pbd_keep.h"

void keep_init(HleKeepRing *k)
{
    pthread_mutex_init(&k->lock, nullptr);
    k->wr = k->rd = 0;
    k->done.store(0);
    k->value.store(0);
    k->merged = 0;
}

void keep_push(HleKeepRing *k, uint32_t addr, uint32_t len)
{
    if (!len)
        return;
    pthread_mutex_lock(&k->lock);
    // Unsigned subtraction survives index wrap: wr 2 and rd 0xFFFFFFFE give 4 pending.
    if (k->wr - k->rd < HLE_KEEP_SLOTS) {
        uint32_t s = k->wr % HLE_KEEP_SLOTS;
        k->addr[s] = addr;
        k->len[s] = len;
        k->wr++;
    } else {
        // Full: the newest pending range grows to cover this one as well (in 64 bits: the end of a
        // range may be 2^32).
        uint32_t s = (k->wr - 1) % HLE_KEEP_SLOTS;
        uint64_t lo = k->addr[s] < addr ? k->addr[s] : addr;
        uint64_t e0 = (uint64_t)k->addr[s] + k->len[s], e1 = (uint64_t)addr + len;
        uint64_t hi = e0 > e1 ? e0 : e1;
        // Any gap is covered too: 0x1000-0x2000 and 0x8000-0x9000 become 0x1000, length 0x8000.
        k->addr[s] = (uint32_t)lo;
        k->len[s] = hi - lo > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)(hi - lo);
        k->merged++;
    }
    pthread_mutex_unlock(&k->lock);
}

uint32_t keep_take(HleKeepRing *k, uint32_t addr[HLE_KEEP_SLOTS], uint32_t len[HLE_KEEP_SLOTS], uint32_t *upto)
{
    pthread_mutex_lock(&k->lock);
    uint32_t n = 0;
    for (; k->rd != k->wr; k->rd++, n++) {
        addr[n] = k->addr[k->rd % HLE_KEEP_SLOTS];
        len[n] = k->len[k->rd % HLE_KEEP_SLOTS];
    }
    *upto = k->wr;
    pthread_mutex_unlock(&k->lock);
    return n;
}

void keep_done(HleKeepRing *k, uint32_t upto, uint64_t value)
{
    // Zero leaves the earlier value standing.
    if (value)
        k->value.store(value, std::memory_order_relaxed);
    // Stored last, with release, so whoever sees the index through keep_handled also sees the
    // value.
    k->done.store(upto, std::memory_order_release);
}

uint32_t keep_wait_index(HleKeepRing *k)
{
    pthread_mutex_lock(&k->lock);
    uint32_t w = k->wr;
    pthread_mutex_unlock(&k->lock);
    return w;
}

bool keep_handled(const HleKeepRing *k, uint32_t index)
{
    // The signed difference stays right across wrap while the indices are under 2^31 apart.
    return (int32_t)(k->done.load(std::memory_order_acquire) - index) >= 0;
}
