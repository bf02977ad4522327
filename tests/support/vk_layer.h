// Vulkan tests run with the Khronos validation layer, its errors written to a file the test reads back.
// Call vk_layer_on() before the instance is made, vk_layer_errors() at the end ("" when clean).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline std::string vk_layer_log_path()
{
    return testing::TempDir() + "vvl-" + std::to_string(getpid()) + ".log";
}

inline void vk_layer_on()
{
    std::string dir = testing::TempDir() + "vvl-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::ofstream f(dir + "/vk_layer_settings.txt");
    f << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      << "khronos_validation.report_flags = error\n"
      << "khronos_validation.log_filename = " << vk_layer_log_path() << "\n";
    f.close();
    unlink(vk_layer_log_path().c_str());
    setenv("VK_LAYER_SETTINGS_PATH", dir.c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
}

// The layer's messages, each its first line and the indented lines after it, but for those the layer
// raises about itself: "VkSemaphore-state-timeout" is its own wall-clock wait for a timeline semaphore's
// state, which a loaded machine's software device overruns (the layer calls it most likely a layer bug).
inline std::string vk_layer_errors()
{
    std::ifstream f(vk_layer_log_path());
    std::string out, line;
    bool keep = true;
    while (std::getline(f, line)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '\t')
            keep = line.find("VkSemaphore-state-timeout") == std::string::npos;
        if (keep)
            out += line + "\n";
    }
    return out;
}
