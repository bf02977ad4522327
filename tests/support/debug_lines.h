// The guest's debug output in a run's standard error.
#pragma once

#include <string>
#include <vector>

// The "Morvo-native-dbg: " lines, without the tag.
inline std::vector<std::string> guest_debug_lines(const std::string &err)
{
    std::vector<std::string> lines;
    static const std::string k_dbg = "Morvo-native-dbg: ";
    for (size_t at = 0; (at = err.find(k_dbg, at)) != std::string::npos; at += k_dbg.size())
        if (at == 0 || err[at - 1] == '\n')
            lines.push_back(err.substr(at + k_dbg.size(), err.find('\n', at) - at - k_dbg.size()));
    return lines;
}
