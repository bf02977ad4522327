// Draws that read what they draw into, and surfaces sampled as textures: frame-buffer-fetch needs,
// sampled-surface preparation, target snapshots and the slots of sampled surfaces.
#include "hw/xbox/hle/vk/render/draw_fb.h"
#include "hw/xbox/hle/vk/device/devmem.h"
#include "hw/xbox/hle/vk/diag/draw_dbg.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "hw/xbox/hle/vk/diag/draw_psframe.h"
#include "hw/xbox/hle/vk/device/quirks.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/core/log.h"

#include <atomic>
#include <cstring>

// Chooses how a draw gets pixels that earlier draws rendered: as an input attachment of the open
// pass, as a copy of the target, or through the surface's own view in a descriptor slot. The tests
// that take a draw only read the draw state and the surface table, while the preparation and copy
// functions record transitions and copies, which Vulkan forbids inside a pass, so they must run
// before the pass is open. A copy is noted in g_fb, where the slot look-up finds it, and it stays
// current until hle_draw_snap_end. Slot 0 means that nothing was found.
static const char *const k_tag = "Morvo-hle-back";
static const char *const k_drawlog = "Morvo-hle-drawlog";

// Draw-state slots read here.
#define ST_TEX_MODES 54u      // 5 bits per stage: the combiner's texture mode
#define ST_DEPTH_FUNC 57u
#define ST_DEPTH_MASK 64u
#define ST_POLY_OFFSET_FILL 81u
#define ST_DEPTH_TEST 143u
#define ST_BLEND_ON 59u
#define ST_BLEND_SRC 62u
#define ST_BLEND_DST 63u
#define ST_BLEND_EQ 74u
#define ST_POINT_SPRITES 118u
#define ST_FF_ENABLE 178u     // + 32 per stage: fixed-function stage enable word
#define ST_COMBINERS 313u

// One image serves every target of the same format, size and kind, and each new copy overwrites
// the one before. Entries are not removed, so nsnap only grows, up to HLE_SNAPS.
struct HleSnap {
    uint32_t vk_format, width, height;
    uint32_t kind;            // 0 plain, 1 R8 target, 2 colour without alpha, 3 R8G8 target, 4 depth
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    // Starts at 0, VK_IMAGE_LAYOUT_UNDEFINED, so the first barrier may discard the contents; after
    // each copy it is the read-only layout.
    uint32_t layout;
    uint32_t slot;
};

// Looked up by id and kind together: a surface sampled in two channel orders holds two entries
// with a slot each, so the two do not keep rewriting one slot.
struct HleSampled {
    uint32_t id;
    uint32_t kind;            // 0 the plain views, 1..3 a channel-order view, 4 the image's own alpha
    VkImageView view, view2;
    // The surface's view generation when the slot was written. Comparing it as well as the handles
    // catches a view that was remade and happened to get the same handle value.
    uint64_t gen;
    uint32_t slot;
};

uint32_t g_hle_zeq;

// Touched on the render thread only, hence no lock. The initializer is positional: the two current
// indices must start at -1 because 0 is a valid snapshot, so a field added before zsnap_cur has to
// be added there too.
static struct {
    HleSnap snap[HLE_SNAPS];
    uint32_t nsnap;
    int32_t snap_cur;         // the snapshot the current draw samples, -1 none
    uint32_t snap_rt;         // the surface it copies
    int32_t zsnap_cur;        // the snapshot of the depth target the current draw samples, -1 none
    uint32_t zsnap_ds;        // that depth target
    HleSampled sampled[HLE_SAMPLED_SURFS];
    uint32_t nsampled;
    uint8_t rt_seen[8192 / 8];   // surface ids already logged by the slot look-up
    uint32_t rt_told;
} g_fb = {{}, 0, -1, 0, -1};

static uint32_t tex_mode(uint32_t stage)
{
    // Stage 2, for example, is read from bits 10 to 14.
    return (g_dr.state.s[ST_TEX_MODES] >> (5 * stage)) & 31;
}

