#include "hw/xbox/hle/pb/kelvin_state.h"
#include "hw/xbox/hle/front/fe.h"

#include <bit>
#include <cmath>
#include <cstring>

static HleKvState g_kv;   // the register file; decoder thread (savestates while it is parked)

// Methods whose values reach the draw-state block or the draw layer's state: every method except the
// ones below, which carry data, constants, programs or one-shot commands.
struct MethodRange {
    uint16_t first, last;   // inclusive
};
static constexpr MethodRange k_data_methods[] = {
    {0x100, 0x100}, {0x110, 0x110},     // no operation, wait
    {0x440, 0x9BC}, {0x9D0, 0xA5C},     // transform matrices, lights, material and other constants
    {0xB00, 0x1478},                    // transform program and constants
    {0x1480, 0x179C},                   // polygon stipple rows (the constants block's), immediate vertex data
    {0x17C8, 0x17D0},                   // report and visibility-test control
    {0x17FC, 0x1818},                   // begin/end, indices, inline data (0x181C-0x1824: the eye vector)
    {0x1828, 0x1AFF},                   // vertex arrays, immediate attributes
    {0x1D6C, 0x1D74},                   // semaphore
    {0x1D8C, 0x1D9C},                   // clear values and clear
    {0x1E80, 0x1EA4},                   // transform-program execution and load control
};
// Words of each texture stage block that describe the image, not how it is sampled: address, format,
// pitch, image rectangle, palette.
static constexpr uint8_t k_stage_data_words[] = {0, 1, 4, 6, 7, 8};
#define KV_STAGES 4u
#define KV_STAGE_BASE 0x1B00u
#define KV_STAGE_STRIDE 64u

struct MethodBits {
    uint32_t w[HLE_KV_METHODS / 32];   // bit (method / 4)
};

static constexpr MethodBits state_read_bitmap()
{
    MethodBits b{};
    for (uint32_t i = 0; i < HLE_KV_METHODS; i++)
        b.w[i / 32] |= 1u << (i % 32);
    auto clear = [&b](uint32_t method) { b.w[method / 128] &= ~(1u << (method / 4 % 32)); };
    for (const MethodRange &r : k_data_methods)
        for (uint32_t m = r.first; m <= r.last; m += 4)
            clear(m);
    for (uint32_t s = 0; s < KV_STAGES; s++)
        for (uint8_t w : k_stage_data_words)
            clear(KV_STAGE_BASE + KV_STAGE_STRIDE * s + 4u * w);
    return b;
}
static constexpr MethodBits k_state_read = state_read_bitmap();

static constexpr uint32_t count_bits(const MethodBits &b)
{
    uint32_t n = 0;
    for (uint32_t w : b.w)
        n += (uint32_t)std::popcount(w);
    return n;
}
static_assert(count_bits(k_state_read) == 616, "state-relevant Kelvin methods");

// Plain copies of a method into a slot.
struct RsCopy {
    uint16_t method, slot;
};
static const RsCopy k_rs_map[] = {
    {0x300, 60},  {0x304, 59},  {0x33C, 58},  {0x340, 61},  {0x344, 62},  {0x348, 63},   {0x34C, 75},
    {0x350, 74},  {0x354, 57},  {0x358, 67},  {0x35C, 64},  {0x37C, 66},  {0x32C, 144},  {0x360, 73},
    {0x364, 70},  {0x368, 71},  {0x36C, 72},  {0x370, 145}, {0x374, 68},  {0x378, 69},   {0x330, 79},
    {0x334, 80},  {0x338, 81},  {0x384, 77},  {0x388, 78},  {0x2A4, 92},  {0x3B8, 103},  {0x1E6C, 156},
    {0x31C, 118}, {0x38C, HLE_STATE_FILL_FRONT}, {0x390, HLE_STATE_FILL_BACK},
    {0x320, HLE_STATE_LINE_SMOOTH}, {0x324, HLE_STATE_POLY_SMOOTH}, {0x318, HLE_STATE_POINT_PARAMS},
    {0x17C4, HLE_STATE_TWO_SIDE}, {0x2A0, HLE_STATE_FOG_GEN}, {0x43C, HLE_STATE_POINT_SIZE},
};
static_assert(sizeof k_rs_map / sizeof k_rs_map[0] == 37, "k_rs_map rows");

