// Push-buffer diagnostics: the once-a-second report, the trace dumps and the method log's budget.
#include "hw/xbox/hle/pb/pbdiag.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/xbox/hle/mem/barrier.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/mem/barrier_report.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_copy.h"
#include "hw/xbox/hle/pb/pbd_overlay.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/pb/pbrec.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/dev/gpu_trace.h"
#include "native/dev/nv2a.h"
#include "native/hle/host.h"

// Turns the decoder's counters into log lines and decides when the GPU event trace is dumped. Each
// report first checks for dumps, then builds the top-method, trap and page texts in bounded
// buffers, logs the main line and adds further lines whose totals moved. Kicks, words, headers and
// methods are differences from the figures kept in g_pd_prev, so each must be saved once it is
// used. The method log's budget takes a separate path, polled from a property and spent by the
// method dispatch.
static const char *const k_tag = "Morvo-hle-pb";

typedef unsigned long long ull;

// A live property: the last value seen and whether it was looked up before.
struct PropCell {
    char last[NC_PROP_VALUE_MAX];
    // Kept apart from last because an empty first value looks the same as a cell that was never
    // read.
    bool looked;
};

// The previous report's figures (timer thread), the property cells (pblog: decoder thread; pbtrace:
// timer thread) and whether this start of push-buffer mode dumped a flip stall.
static struct {
    uint32_t kicks;
    uint64_t words, headers;
    // Saved by hle_pb_diag_top, not by the report, so every call of that function starts a new
    // interval.
    uint32_t histogram[HLE_PB_SUBCH][HLE_PB_METHODS];
    uint64_t catch_ups, coh_sum, gate_waits;
    PropCell pblog, pbtrace;
    bool stall_dumped;
} g_pd_prev;

void hle_pb_diag_reset()
{
    // With zeroed figures the next report's differences are the counters' full values, and the
    // next property lookup is a first one again.
    memset(&g_pd_prev, 0, sizeof g_pd_prev);
}

// True when the property changed to a non-empty value since the previous lookup (never at the first);
// the value in out.
static bool prop_changed(PropCell *c, const char *name, char out[NC_PROP_VALUE_MAX])
{
    hle_prop_get(name, out);
    // Noted before the comparison, so an empty first lookup counts too: "" and then "500" reports
    // a change, while "500" at the first lookup does not.
    bool first = !c->looked;
    c->looked = true;
    if (strcmp(out, c->last) == 0)
        return false;
    // A change to empty is stored although it returns false, so "5", "", "5" seen in turn fires
    // again at the last one.
    snprintf(c->last, sizeof c->last, "%s", out);
    return !first && out[0];
}

void hle_pb_diag_poll_log()
{
    char v[NC_PROP_VALUE_MAX];
    // count_method takes one off for each method it logs, so "200" logs the next 200. Text that is
    // not a decimal number gives 0, which stops the logging.
    if (prop_changed(&g_pd_prev.pblog, "debug.morvo.pblog", v))
        g_pb.log_budget = (uint32_t)strtoul(v, nullptr, 10);
}

