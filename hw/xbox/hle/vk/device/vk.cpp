/*
 * Brings up the one Vulkan device that the back end shares through g_hvk, and holds the
 * process-wide state around it: the device-lost latch, the queue lock and the ready flag.
 * hle_vk_init goes from loader to instance, GPU, queue family, feature query, capability flags and
 * device, and each stage reads what the earlier ones stored. Capabilities are first measured, then
 * cut by the debug override, and only then used to choose the extensions and features to enable.
 * Results of later Vulkan calls come back through hle_vk_check, which sends a lost device to
 * hle_vk_lose.
 */
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/shader/glsl_compile.h"
#include "hw/xbox/hle/vk/render/batch.h"
#include "hw/xbox/hle/vk/device/compat.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/diag/vkprof.h"
#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <atomic>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

static const char *const k_tag = "Morvo-hle-back";

// Newer than the system headers.
#define HLE_EXT_LOCAL_READ "VK_KHR_dynamic_rendering_local_read"
#define HLE_STYPE_LOCAL_READ_FEATURES ((VkStructureType)1000232000)
// The driver fills this through the pNext chain, so the field order and types must stay exactly
// those of the Vulkan structure.
struct HleLocalReadFeatures {
    VkStructureType sType;
    void *pNext;
    VkBool32 dynamicRenderingLocalRead;
};

// A non-null device means that hle_vk_init has succeeded; its failure paths leave the device null
// so that it can be tried again.
HleVkDevice g_hvk;
char g_hle_unavailable[HLE_VK_TEXT];

static std::atomic<uint8_t> g_lost;            // set once by the first loss
static pthread_mutex_t g_queue_lock = PTHREAD_MUTEX_INITIALIZER;   // every queue use
static std::atomic<int64_t> g_lock_wait_ns;    // waited for g_queue_lock since the last report
static std::atomic<uint8_t> g_ready;           // the back end finished starting
static char g_caps_v[96];                      // the capability override text

// Capabilities the override can turn off, in the order they are reported.
struct HleCapRow {
    const char *name;
    uint8_t HleVkCaps::*flag;
};
static const HleCapRow k_caps[] = {
    {"bc", &HleVkCaps::bc},           {"vids", &HleVkCaps::vids},       {"push", &HleVkCaps::push},
    {"pushdesc", &HleVkCaps::pushdesc}, {"cbc", &HleVkCaps::cbc},     {"d24s8", &HleVkCaps::d24s8},
    {"4444", &HleVkCaps::x4444},      {"bindless", &HleVkCaps::bindless}, {"dclamp", &HleVkCaps::dclamp},
    {"bda", &HleVkCaps::bda},         {"ahb", &HleVkCaps::ahb},         {"fbfetch", &HleVkCaps::fbfetch},
    {"vk13", &HleVkCaps::vk13},       {"dynrender", &HleVkCaps::dynrender}, {"sync2", &HleVkCaps::sync2},
    {"eds1", &HleVkCaps::eds1},       {"eds2", &HleVkCaps::eds2},       {"nonsolid", &HleVkCaps::fill_nonsolid},
    {"gs", &HleVkCaps::gs},
};
static_assert(sizeof(k_caps) / sizeof(k_caps[0]) == 19, "override table");

// Codes without a case of their own, successes included, come out as VK_ERROR_UNKNOWN.
const char *hle_vk_result_text(VkResult r)
{
    switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_INCOMPLETE: return "VK_INCOMPLETE";
    case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    default: return "VK_ERROR_UNKNOWN";
    }
}

void hle_vk_lose(VkResult r, const char *where)
{
    // The exchange lets exactly one caller through, even when several threads meet the loss
    // together. The flag is already set when the timeline and the host are told, so hle_vk_lost
    // answers true inside those calls.
    if (g_lost.exchange(1))
        return;
    char text[160];
    // Reads for example "stopped responding (VK_ERROR_DEVICE_LOST in vkQueueSubmit2)". The same
    // text goes to the log and to the host.
    snprintf(text, sizeof text, "stopped responding (%s in %s)", hle_vk_result_text(r), where ? where : "?");
    hle_log(k_tag, "FATAL: the GPU %s: nothing more is drawn", text);
    hle_tl_lose();
    // The host callback is optional.
    if (g_hle_render_host.gpu_lost)
        g_hle_render_host.gpu_lost(text);
}

bool hle_vk_lost()
{
    return g_lost.load(std::memory_order_acquire) != 0;
}

bool hle_vk_check(VkResult r, const char *what)
{
    // Only VK_SUCCESS passes. Codes that are not errors, such as VK_TIMEOUT or VK_SUBOPTIMAL_KHR,
    // return false and are logged, so a caller that accepts them must test for them first.
    if (r == VK_SUCCESS)
        return true;
    // Handled before the log cap below, so a loss is still reported after many ordinary failures.
    if (r == VK_ERROR_DEVICE_LOST) {
        hle_vk_lose(r, what);
        return false;
    }
    // One counter serves all callers, so the cap covers the whole process and not each call site.
    static std::atomic<uint32_t> s_logged;
    if (nc_log_cap(&s_logged, 16))
        hle_log(k_tag, "vk: %s: %s", what, hle_vk_result_text(r));
    return false;
}

int64_t hle_vk_queue_lock()
{
    // The try comes first so that a free lock costs no clock reads and reports a wait of 0.
    if (pthread_mutex_trylock(&g_queue_lock) == 0)
        return 0;
    int64_t t0 = (int64_t)nc_mono_ns();
    pthread_mutex_lock(&g_queue_lock);
    int64_t waited = (int64_t)nc_mono_ns() - t0;
    // The wait is both returned to this caller and added to the total that hle_vk_queue_wait_ns
    // hands out.
    g_lock_wait_ns.fetch_add(waited);
    return waited;
}

void hle_vk_queue_unlock()
{
    pthread_mutex_unlock(&g_queue_lock);
}

