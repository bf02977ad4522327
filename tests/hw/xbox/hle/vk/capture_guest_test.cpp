// Debug captures taken from a running guest program (tests/guest/gpu/capture.c): the render-target dump
// of a chosen swap holds the pixels of that swap's picture; the pixel history of a pixel covered by a
// clear and two draws lists the three with their colours before and after; and the texture dump writes
// the textured quad's texels when the CPU rewrites them. The program runs as its own copy of the
// executable, so a "props.ini" beside it sets the properties while it runs.
#include "tests/guest/gpu/capture_data.h"
#include "tests/support/guest_shot.h"
#include "tests/support/settings_env.h"

#include <algorithm>
#include <cinttypes>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Render-target dumps in the folder (not the temporaries they are written under).
std::vector<std::string> dumps_in(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("rt_", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".raw") == 0)
                out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// The path a log line names after " in ", up to the line's end ("" without such a line).
std::string logged_path(const std::string &log, const std::string &head)
{
    size_t at = log.find(head);
    if (at == std::string::npos)
        return "";
    size_t in = log.find(" in ", at), end = log.find('\n', at);
    return in < end ? log.substr(in + 4, end - in - 4) : "";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::string hex8(uint32_t v)
{
    char s[16];
    snprintf(s, sizeof s, "%08x", v);
    return s;
}

// A copy of the program in its own folder: a hard link, or the bytes when the link cannot be made.
std::string own_program(const std::string &dir)
{
    mkdir(dir.c_str(), 0755);
    std::string exe = dir + "/ombrix";
    if (link(OMBRIX_PATH, exe.c_str()) != 0) {
        host_write(exe, host_read<std::vector<uint8_t>>(OMBRIX_PATH));
        chmod(exe.c_str(), 0755);
    }
    return exe;
}

}   // namespace

