/*
 * Keeps a fixed table of surface records looked up by guest id, and makes the Vulkan images and
 * views behind them on demand. A define just fills a record; hle_surf_ensure later creates its
 * image, or, for a record with a parent, a view of one level and face of the parent's image, and
 * hle_surf_transition records the layout changes and barriers. Records, views and scratch images
 * that recorded commands may use are parked, given a timeline value by hle_surf_stamp_parked at
 * the submit, and destroyed or recycled once that value has completed. The state is one static
 * struct without a lock, so calls must not overlap.
 */
#include "hw/xbox/hle/vk/render/surf.h"
#include "hw/xbox/hle/tex/zconv.h"
#include "hw/xbox/hle/vk/render/back.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/render/timeline.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <atomic>
#include <cstring>

static const char *const k_tag = "Morvo-hle-back";

// Multiplier from guest size to stored size. It is read when a record is made, so a later change
// leaves existing records at the scale they have.
uint32_t g_hle_rscale = 1;

// A replaced view that recorded commands may still refer to. An entry whose view is null is free.
struct HleRetired {
    VkImageView view;
    uint64_t value;   // HLE_SURF_PARKED until the next submit stamps it
};

// A transfer image kept for reuse by exact format and size. An entry whose image is null is free.
struct HleScratch {
    VkImage image;
    VkDeviceMemory memory;
    uint32_t vk_format, width, height;
    uint64_t last_use;   // timeline value of the last submit that used it; HLE_SURF_PARKED until stamped
};

static struct {
    HleSurf surf[HLE_SURFS];
    uint16_t hint[HLE_SURF_HINT_IDS + 1];   // 1 + slot of the record with the id, 0 none
    uint32_t miss[HLE_SURF_HINT_IDS + 1];   // g_surf_gen when a look-up of the id last failed
    uint32_t gen;                           // bumped when a define makes a fresh record
    HleRetired retired[HLE_SURF_RETIRED];
    uint32_t rec_gen;                       // bumped when a command recording begins
    // With rec_gen, lets destroy_record notice a surface that the recording in progress has used.
    uint8_t rec_open;
    // A new number is drawn for each surface view made, so a changed generation tells a holder of
    // the old handle to fetch it again.
    uint64_t view_gen;
    uint64_t write_seq;
    HleScratch scratch[HLE_SURF_SCRATCH];
} g_s;

void hle_surf_init()
{
    memset(&g_s, 0, sizeof g_s);
    // The zeroed miss entries hold 0, so gen must start elsewhere: at 0 every hinted id would
    // count as already looked up and missing, and no scan would run.
    g_s.gen = 1;
}

// Finds the live record of an id that is not yet due for destruction. Ids up to HLE_SURF_HINT_IDS
// remember the slot or the failure; larger ones scan the table on each call. Id 0 means no
// surface.
static HleSurf *lookup(uint32_t id)
{
    if (!id)
        return nullptr;
    if (id <= HLE_SURF_HINT_IDS) {
        if (g_s.hint[id])
            return &g_s.surf[g_s.hint[id] - 1];
        // A failure stays true until a new record appears, so one bump of gen in hle_surf_define
        // expires all remembered misses at once.
        if (g_s.miss[id] == g_s.gen)
            return nullptr;
    }
    for (uint32_t i = 0; i < HLE_SURFS; i++) {
        HleSurf *s = &g_s.surf[i];
        // A redefined id can have two live records until the old one is reaped; the zero
        // destroy_at picks the current one.
        if (s->live && s->id == id && s->destroy_at == 0) {
            if (id <= HLE_SURF_HINT_IDS)
                g_s.hint[id] = (uint16_t)(i + 1);
            return s;
        }
    }
    if (id <= HLE_SURF_HINT_IDS)
        g_s.miss[id] = g_s.gen;
    return nullptr;
}

// Clears the hint only when it names this very slot. If an id moved from slot 3 to slot 5, its
// hint is 6; reaping slot 3 compares 4 with 6 and leaves the new record reachable.
static void drop_hint(HleSurf *s)
{
    if (s->id <= HLE_SURF_HINT_IDS && g_s.hint[s->id] == (uint16_t)(s - g_s.surf + 1))
        g_s.hint[s->id] = 0;
}

HleSurf *hle_surf_get(uint32_t id)
{
    return lookup(id);
}

// Counts occupied slots, including records that still wait for their destruction.
uint32_t hle_surf_live()
{
    uint32_t n = 0;
    for (const HleSurf &s : g_s.surf)
        n += s.live;
    return n;
}

