// The draw statistics: what each recorded draw adds to the merge and feature counters, and the
// once-a-second lines that print them with the strip batches and the bind counters.
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/batch.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "native/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The size counts the terminating zero, so a line holds at most 511 characters.
#define DIAG_LINE 512u   // pieces of the per-second line that do not fit are cut

// The render thread's merge candidates: the last list draw of each kind.
static struct {
    // Zero until the first list draw of the kind, so that draw is never compared with an empty
    // candidate.
    uint8_t valid;
    // Values of bind_sum and hle_back_breaks when the draw was counted; if both are unchanged, no
    // counted bind and no break came in between.
    uint64_t binds, breaks;
    uint32_t topology, end;    // non-indexed: end vertex; indexed: end index
    uint32_t offset;           // indexed: vertex offset
} g_list, g_ilist;

// The nine counters are running totals, so two equal sums mean that none of them moved in between.
// A new kind of bind must be added here too, or draws on either side of it would count as
// mergeable.
static uint64_t bind_sum(const HleDrawStats &s)
{
    return s.pipe_binds + s.set1_binds + s.push_sends + s.vi_sets + s.vb_binds + s.vp_sets + s.sc_sets + s.dyn_sets +
           s.fb_binds;
}

// Whether any used fixed-function stage (from the first, up to a colour op below 2) has `test` true
// for its stage record.
template <class F> static bool any_stage(const uint32_t *s, F test)
{
    // With s[118] set only stage 3 is looked at. Records are 32 words apart from word 166, so
    // stage 3 starts at word 262.
    for (uint32_t st = s[118] ? 3 : 0; st < 4; st++) {
        const uint32_t *rec = &s[166 + 32 * st];
        // The first stage with an op below 2 ends the search, even if a later record would pass
        // the test.
        if (rec[12] < 2)
            break;
        if (test(rec))
            return true;
    }
    return false;
}

// Sorts the draw by whether it could have joined the previous list draw of its kind, then counts
// its features. It compares bind totals with those kept at the previous draw, so it relies on this
// draw's own binds being counted already.
void hle_draw_count(const HleDrawCmd *d, uint32_t first)
{
    HleDrawStats &st = g_dr.stats;
    const uint32_t *s = g_dr.state.s;
    uint32_t p = d->topology;
    bool indexed = d->index_off != HLE_DRAW_NO_INDEX;
    uint64_t binds = bind_sum(st), breaks = hle_back_breaks.load(std::memory_order_relaxed);
    // Topologies 0, 1 and 3 go on to the merge checks; the others leave both candidates untouched.
    if (p == 2 || p > 3) {
        st.not_strip++;
    } else if (indexed) {
        st.not_idx++;
        // Indices are 16 bits wide: a draw at byte offset 600 with 30 indices covers 300 to 329
        // and keeps end 330, so one at offset 660 with the same vertex offset is contiguous.
        uint32_t first_index = d->index_off / 2;
        if (g_ilist.valid && g_ilist.binds == binds && g_ilist.breaks == breaks && g_ilist.topology == p) {
            st.idx_no_state++;
            st.idx_contiguous += g_ilist.end == first_index && g_ilist.offset == first;
        }
        g_ilist = {1, binds, breaks, p, first_index + d->count, first};
    } else {
        // The causes are tested in order and only the first is counted: state, then a break, then
        // a gap. After a draw of 6 vertices from 100, one starting at 106 is mergeable and one at
        // 112 is a gap.
        if (g_list.valid && g_list.binds == binds && g_list.topology == p) {
            if (g_list.breaks != breaks)
                st.not_work++;
            else if (g_list.end == first)
                st.mergeable++;
            else
                st.not_gap++;
        } else {
            st.not_state++;
        }
        // The draw becomes the candidate whatever the outcome, so the next one is compared with
        // its direct predecessor among the non-indexed lists.
        g_list = {1, binds, breaks, p, first + d->count, 0};
    }
    bool fog = s[92] != 0;
    // Draws with a vertex program leave here and touch none of the fixed-function counters below.
    if (d->program_hash) {
        st.program_fog_draws += fog;
        return;
    }
    // Draws whose FVF bits under 0x0E equal 4 are kept out of ff3d and the feature counters that
    // follow.
    if ((d->fvf & 0x0E) == 4)
        return;
    st.ff3d++;
    st.lit += (d->fvf & 0x10) && s[102] && (d->light >> 31);
    st.fog += fog;
    st.texgen += any_stage(s, [](const uint32_t *rec) { return rec[28] > 0xFFFF; });
    st.texxform += any_stage(s, [](const uint32_t *rec) { return (rec[21] & 7) != 0; });
    st.blend += s[137] != 0;
    st.psprite += s[118] && p == 0;
}

