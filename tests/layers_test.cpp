// The layers of the tree as its includes and its libraries show them: the GPU decoder and the shader
// generators reach the renderer only through its face and include no Vulkan header; the renderer reads
// ring records, never the decoder's headers (the texture and depth layouts are a layer below both); the
// machine's layers include one way: core's services (which reach the translator's folder only for its
// host-instruction replayer), the translator and the network, the kernel, the devices, the savestates,
// then the console built from them (core/machine: boot and run, options, the XBE loader, mods), each
// including only those below it (the kernel calls what is above it through the record of outcalls.h,
// the devices reach the GPU through the NV2A block's hooks); the game process and the dashboard include
// each other's headers only through the dashboard's face, and nothing below them includes theirs; each
// layer's library links only the layers below it, and needs no symbol that only a library above it
// defines.
#include <algorithm>
#include <cstdio>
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
    const char *except = nullptr;    // a sub-folder of from the rule leaves out, or null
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
    // Core's services reach the translator's folder only for the host-instruction replayer, which
    // includes nothing else of the tree; the translator and the network sit below the kernel.
    r.push_back({"native/core/", "native/cpu/", "native/cpu/replay.h", "native/core/machine/"});
    r.push_back({"native/cpu/replay", "native/", "native/cpu/replay.h"});
    for (const char *from : {"native/cpu/", "native/net/"})
        for (const char *d : {"native/kernel/", "native/dev/", "native/state/", "native/hle/", "hw/"})
            r.push_back({from, d, nullptr});
    r.push_back({"native/net/", "native/cpu/", nullptr});
    // The GPU's host services and its utilities sit below every other GPU library: the host services
    // include nothing of the GPU nor of the glue beside them, the utilities nothing above core's services.
    for (const char *from : {"native/hle/host", "native/hle/fatal"})
        for (const char *d : {"hw/", "native/hle/glue", "native/hle/dirty", "native/state/"})
            r.push_back({from, d, nullptr});
    for (const char *d : {"native/cpu/", "native/kernel/", "native/dev/", "native/hle/", "native/state/",
                          "hw/xbox/hle/vk/", "hw/xbox/hle/pb/", "hw/xbox/hle/front/", "hw/xbox/hle/mem/",
                          "hw/xbox/hle/core/", "hw/xbox/hle/hle", "hw/xbox/hle/hitch", "hw/xbox/hle/diag"})
        r.push_back({"hw/xbox/hle/util/", d, nullptr});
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
    // The game process, the dashboard, and what both use (settings, texts, input map, pads, the desktop's
    // dialog programs, automation).
    const char *const game[] = {"native/app/game", "native/app/present", "native/app/words", "native/app/win_mods"};
    const char *const dash[] = {"native/app/ui/dash", "native/app/ui/library", "native/app/ui/sound",
                                "native/app/ui/ui", "native/app/ui/xbox_data"};
    const char *const shared[] = {"native/app/auto", "native/app/ui/cfg", "native/app/ui/i18n",
                                  "native/app/ui/input_map", "native/app/ui/pads", "native/app/ui/picker",
                                  "native/app/ui/dash_face"};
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

// Each layer's library and the libraries of the tree it links; it may link those and the layers below
// them. The game process and the dashboard share ombrix_ui and never link each other.
struct Layer {
    const char *name;
    std::vector<std::string> may_link;
};

const Layer k_layers[] = {
    {"ombrix_compat", {}},
    {"ombrix_replay", {}},
    {"ombrix_core", {"ombrix_compat", "ombrix_replay"}},
    {"ombrix_cpu", {"ombrix_core"}},
    {"ombrix_net", {"ombrix_core"}},
    {"ombrix_kernel", {"ombrix_cpu", "ombrix_net"}},
    {"ombrix_gpu_tex", {}},
    {"ombrix_vsh", {}},
    {"ombrix_gpu_shader", {"ombrix_vsh"}},
    {"ombrix_dev", {"ombrix_kernel", "ombrix_net"}},
    {"ombrix_gpu_host", {"ombrix_dev"}},
    {"ombrix_gpu_util", {"ombrix_gpu_host"}},
    {"ombrix_gpu_render", {"ombrix_gpu_util", "ombrix_gpu_tex", "ombrix_gpu_shader"}},
    {"ombrix_gpu_decoder", {"ombrix_gpu_render"}},
    {"ombrix_state", {"ombrix_gpu_decoder"}},
    {"ombrix_machine", {"ombrix_state"}},
    {"ombrix_ui", {"ombrix_machine"}},
    {"ombrix_app", {"ombrix_ui"}},
    {"ombrix_dash", {"ombrix_ui"}},
};

