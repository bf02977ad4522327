// Texture images and texture slots: one Vulkan image per texture id of the front end's op_texture
// records, made again when the description changes, filled from the upload arena, and given a texture
// slot in which the draws find it. Images and slots are retired, and destroyed only once the GPU
// timeline passed the submit that last used them.
#include "hw/xbox/hle/tex/format.h"
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "native/core/log.h"

#include <atomic>
#include <cstring>
#include <mutex>

static const char *const k_tag = "Morvo-hle-back";

#define TEX_FAST_IDS 8192u     // ids with a remembered hit or miss
#define TEX_MAX_LEVELS 16u
#define TEX_STAMP_NONE ~0ull   // a retire entry no submit has covered yet

struct HleTexRetire {
    VkImage image;
    VkImageView view, cube_view;
    VkDeviceMemory memory;
    uint32_t slot;   // 0 = none
    uint32_t zero;
    uint64_t value;  // TEX_STAMP_NONE until the submit that follows it
};

struct HleTexImages {
    HleTexImage tex[HLE_TEX_IMAGES];        // free when id is 0
    uint16_t hint[TEX_FAST_IDS + 1];        // 1 + record index of the id's last hit, 0 = none
    uint32_t miss[TEX_FAST_IDS + 1];        // gen when a search for the id last failed
    uint32_t gen = 1;                       // grows with every record made: old misses go stale
    uint32_t free_slot[HLE_TEX_SLOTS];      // returned slots, taken first
    uint32_t nfree_slot;
    uint32_t next_slot = 1;                 // slot 0 is the white placeholder
    HleTexRetire retire[HLE_TEX_RETIRE];
    uint32_t nretire;
    uint64_t retired, made, uploads;        // entries destroyed, images made, uploads recorded
};

static HleTexImages g_ti;   // render thread only; starts as HleTexImages{}
// The retire list's length and the destroyed count change together under it, so that another thread
// reading the counts never sees an entry both destroyed and still listed.
static std::mutex g_ti_counts;

struct TexFormat {
    VkFormat format;
    VkComponentSwizzle r, g, b, a;
};

#define ID VK_COMPONENT_SWIZZLE_IDENTITY
#define ONE VK_COMPONENT_SWIZZLE_ONE
#define R VK_COMPONENT_SWIZZLE_R
#define G VK_COMPONENT_SWIZZLE_G
#define B VK_COMPONENT_SWIZZLE_B
#define A VK_COMPONENT_SWIZZLE_A

// Sampled Vulkan format and swizzle by NV2A code; VK_FORMAT_UNDEFINED = untranslatable.
static bool tex_format(uint32_t code, TexFormat *out)
{
    switch (code) {
    case 0x00: case 0x13: *out = {VK_FORMAT_R8_UNORM, R, R, R, ONE}; return true;
    case 0x01: case 0x1B: *out = {VK_FORMAT_R8_UNORM, R, R, R, R}; return true;
    case 0x02: case 0x10: *out = {VK_FORMAT_A1R5G5B5_UNORM_PACK16, ID, ID, ID, ID}; return true;
    case 0x03: case 0x1C: *out = {VK_FORMAT_A1R5G5B5_UNORM_PACK16, ID, ID, ID, ONE}; return true;
    case 0x04: case 0x1D:
        if (!g_hvk.caps.x4444)
            return false;
        *out = {VK_FORMAT_A4R4G4B4_UNORM_PACK16, ID, ID, ID, ID};
        return true;
    case 0x05: case 0x11: *out = {VK_FORMAT_R5G6B5_UNORM_PACK16, ID, ID, ID, ID}; return true;
    case 0x06: case 0x12: *out = {VK_FORMAT_B8G8R8A8_UNORM, ID, ID, ID, ID}; return true;
    case 0x07: case 0x1E: *out = {VK_FORMAT_B8G8R8A8_UNORM, ID, ID, ID, ONE}; return true;
    case 0x0C: *out = {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, ID, ID, ID, ID}; return true;
    case 0x0E: *out = {VK_FORMAT_BC2_UNORM_BLOCK, ID, ID, ID, ID}; return true;
    case 0x0F: *out = {VK_FORMAT_BC3_UNORM_BLOCK, ID, ID, ID, ID}; return true;
    case 0x16: case 0x29: *out = {VK_FORMAT_R8G8_UNORM, G, R, R, G}; return true;
    case 0x17: case 0x28: *out = {VK_FORMAT_R8G8_UNORM, R, G, R, G}; return true;
    case 0x19: case 0x1F: *out = {VK_FORMAT_R8_UNORM, ONE, ONE, ONE, R}; return true;
    case 0x1A: case 0x20: *out = {VK_FORMAT_R8G8_UNORM, R, R, R, G}; return true;
    case 0x32: case 0x35: *out = {VK_FORMAT_R16_UNORM, ONE, R, R, ONE}; return true;
    case 0x33: case 0x36: *out = {VK_FORMAT_R16G16_UNORM, G, R, R, G}; return true;
    case 0x3A: case 0x3F: *out = {VK_FORMAT_R8G8B8A8_UNORM, ID, ID, ID, ID}; return true;
    case 0x3B: case 0x40: *out = {VK_FORMAT_R8G8B8A8_UNORM, G, B, A, R}; return true;
    case 0x3C: case 0x41: *out = {VK_FORMAT_R8G8B8A8_UNORM, A, B, G, R}; return true;
    default: return false;
    }
}

