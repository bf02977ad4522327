// Library scan of 500 disc images: the first scan opens every image, a later start takes them from the
// index file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/bench.h"
#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"
#include <SDL2/SDL.h>
#include "native/core/le.h"

// One image: volume descriptor, a root table with "default.xbe" and a minimal XBE, sparse to 1.5 MiB.
static bool write_image(const std::string &path, uint32_t title_id)
{
    static uint8_t img[0x12000];
    // The buffer is static and keeps the previous image's bytes, so it is cleared first. Later
    // steps count on the zeros, such as the one that ends the name.
    memset(img, 0, sizeof img);
    memcpy(img + 0x10000, "MICROSOFT*XBOX*MEDIA", 20);
    nc_wr32(img + 0x10000 + 20, 33);      // root table sector
    nc_wr32(img + 0x10000 + 24, 2048);
    uint8_t *e = img + 33 * 2048;
    // The file's sector and its size: sector 34 starts at 0x11000, and 0x1000 bytes from there end
    // exactly at the buffer's 0x12000.
    nc_wr32(e + 4, 34);
    nc_wr32(e + 8, 0x1000);
    e[12] = 0x20;
    e[13] = 11;
    memcpy(e + 14, "default.xbe", 11);
    uint8_t *x = img + 34 * 2048;
    memcpy(x, "XBEH", 4);
    // The base address, then the certificate's address. Their difference, 0x10200 - 0x10000 =
    // 0x200, is the file offset where the title id and name go.
    nc_wr32(x + 0x104, 0x10000);
    nc_wr32(x + 0x118, 0x10200);
    nc_wr32(x + 0x200 + 8, title_id);
    char name[40];
    snprintf(name, sizeof name, "Game %u", title_id);
    for (int i = 0; name[i]; i++)
        nc_wr16(x + 0x200 + 12 + 2 * i, (uint8_t)name[i]);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // 3 << 19 is 1,572,864 bytes. Only the first 0x12000 are written; ftruncate extends the rest
    // as a hole.
    bool ok = fwrite(img, 1, sizeof img, f) == sizeof img && ftruncate(fileno(f), 3 << 19) == 0;
    // fclose stands first so the file is closed even after a failed write, and an error in its
    // final flush counts too.
    return fclose(f) == 0 && ok;
}

static double scan_ms(const char *folder)
{
    uint64_t t0 = bench_now_ns();
    lib_scan(&folder, 1);
    while (lib_scanning())
        usleep(200);
    // Read before lib_reset, so the reset is not timed. The 200 us polling sleep can add a little
    // to the result.
    double ms = (double)(bench_now_ns() - t0) / 1e6;
    lib_reset();
    return ms;
}

static SDL_Texture *g_icon;

// A library screen as the dashboard draws it: backdrop, header, a grid of twelve cards with icon and name.
static void library_frame(uint64_t n)
{
    for (uint64_t f = 0; f < n; f++) {
        ui_begin();
        ui_backdrop(1);
        ui_text(48, 28, "Games", 34, 1, 0xffeafff2, 0);
        for (int i = 0; i < 12; i++) {
            // Six cards to a row: i = 7 is column 1, row 1, at x = 244, y = 390.
            float x = 48 + (float)(i % 6) * 196, y = 110 + (float)(i / 6) * 280;
            ui_round(x, y, 180, 260, 12, 0xff0a2a10);
            ui_rect_grad(x + 4, y + 4, 172, 252, 0xff1e520a, 0xff061403);
            ui_image(g_icon, x + 34, y + 40, 112, 112, 1);
            ui_text_fit(x + 90, y + 208, "A Game With A Rather Long Name", 17, 1, 0xffeafff2, 1, 166);
        }
        ui_end();
    }
}

// The baseline for library_frame: what beginning and ending a frame costs with nothing drawn.
static void empty_frame(uint64_t n)
{
    for (uint64_t f = 0; f < n; f++) {
        ui_begin();
        ui_end();
    }
}

static void bench_frames()
{
    // Set before SDL_Init, which picks the video driver from the environment; no display is
    // needed.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return;
    SDL_Window *win = SDL_CreateWindow("bench", 0, 0, 1280, 720, 0);
    if (win && ui_init(win, nullptr)) {
        static uint8_t px[64 * 64 * 4];
        memset(px, 0x80, sizeof px);
        g_icon = ui_texture_rgba(px, 64, 64);
        double frame = bench_ns_per_op(library_frame), empty = bench_ns_per_op(empty_frame);
        printf("library: library screen frame %.2f ms on the %s renderer at 1280 x 720\n", frame / 1e6, ui_driver());
        bench_report("library screen frame", frame, empty, "empty frame");
        // A texture belongs to its renderer, so it is freed before the UI and window go.
        SDL_DestroyTexture(g_icon);
        ui_shutdown();
    }
    if (win)
        SDL_DestroyWindow(win);
    SDL_Quit();
}

void bench_library()
{
    bench_frames();
    char root[] = "/tmp/ombrix-libbench-XXXXXX";
    if (!mkdtemp(root))
        return;
    std::string games = std::string(root) + "/games", data = std::string(root) + "/data/";
    mkdir(games.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    for (uint32_t i = 0; i < 500; i++)
        if (!write_image(games + "/game" + std::to_string(i) + ".iso", 0x4F000000u + i))
            return;
    lib_set_data_dir(data.c_str());
    // Cold means without an index, as the data folder is still empty; the system's file cache is
    // not dropped. This scan must come first, since the second relies on the index it leaves.
    double cold = scan_ms(games.c_str());
    double cached = scan_ms(games.c_str());
    printf("library: scan of 500 images: cold %.1f ms, with the index %.1f ms\n", cold, cached);
    // Milliseconds times 1e6 gives nanoseconds, the unit of the frame figures reported above.
    bench_report("library scan with the index, vs cold", cached * 1e6, cold * 1e6, "cold scan");
    (void)!system((std::string("rm -rf ") + root).c_str());
}
