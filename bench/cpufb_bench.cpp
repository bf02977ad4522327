// A frame buffer drawn by the CPU, as the guest pays for its display: the cpufill guest program writes
// a whole 640 x 480 32-bit frame buffer over and over, once while the display shows it (each vertical
// blank looks for changes and shows them) and once without giving it to the display; best of three runs
// each. The reference is the fill that is not shown.
#include "bench/bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Nanoseconds of one whole fill in the guest, best of three runs; 0 when the program gave no figure.
static double guest_fill_ns(bool shown)
{
    double best = 0;
    for (int run = 0; run < 3; run++) {
        char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
        if (!mkdtemp(hdd))
            return 0;
        char path[600], cmd[1024];
        snprintf(path, sizeof path, "%s/Partition1", hdd);
        mkdir(path, 0755);
        if (shown) {
            snprintf(path, sizeof path, "%s/Partition1/shown", hdd);
            if (FILE *f = fopen(path, "w"))
                fclose(f);
        }
        snprintf(cmd, sizeof cmd, "'%s' '%s' console hdd=%s 2>&1", OMBRIX_PATH, OMBRIX_GUEST_CPUFILL_ISO, hdd);
        FILE *p = popen(cmd, "r");
        if (!p)
            return 0;
        char line[512];
        unsigned long seen = 2, fills = 0, ms = 0;
        while (fgets(line, sizeof line, p))
            if (const char *at = strstr(line, "cpufill: "))
                sscanf(at, "cpufill: shown %lu, %lu fills in %lu ms", &seen, &fills, &ms);
        pclose(p);
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
        if (system(cmd) != 0 || seen != (shown ? 1u : 0u) || !fills || !ms)
            return 0;
        double ns = ms * 1e6 / (double)fills;
        if (run == 0 || ns < best)
            best = ns;
    }
    return best;
}

void bench_cpufb()
{
    double hidden = guest_fill_ns(false), shown = guest_fill_ns(true);
    if (!hidden || !shown) {
        printf("cpufb: the cpufill program gave no timing\n");
        return;
    }
    bench_report("frame buffer fill while shown (guest)", shown, hidden, "the fill not shown");
}
