// Fuzz target for the I/O namespace's paths: the canonicaliser, launch paths, the D: drive, guest links
// and the host-path builder, against a hard-disk root that holds symbolic links out of it. The first
// byte picks the operation (and a variant: a buffer size or a partition); the rest, split at zero bytes,
// are the paths. Every promise the header makes about a result is checked; a broken one aborts.
#include "native/kernel/io_namespace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Tree {
    std::string tmp;         // everything below lives here
    std::string root;        // the hard-disk root
    std::string real_root;   // its realpath
};

} // namespace

static void fail(const char *what, const char *detail)
{
    fprintf(stderr, "io_namespace_fuzz: %s: %s\n", what, detail);
    abort();
}

static void require(bool ok, const char *what, const char *detail)
{
    if (!ok)
        fail(what, detail);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

static std::string g_tmp_for_exit;

static void remove_tree()
{
    nftw(g_tmp_for_exit.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static void put(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "wb");
    require(f != nullptr, "set-up: can't write", path.c_str());
    fputs(text, f);
    fclose(f);
}

static void folder(const std::string &path)
{
    require(mkdir(path.c_str(), 0755) == 0, "set-up: can't make", path.c_str());
}

// The root: partition folders with a game, saves, two names differing only in case, and symbolic links
// (absolute and relative, to a folder and to a file) that lead to a secret outside the root.
static Tree *make_tree()
{
    Tree *t = new Tree;
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/ombrix-nsfuzz-XXXXXX";
    require(mkdtemp(tmpl.data()) != nullptr, "set-up: mkdtemp", tmpl.c_str());
    t->tmp = tmpl;
    g_tmp_for_exit = tmpl;
    atexit(remove_tree);
    t->root = t->tmp + "/hdd";
    folder(t->tmp + "/outside");
    put(t->tmp + "/outside/secret.txt", "secret");
    folder(t->root);
    folder(t->root + "/Partition1");
    folder(t->root + "/Partition1/Game");
    put(t->root + "/Partition1/Game/default.xbe", "xbe");
    folder(t->root + "/Partition1/Game/Saves");
    put(t->root + "/Partition1/Game/Saves/slot.bin", "save");
    require(symlink((t->tmp + "/outside").c_str(), (t->root + "/Partition1/Game/escape").c_str()) == 0,
            "set-up: symlink", "escape");
    require(symlink((t->tmp + "/outside/secret.txt").c_str(), (t->root + "/Partition1/Game/secret.txt").c_str()) == 0,
            "set-up: symlink", "secret.txt");
    folder(t->root + "/Partition2");
    folder(t->root + "/Partition2/Cases");
    put(t->root + "/Partition2/Cases/Name.txt", "mixed");
    put(t->root + "/Partition2/Cases/NAME.TXT", "upper");
    folder(t->root + "/Partition3");
    require(symlink("../../outside", (t->root + "/Partition3/up").c_str()) == 0, "set-up: symlink", "up");
    char real[PATH_MAX];
    require(realpath(t->root.c_str(), real) != nullptr, "set-up: realpath", t->root.c_str());
    t->real_root = real;
    return t;
}

static Tree *tree()
{
    static Tree *t = make_tree();
    return t;
}

static bool is_dots(const char *p, size_t n)
{
    return (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.');
}

static char upper(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
}

// A canonical path: begins with '\', holds no '/', and no component is empty, "." or "..".
static void check_canon(const char *path, size_t size)
{
    require(strlen(path) < size, "canonical path overflows its buffer", path);
    require(path[0] == '\\', "canonical path does not begin with '\\'", path);
    require(!strchr(path, '/'), "canonical path holds '/'", path);
    if (strcmp(path, "\\") == 0)
        return;
    for (const char *p = path + 1;;) {
        const char *q = strchr(p, '\\');
        size_t n = q ? (size_t)(q - p) : strlen(p);
        require(n > 0 && !is_dots(p, n), "canonical path has an empty, '.' or '..' component", path);
        if (!q)
            break;
        p = q + 1;
    }
}

// A host path that nc_io_host_path gave with a result >= 0: root + "/Partition<n>", then the guest's
// components in the host's spelling; every existing prefix is no symbolic link and really lies inside
// the root; 1 means it exists, 0 that only the last component is missing.
static void check_host(int partition, const char *rest, const char *out, int r)
{
    const Tree *t = tree();
    size_t rl = t->root.size();
    require(strncmp(out, t->root.c_str(), rl) == 0 && strncmp(out + rl, "/Partition", 10) == 0 &&
                out[rl + 10] == '0' + partition && (out[rl + 11] == 0 || out[rl + 11] == '/'),
            "host path outside its partition folder", out);
    const char *tail = out + rl + 11;
    for (const char *p = tail; *p;) {
        const char *q = strchr(p + 1, '/');
        size_t n = q ? (size_t)(q - p - 1) : strlen(p + 1);
        require(n > 0 && !is_dots(p + 1, n), "host path has an empty, '.' or '..' component", out);
        p = q ? q : p + 1 + n;
    }
    // The guest's components, '\' as '/', equal without regard to ASCII case.
    const char *g = rest[0] == '\\' ? rest + 1 : rest;
    std::string want = g[0] ? "/" + std::string(g) : "";
    for (char &c : want)
        c = c == '\\' ? '/' : c;
    bool same = want.size() == strlen(tail);
    for (size_t i = 0; same && i < want.size(); i++)
        same = upper(want[i]) == upper(tail[i]);
    require(same, "host path does not spell the guest's components", out);
    std::string path(out), deepest = t->root;
    bool all = true;
    for (size_t i = rl + 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string prefix = path.substr(0, i);
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) {
            all = false;
            require(i == path.size() && r == 0, "host path misses a folder before its last component", out);
            break;
        }
        require(!S_ISLNK(st.st_mode), "host path goes through a symbolic link", out);
        deepest = prefix;
    }
    require(all == (r == 1), "host path's result does not say whether it exists", out);
    char real[PATH_MAX];
    require(realpath(deepest.c_str(), real) != nullptr, "realpath of the host path's existing part", out);
    require(strncmp(real, t->real_root.c_str(), t->real_root.size()) == 0 && real[t->real_root.size()] == '/',
            "host path resolves outside the root", real);
}

static void host_path(int partition, const char *rest)
{
    char out[NC_IO_PATH_MAX];
    int r = nc_io_host_path(partition, rest, out, sizeof out);
    require(r >= -1 && r <= 1, "host path result", rest);
    require(r < 0 || (partition >= 1 && partition <= 9), "host path for a partition without folders", rest);
    if (r >= 0)
        check_host(partition, rest, out, r);
}

// What the file calls do with a canonical path: its host path when it lies on a partition folder.
static void resolve(const char *canon)
{
    const char *rest;
    int dev = nc_io_device_of(canon, &rest);
    require(dev == NC_IO_DEVICE_DISC || dev == NC_IO_DEVICE_NONE || (dev >= 0 && dev <= 9), "device", canon);
    if (dev >= 1 && rest[0])
        host_path(dev, rest);
}

static void canon_and_resolve(const char *path, size_t size)
{
    char *out = (char *)malloc(size);   // exactly size bytes: a write past them is caught
    if (nc_io_canon(path, out, size)) {
        check_canon(out, size);
        resolve(out);
    } else {
        require(errno == ENOENT || errno == ENAMETOOLONG, "canon's errno", path);
    }
    free(out);
    char host[NC_IO_PATH_MAX];
    if (nc_io_host_file(path, host, sizeof host)) {
        struct stat st;
        require(lstat(host, &st) == 0 && S_ISREG(st.st_mode), "host file is no regular file", host);
        char real[PATH_MAX];
        const std::string &rr = tree()->real_root;
        require(realpath(host, real) && strncmp(real, rr.c_str(), rr.size()) == 0 && real[rr.size()] == '/',
                "host file outside the root", host);
    }
}

// The drive D: names the disc or partitions 1 to 5, canonically.
static void check_drive_d()
{
    const char *d = nc_io_link_target("\\??\\D:");
    require(d != nullptr, "D: names nothing", "");
    check_canon(d, NC_IO_LINK_TARGET);
    const char *rest;
    int dev = nc_io_device_of(d, &rest);
    require(dev == NC_IO_DEVICE_DISC || (dev >= 1 && dev <= 5), "D: outside the disc and partitions 1 to 5", d);
}

static void launch(const char *path, size_t size)
{
    char *out = (char *)malloc(size);
    if (!nc_io_launch_path(path, out, size)) {
        check_canon(out, size);
        const char *rest;
        int dev = nc_io_device_of(out, &rest);
        require(dev == NC_IO_DEVICE_DISC || (dev >= 1 && dev <= 5), "launch path outside disc and partitions 1-5", out);
        for (const char *p = path; *p; p++)
            require(*p != '/' && (unsigned char)*p >= 0x20 && *p != 0x7F, "launch path took '/' or a control", path);
        for (const char *p = path;;) {
            const char *q = strchr(p, '\\');
            size_t n = q ? (size_t)(q - p) : strlen(p);
            require(!is_dots(p, n), "launch path took a '.' or '..' component", path);
            if (!q)
                break;
            p = q + 1;
        }
        resolve(out);
    }
    free(out);
}

static int probe_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const Tree *t = tree();
    int fd_before = probe_fd();
    nc_io_set_hdd_root(t->root.c_str());
    nc_io_namespace_init();
    int op = data[0] % 5, variant = data[0] / 5;   // variant 0-51
    size_t out_size = variant == 0 ? NC_IO_PATH_MAX : (size_t)variant * 10;
    // Up to three paths, split at zero bytes.
    std::vector<std::string> part(3);
    size_t k = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0 && k < 2)
            k++;
        else if (data[i] != 0)
            part[k] += (char)data[i];
    }
    switch (op) {
    case 0:
        canon_and_resolve(part[0].c_str(), out_size);
        break;
    case 1:
        launch(part[0].c_str(), out_size);
        break;
    case 2: {
        nc_io_set_launch_dir(part[0].c_str());
        check_drive_d();
        std::string p = "\\??\\D:\\" + part[1];
        canon_and_resolve(p.c_str(), NC_IO_PATH_MAX);
        launch(p.c_str(), NC_IO_PATH_MAX);
        break;
    }
    case 3: {
        const std::string &name = part[0];
        uint32_t status = nc_io_create_link(name.data(), name.size(), part[1].data(), part[1].size());
        require(status == 0 || status == 0xC0000033 || status == 0xC000003A || status == 0xC000009A,
                "create link's status", name.c_str());
        if (status == 0) {
            const char *target = nc_io_link_target(name.c_str());
            require(target != nullptr, "a created link is not found", name.c_str());
            check_canon(target, NC_IO_LINK_TARGET);
        }
        if (variant & 1)
            nc_io_delete_link(name.data(), name.size());
        std::string p = name + "\\" + part[2];
        canon_and_resolve(p.c_str(), out_size);
        launch(p.c_str(), out_size);
        break;
    }
    case 4:
        host_path(variant % 11 - 1, part[0].c_str());
        canon_and_resolve(part[0].c_str(), NC_IO_PATH_MAX);
        break;
    }
    require(probe_fd() == fd_before, "a descriptor leaked", "");
    return 0;
}
