/*
 * Turns the register mirror and vertex state into what a draw needs on the renderer's side: an
 * arena block of constants, a draw-state block and a vertex program. The block and state paths
 * keep the key of their last result and return early while it still matches. The program path
 * picks one of three modes, each with its own one-entry cache, and all three share one set of
 * hashes already sent. That set decides whether the tokens go into the ring or the returned hash
 * is enough.
 */
#include "hw/xbox/hle/pb/pbd_const.h"
#include "hw/xbox/hle/front/fe.h"
#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/pb/pbd.h"
#include "hw/xbox/hle/pb/pbd_arena.h"
#include "hw/xbox/hle/pb/pbd_fogcarry.h"
#include "hw/xbox/hle/pb/pbd_vtx.h"
#include "hw/xbox/hle/util/ring_records.h"

#include <cstring>
#include <xxhash.h>

// One remembered program. count is in 16-byte tokens, and tokens, count and hash mean something
// only while valid is set. gen and start are filled only for the plain transform program, whose
// lookup can then skip comparing tokens.
struct HlePbdVsh {
    uint32_t count;
    uint8_t valid;
    uint64_t hash;
    uint32_t gen, start;     // the transform program's generation and start slot
    uint32_t tokens[HLE_VSH_TOKENS][4];
};

#define M_STIPPLE 0x147Cu          // polygon stipple on; its 32 rows follow from 0x1480

// The block_ fields are the key and arena offset of the last constants block. shadow is the draw
// state that the next call compares against. In sent, a zero entry marks a free slot, so a hash of
// 0 can't be stored.
struct HlePbdConst {
    uint8_t block_valid, block_ff, block_lit;
    uint64_t block_const_gen, block_ff_gen, block_value;
    uint32_t block_off;
    HleDrawState shadow;
    bool state_sent;
    uint32_t state_gen;
    uint64_t sent[HLE_SENT_SLOTS];
    uint32_t nsent;
};

static HlePbdConst g_pc;         // reset by pbd_const_reset
static HlePbdVsh g_vh_prog;      // the last transform program sent
static HlePbdVsh g_vh_ff;        // the last "FHW1" record sent
static HlePbdVsh g_vh_lit;       // the last program sent with its lighting record

void pbd_const_reset()
{
    memset(&g_pc, 0, sizeof g_pc);
    g_vh_prog.valid = g_vh_ff.valid = g_vh_lit.valid = 0;
}

// The set of sent hashes and the program caches survive this, unlike a full reset, so known
// programs are still named by hash.
void pbd_const_restored()
{
    g_pc.block_valid = 0;
    g_pc.state_sent = false;
}

static bool program_mode(const uint32_t *r)
{
    return (r[0x1E94 / 4] & 3) == 2;
}

bool pbd_const_lit_program(const uint32_t *r)
{
    return program_mode(r) && (r[0x0314 / 4] & 1);
}

// The fixed-function constant image: register words copied in method order into 16-byte slots.
static void ff_image(const uint32_t *r, uint32_t c[HLE_VTX_CONSTS][4])
{
    // from is a method's byte offset and n a count of words. A count above 4 runs on into the
    // following slots: 64 words from 0x0480 fill slots 4 to 19.
    auto words = [&](uint32_t slot, uint32_t from, uint32_t n) {
        memcpy(&c[slot][0], &r[from / 4], (size_t)n * 4);
    };
    words(0, 0x0680, 16);
    words(4, 0x0480, 64);
    words(20, 0x0580, 64);
    words(36, 0x06C0, 64);
    words(52, 0x0840, 64);
    words(68, 0x0A20, 4);
    words(69, 0x09D0, 4);
    words(70, 0x0A50, 4);
    c[71][0] = r[0x0A10 / 4], c[71][1] = r[0x0A14 / 4], c[71][2] = r[0x0A18 / 4], c[71][3] = r[0x03B4 / 4];
    c[72][0] = r[0x03A8 / 4], c[72][1] = r[0x03AC / 4], c[72][2] = r[0x03B0 / 4];
    float f[4] = {};
    // The low nine bits count eighths: 20 gives 2.5, and the largest value, 511, gives 63.875.
    f[2] = (float)(r[0x043C / 4] & 0x1FF) * 0.125f;
    memcpy(c[73], f, 16);
    words(74, 0x0A30, 4);
    words(75, 0x0A40, 4);
    // Each light: ten slots from 29 words, in groups of 3, 3, 3, 1, 3, 3, 3, 4, 3, 3.
    static const uint8_t k_light[10][2] = {{0x00, 3}, {0x0C, 3}, {0x18, 3}, {0x24, 1}, {0x28, 3},
                                           {0x34, 3}, {0x40, 3}, {0x4C, 4}, {0x5C, 3}, {0x68, 3}};
    // For light 2 and k = 3, one word goes from 0x1000 + 0x100 + 0x24 = 0x1124 to slot 76 + 20 + 3
    // = 99.
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t k = 0; k < 10; k++)
            words(76 + 10 * i + k, 0x1000 + 0x80 * i + k_light[k][0], k_light[k][1]);
    // The specular curves' six parameters, front and back.
    words(156, 0x09E0, 6);
    words(158, 0x1E28, 6);
    // Each light's back colours (ambient, diffuse, specular); the back scene ambient with the back
    // material's alpha, and its emission.
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t k = 0; k < 3; k++)
            words(160 + 3 * i + k, 0x0C00 + 0x40 * i + 12 * k, 3);
    words(184, 0x17A0, 4);
    words(185, 0x17B0, 3);
}

