/*
 * Packs a generated host folder into disc images with the mkxdvdfs tool and reads them back
 * through the NcDisc functions. The images are made once per test suite and shared, so a test that
 * damages one works on a copy. Opening hands a descriptor to the disc, lookups turn a path into an
 * NcDiscFile, and reads take that entry; overlay files must be added before the seal. The
 * directory walk is also tested on raw tables without an image, and the tool's refusals are tested
 * on their own.
 */
#include "native/core/disc.h"

#include "native/compat/compat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/host_file.h"
#include "tests/support/spawn.h"

// ---- host trees and images

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Owns a fresh folder and deletes it with its contents on destruction. A copy would share the path
// and delete it twice, so the fixture holds it by pointer and the tool tests keep it as a local.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string t = testing::TempDir() + "ombrix-disc-XXXXXX";
        path = mkdtemp(t.data()) ? t : "";
        EXPECT_FALSE(path.empty());
    }
    // FTW_DEPTH visits a folder's contents before the folder, which remove needs, and FTW_PHYS
    // removes a symbolic link itself instead of following it into its target.
    ~TempDir() { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
};

// Bytes of a file: a pseudo-random stream seeded by its name, so every file differs.
static std::vector<uint8_t> content(const std::string &name, size_t size)
{
    // The name is folded into the 64-bit state, then a xorshift step gives one byte at a time. The
    // result depends on name and size alone, so a test can recompute what a file must hold instead
    // of keeping it. A shorter size gives a prefix of the longer stream.
    uint64_t x = 1469598103934665603ull;
    for (char c : name)
        x = (x ^ (uint8_t)c) * 1099511628211ull;
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = (uint8_t)x;
    }
    return v;
}

// Braced byte lists in the cases below pick the vector form.
static void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    host_write(path, bytes);
}

// Runs mkxdvdfs; err receives what it wrote to standard error.
static int mkxdvdfs(const std::vector<std::string> &args, std::string *err = nullptr)
{
    std::string discard;
    return spawn_capture(MKXDVDFS_PATH, args, err ? err : &discard);
}

static uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The order expected of folder listings: bytes compared after upper-casing. "media" comes before
// "MixedCase.Txt" because E is below I, while a plain comparison would put the capital M first.
// The casts to uint8_t keep toupper from getting a negative char, which is undefined.
static bool upper_less(const std::string &a, const std::string &b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (uint8_t)toupper((uint8_t)x) < (uint8_t)toupper((uint8_t)y);
    });
}

// One entry of the generated tree. A folder must come before its contents in the list, because
// make_tree creates one level at a time; size has no effect for folders.
struct Spec {
    std::string path;   // relative, '/'-separated
    bool dir;
    size_t size;
};