// A vk of 0 marks a format that cannot be rendered. The aspect is 1 for colour, 2 for depth, 6 for
// depth with stencil; bytes is the guest's texel size, which can differ from the Vulkan format's.
struct HleFmtRow {
    uint32_t vk, aspect, bytes;
};

static HleFmtRow fmt_row(uint32_t code)
{
    switch (code) {
    case 0: case 19: return {VK_FORMAT_R8_UNORM, 1, 1};
    case 2: case 3: case 16: case 28: return {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, 2};
    case 5: case 17: return {VK_FORMAT_R5G6B5_UNORM_PACK16, 1, 2};
    case 6: case 7: case 18: case 30: return {VK_FORMAT_B8G8R8A8_UNORM, 1, 4};
    case 23: case 40: return {VK_FORMAT_R8G8_UNORM, 1, 2};
    // Without D24S8 on the device the depth is held as 32-bit float, so code that reads the planes
    // must ask hle_surf_zstore and not the guest format.
    case 42: case 46:
        return {g_hvk.caps.d24s8 ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT, 6, 4};
    case 43: case 47: return {VK_FORMAT_D32_SFLOAT_S8_UINT, 6, 4};
    case 44: case 48: return {VK_FORMAT_D16_UNORM, 2, 2};
    case 45: case 49: return {VK_FORMAT_D32_SFLOAT, 2, 2};
    // Rendering to R16 is optional in Vulkan, so the device is asked; without it the format
    // becomes 0 and hle_surf_ensure refuses the surface.
    case 50: case 53: {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(g_hvk.physical, VK_FORMAT_R16_UNORM, &p);
        bool ok = p.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
        return {ok ? (uint32_t)VK_FORMAT_R16_UNORM : 0u, 1, 2};
    }
    default: return {0, 1, 0};
    }
}

static bool is_depth_code(uint32_t code)
{
    return code >= 42 && code <= 49;
}

// Number of mip levels from size down to 1: 640 halves through 320, 160, 80, 40, 20, 10, 5 and 2
// to 1, which gives 10. A size of 0 gives 1.
static uint32_t full_chain(uint32_t size)
{
    uint32_t n = 1;
    while (size > 1) {
        size >>= 1;
        n++;
    }
    return n;
}

static void destroy_record(HleSurf *s);

