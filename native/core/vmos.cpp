// The guest window on Linux: [0x10000, 4 GiB) reserved PROT_NONE at start-up, a PROT_NONE guard over
// [4 GiB, 8 GiB) so that a 32-bit address plus a length past 2^32 faults, RAM as one memfd, and views
// mapped MAP_SHARED|MAP_FIXED at the guest address with the physical offset. A fixed mapping replaces
// what was there in one step, so no other allocation can take a range between unmap and map.
#include "native/core/vmos.h"

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/vm.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

static const char k_tag[] = "Morvo-native";

#define WINDOW_LOW 0x10000ull          // vm.mmap_min_addr: nothing can be mapped below
#define WINDOW_END 0x100000000ull      // 4 GiB
#define GUARD_END 0x200000000ull       // 8 GiB: the largest 32-bit address plus the largest 32-bit length
#define RAM_WINDOW_END 0x88000000ull   // guest RAM at 0x80000000 for the larger console
#define PROTECT_LOG_MAX 8              // protection failures logged per process
#define ZERO_PAGEMAP 512               // page-table entries read per call when zeroing: 4 KiB of stack
#define ZERO_CHUNK 0x10000             // bytes of zeros written per call
#define COPY_PAGES 64                  // pages read per call when copying inside RAM: a 256 KiB buffer

// One reserved range of the window, keyed by its first page.
struct Region {
    uint32_t pages;    // length in 4 KiB pages
    uint8_t view;      // 1 = a view of RAM is mapped here; 0 = bare reservation
    uint32_t offset;   // physical address of the first page when view is 1
};

static std::shared_mutex g_lock;                               // exclusive: init, map, unmap; shared: protect
static std::map<uint32_t, Region> g_regions;                   // first page -> region
static std::vector<std::pair<uint32_t, uint32_t>> g_reserved;  // page ranges [first, end) reserved at start-up
static bool g_guarded;                                         // the guard above 4 GiB is in place
static int g_memfd = -1;                                       // the RAM object
static uint32_t g_ram_size;                                    // its size in bytes
static uint8_t *g_ram_view;                                    // its view outside the window
static std::atomic<uint32_t> g_protect_logged;                 // protection failures logged
static uint8_t *g_copy_buf;                                    // COPY_PAGES pages; copies run on the guest-CPU thread
static int g_pagemap = -1;                                     // /proc/self/pagemap; -1 = unreadable

static void *host(uint64_t a)
{
    return (void *)(uintptr_t)a;
}

