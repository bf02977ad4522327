// The free-run index against a plain scan of the page bytes: random claims and frees, with now and then
// bytes written behind the index's back, must leave best fit and the free count exactly as a scan finds
// them.
#include "native/core/vm_runs.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

// Best fit by scanning: the smallest run that holds the pages, the highest among equal ones.
static bool scan_best(const std::vector<uint8_t> &a, uint32_t pages, uint32_t *first, uint32_t *len)
{
    uint32_t best_len = 0;
    for (uint32_t p = 0; p < a.size();) {
        if (a[p]) {
            p++;
            continue;
        }
        uint32_t s = p;
        while (p < a.size() && !a[p])
            p++;
        if (p - s >= pages && (best_len == 0 || p - s <= best_len)) {
            *first = s;
            best_len = p - s;
        }
    }
    *len = best_len;
    return best_len != 0;
}

static void expect_same(const std::vector<uint8_t> &a, uint32_t step)
{
    nc_vm_runs_sync(a.data());
    uint32_t free_pages = 0;
    for (uint8_t b : a)
        free_pages += !b;
    ASSERT_EQ(nc_vm_runs_free(), free_pages) << "step " << step;
    for (uint32_t pages : {1u, 2u, 3u, 7u, 63u, 64u, 65u, 200u, 5000u}) {
        uint32_t f0 = 0, l0 = 0, f1 = 0, l1 = 0;
        bool found = scan_best(a, pages, &f0, &l0);
        ASSERT_EQ(nc_vm_runs_best(pages, &f1, &l1), found) << "step " << step << ", " << pages << " pages";
        if (found) {
            ASSERT_EQ(f1, f0) << "step " << step << ", " << pages << " pages";
            ASSERT_EQ(l1, l0) << "step " << step << ", " << pages << " pages";
        }
    }
}

TEST(VmRuns, BestFitAndFreeCountMatchAScan)
{
    // 8200 pages: the bitsets' last words are partly used, and runs past 64 pages exist.
    for (uint32_t pages : {8200u, 64u, 1u}) {
        SCOPED_TRACE(pages);
        std::vector<uint8_t> a(pages, 0);
        ASSERT_TRUE(nc_vm_runs_init(pages));
        std::mt19937 rng(pages);
        for (uint32_t step = 0; step < 3000; step++) {
            uint32_t p = rng() % pages;
            uint32_t max = rng() % 4 == 0 ? 300 : 8;
            uint32_t n = 1 + rng() % max;
            n = n < pages - p ? n : pages - p;
            bool used = rng() % 2;
            if (rng() % 50 == 0) {
                for (uint32_t i = 0; i < n; i++)   // written directly, as a savestate load does
                    a[p + i] = used;
            } else {
                nc_vm_runs_set(a.data(), p, n, used);
            }
            if (step % 7 == 0)
                expect_same(a, step);
        }
        expect_same(a, 3000);
    }
}