// Returns the record for the definition without creating any Vulkan object. A definition of the
// same shape keeps the old record with its image and scale; a different one parks the old record
// and takes a free slot. Null when no slot is free, by which time a differing old record is
// already parked.
HleSurf *hle_surf_define(const HleSurfaceDef *def)
{
    HleSurf *old = lookup(def->id);
    if (old) {
        const HleSurfaceDef &o = old->def;
        // These fields decide what the image looks like; others, such as the address or pitch, may
        // change while the picture stays.
        if (o.format == def->format && o.width == def->width && o.height == def->height && o.parent == def->parent &&
            o.levels == def->levels && o.faces == def->faces && o.level == def->level && o.face == def->face) {
            // An aux of 0 in the new definition leaves the earlier value standing instead of
            // clearing it.
            uint32_t aux = old->def.aux;
            old->def = *def;
            if (!def->aux)
                old->def.aux = aux;
            return old;
        }
        // Commands already recorded may use the old image, so it waits for the next submit's
        // value; dropping the hint lets the id resolve to the new record.
        old->destroy_at = HLE_SURF_PARKED;
        drop_hint(old);
    }
    HleSurf *s = nullptr;
    // A parked record stays live and holds its slot until reaped, so rapid redefinitions use up
    // slots.
    for (HleSurf &r : g_s.surf)
        if (!r.live) {
            s = &r;
            break;
        }
    if (!s) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 4)) {
            uint32_t parked = 0;
            for (const HleSurf &r : g_s.surf)
                parked += r.destroy_at != 0;
            hle_log(k_tag, "surface table full (%u; %u to destroy):%s", HLE_SURFS, parked, "");
        }
        return nullptr;
    }
    // Zeroing leaves the image null and the layout 0, which is how hle_surf_ensure knows there is
    // something to create.
    memset(s, 0, sizeof *s);
    s->live = 1;
    s->id = def->id;
    // Expires remembered misses. No hint is set here; the next look-up finds the slot by scanning
    // and stores it.
    g_s.gen++;
    s->def = *def;
    HleFmtRow f = fmt_row(def->format);
    s->vk_format = f.vk;
    s->aspect = f.aspect;
    s->texel_bytes = f.bytes;
    if (!f.vk)
        hle_log(k_tag, "surface %u: format 0x%x not renderable", def->id, def->format);
    // Small plain colour surfaces stay at guest size. With a scale of 2, a 128x128 one with no
    // aux, pitch, parent, extra levels or faces is stored as 128x128, while a 129x64 one becomes
    // 258x128.
    uint32_t big = def->width > def->height ? def->width : def->height;
    bool scaled = def->aux || def->pitch || def->parent || def->levels >= 2 || def->faces >= 2 ||
                  is_depth_code(def->format) || big > 128;
    s->scale = scaled ? g_hle_rscale : 1;
    if (s->scale != g_hle_rscale) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 16))
            hle_log(k_tag, "surface %u: %ux%u fmt 0x%x at guest resolution", def->id, def->width, def->height,
                    def->format);
    }
    // Sizes from the guest: kept in 64 bits until the device's limits have been checked (ensure).
    uint64_t w = (uint64_t)def->width * s->scale, h = (uint64_t)def->height * s->scale;
    // Clamping keeps an oversized product from wrapping to a small one that would pass
    // fits_device: 0x80000001 times 2 would wrap to 2, but is held at 0xFFFFFFFF and refused.
    s->width = w > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)w;
    s->height = h > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)h;
    if (def->parent) {
        // A view shares its parent's image, so it takes the multi path in hle_surf_transition,
        // where the layout and pending writes are kept on the parent.
        s->multi = 1;
        s->levels = s->layers = 1;
    } else {
        s->multi = def->levels >= 2 || def->faces >= 2;
        if (s->multi) {
            // The level count is bounded by the chain of the guest size, not the scaled one: a
            // 64x32 texture that asks for 10 levels gets 7.
            uint32_t chain = full_chain(big);
            if (chain > 16)
                chain = 16;
            uint32_t want = def->levels ? def->levels : 1;
            s->levels = want < chain ? want : chain;
            // Vulkan requires cube-compatible images to be square, so six faces of another shape
            // fall back to one layer, and views of faces above 0 then fail in hle_surf_ensure.
            s->layers = (def->faces == 6 && def->width == def->height) ? 6 : 1;
        } else {
            s->levels = s->layers = 1;
        }
    }
    if (s->multi) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 48))
            hle_log(k_tag, "surface %u: %s %ux%u fmt 0x%x levels %u faces %u (parent %u level %u face %u)", def->id,
                    def->parent ? "view" : "texture", def->width, def->height, def->format, def->levels, def->faces,
                    def->parent, def->level, def->face);
    }
    return s;
}

// The guest's size against the device's limits, before anything is made.
static bool fits_device(const HleSurf *s)
{
    const VkPhysicalDeviceLimits &l = g_hvk.props.limits;
    // Zero sizes are refused too, since Vulkan does not accept an empty extent, and the level
    // count may not exceed the chain of the stored size.
    return s->width && s->height && s->width <= l.maxImageDimension2D && s->height <= l.maxImageDimension2D &&
           s->layers <= l.maxImageArrayLayers && s->levels <= full_chain(s->width > s->height ? s->width : s->height);
}

// Values other than 1 and 2 select both planes; fmt_row uses 6 for that.
static VkImageAspectFlags vk_aspect(uint32_t a)
{
    return a == 1 ? VK_IMAGE_ASPECT_COLOR_BIT
                  : a == 2 ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
}

