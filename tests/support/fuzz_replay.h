// Replays a libFuzzer target's seed corpus as an ordinary test: every file of the folder goes through
// the target's LLVMFuzzerTestOneInput, whose own checks abort on a fault.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Runs every regular file of folder, in name order; returns how many ran. Each name is printed first,
// so an abort's output shows which input it was.
inline int fuzz_replay(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        for (struct dirent *e; (e = readdir(d));)
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    int ran = 0;
    for (const std::string &name : names) {
        std::string path = folder + "/" + name;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f) {
            ADD_FAILURE() << path << ": can't open";
            continue;
        }
        std::vector<uint8_t> bytes;
        uint8_t buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
        printf("replay %s (%zu bytes)\n", name.c_str(), bytes.size());
        fflush(stdout);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ran++;
    }
    return ran;
}
