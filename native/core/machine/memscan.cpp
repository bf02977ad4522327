/*
 * Searches, compares and changes guest RAM on commands read from a debug property, and answers
 * through the log. nc_memscan_poll is the driver: it looks at the property on one call in
 * POLL_EVERY, and a changed value picks the command to run. The commands work on the host's view
 * of RAM and translate to guest addresses for the report. They share one record, g, without a
 * lock, so calls must not overlap. A "diff" needs an earlier snapshot, while "mats" uses one only
 * to count changes.
 */
#include "native/core/machine/memscan.h"

#include "native/compat/compat.h"
#include "native/core/le.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/vm.h"
#include "native/dev/nv2a_vblank.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-native-scan";

#define POLL_EVERY 30          // vertical blanks between property looks
#define REPORT_MAX 300         // lines of one "diff" or "find", runs of one "mats"
#define PEEK_DEFAULT 64
#define PEEK_MAX 4096
#define MAT_BYTES 64
#define STRIDE_MIN 48
#define STRIDE_MAX 1024
#define RUN_MIN 4

static struct {
    uint64_t polls;
    // The whole property value seen last, including what follows a comma. Empty means none seen
    // yet, and the next value is then stored without being run.
    char last[NC_PROP_VALUE_MAX];
    bool mats_next;
    uint32_t mats_word;
    uint8_t *snap;              // a copy of RAM; null until the first "snap"
    uint32_t snap_size;
    uint64_t snap_vblank;
} g;

// Clearing the record also forgets the last value, so the first value seen after a reset is again
// only remembered.
void nc_memscan_reset()
{
    free(g.snap);
    g = {};
}

// The guest address to report for a RAM offset: its page's last guest mapping, else the fixed view.
static uint32_t shown(const NcVm *vm, uint32_t pa)
{
    // A zero entry counts as no recorded mapping. RAM offset 0x12340 is then reported as 80012340.
    uint32_t va = vm->last_va ? vm->last_va[pa / NC_VM_PAGE] : 0;
    return va ? (va & ~(NC_VM_PAGE - 1)) + (pa & (NC_VM_PAGE - 1)) : pa | 0x80000000u;
}

// The RAM offset of a whole mapped span of len bytes at va.
static bool mapped(const NcVm *vm, uint32_t va, uint32_t len, uint32_t *pa)
{
    // Each byte must be present, inside RAM and directly after the one before it in RAM, because
    // callers read the whole span from the single offset returned. A word across two pages passes
    // only if those pages are also neighbours in RAM.
    for (uint32_t i = 0; i < len; i++) {
        uint32_t at = va + i;
        uint32_t pte = vm->page_map[at / NC_VM_PAGE];
        uint64_t p = (uint64_t)(pte & ~(NC_VM_PAGE - 1)) + (at & (NC_VM_PAGE - 1));
        if (!(pte & 1) || p >= vm->ram_size || (i && p != (uint64_t)*pa + i))
            return false;
        if (!i)
            *pa = (uint32_t)p;
    }
    return true;
}

// Address 0 stands for "no word asked for"; an unmapped word logs nothing.
static void log_word(const NcVm *vm, uint32_t va)
{
    uint32_t pa;
    if (va && mapped(vm, va, 4, &pa))
        nc_log(k_tag, "%08x (pa %08x) = %08x at vblank %llu", va, pa, nc_rd32(vm->ram_view + pa),
               (unsigned long long)nc_dev_nv2a_vblanks());
}

static void snap(const NcVm *vm)
{
    if (!g.snap || g.snap_size != vm->ram_size) {
        // The result goes through a local first, so a failed allocation keeps the old snapshot
        // together with its matching size.
        uint8_t *p = (uint8_t *)realloc(g.snap, vm->ram_size);
        if (!p)
            return;
        g.snap = p;
        g.snap_size = vm->ram_size;
    }
    memcpy(g.snap, vm->ram_view, vm->ram_size);
    g.snap_vblank = nc_dev_nv2a_vblanks();
    nc_log(k_tag, "snapshot of %u MiB at vblank %llu", vm->ram_size >> 20, (unsigned long long)g.snap_vblank);
}

