/*
 * Lets code that calls Vulkan 1.3 entry points run on drivers without dynamic rendering or
 * synchronization2, by replacing entries of the volk device table. hle_compat_install keeps the
 * table as loaded in R, and the emulations call the driver through it. Dynamic rendering becomes
 * cached render passes and framebuffers: creating a view records its format, beginning to render
 * looks up or makes both objects from 64-byte keys, and destroying a view drops the framebuffers
 * that hold it. Those tables share g_c.lock, while barriers, submits, blits and copies are
 * converted on the stack.
 */
#include "hw/xbox/hle/vk/device/compat.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "native/compat/glib.h"
#include "native/core/le.h"
#include "native/core/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

using namespace ncg;

static const char *const k_tag = "Morvo-hle-back";

#define BATCH 16        // barriers and regions converted per call, on the stack
#define MAX_SUBMITS 4   // submits of one emulated vkQueueSubmit2
#define MAX_PER 8       // waits, command buffers and signals of one emulated submit

// The views and uses tables keep plain integers in their pointer slots, so a lookup that finds
// nothing reads as 0: no known format, or no framebuffer.
static struct {
    uint8_t installed;
    pthread_mutex_t lock;       // guards the four tables
    GHashTable *views;          // image view -> format
    GHashTable *passes;         // 64-byte key (owned) -> VkRenderPass
    GHashTable *fbs;            // 64-byte key (owned) -> VkFramebuffer
    GHashTable *uses;           // image view -> cached framebuffers holding it
    uint64_t passes_made;
    uint64_t fbs_made;
} g_c;

static VolkDeviceTable R;   // the table as first loaded: the emulations call the real entries through it

// FNV-1a over the whole key. Unused bytes count here and in key_equal, so each key must start
// zeroed or equal states would miss the cache.
static guint key_hash(gconstpointer p)
{
    const uint8_t *b = (const uint8_t *)p;
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < HLE_COMPAT_KEY; i++)
        h = (h ^ b[i]) * 16777619u;
    return h;
}

static gboolean key_equal(gconstpointer a, gconstpointer b)
{
    return memcmp(a, b, HLE_COMPAT_KEY) == 0;
}

// Callers build their keys on the stack, while the tables release theirs with g_free, so an insert
// needs its own heap copy.
static gpointer key_copy(const uint8_t *key)
{
    uint8_t *k = (uint8_t *)g_malloc(HLE_COMPAT_KEY);
    memcpy(k, key, HLE_COMPAT_KEY);
    return k;
}

// memcpy keeps these accesses valid on a byte array, which promises no alignment for wider types.
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
static uint64_t get64(const uint8_t *p) { uint64_t v; memcpy(&v, p, 8); return v; }

