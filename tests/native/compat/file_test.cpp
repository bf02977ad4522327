/*
 * Runs the nc_ file calls against real files in a scratch directory that each test gets for
 * itself, and checks results, contents and errno. Some expected errors differ from the usual POSIX
 * ones, such as ENOENT for a path that goes through a plain file. The put and get helpers use the
 * nc_ calls too, so the contents compared have passed through the same layer. The failure tests
 * replace function pointers in the global g_nc_host, which outlives a test, so they must be reset
 * before other work relies on them.
 */
#include "native/compat/compat.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// A fresh directory per test, emptied and removed afterwards.
class CompatFile : public ::testing::Test {
protected:
    // Holds the template first; mkdtemp then overwrites the X characters in place with the name it
    // created.
    char dir[64];

    void SetUp() override
    {
        snprintf(dir, sizeof dir, "/tmp/ombrix-compat-XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
    }

    // Restores the host calls first, so that a replaced one cannot reach the next test. The
    // cleaning goes one level deep: a name that unlink refuses is tried as a directory, and rmdir
    // removes that only when it is empty.
    void TearDown() override
    {
        nc_host_calls_reset();
        std::string names[64];
        int n = list(names, 64);
        for (int i = 0; i < n; i++) {
            std::string p = path(names[i].c_str());
            if (unlink(p.c_str()) != 0)
                rmdir(p.c_str());
        }
        rmdir(dir);
    }

    std::string path(const char *name) const { return std::string(dir) + "/" + name; }

    // Stores at most max names and returns how many it stored, leaving out the "." and ".."
    // entries. A directory that cannot be opened counts as empty.
    int list(std::string *names, int max) const
    {
        int n = 0;
        DIR *d = opendir(dir);
        if (!d)
            return 0;
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && n < max)
                names[n++] = e->d_name;
        }
        closedir(d);
        return n;
    }

    // A failed ASSERT in here returns from put alone; the calling test carries on with its next
    // line.
    void put(const char *name, const std::string &data) const
    {
        int fd = nc_open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(nc_pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
        nc_close(fd);
    }

    std::string get(const char *name) const { return read_fd_path(path(name).c_str()); }

    // Reads from offset 0 whatever the descriptor's own position, using the length gathered so far
    // as the next offset. End of file and a read error both end the loop.
    static std::string read_fd(int fd)
    {
        std::string out;
        char buf[65536];
        ssize_t r;
        while ((r = nc_pread(fd, buf, sizeof buf, out.size())) > 0)
            out.append(buf, (size_t)r);
        return out;
    }

    // The marker text lets a test tell a file that cannot be opened from an empty one, which gives
    // "".
    static std::string read_fd_path(const char *p)
    {
        int fd = nc_open(p, O_RDONLY);
        if (fd < 0)
            return "<missing>";
        std::string out = read_fd(fd);
        nc_close(fd);
        return out;
    }
};