static float as_float(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

static void diff(const NcVm *vm)
{
    if (!g.snap) {
        nc_log(k_tag, "no snapshot");
        return;
    }
    int64_t n = (int64_t)(nc_dev_nv2a_vblanks() - g.snap_vblank);
    nc_log(k_tag, "diff over %lld vblanks", (long long)n);
    // Expected growth of a frame counter and of a seconds counter at 60 blanks a second. For 120
    // blanks that is f = 120, s = 2 and a tolerance of 0.06.
    float f = (float)n, s = f / 60.0f, tol = 0.03f * s;
    uint32_t found = 0;
    for (uint32_t pa = 0; pa + 4 <= g.snap_size && pa + 4 <= vm->ram_size && found < REPORT_MAX; pa += 4) {
        uint32_t o = nc_rd32(g.snap + pa), w = nc_rd32(vm->ram_view + pa);
        if (o == w)
            continue;
        const char *cls = nullptr;
        // The 16-bit difference is taken modulo 65536, so a low-half counter that wrapped is still
        // found: 0001fff0 -> 00010068 gives 120. The test on o ^ w requires the upper half to be
        // unchanged.
        int64_t d32 = (int32_t)(w - o), d16 = (int16_t)(uint16_t)(w - o);
        float fo = as_float(o), fw = as_float(w);
        if (d32 >= n - 2 && d32 <= n + 2)
            cls = "u32 +frames";
        else if ((o ^ w) <= 0xFFFF && d16 >= n - 2 && d16 <= n + 2)
            cls = "u16 +frames";
        else if (!std::isfinite(fo))
            continue;
        else if (std::fabs(fo) < 10000000.0f && std::isfinite(fw) && std::fabs((fw - fo) - f) <= 0.6f)
            cls = "f32 +frames";
        else if (std::isfinite(fw) && n != 0 && std::fabs(fo) < 10000000.0f && std::fabs((fw - fo) - s) <= tol)
            cls = "f32 +seconds";
        if (!cls)
            continue;
        nc_log(k_tag, "%08x (pa %08x) %s: %08x -> %08x (%g -> %g)", shown(vm, pa), pa, cls, o, w, (double)fo,
               (double)fw);
        found++;
    }
    nc_log(k_tag, "%u found%s", found, found == REPORT_MAX ? " (the first ones)" : "");
}

static void find(const NcVm *vm, const char *cmd)
{
    // The caller has already matched a four-character prefix, so the number starts at cmd + 4. The
    // search steps by the width and so sees aligned values only.
    uint32_t width = strncmp(cmd, "u16=", 4) == 0 ? 2 : 4;
    uint64_t want;
    // Floats are compared by their bits, so f32=1 looks for 3f800000, and 0 does not match -0.
    if (strncmp(cmd, "f32=", 4) == 0) {
        float fv = strtof(cmd + 4, nullptr);
        uint32_t bits;
        memcpy(&bits, &fv, 4);
        want = bits;
    } else {
        // Kept in 64 bits so that a number too wide for the field matches nothing instead of being
        // cut: u16=65536 finds no halfword.
        want = strtoull(cmd + 4, nullptr, 0);
    }
    uint32_t found = 0;
    for (uint32_t pa = 0; pa + width <= vm->ram_size && found < REPORT_MAX; pa += width) {
        uint32_t v = width == 2 ? nc_rd16(vm->ram_view + pa) : nc_rd32(vm->ram_view + pa);
        if (v != want)
            continue;
        nc_log(k_tag, "%08x (pa %08x) = %s", shown(vm, pa), pa, cmd);
        found++;
    }
    nc_log(k_tag, "%s: %u found%s", cmd, found, found == REPORT_MAX ? " (the first ones)" : "");
}

static void poke(NcVm *vm, const char *text)
{
    char *end;
    // The form is address:value:size, the first two in hex. Without the later parts the value is 0
    // and the size 4.
    uint32_t va = (uint32_t)strtoul(text, &end, 16), value = 0, size = 4;
    if (*end == ':') {
        value = (uint32_t)strtoul(end + 1, &end, 16);
        if (*end == ':')
            size = (uint32_t)strtoul(end + 1, &end, 0);
    }
    if (size != 1 && size != 2 && size != 4)
        return;
    // Bytes are mapped one at a time, so a poke may cross into a page that lies elsewhere in RAM.
    // 80012340:1234:2 stores 34, then 12. An unmapped byte ends the poke, and the bytes before it
    // stay written.
    for (uint32_t i = 0; i < size; i++) {
        uint32_t pa;
        if (!mapped(vm, va + i, 1, &pa)) {
            nc_log(k_tag, "poke %08x: not mapped", va + i);
            return;
        }
        vm->ram_view[pa] = (uint8_t)(value >> (8 * i));
        if (nc_vm_dma.set_dirty)
            nc_vm_dma.set_dirty(pa, 1);
    }
    nc_log(k_tag, "poke %08x = %x (%u bytes)", va, value, size);
}

static void peek(const NcVm *vm, const char *text)
{
    char *end;
    uint32_t va = (uint32_t)strtoul(text, &end, 16), len = PEEK_DEFAULT;
    if (*end == ':')
        len = (uint32_t)strtoul(end + 1, &end, 16);
    if (len > PEEK_MAX)
        len = PEEK_MAX;
    if (!len)
        return;
    va &= ~3u;
    for (uint32_t row = 0; row < len; row += 32) {
        // Holds the address with its colon (9 characters) and eight words of 9 each, 81 in all,
        // plus the terminator.
        char line[16 + 8 * 9 + 1];
        int at = snprintf(line, sizeof line, "%08x:", va + row);
        for (uint32_t w = row; w < row + 32 && w < len; w += 4) {
            uint32_t pa;
            if (mapped(vm, va + w, 4, &pa))
                at += snprintf(line + at, sizeof line - at, " %08x", nc_rd32(vm->ram_view + pa));
            else
                at += snprintf(line + at, sizeof line - at, " --------");
        }
        nc_log(k_tag, "%s", line);
    }
}

// ---- rigid matrices

struct PageRec {
    uint32_t va;   // reported address of the page
    uint32_t pa;
};

static int by_va(const void *a, const void *b)
{
    uint32_t x = ((const PageRec *)a)->va, y = ((const PageRec *)b)->va;
    // Subtracting the addresses could overflow an int; two comparisons give the sign for the full
    // 32-bit range.
    return (x > y) - (x < y);
}

// Accepts sixteen floats as four rows: three unit-length, mutually perpendicular axes, then a
// bounded position, with a last column of exactly 0, 0, 0, 1.
static bool rigid(const float *m)
{
    if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f)
        return false;
    auto dot = [&](int a, int b) { return m[a] * m[b] + m[a + 1] * m[b + 1] + m[a + 2] * m[b + 2]; };
    const float lim = 0.002f;
    // Written as a negated "all below the limit" so that a NaN, which fails every comparison, is
    // rejected.
    if (!(std::fabs(dot(0, 0) - 1) < lim && std::fabs(dot(0, 4)) < lim && std::fabs(dot(4, 4) - 1) < lim &&
          std::fabs(dot(4, 8)) < lim && std::fabs(dot(8, 8) - 1) < lim && std::fabs(dot(0, 8)) < lim))
        return false;
    for (int i = 12; i < 15; i++)
        if (!std::isfinite(m[i]) || std::fabs(m[i]) >= 100000.0f)
            return false;
    return true;
}

