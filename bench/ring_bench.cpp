// Command ring: records through the front end's ring from a producer thread to a consumer thread (the
// decoder and render threads' pattern: many reservations per publish), against copying the same bytes
// with memcpy on one thread. Prints records per second.
#include "bench/bench.h"
#include "hw/xbox/hle/front/fe.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>

#define RING_BENCH_PAYLOAD 64u   // a typical small record (state parts, submits, viewports)
#define RING_BENCH_BATCH 32u     // records per publish

static uint64_t g_records;       // records of the current run

static void *producer(void *)
{
    for (uint64_t i = 0; i < g_records; i++) {
        uint8_t *p = hle_fe_begin_raw(op_state_part, RING_BENCH_PAYLOAD);
        memcpy(p, &i, sizeof i);
        if ((i + 1) % RING_BENCH_BATCH == 0 || i + 1 == g_records)
            hle_fe_commit();
    }
    return nullptr;
}

static void two_threads(uint64_t n)
{
    g_records = n;
    HleRing *ring = hle_fe_ring();
    pthread_t t;
    pthread_create(&t, nullptr, producer, nullptr);
    uint64_t sum = 0;
    for (uint64_t got = 0; got < n;) {
        HleRingRecord *rec = hle_ring_peek(ring);
        if (!rec)
            continue;
        uint64_t v;
        memcpy(&v, hle_ring_payload(rec), sizeof v);
        sum += v;
        hle_ring_consume(ring);
        got++;
    }
    pthread_join(t, nullptr);
    bench_keep(sum);
}

static uint8_t g_src[RING_BENCH_PAYLOAD * 1024], g_dst[sizeof g_src];

static void copy_bytes(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        size_t at = (i % 1024) * RING_BENCH_PAYLOAD;
        memcpy(g_dst + at, g_src + at, RING_BENCH_PAYLOAD);
        bench_keep((uint64_t)g_dst[at]);
    }
}

void bench_ring()
{
    hle_fe_init();
    double ring_ns = bench_ns_per_op(two_threads);
    double copy_ns = bench_ns_per_op(copy_bytes);
    bench_report("ring record, 64 B, producer -> consumer", ring_ns, copy_ns, "memcpy of 64 B");
    printf("ring: %.1f M records/s (%.0f MB/s of payload)\n", 1e3 / ring_ns,
           RING_BENCH_PAYLOAD * 1e3 / ring_ns);
}
