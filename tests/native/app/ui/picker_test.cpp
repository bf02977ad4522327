// The error message through the desktop's dialog program, with a stand-in program on PATH: its words,
// one each with its option, and which of its endings count as shown.
#include "native/app/ui/picker.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "tests/support/host_file.h"
#include "tests/support/settings_env.h"

TEST(Picker, AMessageGoesToTheDialogProgramAsWholeWords)
{
    char tmp[] = "/tmp/ombrix-picker-XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    std::string dir = tmp, asked = dir + "/asked";
    auto stand_in = [&](int status) {
        std::string body = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + asked + "'\nexit " +
                           std::to_string(status) + "\n";
        host_write(dir + "/zenity", body.data(), body.size());
        chmod((dir + "/zenity").c_str(), 0755);
    };
    const char *old_path = getenv("PATH");
    std::string saved = old_path ? old_path : "";
    test_env("PATH", dir.c_str());

    // 0 is its button, 1 a closed window; anything else means nothing was shown.
    for (int status : {0, 1, 5}) {
        SCOPED_TRACE(status);
        stand_in(status);
        EXPECT_EQ(picker_message("ombrix", "--version <b>not markup</b>\nsecond line"), status <= 1);
        EXPECT_EQ(host_read(asked), "--error\n--no-markup\n--title=ombrix\n"
                                    "--text=--version <b>not markup</b>\nsecond line\n");
    }
    unlink((dir + "/zenity").c_str());
    EXPECT_FALSE(picker_message("ombrix", "no program"));

    test_env("PATH", saved.empty() ? nullptr : saved.c_str());
    unlink(asked.c_str());
    rmdir(dir.c_str());
}