// Matrices at equal distances. The stride is 0 until a second one sets it, and t is the position
// of the first.
struct Run {
    uint32_t first, last, stride, count, changed;
    float t[3];
};

// Short runs are dropped silently. The zeroed count makes the next matrix start a new run.
static void run_end(Run *r, uint32_t *reported)
{
    if (r->count >= RUN_MIN && *reported < REPORT_MAX) {
        nc_log(k_tag, "%08x stride %x: %u matrices, %u changed; first at %.2f %.2f %.2f", r->first, r->stride, r->count,
               r->changed, (double)r->t[0], (double)r->t[1], (double)r->t[2]);
        (*reported)++;
    }
    r->count = 0;
}

static void mats(const NcVm *vm)
{
    uint32_t pages = vm->ram_size / NC_VM_PAGE;
    PageRec *recs = (PageRec *)malloc((size_t)pages * sizeof(PageRec));
    // Two pages each, since a matrix that starts near the end of a page continues in the next
    // guest page, which may lie elsewhere in RAM.
    uint8_t *buf = (uint8_t *)malloc(2 * NC_VM_PAGE), *old = (uint8_t *)malloc(2 * NC_VM_PAGE);
    if (!recs || !buf || !old) {
        free(recs);
        free(buf);
        free(old);
        return;
    }
    for (uint32_t i = 0; i < pages; i++)
        recs[i] = {shown(vm, i * NC_VM_PAGE), i * NC_VM_PAGE};
    // Sorting by guest address lets a run continue over pages that are scattered in RAM.
    qsort(recs, pages, sizeof(PageRec), by_va);
    uint32_t rigid_count = 0, reported = 0;
    Run run = {};
    bool have_snap = g.snap && g.snap_size == vm->ram_size;
    for (uint32_t i = 0; i < pages; i++) {
        if (i && recs[i].va != recs[i - 1].va + NC_VM_PAGE)
            run_end(&run, &reported);
        // With no adjacent page the second half is zeros, so a matrix reaching into it has a last
        // element of 0 and is not accepted.
        bool next = i + 1 < pages && recs[i + 1].va == recs[i].va + NC_VM_PAGE;
        memcpy(buf, vm->ram_view + recs[i].pa, NC_VM_PAGE);
        if (next)
            memcpy(buf + NC_VM_PAGE, vm->ram_view + recs[i + 1].pa, NC_VM_PAGE);
        else
            memset(buf + NC_VM_PAGE, 0, NC_VM_PAGE);
        if (have_snap) {
            memcpy(old, g.snap + recs[i].pa, NC_VM_PAGE);
            if (next)
                memcpy(old + NC_VM_PAGE, g.snap + recs[i + 1].pa, NC_VM_PAGE);
            else
                memset(old + NC_VM_PAGE, 0, NC_VM_PAGE);
        }
        for (uint32_t off = 0; off < NC_VM_PAGE; off += 4) {
            float m[16];
            memcpy(m, buf + off, MAT_BYTES);
            if (!rigid(m))
                continue;
            rigid_count++;
            uint32_t at = recs[i].va + off;
            bool changed = have_snap && memcmp(buf + off, old + off, MAT_BYTES) != 0;
            uint32_t dist = at - run.last;
            // The second matrix fixes the stride and later ones must keep it. Matrices at 1000,
            // 1040, 1080 and 10c0 form one run of 4 with stride 40 (hex); any other distance ends
            // the run and starts one at this matrix.
            if (run.count == 1 && dist >= STRIDE_MIN && dist <= STRIDE_MAX) {
                run.stride = dist;
            } else if (!(run.count >= 2 && dist == run.stride)) {
                run_end(&run, &reported);
                run = {at, at, 0, 0, 0, {m[12], m[13], m[14]}};
            }
            run.last = at;
            run.count++;
            run.changed += changed;
        }
    }
    run_end(&run, &reported);
    nc_log(k_tag, "mats: %u rigid matrices, %u runs of 4 or more%s", rigid_count, reported,
           have_snap ? "" : " (no snapshot: changed counts are 0)");
    free(recs);
    free(buf);
    free(old);
}

