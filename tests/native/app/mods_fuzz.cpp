// Fuzz target for the mods' text and binary inputs. The first byte chooses the parser, the rest is its
// input: 0 an IPS patch and 1 a mod.txt and cheats.txt (through the preparation, against a small disc
// whose default.xbe has a header page and two sections), 2 a manifest (through the manager, against the
// same disc), 3 a cheat program (compiled, then run against a small memory). Nothing may crash, hang,
// leak memory or a descriptor, or touch memory outside its bounds.
#include "native/app/win_mods.h"
#include "native/core/cheats.h"
#include "native/core/disc.h"
#include "native/core/machine/mods.h"
#include "tests/support/one_file_disc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define SECTOR 2048u
#define XBE_SECTOR 34u
#define XBE_SIZE 0x3000u
#define BASE 0x10000u

static void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// An XDVDFS image holding only default.xbe: a header page, a code section and a data section.
static int make_disc()
{
    static uint8_t img[(XBE_SECTOR * SECTOR) + XBE_SIZE];
    memset(img, 0, sizeof img);
    one_file_disc(img + 32 * SECTOR, img + 33 * SECTOR, 33, XBE_SECTOR, XBE_SIZE);
    uint8_t *x = img + XBE_SECTOR * SECTOR;
    memcpy(x, "XBEH", 4);
    put32(x + 0x104, BASE);
    put32(x + 0x108, 0x800);
    put32(x + 0x10C, 0x3000);
    put32(x + 0x110, 0x178);
    put32(x + 0x118, BASE + 0x200);
    put32(x + 0x11C, 2);
    put32(x + 0x120, BASE + 0x300);
    put32(x + 0x128, BASE + 0x1000);
    put32(x + 0x200 + 8, 0x4F4D0999);
    const uint32_t sec[2][5] = {{4, BASE + 0x1000, 0x1000, 0x1000, 0x1000}, {0, BASE + 0x2000, 0x1000, 0x2000, 0x800}};
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 5; k++)
            put32(x + 0x300 + i * 56 + k * 4, sec[i][k]);
    int fd = memfd_create("mods-fuzz-disc", MFD_CLOEXEC);
    if (fd < 0 || write(fd, img, sizeof img) != (ssize_t)sizeof img)
        abort();
    return fd;
}

// The overlay lives as long as the run; here one per input, so it goes with the input.
static void free_overlay(NcDiscOverlay *ov)
{
    if (!ov)
        return;
    for (uint32_t i = 0; i < ov->count; i++) {
        free(ov->entries[i].host_path);
        if (ov->entries[i].host_fd >= 0)
            close(ov->entries[i].host_fd);
    }
    for (uint32_t i = 0; i < ov->patch_count; i++)
        free(ov->patches[i].bytes);
    free(ov->entries);
    free(ov->patches);
    free(ov);
}

static void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
}

static std::string g_root;

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

static void remove_root()
{
    nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static std::string root()
{
    std::string &r = g_root;
    if (r.empty()) {
        // Memory-backed when the host has it: every input writes and renames files.
        char tmpl[] = "/dev/shm/mods-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) {
            memcpy(tmpl, "/tmp/mods-fuzz-XXXXXX", sizeof "/tmp/mods-fuzz-XXXXXX");
            if (!mkdtemp(tmpl))
                abort();
        }
        r = tmpl;
        atexit(remove_root);
        mkdir((r + "/mods").c_str(), 0755);
        mkdir((r + "/mods/4F4D0999.0").c_str(), 0755);
        mkdir((r + "/mods/4F4D0999.0/m").c_str(), 0755);
        mkdir((r + "/mods/4F4D0999.0/m/files").c_str(), 0755);
        write_file(r + "/mods/4F4D0999.0/m/files/a.bin", (const uint8_t *)"a", 1);
    }
    return r;
}

// Reads and writes a 4 KiB memory at 0x1000.
static uint8_t g_mem[4096];
static bool mem_read(void *, uint32_t va, void *dst, uint32_t len)
{
    if (va < 0x1000 || (uint64_t)va + len > 0x2000)
        return false;
    memcpy(dst, g_mem + (va - 0x1000), len);
    return true;
}
static bool mem_write(void *, uint32_t va, const void *src, uint32_t len)
{
    if (va < 0x1000 || (uint64_t)va + len > 0x2000)
        return false;
    memcpy(g_mem + (va - 0x1000), src, len);
    return true;
}

static void cheat_program(const uint8_t *data, size_t size)
{
    nc_cheats_reset();
    std::string text((const char *)data, size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '[') {
            nc_cheat_add(line.c_str() + 1, (uint8_t)(line.size() & 1), (uint8_t)(line.size() & 2));
        } else {
            char msg[64];
            nc_cheat_line(line.c_str(), msg, sizeof msg);
        }
        at = end + 1;
    }
    memset(g_mem, 0, sizeof g_mem);
    put32(g_mem, 0x1010);
    NcCheatMem mem = {nullptr, mem_read, mem_write};
    for (int i = 0; i < 3; i++)
        nc_cheats_run(&mem);
    for (uint32_t i = 0; i < nc_cheat_count(); i++)
        nc_cheat_set((int32_t)i, (uint8_t)(i & 1));
    nc_cheats_run(&mem);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int s_disc = make_disc();
    if (size < 1)
        return 0;
    uint8_t which = data[0] % 4;
    data++;
    size--;
    std::string dir = root(), game = dir + "/mods/4F4D0999.0";
    const char *args[] = {"mod=*", "cheat=*"};
    if (which == 0) {
        write_file(game + "/p.ips", data, size);
        nc_win_mods_prepare((dir + "/").c_str(), (dir + "/").c_str(), s_disc, args, 2);
        unlink((game + "/p.ips").c_str());
    } else if (which == 1) {
        size_t half = size / 2;
        write_file(game + "/m/mod.txt", data, half);
        write_file(game + "/cheats.txt", data + half, size - half);
        nc_win_mods_prepare((dir + "/").c_str(), (dir + "/").c_str(), s_disc, args, 2);
    } else if (which == 2) {
        std::string manifest = dir + "/manifest.txt";
        write_file(manifest, data, size);
        int fd = dup(s_disc);
        NcDisc disc;
        if (fd < 0 || !nc_disc_open(&disc, fd))
            abort();
        nc_mods_reset();
        nc_cheats_reset();
        nc_mods_set_manifest(manifest.c_str());
        nc_mods_install(&disc);
        nc_disc_close(&disc);
        free_overlay(disc.overlay);
        nc_mods_reset();
    } else {
        cheat_program(data, size);
    }
    return 0;
}
