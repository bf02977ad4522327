// Fuzz target for what the dashboard reads per game beyond the disc reader: the game library's title
// reader and the saved-game manager's files. The first byte chooses the input, the rest is its file:
//   0  a disc image from its volume descriptor on (64 KiB of zeros come before it), read by the library's
//      title reader, whose title then goes through the box-art matcher's name handling;
//   1  an XBE, the only file of a small disc image (default.xbe), read the same way;
//   2  an XPR0 picture (a title or save image), decoded;
//   3  a metadata file (TitleMeta.xbx, SaveMeta.xbx), searched for its name, and its text converted into
//      a buffer whose size the file's first byte chooses.
// Box art and icons are PNG and JPEG files decoded by the system's stb_image, not by this tree: they are
// left out.
// Every text comes back terminated within its buffer, every picture within the decoder's size limit and
// wholly written; nothing may crash, hang, leak memory or a descriptor, or touch memory outside its bounds.
#include "native/app/ui/dash_memory.h"
#include "native/app/ui/library.h"
#include "native/app/ui/xbox_data.h"
#include "tests/support/one_file_disc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#define SECTOR 2048u
#define IMAGE_LEAD 0x10000u   // zeros before a mode-0 input: the descriptor's place
#define ROOT_SECTOR 33u
#define XBE_SECTOR 34u
#define PICTURE_MAX 1024u     // the XPR0 decoder's side limit
#define INPUT_MAX (1u << 20)

static void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "xbox_data_fuzz: %s\n", what);
        abort();
    }
}

static std::string g_path;   // the one host file every input is written to
static int g_fd = -1;

static void remove_file()
{
    unlink(g_path.c_str());
}

static void set_up()
{
    const char *base = getenv("TMPDIR");
    g_path = std::string(base && base[0] ? base : "/tmp") + "/ombrix-xdfuzz-XXXXXX";
    g_fd = mkstemp(g_path.data());
    require(g_fd >= 0, "set-up: mkstemp");
    atexit(remove_file);
}

// Replaces the file's bytes: size bytes at offset, zeros before them.
static void write_file(const uint8_t *data, size_t size, uint64_t offset)
{
    require(ftruncate(g_fd, 0) == 0 && ftruncate(g_fd, (off_t)(offset + size)) == 0, "ftruncate");
    require(size == 0 || pwrite(g_fd, data, size, (off_t)offset) == (ssize_t)size, "pwrite");
}

// The descriptor and a root holding only default.xbe of xbe_size bytes at sector 34.
static void write_volume(uint32_t xbe_size)
{
    uint8_t desc[SECTOR], root[SECTOR];
    one_file_disc(desc, root, ROOT_SECTOR, XBE_SECTOR, xbe_size);
    require(pwrite(g_fd, desc, SECTOR, IMAGE_LEAD) == (ssize_t)SECTOR &&
                pwrite(g_fd, root, SECTOR, (off_t)ROOT_SECTOR * SECTOR) == (ssize_t)SECTOR,
            "pwrite");
}

static bool terminated(const char *s, size_t size)
{
    return memchr(s, 0, size) != nullptr;
}

static void check_picture(const uint8_t *rgba, uint32_t w, uint32_t h)
{
    if (!rgba)
        return;
    require(w >= 1 && h >= 1 && w <= PICTURE_MAX && h <= PICTURE_MAX, "a picture outside the size limit");
    // Each row's ends, so a buffer short of w x h texels is ASan's.
    volatile uint8_t sum = 0;
    for (uint32_t y = 0; y < h; y++)
        sum = (uint8_t)(sum + rgba[(size_t)y * w * 4] + rgba[((size_t)y * w + w) * 4 - 1]);
    (void)sum;
}

static void read_game()
{
    static XdGame g;
    xd_read_game(g_path.c_str(), &g);
    require(terminated(g.name, sizeof g.name) && terminated(g.key, sizeof g.key) && terminated(g.path, sizeof g.path),
            "a game text without its end");
    require(g.image == nullptr || (g.image_w && g.image_h), "a title image without its size");
    check_picture(g.image, g.image_w, g.image_h);
    char norm[256], clean[256];
    lib_norm(g.name, norm);
    require(terminated(norm, sizeof norm), "a matcher name without its end");
    xd_clean_name(g.path, clean, sizeof clean);
    lib_norm(clean, clean);
    float s = lib_score(norm, clean);
    require(s >= 0 && s <= 1, "a match score outside [0, 1]");
    xd_free_game(&g);
}

static int probe_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size < 1 || size > INPUT_MAX)
        return 0;
    int fd_before = probe_fd();
    uint8_t mode = data[0];
    data++;
    size--;
    switch (mode) {
    case 0:
        write_file(data, size, IMAGE_LEAD);
        read_game();
        break;
    case 1:
        write_file(data, size, (uint64_t)XBE_SECTOR * SECTOR);
        write_volume((uint32_t)size);
        read_game();
        break;
    case 2: {
        uint8_t *copy = (uint8_t *)malloc(size ? size : 1);   // exactly the file's bytes
        require(copy != nullptr, "malloc");
        if (size)
            memcpy(copy, data, size);
        uint32_t w = 0, h = 0;
        uint8_t *rgba = xd_xpr_decode(copy, size, &w, &h);
        check_picture(rgba, w, h);
        free(rgba);
        free(copy);
        break;
    }
    case 3: {
        write_file(data, size, 0);
        char out[128];
        for (const char *key : {"TitleName", "Name"})
            if (dash_mem_meta_value(g_path.c_str(), key, out))
                require(terminated(out, sizeof out), "a metadata value without its end");
        size_t units = size / 2, cap = size ? (size_t)data[0] % 16 + 1 : 1;
        uint16_t *wide = (uint16_t *)malloc((units ? units : 1) * 2);
        char *text = (char *)malloc(cap);
        require(wide && text, "malloc");
        memcpy(wide, data, units * 2);
        size_t n = xd_utf16_to_utf8(wide, units, text, cap);
        require(n < cap && text[n] == 0, "a converted text past its buffer");
        free(wide);
        free(text);
        break;
    }
    default:
        break;
    }
    require(probe_fd() == fd_before, "a descriptor leaked");
    return 0;
}