bool pbd_const_block(uint32_t *offset)
{
    const HlePbdVtx *v = pbd_vtx();
    const uint32_t *r = pbd_regs();
    bool ff = !program_mode(r), lit = pbd_const_lit_program(r);
    // The fixed-function generation counts only when the block contains that image, so a plain
    // program's block outlives changes to those registers. A block is reused only while the front
    // end's last value is the one it was built under.
    if (g_pc.block_valid && g_pc.block_ff == ff && g_pc.block_lit == lit && g_pc.block_const_gen == v->const_gen &&
        (!(ff || lit) || g_pc.block_ff_gen == v->ff_gen) && g_pc.block_value == hle_fe_last_value()) {
        pbd_count(PBD_CONST_REUSE);
        *offset = g_pc.block_off;
        return true;
    }
    uint8_t *p;
    uint32_t off = hle_draw_arena_alloc(lit ? HLE_CONSTS_LIT_BYTES : HLE_CONSTS_BYTES, &p);
    if (off == HLE_ARENA_NONE)
        return false;
    if (ff || lit) {
        // Zeroed first because many slots receive fewer than four words, and the whole array is
        // copied into the arena.
        alignas(16) uint32_t c[HLE_VTX_CONSTS][4] = {};
        ff_image(r, c);
        memcpy(p + (lit ? HLE_CONSTS_BYTES : 0), c, sizeof c);
    }
    // A lit program gets both sets: its own constants here at the start, and the register image
    // after the normal block. In fixed-function mode the image already occupies this place.
    if (!ff)
        memcpy(p, v->consts, sizeof v->consts);
    memcpy(p + HLE_CONSTS_COUNT * 16, v->cur, sizeof v->cur);
    // Stipple's rows only while it is on (any write to its methods starts a new block): no other draw
    // reads them.
    if (r[M_STIPPLE / 4])
        memcpy(p + HLE_CONSTS_STIPPLE, &r[(M_STIPPLE + 4) / 4], HLE_STIPPLE_BYTES);
    g_pc.block_valid = 1;
    g_pc.block_ff = ff;
    g_pc.block_lit = lit;
    g_pc.block_const_gen = v->const_gen;
    g_pc.block_ff_gen = v->ff_gen;
    g_pc.block_value = hle_fe_last_value();
    g_pc.block_off = off;
    *offset = off;
    return true;
}

// By colour surface format: what draws store in its X bits.
static uint32_t target_x(uint32_t surf_format)
{
    static const uint8_t k_x[8] = {HLE_XBITS_NONE, HLE_XBITS_ZERO,     HLE_XBITS_ONE,     HLE_XBITS_NONE,
                                   HLE_XBITS_ZERO, HLE_XBITS_ONE,      HLE_XBITS_TOP_ZERO, HLE_XBITS_TOP_ONE};
    // The table has eight entries, so the factor turns formats 8 to 15 into 0. Format 9 would
    // otherwise pick entry 1.
    return k_x[surf_format & 7] * ((surf_format & 0xF) < 8);
}

