// The title reader against images packed by mkxdvdfs, and the XPR0 decoder against textures encoded here.
#include <gtest/gtest.h>

#include <random>

#include "native/app/ui/xbox_data.h"
#include "tests/native/app/disc_fixture.h"

// Packs a texture format word: the format code from bit 8, log2 of the width from bit 20 and log2
// of the height from bit 24. fmt(0x12, 1, 1) gives 0x01101200, a 2 x 2 texture. Nothing is masked,
// so a log2 width of 16 or more would spill into the height.
static uint32_t fmt(uint32_t code, uint32_t lw, uint32_t lh) { return code << 8 | lw << 20 | lh << 24; }

// Expected RGBA of one texel word in each uncompressed format, written from the formats' bit layouts.
struct TexelCase {
    uint32_t code;
    uint32_t bpp;
    bool swizzled;
};

// Writes the bytes in the order red, green, blue, alpha. It is kept apart from the decoder on
// purpose of comparison: the tests encode raw words and hold the decoder's output against what
// this function makes of the same word.
static void expect_rgba(uint32_t code, uint32_t t, uint8_t out[4])
{
    // Widens a channel to eight bits by repeating its top bits at the bottom, so that both ends of
    // the range are reached: 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132. A plain shift
    // would leave full white at 248.
    auto e5 = [](uint32_t c) { return (uint8_t)((c << 3) | (c >> 2)); };
    auto e6 = [](uint32_t c) { return (uint8_t)((c << 2) | (c >> 4)); };
    switch (code) {
    case 0x02: case 0x10: case 0x03: case 0x1C:
        out[0] = e5((t >> 10) & 31), out[1] = e5((t >> 5) & 31), out[2] = e5(t & 31);
        // Codes 0x03 and 0x1C share the 5-5-5 layout but ignore the top bit and are opaque; for
        // 0x02 and 0x10 that bit is the whole alpha, 0 or 255.
        out[3] = (code == 0x03 || code == 0x1C || (t & 0x8000)) ? 255 : 0;
        break;
    case 0x04: case 0x1D:
        // Multiplying by 17 repeats the nibble, so 15 gives 255 and 8 gives 136. The alpha shift
        // has no mask and relies on t being at most 0xFFFF, which the caller ensures for two-byte
        // formats.
        out[0] = ((t >> 8) & 15) * 17, out[1] = ((t >> 4) & 15) * 17, out[2] = (t & 15) * 17, out[3] = (t >> 12) * 17;
        break;
    case 0x05: case 0x11:
        out[0] = e5(t >> 11), out[1] = e6((t >> 5) & 63), out[2] = e5(t & 31), out[3] = 255;
        break;
    default:
        out[0] = (uint8_t)(t >> 16), out[1] = (uint8_t)(t >> 8), out[2] = (uint8_t)t;
        out[3] = (code == 0x07 || code == 0x1E) ? 255 : (uint8_t)(t >> 24);
    }
}

// Texel order of a swizzled texture: position s holds the texel whose x and y bits alternate through s.
static void unswizzle(uint64_t s, uint32_t kx, uint32_t ky, uint32_t *x, uint32_t *y)
{
    *x = *y = 0;
    uint32_t ix = 0, iy = 0;
    // The bit position advances inside the body, once for each coordinate bit taken. When one axis
    // has used up its bits, the other takes all that remain. With kx = 3 and ky = 1, s = 6 (binary
    // 0110) gives x bits 0, 1, 0 and y bit 1, which is texel (2, 1).
    for (uint32_t bit = 0; ix < kx || iy < ky;) {
        if (ix < kx)
            *x |= (uint32_t)((s >> bit++) & 1) << ix++;
        if (iy < ky)
            *y |= (uint32_t)((s >> bit++) & 1) << iy++;
    }
}