// The generated tree: nested folders, an empty folder, an empty file, a name of the longest length,
// a folder of 300 files whose table spans several sectors, and a last file whose tail is zeros.
static std::vector<Spec> tree_specs()
{
    std::vector<Spec> s = {
        {"default.xbe", false, 8192 + 77},
        {"readme.txt", false, 100},
        {"MixedCase.Txt", false, 2049},
        {"zero.bin", false, 0},
        {"empty", true, 0},
        {"media", true, 0},
        {"media/intro.xmv", false, 70000},
        {"media/sub", true, 0},
        {"media/sub/deep", true, 0},
        {"media/sub/deep/clip.bin", false, 5000},
        {"media/Sub2", true, 0},
        {"media/Sub2/a.b", false, 3},
        {"L" + std::string(254, 'x'), false, 10},
        {"many", true, 0},
        {"zzz_tail.bin", false, 3000},
    };
    for (int i = 0; i < 300; i++) {
        char name[80];
        // The letter run is i % 50 long, so names, and with them table entries, differ in size:
        // entry 7 becomes F007_abcdefg.dat. File sizes stay below 5000, and entry 0 is an empty
        // file.
        snprintf(name, sizeof name, "many/F%03d_%.*s.dat", i, i % 50, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
        s.push_back({name, false, (size_t)(i * 37) % 5000});
    }
    return s;
}

static std::vector<uint8_t> spec_bytes(const Spec &s)
{
    // Both make_tree and the checks go through here, so the zeroed tail of zzz_tail.bin, bytes
    // 1000 to 2999, is in the file and in the expectation alike.
    std::vector<uint8_t> v = content(s.path, s.size);
    if (s.path == "zzz_tail.bin")
        std::fill(v.begin() + 1000, v.end(), 0);   // a trimmer may drop these
    return v;
}

static void make_tree(const std::string &root, const std::vector<Spec> &specs)
{
    for (const Spec &s : specs) {
        std::string p = root + "/" + s.path;
        if (s.dir)
            ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
        else
            write_file(p, spec_bytes(s));
    }
}

// A guest spelling of a relative path: separators and letter case vary with the variant.
static std::string guest_path(const std::string &rel, int variant)
{
    // Variant 1 turns media/sub into \MeDiA\\SuB: odd variants start with a backslash, and a
    // separator becomes a doubled backslash unless the variant divides by 3. The index plus the
    // variant picks the case of a letter.
    std::string g = variant % 2 ? "\\" : "";
    for (size_t i = 0; i < rel.size(); i++) {
        char c = rel[i];
        if (c == '/')
            g += variant % 3 == 0 ? "/" : "\\\\";
        else
            g += (char)((i + variant) % 2 ? toupper((uint8_t)c) : tolower((uint8_t)c));
    }
    return g;
}

// How one image is made and where its volume must be found: volume is the byte offset handed to
// the tool, with 0 meaning that no offset option is given.
struct Image {
    const char *name;
    uint64_t volume;
    bool trim;
};

static const Image k_images[] = {
    {"plain.iso", 0, false},
    {"redump.iso", 0x18300000, false},
    {"fd9.iso", 0xFD90000, false},
    {"208.iso", 0x2080000, true},
    {"trimmed.xiso", 0, true},
};

static void hex_arg(std::vector<std::string> *args, uint64_t volume)
{
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", (unsigned long long)volume);
    args->push_back("--volume-offset");
    args->push_back(hex);
}

// Fixture with the shared images. They are built once per suite and treated as read-only, and each
// test gets its own disc. DiscOverlay inherits the set-up, so it builds its own set of images in
// another folder.
class Disc : public testing::Test {
protected:
    static TempDir *s_tmp;
    static std::vector<Spec> s_specs;

    static void SetUpTestSuite()
    {
        s_tmp = new TempDir;
        s_specs = tree_specs();
        make_tree(s_tmp->path + "/tree", {{"", true, 0}});
        make_tree(s_tmp->path + "/tree", s_specs);
        for (const Image &im : k_images) {
            std::vector<std::string> args;
            if (im.volume)
                hex_arg(&args, im.volume);
            if (im.trim)
                args.push_back("--trim");
            args.push_back(s_tmp->path + "/tree");
            args.push_back(s_tmp->path + "/" + im.name);
            std::string err;
            ASSERT_EQ(mkxdvdfs(args, &err), 0) << err;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_tmp;
        s_tmp = nullptr;
    }

    NcDisc disc = {};
    // Tests that close the disc themselves still get here, so closing it a second time has to
    // work.
    void TearDown() override { nc_disc_close(&disc); }

    std::string at(const std::string &name) const { return s_tmp->path + "/" + name; }

    // A private copy of an image for damage.
    std::string copy_image(const char *from, const char *to)
    {
        std::vector<uint8_t> v = host_read<std::vector<uint8_t>>(at(from));
        write_file(at(to), v);
        return at(to);
    }

    bool open_image(const std::string &path)
    {
        int fd = nc_open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        // A refused open leaves the descriptor in disc.fd, so nc_disc_close at tear-down has it to
        // hand in both cases.
        return nc_disc_open(&disc, fd);
    }

    std::vector<std::string> list(const char *folder)
    {
        std::vector<std::string> names;
        NcDiscFile f;
        uint8_t *dir;
        uint32_t size;
        if (!nc_disc_find(&disc, folder, &f) || !nc_disc_load_dir(&disc, &f, &dir, &size))
            return names;
        struct Ctx {
            const uint8_t *dir;
            std::vector<std::string> *names;
        } ctx = {dir, &names};
        nc_disc_dir_each(dir, size, [](void *user, const NcXdvdfsEntry *e) {
            Ctx *c = (Ctx *)user;
            size_t p = (size_t)((const uint8_t *)e - c->dir);
            // 14 bytes come before the name, so the entry's end is its place in the sector plus 14
            // plus the name length. It may reach the sector's end but not pass it.
            EXPECT_LE(p % NC_DISC_SECTOR + 14 + e->name_len, NC_DISC_SECTOR) << "an entry crosses a sector";
            c->names->push_back(std::string(nc_xdvdfs_name(e), e->name_len));
            return false;
        }, &ctx);
        free(dir);
        return names;
    }
};

TempDir *Disc::s_tmp;
std::vector<Spec> Disc::s_specs;

// Every path of the tree resolves in any spelling and reads back byte for byte; every folder lists
// its entries in name order (so the tree links, not the sweep, reach them all).
TEST_F(Disc, EveryImageLayoutReadsBack)
{
    for (const Image &im : k_images) {
        SCOPED_TRACE(im.name);
        ASSERT_TRUE(open_image(at(im.name)));
        EXPECT_EQ(disc.volume_offset, im.volume);
        for (size_t i = 0; i < s_specs.size(); i++) {
            const Spec &s = s_specs[i];
            std::string g = guest_path(s.path, (int)i);
            NcDiscFile f;
            ASSERT_TRUE(nc_disc_find(&disc, g.c_str(), &f)) << g;
            EXPECT_EQ((f.attr & NC_DISC_ATTR_DIR) != 0, s.dir) << g;
            if (s.dir)
                continue;
            ASSERT_EQ(f.size, s.size) << g;
            // One byte more than needed keeps data() usable as a pointer for an empty file; the
            // extra byte is dropped before the comparison.
            std::vector<uint8_t> want = spec_bytes(s), got(s.size + 1);
            ASSERT_TRUE(nc_disc_read(&disc, &f, 0, got.data(), s.size)) << g;
            got.resize(s.size);
            EXPECT_TRUE(got == want) << g;
            if (s.size > 1) {
                uint8_t b[2];
                ASSERT_TRUE(nc_disc_read(&disc, &f, s.size - 2, b, 2));
                EXPECT_EQ(b[0], want[s.size - 2]);
                EXPECT_EQ(b[1], want[s.size - 1]);
            }
            uint8_t one;
            // At the end of the file one byte is too many, but a read of zero bytes is still valid
            // there.
            EXPECT_FALSE(nc_disc_read(&disc, &f, s.size, &one, 1)) << g;
            EXPECT_TRUE(nc_disc_read(&disc, &f, s.size, &one, 0)) << g;
        }
        for (const char *folder : {"", "media", "media\\sub", "many", "empty"}) {
            std::vector<std::string> want;
            std::string prefix = folder[0] ? std::string(folder) + "/" : "";
            std::replace(prefix.begin(), prefix.end(), '\\', '/');
            // Direct children are the paths that start with the prefix and have no further
            // separator. For media, media/sub counts while media/sub/deep doesn't.
            for (const Spec &s : s_specs)
                if (s.path.compare(0, prefix.size(), prefix) == 0 &&
                    s.path.find('/', prefix.size()) == std::string::npos)
                    want.push_back(s.path.substr(prefix.size()));
            std::sort(want.begin(), want.end(), upper_less);
            EXPECT_EQ(list(folder), want) << folder;
        }
        NcDiscFile last;
        ASSERT_TRUE(nc_disc_find(&disc, "zzz_tail.bin", &last));
        // Relies on zzz_tail.bin being the last data in the image. A trimmed image stops at its
        // final byte, an untrimmed one is filled up to the next sector boundary.
        uint64_t end = im.volume + (uint64_t)last.sector * NC_DISC_SECTOR + last.size;
        EXPECT_EQ(file_size(at(im.name)), im.trim ? end : (end + NC_DISC_SECTOR - 1) / NC_DISC_SECTOR * NC_DISC_SECTOR);
        nc_disc_close(&disc);
    }
}

TEST_F(Disc, LookupSpellings)
{
    ASSERT_TRUE(open_image(at("plain.iso")));
    struct Case {
        const char *path;
        bool found;
        bool dir;
    };
    // The failing rows include a name that is a prefix of a real one, a component below a file,
    // and one below an empty folder. Runs of mixed separators count as one, and a trailing
    // separator changes nothing.
    static const Case cases[] = {
        {"\\default.xbe", true, false},  {"DEFAULT.XBE", true, false},     {"/default.xbe", true, false},
        {"default.xb", false, false},    {"default.xbe\\x", false, false}, {"", true, true},
        {"\\", true, true},              {"media//SUB\\\\deep/", true, true}, {"nothere", false, false},
        {"empty\\x", false, false},      {"zero.bin", true, false},
    };
    NcDiscFile f, root;
    ASSERT_TRUE(nc_disc_find(&disc, "", &root));
    EXPECT_EQ(root.sector, disc.root_sector);
    for (const Case &c : cases) {
        EXPECT_EQ(nc_disc_find(&disc, c.path, &f), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ((f.attr & NC_DISC_ATTR_DIR) != 0, c.dir) << c.path;
        }
    }
}

// A trimmer that also drops the zeros at the end of the last file: the missing bytes read as zeros.
TEST_F(Disc, TrimmedTailReadsAsZeros)
{
    std::string path = copy_image("trimmed.xiso", "cut.xiso");
    // 1500 of the 3000 bytes go. The file is zero from byte 1000 on, so what is cut held zeros and
    // the contents as read stay the same.
    ASSERT_EQ(truncate(path.c_str(), (off_t)(file_size(path) - 1500)), 0);
    ASSERT_TRUE(open_image(path));
    NcDiscFile f;
    ASSERT_TRUE(nc_disc_find(&disc, "zzz_tail.bin", &f));
    std::vector<uint8_t> got(f.size, 0xEE);
    ASSERT_TRUE(nc_disc_read(&disc, &f, 0, got.data(), f.size));
    EXPECT_TRUE(got == spec_bytes({"zzz_tail.bin", false, 3000}));
}

static void patch(const std::string &path, uint64_t pos, const void *bytes, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, (off_t)pos), (ssize_t)n);
    close(fd);
}

