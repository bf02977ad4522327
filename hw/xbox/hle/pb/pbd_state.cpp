// The savestate section "PBD ": the decoder, the Kelvin register file and the draw layer.
#include "hw/xbox/hle/pb/pbd_state.h"

#include <cstddef>
#include <cstring>

#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/mem/barrier_guard.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pb_state.h"
#include "hw/xbox/hle/pb/pbd_clear.h"
#include "hw/xbox/hle/pb/pbd_coh.h"
#include "hw/xbox/hle/pb/pbd_const.h"
#include "hw/xbox/hle/pb/pbd_fogcarry.h"
#include "hw/xbox/hle/pb/pbd_rt.h"
#include "hw/xbox/hle/pb/pbd_swap.h"
#include "hw/xbox/hle/pb/pbd_wb.h"
#include "hw/xbox/hle/util/guestmem.h"
#include "hw/xbox/hle/vk/renderer.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/rec.h"
#include "native/hle/dirty.h"

// Saves and restores the push-buffer decoder, the register file and the draw layer as one section,
// and repairs what a load cannot carry over. Saving gathers the three parts into g_rec and writes
// them followed by the pending vertex, index and edge arrays; loading reads and checks all of that
// before it sets the parts. A load also leaves notes in g_ps: a display size to reuse, a one-time
// size check at the first swap, and a span of swaps in which surfaces are filled from guest
// memory. hle_pbd_park brings the GPU to rest and surface contents back to guest memory.
static const char *const k_tag = "Morvo-hle-pb";

// What a load left for the draw layer (decoder thread, and the loading vCPU thread before it walks).
static struct {
    uint32_t saved_w, saved_h;   // the saved display size; 0 = none
    // Whether the saved size came from the video mode; meaningful only while saved_w is not 0.
    uint8_t saved_moded;
    uint8_t restored;            // the first swap checks the display size
    uint64_t restored_until;     // swaps below this fill new colour targets from guest memory
} g_ps;

static const NcField k_pbd_state_fields[] = {
    NC_FIELD(HlePbdState, r, NC_FIELD_U32, HLE_PBD_METHODS, 1),
    NC_FIELD(HlePbdState, pmem, NC_FIELD_U32, HLE_VTX_PROG_SLOTS * 4, 1),
    NC_FIELD(HlePbdState, pload, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbdState, cload, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbdState, consts, NC_FIELD_U32, HLE_VTX_CONSTS * 4, 1),
    NC_FIELD(HlePbdState, cur, NC_FIELD_FLOAT, HLE_VTX_ATTRS * 4, 1),
    NC_FIELD(HlePbdState, in_draw, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbdState, prim, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbdState, nimm, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbdState, ninl, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbdState, nidx, NC_FIELD_U32, 1, 1),
    NC_FIELD(HlePbdState, vis_open, NC_FIELD_BOOL, 1, 1),
    NC_FIELD(HlePbdState, clears, NC_FIELD_U64, 1, 1),
    NC_FIELD(HlePbdState, swaps, NC_FIELD_U64, 1, 1),
    NC_FIELD(HlePbdState, draws, NC_FIELD_U64, 1, 1),
    NC_FIELD(HlePbdState, disp_w, NC_FIELD_U32, 1, 2),
    NC_FIELD(HlePbdState, disp_h, NC_FIELD_U32, 1, 2),
    NC_FIELD(HlePbdState, disp_moded, NC_FIELD_BOOL, 1, 2),
    NC_FIELD(HlePbdState, fog_carry, NC_FIELD_FLOAT, 1, 4),
};
const NcRec nc_rec_HlePbdState = NC_REC(HlePbdState, k_pbd_state_fields);
// This counts the table's rows and does not compare them with the struct: a field added to
// HlePbdState but forgotten in the table still compiles and is not saved.
static_assert(sizeof k_pbd_state_fields / sizeof k_pbd_state_fields[0] == 19, "every saved field of the draw layer");