int64_t hle_vk_queue_wait_ns()
{
    // Reading and clearing are one atomic step, so a wait added at the same moment lands in this
    // report or the next and is not lost.
    return g_lock_wait_ns.exchange(0);
}

bool hle_vk_ready()
{
    return g_ready.load(std::memory_order_acquire) != 0;
}

void hle_vk_set_ready()
{
    // The release pairs with the acquire in hle_vk_ready: a thread that sees true also sees
    // everything written before this store.
    g_ready.store(1, std::memory_order_release);
}

// --- Extension lists

struct HleExtList {
    VkExtensionProperties *items;
    uint32_t count;
};

static bool ext_has(const HleExtList *l, const char *name)
{
    for (uint32_t i = 0; i < l->count; i++)
        if (strcmp(l->items[i].extensionName, name) == 0)
            return true;
    return false;
}

static void ext_free(HleExtList *l)
{
    // Emptied afterwards, so a second ext_free does nothing and ext_has finds no names.
    free(l->items);
    *l = {};
}

// "-" then "vk13" then the end, a blank or a comma.
static bool override_drops_vk13(const char *text)
{
    // A match that runs on into a longer word does not end the search: in "-vk13x,-vk13" the first
    // is passed over and the second counts.
    for (const char *p = strstr(text, "-vk13"); p; p = strstr(p + 1, "-vk13")) {
        // The text "-vk13" is five characters long, so p[5] is the one just after it.
        char c = p[5];
        if (c == 0 || c == ' ' || c == ',' || c == '\t')
            return true;
    }
    return false;
}

static void missing_add(HleVkCaps *c, const char *item)
{
    // Nothing sets the flag back, so a single missing item is enough to refuse the device.
    c->floor_ok = 0;
    size_t n = strlen(c->missing);
    // Appends with a comma, giving for example "largePoints,timelineSemaphore". strlen is at most
    // the size minus one, so the remaining room never reaches zero.
    snprintf(c->missing + n, sizeof c->missing - n, "%s%s", n ? "," : "", item);
}

// Needs g_hvk.physical to be chosen already. Every bit of want must be present, and only optimal
// tiling is looked at.
static bool fmt_has(VkFormat f, VkFormatFeatureFlags want)
{
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_hvk.physical, f, &p);
    return (p.optimalTilingFeatures & want) == want;
}

// Can only clear flags, so an override cannot claim something the device lacks. It leaves floor_ok
// alone.
static void apply_override(HleVkCaps *c)
{
    // strtok_r cuts up its input, so it works on a copy and g_caps_v stays whole.
    char text[sizeof g_caps_v];
    memcpy(text, g_caps_v, sizeof text);
    char *save = nullptr;
    for (char *tok = strtok_r(text, ", \t", &save); tok; tok = strtok_r(nullptr, ", \t", &save)) {
        bool done = false;
        // Words without a minus are not looked up: "bc" and "+bc" are both logged as ignored.
        if (tok[0] == '-')
            for (const HleCapRow &row : k_caps)
                if (strcmp(tok + 1, row.name) == 0) {
                    c->*row.flag = 0;
                    hle_log(k_tag, "caps: %s off (debug)", row.name);
                    done = true;
                    break;
                }
        if (!done)
            hle_log(k_tag, "caps: \"%s\" ignored (\"-name\" turns one off)", tok);
    }
    // fbfetch is built on local read inside dynamic rendering, so it cannot outlive dynrender. In
    // the same way cbc_any is only a wider form of cbc.
    if (!c->dynrender)
        c->fbfetch = 0;
    if (!c->cbc)
        c->cbc_any = 0;
}

void hle_vk_caps_text(char *out, uint32_t size)
{
    const HleVkCaps &c = g_hvk.caps;
    snprintf(out, size,
             "bc=%d vids=%d push=%d push_desc=%d cbc=%d cbc_any=%d x4444=%d d24s8=%d bda=%d ahb=%d vk13=%d "
             "dyn_render=%d sync2=%d eds1=%d eds2=%d bindless=%d depth_clamp=%d (0: the substitute runs)",
             c.bc, c.vids, c.push, c.pushdesc, c.cbc, c.cbc_any, c.x4444, c.d24s8, c.bda, c.ahb, c.vk13,
             c.dynrender, c.sync2, c.eds1, c.eds2, c.bindless, c.dclamp);
}

// For refusals before a device exists, since an instance must not be destroyed while its device
// lives. The null handle leaves g_hvk ready for another attempt.
static void refuse_cleanup()
{
    vkDestroyInstance(g_hvk.instance, nullptr);
    g_hvk.instance = VK_NULL_HANDLE;
}

// The Vulkan loader: the system's, or the library MORVO_VULKAN_LIBRARY names. Its failure is the user's
// sentence: without a loader there is no renderer.
static bool load_loader()
{
    const char *lib = nc_settings()->morvo_vulkan_library;
    if (!lib || !lib[0]) {
        if (volkInitialize() == VK_SUCCESS)
            return true;
        hle_log(k_tag, "vk: no Vulkan loader (libvulkan.so.1)");
        snprintf(g_hle_unavailable, sizeof g_hle_unavailable,
                 "the Vulkan loader (libvulkan.so.1) isn't installed; Debian's package is libvulkan1");
        return false;
    }
    // RTLD_LOCAL keeps the library's symbols out of the global lookup. The handle is not closed on
    // success, because the function pointers volk loads lead into this library.
    void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    // Null covers both a library that did not open and one without this entry point.
    auto gipa = h ? (PFN_vkGetInstanceProcAddr)dlsym(h, "vkGetInstanceProcAddr") : nullptr;
    if (!gipa) {
        // dlerror may have no text, in which case the path itself is logged.
        const char *why = dlerror();
        hle_log(k_tag, "vk: no Vulkan loader: %s", why ? why : lib);
        snprintf(g_hle_unavailable, sizeof g_hle_unavailable, "the Vulkan loader %s can't be loaded", lib);
        return false;
    }
    volkInitializeCustom(gipa);
    return true;
}

