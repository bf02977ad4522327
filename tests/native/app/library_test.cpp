// The library scan and its index against images packed by mkxdvdfs; the box-art fetcher against a fake
// curl placed first on PATH, which records its arguments and serves fixture files.
#include <gtest/gtest.h>

#include <string>
#include <sys/time.h>
#include <unistd.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include <SDL2/SDL.h>

#include "native/app/ui/library.h"
#include "native/app/ui/ui.h"
#include "tests/native/app/disc_fixture.h"
#include "tests/support/wait.h"

// Most tests here build disc images in a temporary folder, name a data folder with
// lib_set_data_dir, start lib_scan and wait for it, then check the entries from lib_get and the
// files under covers/. The library is state shared by the whole process, so the data folder is set
// before the scan and lib_reset runs before the folders are removed. The box-art tests work on
// names, on single downloads and on a full fetch, the last two through a FakeCurl that must exist
// before the first request. The last test adds an SDL window, because icons and covers become
// textures.
static const uint64_t k_big = (1u << 20) + 4096;   // over the 1 MiB floor of a disc image

// With image set, the title gets a $$XTIMAGE section holding a 16-byte texture. The lazy-loading
// test expects the icon made from it to be 2 pixels wide, so the format word and that expectation
// change together.
static std::vector<uint8_t> xbe_of(uint32_t id, const char *title, uint32_t region = 0, bool image = false)
{
    std::vector<uint8_t> tex(16, 0x40);
    if (!image)
        return fx_xbe(id, 0, region, title, {});
    return fx_xbe(id, 0, region, title, {{"$$XTIMAGE", fx_xpr(0x12 << 8 | 1 << 20 | 1 << 24, 0, tex)}});
}

// The scan runs in the background, so results may be read only after this returns. The second
// check turns a timeout into a failure; a fatal assertion in a helper leaves only the helper, so
// the calling test still goes on.
static void wait_scan()
{
    wait_until([&] { return !lib_scanning(); }, TEST_HANG_MS, 5000);
    ASSERT_FALSE(lib_scanning());
}

// Keeps the library's own order, so comparing the result checks sorting and duplicates as well as
// content.
static std::vector<std::string> names()
{
    std::vector<std::string> v;
    for (int i = 0; i < lib_count(); i++)
        v.push_back(lib_get(i)->game.name);
    return v;
}