static void patch32(const std::string &path, uint64_t pos, uint32_t v)
{
    // Written in the host's byte order, which matches the image's fields on a little-endian
    // machine.
    patch(path, pos, &v, 4);
}

TEST_F(Disc, NotAnImage)
{
    struct Case {
        const char *what;
        uint64_t pos;   // byte to spoil; 0 = cut the image instead
        uint64_t cut;
    };
    // 0x7EC + 19 is 2047, the last byte of the 2048-byte descriptor, so the second magic must be
    // compared right to its end. The cut leaves 2047 bytes, one too few.
    static const Case cases[] = {
        {"first magic", 0x10000 + 3, 0},
        {"second magic", 0x10000 + 0x7EC + 19, 0},
        {"shorter than the descriptor", 0, 0x10000 + 2047},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = copy_image("plain.iso", "bad.iso");
        if (c.pos)
            patch(path, c.pos, "#", 1);
        else
            ASSERT_EQ(truncate(path.c_str(), (off_t)c.cut), 0);
        int fd = nc_open(path.c_str(), O_RDONLY);
        EXPECT_FALSE(nc_disc_open(&disc, fd));
        EXPECT_EQ(disc.fd, fd);   // left for the caller to close
        nc_disc_close(&disc);
    }
}

// Directories that lie past the image's end or claim absurd sizes are not found, quickly and without
// allocating what they claim; the rest of the disc still works.
TEST_F(Disc, DamagedDirectoriesAreNotFound)
{
    struct Case {
        const char *what;
        uint32_t root_sector;   // 0 = keep
        uint32_t root_size;     // 0 = keep
    };
    static const Case cases[] = {
        {"root past the end", 0x7FFFFFF0, 0},
        {"root size 4 GiB - 1", 0, 0xFFFFFFFF},
        {"root size 2 GiB", 0, 0x80000000},
        {"root size past the limit", 0, NC_DISC_DIR_MAX + NC_DISC_SECTOR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = copy_image("plain.iso", "bad.iso");
        if (c.root_sector)
            patch32(path, 0x10000 + 0x14, c.root_sector);
        if (c.root_size)
            patch32(path, 0x10000 + 0x18, c.root_size);
        // The volume still opens: a bad root shows up when a lookup loads it. The empty path needs
        // no directory contents, so it resolves.
        ASSERT_TRUE(open_image(path));
        NcDiscFile f;
        EXPECT_FALSE(nc_disc_find(&disc, "readme.txt", &f));
        EXPECT_FALSE(nc_disc_find(&disc, "media\\intro.xmv", &f));
        EXPECT_TRUE(nc_disc_find(&disc, "", &f));
        nc_disc_close(&disc);
    }

    // A sub-folder's entry pointing past the end: that folder is gone, its neighbours are not.
    std::string path = copy_image("plain.iso", "bad.iso");
    ASSERT_TRUE(open_image(path));
    NcDiscFile root, media;
    ASSERT_TRUE(nc_disc_find(&disc, "", &root));
    ASSERT_TRUE(nc_disc_find(&disc, "media", &media));
    uint8_t *dir;
    uint32_t size;
    ASSERT_TRUE(nc_disc_load_dir(&disc, &root, &dir, &size));
    // The search pattern is the length byte 5 followed by the name. That byte sits 13 bytes into
    // the entry, so hit - 13 is the entry's start and + 4 below is its sector field.
    const uint8_t *hit = (const uint8_t *)memmem(dir, size, "\x05media", 6);
    ASSERT_NE(hit, nullptr);
    uint64_t entry = (uint64_t)(hit - 13 - dir);
    free(dir);
    nc_disc_close(&disc);
    patch32(path, (uint64_t)root.sector * NC_DISC_SECTOR + entry + 4, 0x01000000);
    ASSERT_TRUE(open_image(path));
    NcDiscFile f;
    EXPECT_FALSE(nc_disc_find(&disc, "media\\intro.xmv", &f));
    EXPECT_TRUE(nc_disc_find(&disc, "readme.txt", &f));
}

// Tree links turned into a cycle: nothing hangs, and the entries cut off from the tree are still found
// by the sweep.
TEST_F(Disc, CyclicLinksInAnImage)
{
    std::string path = copy_image("plain.iso", "cycle.iso");
    ASSERT_TRUE(open_image(path));
    NcDiscFile many;
    ASSERT_TRUE(nc_disc_find(&disc, "many", &many));
    uint8_t *dir;
    uint32_t size;
    ASSERT_TRUE(nc_disc_load_dir(&disc, &many, &dir, &size));
    // root -> left L -> left LL; point LL's left back at L and L's right at LL.
    uint16_t l, ll;
    // An entry starts with its left link and then its right link, two bytes each, counted in units
    // of 4 bytes. The table's first entry is the tree's root, so the first read gives L and the
    // second follows it.
    memcpy(&l, dir, 2);
    memcpy(&ll, dir + (size_t)l * 4, 2);
    ASSERT_NE(l, 0);
    ASSERT_NE(ll, 0);
    free(dir);
    nc_disc_close(&disc);
    uint64_t base = (uint64_t)many.sector * NC_DISC_SECTOR;
    // After both patches L leads to LL and LL back to L. Whatever hung below L's old right link
    // and LL's old left link can no longer be reached the way it was.
    patch(path, base + (uint64_t)ll * 4, &l, 2);
    patch(path, base + (uint64_t)l * 4 + 2, &ll, 2);
    ASSERT_TRUE(open_image(path));
    NcDiscFile f;
    for (const Spec &s : s_specs)
        if (s.path.rfind("many/", 0) == 0) {
            EXPECT_TRUE(nc_disc_find(&disc, s.path.c_str(), &f)) << s.path;
        }
    // A name that isn't there can't end the search with a match, so the lookup has to stop by
    // itself despite the loop.
    EXPECT_FALSE(nc_disc_find(&disc, "many\\F999_.dat", &f));
}

// ---- directory walk over hand-made and random tables

static void put_entry(std::vector<uint8_t> &d, size_t p, uint16_t left, uint16_t right, const char *name)
{
    // Lays out one file entry: links at 0 and 2, sector at 4, size at 8, attributes at 12, name
    // length at 13, name from 14. The table grows when needed, with 0xFF in the gaps.
    size_t n = strlen(name);
    if (d.size() < p + 14 + n)
        d.resize(p + 14 + n, 0xFF);
    memcpy(&d[p], &left, 2);
    memcpy(&d[p + 2], &right, 2);
    uint32_t sector = 100, size = 1;
    memcpy(&d[p + 4], &sector, 4);
    memcpy(&d[p + 8], &size, 4);
    d[p + 12] = 0;
    d[p + 13] = (uint8_t)n;
    memcpy(&d[p + 14], name, n);
}

// Collects what a walk reports. dir is kept to turn entry pointers back into table offsets, which
// identify an entry even when names repeat.
struct Walk {
    const uint8_t *dir;
    uint32_t size;
    std::vector<size_t> offsets;
    std::string names;
};

static bool note(void *user, const NcXdvdfsEntry *e)
{
    // Checks a report on the spot: the entry with its name must end inside the table and its
    // offset must be new. Returning false lets the walk go on.
    Walk *w = (Walk *)user;
    size_t p = (size_t)((const uint8_t *)e - w->dir);
    EXPECT_LE(p + 14 + e->name_len, w->size);
    EXPECT_EQ(std::count(w->offsets.begin(), w->offsets.end(), p), 0) << "reported twice: " << p;
    w->offsets.push_back(p);
    w->names.append(nc_xdvdfs_name(e), e->name_len);
    return false;
}

static std::string walk(const std::vector<uint8_t> &d)
{
    Walk w = {d.data(), (uint32_t)d.size(), {}, {}};
    nc_disc_dir_each(d.data(), w.size, note, &w);
    return w.names;
}

TEST(DiscDirWalk, DamagedLinks)
{
    // Entries at 0 "m", 16 "c", 32 "x", 48 "q"; links are in 4-byte units.
    struct Case {
        const char *what;
        uint16_t links[4][2];
        const char *expect;   // tree order, then the sweep's finds
    };
    // In the well-formed row m has c (4 * 4 = 16) on the left and x (8 * 4 = 32) on the right, and
    // x has q on its left, which gives c, m, q, x. In the left cycle c points at itself; c, m and
    // x come from the tree and q is added by the sweep.
    static const Case cases[] = {
        {"well formed", {{4, 8}, {0, 0}, {12, 0}, {0, 0}}, "cmqx"},
        {"left cycle", {{4, 8}, {4, 0}, {0, 0}, {0, 0}}, "cmxq"},
        {"two-entry loop", {{4, 0}, {0, 8}, {4, 0}, {0, 0}}, "cxmq"},
        {"links past the end", {{0xFFFE, 0x4000}, {0, 0}, {0, 0}, {0, 0}}, "mcxq"},
        {"link into an entry's middle", {{5, 9}, {0, 0}, {0, 0}, {0, 0}}, "mcxq"},
        {"right back to the root's left", {{4, 8}, {0, 0}, {0, 4}, {0, 0}}, "cmxq"},
    };
    // In the row with links into an entry's middle, 5 leads to offset 20. Its name length would be
    // byte 33, a zero from x's left link, so nothing usable is there.
    for (const Case &c : cases) {
        std::vector<uint8_t> d;
        const char *names[4] = {"m", "c", "x", "q"};
        for (int i = 0; i < 4; i++)
            put_entry(d, (size_t)i * 16, c.links[i][0], c.links[i][1], names[i]);
        d.resize(64, 0xFF);
        EXPECT_EQ(walk(d), c.expect) << c.what;
    }
}

TEST(DiscDirWalk, UnusableEntries)
{
    std::vector<uint8_t> d(48, 0xFF);
    // a links right to 8 * 4 = 32, so c is reached through the tree although the sweep stops at
    // the nameless entry between them.
    put_entry(d, 0, 0, 8, "a");
    put_entry(d, 16, 0, 0, "b");
    d[16 + 13] = 0;    // nameless: not usable, and the sweep gives up on the rest of the sector
    put_entry(d, 32, 0, 0, "c");
    EXPECT_EQ(walk(d), "ac");
    // 32 + 14 + 20 = 66, beyond the 48 bytes of the table.
    d[32 + 13] = 20;   // the name now runs past the table's end
    EXPECT_EQ(walk(d), "a");
    // 13 bytes are one short of an entry's fixed part. note would follow the null user pointer, so
    // this also relies on no entry being reported.
    EXPECT_FALSE(nc_disc_dir_each(d.data(), 13, note, nullptr));

    // The root slot holding the end-of-sector marker: no tree, the sweep goes on at the next sector.
    std::vector<uint8_t> two(2 * NC_DISC_SECTOR, 0xFF);
    put_entry(two, NC_DISC_SECTOR, 0, 0, "z");
    EXPECT_EQ(walk(two), "z");
}

// Random bytes, and well-formed tables with random links: every reported entry lies inside the table,
// none twice; in a well-formed table every entry is reported however the links point.
TEST(DiscDirWalk, RandomTablesTerminate)
{
    uint64_t x = 88172645463325252ull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int round = 0; round < 1500; round++) {
        size_t size = 14 + next() % 6000;
        std::vector<uint8_t> d(size);
        for (uint8_t &b : d)
            b = (uint8_t)next();
        walk(d);

        std::vector<uint8_t> t;
        std::vector<size_t> at;
        for (size_t p = 0; t.size() < 5000;) {
            char name[8];
            snprintf(name, sizeof name, "%u", (unsigned)(next() % 100000));
            // Entry starts must be multiples of 4 because links count in that unit: a five-digit
            // name needs 19 bytes and takes 20.
            size_t len = (14 + strlen(name) + 3) & ~(size_t)3;
            if (p % NC_DISC_SECTOR + len > NC_DISC_SECTOR)
                p = (p / NC_DISC_SECTOR + 1) * NC_DISC_SECTOR;
            put_entry(t, p, 0, 0, name);
            at.push_back(p);
            p += len;
            t.resize(p, 0xFF);
        }
        for (size_t p : at) {
            // An entry may be linked from any other, itself included, so loops and shared children
            // turn up. The table is little over 5000 bytes long, so offset / 4 fits 16 bits.
            uint16_t l = (uint16_t)(at[next() % at.size()] / 4), r = (uint16_t)(at[next() % at.size()] / 4);
            memcpy(&t[p], &l, 2);
            memcpy(&t[p + 2], &r, 2);
        }
        Walk w = {t.data(), (uint32_t)t.size(), {}, {}};
        nc_disc_dir_each(t.data(), w.size, note, &w);
        // note has checked for duplicates, so equal counts mean that no entry was missed.
        EXPECT_EQ(w.offsets.size(), at.size());
    }
}