static bool has_stencil(uint32_t f)
{
    return f == VK_FORMAT_S8_UINT || f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT ||
           f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// The render pass of a key, made on first use; mutex held.
static VkRenderPass pass_get(const uint8_t *key)
{
    // Key layout: the colour count at byte 0, four 12-byte colour slots from byte 4 (format,
    // layout, load op, store op, two spare bytes), then the depth-stencil format at 52, its layout
    // at 56 and its four ops at 60 to 63. The last colour slot starts at 4 + 36 = 40 and ends
    // where the depth format begins.
    VkRenderPass rp = (VkRenderPass)g_hash_table_lookup(g_c.passes, key);
    if (rp)
        return rp;
    VkAttachmentDescription att[5];
    VkAttachmentReference refs[4], dref;
    uint32_t n_att = 0, n_col = nc_rd32(key);
    for (uint32_t i = 0; i < n_col && i < 4; i++) {
        const uint8_t *s = key + 4 + 12 * i;
        if (!nc_rd32(s)) {
            // An empty slot keeps its place in refs, so shader output i still reaches colour i,
            // while att is packed. With colours 0 and 2 bound, refs holds 0, unused, 1, and depth
            // becomes attachment 2.
            refs[i] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
            continue;
        }
        VkImageLayout layout = (VkImageLayout)nc_rd32(s + 4);
        // Initial, subpass and final layout are the same, so the pass changes no layout; the image
        // must already be in it when rendering begins.
        att[n_att] = {0, (VkFormat)nc_rd32(s), VK_SAMPLE_COUNT_1_BIT, (VkAttachmentLoadOp)s[8], (VkAttachmentStoreOp)s[9],
                      VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, layout, layout};
        refs[i] = {n_att++, layout};
    }
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = n_col < 4 ? n_col : 4;
    sub.pColorAttachments = refs;
    if (nc_rd32(key + 52)) {
        VkImageLayout layout = (VkImageLayout)nc_rd32(key + 56);
        const uint8_t *o = key + 60;
        att[n_att] = {0, (VkFormat)nc_rd32(key + 52), VK_SAMPLE_COUNT_1_BIT, (VkAttachmentLoadOp)o[0],
                      (VkAttachmentStoreOp)o[1], (VkAttachmentLoadOp)o[2], (VkAttachmentStoreOp)o[3], layout, layout};
        dref = {n_att++, layout};
        sub.pDepthStencilAttachment = &dref;
    }
    VkRenderPassCreateInfo ci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    ci.attachmentCount = n_att;
    ci.pAttachments = att;
    ci.subpassCount = 1;
    ci.pSubpasses = &sub;
    // A failure caches nothing, so the next request with this key tries again.
    if (!hle_vk_check(R.vkCreateRenderPass(g_hvk.device, &ci, nullptr, &rp), "vkCreateRenderPass (compat)"))
        return VK_NULL_HANDLE;
    g_hash_table_insert(g_c.passes, key_copy(key), (gpointer)rp);
    g_c.passes_made++;
    return rp;
}

// Needs the lock held and a view made through c_create_view: an unknown view gives 0, which
// pass_get takes for an empty slot.
static uint32_t view_format(VkImageView v)
{
    return (uint32_t)(uintptr_t)g_hash_table_lookup(g_c.views, (gconstpointer)v);
}

// Starts an emulated rendering in three steps: describe the attachments in a pass key, find or
// make the framebuffer for that pass and those views, then record the begin. Clears and views are
// packed in the order in which pass_get numbers attachments, bound colours first and depth-stencil
// last, so one index fits the pass, the framebuffer and the clear list.
static void VKAPI_CALL c_begin_rendering(VkCommandBuffer cb, const VkRenderingInfo *ri)
{
    if (ri->flags || ri->viewMask || ri->colorAttachmentCount > 4) {
        static std::atomic<uint32_t> s_logged;
        if (nc_log_cap(&s_logged, 1))
            hle_log(k_tag, "compat: rendering flags %x, view mask %x, %u colours not emulated", ri->flags,
                    ri->viewMask, ri->colorAttachmentCount);
    }
    uint8_t key[HLE_COMPAT_KEY] = {};
    VkClearValue clears[5];
    VkImageView views[5];
    uint32_t n = 0, n_col = ri->colorAttachmentCount < 4 ? ri->colorAttachmentCount : 4;
    // Held until the framebuffer is found or cached, so that c_destroy_view cannot change the
    // tables between the lookups.
    pthread_mutex_lock(&g_c.lock);
    put32(key, n_col);
    for (uint32_t i = 0; i < n_col; i++) {
        const VkRenderingAttachmentInfo &a = ri->pColorAttachments[i];
        if (!a.imageView)
            continue;
        uint8_t *s = key + 4 + 12 * i;
        put32(s, view_format(a.imageView));
        put32(s + 4, a.imageLayout);
        s[8] = (uint8_t)a.loadOp;
        s[9] = (uint8_t)a.storeOp;
        clears[n] = a.clearValue;
        views[n++] = a.imageView;
    }
    const VkRenderingAttachmentInfo *d = ri->pDepthAttachment, *st = ri->pStencilAttachment;
    // A render pass has a single depth-stencil attachment, so one view stands for both aspects;
    // the depth view is taken when both are given.
    const VkRenderingAttachmentInfo *ds = (d && d->imageView) ? d : (st && st->imageView) ? st : nullptr;
    if (ds) {
        uint32_t fmt = view_format(ds->imageView);
        put32(key + 52, fmt);
        put32(key + 56, ds->imageLayout);
        uint8_t *o = key + 60;
        // An aspect that is not bound keeps ops of 0, which are LOAD and STORE in Vulkan, so its
        // contents are preserved.
        if (d && d->imageView) {
            o[0] = (uint8_t)d->loadOp;
            o[1] = (uint8_t)d->storeOp;
        }
        if (st && st->imageView) {
            o[2] = (uint8_t)st->loadOp;
            o[3] = (uint8_t)st->storeOp;
        }
        // Ops of an aspect the format lacks are forced to one value; otherwise states that differ
        // only in those meaningless ops would each get their own pass.
        if (fmt == VK_FORMAT_S8_UINT) {
            o[0] = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            o[1] = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        } else if (!has_stencil(fmt)) {
            o[2] = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            o[3] = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        }
        // Depth and stencil arrive as two attachments with separate clear values and are merged
        // into the one the pass takes.
        clears[n].depthStencil.depth = (d && d->imageView) ? d->clearValue.depthStencil.depth : 0.0f;
        clears[n].depthStencil.stencil = (st && st->imageView) ? st->clearValue.depthStencil.stencil : 0;
        views[n++] = ds->imageView;
    }
    VkRenderPass rp = pass_get(key);
    if (!rp) {
        pthread_mutex_unlock(&g_c.lock);
        return;
    }
    // Framebuffer key layout: the pass handle at byte 0, up to five views from byte 8, which end
    // at 8 + 5 * 8 = 48, then view count, width, height and layers.
    uint8_t fkey[HLE_COMPAT_KEY] = {};
    put64(fkey, (uint64_t)rp);
    for (uint32_t i = 0; i < n; i++)
        put64(fkey + 8 + 8 * i, (uint64_t)views[i]);
    // The framebuffer must reach the far edge of the render area: an offset of 16 with a width of
    // 640 needs 656. Vulkan allows no zero dimension, hence the minimum of 1 below.
    uint32_t w = ri->renderArea.offset.x + ri->renderArea.extent.width;
    uint32_t h = ri->renderArea.offset.y + ri->renderArea.extent.height;
    put32(fkey + 48, n);
    put32(fkey + 52, w ? w : 1);
    put32(fkey + 56, h ? h : 1);
    put32(fkey + 60, ri->layerCount ? ri->layerCount : 1);
    VkFramebuffer fb = (VkFramebuffer)g_hash_table_lookup(g_c.fbs, fkey);
    if (!fb) {
        VkFramebufferCreateInfo fci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fci.renderPass = rp;
        fci.attachmentCount = n;
        fci.pAttachments = views;
        fci.width = nc_rd32(fkey + 52);
        fci.height = nc_rd32(fkey + 56);
        fci.layers = nc_rd32(fkey + 60);
        if (!hle_vk_check(R.vkCreateFramebuffer(g_hvk.device, &fci, nullptr, &fb), "vkCreateFramebuffer (compat)")) {
            pthread_mutex_unlock(&g_c.lock);
            return;
        }
        g_hash_table_insert(g_c.fbs, key_copy(fkey), (gpointer)fb);
        // Counts the cached framebuffers per view; c_destroy_view relies on this to skip its
        // sweep, so an insert into fbs must always raise the counts.
        for (uint32_t i = 0; i < n; i++) {
            uintptr_t u = (uintptr_t)g_hash_table_lookup(g_c.uses, (gconstpointer)views[i]);
            g_hash_table_insert(g_c.uses, (gpointer)views[i], (gpointer)(u + 1));
        }
        g_c.fbs_made++;
    }
    pthread_mutex_unlock(&g_c.lock);
    VkRenderPassBeginInfo bi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    bi.renderPass = rp;
    bi.framebuffer = fb;
    bi.renderArea = ri->renderArea;
    bi.clearValueCount = n;
    bi.pClearValues = clears;
    R.vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
}

static void VKAPI_CALL c_end_rendering(VkCommandBuffer cb)
{
    R.vkCmdEndRenderPass(cb);
}

// Gives each pipeline that was described by attachment formats a render pass from the cache.
// Vulkan accepts a pipeline in any compatible pass, and load ops, store ops and layouts do not
// affect compatibility, so fixed values serve here although c_begin_rendering may use a different
// pass object.
static VkResult VKAPI_CALL c_create_pipelines(VkDevice dev, VkPipelineCache cache, uint32_t count,
                                              const VkGraphicsPipelineCreateInfo *infos,
                                              const VkAllocationCallbacks *alloc, VkPipeline *out)
{
    if (count > 8)
        return R.vkCreateGraphicsPipelines(dev, cache, count, infos, alloc, out);
    VkGraphicsPipelineCreateInfo copy[8];
    memcpy(copy, infos, count * sizeof *infos);
    for (uint32_t i = 0; i < count; i++) {
        // The rendering info is recognised only at the head of the pNext chain, so callers must
        // put it first.
        const VkPipelineRenderingCreateInfo *pr = (const VkPipelineRenderingCreateInfo *)copy[i].pNext;
        if (copy[i].renderPass || !pr || pr->sType != VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO)
            continue;
        uint8_t key[HLE_COMPAT_KEY] = {};
        uint32_t n_col = pr->colorAttachmentCount < 4 ? pr->colorAttachmentCount : 4;
        put32(key, n_col);
        for (uint32_t c = 0; c < n_col; c++) {
            uint8_t *s = key + 4 + 12 * c;
            put32(s, pr->pColorAttachmentFormats[c]);
            put32(s + 4, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            s[8] = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            s[9] = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        }
        uint32_t dfmt = pr->depthAttachmentFormat ? pr->depthAttachmentFormat : pr->stencilAttachmentFormat;
        if (dfmt) {
            put32(key + 52, dfmt);
            put32(key + 56, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
            key[60] = key[62] = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            key[61] = key[63] = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        }
        pthread_mutex_lock(&g_c.lock);
        copy[i].renderPass = pass_get(key);
        pthread_mutex_unlock(&g_c.lock);
        copy[i].subpass = 0;
        // Unlinks the rendering info, which a driver without dynamic rendering does not know, and
        // keeps the rest of the chain. The change is made in the copy, so the caller's structures
        // stay as they were.
        copy[i].pNext = pr->pNext;
    }
    return R.vkCreateGraphicsPipelines(dev, cache, count, copy, alloc, out);
}

static VkResult VKAPI_CALL c_create_view(VkDevice dev, const VkImageViewCreateInfo *ci,
                                         const VkAllocationCallbacks *alloc, VkImageView *out)
{
    VkResult r = R.vkCreateImageView(dev, ci, alloc, out);
    if (r == VK_SUCCESS) {
        pthread_mutex_lock(&g_c.lock);
        // A rendering attachment names a view but not its format, which a render pass needs, so it
        // is remembered here.
        g_hash_table_insert(g_c.views, (gpointer)*out, (gpointer)(uintptr_t)ci->format);
        pthread_mutex_unlock(&g_c.lock);
    }
    return r;
}

// One batch of framebuffers to drop. Keys are gathered first and removed later because GLib
// forbids changing a table while g_hash_table_foreach walks it.
struct HleFbDrop {
    VkImageView view;
    uint8_t keys[64][HLE_COMPAT_KEY];   // copies: the table may move its own keys while entries go
    uint32_t n;
};

static void collect_fb(gpointer key, gpointer, gpointer user)
{
    HleFbDrop *d = (HleFbDrop *)user;
    const uint8_t *k = (const uint8_t *)key;
    uint32_t n = nc_rd32(k + 48);
    for (uint32_t i = 0; i < n && i < 5; i++)
        if (get64(k + 8 + 8 * i) == (uint64_t)d->view && d->n < 64) {
            // Returning at the first match lists a framebuffer once even if it holds the view
            // twice. Matches beyond 64 wait for the next sweep.
            memcpy(d->keys[d->n++], k, HLE_COMPAT_KEY);
            return;
        }
}

static void VKAPI_CALL c_destroy_view(VkDevice dev, VkImageView view, const VkAllocationCallbacks *alloc)
{
    pthread_mutex_lock(&g_c.lock);
    // Removed before the driver destroys the view: afterwards the same handle may be given to a
    // new view, and a late removal would delete that view's format.
    g_hash_table_remove(g_c.views, (gconstpointer)view);
    if (view && g_hash_table_lookup(g_c.uses, (gconstpointer)view)) {
        // A view can sit in more framebuffers than one sweep collects: sweep until none is left.
        for (;;) {
            static HleFbDrop d;   // mutex held; too large for a deep stack
            d.view = view;
            d.n = 0;
            g_hash_table_foreach(g_c.fbs, collect_fb, &d);
            // Each sweep removes what it collected, so the loop ends: 100 framebuffers go as 64,
            // then 36, and the third sweep finds none.
            if (!d.n)
                break;
            for (uint32_t i = 0; i < d.n; i++) {
                const uint8_t *key = d.keys[i];
                VkFramebuffer fb = (VkFramebuffer)g_hash_table_lookup(g_c.fbs, key);
                R.vkDestroyFramebuffer(dev, fb, nullptr);
                // Lowers the count of each view in the framebuffer, not just the one being
                // destroyed. If colour X and depth Y share it, dropping X must also take one from
                // Y, or Y would later be swept for nothing.
                for (uint32_t v = 0; v < nc_rd32(key + 48) && v < 5; v++) {
                    gconstpointer vp = (gconstpointer)get64(key + 8 + 8 * v);
                    uintptr_t u = (uintptr_t)g_hash_table_lookup(g_c.uses, vp);
                    if (u <= 1)
                        g_hash_table_remove(g_c.uses, vp);
                    else
                        g_hash_table_insert(g_c.uses, (gpointer)vp, (gpointer)(u - 1));
                }
                g_hash_table_remove(g_c.fbs, key);
            }
        }
    }
    pthread_mutex_unlock(&g_c.lock);
    R.vkDestroyImageView(dev, view, alloc);
}

// The low 32 bits mean the same in both flag types; the newer, finer stages lie above them and
// would vanish in the cast. A lone copy stage is bit 32, so the cast leaves 0 and the transfer bit
// is added in its place.
static VkPipelineStageFlags stage1(VkPipelineStageFlags2 s)
{
    VkPipelineStageFlags o = (VkPipelineStageFlags)(s & 0xFFFFFFFFu);
    if (s & (VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_RESOLVE_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT |
             VK_PIPELINE_STAGE_2_CLEAR_BIT))
        o |= VK_PIPELINE_STAGE_TRANSFER_BIT;
    if (s & (VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT))
        o |= VK_PIPELINE_STAGE_VERTEX_INPUT_BIT;
    if (s & VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT)
        o |= VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    return o;
}

// Works like stage1: the split shader read and write bits lie above bit 31 and are widened to the
// general shader bits, which cover at least as much.
static VkAccessFlags access1(VkAccessFlags2 a)
{
    VkAccessFlags o = (VkAccessFlags)(a & 0xFFFFFFFFu);
    if (a & (VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT))
        o |= VK_ACCESS_SHADER_READ_BIT;
    if (a & VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT)
        o |= VK_ACCESS_SHADER_WRITE_BIT;
    return o;
}

// Converts the three barrier lists in rounds of at most BATCH each. 40 image barriers and 3 memory
// barriers take three calls, with 16 + 3, 16 and 8. The old call has one source and one
// destination stage mask, so those of a round are merged, and each barrier may wait for more than
// it asked.
static void VKAPI_CALL c_barrier2(VkCommandBuffer cb, const VkDependencyInfo *di)
{
    uint32_t m = 0, b = 0, i = 0;
    do {
        VkMemoryBarrier mb[BATCH];
        VkBufferMemoryBarrier bb[BATCH];
        VkImageMemoryBarrier ib[BATCH];
        uint32_t nm = 0, nb = 0, ni = 0;
        VkPipelineStageFlags src = 0, dst = 0;
        for (; m < di->memoryBarrierCount && nm < BATCH; m++, nm++) {
            const VkMemoryBarrier2 &x = di->pMemoryBarriers[m];
            mb[nm] = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, access1(x.srcAccessMask), access1(x.dstAccessMask)};
            src |= stage1(x.srcStageMask);
            dst |= stage1(x.dstStageMask);
        }
        for (; b < di->bufferMemoryBarrierCount && nb < BATCH; b++, nb++) {
            const VkBufferMemoryBarrier2 &x = di->pBufferMemoryBarriers[b];
            bb[nb] = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr, access1(x.srcAccessMask), access1(x.dstAccessMask),
                      x.srcQueueFamilyIndex, x.dstQueueFamilyIndex, x.buffer, x.offset, x.size};
            src |= stage1(x.srcStageMask);
            dst |= stage1(x.dstStageMask);
        }
        for (; i < di->imageMemoryBarrierCount && ni < BATCH; i++, ni++) {
            const VkImageMemoryBarrier2 &x = di->pImageMemoryBarriers[i];
            ib[ni] = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, access1(x.srcAccessMask), access1(x.dstAccessMask),
                      x.oldLayout, x.newLayout, x.srcQueueFamilyIndex, x.dstQueueFamilyIndex, x.image,
                      x.subresourceRange};
            src |= stage1(x.srcStageMask);
            dst |= stage1(x.dstStageMask);
        }
        // The 1.0 call allows no empty stage mask. Top of pipe as source waits for nothing and
        // bottom of pipe as destination holds nothing back, which matches an empty mask.
        R.vkCmdPipelineBarrier(cb, src ? src : (VkPipelineStageFlags)VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                               dst ? dst : (VkPipelineStageFlags)VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, di->dependencyFlags, nm, mb, nb, bb,
                               ni, ib);
    } while (m < di->memoryBarrierCount || b < di->bufferMemoryBarrierCount || i < di->imageMemoryBarrierCount);
}