const Layer *layer_named(const std::string &name)
{
    for (const Layer &l : k_layers)
        if (name == l.name)
            return &l;
    return nullptr;
}

// The layers below name: what it links, and what they link, down to the bottom.
std::vector<std::string> below(const std::string &name)
{
    std::vector<std::string> out, todo{name};
    while (!todo.empty()) {
        const Layer *l = layer_named(todo.back());
        todo.pop_back();
        for (const std::string &m : l ? l->may_link : std::vector<std::string>{})
            if (std::find(out.begin(), out.end(), m) == out.end()) {
                out.push_back(m);
                todo.push_back(m);
            }
    }
    return out;
}

// One layer's archive as nm shows it: the symbols it defines and those it needs from elsewhere.
struct Archive {
    std::string layer;
    std::vector<std::string> defined, undefined;
};

// Every symbol an archive needs that only archives not below it define, as "library: symbol (from
// library)". Symbols no archive defines come from the system's libraries.
std::vector<std::string> symbol_breaks(const std::vector<Archive> &archives)
{
    std::vector<std::string> out;
    for (const Archive &a : archives) {
        std::vector<std::string> lower = below(a.layer);
        for (const std::string &s : a.undefined) {
            const Archive *upper = nullptr;
            bool resolved = false;
            for (const Archive &b : archives)
                if (&b != &a && std::find(b.defined.begin(), b.defined.end(), s) != b.defined.end()) {
                    if (std::find(lower.begin(), lower.end(), b.layer) != lower.end())
                        resolved = true;
                    else
                        upper = &b;
                }
            if (upper && !resolved)
                out.push_back(a.layer + ": " + s + " (from " + upper->layer + ")");
        }
    }
    return out;
}

// The archive at path through nm: strong definitions (not the vague linkage of inline functions and
// templates, which every user carries) and undefined symbols.
bool read_archive(const std::string &layer, const std::string &path, Archive *out)
{
    std::string cmd = "nm -g -P '" + path + "' 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return false;
    out->layer = layer;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        char name[4000], type = 0;
        if (sscanf(line, "%3999s %c", name, &type) != 2 || name[strlen(name) - 1] == ':')
            continue;
        if (type == 'U')
            out->undefined.push_back(name);
        else if (strchr("TDBRG", type))
            out->defined.push_back(name);
    }
    std::sort(out->defined.begin(), out->defined.end());
    return pclose(f) == 0;
}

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
        const Layer *layer = layer_named(lib);
        if (!layer) {
            out.push_back(lib + ": not a known layer");
            continue;
        }
        std::vector<std::string> lower = below(lib);
        std::istringstream links(line.substr(colon + 2));
        std::string linked;
        while (std::getline(links, linked, ';'))
            if (linked.rfind("ombrix_", 0) == 0 && std::find(lower.begin(), lower.end(), linked) == lower.end())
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
        {"native/hle/host.cpp", "#include \"hw/xbox/hle/util/ring.h\"", true},
        {"native/hle/fatal.h", "#include \"native/hle/glue.h\"", true},
        {"native/hle/glue.cpp", "#include \"hw/xbox/hle/pb/pbmode.h\"", false},
        {"hw/xbox/hle/util/a.cpp", "#include \"hw/xbox/hle/hitch.h\"", true},
        {"hw/xbox/hle/util/b.h", "#include \"native/hle/host.h\"", true},
        {"hw/xbox/hle/util/c.cpp", "#include \"native/core/settings.h\"", false},
        {"hw/xbox/hle/pb/b.cpp", "#include \"native/core/machine/core.h\"", true},
        {"native/compat/a.cpp", "#include \"native/core/log.h\"", true},
        {"native/core/e.cpp", "#include \"native/cpu/replay.h\"", false},
        {"native/core/f.cpp", "#include \"native/cpu/cpu.h\"", true},
        {"native/core/machine/c.cpp", "#include \"native/cpu/cpu.h\"", false},
        {"native/cpu/replay.cpp", "#include \"native/core/log.h\"", true},
        {"native/cpu/a.cpp", "#include \"native/kernel/kernel.h\"", true},
        {"native/net/a.cpp", "#include \"native/kernel/eeprom.h\"", true},
        {"native/net/b.cpp", "#include \"native/cpu/cpu.h\"", true},
        {"native/kernel/f.cpp", "#include \"native/net/net.h\"", false},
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
        {"ombrix_kernel: ombrix_compat;ombrix_ui", "ombrix_kernel: ombrix_ui"},
        {"ombrix_compat: ombrix_core", "ombrix_compat: ombrix_core"},
        {"ombrix_dev: ombrix_gpu_host", "ombrix_dev: ombrix_gpu_host"},
        {"ombrix_gpu_tex: ombrix_gpu_util", "ombrix_gpu_tex: ombrix_gpu_util"},
        {"ombrix_gpu_render: ombrix_gpu_decoder", "ombrix_gpu_render: ombrix_gpu_decoder"},
        {"ombrix_extra: ombrix_core", "ombrix_extra: not a known layer"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> found = link_breaks(good + c.extra + "\n");
        EXPECT_EQ(found, std::vector<std::string>{c.caught}) << c.extra;
    }
    std::string no_dash = good.substr(0, good.find("ombrix_dash: "));
    EXPECT_EQ(link_breaks(no_dash), std::vector<std::string>{"ombrix_dash: not built"});
}