#undef ID
#undef ONE
#undef R
#undef G
#undef B
#undef A

HleTexImage *hle_draw_tex_find(uint32_t id)
{
    if (!id)
        return nullptr;
    bool fast = id <= TEX_FAST_IDS;
    if (fast) {
        uint16_t h = g_ti.hint[id];
        if (h && g_ti.tex[h - 1].id == id)
            return &g_ti.tex[h - 1];
        if (g_ti.miss[id] == g_ti.gen)
            return nullptr;
    }
    for (uint32_t i = 0; i < HLE_TEX_IMAGES; i++)
        if (g_ti.tex[i].id == id) {
            if (fast)
                g_ti.hint[id] = (uint16_t)(i + 1);
            return &g_ti.tex[i];
        }
    if (fast)
        g_ti.miss[id] = g_ti.gen;
    return nullptr;
}

uint32_t hle_draw_slot_take()
{
    if (g_ti.nfree_slot)
        return g_ti.free_slot[--g_ti.nfree_slot];
    if (g_ti.next_slot < HLE_TEX_SLOTS)
        return g_ti.next_slot++;
    return 0;
}

void hle_draw_write_slot(uint32_t slot, VkImageView view_2d, VkImageView view_cube, VkImageView view_3d,
                         uint32_t layout)
{
    if (slot >= HLE_TEX_SLOTS)
        return;
    const uint32_t ro = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    g_dr.slots[slot] = {view_2d ? view_2d : g_dr.ph_2d.view, view_cube ? view_cube : g_dr.ph_cube_view,
                        view_3d ? view_3d : g_dr.ph_3d.view, view_2d ? layout : ro, view_cube ? layout : ro,
                        view_3d ? layout : ro, 0};
}

static void write_tex_slot(const HleTexImage *t)
{
    const uint32_t ro = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    if (t->is_3d)
        hle_draw_write_slot(t->slot, VK_NULL_HANDLE, VK_NULL_HANDLE, t->view, ro);
    else
        hle_draw_write_slot(t->slot, t->view, t->cube_view, VK_NULL_HANDLE, ro);
}

static void destroy_entry(const HleTexRetire &e)
{
    const VolkDeviceTable &t = g_hvk.table;
    if (e.cube_view)
        t.vkDestroyImageView(g_hvk.device, e.cube_view, nullptr);
    if (e.view)
        t.vkDestroyImageView(g_hvk.device, e.view, nullptr);
    if (e.image)
        t.vkDestroyImage(g_hvk.device, e.image, nullptr);
    if (e.memory)
        t.vkFreeMemory(g_hvk.device, e.memory, nullptr);
    if (e.slot) {
        // The slot shows white again before anything else can take it.
        hle_draw_write_slot(e.slot, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0);
        if (g_ti.nfree_slot < HLE_TEX_SLOTS)
            g_ti.free_slot[g_ti.nfree_slot++] = e.slot;
    }
    g_ti.retired++;
}

// Destroys the entries the GPU is done with: those stamped at or below completed, or all of them when
// the queue is known idle.
static void reap(uint64_t completed, bool idle)
{
    std::lock_guard<std::mutex> lock(g_ti_counts);
    uint32_t keep = 0;
    for (uint32_t i = 0; i < g_ti.nretire; i++) {
        const HleTexRetire &e = g_ti.retire[i];
        if (idle || (e.value != TEX_STAMP_NONE && e.value <= completed))
            destroy_entry(e);
        else
            g_ti.retire[keep++] = e;
    }
    g_ti.nretire = keep;
}

