// A guest program draws textures through the Kelvin object; the pictures the automation takes of the
// game window are checked at every texel against a CPU decoding of the texels the program wrote, and
// the Vulkan validation layer stays quiet.
#include "hw/xbox/hle/tex/texconv.h"
#include "tests/guest/gpu/texfmt_data.h"
#include "tests/hw/xbox/hle/pb/tex_ref.h"
#include "tests/support/guest_shot.h"

#include <string>
#include <vector>

namespace {

uint32_t grey(uint32_t a)
{
    return a << 16 | a << 8 | a;
}

}   // namespace

TEST(TexGuest, EveryFormatMipLevelsACubeAVolumeAndTexelsTheCpuRewroteBetweenTwoDraws)
{
    GuestShots g(OMBRIX_GUEST_TEXFMT_ISO);
    std::vector<std::string> names;
    names.reserve(TF_FORMATS * (TF_T * TF_T * 2 + 6));   // the probes keep pointers into it
    std::vector<ShotProbe> probes;
    // The same textures clamped to the border colour, 4 x 4 pixels a texel inside a band of 8: the band
    // shows the colour's word as it stands, alpha too, whatever channels the format has; two texels
    // inside are as above.
    std::vector<ShotProbe> border;
    uint32_t palette[256];
    tf_palette(palette);
    for (uint32_t i = 0; i < TF_FORMATS; i++) {
        const TfFormat &f = k_tf_formats[i];
        uint8_t t[256];
        tf_texels(f.code, t);
        uint32_t want[TF_T * TF_T];
        if (f.kind == TF_DXT) {
            ASSERT_TRUE(hle_texconv_dxt_volume(f.code, t, 256, TF_T, TF_T, 1, want, TF_T * TF_T));
        } else if (f.kind == TF_YUV) {
            for (uint32_t k = 0; k < TF_T * TF_T; k += 2) {
                const uint8_t *q = t + 2 * k;
                bool uyvy = f.code == 0x25;
                int y0 = uyvy ? q[1] : q[0], y1 = uyvy ? q[3] : q[2], u = uyvy ? q[0] : q[1], v = uyvy ? q[2] : q[3];
                want[k] = texref::yuv(y0, u, v);
                want[k + 1] = texref::yuv(y1, u, v);
            }
        } else {
            for (uint32_t k = 0; k < TF_T * TF_T; k++)
                want[k] = texref::decode(f.code, t + k * f.bytes, palette);
        }
        // 5- and 6-bit channels may round either way; DXT3/5 block colours are the device's interpolation,
        // DXT1 texels the texture cache's dithered ones exactly.
        int tol = f.code == 0x0C ? 1 : f.kind == TF_DXT ? 5 : f.bytes == 2 && f.kind != TF_YUV ? 3 : 2;
        for (uint32_t y = 0; y < TF_T; y++)
            for (uint32_t x = 0; x < TF_T; x++) {
                uint32_t w = want[y * TF_T + x];
                int px = (int)(tf_x(i) + x * 6 + 3), py = (int)(tf_y(i) + y * 6 + 3);
                char what[64];
                snprintf(what, sizeof what, "format 0x%02x texel (%u, %u)", f.code, x, y);
                names.push_back(what);
                probes.push_back({names.back().c_str(), px, py, w & 0xFFFFFF, tol});
                names.push_back(names.back() + " alpha");
                probes.push_back({names.back().c_str(), px, py + (int)TF_STEP, grey(w >> 24), tol});
                if ((x != 1 || y != 2) && (x != 6 || y != 5))
                    continue;
                int bx = (int)(tf_x(i) + 8 + x * 4 + 2), by = (int)(tf_y(i) + 8 + y * 4 + 2);
                names.push_back(std::string(what) + " with a border");
                border.push_back({names.back().c_str(), bx, by, w & 0xFFFFFF, tol});
                names.push_back(names.back() + ", alpha");
                border.push_back({names.back().c_str(), bx, by + (int)TF_STEP, grey(w >> 24), tol});
            }
        char what[64];
        snprintf(what, sizeof what, "format 0x%02x border", f.code);
        names.push_back(what);
        border.push_back({names.back().c_str(), (int)tf_x(i) + 2, (int)tf_y(i) + 2, TF_BORDER & 0xFFFFFF, 2});
        names.push_back(names.back() + " alpha");
        border.push_back({names.back().c_str(), (int)tf_x(i) + 2, (int)(tf_y(i) + TF_STEP) + 2, grey(TF_BORDER >> 24), 2});
    }
    ShotPicture p = g.shot("formats", probes);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, probes), "");

    p = g.shot("border", border);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, border), "");

    const uint32_t colour[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
    std::vector<ShotProbe> shapes;
    static const char *const k_level[5] = {"level 0", "level 1", "level 2", "level 3", "level 4"};
    static const char *const k_face[6] = {"face +x", "face -x", "face +y", "face -y", "face +z", "face -z"};
    static const char *const k_slice[4] = {"slice 0", "slice 1", "slice 2", "slice 3"};
    // Levels 5 and 6 (2 and 1 pixels) are too small to probe in a scaled window picture.
    for (int l = 0; l < 5; l++) {
        int s = 64 >> l;
        shapes.push_back({k_level[l], 8 + 80 * l + s / 2, 8 + s / 2, colour[l]});
    }
    for (int f = 0; f < 6; f++)
        shapes.push_back({k_face[f], 28 + 80 * f, 120, colour[f]});
    for (int z = 0; z < 4; z++)
        shapes.push_back({k_slice[z], 28 + 80 * z, 200, colour[z]});
    // A bordered volume is stored with its border round all six faces: 16 x 16 x 16 for 4 x 4 x 4.
    static const char *const k_bslice[4] = {"bordered slice 0", "bordered slice 1", "bordered slice 2",
                                            "bordered slice 3"};
    for (int z = 0; z < 4; z++)
        shapes.push_back({k_bslice[z], 268 + 80 * z, 280, colour[z]});
    shapes.push_back({"volume in the 2D mode", 348, 200, colour[0]});
    shapes.push_back({"2D texture in the projected-3D mode", 428, 200, 0x00FFFF});
    // A cube in the 2D mode reads its first face at ((s + 1) / 2, (1 - t) / 2): (s, t) = (0.25, 0.75)
    // falls in the face's top-right quarter.
    shapes.push_back({"cube in the 2D mode", 498, 210, colour[1]});
    // So does a cube in a 3D lookup (the projected-3D mode here, the dot-product 3D one alike).
    shapes.push_back({"cube in the projected-3D mode", 108, 280, colour[1]});
    // A 2D texture in the cube mode reads the image itself at the direction's face coordinates, t
    // pointing up, in -1..1: (0.25, 0.75) on the +z face, texel (0, 1).
    shapes.push_back({"2D texture in the cube mode", 188, 280, colour[2]});
    shapes.push_back({"2D mode with q = 0: the clamped far edge", 588, 200, colour[1]});
    shapes.push_back({"linear rows 16 bytes apart: row 1", 28, 275, colour[0]});
    shapes.push_back({"linear rows 16 bytes apart: row 3", 28, 295, colour[1]});
    p = g.shot("shapes", shapes);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, shapes), "");

    // The second quad's texture had its middle pages rewritten: in the swizzled order those are the
    // top-right and bottom-left quarters of the image.
    std::vector<ShotProbe> cpu = {
        {"first draw, top left", 80, 80, 0xFF0000},       {"first draw, top right", 160, 80, 0xFF0000},
        {"first draw, bottom left", 80, 160, 0xFF0000},   {"second draw, top left", 280, 80, 0xFF0000},
        {"second draw, top right", 360, 80, 0x0000FF},    {"second draw, bottom left", 280, 160, 0x0000FF},
        {"second draw, bottom right", 360, 160, 0xFF0000},
    };
    p = g.shot("cpu", cpu);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, cpu), "");
    EXPECT_EQ(vk_layer_errors(), "");
}
