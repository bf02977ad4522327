// The presenter's post-processing programs (see postfx.h).
#include "hw/xbox/hle/vk/present/postfx.h"

#include <cstring>

// Holds the GLSL texts for drawing a picture through a selectable filter, and joins the pieces
// into a program. The vertex text needs no vertex buffer: it derives each corner from
// gl_VertexIndex, so index 2 gives c = (0, 1), placed at (rect.x, rect.w) before rot is applied.
// Only the position is turned; v_uv keeps the unturned corner, so the picture turns with the
// rectangle. A fragment body does not compile alone, as it uses names declared in k_fs_head;
// hle_post_fragment finds the body through hle_post_body and appends it to the head. Nothing here
// changes at run time, so calls may come in any order.
const char k_vs[] = R"(#version 450
layout(push_constant) uniform P { vec4 rect; vec4 extra; vec4 rot; } p;
layout(location = 0) out vec2 v_uv;
void main()
{
    vec2 c = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
    v_uv = c;
    vec2 q = mix(p.rect.xy, p.rect.zw, c);
    gl_Position = vec4(p.rot.x * q.x + p.rot.y * q.y, p.rot.z * q.x + p.rot.w * q.y, 0.0, 1.0);
}
)";

// The bodies use p, u_tex, v_uv, o and ramp() by name, so renaming one here breaks them. The text
// starts with #version straight after the opening parenthesis because GLSL allows only blanks and
// comments before it. lut() finds a byte in the packed table: for i = 293 (green entry 37) it
// takes t[18], component 1, and shifts by 8. ramp() rounds to the nearest entry, so 0.5 becomes
// 128; its clamp keeps each index within 0..255, since a brighter red would otherwise read from
// the green table. Array elements have a 16-byte stride in std140, so uvec4 packs the table
// without gaps where plain uints would not.
const char k_fs_head[] = R"(#version 450
layout(push_constant) uniform P { vec4 rect; vec4 extra; vec4 rot; } p;
layout(set = 0, binding = 0) uniform sampler2D u_tex;
layout(set = 0, binding = 1, std140) uniform G { uvec4 t[48]; } g;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o;
uint lut(uint i)
{
    return (g.t[i >> 4u][(i >> 2u) & 3u] >> ((i & 3u) * 8u)) & 255u;
}
vec4 ramp(vec3 c)
{
    uvec3 v = uvec3(clamp(c, 0.0, 1.0) * 255.0 + 0.5);
    return vec4(float(lut(v.r)), float(lut(256u + v.g)), float(lut(512u + v.b)), 255.0) / 255.0;
}
)";

// The filtering comes from the sampler bound with the source image, not from this text: with a
// nearest sampler the same program would give hard texels. The gamma lookup runs after filtering,
// so it is the blended colour that goes through the table, not each texel.
const char k_fs_bilinear[] = R"(
void main()
{
    o = ramp(texture(u_tex, v_uv).rgb);
}
)";

// Area-weighted box: every texel under the footprint counts with its overlap on both axes.
const char k_fs_area[] = R"(
void main()
{
    vec2 size = vec2(textureSize(u_tex, 0));
    vec2 r = clamp(p.extra.xy, vec2(1.0), vec2(6.0));
    vec2 lo = v_uv * size - r * 0.5;
    vec2 hi = lo + r;
    ivec2 a = ivec2(floor(lo));
    ivec2 b = ivec2(ceil(hi)) - 1;
    ivec2 top = ivec2(size) - 1;
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int y = a.y; y <= b.y; y++) {
        float wy = min(hi.y, float(y + 1)) - max(lo.y, float(y));
        for (int x = a.x; x <= b.x; x++) {
            float w = (min(hi.x, float(x + 1)) - max(lo.x, float(x))) * wy;
            sum += texelFetch(u_tex, clamp(ivec2(x, y), ivec2(0), top), 0).rgb * w;
            total += w;
        }
    }
    o = ramp(sum / max(total, 1e-6));
}
)";