static VkResult VKAPI_CALL c_submit2(VkQueue q, uint32_t count, const VkSubmitInfo2 *s, VkFence fence)
{
    // Sizes are checked for the entire call before anything is converted, so an oversized one
    // fails as a whole and no part of it reaches the queue.
    if (count > MAX_SUBMITS) {
        hle_log(k_tag, "compat: %u submits in one call (%u emulated)", count, MAX_SUBMITS);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    for (uint32_t i = 0; i < count; i++)
        if (s[i].waitSemaphoreInfoCount > MAX_PER || s[i].commandBufferInfoCount > MAX_PER ||
            s[i].signalSemaphoreInfoCount > MAX_PER) {
            hle_log(k_tag, "compat: a submit of %u waits, %u command buffers, %u signals (%u each emulated)",
                    s[i].waitSemaphoreInfoCount, s[i].commandBufferInfoCount, s[i].signalSemaphoreInfoCount, MAX_PER);
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    // The submit structures point into these arrays, so they must all live until vkQueueSubmit
    // returns.
    VkSubmitInfo si[MAX_SUBMITS];
    VkTimelineSemaphoreSubmitInfo ti[MAX_SUBMITS];
    VkSemaphore ws[MAX_SUBMITS][MAX_PER], ss[MAX_SUBMITS][MAX_PER];
    uint64_t wv[MAX_SUBMITS][MAX_PER], sv[MAX_SUBMITS][MAX_PER];
    VkPipelineStageFlags wst[MAX_SUBMITS][MAX_PER];
    VkCommandBuffer cbs[MAX_SUBMITS][MAX_PER];
    for (uint32_t i = 0; i < count; i++) {
        const VkSubmitInfo2 &x = s[i];
        for (uint32_t k = 0; k < x.waitSemaphoreInfoCount; k++) {
            ws[i][k] = x.pWaitSemaphoreInfos[k].semaphore;
            wv[i][k] = x.pWaitSemaphoreInfos[k].value;
            VkPipelineStageFlags st = stage1(x.pWaitSemaphoreInfos[k].stageMask);
            // A wait with an empty stage mask is not allowed in the old structure, so it holds
            // back all commands instead.
            wst[i][k] = st ? st : (VkPipelineStageFlags)VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        }
        for (uint32_t k = 0; k < x.commandBufferInfoCount; k++)
            cbs[i][k] = x.pCommandBufferInfos[k].commandBuffer;
        for (uint32_t k = 0; k < x.signalSemaphoreInfoCount; k++) {
            ss[i][k] = x.pSignalSemaphoreInfos[k].semaphore;
            // The signal's stage mask has no counterpart here: the old submit signals after all
            // its commands have finished.
            sv[i][k] = x.pSignalSemaphoreInfos[k].value;
        }
        // Timeline values travel in this chained structure, one per semaphore in the same order;
        // Vulkan ignores the entries of binary semaphores.
        ti[i] = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, x.waitSemaphoreInfoCount, wv[i],
                 x.signalSemaphoreInfoCount, sv[i]};
        si[i] = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &ti[i], x.waitSemaphoreInfoCount, ws[i], wst[i],
                 x.commandBufferInfoCount, cbs[i], x.signalSemaphoreInfoCount, ss[i]};
    }
    return R.vkQueueSubmit(q, count, si, fence);
}