void pbd_const_state(uint32_t aa_x, uint32_t aa_y)
{
    uint32_t gen = hle_kelvin_state_gen(), x = target_x(hle_pbd_reg(0x0208));
    // The carried fog changes with nearly every fogged draw: it is sent only to draws that read it.
    uint32_t fog = pbd_fogcarry_wanted(pbd_regs(), pbd_vtx()) ? pbd_fogcarry_bits()
                                                              : g_pc.shadow.s[HLE_STATE_FOG_CARRY];
    // When the draw doesn't read the carried fog, fog was taken from the shadow itself, so that
    // comparison can't force a send.
    if (g_pc.state_sent && gen == g_pc.state_gen && g_pc.shadow.s[HLE_STATE_SCALE_X] == aa_x &&
        g_pc.shadow.s[HLE_STATE_SCALE_Y] == aa_y && g_pc.shadow.s[HLE_STATE_TARGET_X] == x &&
        g_pc.shadow.s[HLE_STATE_FOG_CARRY] == fog)
        return;
    HleDrawState st{};
    st.s[HLE_STATE_FOG_CARRY] = fog;
    st.s[HLE_STATE_SCALE_X] = aa_x;
    st.s[HLE_STATE_SCALE_Y] = aa_y;
    st.s[HLE_STATE_SCALED] = aa_x >= 2 || aa_y >= 2;
    st.s[HLE_STATE_TARGET_X] = x;
    hle_kelvin_state(&st);
    g_pc.state_gen = gen;
    pbd_set_phase(2);
    hle_fe_state(&st, &g_pc.shadow, &g_pc.state_sent);
    pbd_set_phase(0);
}

// True when the renderer already has the program; otherwise records that it will.
static bool sent_before(uint64_t hash)
{
    // The mask works only while the slot count is a power of two.
    uint32_t at = (uint32_t)((hash >> 29) ^ hash) & (HLE_SENT_SLOTS - 1);
    // Linear probing that stops at a free slot. The set is emptied at 4096 of 8192 entries, so a
    // free slot exists and the loop ends.
    for (uint32_t i = at; g_pc.sent[i]; i = (i + 1) & (HLE_SENT_SLOTS - 1))
        if (g_pc.sent[i] == hash)
            return true;
    // Forgetting the hashes costs only repeated sends: each program goes out again at its next
    // use.
    if (g_pc.nsent >= HLE_SENT_MAX) {
        memset(g_pc.sent, 0, sizeof g_pc.sent);
        g_pc.nsent = 0;
    }
    // Probing starts again from the home slot, since the set may just have been emptied.
    uint32_t i = at;
    while (g_pc.sent[i])
        i = (i + 1) & (HLE_SENT_SLOTS - 1);
    g_pc.sent[i] = hash;
    g_pc.nsent++;
    return false;
}

static void send_program(uint64_t hash, const uint32_t *tokens, uint32_t count)
{
    uint8_t *p = pbd_ring(op_vertex_program, 16 + 16 * count);
    if (!p)
        return;
    HleVertexProgramCmd *c = (HleVertexProgramCmd *)p;
    c->hash = hash;
    c->count = count;
    memcpy(c->tokens, tokens, (size_t)count * 16);
    hle_fe_commit();
}

// Equal tokens reuse the cached hash; otherwise they are hashed and replace the cache entry. A
// program longer than HLE_VSH_TOKENS is sent but leaves the cache invalid.
uint64_t pbd_send_vsh(const uint32_t *tokens, uint32_t count, HlePbdVsh *cache)
{
    uint64_t hash;
    if (cache->valid && cache->count == count && memcmp(cache->tokens, tokens, (size_t)count * 16) == 0) {
        hash = cache->hash;
    } else {
        hash = XXH3_64bits(tokens, (size_t)count * 16);
        cache->valid = count <= HLE_VSH_TOKENS;
        if (cache->valid) {
            cache->count = count;
            cache->hash = hash;
            memcpy(cache->tokens, tokens, (size_t)count * 16);
        }
    }
    // A hash of 0 skips the set, where it would look like a free slot, so such a program is sent
    // on every call.
    if (hash && sent_before(hash))
        return hash;
    send_program(hash, tokens, count);
    return hash;
}