// Snapdragon Game Super Resolution 1, single pass, green as luma (operation mode 1).
const char k_fs_sgsr[] = R"(
float lanczos2(float x)
{
    float a = x - 4.0;
    float b = x * a - a;
    a *= a;
    return b * a;
}
vec2 weight_y(float dx, float dy, float c, float stdv)
{
    float x = (dx * dx + dy * dy) * 0.55 + clamp(abs(c) * stdv, 0.0, 1.0);
    float w = lanczos2(x);
    return vec2(w, w * c);
}
void main()
{
    const float edge_threshold = 8.0 / 255.0;
    const float edge_sharpness = 2.0;
    vec4 con = p.extra;
    vec4 pix = vec4(textureLod(u_tex, v_uv, 0.0).rgb, 0.0);
    vec2 img = v_uv * con.zw + vec2(-0.5, 0.5);
    vec2 img_pixel = floor(img);
    vec2 coord = img_pixel * con.xy;
    vec2 pl = img - img_pixel;
    vec4 left = textureGather(u_tex, coord, 1);
    float vote = abs(left.z - left.y) + abs(pix.g - left.y) + abs(pix.g - left.z);
    if (vote > edge_threshold) {
        coord.x += con.x;
        vec4 right = textureGather(u_tex, coord + vec2(con.x, 0.0), 1);
        vec4 ud;
        ud.xy = textureGather(u_tex, coord + vec2(0.0, -con.y), 1).wz;
        ud.zw = textureGather(u_tex, coord + vec2(0.0, con.y), 1).yx;
        float mean = (left.y + left.z + right.x + right.w) * 0.25;
        left -= vec4(mean);
        right -= vec4(mean);
        ud -= vec4(mean);
        pix.w = pix.g - mean;
        float sum = abs(left.x) + abs(left.y) + abs(left.z) + abs(left.w) + abs(right.x) + abs(right.y) +
                    abs(right.z) + abs(right.w) + abs(ud.x) + abs(ud.y) + abs(ud.z) + abs(ud.w);
        float sum_mean = 1.014185e+01 / sum;
        float stdv = sum_mean * sum_mean;
        vec2 data = vec2(0.0);
        data += weight_y(pl.x, pl.y + 1.0, ud.x, stdv);
        data += weight_y(pl.x - 1.0, pl.y + 1.0, ud.y, stdv);
        data += weight_y(pl.x, pl.y - 2.0, ud.z, stdv);
        data += weight_y(pl.x - 1.0, pl.y - 2.0, ud.w, stdv);
        data += weight_y(pl.x + 1.0, pl.y, left.x, stdv);
        data += weight_y(pl.x, pl.y, left.y, stdv);
        data += weight_y(pl.x, pl.y - 1.0, left.z, stdv);
        data += weight_y(pl.x + 1.0, pl.y - 1.0, left.w, stdv);
        data += weight_y(pl.x - 1.0, pl.y, right.x, stdv);
        data += weight_y(pl.x - 2.0, pl.y, right.y, stdv);
        data += weight_y(pl.x - 2.0, pl.y - 1.0, right.z, stdv);
        data += weight_y(pl.x - 1.0, pl.y - 1.0, right.w, stdv);
        float final_y = data.y / data.x;
        float max_y = max(max(left.y, left.z), max(right.x, right.w));
        float min_y = min(min(left.y, left.z), min(right.x, right.w));
        final_y = clamp(edge_sharpness * final_y, min_y, max_y);
        float delta = clamp(final_y - pix.w, -23.0 / 255.0, 23.0 / 255.0);
        pix.rgb = clamp(pix.rgb + vec3(delta), 0.0, 1.0);
    }
    o = ramp(pix.rgb);
}
)";