static const NcField k_kv_state_fields[] = {
    NC_FIELD(HleKvState, r, NC_FIELD_U32, HLE_KV_METHODS, 1),
    NC_FIELD(HleKvState, w, NC_FIELD_U32, HLE_KV_METHODS / 32, 1),
};
const NcRec nc_rec_HleKvState = NC_REC(HleKvState, k_kv_state_fields);
// hle_kelvin_state_get and _set move r and w as one block.
static_assert(offsetof(HleKvState, w) == sizeof(((HleKvState *)0)->r), "r and w adjoin");

// ---- the section

// The three records of a section, kept off the vCPU thread's stack.
static struct {
    HlePbState pb;
    HlePbdState pd;
    HleKvState kv;
} g_rec;

// The immediate vertices' edge flags: a bit per vertex, in whole words.
static uint64_t edge_bytes(uint32_t nimm)
{
    // Rounds up to whole 32-bit words: 0 vertices take 0 bytes, 32 take 4, 33 take 8. The sum is
    // done in 64 bits so that a count near the 32-bit limit cannot wrap to a small size.
    return ((uint64_t)nimm + 31) / 32 * 4;
}

bool nc_pbd_state_save(NcBuf *buf)
{
    // Outside push-buffer mode the records stay zero, so every count is 0 and the arrays below add
    // no bytes.
    g_rec = {};
    const uint8_t *imm = nullptr;
    const uint32_t *inl = nullptr, *idx = nullptr;
    uint8_t active = hle_pb_active() ? 1 : 0;
    if (active) {
        hle_pb_state_get(&g_rec.pb);
        hle_pbd_state_get(&g_rec.pd, &imm, &inl, &idx);
        hle_kelvin_state_get((uint8_t *)&g_rec.kv);
    }
    // The order of these writes is the section's layout; nc_pbd_state_load must read in the same
    // order.
    nc_buf_put(buf, &active, 1);
    nc_rec_put(buf, &nc_rec_HlePbState, &g_rec.pb);
    nc_rec_put(buf, &nc_rec_HlePbdState, &g_rec.pd);
    nc_rec_put(buf, &nc_rec_HleKvState, &g_rec.kv);
    // The arrays carry no length of their own: their sizes follow from the counts in the draw
    // layer's record, which therefore has to come first.
    nc_buf_put(buf, imm, (uint64_t)g_rec.pd.nimm * HLE_VTX_IMM_BYTES);
    nc_buf_put(buf, inl, (uint64_t)g_rec.pd.ninl * 4);
    nc_buf_put(buf, idx, (uint64_t)g_rec.pd.nidx * 4);
    nc_buf_put(buf, active ? pbd_vtx()->edge_off : nullptr, edge_bytes(g_rec.pd.nimm));
    return true;
}

// Null when the counts fit the layer's buffers, else what does not.
static const char *counts_check(const HlePbdState *in)
{
    // A count equal to the capacity is a full buffer and passes; only one above it is refused.
    if (in->nimm > HLE_PBD_IMM_VERTICES)
        return "immediate vertices";
    if (in->ninl > HLE_PBD_INLINE_CAP)
        return "inline words";
    if (in->nidx > HLE_PBD_INDEX_CAP)
        return "indices";
    return nullptr;
}

