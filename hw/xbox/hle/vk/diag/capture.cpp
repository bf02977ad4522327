// The render-target dump and the capture buffers shared with the pixel history.
#include "hw/xbox/hle/vk/diag/capture.h"
#include "hw/xbox/hle/util/shadow.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"
#include "native/core/props.h"
#include "native/core/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Copies the colour targets of chosen swaps into host-visible buffers and writes them out as raw
// files once the GPU has finished with them. A swap becomes active through a configured range or
// through a changed property. While it is active, binds collect target ids and snapshot the target
// being left. hle_capture_swap_before then records one packed copy of the collected targets.
// hle_capture_swap_after, called after the submit, waits, writes, frees and decides whether the
// next swap is active. Everything shares g_rtd without a lock, so the calls have to come from one
// thread and in that order.
static const char *const k_tag = "Morvo-hle-back";

#define RTD_POLL_EVERY 11u   // swaps between two reads of the property

struct HleRtdEntry {
    uint32_t id, width, height, vk_format, texel_bytes;
    uint64_t offset;   // in the dump buffer
};

struct HleRtdSnap {
    // A snapshot owns its buffer and memory until hle_capture_swap_after frees them. The same id
    // can fill several snapshots when a target is left more than once in a swap.
    uint32_t id, width, height, vk_format, texel_bytes;
    VkBuffer buffer;
    VkDeviceMemory memory;
};

struct HleRtd {
    uint8_t armed;                        // the property asked for the next swap
    uint8_t active;                       // the current swap is dumped
    uint32_t seen[HLE_RTD_TARGETS];       // colour targets of the current swap
    uint32_t nseen;
    uint32_t extra[HLE_RTD_EXTRA];        // surfaces dumped besides the targets
    uint32_t nextra;
    VkBuffer buffer;                      // every target of the swap, one after another
    VkDeviceMemory memory;
    HleRtdEntry entries[HLE_RTD_TARGETS];
    uint32_t nentries;
    HleRtdSnap snaps[HLE_RTD_SNAPS];
    uint32_t nsnaps;
    int8_t range_on;                      // -1 until the variable is read
    uint64_t first, last;                 // swaps the variable names
    uint32_t range_extra[HLE_RTD_EXTRA];
    uint32_t nrange_extra;
    uint64_t next_poll;                   // swap at which the property is read next
    uint8_t prop_seen;
    char prop[NC_PROP_VALUE_MAX];         // the property's text at the previous read
};

static HleRtd g_rtd;

void hle_capture_init()
{
    g_rtd = HleRtd{};
    // Zero would mean "read and off", so range_has would never parse the setting; -1 makes its
    // first call do so.
    g_rtd.range_on = -1;
}

// --- Capture buffers

bool hle_capture_buf(uint64_t size, VkBuffer *buffer, VkDeviceMemory *memory)
{
    const VolkDeviceTable &t = g_hvk.table;
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan does not allow a buffer of size 0, so small sizes are raised to 16.
    bi.size = size < 16 ? 16 : size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (t.vkCreateBuffer(g_hvk.device, &bi, nullptr, buffer) != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return false;
    }
    // Coherent memory lets write_raw read the mapping without invalidating it first.
    if (!hle_devmem_buffer(t, *buffer, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                           HLE_DEVMEM_NONE, nullptr, memory, nullptr, nullptr)) {
        // The buffer already exists at this point; freeing here destroys it and leaves both
        // handles null for the caller.
        hle_capture_buf_free(buffer, memory);
        return false;
    }
    return true;
}

void hle_capture_buf_free(VkBuffer *buffer, VkDeviceMemory *memory)
{
    const VolkDeviceTable &t = g_hvk.table;
    // Null handles are skipped and both are reset afterwards, so a second call does nothing.
    // hle_capture_swap_after relies on this when a swap produced snapshots but no packed buffer.
    if (*buffer)
        t.vkDestroyBuffer(g_hvk.device, *buffer, nullptr);
    if (*memory)
        t.vkFreeMemory(g_hvk.device, *memory, nullptr);
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
}

bool hle_capture_surf_ok(const HleSurf *s)
{
    // Aspect 1 is VK_IMAGE_ASPECT_COLOR_BIT, and a layout of 0 is VK_IMAGE_LAYOUT_UNDEFINED, whose
    // contents cannot be copied out.
    return s && !s->def.parent && s->image && s->aspect == 1 && s->layout && s->texel_bytes;
}