// Whether combiner stage `stage` reads its texture.
static bool stage_samples(uint32_t stage)
{
    // Only these four modes count as not reading; any other value counts as reading, which at
    // worst costs a copy that was not needed.
    uint32_t m = tex_mode(stage);
    return m != 0 && m != 4 && m != 5 && m != 17;
}

static bool colour_surface(uint32_t id)
{
    // Exactly the colour aspect bit; a depth or depth-stencil surface, and an id without a
    // surface, give false.
    HleSurf *s = hle_surf_get(id);
    return s && s->aspect == 1;
}

// --- Frame-buffer-fetch needs

bool hle_draw_covers_once(const HleDrawCmd *draw)
{
    // Judged by the vertex count alone, with at most one primitive or one quad accepted. The limit
    // matters because a target copy is made before the draw and barriers stand between draws, so a
    // second layer within the same draw could miss the first.
    switch (draw->topology) {
    case 0: return draw->count <= 1;                            // points
    case 1: case 2: return draw->count <= 2;                    // lines
    case 3: return draw->count <= (draw->quads ? 6u : 3u);      // triangles, a quad's two
    case 4: case 5: case 6: return draw->count <= 4;            // strip, fan, flat quad
    default: return false;
    }
}

// X1A7R8G8B8 and 16-bit targets' blends go to the shader only for a draw that cannot overlap itself.
static bool x_blend(const HleDrawCmd *draw)
{
    return hle_draw_covers_once(draw) && hle_pipe_key_x_blend(g_dr.state.s);
}

static bool blend16(const HleDrawCmd *draw, const HleSurf *t)
{
    return hle_draw_covers_once(draw) && hle_pipe_key_blend16(g_dr.state.s, t->vk_format);
}

// Returns 16 when the shader does the blending and needs the target, else a mask of the texture
// stages bound to the target: stages 0 and 2 give 5. The blend case is decided first and leaves
// the stages out of the result. 0 means no fetch, which is also the answer without a target, the
// device feature or valid state.
uint32_t hle_draw_fb_stages(const HleDrawCmd *draw, uint32_t target)
{
    if (!target || !g_hvk.caps.fbfetch || !g_dr.state_valid)
        return 0;
    const uint32_t *s = g_dr.state.s;
    const HleSurf *t = hle_surf_get(target);
    if ((s[ST_BLEND_ON] && (s[ST_BLEND_EQ] == 0xF005 || s[ST_BLEND_EQ] == 0xF006) && s[ST_BLEND_SRC] == 1 &&
         s[ST_BLEND_DST] == 1) || x_blend(draw) || (t && blend16(draw, t)))
        return colour_surface(target) ? 16 : 0;
    uint32_t mask = 0;
    if (s[ST_COMBINERS]) {
        // Only modes 1 and 2 are served by the fetch. A stage in another reading mode is left out
        // here, and hle_draw_snap_needed then asks for a copy.
        for (uint32_t i = 0; i < 4; i++)
            if (draw->textures[i] == target && (tex_mode(i) == 1 || tex_mode(i) == 2))
                mask |= 1u << i;
    } else {
        // Fixed-function stages form a chain that ends at the first one with an enable word below
        // 2, so a target bound beyond it is not counted. With point sprites on, only stage 3 is
        // looked at.
        for (uint32_t i = s[ST_POINT_SPRITES] ? 3 : 0; i < 4; i++) {
            if (s[ST_FF_ENABLE + 32 * i] < 2)
                break;
            if (draw->textures[i] == target)
                mask |= 1u << i;
        }
    }
    return mask && colour_surface(target) ? mask : 0;
}