TEST(XprDecode, EveryUncompressedFormatDecodesTexelsEncodedInItsLayout)
{
    const TexelCase cases[] = {{0x02, 2, true}, {0x03, 2, true}, {0x04, 2, true}, {0x05, 2, true},
                               {0x06, 4, true}, {0x07, 4, true}, {0x10, 2, false}, {0x11, 2, false},
                               {0x12, 4, false}, {0x1C, 2, false}, {0x1D, 2, false}, {0x1E, 4, false}};
    // The fixed seed gives the same texels on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const uint32_t lw = 3, lh = 1, w = 8, h = 2;   // not square: the width's extra bits follow the height's
    for (const TexelCase &c : cases) {
        SCOPED_TRACE(c.code);
        // These words are in row order, like the decoder's output; texels below holds the same
        // words in the order the format stores them.
        std::vector<uint32_t> words(w * h);
        for (uint32_t &v : words)
            v = c.bpp == 2 ? rng() & 0xFFFF : rng();
        std::vector<uint8_t> texels(w * h * c.bpp);
        for (uint32_t s = 0; s < w * h; s++) {
            uint32_t x = s % w, y = s / w;
            if (c.swizzled)
                unswizzle(s, lw, lh, &x, &y);
            uint32_t v = words[y * w + x];
            // Copies the low bpp bytes of the word, which come first on a little-endian host.
            memcpy(&texels[s * c.bpp], &v, c.bpp);
        }
        std::vector<uint8_t> xpr = fx_xpr(fmt(c.code, lw, lh), 0, texels);
        uint32_t ow = 0, oh = 0;
        uint8_t *px = xd_xpr_decode(xpr.data(), xpr.size(), &ow, &oh);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(ow, w);
        EXPECT_EQ(oh, h);
        for (uint32_t i = 0; i < w * h; i++) {
            uint8_t e[4];
            expect_rgba(c.code, words[i], e);
            ASSERT_EQ(0, memcmp(px + 4 * i, e, 4)) << "texel " << i;
        }
        // The decoder hands over a malloc'd picture that the caller has to free.
        free(px);
        // Every byte short of the texture refuses it.
        xpr.pop_back();
        EXPECT_EQ(xd_xpr_decode(xpr.data(), xpr.size(), &ow, &oh), nullptr);
    }
}

TEST(XprDecode, SwizzledAndLinearOfTheSameTextureDecodeAlikeAndASizeWordSetsPitch)
{
    // 128 is 2 to the 7th, matching the 7, 7 passed to unswizzle and fmt below; the three have to
    // change together.
    const uint32_t n = 128;
    std::vector<uint8_t> lin(n * n * 4), swz(n * n * 4);
    std::mt19937 rng(3);
    for (uint32_t i = 0; i < n * n; i++) {
        nc_wr32(&lin[i * 4], rng());
    }
    // Builds the swizzled copy from the linear one. Position 3 has x bit 0 and y bit 0 set, so it
    // takes texel (1, 1), which is linear index 129.
    for (uint32_t s = 0; s < n * n; s++) {
        uint32_t x, y;
        unswizzle(s, 7, 7, &x, &y);
        memcpy(&swz[s * 4], &lin[(y * n + x) * 4], 4);
    }
    uint32_t w1, h1, w2, h2;
    // Codes 0x06 and 0x12 have the same channel layout and differ only in texel order, so the two
    // decoded pictures must match byte for byte.
    std::vector<uint8_t> a = fx_xpr(fmt(0x06, 7, 7), 0, swz), b = fx_xpr(fmt(0x12, 7, 7), 0, lin);
    uint8_t *pa = xd_xpr_decode(a.data(), a.size(), &w1, &h1), *pb = xd_xpr_decode(b.data(), b.size(), &w2, &h2);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(0, memcmp(pa, pb, n * n * 4));
    free(pa);
    free(pb);

    // A linear 3 x 2 texture with a 64-byte row pitch from the size word.
    std::vector<uint8_t> rows(64 + 12, 0);
    for (uint32_t x = 0; x < 3; x++) {
        nc_wr32(&rows[x * 4], 0xFF000000u | x);
        nc_wr32(&rows[64 + x * 4], 0x80000010u | x);
    }
    // The size word holds width - 1 in the low 12 bits, height - 1 from bit 12 and the row pitch
    // in 64-byte units, less one, from bit 24. Here 2, 1 and 0 mean 3 x 2 texels with 64-byte
    // rows, and they take the place of the zero log2 sizes in the format word. The last row needs
    // only its own 12 bytes, not a full pitch.
    std::vector<uint8_t> p = fx_xpr(fmt(0x12, 0, 0), 2 | 1 << 12 | 0 << 24, rows);
    uint8_t *pp = xd_xpr_decode(p.data(), p.size(), &w1, &h1);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(w1, 3u);
    EXPECT_EQ(h1, 2u);
    // The output rows are packed without the pitch, so texel (2, 1) is number 3 + 2 = 5. Its
    // stored word is 0x80000012, with blue in the lowest byte and alpha in the highest.
    EXPECT_EQ(pp[(3 + 2) * 4 + 2], 0x12);
    EXPECT_EQ(pp[(3 + 2) * 4 + 3], 0x80);
    free(pp);
}