const char *hle_capture_surf_why(const HleSurf *s)
{
    if (!s)
        return "no surface";
    if (s->def.parent)
        return "a view";
    if (s->image && s->layout && s->aspect != 1)
        return "not a colour image";
    // The remaining cases all end here: no image, an undefined layout or a texel size of 0.
    return "never written";
}

// Copies level 0 of a dumpable surface, tightly packed, to offset of buffer.
static void copy_out(VkCommandBuffer cb, HleSurf *s, VkBuffer buffer, uint64_t offset)
{
    hle_surf_transition(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The zeroed row length and image height tell Vulkan that the buffer rows are tightly packed,
    // which is the size surf_bytes computes.
    VkBufferImageCopy bic{};
    bic.bufferOffset = offset;
    bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bic.imageExtent = {s->width, s->height, 1};
    // The copy must name the layout the image is really in; surfaces with multi set are copied in
    // GENERAL.
    VkImageLayout layout = s->multi ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    g_hvk.table.vkCmdCopyImageToBuffer(cb, s->image, layout, buffer, 1, &bic);
}

static uint64_t surf_bytes(const HleSurf *s)
{
    // The cast makes the whole product 64-bit. A 640x480 surface of 4-byte texels takes 1228800
    // bytes.
    return (uint64_t)s->width * s->height * s->texel_bytes;
}

// --- Which swaps

// One id: decimal, octal with a leading 0, or hexadecimal with 0x; false for anything else.
static bool parse_id(const char **p, uint32_t *out)
{
    char *end;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would
    // reject a good id.
    errno = 0;
    unsigned long long v = strtoull(*p, &end, 0);
    if (end == *p || errno || v > 0xFFFFFFFFull)
        return false;
    *p = end;
    *out = (uint32_t)v;
    return true;
}

// The ids after a plus sign, comma-separated, at most HLE_RTD_EXTRA.
static uint32_t parse_extra(const char *text, uint32_t *extra)
{
    // Text before the plus sign is ignored. "5+12,0x1F" gives 12 and 31, and "+3,x" keeps the 3
    // and stops at the x.
    const char *p = strchr(text, '+');
    uint32_t n = 0;
    if (!p)
        return 0;
    p++;
    while (n < HLE_RTD_EXTRA && *p) {
        uint32_t id;
        if (!parse_id(&p, &id))
            break;
        extra[n++] = id;
        if (*p != ',')
            break;
        p++;
    }
    return n;
}

bool hle_capture_parse_range(const char *text, uint64_t *first, uint64_t *last, uint32_t *extra, uint32_t *nextra)
{
    *first = *last = 0;
    *nextra = 0;
    // strtoull alone would accept leading spaces and a sign, and would turn "-1" into a huge swap
    // number.
    if (!text || *text < '0' || *text > '9')
        return false;
    char *end;
    *first = strtoull(text, &end, 10);
    *last = *first;
    // "120-125+7" gives swaps 120 to 125 and extra id 7. In "120-" the dash has no digit after it,
    // so the range stays at swap 120 alone.
    if (*end == '-' && end[1] >= '0' && end[1] <= '9')
        *last = strtoull(end + 1, &end, 10);
    *nextra = parse_extra(end, extra);
    // Swaps count from 1, so a first swap of 0 means the dump is off.
    return *first != 0;
}

static bool range_has(uint64_t swap)
{
    // The setting is parsed on the first call only; later calls compare against the stored range.
    // A last swap below the first matches nothing.
    if (g_rtd.range_on < 0) {
        g_rtd.range_on = hle_capture_parse_range(nc_settings()->morvo_hle_rtdump_swaps, &g_rtd.first, &g_rtd.last,
                                                 g_rtd.range_extra, &g_rtd.nrange_extra);
        if (g_rtd.range_on)
            hle_log(k_tag, "rtdump: swaps %llu to %llu", (unsigned long long)g_rtd.first,
                    (unsigned long long)g_rtd.last);
    }
    return g_rtd.range_on && swap >= g_rtd.first && swap <= g_rtd.last;
}

static void poll(uint64_t swap)
{
    if (swap < g_rtd.next_poll)
        return;
    g_rtd.next_poll = swap + RTD_POLL_EVERY;
    char v[NC_PROP_VALUE_MAX];
    hle_prop_get("debug.morvo.rtdump", v);
    // The first read only records the text, so a value left in the property from earlier does not
    // start a dump. Setting the same text again does nothing either; it has to differ from the
    // previous read.
    bool changed = g_rtd.prop_seen && strcmp(v, g_rtd.prop) != 0;
    memcpy(g_rtd.prop, v, sizeof v);
    g_rtd.prop_seen = 1;
    // Clearing the property arms nothing but is remembered, so the same text can be used again
    // once a poll has seen it empty.
    if (changed && v[0]) {
        // The request waits here until hle_capture_swap_after turns it into an active swap, so the
        // dump covers a swap from its start.
        g_rtd.armed = 1;
        g_rtd.nextra = parse_extra(v, g_rtd.extra);
    }
}

// Keeps the list free of zeros and duplicates, so a target bound many times is copied once. Ids
// beyond HLE_RTD_TARGETS are dropped.
static void add_seen(uint32_t id)
{
    if (!id)
        return;
    for (uint32_t i = 0; i < g_rtd.nseen; i++)
        if (g_rtd.seen[i] == id)
            return;
    if (g_rtd.nseen < HLE_RTD_TARGETS)
        g_rtd.seen[g_rtd.nseen++] = id;
}

// The targets of the next dumped swap start with the bound colour target and the extra ids.
static void start_seen(const uint32_t *extra, uint32_t n)
{
    g_rtd.nseen = 0;
    // The target bound now may be drawn to without another bind, in which case hle_capture_bind
    // would not report it.
    add_seen(g_back.rt);
    for (uint32_t i = 0; i < n; i++)
        add_seen(extra[i]);
}

// --- The swap

void hle_capture_swap_before(uint64_t swap, uint32_t shown)
{
    poll(swap);
    // hle_capture_swap_after normally activates a swap of the range in advance. This catches one
    // with no earlier call, such as swap 1, which then has only the bound target, the extra ids
    // and the shown surface.
    if (!g_rtd.active && range_has(swap)) {
        g_rtd.active = 1;
        start_seen(g_rtd.range_extra, g_rtd.nrange_extra);
    }
    if (!g_rtd.active)
        return;
    add_seen(shown);
    g_rtd.nentries = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < g_rtd.nseen; i++) {
        uint32_t id = g_rtd.seen[i];
        HleSurf *s = hle_surf_get(id);
        if (!hle_capture_surf_ok(s)) {
            hle_log(k_tag, "rtdump: %u skipped: %s", id, hle_capture_surf_why(s));
            continue;
        }
        // Each entry starts where the previous one ended. After a first target of 1228800 bytes,
        // the second has offset 1228800.
        g_rtd.entries[g_rtd.nentries++] = {id, s->width, s->height, s->vk_format, s->texel_bytes, total};
        total += surf_bytes(s);
    }
    // With no entries left, hle_capture_swap_after skips the packed buffer but still writes any
    // snapshots.
    if (!g_rtd.nentries || !hle_capture_buf(total, &g_rtd.buffer, &g_rtd.memory)) {
        g_rtd.nentries = 0;
        return;
    }
    // The copies are recorded in a second pass because the buffer can only be created once the
    // total size is known.
    VkCommandBuffer cb = back_cb_get();
    for (uint32_t i = 0; i < g_rtd.nentries; i++)
        copy_out(cb, hle_surf_get(g_rtd.entries[i].id), g_rtd.buffer, g_rtd.entries[i].offset);
}

