// Guest programs draw through the Kelvin object; the pictures the automation takes of the game window
// are checked at sample points (guest target pixels), and the Vulkan validation layer stays quiet.
#include "tests/guest/gpu/drawprims_shapes.h"
#include "tests/support/gouraud.h"
#include "tests/support/guest_shot.h"

TEST(DrawGuest, FlatAndGouraudTrianglesOfPreTransformedVerticesAndAQuad)
{
    GuestShots g(OMBRIX_GUEST_DRAWTRI_ISO);
    const float right[3][2] = {{340, 40}, {600, 40}, {340, 400}};
    const uint32_t rgb[3] = {0xFF0000, 0x00FF00, 0x0000FF};
    std::vector<ShotProbe> probes = {
        {"flat, near the first corner", 44, 44, 0x20C040},
        {"flat, near the far corner", 270, 44, 0x20C040},
        {"flat, inside the slope", 100, 300, 0x20C040},
        {"beyond the flat one's slope", 200, 300, 0},
        {"above both", 320, 20, 0},
        {"quad, top left", 42, 422, 0x8060FF},
        {"quad, bottom right", 597, 467, 0x8060FF},
        {"left of the quad", 37, 445, 0},
        {"below the quad", 320, 473, 0},
    };
    for (auto [x, y] : {std::pair{344, 44}, {590, 44}, {344, 390}, {430, 160}, {400, 100}, {360, 300}})
        probes.push_back({"Gouraud", x, y, gouraud(right, rgb, x, y), 4});
    ShotPicture p = g.shot("tri", probes);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, probes), "");
    EXPECT_NE(g.err().find("shot: tri ready (GPU idle 1)"), std::string::npos);
    EXPECT_TRUE(g.child->wait_for("shot: tri taken"));
    EXPECT_EQ(vk_layer_errors(), "");
}

TEST(DrawGuest, EveryPrimitiveTypeFromArraysIndexListsInlineWordsAndImmediateVertices)
{
    GuestShots g(OMBRIX_GUEST_DRAWPRIMS_ISO);
    static const char *const k_rows[DP_ROWS] = {"arrays", "index list", "inline", "immediate"};
    std::vector<std::string> names;
    names.reserve(DP_ROWS * 10);   // the probes keep pointers to the names
    std::vector<ShotProbe> probes;
    for (int r = 0; r < DP_ROWS; r++)
        for (int c = 0; c < 10; c++) {
            names.push_back(std::string(k_rows[r]) + ", type " + std::to_string(k_dp_shapes[c].prim));
            int x0 = c * DP_CELL_W, y0 = r * DP_CELL_H;
            for (auto &in : k_dp_shapes[c].in)
                probes.push_back({names.back().c_str(), x0 + in[0], y0 + in[1], k_dp_colours[c]});
            probes.push_back({names.back().c_str(), x0 + 61, y0 + 60, 0});
        }
    ShotPicture p = g.shot("prims", probes);
    ASSERT_TRUE(p.ok()) << g.err();
    EXPECT_EQ(shot_check(p, probes), "");
    EXPECT_NE(g.err().find("shot: prims ready (GPU idle 1)"), std::string::npos);
    EXPECT_EQ(vk_layer_errors(), "");
}

// One boot, five pictures: fixed function (transform, light, fog), a vertex program (matrix, relative
// constant, every opcode), register combiners, depth test and blending, a textured quad.
TEST(DrawGuest, FixedFunctionVertexProgramCombinersDepthBlendingAndATexturedQuad)
{
    GuestShots g(OMBRIX_GUEST_DRAWSTATE_ISO);
    struct Shot {
        const char *name;
        std::vector<ShotProbe> probes;
    } shots[] = {
        {"ff",
         {{"lit: diffuse (1, 0.5, 0.25)", 60, 60, 0xFF8040},
          {"left of and above the transformed corner (41, 41)", 30, 30, 0},
          {"beyond the transformed hypotenuse", 200, 300, 0},
          {"lit, then a quarter of it kept by the fog", 340, 60, 0xFFDFCF, 3}}},
        {"vp",
         {{"every opcode's share, times c[101]", 40, 40, 0x69AF70, 3},
          {"the same, times c[102]", 340, 40, 0x690070, 3},
          {"where the untransformed triangle would start", 10, 10, 0}}},
        {"rc", {{"diffuse x 0.5 + (0.25, 0.25, 0)", 60, 60, 0xA47219, 3}, {"outside", 400, 400, 0}}},
        {"depth",
         {{"the farther green triangle fails the depth test", 60, 60, 0x0000FF},
          {"half-transparent red over blue", 380, 60, 0x80007F, 3},
          {"outside", 500, 400, 0}}},
        {"tex", {{"white texels x diffuse", 120, 120, 0x3080C0}, {"outside the quad", 220, 120, 0}}},
    };
    for (const Shot &s : shots) {
        SCOPED_TRACE(s.name);
        ShotPicture p = g.shot(s.name, s.probes);
        ASSERT_TRUE(p.ok()) << g.err();
        EXPECT_EQ(shot_check(p, s.probes), "");
        EXPECT_NE(g.err().find(std::string("shot: ") + s.name + " ready (GPU idle 1)"), std::string::npos);
    }
    EXPECT_EQ(vk_layer_errors(), "");
}