// Makes sure the surface has its image and view, and returns true at once when they exist. On
// failure the handles made on the way are released, so a later call can try again. Call it before
// hle_surf_transition, which uses the image unchecked for single surfaces.
bool hle_surf_ensure(HleSurf *s)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    if (!s)
        return false;
    if (s->def.parent) {
        HleSurf *p = lookup(s->def.parent);
        // The parent must be a multi-level or multi-face surface and not itself a view, so the
        // recursion goes one step deep.
        if (!p || !p->multi || p->def.parent || !hle_surf_ensure(p) || s->def.level >= p->levels ||
            s->def.face >= p->layers)
            return false;
        // The view stays valid as long as the parent has the same image. When the parent was
        // redefined, the old view is retired, not destroyed, because recorded commands may refer
        // to it.
        if (s->view && s->view_parent_image == p->image)
            return true;
        if (s->view)
            hle_surf_retire_view(s->view);
        s->view = VK_NULL_HANDLE;
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = p->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = (VkFormat)p->vk_format;
        vi.subresourceRange = {vk_aspect(p->aspect), s->def.level, 1, s->def.face, 1};
        if (!hle_vk_check(t.vkCreateImageView(d, &vi, nullptr, &s->view), "vkCreateImageView (surface)")) {
            s->view = VK_NULL_HANDLE;
            return false;
        }
        // The image is borrowed: destroy_record frees it through the parent. Format, scale and
        // aspect are copied as well, since the parent's values describe the image really used.
        s->image = p->image;
        s->view_parent_image = p->image;
        s->scale = p->scale;
        s->vk_format = p->vk_format;
        s->aspect = p->aspect;
        s->texel_bytes = p->texel_bytes;
        // Size halves per level with a floor of 1: under a 1280x720 parent, level 3 is 160x90 and
        // level 10 is 1x1.
        uint32_t sh = s->def.level < 32 ? s->def.level : 31;
        s->width = p->width >> sh ? p->width >> sh : 1;
        s->height = p->height >> sh ? p->height >> sh : 1;
        s->view_gen = ++g_s.view_gen;
        return true;
    }
    if (s->image)
        return true;
    if (!s->vk_format)
        return false;
    if (!fits_device(s)) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 16))
            hle_log(k_tag, "surface %u: %ux%u x%u levels %u layers %u exceeds the device: not created", s->id,
                    s->def.width, s->def.height, s->scale, s->levels, s->layers);
        return false;
    }
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Needed for the cube view that hle_surf_sample_views makes over the six layers.
    ci.flags = s->layers == 6 ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = (VkFormat)s->vk_format;
    ci.extent = {s->width, s->height, 1};
    ci.mipLevels = s->levels;
    ci.arrayLayers = s->layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source serves read-backs and blits; transfer destination is also required by the
    // clear in hle_surf_transition.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               (s->aspect == 1 ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) |
               (g_hvk.caps.fbfetch ? VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT : 0);
    VkImage img;
    if (!hle_vk_check(t.vkCreateImage(d, &ci, nullptr, &img), "vkCreateImage (surface)"))
        return false;
    VkDeviceMemory mem;
    if (!hle_devmem_image(t, img, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, "surface", &mem)) {
        t.vkDestroyImage(d, img, nullptr);
        return false;
    }
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ci.format;
    // This view covers level 0 of layer 0, as an attachment needs; other levels and faces are
    // reached through records with a parent.
    vi.subresourceRange = {vk_aspect(s->aspect), 0, 1, 0, 1};
    VkImageView view;
    if (!hle_vk_check(t.vkCreateImageView(d, &vi, nullptr, &view), "vkCreateImageView (surface)")) {
        t.vkFreeMemory(d, mem, nullptr);
        t.vkDestroyImage(d, img, nullptr);
        return false;
    }
    s->image = img;
    s->memory = mem;
    s->view = view;
    s->view_gen = ++g_s.view_gen;
    // Layout 0 is VK_IMAGE_LAYOUT_UNDEFINED; the read-back code takes it to mean that the surface
    // holds no picture yet.
    s->layout = 0;
    s->written_mask = 0;
    s->levels_written = 0;
    return true;
}

// Changes the layout of level 0, layer 0. It waits for writes of all earlier commands, so the
// caller need not know what touched the image last. An old layout of UNDEFINED lets the contents
// be discarded.
void hle_img_barrier(VkCommandBuffer cmd, VkImage image, uint32_t aspect, uint32_t old_layout, uint32_t new_layout)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = (VkImageLayout)old_layout;
    b.newLayout = (VkImageLayout)new_layout;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {vk_aspect(aspect), 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_hvk.table.vkCmdPipelineBarrier2(cmd, &di);
}

// The same wait for a chosen range of levels and layers. With equal from and to it changes no
// layout and just makes earlier writes visible.
static void whole_barrier(VkCommandBuffer cmd, HleSurf *o, uint32_t from, uint32_t to, uint32_t level, uint32_t levels,
                          uint32_t layer, uint32_t layers)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = (VkImageLayout)from;
    b.newLayout = (VkImageLayout)to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = o->image;
    b.subresourceRange = {vk_aspect(o->aspect), level, levels, layer, layers};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_hvk.table.vkCmdPipelineBarrier2(cmd, &di);
}

static bool write_layout(uint32_t l)
{
    return l == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL || l == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL ||
           l == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
}