// Returns 64 for a 16-bit depth target, 32 for a 24-bit one and 0 when the draw does not qualify
// or the format is another. Both values lie clear of those hle_draw_fb_stages returns.
uint32_t hle_draw_zeq(const HleDrawCmd *draw, uint32_t ds)
{
    if (!ds || !g_hvk.caps.fbfetch || !g_dr.state_valid || !(g_hle_quirks.load() & HLE_Q_EQ_DEPTH_STEP) ||
        hle_draw_debug()->eqtol_off || hle_draw_debug()->zeq_off)
        return 0;
    const uint32_t *s = g_dr.state.s;
    // Depth writes must be off, so the draw cannot change the depth values it is tested against.
    // Points and lines, topologies 0 to 2, are left out.
    if (!s[ST_DEPTH_TEST] || s[ST_DEPTH_MASK] || s[ST_DEPTH_FUNC] != 0x202 || s[ST_POLY_OFFSET_FILL] ||
        draw->topology < 3)
        return 0;
    HleSurf *z = hle_surf_get(ds);
    if (!z || z->def.parent || !(z->aspect & 2))
        return 0;
    switch (z->vk_format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D16_UNORM_S8_UINT: return 64;
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D24_UNORM_S8_UINT: return 32;
    default: return 0;
    }
}

// --- Frame-buffer binding

void hle_draw_fb_bind(VkCommandBuffer cmd, HleSurf *colour, HleSurf *depth, VkImageView depth_read,
                      bool depth_written)
{
    const VolkDeviceTable &t = g_hvk.table;
    // What the pass drew so far reaches this draw's fragment shader, pixel by pixel.
    VkMemoryBarrier2 mb[2];
    uint32_t n = 0;
    if (colour)
        mb[n++] = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_INPUT_ATTACHMENT_READ_BIT};
    // Depth needs a barrier only if the pass has written it; otherwise there is no write to wait
    // for.
    if (depth_read && depth_written)
        mb[n++] = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr,
                   VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                   VK_ACCESS_2_INPUT_ATTACHMENT_READ_BIT};
    if (n && !g_hle_fbbar_off) {
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        // Each fragment reads only its own pixel, so a dependency by region is enough, and a
        // tiling GPU can keep the pass in tile memory.
        di.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
        di.memoryBarrierCount = n;
        di.pMemoryBarriers = mb;
        t.vkCmdPipelineBarrier2(cmd, &di);
    }
    // The descriptor must name the layout the image is really in: multi-level images stay in the
    // general layout, others are in their tracked one.
    uint32_t colour_layout = colour ? (colour->multi ? (uint32_t)VK_IMAGE_LAYOUT_GENERAL : colour->layout) : 0;
    VkDescriptorImageInfo ii[2] = {
        {VK_NULL_HANDLE, colour ? colour->view : VK_NULL_HANDLE, (VkImageLayout)colour_layout},
        {VK_NULL_HANDLE, depth_read, (VkImageLayout)(depth ? depth->layout : 0)},
    };
    VkWriteDescriptorSet w[2];
    uint32_t nw = 0;
    // Binding 0 is colour and binding 1 is depth. An absent view gets no write, so w is packed and
    // its index can differ from the binding: with depth alone, w[0] has dstBinding 1.
    for (uint32_t b = 0; b < 2; b++) {
        if (!ii[b].imageView)
            continue;
        w[nw] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[nw].dstBinding = b;
        w[nw].descriptorCount = 1;
        w[nw].descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
        w[nw].pImageInfo = &ii[b];
        nw++;
    }
    if (!nw)
        return;
    if (g_dr.fb_pooled) {
        HleFbCache &c = g_dr.fb_cache;
        // The set is reused while both views and both layouts are unchanged. Any change takes a
        // new set from the frame's pool instead of updating the old one, which draws already
        // recorded still refer to.
        if (!c.set || c.colour != ii[0].imageView || c.depth != ii[1].imageView ||
            c.colour_layout != (uint32_t)ii[0].imageLayout || c.depth_layout != (uint32_t)ii[1].imageLayout) {
            VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            ai.descriptorPool = g_dr.fb_pools[g_dr.frame];
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = &g_dr.set2_layout;
            VkDescriptorSet set = VK_NULL_HANDLE;
            if (t.vkAllocateDescriptorSets(g_hvk.device, &ai, &set) != VK_SUCCESS) {
                static uint8_t s_told;
                if (!s_told) {
                    s_told = 1;
                    hle_log(k_tag, "fbfetch: a command buffer's %u sets are used up: its later draws keep the last "
                                   "(logged once)", HLE_FB_SETS);
                }
                // Leaves before the cache is changed, so the set bound earlier stays in force and
                // the next draw tries to allocate again.
                return;
            }
            for (uint32_t i = 0; i < nw; i++)
                w[i].dstSet = set;
            t.vkUpdateDescriptorSets(g_hvk.device, nw, w, 0, nullptr);
            c = {ii[0].imageView, ii[1].imageView, (uint32_t)ii[0].imageLayout, (uint32_t)ii[1].imageLayout, set};
        }
        t.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 2, 1, &c.set, 0, nullptr);
    } else {
        // A push writes straight into the command buffer, so dstSet is ignored and neither pool
        // nor cache is needed.
        t.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_dr.layout, 2, nw, w);
    }
    g_dr.stats.fb_binds++;
}

