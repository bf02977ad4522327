// The NAT library's log domain reaches our log through GLib's own handler: tagged, with the level's
// name, cut to 511 characters, and a critical (a failed precondition) never ends the process.
#include "native/net/slirp/slirp_log.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/stderr_capture.h"

TEST(SlirpLog, TheLibrarysDomainGoesToOurLogCutAndNamed)
{
    nc_slirp_log_install();
    std::string long_text(600, 'z');
    std::string log = capture_stderr([&] {
        g_log("Slirp", G_LOG_LEVEL_CRITICAL, "%s: assertion '%s' failed", "tcp_input", "so != NULL");
        g_log("Slirp", G_LOG_LEVEL_WARNING, "%s", long_text.c_str());
        g_log("Slirp", G_LOG_LEVEL_DEBUG, "debug %d", 7);
    });
    EXPECT_NE(log.find("Morvo-native-slirp: critical: tcp_input: assertion 'so != NULL' failed\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Morvo-native-slirp: warning: " + std::string(511, 'z') + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Morvo-native-slirp: debug: debug 7\n"), std::string::npos) << log;
}