TEST(XprDecode, DxtBlocksDecodeColoursAndAlphas)
{
    // Block colours: c0 = pure red (F800), c1 = pure blue (001F); indices 0,1,2,3 then repeated.
    auto colour = [](std::vector<uint8_t> &b, uint16_t c0, uint16_t c1) {
        uint8_t c[8];
        nc_wr16(c, c0);
        nc_wr16(c + 2, c1);
        // 0xE4 is 11 10 01 00 in binary, and the lowest pair belongs to the leftmost texel, so
        // each of the four rows reads 0, 1, 2, 3.
        nc_wr32(c + 4, 0xE4E4E4E4u);   // texel k uses index k mod 4
        b.insert(b.end(), c, c + 8);
    };
    uint32_t w, h;
    {   // DXT1, four colours, 64 x 64: 256 identical blocks.
        std::vector<uint8_t> blocks;
        for (int i = 0; i < 256; i++)
            colour(blocks, 0xF800, 0x001F);
        std::vector<uint8_t> x = fx_xpr(fmt(0x0C, 6, 6), 0, blocks);
        uint8_t *p = xd_xpr_decode(x.data(), x.size(), &w, &h);
        ASSERT_NE(p, nullptr);
        // With c0 > c1 the two further colours lie a third of the way in from each end: index 2 is
        // (2 * red + blue) / 3 = (170, 0, 85), and index 3 is the reverse.
        const uint8_t e[4][4] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}};
        // A step of 7 keeps the check short and still meets each row of a block, since 0, 7, 14
        // and 21 leave 3, 2 and 1 after the 0 when divided by 4.
        for (uint32_t y = 0; y < 64; y += 7)
            for (uint32_t xx = 0; xx < 64; xx++)
                ASSERT_EQ(0, memcmp(p + (y * 64 + xx) * 4, e[xx & 3], 4)) << xx << "," << y;
        free(p);
        x.pop_back();
        EXPECT_EQ(xd_xpr_decode(x.data(), x.size(), &w, &h), nullptr);
    }
    {   // DXT1, three colours (c0 <= c1): index 2 is the average, index 3 transparent black.
        std::vector<uint8_t> blocks;
        // Swapping the two colours makes c0 the smaller number, and that comparison alone selects
        // the three-colour mode.
        colour(blocks, 0x001F, 0xF800);
        std::vector<uint8_t> x = fx_xpr(fmt(0x0C, 2, 2), 0, blocks);
        uint8_t *p = xd_xpr_decode(x.data(), x.size(), &w, &h);
        ASSERT_NE(p, nullptr);
        // The average of 255 and 0 is expected rounded down, to 127.
        const uint8_t e2[4] = {127, 0, 127, 255}, e3[4] = {0, 0, 0, 0};
        EXPECT_EQ(0, memcmp(p + 8, e2, 4));
        EXPECT_EQ(0, memcmp(p + 12, e3, 4));
        free(p);
    }
    {   // DXT3 explicit alphas, on a 6 x 6 image (partial blocks are cut at the edge).
        std::vector<uint8_t> blocks;
        // Six texels need two blocks each way, hence four blocks.
        for (int i = 0; i < 4; i++) {
            // Each byte holds two 4-bit alphas with the left texel in the low nibble: k = 3 gives
            // 0x76, so texel 6 has alpha 6 and texel 7 has alpha 7.
            for (int k = 0; k < 8; k++)
                blocks.push_back((uint8_t)((2 * k + 1) << 4 | (2 * k)));
            colour(blocks, 0xF800, 0x001F);
        }
        std::vector<uint8_t> x = fx_xpr(fmt(0x0E, 0, 0), 5 | 5 << 12, blocks);
        uint8_t *p = xd_xpr_decode(x.data(), x.size(), &w, &h);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(w, 6u);
        // The alphas start again in each block: texel (5, 4) is the second texel of the last
        // block, so its alpha is 1 * 17 = 17.
        for (uint32_t y = 0; y < 6; y++)
            for (uint32_t xx = 0; xx < 6; xx++)
                EXPECT_EQ(p[(y * 6 + xx) * 4 + 3], ((y % 4) * 4 + xx % 4) * 17) << xx << "," << y;
        free(p);
    }
    {   // DXT5: a0 > a1 (eight steps) and a0 <= a1 (six steps plus 0 and 255).
        // The end points are chosen so that the steps divide evenly and rounding plays no part: (6
        // * 210 + 70) / 7 = 190 in the first mode and (4 * 50 + 150) / 5 = 70 in the second.
        const struct { uint8_t a0, a1; uint8_t e[8]; } modes[] = {
            {210, 70, {210, 70, 190, 170, 150, 130, 110, 90}},
            {50, 150, {50, 150, 70, 90, 110, 130, 0, 255}},
        };
        for (const auto &m : modes) {
            std::vector<uint8_t> blocks = {m.a0, m.a1};
            // Packs sixteen 3-bit indices into 48 bits, texel 0 lowest, then writes them out as
            // six bytes, low byte first. Texel 9 has index 1 at bit 27, so indices cross byte
            // borders.
            uint64_t bits = 0;
            for (int k = 0; k < 16; k++)
                bits |= (uint64_t)(k & 7) << (3 * k);
            for (int k = 0; k < 6; k++)
                blocks.push_back((uint8_t)(bits >> (8 * k)));
            colour(blocks, 0xF800, 0x001F);
            std::vector<uint8_t> x = fx_xpr(fmt(0x0F, 2, 2), 0, blocks);
            uint8_t *p = xd_xpr_decode(x.data(), x.size(), &w, &h);
            ASSERT_NE(p, nullptr);
            for (int k = 0; k < 16; k++)
                EXPECT_EQ(p[k * 4 + 3], m.e[k & 7]) << int(m.a0) << " texel " << k;
            free(p);
        }
    }
}