bool nc_pbd_state_load(NcRd *rd, uint32_t version)
{
    g_rec = {};
    uint8_t active = 0;
    nc_rd_get(rd, &active, 1);
    nc_rec_get(rd, &nc_rec_HlePbState, &g_rec.pb, version);
    nc_rec_get(rd, &nc_rec_HlePbdState, &g_rec.pd, version);
    nc_rec_get(rd, &nc_rec_HleKvState, &g_rec.kv, version);
    // Tested before the records are used, since a short section leaves them incomplete. The flag
    // was written as 0 or 1, so a higher value means damage.
    if (rd->overrun || active > 1)
        return false;
    // Each of these would index past a table or a buffer of the decoder or the draw layer.
    if (const char *why = hle_pb_state_check(&g_rec.pb)) {
        nc_state_fail("the state's push-buffer decoder is damaged (%s)", why);
        return false;
    }
    if (const char *why = counts_check(&g_rec.pd)) {
        nc_state_fail("the state's draw layer is damaged (too many %s)", why);
        return false;
    }
    const uint8_t *imm = nc_rd_ptr(rd, (uint64_t)g_rec.pd.nimm * HLE_VTX_IMM_BYTES);
    const uint32_t *inl = (const uint32_t *)nc_rd_ptr(rd, (uint64_t)g_rec.pd.ninl * 4);
    const uint32_t *idx = (const uint32_t *)nc_rd_ptr(rd, (uint64_t)g_rec.pd.nidx * 4);
    // Sections before version 5 hold no edge flags; the null pointer makes hle_pbd_state_set leave
    // every vertex unmarked.
    const uint32_t *edge = version >= 5 ? (const uint32_t *)nc_rd_ptr(rd, edge_bytes(g_rec.pd.nimm)) : nullptr;
    if (rd->overrun)
        return false;
    bool running = hle_pb_active();
    // Compared before the first setter runs, so a section refused here or above leaves the running
    // state as it was.
    if ((bool)active != running) {
        hle_log(k_tag, "savestate: saved %s push-buffer mode, this run %s", active ? "in" : "out of",
                running ? "in it" : "out of it");
        nc_state_fail("the state was saved %s push-buffer mode, this run is %s it", active ? "in" : "out of",
                      running ? "in" : "out of");
        return false;
    }
    // Neither side is in push-buffer mode: the records hold nothing to apply, and the load
    // succeeds.
    if (!active)
        return true;
    hle_pb_state_set(&g_rec.pb);
    hle_kelvin_state_set((const uint8_t *)&g_rec.kv);
    if (!hle_pbd_state_set(&g_rec.pd, imm, inl, idx, edge))
        return false;
    hle_log(k_tag, "savestate: decoder at GET %08x%s%s, %llu swaps", g_rec.pb.get,
            g_rec.pb.flip_wait ? " (flip stall)" : "", g_rec.pb.trap_wait ? " (trap)" : "",
            (unsigned long long)g_rec.pd.swaps);
    return true;
}

// ---- the draw layer's record

void hle_pbd_state_get(HlePbdState *out, const uint8_t **imm, const uint32_t **inl, const uint32_t **idx)
{
    *out = HlePbdState{};
    const HlePbdVtx *v = pbd_vtx();
    pbd_layer_get(out->r, &out->vis_open, &out->draws);
    memcpy(out->pmem, v->pmem, sizeof out->pmem);
    out->pload = v->pload;
    out->cload = v->cload;
    memcpy(out->consts, v->consts, sizeof out->consts);
    memcpy(out->cur, v->cur, sizeof out->cur);
    // An attribute whose bit is set in carry_mask is saved from carry instead of cur; attribute 3,
    // for example, overwrites the copy from cur[12] on. Only the copy changes, not the live state.
    for (uint32_t k = 0; k < HLE_VTX_ATTRS; k++)
        if ((v->carry_mask >> k) & 1)
            memcpy(&out->cur[4 * k], v->carry[k], sizeof v->carry[k]);   // the values the chip holds
    out->in_draw = v->in_draw;
    out->prim = v->prim;
    out->nimm = v->nimm;
    out->ninl = v->ninl;
    out->nidx = v->nidx;
    out->fog_carry = pbd_fogcarry_value();
    out->clears = pbd_clears();
    out->swaps = hle_pbd_swap_counts().swaps;
    if (pbd_dev_ready()) {
        bool moded;
        pbd_display(&out->disp_w, &out->disp_h, &moded);
        out->disp_moded = moded;
        // A size taken from the first target after a load without one may still be wrong: none known.
        if (g_ps.restored)
            out->disp_w = out->disp_h = out->disp_moded = 0;
    } else {
        // No device yet: the size from an earlier load is passed on, so saving again before the
        // first target is bound does not lose it.
        out->disp_w = g_ps.saved_w;
        out->disp_h = g_ps.saved_h;
        out->disp_moded = g_ps.saved_moded;
    }
    *imm = v->imm;
    *inl = v->inl;
    *idx = v->idx;
}

