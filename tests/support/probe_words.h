// Read-back pixels that a guest program prints as "NAME: word word ..." lines (gd_print_probes), and
// their comparison with what the chip's documented behaviour gives, channel by channel within a tolerance.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct ProbeExpect {
    const char *what;
    std::vector<uint32_t> argb;   // one word per probe, in the case's probe order
    int tol;
};

// The "name: word word ..." lines of a run, by name.
inline std::map<std::string, std::vector<uint32_t>> probe_cases(const std::vector<std::string> &lines)
{
    std::map<std::string, std::vector<uint32_t>> out;
    for (const std::string &l : lines) {
        size_t colon = l.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream in(l.substr(colon + 1));
        std::vector<uint32_t> words;
        std::string w;
        while (in >> w)
            words.push_back((uint32_t)strtoul(w.c_str(), nullptr, 16));
        out[l.substr(0, colon)] = words;
    }
    return out;
}

// Differences beyond the tolerance, as text; empty when every channel is within it.
inline std::string probe_compare(const std::map<std::string, std::vector<uint32_t>> &got,
                                 const std::vector<ProbeExpect> &want)
{
    auto hex = [](uint32_t v) {
        char b[12];
        snprintf(b, sizeof b, "%08x", v);
        return std::string(b);
    };
    std::string out;
    for (const ProbeExpect &e : want) {
        auto it = got.find(e.what);
        if (it == got.end() || it->second.size() != e.argb.size()) {
            out += std::string(e.what) + ": not printed as expected\n";
            continue;
        }
        for (size_t i = 0; i < e.argb.size(); i++)
            for (int sh = 0; sh < 32; sh += 8)
                if (std::abs((int)(it->second[i] >> sh & 255) - (int)(e.argb[i] >> sh & 255)) > e.tol) {
                    out += std::string(e.what) + " probe " + std::to_string(i) + ": " + hex(it->second[i]) +
                           ", want " + hex(e.argb[i]) + "\n";
                    break;
                }
    }
    return out;
}