// Returns 0 on success, -1 when Vulkan could not be started or the device not created, and -2 when
// the chosen GPU was refused as too old or lacking a required feature. For a refusal
// g_hle_unavailable holds the sentence for the user.
int hle_vk_init()
{
    // A repeated call keeps the existing device.
    if (g_hvk.device)
        return 0;
    // volk reports version 0 until a loader is loaded, so a retry after a later failure does not
    // load it again.
    if (volkGetInstanceVersion() == 0 && !load_loader())
        return -1;

    g_caps_v[0] = 0;
    char prop[NC_PROP_VALUE_MAX];
    // The property wins; the setting is read only when the property left the text empty. The two
    // are not merged.
    if (hle_prop_get("debug.morvo.caps", prop) > 0)
        snprintf(g_caps_v, sizeof g_caps_v, "%s", prop);
    if (!g_caps_v[0]) {
        const char *env = nc_settings()->morvo_hle_caps;
        if (env)
            snprintf(g_caps_v, sizeof g_caps_v, "%s", env);
    }
    // Needed before the instance exists, because it decides the API version asked for below. The
    // other override words wait until the capabilities are known.
    bool as11 = override_drops_vk13(g_caps_v);

    // Instance: the surface extensions a window of this host can need, all or none.
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    // At least one element is allocated, so a count of 0 still gives a pointer that can be freed.
    // The second call then sets count to the number really written.
    HleExtList iext{(VkExtensionProperties *)calloc(n ? n : 1, sizeof(VkExtensionProperties)), n};
    vkEnumerateInstanceExtensionProperties(nullptr, &iext.count, iext.items);
    static const char *const k_surface_exts[] = {"VK_KHR_xlib_surface", "VK_KHR_xcb_surface",
                                                 "VK_KHR_wayland_surface"};
    // Room for VK_KHR_surface and the three window system extensions.
    const char *inst_exts[4];
    uint32_t n_inst = 0;
    if (ext_has(&iext, "VK_KHR_surface")) {
        // Slot 0 is kept free during the search. With xcb and wayland present they take slots 1
        // and 2 and n_inst becomes 2; VK_KHR_surface then fills slot 0 and n_inst becomes 3. With
        // none of the three, n_inst stays 0 and VK_KHR_surface is not requested either.
        for (const char *e : k_surface_exts)
            if (ext_has(&iext, e))
                inst_exts[1 + n_inst++] = e;
        if (n_inst) {
            inst_exts[0] = "VK_KHR_surface";
            n_inst++;
        }
    }
    ext_free(&iext);
    bool surface_exts = n_inst > 0;

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Morvo-hle";
    // This is the highest version the program will use, not a demand on the GPU; the device's own
    // version is read further down.
    app.apiVersion = as11 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = n_inst;
    ici.ppEnabledExtensionNames = inst_exts;
    if (VkResult r = vkCreateInstance(&ici, nullptr, &g_hvk.instance); r != VK_SUCCESS) {
        // A failed call does not promise a usable output value, so the handle is reset.
        g_hvk.instance = VK_NULL_HANDLE;
        hle_log(k_tag, "vk: vkCreateInstance failed");
        snprintf(g_hle_unavailable, sizeof g_hle_unavailable,
                 "Vulkan can't start on this computer (error %d: no Vulkan driver?)", (int)r);
        return -1;
    }
    // Loads instance-level functions only. Device functions are called through g_hvk.table, which
    // is where the compatibility, profiling and batch layers put their replacements.
    volkLoadInstanceOnly(g_hvk.instance);

    // GPU choice.
    VkPhysicalDevice gpus[HLE_VK_MAX_GPUS];
    uint32_t n_gpu = 0;
    vkEnumeratePhysicalDevices(g_hvk.instance, &n_gpu, nullptr);
    if (n_gpu == 0) {
        hle_log(k_tag, "vk: no physical device");
        snprintf(g_hle_unavailable, sizeof g_hle_unavailable, "Vulkan finds no graphics device on this computer");
        return -1;
    }
    // Limits the count to the array. VK_INCOMPLETE is then the expected answer on a machine with
    // more GPUs, so it is accepted below.
    if (n_gpu > HLE_VK_MAX_GPUS)
        n_gpu = HLE_VK_MAX_GPUS;
    VkResult er = vkEnumeratePhysicalDevices(g_hvk.instance, &n_gpu, gpus);
    if (er != VK_SUCCESS && er != VK_INCOMPLETE) {
        hle_log(k_tag, "vk: no physical device");
        return -1;
    }
    const char *want = nc_settings()->morvo_gpu;
    // Starting below every real score means the first GPU is taken whatever it scores.
    int best = -1, best_score = -1;
    for (uint32_t i = 0; i < n_gpu; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(gpus[i], &p);
        int score;
        // With "1" GPU 1 scores 9 and the others 0. An index that no GPU has leaves all at 0, and
        // the first one is used. Text that is not a number parses as 0 and picks GPU 0.
        if (want)
            score = (strtoul(want, nullptr, 10) == i) ? 9 : 0;
        else
            score = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 4
                    : p.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 3
                    : p.deviceType == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU    ? 2
                                                                            : 1;
        hle_log(k_tag, "vk: GPU %u: %s (type %d)", i, p.deviceName, (int)p.deviceType);
        // The strict comparison keeps the lower index on a tie, so the first of two discrete GPUs
        // wins.
        if (score > best_score) {
            best = (int)i;
            best_score = score;
        }
    }
    // From here on fmt_has and hle_devmem_type have the physical device and memory properties they
    // read.
    g_hvk.physical = gpus[best];
    vkGetPhysicalDeviceProperties(g_hvk.physical, &g_hvk.props);
    vkGetPhysicalDeviceMemoryProperties(g_hvk.physical, &g_hvk.mem_props);
    const char *name = g_hvk.props.deviceName;

    // Queue family.
    VkQueueFamilyProperties fam[HLE_VK_MAX_FAMILIES];
    // Passed in as the array's capacity; the driver lowers it to the number of families it wrote.
    uint32_t n_fam = HLE_VK_MAX_FAMILIES;
    vkGetPhysicalDeviceQueueFamilyProperties(g_hvk.physical, &n_fam, fam);
    // Marks that no family is chosen yet. The first loop wants graphics and compute together, the
    // second settles for graphics alone, and both stop at the first hit. If the mark survives, the
    // floor check reports a missing graphics queue.
    g_hvk.queue_family = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n_fam && g_hvk.queue_family == 0xFFFFFFFFu; i++)
        if ((fam[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
            (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))
            g_hvk.queue_family = i;
    for (uint32_t i = 0; i < n_fam && g_hvk.queue_family == 0xFFFFFFFFu; i++)
        if (fam[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)
            g_hvk.queue_family = i;
    for (uint32_t i = 0; i < n_fam; i++)
        hle_log(k_tag, "vk: queue family %u: flags %x, %u queues%s", i, fam[i].queueFlags, fam[i].queueCount,
                i == g_hvk.queue_family ? " (used)" : "");

    // Device extensions.
    n = 0;
    vkEnumerateDeviceExtensionProperties(g_hvk.physical, nullptr, &n, nullptr);
    HleExtList dext{(VkExtensionProperties *)calloc(n ? n : 1, sizeof(VkExtensionProperties)), n};
    vkEnumerateDeviceExtensionProperties(g_hvk.physical, nullptr, &dext.count, dext.items);
    // With the -vk13 override even a 1.3 device is treated as 1.1 from here on, so the paths for
    // older devices can be run on a newer one.
    uint32_t api = as11 ? VK_API_VERSION_1_1 : g_hvk.props.apiVersion;
    // A 1.2 device gets on12 but not on13; a 1.3 device gets both. The major version is tested
    // too, because 2.0 would have a minor of 0.
    bool on13 = VK_API_VERSION_MINOR(api) >= 3 || VK_API_VERSION_MAJOR(api) > 1;
    bool on12 = VK_API_VERSION_MINOR(api) >= 2 || VK_API_VERSION_MAJOR(api) > 1;
    bool x_vids = ext_has(&dext, VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    bool x_eds2 = ext_has(&dext, VK_EXT_EXTENDED_DYNAMIC_STATE_2_EXTENSION_NAME);
    bool x_cbc = ext_has(&dext, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    bool x_pv = ext_has(&dext, VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    bool x_dce = ext_has(&dext, VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME);
    bool x_4444 = ext_has(&dext, VK_EXT_4444_FORMATS_EXTENSION_NAME);
    bool x_u8_ext = ext_has(&dext, VK_EXT_INDEX_TYPE_UINT8_EXTENSION_NAME);
    bool x_u8_khr = ext_has(&dext, "VK_KHR_index_type_uint8");
    // Both extensions are needed, so one without the other counts as neither.
    bool x_ahb = ext_has(&dext, "VK_ANDROID_external_memory_android_hardware_buffer") &&
                 ext_has(&dext, "VK_EXT_queue_family_foreign");
    bool x_eds3 = ext_has(&dext, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    bool x_gpl = ext_has(&dext, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME) &&
                 ext_has(&dext, VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
    bool x_lr = ext_has(&dext, HLE_EXT_LOCAL_READ);
    bool x_pushdesc = ext_has(&dext, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    // Core since 1.2, so the extension need not be listed there. The same holds for the next
    // three, and for each the feature bit still decides later.
    bool x_tls = on12 || ext_has(&dext, VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    bool x_di = on12 || ext_has(&dext, VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME);
    bool x_bda = on12 || ext_has(&dext, VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME);
    bool x_hqr = on12 || ext_has(&dext, VK_EXT_HOST_QUERY_RESET_EXTENSION_NAME);
    bool x_sync2 = ext_has(&dext, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
    // Dynamic rendering depends on depth/stencil resolve, which in turn depends on render pass 2.
    // Both became core in 1.2, so only a 1.1 device has to list them.
    bool x_dr = ext_has(&dext, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME) &&
                (on12 || (ext_has(&dext, VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME) &&
                          ext_has(&dext, VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME)));
    bool x_eds1 = ext_has(&dext, VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME);
    bool x_pcc = ext_has(&dext, VK_EXT_PIPELINE_CREATION_CACHE_CONTROL_EXTENSION_NAME);
    bool x_swap = ext_has(&dext, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    bool x_dbuf = ext_has(&dext, "VK_EXT_descriptor_buffer");
    bool x_m5 = ext_has(&dext, "VK_KHR_maintenance5");
    bool x_exec = ext_has(&dext, VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);

    // Tested before the feature query, because vkGetPhysicalDeviceFeatures2 is core only from 1.1.
    if (VK_API_VERSION_MAJOR(api) == 1 && VK_API_VERSION_MINOR(api) < 1) {
        hle_log(k_tag, "vk: \"%s\" is a Vulkan 1.0 device", name);
        snprintf(g_hle_unavailable, sizeof g_hle_unavailable, "%s lacks vulkan1.1", name);
        ext_free(&dext);
        refuse_cleanup();
        return -2;
    }

    // Memory report.
    char types[160];
    size_t tl = 0;
    types[0] = 0;
    // One entry is at most 12 characters: a blank, two digits, a colon and eight hex digits.
    // Starting at 147 at the latest it ends at 159, which leaves the last of the 160 bytes for the
    // terminator.
    for (uint32_t i = 0; i < g_hvk.mem_props.memoryTypeCount && tl < 148; i++)
        tl += snprintf(types + tl, sizeof types - tl, " %u:%x", i, g_hvk.mem_props.memoryTypes[i].propertyFlags);
    hle_log(k_tag, "vk: memory: host_ptr=%d dma_buf=%d fd=%d ahb=%d, types%s",
            ext_has(&dext, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME),
            ext_has(&dext, VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME),
            ext_has(&dext, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME), x_ahb, types);

    // Feature query.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceTimelineSemaphoreFeatures ftl{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES};
    VkPhysicalDeviceDescriptorIndexingFeatures fdi{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
    VkPhysicalDeviceBufferDeviceAddressFeatures fbda{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    VkPhysicalDeviceHostQueryResetFeatures fhqr{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES};
    VkPhysicalDeviceSynchronization2Features fs2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
    VkPhysicalDeviceDynamicRenderingFeatures fdr{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT feds1{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDevicePipelineCreationCacheControlFeatures fpcc{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_CREATION_CACHE_CONTROL_FEATURES};
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT fvids{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT feds2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT fcbc{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
    VkPhysicalDeviceProvokingVertexFeaturesEXT fpv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT};
    VkPhysicalDeviceDepthClipEnableFeaturesEXT fdce{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT};
    VkPhysicalDevice4444FormatsFeaturesEXT f4444{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_4444_FORMATS_FEATURES_EXT};
    VkPhysicalDeviceIndexTypeUint8FeaturesEXT fu8{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT feds3{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT fgpl{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
    HleLocalReadFeatures flr{HLE_STYPE_LOCAL_READ_FEATURES, nullptr, 0};
    void **tail = &f2.pNext;
    // tail points at the pNext slot to fill next. Linking stores the structure there and moves
    // tail to that structure's own pNext, so f12 and then f13 give f2, f12, f13, null. The cast
    // works because every chained Vulkan structure begins with sType and pNext.
    auto link = [&tail](void *s) {
        *tail = s;
        tail = (void **)&((VkBaseOutStructure *)s)->pNext;
    };
    // Devices at 1.3 answer through the two collected structures; older ones, 1.2 included, use
    // one structure per feature. Those left out of the chain stay zero, so their features read as
    // absent in the checks below.
    if (on13) {
        link(&f12);
        link(&f13);
    } else {
        if (x_tls) link(&ftl);
        if (x_di) link(&fdi);
        if (x_bda) link(&fbda);
        if (x_hqr) link(&fhqr);
        if (x_sync2) link(&fs2);
        if (x_dr) link(&fdr);
        if (x_eds1) link(&feds1);
        if (x_pcc) link(&fpcc);
    }
    // Extension structures join only when the device lists the extension, so the driver is not
    // handed structures it does not know.
    if (x_vids) link(&fvids);
    if (x_eds2) link(&feds2);
    if (x_cbc) link(&fcbc);
    if (x_pv) link(&fpv);
    if (x_dce) link(&fdce);
    if (x_4444) link(&f4444);
    if (x_u8_ext || x_u8_khr) link(&fu8);
    if (x_eds3) link(&feds3);
    if (x_gpl) link(&fgpl);
    if (x_lr) link(&flr);
    vkGetPhysicalDeviceFeatures2(g_hvk.physical, &f2);
    const VkPhysicalDeviceFeatures &f = f2.features;

    // Property query.
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    VkPhysicalDeviceVulkan12Properties p12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceDescriptorIndexingProperties pdi{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES};
    VkPhysicalDeviceCustomBorderColorPropertiesEXT pcbc{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT};
    // Starts a second chain with the same lambda, since link always writes through tail.
    tail = &p2.pNext;
    if (on13)
        link(&p12);
    else if (x_di)
        link(&pdi);
    if (x_cbc)
        link(&pcbc);
    vkGetPhysicalDeviceProperties2(g_hvk.physical, &p2);
    const VkPhysicalDeviceLimits &lim = g_hvk.props.limits;

    // Capabilities.
    HleVkCaps &c = g_hvk.caps;
    // Also empties the missing text, which missing_add appends to, so the names from an earlier
    // refused attempt do not come back.
    memset(&c, 0, sizeof c);
    c.floor_ok = 1;
    c.vk13 = on13;
    // The feature bit promises the whole BC family. Without it, BC1, BC2 and BC3 still count if
    // each can be sampled, filtered linearly and copied into.
    c.bc = f.textureCompressionBC ||
           (fmt_has(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                                        VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                                        VK_FORMAT_FEATURE_TRANSFER_DST_BIT) &&
            fmt_has(VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                                   VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                                   VK_FORMAT_FEATURE_TRANSFER_DST_BIT) &&
            fmt_has(VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                                   VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                                   VK_FORMAT_FEATURE_TRANSFER_DST_BIT));
    c.vids = x_vids && fvids.vertexInputDynamicState;
    c.push = lim.maxPushConstantsSize >= 256;
    c.scalar_blocks = on13 && f12.scalarBlockLayout;
    c.pushdesc = x_pushdesc;
    c.cbc = x_cbc && fcbc.customBorderColors;
    // Stays 0 without the extension, because pcbc was then not queried and its limit is still
    // zero.
    c.cbc_any = pcbc.maxCustomBorderColorSamplers >= 256 && fcbc.customBorderColorWithoutFormat;
    // Two ways to qualify: the extension's feature bit, or on 1.3, where the format is part of
    // core, direct support for sampling and linear filtering.
    c.x4444 = (x_4444 && f4444.formatA4R4G4B4) ||
              (on13 && fmt_has(VK_FORMAT_A4R4G4B4_UNORM_PACK16,
                               VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT));
    {
        // The limits come from whichever structure was queried. On an older device without
        // descriptor indexing they are all zero.
        uint32_t s1 = on13 ? p12.maxPerStageDescriptorUpdateAfterBindSamplers : pdi.maxPerStageDescriptorUpdateAfterBindSamplers;
        uint32_t s2 = on13 ? p12.maxDescriptorSetUpdateAfterBindSamplers : pdi.maxDescriptorSetUpdateAfterBindSamplers;
        uint32_t i1 = on13 ? p12.maxPerStageDescriptorUpdateAfterBindSampledImages
                           : pdi.maxPerStageDescriptorUpdateAfterBindSampledImages;
        uint32_t i2 = on13 ? p12.maxDescriptorSetUpdateAfterBindSampledImages : pdi.maxDescriptorSetUpdateAfterBindSampledImages;
        bool feats = on13 ? (f12.descriptorBindingSampledImageUpdateAfterBind &&
                             f12.shaderSampledImageArrayNonUniformIndexing && f12.runtimeDescriptorArray &&
                             f12.descriptorBindingPartiallyBound)
                          : (fdi.descriptorBindingSampledImageUpdateAfterBind &&
                             fdi.shaderSampledImageArrayNonUniformIndexing && fdi.runtimeDescriptorArray &&
                             fdi.descriptorBindingPartiallyBound);
        // Both the per-stage and the per-set limit must hold 256 samplers and 12288 sampled
        // images. A device with 16384 images per stage but 8192 per set does not qualify.
        c.bindless = (on13 || x_di) && s1 >= 256 && s2 >= 256 && i1 >= 12288 && i2 >= 12288 && feats;
    }
    c.dclamp = f.depthClamp;
    {
        VkFormatFeatureFlags s = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, lin = VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT,
                             ds = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
        bool d24 = fmt_has(VK_FORMAT_D24_UNORM_S8_UINT, s | ds);
        bool d32_all = fmt_has(VK_FORMAT_D32_SFLOAT_S8_UINT, s | lin | ds);
        bool d24_all = fmt_has(VK_FORMAT_D24_UNORM_S8_UINT, s | lin | ds);
        // D24 is preferred when it can be sampled and used as a depth target. The exception is D32
        // offering linear filtering as well while D24 does not: then the flag is 0. If neither
        // filters linearly, D24 is kept.
        c.d24s8 = d24 && (!d32_all || d24_all);
    }
    c.bda = on13 ? f12.bufferDeviceAddress : (x_bda && fbda.bufferDeviceAddress);
    c.ahb = x_ahb;
    // Version 1.3 includes these four, so the flags are set without asking. The feature bits for
    // synchronization2 and dynamic rendering are still verified in the floor checks.
    c.dynrender = on13 ? 1 : (x_dr && fdr.dynamicRendering);
    c.sync2 = on13 ? 1 : (x_sync2 && fs2.synchronization2);
    c.eds1 = on13 ? 1 : (x_eds1 && feds1.extendedDynamicState);
    c.eds2 = on13 ? 1 : (x_eds2 && feds2.extendedDynamicState2);
    c.gpl = on13 && x_gpl && fgpl.graphicsPipelineLibrary;
    // All four dynamic states are required; three of them leave the flag at 0.
    c.eds3 = on13 && x_eds3 && feds3.extendedDynamicState3LogicOpEnable && feds3.extendedDynamicState3ColorBlendEnable &&
             feds3.extendedDynamicState3ColorBlendEquation && feds3.extendedDynamicState3ColorWriteMask;
    c.dbuf = x_dbuf;
    c.m5 = x_m5;
    {
        VkFormatProperties fp{};
        vkGetPhysicalDeviceFormatProperties(g_hvk.physical, VK_FORMAT_R16G16_SSCALED, &fp);
        // Read from bufferFeatures, since the format is wanted for vertex data and not for images.
        c.sscaled = (fp.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) != 0;
    }
    c.local_read = on13 && x_lr && flr.dynamicRenderingLocalRead;
    c.fbfetch = c.local_read && !nc_settings()->morvo_hle_no_fbfetch;
    c.exec_props = x_exec;
    c.anisotropy = f.samplerAnisotropy;
    c.host_query_reset = on13 ? f12.hostQueryReset : (x_hqr && fhqr.hostQueryReset);
    c.precise_occlusion = f.occlusionQueryPrecise;
    c.wide_lines = f.wideLines;
    c.fill_nonsolid = f.fillModeNonSolid;
    c.gs = f.geometryShader;
    c.f64 = f.shaderFloat64;
    c.cache_control = on13 ? f13.pipelineCreationCacheControl : (x_pcc && fpcc.pipelineCreationCacheControl);
    // Needs both halves: the surface extensions on the instance and the swapchain extension on the
    // device.
    c.swapchain = surface_exts && x_swap;
    c.max_lod_bias = lim.maxSamplerLodBias;
    c.max_anisotropy = lim.maxSamplerAnisotropy;
    c.dyn_indexing = f.shaderSampledImageArrayDynamicIndexing;

    // No flag in the capability record stands for this one: without it the device is refused.
    bool timeline = on13 ? f12.timelineSemaphore : (x_tls && ftl.timelineSemaphore);
    // Each check appends its name, so the message lists everything that is missing and not just
    // the first item. The tests read the queried features and not the capability flags.
    if (g_hvk.queue_family == 0xFFFFFFFFu) missing_add(&c, "graphics queue");
    if (!f.largePoints) missing_add(&c, "largePoints");
    if (!timeline) missing_add(&c, "timelineSemaphore");
    if (lim.maxBoundDescriptorSets < 4) missing_add(&c, "4 descriptor sets");
    if (on13 && !f13.synchronization2) missing_add(&c, "synchronization2");
    if (on13 && !f13.dynamicRendering) missing_add(&c, "dynamicRendering");

    // Runs after the floor checks, so turning a capability off cannot get the device refused, and
    // before the derived flags and the device creation, which must see the reduced set.
    apply_override(&c);

    // Without bindless arrays and without dynamic indexing the texture stages take constant slots
    // instead of refusing the device: the shaders index them with literal numbers.
    c.const_tex_slots = !c.bindless && !c.dyn_indexing;
    hle_log(k_tag, "vk: texture stages: %s",
            c.bindless        ? "bindless arrays"
            : c.dyn_indexing  ? "dynamic indexing"
                              : "constant texture slots (no dynamic indexing of sampled images)");

    if (!c.floor_ok) {
        hle_log(k_tag, "vk: floor not met on \"%s\": missing %s", name, c.missing);
        snprintf(g_hle_unavailable, sizeof g_hle_unavailable, "%s lacks %s", name, c.missing);
        // name points into g_hvk.props and not into this list, so it stays valid.
        ext_free(&dext);
        refuse_cleanup();
        return -2;
    }

    // Device creation.
    const char *exts[32];
    uint32_t n_ext = 0;
    // The request is built in fresh zeroed structures, so a feature is enabled only if it is named
    // here. The queried structures are not passed on, as they would turn on everything the device
    // has.
    VkPhysicalDeviceFeatures2 e2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan12Features e12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features e13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceTimelineSemaphoreFeatures etl{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES};
    VkPhysicalDeviceDescriptorIndexingFeatures edi{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
    VkPhysicalDeviceBufferDeviceAddressFeatures ebda{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    VkPhysicalDeviceHostQueryResetFeatures ehqr{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES};
    VkPhysicalDeviceSynchronization2Features es2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
    VkPhysicalDeviceDynamicRenderingFeatures edr{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT eeds1{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDevicePipelineCreationCacheControlFeatures epcc{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_CREATION_CACHE_CONTROL_FEATURES};
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT evids{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT eeds2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT ecbc{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
    VkPhysicalDeviceProvokingVertexFeaturesEXT epv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT};
    VkPhysicalDeviceDepthClipEnableFeaturesEXT edce{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT};
    VkPhysicalDevice4444FormatsFeaturesEXT e4444{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_4444_FORMATS_FEATURES_EXT};
    VkPhysicalDeviceIndexTypeUint8FeaturesEXT eu8{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT};
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eeds3{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT egpl{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT};
    HleLocalReadFeatures elr{HLE_STYPE_LOCAL_READ_FEATURES, nullptr, 1};
    // Starts the third chain, the one given to vkCreateDevice.
    tail = &e2.pNext;
    VkPhysicalDeviceFeatures &ef = e2.features;
    // Asked for without a test, because the floor check has already refused devices without it.
    ef.largePoints = VK_TRUE;
    ef.wideLines = c.wide_lines;
    ef.fillModeNonSolid = c.fill_nonsolid;
    ef.geometryShader = c.gs;
    ef.shaderFloat64 = c.f64;
    ef.depthClamp = c.dclamp;
    // Only what the device has: on a device without it the constant-slot variant runs instead.
    ef.shaderSampledImageArrayDynamicIndexing = !c.bindless && c.dyn_indexing;
    ef.dualSrcBlend = f.dualSrcBlend;
    c.dual_src = f.dualSrcBlend;
    ef.logicOp = f.logicOp;
    // Taken from the device and not from c.bc: that flag can be set by the format test alone, and
    // requesting a feature the device does not report fails the creation.
    ef.textureCompressionBC = f.textureCompressionBC;
    ef.samplerAnisotropy = c.anisotropy;
    ef.occlusionQueryPrecise = c.precise_occlusion;
    if (on13) {
        // Descriptor indexing only with bindless: enabling features a device lacks fails the creation.
        e12.shaderSampledImageArrayNonUniformIndexing = c.bindless;
        e12.descriptorBindingSampledImageUpdateAfterBind = c.bindless;
        e12.descriptorBindingPartiallyBound = c.bindless;
        e12.runtimeDescriptorArray = c.bindless;
        e12.timelineSemaphore = VK_TRUE;
        e12.hostQueryReset = c.host_query_reset;
        e12.bufferDeviceAddress = c.bda;
        e12.scalarBlockLayout = c.scalar_blocks;
        // The floor checks have confirmed both. They stay on even when the override clears sync2
        // or dynrender, which then changes only the flags the rest of the program reads.
        e13.synchronization2 = VK_TRUE;
        e13.dynamicRendering = VK_TRUE;
        e13.pipelineCreationCacheControl = c.cache_control;
        e13.shaderDemoteToHelperInvocation = f13.shaderDemoteToHelperInvocation;
        link(&e12);
        link(&e13);
    } else {
        // A 1.2 device has this in core and needs no extension name, but the feature must still be
        // switched on through its structure. The next three blocks follow the same pattern.
        if (!on12) exts[n_ext++] = VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME;
        etl.timelineSemaphore = VK_TRUE;
        link(&etl);
        if (c.bindless) {
            if (!on12) exts[n_ext++] = VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME;
            edi.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
            edi.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
            edi.descriptorBindingPartiallyBound = VK_TRUE;
            edi.runtimeDescriptorArray = VK_TRUE;
            link(&edi);
        }
        if (c.bda) {
            if (!on12) exts[n_ext++] = VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME;
            ebda.bufferDeviceAddress = VK_TRUE;
            link(&ebda);
        }
        if (c.host_query_reset) {
            if (!on12) exts[n_ext++] = VK_EXT_HOST_QUERY_RESET_EXTENSION_NAME;
            ehqr.hostQueryReset = VK_TRUE;
            link(&ehqr);
        }
        if (c.sync2) {
            // Core only since 1.3, so this branch names the extension on 1.2 as well. Dynamic
            // rendering, the first extended dynamic state and cache control below are alike.
            exts[n_ext++] = VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME;
            es2.synchronization2 = VK_TRUE;
            link(&es2);
        }
        if (c.dynrender) {
            exts[n_ext++] = VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME;
            if (!on12) {
                exts[n_ext++] = VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME;
                exts[n_ext++] = VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME;
            }
            edr.dynamicRendering = VK_TRUE;
            link(&edr);
        }
        if (c.eds1) {
            exts[n_ext++] = VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME;
            eeds1.extendedDynamicState = VK_TRUE;
            link(&eeds1);
        }
        if (c.cache_control) {
            exts[n_ext++] = VK_EXT_PIPELINE_CREATION_CACHE_CONTROL_EXTENSION_NAME;
            epcc.pipelineCreationCacheControl = VK_TRUE;
            link(&epcc);
        }
    }
    if (c.vids) {
        exts[n_ext++] = VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME;
        evids.vertexInputDynamicState = VK_TRUE;
        link(&evids);
    }
    // On 1.3 c.eds2 is set by version alone, so the extension is tested itself; naming one the
    // device lacks would fail the creation. It is still worth enabling there, since the dynamic
    // logic op did not become core.
    if (on13 ? (x_eds2 && feds2.extendedDynamicState2) : c.eds2) {
        exts[n_ext++] = VK_EXT_EXTENDED_DYNAMIC_STATE_2_EXTENSION_NAME;
        eeds2.extendedDynamicState2 = VK_TRUE;
        eeds2.extendedDynamicState2LogicOp = feds2.extendedDynamicState2LogicOp;
        link(&eeds2);
    }
    if (c.cbc) {
        exts[n_ext++] = VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME;
        ecbc.customBorderColors = VK_TRUE;
        ecbc.customBorderColorWithoutFormat = fcbc.customBorderColorWithoutFormat;
        link(&ecbc);
    }
    if (x_pv && fpv.provokingVertexLast) {
        exts[n_ext++] = VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME;
        epv.provokingVertexLast = VK_TRUE;
        link(&epv);
    }
    if (x_dce && fdce.depthClipEnable) {
        exts[n_ext++] = VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME;
        edce.depthClipEnable = VK_TRUE;
        link(&edce);
    }
    // On 1.3 x4444 may rest on the format test alone, so the extension and its feature bit are
    // checked again before they are requested.
    if (c.x4444 && x_4444 && f4444.formatA4R4G4B4) {
        exts[n_ext++] = VK_EXT_4444_FORMATS_EXTENSION_NAME;
        e4444.formatA4R4G4B4 = VK_TRUE;
        link(&e4444);
    }
    // Both names share one feature structure. When a device lists both, the KHR one is enabled.
    if ((x_u8_ext || x_u8_khr) && fu8.indexTypeUint8) {
        exts[n_ext++] = x_u8_khr ? "VK_KHR_index_type_uint8" : VK_EXT_INDEX_TYPE_UINT8_EXTENSION_NAME;
        eu8.indexTypeUint8 = VK_TRUE;
        link(&eu8);
    }
    if (c.eds3) {
        exts[n_ext++] = VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME;
        eeds3.extendedDynamicState3LogicOpEnable = VK_TRUE;
        eeds3.extendedDynamicState3ColorBlendEnable = VK_TRUE;
        eeds3.extendedDynamicState3ColorBlendEquation = VK_TRUE;
        eeds3.extendedDynamicState3ColorWriteMask = VK_TRUE;
        link(&eeds3);
    }
    // Graphics pipeline library depends on the pipeline library extension, so the two are enabled
    // together.
    if (c.gpl) {
        exts[n_ext++] = VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME;
        exts[n_ext++] = VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME;
        egpl.graphicsPipelineLibrary = VK_TRUE;
        link(&egpl);
    }
    // Only reached on 1.3, because local_read requires it. elr was initialised with its feature
    // already set to 1.
    if (c.fbfetch) {
        exts[n_ext++] = HLE_EXT_LOCAL_READ;
        if (x_pushdesc)
            exts[n_ext++] = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;
        link(&elr);
    }
    if (c.swapchain)
        exts[n_ext++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    // The list can go before the device is created, because exts holds string literals and not
    // pointers into it.
    ext_free(&dext);

    float prio = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = g_hvk.queue_family;
    // A single queue serves the whole program. Vulkan wants access to a queue serialised by the
    // application, which is what g_queue_lock is for.
    qci.queueCount = 1;
    qci.pQueuePriorities = &prio;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The core features travel in e2 at the head of the chain, so pEnabledFeatures must stay null.
    dci.pNext = &e2;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = n_ext;
    dci.ppEnabledExtensionNames = exts;
    VkResult r = vkCreateDevice(g_hvk.physical, &dci, nullptr, &g_hvk.device);
    if (r != VK_SUCCESS) {
        hle_log(k_tag, "vk: vkCreateDevice failed (%d)", (int)r);
        // Must be null again, or the test at the top of the next call would take the device as
        // ready.
        g_hvk.device = VK_NULL_HANDLE;
        refuse_cleanup();
        return -1;
    }

    // The order matters. The table is first filled with the driver's entries, then the
    // compatibility layer rewrites some of them, and the later layers go on top of the result, so
    // they also cover the emulations.
    volkLoadDeviceTable(&g_hvk.table, g_hvk.device);
    hle_compat_install(&g_hvk.table);
    // Inside the batch's wrappers, so that the batch's own work counts as the renderer's.
    hle_vkprof_install(&g_hvk.table);
    hle_batch_install(&g_hvk.table);
    // Follows the flag after the override, so -vk13 also changes what the shader compiler is told.
    g_hle_glsl_vk11 = !c.vk13;
    // Fetched through the table, so it has to come after the table is loaded.
    g_hvk.table.vkGetDeviceQueue(g_hvk.device, g_hvk.queue_family, 0, &g_hvk.queue);
    g_hvk.ahb_props = nullptr;

    // This is the version the GPU reports. Under -vk13 a 1.3 device is still printed as 1.3 here,
    // while the capability line shows vk13=0.
    uint32_t dv = g_hvk.props.apiVersion;
    hle_log(k_tag,
            "vk: device \"%s\" api %u.%u.%u driver 0x%x floor=ok plus: gpl=%d eds3=%d dbuf=%d m5=%d sscaled=%d "
            "local_read=%d fbfetch=%d cache_control=%d swapchain=%d",
            name, VK_API_VERSION_MAJOR(dv), VK_API_VERSION_MINOR(dv), VK_API_VERSION_PATCH(dv),
            g_hvk.props.driverVersion, c.gpl, c.eds3, c.dbuf, c.m5, c.sscaled, c.local_read, c.fbfetch,
            c.cache_control, c.swapchain);
    char line[512];
    hle_vk_caps_text(line, sizeof line);
    hle_log(k_tag, "vk: %s", line);
    // Comes last, once the device is accepted, so a refused GPU leaves the quirk word unchanged.
    hle_quirks_init(g_hvk.physical);
    return 0;
}