static uint8_t texgen(uint32_t v)
{
    switch (v) {
    case 0x2400: return 1;   // eye linear
    case 0x2401: return 2;   // object linear
    case 0x2402: return 3;   // sphere map
    case 0x8512: return 4;   // reflection map
    case 0x8511: return 5;   // normal map
    default: return 0;
    }
}

// The 48 bytes make exactly three tokens, so the record can travel as a program. Bytes not written
// stay zero, so equal setups hash alike.
void pbd_const_fhw(const uint32_t *r, uint8_t b[48])
{
    auto R = [&](uint32_t m) { return r[m / 4]; };
    memset(b, 0, 48);
    memcpy(b, "FHW1", 4);
    b[4] = R(0x0328) & 7;
    b[5] = R(0x0314) & 1;
    b[6] = R(0x03A4) & 1;
    b[7] = (R(0x0294) >> 16) & 1;
    b[8] = R(0x0294) & 1;
    b[9] = (R(0x0294) >> 17) & 1;
    b[10] = R(0x03B8) & 1;
    // 0 stands for off, so the three-bit mode is stored one higher, as 1 to 8.
    b[11] = R(0x02A4) ? (R(0x02A0) & 7) + 1 : 0;
    for (uint32_t i = 0; i < 4; i++) {
        // Two bits for each of four fields: a register value of 0x24 gives 0, 1, 2, 0.
        b[12 + i] = (R(0x0298) >> (2 * i)) & 3;
        b[16 + i] = (R(0x03BC) >> (2 * i)) & 3;
        b[20 + i] = (R(0x03BC) >> (8 + 2 * i)) & 3;
    }
    // Four bytes per texture unit: unit 1, coordinate 2 reads 0x03D8 and goes to byte 30.
    for (uint32_t t = 0; t < 4; t++)
        for (uint32_t c = 0; c < 4; c++)
            b[24 + 4 * t + c] = texgen(R(0x03C0 + 16 * t + 4 * c));
    for (uint32_t t = 0; t < 4; t++)
        b[40] |= (R(0x0420 + 4 * t) & 1) << t;
    b[41] = R(0x0318) & 1;
    b[42] = R(0x17C4) & 1;
}

uint64_t pbd_const_program()
{
    const uint32_t *r = pbd_regs();
    if (!program_mode(r)) {
        alignas(16) uint8_t fhw[48];
        pbd_const_fhw(r, fhw);
        return pbd_send_vsh((const uint32_t *)fhw, 3, &g_vh_ff);
    }
    const HlePbdVtx *v = pbd_vtx();
    uint32_t start = r[0x1EA0 / 4];
    // No program can begin past the last slot, so the caller gets 0 and nothing is sent.
    if (start >= HLE_VTX_PROG_SLOTS)
        return 0;
    if (pbd_const_lit_program(r)) {
        // The lighting record rides after the program's final slot: its own hash, its own pipelines.
        alignas(16) uint32_t t[HLE_VSH_TOKENS][4];
        // t must hold the n program slots and the three tokens of the record.
        uint32_t n = pbd_vtx_program_slots(start);
        memcpy(t, &v->pmem[start][0], (size_t)n * 16);
        pbd_const_fhw(r, (uint8_t *)t[n]);
        return pbd_send_vsh(&t[0][0], n + 3, &g_vh_lit);
    }
    // Same generation and start slot mean the same tokens, so neither comparing nor hashing is
    // needed. The sent set is still asked, because it may have been emptied since.
    if (g_vh_prog.valid && g_vh_prog.gen == v->prog_gen && g_vh_prog.start == start) {
        uint64_t hash = g_vh_prog.hash;
        if (!hash || !sent_before(hash))
            send_program(hash, &g_vh_prog.tokens[0][0], g_vh_prog.count);
        return hash;
    }
    uint64_t hash = pbd_send_vsh(&v->pmem[start][0], pbd_vtx_program_slots(start), &g_vh_prog);
    // Set after the call, which fills the other fields but knows nothing of generation or start
    // slot.
    g_vh_prog.gen = v->prog_gen;
    g_vh_prog.start = start;
    return hash;
}
