// The project's own sources for tests that check the tree: read whole, listed by folder.
// OMBRIX_SOURCE_DIR is the source tree (a compile definition of the test).
#pragma once

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// The text of a file of the tree (path relative to it); empty when it cannot be read.
inline std::string source_text(const std::string &rel)
{
    std::ifstream f(std::string(OMBRIX_SOURCE_DIR) + "/" + rel);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The C++ sources under folder (relative to the source tree), recursively.
inline void source_files(const std::string &folder, std::vector<std::string> *out)
{
    DIR *d = opendir((std::string(OMBRIX_SOURCE_DIR) + "/" + folder).c_str());
    ASSERT_NE(d, nullptr) << folder;
    static const std::regex k_source("\\.(cpp|h|c|inc)$");
    for (struct dirent *e; (e = readdir(d));) {
        std::string name = e->d_name;
        if (name[0] == '.')
            continue;
        std::string rel = folder + "/" + name;
        struct stat st;
        if (stat((std::string(OMBRIX_SOURCE_DIR) + "/" + rel).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            source_files(rel, out);
        else if (std::regex_search(name, k_source))
            out->push_back(rel);
    }
    closedir(d);
}

// The program's sources (not its tests, tools or benchmarks).
inline std::vector<std::string> product_sources()
{
    std::vector<std::string> files;
    for (const char *folder : {"native", "hw", "nv2a_vsh_cpu"})
        source_files(folder, &files);
    return files;
}