void hle_draw_tex_stamp(uint64_t value)
{
    for (uint32_t i = 0; i < g_ti.nretire; i++)
        if (g_ti.retire[i].value == TEX_STAMP_NONE)
            g_ti.retire[i].value = value;
}

void hle_draw_tex_reap(uint64_t completed)
{
    reap(completed, false);
}

void hle_draw_retire(VkImage image, VkImageView view, VkImageView cube_view, VkDeviceMemory memory, uint32_t slot)
{
    if (g_ti.nretire == HLE_TEX_RETIRE) {
        // Entries of the open recording carry no stamp yet: waiting for the last signalled value alone
        // would free none of them. Submitting the recording and waiting for the queue frees them all.
        hle_back_flush_idle();
        reap(0, true);
    }
    std::lock_guard<std::mutex> lock(g_ti_counts);
    g_ti.retire[g_ti.nretire++] = {image, view, cube_view, memory, slot, 0, TEX_STAMP_NONE};
}

static void retire_record(HleTexImage *t)
{
    hle_draw_retire(t->image, t->view, t->cube_view, t->memory, t->slot);
    *t = HleTexImage{};
    g_dr.tex_gen++;
}

void hle_draw_forget_tex(uint32_t id)
{
    if (HleTexImage *t = hle_draw_tex_find(id))
        retire_record(t);
}

static bool make_image(HleTexImage *t, const TexFormat &f)
{
    const VolkDeviceTable &vt = g_hvk.table;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = t->is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ii.format = f.format;
    ii.extent = {t->width, t->height, t->is_3d ? t->depth : 1};
    ii.mipLevels = t->levels;
    ii.arrayLayers = t->layers;
    ii.flags = t->layers == 6 ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    bool good = hle_vk_check(vt.vkCreateImage(g_hvk.device, &ii, nullptr, &t->image), "vkCreateImage (texture)");
    good = good && hle_devmem_image(vt, t->image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, "texture", &t->memory);
    if (good) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = t->image;
        vi.viewType = t->is_3d ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D;
        vi.format = f.format;
        vi.components = {f.r, f.g, f.b, f.a};
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels, 0, 1};
        good = hle_vk_check(vt.vkCreateImageView(g_hvk.device, &vi, nullptr, &t->view), "vkCreateImageView (texture)");
        if (good && t->layers == 6) {
            vi.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
            vi.subresourceRange.layerCount = 6;
            good = hle_vk_check(vt.vkCreateImageView(g_hvk.device, &vi, nullptr, &t->cube_view),
                                "vkCreateImageView (cube)");
        }
    }
    if (!good) {
        destroy_entry({t->image, t->view, t->cube_view, t->memory, 0, 0, 0});
        g_ti.retired--;   // never made: not a retirement
        t->image = VK_NULL_HANDLE;
        t->view = t->cube_view = VK_NULL_HANDLE;
        t->memory = VK_NULL_HANDLE;
    }
    return good;
}

// Bytes of one depth slice of a level: rows of 4 x 4 blocks for compressed codes.
static uint64_t slice_bytes(const HleFmtInfo *fi, uint32_t w, uint32_t h)
{
    if (fi->flags & HLE_FMT_COMPRESSED)
        return (uint64_t)((h + 3) >> 2) * fi->bits * (((w + 3) >> 1) & ~1u);
    return (uint64_t)h * ((uint64_t)w * fi->bits / 8);
}

static void upload(const HleTextureCmd *tex, HleTexImage *t)
{
    const HleFmtInfo *fi = hle_fmt_info(tex->format);
    VkBufferImageCopy regions[TEX_MAX_LEVELS * 6];
    uint32_t n = 0;
    uint64_t off = tex->offset, end = (uint64_t)tex->offset + tex->bytes;
    for (uint32_t f = 0; f < t->layers; f++)
        for (uint32_t k = 0; k < t->levels; k++) {
            uint32_t w = t->width >> k ? t->width >> k : 1, h = t->height >> k ? t->height >> k : 1;
            uint32_t d = t->depth >> k ? t->depth >> k : 1;
            uint64_t bytes = d * slice_bytes(fi, w, h);
            // A level past the record's bytes or the arena is not copied: it would read another
            // record's data or outside the buffer.
            if (k < TEX_MAX_LEVELS && off + bytes <= end && off + bytes <= g_harena.arena.capacity) {
                VkBufferImageCopy &r = regions[n++];
                r = VkBufferImageCopy{};
                r.bufferOffset = off;
                r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, k, f, 1};
                r.imageExtent = {w, h, d};
            }
            off += bytes;
        }
    VkCommandBuffer cmd = back_cb_get();
    const VolkDeviceTable &vt = g_hvk.table;
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t->image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t->levels, 0, t->layers};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vt.vkCmdPipelineBarrier2(cmd, &di);
    if (n)
        vt.vkCmdCopyBufferToImage(cmd, g_harena.buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n, regions);
    b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    b.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vt.vkCmdPipelineBarrier2(cmd, &di);
    g_ti.uploads++;
}