TEST(XprDecode, MalformedHeadersAreRefusedAndOddSwizzledSizesStayInBounds)
{
    uint32_t w, h;
    std::vector<uint8_t> ok = fx_xpr(fmt(0x06, 1, 1), 0, std::vector<uint8_t>(16, 1));
    struct Case { const char *what; std::vector<uint8_t> bytes; };
    // Each entry should fail for one reason only. The 2048 x 64 texture comes with all its data
    // and the unknown code with more than a 2 x 2 picture needs, so neither can be refused merely
    // for being short.
    std::vector<Case> bad = {
        {"2048 x 64", fx_xpr(fmt(0x12, 11, 6), 0, std::vector<uint8_t>(2048 * 64 * 4))},
        {"unknown code", fx_xpr(fmt(0x3A, 1, 1), 0, std::vector<uint8_t>(64))},
        {"short", std::vector<uint8_t>(ok.begin(), ok.begin() + 31)},
    };
    bad.push_back({"magic", ok});
    bad.back().bytes[3] = '1';
    bad.push_back({"data start past the end", ok});
    nc_wr32(&bad.back().bytes[16], 0xFFFFFFF0u);   // header size + offset sums past 32 bits
    for (const Case &c : bad)
        EXPECT_EQ(xd_xpr_decode(c.bytes.data(), c.bytes.size(), &w, &h), nullptr) << c.what;

    // A swizzled 5 x 3 texture from a size word: its bit interleave addresses up to 8 x 4 texels, past the
    // 15 texels of data; those texels stay zero instead of being read out of bounds.
    std::vector<uint8_t> data(15 * 4, 0xAB);
    std::vector<uint8_t> x = fx_xpr(fmt(0x06, 0, 0), 4 | 2 << 12, data);
    uint8_t *p = xd_xpr_decode(x.data(), x.size(), &w, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w * h, 15u);
    // Data that ends early for some swizzled texels must not spoil those that are present.
    EXPECT_EQ(p[0], 0xAB);
    EXPECT_EQ(p[(2 * 5 + 4) * 4 + 3], 0);   // (4, 2) sits at 4 x (16 + 2 + 8) bytes: past the data
    free(p);
}

