// Time to first frame with the pipeline caches: the drawstate guest program (five pictures, seven
// pipelines with vertex programs, combiners and a texture) run through ombrix in a window on a private X
// server, timed from the renderer's set-up to its first picture and to its last, with cold caches
// (an empty cache folder), warm caches without prebuild, and warm caches with prebuild.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

struct PcTimes {
    double first_ns, last_ns;
};

// One run: false when the program never showed both pictures.
static bool pc_run(const std::string &cache, const char *words, PcTimes *out)
{
    char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
    if (!mkdtemp(hdd))
        return false;
    // The guest waits for a marker file after each picture; they all exist from the start.
    std::string mk = std::string("mkdir -p '") + hdd + "/Partition1' && cd '" + hdd + "/Partition1' && touch shot_ff shot_vp shot_rc shot_depth shot_tex";
    if (system(mk.c_str()) != 0)
        return false;
    char cmd[2048];
    snprintf(cmd, sizeof cmd,
             "MORVO_NATIVE_BASE='%s' SDL_VIDEODRIVER=x11 timeout 60 xvfb-run -a -s '-screen 0 1024x768x24' '%s' '%s' "
             "fullscreen=0 hdd=%s %s 2>&1",
             cache.c_str(), OMBRIX_PATH, OMBRIX_GUEST_DRAWSTATE_ISO, hdd, words);
    // From the renderer's set-up (before the prebuild) on: the boot before it does not depend on the caches.
    uint64_t t0 = 0;
    FILE *p = popen(cmd, "r");
    if (!p)
        return false;
    char line[1024];
    *out = {};
    while (fgets(line, sizeof line, p)) {
        if (!t0 && strstr(line, "pipelines: asynchronous"))
            t0 = bench_now_ns();
        if (!t0)
            continue;
        if (!out->first_ns && strstr(line, "shot: ff ready"))
            out->first_ns = (double)(bench_now_ns() - t0);
        if (!out->last_ns && strstr(line, "shot: tex ready"))
            out->last_ns = (double)(bench_now_ns() - t0);
    }
    pclose(p);
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
    return system(cmd) == 0 && out->first_ns > 0 && out->last_ns > 0;
}

void bench_pipecache()
{
    char dir[] = "/tmp/ombrix-bench-pcache-XXXXXX";
    if (!mkdtemp(dir) || !OMBRIX_GUEST_DRAWSTATE_ISO[0]) {
        printf("pipecache: no folder\n");
        return;
    }
    // Synchronous builds throughout, so every run draws every picture whole and the runs compare.
    PcTimes best[3] = {};
    static const char *const k_names[3] = {"cold caches", "warm caches, no prebuild", "warm caches, prebuild"};
    for (int round = 0; round < 3; round++) {
        std::string cache = std::string(dir) + "/" + std::to_string(round);
        PcTimes t[3];
        if (!pc_run(cache, "asyncpipe=0 prebuild=0", &t[0]) || !pc_run(cache, "asyncpipe=0 prebuild=0", &t[1]) ||
            !pc_run(cache, "asyncpipe=0 prebuild=1", &t[2])) {
            printf("pipecache: the guest program did not show its pictures\n");
            return;
        }
        for (int i = 0; i < 3; i++) {
            if (!best[i].first_ns || t[i].first_ns < best[i].first_ns)
                best[i].first_ns = t[i].first_ns;
            if (!best[i].last_ns || t[i].last_ns < best[i].last_ns)
                best[i].last_ns = t[i].last_ns;
        }
    }
    std::string rm = std::string("rm -rf '") + dir + "'";
    if (system(rm.c_str()) != 0)
        return;
    for (int i = 1; i < 3; i++) {
        bench_report((std::string("first frame, ") + k_names[i]).c_str(), best[i].first_ns, best[0].first_ns,
                     "first frame, cold caches");
        bench_report((std::string("last picture, ") + k_names[i]).c_str(), best[i].last_ns, best[0].last_ns,
                     "last picture, cold caches");
    }
}