// --- Preparation of sampled surfaces

// A surface a stage may sample: live, with an image, not a level or face of another.
static HleSurf *sampled_surface(uint32_t id)
{
    HleSurf *s = hle_surf_get(id);
    return s && s->image && !s->def.parent ? s : nullptr;
}

// Tells whether the draw needs a barrier before it can sample its textures. Such a barrier cannot
// go into the open pass, so this test comes first and hle_draw_tex_prep does the recording. All
// four bindings are checked, whether or not the stage reads them.
bool hle_draw_tex_needs_prep(const HleDrawCmd *draw, uint32_t target, uint32_t ds)
{
    HleSurf *t = hle_surf_get(target);
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t id = draw->textures[i];
        HleSurf *s = sampled_surface(id);
        // The depth target stays an attachment: a stage that samples it reads a snapshot.
        if (!s || (id == ds && !s->multi))
            continue;
        if (id == target || s->multi) {
            // Multi-level images stay in the general layout: only unsynchronised writes need a barrier.
            if (s->multi && hle_surf_read_pending(t, id))
                return true;
        } else if (s->layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
            return true;
        }
    }
    return false;
}

// Skips the single-level target and depth target, because they must keep their attachment layouts;
// stages that read those use a fetch or a copy.
void hle_draw_tex_prep(const uint32_t ids[4], uint32_t target, uint32_t ds, VkCommandBuffer cmd)
{
    for (uint32_t i = 0; i < 4; i++) {
        HleSurf *s = sampled_surface(ids[i]);
        if (!s || ((ids[i] == target || ids[i] == ds) && !s->multi))
            continue;
        // Layout 0 is undefined: the image has no contents yet. This is only logged, and the
        // transition below still makes it legal to sample.
        if (!s->layout) {
            static std::atomic<uint32_t> s_logged;
            if (nc_log_cap(&s_logged, 16))
                hle_log(k_tag,
                        "surface %u (fmt 0x%x %ux%u pa %08x) sampled before anything rendered into it (stage %u, "
                        "target %u; first 16 logged)",
                        s->id, s->def.format, s->def.width, s->def.height, s->def.addr, i, target);
        }
        hle_surf_transition(cmd, s, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
}

// --- Snapshots

static uint32_t snap_kind(const HleSurf *t)
{
    // The order decides: every surface that is not pure colour is kind 4 whatever its format, and
    // the missing-alpha test comes before the R8G8 one.
    if (t->aspect != 1)
        return 4;
    if (t->vk_format == VK_FORMAT_R8_UNORM)
        return 1;
    if (hle_surf_x_alpha(t))
        return 2;
    return t->vk_format == VK_FORMAT_R8G8_UNORM ? 3 : 0;
}

// A signed blend equation, or an X1A7R8G8B8 or 16-bit target's blend, without frame-buffer fetch: the
// shader reads a copy of the target.
static bool blend_copy(const HleDrawCmd *draw, const HleSurf *t)
{
    const uint32_t *s = g_dr.state.s;
    uint32_t kind = snap_kind(t);
    // With the fetch available, hle_draw_fb_stages covers shader blending, so no copy is made for
    // it.
    if (g_hvk.caps.fbfetch)
        return false;
    // The first case that applies decides alone. Kinds 1 and 3 are refused throughout because
    // their copies are viewed with rearranged channels, not as the target stores them.
    if (x_blend(draw))
        return kind == 0;
    if (blend16(draw, t))
        return kind == 0 || kind == 2;
    return s[ST_BLEND_ON] && (s[ST_BLEND_EQ] == 0xF005 || s[ST_BLEND_EQ] == 0xF006) && (kind == 0 || kind == 2);
}

// True when the draw must read a copy of its colour target. Multi-level images are excluded
// because they can be sampled in the general layout while bound, and levels of another surface
// have no copy path here.
bool hle_draw_snap_needed(const HleDrawCmd *draw, uint32_t target)
{
    if (!target || !g_dr.state_valid)
        return false;
    HleSurf *t = hle_surf_get(target);
    if (!t || t->aspect != 1 || !t->image || t->multi || t->def.parent)
        return false;
    if (blend_copy(draw, t))
        return true;
    if (!g_dr.state.s[ST_COMBINERS])
        return false;
    uint32_t counting = 0;
    for (uint32_t i = 0; i < 4; i++)
        if (draw->textures[i] == target && stage_samples(i))
            counting |= 1u << i;
    // A copy is made only for stages the fetch does not serve. With stage 0 in mode 1 and stage 3
    // in mode 6 both on the target, counting is 9, the fetch takes 1, and the remaining 8 asks for
    // a copy. If the fetch returns 16 for blending, every counted stage remains.
    return (counting & ~hle_draw_fb_stages(draw, target)) != 0;
}

// The depth counterpart, for combiner draws only. It has no fetch to subtract, so one reading
// stage bound to the depth target is enough.
bool hle_draw_zsnap_needed(const HleDrawCmd *draw, uint32_t ds)
{
    if (!ds || !g_dr.state_valid || !g_dr.state.s[ST_COMBINERS])
        return false;
    bool sampled = false;
    for (uint32_t i = 0; i < 4; i++)
        sampled |= draw->textures[i] == ds && stage_samples(i);
    HleSurf *z = sampled ? hle_surf_get(ds) : nullptr;
    return z && z->aspect != 1 && z->image && !z->multi && !z->def.parent;
}

// Destroys at once, without waiting for the GPU, so it suits only a snapshot no command buffer has
// used. The handle checks let it clean up after any failed step of snap_make.
static void snap_destroy(HleSnap *n)
{
    const VolkDeviceTable &t = g_hvk.table;
    if (n->view)
        t.vkDestroyImageView(g_hvk.device, n->view, nullptr);
    if (n->image)
        t.vkDestroyImage(g_hvk.device, n->image, nullptr);
    if (n->memory)
        t.vkFreeMemory(g_hvk.device, n->memory, nullptr);
}

// A new snapshot image for the target's format, size and kind, written into a slot of its own.
static int32_t snap_make(const HleSurf *t, uint32_t kind)
{
    if (g_fb.nsnap >= HLE_SNAPS)
        return -1;
    // Taken before any Vulkan object is made, so running out of slots leaves nothing to undo. Slot
    // 0 is the failure value.
    uint32_t slot = hle_draw_slot_take();
    if (!slot)
        return -1;
    const VolkDeviceTable &tb = g_hvk.table;
    VkDevice d = g_hvk.device;
    HleSnap n{t->vk_format, t->width, t->height, kind};
    n.slot = slot;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = (VkFormat)t->vk_format;
    ci.extent = {t->width, t->height, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    bool ok = hle_vk_check(tb.vkCreateImage(d, &ci, nullptr, &n.image), "vkCreateImage (target copy)");
    ok = ok && hle_devmem_image(tb, n.image, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HLE_DEVMEM_NONE, "target copy",
                                &n.memory);
    if (ok) {
        VkComponentSwizzle R = VK_COMPONENT_SWIZZLE_R, G = VK_COMPONENT_SWIZZLE_G, I = VK_COMPONENT_SWIZZLE_IDENTITY,
                           ONE = VK_COMPONENT_SWIZZLE_ONE;
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = n.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ci.format;
        // The copy keeps the target's raw format, and the view supplies what a texture read
        // expects: R8 repeats red with alpha one, a target without alpha reads one, and R8G8 reads
        // as R, G, R, G.
        vi.components = kind == 1 ? VkComponentMapping{R, R, R, ONE}
                        : kind == 2 ? VkComponentMapping{I, I, I, ONE}
                        : kind == 3 ? VkComponentMapping{R, G, R, G}
                                    : VkComponentMapping{I, I, I, I};
        // A sampled view may name only one of depth and stencil, so a combined format is viewed
        // through its depth.
        vi.subresourceRange = {kind == 4 ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT
                                         : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT,
                               0, 1, 0, 1};
        ok = hle_vk_check(tb.vkCreateImageView(d, &vi, nullptr, &n.view), "vkCreateImageView (target copy)");
    }
    if (!ok) {
        hle_log(k_tag, "target copy %ux%u fmt %d: no image", t->width, t->height, (int)t->vk_format);
        snap_destroy(&n);
        hle_draw_retire(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, slot);
        return -1;
    }
    // Written once for the life of the snapshot: later copies change the image's contents, not its
    // view or its read-only layout.
    hle_draw_write_slot(slot, n.view, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    hle_log(k_tag, "target copy %u: %ux%u fmt %d (slot %u)", g_fb.nsnap, n.width, n.height, (int)n.vk_format, slot);
    g_fb.snap[g_fb.nsnap] = n;
    return (int32_t)g_fb.nsnap++;
}

// A copy of the target (colour, or the depth of a depth target) made now; its index, or -1.
static int32_t snap_take(VkCommandBuffer cmd, HleSurf *target)
{
    uint32_t kind = snap_kind(target);
    int32_t cur = -1;
    // The kind is part of the match, so a colour copy and a depth copy taken for the same draw can
    // never land in one image.
    for (uint32_t i = 0; i < g_fb.nsnap && cur < 0; i++) {
        const HleSnap &n = g_fb.snap[i];
        if (n.vk_format == target->vk_format && n.width == target->width && n.height == target->height &&
            n.kind == kind)
            cur = (int32_t)i;
    }
    if (cur < 0)
        cur = snap_make(target, kind);
    if (cur < 0)
        return -1;
    HleSnap &n = g_fb.snap[cur];
    hle_surf_transition(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The barriers use the target's full aspect, since depth and stencil of a combined image
    // change layout together, while the copy region below takes depth alone.
    hle_img_barrier(cmd, n.image, target->aspect, n.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {kind == 4 ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT
                                                     : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT,
                                           0, 0, 1};
    c.extent = {n.width, n.height, 1};
    g_hvk.table.vkCmdCopyImage(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, n.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    hle_img_barrier(cmd, n.image, target->aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    n.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return cur;
}

// Makes the copy current for the next draw. On failure snap_cur is -1, and a single-level target
// bound as a texture then gets slot 0.
void hle_draw_snap(VkCommandBuffer cmd, HleSurf *target)
{
    g_fb.snap_cur = snap_take(cmd, target);
    g_fb.snap_rt = target->id;
}

void hle_draw_zsnap(VkCommandBuffer cmd, HleSurf *depth)
{
    g_fb.zsnap_cur = snap_take(cmd, depth);
    g_fb.zsnap_ds = depth->id;
}

// The current copy may have been made for a texture stage only, so the blend condition is tested
// again before its slot is handed out for blending; otherwise 0.
uint32_t hle_draw_snap_blend_slot(const HleDrawCmd *draw, uint32_t rt)
{
    HleSurf *t = hle_surf_get(rt);
    if (g_fb.snap_cur < 0 || g_fb.snap_rt != rt || !t || !g_dr.state_valid || !blend_copy(draw, t))
        return 0;
    return g_fb.snap[g_fb.snap_cur].slot;
}

// Must follow the draw that used the copies: a later draw into the same target would otherwise
// sample pixels that are out of date. The images stay for reuse.
void hle_draw_snap_end()
{
    g_fb.snap_cur = g_fb.zsnap_cur = -1;
}

// --- Slots of sampled surfaces

static uint32_t surface_flags(const HleDrawCmd *draw, uint32_t stage, const HleSurf *s)
{
    if (!((draw->stage_flags >> (32 + stage)) & 1))
        return 0;
    // Bit stage marks the surface, and bit 8 + stage is added for a scale of 2 or more: stage 2 at
    // scale 2 gives 4 + 1024 = 1028.
    return 1u << stage | (s->scale >= 2 ? 256u << stage : 0);
}

static void log_rt_tex(uint32_t id, const HleSurf *s, uint32_t slot, uint32_t rt)
{
    // Logs each id once and at most 64 in all. The 8192 limit is the size of the bitmap, where id
    // 13 is bit 5 of byte 1.
    if (!id || id >= 8192 || (g_fb.rt_seen[id >> 3] >> (id & 7) & 1) || g_fb.rt_told >= 64)
        return;
    g_fb.rt_seen[id >> 3] |= (uint8_t)(1u << (id & 7));
    g_fb.rt_told++;
    hle_log(k_drawlog, "rt-tex id=%u surf=%d img=%d layout=%d slot=%u fmt=%d %ux%u rt=%u", id, s ? 1 : 0,
            s && s->image ? 1 : 0, s ? (int)s->layout : 0, slot, s ? (int)s->vk_format : 0, s ? s->def.width : 0,
            s ? s->def.height : 0, rt);
}

// The views a stage samples a surface through, and their layout. A stage whose texture format orders
// the bytes of a 32-bit target differently (order 1..3) reads it through a channel-order view; one with
// alpha over a target without reads the target's X bits through its own view.
static void stage_views(HleSurf *s, uint32_t order, bool xalpha, HleSampled *e, uint32_t *layout)
{
    *e = {s->id, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0};
    *layout = s->multi ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // If no view exists for this order, the code falls through to the plain views and the entry
    // keeps kind 0.
    if (order)
        if (VkImageView v = hle_surf_order_view(s, order)) {
            *e = {s->id, order, v, VK_NULL_HANDLE, s->order_gen, 0};
            return;
        }
    // Kind 4 keeps this unswizzled view in a slot apart from the plain one, where the same surface
    // reads alpha as one.
    if (xalpha && !order && !s->multi && s->view && hle_surf_x_alpha(s)) {
        *e = {s->id, 4, s->view, VK_NULL_HANDLE, s->view_gen, 0};
        return;
    }
    // These formats need views with channels remapped for sampling, or of a single aspect; other
    // single-level surfaces are sampled through their attachment view.
    bool special = s->aspect != 1 || s->vk_format == VK_FORMAT_R8_UNORM || s->vk_format == VK_FORMAT_R8G8_UNORM ||
                   s->vk_format == VK_FORMAT_R16_UNORM || hle_surf_x_alpha(s);
    if (s->multi || special)
        hle_surf_sample_views(s, &e->view, &e->view2);
    else
        e->view = s->view;
    e->gen = s->view_gen;
}

// Tries the current copies first, then the surface's live view, and returns 0 if neither can be
// used. The bits for the stage are added to flags, which the caller must have initialised.
uint32_t hle_draw_surface_slot(const HleDrawCmd *draw, uint32_t stage, uint32_t rt, uint32_t *flags)
{
    uint32_t id = draw->textures[stage & 3];
    HleSurf *s = hle_surf_get(id);
    if (s)
        hle_surf_read(s);
    bool usable = s && s->image && !s->def.parent && (id != rt || s->multi);
    if (id && id == rt && g_fb.snap_cur >= 0 && s && g_fb.snap_rt == rt) {
        *flags |= surface_flags(draw, stage, s);
        return g_fb.snap[g_fb.snap_cur].slot;
    }
    if (id && g_fb.zsnap_cur >= 0 && s && g_fb.zsnap_ds == id) {
        *flags |= surface_flags(draw, stage, s);
        return g_fb.snap[g_fb.zsnap_cur].slot;
    }
    uint32_t slot = 0;
    // A single-level surface must already be in the read-only layout, which hle_draw_tex_prep
    // arranges; it cannot be changed here with the pass open.
    if (usable && (s->multi || s->layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) {
        HleSampled want;
        uint32_t layout;
        // Two order bits per stage lie in bits 0 to 7 and one alpha bit per stage in bits 8 to 11.
        // For stage 1, 0x208 gives order 2 and alpha 1.
        stage_views(s, (draw->channel_orders >> (2 * (stage & 3))) & 3, (draw->channel_orders >> (8 + (stage & 3))) & 1,
                    &want, &layout);
        HleSampled *e = nullptr;
        for (uint32_t i = 0; i < g_fb.nsampled && !e; i++)
            if (g_fb.sampled[i].id == id && g_fb.sampled[i].kind == want.kind)
                e = &g_fb.sampled[i];
        // The table grows only once a slot has been obtained, so every entry owns a valid one.
        if (!e && g_fb.nsampled < HLE_SAMPLED_SURFS && want.view) {
            want.slot = hle_draw_slot_take();
            if (want.slot) {
                e = &g_fb.sampled[g_fb.nsampled++];
                *e = want;
                hle_draw_write_slot(e->slot, e->view, e->view2, VK_NULL_HANDLE, layout);
            }
        } else if (e && want.view && (e->view != want.view || e->view2 != want.view2 || e->gen != want.gen)) {
            e->view = want.view;
            e->view2 = want.view2;
            e->gen = want.gen;
            hle_draw_write_slot(e->slot, e->view, e->view2, VK_NULL_HANDLE, layout);
        }
        slot = e ? e->slot : 0;
        *flags |= surface_flags(draw, stage, s);
    }
    if (id && !slot && id != rt) {
        // A stage that names a texture and samples white: the placeholder stands in for it. (A stage left
        // on the target that no combiner reads gets no copy of it, which is no fault.)
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 8))
            hle_log(k_tag,
                    "surface %u sampled white at stage %u: %s (layout %d, %u sampled, target %u; first 8 logged)", id,
                    stage & 3,
                    !s ? "no such surface" : !s->image ? "no image" : s->def.parent ? "a level of another"
                    : !s->multi && s->layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL ? "not readable"
                    : g_fb.nsampled >= HLE_SAMPLED_SURFS ? "sampled-surface table full" : "no free slot",
                    s ? (int)s->layout : -1, g_fb.nsampled, rt);
    }
    log_rt_tex(id, s, slot, rt);
    return slot;
}

void hle_draw_surface_forget(uint32_t id)
{
    // Removes the entries of every kind for this id. The last entry moves into the gap, so i stays
    // put and the moved entry is examined next.
    for (uint32_t i = 0; i < g_fb.nsampled;) {
        if (g_fb.sampled[i].id != id) {
            i++;
            continue;
        }
        // The slot shows white until the GPU is past the draws recorded with it, then goes back.
        hle_draw_write_slot(g_fb.sampled[i].slot, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0);
        hle_draw_retire(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, g_fb.sampled[i].slot);
        g_fb.sampled[i] = g_fb.sampled[--g_fb.nsampled];
    }
}
