// Guest pictures for tests: a guest program (drawing with tests/guest/sdk/gpu_draw.h) runs in a game
// window on a private X server with the automation command file and the Vulkan validation layer. When
// the guest prints "shot: NAME ready" the fixture asks the automation for a picture, reads the BMP, and
// lets the guest go on by creating "shot_NAME" in the hard disk's partition 1 folder. Pixels are probed
// in the guest's target coordinates (640 x 480), mapped to the picture's size.
//
//   GuestShots g(OMBRIX_GUEST_DRAWTRI_ISO);
//   ShotPicture p = g.shot("flat", {{"inside", 100, 100, 0x20C040}});
//   EXPECT_EQ(shot_check(p, probes), "");
//
// The test target is declared RUNS_OMBRIX (OMBRIX_PATH) and links X11 and the program's guest_NAME.
//
// Threads: the test's thread only.
#pragma once

#include "tests/support/host_file.h"
#include "tests/support/vk_layer.h"
#include "tests/support/xvfb.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

struct ShotRgb {
    int r = -1, g = -1, b = -1;
};

// One expected pixel: at guest target pixel (x, y) the colour rgb (0xRRGGBB) within tol per channel.
struct ShotProbe {
    const char *what;
    int x, y;
    uint32_t rgb;
    int tol = 2;
};

struct ShotPicture {
    std::string path;
    int w = 0, h = 0;
    std::vector<uint8_t> bytes;   // the BMP file

    bool ok() const { return w > 0 && h > 0; }
    // The picture's pixel (top-down rows of B, G, R, A after the 54-byte header).
    ShotRgb at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return {};
        size_t i = 54 + ((size_t)y * w + x) * 4;
        return {bytes[i + 2], bytes[i + 1], bytes[i]};
    }
    // The picture's pixel under the centre of guest target pixel (gx, gy).
    ShotRgb guest(int gx, int gy, int gw = 640, int gh = 480) const
    {
        return at((int)((gx + 0.5) * w / gw), (int)((gy + 0.5) * h / gh));
    }
};

// A picture read from a top-down 32-bit BMP; !ok() when the file is missing or of another layout.
inline ShotPicture shot_read(const std::string &path)
{
    ShotPicture p;
    p.path = path;
    p.bytes = host_read<std::vector<uint8_t>>(path);
    if (p.bytes.size() < 54)
        return p;
    int32_t w, h;
    uint16_t bpp;
    memcpy(&w, &p.bytes[18], 4);
    memcpy(&h, &p.bytes[22], 4);
    memcpy(&bpp, &p.bytes[28], 2);
    if (w > 0 && h < 0 && bpp == 32 && p.bytes.size() >= 54 + (uint64_t)w * (uint64_t)-h * 4) {
        p.w = w;
        p.h = -h;
    }
    return p;
}

// The probes that do not hold, one line each ("" when all do).
inline std::string shot_check(const ShotPicture &p, const std::vector<ShotProbe> &probes)
{
    std::string out;
    if (!p.ok())
        return "no picture in " + p.path + "\n";
    for (const ShotProbe &q : probes) {
        ShotRgb c = p.guest(q.x, q.y);
        int r = q.rgb >> 16 & 255, g = q.rgb >> 8 & 255, b = q.rgb & 255;
        if (std::abs(c.r - r) > q.tol || std::abs(c.g - g) > q.tol || std::abs(c.b - b) > q.tol) {
            char line[200];
            snprintf(line, sizeof line, "%s at (%d, %d): (%d, %d, %d), want (%d, %d, %d) +-%d\n", q.what, q.x, q.y,
                     c.r, c.g, c.b, r, g, b, q.tol);
            out += line;
        }
    }
    return out;
}

// Every shots folder of the test program: each holds a hard disk and every picture, and a test may read
// one after its GuestShots is gone. A run that passes removes them all at its end; a failing one keeps
// them to look at.
struct GuestShotsFolders : testing::Environment {
    std::vector<std::string> dirs;
    void TearDown() override
    {
        if (!testing::UnitTest::GetInstance()->Passed())
            return;
        for (const std::string &d : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    }
};

inline GuestShotsFolders &guest_shots_folders()
{
    static GuestShotsFolders *f =
        static_cast<GuestShotsFolders *>(testing::AddGlobalTestEnvironment(new GuestShotsFolders));
    return *f;
}

struct GuestShots {
    Xvfb x;
    std::string dir, hdd, cmd, pics;
    std::unique_ptr<Child> child;

    // Boots the disc image in a window; extra words go on the command line (an "hdd=" word among them
    // names the hard-disk folder); the files named in partition1 are made empty there first. exe: another
    // copy of the program (one with its own "props.ini" beside it).
    explicit GuestShots(const char *iso, const std::vector<std::string> &extra = {},
                        const std::vector<std::string> &partition1 = {}, const char *exe = OMBRIX_PATH)
    {
        vk_layer_on();
        dir = testing::TempDir() + "ombrix-shots-" + std::to_string(getpid()) + "-" + std::to_string(rand());
        hdd = dir + "/hdd";
        cmd = dir + "/commands.txt";
        pics = dir + "/pictures";
        mkdir(dir.c_str(), 0755);
        guest_shots_folders().dirs.push_back(dir);
        mkdir((dir + "/data").c_str(), 0755);
        host_write(cmd, "");
        std::vector<std::string> args = {iso, "fullscreen=0", "hdd=" + hdd};
        // Guests draw each picture once: a draw skipped while its pipeline builds would never come back.
        args.push_back("asyncpipe=0");
        args.insert(args.end(), extra.begin(), extra.end());
        for (const std::string &word : extra)
            if (word.rfind("hdd=", 0) == 0)
                hdd = word.substr(4);
        mkdir(hdd.c_str(), 0755);
        mkdir((hdd + "/Partition1").c_str(), 0755);
        for (const std::string &name : partition1)
            host_write(hdd + "/Partition1/" + name, "");
        child = std::make_unique<Child>(exe, args,
                                        std::vector<std::string>{"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                                                                 "OMBRIX_DATA_DIR=" + dir + "/data/",
                                                                 "MORVO_AUTO_CMD=" + cmd, "MORVO_AUTO_DIR=" + pics});
    }

    std::string err() const { return child->err(); }

    // Waits for the guest's picture NAME and takes it. The presenter may still show the frame before for
    // a pass or two: with probes, a picture that does not match them yet is taken again (up to 15 times,
    // 300 ms apart); without them the first picture is returned as it is. The guest goes on afterwards;
    // !ok() when the guest or the picture never came.
    ShotPicture shot(const std::string &name, const std::vector<ShotProbe> &probes = {})
    {
        ShotPicture p;
        p.path = name;
        if (x.display.empty() || !child->wait_for("shot: " + name + " ready"))
            return p;
        for (int take = 0; take < 15; take++) {
            std::string pic = name + (take ? "_" + std::to_string(take) : "");
            FILE *f = fopen(cmd.c_str(), "a");
            if (!f)
                return p;
            fprintf(f, "shot %s\n", pic.c_str());
            fclose(f);
            std::string bmp = pics + "/shot_" + pic + ".bmp";
            if (!child->wait_for(" in " + bmp))
                break;
            p = shot_read(bmp);
            if (shot_check(p, probes).empty())
                break;
            usleep(300000);
        }
        host_write(hdd + "/Partition1/shot_" + name, "");
        return p;
    }
};