// Appends to a line that stops growing at its buffer's end.
static void put(char *line, size_t *len, const char *fmt, ...)
{
    if (*len >= DIAG_LINE - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + *len, DIAG_LINE - *len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted. With 500 characters in the line and
    // 40 more asked for, 11 fit and the length is held at 511, which makes later calls return at
    // once.
    if (n > 0)
        *len = *len + (size_t)n < DIAG_LINE - 1 ? *len + (size_t)n : DIAG_LINE - 1;
}

void hle_draw_ff_diag()
{
    // Zero at first, so the first line shows totals since the start. Later ones show the growth
    // since the previous call, which is a rate per second only if the caller keeps that interval.
    static HleDrawStats s_last;
    static uint64_t s_last_batches, s_last_batched;
    HleDrawStats s = hle_draw_stats();
    uint64_t batches, batched;
    hle_batch_stats(&batches, &batched);
    auto d = [](uint64_t now, uint64_t then) { return (unsigned long long)(now - then); };
    char line[DIAG_LINE];
    size_t len = 0;
    line[0] = 0;
    put(line, &len, "per s: draws=%llu verts=%llu mergeable=%llu (not: strip %llu idx %llu state %llu work %llu gap %llu)",
        d(s.draws, s_last.draws), d(s.vertices, s_last.vertices), d(s.mergeable, s_last.mergeable),
        d(s.not_strip, s_last.not_strip), d(s.not_idx, s_last.not_idx), d(s.not_state, s_last.not_state),
        d(s.not_work, s_last.not_work), d(s.not_gap, s_last.not_gap));
    put(line, &len, " batches=%llu of %llu draws", d(batches, s_last_batches), d(batched, s_last_batched));
    put(line, &len, " indexed: no state between %llu, contiguous %llu", d(s.idx_no_state, s_last.idx_no_state),
        d(s.idx_contiguous, s_last.idx_contiguous));
    const uint64_t now[9] = {s.pipe_binds, s.set1_binds, s.push_sends, s.vi_sets, s.vb_binds,
                             s.vp_sets,    s.sc_sets,    s.dyn_sets,   s.fb_binds};
    // Must keep the order of `now` and k_binds, since the loop pairs the three by position.
    const uint64_t then[9] = {s_last.pipe_binds, s_last.set1_binds, s_last.push_sends, s_last.vi_sets, s_last.vb_binds,
                              s_last.vp_sets,    s_last.sc_sets,    s_last.dyn_sets,   s_last.fb_binds};
    static const char *const k_binds[9] = {"pipe", "set1", "pc", "vi", "vb", "vp", "sc", "dyn", "fb"};
    for (int i = 0; i < 9; i++)
        put(line, &len, " %s=%llu", k_binds[i], d(now[i], then[i]));
    hle_log("Morvo-hle-emit", "%s", line);
    // Unlike the line above, these figures are running totals, not differences.
    hle_log("Morvo-hle-back",
            "ff3d=%llu lit=%llu fog=%llu texgen=%llu texxform=%llu blend=%llu psprite=%llu prog=%llu prog_fog=%llu "
            "dropped: state=%llu target=%llu skip=%llu layout=%llu pipeline=%llu",
            (unsigned long long)s.ff3d, (unsigned long long)s.lit, (unsigned long long)s.fog,
            (unsigned long long)s.texgen, (unsigned long long)s.texxform, (unsigned long long)s.blend,
            (unsigned long long)s.psprite, (unsigned long long)s.program_draws,
            (unsigned long long)s.program_fog_draws, (unsigned long long)s.drops[0], (unsigned long long)s.drops[1],
            (unsigned long long)s.drops[2], (unsigned long long)s.drops[3], (unsigned long long)s.drops[4]);
    s_last = s;
    s_last_batches = batches;
    s_last_batched = batched;
}