// Single images track their real layout. Multi images are moved to GENERAL once and stay there, so
// one level can be read while another is written; for them the layout argument just says whether a
// write or a read follows, and written_mask holds the writes no read has waited for.
void hle_surf_transition(VkCommandBuffer cmd, HleSurf *s, uint32_t layout)
{
    // Marks the record as used by the open recording, for the check in destroy_record.
    s->rec_gen = g_s.rec_gen;
    if (!s->multi) {
        // A call that asks for the current layout records no barrier.
        if (layout != s->layout) {
            hle_img_barrier(cmd, s->image, s->aspect, s->layout, layout);
            s->layout = layout;
        }
        return;
    }
    HleSurf *o = s->def.parent ? lookup(s->def.parent) : s;
    if (!o || !o->image)
        return;
    o->rec_gen = g_s.rec_gen;
    // First use: levels the guest has not drawn could still be sampled, so the whole image is
    // cleared, colour to zero and depth to 1.0.
    if (o->layout == 0) {
        whole_barrier(cmd, o, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0, o->levels, 0, o->layers);
        VkImageSubresourceRange r{vk_aspect(o->aspect), 0, o->levels, 0, o->layers};
        if (o->aspect == 1) {
            VkClearColorValue c{};
            g_hvk.table.vkCmdClearColorImage(cmd, o->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
        } else {
            VkClearDepthStencilValue c{1.0f, 0};
            g_hvk.table.vkCmdClearDepthStencilImage(cmd, o->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
        }
        o->layout = VK_IMAGE_LAYOUT_GENERAL;
        // The clear wrote every level and layer, so all bits are pending and the next read waits
        // for it.
        o->written_mask = ~0ull;
    }
    if (write_layout(layout)) {
        uint32_t level = s->def.parent ? s->def.level : 0, face = s->def.parent ? s->def.face : 0;
        // Orders this write after earlier commands that touched the same level and face.
        whole_barrier(cmd, o, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, level, 1, face, 1);
        // One bit per level and face: with 4 levels, level 2 of face 1 is bit 6. Large chains pass
        // 63, as 16 levels and 6 faces make 96 places, so those share the last bit.
        uint32_t bit = level + face * o->levels;
        o->written_mask |= 1ull << (bit < 63 ? bit : 63);
        if (level + 1 > o->levels_written)
            o->levels_written = level + 1;
    } else if (o->written_mask) {
        // One barrier over the whole image settles all pending writes; further reads record
        // nothing until the next write sets a bit.
        whole_barrier(cmd, o, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, 0, o->levels, 0, o->layers);
        o->written_mask = 0;
    }
}

// The sequence is shared by all surfaces, so the record with the larger written_gen was written
// later.
void hle_surf_written(HleSurf *s)
{
    s->written_gen = ++g_s.write_seq;
}

// Goes by the Vulkan format, because the same guest format can be stored differently from device
// to device.
uint8_t hle_surf_zstore(const HleSurf *s)
{
    switch (s->vk_format) {
    case VK_FORMAT_D24_UNORM_S8_UINT: return HLE_ZSTORE_D24S8;
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return HLE_ZSTORE_D32FS8;
    case VK_FORMAT_D16_UNORM: return HLE_ZSTORE_D16;
    case VK_FORMAT_D32_SFLOAT: return HLE_ZSTORE_D32F;
    default: return HLE_ZSTORE_NONE;
    }
}

// Fills both regions and returns how many to use. The stencil plane follows the depth plane
// directly: at 640x480 with 4 depth bytes it starts 1228800 bytes after offset. A row length left
// at 0 means tightly packed rows.
uint32_t hle_surf_zplanes(const HleSurf *s, uint64_t offset, VkBufferImageCopy out[2])
{
    uint8_t store = hle_surf_zstore(s);
    out[0] = {};
    out[0].bufferOffset = offset;
    out[0].imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    out[0].imageExtent = {s->width, s->height, 1};
    out[1] = out[0];
    out[1].bufferOffset = offset + (uint64_t)s->width * s->height * hle_zstore_bytes(store);
    out[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    return hle_zstore_stencil(store) ? 2 : 1;
}

void hle_surf_read(HleSurf *s)
{
    // Swaps are counted from 1 here, which leaves 0 in read_swap to mean not read yet.
    uint64_t frame = hle_back_swap_count() + 1;
    // Tests read_swap before it is updated below, so a surface is reported at its first read of
    // the frame and not at later ones.
    if (s->skip_swap == frame && s->read_swap != frame) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 8))
            hle_log(k_tag, "surface %u (%08x %ux%u) read in a frame that left out a draw on it while its pipeline "
                           "was built (first 8 logged)", s->id, s->def.addr, s->def.width, s->def.height);
    }
    s->read_swap = frame;
}

// True when the last noted read fell in the given frame or a later one; false for null or a
// surface not read yet.
bool hle_surf_read_since(const HleSurf *s, uint64_t frame)
{
    return s && s->read_swap && s->read_swap >= frame;
}

// Raising rec_gen makes the marks of earlier recordings stale without a walk over the table.
void hle_surf_rec_begin()
{
    g_s.rec_gen++;
    g_s.rec_open = 1;
}

