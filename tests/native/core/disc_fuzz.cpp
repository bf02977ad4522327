// Fuzz target for the disc reader. The input is the image from the volume descriptor's sector on (64 KiB
// of zeros come before it), so small inputs are whole volumes. The tree is walked from the root, every
// name found is looked up by path and its file read, with a sealed overlay of mod files in place. Every
// image read must return exactly the image's bytes (zeros past its end), no image entry may reach the
// overlay's sectors, and nothing may crash, hang or keep a descriptor.
#include "native/core/disc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define IMAGE_LEAD 0x10000u    // zeros before the input: the descriptor's place
#define MAX_DEPTH 8            // folders below the root walked
#define MAX_ENTRIES 512        // entries visited per input
#define LOAD_BUDGET (2u << 20) // directory bytes the walk and the lookups load per input: a lookup loads
                               // every directory on its path, each up to NC_DISC_DIR_MAX
#define READ_MAX 4096u         // bytes read per file, from its start and from its end

static const char k_marker[] = "ombrix-overlay-marker:4a7e19c2";

namespace {

struct Entry {
    NcDiscFile file;
    std::string name;
};

struct Walk {
    NcDisc *disc;
    const uint8_t *data;   // the input
    size_t size;
    uint64_t loaded;       // directory bytes loaded so far
    int entries;
};

} // namespace

static void fail(const char *what, const char *detail)
{
    fprintf(stderr, "disc_fuzz: %s: %s\n", what, detail);
    abort();
}

static void require(bool ok, const char *what, const char *detail)
{
    if (!ok)
        fail(what, detail);
}

static std::string g_host_file;   // the overlay's host file

static void remove_host_file()
{
    unlink(g_host_file.c_str());
}

// The overlay, built once against no disc and sealed: one file replacing "default.xbe" and one in a
// folder, both holding the marker, and a byte patch of the first, which writes the marker too. Both are
// read once here, so the descriptors the reads keep are open before the first input.
static NcDiscOverlay *make_overlay()
{
    const char *base = getenv("TMPDIR");
    std::string path = std::string(base && base[0] ? base : "/tmp") + "/ombrix-discfuzz-XXXXXX";
    int fd = mkstemp(path.data());
    require(fd >= 0, "set-up: mkstemp", path.c_str());
    g_host_file = path;
    atexit(remove_host_file);
    for (int i = 0; i < 4; i++)
        require(write(fd, k_marker, sizeof k_marker - 1) == (ssize_t)(sizeof k_marker - 1), "set-up: write", "");
    close(fd);
    NcDisc disc;
    memset(&disc, 0, sizeof disc);
    disc.fd = -1;
    require(nc_disc_overlay_file(&disc, "default.xbe", path.c_str()), "set-up: overlay", "default.xbe");
    require(nc_disc_overlay_file(&disc, "media\\mod.bin", path.c_str()), "set-up: overlay", "media\\mod.bin");
    nc_disc_overlay_seal(&disc);
    require(nc_disc_overlay_patch(&disc, "default.xbe", 0, k_marker, sizeof k_marker - 1), "set-up: patch", "");
    for (const char *p : {"default.xbe", "media\\mod.bin"}) {
        NcDiscFile f;
        char buf[sizeof k_marker - 1];
        require(nc_disc_find(&disc, p, &f) && nc_disc_read(&disc, &f, 0, buf, sizeof buf) &&
                    memcmp(buf, k_marker, sizeof buf) == 0,
                "set-up: overlay read", p);
    }
    return disc.overlay;
}

static NcDiscOverlay *overlay()
{
    static NcDiscOverlay *ov = make_overlay();
    return ov;
}

// The overlay's own paths, as the walk spells them: what may find an overlay entry.
static bool overlay_path(const std::string &path)
{
    std::string lower = path;
    for (char &c : lower)
        c = c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
    return lower == "\\default.xbe" || lower == "\\media" || lower == "\\media\\mod.bin";
}

static bool holds_marker(const uint8_t *p, size_t n)
{
    return memmem(p, n, k_marker, sizeof k_marker - 1) != nullptr;
}