// Minification filter code -> (filter, mip): filter 1 nearest, 2 linear; mip 0 none, 1 nearest, 2 linear.
static const uint8_t k_min[8][2] = {{1, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}, {1, 2}, {2, 2}, {2, 0}};

// Slots of the block.
enum : uint32_t {
    SLOT_FOG_KIND = 93,
    SLOT_FOG_A = 94,
    SLOT_FOG_BIAS = 94,   // the exponential kinds
    SLOT_FOG_B = 95,
    SLOT_FOG_DENSITY = 96,
    SLOT_FOG_COLOR = 138,
    SLOT_DEPTH_TEST = 143,
    SLOT_FRONT_FACE = 146,
    SLOT_CULL_WINDING = 147,
    SLOT_STAGES = 166,
    SLOT_STAGE_SLOTS = 32,
    SLOT_COMBINERS_VALID = 313,
    SLOT_3B8_SET = 314,
    SLOT_1D78_KIND = 316,
    SLOT_AFFINE = 317,
};

// Methods the builder reads.
enum : uint32_t {
    M_COMBINER_ALPHA_I = 0x260,
    M_COMBINER_SPECULAR_FOG_CW0 = 0x288,
    M_COMBINER_SPECULAR_FOG_CW1 = 0x28C,
    M_DEPTH_BOUNDS_FLAG = 0x290,
    M_LIGHT_CONTROL = 0x294,
    M_FOG_MODE = 0x29C,
    M_FOG_COLOR = 0x2A8,
    M_CULL_ENABLE = 0x308,
    M_DEPTH_TEST_ENABLE = 0x30C,
    M_DEPTH_FUNC = 0x354,
    M_CULL_FACE = 0x39C,
    M_FRONT_FACE = 0x3A0,
    M_FOG_PARAM0 = 0x9C0,
    M_FOG_PARAM1 = 0x9C4,
    M_COMBINER_FACTORS = 0xA60,   // through 0xADC: 32 words
    M_COMBINER_CONTROL_EXTRA = 0x17F8,
    M_COMBINER_SPECULAR_FOG_0 = 0x1E20,
    M_COMBINER_SPECULAR_FOG_1 = 0x1E24,
    M_COMBINER_COLOR_O = 0x1E40,
    M_COMBINER_CONTROL = 0x1E60,
    M_COMBINER_SHADER_STAGE = 0x1E70,
    M_COMBINER_SHADER_OTHER_0 = 0x1E74,
    M_COMBINER_SHADER_OTHER_1 = 0x1E78,
    M_1D78 = 0x1D78,
    M_ZCLIP_MIN = 0x394,
    M_ZCLIP_MAX = 0x398,
    M_LINE_WIDTH = 0x380,       // 6.3 fixed point pixels
    M_COLOR_KEY = 0xAE0,        // + 4 x stage: the stage's key colour, A8R8G8B8
    M_STIPPLE = 0x147C,         // polygon stipple on (its rows go with the constants block)
    M_EYE_VECTOR = 0x181C,      // through 0x1824: x, y, z
};

static bool written(uint32_t method)
{
    uint32_t i = method / 4;
    return (g_kv.w[i / 32] >> (i % 32)) & 1;
}

bool hle_kelvin_written(uint32_t method)
{
    return method < HLE_KV_METHOD_END && written(method);
}

static uint32_t reg(uint32_t method)
{
    return g_kv.r[method / 4];
}

static uint32_t f32_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

