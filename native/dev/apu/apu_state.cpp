// The "APU " savestate section: a version record, then a self-describing tree of the device's state
// (every field with its name, kind, size and count), so a later build reads an older state field by field,
// skips fields it no longer has, accepts new optional ones and refuses a field that changed shape.
#include <cstddef>
#include <cstring>

#include "native/core/log.h"
#include "native/core/rec.h"
#include "native/dev/apu/apu.h"

// Saves and restores the APU device by walking static tables that map stored field names to
// offsets in the live structs. nc_apu_state_save writes the version record, then put recurses from
// k_apu down through the DSP cores and voice data. nc_apu_state_load checks the version, resets
// the device, lets get match stored fields to the tables by name, and then masks values and runs
// the post-load step. Both hold the device lock while they touch g_apu. put, get and skip must
// agree on the byte layout, since nothing marks where a record ends except its field count.
static const char k_tag[] = "Morvo-native-state";

#define APU_STATE_VERSION 1
// The kind numbers are written into the state, so renumbering them makes get refuse older states.
#define APU_FIELD_BYTES 1     // the member's memory image
#define APU_FIELD_ARRAY 2     // count records of the sub-record
#define APU_FIELD_POINTER 3   // one record for the object the member points to
#define APU_PATH_MAX 256

struct NcApuState {
    int32_t version_id;
};
static const NcField nc_fields_NcApuState[] = {NC_FIELD(NcApuState, version_id, NC_FIELD_I32, 1, 1)};
static const NcRec nc_rec_NcApuState = NC_REC(NcApuState, nc_fields_NcApuState);

struct NcApuTreeRec;
// One row of a table. The name is the key get looks up, so changing the string turns the stored
// field into an unknown one and leaves a required field missing. For an array, size is this
// build's stride between elements; only for plain bytes must the stored size match.
struct NcApuTreeField {
    const char *name;
    uint8_t kind;          // 0 ends the table
    size_t offset;
    uint32_t size;
    uint32_t count;
    const NcApuTreeRec *sub;
    bool optional;         // an older state may lack it
};
struct NcApuTreeRec {
    const char *name;
    const NcApuTreeField *fields;
};

// The stored name is given apart from the member, so the member can be renamed without changing
// the format. Size comes from sizeof, so resizing the member makes older states fail the size
// check in get.
#define F_BYTES(name, member) {name, APU_FIELD_BYTES, offsetof(NcApuDevice, member), \
                               (uint32_t)sizeof(((NcApuDevice *)0)->member), 1, nullptr, false}

static const NcApuTreeField k_ssl_fields[] = {
    {"base", APU_FIELD_BYTES, offsetof(NcApuVoiceData, base), 8, 1, nullptr, false},
    {"count", APU_FIELD_BYTES, offsetof(NcApuVoiceData, count), 2, 1, nullptr, false},
    {"ssl_index", APU_FIELD_BYTES, offsetof(NcApuVoiceData, ssl_index), 4, 1, nullptr, false},
    {"ssl_seg", APU_FIELD_BYTES, offsetof(NcApuVoiceData, ssl_seg), 4, 1, nullptr, false},
    {nullptr, 0, 0, 0, 0, nullptr, false},
};
static const NcApuTreeRec k_ssl = {"mcpx_apu_voice_data", k_ssl_fields};

// Here the member's own identifier becomes the stored name, so renaming a member of NcDspCore
// changes the format. Arrays are stored whole as one field with count 1.
#define C_BYTES(name) {#name, APU_FIELD_BYTES, offsetof(NcDspCore, name), \
                       (uint32_t)sizeof(((NcDspCore *)0)->name), 1, nullptr, false}