// ---- overlay

// Overlays live as long as the process. A plain global array (not a container, which static destructors
// would free first) keeps them reachable for the leak checker.
NcDiscOverlay *g_kept_overlays[64];
// Overlays from the three passes of the posing test, kept apart because that test detaches them
// from disc before tear-down.
NcDiscOverlay *g_posing_overlays[3];

// Starts each test with plain.iso open, so overlay files can be added at once. Mod files must be
// sealed in before lookups see them.
class DiscOverlay : public Disc {
protected:
    void SetUp() override { ASSERT_TRUE(open_image(at("plain.iso"))); }
    void TearDown() override
    {
        static size_t s_count;
        // The count runs on over the tests of the whole process; a test past the 64th would fail
        // here rather than write outside the array.
        ASSERT_LT(s_count, 64u);
        g_kept_overlays[s_count++] = disc.overlay;
        Disc::TearDown();
    }
    std::string host(const char *name, const std::string &text)
    {
        std::string p = at(name);
        write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
        return p;
    }
    // Reads the whole file. With patched false it goes through nc_disc_read_file, which leaves
    // byte patches out; a failed read shows as a text that no test expects.
    std::string read(const NcDiscFile &f, bool patched = true)
    {
        std::string s(f.size, 0);
        bool ok = patched ? nc_disc_read(&disc, &f, 0, s.data(), f.size)
                          : nc_disc_read_file(&disc, &f, 0, s.data(), f.size);
        return ok ? s : "(failed)";
    }
    // Lists the overlay's own entries below a folder, not the image's, each as name:size with a
    // slash after a folder's name.
    std::vector<std::string> children(const char *folder)
    {
        std::vector<std::string> v;
        nc_disc_overlay_list(&disc, folder, [](void *user, const char *name, uint64_t size, bool dir) {
            ((std::vector<std::string> *)user)->push_back(std::string(name) + (dir ? "/" : "") + ":" + std::to_string(size));
        }, &v);
        return v;
    }
};