void hle_surf_rec_end()
{
    g_s.rec_open = 0;
}

// Takes over a view the caller is replacing and destroys it once the GPU is done with it. Null is
// ignored; the caller must clear or overwrite its own handle.
void hle_surf_retire_view(VkImageView view)
{
    if (!view)
        return;
    for (HleRetired &r : g_s.retired)
        if (!r.view) {
            r = {view, HLE_SURF_PARKED};
            return;
        }
    // No room: the open recording may use the view, so it goes to the GPU before the wait.
    hle_back_flush_idle();
    g_hvk.table.vkDestroyImageView(g_hvk.device, view, nullptr);
}

void hle_surf_destroy_after(uint32_t id, uint64_t value)
{
    HleSurf *s = lookup(id);
    if (!s)
        return;
    // A destroy_at of 0 means not scheduled, so a value of 0 becomes 1 and the record still gets
    // reaped.
    s->destroy_at = value ? value : 1;
    drop_hint(s);
}

// Gives parked records, views and scratch images the value of the submit that carries the
// recording they were used in. Until then they have no completion to wait for, and hle_surf_reap
// passes them over.
void hle_surf_stamp_parked(uint64_t value)
{
    for (HleSurf &s : g_s.surf)
        if (s.live && s.destroy_at == HLE_SURF_PARKED)
            s.destroy_at = value;
    for (HleRetired &r : g_s.retired)
        if (r.view && r.value == HLE_SURF_PARKED)
            r.value = value;
    for (HleScratch &k : g_s.scratch)
        if (k.image && k.last_use == HLE_SURF_PARKED)
            k.last_use = value;
}

// Destroys the record's Vulkan objects immediately, so the GPU must have finished with them. Image
// and memory are freed only by a record without a parent.
static void destroy_record(HleSurf *s)
{
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    drop_hint(s);
    if (s->image && g_s.rec_open && s->rec_gen == g_s.rec_gen) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 8))
            hle_log(k_tag, "BUG: destroying surface %u used by the open recording", s->id);
    }
    if (s->view)
        t.vkDestroyImageView(d, s->view, nullptr);
    for (VkImageView v : {s->sample_view, s->sample_cube, s->order_view, s->depth_view, s->depth_view2})
        if (v)
            t.vkDestroyImageView(d, v, nullptr);
    if (!s->def.parent && s->image) {
        // Other records may hold views into this image. Those views go before the image does, and
        // the cleared handles make hle_surf_ensure build new ones against the parent's next image.
        if (s->multi)
            for (HleSurf &v : g_s.surf)
                if (v.live && v.def.parent && v.image == s->image) {
                    for (VkImageView w : {v.view, v.depth_view, v.depth_view2})
                        if (w)
                            t.vkDestroyImageView(d, w, nullptr);
                    v.view = v.depth_view = v.depth_view2 = VK_NULL_HANDLE;
                    v.image = VK_NULL_HANDLE;
                    v.view_parent_image = VK_NULL_HANDLE;
                }
        t.vkDestroyImage(d, s->image, nullptr);
        t.vkFreeMemory(d, s->memory, nullptr);
    }
    // Zeroing also clears live, which frees the slot for hle_surf_define.
    memset(s, 0, sizeof *s);
}

// Destroys what was stamped with a value up to completed. Scratch images are left alone;
// hle_surf_scratch recycles them by itself.
void hle_surf_reap(uint64_t completed)
{
    for (HleSurf &s : g_s.surf)
        if (s.live && s.destroy_at && s.destroy_at != HLE_SURF_PARKED && s.destroy_at <= completed)
            destroy_record(&s);
    for (HleRetired &r : g_s.retired)
        if (r.view && r.value != HLE_SURF_PARKED && r.value <= completed) {
            g_hvk.table.vkDestroyImageView(g_hvk.device, r.view, nullptr);
            r = {};
        }
}

// Empties the table whatever the destroy values say, which is allowed because the GPU is idle
// after the flush.
void hle_surf_destroy_all()
{
    // The open recording references these images: it goes to the GPU before the wait.
    hle_back_flush_idle();
    for (HleScratch &k : g_s.scratch)
        if (k.image) {
            g_hvk.table.vkDestroyImage(g_hvk.device, k.image, nullptr);
            g_hvk.table.vkFreeMemory(g_hvk.device, k.memory, nullptr);
            k = {};
        }
    for (HleSurf &s : g_s.surf)
        if (s.live)
            destroy_record(&s);
    for (HleRetired &r : g_s.retired)
        if (r.view) {
            g_hvk.table.vkDestroyImageView(g_hvk.device, r.view, nullptr);
            r = {};
        }
    memset(g_s.hint, 0, sizeof g_s.hint);
    // Lets ids remembered as missing be scanned for again.
    g_s.gen++;
}