// Fixed-function lighting, one boot: the chip's specular curve from its six parameters (a rational function
// of N.H, nothing below its zero, negative past its pole), with the specular output on and off; two-sided lighting
// (back faces take the colours lit from the reversed normal and the lights' back colours; with it off a back
// face keeps the front colours); a directional light's direction as written; the half vector of a point light
// without a local viewer and of a local viewer, whose N.H the chip squares through the last three parameters;
// a vertex program drawn with lighting on, lit in place of its own colours.
TEST(DrawGuest, FixedFunctionSpecularCurveTwoSidedLightingAndLightDirection)
{
    GuestShots g(OMBRIX_GUEST_LIGHTFF_ISO);
    // f(x) = (x - 0.5) / (2 - x) of each quad's normal length, times 255, clamped.
    static const struct {
        const char *name;
        uint32_t grey;
    } k_quads[5] = {{"N.H 0.4, below the zero", 0},     {"N.H 0.8", 0x404040},
                    {"N.H 1.0", 0x808080},              {"N.H 1.5, above 1 before the pole", 0xFFFFFF},
                    {"N.H 2.5, past the pole", 0}};
    std::vector<ShotProbe> spec;
    // Rows: specular output on; off (the lit specular joins the diffuse); off with separate specular.
    for (int y : {90, 250, 390})
        for (int i = 0; i < 5; i++)
            spec.push_back({k_quads[i].name, 70 + 120 * i, y, k_quads[i].grey, 2});
    std::vector<ShotProbe> twoside = {
        {"front face: front diffuse", 70, 90, 0xFF0000},
        {"back face, two-sided: back diffuse", 190, 90, 0x0000FF},
        {"back face, one-sided: unlit", 310, 90, 0},
        {"outside", 430, 90, 0},
    };
    // A directional light's direction is used as written: (0, 0, 2) doubles N.L (0.25 x 2 = 0.5).
    std::vector<ShotProbe> ldir = {{"N.L 2 with diffuse 0.25", 70, 90, 0x808080, 2}};
    // A point light without a local viewer: N.H is N.L (0.707); its square (0.5) through the last three
    // parameters, g(x) = x. The first curve of N.H would give 0x292929; a viewer along -z, 0x646464.
    std::vector<ShotProbe> point = {{"point light, (N.L)^2 through g", 70, 90, 0x808080, 3}};
    // A local viewer: N.H 0.924 of the worked-out half vector, squared (0.854) through g; the first curve of N.H
    // would give 0x646464.
    std::vector<ShotProbe> lview = {{"local viewer, (N.H)^2 through g", 70, 90, 0xDADADA, 3}};
    // Past the curve's pole its negative value takes the diffuse colour it joins away; below its zero it adds
    // nothing; with separate specular neither touches the diffuse colour; on the pole (zero denominator) a
    // positive curve saturates and a negative one adds nothing.
    std::vector<ShotProbe> pole = {{"joined, N.H past the pole", 70, 90, 0},
                                   {"joined, N.H below the zero", 190, 90, 0x808080, 2},
                                   {"separate, N.H past the pole", 70, 250, 0x808080, 2},
                                   {"separate, N.H below the zero", 190, 250, 0x808080, 2},
                                   {"on the pole, positive: saturates", 70, 390, 0xFFFFFF},
                                   {"on the pole, negative: adds nothing", 190, 390, 0x808080, 2}};
    // A spot light's ramp value t goes through its falloff curve (t + a) / (b t + c): the driver's fit of t^2
    // gives 0.262 at t = 0.5 (the ramp alone 0.5); below the curve's zero nothing; inside the inner cone
    // full light, outside the cone none.
    std::vector<ShotProbe> spot = {{"falloff curve at t = 0.5", 70, 90, 0x434343, 2},
                                   {"falloff curve below its zero", 190, 90, 0},
                                   {"inside the inner cone", 70, 250, 0xFFFFFF, 2},
                                   {"outside the cone", 190, 250, 0}};
    std::vector<ShotProbe> att0 = {{"infinite attenuation saturates, zero stays zero", 70, 90, 0xFF00FF, 2},
                                   {"facing away", 190, 90, 0}};
    // A vertex program drawn with lighting on: lit as in fixed-function mode, in place of the program's blue.
    std::vector<ShotProbe> vshlit = {{"program, lit: diffuse 0.5", 70, 90, 0x808080, 2},
                                     {"program, lit without lights: the scene's ambient", 190, 90, 0x400000, 2},
                                     {"program, lighting off: its own colour", 310, 90, 0x0000FF}};
    for (auto &[name, probes] : {std::pair{"spec", spec}, {"twoside", twoside}, {"ldir", ldir}, {"point", point},
                                 {"lview", lview}, {"pole", pole}, {"spot", spot},
                                 {"att0", att0}, {"vshlit", vshlit}}) {
        SCOPED_TRACE(name);
        ShotPicture p = g.shot(name, probes);
        ASSERT_TRUE(p.ok()) << g.err();
        EXPECT_EQ(shot_check(p, probes), "");
    }
    EXPECT_EQ(vk_layer_errors(), "");
}
