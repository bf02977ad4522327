// Savestates: saving and loading a 64 MiB guest RAM of mixed contents (a third zero pages, a third text,
// a third random bytes) through the container, against writing and reading the same 64 MiB raw to a
// file in the same run (both flushed to the disk before they count as written). Prints both times, the
// ratios and the state file's size.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "native/state/container.h"
#include "native/state/ram.h"

#define STATE_BENCH_RAM (64u << 20)
#define STATE_BENCH_RUNS 5

static uint8_t *g_ram;      // what is saved
static uint8_t *g_back;     // what is loaded

static bool bench_ram_save(NcBuf *buf)
{
    return nc_ram_save(buf, g_ram, STATE_BENCH_RAM, 3, nullptr);
}

static bool bench_ram_load(NcRd *rd, uint32_t)
{
    return nc_ram_load(rd, g_back, STATE_BENCH_RAM, nullptr);
}

static const NcStateSection k_bench_table[] = {
    {"RAM ", "RAM", 1, 1, bench_ram_save, bench_ram_load, false, nullptr, nullptr},
};

static void fill(uint8_t *p)
{
    static const char k_text[] = "The quick brown fox jumps over the lazy dog; texture 0x%08x at level %d. ";
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // Thirds in stretches of 64 KiB blocks, as a game's memory holds them: runs of zero pages, code and text,
    // compressed assets.
    const uint32_t block = 65536;
    for (uint32_t b = 0; b < STATE_BENCH_RAM / block; b++) {
        uint8_t *q = p + (uint64_t)b * block;
        switch (b / 8 % 3) {
        case 0:
            memset(q, 0, block);
            break;
        case 1:
            for (uint32_t i = 0; i < block; i++)
                q[i] = (uint8_t)k_text[(i * 7 + b) % (sizeof k_text - 1)];
            break;
        default:
            for (uint32_t i = 0; i < block; i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(q + i, &x, 8);
            }
        }
    }
}

static double best_ms(double *runs)
{
    double best = runs[0];
    for (int i = 1; i < STATE_BENCH_RUNS; i++)
        if (runs[i] < best)
            best = runs[i];
    return best;
}

void bench_state()
{
    g_ram = (uint8_t *)malloc(STATE_BENCH_RAM);
    g_back = (uint8_t *)malloc(STATE_BENCH_RAM);
    if (!g_ram || !g_back)
        return;
    fill(g_ram);
    memset(g_back, 1, STATE_BENCH_RAM);
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string path = dir + "/ombrix-state-bench-" + std::to_string(getpid()) + ".qvs";
    std::string raw = dir + "/ombrix-state-bench-" + std::to_string(getpid()) + ".raw";
    NcStateInfo info = {};
    info.ram_size = STATE_BENCH_RAM;
    double save[STATE_BENCH_RUNS], load[STATE_BENCH_RUNS], wraw[STATE_BENCH_RUNS], rraw[STATE_BENCH_RUNS];
    for (int i = 0; i < STATE_BENCH_RUNS; i++) {
        uint64_t t0 = bench_now_ns();
        int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && write(fd, g_ram, STATE_BENCH_RAM) == (ssize_t)STATE_BENCH_RAM && fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        wraw[i] = (bench_now_ns() - t0) / 1e6;
        t0 = bench_now_ns();
        fd = open(raw.c_str(), O_RDONLY | O_CLOEXEC);
        ok = ok && fd >= 0 && read(fd, g_back, STATE_BENCH_RAM) == (ssize_t)STATE_BENCH_RAM;
        if (fd >= 0)
            close(fd);
        rraw[i] = (bench_now_ns() - t0) / 1e6;

        t0 = bench_now_ns();
        const char *why = nc_state_write(path.c_str(), &info, k_bench_table, 1);
        save[i] = (bench_now_ns() - t0) / 1e6;
        t0 = bench_now_ns();
        NcStateInfo back;
        why = why ? why : nc_state_read(path.c_str(), &back, k_bench_table, 1);
        load[i] = (bench_now_ns() - t0) / 1e6;
        if (why || !ok || memcmp(g_ram, g_back, STATE_BENCH_RAM) != 0) {
            printf("state: the round trip failed: %s\n", why ? why : "bytes differ");
            break;
        }
    }
    struct stat st;
    double mib = stat(path.c_str(), &st) == 0 ? st.st_size / 1048576.0 : 0;
    printf("state: 64 MiB RAM (a third each zero, text, random) -> %.1f MiB file\n", mib);
    bench_report("state save 64 MiB (best of 5), ns", best_ms(save) * 1e6, best_ms(wraw) * 1e6, "raw write + fsync");
    bench_report("state load 64 MiB (best of 5), ns", best_ms(load) * 1e6, best_ms(rraw) * 1e6, "raw read");
    printf("state: save %.0f ms, load %.0f ms; raw write %.0f ms, raw read %.0f ms\n", best_ms(save), best_ms(load),
           best_ms(wraw), best_ms(rraw));
    unlink(path.c_str());
    unlink(raw.c_str());
    free(g_ram);
    free(g_back);
}