// Colour formats whose stored alpha is not to be read: views made for sampling give one in its
// place.
bool hle_surf_x_alpha(const HleSurf *s)
{
    uint32_t f = s->def.format;
    return s->aspect == 1 && (f == 3 || f == 7 || f == 28 || f == 30);
}

// Bit width of the guest's floating-point depth, or 0 when its format is not one of those.
uint32_t hle_surf_zfloat_bits(const HleSurf *s)
{
    uint32_t f = s->def.format;
    return f == 43 || f == 47 ? 24 : f == 45 || f == 49 ? 16 : 0;
}

// Tells whether target has writes awaiting a barrier in places other than the one id refers to. A
// single image never sets written_mask, so it answers false once it has a layout.
bool hle_surf_read_pending(HleSurf *target, uint32_t id)
{
    // All bits set stands for an unknown state, used when there is no target or it has no layout
    // yet.
    uint64_t pending = ~0ull;
    if (target && target->layout) {
        pending = target->written_mask;
        if (!pending)
            return false;
    }
    HleSurf *s = lookup(id);
    if (!s || !s->multi)
        return true;
    if (target && s->def.parent && s->image == target->image) {
        // The place id stands for is left out. With 4 levels and bits 1 and 2 pending, a view of
        // level 1 leaves bit 2 and gives true; with bit 1 alone it gives false.
        uint32_t bit = s->def.level + s->def.face * (target->levels ? target->levels : 1);
        return (pending & ~(1ull << (bit < 63 ? bit : 63))) != 0;
    }
    if (s == target)
        return (pending & ~1ull) != 0;
    return true;
}

