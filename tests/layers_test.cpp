// The layers of the tree as its includes and its libraries show them: the GPU decoder and the shader
// generators reach the renderer only through its face and include no Vulkan header; the renderer reads
// ring records, never the decoder's headers (the texture and depth layouts are a layer below both); the
// machine's layers include one way: core's services, the kernel, the devices, the savestates, then the
// console built from them (core/machine: boot and run, options, the XBE loader, mods), each including
// only those below it (the kernel declares what it calls above it in outcalls.h, the devices reach the
// GPU through the NV2A block's hooks); the game process and the dashboard include each other's headers
// only through the dashboard's face, and nothing below them includes theirs; each layer's library links
// only the layers below it.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rule {
    const char *from;      // path prefix of the files the rule covers: a folder (sub-folders too) or names
    const char *to;        // include path prefix they must not use
    const char *allowed;   // one header under it that they may use, or null
    const char *except;    // a sub-folder of from the rule leaves out, or null
};

const char *const k_decoder[] = {"hw/xbox/hle/pb/", "hw/xbox/hle/front/", "hw/xbox/hle/mem/", "hw/xbox/hle/shader/"};

std::vector<Rule> rules()
{
    std::vector<Rule> r;
    for (const char *d : k_decoder) {
        r.push_back({d, "hw/xbox/hle/vk/", "hw/xbox/hle/vk/renderer.h"});
        r.push_back({d, "volk.h", nullptr});
        r.push_back({d, "vulkan/", nullptr});
    }
    for (const char *d : {"hw/xbox/hle/pb/", "hw/xbox/hle/front/", "hw/xbox/hle/mem/"})
        r.push_back({"hw/xbox/hle/vk/", d, nullptr});
    // What the renderer asks of the layers above it goes through its host record (renderer.h).
    for (const char *d : {"hw/xbox/hle/core/", "hw/xbox/hle/hitch.h", "hw/xbox/hle/hle.h", "hw/xbox/hle/diag.h",
                          "native/hle/", "native/dev/", "native/kernel/", "native/cpu/", "native/state/"})
        r.push_back({"hw/xbox/hle/vk/", d, nullptr});
    // The console's texture and depth layouts are a library below both: they include neither.
    for (const char *d : {"hw/xbox/hle/vk/", "volk.h", "vulkan/", "hw/xbox/hle/pb/", "hw/xbox/hle/front/",
                          "hw/xbox/hle/mem/"})
        r.push_back({"hw/xbox/hle/tex/", d, nullptr});
    for (const char *d : {"native/dev/", "native/hle/", "hw/"})
        r.push_back({"native/kernel/", d, nullptr});
    // The devices reach the GPU's front end through the NV2A block's hooks only.
    for (const char *d : {"native/hle/", "hw/"})
        r.push_back({"native/dev/", d, nullptr});
    // The machine's layers, lowest first; each includes only those before it.
    const char *const machine[] = {"native/core/", "native/kernel/", "native/dev/", "native/state/",
                                   "native/core/machine/"};
    const size_t nmachine = sizeof machine / sizeof machine[0];
    for (size_t lo = 0; lo < nmachine; lo++)
        for (size_t hi = lo + 1; hi < nmachine; hi++)
            r.push_back({machine[lo], machine[hi], nullptr, lo == 0 ? "native/core/machine/" : nullptr});
    // The translator, the network, the GPU and its glue sit below the console built from them too.
    for (const char *d : {"native/cpu/", "native/net/", "native/hle/", "hw/"})
        r.push_back({d, "native/core/machine/", nullptr});
    // The bottom layers: compat includes nothing else of the tree, the texture and shader code nothing
    // of the native side.
    for (const char *d : {"native/app/", "native/core/", "native/cpu/", "native/dev/", "native/hle/", "native/kernel/",
                          "native/net/", "native/state/", "hw/"})
        r.push_back({"native/compat/", d, nullptr});
    for (const char *d : {"hw/xbox/hle/tex/", "hw/xbox/hle/shader/", "nv2a_vsh_cpu/"})
        r.push_back({d, "native/", nullptr});
    // Nothing below the application includes its headers (the presenter's window record is its own).
    for (const char *d : {"native/core/", "native/cpu/", "native/dev/", "native/hle/", "native/kernel/", "native/net/",
                          "native/state/", "hw/"})
        r.push_back({d, "native/app/", nullptr});
    // The game process, the dashboard, and what both use (settings, texts, input map, pads, automation).
    const char *const game[] = {"native/app/game", "native/app/present", "native/app/words", "native/app/win_mods"};
    const char *const dash[] = {"native/app/ui/dash", "native/app/ui/library", "native/app/ui/sound",
                                "native/app/ui/ui", "native/app/ui/xbox_data", "native/app/ui/picker"};
    const char *const shared[] = {"native/app/auto", "native/app/ui/cfg", "native/app/ui/i18n",
                                  "native/app/ui/input_map", "native/app/ui/pads", "native/app/ui/dash_face"};
    for (const char *g : game)
        for (const char *d : dash) {
            r.push_back({g, d, "native/app/ui/dash_face.h"});
            r.push_back({d, g, nullptr});
        }
    for (const char *s : shared) {
        for (const char *g : game)
            r.push_back({s, g, nullptr});
        for (const char *d : dash)
            r.push_back({s, d, "native/app/ui/dash_face.h"});
    }
    return r;
}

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
        fs::path dir = (root / r.from).parent_path();
        if (!fs::is_directory(dir))
            continue;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || !is_source(e.path()))
                continue;
            std::string rel = fs::relative(e.path(), root).generic_string();
            if (rel.rfind(r.from, 0) != 0 || (r.except && rel.rfind(r.except, 0) == 0))
                continue;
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