static void VKAPI_CALL c_blit2(VkCommandBuffer cb, const VkBlitImageInfo2 *bi)
{
    // Regions go out in groups of BATCH, so 20 of them become one blit of 16 and one of 4; zero
    // regions record nothing.
    for (uint32_t i = 0; i < bi->regionCount; i += BATCH) {
        VkImageBlit r[BATCH];
        uint32_t n = bi->regionCount - i < BATCH ? bi->regionCount - i : BATCH;
        for (uint32_t k = 0; k < n; k++) {
            const VkImageBlit2 &x = bi->pRegions[i + k];
            r[k] = {x.srcSubresource, {x.srcOffsets[0], x.srcOffsets[1]}, x.dstSubresource,
                    {x.dstOffsets[0], x.dstOffsets[1]}};
        }
        R.vkCmdBlitImage(cb, bi->srcImage, bi->srcImageLayout, bi->dstImage, bi->dstImageLayout, n, r, bi->filter);
    }
}

static void VKAPI_CALL c_copy2(VkCommandBuffer cb, const VkCopyImageInfo2 *ci)
{
    // Same grouping as in c_blit2: 33 regions become copies of 16, 16 and 1.
    for (uint32_t i = 0; i < ci->regionCount; i += BATCH) {
        VkImageCopy r[BATCH];
        uint32_t n = ci->regionCount - i < BATCH ? ci->regionCount - i : BATCH;
        for (uint32_t k = 0; k < n; k++) {
            const VkImageCopy2 &x = ci->pRegions[i + k];
            r[k] = {x.srcSubresource, x.srcOffset, x.dstSubresource, x.dstOffset, x.extent};
        }
        R.vkCmdCopyImage(cb, ci->srcImage, ci->srcImageLayout, ci->dstImage, ci->dstImageLayout, n, r);
    }
}

