// Loads from the running game give it up only for a state that loads. A slot whose cache copy is gone is
// refused in the in-game menu, which says why, and the game goes on; a state refused only by the process
// that loads it brings the user back to the game as it was, where the menu says why.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

#include "tests/support/host_file.h"
#include "tests/support/pixel.h"
#include "tests/support/state_file.h"
#include "tests/support/xvfb.h"

namespace {

struct Game {
    Xvfb x;
    std::string dir, data, cmd, shots, states;
    Child *c = nullptr;
    int sync = 0;

    explicit Game(const std::string &name)
    {
        dir = testing::TempDir() + "ombrix-load-" + name + "-" + std::to_string(getpid());
        data = dir + "/data", cmd = dir + "/commands.txt", shots = dir + "/shots";
        states = data + "/states/4F4D0174.0";
        for (const std::string &d : {dir, data, shots})
            mkdir(d.c_str(), 0755);
        std::ofstream(cmd).close();
        c = new Child(OMBRIX_PATH, {OMBRIX_GUEST_KEEPGOING_ISO, "fullscreen=0"},
                      {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                       "OMBRIX_DATA_DIR=" + data, "MORVO_AUTO_CMD=" + cmd, "MORVO_AUTO_DIR=" + shots});
    }
    ~Game()
    {
        delete c;
        if (!testing::Test::HasFailure()) {   // kept for a look when the test failed
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    void line(const std::string &text) { std::ofstream(cmd, std::ios::app) << text << "\n"; }
    // A menu line, then a picture the menu takes at the end of the frame that acted on it.
    std::string menu_line(const std::string &text)
    {
        std::string name = "sync" + std::to_string(++sync), bmp = shots + "/shot_" + name + ".bmp";
        line(text + "\nshot " + name);
        EXPECT_TRUE(c->wait_for("picture " + bmp)) << c->err();
        return bmp;
    }
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The guest's sum after step s, as it computes it.
uint32_t sum_at(uint32_t s)
{
    uint32_t sum = 0;
    for (uint32_t i = 1; i <= s; i++)
        sum = sum * 31 + i;
    return sum;
}

// The steps of the "keep: step" lines in text from at on, each checked against its sum.
std::vector<uint32_t> steps(const std::string &text, size_t at = 0)
{
    std::vector<uint32_t> out;
    static const std::string k = "Morvo-native-dbg: keep: step ";
    for (at = text.find(k, at); at != std::string::npos; at = text.find(k, at + 1)) {
        unsigned step = 0, sum = 0;
        sscanf(text.c_str() + at + k.size(), "%u sum %x", &step, &sum);
        EXPECT_EQ(sum, sum_at(step)) << "step " << step;
        out.push_back(step);
    }
    return out;
}

}  // namespace

// The cache copy of slot 1 is deleted while the game runs on: choosing the slot in the menu's picker
// leaves the menu open with the reason in its toast, nothing is restarted, and the game goes on.
TEST(LoadGuest, ASlotWhoseCacheCopyIsGoneIsRefusedInTheMenuAndTheGameGoesOn)
{
    Game g("cache");
    ASSERT_FALSE(g.x.display.empty()) << "Xvfb did not start";
    ASSERT_TRUE(g.c->wait_for("keep: step 25 ")) << g.c->err();
    g.line("save 1");
    ASSERT_TRUE(g.c->wait_for("savestate 1: saved")) << g.c->err();
    ASSERT_TRUE(g.c->wait_for("keep: step 50 ")) << g.c->err();   // the cache file has moved on since
    for (const char *gz : {".gz", ""}) {
        std::string rm = "rm -f '" + g.states + "/blobs/'*" + gz;
        ASSERT_EQ(system(rm.c_str()), 0);
    }

    g.line("menu");
    ASSERT_TRUE(g.c->wait_for("in-game menu: open")) << g.c->err();
    usleep(300000);   // the menu reads the command file from where the game stopped
    std::string before = "";
    for (const char *l : {"DOWN", "DOWN", "OK"})
        before = g.menu_line(l);
    std::string refused = g.menu_line("OK");   // slot 1
    std::string err = g.c->err();
    EXPECT_NE(err.find("savestate 1: the state's copy of the game's cache is missing (keep/level.bin)"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(err, "in-game menu: closed"), 0u) << err;
    // The toast's fill below its text, at the bottom of the menu's picture; not there a frame before.
    int w = 0, h = 0;
    bmp_pixel(refused, 0, 0, &w, &h);
    h = std::abs(h);
    int tx = w / 2, ty = h - (int)(80 * h / 720.0f);
    EXPECT_TRUE(near(bmp_pixel(refused, tx, ty), {0x10, 0x30, 0x08}, 12)) << bmp_pixel(refused, tx, ty);
    EXPECT_FALSE(near(bmp_pixel(before, tx, ty), {0x10, 0x30, 0x08}, 12)) << bmp_pixel(before, tx, ty);

    g.menu_line("BACK");
    g.menu_line("BACK");
    ASSERT_TRUE(g.c->wait_for("in-game menu: closed (resume)")) << g.c->err();
    size_t closed = g.c->err().find("in-game menu: closed (resume)");
    for (int i = 0; i < 300 && steps(g.c->err(), closed).empty(); i++)
        usleep(20000);
    EXPECT_FALSE(steps(g.c->err(), closed).empty()) << g.c->err();
    EXPECT_EQ(g.c->err().find("running again"), std::string::npos);
}

// Slot 1's audio section is damaged with its CRC made right: nothing before the restart can tell, so the
// game is saved, the restart's load is refused, and the process after it comes back to the game as it
// was: its steps go on from the last one before the load, and the menu opens with the reason.
TEST(LoadGuest, ALoadRefusedAfterTheRestartComesBackToTheGameAsItWas)
{
    Game g("back");
    ASSERT_FALSE(g.x.display.empty()) << "Xvfb did not start";
    ASSERT_TRUE(g.c->wait_for("keep: step 25 ")) << g.c->err();
    g.line("save 1");
    ASSERT_TRUE(g.c->wait_for("savestate 1: saved")) << g.c->err();
    std::string slot = g.states + "/slot1.qvs";
    std::vector<uint8_t> b = host_read<std::vector<uint8_t>>(slot);
    StateSection apu = state_section(b, "APU ");
    ASSERT_NE(apu.entry, 0u);
    b[apu.offset] = 2;   // the section's own version record
    state_fix_crc(b, apu);
    host_write(slot, b);

    ASSERT_TRUE(g.c->wait_for("keep: step 75 ")) << g.c->err();
    g.line("load 1");
    ASSERT_TRUE(g.c->wait_for("back to the game as it was before the load")) << g.c->err();
    ASSERT_TRUE(g.c->wait_for("in-game menu: open")) << g.c->err();
    std::string err = g.c->err();
    const std::string why = "The savestate couldn't be loaded: the APU state could not be restored.";
    EXPECT_NE(err.find("savestate: the load was refused (" + why + "); the game is back as it was"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(err, "---- started again (a state loaded)"), 2u) << err;
    size_t back = err.rfind("---- started again (a state loaded)");
    std::vector<uint32_t> first = steps(err.substr(0, err.find("---- started again")));
    ASSERT_FALSE(first.empty());
    struct stat st;
    EXPECT_NE(stat((g.states + "/before-load.qvs").c_str(), &st), 0);   // it has served

    usleep(300000);
    g.menu_line("BACK");
    ASSERT_TRUE(g.c->wait_for("in-game menu: closed (resume)")) << g.c->err();
    for (int i = 0; i < 300 && steps(g.c->err(), back).size() < 2; i++)
        usleep(20000);
    std::vector<uint32_t> after = steps(g.c->err(), back);
    ASSERT_GE(after.size(), 2u) << g.c->err().substr(back);
    EXPECT_EQ(after[0], first.back() + 25) << g.c->err().substr(back);   // nothing lost, nothing again
}