// Lays a bare reservation over [a, a + len): inaccessible, nothing committed.
static bool lay_back(uint64_t a, uint64_t len)
{
    void *p = nc_mmap(host(a), len, PROT_NONE, MAP_FIXED | MAP_NORESERVE | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == host(a);
}

static bool reserve(uint64_t a, uint64_t end)
{
    void *p = nc_mmap(host(a), end - a, PROT_NONE,
                      MAP_FIXED_NOREPLACE | MAP_NORESERVE | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == host(a))
        return true;
    int err = p == MAP_FAILED ? errno : EEXIST;
    if (p != MAP_FAILED)   // a kernel without MAP_FIXED_NOREPLACE took the address as a hint
        munmap(p, end - a);
    nc_log(k_tag, "vm: reserving %08llx-%08llx failed: %lu", (unsigned long long)a, (unsigned long long)end,
           (unsigned long)err);
    return false;
}

// Host mappings that overlap [0, GUARD_END), in address order.
static bool host_ranges(std::vector<std::pair<uint64_t, uint64_t>> *out)
{
    int fd = nc_open("/proc/self/maps", O_RDONLY);
    if (fd < 0) {
        nc_log(k_tag, "vm: reading /proc/self/maps failed: %lu", (unsigned long)errno);
        return false;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = nc_pread(fd, buf, sizeof buf, text.size())) > 0)
        text.append(buf, (size_t)n);
    nc_close(fd);
    const char *p = text.c_str();
    while (*p) {
        char *e;
        uint64_t start = strtoull(p, &e, 16);
        uint64_t end = *e == '-' ? strtoull(e + 1, &e, 16) : 0;
        if (start < GUARD_END && end > start)
            out->emplace_back(start, end);
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return true;
}

// Reserves every free part of [WINDOW_LOW, WINDOW_END) and the guard. On failure nothing stays reserved.
static bool reserve_window()
{
    std::vector<std::pair<uint64_t, uint64_t>> used;
    if (!host_ranges(&used))
        return false;
    std::vector<std::pair<uint64_t, uint64_t>> made;
    bool ok = true;
    uint64_t at = WINDOW_LOW;
    for (size_t i = 0; ok && i < used.size() && used[i].first < WINDOW_END; i++) {
        uint64_t start = used[i].first;
        uint64_t end = used[i].second;
        if (end <= at)
            continue;
        if (start > at) {
            ok = reserve(at, start);
            if (ok)
                made.emplace_back(at, start);
        }
        if (ok && start < RAM_WINDOW_END && end > NC_VM_FIXED_LOW) {
            nc_log(k_tag, "vm: host memory at %08llx-%08llx, inside the guest's RAM window",
                   (unsigned long long)start, (unsigned long long)end);
            ok = false;
        }
        at = end;
    }
    if (ok && at < WINDOW_END) {
        ok = reserve(at, WINDOW_END);
        if (ok)
            made.emplace_back(at, WINDOW_END);
    }
    if (ok)
        ok = reserve(WINDOW_END, GUARD_END);
    if (!ok) {
        for (auto &r : made)
            nc_munmap(host(r.first), r.second - r.first);
        return false;
    }
    g_guarded = true;
    uint64_t bytes = 0;
    for (auto &r : made) {
        g_reserved.emplace_back((uint32_t)(r.first / NC_VM_PAGE), (uint32_t)(r.second / NC_VM_PAGE));
        bytes += r.second - r.first;
    }
    nc_log(k_tag, "vm: %llu MiB of the low 4 GiB reserved for the guest (%u ranges)",
           (unsigned long long)(bytes >> 20), (unsigned)made.size());
    return true;
}

static bool make_ram(uint32_t ram_size)
{
    if (g_ram_view) {
        nc_munmap(g_ram_view, g_ram_size);
        g_ram_view = nullptr;
    }
    if (g_memfd >= 0) {
        nc_close(g_memfd);
        g_memfd = -1;
    }
    int fd = memfd_create("ombrix-ram", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, ram_size) != 0) {
        nc_log(k_tag, "vm: guest RAM section failed: %lu", (unsigned long)errno);
        if (fd >= 0)
            nc_close(fd);
        return false;
    }
    void *v = nc_mmap(nullptr, ram_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (v == MAP_FAILED) {
        nc_log(k_tag, "vm: RAM view failed: %lu", (unsigned long)errno);
        nc_close(fd);
        return false;
    }
    g_memfd = fd;
    g_ram_size = ram_size;
    g_ram_view = (uint8_t *)v;
    return true;
}

bool nc_vmos_init(NcVm *vm, uint32_t ram_size)
{
    std::unique_lock lock(g_lock);
    if (!g_guarded) {
        if (!reserve_window())
            return false;
    } else {
        for (auto &r : g_regions) {
            uint64_t a = (uint64_t)r.first * NC_VM_PAGE;
            if (r.second.view && !lay_back(a, (uint64_t)r.second.pages * NC_VM_PAGE)) {
                nc_log(k_tag, "vm: unmapping the view at %08x failed: %lu", (unsigned)a, (unsigned long)errno);
                return false;
            }
        }
    }
    if (g_pagemap < 0)
        g_pagemap = nc_open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    g_regions.clear();
    for (auto &r : g_reserved)
        g_regions[r.first] = Region{r.second - r.first, 0, 0};
    if (!make_ram(ram_size))
        return false;
    vm->base = nullptr;
    vm->wrap_base = 0;
    vm->wrap_size = WINDOW_END;
    vm->ram_view = g_ram_view;
    return true;
}

// Makes page a region boundary. Linux views split by themselves, so only the table changes.
static void split(uint32_t page)
{
    auto it = g_regions.upper_bound(page);
    if (it == g_regions.begin())
        return;
    --it;
    Region &r = it->second;
    uint32_t start = it->first;
    if (start == page || page >= start + r.pages)
        return;
    Region tail{start + r.pages - page, r.view, r.view ? r.offset + (page - start) * NC_VM_PAGE : 0};
    r.pages = page - start;
    g_regions[page] = tail;
}

// First page of [first, end) that no region holds, or end.
static uint32_t uncovered(uint32_t first, uint32_t end)
{
    uint32_t at = first;
    auto it = g_regions.upper_bound(first);
    if (it != g_regions.begin())
        --it;
    for (; it != g_regions.end() && at < end; ++it) {
        if (it->first > at)
            return at;
        uint32_t rend = it->first + it->second.pages;
        if (rend > at)
            at = rend;
    }
    return at < end ? at : end;
}

// Replaces the regions inside [first, end) by one. The caller has checked that the range is covered.
static void set_range(uint32_t first, uint32_t end, uint8_t view, uint32_t offset)
{
    split(first);
    if (end < NC_VM_PAGES_4G)
        split(end);
    g_regions.erase(g_regions.lower_bound(first), g_regions.lower_bound(end));
    g_regions[first] = Region{end - first, view, view ? offset : 0};
}

static bool range_ok(uint32_t va, uint64_t len)
{
    return (va % NC_VM_PAGE) == 0 && (len % NC_VM_PAGE) == 0 && va + len <= WINDOW_END;
}

bool nc_vmos_map(NcVm *, uint32_t va, uint32_t pa, uint32_t len)
{
    if (!range_ok(va, len) || (pa % NC_VM_PAGE) != 0 || (uint64_t)pa + len > g_ram_size)
        return false;
    if (len == 0)
        return true;
    std::unique_lock lock(g_lock);
    uint32_t first = va / NC_VM_PAGE;
    uint32_t end = first + len / NC_VM_PAGE;
    uint32_t hole = uncovered(first, end);
    if (hole != end) {
        nc_log(k_tag, "vm: %08x is outside the guest's reservation", (unsigned)(hole * NC_VM_PAGE));
        return false;
    }
    void *p = nc_mmap(host(va), len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, g_memfd, pa);
    if (p != host(va)) {
        nc_log(k_tag, "vm: view at %08x (pa %08x, %u pages) failed: %lu", (unsigned)va, (unsigned)pa,
               (unsigned)(len / NC_VM_PAGE), (unsigned long)errno);
        // A failed fixed mapping may have taken the old views away: close the hole at once.
        lay_back(va, len);
        set_range(first, end, 0, 0);
        return false;
    }
    set_range(first, end, 1, pa);
    return true;
}

bool nc_vmos_unmap(NcVm *, uint32_t va, uint32_t len)
{
    if (!range_ok(va, len))
        return false;
    if (len == 0)
        return true;
    std::unique_lock lock(g_lock);
    uint32_t first = va / NC_VM_PAGE;
    uint32_t end = first + len / NC_VM_PAGE;
    split(first);
    if (end < NC_VM_PAGES_4G)
        split(end);
    for (auto it = g_regions.lower_bound(first); it != g_regions.end() && it->first < end; ++it) {
        Region &r = it->second;
        if (!r.view)
            continue;
        uint64_t a = (uint64_t)it->first * NC_VM_PAGE;
        if (!lay_back(a, (uint64_t)r.pages * NC_VM_PAGE)) {
            nc_log(k_tag, "vm: unmapping the view at %08x failed: %lu", (unsigned)a, (unsigned long)errno);
            return false;
        }
        r.view = 0;
        r.offset = 0;
    }
    return true;
}

// Writes the k pages of buf, which hold the sources of m[0..k), to their destinations, which run up (or,
// with down, down) by one page. False when the host refused.
static bool write_run(const NcPageMove *m, const uint8_t *buf, uint32_t k, bool down)
{
    struct iovec iov[COPY_PAGES];
    for (uint32_t j = 0; j < k; j++)
        iov[j] = {(void *)(buf + (size_t)(down ? k - 1 - j : j) * NC_VM_PAGE), NC_VM_PAGE};
    uint32_t low = down ? m[k - 1].dst : m[0].dst;
    return pwritev(g_memfd, iov, (int)k, (off_t)low * NC_VM_PAGE) == (ssize_t)k * NC_VM_PAGE;
}

// Copies one page through the view that is never protected: the host refused the calls above.
static void copy_by_view(const NcPageMove &m)
{
    memcpy(g_ram_view + (size_t)m.dst * NC_VM_PAGE, g_ram_view + (size_t)m.src * NC_VM_PAGE, NC_VM_PAGE);
}

void nc_vmos_copy(NcVm *, const NcPageMove *m, uint32_t n)
{
    if (!g_copy_buf)
        g_copy_buf = (uint8_t *)malloc((size_t)COPY_PAGES * NC_VM_PAGE);
    uint8_t *buf = g_copy_buf;
    uint32_t pages = g_ram_size / NC_VM_PAGE;
    for (uint32_t i = 0, k; i < n; i += k) {
        for (k = 1; i + k < n && k < COPY_PAGES && m[i + k].src == m[i].src + k; k++) {
        }
        bool inside = m[i].src + k <= pages;
        for (uint32_t j = i; j < i + k; j++)
            inside = inside && m[j].dst < pages;
        if (!inside)
            continue;
        size_t bytes = (size_t)k * NC_VM_PAGE;
        bool ok = buf && nc_pread(g_memfd, buf, bytes, (uint64_t)m[i].src * NC_VM_PAGE) == (ssize_t)bytes;
        for (uint32_t j = i, r; j < i + k; j += r) {
            bool down = j + 1 < i + k && m[j + 1].dst + 1 == m[j].dst;
            for (r = 1; j + r < i + k && m[j + r].dst == (down ? m[j].dst - r : m[j].dst + r); r++) {
            }
            if (!ok || !write_run(m + j, buf + (size_t)(j - i) * NC_VM_PAGE, r, down))
                for (uint32_t x = j; x < j + r; x++)
                    copy_by_view(m[x]);
        }
    }
}

// Calls fn(a, b) for each part [a, b) of [lo, hi) that a mapped view covers. The caller holds g_lock.
template <typename F> static void each_view(uint64_t lo, uint64_t hi, F fn)
{
    auto it = g_regions.upper_bound((uint32_t)(lo / NC_VM_PAGE));
    if (it != g_regions.begin())
        --it;
    for (; it != g_regions.end() && (uint64_t)it->first * NC_VM_PAGE < hi; ++it) {
        uint64_t rs = (uint64_t)it->first * NC_VM_PAGE;
        uint64_t re = rs + (uint64_t)it->second.pages * NC_VM_PAGE;
        if (it->second.view && re > lo)
            fn(rs > lo ? rs : lo, re < hi ? re : hi);
    }
}

void nc_vmos_drop(NcVm *, uint32_t va, uint32_t len)
{
    std::shared_lock lock(g_lock);
    each_view(va, (uint64_t)va + len, [](uint64_t a, uint64_t b) {
        madvise(host(a), b - a, MADV_DONTNEED);   // shared views: the data stays in RAM
    });
}

static const uint8_t k_zero[ZERO_CHUNK] = {};   // the source of zeroing inside the memory object

// Zeroes RAM inside the memory object; false when the host refused.
static bool zero_object(uint32_t pa, uint32_t len)
{
    for (uint32_t done = 0; done < len;) {
        uint32_t n = len - done < ZERO_CHUNK ? len - done : ZERO_CHUNK;
        if (nc_pwrite(g_memfd, k_zero, n, (uint64_t)pa + done) != (ssize_t)n)
            return false;
        done += n;
    }
    return true;
}

void nc_vmos_zero(NcVm *, uint32_t pa, uint32_t len)
{
    if ((uint64_t)pa + len > g_ram_size)
        return;
    uint64_t entries[ZERO_PAGEMAP];
    uint32_t pages = len / NC_VM_PAGE;
    for (uint32_t i = 0; i < pages;) {
        uint32_t n = pages - i < ZERO_PAGEMAP ? pages - i : ZERO_PAGEMAP;
        uint64_t view = NC_VM_FIXED_LOW + (uint64_t)pa + (uint64_t)i * NC_VM_PAGE;
        size_t bytes = n * sizeof entries[0];
        bool known = g_pagemap >= 0 && nc_pread(g_pagemap, entries, bytes, view / NC_VM_PAGE * 8) == (ssize_t)bytes;
        for (uint32_t j = 0; j < n;) {
            bool present = !known || (entries[j] >> 63);
            uint32_t k = j + 1;
            while (k < n && (!known || (entries[k] >> 63)) == present)
                k++;
            uint64_t a = view + (uint64_t)j * NC_VM_PAGE;
            uint32_t run = (k - j) * NC_VM_PAGE;
            if (present || !zero_object((uint32_t)(a - NC_VM_FIXED_LOW), run))
                memset(host(a), 0, run);
            j = k;
        }
        i += n;
    }
}

int nc_vmos_protect(NcVm *, uint32_t va, uint32_t len, int prot)
{
    int host_prot = (prot & NC_VMOS_WRITE) ? PROT_READ | PROT_WRITE : (prot & NC_VMOS_READ) ? PROT_READ : PROT_NONE;
    uint64_t lo = va & ~(uint64_t)(NC_VM_PAGE - 1);
    uint64_t hi = ((uint64_t)va + len + NC_VM_PAGE - 1) & ~(uint64_t)(NC_VM_PAGE - 1);
    if (hi > WINDOW_END)
        hi = WINDOW_END;
    int err = 0;
    std::shared_lock lock(g_lock);
    each_view(lo, hi, [&](uint64_t a, uint64_t b) {
        if (nc_mprotect(host(a), b - a, host_prot) != 0) {
            int e = errno;
            if (err == 0)
                err = e;
            if (g_protect_logged.fetch_add(1, std::memory_order_relaxed) < PROTECT_LOG_MAX)
                nc_log(k_tag, "vm: protecting %08x+%x failed: %lu", (unsigned)a, (unsigned)(b - a), (unsigned long)e);
        }
    });
    if (err == 0)
        return 0;
    errno = err;
    return -1;
}

bool nc_vmos_ram_data(uint32_t pa, uint32_t len)
{
    if (g_memfd < 0)
        return true;
    off_t at = lseek(g_memfd, pa, SEEK_DATA);
    // No data from pa on (ENXIO), or the first data lies past the range: all hole, reads as zeros.
    if (at < 0)
        return errno != ENXIO;
    return (uint64_t)at < (uint64_t)pa + len;
}

bool nc_vmos_ram_zero(uint32_t pa, uint32_t len)
{
    return g_memfd >= 0 && fallocate(g_memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pa, len) == 0;
}