static float reg_f32(uint32_t method)
{
    uint32_t u = reg(method);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

void hle_kelvin_init()
{
    g_kv = {};
}

void hle_kelvin_method(uint32_t method, uint32_t value)
{
    if (method >= HLE_KV_METHOD_END)
        return;
    if (method == M_LINE_WIDTH && value > 0x1FF)
        return;   // the chip keeps its width: 6.3 fixed point has no room for it
    // A depth function that is none of the eight is ignored: the one set before stays.
    if (method == M_DEPTH_FUNC && (value < 0x200 || value > 0x207))
        return;
    uint32_t i = method / 4;
    uint32_t bit = 1u << (i % 32);
    bool seen = (g_kv.w[i / 32] & bit) != 0;
    if ((k_state_read.w[i / 32] & bit) && (!seen || g_kv.r[i] != value))
        g_kv.gen++;
    g_kv.r[i] = value;
    g_kv.w[i / 32] |= bit;
}

uint32_t hle_kelvin_state_gen()
{
    return g_kv.gen;
}

static void build_cull(HleDrawState *st)
{
    if (!written(M_CULL_ENABLE) && !written(M_CULL_FACE) && !written(M_FRONT_FACE))
        return;
    uint32_t front = written(M_FRONT_FACE) && reg(M_FRONT_FACE) != 0 ? reg(M_FRONT_FACE) : 0x900;
    st->s[SLOT_FRONT_FACE] = front;
    // The winding of the faces to cull: the front winding when the front faces are culled (0x404),
    // 0x408 when both are, the other winding otherwise.
    if (reg(M_CULL_ENABLE) == 0)
        st->s[SLOT_CULL_WINDING] = 0;
    else if (reg(M_CULL_FACE) == 0x408)
        st->s[SLOT_CULL_WINDING] = 0x408;
    else
        st->s[SLOT_CULL_WINDING] = reg(M_CULL_FACE) == 0x404 ? front : front ^ 1;
}

static void build_fog(HleDrawState *st)
{
    if (written(M_FOG_MODE)) {
        uint32_t mode = reg(M_FOG_MODE);
        uint32_t kind = mode == 0x2601 || mode == 0x804 ? 3 : mode == 0x801 || mode == 0x803 ? 2 : 1;
        if (mode == 0x802 || mode == 0x803 || mode == 0x804)
            kind += 0x100;   // the "absolute" variants
        st->s[SLOT_FOG_KIND] = kind;
    }
    if (!written(M_FOG_PARAM0) && !written(M_FOG_PARAM1))
        return;
    // The kind without its "absolute" flag picks the parameters.
    uint32_t kind = st->s[SLOT_FOG_KIND] & 0xFF;
    float p0 = reg_f32(M_FOG_PARAM0), p1 = reg_f32(M_FOG_PARAM1);
    if (kind == 3) {
        float a, b;
        if (std::fabs(p1) > 1e-30f) {
            b = (1.0f - p0) / p1;
            a = 1.0f / p1 + b;
        } else {
            b = (p0 - 1.0f) * 1e30f;
            a = b - 1e30f;
        }
        st->s[SLOT_FOG_A] = f32_bits(a);
        st->s[SLOT_FOG_B] = f32_bits(b);
    } else {
        // The chip's factor is 2^(16 (p0 + p1 c - 1.5)) for the exponential kind and
        // 2^(-32 (p0 + p1 c - 1.5)^2) for the squared one: as e^(bias - density c) and
        // e^(-(bias - density c)^2), with 16 ln 2 and sqrt(32 ln 2) folded in.
        float k = kind == 2 ? 4.7096424f : 11.090355f;
        st->s[SLOT_FOG_BIAS] = f32_bits((p0 - 1.5f) * k);
        st->s[SLOT_FOG_DENSITY] = f32_bits(-p1 * k);
    }
}

static void copy_regs(HleDrawState *st, uint32_t slot, uint32_t method, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        st->s[slot + i] = reg(method + 4 * i);
}

static void build_combiners(HleDrawState *st)
{
    if (!written(M_COMBINER_CONTROL))
        return;
    copy_regs(st, 0, M_COMBINER_ALPHA_I, 8);
    st->s[8] = reg(M_COMBINER_SPECULAR_FOG_CW0);
    st->s[9] = reg(M_COMBINER_SPECULAR_FOG_CW1);
    copy_regs(st, 10, M_COMBINER_FACTORS, 32);
    st->s[42] = reg(M_COMBINER_CONTROL_EXTRA);
    st->s[43] = reg(M_COMBINER_SPECULAR_FOG_0);
    st->s[44] = reg(M_COMBINER_SPECULAR_FOG_1);
    copy_regs(st, 45, M_COMBINER_COLOR_O, 8);
    st->s[53] = reg(M_COMBINER_CONTROL);
    if (written(M_COMBINER_SHADER_STAGE))
        st->s[54] = reg(M_COMBINER_SHADER_STAGE);
    st->s[55] = reg(M_COMBINER_SHADER_OTHER_0);
    st->s[56] = reg(M_COMBINER_SHADER_OTHER_1);
    st->s[SLOT_COMBINERS_VALID] = 1;
}

static void build_stage(HleDrawState *st, uint32_t stage)
{
    uint32_t m = KV_STAGE_BASE + KV_STAGE_STRIDE * stage;
    if (!written(m + 0x0C))
        return;
    uint32_t address = reg(m + 0x08), control0 = reg(m + 0x0C), filter = reg(m + 0x14);
    uint32_t *b = &st->s[SLOT_STAGES + SLOT_STAGE_SLOTS * stage];
    b[0] = address & 0xF;
    b[1] = (address >> 8) & 0xF;
    b[2] = (address >> 16) & 0xF;
    b[3] = (filter >> 24) & 0xF;
    uint32_t min = (filter >> 16) & 7;
    bool aniso = ((control0 >> 4) & 3) != 0;
    b[4] = aniso && (min == 2 || min == 4 || min == 6 || min == 7) ? 3 : k_min[min][0];
    b[5] = k_min[min][1];
    int32_t bias = (int32_t)((filter & 0x1FFF) << 19) >> 19;   // signed 13 bits
    b[6] = f32_bits((float)bias / 256.0f);
    b[7] = (control0 >> 26) & 0xF;
    b[8] = 1u << ((control0 >> 4) & 3);
    b[9] = control0 & 3;
    b[10] = filter & 0xF0000000u;
    b[11] = (control0 >> 2) & 1;
    for (uint32_t i = 0; i < 6; i++)
        if (written(m + 0x28 + 4 * i))
            b[22 + i] = reg(m + 0x28 + 4 * i);
    b[29] = reg(m + 0x24);
    // The cylinder-wrapping bits of u, v, p and q.
    b[30] = (address >> 4 & 1) | (address >> 11 & 2) | (address >> 18 & 4) | (address >> 21 & 8);
    // The key colour b[9]'s operation compares the stage's texels with.
    if (written(M_COLOR_KEY + 4 * stage))
        b[31] = reg(M_COLOR_KEY + 4 * stage);
}

void hle_kelvin_state(HleDrawState *st)
{
    for (const RsCopy &c : k_rs_map)
        if (written(c.method))
            st->s[c.slot] = reg(c.method);
    if (written(M_DEPTH_TEST_ENABLE))
        st->s[SLOT_DEPTH_TEST] = reg(M_DEPTH_TEST_ENABLE) == 0 ? 0 : (reg(M_DEPTH_BOUNDS_FLAG) >> 16) & 1 ? 2 : 1;
    build_cull(st);
    build_fog(st);
    if (written(M_FOG_COLOR)) {
        uint32_t c = reg(M_FOG_COLOR);
        st->s[SLOT_FOG_COLOR] = (c & 0xFF00FF00u) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF);
    }
    build_combiners(st);
    for (uint32_t i = 0; i < KV_STAGES; i++)
        build_stage(st, i);
    if (written(0x3B8))
        st->s[SLOT_3B8_SET] = reg(0x3B8) != 0;
    if (written(M_1D78)) {
        st->s[SLOT_1D78_KIND] = (reg(M_1D78) & 0xF0) == 0x10;
        st->s[HLE_STATE_ZMINMAX] = (st->s[HLE_STATE_ZMINMAX] & (HLE_ZMM_RANGE_SET | HLE_ZMM_W)) | (reg(M_1D78) & 0xFFF);
    }
    // A range never written culls nothing.
    if (written(M_ZCLIP_MIN) || written(M_ZCLIP_MAX)) {
        st->s[HLE_STATE_ZCLIP_MIN] = reg(M_ZCLIP_MIN);
        st->s[HLE_STATE_ZCLIP_MAX] = reg(M_ZCLIP_MAX);
        st->s[HLE_STATE_ZMINMAX] |= HLE_ZMM_RANGE_SET;
    }
    if (written(M_STIPPLE))
        st->s[HLE_STATE_STIPPLE] = reg(M_STIPPLE) != 0;
    copy_regs(st, HLE_STATE_EYE, M_EYE_VECTOR, 3);
    if (written(M_LINE_WIDTH))
        st->s[HLE_STATE_LINE_WIDTH] = 0x80000000u | (reg(M_LINE_WIDTH) & 0x1FF);
    st->s[HLE_STATE_SPEC_ALPHA] = (reg(M_LIGHT_CONTROL) >> 17) & 1;
    // Bit 20 of control 0 clear: texture coordinates and colours are interpolated in screen space.
    if (written(M_DEPTH_BOUNDS_FLAG)) {
        st->s[SLOT_AFFINE] = !((reg(M_DEPTH_BOUNDS_FLAG) >> 20) & 1);
        st->s[HLE_STATE_ZMINMAX] = (st->s[HLE_STATE_ZMINMAX] & ~HLE_ZMM_W) |
                                   ((reg(M_DEPTH_BOUNDS_FLAG) >> 16) & 1 ? HLE_ZMM_W : 0);
    }
}

