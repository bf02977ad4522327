// The layers of the tree as its includes show them: the GPU decoder and the shader generators reach the
// renderer only through its face and include no Vulkan header; the renderer reads ring records, never
// the decoder's headers; the kernel includes no device or GPU header. Includes that break a rule today
// are listed below one by one, so a new one fails and a removed one must leave the list too.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rule {
    const char *from;      // folder whose files the rule covers (sub-folders too)
    const char *to;        // include path prefix they must not use
    const char *allowed;   // one header under it that they may use, or null
};

const char *const k_decoder[] = {"hw/xbox/hle/pb/", "hw/xbox/hle/front/", "hw/xbox/hle/mem/", "hw/xbox/hle/tex/",
                                 "hw/xbox/hle/shader/"};

std::vector<Rule> rules()
{
    std::vector<Rule> r;
    for (const char *d : k_decoder) {
        r.push_back({d, "hw/xbox/hle/vk/", "hw/xbox/hle/vk/renderer.h"});
        r.push_back({d, "volk.h", nullptr});
        r.push_back({d, "vulkan/", nullptr});
    }
    for (const char *d : {"hw/xbox/hle/pb/", "hw/xbox/hle/front/", "hw/xbox/hle/mem/", "hw/xbox/hle/tex/"})
        r.push_back({"hw/xbox/hle/vk/", d, nullptr});
    for (const char *d : {"native/dev/", "native/hle/", "hw/"})
        r.push_back({"native/kernel/", d, nullptr});
    return r;
}

// Today's breaks of the rules, as "file: included header".
const char *const k_exceptions[] = {
    // The renderer still consumes the ring through its producer's module, waits through the memory
    // barrier's hook, writes guest RAM and converts into the console's texture and depth layouts.
    "hw/xbox/hle/vk/arenas.cpp: hw/xbox/hle/mem/guestmem.h",
    "hw/xbox/hle/vk/back.cpp: hw/xbox/hle/front/fe.h",
    "hw/xbox/hle/vk/back.cpp: hw/xbox/hle/mem/barrier.h",
    "hw/xbox/hle/vk/draw_diag.cpp: hw/xbox/hle/mem/guestmem.h",
    "hw/xbox/hle/vk/draw_probe.cpp: hw/xbox/hle/mem/guestmem.h",
    "hw/xbox/hle/vk/draw_teximg.cpp: hw/xbox/hle/tex/format.h",
    "hw/xbox/hle/vk/pixhist.cpp: hw/xbox/hle/mem/guestmem.h",
    "hw/xbox/hle/vk/readback.cpp: hw/xbox/hle/tex/format.h",
    "hw/xbox/hle/vk/readback.cpp: hw/xbox/hle/tex/zconv.h",
    "hw/xbox/hle/vk/timeline.cpp: hw/xbox/hle/mem/guestmem.h",
    "hw/xbox/hle/vk/timeline.cpp: hw/xbox/hle/tex/xg.h",
    "hw/xbox/hle/vk/timeline.cpp: hw/xbox/hle/tex/zconv.h",
    "hw/xbox/hle/vk/vis.cpp: hw/xbox/hle/mem/barrier_report.h",
    "hw/xbox/hle/vk/vis.cpp: hw/xbox/hle/mem/guestmem.h",
    // The kernel still reaches devices, the GPU's trace and write tracking, and the stutter monitor.
    "native/kernel/fixups.cpp: native/dev/apu/apu.h",
    "native/kernel/hal.cpp: native/dev/nv2a_vblank.h",
    "native/kernel/hal.cpp: native/dev/nvnet.h",
    "native/kernel/interrupt.cpp: native/dev/gpu_trace.h",
    "native/kernel/irql.cpp: native/dev/gpu_trace.h",
    "native/kernel/kernel_diag.cpp: native/hle/dirty.h",
    "native/kernel/sysop.cpp: hw/xbox/hle/hitch.h",
    "native/kernel/timer.cpp: native/dev/gpu_trace.h",
};

