#include "native/state/cache.h"
#include "native/state/container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A hard-disk root and a states folder of one test.
struct Place {
    std::string root, states;
    explicit Place(const char *name)
    {
        std::string base = testing::TempDir() + "cache-" + std::to_string(getpid()) + "-" + name;
        std::string rm = "rm -rf '" + base + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
        root = base + "/hdd";
        states = base + "/states";
        EXPECT_EQ(system(("mkdir -p '" + root + "/Partition3' '" + root + "/Partition4' '" + states + "'").c_str()), 0);
    }
    std::string state(const char *name) const { return states + "/" + name; }
    std::string blobs() const { return states + "/blobs"; }
};

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every entry under a folder (links as "->target"), relative path -> contents.
void tree(const std::string &dir, const std::string &rel, std::map<std::string, std::string> *out)
{
    DIR *d = opendir((dir + "/" + rel).c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string sub = rel.empty() ? name : rel + "/" + name;
        std::string host = dir + "/" + sub;
        struct stat st;
        lstat(host.c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            char target[512] = {};
            readlink(host.c_str(), target, sizeof target - 1);
            (*out)[sub] = std::string("->") + target;
        } else if (S_ISDIR(st.st_mode)) {
            (*out)[sub + "/"] = "";
            tree(dir, sub, out);
        } else {
            (*out)[sub] = read_file(host);
        }
    }
    closedir(d);
}

std::map<std::string, std::string> tree_of(const std::string &dir)
{
    std::map<std::string, std::string> t;
    tree(dir, "", &t);
    return t;
}

std::vector<uint8_t> save(const Place &p, const char *state, uint32_t mask)
{
    NcBuf buf = {};
    EXPECT_TRUE(nc_cache_save(&buf, p.state(state).c_str(), p.root.c_str(), mask));
    std::vector<uint8_t> out(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    return out;
}

bool load(const Place &p, const char *state, const std::vector<uint8_t> &section)
{
    NcRd rd = nc_rd_make(section.data(), section.size());
    return nc_cache_load(&rd, 1, p.state(state).c_str(), p.root.c_str());
}

std::vector<std::string> blobs_of(const Place &p)
{
    std::vector<std::string> names;
    for (auto &[name, bytes] : tree_of(p.blobs()))
        if (name.size() == 35)
            names.push_back(name);
    return names;
}

std::string big_file()
{
    std::string s(40u << 20, 0);
    uint64_t x = 7;
    for (size_t i = 0; i < s.size(); i += 8) {
        x = x * 6364136223846793005ull + 1;
        // Half compressible: text in one 4 KiB half, noise in the other.
        uint64_t v = (i / 4096) % 2 ? x : 0x2020202065747962ull;
        memcpy(&s[i], &v, 8);
    }
    return s;
}

}  // namespace