TEST(CaptureGuest, AChosenSwapsTargetsThePixelHistoryOfOnePixelAndARewrittenTexture)
{
    std::string dir = testing::TempDir() + "ombrix-capture-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    std::string base = dir + "/base", bin = dir + "/bin", shadow = base + "/hle_shadow";
    mkdir(base.c_str(), 0755);
    std::string exe = own_program(bin);
    test_env("MORVO_NATIVE_BASE", base.c_str());
    test_env("MORVO_HLE_RTDUMP_SWAPS", "2");
    GuestShots g(OMBRIX_GUEST_CAPTURE_ISO, {}, {}, exe.c_str());
    test_env("MORVO_HLE_RTDUMP_SWAPS", nullptr);
    test_env("MORVO_NATIVE_BASE", nullptr);

    const uint32_t texel = cap_texel(4, 4, 0) & 0xFFFFFF;
    std::vector<ShotProbe> probes = {{"clear", 300, 300, CAP_CLEAR & 0xFFFFFF},
                                     {"flat quad", 20, 20, CAP_GREEN & 0xFFFFFF},
                                     {"textured quad", (int)CAP_PX, (int)CAP_PY, texel}};
    ShotPicture p = g.shot("picture", probes);
    ASSERT_TRUE(p.ok()) << g.err();
    ASSERT_EQ(shot_check(p, probes), "");

    // The dump of swap 2, and of no other swap: its pixels are the picture's.
    ASSERT_TRUE(g.child->wait_for(" targets of swap ")) << g.err();
    EXPECT_NE(g.err().find("rtdump: 1 targets of swap 2 in "), std::string::npos) << g.err();
    std::vector<std::string> dumps = dumps_in(shadow);
    ASSERT_EQ(dumps.size(), 1u) << g.err();
    uint32_t id, w, h, fmt, bpp;
    ASSERT_EQ(sscanf(dumps[0].c_str(), "rt_2_%u_%ux%u_f%u_b%u.raw", &id, &w, &h, &fmt, &bpp), 5) << dumps[0];
    ASSERT_EQ(w, 640u);
    ASSERT_EQ(h, 480u);
    ASSERT_EQ(bpp, 4u);
    ASSERT_TRUE(fmt == 44 || fmt == 37) << "Vulkan format " << fmt;   // B8G8R8A8 or R8G8B8A8
    std::vector<uint8_t> raw = host_read<std::vector<uint8_t>>(shadow + "/" + dumps[0]);
    ASSERT_EQ(raw.size(), (size_t)w * h * bpp);
    std::string differ;
    // Pixel centres 4 pixels away from every edge of the quads (multiples of 40).
    for (uint32_t y = 4; y < h; y += 8)
        for (uint32_t x = 4; x < w; x += 8) {
            const uint8_t *q = &raw[((size_t)y * w + x) * 4];
            int r = fmt == 44 ? q[2] : q[0], gr = q[1], b = fmt == 44 ? q[0] : q[2];
            ShotRgb c = p.guest((int)x, (int)y);
            if (std::abs(c.r - r) > 2 || std::abs(c.g - gr) > 2 || std::abs(c.b - b) > 2)
                differ += "(" + std::to_string(x) + ", " + std::to_string(y) + ") ";
        }
    EXPECT_EQ(differ, "");

    // The pixel history of the covered pixel: the clear, the flat quad, the textured quad.
    ASSERT_TRUE(g.child->wait_for("capture: drawing on")) << g.err();
    host_write(bin + "/props.ini", "debug.morvo.pixhist=" + std::to_string(CAP_PX) + "," + std::to_string(CAP_PY) + "\n");
    ASSERT_TRUE(g.child->wait_for("pixhist: ")) << g.err();
    std::string path = logged_path(g.err(), "pixhist: ");
    std::vector<std::string> l = lines_of(host_read(path));
    ASSERT_EQ(l.size(), 4u) << host_read(path);
    EXPECT_EQ(l[0].rfind("pixel 85,85 target 0, swap ", 0), 0u) << l[0];
    EXPECT_NE(l[0].find(", 3 records from the 0-th (of 3)"), std::string::npos) << l[0];
    const struct {
        const char *what;
        uint32_t before, after;
        bool clear;
    } k_records[3] = {{"clear", 0, CAP_CLEAR, true},
                      {"flat quad", CAP_CLEAR, CAP_GREEN, false},
                      {"textured quad", CAP_GREEN, cap_texel(4, 4, 0), false}};
    for (int i = 0; i < 3; i++) {
        const std::string &s = l[1 + i];
        std::string colour = "colour " + hex8(k_records[i].before) + " -> " + hex8(k_records[i].after);
        EXPECT_EQ(s[0], '*') << k_records[i].what << ": " << s;
        EXPECT_NE(s.find(colour), std::string::npos) << k_records[i].what << ": " << s;
        EXPECT_EQ(s.find("CLEAR") != std::string::npos, k_records[i].clear) << s;
        EXPECT_EQ(s.find(" | vsh ") != std::string::npos, !k_records[i].clear) << s;
    }
    unsigned tex = 0;
    size_t at = l[3].find(" tex ");
    ASSERT_NE(at, std::string::npos) << l[3];
    ASSERT_EQ(sscanf(l[3].c_str() + at, " tex %u,", &tex), 1) << l[3];
    ASSERT_NE(tex, 0u);

    // The texture dump of that texture at its next definition, after the CPU rewrote its texels.
    host_write(bin + "/props.ini", "debug.morvo.texdump=" + std::to_string(tex) + "\n");
    usleep(400000);   // the property file is looked at again after 100 ms
    host_write(g.hdd + "/Partition1/shot_retex", "");
    ASSERT_TRUE(g.child->wait_for("texdump ")) << g.err();
    std::string name = "tex_" + std::to_string(tex) + "_f6_8x8_l1.bin";
    std::vector<uint8_t> texels = host_read<std::vector<uint8_t>>(shadow + "/" + name);
    ASSERT_EQ(texels.size(), CAP_T * CAP_T * 4) << g.err();
    std::string wrong;
    for (uint32_t y = 0; y < CAP_T; y++)
        for (uint32_t x = 0; x < CAP_T; x++) {
            uint32_t v;
            memcpy(&v, &texels[(y * CAP_T + x) * 4], 4);
            if (v != cap_texel(x, y, 1))
                wrong += "(" + std::to_string(x) + ", " + std::to_string(y) + ") " + hex8(v) + " ";
        }
    EXPECT_EQ(wrong, "");
    EXPECT_NE(g.err().find("texdump " + shadow + "/" + name + " (256 bytes)"), std::string::npos) << g.err();

    // The property dumps the next swap, with the extra ids after its plus sign (no surface has ids 990
    // and up; each request names another, so that its value is new). The swaps reach the renderer after
    // the decoder that defined the texture: on a busy host the next one may still be of a frame drawn
    // before, so the request is made again, a few times at most, until a dump shows the rewritten texel.
    unsigned swap = 0, requests = 0;
    uint32_t v = 0, texel_then = 0;
    std::vector<std::string> seen = dumps;
    // Asks for the next swap with the extra id 990 + requests; the names of the files not seen before.
    auto dump_next = [&](const char *more) {
        std::string extra = std::to_string(990 + requests++);
        host_write(bin + "/props.ini", "debug.morvo.rtdump=" + std::string(more) + "+" + extra + "\n");
        EXPECT_TRUE(g.child->wait_for("rtdump: " + extra + " skipped: no surface")) << g.err();
        std::vector<std::string> fresh;
        wait_until(
            [&] {
                fresh.clear();
                for (const std::string &f : dumps_in(shadow))
                    if (std::find(seen.begin(), seen.end(), f) == seen.end())
                        fresh.push_back(f);
                return !fresh.empty();
            },
            TEST_HANG_MS, 100000);
        seen.insert(seen.end(), fresh.begin(), fresh.end());
        return fresh;
    };
    for (int tries = 0; tries < 8 && texel_then != cap_texel(4, 4, 1); tries++) {
        std::vector<std::string> fresh = dump_next("now");
        ASSERT_EQ(fresh.size(), 1u) << g.err();
        ASSERT_EQ(sscanf(fresh[0].c_str(), "rt_%u_%u_", &swap, &id), 2) << fresh[0];
        EXPECT_GT(swap, 2u);
        raw = host_read<std::vector<uint8_t>>(shadow + "/" + fresh[0]);
        ASSERT_EQ(raw.size(), (size_t)w * h * bpp);
        memcpy(&v, &raw[((size_t)CAP_PY * w + CAP_PX) * 4], 4);
        texel_then = fmt == 44 ? v : (v & 0xFF00FF00u) | (v >> 16 & 0xFF) | (v & 0xFF) << 16;
    }
    EXPECT_EQ(hex8(texel_then), hex8(cap_texel(4, 4, 1))) << "the texel the CPU rewrote";

    // Two swaps in a row, each passing over its first matching record (the clear).
    host_write(bin + "/props.ini", "debug.morvo.pixhist=85,85@1*2\n");
    std::vector<std::string> two;
    wait_until(
        [&] {
            two.clear();
            std::string log = g.err();
            for (size_t at = log.find("pixhist: 2 records, "); at != std::string::npos;
                 at = log.find("pixhist: 2 records, ", at + 1))
                two.push_back(logged_path(log.substr(at), "pixhist: "));
            return two.size() >= 2;
        },
        TEST_HANG_MS, 100000);
    ASSERT_EQ(two.size(), 2u) << g.err();
    unsigned first = 0, second = 0;
    ASSERT_EQ(sscanf(two[0].c_str() + two[0].rfind('/'), "/pix_%u.txt", &first), 1) << two[0];
    ASSERT_EQ(sscanf(two[1].c_str() + two[1].rfind('/'), "/pix_%u.txt", &second), 1) << two[1];
    EXPECT_EQ(second, first + 1);
    for (const std::string &f : two) {
        l = lines_of(host_read(f));
        ASSERT_EQ(l.size(), 3u) << host_read(f);
        EXPECT_NE(l[0].find(", 2 records from the 1-th (of 3)"), std::string::npos) << l[0];
        // The first record kept has no earlier one to take its "before" from.
        EXPECT_NE(l[1].find("colour 00000000 -> " + hex8(CAP_GREEN)), std::string::npos) << l[1];
        EXPECT_NE(l[2].find("colour " + hex8(CAP_GREEN) + " -> " + hex8(cap_texel(4, 4, 1))), std::string::npos)
            << l[2];
    }

    // A second colour target cleared before the picture: the dumped swap holds both targets, and a copy
    // of each as it stood when the frame left it (the picture's target before its clear, the red one).
    // The frames with the second target, too, may reach the renderer only after a dump was asked for.
    host_write(g.hdd + "/Partition1/shot_second", "");
    ASSERT_TRUE(g.child->wait_for("capture: a second target")) << g.err();
    unsigned targets = 0;
    for (int tries = 0; tries < 8 && targets != 2; tries++) {
        std::vector<std::string> fresh = dump_next("again");
        ASSERT_FALSE(fresh.empty()) << g.err();
        ASSERT_EQ(sscanf(fresh[0].c_str(), "rt_%u_", &swap), 1) << fresh[0];
        std::string line = " targets of swap " + std::to_string(swap) + " in ";
        ASSERT_TRUE(g.child->wait_for(line)) << g.err();
        seen = dumps_in(shadow);   // the whole dump is written once its line is logged
        std::string all = g.err();
        ASSERT_EQ(sscanf(all.c_str() + all.rfind("rtdump: ", all.find(line)), "rtdump: %u targets", &targets), 1);
    }
    ASSERT_EQ(targets, 2u) << g.err();
    std::string log = g.err();
    EXPECT_NE(log.find("rtdump: 2 snapshots of swap " + std::to_string(swap) + "\n"), std::string::npos) << log;
    std::string prefix = "rt_" + std::to_string(swap) + "_";
    std::map<std::string, uint32_t> got;   // file -> its pixel (CAP_PX, CAP_PY) as A8R8G8B8
    for (const std::string &f : dumps_in(shadow)) {
        if (f.rfind(prefix, 0) != 0)
            continue;
        raw = host_read<std::vector<uint8_t>>(shadow + "/" + f);
        ASSERT_EQ(raw.size(), (size_t)w * h * bpp) << f;
        memcpy(&v, &raw[((size_t)CAP_PY * w + CAP_PX) * 4], 4);
        got[f.substr(prefix.size())] = fmt == 44 ? v : (v & 0xFF00FF00u) | (v >> 16 & 0xFF) | (v & 0xFF) << 16;
    }
    ASSERT_EQ(got.size(), 4u) << log;
    const uint32_t picture = cap_texel(4, 4, 1);
    std::string size = "_640x480_f" + std::to_string(fmt) + "_b4.raw";
    // The picture's target has id 1 (from the first dump); the red one is the only other.
    unsigned red = 0;
    for (const auto &[name, pixel] : got)
        if (name.rfind("s", 0) != 0 && name.rfind(std::to_string(id) + "_", 0) != 0)
            sscanf(name.c_str(), "%u_", &red);
    ASSERT_NE(red, 0u);
    const std::pair<std::string, uint32_t> k_files[4] = {
        {std::to_string(id) + size, picture},
        {std::to_string(red) + size, CAP_RED},
        {"s00_" + std::to_string(id) + size, picture},
        {"s01_" + std::to_string(red) + size, CAP_RED},
    };
    for (const auto &[name, pixel] : k_files) {
        ASSERT_EQ(got.count(name), 1u) << name;
        EXPECT_EQ(hex8(got[name]), hex8(pixel)) << name;
    }
    host_write(g.hdd + "/Partition1/shot_stop", "");
    EXPECT_TRUE(g.child->wait_for("capture: done")) << g.err();
    EXPECT_EQ(vk_layer_errors(), "");
}
