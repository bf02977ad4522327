/*
 * Turns a driver's identity into a word of workaround bits and lets text overrides change it. One
 * table ties each bit to its name and its default rule, and the defaults, the parser and the name
 * printer all walk it. Start-up computes the defaults once and keeps them; later overrides are
 * applied to those defaults and not to the current word, so an edit does not pile up on the one
 * before.
 */
#include "hw/xbox/hle/vk/device/quirks.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

#define VENDOR_ARM 0x13B5u
#define VENDOR_IMG 0x1010u

std::atomic<uint32_t> g_hle_quirks;

static uint32_t g_defaults;                       // the bits the rules turned on
static char g_poll_last[NC_PROP_VALUE_MAX];       // the property value the poll saw last
static uint32_t g_poll_count;                     // hle_quirks_poll calls

static bool has(const char *s, const char *word)
{
    // A null string contains nothing, so rules can test the driver's strings without checking them
    // first.
    return s && strstr(s, word);
}

// ARM's own driver, except the one whose info says "malisx2".
static bool arm_proprietary(const HleDriverId *d)
{
    return d->driver_id == VK_DRIVER_ID_ARM_PROPRIETARY && !(d->vendor == VENDOR_ARM && has(d->driver_info, "malisx2"));
}

// The driver's release number from ".r<digits>p" in its info; 0 when there is none.
static uint32_t release_number(const char *info)
{
    // Tries each ".r" in turn. "v1.r38p1" gives 38; in "a.rc.r40p0" the first match has no digits,
    // so the search moves on and gives 40.
    for (const char *p = info ? strstr(info, ".r") : nullptr; p; p = strstr(p + 1, ".r")) {
        const char *q = p + 2;
        uint32_t v = 0;
        // The bound stops the number from overflowing: "12345" ends at 1234 with '5' next, which
        // is not 'p', so that match is rejected.
        while (*q >= '0' && *q <= '9' && v < 1000)
            v = v * 10 + (uint32_t)(*q++ - '0');
        if (v && *q == 'p')
            return v;
    }
    return 0;
}

// One row per quirk. A null default_on means that only an override can turn the bit on.
struct HleQuirk {
    uint32_t bit;
    const char *name;
    bool (*default_on)(const HleDriverId *);
};

static bool is_qcom(const HleDriverId *d) { return d->driver_id == VK_DRIVER_ID_QUALCOMM_PROPRIETARY; }
static bool is_turnip(const HleDriverId *d) { return d->driver_id == VK_DRIVER_ID_MESA_TURNIP; }
static bool is_arm_vendor(const HleDriverId *d) { return d->vendor == VENDOR_ARM; }
static bool r_no_push_desc(const HleDriverId *d) { return arm_proprietary(d); }
static bool r_fresh_clear(const HleDriverId *d) { return !is_qcom(d) && !is_turnip(d); }
static bool r_swap_w32(const HleDriverId *d) { return d->vendor == VENDOR_IMG && d->driver_version < 5776728u; }
static bool r_no_timestamps(const HleDriverId *d)
{
    // Names are matched as substrings, so a device name with a suffix after "Mali-G52" still
    // counts.
    return (d->vendor == VENDOR_ARM && has(d->device_name, "Mali-G615") && !has(d->driver_info, "malisx2")) ||
           (arm_proprietary(d) && has(d->device_name, "Mali-G52"));
}
static bool r_present_cpu_wait(const HleDriverId *d)
{
    return !is_turnip(d) && !(arm_proprietary(d) && has(d->device_name, "Mali-G52"));
}
static bool r_g57(const HleDriverId *d) { return d->vendor == VENDOR_ARM && has(d->device_name, "Mali-G57"); }
static bool r_no_sem_wait(const HleDriverId *d)
{
    // An unknown release reads as 0 and leaves the quirk off. Release 38 turns it on, release 40
    // does not.
    uint32_t rel = release_number(d->driver_info);
    return arm_proprietary(d) && rel && rel < 40;
}

static const HleQuirk k_quirks[] = {
    {HLE_Q_VI_AFTER_PIPELINE, "vi_after_pipeline", is_qcom},
    {HLE_Q_STATE_AFTER_PIPELINE, "state_after_pipeline", nullptr},
    {HLE_Q_EQ_DEPTH_STEP, "eq_depth_step", is_turnip},
    {HLE_Q_LRZ_CLEAR, "lrz_clear", is_turnip},
    {HLE_Q_BLEND_CONST_RESET, "blend_const_reset", is_turnip},
    {HLE_Q_NO_PUSH_DESC, "no_push_desc", r_no_push_desc},
    {HLE_Q_DS_SAME_LOAD, "ds_same_load", is_arm_vendor},
    {HLE_Q_Z_EQ_W, "z_eq_w", is_arm_vendor},
    {HLE_Q_FRESH_CLEAR, "fresh_clear", r_fresh_clear},
    {HLE_Q_SWAP_W32, "swap_w32", r_swap_w32},
    {HLE_Q_NO_TIMESTAMPS, "no_timestamps", r_no_timestamps},
    {HLE_Q_PRESENT_CPU_WAIT, "present_cpu_wait", r_present_cpu_wait},
    {HLE_Q_VB_ALIGN, "vb_align", r_g57},
    {HLE_Q_NO_WBUF, "no_wbuf", r_g57},
    {HLE_Q_NO_SEM_WAIT, "no_sem_wait", r_no_sem_wait},
};
static_assert(sizeof(k_quirks) / sizeof(k_quirks[0]) == 15, "quirk table");