TEST(StateCache, CachePartitionsBecomeGzipBlobsAndComeBackByteForByte)
{
    Place p("roundtrip");
    std::string big = big_file();
    write_file(p.root + "/Partition3/big.bin", big);
    EXPECT_EQ(mkdir((p.root + "/Partition4/a").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((p.root + "/Partition4/a/b").c_str(), 0755), 0);
    write_file(p.root + "/Partition4/a/b/small.txt", "small");
    write_file(p.root + "/Partition4/a/same.bin", "small");   // the same contents: one blob
    write_file(p.root + "/Partition4/empty", "");
    write_file(p.root + "/raw-partition0.bin", std::string(600000, 'r'));

    std::vector<uint8_t> first = save(p, "one.qvs", 0x18);
    std::vector<std::string> blobs = blobs_of(p);
    ASSERT_EQ(blobs.size(), 3u);   // big, "small" once, the empty file
    for (const std::string &b : blobs) {
        std::string path = p.blobs() + "/" + b;
        EXPECT_EQ(system(("gzip -t '" + path + "'").c_str()), 0) << b;
    }
    // The 40 MiB blob inflates to the file, through an independent reader.
    std::string out = p.states + "/big.out";
    for (const std::string &b : blobs) {
        std::string path = p.blobs() + "/" + b;
        if (read_file(path).size() > 1000) {
            ASSERT_EQ(system(("gzip -dc '" + path + "' > '" + out + "'").c_str()), 0);
            EXPECT_TRUE(read_file(out) == big);
        } else if (read_file(path).size() == 20) {
            SUCCEED();   // the empty file: header, empty final block, zero trailer
        }
    }

    // Nothing changed: the second save reads nothing and writes no blob.
    std::map<std::string, std::string> before = tree_of(p.blobs());
    struct stat st0, st1;
    stat((p.blobs() + "/" + blobs[0]).c_str(), &st0);
    std::vector<uint8_t> second = save(p, "two.qvs", 0x18);
    EXPECT_EQ(second, first);
    stat((p.blobs() + "/" + blobs[0]).c_str(), &st1);
    EXPECT_EQ(st0.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
    EXPECT_EQ(blobs_of(p), blobs);

    // The drives change; a load makes them as saved again, extra files and folders gone.
    std::map<std::string, std::string> saved3 = tree_of(p.root + "/Partition3");
    std::map<std::string, std::string> saved4 = tree_of(p.root + "/Partition4");
    write_file(p.root + "/Partition3/big.bin", "changed");
    write_file(p.root + "/Partition3/extra", "extra");
    unlink((p.root + "/Partition4/a/b/small.txt").c_str());
    EXPECT_EQ(mkdir((p.root + "/Partition4/newdir").c_str(), 0755), 0);
    write_file(p.root + "/Partition4/newdir/x", "x");
    write_file(p.root + "/raw-partition0.bin", "other");
    ASSERT_TRUE(load(p, "one.qvs", first));
    EXPECT_TRUE(tree_of(p.root + "/Partition3") == saved3);
    EXPECT_EQ(tree_of(p.root + "/Partition4"), saved4);
    EXPECT_EQ(read_file(p.root + "/raw-partition0.bin"), std::string(524288, 'r'));

    // A blob deleted by hand: the load names the file.
    for (const std::string &b : blobs)
        if (read_file(p.blobs() + "/" + b).size() > 1000)
            unlink((p.blobs() + "/" + b).c_str());
    write_file(p.root + "/Partition3/big.bin", "changed again");
    nc_state_fail_clear();
    EXPECT_FALSE(load(p, "one.qvs", first));
    EXPECT_STREQ(nc_state_fail_text(), "the state's copy of the game's cache is missing (big.bin)");
}

TEST(StateCache, CollectionRemovesOnlyBlobsNoStateUses)
{
    Place p("gc");
    write_file(p.root + "/Partition3/kept", "kept contents");
    write_file(p.root + "/Partition3/gone", "contents only the second state has");
    // The collection reads the states' "CACH" sections: each state is a container holding one.
    auto write_state = [&](const char *name) {
        NcStateInfo info = {};
        std::string path = p.state(name);
        NcBuf buf = {};
        EXPECT_TRUE(nc_cache_save(&buf, path.c_str(), p.root.c_str(), 0x8));
        // One section "CACH" in a minimal container.
        static NcBuf s_buf;
        s_buf = buf;
        static const NcStateSection row[] = {
            {"CACH", "CACHE", 1, 1, [](NcBuf *b) { nc_buf_put(b, s_buf.data, s_buf.length); return true; }, nullptr,
             true, nullptr, nullptr},
        };
        EXPECT_EQ(nc_state_write(path.c_str(), &info, row, 1), nullptr);
        nc_buf_free(&buf);
    };
    write_state("a.qvs");
    unlink((p.root + "/Partition3/gone").c_str());
    write_state("b.qvs");
    EXPECT_EQ(blobs_of(p).size(), 2u);
    // Blobs from the last ten minutes stay whatever happens (a save elsewhere may be naming them): these
    // are made an hour old.
    for (const std::string &b : blobs_of(p)) {
        struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        utimensat(AT_FDCWD, (p.blobs() + "/" + b).c_str(), old, 0);
    }

    // Both states use their blobs: nothing goes.
    nc_cache_gc(p.state("b.qvs").c_str());
    EXPECT_EQ(blobs_of(p).size(), 2u);
    // A ".qvs" that is no state stops the collection before it deletes anything.
    unlink(p.state("a.qvs").c_str());
    write_file(p.state("junk.qvs"), "junk");
    nc_cache_gc(p.state("b.qvs").c_str());
    EXPECT_EQ(blobs_of(p).size(), 2u);
    unlink(p.state("junk.qvs").c_str());
    write_file(p.root + "/Partition3/fresh", "a blob just written");
    write_state("c.qvs");
    unlink(p.state("c.qvs").c_str());
    write_file(p.blobs() + "/index.tmp", "not a blob");
    nc_cache_gc(p.state("b.qvs").c_str());
    EXPECT_EQ(blobs_of(p).size(), 2u);   // "kept", and the fresh blob no state names yet
    struct stat st;
    EXPECT_EQ(stat((p.blobs() + "/index").c_str(), &st), 0);
    EXPECT_EQ(stat((p.blobs() + "/index.tmp").c_str(), &st), 0);
}

TEST(StateCache, HostileNamesAndPlantedLinksAreRefused)
{
    Place p("hostile");
    std::string outside = p.states + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/secret", "secret");
    write_file(p.root + "/Partition3/file", "file");
    // A planted link is neither followed on save nor written through on load; the load removes it.
    ASSERT_EQ(symlink(outside.c_str(), (p.root + "/Partition3/link").c_str()), 0);
    std::vector<uint8_t> good = save(p, "s.qvs", 0x8);
    EXPECT_EQ(good.size(), 4u + 16 + 16 + 288);   // partition 0 and 3; one file, no folder
    ASSERT_TRUE(load(p, "s.qvs", good));
    struct stat st;
    EXPECT_NE(lstat((p.root + "/Partition3/link").c_str(), &st), 0);
    EXPECT_EQ(read_file(outside + "/secret"), "secret");

    // Stored names that leave the drive, or are no names at all.
    size_t file_path = 4 + 16 + 16;
    for (const char *bad : {"../escape", "/abs", "a//b", "C:x", "a\\b", "./x", "x/..", "", "ctl\x01"}) {
        SCOPED_TRACE(bad);
        std::vector<uint8_t> b = good;
        memset(&b[file_path], 0, 256);
        memcpy(&b[file_path], bad, strlen(bad));
        nc_state_fail_clear();
        EXPECT_FALSE(load(p, "s.qvs", b));
        EXPECT_STREQ(nc_state_fail_text(), "the state's list of the game's cache is damaged");
    }
    EXPECT_NE(lstat((p.root + "/escape").c_str(), &st), 0);
    // Counts that do not fit in the section are refused before anything is taken.
    std::vector<uint8_t> b = good;
    uint32_t many = 0x01000000;
    memcpy(&b[4 + 16 + 12], &many, 4);
    EXPECT_FALSE(load(p, "s.qvs", b));
}

// What a load would refuse, found before it without touching the drives: a copy the load must write back
// that is gone from the store, or damaged inside (its length still right), names the file; a file the
// drive still holds as saved needs no copy.
TEST(StateCache, TheCheckBeforeALoadFindsMissingAndDamagedCopies)
{
    Place p("check");
    std::string level(300000, 0);
    for (size_t i = 0; i < level.size(); i++)
        level[i] = (char)((i * 2654435761u) >> 13);   // little to compress: any damage shows
    write_file(p.root + "/Partition3/level.bin", level);
    write_file(p.root + "/Partition3/keep.bin", "kept as saved");
    std::vector<uint8_t> section = save(p, "a.qvs", 8);
    auto check = [&] {
        NcRd rd = nc_rd_make(section.data(), section.size());
        nc_state_fail_clear();
        return nc_cache_check(&rd, 1, p.state("a.qvs").c_str(), p.root.c_str());
    };
    EXPECT_TRUE(check());

    write_file(p.root + "/Partition3/level.bin", "moved on");   // the load must write it back
    std::string copy;
    for (const std::string &name : blobs_of(p))
        if (read_file(p.blobs() + "/" + name).size() > 1000)   // the level's, not the small file's
            copy = p.blobs() + "/" + name;
    ASSERT_FALSE(copy.empty());
    std::string whole = read_file(copy);
    std::string damaged = whole;
    damaged[whole.size() / 2] ^= 0x55;
    write_file(copy, damaged);
    EXPECT_FALSE(check());
    EXPECT_STREQ(nc_state_fail_text(), "the state's copy of the game's cache is damaged (level.bin)");
    unlink(copy.c_str());
    EXPECT_FALSE(check());
    EXPECT_STREQ(nc_state_fail_text(), "the state's copy of the game's cache is missing (level.bin)");
    EXPECT_EQ(read_file(p.root + "/Partition3/level.bin"), "moved on");   // the check touched nothing
    write_file(copy, whole);
    EXPECT_TRUE(check());
}