// Scanlines that follow the game's lines (the render scale divided out), brighter lines wider, an
// aperture grille by output column, barrel curvature and a vignette for the stronger modes.
const char k_fs_crt[] = R"(
void main()
{
    int k = clamp(int(p.extra.x + 0.5), 1, 3);
    float scan = k == 1 ? 0.30 : k == 2 ? 0.50 : 0.65;
    float maskk = k == 1 ? 0.0 : k == 2 ? 0.12 : 0.22;
    float curve = k == 1 ? 0.0 : k == 2 ? 0.035 : 0.06;
    vec2 cc = v_uv * 2.0 - 1.0;
    cc *= 1.0 + curve * dot(cc, cc) * vec2(1.0, 1.25);
    vec2 uv = cc * 0.5 + 0.5;
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) {
        o = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    vec2 size = vec2(textureSize(u_tex, 0)) / vec2(1.0, max(p.extra.y, 1.0));
    float y = uv.y * size.y - 0.5;
    scan *= smoothstep(1.2, 2.2, 1.0 / max(fwidth(y), 0.0001));
    float fy = fract(y);
    float l0 = floor(y);
    vec3 c0 = texture(u_tex, vec2(uv.x, (l0 + 0.5) / size.y)).rgb;
    vec3 c1 = texture(u_tex, vec2(uv.x, (l0 + 1.5) / size.y)).rgb;
    vec3 d0 = vec3(fy) / (0.32 + 0.22 * c0);
    vec3 d1 = vec3(1.0 - fy) / (0.32 + 0.22 * c1);
    vec3 lit = c0 * exp(-2.0 * d0 * d0) + c1 * exp(-2.0 * d1 * d1);
    vec3 col = mix(texture(u_tex, uv).rgb, 1.35 * lit, scan);
    int column = int(gl_FragCoord.x) % 3;
    vec3 mask = vec3(1.0 - maskk);
    mask[column] = 1.0;
    col *= mask * (1.0 + 0.9 * maskk);
    float vig = 1.0;
    if (k >= 2)
        vig = clamp(pow(16.0 * uv.x * uv.y * (1.0 - uv.x) * (1.0 - uv.y), 0.18), 0.0, 1.0);
    o = ramp(col * vig);
}
)";

// Four seven-segment cells; no leading zeros, the last cell always lit.
const char k_fs_osd[] = R"(
void main()
{
    const int pat[10] = int[10](0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F);
    int n = int(p.extra.x + 0.5);
    int cell = clamp(int(floor(v_uv.x * 4.0)), 0, 3);
    int pw = cell == 0 ? 1000 : cell == 1 ? 100 : cell == 2 ? 10 : 1;
    int segs = (cell == 3 || n >= pw) ? pat[(n / pw) % 10] : 0;
    vec2 q = vec2(fract(v_uv.x * 4.0), v_uv.y);
    const float t = 0.07;
    bool hx = q.x > 0.22 && q.x < 0.78;
    bool up = q.y > 0.12 && q.y < 0.5;
    bool low = q.y > 0.5 && q.y < 0.88;
    bool xl = abs(q.x - 0.22) < t;
    bool xr = abs(q.x - 0.78) < t;
    bool on = ((segs & 1) != 0 && hx && abs(q.y - 0.12) < t) || ((segs & 64) != 0 && hx && abs(q.y - 0.5) < t) ||
              ((segs & 8) != 0 && hx && abs(q.y - 0.88) < t) || ((segs & 2) != 0 && up && xr) ||
              ((segs & 4) != 0 && low && xr) || ((segs & 16) != 0 && low && xl) || ((segs & 32) != 0 && up && xl);
    o = on ? vec4(0.55, 0.95, 0.16, 1.0) : vec4(0.02, 0.07, 0.01, 1.0);
}
)";