TEST_F(DiscOverlay, HidesTheImageOnlyAfterTheSeal)
{
    NcDiscFile f, orig;
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "README.TXT", host("mod.txt", "modded").c_str()));
    ASSERT_TRUE(nc_disc_find(&disc, "readme.txt", &f));
    EXPECT_LT(f.sector, NC_DISC_OVERLAY_SECTOR);
    nc_disc_overlay_seal(&disc);
    ASSERT_TRUE(nc_disc_find(&disc, "\\Readme.txt", &f));
    EXPECT_GE(f.sector, NC_DISC_OVERLAY_SECTOR);
    EXPECT_EQ(f.attr, NC_DISC_ATTR_FILE);
    EXPECT_EQ(read(f), "modded");
    ASSERT_TRUE(nc_disc_find_orig(&disc, "readme.txt", &orig));
    EXPECT_EQ(orig.size, 100u);
    char b;
    // nc_disc_read_orig works on image entries and turns down an entry of the overlay, even though
    // f was found by the same name.
    EXPECT_FALSE(nc_disc_read_orig(&disc, &f, 0, &b, 1));
    EXPECT_TRUE(nc_disc_read_orig(&disc, &orig, 0, &b, 1));
    EXPECT_FALSE(nc_disc_overlay_file(&disc, "new.txt", at("mod.txt").c_str()));   // sealed
}