TEST(Layers, EachArchiveNeedsOnlySymbolsOfTheLayersBelowIt)
{
    std::ifstream in(OMBRIX_ARCHIVES_FILE);
    std::vector<Archive> archives;
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        archives.emplace_back();
        ASSERT_TRUE(read_archive(line.substr(0, colon), line.substr(colon + 2), &archives.back())) << line;
        EXPECT_FALSE(archives.back().defined.empty()) << line;
    }
    ASSERT_EQ(archives.size(), sizeof k_layers / sizeof k_layers[0]) << OMBRIX_ARCHIVES_FILE;
    for (const std::string &b : symbol_breaks(archives))
        ADD_FAILURE() << b;
}

TEST(Layers, ASymbolNeededFromAboveIsCaught)
{
    struct {
        const char *what;
        std::vector<Archive> archives;
        std::vector<std::string> caught;
    } const cases[] = {
        {"an upward call",
         {{"ombrix_core", {"nc_log"}, {"nc_kernel_init"}}, {"ombrix_kernel", {"nc_kernel_init"}, {"nc_log"}}},
         {"ombrix_core: nc_kernel_init (from ombrix_kernel)"}},
        {"between two layers side by side",
         {{"ombrix_net", {"nc_net_mode"}, {"nc_cpu_run"}}, {"ombrix_cpu", {"nc_cpu_run"}, {}}},
         {"ombrix_net: nc_cpu_run (from ombrix_cpu)"}},
        {"two layers down", {{"ombrix_machine", {}, {"nc_log"}}, {"ombrix_core", {"nc_log"}, {}}}, {}},
        {"the system's", {{"ombrix_core", {}, {"memcpy"}}}, {}},
        {"defined below too", {{"ombrix_kernel", {}, {"f"}}, {"ombrix_cpu", {"f"}, {}}, {"ombrix_state", {"f"}, {}}}, {}},
        {"the renderer and the decoder",
         {{"ombrix_gpu_render", {"hle_back_running"}, {"hle_hitch_mark"}},
          {"ombrix_gpu_decoder", {"hle_hitch_mark"}, {"hle_back_running"}}},
         {"ombrix_gpu_render: hle_hitch_mark (from ombrix_gpu_decoder)"}},
        {"the game and the dashboard",
         {{"ombrix_app", {}, {"dash_run"}}, {"ombrix_dash", {"dash_run"}, {}}},
         {"ombrix_app: dash_run (from ombrix_dash)"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(symbol_breaks(c.archives), c.caught) << c.what;
}