TEST_F(CompatFile, CreationModeAndCloseOnExec)
{
    // Fixes the mask so that the expected mode does not depend on the environment: 0666 without
    // 022 is 0644. The mask belongs to the whole process, so it is put back before the first check
    // that could leave the test.
    mode_t old = umask(022);
    // No mode argument even with O_CREAT: the file must not get whatever a register held.
    int fd = nc_open(path("a").c_str(), O_RDWR | O_CREAT);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    nc_close(fd);
    fd = nc_open(path("a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    nc_close(fd);
}

TEST_F(CompatFile, OpenErrors)
{
    put("file", "x");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    struct Case {
        const char *name;
        int flags;
        int err;
    };
    const Case cases[] = {
        {"file", O_RDWR | O_CREAT | O_EXCL, EEXIST},
        {"missing", O_RDONLY, ENOENT},
        {"missing/x", O_RDONLY, ENOENT},
        {"file/x", O_RDONLY, ENOENT},   // a file used as a directory: the path does not exist
        {"file/x", O_RDWR | O_CREAT, ENOENT},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(nc_open(path(c.name).c_str(), c.flags), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // The refused exclusive open must not have emptied the existing file.
    EXPECT_EQ(get("file"), "x");
}

TEST_F(CompatFile, PositionalReadsAndWrites)
{
    int fd = nc_open(path("f").c_str(), O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(nc_pwrite(fd, "hello", 5, 0), 5);
    ASSERT_EQ(nc_pwrite(fd, "XY", 2, 8), 2);   // leaves a hole of zeros
    char buf[16];
    // A read that asks for 16 bytes returns the 10 that exist, with bytes 5 to 7 coming from the
    // hole as zeros.
    EXPECT_EQ(nc_pread(fd, buf, sizeof buf, 0), 10);
    EXPECT_EQ(memcmp(buf, "hello\0\0\0XY", 10), 0);
    EXPECT_EQ(nc_pread(fd, buf, 4, 3), 4);
    EXPECT_EQ(memcmp(buf, "lo\0\0", 4), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);   // the descriptor's position is not used
    EXPECT_EQ(nc_pread(fd, buf, 4, 10), 0);
    EXPECT_EQ(nc_pread(fd, buf, 4, 1000), 0);
    errno = 0;
    // An offset too large for a signed file position must be refused, not turned into -1 or
    // wrapped to another place.
    EXPECT_EQ(nc_pread(fd, buf, 4, UINT64_MAX), -1);
    EXPECT_EQ(errno, EINVAL);
    nc_close(fd);
    errno = 0;
    EXPECT_EQ(nc_pread(fd, buf, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(nc_pwrite(fd, buf, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(CompatFile, RenameReplacesATargetHeldOpen)
{
    put("old", "old contents");
    put("new", "new contents");
    // Opened before the rename, so this descriptor must go on reading the replaced file while the
    // name leads to the new one.
    int held = nc_open(path("old").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(nc_rename(path("new").c_str(), path("old").c_str()), 0);
    EXPECT_EQ(get("old"), "new contents");
    EXPECT_EQ(get("new"), "<missing>");
    EXPECT_EQ(read_fd(held), "old contents");
    nc_close(held);
    errno = 0;
    // The first rename used up the name "new", so the source is missing here.
    EXPECT_EQ(nc_rename(path("new").c_str(), path("other").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(CompatFile, UnlinkRemovesTheNameAtOnce)
{
    put("f", "data");
    int held = nc_open(path("f").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(nc_unlink(path("f").c_str()), 0);
    errno = 0;
    EXPECT_EQ(nc_open(path("f").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_fd(held), "data");   // the open file lives on, unnamed
    put("f", "again");                  // and the name is free for a new file
    EXPECT_EQ(get("f"), "again");
    nc_close(held);

    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    // Unlike POSIX unlink, this call also removes an empty directory; one with entries is refused
    // with EACCES in the table below.
    EXPECT_EQ(nc_unlink(path("empty").c_str()), 0);
    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    put("full/x", "x");
    struct Case {
        const char *name;
        int err;
    };
    const Case cases[] = {{"missing", ENOENT}, {"f/x", ENOENT}, {"missing/x", ENOENT}, {"full", EACCES}};
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(nc_unlink(path(c.name).c_str()), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // Empties the subdirectory, because TearDown can only remove it when nothing is left inside.
    nc_unlink(path("full/x").c_str());
}

TEST_F(CompatFile, TimeStamps)
{
    put("f", "x");
    struct timespec times[2] = {{1000, 5}, {1700000000, 123456789}};
    ASSERT_EQ(nc_utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    // The starting values differ from each other and from the stamp, so the checks below cannot
    // pass on variables that were never written.
    uint64_t a = 1, b = 2;
    ASSERT_EQ(nc_stat_ns(path("f").c_str(), &a, &b), 0);
    EXPECT_EQ(a, 1700000000123456789ull);
    EXPECT_EQ(b, a);
    EXPECT_EQ(nc_stat_ns(path("f").c_str(), nullptr, &b), 0);

    // UTIME_OMIT keeps the modification time; before 1970 reads as 0.
    int fd = nc_open(path("f").c_str(), O_RDWR);
    struct timespec omit[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    ASSERT_EQ(nc_futimens(fd, omit), 0);
    ASSERT_EQ(nc_stat_ns(path("f").c_str(), &a, nullptr), 0);
    EXPECT_EQ(a, 1700000000123456789ull);
    // The modification time is 100 seconds before 1970; the unsigned result must stop at 0 and not
    // wrap to a huge number.
    struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-100, 0}};
    ASSERT_EQ(nc_futimens(fd, before_epoch), 0);
    ASSERT_EQ(nc_stat_ns(path("f").c_str(), &a, nullptr), 0);
    EXPECT_EQ(a, 0u);
    nc_close(fd);

    // Null times: now.
    uint64_t t0 = (uint64_t)time(nullptr) - 2;
    ASSERT_EQ(nc_utimensat(AT_FDCWD, path("f").c_str(), nullptr, 0), 0);
    ASSERT_EQ(nc_stat_ns(path("f").c_str(), &a, nullptr), 0);
    // The two seconds taken off t0 leave room for a file stamp that lags slightly behind time().
    EXPECT_GE(a / 1000000000u, t0);

    errno = 0;
    EXPECT_EQ(nc_stat_ns(path("missing").c_str(), &a, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(nc_utimensat(AT_FDCWD, path("f/x").c_str(), times, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nc_futimens(-1, times), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(CompatFile, StatvfsIn4096ByteBlocks)
{
    struct statvfs host, ours;
    ASSERT_EQ(statvfs(dir, &host), 0);
    ASSERT_EQ(nc_statvfs(dir, &ours), 0);
    EXPECT_EQ(ours.f_bsize, 4096u);
    EXPECT_EQ(ours.f_frsize, 4096u);
    // f_blocks counts units of f_frsize, so the total is rescaled: 1000 blocks of 512 bytes become
    // 125 of 4096. The product is taken in 128 bits to keep it from overflowing. Free space can
    // change between the two calls, so it is only compared with the total.
    EXPECT_EQ(ours.f_blocks, (fsblkcnt_t)((unsigned __int128)host.f_blocks * host.f_frsize / 4096));
    EXPECT_LE(ours.f_bavail, ours.f_blocks);
    errno = 0;
    EXPECT_EQ(nc_statvfs(path("missing").c_str(), &ours), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nc_statvfs(dir, nullptr), -1);
}

TEST_F(CompatFile, AtomicWriteUnderTwoWriters)
{
    struct Shared {
        std::string target;
        std::string versions[2];
        std::atomic<int> writers_done;
        std::atomic<int> failures;
    };
    // Static because pthread_create takes a plain function pointer: the thread's lambda can
    // capture nothing, and receives just its index through the pointer argument.
    static Shared s;
    s.target = path("target");
    // The two versions differ in letter and length, so a torn, mixed or cut-off file matches
    // neither of them.
    s.versions[0] = std::string(100000, 'a');
    s.versions[1] = std::string(30000, 'b') + "end";
    s.writers_done = 0;
    s.failures = 0;
    // The target exists before the writers start, so the reader should never find the name
    // missing, even between two replacements.
    ASSERT_EQ(nc_write_file_atomic(s.target.c_str(), "first", 5), 0);
    pthread_t writers[2];
    for (intptr_t w = 0; w < 2; w++) {
        pthread_create(&writers[w], nullptr, [](void *p) -> void * {
            const std::string &v = s.versions[(intptr_t)p];
            for (int i = 0; i < 60; i++) {
                if (nc_write_file_atomic(s.target.c_str(), v.data(), v.size()) != 0)
                    s.failures++;
            }
            s.writers_done++;
            return nullptr;
        }, (void *)w);
    }
    int reads = 0;
    // Reads for as long as a writer is active, and at least once if both finish before the loop
    // begins.
    while (s.writers_done < 2 || reads == 0) {
        std::string got = read_fd_path(s.target.c_str());
        ASSERT_TRUE(got == "first" || got == s.versions[0] || got == s.versions[1]) << got.size() << " bytes";
        reads++;
    }
    for (pthread_t t : writers)
        pthread_join(t, nullptr);
    EXPECT_EQ(s.failures.load(), 0);
    std::string names[8];
    // After 120 replacements only the target may remain, with no temporary file beside it.
    ASSERT_EQ(list(names, 8), 1);
    EXPECT_EQ(names[0], "target");
}

// Counts calls to the replacement write functions. It sits outside the tests because those
// functions capture nothing, and it has to be zeroed before each use.
static int g_write_calls;

TEST_F(CompatFile, AtomicWriteSurvivesShortAndInterruptedWrites)
{
    g_write_calls = 0;
    g_nc_host.write = [](int fd, const void *buf, size_t n) -> ssize_t {
        // Calls 0, 3, 6 and so on are interrupted and the others take at most 7 bytes, so the 39
        // bytes of data need six successful writes, each resuming where the last one stopped.
        if (g_write_calls++ % 3 == 0) {
            errno = EINTR;
            return -1;
        }
        return write(fd, buf, n < 7 ? n : 7);
    };
    std::string data = "a somewhat longer text than seven bytes";
    ASSERT_EQ(nc_write_file_atomic(path("t").c_str(), data.data(), data.size()), 0);
    EXPECT_EQ(get("t"), data);
    // Null data is accepted when the length is 0 and gives an empty file; with a length of 4 it is
    // refused below.
    ASSERT_EQ(nc_write_file_atomic(path("empty").c_str(), nullptr, 0), 0);
    EXPECT_EQ(get("empty"), "");
    errno = 0;
    EXPECT_EQ(nc_write_file_atomic(path("t").c_str(), nullptr, 4), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(CompatFile, AtomicWriteFailureKeepsTheOldTarget)
{
    ASSERT_EQ(nc_write_file_atomic(path("t").c_str(), "old", 3), 0);
    struct Fault {
        const char *what;
        void (*inject)();
        int err;
    };
    // The first three faults strike while the data is being written, the last one once it is
    // complete. A write that returns 0 has to end as EIO, since retrying it would never finish.
    static const Fault faults[] = {
        {"disk full", [] {
             g_nc_host.write = [](int, const void *, size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
         }, ENOSPC},
        {"full after a part", [] {
             g_write_calls = 0;
             g_nc_host.write = [](int fd, const void *buf, size_t n) -> ssize_t {
                 // The first call really writes half of what it is given and later ones fail, so a
                 // partly filled temporary has to be cleaned up. EDQUOT is expected to come out as
                 // ENOSPC.
                 if (g_write_calls++ > 0) {
                     errno = EDQUOT;
                     return -1;
                 }
                 return write(fd, buf, n / 2);
             };
         }, ENOSPC},
        {"no progress", [] { g_nc_host.write = [](int, const void *, size_t) -> ssize_t { return 0; }; }, EIO},
        {"rename refused", [] {
             g_nc_host.rename = [](const char *, const char *) -> int {
                 errno = EACCES;
                 return -1;
             };
         }, EACCES},
    };
    std::string big(50000, 'n');
    for (const Fault &f : faults) {
        f.inject();
        errno = 0;
        EXPECT_EQ(nc_write_file_atomic(path("t").c_str(), big.data(), big.size()), -1) << f.what;
        EXPECT_EQ(errno, f.err) << f.what;
        // Each fault must start from the real calls: the write that returns 0 would otherwise
        // still be in place when the rename fault is tested.
        nc_host_calls_reset();
        EXPECT_EQ(get("t"), "old") << f.what;
        std::string names[8];
        EXPECT_EQ(list(names, 8), 1) << f.what << ": a temporary was left";
    }
    errno = 0;
    EXPECT_EQ(nc_write_file_atomic(path("missing/t").c_str(), "x", 1), -1);
    EXPECT_EQ(errno, ENOENT);
    // A path that cannot fit in PATH_MAX with its terminator must be refused, not shortened to
    // some other name.
    std::string longname(PATH_MAX, 'x');
    EXPECT_EQ(nc_write_file_atomic(longname.c_str(), "x", 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}