TEST(TitleReader, PlainAndFullDiscImagesGiveTheSameTitleIdVersionRegionAndImage)
{
    std::string dir = fx_tmpdir("xd");
    std::vector<uint8_t> tex(16);
    for (int i = 0; i < 4; i++)
        nc_wr32(&tex[4 * i], 0xFF102030u + i);
    std::vector<uint8_t> xbe = fx_xbe(0x4D530042, 3, 5, "Space Race 2",
                                      {{".text", std::vector<uint8_t>(64)}, {"$$XTIMAGE", fx_xpr(fmt(0x12, 1, 1), 0, tex)}});
    ASSERT_TRUE(fx_disc(dir + "/plain.iso", xbe));
    ASSERT_TRUE(fx_disc(dir + "/full.iso", xbe, "18300000"));
    // Both images carry the same XBE, so a single set of expectations covers the two layouts.
    for (const char *name : {"/plain.iso", "/full.iso"}) {
        XdGame g;
        ASSERT_TRUE(xd_read_game((dir + name).c_str(), &g)) << name;
        EXPECT_STREQ(g.name, "Space Race 2");
        EXPECT_EQ(g.title_id, 0x4D530042u);
        EXPECT_EQ(g.version, 3u);
        EXPECT_EQ(g.region, 5u);
        // The key joins the title id, as eight hex digits, and the version with a dot.
        EXPECT_STREQ(g.key, "4D530042.3");
        ASSERT_NE(g.image, nullptr);
        EXPECT_EQ(g.image_w, 2u);
        // The last texel is stored as 0xFF102033; finding 0x33 in the third byte shows that the
        // picture arrives as RGBA and not in its stored byte order.
        EXPECT_EQ(g.image[3 * 4 + 2], 0x33);
        xd_free_game(&g);
        EXPECT_EQ(g.image, nullptr);
    }
    fx_rmtree(dir);
}