// is_idle and executed are left out of the table: mcpx_apu_dsp_frame sets both before it runs a
// core.
static const NcApuTreeField k_core_fields[] = {
    C_BYTES(instr_cycle), C_BYTES(pc), C_BYTES(registers), C_BYTES(stack), C_BYTES(xram), C_BYTES(yram),
    C_BYTES(pram), C_BYTES(mixbuffer), C_BYTES(periph), C_BYTES(loop_rep), C_BYTES(pc_on_rep),
    C_BYTES(interrupt_state), C_BYTES(interrupt_instr_fetch), C_BYTES(interrupt_save_pc),
    C_BYTES(interrupt_counter), C_BYTES(interrupt_ipl_to_raise), C_BYTES(interrupt_pipeline_count),
    C_BYTES(interrupt_ipl), C_BYTES(interrupt_is_pending), C_BYTES(num_inst), C_BYTES(cur_inst_len),
    C_BYTES(cur_inst), C_BYTES(disasm_memory_ptr), C_BYTES(exception_debugging), C_BYTES(disasm_prev_inst_pc),
    C_BYTES(disasm_is_looping), C_BYTES(disasm_cur_inst), C_BYTES(disasm_cur_inst_len),
    C_BYTES(disasm_registers_save),
    {nullptr, 0, 0, 0, 0, nullptr, false},
};
#undef C_BYTES
static const NcApuTreeRec k_core = {"mcpx-apu/dsp-state/core", k_core_fields};

#define D_BYTES(name) {#name, APU_FIELD_BYTES, offsetof(NcDspDma, name), \
                       (uint32_t)sizeof(((NcDspDma *)0)->name), 1, nullptr, false}
static const NcApuTreeField k_dma_fields[] = {
    D_BYTES(configuration), D_BYTES(control), D_BYTES(start_block), D_BYTES(next_block), D_BYTES(error),
    D_BYTES(eol), {nullptr, 0, 0, 0, 0, nullptr, false},
};
#undef D_BYTES
static const NcApuTreeRec k_dma = {"mcpx-apu/dsp-state/dma", k_dma_fields};

// core and dma are embedded in NcDsp, so they are arrays of one record; the pointer kind would
// read their first bytes as an address.
static const NcApuTreeField k_dsp_fields[] = {
    {"core", APU_FIELD_ARRAY, offsetof(NcDsp, core), sizeof(NcDspCore), 1, &k_core, false},
    {"dma", APU_FIELD_ARRAY, offsetof(NcDsp, dma), sizeof(NcDspDma), 1, &k_dma, false},
    {"save_cycles", APU_FIELD_BYTES, offsetof(NcDsp, save_cycles), 4, 1, nullptr, false},
    {"interrupts", APU_FIELD_BYTES, offsetof(NcDsp, interrupts), 4, 1, nullptr, false},
    {nullptr, 0, 0, 0, 0, nullptr, false},
};
static const NcApuTreeRec k_dsp = {"mcpx-apu/dsp-state", k_dsp_fields};

// Of the 17 rows, 13 are required and 4 optional, so a state holding just the 13 still loads. A
// new row must be optional, or every state saved before it is refused.
static const NcApuTreeField k_apu_fields[] = {
    {"gp.dsp", APU_FIELD_POINTER, offsetof(NcApuDevice, gp.dsp), sizeof(NcDsp), 1, &k_dsp, false},
    F_BYTES("gp.regs", gp.regs),
    {"ep.dsp", APU_FIELD_POINTER, offsetof(NcApuDevice, ep.dsp), sizeof(NcDsp), 1, &k_dsp, false},
    F_BYTES("ep.regs", ep.regs),
    F_BYTES("regs", regs),
    F_BYTES("vp.inbuf_sge_handle", vp.inbuf_sge_handle),
    F_BYTES("vp.outbuf_sge_handle", vp.outbuf_sge_handle),
    {"vp.ssl", APU_FIELD_ARRAY, offsetof(NcApuDevice, vp.ssl), sizeof(NcApuVoiceData), MCPX_HW_MAX_VOICES, &k_ssl,
     false},
    F_BYTES("vp.ssl_base_page", vp.ssl_base_page),
    F_BYTES("vp.hrtf_submix", vp.hrtf_submix),
    F_BYTES("vp.hrtf_headroom", vp.hrtf_headroom),
    F_BYTES("vp.submix_headroom", vp.submix_headroom),
    F_BYTES("vp.voice_locked", vp.voice_locked),
    {"vp.hrtf", APU_FIELD_BYTES, offsetof(NcApuDevice, vp.hrtf), sizeof(NcApuHrtf), 1, nullptr, true},
    // Voice-off notifications still deferred at the save: delivered after the load as they would have been.
    {"vp.off_pending", APU_FIELD_BYTES, offsetof(NcApuDevice, vp.off_pending), 32, 1, nullptr, true},
    {"vp.off_notifier", APU_FIELD_BYTES, offsetof(NcApuDevice, vp.off_notifier), MCPX_HW_MAX_VOICES, 1, nullptr,
     true},
    {"vp.off_frames", APU_FIELD_BYTES, offsetof(NcApuDevice, vp.off_frames), MCPX_HW_MAX_VOICES, 1, nullptr, true},
    {nullptr, 0, 0, 0, 0, nullptr, false},
};
static const NcApuTreeRec k_apu = {"mcpx-apu", k_apu_fields};

