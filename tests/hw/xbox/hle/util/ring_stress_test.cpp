// The ring between two threads, built with the thread sanitizer: any access that the ring's ordering
// fails to cover is reported, and a report fails the test.
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/util/ring_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <sched.h>

extern "C" const char *__tsan_default_options()
{
    return "halt_on_error=1:abort_on_error=1";
}

// Record seq: op 1 + seq % 26, a length that varies with seq (below max_len), the payload seq's number
// in its first 4 bytes (when it has them) and the byte seq & 0xFF in the rest.
static uint32_t length_of(uint32_t seq, uint32_t max_len)
{
    return (seq * 7919u) % max_len;
}

static void fill(uint8_t *p, uint32_t seq, uint32_t len)
{
    if (len >= 4) {
        memcpy(p, &seq, 4);
        memset(p + 4, (int)(seq & 0xFF), len - 4);
    } else {
        memset(p, (int)(seq & 0xFF), len);
    }
}

// Whether the record is the one expected at seq.
static bool check(const HleRingRecord *rec, uint32_t seq, uint32_t max_len)
{
    static uint8_t want[1 << 17];
    uint32_t len = length_of(seq, max_len);
    if (rec->op != 1 + seq % 26 || rec->length != len || rec->zero != 0)
        return false;
    fill(want, seq, len);
    return memcmp(hle_ring_payload((HleRingRecord *)rec), want, len) == 0;
}

struct Stress {
    HleRing *ring;
    uint32_t records;
    uint32_t max_len;
    bool use_fe;                      // produce through hle_fe_begin_raw (waits on a full ring)
    std::atomic<uint32_t> bad;        // first record that failed the check, + 1
    std::atomic<uint32_t> full;       // times the plain producer found no room
};

static void *produce(void *arg)
{
    Stress *s = (Stress *)arg;
    for (uint32_t seq = 0; seq < s->records; seq++) {
        uint32_t len = length_of(seq, s->max_len);
        uint16_t op = (uint16_t)(1 + seq % 26);
        uint8_t *p;
        if (s->use_fe) {
            p = hle_fe_begin_raw(op, len);
        } else {
            while (!(p = hle_ring_reserve(s->ring, op, len))) {
                s->full.fetch_add(1, std::memory_order_relaxed);
                hle_ring_publish(s->ring);
                sched_yield();
            }
        }
        fill(p, seq, len);
        if (seq % 5 == 0 || seq + 1 == s->records) {   // several records per publish
            if (s->use_fe)
                hle_fe_commit();
            else
                hle_ring_publish(s->ring);
        }
    }
    return nullptr;
}

static void run(Stress *s)
{
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, produce, s), 0);
    uint32_t seq = 0;
    while (seq < s->records) {
        HleRingRecord *rec = hle_ring_peek(s->ring);
        if (!rec) {
            sched_yield();
            continue;
        }
        if (!check(rec, seq, s->max_len) && s->bad.load() == 0)
            s->bad.store(seq + 1);
        hle_ring_consume(s->ring);
        seq++;
    }
    pthread_join(t, nullptr);
    EXPECT_EQ(hle_ring_peek(s->ring), nullptr);
    EXPECT_EQ(hle_ring_used(s->ring), 0u);
}

TEST(HleRingStress, ASmallRingWrapsAndFillsWithoutLosingOrTearingARecord)
{
    alignas(64) static uint8_t mem[4096];
    static HleRing ring;
    ASSERT_EQ(hle_ring_init(&ring, mem, sizeof mem), 0);
    static Stress s;
    s.ring = &ring;
    s.records = 200000;
    s.max_len = 700;
    run(&s);
    EXPECT_EQ(s.bad.load(), 0u) << "first bad record " << s.bad.load() - 1;
    EXPECT_GT(s.full.load(), 0u);   // the producer did meet a full ring
}

static std::atomic<uint32_t> g_kicks;
static void count_kick()
{
    g_kicks.fetch_add(1, std::memory_order_relaxed);
}

TEST(HleRingStress, TheFrontEndRingCarriesLargeRecordsInOrderAndKicksTheConsumer)
{
    hle_fe_init();
    hle_fe_set_kick(count_kick);
    static Stress s;
    s.ring = hle_fe_ring();
    s.records = 3000;
    s.max_len = 1 << 17;   // up to 128 KiB: a few hundred MiB through the 16 MiB ring
    s.use_fe = true;
    run(&s);
    hle_fe_set_kick(nullptr);
    EXPECT_EQ(s.bad.load(), 0u) << "first bad record " << s.bad.load() - 1;
    EXPECT_GT(g_kicks.load(), 0u);
}