// The header each #include line of a file names.
std::vector<std::string> includes_of(const fs::path &file)
{
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#')
            continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0)
            continue;
        size_t open = line.find_first_of("<\"", i + 7);
        if (open == std::string::npos)
            continue;
        size_t close = line.find(line[open] == '<' ? '>' : '"', open + 1);
        if (close != std::string::npos)
            out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
}

bool is_source(const fs::path &p)
{
    std::string e = p.extension().string();
    return e == ".cpp" || e == ".h" || e == ".c" || e == ".inc";
}

// Every include of the tree at root that breaks a rule, as "file: header".
std::vector<std::string> breaks(const fs::path &root)
{
    std::vector<std::string> out;
    for (const Rule &r : rules()) {
        fs::path dir = root / r.from;
        if (!fs::is_directory(dir))
            continue;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || !is_source(e.path()))
                continue;
            std::string rel = fs::relative(e.path(), root).generic_string();
            for (const std::string &h : includes_of(e.path())) {
                bool hit = strcmp(r.to, "volk.h") == 0 ? h == "volk.h" : h.rfind(r.to, 0) == 0;
                if (hit && !(r.allowed && h == r.allowed))
                    out.push_back(rel + ": " + h);
            }
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool excepted(const std::string &b)
{
    for (const char *e : k_exceptions)
        if (b == e)
            return true;
    return false;
}

void write(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}   // namespace

TEST(Layers, NoFolderIncludesALayerItMustNot)
{
    std::vector<std::string> found = breaks(OMBRIX_SOURCE_DIR);
    for (const std::string &b : found)
        EXPECT_TRUE(excepted(b)) << b << " crosses a layer";
    for (const char *e : k_exceptions)
        EXPECT_NE(std::find(found.begin(), found.end(), std::string(e)), found.end())
            << e << " is listed as an exception but no longer happens: take it off the list";
}

TEST(Layers, EachRuleCatchesAPlantedInclude)
{
    fs::path root = fs::path(testing::TempDir()) / ("layers-" + std::to_string(getpid()));
    fs::remove_all(root);
    struct {
        const char *file, *line;
        bool caught;
    } const cases[] = {
        {"hw/xbox/hle/pb/a.cpp", "#include <volk.h>", true},
        {"hw/xbox/hle/front/a.h", "#include <vulkan/vulkan_core.h>", true},
        {"hw/xbox/hle/tex/a.cpp", "#include \"hw/xbox/hle/vk/vk.h\"", true},
        {"hw/xbox/hle/shader/a.cpp", "  #  include \"hw/xbox/hle/vk/draw.h\"", true},
        {"hw/xbox/hle/mem/a.cpp", "#include \"hw/xbox/hle/vk/renderer.h\"", false},
        {"hw/xbox/hle/vk/a.cpp", "#include \"hw/xbox/hle/pb/kelvin_state.h\"", true},
        {"hw/xbox/hle/vk/sub/b.cpp", "#include \"hw/xbox/hle/front/fe.h\"", true},
        {"hw/xbox/hle/vk/c.cpp", "#include \"hw/xbox/hle/util/ring_records.h\"", false},
        {"native/kernel/a.cpp", "#include \"native/dev/usb.h\"", true},
        {"native/kernel/b.cpp", "#include \"hw/xbox/hle/hitch.h\"", true},
        {"native/kernel/c.cpp", "#include \"native/core/log.h\"", false},
    };
    for (const auto &c : cases)
        write(root / c.file, std::string("// planted\n") + c.line + "\n");
    std::vector<std::string> found = breaks(root);
    for (const auto &c : cases) {
        bool hit = false;
        for (const std::string &b : found)
            hit |= b.rfind(std::string(c.file) + ": ", 0) == 0;
        EXPECT_EQ(hit, c.caught) << c.file << " with " << c.line;
    }
    fs::remove_all(root);
}