static void nc_buf_u8(NcBuf *buf, uint8_t v)
{
    nc_buf_put(buf, &v, 1);
}

static void nc_buf_u32(NcBuf *buf, uint32_t v)
{
    // Low byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01. Raw byte
    // fields, in contrast, keep the host's memory layout.
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    nc_buf_put(buf, b, 4);
}

static uint8_t nc_rd_u8(NcRd *rd)
{
    uint8_t v = 0;
    nc_rd_get(rd, &v, 1);
    return v;
}

static uint32_t nc_rd_u32(NcRd *rd)
{
    uint8_t b[4] = {};
    nc_rd_get(rd, b, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// Writes one record: the field count, then for each field a length byte, the name, kind, size,
// count and payload. A dma record, for example, starts with the count 6. The device lock must be
// held so the members don't change midway.
static void put(NcBuf *buf, const NcApuTreeRec *rec, const uint8_t *base)
{
    uint32_t n = 0;
    while (rec->fields[n].kind)
        n++;
    nc_buf_u32(buf, n);
    for (const NcApuTreeField *f = rec->fields; f->kind; f++) {
        // The length has to fit its one byte, so a table name must stay under 256 characters to be
        // stored whole.
        size_t len = strlen(f->name) % 256;
        nc_buf_u8(buf, (uint8_t)len);
        nc_buf_put(buf, f->name, len);
        nc_buf_u8(buf, f->kind);
        nc_buf_u32(buf, f->size);
        nc_buf_u32(buf, f->count);
        if (f->kind == APU_FIELD_BYTES)
            nc_buf_put(buf, base + f->offset, f->size);
        else if (f->kind == APU_FIELD_POINTER)
            put(buf, f->sub, *(const uint8_t *const *)(base + f->offset));
        else
            for (uint32_t i = 0; i < f->count; i++)
                put(buf, f->sub, base + f->offset + (size_t)i * f->size);
    }
}

static bool skip(NcRd *rd, int depth);

// Steps over a payload using only the stored header. Plain bytes take size bytes whatever count
// says, as put writes them; a kind other than bytes or array is read as one nested record.
static bool skip_field(NcRd *rd, uint8_t kind, uint32_t size, uint32_t count, int depth)
{
    if (kind == APU_FIELD_BYTES)
        return nc_rd_ptr(rd, size) != nullptr;
    uint32_t records = kind == APU_FIELD_ARRAY ? count : 1;
    for (uint32_t i = 0; i < records; i++)
        if (!skip(rd, depth + 1))
            return false;
    return !rd->overrun;
}

// A stored record this build doesn't know; nesting is bounded so a damaged state can't exhaust the stack.
static bool skip(NcRd *rd, int depth)
{
    // get passes depth 0 and the first nested record is depth 1, so eight levels are accepted and
    // the ninth is refused.
    if (depth > 8)
        return false;
    uint32_t n = nc_rd_u32(rd);
    for (uint32_t i = 0; i < n && !rd->overrun; i++) {
        uint8_t len = nc_rd_u8(rd);
        nc_rd_ptr(rd, len);
        uint8_t kind = nc_rd_u8(rd);
        uint32_t size = nc_rd_u32(rd), count = nc_rd_u32(rd);
        if (rd->overrun || !skip_field(rd, kind, size, count, depth))
            return false;
    }
    return !rd->overrun;
}

// Reads one record into base, accepting fields in any order. On failure the fields read so far
// stay written, so base may be half loaded. path serves only the log lines.
static bool get(NcRd *rd, const NcApuTreeRec *rec, uint8_t *base, const char *path)
{
    uint32_t expected = 0, found = 0;
    for (const NcApuTreeField *f = rec->fields; f->kind; f++)
        expected += !f->optional;
    uint32_t n = nc_rd_u32(rd);
    for (uint32_t i = 0; i < n && !rd->overrun; i++) {
        uint8_t len = nc_rd_u8(rd);
        // The length byte is at most 255, so the last of the 256 zeroed bytes remains as the
        // terminator.
        char name[256] = {};
        nc_rd_get(rd, name, len);
        uint8_t kind = nc_rd_u8(rd);
        uint32_t size = nc_rd_u32(rd), count = nc_rd_u32(rd);
        if (rd->overrun)
            break;
        const NcApuTreeField *f = rec->fields;
        while (f->kind && strcmp(f->name, name) != 0)
            f++;
        if (!f->kind) {
            nc_log(k_tag, "apu: %s.%s is no longer stored: skipped", path, name);
            if (!skip_field(rd, kind, size, count, 0))
                return false;
            continue;
        }
        // For arrays and pointers the size isn't compared: their records are matched field by
        // field, so the struct around them may grow or shrink. A changed count is still refused,
        // because elements would be missing or land past the array.
        if (kind != f->kind || count != f->count || (kind == APU_FIELD_BYTES && size != f->size)) {
            nc_log(k_tag, "apu: %s.%s changed (kind %u size %u x%u, now %u size %u x%u)", path, name, kind, size,
                   count, f->kind, f->size, f->count);
            return false;
        }
        if (kind == APU_FIELD_BYTES) {
            nc_rd_get(rd, base + f->offset, size);
        } else if (kind == APU_FIELD_POINTER) {
            if (!get(rd, f->sub, *(uint8_t **)(base + f->offset), f->name))
                return false;
        } else {
            for (uint32_t k = 0; k < count; k++)
                if (!get(rd, f->sub, base + f->offset + (size_t)k * f->size, f->name))
                    return false;
        }
        // Optional fields count on neither side, so their presence can't make up for a missing
        // required one.
        found += !f->optional;
    }
    if (found != expected) {
        nc_log(k_tag, "apu: %s: the state has %u of this core's %u fields", path, found, expected);
        return false;
    }
    return !rd->overrun;
}

bool nc_apu_state_save(NcBuf *buf)
{
    NcApuState s = {APU_STATE_VERSION};
    nc_rec_put(buf, &nc_rec_NcApuState, &s);
    NcApuDevice *d = g_apu;
    // The version record is already in buf at this point, so a false return doesn't mean buf is
    // unchanged.
    if (!d)
        return false;
    apu_lock(d);
    put(buf, &k_apu, (const uint8_t *)d);
    pthread_cond_signal(&d->cond);
    pthread_mutex_unlock(&d->lock);
    return true;
}

// Values the methods would never store: table indexes masked to what the hardware fields hold.
static void state_mask(NcApuVp *vp)
{
    // A raw load can put any byte here. The masks keep the low bits, so a submix of 0x25 becomes 5
    // and stays within the 32 mix bins.
    vp->hrtf_headroom &= 7;
    for (uint8_t &b : vp->hrtf_submix)
        b &= 0x1F;
    for (uint8_t &h : vp->submix_headroom)
        h &= 7;
    for (NcApuVoiceData &s : vp->ssl)
        s.ssl_index &= 1;
    for (uint8_t &n : vp->off_notifier)
        n &= 1;
}

bool nc_apu_state_load(NcRd *rd, uint32_t version)
{
    NcApuState s = {};
    nc_rec_get(rd, &nc_rec_NcApuState, &s, version);
    // The version must match exactly. Adding or dropping fields needs no new version, since the
    // tree copes with that by itself.
    if (rd->overrun || s.version_id != APU_STATE_VERSION) {
        nc_log(k_tag, "apu: state version %d, this core reads %d", s.version_id, APU_STATE_VERSION);
        return false;
    }
    NcApuDevice *d = g_apu;
    if (!d)
        return false;
    apu_lock(d);
    // The reset comes before the read, so optional fields the state lacks keep their reset values
    // instead of those of the session being replaced.
    mcpx_apu_reset(d);
    bool ok = get(rd, &k_apu, (uint8_t *)d, "mcpx-apu");
    // This and the steps below run even when get failed, because the device then holds a partly
    // loaded state and is still unlocked for the other threads.
    state_mask(&d->vp);
    // a state may hold any bits: every DSP register and word back to its width
    dsp_sanitize(d->gp.dsp);
    dsp_sanitize(d->ep.dsp);
    mcpx_apu_post_load(d);
    pthread_cond_signal(&d->cond);
    pthread_mutex_unlock(&d->lock);
    return ok;
}