// Sectors from 0xF0000000 on number the overlay's own files. An image entry claiming one is damage: it is
// not found, not listed, and its name never reads a mod file's bytes, whatever the overlay holds. So is a
// root directory there.
TEST_F(DiscOverlay, ImageEntriesAtOverlaySectorsAreRefused)
{
    NcDiscFile root, readme;
    ASSERT_TRUE(nc_disc_find(&disc, "", &root));
    ASSERT_TRUE(nc_disc_find(&disc, "readme.txt", &readme));
    uint8_t *dir;
    uint32_t size;
    ASSERT_TRUE(nc_disc_load_dir(&disc, &root, &dir, &size));
    const uint8_t *hit = (const uint8_t *)memmem(dir, size, "\x0areadme.txt", 11);
    ASSERT_NE(hit, nullptr);
    // Offset of readme.txt's entry in the image file: the length byte 0x0A that starts the match
    // sits 13 bytes into the entry. plain.iso has its volume at 0, so the sector number alone
    // gives the table's position.
    uint64_t entry = (uint64_t)root.sector * NC_DISC_SECTOR + (uint64_t)(hit - 13 - dir);
    free(dir);

    for (uint32_t sector : {0xFFFFFFDCu, NC_DISC_OVERLAY_SECTOR, NC_DISC_OVERLAY_SECTOR + 1}) {
        SCOPED_TRACE(sector);
        nc_disc_close(&disc);
        std::string path = copy_image("plain.iso", "posing.iso");
        patch32(path, entry + 4, sector);
        ASSERT_TRUE(open_image(path));
        ASSERT_TRUE(nc_disc_overlay_file(&disc, "mod0.bin", host("mod0", "MOD FILE ZERO").c_str()));
        ASSERT_TRUE(nc_disc_overlay_file(&disc, "mod1.bin", host("mod1", "MOD FILE ONE!").c_str()));
        nc_disc_overlay_seal(&disc);
        NcDiscFile f;
        bool found = nc_disc_find(&disc, "readme.txt", &f);
        EXPECT_FALSE(found);
        if (found) {
            EXPECT_EQ(read(f).find("MOD FILE"), std::string::npos);
        }
        EXPECT_FALSE(nc_disc_find_orig(&disc, "readme.txt", &f));
        ASSERT_TRUE(nc_disc_load_dir(&disc, &root, &dir, &size));
        std::string names;
        nc_disc_dir_each(dir, size, [](void *user, const NcXdvdfsEntry *e) {
            *(std::string *)user += std::string(nc_xdvdfs_name(e), e->name_len) + " ";
            return false;
        }, &names);
        free(dir);
        EXPECT_EQ(names.find("readme.txt"), std::string::npos) << names;
        EXPECT_NE(names.find("media"), std::string::npos) << names;   // the rest of the folder stays
        ASSERT_TRUE(nc_disc_find(&disc, "mod0.bin", &f));
        EXPECT_EQ(read(f), "MOD FILE ZERO");   // the overlay's own entries still read
        static size_t s_n;
        g_posing_overlays[s_n++ % 3] = disc.overlay;
        disc.overlay = nullptr;
    }

    nc_disc_close(&disc);
    std::string path = copy_image("plain.iso", "posing-root.iso");
    // A root sector in the overlay range is refused by the open itself, while a root merely past
    // the image's end opens and fails at lookup.
    patch32(path, 0x10000 + 0x14, NC_DISC_OVERLAY_SECTOR);
    EXPECT_FALSE(open_image(path));
}