// Reads the start and the end of an image entry (both bounded) and compares them with the image's bytes.
static void read_image_file(Walk *w, const NcDiscFile &f, const char *path)
{
    require(f.sector < NC_DISC_OVERLAY_SECTOR, "an image entry claims an overlay sector", path);
    if (f.attr & NC_DISC_ATTR_DIR)
        return;
    uint32_t n = f.size < READ_MAX ? f.size : READ_MAX;
    static uint8_t got[READ_MAX], want[READ_MAX];
    for (uint64_t offset : {(uint64_t)0, (uint64_t)f.size - n}) {
        uint64_t pos = w->disc->volume_offset + (uint64_t)f.sector * NC_DISC_SECTOR + offset;
        for (uint32_t i = 0; i < n; i++) {
            uint64_t at = pos + i;
            want[i] = at >= IMAGE_LEAD && at - IMAGE_LEAD < w->size ? w->data[at - IMAGE_LEAD] : 0;
        }
        memset(got, 0xA5, n);
        require(nc_disc_read(w->disc, &f, offset, got, n), "a read within an image file failed", path);
        require(!holds_marker(got, n) || holds_marker(w->data, w->size), "an image read returned overlay bytes",
                path);
        require(memcmp(got, want, n) == 0, "an image read differs from the image", path);
        memset(got, 0xA5, n);
        require(nc_disc_read_orig(w->disc, &f, offset, got, n) && memcmp(got, want, n) == 0,
                "an original read differs from the image", path);
    }
    uint8_t byte;
    require(!nc_disc_read(w->disc, &f, f.size, &byte, 1), "a read past a file's end succeeded", path);
}

static bool collect(void *user, const NcXdvdfsEntry *e)
{
    std::vector<Entry> *out = (std::vector<Entry> *)user;
    out->push_back({{e->sector, e->size, e->attr}, std::string(nc_xdvdfs_name(e), e->name_len)});
    return out->size() >= MAX_ENTRIES;
}

static void list_entry(void *, const char *, uint64_t, bool)
{
}

// on_path: the bytes of the directories that a lookup of a name in dir loads, dir's own included.
static void walk(Walk *w, const NcDiscFile &dir, const std::string &path, int depth, uint64_t on_path)
{
    if (w->loaded + dir.size > LOAD_BUDGET || w->entries >= MAX_ENTRIES)
        return;
    uint8_t *buf;
    uint32_t size;
    if (!nc_disc_load_dir(w->disc, &dir, &buf, &size))
        return;
    w->loaded += size;
    require(size == dir.size && size <= NC_DISC_DIR_MAX, "a loaded directory's size", path.c_str());
    std::vector<Entry> entries;
    nc_disc_dir_each(buf, size, collect, &entries);
    free(buf);
    nc_disc_overlay_list(w->disc, path.c_str(), list_entry, nullptr);
    for (const Entry &e : entries) {
        if (w->entries++ >= MAX_ENTRIES)
            return;
        std::string p = path + "\\" + e.name;
        read_image_file(w, e.file, p.c_str());
        // Names holding a separator or a zero byte are no path component: the lookups below would
        // split or cut them.
        if (e.name.find_first_of(std::string("\\/\0", 3)) == std::string::npos &&
            w->loaded + 2 * on_path <= LOAD_BUDGET) {
            w->loaded += 2 * on_path;
            NcDiscFile f;
            if (nc_disc_find_orig(w->disc, p.c_str(), &f))
                read_image_file(w, f, p.c_str());
            if (nc_disc_find(w->disc, p.c_str(), &f)) {
                if (f.sector < NC_DISC_OVERLAY_SECTOR)
                    read_image_file(w, f, p.c_str());
                else
                    require(overlay_path(p), "a lookup reached the overlay by another path", p.c_str());
            }
        }
        if ((e.file.attr & NC_DISC_ATTR_DIR) && depth < MAX_DEPTH)
            walk(w, e.file, p, depth + 1, on_path + e.file.size);
    }
}

static int probe_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    NcDiscOverlay *ov = overlay();
    int fd_before = probe_fd();
    int fd = memfd_create("disc_fuzz", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create", "");
    require(ftruncate(fd, IMAGE_LEAD + (off_t)size) == 0, "ftruncate", "");
    require(size == 0 || pwrite(fd, data, size, IMAGE_LEAD) == (ssize_t)size, "pwrite", "");
    NcDisc disc;
    if (!nc_disc_open(&disc, fd)) {
        close(fd);
    } else {
        disc.overlay = ov;
        Walk w = {&disc, data, size, 0, 0};
        NcDiscFile root = {disc.root_sector, disc.root_size, NC_DISC_ATTR_DIR};
        require(root.sector < NC_DISC_OVERLAY_SECTOR, "the root claims an overlay sector", "");
        walk(&w, root, "", 0, root.size);
        NcDiscFile f;
        for (const char *p : {"default.xbe", "media\\mod.bin", "media", "\\"})
            if (nc_disc_find_orig(&disc, p, &f))
                read_image_file(&w, f, p);
        nc_disc_close(&disc);
    }
    require(probe_fd() == fd_before, "a descriptor leaked", "");
    return 0;
}