// Appends to out (NUL-terminated, cap bytes) while it fits.
static size_t put(char *out, size_t cap, size_t len, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static size_t put(char *out, size_t cap, size_t len, const char *fmt, ...)
{
    if (len + 1 >= cap)
        return len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + len, cap - len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return len;
    // vsnprintf returns the length the whole text needed, not what fitted. With cap 10, len 7 and
    // n 5 the sum 12 is too large, so the result is 9, the index of the terminator.
    return len + (size_t)n < cap ? len + (size_t)n : cap - 1;
}

// The counts are partly sampled: count_method adds 16 to whichever method comes 16th, while
// count_run adds the exact number of words. A small count can therefore be missing or too high in
// one interval.
void hle_pb_diag_top(char *out, size_t cap, ull *methods)
{
    struct Top {
        uint32_t s, m, n;
    } top[HLE_PB_DIAG_TOP] = {};
    ull sum = 0;
    for (uint32_t s = 0; s < HLE_PB_SUBCH; s++)
        for (uint32_t m = 0; m < HLE_PB_METHODS; m++) {
            uint32_t now = std::atomic_ref<uint32_t>(g_pb.histogram[s][m]).load(std::memory_order_relaxed);
            // Unsigned subtraction stays right when a counter wraps: 5 after 0xFFFFFFF0 gives 21.
            uint32_t d = now - g_pd_prev.histogram[s][m];
            g_pd_prev.histogram[s][m] = now;
            if (!d)
                continue;
            // Summed before the ranking, so the total includes methods that do not make the list.
            sum += d;
            // Sorted insertion: a later entry displaces one only when strictly larger.
            uint32_t at = HLE_PB_DIAG_TOP;
            while (at > 0 && d > top[at - 1].n)
                at--;
            if (at == HLE_PB_DIAG_TOP)
                continue;
            // Moves the smaller entries down one place and drops the last: at 10 one entry moves,
            // at 11 none.
            memmove(&top[at + 1], &top[at], (HLE_PB_DIAG_TOP - 1 - at) * sizeof *top);
            top[at] = {s, m * 4, d};
        }
    *methods = sum;
    size_t cap_text = cap < HLE_PB_DIAG_TOP_TEXT + 1 ? cap : HLE_PB_DIAG_TOP_TEXT + 1;
    size_t len = 0;
    out[0] = 0;
    // The list is sorted, so the first zero count marks its end.
    for (uint32_t i = 0; i < HLE_PB_DIAG_TOP && top[i].n; i++)
        len = put(out, cap_text, len, " %u:%04x=%u", top[i].s, top[i].m, top[i].n);
}

// Picks the largest unused row on each pass, the lower row on a tie. These are running totals by
// the low byte of the trap's argument, not differences.
static void trap_list(char *out, size_t cap)
{
    bool used[HLE_PB_TRAP_ROWS] = {};
    size_t len = 0;
    out[0] = 0;
    for (uint32_t k = 0; k < HLE_PB_DIAG_TRAPS && len < HLE_PB_DIAG_TRAP_TEXT; k++) {
        int32_t best = -1;
        uint32_t best_n = 0;
        for (uint32_t i = 0; i < HLE_PB_TRAP_ROWS; i++) {
            uint32_t n = pb_ld(g_pb.trap_table[i].count);
            if (!used[i] && n && (best < 0 || n > best_n)) {
                best = (int32_t)i;
                best_n = n;
            }
        }
        if (best < 0)
            break;
        used[best] = true;
        len = put(out, cap, len, " %x=%u", pb_ld(g_pb.trap_table[best].value), best_n);
    }
    uint32_t other = pb_ld(g_pb.trap_other);
    // Counts traps that found no free row in the table. The buffer's 32 bytes beyond the text
    // bound leave room for this entry and for one begun just below the bound.
    if (other && len <= HLE_PB_DIAG_TRAP_TEXT - 1)
        put(out, cap, len, " other=%u", other);
}

// The first match wins, so a trap or flip wait is named even if the FIFO is closed as well.
static const char *condition()
{
    if (pb_ld(g_pb.trap_wait))
        return " (trap)";
    if (pb_ld(g_pb.flip_wait))
        return " (flip stall)";
    if (!(hle_host_gpu_reg(PB_REG_GR_FIFO) & 1))
        return " (fifo closed)";
    if (const char *phase = hle_pbd_phase())
        return strcmp(phase, "arena") == 0 ? " (arena wait)" : " (ring wait)";
    if (pb_ld(g_pb.running))
        return " (decoding)";
    return "";
}

static void dumps()
{
    uint64_t since = pb_ld(g_pb.flip_wait_since);
    // Only one stall is dumped until hle_pb_diag_reset, however many follow.
    if (!g_pd_prev.stall_dumped && pb_ld(g_pb.flip_wait) && nc_mono_ns() - since > HLE_PB_DIAG_STALL_NS) {
        g_pd_prev.stall_dumped = true;
        hle_host_gpu_trace_dump("flip stall over 100 ms", pb_ld(g_pb.flip_wait_mark));
    }
    char v[NC_PROP_VALUE_MAX];
    if (prop_changed(&g_pd_prev.pbtrace, "debug.morvo.pbtrace", v)) {
        uint32_t mark = hle_host_gpu_trace_mark();
        // The property's value is not used, only its change. Mark 2500 starts the dump at 650; the
        // lower limit also keeps the unsigned subtraction from wrapping.
        hle_host_gpu_trace_dump("on demand", mark <= HLE_PB_DIAG_DEMAND_MIN ? 0 : mark - HLE_PB_DIAG_DEMAND_BACK);
    }
}

void hle_pb_diag_report()
{
    dumps();
    char top[HLE_PB_DIAG_TOP_TEXT + 1], traps[HLE_PB_DIAG_TRAP_TEXT + 32], pages[HLE_PB_DIAG_PAGE_TEXT + 16];
    ull methods;
    hle_pb_diag_top(top, sizeof top, &methods);
    trap_list(traps, sizeof traps);
    uint32_t page[HLE_PB_DIAG_PAGES];
    uint32_t np = hle_barrier_wait_pages(page, HLE_PB_DIAG_PAGES);
    size_t plen = 0;
    pages[0] = 0;
    // The page number is printed as an address by appending three hex zeros: 0x12 becomes
    // 00012000.
    for (uint32_t i = 0; i < np && plen < HLE_PB_DIAG_PAGE_TEXT; i++)
        plen = put(pages, sizeof pages, plen, " %05x000", page[i]);

    HlePbStats st = hle_pb_stats();
    uint32_t kicks = pb_ld(g_pb.kicks);
    ull clears, shows, uploads, draws, ff, skipped, textures, in_place, copied, bounds, seq, vis, idle;
    uint32_t surfaces;
    hle_pbd_counts((uint64_t *)&clears, (uint64_t *)&shows, &surfaces, (uint64_t *)&uploads);
    hle_pbd_draw_counts((uint64_t *)&draws, (uint64_t *)&ff, (uint64_t *)&skipped, (uint64_t *)&textures);
    hle_pbd_vb_counts((uint64_t *)&in_place, (uint64_t *)&copied, (uint64_t *)&bounds, (uint64_t *)&seq);
    hle_pbd_vis_counts((uint64_t *)&vis, (uint64_t *)&idle);
    char reasons[256];
    hle_pbd_skip_reasons(reasons, sizeof reasons);
    HleBarrierStats bs;
    hle_barrier_stats(&bs);
    HleDispStats ds;
    hle_disp_stats(&ds);
    HlePbdSwapCounts sw = hle_pbd_swap_counts();
    HleWbCounts wb = pbd_wb_counts();
    uint32_t get = pb_ld(g_pb.last_get), put_reg = hle_host_gpu_reg(PB_REG_DMA_PUT);
    const ull overlays = hle_pbd_overlays(), cache_cleans = 0;   // the barrier keeps no cache-clean count
    hle_log(k_tag,
            "kicks %u words %llu headers %llu methods %llu faults %u GET %08x PUT %08x binds %llu semaphores %llu "
            "flips %llu traps %llu (%s) runs %llu surfaces %u clears %llu swaps %llu draws %llu ff %llu skipped %llu "
            "(%s) textures %llu rt uploads %llu blits %llu m2mf %llu copies skipped %llu vis %llu (kicks %llu) "
            "overlays %llu repeats %llu const reuses %llu vb in place %llu copied %llu (barrier kicks %llu) "
            "unindexed %llu first writes %llu (armed %llu, waits %llu, %.0f ms, pages%s) cache cleans %llu pages "
            "writebacks %llu display written %llu presented %llu dropped %llu waits %llu%s | top%s",
            kicks - g_pd_prev.kicks, (ull)(st.words - g_pd_prev.words), (ull)(st.headers - g_pd_prev.headers), methods,
            st.faults, get, put_reg, (ull)st.binds, (ull)st.semaphores, (ull)st.flips, (ull)st.traps,
            traps[0] ? traps + 1 : traps, (ull)st.runs, surfaces, clears, shows, draws, ff, skipped,
            reasons[0] ? reasons + 1 : reasons, textures, uploads, (ull)st.blit_count, (ull)st.m2mf_count,
            (ull)st.copies_skipped, vis, idle, overlays, (ull)sw.display_repeats, (ull)hle_pbd_const_reuses(), in_place,
            copied, bounds, seq, (ull)bs.traps, (ull)bs.pages_armed, (ull)bs.waits, bs.wait_ns / 1e6, pages,
            cache_cleans, (ull)wb.writebacks, (ull)ds.written, (ull)ds.presented, (ull)ds.dropped, (ull)ds.waits,
            condition(), top);
    // Saves the values just printed rather than reading the counters again, so what the decoder
    // added meanwhile falls into the next report.
    g_pd_prev.kicks = kicks;
    g_pd_prev.words = st.words;
    g_pd_prev.headers = st.headers;

    if (st.catch_ups != g_pd_prev.catch_ups) {
        g_pd_prev.catch_ups = st.catch_ups;
        const ull gave_up = 0;   // the catch-up does not give up on an arena wait
        hle_log(k_tag,
                "catch-up: %llu stores waited for the decoder (caught up %llu; it waited on the guest at a trap %llu, "
                "a flip stall %llu, the FIFO off %llu; for arena room %llu; timed out %llu), %.1f ms",
                (ull)st.catch_ups, (ull)st.cu_reached, (ull)st.cu_stopped_trap, (ull)st.cu_stopped_flip,
                (ull)st.cu_stopped_fifo, gave_up, (ull)st.cu_timeouts, st.cu_held_ns / 1e6);
    }

    HleCohCounts coh = coh_counts();
    const ull copies_queued = pbd_copy_counts().queued;
    uint64_t served, hot;
    hle_barrier_guard_stats(&served, &hot);
    // One sum stands for five totals: growth in any of them changes it and prints the line.
    uint64_t coh_sum = coh.landings + copies_queued + coh.waits + served + hot;
    if (coh_sum != g_pd_prev.coh_sum) {
        g_pd_prev.coh_sum = coh_sum;
        hle_log(k_tag,
                "targets' images landed %llu, copies queued behind them %llu (the decoder waited %llu), accesses "
                "beside guards served %llu (hot pages %llu)",
                (ull)coh.landings, copies_queued, (ull)coh.waits, (ull)served, (ull)hot);
    }

    uint64_t waits, wait_ns, timeouts, held;
    hle_barrier_report_stats(&waits, &wait_ns, &timeouts, &held);
    // Only a new wait prints this line; changes in the other three figures alone do not.
    if (waits != g_pd_prev.gate_waits) {
        hle_log(k_tag,
                "report gate: %llu reads waited for their visibility tests (+%llu), %.1f ms in all, %llu given up, "
                "%llu at once (the decoder held short of them)",
                (ull)waits, (ull)(waits - g_pd_prev.gate_waits), wait_ns / 1e6, (ull)timeouts, (ull)held);
        // Saved after the log call, which still needs the old value: 12 waits after 9 print "+3".
        g_pd_prev.gate_waits = waits;
    }
}

void hle_pb_diag()
{
    // Reports skipped here leave g_pd_prev as it was, so without a reset the next one covers the
    // whole gap.
    if (hle_pb_active())
        hle_pb_diag_report();
}
