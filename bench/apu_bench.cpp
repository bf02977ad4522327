// The voice processor's frame: 8 to 256 voices (half 16-bit PCM, half ADPCM, all at a pitch other than 1,
// voices 0-63 through the HRTF) on 1 and 2 voice workers, against the 666.67 us a frame lasts, and 2
// workers against 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "native/core/settings.h"
#include "native/core/vm.h"
#include "native/dev/apu/apu.h"

namespace {

constexpr uint32_t kRam = 16u << 20;
constexpr uint32_t kVoices = 0x10000, kSge = 0x20000, kData = 0x100000, kDataBytes = 1u << 20;
constexpr double kFrameNs = 1e9 * 32 / 48000;

NcApuDevice *g_dev;

void method(uint32_t m, uint32_t a)
{
    apu_mmio_write(g_dev, APU_VP_BASE + m, a, 4);
}

void voices_on(unsigned count)
{
    apu_mmio_write(g_dev, NV_PAPU_TVL2D, 0xFFFF, 4);
    apu_mmio_write(g_dev, NV_PAPU_TVL2D + 12, 0xFFFF, 4);
    apu_mmio_write(g_dev, NV_PAPU_TVL2D + 24, 0xFFFF, 4);
    for (unsigned v = 0; v < count; v++) {
        bool adpcm = v & 1;
        method(0x2F8, v);
        method(0x300, 2u | 3u << 5 | 4u << 10 | 5u << 16 | 6u << 21 | 7u << 26);
        method(0x304, (adpcm ? 2u << 30 : (1u << 28) | (1u << 30)) | (1u << 25) | 8u | 9u << 5);
        method(0x31C, v < 64 ? 0 : 0xFFFF);
        method(0x37C, (uint32_t)(1000 + v) << 16);
        method(0x3A0, 0);
        method(0x3A4, 0);
        method(0x3DC, adpcm ? kDataBytes / 36 * 64 - 1 : kDataBytes / 2 - 1);
        method(0x120, (v < 64 ? 2u : 1u) << 16);
        method(0x124, v);
    }
}

void frames(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        mcpx_apu_vp_frame(g_dev, g_dev->mix);
        g_dev->frame_count++;
    }
}

// Frames a second of the frame clock under SDL's dummy driver (4096-sample callbacks, whose wait is
// 48 kHz to within 0.3%), seconds 2 to 6 of the pace program; 0 when it printed no statistics.
double pace_frames_per_second()
{
    char hdd[] = "/tmp/ombrix-bench-hdd-XXXXXX";
    if (!mkdtemp(hdd))
        return 0;
    char cmd[1024];
    snprintf(cmd, sizeof cmd,
             "SDL_AUDIODRIVER=dummy MORVO_APU_STATS=1 NC_APU_SAMPLES=4096 '%s' '%s' console hdd=%s 2>&1",
             OMBRIX_PATH, OMBRIX_GUEST_APU_PACE_ISO, hdd);
    FILE *p = popen(cmd, "r");
    if (!p)
        return 0;
    char line[512];
    int seconds = 0, frames = 0;
    while (fgets(line, sizeof line, p)) {
        const char *at = strstr(line, "Morvo-apu: frames=");
        if (!at)
            continue;
        if (++seconds >= 2 && seconds <= 6)
            frames += atoi(at + 18);
    }
    pclose(p);
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", hdd);
    if (system(cmd) != 0 || seconds < 6)
        return 0;
    return frames / 5.0;
}

}  // namespace

void bench_apu()
{
    setenv("NC_APU_WORKERS", "2", 0);
    nc_settings_load();
    static std::vector<uint8_t> ram(kRam);
    static NcVm vm = {};
    vm.ram_view = ram.data();
    vm.ram_size = kRam;
    nc_dev_apu_setup(&vm);
    g_dev = g_apu;
    int workers = g_dev->vp.worker_count;
    // Data: a sine-like ramp for PCM, valid ADPCM blocks (step index 20) with changing nibbles.
    for (uint32_t i = 0; i < kDataBytes; i += 2) {
        int16_t s = (int16_t)((i * 97) & 0x7FFF);
        memcpy(&ram[kData + i], &s, 2);
    }
    for (uint32_t b = 0; b + 36 <= kDataBytes; b += 36) {
        ram[kData + b + 2] = 20;
        ram[kData + b + 3] = 0;
    }
    for (uint32_t n = 0; n < kDataBytes / 4096; n++) {
        uint32_t pa = kData + 4096 * n;
        memcpy(&ram[kSge + 8 * n], &pa, 4);
    }
    apu_mmio_write(g_dev, NV_PAPU_VPVADDR, kVoices, 4);
    apu_mmio_write(g_dev, NV_PAPU_VPSGEADDR, kSge, 4);
    method(0x2C0, 0x1F1F1F1F);
    method(0x160, 0);
    for (uint32_t m = 0x400; m <= 0x43C; m += 4)
        method(m, 0x10203040u + m);
    // Each count on 1 worker and on 2 in turn, so the two figures share the machine's load.
    for (unsigned count : {8u, 16u, 32u, 64u, 128u, 256u}) {
        voices_on(count);
        double ns[2] = {};
        for (int w = 1; w <= 2 && w <= workers; w++) {
            g_dev->vp.worker_count = w;
            ns[w - 1] = bench_ns_per_op(frames);
            char what[96];
            snprintf(what, sizeof what, "apu frame: %u voices, %d worker%s", count, w, w > 1 ? "s" : "");
            bench_report(what, ns[w - 1], kFrameNs, "a frame's real time");
        }
        if (ns[1] > 0) {
            char what[96];
            snprintf(what, sizeof what, "apu frame: %u voices, 2 workers", count);
            bench_report(what, ns[1], ns[0], "1 worker");
        }
    }
    g_dev->vp.worker_count = workers;
    double fps = pace_frames_per_second();
    if (fps == 0) {
        printf("apu: the pace program gave no statistics\n");
        return;
    }
    // As times, so the ratio reads as the clock's pace against 48 kHz.
    bench_report("apu frame clock: a frame under the dummy driver", 1e9 / fps, kFrameNs, "a frame at 48 kHz");
}
