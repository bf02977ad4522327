/*
 * Packs a fixed-function record into program words, generates a vertex shader from them and checks
 * that it compiles under each skin mode from 0 to 6. Records with a wrong magic or too small a
 * count have to give empty text. The remaining checks search the text for what one field adds or
 * leaves out.
 */
#include "hw/xbox/hle/shader/ffhw.h"

#include <cstring>
#include <string>

#include "tests/hw/xbox/hle/shader/shader_test_util.h"

static std::string gen(const HleFhwProgram &p, uint32_t count = 3) {
    uint32_t words[12];
    // The record is copied as bytes into the word array the generator reads, so it must not
    // outgrow these 12 words (48 bytes).
    memcpy(words, &p, sizeof p);
    HleVshKey k = {};
    k.attributes = 0x1FFF;
    std::string buf(65536, '\0');
    return buf.substr(0, hle_ffhw_glsl(words, count, &k, buf.data(), buf.size()));
}

static bool has(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

static HleFhwProgram lit() {
    HleFhwProgram p = {};
    p.magic = HLE_FHW_MAGIC;
    p.lighting = 1, p.normalize = 1, p.specular = 1, p.fog = 2;
    p.emissive_src = 1, p.ambient_src = 0, p.diffuse_src = 1, p.specular_src = 2;
    // Kind 0 means off in this record, unlike the keys of ff_gen, where it is a point light.
    p.light[0] = 1, p.light[1] = 2, p.light[2] = 3;
    return p;
}

TEST(FhwGlsl, RecordsCompile) {
    struct { const char *what; void (*set)(HleFhwProgram *); } cases[] = {
        {"lit", [](HleFhwProgram *) {}},
        {"local viewer, separate specular alpha", [](HleFhwProgram *p) {
             p->local_viewer = 1, p->separate_specular = 1, p->specular_alpha = 1;
         }},
        {"unlit, no specular, plane fog", [](HleFhwProgram *p) { p->lighting = 0, p->specular = 0, p->fog = 4; }},
        {"texgen and matrices, point attenuation", [](HleFhwProgram *p) {
             // (n + c) % 6 gives 0 1 2 3 for the first unit and 3 4 5 0 for the last, so all six
             // modes occur.
             for (int n = 0; n < 4; n++)
                 for (int c = 0; c < 4; c++) p->texgen[n][c] = (uint8_t)((n + c) % 6);
             p->tex_matrix = 0xF, p->point_atten = 1, p->fog = 7;
         }},
    };
    for (auto &c : cases)
        for (uint8_t skin = 0; skin <= 6; skin++) {
            HleFhwProgram p = lit();
            c.set(&p);
            p.skin = skin;
            std::string text = gen(p);
            ASSERT_FALSE(text.empty()) << c.what;
            EXPECT_TRUE(shader_compiles(HLE_GLSL_VERTEX, text)) << c.what << " skin " << (int)skin << "\n" << text;
        }
}

TEST(FhwGlsl, RecordEdges) {
    HleFhwProgram p = lit();
    EXPECT_EQ(gen(p, 2), "");
    p.magic = 0;
    EXPECT_EQ(gen(p), "");

    p = lit();
    p.skin = 5;
    std::string text = gen(p);
    // Mode 5 takes the third weight off wn and gives the fourth matrix what is left; mode 6 reads
    // a stored fourth weight from v1.w and subtracts nothing.
    EXPECT_TRUE(has(text, "float wi = v1.z; wn -= wi;"));
    EXPECT_TRUE(has(text, "{ float wi = wn;\n    tPos += XF(pos, 16) * wi;"));
    p.skin = 6;
    text = gen(p);
    EXPECT_TRUE(has(text, "{ float wi = v1.w;\n    tPos += XF(pos, 16) * wi;"));
    EXPECT_FALSE(has(text, "wn -= wi"));

    p = lit();
    p.texgen[1][2] = 3;    // a sphere map on r: nothing
    p.light[1] = 0;        // an off light: no block
    text = gen(p);
    EXPECT_FALSE(has(text, "oT1.z"));
    EXPECT_FALSE(has(text, "/* light 1 */"));
    // Lights keep their own numbers when one before them is off.
    EXPECT_TRUE(has(text, "/* light 2 */"));
    EXPECT_TRUE(has(text, "vFog = oFog.x;"));
}