// Writes n bytes of mapped memory to a file of the folder; the file's path in path.
static bool write_raw(const char *name, VkDeviceMemory memory, uint64_t offset, uint64_t n, char *path)
{
    void *map = nullptr;
    if (g_hvk.table.vkMapMemory(g_hvk.device, memory, 0, VK_WHOLE_SIZE, 0, &map) != VK_SUCCESS)
        return false;
    bool ok = hle_shadow_write(name, (const uint8_t *)map + offset, n, path);
    // The same memory is mapped again for the next target, and Vulkan forbids mapping memory that
    // is already mapped.
    g_hvk.table.vkUnmapMemory(g_hvk.device, memory);
    return ok;
}

void hle_capture_swap_after(uint64_t swap, uint64_t value)
{
    if (g_rtd.active && (g_rtd.nsnaps || g_rtd.nentries)) {
        hle_tl_wait(value);
        // The wait may end without the value being reached, for instance on a lost device. No
        // files are written then, but the buffers are still freed and the counts reset.
        bool done = hle_tl_completed() >= value && !hle_vk_lost();
        char name[128], path[HLE_SHADOW_PATH] = "";
        for (uint32_t i = 0; i < g_rtd.nsnaps; i++) {
            HleRtdSnap &n = g_rtd.snaps[i];
            // Swap 120, second snapshot, surface 7 of 640x480 in format 44 with 4-byte texels
            // becomes "rt_120_s01_7_640x480_f44_b4.raw". The index keeps repeated snapshots of one
            // surface apart.
            snprintf(name, sizeof name, "rt_%llu_s%02u_%u_%ux%u_f%u_b%u.raw", (unsigned long long)swap, i, n.id,
                     n.width, n.height, n.vk_format, n.texel_bytes);
            if (done)
                write_raw(name, n.memory, 0, (uint64_t)n.width * n.height * n.texel_bytes, path);
            hle_capture_buf_free(&n.buffer, &n.memory);
        }
        if (g_rtd.nsnaps && done)
            hle_log(k_tag, "rtdump: %u snapshots of swap %llu", g_rtd.nsnaps, (unsigned long long)swap);
        g_rtd.nsnaps = 0;
        uint32_t written = 0;
        for (uint32_t i = 0; i < g_rtd.nentries && done; i++) {
            const HleRtdEntry &e = g_rtd.entries[i];
            snprintf(name, sizeof name, "rt_%llu_%u_%ux%u_f%u_b%u.raw", (unsigned long long)swap, e.id, e.width,
                     e.height, e.vk_format, e.texel_bytes);
            written += write_raw(name, g_rtd.memory, e.offset, (uint64_t)e.width * e.height * e.texel_bytes, path);
        }
        if (g_rtd.nentries && done) {
            const char *dir = hle_shadow_folder();
            hle_log(k_tag, "rtdump: %u targets of swap %llu in %s", written, (unsigned long long)swap,
                    dir ? dir : "(no folder)");
        }
        hle_capture_buf_free(&g_rtd.buffer, &g_rtd.memory);
        g_rtd.nentries = 0;
    }
    if (g_rtd.armed) {
        // An armed request takes precedence over the range: the next swap uses the property's
        // extra ids even when the range names it too.
        g_rtd.armed = 0;
        g_rtd.active = 1;
        start_seen(g_rtd.extra, g_rtd.nextra);
    } else {
        // Deciding this one swap ahead lets hle_capture_bind record the binds of the next swap
        // from its first draw.
        g_rtd.active = range_has(swap + 1);
        if (g_rtd.active)
            start_seen(g_rtd.range_extra, g_rtd.nrange_extra);
    }
}

void hle_capture_snap(uint32_t id)
{
    if (!g_rtd.active || g_rtd.nsnaps >= HLE_RTD_SNAPS)
        return;
    HleSurf *s = hle_surf_get(id);
    if (!hle_capture_surf_ok(s))
        return;
    HleRtdSnap &n = g_rtd.snaps[g_rtd.nsnaps];
    if (!hle_capture_buf(surf_bytes(s), &n.buffer, &n.memory))
        return;
    n.id = id;
    n.width = s->width;
    n.height = s->height;
    n.vk_format = s->vk_format;
    n.texel_bytes = s->texel_bytes;
    // The slot counts only once its buffer exists; after a failed allocation the next snapshot
    // reuses it.
    g_rtd.nsnaps++;
    copy_out(back_cb_get(), s, n.buffer, 0);
}

void hle_capture_bind(uint32_t old_rt, uint32_t new_rt)
{
    if (!g_rtd.active)
        return;
    // Binding the same target again leaves nothing, so no snapshot is spent on it. The final state
    // of each listed target is copied later, in hle_capture_swap_before.
    if (old_rt != new_rt)
        hle_capture_snap(old_rt);
    add_seen(new_rt);
}
