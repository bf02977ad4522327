// The set-up script on a machine that has nothing yet: the packages the program calls at run time are
// among those it installs (dpkg-query and apt-get are stand-ins that record what they are asked).
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