void write(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Each layer's library and the libraries of the tree it may link: only layers below it. The game process
// and the dashboard share ombrix_ui and never link each other.
struct Layer {
    const char *name;
    std::vector<std::string> may_link;
};

const Layer k_layers[] = {
    {"ombrix_compat", {}},
    {"ombrix_gpu_tex", {}},
    {"ombrix_vsh", {}},
    {"ombrix_gpu_shader", {"ombrix_vsh"}},
    {"ombrix_native", {"ombrix_compat", "ombrix_gpu_tex", "ombrix_gpu_shader", "ombrix_vsh"}},
    {"ombrix_ui", {"ombrix_native"}},
    {"ombrix_app", {"ombrix_ui"}},
    {"ombrix_dash", {"ombrix_ui"}},
};

// Every link of the build's layer list ("library: linked;linked" lines) that breaks the order, as
// "library: linked", and every library the list or the order lacks.
std::vector<std::string> link_breaks(const std::string &list)
{
    std::vector<std::string> out, seen;
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string lib = line.substr(0, colon);
        seen.push_back(lib);
        const Layer *layer = nullptr;
        for (const Layer &l : k_layers)
            if (lib == l.name)
                layer = &l;
        if (!layer) {
            out.push_back(lib + ": not a known layer");
            continue;
        }
        std::istringstream links(line.substr(colon + 2));
        std::string linked;
        while (std::getline(links, linked, ';'))
            if (linked.rfind("ombrix_", 0) == 0 &&
                std::find(layer->may_link.begin(), layer->may_link.end(), linked) == layer->may_link.end())
                out.push_back(lib + ": " + linked);
    }
    for (const Layer &l : k_layers)
        if (std::find(seen.begin(), seen.end(), l.name) == seen.end())
            out.push_back(std::string(l.name) + ": not built");
    return out;
}

}   // namespace