TEST(TitleReader, UnreadableDamagedAndTruncatedImagesGiveAUsableRecord)
{
    std::string dir = fx_tmpdir("xd");
    // The save image stands in when the title image is missing; an empty title keeps the file name.
    std::vector<uint8_t> tex(16, 0x7F);
    std::vector<uint8_t> xbe = fx_xbe(0x12345678, 1, 1, "", {{"$$XSIMAGE", fx_xpr(fmt(0x12, 1, 1), 0, tex)}});
    ASSERT_TRUE(fx_disc(dir + "/Some Game (USA) [!].iso", xbe));
    ASSERT_TRUE(fx_disc(dir + "/[Demo] Game.xiso", xbe));
    ASSERT_TRUE(fx_disc(dir + "/cut.iso", xbe));
    struct stat st;
    stat((dir + "/cut.iso").c_str(), &st);
    ASSERT_EQ(0, truncate((dir + "/cut.iso").c_str(), st.st_size - 3000));   // inside default.xbe
    fx_write(dir + "/junk.iso", std::vector<uint8_t>(0x20000, 0x55));
    std::vector<uint8_t> no_cert = xbe;
    // The address field at 0x118 is set to 0x10000 plus a file position 100 bytes before the end,
    // so the certificate starts inside the data and runs out of it.
    nc_wr32(&no_cert[0x118], 0x10000 + (uint32_t)no_cert.size() - 100);   // certificate past the end
    ASSERT_TRUE(fx_disc(dir + "/nocert.iso", no_cert));

    // The title in the XBE is empty, so each expected name comes from the file name. A damaged
    // file that opens has a key of zeros, while a missing one has an empty key. A lost certificate
    // makes the read fail but does not stop the picture being found.
    const struct { const char *file; bool ok; const char *name; const char *key; bool image; } cases[] = {
        {"/Some Game (USA) [!].iso", true, "Some Game", "12345678.1", true},
        {"/[Demo] Game.xiso", true, " Game", "12345678.1", true},
        {"/cut.iso", false, "cut", "00000000.0", false},
        {"/junk.iso", false, "junk", "00000000.0", false},
        {"/nocert.iso", false, "nocert", "00000000.0", true},
        {"/missing.iso", false, "missing", "", false},
    };
    for (const auto &c : cases) {
        XdGame g;
        // Nothing is set in g beforehand: the checks below rely on the reader filling name, key
        // and image even when it returns false.
        EXPECT_EQ(xd_read_game((dir + c.file).c_str(), &g), c.ok) << c.file;
        EXPECT_STREQ(g.name, c.name) << c.file;
        EXPECT_STREQ(g.key, c.key) << c.file;
        EXPECT_EQ(g.image != nullptr, c.image) << c.file;
        // Needed after a failed read too, since the nocert.iso record holds a picture.
        xd_free_game(&g);
    }
    fx_rmtree(dir);
}

TEST(TitleReader, CleanNamesAndUtf16Conversion)
{
    // The rows pin down the rules: either slash ends the folder part, known extensions go even
    // when doubled or in capitals, and bracketed groups go together with groups nested in them. An
    // unmatched closing bracket stays, and so do both blanks around a removed group, which leaves
    // two in a row.
    const struct { const char *path; const char *name; } names[] = {
        {"C:\\games\\Halo (USA).iso.iso", "Halo"}, {"/g/a.b.xiso", "a.b"}, {"/g/   (x).cci", ""},
        {"/g/Odd) [x {y} z] name .cso", "Odd)  name"}, {"/g/Game.ISO", "Game"},
    };
    for (const auto &n : names) {
        char out[128];
        EXPECT_EQ(xd_clean_name(n.path, out, sizeof out), strlen(n.name));
        EXPECT_STREQ(out, n.name) << n.path;
    }
    char small[4];
    EXPECT_EQ(xd_clean_name("/g/Abcdef.iso", small, sizeof small), 3u);
    EXPECT_STREQ(small, "Abc");

    // Covers each UTF-8 length in turn. The pair D83D DE00 joins into U+1F600 and takes four
    // bytes, the lone DC00 is encoded by itself in three, and the zero unit ends the text before Z
    // although the count of 8 includes it.
    const uint16_t u[] = {'A', 0xE9, 0x65E5, 0xD83D, 0xDE00, 0xDC00, 0, 'Z'};
    char out[32];
    EXPECT_EQ(xd_utf16_to_utf8(u, 8, out, sizeof out), 1u + 2 + 3 + 4 + 3);
    EXPECT_STREQ(out, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xED\xB0\x80");
    char tiny[5];   // the three-byte sequence does not fit with the terminator: stop before it
    EXPECT_EQ(xd_utf16_to_utf8(u, 8, tiny, sizeof tiny), 3u);
    EXPECT_STREQ(tiny, "A\xC3\xA9");
}