// Patches the table according to g_hvk.caps, which must be filled in before the call. Extension
// entries stand in for core names first, then emulations replace what the driver lacks.
void hle_compat_install(VolkDeviceTable *t)
{
    const HleVkCaps &c = g_hvk.caps;
    if (!g_c.installed) {
        // Taken once, before any entry is replaced. Copying a table that is already patched would
        // make the emulations call themselves without end.
        R = *t;
        pthread_mutex_init(&g_c.lock, nullptr);
        g_c.views = g_hash_table_new(nullptr, nullptr);
        g_c.passes = g_hash_table_new_full(key_hash, key_equal, g_free, nullptr);
        g_c.fbs = g_hash_table_new_full(key_hash, key_equal, g_free, nullptr);
        g_c.uses = g_hash_table_new(nullptr, nullptr);
        g_c.installed = 1;
        if (!(c.vk13 && c.dynrender && c.sync2))
            hle_log(k_tag, "compat: Vulkan %s, %s, %s", c.vk13 ? "1.3" : "1.1",
                    c.dynrender ? "dynamic rendering" : "render passes",
                    c.sync2 ? "synchronization2" : "1.0 barriers and submits");
    }
    if (!c.vk13) {
        if (t->vkSignalSemaphoreKHR) t->vkSignalSemaphore = t->vkSignalSemaphoreKHR;
        if (t->vkWaitSemaphoresKHR) t->vkWaitSemaphores = t->vkWaitSemaphoresKHR;
        if (t->vkGetSemaphoreCounterValueKHR) t->vkGetSemaphoreCounterValue = t->vkGetSemaphoreCounterValueKHR;
        if (t->vkGetBufferDeviceAddressKHR) t->vkGetBufferDeviceAddress = t->vkGetBufferDeviceAddressKHR;
        if (t->vkResetQueryPoolEXT) t->vkResetQueryPool = t->vkResetQueryPoolEXT;
        t->vkCmdBlitImage2 = c_blit2;
        t->vkCmdCopyImage2 = c_copy2;
        // Without the capability these entries become null, so a caller must check the capability
        // or the pointer before using them.
        t->vkCmdSetCullMode = c.eds1 ? t->vkCmdSetCullModeEXT : nullptr;
        t->vkCmdSetFrontFace = c.eds1 ? t->vkCmdSetFrontFaceEXT : nullptr;
        t->vkCmdSetPrimitiveTopology = c.eds1 ? t->vkCmdSetPrimitiveTopologyEXT : nullptr;
        t->vkCmdSetDepthWriteEnable = c.eds1 ? t->vkCmdSetDepthWriteEnableEXT : nullptr;
        t->vkCmdSetDepthCompareOp = c.eds1 ? t->vkCmdSetDepthCompareOpEXT : nullptr;
        t->vkCmdSetDepthTestEnable = c.eds1 ? t->vkCmdSetDepthTestEnableEXT : nullptr;
        t->vkCmdSetStencilOp = c.eds1 ? t->vkCmdSetStencilOpEXT : nullptr;
        t->vkCmdSetStencilTestEnable = c.eds1 ? t->vkCmdSetStencilTestEnableEXT : nullptr;
        t->vkCmdBindVertexBuffers2 = c.eds1 ? t->vkCmdBindVertexBuffers2EXT : nullptr;
        t->vkCmdSetDepthBiasEnable = c.eds2 ? t->vkCmdSetDepthBiasEnableEXT : nullptr;
        t->vkCmdSetPrimitiveRestartEnable = c.eds2 ? t->vkCmdSetPrimitiveRestartEnableEXT : nullptr;
        // The two features are handled separately: a 1.1 driver with synchronization2 but no
        // dynamic rendering gets the KHR barriers here and the emulated rendering below.
        if (c.dynrender) {
            t->vkCmdBeginRendering = t->vkCmdBeginRenderingKHR;
            t->vkCmdEndRendering = t->vkCmdEndRenderingKHR;
        }
        if (c.sync2) {
            t->vkCmdPipelineBarrier2 = t->vkCmdPipelineBarrier2KHR;
            t->vkQueueSubmit2 = t->vkQueueSubmit2KHR;
        }
    }
    // These five belong together: beginning a rendering needs formats noted at view creation,
    // pipelines need a compatible pass, and destroying a view must clear its framebuffers. Views
    // used for rendering must therefore be created after this point.
    if (!c.dynrender) {
        t->vkCmdBeginRendering = c_begin_rendering;
        t->vkCmdEndRendering = c_end_rendering;
        t->vkCreateGraphicsPipelines = c_create_pipelines;
        t->vkCreateImageView = c_create_view;
        t->vkDestroyImageView = c_destroy_view;
    }
    if (!c.sync2) {
        t->vkCmdPipelineBarrier2 = c_barrier2;
        t->vkQueueSubmit2 = c_submit2;
    }
}

HleCompatStats hle_compat_stats()
{
    HleCompatStats s{};
    // Before installation neither the mutex nor the tables exist, so the answer is all zeros.
    if (!g_c.installed)
        return s;
    pthread_mutex_lock(&g_c.lock);
    s.passes = g_c.passes_made;
    // Counts framebuffers ever made, while cached_fbs is the number held now; 10 made and 7 cached
    // means 3 went with their views.
    s.framebuffers = g_c.fbs_made;
    s.views = g_hash_table_size(g_c.views);
    s.cached_fbs = g_hash_table_size(g_c.fbs);
    pthread_mutex_unlock(&g_c.lock);
    return s;
}
