// The dashboard driven through the automation's command file, for the dashboard tests that run the
// program: one line at a time, each waited for until the dashboard read it, and pictures taken again
// until chosen pixels hold.
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/pixel.h"
#include "tests/support/spawn.h"

struct Probe {
    int x, y;
    Rgb want;
    int tolerance;
};

struct DashAuto {
    Child &c;
    std::string cmd, shots;   // the command file, the pictures' folder

    // Waits for the dashboard's word that lines written from now on are its own.
    bool started() { return c.wait_for("Morvo-auto: commands from "); }

    // One line, and the wait until the dashboard read it: lines read in one poll are one frame's input (a
    // DOWN and an OK together choose the entry the DOWN should have left), and the next poll, in a later
    // frame, comes only after this one's input has been acted on.
    bool command(const std::string &line)
    {
        std::string echo = "Morvo-auto: command " + line + "\n";
        size_t before = c.count(echo);
        std::ofstream(cmd, std::ios::app) << line << "\n";
        return c.wait_count(echo, before + 1);
    }

    // A picture of the dashboard once its probes hold: transitions and entry animations settle over
    // frames, so the picture is taken again, a frame or more later each time, until they do. They settle
    // within about 100 drawn frames; on a loaded machine a try can be a single frame, so the bound counts
    // tries past that, not seconds.
    bool shot(const std::string &name, const std::vector<Probe> &probes)
    {
        std::string bmp = shots + "/shot_" + name + ".bmp", taken = "Morvo-auto: picture " + bmp + "\n";
        bool ok = false;
        for (int i = 0; i < 300 && !ok; i++) {
            size_t before = c.count(taken);
            std::ofstream(cmd, std::ios::app) << "shot " << name << "\n";
            if (!c.wait_count(taken, before + 1))
                break;
            ok = true;
            for (const Probe &p : probes)
                ok = ok && near(bmp_pixel(bmp, p.x, p.y), p.want, p.tolerance);
        }
        for (const Probe &p : probes)
            EXPECT_TRUE(near(bmp_pixel(bmp, p.x, p.y), p.want, p.tolerance))
                << name << " at " << p.x << "," << p.y << ": " << bmp_pixel(bmp, p.x, p.y);
        return ok;
    }
};
