/*
 * Checks the compatibility layer's memory-mapping calls against a real two-page temporary file and
 * anonymous memory. Protection is probed by writing from a forked child, so an expected fault
 * cannot end the test process. Changes to the file are confirmed by reading it back through its
 * descriptor, apart from any mapping. The host calls sit in a global table that one test replaces,
 * and the fixture restores it after every test.
 */
#include "native/compat/compat.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096

// A two-page file of 'f' bytes, removed at the end.
class CompatMman : public ::testing::Test {
protected:
    char name[64];
    int fd = -1;

    void SetUp() override
    {
        snprintf(name, sizeof name, "/tmp/ombrix-mman-XXXXXX");
        int tmp = mkstemp(name);
        ASSERT_GE(tmp, 0);
        // mkstemp serves only to create a uniquely named file; the descriptor under test has to
        // come from nc_open.
        close(tmp);
        fd = nc_open(name, O_RDWR);
        ASSERT_GE(fd, 0);
        char buf[2 * PAGE];
        memset(buf, 'f', sizeof buf);
        // The file must really fill both pages, since touching a mapped page wholly past the end
        // of a file raises SIGBUS.
        ASSERT_EQ(nc_pwrite(fd, buf, sizeof buf, 0), (ssize_t)sizeof buf);
    }

    void TearDown() override
    {
        // Comes first so that the cleanup and later tests use the real host calls, even when a
        // test stopped early with replacements in place.
        nc_host_calls_reset();
        nc_close(fd);
        unlink(name);
    }

    char file_byte(uint64_t at) const
    {
        // Stays 0 when nothing could be read, which differs from every file byte the tests expect.
        char c = 0;
        nc_pread(fd, &c, 1, at);
        return c;
    }
};

// Writes one byte at p in a child process; true when the write faulted.
static bool write_faults(volatile char *p)
{
    // The child inherits the mappings: its write to a shared one reaches the file, while its write
    // to a private one stays in the child.
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa = {};
        // Exit code 42 marks a fault. _exit may be called from a signal handler and skips the test
        // framework's exit handling in the child.
        sa.sa_handler = [](int) { _exit(42); };
        sigaction(SIGSEGV, &sa, nullptr);
        sigaction(SIGBUS, &sa, nullptr);
        *p = 'w';
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

TEST_F(CompatMman, FileMappingsKeepTheirProtectionAndPrivacy)
{
    char *ro = (char *)nc_mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(ro, MAP_FAILED);
    EXPECT_EQ(ro[PAGE + 5], 'f');
    EXPECT_TRUE(write_faults(ro));
    // Unlocks the first page alone; the second remains read-only.
    ASSERT_EQ(nc_mprotect(ro, PAGE, PROT_READ | PROT_WRITE), 0);
    EXPECT_FALSE(write_faults(ro));
    EXPECT_EQ(file_byte(0), 'w');   // the child's write went through the shared view

    // Private writes never reach the file, not even through msync or unmapping.
    char *priv = (char *)nc_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ASSERT_NE(priv, MAP_FAILED);
    priv[0] = 'p';
    priv[PAGE] = 'p';
    EXPECT_EQ(nc_msync(priv, 2 * PAGE), 0);
    EXPECT_EQ(nc_munmap(priv, 2 * PAGE), 0);
    EXPECT_EQ(file_byte(0), 'w');
    EXPECT_EQ(file_byte(PAGE), 'f');

    // Shared writes do, from an offset into the file.
    char *shared = (char *)nc_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, PAGE);
    ASSERT_NE(shared, MAP_FAILED);
    shared[1] = 's';
    EXPECT_EQ(nc_msync(shared, PAGE), 0);
    EXPECT_EQ(file_byte(PAGE + 1), 's');
    // Byte 1 of a mapping that starts at offset PAGE is the same file byte as PAGE + 1 in the
    // older full view.
    EXPECT_EQ(ro[PAGE + 1], 's');
    EXPECT_EQ(nc_munmap(shared, PAGE), 0);
    EXPECT_EQ(nc_munmap(ro, 2 * PAGE), 0);
}

TEST_F(CompatMman, AnonymousMemoryAndErrors)
{
    unsigned char *p = (unsigned char *)nc_mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE((void *)p, MAP_FAILED);
    for (int i = 0; i < 4 * PAGE; i++)
        ASSERT_EQ(p[i], 0) << i;
    memset(p, 0xAB, 4 * PAGE);
    // Dropped private pages stay usable and read as zero again.
    EXPECT_EQ(nc_madvise(p, 2 * PAGE, MADV_DONTNEED), 0);
    EXPECT_EQ(p[0], 0);
    // The third page lies outside the dropped range and keeps its fill.
    EXPECT_EQ(p[2 * PAGE], 0xAB);
    EXPECT_EQ(nc_mprotect(p, PAGE, PROT_NONE), 0);
    EXPECT_TRUE(write_faults((char *)p));
    EXPECT_EQ(nc_munmap(p, 4 * PAGE), 0);

    errno = 0;
    EXPECT_EQ(nc_mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, -1, 0), MAP_FAILED);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    // The offset is 2^64 - 4096, page-aligned, so alignment is not the reason for the refusal. It
    // does not fit a signed 64-bit file offset, and adding the length wraps to 0.
    EXPECT_EQ(nc_mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, UINT64_MAX - PAGE + 1), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(CompatMman, HostCallsCanBeSwappedAndRestored)
{
    // Lambdas without captures convert to plain function pointers, which lets them stand in for
    // the host calls.
    g_nc_host.mmap = [](void *, size_t, int, int, int, off_t) -> void * {
        errno = ENOMEM;
        return MAP_FAILED;
    };
    g_nc_host.mprotect = [](void *, size_t, int) -> int {
        errno = ENOMEM;   // the map-area limit: callers treat the page as untracked
        return -1;
    };
    errno = 0;
    EXPECT_EQ(nc_mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    // Page-aligned because mprotect works on whole pages. The replacement fails before any
    // protection changes.
    static char page[PAGE] __attribute__((aligned(PAGE)));
    EXPECT_EQ(nc_mprotect(page, PAGE, PROT_READ), -1);
    EXPECT_EQ(errno, ENOMEM);
    nc_host_calls_reset();
    // Success here shows that the reset brought back both calls, not just the mapping one.
    void *p = nc_mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(nc_mprotect(p, PAGE, PROT_READ | PROT_WRITE), 0);
    nc_munmap(p, PAGE);
}