uint32_t hle_quirks_defaults(const HleDriverId *id)
{
    uint32_t bits = 0;
    for (const HleQuirk &q : k_quirks)
        if (q.default_on && q.default_on(id))
            bits |= q.bit;
    return bits;
}

uint32_t hle_quirks_apply(uint32_t bits, const char *text)
{
    // strtok_r writes into its input, so the words are cut from a copy. Text past 255 characters
    // is dropped.
    char copy[256];
    snprintf(copy, sizeof copy, "%s", text ? text : "");
    char *save = nullptr;
    // Words apply from left to right, so order matters: "all,-present_cpu_wait" leaves one bit
    // off, while "-present_cpu_wait,all" ends with every bit on. A word without a sign sets its
    // bit.
    for (char *tok = strtok_r(copy, ", \t", &save); tok; tok = strtok_r(nullptr, ", \t", &save)) {
        bool clear = tok[0] == '-';
        const char *word = (tok[0] == '-' || tok[0] == '+') ? tok + 1 : tok;
        uint32_t bit = 0;
        if (strcmp(word, "all") == 0)
            bit = HLE_Q_ALL;
        for (const HleQuirk &q : k_quirks)
            if (strcmp(word, q.name) == 0)
                bit = q.bit;
        if (!bit) {
            hle_log(k_tag, "quirks: \"%s\" is not a quirk (ignored)", tok);
            continue;
        }
        bits = clear ? bits & ~bit : bits | bit;
    }
    return bits;
}

void hle_quirks_names(uint32_t bits, char *out, uint32_t size)
{
    // snprintf returns the length it wanted to write, so n can pass size when the text is cut; the
    // n < size test then stops further writes.
    size_t n = 0;
    out[0] = 0;
    for (const HleQuirk &q : k_quirks)
        if ((bits & q.bit) && n < size)
            n += snprintf(out + n, size - n, "%s%s", n ? "," : "", q.name);
    if (!out[0])
        snprintf(out, size, "-");
}

static void set(uint32_t bits, const char *source)
{
    // Relaxed is enough because the word stands alone and no other data is published through it.
    g_hle_quirks.store(bits, std::memory_order_relaxed);
    char on[256], def[256];
    hle_quirks_names(bits, on, sizeof on);
    hle_quirks_names(g_defaults, def, sizeof def);
    hle_log(k_tag, "quirks: %s (driver defaults %s%s%s)", on, def, source ? "; " : "", source ? source : "");
}

void hle_quirks_init(VkPhysicalDevice physical)
{
    VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &drv;
    vkGetPhysicalDeviceProperties2(physical, &p2);
    // The id borrows strings from p2 and drv on this stack frame, so it must not outlive this
    // call.
    HleDriverId id{p2.properties.vendorID, p2.properties.driverVersion, (uint32_t)drv.driverID,
                   p2.properties.deviceName, drv.driverInfo};
    g_defaults = hle_quirks_defaults(&id);
    // An empty last value makes a property that was already set count as a change at the first
    // check, where it replaces the start-up override. An unset property compares equal and leaves
    // that override in place.
    g_poll_last[0] = 0;
    g_poll_count = 0;
    hle_log(k_tag, "vk: driver \"%s\" (id %u) %s", drv.driverName, (uint32_t)drv.driverID, drv.driverInfo);
    const char *env = nc_settings()->morvo_hle_quirks;
    set(env ? hle_quirks_apply(g_defaults, env) : g_defaults, env ? "MORVO_HLE_QUIRKS" : nullptr);
}

void hle_quirks_poll()
{
    // The property is read on every 30th call only, which keeps the lookup off most calls.
    if (++g_poll_count % 30 != 0)
        return;
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.quirks", v);
    if (strcmp(v, g_poll_last) == 0)
        return;
    // Remembered before it is applied, so the same text is parsed and logged once. A property that
    // becomes empty brings back the plain driver defaults.
    memcpy(g_poll_last, v, sizeof v);
    set(v[0] ? hle_quirks_apply(g_defaults, v) : g_defaults, v[0] ? "debug.morvo.quirks" : nullptr);
}