TEST_F(DiscOverlay, LaterFileWinsAndFoldersAreAdded)
{
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "Media/Intro.xmv", host("a", "first").c_str()));
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "media\\intro.XMV", host("b", "second").c_str()));
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "//new\\\\sub/a.bin", host("c", "abc").c_str()));
    nc_disc_overlay_seal(&disc);
    NcDiscFile f;
    ASSERT_TRUE(nc_disc_find(&disc, "MEDIA\\INTRO.XMV", &f));
    EXPECT_EQ(read(f), "second");
    EXPECT_EQ(children("media"), std::vector<std::string>{"intro.XMV:6"});
    EXPECT_EQ(children("new"), std::vector<std::string>{"sub/:0"});
    EXPECT_EQ(children("new/sub/"), std::vector<std::string>{"a.bin:3"});
    // media isn't listed at the root since the disc already has that folder; new is listed because
    // the overlay brought it in.
    EXPECT_EQ(children(""), std::vector<std::string>{"new/:0"});
    ASSERT_TRUE(nc_disc_find(&disc, "new\\sub\\a.bin", &f));
    EXPECT_EQ(read(f), "abc");
    ASSERT_TRUE(nc_disc_find(&disc, "new", &f));
    EXPECT_EQ(f.attr, NC_DISC_ATTR_DIR);
    EXPECT_EQ(f.size, 0u);
}

// A file and a folder for one path: the file stays, whichever came first.
TEST_F(DiscOverlay, FileBeatsFolder)
{
    std::string h = host("h", "file");
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "x\\y.bin", h.c_str()));   // adds the folder x
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "X", h.c_str()));
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "z", h.c_str()));
    ASSERT_TRUE(nc_disc_overlay_file(&disc, "z\\w.bin", h.c_str()));   // adds the folder z after the file
    nc_disc_overlay_seal(&disc);
    NcDiscFile f;
    for (const char *p : {"x", "z"}) {
        ASSERT_TRUE(nc_disc_find(&disc, p, &f)) << p;
        EXPECT_EQ(f.attr, NC_DISC_ATTR_FILE) << p;
        EXPECT_EQ(read(f), "file") << p;
    }
}