void hle_draw_cmd_tex(const HleTextureCmd *tex)
{
    if (!g_dr.ready || tex->format > 255)
        return;
    TexFormat f;
    const HleFmtInfo *fi = hle_fmt_info(tex->format);
    if (!fi || !tex_format(tex->format, &f)) {
        static uint8_t s_told[256];
        if (!s_told[tex->format]) {
            s_told[tex->format] = 1;
            hle_log(k_tag, "texture %u: format 0x%x has no Vulkan format: not drawn (%ux%u)", tex->id, tex->format,
                    tex->width, tex->height);
        }
        return;
    }
    if (tex->faces != 1 && tex->faces != 6)
        return;
    // Sizes the device cannot make are refused here, before an image is asked for.
    const VkPhysicalDeviceLimits &lim = g_hvk.props.limits;
    uint32_t depth = tex->faces == 1 ? (tex->depth > 1 ? tex->depth : 1) : 1;
    uint32_t max_side = depth > 1 ? lim.maxImageDimension3D : lim.maxImageDimension2D;
    if (!tex->id || !tex->width || !tex->height || !tex->levels || tex->width > max_side ||
        tex->height > max_side || depth > lim.maxImageDimension3D || tex->levels > TEX_MAX_LEVELS)
        return;
    HleTexImage *t = hle_draw_tex_find(tex->id);
    if (t && !(t->format == tex->format && t->width == tex->width && t->height == tex->height &&
               t->levels == tex->levels && t->layers == tex->faces && t->depth == depth &&
               t->ring == (tex->flags & HLE_TEX_RING)))
        retire_record(t), t = nullptr;
    if (!t) {
        for (uint32_t i = 0; i < HLE_TEX_IMAGES && !t; i++)
            if (!g_ti.tex[i].id)
                t = &g_ti.tex[i];
        uint32_t slot = t ? hle_draw_slot_take() : 0;
        if (!t || !slot) {
            static std::atomic<uint32_t> s_logged;
            if (nc_log_cap(&s_logged, 8))
                hle_log(k_tag, "texture %u (%ux%u fmt 0x%x): not created, %s full (sampled white)", tex->id,
                        tex->width, tex->height, tex->format, t ? "bindless slots" : "texture table");
            return;
        }
        *t = HleTexImage{};
        t->id = tex->id;
        t->format = tex->format;
        t->width = tex->width;
        t->height = tex->height;
        t->depth = depth;
        t->levels = tex->levels;
        t->layers = tex->faces;
        t->is_3d = depth > 1;
        t->vk_format = f.format;
        g_ti.gen++;
        if (!make_image(t, f)) {
            static std::atomic<uint32_t> s_logged;
            if (nc_log_cap(&s_logged, 8))
                hle_log(k_tag, "texture %u (%ux%u fmt 0x%x): image not created (sampled white)", tex->id,
                        tex->width, tex->height, tex->format);
            if (g_ti.nfree_slot < HLE_TEX_SLOTS)
                g_ti.free_slot[g_ti.nfree_slot++] = slot;
            *t = HleTexImage{};
            return;
        }
        t->slot = slot;
        t->linear = fi->flags & HLE_FMT_LINEAR;
        t->ring = tex->flags & HLE_TEX_RING;
        write_tex_slot(t);
        g_dr.tex_gen++;
        g_ti.made++;
    }
    upload(tex, t);
}

void hle_draw_tex_counts(uint64_t *made, uint64_t *uploads, uint64_t *retired, uint32_t *pending)
{
    std::lock_guard<std::mutex> lock(g_ti_counts);
    *made = g_ti.made;
    *uploads = g_ti.uploads;
    *retired = g_ti.retired;
    *pending = g_ti.nretire;
}