TEST(Layers, NoFolderIncludesALayerItMustNot)
{
    for (const std::string &b : breaks(OMBRIX_SOURCE_DIR))
        ADD_FAILURE() << b << " crosses a layer";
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
        {"hw/xbox/hle/tex/a.cpp", "#include \"hw/xbox/hle/vk/device/vk.h\"", true},
        {"hw/xbox/hle/vk/d.cpp", "#include \"hw/xbox/hle/tex/format.h\"", false},
        {"hw/xbox/hle/tex/b.cpp", "#include \"hw/xbox/hle/pb/pbd.h\"", true},
        {"hw/xbox/hle/shader/a.cpp", "  #  include \"hw/xbox/hle/vk/render/draw.h\"", true},
        {"hw/xbox/hle/mem/a.cpp", "#include \"hw/xbox/hle/vk/renderer.h\"", false},
        {"hw/xbox/hle/vk/a.cpp", "#include \"hw/xbox/hle/pb/kelvin_state.h\"", true},
        {"hw/xbox/hle/vk/sub/b.cpp", "#include \"hw/xbox/hle/front/fe.h\"", true},
        {"hw/xbox/hle/vk/c.cpp", "#include \"hw/xbox/hle/util/ring_records.h\"", false},
        {"hw/xbox/hle/vk/f.cpp", "#include \"hw/xbox/hle/hitch.h\"", true},
        {"hw/xbox/hle/vk/sub/g.cpp", "#include \"native/hle/host.h\"", true},
        {"hw/xbox/hle/vk/h.cpp", "#include \"hw/xbox/hle/util/hitch_state.h\"", false},
        {"native/kernel/a.cpp", "#include \"native/dev/usb.h\"", true},
        {"native/kernel/b.cpp", "#include \"hw/xbox/hle/hitch.h\"", true},
        {"native/kernel/c.cpp", "#include \"native/core/log.h\"", false},
        {"native/core/a.cpp", "#include \"native/kernel/kernel.h\"", true},
        {"native/core/b.h", "#include \"native/dev/nv2a.h\"", true},
        {"native/core/c.cpp", "#include \"native/state/state.h\"", true},
        {"native/core/d.cpp", "#include \"native/core/machine/core.h\"", true},
        {"native/core/machine/a.cpp", "#include \"native/kernel/kernel.h\"", false},
        {"native/core/machine/b.cpp", "#include \"native/state/state.h\"", false},
        {"native/kernel/d.cpp", "#include \"native/state/state.h\"", true},
        {"native/kernel/e.h", "#include \"native/core/machine/mods.h\"", true},
        {"native/dev/a.cpp", "#include \"native/state/container.h\"", true},
        {"native/dev/apu/b.cpp", "#include \"native/core/machine/xbe_loader.h\"", true},
        {"native/dev/c.cpp", "#include \"native/kernel/ke_time.h\"", false},
        {"native/dev/apu/d.cpp", "#include \"native/core/rec.h\"", false},
        {"native/dev/e.cpp", "#include \"hw/xbox/hle/pb/pbmode.h\"", true},
        {"native/dev/apu/f.cpp", "#include \"native/hle/host.h\"", true},
        {"native/state/a.cpp", "#include \"native/core/machine/core.h\"", true},
        {"native/state/b.cpp", "#include \"native/dev/nv2a.h\"", false},
        {"native/hle/a.cpp", "#include \"native/core/machine/options.h\"", true},
        {"hw/xbox/hle/pb/b.cpp", "#include \"native/core/machine/core.h\"", true},
        {"native/compat/a.cpp", "#include \"native/core/log.h\"", true},
        {"hw/xbox/hle/tex/a.cpp", "#include \"native/core/log.h\"", true},
        {"native/app/ui/dash_a.cpp", "#include \"native/app/game.h\"", true},
        {"native/app/game_b.cpp", "#include \"native/app/ui/dash.h\"", true},
        {"native/app/game_c.cpp", "#include \"native/app/ui/dash_face.h\"", false},
        {"native/app/ui/pads_d.cpp", "#include \"native/app/ui/sound.h\"", true},
        {"hw/xbox/hle/vk/e.h", "#include \"native/app/present.h\"", true},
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

TEST(Layers, EachLibraryLinksOnlyTheLayersBelowIt)
{
    std::ifstream in(OMBRIX_LAYERS_FILE);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty()) << OMBRIX_LAYERS_FILE;
    for (const std::string &b : link_breaks(text.str()))
        ADD_FAILURE() << b;
}

TEST(Layers, ALinkAgainstTheOrderIsCaught)
{
    std::string good;
    for (const Layer &l : k_layers) {
        good += std::string(l.name) + ": ";
        for (const std::string &m : l.may_link)
            good += m + ";";
        good += "Threads::Threads\n";
    }
    EXPECT_TRUE(link_breaks(good).empty());
    struct {
        const char *extra;   // a line added to the good list
        const char *caught;
    } const cases[] = {
        {"ombrix_dash: ombrix_ui;ombrix_app", "ombrix_dash: ombrix_app"},
        {"ombrix_app: ombrix_dash", "ombrix_app: ombrix_dash"},
        {"ombrix_native: ombrix_compat;ombrix_ui", "ombrix_native: ombrix_ui"},
        {"ombrix_compat: ombrix_native", "ombrix_compat: ombrix_native"},
        {"ombrix_extra: ombrix_native", "ombrix_extra: not a known layer"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> found = link_breaks(good + c.extra + "\n");
        EXPECT_EQ(found, std::vector<std::string>{c.caught}) << c.extra;
    }
    std::string no_dash = good.substr(0, good.find("ombrix_dash: "));
    EXPECT_EQ(link_breaks(no_dash), std::vector<std::string>{"ombrix_dash: not built"});
}