bool hle_pbd_state_set(const HlePbdState *in, const uint8_t *imm, const uint32_t *inl, const uint32_t *idx,
                       const uint32_t *edge)
{
    HlePbdVtx *v = pbd_vtx();
    // The index buffer's present capacity is tested besides the fixed limit, because the copy
    // below goes into that buffer. Nothing has been changed yet when this fails.
    if (counts_check(in) || in->nidx > v->idx_cap)
        return false;
    memcpy(v->pmem, in->pmem, sizeof v->pmem);
    v->prog_gen++;
    v->pload = in->pload;
    v->cload = in->cload;
    memcpy(v->consts, in->consts, sizeof v->consts);
    memcpy(v->cur, in->cur, sizeof v->cur);
    v->in_draw = in->in_draw;
    v->prim = in->prim;
    v->nimm = in->nimm;
    v->ninl = in->ninl;
    v->nidx = in->nidx;
    v->nlog = 0;
    // With a count of 0 the pointer may be null, which memcpy does not allow even for zero bytes.
    if (in->nimm)
        memcpy(v->imm, imm, (size_t)in->nimm * HLE_VTX_IMM_BYTES);
    if (in->ninl)
        memcpy(v->inl, inl, (size_t)in->ninl * 4);
    if (in->nidx)
        memcpy(v->idx, idx, (size_t)in->nidx * 4);
    // Bits past the vertices are dropped: the vertices still to come start unmarked.
    memset(v->edge_off, 0, sizeof v->edge_off);
    v->nedge_off = 0;
    // The marks are counted again while they are copied, so nedge_off agrees with the bits. With
    // 33 vertices, vertex 32 is bit 0 of word 1, and the other 31 bits of that word are ignored.
    for (uint32_t i = 0; edge && i < in->nimm; i++)
        if (edge[i / 32] >> (i % 32) & 1) {
            v->edge_off[i / 32] |= 1u << (i % 32);
            v->nedge_off++;
        }
    pbd_fogcarry_set(in->fog_carry);
    pbd_clears_set(in->clears);
    // Has to come before hle_pbd_restored, which adds to the swap count to find where its span
    // ends.
    pbd_swaps_set(in->swaps);
    if (in->vis_open)
        hle_log(k_tag, "savestate: a visibility test was open; it counts from here");
    pbd_layer_set(in->r, in->vis_open, in->draws);
    pbd_rt_dirty();
    v->const_gen++;
    v->ff_gen++;
    pbd_const_restored();
    hle_pbd_restored();
    // Both sides must lie in 1 to HLE_PBD_SURF_MAX. A size such as 640x0 is stored as 0x0, and the
    // zero width then tells pbd_saved_display that there is none.
    bool sized = in->disp_w >= 1 && in->disp_w <= HLE_PBD_SURF_MAX && in->disp_h >= 1 && in->disp_h <= HLE_PBD_SURF_MAX;
    g_ps.saved_w = sized ? in->disp_w : 0;
    g_ps.saved_h = sized ? in->disp_h : 0;
    g_ps.saved_moded = sized && in->disp_moded;
    return true;
}

void hle_pbd_restored()
{
    // The end is fixed relative to the current count: with 100 swaps done, filling lasts while the
    // count is below 100 + HLE_PBD_RESTORE_SWAPS.
    g_ps.restored_until = hle_pbd_swap_counts().swaps + HLE_PBD_RESTORE_SWAPS;
    g_ps.restored = 1;
    hle_barrier_set_stale(0, 0, nullptr);
    pbd_coh_reset();
}