void hle_surf_sample_views(HleSurf *s, VkImageView *view2d, VkImageView *cube)
{
    *view2d = *cube = VK_NULL_HANDLE;
    if (!s->image || s->def.parent)
        return;
    // The view stops at the highest level written so far, at least 1 and at most the image's
    // count, so sampling does not reach levels that hold just the clear.
    uint32_t n = s->levels_written > 1 ? s->levels_written : 1;
    n = n < s->levels ? n : s->levels;
    if (n == s->sample_levels && s->sample_view) {
        *view2d = s->sample_view;
        *cube = s->sample_cube;
        return;
    }
    // The level count has changed or there is no view yet; recorded commands may use the old pair,
    // so it is retired.
    hle_surf_retire_view(s->sample_view);
    hle_surf_retire_view(s->sample_cube);
    s->sample_view = s->sample_cube = VK_NULL_HANDLE;
    s->sample_levels = 0;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = s->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = (VkFormat)s->vk_format;
    VkComponentSwizzle R = VK_COMPONENT_SWIZZLE_R, G = VK_COMPONENT_SWIZZLE_G, I = VK_COMPONENT_SWIZZLE_IDENTITY,
                       ONE = VK_COMPONENT_SWIZZLE_ONE;
    // One-channel images spread red over the three colours with alpha one; two-channel images put
    // the first in red and blue, the second in green and alpha.
    if (s->vk_format == VK_FORMAT_R8_UNORM || s->vk_format == VK_FORMAT_R16_UNORM)
        vi.components = {R, R, R, ONE};
    else if (s->vk_format == VK_FORMAT_R8G8_UNORM)
        vi.components = {R, G, R, G};
    else if (hle_surf_x_alpha(s))
        vi.components = {I, I, I, ONE};
    // A sampled view may select just one of depth and stencil, so depth is taken for all
    // non-colour surfaces.
    vi.subresourceRange = {s->aspect == 1 ? (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT
                                          : (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT,
                           0, n, 0, 1};
    const VolkDeviceTable &t = g_hvk.table;
    if (!hle_vk_check(t.vkCreateImageView(g_hvk.device, &vi, nullptr, &s->sample_view), "vkCreateImageView (sample)")) {
        s->sample_view = VK_NULL_HANDLE;
        return;
    }
    if (s->layers == 6) {
        vi.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
        vi.subresourceRange.layerCount = 6;
        // A failed cube view is not fatal: the 2D view is still returned, with a null cube.
        if (!hle_vk_check(t.vkCreateImageView(g_hvk.device, &vi, nullptr, &s->sample_cube), "vkCreateImageView (cube)"))
            s->sample_cube = VK_NULL_HANDLE;
    }
    s->sample_levels = n;
    s->view_gen = ++g_s.view_gen;
    *view2d = s->sample_view;
    *cube = s->sample_cube;
}

// A view of a B8G8R8A8 surface with its bytes read in another order, chosen by row. Row 0 is the
// image's natural order and needs no such view. Null for other formats, records with a parent or a
// surface without an image.
VkImageView hle_surf_order_view(HleSurf *s, uint32_t row)
{
    if (row < 1 || row > 3 || !s->image || s->def.parent || s->aspect != 1 || s->vk_format != VK_FORMAT_B8G8R8A8_UNORM)
        return VK_NULL_HANDLE;
    uint32_t n = s->levels_written > 1 ? s->levels_written : 1;
    n = n < s->levels ? n : s->levels;
    // One order view is kept per surface, so asking for another row or level count retires the
    // present one.
    if (s->order_view && s->order_row == row && s->order_levels == n)
        return s->order_view;
    hle_surf_retire_view(s->order_view);
    s->order_view = VK_NULL_HANDLE;
    // The image byte each component reads, by row; byte 0 is B, 1 G, 2 R, 3 A.
    static const uint8_t k_byte[16] = {2, 1, 0, 3, 0, 1, 2, 3, 1, 2, 3, 0, 3, 2, 1, 0};
    static const VkComponentSwizzle k_chan[4] = {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G,
                                                 VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_A};
    VkComponentSwizzle c[4];
    for (uint32_t i = 0; i < 4; i++) {
        // For row 1 the first component reads entry 4, which is byte 0, so red comes from the B
        // channel.
        uint8_t b = k_byte[4 * row + i];
        c[i] = b == 3 && hle_surf_x_alpha(s) ? VK_COMPONENT_SWIZZLE_ONE : k_chan[b];
    }
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = s->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = (VkFormat)s->vk_format;
    vi.components = {c[0], c[1], c[2], c[3]};
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, n, 0, 1};
    if (!hle_vk_check(g_hvk.table.vkCreateImageView(g_hvk.device, &vi, nullptr, &s->order_view),
                      "vkCreateImageView (order)")) {
        s->order_view = VK_NULL_HANDLE;
        return VK_NULL_HANDLE;
    }
    s->order_row = row;
    s->order_levels = n;
    s->order_gen = ++g_s.view_gen;
    return s->order_view;
}

// Hands out an image of exactly this format and size, reused where possible, or null. It can be
// the same one that earlier commands still use, so the caller must begin with a barrier;
// scaled_down does so from UNDEFINED, which also drops the old contents.
VkImage hle_surf_scratch(uint32_t vk_format, uint32_t width, uint32_t height)
{
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(g_hvk.physical, (VkFormat)vk_format, &fp);
    // The surface and its scratch share a format, so that format must work as both ends of the
    // blit.
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    if ((fp.optimalTilingFeatures & need) != need || !width || !height)
        return VK_NULL_HANDLE;
    HleScratch *free_entry = nullptr, *oldest = nullptr;
    for (HleScratch &k : g_s.scratch) {
        if (k.image && k.vk_format == vk_format && k.width == width && k.height == height) {
            // The caller is about to record into it, so it counts as busy until the next submit
            // stamps it.
            k.last_use = HLE_SURF_PARKED;
            return k.image;
        }
        if (!k.image && !free_entry)
            free_entry = &k;
        if (k.image && (!oldest || k.last_use < oldest->last_use))
            oldest = &k;
    }
    const VolkDeviceTable &t = g_hvk.table;
    VkDevice d = g_hvk.device;
    if (!free_entry) {
        // Every entry holds another size: the one used longest ago gives way once the GPU is past it, so
        // a title that reads back many sizes keeps getting images.
        if (!oldest || oldest->last_use == HLE_SURF_PARKED || oldest->last_use > hle_tl_completed())
            return VK_NULL_HANDLE;
        // The entry is zeroed after this, so if a creation below fails it is simply free for the
        // next request.
        t.vkDestroyImage(d, oldest->image, nullptr);
        t.vkFreeMemory(d, oldest->memory, nullptr);
        *oldest = {};
        free_entry = oldest;
    }
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = (VkFormat)vk_format;
    ci.extent = {width, height, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage img;
    if (!hle_vk_check(t.vkCreateImage(d, &ci, nullptr, &img), "vkCreateImage (scratch)"))
        return VK_NULL_HANDLE;
    VkDeviceMemory mem;
    if (!hle_devmem_image(t, img, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, "scratch", &mem)) {
        t.vkDestroyImage(d, img, nullptr);
        return VK_NULL_HANDLE;
    }
    *free_entry = {img, mem, vk_format, width, height, HLE_SURF_PARKED};
    return img;
}