// FXAA 3.11 quality: relative threshold 0.063, no minimum, no sub-pixel blend; the end-of-edge search
// starts one texel out and then steps 1.5, 2 (eight times), 4, 8, 8.
const char k_fs_fxaa[] = R"(
float luma(vec3 c)
{
    return dot(c, vec3(0.2126729, 0.7151522, 0.0721750));
}
float luma_at(vec2 uv)
{
    return luma(textureLod(u_tex, uv, 0.0).rgb);
}
void main()
{
    const float steps[12] = float[12](1.5, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0, 8.0);
    vec2 rcp = 1.0 / vec2(textureSize(u_tex, 0));
    vec2 pos = v_uv;
    vec3 rgb_m = textureLod(u_tex, pos, 0.0).rgb;
    float luma_m = luma(rgb_m);
    float luma_s = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(0, 1)).rgb);
    float luma_e = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(1, 0)).rgb);
    float luma_n = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(0, -1)).rgb);
    float luma_w = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(-1, 0)).rgb);
    float range_max = max(max(luma_n, luma_w), max(luma_e, max(luma_s, luma_m)));
    float range_min = min(min(luma_n, luma_w), min(luma_e, min(luma_s, luma_m)));
    float range = range_max - range_min;
    if (range < max(0.0, range_max * 0.063)) {
        o = vec4(rgb_m, 1.0);
        return;
    }
    float luma_nw = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(-1, -1)).rgb);
    float luma_se = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(1, 1)).rgb);
    float luma_ne = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(1, -1)).rgb);
    float luma_sw = luma(textureLodOffset(u_tex, pos, 0.0, ivec2(-1, 1)).rgb);
    float edge_horz1 = -2.0 * luma_m + luma_n + luma_s;
    float edge_vert1 = -2.0 * luma_m + luma_w + luma_e;
    float edge_horz2 = -2.0 * luma_e + luma_ne + luma_se;
    float edge_vert2 = -2.0 * luma_n + luma_nw + luma_ne;
    float edge_horz3 = -2.0 * luma_w + luma_nw + luma_sw;
    float edge_vert3 = -2.0 * luma_s + luma_sw + luma_se;
    float edge_horz = abs(edge_horz3) + abs(edge_horz1) * 2.0 + abs(edge_horz2);
    float edge_vert = abs(edge_vert3) + abs(edge_vert1) * 2.0 + abs(edge_vert2);
    bool horz = edge_horz >= edge_vert;
    float length_sign = horz ? rcp.y : rcp.x;
    if (!horz) {
        luma_n = luma_w;
        luma_s = luma_e;
    }
    float gradient_n = luma_n - luma_m;
    float gradient_s = luma_s - luma_m;
    bool pair_n = abs(gradient_n) >= abs(gradient_s);
    float gradient = max(abs(gradient_n), abs(gradient_s));
    if (pair_n)
        length_sign = -length_sign;
    float luma_nn = pair_n ? luma_n + luma_m : luma_s + luma_m;
    vec2 pos_b = pos;
    if (horz)
        pos_b.y += length_sign * 0.5;
    else
        pos_b.x += length_sign * 0.5;
    vec2 off = horz ? vec2(rcp.x, 0.0) : vec2(0.0, rcp.y);
    vec2 pos_n = pos_b - off;
    vec2 pos_p = pos_b + off;
    float end_n = luma_at(pos_n) - luma_nn * 0.5;
    float end_p = luma_at(pos_p) - luma_nn * 0.5;
    float gradient_scaled = gradient * 0.25;
    bool done_n = abs(end_n) >= gradient_scaled;
    bool done_p = abs(end_p) >= gradient_scaled;
    for (int i = 0; i < 12 && !(done_n && done_p); i++) {
        if (!done_n) {
            pos_n -= off * steps[i];
            end_n = luma_at(pos_n) - luma_nn * 0.5;
            done_n = abs(end_n) >= gradient_scaled;
        }
        if (!done_p) {
            pos_p += off * steps[i];
            end_p = luma_at(pos_p) - luma_nn * 0.5;
            done_p = abs(end_p) >= gradient_scaled;
        }
    }
    float dst_n = horz ? pos.x - pos_n.x : pos.y - pos_n.y;
    float dst_p = horz ? pos_p.x - pos.x : pos_p.y - pos.y;
    bool m_below = luma_m - luma_nn * 0.5 < 0.0;
    bool good_n = (end_n < 0.0) != m_below;
    bool good_p = (end_p < 0.0) != m_below;
    bool toward_n = dst_n < dst_p;
    float dst = min(dst_n, dst_p);
    bool good = toward_n ? good_n : good_p;
    float offset = good ? 0.5 - dst / (dst_n + dst_p) : 0.0;
    if (horz)
        pos.y += offset * length_sign;
    else
        pos.x += offset * length_sign;
    o = vec4(textureLod(u_tex, pos, 0.0).rgb, 1.0);
}
)";