uint32_t hle_fe_state(const HleDrawState *state, HleDrawState *last, bool *sent)
{
    if (!*sent) {
        uint8_t *p = hle_fe_begin_raw(op_state, HLE_STATE_BYTES);
        memcpy(p, state, HLE_STATE_BYTES);
        *last = *state;
        *sent = true;
        return 0;
    }
    const uint8_t *now = (const uint8_t *)state;
    uint8_t *was = (uint8_t *)last;
    bool changed[HLE_STATE_CHUNKS];
    for (uint32_t c = 0; c < HLE_STATE_CHUNKS; c++) {
        uint32_t at = c * HLE_STATE_CHUNK;
        uint32_t len = at + HLE_STATE_CHUNK <= HLE_STATE_BYTES ? HLE_STATE_CHUNK : HLE_STATE_BYTES - at;
        changed[c] = memcmp(now + at, was + at, len) != 0;
    }
    uint32_t parts = 0;
    for (uint32_t a = 0; a < HLE_STATE_CHUNKS; a++) {
        if (!changed[a])
            continue;
        uint32_t j = a;
        while (j + 1 < HLE_STATE_CHUNKS && changed[j + 1])
            j++;
        uint32_t off = a * HLE_STATE_CHUNK;
        uint32_t end = (j + 1) * HLE_STATE_CHUNK < HLE_STATE_BYTES ? (j + 1) * HLE_STATE_CHUNK : HLE_STATE_BYTES;
        uint32_t len = end - off;
        uint8_t *p = hle_fe_begin_raw(op_state_part, (uint32_t)sizeof(HleStatePart) + len);
        HleStatePart h = {off, len};
        memcpy(p, &h, sizeof h);
        memcpy(p + sizeof h, now + off, len);
        memcpy(was + off, now + off, len);
        parts++;
        a = j;
    }
    return parts;
}