void nc_memscan_poll(NcVm *vm)
{
    // Second half of "mats1", done on the very next call, ahead of the countdown, so the changed
    // counts cover just one call interval.
    if (g.mats_next) {
        g.mats_next = false;
        log_word(vm, g.mats_word);
        mats(vm);
        return;
    }
    if (g.polls++ % POLL_EVERY != 0)
        return;
    char value[NC_PROP_VALUE_MAX];
    // The comparison uses the uncut value, so a new suffix repeats a command: "diff,1" and then
    // "diff,2" runs it twice.
    if (hle_prop_get("debug.morvo.memscan", value) <= 0 || strcmp(value, g.last) == 0)
        return;
    // A value already set when polling begins is noted but not run.
    bool first = !g.last[0];
    nc_strlcpy(g.last, value, sizeof g.last);
    if (first)
        return;
    value[strcspn(value, ",")] = 0;
    if (strcmp(value, "snap") == 0) {
        snap(vm);
    } else if (strcmp(value, "diff") == 0) {
        diff(vm);
    } else if (strcmp(value, "mats") == 0) {
        mats(vm);
    } else if (strncmp(value, "u32=", 4) == 0 || strncmp(value, "u16=", 4) == 0 || strncmp(value, "f32=", 4) == 0) {
        find(vm, value);
    } else if (strncmp(value, "poke=", 5) == 0) {
        poke(vm, value + 5);
    } else if (strncmp(value, "peek=", 5) == 0) {
        peek(vm, value + 5);
    } else if (strncmp(value, "mats1", 5) == 0) {
        // An optional hex address after "mats1:" names a word to log both now and beside the
        // matrices on the next call.
        g.mats_word = value[5] == ':' ? (uint32_t)strtoul(value + 6, nullptr, 16) : 0;
        log_word(vm, g.mats_word);
        snap(vm);
        g.mats_next = true;
    }
}