TEST_F(DiscOverlay, Refusals)
{
    std::string ok = host("ok", "x");
    std::string folder = at("tree");
    struct Case {
        const char *what;
        std::string disc_path, host_path;
    };
    // The last row is 200 + 1 + 60 = 261 characters. No component of it is over 255, so the limit
    // applies to the whole path.
    const Case cases[] = {
        {"a folder", "a.bin", folder},
        {"a missing host file", "a.bin", at("nothere")},
        {"an empty disc path", "\\/\\", ok},
        {"a path longer than 255", std::string(200, 'a') + "\\" + std::string(60, 'b'), ok},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(nc_disc_overlay_file(&disc, c.disc_path.c_str(), c.host_path.c_str())) << c.what;
    // 255 characters and trailing separators are fine.
    EXPECT_TRUE(nc_disc_overlay_file(&disc, (std::string(255, 'c') + "\\\\").c_str(), ok.c_str()));
    // Below a disc file: taken, but no folder shadows the file.
    EXPECT_TRUE(nc_disc_overlay_file(&disc, "readme.txt\\x.bin", ok.c_str()));
    nc_disc_overlay_seal(&disc);
    NcDiscFile f;
    ASSERT_TRUE(nc_disc_find(&disc, "readme.txt", &f));
    EXPECT_LT(f.sector, NC_DISC_OVERLAY_SECTOR);
    ASSERT_TRUE(nc_disc_find(&disc, std::string(255, 'C').c_str(), &f));
    // A lookup longer than any key never matches a cut-off key.
    EXPECT_FALSE(nc_disc_find(&disc, (std::string(255, 'c') + "d").c_str(), &f));
}

TEST_F(DiscOverlay, BytePatches)
{
    NcDiscFile f;
    ASSERT_TRUE(nc_disc_find(&disc, "readme.txt", &f));
    std::string orig = read(f);
    EXPECT_TRUE(nc_disc_overlay_patch(&disc, "readme.txt", 10, "AAAAA", 5));
    EXPECT_TRUE(nc_disc_overlay_patch(&disc, "README.TXT", 12, "BBBBB", 5));
    EXPECT_FALSE(nc_disc_overlay_patch(&disc, "readme.txt", 96, "CCCCC", 5));   // past the end
    EXPECT_FALSE(nc_disc_overlay_patch(&disc, "readme.txt", 0, "C", 0));
    EXPECT_FALSE(nc_disc_overlay_patch(&disc, "media", 0, "C", 1));
    EXPECT_FALSE(nc_disc_overlay_patch(&disc, "nothere", 0, "C", 1));
    // The offset plus 5 wraps to 3 in 64 bits, so a bare check of the sum against the size would
    // accept it.
    EXPECT_FALSE(nc_disc_overlay_patch(&disc, "readme.txt", UINT64_MAX - 1, "CCCCC", 5));
    std::string want = orig;
    // Later patches win where they overlap: A covers 10 to 14 and B 12 to 16, which leaves A at 10
    // and 11 and B at 12 to 16.
    want.replace(10, 7, "AABBBBB");
    EXPECT_EQ(read(f), want);
    EXPECT_EQ(read(f, false), orig);   // the kernel's reads see the disc's own bytes
    char mid[3];
    // Starts inside the first patch and ends inside the second, so a patch must be clipped to the
    // range that is read.
    ASSERT_TRUE(nc_disc_read(&disc, &f, 11, mid, 3));
    EXPECT_EQ(std::string(mid, 3), "ABB");
}

// ---- the tool

TEST(Mkxdvdfs, RefusesBadInput)
{
    TempDir tmp;
    std::string in = tmp.path + "/in", out = tmp.path + "/out.iso";
    mkdir(in.c_str(), 0755);
    struct Case {
        const char *what;
        void (*setup)(const std::string &in);
        std::vector<std::string> flags;
        bool out_inside;
    };
    static const Case cases[] = {
        {"names that differ only in case", [](const std::string &d) {
             write_file(d + "/A.txt", {1});
             write_file(d + "/a.txt", {2});
         }, {}, false},
        {"a backslash in a name", [](const std::string &d) { write_file(d + "/a\\b", {1}); }, {}, false},
        {"a symbolic link to a folder", [](const std::string &d) {
             mkdir((d + "/real").c_str(), 0755);
             EXPECT_EQ(symlink("real", (d + "/alias").c_str()), 0);
         }, {}, false},
        {"a folder table past 16-bit links", [](const std::string &d) {
             // Each name is 4 + 251 = 255 bytes, so an entry takes 14 + 255 = 269, rounded to 272.
             // A thousand make 272000 bytes, beyond the 65535 * 4 = 262140 that a link can
             // address.
             for (int i = 0; i < 1000; i++) {
                 char n[8];
                 snprintf(n, sizeof n, "%04d", i);
                 write_file(d + "/" + n + std::string(251, 'n'), {});
             }
         }, {}, false},
        {"an offset no reader probes", [](const std::string &) {}, {"--volume-offset", "10000"}, false},
        {"an offset that is no number", [](const std::string &) {}, {"--volume-offset", "zz"}, false},
        {"an unknown option", [](const std::string &) {}, {"--fast"}, false},
        {"the output inside the folder", [](const std::string &) {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nftw(in.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        mkdir(in.c_str(), 0755);
        c.setup(in);
        std::vector<std::string> args = c.flags;
        args.push_back(in);
        args.push_back(c.out_inside ? in + "/x.iso" : out);
        std::string err;
        EXPECT_NE(mkxdvdfs(args, &err), 0);
        // rfind with position 0 tests for a prefix: the failure must come with the tool's own
        // message and not from a crash.
        EXPECT_EQ(err.rfind("mkxdvdfs: ", 0), 0u) << err;
        EXPECT_NE(access(out.c_str(), F_OK), 0);
        EXPECT_NE(access((in + "/x.iso").c_str(), F_OK), 0);
    }
    // Missing or non-folder input, and a wrong argument count.
    EXPECT_NE(mkxdvdfs({tmp.path + "/nothere", out}), 0);
    EXPECT_NE(mkxdvdfs({out + "x", out}), 0);
    EXPECT_NE(mkxdvdfs({in}), 0);
    // Nothing but the input folder is left: no temporary image either.
    std::vector<std::string> left;
    DIR *d = opendir(tmp.path.c_str());
    ASSERT_NE(d, nullptr);
    for (struct dirent *e; (e = readdir(d));)
        if (e->d_name[0] != '.')
            left.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{"in"});
}

// An empty folder packs into an image whose root lists nothing.
TEST(Mkxdvdfs, EmptyFolder)
{
    TempDir tmp;
    std::string in = tmp.path + "/in", out = tmp.path + "/e.iso";
    mkdir(in.c_str(), 0755);
    ASSERT_EQ(mkxdvdfs({"--trim", in, out}), 0);
    NcDisc disc;
    ASSERT_TRUE(nc_disc_open(&disc, nc_open(out.c_str(), O_RDONLY)));
    NcDiscFile root, f;
    ASSERT_TRUE(nc_disc_find(&disc, "", &root));
    // An empty root still takes a whole sector.
    EXPECT_EQ(root.size, NC_DISC_SECTOR);
    EXPECT_FALSE(nc_disc_find(&disc, "x", &f));
    nc_disc_close(&disc);
}

// The image the build made with ombrix_xdvdfs_image holds the fixture folder.
TEST(Mkxdvdfs, BuildTimeImage)
{
    NcDisc disc;
    ASSERT_TRUE(nc_disc_open(&disc, nc_open(DISC_FIXTURE_IMAGE, O_RDONLY)));
    for (const char *rel : {"readme.txt", "Media/intro.txt"}) {
        std::vector<uint8_t> want = host_read<std::vector<uint8_t>>(std::string(DISC_FIXTURE_DIR) + "/" + rel);
        NcDiscFile f;
        ASSERT_TRUE(nc_disc_find(&disc, rel, &f)) << rel;
        std::vector<uint8_t> got(f.size);
        ASSERT_TRUE(nc_disc_read(&disc, &f, 0, got.data(), f.size));
        EXPECT_TRUE(got == want) << rel;
    }
    nc_disc_close(&disc);
}