void hle_kelvin_state_get(uint8_t out[HLE_KV_SAVE_BYTES])
{
    memcpy(out, g_kv.r, sizeof g_kv.r);
    memcpy(out + sizeof g_kv.r, g_kv.w, sizeof g_kv.w);
}

void hle_kelvin_state_set(const uint8_t in[HLE_KV_SAVE_BYTES])
{
    memcpy(g_kv.r, in, sizeof g_kv.r);
    memcpy(g_kv.w, in + sizeof g_kv.r, sizeof g_kv.w);
    g_kv.gen++;   // the next draw resends the whole state
}

// By Kelvin colour surface format: the texture format of the image in pitch and in swizzled layout.
static const uint8_t k_surf_color[16][2] = {
    {0, 0},       {0x1C, 0x03}, {0x1C, 0x03}, {0x11, 0x05}, {0x1E, 0x07}, {0x1E, 0x07},
    {0x12, 0x06}, {0x12, 0x06}, {0x12, 0x06}, {0x13, 0x00}, {0x17, 0x28}, {0, 0},
    {0, 0},       {0, 0},       {0, 0},       {0, 0},
};

uint32_t hle_kelvin_color_xfmt(uint32_t format, bool swizzled)
{
    return format < 16 ? k_surf_color[format][swizzled ? 1 : 0] : 0;
}

uint32_t hle_kelvin_depth_xfmt(bool depth24, bool is_float, bool swizzled)
{
    // By (24-bit, float): pitch and swizzled formats.
    static const uint8_t k_z[2][2][2] = {
        {{0x30, 0x2C}, {0x31, 0x2D}},
        {{0x2E, 0x2A}, {0x2F, 0x2B}},
    };
    return k_z[depth24][is_float][swizzled];
}