// Indexed by HlePostPass, so the order must follow the enum: swapping two entries would still
// compile and draw with the wrong filter, reading extra in the wrong meaning. The size comes from
// HLE_POST_PASSES; raising that without adding a text leaves a null entry, which hle_post_body
// returns like an unknown pass and hle_post_fragment turns into length 0.
static const char *const k_bodies[HLE_POST_PASSES] = {k_fs_bilinear, k_fs_area, k_fs_sgsr,
                                                       k_fs_crt,      k_fs_osd,  k_fs_fxaa};
// Kept in the same order as k_bodies, as both are indexed by the same pass number. A missing entry
// here would be null and hle_post_name would hand it out as it is, because its "?" covers only
// numbers outside the table.
static const char *const k_names[HLE_POST_PASSES] = {"bilinear", "averaging", "SGSR", "CRT", "digits", "FXAA"};

// The pointer refers to a constant text that lives as long as the program, so the caller neither
// frees nor changes it. It is the body alone, without the version line and declarations;
// hle_post_fragment gives the text that can be compiled.
const char *hle_post_body(uint32_t pass)
{
    // One comparison covers both ends because pass is unsigned: a -1 converted to uint32_t becomes
    // a huge number and gives null, as does HLE_POST_PASSES (6) itself.
    return pass < HLE_POST_PASSES ? k_bodies[pass] : nullptr;
}

// Unlike hle_post_body, a number outside the table gives a printable text here instead of null, so
// a log call can pass the result straight to %s.
const char *hle_post_name(uint32_t pass)
{
    return pass < HLE_POST_PASSES ? k_names[pass] : "?";
}

// Writes either the whole program or nothing: both checks come before the first copy, so out is
// untouched when the result is 0. size counts the whole buffer including room for the terminating
// zero, while the returned length leaves that zero out.
uint32_t hle_post_fragment(uint32_t pass, char *out, uint32_t size)
{
    const char *body = hle_post_body(pass);
    // An unknown pass gives the same 0 as a buffer that is too small, so the caller cannot tell
    // the two apart from the result. The test must precede strlen, which may not be given null.
    if (!body)
        return 0;
    // Both lengths leave out the terminating zero. The body has to be measured with strlen, since
    // here it is only a pointer and sizeof would give the pointer's size.
    size_t h = strlen(k_fs_head), b = strlen(body);
    // The extra 1 is for the terminating zero. With a head of 900 characters and a body of 100, a
    // size of 1000 is refused and 1001 is just enough, giving a length of 1000.
    if (h + b + 1 > size)
        return 0;
    // Copies the head without its terminating zero; with it, the string would end there and a
    // compiler reading up to the zero would see no main().
    memcpy(out, k_fs_head, h);
    // The body starts right where the head's characters end, and b + 1 brings its own zero along,
    // which terminates the joined text. No separator is needed, as the head ends with a line break
    // and the bodies begin with one.
    memcpy(out + h, body, b + 1);
    // The cast loses nothing: the check above has shown that h + b is below size, which is itself
    // a uint32_t. A successful result is never 0, because the head is not empty.
    return (uint32_t)(h + b);
}