void hle_pbd_park()
{
    if (!hle_pbd_started())
        return;
    // Stays 0 when there is no device and so no write-back; the wait below then goes by the front
    // end's last value alone.
    uint64_t value = 0;
    if (pbd_dev_ready()) {
        // The range's end is a 32-bit number, so a RAM size that does not fit is clamped instead
        // of wrapping to 0.
        uint64_t ram = hle_ram_size();
        writeback_range(0, ram < 0xFFFFFFFFull ? (uint32_t)ram : 0xFFFFFFFFu, true, "savestate", &value);
    }
    // Recorded work is submitted before the wait, which could otherwise wait for a value that no
    // submitted work will signal. The later of the two values covers both the write-back and the
    // front end's work, and coh_finish runs only after it.
    pbd_submit();
    uint64_t last = hle_fe_last_value();
    hle_tl_wait(value > last ? value : last);
    coh_finish();
}

// ---- what a load left for the draw layer

void pbd_state_reset()
{
    g_ps = {};
}

bool pbd_saved_display(uint32_t *width, uint32_t *height, bool *moded)
{
    // Only looks: the size stays stored until pbd_saved_display_used, and the outputs are
    // untouched when there is none.
    if (!g_ps.saved_w)
        return false;
    *width = g_ps.saved_w;
    *height = g_ps.saved_h;
    *moded = g_ps.saved_moded;
    return true;
}

void pbd_saved_display_used()
{
    // A display made from a saved size needs no check at the first swap. Without a saved size the
    // flag stays set, and pbd_restored_swap may still correct the display.
    if (g_ps.saved_w)
        g_ps.restored = 0;
    g_ps.saved_w = g_ps.saved_h = g_ps.saved_moded = 0;
}

void pbd_restored_swap()
{
    if (!g_ps.restored)
        return;
    // Cleared before the tests below, so the check happens once even when they find nothing to
    // correct.
    g_ps.restored = 0;
    uint32_t w, h;
    bool moded;
    pbd_display(&w, &h, &moded);
    const HlePbdTargets *t = pbd_targets();
    const HlePbdSurf *cs = pbd_surf(t->colour);
    // A sample scale of 0 counts as 1, which keeps the divisions below defined.
    uint32_t ax = t->aa_x ? t->aa_x : 1, ay = t->aa_y ? t->aa_y : 1;
    // A size given by the video mode stands. A target smaller than its sample scale would divide
    // down to 0, so it is passed over too.
    if (moded || !cs || cs->def.width < ax || cs->def.height < ay)
        return;
    // The target is measured in samples: 1280x960 with scales 2 and 2 gives a 640x480 display.
    uint32_t nw = cs->def.width / ax, nh = cs->def.height / ay;
    if (nw == w && nh == h)
        return;
    hle_log(k_tag, "savestate: display %ux%u from the first frame swapped (was %ux%u, the first target bound)", nw, nh,
            w, h);
    pbd_display_size(nw, nh);
}

void pbd_restored_fill(HlePbdSurf *s)
{
    // Surfaces without a pitch, swaps past the span after a load, and surfaces that pbd_coh_plain
    // rejects keep their image as it is.
    if (!s->def.pitch || hle_pbd_swap_counts().swaps >= g_ps.restored_until || !pbd_coh_plain(s))
        return;
    rt_upload(s, false);
    if (!coh_tracked(s))
        return;
    uint32_t size = coh_bytes(s);
    // The image has just been taken from guest memory, so its current content counts as already
    // landed there. The sequence is read after rt_upload so that it includes any change the upload
    // makes to it, and the snapshot records the bytes that later comparisons start from.
    s->coh.landed_seq = s->content_seq;
    coh_snap_take(s->def.addr, size, &s->coh.snap);
    s->coh.check_epoch = 0;
    hle_host_mem_rearm(s->def.addr, size);
}
