// The user's scripts: the set-up on a machine that has nothing yet (the packages the program calls at run
// time are among those it installs; dpkg-query and apt-get are stand-ins that record what they are asked),
// and run.sh's data folder, outside the build tree (a copy of the script runs a stand-in program).
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/host_file.h"
#include "tests/support/spawn.h"

TEST(Setup, AFreshMachineGetsTheProgramsAndFontsTheScreensCall)
{
    std::string bin = testing::TempDir() + "setup-bin-" + std::to_string(getpid());
    mkdir(bin.c_str(), 0755);
    std::string asked = bin + "/asked";
    // Nothing is installed; apt-get writes down what it was asked for.
    host_write(bin + "/dpkg-query", "#!/bin/sh\nexit 1\n");
    host_write(bin + "/apt-get", "#!/bin/sh\necho \"$@\" >> '" + asked + "'\n");
    chmod((bin + "/dpkg-query").c_str(), 0755);
    chmod((bin + "/apt-get").c_str(), 0755);
    std::string err;
    const char *path = getenv("PATH");
    int status = spawn_capture("/bin/bash", {SETUP_SCRIPT}, &err, {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
    // As root it installs; otherwise it names what is missing and stops.
    std::string said = geteuid() == 0 ? host_read(asked) : err;
    EXPECT_EQ(status, geteuid() == 0 ? 0 : 1) << err;
    for (char &c : said)
        if (c == '\n' || c == ';')
            c = ' ';
    for (const char *package : {"zenity", "curl", "fonts-play"})
        EXPECT_NE((" " + said + " ").find(std::string(" ") + package + " "), std::string::npos)
            << package << " is not installed\n" << said;
    unlink((bin + "/dpkg-query").c_str());
    unlink((bin + "/apt-get").c_str());
    unlink(asked.c_str());
    rmdir(bin.c_str());
}

TEST(RunSh, TheUsersDataLivesOutsideTheBuildTree)
{
    std::string root = testing::TempDir() + "runsh-" + std::to_string(getpid());
    std::string tree = root + "/tree", home = root + "/home";
    ASSERT_EQ(system(("mkdir -p '" + tree + "/tools' '" + tree + "/build' '" + home + "' '" + root + "/bin'").c_str()), 0);
    ASSERT_EQ(system(("cp '" RUN_SCRIPT "' '" + tree + "/run.sh'").c_str()), 0);
    host_write(tree + "/tools/setup.sh", "#!/bin/sh\nexit 0\n");
    host_write(tree + "/build/build.ninja", "");
    host_write(root + "/bin/ninja", "#!/bin/sh\nexit 0\n");
    // The program stand-in says which data folder it was given.
    host_write(tree + "/build/ombrix", "#!/bin/sh\nprintf '%s' \"$OMBRIX_DATA_DIR\" > '" + root + "/said'\n");
    for (const char *f : {"/tools/setup.sh", "/build/ombrix"})
        chmod((tree + f).c_str(), 0755);
    chmod((root + "/bin/ninja").c_str(), 0755);
    // An older run kept a save beside the program: it moves once into the data folder.
    ASSERT_EQ(system(("mkdir -p '" + tree + "/build/hdd/Partition1' && echo x > '" + tree + "/build/hdd/Partition1/save'").c_str()), 0);
    const char *path = getenv("PATH");
    std::string p = "PATH=" + root + "/bin:" + (path ? path : "/usr/bin:/bin");
    struct {
        const char *name;
        std::vector<std::string> env;
        std::string want;
    } cases[] = {
        {"default", {p, "HOME=" + home, "XDG_DATA_HOME", "OMBRIX_DATA_DIR"}, home + "/.local/share/ombrix"},
        {"XDG_DATA_HOME", {p, "HOME=" + home, "XDG_DATA_HOME=" + root + "/xdg", "OMBRIX_DATA_DIR"}, root + "/xdg/ombrix"},
        {"the user's own", {p, "HOME=" + home, "OMBRIX_DATA_DIR=" + root + "/mine"}, root + "/mine"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((root + "/said").c_str());
        EXPECT_EQ(spawn_capture("/bin/bash", {tree + "/run.sh"}, nullptr, c.env), 0);
        EXPECT_EQ(host_read(root + "/said"), c.want);
    }
    EXPECT_EQ(host_read(home + "/.local/share/ombrix/hdd/Partition1/save"), "x\n");
    struct stat st;
    EXPECT_NE(stat((tree + "/build/hdd").c_str(), &st), 0) << "the save stayed in the build tree";
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}