// A file that can't be opened reads as an empty string, so a comparison with expected bytes fails
// instead of crashing. Appending by count keeps the zero bytes inside a PNG.
static std::string slurp(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    std::string s;
    if (!f)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

static bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

TEST(Library, ScanListsSortsMergesAndSkipsLinksDeepFoldersSmallAndDamagedFiles)
{
    std::string root = fx_tmpdir("lib"), games = root + "/games", data = root + "/data/";
    mkdir(games.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    lib_set_data_dir(data.c_str());
    ASSERT_TRUE(fx_disc(games + "/a.iso", xbe_of(0xA1, "alpha", 0, true), nullptr, k_big));
    // The upper-case extension must be recognised too, and .cci on the next line beside .iso.
    ASSERT_TRUE(fx_disc(games + "/b.XISO", xbe_of(0xB2, "Beta"), nullptr, k_big));
    ASSERT_TRUE(fx_disc(games + "/c.cci", xbe_of(0xC3, "gamma"), nullptr, k_big));
    // The same game twice: the smaller (trimmed) image wins, whichever is found first.
    ASSERT_TRUE(fx_disc(games + "/alpha full.iso", xbe_of(0xA1, "alpha", 0, true), nullptr, k_big + 65536));
    // Exactly 1 MiB is not an image; an unreadable one is listed under its file name; a truncated one too.
    ASSERT_TRUE(fx_disc(games + "/tiny.iso", xbe_of(0xD4, "tiny"), nullptr, 1u << 20));
    // No title can be read from these bytes, so the name comes from the file: "Junk (USA).iso" is
    // listed as "Junk", without the tag and extension.
    fx_write(games + "/Junk (USA).iso", std::vector<uint8_t>(k_big, 0x5A));
    ASSERT_TRUE(fx_disc(games + "/cut.iso", xbe_of(0xE5, "cut")));
    ASSERT_EQ(0, truncate((games + "/cut.iso").c_str(), 0x10000 + 8));   // inside the volume descriptor
    // Growing the file again fills the lost part with zeros. At 65544 bytes it would fall under
    // the size floor and be skipped for that reason, not listed as damaged.
    ASSERT_EQ(0, truncate((games + "/cut.iso").c_str(), k_big));
    // Six levels down is visited, seven is not.
    std::string deep = games;
    for (int i = 1; i <= 7; i++) {
        deep += "/d" + std::to_string(i);
        mkdir(deep.c_str(), 0755);
        if (i == 6) {
            ASSERT_TRUE(fx_disc(deep + "/six.iso", xbe_of(0x66, "six deep"), nullptr, k_big));
        }
    }
    // After the loop deep names the seventh folder, d1 to d7.
    ASSERT_TRUE(fx_disc(deep + "/seven.iso", xbe_of(0x77, "seven deep"), nullptr, k_big));
    // Links are never followed: a loop back to the folder and a link to an image elsewhere.
    ASSERT_EQ(0, symlink(games.c_str(), (games + "/loop").c_str()));
    ASSERT_TRUE(fx_disc(root + "/outside.iso", xbe_of(0x99, "outside"), nullptr, k_big));
    ASSERT_EQ(0, symlink((root + "/outside.iso").c_str(), (games + "/link.iso").c_str()));

    const char *folders[] = {games.c_str()};
    lib_scan(folders, 1);
    lib_scan(folders, 1);   // ignored while the first runs
    wait_scan();
    // The order ignores case: "Beta" sorts between "alpha" and "cut". The absent names matter as
    // much: tiny, seven deep, outside and a second alpha.
    std::vector<std::string> want = {"alpha", "Beta", "cut", "gamma", "Junk", "six deep"};
    EXPECT_EQ(names(), want);
    for (int i = 0; i < lib_count(); i++) {
        const XdGame &g = lib_get(i)->game;
        EXPECT_EQ(g.image, nullptr);
        // Both images carry id A1; a.iso has 1052672 bytes and the full one 65536 more, so the
        // path must be that of a.iso.
        if (g.title_id == 0xA1) {
            EXPECT_EQ(g.path, games + "/a.iso");
        }
        // Junk and cut both have id 0 and the same key, yet both are listed: unreadable images are
        // not merged as copies of one game.
        if (g.title_id == 0) {
            EXPECT_STREQ(g.key, "00000000.0");
        }
    }
    // The title image became an icon; the index has a line per entry.
    std::string covers = data + "covers/";
    EXPECT_TRUE(exists(covers + "000000A1.0.icon.png"));
    EXPECT_FALSE(exists(covers + "000000B2.0.icon.png"));
    std::string index = slurp(covers + "library.txt");
    // The line is checked in two pieces, path with size and id with name, because the modification
    // time between them differs from run to run.
    EXPECT_NE(index.find(games + "/b.XISO\t" + std::to_string(k_big) + "\t"), std::string::npos);
    EXPECT_NE(index.find("\t000000B2\t0\t0\tBeta\n"), std::string::npos);

    // A later scan adds new games and hides vanished ones without duplicating the rest.
    ASSERT_TRUE(fx_disc(games + "/delta.iso", xbe_of(0xF6, "delta"), nullptr, k_big));
    // The new file and the removed one are both handled by a single rescan, while the first scan's
    // entries are still loaded.
    unlink((games + "/c.cci").c_str());
    lib_scan(folders, 1);
    wait_scan();
    want = {"alpha", "Beta", "cut", "delta", "Junk", "six deep"};
    EXPECT_EQ(names(), want);
    lib_reset();
    fx_rmtree(root);
}

TEST(Library, AnUnchangedImageComesFromTheIndexWithoutBeingOpened)
{
    std::string root = fx_tmpdir("lib"), data = root + "/data/";
    mkdir(data.c_str(), 0755);
    mkdir((data + "covers").c_str(), 0755);
    lib_set_data_dir(data.c_str());
    std::string same = root + "/same.iso", changed = root + "/changed.iso";
    ASSERT_TRUE(fx_disc(same, xbe_of(0x11, "read from disc"), nullptr, k_big));
    ASSERT_TRUE(fx_disc(changed, xbe_of(0x22, "changed on disc"), nullptr, k_big));
    struct stat a, b;
    stat(same.c_str(), &a);
    stat(changed.c_str(), &b);
    // The index holds the time in whole nanoseconds, so seconds are scaled up before the rest is
    // added.
    long long ma = (long long)a.st_mtim.tv_sec * 1000000000 + a.st_mtim.tv_nsec;
    long long mb = (long long)b.st_mtim.tv_sec * 1000000000 + b.st_mtim.tv_nsec;
    // The names here differ from those inside the images, so the listed name tells which source
    // was used. The first line matches size and time and is taken as it is; the second is one
    // nanosecond off, so its image is read again. The third has too few fields and must be passed
    // over.
    std::string idx = same + "\t" + std::to_string(k_big) + "\t" + std::to_string(ma) + "\t00000011\t0\t0\tFrom Index\n" +
                      changed + "\t" + std::to_string(k_big) + "\t" + std::to_string(mb - 1) + "\t00000022\t0\t0\tStale\n" +
                      "short\tline\n";
    fx_write(data + "covers/library.txt", std::vector<uint8_t>(idx.begin(), idx.end()));
    const char *folders[] = {root.c_str()};
    lib_scan(folders, 1);
    wait_scan();
    std::vector<std::string> want = {"changed on disc", "From Index"};
    EXPECT_EQ(names(), want);
    lib_reset();
    fx_rmtree(root);
}

// ---- box art ----

TEST(BoxArt, NamesMatchByWordOverlap)
{
    // The expected scores fit twice the shared words divided by the words of both names, where
    // "png" counts as a word and "and", "the" and "of" don't. "Halo" against "Halo.png" shares 1
    // word of 1 + 2, giving 2/3; "Space Race 2" shares 3 of 3 + 4, giving 6/7. An empty name
    // scores 0.
    const struct { const char *a, *b; float score; } cases[] = {
        {"Space Race 2", "Space Race 2 (USA, Europe).png", 6.0f / 7},
        {"Halo", "Halo.png", 2.0f / 3},
        {"Halo", "Other Thing.png", 0},
        {"Tom & Jerry", "Tom and Jerry.png", 2 * 2.0f / 5},
        {"The [Sub] Lord of Rings", "Lord Rings.png", 2 * 2.0f / 5},
        {"", "x.png", 0},
    };
    for (const auto &c : cases) {
        char a[256], b[256];
        lib_norm(c.a, a);
        lib_norm(c.b, b);
        EXPECT_NEAR(lib_score(a, b), c.score, 1e-5) << c.a << " / " << c.b;
    }
    char n[256];
    // Bracketed parts vanish whole, together with the colon and the outer blanks, and letters
    // become lower case.
    lib_norm("  Tom & Jerry: [x] (Fury) ", n);
    EXPECT_STREQ(n, "tom  and jerry");   // the ampersand brings its own spaces
}

// Stands in for curl through a shell script in its own folder. The script logs one argument per
// line and "--" after each call, then picks the body by the last part of the URL, or tree.json for
// a git/trees request. A body with a ".exit" file beside it delivers only 10 bytes and fails with
// the status in that file; an unknown name exits with 22, curl's status for an HTTP error under
// -f, and writes nothing.
struct FakeCurl {
    std::string dir, log;
    FakeCurl()
    {
        dir = fx_tmpdir("curl");
        log = dir + "/args.log";
        std::string script = "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n"
                             "echo -- >> '" + log + "'\n"
                             "out=; url=\n"
                             "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift;; *) url=\"$1\";; esac; shift; done\n"
                             "case \"$url\" in *git/trees*) body='" + dir + "/tree.json';; *) body=\"" + dir + "/$(basename \"$url\")\";; esac\n"
                             "if [ -f \"$body.exit\" ]; then head -c 10 \"$body\" > \"$out\"; exit $(cat \"$body.exit\"); fi\n"
                             "[ -f \"$body\" ] || exit 22\n"
                             "cp \"$body\" \"$out\"\n";
        fx_write(dir + "/curl", std::vector<uint8_t>(script.begin(), script.end()));
        chmod((dir + "/curl").c_str(), 0755);
        // The folder goes in front so that this script is found before an installed curl; child
        // processes inherit the changed PATH.
        setenv("PATH", (dir + ":" + getenv("PATH")).c_str(), 1);
    }
    ~FakeCurl() { fx_rmtree(dir); }
    void body(const std::string &name, const std::string &bytes) { fx_write(dir + "/" + name, {bytes.begin(), bytes.end()}); }
};

// The same size gives the same bytes on each call, so tests can compare a stored file with a fresh
// png(w, h). The encoder's buffer is the caller's to free.
static std::string png(int w, int h)
{
    std::vector<uint8_t> px((size_t)w * h * 4, 0x80);
    int len = 0;
    unsigned char *p = stbi_write_png_to_mem(px.data(), w * 4, w, h, 4, &len);
    std::string s((const char *)p, (size_t)len);
    free(p);
    return s;
}

TEST(BoxArt, DownloadKeepsOnlyCheckedPicturesAndLeavesNoPartialFile)
{
    FakeCurl curl;
    std::string target = curl.dir + "/out/cover.png";
    mkdir((curl.dir + "/out").c_str(), 0755);
    // A minimal JPEG header stb can size: SOI, SOF0 of 16 x 8, EOI.
    std::string jpeg("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x08\x00\x10\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xD9", 23);
    curl.body("good.png", png(32, 16));
    // This file has a header but no image data and is still accepted, so the check reads the
    // dimensions without decoding the picture.
    curl.body("photo.jpg", jpeg);
    curl.body("page.png", "<html><body>rate limited</body></html>");
    // One pixel over the accepted width; edge.png, at 2048, must still pass.
    curl.body("huge.png", png(2049, 4));
    curl.body("edge.png", png(2048, 2));
    // The picture itself is valid; the refusal has to come from curl's exit status after a partial
    // write.
    curl.body("broken.png", png(8, 8));
    curl.body("broken.png.exit", "22");
    // The order matters: a good picture comes first, so each refusal has an earlier one in the
    // target that must survive. page and huge must leave good.png there, broken and missing must
    // leave photo.jpg.
    const struct { const char *file; bool ok; } cases[] = {
        {"good.png", true}, {"page.png", false}, {"huge.png", false}, {"photo.jpg", true},
        {"broken.png", false}, {"missing.png", false}, {"edge.png", true},
    };
    std::string kept;
    for (const auto &c : cases) {
        std::string url = std::string("https://example.invalid/") + c.file;
        EXPECT_EQ(lib_download(url.c_str(), target.c_str(), true), c.ok) << c.file;
        EXPECT_FALSE(exists(target + ".part")) << c.file;
        if (c.ok) {
            kept = slurp(curl.dir + "/" + c.file);
        }
        EXPECT_EQ(slurp(target), kept) << c.file << ": a refused download leaves the last good picture";
    }
    std::string log = slurp(curl.log);
    // Cuts at the first separator, leaving the first call's arguments. "--proto" doesn't end the
    // cut early, because there the dashes aren't followed by a newline.
    std::string first = log.substr(0, log.find("--\n"));
    // Pins the whole command line: HTTPS only, for redirects too, limits on time and size, and
    // output to the .part file rather than the target.
    EXPECT_EQ(first, "-sfL\n--proto\n=https\n--proto-redir\n=https\n--max-time\n60\n--max-filesize\n33554432\n"
                     "-A\nombrix\n-o\n" + target + ".part\nhttps://example.invalid/good.png\n");
}

TEST(BoxArt, FetcherPicksTheBestNameForEachGameAndEncodesIt)
{
    FakeCurl curl;
    std::string root = fx_tmpdir("lib"), data = root + "/data/";
    mkdir(data.c_str(), 0755);
    lib_set_data_dir(data.c_str());
    // Three box-art names reduce to the same words as this title, so the score alone can't choose
    // between them. The region 1 title must get "(USA, Europe)", not the demo listed first or the
    // Japanese one.
    ASSERT_TRUE(fx_disc(root + "/sr2.iso", xbe_of(0x51, "Space Race 2", 1), nullptr, k_big));
    ASSERT_TRUE(fx_disc(root + "/q.iso", xbe_of(0x52, "Cafe Quote", 0), nullptr, k_big));
    ASSERT_TRUE(fx_disc(root + "/none.iso", xbe_of(0x53, "Nothing Matches", 0), nullptr, k_big));
    const char *folders[] = {root.c_str()};
    lib_scan(folders, 1);
    wait_scan();
    ASSERT_EQ(lib_count(), 3);
    curl.body("tree.json",
              "{\"tree\":[{\"path\":\"Named_Boxarts/Space Race 2 (USA) (Demo).png\"},"
              "{\"path\":\"Named_Boxarts/Space Race 2 (Japan).png\"},"
              "{\"path\":\"Named_Boxarts/Space Race 2 (USA, Europe).png\"},"
              "{\"path\":\"Named_Snaps/Space Race 2.png\"},"
              "{\"path\":\"Named_Boxarts/Caf\\u00e9 \\\"Quote\\\" Cafe.png\"},"
              "{\"path\":\"Named_Boxarts/x.pn\"}]}");
    // The fake finds bodies by the encoded name, so these file names check the encoding: a wrong
    // choice or a character left unescaped ends in status 22 and no cover.
    curl.body("Space%20Race%202%20%28USA%2C%20Europe%29.png", png(4, 4));
    curl.body("Caf%E9%20%22Quote%22%20Cafe.png", png(2, 2));
    lib_fetch_all_covers();
    wait_until([&] { return !lib_fetching(); }, TEST_HANG_MS, 5000);
    ASSERT_FALSE(lib_fetching());
    char status[160];
    EXPECT_FALSE(lib_fetch_status(status, sizeof status));
    std::string covers = data + "covers/";
    // The key still ends in ".0" for the region 1 title, so that digit is not the region.
    EXPECT_EQ(slurp(covers + "00000051.0.png"), png(4, 4));
    EXPECT_EQ(slurp(covers + "00000052.0.png"), png(2, 2));
    EXPECT_FALSE(exists(covers + "00000053.0.png"));
    // The downloaded list is only an intermediate; the names taken from it are what stays.
    EXPECT_FALSE(exists(covers + "tree.json"));
    EXPECT_EQ(slurp(covers + "boxart_names.txt"), "Space Race 2 (USA) (Demo).png\nSpace Race 2 (Japan).png\n"
                                                  "Space Race 2 (USA, Europe).png\nCaf\xe9 \"Quote\" Cafe.png\n");
    lib_reset();
    fx_rmtree(root);
}

TEST(Library, IconsAndCoversLoadLazilyAndANewCoverReplacesTheOldAfterAPoll)
{
    // SDL reads these when it starts up, so they are set before SDL_Init; the test then needs no
    // display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("lib", 0, 0, 320, 240, 0);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(ui_init(win, nullptr));
    std::string root = fx_tmpdir("lib"), data = root + "/data/";
    mkdir(data.c_str(), 0755);
    lib_set_data_dir(data.c_str());
    ASSERT_TRUE(fx_disc(root + "/icon.iso", xbe_of(0x31, "a with icon", 0, true), nullptr, k_big));
    ASSERT_TRUE(fx_disc(root + "/plain.iso", xbe_of(0x32, "b without"), nullptr, k_big));
    const char *folders[] = {root.c_str()};
    lib_scan(folders, 1);
    wait_scan();
    ASSERT_EQ(lib_count(), 2);
    // The titles start with "a" and "b" so that sorting fixes which entry is which.
    LibEntry *a = lib_get(0), *b = lib_get(1);
    SDL_Texture *icon = lib_icon(a);
    ASSERT_NE(icon, nullptr);
    int w = 0;
    SDL_QueryTexture(icon, nullptr, nullptr, &w, nullptr);
    EXPECT_EQ(w, 2);
    // The second call must return the same texture, not load another.
    EXPECT_EQ(lib_icon(a), icon);
    EXPECT_EQ(lib_icon(b), nullptr);
    EXPECT_EQ(b->icon, LIB_NO_ICON);   // looked for once only
    // This first miss marks the cover as tried, which is why the file written next is not noticed
    // until the flag is cleared.
    EXPECT_EQ(lib_cover(a), nullptr);
    std::string p = png(6, 3);
    fx_write(data + "covers/00000031.0.png", {p.begin(), p.end()});
    EXPECT_EQ(lib_cover(a), nullptr);   // tried already
    a->cover_tried.store(false);        // as the fetcher does after a download
    EXPECT_EQ(lib_poll(), 2);
    SDL_Texture *cover = lib_cover(a);
    ASSERT_NE(cover, nullptr);
    SDL_QueryTexture(cover, nullptr, nullptr, &w, nullptr);
    // The width of 6 can come only from the png(6, 3) written above.
    EXPECT_EQ(w, 6);
    fx_write(data + "covers/bad.png", {'<', 'h', 't', 'm', 'l', '>'});
    EXPECT_EQ(lib_load_png((data + "covers/bad.png").c_str()), nullptr);
    // Teardown runs against the order of setup: library, user interface, window, then SDL, since
    // textures don't outlive their renderer.
    lib_reset();
    ui_shutdown();
    SDL_DestroyWindow(win);
    SDL_Quit();
    fx_rmtree(root);
}
